// Times a collection listing against `find -printf` over the same tree in the same run.
// Usage: bench_listing [files] [folders]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store/FileUtil.h"
#include "store/FileTypes.h"
#include "store/FolderListing.h"

extern char** environ;

namespace {

// Converts steady_clock ticks to fractional seconds, so sub-second runs keep their precision: 1500
// ms becomes 1.5.
double SecondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its own copy, since sorting would disturb the caller's run order. With the five runs of
// main it picks index 2, the third smallest; v must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// True only when find started and exited normally with 0. The arguments go to find directly,
// without a shell, so dir needs no quoting.
bool runFind(const std::string& dir) {
    const char* argv[] = {"find", dir.c_str(), "-printf", "%p %s %T@\n", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // find still formats and writes each line, but into /dev/null, so no terminal or pipe slows
    // it.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts the leaves of type "file" recursively; any other child counts through its own children,
// and a node without "children" adds 0.
size_t countFiles(const json& node) {
    size_t n = 0;
    if (!node.is_object() || !node.contains("children")) return 0;
    for (const auto& c : node["children"]) n += c["type"] == "file" ? 1 : countFiles(c);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int runs = 5;

    char tmpl[] = "/tmp/qm-bench-listing-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    const std::string dir = root + "/collection";
    std::printf("building %d files in %d folders under %s\n", files, folders, dir.c_str());
    for (int f = 0; f < folders; ++f) {
        const std::string sub = dir + "/folder" + std::to_string(f);
        std::filesystem::create_directories(sub);
        // Deals the files out round robin: with 100000 files and 1000 folders, folder 0 gets 0,
        // 1000, ... 99000, which is 100 files.
        for (int i = f; i < files; i += folders) std::ofstream(sub + "/photo" + std::to_string(i) + ".jpg") << i;
    }
    FileTypes::LoadMimes();

    // Warm the page cache and check both sides see the whole tree.
    runFind(dir);
    const size_t listed = countFiles(FolderListing::List(dir, true, "+919876543210"));
    std::printf("listing holds %zu files\n", listed);

    std::vector<double> listTimes, findTimes;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        json result = FolderListing::List(dir, true, "+919876543210");
        auto t1 = std::chrono::steady_clock::now();
        if (!runFind(dir)) {
            std::fprintf(stderr, "find failed\n");
            return 1;
        }
        // The find time includes starting the process and waiting for it. The listing's json is
        // freed at the end of the round, outside both times.
        auto t2 = std::chrono::steady_clock::now();
        listTimes.push_back(SecondsOf(t1 - t0));
        findTimes.push_back(SecondsOf(t2 - t1));
        std::printf("run %d: FileList %.3f s, find %.3f s\n", r + 1, listTimes.back(), findTimes.back());
    }
    std::filesystem::remove_all(root);
    const double l = median(listTimes), f = median(findTimes);
    std::printf("median: FileList %.3f s, find %.3f s\n", l, f);
    std::printf("listing/find ratio: %.2f\n", l / f);
    // The exit code tells whether the listing found each file made, not how fast it was.
    return listed == static_cast<size_t>(files) ? 0 : 1;
}
