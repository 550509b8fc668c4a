// The add-in's settings file gwo.cfg and the state built from it: the
// [Global] options (GlobalSettings), the accounts (UserSettings, one
// TUserSetting per account section, in AccountList order), the data,
// common-data and installation folders, the hand-off from the installer
// (a first account from an INI [Setup] section, or a gwo.cfg left in the
// installation folder), the scramble of the stored account password and the
// writer of Outlook's add-in registration key.
//
// gwo.cfg is an INI file read and written key by key with Windows profile
// semantics. A [Global] switch is on only when its text is exactly "1"; an
// account switch when TextToNum of its text is 1. Values are written as
// they are, except that line breaks become blanks and a value with blanks
// at either end (or enclosed in quotes) is put in double quotes, so that it
// reads back unchanged. SaveSettings writes the
// whole file to gwo.cfg.tmp, flushes it to the disk and only then moves it
// over gwo.cfg, so a failed save leaves the old file as it was. Load and save
// hold global lock 0 throughout; their exceptions are caught and logged
// ("Error: " + message) while Logging is on.
//
// The folder mapping, item lists, store set-up, language file and debug log
// belong to later layers, which fill TSettingsHooks at start-up; an empty
// slot does nothing (the item lists then stay nil).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "base/StructureUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/SysUtils.h"
#include "sync/UserSettingUnit.h"

