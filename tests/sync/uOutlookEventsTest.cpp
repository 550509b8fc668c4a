// The mapped folders' event handlers over the Outlook stand-in, with an
// account set up by the settings load: which item changes are queued (kind
// switches, index, suspension and quiet period, user edits against the
// engine's own saves), folder renames and new sub-folders with their server
// paths (decoded by Python), what suspension detaches, events raised on
// another thread, and the queue writer itself.
#include "sync/uOutlookEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "support/FakeTime.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

class OutlookEventsTest : public qz::test::SettingsFixture {
 protected:
  virtual const char* Language() const { return "en"; }

  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    FClock = std::make_unique<qz::test::FakeClock>(qz::test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile(Language());
    InstallSyncHooks();
    FolderMapHooks().SetSuspended = SetSuspended;
    auto freeAccount = SettingsHooks().FreeAccountObjects;
    SettingsHooks().FreeAccountObjects = [freeAccount](TUserSetting& s) {
      freeAccount(s);
      ForgetAccountEvents(s);
    };
    OutlookEvents = NewQZOutlookEvents();
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    ol::SetOutlookOwnerThread();
    ASSERT_TRUE(OutlookLogon(true, Variant()));

    WriteCfg(
        "[Global]\r\nLogging=1\r\nAccountList=a@x.org;\r\n"
        "[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1\r\nAutoStart=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(1, UserSettings->Count());
    FAccount = Account(0);
    ASSERT_TRUE(FAccount->Index && FAccount->Queue && FolderListOf(*FAccount));
    ASSERT_TRUE(FAccount->DoEvents && FAccount->DoTasks && FAccount->Contacts);
    ASSERT_EQ(0, FAccount->Queue->Count());
  }

  void TearDown() override {
    ResetSettings();  // frees the account, its sinks and what the handlers keep for it
    OutlookEvents.reset();
    FolderMapHooks() = TFolderMapHooks{};
    SessionControlHooks() = TSessionControlHooks{};
    OutlookLogon(false, Variant());
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    FClock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }

  static Variant FolderOf(const std::string& entryId) {
    return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)});
  }
  static std::string Id(const Variant& v) { return v.Get("EntryID").ToUTF8(); }
  Variant Calendar() const { return FolderOf(FAccount->CalendarEntryID); }
  Variant Root() const { return FolderOf(FAccount->MAPIEntryID); }
  Variant FolderOfType(int32_t type) const {
    std::string id;
    GetFolderEntryID(*FAccount, type, id);
    return FolderOf(id);
  }
  static std::string NewItem(const Variant& folder, const std::string& body) {
    Variant item = folder.Get("Items").Call("Add");
    item.Put("Body", Variant(body));
    item.Call("Save");
    return Id(item);
  }
  void IndexItem(const std::string& entryId, const std::string& groupwareId, int32_t type) {
    TItemObject r;
    r.EntryID = entryId;
    r.GroupwareID = groupwareId;
    r.Counter = "4";
    r.FolderType = std::to_string(type);
    FAccount->Index->Put(entryId, r, kkEntryID);
  }
  // A user's edit on Outlook's thread: its event is handled at once.
  static void UserEdit(const std::string& entryId, const std::string& body) {
    Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(entryId)});
    item.Put("Body", Variant(body));
    item.Call("Save");
  }
  // Runs f on a worker thread with an Outlook session of its own, as a run does.
  static void OnWorker(const std::function<void()>& f) {
    std::thread worker([&] {
      ASSERT_TRUE(OutlookLogon(true, Variant()));
      f();
      OutlookLogon(false, Variant());
    });
    worker.join();
  }
  // The engine's save of an item, on the worker.
  void EngineWrite(const std::string& entryId, const std::string& body) {
    Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(entryId)});
    item.Put("Body", Variant(body));
    item.Call("Save");
    NoteOwnWrite(*FAccount, item);
  }
  std::vector<TItemObject> Queued() const {
    std::vector<TItemObject> all;
    TItemObject r;
    for (bool more = FAccount->Queue->First(kkEntryID, r); more; more = FAccount->Queue->Next(kkEntryID, r))
      all.push_back(r);
    return all;
  }
  // The queue as "EntryID;GroupwareID;Counter;FolderType" lines.
  std::vector<std::string> QueueLines() const {
    std::vector<std::string> lines;
    for (const TItemObject& r : Queued())
      lines.push_back(FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType));
    return lines;
  }
  TFolderItem* Mapped(const Variant& folder) const {
    TFolderItem* f = nullptr;
    return FindMappedFolder(Id(folder), FAccount, f) ? f : nullptr;
  }
  // Each text URL-decoded by Python's urllib.
  static std::vector<std::string> PythonUnquote(const std::vector<std::string>& texts) {
    std::string input;
    for (const std::string& t : texts) input += t + "\n";
    std::string out = qz::test::RunPython(
        "import sys, urllib.parse\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    sys.stdout.buffer.write(urllib.parse.unquote(line).encode('utf-8') + b'\\n')\n",
        input);
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The ","-fields of a folder record's EntryID.
  static std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
      fields.push_back(text.substr(start, comma - start));
    fields.push_back(text.substr(start));
    return fields;
  }

  struct Rename {
    std::string Parent;   // the mapped parent's path; '' for the account's root
    std::string Name;     // the folder's name (made when it does not exist)
    std::string NewName;  // its name after the rename
    int32_t Type;
    std::string OldServerPath, NewServerPath;
  };
  void CheckRenames(const std::vector<Rename>& cases) {
    for (const Rename& c : cases) {
      SCOPED_TRACE(c.Name + " -> " + c.NewName);
      TFolderItem* parent = nullptr;
      ASSERT_TRUE(FindFolderByPath(c.Parent.empty() ? RootFolderPath : c.Parent, *FAccount, parent));
      Variant folders = FolderOf(parent->EntryID).Get("Folders");
      const std::string oldPath = c.Parent.empty() ? c.Name : c.Parent + "\\" + c.Name;
      TFolderItem* mapped = nullptr;
      if (!FindFolderByPath(oldPath, *FAccount, mapped)) {
        folders.Call("Add", {Variant(c.Name), Variant(c.Type)});
        ASSERT_TRUE(MapAccountFolders(*FAccount));
        ASSERT_TRUE(FindFolderByPath(oldPath, *FAccount, mapped));
      }
      FAccount->Queue->Clear();
      FolderOf(mapped->EntryID).Put("Name", Variant(c.NewName));

      std::vector<TItemObject> queued = Queued();
      ASSERT_EQ(1u, queued.size());
      EXPECT_EQ("F", queued[0].Counter);
      EXPECT_EQ("", queued[0].GroupwareID);
      EXPECT_EQ(std::to_string(c.Type), queued[0].FolderType);
      std::vector<std::string> fields = Fields(queued[0].EntryID);
      ASSERT_EQ(3u, fields.size()) << queued[0].EntryID;
      EXPECT_EQ(mapped->EntryID, fields[0]);
      EXPECT_EQ((std::vector<std::string>{c.OldServerPath, c.NewServerPath}), PythonUnquote({fields[1], fields[2]}));
      const std::string newPath = c.Parent.empty() ? c.NewName : c.Parent + "\\" + c.NewName;
      EXPECT_EQ(newPath, mapped->Path());
    }
  }

  std::unique_ptr<qz::test::FakeClock> FClock;
  std::string FLog;
  TUserSetting* FAccount = nullptr;
};

