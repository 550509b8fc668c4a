/*
 * Brings one groupware item into Outlook. The server's answers are first downloaded whole into a
 * TItemDownload, and the item is written only once that has succeeded, so a broken connection
 * leaves it as it was. A TWriteContext then carries the Outlook item, its download and its saved
 * state through the writer chosen by folder type. Series recurse: their changed occurrences are
 * fetched and written by the same functions, marked as exceptions so that the recursion ends after
 * one level. Saves are reported to the hooks, and a new item that was already saved is deleted
 * again when its write fails.
 */
#include "sync/WriteItemUnit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>

#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/CodePage.h"
#include "sync/CertUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemFormatUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SendItemUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

using platform::Variant;

// One set of hooks shared by the whole process and created on first use. The callers here test
// each hook before calling it, so one that was not set is simply skipped.
TWriteItemHooks& WriteItemHooks() {
  static TWriteItemHooks hooks;
  return hooks;
}

namespace {

// Outlook item classes.
constexpr int32_t olAppointment = 26;
constexpr int32_t olContact = 40;
constexpr int32_t olJournal = 42;
constexpr int32_t olNote = 44;
constexpr int32_t olTask = 48;
constexpr int32_t olDistributionList = 69;

// Attachment types of Attachments.Add.
constexpr int32_t olByValue = 1;
constexpr int32_t olByReference = 4;
constexpr int32_t olEmbeddedItem = 6;

// The MAPI property that holds an appointment's colour (32-bit integer).
constexpr int64_t ColorPropTag = 0x80210003;

// Longest text of a phone record's fields.
constexpr size_t PhoneFieldWidth = 255;
// Longest e-mail text reduced to an address.
constexpr size_t AddressTextWidth = 255;

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

// ---- values of the answers ----------------------------------------------------------------------
// A signed decimal number of the answer, read on 32 bits (see LeadingDecimal).
int32_t ReadInt(const std::string& Text) { return static_cast<int32_t>(LeadingDecimal(Text, true, INT32_MAX)); }

// A received text (UTF-8) as Outlook's Unicode text.
Variant Text(const std::string& UTF8) { return Variant(UTF8ToWideText(UTF8)); }
// A received 8-bit text (phone numbers, a task's owner) in the system code page.
Variant AnsiText(const std::string& Ansi) { return Variant(platform::AnsiToWide(Ansi)); }

// The bare address of an e-mail text: its first 255 characters reduced by
// ExtractAddress without angle brackets.
std::u16string BareAddressOf(const std::string& UTF8) {
  std::u16string text = UTF8ToWideText(UTF8);
  if (text.size() > AddressTextWidth) text.resize(AddressTextWidth);
  return UTF8ToWideText(BareAddress(WideTextToUTF8(text)));
}

std::string Cut(const std::string& Text, size_t Width) { return Text.size() > Width ? Text.substr(0, Width) : Text; }

// Runs Step and ignores what it raises.
template <class F>
void Ignoring(F&& Step) {
  // Only exceptions derived from std::exception are swallowed. Writes made before the failing one
  // stay in place, so a step should hold only writes that may be lost together.
  try {
    Step();
  } catch (const std::exception&) {
  }
}

// ---- download -------------------------------------------------------------------------------------
enum class TDownload { OK, Failed, NoItem, NotWritten };

// One download command; False when it could not be sent or read, or when
// the server refused it (an "ERR" frame).
bool Send(TUserSetting& Setting, std::string& Answer, const char* Cmd, const std::string& P2,
          const std::string& P3 = "") {
  bool refused = false;
  // SendCommand has to run before refused is read, and the left-to-right evaluation of && gives
  // that order.
  return Setting.SendCommand(Answer, refused, Cmd, Setting.GroupSession, P2, P3, "") && !refused;
}

// True tells only that the server answered. The table may still have no lines, so FetchItem asks
// HasItem separately after the info command.
bool SendTable(TUserSetting& Setting, TAnswerTable& Table, const char* Cmd, const std::string& P2) {
  std::string answer;
  if (!Send(Setting, answer, Cmd, P2)) return false;
  Table.Parse(std::move(answer));
  return true;
}

// Keeps AttachmentData parallel to the lines of AttachmentList: entry i is the content of line i,
// which WriteAttachments relies on. The first content that cannot be fetched fails the whole item,
// so it is not written with some attachments lacking.
bool DownloadAttachments(TUserSetting& Setting, TItemDownload& D) {
  if (!SendTable(Setting, D.AttachmentList, "getattachmentlist", D.GroupwareID)) return false;
  for (size_t i = 0; i < D.AttachmentList.Lines.size(); ++i) {
    std::string data;
    if (!Send(Setting, data, "getattachment", D.GroupwareID, D.AttachmentList.Field(i, "AttName"))) return false;
    D.AttachmentData.push_back(std::move(data));
  }
  return true;
}

TDownload FetchItem(TUserSetting& Setting, int32_t FolderType, const std::string& ID, bool IsException,
                   TItemDownload& D) {
  // Starts from an empty download, so a caller may pass in a used one without old lines or
  // attachment contents mixing with the new ones.
  D = TItemDownload{};
  D.FolderType = FolderType;
  D.GroupwareID = ID;
  D.IsException = IsException;
  if (FolderType < ftCalendar || FolderType > ftTasks) return TDownload::NotWritten;
  const bool attachments = Setting.DisableAttachments == 0;
  const char* infoCommand = FolderType == ftContacts ? "getcontactinfo" : CmdGetEventInfo;
  if (!SendTable(Setting, D.Info, infoCommand, ID)) return TDownload::Failed;
  if (!D.HasItem()) return TDownload::NoItem;

  switch (FolderType) {
    case ftCalendar:
    case ftTasks: {
      if (!SendTable(Setting, D.Reminders, "geteventreminders", ID)) return TDownload::Failed;
      const std::string recurrenceID = D.Info.Field(0, "EVNRCR_ID");
      // A finished task is fetched without its series, matching WriteTask, which drops the
      // recurrence for status "D" and so would not use these tables.
      const bool done = FolderType == ftTasks && D.Info.Field(0, "EvnStatus") == "D";
      // An occurrence never carries a series of its own.
      if (!IsException && !recurrenceID.empty() && !done) {
        if (!SendTable(Setting, D.Recurrence, "geteventrecurrence", ID)) return TDownload::Failed;
        if (!SendTable(Setting, D.Exceptions, CmdGetEventException, recurrenceID)) return TDownload::Failed;
        for (size_t i = 0; i < D.Exceptions.Lines.size(); ++i) {
          // An entry is added for each exception line, even one without an event ID, so that
          // ExceptionItems[i] belongs to Exceptions line i. An entry left empty belongs to a
          // deleted occurrence or to an event the server did not find.
          D.ExceptionItems.emplace_back();
          const std::string eventID = D.Exceptions.Field(i, "ExpEvnID");
          if (eventID.empty()) continue;
          // An exception event the server no longer has leaves its occurrence as it is.
          if (FetchItem(Setting, FolderType, eventID, true, D.ExceptionItems.back()) == TDownload::Failed)
            return TDownload::Failed;
        }
      }
      // Attendees and attachments are taken from the series only. WriteEvent and WriteTask skip
      // them for an occurrence too, so both sides of this rule have to change together.
      if (!IsException) {
        if (!SendTable(Setting, D.Attendees, "geteventcontacts", ID)) return TDownload::Failed;
        if (attachments && !DownloadAttachments(Setting, D)) return TDownload::Failed;
      }
      return TDownload::OK;
    }
    case ftJournal:
      if (attachments && !DownloadAttachments(Setting, D)) return TDownload::Failed;
      return TDownload::OK;
    case ftNotes:
      if (!Send(Setting, D.NoteText, "geteventnotetext", ID)) return TDownload::Failed;
      return TDownload::OK;
    default: {  // contacts and distribution lists
      const std::string itemClass = D.Info.Field(0, "ItmClass");
      const bool list = itemClass == "L";
      // An empty class counts as a contact. WriteDownloadedItem makes the same choice again, so a
      // new class has to be added in both places.
      if (!list && !itemClass.empty() && itemClass != "C") return TDownload::NotWritten;
      if (!SendTable(Setting, D.Locations, "getcontactlocations", ID)) return TDownload::Failed;
      if (!list) {
        for (size_t i = 0; i < D.Locations.Lines.size(); ++i) {
          // Phones[i] holds the numbers of Locations line i. WriteContactLocations joins the two
          // tables by that index, so a location without numbers still needs its entry.
          D.Phones.emplace_back();
          if (!SendTable(Setting, D.Phones.back(), "getcontactlocationphones", D.Locations.Field(i, "LCT_ID")))
            return TDownload::Failed;
        }
        if (!Send(Setting, D.Certificate, "getcontactcertificate", ID)) return TDownload::Failed;
      }
      if (attachments && !DownloadAttachments(Setting, D)) return TDownload::Failed;
      return TDownload::OK;
    }
  }
}

// ---- saving -----------------------------------------------------------------------------------------
const Variant& NoteTarget(const TWriteContext& C) { return C.Series.IsEmpty() ? C.Item : C.Series; }

void NoteSave(TWriteContext& C) {
  // Saved is what lets WriteDownloadedItem delete a new item after an error. It is set only after
  // a write to the store went through, because an item that was not saved has nothing in the
  // folder to delete.
  C.Saved = true;
  if (WriteItemHooks().NoteOwnWrite) WriteItemHooks().NoteOwnWrite(*C.Setting, NoteTarget(C));
}

void SaveItem(TWriteContext& C) {
  C.Item.Call("Save");
  NoteSave(C);
}

// ---- safe items ---------------------------------------------------------------------------------------
void Wrap(TWriteContext& C, int32_t ObjectClass) {
  Variant safe;
  WrapSafeItem(C.Item, safe, ObjectClass);
}

// ---- shared steps -----------------------------------------------------------------------------------------
// The lead in minutes of the first reminder of type "P"; False when there is none.
bool FirstReminderLead(const TAnswerTable& Reminders, size_t& Line, int64_t& Lead) {
  // Line is both input and result: the search starts there and stops on the line found. A caller
  // that rejects that line must advance Line itself, or the same one is returned again.
  for (; Line < Reminders.Lines.size(); ++Line) {
    if (Reminders.Field(Line, "RmnActionType") != "P") continue;
    Lead = ReminderLeadMinutes(ReadInt(Reminders.Field(Line, "RmnDaysBefore")),
                               ReadInt(Reminders.Field(Line, "RmnHoursBefore")),
                               ReadInt(Reminders.Field(Line, "RmnMinutesBefore")));
    return true;
  }
  return false;
}

// Applies the first reminder of type "P" with Apply; a line whose writes
// fail is passed over.
template <class F>
void ApplyReminder(const Variant& Item, const TAnswerTable& Reminders, F&& Apply) {
  // The reminder is switched off first and on again only after Apply went through. An item without
  // a usable reminder line thus loses an old reminder instead of keeping one with a stale time.
  Item.Put("ReminderSet", false);
  size_t line = 0;
  int64_t lead = 0;
  while (FirstReminderLead(Reminders, line, lead)) {
    try {
      Apply(lead);
      Item.Put("ReminderSet", true);
      return;
    } catch (const std::exception&) {
      ++line;
    }
  }
}

void ClearRecurrence(const Variant& Item) {
  // IsRecurring is read inside the guarded step as well, so an item that cannot answer it is
  // treated as not recurring.
  Ignoring([&] {
    if (Item.Get("IsRecurring").ToBool()) Item.Call("ClearRecurrencePattern");
  });
}

// Start and Duration from the received start and end; errors ignored.
void WriteSpan(const Variant& Item, const TAnswerTable& Info, double TimeZoneDiff) {
  const platform::TDateTime start =
      JoinMoment(ReadInt(Info.Field(0, "EvnStartDate")), ReadInt(Info.Field(0, "EvnStartTime")), TimeZoneDiff);
  const platform::TDateTime end =
      JoinMoment(ReadInt(Info.Field(0, "EvnEndDate")), ReadInt(Info.Field(0, "EvnEndTime")), TimeZoneDiff);
  // The two writes are guarded separately, so a rejected start does not keep the duration from
  // being written. Duration is computed from the received moments and not from the item's own
  // Start.
  Ignoring([&] { Item.Put("Start", Variant::Date(start)); });
  Ignoring([&] { Item.Put("Duration", DurationMinutes(start, end)); });
}

// Asked by FetchItem's rule at download and again here before writing. With attachments disabled
// WriteAttachments is not called at all, so the item keeps those it has instead of losing them to
// an empty list.
bool AttachmentsEnabled(const TWriteContext& C) { return C.Setting->DisableAttachments == 0; }

// ---- the kinds ------------------------------------------------------------------------------------------
void WriteEvent(TWriteContext& C, const TItemDownload& D) {
  const TUserSetting& S = *C.Setting;
  auto F = [&](const char* Name) { return D.Info.Field(0, Name); };
  // Details are hidden only when access bits 1 and 4 are both missing and the share type is "B".
  // With AccessRights 2 such an event is hidden, with 5 or 4 it is shown in full.
  const bool hideDetails = (S.AccessRights & 1) == 0 && (S.AccessRights & 4) == 0 && F("EvnShareType") == "B";
  Wrap(C, olAppointment);
  const Variant& item = C.Item;
  item.Put("BusyStatus", BusyStatusFromLetter(F("EvnStatus")));
  // For a new item this already saves it, before the subject is set. An error further down then
  // relies on the delete in WriteDownloadedItem.
  SetItemColor(item, F("EvnColor"), C);
  item.Put("Subject", Text(F("EvnTitle")));
  if (hideDetails) {
    // The texts are overwritten with empty ones and not just skipped, because the item may still
    // hold details from an earlier write.
    item.Put("Body", Variant(u""));
    item.Put("Location", Variant(u""));
    if (!C.IsException) {
      item.Put("Categories", Variant(u""));
      item.Put("Organizer", Variant(u""));
    }
  } else {
    item.Put("Body", Text(F("EvnNote")));
    item.Put("Location", Text(F("EvnLocation")));
    if (!C.IsException) {
      item.Put("Categories", Text(F("EvnType")));
      item.Put("Sensitivity", SensitivityFromShareType(F("EvnShareType")));
      item.Put("Organizer", Text(F("EvnOrganizer")));
    }
  }
  item.Put("Importance", ReadInt(F("EvnPriority")));
  // An old series is dissolved before the new times are written. If the server still has a
  // recurrence, WriteRecurrence builds it anew; otherwise the item stays a single one.
  if (!C.IsException) ClearRecurrence(item);
  WriteSpan(item, D.Info, S.TimeZoneDiff);
  // An end time of -1 marks an all-day event; with any other value the flag is cleared, so an
  // event can change back to a timed one.
  item.Put("AllDayEvent", ReadInt(F("EvnEndTime")) == -1);
  const bool recurs = !F("EVNRCR_ID").empty();
  ApplyReminder(item, D.Reminders, [&](int64_t Lead) {
    item.Put("ReminderMinutesBeforeStart", Variant(Lead));
    item.Put("ReminderOverrideDefault", true);
  });
  // Calling GetRecurrencePattern is enough to make an Outlook item recurring, so it may be called
  // only when the server has a recurrence.
  if (!C.IsException && recurs) WriteRecurrence(item, item.Call("GetRecurrencePattern"), C);
  if (!C.IsException) WriteAttendees(item, true, C);
  if (!C.IsException && AttachmentsEnabled(C)) WriteAttachments(item.Get("Attachments"), C);
  SaveItem(C);
}

void WriteTask(TWriteContext& C, const TItemDownload& D) {
  auto F = [&](const char* Name) { return D.Info.Field(0, Name); };
  Wrap(C, olTask);
  const Variant& item = C.Item;
  item.Put("Subject", Text(F("EvnTitle")));
  item.Put("Body", Text(F("EvnNote")));
  if (!C.IsException) item.Put("Categories", Text(F("EvnType")));
  item.Put("Sensitivity", SensitivityFromShareType(F("EvnShareType")));
  bool recurs = !F("EVNRCR_ID").empty();
  const std::string status = F("EvnStatus");
  if (status != "D") {
    // Complete is reset before Status so that the received status is written last.
    // TaskStatusFromLetter gives a negative value for a letter without a status, and Status is
    // then not written.
    Ignoring([&] {
      item.Put("Complete", false);
      const int32_t value = TaskStatusFromLetter(status);
      if (value >= 0) item.Put("Status", value);
    });
  } else {
    item.Put("Status", 2);
    item.Put("Complete", true);
    // A finished task is written as a single one. Its recurrence tables were not downloaded, so
    // WriteRecurrence would find no values to work with.
    recurs = false;
  }
  item.Put("Importance", ReadInt(F("EvnPriority")));
  item.Put("PercentComplete", ReadInt(F("EvnComplete")));
  if (!C.IsException) ClearRecurrence(item);
  const platform::TDateTime due = DayToOutlookDate(ReadInt(F("EvnStartDate")));
  item.Put("DueDate", Variant::Date(due));
  item.Put("StartDate", Variant::Date(DayToOutlookDate(ReadInt(F("EvnEndDate")))));
  // A task's reminder is a moment and not a lead time as for appointments, so the lead in minutes
  // is first turned into a time relative to due.
  ApplyReminder(item, D.Reminders,
                [&](int64_t Lead) { item.Put("ReminderTime", Variant::Date(TaskReminderTime(due, Lead))); });
  if (!C.IsException && recurs) WriteRecurrence(item, item.Call("GetRecurrencePattern"), C);
  if (!C.IsException) WriteAttendees(item, false, C);
  if (!C.IsException && AttachmentsEnabled(C)) WriteAttachments(item.Get("Attachments"), C);
  SaveItem(C);
}

void WriteJournal(TWriteContext& C, const TItemDownload& D) {
  auto F = [&](const char* Name) { return D.Info.Field(0, Name); };
  Wrap(C, olJournal);
  const Variant& item = C.Item;
  item.Put("Subject", Text(F("EvnTitle")));
  item.Put("Body", Text(F("EvnNote")));
  item.Put("Categories", Text(F("EvnType")));
  item.Put("Importance", ReadInt(F("EvnPriority")));
  std::string type, companies;
  // A journal entry's type and companies travel together in the event's location field and are
  // split here into the two Outlook properties.
  SplitJournalLocation(F("EvnLocation"), type, companies);
  item.Put("Type", Text(type));
  item.Put("Companies", Text(companies));
  item.Put("Sensitivity", SensitivityFromShareType(F("EvnShareType")));
  if (F("EvnStatus") == "D") {
    item.Put("Status", 2);
    item.Put("Complete", true);
  }
  WriteSpan(item, D.Info, C.Setting->TimeZoneDiff);
  if (AttachmentsEnabled(C)) WriteAttachments(item.Get("Attachments"), C);
  SaveItem(C);
}

void WriteNote(TWriteContext& C, const TItemDownload& D) {
  Wrap(C, olNote);
  const Variant& item = C.Item;
  item.Put("Categories", Text(D.Info.Field(0, "EvnType")));
  Ignoring([&] {
    int32_t color = 0;
    if (NoteColorFromField(D.Info.Field(0, "EvnColor"), color)) item.Put("Color", color);
  });
  // An Outlook note takes its subject from the first line of its body, so no subject is written.
  item.Put("Body", Text(D.NoteText));
  SaveItem(C);
}

void WriteDistList(TWriteContext& C, const TItemDownload& D) {
  auto F = [&](const char* Name) { return D.Info.Field(0, Name); };
  Wrap(C, olDistributionList);
  const Variant& item = C.Item;
  item.Put("Sensitivity", SensitivityFromShareType(F("ItmShareType")));
  item.Put("Body", Text(F("ItmDescription")));
  item.Put("Categories", Text(F("ItmCategory")));
  item.Put("Subject", Text(DistListSubject(F("ItmClassifyAs"), F("ItmTitle"))));
  // The locations of a list stand for its members. An error while writing them is logged there and
  // does not stop the list from being saved.
  WriteDistListMembers(C);
  if (AttachmentsEnabled(C)) WriteAttachments(item.Get("Attachments"), C);
  SaveItem(C);
}

// Contact properties and their fields, in the order they are written
// (dates and the gender are written on their own).
struct TContactField {
  const char* Property;
  const char* Field;
};

void WriteContact(TWriteContext& C, const TItemDownload& D) {
  auto F = [&](const char* Name) { return D.Info.Field(0, Name); };
  Wrap(C, olContact);
  const Variant& item = C.Item;
  item.Put("Sensitivity", SensitivityFromShareType(F("ItmShareType")));
  item.Put("Body", Text(F("ItmDescription")));
  item.Put("Categories", Text(F("ItmCategory")));
  item.Put("Anniversary", Variant::Date(DayToOutlookDate(ReadInt(F("ItmAnniversary")))));
  item.Put("AssistantName", Text(F("ItmAssistantName")));
  item.Put("Birthday", Variant::Date(DayToOutlookDate(ReadInt(F("ItmBDate")))));
  static const TContactField kTexts[] = {
      {"CompanyName", "ItmCompany"}, {"Department", "ItmDepartment"}, {"FileAs", "ItmClassifyAs"},
      {"FirstName", "ItmFirstName"}};
  for (const TContactField& f : kTexts) item.Put(f.Property, Text(F(f.Field)));
  item.Put("Gender", ReadInt(F("ItmGender")));
  static const TContactField kMoreTexts[] = {
      {"InternetFreeBusyAddress", "ItmInternetFreeBusy"}, {"JobTitle", "ItmJobTitle"}, {"LastName", "ItmSurname"},
      {"ManagerName", "ItmManagerName"}, {"MiddleName", "ItmMiddleName"}, {"NickName", "ItmNickName"},
      {"OfficeLocation", "ItmOfficeLocation"}, {"Profession", "ItmProfession"}, {"Spouse", "ItmSpouse"},
      {"Suffix", "ItmSuffix"}, {"Title", "ItmTitle"}};
  for (const TContactField& f : kMoreTexts) item.Put(f.Property, Text(F(f.Field)));
  // Locations and certificate are guarded apart from each other: a failure in one still lets the
  // other, the attachments and the save go ahead.
  Ignoring([&] { WriteContactLocations(C); });
  Ignoring([&] {
    // The server's certificate, none when it has none; one too large for
    // the blob leaves the contact's own.
    std::string blob;
    if (PEMToCertBlob(D.Certificate, blob))
      item.Put("UserCertificate", Variant(blob));
    else
      Log("Certificate of contact " + C.GroupwareID + " not written, the contact keeps its own");
  });
  if (AttachmentsEnabled(C)) WriteAttachments(item.Get("Attachments"), C);
  SaveItem(C);
}

// ---- attachment files -------------------------------------------------------------------------------------
// Content written to a new file of a generated name in the attachments
// folder below the temporary folder; the file's path. Raises EInOutError
// when no file can be written.
std::string WriteAttachmentFile(const std::string& Content) {
  const std::string folder = GetTempDir(false, true) + AttachmentsFolderName();
  ForceDirs(folder, true);
  // One generator for each thread, seeded once, so that threads writing attachments at the same
  // time do not share its state without a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name takes 23 characters and the closing zero: 3 for "att", 16 hexadecimal digits and 4
    // for ".tmp".
    char name[40];
    std::snprintf(name, sizeof name, "att%016llx.tmp", static_cast<unsigned long long>(random()));
    const std::string path = folder + name;
    // "x": never an existing file.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) {
      // Only a name that is already taken is worth another try. Any other error, such as a missing
      // right, would come back with each new name, so it ends the loop and raises.
      if (errno == EEXIST) continue;
      break;
    }
    // Buffered data may reach the disk only in fclose, so a full disk can show up there first.
    // Both results must be good. The file is closed in either case, as Windows would not delete it
    // while it is open. Empty content passes too, since 0 bytes written equals a size of 0.
    const bool written = std::fwrite(Content.data(), 1, Content.size(), f) == Content.size();
    const bool closed = std::fclose(f) == 0;
    if (written && closed) return path;
    DeleteFileU(path, true);
    break;
  }
  throw platform::EInOutError("Cannot write the attachment file in " + folder);
}

}  // namespace

