// The COM server frame of a module and its type library as a client reads it, the timer component on the stand-in
// clock, a thread's top-level windows and the file version table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ComServer.h"
#include "platform/com/TypeLibraries.h"
#include "platform/forms/Messages.h"
#include "platform/forms/Timers.h"
#include "platform/registry/Registry.h"
#include "platform/win/FileVersions.h"
#include "platform/win/WinWindows.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Checks several parts of the platform layer: timers on a fake clock, a thread's top-level
// windows, the file version table, a module's COM registration and class objects, and the loading
// of an in-process server. RootTest points QZ_ROOT at a temporary directory of its own for each
// test, where the version table is kept. ComServerTest builds on it with a type library and a
// class factory attached to Server. Its registry and type library tests first call UpdateRegistry
// and then read back what that wrote. Objects the factory makes are counted by the program's
// ComServer().
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QZ_ROOT", FRoot.Path().c_str(), 1); }
  void TearDown() override { unsetenv("QZ_ROOT"); }
  // As a member it is created before SetUp and removed after TearDown, so the directory exists for
  // as long as QZ_ROOT names it.
  test::TempDir FRoot;
};

// ---- timers ---------------------------------------------------------------------------
class TimerTest : public ::testing::Test {
 protected:
  // Time moves when a test advances it, which makes due times exact to the millisecond. As a
  // fixture member the clock is in place before a test creates its timers and outlives them.
  test::FakeClock Clock{test::SystemTime(2026, 3, 1, 9, 0, 0), 1000};
};

TEST_F(TimerTest, FiresOnlyWhenDueAndRestartsOnEnable) {
  TTimer t;
  int fired = 0;
  t.OnTimer = [&](TObject*) { ++fired; };
  t.SetInterval(1000);
  AdvanceFakeClock(999);
  EXPECT_EQ(ProcessTimers(), 0u);
  AdvanceFakeClock(1);
  EXPECT_EQ(ProcessTimers(), 1u);
  EXPECT_EQ(ProcessTimers(), 0u) << "due again only one interval after firing";
  // A long stall fires once, not once per missed interval.
  AdvanceFakeClock(5000);
  // Five intervals have passed, yet one firing is reported and the total becomes 2.
  EXPECT_EQ(ProcessTimers(), 1u);
  EXPECT_EQ(fired, 2);
  // Disabled: never; enabled again: one whole interval from then.
  t.SetEnabled(false);
  AdvanceFakeClock(3000);
  EXPECT_EQ(ProcessTimers(), 0u);
  t.SetEnabled(true);
  // The 3000 ms spent disabled do not count; the interval starts afresh at SetEnabled(true).
  AdvanceFakeClock(999);
  EXPECT_EQ(ProcessTimers(), 0u);
  AdvanceFakeClock(1);
  EXPECT_EQ(ProcessTimers(), 1u);
  // A handler that disables and re-enables its timer (as the add-in's tick does).
  t.OnTimer = [&](TObject*) {
    t.SetEnabled(false);
    AdvanceFakeClock(400);  // the handler's own work takes time
    t.SetEnabled(true);
  };
  AdvanceFakeClock(1000);
  EXPECT_EQ(ProcessTimers(), 1u);
  // If the timer fired at T, the handler re-enabled it at T + 400, so it is due at T + 1400. The
  // clock now stands at T + 1399; counted from the firing, it would have been due at T + 1000.
  AdvanceFakeClock(999);
  EXPECT_EQ(ProcessTimers(), 0u) << "due one interval after the re-enable, not after the firing";
}

