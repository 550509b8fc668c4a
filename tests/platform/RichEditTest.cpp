// The rich edit: positions that count a line break once, text ranges,
// formats applied under a mask, the format text takes at the caret, the
// event mask, the rich edit messages, link notifications of a press, and
// the keys that move the caret.
#include "platform/forms/RichEdit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz::platform {
namespace {

// A break is held as one character, so positions differ from the CR LF text of GetText: ab, cd and
// ef joined by two breaks make 2+1+2+1+2 = 8. A lone CR or LF comes back as CR LF. The emoji takes
// two UTF-16 units, so its row is 2+1+1 = 4.
TEST(RichEdit, LineBreaksCountOneCharacter) {
  const struct {
    const char16_t* text;
    const char16_t* shown;  // GetText
    int length;
    // A break at the very end opens no counted line: ab plus a break is still one line.
    int lines;
    int lineOfLast;  // LineFromChar(length - 1)
    // -1 when the text has no break. After a final break it is the text's end, 3 for ab plus a
    // break, although LineCount says 1.
    int secondLine;  // LineIndex(1)
  } cases[] = {
      {u"", u"", 0, 0, 0, -1},
      {u"abc", u"abc", 3, 1, 0, -1},
      {u"ab\r\ncd", u"ab\r\ncd", 5, 2, 1, 3},
      {u"ab\ncd\ref", u"ab\r\ncd\r\nef", 8, 3, 2, 3},
      {u"ab\r\n", u"ab\r\n", 3, 1, 0, 3},
      {u"\r\n\r\n", u"\r\n\r\n", 2, 2, 1, 1},
      {u"\U0001F600\r\nx", u"\U0001F600\r\nx", 4, 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.text)));
    TRichEdit edit(nullptr);
    edit.SetText(c.text);
    EXPECT_EQ(c.shown, edit.GetText());
    EXPECT_EQ(c.length, edit.GetTextLength());
    EXPECT_EQ(c.lines, edit.LineCount());
    if (c.length > 0) EXPECT_EQ(c.lineOfLast, edit.LineFromChar(c.length - 1));
    EXPECT_EQ(c.secondLine, edit.LineIndex(1));
    EXPECT_EQ(0, edit.GetSelStart()) << "a new text leaves the caret at the start";
  }
}

// The stored text has seven characters: one, a CR at 3, and two from 4 on. The end of a range is
// not included. An end of -1 or past the text means the text's end; a negative start, or any other
// end at or before the start, gives nothing.
TEST(RichEdit, TextRangesStayWithinTheText) {
  TRichEdit edit(nullptr);
  edit.SetText(u"one\r\ntwo");
  const struct {
    int from, to;
    const char16_t* text;
  } cases[] = {
      {0, 3, u"one"}, {2, 5, u"e\rt"}, {4, 7, u"two"}, {4, -1, u"two"}, {4, 100, u"two"},
      {3, 3, u""},    {5, 2, u""},     {7, 9, u""},    {-1, 2, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(c.text, edit.GetTextRange(c.from, c.to));
    // Filled with a mark so that the string read back matches only if the message wrote a
    // terminator right after the copied text.
    std::vector<char16_t> buffer(16, u'#');
    TEXTRANGEW range;
    range.chrg = CHARRANGE{c.from, c.to};
    range.lpstrText = buffer.data();
    const LRESULT copied = SendMessage(edit.Handle(), EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
    EXPECT_EQ(std::u16string(c.text).size(), static_cast<size_t>(copied));
    EXPECT_EQ(std::u16string(c.text), std::u16string(buffer.data()));
  }
  // The -1 is resolved when the selection is set: reading it back gives 7, the text's length.
  CHARRANGE all{2, -1};
  SendMessage(edit.Handle(), EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&all));
  EXPECT_EQ(u"e\rtwo", edit.GetSelText());
  CHARRANGE got;
  SendMessage(edit.Handle(), EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&got));
  EXPECT_EQ(2, got.cpMin);
  EXPECT_EQ(7, got.cpMax);
  edit.SetSelStart(50);
  EXPECT_EQ(7, edit.GetSelStart());
  edit.SetSelStart(1);
  edit.SetSelLength(50);
  EXPECT_EQ(6, edit.GetSelLength());
}

