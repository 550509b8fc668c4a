// Shared folders and folder rights on a fixture server folder: example.com
// with the users bob (mailbox "example.com\bob\"), carol (default folder
// Work), erin (no MailboxPath), alice and dave, and the list sales (alice);
// sharedimap.dat shares bob's Projects as "Public", his "Team Docs" as
// "Team", carol's default folder as "Carol", erin's as "Erin", the list's
// as "Sales" and a folder of the unknown nobody@example.com as "Ghost".
// Folder listings are compared with a walk by Python's os.walk.

#include "server/core/IMAPShared.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "server/core/IMAPFolderNames.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const char kSharedFolders[] =
    "# shared folders of example.com\r\n"
    "\r\n"
    "bob@example.com\\Projects;Public;read and write\r\n"
    "bob@example.com/Team Docs;Team\r\n"
    "carol@example.com;Carol   // her default folder\r\n"
    "nobody@example.com;Ghost\r\n"
    "erin@example.com;Erin\r\n"
    "sales@example.com;Sales\r\n";

test::TServerLayout Layout() {
  test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.ConfigFiles["sharedimap.dat"] = kSharedFolders;
  L.ConfigFiles["lists/sales.txt"] = "alice@example.com\r\n";
  return L;
}

class IMAPSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::CommandResult R = test::RunCommand(
        std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " + QZ_SOURCE_DIR +
        " " + test::ShellQuote(Server.DomainDir("example.com") + "users.cfg") + " " + test::ShellQuote(R"({"records": [
          {"AccountType": 0, "Aliases": "bob", "User.MailboxPath": "example.com\\bob\\"},
          {"AccountType": 0, "Aliases": "carol", "User.MailboxPath": "example.com\\carol\\", "User.DefaultFolder": "Work"},
          {"AccountType": 0, "Aliases": "alice", "User.MailboxPath": "example.com\\alice\\"},
          {"AccountType": 0, "Aliases": "dave", "User.MailboxPath": "example.com\\dave\\"},
          {"AccountType": 0, "Aliases": "erin", "User.DefaultFolder": "Shared"},
          {"AccountType": 1, "Aliases": "sales", "List.MembersFile": "lists/sales.txt"}]})"));
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
  }
  std::string Box(const std::string& User) const { return Server.MailDir() + "example.com/" + User + "/"; }
  void WriteAcl(const std::string& Owner, const std::string& Text) const {
    fs::create_directories(Box(Owner));
    test::WriteFileBytes(Box(Owner) + "acl.dat", Text);
  }
  // Every path below mail/, sorted.
  std::vector<std::string> MailTree() const {
    std::vector<std::string> Paths;
    for (const auto& E : fs::recursive_directory_iterator(Server.MailDir()))
      Paths.push_back(E.path().string().substr(Server.MailDir().size()));
    std::sort(Paths.begin(), Paths.end());
    return Paths;
  }

  test::TServerFixture Server{Layout()};
};

TEST(IMAPSharedParse, SharedFolderLines) {
  const struct {
    std::string Line, Owner, PublicName, Rest, OwnerFolder;
  } Cases[] = {
      {"bob@example.com\\Projects;Public;read;write", "bob@example.com", "Public", "read;write", "Projects"},
      {"bob@example.com/Team/Docs;Team", "bob@example.com", "Team", "", "Team\\Docs"},
      {"bob@example.com;Public", "bob@example.com", "Public", "", ""},
      {"bob@example.com", "bob@example.com", "", "", ""},
      {";Public;", "", "Public", "", ""},
      {"a\\b;c\\d;e\\f", "a", "c\\d", "e\\f", "b"},
  };
  for (const auto& C : Cases) {
    TShortString Owner = "x", PublicName = "x", Rest = "x", OwnerFolder = "x";
    ParseSharedFolderLine(C.Line, Owner, PublicName, Rest, OwnerFolder);
    EXPECT_EQ(Owner, C.Owner) << C.Line;
    EXPECT_EQ(PublicName, C.PublicName) << C.Line;
    EXPECT_EQ(Rest, C.Rest) << C.Line;
    EXPECT_EQ(OwnerFolder, C.OwnerFolder) << C.Line;
  }
}