// ---- TAnswerTable ------------------------------------------------------------------------------------------
void TAnswerTable::Parse(std::string Answer) {
  // Old contents go first, so a table that is parsed again and finds no header ends up empty
  // instead of keeping the former answer.
  Index.clear();
  Lines.clear();
  HasHeader = ParseResponseHeader(Answer, Index);
  if (!HasHeader) return;
  size_t pos = 0;
  while (pos < Answer.size()) {
    size_t end = Answer.find('\n', pos);
    if (end == std::string::npos) end = Answer.size();
    std::string line = Trim(Answer.substr(pos, end - pos));
    // Blank lines are dropped, so an index in Lines counts records and not lines of the answer.
    // "a\n\nb" gives "a" at 0 and "b" at 1: pos goes from 0 to 2 to 3, and the last piece ends at
    // the size because no line break follows.
    if (!line.empty()) Lines.push_back(std::move(line));
    pos = end + 1;
  }
}

std::string TAnswerTable::Field(size_t Line, const char* Name) const {
  std::string value;
  if (Line < Lines.size()) GetResponseField(Lines[Line], Name, Index, value);
  return value;
}

// ---- the writer ----------------------------------------------------------------------------------------------
bool DownloadItem(TUserSetting& Setting, int32_t FolderType, const std::string& GroupwareID, bool IsException,
                  TItemDownload& Download) {
  return FetchItem(Setting, FolderType, GroupwareID, IsException, Download) == TDownload::OK;
}

