// The attachment walk: messages made by Python's email package and sharutils'
// uuencode, their items checked by bytes against the attachments that went
// in and against what ripmime takes out of the same file; hostile names,
// deep nesting and the item cap; a content filter's extraction through the
// real walk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/DigestUnit.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// A copy of an attachment object's fields, which stays valid after the collection has freed its
// objects. Kind is 0 for an item named by the message and 1 for a made-up name or the whole
// message; Extracted is 1 when the walk wrote a file for the item.
struct TItem {
  std::string Name, Path, SourceFile;
  int Kind = 0, Extracted = 0, Size = 0;
};

// Frees its items.
class TItems : public TObjectCollection {
 public:
  ~TItems() override { FreeAll(); }
  std::vector<TItem> List() const {
    std::vector<TItem> Out;
    for (int32_t I = 0; I < Count(); ++I) {
      // The cast result is used unchecked, so the collection may hold nothing but
      // TAttachmentObject. The fields below go in by position; two strings swapped there would
      // still compile.
      const auto* A = dynamic_cast<const TAttachmentObject*>(Get(I));
      Out.push_back({A->Name, A->Path, A->SourceFile, A->Kind, A->Extracted, A->Size});
    }
    return Out;
  }
};

std::string Sha(const std::string& Bytes) { return SHA256String(Bytes, true); }

// Bytes in the form ripmime gives text: LF line ends, and the line end
// before the next boundary kept (it belongs to the boundary; the walk drops
// it, as the attachment had none).
std::string WithLF(std::string Text) {
  // Only a CR right before an LF is dropped, and at most one LF at the end: "a\r\nb\r\n\r\n"
  // becomes "a\nb\n". Both sides of the ripmime comparison go through this before they are hashed.
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I)
    if (!(Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')) Out += Text[I];
  if (!Out.empty() && Out.back() == '\n') Out.pop_back();
  return Out;
}

// Every file below Folder (relative names).
std::set<std::string> Tree(const std::string& Folder) {
  // Folders are listed too, so a stray empty folder also shows up. A missing Folder gives the same
  // empty set as an empty one.
  std::set<std::string> Names;
  if (!fs::exists(Folder)) return Names;
  for (const auto& E : fs::recursive_directory_iterator(Folder))
    Names.insert(fs::relative(E.path(), Folder).generic_string());
  return Names;
}

// Names the walk makes up: the unique digits and an extension.
bool MadeUp(const TItem& I) {
  // The Kind test keeps an attachment that really bears such a name from being taken for a made-up
  // one. The whole message also has Kind 1, but a name like "m.eml" does not match the pattern.
  static const std::regex Pattern("[0-9]{18}\\.(html|tmp)");
  return I.Kind == 1 && std::regex_match(I.Name, Pattern);
}

class AttachmentWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { Server = std::make_unique<test::TServerFixture>(); }
  void TearDown() override { Server.reset(); }

  // Writes the message Case of attachment_messages.py; the attachments it
  // holds as "name => sha256" lines.
  std::multiset<std::pair<std::string, std::string>> Make(const std::string& Case, const std::string& Path,
                                                          const std::string& Extra = "") {
    // Case and Extra go to the shell unquoted and must be plain words. The result is a multiset
    // because one message can hold two attachments with the same name.
    const auto R = test::RunCommand(std::string(test::Python3()) + " " +
                                    test::ShellQuote(test::DataPath("server/antispam/attachment_messages.py")) + " " +
                                    Case + " " + test::ShellQuote(Path) + " " + Extra);
    EXPECT_EQ(R.ExitCode, 0) << Case;
    std::multiset<std::pair<std::string, std::string>> Out;
    for (const std::string& Line : test::NonEmptyLines(R.Output)) {
      const auto Fields = test::SplitTabs(Line);
      Out.insert({Fields.at(0), Fields.at(1)});
    }
    return Out;
  }

  std::vector<TItem> Walk(const std::string& File, const std::string& Folder, uint8_t Mode = 0,
                          bool Overwrite = false, bool NamesOnly = false, bool* Ok = nullptr) {
    // Items frees its objects on return, so List copies them first. The written files stay in
    // Folder for the caller to read.
    TItems Items;
    const bool Done = WalkAttachments(File, Folder, Items, Mode, Overwrite, NamesOnly);
    if (Ok != nullptr) *Ok = Done;
    return Items.List();
  }

  std::string Dir(const std::string& Name) {
    // The slash at the end matters: tests append file names directly and compare the folder with
    // parent_path() + "/".
    const std::string D = Scratch.File(Name) + "/";
    fs::create_directories(D);
    return D;
  }

  std::unique_ptr<test::TServerFixture> Server;
  test::TempDir Scratch;
};

