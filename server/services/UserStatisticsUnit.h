// Daily counters of messages and bytes per mailbox.
//
// userstat.dat in an account's mailbox folder holds one 32-byte record per
// day on which something was counted, oldest first, little-endian:
//   Date 0 (TDateTime double, whole days), Counter1 8 (messages received),
//   Counter2 12 (messages sent to local recipients), Counter3 16 (messages
//   sent to remote recipients), Counter4 20 (bytes received), Counter5 24
//   (bytes sent locally), Counter6 28 (bytes sent remotely), signed 32-bit.
// Earlier years live in the folder's "~stat/" subfolder as "<year>.dat", in
// the same format.
//
// An update reads, adds and writes under global lock 3 and the flock of
// TLockedFile (server/core/LockedFile.h), so deliveries in several threads
// and processes lose no count. Sums are taken in 64 bits and stop at the
// 32-bit limits. A torn last record (the file length no multiple of 32) is
// overwritten by the next record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "server/core/AccountUnit.h"
#include "server/core/UserStatRecord.h"

namespace qz {

inline constexpr size_t UserStatRecordSize = 32;


// The record's stored bytes, and back.
std::array<uint8_t, UserStatRecordSize> UserStatToBytes(const TUserStatRecord& Rec);
TUserStatRecord UserStatFromBytes(const uint8_t* Bytes);

// Adds the six counters of Counts to today's record of the account's
// userstat.dat (the mailbox folder of Account at Address): the last record
// when it is today's, else a new one; a last record of another year first
// moves the file to "~stat/<year>.dat" (appended to an existing one). A
// missing file or folder is made. Nothing happens for an account other than
// a user account when Address is empty, or when no mailbox folder results.
// Errors are logged, never raised.
void UpdateUserStatistics(const std::string& Address, TAccountRecord& Account, const TUserStatRecord& Counts);

}  // namespace qz
