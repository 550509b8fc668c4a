// Feeds arbitrary bytes as a modem's answer to TGSMDevice::Read and
// ListMessages (the device reads them from a file), and checks: Read takes
// exactly the bytes up to the line end that completes the first final
// result code ("\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CMS ERROR:", "\r\n+CME
// ERROR:"), or all of them; a listing succeeds only with OK and gives
// "<pdu>;<index>" items whose PDU is one line and whose index is a number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "platform/win/Files.h"
#include "server/services/SMSClassUnit.h"

namespace {

namespace pf = qz::platform;

// Where a read of Input stops: after the LF that ends the first final code.
size_t ReplyEnd(const std::string& Input) {
  static const char* const kFinal[] = {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CMS ERROR:", "\r\n+CME ERROR:"};
  size_t end = Input.size();
  for (const char* f : kFinal) {
    size_t at = Input.find(f);
    if (at == std::string::npos) continue;
    size_t lf = Input.find('\n', at + std::char_traits<char>::length(f) - 1);
    if (lf != std::string::npos && lf + 1 < end) end = lf + 1;
  }
  return end;
}

bool Open(qz::TGSMDevice& Device, const std::string& Path) {
  Device.Handle = pf::CreateFileA(Path, pf::GENERIC_READ, pf::FILE_SHARE_READ, pf::OPEN_EXISTING);
  return Device.Handle != pf::INVALID_HANDLE_VALUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string path = qz::fuzz::FuzzFolder("ModemReply") + "reply";
  qz::fuzz::WriteFuzzFile(path, input);

  {
    qz::TGSMDevice device;
    if (!Open(device, path)) std::abort();
    std::string reply;
    device.Read(0, reply);
    if (reply != input.substr(0, ReplyEnd(input)) || device.LastReply != reply || device.ReplyEmpty != reply.empty())
      std::abort();
  }
  {
    qz::TGSMDevice device;
    if (!Open(device, path)) std::abort();
    qz::TStringArray items;
    bool ok = device.ListMessages(items, false);
    if (ok != (input.substr(0, ReplyEnd(input)).find("\r\nOK\r\n") != std::string::npos)) std::abort();
    if (!ok && !items.empty()) std::abort();
    for (const std::string& item : items) {
      size_t semi = item.rfind(';');
      if (semi == std::string::npos || semi == 0 || semi + 1 == item.size()) std::abort();
      if (item.find_first_of("\r\n") != std::string::npos) std::abort();
      if (item.rfind("+CMGL:", 0) == 0) std::abort();
      for (size_t i = semi + 1; i < item.size(); ++i)
        if (item[i] < '0' || item[i] > '9') std::abort();
    }
  }
  return 0;
}
