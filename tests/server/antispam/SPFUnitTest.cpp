// SPF checks: macros and terms by table, evaluation against a table of DNS
// answers (limits, failures, the clock), and rows against python3-spf with
// both asking dnsmasq on a loopback port.
#include "server/antispam/SPFUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "SPFTableQuery.h"
#include "platform/rtl/Classes.h"
#include "support/DnsmasqPeer.h"
#include "support/FakeTime.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::TSPFTableQuery;

// ---- macros --------------------------------------------------------------------------

struct MacroCase {
  const char* IP;
  const char* Sender;
  const char* Helo;
  const char* Domain;
  const char* Value;
  const char* Expected;  // nullptr: malformed
};

// Each row gets its own check built from the client address, sender and HELO name, then expands
// Value with Domain as the current domain, so a sender's domain and the current one can differ.
// Rows are independent, and one more row needs no other change.
TEST(SPFMacros, ExpandByTable) {
  const std::string Long63(63, 'x');
  // Five labels of 63 characters, each with its dot, and the 11 of "example.com" make 331.
  // Dropping one label leaves 267, still over 253, so a second must go and 203 remain; a cut that
  // stopped after one label would fail the row.
  const std::string D300 = Long63 + "." + Long63 + "." + Long63 + "." + Long63 + "." + Long63 + ".example.com";
  // 5 x 64 + 11 = 331 characters: the first two labels go (203 left).
  const std::string D300Cut = Long63 + "." + Long63 + "." + Long63 + ".example.com";
  // With its final dot the long name runs 332, 268, 204 as labels go, so two are dropped whether
  // or not the dot counts towards the 253. The row therefore pins only that the dot survives the
  // cut, not how it is counted.
  const std::string D300CutDot = D300Cut + ".";
  // Transformers apply in a fixed order: split at the delimiters, reverse if "r" is given, keep
  // the rightmost parts, join with dots. For "%{l1r-}" the local part "strong-bad" becomes strong,
  // bad, then bad, strong, and the last one is "strong". For "%{l2r+-_}" the parts a, b, c, d turn
  // into d, c, b, a and leave "b.a". The rows with long names point into the strings above through
  // c_str(), so those strings must stay alive and unchanged as long as this table.
  const MacroCase Cases[] = {
      // The examples of RFC 7208 7.4.
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{s}", "strong-bad@email.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{o}", "email.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d}", "email.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d4}", "email.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d3}", "email.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d2}", "example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d1}", "com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{dr}", "com.example.email"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d2r}", "example.email"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{l}", "strong-bad"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{l-}", "strong.bad"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{lr}", "strong-bad"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{lr-}", "bad.strong"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{l1r-}", "strong"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{ir}.%{v}._spf.%{d2}",
       "3.2.0.192.in-addr._spf.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{lr-}.lp._spf.%{d2}",
       "bad.strong.lp._spf.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}",
       "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}",
       "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {"192.0.2.3", "strong-bad@email.example.com", "h", "email.example.com", "%{d2}.trusted-domains.example.net",
       "example.com.trusted-domains.example.net"},
      {"2001:db8::cb01", "strong-bad@email.example.com", "h", "email.example.com", "%{ir}.%{v}._spf.%{d2}",
       "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
      // A three-label domain cut to two labels.
      {"192.0.2.7", "x@a.b.c", "h", "a.b.c", "%{ir}.%{v}._spf.%{d2}", "7.2.0.192.in-addr._spf.b.c"},
      // One pass, left to right: inserted text is not scanned again.
      {"192.0.2.3", "a@b.example", "h", "b.example", "%%{d}", "%{d}"},
      {"192.0.2.3", "%{d}@b.example", "h", "b.example", "%{l}", "%{d}"},
      {"192.0.2.3", "a@b.example", "h", "b.example", "x%_y%-z%%", "x y%20z%"},
      // Upper-case letters expand the same, then URL-escaped.
      {"192.0.2.3", "Foo+Bar@b.example", "h", "b.example", "%{L}", "Foo%2BBar"},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{S}", "a%40b.example"},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{IR}.%{V}", "3.2.0.192.in-addr"},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{D2R}", "example.b"},
      // HELO, and the sender's parts for an empty sender or one without a local part.
      {"192.0.2.3", "a@b.example", "mx.helo.example", "b.example", "%{h}.%{h2}", "mx.helo.example.helo.example"},
      {"192.0.2.3", "", "mx.helo.example", "mx.helo.example", "%{s} %{l} %{o}",
       "postmaster@mx.helo.example postmaster mx.helo.example"},
      {"192.0.2.3", "@b.example", "h", "b.example", "%{s}", "postmaster@b.example"},
      // Several delimiters, the last digit count and more parts than there are.
      {"192.0.2.3", "a-b+c_d@b.example", "h", "b.example", "%{l+-_}", "a.b.c.d"},
      {"192.0.2.3", "a-b+c_d@b.example", "h", "b.example", "%{l2r+-_}", "b.a"},
      {"192.0.2.3", "a@x.y.b.example", "h", "x.y.b.example", "%{d9}", "x.y.b.example"},
      // Names past 253 characters lose labels on the left; a final "." stays.
      {"192.0.2.3", "a@b.example", "h", D300.c_str(), "%{d}", D300Cut.c_str()},
      {"192.0.2.3", "a@b.example", "h", D300.c_str(), "%{d}.", D300CutDot.c_str()},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{d}.", "b.example."},
      // Malformed: a lone "%", unknown or explanation-only letters, digits 0.
      {"192.0.2.3", "a@b.example", "h", "b.example", "%", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "a%b", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{d", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{x}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{c}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{r}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{T}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{d0}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{d2x}", nullptr},
      {"192.0.2.3", "a@b.example", "h", "b.example", "%{ir.}x%", nullptr},
  };
  for (const MacroCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Value) + " for " + C.Domain);
    // The table stays empty, so a lookup made by mistake would answer NXDOMAIN rather than stop
    // the test; the check on Asked at the end of the loop is what reveals it.
    TSPFTableQuery Q;
    TSPFCheck Check(Q, C.IP, C.Sender, C.Helo);
    std::string Out;
    bool Ok = Check.ExpandSPFMacros(C.Value, C.Domain, true, Out);
    if (C.Expected == nullptr) {
      EXPECT_FALSE(Ok);
      // Malformed input must leave no partial result behind: for "a%b" the "a" before the bad "%"
      // may not stay in Out, and for "%{ir.}x%" neither may the address already expanded.
      EXPECT_EQ(Out, "");
    } else {
      // A failed ASSERT leaves the whole test, so later rows do not run; the EXPECTs in this loop
      // let the remaining rows go on.
      ASSERT_TRUE(Ok);
      EXPECT_EQ(Out, C.Expected);
    }
    // No row uses "%{p}", the one macro here that needs DNS, so expansion must be pure text work.
    // A row with "%{p}" belongs in the next test, or this line fails.
    EXPECT_TRUE(Q.Asked.empty());
  }
}

// "%{p}" takes its value from the reverse lookup of the client address, here the first of two
// names. The second macro keeps one label of it, so "first.example" and "example" join to
// "first.example.example".
TEST(SPFMacros, PIsTheFirstPTRNameOrUnknown) {
  TSPFTableQuery Q;
  Q.Add("3.2.0.192.in-addr.arpa", DNS_TYPE_PTR, {"first.example", "second.example"});
  TSPFCheck Check(Q, "192.0.2.3", "a@b.example", "h");
  std::string Out;
  ASSERT_TRUE(Check.ExpandSPFMacros("%{p}.%{p1}", "b.example", true, Out));
  EXPECT_EQ(Out, "first.example.example");
  // The single question also shows that the PTR name is used without an address lookup to confirm
  // it: the table holds no A record for "first.example", and none is asked for.
  EXPECT_EQ(Q.Asked.size(), 1u);  // asked once per check
  TSPFTableQuery None;
  TSPFCheck Other(None, "192.0.2.4", "a@b.example", "h");
  // A name missing from the table answers NXDOMAIN, and the macro still succeeds with a fixed word
  // instead of making the expansion fail. Out still holds the text of the first expansion, so this
  // also shows that the result replaces Out and is not added to it.
  ASSERT_TRUE(Other.ExpandSPFMacros("%{p}", "b.example", true, Out));
  EXPECT_EQ(Out, "unknown");
}

