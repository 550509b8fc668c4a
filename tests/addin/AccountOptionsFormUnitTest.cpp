// The account options against the loopback server: the responder's
// commands taken out of the message and put back, the document sent at OK
// (checked by xmllint and Python's ElementTree: child order, the empty
// "between", UTF-8 texts), the mode list enabling its controls, a stored
// mode the list does not know, the date edits and their "..." buttons, and
// shows whose settings cannot be read (nothing is sent then).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "DialogTestSupport.h"
#include "addin/AccountOptionsFormUnit.h"
#include "addin/DateFormUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/CodePage.h"
#include "support/FakeTime.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;

// Scripts whole runs of the account options dialog and compares what the server receives with what
// was stored or typed. The first test calls ExtractCommand alone, without form or server. The
// others share a fixture: StoreSettings plants an account's document, Show queues the user's
// actions and runs the dialog, State and Sent read back the controls and the requests. Answers are
// queued before ShowModal, because the call does not return until the dialog is closed. One form
// object serves several shows, so a test can tell whether a later load really replaces the earlier
// texts.
TEST(AccountOptionsCommands, ExtractCommandAsATable) {
  // The last column is the message after the call. In "at the start" the value runs from behind
  // the blank to the closing $$, giving "Hi you", and the line breaks after it stay in the
  // message.
  const struct {
    const char* what;
    std::string message, name, value, rest;
  } cases[] = {
      {"absent", "Hello\r\nthere", "$$setsubject", "", "Hello\r\nthere"},
      {"at the start", "$$setsubject Hi you$$\r\n\r\nBody", "$$setsubject", "Hi you", "\r\n\r\nBody"},
      {"at the end", "Body $$setactualfrom Ann <a@x.org>$$", "$$setactualfrom", "Ann <a@x.org>", "Body "},
      {"without its closing $$", "$$setsubject Hi\r\nBody", "$$setsubject", "", "$$setsubject Hi\r\nBody"},
      {"twice: the first one", "$$setsubject A$$ x $$setsubject B$$", "$$setsubject", "A", " x $$setsubject B$$"},
      {"an empty value", "$$setsubject $$Body", "$$setsubject", "", "Body"},
      {"closed at once", "$$setsubject$$Body", "$$setsubject", "", "Body"},
      {"letter case counts", "$$SETSUBJECT A$$", "$$setsubject", "", "$$SETSUBJECT A$$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The old text proves that value is emptied even when nothing is found: were it left alone,
    // the row "absent" would give "stale".
    std::string message = c.message, value = "stale";
    TAccountOptionsForm::ExtractCommand(message, c.name, value);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(message, c.rest);
  }
}

// Owner holds both forms, so the raw pointer Form is valid until TearDown resets Owner.
// Form->Account decides whose settings a show reads and sends, so a test changes it before the
// show, not during it.
class AccountOptionsTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    StartServer();
    Owner = std::make_unique<platform::TForm>(nullptr);
    new TDateForm(Owner.get());
    Form = new TAccountOptionsForm(Owner.get());
    A = &AddAccount("a@x.org", "pw");
    B = &AddAccount("b@x.org", "pwb");
    for (TUserSetting* s : {A, B}) s->LastGlobalCheck = 1e7;  // no look for new public folders
    Form->Account = A;
  }
  void TearDown() override {
    // The forms go before the base fixture is taken down, since Form still points to one of the
    // accounts added through it.
    Owner.reset();
    DialogFixture::TearDown();
  }
  void StoreSettings(const std::string& email, const std::string& xml) {
    // The comma operator makes the assignment first and then gives the lambda the result 0. The
    // user is not checked for null, so the e-mail must be one that AddAccount was given.
    Store([&](gwserver::GWStore& s) { return s.FindUser(email)->Settings = gwserver::MakeBlob(xml), 0; });
  }
  // The documents sent with "setusersettings".
  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    // The document is the second parameter of the command. The list covers every show since the
    // last ClearReceived, in the order of arrival.
    for (const auto& c : CommandsNamed("setusersettings")) sent.push_back(c.Params[1]);
    return sent;
  }
  int Show(std::vector<TUserStep> steps = {}, TModalAction action = TModalAction::Ok,
           std::vector<std::pair<std::string, std::u16string>> edits = {}) {
    // The answer is filed under the form's name, which lets a test queue answers for the nested
    // "DateForm" beside it. By default the dialog is simply confirmed with OK.
    Driver.Queue("AccountOptionsForm", TModalAnswer(std::move(edits), action, "", std::move(steps)));
    return Form->ShowModal();
  }
  // The texts of the controls as the form holds them.
  std::string State() const {
    auto t = [](const platform::TControl* c) { return platform::WideToUtf8(c->GetText()); };
    // Nine fields with eight bars: mode index, days, from, to, sender, subject, body, forward
    // address, copy. An emptied form therefore reads "0", eight bars and "copy".
    return std::to_string(Form->RespondBox->GetItemIndex()) + "|" + t(Form->RespondPeriodValue) + "|" +
           t(Form->RespondPeriodFrom) + "|" + t(Form->RespondPeriodTo) + "|" + t(Form->FromEdit) + "|" +
           t(Form->SubjectEdit) + "|" + t(Form->Message) + "|" + t(Form->ForwardTo) + "|" +
           (Form->LeaveCopy->GetChecked() ? "copy" : "nocopy");
  }

  std::unique_ptr<platform::TForm> Owner;
  TAccountOptionsForm* Form = nullptr;
  TUserSetting* A = nullptr;
  TUserSetting* B = nullptr;
};

