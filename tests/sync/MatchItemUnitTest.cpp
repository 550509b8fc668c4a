// First-sync matching and duplicate removal on the Outlook stand-in, with an
// account set up as at start-up: titles found in the server list by class,
// state and length, Outlook items linked in the index with the server's
// counter, the duplicates of each kind deleted and near-duplicates kept, and
// the generated queries run both by the stand-in's table and by SQLite.
#include "sync/MatchItemUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

// Dates here are doubles counting days, so a minute is 1/1440 and a second 1/86400 of a unit. Noon
// plus 60 * kMinute is 0.5 + 0.0417, or 13:00.
constexpr double kMinute = 1.0 / 1440;
constexpr double kSecond = 1.0 / 86400;
constexpr int kDistListItem = 7;  // Items.Add of a distribution list

// A server list element, by default neither matched nor flagged. The tests below pair class E with
// the calendar, T with tasks, N with notes, J with the journal, C with contacts and L with
// distribution lists.
TMatchItem El(const std::string& Id, const std::string& Class, int32_t Counter, const std::string& Title,
              uint8_t Matched = 0, int32_t Flags = 0) {
  TMatchItem e;
  e.GroupwareID = Id;
  e.ItemClass = Class;
  e.EditCounter = Counter;
  e.Title = Title;
  e.Matched = Matched;
  e.Flags = Flags;
  return e;
}

