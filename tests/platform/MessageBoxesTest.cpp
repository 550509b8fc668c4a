/*
 * Checks which button a message box reports when nobody presses one. Without a driver it is the
 * default button that the style bits select; with a scripted driver it is the next queued answer,
 * and the driver also records the calls.
 */
#include <gtest/gtest.h>

#include "platform/forms/MessageBoxes.h"

namespace qz::platform {
namespace {

TEST(MessageBoxes, DefaultButtonWithoutDriver) {
  const struct {
    uint32_t style;
    int answer;
  } cases[] = {
      {MB_OK | MB_ICONERROR | MB_TASKMODAL, IDOK},
      {MB_YESNO, IDYES},
      {MB_YESNO | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, IDCANCEL},
      {MB_OKCANCEL | MB_DEFBUTTON3, IDOK},  // no third button: the first
      {MB_RETRYCANCEL, IDRETRY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(MessageBoxUtf8(nullptr, "t", "c", c.style), c.answer);
  }
}

TEST(MessageBoxes, ScriptedDriverAnswersAndRecords) {
  TScriptedBoxDriver driver;
  TMessageBoxDriverScope scope(&driver);
  int owner = 0;
  driver.Queue(IDNO);
  // The OK box uses this answer up and counts it as a script error. That leaves the queue empty
  // for the third box, which falls back on its second button, IDNO, without a further error.
  driver.Queue(IDYES);  // not a button of an OK box
  EXPECT_EQ(MessageBoxUtf8(&owner, "Question \xc3\xa9\xe2\x82\xac?", "Title", MB_YESNO | MB_ICONINFORMATION), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"Error", u"Cap", MB_OK), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"Again", u"Cap", MB_YESNOCANCEL | MB_DEFBUTTON2), IDNO);
  EXPECT_EQ(driver.ScriptErrors(), 1);
  auto calls = driver.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Owner, &owner);
  EXPECT_EQ(calls[0].Text, u"Question \u00e9\u20ac?");
  EXPECT_EQ(calls[0].Caption, u"Title");
  EXPECT_EQ(calls[0].Style, MB_YESNO | MB_ICONINFORMATION);
  EXPECT_EQ(calls[0].Answer, IDNO);
  EXPECT_EQ(driver.Texts(), (std::vector<std::string>{"Question \xc3\xa9\xe2\x82\xac?", "Error", "Again"}));
}

}  // namespace
}  // namespace qz::platform
