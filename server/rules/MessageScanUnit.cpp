#include "server/rules/MessageScanUnit.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/CharsetUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/StringUnit.h"
#include "base/XMLUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/TextFiles.h"
#include "server/antispam/BayesianUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"

namespace qz {

namespace {

namespace pf = qz::platform;

// Parts nested this deep or deeper are not decoded: their headers and names
// are read, their body lines are not tested and give no words.
constexpr int32_t kMaxScanDepth = 64;
// Longest line handed to a test; longer lines are cut.
constexpr size_t kMaxScanLine = 64 * 1024;

// One scan key as the walk uses it.
struct TScanKey {
  size_t Pos = 0;  // offset of the result character in ScanKeys
  uint8_t Kind = 0, Comparison = 0, CaseFlags = 0;
  std::string Value;
  bool Negative = false;
  bool Done = false;  // the result is final
};

bool IsBodyKind(uint8_t Kind) { return Kind == 6 || Kind == 13; }
bool IsNameKind(uint8_t Kind) { return Kind == 8 || Kind == 14; }
bool IsStripKind(uint8_t Kind) { return Kind == 17 || Kind == 18; }

// A positive key becomes #1 at its first hit, a negative one #0 at its
// first miss; a test that could not be run makes the key #2 (failed).
void SetResult(TContentFilterRecord& State, TScanKey& K, bool Holds) {
  if (K.Done) return;
  if (LastTestFailed()) {
    State.ScanKeys[K.Pos] = '\2';
    K.Done = true;
  } else if (!K.Negative && Holds) {
    State.ScanKeys[K.Pos] = '\1';
    K.Done = true;
  } else if (K.Negative && !Holds) {
    State.ScanKeys[K.Pos] = '\0';
    K.Done = true;
  }
}

std::vector<TScanKey> ParseKeys(const std::string& Keys) {
  std::vector<TScanKey> Result;
  size_t At = 0;
  while (At + 8 <= Keys.size()) {
    const size_t End = Keys.find('\xFF', At);
    if (End == std::string::npos || End < At + 8) break;
    TScanKey K;
    K.Pos = At;
    K.Kind = static_cast<uint8_t>(Keys[At + 2]);
    K.Comparison = static_cast<uint8_t>(Keys[At + 4]);
    K.CaseFlags = static_cast<uint8_t>(Keys[At + 6]);
    K.Value = Keys.substr(At + 8, End - (At + 8));
    K.Negative = IsNegativeComparison(K.Comparison);
    Result.push_back(std::move(K));
    At = End + 1;
  }
  return Result;
}

void AddConditionKeys(const TContentFilterConditions& Conditions, TContentFilterRecord& State) {
  for (const TContentFilterCondition& C : Conditions) {
    if (C.Expression != 0) continue;
    std::string Key;
    MakeScanKey(C.HeaderType, C.ContainType, C.Contain, Key, C.Case);
    if (Key.empty()) continue;
    // A key already there is answered once for both conditions.
    bool Known = false;
    for (size_t At = 0; At < State.ScanKeys.size();) {
      const size_t End = State.ScanKeys.find('\xFF', At);
      if (End == std::string::npos) break;
      if (std::string_view(State.ScanKeys).substr(At + 1, End - At) == std::string_view(Key).substr(1)) {
        Known = true;
        break;
      }
      At = End + 1;
    }
    if (!Known) State.ScanKeys += Key;
  }
}

bool InSemicolonList(std::string_view List, const std::string& Item) {
  const std::string Lower = pf::LowerCase(Item);
  size_t Start = 0;
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string_view::npos) End = List.size();
    if (!Lower.empty() && List.substr(Start, End - Start) == Lower) return true;
    Start = End + 1;
  }
  return false;
}

std::string Unquote(std::string Text) {
  Text = Trim(Text);
  if (Text.size() >= 2 && Text.front() == '"' && Text.back() == '"') {
    std::string Out;
    for (size_t I = 1; I + 1 < Text.size(); ++I) {
      if (Text[I] == '\\' && I + 2 < Text.size()) ++I;
      Out += Text[I];
    }
    return Out;
  }
  return Text;
}

