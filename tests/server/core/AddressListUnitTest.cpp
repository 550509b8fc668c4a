// Address lists on a server folder: list accounts in users.cfg (written by
// tests/support/server_records.py), member files below config/lists/ with
// comments, "Name <addr>" members, nested, self and mutual references and
// domain references; membership as a table of (reference, address) ->
// answer and found line, collected members, list texts and domain users.
#include "server/core/AddressListUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

// users.cfg bytes from the record tables.
using test::UsersCfg;

// example.com (primary) holds users (one hidden, a domain and a server
// administrator) and lists: sales (two MembersFile items, only the first
// counts), self (names itself), a and b (name each other), ext (members
// from another source), seven (AccountType 7, its path written with "\"),
// nofile, empty, outer (a mix), six (AccountType 6: no member file here).
// other.org has users (one hidden) and a list.
test::TServerLayout MakeLayout() {
  test::TServerLayout L;
  L.Domains = {
      {"example.com",
       {{"users.cfg", UsersCfg(R"({"records": [
          {"Aliases": "john;jd", "Name": "John Doe;ignored"},
          {"Aliases": "mary"},
          {"Aliases": "hidden", "User.HideFromLists": true},
          {"Aliases": "boss", "Name": "The Boss", "User.DomainAdmin": true},
          {"Aliases": "root", "User.Admin": true},
          {"AccountType": 1, "Aliases": "sales", "List.MembersFile": "lists/sales.txt;lists/other.txt"},
          {"AccountType": 1, "Aliases": "self", "List.MembersFile": "lists/self.txt"},
          {"AccountType": 1, "Aliases": "a", "List.MembersFile": "lists/a.txt"},
          {"AccountType": 1, "Aliases": "b", "List.MembersFile": "lists/b.txt"},
          {"AccountType": 1, "Aliases": "ext", "List.MembersFile": "lists/ext.txt", "List.MemberSource": 1},
          {"AccountType": 7, "Aliases": "seven", "List.MembersFile": "lists\\seven.txt"},
          {"AccountType": 1, "Aliases": "nofile", "List.MembersFile": "lists/missing.txt"},
          {"AccountType": 1, "Aliases": "empty", "List.MembersFile": ""},
          {"AccountType": 1, "Aliases": "outer", "List.MembersFile": " lists/outer.txt ; x"},
          {"AccountType": 6, "Aliases": "six", "List.MembersFile": "lists/sales.txt"}
        ]})")}}},
      {"other.org",
       {{"users.cfg", UsersCfg(R"({"records": [
          {"Aliases": "ann", "Name": "Ann Lee"},
          {"Aliases": "zed", "User.HideFromLists": true},
          {"AccountType": 1, "Aliases": "olist", "List.MembersFile": "lists/sales.txt"},
          {"Aliases": "adm", "User.Admin": true, "User.DomainAdmin": true}
        ]})")}}},
  };
  L.ConfigFiles = {
      {"lists/sales.txt",
       "# the sales team\r\ns1@x.com;first\r\nSam Smith <S2@X.COM>;second\r\n\r\n   \r\ns3@x.com // left\r\n"
       "[other.org];partner\r\n"},
      {"lists/other.txt", "o@x.com\r\n"},
      {"lists/self.txt", "[self@example.com];me\r\n[SELF@Example.com]\r\nx@y.com\r\n"},
      {"lists/a.txt", "[b@example.com];viaB\r\na1@x.com;tagA\r\n"},
      {"lists/b.txt", "[a@example.com]\r\nb1@x.com\r\n"},
      {"lists/ext.txt", "ext1@x.com\r\n"},
      {"lists/seven.txt", "s7@x.com;extra\r\nSeven Name <s77@x.com>;e2\r\n"},
      {"lists/outer.txt",
       "Jane Roe <Jane@Example.COM>;vip\r\nbob@other.org;note b\r\n[sales@example.com];fromsales\r\n"
       "[other.org];partners\r\n[outer@example.com]\r\ncarl@example.com // comment\r\n/* old */ dan@example.com\r\n"},
  };
  return L;
}

// Made once: writing users.cfg runs the record script.
const test::TServerLayout& Layout() {
  // A function-local static is initialised on the first call only, so the tests of this fixture
  // share one const layout while each builds its own server from it.
  static const test::TServerLayout L = MakeLayout();
  return L;
}

// gtest constructs a new fixture object for each test, so each starts with a server folder freshly
// set up from the shared layout. A test may therefore change the server's configuration, as
// DomainUsersByScope does.
class AddressListTest : public ::testing::Test {
 protected:
  // Copies the list into a vector so that one EXPECT_EQ compares count, order and text, and prints
  // both sides when they differ.
  static std::vector<std::string> Items(const TStringList& L) {
    std::vector<std::string> V;
    for (int32_t i = 0; i < L.Count(); ++i) V.push_back(L[i]);
    return V;
  }
  // The functions under test take no server argument, so this member has to exist before a test
  // body calls them and stay alive until it ends.
  test::TServerFixture Server{Layout()};
};

using Lines = std::vector<std::string>;

// The answer and the found line are separate results. A true answer doesn't mean a line was
// written: a reference to a domain itself, such as "[example.com]", matches without any member
// line, so FoundLine keeps its old value.
TEST_F(AddressListTest, MembershipOfReferencesAndTheLineFound) {
  const char* Untouched = "(untouched)";
  struct Case {
    const char* Ref;
    const char* Address;
    bool Recursive;
    bool Expected;
    const char* Found;  // Untouched: FoundLine not written
  } Cases[] = {
      // members, comments, "Name <addr>", extra text
      {"[sales@example.com]", "s1@x.com", true, true, "first"},
      {"[sales@example.com]", "S2@x.com", true, true, "second"},
      {"[sales@example.com]", "Sam <s2@X.com>", true, true, "second"},
      {"[sales@example.com]", "s3@x.com", true, true, ""},
      {"[sales@example.com]", "o@x.com", true, false, Untouched},  // only the first MembersFile item
      {"[sales@example.com]", "left", true, false, Untouched},
      // a domain member: every address of the domain, hidden users too
      {"[sales@example.com]", "ann@other.org", true, true, "partner"},
      {"[sales@example.com]", "zed@other.org", true, true, "partner"},
      {"[sales@example.com]", "ann@other.org.uk", true, false, Untouched},
      // a name without "@" is a list of the primary domain; names ignore case
      {"[sales]", "s1@x.com", true, true, "first"},
      {"[Sales@Example.COM]", "s1@x.com", true, true, "first"},
      // a domain without a list account of its name
      {"[example.com]", "anyone@example.com", true, true, Untouched},
      {"[example.com]", "anyone@other.org", true, false, Untouched},
      {"[Example.COM]", "Anyone@example.com", true, true, Untouched},
      {"[other.org]", "hidden@other.org", false, true, Untouched},
      // no list: unknown, a user, another member source, AccountType 6, no file
      {"[nosuch@example.com]", "nosuch@example.com", true, false, Untouched},
      {"[john@example.com]", "john@example.com", true, false, Untouched},
      {"[ext@example.com]", "ext1@x.com", true, false, Untouched},
      {"[six@example.com]", "s1@x.com", true, false, Untouched},
      {"[nofile@example.com]", "x@example.com", true, false, Untouched},
      {"[empty@example.com]", "x@example.com", true, false, Untouched},
      // AccountType 7; its MembersFile written with "\"
      {"[seven@example.com]", "s77@x.com", true, true, "e2"},
      {"[seven@example.com]", "s7@x.com", true, true, "extra"},
      // a list naming itself
      {"[self@example.com]", "x@y.com", true, true, ""},
      {"[self@example.com]", "z@y.com", true, false, Untouched},
      {"[self@example.com]", "self@example.com", false, false, Untouched},
      // lists naming each other: found through the other, an unknown address ends
      {"[a@example.com]", "b1@x.com", true, true, "viaB"},
      {"[a@example.com]", "nobody@x.com", true, false, Untouched},
      {"[b@example.com]", "a1@x.com", true, true, ""},
      {"[b@example.com]", "nobody@x.com", true, false, Untouched},
      // not recursive: a nested list counts by its own name only
      {"[a@example.com]", "b1@x.com", false, false, Untouched},
      {"[a@example.com]", "b@example.com", false, true, "viaB"},
      // nested lists hand down the referring line's text
      {"[outer@example.com]", "jane@example.com", true, true, "vip"},
      {"[outer@example.com]", "s1@x.com", true, true, "fromsales"},
      {"[outer@example.com]", "ann@other.org", true, true, "fromsales"},  // through sales first
      {"[outer@example.com]", "carl@example.com", true, true, ""},
      {"[outer@example.com]", "dan@example.com", true, true, ""},
      {"[outer@example.com]", "old", true, false, Untouched},
      {"[outer@example.com]", "s1@x.com", false, false, Untouched},
      // patterns match plain members and nested list names, never entering them
      {"[outer@example.com]", "*@other.org", true, true, "note b"},
      {"[outer@example.com]", "sales@*", true, true, "fromsales"},
      {"[outer@example.com]", "*@x.com", true, false, Untouched},
      {"[sales@example.com]", "*@x.com", true, true, "first"},
      {"[a@example.com]", "*@example.com", true, true, "viaB"},
      // no reference, an empty name, no address
      {"", "x@example.com", true, false, Untouched},
      {"[]", "bob", true, false, Untouched},
      {"[sales@example.com]", "", true, false, Untouched},
      {"[sales@example.com]", "<>", true, false, Untouched},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Ref) + " " + C.Address + (C.Recursive ? " recursive" : ""));
    // Set again for each case, so a text written by an earlier case can't pass for the result of
    // this one.
    std::string Found = Untouched;
    EXPECT_EQ(IsAddressInList(C.Address, C.Ref, C.Recursive, &Found), C.Expected);
    EXPECT_EQ(Found, C.Found);
    // FoundLine is optional, and leaving it out must not change the answer.
    EXPECT_EQ(IsAddressInList(C.Address, C.Ref, C.Recursive, nullptr), C.Expected);
  }
}

