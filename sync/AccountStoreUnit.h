// The Outlook side of an account's life: its root folder and its five
// folders (calendar, notes, tasks, contacts, journal), made when the account
// is added and taken out of the profile when it is deleted, and the
// invisible sub-accounts that synchronise the shared mailboxes subscribed
// under an account.
//
// IntegrateDefault says where the folders live: 0 in a personal store file of
// their own (PSTFile, added to the profile; its top folder is renamed to the
// account's Title), 1 in the user's default folders themselves, 2 under a
// top-level folder chosen in the wizard (SelectedRootID). With 0 and 2 the
// folders are sub-folders of the root named like the user's default folders,
// reused when present.
//
// A shared mailbox lives in three places: an entry of the account's
// SharedAccounts (the address) with the entry at the same position of
// SharedAccountsInfo (URL-encoded title, "|", the mailbox's group id), and a
// sub-account with section Section + "." + address, Invisible on, its own
// store, GroupLink = the mailbox's group and GroupID = the linked group made
// in the user's own account on the server.
//
// Every Outlook call goes to the calling thread's session (ThreadNamespace,
// SyncControlUnit); without one, nothing is created. Outlook and MAPI errors
// are caught and logged ("Error: " + message) while Logging is on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/Variant.h"
#include "sync/UserSettingUnit.h"

namespace qz {

// Finds or makes the account's root and folders, stores their entry IDs,
// sets Fresh and saves gwo.cfg. False when the thread has no Outlook session
// (nothing changed), when the root of a new store cannot be found (Fresh is
// set, nothing saved) or when a folder could not be found or made (the IDs
// found so far are saved).
bool CreateAccountStore(TUserSetting& Setting);

// Folder := the sub-folder Name of Parent, made with type Kind when missing.
// An empty Name is the name of the user's default folder of Kind. With Mode
// 1 the default folder itself is taken. Folder stays unassigned when nothing
// could be found or made (errors logged).
void GetOrCreateFolder(const platform::Variant& Parent, int32_t Kind, std::string Name, platform::Variant& Folder,
                       uint8_t Mode);

// Sets JournalEntryID from the journal folder found or made under Root (the
// account's root from its entry IDs when Root holds no folder). False when
// no root was available; True otherwise, even when the folder failed (logged).
bool EnsureJournalFolder(TUserSetting& Setting, platform::Variant Root);

// Root := the top-level folder of the store that holds the default calendar;
// unassigned when it cannot be found (errors logged).
void GetDefaultStoreRoot(platform::Variant& Root);

// StoreID := the StoreID of the top-level folder whose EntryID is EntryID;
// '' when there is none or on error.
void GetRootStoreID(const std::string& EntryID, std::string& StoreID);

// Unless SubOnly, makes the account's own store and folders and takes List
// from its SharedAccounts. Then each entry of List (";"-separated, each an
// address optionally followed by "|" and a title) becomes a sub-account in
// UserSettings with GroupID and GroupLink, saved and given a store of its
// own; an entry whose sub-account exists already is skipped. A sub-account
// without a title is called address + " [" + parent's Title + "]". True when
// every store that was to be made was made.
bool SetUpAccount(TUserSetting& Setting, std::string List, bool SubOnly, const std::string& GroupID,
                  const std::string& GroupLink);

// What a sub-account takes over from its account: Inactive, Email, Pass,
// Server, AccountPath, the folder kinds, both directions, SSL, PlainText and
// the proxy settings; Dest's IntegrateDefault becomes 0.
void CopyAccountSettings(const TUserSetting& Source, TUserSetting& Dest);

// Takes a store of its own (IntegrateDefault 0) out of the Outlook profile
// (the store file stays on disk), deletes the index and queue files, takes
// the account out of UserSettings and frees it. False when the account has
// no root entry ID or the store could not be removed; the rest is done all
// the same. Setting is freed in every case.
bool DeleteAccount(TUserSetting* Setting);

// Deletes the sub-accounts of the entries of List (";"-separated addresses)
// and, unless SubOnly, the account itself first, with List taken from its
// SharedAccounts. False when any DeleteAccount was False. Unless SubOnly,
// Setting is freed.
bool DeleteAccountWithShares(TUserSetting* Setting, std::string List, bool SubOnly);

// After SharedAccounts changed from OldList: deletes the sub-accounts of
// the dropped entries and their linked groups on the server, and makes a
// linked group and a sub-account for each new entry (its title and group
// from the entry of SharedAccountsInfo at the same position; a missing
// group is asked of the server). Saves gwo.cfg after deletions. Always True.
bool ApplySharedAccounts(TUserSetting& Setting, const std::string& OldList);

// GroupID := the group that a login to the shared mailbox SharedEmail with
// the account's credentials and connection settings opens; '' when that
// login fails.
void GetSharedGroupID(const TUserSetting& Setting, const std::string& SharedEmail, std::string& GroupID);

}  // namespace qz
