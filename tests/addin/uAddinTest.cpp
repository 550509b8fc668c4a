// The add-in object and its class factory: the library's registration and
// exports through outlook-host, the window pick, Outlook's version, the
// one-minute timer on the stand-in clock and the connection's life cycle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addin/AddinHooksUnit.h"
#include "addin/uAddin.h"
#include "base/GlobalLockUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/TypeLibraries.h"
#include "platform/forms/Messages.h"
#include "platform/forms/ModalDriver.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/CodePage.h"
#include "platform/win/FileVersions.h"
#include "platform/win/WinWindows.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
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

// The registry path of the add-in's class below HKEY_CLASSES_ROOT, used to check what a
// registration wrote and what it took away.
const char* const kClassKey = "CLSID\\{A30175FA-68A4-4D8D-8D49-3ED2AB4881AE}";

// Reads a value as text; an empty name means the key's default value. A missing key or value gives
// "<missing>", so a failed comparison shows the difference from a value that exists but is empty.
std::string ClassesValue(const std::string& key, const std::string& name = "") {
  uint32_t type = 0;
  std::string data;
  return platform::RegQueryValue(platform::HKEY_CLASSES_ROOT, key, name, type, data) ? data : "<missing>";
}


// ---- the library --------------------------------------------------------------------------
class AddinLibraryTest : public test::SettingsFixture {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a file that wasn't built is
  // reported once and by its path instead of as a row of odd command errors.
  void SetUp() override {
    SettingsFixture::SetUp();
    Host = test::BuildFile("platform/outlook-host");
    Library = test::BuildFile("addin/libQZOutlook.so");
    ASSERT_EQ(access(Host.c_str(), X_OK), 0) << Host << " is not built";
    ASSERT_EQ(access(Library.c_str(), R_OK), 0) << Library << " is not built";
  }
  // Runs the host as a process of its own on the root folder of this test, so that what it
  // registers can be read back here. Its error output is merged into the normal output, which lets
  // the tests look for messages in one string.
  test::CommandResult RunHost(const std::string& args) {
    return test::RunCommand("QZ_ROOT=" + test::ShellQuote(FRoot.Path()) + " " + test::ShellQuote(Host) + " " + args +
                            " 2>&1");
  }
  std::string Host, Library;
};

TEST_F(AddinLibraryTest, ExportsTheFourEntryPointsOnly) {
  // Imported symbols have to be left out: nm prints them without an address, and the loop below,
  // which reads three words at a time, would then fall out of step.
  const test::CommandResult r = test::RunCommand("nm -D --defined-only " + test::ShellQuote(Library));
  ASSERT_EQ(r.ExitCode, 0);
  std::set<std::string> names;
  // Reads address, kind and name from each line and keeps the name. As a set, the result doesn't
  // depend on the order in which nm lists the symbols.
  std::istringstream lines(r.Output);
  for (std::string address, kind, name; lines >> address >> kind >> name;) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                          "DllUnregisterServer"}));
}

