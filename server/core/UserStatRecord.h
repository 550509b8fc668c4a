// The amounts of one day in a mailbox's statistics (userstat.dat): what the
// delivery and the queue add and what the statistics file stores per day.
// The stored layout (32 bytes) is kept by server/services/UserStatisticsUnit.
#pragma once

#include <cstdint>

namespace qz {

struct TUserStatRecord {
  double Date = 0;        // the day (TDateTime, whole days)
  int32_t Counter1 = 0;   // messages received
  int32_t Counter2 = 0;   // messages sent to local recipients
  int32_t Counter3 = 0;   // messages sent to remote recipients
  int32_t Counter4 = 0;   // bytes received
  int32_t Counter5 = 0;   // bytes sent to local recipients
  int32_t Counter6 = 0;   // bytes sent to remote recipients
};

}  // namespace qz
