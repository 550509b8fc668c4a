/*
 * Keeps the text of a rich edit in memory as FDoc, with one format per character in FFormats, a
 * selection of character positions and an optional format for the next insertion. Edits of a part
 * of the text go through Replace, which changes text and formats together, moves the caret,
 * publishes the text to the base control and reports the change. A text set from outside arrives
 * through TextChanged and rebuilds the document with the default format. Window messages, typed
 * characters, keys and mouse presses end in the same methods, and HandleNeeded sets up the event
 * mask on first use.
 */
#include "platform/forms/RichEdit.h"

#include <algorithm>

namespace qz::platform {

namespace {

// A line break is a single character in the document, so it counts as one in every position,
// length and selection.
constexpr char16_t kBreak = u'\r';

// CR LF, CR and LF each become one line break.
std::u16string ToDocument(const std::u16string& text) {
  std::u16string doc;
  doc.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      doc += kBreak;
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else if (text[i] == u'\n') {
      doc += kBreak;
    } else {
      doc += text[i];
    }
  }
  return doc;
}

}  // namespace

TCustomRichEdit::TCustomRichEdit(TComponent* owner) : TWinControl(owner) {}

void TCustomRichEdit::HandleNeeded() {
  CheckThread();
  if (FCreated) return;
  // Set before CreateWnd so that a message handled during the creation, which comes back here
  // through DefaultHandler, does not start it again.
  FCreated = true;
  CreateWnd();
}

// ENM_LINK is not among these events: UserPressChar sends its link notifications only after
// EM_SETEVENTMASK has added it.
void TCustomRichEdit::CreateWnd() { FEventMask = ENM_CHANGE | ENM_SELCHANGE | ENM_PROTECTED; }

void TCustomRichEdit::CNNotify(TMessage& Message) { Message.Result = 0; }

void TCustomRichEdit::DefaultHandler(TMessage& message) {
  HandleNeeded();
  switch (message.Msg) {
    case EM_GETEVENTMASK:
      message.Result = static_cast<LRESULT>(FEventMask);
      return;
    case EM_SETEVENTMASK:
      // The old mask is the answer, so a caller can switch events off and put the same mask back
      // later.
      message.Result = static_cast<LRESULT>(FEventMask);
      FEventMask = static_cast<DWORD>(message.LParam);
      return;
    case EM_SETCHARFORMAT:
      if (!message.LParam) {
        message.Result = 0;
        return;
      }
      ApplyFormat(message.WParam, *reinterpret_cast<const CHARFORMAT2W*>(message.LParam));
      message.Result = 1;
      return;
    case EM_EXGETSEL:
      if (auto* range = reinterpret_cast<CHARRANGE*>(message.LParam)) {
        range->cpMin = FSelStart;
        range->cpMax = FSelEnd;
      }
      message.Result = 0;
      return;
    case EM_EXSETSEL:
      if (auto* range = reinterpret_cast<const CHARRANGE*>(message.LParam)) {
        const int size = static_cast<int>(FDoc.size());
        int from = std::clamp<int>(range->cpMin, 0, size);
        // A negative end means the end of the text, and an end before the start gives a caret at
        // the start. With ten characters, 4 to -1 selects 4 to 10, and 7 to 3 becomes 7 to 7.
        int to = range->cpMax < 0 ? size : std::clamp<int>(range->cpMax, 0, size);
        SetSelection(from, std::max(from, to));
      }
      message.Result = FSelEnd;
      return;
    case EM_GETTEXTRANGE: {
      auto* range = reinterpret_cast<TEXTRANGEW*>(message.LParam);
      message.Result = 0;
      if (!range || !range->lpstrText) return;
      const std::u16string text = GetTextRange(range->chrg.cpMin, range->chrg.cpMax);
      // The caller's buffer must have room for the characters of the range and the closing zero;
      // the result does not count the zero.
      std::copy(text.begin(), text.end(), range->lpstrText);
      range->lpstrText[text.size()] = 0;
      message.Result = static_cast<LRESULT>(text.size());
      return;
    }
    case CN_NOTIFY:
      CNNotify(message);
      return;
    default:
      TWinControl::DefaultHandler(message);
  }
}

