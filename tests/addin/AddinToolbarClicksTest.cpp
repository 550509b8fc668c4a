// The toolbar's synchronise controls clicked in Outlook's explorer: each
// starts a run with its filter (the engine's phases record what ran against
// the loopback server), and a click while a run is busy starts nothing and
// shows nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "addin/uAddinToolbar.h"
#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/Messages.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

class AddinToolbarClicksTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    Clock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    platform::SetMainThread();
    ol::SetOutlookOwnerThread();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    HostOutlook = platform::CreateOleObject("Outlook.Application");
    ASSERT_TRUE(AddinLogon(HostOutlook));

    Server = std::make_unique<gwserver::GWServer>();
    Server->WithStore([](gwserver::GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org").Title = "a@x.org";
      return 0;
    });
    ASSERT_TRUE(Server->Start());
    WriteCfg(
        "[Global]\r\nMultithread=0\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1\r\n"
        "AutoStart=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(UserSettings->Count(), 1);
    auto* a = static_cast<TUserSetting*>(UserSettings->Get(0));
    a->Pass = "pw";
    a->Server = "127.0.0.1:" + std::to_string(Server->Port());
    a->LastGlobalCheck = 1e7;  // no look for new public folders

    SyncPhases().ScanOutlookFolder = [this](TUserSetting&, int32_t type) { Record("S" + std::to_string(type)); };
    SyncPhases().ProcessOutlookQueue = [this](TUserSetting&) { Record("Q"); };
    SyncPhases().ProcessGroupwareItems = [this](TUserSetting&) { Record("G"); };

    AddinToolbar = &Toolbar;
    const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
    ol::UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
    Explorer = HostOutlook.Call("ActiveExplorer");
    Toolbar.NewExplorer(nullptr, Explorer.ToDispatch());
    ASSERT_EQ(Toolbar.ExplorerWrappers.size(), 1u);
  }
  void TearDown() override {
    Toolbar.ReleaseToolbar();
    AddinToolbar = nullptr;
    Explorer = Variant();
    StopSynchronization();
    SyncPhases() = TSyncPhases{};
    GlobalSettings.StopRequested = false;
    GlobalSettings.Silent = false;
    ResetSettings();
    SaveAndLogoff();
    HostOutlook = Variant();
    platform::CoUninitialize();
    FolderMapHooks() = TFolderMapHooks{};
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    if (Server) Server->Stop();
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    Clock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }
  // The account as after its first run: its folders are scanned.
  static void NotFresh() { static_cast<TUserSetting*>(UserSettings->Get(0))->Fresh = false; }
  void Record(const std::string& phase) {
    Phases += (Phases.empty() ? "" : " ") + phase;
    if (OnPhase) {
      auto f = std::move(OnPhase);
      OnPhase = nullptr;
      f();
    }
  }
  // The control of the add-in's bar found by its caption (Nested: inside the
  // title pop-up, else directly on the bar); Execute plays the user's click.
  Variant Control(const std::string& Caption, bool Nested) {
    const Variant bar = Explorer.Get("CommandBars").Get("Item", {Variant(ToolbarName)});
    std::function<Variant(const Variant&, bool)> find = [&](const Variant& controls, bool descend) -> Variant {
      const int32_t n = controls.Get("Count").ToInt();
      for (int32_t i = 1; i <= n; ++i) {
        const Variant c = controls.Get("Item", {Variant(i)});
        const bool popup = c.Get("Type").ToInt() == ol::msoControlPopup;
        if (!popup && c.Get("Caption").ToUTF8() == Caption) return c;
        if (popup && descend) {
          const Variant inner = find(c.Get("Controls"), true);
          if (!inner.IsEmpty()) return inner;
        }
      }
      return Variant();
    };
    return find(bar.Get("Controls"), Nested);
  }

  std::unique_ptr<test::FakeClock> Clock;
  std::unique_ptr<gwserver::GWServer> Server;
  TAddinToolbar Toolbar;
  Variant Explorer;
  std::string Phases;
  std::function<void()> OnPhase;
};

const char* const kAll = "S9 S13 S12 S10 S11 Q G";

TEST_F(AddinToolbarClicksTest, EachSynchroniseControlRunsItsFilter) {
  const struct {
    const char* what;
    std::string Caption;
    bool Nested;
    std::string Phases;
  } cases[] = {
      {"bar button", "", false, kAll},
      {"menu: now", SynchronizeNow(), true, kAll},
      {"menu: to the server (T)", SynchronizeToServer(), true, "S9 S13 S12 S10 S11 Q"},
      {"menu: from the server (F)", SynchronizeFromServer(), true, "G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Phases.clear();
    NotFresh();
    Server->ClearReceived();
    const Variant control = Control(c.Caption, c.Nested);
    ASSERT_FALSE(control.IsEmpty());
    control.Call("Execute");
    EXPECT_EQ(Phases, c.Phases);
    EXPECT_FALSE(GlobalSettings.SyncBusy);
    EXPECT_FALSE(Server->Commands().empty()) << "the run logged in at the server";
  }
}

// A click while a run is busy starts no second run and, loud or silent,
// shows no box: the run in progress is left alone.
TEST_F(AddinToolbarClicksTest, ClickWhileARunIsBusyStartsNothing) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    GlobalSettings.Silent = silent;
    platform::TScriptedBoxDriver boxes;
    platform::TMessageBoxDriverScope scope(&boxes);
    Phases.clear();
    NotFresh();
    bool busyInside = false;
    OnPhase = [&] {
      busyInside = GlobalSettings.SyncBusy;
      Control(SynchronizeFromServer(), true).Call("Execute");
    };
    Control("", false).Call("Execute");
    EXPECT_TRUE(busyInside);
    EXPECT_EQ(Phases, kAll) << "the second click ran no phase";
    EXPECT_TRUE(boxes.Calls().empty());
    EXPECT_FALSE(GlobalSettings.SyncBusy);
  }
}

}  // namespace
}  // namespace qz
