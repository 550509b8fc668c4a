/*
 * Exercises the add-in toolbar's account commands and options dialog: the XML built for list
 * entries and rules, the rules command run against a loopback server, and the rule that a dialog
 * and a sync run exclude each other. The server tests seed a settings document, script the editor
 * through the global RulesEditorHook, run the command, and compare the stored document and the
 * commands received. The guard tests click the options button under a modal driver that samples
 * StopRequested. The hook, the server faults and the GlobalSettings flags outlive a single step,
 * so they have to be put back before the next case or test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/CalendarOptionsFormUnit.h"
#include "addin/PropertiesFormUnit.h"
#include "addin/uAddinToolbar.h"
#include "DialogTestSupport.h"
#include "platform/forms/FormFactory.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"
#include "sync/SyncControlUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

TEST(AddinToolbarDocuments, ListEntryIsUtf8AndEscaped) {
  struct Case {
    // WideToAnsi makes the third input, so its u-umlaut goes in as Windows code page text and must
    // come out as the two UTF-8 bytes C3 BC.
    std::string Address;  // in the Windows code page
    bool White;
    std::string Xml;
  } cases[] = {
      {"a@x", true, "<settings><bwlist><white>a@x</white></bwlist></settings>"},
      {"a@x", false, "<settings><bwlist><black>a@x</black></bwlist></settings>"},
      {platform::WideToAnsi(u"b\u00FCro@x"), true,
       "<settings><bwlist><white>b\xC3\xBCro@x</white></bwlist></settings>"},
      {"<a&b>@x", true, "<settings><bwlist><white>&lt;a&amp;b&gt;@x</white></bwlist></settings>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Xml);
    EXPECT_EQ(BuildListXML(c.Address, c.White), c.Xml);
  }
}

// Unlike a list entry, the single byte E4 must come out as that same byte, while all five XML
// special characters turn into entities.
TEST(AddinToolbarDocuments, RulesTextKeepsItsBytes) {
  // Entities only: 8-bit text is not converted.
  EXPECT_EQ(BuildRulesXML("if a<b & \"c\" then '\xE4'"),
            "<settings><rules><content>if a&lt;b &amp; &quot;c&quot; then &apos;\xE4&apos;</content></rules>"
            "</settings>");
}


// ---- the list and rules documents against the loopback server ----------------------------------
class AddinToolbarServerTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    StartServer();
    A = &AddAccount("a@x.org", "pw");
    A->LastGlobalCheck = 1e7;  // no look for new public folders
  }
  // The hook installed by ScriptEditor captures this fixture, so it is cleared before the fixture
  // goes away. The faults are cleared while Server still exists, ahead of the base TearDown.
  void TearDown() override {
    RulesEditorHook() = nullptr;
    Server->SetFaults({});
    DialogFixture::TearDown();
  }
  // Writes straight into the store, past the protocol, so no setusersettings command is received
  // for it. The comma expression makes the lambda return 0 instead of the assigned blob. The user
  // must exist, since the result of FindUser is not checked.
  void StoreSettings(const std::string& xml) {
    Store([&](gwserver::GWStore& s) { return s.FindUser("a@x.org")->Settings = gwserver::MakeBlob(xml), 0; });
  }
  std::string Stored() {
    return Store([](gwserver::GWStore& s) {
      const gwserver::GWUser* u = s.FindUser("a@x.org");
      return u->Settings ? std::string(*u->Settings) : std::string("<none>");
    });
  }
  // The editor the rules command opens: records what it was given, then
  // answers OK with NewText (or Cancel).
  void ScriptEditor(bool Ok, const std::string& NewText) {
    // Ok and NewText are captured by value because the hook is called after ScriptEditor has
    // returned. On Cancel, Text is left as it was given.
    RulesEditorHook() = [this, Ok, NewText](const std::string& Owner, std::string& Text) {
      Opened.push_back(Owner + "|" + Text);
      if (Ok) Text = NewText;
      return Ok;
    };
  }

  TAddinToolbar Toolbar;
  TUserSetting* A = nullptr;
  std::vector<std::string> Opened;
};

// The record the server keeps of a white-list entry is XML that real parsers
// read back with the address in UTF-8.
TEST_F(AddinToolbarServerTest, WhiteListRecordIsWellFormedUtf8) {
  // The document starts with rules but no bwlist, so both entries have to be merged into it, one
  // command after the other.
  StoreSettings("<settings><rules><content>r</content></rules></settings>");
  ASSERT_EQ(A->SetUserSettings(BuildListXML(platform::WideToAnsi(u"b\u00FCro@x"), true)), 1);
  ASSERT_EQ(A->SetUserSettings(BuildListXML("<q&r>@y", false)), 1);
  const std::string doc = Stored();
  test::TempDir dir;
  test::WriteFileBytes(dir.File("s.xml"), doc);
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(dir.File("s.xml")) + " 2>&1").ExitCode, 0) << doc;
  // A second parser decodes the entities and lists the bwlist children in document order, so the
  // white entry sent first must come first, and the black one must read back as the plain <q&r>@y.
  EXPECT_EQ(test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                            "r = ET.fromstring(sys.stdin.buffer.read())\n"
                            "out = [e.tag + '=' + e.text for e in r.find('bwlist')]\n"
                            "sys.stdout.buffer.write('|'.join(out).encode('utf-8'))\n",
                            doc),
            "white=b\xC3\xBCro@x|black=<q&r>@y");
}

TEST_F(AddinToolbarServerTest, RulesEditedThroughTheEditorAreStoredEscaped) {
  // The bwlist part is there to show that storing new rules leaves the rest of the document alone.
  // The editor must receive the decoded text, old & "x", not the entities.
  StoreSettings("<settings><bwlist><white>a@x</white></bwlist><rules><content>old &amp; \"x\"</content></rules>"
                "</settings>");
  const std::string text = "if a<b & \"c\" then 'd' > e";
  ScriptEditor(true, text);
  Toolbar.RunAccountCommand(nullptr, A, AccountRulesCommand);
  EXPECT_EQ(Opened, std::vector<std::string>{"a@x.org|old & \"x\""});
  // The expected text comes from Python, so it does not depend on BuildRulesXML. Python's escape
  // handles only &, < and > by itself, hence the extra table for both quotes.
  const std::string escaped = test::RunPython(
      "import sys\nfrom xml.sax.saxutils import escape\n"
      "sys.stdout.write(escape(sys.stdin.read(), {'\"': '&quot;', \"'\": '&apos;'}))\n",
      text);
  EXPECT_EQ(Stored(), "<settings><bwlist><white>a@x</white></bwlist><rules><content>" + escaped +
                          "</content></rules></settings>");

  // Cancel sends nothing; a document without rules opens the editor empty.
  Server->ClearReceived();
  ScriptEditor(false, "ignored");
  Opened.clear();
  StoreSettings("<settings/>");
  Toolbar.RunAccountCommand(nullptr, A, AccountRulesCommand);
  EXPECT_EQ(Opened, std::vector<std::string>{"a@x.org|"});
  // The received commands were cleared after the OK run, so its setusersettings cannot show up
  // here.
  EXPECT_TRUE(CommandsNamed("setusersettings").empty());
  EXPECT_EQ(Stored(), "<settings/>");

  // Without an editor the command does nothing at all.
  RulesEditorHook() = nullptr;
  Server->ClearReceived();
  Toolbar.RunAccountCommand(nullptr, A, AccountRulesCommand);
  // This looks at every command, not only setusersettings: without an editor the settings are not
  // even fetched.
  EXPECT_TRUE(Server->Commands().empty());
}

// When the rules cannot be read no editor opens, so its OK cannot replace
// the server's rules by an empty text.
TEST_F(AddinToolbarServerTest, FailedLoadKeepsTheServersRules) {
  const std::string rules = "<settings><rules><content>keep me</content></rules></settings>";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    // Cases that omit this field store a well-formed document, so their failure comes from the
    // login or the answer and not from the XML.
    std::string settings = "<settings><rules><content>keep me</content></rules></settings>";
  } cases[] = {
      {"settings left open", [&] { A->Pass = "pw"; }, "<settings><rules>"},
      {"a closing tag that does not match", [&] {}, "<settings><rules><content>x</content></settings>"},
      {"an empty answer", [&] {}, ""},
      {"login refused", [&] { A->Pass = "wrong"; }},
      {"answered in an ERR frame",
       [&] {
         // The previous case left a wrong password in the account. It is put right here so that
         // the login passes and the fault on getusersettings is what fails.
         A->Pass = "pw";
         gwserver::GWFaults f;
         f.FaultCommandName = "getusersettings";
         f.FaultCommand = 1;
         f.CommandFault = gwserver::GWCommandFault::Err;
         Server->SetFaults(f);
       }},
  };
  GlobalSettings.Silent = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSettings(c.settings);
    Server->ClearReceived();
    Opened.clear();
    // The scripted editor would answer OK with an empty text. If it opened by mistake, Opened
    // would gain an entry and the stored rules would be at risk, which the checks below would
    // show.
    ScriptEditor(true, "");
    c.arrange();
    Toolbar.RunAccountCommand(nullptr, A, AccountRulesCommand);
    EXPECT_TRUE(Opened.empty());
    EXPECT_TRUE(CommandsNamed("setusersettings").empty());
    EXPECT_EQ(Stored(), c.settings);
    // Faults stay set on the server until replaced, so they are dropped before the next case and
    // before the final read.
    Server->SetFaults({});
  }
  // The account works again afterwards and reads the kept rules.
  A->Pass = "pw";
  StoreSettings(rules);
  std::string text;
  ASSERT_TRUE(ReadAccountRules(*A, text));
  EXPECT_EQ(text, "keep me");
}


// ---- the dialog guard ---------------------------------------------------------------------------
// Records whether a run was held off while each dialog was open.
class StopRecordingDriver : public platform::TScriptedModalDriver {
 public:
  // The flag is sampled before the form goes to the scripted driver, so the recorded value is the
  // one in force as the dialog appears.
  void Shown(platform::TForm& form) override {
    StopWhileShown.push_back(GlobalSettings.StopRequested);
    TScriptedModalDriver::Shown(form);
  }
  std::vector<bool> StopWhileShown;
};

class AddinToolbarGuardTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    // Recorder takes over as modal driver after the base fixture has set itself up. The form class
    // must be registered before CreateFormByClass can find it by name.
    platform::SetModalDriver(&Recorder);
    RegisterCalendarOptionsForm();
    Form.reset(static_cast<TCalendarOptionsForm*>(platform::CreateFormByClass("TCalendarOptionsForm", nullptr)));
  }
  // The flags are global, and the last case leaves SyncBusy and Silent set, so they are cleared
  // here for later tests.
  void TearDown() override {
    Form.reset();
    GlobalSettings.SyncBusy = false;
    GlobalSettings.StopRequested = false;
    GlobalSettings.Silent = false;
    DialogFixture::TearDown();
  }
  StopRecordingDriver Recorder;
  std::unique_ptr<TCalendarOptionsForm> Form;
  TAddinToolbar Toolbar;
};

TEST_F(AddinToolbarGuardTest, DialogsWaitForARunningSyncAndHoldOffNewRuns) {
  // Silent suppresses only the message box. An idle silent click still opens the dialog, and a
  // busy silent one shows nothing at all.
  const struct {
    const char* what;
    bool Busy, Silent;
    bool Shown;  // the options dialog opened
    bool Box;    // MOngoingSync was shown
  } cases[] = {
      {"idle", false, false, true, false},
      {"idle and silent", false, true, true, false},
      {"busy", true, false, false, true},
      {"busy and silent", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TScriptedBoxDriver boxes;
    platform::TMessageBoxDriverScope scope(&boxes);
    Recorder.StopWhileShown.clear();
    Recorder.QueueCancel("TCalendarOptionsForm");
    GlobalSettings.SyncBusy = c.Busy;
    GlobalSettings.Silent = c.Silent;
    // Starting from false means that a true seen by Recorder was set by OptionsClick itself.
    GlobalSettings.StopRequested = false;
    Toolbar.OptionsClick(nullptr);
    // While the dialog is open StopRequested keeps the timer's runs off; it is cleared afterwards.
    EXPECT_EQ(Recorder.StopWhileShown, c.Shown ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_FALSE(GlobalSettings.StopRequested);
    const auto calls = boxes.Calls();
    if (c.Box) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(platform::WideToUtf8(calls[0].Text), MOngoingSync());
      EXPECT_NE(calls[0].Style & platform::MB_ICONERROR, 0u);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    // In the busy cases no dialog consumes the queued Cancel, so it is dropped here rather than
    // carried into the next case.
    Recorder.Clear();
  }
}

}  // namespace
}  // namespace qz
