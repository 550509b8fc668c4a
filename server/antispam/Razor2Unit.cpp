#include "server/antispam/Razor2Unit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>

#include "base/DateUnit.h"
#include "base/DigestUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "base/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"

namespace qz {

std::string Razor2DiscoveryHost = "discovery.razor.cloudmark.com";
uint16_t Razor2Port = 2703;

namespace {

// Real time of one wait for data; the limits themselves run on the tick count.
constexpr uint32_t WaitSlice = 50;
constexpr int32_t PieceSize = 2048;
constexpr int ConnectAttempts = 3;
const char* const Terminator = "\r\n.\r\n";

uint32_t DefaultRandom(uint32_t Range) {
  static std::mutex Guard;
  static std::mt19937 Generator{std::random_device{}()};
  std::lock_guard<std::mutex> Hold(Guard);
  return std::uniform_int_distribution<uint32_t>(0, Range - 1)(Generator);
}

std::atomic<TRazor2Random> RandomSource{DefaultRandom};

bool EndsWith(const std::string& Text, const std::string& Tail) {
  return Text.size() >= Tail.size() && Text.compare(Text.size() - Tail.size(), Tail.size(), Tail) == 0;
}

std::string TrimTrailingLF(std::string Text) {
  while (!Text.empty() && Text.back() == '\n') Text.pop_back();
  return Text;
}

// Decimal digits only, as a number within [Low, High]; false otherwise.
bool ReadDecimal(const std::string& Text, int64_t Low, int64_t High, int32_t& Value) {
  if (Text.empty() || Text.size() > 10) return false;
  int64_t V = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    V = V * 10 + (C - '0');
  }
  if (V < Low || V > High) return false;
  Value = static_cast<int32_t>(V);
  return true;
}

// A number the servers send in "p" and "cf", read as the run-time reads
// numbers: up to the first other character, 0 without digits.
int32_t ReplyNumber(const std::string& Text) { return TextToNum(Text); }

// Letters, digits, "-" and "." in labels of 1-63 characters, 253 at most;
// no label (so not the name either) starts with "-".
bool IsValidHostName(const std::string& Host) {
  if (Host.empty() || Host.size() > 253) return false;
  size_t Label = 0;
  for (char C : Host) {
    if (C == '.') {
      if (Label == 0) return false;
      Label = 0;
      continue;
    }
    bool Ok = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || (C == '-' && Label > 0);
    if (!Ok || ++Label > 63) return false;
  }
  return Label > 0;
}

// The ephemeral signature's lines: Text split at Separator, taken literally;
// empty lines at the end are dropped.
TStringArray EphemeralLines(const std::string& Text, char Separator) {
  TStringArray Lines;
  size_t Pos = 0;
  for (;;) {
    size_t Hit = Text.find(Separator, Pos);
    if (Hit == std::string::npos) {
      Lines.push_back(Text.substr(Pos));
      break;
    }
    Lines.push_back(Text.substr(Pos, Hit - Pos));
    Pos = Hit + 1;
  }
  while (!Lines.empty() && Lines.back().empty()) Lines.pop_back();
  return Lines;
}

// A line that a section passes over: empty, "0" or past the ends; counted
// as 0 characters and never the start or end of a section.
bool SkippedLine(const TStringArray& Lines, int64_t L) {
  if (L < 0 || L >= static_cast<int64_t>(Lines.size())) return true;
  const std::string& Line = Lines[static_cast<size_t>(L)];
  return Line.empty() || Line == "0";
}

int64_t LineLength(const TStringArray& Lines, int64_t L) {
  return SkippedLine(Lines, L) ? 0 : static_cast<int64_t>(Lines[static_cast<size_t>(L)].size());
}

// Count characters of S from From; a negative Count leaves that many off
// the end, and a start past the end gives "".
std::string Part(const std::string& S, int64_t From, int64_t Count) {
  const int64_t Size = static_cast<int64_t>(S.size());
  if (From < 0) From = 0;
  if (From >= Size) return "";
  const int64_t End = Count >= 0 ? std::min(Size, From + Count) : Size + Count;
  return End > From ? S.substr(static_cast<size_t>(From), static_cast<size_t>(End - From)) : "";
}

// The section of Lines from line L1 to L2 between the offsets A and B of
// their joined text. The scan ends at the first line whose end offset is
// not 0: a section ending on a line boundary ends on the next counted line.
std::string Substring2(const TStringArray& Lines, int64_t L1, int64_t L2, int64_t A, int64_t B) {
  const int64_t N = static_cast<int64_t>(Lines.size());
  int64_t FirstIdx = 0, FirstOff = 0, LastIdx = 0, LastOff = 0;
  if (L2 >= L1) {
    int64_t Sum = 0;
    for (int64_t L = L1; L <= L2 && L < N; ++L) {
      if (SkippedLine(Lines, L)) continue;
      const int64_t Len = LineLength(Lines, L);
      Sum += Len;
      if (A < Sum && FirstOff == 0) {
        FirstIdx = L;
        FirstOff = Len + A - Sum;
      }
      if (B < Sum) {
        LastIdx = L;
        LastOff = Len + B - Sum;
      }
      if (LastOff != 0) break;
    }
  }
  if (FirstOff < 0) FirstOff = 0;
  if (LastOff < 0) LastOff = 0;
  auto Line = [&](int64_t L) -> const std::string& {
    static const std::string Empty;
    return L >= 0 && L < N ? Lines[static_cast<size_t>(L)] : Empty;
  };
  if (LastIdx == FirstIdx)
    return SkippedLine(Lines, FirstIdx) ? "" : Part(Line(FirstIdx), FirstOff, LastOff - FirstOff + 1);
  std::string Result = Part(Line(FirstIdx), FirstOff, static_cast<int64_t>(Line(FirstIdx).size()));
  for (int64_t L = FirstIdx + 1; L < LastIdx; ++L) Result += Line(L);
  Result += Part(Line(LastIdx), 0, LastOff);
  return Result;
}

// Not empty, and blanks, tabs and line ends only.
bool WhitespaceOnly(const std::string& Text) {
  if (Text.empty()) return false;
  for (char C : Text)
    if (C != ' ' && C != '\t' && C != '\n' && C != '\r' && C != '\f' && C != '\v') return false;
  return true;
}

// The engines of check lines, as result indexes.
enum : int { EngineEphemeral = 0, EngineWhiplash = 1 };

// One check on the session's connection; raises nothing itself, but what it
// calls may.
bool RunCheck(TRazor2_Session& Session, const std::string& FileName, TRazor2_Results& Result) {
  if (!Razor2Connect(Session)) return false;
  const TRazor2_Catalog& Catalog = Session.Catalogs[static_cast<size_t>(Session.Current)];
  std::vector<TRazor2_MessagePart> Parts = Razor2BuildParts(FileName, Catalog.Seed, Catalog.Separator);
  if (Parts.empty()) return false;
  std::string Request;
  std::vector<int> Engines;
  for (const TRazor2_MessagePart& Part : Parts) {
    if (!Part.EphemeralSig.empty()) {
      Request += "a=c&e=4&s=" + Part.EphemeralSig + "\r\n";
      Engines.push_back(EngineEphemeral);
    }
    for (const std::string& Sig : Part.WhiplashSigs) {
      Request += "a=c&e=8&s=" + Sig + "\r\n";
      Engines.push_back(EngineWhiplash);
    }
  }
  const uint64_t Sent = platform::GetTickCount64();
  if (!Razor2SendRequest(*Session.Socket, Request)) return false;
  std::string Reply;
  Razor2ReadReply(*Session.Socket, false, Reply, Sent);
  if (Reply.empty()) return false;
  Razor2ParseCheckReply(Reply, Engines, Result);
  return true;
}

// RunCheck with every error caught.
bool GuardedCheck(TRazor2_Session& Session, const std::string& FileName, TRazor2_Results& Result, bool& Raised) {
  Raised = false;
  try {
    return RunCheck(Session, FileName, Result);
  } catch (...) {
    Raised = true;
    return false;
  }
}

}  // namespace

