// The rule engine on a server folder: plain entries checked against Python's
// fnmatch and ipaddress, the flag items and action bytes by table, the three
// levels run by ApplyMessageRules (a domain's rules once per message, the
// account's own or shared rule set), the bypass lists, and forwards read
// back by Python's email package; last, one message through the content
// filters, a filter library and the three levels. Deliveries and folder
// copies land in the recording fakes of the core's slots.
#include "server/rules/RuleEngineUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/AccountUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/rules/ContentFilterUnit.h"
#include "server/rules/FiltersUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The users.cfg bytes of a domain from its JSON description (see the
// script).
std::string UsersFile(const std::string& Json) {
  test::TempDir Dir;
  const test::CommandResult R =
      test::RunCommand(std::string(test::Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " +
                       QZ_SOURCE_DIR + " " + test::ShellQuote(Dir.File("users.cfg")) + " " + test::ShellQuote(Json));
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  return test::ReadFileBytes(Dir.File("users.cfg"));
}

// bob and carol keep their own rules; dave has rules but no rule set; erin
// has none of her own and takes shared set 7. Made once for all tests.
test::TServerLayout Layout() {
  static const std::string ExampleUsers = UsersFile(R"({"records": [
      {"AccountType": 0, "RuleSet": 1, "Aliases": "bob", "User.MailboxPath": "example.com/bob"},
      {"AccountType": 0, "RuleSet": 1, "Aliases": "carol", "User.MailboxPath": "example.com/carol"},
      {"AccountType": 0, "RuleSet": 0, "Aliases": "dave", "User.MailboxPath": "example.com/dave"},
      {"AccountType": 0, "RuleSet": 7, "Aliases": "erin", "User.MailboxPath": "example.com/erin"}]})");
  static const std::string OtherUsers = UsersFile(R"({"records": [
      {"AccountType": 0, "RuleSet": 1, "Aliases": "olga", "User.MailboxPath": "other.test/olga"}]})");
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", ExampleUsers}}}, {"other.test", {{"users.cfg", OtherUsers}}}};
  return L;
}

const char* kMessage =
    "From: Alice <alice@sender.org>\r\nTo: bob@example.com\r\nSubject: hello there\r\n\r\nfirst line\r\n"
    ".dot line\r\n";

class RuleEngineTest : public ::testing::Test {
 protected:
  static std::string Write(const std::string& Path, const std::string& Text) {
    fs::create_directories(fs::path(Path).parent_path());
    test::WriteFileBytes(Path, Text);
    return Path;
  }
  std::string ServerRules(const std::string& Text) { return Write(Server.ConfigDir() + "filter.dat", Text); }
  std::string DomainRules(const std::string& Domain, const std::string& Text) {
    return Write(Server.DomainDir(Domain) + "filter.dat", Text);
  }
  std::string AccountRules(const std::string& Box, const std::string& Text) {
    return Write(Server.MailDir() + Box + "/filter.dat", Text);
  }

  // A message from Sender (bare) at IP to the bare Recipients.
  TSMTPConnection Message(const std::vector<std::string>& Recipients, const std::string& Sender = "alice@sender.org",
                          const std::string& IP = "10.0.0.9", const std::string& Bytes = kMessage) {
    TSMTPConnection Conn;
    Conn.FileName = Write(Server.TempDir() + "in.eml", Bytes);
    Conn.MailFrom = "<" + Sender + ">";
    Conn.RemoteIP = IP;
    for (const std::string& R : Recipients) Conn.Recipients += "<" + R + ">;";
    Conn.RecipientCount = static_cast<uint16_t>(Recipients.size());
    Conn.SessionID = "ABC12345";
    return Conn;
  }

  // The server rules Text on a message.
  bool RunServer(TSMTPConnection& Conn, const std::string& Text, TShortString* Title = nullptr) {
    return ApplyRuleFile(Conn, ServerRules(Text), "", Title);
  }

  static int32_t FlagsOf(const TSMTPConnection& Conn, int32_t Index) {
    int32_t V = 0;
    GetRecipientAttribute(Conn, Index, raFlags, V);
    return V;
  }
  static int32_t ActionOf(const TSMTPConnection& Conn, int32_t Index) {
    int32_t V = 0;
    GetRecipientAttribute(Conn, Index, raAction, V);
    return V;
  }
  static std::string TextOf(const TSMTPConnection& Conn, int32_t Index, uint8_t Kind) {
    std::string V;
    GetRecipientAttribute(Conn, Index, Kind, V);
    return V;
  }
  std::vector<std::string> ForwardTargets() const {
    std::vector<std::string> Out;
    for (const auto& D : Fake.Deliveries()) Out.push_back(D.Conn.Recipients);
    return Out;
  }

  test::TServerFixture Server{Layout()};
  test::FakeCoreServices Fake;  // after the fixture: the start-up fills slots too
};

// ---- plain entries ----------------------------------------------------------------------

TEST_F(RuleEngineTest, AddressEntriesMatchTheSenderAsFnmatchDoes) {
  const std::vector<std::string> Patterns = {
      "alice@sender.org", "ALICE@Sender.ORG", "*@sender.org",      "@sender.org",
      "sender.org",       "*.sender.org",     "a?ice@*",           "*lic*@*.org",
      "[x]*@sender.org",  "bob@[a]b.org",     "*",                 "?@x.org",
      "send*",            "*sender*",         "@*.sub.sender.org", "*@*",
      "alice@sender.org.evil.test",           "al*ce@s?nder.*"};
  const std::vector<std::string> Senders = {
      "alice@sender.org", "Alice@SENDER.org", "bob@mail.sender.org",        "[x]y@sender.org",       "bob@[a]b.org",
      "a@x.org",          "",                 "alice@sender.org.evil.test", "q@deep.sub.sender.org"};
  std::string Json = "[";
  std::string Ours;
  for (const std::string& P : Patterns) {
    for (const std::string& S : Senders) {
      TSMTPConnection Conn = Message({"bob@example.com"}, S);
      if (S.empty()) Conn.MailFrom = "<>";
      Ours += RunServer(Conn, "0:" + P + "\r\n") ? '0' : '1';
      Json += "[\"" + P + "\",\"" + S + "\"],";
    }
  }
  Json.back() = ']';
  // "[" is no class for the engine: the oracle gets it escaped.
  const std::string Oracle = test::RunPython(R"(
import fnmatch, json, sys
out = ''
for p, s in json.load(sys.stdin):
    p, s = p.lower(), s.lower()
    if p.startswith('@'):
        p = p[1:]
    target = s if '@' in p else s.partition('@')[2]
    out += '1' if fnmatch.fnmatchcase(target, p.replace('[', '[[]')) else '0'
print(out)
)",
                                             Json);
  EXPECT_EQ(Ours + "\n", Oracle);
}

