// SIP header field routines on the header texts of RFC 3261's examples:
// folded fields, comma lists with quoted commas, the request line that is
// no field, the body after the empty line, and edits that never make a line.
#include "server/services/SIPUnit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qz {
namespace {

// RFC 3261 section 24.2, F1, with the folded Via of section 7.3.1, a Route
// list on two lines and a Contact list whose display names hold commas.
const std::string kInvite =
    "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1\r\n"
    "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKnashds8\r\n"
    "   ;received=192.0.2.1\r\n"
    "Max-Forwards: 69\r\n"
    "To: Bob <sip:bob@biloxi.com>\r\n"
    "Route: <sip:alice@atlanta.com>, <sip:bob@biloxi.com>\r\n"
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
    "route: <sip:carol@chicago.com>\r\n"
    "Contact: \"Mr. Watson, Jr.\" <sip:watson@worcester.bell-telephone.com>;q=0.7; expires=3600,\r\n"
    "      \"Mr. \\\"W\\\", Sr.\" <mailto:watson@bell-telephone.com> ;q=0.1\r\n"
    "Subject: I know you're there,\r\n"
    "         pick up the phone\r\n"
    "         and talk to me!\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "Content-Length: 12\r\n"
    "\r\n"
    "Via: not a field\r\n";

TEST(SIPUnitTest, GetHeaderFieldReadsFoldedFieldsAsOneLine) {
  const struct {
    const char* Name;
    bool FirstOnly, SplitFirst;
    const char* Expected;
  } Cases[] = {
      {"Via:", true, false, "SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1"},
      {"Via:", false, false,
       "SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1\r\n"
       "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKnashds8 ;received=192.0.2.1\r\n"},
      {" via :", true, false, "SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1"},
      {"Subject:", true, false, "I know you're there, pick up the phone and talk to me!"},
      {"Route:", true, true, "<sip:alice@atlanta.com>"},
      {"Route:", false, false, "<sip:alice@atlanta.com>, <sip:bob@biloxi.com>\r\n<sip:carol@chicago.com>\r\n"},
      {"Contact:", true, true, "\"Mr. Watson, Jr.\" <sip:watson@worcester.bell-telephone.com>;q=0.7; expires=3600"},
      {"Content-Length:", true, false, "12"},
      {"Content:", true, false, ""},          // a prefix of a name is no match
      {"INVITE sip:", true, false, ""},       // the request line is no field
      {"Record-Route:", false, false, ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Value = "old";
    GetHeaderField(kInvite, C.Name, C.FirstOnly, C.SplitFirst, Value);
    EXPECT_EQ(Value, C.Expected);
  }
}

TEST(SIPUnitTest, SplitHeaderValuesKeepsQuotedCommas) {
  std::vector<std::string> Values;
  ASSERT_TRUE(SplitHeaderValues(kInvite, "Contact:", Values));
  EXPECT_EQ(Values, (std::vector<std::string>{
                        "\"Mr. Watson, Jr.\" <sip:watson@worcester.bell-telephone.com>;q=0.7; expires=3600",
                        "\"Mr. \\\"W\\\", Sr.\" <mailto:watson@bell-telephone.com> ;q=0.1"}));
  ASSERT_TRUE(SplitHeaderValues(kInvite, "Route:", Values));
  EXPECT_EQ(Values, (std::vector<std::string>{"<sip:alice@atlanta.com>", "<sip:bob@biloxi.com>",
                                              "<sip:carol@chicago.com>"}));
  EXPECT_FALSE(SplitHeaderValues(kInvite, "Record-Route:", Values));
  EXPECT_TRUE(Values.empty());
  EXPECT_FALSE(SplitHeaderValues("OPTIONS sip:a SIP/2.0\r\nAllow: , ,\r\n\r\n", "Allow:", Values));
}

TEST(SIPUnitTest, RemoveHeaderFieldTakesContinuationLinesWithTheirField) {
  // The first item of a list goes; the rest come back one per line at the
  // end of the header block.
  std::string H = "SIP/2.0 200 OK\r\nRoute: a, \"b, c\"\r\nTo: x\r\n\r\nbody\r\n";
  EXPECT_TRUE(RemoveHeaderField(H, "Route:", true, true));
  EXPECT_EQ(H, "SIP/2.0 200 OK\r\nTo: x\r\nRoute:\"b, c\"\r\n\r\nbody\r\n");

  // The folded Via goes with its continuation line.
  H = kInvite;
  EXPECT_TRUE(RemoveHeaderField(H, "Via:", false, false));
  EXPECT_EQ(H.find("Via: SIP"), std::string::npos);
  EXPECT_EQ(H.find(";received"), std::string::npos);
  EXPECT_NE(H.find("\r\n\r\nVia: not a field\r\n"), std::string::npos);  // the body stays
  EXPECT_EQ(H.substr(0, 51), "INVITE sip:bob@biloxi.com SIP/2.0\r\nMax-Forwards: 69");

  // FirstOnly: only the top Via (the proxy's own) goes.
  H = kInvite;
  EXPECT_TRUE(RemoveHeaderField(H, "via:", true, false));
  std::string Value;
  GetHeaderField(H, "Via:", false, false, Value);
  EXPECT_EQ(Value, "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bKnashds8 ;received=192.0.2.1\r\n");

  // The Subject's three lines go together; an absent field removes nothing.
  H = kInvite;
  EXPECT_TRUE(RemoveHeaderField(H, "Subject:", true, false));
  EXPECT_EQ(H.find("pick up"), std::string::npos);
  const std::string Before = H;
  EXPECT_FALSE(RemoveHeaderField(H, "Record-Route:", true, true));
  EXPECT_EQ(H, Before);
}

TEST(SIPUnitTest, InsertHeaderFieldPlacesTheLine) {
  const struct {
    const char* Text;
    const char* Name;
    const char* Value;
    bool AtTop;
    const char* Expected;
  } Cases[] = {
      // AtTop before the first occurrence
      {"INVITE a SIP/2.0\r\nTo: t\r\nVia: v1\r\n\r\nb", "Via: ", " v0 ", true,
       "INVITE a SIP/2.0\r\nTo: t\r\nVia: v0\r\nVia: v1\r\n\r\nb"},
      // AtTop of a missing field: right after the request line
      {"INVITE a SIP/2.0\r\nTo: t\r\n\r\nb", "Record-Route: ", "<sip:p>", true,
       "INVITE a SIP/2.0\r\nRecord-Route: <sip:p>\r\nTo: t\r\n\r\nb"},
      // at the end of the block, before the empty line (not into the body)
      {"INVITE a SIP/2.0\r\nTo: t\r\n\r\nTo: b\r\n", "To: ", "u", false,
       "INVITE a SIP/2.0\r\nTo: t\r\nTo: u\r\n\r\nTo: b\r\n"},
      // a text without an empty line and without a last line end
      {"INVITE a SIP/2.0\r\nTo: t", "Via: ", "v", false, "INVITE a SIP/2.0\r\nTo: t\r\nVia: v\r\n"},
      {"INVITE a SIP/2.0", "Via: ", "v", true, "INVITE a SIP/2.0\r\nVia: v\r\n"},
      // never between a line and its continuation
      {"Received: a\r\n  b\r\nTo: t\r\n", "Via: ", "v", true, "Received: a\r\n  b\r\nVia: v\r\nTo: t\r\n"},
      // line breaks in a value never make a line of their own
      {"MESSAGE a SIP/2.0\r\n\r\n", "Subject: ", "hi\r\nVia: forged", false,
       "MESSAGE a SIP/2.0\r\nSubject: hiVia: forged\r\n\r\n"},
      {"MESSAGE a SIP/2.0\r\n\r\n", "X-A:\r\n", "v", false, "MESSAGE a SIP/2.0\r\nX-A:v\r\n\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string H = C.Text;
    EXPECT_TRUE(InsertHeaderField(H, C.Name, C.Value, C.AtTop));
    EXPECT_EQ(H, C.Expected);
  }
}

TEST(SIPUnitTest, ReplaceHeaderFieldRemovesThenInserts) {
  const struct {
    const char* Value;
    bool AtTop, SplitFirst, Result;
    const char* Expected;
  } Cases[] = {
      // AtTop: only the first line goes, the new one takes the top place
      {"v0", true, false, true, "R 1\r\nVia: v0\r\nVia: v2\r\nTo: t\r\n\r\n"},
      // not AtTop: every line goes, the new one ends the block
      {"v0", false, false, true, "R 1\r\nTo: t\r\nVia: v0\r\n\r\n"},
      // an empty value only removes; the answer is the removal's
      {"", false, false, true, "R 1\r\nTo: t\r\n\r\n"},
      // the first list item goes, the rest are added again at the end
      {"", true, true, true, "R 1\r\nTo: t\r\nVia: v2\r\n\r\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Value) + (C.AtTop ? " top" : "") + (C.SplitFirst ? " split" : ""));
    std::string H = "R 1\r\nVia: v1\r\nVia: v2\r\nTo: t\r\n\r\n";
    EXPECT_EQ(ReplaceHeaderField(H, "Via: ", C.Value, C.AtTop, C.SplitFirst), C.Result);
    EXPECT_EQ(H, C.Expected);
  }
  std::string H = "R 1\r\nTo: t\r\n\r\n";
  EXPECT_FALSE(ReplaceHeaderField(H, "Via: ", "", false, false));
  EXPECT_EQ(H, "R 1\r\nTo: t\r\n\r\n");
  // A mail header's first line is a field like the others.
  H = "From: a@x\r\nTo: t\r\n";
  EXPECT_TRUE(ReplaceHeaderField(H, "From: ", "f@x", false, false));
  EXPECT_EQ(H, "To: t\r\nFrom: f@x\r\n");

}

}  // namespace
}  // namespace qz
