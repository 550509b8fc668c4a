/*
 * Judges mail by the words it holds. A message's chosen header fields and then its text parts are
 * cut into tokens in a TWordList, with TMimeWalk stepping through the nested parts. TDBWordList
 * keeps, per token, how often it was seen in spam and in ham, read from a tab-separated file and
 * raised by Learn. SpamProbability looks up a message's tokens there and merges them into one
 * figure. When UseDelta is set, learning goes to a second store, Delta, and lookups add the counts
 * of both, so the main counts stay as loaded.
 */
#include "server/antispam/BayesianUnit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/CharsetUnit.h"
#include "base/DateUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerLogUnit.h"
#include "base/StringUnit.h"
#include "base/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/TextFiles.h"
#include "platform/win/Processes.h"
#include "server/antispam/MathUnit.h"

namespace qz {

namespace {

// In bytes. Applied both when text is tokenised and when the token file is loaded, so that long
// words are cut alike and still match.
constexpr size_t MaxTokenLength = 32;
// Caps token file lines and encoded body lines before decoding. Body lines without a transfer
// encoding are not cut.
constexpr size_t MaxLineLength = 255;
constexpr int32_t MaxProbabilities = 150;
constexpr int32_t MaxMimeDepth = 64;
constexpr uint32_t MaxCount = std::numeric_limits<uint32_t>::max();
// The antispam service's log.
constexpr uint8_t AntispamLog = 9;

// Built at compile time, so it is complete before any tokenising starts.
constexpr std::array<bool, 256> DelimiterTable = [] {
  // Bytes from 0x80 up stay false, so they count as token characters and a UTF-8 word is not split
  // inside a letter. ASCII characters not listed below, such as a slash or an underscore, end a
  // token.
  std::array<bool, 256> T{};
  for (int B = 0; B < 0x80; ++B) {
    bool Kept = (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') || (B >= '0' && B <= '9') || B == '\\' ||
                B == '-' || B == '$' || B == '.' || B == '@';
    T[static_cast<size_t>(B)] = !Kept;
  }
  return T;
}();

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte characters pass
// through untouched.
std::string Lower(std::string Text) {
  for (char& Ch : Text)
    if (Ch >= 'A' && Ch <= 'Z') Ch = static_cast<char>(Ch - 'A' + 'a');
  return Text;
}

bool Has8BitByte(const std::string& Text) {
  return std::any_of(Text.begin(), Text.end(), [](char Ch) { return static_cast<uint8_t>(Ch) >= 0x80; });
}

// ";" + Lower(Item) + ";" occurs in ";" + List + ";" (List compared as given).
bool InSemicolonList(std::string_view List, const std::string& Item) {
  if (List.empty()) return false;
  std::string Haystack = ";" + std::string(List) + ";";
  return Haystack.find(";" + Lower(Item) + ";") != std::string::npos;
}

bool IsUrlOnlyCharset(const std::string& Charset) {
  // The list is lowered here because InSemicolonList lowers just the item.
  return !Charset.empty() && InSemicolonList(Lower(std::string(BayesUrlOnlyCharsets)), Charset);
}

// The test subtracts, since A + B itself could wrap: with A = 4294967295 and B = 1, A exceeds
// 4294967294 and the maximum is returned instead of 0.
uint32_t SaturatingAdd(uint32_t A, uint32_t B) { return A > MaxCount - B ? MaxCount : A + B; }

// A count of the token file: its leading decimal digits (after blanks), at
// most 4294967295 (reading stops before a digit that would pass it); 0 when
// there are none. A negative, signed or hexadecimal count, or one that does
// not start with a digit, also reads as 0 and sets Bad (an empty field does
// not): "-5" must never become 4294967291 and rule every probability.
uint32_t ReadCardinal(const std::string& Text, bool& Bad) {
  size_t I = 0;
  while (I < Text.size() && Text[I] == ' ') ++I;
  if (I == Text.size()) return 0;
  const bool Digit = Text[I] >= '0' && Text[I] <= '9';
  // Without this test "0x1F" would pass as the plain digit 0 and never set Bad.
  const bool Hex = Text[I] == '0' && I + 1 < Text.size() && (Text[I + 1] == 'x' || Text[I + 1] == 'X');
  if (!Digit || Hex) {
    Bad = true;
    return 0;
  }
  return static_cast<uint32_t>(LeadingDecimal(Text.substr(I), false, MaxCount));
}

void LogBadCounts(const std::string& Name) {
  WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM",
           "Bayes token file " + Name + ": a negative or non-decimal count was read as 0", 1);
}

// Keeps empty fields, so positions hold: "a", tab, tab, "b" gives three fields. An empty line
// gives one empty field.
std::vector<std::string> SplitTabs(const std::string& Line) {
  std::vector<std::string> Fields;
  size_t Start = 0;
  while (true) {
    size_t Tab = Line.find('\t', Start);
    Fields.push_back(Line.substr(Start, Tab == std::string::npos ? std::string::npos : Tab - Start));
    if (Tab == std::string::npos) break;
    Start = Tab + 1;
  }
  return Fields;
}

// A missing field reads as empty, which ReadCardinal turns into 0 without setting Bad, so short
// lines are accepted.
std::string Field(const std::vector<std::string>& Fields, size_t Index) {
  return Index < Fields.size() ? Fields[Index] : std::string();
}

// The walk of one message file through its MIME parts; the state every
// nesting level shares.
class TMimeWalk {
 public:
  // Total is the number of tokens already taken from the headers; they count towards the token
  // limit of the body.
  TMimeWalk(TWordList& List, platform::TTextRec& F, int32_t Total) : FList(List), FFile(F), FTotal(Total) {}

