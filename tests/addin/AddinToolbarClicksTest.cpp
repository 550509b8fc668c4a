// The toolbar's synchronise controls clicked in Outlook's explorer: each
// starts a run with its filter (the engine's phases record what ran against
// the loopback server), and a click while a run is busy starts nothing and
// shows nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addin/AboutDialogUnit.h"
#include "addin/CalendarDialFormUnit.h"
#include "addin/uAddinToolbar.h"
#include "base/GlobalLockUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "platform/outlook/OfficeCommandBars.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "platform/registry/Registry.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "support/FakeTime.h"
#include "sync/FolderMapUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncHooksUnit.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

class AddinToolbarClicksTest : public test::SettingsFixture {
 protected:
  // The order matters here: the Outlook classes are registered before the Application object is
  // created, the server is started before the account is given its port, and the phases are
  // replaced before the first explorer gets a toolbar. A failed ASSERT leaves this method early,
  // but gtest still calls TearDown, which therefore has to cope with a half-built fixture.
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
    // The file names only the host, since the port is not known until the server has started;
    // password and port are then set on the loaded object. The tests read Phases directly after
    // Execute, so a run has to be over when the click returns, which is what Multithread=0 is for.
    WriteCfg(
        "[Global]\r\nMultithread=0\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1\r\n"
        "AutoStart=1\r\n");
    ASSERT_TRUE(LoadSettings());
    ASSERT_EQ(UserSettings->Count(), 1);
    auto* a = static_cast<TUserSetting*>(UserSettings->Get(0));
    a->Pass = "pw";
    a->Server = "127.0.0.1:" + std::to_string(Server->Port());
    a->LastGlobalCheck = 1e7;  // no look for new public folders

    // Each recorder adds one word: a folder scan writes S and the folder type, the outgoing queue
    // writes Q, and the pass over the server's items writes G. The lambdas hold this fixture, so
    // TearDown puts empty phases back before the fixture goes away.
    SyncPhases().ScanOutlookFolder = [this](TUserSetting&, int32_t type) { Record("S" + std::to_string(type)); };
    SyncPhases().ProcessOutlookQueue = [this](TUserSetting&) { Record("Q"); };
    SyncPhases().ProcessGroupwareItems = [this](TUserSetting&) { Record("G"); };

