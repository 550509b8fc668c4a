// The server phase against the loopback groupware server and the Outlook
// stand-in, with the synchronisation's hooks installed and the account made
// from gwo.cfg: counters compared as text, downloads and moves into server
// folders, folder differences queued, items deleted and created per kind,
// private rows and switched-off kinds, list answers that fail in every way,
// writes and moves that fail, Outlook changes still queued, items the index
// knows but the folder table lacks, fresh accounts, and the pruning.
#include "sync/ServerPhaseUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/uOutlookEvents.h"
#include "testsupport/GWCommands.h"
#include "testsupport/GWFolderCommands.h"
#include "testsupport/GWItemReadCommands.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using gwserver::GWAnswer;
using gwserver::GWCommand;
using gwserver::GWContext;
using gwserver::GWOtherClient;
using gwserver::GWServer;
using gwserver::GWStore;
using platform::Variant;
namespace ol = platform::outlook;

// Outlook item classes.
constexpr int olAppointment = 26, olContact = 40, olJournal = 42, olNote = 44, olTask = 48, olDistList = 69;

// The commands a test may answer itself (FIntercept).
const char* const kIntercepted[] = {"getfolderlist", "geteventlist",      "getcontactlist",
                                    "geteventinfo",  "getattachmentlist", "addfolder"};

GWOtherClient::Pairs ServerEvent(const std::string& Title, const std::string& Class = "E",
                                 const std::string& Folder = "") {
  return {{"EvnClass", Class},     {"EvnTitle", Title},       {"EvnFolder", Folder}, {"EvnStartDate", "2451545"},
          {"EvnStartTime", "600"}, {"EvnEndDate", "2451545"}, {"EvnEndTime", "660"}};
}

std::string Num(long long Value) { return std::to_string(Value); }

class ServerPhaseTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    ol::SetOutlookOwnerThread();
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    StartServer();
    WriteCfg("[Global]\r\nLogging=1\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1:" +
             Num(FServer->Port()) + "\r\nPlainText=1\r\nAutoStart=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(1, UserSettings->Count());
    A = Account(0);
    A->Pass = "pw";
    A->Fresh = false;
    ASSERT_TRUE(A->Index && A->Queue && FolderListOf(*A));
    Login();
  }

  void TearDown() override {
    ServerPhaseHooks() = TServerPhaseHooks{};
    if (A) A->Logout();
    FServer->Stop();
    ResetSettings();  // frees the account while Outlook is still there
    OutlookLogon(false, Variant());
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    SettingsFixture::TearDown();
  }

  // ---- the server ----------------------------------------------------------------------------
  void StartServer() {
    FServer = std::make_unique<GWServer>();
    auto inner = std::make_shared<gwserver::GWDispatcher>();
    gwserver::RegisterAllCommands(*inner);
    gwserver::RegisterItemReadCommands(*inner);
    gwserver::RegisterFolderCommands(*inner);
    gwserver::RegisterListCommands(*inner);
    for (const char* name : kIntercepted)
      FServer->Dispatcher().Register(name, [this, inner](GWContext& c, const GWCommand& cmd) {
        if (FIntercept)
          if (std::optional<GWAnswer> a = FIntercept(cmd)) return *a;
        return inner->Dispatch(c, cmd);
      });
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
    FOther = std::make_unique<GWOtherClient>(*FServer, "G1");
  }
  void Login() {
    FServer->SetFaults({});
    ASSERT_TRUE(A->Login(false));
    A->TimeZoneDiff = 0;
  }
  // Answers the n-th command Name (1 for the first) with Answer (an "ERR"
  // frame with Refused); Drop closes the connection after the answer instead.
  void AnswerOnce(const std::string& Name, int N, std::optional<GWAnswer> Answer, bool Drop = false) {
    auto seen = std::make_shared<int>(0);
    FIntercept = [=, this](const GWCommand& cmd) -> std::optional<GWAnswer> {
      if (cmd.Name != Name) return std::nullopt;
      if (++*seen != N) return std::nullopt;
      if (Drop) {
        gwserver::GWFaults f;
        f.CloseAfterFrames = 0;
        FServer->SetFaults(f);
      }
      return Answer;
    };
  }
  std::vector<std::string> CommandNames() const {
    std::vector<std::string> names;
    for (const auto& c : FServer->Commands()) names.push_back(c.Command);
    return names;
  }

  // ---- Outlook ----------------------------------------------------------------------------------
  Variant DefaultFolder(int Type) const {
    std::string id;
    GetFolderEntryID(*A, Type, id);
    return ThreadNamespace.Call("GetFolderFromID", {Variant(id)});
  }
  // A saved Outlook item of the type (in Folder, or the account's folder of the type).
  std::string AddOutlookItem(int Type, const std::string& Subject, Variant Folder = Variant()) {
    if (!Folder.IsObject()) Folder = DefaultFolder(Type);
    Variant item = Folder.Get("Items").Call("Add");
    item.Put(Type == ftNotes ? "Body" : "Subject", Variant(Subject));
    item.Call("Save");
    return item.Get("EntryID").ToUTF8();
  }
  static Variant Item(const std::string& EntryID) { return ThreadNamespace.Call("GetItemFromID", {Variant(EntryID)}); }
  static std::string Subject(const std::string& EntryID) { return Item(EntryID).Get("Subject").ToUTF8(); }
  static bool Exists(const std::string& EntryID) {
    try {
      Item(EntryID);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // The entry IDs of the items in the account's mapped folders of the type.
  std::vector<std::string> Table(int Type) const {
    std::vector<TTableItem> rows;
    GetFolderTable(*A, Type, rows);
    std::vector<std::string> ids;
    for (const TTableItem& r : rows) ids.push_back(r.EntryID);
    return ids;
  }
  std::string PathOf(const std::string& EntryID) const {
    std::string path;
    GetItemFolderPath(Item(EntryID), *A, false, path);
    return path;
  }

  // ---- index and queue ---------------------------------------------------------------------------
  void Index(const std::string& EntryID, const std::string& GroupwareID, const std::string& Counter, int Type) {
    TItemObject r;
    r.EntryID = EntryID;
    r.GroupwareID = GroupwareID;
    r.Counter = Counter;
    r.FolderType = Num(Type);
    A->Index->Put(EntryID, r, kkEntryID);
  }
  // "EntryID GroupwareID Counter FolderType" of every index record, sorted.
  std::set<std::string> IndexRecords() const {
    std::set<std::string> out;
    TItemObject r;
    for (bool more = A->Index->First(kkEntryID, r); more; more = A->Index->Next(kkEntryID, r))
      out.insert(r.EntryID + " " + r.GroupwareID + " " + r.Counter + " " + r.FolderType);
    for (bool more = A->Index->First(kkGroupwareID, r); more; more = A->Index->Next(kkGroupwareID, r))
      if (r.EntryID.empty()) out.insert(" " + r.GroupwareID + " " + r.Counter + " " + r.FolderType);
    return out;
  }
  std::string Rec(const std::string& EntryID, const std::string& GroupwareID, const std::string& Counter,
                  int Type) const {
    return EntryID + " " + GroupwareID + " " + Counter + " " + Num(Type);
  }
  std::string IndexCounter(const std::string& EntryID) const {
    TItemObject r;
    return A->Index->Find(EntryID, kkEntryID, r) ? r.Counter : "(none)";
  }
  std::vector<std::string> QueueRecords() const {
    std::vector<std::string> out;
    TItemObject r;
    for (bool more = A->Queue->First(kkEntryID, r); more; more = A->Queue->Next(kkEntryID, r))
      out.push_back(r.EntryID + " " + r.GroupwareID + " " + r.Counter + " " + r.FolderType);
    return out;
  }
  // The index as saved to its file, one record per line.
  std::set<std::string> SavedIndex() const {
    TItemsList saved(true);
    saved.LoadFromFile(A->Index->FileName());
    std::set<std::string> out;
    TItemObject r;
    for (bool more = saved.First(kkEntryID, r); more; more = saved.Next(kkEntryID, r))
      out.insert(r.EntryID + " " + r.GroupwareID + " " + r.Counter + " " + r.FolderType);
    return out;
  }

  // The phase on a worker with an Outlook session of its own, as a run
  // makes it; Outlook's thread (this one) handles the events of its writes
  // only after the worker has ended, the latest it may.
  void Run() {
    FServer->ClearReceived();
    std::thread worker([this] {
      EXPECT_TRUE(OutlookLogon(true, Variant()));
      ProcessGroupwareItems(*A);
      OutlookLogon(false, Variant());
    });
    worker.join();
    ol::PumpOutlookEvents();
  }
  std::string Log() const { return test::ReadFileBytes(FLog); }

  std::string FLog;
  std::unique_ptr<GWServer> FServer;
  std::unique_ptr<GWOtherClient> FOther;
  std::function<std::optional<GWAnswer>(const GWCommand&)> FIntercept;
  TUserSetting* A = nullptr;
};

// ---- comparison -------------------------------------------------------------------------------------
TEST_F(ServerPhaseTest, CountersAreComparedAsText) {
  struct Case {
    const char* IndexCounter;
    int ServerChanges;  // the server counter is 1 + this
    bool Downloaded;
  };
  const Case cases[] = {
      {"4", 3, false},  // equal: nothing written
      {"4", 4, true},   // 5: downloaded, the index takes "5"
      {"04", 3, true},  // the text differs from "4" though the number is equal
      {"0", 0, true},   // created by this run's queue: the server's 1 comes down again
      {"7", 2, true},   // the server's counter went back: still different
  };
  std::vector<std::string> ids, gwids;
  for (const Case& c : cases) {
    const std::string gw = FOther->AddEvent(ServerEvent("server " + std::string(c.IndexCounter)));
    for (int i = 0; i < c.ServerChanges; ++i) ASSERT_TRUE(FOther->Change(gw, {}));
    const std::string id = AddOutlookItem(ftCalendar, "outlook");
    Index(id, gw, c.IndexCounter, ftCalendar);
    ids.push_back(id);
    gwids.push_back(gw);
  }
  Run();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "index " << c.IndexCounter << ", server " << 1 + c.ServerChanges);
    EXPECT_EQ(Subject(ids[i]), c.Downloaded ? "server " + std::string(c.IndexCounter) : "outlook");
    EXPECT_EQ(IndexCounter(ids[i]), c.Downloaded ? Num(1 + c.ServerChanges) : c.IndexCounter);
  }
  EXPECT_EQ(Table(ftCalendar).size(), std::size(cases));  // nothing created
  EXPECT_TRUE(QueueRecords().empty());
  EXPECT_EQ(SavedIndex(), IndexRecords());
  EXPECT_FALSE(A->Fresh);

  // A second run finds everything equal.
  Run();
  for (const auto& c : FServer->Commands()) EXPECT_NE(c.Command, "geteventinfo") << c.Params[1];
}

