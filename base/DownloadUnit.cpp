/*
 * Fetches an http or https URL over a socket, follows redirects and returns the body as text or as
 * the name of a temporary file. DownloadURL repeats RunHop, which connects or reuses the caller's
 * connection, sends the request and has ReadDownloadHead and then ReadDownloadBody parse the
 * answer into a TOutput. The two readers share the answer's Pending buffer, so the head must be
 * read first. A caller's TDownloadURLInfo keeps the connection and TLS context between calls,
 * while cookies and credentials for redirects live in a TState for one call. A failed download
 * leaves Result empty.
 */
#include "base/DownloadUnit.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/Base64.h"
#include "base/DateUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Clock.h"

namespace qz {

namespace {

// Module-wide count of requests (redirects included); it names temporary files.
std::atomic<int32_t> DownloadCounter{0};

constexpr int32_t PieceSize = 2048;
// Real time of one wait slice; the read time-out itself runs on the tick count.
constexpr uint32_t WaitSlice = 50;
constexpr size_t MaxChunkLine = 1024;
// Fifteen hex digits are 60 bits, so a chunk size built up in a uint64_t cannot overflow.
constexpr size_t MaxChunkDigits = 15;
constexpr int MaxNameAttempts = 16;

// Data means at least one byte was appended. Closed counts as success only for a body delimited by
// the end of the connection; the other readers treat it like Failed.
enum class TPiece { Data, Closed, Failed };

// Waits until the socket has data, at most until Deadline on the tick count.
bool WaitData(TCustomWinSocket& Socket, uint64_t Deadline) {
  for (;;) {
    if (!Socket.Connected) return false;
    if (Socket.WaitReadable(WaitSlice)) return true;
    // Checked after the wait, so one slice is spent even when the deadline has already passed, and
    // the time-out may overrun by about a slice.
    if (platform::GetTickCount64() >= Deadline) return false;
  }
}

// Receives one piece of up to PieceSize bytes, appended to Buffer. Closed is
// an orderly end: FIN on a plain connection, the peer's close_notify under TLS.
TPiece ReadPiece(TCustomWinSocket& Socket, std::string& Buffer) {
  // The time-out covers one piece, not the whole download: a new deadline starts with the next
  // call.
  const uint64_t Deadline = platform::GetTickCount64() + DownloadReadTimeout;
  char Buf[PieceSize];
  for (;;) {
    if (!WaitData(Socket, Deadline)) return TPiece::Failed;
    if (Socket.SSL == nullptr) {
      int32_t N = platform::recv(Socket.Handle, Buf, PieceSize, 0);
      if (N > 0) {
        Buffer.append(Buf, static_cast<size_t>(N));
        return TPiece::Data;
      }
      if (N == 0) return TPiece::Closed;
      if (platform::WSAGetLastError() == platform::WSAEINTR) continue;
      return TPiece::Failed;
    }
    // Without blocking: a record that is not complete yet, or one that
    // carries no data, sends us back to waiting within the same deadline.
    uint32_t Flag = 1;
    if (Socket.Blocking) platform::ioctlsocket(Socket.Handle, platform::WS_FIONBIO, &Flag);
    bool Retry = false;
    int32_t N = TLSReadAvailable(Socket.SSL, Buf, PieceSize, Retry);
    // Put back before the result is looked at, so that the returns below leave the socket in the
    // mode it was found in.
    if (Socket.Blocking) {
      Flag = 0;
      platform::ioctlsocket(Socket.Handle, platform::WS_FIONBIO, &Flag);
    }
    if (N > 0) {
      Buffer.append(Buf, static_cast<size_t>(N));
      return TPiece::Data;
    }
    // Neither data nor a retry: the session is over. A connection cut without close_notify must
    // not pass for the orderly end of a body that has no announced length.
    if (!Retry)
      return (SSL_get_shutdown(Socket.SSL) & SSL_RECEIVED_SHUTDOWN) != 0 ? TPiece::Closed : TPiece::Failed;
    // The library wants more bytes from the socket itself (what it holds is
    // only part of a record), so wait on the socket, not on the session.
    while (WaitSocketRead(Socket.Handle, WaitSlice) <= 0)
      if (platform::GetTickCount64() >= Deadline || !Socket.Connected) return TPiece::Failed;
  }
}

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

std::string TrimSpaces(const std::string& Text) {
  size_t B = 0, E = Text.size();
  while (B < E && IsBlank(Text[B])) ++B;
  while (E > B && IsBlank(Text[E - 1])) --E;
  return Text.substr(B, E - B);
}

bool AllDigits(const std::string& Text) {
  // Refusing empty text here means std::stoi and std::stoll get at least one digit from the
  // callers.
  if (Text.empty()) return false;
  for (char C : Text)
    if (C < '0' || C > '9') return false;
  return true;
}

// The code of a status line "HTTP/x.y NNN ..."; 0 when it is not one.
int32_t StatusCode(const std::string& Line) {
  std::string L = platform::LowerCase(Line);
  if (L.compare(0, 5, "http/") != 0) return 0;
  size_t Sp = L.find(' ');
  // For "HTTP/1.1 200 OK" Sp is 8, the code is at 9 to 11 and position 12 must be a space.
  // "HTTP/1.1 200" without a reason passes too; "HTTP/1.1 20" is too short and gives 0.
  if (Sp == std::string::npos || Sp + 4 > L.size()) return 0;
  std::string Code = L.substr(Sp + 1, 3);
  if (!AllDigits(Code) || (Sp + 4 < L.size() && L[Sp + 4] != ' ')) return 0;
  return std::stoi(Code);
}

// Bytes that may not stand in a request line or a Host value.
bool HasUnsafeBytes(const std::string& Text) {
  // CR and LF fall under 0x20; either would end the line early and turn the rest into another
  // header. The unsigned type keeps bytes from 0x80 up from comparing as negative.
  for (unsigned char C : Text)
    if (C <= 0x20 || C == 0x7F) return true;
  return false;
}

bool IsTokenChar(unsigned char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') ||
         std::string("!#$%&'*+-.^_`|~").find(static_cast<char>(C)) != std::string::npos;
}

// Prefix must be given in lower case, since only Text is lowered before the comparison.
bool StartsWithNoCase(const std::string& Text, const std::string& Prefix) {
  return Text.size() >= Prefix.size() && platform::LowerCase(Text.substr(0, Prefix.size())) == Prefix;
}

// One URL taken apart.
struct TTarget {
  bool Https = false;
  std::string Path;          // from the first "/" of the authority on
  std::string IP, Host;      // as ParseHostPort gives them
  uint16_t Port = 0;
  bool HasUser = false;
  std::string User, Password;
  std::string HostText;      // the host or IP as it goes into a Host line or a URL
  std::string HostLine;      // HostText, with ":" and the port when not the scheme's default
  std::string Origin;        // "scheme://host:port", host lower-cased: where credentials may go
  std::string Authority;     // "scheme://host:port" as the URL gave the host
};

// Expects a freshly made T: Https is set for an https URL but not cleared for an http one. On
// false, T may be partly filled.
bool ParseTarget(const std::string& URL, TTarget& T) {
  std::string Rest;
  if (StartsWithNoCase(URL, "https://")) {
    T.Https = true;
    Rest = URL.substr(8);
  } else if (StartsWithNoCase(URL, "http://")) {
    Rest = URL.substr(7);
  } else {
    return false;
  }
  if (Rest.find('/') == std::string::npos) Rest += "/";
  size_t Slash = Rest.find('/');
  T.Path = Rest.substr(Slash);
  std::string HostPart = Rest.substr(0, Slash);
  // The last "@" divides, so "bob:p@q@host" gives the user part "bob:p@q" and the host "host".
  size_t At = HostPart.rfind('@');
  if (At != std::string::npos) {
    std::string UserInfo = HostPart.substr(0, At);
    HostPart.erase(0, At + 1);
    size_t Colon = UserInfo.find(':');
    T.User = UserInfo.substr(0, Colon);
    if (Colon != std::string::npos) {
      T.Password = UserInfo.substr(Colon + 1);
      T.Password = T.Password.substr(0, T.Password.find(':'));
    }
    // Decoded after the split, so that an escaped "@" or ":" cannot move the borders between user,
    // password and host.
    if (T.User.find('%') != std::string::npos) T.User = URLDecodeText(T.User, true);
    if (T.Password.find('%') != std::string::npos) T.Password = URLDecodeText(T.Password, true);
    T.HasUser = !T.User.empty();
  }
  // Decoding comes before the checks, so an escaped line break or slash in the host is refused
  // just like a plain one.
  if (HostPart.find('%') != std::string::npos) HostPart = URLDecodeText(HostPart, true);
  if (HostPart.empty() || HasUnsafeBytes(HostPart) || HostPart.find_first_of("/@?#") != std::string::npos ||
      HasUnsafeBytes(T.Path))
    return false;
  ParseHostPort(HostPart, T.Https ? 443 : 80, T.IP, T.Host, T.Port);
  if (T.Port == 0 || (T.IP.empty() && T.Host.empty())) return false;
  T.HostText = T.Host.empty() ? T.IP : T.Host;
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port: "::1" with port 8080 becomes "[::1]:8080".
  if (T.HostText.find(':') != std::string::npos) T.HostText = "[" + T.HostText + "]";
  T.HostLine = T.HostText;
  if (T.Port != (T.Https ? 443 : 80)) T.HostLine += ":" + std::to_string(T.Port);
  const std::string Scheme = T.Https ? "https://" : "http://";
  T.Authority = Scheme + T.HostText + ":" + std::to_string(T.Port);
  T.Origin = Scheme + platform::LowerCase(T.HostText) + ":" + std::to_string(T.Port);
  return true;
}

// A header line the client made itself, bound to the origin it belongs to.
struct TScopedHeader {
  std::string Origin;
  std::string Line;  // ends with "\r\n"
};

// Local time to the second plus the number in hex, padded to four digits. The name may still be
// taken, for instance by another process; TOutput::Open settles that.
std::string TempFileName(int32_t Number) {
  platform::SYSTEMTIME St;
  platform::GetLocalTime(St);
  char Stamp[32];
  std::snprintf(Stamp, sizeof(Stamp), "%04u%02u%02u%02u%02u%02u", St.wYear, St.wMonth, St.wDay, St.wHour,
                St.wMinute, St.wSecond);
  return std::string(GetTempDir(false, true)) + Stamp + PadLeftTo(IntToHexText(Number, false), 4, '0', true) +
         ".tmp";
}

// The body's destination: a string, or a temporary file made exclusively and
// removed again unless the download is committed.
class TOutput {
 public:
  TOutput(bool ToString, int32_t Number) : FToString(ToString), FNumber(Number) {}
  ~TOutput() { Discard(); }
  // A copy would close the same descriptor and delete the same file a second time.
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  bool Open() {
    if (FToString) return true;
    std::string Dir = GetTempDir(false, true);
    if (!ForceDirs(Dir, true)) return false;
    for (int I = 0; I < MaxNameAttempts; ++I) {
      // The first try uses the request's own number; later ones draw new numbers from the shared
      // counter.
      std::string Name = TempFileName(I == 0 ? FNumber : ++DownloadCounter);
      // O_EXCL makes the call fail on an existing name, a symbolic link included, instead of
      // writing through it. Mode 0600 keeps other users out.
      FFile = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (FFile >= 0) {
        // Set only once the file is ours, so that Discard does not delete a file somebody else
        // made.
        FName = Name;
        return true;
      }
      // Just a taken name is worth another try; other errors would not go away with a new number.
      if (errno != EEXIST) return false;
    }
    return false;
  }

