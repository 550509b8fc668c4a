// The folder map of an account over the Outlook stand-in: which folders are
// mapped with which paths, renames, folders made for server paths, the
// default-folder names both ways, contents tables with a failing folder,
// item lookups, events reaching the sinks, lookups from a second thread
// while the map grows, and the duplicate removal's walk.
#include "sync/FolderMapUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/StringUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

constexpr int kFolderInbox = 6;  // a mail folder

// Builds one account on a store of its own. Its tree gives eight map entries: the root, Calendar,
// Calendar\Team, Mail\People, Contacts, Tasks, Notes and Journal. Mail itself is not among them.
// The tests below count on this 8, so a folder added here changes their numbers.
class FolderMapTest : public qz::test::SettingsFixture {
 protected:
  // Asked during SetUp, when the object is fully built, so a derived fixture's answer decides both
  // the profile and the names of the account's folders.
  virtual const char* Language() const { return "en"; }

  void SetUp() override {
    SettingsFixture::SetUp();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile(Language());
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    GlobalSettings.Logging = true;
    // Both hooks are set before the logon and before the account exists. FreeFolderList is what
    // lets ResetSettings in TearDown free the folder lists.
    SessionControlHooks().CacheDefaultFolderNames = CacheDefaultFolderNames;
    SettingsHooks().FreeAccountObjects = FreeFolderList;
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    if (!UserSettings) UserSettings = new TObjectCollection;

    // The folders take their names from the table of the profile's language, so that the first
    // segment of a path is the default name which the path translation looks for.
    const ol::FolderNames& names = ol::FolderNamesFor(Language());
    FCalendarName = WideTextToUTF8(names.Calendar);
    ThreadNamespace.Call("AddStore", {Variant(FRoot.File("account.pst"))});
    // The collection counts from 1. The profile's own store is the first and the one just added is
    // the second.
    FRootFolder = ThreadFolders.Call("Item", {Variant(2)});
    FCalendar = Add(FRootFolder, FCalendarName, 9);
    FTeam = Add(FCalendar, "Team", 9);
    FMail = Add(FRootFolder, "Mail", kFolderInbox);
    FPeople = Add(FMail, "People", 10);
    FContacts = Add(FRootFolder, WideTextToUTF8(names.Contacts), 10);
    FTasks = Add(FRootFolder, WideTextToUTF8(names.Tasks), 13);
    FNotes = Add(FRootFolder, WideTextToUTF8(names.Notes), 12);
    FJournal = Add(FRootFolder, WideTextToUTF8(names.Journal), 11);

    // The test keeps a plain pointer to the account, which goes into UserSettings at the end of
    // SetUp. The account holds the IDs of its root, its store and one default folder per kind, and
    // has all five kinds switched on.
    FAccount = new TUserSetting;
    FAccount->Section = "account";
    FAccount->MAPIEntryID = Id(FRootFolder);
    FAccount->MAPIStoreID = FRootFolder.Get("StoreID").ToUTF8();
    FAccount->CalendarEntryID = Id(FCalendar);
    FAccount->ContactEntryID = Id(FContacts);
    FAccount->TaskEntryID = Id(FTasks);
    FAccount->NoteEntryID = Id(FNotes);
    FAccount->JournalEntryID = Id(FJournal);
    FAccount->DoEvents = FAccount->DoTasks = FAccount->DoNotes = FAccount->Contacts = FAccount->DoJournal = true;
    UserSettings->Add(FAccount);
  }

  void TearDown() override {
    // Tests put lambdas into these hooks, so they go back to their defaults before anything is
    // taken down.
    FolderMapHooks() = TFolderMapHooks{};
    ResetSettings();  // frees the accounts' folder lists while Outlook is still there
    // The fixture gives up its references to folders before the logoff, so that none of them
    // outlives the session or the model's reset.
    FRootFolder = FCalendar = FTeam = FMail = FPeople = FContacts = FTasks = FNotes = FJournal = Variant();
    EXPECT_TRUE(OutlookLogon(false, Variant()));
    // The MAPI faults are set outside the fixture's objects; left in place they would reach the
    // next test.
    ol::ClearMAPIFaults();
    SessionControlHooks() = TSessionControlHooks{};
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }

  static Variant Add(const Variant& parent, const std::string& name, int type) {
    return parent.Get("Folders").Call("Add", {Variant(name), Variant(type)});
  }
  static std::string Id(const Variant& v) { return v.Get("EntryID").ToUTF8(); }
  // The ID is read after Save because Outlook gives a new item its EntryID only when it is saved.
  // Not usable for notes, whose Subject is read-only in Outlook.
  static std::string NewItem(const Variant& folder, const std::string& subject) {
    Variant item = folder.Get("Items").Call("Add");
    item.Put("Subject", Variant(subject));
    item.Call("Save");
    return Id(item);
  }
  // Every folder below `f`, counted.
  static int CountFolders(const Variant& f) {
    // Leaves `f` itself out and goes down through every level: for the fixture's root the result
    // is 8, with Mail counted and the root not.
    Variant subs = f.Get("Folders");
    int n = subs.Get("Count").ToInt();
    int total = n;
    for (int i = 1; i <= n; ++i) total += CountFolders(subs.Call("Item", {Variant(i)}));
    return total;
  }
  // When there is no list, the expectation records the failure and an empty list is returned
  // instead, so that the test goes on without using a null pointer.
  TFolderList& List() const {
    TFolderList* l = FolderListOf(*FAccount);
    EXPECT_NE(nullptr, l);
    static TFolderList empty;
    return l ? *l : empty;
  }
  // Turns the lookup's answer into a pointer that is null when the path is not mapped.
  TFolderItem* ByPath(const std::string& path) const {
    TFolderItem* f = nullptr;
    return FindFolderByPath(path, *FAccount, f) ? f : nullptr;
  }
  std::string Log() const { return qz::test::ReadFileBytes(FLog); }

