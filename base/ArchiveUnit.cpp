#include "base/ArchiveUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "base/CRCUnit.h"
#include "base/Cipher.h"
#include "base/FileUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/AnsiText.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"

namespace qz {

namespace {

namespace pf = qz::platform;

constexpr uint32_t SigLocal = 0x04034B50;      // "PK\3\4"
constexpr uint32_t SigCentral = 0x02014B50;    // "PK\1\2"
constexpr uint32_t SigEnd = 0x06054B50;        // "PK\5\6"
constexpr uint32_t SigEnd64 = 0x06064B50;      // ZIP64 end of central directory
constexpr uint32_t SigLocator64 = 0x07064B50;  // ZIP64 end locator
constexpr uint32_t SigDescriptor = 0x08074B50; // "PK\7\8", optional in front of a data descriptor
constexpr uint32_t Max32 = 0xFFFFFFFFu;
constexpr uint16_t ZipFlagEncrypted = 0x0001;
constexpr uint16_t ZipFlagDescriptor = 0x0008;
constexpr uint16_t ZipFlagUTF8 = 0x0800;
constexpr uint32_t EntryFlagStored = 0x01;
constexpr int32_t ILDSVersion = 3;
constexpr int64_t EndRecordSize = 22;
constexpr size_t ReadCacheSize = 64 * 1024;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | (uint64_t{Le32(p + 4)} << 32); }
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

std::string Replaced(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The items of a ";"-list, without empty ones.
std::vector<std::string> ListItems(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::string FolderOf(const std::string& path) {
  const size_t p = path.find_last_of('/');
  if (p == std::string::npos) return "";
  return p == 0 ? "/" : path.substr(0, p);
}

// Entries are coded and decoded in pieces of this size, a whole number of
// CAST-256 blocks, so that the cipher's chaining runs on from piece to piece
// as it would over the entry in one.
constexpr size_t StreamChunk = 256 * 1024;

// Reads exactly n bytes of fd from offset at; false at an early end or error.
bool ReadFully(int fd, int64_t at, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, std::min<size_t>(n, size_t{1} << 30), at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

// zlib streams that end themselves however their user leaves.
struct TDeflater {
  ~TDeflater() {
    if (Live) deflateEnd(&Z);
  }
  bool Init(int level, int windowBits) {
    Live = deflateInit2(&Z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return Live;
  }
  z_stream Z{};
  bool Live = false;
};

struct TInflater {
  ~TInflater() {
    if (Live) inflateEnd(&Z);
  }
  bool Init(int windowBits) {
    Live = inflateInit2(&Z, windowBits) == Z_OK;
    return Live;
  }
  z_stream Z{};
  bool Live = false;
};

// One open archive file with a current position; small reads go through a
// read cache, large ones straight to the file.
class TArchiveFile {
 public:
  ~TArchiveFile() { Close(); }
  bool Open(const std::string& name, int flags) {
    FFd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
    if (FFd < 0) return false;
    struct stat st;
    if (fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      return false;
    }
    FSize = st.st_size;
    FDev = st.st_dev;
    FIno = st.st_ino;
    return true;
  }
  bool Close() {
    if (FFd < 0) return true;
    const bool ok = ::close(FFd) == 0;
    FFd = -1;
    return ok;
  }
  int64_t Size() const { return FSize; }
  int64_t Left() const { return FSize - Pos; }
  bool SameFile(const struct stat& st) const { return st.st_dev == FDev && st.st_ino == FIno; }

  // Reads n bytes at Pos and moves on; false (Pos unchanged) when fewer are there.
  bool Read(void* buf, size_t n) {
    if (n > static_cast<uint64_t>(std::max<int64_t>(Left(), 0))) return false;
    if (n == 0) return true;
    auto* out = static_cast<uint8_t*>(buf);
    if (n >= ReadCacheSize) {
      if (!ReadDirect(Pos, out, n)) return false;
      Pos += static_cast<int64_t>(n);
      return true;
    }
    if (Pos < FCacheStart || Pos + static_cast<int64_t>(n) > FCacheStart + static_cast<int64_t>(FCacheLen)) {
      FCache.resize(ReadCacheSize);
      const size_t want = static_cast<size_t>(std::min<int64_t>(ReadCacheSize, Left()));
      FCacheLen = 0;
      if (!ReadDirect(Pos, FCache.data(), want)) return false;
      FCacheStart = Pos;
      FCacheLen = want;
    }
    std::memcpy(out, FCache.data() + (Pos - FCacheStart), n);
    Pos += static_cast<int64_t>(n);
    return true;
  }
  bool ReadAt(int64_t at, void* buf, size_t n) {
    const int64_t saved = Pos;
    Pos = at;
    const bool ok = at >= 0 && Read(buf, n);
    Pos = saved;
    return ok;
  }
  // Moves Pos on by n bytes that must be there.
  bool Skip(int64_t n) {
    if (n < 0 || n > Left()) return false;
    Pos += n;
    return true;
  }
  bool Write(const void* buf, size_t n) {
    FCacheLen = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
      const ssize_t w = ::pwrite(FFd, p, std::min<size_t>(n, size_t{1} << 30), Pos);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
      Pos += w;
      FSize = std::max(FSize, Pos);
    }
    return true;
  }
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  bool Truncate() {
    FCacheLen = 0;
    if (ftruncate(FFd, Pos) != 0) return false;
    FSize = Pos;
    return true;
  }

  int64_t Pos = 0;

 private:
  bool ReadDirect(int64_t at, uint8_t* p, size_t n) { return ReadFully(FFd, at, p, n); }

  int FFd = -1;
  int64_t FSize = 0;
  dev_t FDev = 0;
  ino_t FIno = 0;
  std::vector<uint8_t> FCache;
  int64_t FCacheStart = 0;
  size_t FCacheLen = 0;
};

// PKWARE's traditional ZIP cipher.
class TZipCrypto {
 public:
  explicit TZipCrypto(const std::string& password) {
    for (char c : password) Update(static_cast<uint8_t>(c));
  }
  void Encrypt(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[i];
      p[i] = static_cast<uint8_t>(c ^ StreamByte());
      Update(c);
    }
  }
  void Decrypt(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = static_cast<uint8_t>(p[i] ^ StreamByte());
      Update(c);
      p[i] = c;
    }
  }

 private:
  static uint32_t CrcStep(uint32_t crc, uint8_t b) { return CRC32Table[(crc ^ b) & 0xFF] ^ (crc >> 8); }
  void Update(uint8_t c) {
    FKey0 = CrcStep(FKey0, c);
    FKey1 = (FKey1 + (FKey0 & 0xFF)) * 134775813u + 1;
    FKey2 = CrcStep(FKey2, static_cast<uint8_t>(FKey1 >> 24));
  }
  uint8_t StreamByte() const {
    const uint32_t t = (FKey2 | 2) & 0xFFFF;
    return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
  }
  uint32_t FKey0 = 0x12345678, FKey1 = 0x23456789, FKey2 = 0x34567890;
};

constexpr size_t ZipCryptHeaderSize = 12;

enum class TFormat { None, ILDS, ZIP };

// What the reader or writer knows about the open archive.
struct TArchiveState {
  TFormat Format = TFormat::None;
  int32_t Version = 0;  // ILDS
  std::string Password;
  std::unique_ptr<TCipher_Cast256> Cipher;  // made at the first encrypted ILDS entry

  TCipher_Cast256& EntryCipher() {
    if (!Cipher) {
      Cipher = std::make_unique<TCipher_Cast256>();
      Cipher->InitKey(Password);
    }
    return *Cipher;
  }
};

// The ZIP end records as found in a file.
struct TZipDirectory {
  int64_t EndPos = 0;  // where the 22-byte end record starts
  uint64_t Count = 0;
  uint64_t DirSize = 0;
  uint64_t DirOffset = 0;
  std::string Comment;
  std::string Bytes;         // the directory itself, when asked for
  int64_t EntriesStart = 0;  // the first entry's local header
};

// Position of the last "PK\5\6" in the file, looked for at size - 22 first
// and then backwards through the whole file; -1 when none.
int64_t FindEndSignature(TArchiveFile& f) {
  const int64_t size = f.Size();
  if (size < EndRecordSize) return -1;
  uint8_t sig[4];
  if (f.ReadAt(size - EndRecordSize, sig, 4) && Le32(sig) == SigEnd) return size - EndRecordSize;
  constexpr int64_t Block = 256 * 1024;
  std::vector<uint8_t> buf(Block);
  int64_t end = size - EndRecordSize + 3;  // the search covers starts below size - 22
  while (end >= 4) {
    const int64_t start = std::max<int64_t>(0, end - Block);
    const size_t n = static_cast<size_t>(end - start);
    if (!f.ReadAt(start, buf.data(), n)) return -1;
    size_t len = n - 3;  // starts that leave room for the whole signature
    while (len > 0) {
      const auto* hit = static_cast<const uint8_t*>(memrchr(buf.data(), 'P', len));
      if (hit == nullptr) break;
      const size_t i = static_cast<size_t>(hit - buf.data());
      if (buf[i + 1] == 'K' && buf[i + 2] == 5 && buf[i + 3] == 6) return start + static_cast<int64_t>(i);
      len = i;
    }
    if (start == 0) break;
    end = start + 3;  // overlap so a signature across the block edge is seen
  }
  return -1;
}

// The 64-bit local header offset in a central record whose 32-bit field is
// capped: from its ZIP64 extended-information field. -1 when absent.
int64_t Zip64Offset(const uint8_t* rec, const std::string& extra) {
  size_t p = 0;
  while (p + 4 <= extra.size()) {
    const auto* e = reinterpret_cast<const uint8_t*>(extra.data()) + p;
    const uint16_t tag = Le16(e), len = Le16(e + 2);
    if (p + 4 + len > extra.size()) break;
    if (tag == 0x0001) {
      size_t at = 4;
      if (Le32(rec + 24) == Max32) at += 8;  // uncompressed size comes first
      if (Le32(rec + 20) == Max32) at += 8;  // then the compressed size
      if (at + 8 <= size_t{4} + len) return static_cast<int64_t>(Le64(e + at) & 0x7FFFFFFFFFFFFFFFull);
      return -1;
    }
    p += 4 + len;
  }
  return -1;
}

// Finds and reads the ZIP end records (and with wantBytes the directory).
// False when there are none or they do not fit the file. Pos is kept.
bool FindZipDirectory(TArchiveFile& f, bool wantBytes, TZipDirectory& d) {
  if (f.Size() <= 21) return false;
  const int64_t end = FindEndSignature(f);
  if (end < 0) return false;
  uint8_t rec[EndRecordSize];
  if (!f.ReadAt(end, rec, sizeof rec)) return false;
  d.EndPos = end;
  d.Count = Le16(rec + 10);
  d.DirSize = Le32(rec + 12);
  d.DirOffset = Le32(rec + 16);
  if (d.DirOffset != Max32 && d.DirOffset > static_cast<uint64_t>(end)) return false;
  const size_t commentLen =
      static_cast<size_t>(std::min<int64_t>(Le16(rec + 20), f.Size() - end - EndRecordSize));
  d.Comment.resize(commentLen);
  if (commentLen > 0 && !f.ReadAt(end + EndRecordSize, d.Comment.data(), commentLen)) return false;

  // ZIP64: the locator right before the end record names the 64-bit record.
  int64_t rec64 = -1;
  uint8_t loc[20];
  if (end >= 20 && f.ReadAt(end - 20, loc, sizeof loc) && Le32(loc) == SigLocator64) {
    const uint64_t at = Le64(loc + 8);
    if (at + 56 <= static_cast<uint64_t>(end - 20)) rec64 = static_cast<int64_t>(at);
  } else if (d.DirOffset == Max32) {
    // No locator: look back from 56 bytes before the end record.
    uint8_t sig[4];
    for (int64_t at = end - 56; at >= 0 && at >= end - 56 - 65536; --at)
      if (f.ReadAt(at, sig, 4) && Le32(sig) == SigEnd64) {
        rec64 = at;
        break;
      }
  }
  if (rec64 >= 0) {
    uint8_t r[56];
    if (!f.ReadAt(rec64, r, sizeof r) || Le32(r) != SigEnd64) return false;
    d.Count = Le64(r + 32);
    d.DirSize = Le64(r + 40);
    d.DirOffset = Le64(r + 48);
  } else if (d.DirOffset == Max32) {
    return false;
  }
  if (d.DirOffset > static_cast<uint64_t>(end)) return false;
  if (wantBytes) {
    if (d.DirSize > static_cast<uint64_t>(end) - d.DirOffset) return false;
    d.Bytes.resize(static_cast<size_t>(d.DirSize));
    if (d.DirSize > 0 && !f.ReadAt(static_cast<int64_t>(d.DirOffset), d.Bytes.data(), d.Bytes.size()))
      return false;
  }
  if (d.Count == 0) {
    d.EntriesStart = f.Size();
    return true;
  }
  uint8_t c[46];
  if (!f.ReadAt(static_cast<int64_t>(d.DirOffset), c, sizeof c) || Le32(c) != SigCentral) return false;
  int64_t first = Le32(c + 42);
  if (first == Max32) {
    std::string extra(Le16(c + 30), '\0');
    if (!f.ReadAt(static_cast<int64_t>(d.DirOffset) + 46 + Le16(c + 28), extra.data(), extra.size())) return false;
    first = Zip64Offset(c, extra);
  }
  if (first < 0 || first > end) return false;
  d.EntriesStart = first;
  return true;
}

// Recognises the archive at the file's start. ILDS: reads its header and
// leaves Pos after it. ZIP: Pos at its first entry.
TFormat Recognise(TArchiveFile& f, TArchiveState& s) {
  f.Pos = 0;
  uint8_t sig[4];
  if (f.Read(sig, 4)) {
    if (std::memcmp(sig, "ILDS", 4) == 0) {
      uint8_t len[4];
      if (!f.Read(len, 4)) return TFormat::None;
      const int32_t n = static_cast<int32_t>(Le32(len));
      if (n < 0 || n > f.Left()) return TFormat::None;
      std::string header(static_cast<size_t>(n), '\0');
      if (!f.Read(header.data(), header.size())) return TFormat::None;
      header.resize(std::max<size_t>(header.size(), 9), '\0');
      s.Version = static_cast<int32_t>(Le32(reinterpret_cast<const uint8_t*>(header.data()) + 1));
      return TFormat::ILDS;
    }
    if (Le32(sig) == SigLocal || Le32(sig) == SigEnd) {
      f.Pos = 0;
      return TFormat::ZIP;
    }
  }
  TZipDirectory d;
  if (!FindZipDirectory(f, false, d)) return TFormat::None;
  f.Pos = d.EntriesStart;
  return TFormat::ZIP;
}

enum class TEntryRead { Entry, End, Fault };

// ZIP reading: the local header at or after Pos. End at the directory or
// the end of the file (Pos back where the scan began).
TEntryRead ReadZipEntry(TArchiveFile& f, TArchiveEntry& e, bool& descriptor) {
  const int64_t start = f.Pos;
  uint8_t sig[4];
  for (;;) {
    if (!f.Read(sig, 4)) {
      f.Pos = start;
      return TEntryRead::End;
    }
    const uint32_t v = Le32(sig);
    if (v == SigLocal) break;
    if (v == SigCentral) {
      f.Pos = start;
      return TEntryRead::End;
    }
    f.Pos -= 3;
  }
  uint8_t h[26];
  if (!f.Read(h, sizeof h)) return TEntryRead::Fault;
  const uint16_t flags = Le16(h + 2), method = Le16(h + 4);
  const uint32_t csize = Le32(h + 14), usize = Le32(h + 18);
  const uint16_t nameLen = Le16(h + 22), extraLen = Le16(h + 24);
  std::string name(nameLen, '\0');
  if (!f.Read(name.data(), name.size()) || !f.Skip(extraLen)) return TEntryRead::Fault;
  // Sizes kept in a ZIP64 field do not fit an entry held in memory.
  if (csize == Max32 || usize == Max32) return TEntryRead::Fault;
  if (method != 0 && method != 8) return TEntryRead::Fault;
  if (!(flags & ZipFlagUTF8)) name = pf::AnsiToUtf8(name);
  e.Name = ShortStr(Replaced(name, '/', '\\'));
  e.DataLength = csize;
  e.Time = static_cast<int32_t>((uint32_t{Le16(h + 8)} << 16) | Le16(h + 6));
  e.Size = usize;
  e.Flags = method == 0 ? EntryFlagStored : 0;
  e.Encrypted = flags & ZipFlagEncrypted;
  e.CRC = Le32(h + 10);
  descriptor = flags & ZipFlagDescriptor;
  if (e.DataLength > f.Left()) return TEntryRead::Fault;
  if (e.Name.empty()) return TEntryRead::Fault;  // would end the walk early
  return TEntryRead::Entry;
}

// After an entry that has a data descriptor: its sizes were taken from the
// local header, which counts only when the descriptor repeats them.
bool SkipDataDescriptor(TArchiveFile& f, const TArchiveEntry& e) {
  uint8_t d[24] = {};
  const size_t n = static_cast<size_t>(std::min<int64_t>(sizeof d, f.Left()));
  if (!f.ReadAt(f.Pos, d, n)) return false;
  for (size_t sig : {size_t{4}, size_t{0}}) {
    if (sig == 4 && Le32(d) != SigDescriptor) continue;
    const uint8_t* p = d + sig;
    if (sig + 12 <= n && Le32(p) == e.CRC && Le32(p + 4) == e.DataLength && Le32(p + 8) == e.Size)
      return f.Skip(static_cast<int64_t>(sig + 12));
    if (sig + 20 <= n && Le32(p) == e.CRC && Le64(p + 4) == static_cast<uint64_t>(e.DataLength) &&
        Le64(p + 12) == e.Size)
      return f.Skip(static_cast<int64_t>(sig + 20));
  }
  return false;
}

// ILDS reading: End exactly at the end of the file.
TEntryRead ReadILDSEntry(TArchiveFile& f, int32_t version, TArchiveEntry& e) {
  if (f.Left() <= 0) return TEntryRead::End;
  std::string name;
  if (version == 1) {
    uint8_t block[256];
    if (!f.Read(block, sizeof block)) return TEntryRead::Fault;
    name.assign(reinterpret_cast<const char*>(block + 1), block[0]);
  } else {
    uint8_t len;
    if (!f.Read(&len, 1)) return TEntryRead::Fault;
    name.resize(len);
    if (!f.Read(name.data(), name.size())) return TEntryRead::Fault;
  }
  e = TArchiveEntry();
  e.Name = Replaced(name, '/', '\\');
  if (version >= 3) {
    uint8_t r[17];
    if (!f.Read(r, sizeof r)) return TEntryRead::Fault;
    e.Time = static_cast<int32_t>(Le32(r));
    e.Size = Le32(r + 4);
    e.Flags = Le32(r + 8);
    e.Encrypted = r[12] != 0;
    e.CRC = Le32(r + 13);
  }
  uint8_t len[4];
  if (!f.Read(len, 4)) return TEntryRead::Fault;
  const int32_t d = static_cast<int32_t>(Le32(len));
  if (d < 0 || d > f.Left()) return TEntryRead::Fault;
  e.DataLength = d;
  return e.Name.empty() ? TEntryRead::End : TEntryRead::Entry;
}

// A stored name that stays inside the target folder.
bool SafeName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return false;
  if (name[0] == '\\' || name[0] == '/') return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find('\\', start), name.size());
    if (name.compare(start, end - start, "..") == 0) return false;
    if (end >= name.size()) return true;
    start = end + 1;
  }
}

