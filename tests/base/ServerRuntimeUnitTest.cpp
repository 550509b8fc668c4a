// The server runtime routines: unique and remote file names on the fake
// clock, compressed Base64 blobs against Python's zlib and base64 (and a
// decompression bomb), server URLs and banners, configuration paths, date
// and time texts, condition expressions, the database library's set-up
// through the db.dll stand-in, and the antivirus update trigger.
#include "base/ServerRuntimeUnit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/Messages.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Windows.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"
#include "QZTestPaths.h"

#ifndef QZ_DB_STANDIN
#error "the db.dll stand-in (testsupport/dbstandin) is not wired to this test program"
#endif

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;

// A fresh root and configuration; the runtime's process-wide values put back.
class ServerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ResetServerRuntime();
  }
  void TearDown() override {
    ResetServerRuntime();
    unsetenv("QZ_ROOT");
  }
  test::TServerConfigOverride Config;
  test::TempDir FRoot;
};

// ---- unique and remote names ----------------------------------------------------

TEST_F(ServerRuntimeTest, UniqueNamesCarryTimeAndCounterAndSkipExistingFiles) {
  test::FixedTimeZone zone(-60);  // local = UTC + 1 h
  test::FakeClock clock(test::SystemTime(2024, 2, 29, 22, 59, 58));
  const std::string dir = FRoot.File("queue/in/");
  TShortString first, second;
  GetUniqueFileName(dir, ".tmp", false, first);
  EXPECT_TRUE(fs::is_directory(dir)) << "the folder is made with its parents";
  GetUniqueFileName(dir, ".tmp", false, second);
  EXPECT_EQ(first, dir + "20240229235958" "0001.tmp");
  EXPECT_EQ(second, dir + "20240229235958" "0002.tmp") << "same second, next counter";

  // A name whose file exists is passed over.
  test::WriteFileBytes(dir + "20240229235958" "0003.tmp", "x");
  TShortString third;
  GetUniqueFileName(dir, ".tmp", false, third);
  EXPECT_EQ(third, dir + "20240229235958" "0004.tmp");

  // NoCreateDir leaves a missing folder missing.
  TShortString other;
  GetUniqueFileName(FRoot.File("none/"), "", true, other);
  EXPECT_FALSE(fs::exists(FRoot.File("none")));
  EXPECT_EQ(other, FRoot.File("none/") + "20240229235958" "0005");
}

TEST_F(ServerRuntimeTest, UniqueNameDigitsRepeatAfterTenThousand) {
  test::FakeClock clock(test::SystemTime(2024, 1, 2, 3, 4, 5));
  std::set<std::string> digits;
  TShortString name;
  for (int i = 0; i < 10000; ++i) {
    GetUniqueFileName("", "", true, name);
    digits.insert(name.substr(name.size() - 4));
  }
  EXPECT_EQ(digits.size(), 10000u) << "every four-digit value once";
  EXPECT_EQ(name.substr(name.size() - 4), "0000");
  GetUniqueFileName("", "", true, name);
  EXPECT_EQ(name.substr(name.size() - 4), "0001");
  // A name longer than a short string is cut.
  GetUniqueFileName(std::string(250, 'd'), ".ext", true, name);
  EXPECT_EQ(name.size(), 255u);
}

using TClaim = bool (*)(const TShortString&, const TShortString&, TShortString&);

// A forked child (a process of its own, from this one's counter and clock)
// claims Count names in Dir, removing each at once when Release (its owner
// is done with it), and appends them, a line each, to Log. Fails the test
// unless the child ended well.
void ClaimInChild(const std::string& Dir, const std::string& Ext, TClaim Claim, int Count, bool Release,
                  const std::string& Log) {
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    std::string Names;
    for (int i = 0; i < Count; ++i) {
      TShortString Name;
      if (!Claim(Dir, Ext, Name)) _exit(1);
      Names += std::string(Name) + "\n";
      if (Release) fs::remove_all(std::string(Name));
    }
    FILE* F = fopen(Log.c_str(), "ab");
    if (F == nullptr) _exit(2);
    fputs(Names.c_str(), F);
    fclose(F);
    _exit(0);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
}

