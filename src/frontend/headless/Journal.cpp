/*
 * Tells whether stderr is the journal by parsing the two numbers in $JOURNAL_STREAM and comparing
 * them with what fstat reports for descriptor 2.
 */
#include "frontend/headless/Journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace Journal {

bool StreamIs(std::string_view journalStream, dev_t device, ino_t inode) {
    const size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    uint64_t dev = 0, ino = 0;
    const char* devEnd = journalStream.data() + colon;
    const char* inoEnd = journalStream.data() + journalStream.size();
    // from_chars stops at the end pointer it is given, so the view needs no terminating null.
    // "8:1234" yields dev 8 and ino 1234; "8:12x" stops at the x and is refused below.
    const auto d = std::from_chars(journalStream.data(), devEnd, dev);
    const auto i = std::from_chars(devEnd + 1, inoEnd, ino);
    // Whole decimal numbers both: no sign, blank or trailing character (an empty one fails too).
    if (d.ec != std::errc() || d.ptr != devEnd || i.ec != std::errc() || i.ptr != inoEnd)
        return false;
    return dev == static_cast<uint64_t>(device) && ino == static_cast<uint64_t>(inode);
}

bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st;
    return stream && fstat(2, &st) == 0 && StreamIs(stream, st.st_dev, st.st_ino);
}

}  // namespace Journal
