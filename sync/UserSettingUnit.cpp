/*
 * Runs the conversation between one account and the groupware server and turns the server's text
 * tables into the account's ";"-lists. Login builds up the state the other commands rely on:
 * SessionOK opens the gate in SendCommand, SessionID identifies the user and GroupSession the
 * opened group. Group saving, backup and the settings document bracket their work with their own
 * Login and Logout, while LoadFriends, AddGroup, DeleteGroups and the public folder search use the
 * session that is already open. Login can call itself through SubscribeNewGroups, so the session
 * may be a new one when that call returns.
 */
#include "sync/UserSettingUnit.h"

#include <set>

#include "base/CalendarCore.h"
#include "base/DigestUnit.h"
#include "base/DateUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "base/UserIdentityUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "sync/GWAPILinks.h"
#include "sync/SettingsUnit.h"

namespace qz {

namespace {

// The entries of a ";"-list, trimmed; empty entries are left out.
std::vector<std::string> ListEntries(const std::string& list) {
  std::vector<std::string> entries;
  size_t pos = 0;
  // The bound includes list.size(), and a missing last separator is taken as the end of the text,
  // so pos finally becomes size + 1 and the loop ends. "a; ;b" gives "a" and "b".
  while (pos <= list.size()) {
    size_t semi = list.find(';', pos);
    if (semi == std::string::npos) semi = list.size();
    std::string entry = Trim(list.substr(pos, semi - pos));
    if (!entry.empty()) entries.push_back(entry);
    pos = semi + 1;
  }
  return entries;
}

// The records of a server table whose header line was taken off.
std::vector<std::string> TableRows(const std::string& body) {
  // Expects ParseResponseHeader to have run on the body first, otherwise the column names would
  // come back as a record.
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string::npos) nl = body.size();
    std::string row = Trim(body.substr(pos, nl - pos));
    if (!row.empty()) rows.push_back(row);
    pos = nl + 1;
  }
  return rows;
}

std::string Field(const std::string& row, const char* name, const THeaderIndexList& index) {
  // Starts empty, so a field for which GetResponseField writes nothing reads as ''.
  std::string value;
  GetResponseField(row, name, index, value);
  return value;
}

uint32_t BoxStyle(uint32_t icon, uint32_t buttons) { return buttons | icon | platform::MB_TASKMODAL; }

}  // namespace

TSessionHooks& SessionHooks() {
  // Constructed at the first call, so a layer can fill its slot at start-up whatever the
  // initialisation order of the units.
  static TSessionHooks hooks;
  return hooks;
}