// ---- titles in the list --------------------------------------------------------------------------
TEST(FindUnmatchedTitle, ClassStateCaseAndPrefixes) {
  // One title of exactly the least prefix length of 60 used below, and one a byte short of it.
  const std::string x60(60, 'x'), y59(59, 'y');
  // Rows 1 to 5 share class and title. The first three are taken, matched and skipped, so the
  // search must stop at row 4, and row 5 shows that the lowest open index wins.
  const TMatchItemList list = {
      El("g0", "T", 1, "Review"),
      El("g1", "E", 2, "Review", 0, MatchTakenFlag),
      El("g2", "E", 3, "Review", 1),
      El("g3", "E", 4, "Review", 0, MatchSkippedFlag),
      El("g4", "E", 5, "Review"),
      El("g5", "E", 6, "Review"),
      El("g6", "N", 7, ""),
      El("g7", "N", 8, "Shopping"),
      El("g8", "E", 9, x60),
      El("g9", "E", 10, y59),
  };
  // MinPrefix is the least length a title needs to count as a prefix of Text. The 59-byte title is
  // refused with a minimum of 60 and found at index 9 with a minimum of 1.
  struct Case {
    const char* Name;
    std::string Text;
    bool Prefix;
    size_t MinPrefix;
    const char* Class;
    int32_t Expected;
  } cases[] = {
      {"taken, matched and skipped rows are passed over", "Review", false, 1, "E", 4},
      {"letter case counts", "review", false, 1, "E", -1},
      {"another class", "Review", false, 1, "T", 0},
      {"a class without the title", "Review", false, 1, "C", -1},
      {"an empty text never matches, not even an empty title", "", true, 1, "N", -1},
      {"prefix mode: the text starts with the title", "Shopping list\r\nmilk", true, 1, "N", 7},
      {"without prefix mode the whole text counts", "Shopping list", false, 1, "N", -1},
      {"a text shorter than the title", "Shop", true, 1, "N", -1},
      {"prefix of a title of the least length", x60 + " and more", true, 60, "E", 8},
      {"a title shorter than the least length", y59 + " and more", true, 60, "E", -1},
      {"the same title without a least length", y59 + " and more", true, 1, "E", 9},
      {"a prefix that is a whole word of the text", "Review of the plan", true, 1, "E", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Works on a copy, since a hit flags its element and would change the answers of the later
    // cases.
    TMatchItemList l = list;
    EXPECT_EQ(c.Expected, FindUnmatchedTitle(c.Text, c.Prefix, l, c.Class, c.MinPrefix));
    for (size_t i = 0; i < l.size(); ++i) {
      // A hit adds MatchTakenFlag to the found element and changes nothing else. Matched stays as
      // it was; it is set later, when MatchItemByContent has made the link.
      const int32_t taken = static_cast<int32_t>(i) == c.Expected ? MatchTakenFlag : 0;
      EXPECT_EQ(list[i].Flags | taken, l[i].Flags) << i;
      EXPECT_EQ(list[i].Matched, l[i].Matched) << i;
    }
  }
}

// The list is kept between the calls, so the flag set by one call hides that element from the
// next: equal titles are handed out as 0, then 1, then -1.
TEST(FindUnmatchedTitle, EachElementIsTakenOnce) {
  TMatchItemList l = {El("a", "E", 1, "Review"), El("b", "E", 1, "Review")};
  EXPECT_EQ(0, FindUnmatchedTitle(std::string("Review"), false, l, "E"));
  EXPECT_EQ(1, FindUnmatchedTitle(std::string("Review"), false, l, "E"));
  EXPECT_EQ(-1, FindUnmatchedTitle(std::string("Review"), false, l, "E"));
  TMatchItemList none;
  EXPECT_EQ(-1, FindUnmatchedTitle(std::string("Review"), true, none, "E"));
}

// ---- conditions ----------------------------------------------------------------------------------
TEST(BuildFieldCondition, EveryKindOfValue) {
  // Midnight, a whole number of days. The date cases add fractions to it and expect the nearest
  // second: 14:30:00 less 0.4 s is still written 14:30:00, where cutting off would give 14:29:59,
  // and midnight less 0.3 s rolls over to the next day.
  const double march5 = platform::EncodeDate(2024, 3, 5);
  // Quotes inside text are doubled, so It's becomes It''s. An empty or Null value in prefix mode
  // gives LIKE '%', while Null without it becomes Is Null or, negated, Is Not Null.
  struct Case {
    const char* Name;
    Variant Value;
    bool Prefix, Negate;
    // For a boolean, a fraction or an unset value the condition is the bare field name, with no
    // comparison at all. Whole numbers are written unquoted, including those beyond 32 bits.
    const char* Expected;
  } cases[] = {
      {"Body", Variant("It's done"), true, false, "Body LIKE 'It''s done%'"},
      {"Body", Variant(""), true, false, "Body LIKE '%'"},
      {"Body", Variant::Null(), true, false, "Body LIKE '%'"},
      {"Body", Variant("It's done"), false, false, "Body = 'It''s done'"},
      {"Subject", Variant("O'Brien's ''x''"), false, true, "Subject <> 'O''Brien''s ''''x'''''"},
      {"Body", Variant::Null(), false, false, "Body Is Null"},
      {"Body", Variant::Null(), false, true, "Body Is Not Null"},
      {"Status", Variant(2), false, false, "Status = 2"},
      {"Status", Variant(-7), false, true, "Status <> -7"},
      {"Status", Variant(int64_t{1} << 40), false, false, "Status = 1099511627776"},
      {"Start", Variant::Date(march5 + 14 * 60 * kMinute + 30 * kMinute), false, false,
       "Start = '2024-03-05 14:30:00'"},
      {"Start", Variant::Date(march5 + 14 * 60 * kMinute + 30 * kMinute), false, true,
       "Start <> '2024-03-05 14:30:00'"},
      {"Start", Variant::Date(march5 + 14 * 60 * kMinute + 30 * kMinute - 0.4 * kSecond), false, false,
       "Start = '2024-03-05 14:30:00'"},
      {"End", Variant::Date(march5 + 1 - 0.3 * kSecond), false, false, "End = '2024-03-06 00:00:00'"},
      {"DueDate", Variant::Date(march5), false, false, "DueDate = '2024-03-05 00:00:00'"},
      {"Complete", Variant(true), false, false, "Complete"},
      {"Mileage", Variant(2.5), false, false, "Mileage"},
      {"Body", Variant(), false, false, "Body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expected);
    // Filled beforehand to show that the old text is replaced, not extended.
    std::string condition = "left over";
    BuildFieldCondition(c.Name, c.Value, c.Prefix, c.Negate, condition);
    EXPECT_EQ(c.Expected, condition);
  }
}

// ---- the account ---------------------------------------------------------------------------------
using Props = std::vector<std::pair<std::string, Variant>>;

// Gives each test a new Outlook profile and one account loaded from settings text. Tests put items
// into the account's own folders with Add, run the function under test on FAccount, then look at
// the result from outside: Indexed for links, Exists and ItemCount for deletions, Log for reported
// errors.
class MatchItemTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Classes, profile and hooks are in place before the logon and before the settings are loaded,
    // and the log is opened ahead of both so that it covers them.
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().CreateProfile("en");
    InstallSyncHooks();
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    WriteCfg(
        "[Global]\r\nLogging=1\r\nAccountList=a@x.org;\r\n"
        "[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1\r\nAutoStart=1\r\nDoJournal=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(1, UserSettings->Count());
    FAccount = Account(0);
    ASSERT_TRUE(FAccount->Fresh);
    // Indexed and Mapped use the index and the folder list without checking them, so a missing one
    // has to stop the test here.
    ASSERT_TRUE(FAccount->Index);
    ASSERT_TRUE(FolderListOf(*FAccount));
  }
  // The hook and the missing-library switch are global and set by single tests, so they are put
  // back here whatever the test did. Settings go before the logoff, and the logoff before the
  // model is emptied.
  void TearDown() override {
    FolderMapHooks().RemoveDuplicateItems = nullptr;
    ol::SetSafeItemLibraryMissing(false);
    ResetSettings();
    OutlookLogon(false, Variant());
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }

  // Goes through the account's folder map rather than Outlook's default folders, so tests see the
  // same folder that the code under test works on.
  Variant Folder(int32_t Type) const {
    std::string id;
    GetFolderEntryID(*FAccount, Type, id);
    return ThreadNamespace.Call("GetFolderFromID", {Variant(id), Variant(FAccount->MAPIStoreID)});
  }
  // Returns the entry in the account's own list, not a copy. The check is EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  TFolderItem& Mapped(int32_t Type) const {
    std::string id;
    GetFolderEntryID(*FAccount, Type, id);
    TFolderItem* f = FolderListOf(*FAccount)->FindEntryID(id);
    EXPECT_TRUE(f);
    return *f;
  }
  // A new saved item of the folder of Type with Values; AddType is Items.Add's argument (0: none).
  std::string Add(int32_t Type, const Props& Values, int AddType = 0) {
    Variant items = Folder(Type).Get("Items");
    // Without an argument the folder decides the kind of item. Distribution lists share the
    // contacts folder, so they have to be asked for by number.
    Variant item = AddType ? items.Call("Add", {Variant(AddType)}) : items.Call("Add");
    // Values are put in the order given. Props is a vector for that reason: a map would sort End
    // before Start.
    for (const auto& [name, value] : Values) item.Put(name.c_str(), value);
    item.Call("Save");
    return item.Get("EntryID").ToUTF8();
  }
  int32_t ItemCount(int32_t Type) const { return Folder(Type).Get("Items").Get("Count").ToInt(); }
  Variant Item(const std::string& EntryID) const {
    return ThreadNamespace.Call("GetItemFromID", {Variant(EntryID), Variant(FAccount->MAPIStoreID)});
  }
  // Whether the item is in the folder of Type (a deleted one is in Deleted Items, or gone).
  bool Exists(int32_t Type, const std::string& EntryID) const {
    // A lookup that throws counts as absence. The parent is compared because a deleted item may
    // still be found by its ID while lying in another folder.
    try {
      return Item(EntryID).Get("Parent").Get("EntryID").ToUTF8() == Folder(Type).Get("EntryID").ToUTF8();
    } catch (const std::exception&) {
      return false;
    }
  }
  // Record is meaningful only when this returns true.
  bool Indexed(const std::string& EntryID, TItemObject& Record) {
    return FAccount->Index->Find(EntryID, kkEntryID, Record);
  }
  std::string Log() const { return test::ReadFileBytes(FLog); }

  TUserSetting* FAccount = nullptr;
  std::string FLog;
};

