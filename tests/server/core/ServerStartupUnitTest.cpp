/*
 * Runs one full cycle of the server units' start and stop and checks the process-wide state at
 * three points: before, while running and after. The test first forces the stopped state, because
 * everything it looks at is global and may have been used earlier in the same process.
 */
#include "server/ServerStartupUnit.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "base/DBLibrary.h"
#include "base/GlobalLockUnit.h"
#include "base/RegEx.h"
#include "base/ServerServicesUnit.h"
#include "base/StructureUnit.h"
#include "platform/win/WinSock.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::FreeForOthers;

// Start-up makes what nothing else starts: real global locks, the server
// log's hooks, the sockets and the regular-expression binding; shut-down
// takes them back.
TEST(ServerStartupTest, StartsAndStopsTheUnitsTheServerStandsOn) {
  DoneRegEx();
  InitGlobalLocks(false);
  ASSERT_EQ(GlobalLocks[lkGeneral].load(), nullptr);
  // An unbound library answers "no match" for a text that does match, so the same call can tell
  // the bound state from the unbound one.
  ASSERT_FALSE(RegExMatch("a+", "caat", 256));

  // Only the difference counts, since the sockets may already have been started by others.
  const int32_t Sockets = platform::WSAStartupCount();
  InitServerUnits();
  // The sockets unit starts them, and so does the DNS client for itself.
  EXPECT_EQ(platform::WSAStartupCount(), Sockets + 2) << "the sockets are started";
  struct sigaction Pipe = {};
  // With a null new action sigaction only reads the current one.
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &Pipe), 0);
  EXPECT_EQ(Pipe.sa_handler, SIG_IGN) << "a write to a peer that has gone away is an error, not the end";
  for (uint8_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    TCriticalSection* cs = GlobalLocks[i].load();
    ASSERT_NE(cs, nullptr);
    // Both answers are needed: a lock that never looks free, or always does, would pass one check
    // alone.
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
  // Both starts must be paired with a stop to get back to the first count.
  EXPECT_EQ(platform::WSAStartupCount(), Sockets);
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(GlobalLocks[i].load(), nullptr) << "lock " << int(i);
  EXPECT_FALSE(DBLibraryHooks().LogAPIError);
  EXPECT_EQ(StructureWriteLog, nullptr);
  EXPECT_FALSE(RegExMatch("a+", "caat", 256));
  EXPECT_FALSE(ServerServiceHooks().MatchPatternList);
}

}  // namespace
}  // namespace qz