TEST_F(ServerPhaseTest, ServerFolderDifferencesAreQueuedOrDownloadedAndMovedToOneItem) {
  // Counters equal: the Outlook folder is sent up by the next run.
  const std::string same = FOther->AddEvent(ServerEvent("same", "E", "Events\\Projects"));
  const std::string sameId = AddOutlookItem(ftCalendar, "same");
  Index(sameId, same, "1", ftCalendar);
  // Counter changed: downloaded, then moved into the folder of the server's path.
  const std::string moved = FOther->AddEvent(ServerEvent("moved"));
  ASSERT_TRUE(FOther->Move(moved, "Events\\Projects"));
  const std::string oldId = AddOutlookItem(ftCalendar, "before the move");
  Index(oldId, moved, "1", ftCalendar);

  Run();
  EXPECT_EQ(QueueRecords(), std::vector<std::string>{Rec(sameId, same, "C", ftCalendar)});
  EXPECT_EQ(Subject(sameId), "same");
  EXPECT_EQ(IndexCounter(sameId), "1");

  // One item remains, the moved one, indexed under its new entry ID.
  EXPECT_FALSE(Exists(oldId));
  TItemObject r;
  ASSERT_TRUE(A->Index->Find(moved, kkGroupwareID, r));
  const std::string newId = r.EntryID;
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(PathOf(newId), "Calendar\\Projects");
  EXPECT_EQ(Subject(newId), "moved");
  EXPECT_EQ(IndexRecords(),
            (std::set<std::string>{Rec(sameId, same, "1", ftCalendar), Rec(newId, moved, "2", ftCalendar)}));
  EXPECT_EQ(SavedIndex(), IndexRecords());
  std::vector<std::string> table = Table(ftCalendar);
  std::sort(table.begin(), table.end());
  std::vector<std::string> want{sameId, newId};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(table, want);

  // The next run sees the moved item where the server keeps it.
  A->Queue->Clear();
  Run();
  EXPECT_EQ(QueueRecords(), std::vector<std::string>{Rec(sameId, same, "C", ftCalendar)});
  for (const auto& c : FServer->Commands()) EXPECT_NE(c.Command, "geteventinfo");
  EXPECT_EQ(Table(ftCalendar).size(), 2u);
}

TEST_F(ServerPhaseTest, ItemsGoneFromTheServerAreDeletedAndTheirRecordsPruned) {
  const std::string kept = FOther->AddEvent(ServerEvent("kept"));
  const std::string keptId = AddOutlookItem(ftCalendar, "kept");
  Index(keptId, kept, "1", ftCalendar);
  const std::string goneId = AddOutlookItem(ftCalendar, "gone");
  Index(goneId, "E-gone", "3", ftCalendar);
  const std::string goneContactId = AddOutlookItem(ftContacts, "gone too");
  Index(goneContactId, "C-gone", "1", ftContacts);
  // Known to Outlook only: never sent, kept in Outlook and in the index;
  // known to the server only (Outlook item deleted, not scanned yet):
  // pruned with its id.
  const std::string unsentId = AddOutlookItem(ftCalendar, "unsent");
  Index(unsentId, "", "", ftCalendar);
  Index("00BB", "E-lost", "1", ftCalendar);

  Run();
  EXPECT_TRUE(Exists(keptId));
  EXPECT_FALSE(Exists(goneId));
  EXPECT_FALSE(Exists(goneContactId));
  EXPECT_TRUE(Exists(unsentId));
  EXPECT_EQ(IndexRecords(),
            (std::set<std::string>{Rec(keptId, kept, "1", ftCalendar), Rec(unsentId, "", "", ftCalendar)}));
  EXPECT_EQ(SavedIndex(), IndexRecords());
}