void SetRazor2Random(TRazor2Random Source) { RandomSource.store(Source != nullptr ? Source : DefaultRandom); }

bool Razor2Init(TRazor2_Session& Session) {
  Session.Socket = std::make_unique<TCustomWinSocket>();
  Session.Catalogs.clear();
  Session.DiscoveredAt = 0;
  Session.Current = 0;
  Session.CreatedAt = platform::Now();
  return true;
}

bool Razor2Check(TRazor2_Session& Session, const std::string& FileName, TRazor2_Results& Result) {
  Result = TRazor2_Results{};
  if (!Session.Socket) return false;
  TCustomWinSocket& Socket = *Session.Socket;
  Socket.Lock();
  bool Raised = false;
  bool Answered = GuardedCheck(Session, FileName, Result, Raised);
  if (!Raised && !Socket.Connected) {
    Result = TRazor2_Results{};
    Answered = GuardedCheck(Session, FileName, Result, Raised);
  }
  Socket.Unlock();
  return Answered;
}

void Razor2Discover(TRazor2_Session& Session, const std::string& Host) {
  const double Now = platform::Now();
  if (Session.DiscoveredAt != 0 && Now - Session.DiscoveredAt < Razor2DiscoveryInterval) return;
  TCustomWinSocket Socket;
  uint64_t Since = platform::GetTickCount64();
  if (Socket.Connect(Host, "", Razor2Port) == 0) {
    std::string Greeting;
    Razor2ReadReply(Socket, true, Greeting, Since);
    Since = platform::GetTickCount64();
    if (!Greeting.empty() && Razor2SendRequest(Socket, "a=g&pm=csl")) {
      std::string Reply;
      Razor2ReadReply(Socket, false, Reply, Since);
      for (const std::string& Host : Razor2ParseList(Reply)) {
        if (Session.Catalogs.size() >= Razor2MaxCatalogs) break;
        Session.Catalogs.push_back({Host, 0, 0});
      }
      Since = platform::GetTickCount64();
      if (Razor2SendRequest(Socket, "a=q")) Razor2ReadReply(Socket, false, Reply, Since);
    }
    Socket.Close();
  }
  Session.DiscoveredAt = platform::Now();
}