  std::string FLog;
  std::string FCalendarName;
  Variant FRootFolder, FCalendar, FTeam, FMail, FPeople, FContacts, FTasks, FNotes, FJournal;
  TUserSetting* FAccount = nullptr;
};

class FolderMapDeTest : public FolderMapTest {
 protected:
  const char* Language() const override { return "de"; }
};

// ---- tables ----------------------------------------------------------------------------------------
TEST(FolderMapTables, ItemTypesToFolderTypes) {
  struct Case {
    int32_t Value;
    bool ByClass;
    int32_t Type;
  };
  // The same number means different things in the two columns: 26 is a folder type's item as a
  // class but nothing as an item type, and 1 the other way round. Contacts and distribution lists
  // (40 and 69 as class, 2 and 7 as item type) share folder type 10.
  const Case cases[] = {
      {26, true, 9},  {40, true, 10}, {69, true, 10}, {42, true, 11}, {44, true, 12}, {48, true, 13},
      {43, true, 0},  {1, true, 0},   {0, true, 0},   {0, false, 0},  {1, false, 9},  {2, false, 10},
      {7, false, 10}, {3, false, 13}, {4, false, 11}, {5, false, 12}, {6, false, 0},  {26, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Value << (c.ByClass ? " class" : " item type"));
    EXPECT_EQ(c.Type, ItemTypeToFolderType(c.Value, c.ByClass));
  }
}

TEST(FolderMapTables, ClassLetters) {
  struct Case {
    int32_t Type;
    const char* Letter;
  };
  // A type outside the five kinds falls back to "E". The way back below does not do so: an unknown
  // letter gives 0, so type 14 becomes "E" and then 9.
  const Case types[] = {{9, "E"}, {10, "C"}, {11, "J"}, {12, "N"}, {13, "T"}, {0, "E"}, {14, "E"}, {-1, "E"}};
  for (const Case& c : types) {
    SCOPED_TRACE(c.Type);
    std::string letter = "x";
    FolderTypeToClass(c.Type, letter);
    EXPECT_EQ(c.Letter, letter);
  }
  // "C" and "L" both give 10, while 10 gives only "C", so a list's letter cannot be had back from
  // its folder type. The match is exact: a lower-case letter, a doubled one and an empty text give
  // 0.
  const Case letters[] = {{9, "E"},  {10, "C"}, {10, "L"}, {11, "J"}, {12, "N"},
                          {13, "T"}, {0, "e"},  {0, "X"},  {0, ""},   {0, "EE"}};
  for (const Case& c : letters) {
    SCOPED_TRACE(c.Letter);
    EXPECT_EQ(c.Type, ClassToFolderType(c.Letter));
  }
}

TEST(FolderMapTables, ClassEnabledFollowsTheAccountsSwitches) {
  struct Case {
    const char* Letter;
    // A pointer to the member, so that one loop can turn off each switch in turn.
    bool TUserSetting::*Switch;
  };
  const Case cases[] = {{"E", &TUserSetting::DoEvents}, {"T", &TUserSetting::DoTasks},
                        {"J", &TUserSetting::DoJournal}, {"N", &TUserSetting::DoNotes},
                        {"C", &TUserSetting::Contacts},  {"L", &TUserSetting::Contacts}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Letter);
    // Fresh settings for each letter, so that a switch turned off for one case does not carry over
    // to the next.
    TUserSetting s;
    s.DoEvents = s.DoTasks = s.DoJournal = s.DoNotes = s.Contacts = true;
    EXPECT_TRUE(IsClassEnabled(s, c.Letter));
    s.*c.Switch = false;
    EXPECT_FALSE(IsClassEnabled(s, c.Letter));
    for (const Case& other : cases) {
      // "C" and "L" hang on the same switch, so turning it off for one takes the other along; only
      // letters with another switch must stay enabled.
      if (other.Switch != c.Switch) {
        EXPECT_TRUE(IsClassEnabled(s, other.Letter)) << other.Letter;
      }
    }
  }
  TUserSetting off;
  // A letter without a switch of its own counts as enabled.
  EXPECT_TRUE(IsClassEnabled(off, "X"));
  EXPECT_TRUE(IsClassEnabled(off, ""));
}

TEST(FolderMapTables, ServerNames) {
  // These names are fixed and do not follow Outlook's language. A type without a default folder
  // gives an empty name.
  const std::pair<int32_t, const char*> cases[] = {
      {9, "Events"}, {13, "Tasks"}, {11, "Journal"}, {12, "Notes"}, {10, "Contacts"}, {0, ""}, {14, ""}};
  for (const auto& [type, name] : cases) EXPECT_EQ(name, ServerDefaultName(type)) << type;
}

