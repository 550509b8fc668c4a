// The rich edit with links: which button runs which event, the range and
// text a link reports (after a surrogate pair, a link of one character),
// notifications whose range names no text, plain text after the link format
// is switched off, and a handler that throws.
#include "server/rules/editor/uRichEditWithLinks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qz {
namespace {

using namespace platform;

// One event as a handler received it. The defaulted equality lets a test compare the whole vector,
// so the number of events, their order, button, range and text are checked together.
struct TClick {
  bool Right;
  int cpMin;
  int cpMax;
  std::u16string Text;
  bool operator==(const TClick&) const = default;
};

// A control holding Text with [From, To) marked as a link, recording what its events report.
struct TLinkFixture {
  TTntRichEditWithLinks edit{nullptr};
  std::vector<TClick> clicks;

  // The link format goes on the current selection, so [From, To) is selected first. Moving the
  // caret back to 0 afterwards leaves the link unselected before any press.
  TLinkFixture(const std::u16string& Text, int From, int To) {
    edit.SetText(Text);
    edit.SetSelStart(From);
    edit.SetSelLength(To - From);
    edit.SetSelLink(true);
    edit.SetSelStart(0);
  }
  // The handlers capture this, so the fixture has to stay where it is once they are assigned. A
  // side passed as false keeps its event unassigned.
  void Assign(bool Left, bool Right) {
    if (Left)
      edit.OnHyperlinkClicked = [this](TObject* Sender, int cpMin, int cpMax, const std::u16string& text) {
        EXPECT_EQ(&edit, Sender);
        clicks.push_back({false, cpMin, cpMax, text});
      };
    if (Right)
      edit.OnHyperlinkRightClicked = [this](TObject* Sender, int cpMin, int cpMax, const std::u16string& text) {
        EXPECT_EQ(&edit, Sender);
        clicks.push_back({true, cpMin, cpMax, text});
      };
  }
  // A link notification for the left button going down with an arbitrary range.
  LRESULT Notify(LONG cpMin, LONG cpMax, UINT mouse = WM_LBUTTONDOWN) {
    ENLINK link;
    link.nmhdr.hwndFrom = edit.Handle();
    link.nmhdr.code = EN_LINK;
    link.msg = mouse;
    link.chrg.cpMin = cpMin;
    link.chrg.cpMax = cpMax;
    // CN_NOTIFY is the form in which a parent hands WM_NOTIFY back to the control. Sending it
    // directly skips the hit test, so the range need not match any text formatted as a link.
    return SendMessage(edit.Handle(), CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&link));
  }
};

