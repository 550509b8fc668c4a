// The engine's phases of one account run in the order of a synchronisation
// run (scan of every kind, the Outlook queue, the server phase) over the
// Outlook stand-in and the loopback groupware server: items of every kind
// made on both sides end up once on each side, and a second run sends no
// item command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/OutlookQueueUnit.h"
#include "sync/ServerPhaseUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/uOutlookEvents.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using gwserver::GWServer;
using gwserver::GWStore;
using platform::Variant;
namespace ol = platform::outlook;

class EnginePhasesTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    FClock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    FZone = std::make_unique<test::FixedTimeZone>(0);
    // A bound for a broken test only; the full fault sweep lets late
    // answers come after a short client time-out.
    BEEPReadTimeoutMs = std::getenv("QZ_FAULT_SWEEP") ? 300 : 10000;
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    OutlookEvents = NewQZOutlookEvents();
    ol::SetOutlookOwnerThread();
    ASSERT_TRUE(OutlookLogon(true, Variant()));
    FServer = std::make_unique<GWServer>();
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
    WriteCfg("[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1:" +
             std::to_string(FServer->Port()) + "\r\nAutoStart=1\r\nDoJournal=1\r\n");
    ASSERT_TRUE(LoadSettings());
    FAccount = Account(0);
    FAccount->Pass = "pw";
    FAccount->Fresh = false;
    DebugInit(FRoot.File("debug.log"), &AddinDebug);
    GlobalSettings.Logging = true;
  }
  void TearDown() override {
    if (FServer) FServer->Stop();
    ResetSettings();
    OutlookEvents.reset();
    OutlookLogon(false, Variant());
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    FZone.reset();
    FClock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }

  // The phases of one account as a run orders them.
  void Run() {
    if (!FAccount->Login(false)) return;  // a run whose login fails does nothing
    ClearOwnWrites(*FAccount);
    if (!FAccount->Fresh)
      for (int type : {9, 13, 12, 10, 11}) ScanOutlookFolder(*FAccount, type);
    ProcessOutlookQueue(*FAccount);
    ProcessGroupwareItems(*FAccount);
    FAccount->Logout();
    platform::outlook::PumpOutlookEvents();
  }

  Variant Folder(const std::string& entryId) { return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)}); }
  // The items of an Outlook folder by the text that names them (prop, or
  // for contacts and lists when prop is nullptr: FileAs or the list's name).
  std::multiset<std::string> OutlookNames(const std::string& folderId, const char* prop) {
    std::multiset<std::string> names;
    Variant items = Folder(folderId).Get("Items");
    for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
      Variant item = items.Call("Item", {Variant(i)});
      // Contacts by FileAs, lists by their name.
      const char* p = prop ? prop : item.Get("Class").ToInt() == 40 ? "FileAs" : "Subject";
      names.insert(item.Get(p).ToUTF8());
    }
    return names;
  }
  // The server's items by class letter and title.
  std::multiset<std::string> ServerNames() {
    return FServer->WithStore([](GWStore& s) {
      std::multiset<std::string> names;
      auto& g = *s.FindGroup("G1");
      for (auto& [id, e] : g.Events) names.insert(e.Fields.Get("EvnClass") + ":" + e.Fields.Get("EvnTitle"));
      for (auto& [id, c] : g.Contacts) names.insert(c.Fields.Get("ItmClass") + ":" + c.Fields.Get("ItmClassifyAs"));
      return names;
    });
  }
  int IndexCount() {
    int n = 0;
    TItemObject r;
    for (bool more = FAccount->Index->First(kkEntryID, r); more; more = FAccount->Index->Next(kkEntryID, r)) ++n;
    return n;
  }

  // One item of every kind on each side.
  void MakeItems() {
  // Outlook side: one item of every kind.
    auto add = [&](const std::string& folder, std::initializer_list<std::pair<const char*, Variant>> props,
                   int type = -1) {
      Variant items = Folder(folder).Get("Items");
      Variant item = type < 0 ? items.Call("Add") : items.Call("Add", {Variant(type)});
      for (auto& [k, v] : props) item.Put(k, v);
      item.Call("Save");
    };
    const double start = platform::EncodeDate(2026, 3, 4) + platform::EncodeTime(10, 0, 0, 0);
    add(FAccount->CalendarEntryID, {{"Subject", Variant("Outlook meeting")}, {"Start", Variant::Date(start)}});
    add(FAccount->TaskEntryID, {{"Subject", Variant("Outlook task")}});
    add(FAccount->NoteEntryID, {{"Body", Variant("Outlook note")}});
    add(FAccount->JournalEntryID, {{"Subject", Variant("Outlook call")}, {"Start", Variant::Date(start)}});
    add(FAccount->ContactEntryID, {{"FirstName", Variant("Olga")}, {"LastName", Variant("Out")}});
    add(FAccount->ContactEntryID, {{"DLName", Variant("Outlook list")}}, 7);
  
    // Server side: one item of every kind made by another client.
    gwserver::GWOtherClient other(*FServer, "G1");
    const std::string jdn = "2461104";  // 2026-03-04
    other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Server meeting"}, {"EvnStartDate", jdn}, {"EvnStartTime", "600"},
                    {"EvnEndDate", jdn}, {"EvnEndTime", "660"}});
    other.AddEvent({{"EvnClass", "T"}, {"EvnTitle", "Server task"}});
    other.AddEvent({{"EvnClass", "N"}, {"EvnTitle", "Server note"}});
    other.AddEvent({{"EvnClass", "J"}, {"EvnTitle", "Server call"}, {"EvnStartDate", jdn}, {"EvnStartTime", "600"},
                    {"EvnEndDate", jdn}, {"EvnEndTime", "630"}});
    other.AddContact({{"ItmClass", "C"}, {"ItmClassifyAs", "Srv, Sam"}, {"ItmFirstName", "Sam"}, {"ItmSurname", "Srv"}});
    other.AddContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Server list"}, {"ItmTitle", "Server list"}});
  }
  // Every item once on each side, one index record per pair, an empty queue.
  void ExpectBothSidesEqual() {

    EXPECT_EQ((std::multiset<std::string>{"Outlook meeting", "Server meeting"}),
              OutlookNames(FAccount->CalendarEntryID, "Subject"));
    EXPECT_EQ((std::multiset<std::string>{"Outlook task", "Server task"}), OutlookNames(FAccount->TaskEntryID, "Subject"));
    EXPECT_EQ((std::multiset<std::string>{"Outlook call", "Server call"}),
              OutlookNames(FAccount->JournalEntryID, "Subject"));
    EXPECT_EQ((std::multiset<std::string>{"Out, Olga", "Outlook list", "Server list", "Srv, Sam"}),
              OutlookNames(FAccount->ContactEntryID, nullptr));
    EXPECT_EQ(2u, OutlookNames(FAccount->NoteEntryID, "Body").size());
    const std::multiset<std::string> server = ServerNames();
    for (const char* name : {"E:Outlook meeting", "E:Server meeting", "T:Outlook task", "T:Server task", "J:Outlook call",
                             "J:Server call", "C:Out, Olga", "C:Srv, Sam", "L:Outlook list", "L:Server list"})
      EXPECT_EQ(1u, server.count(name)) << name;
    EXPECT_EQ(12u, server.size());
    EXPECT_EQ(12, IndexCount());
    EXPECT_EQ(0, FAccount->Queue->Count()) << [&] {
      std::string q;
      TItemObject r;
      for (bool more = FAccount->Queue->First(kkEntryID, r); more; more = FAccount->Queue->Next(kkEntryID, r))
        q += FormatItemLine(r.EntryID, r.GroupwareID, r.Counter, r.FolderType) + "\n";
      return q;
    }();
  }

  std::unique_ptr<test::FakeClock> FClock;
  std::unique_ptr<test::FixedTimeZone> FZone;
  std::unique_ptr<GWServer> FServer;
  TUserSetting* FAccount = nullptr;
};