std::string PercentDecode(const std::string& Text) {
  auto Hex = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
  };
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] == '%' && I + 2 < Text.size() + 0 && Hex(Text[I + 1]) >= 0 && Hex(Text[I + 2]) >= 0) {
      Out += static_cast<char>(Hex(Text[I + 1]) * 16 + Hex(Text[I + 2]));
      I += 2;
    } else {
      Out += Text[I];
    }
  }
  return Out;
}

// The parameter Name of a header value, with RFC 2231 extended values and
// continuations joined and converted to UTF-8; '' when it is not there.
std::string ParameterValue(const std::string& Value, const std::string& Name) {
  std::vector<std::string> Params;
  {
    std::string Cur;
    bool Quoted = false;
    for (size_t I = 0; I < Value.size(); ++I) {
      const char C = Value[I];
      if (C == '"') Quoted = !Quoted;
      if (C == '\\' && Quoted && I + 1 < Value.size()) {
        Cur += C;
        Cur += Value[++I];
        continue;
      }
      if (C == ';' && !Quoted) {
        Params.push_back(Cur);
        Cur.clear();
      } else {
        Cur += C;
      }
    }
    Params.push_back(Cur);
  }
  std::string Plain;
  bool HavePlain = false;
  std::vector<std::pair<std::string, bool>> Pieces;  // by section number; encoded?
  for (size_t I = 1; I < Params.size(); ++I) {
    const size_t Eq = Params[I].find('=');
    if (Eq == std::string::npos) continue;
    const std::string Key = pf::LowerCase(Trim(Params[I].substr(0, Eq)));
    const std::string Val = Params[I].substr(Eq + 1);
    if (Key == Name) {
      if (!HavePlain) Plain = Unquote(Val);
      HavePlain = true;
      continue;
    }
    if (Key.compare(0, Name.size() + 1, Name + "*") != 0) continue;
    std::string Rest = Key.substr(Name.size() + 1);
    bool Encoded = false;
    if (!Rest.empty() && Rest.back() == '*') {
      Encoded = true;
      Rest.pop_back();
    }
    size_t Section = 0;
    if (Rest.empty()) {
      Encoded = true;  // name*=charset'lang'value
    } else {
      if (Rest.size() > 3 || Rest.find_first_not_of("0123456789") != std::string::npos) continue;
      Section = static_cast<size_t>(std::stoul(Rest));
    }
    if (Pieces.size() <= Section) Pieces.resize(Section + 1);
    Pieces[Section] = {Encoded ? Trim(Val) : Unquote(Val), Encoded};
  }
  if (Pieces.empty()) return Plain;
  std::string Charset, Joined;
  for (size_t I = 0; I < Pieces.size(); ++I) {
    std::string Piece = Pieces[I].first;
    if (Pieces[I].second) {
      Piece = Unquote(Piece);
      if (I == 0) {
        const size_t Q1 = Piece.find('\'');
        const size_t Q2 = Q1 == std::string::npos ? std::string::npos : Piece.find('\'', Q1 + 1);
        if (Q2 != std::string::npos) {
          Charset = pf::LowerCase(Piece.substr(0, Q1));
          Piece = Piece.substr(Q2 + 1);
        }
      }
      Piece = PercentDecode(Piece);
    }
    Joined += Piece;
  }
  if (!Charset.empty() && Charset != "utf-8" && Charset != "us-ascii") Joined = IconvConvert(Charset, "utf-8", Joined);
  return Joined;
}

// The walk of one message file; the state every nesting level shares.
class TScanWalk {
 public:
  TScanWalk(TSMTPConnection& Conn, TContentFilterRecord& State, std::vector<TScanKey>& Keys, pf::TTextRec& F)
      : FConn(Conn), FState(State), FKeys(Keys), FFile(F) {
    for (const TScanKey& K : FKeys) {
      if (IsStripKind(K.Kind)) FHasStripKeys = true;
    }
  }

  // Walks the message part by part without recursion: the open multiparts
  // are a stack (each needs a header line of its own, so the stack is
  // bounded by the message's size).
  void Run() {
    int32_t Depth = 0;
    while (!FStop) {
      if (!Entity(Depth)) {
        ++Depth;  // an attached message: its own header follows at once
        continue;
      }
      // The line that ended the entity: the next part of an open
      // multipart, the end of one (its epilogue follows), or the file's end.
      bool NextPart = false;
      while (!FStop && FHavePending) {
        size_t Level = 0;
        const int Kind = BoundaryKind(FPending, Level);
        FHavePending = false;
        CloseMultiparts(Level + 1);  // the ones inside it end here
        if (Kind == 2) {
          CloseMultiparts(Level);
          ReadBody([](const std::string&) {});
          continue;
        }
        Depth = FOpen[Level].Depth + 1;
        NextPart = true;
        break;
      }
      if (!NextPart) return;
    }
  }

