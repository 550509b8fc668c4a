// The rules editor on the main road: outlook-host clicks an account's
// "Rules..." item, the add-in fetches the rules from the loopback groupware
// server, a script file plays the user through the rules list and the rule
// editor (add with and without Ctrl, a value dialog, moves, the switch,
// deletes with No once) and OK writes the rules back; the stored document
// is checked with xmllint and ElementTree and each line read back. Cancel,
// Escape and failed loads send nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "support/TestUtil.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SettingsUnit.h"
#include "testsupport/GWServer.h"

namespace qz {
namespace {

class RulesEditorMainRoadTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitConsoleTexts();
    Host = test::BuildFile("platform/outlook-host");
    ASSERT_EQ(access(Host.c_str(), X_OK), 0) << Host << " is not built";
    ASSERT_EQ(Run("profile create").ExitCode, 0);
    const test::CommandResult r = Run("register " + test::ShellQuote(test::BuildFile("addin/libQZOutlook.so")));
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    Server.WithStore([](gwserver::GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org").Title = "a@x.org";
      return 0;
    });
    ASSERT_TRUE(Server.Start());
    WriteCfg("[Global]\r\nSynchronizeStartExit=0\r\nAutoSynchronize=0\r\nAccountList=a@x.org;\r\n[a@x.org]\r\n"
             "Email=a@x.org\r\nTitle=a@x.org\r\nAutoStart=1\r\nServer=127.0.0.1:" +
             std::to_string(Server.Port()) + "\r\nPass=" + ScramblePass("pw") + "\r\n");
  }
  void TearDown() override {
    Server.Stop();
    SettingsFixture::TearDown();
  }
  test::CommandResult Run(const std::string& args, const std::string& script = "") {
    std::string env = "QZ_ROOT=" + test::ShellQuote(FRoot.Path()) + " ";
    if (!script.empty()) {
      test::WriteFileBytes(FRoot.File("script.txt"), script);
      env += "QZ_HOST_FORMS_SCRIPT=" + test::ShellQuote(FRoot.File("script.txt")) +
             " QZ_HOST_FORMS_JOURNAL=" + test::ShellQuote(FRoot.File("journal.txt")) + " ";
    }
    return test::RunCommand(env + test::ShellQuote(Host) + " " + args + " 2>&1");
  }
  std::string Journal() { return test::ReadFileBytes(FRoot.File("journal.txt")); }
  size_t WritesSent() const {
    size_t n = 0;
    for (const auto& c : Server.Commands()) n += c.Command == "setusersettings" ? 1 : 0;
    return n;
  }
  void StoreSettings(const std::string& xml) {
    Server.WithStore([&](gwserver::GWStore& s) { return s.FindUser("a@x.org")->Settings = gwserver::MakeBlob(xml), 0; });
  }
  std::string Stored() {
    return Server.WithStore([](gwserver::GWStore& s) {
      const gwserver::GWUser* u = s.FindUser("a@x.org");
      return u->Settings ? std::string(*u->Settings) : std::string("<none>");
    });
  }
  // The rules text of the stored document as ElementTree reads it.
  std::string StoredRules() {
    return test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                           "r = ET.fromstring(sys.stdin.buffer.read())\n"
                           "sys.stdout.buffer.write(r.find('rules').find('content').text.encode('utf-8'))\n",
                           Stored());
  }

  std::string Host;
  gwserver::GWServer Server;
};

// The index of a condition number in the rule editor's list in rules mode.
int RulesIndex(int Number) {
  int index = 0;
  for (int n = 0; n < Number; ++n)
    if (ConditionConst[n].Offered[1]) ++index;
  return index;
}