// With true as the fourth argument, the first argument is a file path instead of a list reference,
// so no account is looked up for the outermost list. References inside the file are still
// resolved.
TEST_F(AddressListTest, AMemberFileNamedDirectly) {
  // The path is joined without a separator, so ConfigDir() has to end with one.
  const std::string File = Server.ConfigDir() + "lists/a.txt";
  std::string Found;
  EXPECT_TRUE(MatchMemberList(File, nullptr, "b1@x.com", true, true, &Found, 0, ""));
  EXPECT_EQ(Found, "viaB");
  EXPECT_TRUE(MatchMemberList(File, nullptr, "a1@x.com", true, true, &Found, 0, "given"));
  EXPECT_EQ(Found, "given") << "a Suffix is the found line's text";
  // A missing file means "no match" when an address is searched for, but the collecting call
  // below, with an empty address, answers true and adds nothing.
  EXPECT_FALSE(MatchMemberList(Server.ConfigDir() + "lists/none.txt", nullptr, "a1@x.com", true, true, nullptr, 0, ""));
  TStringList L;
  EXPECT_TRUE(MatchMemberList(Server.ConfigDir() + "lists/none.txt", &L, "", true, true, nullptr, 0, ""));
  EXPECT_EQ(L.Count(), 0);
}

// The account and the path are separate results: ext and six give their account type but no path.
// Type 0 doesn't prove that an account exists, since the user john and the unknown nosuch both
// give it.
TEST_F(AddressListTest, ListMemberFileResolvesTheFirstItemOnlyForFileLists) {
  struct Case {
    const char* Ref;
    const char* File;  // below config/, '' for none
    uint8_t Type;
  } Cases[] = {
      {"[sales@example.com]", "lists/sales.txt", 1}, {"sales", "lists/sales.txt", 1},
      {"[outer]", "lists/outer.txt", 1},             {"[seven@example.com]", "lists/seven.txt", 7},
      {"[ext@example.com]", "", 1},                  {"[six@example.com]", "", 6},
      {"[empty@example.com]", "", 1},                {"[john@example.com]", "", 0},
      {"[nosuch@example.com]", "", 0},               {"[]", "", 0},
      {"[olist@other.org]", "lists/sales.txt", 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Ref);
    TAccountRecord Account;
    // Starts with a value so that references without a member file are seen to clear it, not just
    // to leave it alone.
    std::string File = "stale";
    ListMemberFile(C.Ref, Account, File);
    // An empty File in the table expects an empty string, not the bare config folder. For outer, "
    // lists/outer.txt ; x" is cut at ";" and trimmed; for seven, the "\" in the record comes back
    // as "/".
    EXPECT_EQ(File, *C.File ? Server.ConfigDir() + C.File : std::string());
    EXPECT_EQ(Account.Get(AccountField::AccountType), C.Type);
  }
  TAccountRecord Account;
  std::string File;
  ListMemberFile("[nofile@example.com]", Account, File);
  EXPECT_EQ(File, Server.ConfigDir() + "lists/missing.txt") << "a file that is named but missing still names it";
}

