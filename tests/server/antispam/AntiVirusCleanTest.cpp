// The cleaning of a message: infected parts and uuencoded blocks taken out
// (a warning, the repaired file, or a new name in their place), read back by
// Python's email package, every other byte of the file left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/DigestUnit.h"
#include "server/antispam/AntiVirusUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// One line per part of the message on stdin: a multipart as
// "multipart/<sub> <number of parts>", a leaf as "type<TAB>file
// name<TAB>sha256 of the decoded payload<TAB>the text of a text part with
// LF shown as |".
const char* kParts = R"(
import email, hashlib, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
for p in m.walk():
    if p.is_multipart():
        print(p.get_content_type(), len(p.get_payload()))
        continue
    data = p.get_payload(decode=True) or b''
    text = data.decode('utf-8').replace('\r\n', '|').replace('\n', '|') if p.get_content_maintype() == 'text' else ''
    print('\t'.join([p.get_content_type(), p.get_filename() or '', hashlib.sha256(data).hexdigest(), text]))
)";

std::vector<std::string> Parts(const std::string& Message) {
  return test::NonEmptyLines(test::RunPython(kParts, Message));
}

std::string Sha(const std::string& Bytes) { return SHA256String(Bytes, true); }

class TItems : public TObjectCollection {
 public:
  ~TItems() override { FreeAll(); }
  TAttachmentObject* Named(const std::string& Name) {
    for (int32_t I = 0; I < Count(); ++I) {
      auto* A = dynamic_cast<TAttachmentObject*>(Get(I));
      if (A->Name == Name) return A;
    }
    return nullptr;
  }
};

class AntiVirusCleanTest : public ::testing::Test {
 protected:
  void SetUp() override { Server = std::make_unique<test::TServerFixture>(); }

  // The message "clean" of attachment_messages.py, walked into a folder.
  void Make(const std::string& Name = "m.eml") {
    File = Messages.File(Name);
    const auto R = test::RunCommand(std::string(test::Python3()) + " " +
                                    test::ShellQuote(test::DataPath("server/antispam/attachment_messages.py")) +
                                    " clean " + test::ShellQuote(File));
    ASSERT_EQ(R.ExitCode, 0);
    Original = test::ReadFileBytes(File);
    Walk();
  }
  void Walk() {
    Items.FreeAll();
    ASSERT_TRUE(WalkAttachments(File, Extracted.Path(), Items, 0, false, false));
  }
  void Infect(const std::string& Name, uint8_t Status = 2, const std::string& Virus = "Eicar-Test-Signature") {
    TAttachmentObject* A = Items.Named(Name);
    ASSERT_NE(A, nullptr) << Name;
    A->Status = Status;
    A->VirusName = Virus;
  }
  // The section of the original from the header of the part named Name to
  // the boundary line after it; Before and After the rest.
  void Around(const std::string& Name, std::string& Before, std::string& After) {
    const size_t Named = Original.find("filename=\"" + Name + "\"");
    ASSERT_NE(Named, std::string::npos);
    const size_t Start = Original.rfind("\n--", Named) + 1;
    const size_t HeaderStart = Original.find('\n', Start) + 1;
    Before = Original.substr(0, HeaderStart);
    After = Original.substr(Original.find("\n--", Named) + 1);
  }
  std::set<std::string> Folder() const {
    std::set<std::string> Names;
    for (const auto& E : fs::directory_iterator(Messages.Path())) Names.insert(E.path().filename().string());
    return Names;
  }

  std::unique_ptr<test::TServerFixture> Server;
  test::TempDir Messages, Extracted;
  std::string File, Original;
  TItems Items;
};

