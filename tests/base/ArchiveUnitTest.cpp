#include "base/ArchiveUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/CRCUnit.h"
#include "base/Cipher.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using qz::test::ReadFileBytes;
using qz::test::RunCommand;
using qz::test::RunPython;
using qz::test::ShellQuote;
using qz::test::WriteFileBytes;

// Relative path -> bytes; printed as names, sizes and CRCs.
struct TTree : std::map<std::string, std::string> {
  using map::map;
  friend void PrintTo(const TTree& t, std::ostream* os) {
    *os << "{";
    for (const auto& [name, data] : t) {
      char crc[16];
      std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(CRC32Text(data)));
      *os << " " << name << " (" << data.size() << " bytes, crc " << crc << ")";
    }
    *os << " }";
  }
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of some compressible text\r\n";
  s.resize(n);
  return s;
}

// Every file below root with its bytes ("/" between folders); folders that
// hold nothing show as "dir/".
TTree TreeOf(const std::string& root) {
  TTree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file())
      tree[rel] = ReadFileBytes(e.path().string());
    else if (e.is_directory() && fs::is_empty(e.path()))
      tree[rel + "/"] = "";
  }
  return tree;
}

void WriteTree(const std::string& root, const TTree& tree) {
  for (const auto& [name, data] : tree) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    if (name.back() == '/')
      fs::create_directories(root + "/" + name);
    else
      WriteFileBytes(root + "/" + name, data);
  }
}

struct TAddOptions {
  bool Append = false;
  std::string Prefix;
  std::string Exclude;
  bool Recursive = true;
  int32_t MaxSize = 0;
  int32_t AgeDays = 0;
  bool DeleteSource = false;
  std::string Password;
  bool ILDS = false;
  uint8_t Level = ArchiveLevelDefault;
  bool IncludeHidden = false;
};

struct TAdded {
  bool Failed;
  std::string Name;
  TArchiveEntry Entry;
  int64_t DataLength;
  int32_t Data;
};

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QZ_ROOT");
    if (old != nullptr) SavedRoot = old, HadRoot = true;
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
  }
  void TearDown() override {
    if (HadRoot)
      setenv("QZ_ROOT", SavedRoot.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

  std::string P(const std::string& name) const { return Dir.File(name); }

  bool Add(const std::string& archive, const std::string& source, const TAddOptions& o = {}) {
    Added.clear();
    return AddToArchive(
        archive, source, o.Append, o.Prefix, o.Exclude, o.Recursive, o.MaxSize, o.AgeDays, o.DeleteSource,
        o.Password, o.ILDS, o.Level, o.IncludeHidden,
        [this](bool Failed, const std::string& Name, const TArchiveEntry& Entry, int64_t Length, int32_t Data) {
          Added.push_back({Failed, Name, Entry, Length, Data});
        },
        7, true);
  }

  // ExtractArchive's Error; the result must agree with it.
  int32_t Extract(const std::string& archive, const std::string& folder, const std::string& password = "",
                  bool overwrite = true, const std::string& keep = "", const std::string& files = "") {
    int32_t error = -1;
    const bool ok = ExtractArchive(archive, folder, error, overwrite, keep, files, password, true);
    EXPECT_EQ(ok, error == ArchiveErrNone);
    return error;
  }

  // A Python script with D the test folder and the usual modules.
  std::string Py(const std::string& body) {
    return RunPython("import os, struct, sys, zipfile, zlib, json\nD = " + PyStr(Dir.Path()) + "\n" + body);
  }
  static std::string PyStr(const std::string& s) { return "bytes.fromhex('" + qz::test::Hex(s) + "').decode()"; }

  // No file or folder in the test folder but those named (a sentinel check).
  void ExpectOnly(const std::vector<std::string>& top) {
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(Dir.Path())) seen.push_back(e.path().filename().string());
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = top;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }

  qz::test::TempDir Root;
  qz::test::TempDir Dir;
  std::vector<TAdded> Added;
  std::string SavedRoot;
  bool HadRoot = false;
};

// Info-ZIP's zip sets no UTF-8 flag: its names are read as code page text,
// so archives made with it keep to ASCII names.
const TTree& AsciiTree() {
  static const TTree tree = {
      {"text.txt", Text(70000)}, {"random.bin", RandomBytes(40000, 1)}, {"empty", ""}, {"sub/deeper/one byte", "x"}};
  return tree;
}

const TTree& SampleTree() {
  static const TTree tree = {
      {"text.txt", Text(70000)},
      {"random.bin", RandomBytes(40000, 1)},
      {"empty", ""},
      {"sub/deeper/one byte", "x"},
      {"sub/\xC3\xA9t\xC3\xA9.txt", "utf-8 name"},
  };
  return tree;
}

// ---- both formats, both ways ---------------------------------------------------------------

