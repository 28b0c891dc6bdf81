// The core's one diagnostic path. Every component composes "tag + message" lines; they go
// nowhere unless a front end installs a sink (the headless --log-file, a test). Secrets never
// reach the sink: known secret values and the values of secret keys are masked first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Log {

using Sink = std::function<void(std::string_view line)>;

// Installs (or, with an empty function, removes) the sink. Any thread.
void SetSink(Sink sink);
// True while a sink is installed; callers skip composing their line otherwise.
bool Enabled();
// Masks and hands tag + message to the sink, if any. A line longer than kMaxLine bytes is cut
// there and says how long it was: what a peer sends is logged, and a peer may send megabytes a
// message, many times a second, which would fill the disk of a node that keeps a log file.
void Write(std::string_view tag, std::string_view message);
inline constexpr size_t kMaxLine = 4096;

// Registers the current value of a kind of secret (payload key, session id, token, relay
// password) that must never appear in a log line; it replaces the kind's earlier value, so the
// list stays as short as the kinds. Empty and very short values clear the kind: masking them
// would garble lines.
void SetSecret(std::string_view kind, const std::string& value);
void ClearSecrets();

// Replaces registered secrets and the values of secret-named fields ("password", "ctoken",
// "sessionid", "authcode", XML or JSON form) by "***".
std::string Mask(std::string_view line);

}  // namespace Log
