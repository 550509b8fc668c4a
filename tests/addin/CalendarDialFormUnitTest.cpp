// The dial dialog against the loopback server: the call always goes through
// the first account (even an inactive one), a typed number is dialled as
// typed, a contact without numbers dials an empty number, the server's
// answers and a refused login show in the status line, a busy run or an
// empty account list ignores the click, and translated status texts are
// filled by substitution only.
#include "addin/CalendarDialFormUnit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DialogTestSupport.h"
#include "addin/AddinHooksUnit.h"
#include "base/StringLocalizationUnit.h"
#include "platform/registry/Registry.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;

class DialTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    StartServer();
    TUserSetting& first = AddAccount("a@x.org", "pw");
    first.Inactive = true;
    AddAccount("b@x.org", "pwb");
    GlobalSettings.Silent = true;  // the refused login's boxes
  }
  void TearDown() override {
    // The status texts are process-wide variables that the functions return by reference, and the
    // translation test replaces two of them from a file. Without this reset a later test would
    // compare its status line with "Bereit %d".
    MDialStatusIdle() = "Status: ";
    MDialStatusRequesting() = "Status: Requesting to dial %s";
    MDialStatusDialing() = "Status: Dialing %s";
    MDialStatusError() = "Status: Error dialing %s";
    DoneLocalizedStrings();
    DialogFixture::TearDown();
  }
  // Shows the dialog for Numbers; the user types Typed (when given), dials and closes.
  std::u16string DialOnce(TCalendarDialForm& form, const std::u16string& numbers,
                          const std::optional<std::u16string>& typed = std::nullopt) {
    std::vector<std::pair<std::string, std::u16string>> edits;
    if (typed) edits.emplace_back("NumberList", *typed);
    // The answer has to be queued before ShowDial, which is modal and comes back only once the
    // dialog is closed. The edits take effect before the steps, so the typed number is in place
    // when DialButton is clicked. Cancel then closes the dialog, and its controls stay readable
    // because the caller owns the form.
    Driver.Queue("CalendarDialForm",
                 TModalAnswer(edits, TModalAction::Cancel, "", {TUserStep::ClickOn("DialButton")}));
    form.ShowDial(u"Ann Example\r\nBob", numbers);
    EXPECT_EQ(Driver.ScriptErrors(), 0);
    return form.StatusPanel->GetCaption();
  }
};

