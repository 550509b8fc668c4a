/*
 * Checks the text list of local IPv4 addresses, first against what iproute2 reports and then
 * against a fixed adapter list. The functions behind it come from iphlpapi.dll, looked up at run
 * time through the platform's library table. The outcome of loading outlasts a single test, so the
 * fixture calls DoneIPHelper before and after each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/IPHelper.h"
#include "platform/dynlib/DynLib.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;

class IPHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { DoneIPHelper(); }
  // Runs even after a failed ASSERT, so a library marked missing does not stay so for later tests.
  void TearDown() override {
    pf::ClearMissingLibraries();
    DoneIPHelper();
  }
};

TEST_F(IPHelperTest, AddressesAgreeWithIproute2) {
  // Per non-loopback interface: its first address (the current one), then
  // every address of its list.
  const std::string expected = test::RunPython(
      "import json, subprocess\n"
      "out = ''\n"
      "for link in sorted(json.loads(subprocess.run(['ip', '-j', '-4', 'addr'], capture_output=True,"
      " check=True).stdout), key=lambda l: l['ifindex']):\n"
      "  if 'LOOPBACK' in link.get('flags', []): continue\n"
      "  addrs = [a['local'] for a in link.get('addr_info', []) if a.get('family') == 'inet']\n"
      "  if addrs: out += addrs[0] + ';' + ''.join(a + ';' for a in addrs)\n"
      "print(out)\n");
  ASSERT_TRUE(LoadIPHelper());
  ASSERT_NE(IPHelperGetNetworkParams(), nullptr);
  std::string text = "stale";
  GetLocalIPAddresses(text);
  // Python's print ends its output with a newline, which the list itself lacks.
  EXPECT_EQ(text + "\n", expected);
  EXPECT_EQ(text.find("127."), std::string::npos);
}

TEST_F(IPHelperTest, MissingLibraryGivesAnEmptyListAndIsNotRetried) {
  pf::SetLibraryMissing("iphlpapi.dll", true);
  EXPECT_FALSE(LoadIPHelper());
  std::string text = "stale";
  GetLocalIPAddresses(text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(IPHelperGetAdaptersInfo(), nullptr);
  pf::SetLibraryMissing("iphlpapi.dll", false);
  EXPECT_FALSE(LoadIPHelper()) << "the library is loaded once";
}

// An adapter list of the stand-in's shape: the current address is the first
// of the list, an empty list reads "0.0.0.0".
pf::DWORD FixedAdapters(pf::IP_ADAPTER_INFO* info, pf::ULONG* size) {
  const pf::ULONG needed = 2 * sizeof(pf::IP_ADAPTER_INFO) + sizeof(pf::IP_ADDR_STRING);
  // The usual two-call protocol: a null or short buffer gets the needed size back, and the caller
  // tries again with enough room.
  if (info == nullptr || *size < needed) {
    *size = needed;
    return pf::ERROR_BUFFER_OVERFLOW;
  }
  // The zeros also end both linked lists and leave the second adapter without a current address.
  std::memset(static_cast<void*>(info), 0, needed);
  // The extra address sits right behind the two adapters, in the caller's buffer, so it lives as
  // long as they do.
  auto* extra = reinterpret_cast<pf::IP_ADDR_STRING*>(info + 2);
  info[0].Next = &info[1];
  std::strcpy(info[0].IpAddressList.IpAddress.String, "10.0.0.1");
  info[0].IpAddressList.Next = extra;
  std::strcpy(extra->IpAddress.String, "10.0.0.2");
  info[0].CurrentIpAddress = &info[0].IpAddressList;
  std::strcpy(info[1].IpAddressList.IpAddress.String, "0.0.0.0");
  return pf::ERROR_SUCCESS;
}

TEST_F(IPHelperTest, CurrentAddressComesFirstAndTwiceAndZeroAddressesAreLeftOut) {
  pf::RegisterBuiltInLibrary("iphlpapi.dll", {{"GetAdaptersInfo", reinterpret_cast<void*>(&FixedAdapters)}});
  std::string text;
  GetLocalIPAddresses(text);
  // The regular table is back before the checks, yet IPHelperGetNetworkParams stays null below
  // because the loaded entries came from the table with only GetAdaptersInfo.
  pf::RegisterBuiltInLibrary("iphlpapi.dll", pf::IpHlpApiEntries());
  EXPECT_EQ(text, "10.0.0.1;10.0.0.1;10.0.0.2;");
  EXPECT_EQ(IPHelperGetNetworkParams(), nullptr) << "an entry the library lacks stays nil";
}

}  // namespace
}  // namespace qz
