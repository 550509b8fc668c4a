// The proxy, change-password, date and about dialogs as a user meets them:
// the proxy switch enabling its edits, a password change typed against the
// loopback server (the current password taken from the account dialog's
// edit, letter case, the server's answers, the next login), the date texts
// against Python's datetime, and the about box's texts and web address.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DialogTestSupport.h"
#include "addin/AboutDialogUnit.h"
#include "addin/ChangePassFormUnit.h"
#include "addin/DateFormUnit.h"
#include "addin/ProxySettingsFormUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "sync/SyncControlUnit.h"
#include "support/FakeTime.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;

// The dialogs are modal, so a test queues the user's steps on Driver before it calls ShowModal or
// Execute, and reads what Driver recorded once the call has returned.
class SmallDialogs : public test::DialogFixture {
 protected:
  // The control's text as the user saw it at the last showing.
  std::u16string Shown(const std::string& control) const {
    // The two marker texts keep a dialog that was never shown and a misspelt control name apart
    // from a control that was really empty.
    auto shows = Driver.Shows();
    if (shows.empty()) return u"<not shown>";
    for (const auto& c : shows.back().Controls)
      if (c.Name == control) return c.Text;
    return u"<none>";
  }
};

// ---- proxy ---------------------------------------------------------------------------------------
TEST_F(SmallDialogs, ProxySwitchEnablesTheEditsAndPortTakesDigitsOnly) {
  TProxySettingsForm form(nullptr);
  EXPECT_EQ(form.ProxyPortEdit->GetText(), u"80");
  EXPECT_EQ(form.ProxyPass->GetPasswordChar(), u'*');

  // Off: UseProxy has the focus and the edits are closed; the user switches it on and types.
  form.ProxyPortEdit->SetText(u"");
  // The ProxyUser value is entered before the steps run, while the switch is still off, so the
  // closed edit refuses it and one script error is counted. The port was emptied above, so "8a1x"
  // leaves just the typed digits, "81".
  Driver.Queue("ProxySettingsForm",
               TModalAnswer({{"ProxyUser", u"u"}}, TModalAction::Ok, "",
                            {TUserStep::ClickOn("UseProxy"), TUserStep::TypeText("ProxyEdit", u"proxy.x.org"),
                             TUserStep::TypeText("ProxyPortEdit", u"8a1x")}));
  EXPECT_EQ(form.ShowModal(), platform::mrOk);
  EXPECT_EQ(Driver.Shows().back().ActiveControl, "UseProxy");
  EXPECT_TRUE(form.UseProxy->GetChecked());
  EXPECT_EQ(form.ProxyEdit->GetText(), u"proxy.x.org");
  EXPECT_EQ(form.ProxyPortEdit->GetText(), u"81") << "letters are swallowed";
  EXPECT_EQ(form.ProxyUser->GetText(), u"") << "the closed edit took nothing";
  EXPECT_EQ(Driver.ScriptErrors(), 1);

  // On: the host edit has the focus with its text selected; unticking closes the edits.
  Driver.Clear();
  // The same form is shown again with the switch still on from the first showing, so this click
  // turns it off. Driver.Clear also reset the error count, which is why 0 is expected below.
  Driver.QueueSteps("ProxySettingsForm", {TUserStep::ClickOn("UseProxy")}, TModalAction::Escape);
  EXPECT_EQ(form.ShowModal(), platform::mrCancel);
  EXPECT_EQ(Driver.Shows().back().ActiveControl, "ProxyEdit");
  for (platform::TControl* c :
       std::initializer_list<platform::TControl*>{form.ProxyEdit, form.ProxyPortEdit, form.ProxyUser, form.ProxyPass})
    EXPECT_FALSE(c->GetEnabled()) << c->GetName();
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

TEST_F(SmallDialogs, ProxyFocusSelectsTheHost) {
  TProxySettingsForm form(nullptr);
  form.UseProxy->SetChecked(true);
  form.ProxyEdit->SetText(u"host");
  // Shown without a modal loop, so no answer has to be queued, and focus and selection can be read
  // while the form is still up.
  form.Show();
  EXPECT_TRUE(form.ProxyEdit->Focused());
  EXPECT_EQ(form.ProxyEdit->GetSelText(), u"host");
  form.Hide();
}

// ---- change password -----------------------------------------------------------------------------
class ChangePassTest : public SmallDialogs {
 protected:
  void SetUp() override {
    SmallDialogs::SetUp();
    StartServer();
    Owner = std::make_unique<platform::TForm>(nullptr);
    auto* accountForm = new platform::TTntForm(Owner.get());
    // The password dialog gets no pointer to this form or its edit. They share only the owner, so
    // the two names set here must stay as they are.
    accountForm->SetName("CalendarAccountForm");
    PassEdit = new platform::TTntEdit(accountForm);
    PassEdit->SetName("PassEdit");
    Form = new TChangePassForm(Owner.get());
    Account = &AddAccount("a@x.org", "pw");
    Form->Account = Account;
    PassEdit->SetText(u"pw");
  }
  void TearDown() override {
    // Frees both forms and the edit, which leaves Form and PassEdit dangling. It comes before the
    // base TearDown so that the forms are gone before the fixture's own parts.
    Owner.reset();
    SmallDialogs::TearDown();
  }
  // Types the three passwords and presses OK; Then: what the user does next.
  void Answer(const std::u16string& current, const std::u16string& next, const std::u16string& confirm) {
    Driver.Queue("ChangePassForm", TModalAnswer({}, TModalAction::Ok, "",
                                                {TUserStep::TypeText("CurrentEdit", current),
                                                 TUserStep::TypeText("NewEdit", next),
                                                 TUserStep::TypeText("ConfirmEdit", confirm)}));
  }
  // Reads the password from the server's own store, not from what the client believes. The user
  // must exist, which SetUp sees to.
  std::string ServerPassword() {
    return Store([](gwserver::GWStore& s) { return s.FindUser("a@x.org")->Password; });
  }
  // Logs in with a setting of its own, so the login state and stored password of Account stay
  // untouched. A login that worked is ended again at once.
  bool LoginWith(const std::string& pass) {
    TUserSetting probe;
    probe.Section = probe.Email = "a@x.org";
    probe.Pass = pass;
    probe.Server = Account->Server;
    const bool ok = probe.Login(false);
    if (ok) probe.Logout();
    return ok;
  }

  // Owns everything made in SetUp with a bare new; the pointers below don't own what they point
  // to.
  std::unique_ptr<platform::TForm> Owner;
  platform::TTntEdit* PassEdit = nullptr;
  TChangePassForm* Form = nullptr;
  TUserSetting* Account = nullptr;
};

TEST_F(ChangePassTest, MistypedPasswordsKeepTheDialogOpenWithABox) {
  const struct {
    const char* what;
    // passEdit is what the account dialog's edit holds. In the first case the user types "pw",
    // which matches the stored password but not the edit's "typed", and is refused: the edit is
    // what counts.
    std::u16string passEdit, current, next, confirm;
    const char* box;
  } cases[] = {
      {"the stored password, not the one typed in the account dialog", u"typed", u"pw", u"n", u"n",
       "Incorrect current password"},
      {"the current password in another case", u"pw", u"PW", u"n", u"n", "Incorrect current password"},
      {"confirmation in another case", u"pw", u"pw", u"Secret", u"secret",
       "New password does not match the confirmed password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Driver and Boxes are cleared for each case, so the single box and single showing expected
    // below belong to this case alone.
    Driver.Clear();
    Boxes.Clear();
    PassEdit->SetText(c.passEdit);
    Answer(c.current, c.next, c.confirm);
    // The refused OK leaves the dialog open, so a second answer is needed to end the modal loop.
    Driver.QueueCancel("ChangePassForm");
    EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
    auto boxes = Boxes.Calls();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(platform::WideToUtf8(boxes[0].Text), c.box);
    EXPECT_EQ(boxes[0].Caption, u"Tulvo Vavodez Ozazudizu Error");
    EXPECT_EQ(boxes[0].Owner, Form->Handle());
    EXPECT_EQ(boxes[0].Style & platform::MB_TASKMODAL, platform::MB_TASKMODAL);
    EXPECT_EQ(Driver.ScriptErrors(), 0);
    // One showing for two answers: the dialog stayed up after the box and wasn't closed and shown
    // again.
    EXPECT_EQ(Driver.Shows().size(), 1u);
  }
  // Checked once for all three cases: a mistyped password is caught before anything is sent to the
  // server.
  EXPECT_TRUE(CommandsNamed("setusersettings").empty());
  EXPECT_EQ(Account->Pass, "pw");
}

TEST_F(ChangePassTest, OnlyTheAnswerOneChangesThePassword) {
  for (const char* answer : {"0", "-1", "2"}) {
    SCOPED_TRACE(answer);
    Driver.Clear();
    // Sets the answer the server will give. The comma makes the lambda return 0 instead of the
    // assigned member.
    Store([&](gwserver::GWStore& s) { return s.PasswordAnswer = answer, 0; });
    Answer(u"pw", u"next", u"next");
    Driver.QueueCancel("ChangePassForm");
    EXPECT_EQ(Form->ShowModal(), platform::mrCancel) << "a refusal leaves the dialog open";
    EXPECT_EQ(Account->Pass, "pw");
    EXPECT_EQ(PassEdit->GetText(), u"pw");
    EXPECT_EQ(ServerPassword(), "pw");
  }
  EXPECT_TRUE(Boxes.Calls().empty()) << "refusals show nothing";
  // One command for each of the three answers, so the refusals did come from the server and not
  // from a check in the dialog.
  EXPECT_EQ(CommandsNamed("setusersettings").size(), 3u);

  // The account dialog's edit holds an edited password: that is the current one.
  Store([&](gwserver::GWStore& s) { return s.PasswordAnswer.reset(), 0; });
  Driver.Clear();
  PassEdit->SetText(u"pw");
  Answer(u"pw", u"Gr\u00FC\u00DFe\u20AC", u"Gr\u00FC\u00DFe\u20AC");
  EXPECT_EQ(Form->ShowModal(), platform::mrOk);
  // The account keeps the password in Windows-1252, where ü is FC, ß is DF and € is 80. The
  // literal is split because the e after \xDF would otherwise be read as another hex digit.
  EXPECT_EQ(Account->Pass, "Gr\xFC\xDF" "e\x80");
  EXPECT_EQ(PassEdit->GetText(), u"Gr\u00FC\u00DFe\u20AC");
  EXPECT_EQ(ServerPassword(), "Gr\xFC\xDF" "e\x80");
  EXPECT_FALSE(LoginWith("pw"));
  EXPECT_TRUE(LoginWith("Gr\xFC\xDF" "e\x80"));

  // The document on the wire: well-formed, the password in UTF-8.
  const std::string xml = CommandsNamed("setusersettings").back().Params[1];
  // The same password in UTF-8: ü is C3 BC, ß is C3 9F and € is E2 82 AC, so it has to be
  // converted from the account's code page on the way out.
  EXPECT_EQ(xml, "<settings><password><newpassword>Gr\xC3\xBC\xC3\x9F" "e\xE2\x82\xAC</newpassword></password></settings>");
  test::TempDir dir;
  test::WriteFileBytes(dir.File("p.xml"), xml);
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(dir.File("p.xml"))).ExitCode, 0);
  // A second, independent parser reads the password back. The script uses the byte streams of
  // stdin and stdout, so Python's own text encoding can't alter the result.
  EXPECT_EQ(test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                            "r = ET.fromstring(sys.stdin.buffer.read())\n"
                            "sys.stdout.buffer.write(r.find('password/newpassword').text.encode('utf-8'))\n",
                            xml),
            "Gr\xC3\xBC\xC3\x9F" "e\xE2\x82\xAC");
}

