// The loopback groupware server: listens on a loopback port, greets each
// connection as a BEEP listener (RFC 3080), offers and performs the TLS
// transport security profile when asked to (OpenSSL server with a
// self-signed certificate made at start), reads command frames on channel 0,
// answers them through the dispatcher from the in-memory store, and records
// every frame it received. Fault switches, settable at any time, make it
// misbehave in the ways a client must survive.
//
// Tests start it in-process (Start, then Port); the program gwserver wraps it.
// Start ignores SIGPIPE for the whole process (writes to closed peers then
// fail with EPIPE instead of ending the process).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/GWCommands.h"
#include "testsupport/GWStore.h"
#include "testsupport/LoopbackListener.h"

namespace qz::gwserver {

// The RFC 3080 URI of the TLS transport security profile.
inline constexpr const char* TLSProfileURI = "http://iana.org/beep/TLS";

// A TLS server context with a fresh self-signed EC certificate for
// "localhost"; nullptr with `error` on failure. The caller frees it with
// SSL_CTX_free (passed as void* to keep OpenSSL out of this header).
void* MakeTLSServerContext(std::string& error);

struct GWServerOptions {
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;      // 0: an ephemeral port
  bool OfferTLS = false;  // name the TLS profile in the greeting and accept its start
  bool Record = true;     // keep every received frame (off for long benchmark runs)
};

// How frames the server writes are spoiled (GWFaults::Malformed).
enum class GWMalformed {
  None,
  SizeNotNumber,  // size field "<n>x"
  NegativeSize,   // size field "-5"
  SizeTooLarge,   // size field 2147483648
  BadTrailer,     // "ENX\r\n" instead of "END\r\n"
  NoLineEnd,      // 70000 bytes without a line feed instead of the frame
};

// What happens to one command (GWFaults::FaultCommand).
enum class GWCommandFault {
  None,
  CloseBefore,  // the connection ends before the command is applied
  CloseAfter,   // the command is applied, then the connection ends unanswered
  Err,          // answered with an "ERR" frame, not applied
  AnswerLate,   // applied; answered only once the client gave up and closed (then the connection ends)
  KillClient,   // applied, then the client process (GWFaults::KillPid) is killed with SIGKILL unanswered
};

struct GWFaults {
  int CloseAfterFrames = -1;   // close a connection once it has written this many frames (0: at accept)
  int AnswerDelayMs = 0;       // wait before each answer to a command
  bool ErrAnswers = false;     // answer every command with an "ERR" frame
  bool ByteAtATime = false;    // write frames one byte per send
  int ByteDelayUs = 100;       // pause between those single bytes
  std::string ExtraFrame;      // not empty: the next frame written is followed, in the same write,
                               // by an "RPY" frame with this body (then cleared)
  bool NoContentType = false;  // answers carry an empty MIME header instead of a content type
  GWMalformed Malformed = GWMalformed::None;  // spoil every frame written from now on
  bool RefuseTLS = false;      // answer the TLS start with an "ERR" frame and stay plain
  bool SilentAfterCommand = false;  // read commands but never answer them
  int FaultCommand = 0;        // > 0: CommandFault hits the command of this number, counted over all
                               // connections from 1 for the first one received after SetFaults
  GWCommandFault CommandFault = GWCommandFault::None;
  std::string FaultCommandName;  // not empty: FaultCommand counts only the commands of this name
  int KillPid = 0;             // the client process that KillClient kills (SetKillPid sets it later)
};

// One frame the server received.
struct GWReceived {
  int Connection = 0;  // 1 for the first accepted connection
  bool OverTLS = false;
  std::string Type;
  int32_t Channel = 0;
  int32_t MsgNo = 0;
  char More = '.';
  int64_t SeqNo = 0;
  int64_t ExpectedSeqNo = 0;  // what RFC 3080 sequencing asks for at this point
  std::string Payload;
  std::string ContentType;
  std::string Body;           // payload without MIME header and trailing CR LF
  bool IsCommand = false;     // a groupware command with five valid Base64 fields
  std::string Command;
  std::array<std::string, 4> Params;
};

class GWServer {
 public:
  explicit GWServer(GWServerOptions options = {});
  ~GWServer();
  GWServer(const GWServer&) = delete;
  GWServer& operator=(const GWServer&) = delete;

  // Binds, listens and starts accepting. False (with `error`) when the port
  // cannot be bound or the TLS context cannot be made.
  bool Start(std::string* error = nullptr);
  // Closes the listener and every connection; waits for their threads.
  void Stop();
  uint16_t Port() const { return FListener.Port(); }
  const GWServerOptions& Options() const { return FOptions; }

  // Register further commands before Start.
  GWDispatcher& Dispatcher() { return FDispatcher; }

  void SetFaults(const GWFaults& faults);
  // Names the client process of KillClient once it is started, keeping the
  // command count of the plan in force.
  void SetKillPid(int pid);
  GWFaults Faults() const;

  std::vector<GWReceived> Received() const;
  std::vector<GWReceived> Commands() const;  // the received frames that were commands
  void ClearReceived();
  // Waits until at least `count` frames were received in total; False after
  // `timeoutMs` (a bound for a broken test, not a timing assumption).
  bool WaitReceived(size_t count, int timeoutMs = 10000) const;
  int Accepted() const;  // connections accepted so far
  // Connections still open on the server's side.
  int OpenConnections() const;
  // Waits until no connection is open on the server's side (each one done
  // with its last command); False after `timeoutMs` (a bound for a broken test).
  bool WaitConnectionsClosed(int timeoutMs = 10000) const;

  // Runs f(store) under the store lock.
  template <class F>
  auto WithStore(F&& f) {
    std::lock_guard<std::mutex> lock(FStoreMutex);
    return f(FStore);
  }

 private:
  friend class GWConnection;
  void Record(GWReceived r);
  bool Sleep(int ms);  // False when stopped meanwhile

  GWServerOptions FOptions;
  GWDispatcher FDispatcher;
  GWStore FStore;
  mutable std::mutex FStoreMutex;

  mutable std::mutex FMutex;  // guards everything below
  mutable std::condition_variable FCond;
  GWFaults FFaults;
  std::vector<GWReceived> FReceived;
  bool FStopping = false;
  int FCommandsSinceFaults = 0;  // commands received since the last SetFaults

  void* FSslCtx = nullptr;  // SSL_CTX*
  LoopbackListener FListener;  // last: stopped first, while the rest still stands
};

}  // namespace qz::gwserver