// Written exactly as the form writes it, so that it can be compared byte for byte after a round
// trip. The literal is split behind \x9F because a hex escape would otherwise take the following
// "e" as another digit.
const std::string kStored =
    "<settings><responder><mode>3</mode><after>7</after><between>2024/07/01-2024/07/31</between>"
    "<message>$$setsubject Gr\xC3\xBC\xC3\x9F"
    "e \xE2\x82\xAC$$\r\n\r\nAway &amp; back\r\nAnn</message></responder>"
    "<forwarder><forwardto>J\xC3\xBCrgen@x.org</forwardto><null>1</null></forwarder></settings>";

TEST_F(AccountOptionsTest, LoadsAndSendsTheSameDocument) {
  StoreSettings("a@x.org", kStored);
  EXPECT_EQ(Show(), platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  // The subject has left the message and stands in its own edit, the sender is empty because the
  // message has no $$setactualfrom, and <null>1 has become an unchecked "Leave a copy".
  EXPECT_EQ(State(),
            "3|7|2024/07/01|2024/07/31||Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC|Away & back\r\nAnn|"
            "J\xC3\xBCrgen@x.org|nocopy");
  EXPECT_EQ(Driver.Shows().back().ActiveControl, "RespondBox");
  EXPECT_TRUE(Form->RespondPeriodValue->GetEnabled());
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Equality here also shows that the subject went back in front of the body with the blank line
  // between them, and that "&" was escaped again.
  EXPECT_EQ(sent[0], kStored);

  // The document is well-formed XML in UTF-8, its children in order.
  test::TempDir dir;
  test::WriteFileBytes(dir.File("s.xml"), sent[0]);
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(dir.File("s.xml"))).ExitCode, 0);
  // The parser turns each CR LF into a single LF, as XML demands, so the expected text has "\n\n"
  // where the document holds "\r\n\r\n".
  EXPECT_EQ(test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                            "r = ET.fromstring(sys.stdin.buffer.read())\n"
                            "print(r.tag, [c.tag for c in r], [c.tag for c in r[0]], [c.tag for c in r[1]])\n"
                            "sys.stdout.buffer.write(r.find('responder/message').text.encode('utf-8'))\n",
                            sent[0]),
            "settings ['responder', 'forwarder'] ['mode', 'after', 'between', 'message'] ['forwardto', 'null']\n"
            "$$setsubject Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC$$\n\nAway & back\nAnn");
}

TEST_F(AccountOptionsTest, TheUsersEditsOnTheWire) {
  StoreSettings("a@x.org", kStored);
  // Clicking LeaveCopy toggles it: the stored <null>1 loads as unchecked, the click checks it and
  // <null>0 is sent. The page with index 1 is selected first, because the forwarding controls are
  // on it.
  Show({TUserStep::SelectIndex("RespondBox", 1), TUserStep::TypeText("FromEdit", u"J\u00F6rg <j@x.org>"),
        TUserStep::SelectIndex("PageControl", 1), TUserStep::ClickOn("LeaveCopy")},
       TModalAction::Ok,
       {{"SubjectEdit", u""}, {"RespondPeriodFrom", u""}, {"Message", u"Gr\u00FC\u00DFe \u20AC \"x\"\r\n"}});
  // No script error means that every step found a control it could use. Without this check a step
  // that failed would show up only as a puzzling difference in the document.
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // No subject: the sender's command, an empty line, the body; no from date: an empty "between".
  EXPECT_EQ(sent[0],
            "<settings><responder><mode>1</mode><after>7</after><between/>"
            "<message>$$setactualfrom J\xC3\xB6rg &lt;j@x.org&gt;$$\r\n\r\nGr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC "
            "&quot;x&quot;</message></responder><forwarder><forwardto>J\xC3\xBCrgen@x.org</forwardto><null>0</null>"
            "</forwarder></settings>");

  // Without subject and sender the message is the trimmed body alone; an
  // unchecked "Leave a copy" sends "1".
  Driver.Clear();
  // Drops the first document, so that the count of one below speaks of the second show alone.
  Server->ClearReceived();
  // This show begins with the box checked, as the first one left it, so the same click now
  // unchecks it. The sender has to be emptied by hand because it was saved too.
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::ClickOn("LeaveCopy")}, TModalAction::Ok,
       {{"FromEdit", u""}, {"Message", u"  \r\nJust this.\r\n  "}});
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("<message>Just this.</message>"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("<forwardto>J\xC3\xBCrgen@x.org</forwardto><null>1</null>"), std::string::npos) << sent[0];
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