std::vector<std::string> LinesOf(const std::string& File) {
  std::vector<std::string> Lines;
  std::istringstream In(test::ReadFileBytes(File));
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// Two processes that share a folder start from the same counter and clock
// (two forks of one process stand for them) and draw the same names: each
// name claimed must be its own, made by the claim and left for its owner,
// whichever process came first and whether the first has written yet.
TEST_F(ServerRuntimeTest, ClaimsOfTwoProcessesOnOneFolderNeverShareAName) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9));
  struct TCase {
    const char* What;
    const char* Ext;
    TClaim Claim;
    bool Folder;
  };
  const TCase Cases[] = {
      {"file", ".tmp", ClaimUniqueFileName, false},
      {"file, no extension", "", ClaimUniqueFileName, false},
      {"folder", "", ClaimUniqueFolderName, true},
  };
  constexpr int kPerProcess = 30;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string Dir = FRoot.File(std::string("claims/") + (C.Folder ? "folders" : C.Ext) + "/");
    const std::string Log = FRoot.File("claimed.txt");
    std::filesystem::remove(Log);
    // Each child claims kPerProcess names and lists them; the second starts
    // after the first has ended, from the same counter.
    for (int Child = 0; Child < 2; ++Child) {
      SCOPED_TRACE(Child);
      ClaimInChild(Dir, C.Ext, C.Claim, kPerProcess, false, Log);
    }
    std::set<std::string> Names;
    for (const std::string& Line : LinesOf(Log)) {
      EXPECT_TRUE(Names.insert(Line).second) << Line << " claimed twice";
      EXPECT_EQ(std::filesystem::is_directory(Line), C.Folder) << Line;
      EXPECT_TRUE(std::filesystem::exists(Line)) << Line << " not held";
      // The name keeps its form: the folder, 14 digits of time, 4 of the counter.
      EXPECT_EQ(Line.substr(0, Dir.size() + 14), Dir + "20240506070809") << Line;
      EXPECT_EQ(Line.size(), Dir.size() + 18 + std::string(C.Ext).size()) << Line;
    }
    EXPECT_EQ(Names.size(), 2u * kPerProcess);
  }
}

// A name one process claimed and is done with is still named in its
// delivery's journal, whose clean-up removes it by name: another process
// of the same server folder never draws it, though the first one's file is
// gone and both start from the same counter and clock. Without a server
// folder (no configuration folder) names come from the process's counter.
TEST_F(ServerRuntimeTest, ProcessesOfOneServerFolderNeverClaimANameTheOtherReleased) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9));
  ConfigPath = FRoot.File("config/");
  fs::create_directories(std::string(ConfigPath));
  Config->TempPath = FRoot.File("temp/");
  const std::string Dir = FRoot.File("temp/");
  const std::string First = FRoot.File("first.txt"), Second = FRoot.File("second.txt");
  constexpr int kPerProcess = 250;  // more than one process's share of names at a time
  ClaimInChild(Dir, ".tmp", ClaimUniqueFileName, kPerProcess, true, First);
  ClaimInChild(Dir, ".tmp", ClaimUniqueFileName, kPerProcess, false, Second);
  const std::vector<std::string> Released = LinesOf(First), Held = LinesOf(Second);
  ASSERT_EQ(Released.size(), size_t{kPerProcess});
  ASSERT_EQ(Held.size(), size_t{kPerProcess});
  std::set<std::string> Names(Released.begin(), Released.end());
  for (const std::string& Name : Held) {
    EXPECT_TRUE(Names.insert(Name).second) << Name << " claimed by both processes";
    EXPECT_TRUE(fs::exists(Name)) << Name;
    EXPECT_EQ(Name.substr(0, Dir.size() + 14), Dir + "20240506070809") << Name;
    EXPECT_EQ(Name.size(), Dir.size() + 22) << Name;
  }
  // This process draws past both, from a share of its own.
  TShortString Mine;
  ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Mine));
  EXPECT_TRUE(Names.insert(Mine).second) << Mine;
}