// ---- creation ---------------------------------------------------------------------------------------
TEST_F(ServerPhaseTest, ServerItemsOfEveryKindAreCreatedOnceInTheirFolders) {
  struct Case {
    bool Contact;
    GWOtherClient::Pairs Fields;
    int Type;
    int Class;
    std::string Path;
    std::string Text;  // Subject, or FileAs for a contact
  };
  std::vector<Case> cases = {
      {false, ServerEvent("meeting"), ftCalendar, olAppointment, "Calendar", "meeting"},
      {false, ServerEvent("project meeting", "E", "Events\\Projects\\2024"), ftCalendar, olAppointment,
       "Calendar\\Projects\\2024", "project meeting"},
      {false, ServerEvent("call back", "T"), ftTasks, olTask, "Tasks", "call back"},
      {false, ServerEvent("phone log", "J"), ftJournal, olJournal, "Journal", "phone log"},
      {false, ServerEvent("", "N", "Notes\\Ideas"), ftNotes, olNote, "Notes\\Ideas", ""},
      {true, {{"ItmClass", "C"}, {"ItmClassifyAs", "Doe, Jane"}}, ftContacts, olContact, "Contacts", "Doe, Jane"},
      {true, {{"ItmClassifyAs", "Roe, Rick"}}, ftContacts, olContact, "Contacts", "Roe, Rick"},  // no class: a contact
      {true, {{"ItmClass", "L"}, {"ItmClassifyAs", "Team"}}, ftContacts, olDistList, "Contacts", "Team"},
  };
  std::vector<std::string> gwids;
  for (const Case& c : cases) gwids.push_back(c.Contact ? FOther->AddContact(c.Fields) : FOther->AddEvent(c.Fields));
  // An occurrence the server keeps as an event of its own is not an item of any folder.
  FOther->AddEvent(ServerEvent("moved occurrence", "O"));

  Run();
  std::set<std::string> records;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(gwids[i] + " " + c.Text);
    TItemObject r;
    ASSERT_TRUE(A->Index->Find(gwids[i], kkGroupwareID, r));
    records.insert(Rec(r.EntryID, gwids[i], "1", c.Type));
    Variant item = Item(r.EntryID);
    EXPECT_EQ(item.Get("Class").ToInt(), c.Class);
    EXPECT_EQ(PathOf(r.EntryID), c.Path);
    if (c.Class == olContact) {
      EXPECT_EQ(item.Get("FileAs").ToUTF8(), c.Text);
    } else if (c.Class != olNote) {
      EXPECT_EQ(item.Get("Subject").ToUTF8(), c.Text);
    }
  }
  EXPECT_EQ(IndexRecords(), records);
  EXPECT_EQ(SavedIndex(), records);
  const std::map<int, size_t> counts{{ftCalendar, 2}, {ftTasks, 1}, {ftJournal, 1}, {ftNotes, 1}, {ftContacts, 3}};
  for (const auto& [type, n] : counts) EXPECT_EQ(Table(type).size(), n) << type;

  // The next run changes nothing.
  Run();
  for (const auto& [type, n] : counts) EXPECT_EQ(Table(type).size(), n) << type;
  EXPECT_EQ(IndexRecords(), records);
  EXPECT_TRUE(QueueRecords().empty());
  for (const auto& c : FServer->Commands())
    EXPECT_TRUE(c.Command == "geteventlist" || c.Command == "getcontactlist") << c.Command;
}

TEST_F(ServerPhaseTest, RowsRepeatingAnIdMakeOneItem) {
  const std::string gw = FOther->AddEvent(ServerEvent("once"));
  const std::string row = gw + "&1&E&&";
  FIntercept = [&](const GWCommand& cmd) -> std::optional<GWAnswer> {
    if (cmd.Name != "geteventlist") return std::nullopt;
    return GWAnswer{
        "EVN_ID&Evn_EditCounter&EvnClass&EvnFolder&EvnShareType\r\n" + row + "\r\n" + row + "\r\n" + row + "\r\n",
        false, nullptr};
  };
  Run();
  EXPECT_EQ(Table(ftCalendar).size(), 1u);
  EXPECT_EQ(IndexRecords().size(), 1u);
}

TEST_F(ServerPhaseTest, AnIndexedItemMissingFromTheFolderTableIsNotCreatedAgain) {
  // A run that only takes server changes (no scan): the Outlook item was
  // deleted since the last run, its index record is still there.
  const std::string gw = FOther->AddEvent(ServerEvent("deleted in Outlook"));
  ASSERT_TRUE(FOther->Change(gw, {}));
  const std::string id = AddOutlookItem(ftCalendar, "deleted in Outlook");
  Index(id, gw, "1", ftCalendar);
  Item(id).Call("Delete");
  ASSERT_TRUE(Table(ftCalendar).empty());

  Run();
  EXPECT_TRUE(Table(ftCalendar).empty());
  EXPECT_EQ(IndexRecords(), std::set<std::string>{Rec(id, gw, "1", ftCalendar)});
  for (const auto& c : FServer->Commands()) EXPECT_NE(c.Command, "geteventinfo");
}

