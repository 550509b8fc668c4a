// The rich edit control of the headless forms layer and its wide (TntWare)
// variant.
//
// The document is UTF-16 text in which a line break is one character (CR):
// character positions, the selection and text ranges count it once, as the
// rich edit control does, and a surrogate pair counts two. Text (GetText)
// shows line breaks as CR LF; a text set with CR LF, CR or LF line ends
// becomes one line break each.
//
// Every character carries a character format (effects and colour). A format
// is applied under a mask (EM_SETCHARFORMAT): only the parts the mask names
// change. Text inserted at the caret (typing, SetSelText) takes the
// insertion format: the one last set for an empty selection (SCF_SELECTION)
// when the caret has not moved since, else that of the character before the
// caret (the default format at the start). Text set as a whole or added as a
// line takes the default format.
//
// The control's window answers the rich edit messages below (SendMessage to
// Handle): event mask, character formats, selection and text ranges. Change
// and selection notifications (OnChange, OnSelectionChange) run only while
// the event mask holds ENM_CHANGE / ENM_SELCHANGE. With ENM_LINK, the mouse
// over text of the link effect sends the control a link notification
// (CN_NOTIFY with EN_LINK, the range of the link under the mouse): one for
// the mouse move, then one each for the button going down and up.
//
// The window is made on first use (HandleNeeded): CreateWnd runs once then,
// and sets the event mask to ENM_CHANGE | ENM_SELCHANGE | ENM_PROTECTED.
// Subclasses override CreateWnd (calling it first) and CNNotify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls2.h"

namespace qz::platform {

using COLORREF = uint32_t;
using LONG = int32_t;

constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT CN_NOTIFY = 0xBC00 + WM_NOTIFY;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;

// Rich edit messages.
constexpr UINT EM_EXGETSEL = WM_USER + 52;   // LParam: CHARRANGE* filled
constexpr UINT EM_EXSETSEL = WM_USER + 55;   // LParam: const CHARRANGE* (cpMax -1: to the end)
constexpr UINT EM_GETEVENTMASK = WM_USER + 59;
constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;  // WParam: scope; LParam: const CHARFORMAT2W*
constexpr UINT EM_SETEVENTMASK = WM_USER + 69;   // LParam: the new mask; Result: the old one
constexpr UINT EM_GETTEXTRANGE = WM_USER + 75;   // LParam: TEXTRANGEW*; Result: characters copied

// Scopes of EM_SETCHARFORMAT.
constexpr WPARAM SCF_DEFAULT = 0x0000;
constexpr WPARAM SCF_SELECTION = 0x0001;
constexpr WPARAM SCF_ALL = 0x0004;

// Mask bits and effects of a character format.
constexpr DWORD CFM_BOLD = 0x00000001;
constexpr DWORD CFM_ITALIC = 0x00000002;
constexpr DWORD CFM_UNDERLINE = 0x00000004;
constexpr DWORD CFM_LINK = 0x00000020;
constexpr DWORD CFM_COLOR = 0x40000000;
constexpr DWORD CFE_BOLD = CFM_BOLD;
constexpr DWORD CFE_ITALIC = CFM_ITALIC;
constexpr DWORD CFE_UNDERLINE = CFM_UNDERLINE;
constexpr DWORD CFE_LINK = CFM_LINK;

// Event mask bits.
constexpr DWORD ENM_CHANGE = 0x00000001;
constexpr DWORD ENM_PROTECTED = 0x00200000;
constexpr DWORD ENM_SELCHANGE = 0x00080000;
constexpr DWORD ENM_LINK = 0x04000000;

// Notification codes.
constexpr UINT EN_LINK = 0x070B;

struct CHARRANGE {
  LONG cpMin = 0;
  LONG cpMax = 0;
};

struct TEXTRANGEW {
  CHARRANGE chrg;
  char16_t* lpstrText = nullptr;  // room for the range and a terminating 0
};

struct CHARFORMAT2W {
  UINT cbSize = sizeof(CHARFORMAT2W);
  DWORD dwMask = 0;
  DWORD dwEffects = 0;
  COLORREF crTextColor = 0;
};

struct NMHDR {
  HWND hwndFrom = nullptr;
  uintptr_t idFrom = 0;
  UINT code = 0;
};

// A link notification: the mouse message over the link and the link's range.
struct ENLINK {
  NMHDR nmhdr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  CHARRANGE chrg;
};

// The format of one character.
struct TRichCharFormat {
  DWORD Effects = 0;
  COLORREF Color = 0;
  bool operator==(const TRichCharFormat&) const = default;
};

class TCustomRichEdit : public TWinControl {
 public:
  explicit TCustomRichEdit(TComponent* owner);