bool WriteOutlookItem(TUserSetting& Setting, Variant& Item, int32_t FolderType, const std::string& GroupwareID,
                      bool IsNew, bool IsException) {
  TItemDownload download;
  TDownload result = TDownload::Failed;
  try {
    result = FetchItem(Setting, FolderType, GroupwareID, IsException, download);
  } catch (const std::exception& e) {
    Log(std::string("Synchronization error: ") + e.what());
    return false;
  }
  switch (result) {
    case TDownload::OK: break;
    case TDownload::Failed:
      Log("Synchronization error: Groupware communication error " + GroupwareID);
      return false;
    case TDownload::NoItem:
      Log("Synchronization error: Groupware item not found " + GroupwareID);
      return false;
    // Returns without logging: a kind that is not written is an expected result and not a
    // communication error.
    case TDownload::NotWritten: return false;
  }
  TWriteContext context;
  context.Setting = &Setting;
  context.Item = Item;
  context.FolderType = FolderType;
  context.GroupwareID = GroupwareID;
  context.IsNew = IsNew;
  context.IsException = IsException;
  const bool written = WriteDownloadedItem(context, download);
  // Handed back whether or not the write succeeded, because the writers work on the context's own
  // Variant and may have replaced it.
  Item = context.Item;
  return written;
}

