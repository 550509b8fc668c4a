// One synchronised groupware account (TUserSetting): its settings from
// gwo.cfg, its item index and change queue, its mapped Outlook folders, and
// its live session with the groupware server.
//
// Every command sent to the server goes through SendCommand, which refuses
// at once while SessionOK is clear: after one failed command nothing more is
// sent until the next Login. Login connects (port 5229, TLS and proxy as
// configured), checks the server version, runs the update check, reads the
// server's time zone, authenticates (HMAC-MD5 over a challenge, SHA-1 over a
// challenge and the Windows user's SID, or the plain password when the
// server gives no usable challenge), selects and opens the account's group
// and reads its access rights; Logout closes the session. The group (sharing)
// operations, backup and restore and the user settings XML of the account
// dialogs are here too.
//
// The routines of this unit judge the server's refusals by the answer's
// content (empty or unexpected answers); none raises for them. SendCommand
// can also tell the caller that an answer came in an "ERR" frame. Boxes are task-modal, owned by OutlookWindow,
// captioned PluginTitle + " " + cError unless said otherwise; the Silent
// option suppresses the connect and group-access boxes only.
//
// What later layers provide (update check, password prompt, progress
// window, shared sub-accounts) is reached through TSessionHooks; until a
// layer fills its slot the update check finds nothing, the prompt answers
// Cancel and the progress hook does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "sync/BeepUnit.h"

namespace qz {

class TItemsList;  // item index and change queue
class TFolderList;  // the mapped Outlook folders

// The port of the groupware server.
inline constexpr uint16_t GroupwarePort = 5229;
// Oldest server version the client works with; newer than the second one,
// the server may offer an update of the add-in.
inline constexpr const char* MinServerVersion = "9.2.0";
inline constexpr const char* UpdateServerVersion = "9.3.2";
// Milliseconds without a command after which KeepAlive sends "noop".
inline constexpr uint32_t KeepAliveInterval = 45000;
// Days between two looks for new public folders (20 minutes).
inline constexpr double GlobalCheckInterval = 1.0 / 72;

class TUserSetting : public platform::TObject {
 public:
  TUserSetting();
  ~TUserSetting() override;
  TUserSetting(const TUserSetting&) = delete;
  TUserSetting& operator=(const TUserSetting&) = delete;

  std::string Section;
  bool Inactive = false;
  bool Invisible = false;
  bool Fresh = false;
  std::string SharedAccounts;
  std::string Friends;
  std::string SharedAccountsInfo;
  std::string Title;
  std::string Email;
  std::string Pass;
  std::string Server;
  std::string SharedEmail;
  std::string ProxyServer, ProxyUser, ProxyPass;
  uint16_t ProxyPort = 0;
  bool UseProxy = false;
  uint8_t SSL = 0;
  uint8_t PlainText = 0;  // 0 challenge digest, 1 plain password, 2 Windows identity
  std::string MAPIEntryID, MAPIStoreID;
  std::string CalendarEntryID, TaskEntryID, NoteEntryID, ContactEntryID, JournalEntryID;
  std::string PSTFile;
  std::string AccountPath;
  uint8_t IntegrateDefault = 0;
  bool AutoStart = false;
  uint8_t DisableAttachments = 0;
  TItemsList* Index = nullptr;  // owned; made and freed through the settings hooks
  TItemsList* Queue = nullptr;
  uint32_t LastCommandTick = 0;
  TBEEPSession Session;
  bool SessionOK = false;
  std::string SessionID;
  std::string GroupSession;
  std::string GroupLink;
  std::string GroupID;
  int32_t AccessRights = 0;
  bool AccessRightsNumber = false;  // the server gave AccessRights as a decimal number
  bool Aborted = false;
  platform::TDateTime LastGlobalCheck = 0;
  std::string ServerVersion;
  double TimeZoneDiff = 0;
  std::string GlobalGroups;
  std::string LastGlobalAccounts;
  std::vector<int32_t> NewGroups;
  bool Suspended = false;
  platform::TDateTime QuietUntil = 0;
  bool DoEvents = false, DoTasks = false, DoNotes = false, Contacts = false, DoJournal = false;
  bool SynchroToServer = false, SynchroFromServer = false;
  std::string GroupShareMode;
  uint8_t GroupReports = 0;
  uint8_t GroupReminders = 0;
  uint8_t IntegratedSharing = 0;
  TFolderList* Folders = nullptr;  // owned; made and freed through the settings hooks
  bool GroupChanged = false;
  std::string SelectedRootID;