TEST_F(RuleEngineTest, PatternsEndingInSeveralStarsArePinned) {
  // fnmatch lets "**" match nothing at the end; the engine's wildcard does not.
  struct TCase {
    const char* Pattern;
    const char* Sender;
    bool Matches;
  } Cases[] = {
      {"bob@exam**", "bob@exam", false},
      {"bob@exam**", "bob@example", true},
      {"exam***", "x@exam", false},
      {"exam***", "x@exams", true},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"}, C.Sender);
    EXPECT_EQ(!RunServer(Conn, std::string("0:") + C.Pattern), C.Matches) << C.Pattern << " " << C.Sender;
  }
}

TEST_F(RuleEngineTest, IPEntriesMatchThePeerAsIpaddressDoes) {
  const std::vector<std::string> Patterns = {"10.1.2.3/24",   "10.1.2.0/24",   "10.0.0.0/8",   "192.168.1.77/32",
                                             "192.168.1.77",  "172.16.0.0/12", "2001:db8::/32", "2001:db8::1",
                                             "10.1.2.128/25", "0.0.0.0/0"};
  const std::vector<std::string> IPs = {"10.1.2.200", "10.1.3.1",   "10.1.2.3",    "192.168.1.77",    "172.31.255.255",
                                        "172.32.0.0", "2001:db8::1", "2001:db9::1", "2001:db8:0:1::5", "10.1.2.127"};
  std::string Json = "[";
  std::string Ours;
  for (const std::string& P : Patterns) {
    for (const std::string& IP : IPs) {
      TSMTPConnection Conn = Message({"bob@example.com"}, "alice@sender.org", IP);
      Ours += RunServer(Conn, "0:" + P) ? '0' : '1';
      Json += "[\"" + P + "\",\"" + IP + "\"],";
    }
  }
  Json.back() = ']';
  const std::string Oracle = test::RunPython(R"(
import ipaddress, json, sys
out = ''
for p, ip in json.load(sys.stdin):
    net, addr = ipaddress.ip_network(p, strict=False), ipaddress.ip_address(ip)
    out += '1' if addr.version == net.version and addr in net else '0'
print(out)
)",
                                             Json);
  EXPECT_EQ(Ours + "\n", Oracle);
}

TEST_F(RuleEngineTest, IPEntryFormsPythonDoesNotReadArePinned) {
  struct TCase {
    const char* Pattern;
    const char* IP;
    const char* Sender;
    bool Matches;
  } Cases[] = {
      {"10.1.*.*", "10.1.200.3", "alice@sender.org", true},
      {"10.1.*.*", "10.2.0.1", "alice@sender.org", false},
      {"10.1.2.1-9", "10.1.2.5", "alice@sender.org", true},
      {"10.1.2.1-9", "10.1.2.10", "alice@sender.org", false},
      {"10.1.2.03", "10.1.2.3", "alice@sender.org", false},  // no mask: compared as written
      {"10.1.2.03/32", "10.1.2.3", "alice@sender.org", true},
      // Never tested against the sender, nor without a peer.
      {"10.1.2.3", "10.0.0.1", "x@10.1.2.3", false},
      {"10.1.2.3", "", "x@10.1.2.3", false},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"}, C.Sender, C.IP);
    EXPECT_EQ(!RunServer(Conn, std::string("0:") + C.Pattern), C.Matches) << C.Pattern << " " << C.IP;
  }
}

TEST_F(RuleEngineTest, PatternListReferenceFindsTheSenderOrThePeer) {
  Write(Server.ConfigDir() + "groups.dat", "[friends]\r\n*@sender.org\r\n192.168.5.0/24\r\n\r\n[others]\r\nx@y.z\r\n");
  struct TCase {
    const char* Entry;
    const char* Sender;
    const char* IP;
    bool Matches;
  } Cases[] = {
      {"[friends]", "alice@sender.org", "10.0.0.9", true},
      {"[Friends]", "alice@sender.org", "10.0.0.9", true},
      {"[friends]", "bob@elsewhere.org", "192.168.5.20", true},
      {"[friends]", "bob@elsewhere.org", "10.0.0.9", false},
      {"[others]", "alice@sender.org", "10.0.0.9", false},
      {"[missing]", "alice@sender.org", "10.0.0.9", false},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"}, C.Sender, C.IP);
    EXPECT_EQ(!RunServer(Conn, std::string("0:") + C.Entry), C.Matches) << C.Entry << " " << C.Sender;
  }
}

TEST_F(RuleEngineTest, LinesCommentsAndCurrentAction) {
  struct TCase {
    const char* Rules;
    bool Result;
  } Cases[] = {
      {"0:@sender.org", false},
      // A comment behind a rule stays in its value, so the entry no longer
      // names the domain.
      {"0:@sender.org # our partner", true},
      {"# 0:*\r\n// 0:*\r\n   \r\n\r\n1:*", true},
      {"0\r\n@sender.org", false},
      {"1\r\n@sender.org\r\n0:*", true},
      {"@sender.org", false},  // the current action starts as reject
      {"5\r\nnobody@sender.org\r\n1\r\n*@sender.org", true},
      {"", true},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"});
    EXPECT_EQ(RunServer(Conn, C.Rules), C.Result) << C.Rules;
  }
}

// ---- conditions ----------------------------------------------------------------------

