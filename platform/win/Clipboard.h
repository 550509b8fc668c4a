// The clipboard and global memory, as the Windows API offers them.
//
// Global memory blocks (HGLOBAL) are numbered handles onto byte buffers of
// a fixed size; GlobalLock gives the buffer's address (stable until freed).
//
// There is one clipboard per process. A thread opens it (OpenClipboard),
// reads or sets data per format and closes it again; while one thread has
// it open, another cannot open it. Setting data for a format replaces that
// format's data and empties nothing else; only EmptyClipboard (while open)
// frees every format. The clipboard owns what it is given: global memory,
// for CF_BITMAP a bitmap object (platform/win/Bitmaps.h), for
// CF_METAFILEPICT global memory holding a METAFILEPICT whose metafile it
// deletes along with the memory. Data handles read from it stay the
// clipboard's. Formats above 0xC000 are registered by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/Bitmaps.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

using HGLOBAL = intptr_t;
using HWND = void*;

// Standard formats the stand-in knows.
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_METAFILEPICT = 3;

// GlobalAlloc flags (every block is movable and shareable here; the flags are kept).
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GMEM_SHARE = 0x2000;

constexpr DWORD ERROR_CLIPBOARD_NOT_OPEN = 1418;

// Mapping mode of a metafile picture.
constexpr int32_t MM_ANISOTROPIC = 8;

// What CF_METAFILEPICT data holds. Stored in a global block as four
// little-endian 64-bit fields in this order.
struct METAFILEPICT {
  int32_t mm = MM_ANISOTROPIC;
  int32_t xExt = 0;
  int32_t yExt = 0;
  HMETAFILE hMF = 0;
};
constexpr size_t METAFILEPICT_SIZE = 32;

// ---- global memory ----
// A new block of `bytes` bytes (zeroed); 0 (ERROR_NOT_ENOUGH_MEMORY) above 64 MiB.
HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
// The block's address and one more lock; nullptr (ERROR_INVALID_HANDLE) for a dead handle.
void* GlobalLock(HGLOBAL memory);
// One lock less; False when no lock remains (last error 0, as Windows) or the handle is dead.
BOOL GlobalUnlock(HGLOBAL memory);
// Frees the block: 0 on success, `memory` itself (ERROR_INVALID_HANDLE) for a dead handle.
HGLOBAL GlobalFree(HGLOBAL memory);
// The block's size; 0 for a dead handle.
size_t GlobalSize(HGLOBAL memory);
// Blocks not yet freed (those the clipboard owns included).
size_t LiveGlobalCount();

// A METAFILEPICT written into a new global block (the caller owns it, and
// through it the metafile once the block goes to the clipboard); 0 on failure.
HGLOBAL NewMetaFilePictBlock(const METAFILEPICT& picture);
// Reads the METAFILEPICT of a block; False when the handle is dead or too small.
BOOL ReadMetaFilePictBlock(HGLOBAL memory, METAFILEPICT& picture);

// ---- formats ----
// The number of a named format (0xC000 upwards, the same number for the same
// name without regard to ASCII case); 0 (ERROR_INVALID_PARAMETER) for "".
UINT RegisterClipboardFormat(const std::string& name);
// The name of a registered format; "" for standard and unknown numbers.
std::string GetClipboardFormatName(UINT format);

// ---- the clipboard ----
// Opens the clipboard for the calling thread (True also when it already
// holds it); False (ERROR_ACCESS_DENIED) while another thread holds it.
BOOL OpenClipboard(HWND owner);
// Closes it; False (ERROR_CLIPBOARD_NOT_OPEN) when the caller does not hold it.
BOOL CloseClipboard();
// Frees every format's data; False (ERROR_CLIPBOARD_NOT_OPEN) when not open by the caller.
BOOL EmptyClipboard();
// Hands `data` to the clipboard under `format` (freeing that format's old
// data); returns `data`. 0 with ERROR_CLIPBOARD_NOT_OPEN when the caller has
// not opened it, ERROR_INVALID_HANDLE when `data` is no live object of the
// kind the format needs (the caller keeps it then).
intptr_t SetClipboardData(UINT format, intptr_t data);
// The data handle of `format` (still the clipboard's); 0 when the format is
// absent, or with ERROR_CLIPBOARD_NOT_OPEN when the caller has not opened it.
intptr_t GetClipboardData(UINT format);
// Whether the clipboard holds `format`; needs no opening.
BOOL IsClipboardFormatAvailable(UINT format);
// How many formats it holds.
int32_t CountClipboardFormats();
// The formats it holds, in the order they were first set since the last emptying.
std::vector<UINT> ClipboardFormats();
// Incremented by every emptying and every SetClipboardData.
DWORD GetClipboardSequenceNumber();

// For tests: frees every format's data and drops any thread's opening
// (registered format numbers stay, as they do for a session).
void ResetClipboard();

}  // namespace qz::platform