// ---- terms ----------------------------------------------------------------------------

TEST(SPFTerms, ParseByTable) {
  // One term and the parts it should split into. In rows with Valid false the remaining fields are
  // fillers, since the loop stops comparing after a failed parse.
  struct Case {
    const char* Text;
    bool Valid;
    const char* Name;
    const char* Value;
    // -1 means that no length was written, which differs from a written 0: "a:%{d}.example/0"
    // gives 0 and matches every IPv4 address, while plain "a" gives -1 and matches exactly.
    int32_t Prefix4, Prefix6;
    // Compared for mechanisms only. Rows with a modifier such as "redirect=" carry SPFPass here
    // just to fill the field.
    uint8_t Qualifier;
  };
  const Case Cases[] = {
      {"all", true, "all", "", -1, -1, SPFPass},
      {"-ALL", true, "all", "", -1, -1, SPFFail},
      {"~all", true, "all", "", -1, -1, SPFSoftFail},
      {"?all", true, "all", "", -1, -1, SPFNeutral},
      {"all:x.example", false, "", "", -1, -1, 0},
      {"a", true, "a", "", -1, -1, SPFPass},
      {"a/24", true, "a", "", 24, -1, SPFPass},
      {"a//64", true, "a", "", -1, 64, SPFPass},
      {"a/24//64", true, "a", "", 24, 64, SPFPass},
      {"mx:mail.example.com/30//0", true, "mx", "mail.example.com", 30, 0, SPFPass},
      {"a:%{d}.example/0", true, "a", "%{d}.example", 0, -1, SPFPass},
      {"a/33", false, "", "", -1, -1, 0},
      {"a//129", false, "", "", -1, -1, 0},
      {"a/024", false, "", "", -1, -1, 0},
      {"a:", false, "", "", -1, -1, 0},
      {"a:foo", false, "", "", -1, -1, 0},              // no top label
      {"a:example.123", false, "", "", -1, -1, 0},      // top label of digits
      {"a:example.com.", true, "a", "example.com.", -1, -1, SPFPass},
      {"a:example.com:8080", false, "", "", -1, -1, 0},
      {"a:-x.example-", false, "", "", -1, -1, 0},
      {"a:x.ex-ample", true, "a", "x.ex-ample", -1, -1, SPFPass},
      {"ip4:192.0.2.0/24", true, "ip4", "192.0.2.0", 24, -1, SPFPass},
      {"ip4:192.0.2.1", true, "ip4", "192.0.2.1", -1, -1, SPFPass},
      {"ip4:192.0.2", false, "", "", -1, -1, 0},
      {"ip4:192.0.2.256", false, "", "", -1, -1, 0},
      {"ip4:192.0.02.1", false, "", "", -1, -1, 0},
      {"ip4:192.0.2.0/33", false, "", "", -1, -1, 0},
      {"ip4:192.0.2.0//64", false, "", "", -1, -1, 0},
      {"ip4", false, "", "", -1, -1, 0},
      {"ip6:2001:db8::/32", true, "ip6", "2001:db8::", -1, 32, SPFPass},
      {"ip6:2001:db8::1", true, "ip6", "2001:db8::1", -1, -1, SPFPass},
      {"ip6:2001:db8::/129", false, "", "", -1, -1, 0},
      {"ip6:2001:zz8::", false, "", "", -1, -1, 0},
      // ip6 networks with a dotted IPv4 tail.
      {"ip6:::FFFF:1.2.3.4", true, "ip6", "::FFFF:1.2.3.4", -1, -1, SPFPass},
      {"ip6:::1.1.1.1/0", true, "ip6", "::1.1.1.1", -1, 0, SPFPass},
      {"ip6:64:ff9b:0:0:0:0:192.0.2.1/96", true, "ip6", "64:ff9b:0:0:0:0:192.0.2.1", -1, 96, SPFPass},
      {"ip6:::1.1.1.1/129", false, "", "", -1, -1, 0},
      {"ip6:::1.1.1.1//33", false, "", "", -1, -1, 0},
      {"ip6:::1.2.3", false, "", "", -1, -1, 0},
      {"ip6:::1.2.3.256", false, "", "", -1, -1, 0},
      {"ip6:::1.02.3.4", false, "", "", -1, -1, 0},
      {"ip6:1:2:3:4:5:6:7:1.2.3.4", false, "", "", -1, -1, 0},
      {"ip6:1.2.3.4", false, "", "", -1, -1, 0},
      {"ip6:::1.2.3.4:5", false, "", "", -1, -1, 0},
      {"include:_spf.example.com", true, "include", "_spf.example.com", -1, -1, SPFPass},
      {"include", false, "", "", -1, -1, 0},
      {"include:x.example/24", false, "", "", -1, -1, 0},
      {"exists:%{ir}.%{v}.bl.example", true, "exists", "%{ir}.%{v}.bl.example", -1, -1, SPFPass},
      {"exists:%{ir}", true, "exists", "%{ir}", -1, -1, SPFPass},
      {"exists:%{c}.example", false, "", "", -1, -1, 0},
      {"ptr", true, "ptr", "", -1, -1, SPFPass},
      {"ptr:example.com", true, "ptr", "example.com", -1, -1, SPFPass},
      {"ptr/24", false, "", "", -1, -1, 0},
      {"foo", false, "", "", -1, -1, 0},
      {"+redirect=x.example", false, "", "", -1, -1, 0},
      {"=a", false, "", "", -1, -1, 0},
      {"a,", false, "", "", -1, -1, 0},
      // Modifiers: redirect and exp take a domain, others any macro-string.
      {"redirect=_spf.example.com", true, "redirect", "_spf.example.com", -1, -1, SPFPass},
      {"redirect=", false, "", "", -1, -1, 0},
      {"exp=explain.%{d}", true, "exp", "explain.%{d}", -1, -1, SPFPass},
      {"Moo.cow-far_out=man:dog/cat", true, "moo.cow-far_out", "man:dog/cat", -1, -1, SPFPass},
      {"x-any=%%{d}", true, "x-any", "%%{d}", -1, -1, SPFPass},
      {"x-any=%{z}", false, "", "", -1, -1, 0},
      {"x-any=", true, "x-any", "", -1, -1, SPFPass},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    // A new term per row, so that values parsed from an earlier row can't satisfy the comparisons
    // of this one.
    TSPFTerm T;
    // Parsing is static and works on the text alone, so syntax can be tested with no client
    // address, sender or DNS answers.
    bool Ok = TSPFCheck::ParseSPFTerm(C.Text, T);
    EXPECT_EQ(Ok, C.Valid);
    if (!Ok) continue;
    EXPECT_EQ(T.Name, C.Name);
    EXPECT_EQ(T.Value, C.Value);
    EXPECT_EQ(T.Prefix4, C.Prefix4);
    EXPECT_EQ(T.Prefix6, C.Prefix6);
    // A qualifier belongs to mechanisms only; "+redirect=x.example" is even a syntax error in the
    // table above. What the parser leaves in the field for a modifier is not pinned here.
    if (!T.Modifier) {
      EXPECT_EQ(T.Qualifier, C.Qualifier);
    }
  }
}