  // Names for the strip and rename keys, tested after the walk.
  std::vector<std::string> StripNames;
  bool WordsAdded = false;

 private:
  // One open multipart.
  struct TOpenMultipart {
    std::string Boundary;
    int32_t Depth = 0;
  };

  // True when no further line can change a result.
  bool Finished() const {
    // With words wanted the whole message is read: its attachment names
    // and part counts go with the words.
    if (FState.NeedWords) return false;
    if (FHasStripKeys) return false;
    for (const TScanKey& K : FKeys)
      if (!K.Done) return false;
    return true;
  }

  bool ReadLine(std::string& Line) {
    if (FStop || pf::Eof(FFile)) return false;
    pf::Readln(FFile, Line);
    if (Line.size() > kMaxScanLine) Line.resize(kMaxScanLine);
    return true;
  }

  void OpenMultipart(const std::string& Boundary, int32_t Depth) {
    FByBoundary[Boundary].push_back(FOpen.size());
    FOpen.push_back(TOpenMultipart{Boundary, Depth});
  }

  // Closes the open multiparts from index Count on.
  void CloseMultiparts(size_t Count) {
    while (FOpen.size() > Count) {
      const auto It = FByBoundary.find(FOpen.back().Boundary);
      It->second.pop_back();
      if (It->second.empty()) FByBoundary.erase(It);
      FOpen.pop_back();
    }
  }

  // The innermost open multipart whose boundary is Text; false when none.
  bool FindOpen(std::string_view Text, size_t& Level) const {
    const auto It = FByBoundary.find(std::string(Text));
    if (It == FByBoundary.end()) return false;
    Level = It->second.back();
    return true;
  }

  // 0: not a boundary of an open multipart; 1: a separator; 2: a closing one.
  // Level receives the index of the multipart it belongs to (the innermost
  // one when several would take it).
  int BoundaryKind(const std::string& Line, size_t& Level) const {
    if (Line.size() < 3 || Line[0] != '-' || Line[1] != '-' || FOpen.empty()) return 0;
    size_t End = Line.size();
    while (End > 2 && (Line[End - 1] == ' ' || Line[End - 1] == '\t')) --End;
    const std::string_view Text = std::string_view(Line).substr(2, End - 2);
    size_t Separator = 0, Closing = 0;
    const bool IsSeparator = FindOpen(Text, Separator);
    const bool IsClosing = Text.size() >= 2 && Text.substr(Text.size() - 2) == "--" &&
                           FindOpen(Text.substr(0, Text.size() - 2), Closing);
    if (IsSeparator && (!IsClosing || Separator > Closing)) {
      Level = Separator;
      return 1;
    }
    if (IsClosing) {
      Level = Closing;
      return 2;
    }
    return 0;
  }

  // Reads lines up to the next boundary line of an open multipart (kept in
  // FPending) or the end; Body takes each line.
  template <typename F>
  void ReadBody(F&& Body) {
    std::string Line;
    while (ReadLine(Line)) {
      size_t Level = 0;
      if (BoundaryKind(Line, Level) != 0) {
        FPending = Line;
        FHavePending = true;
        return;
      }
      Body(Line);
      if (FStop) return;
    }
  }

