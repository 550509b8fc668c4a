// Feeds arbitrary bytes to BEEPReadFrame through a socket pair, in receive
// pieces whose sizes the first input byte chooses, and splits every frame
// read with SplitBEEPFrame.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sync/BeepUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  qz::BEEPReadTimeoutMs = 2000;  // the writer closes its end; no read waits that long
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Piece sizes from 1 to 2048 (one receive takes at most 2048 bytes, and a
  // packet longer than a receive would be cut).
  const unsigned seed = data[0];
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::thread writer([&] {
    size_t pos = 0;
    for (unsigned i = 1; pos < input.size(); ++i) {
      size_t piece = seed == 0 ? 2048 : 1 + (seed * i * 7919u) % std::min<unsigned>(seed * 8u, 2048u);
      piece = std::min(piece, input.size() - pos);
      if (write(sv[1], input.data() + pos, piece) <= 0) break;
      pos += piece;
    }
    close(sv[1]);
  });
  {
    qz::TBEEPSession session;
    session.Socket = std::make_unique<qz::TCustomWinSocket>(sv[0]);
    std::string frame, type, contentType;
    while (qz::BEEPReadFrame(session, frame)) {
      qz::SplitBEEPFrame(frame, type, contentType);
    }
  }
  writer.join();
  return 0;
}