// A file written under a temporary name in its folder, renamed into place
// by Commit; dropped when it goes uncommitted, so no partial file is left.
class TTempFile {
 public:
  ~TTempFile() {
    if (FFd >= 0) ::close(FFd);
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  bool Create(const std::string& folder) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 16; ++attempt) {
      char tag[24];
      std::snprintf(tag, sizeof tag, "/.~qz%016llx", static_cast<unsigned long long>(rng()));
      const std::string path = folder + tag;
      FFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (FFd >= 0) {
        FPath = path;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  bool Write(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(FFd, p, std::min<size_t>(n, size_t{1} << 30));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Closes the file and renames it to target, replacing what is there.
  bool Commit(const std::string& target) {
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0 || ::rename(FPath.c_str(), target.c_str()) != 0) return false;
    FPath.clear();
    return true;
  }

 private:
  int FFd = -1;
  std::string FPath;
};

// Makes a folder with its missing parents; unless kept, the folders it made
// are taken away again (deepest first) when it goes.
class TMadeFolders {
 public:
  ~TMadeFolders() {
    for (const auto& d : FMade) ::rmdir(d.c_str());
  }
  bool Make(const std::string& folder) {
    for (std::string d = folder; !d.empty() && d != "/" && !DirectoryExistsU(d, true); d = FolderOf(d))
      FMade.push_back(d);
    return FMade.empty() || ForceDirs(folder, true);
  }
  void Keep() { FMade.clear(); }

 private:
  std::vector<std::string> FMade;
};

// Extracts the entry whose stored bytes start at dataStart into the file
// target: deciphered, inflated and checked piece by piece into a temporary
// file that is renamed into place once every check passed. 0;
// ArchiveErrBadData when a check fails (password, stream, size or CRC);
// ArchiveErrOther when the archive cannot be read or the file or its folder
// cannot be written. A failed entry leaves neither file nor folder behind.
int32_t ExtractEntry(TArchiveFile& f, TArchiveState& s, const TArchiveEntry& e, bool descriptor, int64_t dataStart,
                     const std::string& target) {
  const bool zip = s.Format == TFormat::ZIP;
  const bool checked = zip || s.Version >= 3;
  const bool stored = e.Flags & EntryFlagStored;
  int64_t at = dataStart;
  int64_t left = e.DataLength;
  std::optional<TZipCrypto> zipCrypto;
  TCipher* cast = nullptr;
  if (e.Encrypted) {
    if (zip) {
      uint8_t h[ZipCryptHeaderSize];
      if (left < static_cast<int64_t>(sizeof h)) return ArchiveErrBadData;
      if (!f.ReadAt(at, h, sizeof h)) return ArchiveErrOther;
      zipCrypto.emplace(s.Password);
      zipCrypto->Decrypt(h, sizeof h);
      // With a data descriptor the check byte comes from the time, not the CRC.
      const uint8_t check = descriptor ? static_cast<uint8_t>(e.Time >> 8) : static_cast<uint8_t>(e.CRC >> 24);
      if (h[ZipCryptHeaderSize - 1] != check) return ArchiveErrBadData;
      at += static_cast<int64_t>(sizeof h);
      left -= static_cast<int64_t>(sizeof h);
    } else {
      cast = &s.EntryCipher();
      cast->Done();
    }
  }
  if (stored && checked && left != static_cast<int64_t>(e.Size)) return ArchiveErrBadData;

  TMadeFolders folders;
  const std::string targetFolder = FolderOf(target);
  if (!folders.Make(targetFolder)) return ArchiveErrOther;
  TTempFile out;
  if (!out.Create(targetFolder)) return ArchiveErrOther;
  TInflater z;
  if (!stored && !z.Init(zip ? -MAX_WBITS : MAX_WBITS)) return ArchiveErrOther;
  std::vector<uint8_t> in(StreamChunk), inflated(stored ? 0 : StreamChunk);
  uint32_t crc = 0xFFFFFFFFu;
  uint64_t total = 0;
  // The next piece of stored bytes, deciphered, into in; n 0 at the end.
  auto next = [&](size_t& n) {
    n = static_cast<size_t>(std::min<int64_t>(StreamChunk, left));
    if (n == 0) return true;
    if (!f.ReadAt(at, in.data(), n)) return false;
    if (zipCrypto) zipCrypto->Decrypt(in.data(), n);
    if (cast) cast->DecodeBuffer(in.data(), in.data(), n);
    at += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
    return true;
  };
  auto put = [&](const uint8_t* p, size_t n) {
    crc = CRC32Update(crc, p, static_cast<int32_t>(n));
    total += n;
    return out.Write(p, n);
  };
  if (stored) {
    for (size_t n = 0;;) {
      if (!next(n)) return ArchiveErrOther;
      if (n == 0) break;
      if (!put(in.data(), n)) return ArchiveErrOther;
    }
  } else {
    for (int ret = Z_OK; ret != Z_STREAM_END;) {
      if (z.Z.avail_in == 0) {
        size_t n = 0;
        if (!next(n)) return ArchiveErrOther;
        if (n == 0) return ArchiveErrBadData;  // the stored bytes end before the stream
        z.Z.next_in = in.data();
        z.Z.avail_in = static_cast<uInt>(n);
      }
      const uInt givenIn = z.Z.avail_in;
      z.Z.next_out = inflated.data();
      z.Z.avail_out = static_cast<uInt>(inflated.size());
      ret = inflate(&z.Z, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return ArchiveErrBadData;
      const size_t produced = inflated.size() - z.Z.avail_out;
      if (produced == 0 && givenIn == z.Z.avail_in && ret != Z_STREAM_END) return ArchiveErrBadData;
      // A byte beyond Size makes the entry longer than it says.
      if (checked && total + produced > e.Size) return ArchiveErrBadData;
      if (!put(inflated.data(), produced)) return ArchiveErrOther;
    }
  }
  if (checked && (total != e.Size || ~crc != e.CRC)) return ArchiveErrBadData;
  if (!out.Commit(target)) return ArchiveErrOther;
  folders.Keep();
  return ArchiveErrNone;
}

// ---- writer --------------------------------------------------------------------------

int ZlibLevel(uint8_t code) {
  switch (code) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 9;
    default: return code >= 4 && code <= 12 ? code - 3 : Z_DEFAULT_COMPRESSION;
  }
}

struct TWriter {
  TArchiveFile File;
  TArchiveState State;
  bool ILDS = false;
  uint8_t Level = ArchiveLevelDefault;
  std::string Directory;  // ZIP: the central records, old and new
  uint64_t Count = 0;     // ZIP: records in Directory
  std::string Comment;    // ZIP: the archive comment to write again
  std::mt19937 Random{std::random_device{}()};

  // What goes in front of e's data at offset: ILDS the name, entry record
  // and data length; ZIP the local header.
  std::string EntryHead(const TArchiveEntry& e, int64_t offset) const {
    std::string head;
    if (ILDS) {
      head += static_cast<char>(e.Name.size());
      head += e.Name;
      Put32(head, static_cast<uint32_t>(e.Time));
      Put32(head, e.Size);
      Put32(head, e.Flags);
      head += static_cast<char>(e.Encrypted ? 1 : 0);
      Put32(head, e.CRC);
      Put32(head, static_cast<uint32_t>(e.DataLength));
    } else {
      Put32(head, SigLocal);
      Put16(head, offset >= Max32 ? 45 : 20);
      Put16(head, ZipFlagUTF8 | (e.Encrypted ? ZipFlagEncrypted : 0));
      Put16(head, 8);
      Put32(head, static_cast<uint32_t>(e.Time));  // time in the low word, date in the high
      Put32(head, e.CRC);
      Put32(head, static_cast<uint32_t>(e.DataLength));
      Put32(head, e.Size);
      Put16(head, static_cast<uint32_t>(e.Name.size()));
      Put16(head, 0);
      head += e.Name;
    }
    return head;
  }

  // Writes e.Size bytes of the open file fd as entry e at Pos and, for ZIP,
  // adds its central record. The head goes first with the CRC and sizes
  // still open; the data follow as they are read, CRC'd, deflated and
  // enciphered piece by piece; then the head is written again, complete.
  // False when the file cannot be read or stored; Pos is then back where it
  // was (what was written past it is overwritten or cut off later).
  bool WriteEntry(int fd, TArchiveEntry& e) {
    const int64_t offset = File.Pos;
    const bool ok = StreamEntry(fd, e, offset);
    if (!ok) {
      File.Pos = offset;
      return false;
    }
    if (!ILDS) {
      const std::string head = EntryHead(e, offset);
      std::string extra;
      if (offset >= Max32) {
        Put16(extra, 0x0001);
        Put16(extra, 8);
        Put64(extra, static_cast<uint64_t>(offset));
      }
      std::string& d = Directory;
      Put32(d, SigCentral);
      Put16(d, 45);
      d.append(head, 4, 24);  // version needed through name length, as in the local header
      Put16(d, static_cast<uint32_t>(extra.size()));
      Put16(d, 0);  // comment
      Put16(d, 0);  // disk
      Put16(d, 0);  // internal attributes
      Put32(d, 0);  // external attributes
      Put32(d, static_cast<uint32_t>(std::min<int64_t>(offset, Max32)));
      d += e.Name;
      d += extra;
      ++Count;
    }
    return true;
  }

  bool StreamEntry(int fd, TArchiveEntry& e, int64_t offset) {
    e.Encrypted = !State.Password.empty();
    e.Flags = 0;
    e.DataLength = 0;
    const bool zipCrypt = !ILDS && e.Encrypted;
    std::vector<uint8_t> in(StreamChunk), out(StreamChunk);
    // The ZIP cipher's header carries the CRC and the keys run on from the
    // header into the data: with a password the file is read twice.
    uint32_t crc = 0xFFFFFFFFu;
    if (zipCrypt) {
      for (uint64_t done = 0; done < e.Size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(StreamChunk, e.Size - done));
        if (!ReadFully(fd, static_cast<int64_t>(done), in.data(), n)) return false;
        crc = CRC32Update(crc, in.data(), static_cast<int32_t>(n));
        done += n;
      }
      e.CRC = ~crc;
      crc = 0xFFFFFFFFu;
    }
    if (!File.Write(EntryHead(e, offset))) return false;

    std::optional<TZipCrypto> zipCrypto;
    if (zipCrypt) {
      uint8_t h[ZipCryptHeaderSize];
      std::uniform_int_distribution<int> byte(0, 125);
      for (size_t i = 0; i < ZipCryptHeaderSize - 2; ++i) h[i] = static_cast<uint8_t>(byte(Random));
      h[10] = static_cast<uint8_t>(e.CRC >> 16);
      h[11] = static_cast<uint8_t>(e.CRC >> 24);
      zipCrypto.emplace(State.Password);
      zipCrypto->Encrypt(h, sizeof h);
      if (!File.Write(h, sizeof h)) return false;
      e.DataLength = sizeof h;
    }
    TCipher* cast = nullptr;
    if (ILDS && e.Encrypted) {
      cast = &State.EntryCipher();
      cast->Done();  // every entry from the same starting state
    }
    const int64_t limit = ILDS ? 0x7FFFFFFF : int64_t{Max32} - 1;
    // Only the last piece may be shorter than StreamChunk.
    auto emit = [&](uint8_t* p, size_t n) {
      if (zipCrypto) zipCrypto->Encrypt(p, n);
      if (cast) cast->EncodeBuffer(p, p, n);
      e.DataLength += static_cast<int64_t>(n);
      return e.DataLength <= limit && File.Write(p, n);
    };

    TDeflater z;
    if (!z.Init(ZlibLevel(Level), ILDS ? MAX_WBITS : -MAX_WBITS)) return false;
    uint64_t done = 0;
    size_t outLen = 0;
    bool finish = false;
    for (int ret = Z_OK; ret != Z_STREAM_END;) {
      if (!finish) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(StreamChunk, e.Size - done));
        if (!ReadFully(fd, static_cast<int64_t>(done), in.data(), n)) return false;
        crc = CRC32Update(crc, in.data(), static_cast<int32_t>(n));
        done += n;
        finish = done == e.Size;
        z.Z.next_in = in.data();
        z.Z.avail_in = static_cast<uInt>(n);
      }
      do {
        z.Z.next_out = out.data() + outLen;
        z.Z.avail_out = static_cast<uInt>(out.size() - outLen);
        const uInt givenIn = z.Z.avail_in, givenOut = z.Z.avail_out;
        ret = deflate(&z.Z, finish ? Z_FINISH : Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return false;
        if (givenIn == z.Z.avail_in && givenOut == z.Z.avail_out && ret != Z_STREAM_END) return false;
        outLen = out.size() - z.Z.avail_out;
        if (outLen == out.size()) {
          if (!emit(out.data(), outLen)) return false;
          outLen = 0;
        }
      } while (z.Z.avail_in > 0 || (finish && ret != Z_STREAM_END));
    }
    if (outLen > 0 && !emit(out.data(), outLen)) return false;
    if (zipCrypt && ~crc != e.CRC) return false;  // the file changed between the two reads
    e.CRC = ~crc;
    const int64_t end = File.Pos;
    File.Pos = offset;
    const bool ok = File.Write(EntryHead(e, offset));
    File.Pos = end;
    return ok;
  }
  // ZIP: the directory and end records at Pos.
  bool FinishZip() {
    const uint64_t dirStart = static_cast<uint64_t>(File.Pos);
    const uint64_t dirSize = Directory.size();
    std::string tail;
    if (dirStart >= Max32 || dirSize >= Max32 || Count >= 0xFFFF) {
      const uint64_t rec64 = dirStart + dirSize;
      Put32(tail, SigEnd64);
      Put64(tail, 44);
      Put16(tail, 0);   // version made by
      Put16(tail, 45);  // version needed
      Put32(tail, 0);   // this disk
      Put32(tail, 0);   // the directory's disk
      Put64(tail, Count);
      Put64(tail, Count);
      Put64(tail, dirSize);
      Put64(tail, dirStart);
      Put32(tail, SigLocator64);
      Put32(tail, 0);
      Put64(tail, rec64);
      Put32(tail, 1);
    }
    Put32(tail, SigEnd);
    Put16(tail, 0);
    Put16(tail, 0);
    Put16(tail, static_cast<uint32_t>(std::min<uint64_t>(Count, 0xFFFF)));
    Put16(tail, static_cast<uint32_t>(std::min<uint64_t>(Count, 0xFFFF)));
    Put32(tail, static_cast<uint32_t>(std::min<uint64_t>(dirSize, Max32)));
    Put32(tail, static_cast<uint32_t>(std::min<uint64_t>(dirStart, Max32)));
    Put16(tail, static_cast<uint32_t>(Comment.size()));
    tail += Comment;
    return File.Write(Directory) && File.Write(tail);
  }
};

