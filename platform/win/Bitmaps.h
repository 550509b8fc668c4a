// Named bitmap resources of the program's modules. A module (the add-in
// library "QZOutlook", the installer, ...) registers its pictures at
// start-up by name with their size; LoadBitmap then gives a bitmap object
// for a name, as the resource loader does. Module and resource names
// compare without regard to ASCII letter case; registering a name again
// replaces its picture (bitmaps loaded before keep theirs).
//
// Bitmap objects are GDI handles: small positive numbers, freed with
// DeleteObject. Any thread may use them. A bitmap holds its pixels (24 bits,
// COLORREF values); a picture registered by size only is black. Drawing one
// bitmap onto another copies pixels, skipping those of the transparent
// colour when asked to.
//
// Metafile objects (HMETAFILE) are GDI handles of a table of their own: a
// metafile is the recorded bytes it was made from, freed with DeleteMetaFile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace qz::platform {

using HBITMAP = intptr_t;
using HMETAFILE = intptr_t;
using COLORREF = uint32_t;

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
// The button face, as GetSysColor reports it.
constexpr int COLOR_BTNFACE = 15;

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Registers (or replaces) the picture `name` of `module`, width x height pixels.
void RegisterModuleBitmap(const std::string& module, const std::string& name, int32_t width, int32_t height);
// Forgets every picture of `module`.
void ClearModuleBitmaps(const std::string& module);
// The names `module` registered, in order of first registration.
std::vector<std::string> ModuleBitmapNames(const std::string& module);
bool HasModuleBitmap(const std::string& module, const std::string& name);

// Registers (or replaces) a picture with its pixels, row by row from the
// top; `pixels` must hold width x height values (else nothing is registered).
void RegisterModuleBitmapPixels(const std::string& module, const std::string& name, int32_t width, int32_t height,
                                const std::vector<COLORREF>& pixels);
// Registers the add-in's own 16 x 16 toolbar pictures "SYNCHRONIZE" and
// "DIALVIA" under `module`. Each has a background of one colour that fills
// its bottom-left pixel and its corners, so it can be drawn transparently.
void RegisterToolbarPictures(const std::string& module);

// The system colour of an element (COLOR_BTNFACE: RGB(240, 240, 240));
// 0 for elements the stand-in does not know.
COLORREF GetSysColor(int element);

// A new bitmap object of the picture; 0 (ERROR_RESOURCE_NAME_NOT_FOUND)
// when the module has no such picture. The caller frees it with DeleteObject.
HBITMAP LoadBitmap(const std::string& module, const std::string& name);
// The size of a live bitmap object; False (ERROR_INVALID_HANDLE) for any other.
BOOL GetBitmapSize(HBITMAP bitmap, int32_t& width, int32_t& height);
// The resource name a bitmap was loaded from ("" for none).
std::string GetBitmapName(HBITMAP bitmap);
// Frees a bitmap object; False (ERROR_INVALID_HANDLE) when it is not live.
BOOL DeleteObject(HBITMAP bitmap);
// Bitmap objects not yet freed.
size_t LiveBitmapCount();

// A new unnamed bitmap width x height filled with `color`; 0
// (ERROR_INVALID_PARAMETER) for a size below 1 or above 4096. Freed with DeleteObject.
HBITMAP CreateFilledBitmap(int32_t width, int32_t height, COLORREF color);
// A new bitmap object with the same pixels and name; 0 (ERROR_INVALID_HANDLE)
// when `bitmap` is not live. The caller frees it.
HBITMAP CopyBitmap(HBITMAP bitmap);
// The pixel at x, y (0, 0 is top left); CLR_INVALID outside the bitmap or
// for a handle that is not live.
COLORREF GetBitmapPixel(HBITMAP bitmap, int32_t x, int32_t y);
// Sets one pixel; False outside the bitmap or for a handle that is not live.
BOOL SetBitmapPixel(HBITMAP bitmap, int32_t x, int32_t y, COLORREF color);
// All pixels row by row from the top (empty for a handle that is not live).
std::vector<COLORREF> GetBitmapPixels(HBITMAP bitmap);
// Copies `source` onto `dest` with its top-left corner at x, y, clipped to
// dest; with `transparent` the source's pixels of `transparentColor` are left
// out. False (ERROR_INVALID_HANDLE) when either handle is not live.
BOOL DrawBitmap(HBITMAP dest, int32_t x, int32_t y, HBITMAP source, bool transparent = false,
                COLORREF transparentColor = 0);

// A new metafile object holding `bits` (the recorded drawing); 0
// (ERROR_INVALID_PARAMETER) for empty bits. Freed with DeleteMetaFile.
HMETAFILE SetMetaFileBitsEx(const std::string& bits);
// The recorded bytes of a live metafile; "" (ERROR_INVALID_HANDLE) for any other.
std::string GetMetaFileBits(HMETAFILE metafile);
// A new metafile with the same bytes; 0 (ERROR_INVALID_HANDLE) when not live.
HMETAFILE CopyMetaFile(HMETAFILE metafile);
// Frees a metafile; False (ERROR_INVALID_HANDLE) when it is not live.
BOOL DeleteMetaFile(HMETAFILE metafile);
// Metafile objects not yet freed.
size_t LiveMetaFileCount();

}  // namespace qz::platform