// Splitting must skip blanks rather than cut at each one, or the three blanks before "-all" would
// yield empty terms, and an empty term is no valid mechanism.
TEST(SPFTerms, RunsOfBlanksSeparateLikeOne) {
  std::string R = "v=spf1  a   -all ";
  // Position 6 is just behind the version text "v=spf1". NextSPFTerm keeps no state of its own
  // between calls: Pos carries the place reached, so the same variable must be passed each time.
  size_t Pos = 6;
  std::string T;
  std::vector<std::string> Terms;
  while (TSPFCheck::NextSPFTerm(R, Pos, T)) Terms.push_back(T);
  // The blank at the end of the record must end the loop without one more, empty term.
  EXPECT_EQ(Terms, (std::vector<std::string>{"a", "-all"}));
}

// ---- evaluation against a table of answers -----------------------------------------------

struct EvalCase {
  const char* Name;
  // A list of pairs and not a map, because the same name may occur twice: the "two records" row
  // depends on both texts reaching the table.
  std::vector<std::pair<std::string, std::string>> Records;  // TXT per name
  const char* IP;
  // A std::string, unlike the neighbouring fields, since one row builds its sender from a
  // 64-character label at run time; a plain pointer into that temporary would dangle once the
  // table is built.
  std::string Sender;
  uint8_t Expected;
};

// Addresses the records below refer to.
void AddHosts(TSPFTableQuery& Q) {
  // The second address serves the "a exact" row, which passes only if the comparison goes on past
  // the first answer.
  Q.Add("host.example", DNS_TYPE_A, {"192.0.2.10", "198.51.100.1"});
  Q.Add("host.example", DNS_TYPE_AAAA, {"2001:db8::10"});
  Q.Add("v6only.example", DNS_TYPE_AAAA, {"2001:db8::20"});
  Q.Add("mx.example", DNS_TYPE_MX, {"mx1.example", "mx2.example"});
  Q.Add("mx1.example", DNS_TYPE_A, {"192.0.2.30"});
  Q.Add("mx2.example", DNS_TYPE_A, {"192.0.2.31", "192.0.2.32"});
  Q.Add("mx2.example", DNS_TYPE_AAAA, {"2001:db8::31"});
  Q.Add("40.2.0.192.in-addr.arpa", DNS_TYPE_PTR, {"mail.ptr.example"});
  Q.Add("mail.ptr.example", DNS_TYPE_A, {"192.0.2.40"});
  // Both names contain "ptr.example" without being below it: one has it as the tail of a longer
  // label, the other in the middle. Both resolve back to the client, so only a comparison by whole
  // labels can turn them down.
  Q.Add("41.2.0.192.in-addr.arpa", DNS_TYPE_PTR, {"badptr.example", "mail.ptr.example.evil"});
  Q.Add("badptr.example", DNS_TYPE_A, {"192.0.2.41"});
  Q.Add("mail.ptr.example.evil", DNS_TYPE_A, {"192.0.2.41"});
  Q.Add("42.2.0.192.in-addr.arpa", DNS_TYPE_PTR, {"unvalidated.ptr.example"});
  // The name is below "ptr.example", but its address is .99 while the client is .42. The match
  // must fail in the forward lookup, not in the name comparison.
  Q.Add("unvalidated.ptr.example", DNS_TYPE_A, {"192.0.2.99"});
  Q.Add("7.2.0.192.bl.example", DNS_TYPE_A, {"127.0.0.2"});
  Q.Add("timeout.example", DNS_TYPE_A, {});
  // The entry needs to exist for the flag to matter: Query tests Timeout before it fills in any
  // answer and returns false, whereas a missing entry would be an NXDOMAIN, which is a clean "no
  // match".
  Q.Table[{"timeout.example", DNS_TYPE_A}].Timeout = true;
  Q.Table[{"truncated.example", DNS_TYPE_A}].Truncated = true;
  // The address equals the client's in the "truncated" row. Reading the answers despite the TC
  // flag would give a pass, so the expected temporary error shows that the partial reply was not
  // used.
  Q.Table[{"truncated.example", DNS_TYPE_A}].Data = {"192.0.2.7"};
  // Query returns true here, because its empty-answer failure applies to reply code 0 only. The
  // check therefore has to look at the reply code itself; taking the empty list for "no match"
  // would reach "+all" and pass.
  Q.Table[{"notimp.example", DNS_TYPE_A}].RCode = 4;
  Q.Add("txtonly.example", DNS_TYPE_TXT, {"hello"});
  Q.Add("postmaster.helo.example.pm.example", DNS_TYPE_A, {"127.0.0.2"});
  // Reached when "%{d}" inside the included record expands to "i.example". With the outer domain
  // the question would be "d.example.host.example", which isn't in the table, and the row would
  // end in a fail.
  Q.Add("i.example.host.example", DNS_TYPE_A, {"192.0.2.7"});
  // The same address as the client's dotted spelling: cab is 0c and ab, or 12.171, and fee is 0f
  // and ee, or 15.238.
  Q.Add("tail.example", DNS_TYPE_AAAA, {"deaf:babe::cab:fee"});
}

