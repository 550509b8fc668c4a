/*
 * Checks reading, writing and deleting string values through TAdvancedRegistry, with QZ_ROOT
 * pointing to a temporary directory for each test. A test chooses the root key, area and section,
 * calls the accessor, and then compares the result with the registry state. The OnError handler
 * counts failures in FErrors, and that count adds up within a test unless it is reset.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/registry/Registry.h"
#include "setup/AdvancedRegistry.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using namespace platform;

class AdvancedRegistryTest : public ::testing::Test {
 protected:
  // FReg already exists when this runs, so QZ_ROOT must be set here before a test makes its first
  // registry call. The handler also checks that the event names FReg as its sender.
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    FReg.OnError = [this](TObject* sender) {
      EXPECT_EQ(sender, &FReg);
      ++FErrors;
    };
  }
  // The read-only switch is not part of the fixture, so it is cleared here in case a test stops
  // early while the hive is still locked.
  void TearDown() override {
    SetMachineHiveReadOnly(false);
    unsetenv("QZ_ROOT");
  }
  // The area starts with a backslash and the section has none; together they name one key.
  void Point(TRegistryKey root, const std::string& area, const std::string& section) {
    FReg.SetRegistryRootKey(root);
    FReg.RegistryArea = area;
    FReg.RegistrySection = section;
  }
  test::TempDir FRoot;
  TAdvancedRegistry FReg{nullptr};
  int FErrors = 0;
};

TEST_F(AdvancedRegistryTest, StartsWithTheDesignTimeDefaults) {
  EXPECT_EQ(FReg.GetRegistryRootKey(), TRegistryKey::hkCURRENT_USER);
  EXPECT_EQ(FReg.RegistryArea, "\\Software\\Company");
  EXPECT_EQ(FReg.RegistrySection, "Help");
}

// The three keys the installer's form looks at, read through the seeded hives.
TEST_F(AdvancedRegistryTest, ReadsFromTheChosenRootKey) {
  Point(TRegistryKey::hkCURRENT_USER, "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", "Shell Folders");
  EXPECT_EQ(FReg.ReadString("Programs"), FRoot.Path() + "/AppData/Microsoft/Windows/Start Menu/Programs");
  // An area split off a key path keeps its trailing backslash.
  Point(TRegistryKey::hkLOCAL_MACHINE, "\\Software\\Microsoft\\Windows\\", "CurrentVersion");
  EXPECT_EQ(FReg.ReadString("ProgramFilesDir"), FRoot.Path() + "/Program Files");
  // A value outside the enumeration is stored; the registry stays on HKLM.
  FReg.SetRegistryRootKey(static_cast<TRegistryKey>(9));
  EXPECT_EQ(static_cast<int>(FReg.GetRegistryRootKey()), 9);
  EXPECT_EQ(FReg.ReadString("ProgramFilesDir"), FRoot.Path() + "/Program Files");
  EXPECT_EQ(FErrors, 0);
}

TEST_F(AdvancedRegistryTest, ReadFailuresGiveEmptyTextAndOneError) {
  ASSERT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App"));
  // A REG_DWORD holds four bytes, so this is a well-formed number that cannot be read as text.
  ASSERT_TRUE(RegSetValue(HKEY_LOCAL_MACHINE, "Software\\Vendor\\App", "Count", REG_DWORD, std::string(4, '\1')));
  // A missing value in an existing key is silent, while a missing key, a wrong type or an
  // unavailable root raises one event. The returned text is empty in all four cases, so only the
  // event tells them apart.
  struct {
    const char* What;
    TRegistryKey Root;
    const char* Section;
    const char* Name;
    int Errors;
  } cases[] = {
      {"missing value", TRegistryKey::hkLOCAL_MACHINE, "App", "InstallDir", 0},
      {"missing key", TRegistryKey::hkLOCAL_MACHINE, "Gone", "InstallDir", 1},
      {"value not a string", TRegistryKey::hkLOCAL_MACHINE, "App", "Count", 1},
      {"root without a hive", TRegistryKey::hkUSERS, "App", "InstallDir", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // Reset for each case; otherwise the third would already count 2.
    FErrors = 0;
    Point(c.Root, "\\Software\\Vendor", c.Section);
    EXPECT_EQ(FReg.ReadString(c.Name), "");
    EXPECT_EQ(FErrors, c.Errors);
  }
  // Reading must not create the key it failed to find, unlike WriteString.
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Vendor\\Gone"));
}

TEST_F(AdvancedRegistryTest, WriteCreatesTheKeyAndDeleteRemovesItsTree) {
  Point(TRegistryKey::hkLOCAL_MACHINE, "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "QZWOutlook");
  FReg.WriteString("DisplayName", "Connector");
  FReg.WriteString("UninstallString", "\"C:\\x\\uninstall.exe\"");
  // The subkey makes the deletion below prove that a whole tree goes, not just a key without
  // children.
  ASSERT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QZWOutlook\\Sub"));
  EXPECT_EQ(FReg.ReadString("DisplayName"), "Connector");
  EXPECT_EQ(FErrors, 0);

  // DeleteKey takes the full path under the root key, so area and section are joined by hand.
  FReg.DeleteKey(FReg.RegistryArea + "\\" + FReg.RegistrySection);
  EXPECT_EQ(FErrors, 0);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QZWOutlook"));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  // The key is gone by now, so a second deletion reports one error.
  FReg.DeleteKey(FReg.RegistryArea + "\\" + FReg.RegistrySection);
  EXPECT_EQ(FErrors, 1);
}

// Without write access a missing key is an error event; a write into an
// existing key raises to the caller, and the accessor stays usable.
TEST_F(AdvancedRegistryTest, ReadOnlyMachineHive) {
  // The key must exist before the hive is locked, so that the later write fails on the value and
  // not on a missing key.
  ASSERT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Norvane\\App"));
  SetMachineHiveReadOnly(true);
  Point(TRegistryKey::hkLOCAL_MACHINE, "\\Software\\Norvane", "Missing");
  FReg.WriteString("InstallDir", "x");
  EXPECT_EQ(FErrors, 1);
  FReg.RegistrySection = "App";
  EXPECT_THROW(FReg.WriteString("InstallDir", "x"), ERegistryException);
  // The exception replaces the event, so the count stays at 1. The refused deletion below does
  // raise the event and brings it to 2.
  EXPECT_EQ(FErrors, 1);
  FReg.DeleteKey("\\Software\\Norvane\\App");
  EXPECT_EQ(FErrors, 2);
  SetMachineHiveReadOnly(false);
  // The same object, still pointing at App, writes normally once the hive is unlocked.
  FReg.WriteString("InstallDir", "x");
  EXPECT_EQ(FReg.ReadString("InstallDir"), "x");
  EXPECT_EQ(FErrors, 2);
}

}  // namespace
}  // namespace qz