// A call changes just the attributes named in dwMask, taking their new state from dwEffects or
// crTextColor. The first two calls overlap in character 2, where both effects can be seen.
TEST(RichEdit, FormatsChangeOnlyWhatTheMaskNames) {
  TRichEdit edit(nullptr);
  edit.SetText(u"abcdef");
  auto format = [&edit](int from, int to, DWORD mask, DWORD effects, COLORREF color, WPARAM scope = SCF_SELECTION) {
    edit.SetSelStart(from);
    edit.SetSelLength(to - from);
    CHARFORMAT2W f;
    f.dwMask = mask;
    f.dwEffects = effects;
    f.crTextColor = color;
    EXPECT_EQ(1, SendMessage(edit.Handle(), EM_SETCHARFORMAT, scope, reinterpret_cast<LPARAM>(&f)));
  };
  format(0, 3, CFM_BOLD | CFM_UNDERLINE, CFE_BOLD | CFE_UNDERLINE, 0x123456);
  format(2, 5, CFM_COLOR | CFM_UNDERLINE, CFE_BOLD, 0x0000FF);  // bold is not in the mask
  // Character 2 keeps bold, loses underline, which the second mask names but its effects leave
  // out, and turns 0x0000FF. Characters 3 and 4 get just the color; 5 was in neither range. The
  // 0x123456 of the first call is lost because its mask lacks CFM_COLOR.
  const TRichCharFormat expected[] = {
      {CFE_BOLD | CFE_UNDERLINE, 0}, {CFE_BOLD | CFE_UNDERLINE, 0}, {CFE_BOLD, 0x0000FF},
      {0, 0x0000FF},                 {0, 0x0000FF},                 {0, 0},
  };
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], edit.GetCharFormat(i)) << i;

  format(0, 0, CFM_ITALIC, CFE_ITALIC, 0, SCF_ALL);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i].Effects | CFE_ITALIC, edit.GetCharFormat(i).Effects) << i;

  // The default format is for text added later. It has no italic, since SCF_ALL changed the
  // existing characters alone.
  format(0, 0, CFM_COLOR, 0, 0x00FF00, SCF_DEFAULT);
  edit.AddLine(u"gh");
  // AddLine puts a break before the line too, because the text did not end in one. That break is
  // at 6, so h is character 8.
  EXPECT_EQ(u"abcdef\r\ngh\r\n", edit.GetText());
  EXPECT_EQ((TRichCharFormat{0, 0x00FF00}), edit.GetCharFormat(8)) << "added lines take the default format";
  EXPECT_EQ(expected[5].Effects | CFE_ITALIC, edit.GetCharFormat(5).Effects) << "old text keeps its format";
}

