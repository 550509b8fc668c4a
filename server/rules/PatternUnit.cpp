#include "server/rules/PatternUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "base/AddressCheckUnit.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Processes.h"

namespace qz {
namespace {

// Lists nested deeper than this (through references and includes) are not
// entered, so a long chain cannot exhaust the stack.
constexpr size_t kMaxNesting = 64;

// A cache entry: holds one reference to the shared item.
class TPatternCacheEntry : public platform::TObject {
 public:
  std::shared_ptr<const TPatternItem> Item;
};

// Created on first use, changed only under global lock 3.
THashObjectCollection* Cache = nullptr;

void LogNotLoaded(const std::string& Path) {
  WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM",
           "Pattern list " + Path + " not loaded: not a regular file of at most 16 MiB", 1, false, false);
}

// Reads the file into Text; False (Text empty) when it is missing, not a
// regular file, too large or unreadable. Stamp describes what was read.
bool ReadListFile(const std::string& Path, std::string& Text, TFileStamp& Stamp) {
  Text.clear();
  Stamp = TFileStamp();
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int Fd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) return false;
  struct stat St;
  bool Ok = fstat(Fd, &St) == 0;
  if (Ok) {
    Stamp = FileStampOf(St);
    if (!S_ISREG(St.st_mode) || St.st_size > kMaxPatternFileSize) {
      LogNotLoaded(Path);
      Ok = false;
    }
  }
  if (Ok) {
    Text.resize(static_cast<size_t>(St.st_size));
    size_t Done = 0;
    while (Done < Text.size()) {
      const ssize_t N = read(Fd, &Text[Done], Text.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;
      Done += static_cast<size_t>(N);
    }
    Text.resize(Done);  // a file that shrank while read gives what was there
  }
  close(Fd);
  return Ok;
}

TPatternItem::TEntry MakeEntry(const std::string& Line) {
  TPatternItem::TEntry E;
  if (Line.empty()) return E;
  E.Lower = platform::LowerCase(Line);
  E.HasAt = Line.find('@') != std::string::npos;
  E.Wild = Line.find_first_of("*?") != std::string::npos;
  if (IsIPPattern(Line))
    E.Kind = TPatternItem::ekIPPattern;
  else if (IsPatternReference(Line))
    E.Kind = TPatternItem::ekReference;
  else if (Line[0] == '{' && Line.find('}') != std::string::npos)
    E.Kind = TPatternItem::ekInclude;
  else
    E.Kind = TPatternItem::ekWild;
  // A wildcard pattern ends at its first zero byte, as WildMatch reads it.
  if (E.Wild) E.Lower.resize(std::string_view(E.Lower.c_str()).size());
  return E;
}

std::shared_ptr<TPatternItem> LoadItem(const std::string& Path) {
  auto Item = std::make_shared<TPatternItem>();
  Item->Path = Path;
  std::string Text;
  TFileStamp Stamp;
  if (ReadListFile(Path, Text, Stamp)) Item->FileDate = FileAgeU(Path, true);
  Item->ModifiedNs = Stamp.Time;
  Item->Size = Stamp.Size;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    Item->Lines.push_back(StripComments(Trim(Text.substr(Start, End - Start))));
    Start = End + 1;
  }
  Item->Entries.reserve(Item->Lines.size());
  for (const std::string& Line : Item->Lines) Item->Entries.push_back(MakeEntry(Line));
  return Item;
}

// WildMatch on text and pattern that end at their first zero byte, without
// allocating: "*" any run, "?" one byte; once the text is used up only an
// exhausted pattern or a last lone "*" is left to match. The first
// placement of each run between stars is the one that leaves most text, so
// backtracking to the last star alone decides.
bool FastWildMatch(std::string_view T, std::string_view P) {
  const size_t N = T.size(), M = P.size();
  size_t I = 0, J = 0, Star = std::string_view::npos, Mark = 0;
  while (I < N) {
    if (J < M && (P[J] == '?' || P[J] == T[I])) {
      ++I;
      ++J;
    } else if (J < M && P[J] == '*') {
      if (J + 1 == M) return true;
      Star = J++;
      Mark = I;
    } else if (Star != std::string_view::npos) {
      J = Star + 1;
      I = ++Mark;
    } else {
      return false;
    }
  }
  return J == M || (J + 1 == M && P[J] == '*');
}

// One search and what it keeps between the lists it enters.
struct TSearch {
  const std::string& Value;
  bool Substring, CaseSensitive, WholeWord;
  std::string IPText;       // IP-pattern entries test this (lower case)
  std::string Lower;        // Value lower-cased
  std::string_view Domain;  // Lower after its first "@"; Lower without one
  bool ValueHasAt = false;
  std::vector<std::string> Entered;  // the lists entered so far
  size_t Depth = 0;                  // lists open right now
};

bool SearchList(TSearch& S, const std::string& FileName, const std::string& Section, bool FileMode);
bool SearchLines(TSearch& S, const TPatternItem& Item, const std::string& Section, bool FileMode);