namespace qz {

struct TGlobalSettings {
  bool AutoSynchronize = false;
  int32_t SynchronizeMinutes = 0;
  bool SynchronizeStartExit = false;
  bool ProgressShow = false;
  bool ProgressClose = false;
  bool DisableUpdate = false;
  bool AdvancedAccount = false;
  bool ExportLanguage = false;
  std::string PlayFile;       // at most 255 characters
  std::string PlayStartFile;  // at most 255 characters
  std::string Title;          // at most 255 characters
  bool Multithread = false;
  bool Silent = false;
  bool Logging = false;
  platform::TDateTime LastSync = 0;
  bool SyncBusy = false;
  bool StopRequested = false;
  bool DoNotAskUpdate = false;
};

extern TGlobalSettings GlobalSettings;
// Every account in AccountList order; owns them. Nil until the first LoadSettings.
extern TObjectCollection* UserSettings;

// Names of the settings file and its parts.
inline constexpr const char* SettingsFileName = "gwo.cfg";
inline constexpr const char* SettingsTempSuffix = ".tmp";
inline constexpr const char* GlobalSection = "Global";
inline constexpr const char* SetupSection = "Setup";
// Below the application-data folders.
inline constexpr const char* DataFolderName = "norvane/calendar/";
inline constexpr const char* InstallPathFileName = "gwpath.dat";
// Outlook's add-in key (a registry path).
inline constexpr const char* OutlookAddinKey =
    "Software\\Microsoft\\Office\\Outlook\\Addins\\QZOutlook.NorvaneCalendaring";

// The localisable texts these units show or use, each holding its built-in
// value until changed; the add-in's start-up registers them with the
// language file.
std::string& PluginTitle();
std::string& cError();
std::string& cInformation();
std::string& cQuestion();
std::string& RegistryInstallPath();
std::string& RegistryInstallDir();
std::string& RegistrySetupIniFileName();
std::string& MCouldNotConnect();
std::string& MCouldNotLogin();
std::string& MCouldNotLoginUser();
std::string& MObjectSynchro();
std::string& MGWNotCompatible();
std::string& MNewGlobalGroups();
// A run stopped because the account's lists could not be saved: the
// account's address and the failure (the file and the system's error text).
std::string& MStateNotSaved();
// Queued Outlook changes that could not be kept as the add-in ended: the
// account's address, the failure and the records, one a line.
std::string& MChangesNotKept();

// Outlook's main window: owner of the add-in's message boxes.
extern platform::HWND OutlookWindow;
// Root of Outlook's add-in key: HKEY_CURRENT_USER, or HKEY_LOCAL_MACHINE for
// an installation for all users.
extern platform::HKEY AddinRegistrationRoot;

struct TSettingsHooks {
  // Writes one line to the add-in's debug log (callers test Logging).
  std::function<void(const std::string&)> AddinLog;
  // The language file routine, with the ExportLanguage option.
  std::function<void(bool Export)> LoadLanguage;
  // Creates the missing index and queue of an account and loads them from
  // the file base + ".idx" / ".out".
  std::function<void(TUserSetting&)> CreateItemLists;
  // Writes the index and queue to their files.
  std::function<void(TUserSetting&)> SaveItemLists;
  // Detaches the folder event sinks and frees the folder list, index and queue.
  std::function<void(TUserSetting&)> FreeAccountObjects;
  // Maps the account's Outlook folders.
  std::function<void(TUserSetting&)> MapAccountFolders;
  // Creates the account's store and folders (an empty list of shared accounts).
  std::function<void(TUserSetting&)> SetUpAccount;
  // The store ID of the store holding the root folder EntryID.
  std::function<std::string(const std::string& EntryID)> GetRootStoreID;
  // Finds or creates the journal folder and sets JournalEntryID.
  std::function<void(TUserSetting&)> EnsureJournalFolder;
};
TSettingsHooks& SettingsHooks();

// Writes Message to the add-in log when Logging is on.
void SettingsLog(const std::string& Message);

// Fmt with each "%s" replaced by the next of Args (missing ones give '') and
// "%%" by "%": the formatting of the localisable messages.
std::string FormatText(const std::string& Fmt, std::initializer_list<std::string> Args);

// An error box (task-modal, owned by OutlookWindow, caption PluginTitle +
// " " + cError) with Text.
void ShowErrorBox(const std::string& Text);

// The per-user data folder, ending in "/": the "Shell Folders" value AppData
// (or the temporary folder), then DataFolderName. Registry errors are ignored.
void GetDataFolder(std::string& Folder);
// The all-users application-data folder with a trailing "/".
void GetCommonDataFolder(std::string& Folder);
// The installation folder: the installation key's InstallDir, else the text
// of gwpath.dat, else the executable's folder. Also runs the installer
// hand-off (ImportSetupIni, CopyConfigFromInstallFolder).
void GetInstallFolder(std::string& Folder);
// When the data folder has no gwo.cfg and the installation folder has one:
// copies it in and rewrites it in this unit's format. Errors are logged.
void CopyConfigFromInstallFolder(const std::string& InstallFolder);
// When FileName exists and the data folder has no gwo.cfg: makes gwo.cfg
// with the one account its [Setup] section describes. Errors are logged.
void ImportSetupIni(const std::string& FileName);

// True when gwo.cfg was read; False without a file (defaults, no accounts)
// or when reading failed. Accounts are rebuilt; unsaved changes are lost.
bool LoadSettings();
// True when gwo.cfg was replaced by a complete new copy; False (old file
// untouched) when UserSettings does not exist or writing failed. SaveIndexes
// also writes each account's index and queue. An account left without a
// section name (no Email) is not written.
bool SaveSettings(bool SaveIndexes);
// The first account whose Section equals Section exactly; nullptr when none.
TUserSetting* FindAccount(const std::string& Section);
// Frees an account with its folder sinks, folder list, index and queue;
// failures are logged. Always True.
bool FreeUserSetting(TUserSetting* Setting);

// S with its characters in reverse order.
std::string ReverseText(const std::string& S);
// The stored form of a password, and back; '' stays ''.
std::string ScramblePass(const std::string& Pass);
std::string UnscramblePass(const std::string& Stored);

// Writes (Register) Outlook's add-in key under AddinRegistrationRoot and
// then removes any per-user key (not when that root is the current user's),
// or removes the key under both. False when the registry raised; a key that
// could not be written leaves the per-user key in place.
bool RegisterOutlookAddin(bool Register);

}  // namespace qz