TEST_F(ChangePassTest, EscapingAndSpecialCharactersTravel) {
  // Covers all five characters that XML escapes, without a dialog or server; the round trip below
  // then shows that the server gets the plain characters back.
  EXPECT_EQ(TChangePassForm::PasswordXML("a<&>\"'b"),
            "<settings><password><newpassword>a&lt;&amp;&gt;&quot;&apos;b</newpassword></password></settings>");
  Answer(u"pw", u"a<&>b", u"a<&>b");
  EXPECT_EQ(Form->ShowModal(), platform::mrOk);
  EXPECT_EQ(ServerPassword(), "a<&>b");
  // Shown gives the text recorded when the dialog came up, before the queued typing, so it is
  // empty although "pw" was typed afterwards.
  EXPECT_EQ(Shown("CurrentEdit"), u"") << "the edits are emptied at show";
  EXPECT_EQ(Driver.Shows().back().ActiveControl, "CurrentEdit");
}

TEST_F(ChangePassTest, FailedLoginAndEscapeChangeNothing) {
  // The typed password matches the edit, so the check of the current password passes and the
  // attempt gets as far as the login, which fails on the stored one.
  Account->Pass = "wrong";  // the stored password no longer logs in
  PassEdit->SetText(u"pw");
  GlobalSettings.Silent = true;
  Answer(u"pw", u"n", u"n");
  // The failed login leaves the dialog open, just as a mistyped password does, so Escape has to
  // close it.
  Driver.QueueEscape("ChangePassForm");
  EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
  EXPECT_EQ(ServerPassword(), "pw");
  EXPECT_EQ(PassEdit->GetText(), u"pw");
  EXPECT_TRUE(CommandsNamed("setusersettings").empty());
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

// ---- date ----------------------------------------------------------------------------------------
TEST_F(SmallDialogs, DateTextsAgreeWithPython) {
  // An empty text means today. The zone and clock are fixed at 2025/03/07 because the Python
  // script has that day written into it.
  test::FixedTimeZone zone(0);
  test::FakeClock clock(test::SystemTime(2025, 3, 7, 12, 0, 0));
  TDateForm form(nullptr);
  EXPECT_FALSE(form.MonthCalendar->GetShowTodayCircle());
  // Besides the empty text there is a real leap day, three dates that don't exist, one without
  // leading zeros, which comes back as 2024/01/05, and plain rubbish. What can't be read becomes
  // 1899/12/30, day zero of a TDateTime.
  const std::string texts[] = {"", "2024/02/29", "2023/02/29", "2024/02/30", "2024/1/5", "2024/13/01", "x"};
  std::string script =
      "import datetime, sys\n"
      "for t in sys.stdin.read().split('|'):\n"
      "    try:\n"
      "        d = datetime.date(2025, 3, 7) if t == '' else datetime.date(*[int(x) for x in t.split('/')])\n"
      "    except ValueError:\n"
      "        d = datetime.date(1899, 12, 30)\n"
      "    print(d.strftime('%Y/%m/%d'))\n";
  std::string input, ours;
  for (const std::string& t : texts) {
    // The first text is empty, so input is still empty at the second one and can't tell alone
    // whether a separator is due; the address check does. The result starts with "|2024/02/29",
    // which Python splits into an empty text and the date.
    input += (input.empty() && &t == &texts[0] ? "" : "|") + t;
    Driver.QueueOk("DateForm");
    EXPECT_EQ(form.Execute(t), platform::mrOk);
    std::string text;
    form.GetDateText(text);
    // Python's print ends each date with a newline, so the same is added here to compare all seven
    // in one go.
    ours += text + "\n";
    EXPECT_EQ(Driver.Shows().back().ActiveControl, "OKButton");
  }
  EXPECT_EQ(ours, test::RunPython(script, input));
}

TEST_F(SmallDialogs, DateDoubleClickConfirmsAndEscapeCancels) {
  TDateForm form(nullptr);
  // No closing action is queued, so the double click itself has to end the dialog with OK.
  Driver.QueueSteps("DateForm", {TUserStep::DoubleClick("MonthCalendar")});
  EXPECT_EQ(form.Execute("2024/06/01"), platform::mrOk);
  Driver.QueueEscape("DateForm");
  EXPECT_EQ(form.Execute("2024/06/01"), platform::mrCancel);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

// ---- about ---------------------------------------------------------------------------------------
TEST_F(SmallDialogs, AboutShowsTitleVersionNoticeAndOpensTheAddress) {
  InitSystemUnit();
  // This has to come before the form is created by class name; otherwise the factory would hand
  // out its placeholder and the cast below would give null.
  RegisterAboutDialog();
  std::unique_ptr<platform::TForm> form(platform::CreateFormByClass("TAboutDialog", nullptr));
  auto* about = dynamic_cast<TAboutDialog*>(form.get());
  ASSERT_NE(about, nullptr) << "the placeholder is replaced";
  EXPECT_EQ(about->Image->GetPictureName(), "ABOUT");
  EXPECT_TRUE(platform::HasModuleBitmap("QZOutlook", "ABOUT"));
  EXPECT_TRUE(about->MemoText->GetReadOnly());
  EXPECT_EQ(about->URLLabel->GetCursor(), platform::crHandPoint);

  // The title is changed after the form was created, so finding it in the caption and the memo
  // proves that both are filled in at showing.
  PluginTitle() = "Title";
  Driver.QueueSteps("AboutDialog", {TUserStep::ClickOn("URLLabel")}, TModalAction::Ok);
  EXPECT_EQ(about->ShowModal(), platform::mrOk);
  EXPECT_EQ(Driver.Shows().back().Caption, u"Title 9.3.2");
  EXPECT_EQ(Shown("MemoText"), u"Title 9.3.2\r\n" + platform::Utf8ToWide(PluginCopyright()));
  auto calls = platform::ShellExecuteCalls();
  // Exactly one call: showing the box and pressing OK open nothing, only the click on the address
  // does.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Owner, about->Handle());
  EXPECT_EQ(calls[0].Operation, "open");
  EXPECT_EQ(calls[0].File, "http://www.norvane.example/");
  EXPECT_EQ(calls[0].ShowCmd, platform::SW_SHOWNORMAL);
  Driver.QueueEscape("AboutDialog");
  EXPECT_EQ(about->ShowModal(), platform::mrCancel);
}

}  // namespace
}  // namespace qz
