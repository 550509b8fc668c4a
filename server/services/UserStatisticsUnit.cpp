#include "server/services/UserStatisticsUnit.h"

#include <fcntl.h>

#include <cstdio>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/LockedFile.h"
#include "server/core/MailboxUnit.h"

namespace qz {
namespace {

constexpr const char* kStatFile = "userstat.dat";
constexpr const char* kStatFolder = "~stat/";

void LogStat(const std::string& Text) { WriteLog(0, 0, "SYSTEM", "User statistics: " + Text, 1); }

int32_t AddSaturated(int32_t Value, int32_t Delta) {
  const int64_t Sum = static_cast<int64_t>(Value) + Delta;
  return static_cast<int32_t>(
      std::clamp<int64_t>(Sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// The year of a stored date; 0 for a value that is no date (a damaged
// record), whose records then go to "~stat/0.dat".
int YearOf(double Date) {
  if (!std::isfinite(Date) || Date < -693593 || Date > 2958465) return 0;
  int Y = 0, M = 0, D = 0;
  platform::DecodeDate(Date, Y, M, D);
  return Y;
}

// Opens FileName locked, making its folder when needed, and makes sure the
// lock is on the file that the name still gives (another process may have
// moved it away at the year's roll while this one waited).
bool OpenCurrent(const std::string& Folder, const std::string& FileName, std::optional<TLockedFile>& File) {
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    File.emplace(FileName, O_RDWR | O_CREAT);
    if (!File->IsOpen()) {
      if (Attempt > 0) return false;
      ForceDirs(Folder, false);
      continue;
    }
    if (File->IsFileAt(FileName)) return true;
  }
  return false;
}

// Moves the year's records of the held file to Folder's "~stat/<year>.dat":
// renamed when that file is new, appended to it when it exists. True when
// the records are safe there.
bool MoveYear(const std::string& Folder, const std::string& FileName, const TLockedFile& File, int Year,
              uint64_t Records) {
  const std::string StatFolder = Folder + kStatFolder;
  ForceDirs(StatFolder, false);
  const std::string Target = StatFolder + std::to_string(Year) + ".dat";
  TLockedFile Old(Target, O_RDWR | O_CREAT);
  if (!Old.IsOpen()) return false;
  const int64_t OldSize = Old.Size();
  // A new year file (made empty just now, under its lock) is replaced by the
  // whole file, less a torn record at its end.
  if (OldSize == 0)
    return File.Truncate(Records * UserStatRecordSize) && ::rename(FileName.c_str(), Target.c_str()) == 0;
  std::vector<uint8_t> Bytes(Records * UserStatRecordSize);
  if (File.ReadAt(0, Bytes.data(), Bytes.size()) != Bytes.size()) return false;
  // A torn record at the end of the year's file is overwritten.
  const uint64_t At = static_cast<uint64_t>(OldSize) / UserStatRecordSize * UserStatRecordSize;
  if (!Old.WriteAt(At, Bytes.data(), Bytes.size()) || !Old.Truncate(At + Bytes.size())) return false;
  return DeleteFileU(FileName, false);
}

}  // namespace

std::array<uint8_t, UserStatRecordSize> UserStatToBytes(const TUserStatRecord& Rec) {
  std::array<uint8_t, UserStatRecordSize> B{};
  const uint64_t D = std::bit_cast<uint64_t>(Rec.Date);
  for (size_t I = 0; I < 8; ++I) B[I] = static_cast<uint8_t>(D >> (8 * I));
  const int32_t C[6] = {Rec.Counter1, Rec.Counter2, Rec.Counter3, Rec.Counter4, Rec.Counter5, Rec.Counter6};
  for (size_t K = 0; K < 6; ++K)
    for (size_t I = 0; I < 4; ++I) B[8 + 4 * K + I] = static_cast<uint8_t>(static_cast<uint32_t>(C[K]) >> (8 * I));
  return B;
}

TUserStatRecord UserStatFromBytes(const uint8_t* Bytes) {
  TUserStatRecord Rec;
  uint64_t D = 0;
  for (size_t I = 0; I < 8; ++I) D |= static_cast<uint64_t>(Bytes[I]) << (8 * I);
  Rec.Date = std::bit_cast<double>(D);
  int32_t* C[6] = {&Rec.Counter1, &Rec.Counter2, &Rec.Counter3, &Rec.Counter4, &Rec.Counter5, &Rec.Counter6};
  for (size_t K = 0; K < 6; ++K) {
    uint32_t V = 0;
    for (size_t I = 0; I < 4; ++I) V |= static_cast<uint32_t>(Bytes[8 + 4 * K + I]) << (8 * I);
    *C[K] = static_cast<int32_t>(V);
  }
  return Rec;
}

void UpdateUserStatistics(const std::string& Address, TAccountRecord& Account, const TUserStatRecord& Counts) {
  if (Account.Get(AccountField::AccountType) != 0 && Address.empty()) return;
  std::string Folder;
  GetAccountMailboxPath(Account, Address, Folder);
  if (Folder.empty()) return;
  const std::string FileName = Folder + kStatFile;
  const double Today = platform::Date();
  TGlobalLockGuard Lock(lkDataFiles);
  std::optional<TLockedFile> File;
  TUserStatRecord Rec;
  uint64_t At = 0;
  // A roll of the year starts over on the new file (which another process
  // may have begun meanwhile).
  for (int Round = 0;; ++Round) {
    if (Round == 3 || !OpenCurrent(Folder, FileName, File)) {
      LogStat("cannot open " + FileName);
      return;
    }
    const uint64_t Records = static_cast<uint64_t>(std::max<int64_t>(File->Size(), 0)) / UserStatRecordSize;
    At = Records * UserStatRecordSize;  // a torn record is overwritten
    if (Records == 0) break;
    std::array<uint8_t, UserStatRecordSize> Last{};
    File->ReadAt((Records - 1) * UserStatRecordSize, Last.data(), Last.size());
    const TUserStatRecord LastRec = UserStatFromBytes(Last.data());
    if (LastRec.Date == Today) {
      Rec = LastRec;
      At -= UserStatRecordSize;
      break;
    }
    if (YearOf(LastRec.Date) == YearOf(Today)) break;
    if (!MoveYear(Folder, FileName, *File, YearOf(LastRec.Date), Records)) {
      LogStat("cannot move last year's records of " + FileName);
      return;
    }
  }
  Rec.Date = Today;
  Rec.Counter1 = AddSaturated(Rec.Counter1, Counts.Counter1);
  Rec.Counter2 = AddSaturated(Rec.Counter2, Counts.Counter2);
  Rec.Counter3 = AddSaturated(Rec.Counter3, Counts.Counter3);
  Rec.Counter4 = AddSaturated(Rec.Counter4, Counts.Counter4);
  Rec.Counter5 = AddSaturated(Rec.Counter5, Counts.Counter5);
  Rec.Counter6 = AddSaturated(Rec.Counter6, Counts.Counter6);
  const auto Bytes = UserStatToBytes(Rec);
  if (!File->WriteAt(At, Bytes.data(), Bytes.size()) || !File->Truncate(At + Bytes.size()))
    LogStat("cannot write " + FileName);
}

}  // namespace qz
