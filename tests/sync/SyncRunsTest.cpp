// Synchronisation runs over the Outlook stand-in and the loopback groupware
// server, with the engine's phases recording their calls: which phases each
// account runs for each filter and account switch, the per-account
// numbering, the folder-map error box, exceptions inside and outside the
// phase guards, runs that do not start, simultaneous starts, LastSync,
// worker threads (a failed MAPI logon, twenty runs that leave nothing
// behind) and a shutdown that meets a worker at its password prompt.
#include "sync/SyncControlUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "base/StringUnit.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/ModalDriver.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/rtl/DateUtils.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/PassFormUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncHooksUnit.h"
#include "sync/uOutlookEvents.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;
using gwserver::GWServer;
using gwserver::GWStore;

const char* const kEmails[] = {"a@x.org", "b@x.org", "c@x.org"};
const char* const kAllScans = "S9 S13 S12 S10 S11";

// Waits for a condition another thread brings about; the bound only ends a
// broken test. With Pump the waiting thread serves its messages meanwhile.
template <class P>
bool WaitUntil(P done, bool pump = true) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (pump) platform::ProcessMessages();
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Busy() { return std::atomic_ref<bool>(GlobalSettings.SyncBusy).load(); }

class SyncRunsTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    FClock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    ol::SetOutlookOwnerThread();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);  // Outlook's thread
    HostOutlook = platform::CreateOleObject("Outlook.Application");
    ASSERT_TRUE(AddinLogon(HostOutlook));

    FServer = std::make_unique<GWServer>();
    FServer->WithStore([](GWStore& s) {
      int n = 0;
      for (const char* email : kEmails) {
        s.AddUser(email, "pw");
        s.AddGroup("G" + std::to_string(++n), email).Title = email;
      }
      return 0;
    });
    ASSERT_TRUE(FServer->Start());

    std::string cfg = "[Global]\r\nLogging=1\r\nMultithread=0\r\nAccountList=a@x.org;b@x.org;c@x.org;\r\n";
    for (const char* email : kEmails)
      cfg += std::string("[") + email + "]\r\nEmail=" + email + "\r\nServer=127.0.0.1\r\nAutoStart=1\r\n";
    WriteCfg(cfg);
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(3, UserSettings->Count());
    for (int i = 0; i < 3; ++i) {
      TUserSetting& a = *Account(i);
      ASSERT_EQ(a.Section, kEmails[i]);
      ASSERT_FALSE(a.MAPIStoreID.empty());
      a.Pass = "pw";
      a.Server = "127.0.0.1:" + std::to_string(FServer->Port());
      Configure(a, Switches{});
    }

    SyncPhases().ScanOutlookFolder = [this](TUserSetting& s, int32_t type) { Record(s, "S" + std::to_string(type)); };
    SyncPhases().ProcessOutlookQueue = [this](TUserSetting& s) { Record(s, "Q"); };
    SyncPhases().ProcessGroupwareItems = [this](TUserSetting& s) { Record(s, "G"); };
  }

  void TearDown() override {
    StopSynchronization();  // no worker outlives the test
    SyncPhases() = TSyncPhases{};
    OutlookWindow = nullptr;
    ResetSettings();  // frees the accounts and their sinks while Outlook is still there
    SaveAndLogoff();
    HostOutlook = Variant();
    platform::CoUninitialize();
    FolderMapHooks() = TFolderMapHooks{};
    SessionControlHooks() = TSessionControlHooks{};
    ol::ClearMAPIFaults();
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    if (FServer) FServer->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    FClock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }

  // An account's switches for one case.
  struct Switches {
    bool Inactive = false;
    bool Fresh = false;
    bool To = true;
    bool From = true;
    const char* Kinds = "ETNCJ";  // events, tasks, notes, contacts, journal
  };
  static void Configure(TUserSetting& a, const Switches& s) {
    a.Inactive = s.Inactive;
    a.Fresh = s.Fresh;
    a.SynchroToServer = s.To;
    a.SynchroFromServer = s.From;
    const std::string kinds = s.Kinds;
    a.DoEvents = kinds.find('E') != std::string::npos;
    a.DoTasks = kinds.find('T') != std::string::npos;
    a.DoNotes = kinds.find('N') != std::string::npos;
    a.Contacts = kinds.find('C') != std::string::npos;
    a.DoJournal = kinds.find('J') != std::string::npos;
  }

  // ---- the phases' record ----
  void Record(TUserSetting& s, const std::string& phase) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FCalls.push_back(s.Email + " " + phase);
    }
    if (FOnPhase) FOnPhase(s, phase);
  }
  // The phases one account ran, in order ("S9 S13 Q G").
  std::string Phases(const std::string& email) {
    std::lock_guard<std::mutex> guard(FLock);
    std::string r;
    for (const std::string& c : FCalls)
      if (c.compare(0, email.size() + 1, email + " ") == 0) r += (r.empty() ? "" : " ") + c.substr(email.size() + 1);
    return r;
  }
  size_t CallCount(const std::string& call) {
    std::lock_guard<std::mutex> guard(FLock);
    return static_cast<size_t>(std::count(FCalls.begin(), FCalls.end(), call));
  }
  void ClearRecord() {
    std::lock_guard<std::mutex> guard(FLock);
    FCalls.clear();
    unlink(FLog.c_str());
    FServer->ClearReceived();
    Boxes.Clear();
  }

  // ---- the debug log ----
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    const std::string text = test::ReadFileBytes(FLog);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }
  size_t LogCount(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : LogLines()) n += l == line ? 1 : 0;
    return n;
  }
  bool LogHas(const std::string& part) const { return test::ReadFileBytes(FLog).find(part) != std::string::npos; }
  // The numbers of the "Synchronizing n." lines.
  std::vector<int> Numbers() const {
    std::vector<int> numbers;
    for (const std::string& l : LogLines())
      if (l.rfind("Synchronizing ", 0) == 0 && l.find(". ") != std::string::npos && l.find('[') > l.find(". "))
        numbers.push_back(std::stoi(l.substr(14)));
    return numbers;
  }
  size_t ServerCommands(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : FServer->Commands()) n += c.Command == name ? 1 : 0;
    return n;
  }

  // Waits of the shutdown advance it instead of taking time.
  std::unique_ptr<test::FakeClock> FClock;
  std::string FLog;
  std::unique_ptr<GWServer> FServer;
  std::mutex FLock;
  std::vector<std::string> FCalls;
  std::function<void(TUserSetting&, const std::string&)> FOnPhase;
};