TEST_F(RuleEngineTest, JoinedConditionsBindAndBeforeOr) {
  // Every outcome and join of one to four conditions against Python's own
  // precedence of "and" over "or".
  std::string Json = "[";
  std::string Ours;
  for (int N = 1; N <= 4; ++N) {
    for (int Values = 0; Values < (1 << N); ++Values) {
      for (int Joins = 0; Joins < (1 << (N - 1)); ++Joins) {
        std::string Rule, Expression;
        for (int I = 0; I < N; ++I) {
          if (I > 0) {
            const bool And = (Joins >> (I - 1)) & 1;
            Rule += And ? "{(0)=&}" : "{(0)=|}";
            Expression += And ? " and " : " or ";
          }
          const bool Value = (Values >> I) & 1;
          Rule += Value ? "S~alice" : "S~zzz";
          Expression += Value ? "True" : "False";
        }
        TSMTPConnection Conn = Message({"bob@example.com"});
        Ours += RunServer(Conn, "0:" + Rule) ? '0' : '1';
        Json += "\"" + Expression + "\",";
      }
    }
  }
  Json.back() = ']';
  EXPECT_EQ(Ours + "\n",
            test::RunPython("import json, sys\nprint(''.join('1' if eval(e) else '0' for e in json.load(sys.stdin)))",
                            Json));
}

TEST_F(RuleEngineTest, EveryJoinedConditionIsEvaluated) {
  // The reverse lookup of the last condition is made even where the first
  // ones decide the outcome.
  Fake.SetReverseDNSName("10.0.0.9", "mail.sender.org");
  struct TCase {
    const char* Rules;
    bool Matched;
  } Cases[] = {
      {"0:S~zzz{(0)=&}P~sender", false},
      {"0:S~alice{(0)=|}P~nothing", true},
      {"0:S~zzz{(0)=&}S~alice{(0)=|}P~sender", true},
      {"0:S~alice{(0)=x}S~zzz{(0)=&}P~nothing", true},  // any other join is OR
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"});
    const size_t Before = Fake.ReverseLookups().size();
    EXPECT_EQ(!RunServer(Conn, C.Rules), C.Matched) << C.Rules;
    EXPECT_EQ(Fake.ReverseLookups().size() - Before, 1u) << C.Rules;
  }
}

TEST_F(RuleEngineTest, ConditionsOfOneRule) {
  const std::string Attached =
      "From: Alice <alice@sender.org>\r\nSubject: hello there\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "see the file\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"run.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "TVqQAA==\r\n--b--\r\n";
  struct TCase {
    const char* Rules;
    bool Attachment;  // the message with run.exe attached
    bool Matched;
  } Cases[] = {
      {"0:S!~alice", false, false},
      {"0:S!~zzz", false, true},
      {"0:H~Subject: hello", false, true},
      {"0:H~Subject: nothing", false, false},
      {"0:H!=Subject: hello there", false, false},
      {"0:Y~hello there", false, true},
      {"0:*~", false, true},
      {"0:M~", false, false},
      // A comment stays part of the value.
      {"0:S~alice # our partner", false, false},
      {"0(C,X):S~alice", false, false},
      {"0(T=x):S~alice", false, true},
      {"0:B~first line", false, true},
      {"0:B~absent", false, false},
      {"0:B!~absent", false, true},
      // "!" never makes a match of a test that could not run (a pattern the
      // library refuses).
      {"0:S^^(", false, false},
      {"0:S!^^(", false, false},
      {"0:S!^^zzz", false, true},
      {"0:A~.exe", false, false},
      {"0:D~", false, false},
      {"0:A~.exe", true, true},
      {"0:D~", true, true},
      {"0:B~see the file{(0)=&}A~.exe", true, true},
      {"0:B~first line", true, false},
      // Body and attachment conditions spread over several rules.
      {"4(X):B~zzz\r\n4(C):S~zzz{(0)=|}A~run\r\n0:B~see the", true, true},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn =
        Message({"bob@example.com"}, "alice@sender.org", "10.0.0.9", C.Attachment ? Attached : kMessage);
    EXPECT_EQ(!RunServer(Conn, C.Rules), C.Matched) << C.Rules;
  }
  // A body condition's value keeps its "#" text too, and the scan looks for
  // it whole.
  TSMTPConnection Hash = Message({"bob@example.com"}, "alice@sender.org", "10.0.0.9",
                                 "From: alice@sender.org\r\nSubject: s\r\n\r\nprice # 12\r\n");
  EXPECT_FALSE(RunServer(Hash, "0:B~price # 12"));
  EXPECT_TRUE(RunServer(Hash, "0:B~price # 13"));
}

TEST_F(RuleEngineTest, ListFilesOfAnAccountsRulesStayInItsFolders) {
  // The subject is a line any /etc/passwd holds, so a list that includes
  // that file would match it.
  std::string Root;
  std::istringstream Passwd(test::ReadFileBytes("/etc/passwd"));
  for (std::string Line; std::getline(Passwd, Line);)
    if (Line.rfind("root:", 0) == 0) Root = Line;
  ASSERT_FALSE(Root.empty());
  const std::string Own = Write(Server.MailDir() + "example.com/carol/lists/probe.txt", "{/etc/passwd}\r\n");
  const std::string Outside = Write(Server.TempDir() + "secret.txt", "hello\r\n");
  const std::string Inside = Write(Server.MailDir() + "example.com/carol/lists/words.txt", "hello\r\n");
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  struct TCase {
    std::string List;
    std::string Subject;
    bool AtServer, AtAccount;
  } Cases[] = {
      // A list condition searches text as substrings: an include is text
      // like any entry, never read, at the server as in an account.
      {Own, Root, false, false},
      {Outside, "hello there", true, false},
      {Inside, "hello there", true, true},
  };
  for (const TCase& C : Cases) {
    const std::string Rule = "0:H&Subject: " + C.List;
    const std::string Text = "From: alice@sender.org\r\nSubject: " + C.Subject + "\r\n\r\nbody\r\n";
    TSMTPConnection AtServer = Message({"carol@example.com"}, "alice@sender.org", "10.0.0.9", Text);
    EXPECT_EQ(!RunServer(AtServer, Rule), C.AtServer) << C.List;
    TSMTPConnection AtAccount = Message({"carol@example.com"}, "alice@sender.org", "10.0.0.9", Text);
    AccountRules("example.com/carol", Rule);
    EXPECT_EQ(!ApplyAccountRules(AtAccount, Carol, "example.com", "", 0), C.AtAccount) << C.List;
  }
  // A shared rule set is the administrator's, like the server's rules: the
  // files it names are read wherever they lie.
  fs::remove(Server.MailDir() + "example.com/carol/filter.dat");
  Write(Server.ConfigDir() + "antispam/00001.dat", "0:H&Subject: " + Outside + "\r\n");
  TSMTPConnection Shared = Message({"carol@example.com"}, "alice@sender.org", "10.0.0.9",
                                   "From: alice@sender.org\r\nSubject: hello there\r\n\r\nbody\r\n");
  EXPECT_FALSE(ApplyAccountRules(Shared, Carol, "example.com", "", 0));
}