TEST_F(AddressListTest, CollectedMembersWithOptionsAndSuffix) {
  const Lines OtherOrg = {"Ann Lee <ann@other.org>", "adm@other.org"};
  // Takes the lines by value, so OtherOrg stays unchanged and can be used again with another
  // suffix.
  auto With = [](Lines L, const std::string& Suffix) {
    for (std::string& S : L) S += ";" + Suffix;
    return L;
  };
  const Lines SalesOwn = {"s1@x.com;first", "Sam Smith <S2@X.COM>;second", "s3@x.com"};
  // With no Suffix, the list's own members keep their texts, and users brought in by the domain
  // reference get the text of the referring line, "partner".
  Lines SalesAll = SalesOwn;
  for (const std::string& S : With(OtherOrg, "partner")) SalesAll.push_back(S);
  Lines SalesFirst = {"s1@x.com", "Sam Smith <S2@X.COM>", "s3@x.com"};
  for (const std::string& S : With(OtherOrg, "partner")) SalesFirst.push_back(S);
  // A Suffix given by the caller replaces both kinds of text, the members' own and "partner". With
  // it, options 0 and 3 give the same result.
  Lines SalesSuffixed = With({"s1@x.com", "Sam Smith <S2@X.COM>", "s3@x.com"}, "L");
  for (const std::string& S : With(OtherOrg, "L")) SalesSuffixed.push_back(S);

  // Members come in file order, with a nested list's members at the place of its reference. The
  // users of other.org appear twice, once through sales and once through the direct domain
  // reference, because duplicates are kept. The line in which outer names itself adds nothing.
  Lines Outer = {"Jane Roe <Jane@Example.COM>;vip", "bob@other.org;note b"};
  for (const std::string& S : With({"s1@x.com", "Sam Smith <S2@X.COM>", "s3@x.com"}, "fromsales")) Outer.push_back(S);
  for (const std::string& S : With(OtherOrg, "fromsales")) Outer.push_back(S);
  for (const std::string& S : With(OtherOrg, "partners")) Outer.push_back(S);
  Outer.push_back("carl@example.com");
  Outer.push_back("dan@example.com");

  struct Case {
    const char* Ref;
    // Cutting to the first field needs bits 1 and 2 together: sales keeps its texts with 1 or 2
    // alone and loses them with 3.
    int32_t Options;
    const char* Suffix;
    bool Recursive;
    Lines Expected;
  } Cases[] = {
      {"[sales@example.com]", 0, "", true, SalesAll},
      {"[sales@example.com]", 1, "", true, SalesAll},
      {"[sales@example.com]", 2, "", true, SalesAll},
      {"[sales@example.com]", 3, "", true, SalesFirst},
      {"[sales@example.com]", 0, "L", true, SalesSuffixed},
      {"[sales@example.com]", 3, "L", true, SalesSuffixed},
      // AccountType 7 switches bit 2 on: bit 1 alone then cuts to the first field
      {"[seven@example.com]", 0, "", true, {"s7@x.com;extra", "Seven Name <s77@x.com>;e2"}},
      {"[seven@example.com]", 1, "", true, {"s7@x.com", "Seven Name <s77@x.com>"}},
      // nested lists get the referring line's text; a list's own reference is skipped
      {"[outer@example.com]", 0, "", true, Outer},
      {"[self@example.com]", 0, "", true, {"x@y.com"}},
      // lists naming each other: each entered once
      {"[a@example.com]", 0, "", true, {"b1@x.com;viaB", "a1@x.com;tagA"}},
      {"[b@example.com]", 0, "", true, {"a1@x.com;tagA", "b1@x.com"}},
      {"[a]", 0, "", true, {"b1@x.com;viaB", "a1@x.com;tagA"}},
      {"[b@example.com]", 3, "T", true, {"a1@x.com;T", "b1@x.com;T"}},
      {"[a@example.com]", 0, "", false, {"a1@x.com;tagA"}},
      // a domain: its visible users
      {"[example.com]", 0, "D",
       true,
       {"John Doe <john@example.com>;D", "mary@example.com;D", "The Boss <boss@example.com>;D", "root@example.com;D"}},
      {"[nosuch@example.com]", 0, "", true, {}},
      {"[ext@example.com]", 0, "", true, {}},
      {"[nofile@example.com]", 0, "", true, {}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Ref) + " options " + std::to_string(C.Options) + " suffix " + C.Suffix +
                 (C.Recursive ? " recursive" : ""));
    // Made anew for each case, so no member of an earlier one can be in it.
    TStringList L;
    // An empty address makes the call collect instead of search. Its answer isn't compared here;
    // CollectingAnswers covers that.
    MatchMemberList(C.Ref, &L, "", false, C.Recursive, nullptr, C.Options, C.Suffix);
    EXPECT_EQ(Items(L), C.Expected);
  }
}