TEST_F(AttachmentWalkTest, ItemsMatchTheAttachmentsAndRipmime) {
  const std::vector<std::string> Cases = {"base64", "qp", "nested", "rfc822", "rfc2047", "same_names",
                                          "uuencode_in_part", "no_mime", "unnamed"};
  for (const std::string& Case : Cases) {
    SCOPED_TRACE(Case);
    const std::string File = Scratch.File(Case + ".eml");
    const auto Expected = Make(Case, File);
    const std::string Ours = Dir(Case + ".ours");
    bool Ok = false;
    const auto Items = Walk(File, Ours, 0, false, false, &Ok);
    EXPECT_TRUE(Ok);

    // Two comparisons run side by side: exact bytes with their names against the script's list,
    // and bytes with LF line ends but no names against ripmime, whose file names need not agree.
    std::multiset<std::pair<std::string, std::string>> Named;
    std::multiset<std::string> NamedBytes;
    std::set<std::string> Paths;
    for (const TItem& I : Items) {
      const std::string Bytes = test::ReadFileBytes(I.Path);
      EXPECT_EQ(I.Extracted, 1) << I.Name;
      EXPECT_EQ(I.Size, static_cast<int>(Bytes.size())) << I.Name;
      EXPECT_EQ(I.SourceFile, File);
      EXPECT_EQ(fs::path(I.Path).parent_path().string() + "/", Ours) << I.Path;
      EXPECT_TRUE(Paths.insert(I.Path).second) << "one file per item: " << I.Path;
      // Parts without a name have no counterpart in Expected, so they are left out of both sets
      // once their size and place are checked.
      if (MadeUp(I)) continue;
      Named.insert({I.Name, Sha(Bytes)});
      NamedBytes.insert(Sha(WithLF(Bytes)));
    }
    EXPECT_EQ(Named, Expected);

    // ripmime also writes the preamble and unnamed text parts ("textfileN").
    const std::string Theirs = Dir(Case + ".ripmime");
    ASSERT_EQ(test::RunCommand("ripmime -i " + test::ShellQuote(File) + " -d " + test::ShellQuote(Theirs)).ExitCode, 0);
    std::multiset<std::string> RipBytes;
    for (const std::string& Name : Tree(Theirs))
      if (Name.rfind("textfile", 0) != 0) RipBytes.insert(Sha(WithLF(test::ReadFileBytes(Theirs + Name))));
    EXPECT_EQ(NamedBytes, RipBytes);
  }
}

