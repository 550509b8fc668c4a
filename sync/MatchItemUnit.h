// Two guards against doubled items: linking Outlook items to server items by
// their text on an account's first synchronisation, and removing the
// duplicates of an item from its Outlook folder.
//
// Matching. On a fresh account Outlook and the server may already share
// items that no index record links. For an Outlook item without index
// record, MatchItemByContent looks in the server list of its folder type for
// the item whose title equals the item's text: the Subject of events,
// journal entries, tasks and distribution lists, the FileAs of contacts and
// the Body of notes (which need only start with the title), read through the
// item's safe wrapper (WrapSafeItem of SendItemUnit) in UTF-8 and trimmed.
// Titles compare byte for byte, letter case included. A candidate is of the
// item's own class ("E", "J", "N", "T"; "C" for a contact, "L" for a
// distribution list), is neither Matched nor skipped nor taken by an earlier
// text match, and has a groupware id that no index record holds yet. A text
// of MatchRetryTextBytes or more that equals no title is tried once more
// against the titles of MatchRetryTitleBytes or more that it starts with. A
// match enters the index record (entry ID, groupware id, the server's edit
// counter, folder type) and sets the element's Matched, so that neither side
// creates the item a second time.
//
// The server list is any container with size() and operator[] whose
// elements have the members GroupwareID, ItemClass, Title (strings),
// EditCounter, Matched and Flags (integers), as TMatchItem below; the
// server phase hands over its own list of events or contacts as it stands:
//   if (Setting.Fresh) linked = MatchItemByContent(Setting, N, EntryID, List);
// and notes that the index changed when linked is True.
//
// Duplicates. RemoveDuplicateItems reads one item's contents through a
// "Redemption.MAPITable" on its folder and deletes the folder's other items
// with the same contents: the message class, Body and, by folder type,
// Subject, Categories, Start and End (calendar, journal); FirstName,
// LastName, FileAs, Email1Address and CompanyName (contacts); Subject
// (distribution lists); Subject, DueDate, StartDate and Status (tasks).
// Texts compare whole and exactly (an empty text is Null and equals only
// another empty one), dates to the second.
//
// Every Outlook call goes to the calling thread's session (ThreadNamespace of
// SyncControlUnit). Log lines go to the add-in log while Logging is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "sync/FolderMapUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Flags of a server list element.
inline constexpr int32_t MatchSkippedFlag = 1;  // the row is not synchronised
inline constexpr int32_t MatchTakenFlag = 2;    // taken by a text match

// A text this long or longer that equals no title is tried as a prefix of
// the titles this long or longer.
inline constexpr size_t MatchRetryTextBytes = 80;
inline constexpr size_t MatchRetryTitleBytes = 60;

// A server list element with just what matching reads and writes.
struct TMatchItem {
  std::string GroupwareID;
  std::string ItemClass;    // "E", "T", "J", "N", "C", "L"
  int32_t EditCounter = 0;  // the server's edit counter
  std::string Title;        // trimmed
  uint8_t Matched = 0;      // 1 once an Outlook item stands for it
  int32_t Flags = 0;        // MatchSkippedFlag, MatchTakenFlag
};
using TMatchItemList = std::vector<TMatchItem>;

// What an Outlook item is matched by.
struct TItemMatchText {
  std::string Text;       // UTF-8, trimmed; '' matches nothing
  bool Prefix = false;    // notes: the text need only start with a title
  std::string ItemClass;  // the class letter of its candidates; '' for no class
};

// ---- matching ------------------------------------------------------------------------------------
// Text := what the item EntryID of FolderType is matched by. False when the
// item cannot be opened in a mapped folder of the type. A contact of
// another class than 40 or 69, or an item of another folder type, gives an
// empty Text. Outlook errors raise.
bool GetItemMatchText(TUserSetting& Setting, int32_t FolderType, const std::string& EntryID, TItemMatchText& Text);

// Whether Title stands for Text: equal, or with Prefix a Title of at least
// MinPrefixTitle bytes (and never an empty one) that Text starts with.
inline bool TitleMatches(const std::string& Title, const std::string& Text, bool Prefix, size_t MinPrefixTitle) {
  if (Title == Text) return true;
  return Prefix && !Title.empty() && Title.size() >= MinPrefixTitle && Text.compare(0, Title.size(), Title) == 0;
}

// The index of the first element of List, in list order, of class ItemClass
// that is neither Matched nor flagged skipped or taken and whose title
// stands for Text (TitleMatches); that element is flagged taken. -1 for an
// empty Text or when none stands for it.
template <class TList>
int32_t FindUnmatchedTitle(const std::string& Text, bool Prefix, TList& List, const std::string& ItemClass,
                           size_t MinPrefixTitle = 1) {
  if (Text.empty()) return -1;
  const size_t count = std::size(List);
  for (size_t i = 0; i < count; ++i) {
    auto& e = List[i];
    if ((e.Flags & (MatchSkippedFlag | MatchTakenFlag)) != 0 || e.Matched != 0 || e.ItemClass != ItemClass) continue;
    if (!TitleMatches(e.Title, Text, Prefix, MinPrefixTitle)) continue;
    e.Flags |= MatchTakenFlag;
    return static_cast<int32_t>(i);
  }
  return -1;
}

