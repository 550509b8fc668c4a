// A copy of what the user had on the clipboard, taken before the toolbar
// pastes a button picture through it and put back afterwards: the plain
// text, the rich text (the registered format "Rich Text Format", 8-bit up
// to its first NUL), the bitmap and the metafile picture. Other formats are
// not kept.
#pragma once

#include <memory>
#include <string>

#include "platform/forms/ClipboardObject.h"

namespace qz {

class TSaveClipboard : public platform::TObject {
 public:
  // An empty copy; registers "Rich Text Format".
  TSaveClipboard();
  // Frees the copy.
  ~TSaveClipboard() override;

  // Empties both texts and frees the bitmap and the metafile.
  void Clear();
  // Replaces the copy with the clipboard's current text, rich text, bitmap
  // and metafile; a picture that cannot be read is left out. Raises
  // EClipboardException when another thread holds the clipboard.
  void Save();
  // Puts the copy back in one opening of the clipboard: the text, bitmap
  // and metafile replace everything there (the first of them empties it),
  // the rich text is added after them. With nothing saved the clipboard is
  // left as it is. Raises EClipboardException when the clipboard cannot be
  // opened and EOSError (with the system's code) when it refuses the rich
  // text; the clipboard is closed in any case.
  void Restore();

  std::string Text;
  std::string RichText;
  std::unique_ptr<platform::TBitmap> Bitmap;      // none when absent
  std::unique_ptr<platform::TMetafile> Metafile;  // none when absent
  platform::UINT RichTextFormat = 0;
};

}  // namespace qz
