// Named pattern lists of the mail rules. A rule or content filter may name a
// list instead of one pattern: "[name]" is the section of that name in
// ConfigPath + "groups.dat", a file name is a whole list file.
//
// groups.dat: a section starts with its "[name]" line at the start of the
// file or right after an empty line and runs to the next empty line; its
// other lines are entries. A list file: every non-empty line is an entry.
// Lines are trimmed and stripped of comments (StripComments) when loaded.
//
// Entries, in this order of tests:
//  1. an IP pattern (IsIPPattern): the caller's IP, or the value itself when
//     no IP is given, lies in it (IPInList);
//  2. "[name]": that section of groups.dat is searched the same way;
//  3. "{file}": that file (relative to ConfigPath unless absolute) is
//     searched as a whole list file when it exists;
//  4. any other entry is a "*"/"?" pattern (WildMatch) for the value, or for
//     the value's text after its first "@" when the entry holds no "@".
// Outside substring mode entry and value are compared without regard to
// ASCII case. In substring mode every entry, "[name]" and "{file}" too, is
// a substring that must occur in the value (FindTextFrom), the entry
// lower-cased unless CaseSensitive, optionally as a whole word; the value is
// taken as given, and no other list or file is entered.
// A list or include already entered in one search is not entered again, so
// self-references and cycles end.
//
// The lines of every file read are cached, keyed by path, under global lock
// 3; an item is reloaded when the file's modification time (full
// resolution) or size changed, checked at every lookup. Items are shared: a
// reader keeps the item it got while another thread replaces the entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

// The largest file GetPatternItem loads; larger ones give no lines.
constexpr int64_t kMaxPatternFileSize = 16 * 1024 * 1024;

// The cached lines of one file.
class TPatternItem : public platform::TObject {
 public:
  // The file's lines, trimmed and comment-stripped; empty ones kept (they
  // close sections of groups.dat).
  TStringArray Lines;
  // The file's date-time stamp as FileAgeU gives it; 0 for a missing file.
  int32_t FileDate = 0;

  // What the matcher needs of each line, made once when the file is loaded.
  struct TEntry {
    uint8_t Kind = 0;    // ekEmpty, ekIPPattern, ekReference, ekInclude, ekWild
    bool HasAt = false;  // the line holds "@"
    bool Wild = false;   // the line holds "*" or "?"
    std::string Lower;   // the line lower-cased
  };
  static constexpr uint8_t ekEmpty = 0;
  static constexpr uint8_t ekIPPattern = 1;
  static constexpr uint8_t ekReference = 2;
  static constexpr uint8_t ekInclude = 3;
  static constexpr uint8_t ekWild = 4;
  std::vector<TEntry> Entries;  // one per line

  // The file's identity when loaded: path, modification time in
  // nanoseconds and size (-1: missing or unreadable).
  std::string Path;
  int64_t ModifiedNs = 0;
  int64_t Size = -1;
};

// Calls Visit(Entry, Line) for the entries of Item that belong to a search,
// in order, and stops at the first call that answers True (then True).
// FileMode: every entry of the file. Otherwise the entries of the blocks
// of groups.dat whose first line is Section (lower case, "[name]"): a block
// starts after an empty line (or at the top) and ends at the next one.
template <class TVisit>
bool FindSectionEntry(const TPatternItem& Item, const std::string& Section, bool FileMode, TVisit&& Visit) {
  bool InSection = FileMode, MayHeader = !FileMode;
  const size_t Count = Item.Lines.size();
  for (size_t I = 0; I < Count; ++I) {
    const TPatternItem::TEntry& E = Item.Entries[I];
    if (E.Kind == TPatternItem::ekEmpty) {
      if (!FileMode) {
        InSection = false;
        MayHeader = true;
      }
      continue;
    }
    if (MayHeader) {
      MayHeader = false;
      if (E.Lower == Section) {
        InSection = true;
        continue;
      }
    }
    if (InSection && Visit(E, Item.Lines[I])) return true;
  }
  return false;
}

// The file an include line "{name}" names: name as given when absolute,
// else below the configuration folder; '' for an empty name.
std::string PatternIncludePath(const std::string& Line);

// True when S is "[" + a letter A..Z (either case) + ... + "]".
bool IsPatternReference(const TShortString& S);

// True when an entry of the list Pattern matches. FileMode False: Pattern
// is a bracketed list name searched in groups.dat (any case); True: Pattern
// is the path of a list file. IP is the peer address for IP-pattern entries
// ('' to test the value itself). False for an empty Pattern, for an empty
// Value with an empty IP, and when nothing matches; a missing or unreadable
// file counts as no match. Never raises.
bool MatchPatternList(const std::string& Value, const TShortString& Pattern, const TShortString& IP, bool FileMode,
                      bool Substring, bool CaseSensitive, bool WholeWord);

// The cached lines of FileName, loaded or reloaded when needed. A missing
// file, a file that is not a regular file or one larger than
// kMaxPatternFileSize gives an item without lines (the last two logged).
// The item is shared with the cache and stays valid while held.
std::shared_ptr<const TPatternItem> GetPatternItem(const TShortString& FileName);

// Start-up: fills the IsPatternReference and MatchPatternList slots of
// ServerServiceHooks() (the slot's list is searched in groups.dat, without
// IP, outside substring mode).
void InitPatternUnit();
// Shut-down: empties those slots and frees the cache.
void DonePatternUnit();

}  // namespace qz
