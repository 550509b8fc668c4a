/*
 * Turns Outlook item records into the name=value text the server takes, and turns received field
 * values back into Outlook's values. A builder appends to a local string through AddField and its
 * encoding wrappers, so the order of the calls is the order of the fields; ItemInfoCommand then
 * carries item data as P2. Moments pass through the zone shift and the day split first, while
 * all-day events, tasks and contacts send unshifted days. Many helpers have a partner for the
 * other direction, and a change to one side needs the matching change in the other.
 */
#include "sync/ItemFormatUnit.h"

#include <cmath>
#include <cstdio>

#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"

namespace qz {

namespace {

constexpr double kMinutesPerDay = 1440.0;

// Rounded (half to even) when the value fits in 64 bits with room to spare;
// 0 for anything else, so no conversion of a huge or non-finite value.
int64_t SafeRound(double Value) {
  // The limit lies just under 2^53 (about 9.007e15), up to which a double holds each whole number
  // exactly.
  if (!std::isfinite(Value) || std::fabs(Value) > 9.0e15) return 0;
  return platform::Round(Value);
}

// Date-times of the years 1 to 9999 (0001-01-01 is -693593); outside them a
// value has no day.
bool InDateRange(double Value) { return std::isfinite(Value) && Value > -693594.0 && Value < 2958466.0; }

std::string Int(int64_t Value) { return std::to_string(Value); }

// For Outlook's UTF-16 texts. Name goes out unencoded here and in the two wrappers below, so it
// must be a plain field name.
void AddText(std::string& Data, const char* Name, const std::u16string& Text) {
  AddField(Data, Name, EncodeTextValue(Text));
}

// Encodes the bytes as they come and converts nothing, so it also serves letter codes and 8-bit
// texts such as phone numbers. Passing text that is already URL-encoded would encode its "%" a
// second time.
void AddUTF8(std::string& Data, const char* Name, const std::string& Text) {
  AddField(Data, Name, URLEncodeText(Text));
}

// Digits and the minus sign pass URL encoding unchanged, so the result equals that of AddField
// with Int(Value).
void AddInt(std::string& Data, const char* Name, int64_t Value) { AddField(Data, Name, URLEncodeText(Int(Value))); }

// EvnStartDate, EvnEndDate, EvnStartTime, EvnEndTime of a timed item: both
// moments shifted into the server's zone and split.
void AddTimedSpan(std::string& Data, TDateTime Start, int32_t Duration, double TimeZoneDiff) {
  // The end is computed in Outlook's zone and only then shifted, and each moment is split by
  // itself. With no shift, a start at 23:30 and 60 minutes give a start time of 1410 and, on the
  // following day number, an end time of 30.
  int32_t startDay, startTime, endDay, endTime;
  SplitMoment(Start, TimeZoneDiff, startDay, startTime);
  SplitMoment(EndOfDuration(Start, Duration), TimeZoneDiff, endDay, endTime);
  AddInt(Data, "EvnStartDate", startDay);
  AddInt(Data, "EvnEndDate", endDay);
  AddInt(Data, "EvnStartTime", startTime);
  AddInt(Data, "EvnEndTime", endTime);
}

}  // namespace

// ---- values -------------------------------------------------------------------------------

std::string EncodeTextValue(const std::u16string& Text) { return URLEncodeText(WideTextToUTF8(Text)); }

// The URL layer has to come off first: a character outside ASCII is spread over several "%XX"
// groups, and only the joined bytes form valid UTF-8.
std::u16string DecodeTextValue(const std::string& Value) { return UTF8ToWideText(URLDecodeText(Value, false)); }

std::string HexText(uint32_t Value) {
  // 32 bits need at most eight hex digits and the closing zero, so the buffer cannot overflow.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(Value));
  return buf;
}

// Adds Value without encoding, so a caller passing free text must encode it first; a raw "&" or
// "=" in it would look like a separator. Direct calls suit values made of digits, a minus sign or
// hex letters.
void AddField(std::string& Data, const char* Name, const std::string& Value) {
  Data += Name;
  Data += '=';
  Data += Value;
  Data += '&';
}

// ---- dates and times ----------------------------------------------------------------------

int32_t DateToDay(TDateTime Moment) {
  // The range test comes before the conversion, so NaN, infinities and out-of-range values give 0
  // and never reach DateToJulianDay.
  if (!InDateRange(Moment)) return 0;
  return DateToJulianDay(std::trunc(Moment));
}

int32_t OutlookDateToDay(TDateTime Date) {
  // OutlookNoDate lies in the year 4501, well inside the accepted range, so DateToDay alone would
  // return a real day number for it. Truncating first makes a time of day on that date count as no
  // date too.
  if (std::isfinite(Date) && std::trunc(Date) == OutlookNoDate) return 0;
  return DateToDay(Date);
}

TDateTime DayToOutlookDate(int32_t Day) { return Day == 0 ? OutlookNoDate : JulianDayToDate(Day); }

// The inverse of JoinMoment. With Moment 45000.5 and TimeZoneDiff 0.25 the shifted value is
// 45000.25, which gives the day of 45000 and 360 minutes. Before the epoch, -1.25 gives day -1 and
// also 360 minutes, because the fraction is taken as a positive distance.
void SplitMoment(TDateTime Moment, double TimeZoneDiff, int32_t& Day, int32_t& Minutes) {
  // Both outputs are set before the early return, so callers may pass uninitialised variables.
  Day = 0;
  Minutes = 0;
  const double shifted = Moment - TimeZoneDiff;
  if (!InDateRange(shifted)) return;
  double whole = std::trunc(shifted);
  // Before 1899-12-30 a date-time is a negative day with a positive time of
  // day, so the fraction counts forward from the day either way. Whole
  // milliseconds first, so that a midnight that the subtraction left a hair
  // short of the day is that day's 0, not the day before's 1440.
  int64_t ms = std::llround(std::fabs(shifted - whole) * 86400000.0);
  // A shifted value of 45000.9999999999 rounds to 86400000 ms and so becomes day 45001 with time
  // 0.
  if (ms >= 86400000) {
    whole += 1;
    ms = 0;
  }
  Day = DateToJulianDay(whole);
  // This second rounding can reach 1440 without moving the day: 23:59:40 is 86380000 ms, or
  // 1439.67 minutes, and is sent as 1440 of the same day. JoinMoment turns that into the next
  // midnight.
  Minutes = static_cast<int32_t>(platform::Round(static_cast<double>(ms) / 60000.0));
}

// Day 45000 (as a date) with 360 minutes and a difference of 0.25 gives 45000.5 again, undoing the
// example of SplitMoment.
TDateTime JoinMoment(int32_t Day, int32_t Minutes, double TimeZoneDiff) {
  const TDateTime date = JulianDayToDate(Day);
  // An all-day date must return before the shift is added, since a negative TimeZoneDiff would
  // move it into the day before.
  if (Minutes < 0) return date;
  return date + Minutes * 60.0 / 86400.0 + TimeZoneDiff;
}

// The factor 60.0 makes the product a double, so a large Duration cannot overflow 32 bits.
TDateTime EndOfDuration(TDateTime Start, int32_t Duration) { return Start + Duration * 60.0 / 86400.0; }

// Start 45000.5 and End 45000.5625 give 0.0625 * 1440 = 90. An End before Start gives a negative
// count.
int32_t DurationMinutes(TDateTime Start, TDateTime End) {
  const int64_t minutes = SafeRound((End - Start) * kMinutesPerDay);
  // SafeRound may return far more than 32 bits hold, so the range is tested before the narrowing
  // cast.
  if (minutes < INT32_MIN || minutes > INT32_MAX) return 0;
  return static_cast<int32_t>(minutes);
}

// ---- letter codes -------------------------------------------------------------------------

std::string ShareTypeLetter(int32_t Sensitivity) { return Sensitivity != 0 ? "P" : "U"; }

// The pair loses detail: a Sensitivity of 1 or 3 is sent as "P" and comes back as 2.
int32_t SensitivityFromShareType(const std::string& Letter) { return Letter == "P" ? 2 : 0; }

// The default covers 2 as well as unknown values, so a BusyStatus of 4 goes out as "S" and is read
// back as 2.
std::string BusyStatusLetter(int32_t BusyStatus) {
  switch (BusyStatus) {
    case 0: return "F";
    case 1: return "T";
    case 3: return "O";
    default: return "S";
  }
}

int32_t BusyStatusFromLetter(const std::string& Letter) {
  if (Letter == "F") return 0;
  if (Letter == "T") return 1;
  if (Letter == "O") return 3;
  return 2;
}

bool IsTaskDone(int32_t Status, bool Complete) { return Status == 2 || Complete; }

std::string TaskStatusLetter(int32_t Status, bool Complete) {
  // Done is tested first and wins over Status: Status 3 with Complete set gives "D", not "B".
  // Status 2 never reaches the switch, which is why it has no case there.
  if (IsTaskDone(Status, Complete)) return "D";
  switch (Status) {
    case 0: return "S";
    case 1: return "N";
    case 3: return "B";
    case 4: return "L";
    default: return "";
  }
}

int32_t TaskStatusFromLetter(const std::string& Letter) {
  if (Letter == "D") return 2;
  if (Letter == "S") return 0;
  if (Letter == "N") return 1;
  if (Letter == "B") return 3;
  if (Letter == "L") return 4;
  return -1;
}

std::string RoleLetter(std::optional<int32_t> Type) {
  if (!Type) return "";
  switch (*Type) {
    case 0: return "G";
    case 1: return "Q";
    case 2: return "T";
    case 3: return "S";
    default: return "";
  }
}

// An empty letter also gives -1, unlike in ResponseStatusFromLetter, because RoleLetter uses the
// empty text for an unknown type and not for a real one.
int32_t RecipientTypeFromRole(const std::string& Letter) {
  if (Letter == "G") return 0;
  if (Letter == "Q") return 1;
  if (Letter == "T") return 2;
  if (Letter == "S") return 3;
  return -1;
}

std::string ResponseStatusLetter(std::optional<int32_t> Status) {
  if (!Status) return "";
  switch (*Status) {
    case 1: return "O";
    case 2: return "T";
    case 3: return "A";
    case 4: return "D";
    case 5: return "N";
    default: return "";
  }
}

int32_t ResponseStatusFromLetter(const std::string& Letter) {
  // ResponseStatusLetter writes status 0 as an empty text, so empty has to read as 0 and not as
  // unknown. An unreadable or unlisted status is also written as empty and therefore comes back as
  // 0.
  if (Letter.empty()) return 0;
  if (Letter == "O") return 1;
  if (Letter == "T") return 2;
  if (Letter == "A") return 3;
  if (Letter == "D") return 4;
  if (Letter == "N") return 5;
  return -1;
}

// The number of entries must match PhoneTypeCount. With fewer, the array would still compile, and
// its last entries would hold a zero letter and a null Property.
const TPhoneType PhoneTypes[PhoneTypeCount] = {
    {'A', "HomeTelephoneNumber"}, {'B', "Home2TelephoneNumber"}, {'C', "AssistantTelephoneNumber"},
    {'D', "BusinessTelephoneNumber"}, {'E', "Business2TelephoneNumber"}, {'F', "HomeFaxNumber"},
    {'G', "BusinessFaxNumber"}, {'H', "CallbackTelephoneNumber"}, {'J', "CarTelephoneNumber"},
    {'I', "CompanyMainTelephoneNumber"}, {'K', "ISDNNumber"}, {'L', "MobileTelephoneNumber"},
    {'M', "OtherTelephoneNumber"}, {'N', "OtherFaxNumber"}, {'O', "PagerNumber"},
    {'P', "PrimaryTelephoneNumber"}, {'Q', "RadioTelephoneNumber"}, {'R', "TelexNumber"},
    {'S', "TTYTDDTelephoneNumber"},
};

// Looks at the first character only and respects case: "D" gives the business number, while "d"
// falls through to the default. The result points to a string literal, so it is never null and
// must not be freed.
const char* PhonePropertyForLetter(const std::string& PhnType) {
  if (!PhnType.empty())
    for (const TPhoneType& p : PhoneTypes)
      if (p.Letter == PhnType[0]) return p.Property;
  return "Home2TelephoneNumber";
}

// ---- item data ----------------------------------------------------------------------------

std::string BuildEventData(const TEventItem& Item, double TimeZoneDiff) {
  std::string d;
  AddText(d, "EvnTitle", Item.Subject);
  AddUTF8(d, "EvnClass", Item.ItemClass.empty() ? "E" : Item.ItemClass);
  AddUTF8(d, "EvnFolder", Item.FolderPath);
  AddText(d, "EvnNote", Item.Body);
  AddText(d, "EvnType", Item.Categories);
  AddText(d, "EvnLocation", Item.Location);
  AddText(d, "EvnOrganizer", Item.Organizer);
  AddUTF8(d, "EvnStatus", BusyStatusLetter(Item.BusyStatus));
  // HexText yields only digits and capital letters, so the value needs no URL encoding. A colour
  // of 0 leaves the field out instead of sending "0".
  if (Item.Color != 0) AddField(d, "EvnColor", HexText(Item.Color));
  AddUTF8(d, "EvnShareType", ShareTypeLetter(Item.Sensitivity));
  AddField(d, "EvnPriority", Int(Item.Importance));
  // All-day days stay unshifted, because a difference of 0.25 would turn a midnight start into
  // 18:00 of the day before. The end is the day reached by adding the duration: a start at
  // midnight with 1440 minutes sends an end date one above the start date.
  if (Item.AllDayEvent) {
    AddInt(d, "EvnStartDate", DateToDay(Item.Start));
    AddInt(d, "EvnEndDate", DateToDay(EndOfDuration(Item.Start, Item.Duration)));
    AddInt(d, "EvnStartTime", -1);
    AddInt(d, "EvnEndTime", -1);
  } else {
    AddTimedSpan(d, Item.Start, Item.Duration, TimeZoneDiff);
  }
  return d;
}

// TaskStatusLetter combines Status and Complete into one letter, while PercentComplete travels
// separately in EvnComplete and is not checked against it.
std::string BuildTaskData(const TTaskItem& Item) {
  std::string d;
  AddText(d, "EvnTitle", Item.Subject);
  AddUTF8(d, "EvnClass", Item.ItemClass.empty() ? "T" : Item.ItemClass);
  AddUTF8(d, "EvnFolder", Item.FolderPath);
  AddText(d, "EvnNote", Item.Body);
  AddText(d, "EvnType", Item.Categories);
  AddUTF8(d, "EvnStatus", TaskStatusLetter(Item.Status, Item.Complete));
  AddField(d, "EvnPriority", Int(Item.Importance));
  AddField(d, "EvnComplete", Int(Item.PercentComplete));
  AddUTF8(d, "EvnShareType", ShareTypeLetter(Item.Sensitivity));
  // The due date goes into the start field and the start date into the end field, so a reader has
  // to take them back crosswise. A task without a date sends 0 in that field and still sends the
  // field.
  AddInt(d, "EvnStartDate", OutlookDateToDay(Item.DueDate));
  AddInt(d, "EvnEndDate", OutlookDateToDay(Item.StartDate));
  return d;
}

std::string BuildJournalData(const TJournalItem& Item, double TimeZoneDiff) {
  std::string d;
  AddText(d, "EvnTitle", Item.Subject);
  AddText(d, "EvnType", Item.Categories);
  AddUTF8(d, "EvnClass", "J");
  AddUTF8(d, "EvnFolder", Item.FolderPath);
  AddText(d, "EvnNote", Item.Body);
  // Both texts are joined before encoding, so the bar is encoded with them. The value must
  // therefore be URL-decoded before SplitJournalLocation can find the bar.
  AddUTF8(d, "EvnLocation", WideTextToUTF8(Item.Type) + "|" + WideTextToUTF8(Item.Companies));
  AddUTF8(d, "EvnShareType", ShareTypeLetter(Item.Sensitivity));
  AddField(d, "EvnPriority", Int(Item.Importance));
  AddTimedSpan(d, Item.Start, Item.Duration, TimeZoneDiff);
  return d;
}

std::string NoteTitle(const std::string& BodyUTF8) { return GetToken(BodyUTF8, 0, '\n'); }

std::string BuildNoteData(const TNoteItem& Item, double TimeZoneDiff) {
  std::string d;
  AddText(d, "EvnType", Item.Categories);
  AddUTF8(d, "EvnClass", "N");
  AddUTF8(d, "EvnFolder", Item.FolderPath);
  // The body is converted to UTF-8 before the cut. That is harmless to characters outside ASCII,
  // since none of their UTF-8 bytes equals a line feed.
  AddUTF8(d, "EvnTitle", NoteTitle(WideTextToUTF8(Item.Body)));
  AddUTF8(d, "EvnShareType", "U");
  // Adding 1 keeps colour 0 apart from the value 0, which NoteColorFromField reads as no colour: 0
  // is sent as "1" and 9 as "A". The sum is unsigned so that it cannot overflow a signed integer.
  if (Item.Color) AddField(d, "EvnColor", HexText(static_cast<uint32_t>(*Item.Color) + 1u));
  int32_t day, minutes;
  SplitMoment(Item.Stamp, TimeZoneDiff, day, minutes);
  AddInt(d, "EvnStartDate", day);
  AddInt(d, "EvnStartTime", minutes);
  return d;
}

// Uses "Itm" field names instead of the "Evn" names of the other kinds. Both dates go through
// OutlookDateToDay, so an unset birthday is sent as 0 and not as a day in 4501. Other empty values
// still send their field with an empty text.
std::string BuildContactData(const TContactItem& Item) {
  std::string d;
  AddUTF8(d, "ItmShareType", ShareTypeLetter(Item.Sensitivity));
  AddUTF8(d, "ItmClass", "C");
  AddUTF8(d, "ItmFolder", Item.FolderPath);
  AddText(d, "ItmDescription", Item.Body);
  AddText(d, "ItmCategory", Item.Categories);
  AddInt(d, "ItmAnniversary", OutlookDateToDay(Item.Anniversary));
  AddText(d, "ItmAssistantName", Item.AssistantName);
  AddInt(d, "ItmBDate", OutlookDateToDay(Item.Birthday));
  AddText(d, "ItmCompany", Item.CompanyName);
  AddText(d, "ItmDepartment", Item.Department);
  AddText(d, "ItmClassifyAs", Item.FileAs);
  AddText(d, "ItmFirstName", Item.FirstName);
  AddInt(d, "ItmGender", Item.Gender);
  AddText(d, "ItmInternetFreeBusy", Item.InternetFreeBusyAddress);
  AddText(d, "ItmJobTitle", Item.JobTitle);
  AddText(d, "ItmSurname", Item.LastName);
  AddText(d, "ItmManagerName", Item.ManagerName);
  AddText(d, "ItmMiddleName", Item.MiddleName);
  AddText(d, "ItmNickName", Item.NickName);
  AddText(d, "ItmOfficeLocation", Item.OfficeLocation);
  AddText(d, "ItmProfession", Item.Profession);
  AddText(d, "ItmSpouse", Item.Spouse);
  AddText(d, "ItmSuffix", Item.Suffix);
  AddText(d, "ItmTitle", Item.Title);
  return d;
}

std::string BuildDistListData(const TDistListItem& Item) {
  std::string d;
  AddUTF8(d, "ItmShareType", ShareTypeLetter(Item.Sensitivity));
  AddUTF8(d, "ItmClass", "L");
  AddUTF8(d, "ItmFolder", Item.FolderPath);
  AddText(d, "ItmDescription", Item.Body);
  AddText(d, "ItmCategory", Item.Categories);
  AddText(d, "ItmTitle", Item.Subject);
  // The same text fills both fields, so DistListSubject gets it back whichever of the two it
  // takes.
  AddText(d, "ItmClassifyAs", Item.Subject);
  return d;
}

// Only the first bar separates: "Call|A|B" gives Type "Call" and Companies "A|B". Value must not
// be the same string as Type, because Type is overwritten before Companies is cut from Value.
void SplitJournalLocation(const std::string& Value, std::string& Type, std::string& Companies) {
  const size_t bar = Value.find('|');
  if (bar == std::string::npos) {
    Type = Value;
    Companies.clear();
  } else {
    Type = Value.substr(0, bar);
    Companies = Value.substr(bar + 1);
  }
}

bool NoteColorFromField(const std::string& Value, int32_t& Color) {
  // Takes back the 1 that BuildNoteData added: "A" reads as 10 and gives colour 9.
  const int32_t v = HexTextToInt(Trim(Value));
  if (v <= 0) return false;
  Color = v - 1;
  return true;
}

std::string DistListSubject(const std::string& ClassifyAs, const std::string& Title) {
  return ClassifyAs.empty() ? Title : ClassifyAs;
}

// ---- reminders ------------------------------------------------------------------------------

int64_t TaskReminderLead(TDateTime DueDate, TDateTime ReminderTime) {
  if (!std::isfinite(DueDate)) return 0;
  const double due = std::trunc(DueDate);
  // Tested after truncation, so a time of day on either "no date" day does not produce a lead.
  if (due == 0 || due == OutlookNoDate) return 0;
  // Whole minutes: the difference of two date-times is never exact, and
  // cutting it would turn a lead of 13 minutes into 12.
  return SafeRound((due - ReminderTime) * kMinutesPerDay);
}

// 1525 minutes give 1 day, 1 hour and 25 minutes. With a negative lead, -90 gives 0, -1 and -30,
// which ReminderLeadMinutes adds up to -90 again.
void SplitReminderLead(int64_t Lead, int64_t& Days, int64_t& Hours, int64_t& Minutes) {
  Days = Lead / 1440;
  const int64_t rest = Lead % 1440;
  Hours = rest / 60;
  Minutes = rest % 60;
}

int64_t ReminderLeadMinutes(int32_t Days, int32_t Hours, int32_t Minutes) {
  // Widened before multiplying, since more than about 1.49 million days times 1440 would overflow
  // 32 bits.
  return static_cast<int64_t>(Days) * 1440 + static_cast<int64_t>(Hours) * 60 + Minutes;
}

// Reverses TaskReminderLead when DueDate is a whole day: 45000 with a lead of 540 gives 44999.625.
// A time of day in DueDate would move the reminder by the same amount.
TDateTime TaskReminderTime(TDateTime DueDate, int64_t Lead) {
  return DueDate - static_cast<double>(Lead) / kMinutesPerDay;
}

std::string BuildReminderRecord(int64_t Lead) {
  int64_t days, hours, minutes;
  SplitReminderLead(Lead, days, hours, minutes);
  std::string d;
  AddInt(d, "RmnDaysBefore", days);
  AddInt(d, "RmnHoursBefore", hours);
  AddInt(d, "RmnMinutesBefore", minutes);
  AddUTF8(d, "RmnActionType", "P");
  return d;
}

// ---- sub-records ----------------------------------------------------------------------------

std::string BuildRecurrenceRecord(const TRecurrenceFields& Fields) {
  std::string d;
  AddInt(d, "RcrDayRepetition", Fields.DayRepetition);
  AddInt(d, "RcrDayOfWeekNumber", Fields.DayOfWeekNumber);
  AddInt(d, "RcrWeekRepetition", Fields.WeekRepetition);
  AddInt(d, "RcrWeekOfMonthNumber", Fields.WeekOfMonthNumber);
  AddInt(d, "RcrMonthRepetition", Fields.MonthRepetition);
  AddInt(d, "RcrMonthOfYearNumber", Fields.MonthOfYearNumber);
  AddInt(d, "RcrYearRepetition", Fields.YearRepetition);
  if (Fields.EndDate != 0) AddInt(d, "RcrEndDate", Fields.EndDate);
  if (Fields.Count != 0) AddInt(d, "RcrCount", Fields.Count);
  return d;
}

std::string BuildExceptionRecord(int32_t Day, const std::string& EventID) {
  std::string d;
  AddField(d, "ExpDate", Int(Day));
  AddUTF8(d, "ExpEvnID", EventID);
  return d;
}

std::string BuildAttendeeRecord(const std::u16string& Address, const std::u16string& Name,
                                std::optional<int32_t> Type, std::optional<int32_t> ResponseStatus) {
  std::string d;
  AddText(d, "CntEmail", Address);
  AddText(d, "CntContactName", Name);
  // A type or status without a letter still sends its field, with an empty value, so the record
  // keeps its four fields.
  AddUTF8(d, "CntRole", RoleLetter(Type));
  AddUTF8(d, "CntStatus", ResponseStatusLetter(ResponseStatus));
  return d;
}

std::string BuildOwnerRecord(const std::string& Owner) {
  const std::string owner = ShortStr(Owner);
  // An empty result means there is no record, so the caller has to test for it before sending a
  // command. BuildPhoneRecord and BuildLocationRecord signal the same way.
  if (owner.empty()) return "";
  std::string d;
  AddUTF8(d, "CntEmail", owner);
  AddUTF8(d, "CntRole", "G");
  return d;
}

// E-mail addresses are not part of the block and do not count, so a business block is not listed
// for sending on account of an address alone.
bool LocationHasData(const TContactLocation& Location) {
  return !Location.WebPage.empty() || !Location.City.empty() || !Location.Country.empty() ||
         !Location.PostalCode.empty() || !Location.State.empty() || !Location.Street.empty();
}

std::string LocationTypesToSend(const TContactLocation& Business, const TContactLocation& Other) {
  std::string types = "H";
  if (LocationHasData(Business)) types += 'B';
  if (LocationHasData(Other)) types += 'O';
  return types;
}

std::string BuildLocationRecord(char Type, const TContactLocation& Location, const std::u16string& Email1,
                                const std::u16string& Email2, const std::u16string& Email3,
                                int32_t SelectedMailingAddress) {
  // Set by each accepted letter; the default returns at once, so the comparison for LctSelected
  // never reads it unset.
  int32_t number;
  switch (Type) {
    case 'H': number = 1; break;
    case 'B': number = 2; break;
    case 'O': number = 3; break;
    default: return "";
  }
  std::string d;
  AddUTF8(d, "LctType", std::string(1, Type));
  // The city has two places in the field order: right after the type for "O", and after the e-mail
  // addresses for the others. The two tests on Type must stay opposites, or the city would be sent
  // twice or not at all.
  if (Type == 'O') {
    AddText(d, "LctCity", Location.City);
  } else {
    AddText(d, "LctWebPage", Location.WebPage);
  }
  AddText(d, "LctEmail1", Email1);
  AddText(d, "LctEmail2", Email2);
  AddText(d, "LctEmail3", Email3);
  if (Type != 'O') AddText(d, "LctCity", Location.City);
  AddText(d, "LctCountry", Location.Country);
  AddText(d, "LctZIP", Location.PostalCode);
  AddText(d, "LctState", Location.State);
  AddText(d, "LctStreet", Location.Street);
  // With SelectedMailingAddress 2 only the "B" record gets 1; with 0 no block is marked.
  AddInt(d, "LctSelected", SelectedMailingAddress == number ? 1 : 0);
  return d;
}

std::string BareAddress(const std::string& AddressUTF8) {
  // The cut to 255 bytes comes before the address is extracted, so an address behind a very long
  // display name may be lost or shortened.
  return ExtractAddress(ShortStr(AddressUTF8), true, false, false);
}

std::string BuildMemberRecord(int32_t Position, const std::u16string& Address, const std::u16string& Name) {
  std::string d;
  // Positions count from 1, and the first member alone gets "O". The caller has to keep the count
  // across the whole list.
  AddUTF8(d, "LctType", Position <= 1 ? "O" : "L");
  AddUTF8(d, "LctEmail1", BareAddress(WideTextToUTF8(Address)));
  AddText(d, "LctDescription", Name);
  return d;
}

std::string BuildPhoneRecord(char Letter, const std::string& Number) {
  if (Number.empty()) return "";
  std::string d;
  AddUTF8(d, "PhnType", std::string(1, Letter));
  AddUTF8(d, "PhnNumber", Number);
  return d;
}

std::string BuildAttachmentRecord(const std::string& NameUTF8, const std::string& DescUTF8,
                                  const std::string& TypeLetter, int64_t Size, int64_t Time) {
  std::string d;
  AddUTF8(d, "AttName", NameUTF8);
  AddUTF8(d, "AttDesc", DescUTF8);
  // TypeLetter is added without encoding, so it must be a plain letter code.
  AddField(d, "AttType", TypeLetter);
  AddField(d, "AttSize", Int(Size));
  AddField(d, "AttTime", Int(Time));
  return d;
}

std::string ItemReferenceText(const std::string& ClassLetter, const std::string& FolderPath,
                              const std::string& ServerID) {
  return ClassLetter + ":" + FolderPath + ":" + ServerID;
}

// ---- commands -------------------------------------------------------------------------------

TItemCommand ItemCommand(const char* Cmd, const std::string& GroupSession, const std::string& P2,
                         const std::string& P3, const std::string& P4) {
  // The braces fill the members by position. All five are strings, so reordering them in
  // TItemCommand would still compile but put parameters in the wrong places.
  return TItemCommand{Cmd, GroupSession, P2, P3, P4};
}

std::string WithClassSuffix(const std::string& ID, const std::string& ClassLetter) {
  return ID + ";CLASS=" + ClassLetter;
}

TItemCommand ItemInfoCommand(int32_t FolderType, const std::string& GroupSession, const std::string& Data,
                             const std::string& ID, const std::string& RecurrenceID) {
  // Contacts have no use for RecurrenceID here: it is dropped and P4 stays empty.
  if (FolderType == 10) return ItemCommand(CmdAddContactInfo, GroupSession, Data, ID, "");
  return ItemCommand(CmdAddEventInfo, GroupSession, Data, ID, RecurrenceID);
}

// Uses the same command as ItemInfoCommand, told apart by the empty data in P2 and the suffix on
// the ID: ID "57" and letter "E" give "57;CLASS=E" as P3.
TItemCommand ItemClosingCommand(int32_t FolderType, const std::string& GroupSession, const std::string& ID,
                                const std::string& ClassLetter) {
  return ItemCommand(FolderType == 10 ? CmdAddContactInfo : CmdAddEventInfo, GroupSession, "",
                     WithClassSuffix(ID, ClassLetter));
}

// The suffixed ID is P2 here, not P3 as in the info commands, because a deletion carries no item
// data.
TItemCommand ItemDeleteCommand(int32_t FolderType, const std::string& GroupSession, const std::string& ID,
                               const std::string& ClassLetter) {
  return ItemCommand(FolderType == 10 ? CmdDeleteContact : CmdDeleteEvent, GroupSession,
                     WithClassSuffix(ID, ClassLetter));
}

}  // namespace qz
