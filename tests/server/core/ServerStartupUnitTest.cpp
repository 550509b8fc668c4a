#include "server/ServerStartupUnit.h"

#include <gtest/gtest.h>

#include <future>

#include "base/DBLibrary.h"
#include "base/GlobalLockUnit.h"
#include "base/RegEx.h"
#include "base/ServerServicesUnit.h"
#include "base/StructureUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::FreeForOthers;

// Start-up makes what nothing else starts: real global locks, the server
// log's hooks and the regular-expression binding; shut-down takes them back.
TEST(ServerStartupTest, StartsAndStopsTheUnitsTheServerStandsOn) {
  DoneRegEx();
  InitGlobalLocks(false);
  ASSERT_EQ(GlobalLocks[lkGeneral].load(), nullptr);
  ASSERT_FALSE(RegExMatch("a+", "caat", 256));

  InitServerUnits();
  for (uint8_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    TCriticalSection* cs = GlobalLocks[i].load();
    ASSERT_NE(cs, nullptr);
    EnterGlobalLock(i);
    EXPECT_FALSE(FreeForOthers(cs)) << "a held lock keeps other threads out";
    LeaveGlobalLock(i);
    EXPECT_TRUE(FreeForOthers(cs));
  }
  EXPECT_EQ(PoolLocks[plDatabase].Lock, GlobalLocks[lkDatabase].load());
  EXPECT_TRUE(DBLibraryHooks().LogAPIError) << "the server log reports the database library's errors";
  EXPECT_NE(StructureWriteLog, nullptr);
  EXPECT_TRUE(RegExMatch("a+", "caat", 256)) << "the regular-expression library is bound";
  EXPECT_TRUE(ServerServiceHooks().IsPatternReference) << "pattern lists answer the address checks";
  EXPECT_TRUE(ServerServiceHooks().MatchPatternList);

  DoneServerUnits();
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(GlobalLocks[i].load(), nullptr) << "lock " << int(i);
  EXPECT_FALSE(DBLibraryHooks().LogAPIError);
  EXPECT_EQ(StructureWriteLog, nullptr);
  EXPECT_FALSE(RegExMatch("a+", "caat", 256));
  EXPECT_FALSE(ServerServiceHooks().MatchPatternList);
}

}  // namespace
}  // namespace qz
