#include "thumbnailer/Sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <vector>

namespace thumbnailer {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the thumbnailer's system call filter knows x86-64 and arm64"
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// openat2 takes its flags in a structure the filter cannot read: refused as unknown, so a caller
// falls back to openat, whose flags it can.
constexpr uint32_t kUnknown = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

// Open flags that write or create. O_TMPFILE without its O_DIRECTORY part: directories are
// opened read-only by the libraries.
constexpr uint32_t kWriteFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

constexpr uint32_t ArgLow(int i) {
    return uint32_t(offsetof(seccomp_data, args) + sizeof(uint64_t) * size_t(i));  // little endian
}

class Filter {
public:
    void Load(uint32_t offset) { mCode.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void Return(uint32_t action) { mCode.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    // The call nr gets action; any other goes on.
    void Refuse(long nr, uint32_t action = kRefuse) {
        mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 1));
        Return(action);
    }
    // The call nr is refused when its argument arg has any of bits; allowed otherwise.
    void RefuseFlags(long nr, int arg, uint32_t bits) {
        mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 4));
        Load(ArgLow(arg));
        mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1));
        Return(kRefuse);
        Return(kAllow);
    }
    // The call nr is allowed when its argument arg is value (this process); refused otherwise.
    void OnlyFor(long nr, int arg, uint32_t value) {
        mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, 4));
        Load(ArgLow(arg));
        mCode.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1));
        Return(kAllow);
        Return(kRefuse);
    }
    // The call number is loaded again after a check that loaded an argument and went on.
    void LoadNr() { Load(offsetof(seccomp_data, nr)); }
    std::vector<sock_filter>& Code() { return mCode; }

private:
    std::vector<sock_filter> mCode;
};

// What a decoder never needs: the network, changes to any file but the output it was given,
// other programs, other processes, and the kernel's interfaces that run work outside this
// filter (io_uring) or grant more (namespaces, keys, BPF).
std::vector<sock_filter> Build(pid_t self) {
    Filter f;
    f.Load(offsetof(seccomp_data, arch));
    f.Code().push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f.Return(SECCOMP_RET_KILL_PROCESS);
    f.LoadNr();
#if defined(__x86_64__)
    // The x32 numbers reach the same calls under other numbers.
    f.Code().push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));
    f.Return(kRefuse);
#endif
#ifdef __NR_open
    f.RefuseFlags(__NR_open, 1, kWriteFlags);
    f.LoadNr();
#endif
    f.RefuseFlags(__NR_openat, 2, kWriteFlags);
    f.LoadNr();
    // Signals go to this process only: the node and its other helpers are out of reach.
    f.OnlyFor(__NR_kill, 0, uint32_t(self));
    f.LoadNr();
    f.OnlyFor(__NR_tgkill, 0, uint32_t(self));
    f.LoadNr();
    f.OnlyFor(__NR_rt_sigqueueinfo, 0, uint32_t(self));
    f.LoadNr();
    f.OnlyFor(__NR_rt_tgsigqueueinfo, 0, uint32_t(self));
    f.LoadNr();
    f.Refuse(__NR_openat2, kUnknown);
    const long refused[] = {__NR_socket,
                            __NR_socketpair,
                            __NR_connect,
                            __NR_bind,
                            __NR_listen,
                            __NR_accept,
                            __NR_accept4,
#ifdef __NR_creat
                            __NR_creat,
#endif
#ifdef __NR_unlink
                            __NR_unlink,
                            __NR_rename,
                            __NR_mkdir,
                            __NR_rmdir,
                            __NR_link,
                            __NR_symlink,
                            __NR_mknod,
                            __NR_chmod,
                            __NR_chown,
                            __NR_lchown,
                            __NR_utime,
                            __NR_utimes,
                            __NR_futimesat,
#endif
                            __NR_truncate,
                            __NR_unlinkat,
                            __NR_renameat,
                            __NR_renameat2,
                            __NR_mkdirat,
                            __NR_linkat,
                            __NR_symlinkat,
                            __NR_mknodat,
                            __NR_fchmodat,
                            __NR_fchownat,
                            __NR_utimensat,
                            __NR_setxattr,
                            __NR_lsetxattr,
                            __NR_removexattr,
                            __NR_lremovexattr,
                            __NR_name_to_handle_at,
                            __NR_open_by_handle_at,
                            __NR_execve,
                            __NR_execveat,
                            __NR_process_vm_readv,
                            __NR_process_vm_writev,
                            __NR_pidfd_open,
                            __NR_pidfd_getfd,
                            __NR_pidfd_send_signal,
                            __NR_tkill,
                            __NR_io_uring_setup,
                            __NR_io_uring_enter,
                            __NR_io_uring_register,
                            __NR_mount,
                            __NR_umount2,
                            __NR_pivot_root,
                            __NR_chroot,
                            __NR_move_mount,
                            __NR_open_tree,
                            __NR_fsopen,
                            __NR_fsmount,
                            __NR_fspick,
                            __NR_mount_setattr,
                            __NR_unshare,
                            __NR_setns,
                            __NR_bpf,
                            __NR_perf_event_open,
                            __NR_userfaultfd,
                            __NR_keyctl,
                            __NR_add_key,
                            __NR_request_key,
                            __NR_fanotify_init,
                            __NR_quotactl,
                            __NR_acct,
                            __NR_swapon,
                            __NR_swapoff,
                            __NR_reboot,
                            __NR_kexec_load,
                            __NR_init_module,
                            __NR_finit_module,
                            __NR_delete_module};
    for (long nr : refused) f.Refuse(nr);
    // LeakSanitizer stops the threads with ptrace when a sanitized build exits; a release build
    // has no use for it.
    if (!kSanitized) f.Refuse(__NR_ptrace);
    f.Return(kAllow);
    return std::move(f.Code());
}

bool Refused(const char* step, std::string& why) {
    why = std::string(step) + ": " + std::strerror(errno);
    return false;
}
}  // namespace

void CloseInherited(int keep) {
    if (::syscall(SYS_close_range, unsigned(keep + 1), ~0u, 0u) != 0) {
        for (int fd = keep + 1; fd < 65536; ++fd) ::close(fd);
    }
}

bool EnterSandbox(const SandboxLimits& limits, std::string& why) {
    if (::chdir("/") != 0) return Refused("chdir", why);
    // A crash leaves no core file: the kernel would write it past the filter.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return Refused("core limit", why);
    // A 96-pixel PNG is a few kilobytes; no output may fill the disk.
    const rlimit output{16u << 20, 16u << 20};
    if (::setrlimit(RLIMIT_FSIZE, &output) != 0) return Refused("file size limit", why);
    // The address-space limit would refuse the sanitizers' shadow memory, reserved at start.
    if (limits.memoryBytes > 0 && !kSanitized) {
        const rlimit memory{limits.memoryBytes, limits.memoryBytes};
        if (::setrlimit(RLIMIT_AS, &memory) != 0) return Refused("memory limit", why);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Refused("no new privileges", why);
    std::vector<sock_filter> code = Build(::getpid());
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // Every thread: libvips and GLib may have started some already.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0)
        return Refused("seccomp filter", why);
    return true;
}

void LimitCpu(unsigned cpuSeconds) {
    rusage used{};
    ::getrusage(RUSAGE_SELF, &used);
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    const rlim_t now = rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    rlim_t soft = now + cpuSeconds;
    if (cpu.rlim_max != RLIM_INFINITY && soft > cpu.rlim_max) soft = cpu.rlim_max;
    cpu.rlim_cur = soft;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

}  // namespace thumbnailer
