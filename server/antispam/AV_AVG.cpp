/*
 * Scans files by talking to the AVG daemon over TCP, with a new connection for each scan or
 * information request. TExchange owns the socket and the overall time limit; it passes received
 * bytes to AVGTakePiece, which finds the end of a reply and its code. The greeting has to be read
 * before anything is sent, and each request waits for the reply to the one before. Scan failures,
 * exceptions included, are logged and returned as Failed, whereas AVGInfo just returns false.
 */
#include "server/antispam/AV_AVG.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/SocketsUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Clock.h"

namespace qz {

std::string AVGHost = "localhost";
uint16_t AVGPort = 55555;
std::string AVGParameters;
std::string AVGSocketPath = "var/avg.sock";
std::string AVGUpdateScript = "scripts/avg-update";
std::atomic<uint32_t> AVGReadTimeout{30000};
// Read once when an exchange starts, so a change applies from the next exchange on; AVGReadTimeout
// is read anew for each piece.
std::atomic<uint32_t> AVGExchangeTimeout{120000};

namespace {

std::atomic<bool> Loaded{false};

constexpr const char* EngineName = "AVG";
// The longest single wait on the socket, so that the limits are seen in time.
constexpr uint32_t WaitSlice = 50;

// Only the first three characters count: "220 ready" gives ((2 * 10) + 2) * 10 + 0 = 220, while
// "22" and "2x0" give 0, which no caller takes for success.
int32_t ReplyCode(const std::string& Line) {
  if (Line.size() < 3) return 0;
  int32_t Code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (Line[i] < '0' || Line[i] > '9') return 0;
    Code = Code * 10 + (Line[i] - '0');
  }
  return Code;
}

bool Is2xx(int32_t Code) { return Code >= 200 && Code <= 299; }

// One exchange with the daemon, bounded by AVGExchangeTimeout from its start.
class TExchange {
 public:
  // The clock starts here, before Connect, so time spent connecting is taken from what the replies
  // may use.
  TExchange() : FDeadline(platform::GetTickCount64() + AVGExchangeTimeout.load()) {}

  // False (cause in Error) when the daemon cannot be reached.
  bool Connect() {
    const int32_t Code = FSocket.Connect(AVGHost, "", AVGPort);
    if (Code != 0) {
      Error = "cannot connect to " + AVGHost + ":" + std::to_string(AVGPort) + " (" + std::to_string(Code) + ")";
      return false;
    }
    return true;
  }

  bool Send(const std::string& Line) {
    if (!FSocket.Connected || !FSocket.SendAll(Line.data(), static_cast<int32_t>(Line.size()))) {
      Error = "the daemon took no request";
      return false;
    }
    return true;
  }

  // Reads one reply; False (cause in Error) when none came whole.
  bool Read(TAVGReply& Reply) {
    char Buffer[AVGPieceSize];
    while (FSocket.Connected) {
      // Restarts for every piece, so a daemon that trickles bytes never runs into it; only
      // FDeadline ends such a reply.
      const uint64_t PieceDeadline = platform::GetTickCount64() + AVGReadTimeout.load();
      bool Readable = false;
      while (!Readable) {
        const uint64_t Now = platform::GetTickCount64();
        if (Now >= FDeadline) {
          Error = "the exchange took too long";
          return false;
        }
        if (Now >= PieceDeadline) {
          Error = "no answer in time";
          return false;
        }
        // Both deadlines were found to be later than Now, so the unsigned subtraction cannot wrap.
        // With 30 ms left the wait is 30 ms, with 20000 ms left it is one slice of 50 ms.
        const uint64_t Left = std::min(PieceDeadline, FDeadline) - Now;
        Readable = FSocket.WaitReadable(static_cast<uint32_t>(std::min<uint64_t>(Left, WaitSlice)));
      }
      const int32_t N = FSocket.Receive(Buffer, static_cast<int32_t>(sizeof Buffer));
      // Nothing received on a readable socket means the connection ended or failed, and the
      // partial reply is given up.
      if (N <= 0) break;
      const int32_t State = AVGTakePiece(Reply, std::string(Buffer, static_cast<size_t>(N)));
      if (State > 0) return true;
      if (State < 0) {
        Error = "the reply is too long";
        return false;
      }
    }
    Error = "the daemon closed the connection";
    return false;
  }