// ---- rights and switched-off kinds -----------------------------------------------------------------
TEST_F(ServerPhaseTest, PrivateRowsAndSwitchedOffKinds) {
  struct Case {
    int32_t Rights;
    bool Created;  // the private server event comes into Outlook
  };
  for (const Case& c : {Case{0, false}, Case{2, false}, Case{1, true}, Case{4, true}}) {
    SCOPED_TRACE(testing::Message() << "rights " << c.Rights);
    FServer->WithStore([](GWStore& s) {
      s.FindGroup("G1")->Events.clear();
      return 0;
    });
    A->Index->Clear();
    for (const std::string& id : Table(ftCalendar)) Item(id).Call("Delete");
    for (const std::string& id : Table(ftTasks)) Item(id).Call("Delete");

    A->AccessRights = c.Rights;
    A->DoTasks = false;
    GWOtherClient::Pairs priv = ServerEvent("private");
    priv.push_back({"EvnShareType", "P"});
    const std::string newPrivate = FOther->AddEvent(priv);
    const std::string indexedPrivate = FOther->AddEvent(priv);
    const std::string indexedPrivateId = AddOutlookItem(ftCalendar, "private");
    Index(indexedPrivateId, indexedPrivate, "1", ftCalendar);
    // A task the account does not synchronise any more: its Outlook item
    // and index record stay (pruning it would double it once tasks are
    // switched on again).
    const std::string task = FOther->AddEvent(ServerEvent("task", "T"));
    FOther->AddEvent(ServerEvent("new task", "T"));
    const std::string taskId = AddOutlookItem(ftTasks, "task");
    Index(taskId, task, "1", ftTasks);
    // An index record of a task the server no longer has stays too.
    Index("00CC", "T-gone", "1", ftTasks);

    Run();
    TItemObject r;
    EXPECT_EQ(A->Index->Find(newPrivate, kkGroupwareID, r), c.Created);
    EXPECT_EQ(Exists(indexedPrivateId), c.Created);
    EXPECT_EQ(Table(ftCalendar).size(), c.Created ? 2u : 0u);
    EXPECT_EQ(A->Index->Find(indexedPrivate, kkGroupwareID, r), c.Created);
    EXPECT_TRUE(Exists(taskId));
    EXPECT_EQ(Table(ftTasks).size(), 1u);
    EXPECT_EQ(IndexCounter(taskId), "1");
    EXPECT_EQ(IndexCounter("00CC"), "1");
    EXPECT_FALSE(A->Aborted);
  }
}

// ---- failures ---------------------------------------------------------------------------------------
TEST_F(ServerPhaseTest, AListAnswerThatFailsChangesNothing) {
  struct Case {
    const char* Name;
    const char* Command;
    std::optional<GWAnswer> Answer;
    bool Drop;
    bool SessionKept;
  };
  const GWAnswer refusal{"<error code='550'>busy</error>", true, nullptr};
  const Case cases[] = {
      {"event list refused", "geteventlist", refusal, false, true},
      {"contact list refused", "getcontactlist", refusal, false, true},
      {"event list refused with a table", "geteventlist", GWAnswer{"EVN_ID&Evn_EditCounter\r\n", true, nullptr}, false,
       true},
      {"event list without its id column", "geteventlist",
       GWAnswer{"Evn_EditCounter&EvnClass&EvnFolder&EvnShareType\r\n", false, nullptr}, false, true},
      {"contact list without its id column", "getcontactlist", GWAnswer{"ItmClass\r\nC\r\n", false, nullptr}, false,
       true},
      {"empty event list answer", "geteventlist", GWAnswer{"", false, nullptr}, false, false},
      {"connection lost after the event list", "geteventlist", std::nullopt, true, false},
  };
  const std::string kept = FOther->AddEvent(ServerEvent("on the server"));
  ASSERT_TRUE(FOther->Change(kept, {}));
  const std::string keptId = AddOutlookItem(ftCalendar, "outlook");
  Index(keptId, kept, "1", ftCalendar);
  const std::string contactId = AddOutlookItem(ftContacts, "contact");
  Index(contactId, "C-gone", "1", ftContacts);
  FOther->AddEvent(ServerEvent("new on the server"));
  const std::set<std::string> before = IndexRecords();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    A->Fresh = true;
    AnswerOnce(c.Command, 1, c.Answer, c.Drop);
    Run();
    EXPECT_EQ(A->SessionOK, c.SessionKept);
    EXPECT_TRUE(Exists(keptId));
    EXPECT_TRUE(Exists(contactId));
    EXPECT_EQ(Subject(keptId), "outlook");
    EXPECT_EQ(Table(ftCalendar).size(), 1u);
    EXPECT_EQ(IndexRecords(), before);
    EXPECT_TRUE(A->Fresh);
    EXPECT_NE(Log().find("Groupware communication error"), std::string::npos);
    FIntercept = nullptr;
    if (!A->SessionOK) {
      A->Logout();
      Login();
    }
  }
}

TEST_F(ServerPhaseTest, AFailedWriteLeavesTheCounterAndCreatesNothing) {
  const std::string changed = FOther->AddEvent(ServerEvent("changed"));
  ASSERT_TRUE(FOther->Change(changed, {}));
  const std::string changedId = AddOutlookItem(ftCalendar, "outlook");
  Index(changedId, changed, "1", ftCalendar);
  std::string first = FOther->AddEvent(ServerEvent("new"));
  std::string second = FOther->AddEvent(ServerEvent("other new"));
  if (second < first) std::swap(first, second);  // the list's order

  // The comparison walks the one Outlook item, then the creation the two
  // server items in list order: each info request is refused once.
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    A->Index->Clear();
    for (const std::string& id : Table(ftCalendar))
      if (id != changedId) Item(id).Call("Delete");
    Index(changedId, changed, "1", ftCalendar);
    AnswerOnce("geteventinfo", n, GWAnswer{"<error code='550'>busy</error>", true, nullptr});
    Run();
    TItemObject r;
    if (n == 1) {
      EXPECT_EQ(IndexCounter(changedId), "1");
      EXPECT_EQ(Subject(changedId), "outlook");
      EXPECT_TRUE(A->Index->Find(first, kkGroupwareID, r));
    } else {
      EXPECT_EQ(IndexCounter(changedId), "2");
      EXPECT_FALSE(A->Index->Find(first, kkGroupwareID, r));
    }
    EXPECT_TRUE(A->Index->Find(second, kkGroupwareID, r));
    EXPECT_EQ(Table(ftCalendar).size(), n == 1 ? 3u : 2u);
    EXPECT_TRUE(A->SessionOK);

    // The next run repairs it, once.
    FIntercept = nullptr;
    Run();
    EXPECT_EQ(IndexCounter(changedId), "2");
    EXPECT_EQ(Subject(changedId), "changed");
    EXPECT_TRUE(A->Index->Find(first, kkGroupwareID, r));
    EXPECT_EQ(Table(ftCalendar).size(), 3u);
    EXPECT_EQ(IndexRecords().size(), 3u);
  }
}