TEST_F(AntiVirusCleanTest, WarningTakesThePlaceOfTheInfectedPart) {
  Make();
  const auto Before = Parts(Original);
  Infect("virus.exe");
  ASSERT_TRUE(CleanInfectedMessage(Items, false, false, ""));
  const std::string Cleaned = test::ReadFileBytes(File);

  std::string Head, Tail;
  Around("virus.exe", Head, Tail);
  EXPECT_EQ(Cleaned.compare(0, Head.size(), Head), 0) << "the bytes before the part";
  ASSERT_GE(Cleaned.size(), Tail.size());
  EXPECT_EQ(Cleaned.substr(Cleaned.size() - Tail.size()), Tail) << "the bytes after it";

  auto Expected = Before;
  Expected[2] =
      "text/plain\t\t" +
      Sha("Warning: antivirus system report\n\nThere was a file infected with a virus in this message.\n"
          "The file virus.exe was removed by the antivirus system.\nThe virus found was: Eicar-Test-Signature") +
      "\tWarning: antivirus system report||There was a file infected with a virus in this message.|"
      "The file virus.exe was removed by the antivirus system.|The virus found was: Eicar-Test-Signature";
  EXPECT_EQ(Parts(Cleaned), Expected);
  EXPECT_EQ(Folder(), (std::set<std::string>{"m.eml"})) << "no copy left beside it";
}

