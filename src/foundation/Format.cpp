#include "foundation/Format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Widths beyond this are read as this: no text of the node pads wider, and a ten-digit width
// would overflow the count and ask for gigabytes of padding.
constexpr int kMaxWidth = 1024;

// A double as a whole number of the given range: NaN reads as 0, and values beyond the range
// (infinities included) as its nearest end. A plain conversion of those is undefined.
template <typename Int>
Int clampToInt(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (v >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

}  // namespace

void Formatter::pad(FillMode fill, int width, size_t digits) {
    if (width <= 0 || static_cast<size_t>(width) <= digits) return;
    if (fill == Truncate) return;
    mOut.append(static_cast<size_t>(width) - digits, fill == ZeroFill ? '0' : ' ');
}

void Formatter::i2a(FillMode fill, int width, int value) {
    // The magnitude of INT_MIN does not fit an int: work in 64 bits.
    int64_t v = value;
    if (v < 0) {
        mOut.push_back('-');
        v = -v;
    }
    std::string digits = std::to_string(v);
    pad(fill, width, digits.size());
    mOut += digits;
}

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
    mFault = nullptr;
    if (format == nullptr) return mOut;
    size_t next = 0;
    bool missing = false;
    auto take = [&]() -> const FormatArg* {
        if (next < count) return &args[next++];
        missing = true;
        return nullptr;
    };
    auto asInt = [](const FormatArg* a) -> int64_t {
        if (a->kind == FormatArg::Int) return a->i;
        if (a->kind == FormatArg::Double) return clampToInt<int64_t>(a->d);
        if (a->kind == FormatArg::Pointer)
            return static_cast<int64_t>(reinterpret_cast<uintptr_t>(a->p));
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
                if (const FormatArg* a = take())
                    i2a(fill, width, static_cast<int32_t>(static_cast<uint32_t>(asInt(a))));
                break;
            }
            case 'l': {
                if (*f == 'd') {
                    ++f;
                    if (const FormatArg* a = take())
                        i2a(SpaceFill, 0, static_cast<int32_t>(static_cast<uint32_t>(asInt(a))));
                } else if (*f != '\0') {
                    mOut.push_back('%');
                    mOut.push_back('l');
                    mOut.push_back(*f++);
                }
                break;
            }
            case 'x':
            case 'X': {
                if (const FormatArg* a = take())
                    ui2a(fill, width, static_cast<uint32_t>(asInt(a)), 16, conv == 'X');
                break;
            }
            case 'p': {
                if (const FormatArg* a = take())
                    ui2a(ZeroFill, 8, static_cast<uint32_t>(asInt(a)), 16, false);
                break;
            }
            case 'c': {
                if (const FormatArg* a = take()) {
                    char c = static_cast<char>(asInt(a) & 0xFF);
                    if (c != '\0') mOut.push_back(c);
                }
                break;
            }
            case 's': {
                if (const FormatArg* a = take()) {
                    if (a->kind != FormatArg::Text || a->s == nullptr) {
                        if (!mFault)
                            mFault = a->kind == FormatArg::Text ? "null text" : "not a text";
                        break;
                    }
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
                const int32_t whole = clampToInt<int32_t>(v);
                mOut += std::to_string(whole);
                mOut.push_back('.');
                if (width >= 1) {
                    // A clamped value has no fraction to show.
                    const double frac = std::isfinite(v) && v < 2147483648.0 ? v - whole : 0.0;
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
    if (missing && !mFault) mFault = "too few arguments";
    return mOut;
}