TEST_F(ArchiveTest, RoundTripsEveryFormatPasswordAndLevel) {
  WriteTree(P("src"), SampleTree());
  struct Case {
    bool ILDS;
    std::string Password;
    uint8_t Level;
  } cases[] = {{false, "", 2},       {false, "", 0},  {false, "", 3},  {false, "secret", 2}, {false, "", 12},
               {true, "", 2},        {true, "", 0},   {true, "pw", 3}, {true, "secret", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ILDS " << c.ILDS << " password '" << c.Password << "' level "
                                    << int(c.Level));
    fs::remove_all(P("out"));
    fs::remove(P("a.arc"));
    TAddOptions o;
    o.ILDS = c.ILDS;
    o.Password = c.Password;
    o.Level = c.Level;
    ASSERT_TRUE(Add(P("a.arc"), P("src"), o));
    ASSERT_EQ(Added.size(), SampleTree().size());
    for (const auto& a : Added) {
      EXPECT_FALSE(a.Failed) << a.Name;
      EXPECT_EQ(a.Data, 7);
      EXPECT_EQ(a.Entry.Encrypted, !c.Password.empty());
      EXPECT_EQ(a.DataLength, a.Entry.DataLength);
    }
    EXPECT_EQ(Extract(P("a.arc"), P("out"), c.Password), ArchiveErrNone);
    EXPECT_EQ(TreeOf(P("out")), SampleTree());
  }
}

// Entries are coded and decoded in 256 KiB pieces: a file of several pieces
// (part random, so the coded data span pieces too) must survive the piece
// edges of the deflate and inflate loops, of both ciphers' running state and
// of the head patched afterwards. An ILDS entry enciphered in one go by an
// independent coder must read too, and ours must decode in one go.
TEST_F(ArchiveTest, EntriesOfManyPiecesRoundTrip) {
  const std::string big = RandomBytes(300000, 5) + Text(500000);
  WriteTree(P("src"), {{"big.bin", big}, {"sub/small", "s"}});
  struct Case {
    bool ILDS;
    std::string Password;
    uint8_t Level;
  } cases[] = {{false, "", 2}, {false, "pw", 0}, {false, "pw", 2}, {true, "", 2}, {true, "pw", 0}, {true, "pw", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ILDS " << c.ILDS << " password '" << c.Password << "' level "
                                    << int(c.Level));
    fs::remove_all(P("out"));
    fs::remove(P("a.arc"));
    TAddOptions o;
    o.ILDS = c.ILDS;
    o.Password = c.Password;
    o.Level = c.Level;
    ASSERT_TRUE(Add(P("a.arc"), P("src"), o));
    for (const auto& a : Added) {
      EXPECT_FALSE(a.Failed) << a.Name;
      if (a.Name == "big.bin") {
        EXPECT_GT(a.DataLength, 256 * 1024);
      }
    }
    EXPECT_EQ(Extract(P("a.arc"), P("out"), c.Password), ArchiveErrNone);
    EXPECT_EQ(TreeOf(P("out")), (TTree{{"big.bin", big}, {"sub/small", "s"}}));
    if (!c.ILDS) {
      const auto t = RunCommand("unzip -t " + (c.Password.empty() ? std::string() : "-P " + c.Password + " ") +
                                ShellQuote(P("a.arc")));
      EXPECT_NE(t.Output.find("No errors detected"), std::string::npos) << t.Output;
      continue;
    }
    if (c.Password.empty()) continue;
    // Our big entry, deciphered and inflated in one go.
    const std::string arc = ReadFileBytes(P("a.arc"));
    size_t p = 8 + 9;
    std::string data;
    while (p < arc.size()) {
      const size_t len = static_cast<uint8_t>(arc[p]);
      const std::string name = arc.substr(p + 1, len);
      p += 1 + len + 17;
      uint32_t d = 0;
      std::memcpy(&d, arc.data() + p, 4);
      p += 4;
      if (name == "big.bin") data = arc.substr(p, d);
      p += d;
    }
    ASSERT_FALSE(data.empty());
    TCipher_Cast256 cipher;
    cipher.InitKey(c.Password);
    cipher.DecodeBuffer(data.data(), data.data(), data.size());
    std::string plain(big.size(), '\0');
    uLongf plainLen = static_cast<uLongf>(plain.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLen,
                         reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())),
              Z_OK);
    EXPECT_TRUE(plainLen == big.size() && plain == big);
  }
  // The other way: an entry compressed and enciphered in one go.
  std::string z(compressBound(static_cast<uLong>(big.size())), '\0');
  uLongf zLen = static_cast<uLongf>(z.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zLen, reinterpret_cast<const Bytef*>(big.data()),
                      static_cast<uLong>(big.size()), 9),
            Z_OK);
  z.resize(zLen);
  TCipher_Cast256 cipher;
  cipher.InitKey("pw");
  cipher.EncodeBuffer(z.data(), z.data(), z.size());
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  const std::string ilds = "ILDS" + le32(9) + '\x01' + le32(3) + le32(0x58a63c00) + '\x07' + "one.bin" +
                           le32(0x58a63c00) + le32(static_cast<uint32_t>(big.size())) + le32(0) + '\x01' +
                           le32(CRC32Text(big)) + le32(static_cast<uint32_t>(z.size())) + z;
  WriteFileBytes(P("one.ilds"), ilds);
  fs::remove_all(P("out"));
  EXPECT_EQ(Extract(P("one.ilds"), P("out"), "pw"), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"one.bin", big}}));
}

