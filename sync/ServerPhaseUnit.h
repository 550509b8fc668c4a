// The server phase of an account's run: brings the server's state into
// Outlook.
//
// Two list answers describe everything the account holds on the server:
// "geteventlist" (events, tasks, notes, journal entries) and
// "getcontactlist" (contacts and distribution lists), one row per item with
// its id, edit counter, class, folder and share type (and, for a fresh
// account, its title). Each becomes a TGroupwareList: the elements in
// answer order and their index by groupware id. Then, per synchronised
// folder type, every Outlook item of the type's mapped folders is compared
// with its index record and its server element:
//  - the server's edit counter differs from the index counter (compared as
//    text): the item is downloaded (WriteOutlookItem) and, when the server
//    keeps it in another folder, moved there; the index takes the server's
//    counter, and the moved item's entry ID, only when both went through;
//  - counters equal but the Outlook folder differs from the server's: the
//    item is queued "C", so the next run sends its folder;
//  - the server no longer lists it: the Outlook item is deleted;
//  - not indexed: for a fresh account the matcher may link it by content.
// An Outlook item whose own change still waits in the queue is left alone
// (the queue goes first), except on an account whose runs send no Outlook
// changes (SynchroToServer off): there the server is the only source, so
// its changed version is written over the local change, or the item it
// deleted is deleted, and the queued record is dropped (logged "Queue:
// Outlook change of ... dropped"); until then the record waits for a run
// that sends the queue (filter "T", or the direction switched on). Server
// elements that no Outlook item stands for and that the index does not
// know are created in Outlook and indexed.
// Last, index records of the synchronised kinds whose server item is gone
// are dropped, and the account stops being fresh.
//
// A list answer that is empty, came in an "ERR" frame or lacks its id
// column is a communication error: nothing in Outlook or in the index
// changes. A command that fails (SessionOK cleared) stops the walks at the
// next item and skips the pruning. Log lines go to the add-in log while
// Logging is on; Outlook errors of one item are logged ("Error: " +
// message) and the walk goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sync/UserSettingUnit.h"
#include "sync/WriteItemUnit.h"

namespace qz {

// TObjectItem.Flags bits.
inline constexpr int32_t oiSkipped = 1;      // row not synchronised (private, or a kind switched off)
inline constexpr int32_t oiTextMatched = 2;  // taken by a match on its title

// One server item of a list answer.
struct TObjectItem {
  std::string GroupwareID;  // "EVN_ID" / "ITM_ID", at most 127 bytes
  std::string ItemClass;    // E, T, N, J (events); C, L (contacts; '' read as C); at most 2 bytes
  std::string ShareType;    // "P": private to its owner; at most 2 bytes
  std::string Folder;       // the server folder in Outlook naming
  int32_t EditCounter = 0;
  std::string Title;    // fresh accounts only: "EvnTitle" / "ItmClassifyAs", trimmed
  uint8_t Matched = 0;  // 1 once an Outlook item stands for it in this run
  int32_t Flags = 0;    // oiSkipped, oiTextMatched
};
using TObjectItemList = std::vector<TObjectItem>;

// The elements of one list answer and their index by groupware id (ASCII
// letter case ignored). Skipped rows are elements without any field but
// Flags and are not indexed; a row repeating a listed id replaces that
// element's fields in place, so each id has one element.
class TGroupwareList {
 public:
  TObjectItemList Items;
  // The element listed under GroupwareID; nullptr when none (or '').
  // Valid until the list is filled again.
  TObjectItem* Find(const std::string& GroupwareID);
  // The number of ids listed.
  int32_t Count() const { return static_cast<int32_t>(FByID.size()); }
  // Empties the list.
  void Clear();
  // Appends or replaces the element of Item.GroupwareID (Item not skipped)
  // or appends a skipped element.
  void Add(const TObjectItem& Item);

 private:
  std::unordered_map<std::string, size_t> FByID;
};

// The working data of one ProcessGroupwareItems call.
struct TServerPhase {
  explicit TServerPhase(TUserSetting& S) : Setting(S) {}
  TUserSetting& Setting;
  TAnswerTable EventAnswer;    // "geteventlist"
  TAnswerTable ContactAnswer;  // "getcontactlist"
  TGroupwareList Events;
  TGroupwareList Contacts;
  int32_t ItemCount = 0;  // items written into Outlook for the current folder type
  bool QueueChanged = false;  // a queued change was dropped: the queue is saved at the end
  // The list that serves a folder type: Contacts for 10, else Events.
  TGroupwareList& ListOf(int32_t FolderType) { return FolderType == 10 ? Contacts : Events; }
};

// Slots that later layers fill at start-up; an empty slot does nothing.
struct TServerPhaseHooks {
  // Fresh accounts: links the unindexed Outlook item EntryID of FolderType
  // to an element of List with the same text (entering it in the index and
  // setting its Matched); True when it did.
  std::function<bool(TUserSetting& Setting, int32_t FolderType, const std::string& EntryID, TObjectItemList& List)>
      MatchItemByContent;
};
TServerPhaseHooks& ServerPhaseHooks();

// The field lists of the two list requests; a fresh account asks for the
// titles too.
std::string EventListFields(bool Fresh);
std::string ContactListFields(bool Fresh);

// The phase for one logged-in account (see above). Does nothing while the
// account is Aborted or has no index. Saves the index when it changed.
void ProcessGroupwareItems(TUserSetting& Setting);
// Fresh accounts: "addfolder" for each mapped folder of a synchronised kind
// (root excluded) whose server path "getfolderlist" does not list. An
// answer without a header line clears SessionOK; an "ERR" answer ends the
// step; any other error ends it silently.
void EnsureGroupwareFolders(TUserSetting& Setting);
// List := the rows of Answer (Contacts: the contact list). A row is skipped
// when it is private ("P") and the account's rights hold neither bit 1 nor
// bit 4, when the account does not synchronise its class, or when it has
// no id. Never fails.
void ParseGroupwareList(TUserSetting& Setting, const TAnswerTable& Answer, bool Contacts, TGroupwareList& List);
// Both lists from the phase's answers.
void ParseGroupwareLists(TServerPhase& Phase);
// CompareExistingItems, then CreateNewOutlookItems, then clears the
// progress window's item counter.
void SyncFolderType(TServerPhase& Phase, int32_t FolderType);
// The comparison of every Outlook item of the type (see above), walking the
// folder table from its last row. Sets Aborted when no folder of the type
// can be read ("Could not get folder table").
void CompareExistingItems(TServerPhase& Phase, int32_t FolderType);
// Creates an Outlook item (a distribution list for class "L") in the
// folder of its server path for every element of the type that is neither
// matched, skipped nor indexed, and indexes it once it was written.
void CreateNewOutlookItems(TServerPhase& Phase, int32_t FolderType);
// Drops the index records of the kinds the account synchronises whose
// groupware id neither list holds; records without a groupware id stay.
// Saves the index when any was dropped. On an account that sends no
// Outlook changes the queued record of a dropped item goes too.
void PruneItemIndex(TServerPhase& Phase);

}  // namespace qz