// The rows with one handler also show that a press never falls back to the other button's event: a
// right press with only the left event assigned records nothing.
TEST(RichEditWithLinks, EachButtonRunsItsOwnEventOnly) {
  const struct {
    const char* name;
    TMouseButton button;
    bool left, right;
    int expected;  // -1 none, 0 the left event, 1 the right event
  } cases[] = {
      {"left, both assigned", mbLeft, true, true, 0},
      {"right, both assigned", mbRight, true, true, 1},
      {"left, only left", mbLeft, true, false, 0},
      {"right, only right", mbRight, false, true, 1},
      {"right, only left", mbRight, true, false, -1},
      {"left, only right", mbLeft, false, true, -1},
      {"left, none", mbLeft, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "say hello" fills 0 to 8, the break is 9, "to " is 10 to 12, so "world" is 13 to 18 with the
    // end excluded. Position 15 is its "r".
    TLinkFixture f(u"say hello\r\nto world", 13, 18);  // "world": the break counts one
    f.Assign(c.left, c.right);
    ASSERT_TRUE(f.edit.UserPressChar(15, c.button));
    if (c.expected < 0) {
      EXPECT_TRUE(f.clicks.empty());
    } else {
      // The mouse move and the button going up reach the control too; only the press counts.
      EXPECT_EQ((std::vector<TClick>{{c.expected == 1, 13, 18, u"world"}}), f.clicks);
    }
    // Emptied so that the second press, on the "y" of "say", is judged by itself.
    f.clicks.clear();
    ASSERT_TRUE(f.edit.UserPressChar(2, c.button));
    EXPECT_TRUE(f.clicks.empty()) << "plain text is no link";
  }
}

TEST(RichEditWithLinks, ReportsRangeAndTextInUtf16Positions) {
  // Positions count UTF-16 units. In the third row the pair takes 0 and 1 and the space 2, so "go"
  // is 3 to 5; in the fourth the link of two visible characters is three units long.
  const struct {
    const char* name;
    std::u16string text;
    int from, to, press;
  } cases[] = {
      {"one character", u"a b c", 2, 3, 2},
      {"one character at the end", u"abc", 2, 3, 2},
      {"after a surrogate pair", u"\U0001F600 go now", 3, 5, 4},
      {"a surrogate pair in the link", u"x \U0001F600y", 2, 5, 2},
      {"on the second line", u"and\r\nor", 4, 6, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLinkFixture f(c.text, c.from, c.to);
    f.Assign(true, true);
    ASSERT_TRUE(f.edit.UserPressChar(c.press, mbLeft));
    const std::u16string expected = f.edit.GetTextRange(c.from, c.to);
    // The expected text is read from the control itself, so its length is checked first; a clipped
    // range would otherwise be compared with an equally clipped event text.
    ASSERT_EQ(static_cast<size_t>(c.to - c.from), expected.size());
    EXPECT_EQ((std::vector<TClick>{{false, c.from, c.to, expected}}), f.clicks);
  }
}

// The text is 11 units long, so an end of 11 is accepted and 12 is refused rather than shortened.
// The range 6 to 11 carries no link format and still runs the event: the notification's range
// decides, not the formatting.
TEST(RichEditWithLinks, NotificationWithoutTextRunsNoEvent) {
  const struct {
    const char* name;
    LONG cpMin, cpMax;
    bool called;
  } cases[] = {
      {"the whole link", 0, 5, true},
      {"up to the end", 6, 11, true},
      {"empty", 3, 3, false},
      {"reversed", 5, 2, false},
      {"past the text", 6, 12, false},
      {"far past the text", 100, 0x7FFFFFFF, false},
      {"negative start", -1, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLinkFixture f(u"hello world", 0, 5);
    f.Assign(true, true);
    EXPECT_EQ(0, f.Notify(c.cpMin, c.cpMax));
    EXPECT_EQ(c.called ? 1u : 0u, f.clicks.size());
    // The range is the valid one from the first row, so only the mouse message can be what keeps
    // the event from running.
    EXPECT_EQ(0, f.Notify(0, 5, WM_MOUSEMOVE));
    EXPECT_EQ(0, f.Notify(0, 5, WM_LBUTTONUP));
    EXPECT_EQ(c.called ? 1u : 0u, f.clicks.size()) << "other mouse messages are ignored";
  }
}

TEST(RichEditWithLinks, LinkFormatAndEventMask) {
  TTntRichEditWithLinks edit(nullptr);
  // Gives plain text a known colour, which the character at 2 must show once its link is switched
  // off.
  SetFont(edit, TFont{"Tahoma", 8, 0x00336699});
  const auto mask = static_cast<DWORD>(SendMessage(edit.Handle(), EM_GETEVENTMASK, 0, 0));
  EXPECT_EQ(ENM_LINK | ENM_CHANGE | ENM_SELCHANGE | ENM_PROTECTED, mask) << "the inherited mask is kept";
  edit.SetText(u"abcdef");
  edit.SetSelStart(1);
  edit.SetSelLength(3);
  edit.SetSelLink(true);
  EXPECT_EQ((TRichCharFormat{CFE_LINK | CFE_UNDERLINE, 0xFF0000}), edit.GetCharFormat(1));
  EXPECT_EQ((TRichCharFormat{CFE_LINK | CFE_UNDERLINE, 0xFF0000}), edit.GetCharFormat(3));
  // The selection covered 1 to 3, so 4 was never formatted and reports the default format, without
  // the font's colour.
  EXPECT_EQ(TRichCharFormat{}, edit.GetCharFormat(4));
  edit.SetSelStart(2);
  edit.SetSelLength(1);
  edit.SetSelLink(false);
  EXPECT_EQ((TRichCharFormat{0, 0x00336699}), edit.GetCharFormat(2));
  EXPECT_EQ(CFE_LINK | CFE_UNDERLINE, edit.GetCharFormat(1).Effects) << "only the selection changes";
  // SCF_ALL ignores the selection, still on position 2, so the character at 5 becomes a link as
  // well.
  edit.SetLinkFormat(true, SCF_ALL);
  EXPECT_EQ(CFE_LINK | CFE_UNDERLINE, edit.GetCharFormat(5).Effects);
}

TEST(RichEditWithLinks, TextAtTheCaretAfterSwitchingTheLinkOffIsPlain) {
  const struct {
    const char* name;
    bool switchOff;
    bool typed;  // typed by the user, else added by the program
    DWORD effects;
  } cases[] = {
      {"typed, link kept", false, true, CFE_LINK | CFE_UNDERLINE},
      {"typed, link off", true, true, 0},
      {"added, link kept", false, false, CFE_LINK | CFE_UNDERLINE},
      {"added, link off", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTntForm form(nullptr);
    auto* edit = new TTntRichEditWithLinks(&form);
    edit->SetParent(&form);
    form.Show();
    edit->SetText(u"go home");
    edit->SetSelStart(3);
    edit->SetSelLength(4);
    edit->SetSelLink(true);
    // The caret stands right behind the link, which covers 3 to 7, with nothing selected.
    // Switching the link off here therefore changes the format of what is inserted next, and
    // "home" keeps its own.
    edit->SetSelStart(7);
    if (c.switchOff) edit->SetSelLink(false);
    if (c.typed) {
      edit->SetFocus();
      form.TypeText(u"!?");
    } else {
      edit->SetSelText(u"!?");
    }
    EXPECT_EQ(u"go home!?", edit->GetText());
    EXPECT_EQ(c.effects, edit->GetCharFormat(7).Effects);
    // Both inserted characters are checked, since the second follows one that was itself just
    // inserted.
    EXPECT_EQ(c.effects, edit->GetCharFormat(8).Effects);
    EXPECT_EQ(CFE_LINK | CFE_UNDERLINE, edit->GetCharFormat(6).Effects);
  }
}

TEST(RichEditWithLinks, ThrowingHandlerLeavesTheControlUsable) {
  TLinkFixture f(u"click here", 6, 10);
  int calls = 0;
  // Throws on the first call only, so the second press shows that the event is still assigned and
  // runs to its end.
  f.edit.OnHyperlinkClicked = [&calls](TObject*, int, int, const std::u16string& text) {
    ++calls;
    if (calls == 1) throw std::runtime_error("handler failed on " + std::string(text.begin(), text.end()));
  };
  // The exception has to travel through the control's message handling and out of the simulated
  // press to the caller.
  EXPECT_THROW(f.edit.UserPressChar(7, mbLeft), std::runtime_error);
  EXPECT_EQ(0, GetHeldKeys()) << "the keys held for the press are let go";
  EXPECT_TRUE(f.edit.UserPressChar(8, mbLeft, ssCtrl));
  EXPECT_EQ(2, calls);
}

}  // namespace
}  // namespace qz