TEST_F(TimerTest, HandlerMayFreeAnotherTimerAndOtherThreadsTimersWait) {
  auto a = std::make_unique<TTimer>();
  auto b = std::make_unique<TTimer>();
  int bFired = 0;
  // Both timers are due when this runs, so ProcessTimers has to notice that b is gone before it
  // gets to it.
  a->OnTimer = [&](TObject*) { b.reset(); };
  b->OnTimer = [&](TObject*) { ++bFired; };
  std::unique_ptr<TTimer> other;
  int otherFired = 0;
  std::thread([&] {
    other = std::make_unique<TTimer>();
    other->OnTimer = [&](TObject*) { ++otherFired; };
  }).join();
  // Two, not three: the count covers the calling thread's timers, and the third was created on
  // another thread.
  EXPECT_EQ(ActiveTimerCount(), 2u);
  // No interval was set, so this relies on a new timer being enabled with a default interval of at
  // most 1000 ms.
  AdvanceFakeClock(1000);
  EXPECT_EQ(ProcessTimers(), 1u);
  EXPECT_EQ(bFired, 0);
  EXPECT_EQ(otherFired, 0) << "a timer fires on its own thread only";
  TTimer noHandler;
  // Only a is left: b was freed by the handler, and a timer without a handler is not active.
  EXPECT_EQ(ActiveTimerCount(), 1u);
}