class OutlookEventsDeTest : public OutlookEventsTest {
 protected:
  const char* Language() const override { return "de"; }
};

// ---- item changes ----------------------------------------------------------------------------------------
TEST_F(OutlookEventsTest, ItemChangesQueuedByKindIndexAndWhoWrote) {
  enum class State { Settled, Suspended, Quiet };
  enum class Writer { User, Engine, EngineOnOutlooksThread };
  struct Case {
    const char* Name;
    int32_t Type;
    bool KindOn;
    bool Indexed;
    State St;
    Writer By;
    bool Queued;
  };
  const Case cases[] = {
      {"user edit", 9, true, true, State::Settled, Writer::User, true},
      {"user edit of a task", 13, true, true, State::Settled, Writer::User, true},
      {"engine save", 9, true, true, State::Settled, Writer::Engine, false},
      {"never synchronised", 9, true, false, State::Settled, Writer::User, false},
      {"calendar switched off", 9, false, true, State::Settled, Writer::User, false},
      {"tasks switched off", 13, false, true, State::Settled, Writer::User, false},
      {"contacts switched off", 10, false, true, State::Suspended, Writer::User, false},
      {"user edit while suspended", 9, true, true, State::Suspended, Writer::User, true},
      {"engine save while suspended", 9, true, true, State::Suspended, Writer::Engine, false},
      {"user edit of a contact while suspended", 10, true, true, State::Suspended, Writer::User, true},
      {"user edit in the quiet period", 9, true, true, State::Quiet, Writer::User, true},
      {"engine save in the quiet period", 13, true, true, State::Quiet, Writer::Engine, false},
      {"unindexed in the quiet period", 9, true, false, State::Quiet, Writer::User, false},
      {"echo handled before its stamp", 9, true, true, State::Suspended, Writer::EngineOnOutlooksThread, true},
  };
  bool TUserSetting::*switches[] = {&TUserSetting::DoEvents, &TUserSetting::Contacts, &TUserSetting::DoTasks};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string entryId = NewItem(FolderOfType(c.Type), "v1");
    const std::string gwId = qz::test::Numbered("g", ++n);
    if (c.Indexed) IndexItem(entryId, gwId, c.Type);

    SetSuspended(*FAccount, false);
    if (c.St == State::Settled) platform::AdvanceFakeClock(QuietPeriodMs);
    if (c.St == State::Suspended) SetSuspended(*FAccount, true);
    EXPECT_EQ(c.St == State::Suspended, FAccount->Suspended);
    EXPECT_EQ(c.St != State::Settled, platform::GetTickCount64() < AccountQuietUntil(*FAccount));
    for (auto s : switches) FAccount->*s = true;
    if (!c.KindOn) FAccount->*(c.Type == 9 ? switches[0] : c.Type == 10 ? switches[1] : switches[2]) = false;
    FAccount->Queue->Clear();

    switch (c.By) {
      case Writer::User: UserEdit(entryId, "v2"); break;
      case Writer::Engine:
        OnWorker([&] { EngineWrite(entryId, "v2"); });
        EXPECT_EQ(0, FAccount->Queue->Count());  // the echo waits for Outlook's thread
        EXPECT_LT(0u, ol::PumpOutlookEvents());
        break;
      case Writer::EngineOnOutlooksThread: EngineWrite(entryId, "v2"); break;
    }
    std::vector<std::string> expected;
    if (c.Queued) expected.push_back(FormatItemLine(entryId, gwId, "C", std::to_string(c.Type)));
    EXPECT_EQ(expected, QueueLines());
  }
  for (auto s : switches) FAccount->*s = true;
}

