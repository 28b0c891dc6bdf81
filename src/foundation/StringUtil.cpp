/*
 * Gives the node its text tools: a small printf-like formatter, hashing and hex, searching,
 * splitting and trimming, date parsing, Base64 and UTF-8 repair. The formatter walks the format
 * once, taking arguments in order and building the result in mOut, which each call clears first.
 * Bad input mostly yields a defined result, such as an empty string, a zero or a shortened text,
 * and some faults are also logged when a sink is installed. Some helpers work on C strings and
 * stop at the first NUL, while others use the full length of the std::string.
 */
#include "foundation/StringUtil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/Log.h"
#include "foundation/Thread.h"

namespace {

// Widths beyond this are read as this: no text of the node pads wider, and a ten-digit width
// would overflow the count and ask for gigabytes of padding.
constexpr int kMaxWidth = 1024;

// A double as a whole number of the given range: NaN reads as 0, and values beyond the range
// (infinities included) as its nearest end. A plain conversion of those is undefined.
template <typename Int>
Int clampToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // The largest int64_t rounds up to 2^63 as a double, so the test must be >= to keep 2^63
    // itself away from the cast.
    if (v >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Logs the format text only, never the arguments.
void logFormatFault(const char* what, const char* format) {
    if (!Log::Enabled()) return;
    std::string msg = std::string("Format: ") + what + " in [" + (format ? format : "") + "]";
    Log::Write("StringUtil::", msg);
}

}  // namespace

// Only adds characters: text already as wide as the field is left whole. With ZeroFill, width 5
// and two digits, three zeros go in.
void Formatter::pad(FillMode fill, int width, size_t digits) {
    if (width <= 0 || static_cast<size_t>(width) <= digits) return;
    if (fill == Truncate) return;
    mOut.append(static_cast<size_t>(width) - digits, fill == ZeroFill ? '0' : ' ');
}

void Formatter::i2a(FillMode fill, int width, int value) {
    // The magnitude of INT_MIN does not fit an int: work in 64 bits.
    int64_t v = value;
    if (v < 0) {
        // The sign goes out before the padding and does not count towards the width: -42 with
        // ZeroFill and width 5 gives "-00042".
        mOut.push_back('-');
        v = -v;
    }
    std::string digits = std::to_string(v);
    pad(fill, width, digits.size());
    mOut += digits;
}

// The base must lie between 2 and 16, as the digit set has 16 characters; base 2 needs 32 of the
// 40 places in buf. Digits come out lowest first and are copied in reverse, and the do loop makes
// 0 print as "0".
void Formatter::ui2a(FillMode fill, int width, unsigned int value, unsigned int base, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[40];
    size_t n = 0;
    do {
        buf[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    pad(fill, width, n);
    while (n > 0) mOut.push_back(buf[--n]);
}

std::string Formatter::Format(const char* format, const FormatArg* args, size_t count) {
    mOut.clear();
    if (format == nullptr) return mOut;
    size_t next = 0;
    bool missing = false;
    // Hands out the next argument, or null once they run out. A conversion without an argument
    // then writes nothing, and the shortage is logged once after the loop.
    auto take = [&]() -> const FormatArg* {
        if (next < count) return &args[next++];
        missing = true;
        return nullptr;
    };
    auto asInt = [](const FormatArg* a) -> int64_t {
        if (a->kind == FormatArg::Int) return a->i;
        if (a->kind == FormatArg::Double) return clampToInt<int64_t>(a->d);
        if (a->kind == FormatArg::Pointer) return static_cast<int64_t>(reinterpret_cast<uintptr_t>(a->p));
        // A text argument given to a numeric conversion counts as 0.
        return 0;
    };

    const char* f = format;
    while (*f != '\0') {
        if (*f != '%') {
            mOut.push_back(*f++);
            continue;
        }
        ++f;
        if (*f == '\0') break;  // a lone "%" at the end ends the output
        FillMode fill = SpaceFill;
        if (*f == '0') {
            fill = ZeroFill;
            ++f;
        } else if (*f == '.') {
            // The dot is skipped and the number after it is read as the width, so "%.3f" and "%3f"
            // mean the same.
            ++f;
        }
        int width = 0;
        if (*f >= '1' && *f <= '9') {
            while (*f >= '0' && *f <= '9') width = std::min(width * 10 + (*f++ - '0'), kMaxWidth);
        }
        const char conv = *f;
        if (conv == '\0') break;
        ++f;
        switch (conv) {
            case 'd':
            case 'u': {
                // Only the low 32 bits are kept: 4294967301 (2^32 + 5) prints as 5.
                if (const FormatArg* a = take()) i2a(fill, width, static_cast<int32_t>(static_cast<uint32_t>(asInt(a))));
                break;
            }
            case 'l': {
                if (*f == 'd') {
                    ++f;
                    if (const FormatArg* a = take()) i2a(SpaceFill, 0, static_cast<int32_t>(static_cast<uint32_t>(asInt(a))));
                } else if (*f != '\0') {
                    // Only "ld" is a conversion. Something like "%lq" is copied out as it stands
                    // and takes no argument.
                    mOut.push_back('%');
                    mOut.push_back('l');
                    mOut.push_back(*f++);
                }
                break;
            }
            case 'x':
            case 'X': {
                if (const FormatArg* a = take()) ui2a(fill, width, static_cast<uint32_t>(asInt(a)), 16, conv == 'X');
                break;
            }
            case 'p': {
                // Eight hex digits of the low 32 bits: 0x7ffd12345678 prints as "12345678".
                if (const FormatArg* a = take()) ui2a(ZeroFill, 8, static_cast<uint32_t>(asInt(a)), 16, false);
                break;
            }
            case 'c': {
                if (const FormatArg* a = take()) {
                    char c = static_cast<char>(asInt(a) & 0xFF);
                    // A NUL is left out, since it would cut the result short for C string readers.
                    if (c != '\0') mOut.push_back(c);
                }
                break;
            }
            case 's': {
                if (const FormatArg* a = take()) {
                    if (a->kind != FormatArg::Text || a->s == nullptr) {
                        // The argument has been taken even though nothing is printed, so later
                        // conversions still get their own.
                        logFormatFault(a->kind == FormatArg::Text ? "null text" : "not a text", format);
                        break;
                    }
                    // Here the width is a maximum, not padding: "%3s" with "abcdef" gives "abc".
                    // strnlen reads no further than that many bytes, so a longer buffer needs no
                    // terminator within them.
                    if (width > 0)
                        mOut.append(a->s, strnlen(a->s, static_cast<size_t>(width)));
                    else
                        mOut.append(a->s);
                }
                break;
            }
            case 'f': {
                const FormatArg* a = take();
                if (a == nullptr) break;
                double v = a->kind == FormatArg::Double ? a->d : static_cast<double>(asInt(a));
                if (v < 0) {
                    mOut.push_back('-');
                    v = -v;
                }
                // Whole part and decimals are printed separately. Values too large for 32 bits
                // show as 2147483647 with zero decimals, and NaN shows as 0.
                const int32_t whole = clampToInt<int32_t>(v);
                mOut += std::to_string(whole);
                mOut.push_back('.');
                if (width >= 1) {
                    // A clamped value has no fraction to show.
                    const double frac = std::isfinite(v) && v < 2147483648.0 ? v - whole : 0.0;
                    // Eight decimals are made and then cut, not rounded: 2.999 with width 2 gives
                    // "2.99". The leading zeros of %08lld matter, as 0.05 scales to a number with
                    // fewer than eight digits. Widths above 8 still give eight decimals.
                    auto scaled = static_cast<int64_t>(frac * 100000000.0);
                    char digits[16];
                    std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(scaled));
                    mOut.append(digits, static_cast<size_t>(std::min(width, 8)));
                }
                break;
            }
            case '%':
                mOut.push_back('%');
                break;
            default:
                break;  // unknown conversions are dropped and take no argument
        }
    }
    if (missing) logFormatFault("too few arguments", format);
    return mOut;
}

// Returns 32 lower-case hex digits, or "" when the algorithm or context is unavailable or a step
// fails. EVP_DigestInit_ex starts the reused context afresh, so nothing carries over from the
// previous text.
std::string StringUtil::Md5(std::string_view text) {
    // Fetched once: an implicit fetch on every call costs more than hashing a short text.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // One context per thread, reused: listings hash two short texts per entry.
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md5 == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md5, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return "";
    return Hex(md, len);
}

std::string StringUtil::Hex(const unsigned char* bytes, size_t length) {
    static const char* hex = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        // The high half of each byte comes first: 0x0A, 0xFF gives "0aff".
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

// Turns the current time into an identifier that is unique within this process. A clock that
// stands still or steps back is overruled by counting on from the last value: two calls at time
// 100 get 100 and 101. The 64-bit value is written as its high and low halves, so 2^32 + 5 becomes
// "1_5".
std::string StringUtil::Guid() {
    static std::atomic<uint64_t> last{0};
    uint64_t t;
    GetTimeNow(t);
    uint64_t prev = last.load();
    uint64_t next;
    // One atomic step: two threads never receive the same value.
    do {
        // A failed exchange reloads prev, so next must be worked out again inside the loop.
        next = (t <= prev) ? prev + 1 : t;
    } while (!last.compare_exchange_weak(prev, next));
    return Format("%u_%u", static_cast<uint32_t>(next >> 32), static_cast<uint32_t>(next & 0xFFFFFFFFULL));
}

// An empty part is found in any text. Both strings are compared only up to their first NUL.
bool StringUtil::Contains(const std::string& text, const std::string& part) {
    return std::strstr(text.c_str(), part.c_str()) != nullptr;
}

bool StringUtil::StartsWith(const std::string& text, const std::string& prefix, bool ignoreCase) {
    const char* t = text.c_str();
    const char* p = prefix.c_str();
    size_t n = std::strlen(p);
    if (!ignoreCase) return std::strncmp(t, p, n) == 0;
    for (size_t i = 0; i < n; ++i) {
        // Stops at the end of a text shorter than the prefix, before reading past its terminator.
        if (t[i] == '\0') return false;
        if (std::toupper(static_cast<unsigned char>(t[i])) != std::toupper(static_cast<unsigned char>(p[i])))
            return false;
    }
    return true;
}

bool StringUtil::EndsWith(const std::string& text, const std::string& suffix) {
    if (suffix.empty()) return true;
    // The last occurrence is enough: if the text ends in the suffix, that is the one rfind
    // returns.
    size_t pos = text.rfind(suffix);
    return pos != std::string::npos && pos + suffix.size() == text.size();
}

bool StringUtil::ListContains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// A missing start gives "", while a missing end gives everything after start. The end is searched
// for only behind the start: "k=v;z" between "k=" and ";" gives "v".
std::string StringUtil::ExtractBetween(const std::string& text, const std::string& start, const std::string& end) {
    size_t s = text.find(start);
    if (s == std::string::npos) return "";
    s += start.size();
    size_t e = text.find(end, s);
    if (e == std::string::npos) return text.substr(s);
    return text.substr(s, e - s);
}

void StringUtil::SplitAtChar(const std::string& text, const std::string& separator, std::string& left,
                             std::string& right, bool fromRight) {
    size_t p = fromRight ? text.rfind(separator) : text.find(separator);
    // An empty separator counts as not found, so the whole text goes to left.
    if (p == std::string::npos || separator.empty()) {
        left = text;
        right.clear();
        return;
    }
    // Both parts are cut before either output is written, so left or right may be the same string
    // as text. With ".", "a.b.c" splits into "a" and "b.c", or from the right into "a.b" and "c".
    std::string l = text.substr(0, p);
    std::string r = text.substr(p + separator.size());
    left = std::move(l);
    right = std::move(r);
}

// Keeps empty fields: "a,,b" gives three items and "a," gives two, the last one empty. Null is
// read as "", which gives a single empty item, so the list is never empty.
size_t StringUtil::Split(std::vector<std::string>& list, const char* text, char separator) {
    list.clear();
    if (text == nullptr) text = "";
    const char* p = text;
    for (;;) {
        const char* e = std::strchr(p, separator);
        // strchr finds the terminator when asked for NUL, so that separator is caught here and the
        // text stays whole.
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

// Unlike the single-character form, this treats a run of separators as one and drops leading ones,
// yet a trailing separator adds one empty item: ",a,,b," gives "a", "b" and "". Null or empty text
// gives no items.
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
    // An empty from would match at every position and never finish.
    if (from.empty() || from == to) return;
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continuing behind the inserted text lets to contain from: replacing "a" by "aa" ends
        // after one pass.
        pos += to.size();
    }
}

void StringUtil::TrimLeft(std::string& text, const char* characters) {
    size_t p = text.find_first_not_of(characters);
    // With nothing but the given characters in it, the text becomes empty.
    text.erase(0, p == std::string::npos ? text.size() : p);
}

void StringUtil::TrimRight(std::string& text, const char* characters) {
    size_t p = text.find_last_not_of(characters);
    text.erase(p == std::string::npos ? 0 : p + 1);
}

void StringUtil::Trim(std::string& text, const char* characters) {
    // Trimming the right end first leaves fewer characters to move when the left end is erased.
    TrimRight(text, characters);
    TrimLeft(text, characters);
}

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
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

// Keeps the low byte of each character, so only values up to 0xFF survive: U+0141 becomes 0x41,
// "A".
std::string StringUtil::WStringToString(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<unsigned>(c) & 0xFF));
    return out;
}

DateTime::DateTime() : when(static_cast<int64_t>(std::time(nullptr))) {}

// Reads "2024-03-05 14:07:09" as local time and both stores and returns the seconds since the
// epoch. The separators are not checked, only skipped by position. mktime carries out-of-range
// fields over, so the 32nd of a month becomes a day in the next one, and it gives -1 when the time
// cannot be expressed.
int64_t DateTime::Mk(const std::string& text) {
    // Fixed positions, each read like atoi: a field that is missing or not a number counts as 0.
    auto field = [&](size_t pos, size_t len) {
        // substr throws for a position past the end, so short texts are caught first.
        if (pos >= text.size()) return 0;
        std::string part = text.substr(pos, len);
        return std::atoi(part.c_str());
    };
    std::tm tm{};
    // tm counts years from 1900 and months from 0.
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(5, 2) - 1;
    tm.tm_mday = field(8, 2);
    tm.tm_hour = field(11, 2);
    tm.tm_min = field(14, 2);
    tm.tm_sec = field(17, 2);
    tm.tm_isdst = -1;  // let the C library decide daylight saving for that local time
    when = static_cast<int64_t>(std::mktime(&tm));
    return when;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap round for inputs shorter than two
    // bytes. Three bytes become four characters: 4D 61 6E splits into 19, 22, 5, 46, which is
    // "TWFu".
    for (; i + 2 < length; i += 3) {
        uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    // One or two bytes are left. The missing ones count as zero bits and "=" fills the group up to
    // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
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

// Returns what was decoded before the first character outside the alphabet, so a line break also
// ends the data. Padding is not required.
std::string base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t acc = 0;
    int n = 0;
    for (char ch : text) {
        int v = b64Value(static_cast<unsigned char>(ch));
        if (v < 0) {
            // "=" ends the data; any other character outside the alphabet ends it too.
            if (ch != '=' && Log::Enabled())
                Log::Write("Base64::", "base64_decode: stopped at a character outside the alphabet");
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
    // An unfinished group still holds whole bytes. Two characters carry 12 bits, of which the low
    // 4 are dropped; three carry 18, of which the low 2 are dropped. "TWE" collects 79236, giving
    // 77 and 97, "Ma". A single leftover character has only 6 bits and yields nothing.
    if (n == 2) {
        out.push_back(static_cast<char>((acc >> 4) & 0xFF));
    } else if (n == 3) {
        out.push_back(static_cast<char>((acc >> 10) & 0xFF));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
}

// Copies well-formed sequences unchanged and puts U+FFFD in place of each byte that does not start
// one. The output can be longer than the input, as the replacement takes three bytes.
std::string StringUtil::ToValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = byte(0);
        // The lead byte sets the sequence length. 0 marks bytes that cannot begin a character:
        // continuation bytes, C0 and C1, and F5 upwards.
        const size_t length = c < 0x80                 ? 1
                              : c >= 0xC2 && c <= 0xDF ? 2
                              : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4
                                                       : 0;
        // The length test comes before any further byte is read, so a sequence cut off at the end
        // is never read past the text.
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
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a good character right after a broken one survives: C3
            // followed by "(" gives U+FFFD and "(".
            ++i;
        }
    }
    return out;
}
