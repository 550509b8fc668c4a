// The text form in which groupware items travel between Outlook and the
// server: the item data of each kind (name=value pairs, each ended by "&",
// in a fixed order), the sub-records (reminder, recurrence, exception,
// attendee, location, list member, phone, attachment), the letter codes,
// the date and time arithmetic with the account's time-zone shift, and the
// parameter layout of the item commands.
//
// Everything here is pure: the writers read the Outlook item into the
// plain records below and send what the builders return; the readers feed
// the values of the server's answer tables to the reverse helpers.
//
// Values: "text" is UTF-8 then URL-encoded (URLEncodeText: letters, digits,
// "-", ".", "/" and "_" stay, every other byte is "%XX"); 8-bit values
// (phone numbers, a task's owner) are URL-encoded as they are, in the
// system code page. Integers are plain decimal. Dates are Julian day
// numbers (0 = no date), times minutes after midnight (0..1440; -1 = no
// time, an all-day event).
//
// Time zones: event and journal times are kept by the server in its own
// zone; TimeZoneDiff (days) is Outlook's zone minus the server's. The
// writer subtracts it from every timed moment before splitting; the reader
// adds it back to every received time except -1, midnight (0) included, so
// that a moment survives the round trip whatever the zones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/rtl/SysUtils.h"