bool WriteDownloadedItem(TWriteContext& Context, const TItemDownload& Download) {
  // The context only points to the download, which therefore has to live until this call returns.
  // The functions for locations, members, recurrence, attendees and attachments read their tables
  // through it.
  Context.Download = &Download;
  if (!Download.HasItem()) return false;
  // Holds what BeginOwnWrite returns until the function is left, by any path. The delete of a
  // half-written new item in the handler is therefore still covered by it.
  std::shared_ptr<void> ownWrite;
  if (WriteItemHooks().BeginOwnWrite) ownWrite = WriteItemHooks().BeginOwnWrite(&Context.Item);
  try {
    switch (Context.FolderType) {
      case ftCalendar: WriteEvent(Context, Download); break;
      case ftTasks: WriteTask(Context, Download); break;
      case ftJournal: WriteJournal(Context, Download); break;
      case ftNotes: WriteNote(Context, Download); break;
      case ftContacts: {
        const std::string itemClass = Download.Info.Field(0, "ItmClass");
        if (itemClass == "L") {
          WriteDistList(Context, Download);
        } else if (itemClass.empty() || itemClass == "C") {
          WriteContact(Context, Download);
        } else {
          return false;
        }
        break;
      }
      default: return false;
    }
    return true;
  } catch (const std::exception& e) {
    // For an item that existed before, nothing is undone: properties already set stay set on the
    // object, and earlier saves stay in the store.
    Log(std::string("Synchronization error: ") + e.what());
    // A new item must not stay half-written in its folder.
    if (Context.IsNew && Context.Saved) Ignoring([&] { Context.Item.Call("Delete"); });
    return false;
  }
}