TEST_F(OutlookEventsTest, EveryEchoOfAWriteThatSavesAnItemTwiceIsTheEnginesAUserEditBetweenIsNot) {
  const std::string series = NewItem(Calendar(), "v1");
  IndexItem(series, "g-series", 9);

  // The engine's write saves the item twice on a worker (as a series is
  // saved before its occurrences and again at the end), noting each save;
  // Outlook's thread handles both echoes only after the worker has ended.
  OnWorker([&] {
    EngineWrite(series, "before the occurrences");
    EngineWrite(series, "at the end");
  });
  EXPECT_LE(2u, ol::PumpOutlookEvents());
  EXPECT_EQ(std::vector<std::string>{}, QueueLines());

  // A user's edit between the engine's two saves has a stamp of its own.
  std::promise<void> firstSaved, edited;
  std::thread engine([&] {
    EXPECT_TRUE(OutlookLogon(true, Variant()));
    EngineWrite(series, "before the occurrences");
    firstSaved.set_value();
    edited.get_future().wait();
    EngineWrite(series, "at the end");
    OutlookLogon(false, Variant());
  });
  firstSaved.get_future().wait();
  UserEdit(series, "typed between the engine's saves");
  edited.set_value();
  engine.join();
  ol::PumpOutlookEvents();
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(series, "g-series", "C", "9")}, QueueLines());
}

