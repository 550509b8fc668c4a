/*
 * Tests how a mailbox folder is worked out from a mailbox path, a folder item, a mail address or
 * an account record, by comparing the returned strings. The cases build up from a text check of a
 * subpath, through joining a mailbox with a folder and turning an address into a folder, to an
 * account that picks between its own path and its alias. A fixture supplies the mail root that
 * relative mailboxes are placed under, so it is built before those calls. A path that is refused
 * comes back as an empty string.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/core/MailboxUnit.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// Example.com comes first because a name without a domain is expected under it; its capital letter
// checks that folder names come out in lower case.
test::TServerLayout TwoDomains() {
  test::TServerLayout L;
  L.Domains = {{"Example.com", {}}, {"example.org", {}}};
  return L;
}

// One trailing separator is accepted, but an empty, "." or ".." part is not, with either kind of
// slash. The row with a NUL passes its length, since the plain literal would end after the a.
TEST(MailboxPath, SafeSubPaths) {
  const struct {
    std::string Path;
    bool Safe;
  } Cases[] = {
      {"inbox", true},        {"Work/Sub", true},   {"Work\\Sub", true},  {"Work/", true},
      {"a.b", true},          {"...", true},        {"", false},          {"/", false},
      {".", false},           {"..", false},        {"../x", false},      {"Work/../../bob", false},
      {"Work/./x", false},    {"Work//x", false},   {"/etc", false},      {"\\x", false},
      {"c:x", false},         {"Work/..\\", false}, {"a\tb", false},      {"a\x7f", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsSafeSubPath(C.Path), C.Safe) << "'" << C.Path << "'";
}

// A folder item that would leave the mailbox counts as no folder: the
// message goes to the inbox (WithInbox) or the mailbox root.
TEST(MailboxPath, FolderItemsStayInsideTheMailbox) {
  test::TServerFixture Server(TwoDomains());
  const std::string Box = Server.MailDir() + "example.com/bob/";
  const struct {
    std::string Folder;
    bool WithInbox;
    std::string Expected;  // below Box
  } Cases[] = {
      {"", true, "inbox/"},
      {"", false, ""},
      {"Work", true, "Work/"},
      {"Work;Other", true, "Work/"},
      {"Work\\Sub", false, "Work/Sub/"},
      {"Work/Sub", false, "Work/Sub/"},
      {"..", true, "inbox/"},
      {"../../alice/inbox", true, "inbox/"},
      {"/etc", false, ""},
      {"Work/../..", false, ""},
      {"c:\\x", true, "inbox/"},
      {"a\rb", true, "inbox/"},
      {";Work", true, "inbox/"},
      {std::string(70, 'x'), true, std::string(63, 'x') + "/"},
  };
  for (const auto& C : Cases) {
    // The old text shows that the output is overwritten, not appended to or left alone.
    std::string Path = "stale";
    GetMailboxPath("example.com\\bob\\", C.WithInbox, C.Folder, Path);
    EXPECT_EQ(Path, Box + C.Expected) << "'" << C.Folder << "'";
  }
}

TEST(MailboxPath, AbsoluteEmptyAndOverlongMailboxes) {
  test::TServerFixture Server(TwoDomains());
  std::string Path;
  GetMailboxPath("/srv/boxes/bob", true, "", Path);
  EXPECT_EQ(Path, "/srv/boxes/bob/inbox/");

  Path = "stale";
  GetMailboxPath("", true, "Work", Path);
  EXPECT_EQ(Path, "") << "no mailbox folder is not the mail root";

  // Not cut to 255 characters: a path that does not fit is no path.
  const std::string Deep = "/" + std::string(240, 'd');
  // Deep has 241 characters. With "/" it is 242 and with "Work/" 247, which fit; "Workfolder1234/"
  // would make 257, so the result is empty rather than the mailbox without its folder.
  GetMailboxPath(Deep, false, "", Path);
  EXPECT_EQ(Path, Deep + "/");
  GetMailboxPath(Deep, false, "Work", Path);
  EXPECT_EQ(Path, Deep + "/Work/");
  GetMailboxPath(Deep, false, "Workfolder1234", Path);
  EXPECT_EQ(Path, "");
}

TEST(MailboxPath, DomainMailboxFolders) {
  test::TServerFixture Server(TwoDomains());
  const struct {
    std::string Address;
    std::string Folder;
  } Cases[] = {
      {"bob@Example.ORG", "example.org/bob/"},
      {"bob", "example.com/bob/"},
      {"bob@", "example.com/bob/"},
      {"Bob@x@y", ""},
      {"bob@[10.0.0.1]", "[10.0.0.1]/bob/"},
      {"@example.com", ""},
      {"..@example.com", ""},
      {"a/b@example.com", ""},
      {"bob@../../x", ""},
      {"bob@..", ""},
      {"bob@a..b", ""},
      {"bob@a/b", ""},
  };
  // The domain need not be one of the fixture's, as the bracketed address shows, but both halves
  // must be usable as a single folder name. An empty domain means the primary one, while an empty
  // local part or a second @ gives no folder.
  for (const auto& C : Cases) {
    std::string Folder = "stale";
    GetDomainMailboxFolder(C.Address, Folder);
    EXPECT_EQ(Folder, C.Folder) << C.Address;
  }
}

TEST(MailboxPath, AccountMailboxes) {
  test::TServerFixture Server(TwoDomains());
  const std::string Mail = Server.MailDir();
  TAccountRecord User;
  User.Set(AccountField::AccountType, atUser);
  User.Set(AccountField::Aliases, "bob;robert");
  User.Set(AccountField::User::MailboxPath, "example.com\\bobbox\\");
  std::string Path;
  // The account's own path wins over the address it was reached by.
  GetAccountMailboxPath(User, "robert@example.com", Path);
  EXPECT_EQ(Path, Mail + "example.com/bobbox/");

  // A user without a mailbox path gets the folder of its alias, not the mail root.
  User.Set(AccountField::User::MailboxPath, "");
  GetAccountMailboxPath(User, "robert@Example.org", Path);
  EXPECT_EQ(Path, Mail + "example.org/bob/");

  TAccountRecord List;
  List.Set(AccountField::AccountType, atMailingList);
  List.Set(AccountField::Aliases, "sales;deals");
  // The first alias names the folder, so mail to deals lands in sales.
  GetAccountMailboxPath(List, "deals@example.org", Path);
  EXPECT_EQ(Path, Mail + "example.org/sales/");
  GetAccountMailboxPath(List, "deals", Path);
  EXPECT_EQ(Path, Mail + "example.com/sales/") << "no domain: the primary domain";

  // The first alias becomes a folder name, so it must pass the same check as an address.
  List.Set(AccountField::Aliases, "../x");
  Path = "stale";
  GetAccountMailboxPath(List, "deals@example.org", Path);
  EXPECT_EQ(Path, "");
}

}  // namespace
}  // namespace qz
