/*
 * Checks how a Windows SID is turned into text and how the SID of the current user is found.
 * Hand-built SIDs go through SIDToText for the text forms and the refusals, while CurrentUserSID
 * is compared with a value that Python derives on its own from the machine id and a user id.
 * Impersonation is state of the calling thread, so it has to be undone before the process user is
 * read again.
 */
#include "base/UserIdentityUnit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/TestUtil.h"

namespace qz {
namespace {

using platform::TSID;

// The authority is stored with its highest byte first, so {0, 0, 0, 0, 0, 5} means 5. The list
// lengths are not checked: pass exactly six authority bytes and no more numbers than SubAuthority
// holds. Revision keeps the default of TSID.
TSID MakeSid(std::initializer_list<uint8_t> Authority, std::initializer_list<uint32_t> Subs) {
  TSID S;
  int I = 0;
  for (uint8_t A : Authority) S.IdentifierAuthority[I++] = A;
  S.SubAuthorityCount = 0;
  for (uint32_t V : Subs) S.SubAuthority[S.SubAuthorityCount++] = V;
  return S;
}

std::string Text(const TSID& S) {
  // Len goes in as the capacity of the buffer; on failure a marker comes back that no SID text can
  // equal.
  char Buf[261] = {};
  uint32_t Len = sizeof(Buf);
  if (!SIDToText(&S, Buf, Len)) return "<fail>";
  return Buf;
}

TEST(UserIdentityTest, TextForms) {
  struct Case {
    TSID Sid;
    const char* Text;
  } Cases[] = {
      {MakeSid({0, 0, 0, 0, 0, 5}, {18}), "S-1-5-18"},  // local system
      {MakeSid({0, 0, 0, 0, 0, 1}, {0}), "S-1-1-0"},    // everyone
      {MakeSid({0, 0, 0, 0, 0, 5}, {21, 1, 2, 4294967295u, 1001}), "S-1-5-21-1-2-4294967295-1001"},
      {MakeSid({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {}), "S-1-4294967295"},
      {MakeSid({0, 1, 0, 0, 0, 0}, {7}), "S-1-0x000100000000-7"},  // 2^32: hex
      {MakeSid({0xAB, 0xCD, 0, 1, 2, 3}, {1, 2}), "S-1-0xabcd00010203-1-2"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(Text(C.Sid), C.Text);
  }
}

TEST(UserIdentityTest, BufferTooSmallAndInvalidSid) {
  TSID S = MakeSid({0, 0, 0, 0, 0, 5}, {21, 1, 2, 3, 500});
  char Buf[100] = {};
  // The size check goes by the count of numbers and not by the real text: "S-1-5-21-1-2-3-500" has
  // only 18 characters, yet 87 is refused. The failed call leaves 88 in Len, so the same variable
  // serves for the second try.
  uint32_t Len = 87;  // 12 * 5 + 28 = 88 needed
  platform::SetLastError(0);
  EXPECT_FALSE(SIDToText(&S, Buf, Len));
  EXPECT_EQ(Len, 88u);
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(SIDToText(&S, Buf, Len));
  EXPECT_STREQ(Buf, "S-1-5-21-1-2-3-500");

  TSID Bad = S;
  Bad.Revision = 2;
  Len = sizeof(Buf);
  EXPECT_FALSE(SIDToText(&Bad, Buf, Len));
  Bad = S;
  // A SID holds at most 15 sub-authorities, so 16 is the first count that must be refused.
  Bad.SubAuthorityCount = 16;
  EXPECT_FALSE(SIDToText(&Bad, Buf, Len));
  EXPECT_FALSE(SIDToText(nullptr, Buf, Len));
  EXPECT_FALSE(TokenUserSIDText(0, Buf, Len)) << "no token, nothing read";
  EXPECT_FALSE(TokenUserSIDText(12345, Buf, Len));
}

// The process user: S-1-5-21, three numbers from the machine id, the user id.
std::string ExpectedSid(uint32_t Uid) {
  // The first 24 hex digits of the machine id are cut into three groups of 8, each one a 32-bit
  // number printed in decimal. The user id is pasted into the script as its last number.
  std::string Out = test::RunPython(
      "import sys\n"
      "for p in ('/etc/machine-id', '/var/lib/dbus/machine-id'):\n"
      "    try:\n"
      "        m = open(p).read().strip(); break\n"
      "    except OSError: pass\n"
      "print('S-1-5-21-%d-%d-%d-%s' % (int(m[0:8], 16), int(m[8:16], 16), int(m[16:24], 16), sys.argv[1] if len(sys.argv) > 1 else '" +
      std::to_string(Uid) + "'))\n");
  if (!Out.empty() && Out.back() == '\n') Out.pop_back();
  return Out;
}

TEST(UserIdentityTest, CurrentUserAndImpersonation) {
  std::string Process;
  CurrentUserSID(Process);
  EXPECT_EQ(Process, ExpectedSid(static_cast<uint32_t>(::geteuid())));

  platform::ImpersonateUserId(4242);
  std::string Impersonated, OtherThread;
  CurrentUserSID(Impersonated);
  // The thread has to run while this one still impersonates, hence the join before RevertToSelf;
  // the join also makes OtherThread ready to be read.
  std::thread T([&] { CurrentUserSID(OtherThread); });
  T.join();
  platform::RevertToSelf();
  EXPECT_EQ(Impersonated, ExpectedSid(4242));
  EXPECT_EQ(OtherThread, Process) << "impersonation belongs to one thread";

  std::string After;
  CurrentUserSID(After);
  EXPECT_EQ(After, Process);
}

}  // namespace
}  // namespace qz
