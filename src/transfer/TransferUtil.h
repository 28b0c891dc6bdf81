// Small rules shared by the peer manager and its channels.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace transfer {

// A name or id from a peer that may be used as one path component: not empty, not "." or "..",
// and without "/", "\\" or NUL, so a file made from it stays in its folder.
bool IsPlainName(const std::string& name);

// A size or count from a peer: decimal digits only (a JSON number's text), at most 2^53 so that
// every peer's JSON reads it exactly. False for anything else (negative, fractional, huge, text).
bool ParseCount(const std::string& text, uint64_t& out);

// The extension of a received name: everything after its first "." ("" without one).
std::string ExtensionAfterFirstDot(const std::string& name);

// A string member; "" when it is missing or of another kind.
std::string Member(const nlohmann::json& j, const char* key);

int64_t NowMicros();

// Moves a finished upload into folder as name: a rename, or across file systems a copy to a
// hidden temporary file beside the target, flushed to disk, then renamed over it, so the folder
// never shows a partial file. from is removed once the file is in place.
bool PlaceFile(const std::string& from, const std::string& folder, const std::string& name, std::string& error);

}  // namespace transfer