// A claimed file is empty and open for its owner; a name held already, a
// missing folder and a folder that cannot be written each take their road.
TEST_F(ServerRuntimeTest, AClaimPassesOverHeldNamesMakesItsFolderAndFailsClean) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9));
  const std::string Dir = FRoot.File("new/deep/");
  TShortString Name;
  const int Fd = ClaimUniqueFile(Dir, ".tmp", Name);
  ASSERT_GE(Fd, 0) << "the missing folder is made";
  EXPECT_EQ(Name, Dir + "20240506070809" "0002.tmp") << "drawn again once the folder is there";
  ASSERT_EQ(::write(Fd, "abc", 3), 3);
  ::close(Fd);
  EXPECT_EQ(test::ReadFileBytes(Name), "abc");

  // A Create that finds the next names taken (another writer made them
  // between the draw and the create) draws again; the taken files stay.
  int Calls = 0;
  TShortString Linked;
  ASSERT_TRUE(ClaimUniqueName(Dir, ".rel", [&](const std::string& Path) {
    return ++Calls < 3 ? EEXIST : (::link(std::string(Name).c_str(), Path.c_str()) == 0 ? 0 : errno);
  }, Linked));
  EXPECT_EQ(Calls, 3);
  EXPECT_EQ(Linked, Dir + "20240506070809" "0005.rel");
  EXPECT_EQ(test::ReadFileBytes(Linked), "abc");

  // Another failure ends the claim with nothing made.
  TShortString None = "old";
  EXPECT_FALSE(ClaimUniqueName(Dir, ".x", [](const std::string&) { return EACCES; }, None));
  EXPECT_EQ(None, "");
  EXPECT_EQ(ClaimUniqueFile(std::string(Name) + "/", ".tmp", None), -1) << "a file is no folder";
  EXPECT_EQ(None, "");

  // A name that would not keep its form (longer than 255 characters) is no
  // claim, and nothing is written for it, not even a share of the counter;
  // one of 255 characters is drawn.
  ConfigPath = FRoot.File("config/");
  fs::create_directories(std::string(ConfigPath));
  Config->TempPath = FRoot.File("temp/");
  for (const size_t Length : {256u, 255u}) {
    SCOPED_TRACE(Length);
    const std::string Long = FRoot.File(std::string(Length - FRoot.File("").size() - 18 - 4 - 1, 'd') + "/");
    None = "old";
    EXPECT_EQ(ClaimUniqueFileName(Long, ".tmp", None), Length == 255);
    EXPECT_EQ(None.size(), Length == 255 ? 255u : 0u) << None;
    EXPECT_EQ(fs::exists(FRoot.File("temp/names.seq")), Length == 255);
  }
}

// The shares of the counter come from names.seq in the temporary folder,
// which every process of a server folder writes (the configuration folder
// may be read-only for a service): each holds the next 100 counter values.
// A share serves one second of the clock: once the second turns, the rest
// of a share goes and a fresh one is taken.
TEST_F(ServerRuntimeTest, NameSharesComeFromTheTemporaryFolderAndServeOneSecond) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9));
  ConfigPath = FRoot.File("config/");
  Config->TempPath = FRoot.File("temp/");
  const std::string Dir = FRoot.File("names/"), Share = FRoot.File("temp/names.seq");
  fs::create_directories(Dir);
  TShortString Name;
  ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
  EXPECT_EQ(Name, Dir + "20240506070809" "0000.tmp");
  EXPECT_EQ(test::ReadFileBytes(Share), "100");
  EXPECT_FALSE(fs::exists(FRoot.File("config/names.seq")));
  ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
  EXPECT_EQ(Name, Dir + "20240506070809" "0001.tmp") << "the share of this second";
  pf::AdvanceFakeClock(1000);
  ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
  EXPECT_EQ(Name, Dir + "20240506070810" "0100.tmp") << "a fresh share in the next second";
  EXPECT_EQ(test::ReadFileBytes(Share), "200");
}