// ---- mapping ------------------------------------------------------------------------------------------
TEST_F(FolderMapTest, MapsTheGroupwareFoldersBelowTheRoot) {
  int rearmed = 0;
  // Puts the hook back when the test ends; the lambda set below refers to a local variable and
  // must not be called after that.
  test::RestoreOnExit keepSetSuspended(FolderMapHooks().SetSuspended);
  FolderMapHooks().SetSuspended = [&](TUserSetting& s, bool suspend) {
    EXPECT_EQ(FAccount, &s);
    EXPECT_FALSE(suspend);
    ++rearmed;
  };
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  EXPECT_EQ(1, rearmed);

  struct Expect {
    std::string Path;
    int32_t Type;
    std::string EntryID;
  };
  // The order counts, as the loop below compares by index. The walk goes depth first: a folder
  // comes before its subfolders, and these before its next sibling. Paths are relative to the
  // root, whose own entry has the path of two backslashes and type 0.
  const Expect expected[] = {
      {"\\\\", 0, Id(FRootFolder)},
      {"Calendar", 9, Id(FCalendar)},
      {"Calendar\\Team", 9, Id(FTeam)},
      {"Mail\\People", 10, Id(FPeople)},  // the mail folder itself is not mapped
      {"Contacts", 10, Id(FContacts)},
      {"Tasks", 13, Id(FTasks)},
      {"Notes", 12, Id(FNotes)},
      {"Journal", 11, Id(FJournal)},
  };
  ASSERT_EQ(std::size(expected), static_cast<size_t>(List().Count()));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].Path);
    TFolderItem* f = List().Item(static_cast<int32_t>(i));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(expected[i].Path, f->Path());
    EXPECT_EQ(expected[i].Type, f->FolderType);
    EXPECT_EQ(expected[i].EntryID, f->EntryID);
    // Each entry listens to its folder's items and to its subfolders through two separate sinks,
    // and both must be connected after the first scan.
    EXPECT_TRUE(f->ItemsSink && f->ItemsSink->Connected());
    EXPECT_TRUE(f->FoldersSink && f->FoldersSink->Connected());
    EXPECT_EQ(FAccount, f->Owner);
    if (i > 0) {
      EXPECT_EQ(FAccount->MAPIStoreID, f->StoreID);
    }
  }
  // The scan goes through the mail folder to reach People, and People keeps "Mail" in its path,
  // though no entry exists for Mail.
  EXPECT_EQ(nullptr, ByPath("Mail"));

  // A second scan adds nothing and does not re-arm.
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  EXPECT_EQ(8, List().Count());
  // The hook is called when the map is first built, so the count stays at 1 after a scan that
  // finds nothing new.
  EXPECT_EQ(1, rearmed);
}

TEST_F(FolderMapTest, ARenameChangesThePathAtTheNextScan) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  TFolderItem* team = ByPath("Calendar\\Team");
  ASSERT_NE(nullptr, team);
  const int32_t count = List().Count();

  // Parent and child are both renamed before a single scan, so Team's new path needs both new
  // names.
  FTeam.Put("Name", Variant("Team B"));
  FCalendar.Put("Name", Variant("Work"));
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  EXPECT_EQ(count, List().Count());
  // The pointer has to be the same one: the scan knows a folder by its entry ID and changes the
  // path in the existing entry, so its sinks and the pointers held elsewhere stay valid.
  EXPECT_EQ(team, ByPath("Work\\Team B"));
  EXPECT_EQ("Work\\Team B", team->Path());
  EXPECT_NE(nullptr, ByPath("Work"));
  EXPECT_EQ(nullptr, ByPath("Calendar\\Team"));
  EXPECT_EQ(nullptr, ByPath("Calendar"));
}

TEST_F(FolderMapTest, AddMappedFolderKeysByEntryID) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  TFolderItem* team = ByPath("Calendar\\Team");
  ASSERT_NE(nullptr, team);
  // A known entry takes the new path and nothing is added.
  EXPECT_FALSE(AddMappedFolder(*FAccount, "Elsewhere", 9, "", Id(FTeam)));
  EXPECT_EQ("Elsewhere", team->Path());
  EXPECT_EQ(8, List().Count());
  EXPECT_FALSE(AddMappedFolder(*FAccount, "Nothing", 9, "", ""));

  // A new entry without a store ID takes that of the type's folder.
  Variant extra = Add(FTasks, "Extra", 13);
  ASSERT_TRUE(AddMappedFolder(*FAccount, "Tasks\\Extra", 13, "", Id(extra)));
  TFolderItem* f = ByPath("Tasks\\Extra");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(FAccount->MAPIStoreID, f->StoreID);
  EXPECT_TRUE(f->ItemsSink && f->FoldersSink);

  // An entry whose folder does not open is listed without sinks or owner.
  std::string gone = Id(extra);
  // Replaces the last eight hex digits, so the ID keeps its length and shape but names no folder.
  gone.replace(gone.size() - 8, 8, "7FFFFFF0");
  // Still returns True, as an entry was added. Code that uses the map must therefore expect
  // entries without sinks and with a null Owner.
  ASSERT_TRUE(AddMappedFolder(*FAccount, "Gone", 13, FAccount->MAPIStoreID, gone));
  f = ByPath("Gone");
  ASSERT_NE(nullptr, f);
  EXPECT_FALSE(f->ItemsSink);
  EXPECT_FALSE(f->FoldersSink);
  EXPECT_EQ(nullptr, f->Owner);
}