// Only mode 3 opens the number of days, while any mode but 0 opens the texts, the dates and their
// buttons.
TEST_F(AccountOptionsTest, ModesEnableTheirControls) {
  const struct {
    int mode;
    bool period, rest;
  } cases[] = {{0, false, false}, {1, false, true}, {2, false, true}, {3, true, true}};
  StoreSettings("a@x.org", "<settings><responder><mode>0</mode></responder></settings>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Driver.Clear();
    // Cancel leaves the stored mode at 0, so each row starts from the same disabled state and does
    // not depend on the row before it.
    Show({TUserStep::SelectIndex("RespondBox", c.mode)}, TModalAction::Cancel);
    EXPECT_EQ(Form->RespondPeriodValue->GetEnabled(), c.period);
    // The element type is spelled out because the controls are of different classes, and a bare
    // list in braces could not settle on one pointer type.
    for (platform::TControl* control : std::initializer_list<platform::TControl*>{
             Form->FromEdit, Form->SubjectEdit, Form->Message, Form->RespondPeriodFrom, Form->RespondPeriodTo,
             Form->RespondFromBut, Form->RespondToBut})
      EXPECT_EQ(control->GetEnabled(), c.rest) << control->GetName();
  }
  EXPECT_TRUE(Sent().empty()) << "Cancel sends nothing";
}

TEST_F(AccountOptionsTest, AModeTheListDoesNotKnowIsKept) {
  StoreSettings("a@x.org", "<settings><responder><mode>7</mode></responder></settings>");
  Show();
  // The list has no line for mode 7, so its index is -1. The form must remember the number apart
  // from the list, or the OK above would have sent something else.
  EXPECT_EQ(Form->RespondBox->GetItemIndex(), -1);
  Show({TUserStep::SelectIndex("RespondBox", 2)});
  auto sent = Sent();
  // Nothing is cleared between the two shows, so both documents are here: the first keeps 7, the
  // second carries the user's choice of 2.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("<mode>7</mode>"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("<mode>2</mode>"), std::string::npos) << sent[1];
  // Missing responder and forwarder: empty texts, "Disabled", a copy kept.
  StoreSettings("a@x.org", "<other/>");
  Show({}, TModalAction::Cancel);
  EXPECT_EQ(State(),
            "0|||||||"
            "|copy");
}

TEST_F(AccountOptionsTest, DatesTakeDigitsAndSlashesAndComeFromTheCalendar) {
  test::FixedTimeZone zone(0);
  // Fixes "today" at 2025/03/07, with no offset from the zone, for the empty edit at the end of
  // the test.
  test::FakeClock clock(test::SystemTime(2025, 3, 7, 12, 0, 0));
  StoreSettings("a@x.org", "<settings><responder><mode>1</mode><between>2024/07/01-</between></responder></settings>");
  // The calendars open while the options dialog is still running, so their answers must be waiting
  // before Show. The first click, on the from button, takes the OK and the second takes the
  // Cancel.
  Driver.Queue("DateForm", TModalAnswer({}, TModalAction::Ok));
  Driver.QueueCancel("DateForm");
  Show({TUserStep::TypeText("RespondPeriodTo", u"2024-08-3x1"), TUserStep::ClickOn("RespondFromBut"),
        TUserStep::ClickOn("RespondToBut")});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_EQ(Form->RespondPeriodFrom->GetText(), u"2024/07/01") << "the calendar opened on it and was confirmed";
  EXPECT_EQ(Form->RespondPeriodTo->GetText(), u"20240831") << "\"-\" and letters are not taken; Cancel keeps it";
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The typed date goes out as it stands, without slashes: the form filters characters but does
  // not bring the date into another shape.
  EXPECT_NE(sent[0].find("<between>2024/07/01-20240831</between>"), std::string::npos) << sent[0];
  EXPECT_EQ(Form->RespondPeriodTo->GetMaxLength(), 255);

  // An empty edit opens the calendar on today.
  Driver.Clear();
  Driver.QueueOk("DateForm");
  Show({TUserStep::ClickOn("RespondToBut")}, TModalAction::Cancel, {{"RespondPeriodTo", u""}});
  EXPECT_EQ(Form->RespondPeriodTo->GetText(), u"2025/03/07");
}

