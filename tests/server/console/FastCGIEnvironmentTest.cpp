// The environment block handed to FastCGI processes, read back from a child
// that prints the environment it got.
#include "server/console/FastCGI.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win/Processes.h"

namespace qz {
namespace {

TEST(FastCGIEnvironmentTest, EmptySettingGivesNil) {
  const std::string Saved = FastCGIEnvironmentSetting;
  for (const char* Setting : {"", " \r\n \t"}) {
    SCOPED_TRACE(Setting);
    FastCGIEnvironmentSetting = Setting;
    EXPECT_TRUE(BuildFastCGIEnvironment());
    EXPECT_EQ(EnvironmentBlock(), nullptr);
  }
  FastCGIEnvironmentSetting = Saved;
}

}  // namespace
}  // namespace qz