  // One entity at Depth: its header from the current line, then its body
  // (up to the next boundary line). False for an attached message, whose
  // own entity follows.
  bool Entity(int32_t Depth) {
    TShortString ContentType, Charset, Boundary, ShortName, Encoding;
    TPartHeaderExtras Extras;
    std::string Raw;
    ReadPartHeader(FFile, ContentType, Charset, Boundary, ShortName, Encoding, &Extras, "", Raw);
    std::string Name = PartName(Extras, ShortName);
    const bool Decoded = Depth < kMaxScanDepth;
    if (Decoded && InSemicolonList(BayesUrlOnlyCharsets, Charset) && FState.WordList)
      FState.WordList->UrlOnly = true;

    if (ContentType == "message/rfc822") {
      if (!Name.empty()) AddAttachment(Name);
      return false;
    }
    if (!Boundary.empty() && ContentType.compare(0, 10, "multipart/") == 0) {
      OpenMultipart(Boundary, Depth);
      ReadBody([](const std::string&) {});  // the preamble
      return true;
    }
    // A part with a file name is an attachment; every other part's lines
    // are body lines, but only text parts give words.
    if (!Name.empty()) {
      if (Decoded) CountPart(ContentType);
      AddAttachment(Name);
      ReadBody([](const std::string&) {});
      return true;
    }
    FInUU = false;
    if (!Decoded) {
      // Too deep to decode: only the uuencoded blocks of a plain body name
      // attachments.
      const bool Plain = Encoding != "base64" && Encoding != "quoted-printable";
      ReadBody([&](const std::string& Line) {
        if (Plain) UULine(Line);
      });
      return true;
    }
    CountPart(ContentType);
    FTextPart = ContentType.empty() || ContentType.compare(0, 5, "text/") == 0;
    uint8_t Code = 2;
    if (Encoding == "base64")
      Code = 0;
    else if (Encoding == "quoted-printable")
      Code = 3;
    FHtml = ContentType == "text/html";
    FCharset = Charset;
    std::string Buffer;
    ReadBody([&](const std::string& Line) {
      if (Code == 2) {
        BodyLine(Line);
        return;
      }
      Buffer += DecodeTransfer(Code, Line);
      size_t Start = 0;
      for (size_t Lf = Buffer.find('\n'); Lf != std::string::npos; Lf = Buffer.find('\n', Start)) {
        size_t End = Lf;
        if (End > Start && Buffer[End - 1] == '\r') --End;
        BodyLine(Buffer.substr(Start, End - Start));
        Start = Lf + 1;
        if (FStop) return;
      }
      Buffer.erase(0, Start);
      if (Buffer.size() > kMaxScanLine) {
        BodyLine(Buffer);
        Buffer.clear();
      }
    });
    if (!Buffer.empty() && !FStop) BodyLine(Buffer);
    return true;
  }

  void CountPart(const std::string& ContentType) {
    if (ContentType == "text/html") ++FState.HtmlParts;
    if (ContentType.empty() || ContentType == "text/plain") ++FState.TextParts;
  }

  static std::string PartName(const TPartHeaderExtras& Extras, const std::string& ShortName) {
    std::string Name;
    const std::string& Disposition = Extras.Disposition;
    if (!Disposition.empty()) Name = ParameterValue(Disposition, "filename");
    if (Name.empty() && !Extras.ContentTypeLine.empty()) {
      const size_t Colon = Extras.ContentTypeLine.find(':');
      Name = ParameterValue(Extras.ContentTypeLine.substr(Colon == std::string::npos ? 0 : Colon + 1), "name");
    }
    if (Name.empty()) Name = ShortName;
    if (Name.find("=?") != std::string::npos) Name = DecodeHeaderWords(Name, 0, false);
    return Name;
  }

  void AddAttachment(const std::string& Name) {
    if (FState.NeedWords) FState.AttachmentNames += platform::LowerCase(Name) + "\r\n";
    for (TScanKey& K : FKeys) {
      if (K.Done || !IsNameKind(K.Kind)) continue;
      Test(K, Name, K.CaseFlags);
    }
    if (FHasStripKeys) StripNames.push_back(Name);
    if (Finished()) FStop = true;
  }

  void Test(TScanKey& K, const std::string& Text, uint8_t CaseFlags) {
    SetResult(FState, K, MatchFieldCondition(FConn, K.Kind, K.Comparison, CaseFlags, &Text, K.Value, &FState));
  }

  // A line of a uuencoded block, or its begin line (the block's name is an
  // attachment); false for any other line.
  bool UULine(const std::string& Line) {
    if (FInUU) {
      if (Line == "end" || Line.compare(0, 4, "end ") == 0) FInUU = false;
      return true;
    }
    if (Line.size() > 10 && Line.compare(0, 6, "begin ") == 0) {
      TShortString UUName;
      if (ParseUUBegin(ShortStr(Line), UUName)) {
        FInUU = true;
        AddAttachment(UUName);
        return true;
      }
    }
    return false;
  }