// The walk over the source with AddToArchive's filters.
struct TSourceWalk {
  TWriter* Writer = nullptr;
  std::string Pattern;
  std::string Prefix;
  std::vector<std::string> Excludes;  // lower-cased
  bool Recursive = false;
  bool IncludeHidden = false;
  int32_t MaxSize = 0;
  int32_t AgeDays = 0;
  uint32_t AgeLimit = 0;  // DOS date-time
  const TArchiveCallback* Callback = nullptr;
  int32_t CallbackData = 0;
  std::vector<std::string> Added;  // files to delete once the archive is complete
  std::set<std::pair<dev_t, ino_t>> Visited;

  bool Excluded(const std::string& relName, const std::string& name) const {
    for (const auto& p : Excludes)
      if (WildMatch(platform::LowerCase(p.find('\\') != std::string::npos ? relName : name), p)) return true;
    return false;
  }

  // Opens a regular file below 4 GiB for reading; -1 for anything else,
  // with self set when it is the archive being written.
  static int OpenSource(const std::string& path, const TArchiveFile& archive, uint32_t& size, bool& self) {
    self = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < Max32;
    if (ok && archive.SameFile(st)) self = ok = false;
    if (!ok) {
      ::close(fd);
      return -1;
    }
    size = static_cast<uint32_t>(st.st_size);
    return fd;
  }