TEST_F(ServerPhaseTest, AFailedMoveLeavesTheCounterAndDoublesNothing) {
  const std::string gw = FOther->AddEvent(ServerEvent("moved"));
  ASSERT_TRUE(FOther->Move(gw, "Events\\Projects"));
  const std::string id = AddOutlookItem(ftCalendar, "outlook");
  Index(id, gw, "1", ftCalendar);
  // The user deletes the item while the server's version is written into it.
  auto noted = WriteItemHooks().NoteOwnWrite;
  test::RestoreOnExit keepNoteOwnWrite(WriteItemHooks().NoteOwnWrite);
  WriteItemHooks().NoteOwnWrite = [&](TUserSetting& s, const Variant& item) {
    if (noted) noted(s, item);
    if (Exists(id)) Item(id).Call("Delete");
  };
  Run();
  WriteItemHooks().NoteOwnWrite = noted;
  EXPECT_NE(Log().find("Error: "), std::string::npos);
  EXPECT_EQ(IndexRecords(), std::set<std::string>{Rec(id, gw, "1", ftCalendar)});
  EXPECT_TRUE(Table(ftCalendar).empty());
  EXPECT_TRUE(A->SessionOK);

  Run();  // known to the index: not brought back before the scan has seen the deletion
  EXPECT_TRUE(Table(ftCalendar).empty());
  EXPECT_EQ(IndexRecords(), std::set<std::string>{Rec(id, gw, "1", ftCalendar)});
}

TEST_F(ServerPhaseTest, TheConnectionLostMidwayStopsTheWalksAndThePruning) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string gw = FOther->AddEvent(ServerEvent("changed " + Num(i)));
    ASSERT_TRUE(FOther->Change(gw, {}));
    ids.push_back(AddOutlookItem(ftCalendar, "outlook"));
    Index(ids.back(), gw, "1", ftCalendar);
  }
  FOther->AddEvent(ServerEvent("new"));
  Index("00DD", "E-gone", "1", ftCalendar);
  A->Fresh = false;
  // The first item's download goes through; the connection ends after it.
  AnswerOnce("getattachmentlist", 1, std::nullopt, true);
  Run();
  EXPECT_FALSE(A->SessionOK);
  int written = 0;
  for (const std::string& id : ids) written += IndexCounter(id) == "2";
  EXPECT_EQ(written, 1);
  EXPECT_EQ(Table(ftCalendar).size(), 3u);  // nothing created
  EXPECT_EQ(IndexCounter("00DD"), "1");     // not pruned
  EXPECT_EQ(CommandNames(), (std::vector<std::string>{"geteventlist", "getcontactlist", "geteventinfo",
                                                      "geteventreminders", "geteventcontacts", "getattachmentlist"}));
}

TEST_F(ServerPhaseTest, AnItemWhoseOutlookChangeIsQueuedIsLeftAlone) {
  const std::string changed = FOther->AddEvent(ServerEvent("server version"));
  ASSERT_TRUE(FOther->Change(changed, {}));
  const std::string changedId = AddOutlookItem(ftCalendar, "user's edit");
  Index(changedId, changed, "1", ftCalendar);
  const std::string goneId = AddOutlookItem(ftCalendar, "edited, deleted on the server");
  Index(goneId, "E-gone", "1", ftCalendar);
  for (const std::string& id : {changedId, goneId}) ASSERT_TRUE(QueueItem(*A, id, "C", false, "9"));
  const std::vector<std::string> queue = QueueRecords();

  Run();
  EXPECT_EQ(Subject(changedId), "user's edit");
  EXPECT_EQ(IndexCounter(changedId), "1");
  EXPECT_TRUE(Exists(goneId));
  EXPECT_EQ(QueueRecords(), queue);
  EXPECT_EQ(Table(ftCalendar).size(), 2u);  // the server item was not created a second time
  for (const auto& c : FServer->Commands()) EXPECT_NE(c.Command, "geteventinfo");
}

