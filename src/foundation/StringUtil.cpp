/*
 * Builds, searches, splits and converts text, and turns text into hashes, Base64, code points and
 * calendar times. The functions work on their arguments alone, apart from the MD5 handle, a hash
 * context per thread and the last value Guid gave out. Format faults and undecodable input are
 * reported through Log, whose outputs in turn call TimeNow here to stamp their lines, so the two
 * depend on each other while running. Failure shows in the result, as an empty string or a zero
 * length, not as an exception of the functions' own.
 */
#include "foundation/StringUtil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "foundation/Log.h"
#include "foundation/Thread.h"

// A fault does not stop the call: the caller still gets the text the formatter made, and the fault
// goes to the log as a warning.
std::string StringUtil::FormatList(const char* format, const FormatArg* args, size_t count) {
    Formatter formatter;
    std::string text = formatter.Format(format, args, count);
    if (formatter.Fault()) Log::FormatFault(formatter.Fault(), format);
    return text;
}

// Returns 32 hexadecimal characters, so an empty result can only mean that hashing failed. Each
// call initialises the thread's context again, so nothing of an earlier text, or of a call that
// failed midway, enters the next digest.
std::string StringUtil::Md5(std::string_view text) {
    // Fetched once: an implicit fetch on every call costs more than hashing a short text.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // One context per thread, reused: listings hash two short texts per entry.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                             &EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md5 == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return "";
    return Hex(md, len);
}

// Two characters a byte, high half first: 0x3F becomes "3f".
std::string StringUtil::Hex(const unsigned char* bytes, size_t length) {
    static const char* hex = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

// Starts from the clock in microseconds but always moves past the last value given out, so values
// stay distinct within the process even when the clock stands still or is set back: with last at
// 1000 and a clock of 990 the next is 1001. The text is the upper and lower 32 bits in decimal
// without padding, so it does not sort in order of creation.
std::string StringUtil::Guid() {
    static std::atomic<uint64_t> last{0};
    uint64_t t;
    GetTimeNow(t);
    uint64_t prev = last.load();
    uint64_t next;
    // One atomic step: two threads never receive the same value.
    do {
        // A failed exchange loads the current last into prev, so next has to be worked out again
        // inside the loop.
        next = (t <= prev) ? prev + 1 : t;
    } while (!last.compare_exchange_weak(prev, next));
    return Format("%u_%u", static_cast<uint32_t>(next >> 32),
                  static_cast<uint32_t>(next & 0xFFFFFFFFULL));
}

// Compares as C strings: whatever follows a zero byte in either text is not seen. An empty part is
// found in every text.
bool StringUtil::Contains(const std::string& text, const std::string& part) {
    return std::strstr(text.c_str(), part.c_str()) != nullptr;
}

// An empty prefix matches every text, and both texts end at their first zero byte. Ignoring case
// goes through toupper byte by byte, so it follows the C locale, unlike Lower and ToUpper.
bool StringUtil::StartsWith(const std::string& text, const std::string& prefix, bool ignoreCase) {
    const char* t = text.c_str();
    const char* p = prefix.c_str();
    size_t n = std::strlen(p);
    if (!ignoreCase) return std::strncmp(t, p, n) == 0;
    for (size_t i = 0; i < n; ++i) {
        if (t[i] == '\0') return false;
        if (std::toupper(static_cast<unsigned char>(t[i])) !=
            std::toupper(static_cast<unsigned char>(p[i])))
            return false;
    }
    return true;
}

bool StringUtil::EndsWith(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    // The last occurrence is the one that can touch the end: for "abab" and "ab" it is at 2, and 2
    // + 2 is the length, where the first one at 0 would fail the test.
    size_t pos = text.rfind(suffix);
    return pos != std::string::npos && pos + suffix.size() == text.size();
}

bool StringUtil::ListContains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Without start the result is empty, but without end it is the whole rest of the text. "a=1;b=2"
// between "b=" and ";" gives "2".
std::string StringUtil::ExtractBetween(const std::string& text, const std::string& start,
                                       const std::string& end) {
    size_t s = text.find(start);
    if (s == std::string::npos) return "";
    s += start.size();
    size_t e = text.find(end, s);
    if (e == std::string::npos) return text.substr(s);
    return text.substr(s, e - s);
}

// The separator is matched as a whole string and belongs to neither half. "a.b.c" at "." gives "a"
// and "b.c", or "a.b" and "c" from the right. When it is not found, or is empty, the whole text
// goes to left, whichever direction was asked for.
void StringUtil::SplitAtChar(const std::string& text, const std::string& separator,
                             std::string& left, std::string& right, bool fromRight) {
    size_t p = fromRight ? text.rfind(separator) : text.find(separator);
    if (p == std::string::npos || separator.empty()) {
        left = text;
        right.clear();
        return;
    }
    // Both halves are cut before either output is assigned, since left or right may be the same
    // string as text.
    std::string l = text.substr(0, p);
    std::string r = text.substr(p + separator.size());
    left = std::move(l);
    right = std::move(r);
}

// Keeps empty fields: "a,,b" gives three, "a," gives "a" and "", and an empty or null text gives
// one empty field, so the result is at least 1. The list is cleared first, so text must not point
// into one of its strings.
size_t StringUtil::Split(std::vector<std::string>& list, const char* text, char separator) {
    list.clear();
    if (text == nullptr) text = "";
    const char* p = text;
    for (;;) {
        const char* e = std::strchr(p, separator);
        // For a zero separator strchr finds the terminator itself; without the second test the
        // loop would step past the end of the text.
        if (e == nullptr || separator == '\0') {
            list.emplace_back(p);
            break;
        }
        list.emplace_back(p, static_cast<size_t>(e - p));
        p = e + 1;
        if (*p == '\0') {
            list.emplace_back();
            break;
        }
    }
    return list.size();
}

// Here any character of separators divides, and a run of them counts as one, so no empty fields
// arise at the front or in the middle. Null text gives an empty list, unlike the overload above.
size_t StringUtil::Split(std::vector<std::string>& list, const char* text, const char* separators) {
    list.clear();
    if (text == nullptr) return 0;
    if (separators == nullptr) separators = "";
    size_t n = std::strlen(text);
    size_t i = 0;
    while (i < n) {
        if (std::strchr(separators, text[i]) != nullptr) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < n && std::strchr(separators, text[j]) == nullptr) ++j;
        list.emplace_back(text + i, j - i);
        i = j;
    }
    // A separator at the very end still adds one empty field: "a, b,," split at ", " gives "a",
    // "b" and "".
    if (n > 0 && std::strchr(separators, text[n - 1]) != nullptr) list.emplace_back();
    return list.size();
}