// When collecting, the answer doesn't tell whether members were found: it is true without a list
// to fill and true for a list whose file is missing. Callers that need to know have to look at the
// list.
TEST_F(AddressListTest, CollectingAnswers) {
  TStringList L;
  EXPECT_TRUE(MatchMemberList("[sales@example.com]", nullptr, "", false, true, nullptr, 0, "")) << "no list given";
  EXPECT_TRUE(MatchMemberList("[nofile@example.com]", &L, "", false, true, nullptr, 0, ""));
  EXPECT_TRUE(MatchMemberList("[a@example.com]", &L, "", false, true, nullptr, 0, ""));
  EXPECT_FALSE(MatchMemberList("", &L, "x@y.com", false, true, nullptr, 0, ""));
  // Not recursive, the nested reference's answer (its name against no address) stands.
  EXPECT_FALSE(MatchMemberList("[b@example.com]", &L, "", false, false, nullptr, 0, ""));
}

TEST_F(AddressListTest, ListTexts) {
  struct Case {
    const char* Address;
    const char* Text;
    bool Expected;
  } Cases[] = {
      {"s1@x.com", "sales", true},  // the bare word is the reference [sales]
      {"s1@x.com", " other@y.com ; SALES ", true},
      {"ann@other.org", "sales", true},
      {"John Doe <John@Example.com>", "foo@bar.com; JOHN@example.com", true},
      {"x@example.com", "example.com", true},
      {"x@example.com", "[example.com]", true},
      {"x@Example.com", "[EXAMPLE.com]", true},
      {"x@example.com", "[other.org];nobody@example.com", false},
      {"x@y.com", " ; ;x@y.com;", true},
      {"x@y.com", "*@y.com", false},  // plain items compare by equality
      {"x@y.com", "", false},
      {"b1@x.com", "[a@example.com]", true},
      {"b1@x.com", "a", true},
      {"nobody@x.com", "a;b;self", false},
      {"", "sales", false},
      {"<>", "sales;example.com", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Address) + " in " + C.Text);
    EXPECT_EQ(AddressInListText(C.Address, C.Text), C.Expected);
  }
}