// True when an index record of the account holds GroupwareID (False
// without an index).
bool IsGroupwareIDIndexed(TUserSetting& Setting, const std::string& GroupwareID);
// Puts the index record (EntryID, GroupwareID, EditCounter and FolderType
// in decimal) under EntryID. True when the index holds it afterwards; False
// without an index or for an empty EntryID.
bool EnterContentMatch(TUserSetting& Setting, const std::string& EntryID, const std::string& GroupwareID,
                       int32_t EditCounter, int32_t FolderType);
// Logs "Error: " + Message (with Logging).
void LogMatchError(const std::string& Message);

// Links the Outlook item EntryID of FolderType to an element of List, the
// server list of that folder type (see the unit's head). True when the index
// record was entered; the element is then Matched. False when the item
// cannot be opened, the account has no index or no element stands for the
// item; errors are logged ("Error: " + message) and give False.
template <class TList>
bool MatchItemByContent(TUserSetting& Setting, int32_t FolderType, const std::string& EntryID, TList& List) {
  try {
    TItemMatchText t;
    if (!Setting.Index || !GetItemMatchText(Setting, FolderType, EntryID, t)) return false;
    for (;;) {
      int32_t i = FindUnmatchedTitle(t.Text, t.Prefix, List, t.ItemClass);
      if (i < 0 && !t.Prefix && t.Text.size() >= MatchRetryTextBytes)
        i = FindUnmatchedTitle(t.Text, true, List, t.ItemClass, MatchRetryTitleBytes);
      if (i < 0) return false;
      auto& e = List[static_cast<size_t>(i)];
      // Another Outlook item stands for it already: it stays taken.
      if (e.GroupwareID.empty() || IsGroupwareIDIndexed(Setting, e.GroupwareID)) continue;
      if (!EnterContentMatch(Setting, EntryID, e.GroupwareID, e.EditCounter, FolderType)) return false;
      e.Matched = 1;
      return true;
    }
  } catch (const std::exception& e) {
    LogMatchError(e.what());
    return false;
  }
}

// ---- duplicates ----------------------------------------------------------------------------------
// Condition := Name followed by the comparison with Value: with Prefix
// " LIKE '" + the value as text, quotes doubled, + "%'"; otherwise for Null
// " Is Null" (Negate: " Is Not Null"), for a whole number " = " + decimal,
// for a date " = '" + "yyyy-mm-dd hh:nn:ss" (rounded to the second) + "'",
// for a text " = '" + the text, quotes doubled, + "'" (Negate: " <> "
// instead of " = "). Any other value leaves the name alone. Never raises.
void BuildFieldCondition(const std::string& Name, const platform::Variant& Value, bool Prefix, bool Negate,
                         std::string& Condition);

// Query := "Select EntryID From Folder Where (" + the conditions on the
// contents of the item EntryID + ") And EntryID <> '" + EntryID + "'", the
// item read through Table (a "Redemption.MAPITable" whose Item is set to the
// items of a folder of FolderType). False with Query '' when the table does
// not hold the item or the folder type is none of 9 to 13. Errors of the
// table raise.
bool DuplicateItemsQuery(const platform::Variant& Table, int32_t FolderType, const std::string& EntryID,
                         std::string& Query);

// Deletes the items of Folder (a mapped folder of the account) whose
// contents equal those of its item EntryID, adding the number deleted to
// Count. True when the item was read and its duplicates deleted; False,
// silently, when it is not in the folder or on any error (the duplicates
// deleted until then stay counted). Fills FolderMapHooks().RemoveDuplicateItems.
bool RemoveDuplicateItems(TUserSetting& Setting, const std::string& EntryID, TFolderItem& Folder, int32_t& Count);

// ---- a create whose answer was lost ------------------------------------------------------------
// When a create reached the server but its answer never came back, the item
// may be there already: GroupwareID := the server item that stands for the
// Outlook item EntryID of FolderType — of its class, in its folder, not yet
// indexed, with a title that matches its text as MatchItemByContent matches
// (the retry on long texts included). False when none does (the item is
// then created again), and also when the list cannot be read: a failed or
// refused answer, or one without its id column, clears SessionOK so the
// record stays queued. Fills OutlookQueueHooks().FindLostCreate.
bool FindLostCreate(TUserSetting& Setting, const std::string& EntryID, const platform::Variant& Item,
                    int32_t FolderType, std::string& GroupwareID);

}  // namespace qz