// Typed text copies the format of the character before the caret; at position 0 it is plain even
// with underlined text after it. A format set on an empty selection is laid over that: at 2 it
// gives underline plus bold, at 0 bold alone. Moving the caret away drops it, even if the caret
// returns.
TEST(RichEdit, TextAtTheCaretTakesTheInsertionFormat) {
  const struct {
    const char* name;
    int caret;
    bool setInsertion;  // bold set for the empty selection at the caret
    bool moveAway;      // the caret leaves and comes back before typing
    DWORD effects;
  } cases[] = {
      {"after underlined text", 2, false, false, CFE_UNDERLINE},
      {"after plain text", 4, false, false, 0},
      {"at the start", 0, false, false, 0},
      {"set for the caret", 2, true, false, CFE_UNDERLINE | CFE_BOLD},
      {"set at the start", 0, true, false, CFE_BOLD},
      {"forgotten when the caret moves", 4, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TForm form(nullptr);
    auto* edit = new TRichEdit(&form);
    edit->SetParent(&form);
    form.Show();
    edit->SetFocus();
    edit->SetText(u"abcd");
    edit->SetSelStart(0);
    edit->SetSelLength(2);
    CHARFORMAT2W underline;
    underline.dwMask = CFM_UNDERLINE;
    underline.dwEffects = CFE_UNDERLINE;
    SendMessage(edit->Handle(), EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&underline));
    // Also collapses the 0..2 selection left from underlining, so that bold below becomes the
    // insertion format and does not format ab.
    edit->SetSelStart(c.caret);
    if (c.setInsertion) {
      CHARFORMAT2W bold;
      bold.dwMask = CFM_BOLD;
      bold.dwEffects = CFE_BOLD;
      SendMessage(edit->Handle(), EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&bold));
    }
    if (c.moveAway) {
      edit->SetSelStart(1);
      edit->SetSelStart(c.caret);
    }
    form.TypeText(u"X");
    EXPECT_EQ(u'X', edit->GetTextRange(c.caret, c.caret + 1)[0]);
    EXPECT_EQ(c.effects, edit->GetCharFormat(c.caret).Effects);
    EXPECT_EQ(c.caret + 1, edit->GetSelStart());
  }
}

// The mask holds back the events, not the edits: at the end the text is empty although both
// counters stood still.
TEST(RichEdit, EventMaskGatesChangeAndSelectionEvents) {
  TRichEdit edit(nullptr);
  int changes = 0;
  int selections = 0;
  edit.OnChange = [&changes](TObject*) { ++changes; };
  edit.OnSelectionChange = [&selections](TObject*) { ++selections; };
  EXPECT_EQ(static_cast<LRESULT>(ENM_CHANGE | ENM_SELCHANGE | ENM_PROTECTED),
            SendMessage(edit.Handle(), EM_GETEVENTMASK, 0, 0));
  edit.SetText(u"abc");
  EXPECT_EQ(1, changes);
  edit.SetSelStart(2);
  edit.SetSelStart(2);
  EXPECT_EQ(1, selections) << "only a new selection counts";
  EXPECT_EQ(static_cast<LRESULT>(ENM_CHANGE | ENM_SELCHANGE | ENM_PROTECTED),
            SendMessage(edit.Handle(), EM_SETEVENTMASK, 0, ENM_SELCHANGE));
  // x goes in at 2 and pushes the caret to 3, which counts as a new selection; the change event is
  // masked.
  edit.SetSelText(u"x");
  EXPECT_EQ(1, changes);
  EXPECT_EQ(2, selections);
  SendMessage(edit.Handle(), EM_SETEVENTMASK, 0, 0);
  edit.SelectAll();
  edit.Clear();
  EXPECT_EQ(1, changes);
  EXPECT_EQ(2, selections);
  EXPECT_EQ(u"", edit.GetText());
}

// Read-only blocks typing and UserInput, which then returns false, but SetSelText still writes at
// the caret.
TEST(RichEdit, ReadOnlyRefusesTheUserNotTheProgram) {
  TForm form(nullptr);
  auto* edit = new TTntRichEdit(&form);
  edit->SetParent(&form);
  form.Show();
  edit->SetFocus();
  edit->SetText(u"ab");
  edit->SetSelStart(2);
  // The text goes through abc, ab and a to az.
  form.TypeText(u"c\b\bz");
  EXPECT_EQ(u"az", edit->GetText());
  form.TypeText(u"\r");
  EXPECT_EQ(u"az\r\n", edit->GetText());
  EXPECT_EQ(3, edit->GetTextLength());
  edit->SetReadOnly(true);
  form.TypeText(u"q");
  EXPECT_FALSE(edit->UserInput(u"pasted"));
  EXPECT_EQ(u"az\r\n", edit->GetText());
  edit->SetSelText(u"p");
  EXPECT_EQ(u"az\r\np", edit->GetText());
}