TEST_F(DialTest, DialsThroughTheFirstAccount) {
  TCalendarDialForm form(nullptr);
  EXPECT_EQ(form.StatusPanel->GetBorderWidth(), 4);
  const struct {
    const char* what;
    std::u16string numbers;
    std::optional<std::u16string> typed;
    const char* answer;  // nullptr: the server's own
    const char* firstPass;
    std::u16string status;
    int dials;
    // The number as the server receives it, in 8 bits: the typed U+00E4 arrives as the single byte
    // E4. nullptr stands for a run in which no dial command may arrive, and it skips the login and
    // logout checks too.
    const char* sent;
  } cases[] = {
      {"the first number", u"+49 30 1\r\n+49 30 2\r\n", std::nullopt, nullptr, "pw", u"Status: Dialing +49 30 1", 1,
       "+49 30 1"},
      {"a typed number", u"+49 30 1\r\n", u"0815 \u00E4", nullptr, "pw", u"Status: Dialing 0815 \u00E4", 1,
       "0815 \xE4"},
      {"no numbers", u"", std::nullopt, nullptr, "pw", u"Status: Error dialing ", 1, ""},
      {"answer 0", u"12", std::nullopt, "0", "pw", u"Status: Error dialing 12", 1, "12"},
      {"answer 1", u"12", std::nullopt, "1", "pw", u"Status: Dialing 12", 1, "12"},
      {"answer 1.5 reads as 1", u"12", std::nullopt, "1.5", "pw", u"Status: Dialing 12", 1, "12"},
      {"a refused login", u"12", std::nullopt, nullptr, "wrong", u"Status: Error dialing 12", 0, nullptr},
  };
  // One form serves all cases, so what the server and the driver recorded is cleared each time;
  // the counts below are per run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server->ClearReceived();
    Driver.Clear();
    Store([&](gwserver::GWStore& s) {
      // An empty optional also removes the answer set by the case before, as the refused login
      // needs after "1.5".
      s.DialAnswer = c.answer ? std::optional<std::string>(c.answer) : std::nullopt;
      return 0;
    });
    static_cast<TUserSetting*>(UserSettings->Get(0))->Pass = c.firstPass;
    EXPECT_EQ(DialOnce(form, c.numbers, c.typed), c.status);
    auto dials = CommandsNamed("DialSIPNumber");
    // This stops the test on a mismatch, because dials[0] is read next.
    ASSERT_EQ(dials.size(), size_t(c.dials));
    if (c.sent) {
      EXPECT_EQ(dials[0].Params[1], c.sent);
      EXPECT_EQ(dials[0].Params[2], "");
      auto logins = CommandsNamed("authenticate");
      ASSERT_FALSE(logins.empty());
      EXPECT_EQ(logins.back().Params[0], "a@x.org") << "the first account, though inactive";
      EXPECT_EQ(CommandsNamed("logoutuser").size(), 1u);
    }
    auto shows = Driver.Shows();
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].ActiveControl, "ContactList");
    // The recorded controls show the dialog as it opened, before the click. The idle status here
    // therefore proves that the previous case's result was replaced when the form was shown again.
    for (const auto& control : shows[0].Controls) {
      if (control.Name == "ContactList") {
        EXPECT_EQ(control.Text, u"Ann Example");
      }
      if (control.Name == "StatusPanel") {
        EXPECT_EQ(control.Text, u"Status: ");
      }
    }
  }
  // Seven runs with two contact lines each still leave two items, so the list is refilled and not
  // appended to.
  EXPECT_EQ(form.ContactList->ItemCount(), 2);
}

TEST_F(DialTest, BusyRunOrNoAccountsIgnoreTheClick) {
  TCalendarDialForm form(nullptr);
  GlobalSettings.SyncBusy = true;
  EXPECT_EQ(DialOnce(form, u"12"), u"Status: ");
  // Busy is switched off first, so that the empty account list is the only reason left for the
  // second click to do nothing.
  GlobalSettings.SyncBusy = false;
  ResetSettings();
  EXPECT_EQ(DialOnce(form, u"12"), u"Status: ");
  // Nothing clears the record between the two runs, so this covers both.
  EXPECT_TRUE(Server->Commands().empty()) << "nothing was sent";
}

TEST_F(DialTest, TranslatedStatusTextsAreFilledBySubstitution) {
  platform::TRegistry reg;
  reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(RegistryInstallPath(), true));
  // The language file is looked up through this registry value, so the value, the folder and
  // gw.lng must exist before LoadLanguage runs.
  reg.WriteString(RegistryInstallDir(), FRoot.File("install") + "/");
  ASSERT_TRUE(ForceDirsHere(FRoot.File("install")));
  test::WriteFileBytes(FRoot.File("install") + "/gw.lng",
                       "<?lang version=\"9.3.2\"?>\r\n<APPLICATION><FORMS/><STRINGS><STRING ID=\"TStrings\">"
                       "<ITEM ID=\"mdialstatusdialing\" VALUE=\"%n %s %x\"/>"
                       "<ITEM ID=\"mdialstatusidle\" VALUE=\"Bereit %d\"/>"
                       "</STRING></STRINGS></APPLICATION>");
  InstallAddinHooks();
  LoadLanguage(false);
  ASSERT_EQ(MDialStatusDialing(), "%n %s %x");
  TCalendarDialForm form(nullptr);
  // Only the template's own %s is replaced: "%n " + "%s 5%" + " %x". The %s inside the number is
  // not filled again, and %n and %x stay plain text, which a printf-style call would not allow.
  EXPECT_EQ(DialOnce(form, u"12", u"%s 5%"), u"%n %s 5% %x");
  const auto shows = Driver.Shows();
  for (const auto& control : shows.back().Controls)
    if (control.Name == "StatusPanel") {
      EXPECT_EQ(control.Text, u"Bereit %d");
    }
}

}  // namespace
}  // namespace qz