std::string StringUtil::ListToStr(const std::vector<std::string>& list, bool skipEmpty) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (skipEmpty && list[i].empty()) continue;
        out += list[i];
    }
    return out;
}

void StringUtil::FindAndReplace(std::string& text, const std::string& from, const std::string& to) {
    // An empty from would be found at every position, and the loop would not end.
    if (from.empty() || from == to) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Goes on behind the inserted text, so a replacement that contains from, such as "a" by
        // "aa", is not replaced again without end.
        pos += to.size();
    }
}

void StringUtil::TrimLeft(std::string& text, const char* characters) {
    // Finding nothing to keep means that the text consists of trimmed characters alone, and it
    // becomes empty.
    size_t p = text.find_first_not_of(characters);
    text.erase(0, p == std::string::npos ? text.size() : p);
}

void StringUtil::TrimRight(std::string& text, const char* characters) {
    size_t p = text.find_last_not_of(characters);
    text.erase(p == std::string::npos ? 0 : p + 1);
}

void StringUtil::Trim(std::string& text, const char* characters) {
    TrimRight(text, characters);
    TrimLeft(text, characters);
}

// Changes only ASCII letters, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
void StringUtil::Lower(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

std::string StringUtil::ToLower(std::string text) {
    Lower(text);
    return text;
}

std::string StringUtil::ToUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Keeps the low byte of each character and writes no UTF-8: U+00E9 becomes the single byte 0xE9,
// and U+0141 becomes "A". Beyond ASCII it is therefore not the reverse of ToWide.
std::string StringUtil::WStringToString(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<unsigned>(c) & 0xFF));
    return out;
}

DateTime::DateTime() : when(static_cast<int64_t>(std::time(nullptr))) {}