TEST_F(AttachmentWalkTest, UnnamedPartsByMode) {
  const std::string File = Scratch.File("m.eml");
  Make("nested", File);
  struct TCase {
    uint8_t Mode;
    std::vector<std::string> Kinds;  // per item: "named", "html", "tmp", "whole"
  };
  // Mode 0 gives the attachments and the unnamed HTML part, mode 1 adds the plain body as "tmp"
  // and the message file at the end, and mode 2 gives the message file alone. The order of the
  // items is checked as well.
  const std::vector<TCase> Cases = {
      // the text/plain body is skipped; the unnamed HTML part gets a made-up name
      {0, {"html", "named", "named"}},
      {1, {"tmp", "html", "named", "named", "whole"}},
      {2, {"whole"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(static_cast<int>(Case.Mode));
    const std::string Folder = Dir("mode" + std::to_string(Case.Mode));
    std::vector<std::string> Kinds;
    for (const TItem& I : Walk(File, Folder, Case.Mode)) {
      // The whole message is known by its path and must be tested for first, as it has Kind 1 like
      // the made-up names. Its Path is the source file and not a copy, hence Extracted 0.
      if (I.Path == File) {
        Kinds.push_back("whole");
        EXPECT_EQ(I.Extracted, 0);
        EXPECT_EQ(I.Kind, 1);
        EXPECT_EQ(I.Name, "m.eml");
        EXPECT_EQ(I.Size, static_cast<int>(fs::file_size(File)));
      } else if (I.Kind == 0) {
        Kinds.push_back("named");
      } else {
        Kinds.push_back(I.Name.substr(I.Name.rfind('.') + 1));
        EXPECT_EQ(fs::path(I.Path).filename().string(), I.Name);
      }
    }
    EXPECT_EQ(Kinds, Case.Kinds);
    if (Case.Mode == 2) {
      EXPECT_TRUE(Tree(Folder).empty());
    }
  }

  // The body of a message without MIME structure is never an item.
  const std::string Plain = Scratch.File("plain.eml");
  test::WriteFileBytes(Plain, "From: a@example.org\r\nSubject: x\r\n\r\njust text\r\n");
  EXPECT_TRUE(Walk(Plain, Dir("plain"), 0).empty());
  EXPECT_EQ(Walk(Plain, Dir("plain1"), 1).size(), 1u);
}

TEST_F(AttachmentWalkTest, OverwriteAndNamesOnly) {
  const std::string File = Scratch.File("same.eml");
  const auto Expected = Make("same_names", File);

  // Without Overwrite an existing name is kept and the item takes another.
  const std::string Keep = Dir("keep");
  test::WriteFileBytes(Keep + "same.bin", "old");
  const auto Kept = Walk(File, Keep);
  ASSERT_EQ(Kept.size(), 2u);
  EXPECT_EQ(test::ReadFileBytes(Keep + "same.bin"), "old");
  // The item keeps the name from the message; only the file on disk gets eighteen digits and a dot
  // in front. Both items need that, since "same.bin" was taken before the walk began.
  for (const TItem& I : Kept) {
    EXPECT_EQ(I.Name, "same.bin");
    EXPECT_TRUE(std::regex_match(fs::path(I.Path).filename().string(), std::regex("[0-9]{18}\\.same\\.bin")))
        << I.Path;
  }

  // With it the file is replaced (the second attachment of that name wins).
  const std::string Over = Dir("over");
  test::WriteFileBytes(Over + "same.bin", "old");
  const auto Replaced = Walk(File, Over, 0, true);
  ASSERT_EQ(Replaced.size(), 2u);
  // Two items come back but one file is left, so the bytes of the first item are gone.
  EXPECT_EQ(Tree(Over), (std::set<std::string>{"same.bin"}));
  EXPECT_EQ(fs::file_size(Over + "same.bin"), 301u);
  EXPECT_EQ(Expected.count({"same.bin", Sha(test::ReadFileBytes(Over + "same.bin"))}), 1u);

  // A link in the folder is never written through.
  const std::string Linked = Dir("linked");
  const std::string Target = Scratch.File("target");
  test::WriteFileBytes(Target, "untouched");
  fs::create_symlink(Target, Linked + "same.bin");
  // Overwrite is on here, the case in which plain writing to the existing name would follow the
  // link and change Target.
  Walk(File, Linked, 0, true);
  EXPECT_EQ(test::ReadFileBytes(Target), "untouched");

  // NamesOnly writes nothing.
  const std::string Names = Dir("names");
  const auto Listed = Walk(File, Names, 0, false, true);
  ASSERT_EQ(Listed.size(), 2u);
  for (const TItem& I : Listed) {
    EXPECT_EQ(I.Name, "same.bin");
    EXPECT_EQ(I.Extracted, 0);
    EXPECT_EQ(I.Size, 0);
  }
  EXPECT_TRUE(Tree(Names).empty());
}

TEST_F(AttachmentWalkTest, ItemCapAddsTheWholeMessage) {
  struct TCase {
    int Attachments;
    size_t FromWalk;
    bool Whole;
  };
  // The walk hands out at most 201 items of its own. 200 and 201 attachments fit, so nothing is
  // added. Of 250 attachments 49 are left out, and the message file, which still holds them,
  // follows as item 202.
  for (const TCase& Case : std::vector<TCase>{{200, 200, false}, {201, 201, false}, {250, 201, true}}) {
    SCOPED_TRACE(Case.Attachments);
    const std::string File = Scratch.File("many" + std::to_string(Case.Attachments) + ".eml");
    const auto Expected = Make("many", File, std::to_string(Case.Attachments));
    const auto Items = Walk(File, Dir("many" + std::to_string(Case.Attachments)));
    ASSERT_EQ(Items.size(), Case.FromWalk + (Case.Whole ? 1 : 0));
    for (size_t I = 0; I < Case.FromWalk; ++I) {
      EXPECT_EQ(Items[I].Kind, 0);
      EXPECT_EQ(Expected.count({Items[I].Name, Sha(test::ReadFileBytes(Items[I].Path))}), 1u) << Items[I].Name;
    }
    if (Case.Whole) {
      EXPECT_EQ(Items.back().Path, File);
      EXPECT_EQ(Items.back().Kind, 1);
      EXPECT_EQ(Items.back().Extracted, 0);
    }
  }
}

// A message whose attachment (or uuencoded block) carries Name.
std::string NamedMessage(const std::string& Header, const std::string& Body = "ZGF0YQ==") {
  // The name goes between double quotes as given, so it must not hold one itself. The text/plain
  // part has no name and is skipped in mode 0, which leaves exactly one item for the test to look
  // at.
  return "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" +
         Header + "\"\r\n\r\n" + Body + "\r\n--b--\r\n";
}

TEST_F(AttachmentWalkTest, NamesNeverLeaveTheFolder) {
  // 304 bytes with the extension. The item's Name is cut to its first 255, which loses ".exe", yet
  // the file name must keep it.
  const std::string Long300 = std::string(300, 'n') + ".exe";
  struct TCase {
    const char* What;
    std::string Message;
    std::string Name;      // the item's Name
    std::string FileName;  // the file in the folder; "*" for a made-up name
  };
  // Name keeps the decoded text, path parts included, so it must not be used as a path; only the
  // file name is cleaned. Separators, CR, LF and reserved characters are dropped and dots stay, so
  // "../../x" becomes "....x". When only ".", ".." or nothing is left, a made-up name is used.
  const std::vector<TCase> Cases = {
      {"dot dot", NamedMessage(".."), "..", "*"},
      {"dot", NamedMessage("."), ".", "*"},
      {"empty after cleaning", NamedMessage("/\\"), "/\\", "*"},
      {"a path", NamedMessage("../../etc/evil.sh"), "../../etc/evil.sh", "....etcevil.sh"},
      {"a slash", NamedMessage("a/b"), "a/b", "ab"},
      {"a backslash and reserved characters", NamedMessage("c:\\x*?<>|.txt"), "c:\\x*?<>|.txt", "cx.txt"},
      {"CR and LF in an encoded word", NamedMessage("=?utf-8?q?a=0D=0Ab.txt?="), "a\r\nb.txt", "ab.txt"},
      {"300 bytes", NamedMessage(Long300), Long300.substr(0, 255), ""},
      {"uuencode up the tree",
       "From: a@example.org\r\n\r\ntext\r\nbegin 644 ../../x\r\n#86)C\r\n`\r\nend\r\n", "../../x", "....x"},
      {"uuencode absolute", "From: a@example.org\r\n\r\nbegin 600 /etc/passwd\r\n#86)C\r\n`\r\nend\r\n", "/etc/passwd",
       "etcpasswd"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Case refers into Cases, so the pointer difference is its index and each case gets its own
    // root.
    const std::string Root = Dir(std::string("root") + std::to_string(&Case - Cases.data()));
    // Two levels below Root, so a name with "../../" that got through would land in Root itself
    // and show in the Tree check below.
    const std::string Folder = Root + "a/b/";
    fs::create_directories(Folder);
    const std::string File = Root + "m.eml";
    test::WriteFileBytes(File, Case.Message);
    const auto Items = Walk(File, Folder);
    ASSERT_EQ(Items.size(), 1u);
    const TItem& I = Items[0];
    EXPECT_EQ(I.Name, Case.Name);
    EXPECT_EQ(fs::path(I.Path).parent_path().string() + "/", Folder);
    // The limit is on the full path, so how much of a long name survives depends on the length of
    // the folder's path. That is why the long case leaves FileName empty and checks only the
    // extension.
    EXPECT_LE(I.Path.size(), 255u);
    const std::string Base = fs::path(I.Path).filename().string();
    if (Case.FileName == "*")
      EXPECT_TRUE(std::regex_match(Base, std::regex("[0-9]{18}\\.tmp"))) << Base;
    else if (!Case.FileName.empty())
      EXPECT_EQ(Base, Case.FileName);
    else
      EXPECT_EQ(Base.substr(Base.size() - 4), ".exe") << "the extension stays";
    EXPECT_EQ(Tree(Root), (std::set<std::string>{"m.eml", "a", "a/b", "a/b/" + Base}));
  }
}

TEST_F(AttachmentWalkTest, DeepNestingStopsAndAddsTheWholeMessage) {
  std::string M = "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  const int Depth = 10000;
  // Builds a chain: the multipart with boundary b0 holds one with b1, that one holds b2, and so on
  // down to b10000, with one named attachment at the bottom.
  for (int I = 1; I <= Depth; ++I)
    M += "--b" + std::to_string(I - 1) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(I) +
         "\"\r\n\r\n";
  M += "--b" + std::to_string(Depth) +
       "\r\nContent-Type: application/octet-stream; name=\"../deep.exe\"\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\nZGF0YQ==\r\n";
  // Boundaries are closed from the inside out, so the last line is "--b0--". The insert below
  // counts back by the eight bytes of that line and so puts the new part at the outermost level.
  for (int I = Depth; I >= 0; --I) M += "--b" + std::to_string(I) + "--\r\n";
  // a part after the deep tree is still found
  M.insert(M.size() - std::string("--b0--\r\n").size(),
           "--b0\r\nContent-Type: text/plain; name=\"after.txt\"\r\n\r\nafter\r\n");
  const std::string Root = Dir("deep");
  const std::string File = Root + "m.eml";
  test::WriteFileBytes(File, M);
  const std::string Folder = Dir("deep/out");
  bool Ok = false;
  const auto Items = Walk(File, Folder, 0, false, false, &Ok);
  // Stopping at great depth is not reported as a failure. deep.exe is missing from the items, and
  // the message file is added at the end instead.
  EXPECT_TRUE(Ok);
  ASSERT_EQ(Items.size(), 2u);
  EXPECT_EQ(Items[0].Name, "after.txt");
  EXPECT_EQ(test::ReadFileBytes(Items[0].Path), "after");
  EXPECT_EQ(Items[1].Path, File);
  EXPECT_EQ(Items[1].Extracted, 0);
  EXPECT_EQ(Tree(Root), (std::set<std::string>{"m.eml", "out", "out/after.txt"}));
}

TEST_F(AttachmentWalkTest, EncodingsAndBoundaries) {
  struct TCase {
    const char* What;
    std::string Message;
    std::vector<std::pair<std::string, std::string>> Items;  // name => bytes
  };
  // Base64 is read in groups of four across line ends: "ZGVmZ" and "w==" form the groups ZGVm and
  // Zw==, and characters outside the alphabet are skipped. In quoted-printable a "=" at a line end
  // joins two lines and "=3D" is one "=". The line end before a boundary belongs to the boundary,
  // so "last" comes out without it.
  const std::vector<TCase> Cases = {
      {"boundary guessed without a header",
       "From: a@example.org\r\n\r\npreamble\r\n--guess\r\nContent-Type: text/plain; name=\"g.txt\"\r\n\r\n"
       "one\r\n--guess\r\ncontent-type: application/x; name=\"h.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "aGk=\r\n--guess--\r\n",
       {{"g.txt", "one"}, {"h.bin", "hi"}}},
      {"base64 in lines of odd length, LF line ends",
       "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: a/b; name=o.bin\n"
       "Content-Transfer-Encoding: BASE64\n\nYWJj\nZGVmZ\nw==\n--x--\n",
       {{"o.bin", "abcdefg"}}},
      {"base64 with blanks and other bytes inside its groups",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: a/b; name=j.bin\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\nYW Jj\r\nZ*GVm\r\n\tZ w = =\r\n--x--\r\n",
       {{"j.bin", "abcdefg"}}},
      {"x-uuencode part",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: a/b; name=u.bin\r\n"
       "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 u.bin\r\n#86)C\r\n`\r\nend\r\n--x--\r\n",
       {{"u.bin", "abc"}}},
      {"quoted-printable soft break and a last line without break",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: a/b; name=q.txt\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nab=\r\ncd=3D\r\nlast\r\n--x--\r\n",
       {{"q.txt", "abcd=\r\nlast"}}},
      {"a boundary that only starts a line is data",
       "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: a/b; name=d.txt\r\n\r\n"
       "--xy\r\n--x--\r\n",
       {{"d.txt", "--xy"}}},
      {"uuencoded block ended by the next begin line",
       "Subject: x\r\n\r\nbegin 644 one\r\n#86)C\r\nbegin 644 two\r\n#86)C\r\nend\r\n",
       {{"one", "abc"}, {"two", "abc"}}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const std::string File = Scratch.File("enc.eml");
    test::WriteFileBytes(File, Case.Message);
    std::vector<std::pair<std::string, std::string>> Got;
    for (const TItem& I : Walk(File, Dir(std::string("enc") + std::to_string(&Case - Cases.data()))))
      Got.push_back({I.Name, test::ReadFileBytes(I.Path)});
    EXPECT_EQ(Got, Case.Items);
  }
}

TEST_F(AttachmentWalkTest, FailuresAreReported) {
  const std::string Good = Scratch.File("good.eml");
  Make("base64", Good);
  bool Ok = false;
  EXPECT_TRUE(Walk(Scratch.File("missing.eml"), Dir("f1"), 0, false, false, &Ok).empty());
  EXPECT_FALSE(Ok);
  // Mode 2 otherwise returns the message file itself; for a missing one it returns no item and
  // reports the failure.
  EXPECT_TRUE(Walk(Scratch.File("missing.eml"), Dir("f2"), 2, false, false, &Ok).empty());
  EXPECT_FALSE(Ok);
  // A folder that is a file: no item can be written.
  const std::string NotADir = Scratch.File("plainfile");
  test::WriteFileBytes(NotADir, "x");
  // The path lies below a regular file, so creating a file there fails; the result must then be
  // false, though the message itself is good.
  Walk(Good, NotADir + "/", 0, false, false, &Ok);
  EXPECT_FALSE(Ok);
  // The plain entry point never raises either.
  TItems Items;
  CollectAttachments(Scratch.File("missing.eml"), Dir("f3"), Items, 1, false, false);
  EXPECT_EQ(Items.Count(), 0);
}

TEST_F(AttachmentWalkTest, AttachmentNamesOfAConnection) {
  TSMTPConnection Conn;
  Conn.FileName = Scratch.File("names.eml");
  Make("uuencode_in_part", Conn.FileName);
  // Filled beforehand to show that the function replaces the text and, for a null connection,
  // clears it.
  std::string Names = "stale";
  GetAttachmentNames(&Conn, Names);
  EXPECT_EQ(Names, "side.bin, tool.exe");
  GetAttachmentNames(nullptr, Names);
  EXPECT_EQ(Names, "");
  EXPECT_EQ(Server->TempLeft(), std::vector<std::string>()) << "names only: nothing written";
}

// ---- a content filter's extraction through the real walk ----

TEST_F(AttachmentWalkTest, ContentFilterExtractionThroughTheWalk) {
  // The old fixture must go before the new one is built. The assignment alone would construct the
  // second server while the first still exists.
  Server.reset();
  test::TServerLayout Layout;
  Layout.Domains = {{"example.com", {}}};
  Server = std::make_unique<test::TServerFixture>(Layout);
  auto Fake = std::make_unique<test::FakeCoreServices>();
  InitSystemVariableUnit();
  // Set after the fake is made, so the hook holds the real walk whatever the fake put there.
  CoreServiceHooks().CollectAttachments = CollectAttachments;

  const std::string Zip = Scratch.File("pack.zip");
  test::RunPython("import sys, zipfile\nz = zipfile.ZipFile(sys.stdin.read(), 'w')\n"
                  "z.writestr('a.txt', 'alpha')\nz.writestr('sub/b.txt', 'beta')\nz.close()\n",
                  Zip);
  const std::string Script =
      "import sys\nfrom email.mime.multipart import MIMEMultipart\nfrom email.mime.application import "
      "MIMEApplication\nfrom email.mime.text import MIMEText\n"
      "m = MIMEMultipart()\nm['From'] = 'ann@example.org'\nm['To'] = 'bob@example.com'\n"
      "m.attach(MIMEText('body'))\n"
      "inner = MIMEMultipart('mixed')\n"
      "inner.attach(MIMEApplication(open(sys.argv[1], 'rb').read(), Name='pack.zip'))\n"
      "inner.attach(MIMEApplication(b'evil', Name='../evil'))\n"
      "m.attach(inner)\nsys.stdout.buffer.write(m.as_bytes())\n";
  test::WriteFileBytes(Scratch.File("make.py"), Script);
  const auto Made = test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(Scratch.File("make.py")) +
                                     " " + test::ShellQuote(Zip));
  ASSERT_EQ(Made.ExitCode, 0);

  TSMTPConnection Conn;
  Conn.FileName = Server->TempFile("in.eml", Made.Output);
  Conn.MailFrom = "<ann@example.org>";
  Conn.Recipients = "<bob@example.com>";
  Conn.RecipientCount = 1;
  Conn.SessionID = "S1";
  TContentFilterActions A;
  A.Extract = true;
  // Relative to the configuration folder; the variable becomes the domain of the sender, here
  // "example.org".
  A.ExtractTo = "out/%%sender_domain%%";
  A.ExtractPackage = 1;
  TContentFilterItem F;
  F.Active = true;
  F.Title = "extract";
  TContentFilterCondition Always;
  Always.Expression = 3;
  F.Conditions = {Always};
  F.Actions = A;
  InstallContentFilters({F});
  TShortString Response;
  bool UseSMTPMessage = false;
  ApplyContentFilters(Conn, Response, UseSMTPMessage, nullptr);
  // Installed filters outlive the test; left in place they could act on messages of later tests.
  InstallContentFilters({});

  const std::string Out = Server->ConfigDir() + "out/example.org/";
  // The archive's two files are unpacked and pack.zip itself is not left behind. The name
  // "../evil" loses its slash and becomes "..evil", a plain file name inside the folder.
  EXPECT_EQ(Tree(Out), (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "..evil"}));
  EXPECT_EQ(test::ReadFileBytes(Out + "sub/b.txt"), "beta");
  EXPECT_EQ(test::ReadFileBytes(Out + "..evil"), "evil");
  EXPECT_FALSE(fs::exists(Server->ConfigDir() + "out/evil"));
  Fake.reset();
}

}  // namespace
}  // namespace qz
