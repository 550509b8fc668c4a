/*
 * Checks how a Windows library name reaches code on Linux: through a mapped system library, an
 * in-process table of entries, or a file in the system folder below QZ_ROOT. Mappings, missing
 * switches and built-in tables are set through free functions and outlast a single load, so the
 * tests undo what they set. A handle from LoadLibrary serves GetProcAddress lookups and then goes
 * to FreeLibrary.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dynlib/DynLib.h"
#include "platform/win/Services.h"
#include "platform/win/WinTypes.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

class DynLibTest : public ::testing::Test {
 protected:
  // The missing switches live outside the fixture, so they are cleared here even when an ASSERT
  // leaves a test before its own reset.
  void TearDown() override { ClearMissingLibraries(); }
};

TEST_F(DynLibTest, SystemNamesOfIconvBindGlibc) {
  for (const char* name : {"libiconv.dll", "LIBICONV2.DLL", "iconv.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MappedLibraryName(name), "libc.so.6");
    HMODULE lib = LoadLibrary(name);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(GetProcAddress(lib, "iconv_open"), nullptr);
    // glibc exports these functions without the lib prefix, and the lookup does not retry under
    // another spelling.
    EXPECT_EQ(GetProcAddress(lib, "libiconv_open"), nullptr);
    FreeLibrary(lib);
  }
}

TEST_F(DynLibTest, MissingSwitchFailsTheLoadUntilCleared) {
  // The switch is matched against the requested name, ignoring case, and not against the mapped
  // file: libiconv.dll also maps to libc.so.6 and still loads.
  SetLibraryMissing("Iconv.DLL", true);
  EXPECT_EQ(LoadLibrary("iconv.dll"), nullptr);
  EXPECT_NE(LoadLibrary("libiconv.dll"), nullptr) << "only the named library is missing";
  SetLibraryMissing("iconv.dll", false);
  HMODULE lib = LoadLibrary("iconv.dll");
  EXPECT_NE(lib, nullptr);
  FreeLibrary(lib);
}

TEST_F(DynLibTest, UnknownAndEmptyNamesFail) {
  EXPECT_EQ(LoadLibrary(""), nullptr);
  EXPECT_EQ(LoadLibrary("no-such-library.dll"), nullptr);
  // To glibc's dlsym a null handle means a search of the whole process, where iconv would be
  // found, so null must be refused before it gets there.
  EXPECT_EQ(GetProcAddress(nullptr, "iconv"), nullptr);
  FreeLibrary(nullptr);  // ignored
}

TEST_F(DynLibTest, MappingCanBeAddedAndRemoved) {
  MapLibraryName("zlib1.dll", "libz.so.1");
  HMODULE lib = LoadLibrary("ZLIB1.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(GetProcAddress(lib, "crc32"), nullptr);
  FreeLibrary(lib);
  MapLibraryName("zlib1.dll", "");
  EXPECT_EQ(MappedLibraryName("zlib1.dll"), "zlib1.dll");
  EXPECT_EQ(LoadLibrary("zlib1.dll"), nullptr);
}

// Two different results let the test below tell which table a handle is bound to.
int Answer() { return 42; }
int OtherAnswer() { return 7; }

TEST_F(DynLibTest, BuiltInLibrariesBindInProcessEntries) {
  RegisterBuiltInLibrary("Answers.DLL", {{"Answer", reinterpret_cast<void*>(&Answer)}});
  HMODULE lib = LoadLibrary("answers.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(reinterpret_cast<int (*)()>(GetProcAddress(lib, "Answer"))(), 42);
  EXPECT_EQ(GetProcAddress(lib, "answer"), nullptr) << "export names are exact";
  EXPECT_EQ(GetProcAddress(lib, "Missing"), nullptr);
  FreeLibrary(lib);
  // The handle must survive both calls, since lookups through it are made again further down.
  FreeLibrary(lib);  // nothing to release

  SetLibraryMissing("answers.dll", true);
  EXPECT_EQ(LoadLibrary("answers.dll"), nullptr);
  SetLibraryMissing("answers.dll", false);

  // Registering a name again affects later loads only: the old handle still yields 42, a fresh one
  // 7.
  RegisterBuiltInLibrary("answers.dll", {{"Answer", reinterpret_cast<void*>(&OtherAnswer)}});
  EXPECT_EQ(reinterpret_cast<int (*)()>(GetProcAddress(lib, "Answer"))(), 42) << "an old handle keeps its table";
  EXPECT_EQ(reinterpret_cast<int (*)()>(GetProcAddress(LoadLibrary("answers.dll"), "Answer"))(), 7);
  RegisterBuiltInLibrary("answers.dll", {});
  EXPECT_EQ(LoadLibrary("answers.dll"), nullptr);
}

TEST_F(DynLibTest, StandInsAreBuiltIn) {
  const struct {
    const char* Library;
    const char* Entry;
  } cases[] = {{"regex.dll", "recomp"},          {"regex.dll", "regexec"},          {"regex.dll", "regexec_ex"},
               {"regex.dll", "regfree"},         {"iphlpapi.dll", "GetAdaptersInfo"}, {"IPHLPAPI.DLL", "GetNetworkParams"}, {"advapi32.dll", "ChangeServiceConfig2A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Entry);
    HMODULE lib = LoadLibrary(c.Library);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(GetProcAddress(lib, c.Entry), nullptr);
  }
}

TEST_F(DynLibTest, Advapi32ChangesTheConfigurationOfStandInServices) {
  test::TempDir root;
  setenv("QZ_ROOT", root.Path().c_str(), 1);
  using TChange = BOOL (*)(SC_HANDLE, DWORD, const void*);
  // The cast is unchecked, so TChange has to match the entry's real signature.
  auto change = reinterpret_cast<TChange>(GetProcAddress(LoadLibrary("advapi32.dll"), "ChangeServiceConfig2A"));
  ASSERT_NE(change, nullptr);
  SC_HANDLE manager = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0);
  SC_HANDLE service = CreateService(manager, "QZTestService", "Test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", "", nullptr, "", "", "");
  ASSERT_NE(service, 0);
  const SC_ACTION restart[] = {{SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSA actions;
  // The reset period is in seconds (86400 is one day), the action's delay in milliseconds (60000
  // is one minute).
  actions.dwResetPeriod = 86400;
  actions.cActions = 1;
  actions.lpsaActions = restart;
  EXPECT_TRUE(change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions));
  TServiceFailureActions stored;
  ASSERT_TRUE(QueryServiceFailureActions(service, stored));
  EXPECT_EQ(stored.ResetPeriod, 86400u);
  ASSERT_EQ(stored.Actions.size(), 1u);
  EXPECT_EQ(stored.Actions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(stored.Actions[0].Delay, 60000u);
  EXPECT_FALSE(change(service, 99, &actions));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  unsetenv("QZ_ROOT");
}

TEST_F(DynLibTest, BareNamesAreFoundInTheSystemFolderAndFailuresSetTheLastError) {
  test::TempDir root;
  setenv("QZ_ROOT", root.Path().c_str(), 1);
  // Clearing the error first proves that the failed load sets it.
  SetLastError(0);
  EXPECT_EQ(LoadLibrary("zlibcopy.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  std::filesystem::create_directories(root.File("Windows/System32"));
  MapLibraryName("zlibpath.dll", "libz.so.1");
  HMODULE real = LoadLibrary("zlibpath.dll");
  ASSERT_NE(real, nullptr);
  // The open handle outlives its mapping, so the lookup below still works.
  MapLibraryName("zlibpath.dll", "");
  // Copy the file behind the mapping into the system folder under a new name.
  Dl_info info{};
  ASSERT_NE(dladdr(GetProcAddress(real, "crc32"), &info), 0);
  // The path in info belongs to the loader's record of the library, so the copy has to come before
  // FreeLibrary.
  std::filesystem::copy_file(info.dli_fname, root.File("Windows/System32/zlibcopy.dll"));
  FreeLibrary(real);
  HMODULE found = LoadLibrary("zlibcopy.dll");
  ASSERT_NE(found, nullptr);
  EXPECT_NE(GetProcAddress(found, "crc32"), nullptr);
  FreeLibrary(found);
  unsetenv("QZ_ROOT");
}

}  // namespace
}  // namespace qz::platform