  void BodyLine(const std::string& Line) {
    if (UULine(Line)) return;
    for (TScanKey& K : FKeys) {
      if (K.Done || !IsBodyKind(K.Kind)) continue;
      Test(K, Line, FHtml ? K.CaseFlags : static_cast<uint8_t>(K.CaseFlags & ~2));
    }
    if (FTextPart && FState.NeedWords && FState.WordList && FTokens < BayesMaxMessageTokens && !Line.empty()) {
      std::string Text = Line;
      if (FHtml && Text.find('<') != std::string::npos) Text = StripHTMLTags(Text, true, true, true);
      if (!FCharset.empty()) {
        bool High = false;
        for (char C : Text)
          if (static_cast<uint8_t>(C) >= 0x80) High = true;
        if (High) Text = IconvConvert(FCharset, "utf-8", Text);
      }
      const int32_t Added = FState.WordList->AddText(Text);
      // 8-bit text in a part that names no charset: the antispam test "M".
      if (FState.WordList->Has8Bit && FCharset.empty()) FState.WordList->Raw8Bit = true;
      FTokens += Added;
      if (Added > 0) WordsAdded = true;
    }
    if (Finished()) FStop = true;
  }

 public:
  int32_t FTokens = 0;

 private:
  TSMTPConnection& FConn;
  TContentFilterRecord& FState;
  std::vector<TScanKey>& FKeys;
  pf::TTextRec& FFile;
  std::vector<TOpenMultipart> FOpen;  // outermost first
  // Boundary -> the indexes in FOpen of the open multiparts using it.
  std::unordered_map<std::string, std::vector<size_t>> FByBoundary;
  std::string FPending;
  bool FHavePending = false;
  bool FStop = false;
  bool FHasStripKeys = false;
  bool FHtml = false;
  bool FTextPart = true;  // the part being read is text (its words count)
  bool FInUU = false;
  std::string FCharset;
};

}  // namespace

void ScanMessageConditions(TSMTPConnection& Conn, TContentFilterRecord& State) {
  if (State.Scanned) return;
  State.Scanned = true;
  if (!State.KeysGiven) {
    State.ScanKeys.clear();
    if (State.UseGlobalList) {
      const std::shared_ptr<const TContentFilters> Filters = ContentFiltersSnapshot();
      for (const TContentFilterItem& Item : *Filters)
        if (Item.Active) AddConditionKeys(Item.Conditions, State);
    } else if (State.ConditionList != nullptr) {
      AddConditionKeys(*State.ConditionList, State);
    }
  }
  std::vector<TScanKey> Keys = ParseKeys(State.ScanKeys);
  for (const TScanKey& K : Keys) {
    if (IsNameKind(K.Kind) || IsStripKind(K.Kind)) State.NeedAttachments = true;
    if (IsBodyKind(K.Kind)) State.NeedBody = true;
    if (K.Kind == 21) State.NeedWords = true;
  }
  if (Keys.empty() && !State.NeedWords) return;

  int32_t Tokens = 0;
  bool Added = false;
  if (State.NeedWords) {
    if (!State.WordList) State.WordList = std::make_unique<TWordList>();
    for (const std::string& Header : State.WordList->HeaderNames) {
      const int32_t N = State.WordList->AddText(DecodeHeaderWords(GetFileHeader(Conn.FileName, Header), 0, false));
      Tokens += N;
      if (N > 0) Added = true;
    }
  }
  std::vector<std::string> StripNames;
  pf::TTextRec F;
  pf::AssignFile(F, Conn.FileName);
  pf::Reset(F);
  if (pf::IOResult() == 0) {
    TScanWalk Walk(Conn, State, Keys, F);
    Walk.FTokens = Tokens;
    try {
      Walk.Run();
    } catch (...) {
      // A read error ends the walk with the results found so far.
    }
    try {
      pf::CloseFile(F);
    } catch (...) {
    }
    StripNames = std::move(Walk.StripNames);
    Added = Added || Walk.WordsAdded;
  }
  // Strip and rename after the file is closed, each key on every name once.
  for (const std::string& Name : StripNames) {
    for (TScanKey& K : Keys) {
      if (!IsStripKind(K.Kind)) continue;
      SetResult(State, K, MatchFieldCondition(Conn, K.Kind, K.Comparison, K.CaseFlags, &Name, K.Value, &State));
    }
  }
  State.WordsChanged = Added;
}

}  // namespace qz
