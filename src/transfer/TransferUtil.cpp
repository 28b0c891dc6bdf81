#include "transfer/TransferUtil.h"

#include <charconv>
#include <chrono>

#include "store/JsonUtil.h"

namespace transfer {

bool IsPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool ParseCount(const std::string& text, uint64_t& out) {
    constexpr uint64_t kMax = uint64_t{1} << 53;
    if (text.empty() || text.size() > 16) return false;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > kMax) return false;
    out = v;
    return true;
}

std::string ExtensionAfterFirstDot(const std::string& name) {
    const auto dot = name.find('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}

std::string Member(const nlohmann::json& j, const char* key) {
    const nlohmann::json& v = JsonUtil::Get(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace transfer
