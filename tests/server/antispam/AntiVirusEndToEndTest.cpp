/*
 * Runs whole messages through CheckMessageViruses against real scanning programs and checks the
 * verdict, the AVFlags bits, the log and the bytes left in the file. Each fixture has a Python
 * script write the sample messages into an inputs folder, and the tests scan copies placed in a
 * queue folder so that the inputs stay as a reference. The first fixture switches the engines off
 * and registers clamscan as an external scanner; the second does the reverse and goes through
 * engine plug-ins. Both steer the scan through the global ServerConfig, so its fields must be set
 * before the call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "AVPluginFixture.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Messages carrying EICAR, scanned by clamscan with a signature database the
// test makes (tests/server/antispam/av_messages.py).
class AntiVirusEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TServerLayout L;
    L.Domains = {{"d1.com", {}}};
    L.Config = [](TServerConfig& C) {
      C.AVEngineEnabled = false;
      C.AVExternalOff = false;
      C.AVMaxSizeKB = 0;
    };
    Server = std::make_unique<test::TServerFixture>(L);
    Fake = std::make_unique<test::FakeCoreServices>();
    // The trailing slash is needed: Queued() and Clamscan() append file and database names
    // directly to this string.
    Inputs = Server->TempDir() + "inputs/";
    const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                   "/tests/server/antispam/av_messages.py " + Inputs);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    Clamscan("db");
  }
  // The scanner list is held outside the fixture, so it is emptied here or the next test would
  // inherit clamscan. The fakes go before the server, the reverse of the order in SetUp().
  void TearDown() override {
    SetAVScanners({});
    Fake.reset();
    Server.reset();
  }
  void Clamscan(const std::string& Database) {
    TAVScanner S;
    S.Program = "clamscan";
    S.Arguments = "--no-summary -d " + Inputs + Database + " %s";
    // Exit code 1 counts as a virus found and 2 as a scanner error; the tests rely on both, the
    // second by naming a database that makes clamscan fail.
    S.ExitCodes = "1;error=2";
    SetAVScanners({S});
  }
  // A copy of the input message in the queue folder.
  std::string Queued(const std::string& Name) {
    return Server->TempFile("queue/" + Name, test::ReadFileBytes(Inputs + Name));
  }
  bool Logged(const std::string& Part) {
    for (const std::string& Line : Server->LogLines(0, platform::Date()))
      if (Line.find(Part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<test::TServerFixture> Server;
  std::unique_ptr<test::FakeCoreServices> Fake;
  std::string Inputs;
};

TEST_F(AntiVirusEndToEndTest, EicarIsFoundWhereverItIs) {
  struct TCase {
    std::string Message;
    uint8_t Mode;
    bool Infected;
    uint8_t AVFlags;
  };
  // The flags are bit sums: 3 is 1 + 2 for an infected message, 9 is 1 + 8 for a clean one. The
  // last case gives 1 alone, neither infected nor clean, because mode 0 finds nothing to scan in
  // whole.eml, while modes 1 and 2 do find the virus there.
  const std::vector<TCase> Cases = {
      {"nested.eml", 0, true, 3}, {"rfc822.eml", 0, true, 3}, {"zip.eml", 0, true, 3},
      {"uu.eml", 0, true, 3},     {"whole.eml", 2, true, 3},  {"whole.eml", 1, true, 3},
      {"clean.eml", 1, false, 9},
      {"whole.eml", 0, false, 1},  // no MIME, attachments only: nothing to scan
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Message + " mode " + std::to_string(Case.Mode));
    ServerConfig.AVExtractMode = Case.Mode;
    TSMTPConnection Conn;
    Conn.Recipients = "<alice@d1.com>";
    Conn.RecipientCount = 1;
    int32_t Flags = 0;
    // Starts as true so that the check below proves the call clears it; the scanner error test
    // starts from false for the opposite reason.
    bool Failed = true;
    EXPECT_EQ(CheckMessageViruses(&Conn, Queued(Case.Message), Flags, 0, &Failed), Case.Infected);
    EXPECT_FALSE(Failed);
    EXPECT_EQ(Conn.AVFlags, Case.AVFlags);
    // The scanner set up by Clamscan() is given only a program, arguments and exit codes, so a hit
    // carries this general name and not the signature's.
    EXPECT_EQ(Conn.VirusName, Case.Infected ? "Unknown Virus" : "");
  }
  EXPECT_TRUE(Logged("Antivirus - Virus found 'Unknown Virus'"));
  EXPECT_TRUE(Logged("Antivirus - Exit code: 1, Status: 1"));
}

TEST_F(AntiVirusEndToEndTest, ScannerErrorIsAFailedScan) {
  Clamscan("missing-db");
  ServerConfig.AVExtractMode = 1;
  ServerConfig.AntivirusAction = 2;
  const std::string File = Queued("nested.eml");
  TSMTPConnection Conn;
  int32_t Flags = 0;
  bool Failed = false;
  EXPECT_FALSE(CheckMessageViruses(&Conn, File, Flags, 0, &Failed));
  EXPECT_TRUE(Failed);
  // Neither 2 nor 8 is set: a failed scan must not pass for a clean one.
  EXPECT_EQ(Conn.AVFlags, 1);
  // Action 2 rewrites an infected message, as the removal test shows, so equal bytes here mean
  // that a failed scan leaves the file alone.
  EXPECT_EQ(test::ReadFileBytes(File), test::ReadFileBytes(Inputs + "nested.eml"));
  EXPECT_TRUE(Logged("the program ended with the error code 2"));
}

// What Python's email package reads in a cleaned message: each leaf part's
// type, file name and, for notes.bin, its decoded bytes.
constexpr const char* kPartLister =
    "import email, sys\n"
    "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
    "for p in m.walk():\n"
    "    if p.is_multipart(): continue\n"
    "    extra = p.get_payload(decode=True).decode() if p.get_filename() == 'notes.bin' else ''\n"
    "    print(p.get_content_type(), p.get_filename(), extra)\n"
    "    if 'removed by the antivirus system' in p.get_payload(): print('warning')\n";

TEST_F(AntiVirusEndToEndTest, InfectedAttachmentIsRemoved) {
  ServerConfig.AVExtractMode = 0;
  ServerConfig.AntivirusAction = 2;
  const std::string File = Queued("nested.eml");
  TSMTPConnection Conn;
  int32_t Flags = 0;
  // The result is false although a virus was found, because the infected part has been taken out;
  // only the flags, 1 + 2, still tell of it.
  EXPECT_FALSE(CheckMessageViruses(&Conn, File, Flags, 0));
  EXPECT_EQ(Conn.AVFlags, 1 | 2);
  const std::string Script = Server->TempFile("parts.py", kPartLister);
  const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + Script + " " + File);
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
  // The fourth text/plain line is the warning standing in for the infected part, hence "warning"
  // right after it. The space after None comes from print, which separates the empty third value
  // too.
  EXPECT_EQ(R.Output,
            "text/plain None \ntext/html None \ntext/plain None \ntext/plain None \nwarning\n"
            "application/octet-stream notes.bin harmless data\n");
  // clamscan now finds the message clean.
  const test::CommandResult Scan = test::RunCommand("clamscan --no-summary -d " + Inputs + "db " + File);
  EXPECT_EQ(Scan.ExitCode, 0) << Scan.Output;
}

// The same messages through the engine plug-ins: the libclamav-backed DKAV
// library and the AVG daemon stand-in.
class AntiVirusEngineEndToEndTest : public test::AVPluginTest {
 protected:
  void SetUp() override {
    // Must come first, since the lines below use the Server that the base class provides.
    test::AVPluginTest::SetUp();
    Inputs = Server->TempDir() + "inputs/";
    const test::CommandResult R = test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR +
                                                   "/tests/server/antispam/av_messages.py " + Inputs);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    ServerConfig.AVEngineEnabled = true;
    ServerConfig.AVExternalOff = true;
    ServerConfig.AVMaxSizeKB = 0;
    ServerConfig.AVExtractMode = 0;
  }
  // Checks a queued copy of Name: "infected:<name>", "clean" or "failed", with AVFlags.
  std::string Check(const std::string& Name, uint8_t& AVFlags) {
    const std::string File = Server->TempFile("queue/" + Name, test::ReadFileBytes(Inputs + Name));
    TSMTPConnection Conn;
    int32_t Flags = 0;
    bool Failed = false;
    const bool Infected = CheckMessageViruses(&Conn, File, Flags, 0, &Failed);
    AVFlags = Conn.AVFlags;
    // Tested before the verdict, since a failed scan can also return false and would otherwise be
    // reported as "clean".
    if (Failed) return "failed";
    return Infected ? "infected:" + Conn.VirusName : "clean";
  }
  std::string Inputs;
};

TEST_F(AntiVirusEngineEndToEndTest, EnginesFindEicarInTheAttachments) {
  Install(test::DKAVStandIn);
  auto Daemon = StartDaemon({});
  struct TCase {
    // A pointer to the config field lets one loop switch on either engine.
    uint8_t TServerConfig::*Switch;
    std::string Engine;
  };
  const std::vector<TCase> Engines = {{&TServerConfig::AVDKAVEnabled, "DKAV"}, {&TServerConfig::AVAVGEnabled, "AVG"}};
  for (const auto& Engine : Engines) {
    // Engines loaded in the previous round are dropped and both switches cleared, so that a hit
    // can come only from the engine under test.
    UnloadAVEngines();
    ServerConfig.AVDKAVEnabled = ServerConfig.AVAVGEnabled = 0;
    ServerConfig.*Engine.Switch = 1;
    for (const std::string Name : {"nested.eml", "rfc822.eml", "zip.eml", "uu.eml", "clean.eml"}) {
      SCOPED_TRACE(Engine.Engine + " " + Name);
      uint8_t AVFlags = 0;
      const bool Clean = Name == "clean.eml";
      // ClamAV adds .UNOFFICIAL to names from databases other than its own, such as the one the
      // script makes. Unlike the clamscan route, the engines hand the signature name through.
      EXPECT_EQ(Check(Name, AVFlags), Clean ? "clean" : "infected:eicar.com.UNOFFICIAL");
      EXPECT_EQ(AVFlags, Clean ? 1 | 8 : 1 | 2);
    }
  }
}

TEST_F(AntiVirusEngineEndToEndTest, EngineOnButNotLoadedFails) {
  ServerConfig.AVDKAVEnabled = 1;  // no library installed
  uint8_t AVFlags = 0;
  EXPECT_EQ(Check("nested.eml", AVFlags), "failed");
  EXPECT_EQ(AVFlags, 1);
  EXPECT_EQ(test::ReadFileBytes(Server->TempDir() + "queue/nested.eml"), test::ReadFileBytes(Inputs + "nested.eml"));
}

}  // namespace
}  // namespace qz
