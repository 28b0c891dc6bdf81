#include "crc32c.hpp"

#include <usrsctp.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rtc::impl {
namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardwareCrc(const uint8_t* p, size_t n) {
    uint64_t crc = 0xffffffff;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        crc = _mm_crc32_u64(crc, word);
    }
    auto crc32 = uint32_t(crc);
    for (; n > 0; ++p, --n) crc32 = _mm_crc32_u8(crc32, *p);
    return ~crc32;
}
#endif

}  // namespace

uint32_t sctpChecksum(const void* data, size_t size) {
#if defined(__x86_64__)
    // The instruction computes the reflected CRC whose complement, stored little-endian, is the
    // byte order SCTP puts on the wire.
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
    if (__builtin_cpu_supports("sse4.2"))
        return hardwareCrc(static_cast<const uint8_t*>(data), size);
#endif
    return usrsctp_crc32c(const_cast<void*>(data), size);
}

}  // namespace rtc::impl
