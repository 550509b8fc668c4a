/*
 * Follows the eight global critical sections and the five pool locks from shut-down to start-up
 * and back. The locks are process-wide state, so each test calls InitGlobalLocks(true) itself and
 * the fixture shuts them down afterwards. Because a holder may enter again, a section's state is
 * asked through FreeForOthers and not by entering it from the test's own thread.
 */
#include "base/GlobalLockUnit.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qz {
namespace {

namespace pf = qz::platform;

using test::FreeForOthers;

class GlobalLockTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT as well, so no test leaves its locks to the next one. Shutting down
  // twice must be harmless, since some tests have already done it.
  void TearDown() override { InitGlobalLocks(false); }
};

TEST_F(GlobalLockTest, EnterAndLeaveOutsideTheLifetimeDoNothing) {
  InitGlobalLocks(false);
  for (uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(GlobalLocks[i].load(), nullptr);
    EnterGlobalLock(i);
    LeaveGlobalLock(i);
  }
  InitGlobalLocks(true);
  // The pointer is kept because shut-down empties the slot, while the section itself is probed
  // once more after that.
  TCriticalSection* lock0 = GlobalLocks[lkGeneral].load();
  ASSERT_NE(lock0, nullptr);
  LeaveGlobalLock(lkGeneral);  // an unpaired leave is ignored
  EXPECT_TRUE(FreeForOthers(lock0));
  InitGlobalLocks(false);
  EnterGlobalLock(lkGeneral);
  EXPECT_TRUE(FreeForOthers(lock0)) << "after shut-down entering does nothing";
  LeaveGlobalLock(lkGeneral);
}

TEST_F(GlobalLockTest, LocksAreRecursiveAndExclusive) {
  InitGlobalLocks(true);
  for (uint8_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    TCriticalSection* cs = GlobalLocks[i].load();
    ASSERT_NE(cs, nullptr);
    EnterGlobalLock(i);
    EnterGlobalLock(i);  // the holder may enter again
    EXPECT_FALSE(FreeForOthers(cs));
    LeaveGlobalLock(i);
    EXPECT_FALSE(FreeForOthers(cs)) << "still held once";
    LeaveGlobalLock(i);
    EXPECT_TRUE(FreeForOthers(cs));
  }
  {
    TGlobalLockGuard guard(lkLog);
    EXPECT_FALSE(FreeForOthers(GlobalLocks[lkLog].load()));
  }
  EXPECT_TRUE(FreeForOthers(GlobalLocks[lkLog].load()));
}

TEST_F(GlobalLockTest, DatabasePoolSharesLockFive) {
  InitGlobalLocks(true);
  EXPECT_EQ(PoolLocks[plDatabase].Lock, GlobalLocks[lkDatabase].load());
  // Pools 0 to 3 must have sections of their own; only plDatabase borrows a global one.
  for (int p = 0; p < 4; ++p) {
    EXPECT_NE(PoolLocks[p].Lock, nullptr);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_NE(PoolLocks[p].Lock, GlobalLocks[i].load());
  }
  EnterGlobalLock(lkDatabase);
  EXPECT_FALSE(FreeForOthers(PoolLocks[plDatabase].Lock)) << "entering lock 5 blocks the pool's lock";
  LeaveGlobalLock(lkDatabase);
  PoolLocks[plDatabase].Lock->Enter();
  EXPECT_FALSE(FreeForOthers(GlobalLocks[lkDatabase].load()));
  PoolLocks[plDatabase].Lock->Leave();
  InitGlobalLocks(false);
  PoolLocks[plDatabase].Lock->Enter();  // still a live object after shut-down
  PoolLocks[plDatabase].Lock->Leave();
}

TEST_F(GlobalLockTest, PoolsNeverBlockWithoutASemaphore) {
  InitGlobalLocks(true);
  for (int p = 0; p < 5; ++p) {
    ASSERT_NE(PoolLocks[p].Semaphore, nullptr);
    // With handle 0 there is nothing to count, so repeated takes (true) and returns (false) all
    // come back at once with false.
    EXPECT_EQ(PoolLocks[p].Semaphore->Handle, 0);
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(LockPool(PoolLocks[p], true));
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(LockPool(PoolLocks[p], false));
  }
  for (int k = 0; k < 3; ++k) LockDBPool(true);
  for (int k = 0; k < 3; ++k) LockDBPool(false);
}

TEST_F(GlobalLockTest, APoolWithASemaphoreCountsThroughIt) {
  InitGlobalLocks(true);
  TPoolSemaphore* sem = PoolLocks[plAntivirus].Semaphore;
  // One slot, free at the start: taking it leaves 0, so a wait of zero length times out.
  sem->Handle = pf::CreateSemaphore(1, 1);
  ASSERT_NE(sem->Handle, 0);
  LockPool(PoolLocks[plAntivirus], true);
  EXPECT_EQ(pf::WaitForSingleObject(sem->Handle, 0), pf::WAIT_TIMEOUT) << "the one slot is taken";
  LockPool(PoolLocks[plAntivirus], false);
  EXPECT_EQ(pf::WaitForSingleObject(sem->Handle, 0), pf::WAIT_OBJECT_0);
  // The successful wait above took the slot, so it is given back before the handle is closed.
  pf::ReleaseSemaphore(sem->Handle, 1);
  pf::CloseHandle(sem->Handle);
  sem->Handle = 0;
}

}  // namespace
}  // namespace qz