TEST_F(AddressListTest, ListTextCollectsInItemOrder) {
  TStringList L;
  // The item "a" expands where it stands, between the two plain addresses, and the empty item in
  // ";;" adds nothing. The true answer comes from the references, as the same call with plain
  // items alone answers false.
  EXPECT_TRUE(MatchListText("one@x.com; a ;two@x.com;;[other.org]", &L, ""));
  EXPECT_EQ(Items(L), (Lines{"one@x.com", "b1@x.com;viaB", "a1@x.com;tagA", "two@x.com", "Ann Lee <ann@other.org>",
                             "adm@other.org"}));
  TStringList Plain;
  EXPECT_FALSE(MatchListText("one@x.com;two@x.com", &Plain, "")) << "plain items are added, not matched";
  EXPECT_EQ(Items(Plain), (Lines{"one@x.com", "two@x.com"}));
  // With an address and no list the call searches instead, and a plain item can match: the first
  // item differs, the second is equal.
  EXPECT_TRUE(MatchListText("x@y.com;s1@x.com", nullptr, "s1@x.com"));
  EXPECT_FALSE(MatchListText("", nullptr, "s1@x.com"));
}

// Scope 0 takes the users of the named domain, 1 those of all local domains, 2 the domain
// administrators and 3 the server administrators. Scopes 1 to 3 don't depend on the Domain
// argument. adm has both administrator flags and so appears under 2 and 3.
TEST_F(AddressListTest, DomainUsersByScope) {
  struct Case {
    const char* Domain;
    uint8_t Scope;
    const char* Suffix;
    Lines Expected;
  } Cases[] = {
      {"example.com",
       0,
       "",
       {"John Doe <john@example.com>", "mary@example.com", "The Boss <boss@example.com>", "root@example.com"}},
      {"other.org", 0, "s", {"Ann Lee <ann@other.org>;s", "adm@other.org;s"}},
      {"nosuch.com", 0, "", {}},
      {"../example.com", 0, "", {}},
      {"ignored",
       1,
       "",
       {"John Doe <john@example.com>", "mary@example.com", "The Boss <boss@example.com>", "root@example.com",
        "Ann Lee <ann@other.org>", "adm@other.org"}},
      {"", 2, "", {"The Boss <boss@example.com>", "adm@other.org"}},
      {"", 3, "x", {"root@example.com;x", "adm@other.org;x"}},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Domain) + " scope " + std::to_string(C.Scope));
    TStringList L;
    // The answer is true even when nothing is added, as for the unknown nosuch.com or the name
    // "../example.com".
    EXPECT_TRUE(AddDomainUsersToList(C.Domain, &L, C.Scope, C.Suffix));
    EXPECT_EQ(Items(L), C.Expected);
  }
  EXPECT_TRUE(AddDomainUsersToList("example.com", nullptr, 1, ""));
  // Has to stay at the end of the test: from here on the server counts no local domains, and the
  // table above would find no users.
  Server.Config()->DomainCount = 0;
  TStringList None;
  EXPECT_TRUE(AddDomainUsersToList("example.com", &None, 1, ""));
  EXPECT_EQ(None.Count(), 0) << "no local domains";
}

