// The loopback server's list and rules sections: "bwlist" entries added to
// the stored ones (each once, white and black kept apart, other sections and
// stray elements untouched), "rules" replacing the stored rules, and the
// stored document staying well-formed XML for a real parser.
#include "testsupport/GWRulesCommands.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/GWDialogCommands.h"
#include "support/TestUtil.h"

namespace qz::gwserver {
namespace {

class RulesCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllCommands(FDispatcher);
    RegisterDialogCommands(FDispatcher);
    RegisterRulesCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    FStore.Sessions["S1"] = "a@x.org";
  }
  std::string Call(const std::string& name, const std::string& p1, const std::string& p2 = "") {
    GWContext ctx{FStore, FConn};
    GWAnswer a = FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, "", ""}});
    return a.Error ? "ERR" : a.Text();
  }
  void Store(const char* doc) { FStore.FindUser("a@x.org")->Settings = doc ? MakeBlob(doc) : nullptr; }
  std::string Settings() { return Call("getusersettings", "S1"); }

  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

TEST_F(RulesCommands, ListEntriesAreAddedOnceAfterTheStoredOnes) {
  const struct {
    const char* stored;  // nullptr: nothing stored yet
    const char* sent;
    const char* expected;
  } cases[] = {
      {nullptr, "<settings><bwlist><white>a@x</white></bwlist></settings>",
       "<settings><bwlist><white>a@x</white></bwlist></settings>"},
      // The same entry again is not doubled; the same address black is another entry.
      {"<settings><bwlist><white>a@x</white></bwlist></settings>",
       "<settings><bwlist><white>a@x</white></bwlist></settings>",
       "<settings><bwlist><white>a@x</white></bwlist></settings>"},
      {"<settings><bwlist><white>a@x</white></bwlist></settings>",
       "<settings><bwlist><black>a@x</black></bwlist></settings>",
       "<settings><bwlist><white>a@x</white><black>a@x</black></bwlist></settings>"},
      // Other sections stay where they are; the list is added at the end.
      {"<settings><rules><content>r</content></rules><forwarder>f</forwarder></settings>",
       "<settings><bwlist><black>b@y</black></bwlist></settings>",
       "<settings><rules><content>r</content></rules><forwarder>f</forwarder>"
       "<bwlist><black>b@y</black></bwlist></settings>"},
      // Only white and black entries are taken from the sender.
      {"<settings><bwlist><white>a@x</white></bwlist></settings>",
       "<settings><bwlist><grey>g@x</grey><white>c@x</white></bwlist></settings>",
       "<settings><bwlist><white>a@x</white><white>c@x</white></bwlist></settings>"},
      // Entities and 8-bit bytes are kept as sent.
      {nullptr, "<settings><bwlist><white>b\xC3\xBCro@x</white><white>&lt;a&amp;b&gt;@x</white></bwlist></settings>",
       "<settings><bwlist><white>b\xC3\xBCro@x</white><white>&lt;a&amp;b&gt;@x</white></bwlist></settings>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Store(c.stored);
    EXPECT_EQ(Call("setusersettings", "S1", c.sent), "1");
    EXPECT_EQ(Settings(), c.expected);
  }
}

TEST_F(RulesCommands, RulesReplaceTheStoredRulesAndKeepTheLists) {
  Store("<settings><bwlist><white>a@x</white></bwlist><rules><content>old</content></rules></settings>");
  EXPECT_EQ(Call("setusersettings", "S1", "<settings><rules><content>if a&lt;b &amp; &quot;c&quot;</content></rules></settings>"),
            "1");
  EXPECT_EQ(Settings(),
            "<settings><bwlist><white>a@x</white></bwlist>"
            "<rules><content>if a&lt;b &amp; &quot;c&quot;</content></rules></settings>");
  // An empty rule text empties the section rather than keeping the old one.
  EXPECT_EQ(Call("setusersettings", "S1", "<settings><rules><content></content></rules></settings>"), "1");
  EXPECT_EQ(Settings(), "<settings><bwlist><white>a@x</white></bwlist><rules><content></content></rules></settings>");
}

TEST_F(RulesCommands, UnknownSessionsChangeNothing) {
  Store("<settings><bwlist><white>a@x</white></bwlist></settings>");
  EXPECT_EQ(Call("setusersettings", "nosession", "<settings><bwlist><white>z@x</white></bwlist></settings>"), "0");
  EXPECT_EQ(Call("setusersettings", "nosession", "<settings><rules><content>z</content></rules></settings>"), "0");
  EXPECT_EQ(Settings(), "<settings><bwlist><white>a@x</white></bwlist></settings>");
}

TEST_F(RulesCommands, TheStoredListIsWellFormedForRealParsers) {
  Store("<settings><rules><content>a &amp; b</content></rules></settings>");
  for (const char* sent : {"<settings><bwlist><white>b\xC3\xBCro@x</white></bwlist></settings>",
                           "<settings><bwlist><black>&lt;q&gt;@y</black></bwlist></settings>",
                           "<settings><bwlist><white>b\xC3\xBCro@x</white></bwlist></settings>"})
    ASSERT_EQ(Call("setusersettings", "S1", sent), "1");
  const std::string doc = Settings();
  test::TempDir dir;
  test::WriteFileBytes(dir.File("s.xml"), doc);
  EXPECT_EQ(test::RunCommand("xmllint --noout " + test::ShellQuote(dir.File("s.xml")) + " 2>&1").ExitCode, 0) << doc;
  EXPECT_EQ(test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                            "r = ET.fromstring(sys.stdin.buffer.read())\n"
                            "out = [e.tag + '=' + e.text for e in r.find('bwlist')]\n"
                            "out.append(r.find('rules/content').text)\n"
                            "sys.stdout.buffer.write('|'.join(out).encode('utf-8'))\n",
                            doc),
            "white=b\xC3\xBCro@x|black=<q>@y|a & b");
}

}  // namespace
}  // namespace qz::gwserver
