#include <gtest/gtest.h>

#include "platform/dynlib/DynLib.h"

namespace qz::platform {
namespace {

class DynLibTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearMissingLibraries(); }
};

TEST_F(DynLibTest, SystemNamesOfIconvBindGlibc) {
  for (const char* name : {"libiconv.dll", "LIBICONV2.DLL", "iconv.dll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(MappedLibraryName(name), "libc.so.6");
    HMODULE lib = LoadLibrary(name);
    ASSERT_NE(lib, nullptr);
    EXPECT_NE(GetProcAddress(lib, "iconv_open"), nullptr);
    EXPECT_EQ(GetProcAddress(lib, "libiconv_open"), nullptr);
    FreeLibrary(lib);
  }
}

TEST_F(DynLibTest, MissingSwitchFailsTheLoadUntilCleared) {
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

}  // namespace
}  // namespace qz::platform
