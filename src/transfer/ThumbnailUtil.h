// Preview images of the items of one collection folder, for the "thumbnails" session: the folder
// is filled with one small PNG per image, audio and video file, then zipped by the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// What the platform provides: renders one file as a PNG preview. The platform layer implements
// it; the transfer layer only asks.
class ThumbnailGenerator {
public:
    virtual ~ThumbnailGenerator() = default;
    // Writes at most one PNG, no larger than size x size pixels with the source's aspect kept, to
    // destPath (its folder is created when missing), atomically. True when the file was written;
    // on any failure nothing is written and false is returned. Synchronous, bounded in time, and
    // safe to call from several threads at once.
    virtual bool generateThumbnailForFile(const std::string& source, const std::string& destPath,
                                          int size) = 0;
};

class ThumbnailUtil {
public:
    // Edge length in pixels of every generated thumbnail.
    static constexpr int mSize = 96;

    // A file of a folder that gets a preview.
    struct Item {
        std::string fileId;     // a plain name
        std::string source;     // the file on disk
        std::string thumbName;  // the preview's name: fileId + "_thumb." + extension
    };
    // One preview to make: source rendered into dest.
    struct Job {
        std::string source;
        std::string dest;
    };

    // The folder node whose "fileId" is fileId (node itself or one of its direct sub-folders):
    // its path, "" when there is no such folder with a path. items receives its files that get a
    // preview (images, audio, video), in the listing's order; a file whose id is not a plain name
    // is left out, since the id becomes a file name.
    static std::string FolderItems(const nlohmann::json& node, const std::string& fileId,
                                   std::vector<Item>& items);
    // Renders the jobs in parallel on a few threads; returns when all of them are done. made[i]
    // tells whether jobs[i] was written.
    static std::vector<bool> Render(ThumbnailGenerator& generator, const std::vector<Job>& jobs);

    // Fills destFolder with the thumbnails of the folder node whose "fileId" is fileId: node itself
    // or one of its direct sub-folders. Returns destFolder, or "" when no such folder with a path
    // exists (destFolder is then left empty) or destFolder cannot be made. The files of the
    // folder are rendered in parallel on a few threads; the call returns when all of them are done.
    static std::string GenerateByCollection(ThumbnailGenerator& generator,
                                            const nlohmann::json& node, const std::string& fileId,
                                            const std::string& destFolder);
};