TEST_F(SyncRunsTest, TheFilterAndTheSwitchesChooseEachAccountsPhases) {
  const Switches on{};
  Switches toOnly;
  toOnly.From = false;
  Switches fromOnly;
  fromOnly.To = false;
  Switches neither;
  neither.To = neither.From = false;
  Switches fresh;
  fresh.Fresh = true;
  Switches inactive;
  inactive.Inactive = true;
  Switches tasksAndJournal = toOnly;
  tasksAndJournal.Kinds = "TJ";
  Switches notesOnly;
  notesOnly.Kinds = "N";

  const std::string all = kAllScans;
  const struct Case {
    const char* Filter;
    Switches Accounts[3];
    std::string Expected[3];
    std::vector<int> Numbers;
    size_t Logins;
  } cases[] = {
      {"", {on, tasksAndJournal, fromOnly}, {all + " Q G", "S13 S11 Q", "G"}, {1, 2, 3}, 3},
      // "T" sends Outlook's side whatever SynchroToServer says; a fresh account is not scanned.
      {"T", {on, fromOnly, fresh}, {all + " Q", all + " Q", "Q"}, {1, 2, 3}, 3},
      // "F" takes the server's side whatever SynchroFromServer says.
      {"F", {on, toOnly, neither}, {"G", "G", "G"}, {1, 2, 3}, 3},
      // An inactive account keeps its number.
      {"", {inactive, fresh, notesOnly}, {"", "Q G", "S12 Q G"}, {2, 3}, 2},
      // An account's section: that account only, as the empty filter runs it.
      {"b@x.org", {on, toOnly, on}, {"", all + " Q", ""}, {1, 2, 3}, 1},
      // The letters compare exactly: "t" selects no phase.
      {"t", {on, on, on}, {"", "", ""}, {1, 2, 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("filter '") + c.Filter + "'");
    ClearRecord();
    for (int i = 0; i < 3; ++i) Configure(*Account(i), c.Accounts[i]);
    ASSERT_TRUE(StartSynchronization(c.Filter));  // Multithread off: the run happens here
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Phases(kEmails[i]), c.Expected[i]) << kEmails[i];
    EXPECT_EQ(Numbers(), c.Numbers);
    EXPECT_EQ(LogCount("Logged in"), c.Logins);
    EXPECT_EQ(LogCount("Logged out"), c.Logins);
    EXPECT_EQ(ServerCommands("logoutuser"), c.Logins);
    EXPECT_EQ(LogCount("Synchronizing accounts [3]"), 1u);
    EXPECT_TRUE(Boxes.Calls().empty());
    EXPECT_FALSE(GlobalSettings.SyncBusy);
  }
  // The account line as logged.
  EXPECT_TRUE(LogHas("Synchronizing 2. b@x.org/ [" + Account(1)->MAPIStoreID + "]\r\n"));
  EXPECT_TRUE(LogHas("Checking items added and deleted in Outlook [0]\r\nProcessing Outlook queue\r\n"
                     "Processing Groupware queue\r\n"));
}