namespace qz {

using platform::TDateTime;

// ---- values -------------------------------------------------------------------------------
// Outlook's "no date": 4501-01-01 00:00.
inline constexpr TDateTime OutlookNoDate = 949998;

// The "text" encoding: Text as UTF-8, URL-encoded.
std::string EncodeTextValue(const std::u16string& Text);
// The reverse of the "text" encoding: "%XX" decoded, "+" read as a blank,
// the bytes read as UTF-8.
std::u16string DecodeTextValue(const std::string& Value);
// Upper-case hexadecimal without leading zeros; 0 gives "0".
std::string HexText(uint32_t Value);
// Appends Name + "=" + Value + "&" to Data (Value as given).
void AddField(std::string& Data, const char* Name, const std::string& Value);

// ---- dates and times ----------------------------------------------------------------------
// The Julian day number of the whole day of Moment (truncated toward zero);
// 0 for 0 and for a value outside the years 1 to 9999.
int32_t DateToDay(TDateTime Moment);
// As DateToDay, but Outlook's no date (any moment of 4501-01-01) also gives
// 0: for a contact's anniversary and birthday and a task's due and start dates.
int32_t OutlookDateToDay(TDateTime Date);
// The reader's side of OutlookDateToDay: 0 gives OutlookNoDate, any other
// day its date (JulianDayToDate; 0 for a day outside years 1..9999).
TDateTime DayToOutlookDate(int32_t Day);
// Moment - TimeZoneDiff split into its day (Julian day number of the
// truncated value) and its time of day taken to whole milliseconds, then
// rounded to minutes (0..1440: a moment that rounds up to the next midnight
// keeps the earlier day with 1440; a midnight itself is the day's 0). A shifted moment
// outside the years 1 to 9999 gives 0 and 0.
void SplitMoment(TDateTime Moment, double TimeZoneDiff, int32_t& Day, int32_t& Minutes);
// The reader's moment: the date of Day, plus Minutes and TimeZoneDiff when
// Minutes is 0 or more; a negative Minutes (-1, no time) gives the bare date.
TDateTime JoinMoment(int32_t Day, int32_t Minutes, double TimeZoneDiff);
// Start + Duration minutes, as the writer computes an item's end.
TDateTime EndOfDuration(TDateTime Start, int32_t Duration);
// End - Start in rounded minutes (half to even); 0 when not finite or out
// of the 32-bit range.
int32_t DurationMinutes(TDateTime Start, TDateTime End);

// ---- letter codes -------------------------------------------------------------------------
// "P" for any Sensitivity but 0 (olNormal), else "U".
std::string ShareTypeLetter(int32_t Sensitivity);
// 2 (olPrivate) for "P", 0 for anything else.
int32_t SensitivityFromShareType(const std::string& Letter);
// Event BusyStatus: 0 "F", 1 "T", 3 "O", 2 and any other value "S".
std::string BusyStatusLetter(int32_t BusyStatus);
// "F" 0, "T" 1, "O" 3, anything else 2.
int32_t BusyStatusFromLetter(const std::string& Letter);
// A task is done when Status is 2 (complete) or Complete is set.
bool IsTaskDone(int32_t Status, bool Complete);
// Task status: "D" when done, else Status 0 "S", 1 "N", 3 "B", 4 "L",
// any other value ''.
std::string TaskStatusLetter(int32_t Status, bool Complete);
// The Status of a received letter: "D" 2, "S" 0, "N" 1, "B" 3, "L" 4; -1
// for another letter (Status is then left as it is). Complete is set for
// "D" only.
int32_t TaskStatusFromLetter(const std::string& Letter);
// Recipient Type: 0 "G", 1 "Q", 2 "T", 3 "S"; '' for another value or
// when the value could not be read (nullopt).
std::string RoleLetter(std::optional<int32_t> Type);
// "G" 0, "Q" 1, "T" 2, "S" 3; -1 for another letter (the default stays).
int32_t RecipientTypeFromRole(const std::string& Letter);
// MeetingResponseStatus: 0 '', 1 "O", 2 "T", 3 "A", 4 "D", 5 "N"; '' for
// another value or when it could not be read.
std::string ResponseStatusLetter(std::optional<int32_t> Status);
// '' 0, "O" 1, "T" 2, "A" 3, "D" 4, "N" 5; -1 for another letter.
int32_t ResponseStatusFromLetter(const std::string& Letter);

// One phone letter and the Outlook property it stands for.
struct TPhoneType {
  char Letter;
  const char* Property;
};
inline constexpr int PhoneTypeCount = 19;
// The nineteen phone properties in the order the writer sends them (the car
// telephone "J" before the company main number "I").
extern const TPhoneType PhoneTypes[PhoneTypeCount];
// The property of a received PhnType (its first character);
// "Home2TelephoneNumber" for any other or an empty text.
const char* PhonePropertyForLetter(const std::string& PhnType);

// ---- item data ----------------------------------------------------------------------------
// What the writers read of each item kind. Texts are Outlook's Unicode
// texts; FolderPath is the server path of the item's mapped folder (UTF-8,
// '' when the folder is not mapped).

struct TEventItem {
  std::u16string Subject;
  std::string ItemClass;  // '' gives "E"; "O" for a changed occurrence
  std::string FolderPath;
  std::u16string Body, Categories, Location, Organizer;
  int32_t BusyStatus = 2;
  uint32_t Color = 0;  // the colour property's low 32 bits; 0 sends no EvnColor
  int32_t Sensitivity = 0;
  int32_t Importance = 1;
  TDateTime Start = 0;
  int32_t Duration = 0;  // minutes
  bool AllDayEvent = false;
};
// EvnTitle, EvnClass, EvnFolder, EvnNote, EvnType, EvnLocation, EvnOrganizer,
// EvnStatus, EvnColor (when Color is not 0), EvnShareType, EvnPriority,
// EvnStartDate, EvnEndDate, EvnStartTime, EvnEndTime. The end is Start +
// Duration; both are shifted and split unless AllDayEvent, which sends the
// unshifted days and -1 for both times.
std::string BuildEventData(const TEventItem& Item, double TimeZoneDiff);

struct TTaskItem {
  std::u16string Subject;
  std::string ItemClass;  // '' gives "T"
  std::string FolderPath;
  std::u16string Body, Categories;
  int32_t Status = 0;
  bool Complete = false;
  int32_t Importance = 1;
  int32_t PercentComplete = 0;
  int32_t Sensitivity = 0;
  TDateTime DueDate = OutlookNoDate;
  TDateTime StartDate = OutlookNoDate;
};
// EvnTitle, EvnClass, EvnFolder, EvnNote, EvnType, EvnStatus, EvnPriority,
// EvnComplete, EvnShareType, EvnStartDate (the due date), EvnEndDate (the
// start date); no times, no shift, no date sent as 0.
std::string BuildTaskData(const TTaskItem& Item);

struct TJournalItem {
  std::u16string Subject, Categories;
  std::string FolderPath;
  std::u16string Body, Type, Companies;
  int32_t Sensitivity = 0;
  int32_t Importance = 1;
  TDateTime Start = 0;
  int32_t Duration = 0;  // minutes
};
// EvnTitle, EvnType, EvnClass "J", EvnFolder, EvnNote, EvnLocation (Type,
// "|", Companies, encoded as one value), EvnShareType, EvnPriority and the
// shifted start and end as for a timed event.
std::string BuildJournalData(const TJournalItem& Item, double TimeZoneDiff);

struct TNoteItem {
  std::u16string Categories;
  std::string FolderPath;
  std::u16string Body;
  std::optional<int32_t> Color;  // Outlook's note colour; nullopt when unreadable
  TDateTime Stamp = 0;           // the moment of sending
};
// The subject a note is sent with: the trimmed UTF-8 body up to its first
// line feed, trimmed again.
std::string NoteTitle(const std::string& BodyUTF8);
// EvnType, EvnClass "N", EvnFolder, EvnTitle, EvnShareType "U", EvnColor
// (Color + 1 in hex, when Color is known), EvnStartDate and EvnStartTime of
// the shifted Stamp. The body itself goes with seteventnotetext.
std::string BuildNoteData(const TNoteItem& Item, double TimeZoneDiff);

struct TContactItem {
  int32_t Sensitivity = 0;
  std::string FolderPath;
  std::u16string Body, Categories;
  TDateTime Anniversary = OutlookNoDate;
  std::u16string AssistantName;
  TDateTime Birthday = OutlookNoDate;
  std::u16string CompanyName, Department, FileAs, FirstName;
  int32_t Gender = 0;
  std::u16string InternetFreeBusyAddress, JobTitle, LastName, ManagerName, MiddleName, NickName,
      OfficeLocation, Profession, Spouse, Suffix, Title;
};
// ItmShareType, ItmClass "C", ItmFolder, ItmDescription, ItmCategory,
// ItmAnniversary, ItmAssistantName, ItmBDate, ItmCompany, ItmDepartment,
// ItmClassifyAs, ItmFirstName, ItmGender, ItmInternetFreeBusy, ItmJobTitle,
// ItmSurname, ItmManagerName, ItmMiddleName, ItmNickName, ItmOfficeLocation,
// ItmProfession, ItmSpouse, ItmSuffix, ItmTitle.
std::string BuildContactData(const TContactItem& Item);

struct TDistListItem {
  int32_t Sensitivity = 0;
  std::string FolderPath;
  std::u16string Body, Categories, Subject;
};
// ItmShareType, ItmClass "L", ItmFolder, ItmDescription, ItmCategory,
// ItmTitle and ItmClassifyAs (both the Subject).
std::string BuildDistListData(const TDistListItem& Item);

// Read-back helpers.
// EvnLocation of a journal entry split at its first "|": Type before it,
// Companies the rest (untrimmed); without a bar all of it is the Type.
void SplitJournalLocation(const std::string& Value, std::string& Type, std::string& Companies);
// A note's EvnColor, trimmed and read as hexadecimal: True with Color :=
// value - 1 when the value is above 0; False (colour kept) otherwise.
bool NoteColorFromField(const std::string& Value, int32_t& Color);
// A distribution list's subject: ItmClassifyAs, or ItmTitle when that is empty.
std::string DistListSubject(const std::string& ClassifyAs, const std::string& Title);

// ---- reminders ------------------------------------------------------------------------------
// A task's reminder lead in minutes: the whole day of DueDate minus
// ReminderTime, rounded; 0 without a due date (0 or Outlook's no date).
// A reminder after the due date's midnight gives a negative lead.
int64_t TaskReminderLead(TDateTime DueDate, TDateTime ReminderTime);
// Lead minutes split with truncation toward zero: Days whole days, Hours
// 0..23 and Minutes 0..59 of the rest (all three 0 or below for a negative lead).
void SplitReminderLead(int64_t Lead, int64_t& Days, int64_t& Hours, int64_t& Minutes);
// The reader's lead: Days x 1440 + Hours x 60 + Minutes.
int64_t ReminderLeadMinutes(int32_t Days, int32_t Hours, int32_t Minutes);
// The reader's task reminder: DueDate - Lead minutes.
TDateTime TaskReminderTime(TDateTime DueDate, int64_t Lead);
// RmnDaysBefore, RmnHoursBefore, RmnMinutesBefore of the split lead and
// RmnActionType "P".
std::string BuildReminderRecord(int64_t Lead);

// ---- sub-records ----------------------------------------------------------------------------
struct TRecurrenceFields {
  int32_t DayRepetition = 0, DayOfWeekNumber = 0, WeekRepetition = 0, WeekOfMonthNumber = 0,
          MonthRepetition = 0, MonthOfYearNumber = 0, YearRepetition = 0;
  int32_t EndDate = 0;  // Julian day number; 0 = no end date
  int32_t Count = 0;    // 0 = no count
};
// The seven Rcr pattern fields always, then RcrEndDate and RcrCount when
// not 0.
std::string BuildRecurrenceRecord(const TRecurrenceFields& Fields);
// ExpDate (unshifted day) and ExpEvnID ('' for a deleted occurrence).
std::string BuildExceptionRecord(int32_t Day, const std::string& EventID);
// An event's recipient: CntEmail, CntContactName, CntRole, CntStatus.
std::string BuildAttendeeRecord(const std::u16string& Address, const std::u16string& Name,
                                std::optional<int32_t> Type, std::optional<int32_t> ResponseStatus);
// A task's owner (8-bit text, cut to 255 characters): CntEmail and CntRole
// "G"; '' when Owner is empty (nothing is sent).
std::string BuildOwnerRecord(const std::string& Owner);

// One address block of a contact. The "O" block has no web page.
struct TContactLocation {
  std::u16string WebPage, City, Country, PostalCode, State, Street;
};
// True when any address part or the web page is set: such a business or
// other block is sent; the home block is always sent.
bool LocationHasData(const TContactLocation& Location);
// The location letters to send, in order: "H", then "B" and "O" for the
// blocks that hold data.
std::string LocationTypesToSend(const TContactLocation& Business, const TContactLocation& Other);
// The location record of Type "H", "B" or "O" ('' for another letter):
// LctType, LctWebPage, LctEmail1..3, LctCity, LctCountry, LctZIP, LctState,
// LctStreet, LctSelected; the "O" record has LctCity right after LctType and
// no web page. LctSelected is 1 when SelectedMailingAddress is the block's
// number (1 home, 2 business, 3 other).
std::string BuildLocationRecord(char Type, const TContactLocation& Location, const std::u16string& Email1,
                                const std::u16string& Email2, const std::u16string& Email3,
                                int32_t SelectedMailingAddress);
// The bare address of a UTF-8 address text: its first 255 bytes reduced
// by ExtractAddress without angle brackets.
std::string BareAddress(const std::string& AddressUTF8);
// Member Position (from 1) of a distribution list: LctType ("O" for the
// first, "L" after), LctEmail1 (the bare address), LctDescription.
std::string BuildMemberRecord(int32_t Position, const std::u16string& Address, const std::u16string& Name);
// PhnType and PhnNumber (8-bit, as Outlook holds it); '' for an empty
// Number (nothing is sent).
std::string BuildPhoneRecord(char Letter, const std::string& Number);
// AttName, AttDesc (UTF-8, encoded), AttType, AttSize and AttTime as they stand.
std::string BuildAttachmentRecord(const std::string& NameUTF8, const std::string& DescUTF8,
                                  const std::string& TypeLetter, int64_t Size, int64_t Time);
// The content of an "I" attachment: class letter, ":", server folder path,
// ":", server id.
std::string ItemReferenceText(const std::string& ClassLetter, const std::string& FolderPath,
                              const std::string& ServerID);

// ---- commands -------------------------------------------------------------------------------
inline constexpr const char* CmdAddEventInfo = "addeventinfo";
inline constexpr const char* CmdAddContactInfo = "addcontactinfo";
inline constexpr const char* CmdSetEventNoteText = "seteventnotetext";
inline constexpr const char* CmdDeleteEventReminders = "deleteeventreminders";
inline constexpr const char* CmdAddEventReminder = "addeventreminder";
inline constexpr const char* CmdDeleteEventContacts = "deleteeventcontacts";
inline constexpr const char* CmdAddEventContact = "addeventcontact";
inline constexpr const char* CmdAddEventRecurrence = "addeventrecurrence";
inline constexpr const char* CmdAddEventException = "addeventexception";
inline constexpr const char* CmdDeleteEventRecurrence = "deleteeventrecurrence";
inline constexpr const char* CmdGetEventInfo = "geteventinfo";
inline constexpr const char* CmdGetEventException = "geteventexception";
inline constexpr const char* CmdDeleteEvent = "deleteevent";
inline constexpr const char* CmdDeleteContact = "deletecontact";
inline constexpr const char* CmdDeleteContactLocations = "deletecontactlocations";
inline constexpr const char* CmdAddContactLocation = "addcontactlocation";
inline constexpr const char* CmdAddContactLocationPhone = "addcontactlocationphone";
inline constexpr const char* CmdSetContactCertificate = "setcontactcertificate";
inline constexpr const char* CmdDeleteAttachments = "deleteattachments";
inline constexpr const char* CmdAddAttachment = "addattachment";

// One command with its four text parameters, as SendCommand takes them.
struct TItemCommand {
  std::string Cmd, P1, P2, P3, P4;
  bool operator==(const TItemCommand&) const = default;
};
// Cmd with P1 = GroupSession and the given P2..P4.
TItemCommand ItemCommand(const char* Cmd, const std::string& GroupSession, const std::string& P2,
                         const std::string& P3 = "", const std::string& P4 = "");
// ID + ";" + "CLASS=" + ClassLetter.
std::string WithClassSuffix(const std::string& ID, const std::string& ClassLetter);
// The info command of an item of FolderType: addcontactinfo for contacts and
// lists (10, P4 ''), addeventinfo for the others with P4 = RecurrenceID;
// P2 = Data, P3 = ID ('' to create).
TItemCommand ItemInfoCommand(int32_t FolderType, const std::string& GroupSession, const std::string& Data,
                             const std::string& ID, const std::string& RecurrenceID);
// The closing form of the info command: P2 '', P3 = WithClassSuffix(ID, ClassLetter).
TItemCommand ItemClosingCommand(int32_t FolderType, const std::string& GroupSession, const std::string& ID,
                                const std::string& ClassLetter);
// The deletion of an item: deletecontact (10) or deleteevent with P2 =
// WithClassSuffix(ID, ClassLetter).
TItemCommand ItemDeleteCommand(int32_t FolderType, const std::string& GroupSession, const std::string& ID,
                               const std::string& ClassLetter);

}  // namespace qz
