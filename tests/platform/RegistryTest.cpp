/*
 * Checks the registry, kept in hive files below the folder named by QZ_ROOT, through both the
 * TRegistry class and the plain Reg functions. Values written by one object or process must be
 * found by the next, so tests often write in one place and read in another. Names compare without
 * regard to case. Two tests fork: one to let several processes write at once, one to show what a
 * started program inherits.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/registry/Registry.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Each test gets a fresh stand-in root.
class RegistryTest : public ::testing::Test {
 protected:
  // Set before a test touches a hive, so that new hives are made in this test's own folder.
  void SetUp() override { setenv("QZ_ROOT", FRoot.Path().c_str(), 1); }
  void TearDown() override { unsetenv("QZ_ROOT"); }
  test::TempDir FRoot;
};

TEST_F(RegistryTest, NewHivesHoldTheShellFolders) {
  TRegistry reg;
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"));
  EXPECT_EQ(reg.ReadString("AppData"), FRoot.Path() + "/AppData");
  EXPECT_EQ(reg.ReadString("appdata"), FRoot.Path() + "/AppData");
  EXPECT_EQ(reg.ReadString("Local AppData"), FRoot.Path() + "/LocalAppData");
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // There is no leading backslash, so the path would count from an open key. It resolves from the
  // top because SetRootKey let go of the key opened before.
  ASSERT_TRUE(reg.OpenKeyReadOnly("SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"));
  EXPECT_EQ(reg.ReadString("Common AppData"), FRoot.Path() + "/ProgramData");
  EXPECT_FALSE(reg.KeyExists("\\Software\\Norvane"));
}

TEST_F(RegistryTest, TypedValuesPersistAcrossObjects) {
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKey("\\Software\\Test\\Deep", false));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Test\\Deep", true));
    // Line ends, "=", brackets and "%" must all come back unchanged.
    reg.WriteString("Name", "v\r\n=[x]%");
    reg.WriteExpandString("Path", "%TEMP%\\x");
    reg.WriteInteger("Count", -2);
    reg.WriteBool("On", true);
    reg.WriteBinaryData("Blob", std::string("\0\1\xff", 3));
    // The empty name stands for the key's default value.
    reg.WriteString("", "default");
    ASSERT_TRUE(reg.OpenKey("Child", true));  // relative to the open key
    EXPECT_EQ(reg.CurrentPath(), "Software\\Test\\Deep\\Child");
  }
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("\\software\\test\\deep", false));
  EXPECT_EQ(reg.ReadString("name"), "v\r\n=[x]%");
  EXPECT_EQ(reg.GetDataType("Path"), TRegDataType::rdExpandString);
  // The variable is returned as written, since reading does not expand it.
  EXPECT_EQ(reg.ReadString("Path"), "%TEMP%\\x");
  EXPECT_EQ(reg.ReadInteger("Count"), -2);
  EXPECT_TRUE(reg.ReadBool("On"));
  EXPECT_EQ(reg.ReadBinaryData("Blob"), std::string("\0\1\xff", 3));
  EXPECT_EQ(reg.ReadString(""), "default");
  // Eight characters plus the closing zero, which counts as part of the stored string.
  EXPECT_EQ(reg.GetDataSize("Name"), 9);
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  EXPECT_EQ(reg.ReadString("Missing"), "");
  // A missing integer throws, while a missing string reads as empty and a missing size as -1.
  EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
  EXPECT_THROW(reg.ReadInteger("Name"), ERegistryException);
  EXPECT_THROW(reg.ReadString("Count"), ERegistryException);
  EXPECT_THROW(reg.WriteString("Name", "x"), ERegistryException);  // opened for reading
  TStringList names;
  reg.GetValueNames(names);
  // The names come in the order they were first written, with the default value as an empty name
  // at the end.
  EXPECT_EQ(names.GetCommaText(), "Name,Path,Count,On,Blob,\"\"");
  reg.GetKeyNames(names);
  EXPECT_EQ(names.GetCommaText(), "Child");
  EXPECT_TRUE(reg.HasSubKeys());
  uint32_t type = 0;
  std::string data;
  ASSERT_TRUE(RegQueryValue(HKEY_LOCAL_MACHINE, "Software\\Test\\Deep", "Count", type, data));
  EXPECT_EQ(type, REG_DWORD);
  // -2 is 0xFFFFFFFE, stored with its lowest byte first.
  EXPECT_EQ(data, std::string("\xfe\xff\xff\xff", 4));
  // The two hives are apart.
  EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, "Software\\Test"));
}

TEST_F(RegistryTest, DeletesKeysWithTheirSubtreeAndValues) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\A\\B\\C", true));
  reg.WriteInteger("X", 1);
  EXPECT_TRUE(reg.DeleteValue("x"));
  EXPECT_FALSE(reg.DeleteValue("x"));
  reg.CloseKey();
  // Takes B and C along with A, while the neighbouring Microsoft key stays.
  EXPECT_TRUE(reg.DeleteKey("\\SOFTWARE\\a"));
  EXPECT_FALSE(reg.KeyExists("\\Software\\A\\B"));
  EXPECT_TRUE(reg.KeyExists("\\Software\\Microsoft"));
  EXPECT_FALSE(reg.DeleteKey("\\Software\\A"));
  EXPECT_THROW(reg.WriteString("Y", "1"), ERegistryException);  // no key open
}

TEST_F(RegistryTest, ClassesRootLivesInTheMachineHive) {
  ASSERT_TRUE(RegCreateKey(HKEY_CLASSES_ROOT, "QZ.Test\\CLSID"));
  ASSERT_TRUE(RegSetValue(HKEY_CLASSES_ROOT, "QZ.Test\\CLSID", "", REG_SZ, "{1}"));
  uint32_t type = 0;
  std::string data;
  // The classes root is a view of Software\\Classes in the machine hive, so what was written
  // through one path is read through the other.
  ASSERT_TRUE(RegQueryValue(HKEY_LOCAL_MACHINE, "Software\\Classes\\qz.test\\clsid", "", type, data));
  EXPECT_EQ(data, "{1}");
}

TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
  // Made before the fork, so that all the processes write into one existing key.
  ASSERT_TRUE(RegCreateKey(HKEY_CURRENT_USER, "Software\\Shared"));
  auto writeMany = [](const std::string& prefix) {
    bool ok = true;
    for (int i = 0; i < 25; ++i)
      ok = RegSetValue(HKEY_CURRENT_USER, "Software\\Shared", prefix + std::to_string(i), REG_SZ, "x") && ok;
    return ok;
  };
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running destructors. A normal return would let it clean up the
    // folder the other processes still use.
    if (pid == 0) _exit(writeMany("p" + std::to_string(c) + "-") ? 0 : 1);
    children.push_back(pid);
  }
  EXPECT_TRUE(writeMany("parent-"));
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(RegEnumValues(HKEY_CURRENT_USER, "Software\\Shared", names));
  // Three children and the parent write 25 values each. The prefixes differ, so a smaller number
  // means that one writer overwrote another's change.
  EXPECT_EQ(names.size(), 100u);
}

TEST_F(RegistryTest, NewUserHiveNamesTheStartMenuProgramFolder) {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", false));
  EXPECT_EQ(reg.ReadString("Programs"), FRoot.Path() + "/AppData/Microsoft/Windows/Start Menu/Programs");
}

// With the switch on, the machine hive (and the classes root inside it) can
// be read but not changed, by this process and by the programs it starts;
// the user hive stays writable.
TEST_F(RegistryTest, ReadOnlyMachineHiveRefusesEveryChange) {
  ASSERT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Kept"));
  ASSERT_TRUE(RegSetValue(HKEY_LOCAL_MACHINE, "Software\\Kept", "V", REG_SZ, "old"));
  // Compared with the file after the refused calls, to show that they left every byte as it was.
  std::string before = test::ReadFileBytes(RegistryHiveFile(HKEY_LOCAL_MACHINE));
  SetMachineHiveReadOnly(true);
  // Switches writing back on even when an ASSERT leaves the test early, as the switch would
  // otherwise carry over into later tests.
  struct Restore {
    ~Restore() { SetMachineHiveReadOnly(false); }
  } restore;
  EXPECT_TRUE(MachineHiveReadOnly());

  EXPECT_FALSE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\New"));
  // Creating a key that exists changes nothing, so it still succeeds.
  EXPECT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, "Software\\Kept"));  // exists already
  EXPECT_FALSE(RegSetValue(HKEY_LOCAL_MACHINE, "Software\\Kept", "V", REG_SZ, "new"));
  EXPECT_FALSE(RegDeleteValue(HKEY_LOCAL_MACHINE, "Software\\Kept", "V"));
  EXPECT_FALSE(RegDeleteKey(HKEY_LOCAL_MACHINE, "Software\\Kept"));
  EXPECT_FALSE(RegCreateKey(HKEY_CLASSES_ROOT, "QZ.Test"));

  TRegistry reg;  // full access asked for, as the class library does
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // Opening with full access works on the read-only hive. The refusal comes only with the write.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Kept", false));
  EXPECT_EQ(reg.ReadString("V"), "old");
  EXPECT_THROW(reg.WriteString("V", "new"), ERegistryException);
  EXPECT_FALSE(reg.OpenKey("\\Software\\Kept\\Sub", true));
  EXPECT_EQ(test::ReadFileBytes(RegistryHiveFile(HKEY_LOCAL_MACHINE)), before);

  EXPECT_TRUE(RegCreateKey(HKEY_CURRENT_USER, "Software\\Mine"));

  // A started program inherits the switch.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The shell sees the switch as an environment variable, and its exit status tells whether the
    // value was 1.
    execl("/bin/sh", "sh", "-c", "test \"$QZ_REGISTRY_HKLM_READONLY\" = 1", static_cast<char*>(nullptr));
    // Reached only if the shell could not be started. The status is not 0, so the check below
    // fails.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  SetMachineHiveReadOnly(false);
  EXPECT_FALSE(MachineHiveReadOnly());
  // The same write that was refused above now succeeds in the same process.
  EXPECT_TRUE(RegSetValue(HKEY_LOCAL_MACHINE, "Software\\Kept", "V", REG_SZ, "new"));
}

}  // namespace
}  // namespace qz::platform