// ---- contacts and lists ------------------------------------------------------------------------------------
void WriteContactLocations(TWriteContext& Context) {
  static const char* const kCleared[] = {
      "Email1Address", "Email2Address", "Email3Address", "HomeAddress", "HomeAddressCity", "HomeAddressCountry",
      "HomeAddressPostalCode", "HomeAddressState", "HomeAddressStreet", "WebPage", "BusinessAddress",
      "BusinessAddressCity", "BusinessAddressCountry", "BusinessAddressPostalCode", "BusinessAddressState",
      "BusinessAddressStreet", "BusinessHomePage", "OtherAddress", "OtherAddressCity", "OtherAddressCountry",
      "OtherAddressPostalCode", "OtherAddressState", "OtherAddressStreet", "AssistantTelephoneNumber",
      "Business2TelephoneNumber", "BusinessFaxNumber", "BusinessTelephoneNumber", "CallbackTelephoneNumber",
      "CarTelephoneNumber", "CompanyMainTelephoneNumber", "Home2TelephoneNumber", "HomeFaxNumber",
      "HomeTelephoneNumber", "ISDNNumber", "MobileTelephoneNumber", "OtherFaxNumber", "OtherTelephoneNumber",
      "PagerNumber", "PrimaryTelephoneNumber", "RadioTelephoneNumber", "TelexNumber", "TTYTDDTelephoneNumber"};
  const Variant& item = Context.Item;
  const TItemDownload& D = *Context.Download;
  // Cleared first because the server sends only what it has: an address or number removed there
  // would otherwise stay in the contact. This runs inside a guarded step of WriteContact, so a
  // failure here also skips all the writes below.
  for (const char* name : kCleared) item.Put(name, Variant(u""));

  struct TPhone {
    std::string LocationType, Type, Number;
  };
  std::vector<TPhone> phones;
  const TAnswerTable& L = D.Locations;
  for (size_t i = 0; i < L.Lines.size(); ++i) {
    const std::string type = L.Field(i, "LctType");
    // Numbers are gathered before the location type is looked at, so a location that is neither
    // "H", "B" nor "O" still contributes its phones, and its e-mail addresses just below.
    if (i < D.Phones.size()) {
      const TAnswerTable& P = D.Phones[i];
      for (size_t j = 0; j < P.Lines.size(); ++j)
        phones.push_back({Cut(type, PhoneFieldWidth), Cut(P.Field(j, "PhnType"), PhoneFieldWidth),
                          Cut(P.Field(j, "PhnNumber"), PhoneFieldWidth)});
    }
    const bool selected = L.Field(i, "LctSelected") == "1";
    static const char* const kEmails[3][2] = {
        {"LctEmail1", "Email1Address"}, {"LctEmail2", "Email2Address"}, {"LctEmail3", "Email3Address"}};
    for (const auto& email : kEmails) {
      const std::string text = L.Field(i, email[0]);
      // Only a filled field is written, so a later location without e-mail does not wipe an
      // address set by an earlier one. If two locations fill the same field, the later one wins.
      if (!text.empty()) item.Put(email[1], Variant(BareAddressOf(text)));
    }
    const char* prefix = nullptr;
    const char* webPage = nullptr;
    int32_t mailing = 0;
    if (type == "H") {
      prefix = "HomeAddress";
      webPage = "WebPage";
      mailing = 1;
    } else if (type == "B") {
      prefix = "BusinessAddress";
      webPage = "BusinessHomePage";
      mailing = 2;
    } else if (type == "O") {
      prefix = "OtherAddress";
      mailing = 3;
    } else {
      continue;
    }
    const std::string p = prefix;
    item.Put((p + "City").c_str(), Text(L.Field(i, "LctCity")));
    item.Put((p + "Country").c_str(), Text(L.Field(i, "LctCountry")));
    item.Put((p + "PostalCode").c_str(), Text(L.Field(i, "LctZIP")));
    item.Put((p + "State").c_str(), Text(L.Field(i, "LctState")));
    item.Put((p + "Street").c_str(), Text(L.Field(i, "LctStreet")));
    if (webPage) item.Put(webPage, Text(L.Field(i, "LctWebPage")));
    if (selected) item.Put("SelectedMailingAddress", mailing);
  }
  // The property depends on the phone type alone. Two numbers whose types lead to the same
  // property overwrite each other, and the last one gathered stays.
  for (const TPhone& phone : phones) item.Put(PhonePropertyForLetter(phone.Type), AnsiText(phone.Number));
}