TEST_F(FolderMapTest, MappingFailsWithoutRootOrSession) {
  TUserSetting lost;
  // The first 40 digits of a real ID with another tail: it looks right but does not open, which
  // makes the mapping stop at the root.
  lost.MAPIEntryID = Id(FRootFolder).substr(0, 40) + "7FFFFFF0";
  lost.MAPIStoreID = FAccount->MAPIStoreID;
  EXPECT_FALSE(MapAccountFolders(lost));
  // A failed mapping leaves no list behind, not even an empty one.
  EXPECT_EQ(nullptr, FolderListOf(lost));
  EXPECT_NE(std::string::npos, Log().find("Could not get root folder\r\n"));

  // A thread that is not logged on has no namespace: nothing is mapped.
  std::thread([&] {
    EXPECT_FALSE(MapAccountFolders(*FAccount));
    EXPECT_FALSE(AddMappedFolder(*FAccount, "Calendar", 9, "", Id(FCalendar)));
    // Starts at 5 to show that the count is set to 0 even when the call fails.
    int32_t count = 5;
    EXPECT_FALSE(RemoveAccountDuplicates(*FAccount, count));
    EXPECT_EQ(0, count);
  }).join();
  // The account was never mapped on the main thread, so a list found here could only come from the
  // failed calls.
  EXPECT_EQ(nullptr, FolderListOf(*FAccount));
}

TEST_F(FolderMapTest, AccountFolderIDs) {
  struct Case {
    int32_t Type;
    std::string EntryID;
  };
  const Case cases[] = {{9, Id(FCalendar)}, {10, Id(FContacts)}, {11, Id(FJournal)},
                        {12, Id(FNotes)},   {13, Id(FTasks)},    {0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    // Both start with old text, so the row for type 0 shows that an unknown type clears the result
    // and does not leave it as it was.
    std::string entryId = "old", storeId = "old";
    GetFolderEntryID(*FAccount, c.Type, entryId);
    EXPECT_EQ(c.EntryID, entryId);
    GetFolderStoreID(*FAccount, c.Type, storeId);
    EXPECT_EQ(c.EntryID.empty() ? "" : FAccount->MAPIStoreID, storeId);
  }
  // The store ID depends on opening the folder behind the entry ID. With an ID that does not open
  // the result is empty, and the error goes to the log.
  FAccount->TaskEntryID = Id(FTasks).substr(0, 40) + "7FFFFFF0";
  std::string storeId = "old";
  GetFolderStoreID(*FAccount, 13, storeId);
  EXPECT_EQ("", storeId);
  EXPECT_NE(std::string::npos, Log().find("Error: "));
}

// ---- paths ------------------------------------------------------------------------------------------------
TEST_F(FolderMapTest, PathsBetweenOutlookAndServerNaming) {
  EXPECT_EQ("Calendar", OutlookDefaultName(9));
  struct Case {
    std::string Outlook;
    int32_t Type;
    std::string Server;
  };
  // Both directions.
  const Case both[] = {
      {"Calendar\\Team", 9, "Events\\Team"},
      {"Calendar", 9, "Events"},
      {"Calendar\\A\\B", 9, "Events\\A\\B"},
      {"Tasks\\Home", 13, "Tasks\\Home"},
      {"Contacts\\Mine", 10, "Contacts\\Mine"},
      {"Projects\\Team", 9, "Projects\\Team"},
  };
  for (const Case& c : both) {
    SCOPED_TRACE(c.Outlook);
    std::string p = c.Outlook;
    OutlookToServerPath(p, c.Type);
    EXPECT_EQ(c.Server, p);
    // Works on the result of the step above, so the original path must come back.
    ServerToOutlookPath(p, c.Type);
    EXPECT_EQ(c.Outlook, p);
  }
  // Outlook to server only: segments compare exactly, per type.
  const Case toServer[] = {
      {"calendar\\Team", 9, "calendar\\Team"},
      {"Calendar \\Team", 9, "Calendar \\Team"},
      {"Calendar\\Team", 13, "Calendar\\Team"},
      {"CalendarX", 9, "CalendarX"},
      {"\\\\", 9, "\\\\"},
      {"", 9, ""},
      {"Calendar\\", 9, "Events"},
  };
  for (const Case& c : toServer) {
    SCOPED_TRACE(c.Outlook);
    std::string p = c.Outlook;
    OutlookToServerPath(p, c.Type);
    EXPECT_EQ(c.Server, p);
  }
  // Server to Outlook only: an empty path is the type's default folder.
  const Case toOutlook[] = {
      {"Calendar", 9, ""},   {"Tasks", 13, ""},          {"Notes", 12, ""},
      {"Journal", 11, ""},   {"Contacts", 10, ""},       {"", 0, ""},
      {"events", 9, "events"}, {"Events\\X", 13, "Events\\X"},
  };
  for (const Case& c : toOutlook) {
    SCOPED_TRACE(c.Server);
    std::string p = c.Server;
    ServerToOutlookPath(p, c.Type);
    EXPECT_EQ(c.Outlook, p);
  }
}

TEST_F(FolderMapDeTest, LocalisedDefaultNamesTranslateBothWays) {
  // The names come from the language of the profile, while the server's names stay English. In
  // German only the journal has the same name on both sides.
  EXPECT_EQ("Kalender", OutlookDefaultName(9));
  EXPECT_EQ("Aufgaben", OutlookDefaultName(13));
  EXPECT_EQ("Notizen", OutlookDefaultName(12));
  EXPECT_EQ("Kontakte", OutlookDefaultName(10));
  EXPECT_EQ("Journal", OutlookDefaultName(11));

  std::string p = "Kalender\\Team";
  OutlookToServerPath(p, 9);
  EXPECT_EQ("Events\\Team", p);
  ServerToOutlookPath(p, 9);
  EXPECT_EQ("Kalender\\Team", p);
  // The empty path again stands for the type's default folder, now under its German name.
  p = "";
  ServerToOutlookPath(p, 13);
  EXPECT_EQ("Aufgaben", p);
  p = "Calendar\\Team";  // the English name is just a folder name here
  OutlookToServerPath(p, 9);
  EXPECT_EQ("Calendar\\Team", p);

  // The map, the item's folder path and a server path made into a folder.
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  ASSERT_NE(nullptr, ByPath("Kalender\\Team"));
  Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(NewItem(FTeam, "Sitzung"))});
  std::string path;
  // The flag chooses the naming: True gives the server's path and False Outlook's, both for the
  // same item.
  GetItemFolderPath(item, *FAccount, true, path);
  EXPECT_EQ("Events\\Team", path);
  GetItemFolderPath(item, *FAccount, false, path);
  EXPECT_EQ("Kalender\\Team", path);

  std::string server = "Events\\Neu";
  // GetFolderForPath takes a path in Outlook's naming, so the server's path is translated first:
  // "Events\Neu" becomes "Kalender\Neu". The new folder therefore lands below the existing
  // calendar and not in a new folder named Events.
  ServerToOutlookPath(server, 9);
  Variant root, folder;
  ASSERT_TRUE(GetFolderForPath(*FAccount, root, 9, server, folder));
  EXPECT_EQ("Neu", folder.Get("Name").ToUTF8());
  EXPECT_EQ(Id(FCalendar), Id(folder.Get("Parent")));
}

