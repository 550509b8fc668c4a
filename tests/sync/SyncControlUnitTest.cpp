// Outlook and MAPI objects per thread: logon and logoff of workers leave no
// count behind, failures are logged and hold nothing, Outlook's own thread
// keeps its apartment, and the shutdown logoff.
#include "sync/SyncControlUnit.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/com/ComRuntime.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "sync/SettingsTestSupport.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

// Works out how logon and logoff behave on worker threads and on Outlook's own thread. Each case
// starts from a newly loaded memory profile and a debug log in the fixture's folder. It then logs
// on and off through the code under test and compares counts or searches that log.
class SyncControlTest : public qz::test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    FLog = FRoot.File("debug.log");
    DebugInit(FLog, &AddinDebug);
    GlobalSettings.Logging = true;
  }
  // The faults, hooks, login flag and event object are globals, so without this a case that stops
  // at an ASSERT would pass its state on to the next.
  void TearDown() override {
    ol::ClearMAPIFaults();
    platform::ClearMissingComClasses();
    SessionControlHooks() = TSessionControlHooks{};
    AddinLoggedOn = false;
    OutlookEvents.reset();
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }
  std::string Log() const { return qz::test::ReadFileBytes(FLog); }
  // Runs f on a new thread and waits for it.
  template <class F>
  static void OnWorker(F f) {
    // An ASSERT inside f leaves only f, not the test. The join lets f capture the caller's locals
    // by reference and ends the thread before the caller compares counts.
    std::thread t(f);
    t.join();
  }
  std::string FLog;
};

struct Counts {
  int64_t Com, Mapi, Sessions, Objects;
  bool operator==(const Counts&) const = default;
};
// Taken on the test's thread before and after the workers run. Cases compare two snapshots rather
// than expecting zero, so whatever the set-up already holds does not matter.
Counts Now() {
  return Counts{platform::ComInitializedTotal(), ol::MAPIInitializedTotal(), ol::LiveMAPISessions(),
                platform::LiveComObjects()};
}

TEST_F(SyncControlTest, WorkerLogonsLeaveNothingBehind) {
  const Counts before = Now();
  // Repeating makes a small leak plain: one object left per logon would show as a difference of
  // 20.
  for (int run = 0; run < 20; ++run) {
    OnWorker([] {
      ASSERT_TRUE(OutlookLogon(true, Variant()));
      ASSERT_TRUE(ThreadMAPISession);
      EXPECT_EQ(1, platform::CoInitializeCount());
      // A real call proves the namespace works and is not merely set. The name is English because
      // the profile was loaded with "en".
      EXPECT_EQ("Calendar",
                ThreadNamespace.Call("GetDefaultFolder", {Variant(9)}).Get("Name").ToUTF8());
      EXPECT_GE(ThreadFolders.Get("Count").ToInt(), 1);
      // Logoff runs on the thread that logged on, because COM initialisation is counted per thread
      // and must be balanced there.
      EXPECT_TRUE(OutlookLogon(false, Variant()));
      EXPECT_FALSE(ThreadMAPISession);
      EXPECT_TRUE(ThreadOutlook.IsEmpty());
      EXPECT_EQ(0, platform::CoInitializeCount());
      EXPECT_EQ(0, ol::MAPIInitializeCount());
    });
  }
  EXPECT_EQ(before, Now());
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Logging to MAPI\r\n"));
  EXPECT_NE(std::string::npos, log.find("Logging out from MAPI\r\n"));
}