TEST_F(ArchiveTest, OurZipIsReadByPythonAndUnzip) {
  WriteTree(P("src"), SampleTree());
  for (const std::string password : {"", "secret"}) {
    SCOPED_TRACE(password);
    fs::remove(P("a.zip"));
    TAddOptions o;
    o.Password = password;
    o.Prefix = "pre\\";
    ASSERT_TRUE(Add(P("a.zip"), P("src"), o));
    // Each entry as "name-hex data-hex", checked by Python on the way.
    const std::string out = Py(
        "z = zipfile.ZipFile(os.path.join(D, 'a.zip'))\n"
        "pw = " + PyStr(password) + ".encode() or None\n"
        "assert z.testzip() is None if not pw else True\n"
        "for i in z.infolist():\n"
        "    assert i.flag_bits & 0x800 and i.compress_type == 8\n"
        "    assert bool(i.flag_bits & 1) == bool(pw)\n"
        "    print(i.filename.encode().hex(), z.read(i, pwd=pw).hex())\n");
    TTree got;
    for (size_t at = 0; at < out.size();) {
      const size_t space = out.find(' ', at), end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      got[qz::test::Unhex(out.substr(at, space - at))] = qz::test::Unhex(out.substr(space + 1, end - space - 1));
      at = end + 1;
    }
    TTree want;
    for (const auto& [name, data] : SampleTree()) want["pre/" + name] = data;
    EXPECT_EQ(got, want);
    const auto t = RunCommand("unzip -t " + (password.empty() ? std::string() : "-P " + password + " ") +
                              ShellQuote(P("a.zip")));
    EXPECT_EQ(t.ExitCode, 0) << t.Output;
    EXPECT_NE(t.Output.find("No errors detected"), std::string::npos) << t.Output;
  }
}

TEST_F(ArchiveTest, OurILDSLayoutAsAnIndependentReaderSeesIt) {
  WriteTree(P("src"), SampleTree());
  qz::test::FakeClock clock(qz::test::SystemTime(2024, 5, 6, 7, 8, 10));
  qz::test::FixedTimeZone zone(0);
  TAddOptions o;
  o.ILDS = true;
  ASSERT_TRUE(Add(P("a.ilds"), P("src"), o));
  const std::string out = Py(R"(
b = open(os.path.join(D, 'a.ilds'), 'rb').read()
assert b[:4] == b'ILDS'
n, = struct.unpack_from('<i', b, 4)
fmt, ver, created = struct.unpack_from('<BII', b, 8)
print(n, fmt, ver, hex(created))
p = 8 + n
res = {}
while p < len(b):
    l = b[p]; name = b[p+1:p+1+l].decode(); p += 1 + l
    t, size, flags, enc, crc, d = struct.unpack_from('<IIIBIi', b, p); p += 21
    data = zlib.decompress(b[p:p+d]); p += d
    assert len(data) == size and zlib.crc32(data) == crc and flags == 0 and enc == 0
    res[name] = data
for k in sorted(res): print(k.encode().hex(), res[k].hex() == open(os.path.join(D, 'src', *k.split('\\')), 'rb').read().hex())
)");
  // Created is the DOS date-time of the fake clock: 2024-05-06 07:08:10.
  const uint32_t dos = (uint32_t((2024 - 1980) << 9 | 5 << 5 | 6) << 16) | (7 << 11 | 8 << 5 | 5);
  char head[64];
  std::snprintf(head, sizeof head, "9 1 3 0x%x\n", dos);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), head);
  for (const auto& [name, data] : SampleTree()) {
    std::string stored = name;
    std::replace(stored.begin(), stored.end(), '/', '\\');
    EXPECT_NE(out.find(qz::test::Hex(stored) + " True\n"), std::string::npos) << name << "\n" << out;
  }
}

// ---- archives made by others ----------------------------------------------------------------

TEST_F(ArchiveTest, ReadsZipFromInfoZipAndPython) {
  WriteTree(P("src"), AsciiTree());
  fs::create_directories(P("src/emptydir"));
  TTree withDir = AsciiTree();
  withDir["emptydir/"] = "";
  ASSERT_EQ(RunCommand("cd " + ShellQuote(P("src")) + " && zip -q -r ../r.zip . && zip -q -r -P pw ../p.zip .")
                .ExitCode,
            0);
  // Python: stored and deflated entries, a directory entry and a comment.
  Py("with zipfile.ZipFile(os.path.join(D, 'py.zip'), 'w') as z:\n"
     "    z.comment = b'a comment'\n"
     "    z.writestr('stored.txt', b'stored bytes')\n"
     "    z.writestr('deflated.txt', b'abc' * 1000, compress_type=zipfile.ZIP_DEFLATED)\n"
     "    z.writestr('d/', b'')\n");
  EXPECT_EQ(Extract(P("r.zip"), P("r")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("r")), withDir);
  EXPECT_EQ(Extract(P("p.zip"), P("p"), "pw"), ArchiveErrNone);  // entries with data descriptors
  EXPECT_EQ(TreeOf(P("p")), withDir);
  EXPECT_EQ(Extract(P("p.zip"), P("p2"), "wrong"), ArchiveErrBadData);
  EXPECT_EQ(Extract(P("py.zip"), P("py")), ArchiveErrNone);
  std::string abc;
  for (int i = 0; i < 1000; ++i) abc += "abc";
  EXPECT_EQ(TreeOf(P("py")), (TTree{{"stored.txt", "stored bytes"}, {"deflated.txt", abc}, {"d/", ""}}));
}