// ---- folders for paths -----------------------------------------------------------------------------------
TEST_F(FolderMapTest, GetFolderForPathFindsOrMakesTheLastFolder) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  // Made in Outlook after the scan: exists, not mapped.
  Variant late = Add(FCalendar, "Late", 9);
  ASSERT_EQ(nullptr, ByPath("Calendar\\Late"));
  // FolderPath begins with the store's own top folder, so this prefix is put before each expected
  // path.
  const std::string top = FRootFolder.Get("FolderPath").ToUTF8();

  struct Case {
    std::string Path;
    std::string FolderPath;  // below the store's top folder
    int Made;
  };
  // The rows build on each other and their order matters. "Projects\Q1" makes two folders; the
  // next row makes only Q2, because Projects then exists and the blanks around the segments are
  // trimmed.
  const Case cases[] = {
      {"", "\\Calendar", 0},
      {"Calendar\\Team", "\\Calendar\\Team", 0},
      {"Calendar\\Team\\Sub", "\\Calendar\\Team\\Sub", 1},  // only the third segment is made
      {"Calendar\\Late", "\\Calendar\\Late", 0},            // found, and mapped now
      {"Projects\\Q1", "\\Projects\\Q1", 2},
      {" Projects \\ Q2 ", "\\Projects\\Q2", 1},
      {"Projects\\\\Ignored", "\\Projects", 0},             // up to the first empty segment
  };
  Variant root;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // Counting the whole tree before and after shows exactly how many folders a call made,
    // including any made in the wrong place.
    const int before = CountFolders(FRootFolder);
    Variant folder;
    ASSERT_TRUE(GetFolderForPath(*FAccount, root, 9, c.Path, folder));
    EXPECT_EQ(top + c.FolderPath, folder.Get("FolderPath").ToUTF8());
    EXPECT_EQ(before + c.Made, CountFolders(FRootFolder));
    // Root stays the account's calendar whatever was made.
    EXPECT_EQ(Id(FCalendar), Id(root));
    // The empty path gives the calendar itself, which the first scan has already mapped.
    if (c.Path.empty()) continue;
    // Drops the leading backslash, as paths in the map are relative to the root.
    TFolderItem* mapped = ByPath(c.FolderPath.substr(1));
    ASSERT_NE(nullptr, mapped);
    EXPECT_EQ(Id(folder), mapped->EntryID);
    EXPECT_EQ(9, mapped->FolderType);
    EXPECT_TRUE(mapped->ItemsSink);
  }
  EXPECT_EQ(Id(late), ByPath("Calendar\\Late")->EntryID);
}