  void AddFile(const std::string& path, const std::string& relName, int32_t time) {
    TArchiveEntry e;
    std::string name = Prefix + relName;
    if (!Writer->ILDS) name = Replaced(name, '\\', '/');
    e.Name = ShortStr(name);
    e.Time = time;
    bool self = false;
    const int fd = OpenSource(path, Writer->File, e.Size, self);
    if (self) return;  // the archive being written
    bool ok = fd >= 0;
    if (ok) {
      ok = Writer->WriteEntry(fd, e);
      ::close(fd);
    }
    if (ok) Added.push_back(path);
    if (*Callback) (*Callback)(!ok, e.Name, e, e.DataLength, CallbackData);
  }
  void Walk(const std::string& folder, const std::string& relFolder) {
    struct stat st;
    if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !Visited.insert({st.st_dev, st.st_ino}).second)
      return;  // a folder met again through a link
    TSearchRecUTF8 sr;
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (FindFirstU(base + "*", faAnyFile, sr) != 0) return;
    do {
      if (sr.Name == "." || sr.Name == "..") continue;
      if (!IncludeHidden && (sr.Attr & (faHidden | faSysFile))) continue;
      const std::string path = base + sr.Name;
      if (sr.Attr & faDirectory) {
        if (Recursive) Walk(path, relFolder + sr.Name + "\\");
        continue;
      }
      if (!WildMatch(sr.Name, Pattern)) continue;
      const std::string relName = relFolder + sr.Name;
      if (Excluded(relName, sr.Name)) continue;
      if (MaxSize > 0 && sr.Size > MaxSize) continue;
      const uint32_t t = static_cast<uint32_t>(sr.Time);
      if (AgeDays > 0 && t < AgeLimit) continue;
      if (AgeDays < 0 && t > AgeLimit) continue;
      AddFile(path, relName, sr.Time);
    } while (FindNextU(sr) == 0);
    FindCloseU(sr);
  }
};