// ---- flags ---------------------------------------------------------------------------------

TEST_F(RuleEngineTest, FlagItemsOfServerRules) {
  constexpr int32_t P1 = 2 | (1 << 2), P2 = 2 | (2 << 2), P5 = 2 | (5 << 2);
  struct TCase {
    const char* Rules;
    bool Result;
    const char* Title;
    int32_t Flags;  // of both recipients
    const char* Folder;
    const char* Edits;
  } Cases[] = {
      {"1(B):*", true, "old", 0, "", ""},
      {"0:*", false, "old", 0, "", ""},
      {"0(R=1):*", true, "old", 0, "", ""},
      {"1(R=0):*", false, "old", 0, "", ""},
      {"1(R=x):*", false, "old", 0, "", ""},
      {"0(S,T=unread):*", true, "old", 0, "", ""},
      {"0(S):*\r\n0(T=second):*", false, "second", 0, "", ""},
      {"1:*\r\n0:*", true, "old", 0, "", ""},
      {"1(C):*\r\n0:*", false, "old", 0, "", ""},
      {"4(E):*", true, "old", 1, "", ""},
      {"4( e ):*", true, "old", 1, "", ""},
      {"4(Y=3):*", true, "old", 2 | (3 << 2), "", ""},
      {"4(Y=9):*", true, "old", P5, "", ""},
      {"4(Y=0):*", true, "old", 0, "", ""},
      {"4(Y=-2):*", true, "old", 0, "", ""},
      {"4(Y=1,Y=2):*", true, "old", P2, "", ""},
      {"4(Y=1,C):*\r\n4(Y=2):*", true, "old", P2, "", ""},
      {"4(Y=2,C):*\r\n4(Y=1):*", true, "old", P1, "", ""},
      {"4(G=5):*", true, "old", 0x20 | (5 << 6), "", ""},
      {"4(G=1025):*", true, "old", 0x20 | (1 << 6), "", ""},
      {"4(G=1024):*", true, "old", 0, "", ""},
      {"4(G=1,C):*\r\n4(G=2):*", true, "old", 0x20 | (3 << 6), "", ""},
      {"4(E,Y=2,G=3):*", true, "old", 1 | P2 | 0x20 | (3 << 6), "", ""},
      {"4(C,,E):*", true, "old", 0, "", ""},  // an empty item ends the list
      {"4(O=Junk%20Mail):*", true, "old", 0, "Junk Mail", ""},
      {"4(O=Spam/%%subject%%):*", true, "old", 0, "Spam/hello there", ""},
      {"4(H=0X-Tag%3A%20a+b):*", true, "old", 0, "", "0X-Tag: a b"},
      {"4(H=0X-Tag%3A%20%%subject%%):*", true, "old", 0, "", "0X-Tag: %%subject%%"},
      {"4(T=My%20rule):*", true, "My rule", 0, "", ""},
      {"4(T=):*", true, "old", 0, "", ""},
      {"4(T=a,C):*\r\n4(T=b):*", true, "b", 0, "", ""},
      {"4(Q,Z=1,B):*", true, "old", 0, "", ""},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"});
    TShortString Title = "old";
    EXPECT_EQ(RunServer(Conn, C.Rules, &Title), C.Result) << C.Rules;
    EXPECT_EQ(Title, C.Title) << C.Rules;
    for (int32_t I = 0; I < 2; ++I) {
      EXPECT_EQ(FlagsOf(Conn, I), C.Flags) << C.Rules;
      EXPECT_EQ(TextOf(Conn, I, raFolder), C.Folder) << C.Rules;
      EXPECT_EQ(TextOf(Conn, I, raHeaderEdits), C.Edits) << C.Rules;
      EXPECT_EQ(ActionOf(Conn, I), 0) << C.Rules;  // server rules store no action byte
    }
  }
}

TEST_F(RuleEngineTest, AFlagItemStartingWithXSwitchesTheLineOff) {
  struct TCase {
    const char* Rules;
    bool Matched;
  } Cases[] = {
      {"0(X):*", false},          {"0(x):*", false},           {"0(C,X):*", false},
      {"0(T=a, x ):*", false},    {"0(E,Xmas=1):*", false},    {"0(F=xavier%40watch.test):*", true},
      {"0(T=X-rated):*", true},   {"0(T=Xmas):@sender.org", true}, {"0(B,T=fix):*", true},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"});
    EXPECT_EQ(!RunServer(Conn, C.Rules), C.Matched) << C.Rules;
    // A switched-off line does nothing at all, not even its forward.
    if (!C.Matched) {
      EXPECT_TRUE(Fake.Deliveries().empty()) << C.Rules;
    }
  }
  EXPECT_EQ(ForwardTargets(), std::vector<std::string>{"<xavier@watch.test>;"});
}

TEST_F(RuleEngineTest, ServerActionsChangeTheMessage) {
  struct TCase {
    const char* Rules;
    bool Result;
    bool Bypassed, Spam, Deleted;
    uint16_t SpamAction, Reasons;
  } Cases[] = {
      {"0:*", false, false, true, false, 4, 0x01},
      {"1:*", true, true, false, false, 0, 0x01},
      {"2:*", true, false, true, true, 4, 0x01},
      {"3:*", true, false, true, false, 1, 0x81},
      {"4:*", true, false, true, false, 4, 0x01},
      {"5:*", true, false, true, false, 2, 0x81},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"});
    Conn.IsSpam = true;
    Conn.SpamAction = 4;
    Conn.SpamReasons = 0x01;
    EXPECT_EQ(RunServer(Conn, C.Rules), C.Result) << C.Rules;
    EXPECT_EQ(Conn.SpamBypassed, C.Bypassed) << C.Rules;
    EXPECT_EQ(Conn.IsSpam, C.Spam) << C.Rules;
    EXPECT_EQ(Conn.Deleted, C.Deleted) << C.Rules;
    EXPECT_EQ(Conn.SpamAction, C.SpamAction) << C.Rules;
    EXPECT_EQ(Conn.SpamReasons, C.Reasons) << C.Rules;
    EXPECT_TRUE(Conn.Attributes.empty()) << C.Rules;
  }
}

