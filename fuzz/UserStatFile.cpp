// userstat.dat files, possibly torn or damaged, updated on a day given by the
// input: the first two bytes pick the day (a span of eight years), the rest
// is the file. Afterwards the file holds whole records only, ending with
// today's; complete records before it are kept (moved to the year file on a
// roll).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "server/core/AccountUnit.h"
#include "server/services/UserStatisticsUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture* Fixture = new qz::test::TServerFixture;
  return *Fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  const std::string Box = Server().MailDir() + "fuzz/box/";
  std::filesystem::remove_all(Box);
  std::filesystem::create_directories(Box);
  const std::string Old(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  qz::fuzz::WriteFuzzFile(Box + "userstat.dat", Old);

  const int Day = (Data[0] | (Data[1] << 8)) % (8 * 366);
  const double Today = 45658 + Day;  // from 2025-01-01
  qz::platform::UseFakeClock(qz::platform::kUnixEpochFileTime +
                                 static_cast<uint64_t>((Today - 25569) * 86400 + 43200) * 10000000ULL,
                             0);
  qz::TAccountRecord Account;
  Account.Set(qz::AccountField::User::MailboxPath, "fuzz/box");
  qz::TUserStatRecord Counts;
  Counts.Counter1 = 1;
  Counts.Counter6 = 2147483647;
  qz::UpdateUserStatistics("", Account, Counts);
  const double Expected = qz::platform::Date();
  qz::platform::UseRealClock();

  const std::string New = qz::fuzz::ReadFuzzFile(Box + "userstat.dat");
  Check(!New.empty() && New.size() % qz::UserStatRecordSize == 0);
  const qz::TUserStatRecord Last =
      qz::UserStatFromBytes(reinterpret_cast<const uint8_t*>(New.data()) + New.size() - qz::UserStatRecordSize);
  Check(Last.Date == Expected);
  // The complete records of the old file are all still there, in order, in
  // the year file or the new file.
  const size_t Whole = Old.size() / qz::UserStatRecordSize * qz::UserStatRecordSize;
  std::string Kept = New;
  for (const auto& E : std::filesystem::directory_iterator(Box))
    if (E.is_directory())
      for (const auto& Y : std::filesystem::directory_iterator(E.path()))
        Kept = qz::fuzz::ReadFuzzFile(Y.path().string()) + Kept;
  if (Whole > qz::UserStatRecordSize)
    Check(Kept.compare(0, Whole - qz::UserStatRecordSize, Old, 0, Whole - qz::UserStatRecordSize) == 0);
  return 0;
}