void TCustomRichEdit::ApplyFormat(WPARAM Scope, const CHARFORMAT2W& Format) {
  auto apply = [&Format](TRichCharFormat& f) {
    // The colour bit is taken out of the mask because the colour has a field of its own. Effects
    // outside the mask keep their state: bold and italic text, with only bold in the mask and no
    // effects given, stays italic.
    const DWORD effects = Format.dwMask & ~CFM_COLOR;
    f.Effects = (f.Effects & ~effects) | (Format.dwEffects & effects);
    if (Format.dwMask & CFM_COLOR) f.Color = Format.crTextColor;
  };
  if (Scope & SCF_ALL) {
    for (TRichCharFormat& f : FFormats) apply(f);
    FHasInsertion = false;
  } else if (Scope & SCF_SELECTION) {
    // Without a selection no character changes. The format is kept for the next text inserted,
    // until SetSelection moves the caret.
    if (FSelStart == FSelEnd) {
      TRichCharFormat insertion = GetInsertionFormat();
      apply(insertion);
      FInsertion = insertion;
      FHasInsertion = true;
    } else {
      for (int i = FSelStart; i < FSelEnd; ++i) apply(FFormats[static_cast<size_t>(i)]);
    }
  } else {
    // With neither scope the default format changes. Characters already in the document keep
    // theirs.
    apply(FDefault);
  }
}

int TCustomRichEdit::GetTextLength() {
  HandleNeeded();
  return static_cast<int>(FDoc.size());
}

// A negative or too large To means the end of the text; a negative From or an empty range gives an
// empty string.
std::u16string TCustomRichEdit::GetTextRange(int From, int To) {
  HandleNeeded();
  const int size = static_cast<int>(FDoc.size());
  if (To < 0 || To > size) To = size;
  if (From < 0 || From >= To) return {};
  return FDoc.substr(static_cast<size_t>(From), static_cast<size_t>(To - From));
}

// A break at the very end closes the last line and opens no further one: both "a CR b" and "a CR b
// CR" have two lines, and an empty document has none.
int TCustomRichEdit::LineCount() {
  HandleNeeded();
  if (FDoc.empty()) return 0;
  return static_cast<int>(std::count(FDoc.begin(), FDoc.end(), kBreak)) + (FDoc.back() == kBreak ? 0 : 1);
}

std::u16string TCustomRichEdit::GetLine(int Index) {
  const int start = LineIndex(Index);
  if (start < 0 || Index >= LineCount()) return {};
  size_t end = FDoc.find(kBreak, static_cast<size_t>(start));
  if (end == std::u16string::npos) end = FDoc.size();
  return FDoc.substr(static_cast<size_t>(start), end - static_cast<size_t>(start));
}

void TCustomRichEdit::AddLine(const std::u16string& Text) {
  HandleNeeded();
  std::u16string line = ToDocument(Text);
  // A last line without a break is closed first, so the new text starts on its own line: "a" and
  // then "b" gives "a CR b CR".
  if (!FDoc.empty() && FDoc.back() != kBreak) line.insert(line.begin(), kBreak);
  line += kBreak;
  const int at = static_cast<int>(FDoc.size());
  Replace(at, 0, line, FDefault);
}

void TCustomRichEdit::Clear() {
  HandleNeeded();
  Replace(0, static_cast<int>(FDoc.size()), u"", FDefault);
}

int TCustomRichEdit::LineFromChar(int Pos) {
  HandleNeeded();
  const size_t end = std::min(FDoc.size(), static_cast<size_t>(std::max(Pos, 0)));
  return static_cast<int>(std::count(FDoc.begin(), FDoc.begin() + static_cast<std::ptrdiff_t>(end), kBreak));
}

int TCustomRichEdit::LineIndex(int Line) {
  HandleNeeded();
  if (Line < 0) return -1;
  size_t pos = 0;
  for (int l = 0; l < Line; ++l) {
    pos = FDoc.find(kBreak, pos);
    if (pos == std::u16string::npos) return -1;
    ++pos;
  }
  return static_cast<int>(pos);
}