  std::string Error;

 private:
  TCustomWinSocket FSocket;
  uint64_t FDeadline;
};

// Splits at single blanks; missing words are empty.
std::vector<std::string> Words(const std::string& Line) {
  std::vector<std::string> Result;
  size_t Start = 0;
  while (true) {
    const size_t Blank = Line.find(' ', Start);
    Result.push_back(Line.substr(Start, Blank == std::string::npos ? std::string::npos : Blank - Start));
    if (Blank == std::string::npos) break;
    Start = Blank + 1;
  }
  return Result;
}

// "yyyy-mm-dd" in the local date format; Word itself when it is no such date.
std::string LocalDate(const std::string& Word) {
  auto Digits = [&](size_t From, size_t Count, int32_t& Value) {
    Value = 0;
    for (size_t i = From; i < From + Count; ++i) {
      if (Word[i] < '0' || Word[i] > '9') return false;
      Value = Value * 10 + (Word[i] - '0');
    }
    return true;
  };
  int32_t Year = 0, Month = 0, Day = 0;
  platform::TDateTime D = 0;
  // The length test comes first because the tests after it index fixed positions. A well-formed
  // but impossible date such as "2010-02-30" is turned down by TryEncodeDate and comes back
  // unchanged.
  if (Word.size() == 10 && Word[4] == '-' && Word[7] == '-' && Digits(0, 4, Year) && Digits(5, 2, Month) &&
      Digits(8, 2, Day) && platform::TryEncodeDate(Year, Month, Day, D))
    return platform::FormatDateTime("ddddd", D);
  return Word;
}

// Logs and returns Failed in one step, so that a failing branch in AVGScan cannot forget the log
// entry.
TAVEngineResult Fail(const std::string& Cause) {
  LogAVEngineFailure(EngineName, Cause);
  return TAVEngineResult::Failed;
}

}  // namespace

// Reply carries the state between calls, so each reply needs a fresh TAVGReply; a completed one
// ignores further pieces. For example, "220-a\r\n22" leaves "22" in Text and returns 0, then "0
// ok\r\n" completes "220 ok\r\n" with code 220 and returns 1.
int32_t AVGTakePiece(TAVGReply& Reply, const std::string& Piece) {
  if (Reply.Complete) return 1;
  // Only the first AVGMaxReply bytes of a reply can hold its end.
  const size_t Room = AVGMaxReply - std::min(Reply.Received, AVGMaxReply);
  // With 65500 bytes received and a piece of 100, only 36 are taken. A final line ending within
  // those 36 still completes the reply; otherwise the result is -1.
  const size_t Take = std::min(Room, Piece.size());
  Reply.Received += Take;
  if (Reply.KeepTranscript) Reply.Transcript.append(Piece, 0, Take);
  Reply.Text.append(Piece, 0, Take);
  size_t Start = 0;
  while (true) {
    const size_t Eol = Reply.Text.find('\n', Start);
    if (Eol == std::string::npos) break;
    // The length test keeps the index within the line: at a length of 3 the character looked at is
    // the line feed itself.
    if (Eol - Start >= 3 && Reply.Text[Start + 3] == '-') {
      Start = Eol + 1;
      continue;
    }
    Reply.Text = Reply.Text.substr(Start, Eol + 1 - Start);
    Reply.Code = ReplyCode(Reply.Text);
    Reply.Complete = true;
    return 1;
  }
  // Drops the finished continuation lines but keeps the unfinished tail, which the next piece
  // continues.
  Reply.Text.erase(0, Start);
  return (Take < Piece.size() || Reply.Received >= AVGMaxReply) ? -1 : 0;
}

