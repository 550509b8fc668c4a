/*
 * Tests IPv6 parsing, formatting, reverse names, subnet membership and AAAA lookup. Handwritten
 * cases pin down the edges, and Python's ipaddress module gives an independent answer for many of
 * them and for 400 random addresses. Parsed addresses are compared as 32 hex digits through the
 * local Hex. The last two tests change process-wide state (library availability, server list,
 * query function) and must put it back, as no fixture does it for them.
 */
#include "base/IPv6Unit.h"

#include <gtest/gtest.h>

#include "platform/dynlib/DynLib.h"

#include <sstream>

#include "support/TestUtil.h"

namespace qz {
namespace {

// Writes the high half of each byte first: 0xfe gives 15 and 14, so "fe".
std::string Hex(const TIPv6Bytes& B) {
  static const char D[] = "0123456789abcdef";
  std::string S;
  for (uint8_t X : B) {
    S += D[X >> 4];
    S += D[X & 15];
  }
  return S;
}

// "::" fills up to eight groups: "1:2:3:4:5:6::8" names seven, so it stands for a single zero
// group. Outer blanks and capital letters are accepted too.
TEST(IPv6Test, TextToBytesEdgeCases) {
  struct Case {
    const char* Text;
    const char* Hex;
  } Cases[] = {
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"::", "00000000000000000000000000000000"},
      {"fe80::1", "fe800000000000000000000000000001"},
      {"fe80:0:0:0:0:0:0:1", "fe800000000000000000000000000001"},
      {" 2001:DB8::a:B ", "20010db80000000000000000000a000b"},
      {"1:2:3:4:5:6::8", "00010002000300040005000600000008"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    TIPv6Bytes B;
    ASSERT_TRUE(IPv6TextToBytes(C.Text, B));
    EXPECT_EQ(Hex(B), C.Hex);
  }
}

TEST(IPv6Test, InvalidTextIsRefused) {
  const char* Bad[] = {"",          "1:2:3:4:5:6:7:8:9", "1::2::3",   "12345::",   "g::1",    "fe8x::1",
                       ":1:2:3:4:5:6:7", "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:8::", "::1.2.3.4", "1:2:3:4:5:6:7",
                       ":::",       "1:::2",             "fe80::1%eth0"};
  for (const char* T : Bad) {
    SCOPED_TRACE(T);
    TIPv6Bytes B;
    // A nonzero fill shows that a refusal clears the bytes instead of leaving them alone. The name
    // "x" below does the same for ReverseIPv6Name.
    B.fill(0xAA);
    EXPECT_FALSE(IPv6TextToBytes(T, B));
    EXPECT_EQ(Hex(B), std::string(32, '0'));
    std::string Name = "x";
    ReverseIPv6Name(T, Name);
    EXPECT_EQ(Name, "");
  }
  // Python agrees that these are not addresses (it reads "::1.2.3.4", which we
  // do not support, and the zone form, so both are left out here).
  std::string Out = test::RunPython(R"PY(
import ipaddress
bad = ["1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", "g::1", "fe8x::1", ":1:2:3:4:5:6:7",
       "1:2:3:4:5:6:7:", "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6:7", ":::", "1:::2"]
for b in bad:
    try:
        ipaddress.IPv6Address(b); print("accepted", b)
    except ValueError:
        pass
print("done")
)PY");
  // Each text Python accepted would add a line, and "done" proves that the script reached its end.
  EXPECT_EQ(Out, "done\n");
}

// With DottedTail the last 32 bits may be a dotted IPv4 address; Python's
// ipaddress reads the same texts alike. Without it they stay refused.
TEST(IPv6Test, DottedTailOnRequest) {
  struct Case {
    const char* Text;
    const char* Hex;  // "" when refused
  } Cases[] = {
      {"::1.2.3.4", "00000000000000000000000001020304"},
      {"::FFFF:192.0.2.1", "00000000000000000000ffffc0000201"},
      {"64:ff9b::255.255.255.255", "0064ff9b0000000000000000ffffffff"},
      {"1:2:3:4:5:6:0.0.0.0", "00010002000300040005000600000000"},
      {"1:2:3:4:5::1.2.3.4", "00010002000300040005000001020304"},
      {"::", "00000000000000000000000000000000"},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"1:2:3:4:5:6:7::1.2.3.4", ""},
      {"::1.2.3", ""},
      {"::1.2.3.4.5", ""},
      {"::1.2.3.256", ""},
      {"::01.2.3.4", ""},
      {"::1.2..4", ""},
      {"::1.2.3.4:1", ""},
      {"1.2.3.4::", ""},
      {"1.2.3.4", ""},
      {":1.2.3.4", ""},
      {"::ffff:1.2.3.4/96", ""},
  };
  std::string Python = "import ipaddress\nfor t in [";
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    TIPv6Bytes B;
    const bool Ok = IPv6TextToBytes(C.Text, B, true);
    // The result has to be checked apart from the bytes: "::" is accepted and a refused text is
    // not, yet both leave 16 zero bytes.
    EXPECT_EQ(Ok, *C.Hex != 0);
    EXPECT_EQ(Hex(B), *C.Hex ? std::string(C.Hex) : std::string(32, '0'));
    // The row "::" has no dotted part and is valid in both modes, so it is left out of this check.
    if (std::string(C.Text).find('.') != std::string::npos) {
      EXPECT_FALSE(IPv6TextToBytes(C.Text, B));
    }
    // All rows go into one script, so Python starts once. The texts stand in single quotes and
    // must not contain one themselves.
    Python += std::string("'") + C.Text + "', ";
  }
  Python +=
      "]:\n"
      "    try:\n        print(ipaddress.IPv6Address(t).packed.hex())\n"
      "    except ValueError:\n        print('')\n";
  std::string Expected;
  // A refused row expects an empty line, which the script prints on ValueError, so output lines
  // and rows stay in step.
  for (const Case& C : Cases) Expected += std::string(C.Hex) + "\n";
  EXPECT_EQ(test::RunPython(Python), Expected);
}

