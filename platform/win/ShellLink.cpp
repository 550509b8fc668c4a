/*
 * Implements the shell link COM object, which keeps one link's texts and numbers in memory and
 * reads or writes them as a link file. The setters change the in-memory record and mark it
 * changed. Save encodes that record to a byte string and replaces the file with it; Load reads a
 * whole file, decodes it and takes the result over only when all of it parsed. Encoder and decoder
 * must agree on flags and field order, because the optional parts carry no tags of their own.
 * Clients get objects from the class factory at the end, and the reference count decides when an
 * object is destroyed.
 */
#include "platform/win/ShellLink.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"

namespace qz::platform {

// Besides naming the class to COM, this id is written into the header of a link file, and
// DecodeLink refuses a file that carries another one.
const CLSID CLSID_ShellLink = {0x00021401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IShellLinkA = {0x000214EE, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IPersistFile = {0x0000010B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {

constexpr size_t kMaxPath = 260;     // path texts hold at most kMaxPath - 1 characters
constexpr size_t kMaxInfoTip = 1024;  // so do arguments and description, of this size

// Header flags (LinkFlags).
constexpr uint32_t kHasLinkTargetIDList = 0x01;
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasRelativePath = 0x08;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

// Size of the fixed part EncodeLink writes: 4 + 16 + 4 + 4 + 24 + 4 + 4 + 4 + 2 + 10 = 76 bytes.
// It is also the value of the first field, which DecodeLink checks before anything else.
constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint32_t kLinkInfoHeaderSize = 0x24;  // with the UTF-16 path offsets
// Seven 4-byte fields, 28 bytes; the longer header adds two more fields for the UTF-16 offsets, 36
// bytes.
constexpr uint32_t kLinkInfoMinHeaderSize = 0x1C;
constexpr uint32_t kVolumeIDAndLocalBasePath = 0x01;
constexpr uint32_t kVolumeIDHeaderSize = 0x10;
constexpr uint32_t kDriveFixed = 3;

// Puts the low 16 bits of the code under the Win32 failure prefix, so code 2 becomes 0x80070002.
HRESULT HResultFromWin32(DWORD code) {
  if (code == 0) return E_FAIL;  // a failure without a code still fails
  return static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

// Everything a link file stores; the object holds one and Load builds a
// new one before it replaces the old.
struct LinkData {
  std::string Path;  // code page, as everything below
  std::string Description;
  std::string RelativePath;
  std::string WorkingDir;
  std::string Arguments;
  std::string IconPath;
  int32_t IconIndex = 0;
  int32_t ShowCmd = SW_SHOWNORMAL;
  WORD Hotkey = 0;
  uint32_t FileAttributes = 0;
  FILETIME CreationTime = 0;
  FILETIME AccessTime = 0;
  FILETIME WriteTime = 0;
  // Low 32 bits of the target's size, so a target of 5 GiB is stored as 1 GiB.
  uint32_t FileSize = 0;
};

// ---- writing --------------------------------------------------------------------------

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, whatever the machine's own order: 0x11223344 is appended as 44 33 22 11.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v));
  PutU32(out, static_cast<uint32_t>(v >> 32));
}

// Overwrites four bytes already in the string and never grows it, so at + 4 must not exceed
// out.size(). LinkInfoBlock uses it to fill in offsets it learns only while appending.
void SetU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The three numeric parts go out in little-endian order, but the last eight bytes are copied as
// they stand. DecodeLink reads them back the same way.
void PutGuid(std::string& out, const GUID& g) {
  PutU32(out, g.Data1);
  PutU16(out, g.Data2);
  PutU16(out, g.Data3);
  out.append(reinterpret_cast<const char*>(g.Data4), 8);
}

void PutUtf16(std::string& out, const std::u16string& text) {
  for (char16_t c : text) PutU16(out, static_cast<uint16_t>(c));
}

// The link info block: a fixed-drive volume without label, the target as
// local base path in the code page and in UTF-16, and empty path suffixes.
std::string LinkInfoBlock(const std::string& path) {
  // Offsets count from the start of this block. For the path "/a/b" the volume lies at 36, the
  // code-page path at 53, its empty suffix at 58, the UTF-16 path at 59 and its suffix at 69, and
  // the size is 71.
  std::string info;
  PutU32(info, 0);  // size, set below
  PutU32(info, kLinkInfoHeaderSize);
  PutU32(info, kVolumeIDAndLocalBasePath);
  // The fields at 12, 16, 24, 28 and 32 are filled in below; the one at 20, the network link
  // offset, stays 0.
  for (int i = 0; i < 6; ++i) PutU32(info, 0);  // offsets, set below

  SetU32(info, 12, static_cast<uint32_t>(info.size()));  // VolumeIDOffset
  // The volume's size covers its four 4-byte fields and the single zero byte of the empty label,
  // 17 in all.
  PutU32(info, kVolumeIDHeaderSize + 1);
  PutU32(info, kDriveFixed);
  PutU32(info, 0);  // serial number
  PutU32(info, kVolumeIDHeaderSize);  // label offset: the empty label below
  info.push_back('\0');

  SetU32(info, 16, static_cast<uint32_t>(info.size()));  // LocalBasePathOffset
  info.append(path);
  info.push_back('\0');
  SetU32(info, 24, static_cast<uint32_t>(info.size()));  // CommonPathSuffixOffset
  info.push_back('\0');
  SetU32(info, 28, static_cast<uint32_t>(info.size()));  // LocalBasePathOffsetUnicode
  PutUtf16(info, AnsiToWide(path));
  PutU16(info, 0);
  SetU32(info, 32, static_cast<uint32_t>(info.size()));  // CommonPathSuffixOffsetUnicode
  PutU16(info, 0);

  SetU32(info, 0, static_cast<uint32_t>(info.size()));
  return info;
}

std::string EncodeLink(const LinkData& d) {
  // The file stores these texts one after another without tags, so this order is part of the
  // format. DecodeLink has the same table, and both must change together.
  const std::pair<uint32_t, const std::string*> strings[] = {
      {kHasName, &d.Description},        {kHasRelativePath, &d.RelativePath}, {kHasWorkingDir, &d.WorkingDir},
      {kHasArguments, &d.Arguments},     {kHasIconLocation, &d.IconPath},
  };
  // Set on every file written, so the texts go out as UTF-16 even though the record holds them in
  // the code page.
  uint32_t flags = kIsUnicode;
  // An empty path or text gets no flag and no bytes; the decoder then leaves that field empty, so
  // the value survives the round trip.
  if (!d.Path.empty()) flags |= kHasLinkInfo;
  for (const auto& [flag, text] : strings)
    if (!text->empty()) flags |= flag;

  std::string out;
  PutU32(out, kHeaderSize);
  PutGuid(out, CLSID_ShellLink);
  PutU32(out, flags);
  PutU32(out, d.FileAttributes);
  PutU64(out, d.CreationTime);
  PutU64(out, d.AccessTime);
  PutU64(out, d.WriteTime);
  PutU32(out, d.FileSize);
  PutU32(out, static_cast<uint32_t>(d.IconIndex));
  PutU32(out, static_cast<uint32_t>(d.ShowCmd));
  PutU16(out, d.Hotkey);
  // These ten zero bytes are the reserved end of the header that DecodeLink skips in one step.
  PutU16(out, 0);
  PutU32(out, 0);
  PutU32(out, 0);

  if (flags & kHasLinkInfo) out += LinkInfoBlock(d.Path);
  for (const auto& [flag, text] : strings) {
    if (!(flags & flag)) continue;
    const std::u16string wide = AnsiToWide(*text);
    // The count is in UTF-16 units, not bytes, and no terminator follows: "abc" takes 2 + 6 bytes.
    // The count has only 16 bits, so raising the setters' limits must respect that.
    PutU16(out, static_cast<uint16_t>(wide.size()));  // the setters keep texts far below 65536
    PutUtf16(out, wide);
  }
  PutU32(out, 0);  // terminal block
  return out;
}

// ---- reading ----------------------------------------------------------------------------

// Bounds-checked little-endian reads from a byte string; a read past the
// end leaves the reader failed and returns 0.
class Reader {
 public:
  // The reader keeps a reference, not a copy, so the string must outlive it.
  explicit Reader(const std::string& data) : FData(data) {}
  bool Ok() const { return FOk; }
  size_t Pos() const { return FPos; }
  // FPos never passes the end, so the subtraction cannot wrap. Comparing this way also avoids the
  // overflow that FPos + n could have with a large n. Once FOk is false every later request fails
  // too, which lets callers make many reads and check Ok once.
  bool Has(size_t n) const { return FOk && n <= FData.size() - FPos; }
  bool Skip(size_t n) {
    if (!Has(n)) return FOk = false;
    FPos += n;
    return true;
  }
  // Takes 1 to 4 bytes, lowest first. The cast through uint8_t keeps a byte such as 0xE9 from
  // being sign-extended over the higher bits.
  uint32_t U(int bytes) {
    if (!Has(static_cast<size_t>(bytes))) {
      FOk = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(FData[FPos + i])) << (8 * i);
    FPos += static_cast<size_t>(bytes);
    return static_cast<uint32_t>(v);
  }
  uint16_t U16() { return static_cast<uint16_t>(U(2)); }
  uint32_t U32() { return U(4); }
  uint64_t U64() {
    // The low half needs its own statement: with both reads in one expression their order would
    // not be fixed, and the halves could change places.
    uint64_t lo = U32();
    return lo | static_cast<uint64_t>(U32()) << 32;
  }
  std::string Bytes(size_t n) {
    if (!Has(n)) {
      FOk = false;
      return {};
    }
    std::string s = FData.substr(FPos, n);
    FPos += n;
    return s;
  }

 private:
  const std::string& FData;
  size_t FPos = 0;
  bool FOk = true;
};

// Pairs the bytes lowest first and drops an odd last byte, so 5 bytes give 2 units.
std::u16string Utf16Of(const std::string& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  return s;
}

// The zero-terminated code-page text at `at` inside `block`; nothing when
// it runs to the block's end.
std::optional<std::string> AnsiAt(const std::string& block, size_t at) {
  if (at >= block.size()) return std::nullopt;
  const size_t end = block.find('\0', at);
  if (end == std::string::npos) return std::nullopt;
  return block.substr(at, end - at);
}

// Steps in whole units from `at`, so two zero bytes that belong to neighbouring units do not end
// the text. In 61 00 00 01 00 00 the bytes at 1 and 2 are zero, yet the text ends only at 4 and
// holds the units 0x0061 and 0x0100. Without a zero unit inside the block there is no result.
std::optional<std::u16string> Utf16At(const std::string& block, size_t at) {
  for (size_t i = at; i + 1 < block.size(); i += 2)
    if (block[i] == '\0' && block[i + 1] == '\0') return Utf16Of(block.substr(at, i - at));
  return std::nullopt;
}

// The target path of a link info block; "" when it has no local path.
std::optional<std::string> ReadLinkInfo(const std::string& info) {
  Reader r(info);
  r.U32();  // size, checked by the caller
  const uint32_t headerSize = r.U32();
  const uint32_t flags = r.U32();
  const uint32_t volumeOffset = r.U32();
  const uint32_t localOffset = r.U32();
  r.U32();  // network link offset
  const uint32_t suffixOffset = r.U32();
  // The seven fields read so far fill the shortest header. A header size beyond the block would
  // make the offset checks below meaningless.
  if (!r.Ok() || headerSize < kLinkInfoMinHeaderSize || headerSize > info.size()) return std::nullopt;
  // An empty string here is a valid answer, unlike nullopt, which makes the whole load fail.
  if (!(flags & kVolumeIDAndLocalBasePath)) return std::string();
  if (volumeOffset < headerSize || volumeOffset >= info.size() || localOffset < headerSize) return std::nullopt;

  std::optional<std::string> base = AnsiAt(info, localOffset);
  // Offset 0 means there is no suffix and counts as an empty one; any other offset must lead to a
  // terminated text.
  std::optional<std::string> suffix = suffixOffset ? AnsiAt(info, suffixOffset) : std::string();
  if (!base || !suffix) return std::nullopt;
  // The reader now stands at byte 28, where the longer header has its two UTF-16 offsets. With a
  // shorter header those bytes already belong to the data, so they must not be read as offsets.
  if (headerSize >= kLinkInfoHeaderSize) {
    const uint32_t localWide = r.U32();
    const uint32_t suffixWide = r.U32();
    if (!r.Ok()) return std::nullopt;
    // The UTF-16 path wins over the code-page one when present, though the code-page texts must
    // have been readable as well. Offset 0 falls through to them.
    if (localWide) {
      std::optional<std::u16string> wide = Utf16At(info, localWide);
      if (!wide || localWide < headerSize) return std::nullopt;
      std::optional<std::u16string> wideSuffix = suffixWide ? Utf16At(info, suffixWide) : std::u16string();
      if (!wideSuffix) return std::nullopt;
      return WideToAnsi(*wide + *wideSuffix);
    }
  }
  // The target is the base with the suffix put straight behind it: "/srv/" and "x" give "/srv/x".
  return *base + *suffix;
}

std::optional<LinkData> DecodeLink(const std::string& data) {
  Reader r(data);
  LinkData d;
  // Input too short for this field reads as 0 and is refused here as well.
  if (r.U32() != kHeaderSize) return std::nullopt;
  GUID clsid;
  clsid.Data1 = r.U32();
  clsid.Data2 = r.U16();
  clsid.Data3 = r.U16();
  const std::string tail = r.Bytes(8);
  // This check must come before the copy, because a failed Bytes returns an empty string with
  // fewer than the 8 bytes copied.
  if (!r.Ok()) return std::nullopt;
  std::memcpy(clsid.Data4, tail.data(), 8);
  if (!(clsid == CLSID_ShellLink)) return std::nullopt;
  const uint32_t flags = r.U32();
  d.FileAttributes = r.U32();
  d.CreationTime = r.U64();
  d.AccessTime = r.U64();
  d.WriteTime = r.U64();
  d.FileSize = r.U32();
  d.IconIndex = static_cast<int32_t>(r.U32());
  d.ShowCmd = static_cast<int32_t>(r.U32());
  d.Hotkey = r.U16();
  r.Skip(10);  // reserved
  // One check covers all header reads above, since a failed reader stays failed.
  if (!r.Ok()) return std::nullopt;

  // The id list is stepped over by its 16-bit size and not kept in the record, so saving the link
  // again writes none.
  if (flags & kHasLinkTargetIDList) {
    const uint16_t size = r.U16();
    if (!r.Skip(size)) return std::nullopt;
  }
  if (flags & kHasLinkInfo) {
    // The block's size field counts itself, so it is read through a copy of the reader. The
    // original stays at the block's start and Bytes then takes the whole block, with offsets that
    // count from its first byte.
    Reader peek = r;
    const uint32_t size = peek.U32();
    if (!peek.Ok() || size < kLinkInfoMinHeaderSize) return std::nullopt;
    const std::string info = r.Bytes(size);
    if (!r.Ok()) return std::nullopt;
    std::optional<std::string> path = ReadLinkInfo(info);
    if (!path) return std::nullopt;
    d.Path = std::move(*path);
  }
  std::pair<uint32_t, std::string*> strings[] = {
      {kHasName, &d.Description},    {kHasRelativePath, &d.RelativePath}, {kHasWorkingDir, &d.WorkingDir},
      {kHasArguments, &d.Arguments}, {kHasIconLocation, &d.IconPath},
  };
  for (auto& [flag, text] : strings) {
    if (!(flags & flag)) continue;
    const uint16_t count = r.U16();
    // The count means units of two bytes with the flag set and single code-page bytes without it:
    // a count of 3 takes 6 or 3 bytes.
    if (flags & kIsUnicode)
      *text = WideToAnsi(Utf16Of(r.Bytes(2 * static_cast<size_t>(count))));
    else
      *text = r.Bytes(count);
    if (!r.Ok()) return std::nullopt;
  }
  // Extra data blocks are skipped up to the terminal block, which must be there.
  for (;;) {
    const uint32_t size = r.U32();
    if (!r.Ok()) return std::nullopt;
    // A size below 4 could not even cover the size field itself, so it marks the end; EncodeLink
    // writes 0. Other sizes include the field just read, hence the size - 4 skipped next.
    if (size < 4) break;
    if (!r.Skip(size - 4)) return std::nullopt;
  }
  return d;
}

// ---- files --------------------------------------------------------------------------------

// The whole file, or nothing with the Win32 error in GetLastError.
std::optional<std::string> ReadWholeFile(const std::u16string& name) {
  HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(h, buffer, sizeof buffer, read)) {
      // The error is saved around CloseHandle, which may set its own, because Load turns
      // GetLastError into its result.
      const DWORD error = GetLastError();
      CloseHandle(h);
      SetLastError(error);
      return std::nullopt;
    }
    if (read == 0) break;
    data.append(buffer, read);
  }
  CloseHandle(h);
  return data;
}

// Writes `data` to a new file beside `name` and renames it over `name`;
// S_OK, or the failure with nothing left behind.
HRESULT WriteFileReplacing(const std::u16string& name, const std::string& data) {
  // Process id and counter together keep the temporary names of parallel saves apart, and
  // CREATE_NEW fails rather than reuse a file that exists. The old file stays whole until the
  // rename, so a failed write does not damage it.
  static std::atomic<unsigned> counter{0};
  const std::u16string temp =
      name + AnsiToWide(".~" + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp");
  HANDLE h = CreateFileW(temp, GENERIC_WRITE, 0, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return HResultFromWin32(GetLastError());
  DWORD written = 0;
  const bool wrote = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), written) && written == data.size();
  // Taken before CloseHandle and DeleteFileW can change it. A short write may leave no error code;
  // the 0 then becomes E_FAIL.
  DWORD error = wrote ? 0 : GetLastError();
  CloseHandle(h);
  if (wrote && MoveFileExW(temp, name, MOVEFILE_REPLACE_EXISTING)) return S_OK;
  if (wrote) error = GetLastError();
  DeleteFileW(temp);
  return HResultFromWin32(error);
}

// Copies `text` into the caller's buffer of `cch` characters.
HRESULT CopyOut(const std::string& text, char* buffer, int cch) {
  if (!buffer) return E_POINTER;
  if (cch < 1) return E_INVALIDARG;
  // Longer text is cut without an error, leaving room for the terminator: "abcdef" into a buffer
  // of 5 gives "abcd" and S_OK.
  const size_t n = std::min(text.size(), static_cast<size_t>(cch) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return S_OK;
}

// ---- the object ------------------------------------------------------------------------------

class TShellLink final : public IShellLinkA, public IPersistFile {
 public:
  TShellLink() { ComObjectCreated(); }
  TShellLink(const TShellLink&) = delete;
  TShellLink& operator=(const TShellLink&) = delete;

  // IUnknown (both interfaces share one identity: the IShellLinkA face)
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IShellLinkA) {
      *out = static_cast<IShellLinkA*>(this);
    } else if (iid == IID_IPersistFile) {
      *out = static_cast<IPersistFile*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries its own reference, which the caller must release; the unknown
    // interface above returns null and adds none.
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // The new count is kept in a local because no member may be touched after the delete.
    const uint32_t n = --FRefs;
    if (n == 0) delete this;
    return n;
  }

  // IShellLinkA
  HRESULT GetPath(char* file, int cch, void*, DWORD) override {
    const HRESULT hr = CopyOut(FData.Path, file, cch);
    // A link without a target still fills the buffer with an empty string, and S_FALSE tells the
    // caller so. A bad buffer is reported first.
    return SUCCEEDED(hr) && FData.Path.empty() ? S_FALSE : hr;
  }
  HRESULT GetIDList(void** pidl) override {
    if (pidl) *pidl = nullptr;
    return E_NOTIMPL;
  }
  HRESULT SetIDList(const void*) override { return E_NOTIMPL; }
  HRESULT GetDescription(char* name, int cch) override { return CopyOut(FData.Description, name, cch); }
  HRESULT SetDescription(const char* name) override { return Set(FData.Description, name, kMaxInfoTip); }
  HRESULT GetWorkingDirectory(char* dir, int cch) override { return CopyOut(FData.WorkingDir, dir, cch); }
  HRESULT SetWorkingDirectory(const char* dir) override { return Set(FData.WorkingDir, dir, kMaxPath); }
  HRESULT GetArguments(char* args, int cch) override { return CopyOut(FData.Arguments, args, cch); }
  HRESULT SetArguments(const char* args) override { return Set(FData.Arguments, args, kMaxInfoTip); }
  HRESULT GetHotkey(WORD* hotkey) override {
    if (!hotkey) return E_POINTER;
    *hotkey = FData.Hotkey;
    return S_OK;
  }
  HRESULT SetHotkey(WORD hotkey) override {
    FData.Hotkey = hotkey;
    FDirty = true;
    return S_OK;
  }
  HRESULT GetShowCmd(int* showCmd) override {
    if (!showCmd) return E_POINTER;
    *showCmd = FData.ShowCmd;
    return S_OK;
  }
  HRESULT SetShowCmd(int showCmd) override {
    FData.ShowCmd = showCmd;
    FDirty = true;
    return S_OK;
  }
  HRESULT GetIconLocation(char* iconPath, int cch, int* index) override {
    if (!index) return E_POINTER;
    const HRESULT hr = CopyOut(FData.IconPath, iconPath, cch);
    // The index is written only together with the path, so on failure the caller's value is
    // untouched.
    if (SUCCEEDED(hr)) *index = FData.IconIndex;
    return hr;
  }
  HRESULT SetIconLocation(const char* iconPath, int index) override {
    const HRESULT hr = Set(FData.IconPath, iconPath, kMaxPath);
    // A refused path leaves the old index too, so path and index always come from the same call.
    if (SUCCEEDED(hr)) FData.IconIndex = index;
    return hr;
  }
  HRESULT SetRelativePath(const char* path, DWORD) override { return Set(FData.RelativePath, path, kMaxPath); }
  HRESULT Resolve(void*, DWORD) override { return S_OK; }
  HRESULT SetPath(const char* file) override {
    const HRESULT hr = Set(FData.Path, file, kMaxPath);
    if (FAILED(hr)) return hr;
    // The target's attributes, times and size are a snapshot taken now; Save writes them without
    // looking again. A target that is empty or cannot be queried is still accepted and gets a
    // default record, so no values of the previous target remain.
    WIN32_FILE_ATTRIBUTE_DATA target;
    if (FData.Path.empty() || !GetFileAttributesExA(FData.Path, target)) target = WIN32_FILE_ATTRIBUTE_DATA();
    FData.FileAttributes = target.dwFileAttributes;
    FData.CreationTime = target.ftCreationTime;
    FData.AccessTime = target.ftLastAccessTime;
    FData.WriteTime = target.ftLastWriteTime;
    FData.FileSize = target.nFileSizeLow;
    return S_OK;
  }

  // IPersistFile
  HRESULT GetClassID(CLSID* clsid) override {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return FDirty ? S_OK : S_FALSE; }
  HRESULT Load(const char16_t* fileName, DWORD) override {
    if (!fileName) return E_POINTER;
    const std::u16string name(fileName);
    std::optional<std::string> bytes = ReadWholeFile(name);
    if (!bytes) return HResultFromWin32(GetLastError());
    std::optional<LinkData> data = DecodeLink(*bytes);
    if (!data) return E_FAIL;
    // Reached only after reading and decoding both succeeded; until here a failure leaves the
    // record, the current file and the changed mark as they were.
    FData = std::move(*data);
    FCurFile = name;
    FDirty = false;
    return S_OK;
  }
  HRESULT Save(const char16_t* fileName, BOOL remember) override {
    if (!fileName && FCurFile.empty()) return E_INVALIDARG;
    // A null name means the current file, which must exist by an earlier Load or Save.
    const std::u16string name = fileName ? std::u16string(fileName) : FCurFile;
    if (name.empty()) return E_INVALIDARG;
    const HRESULT hr = WriteFileReplacing(name, EncodeLink(FData));
    // Saving under a given name without `remember` writes a copy: the current file stays the same
    // and unsaved changes still count as unsaved. For example, after loading A and editing, such a
    // save to B leaves A current and IsDirty at S_OK.
    if (SUCCEEDED(hr) && (remember || !fileName)) {
      FCurFile = name;
      FDirty = false;
    }
    return hr;
  }
  HRESULT SaveCompleted(const char16_t*) override { return S_OK; }
  HRESULT GetCurFile(std::u16string& fileName) override {
    fileName = FCurFile;
    return FCurFile.empty() ? S_FALSE : S_OK;
  }

 private:
  // Private, so that the object can be neither deleted from outside nor put on the stack; Release
  // is the way to end it.
  ~TShellLink() override { ComObjectDestroyed(); }

  // Null clears the field. The limit includes the terminator, so with 260 a text of 259 characters
  // fits and one of 260 is refused, with the old value and the changed mark left alone. Setting an
  // equal text still marks the object changed.
  HRESULT Set(std::string& field, const char* text, size_t limit) {
    const std::string value = text ? text : "";
    if (value.size() >= limit) return E_INVALIDARG;
    field = value;
    FDirty = true;
    return S_OK;
  }

  // Starts at 1 for the creator, so the first owner must take the object without adding a
  // reference.
  std::atomic<uint32_t> FRefs{1};
  LinkData FData;
  std::u16string FCurFile;
  bool FDirty = false;
};

}  // namespace

ComPtr<IClassFactory> ShellLinkClassFactory() {
  // Adopt takes over the reference the object is born with. The cast selects the same face that
  // QueryInterface gives for IID_IUnknown, which keeps the object's identity the same on both
  // ways.
  return MakeClassFactory([] { return ComPtr<IUnknown>::Adopt(static_cast<IShellLinkA*>(new TShellLink)); });
}

}  // namespace qz::platform