bool MatchEntry(TSearch& S, const TPatternItem::TEntry& E, const std::string& Line) {
  // In substring mode every entry is a substring of the value, references
  // and includes too: they are not entered.
  if (S.Substring) return FindTextFrom(S.CaseSensitive ? Line : E.Lower, S.Value, 1, 0, S.WholeWord) > 0;
  switch (E.Kind) {
    case TPatternItem::ekIPPattern:
      return IPInList(S.IPText, E.Lower, "");
    case TPatternItem::ekReference:
      return SearchList(S, ConfigPath + "groups.dat", E.Lower, false);
    case TPatternItem::ekInclude: {
      const std::string Path = PatternIncludePath(Line);
      return !Path.empty() && FileExistsU(Path, true) && SearchList(S, Path, std::string(), true);
    }
    case TPatternItem::ekWild: {
      std::string_view Subject = (E.HasAt || !S.ValueHasAt) ? std::string_view(S.Lower) : S.Domain;
      if (!E.Wild) return Subject == E.Lower;
      return FastWildMatch(Subject.substr(0, Subject.find('\0')), E.Lower);
    }
    default:
      return false;
  }
}

bool SearchList(TSearch& S, const std::string& FileName, const std::string& Section, bool FileMode) {
  std::string Key = FileMode ? "f:" + FileName : "g:" + Section;
  for (const std::string& K : S.Entered)
    if (K == Key) return false;
  if (S.Depth >= kMaxNesting) return false;
  S.Entered.push_back(std::move(Key));
  ++S.Depth;
  const bool Found = SearchLines(S, *GetPatternItem(FileName), Section, FileMode);
  --S.Depth;
  return Found;
}

bool SearchLines(TSearch& S, const TPatternItem& Item, const std::string& Section, bool FileMode) {
  return FindSectionEntry(Item, Section, FileMode, [&S](const TPatternItem::TEntry& E, const std::string& Line) {
    return MatchEntry(S, E, Line);
  });
}

}  // namespace

std::string PatternIncludePath(const std::string& Line) {
  const std::string Name = Trim(Line.substr(1, Line.find('}') - 1));
  if (Name.empty()) return std::string();
  return IsAbsolutePath(Name) ? Name : ConfigPath + Name;
}

bool IsPatternReference(const TShortString& S) {
  if (S.size() < 3 || S.front() != '[' || S.back() != ']') return false;
  const char C = S[1];
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

bool MatchPatternList(const std::string& Value, const TShortString& Pattern, const TShortString& IP, bool FileMode,
                      bool Substring, bool CaseSensitive, bool WholeWord) {
  const std::string List = ShortStr(Pattern);
  const std::string Peer = ShortStr(IP);
  if (List.empty() || (Value.empty() && Peer.empty())) return false;
  try {
    TSearch S{Value, Substring, CaseSensitive, WholeWord, {}, {}, {}, false, {}};
    if (!Substring) {
      S.Lower = platform::LowerCase(Value);
      const size_t At = S.Lower.find('@');
      S.ValueHasAt = At != std::string::npos;
      S.Domain = S.ValueHasAt ? std::string_view(S.Lower).substr(At + 1) : std::string_view(S.Lower);
    }
    S.IPText = platform::LowerCase(Peer.empty() ? Value : Peer);
    if (FileMode) return SearchList(S, List, std::string(), true);
    return SearchList(S, ConfigPath + "groups.dat", platform::LowerCase(List), false);
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<const TPatternItem> GetPatternItem(const TShortString& FileName) {
  TGlobalLockGuard Guard(lkDataFiles);
  if (Cache == nullptr) Cache = new THashObjectCollection();
  auto* Entry = static_cast<TPatternCacheEntry*>(Cache->Get(FileName));
  if (Entry != nullptr) {
    const TFileStamp Now = FileStampOf(FileName);
    const TPatternItem& Old = *Entry->Item;
    // Keys compare without regard to case; the path itself must be equal.
    if (Old.Path == FileName && Old.ModifiedNs == Now.Time && Old.Size == Now.Size) return Entry->Item;
    Cache->Remove(FileName);
    delete Entry;  // readers holding the item keep it
  }
  Entry = new TPatternCacheEntry();
  Entry->Item = LoadItem(FileName);
  Cache->Put(FileName, Entry);
  return Entry->Item;
}

void InitPatternUnit() {
  TServerServiceHooks& H = ServerServiceHooks();
  H.IsPatternReference = [](const TShortString& S) { return IsPatternReference(S); };
  H.MatchPatternList = [](const std::string& Value, const TShortString& ListName) {
    return MatchPatternList(Value, ListName, "", false, false, false, false);
  };
}

void DonePatternUnit() {
  TServerServiceHooks& H = ServerServiceHooks();
  H.IsPatternReference = nullptr;
  H.MatchPatternList = nullptr;
  TGlobalLockGuard Guard(lkDataFiles);
  if (Cache != nullptr) {
    Cache->FreeAll();
    delete Cache;
    Cache = nullptr;
  }
}

}  // namespace qz