// A colon alone is not enough, or "mail:25", a host with its port, would pass for an address.
TEST(IPv6Test, IsIPv6Text) {
  EXPECT_TRUE(IsIPv6Text("::1"));
  EXPECT_TRUE(IsIPv6Text("fe80::1"));
  EXPECT_FALSE(IsIPv6Text("mail:25"));
  EXPECT_FALSE(IsIPv6Text("10.0.0.1:25"));
  EXPECT_FALSE(IsIPv6Text("host"));
}

// The name lists all 32 hex digits from last to first with dots between them, without the
// "ip6.arpa" ending. It comes from the parsed address, so two spellings of one address give the
// same name.
TEST(IPv6Test, ReverseNames) {
  std::string A, B;
  ReverseIPv6Name("2001:db8::1", A);
  EXPECT_EQ(A, "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2");
  ReverseIPv6Name("fe80::1", A);
  ReverseIPv6Name("fe80:0:0:0:0:0:0:1", B);
  EXPECT_EQ(A, B);
  ReverseIPv6Name("", A);
  EXPECT_EQ(A, "");
}

TEST(IPv6Test, SubnetEdges) {
  EXPECT_TRUE(IPv6InSubnet("2001:db8::5", "2001:db8::5", 128));
  EXPECT_FALSE(IPv6InSubnet("2001:db8::6", "2001:db8::5", 128));
  EXPECT_TRUE(IPv6InSubnet("2001:db8::ffff", "2001:db8::", 64));
  // The first 64 bits are the first four groups, and the fourth is 1 here but 0 in the base.
  EXPECT_FALSE(IPv6InSubnet("2001:db8:0:1::", "2001:db8::", 64));
  // The base is masked first: an address below the base, inside the prefix.
  EXPECT_TRUE(IPv6InSubnet("2001:db8::1", "2001:db8::10", 64));
  // A prefix of 120 leaves 8 free bits, so the base 2001:db8::10 covers the endings 0 to ff: 1 is
  // inside, 1:1 is not.
  EXPECT_TRUE(IPv6InSubnet("2001:db8::1", "2001:db8::10", 120));
  EXPECT_FALSE(IPv6InSubnet("2001:db8::1:1", "2001:db8::10", 120));
  // Prefix clamped; the full range does not overflow.
  EXPECT_TRUE(IPv6InSubnet("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::", 0));
  // A prefix of -1 works as 0, which lets every address match, and 500 below works as 128, which
  // asks for equality.
  EXPECT_TRUE(IPv6InSubnet("1::", "2::", -1));
  EXPECT_FALSE(IPv6InSubnet("2001:db8::6", "2001:db8::5", 500));
  // An address or a base that can't be parsed as IPv6 gives false.
  EXPECT_FALSE(IPv6InSubnet("2001:db8::g", "2001:db8::", 64));
  EXPECT_FALSE(IPv6InSubnet("2001:db8::1", "10.0.0.0", 8));
}

