// Decimal numbers read from text a peer or a setting supplies (SDP, candidates, URLs).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rtc::impl {

// The value of text when it is nothing but decimal digits and at most max. Unlike std::stoul,
// which skips spaces, takes a sign (and wraps "-1" round to the largest value) and stops at the
// first non-digit, anything else is refused.
inline std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
    return value;
}

// A UDP or TCP port: 1 to 65535.
inline std::optional<uint16_t> parsePort(std::string_view text) {
    auto value = parseDecimal(text, UINT16_MAX);
    if (!value || *value == 0) return std::nullopt;
    return uint16_t(*value);
}

}  // namespace rtc::impl
