/*
 * Checks the rules that decide whether a message may be answered automatically, which addresses an
 * answer may go to, and how text taken from a message is made harmless before reuse. The decisions
 * run as tables of cases, each traced by its input. One form of IsAutoReplyAllowed takes the
 * values directly; the other takes a connection, whose MailFrom and message file must both be set
 * before the call.
 */
#include "server/core/AutoReplyUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/SMTPUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

TEST(AutoReplyUnit, WhoMayBeAnsweredAutomatically) {
  struct TCase {
    const char* Sender;
    const char* AutoSubmitted;
    const char* Precedence;
    bool Allowed;
  };
  // Case, leading blanks and a trailing comment in brackets do not matter, so " No (a person wrote
  // this)" counts as "no". The word itself is compared whole: "bulky" is not "bulk". The last row
  // shows that "no" does not outweigh a bulk precedence.
  const std::vector<TCase> Cases = {
      {"<ann@example.com>", "", "", true},
      {"ann@example.com", "", "", true},
      {"<>", "", "", false},
      {"", "", "", false},
      {"< >", "", "", false},
      {"<ann@example.com>", "no", "", true},
      {"<ann@example.com>", " No (a person wrote this)", "", true},
      {"<ann@example.com>", "auto-replied", "", false},
      {"<ann@example.com>", "auto-generated", "", false},
      {"<ann@example.com>", "AUTO-NOTIFIED; owner-email=x@y", "", false},
      {"<ann@example.com>", "nonsense", "", false},
      {"<ann@example.com>", "", "bulk", false},
      {"<ann@example.com>", "", " Junk", false},
      {"<ann@example.com>", "", "LIST", false},
      {"<ann@example.com>", "", "list (mailing)", false},
      {"<ann@example.com>", "", "first-class", true},
      {"<ann@example.com>", "", "bulky", true},
      {"<ann@example.com>", "no", "bulk", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Sender) + " | " + Case.AutoSubmitted + " | " + Case.Precedence);
    EXPECT_EQ(IsAutoReplyAllowed(Case.Sender, Case.AutoSubmitted, Case.Precedence), Case.Allowed);
  }
}

TEST(AutoReplyUnit, ReadsTheMessageHeaders) {
  test::TempDir Dir;
  TSMTPConnection Conn;
  Conn.MailFrom = "<ann@example.com>";
  Conn.FileName = Dir.File("m.eml");
  struct TCase {
    const char* Head;
    bool Allowed;
  };
  const std::vector<TCase> Cases = {
      {"Subject: hi\r\n", true},
      {"Subject: hi\r\nauto-submitted: auto-replied\r\n", false},
      {"Precedence: bulk\r\nSubject: hi\r\n", false},
      {"Subject: Precedence: bulk\r\n", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Head);
    // Each body carries a Precedence line of its own, so the allowed rows pass only if reading
    // stops at the blank line.
    test::WriteFileBytes(Conn.FileName, std::string(Case.Head) + "\r\nPrecedence: bulk in the body\r\n");
    EXPECT_EQ(IsAutoReplyAllowed(Conn), Case.Allowed);
  }
  // The null sender is refused even though these headers raise no objection.
  Conn.MailFrom = "<>";
  test::WriteFileBytes(Conn.FileName, "Subject: hi\r\n\r\nbody\r\n");
  EXPECT_FALSE(IsAutoReplyAllowed(Conn));
}

TEST(AutoReplyUnit, AddressesAnAnswerMayGoTo) {
  test::TServerFixture Server;  // the domain-name check of the address syntax
  struct TCase {
    const char* Address;
    bool Acceptable;
  };
  const std::vector<TCase> Cases = {
      {"<ann@example.com>", true},     {"ann@example.com", true},       {"<o'brien@example.com>", true},
      {"<a;victim@example.net>", false}, {"<a,b@example.net>", false}, {"<a b@example.net>", false},
      {"<\"a\"@example.net>", false}, {"<a@b@example.net>", false},  {"<ann>", false},
      {"<@example.net>", false},        {"<ann@>", false},             {"<ann@exa\tmple.net>", false},
      {"<>", false},                    {"", false},                   {"<ann@example.com", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Address);
    EXPECT_EQ(IsReplyAddressAcceptable(C.Address), C.Acceptable);
  }
}

TEST(AutoReplyUnit, TextsFromTheMessage) {
  EXPECT_EQ(NoVariables("%%recipient%%@x"), "% %recipient% %@x");
  // Three in a row show that overlapping pairs are split too; replacing pairs in a single pass
  // would leave "% %%".
  EXPECT_EQ(NoVariables("%%%"), "% % %");
  EXPECT_EQ(NoVariables("50% off %"), "50% off %");
  // The length 11 is passed because the text holds a zero byte, which would otherwise end it. CR,
  // LF and the zero byte each become one blank, so the Bcc text cannot start a header line.
  EXPECT_EQ(SingleLineValue(std::string("a\r\nBcc: x\0y", 11)), std::string("a  Bcc: x y"));
}

}  // namespace
}  // namespace qz