TEST_F(ArchiveTest, FindsAZipBehindAnSfxStub) {
  WriteTree(P("src"), AsciiTree());
  ASSERT_EQ(RunCommand("cd " + ShellQuote(P("src")) + " && zip -q -r ../a.zip .").ExitCode, 0);
  const std::string stub = fs::exists("/usr/bin/unzipsfx") ? ReadFileBytes("/usr/bin/unzipsfx") : RandomBytes(30000, 5);
  ASSERT_FALSE(stub.empty());
  WriteFileBytes(P("sfx"), stub + ReadFileBytes(P("a.zip")));
  ASSERT_EQ(RunCommand("zip -q -A " + ShellQuote(P("sfx"))).ExitCode, 0);  // offsets made absolute
  EXPECT_EQ(Extract(P("sfx"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), AsciiTree());
}

TEST_F(ArchiveTest, StreamedZipWithDataDescriptorsIsRefused) {
  // Piped output cannot be rewound: the local headers carry no sizes.
  WriteFileBytes(P("in.txt"), Text(5000));
  ASSERT_EQ(RunCommand("cd " + ShellQuote(Dir.Path()) + " && cat in.txt | zip -q - - | cat > s.zip").ExitCode, 0);
  ASSERT_EQ(RunCommand("cd " + ShellQuote(Dir.Path()) + " && zip -q -fd - in.txt | cat > s2.zip").ExitCode, 0);
  for (const char* name : {"s.zip", "s2.zip"}) {
    SCOPED_TRACE(name);
    const std::string out = P(std::string("out-") + name);
    EXPECT_EQ(Extract(P(name), out), ArchiveErrOther);
    EXPECT_EQ(TreeOf(out), TTree{});
  }
}

TEST_F(ArchiveTest, ReadsAndExtendsA65536EntryPythonArchive) {
  Py("with zipfile.ZipFile(os.path.join(D, 'many.zip'), 'w') as z:\n"
     "    for i in range(65536): z.writestr('d%d/f%d' % (i % 16, i), str(i))\n");
  // Every local header is walked; a few entries are written out.
  EXPECT_EQ(Extract(P("many.zip"), P("out"), "", true, "", "d0/f0;D5/F65525;d15\\f65535;d1/f2"), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"d0/f0", "0"}, {"d5/f65525", "65525"}, {"d15/f65535", "65535"}}));
  // Appending keeps the 64-bit count going.
  WriteFileBytes(P("extra.txt"), "one more");
  TAddOptions o;
  o.Append = true;
  ASSERT_TRUE(Add(P("many.zip"), P("extra.txt"), o));
  EXPECT_EQ(Py("z = zipfile.ZipFile(os.path.join(D, 'many.zip'))\n"
               "print(len(z.infolist()), z.read('extra.txt'), z.read('d5/f65525'))\n"),
            "65537 b'one more' b'65525'\n");
}

TEST_F(ArchiveTest, AppendsPastFourGiBWithZip64Records) {
  // A sparse prefix: the appended entries lie beyond 4 GiB.
  ASSERT_EQ(RunCommand("truncate -s 4G " + ShellQuote(P("big.zip"))).ExitCode, 0);
  WriteFileBytes(P("a.txt"), Text(3000));
  WriteFileBytes(P("b.bin"), RandomBytes(2000, 9));
  TAddOptions o;
  o.Append = true;
  ASSERT_TRUE(Add(P("big.zip"), P("a.txt"), o));
  ASSERT_TRUE(Add(P("big.zip"), P("b.bin"), o));  // reads the ZIP64 records just written
  struct stat st;
  ASSERT_EQ(stat(P("big.zip").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse
  EXPECT_EQ(Py("z = zipfile.ZipFile(os.path.join(D, 'big.zip'))\n"
               "print([(i.filename, i.header_offset >= 1 << 32) for i in z.infolist()], z.testzip())\n"
               "print(z.read('a.txt') == open(os.path.join(D, 'a.txt'), 'rb').read())\n"),
            "[('a.txt', True), ('b.bin', True)] None\nTrue\n");
  const auto t = RunCommand("unzip -t " + ShellQuote(P("big.zip")));
  EXPECT_NE(t.Output.find("No errors detected"), std::string::npos) << t.Output;
  EXPECT_EQ(Extract(P("big.zip"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"a.txt", Text(3000)}, {"b.bin", RandomBytes(2000, 9)}}));
}

// ILDS archives of each version, written from the layout alone.
const char* const kILDSWriter = R"(
def ilds(path, version, entries, header_len=9):
    b = bytearray(b'ILDS' + struct.pack('<i', header_len))
    b += struct.pack('<BII', 1, version, 0x58a63c00)[:header_len].ljust(header_len, b'\0')
    for name, data, stored in entries:
        n = name.encode()
        if version == 1: b += bytes([len(n)]) + n.ljust(255, b'\0')
        else: b += bytes([len(n)]) + n
        d = data if stored else zlib.compress(data)
        if version == 3: b += struct.pack('<IIIBI', 0x58a63c00, len(data), 1 if stored else 0, 0, zlib.crc32(data))
        b += struct.pack('<i', len(d)) + d
    open(path, 'wb').write(b)
)";