TEST_F(FolderMapTest, GetFolderForPathWithAGoneMappedFolderMakesItAgain) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  Variant root, folder;
  // Makes the folder and enters it in the map, so the second call for this path starts from an
  // entry whose folder has gone.
  ASSERT_TRUE(GetFolderForPath(*FAccount, root, 9, "Calendar\\Old", folder));
  const std::string first = Id(folder);
  folder.Call("Delete");  // into Deleted Items
  ThreadNamespace.Call("GetFolderFromID", {Variant(first)}).Call("Delete");  // and for good
  ASSERT_TRUE(GetFolderForPath(*FAccount, root, 9, "Calendar\\Old", folder));
  // A different ID shows that a new folder was made and the deleted one was not handed back.
  EXPECT_NE(first, Id(folder));
  EXPECT_EQ(Id(FCalendar), Id(folder.Get("Parent")));
}

TEST_F(FolderMapTest, CreateFolderPathReportsWhatItReached) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  // An empty or blank first segment leaves nothing to reach, so no folder object comes back, even
  // where a valid name follows.
  EXPECT_FALSE(CreateFolderPath(*FAccount, "", 9).IsObject());
  EXPECT_FALSE(CreateFolderPath(*FAccount, " \\Calendar", 9).IsObject());
  EXPECT_EQ(Id(FTeam), Id(CreateFolderPath(*FAccount, "Calendar\\Team", 9)));
  // A folder found with another letter case keeps its own name in the map.
  EXPECT_EQ(Id(FTeam), Id(CreateFolderPath(*FAccount, "calendar\\team", 9)));
  EXPECT_NE(nullptr, ByPath("Calendar\\Team"));
  EXPECT_EQ(nullptr, ByPath("calendar\\team"));
  // A found folder of another type is reached but not mapped as this one.
  Variant people = CreateFolderPath(*FAccount, "Mail", 9);
  EXPECT_EQ(Id(FMail), Id(people));
  EXPECT_EQ(nullptr, ByPath("Mail"));
}

// ---- contents tables and items ------------------------------------------------------------------------------
TEST_F(FolderMapTest, FolderTableAndAFolderThatCannotBeRead) {
  // The items exist before the folders are mapped. Two go into Calendar and one into its
  // subfolder, so rows of both folders can be told apart by position.
  const std::vector<std::string> calendarIds = {NewItem(FCalendar, "a"), NewItem(FCalendar, "b")};
  const std::string teamId = NewItem(FTeam, "c");
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  TFolderItem* calendar = ByPath("Calendar");
  TFolderItem* team = ByPath("Calendar\\Team");

  std::vector<TTableItem> rows;
  bool complete = false;
  ASSERT_TRUE(GetFolderTable(*FAccount, 9, rows, "", complete));
  EXPECT_TRUE(complete);
  // The rows come folder by folder in the order of the map, so Team's only item follows the two of
  // Calendar. Each row points to the map's own entry for its folder, not to a copy.
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(calendarIds[0], rows[0].EntryID);
  EXPECT_EQ(calendarIds[1], rows[1].EntryID);
  EXPECT_EQ(teamId, rows[2].EntryID);
  EXPECT_EQ(calendar, rows[0].Folder);
  EXPECT_EQ(team, rows[2].Folder);

  // An entry ID limits the read to that one folder.
  ASSERT_TRUE(GetFolderTable(*FAccount, 9, rows, Id(FTeam), complete));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(teamId, rows[0].EntryID);

  // One folder of two fails: the other's rows come, and the table says it is incomplete.
  ol::SetContentsTableFault(Id(FTeam), platform::MAPI_E_NO_ACCESS);
  // The two answers mean different things: the return value is True as soon as one folder could be
  // read, and complete is True only when none failed.
  ASSERT_TRUE(GetFolderTable(*FAccount, 9, rows, "", complete));
  EXPECT_FALSE(complete);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(calendarIds[0], rows[0].EntryID);
  EXPECT_EQ(calendarIds[1], rows[1].EntryID);
  EXPECT_NE(std::string::npos, Log().find("Error: "));

  // The only folder of a type fails: no table.
  ol::SetContentsTableFault(Id(FTasks), platform::MAPI_E_NO_ACCESS);
  EXPECT_FALSE(GetFolderTable(*FAccount, 13, rows, "", complete));
  EXPECT_FALSE(complete);
  EXPECT_TRUE(rows.empty());

  // An empty folder reads as an empty, complete table.
  ASSERT_TRUE(GetFolderTable(*FAccount, 12, rows, "", complete));
  EXPECT_TRUE(complete);
  EXPECT_TRUE(rows.empty());

  // The account's store cannot be opened: nothing is read.
  ol::ClearMAPIFaults();
  ol::SetOpenMsgStoreFault(FAccount->MAPIStoreID, platform::MAPI_E_CORRUPT_STORE);
  EXPECT_FALSE(GetFolderTable(*FAccount, 9, rows, "", complete));
  EXPECT_FALSE(complete);
  EXPECT_TRUE(rows.empty());
}