TEST_F(SyncRunsTest, AFolderMapFailureShowsItsBoxEvenWhenSilent) {
  OutlookWindow = reinterpret_cast<platform::HWND>(0x4711);
  Account(1)->MAPIEntryID = "00112233";
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "Silent" : "not Silent");
    ClearRecord();
    GlobalSettings.Silent = silent;
    ASSERT_TRUE(SynchronizeAllAccounts(""));
    ASSERT_EQ(Boxes.Calls().size(), 1u);
    const platform::TMessageBoxCall box = Boxes.Calls()[0];
    EXPECT_EQ(Boxes.Texts()[0],
              "Folder object synchronization IDs error for 'b@x.org'. Please, remove the personal folder with the "
              "account settings and add the account again in the Accounts section.");
    EXPECT_EQ(box.Caption, u"Tulvo Vavodez Ozazudizu Error");
    EXPECT_EQ(box.Style, platform::MB_OK | platform::MB_ICONERROR | platform::MB_TASKMODAL);
    EXPECT_EQ(box.Owner, OutlookWindow);
    // The account is passed over, the run goes on.
    EXPECT_EQ(Phases("b@x.org"), "");
    EXPECT_EQ(Phases("c@x.org"), std::string(kAllScans) + " Q G");
    EXPECT_EQ(ServerCommands("logoutuser"), 2u);
  }
}

