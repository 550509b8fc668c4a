// users.cfg bytes for fuzz targets that lay out a server folder: the
// records scrambled as the account store keeps them, one after another.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "base/StructureUnit.h"
#include "server/core/AccountUnit.h"

namespace qz::fuzz {

inline std::string Records(std::initializer_list<TAccountRecord> List) {
  std::string Bytes;
  for (TAccountRecord R : List) {
    XorScramble(R.Bytes.data(), static_cast<int32_t>(AccountRecordSize), 0);
    Bytes.append(reinterpret_cast<const char*>(R.Bytes.data()), AccountRecordSize);
  }
  return Bytes;
}

}  // namespace qz::fuzz
