/*
 * Keeps the pictures that modules register, the bitmap objects made from them and a separate table
 * of metafiles, all in one process-wide State behind one lock. Registration fills the picture
 * list; loading copies a picture into the object table under a new handle, and the pixel and
 * drawing functions then work on that copy. Because the lock is not recursive, the helpers marked
 * "Lock held" leave locking to their callers. Failures are mostly reported by a zero, false or
 * empty result together with SetLastError.
 */
#include "platform/win/Bitmaps.h"

#include <map>
#include <mutex>

#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

struct Picture {
  // Module and Name are both empty for a bitmap made by CreateFilledBitmap.
  std::string Module;
  std::string Name;
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<COLORREF> Pixels;  // Width x Height, row by row from the top
};

struct State {
  std::mutex Lock;
  std::vector<Picture> Pictures;
  // Objects own full copies of their pictures, so replacing or clearing a registered picture
  // leaves loaded bitmaps as they were.
  std::map<HBITMAP, Picture> Objects;
  // Counts up and is not wound back when an object is freed, so a stale handle fails its lookup
  // instead of reaching a newer bitmap. Starting above 0 leaves 0 free to mean failure.
  HBITMAP Next = 0x100;
  std::map<HMETAFILE, std::string> Metafiles;
  // Counted apart from Next, so the first bitmap and the first metafile both get 0x100; a handle
  // means something only together with its kind.
  HMETAFILE NextMetafile = 0x100;
};

// Checked by CreateFilledBitmap only. The largest bitmap it allows has 4096 x 4096 = 16,777,216
// pixels of four bytes, or 64 MiB.
constexpr int32_t MaxBitmapSide = 4096;

// Also serves as the measure of how many pixels a size needs: 2 x 3 gives 6 values, and a zero or
// negative side gives none. The sides are widened to size_t before multiplying, so the product
// does not overflow 32 bits.
std::vector<COLORREF> BlackPixels(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return {};
  return std::vector<COLORREF>(size_t(width) * size_t(height), RGB(0, 0, 0));
}

// Lock held. The live bitmap behind a handle, or nullptr with ERROR_INVALID_HANDLE.
Picture* FindObject(State& s, HBITMAP bitmap) {
  // The pointer returned stays good while the lock is held: adding other entries to a std::map
  // does not move this one.
  auto it = s.Objects.find(bitmap);
  if (it == s.Objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

// The toolbar pictures: a 16 x 16 picture drawn from rows of letters, each
// letter one pixel: '.' the background (drawn transparently), others colours.
constexpr COLORREF ToolbarBackground = RGB(255, 0, 255);

COLORREF PaletteColor(char c) {
  switch (c) {
    case 'g': return RGB(0, 128, 0);      // green arrow
    case 'G': return RGB(0, 192, 64);     // light green
    case 'b': return RGB(0, 64, 160);     // blue arrow
    case 'B': return RGB(64, 128, 224);   // light blue
    case 'k': return RGB(32, 32, 32);     // handset outline
    case 'w': return RGB(255, 255, 255);  // highlight
    case 'r': return RGB(192, 0, 0);      // signal
    // Any letter not listed, '.' included, becomes background and so vanishes when the picture is
    // drawn transparently.
    default: return ToolbarBackground;
  }
}

const char* const SynchronizeRows[16] = {
    "................", "......gggg......", "....ggGGGGgg....", "...gGG....GGg...",
    "..gG........g...", "..g.......gggg..", ".gG........gg...", ".g..............",
    "..............b.", "...bb........Bb.", "..bbbb.......b..", "...b........Bb..",
    "...bBB....BBb...", "....bbBBBBbb....", "......bbbb......", "................",
};

const char* const DialViaRows[16] = {
    "................", "..kkk...........", ".kwwk......r....", ".kwwk....r..r...",
    ".kwk....r.r..r..", ".kwk.....r.r.r..", ".kwk.......r.r..", "..kwk...........",
    "..kwk...........", "...kwk..........", "....kwkk..kkk...", ".....kwwkkwwwk..",
    "......kkwwwwwk..", "........kkkkk...", "................", "................",
};

// Flattens the rows top to bottom into 16 x 16 = 256 values. Each row must have at least 16
// letters, as its length is not checked.
std::vector<COLORREF> PicturePixels(const char* const rows[16]) {
  std::vector<COLORREF> pixels;
  pixels.reserve(256);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) pixels.push_back(PaletteColor(rows[y][x]));
  return pixels;
}

State& S() {
  // Allocated once and not freed, so bitmaps can still be used while other static objects are
  // being destroyed at exit.
  static State* s = new State;
  return *s;
}

// Lock held.
Picture* FindPicture(State& s, const std::string& module, const std::string& name) {
  // The pointer found here lasts only until the list grows or is erased from, so callers use it
  // before they let the lock go.
  for (Picture& p : s.Pictures)
    if (SameText(p.Module, module) && SameText(p.Name, name)) return &p;
  return nullptr;
}

}  // namespace

