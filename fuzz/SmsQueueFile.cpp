// The SMS gateway's queue files on untrusted bytes: the input is a queue
// file, taken and sent through a modem that cannot be opened. Whatever the
// bytes, the file ends either back in the queue as ".tmp" (the send failed)
// or set aside as ".bad" (no valid PDU): never lost, never left claimed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz/support/FuzzFolder.h"
#include "platform/win/Clock.h"
#include "server/services/SMSGateway.h"

namespace {

namespace fs = std::filesystem;

fs::path WorkDir() { return qz::fuzz::FuzzFolder("qz-fuzz-smsqueue"); }

qz::TSMSGateway& Gateway() {
  // The device's fixed waits pass on the fake clock at once.
  static qz::TSMSGateway* gateway = [] {
    qz::platform::UseFakeClock(qz::platform::kUnixEpochFileTime, 0);
    return new qz::TSMSGateway(qz::SMSGatewayModem, "", (WorkDir() / "no-such-modem").string(), "", "", "",
                               (WorkDir() / "queue").string(), nullptr);
  }();
  return *gateway;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path queue = WorkDir() / "queue";
  std::error_code ec;
  fs::remove_all(queue, ec);
  fs::create_directories(queue);
  {
    std::ofstream f(queue / "input.tmp", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qz::TSMSGateway& gateway = Gateway();
  qz::TSMSStruct sms;
  if (!gateway.TakeQueuedSMS(sms, true)) std::abort();
  const bool handled = gateway.SendQueuedSMS(sms);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(queue)) {
    ++files;
    const std::string name = e.path().filename().string();
    if (name != (handled ? "input.bad" : "input.tmp")) std::abort();
  }
  if (files != 1) std::abort();
  return 0;
}