  // One level with its boundary ('' at the top). False when a limit ended the walk.
  bool AddMimePart(const std::string& PartBoundary, int32_t Depth) {
    std::string Boundary = PartBoundary.empty() ? std::string() : "--" + PartBoundary;
    bool Skip = false;
    bool Html = false;
    // The first pass runs without reading a line, because the message header starts at the very
    // first line and ReadPartHeader must get it whole.
    while (FFirstPass || !platform::Eof(FFile)) {
      if (FFirstPass)
        FFirstPass = false;
      else
        platform::Readln(FFile, FLine);
      // A prefix match catches both the opening boundary and the closing one with its final "--".
      // At the top level there is no boundary, so the message header is entered through
      // FHeaderSeen being false.
      bool Starts = (!Boundary.empty() && FLine.compare(0, Boundary.size(), Boundary) == 0) || !FHeaderSeen;
      if (Starts) {
        FCarry.clear();
        Skip = false;
        FHeaderSeen = true;
        // Cleared before the closing marker is tested, so whatever follows that marker is passed
        // over until the outer level meets its next boundary. The same holds for text before the
        // first nested part.
        FInBody = false;
        if (FLine == Boundary + "--") return true;
        TShortString ContentType, Charset, NestedBoundary, Name, Encoding;
        std::string RawHeader;
        ReadPartHeader(FFile, ContentType, Charset, NestedBoundary, Name, Encoding, nullptr, "", RawHeader);
        if (IsUrlOnlyCharset(Charset)) FList.UrlOnly = true;
        // An enclosed message brings its own header straight after the part header. Reading it
        // into the same variables lets its type, boundary and encoding steer what follows.
        if (ContentType == "message/rfc822") {
          ReadPartHeader(FFile, ContentType, Charset, NestedBoundary, Name, Encoding, nullptr, "", RawHeader);
          if (IsUrlOnlyCharset(Charset)) FList.UrlOnly = true;
        }
        FCharset = Charset;
        Html = ContentType == "text/html";
        // A part without a content type counts as text, as MIME prescribes. For "text/plain" the
        // piece before the slash is compared.
        bool IsText = ContentType.empty() || ContentType.substr(0, ContentType.find('/')) == "text";
        if (!NestedBoundary.empty()) {
          if (Depth < MaxMimeDepth) {
            // False travels up through every level, so reaching a limit deep inside ends the whole
            // walk. After True this level goes on with the lines behind the nested closing marker.
            if (!AddMimePart(NestedBoundary, Depth + 1)) return false;
            continue;
          }
          // Too deep: the nested parts are read past like an attachment.
          Skip = true;
          FInBody = true;
          continue;
        }
        // The number is handed to DecodeTransfer, except 2, which means the line is used as it
        // stands; a missing or other encoding falls there.
        if (Encoding == "base64")
          FEncoding = 0;
        else if (Encoding == "x-uuencode" || Encoding == "uuencode")
          FEncoding = 1;
        else if (Encoding == "quoted-printable")
          FEncoding = 3;
        else
          FEncoding = 2;
        // A part with a name is treated as an attachment and skipped even when its type is text.
        Skip = !Name.empty() || !IsText;
        FInBody = true;
        continue;
      }
      if (!FInBody || Skip) continue;
      std::string Body;
      if (FEncoding == 2) {
        Body = FLine;
      } else {
        // An encoded line may end in the middle of a word, so the unfinished word waits in FCarry
        // for the next line. If the decoded lines are "buy che" and "ap now", the first yields
        // "buy" and the second begins as "cheap now".
        Body = FCarry + DecodeTransfer(FEncoding, FLine.substr(0, MaxLineLength));
        CutTrailingWord(Body, FCarry);
        if (FCarry.size() > MaxLineLength) FCarry.resize(MaxLineLength);
      }
      // AddBodyLine returns True at a limit, while this method reports the same event as False.
      if (AddBodyLine(Body, Html)) return false;
    }
    return true;
  }