// A damaged share file still hands out a whole share in the counter's range
// and is written sound again. One that cannot be used at all (a folder in
// its place) is logged once, the claims still draw (from the process's own
// counter) and the shares are not usable, which keeps the process from
// running a queue; once the file can be used, the shares serve again.
TEST_F(ServerRuntimeTest, ADamagedShareFileIsMendedAndAnUnusableOneLogged) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9));
  ConfigPath = FRoot.File("config/");
  Config->TempPath = FRoot.File("temp/");
  Config->LogPath = FRoot.File("logs/");
  const std::string Dir = FRoot.File("names/"), Share = FRoot.File("temp/names.seq");
  fs::create_directories(Dir);
  fs::create_directories(FRoot.File("temp/"));
  const struct {
    const char* Bytes;
    const char* Counter;  // the first of the share taken
    const char* Next;     // the file afterwards
  } Cases[] = {{"", "0000", "100"},           {"no number\r\n", "0000", "100"}, {"4217x9", "4200", "4300"},
               {"123456789", "6700", "6800"}, {"9999", "9900", "0"}};
  TShortString Name;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Bytes);
    test::WriteFileBytes(Share, C.Bytes);
    pf::AdvanceFakeClock(1000);  // a new second takes a new share
    ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
    EXPECT_EQ(Name.substr(Dir.size() + 14), std::string(C.Counter) + ".tmp");
    EXPECT_EQ(test::ReadFileBytes(Share), C.Next);
  }
  EXPECT_TRUE(NameSharesUsable());

  const auto Logged = [&] {
    TShortString Target;
    GetLogTarget(0, Target, 0, false, true);
    const std::string Log = test::ReadFileBytes(FRoot.File("logs/") + std::string(Target) +
                                                pf::FormatDateTime("yyyymmdd", pf::Now()) + ".log");
    const std::string Line = "Unique names: the share file " + Share + " cannot be used";
    int Count = 0;
    for (size_t At = Log.find(Line); At != std::string::npos; At = Log.find(Line, At + 1)) ++Count;
    return Count;
  };
  fs::remove(Share);
  fs::create_directories(Share);
  for (int Second = 0; Second < 2; ++Second) {
    pf::AdvanceFakeClock(1000);
    ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
    EXPECT_EQ(Name.substr(0, Dir.size() + 14), Dir + (Second == 0 ? "20240506070815" : "20240506070816"));
  }
  EXPECT_FALSE(NameSharesUsable());
  EXPECT_EQ(Logged(), 1);
  fs::remove(Share);
  EXPECT_TRUE(NameSharesUsable());
  ASSERT_TRUE(ClaimUniqueFileName(Dir, ".tmp", Name));
  EXPECT_EQ(Name, Dir + "20240506070816" "0000.tmp") << "from the share NameSharesUsable took";
}

TEST_F(ServerRuntimeTest, RemoteNamesUseTheFirstListItemAndAnEvenHexNumber) {
  const std::regex shape(R"(/spool/remote\.smtp\.example\.com\.([0-9A-F]{2}|[0-9A-F]{4})\.dat)");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    TShortString name;
    NewRemoteFileName("/spool", "smtp.example.com;backup.example.com", name);
    ASSERT_TRUE(std::regex_match(name, shape)) << name;
    EXPECT_NE(name.substr(name.size() - 8, 4), "FFFF") << "below 0xFFFF";
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 40u) << "the numbers vary from call to call";
}

// ---- compressed Base64 --------------------------------------------------------------

std::vector<std::string> Payloads() {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  return {"", "a", "hello, world", std::string(100000, 'z'), binary, std::string("\0\xff\x80\x01", 4)};
}

TEST_F(ServerRuntimeTest, CompressedBlobsRoundTripWithPython) {
  for (const std::string& data : Payloads()) {
    SCOPED_TRACE(data.size());
    // Ours, read by Python.
    std::string blob;
    CompressToBase64(data.data(), static_cast<int32_t>(data.size()), blob);
    EXPECT_EQ(blob.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string fromPython = test::RunPython(
        "import sys, zlib, base64\n"
        "sys.stdout.write(zlib.decompress(base64.b64decode(sys.stdin.read(), validate=True)).hex())\n",
        blob);
    EXPECT_EQ(fromPython, test::Hex(data));
    // Python's, at three levels, read by us.
    for (int level : {0, 6, 9}) {
      const std::string theirs = test::RunPython(
          "import sys, zlib, base64\n"
          "sys.stdout.write(base64.b64encode(zlib.compress(bytes.fromhex(sys.stdin.read()), " +
              std::to_string(level) + ")).decode())\n",
          test::Hex(data));
      std::string out(data.size() + 16, '\x55');
      EXPECT_TRUE(DecompressFromBase64(theirs, out.data(), static_cast<int32_t>(out.size()))) << level;
      EXPECT_EQ(out.substr(0, data.size()), data) << level;
      EXPECT_EQ(out.substr(data.size()), std::string(16, '\x55')) << "nothing past the data";
    }
  }
}

TEST_F(ServerRuntimeTest, DecompressionStopsAtMaxCountAndReportsBrokenStreams) {
  const std::string text = "The quick brown fox jumps over the lazy dog. The quick brown fox.";
  std::string blob;
  CompressToBase64(text.data(), static_cast<int32_t>(text.size()), blob);

  std::string out(10, '\0');
  EXPECT_TRUE(DecompressFromBase64(blob, out.data(), 10));
  EXPECT_EQ(out, text.substr(0, 10));

  // Bytes that are no zlib stream are taken as they are.
  std::string raw(8, '\0');
  EXPECT_TRUE(DecompressFromBase64("cGxhaW4gdGV4dA==", raw.data(), 8));  // "plain text"
  EXPECT_EQ(raw, "plain te");
  std::string untouched = "keep";
  EXPECT_TRUE(DecompressFromBase64("", untouched.data(), 4));
  EXPECT_EQ(untouched, "keep");

  // A zlib stream that is cut short, corrupt, or wants a dictionary fails.
  const std::string packed = Base64Decode(blob);
  struct Case {
    const char* Name;
    std::string Stream;
  };
  std::string corrupt = packed;
  corrupt[4] = static_cast<char>(corrupt[4] ^ 0x5A);
  std::string dictionary = "\x78\xBB" + packed.substr(2);  // FDICT set, check bits kept valid
  const Case broken[] = {
      {"truncated", packed.substr(0, packed.size() / 2)},
      {"corrupt", corrupt},
      {"dictionary", dictionary},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.Name);
    std::string b64 = Base64Encode(c.Stream);
    std::string buffer(text.size(), '\0');
    EXPECT_FALSE(DecompressFromBase64(b64, buffer.data(), static_cast<int32_t>(buffer.size())));
  }
}

