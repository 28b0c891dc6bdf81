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
using Job = ThumbnailUtil::Job;

// node's "children", or none when it has no such array.
const json& Children(const json& node, const json& none) {
    auto it = node.find("children");
    return it != node.end() && it->is_array() ? *it : none;
}

// One job at a time per thread until none is left. No exception leaves: a generator that throws
// costs its own file only. made is written at distinct places by the threads.
void RunJobs(ThumbnailGenerator& generator, const std::vector<Job>& jobs, std::atomic<size_t>& next,
             std::vector<char>& made) noexcept {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        bool ok = false;
        CallGuarded(kTag, "GenerateByCollection: generator", [&] {
            ok = generator.generateThumbnailForFile(jobs[i].source, jobs[i].dest,
                                                    ThumbnailUtil::mSize);
        });
        made[i] = ok;
        if (!ok) Log::Debug(kTag, "GenerateByCollection: no thumbnail for [%s]", jobs[i].source);
    }
}
}  // namespace

std::vector<bool> ThumbnailUtil::Render(ThumbnailGenerator& generator,
                                        const std::vector<Job>& jobs) {
    // The jobs spread over one thread per core, the calling thread among them. Where a thread
    // cannot be started, the threads already running take its share.
    const size_t threads =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs.size());
    std::atomic<size_t> next{0};
    std::vector<char> made(jobs.size(), 0);  // not vector<bool>: its elements share bytes
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(RunJobs, std::ref(generator), std::cref(jobs), std::ref(next),
                                 std::ref(made));
        } catch (const std::system_error& e) {
            Log::Error(kTag, "GenerateByCollection: cannot start a thread: %s", e.what());
            break;
        }
    }
    RunJobs(generator, jobs, next, made);
    for (auto& h : helpers) h.join();
    return {made.begin(), made.end()};
}

std::string ThumbnailUtil::FolderItems(const json& node, const std::string& fileId,
                                       std::vector<Item>& items) {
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
        const std::string id = transfer::Member(child, "fileId");
        // The preview is PNG in every case; an image's keeps the image's own extension in its name.
        Item item{id, transfer::Member(child, "path") + "/" + name,
                  id + "_thumb." + (category == 1 ? FileTypes::Extension(name) : "png")};
        Log::Debug(kTag, "GenerateByCollection, srcFile: [%s], thumbnail: [%s]", item.source,
                   item.thumbName);
        if (category < 1 || category > 3) continue;
        // The name becomes a file name: an id that is not one plain name would leave its folder.
        if (!transfer::IsPlainName(item.thumbName) || !transfer::IsPlainName(id)) {
            Log::Warning(kTag, "GenerateByCollection: file id is not a plain name, ignore");
            continue;
        }
        items.push_back(std::move(item));
    }
    return folderPath;
}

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

    std::vector<Item> items;
    if (FolderItems(node, fileId, items).empty()) return "";
    std::vector<Job> jobs;
    for (const auto& item : items) jobs.push_back({item.source, destFolder + "/" + item.thumbName});
    if (!jobs.empty()) Render(generator, jobs);
    return destFolder;
}