int TCustomRichEdit::GetSelStart() {
  HandleNeeded();
  return FSelStart;
}

int TCustomRichEdit::GetSelLength() {
  HandleNeeded();
  return FSelEnd - FSelStart;
}

// Also drops the selected length, so the start must be set before SetSelLength.
void TCustomRichEdit::SetSelStart(int Start) {
  HandleNeeded();
  const int at = std::clamp(Start, 0, static_cast<int>(FDoc.size()));
  SetSelection(at, at);
}

void TCustomRichEdit::SetSelLength(int Length) {
  HandleNeeded();
  // A negative length counts as 0 and the end stops at the end of the text: start 8 and length 5
  // in ten characters select 8 to 10.
  SetSelection(FSelStart, std::clamp(FSelStart + std::max(Length, 0), FSelStart, static_cast<int>(FDoc.size())));
}

void TCustomRichEdit::SelectAll() {
  HandleNeeded();
  SetSelection(0, static_cast<int>(FDoc.size()));
}

std::u16string TCustomRichEdit::GetSelText() { return GetTextRange(FSelStart, FSelEnd); }

void TCustomRichEdit::SetSelText(const std::u16string& Text) {
  HandleNeeded();
  // Copied before Replace, which moves the caret and thereby drops the pending insertion format.
  const TRichCharFormat format = GetInsertionFormat();
  Replace(FSelStart, FSelEnd - FSelStart, ToDocument(Text), format);
}

// Callers pass positions inside the document with Start not after End. An unchanged selection
// returns early, which keeps a pending insertion format and raises no event.
void TCustomRichEdit::SetSelection(int Start, int End) {
  if (Start == FSelStart && End == FSelEnd) return;
  FSelStart = Start;
  FSelEnd = End;
  FHasInsertion = false;
  if ((FEventMask & ENM_SELCHANGE) && OnSelectionChange) OnSelectionChange(this);
}

TRichCharFormat TCustomRichEdit::GetCharFormat(int Pos) {
  HandleNeeded();
  if (Pos < 0 || Pos >= static_cast<int>(FFormats.size())) return FDefault;
  return FFormats[static_cast<size_t>(Pos)];
}

// A pending format comes first, then that of the character before the selection. Typing therefore
// goes on in the same format after the pending one has been dropped by the first insertion.
TRichCharFormat TCustomRichEdit::GetInsertionFormat() {
  HandleNeeded();
  if (FHasInsertion) return FInsertion;
  if (FSelStart > 0) return FFormats[static_cast<size_t>(FSelStart - 1)];
  return FDefault;
}

TRichCharFormat TCustomRichEdit::GetDefaultFormat() {
  HandleNeeded();
  return FDefault;
}

bool TCustomRichEdit::GetReadOnly() const {
  CheckThread();
  return FReadOnly;
}

void TCustomRichEdit::SetReadOnly(bool value) {
  CheckThread();
  FReadOnly = value;
}

// Calls nest: Updating stays true until each BeginUpdate has had its EndUpdate. A surplus
// EndUpdate leaves the count at 0.
void TCustomRichEdit::BeginUpdate() {
  CheckThread();
  ++FUpdateCount;
}

void TCustomRichEdit::EndUpdate() {
  CheckThread();
  if (FUpdateCount > 0) --FUpdateCount;
}

bool TCustomRichEdit::Updating() const {
  CheckThread();
  return FUpdateCount > 0;
}

// The range must lie inside the document. FDoc and FFormats must change by the same amount here,
// since positions in one are used as indexes into the other.
void TCustomRichEdit::Replace(int Start, int Length, const std::u16string& Text, const TRichCharFormat& Format) {
  FDoc.replace(static_cast<size_t>(Start), static_cast<size_t>(Length), Text);
  FFormats.erase(FFormats.begin() + Start, FFormats.begin() + Start + Length);
  FFormats.insert(FFormats.begin() + Start, Text.size(), Format);
  const int caret = Start + static_cast<int>(Text.size());
  FSelStart = FSelEnd = -1;  // so that the new caret counts as a change
  SetSelection(caret, caret);
  // Published before Changed, so that an OnChange handler reading the control's text finds the new
  // one.
  Publish();
  Changed();
}