TEST_F(ServerRuntimeTest, OneGibibyteBombInflatesOnlyMaxCount) {
  // 1 GiB of zeros as one zlib stream of about 1 MB: the deflate blocks of
  // 1 MiB of zeros, ended by a sync flush, repeated 1024 times; then an
  // empty final block and the Adler-32 of the whole.
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string chunk(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  ASSERT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  ASSERT_EQ(z.avail_in, 0u);
  chunk.erase(chunk.size() - z.avail_out);
  deflateEnd(&z);
  std::string packed = chunk.substr(0, 2);  // the zlib header
  const std::string blocks = chunk.substr(2);
  uLong adler = adler32(0, nullptr, 0);
  const uLong piece = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                              static_cast<uInt>(zeros.size()));
  for (int i = 0; i < 1024; ++i) {
    packed += blocks;
    adler = adler32_combine(adler, piece, static_cast<z_off_t>(zeros.size()));
  }
  packed += std::string("\x03\x00", 2);  // final fixed-Huffman block, empty
  for (int shift = 24; shift >= 0; shift -= 8) packed += static_cast<char>((adler >> shift) & 0xFF);
  ASSERT_LT(packed.size(), 2u << 20);
  std::string out(64 * 1024, '\x55');
  EXPECT_TRUE(DecompressFromBase64(Base64Encode(packed), out.data(), static_cast<int32_t>(out.size())));
  EXPECT_EQ(out, std::string(out.size(), '\0'));
}

// ---- URLs, host names, banners ----------------------------------------------------------

TEST_F(ServerRuntimeTest, ServerURLsOmitDefaultPorts) {
  struct Case {
    uint16_t Http, Https;
    bool Secure;
    const char* Url;
  } cases[] = {
      {80, 443, false, "http://mail.example.com/webmail/"},
      {8080, 443, false, "http://mail.example.com:8080/webmail/"},
      {80, 443, true, "https://mail.example.com/webmail/"},
      {80, 8443, true, "https://mail.example.com:8443/webmail/"},
      {443, 80, false, "http://mail.example.com:443/webmail/"},
  };
  Config->ServerName = "mail.example.com";
  for (const Case& c : cases) {
    Config->HTTPPort = c.Http;
    Config->HTTPSPort = c.Https;
    std::string url;
    BuildServerURL("/webmail/", c.Secure, url);
    EXPECT_EQ(url, c.Url);
  }
}

TEST_F(ServerRuntimeTest, PrimaryHostNameAndBanners) {
  TShortString name;
  GetPrimaryHostName(name);
  EXPECT_EQ(name, "localhost");
  Config->HostNames = "  mx1.example.com ; mx2.example.com";
  GetPrimaryHostName(name);
  EXPECT_EQ(name, "mx1.example.com");
  Config->HostNames = ";mx2.example.com";
  GetPrimaryHostName(name);
  EXPECT_EQ(name, "localhost") << "an empty first item";

  TShortString banner;
  GetBannerForIP("10.0.0.1", banner);
  EXPECT_EQ(banner, "Norvane 9.3.2");
  IPBanners = {{"10.0.0.1", "First"}, {"10.0.0.2", std::string(200, 'b')}, {"10.0.0.1", "Second"}};
  GetBannerForIP("10.0.0.1", banner);
  EXPECT_EQ(banner, "First");
  GetBannerForIP("10.0.0.2", banner);
  EXPECT_EQ(banner, std::string(127, 'b'));
  GetBannerForIP("10.0.0.10", banner);
  EXPECT_EQ(banner, "Norvane 9.3.2") << "compared exactly";
  GetBannerForIP("", banner);
  EXPECT_EQ(banner, "Norvane 9.3.2");
}