bool Razor2Connect(TRazor2_Session& Session) {
  if (Session.Catalogs.empty()) Razor2Discover(Session, Razor2DiscoveryHost);
  if (Session.Catalogs.empty()) return false;
  if (Session.Socket->Connected) return true;
  for (int Attempt = 0; Attempt < ConnectAttempts; ++Attempt)
    if (Razor2ConnectCatalog(Session)) return true;
  Session.Catalogs.clear();
  return false;
}

bool Razor2ConnectCatalog(TRazor2_Session& Session) {
  TCustomWinSocket& Socket = *Session.Socket;
  const uint32_t Count = static_cast<uint32_t>(Session.Catalogs.size());
  if (Count == 0) return false;
  uint32_t Pick = RandomSource.load()(Count);
  if (Pick >= Count) Pick = Count - 1;
  Session.Current = static_cast<int32_t>(Pick);
  TRazor2_Catalog& Catalog = Session.Catalogs[Pick];
  if (Socket.Connected) Socket.Close();
  const uint64_t Since = platform::GetTickCount64();
  if (Socket.Connect(Catalog.Host, "", Razor2Port) != 0) return false;
  std::string Greeting;
  Razor2ReadReply(Socket, true, Greeting, Since);
  if (!Razor2ParseGreeting(Greeting, Catalog.Seed, Catalog.Separator)) {
    Socket.Close();
    return false;
  }
  return true;
}

bool Razor2SendRequest(TCustomWinSocket& Socket, const std::string& Text) {
  std::string Request = "-" + Text;
  if (!EndsWith(Request, "\r\n")) Request += "\r\n";
  Request += ".\r\n";
  if (Socket.Connected && Socket.SendAll(Request.data(), static_cast<int32_t>(Request.size()))) return true;
  Socket.Close();
  return false;
}

void Razor2ReadReply(TCustomWinSocket& Socket, bool SingleLine, std::string& Text, uint64_t Since) {
  Text.clear();
  const uint64_t Deadline = Since + Razor2ReplyTimeout;
  char Buf[PieceSize];
  auto GiveUp = [&] {
    Socket.Close();
    Text.clear();
  };
  while (Socket.Connected) {
    if (platform::GetTickCount64() >= Deadline) return GiveUp();
    if (!Socket.WaitReadable(WaitSlice)) continue;
    const int32_t N = Socket.Receive(Buf, PieceSize);
    if (N <= 0) {
      Socket.Close();
      break;
    }
    // What arrives after the limit of time no longer counts.
    if (platform::GetTickCount64() >= Deadline) return GiveUp();
    const int32_t State = Razor2TakePiece(Text, std::string(Buf, static_cast<size_t>(N)), SingleLine);
    if (State > 0) return;
    if (State < 0) return GiveUp();
  }
  // The peer closed: a greeting is what came, a reply without its end is none.
  if (SingleLine)
    Text = Trim(Text);
  else
    Text.clear();
}

