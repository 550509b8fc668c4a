// Windows with captions, rectangles, parents and ids: children found by id,
// rectangles mapped between client and screen, subclassing that passes on
// to the replaced procedure, destruction in the order the window manager
// keeps, and state messages sent only on a real change.
#include "platform/win/WinWindows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::platform {
namespace {

// Records the messages a window gets, by name for those the tests look at.
struct Log {
  // One list serves every procedure made from the same Log, so the order of messages across
  // windows can be compared as well as the order within one.
  std::vector<std::string> Lines;
  // The returned procedure keeps a pointer to this Log and its own copy of who, so the Log must
  // outlive each window that uses it.
  WNDPROC Proc(const std::string& who) {
    return [this, who](HWND w, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      switch (msg) {
        case WM_DESTROY: Lines.push_back(who + " destroy"); break;
        case WM_NCDESTROY: Lines.push_back(who + " ncdestroy"); break;
        case WM_ENABLE: Lines.push_back(who + " enable " + std::to_string(wp)); break;
        case WM_SHOWWINDOW: Lines.push_back(who + " show " + std::to_string(wp)); break;
        case WM_SETFOCUS: Lines.push_back(who + " setfocus"); break;
        case WM_KILLFOCUS: Lines.push_back(who + " killfocus"); break;
        case WM_CLOSE: Lines.push_back(who + " close"); break;
        default: break;
      }
      // The default handling must still run after recording: it turns the close command into
      // WM_CLOSE and WM_CLOSE into destruction, which the destruction test relies on.
      return DefWindowProc(w, msg, wp, lp);
    };
  }
};

TEST(WinWindowsTest, ChildrenAreFoundByIdAndPlacedInTheirParentsClientArea) {
  // The parent's origin of (100, 50) is not zero, so a mix-up of client and screen coordinates
  // shows in the rectangles below.
  HWND top = CreateWindowEx(0, "#32770", u"Top", 0, 100, 50, 400, 300, nullptr, 0);
  HWND ok = CreateWindowEx(0, "Button", u"OK", WS_CHILD | WS_VISIBLE, 10, 20, 80, 25, top, 1);
  HWND status = CreateWindowEx(0, "Static", u"", WS_CHILD, 5, 6, 100, 12, top, 14147);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(GetDlgItem(top, 1), ok);
  EXPECT_EQ(GetDlgItem(top, 14147), status);
  EXPECT_EQ(GetDlgItem(top, 2), nullptr);
  EXPECT_EQ(GetParent(ok), top);
  EXPECT_EQ(GetParent(top), nullptr);
  EXPECT_EQ(GetDlgCtrlID(status), 14147);
  EXPECT_EQ(GetClassName(ok), "Button");
  EXPECT_TRUE(IsWindowVisible(ok));
  EXPECT_FALSE(IsWindowVisible(status));

  RECT r;
  ASSERT_TRUE(GetWindowRect(ok, r));
  // Parent origin plus child position gives left 100 + 10 = 110 and top 50 + 20 = 70; adding the
  // size 80 by 25 gives right 190 and bottom 95.
  EXPECT_EQ(r, (RECT{110, 70, 190, 95}));
  ASSERT_TRUE(GetClientRect(top, r));
  // Windows of this layer have no frame or caption area, so the client size equals the full 400 by
  // 300.
  EXPECT_EQ(r, (RECT{0, 0, 400, 300}));
  POINT p{10, 20};
  ASSERT_TRUE(ClientToScreen(top, p));
  EXPECT_EQ(p, (POINT{110, 70}));
  // p now holds the screen point (110, 70), which is the button's own corner and so becomes its
  // client origin.
  ASSERT_TRUE(ScreenToClient(ok, p));
  EXPECT_EQ(p, (POINT{0, 0}));

  // Moving the parent moves the children on the screen; the flags keep what they name.
  ASSERT_TRUE(SetWindowPos(top, nullptr, 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  // SWP_NOSIZE makes the zero width and height of the call count for nothing; the child lands at
  // 200 + 10 and 150 + 20 with its size unchanged.
  ASSERT_TRUE(GetWindowRect(ok, r));
  EXPECT_EQ(r, (RECT{210, 170, 290, 195}));
  // SWP_NOMOVE ignores the zero position, so the corner stays at (200, 150) and the far corner
  // becomes (700, 500).
  ASSERT_TRUE(SetWindowPos(top, nullptr, 0, 0, 500, 350, SWP_NOMOVE));
  ASSERT_TRUE(GetWindowRect(top, r));
  EXPECT_EQ(r, (RECT{200, 150, 700, 500}));

  // The single byte E9 has to become U+00E9 in the wide text and the same byte again on the way
  // back.
  EXPECT_TRUE(SetWindowTextA(top, "Caf\xE9"));
  EXPECT_EQ(GetWindowTextW(top), u"Caf\u00E9");
  EXPECT_EQ(GetWindowTextA(top), "Caf\xE9");

  EXPECT_TRUE(DestroyWindow(top));
  EXPECT_FALSE(IsWindow(ok));
  EXPECT_FALSE(GetWindowRect(ok, r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(WinWindowsTest, ASubclassSeesMessagesFirstAndPassesOnToTheReplacedProcedure) {
  std::vector<UINT> original;
  HWND w = CreateWindowEx(0, "#32770", u"", 0, 0, 0, 10, 10, nullptr, 0,
                          [&original](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
                            original.push_back(msg);
                            return 7;
                          });
  // old is captured by reference because it gets its value only when SubclassWindow returns; it
  // must then stay alive until the window is gone.
  WNDPROC old = SubclassWindow(w, [&old](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    if (msg == WM_USER + 1) return 42;  // taken by the subclass
    return CallWindowProc(old, h, msg, wp, lp);
  });
  ASSERT_TRUE(old);
  EXPECT_EQ(SendMessage(w, WM_USER + 1, 0, 0), 42);
  EXPECT_EQ(SendMessage(w, WM_USER + 2, 0, 0), 7);
  // Only the second message is here: the subclass answered the first itself, and creating the
  // window sent the original procedure nothing.
  EXPECT_EQ(original, std::vector<UINT>{WM_USER + 2});

  // Not a window of this layer.
  HWND plain = AllocateHWnd([](TMessage&) {});
  EXPECT_FALSE(SubclassWindow(plain, nullptr));
  EXPECT_FALSE(SubclassWindow(reinterpret_cast<HWND>(0x7FFFFFF0), nullptr));
  DeallocateHWnd(plain);
  // Emptied so that the last check sees the destruction messages alone, which still reach the
  // original through the subclass.
  original.clear();
  DestroyWindow(w);
  EXPECT_EQ(original, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
}

TEST(WinWindowsTest, DestroyingSendsDestroyDownTheTreeAndNcDestroyLastAndLetsForeignChildrenGo) {
  Log log;
  HWND top = CreateWindowEx(0, "#32770", u"", 0, 0, 0, 100, 100, nullptr, 0, log.Proc("top"));
  CreateWindowEx(0, "Button", u"", WS_CHILD, 0, 0, 10, 10, top, 1, log.Proc("child"));
  std::vector<UINT> foreign;
  HWND control = AllocateHWnd([&foreign](TMessage& m) { foreign.push_back(m.Msg); });
  ASSERT_TRUE(PlaceChildWindow(control, top, 1000, 5, 6, 70, 20));
  EXPECT_EQ(GetParent(control), top);
  EXPECT_EQ(GetDlgItem(top, 1000), control);
  RECT r;
  ASSERT_TRUE(GetWindowRect(control, r));
  EXPECT_EQ(r, (RECT{5, 6, 75, 26}));
  // A parent that is no window is refused.
  EXPECT_FALSE(PlaceChildWindow(control, reinterpret_cast<HWND>(0x7FFFFFF0), 1, 0, 0, 1, 1));

  // A control of the forms layer that is freed drops out of its parent.
  HWND gone = AllocateHWnd([](TMessage&) {});
  ASSERT_TRUE(PlaceChildWindow(gone, top, 1001, 0, 0, 1, 1));
  DeallocateHWnd(gone);
  EXPECT_EQ(GetDlgItem(top, 1001), nullptr);
  // The two left are the button and control; the refused placement above did not take control away
  // from top.
  EXPECT_EQ(GetChildWindows(top).size(), 2u);

  // The close command closes, and closing destroys.
  SendMessage(top, WM_SYSCOMMAND, SC_CLOSE, 0);
  // WM_DESTROY goes to the parent before the child, while WM_NCDESTROY reaches the child first, so
  // the parent outlasts its children.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"top close", "top destroy", "child destroy", "child ncdestroy",
                                                 "top ncdestroy"}));
  EXPECT_FALSE(IsWindow(top));
  EXPECT_TRUE(IsWindow(control));  // not ours to remove
  EXPECT_TRUE(foreign.empty());
  // DestroyWindow refuses a window made by AllocateHWnd, so DeallocateHWnd has to free it.
  EXPECT_FALSE(DestroyWindow(control));
  DeallocateHWnd(control);
}

TEST(WinWindowsTest, StateMessagesComeOnlyOnARealChange) {
  Log log;
  HWND a = CreateWindowEx(0, "Button", u"", WS_VISIBLE, 0, 0, 10, 10, nullptr, 1, log.Proc("a"));
  HWND b = CreateWindowEx(0, "Button", u"", WS_DISABLED, 0, 0, 10, 10, nullptr, 2, log.Proc("b"));
  EXPECT_FALSE(IsWindowEnabled(b));
  // EnableWindow returns whether the window was disabled before the call, not whether the call
  // succeeded.
  EXPECT_FALSE(EnableWindow(a, true));  // was enabled: no message
  EXPECT_TRUE(EnableWindow(b, true));   // was disabled
  EXPECT_FALSE(EnableWindow(b, false));
  // ShowWindow returns the earlier visibility, so both calls give true, but only the hiding one
  // changes anything and is logged.
  EXPECT_TRUE(ShowWindow(a, SW_SHOW));
  EXPECT_TRUE(ShowWindow(a, SW_HIDE));
  EXPECT_EQ(GetWindowStyle(b) & WS_DISABLED, WS_DISABLED);
  // Focus outlives a single test, so it is cleared first to make the nullptr expected from the
  // next call certain.
  SetFocus(nullptr);
  EXPECT_EQ(SetFocus(a), nullptr);
  EXPECT_EQ(SetFocus(b), a);
  EXPECT_EQ(GetFocus(), b);
  // The losing window hears WM_KILLFOCUS before the gaining one hears WM_SETFOCUS.
  EXPECT_EQ(log.Lines, (std::vector<std::string>{"b enable 1", "b enable 0", "a show 0", "a setfocus", "a killfocus",
                                                 "b setfocus"}));
  DestroyWindow(b);
  EXPECT_EQ(GetFocus(), nullptr);
  DestroyWindow(a);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
}

}  // namespace
}  // namespace qz::platform
