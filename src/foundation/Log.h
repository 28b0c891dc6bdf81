// The core's one diagnostic path. Every component writes levelled "tag + message" lines; they go
// to the outputs the front end chose at start (the journal or stderr, the --log-file; see
// LogOutput.h) or to a test's sink. Nothing is composed for a level no output takes. Secrets
// never reach an output: known secret values and the values of secret keys are masked first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/Format.h"

namespace Log {

// From the most to the least severe; the journal's priorities 3 to 7.
enum class Level { Error, Warning, Notice, Info, Debug };

// "E", "W", "N", "I", "D": the mark of a level in a line of text.
const char* Mark(Level level);

// Where masked lines go: the level of each line and the line (tag + message).
using Output = std::function<void(Level level, std::string_view line)>;
// Installs (or, with an empty function, removes) the output; lines above `upTo` are not
// composed. Any thread.
void SetOutput(Output output, Level upTo);

// A test's sink: every line of every level, without its level.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

// True while an output takes lines of this level; callers skip composing their line otherwise.
bool Enabled(Level level);

// Masks and hands tag + message to the output, if it takes the level. A line longer than
// kMaxLine bytes is cut there and says how long it was: what a peer sends is logged, and a peer
// may send megabytes a message, many times a second, which would fill the disk of a node that
// keeps a log file.
void Write(Level level, std::string_view tag, std::string_view message);
inline constexpr size_t kMaxLine = 4096;

// Formats and writes; a fault of the format itself is written too, as a warning.
void WriteList(Level level, std::string_view tag, const char* format, const FormatArg* args,
               size_t count);
// The warning for a fault of a format ("too few arguments" in which format).
void FormatFault(const char* fault, const char* format);

template <typename... Args>
void Print(Level level, std::string_view tag, const char* format, const Args&... args) {
    if (!Enabled(level)) return;
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    WriteList(level, tag, format, list, sizeof...(Args));
}

// For the failures that matter: a write that failed, a thread that did not start.
template <typename... Args>
void Error(std::string_view tag, const char* format, const Args&... args) {
    Print(Level::Error, tag, format, args...);
}
// Something refused or dropped: a peer's bad request, a lost connection, a retried step.
template <typename... Args>
void Warning(std::string_view tag, const char* format, const Args&... args) {
    Print(Level::Warning, tag, format, args...);
}
// A change of state worth a line in the system log: signed in, gone offline, stopped.
template <typename... Args>
void Notice(std::string_view tag, const char* format, const Args&... args) {
    Print(Level::Notice, tag, format, args...);
}
// The course of ordinary work: a request taken, a transfer done.
template <typename... Args>
void Info(std::string_view tag, const char* format, const Args&... args) {
    Print(Level::Info, tag, format, args...);
}
// Entries, exits and whole messages: for finding a fault.
template <typename... Args>
void Debug(std::string_view tag, const char* format, const Args&... args) {
    Print(Level::Debug, tag, format, args...);
}

// For a line whose making costs something (a listing printed whole): compose() returns the
// message and runs only when the level is taken.
template <typename Compose>
void With(Level level, std::string_view tag, Compose&& compose) {
    if (Enabled(level)) Write(level, tag, compose());
}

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
