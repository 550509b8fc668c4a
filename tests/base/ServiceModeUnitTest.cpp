/*
 * Checks that service mode is on when IsNT is true and neither /systray nor -NoDaemon is given,
 * building and freeing the unit once per case.
 */
#include <gtest/gtest.h>

#include "base/ServiceModeUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"

namespace qz {
namespace {

TEST(ServiceModeUnitTest, ServiceModeUnlessRunAsTrayProgramOrInTheForeground) {
  struct Case {
    std::vector<std::string> Params;
    bool NT;
    bool Mode;
  } cases[] = {
      {{"/opt/tulvo/svc"}, true, true},
      {{"/opt/tulvo/svc", "/systray"}, true, false},
      {{"/opt/tulvo/svc", "-NoDaemon"}, true, false},
      {{"/opt/tulvo/svc", "systray"}, true, true},  // a switch needs its mark
      {{"/opt/tulvo/svc", "/install"}, true, true},
      {{"/opt/tulvo/svc"}, false, false},
  };
  bool savedNT = IsNT;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Params.back());
    // The parameters and IsNT come before InitServiceModeUnit, because it settles the mode from
    // them.
    platform::SetProcessParams(c.Params);
    IsNT = c.NT;
    ServiceModeUnit::InitServiceModeUnit();
    EXPECT_EQ(ServiceModeUnit::ServiceMode, c.Mode);
    ASSERT_NE(ServiceModeUnit::ServiceModeObject(), nullptr);
    EXPECT_TRUE(ServiceModeUnit::ServiceModeObject()->Flag);
    ServiceModeUnit::DoneServiceModeUnit();
    // Freed and null again, so the next case starts afresh.
    EXPECT_EQ(ServiceModeUnit::ServiceModeObject(), nullptr);
  }
  IsNT = savedNT;
  platform::ResetProcessParams();
}

}  // namespace
}  // namespace qz