  bool Write(const char* Data, size_t Size) {
    if (FToString) {
      FText.append(Data, Size);
      return true;
    }
    while (Size > 0) {
      // A write may take fewer bytes than asked, so the loop goes on with the remainder. Zero
      // counts as failure, which prevents an endless loop.
      ssize_t N = ::write(FFile, Data, Size);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) return false;
      Data += N;
      Size -= static_cast<size_t>(N);
    }
    return true;
  }

  // The result text; the file stays.
  bool Commit(std::string& Result) {
    if (FToString) {
      Result = std::move(FText);
      return true;
    }
    int F = FFile;
    // Given up before the close, so that Discard does not close the descriptor again, whether or
    // not the close succeeds.
    FFile = -1;
    // A close can report a write error that was held back until then; such a file is removed and
    // the download fails.
    if (::close(F) != 0) {
      ::unlink(FName.c_str());
      FName.clear();
      return false;
    }
    Result = FName;
    // Forgetting the name hands the file over to the caller; otherwise the destructor would delete
    // it.
    FName.clear();
    return true;
  }

 private:
  void Discard() {
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
    if (!FName.empty()) ::unlink(FName.c_str());
    FName.clear();
  }

  bool FToString;
  int32_t FNumber;
  int FFile = -1;
  std::string FName;
  std::string FText;
};

struct TContextFree {
  void operator()(SSL_CTX* C) const { SSL_CTX_free(C); }
};

// A client context that verifies the server's chain against the trust store;
// the host name is checked per session (StartSSL).
TSSLContext NewVerifyingContext() {
  TSSLContext Ctx = nullptr;
  if (!CreateSSLContext(2, Ctx, "", false, "", "")) return nullptr;
  if (SSL_CTX_set_default_verify_paths(Ctx) != 1) {
    // Empties the thread's OpenSSL error queue, because a leftover entry could mislead the error
    // check of a later TLS call.
    ERR_clear_error();
    SSL_CTX_free(Ctx);
    return nullptr;
  }
  // On the client side this makes the handshake fail when the server's chain does not verify.
  SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, nullptr);
  return Ctx;
}