  // The folder and name start of the account's files: AccountPath (with a
  // trailing delimiter) or the data folder, then Section.
  void GetFileBase(std::string& Base) const;
  // Copies this account's settings into each sub-account of SharedAccounts
  // (section Section + "." + entry); a failure for one entry is logged.
  void CopySharedAccounts();

  // False without sending when SessionOK is clear; else sends the command
  // and clears SessionOK when it fails. Result holds the answer ('' on failure).
  bool SendCommand(std::string& Result, const std::string& Cmd, const std::string& P1 = "",
                   const std::string& P2 = "", const std::string& P3 = "", const std::string& P4 = "");
  // As above; Refused tells whether the answer came in an "ERR" frame (the
  // call still counts as sent and SessionOK stays; False when nothing was read).
  bool SendCommand(std::string& Result, bool& Refused, const std::string& Cmd, const std::string& P1,
                   const std::string& P2, const std::string& P3, const std::string& P4);
  // True when the session is open with a group session; on False the
  // session is closed again. Full also reads the group's sharing options.
  bool Login(bool Full);
  // Sends "logoutuser" (while the session is usable) and closes the session.
  void Logout();
  // Sends "noop" when more than KeepAliveInterval ms passed since the login
  // or the last keep-alive.
  void KeepAlive();
  // Logs in, writes the group options and friends, logs out. False when the
  // login or any command failed (adding the friends back part-way included).
  bool SaveGroupSettings();
  // Friends := the members of the open group; False when the answer has no
  // header line (the session is then marked broken).
  bool LoadFriends();
  // Creates a linked group on the open session; Result is its id ('' on failure).
  void AddGroup(const std::string& Link, const std::string& Title, std::string& Result);
  // Deletes each group of the ";"-list; False when any deletion failed.
  bool DeleteGroups(const std::string& Ids);
  // GlobalGroups := the public folders; False when the answer was empty.
  bool LoadGlobalGroups();
  // NewGroups := indexes of the public folders not seen before; True when any.
  bool FindNewGlobalGroups();
  // With Subscribe, adds the new public folders as shared accounts. Records
  // the folders as offered (a declined one too; one whose subscription failed
  // stays on offer) and saves the settings. Always True.
  bool SubscribeNewGroups(bool Subscribe);
  // Backup: Data := the group's export (True when not empty). Restore: sends
  // Data (True when the server answers 1). Logs in and out.
  bool BackupRestore(std::string& Data, bool Backup);
  // XML := the account's settings document. False, with XML '', when the
  // login or the command failed or the server refused it in an "ERR" frame.
  bool GetUserSettings(std::string& XML);
  // The server's numeric answer to storing XML; 0 when the login fails.
  int32_t SetUserSettings(const std::string& XML);
};

// Slots that later layers fill at start-up. Empty slots behave as stated.
struct TSessionHooks {
  // The progress window's message pump around each command (no-op).
  std::function<void(int32_t, int32_t, int32_t, int32_t)> UpdateSyncProgress;
  // The update check against a server newer than UpdateServerVersion; True
  // to go on with the login, False when an update was started (True).
  std::function<bool(TUserSetting&)> CheckForUpdate;
  // The password prompt after a refused login: True when the user changed
  // Email/Pass and chose to retry (False: Cancel).
  std::function<bool(std::string& Email, std::string& Pass)> AskPassword;
  // Creates the sub-accounts of the SharedAccounts entries that were not in
  // the text Before (nothing).
  std::function<void(TUserSetting&, const std::string& Before)> ApplySharedAccounts;
  // Copies the settings of an account into one of its sub-accounts (nothing).
  std::function<void(TUserSetting& From, TUserSetting& To)> CopyAccountSettings;
};
TSessionHooks& SessionHooks();

// "+hhmm" / "-hhmm" (blanks around it ignored) as seconds east of UTC;
// False for a text of another form.
bool ZoneTextToSeconds(const std::string& Zone, int32_t& Seconds);

}  // namespace qz