TEST_F(FolderMapTest, ItemsAndTheirFolders) {
  const std::string teamItem = NewItem(FTeam, "Planning");
  Variant mailItem = FMail.Get("Items").Call("Add");
  mailItem.Call("Save");
  Variant contact = FPeople.Get("Items").Call("Add");
  contact.Call("Save");
  // Item type 7 makes a distribution list, which lives in a contacts folder together with ordinary
  // contacts.
  Variant list = FContacts.Get("Items").Call("Add", {Variant(7)});
  list.Call("Save");
  Variant task = FTasks.Get("Items").Call("Add");
  task.Call("Save");
  ASSERT_TRUE(MapAccountFolders(*FAccount));

  Variant item;
  ASSERT_TRUE(GetOutlookItem(*FAccount, teamItem, 9, item));
  EXPECT_EQ("Planning", item.Get("Subject").ToUTF8());
  // A failed lookup also clears the variable, which still held the item found just before.
  EXPECT_FALSE(GetOutlookItem(*FAccount, teamItem.substr(0, 40) + "7FFFFFF0", 9, item));
  EXPECT_FALSE(item.IsObject());

  struct Case {
    const char* Name;
    Variant Item;
    std::string OutlookPath, ServerPath;
    int32_t Type;
  };
  // The mail item lies in a folder that is not mapped, so it has no path and type 0. "Mail\People"
  // is the same in both namings, because its first segment is no default name. An empty Variant is
  // accepted and treated like an unknown item.
  const Case cases[] = {
      {"team", ThreadNamespace.Call("GetItemFromID", {Variant(teamItem)}), "Calendar\\Team", "Events\\Team", 9},
      {"mail", mailItem, "", "", 0},
      {"contact", contact, "Mail\\People", "Mail\\People", 10},
      {"list", list, "Contacts", "Contacts", 10},
      {"task", task, "Tasks", "Tasks", 13},
      {"nothing", Variant(), "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string path = "old";
    GetItemFolderPath(c.Item, *FAccount, false, path);
    EXPECT_EQ(c.OutlookPath, path);
    GetItemFolderPath(c.Item, *FAccount, true, path);
    EXPECT_EQ(c.ServerPath, path);
    EXPECT_EQ(c.Type, GetItemFolderType(c.Item));
  }
}

// ---- events and threads -------------------------------------------------------------------------------------
TEST_F(FolderMapTest, EventsReachTheSinksOfTheirEntry) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  TFolderItem* team = ByPath("Calendar\\Team");
  ASSERT_NE(nullptr, team);
  std::vector<std::string> changed;
  // The handler gets only the sink as sender. FindFolderBySink leads from it back to the account
  // and the entry, and this has to be the entry the handler was set on.
  team->ItemsSink->OnItemChange = [&](platform::TObject* sender, const TDispRef& item) {
    TUserSetting* account = nullptr;
    TFolderItem* entry = nullptr;
    ASSERT_TRUE(FindFolderBySink(sender, account, entry));
    EXPECT_EQ(FAccount, account);
    EXPECT_EQ(team, entry);
    changed.push_back(platform::OleGet(item.Get(), "Subject").ToUTF8());
  };
  std::vector<TFolderItem*> added;
  team->FoldersSink->OnFolderAdd = [&](platform::TObject* sender, const TDispRef&) {
    TFolderItem* entry = nullptr;
    // With an empty entry ID the search goes by the sender, here the sink for subfolders.
    ASSERT_TRUE(FindMappedFolder("", nullptr, entry, sender));
    added.push_back(entry);
  };

  // The new item itself is an addition and not a change, so "First" must not appear in the list.
  // Only the second Save, after the new subject, counts as a change.
  Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(NewItem(FTeam, "First"))});
  item.Put("Subject", Variant("Second"));
  item.Call("Save");
  NewItem(FCalendar, "elsewhere");  // another folder's sink
  Add(FTeam, "Below", 9);
  // Checked without waiting: the handlers have run by the time the calls above return.
  EXPECT_EQ(std::vector<std::string>{"Second"}, changed);
  EXPECT_EQ(std::vector<TFolderItem*>{team}, added);

  TUserSetting* account = nullptr;
  TFolderItem* entry = nullptr;
  EXPECT_FALSE(FindFolderBySink(nullptr, account, entry));
  // This search knows only the sinks for items, so the sink for subfolders finds nothing although
  // it belongs to a mapped folder.
  EXPECT_FALSE(FindFolderBySink(team->FoldersSink.get(), account, entry));
  EXPECT_EQ(nullptr, account);
  ASSERT_TRUE(FindMappedFolder(Id(FTeam), nullptr, entry));
  EXPECT_EQ(team, entry);
  ASSERT_TRUE(FindMappedFolder(Id(FTeam), FAccount, entry));
  EXPECT_FALSE(FindMappedFolder("", nullptr, entry));
  // An account given as the second argument limits the search to its own map. This one has none,
  // so the ID is not found and the entry, set by the search before, goes back to null.
  TUserSetting other;
  EXPECT_FALSE(FindMappedFolder(Id(FTeam), &other, entry));
  EXPECT_EQ(nullptr, entry);
}

