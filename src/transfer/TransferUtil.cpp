/*
 * Checks names, counts and ranges, cuts and quotes text for JSON, and puts finished uploads into
 * their folder. ParseRange builds on ParseCount, and SplitForJson cuts where SplitPointsForJson
 * says, which charges each character its size once escaped. PlaceFile tests the name with
 * IsPlainName, tries a rename, and falls back to CopyFile only when source and target lie on
 * different file systems. No state is kept between calls.
 */
#include "transfer/TransferUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "foundation/Log.h"
#include "foundation/StringUtil.h"
#include "store/JsonUtil.h"

namespace transfer {

namespace {
// Copies in blocks of up to 1 MiB to the descriptor to, which stays open so the caller can sync
// and close it; toPath serves only the error messages. After a failure the target may hold part of
// the data, and the caller has to delete it.
bool CopyFile(const std::string& from, int to, const std::string& toPath, Error* error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SetErrno(error, "open", from);
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        // A signal can interrupt the call before any byte has moved; it is then just repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = SetErrno(error, "read", from);
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            // write may take less than it was given: if 300 of 1000 bytes go through, the next
            // turn starts at offset 300 with 700 left.
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write that takes nothing sets no errno, so it is reported as a full disk;
            // repeating it could loop forever.
            if (w <= 0) {
                ok = w < 0 ? SetErrno(error, "write", toPath)
                           : SetError(error, "write", toPath, ENOSPC);
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    ::close(in);  // only read
    return ok;
}
}  // namespace

bool IsPlainName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
    // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
    return name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool ParseCount(const std::string& text, uint64_t& out) {
    constexpr uint64_t kMax = uint64_t{1} << 53;
    // 2^53 is 9007199254740992, 16 digits, so longer text is refused unparsed, even when it is
    // only padded with zeros.
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first non-digit without an error, so "12a" is caught only by
    // comparing end with the end of the text. out keeps its old value on failure.
    if (ec != std::errc() || end != text.data() + text.size() || v > kMax) return false;
    out = v;
    return true;
}

bool ParseRange(const std::string& startText, const std::string& endText, uint64_t fileSize,
                uint64_t& start, uint64_t& end, std::string& reason) {
    // start may already be overwritten when endText fails, so the caller must not use either value
    // after false.
    if (!ParseCount(startText, start) || !ParseCount(endText, end)) {
        reason = "Invalid range: start_byte and end_byte must be byte offsets";
        return false;
    }
    if (start > end) {
        reason = "Invalid range: start_byte is after end_byte";
        return false;
    }
    // end is inclusive: a file of 100 bytes allows at most 99, and an empty file has no valid
    // range.
    if (end >= fileSize) {
        reason = "Invalid range: end_byte is past the end of the file (" +
                 std::to_string(fileSize) + " bytes)";
        return false;
    }
    return true;
}

std::vector<std::string> SplitForJson(const std::string& text, size_t room) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (const size_t end : SplitPointsForJson(text, room)) {
        pieces.push_back(text.substr(at, end - at));
        at = end;
    }
    return pieces;
}

void AppendJsonString(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out.reserve(start + text.size() + text.size() / 8 + 2);
    out += '"';
    size_t run = 0;  // the start of the bytes copied as they are
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            uint32_t cp = 0;
            const size_t length = StringUtil::Utf8Char(text, at, cp);
            if (length == 0) {
                // Not UTF-8: the JSON library's own replacement of the stray bytes.
                out.resize(start);
                // Compact writes the whole string with its own quotes, so the opening quote and
                // the part copied so far were dropped first.
                out += JsonUtil::Compact(nlohmann::json(std::string(text)));
                return;
            }
            at += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++at;
            continue;
        }
        // Flushes the plain bytes before the escape; for a"b that is the a, and run then moves on
        // to the b.
        out.append(text.data() + run, at - run);
        StringUtil::AppendJsonEscape(out, c);
        run = ++at;
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// Each piece takes as many characters as fit. With room 5, ab"c gives {2, 4}: the quotes, a and b
// use 4, the escaped quote would make 6, so it starts the next piece, which with c uses exactly 5.
std::vector<size_t> SplitPointsForJson(std::string_view text, size_t room) {
    constexpr size_t kQuotes = 2;
    std::vector<size_t> ends;
    size_t at = 0;
    while (at < text.size()) {
        size_t used = kQuotes, stop = at;
        while (stop < text.size()) {
            const unsigned char lead = static_cast<unsigned char>(text[stop]);
            if (lead >= 0x20 && lead < 0x80 && lead != '"' && lead != '\\') {  // most of a listing
                if (used + 1 > room) break;
                ++used;
                ++stop;
                continue;
            }
            // A character: its lead byte and the continuation bytes after it.
            size_t length = 1;
            while (stop + length < text.size() &&
                   (static_cast<unsigned char>(text[stop + length]) & 0xC0) == 0x80)
                ++length;
            const unsigned char c = static_cast<unsigned char>(text[stop]);
            // A quote or backslash takes two bytes escaped, another control character six.
            const size_t cost = c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : length;
            if (used + cost > room) break;
            used += cost;
            stop += length;
        }
        // Without this exit at would never advance. The cuts found so far are given up too, so the
        // caller never gets part of a text.
        if (stop == at) return {};  // not even one character fits
        ends.push_back(stop);
        at = stop;
    }
    return ends;
}

// "a.tar.gz" gives "tar.gz", and "name." gives "" just like a name without a dot.
std::string ExtensionAfterFirstDot(const std::string& name) {
    const auto dot = name.find('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

std::string Member(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = JsonUtil::Get(j, key);
    // get<std::string> throws on another kind, hence the test first; a number gives "", not its
    // digits.
    return v.is_string() ? v.get<std::string>() : "";
}

// Wall-clock time, which can jump when the system clock is set, so differences are not reliable
// durations.
int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool PlaceFile(const std::string& from, const std::string& folder, const std::string& name,
               Error* error) {
    const std::string target = folder + "/" + name;
    if (folder.empty() || !IsPlainName(name))
        return SetError(error, "place upload", target, 0, "no target folder or not a plain name");
    // Within one file system rename replaces an existing target in a single step.
    if (::rename(from.c_str(), target.c_str()) == 0) return true;
    if (errno != EXDEV) return SetErrno(error, "rename", target);
    // Another file system: a hidden temporary file beside the target, made whole on disk, then
    // renamed over it, so the collection never shows a partial file.
    // A short name of its own: the target's name may take all the room a name has.
    std::string temp = folder + "/.quillmere-upload.XXXXXX";
    // mkostemp writes the name it chose into temp, so the steps below use the real path. The file
    // starts out readable by its owner only, which is why the source's permission bits are copied
    // later.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return SetErrno(error, "create temporary file", temp);
    struct stat st {};
    bool ok = ::stat(from.c_str(), &st) == 0 || SetErrno(error, "stat", from);
    ok = ok && CopyFile(from, fd, temp, error);
    ok = ok && (::fchmod(fd, st.st_mode & 0777) == 0 || SetErrno(error, "chmod", temp));
    // Synced before the rename; otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    ok = ok && (::fsync(fd) == 0 || SetErrno(error, "sync", temp));
    // Closed in every case, but an error here is reported only if no earlier step failed, so the
    // first cause is kept.
    if (::close(fd) != 0 && ok) ok = SetErrno(error, "close", temp);
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = SetErrno(error, "rename", target);
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The file is in place; a staged copy left behind only takes room until staging is cleared.
    if (::unlink(from.c_str()) != 0)
        Log::Debug("TransferUtil::", "PlaceFile: [%s] left behind: %s", from, std::strerror(errno));
    return true;
}

}  // namespace transfer