// Registering, loading and unregistering run in three separate processes, so the registry is the
// only thing that carries state from one to the next, as between an installer and Outlook.
TEST_F(AddinLibraryTest, RegisterLoadAndUnregisterThroughTheHost) {
  test::CommandResult r = RunHost("register " + test::ShellQuote(Library));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ClassesValue(kClassKey), "Norvane Calendaring Object");
  EXPECT_EQ(ClassesValue(std::string(kClassKey) + "\\InprocServer32"), Library);
  EXPECT_EQ(ClassesValue(std::string(kClassKey) + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ClassesValue(std::string(kClassKey) + "\\ProgID"), "QZOutlook.NorvaneCalendaring");
  EXPECT_EQ(ClassesValue("QZOutlook.NorvaneCalendaring\\CLSID"), "{A30175FA-68A4-4D8D-8D49-3ED2AB4881AE}");
  // Taken from the registry instead of written out, so that the class's reference and the
  // library's own key are checked against each other.
  const std::string libId = ClassesValue(std::string(kClassKey) + "\\TypeLib");
  EXPECT_EQ(ClassesValue("TypeLib\\" + libId + "\\1.0"), "QZOutlook Library");
  EXPECT_EQ(ClassesValue("Interface\\{7F239832-3F61-4989-9AAA-35507903C9E2}"), "INorvaneCalendaring");
  {
    // The inner block closes this key again before the host is asked to delete it.
    platform::TRegistry reg;
    reg.SetRootKey(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKeyReadOnly(OutlookAddinKey));
    EXPECT_EQ(reg.ReadString("FriendlyName"), PluginTitle());
    EXPECT_EQ(reg.ReadInteger("LoadBehavior"), 3);
  }

  // Outlook finds it through the Addins key, loads, connects and unloads it.
  r = RunHost("addin");
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // The whole output is compared: any extra line, another order or a failing HRESULT breaks the
  // test.
  EXPECT_EQ(r.Output, "loaded QZOutlook.NorvaneCalendaring from " + Library +
                          "\nOnConnection 0x00000000\nOnStartupComplete 0x00000000\nunloaded\n");

  r = RunHost("unregister " + test::ShellQuote(Library));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // Covers the four trees written under HKEY_CLASSES_ROOT; the Addins key is in HKEY_CURRENT_USER
  // and is checked after the loop.
  for (const std::string& key : {std::string(kClassKey), std::string("QZOutlook.NorvaneCalendaring"), "TypeLib\\" + libId,
                                 std::string("Interface\\{7F239832-3F61-4989-9AAA-35507903C9E2}")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, key));
  }
  EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CURRENT_USER, OutlookAddinKey));
  r = RunHost("addin");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Output.find("no add-in is registered"), std::string::npos) << r.Output;
}

// This program shares the add-in's code; with CreateAddinFactory cleared it
// serves no add-in class, while the library it loads still registers one.
TEST_F(AddinLibraryTest, ClearedCreateAddinFactoryLeavesTheLibraryAlone) {
  // InitAddinUnit looks at the flag while it sets up the factories, so the old ones must be taken
  // down first. Setting the flag back right after doesn't bring the class back here, but later
  // tests that call InitAddinUnit get it again.
  DoneAddinUnit();
  CreateAddinFactory = false;
  InitAddinUnit();
  CreateAddinFactory = true;
  void* out = nullptr;
  EXPECT_EQ(platform::ComServer().GetClassObject(CLASS_NorvaneCalendaring, platform::IID_IClassFactory, &out),
            platform::CLASS_E_CLASSNOTAVAILABLE);
  // The call still succeeds, as it registers what this program has left, and that no longer
  // includes the add-in's class.
  ASSERT_EQ(platform::ComServer().UpdateRegistry(true), platform::S_OK);
  EXPECT_FALSE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, kClassKey));

  const test::CommandResult r = RunHost("register " + test::ShellQuote(Library));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(ClassesValue(std::string(kClassKey) + "\\InprocServer32"), Library);
  // Acts for this process alone. The key written by the library's registration in the host must
  // outlive it.
  platform::ComServer().UpdateRegistry(false);
  EXPECT_TRUE(platform::RegKeyExists(platform::HKEY_CLASSES_ROOT, kClassKey)) << "our unregistration is not the library's";
}