bool DoAddToArchive(const std::string& archive, const std::string& source, bool append, const std::string& prefix,
                    const std::string& exclude, bool recursive, int32_t maxSize, int32_t ageDays, bool deleteSource,
                    const std::string& password, bool ilds, uint8_t level, bool includeHidden,
                    const TArchiveCallback& callback, int32_t callbackData) {
  if (archive.empty() || source.empty()) return false;
  const std::string archiveFolder = FolderOf(archive);
  if (!archiveFolder.empty()) ForceDirs(archiveFolder, true);
  if (append && !FileExistsU(archive, true)) append = false;

  TWriter w;
  w.State.Password = password;
  w.Level = level;
  if (!w.File.Open(archive, append ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC)) return false;
  if (append) {
    const TFormat format = Recognise(w.File, w.State);
    if (format == TFormat::ILDS) {
      if (w.State.Version != ILDSVersion) return false;
      w.ILDS = true;
      w.File.Pos = w.File.Size();
    } else {
      TZipDirectory d;
      if (FindZipDirectory(w.File, true, d)) {
        w.File.Pos = static_cast<int64_t>(d.DirOffset);
        w.Directory = std::move(d.Bytes);
        w.Count = d.Count;
        w.Comment = std::move(d.Comment);
      } else {
        w.File.Pos = w.File.Size();
      }
    }
  } else {
    w.ILDS = ilds;
    if (ilds) {
      std::string head = "ILDS";
      Put32(head, 9);
      head += '\x01';
      Put32(head, ILDSVersion);
      Put32(head, static_cast<uint32_t>(pf::DateTimeToFileDate(pf::Now())));
      if (!w.File.Write(head)) return false;
    }
  }

  TSourceWalk walk;
  walk.Writer = &w;
  walk.Prefix = prefix;
  for (const auto& item : ListItems(platform::LowerCase(exclude))) walk.Excludes.push_back(item);
  walk.Recursive = recursive;
  walk.IncludeHidden = includeHidden;
  walk.MaxSize = maxSize;
  walk.AgeDays = ageDays;
  if (ageDays != 0)
    walk.AgeLimit = static_cast<uint32_t>(pf::DateTimeToFileDate(pf::Now() - std::abs(static_cast<double>(ageDays))));
  walk.Callback = &callback;
  walk.CallbackData = callbackData;
  std::string folder = source;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (DirectoryExistsU(folder, true)) {
    walk.Pattern = "*";
  } else {
    const size_t slash = folder.find_last_of('/');
    walk.Pattern = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "" : slash == 0 ? "/" : folder.substr(0, slash);
  }
  if (folder.empty() || DirectoryExistsU(folder, true)) walk.Walk(folder, "");

  if (!w.ILDS && !w.FinishZip()) return false;
  if (!w.File.Truncate() || !w.File.Close()) return false;
  if (deleteSource)
    for (const auto& path : walk.Added) ::unlink(path.c_str());
  return true;
}