// ---- linking -------------------------------------------------------------------------------------
TEST_F(MatchItemTest, OutlookItemsLinkedToServerItemsByTheirText) {
  // The u with two dots takes two bytes, so these 85 bytes are 84 characters; the limits tested
  // below are counted in bytes. The assertion after it keeps a later edit of the text from
  // shifting those limits unnoticed.
  const std::string s85 =
      "Z\xC3\xBCrich: planning meetings with the whole product department and regional salespeople";  // 85 bytes
  ASSERT_EQ(85u, s85.size());
  const std::string first60 = s85.substr(0, 60), first59 = s85.substr(0, 59);
  // The whole text is tried as a title first. If that fails and the text has at least 80 bytes, a
  // title of at least 60 bytes that opens the text is accepted. So 80 and 85 bytes match the
  // 60-byte title, 70 and 79 do not, and the 59-byte title is refused even for 85 bytes.
  struct Case {
    const char* Name;
    int32_t FolderType;
    int AddType;
    const char* Property;
    std::string Text;
    TMatchItemList List;
    // Index in List of the element that must be linked, or -1 for none. In the case holding both
    // the 60-byte and the full title the answer is 1, which shows that the exact search covers the
    // whole list before the retry begins.
    int32_t Expected;
  } cases[] = {
      {"an appointment and a server event of the same title", ftCalendar, 0, "Subject", "Team meeting",
       {El("e1", "E", 7, "Team meeting")}, 0},
      {"the subject is trimmed", ftCalendar, 0, "Subject", "  Team meeting \t", {El("e1", "E", 7, "Team meeting")}, 0},
      {"letter case counts", ftCalendar, 0, "Subject", "team meeting", {El("e1", "E", 7, "Team meeting")}, -1},
      {"a note whose body starts with the title", ftNotes, 0, "Body", "Shopping list\r\nmilk, eggs",
       {El("n1", "N", 3, "Shopping list")}, 0},
      {"a note whose server title is empty", ftNotes, 0, "Body", "Shopping list", {El("n1", "N", 3, "")}, -1},
      {"85 bytes whose first 60 are a title: the prefix retry", ftCalendar, 0, "Subject", s85,
       {El("e60", "E", 2, first60)}, 0},
      {"85 bytes whose first 59 are a title: too short for the retry", ftCalendar, 0, "Subject", s85,
       {El("e59", "E", 2, first59)}, -1},
      {"70 bytes whose first 60 are a title: no retry", ftCalendar, 0, "Subject", s85.substr(0, 70),
       {El("e60", "E", 2, first60)}, -1},
      {"80 bytes whose first 60 are a title", ftCalendar, 0, "Subject", s85.substr(0, 80),
       {El("e60", "E", 2, first60)}, 0},
      {"79 bytes whose first 60 are a title", ftCalendar, 0, "Subject", s85.substr(0, 79),
       {El("e60", "E", 2, first60)}, -1},
      {"the whole title before the retry", ftCalendar, 0, "Subject", s85,
       {El("e60", "E", 2, first60), El("e85", "E", 4, s85)}, 1},
      {"only the events' class for the calendar", ftCalendar, 0, "Subject", "Review",
       {El("t", "T", 1, "Review"), El("n", "N", 1, "Review"), El("o", "O", 1, "Review"), El("e", "E", 5, "Review")},
       3},
      {"an element matched already", ftCalendar, 0, "Subject", "Review",
       {El("e1", "E", 1, "Review", 1), El("e2", "E", 2, "Review")}, 1},
      {"a task", ftTasks, 0, "Subject", "Call Bob", {El("e", "E", 1, "Call Bob"), El("t", "T", 9, "Call Bob")}, 1},
      {"a journal entry", ftJournal, 0, "Subject", "Call Bob",
       {El("t", "T", 1, "Call Bob"), El("j", "J", 4, "Call Bob")}, 1},
      {"a contact by its FileAs", ftContacts, 0, "FileAs", "Doe, Jane",
       {El("l", "L", 1, "Doe, Jane"), El("c", "C", 6, "Doe, Jane")}, 1},
      {"a distribution list by its subject", ftContacts, kDistListItem, "Subject", "Team",
       {El("c", "C", 1, "Team"), El("l", "L", 8, "Team")}, 1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Several cases reuse a server ID such as e1. A link left by an earlier case would make that
    // server item count as linked already and spoil the match.
    FAccount->Index->Clear();
    // The folder is not emptied between cases, so the check at the end compares with this count
    // and not with a fixed number.
    const int32_t before = ItemCount(c.FolderType);
    const std::string id = Add(c.FolderType, {{c.Property, Variant(c.Text)}}, c.AddType);
    // Kept from before the call, which marks elements in c.List.
    const TMatchItemList list = c.List;
    EXPECT_EQ(c.Expected >= 0, MatchItemByContent(*FAccount, c.FolderType, id, c.List));
    TItemObject record;
    if (c.Expected >= 0) {
      ASSERT_TRUE(Indexed(id, record));
      const TMatchItem& e = c.List[static_cast<size_t>(c.Expected)];
      EXPECT_EQ(e.GroupwareID, record.GroupwareID);
      // The index stores numbers as decimal text. The counter is the server's: the element with
      // counter 7 must give the record "7".
      EXPECT_EQ(std::to_string(e.EditCounter), record.Counter);
      EXPECT_EQ(std::to_string(c.FolderType), record.FolderType);
    } else {
      EXPECT_FALSE(Indexed(id, record));
    }
    // The linked element becomes 1 and the others keep their value, including the one that was 1
    // from the start in the case of an element matched already.
    for (size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(static_cast<int32_t>(i) == c.Expected ? 1 : list[i].Matched, c.List[i].Matched) << i;
    EXPECT_EQ(before + 1, ItemCount(c.FolderType));  // nothing made in Outlook
  }
}

// One server item can serve one Outlook item. The first item in the walk gets it and marks the
// element, so the second finds no open title and stays without a link.
TEST_F(MatchItemTest, TwoItemsOfOneTitleAndOneServerItem) {
  const std::string first = Add(ftCalendar, {{"Subject", Variant("Standup")}});
  const std::string second = Add(ftCalendar, {{"Subject", Variant("Standup")}});
  TMatchItemList list = {El("e1", "E", 12, "Standup"), El("t1", "T", 3, "Standup")};

  // The server phase walks the folder table from its last row.
  std::vector<TTableItem> rows;
  ASSERT_TRUE(GetFolderTable(*FAccount, ftCalendar, rows));
  ASSERT_EQ(2u, rows.size());
  std::vector<std::string> linked;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row)
    if (MatchItemByContent(*FAccount, ftCalendar, row->EntryID, list)) linked.push_back(row->EntryID);
  ASSERT_EQ(1u, linked.size());
  // The walk starts at the last row, so that row is the one that wins.
  EXPECT_EQ(rows.back().EntryID, linked[0]);
  // Worked out from the result, so the test does not assume that the table lists items in the
  // order they were made.
  const std::string other = linked[0] == first ? second : first;
  TItemObject record;
  ASSERT_TRUE(Indexed(linked[0], record));
  EXPECT_EQ("e1", record.GroupwareID);
  EXPECT_EQ("12", record.Counter);
  EXPECT_FALSE(Indexed(other, record));  // goes to the server as new later
  EXPECT_EQ(1, list[0].Matched);
  EXPECT_EQ(0, list[1].Matched);  // the task keeps waiting for its own folder type
  EXPECT_EQ(2, ItemCount(ftCalendar));
}

// A server ID that the index ties to one item must not be given to a second one, even if the list
// still shows it as open.
TEST_F(MatchItemTest, AServerItemLinkedAlreadyIsNotLinkedTwice) {
  const std::string a = Add(ftCalendar, {{"Subject", Variant("Weekly")}});
  const std::string b = Add(ftCalendar, {{"Subject", Variant("Weekly")}});
  // Writes the link straight into the index and touches no list, which is how the element for w1
  // can be unmatched below.
  ASSERT_TRUE(EnterContentMatch(*FAccount, a, "w1", 4, ftCalendar));  // an earlier run linked a

  // The walk meets b before a, whose element is not yet marked.
  TMatchItemList only = {El("w1", "E", 4, "Weekly")};
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftCalendar, b, only));
  // The refused element stays unmatched, so it is still open when the walk reaches the item it
  // belongs to.
  EXPECT_EQ(0, only[0].Matched);

  // The search goes on past unusable candidates of the right title: the first has no server ID,
  // the second is linked to a, and the third is taken.
  TMatchItemList two = {El("", "E", 1, "Weekly"), El("w1", "E", 4, "Weekly"), El("w2", "E", 5, "Weekly")};
  EXPECT_TRUE(MatchItemByContent(*FAccount, ftCalendar, b, two));
  TItemObject record;
  ASSERT_TRUE(Indexed(b, record));
  EXPECT_EQ("w2", record.GroupwareID);
  ASSERT_TRUE(Indexed(a, record));
  EXPECT_EQ("w1", record.GroupwareID);
}