 private:
  // True when a limit is reached.
  bool AddBodyLine(std::string Text, bool Html) {
    // Empty lines return early and do not count towards the line limit.
    if (Text.empty()) return false;
    if (Html && Text.find('<') != std::string::npos) Text = StripHTMLTags(Text, true, true, true);
    // Converts to UTF-8 so that the same word gives the same token whichever charset the part
    // declares.
    if (!FCharset.empty() && Has8BitByte(Text)) Text = IconvConvert(FCharset, "utf-8", Text);
    FTotal += FList.AddText(Text);
    FLines += 1;
    // Has8Bit describes just the latest AddText call and must be read before the next one; Raw8Bit
    // stays set once any line had such bytes without a declared charset.
    if (FList.Has8Bit && FCharset.empty()) FList.Raw8Bit = true;
    return FLines >= BayesMaxMessageLines || FTotal >= BayesMaxMessageTokens;
  }

  TWordList& FList;
  platform::TTextRec& FFile;
  int32_t FTotal;
  int32_t FLines = 0;
  std::string FLine;
  bool FFirstPass = true;
  // False only until the message header has been read; it stands in for the boundary the top level
  // lacks.
  bool FHeaderSeen = false;
  bool FInBody = false;
  uint8_t FEncoding = 2;
  std::string FCharset;
  std::string FCarry;
};

}  // namespace

bool IsTokenDelimiter(uint8_t Byte) { return DelimiterTable[Byte]; }

// Moves an unfinished last word from Line to Tail and drops the delimiter before it: "buy che"
// becomes "buy" and "che". A line that ends in a delimiter, or holds none at all, stays whole and
// leaves Tail empty.
void CutTrailingWord(std::string& Line, std::string& Tail) {
  Tail.clear();
  if (Line.empty() || IsTokenDelimiter(static_cast<uint8_t>(Line.back()))) return;
  for (size_t I = Line.size(); I-- > 0;) {
    if (IsTokenDelimiter(static_cast<uint8_t>(Line[I]))) {
      Tail = Line.substr(I + 1);
      Line.resize(I);
      return;
    }
  }
}

// ---- TWordList ----------------------------------------------------------------

TWordList::TWordList() {
  std::string_view Fields = BayesHeaderFields;
  size_t Start = 0;
  // The field names are split at semicolons, trimmed and kept in order; blank items, such as one
  // after a trailing semicolon, are left out.
  while (Start <= Fields.size()) {
    size_t End = Fields.find(';', Start);
    if (End == std::string_view::npos) End = Fields.size();
    std::string Item = Trim(std::string(Fields.substr(Start, End - Start)));
    if (!Item.empty()) HeaderNames.push_back(Item);
    Start = End + 1;
  }
}

TWordList::~TWordList() = default;

// Returns how many tokens were handed to Words.Add, repeats included. The callers sum this against
// the message limit.
int32_t TWordList::AddText(const std::string& Source) {
  Has8Bit = false;
  std::string Text = Source;
  if (UrlOnly) {
    if (Lower(Text).find("http://") == std::string::npos) return 0;
    Text = ExtractLinkAt(Text, "", 0, false);
  }
  int32_t Count = 0;
  auto Take = [&](std::string Token) {
    if (Token.size() < 3) return;
    if (Token.size() > MaxTokenLength) Token.resize(MaxTokenLength);
    // Plain numbers such as "2024" or "19.99" are dropped.
    if (Token.find_first_not_of("0123456789.,") == std::string::npos) return;
    auto IsEdge = [](char Ch) { return Ch == ',' || Ch == '-' || Ch == '.' || Ch == '/'; };
    bool Cut = true;
    // Trims one character from each end per round until neither end changes: "--free." becomes
    // "-free", then "free". The size checks keep one character, so back and front stay valid.
    while (Cut && Token.size() > 1) {
      Cut = false;
      if (IsEdge(Token.back())) {
        Token.pop_back();
        Cut = true;
      }
      if (Token.size() > 1 && IsEdge(Token.front())) {
        Token.erase(0, 1);
        Cut = true;
      }
    }
    // Checked again because trimming can shorten a token: "a-." passes the first test and ends as
    // "a".
    if (Token.size() < 3) return;
    if (InSemicolonList(BayesStopWords, Token)) return;
    Words.Add(Token);
    ++Count;
  };
  size_t Start = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    uint8_t Byte = static_cast<uint8_t>(Text[I]);
    if (Byte >= 0x80) Has8Bit = true;
    if (IsTokenDelimiter(Byte)) {
      if (I > Start) Take(Text.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  // The last token has no delimiter behind it, so the loop has not taken it.
  if (Text.size() > Start) Take(Text.substr(Start));
  return Count;
}

bool TWordList::AddMessageFile(const std::string& FileName) {
  std::string Charset = GetMessageCharset(FileName);
  // Must come before the headers are read, since UrlOnly also governs how AddText treats them.
  if (IsUrlOnlyCharset(Charset)) UrlOnly = true;
  int32_t Total = 0;
  for (const std::string& Name : HeaderNames)
    Total += AddText(DecodeHeaderWords(GetFileHeader(FileName, Name), 0, false));
  platform::TTextRec F;
  platform::AssignFile(F, FileName);
  platform::Reset(F);
  // False means the file could not be opened. Hitting a limit or a read error later still returns
  // true with the tokens gathered so far.
  if (platform::IOResult() != 0) return false;
  try {
    TMimeWalk Walk(*this, F, Total);
    Walk.AddMimePart("", 1);
  } catch (...) {
    // A read error ends the walk with what was tokenised so far.
  }
  try {
    platform::CloseFile(F);
  } catch (...) {
  }
  return true;
}

// Creates the list when given null and otherwise adds to the existing one. The caller owns it and
// must delete it, even after False.
bool TokenizeMessageFile(const std::string& FileName, TWordList*& WordList) {
  if (WordList == nullptr) WordList = new TWordList();
  return WordList->AddMessageFile(FileName);
}

// ---- TDBWordList ----------------------------------------------------------------

TDBWordList::TDBWordList() = default;

TDBWordList::~TDBWordList() {
  Clear();
  delete Delta;
  Delta = nullptr;
}

void TDBWordList::Clear() { Tokens.FreeAll(); }

// The record still belongs to Tokens. No lock is taken here; Learn and AddCounts call this while
// holding the store's lock.
TWordRecord* TDBWordList::Find(const std::string& Token) { return static_cast<TWordRecord*>(Tokens.Get(Token)); }

// The first line holds the number of records, the ham messages and the spam messages; each later
// line holds token, day, ham count and spam count. Returns False if the file cannot be opened or a
// read fails, in which case records read before the error remain.
bool TDBWordList::LoadFromFile(const std::string& Name) {
  Clear();
  FileName = Name;
  SpamMessages = 0;
  HamMessages = 0;
  bool Result = false;
  bool BadCount = false;
  platform::TTextRec F;
  platform::AssignFile(F, Name);
  platform::Reset(F);
  if (platform::IOResult() == 0) {
    try {
      std::string Line;
      platform::Readln(F, Line);
      if (Line.size() > MaxLineLength) Line.resize(MaxLineLength);
      std::vector<std::string> Head = SplitTabs(Line);
      int32_t Expected = TextToNum(Field(Head, 0));
      HamMessages = ReadCardinal(Field(Head, 1), BadCount);
      SpamMessages = ReadCardinal(Field(Head, 2), BadCount);
      int32_t Read = 0;
      while (!platform::Eof(F)) {
        platform::Readln(F, Line);
        if (Line.empty()) continue;
        // Lines beyond the announced number are ignored, and blank lines do not count. Fewer lines
        // than announced are accepted.
        if (Read >= Expected) break;
        ++Read;
        if (Line.size() > MaxLineLength) Line.resize(MaxLineLength);
        std::vector<std::string> Fields = SplitTabs(Line);
        auto* Record = new TWordRecord();
        Record->Word = Field(Fields, 0).substr(0, MaxTokenLength);
        Record->LastDay = TextToNum(Field(Fields, 1));
        Record->HamCount = ReadCardinal(Field(Fields, 2), BadCount);
        Record->SpamCount = ReadCardinal(Field(Fields, 3), BadCount);
        // A later line of the same token replaces the earlier record.
        TObject* Old = Tokens.Get(Record->Word);
        Tokens.Put(Record->Word, Record);
        delete Old;
      }
      Result = true;
    } catch (...) {
      Result = false;
    }
    try {
      platform::CloseFile(F);
    } catch (...) {
    }
  }
  // Logged once per load, however many counts were bad.
  if (BadCount) LogBadCounts(Name);
  if (Delta == nullptr) Delta = new TDBWordList();
  if (UseDelta) {
    Delta->MaxTokens = MaxTokens;
    // The outcome is not passed on: the result speaks for the main file, and without a ".usr" file
    // Delta is simply empty.
    Delta->LoadFromFile(Name + ".usr");
  }
  return Result;
}

bool TDBWordList::Learn(TWordList* WordList, uint32_t Messages, bool IsSpam, bool Relearn) {
  if (UseDelta) {
    if (Delta == nullptr) {
      Delta = new TDBWordList();
      Delta->MaxTokens = MaxTokens;
    }
    return Delta->Learn(WordList, Messages, IsSpam, Relearn);
  }
  Lock();
  try {
    int32_t Today = static_cast<int32_t>(std::floor(platform::Date()));
    // A null list skips the tokens, but the message totals below are still raised.
    for (int32_t I = 0; WordList != nullptr && I < WordList->Words.Count(); ++I) {
      const std::string& Token = WordList->Words[I];
      TWordRecord* Record = Find(Token);
      if (Record == nullptr) {
        // A full store still updates tokens it knows and just refuses new ones; MaxTokens of 0
        // means no limit.
        if (MaxTokens > 0 && static_cast<uint32_t>(Tokens.Count()) >= MaxTokens) continue;
        Record = new TWordRecord();
        Record->Word = Token.substr(0, MaxTokenLength);
        Tokens.Put(Token, Record);
      }
      uint32_t& Own = IsSpam ? Record->SpamCount : Record->HamCount;
      uint32_t& Other = IsSpam ? Record->HamCount : Record->SpamCount;
      Own = SaturatingAdd(Own, 1);
      // Relearning moves a sighting to the other side: ham 3, spam 0 relearned as spam gives ham
      // 2, spam 1. A count of 1 is left alone, so this step never brings a side to zero.
      if (Relearn && Other > 1) Other -= 1;
      Record->LastDay = Today;
    }
    uint32_t& Own = IsSpam ? SpamMessages : HamMessages;
    uint32_t& Other = IsSpam ? HamMessages : SpamMessages;
    Own = SaturatingAdd(Own, Messages);
    // The strict comparison keeps the total above zero and the unsigned subtraction from wrapping.
    if (Relearn && Other > Messages) Other -= Messages;
  } catch (...) {
    // The message is learned as far as it went.
  }
  // Reached after an exception too, because the handler above swallows it; otherwise the lock
  // would stay held.
  Unlock();
  return true;
}

bool TDBWordList::LearnFile(const std::string& Name, bool IsSpam, bool Relearn) {
  TWordList* List = nullptr;
  bool Result = TokenizeMessageFile(Name, List);
  Learn(List, 1, IsSpam, Relearn);
  delete List;
  return Result;
}

// ---- the probability ------------------------------------------------------------

namespace {

// Adds Token's counts in Store to Spam and Ham under the store's lock; False
// when it is absent (or the lookup failed).
bool AddCounts(TDBWordList& Store, const std::string& Token, double& Spam, double& Ham) {
  bool Found = false;
  Store.Lock();
  try {
    if (TWordRecord* Record = Store.Find(Token)) {
      Spam += Record->SpamCount;
      Ham += Record->HamCount;
      Found = true;
    }
  } catch (...) {
    Found = false;
  }
  Store.Unlock();
  return Found;
}

}  // namespace

void SpamProbability(TWordList* WordList, TDBWordList* Store, double& Probability) {
  Probability = 0;
  if (WordList == nullptr || Store == nullptr) return;
  TDBWordList* Delta = Store->UseDelta ? Store->Delta : nullptr;
  double SpamN = Store->SpamMessages, HamN = Store->HamMessages;
  if (Delta != nullptr) {
    SpamN += Delta->SpamMessages;
    HamN += Delta->HamMessages;
  }
  // Keeps the divisions below defined for a store that has learned no messages of one kind.
  if (SpamN == 0) SpamN = 1;
  if (HamN == 0) HamN = 1;
  std::vector<double> Values;
  Values.reserve(static_cast<size_t>(WordList->Words.Count()));
  for (int32_t I = 0; I < WordList->Words.Count(); ++I) {
    const std::string& Token = WordList->Words[I];
    double Spam = 0, Ham = 0;
    bool Found = AddCounts(*Store, Token, Spam, Ham);
    if (Delta != nullptr && AddCounts(*Delta, Token, Spam, Ham)) Found = true;
    if (!Found) continue;
    // Dividing by the message totals evens out unequal training. A token seen 8 times in 100 spam
    // and once in 50 ham messages gives 0.08 and 0.02, so P is 0.8.
    double S = Spam / SpamN, H = Ham / HamN;
    double P = S + H == 0 ? 0.5 : S / (S + H);
    double N = Spam + Ham;
    // Pulls rarely seen tokens towards 0.5, as if 0.45 neutral sightings were added: P = 0.8 with
    // N = 9 becomes 7.425 / 9.45, about 0.786. It also keeps the value off 0 and 1, where the
    // logarithms below would be infinite.
    Values.push_back((N * P + 0.225) / (N + 0.45));
  }
  // Puts the most telling tokens first, so the cut to MaxProbabilities drops the most neutral
  // ones. 0.25 and 0.75 rank equal and keep their word order.
  std::stable_sort(Values.begin(), Values.end(),
                   [](double A, double B) { return std::fabs(A - 0.5) > std::fabs(B - 0.5); });
  int32_t N = std::min<int32_t>(static_cast<int32_t>(Values.size()), MaxProbabilities);
  if (N == 0) {
    Probability = 0.5;
    return;
  }
  // Sums of logarithms: a running product would underflow on long, clear
  // messages and lose every factor since its last fold.
  double LnH = 0, LnS = 0;
  for (int32_t I = 0; I < N; ++I) {
    double F = Values[static_cast<size_t>(I)];
    LnH += std::log(F);
    LnS += std::log1p(-F);
  }
  // Fisher's method: minus twice a sum of N logarithms is tested against a chi-square distribution
  // with 2N degrees of freedom, once for each side.
  double SpamSide = ChiSquareProb(-2 * LnS, 2.0 * N);
  double HamSide = ChiSquareProb(-2 * LnH, 2.0 * N);
  // Sides of 0.99 and 0.03 give 0.98. Equal sides give 0.5, so strong but contradictory evidence
  // ends up undecided.
  Probability = (SpamSide - HamSide + 1) / 2;
}

}  // namespace qz