// A client reads the registered type library as it finds it: the class's
// TypeLib key names the library, the library's key names the module's file,
// and that file's library lists every interface and class of the module
// with its GUID, kind and help text, in the order it declares them.
TEST_F(AddinLibraryTest, RegisteredTypeLibraryListsEveryInterfaceAndClass) {
  using namespace platform;
  // The test before this one leaves the program without the add-in's factory; this call makes the
  // class available again whatever ran earlier.
  InitAddinUnit();
  ASSERT_EQ(ComServer().UpdateRegistry(true), S_OK);
  GUID libId;
  ASSERT_TRUE(TryStringToGUID(ClassesValue(std::string(kClassKey) + "\\TypeLib"), libId));

  ITypeLib* raw = nullptr;
  ASSERT_EQ(LoadRegTypeLib(libId, 1, 0, 0x409, &raw), S_OK);
  // LoadRegTypeLib hands over a reference that the caller must release. Adopt takes that reference
  // without adding another, so the library is released exactly once.
  const auto lib = ComPtr<ITypeLib>::Adopt(raw);
  std::u16string name, help;
  // Index -1 stands for the library itself; 0 and up are its types.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &help), S_OK);
  EXPECT_EQ(name, u"QZOutlook");
  EXPECT_EQ(help, u"QZOutlook Library");
  TLIBATTR attr;
  ASSERT_EQ(lib->GetLibAttr(attr), S_OK);
  EXPECT_EQ(attr.guid, libId);
  EXPECT_EQ(attr.wMajorVerNum, 1);
  EXPECT_EQ(attr.wMinorVerNum, 0);

  // Each type becomes one line of text, so that a mismatch prints the complete list and shows at
  // once which entry is missing, moved or changed.
  std::vector<std::string> types;
  for (uint32_t i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(i, &info), S_OK);
    const auto type = ComPtr<ITypeInfo>::Adopt(info);
    TYPEATTR t;
    ASSERT_EQ(type->GetTypeAttr(t), S_OK);
    ASSERT_EQ(type->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
    std::u16string listed;
    // The library and the type each report the type's name, by two different routes; both must
    // agree for the same index.
    ASSERT_EQ(lib->GetDocumentation(static_cast<int32_t>(i), &listed, nullptr), S_OK);
    EXPECT_EQ(listed, name);
    const char* kind = t.typekind == TKIND_DISPATCH ? "dispinterface " : t.typekind == TKIND_COCLASS ? "coclass " : "? ";
    // Neither an interface nor a class gives "? ", which matches no expected line, so an
    // unforeseen kind of type fails the comparison.
    types.push_back(kind + WideToUtf8(name) + " " + GUIDToString(t.guid) + " \"" + WideToUtf8(help) + "\"");
  }
  // A vector, because the order counts: clients address types by index, and each interface comes
  // right before the class that goes with it.
  EXPECT_EQ(types, (std::vector<std::string>{
                       "dispinterface INorvaneCalendaring {7F239832-3F61-4989-9AAA-35507903C9E2} "
                       "\"Dispatch interface for Norvane Calendaring Object\"",
                       "coclass NorvaneCalendaring {A30175FA-68A4-4D8D-8D49-3ED2AB4881AE} \"Norvane Calendaring Object\"",
                       "dispinterface IToolsOptionsPage {8E6DCAC0-4606-424D-89D9-FDBA372EC908} \"\"",
                       "coclass ToolsOptionsPage {8AF3CAC3-153F-42B8-8A01-C8E6A38DD0BA} \"\"",
                       "dispinterface IMyFreeBusySupport {12971FBF-43C3-4A32-85BA-B883A9E82D9F} "
                       "\"Dispatch interface for MyFreeBusySupport Object\"",
                       "coclass MyFreeBusySupport {587A4C49-2AA6-4EA9-8D01-D4849E7231C6} \"MyFreeBusySupport Object\"",
                   }));
  // Each interface is registered with its library, for the automation marshaller.
  for (const char* iid : {"{7F239832-3F61-4989-9AAA-35507903C9E2}", "{8E6DCAC0-4606-424D-89D9-FDBA372EC908}",
                          "{12971FBF-43C3-4A32-85BA-B883A9E82D9F}"}) {
    SCOPED_TRACE(iid);
    EXPECT_EQ(ClassesValue(std::string("Interface\\") + iid + "\\TypeLib"), GUIDToString(libId));
  }

  ASSERT_EQ(ComServer().UpdateRegistry(false), S_OK);
  // A pointer that is not null and is never followed. It makes the last check mean something: the
  // failed call must itself have cleared it.
  raw = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(LoadRegTypeLib(libId, 1, 0, 0x409, &raw), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(raw, nullptr);
}

// ---- Outlook's version -----------------------------------------------------------------------------
struct VersionCase {
  const char* Name;
  // Whether the App Paths key exists at all. When it does, a null Path leaves the key without that
  // value, which is a case of its own.
  bool Key;
  const char* Path;
  const char* Version;  // nullptr: no version resource
  // The major version, or 0 when any step of the lookup finds nothing.
  int32_t Expected;
};

class OutlookVersionTest : public test::SettingsFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(OutlookVersionTest, ReadsTheMajorVersion) {
  const VersionCase& c = GetParam();
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE";
  if (c.Key) {
    ASSERT_TRUE(platform::RegCreateKey(platform::HKEY_LOCAL_MACHINE, key));
    if (c.Path) {
      ASSERT_TRUE(platform::RegSetValue(platform::HKEY_LOCAL_MACHINE, key, "Path", platform::REG_SZ, c.Path));
    }
  }
  if (c.Version) {
    int v[4];
    ASSERT_EQ(std::sscanf(c.Version, "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]), 4);
    // The version is set for the full file name whatever Path says, so in the cases without a key
    // or a Path the file's version is there and the missing registry entry alone explains the 0.
    ASSERT_TRUE(platform::SetFileVersion("/opt/office/outlook.exe", v[0], v[1], v[2], v[3]));
  }
  EXPECT_EQ(GetOutlookVersion(), c.Expected);
  // Checks the text form on the same file: the format takes the four numbers in order, and a file
  // without a version gives an empty string.
  if (c.Version) {
    EXPECT_EQ(FileVersionText("/opt/office/outlook.exe", "%d.%d.%d.%d"), c.Version);
  } else {
    EXPECT_EQ(FileVersionText("/opt/office/outlook.exe", "%d.%d.%d.%d"), "");
  }
}

// gtest builds the test names from Name, so each must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OutlookVersionTest,
                         ::testing::Values(VersionCase{"NoKey", false, nullptr, "12.0.6.1", 0},
                                           VersionCase{"NoPath", true, nullptr, "12.0.6.1", 0},
                                           VersionCase{"NoVersion", true, "/opt/office/", nullptr, 0},
                                           VersionCase{"Outlook2007", true, "/opt/office/", "12.0.6.1", 12},
                                           VersionCase{"Outlook2016", true, "/opt/office/", "16.0.4266.1001", 16},
                                           VersionCase{"PathWithoutSlash", true, "/opt/office", "12.0.6.1", 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- the connected object ---------------------------------------------------------------------------
class AddinObjectTest : public test::SettingsFixture {
 protected:
  // The order matters. The fake clock has to exist before anything makes a timer, and the Outlook
  // classes must be registered before CreateOleObject can find the application by its name.
  // InitAddinUnit comes last, so Create finds the class's factory with the rest in place.
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    Clock = std::make_unique<test::FakeClock>(test::SystemTime(2026, 3, 2, 9, 0), 5000000);
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    platform::SetMainThread();
    ol::SetOutlookOwnerThread();
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    InstallSyncHooks();
    InstallAddinHooks();
    App = platform::CreateOleObject("Outlook.Application");
    // A global that the connection fills with the window it picks; it starts empty so that an
    // earlier test's window can't pass for this one's.
    OutlookWindow = nullptr;
    InitAddinUnit();
  }
  void TearDown() override {
    // Release goes from the outside in: first the add-in object, then a worker that may still run,
    // and after these the windows and the settings they use.
    Object.Reset();
    StopSynchronization();
    for (platform::HWND w : Windows) platform::DestroyWindow(w);
    OutlookWindow = nullptr;
    ResetSettings();
    SaveAndLogoff();
    // HostOutlook and App both refer to Outlook objects, which have to be let go before
    // CoUninitialize ends COM on this thread.
    HostOutlook = Variant();
    App = Variant();
    platform::DoneApplication();
    DoneSyncControlUnit();
    // Handles what is still queued for this thread while COM and the clock are there, so that it
    // doesn't reach the next test.
    platform::ProcessMessages();
    platform::CoUninitialize();
    ol::ClearOutlookOwnerThread();
    ol::ForgetOutlookEvents();
    ol::Model::Instance().Reset();
    Clock.reset();
    InitGlobalLocks(false);
    SettingsFixture::TearDown();
  }
  // A new add-in object made through the module's class factory.
  TNorvaneCalendaring* Create() {
    void* out = nullptr;
    EXPECT_EQ(platform::ComServer().GetClassObject(CLASS_NorvaneCalendaring, platform::IID_IClassFactory, &out),
              platform::S_OK);
    auto factory = platform::ComPtr<platform::IClassFactory>::Adopt(static_cast<platform::IClassFactory*>(out));
    void* object = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, ol::IID_IDTExtensibility2, &object), platform::S_OK);
    Object = platform::ComPtr<ol::IDTExtensibility2>::Adopt(static_cast<ol::IDTExtensibility2*>(object));
    return AddinObjectOf();
  }
  // Gets from the interface to the C++ object behind it, in steps that depend on the object's
  // IDispatch being the one of TAutoObject. The query's reference is dropped on return, so the
  // pointer is valid only while Object keeps the add-in alive.
  TNorvaneCalendaring* AddinObjectOf() {
    platform::IDispatch* disp = nullptr;
    Object->QueryInterface(platform::IID_IDispatch, reinterpret_cast<void**>(&disp));
    auto held = platform::ComPtr<platform::IDispatch>::Adopt(disp);
    return static_cast<TNorvaneCalendaring*>(static_cast<platform::TAutoObject*>(disp));
  }
  platform::HRESULT Connect() {
    Variant custom;
    return Object->OnConnection(App.ToDispatch().Get(), ol::ext_cm_Startup, nullptr, custom);
  }
  // The two calls in the order in which Outlook makes them when it shuts down.
  void Disconnect() {
    Variant custom;
    EXPECT_EQ(Object->OnBeginShutdown(custom), platform::S_OK);
    EXPECT_EQ(Object->OnDisconnection(ol::ext_dm_HostShutdown, custom), platform::S_OK);
  }
  // Remembers the window for TearDown. The position in Windows is the order of creation, and the
  // expected indices of the window test refer to it.
  platform::HWND Window(const std::u16string& caption) {
    Windows.push_back(platform::CreateWindowEx(0, "W", caption, 0, 0, 0, 10, 10, nullptr, 0));
    return Windows.back();
  }
  std::unique_ptr<test::FakeClock> Clock;
  Variant App;
  platform::ComPtr<ol::IDTExtensibility2> Object;
  std::vector<platform::HWND> Windows;
};

TEST_F(AddinObjectTest, WindowPick) {
  // 260 + 7 + 33 = 300 characters, with the word starting at index 260. A search limited to the
  // first 255 characters can't see it, so the pick falls back to the first window.
  const std::u16string longCaption = std::u16string(260, u'x') + u"Outlook" + std::u16string(33, u'y');  // 300
  struct Case {
    const char* Name;
    std::vector<std::u16string> Captions;
    int Expected;  // index of the window taken
  } cases[] = {
      {"no Outlook: the first", {u"Reminder", u"Calendar"}, 0},
      {"first with Outlook wins", {u"Reminder", u"Inbox - Microsoft Outlook", u"Outlook Today"}, 1},
      {"case-sensitive", {u"Mail", u"my outlook"}, 0},
      {"blanks only, then Outlook", {u"   ", u"  Outlook  "}, 1},
      {"blank captions only", {u"", u"  "}, 0},
      {"Outlook beyond 255 characters", {u"Mail", longCaption}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The windows of the previous case must be gone, as the pick looks at whatever exists.
    // Clearing the list then keeps TearDown from destroying them a second time.
    for (platform::HWND w : Windows) platform::DestroyWindow(w);
    Windows.clear();
    OutlookWindow = nullptr;
    for (const std::u16string& caption : c.Captions) Window(caption);
    Create();
    EXPECT_EQ(Connect(), platform::S_OK);
    EXPECT_EQ(OutlookWindow, Windows[c.Expected]);
    Disconnect();
    Object.Reset();
  }
}

TEST_F(AddinObjectTest, ConnectReleaseConnectAgainThenDialogs) {
  Window(u"Inbox - Microsoft Outlook");
  // Two complete rounds in one process, because the add-in keeps globals such as AddinObject: a
  // leftover from the first connection would show in the second.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TNorvaneCalendaring* addin = Create();
    ASSERT_EQ(Connect(), platform::S_OK);
    EXPECT_EQ(AddinObject, addin);
    EXPECT_EQ(AddinToolbar, addin);
    EXPECT_TRUE(addin->Application && addin->Explorers && addin->Inspectors);
    Variant custom;
    EXPECT_EQ(Object->OnStartupComplete(custom), platform::S_OK);
    EXPECT_EQ(Object->OnAddInsUpdate(custom), platform::S_OK);
    // OnStartupComplete has to have run by now, as it is the call that brings the timer to life.
    ASSERT_TRUE(addin->Timer);
    EXPECT_TRUE(addin->Timer->GetEnabled());
    EXPECT_EQ(addin->Timer->GetInterval(), 1000u);
    Disconnect();
    EXPECT_EQ(AddinObject, nullptr);
    // The add-in can still be examined here since Object is released after these checks.
    EXPECT_FALSE(addin->Timer) << "the timer stops with the disconnection";
    EXPECT_FALSE(addin->Explorers);
    Object.Reset();
  }
  // The dialogs the first start-up made serve a later connection.
  TNorvaneCalendaring* addin = Create();
  ASSERT_EQ(Connect(), platform::S_OK);
  platform::TScriptedModalDriver driver;
  platform::TModalDriverScope scope(&driver);
  // The driver answers the dialogs in the order queued, so the lines must match the order of the
  // clicks below. Without it a modal dialog would wait for a user.
  driver.QueueCancel("TAboutDialog");
  driver.QueueCancel("TPropertiesForm");
  addin->AboutClick(nullptr);
  addin->AccountsClick(nullptr);
  EXPECT_EQ(driver.Shows().size(), 2u);
  EXPECT_EQ(driver.ScriptErrors(), 0);
  Disconnect();
}

// ---- the timer --------------------------------------------------------------------------------------
struct TickCase {
  const char* Name;
  bool Auto;
  // Zero and negative values count as 5 minutes, which the cases on either side of 300 seconds pin
  // down.
  int32_t Minutes;
  double SecondsSinceSync;
  int Ticks;
  // True only when the 60th tick comes and more than the interval has passed; being exactly at the
  // limit does not start a run.
  bool Starts;
};

TEST_F(AddinObjectTest, TimerStartsARunOnceAMinuteWhenDue) {
  const TickCase cases[] = {
      {"59 ticks", true, 1, 3600, 59, false},
      {"60th tick", true, 1, 3600, 60, true},
      {"minutes 0 is 5: not yet", true, 0, 299, 60, false},
      {"minutes 0 is 5: due", true, 0, 301, 60, true},
      {"minutes -3 is 5: not yet", true, -3, 299, 60, false},
      {"minutes -3 is 5: due", true, -3, 301, 60, true},
      {"10 minutes not yet", true, 10, 599, 60, false},
      {"10 minutes due", true, 10, 601, 60, true},
      {"AutoSynchronize off", false, 1, 86400, 60, false},
      {"at the limit", true, 2, 120, 60, false},
  };
  GlobalSettings.Multithread = true;  // each start leaves a worker to count
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // No connection is made: OnStartupComplete alone sets up the timer, so the cases stay free of
    // what a connection and its shutdown would do to the settings.
    TNorvaneCalendaring* addin = Create();
    Variant custom;
    ASSERT_EQ(Object->OnStartupComplete(custom), platform::S_OK);
    ASSERT_TRUE(addin->Timer);
    GlobalSettings.AutoSynchronize = c.Auto;
    GlobalSettings.SynchronizeMinutes = c.Minutes;
    int fired = 0;
    for (int i = 0; i < c.Ticks; ++i) {
      platform::AdvanceFakeClock(1000);
      if (i == c.Ticks - 1) {
        // The last tick sees this time; LastSync is set against it, at the
        // limit so that LastSync + the interval is this time exactly.
        const platform::TDateTime now = platform::Now();
        // Repeats the add-in's own rule for the interval, so that the limit can be computed for
        // values of 0 and below.
        const int32_t minutes = c.Minutes > 0 ? c.Minutes : 5;
        // Dates count in days, so minutes become a fraction of one: 5 minutes are 300 / 86400,
        // about 0.00347. With 299 seconds gone, last plus interval lies one second ahead and
        // nothing is due; with 301 it lies one second back.
        const double interval = minutes * 60.0 / 86400.0;
        double last = now - c.SecondsSinceSync / 86400.0;
        // Applies to the case of 2 minutes and 120 seconds. Subtracting and adding fractions of a
        // day may miss the current time by a rounding error, which would decide the case by
        // chance, so last is moved by the smallest possible steps until the sum fits exactly.
        if (c.SecondsSinceSync == minutes * 60.0) {
          for (int step = 0; step < 64 && last + interval != now; ++step)
            last = std::nextafter(last, last + interval < now ? now : 0.0);
          ASSERT_EQ(last + interval, now);
        }
        GlobalSettings.LastSync = last;
      }
      // Each step of 1000 ms matches the timer's interval, so each turn must fire it once; the
      // total is compared below.
      fired += static_cast<int>(platform::ProcessTimers());
    }
    EXPECT_EQ(fired, c.Ticks);
    EXPECT_EQ(LiveSynchronizationThreads(), c.Starts ? 1 : 0);
    // The counter starts over at the 60th tick: 59 ticks leave 59, and 60 leave 0 whether or not a
    // run was due.
    EXPECT_EQ(addin->TickCount, c.Ticks % 60);
    // Ends the worker that a due tick has started, so that the next case counts from zero.
    StopSynchronization();
    GlobalSettings.StopRequested = false;  // as a new run's start-up leaves it
    Object.Reset();
  }
}

TEST_F(AddinObjectTest, NoRunAfterADisconnection) {
  GlobalSettings.Multithread = true;
  GlobalSettings.AutoSynchronize = true;
  GlobalSettings.SynchronizeMinutes = 1;
  // A date far in the past, which makes a run overdue at any minute the timer might still count.
  GlobalSettings.LastSync = 1;
  Window(u"Microsoft Outlook");
  Create();
  ASSERT_EQ(Connect(), platform::S_OK);
  Variant custom;
  ASSERT_EQ(Object->OnStartupComplete(custom), platform::S_OK);
  Disconnect();
  // 120 seconds are two full rounds of the 60-tick counter, so a timer that had survived would
  // have had two chances to start a run.
  for (int i = 0; i < 120; ++i) {
    platform::AdvanceFakeClock(1000);
    EXPECT_EQ(platform::ProcessTimers(), 0u);
  }
  EXPECT_EQ(LiveSynchronizationThreads(), 0);
}

// A worker's run held inside a phase until the stop comes: Outlook's
// shutdown (OnBeginShutdown, then OnDisconnection) and an unload of the
// add-in alone (OnDisconnection) both return only after the run has ended,
// and no run starts after them, though the timer would have been due.
TEST_F(AddinObjectTest, ShutdownWaitsForAWorkerRun) {
  BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
  gwserver::GWServer server;
  // The account needs a real counterpart to log on to, since the run must get as far as its first
  // phase.
  server.WithStore([](gwserver::GWStore& s) {
    s.AddUser("a@x.org", "pw");
    s.AddGroup("G1", "a@x.org").Title = "a@x.org";
    return 0;
  });
  ASSERT_TRUE(server.Start());
  WriteCfg("[Global]\r\nMultithread=1\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nServer=127.0.0.1\r\n"
           "AutoStart=1\r\n");
  Window(u"Microsoft Outlook");

  // Written on the worker and read here, hence atomic: entered says that a phase is being held,
  // left that the hold is over, and giveUp lets the test end the hold itself.
  std::atomic<int> phases{0};
  std::atomic<bool> entered{false}, left{false}, stopSeen{false}, giveUp{false};
  // Stands in for each sync phase. The first call keeps the run busy until a stop is requested,
  // later ones return at once, so the run can wind down after the stop.
  const auto hold = [&] {
    ++phases;
    if (entered.exchange(true)) return;  // the run's first phase only
    while (!std::atomic_ref<bool>(GlobalSettings.StopRequested).load() && !giveUp) std::this_thread::yield();
    // Stays false when giveUp ended the wait, which tells a real stop request from the test's own
    // clean-up.
    stopSeen = !giveUp;
    left = true;
  };
  // Waits for a flag set on the worker, serving this thread's messages (a
  // bound for a broken test only).
  const auto await = [](const std::atomic<bool>& flag) {
    // Uses the real clock, as the fake one moves only when a test advances it and would never
    // reach the bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!flag && std::chrono::steady_clock::now() < bound) {
      // The worker may need this thread to answer it; waiting without serving messages could leave
      // both sides waiting for each other.
      platform::ProcessMessages();
      std::this_thread::yield();
    }
    return flag.load();
  };

  const struct {
    const char* what;
    bool BeginShutdown;
    int32_t RemoveMode;
  } cases[] = {
      // The unload first: Outlook's shutdown logs off for good.
      {"the add-in is unloaded", false, ol::ext_dm_UserClosed},
      {"Outlook shuts down", true, ol::ext_dm_HostShutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phases = 0;
    entered = left = stopSeen = giveUp = false;
    GlobalSettings.StopRequested = false;
    Create();
    ASSERT_EQ(Connect(), platform::S_OK);
    ASSERT_EQ(UserSettings->Count(), 1);
    auto* a = static_cast<TUserSetting*>(UserSettings->Get(0));
    a->Pass = "pw";
    // The server's port is known only once it runs, so it is filled in after the connection has
    // loaded the account from the settings.
    a->Server = "127.0.0.1:" + std::to_string(server.Port());
    a->Fresh = false;
    ASSERT_TRUE(GlobalSettings.Multithread);
    GlobalSettings.SynchronizeStartExit = false;
    GlobalSettings.AutoSynchronize = true;
    GlobalSettings.SynchronizeMinutes = 1;
    GlobalSettings.LastSync = 1;
    // The hooks hold references to locals of this test, so they must be put back before it
    // returns, and not while a worker could still call them.
    SyncPhases().ScanOutlookFolder = [&](TUserSetting&, int32_t) { hold(); };
    SyncPhases().ProcessOutlookQueue = [&](TUserSetting&) { hold(); };
    SyncPhases().ProcessGroupwareItems = [&](TUserSetting&) { hold(); };
    Variant custom;
    ASSERT_EQ(Object->OnStartupComplete(custom), platform::S_OK);

    ASSERT_TRUE(StartSynchronization(""));
    ASSERT_TRUE(await(entered)) << "the worker reached no phase";
    // Confirms that the run is still held. Otherwise the checks after the shutdown calls would
    // pass without having waited for anything.
    EXPECT_FALSE(left);
    if (c.BeginShutdown) {
      // In this case the first of the two calls must already do the waiting, so it is checked
      // before the disconnection gets a chance to.
      EXPECT_EQ(Object->OnBeginShutdown(custom), platform::S_OK);
      EXPECT_TRUE(left) << "OnBeginShutdown returned while the run was held";
    }
    EXPECT_EQ(Object->OnDisconnection(c.RemoveMode, custom), platform::S_OK);
    EXPECT_TRUE(left) << "the disconnection returned while the run was held";
    EXPECT_TRUE(stopSeen);
    // A plain bool that the worker also uses, so it is read through atomic_ref.
    EXPECT_FALSE(std::atomic_ref<bool>(GlobalSettings.SyncBusy).load());
    EXPECT_EQ(LiveSynchronizationThreads(), 0);

    // Taken after the worker has ended; a later increase can only mean that another run began.
    const int ran = phases;
    for (int i = 0; i < 120; ++i) {
      platform::AdvanceFakeClock(1000);
      EXPECT_EQ(platform::ProcessTimers(), 0u);
    }
    platform::ProcessMessages();
    EXPECT_EQ(LiveSynchronizationThreads(), 0);
    EXPECT_EQ(phases, ran) << "a run started after the disconnection";

    // Should the stop not have arrived, this frees the held worker so that stopping it doesn't
    // hang. The hooks are replaced after that, when no worker is left to use them.
    giveUp = true;
    StopSynchronization();
    SyncPhases() = TSyncPhases{};
    Object.Reset();
  }
  // The stop flag and the timeout are globals that outlive the fixture's objects, so both are put
  // back for the tests that follow.
  GlobalSettings.StopRequested = false;
  server.Stop();
  BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
}

}  // namespace
}  // namespace qz