TEST_F(SyncRunsTest, ExceptionsInsideThePhasesStillEndWithALogout) {
  const struct Case {
    const char* Throws;  // the phase of a@x.org that raises
    const char* Expected;
  } cases[] = {
      {"S13", "S9 S13"},                        // the scan ends block A: no queue, no server phase
      {"Q", "S9 S13 S12 S10 S11 Q G"},          // the server phase still runs
      {"G", "S9 S13 S12 S10 S11 Q G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Throws);
    ClearRecord();
    FOnPhase = [&c](TUserSetting& s, const std::string& phase) {
      if (s.Email == "a@x.org" && phase == c.Throws) throw platform::Exception("phase failed");
    };
    ASSERT_TRUE(SynchronizeAllAccounts(""));
    EXPECT_EQ(Phases("a@x.org"), c.Expected);
    EXPECT_EQ(Phases("b@x.org"), std::string(kAllScans) + " Q G");
    EXPECT_EQ(LogCount("Logged out"), 3u);
    EXPECT_EQ(ServerCommands("logoutuser"), 3u);
    EXPECT_EQ(LogCount("Error: phase failed"), 1u);
  }
}

// A box driver whose answer raises: an exception outside the phase guards.
class RaisingBoxes : public platform::TMessageBoxDriver {
 public:
  int Answer(const platform::TMessageBoxCall&) override { throw platform::Exception("no box today"); }
};

TEST_F(SyncRunsTest, AnExceptionOutsideThePhasesEndsThePassButNotTheRun) {
  RaisingBoxes raising;
  platform::TMessageBoxDriverScope scope(&raising);
  Account(1)->MAPIEntryID = "00112233";
  GlobalSettings.LastSync = 0;
  ASSERT_EQ(0, unlink(CfgPath().c_str()));

  EXPECT_TRUE(SynchronizeAllAccounts(""));
  EXPECT_EQ(Phases("a@x.org"), std::string(kAllScans) + " Q G");
  EXPECT_EQ(Phases("c@x.org"), "");  // the pass ended at b@x.org's box
  EXPECT_EQ(Numbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(LogCount("Error: no box today"), 1u);
  // Steps 8 and 9 ran: saved, stamped, free for the next run.
  EXPECT_EQ(0, access(CfgPath().c_str(), F_OK));
  EXPECT_EQ(GlobalSettings.LastSync, platform::Now());
  EXPECT_FALSE(GlobalSettings.SyncBusy);
  Account(1)->MAPIEntryID.clear();
}

TEST_F(SyncRunsTest, RunsThatDoNotStart) {
  const struct Case {
    const char* Name;
    std::function<void()> Arrange;
    bool Logging;
    std::vector<std::string> Logged;
  } cases[] = {
      {"Outlook's thread not logged on", [] { AddinLoggedOn = false; }, true, {}},
      {"no accounts", [] { UserSettings->Clear(); }, true, {}},
      {"a run busy", [] { GlobalSettings.SyncBusy = true; }, true, {}},
      // Written whatever Logging says.
      {"stop requested", [] { GlobalSettings.StopRequested = true; }, false, {"Synchronization skipped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearRecord();
    // Kept aside so that the case can empty the list.
    std::vector<platform::TObject*> accounts;
    for (int i = 0; i < UserSettings->Count(); ++i) accounts.push_back(UserSettings->Get(i));
    GlobalSettings.Logging = c.Logging;
    GlobalSettings.LastSync = 1.5;
    c.Arrange();

    EXPECT_FALSE(StartSynchronization(""));  // Multithread off
    EXPECT_FALSE(SynchronizeAllAccounts(""));
    EXPECT_EQ(LogLines(), c.Logged);
    EXPECT_TRUE(Boxes.Calls().empty());
    EXPECT_EQ(FCalls.size(), 0u);
    EXPECT_EQ(FServer->Accepted(), 0);
    EXPECT_EQ(GlobalSettings.LastSync, 1.5);

    AddinLoggedOn = true;
    if (UserSettings->Count() == 0)
      for (platform::TObject* a : accounts) UserSettings->Add(a);
    GlobalSettings.SyncBusy = GlobalSettings.StopRequested = false;
  }
}

TEST_F(SyncRunsTest, LastSyncIsTheEndOfTheRun) {
  const platform::TDateTime start = platform::Now();
  FOnPhase = [](TUserSetting&, const std::string& phase) {
    if (phase == "G") platform::AdvanceFakeClock(90000);
  };
  ASSERT_TRUE(SynchronizeAllAccounts(""));
  EXPECT_EQ(GlobalSettings.LastSync, platform::Now());
  EXPECT_NEAR((GlobalSettings.LastSync - start) * 86400.0, 270.0, 0.5);
}

TEST_F(SyncRunsTest, OfTwoSimultaneousStartsOneRunsAndTheOtherIsSkipped) {
  GlobalSettings.Multithread = true;
  // Both workers pass the quick test and meet at the lock.
  EnterGlobalLock(lkGeneral);
  ASSERT_TRUE(StartSynchronization(""));
  ASSERT_TRUE(StartSynchronization(""));
  EXPECT_EQ(LiveSynchronizationThreads(), 2);
  const bool met = WaitUntil([this] { return LogCount("Synchronizing accounts [3]") == 2; });
  LeaveGlobalLock(lkGeneral);
  ASSERT_TRUE(met);

  ASSERT_TRUE(WaitUntil([this] { return CallCount("c@x.org G") == 1 && LogCount("Synchronization skipped") == 1; }));
  EXPECT_TRUE(StopSynchronization());
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
  EXPECT_EQ(LogCount("Synchronization skipped"), 1u);
  for (const char* email : kEmails) EXPECT_EQ(Phases(email), std::string(kAllScans) + " Q G") << email;
  EXPECT_EQ(LogCount("Logging to MAPI"), 2u);
  EXPECT_EQ(LogCount("Logging out from MAPI"), 2u);
  EXPECT_FALSE(GlobalSettings.SyncBusy);
  // After the stop no run starts.
  EXPECT_FALSE(StartSynchronization(""));
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
}

TEST_F(SyncRunsTest, AnAccountsRunForgetsTheEnginesNotedWrites) {
  TUserSetting& a = *Account(0);
  std::string id;
  {
    Variant item = ThreadNamespace.Call("GetFolderFromID", {Variant(a.CalendarEntryID)}).Get("Items").Call("Add");
    item.Put("Subject", Variant("from the server"));
    item.Call("Save");
    id = item.Get("EntryID").ToUTF8();
  }
  TItemObject record;
  record.EntryID = id;
  record.GroupwareID = "g1";
  record.Counter = "4";
  record.FolderType = "9";
  a.Index->Put(id, record, kkEntryID);
  a.Queue->Clear();
  // The engine saves the item on a worker and notes it; the echo waits for Outlook's thread.
  auto engineWrite = [&a, &id](const char* body) {
    std::thread engine([&] {
      ASSERT_TRUE(OutlookLogon(true, Variant()));
      Variant item = ThreadNamespace.Call("GetItemFromID", {Variant(id)});
      item.Put("Body", Variant(body));
      item.Call("Save");
      NoteOwnWrite(a, item);
      item = Variant();
      OutlookLogon(false, Variant());
    });
    engine.join();
  };

  engineWrite("first");
  ol::PumpOutlookEvents();
  EXPECT_EQ(a.Queue->Count(), 0);  // its own write

  engineWrite("second");
  ASSERT_TRUE(SynchronizeAllAccounts("F"));
  ol::PumpOutlookEvents();
  EXPECT_EQ(a.Queue->Count(), 1);  // the notes went when a@x.org's run began
}

struct Counts {
  int64_t Com, Mapi, Sessions, Objects;
  bool operator==(const Counts&) const = default;
};
Counts CountsNow() {
  return Counts{platform::ComInitializedTotal(), ol::MAPIInitializedTotal(), ol::LiveMAPISessions(),
                platform::LiveComObjects()};
}

TEST_F(SyncRunsTest, TwentyWorkerRunsLeaveNothingBehind) {
  GlobalSettings.Multithread = true;
  GlobalSettings.Logging = false;
  // A first run, then the state it leaves as the measure.
  ASSERT_TRUE(StartSynchronization(""));
  ASSERT_TRUE(WaitUntil([this] { return CallCount("c@x.org G") == 1; }));
  StopSynchronization();
  GlobalSettings.StopRequested = false;
  const Counts before = CountsNow();

  for (size_t run = 2; run <= 20; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(StartSynchronization(""));
    ASSERT_TRUE(WaitUntil([&] { return CallCount("c@x.org G") == run && !Busy(); }));
    // A finished worker is released by the next start.
    EXPECT_LE(LiveSynchronizationThreads(), 2);
  }
  StopSynchronization();
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
  EXPECT_EQ(CountsNow(), before);
  EXPECT_EQ(ServerCommands("logoutuser"), 60u);
  EXPECT_EQ(FServer->WithStore([](GWStore& s) { return s.Sessions.size(); }), 0u);
}

TEST_F(SyncRunsTest, AWorkerWithoutMAPIRunsNothingAndShowsNoBox) {
  GlobalSettings.Multithread = true;
  const Counts before = CountsNow();
  ol::SetMAPILogonFault(platform::MAPI_E_LOGON_FAILED);
  ASSERT_TRUE(StartSynchronization(""));
  EXPECT_TRUE(StopSynchronization());
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
  EXPECT_TRUE(LogHas("Error: MAPILogonEx"));
  EXPECT_FALSE(LogHas("Synchronizing"));
  EXPECT_TRUE(Boxes.Calls().empty());
  EXPECT_EQ(FCalls.size(), 0u);
  EXPECT_EQ(FServer->Accepted(), 0);
  EXPECT_FALSE(GlobalSettings.SyncBusy);
  EXPECT_EQ(CountsNow(), before);
}

TEST_F(SyncRunsTest, AShutdownServesTheWorkersPasswordPromptAndWaitsForItsEnd) {
  GlobalSettings.Multithread = true;
  Configure(*Account(1), Switches{.Inactive = true});
  Configure(*Account(2), Switches{.Inactive = true});
  Account(0)->Pass = "wrong";
  platform::TScriptedModalDriver driver;
  platform::TModalDriverScope scope(&driver);
  driver.QueueOk("PassForm", {{"Password", u"pw"}});
  std::unique_ptr<TPassForm> prompt = std::make_unique<TPassForm>(nullptr);
  std::atomic<bool> asked{false};
  test::RestoreOnExit keepAskPassword(SessionHooks().AskPassword);
  SessionHooks().AskPassword = [&asked](std::string& user, std::string& pass) {
    asked = true;
    return AskPassword(user, pass);
  };

  ASSERT_TRUE(StartSynchronization(""));
  // The worker waits for Outlook's thread, which is not serving messages yet.
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); }, false));
  EXPECT_TRUE(Busy());

  EXPECT_TRUE(StopSynchronization());
  EXPECT_FALSE(Busy());
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
  ASSERT_EQ(driver.Shows().size(), 1u);
  EXPECT_EQ(driver.Shows()[0].FormClass, "TPassForm");
  EXPECT_EQ(Account(0)->Pass, "pw");
  EXPECT_EQ(Phases("a@x.org"), std::string(kAllScans) + " Q G");
  EXPECT_EQ(LogCount("Logged in"), 1u);
  EXPECT_EQ(Boxes.Texts().size(), 1u);  // the refusal
  EXPECT_TRUE(GlobalSettings.StopRequested);
  prompt.reset();
}

}  // namespace
}  // namespace qz