TEST_F(EnginePhasesTest, EveryKindSyncsBothWaysAndASecondRunSendsNoItemCommand) {
  MakeItems();
  Run();
  ExpectBothSidesEqual();

  // A second run with no change sends no item command: nothing but what a
  // bare login and logout send, the lists and keep-alives.
  FServer->ClearReceived();
  ASSERT_TRUE(FAccount->Login(false));
  FAccount->Logout();
  std::set<std::string> allowed{"geteventlist", "getcontactlist", "getfolderlist", "noop"};
  for (const auto& r : FServer->Commands()) allowed.insert(r.Command);
  FServer->ClearReceived();
  Run();
  for (const auto& r : FServer->Commands()) EXPECT_TRUE(allowed.count(r.Command)) << r.Command;
  EXPECT_EQ(12, IndexCount());
  EXPECT_EQ(12u, ServerNames().size());
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// A fault at command N of the first run (the connection closed before or
// after the server applied the command, or the command refused with ERR);
// then clean runs until nothing changes. Both sides must end as a run
// without the fault leaves them: every item once, nothing lost or doubled.
class EnginePhasesFaultTest : public EnginePhasesTest,
                              public ::testing::WithParamInterface<std::tuple<gwserver::GWCommandFault, int>> {};

TEST_P(EnginePhasesFaultTest, AFaultAtAnyCommandLosesAndDoublesNothing) {
  const auto [fault, n] = GetParam();
  MakeItems();
  gwserver::GWFaults plan;
  plan.FaultCommand = n;
  plan.CommandFault = fault;
  FServer->SetFaults(plan);
  Run();
  FServer->SetFaults(gwserver::GWFaults{});
  for (int run = 0; run < 3; ++run) Run();
  ExpectBothSidesEqual();
  if (::testing::Test::HasFailure()) std::cerr << test::ReadFileBytes(FRoot.File("debug.log"));
}

std::string FaultName(const ::testing::TestParamInfo<std::tuple<gwserver::GWCommandFault, int>>& info) {
  static const char* const names[] = {"None", "CloseBefore", "CloseAfter", "Err", "AnswerLate"};
  return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "At" + std::to_string(std::get<1>(info.param));
}

// A spread of command numbers over the first run (login, the queue's
// creates with their sub-records, the lists, the downloads, logout); with
// QZ_FAULT_SWEEP set (make test-faults) every number up to 160 and the late
// answer too.
std::vector<int> FaultCommands() {
  if (!std::getenv("QZ_FAULT_SWEEP")) return {1, 4, 9, 15, 22, 30, 39, 49, 60, 72, 85, 99, 114};
  std::vector<int> all;
  for (int n = 1; n <= 160; ++n) all.push_back(n);
  return all;
}
std::vector<gwserver::GWCommandFault> FaultKinds() {
  std::vector<gwserver::GWCommandFault> kinds{gwserver::GWCommandFault::CloseBefore,
                                              gwserver::GWCommandFault::CloseAfter, gwserver::GWCommandFault::Err};
  if (std::getenv("QZ_FAULT_SWEEP")) kinds.push_back(gwserver::GWCommandFault::AnswerLate);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Spread, EnginePhasesFaultTest,
                         ::testing::Combine(::testing::ValuesIn(FaultKinds()), ::testing::ValuesIn(FaultCommands())),
                         FaultName);

}  // namespace
}  // namespace qz
