// CRC32c (Castagnoli) as SCTP's common header carries it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtc::impl {

// The checksum of a whole SCTP packet whose checksum field holds zero, in the form the field
// takes when stored in host order (what usrsctp_crc32c returns). Uses the processor's CRC32
// instruction where it has one.
uint32_t sctpChecksum(const void* data, size_t size);

}  // namespace rtc::impl