TEST(SPFEvaluation, RecordsByTable) {
  const EvalCase Cases[] = {
      {"-all", {{"d.example", "v=spf1 -all"}}, "192.0.2.7", "a@d.example", SPFFail},
      {"bare record", {{"d.example", "v=spf1"}}, "192.0.2.7", "a@d.example", SPFNeutral},
      {"qualifiers", {{"d.example", "v=spf1 ~all"}}, "192.0.2.7", "a@d.example", SPFSoftFail},
      {"qualifiers ?", {{"d.example", "v=spf1 ?all"}}, "192.0.2.7", "a@d.example", SPFNeutral},
      {"first match decides", {{"d.example", "v=spf1 -ip4:192.0.2.0/24 +all"}}, "192.0.2.7", "a@d.example", SPFFail},
      {"first match, other IP", {{"d.example", "v=spf1 -ip4:192.0.2.0/24 +all"}}, "198.51.100.7", "a@d.example",
       SPFPass},
      {"two blanks, to the last term", {{"d.example", "v=spf1 ip4:10.0.0.1  -all"}}, "192.0.2.7", "a@d.example",
       SPFFail},
      {"ip6 prefix", {{"d.example", "v=spf1 ip6:2001:db8::/32 -all"}}, "2001:db8:5::1", "a@d.example", SPFPass},
      {"ip6 for an IPv4 client", {{"d.example", "v=spf1 ip6:::/0 -all"}}, "192.0.2.7", "a@d.example", SPFFail},
      {"ip4 for an IPv6 client", {{"d.example", "v=spf1 ip4:0.0.0.0/0 -all"}}, "2001:db8::1", "a@d.example", SPFFail},
      {"mapped IPv4 client", {{"d.example", "v=spf1 ip4:192.0.2.7 -all"}}, "::ffff:192.0.2.7", "a@d.example", SPFPass},
      {"mapped IPv4 client in hex groups", {{"d.example", "v=spf1 ip4:192.0.2.7 -all"}}, "0:0:0:0:0:FFFF:C000:207",
       "a@d.example", SPFPass},
      // The RFC 7208 suite's ip4-mapped-ip6, cidr6-0-ip4, cidr6-ip4 and cidr6-0.
      {"ip4-mapped-ip6", {{"e7.example.com", "v=spf1 -ip4:1.2.3.4 ip6:::FFFF:1.2.3.4"}}, "::FFFF:1.2.3.4",
       "foo@e7.example.com", SPFFail},
      {"cidr6-0-ip4", {{"e2.example.com", "v=spf1 ip6:::1.1.1.1/0"}}, "1.2.3.4", "foo@e2.example.com", SPFNeutral},
      {"cidr6-ip4", {{"e2.example.com", "v=spf1 ip6:::1.1.1.1/0"}}, "::FFFF:1.2.3.4", "foo@e2.example.com",
       SPFNeutral},
      {"cidr6-0", {{"e2.example.com", "v=spf1 ip6:::1.1.1.1/0"}}, "DEAF:BABE::CAB:FEE", "foo@e2.example.com", SPFPass},
      {"client with a dotted tail, ip6", {{"d.example", "v=spf1 ip6:deaf:babe::cab:fee -all"}},
       "DEAF:BABE::12.171.15.238", "a@d.example", SPFPass},
      {"client with a dotted tail, a", {{"d.example", "v=spf1 a:tail.example -all"}}, "DEAF:BABE::12.171.15.238",
       "a@d.example", SPFPass},
      {"client with a dotted tail, other address", {{"d.example", "v=spf1 a:tail.example -all"}},
       "DEAF:BABE::12.171.15.239", "a@d.example", SPFFail},
      {"client with a bad dotted tail", {{"d.example", "v=spf1 +all"}}, "DEAF:BABE::12.171.15.256", "a@d.example",
       SPFPermError},
      {"a exact", {{"d.example", "v=spf1 a:host.example -all"}}, "198.51.100.1", "a@d.example", SPFPass},
      {"a misses", {{"d.example", "v=spf1 a:host.example -all"}}, "192.0.2.11", "a@d.example", SPFFail},
      {"a /24", {{"d.example", "v=spf1 a:host.example/24 -all"}}, "192.0.2.11", "a@d.example", SPFPass},
      {"a //64 v6", {{"d.example", "v=spf1 a:host.example/32//64 -all"}}, "2001:db8::ffff", "a@d.example", SPFPass},
      {"a /24 does not widen v6", {{"d.example", "v=spf1 a:host.example/24 -all"}}, "2001:db8::11", "a@d.example",
       SPFFail},
      {"a for an IPv4 client asks no AAAA", {{"d.example", "v=spf1 a:v6only.example -all"}}, "192.0.2.7",
       "a@d.example", SPFFail},
      {"a of the domain itself", {{"host.example", "v=spf1 a -all"}}, "2001:db8::10", "a@host.example", SPFPass},
      {"mx every address", {{"d.example", "v=spf1 mx:mx.example -all"}}, "192.0.2.32", "a@d.example", SPFPass},
      {"mx /30", {{"d.example", "v=spf1 mx:mx.example/30 -all"}}, "192.0.2.29", "a@d.example", SPFPass},
      {"mx v6", {{"d.example", "v=spf1 mx:mx.example -all"}}, "2001:db8::31", "a@d.example", SPFPass},
      {"mx misses", {{"d.example", "v=spf1 mx:mx.example -all"}}, "192.0.2.33", "a@d.example", SPFFail},
      {"ptr validated", {{"ptr.example", "v=spf1 ptr -all"}}, "192.0.2.40", "a@ptr.example", SPFPass},
      {"ptr look-alike", {{"ptr.example", "v=spf1 ptr -all"}}, "192.0.2.41", "a@ptr.example", SPFFail},
      {"ptr look-alike prefix", {{"d.example", "v=spf1 ptr:ptr.example -all"}}, "192.0.2.41", "a@d.example", SPFFail},
      {"ptr name equal", {{"d.example", "v=spf1 ptr:badptr.example -all"}}, "192.0.2.41", "a@d.example", SPFPass},
      {"ptr not validated", {{"ptr.example", "v=spf1 ptr -all"}}, "192.0.2.42", "a@ptr.example", SPFFail},
      {"exists", {{"d.example", "v=spf1 exists:%{ir}.bl.example -all"}}, "192.0.2.7", "a@d.example", SPFPass},
      {"exists misses", {{"d.example", "v=spf1 exists:%{ir}.bl.example -all"}}, "192.0.2.8", "a@d.example", SPFFail},
      {"include pass", {{"d.example", "v=spf1 include:i.example -all"}, {"i.example", "v=spf1 +all"}}, "192.0.2.7",
       "a@d.example", SPFPass},
      {"include fail goes on",
       {{"d.example", "v=spf1 include:i.example ~all"}, {"i.example", "v=spf1 -all"}},
       "192.0.2.7",
       "a@d.example",
       SPFSoftFail},
      {"include without a record", {{"d.example", "v=spf1 include:txtonly.example +all"}}, "192.0.2.7", "a@d.example",
       SPFPermError},
      {"include of NXDOMAIN", {{"d.example", "v=spf1 include:nx.example +all"}}, "192.0.2.7", "a@d.example",
       SPFPermError},
      {"include permerror", {{"d.example", "v=spf1 include:i.example +all"}, {"i.example", "v=spf1 moo"}},
       "192.0.2.7", "a@d.example", SPFPermError},
      {"include d is the included domain",
       {{"d.example", "v=spf1 include:i.example -all"}, {"i.example", "v=spf1 a:%{d}.host.example -all"}},
       "192.0.2.7",
       "a@d.example",
       SPFPass},
      {"redirect only without a match",
       {{"d.example", "v=spf1 redirect=r.example ip4:192.0.2.7"}, {"r.example", "v=spf1 -all"}},
       "192.0.2.7",
       "a@d.example",
       SPFPass},
      {"redirect when nothing matched",
       {{"d.example", "v=spf1 redirect=r.example ip4:192.0.2.7"}, {"r.example", "v=spf1 -all"}},
       "192.0.2.8",
       "a@d.example",
       SPFFail},
      {"redirect after all is not used",
       {{"d.example", "v=spf1 ?all redirect=r.example"}, {"r.example", "v=spf1 -all"}},
       "192.0.2.8",
       "a@d.example",
       SPFNeutral},
      {"redirect without a record", {{"d.example", "v=spf1 redirect=txtonly.example"}}, "192.0.2.8", "a@d.example",
       SPFPermError},
      {"redirect twice",
       {{"d.example", "v=spf1 redirect=r.example redirect=r.example"}, {"r.example", "v=spf1 -all"}},
       "192.0.2.8",
       "a@d.example",
       SPFPermError},
      {"exp twice", {{"d.example", "v=spf1 exp=e.example exp=e.example -all"}}, "192.0.2.8", "a@d.example",
       SPFPermError},
      {"unknown modifier ignored", {{"d.example", "v=spf1 moo=cow -all"}}, "192.0.2.8", "a@d.example", SPFFail},
      {"unknown mechanism", {{"d.example", "v=spf1 +all moo"}}, "192.0.2.8", "a@d.example", SPFPermError},
      {"malformed after a match", {{"d.example", "v=spf1 +all ip4:1.2.3"}}, "192.0.2.8", "a@d.example",
       SPFPermError},
      {"c outside exp", {{"d.example", "v=spf1 exists:%{c}.x.example +all"}}, "192.0.2.8", "a@d.example",
       SPFPermError},
      {"two records", {{"d.example", "v=spf1 +all"}, {"d.example", "v=spf1 -all"}}, "192.0.2.8", "a@d.example",
       SPFPermError},
      {"one record among other texts", {{"d.example", "hello"}, {"d.example", "v=spf1 -all"}}, "192.0.2.8",
       "a@d.example", SPFFail},
      {"v=spf10 is no record", {{"d.example", "v=spf10 +all"}}, "192.0.2.8", "a@d.example", SPFNone},
      {"upper case version", {{"d.example", "V=SPF1 -all"}}, "192.0.2.8", "a@d.example", SPFFail},
      {"no record", {{"d.example", "hello"}}, "192.0.2.8", "a@d.example", SPFNone},
      {"NXDOMAIN", {}, "192.0.2.8", "a@nx.example", SPFNone},
      {"timeout", {{"d.example", "v=spf1 a:timeout.example +all"}}, "192.0.2.8", "a@d.example", SPFTempError},
      {"truncated", {{"d.example", "v=spf1 a:truncated.example -all"}}, "192.0.2.7", "a@d.example", SPFTempError},
      {"reply code 4", {{"d.example", "v=spf1 a:notimp.example +all"}}, "192.0.2.7", "a@d.example", SPFTempError},
      {"include timeout",
       {{"d.example", "v=spf1 include:i.example +all"}, {"i.example", "v=spf1 exists:timeout.example"}},
       "192.0.2.8",
       "a@d.example",
       SPFTempError},
      {"empty sender: postmaster at the HELO", {{"helo.example", "v=spf1 exists:%{l}.%{o}.pm.example -all"}},
       "192.0.2.8", "", SPFPass},
      {"empty label", {{"d.example", "v=spf1 +all"}}, "192.0.2.8", "a@d..example", SPFNone},
      {"label over 63", {}, "192.0.2.8", "a@" + std::string(64, 'x') + ".example", SPFNone},
      {"no address", {{"d.example", "v=spf1 +all"}}, "not-an-ip", "a@d.example", SPFPermError},
      {"include loop", {{"d.example", "v=spf1 include:d.example -all"}}, "192.0.2.8", "a@d.example", SPFPermError},
      {"redirect loop",
       {{"d.example", "v=spf1 redirect=r.example"}, {"r.example", "v=spf1 redirect=d.example"}},
       "192.0.2.8",
       "a@d.example",
       SPFPermError},
  };
  for (const EvalCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSPFTableQuery Q;
    AddHosts(Q);
    // Appends to the entry where Add would replace it, so two records for one name stay two
    // answers of the same TXT reply.
    for (const auto& [Name, Text] : C.Records) Q.Table[{Name, DNS_TYPE_TXT}].Data.push_back(Text);
    // The HELO name matters to the row with the empty sender: the identity becomes postmaster at
    // this name, and its record is looked up there.
    TSPFCheck Check(Q, C.IP, C.Sender, "helo.example");
    EXPECT_EQ(Check.Run(), C.Expected);
    const std::string IP = C.IP;
    // Works out from the text alone whether the client counts as IPv6. Both spellings of the
    // mapped prefix used in the table, of 7 and 15 characters, mean an IPv4 client; a row with
    // another spelling of it must be added here too.
    bool IPv6 = IP.find(':') != std::string::npos && !platform::SameText(IP.substr(0, 7), "::ffff:") &&
                !platform::SameText(IP.substr(0, 15), "0:0:0:0:0:ffff:");
    // The address type asked must follow the client's, including for mail hosts and for names
    // found by PTR. An "exists" term asks for an A record even for an IPv6 client, as the mi6.test
    // row further down shows, so an IPv6 row with "exists" would break this line as it stands.
    for (const auto& [Name, Type] : Q.Asked) EXPECT_NE(Type, IPv6 ? DNS_TYPE_A : DNS_TYPE_AAAA) << Name;
  }
}

