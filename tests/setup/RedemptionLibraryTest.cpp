// The safe-item library as the installer meets it: a shared library loaded by
// its path, whose DllRegisterServer and DllUnregisterServer write and remove
// the classes' keys in HKEY_CLASSES_ROOT (the machine hive), and whose class
// factory makes working safe items.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/com/ComRuntime.h"
#include "platform/com/ComServer.h"
#include "platform/com/ComTypes.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/outlook/SafeItems.h"
#include "platform/registry/Registry.h"
#include "setup/ComMngmntUnit.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace pf = qz::platform;
namespace ol = qz::platform::outlook;

const char* const kLibrary = QZ_REDEMPTION_LIBRARY;

// The default value, or the named one, of a key under HKEY_CLASSES_ROOT; "<missing>" when absent.
std::string ClassesValue(const std::string& key, const std::string& name = "") {
  uint32_t type = 0;
  std::string data;
  if (!pf::RegQueryValue(pf::HKEY_CLASSES_ROOT, key, name, type, data)) return "<missing>";
  // Checked inside the helper, so each value the tests read is also proved to be a plain string.
  EXPECT_EQ(type, pf::REG_SZ) << key << " " << name;
  return data;
}

// Looks the class up by its name in the library's own table. If it is absent the test is marked as
// failed and continues with a zero id.
pf::CLSID MailClass() {
  for (const ol::TSafeItemClass& c : ol::SafeItemClasses())
    if (std::string(c.ProgId) == "Redemption.SafeMailItem") return c.Clsid;
  ADD_FAILURE() << "no Redemption.SafeMailItem";
  return {};
}

class RedemptionLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    // The read-only switch outlives a test that stops at a failed ASSERT, so it is reset both
    // before and after each test.
    pf::SetMachineHiveReadOnly(false);
  }
  void TearDown() override {
    pf::SetMachineHiveReadOnly(false);
    unsetenv("QZ_ROOT");
  }
  // Whether any key of any class of the library is there.
  static bool AnyClassKey() {
    // One leftover is enough for true: either the name's key or the key of its class id. A false
    // result therefore proves that both are gone for every class.
    for (const ol::TSafeItemClass& c : ol::SafeItemClasses())
      if (pf::RegKeyExists(pf::HKEY_CLASSES_ROOT, c.ProgId) ||
          pf::RegKeyExists(pf::HKEY_CLASSES_ROOT, "CLSID\\" + pf::GUIDToString(c.Clsid)))
        return true;
    return false;
  }
  std::string HiveBytes() const { return test::ReadFileBytes(pf::RegistryHiveFile(pf::HKEY_LOCAL_MACHINE)); }

  test::TempDir FRoot;
};

TEST_F(RedemptionLibraryTest, RegistersEveryClassAsRegsvr32AndUnregistersIt) {
  ASSERT_TRUE(RegisterServerDll(kLibrary));
  // The registered path is compared in absolute form with symbolic links resolved, whatever form
  // the build passes in.
  const std::string path = std::filesystem::canonical(kLibrary).string();
  // Pins the number of classes; the loop below would also pass on a shortened table.
  ASSERT_EQ(ol::SafeItemClasses().size(), 9u);
  bool sawMail = false;
  for (const ol::TSafeItemClass& c : ol::SafeItemClasses()) {
    SCOPED_TRACE(c.ProgId);
    const std::string progId = c.ProgId;
    const std::string clsid = pf::GUIDToString(c.Clsid);
    const std::string classKey = "CLSID\\" + clsid;
    sawMail |= progId == "Redemption.SafeMailItem";
    EXPECT_EQ(ClassesValue(progId + "\\CLSID"), clsid);
    // The class key's default value is the name without its prefix: "Redemption.SafeMailItem"
    // gives "SafeMailItem".
    EXPECT_EQ(ClassesValue(classKey), progId.substr(std::string("Redemption.").size()));
    EXPECT_EQ(ClassesValue(classKey + "\\InprocServer32"), path);
    EXPECT_EQ(ClassesValue(classKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(ClassesValue(classKey + "\\ProgID"), progId);
  }
  EXPECT_TRUE(sawMail);
  // The keys are the machine's: HKEY_CLASSES_ROOT lives in HKLM\Software\Classes.
  EXPECT_TRUE(pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, "Software\\Classes\\Redemption.SafeMailItem"));

  EXPECT_TRUE(RegisterServerDll(kLibrary)) << "registering again";
  ASSERT_TRUE(UnregisterServerDll(kLibrary));
  EXPECT_FALSE(AnyClassKey());
  EXPECT_TRUE(UnregisterServerDll(kLibrary)) << "nothing left to remove is no failure";
}

TEST_F(RedemptionLibraryTest, ReadOnlyMachineHiveFailsAndWritesNothing) {
  pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, "Software");  // the hive file is made at first use
  const std::string before = HiveBytes();
  ASSERT_FALSE(before.empty());
  pf::SetMachineHiveReadOnly(true);
  pf::TInprocServer server;
  std::string error;
  ASSERT_TRUE(pf::LoadInprocServer(kLibrary, server, error)) << error;
  // Calls the library's own entry point to see the exact error code, since RegisterServerDll
  // reports just success or failure.
  EXPECT_EQ(server.RegisterServer(), pf::SELFREG_E_CLASS);
  pf::UnloadInprocServer(server);
  EXPECT_FALSE(RegisterServerDll(kLibrary));
  EXPECT_FALSE(AnyClassKey());
  // Comparing the raw file also catches a change outside the classes' keys, which AnyClassKey
  // would not notice.
  EXPECT_EQ(HiveBytes(), before);

  // Registered by an administrator, then a user cannot remove the keys: that is a failure, not S_OK.
  pf::SetMachineHiveReadOnly(false);
  ASSERT_TRUE(RegisterServerDll(kLibrary));
  pf::SetMachineHiveReadOnly(true);
  EXPECT_FALSE(UnregisterServerDll(kLibrary));
  // The failed removal must leave the registration in place.
  EXPECT_EQ(ClassesValue("Redemption.SafeMailItem\\CLSID"), pf::GUIDToString(MailClass()));
}