// A request matches a public name only as a whole name or followed by a
// separator; the sub-path below it lands below the owner's folder, and only
// a folder without a sub-path is created.
TEST_F(IMAPSharedTest, ResolvesPublicNamesToFolders) {
  const struct {
    std::string Name;
    std::string Path;  // below mail/example.com/, '' for none
    std::string Owner;
  } Cases[] = {
      {"Public", "bob/Projects/", "bob"},
      {"public", "bob/Projects/", "bob"},
      {"Public/sub", "bob/Projects/sub/", "bob"},
      {"PUBLIC\\Sub\\Deeper", "bob/Projects/Sub/Deeper/", "bob"},
      {"Team", "bob/Team Docs/", "bob"},
      {"Carol", "carol/Work/", "carol"},
      {"Ghost", "nobody/inbox/", ""},
      {"Erin", "erin/Shared/", "erin"},  // a user without MailboxPath: the domain's folder
      {"Sales", "sales/inbox/", ""},     // a list: no account of its own here
      {"Publicx", "", ""},
      {"Pub", "", ""},
      {"", "", ""},
  };
  for (const auto& C : Cases) {
    TAccountRecord Owner;
    TShortString Line, Path = "stale";
    ResolveSharedFolder(C.Name, Owner, Line, Path);
    EXPECT_EQ(Path, C.Path.empty() ? "" : Server.MailDir() + "example.com/" + C.Path) << C.Name;
    EXPECT_EQ(Owner.Get(AccountField::Aliases), C.Owner) << C.Name;
    EXPECT_EQ(IsSharedFolder(C.Name), !C.Path.empty()) << C.Name;
    TShortString Plain = "stale";
    GetSharedFolderPath(C.Name, Plain);
    EXPECT_EQ(Plain, Path) << C.Name;
  }
  TShortString Line;
  ASSERT_TRUE(FindSharedFolderLine("team/x", Line));
  EXPECT_EQ(Line, "bob@example.com/Team Docs;Team");
  EXPECT_TRUE(fs::is_directory(Box("bob") + "Projects"));
  EXPECT_TRUE(fs::is_directory(Box("nobody") + "inbox"));
  EXPECT_FALSE(fs::exists(Box("bob") + "Projects/sub")) << "a sub-folder is addressed, not made";
}

TEST_F(IMAPSharedTest, UnsafeSubPathsGiveNoPathAndMakeNothing) {
  const std::vector<std::string> Before = MailTree();
  const std::vector<std::string> Names = {"Public/../../bob/inbox", "Public/..", "Public/", "Public//x",
                                          "Public/a/./b", "Public\\..\\..\\..\\etc", "Public/a\x01"};
  for (const std::string& Name : Names) {
    TShortString Path = "stale";
    GetSharedFolderPath(Name, Path);
    EXPECT_EQ(Path, "") << Name;
    EXPECT_TRUE(IsSharedFolder(Name)) << Name;
  }
  EXPECT_EQ(MailTree(), Before);
}