TEST_F(OutlookEventsTest, AUserEditDuringTheEnginesWritesIsQueuedItsLateEchoIsNot) {
  const std::string mine = NewItem(Calendar(), "mine");
  const std::string theirs = NewItem(Calendar(), "theirs");
  IndexItem(mine, "g-mine", 9);
  IndexItem(theirs, "g-theirs", 9);

  // The engine suspends the account and writes `theirs`; the user edits
  // `mine` between the engine's save and its note.
  std::promise<void> saved, edited;
  std::thread engine([&] {
    EXPECT_TRUE(OutlookLogon(true, Variant()));
    SetSuspended(*FAccount, true);
    {
      Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(theirs)});
      item.Put("Body", Variant("from the server"));
      item.Call("Save");
      saved.set_value();
      edited.get_future().wait();
      NoteOwnWrite(*FAccount, item);
    }
    SetSuspended(*FAccount, false);
    OutlookLogon(false, Variant());
  });
  saved.get_future().wait();
  UserEdit(mine, "typed while the run writes");
  edited.set_value();
  engine.join();
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(mine, "g-mine", "C", "9")}, QueueLines());
  EXPECT_LE(1u, ol::PumpOutlookEvents());  // the engine's echo, handled late
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(mine, "g-mine", "C", "9")}, QueueLines());
  EXPECT_NE(std::string::npos, qz::test::ReadFileBytes(FLog).find("Queue: Outlook item changed " + mine));
  EXPECT_EQ(std::string::npos, qz::test::ReadFileBytes(FLog).find("Queue: Outlook item changed " + theirs));

  // The user's next edit of the item the engine wrote carries a new stamp.
  UserEdit(theirs, "corrected by the user");
  EXPECT_EQ((std::vector<std::string>{FormatItemLine(mine, "g-mine", "C", "9"),
                                      FormatItemLine(theirs, "g-theirs", "C", "9")}),
            QueueLines());

  // Once the next run has begun the notes are gone: a late echo is queued.
  FAccount->Queue->Clear();
  OnWorker([&] { EngineWrite(theirs, "again from the server"); });
  ClearOwnWrites(*FAccount);
  ol::PumpOutlookEvents();
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(theirs, "g-theirs", "C", "9")}, QueueLines());

  // Freeing the account's state forgets the notes and the quiet period.
  FAccount->Queue->Clear();
  OnWorker([&] { EngineWrite(theirs, "once more"); });
  EXPECT_NE(0u, AccountQuietUntil(*FAccount));
  ForgetAccountEvents(*FAccount);
  EXPECT_EQ(0u, AccountQuietUntil(*FAccount));
  ol::PumpOutlookEvents();
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(theirs, "g-theirs", "C", "9")}, QueueLines());
}

TEST_F(OutlookEventsTest, AChangeOfAnItemCountQueuesNothing) {
  Variant team = Calendar().Get("Folders").Call("Add", {Variant("Team"), Variant(9)});
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  FAccount->Queue->Clear();
  const std::string kept = NewItem(Calendar(), "kept");
  IndexItem(kept, "g1", 9);
  const std::string added = NewItem(Calendar(), "new");  // ItemAdd and the calendar's count
  ThreadNamespace.Call("GetItemFromID", {Variant(added)}).Call("Delete");
  NewItem(FolderOfType(13), "a task");
  NewItem(team, "in a sub-folder");
  EXPECT_TRUE(QueueLines().empty());
  ASSERT_TRUE(Mapped(Calendar()) && Mapped(team));
  EXPECT_EQ("Calendar", Mapped(Calendar())->Path());
  EXPECT_EQ("Calendar\\Team", Mapped(team)->Path());
}

