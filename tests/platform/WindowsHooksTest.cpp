// The thread's hook chains as SendMessage runs them: newest first, each
// handing on through CallNextHookEx, a removed hook no longer called, other
// threads' chains untouched; the constants against mingw-w64's headers.
#include "platform/win/WindowsHooks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/com/ActiveXForms.h"
#include "platform/win/Processes.h"
#include "platform/win/WinWindows.h"

namespace qz::platform {
namespace {

// The value a header gives NAME (#define NAME value, or NAME = value in an enum); -1 when absent.
long HeaderValue(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  // This check does not stop the function: a missing file leaves the text empty, the result is -1,
  // and the caller's comparison fails too.
  EXPECT_TRUE(in.good()) << file << " is missing: run scripts/install-deps.sh";
  std::stringstream text;
  text << in.rdbuf();
  // Two forms are matched: a define, whose number may sit inside __MSABI_LONG(, and an enum entry.
  // The word boundary keeps a longer name that merely ends in this one from matching the enum
  // form.
  const std::regex re("(?:#define\\s+" + name + "\\s+(?:__MSABI_LONG\\()?|\\b" + name +
                      "\\s*=\\s*)(0x[0-9A-Fa-f]+|[0-9]+)");
  std::smatch m;
  const std::string s = text.str();
  if (!std::regex_search(s, m, re)) return -1;
  // Base 0 lets stol take the base from the prefix, so 0x10 reads as 16 and 10 as 10.
  return std::stol(m[1].str(), nullptr, 0);
}

TEST(WindowsHooksHeadersTest, ConstantsAreThoseOfTheWindowsHeaders) {
  const std::string inc = "/usr/share/mingw-w64/include/";
  EXPECT_EQ(HeaderValue(inc + "winuser.h", "WH_CALLWNDPROC"), WH_CALLWNDPROC);
  EXPECT_EQ(HeaderValue(inc + "winuser.h", "HC_ACTION"), HC_ACTION);
  EXPECT_EQ(HeaderValue(inc + "winuser.h", "WM_CLOSE"), static_cast<long>(WM_CLOSE));
  EXPECT_EQ(HeaderValue(inc + "winuser.h", "WM_DESTROY"), static_cast<long>(WM_DESTROY));
  EXPECT_EQ(HeaderValue(inc + "winerror.h", "ERROR_INVALID_HOOK_HANDLE"), static_cast<long>(ERROR_INVALID_HOOK_HANDLE));
  EXPECT_EQ(HeaderValue(inc + "olectl.h", "OLEMISC_ACTSLIKELABEL"), static_cast<long>(OLEMISC_ACTSLIKELABEL));
  EXPECT_EQ(HeaderValue(inc + "olectl.h", "OLEMISC_SIMPLEFRAME"), static_cast<long>(OLEMISC_SIMPLEFRAME));
  EXPECT_EQ(HeaderValue(inc + "oleidl.h", "OLEMISC_INSIDEOUT"), static_cast<long>(OLEMISC_INSIDEOUT));
  EXPECT_EQ(HeaderValue(inc + "oleidl.h", "OLEMISC_ACTIVATEWHENVISIBLE"),
            static_cast<long>(OLEMISC_ACTIVATEWHENVISIBLE));
  EXPECT_EQ(HeaderValue(inc + "oleidl.h", "OLEMISC_RECOMPOSEONRESIZE"), static_cast<long>(OLEMISC_RECOMPOSEONRESIZE));
  EXPECT_EQ(HeaderValue(inc + "oleidl.h", "OLEMISC_SETCLIENTSITEFIRST"),
            static_cast<long>(OLEMISC_SETCLIENTSITEFIRST));
}

// What the test hooks saw: (hook number, message), in call order.
std::vector<std::pair<int, UINT>> Seen;
// Hooks are plain functions and cannot capture anything, so the handles they pass to
// CallNextHookEx and the record they fill live at namespace scope.
HHOOK First = nullptr, Second = nullptr;
bool SecondHandsOn = true;

// For WH_CALLWNDPROC the last parameter points to a CWPSTRUCT, from which the message number is
// taken. The hook always hands on.
LRESULT FirstHook(int code, WPARAM w, LPARAM l) {
  Seen.push_back({1, reinterpret_cast<const CWPSTRUCT*>(l)->message});
  return CallNextHookEx(First, code, w, l);
}
LRESULT SecondHook(int code, WPARAM w, LPARAM l) {
  Seen.push_back({2, reinterpret_cast<const CWPSTRUCT*>(l)->message});
  // Returning 0 without CallNextHookEx ends the chain here, and hooks installed earlier are not
  // run.
  return SecondHandsOn ? CallNextHookEx(Second, code, w, l) : 0;
}

class WindowsHooksTest : public ::testing::Test {
 protected:
  // Seen and SecondHandsOn are shared by all tests of the fixture, so each test has to start from
  // a known state.
  void SetUp() override {
    Seen.clear();
    SecondHandsOn = true;
    Window = AllocateHWnd([this](TMessage& m) { Received.push_back(m.Msg); });
  }
  // Hooks left installed would go on running in later tests on this thread. A test that removes a
  // hook itself sets its handle to nullptr so that it is not removed twice.
  void TearDown() override {
    if (First) UnhookWindowsHookEx(First);
    if (Second) UnhookWindowsHookEx(Second);
    First = Second = nullptr;
    DeallocateHWnd(Window);
  }
  HWND Window = nullptr;
  std::vector<UINT> Received;
};

TEST_F(WindowsHooksTest, ChainRunsNewestFirstBeforeTheWindowAndStopsWhereAHookDoesNotHandOn) {
  First = SetWindowsHookEx(WH_CALLWNDPROC, &FirstHook, nullptr, GetCurrentThreadId());
  // Installed last, so it runs first: the expected record starts with 2.
  Second = SetWindowsHookEx(WH_CALLWNDPROC, &SecondHook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(First && Second);
  EXPECT_EQ(HookCount(WH_CALLWNDPROC), 2u);
  SendMessage(Window, WM_CLOSE, 0, 0);
  EXPECT_EQ(Seen, (std::vector<std::pair<int, UINT>>{{2, WM_CLOSE}, {1, WM_CLOSE}}));
  // The window still gets the message once after both hooks have handed it on.
  EXPECT_EQ(Received, std::vector<UINT>{WM_CLOSE});

  Seen.clear();
  SecondHandsOn = false;
  SendMessage(Window, WM_DESTROY, 0, 0);
  EXPECT_EQ(Seen, (std::vector<std::pair<int, UINT>>{{2, WM_DESTROY}}));

  // Posted messages are no calls of a window procedure through SendMessage.
  Seen.clear();
  // The message goes through the queue and is dispatched by ProcessMessages, a path that does not
  // run this kind of hook.
  PostMessage(Window, WM_CLOSE, 0, 0);
  ProcessMessages();
  EXPECT_TRUE(Seen.empty());
}

TEST_F(WindowsHooksTest, RemovedHookIsNoLongerCalledAndBadHandlesFail) {
  First = SetWindowsHookEx(WH_CALLWNDPROC, &FirstHook, nullptr, GetCurrentThreadId());
  ASSERT_TRUE(UnhookWindowsHookEx(First));
  EXPECT_FALSE(UnhookWindowsHookEx(First));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  // Cleared because TearDown would otherwise try to remove the handle again.
  First = nullptr;
  SendMessage(Window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Seen.empty());
  EXPECT_EQ(HookCount(WH_CALLWNDPROC), 0u);
  // With no current hook there is no next one to call, and the result is 0.
  EXPECT_EQ(CallNextHookEx(nullptr, HC_ACTION, 0, 0), 0);

  // Unknown kinds, null procedures and other threads are refused.
  EXPECT_EQ(SetWindowsHookEx(5, &FirstHook, nullptr, GetCurrentThreadId()), nullptr);
  EXPECT_EQ(SetWindowsHookEx(WH_CALLWNDPROC, nullptr, nullptr, GetCurrentThreadId()), nullptr);
  // Thread id 0 means every thread in the Windows call; this layer hooks only the calling thread
  // and refuses it.
  EXPECT_EQ(SetWindowsHookEx(WH_CALLWNDPROC, &FirstHook, nullptr, 0), nullptr);
}

TEST_F(WindowsHooksTest, AnotherThreadsChainIsItsOwn) {
  First = SetWindowsHookEx(WH_CALLWNDPROC, &FirstHook, nullptr, GetCurrentThreadId());
  // The starting value 99 cannot be mistaken for the expected 0, so a pass proves that the thread
  // wrote its count.
  size_t otherCount = 99;
  std::thread other([&] {
    otherCount = HookCount(WH_CALLWNDPROC);
    // The window is made on the new thread so that the message is sent and handled there, under
    // that thread's own chain.
    HWND w = AllocateHWnd([](TMessage&) {});
    SendMessage(w, WM_CLOSE, 0, 0);
    DeallocateHWnd(w);
  });
  // The join must come before the checks, since otherCount and Seen may be touched by the other
  // thread until it ends.
  other.join();
  EXPECT_EQ(otherCount, 0u);
  EXPECT_TRUE(Seen.empty());
}

}  // namespace
}  // namespace qz::platform
