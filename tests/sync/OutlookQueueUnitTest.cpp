// The Outlook side of a run over the Outlook stand-in and the loopback
// groupware server, with an account set up by the settings load: the scan's
// "A" and "D" records (unreadable folders, empty folders, events' records
// replaced, another kind's records untouched, a lost create's mark kept),
// and the queue walk: every action on the wire (decoded by Python's base64,
// paths encoded by urllib), failures at each record (an "ERR" answer, a
// connection dropped before or after the command was applied, an answer
// that comes after the read time-out) with nothing lost by the next run, a
// create cut off half-way, a lost create answer linked instead of doubled,
// item events during the walk, and the right to add items.
#include "sync/OutlookQueueUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>

#include "base/GlobalLockUnit.h"
#include "base/NumberUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/WriteItemUnit.h"
#include "sync/uOutlookEvents.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz::gwserver {
// The fault's name in test names (found by argument-dependent lookup).
static void PrintTo(GWCommandFault fault, std::ostream* out) {
  // The array is indexed by the enum's numeric value, so the names must stay in the enum's order,
  // and a new fault needs its name at the matching place.
  static const char* const names[] = {"None", "CloseBefore", "CloseAfter", "Err", "AnswerLate"};
  *out << names[static_cast<int>(fault)];
}
}  // namespace qz::gwserver

namespace qz {
namespace {

using gwserver::GWCommandFault;
using gwserver::GWContact;
using gwserver::GWEvent;
using gwserver::GWFaults;
using gwserver::GWFields;
using gwserver::GWFolder;
using gwserver::GWGroup;
using gwserver::GWServer;
using gwserver::GWStore;
using platform::Variant;
namespace ol = platform::outlook;
using Names = std::vector<std::string>;

// One command as Python's base64 reads it: the name and P1..P4.
using TWire = std::array<std::string, 5>;

// Python does the decoding so that the client's own base64 code is not checked against itself;
// validate=True makes it fail on a character outside the alphabet. Each field travels back as hex,
// which keeps blanks and line ends inside a value from splitting it. A body "QQ==;;Qg==" comes
// back as "41 - 42" and is read as "A", "" and "B".
std::vector<TWire> DecodeWire(const std::vector<gwserver::GWReceived>& frames) {
  std::string input;
  for (const auto& f : frames) input += f.Body + "\n";
  std::istringstream out(test::RunPython(R"PY(
import base64, sys
for line in sys.stdin.read().split('\n'):
    if line:
        print(' '.join(base64.b64decode(f, validate=True).hex() or '-' for f in line.split(';')))
)PY",
                                         input));
  std::vector<TWire> wire;
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    TWire w;
    for (std::string& f : w) {
      fields >> f;
      // The "-" stands for an empty field: without it the extraction by blanks would skip the
      // field and move the later parameters one place forward.
      f = f == "-" ? "" : test::Unhex(f);
    }
    wire.push_back(w);
  }
  // A frame that Python could not decode, or an empty one it skipped, shows up here as a missing
  // entry.
  EXPECT_EQ(wire.size(), frames.size());
  return wire;
}

// Server paths as urllib encodes them (quote_plus: a blank becomes "+").
Names UrlEncoded(const Names& paths) {
  // Each path ends in a line feed, so the split leaves one empty piece at the end, which the
  // script drops with [:-1]. The script reads bytes, not text, so UTF-8 is encoded byte by byte:
  // "Events\Neu ü" becomes "Events%5CNeu+%C3%BC".
  std::string input;
  for (const std::string& p : paths) input += p + "\n";
  std::istringstream out(test::RunPython(R"PY(
import sys, urllib.parse
for line in sys.stdin.buffer.read().split(b'\n')[:-1]:
    print(urllib.parse.quote_plus(line, safe=''))
)PY",
                                         input));
  Names encoded;
  std::string line;
  while (std::getline(out, line)) encoded.push_back(line);
  EXPECT_EQ(encoded.size(), paths.size());
  return encoded;
}

