// The loopback groupware server's state: users and their settings XML,
// sessions, groups with their members, folders and items (events, tasks,
// notes and journal entries; contacts and distribution lists with their
// locations, phones and certificate), the sub-records of items (reminders,
// recurrences with exceptions, attendees, attachments, note text) and edit
// counters. Commands read and change it under the server's store lock.
// A data file (gwserver --data) fills it at start; its lines are described at
// GWStore::LoadText.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qz::gwserver {

// Letter case of ASCII letters ignored (server field names, e-mail addresses).
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
bool SameText(const std::string& a, const std::string& b);

// name=value fields in the order they were first set; names compared without
// regard to letter case.
class GWFields {
 public:
  void Set(const std::string& name, const std::string& value);
  std::string Get(const std::string& name) const;  // "" when absent
  bool Has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return FItems; }
  // Parses "name=value&name=value&" with URL-encoded values into the fields
  // and appends the text as it came to Sent().
  void SetPairs(const std::string& pairs);
  // Fields made from one pairs text.
  static GWFields FromPairs(const std::string& pairs);
  // Every pairs text given to SetPairs, as it came (for fields made by
  // FromPairs: exactly what the client sent).
  const std::string& Sent() const { return FSent; }

 private:
  std::vector<std::pair<std::string, std::string>> FItems;
  std::string FSent;
};

struct GWAttachment {
  GWFields Fields;  // AttDesc, AttType, AttSize, AttTime ...
  std::string Data;
};

// Events of every class: "E", "O" (exception occurrence), "T", "J", "N".
// Fields and sub-records are kept as the client sent them; every write to the
// event or one of its sub-records raises EditCounter.
struct GWEvent {
  std::string ID;
  GWFields Fields;  // EvnClass, EvnFolder, EvnShareType, EvnTitle ...
  int32_t EditCounter = 1;
  std::string NoteText;
  std::vector<GWFields> Reminders;
  std::vector<GWFields> Attendees;
  std::vector<GWAttachment> Attachments;
  std::string RecurrenceID;  // "" when not recurring
  std::string ExceptionOf;   // a changed occurrence: the recurrence it belongs to (P4 of its creation)
  std::string Class;         // the class letter of the closing info command; "" until closed
};

struct GWRecurrence {
  std::string ID;
  std::string EventID;
  GWFields Fields;                  // Rcr fields
  std::vector<GWFields> Exceptions; // ExpDate, ExpEvnID
};

struct GWLocation {
  std::string ID;
  GWFields Fields;              // LctType ...
  std::vector<GWFields> Phones; // PhnType, PhnNumber
};

// Contacts ("C") and distribution lists ("L"), kept as sent like events; a
// list's members are its locations.
struct GWContact {
  std::string ID;
  GWFields Fields;  // ItmClass, ItmFolder, ItmShareType, ItmClassifyAs ...
  int32_t EditCounter = 1;
  std::vector<GWLocation> Locations;
  std::string Certificate;
  std::vector<GWAttachment> Attachments;
  std::string Class;  // the class letter of the closing info command; "" until closed
};

struct GWFolder {
  std::string Path;   // "Events\Projects"
  std::string Class;  // "E", "C", "J", "N", "T"
};

struct GWGroupUser {
  std::string Email;
  std::string Friend;  // rights number as text
};

struct GWGroup {
  std::string ID;
  std::string Owner;  // e-mail of the owning user
  std::string Link;
  std::string Title;
  std::string ShareMode;
  std::string RemindersDisabled = "0";
  std::string DailyEvents = "0";
  bool Public = false;
  int32_t AccessRights = 7;
  std::vector<GWGroupUser> Users;
  std::vector<GWFolder> Folders;
  std::map<std::string, GWEvent> Events;
  std::map<std::string, GWContact> Contacts;
  std::map<std::string, GWRecurrence> Recurrences;
};

// Immutable text shared between the store and the answers that send it, so
// that a large value is not copied per answer.
using GWBlob = std::shared_ptr<const std::string>;
inline GWBlob MakeBlob(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct GWUser {
  std::string Email;
  std::string Password;
  std::string SID;  // Windows user SID accepted by the "WI-SID" logon
  GWBlob Settings;  // the user settings XML; null until set
};

class GWStore {
 public:
  // Server-wide answers.
  std::string Version = "9.3.2";
  std::string TimeZone = "+0000";
  // Unset: a fresh challenge per "authenticatechallenge"; set: always this text.
  std::optional<std::string> FixedChallenge;
  std::string GlobalSettings = "<settings />";  // answered to "getusersettings" without session
  // Answers of the dialog commands (GWDialogCommands.h); unset: the server's own.
  std::optional<std::string> DialAnswer;      // "DialSIPNumber"
  std::optional<std::string> PasswordAnswer;  // "setusersettings" carrying password/newpassword
  std::optional<std::string> RulesAnswer;     // "setusersettings" carrying rules: answered, nothing stored

  std::map<std::string, GWUser, CaseLess> Users;
  std::map<std::string, GWGroup> Groups;
  std::map<std::string, std::string> Sessions;       // SessionID -> e-mail
  std::map<std::string, std::string> GroupSessions;  // GroupSession -> group ID

  // A new identifier: prefix followed by a counter unique in the store.
  std::string NewID(const std::string& prefix);

  GWUser& AddUser(const std::string& email, const std::string& password, const std::string& sid = "");
  GWUser* FindUser(const std::string& email);
  // The user of a session, nullptr when the session is unknown.
  GWUser* SessionUser(const std::string& sessionID);
  GWGroup& AddGroup(const std::string& id, const std::string& owner);
  GWGroup* FindGroup(const std::string& id);
  GWGroup* GroupOfSession(const std::string& groupSession);

  // Loads lines of a data file; False with `error` naming the line otherwise.
  //   version TEXT | timezone TEXT | challenge [TEXT] | globalsettings XML
  //   user EMAIL PASSWORD [SID] | settings EMAIL XML
  //   group ID OWNER [LINK [TITLE...]] | public GROUPID | member GROUPID EMAIL RIGHTS
  //   folder GROUPID CLASS PATH... | event GROUPID ID PAIRS | contact GROUPID ID PAIRS
  // Blank lines and lines starting with "#" are skipped; the sub-record
  // lines of items (reminder, attendee, notetext, recurrence, exception,
  // location, phone, certificate, attachment) are left to LoadItemRecords
  // (GWItemReadCommands.h), which gwserver runs over the same file after.
  bool LoadText(const std::string& text, std::string& error);
  bool LoadFile(const std::string& path, std::string& error);

 private:
  int64_t FNextID = 1;
};

}  // namespace qz::gwserver