void TCustomRichEdit::Publish() {
  std::u16string text;
  text.reserve(FDoc.size() + 16);
  for (char16_t c : FDoc) {
    if (c == kBreak)
      text += u"\r\n";
    else
      text += c;
  }
  // While this is set TextChanged returns at once. Otherwise the control's own edit would be taken
  // for a new text, and Rebuild would reset the formats and the caret.
  FPublishing = true;
  SetText(text);
  FPublishing = false;
}

void TCustomRichEdit::Changed() {
  if ((FEventMask & ENM_CHANGE) && OnChange) OnChange(this);
}

void TCustomRichEdit::TextChanged() {
  if (FPublishing) return;
  HandleNeeded();
  Rebuild();
  Changed();
}

void TCustomRichEdit::Rebuild() {
  FDoc = ToDocument(FText);
  FFormats.assign(FDoc.size(), FDefault);
  // Written directly and not through SetSelection, so a rebuild raises no OnSelectionChange.
  FSelStart = FSelEnd = 0;
  FHasInsertion = false;
  // Writes the text back with CR LF breaks, also where it was set with a single CR or LF.
  Publish();
}

void TCustomRichEdit::CharTyped(char16_t ch) {
  HandleNeeded();
  if (FReadOnly) return;
  if (ch == u'\b') {
    // Backspace removes the selection or else the character before the caret; at position 0 it
    // does nothing. As a break is one character, removing it joins two lines.
    if (FSelStart != FSelEnd)
      Replace(FSelStart, FSelEnd - FSelStart, u"", FDefault);
    else if (FSelStart > 0)
      Replace(FSelStart - 1, 1, u"", FDefault);
    return;
  }
  if (ch == u'\n') return;
  // Of the control characters only Enter and Tab insert anything.
  if (ch < 0x20 && ch != u'\r' && ch != u'\t') return;
  SetSelText(std::u16string(1, ch == u'\r' ? kBreak : ch));
}

bool TCustomRichEdit::UserInput(const std::u16string& value) {
  HandleNeeded();
  if (FReadOnly) return false;
  // With everything selected SetSelText replaces the whole text. No character stands before
  // position 0, so the new text gets the default format unless an insertion format is pending.
  SelectAll();
  SetSelText(value);
  return true;
}

void TCustomRichEdit::AssignPublished(const TControl& Source) {
  TWinControl::AssignPublished(Source);
  if (const auto* from = dynamic_cast<const TCustomRichEdit*>(&Source)) {
    FReadOnly = from->FReadOnly;
    // The document is made anew from FText, so its characters have this control's default format
    // and not the formats of the source.
    Rebuild();
    OnChange = from->OnChange;
    OnSelectionChange = from->OnSelectionChange;
  }
}

void TCustomRichEdit::KeyDown(WORD& key, TShiftState shift) {
  // The base comes first and gets the key by reference; the switch below acts on the value it
  // leaves.
  TWinControl::KeyDown(key, shift);
  HandleNeeded();
  const int size = static_cast<int>(FDoc.size());
  const int line = LineFromChar(FSelEnd);
  const int lineStart = LineIndex(line);
  // When no break follows, the search result turns into -1 as an int, and the line ends with the
  // text.
  int lineEnd = static_cast<int>(FDoc.find(kBreak, static_cast<size_t>(lineStart)));
  if (lineEnd < 0) lineEnd = size;
  int to = -1;
  switch (key) {
    case VK_LEFT:
      // With a selection, Left and Right only collapse it to its start or end; without one they
      // move by one character within the text.
      to = FSelStart != FSelEnd ? FSelStart : std::max(FSelStart - 1, 0);
      break;
    case VK_RIGHT:
      to = FSelStart != FSelEnd ? FSelEnd : std::min(FSelEnd + 1, size);
      break;
    case VK_HOME:
      to = lineStart;
      break;
    case VK_END:
      to = lineEnd;
      break;
    case VK_UP:
    case VK_DOWN: {
      const int target = line + (key == VK_UP ? -1 : 1);
      const int start = LineIndex(target);
      if (target < 0 || start < 0) return;
      int end = static_cast<int>(FDoc.find(kBreak, static_cast<size_t>(start)));
      if (end < 0) end = size;
      // Keeps the column but stops at the end of a shorter line. In "abcd CR x" with the caret at
      // 4, Down gives the smaller of 5 + 4 and 6, so 6.
      to = std::min(start + (FSelEnd - lineStart), end);
      break;
    }
    default:
      return;
  }
  SetSelection(to, to);
}