// abcd is 0 to 3 with its break at 4, xy is 5 and 6 with its break at 7, longer is 8 to 13, and
// the text ends at 14. Up and Down keep the column but stop at a shorter line's end: from 3 down
// and from 12 up both reach 7. Right steps over a break in one move, and at the text's edges the
// caret stays.
TEST(RichEdit, KeysMoveTheCaretByCharacterAndLine) {
  TForm form(nullptr);
  auto* edit = new TRichEdit(&form);
  edit->SetParent(&form);
  form.Show();
  edit->SetFocus();
  edit->SetText(u"abcd\r\nxy\r\nlonger");
  const struct {
    int from;
    WORD key;
    int to;
  } cases[] = {
      {2, VK_RIGHT, 3}, {2, VK_LEFT, 1},   {0, VK_LEFT, 0},  {14, VK_RIGHT, 14}, {3, VK_DOWN, 7},
      {7, VK_UP, 2},    {2, VK_UP, 2},     {13, VK_DOWN, 13}, {6, VK_END, 7},    {7, VK_HOME, 5},
      {4, VK_RIGHT, 5}, {12, VK_UP, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " key " + std::to_string(c.key));
    edit->SetSelStart(c.from);
    form.PressKey(c.key);
    EXPECT_EQ(c.to, edit->GetSelStart());
    EXPECT_EQ(0, edit->GetSelLength());
  }
}

// Records the link notifications the control gets.
class TNotifiedEdit : public TTntRichEdit {
 public:
  using TTntRichEdit::TTntRichEdit;
  struct TSeen {
    UINT Mouse;
    LONG cpMin, cpMax;
    bool operator==(const TSeen&) const = default;
  };
  std::vector<TSeen> Seen;

 protected:
  // ENLINK begins with an NMHDR, so the code can be read before the rest is known to be there; msg
  // and chrg are read only once it is EN_LINK. The message then goes on to the base class in
  // either case.
  void CNNotify(TMessage& Message) override {
    const auto* link = reinterpret_cast<const ENLINK*>(Message.LParam);
    if (link->nmhdr.code == EN_LINK) Seen.push_back({link->msg, link->chrg.cpMin, link->chrg.cpMax});
    TTntRichEdit::CNNotify(Message);
  }
};

