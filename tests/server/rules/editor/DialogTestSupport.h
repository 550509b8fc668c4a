// What the rules dialogs' tests share: a scripted user, the registered
// texts, a console whose services the test fills, and a look at what a
// showing displayed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/forms/ModalDriver.h"
#include "platform/win/CodePage.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/ConsoleHooksUnit.h"
#include "support/TestUtil.h"

namespace qz::test {

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { InitConsoleTexts(); }
  void TearDown() override { EXPECT_EQ(0u, driver.Pending()); }

  // A console that is there: present, with the services the test sets.
  void UseConsole() { ConsoleHooks().Present = [] { return true; }; }

  // The text control Name showed at showing Index (-1: the last).
  std::u16string ShownText(const std::string& Name, int Index = -1) const {
    const std::vector<platform::TModalShow> shows = driver.Shows();
    if (shows.empty()) return u"<no showing>";
    const platform::TModalShow& show = shows[Index < 0 ? shows.size() - 1 : static_cast<size_t>(Index)];
    for (const platform::TShownControl& c : show.Controls)
      if (c.Name == Name) return c.Text;
    return u"<no control " + platform::Utf8ToWide(Name) + u">";
  }
  std::string LastFocus() const {
    const std::vector<platform::TModalShow> shows = driver.Shows();
    return shows.empty() ? std::string() : shows.back().ActiveControl;
  }

  platform::TScriptedModalDriver driver;
  platform::TModalDriverScope scope{&driver};
  RestoreOnExit<TConsoleHooks> consoleGuard{ConsoleHooks()};
};

// A rule of one condition and a reject, written and parsed back.
inline bool RuleRoundTrip(const TContentFilterCondition& Condition, TContentFilterItem& Back, std::string& Line) {
  TContentFilterItem item;
  item.Actions.Reject = true;
  item.Conditions = {Condition};
  if (!WriteRuleLine(item, Line)) return false;
  Back = TContentFilterItem();
  ParseRuleLine(Line, 0, Back);
  return true;
}

// A rule of a "~" subject condition with the given actions, written and parsed back.
inline bool ActionsRoundTrip(const TContentFilterActions& Actions, TContentFilterItem& Back, std::string& Line) {
  TContentFilterItem item;
  item.Actions = Actions;
  TContentFilterCondition c;
  c.HeaderType = 0;
  c.ContainType = 4;
  c.Contain = "hello";
  item.Conditions = {c};
  if (!WriteRuleLine(item, Line)) return false;
  Back = TContentFilterItem();
  ParseRuleLine(Line, 0, Back);
  return true;
}

}  // namespace qz::test