  // Makes the window when it was not made yet (CreateWnd once).
  void HandleNeeded();

  // ---- text
  // Characters of the document (a line break counts one).
  int GetTextLength();
  // Characters [From, To) of the document; To -1 or past the end: to the
  // end. Empty for a range that is empty, reversed or starts past the end.
  std::u16string GetTextRange(int From, int To);
  // Lines of the document (separated by line breaks; an empty document has none).
  int LineCount();
  std::u16string GetLine(int Index);
  // Appends Text as a new line (after a line break when the document is not
  // empty), in the default format.
  void AddLine(const std::u16string& Text);
  // Empties the document.
  void Clear();
  // The line holding position Pos (0-based; past the end: the last line) and
  // the position at which a line begins (-1 for a line that does not exist).
  int LineFromChar(int Pos);
  int LineIndex(int Line);

  // ---- selection
  int GetSelStart();
  int GetSelLength();
  // Both kept within the document; a new selection forgets the insertion format.
  void SetSelStart(int Start);
  void SetSelLength(int Length);
  void SelectAll();
  std::u16string GetSelText();
  // Replaces the selection with Text in the insertion format; the caret
  // ends after it (allowed when ReadOnly, as for the program).
  void SetSelText(const std::u16string& Text);

  // ---- formats
  // The format of the character at Pos (the default format past the end).
  TRichCharFormat GetCharFormat(int Pos);
  // The format new text takes at the caret now.
  TRichCharFormat GetInsertionFormat();
  TRichCharFormat GetDefaultFormat();

  bool GetReadOnly() const;
  void SetReadOnly(bool value);
  // Nesting; only counted (nothing is drawn).
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const;

  // The user presses a mouse button over character Pos (its cell's middle),
  // holding Shift: the focus comes to the control, OnMouseDown, the caret
  // moves to Pos (left button), the link notifications when the character
  // has the link effect and ENM_LINK is on, OnMouseUp, and for the left
  // button OnClick. False when the control is not reachable or Pos is not
  // a character of the document.
  bool UserPressChar(int Pos, TMouseButton Button, TShiftState Shift = 0);
  // Typing replaces the selection when not ReadOnly; Backspace deletes.
  bool UserInput(const std::u16string& value) override;
  // ReadOnly and the events besides the inherited ones.
  void AssignPublished(const TControl& Source) override;

  TNotifyEvent OnChange;
  TNotifyEvent OnSelectionChange;

 protected:
  // Makes the window: sets the event mask (see above).
  virtual void CreateWnd();
  // The control's notifications (CN_NOTIFY); nothing here (Result 0).
  virtual void CNNotify(TMessage& Message);
  void DefaultHandler(TMessage& message) override;
  void TextChanged() override;
  void CharTyped(char16_t ch) override;
  // Left/Right by one character, Home/End to the line's start/end, Up/Down
  // to the same column of the line above/below.
  void KeyDown(WORD& key, TShiftState shift) override;
  // The position as a point of the client area: 6 pixels a column, 13 a line.
  TPoint CharPoint(int Pos);

 private:
  // The document anew from the control's text, in the default format.
  void Rebuild();
  void Replace(int Start, int Length, const std::u16string& Text, const TRichCharFormat& Format);
  // Writes the document back as the control's text (CR LF line breaks).
  void Publish();
  void SetSelection(int Start, int End);
  void Changed();
  void ApplyFormat(WPARAM Scope, const CHARFORMAT2W& Format);
  bool FCreated = false;
  bool FPublishing = false;
  std::u16string FDoc;
  std::vector<TRichCharFormat> FFormats;
  TRichCharFormat FDefault;
  bool FHasInsertion = false;
  TRichCharFormat FInsertion;
  int FSelStart = 0;
  int FSelEnd = 0;
  DWORD FEventMask = 0;
  bool FReadOnly = false;
  int FUpdateCount = 0;
};

class TRichEdit : public TCustomRichEdit {
 public:
  using TCustomRichEdit::TCustomRichEdit;
};

class TTntRichEdit : public TCustomRichEdit {
 public:
  using TCustomRichEdit::TCustomRichEdit;
};

}  // namespace qz::platform
