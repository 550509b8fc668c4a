// Feeds arbitrary bytes as a service's reply to TPipe::ReadMessage through
// an anonymous pipe, whole and split in two at every point (at 64 points
// spread over longer inputs), and checks each result against the reply
// layout: a 32-bit length L, then L bytes; L below 1 is an empty reply, L
// over 16 MiB is refused, fewer bytes than L fail.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/ServiceCommandUnit.h"
#include "platform/win/Files.h"
#include "platform/win/Processes.h"

namespace {

namespace pf = qz::platform;

void Check(const std::string& input, size_t split) {
  pf::HANDLE rd = 0, wr = 0;
  if (!pf::CreatePipe(rd, wr)) return;
  std::thread writer([&] {
    pf::DWORD n = 0;
    if (split > 0) pf::WriteFile(wr, input.data(), static_cast<pf::DWORD>(split), n);
    if (input.size() > split)
      pf::WriteFile(wr, input.data() + split, static_cast<pf::DWORD>(input.size() - split), n);
    pf::CloseHandle(wr);
  });
  std::string text = "stale";
  bool ok;
  {
    qz::TPipe pipe;
    pipe.ReadHandle = rd;  // closed by the pipe object
    ok = pipe.ReadMessage(text);
  }
  writer.join();

  bool wantOk = false;
  std::string want;
  if (input.size() >= 4) {
    auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(input[i])); };
    int32_t length = static_cast<int32_t>(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
    if (length < 1) {
      wantOk = true;
    } else if (length <= qz::MaxPipeMessage && input.size() - 4 >= static_cast<size_t>(length)) {
      wantOk = true;
      want = input.substr(4, static_cast<size_t>(length));
    }
  }
  if (ok != wantOk || text != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signal(SIGPIPE, SIG_IGN);  // the reader may stop before the writer is done
  qz::PipeTimeout = 5000;  // the writer closes its end; no read waits that long
  std::string input(reinterpret_cast<const char*>(data), size);
  Check(input, size);
  if (size <= 256) {
    for (size_t split = 0; split < size; ++split) Check(input, split);
  } else {
    for (size_t i = 0; i < 64; ++i) Check(input, size * i / 64);
  }
  return 0;
}
