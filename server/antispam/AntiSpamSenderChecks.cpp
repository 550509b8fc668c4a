// The sender checks (domain, HELO name, SMTP callback) and the Live
// classification.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

#include "base/MimeUnit.h"
#include "base/ServerLogUnit.h"
#include "server/antispam/AntiSpamChecksUnit.h"
#include "server/antispam/CommTouchUnit.h"
#include "server/antispam/DNSCheckUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

// The SMTP port the callback connects to.
constexpr uint16_t kSMTPCallbackPort = 25;
// Atomic because the setter may change the port while callbacks on other threads read it.
std::atomic<uint16_t> CallbackPort{kSMTPCallbackPort};

// Closes a socket descriptor when it goes.
class TSocketGuard {
 public:
  explicit TSocketGuard(int Fd) : FFd(Fd) {}
  ~TSocketGuard() {
    if (FFd >= 0) ::close(FFd);
  }
  // A copied guard would close the descriptor twice, and by then the number may belong to another
  // socket.
  TSocketGuard(const TSocketGuard&) = delete;
  TSocketGuard& operator=(const TSocketGuard&) = delete;

 private:
  int FFd;
};

}  // namespace

namespace test {
void SetSMTPCallbackPort(uint16_t Port) { CallbackPort = Port; }
}  // namespace test

// True means no ground for points: a missing or unusable address and local failures count as true.
// Once the connection attempt is under way, a timeout, a poll error or a socket error gives false.
bool SMTPCallback(const std::string& IP) {
  if (IP.empty()) return true;
  addrinfo Hints{};
  // Numeric flags keep getaddrinfo from asking a name server, which could block.
  Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Found = nullptr;
  if (::getaddrinfo(IP.c_str(), std::to_string(CallbackPort.load()).c_str(), &Hints, &Found) != 0 || !Found)
    return true;
  const addrinfo Target = *Found;
  sockaddr_storage Address{};
  // The address bytes belong to the list freed next, so they are copied out; of Target just the
  // family and the length are used afterwards.
  std::memcpy(&Address, Found->ai_addr, Found->ai_addrlen);
  ::freeaddrinfo(Found);

  // Non-blocking, so that connect returns at once and poll below sets the waiting time.
  const int Fd = ::socket(Target.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) return true;
  TSocketGuard Guard(Fd);
  if (::connect(Fd, reinterpret_cast<const sockaddr*>(&Address), Target.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return true;  // the attempt failed before it went out

  pollfd P{Fd, POLLOUT, 0};
  int Timeout = AntiSpamSettings().SMTPCallbackTimeout;
  // poll takes a negative timeout as waiting without end; 0 merely looks once.
  if (Timeout < 0) Timeout = 0;
  int Ready;
  // A signal restarts the wait with the full timeout.
  do {
    Ready = ::poll(&P, 1, Timeout);
  } while (Ready < 0 && errno == EINTR);
  if (Ready <= 0) return false;
  // Writable also means refused: the socket's error tells.
  int Error = 0;
  socklen_t Len = sizeof(Error);
  if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Len) != 0) return false;
  return Error == 0;
}

// Unlike the body heuristics, these tests leave no detail bits; the result tells whether one of
// them added points.
bool SenderChecks(TSMTPConnection& Conn) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  bool Added = false;
  auto Add = [&](double Score) {
    AddSpamScore(Conn, SpamPoints(Score));
    Added = true;
  };
  TShortString IP;
  if (S.HeloCheck || S.SMTPCallbackCheck) GetRemoteIP(Conn, IP);

  if (S.SenderDomainCheck && !DomainExists(ExtractAddress(Conn.MailFrom, true, false, false)))
    Add(S.SenderDomainScore);
  if (S.HeloCheck && !Conn.HeloName.empty()) {
    std::string First;
    // First starts empty, so a HELO name for which the lookup supplies no address differs from a
    // known client IP and scores.
    ResolveHostAddress(Conn.HeloName, First);
    if (First != IP) Add(S.HeloScore);
  }
  if (S.SMTPCallbackCheck && !SMTPCallback(IP)) Add(S.SMTPCallbackScore);
  return Added;
}

// The result tells whether a classification was obtained, not whether the message is spam.
bool LiveCheck(TSMTPConnection& Conn) {
  const TAntiSpamSettings& S = AntiSpamSettings();
  TShortString IP;
  GetRemoteIP(Conn, IP);
  TCommTouchResult Result;
  if (!CommTouchClassify(S.LiveServer, IP, ExtractAddress(Conn.MailFrom, true, false, false), Conn.FileName, Result,
                         true)) {
    WriteLog(0, 12, "SYSTEM", "Anti-Spam Live error", 1);
    return false;
  }
  switch (Result.SpamClass) {
    case ctSpamConfirmed:
      AddSpamScore(Conn, SpamPoints(S.LiveConfirmedScore));
      Conn.SpamDetails |= sdLiveConfirmed;
      break;
    case ctSpamBulk:
      AddSpamScore(Conn, SpamPoints(S.LiveBulkScore));
      Conn.SpamDetails |= sdLiveBulk;
      break;
    // A suspected message gets no points, whereas a class not named here gets the unknown score.
    case ctSpamSuspected:
      break;
    default:
      AddSpamScore(Conn, SpamPoints(S.LiveUnknownScore));
      break;
  }
  // The virus class reuses the spam scores, and the bits stop the same score being added twice:
  // confirmed spam that is also a virus is charged once, while bulk mail with a virus gets both
  // scores.
  if (Result.VodClass == ctVodVirus && !(Conn.SpamDetails & sdLiveConfirmed)) {
    AddSpamScore(Conn, SpamPoints(S.LiveConfirmedScore));
    Conn.SpamDetails |= sdLiveConfirmed;
  } else if (Result.VodClass == ctVodHigh && !(Conn.SpamDetails & sdLiveBulk)) {
    AddSpamScore(Conn, SpamPoints(S.LiveBulkScore));
    Conn.SpamDetails |= sdLiveBulk;
  }
  // Set after every successful classification, even when no points were added.
  Conn.SpamReasons |= srLive;
  return true;
}

}  // namespace qz