int32_t DoExtractArchive(const std::string& archive, std::string folder, bool overwrite, const std::string& keepList,
                         const std::string& files, const std::string& password) {
  if (archive.empty() || folder.empty()) return ArchiveErrOther;
  if (folder.back() != '/') folder += '/';
  if (!ForceDirs(folder, true)) return ArchiveErrOther;
  TArchiveFile f;
  if (!f.Open(archive, O_RDONLY)) return ArchiveErrOther;
  TArchiveState s;
  s.Password = password;
  s.Format = Recognise(f, s);
  if (s.Format == TFormat::None) return ArchiveErrOther;
  if (s.Format == TFormat::ILDS && (s.Version < 1 || s.Version > ILDSVersion)) return ArchiveErrOther;

  std::vector<std::string> wanted;
  for (const auto& item : ListItems(platform::LowerCase(files))) wanted.push_back(Replaced(item, '/', '\\'));
  const std::string keep = platform::LowerCase(keepList);
  for (;;) {
    TArchiveEntry e;
    bool descriptor = false;
    const TEntryRead r = s.Format == TFormat::ZIP ? ReadZipEntry(f, e, descriptor) : ReadILDSEntry(f, s.Version, e);
    if (r == TEntryRead::End) return ArchiveErrNone;
    if (r == TEntryRead::Fault) return ArchiveErrOther;
    if (e.Encrypted && password.empty()) return ArchiveErrNoPassword;
    if (!SafeName(e.Name)) return ArchiveErrOther;
    const std::string lower = platform::LowerCase(e.Name);
    const std::string target = folder + Replaced(e.Name, '\\', '/');
    const bool isFolder = e.Name.back() == '\\';
    bool extract = isFolder || !FileExistsU(target, true) || overwrite ||
                   (!keep.empty() && keep.find(";" + lower + ";") == std::string::npos);
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), lower) == wanted.end()) extract = false;
    const int64_t dataStart = f.Pos;
    if (!f.Skip(e.DataLength)) return ArchiveErrOther;
    if (descriptor && !SkipDataDescriptor(f, e)) return ArchiveErrOther;
    if (!extract || isFolder) {
      if (extract && !ForceDirs(target, true)) return ArchiveErrOther;
      continue;
    }
    const int32_t err = ExtractEntry(f, s, e, descriptor, dataStart, target);
    if (err != ArchiveErrNone) return err;
  }
}

}  // namespace