// One table serves all checks in this test, so its list of questions adds up over them. The order
// counts: the rejected names come first, the list is found empty, and only then is a name of legal
// length tried.
TEST(SPFEvaluation, NoQueryForBadNamesAndNothingWithoutSenderAndHelo) {
  TSPFTableQuery Q;
  EXPECT_EQ(TSPFCheck(Q, "192.0.2.1", "a@x..example", "h.example").Run(), SPFNone);
  EXPECT_EQ(TSPFCheck(Q, "192.0.2.1", "a@" + std::string(64, 'y') + ".example", "h.example").Run(), SPFNone);
  // The domain starts with a dot, so its first label is empty. That is turned down like the empty
  // label in the middle of a name two lines above.
  EXPECT_EQ(TSPFCheck(Q, "192.0.2.1", "a@.example", "h.example").Run(), SPFNone);
  // With no sender the HELO name would supply the domain; with neither there is nothing to look
  // up, which counts as a permanent error and not as "no record".
  EXPECT_EQ(TSPFCheck(Q, "192.0.2.1", "", "").Run(), SPFPermError);
  EXPECT_TRUE(Q.Asked.empty());
  // A 63-character label is asked.
  EXPECT_EQ(TSPFCheck(Q, "192.0.2.1", "a@" + std::string(63, 'y') + ".example", "h.example").Run(), SPFNone);
  // The one question is for the record. Its NXDOMAIN ends the check, and the HELO name is not
  // tried in its place although one was given.
  EXPECT_EQ(Q.Asked.size(), 1u);
}

// Records of N terms each costing one DNS lookup that answers something.
std::string Terms(const std::string& Term, int N) {
  // For two terms "x" the result is "v=spf1 x x -all".
  std::string R = "v=spf1";
  for (int I = 0; I < N; ++I) R += " " + Term;
  // The closing "-all" makes the outcome readable: a fail means that evaluation got past every
  // term without a match, while a limit that is hit on the way gives a permanent error instead.
  return R + " -all";
}

TEST(SPFEvaluation, LimitsOfOneCheck) {
  struct Case {
    const char* Name;
    std::string Record;
    uint8_t Expected;
  };
  // The limits are 10 terms that need DNS, 2 lookups without an answer, and 10 hosts in one MX
  // list. Included records count towards the same total: the include costs 1, the "exists" in its
  // record 1, and eight "a" terms make 10, so nine make 11 and fail. The substr(7) takes "v=spf1 "
  // off the generated text so that it can follow the include. Empty answers for mail hosts count
  // as void too, which is why three of them exceed the limit behind a single "mx" term.
  const Case Cases[] = {
      {"10 DNS terms", Terms("a:host.example", 10), SPFFail},
      {"11 DNS terms", Terms("a:host.example", 11), SPFPermError},
      {"10 DNS terms over include", "v=spf1 include:i.example " + Terms("a:host.example", 8).substr(7),
       SPFFail},
      {"11 DNS terms over include", "v=spf1 include:i.example " + Terms("a:host.example", 9).substr(7),
       SPFPermError},
      {"ip4 and all cost nothing", Terms("ip4:10.0.0.1", 30), SPFFail},
      {"2 void lookups", "v=spf1 a:nx1.example exists:nx2.example -all", SPFFail},
      {"3 void lookups", "v=spf1 a:nx1.example a:nx2.example mx:nx3.example -all", SPFPermError},
      {"void include", "v=spf1 a:nx1.example a:nx2.example include:nx3.example -all", SPFPermError},
      {"void MX host addresses", "v=spf1 mx:voidmx.example -all", SPFPermError},
      {"10 MX hosts", "v=spf1 mx:mx10.example -all", SPFFail},
      {"11 MX hosts", "v=spf1 mx:mx11.example -all", SPFPermError},
      {"only 10 PTR names looked at", "v=spf1 ptr:last.example -all", SPFFail},
      {"a PTR name among the first 10", "v=spf1 ptr:p9.example -all", SPFPass},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSPFTableQuery Q;
    AddHosts(Q);
    Q.Add("d.example", DNS_TYPE_TXT, {C.Record});
    // The "exists" matches and makes the included record fail. A failing include is no match, so
    // the outer record goes on with its remaining terms after spending two lookups.
    Q.Add("i.example", DNS_TYPE_TXT, {"v=spf1 -exists:host.example"});
    Q.Add("voidmx.example", DNS_TYPE_MX, {"nx1.example", "nx2.example", "nx3.example"});
    std::vector<std::string> Hosts;
    for (int I = 0; I < 11; ++I) {
      Hosts.push_back("h" + std::to_string(I) + ".example");
      Q.Add(Hosts.back(), DNS_TYPE_A, {"10.9.9." + std::to_string(I)});
      // At this point the list holds exactly ten hosts. Add takes its list by value, so the
      // eleventh host pushed in the next round does not reach this entry.
      if (I == 9) Q.Add("mx10.example", DNS_TYPE_MX, Hosts);
    }
    Q.Add("mx11.example", DNS_TYPE_MX, Hosts);
    // Replaces the two A records from AddHosts. The client matches neither set, so the repeated
    // "a:host.example" terms all get an answer and none of them ends the check early or counts as
    // void.
    Q.Add("host.example", DNS_TYPE_A, {"10.0.0.1"});
    // Eleven PTR names for the client, each validated; the eleventh is not looked at.
    std::vector<std::string> Names;
    for (int I = 0; I < 11; ++I) {
      // Index 9 is "x.p9.example", the tenth and last name considered; index 10 gets a domain of
      // its own. The two PTR rows thus sit on either side of the limit, one passing and one
      // failing.
      Names.push_back(I == 10 ? "x.last.example" : "x.p" + std::to_string(I) + ".example");
      Q.Add(Names.back(), DNS_TYPE_A, {"192.0.2.7"});
    }
    // The reverse name of the client used below. Every name listed resolves back to that client,
    // so a failed match can come only from the count.
    Q.Add("7.2.0.192.in-addr.arpa", DNS_TYPE_PTR, Names);
    TSPFCheck Check(Q, "192.0.2.7", "a@d.example", "h.example");
    EXPECT_EQ(Check.Run(), C.Expected);
  }
}