TEST_F(MatchItemTest, ItemsThatCannotBeLinked) {
  // The contact element has an empty title on purpose: a contact without a FileAs would be linked
  // to it if empty texts could match.
  TMatchItemList list = {El("e1", "E", 1, "Lunch"), El("c1", "C", 1, "")};
  // Not in a mapped folder of the type.
  const std::string id = Add(ftCalendar, {{"Subject", Variant("Lunch")}});
  // The item exists, but in the calendar, so asking for it as a task must fail although the title
  // is in the list.
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftTasks, id, list));
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftCalendar, "00DEAD", list));
  // An empty subject, and a contact without a FileAs.
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftCalendar, Add(ftCalendar, {}), list));
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftContacts, Add(ftContacts, {{"FileAs", Variant("")}}), list));
  // No index.
  TItemsList* index = FAccount->Index;
  // The pointer is set aside and put back straight after the call, because the checks below and
  // the rest of the fixture need the index.
  FAccount->Index = nullptr;
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftCalendar, id, list));
  FAccount->Index = index;
  // None of the failed calls may leave a mark behind, neither in the list nor in the index.
  for (const TMatchItem& e : list) EXPECT_EQ(0, e.Matched);
  EXPECT_EQ(0, FAccount->Index->Count());

  // Without the safe-item library the plain item is read.
  ol::SetSafeItemLibraryMissing(true);
  // The same item that was refused above is now linked, which also shows that the earlier failures
  // left the list usable. The missing library is logged as an error and does not stop the match.
  EXPECT_TRUE(MatchItemByContent(*FAccount, ftCalendar, id, list));
  EXPECT_NE(std::string::npos, Log().find("Error: ")) << Log();
}

