// The demonstration's scenario run through StartSynchronization as the
// add-in starts it, on Outlook's thread (Multithread off) and on a worker
// (Multithread on, Outlook's thread serving its messages meanwhile): a fresh
// account over Outlook folders and a server group that each hold an item of
// every kind; then, with the add-in loaded, an edit, an add and a delete in
// Outlook and a change, an add and a delete by another client of the server;
// after the second run both sides hold the same items, each once; a third
// run without changes sends no item command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using gwserver::GWServer;
using gwserver::GWStore;
using platform::Variant;
namespace ol = platform::outlook;

// An item as both sides name it: kind letter and title.
using Names = std::multiset<std::string>;

class SyncScenarioTest : public test::SettingsFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    FClock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    FZone = std::make_unique<test::FixedTimeZone>(0);
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::RegisterSafeItemClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    ol::SetOutlookOwnerThread();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);  // Outlook's thread
    HostOutlook = platform::CreateOleObject("Outlook.Application");
    ASSERT_TRUE(AddinLogon(HostOutlook));

    FServer = std::make_unique<GWServer>();
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
    WriteCfg(std::string("[Global]\r\nMultithread=") + (GetParam() ? "1" : "0") +
             "\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1:" +
             std::to_string(FServer->Port()) + "\r\nAutoStart=1\r\nDoJournal=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(1, UserSettings->Count());
    FAccount = Account(0);
    ASSERT_TRUE(FAccount->Fresh);  // its store and folders were made by the load
    FAccount->Pass = "pw";
  }
  void TearDown() override {
    StopSynchronization();  // no worker outlives the test
    ResetSettings();        // frees the account and its sinks while Outlook is still there
    SaveAndLogoff();
    HostOutlook = Variant();
    platform::CoUninitialize();
    FolderMapHooks() = TFolderMapHooks{};
    SessionControlHooks() = TSessionControlHooks{};
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    if (FServer) FServer->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    FZone.reset();
    FClock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }

  static bool RunEnded() {
    TGlobalLockGuard lock(lkGeneral);
    return GlobalSettings.LastSync != 0 && !GlobalSettings.SyncBusy;
  }
  // One run as the add-in's menu starts it; with a worker, Outlook's thread
  // serves its messages (and the Outlook events the worker raised) until
  // the run has ended.
  void Run() {
    {
      TGlobalLockGuard lock(lkGeneral);
      GlobalSettings.LastSync = 0;
    }
    ASSERT_TRUE(StartSynchronization(""));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a broken run only
    while (!RunEnded()) {
      ASSERT_TRUE(GetParam()) << "a run on this thread has ended when it returns";
      platform::ProcessMessages();
      ASSERT_LT(std::chrono::steady_clock::now(), bound) << "the run did not end";
      std::this_thread::yield();
    }
    platform::ProcessMessages();
  }

  Variant Folder(const std::string& entryId) { return ThreadNamespace.Call("GetFolderFromID", {Variant(entryId)}); }
  std::string Add(const std::string& folder, std::initializer_list<std::pair<const char*, Variant>> props,
                  int type = -1) {
    Variant items = Folder(folder).Get("Items");
    Variant item = type < 0 ? items.Call("Add") : items.Call("Add", {Variant(type)});
    for (auto& [k, v] : props) item.Put(k, v);
    item.Call("Save");
    return item.Get("EntryID").ToUTF8();
  }
  Variant Item(const std::string& folder, const std::string& subject) {
    Variant items = Folder(folder).Get("Items");
    for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
      Variant item = items.Call("Item", {Variant(i)});
      if (item.Get("Subject").ToUTF8() == subject) return item;
    }
    ADD_FAILURE() << "no item " << subject;
    return Variant();
  }

  // Outlook's items of the account as "kind letter:title" (contacts by FileAs).
  Names OutlookNames() {
    static const std::map<int, const char*> kinds{{26, "E"}, {48, "T"}, {44, "N"}, {42, "J"}, {40, "C"}, {69, "L"}};
    Names names;
    for (const std::string* folder : {&FAccount->CalendarEntryID, &FAccount->TaskEntryID, &FAccount->NoteEntryID,
                                      &FAccount->JournalEntryID, &FAccount->ContactEntryID}) {
      Variant items = Folder(*folder).Get("Items");
      for (int i = 1; i <= items.Get("Count").ToInt(); ++i) {
        Variant item = items.Call("Item", {Variant(i)});
        const int cls = item.Get("Class").ToInt();
        const auto kind = kinds.find(cls);
        names.insert(std::string(kind == kinds.end() ? "?" : kind->second) + ":" +
                     item.Get(cls == 40 ? "FileAs" : "Subject").ToUTF8());
      }
    }
    return names;
  }
  // The server's items by the class the client sent and their title.
  Names ServerNames() {
    return FServer->WithStore([](GWStore& s) {
      Names names;
      auto& g = *s.FindGroup("G1");
      for (auto& [id, e] : g.Events) names.insert(e.Fields.Get("EvnClass") + ":" + e.Fields.Get("EvnTitle"));
      for (auto& [id, c] : g.Contacts) names.insert(c.Fields.Get("ItmClass") + ":" + c.Fields.Get("ItmClassifyAs"));
      return names;
    });
  }

  std::unique_ptr<test::FakeClock> FClock;
  std::unique_ptr<test::FixedTimeZone> FZone;
  std::unique_ptr<GWServer> FServer;
  TUserSetting* FAccount = nullptr;
};

