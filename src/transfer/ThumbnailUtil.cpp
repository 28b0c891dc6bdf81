#include "transfer/ThumbnailUtil.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"
#include "store/FileTypes.h"
#include "store/FileUtil.h"
#include "transfer/TransferUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "ThumbnailUtil::";

struct Job {
    std::string source;
    std::string dest;
};

// node's "children", or none when it has no such array.
const json& Children(const json& node, const json& none) {
    auto it = node.find("children");
    return it != node.end() && it->is_array() ? *it : none;
}

// One job at a time per thread until none is left. No exception leaves: a generator that throws
// costs its own file only.
void RunJobs(ThumbnailGenerator& generator, const std::vector<Job>& jobs,
             std::atomic<size_t>& next) noexcept {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        bool made = false;
        CallGuarded(kTag, "GenerateByCollection: generator", [&] {
            made = generator.generateThumbnailForFile(jobs[i].source, jobs[i].dest,
                                                      ThumbnailUtil::mSize);
        });
        if (!made) Log::Debug(kTag, "GenerateByCollection: no thumbnail for [%s]", jobs[i].source);
    }
}

// The jobs spread over one thread per core, the calling thread among them; returns when all are
// done. Where a thread cannot be started, the threads already running take its share.
void RunPool(ThumbnailGenerator& generator, const std::vector<Job>& jobs) {
    const size_t threads =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(RunJobs, std::ref(generator), std::cref(jobs), std::ref(next));
        } catch (const std::system_error& e) {
            Log::Error(kTag, "GenerateByCollection: cannot start a thread: %s", e.what());
            break;
        }
    }
    RunJobs(generator, jobs, next);
    for (auto& h : helpers) h.join();
}
}  // namespace

std::string ThumbnailUtil::GenerateByCollection(ThumbnailGenerator& generator, const json& node,
                                                const std::string& fileId,
                                                const std::string& destFolder) {
    Log::Debug(kTag, "GenerateByCollection: entry, fileid: %s", fileId);
    // An empty destination would make the clean-up below remove the root folder's contents.
    if (destFolder.empty()) {
        Log::Info(kTag, "GenerateByCollection: no destination folder");
        return "";
    }
    // The folder itself, not through a trailing "/": a link in its place is removed, never the
    // folder it leads to.
    FileUtil::Delete(destFolder);
    FileUtil::Delete(destFolder + ".zip");
    if (Error error; !FileUtil::CreateFolder(destFolder, &error)) {
        Log::Debug(kTag, "GenerateByCollection: %s", error.message());
        return "";
    }

    const json none = json::array();
    const json* children = &Children(node, none);
    std::string folderPath;
    if (transfer::Member(node, "fileId") == fileId) {
        folderPath = transfer::Member(node, "path");
    } else {
        for (const auto& child : *children) {
            if (!child.is_object() || transfer::Member(child, "type") != "folder" ||
                transfer::Member(child, "fileId") != fileId)
                continue;
            folderPath = transfer::Member(child, "path");
            children = &Children(child, none);
            break;
        }
    }
    Log::Debug(kTag, "GenerateByCollection: folderpath: [%s]", folderPath);
    if (folderPath.empty()) return "";

    std::vector<Job> jobs;
    for (const auto& child : *children) {
        if (!child.is_object()) continue;
        const std::string type = transfer::Member(child, "type");
        if (type == "folder") {
            Log::Info(kTag, "GenerateByCollection: type: Folder, ignore");
            continue;
        }
        if (type != "file") continue;
        const std::string name = transfer::Member(child, "name");
        const int category = FileTypes::MediaKind(name);
        // The preview is PNG in every case; an image's keeps the image's own extension in its name.
        const std::string thumbName = transfer::Member(child, "fileId") + "_thumb." +
                                      (category == 1 ? FileTypes::Extension(name) : "png");
        const std::string source = transfer::Member(child, "path") + "/" + name;
        const std::string dest = destFolder + "/" + thumbName;
        Log::Debug(kTag, "GenerateByCollection, srcFile: [%s], destFile: [%s]", source, dest);
        if (category < 1 || category > 3) continue;
        // The name becomes a file in destFolder: an id that is not one plain name would leave it.
        if (!transfer::IsPlainName(thumbName) ||
            !transfer::IsPlainName(transfer::Member(child, "fileId"))) {
            Log::Warning(kTag, "GenerateByCollection: file id is not a plain name, ignore");
            continue;
        }
        jobs.push_back({source, dest});
    }
    if (!jobs.empty()) RunPool(generator, jobs);
    return destFolder;
}
