// The server's data files as they lie on disk, possibly damaged: the input is
// written as popsmtp.dat, domainshield.dat and an IP list file in a private
// configuration folder, then read (and popsmtp.dat updated) by the address
// checks. The first byte picks the IP asked about.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/AddressCheckUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"

namespace {

const std::string& Folder() { return qz::fuzz::FuzzFolder("qz-fuzz-datafiles"); }

void Write(const std::string& Name, const std::string& Data) {
  std::ofstream(Folder() + Name, std::ios::binary | std::ios::trunc) << Data;
}

size_t FileSize(const std::string& Name) {
  std::ifstream In(Folder() + Name, std::ios::binary | std::ios::ate);
  return In ? static_cast<size_t>(In.tellg()) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ConfigPath = Folder();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* const ips[] = {"10.0.0.1", "192.168.1.20", "127.0.0.1", "2001:db8::1"};
  const std::string ip = size ? ips[data[0] % 4] : ips[0];

  Write("popsmtp.dat", input);
  qz::CheckPopBeforeSmtp(ip, false);
  if (!qz::CheckPopBeforeSmtp(ip, true)) std::abort();
  if (!qz::CheckPopBeforeSmtp(ip, false)) std::abort();  // just recorded: valid
  const size_t after = FileSize("popsmtp.dat");
  // Records are rewritten in place, or one is added over a torn tail (or at the end).
  if (after != input.size() && after != (input.size() / qz::kPopSmtpRecordSize + 1) * qz::kPopSmtpRecordSize)
    std::abort();

  Write("domainshield.dat", input);
  qz::DomainShieldMatch("example.com", ip);
  Write("list.txt", input);
  qz::IPInList(ip, "", Folder() + "list.txt");
  return 0;
}