TEST_F(ServerPhaseTest, OnAnAccountThatSendsNoOutlookChangesTheServersVersionReplacesAQueuedOne) {
  A->SynchroToServer = false;
  const std::string changed = FOther->AddEvent(ServerEvent("server version"));
  ASSERT_TRUE(FOther->Change(changed, {}));
  const std::string changedId = AddOutlookItem(ftCalendar, "user's edit");
  Index(changedId, changed, "1", ftCalendar);
  const std::string same = FOther->AddEvent(ServerEvent("server, unchanged"));
  const std::string sameId = AddOutlookItem(ftCalendar, "user's edit, server unchanged");
  Index(sameId, same, "1", ftCalendar);
  const std::string goneId = AddOutlookItem(ftCalendar, "edited, deleted on the server");
  Index(goneId, "E-gone", "1", ftCalendar);
  for (const std::string& id : {changedId, sameId, goneId}) ASSERT_TRUE(QueueItem(*A, id, "C", false, "9"));
  // Deleted in Outlook, not sent (nothing scans this account), then deleted on the server.
  Index("00EE", "E-gone-too", "1", ftCalendar);
  ASSERT_TRUE(QueueItem(*A, "00EE", "D", false, "9"));

  Run();
  EXPECT_EQ(Subject(changedId), "server version");
  EXPECT_EQ(IndexCounter(changedId), "2");
  EXPECT_FALSE(Exists(goneId));
  // The one the server did not change waits for a run that sends the queue.
  EXPECT_EQ(Subject(sameId), "user's edit, server unchanged");
  EXPECT_EQ(QueueRecords(), std::vector<std::string>{Rec(sameId, same, "C", ftCalendar)});
  TItemsList saved(false);
  saved.LoadFromFile(A->Queue->FileName());
  TItemObject r;
  ASSERT_TRUE(saved.First(kkEntryID, r));
  EXPECT_EQ(r.EntryID, sameId);
  EXPECT_FALSE(saved.Next(kkEntryID, r));
  EXPECT_EQ(IndexRecords(),
            (std::set<std::string>{Rec(changedId, changed, "2", ftCalendar), Rec(sameId, same, "1", ftCalendar)}));
  const std::string log = Log();
  for (const std::string& id : {changedId, goneId, std::string("00EE")})
    EXPECT_NE(log.find("Queue: Outlook change of " + id + " dropped"), std::string::npos) << id;
}

// ---- fresh accounts -------------------------------------------------------------------------------------
TEST_F(ServerPhaseTest, AFreshAccountMakesItsFoldersAsksForTitlesAndLetsTheMatcherLink) {
  A->Fresh = true;
  A->DoJournal = false;
  Variant projects = DefaultFolder(ftCalendar).Get("Folders").Call("Add", {Variant("Projects"), Variant(ftCalendar)});
  Variant diary = DefaultFolder(ftJournal).Get("Folders").Call("Add", {Variant("Diary"), Variant(ftJournal)});
  ASSERT_TRUE(MapAccountFolders(*A));
  const std::string linkedId = AddOutlookItem(ftCalendar, "Team meeting", projects);
  const std::string loneId = AddOutlookItem(ftCalendar, "Dentist");
  const std::string serverMeeting = FOther->AddEvent(ServerEvent("Team meeting", "E", "Events\\Projects"));
  const std::string serverOnly = FOther->AddEvent(ServerEvent("Server only"));
  FServer->WithStore([](GWStore& s) {
    s.FindGroup("G1")->Folders.push_back({"Events\\Projects", "E"});
    return 0;
  });

  std::vector<std::string> asked;
  test::RestoreOnExit keepMatchItemByContent(ServerPhaseHooks().MatchItemByContent);
  ServerPhaseHooks().MatchItemByContent = [&](TUserSetting& s, int32_t type, const std::string& id,
                                              TObjectItemList& list) {
    EXPECT_EQ(&s, A);
    asked.push_back(Num(type) + " " + id);
    if (type != ftCalendar || Subject(id) != "Team meeting") return false;
    for (TObjectItem& e : list)
      if (e.Title == "Team meeting") {
        e.Matched = 1;
        TItemObject r;
        r.EntryID = id;
        r.GroupwareID = e.GroupwareID;
        r.Counter = Num(e.EditCounter);
        r.FolderType = "9";
        s.Index->Put(id, r, kkEntryID);
        return true;
      }
    return false;
  };
  Run();

  // Folders: each missing folder of a synchronised kind once; the default
  // folders and those the server lists are there already.
  std::vector<std::string> added;
  for (const auto& c : FServer->Commands())
    if (c.Command == "addfolder") added.push_back(c.Params[1] + " " + c.Params[2]);
  EXPECT_TRUE(added.empty()) << added.front();
  for (const auto& c : FServer->Commands()) {
    if (c.Command == "geteventlist") {
      EXPECT_EQ(c.Params[2], "Evn_EditCounter, EvnClass, EvnFolder, EvnShareType, EvnTitle");
    } else if (c.Command == "getcontactlist") {
      EXPECT_EQ(c.Params[2], "Itm_EditCounter, ItmClass, ItmFolder, ItmShareType, ItmClassifyAs");
    }
  }
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> want{"9 " + linkedId, "9 " + loneId};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  TItemObject r;
  ASSERT_TRUE(A->Index->Find(serverOnly, kkGroupwareID, r));
  EXPECT_EQ(IndexRecords(), (std::set<std::string>{Rec(linkedId, serverMeeting, "1", ftCalendar),
                                                   Rec(r.EntryID, serverOnly, "1", ftCalendar)}));
  EXPECT_TRUE(Exists(loneId));
  EXPECT_EQ(Table(ftCalendar).size(), 3u);
  EXPECT_FALSE(A->Fresh);
  EXPECT_NE(Log().find("Item " + loneId + " not found in index table, groupware match: 0"), std::string::npos);

  // Without the server folder listed, it is added (the journal's is not: journal is off).
  FServer->WithStore([](GWStore& s) {
    s.FindGroup("G1")->Folders.clear();
    return 0;
  });
  A->Fresh = true;
  ServerPhaseHooks() = TServerPhaseHooks{};
  Run();
  added.clear();
  for (const auto& c : FServer->Commands())
    if (c.Command == "addfolder") added.push_back(c.Params[1] + " " + c.Params[2]);
  EXPECT_EQ(added, std::vector<std::string>{"Events\\Projects E"});
  EXPECT_FALSE(A->Fresh);
}