TEST_F(SyncControlTest, AFailedLogonIsLoggedAndHoldsNothing) {
  struct Case {
    const char* Name;
    std::function<void()> Inject;
    const char* Logged;
  };
  // Each case breaks a different stage, and what the earlier stages took must be given back. With
  // only MAPILogonEx failing, for example, the MAPI count must still return to 0.
  const Case cases[] = {
      {"Outlook missing", [] { platform::SetComClassMissing("Outlook.Application", true); }, "Error: Invalid class string"},
      {"MAPIInitialize", [] { ol::SetMAPIInitializeFault(platform::E_FAIL); }, "Error: MAPIInitialize"},
      {"MAPILogonEx", [] { ol::SetMAPILogonFault(platform::MAPI_E_LOGON_FAILED); }, "Error: MAPILogonEx"},
  };
  const Counts before = Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Inject();
    OnWorker([] {
      EXPECT_FALSE(OutlookLogon(true, Variant()));
      EXPECT_FALSE(ThreadMAPISession);
      EXPECT_TRUE(ThreadOutlook.IsEmpty());
      EXPECT_TRUE(ThreadNamespace.IsEmpty());
      EXPECT_EQ(0, platform::CoInitializeCount());
      EXPECT_EQ(0, ol::MAPIInitializeCount());
    });
    EXPECT_NE(std::string::npos, Log().find(c.Logged));
    // Cleared before the next case, which would otherwise meet this fault as well as its own.
    ol::ClearMAPIFaults();
    platform::ClearMissingComClasses();
    EXPECT_EQ(before, Now());
  }
}

TEST_F(SyncControlTest, LogoffWithoutLogonIsHarmless) {
  const Counts before = Now();
  // An unmatched uninitialise would show as a count below the first snapshot.
  OnWorker([] { EXPECT_TRUE(OutlookLogon(false, Variant())); });
  EXPECT_EQ(before, Now());
}

TEST_F(SyncControlTest, OutlooksThreadKeepsItsApartmentAndLogsOnOnce) {
  // The test plays the host, so the count is 1 before any logon and must still be 1 after both
  // logon and logoff.
  platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  int created = 0;
  // The hook counts in a local by reference. The guard is declared after that counter, so it is
  // destroyed first.
  test::RestoreOnExit keepNewOutlookEvents(SessionControlHooks().NewOutlookEvents);
  SessionControlHooks().NewOutlookEvents = [&] {
    ++created;
    return std::make_unique<platform::TObject>();
  };
  int cached = 0;
  test::RestoreOnExit keepCacheDefaultFolderNames(SessionControlHooks().CacheDefaultFolderNames);
  SessionControlHooks().CacheDefaultFolderNames = [&] { ++cached; };
  HostOutlook = platform::CreateOleObject("Outlook.Application");
  ASSERT_TRUE(AddinLogon(HostOutlook));
  EXPECT_TRUE(AddinLogon(HostOutlook));  // a second connection does not log on again
  EXPECT_EQ(1, created);
  EXPECT_EQ(1, cached);
  EXPECT_TRUE(AddinLoggedOn);
  EXPECT_EQ(1, platform::CoInitializeCount());  // still the host's single-threaded apartment

  EXPECT_TRUE(SaveAndLogoff());
  EXPECT_FALSE(AddinLoggedOn);
  EXPECT_FALSE(OutlookEvents);
  EXPECT_EQ(1, platform::CoInitializeCount());
  EXPECT_EQ(0, ol::MAPIInitializeCount());
  // The reference goes before the apartment closes, since COM objects must be released while COM
  // is still initialised on their thread.
  HostOutlook = Variant();
  platform::CoUninitialize();
}

TEST_F(SyncControlTest, ShutdownAfterAFailedStartUpStillSavesAndFrees) {
  LoadSettings();
  platform::SetComClassMissing("Outlook.Application", true);
  OnWorker([] {
    EXPECT_FALSE(AddinLogon(Variant()));
    EXPECT_FALSE(AddinLoggedOn);
    // The event object exists even though the logon failed, so the shutdown has something to free.
    EXPECT_TRUE(OutlookEvents);
    EXPECT_FALSE(SaveAndLogoff());
    EXPECT_FALSE(OutlookEvents);
  });
  // access returns 0 when the file exists, so the settings are on disk although SaveAndLogoff
  // returned false.
  EXPECT_EQ(0, access(CfgPath().c_str(), F_OK));
}

}  // namespace
}  // namespace qz