// Python's ipaddress is the oracle for text, packing, reverse names and
// membership over random addresses (with runs of zero groups) and prefixes.
TEST(IPv6Test, AgainstPythonIpaddress) {
  // The fixed seed repeats the same cases on each run. Odd rows make the base by flipping low bits
  // of the address, up to three of them above the prefix boundary, so results fall on both sides
  // of the edge. Even rows take an unrelated base.
  std::string Out = test::RunPython(R"PY(
import ipaddress, random
random.seed(61440)
def rnd():
    groups = [random.choice([0, 0, random.getrandbits(16), random.getrandbits(4)]) for _ in range(8)]
    if groups[:5] == [0] * 5:   # keep out of ::/80, where text forms embed IPv4
        groups[0] = 0x2001
    v = 0
    for g in groups:
        v = (v << 16) | g
    return ipaddress.IPv6Address(v)
for i in range(400):
    ip = rnd()
    prefix = random.randint(0, 128)
    if i % 2:
        base = ipaddress.IPv6Address(int(ip) ^ random.getrandbits(max(1, 128 - prefix + 3)) % (1 << 128))
    else:
        base = rnd()
    inside = ip in ipaddress.ip_network(f'{base}/{prefix}', strict=False)
    print(ip.exploded, ip.compressed, ip.packed.hex(), ip.reverse_pointer[:-len('.ip6.arpa')],
          base.compressed, prefix, int(inside))
)PY");
  std::istringstream In(Out);
  std::string Exploded, Compressed, Packed, Reverse, Base;
  int32_t Prefix;
  int Inside;
  int Count = 0;
  // Reads seven fields per row and stops at the end of the output or at a field that doesn't
  // parse.
  while (In >> Exploded >> Compressed >> Packed >> Reverse >> Base >> Prefix >> Inside) {
    SCOPED_TRACE(Compressed + " in " + Base + "/" + std::to_string(Prefix));
    TIPv6Bytes B1, B2;
    ASSERT_TRUE(IPv6TextToBytes(Exploded, B1));
    ASSERT_TRUE(IPv6TextToBytes(Compressed, B2));
    EXPECT_EQ(Hex(B1), Packed);
    EXPECT_EQ(Hex(B2), Packed);
    std::string Text;
    IPv6BytesToText(B1, Text);
    EXPECT_EQ(Text, Compressed);
    std::string Name;
    ReverseIPv6Name(Compressed, Name);
    EXPECT_EQ(Name, Reverse);
    EXPECT_EQ(IPv6InSubnet(Compressed, Base, Prefix), Inside == 1);
    ++Count;
  }
  // Without this count, empty or cut-off output would pass with few checks or none.
  EXPECT_EQ(Count, 400);
}

TEST(IPv6Test, MissingInterfaceGivesEmptyText) {
  // A successful load is kept, so one from an earlier test must be forgotten before the missing
  // library can have an effect.
  IPv6Available = false;
  platform::SetLibraryMissing("wship6.dll", true);
  EXPECT_FALSE(LoadIPv6API());
  std::string Text = "x";
  TIPv6Bytes B{};
  B[15] = 1;
  IPv6BytesToText(B, Text);
  EXPECT_EQ(Text, "");
  platform::SetLibraryMissing("wship6.dll", false);
  // A failed load is not remembered: once the library is back, the next call finds it.
  EXPECT_TRUE(LoadIPv6API());
  IPv6BytesToText(B, Text);
  EXPECT_EQ(Text, "::1");
  platform::SetLibraryMissing("wship6.dll", true);
  EXPECT_TRUE(LoadIPv6API()) << "once found, the interface stays";
  // The missing mark would otherwise outlive this test.
  platform::SetLibraryMissing("wship6.dll", false);
}

std::string LastServer;
// Answers for one name only and notes the server it was asked for. On failure it leaves Address
// alone, so clearing the text is up to ResolveAAAA.
bool FakeAAAA(const std::string& Server, const std::string& Name, std::string& Address) {
  LastServer = Server;
  if (Name != "mail.example") return false;
  Address = "2001:db8::25";
  return true;
}

TEST(IPv6Test, ResolveAAAAAsksTheFirstServer) {
  std::string Text = "x";
  ResolveAAAA("mail.example", Text);
  EXPECT_EQ(Text, "") << "no servers: nothing is asked";
  SetAAAAQuery(FakeAAAA);
  // A query function alone is not enough; the server list is still empty.
  ResolveAAAA("mail.example", Text);
  EXPECT_EQ(Text, "");
  IPv6DNSServers = "2001:db8::53;2001:db8::54";
  ResolveAAAA("mail.example", Text);
  EXPECT_EQ(Text, "2001:db8::25");
  EXPECT_EQ(LastServer, "2001:db8::53");
  // Text still holds the address found before, so this shows that a failed lookup empties it.
  ResolveAAAA("other.example", Text);
  EXPECT_EQ(Text, "");
  DoneIPv6Unit();
  EXPECT_EQ(IPv6DNSServers, "");
  // Takes the fake query out again, so that later lookups don't reach it.
  SetAAAAQuery(nullptr);
}

}  // namespace
}  // namespace qz