int32_t Razor2TakePiece(std::string& Text, const std::string& Piece, bool SingleLine) {
  const size_t Limit = SingleLine ? Razor2MaxGreeting : Razor2MaxReply;
  const size_t Before = Text.size();
  Text += Piece;
  if (SingleLine) {
    // Only the new bytes can hold the first LF.
    const size_t Eol = Text.find('\n', Before);
    if (Eol != std::string::npos && Eol < Limit) {
      Text = Trim(Text);
      return 1;
    }
  } else if (Text.size() <= Limit && EndsWith(Text, Terminator)) {
    Text = Text.substr(1, Text.size() - 4);
    return 1;
  }
  if (Text.size() >= Limit) {
    Text.clear();
    return -1;
  }
  return 0;
}

bool Razor2ParseGreeting(const std::string& Greeting, int32_t& Seed, int32_t& Separator) {
  const std::string Ep4 = GetURLParam("ep4", Greeting);
  const size_t Dash = Ep4.find('-');
  int32_t S = 0, Sep = 0;
  if (Dash == std::string::npos || !ReadDecimal(Ep4.substr(0, Dash), 0, INT32_MAX, S) ||
      !ReadDecimal(Ep4.substr(Dash + 1), 1, 255, Sep))
    return false;
  Seed = S;
  Separator = Sep;
  return true;
}

TStringArray Razor2ParseList(const std::string& Reply) {
  TStringArray Lines, Hosts;
  SplitToArray(Reply, '\n', Lines, true);
  for (size_t I = 1; I < Lines.size() && Hosts.size() < Razor2MaxCatalogs; ++I)
    if (Lines[I].size() > 2 && IsValidHostName(Lines[I])) Hosts.push_back(Lines[I]);
  return Hosts;
}

void Razor2ParseCheckReply(const std::string& Reply, const std::vector<int>& Engines, TRazor2_Results& Result) {
  TStringArray Lines;
  SplitToArray(Reply, '\n', Lines, true);
  for (size_t I = 0; I < Lines.size() && I < Engines.size(); ++I) {
    // "0", "00" and the like are no verdict.
    const int32_t Spam = ReplyNumber(GetURLParam("p", Lines[I]));
    if (Spam == 0) continue;
    TRazor2_Result& R = Result[Engines[I] == 1 ? 1 : 0];
    R.Spam = Spam;
    R.Confidence = std::max(R.Confidence, ReplyNumber(GetURLParam("cf", Lines[I])));
  }
}

std::vector<TRazor2_MessagePart> Razor2BuildParts(const std::string& FileName, int32_t Seed, int32_t Separator) {
  std::vector<TRazor2_MessagePart> Parts;
  for (const char* Type : {"text/plain", "text/html", "image/*"}) {
    const std::string Kind = Type;
    std::string Content;
    int32_t LineCounter = 0;
    TMIMEPartInfo Info;
    ExtractMessageText(FileName, Content, 0, LineCounter, Kind, &Info, 0, false);
    if (Content.empty()) continue;
    TRazor2_MessagePart Part;
    const bool Image = Kind == "image/*";
    Part.Body = Content;
    if (!Image) {
      if (Kind == "text/plain" && Info.Multipart && !Part.Body.empty() && Part.Body.back() == '\n')
        Part.Body.pop_back();
      Part.Body = ReplaceText(Part.Body, "\r\n", "\n", rfReplaceAll);
    }
    if (Kind == "text/html")
      Part.SignText = TrimTrailingLF(XMLDecode(StripHTMLTags(Part.Body, false, false, false), 1));
    else if (Kind == "text/plain" && !Info.Multipart)
      Part.SignText = TrimTrailingLF(Part.Body);
    else
      Part.SignText = Part.Body;
    Part.Charset = Info.Charset;
    Part.EphemeralSig = EphemeralSignature(Seed, Separator, Part.SignText);
    if (!Image) Part.WhiplashSigs = WhiplashSignatures(Part.Body);
    Parts.push_back(std::move(Part));
  }
  return Parts;
}

