/*
 * Runs the server side of BEEP connections, with switches that make it misbehave on purpose. The
 * listener hands each accepted socket to a GWConnection, which greets, then loops: read bytes, cut
 * them into frames, record each frame, dispatch the command and write the answer. FMutex guards
 * the fault plan, the record and the stop flag, while FStoreMutex guards the store during a
 * dispatch. FCond wakes those who wait for frames, for closed connections or for the stop. Stop
 * has to raise its flag before it stops the listener, so that sleeping connections end early.
 */
#include "testsupport/GWServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "testsupport/GWDialogCommands.h"
#include "testsupport/GWRulesCommands.h"
#include "testsupport/GWFolderCommands.h"
#include "testsupport/GWItemReadCommands.h"
#include "testsupport/GWListCommands.h"
#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

const char* const BeepXml = "application/beep+xml";
const char* const CalendarType = "application/norvane-calendar";

// Makes a P-256 key and a certificate signed with that same key. The context takes its own
// references to both, so the local ones are released on success and on failure alike; on failure
// the result is null and `error` is set.
SSL_CTX* MakeServerContext(std::string& error) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* ctx = nullptr;
  bool ok = key && cert;
  if (ok) {
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until seven days ahead, so a clock slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    ctx = SSL_CTX_new(TLS_server_method());
    ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  }
  if (!ok) {
    error = "cannot make the TLS server context";
    if (ctx) SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

void* MakeTLSServerContext(std::string& error) { return MakeServerContext(error); }

namespace {

std::string Greeting(bool offerTLS) {
  if (!offerTLS) return "<greeting />";
  return std::string("<greeting>\r\n   <profile uri='") + TLSProfileURI + "' />\r\n</greeting>";
}

// Replaces the size field (sixth field of the first line) of a built frame.
std::string WithSizeText(const std::string& frame, const std::string& sizeText) {
  // In "RPY 0 3 . 120 14" the last blank before the line end stands right before the size, so
  // everything up to it is kept and only "14" is exchanged.
  size_t eol = frame.find("\r\n");
  size_t sp = frame.rfind(' ', eol);
  return frame.substr(0, sp + 1) + sizeText + frame.substr(eol);
}

std::string Spoil(const std::string& frame, GWMalformed kind) {
  switch (kind) {
    case GWMalformed::None:
      return frame;
    case GWMalformed::SizeNotNumber: {
      size_t eol = frame.find("\r\n");
      size_t sp = frame.rfind(' ', eol);
      return WithSizeText(frame, frame.substr(sp + 1, eol - sp - 1) + "x");
    }
    case GWMalformed::NegativeSize:
      return WithSizeText(frame, "-5");
    case GWMalformed::SizeTooLarge:
      // 2147483648 is 2^31, one more than the largest size RFC 3080 allows.
      return WithSizeText(frame, "2147483648");
    case GWMalformed::BadTrailer:
      // The last five bytes are "END", CR and LF; the payload before them stays intact.
      return frame.substr(0, frame.size() - 5) + "ENX\r\n";
    case GWMalformed::NoLineEnd:
      return std::string(70000, 'A');
  }
  return frame;
}

}  // namespace

// One accepted connection, served on its own thread.
class GWConnection {
 public:
  GWConnection(GWServer& server, int fd, int number) : S(server), Fd(fd), Number(number) {}
  // The socket is released before the notify, because WaitConnectionsClosed looks at the open
  // count again when it wakes. SSL_free comes first and leaves the descriptor open, since
  // SSL_set_fd does not hand over its ownership.
  ~GWConnection() {
    if (Ssl) SSL_free(Ssl);
    S.FListener.Release(Fd);
    { std::lock_guard<std::mutex> lock(S.FMutex); }  // a waiter checks the count under it: no lost wake-up
    S.FCond.notify_all();
  }

  void Serve() {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    State.PeerIP = text;
    // getpeername overwrote the length, so it is set again for the next call.
    len = sizeof a;
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    State.LocalIP = text;
    int one = 1;
    setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Zero has to be tested here, because SendFrame compares its count only after it has written a
    // frame.
    if (S.Faults().CloseAfterFrames == 0) return;
    if (!SendFrame("RPY", 0, BeepXml, Greeting(S.FOptions.OfferTLS && S.FSslCtx))) return;
    FrameReader reader;
    char buf[65536];
    while (true) {
      Frame f;
      std::string error;
      // One read can bring several frames or part of one, so the reader is drained until it asks
      // for more before the socket is read again.
      auto st = reader.Next(f, error);
      if (st == FrameReader::Status::Error) return;
      if (st == FrameReader::Status::NeedMore) {
        ssize_t n = Read(buf, sizeof buf);
        if (n <= 0) return;
        reader.Feed(buf, size_t(n));
        continue;
      }
      if (!Handle(f, reader)) return;
    }
  }

 private:
  // Records one frame and, if it is a "MSG", answers it. False ends the connection. The order of
  // the steps below decides whether a faulted command is applied, answered, both or neither.
  bool Handle(const Frame& f, FrameReader& reader) {
    GWReceived r;
    r.Connection = Number;
    r.OverTLS = Ssl != nullptr;
    r.Type = f.Type;
    r.Channel = f.Channel;
    r.MsgNo = f.MsgNo;
    r.More = f.More;
    r.SeqNo = f.SeqNo;
    // Taken before this payload is added: after a first payload of 40 bytes, the first frame
    // expects 0 and the second 40.
    r.ExpectedSeqNo = SeqIn;
    SeqIn += int64_t(f.Payload.size());
    r.Payload = f.Payload;
    SplitPayload(f.Payload, r.ContentType, r.Body);
    GWCommand cmd;
    bool isStart = f.Type == "MSG" && r.Body.find("<start") != std::string::npos && r.ContentType == BeepXml;
    if (f.Type == "MSG" && !isStart) r.IsCommand = SplitCommand(r.Body, cmd.Name, cmd.Params);
    r.Command = cmd.Name;
    r.Params = cmd.Params;
    // Kept aside because `r` is moved into the record below.
    bool isCommand = r.IsCommand;
    if (S.FOptions.Record) S.Record(std::move(r));
    GWFaults faults;
    int number = 0;
    {
      // The plan is copied and the command counted under one lock, so a SetFaults from another
      // thread falls wholly before or after this command. With FaultCommand 2 and a name set, the
      // second command of that name is hit, whichever connection brings it; a command that is not
      // counted keeps number 0 and matches no fault.
      std::lock_guard<std::mutex> lock(S.FMutex);
      faults = S.FFaults;
      if (isCommand && (faults.FaultCommandName.empty() || faults.FaultCommandName == cmd.Name))
        number = ++S.FCommandsSinceFaults;
    }

    if (f.Type != "MSG") return true;  // the client's greeting and anything else unasked
    // Handled ahead of the command faults, so a TLS start is answered even when commands meet
    // silence.
    if (isStart) return StartTLS(f, reader);
    if (faults.SilentAfterCommand) return true;
    const GWCommandFault fault =
        faults.FaultCommand > 0 && number == faults.FaultCommand ? faults.CommandFault : GWCommandFault::None;
    if (fault == GWCommandFault::CloseBefore) return false;
    GWAnswer answer;
    if (!isCommand) {
      answer = {"<error code='501'>malformed command</error>", true, nullptr};
    } else if (fault == GWCommandFault::Err) {
      answer = {"<error code='550'>refused</error>", true, nullptr};
    } else {
      // Held for the whole dispatch, so commands from different connections are applied one after
      // the other and WithStore sees none half done.
      std::lock_guard<std::mutex> lock(S.FStoreMutex);
      GWContext ctx{S.FStore, State};
      answer = S.FDispatcher.Dispatch(ctx, cmd);
    }
    if (fault == GWCommandFault::CloseAfter) return false;
    if (fault == GWCommandFault::AnswerLate) WaitPeerClosed();
    if (fault == GWCommandFault::KillClient) {
      if (faults.KillPid > 0) ::kill(faults.KillPid, SIGKILL);
      // Keeps this end open until the killed client's end is gone, within the bound of
      // WaitPeerClosed.
      WaitPeerClosed();
      return false;
    }
    // Changes only the frame type: the command has been applied by now and the body stays the
    // dispatcher's.
    if (faults.ErrAnswers) answer.Error = true;
    if (faults.AnswerDelayMs > 0 && !S.Sleep(faults.AnswerDelayMs)) return false;
    const bool sent =
        SendFrame(answer.Error ? "ERR" : "RPY", f.MsgNo, faults.NoContentType ? "" : CalendarType, answer.Text());
    // A late answer is still written after the wait, but the connection ends whatever the write
    // returned.
    return sent && fault != GWCommandFault::AnswerLate;
  }

  // Waits until the client closed its end (or sent something), or the server
  // stops; at most 10 s, a bound for a broken test.
  void WaitPeerClosed() {
    // Up to 1000 rounds of 10 ms each; the stop flag is read in every round, so Stop is not held
    // up for the full bound. POLLRDHUP also reports a client that has shut down only its sending
    // side.
    for (int waited = 0; waited < 10000; waited += 10) {
      {
        std::lock_guard<std::mutex> lock(S.FMutex);
        if (S.FStopping) return;
      }
      pollfd p{Fd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 10) != 0) return;
    }
  }

  // Switches the connection to TLS, or refuses with an "ERR" frame and carries on as before. It
  // refuses while the reader still holds bytes, because those arrived in plain text and would
  // otherwise be taken for part of the encrypted session.
  bool StartTLS(const Frame& f, FrameReader& reader) {
    std::string profile = std::string("<profile uri='") + TLSProfileURI + "'";
    if (!S.FSslCtx || Ssl || S.Faults().RefuseTLS || reader.Buffered() != 0)
      return SendFrame("ERR", f.MsgNo, BeepXml, "<error code='501'>TLS not available</error>");
    if (!SendFrame("RPY", f.MsgNo, BeepXml, profile + "><![CDATA[<proceed />]]></profile>")) return false;
    // Set only after the "proceed" reply went out, since Read and WriteAll use TLS as soon as Ssl
    // is not null.
    Ssl = SSL_new(static_cast<SSL_CTX*>(S.FSslCtx));
    SSL_set_fd(Ssl, Fd);
    if (SSL_accept(Ssl) != 1) return false;
    // The session starts afresh after the handshake: both sequence counts return to 0 and a new
    // greeting follows, this time without the TLS profile.
    SeqIn = 0;
    SeqOut = 0;
    return SendFrame("RPY", 0, BeepXml, Greeting(false));
  }

  // Zero or less means closed or failed, and Serve ends the connection on either.
  ssize_t Read(char* buf, size_t len) {
    if (Ssl) return SSL_read(Ssl, buf, int(len));
    while (true) {
      ssize_t n = ::recv(Fd, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // Loops because a send may take only part of the bytes. SSL_write counts in int, hence the cap
  // on one call; it has no counterpart to MSG_NOSIGNAL, so the TLS path relies on Start having
  // ignored SIGPIPE.
  bool WriteAll(const char* p, size_t len) {
    while (len > 0) {
      ssize_t n;
      if (Ssl) {
        n = SSL_write(Ssl, p, int(std::min<size_t>(len, 1 << 30)));
      } else {
        n = ::send(Fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      p += n;
      len -= size_t(n);
    }
    return true;
  }

  // Writes one frame (plus faults); False when the connection is to end.
  bool SendFrame(const std::string& type, int32_t msgNo, const std::string& contentType, const std::string& body) {
    std::string mime = contentType.empty() ? "\r\n" : "Content-Type: " + contentType + "\r\n\r\n";
    // The 2 is the CR LF between body and "END", which counts as payload. The plain greeting has a
    // 38-byte header and a 12-byte body, so its first line reads "RPY 0 0 . 0 52" and the next
    // frame starts at sequence 52.
    size_t payloadSize = mime.size() + body.size() + 2;
    std::string head = type + " 0 " + std::to_string(msgNo) + " . " + std::to_string(SeqOut) + " " +
                       std::to_string(payloadSize) + "\r\n" + mime;
    SeqOut += int64_t(payloadSize);
    GWFaults faults;
    {
      // Copied and cleared under one lock, so a single frame on a single connection carries the
      // extra one.
      std::lock_guard<std::mutex> lock(S.FMutex);
      faults = S.FFaults;
      S.FFaults.ExtraFrame.clear();
    }
    bool ok = true;
    bool plain = faults.Malformed == GWMalformed::None && faults.ExtraFrame.empty() && !faults.ByteAtATime;
    if (plain && body.size() > 65536) {
      // A long body is written as it stands, without copying it into the frame.
      ok = WriteAll(head.data(), head.size()) && WriteAll(body.data(), body.size()) && WriteAll("\r\nEND\r\n", 7);
    } else {
      std::string data = head + body + "\r\nEND\r\n";
      if (faults.Malformed != GWMalformed::None) data = Spoil(data, faults.Malformed);
      if (!faults.ExtraFrame.empty()) {
        std::string extra = MimePayload(CalendarType, faults.ExtraFrame);
        // SeqOut already counts the frame before, so the extra frame carries on the sequence.
        data += BuildFrame("RPY", 0, 0, '.', SeqOut, extra);
        SeqOut += int64_t(extra.size());
      }
      if (faults.ByteAtATime) {
        for (size_t i = 0; ok && i < data.size(); ++i) {
          ok = WriteAll(data.data() + i, 1);
          if (faults.ByteDelayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(faults.ByteDelayUs));
        }
      } else {
        ok = WriteAll(data.data(), data.size());
      }
    }
    ++FramesSent;
    // Counted per connection and including the greeting: with 1 the connection ends right after
    // it. An extra frame adds nothing to the count.
    if (faults.CloseAfterFrames >= 0 && FramesSent >= faults.CloseAfterFrames) return false;
    return ok;
  }

  GWServer& S;
  int Fd;
  int Number;
  SSL* Ssl = nullptr;
  int64_t SeqIn = 0;
  int64_t SeqOut = 0;
  int FramesSent = 0;
  GWConnectionState State;
};

// The connection object lives on the stack of the listener's callback, so its destructor runs as
// soon as Serve returns. The rules commands are registered last because they wrap a command of the
// dialog commands.
GWServer::GWServer(GWServerOptions options)
    : FOptions(std::move(options)), FListener([this](int fd, int number) {
        GWConnection c(*this, fd, number);
        c.Serve();
      }) {
  RegisterAllCommands(FDispatcher);
  RegisterItemReadCommands(FDispatcher);
  RegisterFolderCommands(FDispatcher);
  RegisterListCommands(FDispatcher);
  RegisterDialogCommands(FDispatcher);
  RegisterRulesCommands(FDispatcher);
}

// Stop waits for the connection threads, so none still uses the context when it is freed.
GWServer::~GWServer() {
  Stop();
  if (FSslCtx) SSL_CTX_free(static_cast<SSL_CTX*>(FSslCtx));
}

bool GWServer::Start(std::string* error) {
  std::string err;
  signal(SIGPIPE, SIG_IGN);
  if (FOptions.OfferTLS && !FSslCtx) {
    FSslCtx = MakeServerContext(err);
    if (!FSslCtx) {
      if (error) *error = err;
      return false;
    }
  }
  // Cleared before the listener starts; left true after an earlier Stop, it would cut short the
  // answer delays of new connections.
  FStopping = false;
  if (!FListener.Start(FOptions.Host, FOptions.Port, 64, true, &err)) {
    if (error) *error = err;
    return false;
  }
  return true;
}

void GWServer::Stop() {
  if (!FListener.Listening()) return;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FStopping = true;
  }
  // Wakes connections inside Sleep, which would otherwise keep the listener's Stop waiting for
  // their whole delay.
  FCond.notify_all();
  FListener.Stop();
}

// Replaces the whole plan and starts the command count again, so FaultCommand 1 means the next
// matching command.
void GWServer::SetFaults(const GWFaults& faults) {
  std::lock_guard<std::mutex> lock(FMutex);
  FFaults = faults;
  FCommandsSinceFaults = 0;
}

void GWServer::SetKillPid(int pid) {
  std::lock_guard<std::mutex> lock(FMutex);
  FFaults.KillPid = pid;
}

GWFaults GWServer::Faults() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FFaults;
}

void GWServer::Record(GWReceived r) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FReceived.push_back(std::move(r));
  }
  FCond.notify_all();
}

std::vector<GWReceived> GWServer::Received() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FReceived;
}

std::vector<GWReceived> GWServer::Commands() const {
  std::lock_guard<std::mutex> lock(FMutex);
  std::vector<GWReceived> out;
  for (const auto& r : FReceived)
    if (r.IsCommand) out.push_back(r);
  return out;
}

void GWServer::ClearReceived() {
  std::lock_guard<std::mutex> lock(FMutex);
  FReceived.clear();
}

// Counts recorded frames of every type, the client's greeting included. Nothing is counted with
// the Record option off, and ClearReceived takes the count back to zero.
bool GWServer::WaitReceived(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(FMutex);
  return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FReceived.size() >= count; });
}

int GWServer::Accepted() const { return FListener.Accepted(); }

int GWServer::OpenConnections() const { return FListener.OpenCount(); }

bool GWServer::WaitConnectionsClosed(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(FMutex);
  return FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FListener.OpenCount() == 0; });
}

// Other events notify FCond too; the predicate lets only the stop flag end the wait early.
bool GWServer::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(FMutex);
  return !FCond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FStopping; });
}

}  // namespace qz::gwserver
