// Small rules shared by the peer manager and its channels.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Error.h"

namespace transfer {

// The longest file name the file systems hold (NAME_MAX), in bytes.
inline constexpr size_t kMaxNameBytes = 255;

// A name or id from a peer that may be used as one path component: not empty, not "." or "..",
// without "/" or NUL, and short enough for a file name, so a file made from it stays in its folder
// and can be made at all. A backslash is a character like any other here.
bool IsPlainName(const std::string& name);

// A size or count from a peer: decimal digits only (a JSON number's text), at most 2^53 so that
// every peer's JSON reads it exactly. False for anything else (negative, fractional, huge, text).
bool ParseCount(const std::string& text, uint64_t& out);

// A byte range of a file of fileSize bytes from a peer: start and end (inclusive) as decimal
// texts. False, with a reason a peer can read, for a text that is not a count, start after end,
// or an end at or past the file's end.
bool ParseRange(const std::string& startText, const std::string& endText, uint64_t fileSize,
                uint64_t& start, uint64_t& end, std::string& reason);

// text (UTF-8) cut into pieces whose JSON string form (quotes and escapes included) takes at
// most room bytes each, never inside a character. Empty for an empty text or a room too small
// for one character.
std::vector<std::string> SplitForJson(const std::string& text, size_t room);
// Appends text as a JSON string, as JsonUtil::Compact writes it.
void AppendJsonString(std::string& out, std::string_view text);
// Where SplitForJson cuts text: the end of each piece, the last one text.size().
std::vector<size_t> SplitPointsForJson(std::string_view text, size_t room);

// The extension of a received name: everything after its first "." ("" without one).
std::string ExtensionAfterFirstDot(const std::string& name);

// A string member; "" when it is missing or of another kind.
std::string Member(const nlohmann::json& j, const char* key);

int64_t NowMicros();

// Moves a finished upload into folder as name: a rename, or across file systems a copy to a
// hidden temporary file beside the target, flushed to disk, then renamed over it, so the folder
// never shows a partial file. from is removed once the file is in place.
bool PlaceFile(const std::string& from, const std::string& folder, const std::string& name,
               Error* error = nullptr);

}  // namespace transfer
