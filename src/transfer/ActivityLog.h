// The user-visible log of transfers: one file a day, "FileProgress_YYYY-MM-DD.json" under the
// account's "ActivityLog/" folder, {"fileName": name, "fpData": [entries]} as nlohmann's dump(2)
// prints it, which another program of the product reads.
//
// Every channel of every peer appends to it from the network library's callback thread, so an
// append only queues its record; a writer thread of the log's own writes the records in order.
// An append costs the size of its record, not of the day's file: the writer extends the file in
// place, writing ",\n" + the record + the closing "\n  ]\n}" over the old closing text with one
// pwrite, so that a process dying at any moment leaves either the old or the new document. The
// first write to a day's file in a process, and any write that finds the file not as this writer
// left it, first reads the whole file once without building it: a whole document ending in that
// closing text with "fpData" as its last member takes the records in place; any other (missing,
// another shape, a torn tail) is parsed and replaced atomically, records added, as dump(2)
// prints it.
//
// Durability: the in-place writes are not synced one by one (a sync per record would make the
// disk, not the transfers, set the pace); the kernel writes them back within its flush interval,
// Flush() and the destructor sync them, and whole-document replacements are synced as they
// happen. A power loss may therefore leave the last seconds' records torn or lost; the next
// process's first write to that file keeps every record up to the last complete one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// "1.500000 KB": bytes in the largest of bytes, KB, MB, GB that keeps the figure at most 1024
// (above 1024 GB the figure grows in GB).
std::string ConvertFileSize(uint64_t bytes);

class ActivityLog {
public:
    using Entry = std::map<std::string, std::string>;

    // What the writer has moved to and from the day files: an append in place reads the 6
    // closing bytes and writes its record; the first write to a day file in a process reads the
    // whole file, and a whole-document write (wholeWrites) writes it too.
    struct IoCount {
        uint64_t bytesRead = 0;
        uint64_t bytesWritten = 0;
        uint64_t wholeWrites = 0;
    };

    // folder: the account folder + "ActivityLog/"; created on the first write when missing.
    // Starts the writer thread.
    explicit ActivityLog(std::string folder);
    // Writes and syncs what is queued, then stops the writer.
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // The day's file name for the local date of when.
    static std::string FileName(std::time_t when);
    // Queues entry plus "progress" for the file of the day of when (now); never waits for the
    // disk. Failures to write are logged by the writer.
    void Append(const Entry& entry, int progress);
    void Append(const Entry& entry, int progress, std::time_t when);
    // Returns once every record queued before the call is written to its file and synced (or
    // has failed, with a log line): for tests and for shutdown.
    void Flush();
    IoCount Io() const;

private:
    struct Record {
        Entry entry;
        int progress;
        std::time_t when;
    };
    // The day file as this writer last left it; an in-place append requires it unchanged.
    struct Known {
        std::string path;
        dev_t dev;
        ino_t ino;
        off_t size;
    };

    void Run();
    // Writes records (in order) to their day files; the writer thread only.
    void Write(const std::vector<Record>& records);
    bool Extend(const std::string& path, const std::string& tail);
    // Reads the whole file; appends in place when it is a whole document of the shape this writer
    // leaves, otherwise replaces it atomically with the records added.
    bool WriteWhole(const std::string& path, const std::string& name,
                    const std::vector<const Record*>& records, const std::string& tail);
    void SyncWritten();

    const std::string mFolder;

    mutable std::mutex mLock;
    std::condition_variable mWake;  // the writer: records, a flush or the stop
    std::condition_variable mDone;  // Flush: a sync has completed
    std::vector<Record> mQueue;
    uint64_t mQueued = 0;      // records appended so far
    uint64_t mSynced = 0;      // of those, written and synced
    uint64_t mSyncWanted = 0;  // a Flush waits for records up to this one
    bool mStop = false;
    IoCount mIo;  // published by the writer after each batch

    // The writer thread's own state.
    std::optional<Known> mKnown;
    std::set<std::string> mUnsynced;  // files extended in place since the last sync
    IoCount mIoPending;

    std::thread mWriter;  // last: starts once everything above is made
};