// Gives each test a logged-in account between a fresh in-memory Outlook and a fresh server. The
// tests fill the index and the queue by hand, run the scan or the queue walk directly, and then
// compare four things: the queue, the index, the server's store and the commands received.
class OutlookQueueTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    // The clock stands on the same day as the appointments made by NewAppointment, with the zone
    // at offset 0.
    FClock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    FZone = std::make_unique<test::FixedTimeZone>(0);
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    // Must follow InstallSyncHooks: the hooks kept here are the ones that the tear-down puts back.
    KeepSessionHooks();
    OutlookEvents = NewQZOutlookEvents();
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    ol::SetOutlookOwnerThread();
    ASSERT_TRUE(OutlookLogon(true, Variant()));

    FServer = std::make_unique<GWServer>();
    // The full command set goes into a dispatcher of its own, so that the replaced handler below
    // can still pass a request on to the normal one.
    gwserver::RegisterAllCommands(FInner);
    FServer->Dispatcher().Register("getgroupaccessrights", [this](gwserver::GWContext& c,
                                                                   const gwserver::GWCommand& cmd) {
      // An empty answer instead of a number: the login then succeeds without the rights being
      // known, which AccessRightsNumber records.
      if (FRightsNotANumber) return gwserver::GWAnswer{"", false, nullptr};
      return FInner.Dispatch(c, cmd);
    });
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
    ASSERT_TRUE(FServer->Start());

    // Written only after the server has started, because the port is not known before.
    WriteCfg("[Global]\r\nLogging=1\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1:" +
             std::to_string(FServer->Port()) + "\r\nAutoStart=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(1, UserSettings->Count());
    FAccount = Account(0);
    ASSERT_TRUE(FAccount->Index && FAccount->Queue && FolderListOf(*FAccount));
    // The settings file above holds no password, so it is set by hand before the login.
    FAccount->Pass = "pw";
    FAccount->Fresh = false;
    ASSERT_TRUE(FAccount->Login(false));
    // The tests expect an account whose rights were stated as a number; the one test about
    // unstated rights logs in again.
    ASSERT_TRUE(FAccount->AccessRightsNumber);
  }

  void TearDown() override {
    // Comes before the logout, which may call the session hooks: a hook left by a test body can
    // refer to locals that no longer exist.
    RestoreSessionHooks();
    // The null checks matter because the tear-down also runs when an assertion in SetUp has failed
    // half-way. The logout needs the server, so it comes before Stop.
    if (FAccount) FAccount->Logout();
    if (FServer) FServer->Stop();
    // A test's matcher captures the fixture or its locals, so it must not outlive the test.
    OutlookQueueHooks() = TOutlookQueueHooks{};
    ol::ClearMAPIFaults();
    ResetSettings();  // frees the account and its sinks while Outlook is still there
    OutlookEvents.reset();
    FolderMapHooks() = TFolderMapHooks{};
    SessionControlHooks() = TSessionControlHooks{};
    WriteItemHooks() = TWriteItemHooks{};
    OutlookLogon(false, Variant());
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    // The time-out is a global, and the fixture and some tests change it; the next test suite must
    // find the default again.
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    FZone.reset();
    FClock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }

  // ---- Outlook ----
  static Variant FolderOf(const std::string& entryId) {
    return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)});
  }
  static std::string Id(const Variant& v) { return v.Get("EntryID").ToUTF8(); }
  Variant Calendar() const { return FolderOf(FAccount->CalendarEntryID); }
  static std::string NewAppointment(const Variant& folder, const std::string& subject) {
    Variant item = folder.Get("Items").Call("Add");
    item.Put("Subject", Variant(subject));
    // The dates are days with a fraction: 46083 is 2 March 2026, .375 is 09:00 and .4375 is 10:30.
    item.Put("Start", Variant::Date(46083.375));
    item.Put("End", Variant::Date(46083.4375));
    item.Call("Save");
    return Id(item);
  }
  bool InCalendar(const std::string& entryId) const {
    Variant items = Calendar().Get("Items");
    // Outlook collections count from 1, so the last index is Count itself.
    for (int32_t i = 1; i <= items.Get("Count").ToInt(); ++i)
      if (Id(items.Call("Item", {Variant(i)})) == entryId) return true;
    return false;
  }
  // A user's edit on Outlook's thread: its change event is handled at once.
  static void UserEdit(const std::string& entryId, const std::string& subject) {
    Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(entryId)});
    item.Put("Subject", Variant(subject));
    item.Call("Save");
  }

  // ---- index and queue ----
  void Index(const std::string& entryId, const std::string& groupwareId, const std::string& counter, int type) {
    // Writes a record straight into the index, as an earlier run would have left it. The type is
    // given as a number but stored as text.
    TItemObject r;
    r.EntryID = entryId;
    r.GroupwareID = groupwareId;
    r.Counter = counter;
    r.FolderType = std::to_string(type);
    // A record without an entry ID, such as ";g6;4;9" in the scan cases, can only be filed under
    // its groupware id.
    if (entryId.empty())
      FAccount->Index->Put(groupwareId, r, kkGroupwareID);
    else
      FAccount->Index->Put(entryId, r, kkEntryID);
  }
  // The index record of an entry ID as "GroupwareID;Counter;FolderType"; "-" when none.
  std::string Indexed(const std::string& entryId) const {
    TItemObject r;
    if (!FAccount->Index->Find(entryId, kkEntryID, r)) return "-";
    return r.GroupwareID + ";" + r.Counter + ";" + r.FolderType;
  }
  void Queue(const std::string& line) {
    // In a queue line the third field, which holds the counter in the index, is the action letter.
    // A folder record keeps its paths in the first field, separated by commas:
    // "F1,Events%5CA,E;;B;9".
    TItemObject r;
    ParseItemLine(line, r);
    FAccount->Queue->Put(r.EntryID, r, kkEntryID);
  }
  Names Queued() const {
    Names lines;
    TItemObject r;
    // Walks the records in the queue's own order, so comparing the result with a list also checks
    // that a record kept its place.
    for (bool more = FAccount->Queue->First(kkEntryID, r); more; more = FAccount->Queue->Next(kkEntryID, r))
      lines.push_back(FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType));
    return lines;
  }

  // ---- the server ----
  template <class F>
  auto Group(F&& f) {
    // The group is used without a null check, which holds because SetUp adds G1. The function runs
    // inside WithStore, so it should return values, not references into the store.
    return FServer->WithStore([&](GWStore& s) { return f(*s.FindGroup("G1")); });
  }
  std::string ServerEvent(const std::string& title) {
    // Puts the event straight into the store without a command, so it counts neither in the
    // received commands nor in the planned fault numbers. The title is encoded because FromPairs
    // splits its text into pairs.
    return FServer->WithStore([&](GWStore& s) {
      const std::string id = s.NewID("E");
      GWEvent& e = s.FindGroup("G1")->Events[id];
      e.ID = id;
      e.Fields = GWFields::FromPairs("EvnTitle=" + gwserver::UrlEncode(title) + "&EvnClass=E&EvnFolder=Events&");
      return id;
    });
  }
  std::string ServerContact(const std::string& cls) {
    return FServer->WithStore([&](GWStore& s) {
      const std::string id = s.NewID("C");
      GWContact& c = s.FindGroup("G1")->Contacts[id];
      c.ID = id;
      c.Fields = GWFields::FromPairs("ItmClass=" + cls + "&ItmFolder=Contacts&");
      return id;
    });
  }
  void ServerFolder(const std::string& path) {
    Group([&](GWGroup& g) {
      g.Folders.push_back(GWFolder{path, "E"});
      return 0;
    });
  }
  bool HasServerFolder(const std::string& path) {
    return Group([&](GWGroup& g) {
      return std::any_of(g.Folders.begin(), g.Folders.end(), [&](const GWFolder& f) { return f.Path == path; });
    });
  }
  // The ids of the server events with this title.
  Names EventsTitled(const std::string& title) {
    // Returns all matches, not just the first, so that a create sent twice is seen as two ids.
    return Group([&](GWGroup& g) {
      Names ids;
      for (const auto& [id, e] : g.Events)
        if (e.Fields.Get("EvnTitle") == title) ids.push_back(id);
      return ids;
    });
  }
  std::string EventField(const std::string& id, const char* name) {
    // The marker tells a deleted event from one that is there but has no such field.
    return Group([&](GWGroup& g) { return g.Events.count(id) ? g.Events.at(id).Fields.Get(name) : "<gone>"; });
  }
  void Plan(int number, GWCommandFault fault) {
    // The number counts commands from 1: Plan(1, ...) hits the first command of the walk that
    // follows. The new plan replaces the whole previous one.
    GWFaults f;
    f.FaultCommand = number;
    f.CommandFault = fault;
    FServer->SetFaults(f);
  }
  // A second run as the run driver makes it: logged in again, scan, queue.
  void NextRun() {
    // The faults go first, or the login itself could run into one. The login is needed only after
    // a broken connection; after an "ERR" answer the session is still up.
    FServer->SetFaults(GWFaults{});
    if (!FAccount->SessionOK) {
      ASSERT_TRUE(FAccount->Login(false));
    }
    ScanOutlookFolder(*FAccount, ftCalendar);
    ProcessOutlookQueue(*FAccount);
  }
  // Fills the lost-create slot as the matcher does, by title among the
  // server's unindexed events.
  void FindLostCreatesByTitle() {
    // A candidate that the index already knows belongs to another Outlook item and is passed over.
    // If none is left the result is false with the session still up, and the create is sent again,
    // as the case of a connection dropped before the command needs.
    OutlookQueueHooks().FindLostCreate = [this](TUserSetting& s, const std::string& entryId, const Variant& item,
                                                int32_t type, std::string& id) {
      // Counted so that a test can prove that only a create with a lost answer leads to a lookup.
      ++FLostCreateLookups;
      EXPECT_EQ(type, ftCalendar);
      EXPECT_EQ(Id(item), entryId);
      TItemObject r;
      for (const std::string& candidate : EventsTitled(item.Get("Subject").ToUTF8()))
        if (!s.Index->Find(candidate, kkGroupwareID, r)) {
          id = candidate;
          return true;
        }
      return false;
    };
  }
  std::string Log() const { return test::ReadFileBytes(FLog); }

  std::unique_ptr<test::FakeClock> FClock;
  std::unique_ptr<test::FixedTimeZone> FZone;
  std::string FLog;
  std::unique_ptr<GWServer> FServer;
  // Holds the normal handlers; the handler registered in SetUp calls into it, so it must live as
  // long as the server runs.
  gwserver::GWDispatcher FInner;
  // Set by the test and read in the server's handler, hence atomic. It takes effect at the next
  // login.
  std::atomic<bool> FRightsNotANumber{false};
  // Not owned: the settings hold the account, and the pointer is dead once ResetSettings has run.
  TUserSetting* FAccount = nullptr;
  int FLostCreateLookups = 0;
};