void WriteDistListMembers(TWriteContext& Context) {
  const Variant& item = Context.Item;
  const TAnswerTable& L = Context.Download->Locations;
  try {
    const int32_t count = item.Get("MemberCount").ToInt();
    // Removes from the end, because taking out a member moves the later ones down. With 3 members
    // the positions are 3, 2, 1; counting up would skip the second and then run past the end.
    for (int32_t position = count; position >= 1; --position) item.Call("RemoveMemberEx", {Variant(position)});
    for (size_t i = 0; i < L.Lines.size(); ++i) {
      const std::u16string address = BareAddressOf(L.Field(i, "LctEmail1"));
      std::u16string name = UTF8ToWideText(L.Field(i, "LctDescription"));
      // A member without a description is shown under its address.
      if (name.empty()) name = address;
      item.Call("AddMemberEx", {Variant(name), Variant(address), Variant("SMTP")});
    }
  } catch (const std::exception& e) {
    // One handler covers the whole list, so the first member that fails also ends the adding of
    // those after it. Members added before it stay.
    Log(std::string("Distribution list error: ") + e.what());
  }
}

// ---- recurrence, attendees, attachments, colour -------------------------------------------------------------
void WriteRecurrence(const Variant& Item, const Variant& Pattern, TWriteContext& Context) {
  const TItemDownload& D = *Context.Download;
  auto R = [&](const char* Name) { return ReadInt(D.Recurrence.Field(0, Name)); };
  const int32_t dayRepetition = R("RcrDayRepetition"), dayOfWeek = R("RcrDayOfWeekNumber"),
                weekRepetition = R("RcrWeekRepetition"), weekOfMonth = R("RcrWeekOfMonthNumber"),
                monthRepetition = R("RcrMonthRepetition"), monthOfYear = R("RcrMonthOfYearNumber"),
                yearRepetition = R("RcrYearRepetition");
  try {
    // The order of the tests decides the kind, and RecurrenceType goes first because it determines
    // which other properties apply. RcrDayRepetition has two roles: with monthRepetition 3 and
    // dayRepetition 15 the result is type 2, interval 3, day of month 15; without any week, month
    // or year value, 15 becomes the interval in days of type 0.
    if (weekRepetition > 0) {
      Pattern.Put("RecurrenceType", 1);
      Pattern.Put("DayOfWeekMask", dayOfWeek);
      Pattern.Put("Interval", weekRepetition);
    } else if (yearRepetition > 0 && dayOfWeek == 0) {
      // Only the type is written; day and month stay as the pattern already holds them.
      Pattern.Put("RecurrenceType", 5);
    } else if (yearRepetition > 0) {
      Pattern.Put("RecurrenceType", 6);
      Pattern.Put("Instance", weekOfMonth);
      Pattern.Put("DayOfWeekMask", dayOfWeek);
      Pattern.Put("MonthOfYear", monthOfYear);
    } else if ((monthOfYear > 0 || monthRepetition > 0) && dayRepetition > 0) {
      Pattern.Put("RecurrenceType", 2);
      Pattern.Put("Interval", monthRepetition);
      Pattern.Put("DayOfMonth", dayRepetition);
    } else if (monthOfYear > 0 || monthRepetition > 0) {
      Pattern.Put("RecurrenceType", 3);
      Pattern.Put("Interval", monthRepetition);
      Pattern.Put("DayOfWeekMask", dayOfWeek);
      Pattern.Put("Instance", weekOfMonth);
    } else if (dayRepetition > 0) {
      Pattern.Put("RecurrenceType", 0);
      Pattern.Put("Interval", dayRepetition);
    }
  } catch (const std::exception& e) {
    // A rejected kind is logged and the range below is still written. The range writes are not
    // guarded here, so an error in them reaches WriteDownloadedItem and fails the item.
    Log(std::string("Recurrence error: ") + e.what());
  }
  const int32_t endDate = R("RcrEndDate");
  // Written before the end date and the count, since setting either of these makes the pattern
  // finite. With end date 0 and count 10, NoEndDate is first True and the 10 occurrences then
  // limit the series.
  Pattern.Put("NoEndDate", endDate == 0);
  if (endDate > 0) Pattern.Put("PatternEndDate", Variant::Date(JulianDayToDate(endDate)));
  const int32_t count = R("RcrCount");
  if (count > 0) Pattern.Put("Occurrences", count);

  const TAnswerTable& E = D.Exceptions;
  if (E.Lines.empty()) return;
  // Occurrences can only be addressed on a saved series.
  SaveItem(Context);
  for (size_t i = 0; i < E.Lines.size(); ++i) {
    Ignoring([&] {
      const double start = Item.Get("Start").ToDate();
      // GetOccurrence finds an occurrence only by its exact start, while the server sends just the
      // day. The fraction of the series start supplies the time: 45000.375 minus 45000 leaves
      // 0.375, which is 9:00.
      const double timeOfDay = start - std::floor(start);
      Variant occurrence =
          Pattern.Call("GetOccurrence", {Variant::Date(JulianDayToDate(ReadInt(E.Field(i, "ExpDate"))) + timeOfDay)});
      const std::string eventID = E.Field(i, "ExpEvnID");
      if (eventID.empty()) {
        // No event ID means the occurrence was removed from the series. The return leaves only
        // this step, and the loop goes on with the next exception.
        occurrence.Call("Delete");
        NoteSave(Context);
        return;
      }
      if (i >= D.ExceptionItems.size() || !D.ExceptionItems[i].HasItem()) return;
      // A context of its own, so the occurrence's download and saved state do not mix with those
      // of the series. Its errors are handled in the nested WriteDownloadedItem and do not stop
      // the remaining exceptions.
      TWriteContext changed;
      changed.Setting = Context.Setting;
      changed.Item = occurrence;
      changed.Series = NoteTarget(Context);
      changed.FolderType = Context.FolderType;
      changed.GroupwareID = eventID;
      changed.IsException = true;
      WriteDownloadedItem(changed, D.ExceptionItems[i]);
    });
  }
}