// ---- top-level windows --------------------------------------------------------------------
TEST(TopWindowsTest, EnumeratesThisThreadsTopLevelWindowsInOrder) {
  SetMainThread();
  HWND first = CreateWindowEx(0, "A", u"first", 0, 0, 0, 10, 10, nullptr, 0);
  // WS_CHILD with a parent keeps this window out of the enumeration, which lists top-level
  // windows.
  HWND child = CreateWindowEx(0, "B", u"child", WS_CHILD, 0, 0, 10, 10, first, 1);
  HWND second = CreateWindowEx(0, "A", u"second", 0, 0, 0, 10, 10, nullptr, 0);
  HWND gone = CreateWindowEx(0, "A", u"gone", 0, 0, 0, 10, 10, nullptr, 0);
  DestroyWindow(gone);
  HWND foreign = nullptr;
  // The window belongs to the thread that created it, even after that thread has ended, so the
  // enumeration below must leave it out.
  std::thread([&] { foreign = CreateWindowEx(0, "A", u"foreign", 0, 0, 0, 10, 10, nullptr, 0); }).join();

  std::vector<HWND> seen;
  EXPECT_TRUE(EnumThreadWindows(GetCurrentThreadId(), [&](HWND w) -> BOOL {
    seen.push_back(w);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<HWND>{first, second}));
  seen.clear();
  // False from the callback stops the enumeration after the first window and becomes the result of
  // the whole call.
  EXPECT_FALSE(EnumThreadWindows(GetCurrentThreadId(), [&](HWND w) -> BOOL {
    seen.push_back(w);
    return false;
  }));
  EXPECT_EQ(seen.size(), 1u);
  (void)child;
  // Destroying the parent takes the child window with it.
  DestroyWindow(first);
  DestroyWindow(second);
  DestroyWindow(foreign);
  ProcessMessages();
}

TEST(TopWindowsTest, CaptionIntoBufferIsCutAndTerminated) {
  SetMainThread();
  HWND w = CreateWindowEx(0, "A", u"Microsoft Outlook", 0, 0, 0, 10, 10, nullptr, 0);
  char buffer[8] = "xxxxxxx";
  // The size includes the closing zero: 8 bytes hold 7 characters, and the result counts those 7.
  // A size of 1 leaves room for the zero alone, hence length 0 and an empty string.
  EXPECT_EQ(GetWindowTextA(w, buffer, 8), 7);
  EXPECT_STREQ(buffer, "Microso");
  EXPECT_EQ(GetWindowTextA(w, buffer, 1), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(GetWindowTextA(w, nullptr, 8), 0);
  DestroyWindow(w);
  EXPECT_EQ(GetWindowTextA(w, buffer, 8), 0);
  ProcessMessages();
}

// ---- file versions ------------------------------------------------------------------------------
using FileVersionsTest = RootTest;

TEST_F(FileVersionsTest, TableGivesTheFixedVersion) {
  VS_FIXEDFILEINFO info;
  EXPECT_FALSE(GetFileFixedVersion("/opt/office/outlook.exe", info));
  ASSERT_TRUE(SetFileVersion("/opt/office/outlook.exe", 12, 0, 6, 1));
  // 65535 is the largest value a 16-bit part can hold. This second entry also shows, further down,
  // that rewriting the first leaves its neighbour alone.
  ASSERT_TRUE(SetFileVersion("/opt/other.exe", 65535, 1, 2, 3));
  ASSERT_TRUE(GetFileFixedVersion("/opt/office/outlook.exe", info));
  EXPECT_EQ(info.dwFileVersionMS, (12u << 16) | 0u);
  EXPECT_EQ(info.dwFileVersionLS, (6u << 16) | 1u);
  ASSERT_TRUE(SetFileVersion("/opt/office/outlook.exe", 16, 0, 4266, 1001));
  ASSERT_TRUE(GetFileFixedVersion("/opt/office/outlook.exe", info));
  EXPECT_EQ(info.dwFileVersionMS >> 16, 16u);
  EXPECT_EQ(info.dwFileVersionLS & 0xFFFF, 1001u);
  ASSERT_TRUE(GetFileFixedVersion("/opt/other.exe", info));
  EXPECT_EQ(info.dwFileVersionMS >> 16, 65535u);
  EXPECT_FALSE(GetFileFixedVersion("/opt/office/OUTLOOK.EXE", info)) << "paths compare exactly";
  EXPECT_TRUE(RemoveFileVersion("/opt/office/outlook.exe"));
  EXPECT_FALSE(RemoveFileVersion("/opt/office/outlook.exe"));
  EXPECT_FALSE(GetFileFixedVersion("/opt/office/outlook.exe", info));
}

TEST_F(FileVersionsTest, MalformedLinesGiveNoVersion) {
  // Each bad line breaks a different rule: three parts only, a part that is no number, a part
  // above 65535, a space in place of the tab. The last line shows that a carriage return at the
  // end is accepted and that bad lines do not hide a good one after them.
  test::WriteFileBytes(FRoot.File("FileVersions.txt"),
                       "/a.exe\t1.2.3\n/b.exe\t1.2.3.x\n/c.exe\t1.2.3.70000\n/d.exe 1.2.3.4\n/e.exe\t9.8.7.6\r\n");
  VS_FIXEDFILEINFO info;
  for (const char* f : {"/a.exe", "/b.exe", "/c.exe", "/d.exe"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(GetFileFixedVersion(f, info));
  }
  ASSERT_TRUE(GetFileFixedVersion("/e.exe", info));
  EXPECT_EQ(info.dwFileVersionLS, (7u << 16) | 6u);
}

// ---- the module's server ------------------------------------------------------------------------
class TProbe : public TAutoObject {
 public:
  std::string TypeName() const override { return "Probe"; }
  // Records that the hook ran, so the test can tell that creation through the factory includes
  // this step.
  void AfterConstruction() override { Constructed = true; }
  bool Constructed = false;

 protected:
  const DispatchTable& Table() const override {
    // Static because the caller gets a reference, which must stay valid after the return. The
    // table is empty, so the probe offers no members to call.
    static const DispatchTable table;
    return table;
  }
};

const CLSID kProbeClass = StringToGUID("{11111111-2222-3333-4444-555555555555}");
const IID kProbeIntf = StringToGUID("{66666666-7777-8888-9999-AAAAAAAAAAAA}");
const GUID kProbeLib = StringToGUID("{BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF}");

class ComServerTest : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    // The order matters to the type library test, which addresses entries by index: 0 is the
    // interface, 1 the class.
    Lib = {"ProbeLib", kProbeLib, 1, 0, "Probe Library",
           {{TTypeLibEntry::tkDispInterface, "IProbe", kProbeIntf, "Dispatch interface for Probe"},
            {TTypeLibEntry::tkCoClass, "Probe", kProbeClass, "Probe Object"}}};
    Server.SetTypeLib(&Lib);
    // The pointer is not kept here; the constructor receives Server, and Server.GetClassObject
    // later finds the factory by its class id.
    new TAutoObjectFactory(Server, &CreateAutoObject<TProbe>, kProbeClass, "Probe", "Probe Object",
                           TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
  }
  // An empty name reads the key's default value. The marker text keeps an absent value apart from
  // one that is present but empty.
  std::string Value(const std::string& key, const std::string& name = "") {
    uint32_t type = 0;
    std::string data;
    return RegQueryValue(HKEY_CLASSES_ROOT, key, name, type, data) ? data : "<missing>";
  }
  // Declared before Server so that it is destroyed after it; Server was given the address of Lib.
  TTypeLibrary Lib;
  TComServerObject Server;
};

TEST_F(ComServerTest, RegisterWritesTheClassKeysAndUnregisterRemovesThem) {
  ASSERT_EQ(Server.UpdateRegistry(true), S_OK);
  const std::string clsid = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  const std::string lib = "{BBBBBBBB-CCCC-DDDD-EEEE-FFFFFFFFFFFF}";
  EXPECT_EQ(Value(clsid), "Probe Object");
  EXPECT_EQ(Value(clsid + "\\InprocServer32"), Server.ServerFileName());
  EXPECT_FALSE(Server.ServerFileName().empty());
  EXPECT_EQ(Value(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // The program id joins library and class name with a dot: "ProbeLib" and "Probe".
  EXPECT_EQ(Value(clsid + "\\ProgID"), "ProbeLib.Probe");
  EXPECT_EQ(Value(clsid + "\\TypeLib"), lib);
  EXPECT_EQ(Value("ProbeLib.Probe\\CLSID"), "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(Value("TypeLib\\" + lib + "\\1.0"), "Probe Library");
  EXPECT_EQ(Value("TypeLib\\" + lib + "\\1.0\\0\\win32"), Server.ServerFileName());
  EXPECT_EQ(Value("Interface\\{66666666-7777-8888-9999-AAAAAAAAAAAA}"), "IProbe");
  // The registry stand-in keeps the classes in HKLM\Software\Classes.
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Classes\\ProbeLib.Probe"));

  ASSERT_EQ(Server.UpdateRegistry(false), S_OK);
  // Checking the top key of each branch is enough, since no subkey can exist without its parent.
  for (const std::string& key : {clsid, std::string("ProbeLib.Probe"), "TypeLib\\" + lib,
                                 std::string("Interface\\{66666666-7777-8888-9999-AAAAAAAAAAAA}")}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(RegKeyExists(HKEY_CLASSES_ROOT, key));
  }
}

TEST_F(ComServerTest, ClassObjectsAndUnloadCount) {
  // Starts as a non-null value to show that a failing call sets the output to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(Server.GetClassObject(StringToGUID("{00000000-0000-0000-0000-000000000001}"), IID_IClassFactory, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(Server.GetClassObject(kProbeClass, IID_IClassFactory, &out), S_OK);
  // Adopt takes over the reference the call handed out without adding one, so the smart pointer's
  // release balances it.
  auto factory = ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(out));
  // Holding the class factory does not by itself keep the module loaded; live objects and
  // LockServer do.
  EXPECT_EQ(Server.CanUnloadNow(), S_OK);

  void* object = nullptr;
  // A non-null outer object asks for aggregation, which is refused. The factory serves here merely
  // as some valid pointer.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), IID_IDispatch, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &object), E_NOINTERFACE);
  EXPECT_EQ(Server.CanUnloadNow(), S_OK) << "a refused object is gone again";
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object), S_OK);
  auto probe = ComPtr<IDispatch>::Adopt(static_cast<IDispatch*>(object));
  EXPECT_TRUE(static_cast<TProbe*>(probe.Get())->Constructed);
  // ComServer() of this program counted it (the probe is this module's object).
  EXPECT_EQ(ComServer().ObjectCount(), 1);
  probe.Reset();
  EXPECT_EQ(ComServer().ObjectCount(), 0);
  // A lock keeps the module loaded without a live object and must be matched by an unlock.
  factory->LockServer(true);
  EXPECT_EQ(Server.CanUnloadNow(), S_FALSE);
  factory->LockServer(false);
  EXPECT_EQ(Server.CanUnloadNow(), S_OK);
}

// The type library is found through its registration only, at the version
// registered (any locale falls back to the neutral one), and read from the
// module's file; a library read before the module withdrew it stays whole.
TEST_F(ComServerTest, TypeLibraryIsReadThroughItsRegistration) {
  // Taken before the first library is read; at the end, with the smart pointers reset, the count
  // must be back at this value.
  const int64_t live = LiveComObjects();
  ITypeLib* raw = reinterpret_cast<ITypeLib*>(1);
  EXPECT_EQ(LoadRegTypeLib(kProbeLib, 1, 0, 0, &raw), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(raw, nullptr);
  ASSERT_EQ(Server.UpdateRegistry(true), S_OK);
  // Version 1.0 is registered, and a request for major version 2 does not fall back to it.
  EXPECT_EQ(LoadRegTypeLib(kProbeLib, 2, 0, 0, &raw), TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(LoadRegTypeLib(kProbeLib, 1, 0, 0x407, &raw), S_OK);
  auto lib = ComPtr<ITypeLib>::Adopt(raw);
  EXPECT_EQ(LoadTypeLib("/nonexistent/libprobe.so", &raw), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(raw, nullptr);

  // From here on the module's file yields no library, so the checks on lib below work on what was
  // read earlier.
  Server.SetTypeLib(nullptr);
  EXPECT_EQ(LoadTypeLib(Server.ServerFileName(), &raw), TYPE_E_CANTLOADLIBRARY);
  ASSERT_EQ(lib->GetTypeInfoCount(), 2u);
  std::u16string name, help;
  ASSERT_EQ(lib->GetDocumentation(1, &name, &help), S_OK);
  EXPECT_EQ(name, u"Probe");
  EXPECT_EQ(help, u"Probe Object");
  // Two entries give the indexes 0 and 1, so 2 is just past the end. The negative check uses -2
  // because -1 is MEMBERID_NIL, which has a meaning of its own.
  EXPECT_EQ(lib->GetDocumentation(2, &name, nullptr), TYPE_E_ELEMENTNOTFOUND);
  EXPECT_EQ(lib->GetDocumentation(-2, &name, nullptr), TYPE_E_ELEMENTNOTFOUND);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib->GetTypeInfo(0, &info), S_OK);
  auto type = ComPtr<ITypeInfo>::Adopt(info);
  lib.Reset();  // the type keeps what it describes
  TYPEATTR attr;
  ASSERT_EQ(type->GetTypeAttr(attr), S_OK);
  EXPECT_EQ(attr.guid, kProbeIntf);
  EXPECT_EQ(attr.typekind, TKIND_DISPATCH);
  ASSERT_EQ(type->GetDocumentation(MEMBERID_NIL, &name, &help), S_OK);
  EXPECT_EQ(name, u"IProbe");
  EXPECT_EQ(type->GetDocumentation(1, &name, &help), TYPE_E_ELEMENTNOTFOUND);
  void* unk = nullptr;
  ASSERT_EQ(type->QueryInterface(IID_ITypeInfo, &unk), S_OK);
  // QueryInterface added a reference; unless it is released, the live count at the end would be
  // too high.
  static_cast<ITypeInfo*>(unk)->Release();
  EXPECT_EQ(type->QueryInterface(IID_ITypeLib, &unk), E_NOINTERFACE);
  type.Reset();
  EXPECT_EQ(LiveComObjects(), live);
}

TEST(InprocServerTest, MissingLibraryOrEntryIsAnError) {
  TInprocServer server;
  std::string error;
  EXPECT_FALSE(LoadInprocServer("/nonexistent/libnothing.so", server, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(server.Handle, nullptr);
  // Cleared so that the text checked below can only come from the second attempt.
  error.clear();
  // The C library loads but has none of the entry points.
  EXPECT_FALSE(LoadInprocServer("libc.so.6", server, error));
  // The message names the missing entry point, and the handle stays null, so a caller cannot take
  // a library without the entry points for a loaded server.
  EXPECT_NE(error.find("DllGetClassObject"), std::string::npos) << error;
  EXPECT_EQ(server.Handle, nullptr);
}

}  // namespace
}  // namespace qz::platform