// ---- the scan ----------------------------------------------------------------------------------------
struct TScanCase {
  const char* Name;
  Names Outlook;          // items by name: "x" in the calendar, "Team/x" in its sub-folder Team
  Names Index;            // "EntryID;GroupwareID;Counter;FolderType"; an item's name stands for its entry ID
  Names QueueBefore;      // likewise
  Names Unreadable;       // "Calendar", "Team"
  Names Expected;         // the queue afterwards
  bool AnyOrder = false;  // "D" records follow the index's hash order
  // The state the account must be in after the scan, not one set before it.
  bool Aborted = false;
};

// In the first case x and t are in Outlook and in the index, so nothing is queued for them. y is
// only in Outlook and gets an "A"; 00D1 is only in the index and gets a "D". 00D2 has no groupware
// id and the g6 record no entry ID, so neither can become a "D". 00D3 has type 13, which a scan
// for type 9 leaves alone, both in the index and in the queue.
const TScanCase kScanCases[] = {
    {"new items queued A, gone ones D; other kinds and records without both ids untouched",
     {"x", "y", "Team/t"},
     {"x;gx;4;9", "t;gt;4;9", "00D1;g1;4;9", "00D2;;0;9", ";g6;4;9", "00D3;g3;4;13"},
     {"00D3;g3;C;13"},
     {},
     {"00D3;g3;C;13", "y;;A;9", "00D1;g1;D;9"}},
    {"an event's C for an item deleted since becomes the scan's D in its place",
     {},
     {"00D1;g1;4;9", "00D3;g3;4;13"},
     {"F1,Events%5CA,E;;B;9", "00D1;g1;C;9", "00D3;g3;C;13"},
     {},
     {"F1,Events%5CA,E;;B;9", "00D1;g1;D;9", "00D3;g3;C;13"}},
    {"all folders empty: D for every indexed item of the type with both ids",
     {},
     {"00D1;g1;4;9", "00D2;g2;7;9", "00D5;;0;9", ";g6;4;9", "00D3;g3;4;13"},
     {},
     {},
     {"00D1;g1;D;9", "00D2;g2;D;9"},
     true},
    {"a folder that cannot be read: no D for the type, A for the folders read",
     {"x", "Team/t"},
     {"00D1;g1;4;9"},
     {},
     {"Team"},
     {"x;;A;9"}},
    {"no folder can be read: Aborted, nothing queued",
     {"x"},
     {"00D1;g1;4;9"},
     {},
     {"Calendar", "Team"},
     {},
     false,
     true},
    {"a create whose answer was lost keeps its mark",
     {"x", "y"},
     {},
     {"x;?;A;9"},
     {},
     {"x;?;A;9", "y;;A;9"}},
};