enum class THop { Done, Redirect, Failed };

struct TState {
  std::vector<TScopedHeader> Scoped;
};

// One request and its answer. On Redirect, Next holds the next URL.
THop RunHop(const std::string& URL, int32_t Number, bool IncludeHeaders, const std::string& Request,
            const std::string& ExtraHeaders, const std::string& Proxy, TDownloadURLInfo* Info, bool ToString,
            int64_t MaxBody, TState& State, std::string& Result, std::string& Next) {
  TTarget T;
  if (!ParseTarget(URL, T)) return THop::Failed;
  // A proxy would carry an https request in clear text on our side.
  if (!Proxy.empty() && T.Https) return THop::Failed;

  // Where the connection goes.
  std::string ConnIP, ConnHost, HostLine, RequestTarget, ConnKey;
  uint16_t ConnPort = 0;
  if (Proxy.empty()) {
    ConnIP = T.IP;
    ConnHost = T.Host;
    ConnPort = T.Port;
    HostLine = T.HostLine;
    RequestTarget = T.Path;
    ConnKey = T.Origin;
  } else {
    std::string ProxyPart = Proxy.find('%') != std::string::npos ? URLDecodeText(Proxy, true) : Proxy;
    // Through a proxy the whole URL becomes the request target, so its raw text is checked as
    // well; ParseTarget looked at the decoded host and the path.
    if (HasUnsafeBytes(ProxyPart) || HasUnsafeBytes(URL)) return THop::Failed;
    ParseHostPort(ProxyPart, 80, ConnIP, ConnHost, ConnPort);
    if (ConnPort == 0 || (ConnIP.empty() && ConnHost.empty())) return THop::Failed;
    HostLine = HostFromURL(URL);
    RequestTarget = URL;
    // The prefix keeps a connection to a proxy apart from a direct one to the same host and port.
    // The target is not part of the key, so one proxy connection can serve different hosts.
    ConnKey = "proxy://" + platform::LowerCase(ConnHost.empty() ? ConnIP : ConnHost) + ":" + std::to_string(ConnPort);
  }

  // The request: method line, body.
  std::string Method = "GET", Body;
  if (!Request.empty()) {
    // The first line of Request is the method and the rest is the body: "POST\na=1" gives the
    // method "POST" and the body "a=1".
    size_t Lf = Request.find('\n');
    Method = Request.substr(0, Lf);
    if (!Method.empty() && Method.back() == '\r') Method.pop_back();
    if (Lf != std::string::npos) Body = Request.substr(Lf + 1);
  }
  if (Method.empty()) return THop::Failed;
  for (unsigned char C : Method)
    if (!IsTokenChar(C)) return THop::Failed;
  // The answer to HEAD has no body even when it announces a length; waiting for one would run into
  // the time-out.
  const bool NoBody = Method == "HEAD";

  if (T.HasUser && Proxy.empty()) {
    // An earlier Authorization line for this origin is replaced, so a redirect that names a user
    // again does not send two of them.
    std::erase_if(State.Scoped, [&](const TScopedHeader& H) {
      return H.Origin == T.Origin && H.Line.compare(0, 14, "Authorization:") == 0;
    });
    State.Scoped.push_back(
        {T.Origin, "Authorization: Basic " + Base64Encode(T.User + ":" + T.Password) + "\r\n"});
  }

  // The connection: the caller's when it goes to the same place, else a new one.
  std::unique_ptr<TCustomWinSocket> OwnSocket;
  std::unique_ptr<SSL_CTX, TContextFree> OwnContext;
  TCustomWinSocket* Socket;
  if (Info != nullptr) {
    // An open connection is reused only for the same key; scheme, host and port are all part of it
    // for direct connections.
    if (Info->Socket && Info->Socket->Connected && Info->ConnectedTo != ConnKey) Info->Socket->Close();
    if (!Info->Socket) Info->Socket = std::make_unique<TCustomWinSocket>();
    Socket = Info->Socket.get();
  } else {
    OwnSocket = std::make_unique<TCustomWinSocket>();
    Socket = OwnSocket.get();
  }
  // The failing returns from here on go through Drop: a half-used connection could hand leftover
  // bytes to the next request as its answer.
  auto Drop = [&] {
    if (Socket->Connected) Socket->Close();
    if (Info != nullptr) Info->ConnectedTo.clear();
  };
  if (!Socket->Connected) {
    if (Info != nullptr) Info->ConnectedTo.clear();
    if (Socket->Connect(ConnHost, ConnIP, ConnPort) != 0 || !Socket->Connected) {
      Drop();
      return THop::Failed;
    }
    if (Info != nullptr) Info->ConnectedTo = ConnKey;
    if (T.Https) {
      TSSLContext Ctx = Info != nullptr ? Info->SSLContext : nullptr;
      if (Ctx == nullptr) {
        Ctx = NewVerifyingContext();
        if (Ctx == nullptr) {
          Drop();
          return THop::Failed;
        }
        // With Info the context is kept for later connections and freed by Release; without it, it
        // lasts as long as this call.
        if (Info != nullptr)
          Info->SSLContext = Ctx;
        else
          OwnContext.reset(Ctx);
      }
      if (Socket->StartSSL(Ctx) < 1) {
        Drop();
        return THop::Failed;
      }
    }
  }

  // ExtraHeaders must end with "\r\n" unless empty. No Content-Length is added here, so a request
  // with a body has to bring its own.
  std::string Head = Method + " " + RequestTarget + " HTTP/1.1\r\nHost: " + HostLine + "\r\n" + ExtraHeaders;
  for (const TScopedHeader& H : State.Scoped)
    if (H.Origin == T.Origin) Head += H.Line;
  Head += "\r\n";
  if (!Socket->SendAll(Head.data(), static_cast<int32_t>(Head.size())) ||
      (!Body.empty() && !Socket->SendAll(Body.data(), static_cast<int32_t>(Body.size())))) {
    Drop();
    return THop::Failed;
  }

  TDownloadAnswer Answer;
  if (!ReadDownloadHead(*Socket, Answer)) {
    Drop();
    return THop::Failed;
  }
  if (!Answer.Cookies.empty()) {
    State.Scoped.push_back({T.Origin, "Cookie: " + Answer.Cookies + "\r\n"});
    if (Info != nullptr) Info->Cookies = Answer.Cookies;
  }

  if (Answer.Status == 200) {
    // A body announced longer than the caller takes is refused before
    // anything is written; one that grows past it on the way is cut off.
    if (MaxBody >= 0 && !NoBody && Answer.ContentLength > MaxBody) {
      Drop();
      return THop::Failed;
    }
    TOutput Out(ToString, Number);
    if (!Out.Open()) {
      Drop();
      return THop::Failed;
    }
    bool Ok = !IncludeHeaders || Out.Write(Answer.Head.data(), Answer.Head.size());
    // Counts body bytes without chunk framing or the copied head. With MaxBody 10, pieces of 6 and
    // 5 bytes make 11: the second is refused unwritten and the whole download fails.
    uint64_t BodySize = 0;
    Ok = Ok && ReadDownloadBody(*Socket, Answer, NoBody, [&](const char* Data, size_t Size) {
           BodySize += Size;
           if (MaxBody >= 0 && BodySize > static_cast<uint64_t>(MaxBody)) return false;
           return Out.Write(Data, Size);
         });
    if (!Ok || !Out.Commit(Result)) {
      Drop();
      return THop::Failed;
    }
    if (Info != nullptr) {
      Info->Success = true;
      // The connection stays open for the next call only if nothing is left over behind this
      // answer.
      if (!Answer.EndsClean) Drop();
    }
    return THop::Done;
  }

  // Whatever follows a redirect or an error answer is not read: the
  // connection cannot carry another request.
  Drop();
  // Other statuses, 303, 307 and 308 included, count as failure. The next hop sends the same
  // method and body again.
  if ((Answer.Status == 301 || Answer.Status == 302) && !Answer.Location.empty()) {
    if (Answer.Location.find("://") != std::string::npos)
      Next = Answer.Location;
    else
      Next = ResolveDownloadLocation(T.Authority, T.Path, Answer.Location);
    // A redirect may not lead from https down to http.
    if (T.Https && !StartsWithNoCase(Next, "https://")) return THop::Failed;
    return THop::Redirect;
  }
  return THop::Failed;
}

}  // namespace