TEST_F(OutlookEventsTest, NothingIsHandledWithoutTheHandlerObject) {
  const std::string item = NewItem(Calendar(), "x");
  IndexItem(item, "g1", 9);
  auto events = std::move(OutlookEvents);
  UserEdit(item, "y");
  Root().Get("Folders").Call("Add", {Variant("Projects"), Variant(9)});
  EXPECT_TRUE(QueueLines().empty());
  OutlookEvents = std::move(events);
  UserEdit(item, "z");
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(item, "g1", "C", "9")}, QueueLines());
}

// ---- folders -------------------------------------------------------------------------------------------------
TEST_F(OutlookEventsTest, RenamesQueueTheOldAndNewServerPaths) {
  // Spaces, a non-ASCII letter and a comma in names of 290 and more bytes:
  // the paths exceed 300 characters and stay whole.
  std::string longName = "Plan, \xC3\xBC";
  while (longName.size() < 290) longName += " long name";
  const std::string longer = longName + " renamed and made longer still";
  CheckRenames({
      {"Calendar", "Team", "Team B", 9, "Events\\Team", "Events\\Team B"},
      {"Calendar\\Team B", longName, longer, 9, "Events\\Team B\\" + longName, "Events\\Team B\\" + longer},
      {"", "Calendar", "Work", 9, "Events", "Work"},
      {"", "Contacts", "People", 10, "Contacts", "People"},
      {"", "Projects", "Projects 2026", 13, "Projects", "Projects 2026"},
  });
  EXPECT_LT(300u, ("Events\\Team B\\" + longName).size());
}

TEST_F(OutlookEventsDeTest, RenamesQueueTheServersNamesOfLocalisedFolders) {
  CheckRenames({
      {"Kalender", "Team", "Team B", 9, "Events\\Team", "Events\\Team B"},
      {"", "Kalender", "Work", 9, "Events", "Work"},
      {"", "Aufgaben", "Projekte", 13, "Tasks", "Projekte"},
  });
}

TEST_F(OutlookEventsTest, NewSubFoldersOfGroupwareKindsQueueTheirPathAndLetter) {
  struct Case {
    const char* Parent;  // '' for the account's root
    const char* Name;
    int Type;              // Folders.Add's type
    const char* Expected;  // the record's EntryID after the entry ID; '' for none
    const char* FolderType;
  };
  const Case cases[] = {
      {"", "Projects", 9, ",Projects,E", "9"},
      {"", "Mail", 6, "", ""},
      {"", "Leads", 10, ",Leads,C", "10"},
      {"Calendar", "Team A", 9, ",Events%5CTeam%20A,E", "9"},
      {"Tasks", "Later", 13, ",Tasks%5CLater,T", "13"},
      {"Notes", "Ideas", 12, ",Notes%5CIdeas,N", "12"},
      {"Journal", "Calls", 11, ",Journal%5CCalls,J", "11"},
      {"Mail", "Inside mail", 9, "", ""},  // the mail folder is not mapped
  };
  // The kind switches do not matter to folder events.
  FAccount->DoEvents = FAccount->DoTasks = FAccount->DoNotes = FAccount->DoJournal = FAccount->Contacts = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Parent) + "/" + c.Name);
    Variant parent = Root();
    if (*c.Parent) parent = parent.Get("Folders").Call("Item", {Variant(c.Parent)});
    FAccount->Queue->Clear();
    Variant folder = parent.Get("Folders").Call("Add", {Variant(c.Name), Variant(c.Type)});
    std::vector<std::string> expected;
    if (*c.Expected) expected.push_back(FormatItemLine(Id(folder) + c.Expected, "", "B", c.FolderType));
    EXPECT_EQ(expected, QueueLines());
  }
}