// ---- domain and account levels ---------------------------------------------------------

TEST_F(RuleEngineTest, ActionBytesOfDomainAndAccountRules) {
  struct TCase {
    const char* Rules;
    bool Result;
    int32_t Byte;
  } Cases[] = {
      {"0:*", true, 1},  // several recipients: the level's recipients are dropped
      {"1:*", true, 3},  {"2:*", true, 1}, {"3:*", true, 2},
      {"4:*", true, 0},  {"5:*", true, 2}, {"1(R=0):*", false, 3},
  };
  for (const TCase& C : Cases) {
    // Domain rules act on every recipient of the domain.
    TSMTPConnection Conn = Message({"bob@example.com", "olga@other.test", "carol@example.com"});
    DomainRules("example.com", C.Rules);
    EXPECT_EQ(ApplyDomainRules(Conn, "example.com", "", 0), C.Result) << C.Rules;
    EXPECT_EQ(ActionOf(Conn, 0), C.Byte) << C.Rules;
    EXPECT_EQ(ActionOf(Conn, 1), 0) << C.Rules;
    EXPECT_EQ(ActionOf(Conn, 2), C.Byte) << C.Rules;

    // Account rules act on their recipient alone.
    TSMTPConnection Two = Message({"bob@example.com", "carol@example.com"});
    AccountRules("example.com/carol", C.Rules);
    TAccountRecord Carol;
    ASSERT_TRUE(GetAccount("carol@example.com", Carol));
    EXPECT_EQ(ApplyAccountRules(Two, Carol, "example.com", "", 1), C.Result) << C.Rules;
    EXPECT_EQ(ActionOf(Two, 0), 0) << C.Rules;
    EXPECT_EQ(ActionOf(Two, 1), C.Byte) << C.Rules;
  }

  // With one recipient a reject stops the message and stores nothing.
  TSMTPConnection One = Message({"carol@example.com"});
  AccountRules("example.com/carol", "0(O=Junk,E):*");
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  EXPECT_FALSE(ApplyAccountRules(One, Carol, "example.com", "", 0));
  EXPECT_EQ(ActionOf(One, 0), 0);
  EXPECT_EQ(TextOf(One, 0, raFolder), "Junk");
  EXPECT_EQ(FlagsOf(One, 0), 1);

  // A domain that is not local runs nothing.
  Write(Server.ConfigDir() + "remote.test/filter.dat", "0:*");
  TSMTPConnection Remote = Message({"x@remote.test"});
  EXPECT_TRUE(ApplyDomainRules(Remote, "remote.test", "", 0));
}

TEST_F(RuleEngineTest, FlagItemsAtAccountLevelReachOnlyThatRecipient) {
  TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"});
  SetRecipientAttribute(Conn, 1, raFlags, 2 | (4 << 2) | 1);
  AccountRules("example.com/carol", "4(Y=1,G=2,O=Lists,H=1X-Old):*");
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  EXPECT_TRUE(ApplyAccountRules(Conn, Carol, "example.com", "", 1));
  EXPECT_EQ(FlagsOf(Conn, 0), 0);
  // The new priority takes the place of the old; the encrypt bit stays.
  EXPECT_EQ(FlagsOf(Conn, 1), 1 | 2 | (1 << 2) | 0x20 | (2 << 6));
  EXPECT_EQ(TextOf(Conn, 1, raFolder), "Lists");
  EXPECT_EQ(TextOf(Conn, 1, raHeaderEdits), "1X-Old");
}

TEST_F(RuleEngineTest, CopyToFolderOnlyAtAccountLevel) {
  TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"});
  const std::string Rules = "4(P=Archive/%%subject%%,C):*\r\n4(P=Plain):*";
  AccountRules("example.com/carol", Rules);
  DomainRules("example.com", Rules);
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  EXPECT_TRUE(ApplyAccountRules(Conn, Carol, "example.com", "", 1));
  EXPECT_TRUE(ApplyDomainRules(Conn, "example.com", "", 0));
  EXPECT_TRUE(RunServer(Conn, Rules));
  const auto Copies = Fake.FolderDeliveries();
  ASSERT_EQ(Copies.size(), 2u);
  EXPECT_EQ(Copies[0].Address, "carol@example.com");
  EXPECT_EQ(Copies[0].Folder, "Archive/hello there");
  EXPECT_EQ(Copies[0].File, kMessage);
  EXPECT_EQ(Copies[1].Folder, "Plain");
}

TEST_F(RuleEngineTest, ValuesAreExpandedForTheRulesRecipient) {
  TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"});
  AccountRules("example.com/carol", "4(F=%%current_recipient%%,O=for-%%current_recipient%%):*");
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  EXPECT_TRUE(ApplyAccountRules(Conn, Carol, "example.com", "", 1));
  EXPECT_EQ(ForwardTargets(), std::vector<std::string>{"<carol@example.com>;"});
  EXPECT_EQ(TextOf(Conn, 1, raFolder), "for-carol@example.com");
  EXPECT_EQ(Conn.CurrentRecipient, 0);
}

TEST_F(RuleEngineTest, FolderValuesThatExpansionTurnsUnsafeAreRefused) {
  struct TCase {
    const char* Subject;
    bool Kept;
  } Cases[] = {
      {"Inbox/Sub", true}, {"../../bob", false}, {"a/../b", false}, {"/etc", false},
      {"\\\\server", false}, {"c:x", false},   {"a..b", true},    {"x\x01y", false},
  };
  for (const TCase& C : Cases) {
    const std::string Bytes = std::string("From: a@sender.org\r\nSubject: ") + C.Subject + "\r\n\r\nbody\r\n";
    TSMTPConnection Conn = Message({"carol@example.com"}, "alice@sender.org", "10.0.0.9", Bytes);
    AccountRules("example.com/carol", "4(O=%%subject%%,P=%%subject%%):*");
    TAccountRecord Carol;
    ASSERT_TRUE(GetAccount("carol@example.com", Carol));
    const size_t Before = Fake.FolderDeliveries().size();
    EXPECT_TRUE(ApplyAccountRules(Conn, Carol, "example.com", "", 0));
    EXPECT_EQ(TextOf(Conn, 0, raFolder), C.Kept ? C.Subject : "") << C.Subject;
    EXPECT_EQ(Fake.FolderDeliveries().size() - Before, C.Kept ? 1u : 0u) << C.Subject;
  }
  size_t Refusals = 0;
  for (const std::string& Line : Server.LogLines(0, platform::Date()))
    if (Line.find("Rule folder refused") != std::string::npos) ++Refusals;
  EXPECT_EQ(Refusals, 2u * 6u);  // O and P of each refused subject
  // A value written so by the administrator is taken as written.
  TSMTPConnection Conn = Message({"carol@example.com"});
  AccountRules("example.com/carol", "4(O=../shared):*");
  TAccountRecord Carol;
  ASSERT_TRUE(GetAccount("carol@example.com", Carol));
  EXPECT_TRUE(ApplyAccountRules(Conn, Carol, "example.com", "", 0));
  EXPECT_EQ(TextOf(Conn, 0, raFolder), "../shared");
}