TEST_F(FolderMapTest, LookupsFromAnotherThreadWhileTheMapGrows) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  struct Known {
    const platform::TObject* Sink;
    std::string EntryID;
    TFolderItem* Entry;
  };
  // Copied out before the second thread starts, so the reader compares with values that do not
  // change while the map grows.
  std::vector<Known> known;
  for (TFolderItem* f : List().Items()) known.push_back({f->ItemsSink.get(), f->EntryID, f});

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (const Known& k : known) {
        TUserSetting* account = nullptr;
        TFolderItem* entry = nullptr;
        // Besides being found, the entry must be the very same object: growing the map must not
        // move or replace existing entries.
        if (!FindFolderBySink(k.Sink, account, entry) || entry != k.Entry) ++misses;
        if (!FindMappedFolder(k.EntryID, nullptr, entry) || entry != k.Entry) ++misses;
      }
      // Reads the paths while the main thread adds entries and renames folders, which covers the
      // walk over the list as well as the searches.
      TFolderList* list = FolderListOf(*FAccount);
      for (TFolderItem* f : list->Items())
        if (f->Path().empty()) ++misses;
      ++rounds;
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();

  // The reader has finished at least one round by now, so it is known to be running when the map
  // begins to grow.
  Variant root, folder;
  for (int i = 0; i < 20; ++i) {
    const std::string name = qz::test::Numbered("P", i);
    ASSERT_TRUE(GetFolderForPath(*FAccount, root, 9, "Calendar\\" + name, folder));
    // Renames the folder just mapped, so the scan that follows has to change a path which the
    // reader may be reading at that moment.
    folder.Put("Name", Variant(qz::test::Numbered("Q", i)));
    ASSERT_TRUE(MapAccountFolders(*FAccount));
  }
  // Two more rounds and not one: the round now under way may have begun before the last scan, but
  // the one after it sees the finished map.
  const int seen = rounds.load();
  while (rounds.load() < seen + 2) std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(0, misses.load());
  // The eight folders of the fixture and one for each pass of the loop. A rename that made a
  // second entry would show up here.
  EXPECT_EQ(8 + 20, List().Count());
  EXPECT_NE(nullptr, ByPath("Calendar\\Q19"));
  EXPECT_EQ(nullptr, ByPath("Calendar\\P19"));
}

TEST_F(FolderMapTest, FreeingTheListDisconnectsTheSinks) {
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  int calls = 0;
  // Counts the additions the sink reports: one before the list is freed and none after it.
  ByPath("Calendar")->ItemsSink->OnItemAdd = [&](platform::TObject*, const TDispRef&) { ++calls; };
  NewItem(FCalendar, "one");
  EXPECT_EQ(1, calls);
  FreeFolderList(*FAccount);
  // The account's own pointer is cleared too, which is what makes the second call further down
  // harmless.
  EXPECT_EQ(nullptr, FAccount->Folders);
  NewItem(FCalendar, "two");
  EXPECT_EQ(1, calls);
  FreeFolderList(*FAccount);  // nothing left to free
  TFolderItem* entry = nullptr;
  EXPECT_FALSE(FindMappedFolder(Id(FCalendar), nullptr, entry));
}

// ---- duplicate removal ---------------------------------------------------------------------------------------
TEST_F(FolderMapTest, RemoveAccountDuplicatesWalksEverySynchronisedKind) {
  const std::string a = NewItem(FCalendar, "a");
  const std::string b = NewItem(FTeam, "b");
  const std::string t = NewItem(FTasks, "t");
  // Made by hand and not with NewItem, as a note takes no Subject.
  Variant note = FNotes.Get("Items").Call("Add");
  note.Call("Save");
  const std::string n = Id(note);
  Variant c = FContacts.Get("Items").Call("Add");
  c.Call("Save");
  Variant j = FJournal.Get("Items").Call("Add");
  j.Call("Save");
  ASSERT_TRUE(MapAccountFolders(*FAccount));

  std::vector<std::string> seen;
  test::RestoreOnExit keepRemoveDuplicateItems(FolderMapHooks().RemoveDuplicateItems);
  // Takes the place of the real removal and notes which item was offered in which folder. It adds
  // 2 each time, so the total shows that the hook's own count is used and not the number of calls.
  FolderMapHooks().RemoveDuplicateItems = [&](TUserSetting& s, const std::string& entryId, TFolderItem& folder,
                                              int32_t& count) {
    EXPECT_EQ(FAccount, &s);
    seen.push_back(entryId + "@" + folder.Path());
    count += 2;
    return true;
  };
  // The walk has to start from 0 by itself: six items at 2 each give 12, where counting on from -1
  // would give 11.
  int32_t count = -1;
  ASSERT_TRUE(RemoveAccountDuplicates(*FAccount, count));
  // Calendar, tasks, notes, contacts, journal.
  const std::vector<std::string> all = {a + "@Calendar", b + "@Calendar\\Team", t + "@Tasks",
                                        n + "@Notes",    Id(c) + "@Contacts",  Id(j) + "@Journal"};
  EXPECT_EQ(all, seen);
  EXPECT_EQ(12, count);

  // Kinds switched off are left alone.
  seen.clear();
  FAccount->DoTasks = FAccount->DoJournal = false;
  ASSERT_TRUE(RemoveAccountDuplicates(*FAccount, count));
  // Only the task and the journal entry are missing; the order of the other four stays the same.
  // Four items at 2 each give 8, so the count did not go on from the 12 of the first walk.
  EXPECT_EQ((std::vector<std::string>{all[0], all[1], all[3], all[4]}), seen);
  EXPECT_EQ(8, count);

  // No table read at all.
  FAccount->DoEvents = FAccount->DoNotes = FAccount->Contacts = false;
  // With all five kinds off there is no table to read, and the call reports this as False with a
  // count of 0.
  EXPECT_FALSE(RemoveAccountDuplicates(*FAccount, count));
  EXPECT_EQ(0, count);
}

}  // namespace
}  // namespace qz
