// Named bitmap resources of the program's modules. A module (the add-in
// library "QZOutlook", the installer, ...) registers its pictures at
// start-up by name with their size; LoadBitmap then gives a bitmap object
// for a name, as the resource loader does. Module and resource names
// compare without regard to ASCII letter case; registering a name again
// replaces its picture (bitmaps loaded before keep theirs).
//
// Bitmap objects are GDI handles: small positive numbers, freed with
// DeleteObject. Any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

namespace qz::platform {

using HBITMAP = intptr_t;

constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// Registers (or replaces) the picture `name` of `module`, width x height pixels.
void RegisterModuleBitmap(const std::string& module, const std::string& name, int32_t width, int32_t height);
// Forgets every picture of `module`.
void ClearModuleBitmaps(const std::string& module);
// The names `module` registered, in order of first registration.
std::vector<std::string> ModuleBitmapNames(const std::string& module);
bool HasModuleBitmap(const std::string& module, const std::string& name);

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

}  // namespace qz::platform