std::string EphemeralSignature(int32_t Seed, int32_t Separator, const std::string& Text) {
  // The network's clients take a seed of 0 as 42.
  RandSeed48(Seed != 0 ? Seed : 42);
  const TStringArray Lines = EphemeralLines(Text, static_cast<char>(Separator));
  const int64_t N = static_cast<int64_t>(Lines.size());
  int64_t LineNo[6];
  for (int I = 0; I < 6; ++I) {
    const double Rel = RandFloat48(100.0 / 6) + (100.0 / 6) * I;
    LineNo[I] = static_cast<int64_t>(std::trunc(static_cast<double>(N) * Rel / 100));
  }
  double Off1[2], Off2[2];
  for (int J = 0; J < 2; ++J) Off1[J] = RandFloat48(50) + 50.0 * J;
  for (int J = 0; J < 2; ++J) Off2[J] = RandFloat48(50) + 50.0 * J;
  int64_t Size1 = 0, Size2 = 0;
  for (int64_t L = LineNo[1]; L <= LineNo[2]; ++L) Size1 += LineLength(Lines, L);
  for (int64_t L = LineNo[3]; L <= LineNo[4]; ++L) Size2 += LineLength(Lines, L);
  int64_t O1[2], O2[2];
  for (int J = 0; J < 2; ++J) {
    O1[J] = static_cast<int64_t>(std::trunc(static_cast<double>(Size1) * Off1[J] / 100));
    O2[J] = static_cast<int64_t>(std::trunc(static_cast<double>(Size2) * Off2[J] / 100));
  }
  std::string X = Substring2(Lines, LineNo[1], LineNo[2], O1[0], O1[1]);
  std::string Y = Substring2(Lines, LineNo[3], LineNo[4], O2[0], O2[1]);
  const bool Long = X.size() + Y.size() >= 129;
  // Two sections of blanks only sign as nothing (their length still decides).
  if (WhitespaceOnly(X) && WhitespaceOnly(Y)) {
    X.clear();
    Y.clear();
  }
  const std::string Digest = Long ? SHA1String(X + Y, true) : SHA1String(Text, true);
  return HexToRazorBase64(Digest);
}

TStringArray WhiplashSignatures(const std::string& Body) {
  TStringArray Links;
  SplitToArray(ExtractLinks(Body), '\n', Links, true);
  TStringArray Sigs;
  if (Links.empty()) return Sigs;
  const std::string H2 = SHA1String(std::to_string(Body.size() / 100 * 100), true);
  for (const std::string& Link : Links) {
    if (Sigs.size() >= Razor2MaxWhiplashLines) break;
    const std::string H1 = SHA1String(platform::LowerCase(MainDomain(Link)), true);
    Sigs.push_back(HexToRazorBase64(H1.substr(0, 12) + H2.substr(0, 4)));
  }
  return Sigs;
}

std::string HexToRazorBase64(const std::string& Hex) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto Digit = [](char C) -> uint32_t {
    if (C >= '0' && C <= '9') return static_cast<uint32_t>(C - '0');
    if (C >= 'a' && C <= 'f') return static_cast<uint32_t>(C - 'a' + 10);
    if (C >= 'A' && C <= 'F') return static_cast<uint32_t>(C - 'A' + 10);
    return 0;
  };
  // Bits From..From+5 of V, the lowest bit as the most significant one.
  auto SixBits = [](uint32_t V, int From) {
    uint32_t R = 0;
    for (int B = 0; B < 6; ++B) R = (R << 1) | ((V >> (From + B)) & 1U);
    return R;
  };
  std::string Result;
  for (size_t Pos = 0; Pos < Hex.size(); Pos += 3) {
    std::string Group = Hex.substr(Pos, 3);
    Group.resize(4, '0');
    const uint32_t V = (Digit(Group[1]) * 16 + Digit(Group[0])) + 256 * (Digit(Group[3]) * 16 + Digit(Group[2]));
    Result += Alphabet[SixBits(V, 0)];
    Result += Alphabet[SixBits(V, 6)];
  }
  for (char& C : Result) {
    if (C == '/') C = '_';
    if (C == '+') C = '-';
  }
  return Result;
}

}  // namespace qz