TEST_F(OutlookEventsTest, SuspendingDetachesOnlyTheSubFolderHandlers) {
  const std::string item = NewItem(Calendar(), "x");
  IndexItem(item, "g1", 9);
  auto attached = [&](bool items, bool folders) {
    for (TFolderItem* f : FolderListOf(*FAccount)->Items()) {
      SCOPED_TRACE(f->Path());
      ASSERT_TRUE(f->ItemsSink && f->FoldersSink);
      EXPECT_EQ(items, static_cast<bool>(f->ItemsSink->OnItemChange));
      EXPECT_EQ(folders, static_cast<bool>(f->FoldersSink->OnFolderChange));
      EXPECT_EQ(folders, static_cast<bool>(f->FoldersSink->OnFolderAdd));
    }
  };
  attached(true, true);

  platform::AdvanceFakeClock(10000);
  SetSuspended(*FAccount, true);
  EXPECT_TRUE(FAccount->Suspended);
  EXPECT_EQ(platform::GetTickCount64() + QuietPeriodMs, AccountQuietUntil(*FAccount));
  attached(true, false);
  Calendar().Get("Folders").Call("Add", {Variant("Made by the engine"), Variant(9)});
  Calendar().Put("Name", Variant("Renamed meanwhile"));
  EXPECT_TRUE(QueueLines().empty());
  UserEdit(item, "y");
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(item, "g1", "C", "9")}, QueueLines());

  platform::AdvanceFakeClock(500);
  SetSuspended(*FAccount, false);
  EXPECT_FALSE(FAccount->Suspended);
  EXPECT_EQ(platform::GetTickCount64() + QuietPeriodMs, AccountQuietUntil(*FAccount));
  attached(true, true);
  FAccount->Queue->Clear();
  Variant after = Root().Get("Folders").Call("Add", {Variant("After"), Variant(9)});
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(Id(after) + ",After,E", "", "B", "9")}, QueueLines());

  TFolderItem* calendar = Mapped(Calendar());
  ASSERT_NE(nullptr, calendar);
  SetFolderEventHandlers(*calendar, true);
  EXPECT_FALSE(static_cast<bool>(calendar->ItemsSink->OnItemChange));
  EXPECT_FALSE(static_cast<bool>(calendar->FoldersSink->OnFolderAdd));
  FAccount->Queue->Clear();
  UserEdit(item, "z");
  EXPECT_TRUE(QueueLines().empty());
  SetFolderEventHandlers(*calendar, false);
  UserEdit(item, "zz");
  EXPECT_EQ(std::vector<std::string>{FormatItemLine(item, "g1", "C", "9")}, QueueLines());
}

// ---- threads -----------------------------------------------------------------------------------------------------
TEST_F(OutlookEventsTest, EventsFromAnotherThreadAreHandledWhenOutlooksThreadPumps) {
  const std::string item = NewItem(Calendar(), "x");
  IndexItem(item, "g1", 9);
  const std::string calendarId = FAccount->CalendarEntryID;
  OnWorker([&] {
    Variant i = ThreadNamespace.Call("GetItemFromID", {Variant(item)});
    i.Put("Body", Variant("edited elsewhere"));
    i.Call("Save");
    FolderOf(calendarId).Put("Name", Variant("Work"));
  });
  EXPECT_TRUE(QueueLines().empty());
  EXPECT_LT(0u, ol::PendingOutlookEvents());
  EXPECT_LT(0u, platform::ProcessMessages());
  EXPECT_EQ((std::vector<std::string>{FormatItemLine(item, "g1", "C", "9"),
                                      FormatItemLine(calendarId + ",Events,Work", "", "F", "9")}),
            QueueLines());

  // An event still queued for a sink that has gone is dropped.
  FAccount->Queue->Clear();
  OnWorker([&] {
    Variant i = ThreadNamespace.Call("GetItemFromID", {Variant(item)});
    i.Put("Body", Variant("edited again"));
    i.Call("Save");
  });
  FreeFolderList(*FAccount);
  ol::PumpOutlookEvents();
  EXPECT_TRUE(QueueLines().empty());
}