TEST_F(AccountOptionsTest, AFailedLoadEmptiesTheControlsAndSendsNothing) {
  StoreSettings("a@x.org", kStored);
  Show({}, TModalAction::Cancel);
  // Makes sure the controls really were filled. Without it, the empty state expected below would
  // prove nothing.
  ASSERT_EQ(Form->SubjectEdit->GetText(),
            u"Gr\u00FC\u00DF"
            u"e \u20AC");

  // The rows run in order and share the account: the second puts the right password back, so that
  // the login succeeds and only the reading of the settings fails.
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"login refused", [&] { B->Pass = "wrong"; }},
      {"answered in an ERR frame",
       [&] {
         B->Pass = "pwb";
         gwserver::GWFaults f;
         f.FaultCommandName = "getusersettings";
         f.FaultCommand = 1;
         f.CommandFault = gwserver::GWCommandFault::Err;
         Server->SetFaults(f);
       }},
  };
  GlobalSettings.Silent = true;
  Form->Account = B;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Driver.Clear();
    Server->ClearReceived();
    c.arrange();
    // Enter and OK do nothing; the user can only cancel.
    Driver.Queue("AccountOptionsForm",
                 TModalAnswer({}, TModalAction::Ok, "", {TUserStep::Press("", platform::VK_RETURN)}));
    // One ShowModal uses both answers: OK in the first does not close the dialog, so the second
    // has to. Had OK worked, the result would be mrOk.
    Driver.QueueCancel("AccountOptionsForm");
    EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
    EXPECT_FALSE(Form->OKButton->GetEnabled());
    EXPECT_EQ(State(),
              "0|||||||"
              "|copy");
    EXPECT_TRUE(Sent().empty());
    // The fault must not reach the good show after the loop.
    Server->SetFaults({});
  }

  // The next good show can be confirmed again.
  Form->Account = A;
  Driver.Clear();
  // The same form object was left with OK disabled, so each load has to set the button anew and
  // not just switch it off on failure.
  Show();
  EXPECT_TRUE(Form->OKButton->GetEnabled());
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

TEST_F(AccountOptionsTest, AnAnswerWithoutADocumentMayBeConfirmed) {
  StoreSettings("a@x.org", kStored);
  Show({}, TModalAction::Cancel);
  // An empty document is read without an error, unlike a failed load, so OK stays usable. The show
  // before it filled the controls, and the elements expected empty below show that the old texts
  // are gone.
  StoreSettings("a@x.org", "");
  Show({TUserStep::SelectIndex("PageControl", 1), TUserStep::TypeText("ForwardTo", u"f@x.org")});
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "<settings><responder><mode>0</mode><after/><between/><message/></responder>"
            "<forwarder><forwardto>f@x.org</forwardto><null>0</null></forwarder></settings>");
}

TEST_F(AccountOptionsTest, EscapeSendsNothingAndTheFactoryMakesTheDialog) {
  StoreSettings("a@x.org", kStored);
  EXPECT_EQ(Show({}, TModalAction::Escape, {{"SubjectEdit", u"other"}}), platform::mrCancel);
  EXPECT_TRUE(Sent().empty());
  // The factory finds the form by its class name, so the class has to be registered before the
  // form is made.
  RegisterAccountOptionsForm();
  std::unique_ptr<platform::TForm> made(platform::CreateFormByClass("TAccountOptionsForm", nullptr));
  ASSERT_NE(dynamic_cast<TAccountOptionsForm*>(made.get()), nullptr);
  EXPECT_EQ(made->GetCaption(), u"Account Options");
  // "0" is the text of a form not yet shown. A load without <after> empties the edit, as the tests
  // above show.
  EXPECT_EQ(static_cast<TAccountOptionsForm*>(made.get())->RespondPeriodValue->GetText(), u"0");
}

}  // namespace
}  // namespace qz
