// The process-wide table of tarpitted keys (peer IP addresses or senders).
// Each key holds the moment its entry stops applying and a one-character
// reason ("C" content filter, "S" incoming queue). The table is made on
// first use and changed only under global lock 3. An add also drops the
// entries that have expired, in one walk at most once a minute, so the
// table holds no more than the entries of the last TarpitMinutes plus one
// minute.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

class TTarpitObject : public platform::TObject {
 public:
  platform::TDateTime Expiry = 0;  // local time at which the entry stops applying
  char Reason = 0;
};

// Adds Key or renews its entry: expiry now + Minutes (0: ServerConfig.
// TarpitMinutes) and Reason. False for an empty key, with
// ServerConfig.TarpitDisabled on, or when storing failed.
bool TarpitAdd(const std::string& Key, char Reason, int32_t Minutes);

// Copies Key's entry into Entry; False when the table holds none.
bool TarpitFind(const std::string& Key, TTarpitObject& Entry);
// Number of entries in the table.
int32_t TarpitCount();
// Number of walks over the table that dropped expired entries since the
// process started (or the last ClearTarpitTable).
int64_t TarpitPruneWalks();
// Frees every entry and forgets when the table was last walked.
void ClearTarpitTable();

}  // namespace qz