// Holds lock 0 on a thread of its own until Release. Should the thread
// under test wait for the lock, nothing would release it: then the holder
// gives up after a bound, failing the test instead of hanging it.
class TLockZeroHolder {
 public:
  TLockZeroHolder()
      : FThread([this] {
          EnterGlobalLock(lkGeneral);
          FHeld.set_value();
          if (FRelease.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            ADD_FAILURE() << "Outlook's thread waited for lock 0";
          LeaveGlobalLock(lkGeneral);
        }) {
    FHeld.get_future().wait();
  }
  ~TLockZeroHolder() { Release(); }
  TLockZeroHolder(const TLockZeroHolder&) = delete;
  TLockZeroHolder& operator=(const TLockZeroHolder&) = delete;
  void Release() {
    if (!FThread.joinable()) return;
    FRelease.set_value();
    FThread.join();
  }

 private:
  std::promise<void> FHeld, FRelease;
  std::thread FThread;
};

TEST_F(OutlookEventsTest, OutlooksThreadDoesNotWaitForLockZeroHeldElsewhere) {
  const std::string mine = NewItem(Calendar(), "mine");
  const std::string theirs = NewItem(Calendar(), "theirs");
  IndexItem(mine, "g-mine", 9);
  IndexItem(theirs, "g-theirs", 9);
  const std::string calendarId = FAccount->CalendarEntryID;
  OnWorker([&] {
    Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(theirs)});
    item.Put("Body", Variant("from the server"));
    item.Call("Save");  // its echo waits for Outlook's thread
  });

  // A run holds lock 0 (saving the settings, say) while Outlook's thread
  // handles the echo, a user's edit and a rename: each record is parked.
  TLockZeroHolder run;
  EXPECT_LT(0u, ol::PumpOutlookEvents());
  UserEdit(mine, "typed meanwhile");
  Calendar().Put("Name", Variant("Work"));
  run.Release();
  EXPECT_EQ(0, FAccount->Queue->Count());
  EXPECT_EQ("Work", Mapped(Calendar())->Path());
  NoteOwnWrite(*FAccount, ThreadNamespace.Call("GetItemFromID", {Variant(theirs)}));  // noted late

  // The next run begins: the parked records are written in their order,
  // the echo checked against the notes before they are cleared.
  ClearOwnWrites(*FAccount);
  EXPECT_EQ((std::vector<std::string>{FormatItemLine(mine, "g-mine", "C", "9"),
                                      FormatItemLine(calendarId + ",Events,Work", "", "F", "9")}),
            QueueLines());

  // Or the next event that finds the lock free writes them, before its own.
  FAccount->Queue->Clear();
  TLockZeroHolder again;
  UserEdit(theirs, "corrected by the user");
  again.Release();
  UserEdit(mine, "and again");
  EXPECT_EQ((std::vector<std::string>{FormatItemLine(theirs, "g-theirs", "C", "9"),
                                      FormatItemLine(mine, "g-mine", "C", "9")}),
            QueueLines());

  // Records parked for an account that is then freed are dropped with it.
  FAccount->Queue->Clear();
  TLockZeroHolder last;
  UserEdit(mine, "just before the account goes");
  last.Release();
  ForgetAccountEvents(*FAccount);
  ClearOwnWrites(*FAccount);
  EXPECT_EQ(0, FAccount->Queue->Count());
}

// ---- the queue writer ----------------------------------------------------------------------------------------------
TEST_F(OutlookEventsTest, QueueItemKeepsOneWholeRecordPerEntryID) {
  const std::string longId = "F," + std::string(300, 'A') + "," + std::string(40, 'B');
  IndexItem("00AB", "g1", 13);
  EXPECT_TRUE(QueueItem(*FAccount, "00AA", "A", true, "9"));
  EXPECT_TRUE(QueueItem(*FAccount, longId, "F", true, "123"));
  EXPECT_TRUE(QueueItem(*FAccount, "00ab", "C", false, "9"));   // the index ignores letter case
  EXPECT_FALSE(QueueItem(*FAccount, "00AC", "C", false, "9"));  // not indexed
  EXPECT_TRUE(QueueItem(*FAccount, "00AA", "D", true, "10"));   // replaces in place
  EXPECT_EQ((std::vector<std::string>{"00AA;;D;10", longId + ";;F;123", "00AB;g1;C;13"}), QueueLines());

  TItemsList* queue = FAccount->Queue;
  FAccount->Queue = nullptr;
  EXPECT_FALSE(QueueItem(*FAccount, "00AA", "C", true, "9"));
  FAccount->Queue = queue;
}

}  // namespace
}  // namespace qz