// ---- TDownloadURLInfo ----------------------------------------------------------

TDownloadURLInfo::~TDownloadURLInfo() { Release(); }

void TDownloadURLInfo::Release() {
  // The socket goes before the context its TLS session was made from. Cleared members make a
  // second call, such as the destructor's, harmless.
  Socket.reset();
  if (SSLContext != nullptr) SSL_CTX_free(SSLContext);
  SSLContext = nullptr;
  ConnectedTo.clear();
}

// ---- the answer reader -----------------------------------------------------------

bool ReadDownloadHead(TCustomWinSocket& Socket, TDownloadAnswer& Answer) {
  Answer = TDownloadAnswer();
  std::string Buf;
  size_t End;
  for (;;) {
    End = Buf.find("\r\n\r\n");
    if (End != std::string::npos) break;
    if (Buf.size() >= DownloadMaxHeadSize) return false;
    if (ReadPiece(Socket, Buf) != TPiece::Data) return false;
  }
  // Checked again, because the last piece may have brought the end of the head in beyond the
  // limit.
  if (End + 4 > DownloadMaxHeadSize) return false;
  Answer.Head = Buf.substr(0, End + 4);
  // These bytes already belong to the body; ReadDownloadBody takes them before it reads from the
  // socket.
  Answer.Pending = Buf.substr(End + 4);

  size_t Pos = Answer.Head.find("\r\n");
  Answer.Status = StatusCode(Answer.Head.substr(0, Pos));
  Pos += 2;
  // End is where the last line's "\r\n" starts, so End + 2 is the blank line. With a status line
  // alone, Pos starts there and the loop is skipped.
  while (Pos < End + 2) {
    size_t Eol = Answer.Head.find("\r\n", Pos);
    std::string Line = Answer.Head.substr(Pos, Eol - Pos);
    Pos = Eol + 2;
    size_t Colon = Line.find(':');
    if (Colon == std::string::npos || Colon == 0 || IsBlank(Line[0])) continue;
    std::string Name = platform::LowerCase(TrimSpaces(Line.substr(0, Colon)));
    std::string Value = TrimSpaces(Line.substr(Colon + 1));
    if (Name == "set-cookie") {
      // Several lines are joined into one value: "a=1" and "b=2" give "a=1; b=2; ".
      Answer.Cookies += Value + "; ";
    } else if (Name == "location") {
      if (Answer.Location.empty()) Answer.Location = Value;
    } else if (Name == "transfer-encoding") {
      Answer.Chunked = platform::LowerCase(Value) == "chunked";
    } else if (Name == "content-length") {
      // Eighteen digits fit into an int64_t, so std::stoll cannot throw for range.
      if (!AllDigits(Value) || Value.size() > 18) return false;
      int64_t Length = std::stoll(Value);
      // A repeated equal length is accepted; two different ones would leave the end of the body
      // open.
      if (Answer.ContentLength >= 0 && Answer.ContentLength != Length) return false;
      Answer.ContentLength = Length;
    }
  }
  return true;
}