// ---- paths ---------------------------------------------------------------------------------

TEST_F(ServerRuntimeTest, ConfigPathsResolveAgainstTheirBase) {
  ConfigPath = "/srv/mail/config/";
  struct Case {
    const char* Path;
    const char* Base;
    bool KeepEmpty;
    const char* Result;
  } cases[] = {
      {"", "", false, ""},
      {"", "", true, "/srv/mail/config/"},
      {"", "/base/", true, "/base/"},
      {"lists\\spam.txt", "", false, "/srv/mail/config/lists/spam.txt"},
      {"lists/spam.txt", "/base/", false, "/base/lists/spam.txt"},
      {"/etc/lists.txt", "/base/", false, "/etc/lists.txt"},
      {"\\etc\\lists.txt", "/base/", false, "/etc/lists.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    TShortString result = "stale";
    ResolveConfigPath(c.Path, c.Base, c.KeepEmpty, result);
    EXPECT_EQ(result, c.Result);
  }
  TShortString result;
  ExpandPathFrom("/data/", "mail\\in", result);
  EXPECT_EQ(result, "/data/mail/in");
  ExpandPathFrom("rel/", "in", result);
  EXPECT_EQ(result, "/srv/mail/config/rel/in");
  ExpandPathFrom("/data/", "/abs/in", result);
  EXPECT_EQ(result, "/abs/in");

  // Other separator modes keep the path as it is.
  Config->PathSeparatorMode = 1;
  TShortString path = "a\\b/c";
  NormalizePathSeparators(path);
  EXPECT_EQ(path, "a\\b/c");
  Config->PathSeparatorMode = 0;
  NormalizePathSeparators(path);
  EXPECT_EQ(path, "a/b/c");
}

TEST_F(ServerRuntimeTest, FileTimeAndSizeOfTheFirstMatch) {
  test::FixedTimeZone zone(0);
  const std::string file = FRoot.File("msg.eml");
  test::WriteFileBytes(file, std::string(1234, 'm'));
  const int32_t stamp = pf::DateTimeToFileDate(pf::EncodeDate(2021, 6, 15) + pf::EncodeTime(10, 20, 30, 0));
  ASSERT_TRUE(FileSetDateU(file, stamp, false));
  int32_t time = -1, size = -1;
  GetFileTimeAndSize(file, time, size);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(time, stamp);
  GetFileTimeAndSize(FRoot.File("m*.eml"), time, size);
  EXPECT_EQ(size, 1234) << "a pattern finds its first entry";
  GetFileTimeAndSize(FRoot.File("none.eml"), time, size);
  EXPECT_EQ(time, 0);
  EXPECT_EQ(size, 0);
}

// ---- dates and times ---------------------------------------------------------------------------

TEST_F(ServerRuntimeTest, DateTextsYMD) {
  struct Case {
    const char* Text;
    int Y, M, D;  // 0: no date
  } cases[] = {
      {"2007/03/05", 2007, 3, 5}, {" 2007 / 3 / 5 ", 2007, 3, 5}, {"2024/02/29", 2024, 2, 29},
      {"2023/02/29", 0, 0, 0},    {"2007/13/05", 0, 0, 0},        {"2007/03", 0, 0, 0},
      {"2007/03/05/01", 0, 0, 0}, {"2007/x3/05", 0, 0, 0},        {"", 0, 0, 0},
      {"99999999999/1/1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(StrToDateYMD(c.Text), c.Y ? pf::EncodeDate(c.Y, c.M, c.D) : 0.0);
  }
  std::string s = "stale";
  DateToStrYMD(false, s, pf::EncodeDate(2007, 3, 5) + 0.75);
  EXPECT_EQ(s, "2007/03/05");
  DateToStrYMD(false, s, pf::EncodeDate(812, 11, 30));
  EXPECT_EQ(s, "812/11/30") << "the year as a plain number";
  DateToStrYMD(true, s, 0);
  EXPECT_EQ(s, "");
  DateToStrYMD(false, s, 0);
  EXPECT_EQ(s, "1899/12/30");
  for (double bad : std::initializer_list<double>{NAN, INFINITY, 1e300, -1e7}) {
    DateToStrYMD(false, s, bad);
    EXPECT_EQ(s, "") << bad;
  }
}

TEST_F(ServerRuntimeTest, TimeTextsHHNN) {
  std::string s;
  TimeToHHNN(s, pf::EncodeTime(7, 30, 59, 0));
  EXPECT_EQ(s, "07:30");
  TimeToHHNN(s, NAN);
  EXPECT_EQ(s, "00:00");

  struct Case {
    const char* Text;
    int H, M;
  } cases[] = {
      {"7.30", 7, 30}, {"07:30", 7, 30}, {"730", 0, 0}, {"", 0, 0}, {"23:59", 23, 59}, {"9:5x", 9, 5}, {":15", 0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_DOUBLE_EQ(HHNNToTime(c.Text), pf::EncodeTime(c.H, c.M, 0, 0));
  }
  EXPECT_THROW(HHNNToTime("24:00"), pf::EConvertError);
  EXPECT_THROW(HHNNToTime("12:60"), pf::EConvertError);
  EXPECT_THROW(HHNNToTime("-1:00"), pf::EConvertError);
}

// ---- condition expressions ---------------------------------------------------------------------

TEST_F(ServerRuntimeTest, ConditionsEvaluateLeftToRightWithoutPrecedence) {
  struct Case {
    std::string Expr;
    char Value;
  } cases[] = {
      {"", '\0'},          {"1", '1'},        {"0", '0'},         {"(1&0)|1", '1'},   {"1|0&0", '0'},
      {"1|(0&0)", '1'},    {"((1))", '1'},    {"1&(0|1)", '1'},   {"0|0|0|1", '1'},   {"1&1&1&0", '0'},
      {"1)&0", '1'},       {"&1", '\0'}, {"(1&1", '1'},     {"1&(0", '0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expr);
    EXPECT_EQ(EvalCondition(c.Expr), c.Value);
  }
}

TEST_F(ServerRuntimeTest, DeepNestingGivesNoValue) {
  EXPECT_EQ(EvalCondition(std::string(100000, '(')), '\0');
  EXPECT_EQ(EvalCondition(std::string(100000, '(') + "1" + std::string(100000, ')')), '\0');
  EXPECT_EQ(EvalCondition("1" + std::string(100000, '&')), '\0');
  const std::string limit(kMaxConditionNesting - 1, '(');
  EXPECT_EQ(EvalCondition(limit + "1" + std::string(limit.size(), ')')), '1') << "nesting within the limit";
}

TEST_F(ServerRuntimeTest, ConditionTermsBuildWhatEvalConditionReads) {
  TShortString term;
  BuildConditionTerm('1', true, 2, 0, true, term);
  EXPECT_EQ(term, "&((1");
  BuildConditionTerm('0', false, 0, 3, true, term);
  EXPECT_EQ(term, "|0)))");
  BuildConditionTerm('1', true, 0, 0, false, term);
  EXPECT_EQ(term, "1");
  BuildConditionTerm('1', true, 300, 300, true, term);
  EXPECT_EQ(term.size(), 255u);

  // (1 & 0) | (0 | 1) from terms.
  std::string expr;
  TShortString t;
  BuildConditionTerm('1', true, 1, 0, false, t), expr += t;
  BuildConditionTerm('0', true, 0, 1, true, t), expr += t;
  BuildConditionTerm('0', false, 1, 0, true, t), expr += t;
  BuildConditionTerm('1', false, 0, 1, true, t), expr += t;
  EXPECT_EQ(expr, "(1&0)|(0|1)");
  EXPECT_EQ(EvalCondition(expr), '1');
}

// ---- database library --------------------------------------------------------------------------

class InitDBConnectionTest : public ServerRuntimeTest {
 protected:
  void SetUp() override {
    ServerRuntimeTest::SetUp();
    DoneDBLibrary();
  }
  void TearDown() override {
    DoneDBLibrary();
    ServerRuntimeTest::TearDown();
  }
  std::string Calls() const { return test::ReadFileBytes(FRoot.File("dbstandin.log")); }
};

TEST_F(InitDBConnectionTest, HandsOverTheSettingsAndTakesTheBaseFolder) {
  EXPECT_FALSE(InitDBConnection(false)) << "no library anywhere";
  EXPECT_EQ(Calls(), "");

  fs::create_directories(FRoot.File("server/lib"));
  fs::copy_file(QZ_DB_STANDIN, FRoot.File("server/lib/db.dll"));
  SetDBBaseFolder(FRoot.File("server/"));
  Config->DBSettings = std::string("\x01\x00\xfe", 3);
  ASSERT_TRUE(InitDBConnection(false));
  EXPECT_EQ(Calls(), "DBSetConnection\t0100fe\nDBLoadConfig\t256\n");
  EXPECT_EQ(fs::canonical(DBBaseFolder()), fs::canonical(FRoot.File("server")));

  EXPECT_TRUE(InitDBConnection(false));
  EXPECT_EQ(Calls(), "DBSetConnection\t0100fe\nDBLoadConfig\t256\n") << "bound already: no calls";
  EXPECT_TRUE(InitDBConnection(true));
  EXPECT_EQ(Calls(), "DBSetConnection\t0100fe\nDBLoadConfig\t256\nDBSetConnection\t0100fe\nDBLoadConfig\t256\n");
}

// ---- antivirus update trigger --------------------------------------------------------------------

class AVUpdateTest : public ServerRuntimeTest {
 protected:
  void SetUp() override {
    ServerRuntimeTest::SetUp();
    FSavedNT = IsNT;
    IsNT = false;  // the service's window decides
    Config->LogPath = FRoot.File("logs/");
  }
  void TearDown() override {
    if (FWindow) {
      pf::UnregisterTopLevelWindow(FWindow);
      pf::DeallocateHWnd(FWindow);
    }
    IsNT = FSavedNT;
    ServerRuntimeTest::TearDown();
  }
  // The antivirus service's window; its messages are kept.
  void StartService() {
    FWindow = pf::AllocateHWnd([this](pf::TMessage& m) {
      Messages.push_back(std::to_string(m.Msg) + " " + std::to_string(m.WParam) + " " + std::to_string(m.LParam));
    });
    pf::RegisterTopLevelWindow(FWindow, "TControlForm", "Control");
  }
  std::string Mail(const std::string& Name, const std::string& Subject) {
    const std::string file = FRoot.File(Name);
    test::WriteFileBytes(file, "From: updates@example.com\r\nSubject: " + Subject + "\r\n\r\nbody\r\n");
    return file;
  }
  // The lines of today's service 0 log, without their times.
  std::vector<std::string> LoggedLines() {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadFileBytes(FRoot.File("logs/s20240510.log")));
    for (std::string line; std::getline(in, line);) {
      const size_t close = line.find("] ");
      lines.push_back(Trim(line.substr(0, line.find(" ["))) + "|" + line.substr(close + 2 + 9));
    }
    return lines;
  }
  std::vector<std::string> Messages;
  test::FixedTimeZone FZone{0};
  test::FakeClock FClock{test::SystemTime(2024, 5, 10, 8, 30, 0)};

 private:
  pf::HWND FWindow = nullptr;
  bool FSavedNT = false;
};

TEST_F(AVUpdateTest, MatchingSubjectAsksTheServiceOncePerFile) {
  StartService();
  const std::string update = Mail("1.eml", "ANTIVIRUS active UPDATE 2024-05");
  EXPECT_TRUE(CheckAVUpdateMail(update));
  EXPECT_FALSE(CheckAVUpdateMail(update)) << "the same file again";
  EXPECT_EQ(Messages, std::vector<std::string>({"1280 3 0"}));
  EXPECT_EQ(LoggedLines(), std::vector<std::string>({"SYSTEM|Active Update activated\r"}));

  EXPECT_FALSE(CheckAVUpdateMail(Mail("2.eml", "Re: Antivirus Active Update")));
  EXPECT_FALSE(CheckAVUpdateMail(FRoot.File("missing.eml")));
  EXPECT_EQ(Messages.size(), 1u) << "other subjects send nothing";
  EXPECT_TRUE(CheckAVUpdateMail(update)) << "examined again after another file";
  EXPECT_EQ(Messages.size(), 2u);
}

TEST_F(AVUpdateTest, ServiceNotRunningIsLoggedAndFails) {
  EXPECT_FALSE(CheckAVUpdateMail(Mail("1.eml", "Antivirus Active Update")));
  EXPECT_EQ(LoggedLines(), std::vector<std::string>({"SYSTEM|Active Update could not be activated\r"}));
}

}  // namespace
}  // namespace qz