// A press runs as move, down and up, and with ENM_LINK each of them over link text reports the
// whole link's range, not the pressed position. A left press also moves the caret and clicks. A
// right press does neither, but still raises OnMouseDown and makes the edit active.
TEST(RichEdit, PressOverLinkTextNotifiesWithTheLinksRange) {
  const struct {
    const char* name;
    int pos;
    TMouseButton button;
    bool linkEvents;  // ENM_LINK in the event mask
    std::vector<TNotifiedEdit::TSeen> seen;
    int caret;
    int clicks;
  } cases[] = {
      {"left on a link", 4, mbLeft, true,
       {{WM_MOUSEMOVE, 3, 6}, {WM_LBUTTONDOWN, 3, 6}, {WM_LBUTTONUP, 3, 6}}, 4, 1},
      {"right on a link", 3, mbRight, true,
       {{WM_MOUSEMOVE, 3, 6}, {WM_RBUTTONDOWN, 3, 6}, {WM_RBUTTONUP, 3, 6}}, 0, 0},
      {"on the last character of a link", 5, mbLeft, true,
       {{WM_MOUSEMOVE, 3, 6}, {WM_LBUTTONDOWN, 3, 6}, {WM_LBUTTONUP, 3, 6}}, 5, 1},
      {"on the second link", 8, mbLeft, true,
       {{WM_MOUSEMOVE, 8, 9}, {WM_LBUTTONDOWN, 8, 9}, {WM_LBUTTONUP, 8, 9}}, 8, 1},
      {"on plain text", 6, mbLeft, true, {}, 6, 1},
      {"without link events", 4, mbLeft, false, {}, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TForm form(nullptr);
    auto* edit = new TNotifiedEdit(&form);
    edit->SetParent(&form);
    form.Show();
    edit->SetText(u"ab\r123 x5");  // links: "123" (3..6) and "5" (8..9)
    CHARFORMAT2W link;
    link.dwMask = CFM_LINK;
    link.dwEffects = CFE_LINK;
    for (auto [from, to] : {std::pair{3, 6}, std::pair{8, 9}}) {
      edit->SetSelStart(from);
      edit->SetSelLength(to - from);
      SendMessage(edit->Handle(), EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&link));
    }
    // Back to 0, so that a right press can be seen to leave the caret alone.
    edit->SetSelStart(0);
    if (c.linkEvents) {
      const auto mask = static_cast<DWORD>(SendMessage(edit->Handle(), EM_GETEVENTMASK, 0, 0));
      SendMessage(edit->Handle(), EM_SETEVENTMASK, 0, mask | ENM_LINK);
    }
    int clicks = 0;
    std::vector<std::pair<TMouseButton, TShiftState>> downs;
    edit->OnClick = [&clicks](TObject*) { ++clicks; };
    edit->OnMouseDown = [&downs](TObject*, TMouseButton b, TShiftState s, int, int) { downs.push_back({b, s}); };
    ASSERT_TRUE(edit->UserPressChar(c.pos, c.button, ssAlt));
    EXPECT_EQ(c.seen, edit->Seen);
    EXPECT_EQ(c.caret, edit->GetSelStart());
    EXPECT_EQ(c.clicks, clicks);
    EXPECT_EQ((std::vector<std::pair<TMouseButton, TShiftState>>{{c.button, ssAlt}}), downs);
    EXPECT_EQ(edit, form.GetActiveControl());
  }
}

// The position must be that of a character: 2 is the end of ab and is refused. A press is also
// refused while the edit is hidden or its form is disabled, even though the edit itself was not
// disabled.
TEST(RichEdit, PressOutsideTheTextOrOnAHiddenControlIsRefused) {
  TForm form(nullptr);
  auto* edit = new TRichEdit(&form);
  edit->SetParent(&form);
  form.Show();
  edit->SetText(u"ab");
  EXPECT_FALSE(edit->UserPressChar(2, mbLeft));
  EXPECT_FALSE(edit->UserPressChar(-1, mbLeft));
  EXPECT_FALSE(edit->UserPressChar(0, mbMiddle));
  EXPECT_TRUE(edit->UserPressChar(1, mbLeft));
  edit->SetVisible(false);
  EXPECT_FALSE(edit->UserPressChar(1, mbLeft));
  edit->SetVisible(true);
  form.SetEnabled(false);
  EXPECT_FALSE(edit->UserPressChar(1, mbLeft));
}

// With no owner given, the unique_ptrs delete both controls. SetText works although read-only is
// already set, and the clone carries both the flag and the text.
TEST(RichEdit, MadeByClassNameAndCloned) {
  std::unique_ptr<TControl> made(CreateControlByClass("TTntRichEdit", nullptr));
  ASSERT_NE(nullptr, dynamic_cast<TTntRichEdit*>(made.get()));
  auto* edit = static_cast<TTntRichEdit*>(made.get());
  edit->SetReadOnly(true);
  edit->SetText(u"a\r\nb");
  std::unique_ptr<TControl> copy(CloneControl(*edit, nullptr));
  auto* cloned = dynamic_cast<TTntRichEdit*>(copy.get());
  ASSERT_NE(nullptr, cloned);
  EXPECT_TRUE(cloned->GetReadOnly());
  EXPECT_EQ(u"a\r\nb", cloned->GetText());
  EXPECT_EQ(3, cloned->GetTextLength());
}

}  // namespace
}  // namespace qz::platform