// The address part of an attendee's e-mail text ("Name <address>" or the bare address).
static std::string AttendeeAddress(const std::string& Email) {
  // Searches from the end, so a bracket inside the display name does no harm. "Name <x>" has its
  // brackets at 5 and 7, which leaves "x"; a text without a proper pair is used whole.
  const size_t open = Email.rfind('<');
  const size_t close = Email.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return Trim(Email.substr(open + 1, close - open - 1));
  return Trim(Email);
}

void WriteAttendees(const Variant& Item, bool IsAppointment, TWriteContext& Context) {
  const TAnswerTable& A = Context.Download->Attendees;
  try {
    // Leaves a plain appointment without attendees alone, as setting MeetingStatus would turn it
    // into a meeting. An existing meeting whose attendees are all gone does continue, so that its
    // recipients are deleted.
    if (IsAppointment && Item.Get("MeetingStatus").ToInt() == 0 && A.Lines.empty()) return;
    Variant recipients;
    // Appointment: the recipient (1-based) that stands for each attendee line, 0 for a new one.
    std::vector<int32_t> kept(A.Lines.size(), 0);
    if (IsAppointment) {
      Item.Put("MeetingStatus", 1);
      recipients = Item.Get("Recipients");
      // A recipient's answer cannot be written back (MeetingResponseStatus
      // is read-only), so a recipient the server still lists stays with its
      // answer; the others are deleted, last first.
      const int32_t count = recipients.Get("Count").ToInt();
      // One entry more than there are recipients, so that it can be indexed with Outlook's 1-based
      // positions; entry 0 is unused.
      std::vector<bool> stays(static_cast<size_t>(count) + 1, false);
      for (int32_t k = 1; k <= count; ++k) {
        const std::string address = platform::LowerCase(recipients.Call("Item", {Variant(k)}).Get("Address").ToUTF8());
        for (size_t i = 0; i < A.Lines.size(); ++i)
          if (kept[i] == 0 && !address.empty() && platform::LowerCase(AttendeeAddress(A.Field(i, "CntEmail"))) == address) {
            // Each line takes one recipient at most. A second recipient with the same address
            // finds no free line and is deleted; a second line with the same address is added as a
            // new recipient.
            kept[i] = k;
            stays[static_cast<size_t>(k)] = true;
            break;
          }
      }
      for (int32_t k = count; k >= 1; --k)
        if (!stays[static_cast<size_t>(k)]) recipients.Call("Item", {Variant(k)}).Call("Delete");
      // Deleting shifted the kept recipients down.
      for (int32_t& k : kept)
        if (k > 0) k -= static_cast<int32_t>(std::count(stays.begin() + 1, stays.begin() + k, false));
    }
    for (size_t i = 0; i < A.Lines.size(); ++i) {
      if (!IsAppointment) {
        // A task has a single owner, so with several attendee lines the last one stays. Without
        // any line the owner is not touched.
        Item.Put("Owner", AnsiText(A.Field(i, "CntEmail")));
        continue;
      }
      Variant recipient = kept[i] > 0 ? recipients.Call("Item", {Variant(kept[i])})
                                      : recipients.Call("Add", {Text(A.Field(i, "CntEmail"))});
      Ignoring([&] {
        const int32_t type = RecipientTypeFromRole(A.Field(i, "CntRole"));
        if (type >= 0) recipient.Put("Type", type);
      });
      Ignoring([&] {
        const int32_t status = ResponseStatusFromLetter(A.Field(i, "CntStatus"));
        if (status >= 0) recipient.Put("MeetingResponseStatus", status);
      });
    }
  } catch (const std::exception&) {
  }
}

