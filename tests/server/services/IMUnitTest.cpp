// Instant messages: the stanza read back by Python's xml.etree (children in
// order, the XEP-0172 nick, the delay stamp, escaped "<" and "&"), the
// presence file, the "?online" option, and the request the IM service gets
// (testsupport/servicedemo's TulvoIM, which logs it).
#include "server/services/IMUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/FakeTime.h"
#include "support/ServerRecords.h"
#include "support/ServiceDemo.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// The stanza on stdin as lines: root tag and attributes, then each child:
// tag, attributes, text.
const char* kStanzaReader = R"(
import sys
import xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.read())
def show(e):
    attrs = ' '.join('%s=%s' % kv for kv in sorted(e.attrib.items()))
    return '%s [%s] %r' % (e.tag, attrs, e.text)
print(show(root))
for child in root:
    print(show(child))
)";

std::string ReadStanza(const std::string& XML) { return test::RunPython(kStanzaReader, XML); }

TEST(IMUnitTest, StanzaChildrenInOrderAndEscaped) {
  platform::SYSTEMTIME Utc;
  Utc.wYear = 2026, Utc.wMonth = 2, Utc.wDay = 3, Utc.wHour = 4, Utc.wMinute = 5, Utc.wSecond = 6;
  test::FakeClock Clock(Utc);
  test::FixedTimeZone Zone(-300);  // the stamp is UTC whatever the zone
  const std::string Stanza = BuildIMStanza(
      "\"Alice & Co\" <alice@remote.test>", "bob@example.test", "a <b> & c", "\r\nSubject: s\r\n\r\nx < y & z", "chat",
      "<html xmlns='http://jabber.org/protocol/xhtml-im'><body>x</body></html>", "", {{"id", "m1\r\n"}, {"", "v"}},
      0);
  EXPECT_EQ(ReadStanza(Stanza),
            "message [from=alice@remote.test id=m1 to=bob@example.test type=chat] None\n"
            "{http://jabber.org/protocol/nick}nick [] 'Alice & Co'\n"
            "subject [] 'a <b> & c'\n"
            "body [] '\\nSubject: s\\n\\nx < y & z'\n"
            "{jabber:x:delay}x [from=alice@remote.test stamp=20260203T04:05:06] None\n"
            "{http://jabber.org/protocol/xhtml-im}html [] None\n");
}

TEST(IMUnitTest, StanzaWithoutNameSubjectOrDelay) {
  const struct {
    const char* From;
    const char* Subject;
    const char* Body;
    int32_t State;
    const char* Element;
    const char* Expected;
  } Cases[] = {
      // no display name, no subject; online: no delay
      {"alice@remote.test", "", "hi", 1, "",
       "message [from=alice@remote.test to=bob@example.test type=normal] None\nbody [] 'hi'\n"},
      // "<" first: no name; an empty body: no delay even offline
      {"<alice@remote.test>", "s", "", 0, "note",
       "note [from=alice@remote.test to=bob@example.test type=normal] None\nsubject [] 's'\nbody [] None\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Expected);
    EXPECT_EQ(ReadStanza(BuildIMStanza(C.From, "bob@example.test", C.Subject, C.Body, "normal", "", C.Element, {},
                                       C.State)),
              C.Expected);
  }
}

// A server folder with bob@example.test and the IM service of
// testsupport/servicedemo running.
class IMServiceTest : public ::testing::Test {
 protected:
  IMServiceTest() : FServer(Layout()) {}
  static test::TServerLayout Layout() {
    static const std::string Users =
        test::UsersCfg(R"({"records": [{"AccountType": 0, "Aliases": "bob", "User.MailboxPath": "example.test/bob"}]})");
    test::TServerLayout L;
    L.Domains = {{"example.test", {{"users.cfg", Users}}}};
    return L;
  }
  void SetUp() override { ASSERT_TRUE(FServices.Open({"TulvoIM"})); }
  static std::string Log() { return test::TServiceDemo::Log("TulvoIM"); }
  void SetPresence(const std::string& Text) {
    const std::string Dir = FServer.MailDir() + "example.test/bob/~im/";
    std::filesystem::create_directories(Dir);
    test::WriteFileBytes(Dir + "last.dat", Text);
  }

  test::TServerFixture FServer;
  test::TServiceDemo FServices;
};

TEST_F(IMServiceTest, PresenceFileAndAccountLookup) {
  TAccountRecord Account;
  std::string File;
  int32_t State = -1;
  EXPECT_TRUE(GetIMPresence("bob@example.test", Account, File, State));
  EXPECT_EQ(File, FServer.MailDir() + "example.test/bob/~im/last.dat");
  EXPECT_EQ(State, 0);
  for (const auto& [Text, Expected] : std::vector<std::pair<std::string, int32_t>>{
           {" 2\r\n", 2}, {"0", 0}, {"away", 0}, {"", 0}}) {
    SCOPED_TRACE(Text);
    SetPresence(Text);
    EXPECT_TRUE(GetIMPresence("bob@example.test", Account, File, State));
    EXPECT_EQ(State, Expected);
  }
  EXPECT_FALSE(GetIMPresence("nobody@example.test", Account, File, State));
  EXPECT_TRUE(IsXMPPAddress("<xmpp:bob@example.test?online>"));
  EXPECT_FALSE(IsXMPPAddress("bob@example.test"));
}

TEST_F(IMServiceTest, TheServiceGetsTheStanzaOnOneLogLine) {
  // Offline, "?online": nothing; a remote recipient: nothing.
  SetPresence("0");
  SendIMMessage("alice@remote.test", "<xmpp:bob@example.test?online;x=1>", "", "one", "chat", "", "", {});
  SendIMMessage("alice@remote.test", "carol@remote.test", "", "two", "chat", "", "", {});
  // Offline without the option, and online with it: sent.
  SendIMMessage("Alice <alice@remote.test>", "bob@example.test", "", "\r\nthree%", "chat", "", "", {});
  SetPresence("1");
  SendIMMessage("alice@remote.test", "xmpp:bob@example.test?online", "", "four", "chat", "", "", {});
  const std::vector<std::string> Lines = test::NonEmptyLines(Log());
  ASSERT_EQ(Lines.size(), 2u) << Log();
  const std::string Head = "command 4111 IMSendMessage|bob@example.test||";
  ASSERT_EQ(Lines[0].substr(0, Head.size()), Head);
  EXPECT_NE(Lines[0].find("<body>%0D%0Athree%25</body>"), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[0].find("jabber:x:delay"), std::string::npos);
  EXPECT_EQ(Lines[0].substr(Lines[0].size() - 18), "|alice@remote.test");
  ASSERT_EQ(Lines[1].substr(0, Head.size()), Head);
  EXPECT_NE(Lines[1].find("<body>four</body>"), std::string::npos) << Lines[1];
  EXPECT_EQ(Lines[1].find("jabber:x:delay"), std::string::npos);
}

}  // namespace
}  // namespace qz