void RegisterModuleBitmap(const std::string& module, const std::string& name, int32_t width, int32_t height) {
  RegisterModuleBitmapPixels(module, name, width, height, BlackPixels(width, height));
}

void RegisterModuleBitmapPixels(const std::string& module, const std::string& name, int32_t width, int32_t height,
                                const std::vector<COLORREF>& pixels) {
  // A mismatch is dropped silently, with no error set: a 16 x 16 picture needs exactly 256 values.
  if (pixels.size() != BlackPixels(width, height).size()) return;
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // Replacing keeps the entry's place in the list and the spelling of its first registration,
  // which is what ModuleBitmapNames reports.
  if (Picture* p = FindPicture(s, module, name)) {
    p->Width = width;
    p->Height = height;
    p->Pixels = pixels;
    return;
  }
  s.Pictures.push_back(Picture{module, name, width, height, pixels});
}

void RegisterToolbarPictures(const std::string& module) {
  RegisterModuleBitmapPixels(module, "SYNCHRONIZE", 16, 16, PicturePixels(SynchronizeRows));
  RegisterModuleBitmapPixels(module, "DIALVIA", 16, 16, PicturePixels(DialViaRows));
}

COLORREF GetSysColor(int element) {
  // RGB(240, 240, 240) packs to 0xF0F0F0, red in the lowest byte.
  return element == COLOR_BTNFACE ? RGB(240, 240, 240) : 0;
}

void ClearModuleBitmaps(const std::string& module) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::erase_if(s.Pictures, [&module](const Picture& p) { return SameText(p.Module, module); });
}

std::vector<std::string> ModuleBitmapNames(const std::string& module) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  std::vector<std::string> names;
  for (const Picture& p : s.Pictures)
    if (SameText(p.Module, module)) names.push_back(p.Name);
  return names;
}

bool HasModuleBitmap(const std::string& module, const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return FindPicture(s, module, name) != nullptr;
}

HBITMAP LoadBitmap(const std::string& module, const std::string& name) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindPicture(s, module, name);
  if (!p) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  HBITMAP h = s.Next++;
  // Each load makes an object of its own, so drawing on one does not alter the registered picture
  // or another load of it.
  s.Objects[h] = *p;
  return h;
}

BOOL GetBitmapSize(HBITMAP bitmap, int32_t& width, int32_t& height) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Objects.find(bitmap);
  if (it == s.Objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The outputs are written only on success; a failed call leaves the caller's values alone.
  width = it->second.Width;
  height = it->second.Height;
  return true;
}

std::string GetBitmapName(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Objects.find(bitmap);
  // An unnamed bitmap and a dead handle both give "", and no error is set to tell them apart.
  return it == s.Objects.end() ? std::string() : it->second.Name;
}