TEST(SPFEvaluation, ACheckPast20SecondsIsATemporaryError) {
  // Installed before any query runs, since each question moves this clock on by MsPerQuery; no
  // real time is spent. It isn't set back between the rows, so the limit must be counted from the
  // start of each check: the second row already begins 12 seconds in and would otherwise end past
  // 20.
  test::FakeClock Clock(test::SystemTime(2026, 3, 1, 12));
  struct Case {
    uint64_t MsPerQuery;
    uint8_t Expected;
  };
  // 12 questions: the record, the MX list and ten host addresses.
  const Case Cases[] = {{1000, SPFFail}, {1666, SPFFail}, {1700, SPFTempError}, {30000, SPFTempError}};
  // The middle rows bracket the limit. Twelve questions at 1666 ms take 19,992 ms and stay under
  // 20 seconds. At 1700 ms eleven take 18,700 and the twelfth ends at 20,400, so the time has to
  // be checked even after the last mail host.
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.MsPerQuery);
    TSPFTableQuery Q;
    std::vector<std::string> Hosts;
    for (int I = 0; I < 10; ++I) {
      Hosts.push_back("h" + std::to_string(I) + ".example");
      // No host has the client's address, so no early match cuts the series short and all ten are
      // asked, which the arithmetic of this test relies on.
      Q.Add(Hosts.back(), DNS_TYPE_A, {"10.9.9." + std::to_string(I)});
    }
    Q.Add("mx.example", DNS_TYPE_MX, Hosts);
    Q.Add("d.example", DNS_TYPE_TXT, {"v=spf1 mx:mx.example -all"});
    Q.MsPerQuery = C.MsPerQuery;
    EXPECT_EQ(TSPFCheck(Q, "192.0.2.7", "a@d.example", "h.example").Run(), C.Expected);
  }
}

TEST(SPFEvaluation, CheckSPFUsesTheMadeQueryObject) {
  // CheckSPF creates its query object through this function, whereas the tests above hand theirs
  // to TSPFCheck directly. The setting outlives the test, so it has to be undone at the end.
  SetSPFQueryMaker([] {
    auto Q = std::make_unique<TSPFTableQuery>();
    Q->Add("d.example", DNS_TYPE_TXT, {"v=spf1 ip4:192.0.2.0/24 -all"});
    // The pointer is converted to the base type explicitly, because the lambda's return type is
    // deduced from this statement and must be the interface, not the table class. Ownership passes
    // to the caller.
    return std::unique_ptr<TDnsQuery>(std::move(Q));
  });
  EXPECT_EQ(CheckSPF("192.0.2.9", "a@d.example", "h"), SPFPass);
  EXPECT_EQ(CheckSPF("192.0.3.9", "a@d.example", "h"), SPFFail);
  EXPECT_EQ(CheckSPF("192.0.3.9", "", ""), SPFPermError);
  // Without this, later tests in the same process would go on getting answers from the table. The
  // comparisons above are EXPECTs, which do not leave the test, so this line is reached even if
  // one fails.
  SetSPFQueryMaker(nullptr);
}


// ---- against python3-spf, both asking dnsmasq --------------------------------------------

// The hostile DNS peer: every name whose first label is "servfail" answers
// with server failure.
class FailPeer : public test::PeerProcess {
 public:
  // Starts the script and then waits for its first output line, which carries the port it listens
  // on. Once the constructor is done the port is known, so it can go into the options of the
  // second server.
  FailPeer() : PeerProcess({test::Python3(), test::DataPath("base/dns_peer.py")}) {
    bool Ok = false;
    std::string Line = ReadLine(&Ok);
    EXPECT_TRUE(Ok) << Seen();
    // atoi gives 0 for text that is no number, so a port of 0 means that the script did not report
    // one.
    FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
  }
  uint16_t Port() const { return FPort; }

 private:
  uint16_t FPort = 0;
};

