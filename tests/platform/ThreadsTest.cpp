#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/forms/Messages.h"
#include "platform/rtl/Threads.h"
#include "platform/win/Processes.h"

namespace qz::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A thread whose Execute is a function of the test.
class TFuncThread : public TThread {
 public:
  explicit TFuncThread(std::function<void(TFuncThread&)> body) : FBody(std::move(body)) {}
  ~TFuncThread() override {
    Terminate();
    WaitFor();
  }
  using TThread::FatalException;

 protected:
  void Execute() override { FBody(*this); }

 private:
  std::function<void(TFuncThread&)> FBody;
};

TEST(ThreadsTest, MessagesPostedBeforeStartArriveInOrderAndQuitEndsTheLoop) {
  std::vector<TMsg> got;
  TFuncThread t([&](TFuncThread& self) {
    TMsg m;
    while (GetMessage(m)) got.push_back(m);
    self.ReturnValue = static_cast<int32_t>(m.wParam);
  });
  // The queue exists from construction on, before Execute runs.
  ASSERT_NE(t.ThreadID(), 0u);
  EXPECT_TRUE(PostThreadMessage(t.ThreadID(), WM_USER + 1, 10, -1));
  EXPECT_TRUE(PostThreadMessage(t.ThreadID(), WM_USER + 2, 20, -2));
  EXPECT_TRUE(PostThreadMessage(t.ThreadID(), WM_QUIT, 7, 0));
  t.Start();
  EXPECT_EQ(t.WaitFor(), 7);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, WM_USER + 1);
  EXPECT_EQ(got[0].wParam, 10u);
  EXPECT_EQ(got[0].lParam, -1);
  EXPECT_EQ(got[1].message, WM_USER + 2);
  // Once the thread ended, its queue is gone.
  EXPECT_FALSE(PostThreadMessage(t.ThreadID(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadsTest, PeekMessageDoesNotWaitAndCanLeaveTheMessage) {
  TMsg m;
  EXPECT_FALSE(PeekMessage(m, true));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 5, 1, 2));
  ASSERT_TRUE(PeekMessage(m, false));
  EXPECT_EQ(m.message, WM_USER + 5);
  ASSERT_TRUE(PeekMessage(m, true));
  EXPECT_FALSE(PeekMessage(m, true));
  PostQuitMessage(3);
  EXPECT_FALSE(GetMessage(m));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
}

TEST(ThreadsTest, UnknownThreadHasNoQueue) {
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// A thread that suspends itself wakes for Resume and for a message posted
// to it, also one posted before it suspended (the race a paused service meets).
TEST(ThreadsTest, CooperativeSuspendWakesOnResumeOrMessage) {
  std::atomic<int> phase{0};
  std::atomic<bool> posted{false};
  std::vector<UINT> got;
  TFuncThread t([&](TFuncThread& self) {
    phase = 1;
    self.Suspend();  // woken by Resume
    phase = 2;
    while (!posted.load()) std::this_thread::yield();
    self.Suspend();  // a message is already queued: returns at once
    phase = 3;
    TMsg m;
    while (GetMessage(m))
      if (m.message != WM_NULL) got.push_back(m.message);
  });
  t.Start();
  while (!t.Suspended() && phase.load() < 2) std::this_thread::yield();
  t.Resume();
  while (phase.load() < 2) std::this_thread::yield();
  ASSERT_TRUE(PostThreadMessage(t.ThreadID(), WM_USER + 9, 0, 0));
  posted = true;
  while (phase.load() < 3) std::this_thread::yield();
  ASSERT_TRUE(PostThreadMessage(t.ThreadID(), WM_QUIT, 0, 0));
  t.WaitFor();
  EXPECT_EQ(phase.load(), 3);
  EXPECT_EQ(got, std::vector<UINT>{WM_USER + 9});
  EXPECT_FALSE(t.Suspended());
}

TEST(ThreadsTest, SuspendFromAnotherThreadAndWaitForSelfAreRefused) {
  std::atomic<bool> refused{false};
  TFuncThread t([&](TFuncThread& self) {
    try {
      self.WaitFor();
    } catch (const EThread&) {
      refused = true;
    }
  });
  EXPECT_THROW(t.Suspend(), EThread);
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(refused.load());
}

TEST(ThreadsTest, EscapedExceptionIsKeptAndThreadFinishes) {
  TFuncThread t([](TFuncThread&) { throw Exception("went wrong"); });
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException, "went wrong");
}

TEST(ThreadsTest, UnstartedThreadIsDestroyedWithoutRunning) {
  bool ran = false;
  {
    TFuncThread t([&](TFuncThread&) { ran = true; });
    EXPECT_EQ(t.WaitFor(), 0);  // never started: nothing to wait for
  }
  EXPECT_FALSE(ran);
}

class TSelfFreeing : public TThread {
 public:
  explicit TSelfFreeing(std::atomic<bool>& done) : FDone(done) { FreeOnTerminate = true; }
  ~TSelfFreeing() override { FDone = true; }

 protected:
  void Execute() override {}

 private:
  std::atomic<bool>& FDone;
};

TEST(ThreadsTest, FreeOnTerminateDeletesTheObject) {
  std::atomic<bool> done{false};
  auto* t = new TSelfFreeing(done);
  t->Start();
  while (!done.load()) std::this_thread::yield();  // the leak checker sees the rest
}

// Threads start and end their message queues while the process forks: the
// child can always use its own queue (a fork that caught another thread
// inside the queue table would leave the child waiting for ever; the child's
// alarm turns that into a failure).
TEST(ThreadsTest, AProcessForkedWhileThreadsEndTheirQueuesCanUseItsOwn) {
  if (kAddressSanitizer) {
    // The sanitizer's allocator is not safe to fork while other threads
    // allocate: the child may wait in it for ever, whatever this code does.
    GTEST_SKIP() << "forks beside allocating threads; runs in the build without sanitizers";
  }
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Churn;
  for (int i = 0; i < 3; ++i)
    Churn.emplace_back([&] {
      while (!Stop) {
        TFuncThread T([](TFuncThread&) { EnsureThreadMessageQueue(); });
        T.Start();
        T.WaitFor();
      }
    });
  int Hung = 0;
  for (int i = 0; i < 300 && Hung == 0; ++i) {
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      alarm(5);
      EnsureThreadMessageQueue();
      PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
      _exit(0);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) ++Hung;
  }
  Stop = true;
  for (auto& T : Churn) T.join();
  EXPECT_EQ(Hung, 0);
}

}  // namespace
}  // namespace qz::platform
