// Feeds arbitrary bytes as a Razor2 server's greeting and as its reply: to
// the piece reader whole and split in two at every point (at 64 points
// spread over longer inputs), to the socket reader over a socket pair, and
// to the greeting, catalogue list and check reply parsers. Each result is
// checked against the framing: a greeting is whole at its first LF within
// 4 KiB; a reply is whole when a piece ends it with CR LF "." CR LF within
// 1 MiB, and loses its first and last three characters.
#include <signal.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/StringUnit.h"
#include "platform/win/Clock.h"
#include "server/antispam/Razor2Unit.h"

namespace {

bool EndsFramed(const std::string& Text) {
  return Text.size() >= 5 && Text.compare(Text.size() - 5, 5, "\r\n.\r\n") == 0;
}

// What the piece reader must give for Pieces fed in order.
int32_t Expected(const std::string* Pieces, size_t Count, bool SingleLine, std::string& Text) {
  std::string All;
  for (size_t I = 0; I < Count; ++I) {
    All += Pieces[I];
    if (SingleLine) {
      const size_t Eol = All.find('\n');
      if (Eol != std::string::npos && Eol < qz::Razor2MaxGreeting) {
        Text = qz::Trim(All);
        return 1;
      }
      if (All.size() >= qz::Razor2MaxGreeting) break;
    } else {
      if (All.size() <= qz::Razor2MaxReply && EndsFramed(All)) {
        Text = All.substr(1, All.size() - 4);
        return 1;
      }
      if (All.size() >= qz::Razor2MaxReply) break;
    }
  }
  Text = All.size() >= (SingleLine ? qz::Razor2MaxGreeting : qz::Razor2MaxReply) ? "" : All;
  return Text.empty() && !All.empty() ? -1 : 0;
}

void CheckPieces(const std::string* Pieces, size_t Count, bool SingleLine) {
  std::string Want;
  const int32_t WantState = Expected(Pieces, Count, SingleLine, Want);
  std::string Text;
  int32_t State = 0;
  for (size_t I = 0; I < Count && State == 0; ++I) State = qz::Razor2TakePiece(Text, Pieces[I], SingleLine);
  if (State != WantState || Text != Want) std::abort();
}

void CheckSocket(const std::string& Input, bool SingleLine) {
  int Fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, Fds) != 0) return;
  std::thread Writer([&] {
    size_t Off = 0;
    while (Off < Input.size()) {
      const ssize_t N = ::send(Fds[1], Input.data() + Off, Input.size() - Off, MSG_NOSIGNAL);
      if (N <= 0) break;
      Off += static_cast<size_t>(N);
    }
    ::shutdown(Fds[1], SHUT_WR);
  });
  std::string Text;
  {
    qz::TCustomWinSocket Socket(Fds[0]);
    qz::Razor2ReadReply(Socket, SingleLine, Text, qz::platform::GetTickCount64());
  }
  Writer.join();
  ::close(Fds[1]);
  if (SingleLine && !Text.empty() && qz::Trim(Text) != Text) std::abort();
  if (!SingleLine && Text.size() + 4 > Input.size() && !Text.empty()) std::abort();
}

void CheckParsers(const std::string& Input) {
  int32_t Seed = -1, Separator = -1;
  if (qz::Razor2ParseGreeting(Input, Seed, Separator)) {
    if (Seed < 0 || Separator < 1 || Separator > 255) std::abort();
  } else if (Seed != -1 || Separator != -1) {
    std::abort();
  }
  const qz::TStringArray Hosts = qz::Razor2ParseList(Input);
  if (Hosts.size() > qz::Razor2MaxCatalogs) std::abort();
  for (const std::string& H : Hosts)
    if (H.size() <= 2 || H.find_first_of(" \t\r\n/_") != std::string::npos) std::abort();
  qz::TRazor2_Results Result;
  qz::Razor2ParseCheckReply(Input, {0, 1, 1, 0, 1}, Result);
  qz::Razor2ParseCheckReply(Input, {}, Result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signal(SIGPIPE, SIG_IGN);
  const std::string Input(reinterpret_cast<const char*>(data), size);
  for (bool SingleLine : {true, false}) {
    CheckPieces(&Input, 1, SingleLine);
    const size_t Step = size > 64 ? size / 64 : 1;
    for (size_t Split = 0; Split <= size; Split += Step) {
      const std::string Pieces[2] = {Input.substr(0, Split), Input.substr(Split)};
      CheckPieces(Pieces, 2, SingleLine);
    }
    CheckSocket(Input, SingleLine);
  }
  CheckParsers(Input);
  return 0;
}