TEST_F(ArchiveTest, ReadsILDSVersionsOneToThree) {
  Py(std::string(kILDSWriter) +
     "for v in (1, 2, 3):\n"
     "    ilds(os.path.join(D, 'v%d' % v), v, [('a/b.txt', b'hello ' * 100, False), ('top', b'\\x00\\x01', False),\n"
     "        ('c\\\\d', b'', False)] + ([('stored', b'raw bytes', True)] if v == 3 else []))\n"
     "ilds(os.path.join(D, 'v0'), 0, [('a', b'x', False)])\n"
     "ilds(os.path.join(D, 'v4'), 4, [('a', b'x', False)])\n"
     "ilds(os.path.join(D, 'short-header'), 3, [], header_len=1)\n"
     "ilds(os.path.join(D, 'long-header'), 3, [('a', b'x', False)], header_len=20)\n");
  std::string hello;
  for (int i = 0; i < 100; ++i) hello += "hello ";
  const TTree common = {{"a/b.txt", hello}, {"top", std::string("\0\1", 2)}, {"c/d", ""}};
  for (int v = 1; v <= 3; ++v) {
    SCOPED_TRACE(v);
    TTree want = common;
    if (v == 3) want["stored"] = "raw bytes";
    const std::string out = P("out" + std::to_string(v));
    EXPECT_EQ(Extract(P("v" + std::to_string(v)), out), ArchiveErrNone);
    EXPECT_EQ(TreeOf(out), want);
  }
  EXPECT_EQ(Extract(P("v0"), P("o0")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("v4"), P("o4")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("short-header"), P("os")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("long-header"), P("ol")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("ol")), (TTree{{"a", "x"}}));

  // Appending: only to version 3.
  WriteFileBytes(P("new.txt"), "new");
  TAddOptions o;
  o.Append = true;
  EXPECT_FALSE(Add(P("v2"), P("new.txt"), o));
  ASSERT_TRUE(Add(P("v3"), P("new.txt"), o));
  EXPECT_EQ(Extract(P("v3"), P("o3")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("o3")).count("new.txt"), 1u);
  EXPECT_EQ(TreeOf(P("o3")).size(), 5u);
}

// ---- hostile and damaged input --------------------------------------------------------------

TEST_F(ArchiveTest, NamesThatLeaveTheFolderStopWithError3) {
  const char* names[] = {"../x",     "..\\x",  "/x",        "\\x",     "C:\\x", "c:x",
                         "a/../../x", "a\\..\\..\\x", "ok/..",  "..",      "a/b/../../../x"};
  int n = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string tag = std::to_string(n++);
    fs::create_directories(P("sentinel" + tag + "/inner"));
    for (const bool ilds : {false, true}) {
      const std::string arc = P((ilds ? "h.ilds" : "h.zip") + tag);
      if (ilds)
        Py(std::string(kILDSWriter) + "ilds(" + PyStr(arc) + ", 3, [('good', b'g', False), (" + PyStr(name) +
           ", b'evil', False)])\n");
      else
        Py("with zipfile.ZipFile(" + PyStr(arc) + ", 'w') as z:\n"
           "    z.writestr('good', b'g')\n"
           "    z.writestr(zipfile.ZipInfo(" + PyStr(name) + "), b'evil')\n");
      const std::string folder = P("sentinel" + tag + "/inner/out");
      EXPECT_EQ(Extract(arc, folder), ArchiveErrOther);
      EXPECT_EQ(TreeOf(P("sentinel" + tag)), (TTree{{"inner/out/good", "g"}}));
      fs::remove_all(folder);
    }
  }
  std::vector<std::string> top;
  for (int i = 0; i < n; ++i) {
    top.push_back("sentinel" + std::to_string(i));
    top.push_back("h.zip" + std::to_string(i));
    top.push_back("h.ilds" + std::to_string(i));
  }
  ExpectOnly(top);
}

TEST_F(ArchiveTest, LyingLengthsLeaveNoFile) {
  Py(std::string(kILDSWriter) + R"(
def zipwith(path, csize=None, usize=None, nlen=None, method=8, flags=0x800, data=None, name=b'f.txt'):
    raw = b'payload ' * 50
    c = zlib.compressobj(6, zlib.DEFLATED, -15); d = c.compress(raw) + c.flush()
    if data is not None: d = data
    h = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, method, 0, 0x5821, zlib.crc32(raw),
        len(d) if csize is None else csize, len(raw) if usize is None else usize,
        len(name) if nlen is None else nlen, 0)
    open(path, 'wb').write(h + name + d)
zipwith(os.path.join(D, 'csize-big'), csize=100000)
zipwith(os.path.join(D, 'usize-big'), usize=401)
zipwith(os.path.join(D, 'usize-small'), usize=399)
zipwith(os.path.join(D, 'usize-huge'), usize=0xfffffff0)
zipwith(os.path.join(D, 'nlen-big'), nlen=60000)
zipwith(os.path.join(D, 'method-12'), method=12)
zipwith(os.path.join(D, 'bad-deflate'), data=b'\xff' * 30)
zipwith(os.path.join(D, 'bad-deflate-in-folder'), data=b'\xff' * 30, name=b'sub/deeper/f.txt')
zipwith(os.path.join(D, 'usize-big-in-folder'), usize=401, name=b'sub/f.txt')
zipwith(os.path.join(D, 'descriptor'), flags=0x808)
b = bytearray(open(os.path.join(D, 'usize-big'), 'rb').read())
ilds(os.path.join(D, 'ilds-ok'), 3, [('f.txt', b'payload ' * 50, False)])
ok = open(os.path.join(D, 'ilds-ok'), 'rb').read()
def patched(name, at, fmt, value):
    b = bytearray(ok); struct.pack_into(fmt, b, at, value); open(os.path.join(D, name), 'wb').write(b)
patched('ilds-N-big', 4, '<i', 1 << 30)
patched('ilds-N-negative', 4, '<i', -5)
p = 17 + 1 + 5
patched('ilds-size-big', p + 4, '<I', 401)
patched('ilds-size-huge', p + 4, '<I', 0xfffffff0)
patched('ilds-D-big', p + 17, '<i', 1 << 30)
patched('ilds-D-negative', p + 17, '<i', -1)
patched('ilds-crc', p + 13, '<I', 0)
patched('ilds-name-len', 17, '<B', 255)
)");
  struct Case {
    const char* File;
    int32_t Error;
  } cases[] = {{"csize-big", 3},    {"usize-big", 2},      {"usize-small", 2},     {"usize-huge", 2},
               {"nlen-big", 3},     {"method-12", 3},      {"bad-deflate", 2},     {"descriptor", 3},
               {"bad-deflate-in-folder", 2},               {"usize-big-in-folder", 2},
               {"ilds-N-big", 3},   {"ilds-N-negative", 3}, {"ilds-size-big", 2},   {"ilds-size-huge", 2},
               {"ilds-D-big", 3},   {"ilds-D-negative", 3}, {"ilds-crc", 2},        {"ilds-name-len", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string out = P(std::string("out-") + c.File);
    EXPECT_EQ(Extract(P(c.File), out), c.Error);
    EXPECT_EQ(TreeOf(out), TTree{});
  }
  EXPECT_EQ(Extract(P("ilds-ok"), P("ok")), ArchiveErrNone);
}

