/*
 * Checks the domain table, the domain.cfg record and the lookups built on them. Tests on
 * DomainUnitTest write their files below a temporary root, call Install to build the table from
 * Domains, then query it by name, address or index. An embedded Python script writes domain.cfg,
 * so the expected bytes do not come from the unit itself. ConfigPath, the table, the adapter list
 * and the db.dll binding are shared by the whole process, so whatever a test changes there has to
 * be put back. The later tests follow one record through file cache, clock expiry and database
 * library.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/AddressCheckUnit.h"
#include "base/DBLibrary.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "platform/dynlib/DynLib.h"
#include "platform/win/IpHlpApi.h"
#include "server/core/DomainUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

#ifndef QZ_DB_STANDIN
#error "the db.dll stand-in (testsupport/dbstandin) is not wired to this test program"
#endif

namespace qz {
namespace {

namespace fs = std::filesystem;

// Writes domain.cfg files from the record's offset table, independently of
// the unit: stdin holds lines "path<TAB>size<TAB>field=value;..." (size -1:
// the whole record); a value "s:text" is a short string (length byte and
// text, the length given as "s237:text" when it differs), "i:n" a
// little-endian Integer, "b:n" a byte. Each record is scrambled with the key
// table of base/StructureUnit.cpp at offset 0. Prints the unscrambled bytes
// of each record in hexadecimal, one line each.
const char* const kDomainCfgScript = R"PY(
import re, struct, sys
src = open(sys.argv[1] + "/base/StructureUnit.cpp").read()
table = re.search(r"kScrambleKey\[16\]\s*=\s*\{([^}]*)\}", src).group(1)
key = bytes(int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]{2})", table))
assert len(key) == 16
offsets = {"DiskQuotaKB": 57, "AntivirusOptIn": 61, "DomainType": 64, "AliasTarget": 65,
           "RedirectAliases": 128, "RedirectAccount": 384, "UnknownUsersMode": 640,
           "ForwardUnknownTo": 641, "ChallengeResponse": 878, "AntiSpamEnabled": 879,
           "UserMailboxLimitKB": 881, "UserSizeLimitKB": 893}
for line in sys.stdin.read().splitlines():
    path, size, fields = line.split("\t")
    rec = bytearray(1177)
    for item in filter(None, fields.split(";")):
        name, value = item.split("=", 1)
        off = offsets[name]
        kind, text = value.split(":", 1)
        if kind.startswith("s"):
            data = text.encode("latin-1")
            rec[off] = int(kind[1:]) if len(kind) > 1 else len(data)
            rec[off + 1:off + 1 + len(data)] = data
        elif kind == "i":
            struct.pack_into("<i", rec, off, int(text))
        else:
            struct.pack_into("<B", rec, off, int(text))
    size = int(size)
    plain = bytes(rec if size < 0 else rec[:size])
    open(path, "wb").write(bytes(b ^ key[i % 16] for i, b in enumerate(plain)))
    print(plain.hex())
)PY";

// One input line for the script. Tabs and line breaks separate the columns and records, and
// semicolons the fields, so no path or value may contain them. Size cuts the file after that many
// bytes; -1 keeps all 1177.
struct TCfgFile {
  std::string Path;
  std::string Fields;
  int Size = -1;
};

// The plain bytes of each record written, in hexadecimal.
std::vector<std::string> WriteDomainCfgs(const std::vector<TCfgFile>& Files) {
  std::string Input;
  for (const TCfgFile& F : Files) {
    // The script opens the path for writing and makes no folders itself.
    fs::create_directories(fs::path(F.Path).parent_path());
    // The script unpacks path, size, fields in this order, which is not the order of the struct's
    // members.
    Input += F.Path + "\t" + std::to_string(F.Size) + "\t" + F.Fields + "\n";
  }
  // With -c the source folder becomes sys.argv[1]; the script finds the key table below it.
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " -c " + test::ShellQuote(kDomainCfgScript) + " " + test::ShellQuote(QZ_SOURCE_DIR),
      Input);
  // EXPECT and not ASSERT: a gtest ASSERT returns without a value, which does not compile in a
  // function that returns a vector.
  EXPECT_EQ(R.ExitCode, 0) << "the domain.cfg writer failed";
  const std::string& Out = R.Output;
  std::vector<std::string> Lines;
  // One item per record is expected, so the line feed after the last record must not add an empty
  // one; RecordFieldsAtTheirOffsets counts exactly two.
  SplitToArray(Out, '\n', Lines, true);
  return Lines;
}

// A configuration folder and a mail folder in a fresh temporary root,
// ConfigPath and the mail root pointed there, and the table of Domains
// installed (each domain's folder made). Everything goes back at the end.
class DomainUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ConfigPath is a global outside the Config override, so the fixture saves it here and
    // TearDown restores it by hand.
    FSavedConfigPath = ConfigPath;
    ConfigPath = Root.File("config/");
    fs::create_directories(Root.File("config"));
    fs::create_directories(Root.File("mail"));
    Config->MailPath = Root.File("mail/");
    // Must agree with the size of Domains: searches by address stop at this count, not at the
    // table's end.
    Config->DomainCount = 3;
  }
  void TearDown() override {
    // A default-built setup has no domains, so the next test starts with nothing local, as
    // TableIndexAndLocalDomains expects before its own Install.
    InstallDomainTable(TDomainTableSetup());
    // Runs after every test of the fixture, though just some of them replace the adapter list.
    platform::UseMachineAdapters();
    ConfigPath = FSavedConfigPath;
  }
  // Builds the table anew and drops what the unit remembered about bindings. A test may call it
  // more than once to change the options. The 60 seconds are what the fake-clock test counts
  // against.
  void Install(bool MapSubdomains = false, bool UseCache = false) {
    TDomainTableSetup Setup;
    Setup.Domains = Domains;
    Setup.MapSubdomains = MapSubdomains;
    Setup.UseCache = UseCache;
    Setup.CacheExpirySeconds = 60;
    InstallDomainTable(Setup);
  }
  // The folder is taken in the letter case given. Tests pass lower case, since the unit looks
  // there even when asked for EXAMPLE.com.
  std::string Cfg(const std::string& Domain) const { return Root.File("config/" + Domain + "/domain.cfg"); }
  void WriteConfigFile(const std::string& Name, const std::string& Text) const {
    const std::string Path = Root.File("config/" + Name);
    fs::create_directories(fs::path(Path).parent_path());
    test::WriteFileBytes(Path, Text);
  }

  // Declared first and so destroyed last, after the configuration that points into it.
  test::TempDir Root;
  test::TServerConfigOverride Config;
  // The position is the domain's index, and index 0 is the primary domain. The capital in the
  // first name lets tests see that the table gives names back in lower case.
  std::vector<std::string> Domains = {"Example.com", "second.test", "third.test"};
  TShortString FSavedConfigPath;
};

// Fills the strings up to the next field, so a wrong offset or length shows. AliasTarget starts at
// 65 with a length byte and 62 characters, ending at 127, just before RedirectAliases at 128; that
// takes 256 bytes to 383, and RedirectAccount the next 256 to 639.
TEST_F(DomainUnitTest, RecordFieldsAtTheirOffsets) {
  const std::string Alias62(62, 'a');
  const std::string Full255 = std::string(250, 'r') + "@x.io";
  const std::string Account255 = std::string(249, 'b') + "@ex.io";
  // One character more than fits: the length byte is at 641, so 237 characters fill 642 to 878,
  // and 878 is ChallengeResponse.
  const std::string Forward = std::string(237, 'f');
  const auto Plain = WriteDomainCfgs({
      {Cfg("example.com"),
       "DiskQuotaKB=i:-7;AntivirusOptIn=b:1;DomainType=b:3;AliasTarget=s:" + Alias62 + ";RedirectAliases=s:" +
           Full255 + ";RedirectAccount=s:" + Account255 + ";UnknownUsersMode=b:1;ForwardUnknownTo=s:" + Forward +
           ";AntiSpamEnabled=b:1;UserMailboxLimitKB=i:2000000000;UserSizeLimitKB=i:4096"},
      {Cfg("second.test"), "DiskQuotaKB=i:1234;AntivirusOptIn=b:1;DomainType=b:2;AliasTarget=s:relay.example.net",
       70},
  });
  // ASSERT, because Plain[0] and Plain[1] are read below.
  ASSERT_EQ(Plain.size(), 2u);
  Install();

  TDomainConfig C;
  ASSERT_TRUE(LoadDomainConfig("EXAMPLE.com", C));
  // Compares the whole record with the bytes the script held before scrambling, so bytes outside
  // the named fields count too.
  EXPECT_EQ(test::Hex(std::string(reinterpret_cast<const char*>(C.Bytes), kDomainConfigSize)), Plain[0]);
  // A negative value shows that the four bytes are read as a signed number.
  EXPECT_EQ(C.DiskQuotaKB(), -7);
  EXPECT_EQ(C.AntivirusOptIn(), 1);
  EXPECT_EQ(C.DomainType(), 3);
  EXPECT_EQ(C.AliasTarget(), Alias62);
  EXPECT_EQ(C.RedirectAliases(), Full255);
  EXPECT_EQ(C.RedirectAccount(), Account255);
  EXPECT_EQ(C.UnknownUsersMode(), 1);
  // 237 stored characters reach into ChallengeResponse's byte: 236 are read.
  EXPECT_EQ(C.ForwardUnknownTo(), Forward.substr(0, kForwardUnknownToMax));
  // No field in the list sets this byte. It is nonzero because the 237th f was written over it.
  EXPECT_TRUE(C.ChallengeResponse());
  EXPECT_TRUE(C.AntiSpamEnabled());
  EXPECT_EQ(C.UserMailboxLimitKB(), 2000000000);
  EXPECT_EQ(C.UserSizeLimitKB(), 4096);

  // A 70-byte file: what it holds is read, the rest stays zero.
  TDomainConfig Short;
  ASSERT_TRUE(LoadDomainByIndex(Short, 1));
  EXPECT_EQ(test::Hex(std::string(reinterpret_cast<const char*>(Short.Bytes), 70)), Plain[1]);
  EXPECT_EQ(Short.DiskQuotaKB(), 1234);
  EXPECT_EQ(Short.DomainType(), 2);
  // The length byte at offset 65 still says 17, but the file ends at offset 69, after the four
  // letters at 66 to 69. Only these can be compared.
  EXPECT_EQ(Short.AliasTarget().substr(0, 4), "rela");
  for (int I = 70; I < kDomainConfigSize; ++I) ASSERT_EQ(Short.Bytes[I], 0) << I;

  // Missing: False with a zero record.
  TDomainConfig None;
  // Set beforehand, so that the 0 below proves the failed load cleared the record and did not just
  // leave it alone.
  None.SetDomainType(9);
  // third.test is in the table but has no domain.cfg.
  EXPECT_FALSE(LoadDomainByIndex(None, 2));
  EXPECT_EQ(None.DomainType(), 0);
  // Index 3 is one past the last of the three domains.
  EXPECT_FALSE(LoadDomainByIndex(None, 3));
}

// The setter has to cut at 236 characters, or the last one would land on the neighbouring flag.
// Tried in both directions: a long text must not switch the flag on, and a short one must not
// clear it.
TEST(DomainConfigRecord, ForwardUnknownToStaysOffChallengeResponse) {
  TDomainConfig C;
  C.SetChallengeResponse(false);
  C.SetForwardUnknownTo(std::string(300, 'x'));
  EXPECT_EQ(C.ForwardUnknownTo().size(), static_cast<size_t>(kForwardUnknownToMax));
  EXPECT_FALSE(C.ChallengeResponse());
  C.SetChallengeResponse(true);
  C.SetForwardUnknownTo("a@b.c");
  EXPECT_EQ(C.ForwardUnknownTo(), "a@b.c");
  EXPECT_TRUE(C.ChallengeResponse());
}

TEST_F(DomainUnitTest, TableIndexAndLocalDomains) {
  // Before the loader ran: nothing is local.
  TShortString Name = "x";
  GetDomainByIndex(0, Name);
  EXPECT_EQ(Name, "");
  EXPECT_EQ(DomainIndex("example.com"), -1);
  // With False as second argument an unknown name falls back to index 0, even while the table is
  // empty; with True it stays -1.
  EXPECT_EQ(DomainIndexOrPrimary("example.com", false), 0);

  Install();
  // Accepts a bare domain or an address in any letter case. An address needs a known domain after
  // its @, so "john@" is refused like the empty text.
  const struct {
    const char* Text;
    bool Local;
  } Cases[] = {
      {"example.com", true},
      {"Example.COM", true},
      {"john@Example.COM", true},
      {"john@third.test", true},
      {"@relay.test:john@example.com", false},  // a source route is tested whole
      {"john@", false},
      {"", false},
      {"other.org", false},
      {"x@..", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(IsLocalDomain(C.Text), C.Local);
  }
  EXPECT_EQ(DomainIndex("second.test"), 1);
  EXPECT_EQ(DomainIndex("Second.test"), -1);  // the index holds lower-case names
  // Unlike DomainIndex, this one folds the letter case itself, so callers of DomainIndex must pass
  // lower case.
  EXPECT_EQ(DomainIndexOrPrimary("Second.TEST", true), 1);
  EXPECT_EQ(DomainIndexOrPrimary("other.org", true), -1);
  EXPECT_EQ(DomainIndexOrPrimary("other.org", false), 0);
  GetDomainByIndex(0, Name);
  EXPECT_EQ(Name, "example.com");
  GetDomainByIndex(3, Name);
  EXPECT_EQ(Name, "");
  GetDomainByIndex(-1, Name);
  EXPECT_EQ(Name, "");
  // An index outside the table gives False and needs no check by the caller.
  EXPECT_FALSE(DomainHasBinding(7));
  EXPECT_EQ(GetDomainCount(), 3);
}

// InitDomainUnit puts the unit's functions into the slots of ServerServicesUnit, through which
// base code reaches them without depending on this unit. The table installed before it is kept.
TEST_F(DomainUnitTest, FillsTheServerServiceSlots) {
  Install();
  InitDomainUnit();
  TShortString Name;
  ServerServicesUnit::GetDomainByIndex(1, Name);
  EXPECT_EQ(Name, "second.test");
  EXPECT_TRUE(ServerServicesUnit::IsLocalDomain("a@third.test"));
  EXPECT_FALSE(ServerServicesUnit::IsValidDomainName("exa_mple.com"));
  TShortString Alias, Domain;
  // "john" has no @, so the domain has to be filled in.
  SplitAddress("john", Alias, Domain, false);  // the primary domain comes through the slot
  EXPECT_EQ(Domain, "example.com");
  DoneDomainUnit();
  EXPECT_FALSE(ServerServicesUnit::IsLocalDomain("a@third.test"));
  // Called directly and not through a slot: DoneDomainUnit empties the table as well as the slots.
  EXPECT_EQ(DomainIndex("example.com"), -1);
}

// Two rules of different strictness. A valid name may still be empty or have an empty label, as in
// "a..b" or ".a"; a folder name may not, because it becomes part of a path. Blanks, slashes and
// underscores fail both, while a bracketed address and a byte above 127 pass both.
TEST(DomainNames, ValidNamesAndFolderNames) {
  const struct {
    const char* Name;
    bool Valid, Folder;
  } Cases[] = {
      {"exa_mple.com", false, false}, {"", true, false},          {"example.com", true, true},
      {"[10.0.0.1]", true, true},     {"caf\xe9.de", true, true}, {"a b.com", false, false},
      {"a/b.com", false, false},      {"..", true, false},        {".", true, false},
      {"a..b", true, false},          {".a", true, false},        {"a-1.b", true, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(IsValidDomainName(C.Name), C.Valid);
    EXPECT_EQ(IsDomainFolderName(C.Name), C.Folder);
  }
}

// Joined to the configuration folder, ".." would reach the first file and "." or "" the second.
// Both exist and hold type 1, so a False cannot come from a missing file.
TEST_F(DomainUnitTest, DotNamesNeverReachOutsideTheirFolder) {
  // A record one level above the configuration folder must not count as "..".
  WriteDomainCfgs({{Root.File("domain.cfg"), "DomainType=b:1"}, {Root.File("config/domain.cfg"), "DomainType=b:1"}});
  Install();
  TDomainConfig C;
  EXPECT_FALSE(LoadDomainConfig("..", C));
  EXPECT_FALSE(LoadDomainConfig(".", C));
  EXPECT_FALSE(LoadDomainConfig("", C));
  // Would be 1 if either file had been read.
  EXPECT_EQ(C.DomainType(), 0);
}

// With no bind.dat present, a bracketed address that belongs to one of the server's adapters
// stands for the primary domain, index 0.
TEST_F(DomainUnitTest, IPLiteralsWithoutBindingsUseTheServersAddresses) {
  platform::SetAdapterAddresses({"192.0.2.7", "10.0.0.1"});
  Config->IPLiteralDomains = true;
  Install();
  EXPECT_FALSE(DomainBindingsEnabled());
  EXPECT_EQ(DomainIndex("[10.0.0.1]"), 0);
  EXPECT_TRUE(IsLocalDomain("john@[192.0.2.7]"));
  EXPECT_EQ(DomainIndex("[10.0.0.9]"), -1);
  // An incomplete address matches nothing.
  EXPECT_EQ(DomainIndex("[10.0.0.]"), -1);
  TShortString Name = "[10.0.0.1]";
  // Changes its argument: a match replaces the literal with the domain's name, and a miss leaves
  // the address without its brackets.
  EXPECT_EQ(ResolveIPLiteralDomain(Name), 0);
  EXPECT_EQ(Name, "example.com");
  Name = "[10.0.0.9]";
  EXPECT_EQ(ResolveIPLiteralDomain(Name), -1);
  EXPECT_EQ(Name, "10.0.0.9");
  Name = "[]";
  EXPECT_EQ(ResolveIPLiteralDomain(Name), -1);

  // Takes effect without a new Install, so the adapter list is not kept with the table.
  platform::SetAdapterAddresses({});
  EXPECT_EQ(DomainIndex("[10.0.0.1]"), -1);
  Config->IPLiteralDomains = false;
  // The address fits again, so the -1 below comes from the switched-off option alone.
  platform::SetAdapterAddresses({"10.0.0.1"});
  EXPECT_EQ(DomainIndex("[10.0.0.1]"), -1);
}

TEST_F(DomainUnitTest, IPLiteralsWithBindingsUseBindDat) {
  platform::SetAdapterAddresses({"10.0.0.1"});
  Config->IPLiteralDomains = true;
  WriteConfigFile("example.com/bind.dat", "  192.0.2.1;192.0.2.2  \r\n10.0.0.1\r\n");
  WriteConfigFile("third.test/bind.dat", "198.51.100.5;10.0.0.3\r\n");
  Install();
  EXPECT_TRUE(DomainBindingsEnabled());
  EXPECT_TRUE(DomainHasBinding(0));
  EXPECT_FALSE(DomainHasBinding(1));
  TShortString IPs;
  GetDomainBindIPs(0, IPs);
  EXPECT_EQ(IPs, "192.0.2.1;192.0.2.2");
  GetDomainBindIPs(1, IPs);
  EXPECT_EQ(IPs, "");
  // Each address between semicolons is compared, so the second one of third.test finds index 2.
  EXPECT_EQ(DomainIndex("[10.0.0.3]"), 2);
  EXPECT_EQ(DomainIndex("[192.0.2.2]"), 0);
  EXPECT_EQ(DomainIndex("[10.0.0.1]"), -1);  // the server's own address, but only bind.dat counts now
  int32_t Index = -1;
  EXPECT_TRUE(FindDomainByIP("198.51.100.5", Index));
  EXPECT_EQ(Index, 2);
  Config->DomainCount = 2;  // the search stops at the domain count
  EXPECT_FALSE(FindDomainByIP("198.51.100.5", Index));

  // Kept once decided; forgotten by the next installation.
  fs::remove(Root.File("config/example.com/bind.dat"));
  EXPECT_TRUE(DomainBindingsEnabled());
  // third.test still has its bind.dat, but at index 2 it lies beyond the DomainCount of 2, so it
  // does not switch bindings on.
  Install();
  EXPECT_FALSE(DomainBindingsEnabled());
}

TEST_F(DomainUnitTest, SubdomainMap) {
  // Covers the forms of a line: a comment, one without an equals sign that is passed over, a "*."
  // mask, blanks around the sign and a note after #. The last lines are a name mapped to itself, a
  // loop of two and a chain of two.
  WriteConfigFile("subdomains.dat",
                  "# comment line\r\nno equals sign\r\n*.Example.com = example.com  # the main one\r\n"
                  "own.example.com=third.test\r\n*.other.org=nowhere.test\r\nself.test=self.test\r\n"
                  "a.test=b.test\r\nb.test=a.test\r\nc.test=d.test\r\nd.test=second.test\r\n");
  // Different types, so that the loads below show whose record was read.
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:1"}, {Cfg("own.example.com"), "DomainType=b:4"}});
  Install(true);
  // c.test goes to d.test and from there to second.test, which is index 1. A name mapped to itself
  // counts as unmapped and gives -1, unlike an unknown target.
  const struct {
    const char* Name;
    int32_t Index;
  } Cases[] = {
      {"mail.example.com", 0}, {"x.other.org", 0},   // unknown target: the primary domain
      {"self.test", -1},       {"a.test", 0},        // a -> b -> a stops: b is unknown, so the primary domain
      {"c.test", 1},           {"unmapped.net", -1}, {"second.test", 1},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(DomainIndex(C.Name), C.Index);
  }
  TShortString Name = "Mail.Example.COM";
  // Rewrites the name to its target on success and leaves it unchanged when it returns -1.
  EXPECT_EQ(MapSubdomain(Name), 0);
  EXPECT_EQ(Name, "example.com");
  Name = "self.test";
  EXPECT_EQ(MapSubdomain(Name), -1);
  EXPECT_EQ(Name, "self.test");

  // A subdomain without domain.cfg reads its target's; one with its own keeps it.
  TDomainConfig C;
  ASSERT_TRUE(LoadDomainConfig("mail.example.com", C));
  EXPECT_EQ(C.DomainType(), 1);
  ASSERT_TRUE(LoadDomainConfig("own.example.com", C));
  EXPECT_EQ(C.DomainType(), 4);

  // The file is still there, but with mapping off it is not consulted, neither for the index nor
  // for the record.
  Install(false);
  EXPECT_EQ(DomainIndex("mail.example.com"), -1);
  EXPECT_FALSE(LoadDomainConfig("mail.example.com", C));
}

TEST_F(DomainUnitTest, IniValues) {
  // The order of lines matters: the first line that fits the key wins, and "*" fits every key. So
  // second.test gets 1000 although its own line follows, and the second "*" line is not reached.
  WriteConfigFile("quota.dat",
                  "// quotas\r\nEXAMPLE.com=500 # ours\r\n*=1000\r\n*=2000\r\nsecond.test=abc\r\nthird=7\r\n");
  const std::string File = Root.File("config/quota.dat");
  const struct {
    const char* Key;
    const char* Value;
    int32_t Number;
  } Cases[] = {
      {"example.com", "500", 500}, {"Example.Com", "500", 500},
      {"second.test", "1000", 1000},  // the "*=" line comes first
      {"nobody", "1000", 1000},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Key);
    TShortString Value;
    ReadIniValue(File, C.Key, Value);
    EXPECT_EQ(Value, C.Value);
    EXPECT_EQ(ReadIniInteger(File, C.Key), C.Number);
  }
  // Without a "*" line before it the key's own line is found; text that is no number reads as 0.
  WriteConfigFile("quota2.dat", "second.test=abc\r\n");
  EXPECT_EQ(ReadIniInteger(Root.File("config/quota2.dat"), "second.test"), 0);
  // Set beforehand, so that the empty result shows a missing file clears the value.
  TShortString Value = "x";
  ReadIniValue(Root.File("config/missing.dat"), "a", Value);
  EXPECT_EQ(Value, "");
}

// The domain's message files summed as the mailbox accounting counts them:
// extension exactly ".imap" or ".tmp", every subfolder.
int64_t PythonFolderSize(const std::string& Folder) {
  // splitext takes the last extension in its exact letter case, so neither c.imapx nor d.IMAP is
  // counted. The folder goes in without a line feed, because the whole of stdin is the path.
  const std::string Out = test::RunPython(
      "import os, sys\n"
      "t = 0\n"
      "for d, _, fs in os.walk(sys.stdin.read()):\n"
      "    for f in fs:\n"
      "        if os.path.splitext(f)[1] in ('.imap', '.tmp'): t += os.path.getsize(os.path.join(d, f))\n"
      "print(t)\n",
      Folder);
  return std::stoll(Out);
}

// The quota is an exclusive limit: use must stay below it. With 1000, 999 kB (1022976 bytes)
// passes and 1000 kB (1024000 bytes) does not. Both sources of the figure are tried, size.dat in
// mode 2 and a scan of the folder in mode 1.
TEST_F(DomainUnitTest, DiskQuotaStar1000AllowsUpTo999kB) {
  WriteConfigFile("diskquot.dat", "*=1000\r\n");
  WriteDomainCfgs({{Cfg("third.test"), "DiskQuotaKB=i:2"}});
  Install();
  const std::string Mail = Root.File("mail/example.com/");
  fs::create_directories(Mail + "sub");
  const struct {
    const char* Name;
    int SizeFileMode;
    int64_t KB;
    bool OK;
  } Cases[] = {
      {"size.dat 999 kB", 2, 999, true},
      {"size.dat 1000 kB", 2, 1000, false},
      {"scan 999 kB", 1, 999, true},
      {"scan 1000 kB", 1, 1000, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Config->SizeFileMode = static_cast<uint8_t>(C.SizeFileMode);
    // Removed each time, so that a scan case cannot be answered from an earlier case's total.
    fs::remove(Mail + "size.dat");
    int64_t Bytes = C.KB * 1024;
    if (C.SizeFileMode == 2) {
      // The first line holds the bytes in use.
      test::WriteFileBytes(Mail + "size.dat", std::to_string(Bytes) + "\r\n3\r\n");
    } else {
      // Two counted files (one below a subfolder) and some that are not counted.
      test::WriteFileBytes(Mail + "a.imap", std::string(static_cast<size_t>(Bytes - 100), 'm'));
      test::WriteFileBytes(Mail + "sub/b.tmp", std::string(100, 'm'));
      // Either of these two files alone would lift the 999 kB case over the limit: 1022976 + 5000
      // is more than 1024000.
      test::WriteFileBytes(Mail + "c.imapx", std::string(5000, 'n'));
      test::WriteFileBytes(Mail + "d.IMAP", std::string(5000, 'n'));
      // Checks the test's own files by an independent count before the unit is asked.
      ASSERT_EQ(PythonFolderSize(Mail), Bytes);
    }
    // An impossible value, so that an unset result is noticed.
    int64_t Used = -1;
    EXPECT_EQ(DomainDiskQuotaOK("example.com", nullptr, &Used), C.OK);
    EXPECT_EQ(Used, Bytes);
  }
  // The domain's own quota (2 kB) comes before diskquot.dat; a given record before both.
  fs::create_directories(Root.File("mail/third.test"));
  // 3072 bytes are 3 kB: too much for the domain's own 2, though far below the 1000 of
  // diskquot.dat. With the 4 of the given record they fit again.
  test::WriteFileBytes(Root.File("mail/third.test/size.dat"), "3072\r\n1\r\n");
  Config->SizeFileMode = 2;
  EXPECT_FALSE(DomainDiskQuotaOK("third.test", nullptr, nullptr));
  TDomainConfig Big;
  Big.SetDiskQuotaKB(4);
  EXPECT_TRUE(DomainDiskQuotaOK("third.test", &Big, nullptr));
  // No quota anywhere: always True.
  fs::remove(Root.File("config/diskquot.dat"));
  EXPECT_TRUE(DomainDiskQuotaOK("example.com", nullptr, nullptr));
}

// With file storage a cached record is used as long as the file's time, to the nanosecond, and its
// size are unchanged. Each step changes one condition and writes a new DomainType, so the value
// read tells whether the file was opened.
TEST_F(DomainUnitTest, FileCacheFollowsTimeAndSize) {
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:1"}});
  Install(false, true);
  TDomainConfig C;
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 1);
  struct stat Was {};
  ASSERT_EQ(stat(Cfg("example.com").c_str(), &Was), 0);
  // Puts both times back to those of the first file and changes just the nanoseconds, so the
  // seconds never differ between steps.
  const auto SetTime = [&](long Nanoseconds) {
    timespec Times[2] = {Was.st_atim, Was.st_mtim};
    Times[1].tv_nsec = Nanoseconds;
    ASSERT_EQ(utimensat(AT_FDCWD, Cfg("example.com").c_str(), Times, 0), 0);
  };

  // Same time and size: the cached record is used.
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:2"}});
  SetTime(Was.st_mtim.tv_nsec);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 1);
  // A new time within the same second: read again.
  SetTime((Was.st_mtim.tv_nsec + 1) % 1000000000);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 2);
  // A new size: read again.
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:3", 100}});
  SetTime((Was.st_mtim.tv_nsec + 1) % 1000000000);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 3);
  // Caches off: every call reads the file.
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:4", 100}});
  SetTime((Was.st_mtim.tv_nsec + 1) % 1000000000);
  // Size and time equal the cached ones here, so just this switch can make the new type 4 appear.
  Config->DisableCaches = true;
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 4);
  // A removed file is not answered from the cache.
  Config->DisableCaches = false;
  fs::remove(Cfg("example.com"));
  EXPECT_FALSE(LoadDomainConfig("example.com", C));
}

TEST_F(DomainUnitTest, DatabaseStorageWithoutTheLibraryReadsFilesAndExpiresOnTheClock) {
  // Lets go of a library that an earlier test may have bound; marking db.dll as missing matters
  // when it is next looked up.
  DoneDBLibrary();
  platform::SetLibraryMissing("db.dll", true);
  test::FakeClock Clock(test::SystemTime(2024, 5, 6, 10, 0, 0));
  Config->AccountStorage = 2;
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:1"}});
  Install(false, true);
  TDomainConfig C;
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 1);
  // The size changes too, which the file cache would notice at once. Under database storage age
  // alone decides, so the old record is still given.
  WriteDomainCfgs({{Cfg("example.com"), "DomainType=b:2", 90}});
  platform::AdvanceFakeClock(58 * 1000);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 1);  // within the expiry interval (60 s); the use renews the stamp
  // Now 116 seconds after the first load but 58 after the last use, so the record is still fresh.
  platform::AdvanceFakeClock(58 * 1000);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 1);
  // 64 seconds without use exceed the 60, and the file is read again.
  platform::AdvanceFakeClock(64 * 1000);
  ASSERT_TRUE(LoadDomainConfig("example.com", C));
  EXPECT_EQ(C.DomainType(), 2);
  EXPECT_FALSE(DBLibraryLoaded());
  // Not part of what the fixture restores, so the flag is put back here.
  platform::SetLibraryMissing("db.dll", false);
}

// The db.dll stand-in placed below Root (QZ_ROOT while it lives) and bound
// afresh; the binding and QZ_ROOT are put back at its end.
class TBoundStandIn {
 public:
  // QZ_ROOT has to point to Root and the library has to lie there before db.dll is next looked up.
  // Nothing is bound here; the first load of a record under storage 2 does that.
  explicit TBoundStandIn(const test::TempDir& Root) {
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    if (const char* Old = std::getenv("QZ_ROOT")) FOldRoot = Old;
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
    DoneDBLibrary();
    fs::create_directories(Root.File("Windows/System32"));
    fs::copy_file(QZ_DB_STANDIN, Root.File("Windows/System32/db.dll"), fs::copy_options::overwrite_existing);
  }
  ~TBoundStandIn() {
    // Unbound while QZ_ROOT still names the folder it came from.
    DoneDBLibrary();
    if (FOldRoot)
      setenv("QZ_ROOT", FOldRoot->c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

 private:
  // Empty when the variable was not set, which is different from set to an empty text: the first
  // is undone by unsetenv.
  std::optional<std::string> FOldRoot;
};

// A bound library that knows nothing of the domain: the record comes from
// domain.cfg, after the connection was handed over.
TEST_F(DomainUnitTest, DatabaseStorageWithALibraryThatLacksTheDomainReadsTheFile) {
  TBoundStandIn Library(Root);
  Config->AccountStorage = 2;
  WriteDomainCfgs({{Cfg("second.test"), "DomainType=b:3"}});
  Install();
  TDomainConfig C;
  EXPECT_TRUE(LoadDomainConfig("second.test", C));
  EXPECT_EQ(C.DomainType(), 3);
  EXPECT_TRUE(DBLibraryLoaded());
  EXPECT_NE(test::ReadFileBytes(Root.File("dbstandin.log")).find("DBSetConnection"), std::string::npos);
}

// The library's record wins over domain.cfg; a library that raises leaves
// the file's.
TEST_F(DomainUnitTest, DatabaseStorageTakesTheLibrarysRecord) {
  TBoundStandIn Library(Root);
  fs::create_directories(Root.File("Server"));
  TDomainConfig Stored;
  Stored.SetDomainType(2);
  Stored.SetAliasTarget("target.test");
  // Stores the record as plain bytes, not scrambled as in domain.cfg, under the lower-case name.
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      test::ShellQuote("import sqlite3, sys\n"
                       "db = sqlite3.connect(sys.argv[1])\n"
                       "db.execute('CREATE TABLE domains (name TEXT, record BLOB)')\n"
                       "db.execute('INSERT INTO domains VALUES (?, ?)', ('second.test', bytes.fromhex(sys.argv[2])))\n"
                       "db.commit()\n") +
      " " + test::ShellQuote(Root.File("Server/accounts.db")) + " " +
      test::Hex(std::string(reinterpret_cast<const char*>(Stored.Bytes), kDomainConfigSize)));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  // Otherwise a record kept from one storage value could answer for the next.
  Config->DisableCaches = true;
  WriteDomainCfgs({{Cfg("second.test"), "DomainType=b:3"}});
  Install();
  TDomainConfig C;
  // The library exactly for storage 2, domain.cfg for every other value.
  for (const uint8_t Storage : {0, 1, 3, 2}) {
    SCOPED_TRACE("AccountStorage " + std::to_string(Storage));
    Config->AccountStorage = Storage;
    ASSERT_TRUE(LoadDomainConfig("Second.TEST", C));
    EXPECT_EQ(C.DomainType(), Storage == 2 ? 2 : 3);
  }
  // The file's record has no alias target, so this text can come from the library alone.
  EXPECT_EQ(C.AliasTarget(), "target.test");
  setenv("QZ_DBSTANDIN_RAISE", "1", 1);
  ASSERT_TRUE(LoadDomainConfig("second.test", C));
  EXPECT_EQ(C.DomainType(), 3) << "the exception is caught and domain.cfg read";
  unsetenv("QZ_DBSTANDIN_RAISE");
  // The name was asked for as Second.TEST too, but the library receives it in lower case.
  EXPECT_NE(test::ReadFileBytes(Root.File("dbstandin.log")).find("DBGetDomain\tsecond.test\n"), std::string::npos);
}

}  // namespace
}  // namespace qz