// Replaces when and returns it. mktime carries fields that are out of range over into their
// neighbours instead of refusing them: "2024-03" has no day, which counts as day 0, and so becomes
// midnight of 29 February 2024.
int64_t DateTime::Mk(const std::string& text) {
    // Fixed positions, each read like atoi: a field that is missing or not a number counts as 0.
    auto digitsAt = [&](size_t pos, size_t len) {
        if (pos >= text.size()) return 0;
        std::string part = text.substr(pos, len);
        return std::atoi(part.c_str());
    };
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so "2024-03" is stored as 124 and 2.
    tm.tm_year = digitsAt(0, 4) - 1900;
    tm.tm_mon = digitsAt(5, 2) - 1;
    tm.tm_mday = digitsAt(8, 2);
    tm.tm_hour = digitsAt(11, 2);
    tm.tm_min = digitsAt(14, 2);
    tm.tm_sec = digitsAt(17, 2);
    tm.tm_isdst = -1;  // let the C library decide daylight saving for that local time
    when = static_cast<int64_t>(std::mktime(&tm));
    return when;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of a character, or -1 for one outside the alphabet, which includes "=", spaces
// and line feeds.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const unsigned char* bytes, size_t length) {
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < length; i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    // One or two bytes are left. They are placed at the top of the 24 bits as if zeros followed,
    // and "=" stands for each missing byte: "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < length) {
        uint32_t v = bytes[i] << 16;
        if (i + 1 < length) v |= bytes[i + 1] << 8;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(i + 1 < length ? kB64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Gathers 6 bits a character in acc and writes three bytes after every fourth. Padding is not
// required: "TQ" decodes like "TQ==". Input that breaks off at a foreign character still returns
// what was decoded before it.
std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int n = 0;
    for (char ch : text) {
        int v = b64Value(static_cast<unsigned char>(ch));
        if (v < 0) {
            // "=" ends the data; any other character outside the alphabet ends it too.
            if (ch != '=')
                Log::Warning("Base64::",
                             "base64_decode: stopped at a character outside the alphabet");
            break;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++n == 4) {
            out.push_back(static_cast<char>((acc >> 16) & 0xFF));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            n = 0;
        }
    }
    // Two characters hold 12 bits, one byte and 4 filler bits: "TQ" is 19 * 64 + 16 = 1232, and
    // shifted by 4 that is 77, "M". Three hold 18 bits, two bytes and 2 filler bits. A single
    // leftover character has too few bits for a byte and is dropped.
    if (n == 2) {
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    } else if (n == 3) {
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
}

std::string StringUtil::ToValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = byte(0);
        // Continuation bytes get 0, as do 0xC0, 0xC1 and everything from 0xF5, which begin no
        // well-formed sequence.
        const size_t length = c < 0x80                 ? 1
                              : c >= 0xC2 && c <= 0xDF ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        // The length test comes first, so that byte(k) below never reads past the end of a cut-off
        // sequence.
        bool ok = length != 0 && i + length <= text.size();
        for (size_t k = 1; ok && k < length; ++k) ok = (byte(k) & 0xC0) == 0x80;
        // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
        if (ok && length > 2) {
            const unsigned char next = byte(1);
            ok = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0) &&
                 !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
        }
        if (ok) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            // Only one byte is passed over, so a valid character right behind a broken sequence
            // survives: E2 82 41 becomes two U+FFFD and "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The caller must keep at below s.size(). The lead byte gives the number of continuation bytes,
// and each adds 6 bits: E2 82 AC goes from 2 to 130 to 0x20AC, and the result is 3. When 0 is
// returned, cp may hold a partial value.
size_t StringUtil::Utf8Char(std::string_view s, size_t at, uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[at]);
    size_t extra;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        extra = 3;
    } else {
        return 0;
    }
    if (at + extra >= s.size()) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(s[at + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs each number of continuation bytes; a smaller one is an
    // overlong form, such as C0 80 for zero.
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

void StringUtil::AppendJsonEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// One invalid sequence discards the whole result, not just that character. Each code point takes
// one wchar_t, which relies on the 32-bit wchar_t of Linux.
std::wstring StringUtil::ToWide(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        const size_t length = Utf8Char(s, i, cp);
        if (length == 0) {
            Log::Warning("StringUtil::", "ToWide: invalid UTF-8");
            return L"";
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += length;
    }
    return out;
}

// Milliseconds are cut off, not rounded: 1999999 microseconds is second 1 and ".999". Log outputs
// reach this through TimeNow, so the format must stay free of faults: logging one would stamp
// another line and come back here.
std::string StringUtil::FormatTime(uint64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000ULL);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[32];
    size_t n = TimeText(tm, buf);
    return StringUtil::Format("%s.%03d", std::string(buf, n),
                              static_cast<int>((us / 1000ULL) % 1000ULL));
}

// Uses the wall clock, so successive stamps can go backwards when the system time is changed.
std::string StringUtil::TimeNow() {
    uint64_t us;
    ::GetTimeNow(us);
    return FormatTime(us);
}

// A four-digit year takes 19 characters and the terminator; strftime returns 0 if the text does
// not fit into the 32 bytes.
size_t StringUtil::TimeText(const std::tm& tm, char* buffer) {
    return std::strftime(buffer, 32, "%Y-%m-%d %H:%M:%S", &tm);
}