TEST_F(RuleEngineTest, AccountRuleFiles) {
  TAccountRecord Dave, Erin, Bob;
  ASSERT_TRUE(GetAccount("dave@example.com", Dave));
  ASSERT_TRUE(GetAccount("erin@example.com", Erin));
  ASSERT_TRUE(GetAccount("bob@example.com", Bob));
  TSMTPConnection Conn = Message({"dave@example.com"});
  // No rule set: the account's own file is not read.
  AccountRules("example.com/dave", "0:*");
  EXPECT_TRUE(ApplyAccountRules(Conn, Dave, "example.com", "", 0));
  // Without a file of its own the shared set of its number runs.
  EXPECT_TRUE(ApplyAccountRules(Conn, Erin, "example.com", "", 0));
  Write(Server.ConfigDir() + "antispam/00007.dat", "0:*");
  EXPECT_FALSE(ApplyAccountRules(Conn, Erin, "example.com", "", 0));
  // The account's own file comes first.
  Write(Server.ConfigDir() + "antispam/00001.dat", "0:*");
  AccountRules("example.com/bob", "1:*");
  EXPECT_TRUE(ApplyAccountRules(Conn, Bob, "example.com", "", 0));
  fs::remove(Server.MailDir() + "example.com/bob/filter.dat");
  EXPECT_FALSE(ApplyAccountRules(Conn, Bob, "example.com", "", 0));
}

TEST_F(RuleEngineTest, MessageRulesRunEachDomainOnceAndEachAccount) {
  DomainRules("example.com", "4(F=dom%40watch.test,C):*");
  DomainRules("other.test", "4(F=other%40watch.test,C):*");
  AccountRules("example.com/bob", "4(F=bob-rules%40watch.test):*");
  AccountRules("example.com/carol", "4(F=carol-rules%40watch.test):*");
  AccountRules("other.test/olga", "4(F=olga-rules%40watch.test):*");
  ServerRules("0:*");
  // example.com comes back after other.test; remote.test is not local.
  TSMTPConnection Conn =
      Message({"bob@example.com", "olga@other.test", "carol@example.com", "x@remote.test", "nobody@example.com"});
  TShortString Title;
  EXPECT_TRUE(ApplyMessageRules(Conn, Title));  // the server's rules are off
  EXPECT_EQ(ForwardTargets(), (std::vector<std::string>{"<dom@watch.test>;", "<bob-rules@watch.test>;",
                                                        "<other@watch.test>;", "<olga-rules@watch.test>;",
                                                        "<carol-rules@watch.test>;"}));
  EXPECT_EQ(Conn.Recipients,
            "<bob@example.com>;<olga@other.test>;<carol@example.com>;<x@remote.test>;<nobody@example.com>;");

  // With the server's rules on, a reject there stops before any other level.
  Server.Config()->EnableGlobalRules = true;
  EXPECT_FALSE(ApplyMessageRules(Conn, Title));
  EXPECT_EQ(Fake.Deliveries().size(), 5u);
}

TEST_F(RuleEngineTest, MessageRulesTurnUniformBytesIntoTheVerdict) {
  // One recipient rejecting in its account's rules stops the message.
  AccountRules("example.com/bob", "0:*");
  TShortString Title;
  TSMTPConnection One = Message({"bob@example.com"});
  EXPECT_FALSE(ApplyMessageRules(One, Title));

  // Of two, only bob is dropped; the message goes on to carol.
  TSMTPConnection Two = Message({"bob@example.com", "carol@example.com"});
  EXPECT_TRUE(ApplyMessageRules(Two, Title));
  EXPECT_EQ(ActionOf(Two, 0), 1);
  EXPECT_EQ(ActionOf(Two, 1), 0);
  EXPECT_FALSE(Two.Deleted);

  // Both dropped: the message is.
  AccountRules("example.com/carol", "0:*");
  TSMTPConnection Both = Message({"bob@example.com", "carol@example.com"});
  EXPECT_TRUE(ApplyMessageRules(Both, Title));
  EXPECT_TRUE(Both.Deleted);
  EXPECT_EQ(Both.SpamAction, 3);

  // A domain's accept for everyone becomes the message's, unless a level
  // stopped the message.
  fs::remove(Server.MailDir() + "example.com/bob/filter.dat");
  fs::remove(Server.MailDir() + "example.com/carol/filter.dat");
  DomainRules("example.com", "1:*");
  TSMTPConnection Accepted = Message({"bob@example.com", "carol@example.com"});
  Accepted.IsSpam = true;
  EXPECT_TRUE(ApplyMessageRules(Accepted, Title));
  EXPECT_TRUE(Accepted.SpamBypassed);
  EXPECT_FALSE(Accepted.IsSpam);
  AccountRules("example.com/bob", "0:*");
  TSMTPConnection Stopped = Message({"bob@example.com"});
  Stopped.IsSpam = true;
  EXPECT_FALSE(ApplyMessageRules(Stopped, Title));
  EXPECT_FALSE(Stopped.SpamBypassed);
  EXPECT_TRUE(Stopped.IsSpam);

  // The server's titles reach the caller.
  Server.Config()->EnableGlobalRules = true;
  ServerRules("4(T=Checked,C):*");
  TSMTPConnection Titled = Message({"carol@example.com"});
  EXPECT_TRUE(ApplyMessageRules(Titled, Title));
  EXPECT_EQ(Title, "Checked");
}

