// The rules editor's rich edit with links: a wide rich edit whose text can
// carry the link effect, and which reports presses on link text.
//
// SetLinkFormat / SetSelLink mark text as a link (link and underline, blue)
// or plain again (no effects, the font's colour). When the control's window
// is made, link notifications are switched on in its event mask. A press of
// the left button on a link runs OnHyperlinkClicked, of the right button
// OnHyperlinkRightClicked, each with the link's range [cpMin, cpMax) and its
// text; an unassigned event, any other mouse message and a range that is
// empty, reversed or past the text run nothing. An exception of the event
// handler goes to the caller of the notification.
#pragma once

#include <functional>
#include <string>

#include "platform/forms/RichEdit.h"

namespace qz {

using TLinkClickedW =
    std::function<void(platform::TObject* Sender, int cpMin, int cpMax, const std::u16string& lpstrText)>;

class TTntRichEditWithLinks : public platform::TTntRichEdit {
 public:
  using TTntRichEdit::TTntRichEdit;

  // Formats the text Scope selects (SCF_SELECTION, SCF_ALL, SCF_DEFAULT)
  // under the mask colour, link and underline.
  void SetLinkFormat(bool Link, platform::WPARAM Scope);
  // SetLinkFormat(Link, SCF_SELECTION).
  void SetSelLink(bool Link);

  TLinkClickedW OnHyperlinkClicked;
  TLinkClickedW OnHyperlinkRightClicked;

 protected:
  // The inherited window, then ENM_LINK added to the event mask.
  void CreateWnd() override;
  // EN_LINK is handled here; every other notification goes to the inherited handler.
  void CNNotify(platform::TMessage& Message) override;
};

}  // namespace qz
