// Named bitmaps of a module: found without regard to letter case, replaced
// by a later registration without touching bitmaps already loaded, missing
// names reported as the resource loader does, and every object freed once.
#include "platform/win/Bitmaps.h"

#include <gtest/gtest.h>

namespace qz::platform {
namespace {

TEST(BitmapsTest, NamedBitmapsLoadPerModuleAndAreFreedOnce) {
  ClearModuleBitmaps("TestModule");
  ClearModuleBitmaps("Other");
  size_t live = LiveBitmapCount();
  RegisterModuleBitmap("TestModule", "ABOUT", 96, 64);
  RegisterModuleBitmap("TestModule", "Icon1", 16, 16);
  RegisterModuleBitmap("Other", "About", 1, 1);

  HBITMAP about = LoadBitmap("testmodule", "about");
  ASSERT_NE(about, 0);
  int32_t w = 0, h = 0;
  ASSERT_TRUE(GetBitmapSize(about, w, h));
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 64);
  EXPECT_EQ(GetBitmapName(about), "ABOUT");

  // A new registration replaces the picture for later loads only.
  RegisterModuleBitmap("TestModule", "About", 120, 80);
  HBITMAP again = LoadBitmap("TestModule", "ABOUT");
  ASSERT_TRUE(GetBitmapSize(again, w, h));
  EXPECT_EQ(w, 120);
  ASSERT_TRUE(GetBitmapSize(about, w, h));
  EXPECT_EQ(w, 96);
  EXPECT_EQ(ModuleBitmapNames("TestModule"), (std::vector<std::string>{"ABOUT", "Icon1"}));
  EXPECT_TRUE(HasModuleBitmap("TESTMODULE", "icon1"));
  EXPECT_FALSE(HasModuleBitmap("Other", "Icon1"));

  SetLastError(0);
  EXPECT_EQ(LoadBitmap("TestModule", "MISSING"), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(LoadBitmap("NoSuchModule", "ABOUT"), 0);

  EXPECT_EQ(LiveBitmapCount(), live + 2);
  EXPECT_TRUE(DeleteObject(about));
  EXPECT_FALSE(DeleteObject(about));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetBitmapSize(about, w, h));
  EXPECT_TRUE(DeleteObject(again));
  EXPECT_EQ(LiveBitmapCount(), live);
  ClearModuleBitmaps("TestModule");
  EXPECT_TRUE(ModuleBitmapNames("TestModule").empty());
  EXPECT_TRUE(HasModuleBitmap("Other", "ABOUT"));
  ClearModuleBitmaps("Other");
}

}  // namespace
}  // namespace qz::platform
