#include "foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Log {
namespace {

struct State {
    std::mutex mutex;
    std::shared_ptr<const Output> output;
    // The least severe level the output takes, or -1: read without the lock on every line that
    // might be written, so that a level nobody takes costs one load.
    std::atomic<int> upTo{-1};
    std::map<std::string, std::string, std::less<>> secrets;  // kind -> its current value
};

// Built on first use, so logging works even from another file's static initialisers.
State& state() {
    static State s;
    return s;
}

constexpr const char* kSecretKeys[] = {"password", "ctoken", "sessionid", "authcode"};
constexpr std::string_view kMask = "***";
// Shorter values (a "1", a port) occur everywhere in ordinary text.
constexpr size_t kMinSecretLength = 6;

// Needs a non-empty from, which SetSecret's minimum length ensures. The search resumes after the
// mask, so inserted text is not scanned again.
void replaceAll(std::string& text, const std::string& from) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), kMask);
        pos += kMask.size();
    }
}

// Masks <key>value</key> and "key":"value" / "key": "value" / key=value forms.
void maskKey(std::string& text, std::string_view key) {
    const std::string open = "<" + std::string(key) + ">";
    const std::string close = "</" + std::string(key) + ">";
    for (size_t pos = 0; (pos = text.find(open, pos)) != std::string::npos;) {
        size_t start = pos + open.size();
        size_t end = text.find(close, start);
        // Without a closing tag, as in a cut-off line, everything to the end is masked.
        if (end == std::string::npos) end = text.size();
        text.replace(start, end - start, kMask);
        pos = start + kMask.size();
    }
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (size_t pos = 0; (pos = text.find(quoted, pos)) != std::string::npos;) {
        size_t i = pos + quoted.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == ':')) ++i;
        if (i < text.size() && text[i] == '"') {
            size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += (text[end] == '\\') ? 2 : 1;
            // An escape as the last character steps end one past the text; this brings it back.
            end = std::min(end, text.size());
            text.replace(i + 1, end - i - 1, kMask);
        }
        pos = i;
    }
}

}  // namespace

const char* Mark(Level level) {
    switch (level) {
        case Level::Error:
            return "E";
        case Level::Warning:
            return "W";
        case Level::Notice:
            return "N";
        case Level::Info:
            return "I";
        case Level::Debug:
            return "D";
    }
    return "?";
}

void SetOutput(Output output, Level upTo) {
    auto shared = output ? std::make_shared<const Output>(std::move(output)) : nullptr;
    std::lock_guard lock(state().mutex);
    state().upTo = shared ? static_cast<int>(upTo) : -1;
    state().output = std::move(shared);
}

void SetSink(Sink sink) {
    if (!sink) return SetOutput({}, Level::Debug);
    SetOutput([sink = std::move(sink)](Level, std::string_view line) { sink(line); }, Level::Debug);
}

bool Enabled(Level level) {
    return static_cast<int>(level) <= state().upTo.load(std::memory_order_relaxed);
}

void SetSecret(std::string_view kind, const std::string& value) {
    std::lock_guard lock(state().mutex);
    auto& secrets = state().secrets;
    // A five-character value removes the kind's entry, a six-character one is stored.
    if (value.size() < kMinSecretLength)
        secrets.erase(std::string(kind));
    else
        secrets[std::string(kind)] = value;
}

void ClearSecrets() {
    std::lock_guard lock(state().mutex);
    state().secrets.clear();
}

std::string Mask(std::string_view line) {
    std::string text(line);
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(state().mutex);
        for (const auto& [kind, value] : state().secrets) secrets.push_back(value);
    }
    for (const auto& s : secrets) replaceAll(text, s);
    for (const char* key : kSecretKeys) maskKey(text, key);
    return text;
}

void Write(Level level, std::string_view tag, std::string_view message) {
    if (!Enabled(level)) return;
    std::shared_ptr<const Output> output;
    {
        std::lock_guard lock(state().mutex);
        output = state().output;
    }
    if (!output) return;
    const size_t whole = tag.size() + message.size();
    std::string line;
    // Masking looks at somewhat more than is kept, so that a secret is masked whole before the
    // cut, without reading through all of a message that a peer made megabytes long.
    line.reserve(std::min(whole, kMaxLine * 16));
    line.append(tag).append(message.substr(0, kMaxLine * 16 - std::min(tag.size(), kMaxLine * 16)));
    line = Mask(line);
    if (line.size() > kMaxLine) {
        size_t cut = kMaxLine;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;  // a whole character
        line.resize(cut);
        line += " ... (" + std::to_string(whole) + " bytes)";
    }
    // The output runs outside the lock: it may log, or install another output, itself.
    (*output)(level, line);
}

void WriteList(Level level, std::string_view tag, const char* format, const FormatArg* args,
               size_t count) {
    if (!Enabled(level)) return;
    Formatter formatter;
    const std::string text = formatter.Format(format, args, count);
    Write(level, tag, text);
    if (formatter.Fault()) FormatFault(formatter.Fault(), format);
}

void FormatFault(const char* fault, const char* format) {
    if (!Enabled(Level::Warning)) return;
    Write(Level::Warning,
          "StringUtil::", std::string("Format: ") + fault + " in [" + (format ? format : "") + "]");
}

}  // namespace Log
