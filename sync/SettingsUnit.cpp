/*
 * Keeps the add-in's settings: reads gwo.cfg into GlobalSettings and one TUserSetting per account
 * in UserSettings, and writes them back through a temporary file. The table kAccountKeys drives
 * both reading and writing of an account's section, so the two stay in step. LoadSettings and
 * SaveSettings run under the same lock and reach the other layers through SettingsHooks. Looking
 * up the install folder can itself import an installer's ini or copy a ready configuration, and
 * both of these load and save in turn. Errors are mostly logged and answered with a fallback or
 * False rather than thrown to the caller.
 */
#include "sync/SettingsUnit.h"

#include <algorithm>
#include <memory>
#include <variant>
#include <vector>

#include "base/Base64.h"
#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/IniFiles.h"
#include "platform/win/KnownFolders.h"

namespace qz {

using platform::TIniFile;
using platform::TRegistry;

TGlobalSettings GlobalSettings;
// Null until the first LoadSettings, which creates the collection; later loads empty and refill
// the same one. SaveSettings and FindAccount therefore test it first. The accounts in it are freed
// through FreeUserSetting.
TObjectCollection* UserSettings = nullptr;

std::string& PluginTitle() {
  static std::string s = "Tulvo Vavodez Ozazudizu";
  return s;
}
std::string& cError() {
  static std::string s = "Error";
  return s;
}
std::string& cInformation() {
  static std::string s = "Information";
  return s;
}
std::string& cQuestion() {
  static std::string s = "Question";
  return s;
}
std::string& RegistryInstallPath() {
  static std::string s = "\\Software\\Norvane\\Tulvo GroupWare Connector";
  return s;
}
std::string& RegistryInstallDir() {
  static std::string s = "InstallDir";
  return s;
}
std::string& RegistrySetupIniFileName() {
  static std::string s = "SetupIniFileName";
  return s;
}
// The %s places in this and the following messages are filled from left to right by FormatText, so
// a replacement text has to keep their order.
std::string& MCouldNotConnect() {
  static std::string s = "Could not connect to server '%s'. Please, check your connection.";
  return s;
}
std::string& MCouldNotLogin() {
  static std::string s =
      "Could not get access to account '%s [%s]' on server '%s'. Please, recreate the account in "
      "the Accounts section.";
  return s;
}
std::string& MCouldNotLoginUser() {
  static std::string s =
      "Could not login user '%s [%s]' to server '%s'. Please, try different username or password.";
  return s;
}
std::string& MObjectSynchro() {
  static std::string s =
      "Folder object synchronization IDs error for '%s'. Please, remove the personal folder with "
      "the account settings and add the account again in the Accounts section.";
  return s;
}
std::string& MGWNotCompatible() {
  static std::string s =
      "The groupware server '%s' version is not compatible with the client. You need to have the "
      "latest version of the groupware server.";
  return s;
}
std::string& MNewGlobalGroups() {
  static std::string s =
      "There are new public folders on the server. Do you want to subscribe them now?";
  return s;
}
std::string& MStateNotSaved() {
  static std::string s =
      "The synchronization of '%s' was stopped because its state could not be saved:\r\n%s\r\n"
      "The next synchronization will bring Outlook and the server into step again.";
  return s;
}
std::string& MChangesNotKept() {
  static std::string s =
      "The Outlook changes of '%s' listed below could not be recorded (%s). They will not reach the server: "
      "please, change these items again.\r\n%s";
  return s;
}

// Owner of the message box in ShowErrorBox; null shows it without an owner.
platform::HWND OutlookWindow = nullptr;
// The registry root RegisterOutlookAddin writes under. With a root other than HKEY_CURRENT_USER,
// registering also removes the user's own copy of the key.
platform::HKEY AddinRegistrationRoot = platform::HKEY_CURRENT_USER;

namespace {

const char* const kShellFolders = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string Cut255(const std::string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

// A value as written into gwo.cfg. It must stay on its line: a line break
// in it would end the entry and let the rest pose as keys or sections, so
// breaks become blanks. Reading drops blanks around a value and one pair of
// enclosing quotes, so a value that would lose either is put in quotes.
std::string OneLine(const std::string& s) {
  std::string r = s;
  for (auto& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  // Leaves before front() and back(), which must not be called on an empty string.
  if (r.empty()) return r;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // A value that already wears quotes gets a second pair: 'x' in single quotes is written as
  // "'x'", reading drops the outer pair and the single quotes survive. A lone quote character is
  // no pair, hence the length test.
  bool quoted = r.size() >= 2 && (r.front() == '"' || r.front() == '\'') && r.back() == r.front();
  if (blank(r.front()) || blank(r.back()) || quoted) r = "\"" + r + "\"";
  return r;
}

// [Global] switches: only the exact text "1" is on.
bool GlobalSwitch(platform::TCustomIniFile& ini, const char* key, const char* def) {
  return ini.ReadString(GlobalSection, key, def) == "1";
}

int32_t AccountNumber(platform::TCustomIniFile& ini, const std::string& section, const char* key, const char* def) {
  return TextToNum(ini.ReadString(section, key, def));
}

// The parts are joined as they stand, so the separator has to be in the constants. The folder is
// looked up anew at each call and need not exist yet.
std::string SettingsFile() {
  std::string folder;
  GetDataFolder(folder);
  return folder + SettingsFileName;
}

// The journal folder is left out on purpose of this test: an account without JournalEntryID still
// counts as complete, and LoadSettings has that folder made separately when DoJournal is on.
bool FoldersPresent(const TUserSetting& s) {
  return !s.MAPIEntryID.empty() && !s.CalendarEntryID.empty() && !s.TaskEntryID.empty() &&
         !s.NoteEntryID.empty() && !s.ContactEntryID.empty();
}

// The keys of an account's section, in the order they are written, with the
// default each is read with. Texts are read as they stand, the password
// unscrambled; numbers through TextToNum, cut to the field's width; a switch
// is on only at 1. Numbers and switches are written in decimal.
struct TScrambled {
  // A type of its own around the member pointer. As a bare std::string pointer the password would
  // be the same variant alternative as the plain texts, and the visitors could not choose the
  // scrambling branch for it.
  std::string TUserSetting::*Member;
};
struct TAccountKey {
  const char* Key;
  const char* Default;
  std::variant<std::string TUserSetting::*, TScrambled, bool TUserSetting::*, uint8_t TUserSetting::*,
               uint16_t TUserSetting::*>
      Member;
};
// A key missing from the section takes the default given here, so an absent DoTasks is on while an
// absent AutoStart is off. A new setting needs just a row, unless its field has a type the variant
// does not list: then the variant and the visitors in ReadAccount and WriteAccount each need one
// more entry.
constexpr TAccountKey kAccountKeys[] = {
    {"Invisible", "0", &TUserSetting::Invisible},
    {"Inactive", "0", &TUserSetting::Inactive},
    {"Fresh", "0", &TUserSetting::Fresh},
    {"SharedAccounts", "", &TUserSetting::SharedAccounts},
    {"SharedAccountsInfo", "", &TUserSetting::SharedAccountsInfo},
    {"Friends", "", &TUserSetting::Friends},
    {"Email", "", &TUserSetting::Email},
    {"Pass", "", TScrambled{&TUserSetting::Pass}},
    {"Server", "", &TUserSetting::Server},
    {"ProxyServer", "", &TUserSetting::ProxyServer},
    {"ProxyUser", "", &TUserSetting::ProxyUser},
    {"ProxyPass", "", &TUserSetting::ProxyPass},
    {"ProxyPort", "0", &TUserSetting::ProxyPort},
    {"UseProxy", "0", &TUserSetting::UseProxy},
    {"SharedEmail", "", &TUserSetting::SharedEmail},
    {"Title", "", &TUserSetting::Title},
    {"MAPIEntryID", "", &TUserSetting::MAPIEntryID},
    {"MAPIStoreID", "", &TUserSetting::MAPIStoreID},
    {"CalendarEntryID", "", &TUserSetting::CalendarEntryID},
    {"TaskEntryID", "", &TUserSetting::TaskEntryID},
    {"JournalEntryID", "", &TUserSetting::JournalEntryID},
    {"NoteEntryID", "", &TUserSetting::NoteEntryID},
    {"ContactEntryID", "", &TUserSetting::ContactEntryID},
    {"PSTFile", "", &TUserSetting::PSTFile},
    {"AccountPath", "", &TUserSetting::AccountPath},
    {"IntegrateDefault", "0", &TUserSetting::IntegrateDefault},
    {"AutoStart", "0", &TUserSetting::AutoStart},
    {"DoNotes", "1", &TUserSetting::DoNotes},
    {"DoTasks", "1", &TUserSetting::DoTasks},
    {"DoJournal", "1", &TUserSetting::DoJournal},
    {"DoEvents", "1", &TUserSetting::DoEvents},
    {"Contacts", "1", &TUserSetting::Contacts},
    {"SynchroToServer", "1", &TUserSetting::SynchroToServer},
    {"SynchroFromServer", "1", &TUserSetting::SynchroFromServer},
    {"SSL", "0", &TUserSetting::SSL},
    {"PlainText", "0", &TUserSetting::PlainText},
    {"DisableAttachments", "0", &TUserSetting::DisableAttachments},
    {"GroupShareMode", "", &TUserSetting::GroupShareMode},
    {"GroupReminders", "1", &TUserSetting::GroupReminders},
    {"GroupReports", "1", &TUserSetting::GroupReports},
    {"GroupID", "", &TUserSetting::GroupID},
    {"GroupLink", "", &TUserSetting::GroupLink},
    {"LastGlobalAccounts", "", &TUserSetting::LastGlobalAccounts},
    {"IntegratedSharing", "0", &TUserSetting::IntegratedSharing},
};

// Joins several lambdas into one callable for std::visit, with overload resolution picking the
// branch by member type. An alternative without a matching branch fails to compile, so no kind of
// key can be forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its parameters, as the types of lambdas cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The caller sets Section beforehand. An exception leaves the account half filled, which is why
// LoadSettings adds it to the list only after this returns.
void ReadAccount(platform::TCustomIniFile& ini, TUserSetting& s) {
  const std::string& sec = s.Section;
  for (const TAccountKey& k : kAccountKeys) {
    auto text = [&] { return ini.ReadString(sec, k.Key, k.Default); };
    auto number = [&] { return AccountNumber(ini, sec, k.Key, k.Default); };
    // Both readers above run only inside the branch chosen, so each key is read once and in its
    // own form. The casts keep the low bits: a number of 65616 ends up as 80 in a uint16_t field.
    // A bool is on for 1 alone, so 2 reads as off.
    std::visit(Overloaded{[&](std::string TUserSetting::*m) { s.*m = text(); },
                          [&](TScrambled m) { s.*m.Member = UnscramblePass(text()); },
                          [&](bool TUserSetting::*m) { s.*m = number() == 1; },
                          [&](uint8_t TUserSetting::*m) { s.*m = static_cast<uint8_t>(number()); },
                          [&](uint16_t TUserSetting::*m) { s.*m = static_cast<uint16_t>(number()); }},
               k.Member);
  }
}

std::string Num(int64_t v) { return std::to_string(v); }
std::string Bool(bool v) { return v ? "1" : "0"; }

void WriteAccount(platform::TCustomIniFile& ini, const TUserSetting& s) {
  const std::string& sec = s.Section;
  for (const TAccountKey& k : kAccountKeys) {
    const std::string value =
        std::visit(Overloaded{[&](std::string TUserSetting::*m) { return s.*m; },
                              [&](TScrambled m) { return ScramblePass(s.*m.Member); },
                              [&](bool TUserSetting::*m) { return Bool(s.*m); },
                              [&](uint8_t TUserSetting::*m) { return Num(s.*m); },
                              [&](uint16_t TUserSetting::*m) { return Num(s.*m); }},
                   k.Member);
    // OneLine comes after the conversion, so it protects the text that really lands in the file,
    // for the password the scrambled one.
    ini.WriteString(sec, k.Key, OneLine(value));
  }
  // Written past OneLine, which would turn the line break into blanks. ReadAccount has no row for
  // this key, so it is not read back as a setting.
  ini.WriteString(sec, "Final", "\r\n");
}

// The account list is passed in because it is not a field of GlobalSettings: SaveSettings builds
// it from the section names. LastSync, SyncBusy and StopRequested are left out, being state of the
// running program.
void WriteGlobal(platform::TCustomIniFile& ini, const std::string& accountList) {
  const TGlobalSettings& g = GlobalSettings;
  auto w = [&](const char* key, const std::string& value) { ini.WriteString(GlobalSection, key, OneLine(value)); };
  w("Title", g.Title);
  w("AccountList", accountList);
  w("AutoSynchronize", Bool(g.AutoSynchronize));
  w("SynchronizeMinutes", Num(g.SynchronizeMinutes));
  w("SynchronizeStartExit", Bool(g.SynchronizeStartExit));
  w("ProgressShow", Bool(g.ProgressShow));
  w("ProgressClose", Bool(g.ProgressClose));
  w("AdvancedAccount", Bool(g.AdvancedAccount));
  w("PlayFile", g.PlayFile);
  w("PlayStartFile", g.PlayStartFile);
  w("Multithread", Bool(g.Multithread));
  w("Silent", Bool(g.Silent));
  w("Logging", Bool(g.Logging));
  w("ExportLanguage", Bool(g.ExportLanguage));
  w("DisableUpdate", Bool(g.DisableUpdate));
  ini.WriteString(GlobalSection, "Final", "\r\n");
}

void LogError(const std::exception& e) { SettingsLog(std::string("Error: ") + e.what()); }

}  // namespace

// One set of slots for the whole process. The code here tests a slot before calling it, so
// settings can be loaded and saved while slots are still empty.
TSettingsHooks& SettingsHooks() {
  static TSettingsHooks hooks;
  return hooks;
}

void SettingsLog(const std::string& Message) {
  if (GlobalSettings.Logging && SettingsHooks().AddinLog) SettingsHooks().AddinLog(Message);
}

// Copies Fmt and puts in the arguments in order. "%s: 100%% %d" with the single argument "A" gives
// "A: 100% %d": only %s and %% are special, and any other percent sign is copied. A %s with no
// argument left yields nothing, and surplus arguments are ignored. Inserted text is not scanned
// again, so a percent sign in an account name does no harm.
std::string FormatText(const std::string& Fmt, std::initializer_list<std::string> Args) {
  std::string r;
  auto arg = Args.begin();
  for (size_t i = 0; i < Fmt.size(); ++i) {
    if (Fmt[i] == '%' && i + 1 < Fmt.size() && (Fmt[i + 1] == 's' || Fmt[i + 1] == '%')) {
      // The increment steps onto the second character of the pair, and the loop's own increment
      // then passes it.
      if (Fmt[++i] == '%') {
        r += '%';
      } else if (arg != Args.end()) {
        r += *arg++;
      }
      continue;
    }
    r += Fmt[i];
  }
  return r;
}

void ShowErrorBox(const std::string& Text) {
  platform::MessageBoxUtf8(OutlookWindow, Text, PluginTitle() + " " + cError(),
                           platform::MB_OK | platform::MB_ICONERROR | platform::MB_TASKMODAL);
}

// ---- folders -------------------------------------------------------------------------
void GetDataFolder(std::string& Folder) {
  Folder.clear();
  try {
    TRegistry reg;
    reg.SetRootKey(platform::HKEY_CURRENT_USER);
    if (reg.OpenKey(kShellFolders, false)) Folder = reg.ReadString("AppData");
  } catch (const std::exception&) {
    Folder.clear();
  }
  // Reached when the key could not be opened, the value is empty or reading threw; the temporary
  // folder then takes the place of AppData. The result is therefore based on some folder, but it
  // is not created here: the writers call ForceDirs first.
  if (Folder.empty()) Folder = GetTempDir(false, true);
  Folder = NormalizePath(Folder, true, false) + DataFolderName;
}

void GetCommonDataFolder(std::string& Folder) {
  Folder.clear();
  platform::SHGetSpecialFolderPath(platform::CSIDL_COMMON_APPDATA, Folder);
  Folder = Trim(Folder);
  // An empty path is left empty instead of being normalised, so the caller can still recognise it.
  if (!Folder.empty()) Folder = NormalizePath(Folder, true, false);
}

// Tries three sources in turn: the registry, the path file in the common data folder, and the
// folder of the running module. It is more than a lookup, since it may create gwo.cfg on the way
// through ImportSetupIni or CopyConfigFromInstallFolder.
void GetInstallFolder(std::string& Folder) {
  Folder.clear();
  try {
    TRegistry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(RegistryInstallPath(), false)) {
      std::string dir = reg.ReadString(RegistryInstallDir());
      if (!dir.empty()) Folder = dir;
      std::string ini = reg.ReadString(RegistrySetupIniFileName());
      // Runs before the copy at the end of this method. Once the import has written gwo.cfg, the
      // copy finds it present and leaves it alone, so the installer's ini wins over a
      // configuration in the install folder.
      if (!ini.empty()) ImportSetupIni(ini);
    }
  } catch (const std::exception&) {
  }
  if (Folder.empty()) {
    std::string common;
    GetCommonDataFolder(common);
    try {
      Folder = Trim(LoadFileText(common + DataFolderName + InstallPathFileName, false, true));
    } catch (const std::exception&) {
      Folder.clear();
    }
    if (!Folder.empty()) Folder = NormalizePath(Folder, true, false);
  }
  if (Folder.empty()) {
    std::string exe = platform::GetModuleFileName();
    // Keeps the part up to and including the last slash: "C:/Apps/x.dll" gives "C:/Apps/". Without
    // a slash, npos + 1 wraps to 0 and the folder is empty.
    Folder = exe.substr(0, exe.find_last_of('/') + 1);
  }
  CopyConfigFromInstallFolder(Folder);
}

// ---- installer hand-off ---------------------------------------------------------------
void CopyConfigFromInstallFolder(const std::string& InstallFolder) {
  try {
    std::string target = SettingsFile();
    std::string source = InstallFolder + SettingsFileName;
    // A configuration the user already has is not overwritten. The same test ends a nested call:
    // the load below may look up the install folder again, and by then the target exists.
    if (FileExistsU(target, true) || !FileExistsU(source, true)) return;
    std::string folder;
    GetDataFolder(folder);
    ForceDirs(folder, true);
    if (!CopyFileU(source, target, false, true)) return;
    // Loading and saving at once lets SaveSettings fill in what a copied file may lack, such as
    // PST file names. False leaves the item lists unsaved.
    LoadSettings();
    SaveSettings(false);
  } catch (const std::exception& e) {
    LogError(e);
  }
}

void ImportSetupIni(const std::string& FileName) {
  // The settings load below finds the install folder again (for the
  // language file), which would import the file again before this import
  // has written gwo.cfg: a nested call does nothing.
  static thread_local bool importing = false;
  if (importing) return;
  importing = true;
  // Resets the flag on each way out, the early return and exceptions included; otherwise later
  // imports on this thread would do nothing.
  struct TDone {
    ~TDone() { importing = false; }
  } done;
  try {
    if (!FileExistsU(FileName, true) || FileExistsU(SettingsFile(), true)) return;
    std::string title, email, pass, server, integrate, shared;
    // A read error is logged and does not end the import: the values read up to then are used and
    // the others stay empty.
    try {
      TIniFile ini(FileName);
      title = ini.ReadString(SetupSection, "Title", "");
      email = ini.ReadString(SetupSection, "Email", "");
      pass = ini.ReadString(SetupSection, "Pass", "");
      server = ini.ReadString(SetupSection, "Server", "");
      integrate = ini.ReadString(SetupSection, "IntegrateDefault", "");
      shared = ini.ReadString(SetupSection, "SharedAccounts", "");
    } catch (const std::exception& e) {
      LogError(e);
    }
    // With gwo.cfg absent this sets the defaults, returns False and leaves an empty list. It has
    // to come first, because it creates UserSettings and would free an account added earlier.
    LoadSettings();
    auto* s = new TUserSetting;
    UserSettings->Add(s);
    s->Email = Trim(email);
    s->Pass = Trim(pass);
    s->Server = Trim(server);
    s->SharedAccounts = Trim(shared);
    s->Title = Trim(title);
    s->Invisible = false;
    s->Fresh = true;
    // With both empty, SaveSettings names the section after Email alone and derives the PST file
    // from GetFileBase.
    s->SharedEmail.clear();
    s->PSTFile.clear();
    s->IntegrateDefault = static_cast<uint8_t>(TextToNum(integrate));
    s->DoTasks = s->DoJournal = s->DoNotes = s->DoEvents = s->Contacts = true;
    // AutoStart makes the next LoadSettings set up the account's Outlook folders, whose entry IDs
    // are still missing here.
    s->SynchroToServer = s->SynchroFromServer = s->AutoStart = true;
    SaveSettings(false);
  } catch (const std::exception& e) {
    LogError(e);
  }
}

// ---- load and save ----------------------------------------------------------------------
bool LoadSettings() {
  // The lock has to admit the same thread again, since the account set-up below saves the settings
  // while it is held.
  TGlobalLockGuard lock(lkGeneral);
  // Becomes true only when a settings file existed and was worked through. A single account that
  // failed does not change that; without a file the defaults stand and the answer is False.
  bool result = false;
  try {
    // The run's own flags are state, not settings: a load while a run is
    // busy (or stopping) must not let a second run start beside it.
    const bool busy = GlobalSettings.SyncBusy, stopping = GlobalSettings.StopRequested;
    GlobalSettings = TGlobalSettings{};
    GlobalSettings.SyncBusy = busy;
    GlobalSettings.StopRequested = stopping;
    GlobalSettings.LastSync = platform::Now();
    // These values hold when there is no file. A file that lacks the key is read with the defaults
    // given further down, which for the minutes is 0 rather than 5.
    GlobalSettings.SynchronizeMinutes = 5;
    GlobalSettings.AutoSynchronize = GlobalSettings.SynchronizeStartExit = true;
    GlobalSettings.ProgressShow = GlobalSettings.ProgressClose = GlobalSettings.Multithread = true;

    // Frees the accounts of the previous load, so a TUserSetting pointer kept from before, for
    // example from FindAccount, is no longer valid after this.
    if (UserSettings) {
      for (int32_t i = 0; i < UserSettings->Count(); ++i)
        FreeUserSetting(static_cast<TUserSetting*>(UserSettings->Get(i)));
      UserSettings->Clear();
    } else {
      UserSettings = new TObjectCollection;
    }

    std::string file = SettingsFile();
    if (FileExistsU(file, true)) {
      // One reading of the whole file: every key comes from the same state.
      platform::TMemIniFile ini(file);
      TGlobalSettings& g = GlobalSettings;
      g.Title = Cut255(ini.ReadString(GlobalSection, "Title", ""));
      std::string accountList = ini.ReadString(GlobalSection, "AccountList", "");
      g.AutoSynchronize = GlobalSwitch(ini, "AutoSynchronize", "1");
      g.SynchronizeMinutes = TextToNum(ini.ReadString(GlobalSection, "SynchronizeMinutes", "0"));
      g.SynchronizeStartExit = GlobalSwitch(ini, "SynchronizeStartExit", "1");
      g.ProgressShow = GlobalSwitch(ini, "ProgressShow", "1");
      g.ProgressClose = GlobalSwitch(ini, "ProgressClose", "1");
      g.AdvancedAccount = GlobalSwitch(ini, "AdvancedAccount", "0");
      g.PlayFile = Cut255(ini.ReadString(GlobalSection, "PlayFile", ""));
      g.PlayStartFile = Cut255(ini.ReadString(GlobalSection, "PlayStartFile", ""));
      g.Multithread = GlobalSwitch(ini, "Multithread", "1");
      g.Silent = GlobalSwitch(ini, "Silent", "0");
      g.Logging = GlobalSwitch(ini, "Logging", "0");
      g.ExportLanguage = GlobalSwitch(ini, "ExportLanguage", "1");
      g.DisableUpdate = GlobalSwitch(ini, "DisableUpdate", "0");

      TSettingsHooks& hooks = SettingsHooks();
      std::vector<TUserSetting*> loaded;
      for (int32_t i = 0;; ++i) {
        // SaveSettings ends each name with a semicolon, so "A;B;" yields A, B and then an empty
        // token, which ends the walk.
        std::string section = GetToken(accountList, i, ';');
        if (section.empty()) break;
        try {
          if (ini.ReadString(section, "Email", "").empty()) continue;
          // Read the whole section first: an account that fails part-way
          // is left out rather than written back with defaults.
          auto account = std::make_unique<TUserSetting>();
          account->Section = section;
          ReadAccount(ini, *account);
          // From here the list owns the account. If creating its item lists throws, it stays
          // listed but gets no folder set-up below; SaveSettings tries the lists again when Index
          // or Queue is missing.
          TUserSetting* s = account.release();
          UserSettings->Add(s);
          if (hooks.CreateItemLists) hooks.CreateItemLists(*s);
          loaded.push_back(s);
        } catch (const std::exception& e) {
          LogError(e);
        }
      }
      // Stores are set up once every account is in the list: setting one up
      // saves gwo.cfg, which must not lose the accounts not yet read.
      for (TUserSetting* s : loaded) {
        try {
          if (s->AutoStart && !FoldersPresent(*s)) {
            // Cleared before the set-up, because the set-up saves gwo.cfg: the file then holds
            // AutoStart as 0 and the next load does not start it again.
            s->AutoStart = false;
            if (hooks.SetUpAccount) hooks.SetUpAccount(*s);
          }
          // Tested afresh, since the set-up may just have filled in the entry IDs. The journal
          // folder is ensured before the mapping, so that the mapping can take it in.
          if (FoldersPresent(*s)) {
            if (s->MAPIStoreID.empty() && hooks.GetRootStoreID) s->MAPIStoreID = hooks.GetRootStoreID(s->MAPIEntryID);
            if (s->DoJournal && s->JournalEntryID.empty() && hooks.EnsureJournalFolder) hooks.EnsureJournalFolder(*s);
            if (hooks.MapAccountFolders) hooks.MapAccountFolders(*s);
          } else {
            ShowErrorBox(FormatText(MObjectSynchro(), {s->Email}));
            // The account remains in the list with both directions off. A later SaveSettings
            // writes the two switches as 0, so they stay off after a restart too.
            s->SynchroToServer = false;
            s->SynchroFromServer = false;
          }
        } catch (const std::exception& e) {
          LogError(e);
        }
      }
      result = true;
    }
  } catch (const std::exception& e) {
    LogError(e);
  }
  try {
    // Runs even when there was no file or loading failed, so the texts are set in any case. The
    // title from gwo.cfg is applied afterwards and so has the last word.
    if (SettingsHooks().LoadLanguage) SettingsHooks().LoadLanguage(GlobalSettings.ExportLanguage);
    if (!GlobalSettings.Title.empty()) PluginTitle() = GlobalSettings.Title;
  } catch (const std::exception& e) {
    LogError(e);
  }
  return result;
}

bool SaveSettings(bool SaveIndexes) {
  TGlobalLockGuard lock(lkGeneral);
  if (!UserSettings) return false;
  std::string folder;
  GetDataFolder(folder);
  std::string file = folder + SettingsFileName;
  std::string temp = file + SettingsTempSuffix;
  try {
    ForceDirs(folder, true);
    // A TMemIniFile starts with what its file already holds, so a temporary file left from an
    // earlier save would mix old keys into the new settings. If it cannot be removed, the save is
    // given up.
    DeleteFileU(temp, true);
    if (FileExistsU(temp, true)) throw platform::EInOutError("Cannot replace " + temp);
    // Nobody reads the temporary file before it is complete: it is built in
    // memory and written and flushed once at the end.
    platform::TMemIniFile ini(temp);
    TSettingsHooks& hooks = SettingsHooks();

    std::string accountList;
    // A pass of its own before anything is written: the [Global] section comes first in the file
    // and needs the finished account list, hence all section names.
    for (int32_t i = 0; i < UserSettings->Count(); ++i) {
      auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
      try {
        // For Email E and SharedEmail S the name is "E.S", without a shared address just "E". It
        // is given once, so changing the address later does not move the account to another
        // section.
        if (s->Section.empty()) s->Section = s->SharedEmail.empty() ? s->Email : s->Email + "." + s->SharedEmail;
        if (s->PSTFile.empty()) {
          std::string base;
          s->GetFileBase(base);
          s->PSTFile = base + ".pst";
        }
        if ((!s->Index || !s->Queue) && hooks.CreateItemLists) hooks.CreateItemLists(*s);
        if (hooks.MapAccountFolders) hooks.MapAccountFolders(*s);
      } catch (const std::exception& e) {
        LogError(e);
      }
      // An account without an address would be dropped at the next load
      // anyway; its empty name in AccountList would end the walk there and
      // lose every account after it.
      if (!s->Section.empty()) accountList += s->Section + ";";
    }

    WriteGlobal(ini, accountList);

    for (int32_t i = 0; i < UserSettings->Count(); ++i) {
      auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
      // Leaves out the same accounts as the list above, so that the sections written match the
      // names in AccountList.
      if (s->Section.empty()) continue;
      try {
        if (!s->SharedAccounts.empty()) s->CopySharedAccounts();
        WriteAccount(ini, *s);
        if (SaveIndexes && hooks.SaveItemLists) hooks.SaveItemLists(*s);
      } catch (const platform::EIniFileException&) {
        throw;  // the new file is incomplete: it must not replace the old one
      } catch (const std::exception& e) {
        LogError(e);
      }
    }

    // Up to the move below gwo.cfg is untouched, so a failure before it leaves the previous
    // settings in force; the handler then removes the temporary file.
    ini.UpdateFile();
    if (!MoveFileU(temp, file, true)) throw platform::EInOutError("Cannot replace " + file);
    return true;
  } catch (const std::exception& e) {
    LogError(e);
    DeleteFileU(temp, true);
    return false;
  }
}

// Compares the section name exactly, letter case included. The pointer is borrowed from
// UserSettings and must not be deleted by the caller.
TUserSetting* FindAccount(const std::string& Section) {
  if (!UserSettings) return nullptr;
  for (int32_t i = 0; i < UserSettings->Count(); ++i) {
    auto* s = static_cast<TUserSetting*>(UserSettings->Get(i));
    if (s->Section == Section) return s;
  }
  return nullptr;
}

// The hook runs first, as it needs the live object, and its failure does not stop the delete. The
// pointer is not taken out of UserSettings; the caller does that, as LoadSettings does with Clear.
bool FreeUserSetting(TUserSetting* Setting) {
  if (!Setting) return true;
  try {
    if (SettingsHooks().FreeAccountObjects) SettingsHooks().FreeAccountObjects(*Setting);
  } catch (const std::exception& e) {
    LogError(e);
  }
  try {
    delete Setting;
  } catch (const std::exception& e) {
    LogError(e);
  }
  return true;
}

// ---- password scramble -------------------------------------------------------------------
std::string ReverseText(const std::string& S) { return std::string(S.rbegin(), S.rend()); }

// Two XorScramble passes, with n/2 and then n as last argument (2 and 4 for a password of four
// bytes), then the bytes are reversed, encoded and reversed again, which puts Base64 padding at
// the front. UnscramblePass must mirror each step, or stored passwords can no longer be read.
std::string ScramblePass(const std::string& Pass) {
  if (Pass.empty()) return "";
  std::string data = Pass;
  int32_t n = static_cast<int32_t>(data.size());
  XorScramble(data.data(), n, n / 2);
  XorScramble(data.data(), n, n);
  return ReverseText(Base64Encode(ReverseText(data)));
}

std::string UnscramblePass(const std::string& Stored) {
  if (Stored.empty()) return "";
  std::string data = ReverseText(Base64Decode(ReverseText(Stored)));
  int32_t n = static_cast<int32_t>(data.size());
  // The passes are undone last to first: n, then n/2. The length is that of the decoded bytes,
  // which equals the password's own.
  XorScramble(data.data(), n, n);
  XorScramble(data.data(), n, n / 2);
  return data;
}

// ---- Outlook's add-in key -------------------------------------------------------------------
bool RegisterOutlookAddin(bool Register) {
  try {
    TRegistry reg;
    reg.SetRootKey(AddinRegistrationRoot);
    if (Register) {
      // The new key first: when it cannot be written the per-user key stays,
      // so the add-in still loads for this user.
      if (!reg.OpenKey(OutlookAddinKey, true)) throw platform::ERegistryException("Failed to create key");
      reg.WriteString("FriendlyName", PluginTitle());
      // 3 is the Office setting for loading the add-in when Outlook starts.
      reg.WriteInteger("LoadBehavior", 3);
      reg.CloseKey();
    }
    // Skipped when registering under HKEY_CURRENT_USER, where it would delete the key just
    // written. Errors inside are swallowed, so a user key that cannot be removed does not turn a
    // successful registration into False.
    if (!Register || AddinRegistrationRoot != platform::HKEY_CURRENT_USER) {
      try {
        TRegistry user;
        user.SetRootKey(platform::HKEY_CURRENT_USER);
        if (user.KeyExists(OutlookAddinKey)) user.DeleteKey(OutlookAddinKey);
      } catch (const std::exception&) {
      }
    }
    if (!Register) reg.DeleteKey(OutlookAddinKey);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qz