TEST_F(RedemptionLibraryTest, ClassObjectMakesWorkingSafeMailItem) {
  // Has to come before CreateOleObject below, which looks up Outlook.Application by name.
  ol::RegisterOutlookClasses();
  ASSERT_TRUE(pf::SUCCEEDED(pf::CoInitializeEx(nullptr, pf::COINIT_APARTMENTTHREADED)));
  ol::Model::Instance().UseMemoryProfile("en");
  // Counted before the inner block. The block's end releases the factory, the safe item and the
  // mail objects, so the count must be back at this value after it.
  const int64_t live = pf::LiveComObjects();
  {
    pf::TInprocServer server;
    std::string error;
    ASSERT_TRUE(pf::LoadInprocServer(kLibrary, server, error)) << error;
    const pf::CLSID mailClass = MailClass();

    void* out = nullptr;
    // An interface id serves as a class id that the library does not have. The call must refuse it
    // and hand back a null pointer.
    EXPECT_EQ(server.GetClassObject(pf::IID_IDispatch, pf::IID_IClassFactory, &out), pf::CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(server.GetClassObject(mailClass, pf::IID_IClassFactory, &out), pf::S_OK);
    // Adopt takes over the reference the call returned. A reference too many would show in the
    // count at the end.
    auto factory = pf::ComPtr<pf::IClassFactory>::Adopt(static_cast<pf::IClassFactory*>(out));
    EXPECT_EQ(factory->LockServer(true), pf::S_OK);
    EXPECT_EQ(server.CanUnloadNow(), pf::S_FALSE) << "a locked server stays";
    EXPECT_EQ(factory->LockServer(false), pf::S_OK);
    // The factory is still held here, so it is the lock and not the factory object that keeps the
    // server loaded.
    EXPECT_EQ(server.CanUnloadNow(), pf::S_OK);

    ASSERT_EQ(factory->CreateInstance(nullptr, pf::IID_IDispatch, &out), pf::S_OK);
    pf::Variant safe(pf::ComPtr<pf::IDispatch>::Adopt(static_cast<pf::IDispatch*>(out)));
    pf::Variant mail = pf::CreateOleObject("Outlook.Application")
                           .Call("GetNamespace", {pf::Variant("MAPI")})
                           .Call("GetDefaultFolder", {pf::Variant(6)})
                           .Get("Items")
                           .Call("Add", {pf::Variant(0)});
    mail.Put("Subject", pf::Variant("Quarterly figures"));
    // From here on the safe item answers for the mail: the Subject read through it is the one set
    // on the mail, and Item gives the mail back.
    safe.Put("Item", mail);
    EXPECT_EQ(safe.Get("Subject").ToUTF8(), "Quarterly figures") << "members pass through to the item";
    EXPECT_EQ(safe.Get("Item").Get("Subject").ToUTF8(), "Quarterly figures");
    pf::UnloadInprocServer(server);
  }
  EXPECT_EQ(pf::LiveComObjects(), live) << "objects left alive";
  ol::Model::Instance().Reset();
  pf::CoUninitialize();
}

}  // namespace
}  // namespace qz
