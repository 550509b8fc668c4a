/*
 * Pins down how mutexes and top-level windows are found, owned and forgotten. A mutex belongs to a
 * thread, so short-lived threads, joined at once, play the other owners, and waits run on a fake
 * clock. Windows are found by the class and caption they were registered with.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/forms/Messages.h"
#include "platform/win/Clock.h"
#include "platform/win/Mutexes.h"
#include "platform/win/Windows.h"
#include "support/FakeTime.h"

namespace qz::platform {
namespace {

TEST(MutexTest, NamedMutexesAreFoundWhileAHandleIsOpen) {
  EXPECT_EQ(OpenMutex(MUTEX_ALL_ACCESS, false, "MtxA"), 0);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE a = CreateMutex(false, "MtxA");
  ASSERT_NE(a, 0);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The call still succeeds and gives a second handle; the last error is what tells that the mutex
  // existed.
  HANDLE again = CreateMutex(true, "MtxA");
  ASSERT_NE(again, 0);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(ReleaseMutex(again)) << "the initial owner is ignored for an existing mutex";
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  HANDLE opened = OpenMutex(MUTEX_ALL_ACCESS, false, "MtxA");
  ASSERT_NE(opened, 0);
  EXPECT_EQ(OpenMutex(MUTEX_ALL_ACCESS, false, "mtxa"), 0) << "names are compared as written";
  // Handles count one by one, although they share a mutex: after these two closes, opened still
  // keeps the name alive.
  CloseHandle(a);
  CloseHandle(again);
  HANDLE still = OpenMutex(MUTEX_ALL_ACCESS, false, "MtxA");
  EXPECT_NE(still, 0) << "one handle is still open";
  CloseHandle(still);
  CloseHandle(opened);
  EXPECT_EQ(OpenMutex(MUTEX_ALL_ACCESS, false, "MtxA"), 0);
  EXPECT_EQ(OpenMutex(MUTEX_ALL_ACCESS, false, ""), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(MutexTest, OneThreadOwnsItRecursivelyOthersWaitOnTheClock) {
  test::FakeClock clock(133500000000000000ULL, 0);
  // Created owned, then taken again below, so the main thread holds it twice: two releases succeed
  // and a third fails.
  HANDLE m = CreateMutex(true, "");
  ASSERT_NE(m, 0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "the owner takes it again";
  DWORD other = 0;
  // Joined at once, so the checks below read other after the thread has written it.
  std::thread([&] {
    other = WaitForSingleObject(m, 700);
    EXPECT_FALSE(ReleaseMutex(m));
  }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  // The clock started at tick 0, so the wait used up its whole timeout and no more.
  EXPECT_EQ(GetTickCount64(), 700u);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT) << "taken twice, released once";
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // Free now; a thread takes it and ends without giving it back.
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
  // An abandoned mutex is still handed to the waiter, which is why the release after this
  // succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(m);
}

TEST(FindWindowTest, FindsEnteredWindowsByClassAndCaption) {
  HWND gw = AllocateHWnd([](TMessage&) {});
  HWND other = AllocateHWnd([](TMessage&) {});
  HWND newer = AllocateHWnd([](TMessage&) {});
  RegisterTopLevelWindow(gw, "TGroupWareForm", "GroupWare");
  RegisterTopLevelWindow(other, "TIMForm", "Instant Messaging");
  EXPECT_EQ(FindWindow("TGroupWareForm", "GroupWare"), gw);
  EXPECT_EQ(FindWindow("tgroupwareform", "GROUPWARE"), gw) << "without regard to case";
  EXPECT_EQ(FindWindow("TGroupWareForm", "Instant Messaging"), nullptr);
  EXPECT_EQ(FindWindow(nullptr, "Instant Messaging"), other);
  EXPECT_EQ(FindWindow("TIMForm", nullptr), other);
  RegisterTopLevelWindow(newer, "TGroupWareForm", "GroupWare");
  EXPECT_EQ(FindWindow("TGroupWareForm", "GroupWare"), newer) << "the newest first";
  DeallocateHWnd(newer);
  EXPECT_EQ(FindWindow("TGroupWareForm", "GroupWare"), gw) << "a window that is gone is not found";
  // Registering a window again replaces its entry, so the old caption finds nothing.
  RegisterTopLevelWindow(gw, "TGroupWareForm", "Renamed");
  EXPECT_EQ(FindWindow("TGroupWareForm", "GroupWare"), nullptr);
  UnregisterTopLevelWindow(other);
  EXPECT_EQ(FindWindow("TIMForm", nullptr), nullptr);
  UnregisterTopLevelWindow(gw);
  DeallocateHWnd(gw);
  DeallocateHWnd(other);
}

}  // namespace
}  // namespace qz::platform
