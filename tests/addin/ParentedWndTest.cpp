// The window hook through SendMessage: it hands each message on first; with
// the empty list it frees nothing; forms listed under one parent window are
// freed once each (last to first) by WM_CLOSE then WM_DESTROY while those of
// another parent stay; after unload it is called no more.
#include "addin/uParentedWnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/WinWindows.h"

namespace qz {
namespace {

using platform::HHOOK;
using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

std::vector<std::string> Freed;
std::vector<platform::UINT> LaterSaw;
HHOOK Later = nullptr;

LRESULT LaterHook(int code, WPARAM w, LPARAM l) {
  LaterSaw.push_back(reinterpret_cast<const platform::CWPSTRUCT*>(l)->message);
  return platform::CallNextHookEx(Later, code, w, l);
}

class TrackedForm : public platform::TForm {
 public:
  TrackedForm(const std::string& name, platform::HWND parent) : TForm(nullptr) {
    SetName(name);
    SetParentWindow(parent);
  }
  ~TrackedForm() override { Freed.push_back(GetName()); }
};

class ParentedWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Freed.clear();
    LaterSaw.clear();
    // Installed before the module's hook, so it comes after it in the chain.
    Later = platform::SetWindowsHookEx(platform::WH_CALLWNDPROC, &LaterHook, nullptr, platform::GetCurrentThreadId());
    InitParentedWnd();
    ParentA = platform::CreateWindowEx(0, "A", u"", 0, 0, 0, 10, 10, nullptr, 0);
    ParentB = platform::CreateWindowEx(0, "B", u"", 0, 0, 0, 10, 10, nullptr, 0);
  }
  void TearDown() override {
    DoneParentedWnd();
    platform::UnhookWindowsHookEx(Later);
    for (auto* f : Kept) delete f;
    platform::DestroyWindow(ParentA);
    platform::DestroyWindow(ParentB);
  }
  platform::HWND ParentA = nullptr, ParentB = nullptr;
  std::vector<platform::TForm*> Kept;
};

TEST_F(ParentedWndTest, EmptyListFreesNothingAndPassesEveryMessageOn) {
  ASSERT_NE(WindowHook, nullptr);
  ASSERT_NE(ParentedForms, nullptr);
  EXPECT_TRUE(ParentedForms->empty());
  platform::SendMessage(ParentA, platform::WM_CLOSE, 0, 0);  // DefWindowProc destroys it
  ParentA = nullptr;
  EXPECT_EQ(LaterSaw, (std::vector<platform::UINT>{platform::WM_CLOSE, platform::WM_DESTROY, platform::WM_NCDESTROY}));
  EXPECT_TRUE(Freed.empty());
}

TEST_F(ParentedWndTest, FormsOfTheClosedParentAreFreedOnceLastToFirst) {
  ParentedForms->push_back(new TrackedForm("A1", ParentA));
  auto* b1 = new TrackedForm("B1", ParentB);
  ParentedForms->push_back(b1);
  ParentedForms->push_back(new TrackedForm("A2", ParentA));
  Kept.push_back(b1);

  platform::SendMessage(ParentA, platform::WM_CLOSE, 0, 0);  // WM_CLOSE, then WM_DESTROY from DefWindowProc
  ParentA = nullptr;
  EXPECT_EQ(Freed, (std::vector<std::string>{"A2", "A1"}));
  ASSERT_EQ(ParentedForms->size(), 1u);
  EXPECT_EQ((*ParentedForms)[0], b1);
  EXPECT_EQ(LaterSaw.front(), platform::WM_CLOSE);

  ParentedForms->clear();  // b1 is freed by the fixture
}

TEST_F(ParentedWndTest, NothingIsCalledAfterUnload) {
  auto* a1 = new TrackedForm("A1", ParentA);
  ParentedForms->push_back(a1);
  Kept.push_back(a1);
  DoneParentedWnd();
  EXPECT_EQ(WindowHook, nullptr);
  EXPECT_EQ(ParentedForms, nullptr);
  EXPECT_EQ(platform::HookCount(platform::WH_CALLWNDPROC), 1u);
  platform::SendMessage(ParentA, platform::WM_DESTROY, 0, 0);
  EXPECT_TRUE(Freed.empty());
  EXPECT_EQ(LaterSaw, std::vector<platform::UINT>{platform::WM_DESTROY});
}

}  // namespace
}  // namespace qz