bool ReadDownloadBody(TCustomWinSocket& Socket, TDownloadAnswer& Answer, bool NoBody,
                      const std::function<bool(const char* Data, size_t Size)>& Write) {
  std::string& B = Answer.Pending;
  Answer.EndsClean = false;
  if (NoBody) {
    Answer.EndsClean = B.empty();
    return true;
  }
  // Tested before the length, so chunked framing wins when an answer carries both.
  if (Answer.Chunked) {
    for (;;) {
      size_t Eol;
      while ((Eol = B.find("\r\n")) == std::string::npos) {
        if (B.size() > MaxChunkLine) return false;
        if (ReadPiece(Socket, B) != TPiece::Data) return false;
      }
      if (Eol > MaxChunkLine) return false;
      // An extension after ";" is ignored: "1a;x=y" gives "1a", which is 1 * 16 + 10 = 26 bytes.
      // The minimum with Eol disregards a ";" further on in the data.
      std::string SizeText = TrimSpaces(B.substr(0, std::min(Eol, B.find(';'))));
      B.erase(0, Eol + 2);
      if (SizeText.empty() || SizeText.size() > MaxChunkDigits || !IsHexText(SizeText)) return false;
      uint64_t Size = 0;
      for (char C : SizeText) Size = Size * 16 + HexDigitValue(C);
      if (Size == 0) {
        // Trailer lines are not read. The body is complete either way, but unless exactly the
        // closing blank line is buffered, the connection is not kept.
        Answer.EndsClean = B == "\r\n";
        return true;
      }
      while (Size > 0) {
        if (B.empty() && ReadPiece(Socket, B) != TPiece::Data) return false;
        size_t Take = static_cast<size_t>(std::min<uint64_t>(Size, B.size()));
        if (!Write(B.data(), Take)) return false;
        B.erase(0, Take);
        Size -= Take;
      }
      while (B.size() < 2)
        if (ReadPiece(Socket, B) != TPiece::Data) return false;
      // Anything but a line end after the chunk's data means that the framing is out of step.
      if (B.compare(0, 2, "\r\n") != 0) return false;
      B.erase(0, 2);
    }
  }
  if (Answer.ContentLength >= 0) {
    uint64_t Left = static_cast<uint64_t>(Answer.ContentLength);
    for (;;) {
      size_t Take = static_cast<size_t>(std::min<uint64_t>(Left, B.size()));
      if (Take > 0 && !Write(B.data(), Take)) return false;
      B.erase(0, Take);
      Left -= Take;
      // A length of 0 ends here without a read, which would otherwise wait for bytes that do not
      // come.
      if (Left == 0) {
        Answer.EndsClean = B.empty();
        return true;
      }
      // A connection that closes before the announced length is reached makes the body a failure,
      // not a short success.
      if (ReadPiece(Socket, B) != TPiece::Data) return false;
    }
  }
  // Delimited by the end of the connection.
  if (!B.empty() && !Write(B.data(), B.size())) return false;
  B.clear();
  for (;;) {
    switch (ReadPiece(Socket, B)) {
      case TPiece::Data:
        if (!Write(B.data(), B.size())) return false;
        B.clear();
        break;
      case TPiece::Closed:
        // EndsClean stays false, so RunHop drops the connection.
        return true;
      case TPiece::Failed:
        return false;
    }
  }
}