// ---- bypass lists -----------------------------------------------------------------------

TEST_F(RuleEngineTest, BypassListsUndoRejectionAndDeletion) {
  const std::string Bypass = Write(Server.ConfigDir() + "gabypass.dat", "s:*@sender.org\r\n");
  struct TCase {
    const char* Rules;
    const char* Sender;
    bool Result, Deleted;
  } Cases[] = {
      {"2:*", "alice@sender.org", true, false}, {"2:*", "eve@evil.test", true, true},
      {"0:*", "alice@sender.org", true, false}, {"0:*", "eve@evil.test", false, false},
      {"1:*", "eve@evil.test", true, false},
  };
  for (const TCase& C : Cases) {
    TSMTPConnection Conn = Message({"bob@example.com"}, C.Sender);
    EXPECT_EQ(ApplyRuleFile(Conn, ServerRules(C.Rules), Bypass, nullptr), C.Result) << C.Rules << C.Sender;
    EXPECT_EQ(Conn.Deleted, C.Deleted) << C.Rules << C.Sender;
  }
  // Without a rule file the level passes and its list is not read: a
  // deletion made before stays.
  fs::remove(Server.ConfigDir() + "filter.dat");
  TSMTPConnection Conn = Message({"bob@example.com"});
  Conn.Deleted = true;
  EXPECT_TRUE(ApplyRuleFile(Conn, Server.ConfigDir() + "filter.dat", Bypass, nullptr));
  EXPECT_TRUE(Conn.Deleted);
  // An empty rule file still ends in the bypass step.
  ServerRules("");
  EXPECT_TRUE(ApplyRuleFile(Conn, Server.ConfigDir() + "filter.dat", Bypass, nullptr));
  EXPECT_FALSE(Conn.Deleted);

  // The domain level's list, through ApplyMessageRules.
  Write(Server.ConfigDir() + "dabypass.dat", "alice@sender.org\r\n");
  DomainRules("example.com", "0:*");
  TShortString Title;
  TSMTPConnection Listed = Message({"bob@example.com"});
  EXPECT_TRUE(ApplyMessageRules(Listed, Title));
  TSMTPConnection Unlisted = Message({"bob@example.com"}, "eve@evil.test");
  EXPECT_FALSE(ApplyMessageRules(Unlisted, Title));

  // The server level's list: a deletion of a listed sender is undone.
  Server.Config()->EnableGlobalRules = true;
  ServerRules("2:*");
  fs::remove(Server.DomainDir("example.com") + "filter.dat");
  TSMTPConnection Kept = Message({"bob@example.com"});
  EXPECT_TRUE(ApplyMessageRules(Kept, Title));
  EXPECT_FALSE(Kept.Deleted);
  TSMTPConnection Gone = Message({"bob@example.com"}, "eve@evil.test");
  EXPECT_TRUE(ApplyMessageRules(Gone, Title));
  EXPECT_TRUE(Gone.Deleted);
}

// ---- forwards -----------------------------------------------------------------------------

// Prints the Date field (parsed back to a timestamp's presence), the
// number of Date fields, the Subject and the body lines joined by "|".
const char* kReadForward = R"(
import email, email.policy, email.utils, sys
m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.compat32)
print(email.utils.parsedate_tz(m['Date']) is not None)
print(len(m.get_all('Date') or []))
print(m['Subject'])
print(m.get_payload().replace('\r\n', '\n').rstrip('\n').replace('\n', '|'))
)";

std::vector<std::string> Lines(const std::string& Out) {
  std::vector<std::string> Result;
  size_t Start = 0;
  for (size_t Lf; (Lf = Out.find('\n', Start)) != std::string::npos; Start = Lf + 1)
    Result.push_back(Out.substr(Start, Lf - Start));
  return Result;
}

// The files of Dir but the name share file.
std::vector<std::string> TempFiles(const std::string& Dir) {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().filename() != kNameShareFileName) Names.push_back(E.path().filename().string());
  return Names;
}

TEST_F(RuleEngineTest, ForwardSendsACopyOfTheMessage) {
  TSMTPConnection Conn = Message({"bob@example.com"});
  Conn.IsSpam = true;
  Conn.SpamAction = 2;
  Conn.SpamBypass = 4;
  Conn.Depth = 3;
  EXPECT_TRUE(RunServer(Conn, "4(F=one%40watch.test%3Btwo%40watch.test,F=%%sender%%):*"));
  const auto D = Fake.Deliveries();
  ASSERT_EQ(D.size(), 2u);
  EXPECT_EQ(D[0].Conn.Recipients, "<one@watch.test>;<two@watch.test>;");
  EXPECT_EQ(D[1].Conn.Recipients, "<alice@sender.org>;");
  for (const auto& One : D) {
    EXPECT_EQ(One.File, kMessage);
    EXPECT_EQ(One.Conn.MailFrom, "<alice@sender.org>");
    EXPECT_EQ(One.Conn.SessionID, "ABC12345");
    EXPECT_EQ(One.Conn.Depth, 3);
    EXPECT_TRUE(One.Conn.IsSpam);
    EXPECT_EQ(One.Conn.SpamAction, 2);
    EXPECT_EQ(One.Conn.SpamBypass, 4);
    EXPECT_FALSE(One.DeleteAfter);
    // Queued, the copy would meet these rules again and be forwarded again.
    EXPECT_TRUE(One.NoQueue);
  }
  // The message itself is untouched.
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName), kMessage);
  EXPECT_EQ(Conn.Recipients, "<bob@example.com>;");
}