// For a third line "220-a b c 1.5 db 300/12 2010-01-31", word 3 gives the version "1.5"; the
// search passes "db", stops at "300/12" in word 5, and word 6 is the date. A transcript with fewer
// than three lines gives an empty version and date.
void AVGParseGreetingInfo(const std::string& Transcript, TAVEngineInfo& Info) {
  size_t Start = 0;
  for (int i = 0; i < 2 && Start != std::string::npos; ++i) {
    const size_t Eol = Transcript.find('\n', Start);
    Start = Eol == std::string::npos ? Eol : Eol + 1;
  }
  std::string Line;
  if (Start != std::string::npos) {
    const size_t Eol = Transcript.find('\n', Start);
    Line = Transcript.substr(Start, Eol == std::string::npos ? std::string::npos : Eol - Start);
  }
  // A carriage return left on the last word would make a date 11 characters long, and LocalDate
  // would not recognise it.
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  std::replace(Line.begin(), Line.end(), '\t', ' ');
  std::vector<std::string> W = Words(Line);
  auto Word = [&](size_t i) { return i < W.size() ? W[i] : std::string(); };
  size_t i = 3;
  Info.Version = Word(i).substr(0, 63);
  // Words past the end read as empty, so the search also stops at the end of a short line.
  for (int Tries = 0; Tries < 20 && Word(i).find('/') == std::string::npos && !Word(i).empty(); ++Tries) ++i;
  Info.Date = LocalDate(Word(i + 1)).substr(0, 31);
}

bool AVGLoad() {
  Loaded = true;
  return true;
}

void AVGUnload() { Loaded = false; }

bool AVGLoaded() { return Loaded; }

// VirusName is set only for an infected file. The unnamed parameter stays untouched because the
// dispatcher sets the infected flag itself.
TAVEngineResult AVGScan(const std::string& FileName, std::string& VirusName, int32_t&) {
  // Such a name would end the request line or the quoted name early.
  if (FileName.find_first_of("\"\r\n") != std::string::npos)
    return Fail("file name cannot be sent: '" + FileName + "'");
  try {
    TExchange X;
    if (!X.Connect()) return Fail(X.Error);
    TAVGReply Greeting;
    if (!X.Read(Greeting)) return Fail("greeting: " + X.Error);
    if (!Is2xx(Greeting.Code)) return Fail("greeting: " + Trim(Greeting.Text));
    // Sent for every scan, since each scan has its own connection.
    if (!AVGParameters.empty()) {
      TAVGReply Parm;
      if (!X.Send("PARM " + AVGParameters + "\r\n") || !X.Read(Parm)) return Fail("PARM: " + X.Error);
      if (!Is2xx(Parm.Code)) return Fail("PARM: " + Trim(Parm.Text));
    }
    TAVGReply Scan;
    if (!X.Send("SCAN \"" + FileName + "\"\r\n") || !X.Read(Scan)) return Fail("SCAN: " + X.Error);
    // "403 infected: Eicar" yields the name "Eicar"; without a colon, or with nothing after it,
    // the file is still reported as infected, under a general name.
    if (Scan.Code == 403) {
      const size_t Colon = Scan.Text.find(':');
      const std::string Name = Colon == std::string::npos ? std::string() : Trim(Scan.Text.substr(Colon + 1));
      VirusName = Name.empty() ? "Unknown Virus" : Name;
      return TAVEngineResult::Infected;
    }
    if (Is2xx(Scan.Code)) return TAVEngineResult::Clean;
    return Fail("SCAN: " + Trim(Scan.Text));
  } catch (const std::exception& E) {
    return Fail(std::string("exception: ") + E.what());
  } catch (...) {
    return Fail("exception");
  }
}

bool AVGInfo(TAVEngineInfo& Info) {
  try {
    TExchange X;
    if (!X.Connect()) return false;
    TAVGReply Greeting;
    // AVGTakePiece drops continuation lines from Text, and the line with the version is normally
    // one of them, so the parser needs the transcript.
    Greeting.KeepTranscript = true;
    if (!X.Read(Greeting) || !Is2xx(Greeting.Code)) return false;
    AVGParseGreetingInfo(Greeting.Transcript, Info);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qz
