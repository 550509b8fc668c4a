/*
 * Exchanges bitmaps, metafiles and text with the clipboard, copying everything except what passes
 * through the raw handle calls. On the way out, the data is prepared first, then the clipboard is
 * emptied if this opening has not done so, and the new object is handed over. On the way in, the
 * clipboard's picture is copied while it is open, and only a successful copy replaces the one
 * held. An open count and an emptied flag, reset by the outermost opening, let several formats be
 * set together.
 */
#include "platform/forms/ClipboardObject.h"

#include <cstring>

#include "platform/forms/Forms.h"

namespace qz::platform {

namespace {

const char* const CannotOpenClipboard = "Cannot open clipboard";
const char* const InvalidGraphicFormat = "Unsupported clipboard format";
const char* const InvalidBitmap = "Bitmap image is not valid";

// Keeps the clipboard open for the life of one call of the object.
class TOpening {
 public:
  // If Open raises, this object was never constructed and its destructor does not run, so no
  // unmatched Close follows.
  explicit TOpening(TClipboard& clipboard) : FClipboard(clipboard) { FClipboard.Open(); }
  ~TOpening() { FClipboard.Close(); }
  TOpening(const TOpening&) = delete;
  TOpening& operator=(const TOpening&) = delete;

 private:
  TClipboard& FClipboard;
};

}  // namespace

// ---- TBitmap ----

TBitmap::~TBitmap() {
  if (FHandle) DeleteObject(FHandle);
}

void TBitmap::SetHandle(HBITMAP bitmap) {
  // Without the comparison, setting the handle already held would delete the bitmap being kept.
  if (FHandle && FHandle != bitmap) DeleteObject(FHandle);
  FHandle = bitmap;
}

int32_t TBitmap::Width() const {
  int32_t w = 0, h = 0;
  return FHandle && GetBitmapSize(FHandle, w, h) ? w : 0;
}

int32_t TBitmap::Height() const {
  int32_t w = 0, h = 0;
  return FHandle && GetBitmapSize(FHandle, w, h) ? h : 0;
}

void TBitmap::SetSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) {
    SetHandle(0);
    return;
  }
  // The new bitmap is made before the old one is freed, so a failure leaves the picture as it was.
  HBITMAP made = CreateFilledBitmap(width, height, RGB(255, 255, 255));
  if (!made) throw EInvalidGraphic(InvalidBitmap);
  SetHandle(made);
}

void TBitmap::Fill(COLORREF color) {
  if (!FHandle) return;
  HBITMAP filled = CreateFilledBitmap(Width(), Height(), color);
  if (!filled) return;
  DrawBitmap(FHandle, 0, 0, filled);
  DeleteObject(filled);
}

COLORREF TBitmap::Pixel(int32_t x, int32_t y) const {
  return GetBitmapPixel(FHandle, x, y);
}

void TBitmap::LoadFromResourceName(const std::string& module, const std::string& name) {
  HBITMAP loaded = LoadBitmap(module, name);
  if (!loaded) throw EResNotFound("Resource " + name + " not found");
  SetHandle(loaded);
}

COLORREF TBitmap::TransparentColor() const {
  if (TransparentMode == tmFixed) return FTransparentColor;
  // Rows count from 0 at the top, so a picture 16 high is read at row 15. The pixel is read anew
  // on each call and follows changes to the picture.
  return FHandle ? GetBitmapPixel(FHandle, 0, Height() - 1) : 0;
}

void TBitmap::SetTransparentColor(COLORREF color) {
  FTransparentColor = color;
  TransparentMode = tmFixed;
}

void TBitmap::Draw(int32_t x, int32_t y, const TBitmap& source) {
  if (!FHandle || !source.FHandle) return;
  DrawBitmap(FHandle, x, y, source.FHandle, source.Transparent, source.TransparentColor());
}

void TBitmap::Assign(TClipboard& clipboard) {
  TOpening opening(clipboard);
  HBITMAP held = HBITMAP(GetClipboardData(CF_BITMAP));
  HBITMAP copy = held ? CopyBitmap(held) : 0;
  if (!copy) throw EInvalidGraphic(InvalidBitmap);
  SetHandle(copy);
}

void TBitmap::SaveToClipboardFormat(UINT& format, intptr_t& data) const {
  HBITMAP copy = FHandle ? CopyBitmap(FHandle) : 0;
  if (!copy) throw EInvalidGraphic(InvalidBitmap);
  format = CF_BITMAP;
  data = copy;
}

// ---- TMetafile ----

TMetafile::~TMetafile() {
  if (FHandle) DeleteMetaFile(FHandle);
}

std::string TMetafile::Bits() const {
  return FHandle ? GetMetaFileBits(FHandle) : std::string();
}

void TMetafile::SetBits(const std::string& bits, int32_t width, int32_t height) {
  // Bytes that yield no metafile leave the object empty with extent 0 x 0, whereas a failed Assign
  // keeps the old picture.
  HMETAFILE made = bits.empty() ? 0 : SetMetaFileBitsEx(bits);
  if (FHandle) DeleteMetaFile(FHandle);
  FHandle = made;
  FWidth = made ? width : 0;
  FHeight = made ? height : 0;
}