// The name is the text after the first "[" up to the next "]", or to the end if there is none;
// without a "[" it is the whole text. A reference has to start with "[" and end with "]", so
// "x[a]y[b]" gives the name "a" but is no reference, while "[a];[b]" counts as one.
TEST_F(AddressListTest, BracketsAndReferences) {
  struct Case {
    const char* Text;
    const char* Name;
    bool IsRef;
  } Cases[] = {
      {"[sales]", "sales", true},   {"sales", "sales", false},  {"x[a]y[b]", "a", false}, {"[a]b]", "a", true},
      {"[open", "open", false},     {"]x[", "", false},         {"[]", "", true},         {"", "", false},
      {"[", "", false},             {"]", "]", false},          {"[a];[b]", "a", true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    // Starts with a value, so texts with an empty name, such as "[]", are seen to overwrite it.
    TShortString Name = "stale";
    StripListBrackets(C.Text, Name);
    EXPECT_EQ(Name, C.Name);
    EXPECT_EQ(IsListReference(C.Text), C.IsRef);
  }
}

// A chain of 3,000 distinct lists, each naming the next and holding one
// member: lists nest at most 64 deep, whatever the chain's length.
TEST(AddressListDepthTest, ListsNestAtMost64Deep) {
  constexpr int kChain = 3000;
  std::string Records = R"({"records": [)";
  test::TServerLayout L;
  for (int I = 1; I <= kChain; ++I) {
    const std::string N = std::to_string(I);
    Records += std::string(I > 1 ? "," : "") + R"({"AccountType": 1, "Aliases": "l)" + N +
               R"(", "List.MembersFile": "lists/l)" + N + R"(.txt"})";
    L.ConfigFiles["lists/l" + N + ".txt"] = "[l" + std::to_string(I + 1) + "@chain.test]\r\nm" + N + "@x.com;at " + N + "\r\n";
  }
  // Has to outlive the UsersCfg call below, which gets the records as "@" and a file path instead
  // of as text.
  test::TempDir Json;
  test::WriteFileBytes(Json.File("chain.json"), Records + "]}");
  L.Domains = {{"chain.test", {{"users.cfg", UsersCfg("@" + Json.File("chain.json"))}}}};
  test::TServerFixture Server(L);
  // Counts the lines in today's log that name l65, the first list refused when a search starts at
  // l1: l1 is the first list entered and l64 the 64th.
  auto Logged = [&Server] {
    int N = 0;
    for (const std::string& Line : Server.LogLines(0, platform::Date()))
      if (Line.find("Address list l65@chain.test is nested more than 64 lists deep") != std::string::npos) ++N;
    return N;
  };
  struct Case {
    const char* Address;
    bool Expected;
  } Cases[] = {{"m1@x.com", true}, {"m63@x.com", true}, {"m64@x.com", true}, {"m65@x.com", false},
               {"m3000@x.com", false}, {"nobody@x.com", false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(IsAddressInList(C.Address, "[l1@chain.test]", true, nullptr), C.Expected);
  }
  // Only a lower bound, because several searches of the table run into the limit.
  EXPECT_GE(Logged(), 1);
  // Collecting stops at the same depth; the search logs once.
  const int Before = Logged();
  TStringList Members;
  MatchMemberList("[l1@chain.test]", &Members, "", false, true, nullptr, 0, "");
  // An ASSERT, since the index 63 below is valid only if there are 64 members.
  ASSERT_EQ(Members.Count(), 64);
  EXPECT_EQ(Members[0], "m64@x.com;at 64") << "a nested list's members come before the line after it";
  EXPECT_EQ(Members[63], "m1@x.com;at 1");
  EXPECT_EQ(Logged(), Before + 1);
  // A search that starts deeper in the chain reaches 64 lists from there.
  EXPECT_TRUE(IsAddressInList("m1064@x.com", "[l1001@chain.test]", true, nullptr));
  // The depth counts from the list the search starts at, not from the head of the chain: l1001 is
  // the first, l1064 the 64th, and l1065 is no longer entered.
  EXPECT_FALSE(IsAddressInList("m1065@x.com", "[l1001@chain.test]", true, nullptr));
}

}  // namespace
}  // namespace qz
