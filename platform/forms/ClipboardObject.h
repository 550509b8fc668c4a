// The class library's clipboard object and the pictures it exchanges.
//
// TClipboard wraps the clipboard of platform/win/Clipboard.h. Open and Close
// nest: the clipboard is opened by the first Open and closed by the last
// Close. Within one opening, the first text, bitmap or metafile set through
// the object (SetAsText, SetAsHandle, Assign) empties the clipboard before
// it is put there; later ones in the same opening add to it. Each call that
// is not inside an Open opens and closes around itself, so each such call is
// an opening of its own. Handing data to the clipboard with SetClipboardData
// directly empties nothing.
//
// TBitmap and TMetafile are the graphics of the class library, each owning
// one GDI object (bitmap or metafile). Assigning the clipboard to one of
// them takes a copy of the clipboard's picture; assigning one to the
// clipboard puts a copy there.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/Clipboard.h"

namespace qz::platform {

// "Cannot open clipboard" (another thread holds it).
class EClipboardException : public Exception { using Exception::Exception; };
// "Invalid graphic format" / "Bitmap image is not valid" (no such picture on the clipboard).
class EInvalidGraphic : public Exception { using Exception::Exception; };

class TClipboard;

enum TTransparentMode { tmAuto, tmFixed };

class TBitmap : public TObject {
 public:
  TBitmap() = default;
  ~TBitmap() override;
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  // The bitmap object (0 while empty); still owned by this TBitmap.
  HBITMAP Handle() const { return FHandle; }
  // Takes over `bitmap` (freeing the one held before).
  void SetHandle(HBITMAP bitmap);
  bool Empty() const { return FHandle == 0; }
  int32_t Width() const;
  int32_t Height() const;
  // A new picture width x height filled with white (empty for 0 x 0).
  void SetSize(int32_t width, int32_t height);
  // Fills the whole picture with `color` (Canvas.FillRect).
  void Fill(COLORREF color);
  COLORREF Pixel(int32_t x, int32_t y) const;
  // Loads the module's bitmap resource; raises EResNotFound
  // "Resource NAME not found" when there is none (the picture stays).
  void LoadFromResourceName(const std::string& module, const std::string& name);

  bool Transparent = false;
  TTransparentMode TransparentMode = tmAuto;
  // The colour left out when drawn transparently: with tmAuto the picture's
  // bottom-left pixel; setting it switches to tmFixed.
  COLORREF TransparentColor() const;
  void SetTransparentColor(COLORREF color);

  // Draws `source` with its top-left corner at x, y (Canvas.Draw), leaving
  // out its transparent colour when `source` is Transparent. Nothing when
  // either picture is empty.
  void Draw(int32_t x, int32_t y, const TBitmap& source);

  // Takes a copy of the clipboard's CF_BITMAP; raises EInvalidGraphic when it
  // holds none (the picture stays) and EClipboardException when it cannot be opened.
  void Assign(TClipboard& clipboard);
  // A copy of the picture for the clipboard: CF_BITMAP and a new bitmap
  // object the caller owns; raises EInvalidGraphic when empty.
  void SaveToClipboardFormat(UINT& format, intptr_t& data) const;

 private:
  HBITMAP FHandle = 0;
  COLORREF FTransparentColor = 0;
};

class TMetafile : public TObject {
 public:
  TMetafile() = default;
  ~TMetafile() override;
  TMetafile(const TMetafile&) = delete;
  TMetafile& operator=(const TMetafile&) = delete;

  // The metafile object (0 while empty); still owned by this TMetafile.
  HMETAFILE Handle() const { return FHandle; }
  bool Empty() const { return FHandle == 0; }
  // The recorded bytes ("" while empty) and the picture's extent.
  std::string Bits() const;
  int32_t Width() const { return FWidth; }
  int32_t Height() const { return FHeight; }
  // A new metafile from recorded bytes; empty again for "".
  void SetBits(const std::string& bits, int32_t width, int32_t height);

  // Takes a copy of the clipboard's CF_METAFILEPICT; raises EInvalidGraphic
  // when it holds none and EClipboardException when it cannot be opened.
  void Assign(TClipboard& clipboard);
  // CF_METAFILEPICT and a new global block (with a copy of the metafile)
  // the caller owns; raises EInvalidGraphic when empty.
  void SaveToClipboardFormat(UINT& format, intptr_t& data) const;

 private:
  HMETAFILE FHandle = 0;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
};

class TClipboard : public TObject {
 public:
  TClipboard() = default;
  ~TClipboard() override;

  // Opens the clipboard (or nests one level deeper); raises
  // EClipboardException "Cannot open clipboard" when another thread holds it.
  void Open();
  // Leaves one level; the last one closes the clipboard. Nothing when not open.
  void Close();
  // Empties the clipboard (an opening of its own unless inside Open).
  void Clear();
  bool HasFormat(UINT format) const;

  // The CF_TEXT data up to its first NUL ("" when there is none).
  std::string AsText();
  // Puts `text` on the clipboard as CF_TEXT (emptying it first, see above).
  void SetAsText(const std::string& text);
  // The data handle of `format` (still the clipboard's); 0 when absent.
  intptr_t GetAsHandle(UINT format);
  // Hands `data` to the clipboard under `format` (emptying it first, see
  // above); the clipboard owns it then. Raises EClipboardException when refused.
  void SetAsHandle(UINT format, intptr_t data);
  // Puts a copy of the picture on the clipboard (emptying it first, see above).
  void Assign(const TBitmap& bitmap);
  void Assign(const TMetafile& metafile);

  int32_t OpenCount() const { return FOpenRefCount; }

 private:
  // Empties the clipboard once per opening, before the first data set.
  void Adding();

  int32_t FOpenRefCount = 0;
  bool FEmptied = false;
};

// The process's clipboard object, made on first use and never freed.
TClipboard& Clipboard();

}  // namespace qz::platform