// Builds the command line of dnsmasq, which serves as the zone for the comparison below. Most
// names here correspond to a sender domain in the rows of that test, so a record and its rows have
// to be changed together.
std::vector<std::string> ZoneOptions(uint16_t FailPort) {
  // Names below "test" are answered from these options alone, so a name that isn't listed is
  // NXDOMAIN and never goes to an outside resolver. The longer match "fail.test" wins over "test"
  // and is forwarded to the failing peer.
  std::vector<std::string> O = {"--local=/test/", "--local-ttl=300",
                                "--server=/fail.test/127.0.0.1#" + std::to_string(FailPort)};
  // dnsmasq splits the text at commas into separate strings of one TXT record. A comma in Strings
  // is therefore a string boundary and cannot be part of the record's text.
  auto Txt = [&O](const std::string& Name, const std::string& Strings) {
    O.push_back("--txt-record=" + Name + "," + Strings);
  };
  // A host record also creates the PTR record for each of its addresses. That is where the reverse
  // names for the "ptr" rows come from, apart from the one added by hand further down.
  auto Host = [&O](const std::string& Name, const std::string& Addresses) {
    O.push_back("--host-record=" + Name + "," + Addresses);
  };
  auto MX = [&O](const std::string& Name, const std::string& Host, int Pref) {
    O.push_back("--mx-host=" + Name + "," + Host + "," + std::to_string(Pref));
  };
  Txt("all-pass.test", "v=spf1 +all");
  Txt("all-fail.test", "v=spf1 -all");
  Txt("all-soft.test", "v=spf1 ~all");
  Txt("all-neutral.test", "v=spf1 ?all");
  Txt("bare.test", "v=spf1");
  Txt("first.test", "v=spf1 -ip4:192.0.2.0/24 +all");
  Txt("ip6.test", "v=spf1 ip6:2001:db8::/32 -all");
  Txt("a.test", "v=spf1 a -all");
  Host("a.test", "192.0.2.10,2001:db8::10");
  Txt("acidr.test", "v=spf1 a:host.acidr.test/24//64 -all");
  Host("host.acidr.test", "198.51.100.20,2001:db8:1::20");
  Txt("mx.test", "v=spf1 mx -all");
  MX("mx.test", "mx1.mx.test", 10);
  MX("mx.test", "mx2.mx.test", 20);
  Host("mx1.mx.test", "192.0.2.30");
  Host("mx2.mx.test", "192.0.2.31,2001:db8::31");
  // The hosts .30 and .31 lie in the block .28 to .31, so the client .29 passes here, while the
  // same client fails for "mx.test", which lists no length.
  Txt("mxcidr.test", "v=spf1 mx:mx.test/30 -all");
  Txt("mx10.test", "v=spf1 mx -all");
  Txt("mx11.test", "v=spf1 mx -all");
  std::string Lookups10 = "v=spf1", Lookups11;
  for (int I = 1; I <= 11; ++I) {
    std::string H = "h" + std::to_string(I) + ".hosts.test";
    Host(H, "10.9.9." + std::to_string(I));
    if (I <= 10) MX("mx10.test", H, I);
    MX("mx11.test", H, I);
    if (I <= 10) Lookups10 += " a:" + H;
  }
  // Must be built while Lookups10 still has no "-all"; terms behind an "all" are never evaluated,
  // and the eleventh lookup would not take place.
  Lookups11 = Lookups10 + " a:h11.hosts.test -all";
  Txt("lookups10.test", Lookups10 + " -all");
  Txt("lookups11.test", Lookups11);
  Txt("void2.test", "v=spf1 a:nx1.test exists:nx2.test -all");
  Txt("void3.test", "v=spf1 a:nx1.test a:nx2.test mx:nx3.test -all");
  Txt("ptr.test", "v=spf1 ptr -all");
  Host("mail.ptr.test", "192.0.2.40");
  Host("badptr.test", "192.0.2.41");
  // Gives the client .42 a reverse name whose own address is .99. The host record can't express
  // this, since it always creates matching pairs.
  O.push_back("--ptr-record=42.2.0.192.in-addr.arpa,unchecked.ptr.test");
  Host("unchecked.ptr.test", "192.0.2.99");
  Txt("exists.test", "v=spf1 exists:%{ir}.bl.test -all");
  Host("7.2.0.192.bl.test", "127.0.0.2");
  Txt("inc-pass.test", "v=spf1 include:all-pass.test -all");
  // The included record fails, which counts as no match, so the result comes from the outer
  // "?all". An include that handed on the inner fail would give a different result.
  Txt("inc-fail.test", "v=spf1 include:all-fail.test ?all");
  Txt("inc-none.test", "v=spf1 include:norec.test -all");
  Txt("inc-nx.test", "v=spf1 include:nxdomain.test -all");
  Txt("norec.test", "hello world");
  // Include, redirect and a plain term in a row: the redirect replaces the result of the second
  // record only, and a fail there comes back to the first one as no match, which then ends at its
  // own "-all".
  Txt("chain1.test", "v=spf1 include:chain2.test -all");
  Txt("chain2.test", "v=spf1 redirect=chain3.test");
  Txt("chain3.test", "v=spf1 ip4:192.0.2.0/24 -all");
  Txt("redir.test", "v=spf1 redirect=all-fail.test");
  Txt("redirlate.test", "v=spf1 redirect=all-fail.test ip4:192.0.2.7");
  Txt("redir-none.test", "v=spf1 redirect=norec.test");
  Txt("loopa.test", "v=spf1 include:loopb.test -all");
  Txt("loopb.test", "v=spf1 include:loopa.test -all");
  Txt("rloopa.test", "v=spf1 redirect=rloopb.test");
  Txt("rloopb.test", "v=spf1 redirect=rloopa.test");
  Txt("twostr.test", "v=spf1 ip4:192.0.2.5,0 -all");
  Txt("tworec.test", "v=spf1 +all");
  Txt("tworec.test", "v=spf1 -all");
  Txt("spf10.test", "v=spf10 +all");
  Txt("unknown.test", "v=spf1 +all moo");
  Txt("malformed.test", "v=spf1 ip4:192.0.2 +all");
  Txt("modifier.test", "v=spf1 x-note=%%{d} -all");
  Txt("twoblanks.test", "v=spf1 ip4:10.0.0.1  -all");
  Txt("exp.test", "v=spf1 exp=explain.exp.test ip4:192.0.2.8 -all");
  // The explanation text never takes part in the decision. Its letters outside macros need not
  // form valid SPF terms, and the rows for this domain expect the plain pass or fail.
  Txt("explain.exp.test", "%{i} is not one of %{d}'s senders");
  // A record of 390 characters in two strings.
  std::string Long = "v=spf1";
  for (int I = 1; I <= 27; ++I) Long += " ip4:10.1.1." + std::to_string(I);
  Long += " ip4:192.0.2.77 -all";
  // A TXT string holds at most 255 characters, hence the cut at 200. It falls inside a term,
  // between "ip4:10" and ".1.1.15", so only joining without a blank keeps the record valid. The
  // clients that match sit behind the cut.
  Txt("longrec.test", Long.substr(0, 200) + "," + Long.substr(200));
  // A record of about 780 characters: its answer comes over TCP.
  std::string Big = "v=spf1";
  for (int I = 1; I <= 60; ++I) Big += " ip4:10.2.2." + std::to_string(I);
  Big += " ip4:192.0.2.88 -all";
  std::string BigStrings;
  // Pieces of 250 stay below the 255 a string can hold. The comma goes in front of every piece but
  // the first, since a leading or trailing one would add an empty string; substr shortens the last
  // piece by itself.
  for (size_t P = 0; P < Big.size(); P += 250) BigStrings += (P ? "," : "") + Big.substr(P, 250);
  Txt("bigrec.test", BigStrings);
  Txt("tail6.test", "v=spf1 -ip4:1.2.3.4 ip6:::FFFF:1.2.3.4 ip6:deaf:babe::12.171.0.0/96 -all");
  Txt("v6only.test", "v=spf1 a:v6host.test -all");
  Host("v6host.test", "2001:db8::66");
  Txt("mi.test", "v=spf1 exists:%{i}.mi.test -all");
  Host("192.0.2.7.mi.test", "127.0.0.2");
  Txt("mir.test", "v=spf1 exists:%{ir}.%{v}.mir.test -all");
  Host("7.2.0.192.in-addr.mir.test", "127.0.0.2");
  Txt("mi6.test", "v=spf1 exists:%{ir}.%{v}.mi6.test -all");
  // "%{ir}" for an IPv6 client is its 32 hex digits in reverse, one per label. Only an A record
  // exists under this name, so the pass expected for an IPv6 client shows that "exists" asks for A
  // whatever the client's family.
  Host("1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.mi6.test", "127.0.0.2");
  Txt("ml.test", "v=spf1 exists:%{l}.ml.test -all");
  Host("alice.ml.test", "127.0.0.2");
  Txt("mlr.test", "v=spf1 exists:%{lr-}.mlr.test -all");
  Host("bad.strong.mlr.test", "127.0.0.2");
  Txt("mo.test", "v=spf1 exists:x.%{o}.mo.test -all");
  // The sender's domain "mo.test" replaces "%{o}" in "x.%{o}.mo.test", which is why it appears
  // twice.
  Host("x.mo.test.mo.test", "127.0.0.2");
  Txt("a.b.md2.test", "v=spf1 exists:%{d2}.md.test -all");
  Host("md2.test.md.test", "127.0.0.2");
  Txt("mh.test", "v=spf1 exists:%{h}.mh.test -all");
  Host("helo.test.mh.test", "127.0.0.2");
  Txt("pm.test", "v=spf1 exists:%{l}.%{o}.pmx.test -all");
  // For an empty sender with HELO "pm.test" the macros give "postmaster" and "pm.test", so this is
  // the name asked.
  Host("postmaster.pm.test.pmx.test", "127.0.0.2");
  Txt("inc-servfail.test", "v=spf1 include:servfail.fail.test -all");
  // The "+all" behind the failing lookup would turn a skipped error into a pass. The expected
  // temporary error shows that evaluation stops at the server failure.
  Txt("a-servfail.test", "v=spf1 a:servfail.fail.test +all");
  return O;
}