// Seconds is written on success alone, so a caller's default survives a bad text. "-0330" gives
// -(3 * 3600 + 30 * 60) = -12600.
bool ZoneTextToSeconds(const std::string& Zone, int32_t& Seconds) {
  std::string z = Trim(Zone);
  if (z.size() != 5 || (z[0] != '+' && z[0] != '-')) return false;
  for (size_t i = 1; i < 5; ++i)
    if (z[i] < '0' || z[i] > '9') return false;
  int32_t hours = (z[1] - '0') * 10 + (z[2] - '0');
  int32_t minutes = (z[3] - '0') * 10 + (z[4] - '0');
  Seconds = (z[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return true;
}

TUserSetting::TUserSetting() = default;

// Closes the connection without sending "logoutuser". Index, Queue and Folders are not freed here.
TUserSetting::~TUserSetting() { BEEPClose(Session); }

void TUserSetting::GetFileBase(std::string& Base) const {
  if (!AccountPath.empty()) {
    Base = NormalizePath(AccountPath, true, false);
  } else {
    GetDataFolder(Base);
  }
  Base += Section;
}

void TUserSetting::CopySharedAccounts() {
  for (const auto& entry : ListEntries(SharedAccounts)) {
    // The try sits inside the loop so that one failing sub-account does not keep the later entries
    // from being copied. An entry for which FindAccount gives null is passed over.
    try {
      TUserSetting* target = FindAccount(Section + "." + entry);
      if (target && SessionHooks().CopyAccountSettings) SessionHooks().CopyAccountSettings(*this, *target);
    } catch (const std::exception& e) {
      SettingsLog(std::string("Error: ") + e.what());
    }
  }
}

// ---- session ----------------------------------------------------------------------------
bool TUserSetting::SendCommand(std::string& Result, const std::string& Cmd, const std::string& P1,
                               const std::string& P2, const std::string& P3, const std::string& P4) {
  // The refusal flag is dropped here, so callers of this form have to judge a refusal by the
  // content of Result.
  bool refused = false;
  return SendCommand(Result, refused, Cmd, P1, P2, P3, P4);
}

bool TUserSetting::SendCommand(std::string& Result, bool& Refused, const std::string& Cmd, const std::string& P1,
                               const std::string& P2, const std::string& P3, const std::string& P4) {
  // Cleared before the SessionOK test, so that a command that is not sent cannot leave an earlier
  // answer in Result. Login and others depend on this when they test for an empty answer.
  Result.clear();
  Refused = false;
  if (!SessionOK) return false;
  auto& progress = SessionHooks().UpdateSyncProgress;
  if (progress) progress(0, 1, 3, 0);
  std::string frameType;
  bool ok = GWAPICall(Session, Result, Cmd, P1, P2, P3, P4, &frameType);
  if (progress) progress(0, 0, 3, 0);
  // A command can clear SessionOK but not set it again; Login does that after connecting.
  SessionOK = SessionOK && ok;
  // An "ERR" frame was still transmitted properly, so the call returns True and the session stays
  // usable.
  Refused = ok && frameType == "ERR";
  return ok;
}

bool TUserSetting::Login(bool Full) {
  LastCommandTick = platform::GetTickCount();
  bool result = false;
  SessionOK = false;
  Aborted = false;
  AccessRightsNumber = false;
  const bool silent = GlobalSettings.Silent;
  // Each pass is one complete attempt. The inner do-while(false) runs once and lets every failure
  // break out to the shared Logout below; another pass follows only when the password prompt asked
  // for it.
  for (;;) {
    bool retry = false;
    do {
      if (!BEEPConnect(Server, GroupwarePort, Session, SSL != 0, UseProxy, ProxyServer, ProxyPort, ProxyUser,
                       ProxyPass)) {
        if (!silent) ShowErrorBox(FormatText(MCouldNotConnect(), {Server}));
        break;
      }
      // Has to be set before the first command, because SendCommand refuses while it is clear.
      // From here on a failed command clears it and the following ones return at once with empty
      // answers.
      SessionOK = true;
      SendCommand(ServerVersion, "getserverversion");
      if (!CompareVersions(ServerVersion, MinServerVersion, false)) {
        ShowErrorBox(FormatText(MGWNotCompatible(), {Server}));
        break;
      }
      // The server counts as newer when UpdateServerVersion fails the comparison against it. An
      // empty hook slot skips the step; a False from the hook ends the login without a retry,
      // since result and retry are both still False.
      if (!CompareVersions(UpdateServerVersion, ServerVersion, false) && SessionHooks().CheckForUpdate &&
          !SessionHooks().CheckForUpdate(*this))
        break;

      TimeZoneDiff = 0;
      std::string zone;
      SendCommand(zone, "getservertimezone");
      // A text the zone cannot be read from leaves the times unmoved rather
      // than taking the server for UTC.
      int32_t serverSeconds = 0, localSeconds = 0;
      // The difference is kept in days, the unit of TDateTime. Local "+0200" and server "-0500"
      // give (7200 + 18000) / 86400, about 0.29.
      if (zone.size() > 2 && ZoneTextToSeconds(zone, serverSeconds) &&
          ZoneTextToSeconds(TimeZoneText(), localSeconds))
        TimeZoneDiff = static_cast<double>(localSeconds - serverSeconds) / 86400.0;

      std::string challenge;
      // For PlainText 1 the challenge stays empty, which leads to the "loginuser" branch below.
      if (PlainText == 0 || PlainText == 2) SendCommand(challenge, "authenticatechallenge");
      std::string peer;
      if (Session.Socket) Session.Socket->GetRemoteAddress(peer);
      if (challenge.size() < 4) {
        SendCommand(SessionID, "loginuser", Email, Pass, peer);
      } else if (PlainText == 2) {
        std::string sid;
        CurrentUserSID(sid);
        SendCommand(SessionID, "authenticate", Email, SHA1String(challenge + sid, true), peer, "WI-SID");
      } else {
        SendCommand(SessionID, "authenticate", Email, HMACMD5String(Pass, challenge), peer, "");
      }
      // The prompt edits Email and Pass in place, so the next pass logs in with the new values
      // over a new connection.
      if (SessionID.empty()) {
        ShowErrorBox(FormatText(MCouldNotLoginUser(), {Email, SharedEmail, Server}));
        auto& ask = SessionHooks().AskPassword;
        retry = ask && ask(Email, Pass);
        break;
      }

      std::string groups;
      SendCommand(groups, "getgrouplist", SessionID, SharedEmail);
      THeaderIndexList index;
      if (ParseResponseHeader(groups, index)) {
        for (const auto& row : TableRows(groups)) {
          std::string id = Field(row, "GRP_ID", index);
          // An account without a group takes the first one listed and keeps its id for later
          // logins. With a GroupID set, the rows are searched for that id.
          if (GroupID.empty()) GroupID = id;
          if (id != GroupID) continue;
          GroupLink = Field(row, "GrpLink", index);
          if (Full) {
            GroupShareMode = Field(row, "GrpShareMode", index);
            // The server stores the opposite sense: GrpRemindersDisabled 1 becomes GroupReminders
            // 0, and other values become 1. SaveGroupSettings turns it round again.
            GroupReminders = TextToNum(Field(row, "GrpRemindersDisabled", index)) != 1 ? 1 : 0;
            GroupReports = TextToNum(Field(row, "GrpDailyEvents", index)) == 1 ? 1 : 0;
          }
          break;
        }
      }

      SendCommand(GroupSession, "opengroup", SessionID, GroupID);
      std::string rights;
      SendCommand(rights, "getgroupaccessrights", GroupSession);
      AccessRights = TextToNum(rights);
      {
        const std::string digits = Trim(rights);
        // At most nine digits keeps the number within int32_t (999999999 fits). The flag lets a
        // caller tell a real 0 from an answer that was no number.
        AccessRightsNumber = !digits.empty() && digits.size() <= 9 &&
                             digits.find_first_not_of("0123456789") == std::string::npos;
      }
      result = !GroupSession.empty();
      if (result) {
        platform::TDateTime now = platform::Now();
        if (SharedEmail.empty() && now - LastGlobalCheck >= GlobalCheckInterval) {
          // Set before anything is offered, because SubscribeNewGroups logs in again and that
          // nested Login would otherwise repeat the search and the question.
          LastGlobalCheck = now;
          if (FindNewGlobalGroups()) {
            int answer =
                platform::MessageBoxUtf8(OutlookWindow, MNewGlobalGroups(), PluginTitle() + " " + cInformation(),
                                         BoxStyle(platform::MB_ICONINFORMATION, platform::MB_YESNO));
            SubscribeNewGroups(answer == platform::IDYES);
            // Subscribing logs out and in again; what counts is the session now.
            result = SessionOK && !GroupSession.empty();
          }
        }
      } else if (!silent) {
        ShowErrorBox(FormatText(MCouldNotLogin(), {Email, SharedEmail, Server}));
      }
    } while (false);
    if (!result) Logout();
    if (!retry) break;
  }
  SessionOK = result;
  return result;
}

// "logoutuser" goes through SendCommand, so a broken session is closed without it. GroupSession
// keeps its old text, so a filled GroupSession alone does not prove an open session; SessionOK
// must be tested too.
void TUserSetting::Logout() {
  if (Session.Connected) {
    std::string answer;
    SendCommand(answer, "logoutuser", SessionID);
  }
  BEEPClose(Session);
  SessionID.clear();
  SessionOK = false;
}

void TUserSetting::KeepAlive() {
  uint32_t now = platform::GetTickCount();
  // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 45000 is
  // 45296 ms, so "noop" is sent.
  if (static_cast<uint32_t>(now - LastCommandTick) <= KeepAliveInterval) return;
  SettingsLog("Groupware keep alive");
  std::string answer;
  SendCommand(answer, "noop");
  LastCommandTick = platform::GetTickCount();
}

// ---- groups --------------------------------------------------------------------------------
bool TUserSetting::SaveGroupSettings() {
  // Login(false) matters here: a full login would replace the share mode, reminders and reports
  // about to be saved with the server's values.
  if (!Login(false)) return false;
  std::string answer;
  bool ok = SendCommand(answer, "addgroup", SessionID,
                        "GrpShareMode=" + GroupShareMode + "&" + "GrpRemindersDisabled=" +
                            (GroupReminders == 0 ? "1" : "0") + "&" + "GrpDailyEvents=" +
                            std::to_string(GroupReports) + "&",
                        GroupID);
  // The member list is replaced as a whole, so the old members must go before the loop adds the
  // present ones. SendCommand stands left of "&& ok" so that it is called even after an earlier
  // failure.
  ok = SendCommand(answer, "deletegroupusers", GroupSession) && ok;
  for (const auto& entry : ListEntries(Friends)) {
    ok = SendCommand(answer, "addgroupuser", GroupSession,
                     "UsrEmail=" + URLEncodeText(GetToken(entry, 0, '|')) + "&" + "UsrFriend=" +
                         URLEncodeText(GetToken(entry, 1, '|')) + "&") &&
         ok;
  }
  Logout();
  return ok;
}

bool TUserSetting::LoadFriends() {
  // A list that could not be read leaves the stored one: an empty list
  // saved back later would take every friend off the server.
  const std::string stored = Friends;
  Friends.clear();
  std::string answer;
  bool refused = false;
  SendCommand(answer, refused, "getgroupusers", GroupSession, "", "", "");
  THeaderIndexList index;
  if (refused || !ParseResponseHeader(answer, index)) {
    // A refusal leaves the session usable; an answer without a header line stops further commands
    // until the next Login.
    if (!refused) SessionOK = false;
    Friends = stored;
    return false;
  }
  for (const auto& row : TableRows(answer)) {
    std::string rights = Field(row, "UsrFriend", index);
    std::string entry = Field(row, "UsrEmail", index);
    // Rights of 0 are left out: "ann" with 2 becomes "ann|2;", with 0 just "ann;".
    // SaveGroupSettings splits the entries the same way.
    if (TextToNum(rights) != 0) entry += "|" + rights;
    Friends += entry + ";";
  }
  return true;
}

void TUserSetting::AddGroup(const std::string& Link, const std::string& Title, std::string& Result) {
  SendCommand(Result, "addgroup", SessionID, "GrpLink=" + Link + "&" + "GrpTitle=" + URLEncodeText(Title) + "&");
}

bool TUserSetting::DeleteGroups(const std::string& Ids) {
  // A failed deletion does not stop the loop, but the result stays False. A list without entries
  // gives False as well.
  bool ok = true;
  bool any = false;
  for (const auto& id : ListEntries(Ids)) {
    std::string answer;
    SendCommand(answer, "deletegroup", SessionID, id);
    any = true;
    ok = ok && !answer.empty();
  }
  return any && ok;
}

bool TUserSetting::LoadGlobalGroups() {
  const std::string stored = GlobalGroups;
  GlobalGroups.clear();
  std::string answer;
  bool refused = false;
  SendCommand(answer, refused, "getglobalgrouplist", SessionID, "", "", "");
  if (refused) {
    // An ERR frame is no list: the stored one stays.
    GlobalGroups = stored;
    return false;
  }
  if (answer.empty()) return false;
  std::string body = answer;
  THeaderIndexList index;
  // Entries have the form owner|title|id. The title is URL-encoded because it stands between the
  // "|" and ";" separators.
  if (ParseResponseHeader(body, index)) {
    for (const auto& row : TableRows(body))
      GlobalGroups += Field(row, "Own_Email", index) + "|" + URLEncodeText(Field(row, "GrpTitle", index)) + "|" +
                      Field(row, "GRP_ID", index) + ";";
  }
  return true;
}

bool TUserSetting::FindNewGlobalGroups() {
  NewGroups.clear();
  // The result can be ignored: an empty list has no entries, so nothing would be offered.
  LoadGlobalGroups();
  if (GlobalGroups == LastGlobalAccounts) return false;
  std::vector<std::string> known;
  for (const auto& entry : ListEntries(LastGlobalAccounts)) known.push_back(GetToken(entry, 0, '|'));
  std::vector<std::string> shared = ListEntries(SharedAccounts);
  std::vector<std::string> entries = ListEntries(GlobalGroups);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string e = GetToken(entries[i], 0, '|');
    bool seen = false;
    for (const auto& k : known) seen = seen || platform::SameText(k, e);
    for (const auto& s : shared) seen = seen || s == e;
    // The index is a position in ListEntries(GlobalGroups) and holds only as long as GlobalGroups
    // is unchanged.
    if (!seen) NewGroups.push_back(static_cast<int32_t>(i));
  }
  return !NewGroups.empty();
}

bool TUserSetting::SubscribeNewGroups(bool Subscribe) {
  // Entries and offered indexes are copied first, because the Login below may load GlobalGroups
  // and NewGroups anew.
  std::vector<std::string> entries = ListEntries(GlobalGroups);
  std::set<size_t> offered, subscribed;
  for (int32_t i : NewGroups)
    if (i >= 0 && static_cast<size_t>(i) < entries.size()) offered.insert(static_cast<size_t>(i));
  if (Subscribe && !offered.empty()) {
    std::string before = SharedAccounts;
    std::string beforeInfo = SharedAccountsInfo;
    for (size_t i : offered) {
      // "Ann|Team%20Plan|17" adds "ann;" to SharedAccounts and "Team%20Plan|17;" to
      // SharedAccountsInfo. The two lists grow in step, so both are put back if the hook raises.
      SharedAccounts += platform::LowerCase(GetToken(entries[i], 0, '|')) + ";";
      SharedAccountsInfo += GetToken(entries[i], 1, '|') + "|" + GetToken(entries[i], 2, '|') + ";";
    }
    Logout();
    try {
      if (SessionHooks().ApplySharedAccounts) SessionHooks().ApplySharedAccounts(*this, before);
      // Reached only when the hook did not raise; the loop at the end relies on this to tell
      // success from failure.
      subscribed = offered;
    } catch (const std::exception& e) {
      // The sub-accounts were not made: offer the folders again next time.
      SettingsLog(std::string("Error: ") + e.what());
      SharedAccounts = before;
      SharedAccountsInfo = beforeInfo;
    }
    try {
      // Opens the session again even after a failed subscription, since the Login that called this
      // goes on to test it.
      Login(true);
    } catch (const std::exception& e) {
      SettingsLog(std::string("Error: ") + e.what());
    }
  }
  // Remember every public folder, except new ones whose subscription failed:
  // those are offered again. Folders the user declined count as offered.
  LastGlobalAccounts.clear();
  // With three entries, entry 2 on offer and its subscription failed, entries 0 and 1 are recorded
  // and 2 is left out, so FindNewGlobalGroups finds it again.
  for (size_t i = 0; i < entries.size(); ++i)
    if (!Subscribe || !offered.count(i) || subscribed.count(i)) LastGlobalAccounts += entries[i] + ";";
  SaveSettings(false);
  return true;
}

bool TUserSetting::BackupRestore(std::string& Data, bool Backup) {
  if (!Login(true)) return false;
  bool result;
  if (Backup) {
    SendCommand(Data, "exportgroup", GroupSession);
    result = !Data.empty();
  } else {
    std::string answer;
    SendCommand(answer, "importgroup", GroupSession, Data);
    // Only the numeric answer 1 counts as a completed restore; a backup is judged by its content
    // instead.
    result = TextToNum(answer) == 1;
  }
  Logout();
  return result;
}

bool TUserSetting::GetUserSettings(std::string& XML) {
  XML.clear();
  if (!Login(true)) return false;
  bool refused = false;
  const bool read = SendCommand(XML, refused, "getusersettings", SessionID, "", "", "") && !refused;
  // A refusal's body is an error document, not the settings.
  if (!read) XML.clear();
  Logout();
  return read;
}

int32_t TUserSetting::SetUserSettings(const std::string& XML) {
  if (!Login(true)) return 0;
  std::string answer;
  SendCommand(answer, "setusersettings", SessionID, XML);
  // Converted before Logout, though answer is a local copy that Logout does not touch. A result of
  // 0 can also mean that the login failed.
  int32_t result = TextToNum(answer);
  Logout();
  return result;
}

}  // namespace qz
