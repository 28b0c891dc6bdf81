// The formatter with the node's own formats and values from outside (gateway figures, names,
// numbers), and with formats of any shape.
#include <cmath>

#include "FuzzInput.h"
#include "foundation/StringUtil.h"

namespace {
// Calls StringUtil::Format with one format string and five argument lists, whose number and types
// often disagree with what the format asks for. The first input byte indexes this table or, past
// its end, makes the remaining input the format. The results are dropped, so the calls themselves
// are the test.
const char* const kFormats[] = {
    "%s",
    "%d",
    "%u",
    "%05d",
    "%2f",
    "%f",
    "%x",
    "%08X",
    "%p",
    "%c",
    "%s: %s",
    "%s%s",
    "%u_%u",
    "%s.%03d",
    "Connected to Gateway: %s:%s",
    "Sync Thumbnails to user: [%s], size: [%s]",
    "UpdateUserDataUsage: exit: UsedUploadLimit: [%2f], UsedDownloadLimit: [%2f]",
    "HandleWebSocketData: inLen [%d], outLen: %d",
    "<servicemsg>%s</servicemsg>",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t pick = in.Byte();
    const double d = in.Value<double>();
    const int64_t i = in.Value<int64_t>();
    const std::string s = in.Piece();
    // With 19 entries, bytes 0 to 18 pick from the table; 19 and up take the rest, cut at its
    // first 0 byte by c_str().
    const std::string format =
        pick < sizeof kFormats / sizeof kFormats[0] ? kFormats[pick] : in.Rest();
    StringUtil::Format(format.c_str(), s, d, i, s);
    StringUtil::Format(format.c_str(), d, d);
    StringUtil::Format(format.c_str(), i, s.c_str());
    StringUtil::Format(format.c_str(), static_cast<int>(i), static_cast<unsigned>(i), d);
    StringUtil::Format(format.c_str());
    return 0;
}
