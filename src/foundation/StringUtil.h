// Text helpers, the core's own formatter and the calendar-time class.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/Format.h"

class StringUtil {
public:
    template <typename... Args>
    static std::string Format(const char* format, const Args&... args) {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return FormatList(format, list, sizeof...(Args));
    }
    // Formats, and logs a fault of the format (a missing argument, a null text).
    static std::string FormatList(const char* format, const FormatArg* args, size_t count);

    // "%Y-%m-%d %H:%M:%S.mmm" in local time: now, and of a time in microseconds.
    static std::string TimeNow();
    static std::string FormatTime(uint64_t microseconds);
    // "%Y-%m-%d %H:%M:%S" of tm into buffer (32 bytes); the length written.
    static size_t TimeText(const std::tm& tm, char* buffer);
    // Strict UTF-8 to code points; "" (and a log line) for input that does not convert.
    static std::wstring ToWide(const std::string& s);
    // The length of the UTF-8 character at s[at] by ToWide's rules, its code point in cp; 0 when
    // none starts there.
    static size_t Utf8Char(std::string_view s, size_t at, uint32_t& cp);
    // Appends JSON's escape of c, a quote, a backslash or a control character (below 0x20), as
    // the JSON library writes it: the short forms, else \u00XX in lower-case hexadecimal.
    static void AppendJsonEscape(std::string& out, unsigned char c);

    static std::string Md5(std::string_view text);
    // Lower-case hexadecimal text of bytes.
    static std::string Hex(const unsigned char* bytes, size_t length);
    static std::string Guid();

    static bool Contains(const std::string& text, const std::string& part);
    static bool StartsWith(const std::string& text, const std::string& prefix,
                           bool ignoreCase = false);
    static bool EndsWith(const std::string& text, const std::string& suffix);
    static bool ListContains(const std::vector<std::string>& list, const std::string& text);

    static std::string ExtractBetween(const std::string& text, const std::string& start,
                                      const std::string& end);
    static void SplitAtChar(const std::string& text, const std::string& separator,
                            std::string& left, std::string& right, bool fromRight = false);
    static size_t Split(std::vector<std::string>& list, const char* text, char separator);
    static size_t Split(std::vector<std::string>& list, const char* text, const char* separators);
    static std::string ListToStr(const std::vector<std::string>& list, bool skipEmpty = false);

    static void FindAndReplace(std::string& text, const std::string& from, const std::string& to);
    static void Trim(std::string& text, const char* characters = " \t\r\n");
    static void TrimLeft(std::string& text, const char* characters = " \t\r\n");
    static void TrimRight(std::string& text, const char* characters = " \t\r\n");
    static void Lower(std::string& text);
    static std::string ToLower(std::string text);
    static std::string ToUpper(std::string text);
    static std::string WStringToString(const std::wstring& text);
    // The text as valid UTF-8: each byte that does not start a well-formed sequence (overlong
    // forms, surrogates and values past U+10FFFF included) becomes U+FFFD.
    static std::string ToValidUtf8(std::string_view text);
};

class DateTime {
public:
    DateTime();
    explicit DateTime(int64_t seconds) : when(seconds) {}
    virtual ~DateTime() = default;

    // Reads "YYYY-MM-DD HH:MM:SS" (anything after 19 characters is ignored) as local time.
    int64_t Mk(const std::string& text);

    int64_t when;
};

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const unsigned char* bytes, size_t length);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// Decodes up to the first "=" or the first character outside the alphabet.
std::string base64_decode(std::string_view text);