TEST_F(ArchiveTest, EveryTruncationLeavesOnlyWholeFiles) {
  TTree tree = {{"first.txt", Text(600)}, {"second.bin", RandomBytes(300, 3)}, {"sub/third", "3"}};
  WriteTree(P("src"), tree);
  for (const bool ilds : {false, true})
    for (const std::string password : {"", "pw"}) {
      SCOPED_TRACE(testing::Message() << "ILDS " << ilds << " password " << password);
      TAddOptions o;
      o.ILDS = ilds;
      o.Password = password;
      fs::remove(P("whole"));
      ASSERT_TRUE(Add(P("whole"), P("src"), o));
      const std::string whole = ReadFileBytes(P("whole"));
      for (size_t len = 0; len < whole.size(); ++len) {
        WriteFileBytes(P("cut"), whole.substr(0, len));
        fs::remove_all(P("out"));
        const int32_t error = Extract(P("cut"), P("out"), password);
        const TTree got = TreeOf(P("out"));
        for (const auto& [name, data] : got) {
          ASSERT_EQ(tree.count(name), 1u) << "length " << len << ": " << name;
          ASSERT_EQ(data, tree.at(name)) << "length " << len << ": " << name;
        }
        ASSERT_TRUE(error == ArchiveErrNone || error == ArchiveErrOther) << "length " << len << ": " << error;
      }
    }
  ExpectOnly({"src", "whole", "cut", "out"});
}

TEST_F(ArchiveTest, PasswordFaults) {
  WriteTree(P("src"), SampleTree());
  for (const bool ilds : {false, true}) {
    SCOPED_TRACE(ilds);
    TAddOptions o;
    o.ILDS = ilds;
    o.Password = "right";
    const std::string arc = P(ilds ? "e.ilds" : "e.zip");
    ASSERT_TRUE(Add(arc, P("src"), o));
    EXPECT_EQ(Extract(arc, P("none")), ArchiveErrNoPassword);
    EXPECT_EQ(TreeOf(P("none")), TTree{});
    for (const char* wrong : {"wrong", "Right", "r"}) {
      EXPECT_EQ(Extract(arc, P("bad")), ArchiveErrNoPassword);
      EXPECT_EQ(Extract(arc, P("bad"), wrong), ArchiveErrBadData) << wrong;
      EXPECT_EQ(TreeOf(P("bad")), TTree{}) << wrong;
    }
  }
  ExpectOnly({"src", "e.zip", "e.ilds", "none", "bad"});
}

TEST_F(ArchiveTest, FolderAndArchiveFaultsGiveError3) {
  WriteFileBytes(P("file"), "not a folder");
  WriteFileBytes(P("junk"), RandomBytes(5000, 4));
  WriteFileBytes(P("tiny"), "PK");
  WriteTree(P("src"), {{"a", "a"}});
  ASSERT_TRUE(Add(P("ok.zip"), P("src")));
  EXPECT_EQ(Extract(P("ok.zip"), P("file/sub")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("ok.zip"), ""), ArchiveErrOther);
  EXPECT_EQ(Extract("", P("o")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("missing.zip"), P("o")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("junk"), P("o")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("tiny"), P("o")), ArchiveErrOther);
  EXPECT_EQ(Extract(P("src"), P("o")), ArchiveErrOther);  // a folder
  EXPECT_EQ(TreeOf(P("o")), TTree{});
}

// ---- extraction choices -----------------------------------------------------------------------

