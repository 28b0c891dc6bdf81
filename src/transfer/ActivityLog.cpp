#include "transfer/ActivityLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "foundation/CallbackGate.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/FileUtil.h"
#include "store/JsonUtil.h"

using nlohmann::json;

namespace {
constexpr const char* kTag = "ActivityLog::";

// How dump(2) ends a document whose last member is a non-empty "fpData" array.
constexpr std::string_view kClose = "\n  ]\n}";
// How dump(2) ends an object inside that array: only an entry's closing brace sits on a line of
// its own 4 spaces deep (a newline inside a string is printed as "\n", never raw).
constexpr std::string_view kEntryEnd = "\n    }";

// Titles and user names come from peers: text that is not UTF-8 is written with U+FFFD rather
// than ending the write with an exception.
std::string Dump(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

json ToJson(const ActivityLog::Entry& entry, int progress) {
    json record(json::value_t::object);
    for (const auto& [key, value] : entry) record[key] = value;
    record["progress"] = progress;
    return record;
}

// The record as dump(2) prints it two levels deep (an element of "fpData"), after a separator.
void AppendIndented(std::string& out, const json& record) {
    const std::string text = Dump(record);
    out += ",\n    ";
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
}

class Fd {
public:
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() {
        if (mFd >= 0) close(mFd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

// Writes all of data at offset; false on an error or a short write (a full disk).
bool WriteAt(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
        offset += n;
    }
    return true;
}

// One pass over a day file's text that builds nothing (a tenth of the time of parsing it into a
// value): where it stops being JSON, and whether records can go in place, that is whether it is
// an object whose last member is "fpData" (the closing text of a list after it would look the
// same) holding a list with an entry (an empty one prints as "[]").
struct Survey {
    size_t errorAt = std::string::npos;
    bool object = false;  // the top-level value
    int depth = 0;        // containers open
    std::string lastKey;  // of the top-level object
    bool list = false;    // the value of lastKey is a list
    size_t entries = 0;   // in that list

    bool TakesRecordsInPlace() const {
        return errorAt == std::string::npos && object && lastKey == "fpData" && list && entries > 0;
    }

    void Value(bool isList) {
        if (depth == 0) object = false;
        if (depth == 1) list = isList;
        if (depth == 2 && list) ++entries;
    }
    bool Scalar() {
        Value(false);
        return true;
    }
    bool null() { return Scalar(); }
    bool boolean(bool) { return Scalar(); }
    bool number_integer(json::number_integer_t) { return Scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return Scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return Scalar(); }
    bool string(json::string_t&) { return Scalar(); }
    bool binary(json::binary_t&) { return Scalar(); }
    bool start_object(std::size_t) {
        Value(false);
        if (depth == 0) object = true;
        ++depth;
        return true;
    }
    bool start_array(std::size_t) {
        Value(true);
        ++depth;
        return true;
    }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(json::string_t& name) {
        if (depth == 1) {
            lastKey = name;
            list = false;
            entries = 0;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        errorAt = position;
        return false;
    }
};

Survey SurveyOf(const std::string& text) {
    Survey survey;
    json::sax_parse(text, &survey);
    return survey;
}

// A day file whose tail was torn (a power loss during writes in place that were not yet on
// disk: cut short, zeros, or a stale closing text followed by a later record): the document
// up to its last complete entry, closed again. Null when there is none.
json Recover(const std::string& text, size_t errorAt) {
    const size_t cut = std::min(errorAt, text.size());
    if (cut < kEntryEnd.size()) return nullptr;
    const size_t at = text.rfind(kEntryEnd, cut - kEntryEnd.size());
    if (at == std::string::npos) return nullptr;
    std::string kept = text.substr(0, at + kEntryEnd.size());
    kept += kClose;
    json doc;
    if (!JsonUtil::ParseText(kept, doc, "activity log, recovered")) return nullptr;
    return doc;
}

bool IsDayDocument(const json& doc) {
    return doc.is_object() && doc.contains("fpData") && doc["fpData"].is_array();
}
}  // namespace

std::string ConvertFileSize(uint64_t bytes) {
    static const char* const kUnits[] = {"KB", "MB", "GB"};
    double x = static_cast<double>(bytes);
    std::string unit = "bytes";
    // Divides while the figure is above 1024, up to GB: dividing on in GB would show 2 TB as
    // "2.000000 GB".
    for (int pass = 0; pass < 3 && x > 1024; ++pass) {
        unit = kUnits[pass];
        x /= 1024;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%2f %s", x, unit.c_str());
    return text;
}

ActivityLog::ActivityLog(std::string folder)
    : mFolder(std::move(folder)), mWriter([this] { Run(); }) {}

ActivityLog::~ActivityLog() {
    {
        std::lock_guard lock(mLock);
        mStop = true;
    }
    mWake.notify_one();
    mWriter.join();
}

std::string ActivityLog::FileName(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char name[64];
    std::snprintf(name, sizeof name, "%s%04d-%02d-%02d.json", "FileProgress_", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday);
    return name;
}

void ActivityLog::Append(const Entry& entry, int progress) {
    Append(entry, progress, std::time(nullptr));
}

void ActivityLog::Append(const Entry& entry, int progress, std::time_t when) {
    Record record{entry, progress, when};  // copied before the lock, which every channel takes
    {
        std::lock_guard lock(mLock);
        mQueue.push_back(std::move(record));
        ++mQueued;
    }
    mWake.notify_one();
}

void ActivityLog::Flush() {
    std::unique_lock lock(mLock);
    const uint64_t target = mQueued;
    if (mSynced >= target) return;
    mSyncWanted = std::max(mSyncWanted, target);
    mWake.notify_one();
    mDone.wait(lock, [&] { return mSynced >= target; });
}

ActivityLog::IoCount ActivityLog::Io() const {
    std::lock_guard lock(mLock);
    return mIo;
}

void ActivityLog::Run() {
    std::vector<Record> batch;
    std::unique_lock lock(mLock);
    for (;;) {
        mWake.wait(lock, [&] { return mStop || !mQueue.empty() || mSyncWanted > mSynced; });
        batch.clear();
        batch.swap(mQueue);
        const uint64_t upTo = mQueued;
        const bool stopping = mStop;
        const bool sync = stopping || mSyncWanted > mSynced;
        lock.unlock();
        // Out of memory, most likely: the batch is lost, the writer goes on.
        if (!CallGuarded(kTag, "WriteActivityLog", [&] {
                Write(batch);
                if (sync) SyncWritten();
            }))
            Log::Error(kTag, "WriteActivityLog: %d records not written",
                       static_cast<long long>(batch.size()));
        lock.lock();
        mIo.bytesRead += std::exchange(mIoPending.bytesRead, 0);
        mIo.bytesWritten += std::exchange(mIoPending.bytesWritten, 0);
        mIo.wholeWrites += std::exchange(mIoPending.wholeWrites, 0);
        if (sync) {
            mSynced = upTo;
            mDone.notify_all();
        }
        if (stopping && mQueue.empty()) return;
    }
}

void ActivityLog::Write(const std::vector<Record>& records) {
    // Runs of records of the same day go to their file in one write.
    for (size_t first = 0; first < records.size();) {
        const std::string name = FileName(records[first].when);
        std::vector<const Record*> run;
        size_t next = first;
        while (next < records.size() && FileName(records[next].when) == name)
            run.push_back(&records[next++]);
        first = next;

        const std::string path = mFolder + name;
        std::string tail;
        for (const Record* r : run) AppendIndented(tail, ToJson(r->entry, r->progress));
        tail += kClose;
        if (Extend(path, tail)) continue;
        if (!WriteWhole(path, name, run, tail))
            Log::Error(kTag, "WriteActivityLog: %d records not written to [%s]",
                       static_cast<long long>(run.size()), path);
    }
}

bool ActivityLog::Extend(const std::string& path, const std::string& tail) {
    if (!mKnown || mKnown->path != path) return false;
    const Fd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
    const off_t size = mKnown->size;
    // Another writer replaced or changed the file: its content is read afresh.
    if (st.st_dev != mKnown->dev || st.st_ino != mKnown->ino || st.st_size != size) return false;
    char end[kClose.size()];
    const off_t at = size - static_cast<off_t>(kClose.size());
    const ssize_t got = pread(fd.get(), end, sizeof end, at);
    mIoPending.bytesRead += got > 0 ? static_cast<uint64_t>(got) : 0;
    if (got != static_cast<ssize_t>(sizeof end) || std::string_view(end, sizeof end) != kClose)
        return false;
    mKnown.reset();  // until the write is known to have landed whole
    const ssize_t put = pwrite(fd.get(), tail.data(), tail.size(), at);
    if (put > 0) mIoPending.bytesWritten += static_cast<uint64_t>(put);
    if (put != static_cast<ssize_t>(tail.size())) {
        const int err = put < 0 ? errno : ENOSPC;
        // A short write (a full disk) left part of a record in place of the closing text: put the
        // document back as it was. Should that fail too, the whole-document path recovers it.
        if (put > 0 && ftruncate(fd.get(), size) == 0 && WriteAt(fd.get(), kClose, at)) {
            mKnown = Known{path, st.st_dev, st.st_ino, size};
            mIoPending.bytesWritten += kClose.size();
        }
        Log::Error(kTag, "WriteActivityLog: write to [%s] FAILED: %s", path, std::strerror(err));
        return false;
    }
    mKnown = Known{path, st.st_dev, st.st_ino, at + static_cast<off_t>(tail.size())};
    mUnsynced.insert(path);
    return true;
}

bool ActivityLog::WriteWhole(const std::string& path, const std::string& name,
                             const std::vector<const Record*>& records, const std::string& tail) {
    mKnown.reset();
    if (!FileUtil::DirExists(mFolder) && !FileUtil::CreateFolder(mFolder)) {
        Log::Warning(kTag, "WriteActivityLog: unable to create [%s]", mFolder);
        return false;
    }
    std::string text;
    struct stat st {};
    if (!FileUtil::FileRead(path, text) && stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        // There is a document that cannot be read now (access rights): it is kept.
        Log::Warning(kTag, "WriteActivityLog: unable to read actFile: [%s]", path);
        return false;
    }
    mIoPending.bytesRead += text.size();
    const Survey survey = SurveyOf(text);
    // A whole document of the shape this writer leaves (a day of an earlier run) is only read,
    // to know that it is whole: the records go in place.
    if (survey.TakesRecordsInPlace() && stat(path.c_str(), &st) == 0 &&
        st.st_size == static_cast<off_t>(text.size())) {
        mKnown = Known{path, st.st_dev, st.st_ino, st.st_size};
        if (Extend(path, tail)) return true;
    }
    json doc;
    if (!text.empty() && !JsonUtil::ParseText(text, doc, "activity log")) {
        doc = Recover(text, survey.errorAt);
        if (IsDayDocument(doc))
            Log::Info(kTag, "WriteActivityLog: [%s] was cut short; kept its %d complete entries",
                      path, static_cast<long long>(doc["fpData"].size()));
    }
    if (!doc.is_object()) {
        if (!text.empty())
            Log::Warning(kTag, "Update: unable to read actFile: [%s], started afresh", path);
        doc = json{{"fileName", name}};
    }
    json& entries = doc["fpData"];
    if (!entries.is_array()) entries = json::array();
    for (const Record* r : records) entries.push_back(ToJson(r->entry, r->progress));
    const std::string out = Dump(doc);
    if (!FileUtil::FileWrite(path, out)) return false;
    ++mIoPending.wholeWrites;
    mIoPending.bytesWritten += out.size();
    mUnsynced.erase(path);  // FileWrite has synced it
    if (std::prev(doc.end()).key() == "fpData" && stat(path.c_str(), &st) == 0 &&
        st.st_size == static_cast<off_t>(out.size()))
        mKnown = Known{path, st.st_dev, st.st_ino, st.st_size};
    return true;
}

void ActivityLog::SyncWritten() {
    for (const std::string& path : mUnsynced) {
        const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 || fdatasync(fd.get()) != 0)
            Log::Error(kTag, "WriteActivityLog: sync of [%s] FAILED: %s", path,
                       std::strerror(errno));
    }
    mUnsynced.clear();
}