TEST_F(RuleEngineTest, ForwardOfAMessageTextDoublesDotsAndDatesIt) {
  const std::string Text =
      "Subject: about %%subject%%\r\n\r\n.hidden\r\nline\r\n..two\r\nlast.\r\n.";
  TSMTPConnection Conn = Message({"bob@example.com"});
  Conn.IsSpam = true;
  EXPECT_TRUE(RunServer(Conn, "4(F=before%40watch.test,M=" + URLEncodeText(Text) + ",F=after%40watch.test):*"));
  const auto D = Fake.Deliveries();
  ASSERT_EQ(D.size(), 2u);
  EXPECT_EQ(D[0].File, kMessage);  // an F before the M sends the message
  EXPECT_EQ(D[1].Conn.Recipients, "<after@watch.test>;");
  EXPECT_FALSE(D[1].Conn.IsSpam);
  EXPECT_TRUE(D[1].NoQueue);
  EXPECT_EQ(Lines(test::RunPython(kReadForward, D[1].File)),
            (std::vector<std::string>{"True", "1", "about hello there", "..hidden|line|...two|last.|.."}));
  EXPECT_EQ(D[1].File.substr(D[1].File.size() - 2), "\r\n");
  // The temporary file is gone; the message stays.
  EXPECT_EQ(TempFiles(Server.TempDir()), std::vector<std::string>{"in.eml"});
  EXPECT_EQ(test::ReadFileBytes(Conn.FileName), kMessage);

  // A text with its own Date keeps it alone.
  TSMTPConnection Dated = Message({"bob@example.com"});
  EXPECT_TRUE(RunServer(Dated, "4(M=" + URLEncodeText("Date: Sun, 13 Dec 2026 08:00:00 +0000\r\nSubject: s\r\n\r\nb") +
                                   ",F=x%40watch.test):*"));
  ASSERT_EQ(Fake.Deliveries().size(), 3u);
  EXPECT_EQ(Fake.Deliveries()[2].File, "Date: Sun, 13 Dec 2026 08:00:00 +0000\r\nSubject: s\r\n\r\nb\r\n");
}

// ---- a message through filters and rules ---------------------------------------------

TEST_F(RuleEngineTest, AMessageThroughFiltersALibraryAndThreeRuleLevels) {
  InitSystemVariableUnit();  // the real variables in place of the fake's
  TSMTPConnection Conn = Message({"bob@example.com", "carol@example.com"}, "alice@sender.org", "10.0.0.9",
                                 "From: Alice <alice@sender.org>\r\nTo: bob@example.com, carol@example.com\r\n"
                                 "Subject: quarterly report\r\n\r\nthe numbers\r\n");

  // The process-wide filter adds a header and a score.
  TContentFilterItem Filter;
  Filter.Active = true;
  Filter.Title = "reports";
  TContentFilterCondition Subject;
  Subject.HeaderType = 2;
  Subject.ContainType = 4;
  Subject.Contain = "report";
  Filter.Conditions = {Subject};
  Filter.Actions.ContinueProcessing = true;
  Filter.Actions.Header = true;
  Filter.Actions.HeaderValue = "0X-Filtered: report";
  Filter.Actions.Score = 150;
  InstallContentFilters({Filter});
  TShortString Response;
  bool UseSMTPMessage = true;
  EXPECT_FALSE(ApplyContentFilters(Conn, Response, UseSMTPMessage, nullptr));
  EXPECT_EQ(Conn.SpamScore, 150);

  // The filter library is handed the filtered file and lets it pass.
  test::TempDir Libraries;
  const std::string Lib = Libraries.File("ext.so");
  fs::copy_file(test::BuildFile("testsupport/libfilterstandin_extended.so"), Lib);
  ClearFilterLibraries();
  ASSERT_TRUE(AddFilterLibrary(Lib, "", "", true));
  EXPECT_EQ(RunExternalFilters(Conn.FileName, Response, &Conn), 0);
  EXPECT_EQ(test::ReadFileBytes(Lib + ".calls"), "2");
  EXPECT_NE(test::ReadFileBytes(Lib + ".in2").find(Conn.FileName + std::string(1, '\0')), std::string::npos);
  EXPECT_EQ(Conn.SpamScore, 150);
  ClearFilterLibraries();
  InstallContentFilters({});

  // The server's rules see the filter's header and the score; the domain's
  // rules mark both recipients; each account's rules then decide for its own.
  Server.Config()->EnableGlobalRules = true;
  ServerRules("4(T=Reported,Y=2,C):H~X-Filtered: report\r\n3:C~150\r\n");
  DomainRules("example.com", "4(G=3,H=0X-Domain%3A%20seen,C):S~alice\r\n4(O=Numbers):B~numbers\r\n");
  AccountRules("example.com/bob", "1(O=Reports,P=Archive,F=boss%40watch.test):H~Subject: report\r\n");
  AccountRules("example.com/carol", "0(E):*\r\n");
  TShortString Title;
  EXPECT_TRUE(ApplyMessageRules(Conn, Title));

  EXPECT_EQ(Title, "Reported");
  EXPECT_TRUE(Conn.IsSpam);
  EXPECT_EQ(Conn.SpamAction, 1);
  EXPECT_EQ(Conn.SpamReasons, 0xA0);  // the filter's and the server rules' marks
  EXPECT_FALSE(Conn.Deleted);
  const int32_t Shared = 2 | (2 << 2) | 0x20 | (3 << 6);
  EXPECT_EQ(ActionOf(Conn, 0), 3);
  EXPECT_EQ(FlagsOf(Conn, 0), Shared);
  EXPECT_EQ(TextOf(Conn, 0, raFolder), "Reports");
  EXPECT_EQ(TextOf(Conn, 0, raHeaderEdits), "0X-Domain: seen");
  EXPECT_EQ(ActionOf(Conn, 1), 1);
  EXPECT_EQ(FlagsOf(Conn, 1), Shared | 1);
  EXPECT_EQ(TextOf(Conn, 1, raFolder), "Numbers");
  EXPECT_EQ(TextOf(Conn, 1, raHeaderEdits), "0X-Domain: seen");

  // bob's forward and folder copy carry the filtered message.
  const auto Forwards = Fake.Deliveries();
  ASSERT_EQ(Forwards.size(), 1u);
  EXPECT_EQ(Forwards[0].Conn.Recipients, "<boss@watch.test>;");
  const auto Copies = Fake.FolderDeliveries();
  ASSERT_EQ(Copies.size(), 1u);
  EXPECT_EQ(Copies[0].Address, "bob@example.com");
  EXPECT_EQ(Copies[0].Folder, "Archive");
  for (const std::string& Bytes : {Forwards[0].File, Copies[0].File})
    EXPECT_EQ(test::RunPython(R"(
import email, sys
m = email.message_from_bytes(sys.stdin.buffer.read())
print(m['X-Filtered'], '|', m['Subject'], '|', m.get_payload().strip())
)",
                              Bytes),
              "report | quarterly report | the numbers\n");
}

}  // namespace
}  // namespace qz