// Each case is one acl.dat; the rights and the answer for Folder and User.
TEST_F(IMAPSharedTest, FolderRightsTable) {
  const struct {
    std::string Acl, Folder, User, Rights;
    bool Answer;
  } Cases[] = {
      // "anyone" first, then the user's own line
      {"anyone;public=lr\r\nalice@example.com;public=lrsw\r\n", "Public", "alice@example.com", "lrsw", true},
      {"anyone;public=lr\r\n", "Public", "alice@example.com", "lr", true},
      {"anyone;public=lr\r\nalice@example.com;public=lrsw\r\n", "Public", "dave@example.com", "lr", true},
      // "anyone" with "*=" sets rights but does not answer True
      {"anyone;*=lrsw\r\n", "Public", "alice@example.com", "lrsw", false},
      {"anyone;*=lrsw\r\nanyone;public=lr\r\n", "Public", "alice@example.com", "lr", true},
      {"anyone;public=lr\r\nanyone;*=lrsw\r\n", "Public", "alice@example.com", "lr", true},
      {"anyone;*=lr\r\nalice@example.com;*=lrsw\r\n", "Public", "alice@example.com", "lrsw", true},
      {"anyone;*=lrsw\r\nalice@example.com;other=l\r\n", "Public", "alice@example.com", "lrsw", false},
      // parents and "*="
      {"alice@example.com;work=lr\r\n", "Work\\Sub", "alice@example.com", "lr", true},
      {"alice@example.com;work=lr\r\n", "Work/Sub", "alice@example.com", "lr", true},
      {"alice@example.com;a=lrs\r\n", "a\\b\\c", "alice@example.com", "lrs", true},
      {"alice@example.com;a\\b=lrsw;a=l\r\n", "a\\b\\c", "alice@example.com", "lrsw", true},
      {"alice@example.com;work=lr\r\n", "Workshop", "alice@example.com", "", false},
      {"alice@example.com;other=l;*=lrswi\r\n", "Work", "alice@example.com", "lrswi", true},
      {"alice@example.com;work=lr;*=lrswi\r\n", "Work", "alice@example.com", "lr", true},
      // the first line of the user ends the scan, found or not
      {"alice@example.com;other=l\r\nanyone;work=lr\r\n", "Work", "alice@example.com", "", false},
      {"alice@example.com;work=l\r\nalice@example.com;work=lrsw\r\n", "Work", "alice@example.com", "l", true},
      // other users' lines are skipped; case, "," and "/" in the file
      {"carol@example.com;work=lrswi\r\nanyone;work=l\r\n", "Work", "alice@example.com", "l", true},
      {"ALICE@Example.COM;WORK=LRS\r\n", "work", "Alice@example.com", "lrs", true},
      {"alice@example.com,work/sub=lr,x=y\r\n", "Work/Sub", "alice@example.com", "lr", true},
      // address lists
      {"[sales@example.com];work=lr\r\n", "Work", "alice@example.com", "lr", true},
      {"[sales@example.com];work=lr\r\n", "Work", "dave@example.com", "", false},
      {"[sales@example.com];*=lrs\r\nalice@example.com;work=lrswi\r\n", "Work", "alice@example.com", "lrs", true},
      {"[nolist@example.com];work=lr\r\n", "Work", "alice@example.com", "", false},
      // no lines at all
      {"", "Work", "alice@example.com", "", false},
  };
  const std::string Acl = Box("bob") + "acl.dat";
  for (const auto& C : Cases) {
    WriteAcl("bob", C.Acl);
    TShortString Rights = "stale";
    EXPECT_EQ(GetFolderRights(Acl, C.Folder, C.User, Rights), C.Answer) << C.Acl << C.Folder << " " << C.User;
    EXPECT_EQ(Rights, C.Rights) << C.Acl << C.Folder << " " << C.User;
  }
  fs::remove(Acl);
  TShortString Rights = "stale";
  EXPECT_FALSE(GetFolderRights(Acl, "Work", "alice@example.com", Rights)) << "no acl.dat";
  EXPECT_EQ(Rights, "");
}

TEST_F(IMAPSharedTest, SharedFolderRightsAndSharedListing) {
  WriteAcl("bob", "alice@example.com;public=lrsw;team=lr\r\nanyone;*=lrsw\r\n");
  const struct {
    std::string Name, User, Rights;
    bool Answer;
  } Cases[] = {
      {"Public", "alice@example.com", "lrsw", true},
      {"Public/sub/deeper", "alice@example.com", "lrsw", true},
      {"Team", "alice@example.com", "lr", true},
      {"Public", "dave@example.com", "lrsw", false},
      {"Ghost", "alice@example.com", "", false},  // no acl.dat in its mailbox
      {"Publicx", "alice@example.com", "", false},
      {"Public/../x", "alice@example.com", "lrsw", true},  // only the public name counts
  };
  for (const auto& C : Cases) {
    TShortString Rights = "stale";
    EXPECT_EQ(GetSharedFolderRights(C.Name, C.User, Rights), C.Answer) << C.Name << " " << C.User;
    EXPECT_EQ(Rights, C.Rights) << C.Name << " " << C.User;
  }

  // alice may write only to Public; dave's "anyone" rights answer False.
  std::string List = "stale";
  ListSharedFolders("alice@example.com", List);
  EXPECT_EQ(List, "Public;");
  ListSharedFolders("dave@example.com", List);
  EXPECT_EQ(List, "");

  fs::create_directories(Box("alice") + "Work");
  ListMailboxFolders(Box("alice"), "", true, List, "alice@example.com");
  EXPECT_EQ(List, "Work;Public;");
  ListMailboxFolders(Box("alice"), "", false, List, "alice@example.com");
  EXPECT_EQ(List, "Work;");
}