// Every expected value is checked twice, against the reference implementation and against
// CheckSPF, with both asking the same server. A row whose expectation is wrong thus shows up as a
// disagreement with python3-spf and not as a fault of the code under test.
TEST(SPFAgainstPython, RowsAgreeWithPythonSpf) {
  // Has to be running before dnsmasq is configured, because its port is part of the options. Being
  // declared first, it is also destroyed last, so the forwarding target outlives the server that
  // uses it.
  FailPeer Fail;
  test::DnsmasqPeer Server(test::FreeLoopbackPort(), ZoneOptions(Fail.Port()));
  const std::string Address = Server.Address();
  // The address is captured by value, as the stored function must not depend on a local variable
  // of this test. Each call builds a new query object pointed at the loopback server.
  SetSPFQueryMaker([Address] {
    auto Q = std::make_unique<TDNSQueryCache>(nullptr, false);
    Q->Server = Address;
    Q->Timeout = 2;
    return std::unique_ptr<TDnsQuery>(std::move(Q));
  });
  struct Row {
    const char* IP;
    const char* Sender;
    const char* Helo;
    uint8_t Expected;
  };
  const Row Rows[] = {
      {"192.0.2.7", "a@all-pass.test", "helo.test", SPFPass},
      {"192.0.2.7", "a@all-fail.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@all-soft.test", "helo.test", SPFSoftFail},
      {"192.0.2.7", "a@all-neutral.test", "helo.test", SPFNeutral},
      {"192.0.2.7", "a@bare.test", "helo.test", SPFNeutral},
      {"192.0.2.7", "a@first.test", "helo.test", SPFFail},
      {"198.51.100.7", "a@first.test", "helo.test", SPFPass},
      {"2001:db8:5::1", "a@ip6.test", "helo.test", SPFPass},
      {"2001:db9::1", "a@ip6.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@ip6.test", "helo.test", SPFFail},
      {"192.0.2.10", "a@a.test", "helo.test", SPFPass},
      {"2001:db8::10", "a@a.test", "helo.test", SPFPass},
      {"192.0.2.11", "a@a.test", "helo.test", SPFFail},
      {"198.51.100.99", "a@acidr.test", "helo.test", SPFPass},
      {"198.51.101.1", "a@acidr.test", "helo.test", SPFFail},
      {"2001:db8:1::ffff", "a@acidr.test", "helo.test", SPFPass},
      {"2001:db8:2::1", "a@acidr.test", "helo.test", SPFFail},
      {"192.0.2.31", "a@mx.test", "helo.test", SPFPass},
      {"2001:db8::31", "a@mx.test", "helo.test", SPFPass},
      {"192.0.2.29", "a@mx.test", "helo.test", SPFFail},
      {"192.0.2.29", "a@mxcidr.test", "helo.test", SPFPass},
      {"10.9.9.10", "a@mx10.test", "helo.test", SPFPass},
      {"192.0.2.1", "a@mx10.test", "helo.test", SPFFail},
      {"10.9.9.1", "a@mx11.test", "helo.test", SPFPermError},
      {"192.0.2.1", "a@lookups10.test", "helo.test", SPFFail},
      {"192.0.2.1", "a@lookups11.test", "helo.test", SPFPermError},
      {"192.0.2.1", "a@void2.test", "helo.test", SPFFail},
      {"192.0.2.1", "a@void3.test", "helo.test", SPFPermError},
      {"192.0.2.40", "a@ptr.test", "helo.test", SPFPass},
      {"192.0.2.41", "a@ptr.test", "helo.test", SPFFail},
      {"192.0.2.42", "a@ptr.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@exists.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@exists.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@inc-pass.test", "helo.test", SPFPass},
      {"192.0.2.7", "a@inc-fail.test", "helo.test", SPFNeutral},
      {"192.0.2.7", "a@inc-none.test", "helo.test", SPFPermError},
      {"192.0.2.7", "a@inc-nx.test", "helo.test", SPFPermError},
      {"192.0.2.7", "a@chain1.test", "helo.test", SPFPass},
      {"198.51.100.7", "a@chain1.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@redir.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@redirlate.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@redirlate.test", "helo.test", SPFFail},
      {"192.0.2.8", "a@redir-none.test", "helo.test", SPFPermError},
      {"192.0.2.8", "a@loopa.test", "helo.test", SPFPermError},
      {"192.0.2.8", "a@rloopa.test", "helo.test", SPFPermError},
      {"192.0.2.50", "a@twostr.test", "helo.test", SPFPass},
      {"192.0.2.51", "a@twostr.test", "helo.test", SPFFail},
      {"192.0.2.8", "a@tworec.test", "helo.test", SPFPermError},
      {"192.0.2.8", "a@spf10.test", "helo.test", SPFNone},
      {"192.0.2.8", "a@norec.test", "helo.test", SPFNone},
      {"192.0.2.8", "a@nxdomain.test", "helo.test", SPFNone},
      {"192.0.2.8", "a@unknown.test", "helo.test", SPFPermError},
      {"192.0.2.8", "a@malformed.test", "helo.test", SPFPermError},
      {"192.0.2.8", "a@modifier.test", "helo.test", SPFFail},
      {"192.0.2.8", "a@twoblanks.test", "helo.test", SPFFail},
      {"192.0.2.8", "a@exp.test", "helo.test", SPFPass},
      {"192.0.2.9", "a@exp.test", "helo.test", SPFFail},
      {"192.0.2.77", "a@longrec.test", "helo.test", SPFPass},
      {"10.1.1.27", "a@longrec.test", "helo.test", SPFPass},
      {"192.0.2.78", "a@longrec.test", "helo.test", SPFFail},
      {"192.0.2.88", "a@bigrec.test", "helo.test", SPFPass},
      {"192.0.2.89", "a@bigrec.test", "helo.test", SPFFail},
      {"::FFFF:1.2.3.4", "a@tail6.test", "helo.test", SPFFail},
      {"DEAF:BABE::12.171.15.238", "a@tail6.test", "helo.test", SPFPass},
      {"DEAF:BABF::12.171.15.238", "a@tail6.test", "helo.test", SPFFail},
      {"192.0.2.8", "a@v6only.test", "helo.test", SPFFail},
      {"2001:db8::66", "a@v6only.test", "helo.test", SPFPass},
      {"192.0.2.7", "a@mi.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@mi.test", "helo.test", SPFFail},
      {"192.0.2.7", "a@mir.test", "helo.test", SPFPass},
      {"2001:db8::cb01", "a@mi6.test", "helo.test", SPFPass},
      {"2001:db8::cb02", "a@mi6.test", "helo.test", SPFFail},
      {"192.0.2.8", "alice@ml.test", "helo.test", SPFPass},
      {"192.0.2.8", "bob@ml.test", "helo.test", SPFFail},
      {"192.0.2.8", "strong-bad@mlr.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@mo.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@a.b.md2.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@mh.test", "helo.test", SPFPass},
      {"192.0.2.8", "a@mh.test", "other.test", SPFFail},
      {"192.0.2.8", "", "pm.test", SPFPass},
      {"192.0.2.8", "", "all-fail.test", SPFFail},
      {"192.0.2.8", "a@servfail.fail.test", "helo.test", SPFTempError},
      {"192.0.2.8", "a@inc-servfail.test", "helo.test", SPFTempError},
      {"192.0.2.8", "a@a-servfail.test", "helo.test", SPFTempError},
  };
  std::string Input;
  // One line per row with tabs between the fields. An empty sender leaves two tabs next to each
  // other, so the reader has to split at each tab and not at runs of white space.
  for (const Row& R : Rows) Input += std::string(R.IP) + "\t" + R.Sender + "\t" + R.Helo + "\n";
  // The script runs once for the whole table, with all rows on its standard input, instead of
  // starting Python per row.
  test::CommandResult Py = test::RunCommand(std::string(test::Python3()) + " " +
                                                test::DataPath("server/antispam/spf_oracle.py") + " " +
                                                std::to_string(Server.Port()),
                                            Input);
  ASSERT_EQ(Py.ExitCode, 0) << Py.Output;
  std::istringstream Lines(Py.Output);
  // Rows and output lines are matched by position alone, so the script must print exactly one line
  // per input line in the same order; an additional line would shift every later comparison.
  for (const Row& R : Rows) {
    SCOPED_TRACE(std::string(R.IP) + " " + R.Sender + " " + R.Helo);
    std::string Line;
    ASSERT_TRUE(std::getline(Lines, Line));
    // The script reports results as the numbers of the SPF result constants, so its mapping has to
    // follow any change to them. The label tells in a failure message which of the two sides
    // disagreed.
    EXPECT_EQ(std::atoi(Line.c_str()), R.Expected) << "python3-spf";
    EXPECT_EQ(CheckSPF(R.IP, R.Sender, R.Helo), R.Expected);
  }
  SetSPFQueryMaker(nullptr);
  ResetDnsBackOff();
}

}  // namespace
}  // namespace qz