// The local type can be passed because MatchItemByContent accepts any list that offers size() and
// indexing.
TEST_F(MatchItemTest, AnErrorIsLoggedAndLinksNothing) {
  // A server list whose element access fails stands for any error of the walk.
  struct Failing {
    // One element, so that the walk gets as far as the access that throws.
    size_t size() const { return 1; }
    TMatchItem& operator[](size_t) const { throw platform::Exception("list gone"); }
  } list;
  const std::string id = Add(ftCalendar, {{"Subject", Variant("Lunch")}});
  // The exception must end inside the call, as a false result and a log line with its message, so
  // that one bad item does not break off the caller's walk.
  EXPECT_FALSE(MatchItemByContent(*FAccount, ftCalendar, id, list));
  EXPECT_NE(std::string::npos, Log().find("Error: list gone")) << Log();
}

// ---- duplicates ----------------------------------------------------------------------------------
TEST_F(MatchItemTest, DuplicatesOfEachKindDeletedAndNearDuplicatesKept) {
  const double day = platform::EncodeDate(2024, 3, 5);
  // Noon and 13:00 of that day; the near-duplicates move one end by a single minute.
  const Variant noon = Variant::Date(day + 0.5), one = Variant::Date(day + 0.5 + 60 * kMinute);
  struct Other {
    const char* Name;
    Props Changes;  // applied over the first item's values
    bool Deleted;
  };
  // Others are variations of Base, most changing a single property. If the comparison ignored that
  // property, the variation would be deleted as a duplicate and the case would fail.
  struct Case {
    const char* Name;
    int32_t FolderType;
    int AddType;
    Props Base;
    // Bodies such as abc def and ABC sit beside abc because a prefix search or one blind to letter
    // case would find them too. They must still be kept.
    std::vector<Other> Others;
  } cases[] = {
      {"appointments",
       ftCalendar,
       0,
       {{"Subject", Variant("Lunch")},
        {"Body", Variant("abc")},
        {"Categories", Variant("Work")},
        {"Start", noon},
        {"End", one}},
       {{"the same", {}, true},
        {"the same once more", {}, true},
        {"body abc def", {{"Body", Variant("abc def")}}, false},
        {"empty body", {{"Body", Variant("")}}, false},
        {"subject", {{"Subject", Variant("Lunch 2")}}, false},
        {"subject in lower case", {{"Subject", Variant("lunch")}}, false},
        {"categories", {{"Categories", Variant("")}}, false},
        {"start a minute later", {{"Start", Variant::Date(day + 0.5 + kMinute)}, {"End", one}}, false},
        {"end a minute later", {{"End", Variant::Date(day + 0.5 + 61 * kMinute)}}, false}}},
      {"a subject with quotes",
       ftCalendar,
       0,
       {{"Subject", Variant("It's done")}, {"Body", Variant("O'Brien's")}, {"Start", noon}, {"End", one}},
       {{"the same", {}, true}, {"another subject", {{"Subject", Variant("It's done!")}}, false}}},
      {"journal entries",
       ftJournal,
       0,
       {{"Subject", Variant("Call")}, {"Body", Variant("abc")}, {"Categories", Variant("Work")}, {"Start", noon},
        {"End", one}},
       {{"the same", {}, true},
        {"body abc def", {{"Body", Variant("abc def")}}, false},
        {"subject", {{"Subject", Variant("Call 2")}}, false},
        {"categories", {{"Categories", Variant("Home")}}, false},
        {"start", {{"Start", Variant::Date(day)}, {"End", one}}, false}}},
      {"notes",
       ftNotes,
       0,
       {{"Body", Variant("abc")}},
       {{"the same", {}, true},
        {"abc def", {{"Body", Variant("abc def")}}, false},
        {"ABC", {{"Body", Variant("ABC")}}, false},
        {"another body", {{"Body", Variant("xyz")}}, false},
        {"an empty body", {{"Body", Variant("")}}, false}}},
      {"an empty note",
       ftNotes,
       0,
       {{"Body", Variant("")}},
       {{"another empty note", {}, true},
        {"abc", {{"Body", Variant("abc")}}, false},
        {"abc def", {{"Body", Variant("abc def")}}, false}}},
      {"tasks",
       ftTasks,
       0,
       {{"Subject", Variant("Report")},
        {"Body", Variant("abc")},
        {"DueDate", Variant::Date(day)},
        {"StartDate", Variant::Date(day - 1)},
        {"Status", Variant(1)}},
       {{"the same", {}, true},
        {"body abc def", {{"Body", Variant("abc def")}}, false},
        {"status", {{"Status", Variant(2)}}, false},
        {"due date", {{"DueDate", Variant::Date(day + 1)}}, false},
        {"start date", {{"StartDate", Variant::Date(day - 2)}}, false},
        {"subject", {{"Subject", Variant("Report!")}}, false}}},
      {"contacts",
       ftContacts,
       0,
       {{"FirstName", Variant("Jane")},
        {"LastName", Variant("Doe")},
        {"FileAs", Variant("Doe, Jane")},
        {"Email1Address", Variant("jane@x.org")},
        {"CompanyName", Variant("Acme")}},
       {{"the same", {}, true},
        {"a body", {{"Body", Variant("abc")}}, false},
        {"first name", {{"FirstName", Variant("Joan")}}, false},
        {"last name", {{"LastName", Variant("Dough")}}, false},
        {"file as", {{"FileAs", Variant("Jane Doe")}}, false},
        {"e-mail", {{"Email1Address", Variant("jane@y.org")}}, false},
        {"company", {{"CompanyName", Variant("")}}, false}}},
      {"distribution lists",
       ftContacts,
       kDistListItem,
       {{"Subject", Variant("Team")}},
       {{"the same", {}, true}, {"subject", {{"Subject", Variant("Team 2")}}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string base = Add(c.FolderType, c.Base, c.AddType);
    std::vector<std::string> ids;
    int32_t deleted = 0;
    for (const Other& o : c.Others) {
      // Starts from the base values. A changed property is replaced in its place, which keeps
      // Start ahead of End; one the base lacks, such as a contact's Body, is appended.
      Props values = c.Base;
      for (const auto& change : o.Changes) {
        auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == change.first; });
        if (it != values.end())
          it->second = change.second;
        else
          values.push_back(change);
      }
      ids.push_back(Add(c.FolderType, values, c.AddType));
      deleted += o.Deleted ? 1 : 0;
    }
    // This extra ID goes behind those of c.Others, and the longer ids vector is what tells the
    // check below that it is there.
    if (c.FolderType == ftContacts && c.AddType == 0)  // a list of the contact's name is no contact
      ids.push_back(Add(ftContacts, {{"Subject", Variant("Doe, Jane")}}, kDistListItem));

    // Starts at 5 because the function adds to the caller's count. The appointments have two true
    // duplicates, so 7 is expected.
    int32_t count = 5;
    // The item passed in is the one that stays; its duplicates are deleted.
    EXPECT_TRUE(RemoveDuplicateItems(*FAccount, base, Mapped(c.FolderType), count));
    EXPECT_EQ(5 + deleted, count);
    const int32_t t = c.FolderType;
    EXPECT_TRUE(Exists(t, base));
    // Not equal, since an item marked as deleted must be missing and one not marked must exist.
    for (size_t i = 0; i < c.Others.size(); ++i) EXPECT_NE(c.Others[i].Deleted, Exists(t, ids[i])) << c.Others[i].Name;
    if (ids.size() > c.Others.size()) {
      EXPECT_TRUE(Exists(t, ids.back()));
    }

    // A second pass finds nothing more; the kept items have no duplicates either.
    count = 0;
    // The result is true although nothing is deleted: it says that the search could be made, while
    // count tells what was removed.
    EXPECT_TRUE(RemoveDuplicateItems(*FAccount, base, Mapped(c.FolderType), count));
    for (size_t i = 0; i < ids.size(); ++i)
      if (Exists(t, ids[i])) {
        // Running from each kept item tests the comparison in the other direction as well: abc
        // against abc def, and then abc def against abc.
        EXPECT_TRUE(RemoveDuplicateItems(*FAccount, ids[i], Mapped(t), count));
      }
    EXPECT_EQ(0, count);
    // Clean the folder for the next case.
    for (const std::string& id : ids)
      if (Exists(t, id)) Item(id).Call("Delete");
    Item(base).Call("Delete");
    // Must be empty, since several cases share a folder and leftovers would be counted as
    // duplicates of the next one.
    EXPECT_EQ(0, ItemCount(t));
  }
}

// When the item cannot be read the function returns false, deletes nothing and leaves count at its
// old value. The two notes are real duplicates, so a removal that went ahead by mistake would
// show.
TEST_F(MatchItemTest, DuplicateRemovalThatFindsNoItem) {
  const std::string a = Add(ftNotes, {{"Body", Variant("abc")}});
  const std::string b = Add(ftNotes, {{"Body", Variant("abc")}});
  int32_t count = 3;
  // The item is gone, or in another folder.
  EXPECT_FALSE(RemoveDuplicateItems(*FAccount, "00DEAD", Mapped(ftNotes), count));
  // The note exists, but it is looked for in the calendar, so it counts as not found.
  EXPECT_FALSE(RemoveDuplicateItems(*FAccount, a, Mapped(ftCalendar), count));
  EXPECT_EQ(3, count);
  EXPECT_TRUE(Exists(ftNotes, a) && Exists(ftNotes, b));
  // Without the table library nothing happens.
  ol::SetSafeItemLibraryMissing(true);
  // The same call on the right folder, which has a duplicate to delete, so only the missing
  // library can hold it back.
  EXPECT_FALSE(RemoveDuplicateItems(*FAccount, a, Mapped(ftNotes), count));
  EXPECT_EQ(3, count);
  EXPECT_TRUE(Exists(ftNotes, b));
}

TEST_F(MatchItemTest, TheAccountsDuplicateRemovalThroughTheHook) {
  // RemoveAccountDuplicates reaches the function through this hook; TearDown takes it out again.
  FolderMapHooks().RemoveDuplicateItems = RemoveDuplicateItems;
  const double day = platform::EncodeDate(2024, 3, 5);
  const Props event = {{"Subject", Variant("Lunch")}, {"Start", Variant::Date(day + 0.5)},
                       {"End", Variant::Date(day + 0.55)}};
  for (int i = 0; i < 3; ++i) Add(ftCalendar, event);
  for (int i = 0; i < 2; ++i) Add(ftNotes, {{"Body", Variant("abc")}});
  Add(ftNotes, {{"Body", Variant("abc def")}});
  for (int i = 0; i < 2; ++i) Add(ftTasks, {{"Subject", Variant("Report")}});
  for (int i = 0; i < 2; ++i) Add(ftContacts, {{"FileAs", Variant("Doe, Jane")}});
  Add(ftJournal, {{"Subject", Variant("Call")}});
  // Starts at -1 to show that the total is set afresh. If the call added to it, as
  // RemoveDuplicateItems does, the result would be 4 and not 5.
  int32_t count = -1;
  ASSERT_TRUE(RemoveAccountDuplicates(*FAccount, count));
  // Two of three events, one of the two equal notes, one task and one contact. The single journal
  // entry has no duplicate and adds nothing.
  EXPECT_EQ(2 + 1 + 1 + 1, count);
  for (const auto& [type, left] : std::map<int32_t, int32_t>{
           {ftCalendar, 1}, {ftNotes, 2}, {ftTasks, 1}, {ftContacts, 1}, {ftJournal, 1}})
    EXPECT_EQ(left, ItemCount(type)) << type;
}

// ---- the queries against SQLite -------------------------------------------------------------------
std::string Json(const std::string& s) {
  // Builds a JSON string literal. Going through unsigned char matters: a UTF-8 byte from 0x80 up
  // would be negative as a signed char and be taken for a control character; here it is copied as
  // it is.
  std::string r = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      r += '\\';
      r += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      r += buf;
    } else {
      r += static_cast<char>(ch);
    }
  }
  return r + "\"";
}