TEST_F(AntiVirusCleanTest, RepairedAndRenamedForms) {
  const std::string Repaired = Messages.File("repaired.bin");
  std::string RepairedBytes;
  for (int I = 0; I < 400; ++I) RepairedBytes += static_cast<char>(I * 7);
  struct TCase {
    const char* What;
    bool Repair, Rename;
    std::string Pattern;
    std::string Part;  // the line of Parts() that the virus part becomes
  };
  const std::string VirusSha = "6586666c6ac0ad9b848a0b5b20fd2c362b0d99dd9ff705587ec4af0f32133ce4";
  const std::vector<TCase> Cases = {
      {"repaired", true, false, "", "application/octet-stream\tvirus.exe\t" + Sha(RepairedBytes) + "\t"},
      {"renamed after a pattern", false, true, "*.removed",
       "application/octet-stream\tvirus.exe.removed\t" + VirusSha + "\t"},
      // an empty multipart: Python reads the part without a delimiter as empty
      {"renamed without a pattern", false, true, "", "multipart/alternative\t\t" + Sha("") + "\t"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Make();
    test::WriteFileBytes(Repaired, RepairedBytes);
    auto Expected = Parts(Original);
    ASSERT_EQ(Expected[2], "application/octet-stream\tvirus.exe\t" + VirusSha + "\t");
    Infect("virus.exe");
    if (Case.Repair) {
      Items.Named("virus.exe")->Repaired = true;
      Items.Named("virus.exe")->RepairedFile = Repaired;
    }
    ASSERT_TRUE(CleanInfectedMessage(Items, Case.Rename, false, Case.Pattern));
    const std::string Cleaned = test::ReadFileBytes(File);
    Expected[2] = Case.Part;
    EXPECT_EQ(Parts(Cleaned), Expected);
    if (Case.Repair) {
      // Base64 in lines of 72
      const size_t Body = Cleaned.find("Content-Transfer-Encoding: base64\n\n", Cleaned.find("virus.exe\"\n"));
      ASSERT_NE(Body, std::string::npos);
      const std::string First = Cleaned.substr(Body + 35, Cleaned.find('\n', Body + 35) - Body - 35);
      EXPECT_EQ(First.size(), 72u);
    }
  }
}

TEST_F(AntiVirusCleanTest, UuencodedBlockDroppedThroughItsEnd) {
  Make();
  Infect("old.com");
  ASSERT_TRUE(CleanInfectedMessage(Items, false, false, ""));
  const std::string Cleaned = test::ReadFileBytes(File);
  const size_t Begin = Original.find("begin 644 old.com\n");
  const size_t End = Original.find("\nend\n", Begin) + 5;
  EXPECT_EQ(Cleaned, Original.substr(0, Begin) + Original.substr(End));

  // With a pattern the block stays under the new name.
  Make("n.eml");
  Infect("old.com");
  ASSERT_TRUE(CleanInfectedMessage(Items, true, false, "*.bad"));
  std::string Renamed = Original;
  Renamed.replace(Renamed.find("begin 644 old.com"), 17, "begin 644 old.com.bad");
  EXPECT_EQ(test::ReadFileBytes(File), Renamed);

  // A block that no empty line follows: the text and the parts after it stay.
  const std::string Tight =
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\ntext\r\nbegin 644 x.com\r\n#86)C\r\n`\r\nend\r\nstill text\r\n--b\r\n"
      "Content-Type: application/octet-stream; name=\"later.bin\"\r\n\r\nlater\r\n--b--\r\n";
  File = Messages.File("tight.eml");
  test::WriteFileBytes(File, Tight);
  Walk();
  Infect("x.com");
  ASSERT_TRUE(CleanInfectedMessage(Items, false, false, ""));
  EXPECT_EQ(test::ReadFileBytes(File),
            "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain\r\n\r\ntext\r\nstill text\r\n--b\r\n"
            "Content-Type: application/octet-stream; name=\"later.bin\"\r\n\r\nlater\r\n--b--\r\n");
}

TEST_F(AntiVirusCleanTest, NothingDoneLeavesTheFileAsItWas) {
  struct TCase {
    const char* What;
    std::vector<std::pair<std::string, uint8_t>> Status;  // item => status
    bool Result;
  };
  const std::vector<TCase> Cases = {
      {"no removable item", {}, false},
      {"an item that stops the scan", {{"virus.exe", 2}, {"keep.pdf", 1}}, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Make();
    for (const auto& [Name, Status] : Case.Status) Infect(Name, Status);
    EXPECT_EQ(CleanInfectedMessage(Items, false, false, ""), Case.Result);
    EXPECT_EQ(test::ReadFileBytes(File), Original);
  }

  // A name the file does not hold is no success (the file is rewritten
  // without any change).
  Make();
  Infect("virus.exe");
  Items.Named("virus.exe")->Name = "other.exe";
  EXPECT_FALSE(CleanInfectedMessage(Items, false, false, ""));
  EXPECT_EQ(test::ReadFileBytes(File), Original);

  // A message that cannot be read stays where it is; no copy is left.
  Make();
  Infect("virus.exe");
  const std::string Dir = Messages.File("adir");
  fs::create_directory(Dir);
  Items.Named("virus.exe")->SourceFile = Dir;
  EXPECT_FALSE(CleanInfectedMessage(Items, false, false, ""));
  EXPECT_TRUE(fs::is_directory(Dir));
  EXPECT_EQ(Folder(), (std::set<std::string>{"m.eml", "adir"}));
}

TEST_F(AntiVirusCleanTest, EverySourceFileAndLineEnds) {
  // Two message files, one with LF line ends: each is cleaned, line ends kept.
  Make("a.eml");
  const std::string First = File;
  const std::string LF =
      "Subject: lf\nContent-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nhello\n"
      "--x\nContent-Type: application/x; name=\"bad.exe\"\n\nMZ\n--x\nContent-Type: application/x; "
      "name=\"good.txt\"\n\ngood\n--x--\n";
  const std::string Second = Messages.File("b.eml");
  test::WriteFileBytes(Second, LF);
  TItems Both;
  ASSERT_TRUE(WalkAttachments(First, Extracted.Path(), Both, 0, false, false));
  ASSERT_TRUE(WalkAttachments(Second, Extracted.Path(), Both, 0, false, false));
  Both.Named("virus.exe")->Status = 2;
  Both.Named("bad.exe")->Status = 2;
  ASSERT_TRUE(CleanInfectedMessage(Both, false, false, ""));
  EXPECT_EQ(test::ReadFileBytes(Second),
            "Subject: lf\nContent-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nhello\n"
            "--x\nContent-Type: text/plain; charset=\"utf-8\"\nContent-Transfer-Encoding: 8bit\n\n"
            "Warning: antivirus system report\n\nThere was a file infected with a virus in this message.\n"
            "The file bad.exe was removed by the antivirus system.\n"
            "--x\nContent-Type: application/x; name=\"good.txt\"\n\ngood\n--x--\n");
  EXPECT_EQ(test::ReadFileBytes(First).find("virus.exe\""), std::string::npos);

  // All: every named part goes, whatever its name.
  test::WriteFileBytes(Second, LF);
  TItems One;
  ASSERT_TRUE(WalkAttachments(Second, Extracted.Path(), One, 0, false, false));
  One.Named("bad.exe")->Status = 2;
  ASSERT_TRUE(CleanInfectedMessage(One, true, true, ""));
  const auto After = Parts(test::ReadFileBytes(Second));
  EXPECT_EQ(After.size(), 4u);
  EXPECT_EQ(After[2], "multipart/alternative\t\t" + Sha("") + "\t");
  EXPECT_EQ(After[3], After[2]);
}

}  // namespace
}  // namespace qz