TEST_P(SyncScenarioTest, ChangesOnBothSidesMeetAndAQuietRunSendsNoItemCommand) {
  // Outlook: one item of every kind in the account's folders.
  const double start = platform::EncodeDate(2026, 3, 5) + platform::EncodeTime(14, 0, 0, 0);
  Add(FAccount->CalendarEntryID, {{"Subject", Variant("Outlook budget review")}, {"Start", Variant::Date(start)}});
  Add(FAccount->TaskEntryID, {{"Subject", Variant("Outlook task")}});
  Add(FAccount->NoteEntryID, {{"Body", Variant("Outlook note")}});
  Add(FAccount->JournalEntryID, {{"Subject", Variant("Outlook call")}, {"Start", Variant::Date(start)}});
  Add(FAccount->ContactEntryID, {{"FirstName", Variant("Olga")}, {"LastName", Variant("Outlook")}});
  Add(FAccount->ContactEntryID, {{"DLName", Variant("Outlook list")}}, 7);

  // The server: one item of every kind made by another client.
  gwserver::GWOtherClient other(*FServer, "G1");
  const std::string jdn = "2461104";  // 2026-03-04
  other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Server meeting"}, {"EvnStartDate", jdn}, {"EvnStartTime", "600"},
                  {"EvnEndDate", jdn}, {"EvnEndTime", "660"}});
  other.AddEvent({{"EvnClass", "T"}, {"EvnTitle", "Server task"}});
  const std::string note = other.AddEvent({{"EvnClass", "N"}, {"EvnTitle", "Server note"}});
  FServer->WithStore([&](GWStore& s) { return s.FindGroup("G1")->Events[note].NoteText = "Server note"; });
  const std::string call = other.AddEvent({{"EvnClass", "J"}, {"EvnTitle", "Server call"}, {"EvnStartDate", jdn},
                                           {"EvnStartTime", "540"}, {"EvnEndDate", jdn}, {"EvnEndTime", "570"}});
  const std::string sam =
      other.AddContact({{"ItmClass", "C"}, {"ItmClassifyAs", "Server, Sam"}, {"ItmFirstName", "Sam"},
                        {"ItmSurname", "Server"}});
  other.AddContact({{"ItmClass", "L"}, {"ItmClassifyAs", "Server list"}, {"ItmTitle", "Server list"}});

  // The account's first run fetches the server's items; the Outlook items
  // that match none wait for the next run's scan.
  Run();
  EXPECT_FALSE(FAccount->Fresh);
  const Names outlookOnly{"E:Outlook budget review", "T:Outlook task", "N:Outlook note", "J:Outlook call",
                          "C:Outlook, Olga",         "L:Outlook list"};
  const Names serverOnly{"E:Server meeting", "T:Server task", "N:Server note", "J:Server call", "C:Server, Sam",
                         "L:Server list"};
  Names both = outlookOnly;
  both.insert(serverOnly.begin(), serverOnly.end());
  EXPECT_EQ(both, OutlookNames());

  // Changes on both sides while the add-in is loaded.
  Variant meeting = Item(FAccount->CalendarEntryID, "Server meeting");
  meeting.Put("Subject", Variant("Server meeting (room 4)"));
  meeting.Call("Save");
  Add(FAccount->TaskEntryID, {{"Subject", Variant("Outlook task 2")}});
  Item(FAccount->NoteEntryID, "Server note").Call("Delete");
  ASSERT_TRUE(other.Change(sam, {{"ItmClassifyAs", "Server, Samuel"}, {"ItmFirstName", "Samuel"}}));
  ASSERT_TRUE(other.Delete(call));
  other.AddEvent({{"EvnClass", "E"}, {"EvnTitle", "Server review"}, {"EvnStartDate", jdn}, {"EvnStartTime", "720"},
                  {"EvnEndDate", jdn}, {"EvnEndTime", "780"}});
  platform::ProcessMessages();

  Run();
  const Names expected{"E:Outlook budget review", "T:Outlook task",  "N:Outlook note", "J:Outlook call",
                       "C:Outlook, Olga",         "L:Outlook list",  "T:Outlook task 2",
                       "E:Server meeting (room 4)", "T:Server task", "C:Server, Samuel", "L:Server list",
                       "E:Server review"};
  EXPECT_EQ(expected, OutlookNames());
  EXPECT_EQ(expected, ServerNames());

  // A third run without changes sends nothing but what a bare login and
  // logout send, and the lists: the engine's own writes of the second run,
  // on Outlook's thread or on a worker, do not come back as changes.
  FServer->ClearReceived();
  ASSERT_TRUE(FAccount->Login(false));
  FAccount->Logout();
  std::set<std::string> allowed{"geteventlist", "getcontactlist", "getfolderlist", "noop"};
  for (const auto& r : FServer->Commands()) allowed.insert(r.Command);
  FServer->ClearReceived();
  Run();
  for (const auto& r : FServer->Commands())
    EXPECT_TRUE(allowed.count(r.Command)) << r.Command << " " << r.Params[1] << " " << r.Params[2];
  EXPECT_EQ(expected, OutlookNames());
  EXPECT_EQ(expected, ServerNames());
}

INSTANTIATE_TEST_SUITE_P(OnOutlooksThreadAndOnAWorker, SyncScenarioTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multithread") : std::string("SingleThread");
                         });

}  // namespace
}  // namespace qz