std::string Num(double Value) {
  char buf[40];
  // Ten decimals of a day are about nine microseconds, far finer than the whole seconds to which
  // the script rounds.
  std::snprintf(buf, sizeof buf, "%.10f", Value);
  return buf;
}

TEST_F(MatchItemTest, GeneratedQueriesSelectTheSameRowsInSQLite) {
  const double day = platform::EncodeDate(2024, 3, 5);
  // Rows 0 and 1, 3 and 4, 5 and 6, and 9 and 10 are true duplicates. Row 2 has a longer body, row
  // 7 other letter case and row 8 a start one minute later. Rows 9 and 10 carry the LIKE wildcards
  // % and _ in their text.
  struct Row {
    std::string Subject, Body, Categories;
    double Start, End;
  } rows[] = {
      {"Lunch", "Bring slides", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"Lunch", "Bring slides", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"Lunch", "Bring slides too", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"Lunch", "", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"Lunch", "", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"It's done", "O'Brien's", "", day + 0.25, day + 0.75},
      {"It's done", "O'Brien's", "", day + 0.25, day + 0.75},
      {"LUNCH", "bring SLIDES", "Work", day + 0.5, day + 0.5 + 60 * kMinute},
      {"Lunch", "Bring slides", "Work", day + 0.5 + kMinute, day + 0.5 + 60 * kMinute},
      {"100%_sure", "50% off", "Work", day - 400 + 23 * 60 * kMinute + 59 * kMinute, day - 399},
      {"100%_sure", "50% off", "Work", day - 400 + 23 * 60 * kMinute + 59 * kMinute, day - 399},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows)
    ids.push_back(Add(ftCalendar, {{"Subject", Variant(r.Subject)},
                                   {"Body", Variant(r.Body)},
                                   {"Categories", Variant(r.Categories)},
                                   {"Start", Variant::Date(r.Start)},
                                   {"End", Variant::Date(r.End)}}));

  Variant table = platform::CreateOleObject("Redemption.MAPITable");
  table.Put("Item", Folder(ftCalendar).Get("Items"));
  std::vector<std::string> queries;
  // Adds two queries per row: the one for row i is at index 2 * i and its prefix query at 2 * i +
  // 1. The line numbers checked at the end depend on this.
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string query;
    ASSERT_TRUE(DuplicateItemsQuery(table, ftCalendar, ids[i], query));
    queries.push_back(query);
    // The prefix conditions too.
    std::string body, subject;
    BuildFieldCondition("Body", Variant(rows[i].Body), true, false, body);
    // The first four characters: Lunch gives LIKE 'Lunc%', and It's gives LIKE 'It''s%' with its
    // quote doubled.
    BuildFieldCondition("Subject", Variant(rows[i].Subject.substr(0, 4)), true, false, subject);
    queries.push_back("Select EntryID From Folder Where " + body + " And " + subject);
  }

  // The stand-in's answers: entry IDs in store order, one line per query.
  std::map<std::string, size_t> rowOf;
  // Entry IDs differ from run to run, so answers are turned into row numbers, which both sides can
  // print alike.
  for (size_t i = 0; i < ids.size(); ++i) rowOf[ids[i]] = i;
  std::string ours;
  for (const std::string& q : queries) {
    Variant set = table.Call("ExecSQL", {Variant(q)});
    std::vector<size_t> found;
    for (; !set.Get("EOF").ToBool(); set.Call("MoveNext"))
      found.push_back(rowOf.at(set.Get("Fields", {Variant("EntryID")}).Get("Value").ToUTF8()));
    // The queries ask for no order, so both sides sort before printing.
    std::sort(found.begin(), found.end());
    std::string line;
    for (size_t f : found) line += (line.empty() ? "" : " ") + std::to_string(f);
    // A query without hits still adds an empty line, as the script's print does, so that line n
    // belongs to query n on both sides.
    ours += line + "\n";
  }

  // Rows and queries go to the script as one JSON object on its standard input. The order of the
  // fields in a row must match the tuple the script unpacks.
  std::string input = "{\"rows\": [";
  for (size_t i = 0; i < ids.size(); ++i) {
    const Row& r = rows[i];
    input += std::string(i ? ", " : "") + "[" + Json(ids[i]) + ", " + Json(r.Subject) + ", " + Json(r.Body) + ", " +
             Json(r.Categories) + ", " + Num(r.Start) + ", " + Num(r.End) + "]";
  }
  input += "], \"queries\": [";
  for (size_t i = 0; i < queries.size(); ++i) input += std::string(i ? ", " : "") + Json(queries[i]);
  input += "]}";
  // The script turns day numbers into the text form used in the conditions, counting from 30
  // December 1899, day zero of these dates. Empty texts are stored as null, so that Is Null
  // conditions find them. End is quoted when the table is created because it is an SQL keyword.
  const std::string theirs = test::RunPython(R"PY(
import datetime, json, sqlite3, sys
data = json.load(sys.stdin)
db = sqlite3.connect(":memory:")
db.execute('create table Folder (EntryID text, MessageClass text, Body text, Subject text, Location text, '
           'Categories text, Start text, "End" text)')
def when(days):
    return (datetime.datetime(1899, 12, 30) + datetime.timedelta(seconds=round(days * 86400))).strftime(
        "%Y-%m-%d %H:%M:%S")
order = {}
for n, (entry, subject, body, categories, start, end) in enumerate(data["rows"]):
    order[entry] = n
    db.execute("insert into Folder values (?, 'IPM.Appointment', ?, ?, null, ?, ?, ?)",
               (entry, body or None, subject or None, categories or None, when(start), when(end)))
for q in data["queries"]:
    print(" ".join(str(n) for n in sorted(order[r[0]] for r in db.execute(q))))
)PY",
                                             input);
  EXPECT_EQ(theirs, ours);

  // Not vacuous: each duplicate query found the rows it should.
  std::vector<std::string> lines;
  std::istringstream in(ours);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Checked with ASSERT since the fixed indexes below would otherwise read past the end.
  ASSERT_EQ(queries.size(), lines.size());
  // Query 0 belongs to row 0 and finds row 1 alone: the item itself is left out of its own
  // duplicates. Query 2, for row 1, gives the reverse.
  EXPECT_EQ("1", lines[0]);
  EXPECT_EQ("0", lines[2]);
  EXPECT_EQ("", lines[4]);   // "Bring slides too"
  EXPECT_EQ("4", lines[6]);  // empty bodies
  // Index 10 is row 5, whose subject and body contain quotes; finding row 6 shows that the doubled
  // quotes are read back properly.
  EXPECT_EQ("6", lines[10]);
  EXPECT_EQ("", lines[14]);  // letter case
  EXPECT_EQ("", lines[16]);  // a minute later
  // Index 18 is row 9: the % and _ in its subject do not keep it from finding its twin.
  EXPECT_EQ("10", lines[18]);
  // LIKE ignores ASCII letter case in SQLite, so row 7 with its capitals is found here though the
  // duplicate query rejects it. Rows 3 and 4 drop out for their empty bodies, the others for their
  // subjects.
  EXPECT_EQ("0 1 2 7 8", lines[1]);  // Body LIKE 'Bring slides%' And Subject LIKE 'Lunc%'
}

}  // namespace
}  // namespace qz
