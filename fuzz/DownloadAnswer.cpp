// Feeds arbitrary bytes as an HTTP answer to the download client's answer
// reader through a socket pair, in receive pieces whose sizes the first input
// byte chooses: the head (status, cookies, Location, framing headers), then
// the body it announces (length, chunks or up to the close), and a relative
// Location resolved against a fixed path.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/DownloadUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // Piece sizes from 1 to 2048 (one receive takes at most 2048 bytes, and a
  // packet longer than a receive would be cut). Bit 0 of the seed marks a
  // HEAD request.
  const unsigned seed = data[0];
  const bool noBody = (seed & 1) != 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::thread writer([&] {
    size_t pos = 0;
    for (unsigned i = 1; pos < input.size(); ++i) {
      size_t piece = seed < 2 ? 2048 : 1 + (seed * i * 7919u) % std::min<unsigned>(seed * 8u, 2048u);
      piece = std::min(piece, input.size() - pos);
      if (write(sv[1], input.data() + pos, piece) <= 0) break;
      pos += piece;
    }
    close(sv[1]);
  });
  {
    qz::TCustomWinSocket socket(sv[0]);
    qz::TDownloadAnswer answer;
    if (qz::ReadDownloadHead(socket, answer)) {
      size_t written = 0;
      bool complete = qz::ReadDownloadBody(socket, answer, noBody, [&](const char*, size_t n) {
        written += n;
        return written <= (1u << 20);
      });
      if (complete && answer.ContentLength >= 0 && !answer.Chunked && !noBody &&
          written != static_cast<size_t>(answer.ContentLength))
        __builtin_trap();  // a complete length-delimited body has exactly its length
      if (!answer.Location.empty() && answer.Location.find("://") == std::string::npos)
        qz::ResolveDownloadLocation("http://host:80", "/a/b/c?q", answer.Location);
    }
  }  // closing the reader's end ends a writer that is still sending
  writer.join();
  return 0;
}
