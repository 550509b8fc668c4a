// The loopback server's dialog commands through its dispatcher: settings
// documents merged by top-level section, the password section changing the
// login password (only on the answer "1"), the answers tests set, and the
// dialling command.
#include "testsupport/GWDialogCommands.h"

#include <gtest/gtest.h>

#include <string>

namespace qz::gwserver {
namespace {

// Each test works on a store in memory, with no socket between. SetUp registers the commands and
// adds one user whose session "S1" is already open. Call wraps FStore and FConn in a context,
// dispatches one command and turns the answer into text, which the tests compare before looking
// into the same store. The store lasts for a whole test, so table rows first put back the fields
// they depend on. The XML test at the end needs no fixture and calls the parsing helpers directly.
class DialogCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllCommands(FDispatcher);
    RegisterDialogCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    FStore.Sessions["S1"] = "a@x.org";
  }
  std::string Call(const std::string& name, const std::string& p1, const std::string& p2 = "") {
    GWContext ctx{FStore, FConn};
    GWAnswer a = FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, "", ""}});
    // A refusal shows as "ERR", so it can't be mistaken for the ordinary answer "0".
    return a.Error ? "ERR" : a.Text();
  }
  std::string Settings() { return Call("getusersettings", "S1"); }

  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

// A section sent takes the place of the stored one of the same name; a new one goes at the end.
// Stored rules, forwarder with forwarder, rules sent thus keeps the order rules, forwarder. A '>'
// inside quotes must not end a tag, and a <b> inside a comment is no section. When either side is
// not XML, the text sent replaces everything.
TEST_F(DialogCommands, SettingsReplaceOnlyTheSectionsSent) {
  const struct {
    const char* stored;  // nullptr: nothing stored yet
    const char* sent;
    const char* expected;
  } cases[] = {
      {nullptr, "<settings><a>1</a></settings>", "<settings><a>1</a></settings>"},
      {"<settings><a>1</a><b x='>'>2</b></settings>", "<settings><b/></settings>", "<settings><a>1</a><b/></settings>"},
      {"<settings><a>1</a></settings>", "<settings><c><d>3</d></c></settings>",
       "<settings><a>1</a><c><d>3</d></c></settings>"},
      {"<settings />", "<settings><a>1</a></settings>", "<settings><a>1</a></settings>"},
      {"<settings><rules><a/><a/></rules><forwarder>f</forwarder></settings>",
       "<settings><forwarder>g</forwarder><rules>r</rules></settings>",
       "<settings><rules>r</rules><forwarder>g</forwarder></settings>"},
      {"<settings><a>1</a><!-- <b>x</b> --></settings>", "<settings><b>2</b></settings>",
       "<settings><a>1</a><!-- <b>x</b> --><b>2</b></settings>"},
      {"<settings><a>1</a></settings>", "not xml", "not xml"},
      {"stale text", "<settings><a>1</a></settings>", "<settings><a>1</a></settings>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // Stored anew for each row, so no row builds on the merge before it.
    FStore.FindUser("a@x.org")->Settings = c.stored ? MakeBlob(c.stored) : nullptr;
    EXPECT_EQ(Call("setusersettings", "S1", c.sent), "1");
    EXPECT_EQ(Settings(), c.expected);
  }
  EXPECT_EQ(Call("setusersettings", "nosession", "<settings/>"), "0");
}

TEST_F(DialogCommands, PasswordSectionChangesTheLoginPasswordInstead) {
  FStore.FindUser("a@x.org")->Settings = MakeBlob("<settings><a>1</a></settings>");
  // UTF-8 on the wire, the Windows code page in the store; entities decoded.
  EXPECT_EQ(Call("setusersettings", "S1",
                 "<settings><password><newpassword>Gr\xC3\xBC\xC3\x9F" "e\xE2\x82\xAC&amp;&#65;</newpassword>"
                 "</password></settings>"),
            "1");
  // The three bytes E2 82 AC become the single byte 80, and &#65; becomes A. The literal is split
  // before the "e" because a hex escape would take that letter as another digit.
  EXPECT_EQ(FStore.FindUser("a@x.org")->Password, "Gr\xFC\xDF" "e\x80&A");
  EXPECT_EQ(Settings(), "<settings><a>1</a></settings>") << "the password is not kept with the settings";

  const struct {
    const char* answer;  // nullptr: the server's own
    const char* sent;
    const char* expected;
    const char* password;
  } cases[] = {
      {"0", "<settings><password><newpassword>x</newpassword></password></settings>", "0", "pw"},
      {"-1", "<settings><password><newpassword>x</newpassword></password></settings>", "-1", "pw"},
      {"2", "<settings><password><newpassword>x</newpassword></password></settings>", "2", "pw"},
      {nullptr, "<settings><password/></settings>", "0", "pw"},
      {nullptr, "<settings><password><newpassword>new</newpassword></password><b>2</b></settings>", "1", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    FStore.FindUser("a@x.org")->Password = "pw";
    // An empty optional gives the decision back to the server, so an answer set by an earlier row
    // must be cleared here.
    FStore.PasswordAnswer = c.answer ? std::optional<std::string>(c.answer) : std::nullopt;
    EXPECT_EQ(Call("setusersettings", "S1", c.sent), c.expected);
    EXPECT_EQ(FStore.FindUser("a@x.org")->Password, c.password);
  }
  // Only the last row sent a section besides the password, so <b> is the one addition to what was
  // stored before the loop.
  EXPECT_EQ(Settings(), "<settings><a>1</a><b>2</b></settings>");
}

TEST_F(DialogCommands, DialAnswers) {
  EXPECT_EQ(Call("DialSIPNumber", "S1", "+49 30 1234"), "1");
  EXPECT_EQ(Call("DialSIPNumber", "S1", ""), "0") << "nothing to dial";
  EXPECT_EQ(Call("DialSIPNumber", "nosession", "123"), "0");
  FStore.DialAnswer = "0";
  EXPECT_EQ(Call("DialSIPNumber", "S1", "123"), "0");
  FStore.DialAnswer = "busy";
  // An answer that is set comes before the check for an empty number, which alone would give "0".
  EXPECT_EQ(Call("DialSIPNumber", "S1", ""), "busy");
}

TEST(DialogXml, DecodesEntitiesAndFindsElements) {
  // What can't be decoded stays as written: the zero character, an unknown name and a lone
  // ampersand. The code 20AC becomes three UTF-8 bytes.
  EXPECT_EQ(XmlDecodeText("a&lt;b&gt;&quot;&apos;&#x20AC;&#0;&bogus;&"), "a<b>\"'\xE2\x82\xAC&#0;&bogus;&");
  // The "/>" inside the quoted attribute must not close the root, or its two children would be
  // lost.
  const std::string doc = "<?xml version='1.0'?><!-- c --><r a=\"/>\"><x/><y>t</y></r>";
  auto root = XmlRootElement(doc);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "r");
  auto children = XmlChildElements(doc, *root);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(children[0].Empty);
  // The content bounds are offsets into the text that was parsed, with the end exclusive, so they
  // are only good with that same string.
  EXPECT_EQ(doc.substr(children[1].ContentBegin, children[1].ContentEnd - children[1].ContentBegin), "t");
  for (const char* bad : {"", "<r>", "<r></s>", "<r><x></r>", "text"}) EXPECT_FALSE(XmlRootElement(bad)) << bad;
}

}  // namespace
}  // namespace qz::gwserver