TEST_F(RulesEditorMainRoadTest, AFullEditIsWrittenBack) {
  const std::string rules =
      "\r\n3\r\nspammer\r\n1(T=Gr%C3%BC%C3%9Fe,R=1,S):S~friend\r\n\r\n0:I=10.0.0.1\r\n2(C):Y~lottery\r\n0:B~win\r\n";
  StoreSettings("<settings><rules><content>" + rules + "</content></rules></settings>");
  const std::string spam = std::to_string(RulesIndex(8));
  const std::string sender = std::to_string(RulesIndex(18));
  const std::string script =
      // Add "Where Message is spam" at the end.
      "BWForm click AddButton\n"
      "ContentFilterItemForm tick ConditionListBox " + spam + "\n"
      "ContentFilterItemForm ok\n"
      // With Ctrl on row 2: a sender rule whose value is set in its dialog.
      "BWForm select FilterList 2\n"
      "BWForm click AddButton ctrl\n"
      "ContentFilterItemForm tick ConditionListBox " + sender + "\n"
      "ContentFilterItemForm press DescItem 21\n"
      "ContentHeader set ContainEdit boss\n"
      "ContentHeader ok\n"
      "ContentFilterItemForm ok\n"
      // Row 4 (0:I=...) up, row 0 down; switch row 5 off and on again, row 6 off.
      "BWForm select FilterList 4\n"
      "BWForm click UpButton\n"
      "BWForm select FilterList 0\n"
      "BWForm click DownButton\n"
      "BWForm tick FilterList 5\n"
      "BWForm tick FilterList 5\n"
      "BWForm tick FilterList 6\n"
      // Delete: No once, then Yes.
      "BWForm select FilterList 7\n"
      "BWForm click DeleteButton\n"
      "box no\n"
      "BWForm click DeleteButton\n"
      "box yes\n"
      "BWForm ok\n";
  const test::CommandResult r = Run("click Rules...", script);
  ASSERT_EQ(r.ExitCode, 0) << r.Output << Journal();
  EXPECT_EQ(std::string::npos, Journal().find("fail ")) << Journal();

  const std::string doc = Stored();
  test::WriteFileBytes(FRoot.File("stored.xml"), doc);
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(FRoot.File("stored.xml")) + " 2>&1").ExitCode, 0)
      << doc;
  // Moved, inserted, switched and deleted lines; the others and the blank
  // lines byte for byte (the stored text has CR LF line ends, which an XML
  // reader gives as LF).
  const std::string expected =
      "\r\nspammer\r\n3\r\n3:S~boss\r\n0:I=10.0.0.1\r\n\r\n1(T=Gr%C3%BC%C3%9Fe,R=1,S):S~friend\r\n2(C):Y~lottery\r\n"
      "0(X):B~win\r\n";
  EXPECT_EQ("<settings><rules><content>" + expected + "</content></rules></settings>", doc);
  std::string lf = expected;
  for (size_t at = lf.find('\r'); at != std::string::npos; at = lf.find('\r')) lf.erase(at, 1);
  EXPECT_EQ(lf, StoredRules());
  // The title and the flags the editor does not hold came through the switch and the moves.
  TContentFilterItem item;
  ParseRuleLine("1(T=Gr%C3%BC%C3%9Fe,R=1,S):S~friend", 0, item);
  EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e", item.Title);
  ParseRuleLine("3:S~boss", 0, item);
  ASSERT_EQ(1u, item.Conditions.size());
  EXPECT_EQ(10, item.Conditions[0].HeaderType);
  EXPECT_EQ("boss", item.Conditions[0].Contain);
  const std::string journal = Journal();
  EXPECT_NE(std::string::npos, journal.find("show TContentHeader ContentHeader")) << journal;
  EXPECT_NE(std::string::npos, journal.find("answer=no")) << journal;
}

TEST_F(RulesEditorMainRoadTest, CancelEscapeAndFailedLoadsSendNothing) {
  const std::string doc = "<settings><rules><content>1:S~a\r\n</content></rules></settings>";
  const struct {
    const char* what;
    std::string settings;
    std::string script;
    bool opens;
  } cases[] = {
      {"cancel", doc, "BWForm click AddButton\nContentFilterItemForm cancel\nBWForm cancel\n", true},
      {"escape", doc, "BWForm escape\n", true},
      {"unclosed", "<settings><rules>", "", false},
      {"mismatched", "<settings><rules><content>x</content></settings>", "", false},
      {"empty answer", "", "", false},
  };
  // A server that refuses the write keeps its rules; "<settings />" opens the editor empty.
  Server.WithStore([](gwserver::GWStore& s) { return s.RulesAnswer = "0", 0; });
  StoreSettings(doc);
  test::CommandResult r = Run("click Rules...", "BWForm click AddButton\nContentFilterItemForm tick ConditionListBox " +
                                                    std::to_string(RulesIndex(8)) + "\nContentFilterItemForm ok\nBWForm ok\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Output << Journal();
  EXPECT_EQ(1u, WritesSent());
  EXPECT_EQ(Stored(), doc);
  Server.WithStore([](gwserver::GWStore& s) { return s.RulesAnswer.reset(), 0; });
  StoreSettings("<settings />");
  r = Run("click Rules...", "BWForm click AddButton\nContentFilterItemForm tick ConditionListBox " +
                                std::to_string(RulesIndex(8)) + "\nContentFilterItemForm ok\nBWForm ok\n");
  EXPECT_EQ(r.ExitCode, 0) << r.Output << Journal();
  EXPECT_EQ(Stored(), "<settings><rules><content>0:M~\r\n</content></rules></settings>");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreSettings(c.settings);
    Server.ClearReceived();
    const test::CommandResult r = Run("click Rules...", c.script.empty() ? "# nothing\n" : c.script);
    EXPECT_EQ(r.ExitCode, 0) << r.Output << Journal();
    EXPECT_EQ(c.opens, Journal().find("show TBWForm") != std::string::npos) << Journal();
    EXPECT_EQ(Stored(), c.settings);
    EXPECT_EQ(0u, WritesSent());
  }
}

}  // namespace
}  // namespace qz