// The expected listing, from Python's os.walk (links to folders are listed
// among the folders but not walked into), each level sorted bytewise.
const char kWalkModel[] = R"PY(
import os, sys
root, spam, prefix = sys.stdin.buffer.read().split(b'\n')[:3]
kids = {}
for d, dirs, files in os.walk(root, followlinks=False):
    rel = os.path.relpath(d, root)
    kids[b'' if rel == b'.' else rel] = sorted(dirs)
out = []
def walk(p):
    if p and p.lower() != b'inbox':
        out.append(p)
    for n in kids.get(p, []):
        if n.startswith(b'.'):
            continue
        if n.startswith(b'~'):
            if n == b'~spam':
                out.append(spam)
            continue
        sub = p + b'/' + n if p else n
        if os.path.islink(os.path.join(root, sub)):
            out.append(sub)
        else:
            walk(sub)
walk(prefix)
sys.stdout.buffer.write(b''.join(x + b';' for x in out))
)PY";

TEST_F(IMAPSharedTest, MailboxListingMatchesAWalk) {
  const std::string Root = Box("bob");
  for (const char* Dir : {"inbox/Old", "Work/Sub/Deep", "Work/~x/In", "Work/.cache", "~spam/Sub", "~x", ".hidden/A",
                          "Zeta", "alpha", "Projects", "\xc3\x89migr\xc3\xa9", "Work/Sub/~spam"})
    fs::create_directories(Root + Dir);
  test::WriteFileBytes(Root + "note.txt", "not a folder");
  test::WriteFileBytes(Root + "acl.dat", "");
  fs::create_directory_symlink("..", Root + "Work/Loop");
  fs::create_directory_symlink(Root + "Work", Root + "Link");
  fs::create_directory_symlink(Server.ConfigDir(), Root + "Outside");
  fs::create_symlink(Root + "missing", Root + "Gone");

  SpamFolderName = "Junk";
  for (const std::string Prefix : {"", "Work", "Work/Sub", "inbox"}) {
    std::string List = "stale";
    ListMailboxFolders(Root, Prefix, false, List, "");
    const std::string Expected = test::RunPython(kWalkModel, Root + "\nJunk\n" + Prefix + "\n");
    EXPECT_EQ(List, Expected) << "prefix '" << Prefix << "'";
    if (Prefix.empty()) {
      EXPECT_EQ(List,
                "Link;Outside;Projects;Work;Work/Loop;Work/Sub;Work/Sub/Deep;Junk;Zeta;alpha;inbox/Old;Junk;"
                "\xc3\x89migr\xc3\xa9;");
    }
  }
  SpamFolderName = "Spam";

  // The root is the folder part of Root; an unsafe prefix walks nowhere.
  std::string List;
  ListMailboxFolders(Root + "acl.dat", "Work", false, List, "");
  EXPECT_EQ(List, "Work;Work/Loop;Work/Sub;Work/Sub/Deep;Spam;");
  ListMailboxFolders(Root + "Work/", "..", false, List, "");
  EXPECT_EQ(List, "..;");
  ListMailboxFolders("", "", false, List, "");
  EXPECT_EQ(List, "");
}

}  // namespace
}  // namespace qz
