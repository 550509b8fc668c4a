/*
 * Marks text in a rich edit as links and turns mouse presses on them into events. SetSelLink goes
 * through SetLinkFormat, which restyles text by a message to the control's window. CreateWnd has
 * to switch link notifications on before CNNotify can receive them; CNNotify then picks the event
 * by mouse button, checks the range, fetches its text and runs the event.
 */
#include "server/rules/editor/uRichEditWithLinks.h"

#include <vector>

namespace qz {

using namespace platform;

namespace {

// The link colour: blue as a Windows colour value (0x00BBGGRR).
constexpr COLORREF kLinkColor = 0xFF0000;

// A negative TColor stands for a system colour and not an RGB value; it becomes 0, black.
COLORREF ColorToRGB(TColor Color) { return Color < 0 ? 0 : static_cast<COLORREF>(Color); }

}  // namespace

void TTntRichEditWithLinks::SetLinkFormat(bool Link, WPARAM Scope) {
  CHARFORMAT2W format;
  format.dwMask = CFM_COLOR | CFM_LINK | CFM_UNDERLINE;
  if (Link) {
    format.dwEffects = CFE_LINK | CFE_UNDERLINE;
    format.crTextColor = kLinkColor;
  } else {
    format.dwEffects = 0;
    format.crTextColor = ColorToRGB(GetFont(*this).Color);
  }
  SendMessage(Handle(), EM_SETCHARFORMAT, Scope, reinterpret_cast<LPARAM>(&format));
}

void TTntRichEditWithLinks::SetSelLink(bool Link) { SetLinkFormat(Link, SCF_SELECTION); }

void TTntRichEditWithLinks::CreateWnd() {
  TTntRichEdit::CreateWnd();
  // The present mask is read first and ENM_LINK added to it, so notifications already switched on
  // stay on.
  const auto mask = static_cast<DWORD>(SendMessage(Handle(), EM_GETEVENTMASK, 0, 0));
  SendMessage(Handle(), EM_SETEVENTMASK, 0, static_cast<LPARAM>(mask | ENM_LINK));
}

void TTntRichEditWithLinks::CNNotify(TMessage& Message) {
  const auto* header = reinterpret_cast<const NMHDR*>(Message.LParam);
  if (!header || header->code != EN_LINK) {
    TTntRichEdit::CNNotify(Message);
    return;
  }
  Message.Result = 0;
  const auto& link = *reinterpret_cast<const ENLINK*>(Message.LParam);
  const TLinkClickedW* event = nullptr;
  if (link.msg == WM_LBUTTONDOWN && OnHyperlinkClicked)
    event = &OnHyperlinkClicked;
  else if (link.msg == WM_RBUTTONDOWN && OnHyperlinkRightClicked)
    event = &OnHyperlinkRightClicked;
  if (!event) return;
  const int cpMin = link.chrg.cpMin;
  const int cpMax = link.chrg.cpMax;
  // A range that names no text of the control calls nothing: the buffer
  // below would be sized from it.
  if (cpMin < 0 || cpMax <= cpMin || cpMax > GetTextLength()) return;
  // The control writes a terminating null after the text: a range from 5 to 9 needs 4 characters
  // plus that null and gets 6 elements.
  std::vector<char16_t> buffer(static_cast<size_t>(cpMax - cpMin) + 2, 0);
  TEXTRANGEW range;
  range.chrg = link.chrg;
  range.lpstrText = buffer.data();
  const auto copied = SendMessage(Handle(), EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
  const std::u16string text(buffer.data(), static_cast<size_t>(copied));
  (*event)(this, cpMin, cpMax, text);
}

}  // namespace qz
