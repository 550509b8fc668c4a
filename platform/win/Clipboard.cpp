/*
 * Provides global memory blocks and a clipboard that holds handles to them or to bitmaps. A thread
 * opens the clipboard, empties it, sets data and closes it; the clipboard then owns what was set
 * and frees it on replacement or emptying. Blocks and clipboard each have a process-wide state
 * with its own lock. Clipboard calls take the block or bitmap lock while holding theirs, so code
 * under those locks must not call back into the clipboard, or two threads could deadlock.
 */
#include "platform/win/Clipboard.h"

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

// 64 << 20 is 67,108,864 bytes; a request of exactly that size still passes.
constexpr size_t MaxGlobalBytes = size_t(64) << 20;
constexpr UINT FirstRegisteredFormat = 0xC000;

struct Block {
  std::vector<char> Data;  // at least one byte, so the address is never null
  // The size asked for, which is 0 for an empty block although Data then holds one byte.
  size_t Size = 0;
  int32_t Locks = 0;
};

struct GlobalState {
  std::mutex Lock;
  std::map<HGLOBAL, Block> Blocks;
  HGLOBAL Next = 0x1000;
};

GlobalState& G() {
  static GlobalState* g = new GlobalState;
  return *g;
}

struct ClipboardState {
  std::mutex Lock;
  std::vector<std::string> Registered;  // index + 0xC000 is the format number
  // The thread that has the clipboard open; empty while it is closed.
  std::optional<std::thread::id> Holder;
  std::vector<std::pair<UINT, intptr_t>> Data;  // in order of first setting
  DWORD Sequence = 1;
};

ClipboardState& C() {
  static ClipboardState* c = new ClipboardState;
  return *c;
}

// Frees what the clipboard held for a format.
void FreeFormatData(UINT format, intptr_t data) {
  if (format == CF_BITMAP) {
    DeleteObject(data);
    return;
  }
  if (format == CF_METAFILEPICT) {
    METAFILEPICT picture;
    // The metafile handle is stored inside the block, so it must be read and its metafile deleted
    // before the block is freed.
    if (ReadMetaFilePictBlock(data, picture) && picture.hMF != 0) DeleteMetaFile(picture.hMF);
  }
  GlobalFree(data);
}

// Whether `data` is a live object of the kind `format` carries.
bool FitsFormat(UINT format, intptr_t data) {
  if (format == CF_BITMAP) {
    int32_t w = 0, h = 0;
    // GetBitmapSize is called only to learn whether the handle is live; the size is thrown away.
    return GetBitmapSize(data, w, h);
  }
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  return g.Blocks.count(data) != 0;
}

// Clipboard lock held.
bool HeldByCaller(const ClipboardState& c) {
  return c.Holder && *c.Holder == std::this_thread::get_id();
}

// Clipboard lock held.
void EmptyLocked(ClipboardState& c) {
  for (auto& [format, data] : c.Data) FreeFormatData(format, data);
  c.Data.clear();
  // Advances even when nothing was held, and by one however many formats were freed.
  ++c.Sequence;
}

void PutInt64(char* at, int64_t value) {
  uint64_t v = uint64_t(value);
  // Lowest byte first, whatever the machine's own order: 258 is stored as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) at[i] = char((v >> (8 * i)) & 0xFF);
}

int64_t GetInt64(const char* at) {
  uint64_t v = 0;
  // Going through uint8_t keeps a negative char from spreading its sign over the higher bytes.
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(at[i])) << (8 * i);
  return int64_t(v);
}

}  // namespace

// ---- global memory ----

