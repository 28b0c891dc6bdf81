// The user-visible log of transfers: one file a day, "FileProgress_YYYY-MM-DD.json" under the
// account's "ActivityLog/" folder, {"fileName": name, "fpData": [entries]}, which another program
// of the product reads. Every channel of every peer appends to it, so appends are serialised and
// each rewrite is atomic; a file that does not read as such a document is started afresh.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

// "1.500000 KB": bytes in the largest of bytes, KB, MB, GB that keeps the figure at most 1024
// (above 1024 GB the figure grows in GB).
std::string ConvertFileSize(uint64_t bytes);

class ActivityLog {
public:
    using Entry = std::map<std::string, std::string>;

    // folder: the account folder + "ActivityLog/"; created on the first append when missing.
    explicit ActivityLog(std::string folder);

    // The day's file name for the local date of when.
    static std::string FileName(std::time_t when);
    // Appends entry plus "progress" to today's file.
    bool Append(const Entry& entry, int progress);

private:
    const std::string mFolder;
    std::mutex mLock;  // one read-modify-write at a time
};