void TMetafile::Assign(TClipboard& clipboard) {
  TOpening opening(clipboard);
  METAFILEPICT picture;
  HGLOBAL held = HGLOBAL(GetClipboardData(CF_METAFILEPICT));
  // The structure is filled only when the block can be read; a failed read also gives copy 0, so
  // the extents below are never taken from an unfilled structure.
  HMETAFILE copy = held && ReadMetaFilePictBlock(held, picture) ? CopyMetaFile(picture.hMF) : 0;
  if (!copy) throw EInvalidGraphic(InvalidGraphicFormat);
  if (FHandle) DeleteMetaFile(FHandle);
  FHandle = copy;
  FWidth = picture.xExt;
  FHeight = picture.yExt;
}

void TMetafile::SaveToClipboardFormat(UINT& format, intptr_t& data) const {
  HMETAFILE copy = FHandle ? CopyMetaFile(FHandle) : 0;
  if (!copy) throw EInvalidGraphic(InvalidGraphicFormat);
  METAFILEPICT picture;
  picture.mm = MM_ANISOTROPIC;
  picture.xExt = FWidth;
  picture.yExt = FHeight;
  picture.hMF = copy;
  HGLOBAL block = NewMetaFilePictBlock(picture);
  if (!block) {
    // The block would have carried the metafile's handle onwards; without it the copy has no other
    // owner and must be deleted here.
    DeleteMetaFile(copy);
    throw EInvalidGraphic(InvalidGraphicFormat);
  }
  format = CF_METAFILEPICT;
  data = block;
}

// ---- TClipboard ----

TClipboard::~TClipboard() {
  if (FOpenRefCount > 0) CloseClipboard();
}

void TClipboard::Open() {
  if (FOpenRefCount == 0) {
    if (!OpenClipboard(nullptr)) throw EClipboardException(CannotOpenClipboard);
    FEmptied = false;
  }
  ++FOpenRefCount;
}

void TClipboard::Close() {
  if (FOpenRefCount == 0) return;
  if (--FOpenRefCount == 0) CloseClipboard();
}

void TClipboard::Clear() {
  TOpening opening(*this);
  EmptyClipboard();
}

bool TClipboard::HasFormat(UINT format) const {
  return IsClipboardFormatAvailable(format);
}

// The Clear here nests inside the caller's opening (count 1, 2, 1), so the clipboard is not closed
// midway. A Clear called from outside leaves the flag as it was.
void TClipboard::Adding() {
  if (FOpenRefCount != 0 && !FEmptied) {
    Clear();
    FEmptied = true;
  }
}

std::string TClipboard::AsText() {
  TOpening opening(*this);
  HGLOBAL data = HGLOBAL(GetClipboardData(CF_TEXT));
  if (!data) return "";
  size_t size = GlobalSize(data);
  const char* text = static_cast<const char*>(GlobalLock(data));
  if (!text) return "";
  // The block may be larger than its text or hold no NUL, so the search stops at the block's size.
  // The copy must be taken before the unlock.
  std::string result(text, strnlen(text, size));
  GlobalUnlock(data);
  return result;
}

void TClipboard::SetAsText(const std::string& text) {
  TOpening opening(*this);
  // The text ends at its first NUL, as it does for the clipboard's readers.
  std::string cut = text.substr(0, strnlen(text.c_str(), text.size()));
  HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, cut.size() + 1);
  if (!data) throw EClipboardException(CannotOpenClipboard);
  char* to = static_cast<char*>(GlobalLock(data));
  std::memcpy(to, cut.c_str(), cut.size() + 1);
  GlobalUnlock(data);
  // Emptying waits until the block is ready, so a failed allocation leaves the old contents in
  // place.
  Adding();
  if (!SetClipboardData(CF_TEXT, data)) {
    GlobalFree(data);
    throw EClipboardException(CannotOpenClipboard);
  }
}

// Without an outer Open the clipboard is closed again by the time the caller has the handle, so a
// caller that reads the data keeps its own Open around both steps.
intptr_t TClipboard::GetAsHandle(UINT format) {
  TOpening opening(*this);
  return GetClipboardData(format);
}

void TClipboard::SetAsHandle(UINT format, intptr_t data) {
  TOpening opening(*this);
  Adding();
  // A refused handle is not freed here and stays with the caller, though the clipboard may already
  // have been emptied.
  if (!SetClipboardData(format, data)) throw EClipboardException(CannotOpenClipboard);
}

void TClipboard::Assign(const TBitmap& bitmap) {
  TOpening opening(*this);
  UINT format = 0;
  intptr_t data = 0;
  // An empty picture raises here, before Adding can discard what the clipboard holds.
  bitmap.SaveToClipboardFormat(format, data);
  Adding();
  if (!SetClipboardData(format, data)) {
    DeleteObject(data);
    throw EClipboardException(CannotOpenClipboard);
  }
}

void TClipboard::Assign(const TMetafile& metafile) {
  TOpening opening(*this);
  UINT format = 0;
  intptr_t data = 0;
  metafile.SaveToClipboardFormat(format, data);
  Adding();
  if (!SetClipboardData(format, data)) {
    METAFILEPICT picture;
    // The copied metafile is reachable only through the block, so it is read out and deleted
    // before the block is freed.
    if (ReadMetaFilePictBlock(data, picture)) DeleteMetaFile(picture.hMF);
    GlobalFree(data);
    throw EClipboardException(CannotOpenClipboard);
  }
}

TClipboard& Clipboard() {
  static TClipboard* clipboard = new TClipboard;
  return *clipboard;
}

}  // namespace qz::platform
