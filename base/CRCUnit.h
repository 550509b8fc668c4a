// CRC-32 of ZIP and zlib (ISO 3309 / ITU-T V.42, reflected polynomial
// 0xEDB88320). CRC32Update is the raw register update, for callers that feed
// data in pieces or use the register itself (the ZIP cipher's key update);
// CRC32Text is the finished checksum of one text.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// The standard table of the reflected polynomial (entry 1 is 0x77073096).
extern const uint32_t CRC32Table[256];

// The register after feeding Count bytes of Data to CRC; no inversion at
// either end. Count 0 (or less) returns CRC.
uint32_t CRC32Update(uint32_t CRC, const void* Data, int32_t Count);
// The standard CRC-32 of the bytes of S: not CRC32Update(0xFFFFFFFF, S).
uint32_t CRC32Text(const std::string& S);

}  // namespace qz