void WriteAttachments(const Variant& Attachments, TWriteContext& Context) {
  const int32_t count = Attachments.Get("Count").ToInt();
  // The collection closes up after each removal, so the first position is removed as often as
  // there were attachments. These calls are not guarded: an error here fails the whole item.
  for (int32_t k = 0; k < count; ++k) Attachments.Call("Remove", {Variant(1)});
  TUserSetting& S = *Context.Setting;
  const TItemDownload& D = *Context.Download;
  const TAnswerTable& list = D.AttachmentList;
  static const std::string kNoContent;
  for (size_t i = 0; i < list.Lines.size(); ++i) {
    // Declared outside the guarded step so that the temporary file is deleted even when Add
    // raises. It stays empty when no file was written.
    std::string file;
    Ignoring([&] {
      const std::u16string description = UTF8ToWideText(list.Field(i, "AttDesc"));
      std::string type = list.Field(i, "AttType");
      const std::string& content = i < D.AttachmentData.size() ? D.AttachmentData[i] : kNoContent;
      Variant source;
      int32_t kind = 0;
      // An item attachment carries a reference in its content. If the index knows that groupware
      // ID and has an Outlook entry for it, the Outlook item itself is embedded.
      if (type == "I") {
        TItemObject record;
        if (S.Index && S.Index->Find(GetToken(content, 2, ':'), kkGroupwareID, record) && !record.EntryID.empty()) {
          kind = olEmbeddedItem;
          GetOutlookItem(S, record.EntryID, ReadInt(record.FolderType), source);
        } else {
          type = "F";  // not synchronised here: the reference itself
        }
      }
      if (type == "U") {
        kind = olByReference;
        source = Text(content);
      } else if (type == "F") {
        kind = olByValue;
        file = WriteAttachmentFile(content);
        source = Variant(file);
      }
      // An unknown attachment type leaves kind at 0 and is skipped; the other attachments are
      // still added.
      if (kind == 0) return;
      Attachments.Call("Add", {source, Variant(kind), Variant(static_cast<int32_t>(i + 1)), Variant(description)});
    });
    if (!file.empty()) DeleteFileU(file, true);
  }
}

void SetItemColor(const Variant& Item, const std::string& ColorText, TWriteContext& Context) {
  // Without a received colour the item keeps the one it has, and a new item is not saved early.
  if (ColorText.empty()) return;
  Ignoring([&] {
    // The colour is set on the underlying MAPI object and not through an Outlook property, so a
    // new item is first brought into the store. If any step fails, for instance because Redemption
    // is not installed, only the colour is lost.
    if (Context.IsNew) SaveItem(Context);
    Variant utils = platform::CreateOleObject("Redemption.MAPIUtils");
    const int32_t value = HexTextToInt(ColorText);
    utils.Call("HrSetOneProp", {Item.Get("MAPIOBJECT"), Variant(ColorPropTag), Variant(value), Variant(true)});
    // Reported as a save of its own, since this write did not go through SaveItem.
    NoteSave(Context);
  });
}

}  // namespace qz
