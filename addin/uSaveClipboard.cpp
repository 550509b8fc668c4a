#include "addin/uSaveClipboard.h"

#include <cstring>

namespace qz {

using namespace platform;

namespace {

const char* const RichTextFormatName = "Rich Text Format";

// Opens the class library's clipboard for one scope; closed on any way out.
class TClipboardOpening {
 public:
  TClipboardOpening() { Clipboard().Open(); }
  ~TClipboardOpening() { Clipboard().Close(); }
  TClipboardOpening(const TClipboardOpening&) = delete;
  TClipboardOpening& operator=(const TClipboardOpening&) = delete;
};

}  // namespace

TSaveClipboard::TSaveClipboard() {
  Clear();
  RichTextFormat = RegisterClipboardFormat(RichTextFormatName);
}

TSaveClipboard::~TSaveClipboard() {
  Clear();
}

void TSaveClipboard::Clear() {
  Text.clear();
  RichText.clear();
  Bitmap.reset();
  Metafile.reset();
}

void TSaveClipboard::Save() {
  Clear();
  TClipboard& clipboard = Clipboard();
  if (clipboard.HasFormat(CF_TEXT)) Text = clipboard.AsText();
  if (RichTextFormat != 0 && clipboard.HasFormat(RichTextFormat)) {
    TClipboardOpening opening;
    HGLOBAL data = HGLOBAL(GetClipboardData(RichTextFormat));
    if (data != 0) {
      size_t size = GlobalSize(data);
      if (const char* bytes = static_cast<const char*>(GlobalLock(data))) {
        // Up to the first NUL, and never past the block.
        RichText.assign(bytes, strnlen(bytes, size));
        GlobalUnlock(data);
      }
    }
  }
  if (clipboard.HasFormat(CF_BITMAP)) {
    auto bitmap = std::make_unique<TBitmap>();
    try {
      bitmap->Assign(clipboard);
      Bitmap = std::move(bitmap);
    } catch (const Exception&) {
    }
  }
  if (clipboard.HasFormat(CF_METAFILEPICT)) {
    auto metafile = std::make_unique<TMetafile>();
    try {
      metafile->Assign(clipboard);
      Metafile = std::move(metafile);
    } catch (const Exception&) {
    }
  }
}

void TSaveClipboard::Restore() {
  TClipboard& clipboard = Clipboard();
  TClipboardOpening opening;
  if (!Text.empty()) clipboard.SetAsText(Text);
  if (Bitmap) clipboard.Assign(*Bitmap);
  if (Metafile) clipboard.Assign(*Metafile);
  // The rich text goes last: the first text or picture set in this opening
  // empties the clipboard, and would take rich text handed over before it.
  if (!RichText.empty()) {
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, RichText.size() + 1);
    if (data == 0) throw EOSError("Out of memory for the rich text", GetLastError());
    char* to = static_cast<char*>(GlobalLock(data));
    std::memcpy(to, RichText.c_str(), RichText.size() + 1);
    GlobalUnlock(data);
    if (SetClipboardData(RichTextFormat, data) == 0) {
      DWORD code = GetLastError();
      GlobalFree(data);
      throw EOSError("The clipboard refused the rich text", code);
    }
  }
}

}  // namespace qz