BOOL DeleteObject(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  // Freeing a handle a second time lands here, as the first call removed it.
  if (s.Objects.erase(bitmap) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

size_t LiveBitmapCount() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Objects.size();
}

HBITMAP CreateFilledBitmap(int32_t width, int32_t height, COLORREF color) {
  // Tested before the lock is taken and before any memory is asked for.
  if (width < 1 || height < 1 || width > MaxBitmapSide || height > MaxBitmapSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  HBITMAP h = s.Next++;
  s.Objects[h] = Picture{"", "", width, height, std::vector<COLORREF>(size_t(width) * size_t(height), color)};
  return h;
}

HBITMAP CopyBitmap(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindObject(s, bitmap);
  if (!p) return 0;
  Picture copy = *p;
  HBITMAP h = s.Next++;
  s.Objects[h] = std::move(copy);
  return h;
}

COLORREF GetBitmapPixel(HBITMAP bitmap, int32_t x, int32_t y) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindObject(s, bitmap);
  // Coordinates outside the bitmap set no error, unlike in SetBitmapPixel; a dead handle has
  // already set ERROR_INVALID_HANDLE in FindObject.
  if (!p || x < 0 || y < 0 || x >= p->Width || y >= p->Height) return CLR_INVALID;
  // Row-major index: in a bitmap 16 wide, x = 3 and y = 2 give 2 * 16 + 3 = 35.
  return p->Pixels[size_t(y) * size_t(p->Width) + size_t(x)];
}

BOOL SetBitmapPixel(HBITMAP bitmap, int32_t x, int32_t y, COLORREF color) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindObject(s, bitmap);
  if (!p) return false;
  if (x < 0 || y < 0 || x >= p->Width || y >= p->Height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  p->Pixels[size_t(y) * size_t(p->Width) + size_t(x)] = color;
  return true;
}

std::vector<COLORREF> GetBitmapPixels(HBITMAP bitmap) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* p = FindObject(s, bitmap);
  return p ? p->Pixels : std::vector<COLORREF>();
}

BOOL DrawBitmap(HBITMAP dest, int32_t x, int32_t y, HBITMAP source, bool transparent, COLORREF transparentColor) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  Picture* d = FindObject(s, dest);
  Picture* src = FindObject(s, source);
  if (!d || !src) return false;
  // Drawing a bitmap onto itself reads from a copy.
  const std::vector<COLORREF> from = src->Pixels;
  const int32_t sw = src->Width, sh = src->Height;
  for (int32_t sy = 0; sy < sh; ++sy) {
    // Summed in 64 bits, because an offset near the int32_t limit plus sy would overflow.
    int64_t dy = int64_t(y) + sy;
    if (dy < 0 || dy >= d->Height) continue;
    for (int32_t sx = 0; sx < sw; ++sx) {
      int64_t dx = int64_t(x) + sx;
      // Clips pixel by pixel: a source 16 wide drawn at x = -4 onto a bitmap 10 wide puts its
      // columns 4 to 13 in columns 0 to 9. A source wholly outside draws nothing and still returns
      // True.
      if (dx < 0 || dx >= d->Width) continue;
      COLORREF c = from[size_t(sy) * size_t(sw) + size_t(sx)];
      if (transparent && c == transparentColor) continue;
      d->Pixels[size_t(dy) * size_t(d->Width) + size_t(dx)] = c;
    }
  }
  return true;
}

HMETAFILE SetMetaFileBitsEx(const std::string& bits) {
  // Since empty bits are refused, an empty result from GetMetaFileBits can only mean a dead
  // handle.
  if (bits.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  HMETAFILE h = s.NextMetafile++;
  s.Metafiles[h] = bits;
  return h;
}

std::string GetMetaFileBits(HMETAFILE metafile) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Metafiles.find(metafile);
  if (it == s.Metafiles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return "";
  }
  return it->second;
}

HMETAFILE CopyMetaFile(HMETAFILE metafile) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  auto it = s.Metafiles.find(metafile);
  if (it == s.Metafiles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::string bits = it->second;
  HMETAFILE h = s.NextMetafile++;
  // The copy owns its bytes, so either metafile can be deleted without touching the other.
  s.Metafiles[h] = std::move(bits);
  return h;
}

BOOL DeleteMetaFile(HMETAFILE metafile) {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  if (s.Metafiles.erase(metafile) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

size_t LiveMetaFileCount() {
  State& s = S();
  std::lock_guard<std::mutex> guard(s.Lock);
  return s.Metafiles.size();
}

}  // namespace qz::platform