std::string ResolveDownloadLocation(const std::string& Origin, const std::string& Path,
                                    const std::string& Location) {
  // The query is cut off first, as a slash in it must not count. Path "/a/b?x=1" with Location
  // "../c?y=2" gives the base "/a/", then "/a/../c", "/c" and finally "/c?y=2" behind Origin.
  std::string Base = Path.substr(0, Path.find('?'));
  size_t Slash = Base.rfind('/');
  Base = Slash == std::string::npos ? "/" : Base.substr(0, Slash + 1);
  size_t Q = Location.find('?');
  std::string LocPath = Location.substr(0, Q);
  std::string Resolved = !LocPath.empty() && LocPath[0] == '/' ? LocPath : Base + LocPath;
  Resolved = ResolveDotSegments(Resolved);
  if (Resolved.empty() || Resolved[0] != '/') Resolved = "/" + Resolved;
  if (Q != std::string::npos) Resolved += "?" + Location.substr(Q + 1);
  return Origin + Resolved;
}

// ---- the download --------------------------------------------------------------

void DownloadURL(const std::string& URL, bool IncludeHeaders, const std::string& Request,
                 const std::string& ExtraHeaders, int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info,
                 bool ToString, std::string& Result, int64_t MaxBody) {
  Result.clear();
  if (Info != nullptr) Info->Success = false;
  // Exceptions end here and are reported as an empty result.
  try {
    TState State;
    std::string Current = URL;
    for (;;) {
      ++Depth;
      const int32_t Number = ++DownloadCounter;
      std::string Next;
      THop Hop = RunHop(Current, Number, IncludeHeaders, Request, ExtraHeaders, Proxy, Info, ToString, MaxBody,
                        State, Result, Next);
      if (Hop != THop::Redirect) return;
      // Depth already counts the request just made. Starting from 0 with a limit of 5, six
      // requests may go out, and a redirect in the sixth is not followed.
      if (Depth > DownloadMaxRedirects) return;
      Current = Next;
    }
  } catch (...) {
    Result.clear();
    if (Info != nullptr) Info->Success = false;
  }
}

void DownloadURLToString(const std::string& URL, bool IncludeHeaders, const std::string& Request,
                         const std::string& ExtraHeaders, int32_t Depth, const std::string& Proxy,
                         TDownloadURLInfo* Info, bool ToString, std::string& Result, int64_t MaxBody) {
  DownloadURL(URL, IncludeHeaders, Request, ExtraHeaders, Depth, Proxy, Info, ToString, Result, MaxBody);
  // Result is already the text in string mode; empty in file mode, it means there is no file to
  // load.
  if (ToString || Result.empty()) return;
  // Result is about to be overwritten with the content, and the name is still needed to delete the
  // file, also when loading fails.
  std::string Name = Result;
  try {
    Result = LoadFileText(Name, true, true);
  } catch (...) {
    Result.clear();
  }
  ::unlink(Name.c_str());
}

}  // namespace qz