TEST_F(ArchiveTest, OverwriteKeepListAndFiles) {
  WriteTree(P("src"), {{"a.txt", "new a"}, {"B.txt", "new b"}, {"sub/c.txt", "new c"}});
  ASSERT_TRUE(Add(P("x.zip"), P("src")));
  const TTree old = {{"a.txt", "old a"}, {"B.txt", "old b"}, {"sub/c.txt", "old c"}};
  struct Case {
    bool Overwrite;
    std::string KeepList, Files;
    TTree Want;
  } cases[] = {
      {true, "", "", {{"a.txt", "new a"}, {"B.txt", "new b"}, {"sub/c.txt", "new c"}}},
      {false, "", "", old},
      {false, ";b.txt;", "", {{"a.txt", "new a"}, {"B.txt", "old b"}, {"sub/c.txt", "new c"}}},
      {false, ";SUB\\C.TXT;", "", {{"a.txt", "new a"}, {"B.txt", "new b"}, {"sub/c.txt", "old c"}}},
      {false, "b.txt", "", {{"a.txt", "new a"}, {"B.txt", "new b"}, {"sub/c.txt", "new c"}}},  // needs ";"
      {true, "", "A.TXT;sub/c.txt", {{"a.txt", "new a"}, {"B.txt", "old b"}, {"sub/c.txt", "new c"}}},
      {true, "", "sub\\c.txt", {{"a.txt", "old a"}, {"B.txt", "old b"}, {"sub/c.txt", "new c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Overwrite << " keep '" << c.KeepList << "' files '" << c.Files << "'");
    fs::remove_all(P("out"));
    WriteTree(P("out"), old);
    EXPECT_EQ(Extract(P("x.zip"), P("out"), "", c.Overwrite, c.KeepList, c.Files), ArchiveErrNone);
    EXPECT_EQ(TreeOf(P("out")), c.Want);
  }
  // Into an empty folder the list of wanted names alone decides.
  fs::remove_all(P("out"));
  EXPECT_EQ(Extract(P("x.zip"), P("out"), "", false, "", "b.txt"), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"B.txt", "new b"}}));
}

TEST_F(ArchiveTest, CodePageNamesAreConverted) {
  // A name without the UTF-8 flag is code page text; so are the routine's
  // own names unless NamesUTF8.
  Py("zipfile.ZipInfo._encodeFilenameFlags = lambda self: (self.filename.encode('cp1252'), self.flag_bits)\n"
     "with zipfile.ZipFile(os.path.join(D, 'cp.zip'), 'w') as z: z.writestr('\\xe9', b'cp1252')\n");
  int32_t error = -1;
  EXPECT_TRUE(ExtractArchive(P("cp.zip"), P("out\xE9"), error, true, "", "", "", false));
  EXPECT_EQ(TreeOf(P("out\xC3\xA9")), (TTree{{"\xC3\xA9", "cp1252"}}));
}

// ---- adding --------------------------------------------------------------------------------------

TEST_F(ArchiveTest, SourceFilters) {
  qz::test::FixedTimeZone zone(0);
  qz::test::FakeClock clock(qz::test::SystemTime(2024, 3, 20, 12, 0, 0));
  WriteTree(P("src"), {{"a.txt", "a"},
                       {"b.TXT", "b"},
                       {"big.txt", std::string(100, 'x')},
                       {"skip.log", "l"},
                       {".hidden.txt", "h"},
                       {"sub/c.txt", "c"},
                       {"sub/skip.txt", "s"},
                       {".hdir/d.txt", "d"},
                       {"old/e.txt", "e"}});
  auto touch = [&](const std::string& name, int day) {
    const std::string cmd = "touch -d '2024-03-" + std::to_string(day) + " 12:00:00 UTC' " + ShellQuote(P("src/" + name));
    const auto r = RunCommand(cmd + " 2>&1");
    ASSERT_EQ(r.ExitCode, 0) << cmd << r.Output;
  };
  for (const char* f : {"a.txt", "b.TXT", "big.txt", "skip.log", ".hidden.txt", "sub/c.txt", "sub/skip.txt",
                        ".hdir/d.txt"})
    touch(f, 19);
  touch("old/e.txt", 1);
  struct Case {
    std::string Source, Exclude;
    bool Recursive, Hidden;
    int32_t MaxSize, Age;
    std::vector<std::string> Want;
  } cases[] = {
      {"src", "", true, false, 0, 0, {"a.txt", "b.TXT", "big.txt", "old/e.txt", "skip.log", "sub/c.txt", "sub/skip.txt"}},
      {"src", "", false, false, 0, 0, {"a.txt", "b.TXT", "big.txt", "skip.log"}},
      {"src", "", true, true, 0, 0,
       {".hdir/d.txt", ".hidden.txt", "a.txt", "b.TXT", "big.txt", "old/e.txt", "skip.log", "sub/c.txt",
        "sub/skip.txt"}},
      {"src/*.txt", "", true, false, 0, 0, {"a.txt", "big.txt", "old/e.txt", "sub/c.txt", "sub/skip.txt"}},
      {"src/a.txt", "", false, false, 0, 0, {"a.txt"}},
      {"src", "*.LOG;sub\\skip*;b*", true, false, 0, 0, {"a.txt", "old/e.txt", "sub/c.txt"}},
      {"src", "skip*", true, false, 0, 0, {"a.txt", "b.TXT", "big.txt", "old/e.txt", "sub/c.txt"}},
      {"src", "", true, false, 10, 0, {"a.txt", "b.TXT", "old/e.txt", "skip.log", "sub/c.txt", "sub/skip.txt"}},
      {"src", "", true, false, 0, 5, {"a.txt", "b.TXT", "big.txt", "skip.log", "sub/c.txt", "sub/skip.txt"}},
      {"src", "", true, false, 0, -5, {"old/e.txt"}},
      {"missing", "", true, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Source << " exclude '" << c.Exclude << "' " << c.Recursive << c.Hidden
                                    << " max " << c.MaxSize << " age " << c.Age);
    fs::remove(P("f.zip"));
    fs::remove_all(P("out"));
    TAddOptions o;
    o.Exclude = c.Exclude;
    o.Recursive = c.Recursive;
    o.IncludeHidden = c.Hidden;
    o.MaxSize = c.MaxSize;
    o.AgeDays = c.Age;
    ASSERT_TRUE(Add(P("f.zip"), P(c.Source), o));
    EXPECT_EQ(Extract(P("f.zip"), P("out")), ArchiveErrNone);
    std::vector<std::string> got;
    for (const auto& [name, data] : TreeOf(P("out"))) got.push_back(name);
    EXPECT_EQ(got, c.Want);
  }
}