bool ExtractArchive(const TShortString& Archive, const TShortString& Folder, int32_t& Error, bool Overwrite,
                    const std::string& KeepList, const std::string& Files, const std::string& Password,
                    bool NamesUTF8) {
  auto utf8 = [NamesUTF8](const std::string& s) { return NamesUTF8 ? s : pf::AnsiToUtf8(s); };
  try {
    Error = DoExtractArchive(utf8(ShortStr(Archive)), utf8(ShortStr(Folder)), Overwrite, utf8(KeepList),
                             utf8(Files), Password);
  } catch (...) {
    Error = ArchiveErrOther;
  }
  return Error == ArchiveErrNone;
}

bool AddToArchive(const TShortString& Archive, const TShortString& Source, bool Append, const TShortString& Prefix,
                  const std::string& Exclude, bool Recursive, int32_t MaxSize, int32_t AgeDays, bool DeleteSource,
                  const std::string& Password, bool ILDS, uint8_t Level, bool IncludeHidden,
                  const TArchiveCallback& Callback, int32_t CallbackData, bool NamesUTF8) {
  auto utf8 = [NamesUTF8](const std::string& s) { return NamesUTF8 ? s : pf::AnsiToUtf8(s); };
  try {
    return DoAddToArchive(utf8(ShortStr(Archive)), utf8(ShortStr(Source)), Append, utf8(ShortStr(Prefix)),
                          utf8(Exclude), Recursive, MaxSize, AgeDays, DeleteSource, Password, ILDS, Level,
                          IncludeHidden, Callback, CallbackData);
  } catch (...) {
    return false;
  }
}

}  // namespace qz