    // The global pointer refers to a member of this fixture and is valid only until TearDown sets
    // it back to null.
    AddinToolbar = &Toolbar;
    const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
    ol::UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
    Explorer = HostOutlook.Call("ActiveExplorer");
    // The toolbar is told of the explorer by a direct call, and tests that open further explorers
    // must do the same. Each such call adds one wrapper at the end of ExplorerWrappers.
    Toolbar.NewExplorer(nullptr, Explorer.ToDispatch());
    ASSERT_EQ(Toolbar.ExplorerWrappers.size(), 1u);
  }
  // Takes things down roughly in reverse: the toolbar lets go of its controls while Outlook still
  // exists, and the Explorer and HostOutlook references are dropped before CoUninitialize, because
  // COM interfaces must not be released after it. The Server check covers a SetUp that stopped
  // before the server was made.
  void TearDown() override {
    Toolbar.ReleaseToolbar();
    AddinToolbar = nullptr;
    Explorer = Variant();
    StopSynchronization();
    // Assigning a fresh TSyncPhases drops the lambdas that captured this fixture, so a later test
    // cannot record into a destroyed object.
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
  // Appends the phase with a blank between words, so S9 followed by S13 gives "S9 S13". The hook
  // in OnPhase then runs, at the first phase after it was set and not again.
  void Record(const std::string& phase) {
    Phases += (Phases.empty() ? "" : " ") + phase;
    if (OnPhase) {
      // The hook is moved out and cleared before it is called. If the hook caused another phase to
      // be recorded, Record would otherwise enter it again; the explicit null is needed because a
      // moved-from std::function has no specified content.
      auto f = std::move(OnPhase);
      OnPhase = nullptr;
      f();
    }
  }
  // The control of the add-in's bar found by its caption (Nested: inside the
  // title pop-up, else directly on the bar); Execute plays the user's click.
  Variant Control(const std::string& Caption, bool Nested) {
    const Variant bar = Explorer.Get("CommandBars").Get("Item", {Variant(ToolbarName)});
    // Searches depth first, with Office's indexes starting at 1. A pop-up is never returned
    // itself, even if its caption matches; it is only entered when descend is set. An empty
    // Variant means not found, which callers check before they click. The search for "" with
    // Nested false finds the synchronise button, whose caption is empty.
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
  // Tests reach into its wrappers, menu buttons and flags directly, so those fields are part of
  // what this suite relies on.
  TAddinToolbar Toolbar;
  Variant Explorer;
  std::string Phases;
  // Lets a test act in the middle of a run, for instance click a second control while the first
  // click is still being worked on.
  std::function<void()> OnPhase;
};

// The trace of a full run: five folder scans in this order, then the queue, then the server's
// items. A run towards the server stops after Q, and a run from the server consists of G alone.
const char* const kAll = "S9 S13 S12 S10 S11 Q G";

TEST_F(AddinToolbarClicksTest, EachSynchroniseControlRunsItsFilter) {
  // The captions come from the same functions the toolbar uses, so the rows do not depend on a
  // particular wording. The empty caption with Nested false stands for the button directly on the
  // bar.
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
    // Clearing the received commands for each case makes the later check speak for this run alone.
    // The phases are recorders that send nothing, so whatever arrives comes from the part of the
    // run around them.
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
  // Both settings are tried because a loud run might be expected to report the refused click, and
  // neither may do so.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    GlobalSettings.Silent = silent;
    platform::TScriptedBoxDriver boxes;
    platform::TMessageBoxDriverScope scope(&boxes);
    Phases.clear();
    NotFresh();
    bool busyInside = false;
    // The second click happens inside the first phase, S9, when the run has already marked itself
    // busy. Had it started a run of its own, a G would stand right after S9; the unchanged full
    // trace shows that it did not and that the first run went on to its end.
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


// ---- the toolbar's controls as Office holds them ------------------------------------------------
namespace toolbar_table {

// One line per control, depth first: indent, type, caption, tool tip,
// group line, face pasted, style.
std::string Describe(const Variant& controls, int depth) {
  // Builds the text that the table test compares as a whole. A button at depth 1 with every column
  // filled reads "  button X|tip|group|face|" and the style number; empty columns keep their bars,
  // so a missing face cannot be mistaken for a missing group line.
  std::string out;
  const int32_t n = controls.Get("Count").ToInt();
  for (int32_t i = 1; i <= n; ++i) {
    const Variant c = controls.Get("Item", {Variant(i)});
    ol::CommandBarControlData d;
    // An unreadable control ends the listing at this level with a marker line, which makes the
    // comparison fail visibly instead of silently shortening the table.
    if (!ol::ReadCommandBarControl(c.ToDispatch().Get(), d)) return out + "?unreadable\n";
    out += std::string(static_cast<size_t>(depth) * 2, ' ') + (d.Type == ol::msoControlPopup ? "popup " : "button ") +
           platform::WideToUtf8(d.Caption) + "|" + platform::WideToUtf8(d.TooltipText) + "|" +
           (d.BeginGroup ? "group" : "") + "|" + (d.HasFace ? "face" : "") + "|" + std::to_string(d.Style) + "\n";
    if (d.Type == ol::msoControlPopup) out += Describe(c.Get("Controls"), depth + 1);
  }
  return out;
}

// Every tag of the tree: Caption + "_" + a number of 0 to 2147483646.
void CheckTags(const Variant& controls, std::vector<std::string>& seen) {
  // Walks the tree like Describe and gathers the tags in seen, so the caller can look for
  // duplicates across all levels. A failed ASSERT leaves only the current level, since gtest's
  // fatal checks just return from the function they stand in.
  const int32_t n = controls.Get("Count").ToInt();
  for (int32_t i = 1; i <= n; ++i) {
    const Variant c = controls.Get("Item", {Variant(i)});
    const std::string caption = c.Get("Caption").ToUTF8(), tag = c.Get("Tag").ToUTF8();
    SCOPED_TRACE(tag);
    ASSERT_EQ(tag.rfind(caption + "_", 0), 0u);
    const std::string number = tag.substr(caption.size() + 1);
    ASSERT_FALSE(number.empty());
    // The largest allowed number, 2147483646, has ten digits. Checking for a non-empty text of at
    // most ten digits first means std::stoll below can neither throw on bad input nor overflow.
    ASSERT_LE(number.size(), 10u);
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LE(std::stoll(number), 2147483646LL);
    seen.push_back(tag);
    if (c.Get("Type").ToInt() == ol::msoControlPopup) CheckTags(c.Get("Controls"), seen);
  }
}

}  // namespace toolbar_table

// A second explorer gets the whole table on its own controls of the shared
// bar, the account menus in the title pop-up skip an invisible account, and
// the menus of the account commands carry "0|", "1|", "2|" + the section.
TEST_F(AddinToolbarClicksTest, ToolbarControlsFollowTheTableInOrder) {
  // Sets IsNT for the length of this test; the destructor puts the former value back even when an
  // ASSERT leaves the test early.
  struct NT {
    bool Was = IsNT;
    NT() { IsNT = true; }
    ~NT() { IsNT = Was; }
  } nt;
  // The pictures are registered only if the module does not have them yet, as an earlier test in
  // the same process may have done it.
  if (!platform::HasModuleBitmap(AddinModuleName, "SYNCHRONIZE")) platform::RegisterToolbarPictures(AddinModuleName);
  // The hidden account is added between a and b, so the test also shows that skipping it does not
  // cut off the accounts that follow.
  auto* hidden = new TUserSetting;
  hidden->Section = hidden->Email = hidden->Title = "hidden@x.org";
  hidden->Invisible = true;
  UserSettings->Add(hidden);
  auto* b = new TUserSetting;
  b->Section = b->Email = "b@x.org";
  b->Title = "Bee";
  UserSettings->Add(b);
  auto* a = static_cast<TUserSetting*>(UserSettings->Get(0));
  // The first explorer's menus were built in SetUp under the old title. The second explorer builds
  // them afresh and must show the new one.
  a->Title = "Ay";

  const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
  ol::UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
  const Variant second = HostOutlook.Call("ActiveExplorer");
  Toolbar.NewExplorer(nullptr, second.ToDispatch());
  ASSERT_EQ(Toolbar.ExplorerWrappers.size(), 2u);
  // The account menus belong to one explorer at a time, and the newest takes them over.
  EXPECT_EQ(Toolbar.MenuExplorer, Toolbar.ExplorerWrappers[1].get());

  const std::string g = "group", f = "face";
  // Writes a line in exactly the format of Describe; the two have to be changed together.
  auto row = [](int depth, bool popup, const std::string& caption, const std::string& tip, const std::string& group,
                const std::string& face, int style) {
    return std::string(static_cast<size_t>(depth) * 2, ' ') + (popup ? "popup " : "button ") + caption + "|" + tip +
           "|" + group + "|" + face + "|" + std::to_string(style) + "\n";
  };
  const int plain = ol::msoButtonAutomatic, icon = ol::msoButtonIconAndCaption;
  // The leading number is the depth: 0 lies on the bar, 1 in the title pop-up, 2 in a pop-up
  // within it. The synchronise button comes last on the bar and has its text only as a tool tip.
  std::string expected = row(0, true, PluginTitle(), "", g, "", plain) +
                         row(1, false, SynchronizeNow(), "", g, f, icon) +
                         row(1, true, SynchronizeType(), "", "", "", plain) +
                         row(2, false, SynchronizeToServer(), "", "", "", plain) +
                         row(2, false, SynchronizeFromServer(), "", "", "", plain) +
                         row(1, false, MDialVia(), "", g, f, icon) + row(1, false, AccountsTitle(), "", g, "", plain);
  // One pop-up with three commands for each visible account, in list order. The hidden account has
  // no row, so showing it would break the comparison.
  for (const char* title : {"Ay", "Bee"}) {
    expected += row(1, true, title, "", "", "", plain);
    for (const std::string* c : {&AccountsSettings(), &AccountsOptions(), &AccountsRules()})
      expected += row(2, false, *c, "", "", "", plain);
  }
  expected += row(1, false, PropertiesTitle(), "", g, "", plain) + row(1, false, AboutStr(), "", g, "", plain) +
              row(0, false, "", SynchronizeNow(), "", f, icon);

  const Variant bar = second.Get("CommandBars").Get("Item", {Variant(ToolbarName)});
  EXPECT_EQ(toolbar_table::Describe(bar.Get("Controls"), 0), expected);
  EXPECT_TRUE(bar.Get("Visible").ToBool());
  std::vector<std::string> tags;
  toolbar_table::CheckTags(bar.Get("Controls"), tags);
  std::sort(tags.begin(), tags.end());
  // std::unique moves repeats out of a sorted range and returns the new end; if that is still the
  // old end, no tag occurs twice.
  EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end()) << "every tag is the control's own";

  // The first explorer keeps its own two controls on its own collection.
  EXPECT_EQ(Explorer.Get("CommandBars").Get("Item", {Variant(ToolbarName)}).Get("Controls").Get("Count").ToInt(), 2);

  // An account fills four entries: its pop-up, with an empty parameter, and then its three
  // commands. Two visible accounts therefore give eight, and the section behind the bar is what
  // ties a command to its account.
  std::vector<std::string> parameters;
  for (const auto& button : Toolbar.AccountMenuButtons) parameters.push_back(button->Parameter);
  EXPECT_EQ(parameters, (std::vector<std::string>{"", "0|a@x.org", "1|a@x.org", "2|a@x.org", "", "0|b@x.org",
                                                  "1|b@x.org", "2|b@x.org"}));
  for (const auto& button : Toolbar.AccountMenuButtons) EXPECT_EQ(button->Explorer, Toolbar.MenuExplorer);
}

// Office refuses a place outside 1 to Count + 1 and any add to a bar with
// protection flag 1; AddButton raises and leaves no sink, and a context item
// whose place is refused leaves the menu protected as before.
TEST_F(AddinToolbarClicksTest, RefusedPlacesAndProtectedBarsLeaveNoControl) {
  const Variant bar = Explorer.Get("CommandBars").Get("Item", {Variant(ToolbarName)});
  const Variant controls = bar.Get("Controls");
  const int32_t count = controls.Get("Count").ToInt();
  const size_t buttons = Toolbar.AccountMenuButtons.size();
  // The bar holds two controls here, the title pop-up and the synchronise button, so places 1 to 3
  // are valid. The loop tries 0, 4 and -2, and after each refusal both the bar and the list of
  // button sinks must have their old size.
  for (int32_t before : {0, count + 2, -2}) {
    SCOPED_TRACE(before);
    EXPECT_ANY_THROW(Toolbar.AddButton(nullptr, controls, "x", "", "", ol::msoControlButton, false,
                                       &TAddinToolbar::AboutClick, "", "", true, before));
    EXPECT_EQ(controls.Get("Count").ToInt(), count);
    EXPECT_EQ(Toolbar.AccountMenuButtons.size(), buttons);
  }
  // The last place and the first are taken.
  Toolbar.AddButton(nullptr, controls, "last", "", "", ol::msoControlButton, false, nullptr, "", "", true, count + 1);
  // Inserting at place 1 pushes the others back: "last" went in at place 3 and is found at 4,
  // which is count + 2.
  Toolbar.AddButton(nullptr, controls, "first", "", "", ol::msoControlButton, false, nullptr, "", "", true, 1);
  EXPECT_EQ(controls.Get("Item", {Variant(1)}).Get("Caption").ToUTF8(), "first");
  EXPECT_EQ(controls.Get("Item", {Variant(count + 2)}).Get("Caption").ToUTF8(), "last");

  bar.Put("Protection", Variant(ol::msoBarNoCustomize));
  EXPECT_ANY_THROW(Toolbar.AddButton(nullptr, controls, "y", "", "", ol::msoControlButton, false, nullptr, "", "",
                                     true, -1));
  EXPECT_EQ(controls.Get("Count").ToInt(), count + 2);

  // The context menu cut down to five controls: version 9's dial place 11 is refused.
  const Variant ns = HostOutlook.Call("GetNamespace", {Variant("MAPI")});
  const Variant contacts = ns.Call("GetDefaultFolder", {Variant(10)});
  Variant contact = contacts.Get("Items").Call("Add");
  contact.Put("FileAs", Variant("Ann"));
  // Outlook gives an item its EntryID when it is saved, so the save has to come before the
  // selection by ID.
  contact.Call("Save");
  const int id = ol::Model::Instance().ActiveExplorer();
  ASSERT_TRUE(ol::UserSwitchFolder(id, contacts.Get("StoreID").ToUTF8(), contacts.Get("EntryID").ToUTF8()));
  ol::UserSelect(id, {contact.Get("EntryID").ToUTF8()});
  const Variant menu = Explorer.Get("CommandBars").Get("Item", {Variant("Context Menu")});
  while (menu.Get("Controls").Get("Count").ToInt() > 5) menu.Get("Controls").Get("Item", {Variant(1)}).Call("Delete");
  // Two flags are set so that the check sees the whole former value come back, and not merely the
  // one flag that bars adding controls.
  menu.Put("Protection", Variant(ol::msoBarNoCustomize | ol::msoBarNoMove));
  // Version 9 goes first because its refused item leaves the menu at five controls, the state that
  // version 16 starts from. There the item is appended and becomes the sixth.
  for (const int version : {9, 16}) {
    SCOPED_TRACE(version);
    Toolbar.OutlookVersion = version;
    ol::FireCommandBarsUpdate(id);
    EXPECT_EQ(menu.Get("Protection").ToInt(), ol::msoBarNoCustomize | ol::msoBarNoMove);
    // The flag must be down again even after the refused add raised; if it stayed up, it would
    // still mark an update as in progress when the next one comes.
    EXPECT_FALSE(Toolbar.InContextUpdate);
    // Looks the item up by type and tag, with the control id left out. The result may be an object
    // Variant holding a null interface, so the checks ask for both the object type and a real
    // pointer.
    const Variant found = menu.Call("FindControl", {Variant(ol::msoControlButton), Variant::Missing(), Variant(DialTag)});
    if (version == 9) {
      EXPECT_FALSE(found.IsObject() && found.ToUnknown()) << "place 11 of 5 was refused";
      EXPECT_FALSE(Toolbar.DialButton);
      EXPECT_EQ(menu.Get("Controls").Get("Count").ToInt(), 5);
    } else {
      ASSERT_TRUE(found.IsObject() && found.ToUnknown()) << "appended";
      EXPECT_TRUE(Toolbar.DialButton);
      EXPECT_EQ(menu.Get("Controls").Get("Count").ToInt(), 6);
      EXPECT_EQ(menu.Get("Controls").Get("Item", {Variant(6)}).Get("Tag").ToUTF8(), DialTag);
    }
  }
}

// ---- white and black list ------------------------------------------------------------------------
// The list items on a selected mail put its sender on the list that the
// server keeps for the first account: the address read through the safe
// mail object and reduced to the bare address, white or black by the item
// clicked, read back from the server's record of that account's settings.
// Nothing is sent without an address, without a mail selected, while a run
// is busy, without an account, or when the safe-item library is missing.
TEST_F(AddinToolbarClicksTest, ListItemsPutTheSenderOnTheFirstAccountsList) {
  ol::RegisterSafeItemClasses();
  Server->WithStore([](gwserver::GWStore& s) {
    s.AddUser("b@x.org", "pw");
    s.AddGroup("G2", "b@x.org").Title = "b@x.org";
    return 0;
  });
  auto* a = static_cast<TUserSetting*>(UserSettings->Get(0));
  auto* b = new TUserSetting;
  b->Section = b->Email = b->Title = "b@x.org";
  b->Pass = "pw";
  b->Server = a->Server;
  b->LastGlobalCheck = 1e7;
  UserSettings->Add(b);
  const auto settingsOf = [this](const char* user) {
    return Server->WithStore([user](gwserver::GWStore& s) {
      const gwserver::GWUser* u = s.FindUser(user);
      return u->Settings ? std::string(*u->Settings) : std::string("<none>");
    });
  };
  const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
  const int id = ol::Model::Instance().ActiveExplorer();
  const Variant menu = Explorer.Get("CommandBars").Get("Item", {Variant("Context Menu")});
  // The ASSERT leaves only this lambda when the item is absent; the case then goes on to its own
  // checks.
  const auto click = [&](const char* tag) {
    const Variant item = menu.Call("FindControl", {Variant(ol::msoControlButton), Variant::Missing(), Variant(tag)});
    ASSERT_TRUE(item.IsObject() && item.ToUnknown()) << tag;
    item.Call("Execute");
  };
  // Both accounts end in the list, to be freed with the settings.
  struct Restore {
    // Runs on every way out of the test. It clears the list before adding both accounts, so
    // neither is lost after the case without accounts nor entered twice after the others.
    TUserSetting *A, *B;
    ~Restore() {
      ol::SetSafeItemLibraryMissing(false);
      UserSettings->Clear();
      UserSettings->Add(A);
      UserSettings->Add(B);
    }
  } restore{a, b};

  // What a case changes around the click; the changes are made after the menu items have been set
  // up.
  enum Arrange { None, NothingSelected, DuringARun, NoAccount, SecondAccountFirst, NoSafeItems };
  const struct {
    const char* what;
    std::u16string Sender;  // the mail's SenderEmailAddress
    const char* Tag;        // the item clicked
    Arrange How;
    const char* User;       // whose record gets the list
    std::string Record;     // that record afterwards ("<none>": nothing was sent)
  } cases[] = {
      {"white", u"s@x.org", WhiteListTag, None, "a@x.org", "<settings><bwlist><white>s@x.org</white></bwlist></settings>"},
      {"black", u"s@x.org", BlackListTag, None, "a@x.org", "<settings><bwlist><black>s@x.org</black></bwlist></settings>"},
      {"name and angle brackets", u"Sam Sender <s@x.org>", WhiteListTag, None, "a@x.org",
       "<settings><bwlist><white>s@x.org</white></bwlist></settings>"},
      {"final dot", u"s@x.org.", BlackListTag, None, "a@x.org",
       "<settings><bwlist><black>s@x.org</black></bwlist></settings>"},
      {"8-bit address", u"b\u00FCro@x.org", WhiteListTag, None, "a@x.org",
       "<settings><bwlist><white>b\xC3\xBCro@x.org</white></bwlist></settings>"},
      {"the first account, whichever it is", u"s@x.org", BlackListTag, SecondAccountFirst, "b@x.org",
       "<settings><bwlist><black>s@x.org</black></bwlist></settings>"},
      {"no address", u"", WhiteListTag, None, "a@x.org", "<none>"},
      {"empty brackets", u"Sam <>", BlackListTag, None, "a@x.org", "<none>"},
      {"nothing selected", u"s@x.org", WhiteListTag, NothingSelected, "a@x.org", "<none>"},
      {"clicked while a run is busy", u"s@x.org", WhiteListTag, DuringARun, "a@x.org", "<none>"},
      {"no account", u"s@x.org", BlackListTag, NoAccount, "a@x.org", "<none>"},
      {"safe-item library missing", u"s@x.org", WhiteListTag, NoSafeItems, "a@x.org", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserSettings->Clear();
    UserSettings->Add(c.How == SecondAccountFirst ? b : a);
    // b has no Outlook folders: the run of the busy case is a's alone.
    if (c.How != DuringARun) UserSettings->Add(c.How == SecondAccountFirst ? a : b);
    // Both records are emptied for each case; otherwise a list left by the case before could pass
    // for the result of this one.
    Server->WithStore([](gwserver::GWStore& s) {
      s.FindUser("a@x.org")->Settings = nullptr;
      s.FindUser("b@x.org")->Settings = nullptr;
      return 0;
    });
    Variant mail = inbox.Get("Items").Call("Add");
    mail.Put("Subject", Variant("offer"));
    mail.Put("SenderName", Variant("Sam Sender"));
    mail.Put("SenderEmailAddress", Variant(c.Sender));
    mail.Call("Save");
    ol::UserSelect(id, {mail.Get("EntryID").ToUTF8()});
    // The update puts the list items on the context menu while the mail is still selected.
    // Selection or accounts are taken away only afterwards, so the item can still be clicked and
    // it is the click itself that has to cope with what is missing.
    ol::FireCommandBarsUpdate(id);
    Server->ClearReceived();

    if (c.How == NothingSelected) ol::UserSelect(id, {});
    if (c.How == NoAccount) UserSettings->Clear();
    ol::SetSafeItemLibraryMissing(c.How == NoSafeItems);
    if (c.How == DuringARun) {
      NotFresh();
      bool busy = false;
      // The list item is clicked from within the first phase of a run. That run talks to the
      // server too, so in this case only the count of setusersettings commands shows whether the
      // click sent something.
      OnPhase = [&] {
        busy = GlobalSettings.SyncBusy;
        click(c.Tag);
      };
      Control("", false).Call("Execute");
      EXPECT_TRUE(busy) << "clicked inside the run";
      EXPECT_FALSE(Server->Commands().empty()) << "the run itself went to the server";
    } else {
      click(c.Tag);
    }
    ol::SetSafeItemLibraryMissing(false);
    OnPhase = nullptr;

    const auto commands = Server->Commands();
    const auto lists = std::count_if(commands.begin(), commands.end(),
                                     [](const gwserver::GWReceived& r) { return r.Command == "setusersettings"; });
    // One click sends the list exactly once, or not at all.
    EXPECT_EQ(lists, c.Record == "<none>" ? 0 : 1);
    if (c.Record == "<none>" && c.How != DuringARun) {
      EXPECT_TRUE(commands.empty()) << "not even a login";
    }
    EXPECT_EQ(settingsOf(c.User), c.Record);
    // The other account's record must stay untouched, which shows that the list went to the first
    // account and not to both.
    EXPECT_EQ(settingsOf(std::string(c.User) == "a@x.org" ? "b@x.org" : "a@x.org"), "<none>");
    EXPECT_TRUE(Boxes.Calls().empty()) << "nothing is shown";
  }
}

// ---- dial and help --------------------------------------------------------------------------------
// The dial item hands the selected contact's name and its numbers to the
// dial dialog in the fixed field order (whatever order they were written
// in), blank fields left out, the whole list trimmed; without numbers the
// dialog still opens, with the name.
TEST_F(AddinToolbarClicksTest, DialOffersTheContactsNumbersInFieldOrder) {
  // The order of this array is the order expected in the dialog; the numbers below are derived
  // from the index.
  const char* const fields[] = {
      "AssistantTelephoneNumber", "Business2TelephoneNumber", "BusinessFaxNumber",   "BusinessTelephoneNumber",
      "CallbackTelephoneNumber",  "CarTelephoneNumber",       "CompanyMainTelephoneNumber",
      "Home2TelephoneNumber",     "HomeFaxNumber",            "HomeTelephoneNumber", "ISDNNumber",
      "MobileTelephoneNumber",    "OtherFaxNumber",           "OtherTelephoneNumber", "PagerNumber",
      "PrimaryTelephoneNumber",   "RadioTelephoneNumber",     "TelexNumber",         "TTYTDDTelephoneNumber"};
  // The driver answers the modal dialog in place of a user. It is declared before the guard and
  // the form, so the form is destroyed first, then the driver is unset, and only then does it go
  // away itself.
  platform::TScriptedModalDriver driver;
  platform::SetModalDriver(&driver);
  struct Unset {
    ~Unset() { platform::SetModalDriver(nullptr); }
  } unset;
  TCalendarDialForm form(nullptr);
  const Variant ns = HostOutlook.Call("GetNamespace", {Variant("MAPI")});
  const Variant contacts = ns.Call("GetDefaultFolder", {Variant(10)});
  const int id = ol::Model::Instance().ActiveExplorer();
  ASSERT_TRUE(ol::UserSwitchFolder(id, contacts.Get("StoreID").ToUTF8(), contacts.Get("EntryID").ToUTF8()));

  std::u16string all;
  // Joins "+49 100" to "+49 118" with line breaks between them and none at the end.
  for (int i = 0; i < 19; ++i) all += (i ? u"\r\n" : u"") + platform::Utf8ToWide("+49 " + std::to_string(100 + i));
  const struct {
    const char* what;
    bool numbers, blanks;
    std::u16string expected;
  } cases[] = {
      {"all nineteen, written last to first", true, false, all},
      {"every other one blank", true, true, u"+49 100\r\n+49 102\r\n+49 104\r\n+49 106\r\n+49 108\r\n+49 110\r\n"
                                            u"+49 112\r\n+49 114\r\n+49 116\r\n+49 118"},
      {"none", false, false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Variant contact = contacts.Get("Items").Call("Add");
    contact.Put("FileAs", Variant("Example, Ann"));
    // Fields are written from index 18 down to 0, so the result cannot follow the order of
    // writing. With blanks, only even indexes are filled, which leaves the ten numbers 100, 102
    // and so on to 118.
    for (int i = 18; c.numbers && i >= 0; --i)
      if (!c.blanks || i % 2 == 0) contact.Put(fields[i], Variant("+49 " + std::to_string(100 + i)));
    contact.Call("Save");
    ol::UserSelect(id, {contact.Get("EntryID").ToUTF8()});
    // Leftover text shows that the click replaces the list; in the case without numbers it must be
    // gone as well.
    form.NumberList->SetItemsText(u"stale");
    // The queued cancel closes the dialog when it opens. If the dialog never came up, the answer
    // would still be pending.
    driver.QueueCancel("CalendarDialForm");
    Control(MDialVia(), true).Call("Execute");
    EXPECT_EQ(driver.Pending(), 0u) << "the dialog was shown";
    EXPECT_EQ(form.ContactList->GetItemsText(), u"Example, Ann\r\n");
    // The list's text has a line break after each entry, also the last, whereas an empty list
    // gives an empty text.
    EXPECT_EQ(form.NumberList->GetItemsText(), c.expected.empty() ? u"" : c.expected + u"\r\n");
  }
}

// The help entry is there only with the help file in the install folder,
// and its click opens that file with the shell.
TEST_F(AddinToolbarClicksTest, HelpEntryOpensTheHelpFile) {
  platform::ClearShellExecuteCalls();
  const std::string folder = FRoot.Path() + "/install/";
  ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
  const std::string saved = HelpFile();
  HelpFile() = "qzhelp.chm";
  // HelpFile returns a reference to shared text, so the old value is kept as a copy and written
  // back when the test ends.
  struct Restore {
    std::string Text;
    ~Restore() { HelpFile() = Text; }
  } restore{saved};
  ASSERT_TRUE(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, RegistryInstallPath()));
  // The folder is stored with its closing slash, so the expected path is simply folder and file
  // name joined.
  ASSERT_TRUE(platform::RegSetValue(platform::HKEY_LOCAL_MACHINE, RegistryInstallPath(), RegistryInstallDir(),
                                    platform::REG_SZ, folder));
  EXPECT_TRUE(Control(HelpTitle(), true).IsEmpty()) << "no file, no entry (built in SetUp)";

  { std::ofstream(folder + "qzhelp.chm") << "help"; }
  // The entry is decided when a toolbar is built, so the file shows up only on the toolbar of a
  // newly opened explorer. Explorer is pointed at that one because Control searches its bar.
  const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
  ol::UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
  Explorer = HostOutlook.Call("ActiveExplorer");
  Toolbar.NewExplorer(nullptr, Explorer.ToDispatch());
  const Variant help = Control(HelpTitle(), true);
  ASSERT_FALSE(help.IsEmpty());
  help.Call("Execute");
  const auto calls = platform::ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Operation, "open");
  EXPECT_EQ(calls[0].File, folder + "qzhelp.chm");
  EXPECT_EQ(calls[0].ShowCmd, platform::SW_SHOWNORMAL);
  EXPECT_EQ(calls[0].Owner, OutlookWindow);
  platform::ClearShellExecuteCalls();
}

// Explorers closed in every order, the account menus' explorer first, last
// or between: its wrapper takes the account-menu buttons with it (they
// belong to AccountMenuButtons alone, no wrapper frees them twice), a
// rebuild then makes nothing, and every remaining explorer keeps its
// toolbar as it was and still runs a sync from its button.
TEST_F(AddinToolbarClicksTest, ExplorersClosedInAnyOrderLeaveTheOthersWorking) {
  // Closes the explorer from SetUp so that the cases start from none. Closing alone has to remove
  // the wrapper, without a further call to the toolbar.
  ol::UserCloseExplorer(ol::Model::Instance().ActiveExplorer());
  ASSERT_TRUE(Toolbar.ExplorerWrappers.empty());
  EXPECT_EQ(Toolbar.MenuExplorer, nullptr);
  EXPECT_TRUE(Toolbar.AccountMenuButtons.empty());

  const struct {
    const char* what;
    // For {0, 2, 1} three explorers are opened and number 2 holds the account menus. After the
    // second close number 1 is still open, but the menus are gone and stay gone.
    std::vector<size_t> Close;  // indexes in opening order; the last opened holds the account menus
  } cases[] = {
      {"two: other, menu's", {0, 1}},
      {"two: menu's, other", {1, 0}},
      {"three: first, middle, menu's", {0, 1, 2}},
      {"three: middle, first, menu's", {1, 0, 2}},
      {"three: first, menu's, middle", {0, 2, 1}},
      {"three: middle, menu's, first", {1, 2, 0}},
      {"three: menu's, first, middle", {2, 0, 1}},
      {"three: menu's, middle, first", {2, 1, 0}},
  };
  const Variant inbox = HostOutlook.Call("GetNamespace", {Variant("MAPI")}).Call("GetDefaultFolder", {Variant(6)});
  struct Opened {
    int Id;
    Variant Intf;
    // Kept as a plain pointer: once the explorer is closed it serves only for comparing addresses
    // and must not be followed.
    TAddinExplorer* Wrapper;
    std::string Table;
    bool Closed = false;
  };
  const auto table = [](const Variant& explorer) {
    return toolbar_table::Describe(explorer.Get("CommandBars").Get("Item", {Variant(ToolbarName)}).Get("Controls"), 0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Opened> opened;
    for (size_t i = 0; i < c.Close.size(); ++i) {
      const int id = ol::UserOpenExplorer(inbox.Get("StoreID").ToUTF8(), inbox.Get("EntryID").ToUTF8());
      const Variant intf = HostOutlook.Call("ActiveExplorer");
      Toolbar.NewExplorer(nullptr, intf.ToDispatch());
      ASSERT_EQ(Toolbar.ExplorerWrappers.size(), i + 1);
      opened.push_back({id, intf, Toolbar.ExplorerWrappers.back().get(), ""});
    }
    // Each new toolbar took the account menus from the one before.
    for (auto& o : opened) o.Table = table(o.Intf);
    // The tables are taken after all explorers are open, since each opening takes the account
    // menus off the one before. The first and last must differ for that reason, which confirms
    // that the menus really moved.
    EXPECT_NE(opened.front().Table, opened.back().Table);
    TAddinExplorer* const menu = opened.back().Wrapper;
    ASSERT_EQ(Toolbar.MenuExplorer, menu);
    // The single account gives its pop-up and three commands.
    ASSERT_EQ(Toolbar.AccountMenuButtons.size(), 4u);

    bool menuOpen = true;
    for (const size_t index : c.Close) {
      SCOPED_TRACE("closing " + std::to_string(index));
      ol::UserCloseExplorer(opened[index].Id);
      opened[index].Closed = true;
      if (index == c.Close.size() - 1) menuOpen = false;
      for (const auto& o : opened) {
        const bool held = std::any_of(Toolbar.ExplorerWrappers.begin(), Toolbar.ExplorerWrappers.end(),
                                      [&](const auto& w) { return w.get() == o.Wrapper; });
        EXPECT_EQ(held, !o.Closed);
      }
      // The second pass calls the rebuild, which may refill the menus of the explorer that still
      // holds them but must not hand them to another one.
      for (int pass = 0; pass < 2; ++pass) {  // as the close left it, then after a rebuild
        SCOPED_TRACE(pass ? "rebuilt" : "closed");
        if (pass) Toolbar.RebuildAccountMenus();
        EXPECT_EQ(Toolbar.MenuExplorer, menuOpen ? menu : nullptr);
        EXPECT_EQ(Toolbar.MenuPopup.IsEmpty(), !menuOpen);
        EXPECT_EQ(Toolbar.AccountMenuButtons.size(), menuOpen ? 4u : 0u);
        for (const auto& b : Toolbar.AccountMenuButtons) EXPECT_EQ(b->Explorer, menu);
      }
      for (const auto& o : opened) {
        if (o.Closed) continue;
        EXPECT_EQ(table(o.Intf), o.Table);
        EXPECT_FALSE(o.Wrapper->Buttons.empty());
      }
      // Takes the earliest opened explorer that is still there and runs a full synchronisation
      // from its button. After the last close there is none, and the loop ends.
      const auto left = std::find_if(opened.begin(), opened.end(), [](const Opened& o) { return !o.Closed; });
      if (left == opened.end()) continue;
      Explorer = left->Intf;
      Phases.clear();
      NotFresh();
      const Variant button = Control("", false);
      ASSERT_FALSE(button.IsEmpty());
      button.Call("Execute");
      EXPECT_EQ(Phases, kAll);
    }
    EXPECT_TRUE(Toolbar.ExplorerWrappers.empty());
  }
  // The variable still refers to an explorer that has been closed by now, so the reference is
  // dropped.
  Explorer = Variant();
}

}  // namespace
}  // namespace qz