TEST_F(ArchiveTest, DeleteSourceOnlyOnceTheArchiveIsComplete) {
  WriteTree(P("src"), {{"a", "1"}, {"sub/b", "2"}});
  TAddOptions o;
  o.DeleteSource = true;
  // The archive's path is a folder: nothing can be written, nothing goes.
  fs::create_directories(P("taken.zip"));
  EXPECT_FALSE(Add(P("taken.zip"), P("src"), o));
  EXPECT_EQ(TreeOf(P("src")).size(), 2u);
  ASSERT_TRUE(Add(P("d/x.zip"), P("src"), o));
  EXPECT_EQ(TreeOf(P("src")), (TTree{{"sub/", ""}}));
  EXPECT_EQ(Extract(P("d/x.zip"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"a", "1"}, {"sub/b", "2"}}));
}

TEST_F(ArchiveTest, ArchiveInsideItsSourceIsNotAddedToItself) {
  WriteTree(P("src"), {{"a", "1"}});
  TAddOptions o;
  o.DeleteSource = true;
  ASSERT_TRUE(Add(P("src/self.zip"), P("src"), o));
  ASSERT_TRUE(fs::exists(P("src/self.zip")));
  EXPECT_EQ(Extract(P("src/self.zip"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"a", "1"}}));
}

TEST_F(ArchiveTest, UnreadableFilesAreReportedAndSkipped) {
  WriteTree(P("src"), {{"a", "1"}, {"b", "2"}});
  ASSERT_EQ(mkfifo(P("src/fifo").c_str(), 0600), 0);  // a pipe would block a plain read
  TAddOptions o;
  o.IncludeHidden = true;  // admits system entries
  ASSERT_TRUE(Add(P("x.zip"), P("src"), o));
  std::map<std::string, bool> failed;
  for (const auto& a : Added) failed[a.Name] = a.Failed;
  EXPECT_EQ(failed, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"fifo", true}}));
  EXPECT_EQ(Extract(P("x.zip"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ArchiveTest, AppendKeepsEntriesAndComment) {
  Py("with zipfile.ZipFile(os.path.join(D, 'c.zip'), 'w') as z:\n"
     "    z.comment = b'keep me'\n"
     "    z.writestr('old.txt', b'old')\n");
  WriteTree(P("src"), {{"new.txt", "new"}});
  TAddOptions o;
  o.Append = true;
  o.Prefix = "p\\";
  ASSERT_TRUE(Add(P("c.zip"), P("src"), o));
  EXPECT_EQ(Py("z = zipfile.ZipFile(os.path.join(D, 'c.zip'))\n"
               "print(z.comment, z.namelist(), z.testzip())\n"),
            "b'keep me' ['old.txt', 'p/new.txt'] None\n");
  // A missing archive is made anew; ILDS is chosen only then.
  o.ILDS = true;
  ASSERT_TRUE(Add(P("n.arc"), P("src"), o));
  EXPECT_EQ(ReadFileBytes(P("n.arc")).substr(0, 4), "ILDS");
  ASSERT_TRUE(Add(P("c.zip"), P("src"), o));
  EXPECT_EQ(ReadFileBytes(P("c.zip")).substr(0, 4), "PK\3\4");
  // A file of neither format gets the entries at its end.
  WriteFileBytes(P("plain"), "some leading bytes");
  o.ILDS = false;
  ASSERT_TRUE(Add(P("plain"), P("src"), o));
  EXPECT_EQ(Extract(P("plain"), P("out")), ArchiveErrNone);
  EXPECT_EQ(TreeOf(P("out")), (TTree{{"p/new.txt", "new"}}));
}

TEST_F(ArchiveTest, EmptySourceMakesAValidEmptyArchive) {
  for (const bool ilds : {false, true}) {
    SCOPED_TRACE(ilds);
    TAddOptions o;
    o.ILDS = ilds;
    const std::string arc = P(ilds ? "e.ilds" : "e.zip");
    ASSERT_TRUE(Add(arc, P("no such folder"), o));
    EXPECT_TRUE(Added.empty());
    EXPECT_EQ(Extract(arc, P("out")), ArchiveErrNone);
    EXPECT_EQ(TreeOf(P("out")), TTree{});
  }
  EXPECT_EQ(Py("print(zipfile.ZipFile(os.path.join(D, 'e.zip')).namelist())\n"), "[]\n");
}

}  // namespace
}  // namespace qz