TPoint TCustomRichEdit::CharPoint(int Pos) {
  const int line = LineFromChar(Pos);
  const int column = Pos - LineIndex(line);
  return TPoint{column * 6 + 3, line * 13 + 6};
}

bool TCustomRichEdit::UserPressChar(int Pos, TMouseButton Button, TShiftState Shift) {
  HandleNeeded();
  if (Pos < 0 || Pos >= static_cast<int>(FDoc.size()) || Button == mbMiddle) return false;
  const TPoint p = CharPoint(Pos);
  if (!GetVisible() || !GetEnabled()) return false;
  for (TControl* c = GetParent(); c; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  TForm* form = GetParentForm(this);
  if (form && form->GetVisible() && form->GetActiveControl() != this) {
    SetFocus();
    if (form->GetActiveControl() != this) return true;  // the control that was left kept the focus
  }
  THeldKeysScope held(Shift);
  SetMouseCursorPos(ClientToScreen(p));
  const UINT down = Button == mbLeft ? WM_LBUTTONDOWN : WM_RBUTTONDOWN;
  const UINT up = Button == mbLeft ? WM_LBUTTONUP : WM_RBUTTONUP;
  // Y goes into the high 16 bits and X into the low ones: X 15 and Y 19 give 19 * 65536 + 15 =
  // 1245199.
  const LPARAM point = static_cast<LPARAM>((static_cast<uint32_t>(p.Y) << 16) | static_cast<uint16_t>(p.X));
  // The link under the mouse: the run of characters of the link effect around Pos.
  const bool onLink = (FFormats[static_cast<size_t>(Pos)].Effects & CFE_LINK) != 0;
  // The run is measured before any handler is called, so all three notifications name the same
  // range even if a handler changes the text.
  int from = Pos;
  int to = Pos + 1;
  while (from > 0 && (FFormats[static_cast<size_t>(from - 1)].Effects & CFE_LINK)) --from;
  while (to < static_cast<int>(FDoc.size()) && (FFormats[static_cast<size_t>(to)].Effects & CFE_LINK)) ++to;
  auto notify = [&](UINT mouse) {
    if (!onLink || !(FEventMask & ENM_LINK)) return;
    ENLINK link;
    link.nmhdr.hwndFrom = Handle();
    link.nmhdr.code = EN_LINK;
    link.msg = mouse;
    link.wParam = (Shift & ssShift ? 0x4 : 0) | (Shift & ssCtrl ? 0x8 : 0);
    link.lParam = point;
    link.chrg.cpMin = from;
    link.chrg.cpMax = to;
    // SendMessage returns only after the window procedure has run, so the pointer to the local
    // `link` is valid for the whole call.
    SendMessage(Handle(), CN_NOTIFY, 0, reinterpret_cast<LPARAM>(&link));
  };
  notify(WM_MOUSEMOVE);
  if (OnMouseDown) OnMouseDown(this, Button, Shift, p.X, p.Y);
  // The length is tested again because the handlers called before may have shortened the text. A
  // right press leaves the selection as it is.
  if (Button == mbLeft && Pos <= static_cast<int>(FDoc.size())) SetSelection(Pos, Pos);
  notify(down);
  notify(up);
  if (OnMouseUp) OnMouseUp(this, Button, Shift, p.X, p.Y);
  if (Button == mbLeft) Click();
  return true;
}

}  // namespace qz::platform