TEST_F(OutlookQueueTest, ScanQueuesAddedAndDeletedItems) {
  Variant team = Calendar().Get("Folders").Call("Add", {Variant("Team"), Variant(9)});
  // The sub-folder must exist before the folders are mapped, and the lookup below proves that it
  // is part of the map the scan goes by.
  ASSERT_TRUE(MapAccountFolders(*FAccount));
  TFolderItem* mapped = nullptr;
  ASSERT_TRUE(FindFolderByPath("Calendar\\Team", *FAccount, mapped));
  const std::map<std::string, Variant> folders = {{"Calendar", Calendar()}, {"Team", team}};

  // All cases share one account and one Outlook, so each begins by emptying the lists, the folders
  // and the planned faults, and by taking back the Aborted mark that a case may have set.
  for (const TScanCase& c : kScanCases) {
    SCOPED_TRACE(c.Name);
    FAccount->Queue->Clear();
    FAccount->Index->Clear();
    FAccount->Aborted = false;
    ol::ClearMAPIFaults();
    for (const auto& [name, folder] : folders) {
      Variant items = folder.Get("Items");
      while (items.Get("Count").ToInt() > 0) items.Call("Item", {Variant(1)}).Call("Delete");
    }
    // One map serves both directions because entry IDs and the short item names do not collide.
    std::map<std::string, std::string> ids;  // item name -> entry ID, and back
    for (const std::string& item : c.Outlook) {
      const bool inTeam = item.rfind("Team/", 0) == 0;
      const std::string name = inTeam ? item.substr(5) : item;
      const std::string id = NewAppointment(folders.at(inTeam ? "Team" : "Calendar"), name);
      ids[name] = id;
      ids[id] = name;
    }
    // A line with an item's name for its entry ID, or back.
    auto resolve = [&](const std::string& line) {
      // Only the part before the first ";" is exchanged. "y;;A;9" gets y's entry ID in front, and
      // the same call turns it back after the scan. IDs such as "00D1" and folder records are not
      // in the map and pass unchanged.
      const std::string first = line.substr(0, line.find(';'));
      return ids.count(first) ? ids[first] + line.substr(first.size()) : line;
    };
    for (const std::string& line : c.Index) {
      TItemObject r;
      ParseItemLine(resolve(line), r);
      Index(r.EntryID, r.GroupwareID, r.Counter, TextToNum(r.FolderType));
    }
    for (const std::string& line : c.QueueBefore) Queue(resolve(line));
    // The fault is set on the folder's contents table, by the folder's entry ID, so the folder
    // itself can still be opened while its items cannot be listed.
    for (const std::string& folder : c.Unreadable)
      ol::SetContentsTableFault(Id(folders.at(folder)), platform::MAPI_E_NO_ACCESS);

    ScanOutlookFolder(*FAccount, ftCalendar);

    Names queued;
    for (const std::string& line : Queued()) queued.push_back(resolve(line));
    Names expected = c.Expected;
    if (c.AnyOrder) {
      std::sort(queued.begin(), queued.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(queued, expected);
    EXPECT_EQ(FAccount->Aborted, c.Aborted);
  }
  // The log is shared by all cases, so this holds as soon as one of the cases with an unreadable
  // folder has written the message.
  EXPECT_NE(Log().find("Could not get folder table"), std::string::npos);
  // An aborted account is not scanned again in the run.
  FAccount->Queue->Clear();
  ScanOutlookFolder(*FAccount, ftTasks);
  EXPECT_TRUE(Queued().empty());
}

// ---- the queue: every action ---------------------------------------------------------------------------
TEST_F(OutlookQueueTest, EachActionReachesTheServer) {
  const Names paths = {"Events\\Projects & Co", "Events\\Old Name", "Events\\Neu \xC3\xBC", "Events\\Drop",
                       "Events\\Gone"};
  // The queue keeps folder paths encoded while the commands must carry them plain, so the encoded
  // form comes from urllib and the wire is compared with the paths as written above.
  const Names enc = UrlEncoded(paths);
  ASSERT_EQ(enc.size(), 5u);
  EXPECT_NE(enc[1].find('+'), std::string::npos);  // a blank as "+"
  // The folders to be renamed or deleted must exist on the server first; the other two paths are
  // created by the walk.
  for (const std::string& p : {paths[1], paths[3], paths[4]}) ServerFolder(p);

  const std::string added = NewAppointment(Calendar(), "Lunch");
  const std::string changed = NewAppointment(Calendar(), "Review v2");
  const std::string stray = NewAppointment(Calendar(), "Stray");
  const std::string review = ServerEvent("Review");
  const std::string gone = ServerEvent("Gone");
  const std::string list = ServerContact("L");
  // The counters start at values that can be told from a fresh item's 0, so that the checks below
  // show an update as one step, from 4 to 5.
  Index(changed, review, "4", 9);
  Index("00DE01", gone, "3", 9);
  Index("00DE02", list, "2", 10);
  // Two records lead to the same command by different ways: FF2 is a rename whose new path is
  // empty, and FR1 is a deletion. Both must arrive as "deletefolder".
  for (const std::string& line :
       {added + ";;A;9", changed + ";" + review + ";C;9", "00DE01;" + gone + ";D;9", "00DE02;" + list + ";D;10",
        "FB1," + enc[0] + ",E;;B;9", "FF1," + enc[1] + "," + enc[2] + ";;F;9", "FF2," + enc[3] + ",;;F;9",
        "FR1," + enc[4] + ";x;R;9",
        // Dropped without a command: a deletion without groupware id, an
        // update of an item not indexed by its id, an item gone from
        // Outlook, a folder record without path, an unknown action.
        std::string("00DE03;;D;9"), stray + ";gz;C;9", std::string("00DE05;;A;9"), std::string("FB2,,E;;B;9"),
        std::string("00DE04;;Z;9")})
    Queue(line);
  // Drops the commands of the login, so that the first frame decoded below is the walk's first.
  FServer->ClearReceived();

  ProcessOutlookQueue(*FAccount);

  const std::vector<TWire> wire = DecodeWire(FServer->Commands());
  ASSERT_FALSE(wire.empty());
  std::vector<TWire> others;
  int creates = 0, updates = 0;
  for (const TWire& w : wire) {
    EXPECT_EQ(w[1], FAccount->GroupSession) << w[0];
    // One event takes several "addeventinfo" commands, so only those with a filled P2 are counted.
    // An empty id in P3 means a create, the review id an update; "gz" would be the stray record,
    // which must send nothing.
    if (w[0] == "addeventinfo" && w[2] != "") {
      creates += w[3] == "";
      updates += w[3] == review;
      EXPECT_NE(w[3], "gz");
    }
    // The search for "folder" catches the add, rename and delete commands alike, so an unexpected
    // folder command would also land in the list and fail the comparison.
    if (w[0] == "deleteevent" || w[0] == "deletecontact" || w[0].find("folder") != std::string::npos)
      others.push_back(w);
  }
  EXPECT_EQ(wire[0][0], "addeventinfo");
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(updates, 1);
  // The order is the queue's order. The records to be dropped leave no entry, and the list from
  // Outlook's contacts is deleted as CLASS=C although its stored class is "L".
  const std::vector<TWire> expected = {
      {"deleteevent", FAccount->GroupSession, gone + ";CLASS=E", "", ""},
      {"deletecontact", FAccount->GroupSession, list + ";CLASS=C", "", ""},
      {"addfolder", FAccount->GroupSession, paths[0], "E", ""},
      {"renamefolder", FAccount->GroupSession, paths[1], paths[2], ""},
      {"deletefolder", FAccount->GroupSession, paths[3], "", ""},
      {"deletefolder", FAccount->GroupSession, paths[4], "", ""},
  };
  EXPECT_EQ(others, expected);

  // The server holds the changes; the index follows them.
  const Names lunch = EventsTitled("Lunch");
  ASSERT_EQ(lunch.size(), 1u);
  // A created event is indexed with counter 0, while the updated one goes from 4 to 5.
  EXPECT_EQ(Indexed(added), lunch[0] + ";0;9");
  EXPECT_EQ(EventField(review, "EvnTitle"), "Review v2");
  EXPECT_EQ(Indexed(changed), review + ";5;9");
  EXPECT_EQ(EventField(gone, "EvnTitle"), "<gone>");
  EXPECT_EQ(Group([&](GWGroup& g) { return g.Contacts.count(list); }), 0u);
  EXPECT_EQ(Indexed("00DE01"), "-");
  EXPECT_EQ(Indexed("00DE02"), "-");
  EXPECT_TRUE(HasServerFolder(paths[0]));
  EXPECT_TRUE(HasServerFolder(paths[2]));
  for (const std::string& p : {paths[1], paths[3], paths[4]}) EXPECT_FALSE(HasServerFolder(p)) << p;

  // Both lists are on disk: the queue empty, the index with the new item.
  EXPECT_TRUE(Queued().empty());
  // Read from the files and not from the lists in memory: a walk that forgot to save would pass
  // the checks above.
  EXPECT_EQ(test::ReadFileBytes(FAccount->Queue->FileName()), "");
  EXPECT_NE(test::ReadFileBytes(FAccount->Index->FileName()).find(added + ";" + lunch[0] + ";0;9\r\n"),
            std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("Item added to Groupware " + added + " " + lunch[0] + " 9"), std::string::npos);
  EXPECT_NE(log.find("Updating item in Groupware " + changed + " " + review + " 9"), std::string::npos);
  EXPECT_NE(log.find("Deleting item from Groupware 00DE01 " + gone + " 9"), std::string::npos);
}

// ---- the queue: a failure at each record ------------------------------------------------------------------
class QueueFailureTest : public OutlookQueueTest, public ::testing::WithParamInterface<GWCommandFault> {
 protected:
  // One record of each action, each with its own item or folder.
  struct TScenario {
    std::string Added, Changed, ChangedID, GoneID;
    Names Lines;  // the queue as built
  };
  // The number k goes into every title, ID and path, so that scenarios built one after the other
  // in the same store do not meet.
  TScenario Build(int k) {
    TScenario s;
    const std::string n = std::to_string(k);
    s.Added = NewAppointment(Calendar(), "New " + n);
    s.ChangedID = ServerEvent("Old " + n);
    s.Changed = NewAppointment(Calendar(), "Changed " + n);
    Index(s.Changed, s.ChangedID, "4", 9);
    s.GoneID = ServerEvent("Gone " + n);
    Index("00DE" + n, s.GoneID, "4", 9);
    ServerFolder("Events\\F" + n);
    ServerFolder("Events\\R" + n);
    // The order create, update, delete, add folder, rename folder, delete folder is fixed: the
    // test's start positions and its expected remainders go by these indexes. "%5C" is the encoded
    // backslash of the path.
    s.Lines = {s.Added + ";;A;9",
               s.Changed + ";" + s.ChangedID + ";C;9",
               "00DE" + n + ";" + s.GoneID + ";D;9",
               "FB" + n + ",Events%5CB" + n + ",E;;B;9",
               "FF" + n + ",Events%5CF" + n + ",Events%5CG" + n + ";;F;9",
               "FR" + n + ",Events%5CR" + n + ";x;R;9"};
    for (const std::string& line : s.Lines) Queue(line);
    return s;
  }
  // Checks that everything of scenario k reached the server exactly once.
  void CheckDone(int k, const TScenario& s) {
    const std::string n = std::to_string(k);
    EXPECT_TRUE(Queued().empty());
    const Names added = EventsTitled("New " + n);
    ASSERT_EQ(added.size(), 1u) << "one server item for the new Outlook item";
    // Only the id is compared. The counter depends on how the create was completed: it is 0 after
    // a plain create but can be higher when the item was linked and then finished as an update.
    EXPECT_EQ(Indexed(s.Added).substr(0, added[0].size() + 1), added[0] + ";");
    EXPECT_EQ(EventField(s.ChangedID, "EvnTitle"), "Changed " + n);
    // One step from 4 to 5, also when the server had applied the first try and only its answer was
    // lost.
    EXPECT_EQ(Indexed(s.Changed), s.ChangedID + ";5;9");
    EXPECT_EQ(EventField(s.GoneID, "EvnTitle"), "<gone>");
    EXPECT_EQ(Indexed("00DE" + n), "-");
    EXPECT_TRUE(HasServerFolder("Events\\B" + n));
    EXPECT_FALSE(HasServerFolder("Events\\F" + n));
    EXPECT_TRUE(HasServerFolder("Events\\G" + n));
    EXPECT_FALSE(HasServerFolder("Events\\R" + n));
  }
};

TEST_P(QueueFailureTest, TheFailedRecordGoesBackAndTheNextRunLosesNothing) {
  const GWCommandFault fault = GetParam();
  // An "ERR" answer leaves the connection usable, so the walk goes on with the next record; each
  // of the other faults ends the session and with it the walk.
  const bool walkStops = fault != GWCommandFault::Err;
  FindLostCreatesByTitle();

  // A run without faults tells where each record's commands start.
  TScenario first = Build(0);
  FServer->SetFaults(GWFaults{});
  FServer->ClearReceived();
  ProcessOutlookQueue(*FAccount);
  CheckDone(0, first);
  const auto commands = FServer->Commands();
  // Gives the position counted from 1, as the fault plan does. A command that is not found gives
  // 0, which then fails the order check below because the first entry is 1.
  auto firstOf = [&](auto match) {
    for (size_t i = 0; i < commands.size(); ++i)
      if (match(commands[i])) return static_cast<int>(i) + 1;
    ADD_FAILURE() << "no such command";
    return 0;
  };
  // The positions stay valid for the later scenarios because each queues the same six kinds of
  // record and so sends the same commands. P3 is Params[2]; the deletion's P2 is the id followed
  // by ";CLASS=E", so only its beginning is compared.
  const int start[] = {
      1,
      firstOf([&](const auto& c) { return c.Command == "addeventinfo" && c.Params[2] == first.ChangedID; }),
      firstOf([&](const auto& c) { return c.Command == "deleteevent" && c.Params[1].rfind(first.GoneID, 0) == 0; }),
      firstOf([](const auto& c) { return c.Command == "addfolder"; }),
      firstOf([](const auto& c) { return c.Command == "renamefolder"; }),
      firstOf([](const auto& c) { return c.Command == "deletefolder"; }),
  };
  ASSERT_TRUE(std::is_sorted(std::begin(start), std::end(start)));

  for (int r = 0; r < 6; ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    // Scenario 0 was used up by the run without faults.
    const int k = r + 1;
    const TScenario s = Build(k);
    FLostCreateLookups = 0;
    Plan(start[r], fault);
    int sent = 0;
    {
      // The hook refers to locals of this loop, so the former one must be back before they go out
      // of scope and before the next run.
      test::RestoreOnExit keep(SessionHooks().UpdateSyncProgress);
      SessionHooks().UpdateSyncProgress = [&](int32_t, int32_t Count, int32_t Action, int32_t) {
        // Before each command: the client gives up on the held answer soon.
        if (Action == 3 && Count == 1) BEEPReadTimeoutMs = ++sent == start[r] ? 100 : 10000;
      };
      ProcessOutlookQueue(*FAccount);
    }
    // A walk that stopped at the faulty command never reached a next one, so the short time-out
    // would still be set.
    BEEPReadTimeoutMs = 10000;
    if (walkStops) {
      ASSERT_TRUE(FServer->WaitConnectionsClosed());  // the server is done with the command
    }

    // The record is back at its place; the walk went on after a refusal and
    // stopped when the connection was gone.
    Names expected;
    for (int i = 0; i < 6; ++i) {
      std::string line = s.Lines[i];
      // Only a create needs the mark: repeating an update or a deletion does no harm, but a
      // repeated create makes a second item. After an "ERR" answer the server has refused the
      // item, so the line goes back unmarked.
      if (i == 0 && i == r && walkStops) line = s.Added + ";?;A;9";  // the server may hold it
      if (i == r || (walkStops && i > r)) expected.push_back(line);
    }
    EXPECT_EQ(Queued(), expected);
    EXPECT_EQ(FAccount->SessionOK, !walkStops);
    // The update is record 1. When the walk stops it was completed only if the failure came later;
    // when the walk goes on it was completed unless it failed itself. The deletion, record 2,
    // follows the same rule below.
    const bool changeSent = walkStops ? r > 1 : r != 1;
    EXPECT_EQ(Indexed(s.Changed), s.ChangedID + (changeSent ? ";5;9" : ";4;9"));
    const bool deletionSent = walkStops ? r > 2 : r != 2;
    EXPECT_EQ(Indexed("00DE" + std::to_string(k)), deletionSent ? "-" : s.GoneID + ";4;9");
    // For any later record the create had already gone through. When the create itself failed, it
    // is on the server only if the command was applied and just the answer was lost or late.
    const bool createApplied = r != 0 || fault == GWCommandFault::CloseAfter || fault == GWCommandFault::AnswerLate;
    EXPECT_EQ(EventsTitled("New " + std::to_string(k)).size(), createApplied ? 1u : 0u);

    NextRun();
    CheckDone(k, s);
    // The matcher is asked once, for the marked create, and not at all for failures that leave no
    // doubt about a create.
    EXPECT_EQ(FLostCreateLookups, r == 0 && walkStops ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, QueueFailureTest,
                         ::testing::Values(GWCommandFault::Err, GWCommandFault::CloseBefore,
                                           GWCommandFault::CloseAfter, GWCommandFault::AnswerLate),
                         [](const ::testing::TestParamInfo<GWCommandFault>& info) {
                           // The names become part of the test names, so they must be unique and
                           // hold only letters, digits and underscores. GWCommandFault::None is
                           // not in the list, as the test makes its own run without faults.
                           switch (info.param) {
                             case GWCommandFault::Err: return std::string("ErrAnswer");
                             case GWCommandFault::CloseBefore: return std::string("DroppedBeforeApplied");
                             case GWCommandFault::CloseAfter: return std::string("DroppedAfterApplied");
                             default: return std::string("AnswerAfterTimeOut");
                           }
                         });

// ---- the queue: creates cut off ----------------------------------------------------------------------------------
TEST_F(OutlookQueueTest, ACreateCutOffAfterItsIdIsIndexedAndFinishedAsAnUpdate) {
  const std::string item = NewAppointment(Calendar(), "Half");
  Queue(item + ";;A;9");
  // The first command's answer has brought the new id, so the record needs no "?" mark. It is
  // indexed at once with counter 0 and goes back to the queue as a "C" with that id.
  Plan(2, GWCommandFault::CloseAfter);  // the item exists, the rest of it is cut off
  ProcessOutlookQueue(*FAccount);
  const Names ids = EventsTitled("Half");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(Indexed(item), ids[0] + ";0;9");
  EXPECT_EQ(Queued(), Names{item + ";" + ids[0] + ";C;9"});
  // The empty class shows that the event on the server is still unfinished.
  EXPECT_EQ(Group([&](GWGroup& g) { return g.Events.at(ids[0]).Class; }), "");

  NextRun();
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(EventsTitled("Half"), ids);
  EXPECT_EQ(Group([&](GWGroup& g) { return g.Events.at(ids[0]).Class; }), "E");  // the closing command came
  // The second run counts as an update, so the counter goes from 0 to 1, and the same single id
  // shows that no second event was made.
  EXPECT_EQ(Indexed(item), ids[0] + ";1;9");
}

TEST_F(OutlookQueueTest, ALostCreateStaysMarkedWhileTheServerCannotBeAskedAndIsMadeAgainWithoutAMatcher) {
  const std::string item = NewAppointment(Calendar(), "Solo");
  Queue(item + ";;A;9");
  // The very first command is applied but its answer, and with it the id, is lost; this is the
  // case that leaves the "?".
  Plan(1, GWCommandFault::CloseAfter);
  ProcessOutlookQueue(*FAccount);
  ASSERT_EQ(Queued(), Names{item + ";?;A;9"});

  // The matcher's list command fails: nothing is created, the mark stays.
  int lookups = 0;
  test::RestoreOnExit keepFindLostCreate(OutlookQueueHooks().FindLostCreate);
  OutlookQueueHooks().FindLostCreate = [&](TUserSetting& s, const std::string&, const Variant&, int32_t,
                                           std::string&) {
    ++lookups;
    // A false result with the session down means that the server could not be asked, not that the
    // item is missing. If the two were treated alike, the item would be created a second time.
    s.SessionOK = false;
    return false;
  };
  NextRun();
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(Queued(), Names{item + ";?;A;9"});
  EXPECT_EQ(EventsTitled("Solo").size(), 1u);
  EXPECT_EQ(Indexed(item), "-");

  // Without a matcher the item is made again: a double, but nothing lost.
  OutlookQueueHooks() = TOutlookQueueHooks{};
  // Logs in once more, since the matcher above had ended the session. The scan in this run finds
  // the item unindexed again and must leave its marked record in place.
  NextRun();
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(EventsTitled("Solo").size(), 2u);
  EXPECT_NE(Indexed(item), "-");
}

// ---- the queue: events during the walk ---------------------------------------------------------------------------
TEST_F(OutlookQueueTest, ItemEventsDuringTheWalkAreSentInTheSameRun) {
  const std::string added = NewAppointment(Calendar(), "Added");
  const std::string queued = NewAppointment(Calendar(), "Queued");
  const std::string idle = NewAppointment(Calendar(), "Idle");
  const std::string queuedId = ServerEvent("Queued"), idleId = ServerEvent("Idle");
  Index(queued, queuedId, "2", 9);
  Index(idle, idleId, "2", 9);
  Queue(added + ";;A;9");
  Queue(queued + ";" + queuedId + ";C;9");
  // The edits are made from the progress hook, which is called in the middle of the walk, and only
  // at its first call. The idle item then gets a record that did not exist when the walk began,
  // and the queued one is changed while its record still waits.
  int calls = 0;
  test::RestoreOnExit keep(SessionHooks().UpdateSyncProgress);
  SessionHooks().UpdateSyncProgress = [&](int32_t, int32_t, int32_t, int32_t) {
    if (++calls != 1) return;
    // The user edits while the first record's command is on its way.
    UserEdit(idle, "Idle edited");
    UserEdit(queued, "Queued edited");
  };
  FServer->ClearReceived();
  ProcessOutlookQueue(*FAccount);
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(EventField(idleId, "EvnTitle"), "Idle edited");
  EXPECT_EQ(EventField(queuedId, "EvnTitle"), "Queued edited");
  int queuedUpdates = 0;
  for (const auto& c : FServer->Commands())
    queuedUpdates += c.Command == "addeventinfo" && c.Params[2] == queuedId && !c.Params[1].empty();
  EXPECT_EQ(queuedUpdates, 1) << "its two changes made one record";
  // Both counters go from 2 to 3: one update each, none left for a later run.
  EXPECT_EQ(Indexed(idle), idleId + ";3;9");
  EXPECT_EQ(Indexed(queued), queuedId + ";3;9");
}

// A hook a test body sets and leaves behind (capturing locals that are gone
// by then) is not what the tear-down's logout calls.
TEST_F(OutlookQueueTest, TheTearDownLogsOutWithTheInstalledSessionHooks) {
  // The logout in the tear-down would call this hook if the installed ones were not put back
  // before it.
  SessionHooks().UpdateSyncProgress = [](int32_t, int32_t, int32_t, int32_t) {
    ADD_FAILURE() << "the test body's progress hook ran after the test";
  };
}

// ---- the queue: the right to add items ----------------------------------------------------------------------------
TEST_F(OutlookQueueTest, WithoutTheRightToAddANewItemIsRemovedOnlyWhenTheRightsWereStated) {
  // Removing the user's new item from Outlook cannot be undone by a later run, so it depends on
  // rights the server has really stated; without them the record simply waits.
  const struct {
    const char* Name;
    bool NotANumber;
    bool Removed;
  } cases[] = {
      {"rights 5 stated: the item goes", false, true},
      {"rights not stated: the item stays queued", true, false},
  };
  Group([](GWGroup& g) {
    g.AccessRights = 5;
    return 0;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set before the new login, because the rights are asked for there and not during the walk.
    FRightsNotANumber = c.NotANumber;
    FAccount->Logout();
    ASSERT_TRUE(FAccount->Login(false));
    EXPECT_EQ(FAccount->AccessRightsNumber, !c.NotANumber);
    FAccount->Queue->Clear();
    const std::string item = NewAppointment(Calendar(), "Private");
    Queue(item + ";;A;9");
    FServer->ClearReceived();
    ProcessOutlookQueue(*FAccount);
    // In both cases nothing is sent; the cases differ only in what happens to the item and its
    // record.
    EXPECT_TRUE(FServer->Commands().empty());
    EXPECT_EQ(InCalendar(item), !c.Removed);
    EXPECT_EQ(Queued(), c.Removed ? Names{} : Names{item + ";;A;9"});
  }
}

TEST_F(OutlookQueueTest, AnAbortedAccountSendsNothingAndSavesNothing) {
  const std::string item = NewAppointment(Calendar(), "Kept");
  Queue(item + ";;A;9");
  FAccount->Aborted = true;
  FServer->ClearReceived();
  ProcessOutlookQueue(*FAccount);
  EXPECT_TRUE(FServer->Commands().empty());
  EXPECT_EQ(Queued(), Names{item + ";;A;9"});
  // The queue in memory still holds the record, so only the file can show whether the walk saved
  // the lists of an aborted account.
  EXPECT_EQ(test::ReadFileBytes(FAccount->Queue->FileName()).find(item), std::string::npos) << "not saved";
}

}  // namespace
}  // namespace qz
