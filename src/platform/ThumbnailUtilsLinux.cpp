#include "platform/ThumbnailUtilsLinux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/Log.h"
#include "platform/PlatformDirs.h"
#include "thumbnailer/ThumbnailerProtocol.h"
#include "transfer/ThumbnailCache.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "ThumbnailUtilsLinux::";
using Clock = std::chrono::steady_clock;

class Fd {
public:
    explicit Fd(int fd = -1) : mFd(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : mFd(std::exchange(o.mFd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            mFd = std::exchange(o.mFd, -1);
        }
        return *this;
    }
    int get() const { return mFd; }
    void Reset() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

private:
    int mFd;
};

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

// One helper process and the node's end of its socket.
class ThumbnailUtilsLinux::Helper {
public:
    static std::unique_ptr<Helper> Start(const std::string& program, const Limits& limits,
                                         std::string& why) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            why = Errno("socketpair");
            return nullptr;
        }
        Fd mine(pair[0]), theirs(pair[1]);
        const std::string args[] = {program,
                                    "--time-limit-ms",
                                    std::to_string(limits.timeLimit.count()),
                                    "--max-pixels",
                                    std::to_string(limits.maxPixels),
                                    "--max-video-pixels",
                                    std::to_string(limits.maxVideoPixels),
                                    "--memory-mb",
                                    std::to_string(limits.memoryBytes >> 20)};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Its close-on-exec flag is cleared by the duplication (also onto the same number).
        posix_spawn_file_actions_adddup2(&actions, theirs.get(), thumbnailer::kHelperSocket);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // The node blocks its stop signals for the thread that waits on them; a helper takes
        // every signal, the limits' SIGXCPU and SIGXFSZ among them, at its default.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            why = "cannot start " + program + ": " + std::strerror(rc);
            return nullptr;
        }
        // A child not yet reaped keeps its pid: the descriptor names this process only.
        Fd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd.get() < 0) {
            why = Errno("pidfd_open");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return nullptr;
        }
        return std::unique_ptr<Helper>(new Helper(pid, std::move(pidfd), std::move(mine)));
    }

    ~Helper() {
        // An idle helper holds nothing of the node's: it is killed rather than asked to end, so
        // that ending it never waits on it.
        ::syscall(SYS_pidfd_send_signal, mPidfd.get(), SIGKILL, nullptr, 0);
        while (::waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // False once the process has ended (crashed or ended itself while idle).
    bool Alive() const {
        pollfd p{mPidfd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // Sends one file and waits for the answer until killAt. True for "ok"; otherwise why says
    // what happened, and Broken() whether the helper is to be ended.
    bool Render(int source, int output, int size, const std::string& name, Clock::time_point killAt,
                std::string& why) {
        const std::string text = std::to_string(size) + " " + name;
        iovec io{const_cast<char*>(text.data()), text.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * 2);
        const int fds[2] = {source, output};
        std::memcpy(CMSG_DATA(c), fds, sizeof fds);
        if (::sendmsg(mSocket.get(), &msg, MSG_NOSIGNAL) < 0) {
            mBroken = true;
            why = Errno("cannot reach the helper");
            return false;
        }
        pollfd wait[2] = {{mSocket.get(), POLLIN, 0}, {mPidfd.get(), POLLIN, 0}};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(killAt - Clock::now());
            const int n = ::poll(wait, 2, int(std::max<int64_t>(0, left.count())));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                mBroken = true;
                why = "the helper passed the time limit and was ended";
                return false;
            }
            break;
        }
        char answer[thumbnailer::kMaxMessage];
        // Descriptors a helper might send back are not taken: recv closes them.
        const ssize_t got = ::recv(mSocket.get(), answer, sizeof answer - 1, MSG_DONTWAIT);
        if (got <= 0) {
            mBroken = true;
            why = Ended();
            return false;
        }
        std::string line(answer, size_t(got));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (line == "ok") return true;
        why = line.rfind("no ", 0) == 0 ? line.substr(3) : "the helper answered [" + line + "]";
        return false;
    }
    bool Broken() const { return mBroken; }
    pid_t Pid() const { return mPid; }
    Clock::time_point lastUsed{};

private:
    Helper(pid_t pid, Fd pidfd, Fd socket)
        : mPid(pid), mPidfd(std::move(pidfd)), mSocket(std::move(socket)) {}

    // How the helper ended, once it has.
    std::string Ended() {
        siginfo_t info{};
        pollfd p{mPidfd.get(), POLLIN, 0};
        // The socket closes a moment before the process is gone.
        if (::poll(&p, 1, 1000) == 1 &&
            ::waitid(P_PIDFD, id_t(mPidfd.get()), &info, WEXITED | WNOWAIT) == 0) {
            if (info.si_code == CLD_EXITED)
                return "the helper ended with status " + std::to_string(info.si_status);
            return std::string("the helper was ended by signal ") + strsignal(info.si_status);
        }
        return "the helper closed its socket";
    }

    const pid_t mPid;
    Fd mPidfd;
    Fd mSocket;
    bool mBroken = false;
};

ThumbnailUtilsLinux::ThumbnailUtilsLinux() : ThumbnailUtilsLinux(Limits{}) {}

ThumbnailUtilsLinux::ThumbnailUtilsLinux(Limits limits)
    : mLimits(std::move(limits)),
      mProgram(mLimits.helperPath.empty() ? PlatformDirs::HelperProgram(thumbnailer::kHelperName)
                                          : mLimits.helperPath),
      mMax(mLimits.maxHelpers > 0 ? mLimits.maxHelpers
                                  : std::max(1u, std::thread::hardware_concurrency())),
      mReaper([this] { EndIdle(); }) {
    if (mProgram.empty())
        Log::Error(kTag, "ThumbnailUtilsLinux: no %s beside the node: no previews",
                   thumbnailer::kHelperName);
}

ThumbnailUtilsLinux::~ThumbnailUtilsLinux() {
    {
        std::lock_guard lock(mMutex);
        mStopping = true;
    }
    mChanged.notify_all();
    mReaper.join();
    std::vector<std::unique_ptr<Helper>> idle;
    {
        std::lock_guard lock(mMutex);
        idle.swap(mIdle);
    }
}

void ThumbnailUtilsLinux::EndIdle() {
    std::unique_lock lock(mMutex);
    while (!mStopping) {
        if (mIdle.empty()) {
            mChanged.wait(lock);
            continue;
        }
        // The least recently used is first.
        const auto expiry = mIdle.front()->lastUsed + mLimits.idleTime;
        if (Clock::now() < expiry) {
            mChanged.wait_until(lock, expiry);
            continue;
        }
        std::unique_ptr<Helper> helper = std::move(mIdle.front());
        mIdle.erase(mIdle.begin());
        --mRunning;
        lock.unlock();
        helper.reset();  // waits for the process, outside the lock
        lock.lock();
        mChanged.notify_all();  // room for a new helper
    }
}

std::unique_ptr<ThumbnailUtilsLinux::Helper> ThumbnailUtilsLinux::Acquire() {
    std::unique_lock lock(mMutex);
    for (;;) {
        // Every helper is busy for at most a file's time limit: the wait is bounded.
        mChanged.wait(lock, [this] { return !mIdle.empty() || mRunning < mMax; });
        if (!mIdle.empty()) {
            std::unique_ptr<Helper> helper = std::move(mIdle.back());
            mIdle.pop_back();
            if (helper->Alive()) return helper;
            --mRunning;
            lock.unlock();
            Log::Debug(kTag, "generateThumbnailForFile: helper %d had ended", int(helper->Pid()));
            helper.reset();
            lock.lock();
            continue;
        }
        ++mRunning;
        lock.unlock();
        std::string why;
        std::unique_ptr<Helper> helper = Helper::Start(mProgram, mLimits, why);
        if (helper) return helper;
        Log::Error(kTag, "generateThumbnailForFile: %s", why);
        lock.lock();
        --mRunning;
        mChanged.notify_one();
        return nullptr;
    }
}

void ThumbnailUtilsLinux::Release(std::unique_ptr<Helper> helper) {
    if (helper->Broken()) {
        helper.reset();  // killed and reaped before another takes its place
        std::lock_guard lock(mMutex);
        --mRunning;
    } else {
        helper->lastUsed = Clock::now();
        std::lock_guard lock(mMutex);
        mIdle.push_back(std::move(helper));
    }
    mChanged.notify_all();
}

bool ThumbnailUtilsLinux::generateThumbnailForFile(const std::string& source,
                                                   const std::string& destPath, int size) {
    const auto fail = [&](const std::string& why) {
        Log::Debug(kTag, "generateThumbnailForFile: no thumbnail for [%s]: %s", source, why);
        return false;
    };
    if (mProgram.empty() || size <= 0) return fail("no helper");
    // Non-blocking: a pipe in the file's place must not hold the call. The helper reads this
    // descriptor and never opens a name.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) return fail(Errno("cannot open the source"));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
    if (st.st_size == 0) return fail("empty file");

    const fs::path dest(destPath);
    const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string temp = (folder / ("." + dest.filename().string() + ".XXXXXX")).string();
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0)
        return fail("cannot create a file in [" + folder.string() + "]: " + std::strerror(errno));
    ::fchmod(out.get(), 0644);  // like any other file the node writes; mkstemp makes it private
    const auto discard = [&](const std::string& why) {
        ::unlink(temp.c_str());
        return fail(why);
    };

    std::unique_ptr<Helper> helper = Acquire();
    if (!helper) return discard("no helper could be started");
    std::string why;
    // From here: a wait for a helper that other folders' files hold does not count.
    const auto deadline = Clock::now() + mLimits.timeLimit;
    const bool made = helper->Render(in.get(), out.get(), size, fs::path(source).filename(),
                                     deadline + kGrace, why);
    if (helper->Broken()) Log::Warning(kTag, "generateThumbnailForFile: [%s]: %s", source, why);
    Release(std::move(helper));
    if (!made) return discard(why);
    if (!ThumbnailCache::IsWholePng(out.get(), size))
        return discard("the helper wrote no whole preview within size");
    if (Clock::now() >= deadline) return discard("time limit reached");
    out.Reset();
    // No fsync: the folder is a cache that is rebuilt whenever it is incomplete.
    if (::rename(temp.c_str(), destPath.c_str()) != 0) return discard(Errno("cannot rename"));
    return true;
}
