// The add-in's slots in the synchronisation's start-up reach the language
// file unit: the file written through them starts with the header and reads
// back.
#include "addin/AddinHooksUnit.h"

#include <gtest/gtest.h>

#include "support/TestUtil.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

TEST(AddinHooks, LanguageFileSlotsReachTheTranslateUnit) {
  qz::test::TempDir dir;
  const TAddinStartupHooks saved = AddinStartupHooks();
  InstallAddinHooks();
  const std::string file = dir.File("gw.lng");
  ASSERT_TRUE(AddinStartupHooks().ExportLanguageFile);
  ASSERT_TRUE(AddinStartupHooks().ExportLanguageFile(file, nullptr, true, "", LanguageFileHeader));
  EXPECT_EQ(0u, qz::test::ReadFileBytes(file).rfind(LanguageFileHeader, 0));
  EXPECT_TRUE(AddinStartupHooks().ApplyLanguageFile(file, nullptr, true));
  EXPECT_FALSE(AddinStartupHooks().ApplyLanguageFile(dir.File("missing.lng"), nullptr, true));
  AddinStartupHooks() = saved;
}

}  // namespace
}  // namespace qz