HGLOBAL GlobalAlloc(UINT, size_t bytes) {
  if (bytes > MaxGlobalBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  HGLOBAL h = g.Next++;
  Block& b = g.Blocks[h];
  // Zero-filled, and not resized afterwards, so an address from GlobalLock holds until the block
  // is freed.
  b.Data.assign(bytes == 0 ? 1 : bytes, '\0');
  b.Size = bytes;
  return h;
}

void* GlobalLock(HGLOBAL memory) {
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  auto it = g.Blocks.find(memory);
  if (it == g.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++it->second.Locks;
  return it->second.Data.data();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  auto it = g.Blocks.find(memory);
  if (it == g.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (it->second.Locks > 0) --it->second.Locks;
  // False here means fully unlocked, not failed, and ERROR_SUCCESS tells the two apart. After two
  // locks the first unlock returns True and the second False; a further one leaves the count at 0.
  if (it->second.Locks == 0) {
    SetLastError(ERROR_SUCCESS);
    return false;
  }
  return true;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  // The result runs opposite to most calls here: 0 is success, and the handle comes back on
  // failure.
  if (g.Blocks.erase(memory) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return 0;
}

size_t GlobalSize(HGLOBAL memory) {
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  auto it = g.Blocks.find(memory);
  if (it == g.Blocks.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // An empty block also gives 0, but without setting an error.
  return it->second.Size;
}

size_t LiveGlobalCount() {
  GlobalState& g = G();
  std::lock_guard<std::mutex> guard(g.Lock);
  return g.Blocks.size();
}

HGLOBAL NewMetaFilePictBlock(const METAFILEPICT& picture) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, METAFILEPICT_SIZE);
  if (memory == 0) return 0;
  char* at = static_cast<char*>(GlobalLock(memory));
  // Four fields of 8 bytes each, 32 in all; ReadMetaFilePictBlock relies on the same offsets. Only
  // the metafile's handle is stored, not its bytes.
  PutInt64(at, picture.mm);
  PutInt64(at + 8, picture.xExt);
  PutInt64(at + 16, picture.yExt);
  PutInt64(at + 24, picture.hMF);
  GlobalUnlock(memory);
  return memory;
}

BOOL ReadMetaFilePictBlock(HGLOBAL memory, METAFILEPICT& picture) {
  // GlobalSize gives 0 for a dead handle, so this turns away both dead and short blocks, leaving
  // `picture` untouched.
  if (GlobalSize(memory) < METAFILEPICT_SIZE) return false;
  const char* at = static_cast<const char*>(GlobalLock(memory));
  if (!at) return false;
  picture.mm = int32_t(GetInt64(at));
  picture.xExt = int32_t(GetInt64(at + 8));
  picture.yExt = int32_t(GetInt64(at + 16));
  picture.hMF = HMETAFILE(GetInt64(at + 24));
  GlobalUnlock(memory);
  return true;
}

// ---- formats ----

UINT RegisterClipboardFormat(const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  for (size_t i = 0; i < c.Registered.size(); ++i)
    if (SameText(c.Registered[i], name)) return FirstRegisteredFormat + UINT(i);
  // Names are not removed, so a number stays valid for the life of the process. The first name
  // gets 0xC000, the next 0xC001.
  c.Registered.push_back(name);
  return FirstRegisteredFormat + UINT(c.Registered.size() - 1);
}

std::string GetClipboardFormatName(UINT format) {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller
  // formats.
  if (format < FirstRegisteredFormat || format - FirstRegisteredFormat >= c.Registered.size()) return "";
  return c.Registered[format - FirstRegisteredFormat];
}

// ---- the clipboard ----

BOOL OpenClipboard(HWND) {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  // Ownership goes by thread; the window is ignored. Another thread is refused at once rather than
  // made to wait. The holder may open again, but opens are not counted, so one close ends them
  // all.
  if (c.Holder && !HeldByCaller(c)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  c.Holder = std::this_thread::get_id();
  return true;
}

BOOL CloseClipboard() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  if (!HeldByCaller(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
  }
  c.Holder.reset();
  return true;
}

BOOL EmptyClipboard() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  if (!HeldByCaller(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return false;
  }
  EmptyLocked(c);
  return true;
}

intptr_t SetClipboardData(UINT format, intptr_t data) {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  if (!HeldByCaller(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  // On any refusal the caller still owns `data`; on success the clipboard does.
  if (format == 0 || data == 0 || !FitsFormat(format, data)) {
    SetLastError(format == 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  ++c.Sequence;
  for (auto& [f, held] : c.Data) {
    if (f != format) continue;
    // Setting the same handle again must not free it, or the entry would point to a dead object. A
    // replaced format keeps its place in the order.
    if (held != data) FreeFormatData(f, held);
    held = data;
    return data;
  }
  c.Data.emplace_back(format, data);
  return data;
}

intptr_t GetClipboardData(UINT format) {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  if (!HeldByCaller(c)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return 0;
  }
  for (const auto& [f, data] : c.Data)
    if (f == format) return data;
  return 0;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  ClipboardState& c = C();
  // Needs no open clipboard, unlike GetClipboardData; the answer can change as soon as the lock is
  // released.
  std::lock_guard<std::mutex> guard(c.Lock);
  for (const auto& entry : c.Data)
    if (entry.first == format) return true;
  return false;
}

int32_t CountClipboardFormats() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  return int32_t(c.Data.size());
}

std::vector<UINT> ClipboardFormats() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  std::vector<UINT> formats;
  for (const auto& entry : c.Data) formats.push_back(entry.first);
  return formats;
}

DWORD GetClipboardSequenceNumber() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  return c.Sequence;
}

void ResetClipboard() {
  ClipboardState& c = C();
  std::lock_guard<std::mutex> guard(c.Lock);
  // Works whichever thread holds the clipboard, and closes it too. Registered formats stay, and
  // the sequence number goes on counting.
  EmptyLocked(c);
  c.Holder.reset();
}

}  // namespace qz::platform
