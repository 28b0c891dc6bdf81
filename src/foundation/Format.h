// The core's own formatter: printf-like text from typed arguments, without the undefined
// behaviour of a mismatched printf argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// One argument of a Format call. Arguments are captured with their type, so a missing
// argument or a null text is noticed instead of read from a stray stack slot.
struct FormatArg {
    enum Kind { Int, Double, Text, Pointer };
    Kind kind;
    int64_t i = 0;
    double d = 0;
    const char* s = nullptr;
    const void* p = nullptr;

    template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
    FormatArg(T v) : kind(Int), i(static_cast<int64_t>(v)) {}
    FormatArg(double v) : kind(Double), d(v) {}
    FormatArg(float v) : kind(Double), d(v) {}
    FormatArg(const char* v) : kind(Text), s(v) {}
    FormatArg(char* v) : kind(Text), s(v) {}
    FormatArg(const std::string& v) : kind(Text), s(v.c_str()) {}
    FormatArg(std::nullptr_t) : kind(Text), s(nullptr) {}
    template <typename T>
    FormatArg(T* v) : kind(Pointer), p(v) {}
};

// The formatting engine behind StringUtil::Format. Not printf: a small set of conversions with
// rules of its own (every integer conversion prints the low 32 bits, "%u" prints them signed,
// "%s" with a width truncates, "%f" truncates its fraction).
class Formatter {
public:
    enum FillMode { ZeroFill, SpaceFill, Truncate };

    virtual ~Formatter() = default;
    std::string Format(const char* format, const FormatArg* args, size_t count);
    // The first fault of the last Format ("too few arguments", "null text", "not a text"), or
    // nullptr. Formatting goes on past a fault; the caller decides whom to tell.
    const char* Fault() const { return mFault; }

    void i2a(FillMode fill, int width, int value);
    void ui2a(FillMode fill, int width, unsigned int value, unsigned int base, bool upper);

private:
    void pad(FillMode fill, int width, size_t digits);
    std::string mOut;
    const char* mFault = nullptr;
};