TEST_F(ServerPhaseTest, AFreshAccountWithAnEmptyServerKeepsItsOutlookItems) {
  A->Fresh = true;
  const std::string event = AddOutlookItem(ftCalendar, "mine");
  const std::string note = AddOutlookItem(ftNotes, "note");
  Run();
  EXPECT_TRUE(Exists(event));
  EXPECT_TRUE(Exists(note));
  EXPECT_TRUE(IndexRecords().empty());
  EXPECT_FALSE(A->Fresh);
}

TEST_F(ServerPhaseTest, AnUnreadableFolderTypeAbortsTheAccount) {
  // The account's contacts folder is not mapped: no table for type 10.
  FreeFolderList(*A);
  ASSERT_TRUE(AddMappedFolder(*A, RootFolderPath, ftNone, "", A->MAPIEntryID));
  for (int type : {ftCalendar, ftNotes, ftTasks, ftJournal}) {
    std::string id;
    GetFolderEntryID(*A, type, id);
    ASSERT_TRUE(AddMappedFolder(*A, OutlookDefaultName(type), type, "", id));
  }
  const std::string gw = FOther->AddEvent(ServerEvent("event"));
  FOther->AddContact({{"ItmClassifyAs", "Doe"}});
  Index("00EE", "C-gone", "1", ftContacts);
  Run();
  EXPECT_TRUE(A->Aborted);
  TItemObject r;
  EXPECT_TRUE(A->Index->Find(gw, kkGroupwareID, r));  // calendar and notes came before
  EXPECT_EQ(IndexCounter("00EE"), "1");               // no pruning
  EXPECT_NE(Log().find("Could not get folder table"), std::string::npos);
}

// ---- the list parser ----------------------------------------------------------------------------------
TEST_F(ServerPhaseTest, ListRowsBecomeElements) {
  TUserSetting s;
  s.DoEvents = s.DoNotes = s.Contacts = true;
  s.DoTasks = s.DoJournal = false;
  s.AccessRights = 2;
  TAnswerTable t;
  t.Parse(
      "EVN_ID&Evn_EditCounter&EvnClass&EvnFolder&EvnShareType&EvnTitle\r\n"
      "e1&4&E&Events%5CProjects&&%20Lunch%20\r\n"
      "e2&12abc&N&&&\r\n"
      "e3&1&E&&P&private\r\n"  // private, rights lack bits 1 and 4
      "e4&1&T&&&task\r\n"      // tasks off
      "&1&E&&&no id\r\n"
      "E1&9&E&&&again\r\n"  // the id of e1 again: replaces it in place
      "e5&x&X&&&\r\n");
  TGroupwareList list;
  ParseGroupwareList(s, t, false, list);
  ASSERT_EQ(list.Items.size(), 6u);
  EXPECT_EQ(list.Count(), 3);
  const TObjectItem& e1 = list.Items[0];
  EXPECT_EQ(e1.GroupwareID, "E1");
  EXPECT_EQ(e1.EditCounter, 9);
  EXPECT_EQ(e1.Folder, OutlookDefaultName(ftCalendar));
  EXPECT_EQ(e1.Title, "");  // titles only for fresh accounts
  EXPECT_EQ(list.Find("e1"), &list.Items[0]);
  EXPECT_EQ(list.Items[1].EditCounter, 12);
  EXPECT_EQ(list.Items[1].ItemClass, "N");
  for (size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(list.Items[i].Flags, oiSkipped) << i;
    EXPECT_EQ(list.Items[i].GroupwareID, "") << i;
  }
  EXPECT_EQ(list.Find("e3"), nullptr);
  EXPECT_EQ(list.Find("e4"), nullptr);
  EXPECT_EQ(list.Items[5].GroupwareID, "e5");  // an unknown class is listed (it is never created)
  EXPECT_EQ(list.Items[5].EditCounter, 0);

  s.Fresh = true;
  s.AccessRights = 4;
  ParseGroupwareList(s, t, false, list);
  EXPECT_EQ(list.Find("e3")->Title, "private");
  EXPECT_EQ(list.Find("e1")->Title, "again");

  TAnswerTable c;
  c.Parse(
      "ITM_ID&Itm_EditCounter&ItmClass&ItmFolder&ItmShareType&ItmClassifyAs\r\nc1&2&&Contacts%5CFriends&&%20Doe%"
      "20\r\nc2&1&L&&&Team\r\n");
  ParseGroupwareList(s, c, true, list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Find("c1")->ItemClass, "C");
  EXPECT_EQ(list.Find("c1")->Folder, OutlookDefaultName(ftContacts) + "\\Friends");
  EXPECT_EQ(list.Find("c1")->Title, "Doe");
  EXPECT_EQ(list.Find("c2")->ItemClass, "L");
}

}  // namespace
}  // namespace qz
