/*
 * Reads one Outlook item over COM and writes it to the groupware server as a series of commands.
 * SendGroupwareItem fills an ItemWriteContext and picks a sender by folder type; the sender swaps
 * in a Redemption wrapper, copies the properties into a record and sends it. The server's answer
 * gives the item id, kept in the context, and the lists sent afterwards (reminders, recurrence,
 * attendees, attachments, locations) are filed under it, so the item data has to go first. A
 * failed command ends the item by exception, while an Outlook error inside a list is logged and
 * costs an entry or the rest of that list.
 */
#include "sync/SendItemUnit.h"

#include <cstdio>
#include <optional>
#include <random>
#include <set>

#include "base/CalendarCore.h"
#include "base/DigestUnit.h"
#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/KnownFolders.h"
#include "sync/CertUnit.h"
#include "sync/FolderMapUnit.h"
#include "sync/ItemFormatUnit.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

namespace {

using platform::Variant;

// The MAPI property of an event's colour (a long).
constexpr int32_t kItemColorTag = static_cast<int32_t>(0x80210003u);
// Below the temporary folder: where attachments are saved for reading.
// The embedded item class whose attachment is not sent at all.
constexpr const char* kSkippedEmbeddedClass = "ipm.ole.class.{00061055-0000-0000-c000-000000000046}";

// Without the Logging setting the message is dropped, and a failed item then shows up in the
// returned TSendItemResult alone.
void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

std::string Utf8(const std::u16string& Text) { return WideTextToUTF8(Text); }

// ---- reading the item ---------------------------------------------------------------------------
std::u16string Text(const Variant& Object, const char* Name) { return Object.Get(Name).ToWide(); }
// A text property in the system's 8-bit code page.
std::string AnsiText(const Variant& Object, const char* Name) { return platform::WideToAnsi(Text(Object, Name)); }
// An exception from the read passes on to the caller. Where a missing property must not end the
// item, the callers use TryInt or a try block of their own.
int32_t Int(const Variant& Object, const char* Name) { return Object.Get(Name).ToInt(); }
bool Bool(const Variant& Object, const char* Name) { return Object.Get(Name).ToBool(); }
TDateTime Date(const Variant& Object, const char* Name) { return Object.Get(Name).ToDate(); }
// Outlook collections count from 1, which is why the loops over them run from 1 to Count.
Variant Indexed(const Variant& Collection, int32_t Index) { return Collection.Get("Item", {Variant(Index)}); }

// Keeps "not readable" apart from a real 0, so the record builders can tell the two cases from
// each other.
std::optional<int32_t> TryInt(const Variant& Object, const char* Name) {
  try {
    return Int(Object, Name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- commands ----------------------------------------------------------------------------------------
const std::string& GroupSession(const ItemWriteContext& C) { return C.Setting->GroupSession; }

// Sends one command; Answer := its answer. ECommandFailed when it could not
// be sent or read, or was answered in an "ERR" frame.
void Send(ItemWriteContext& C, const TItemCommand& Command) {
  bool refused = false;
  const bool ok =
      C.Setting->SendCommand(C.Answer, refused, Command.Cmd, Command.P1, Command.P2, Command.P3, Command.P4);
  // The exchange itself is checked first: the refused flag and the answer are looked at only once
  // the command went through.
  if (!ok) throw ECommandFailed(Command.Cmd + " failed");
  // On a refusal C.Answer holds the server's own text, so a shortened copy travels in the
  // exception and ends up in the log.
  if (refused) throw ECommandFailed(Command.Cmd + " refused: " + ShortStr(Trim(C.Answer)));
}

// Runs Part, a list of the item's sent entry by entry: a command that fails
// ends the item's sending (ECommandFailed goes on); an Outlook error while the
// list is read is logged as "<What> of '<item>' not sent" and the item goes on.
template <class F>
void SendListPart(ItemWriteContext& C, const char* What, F Part) {
  try {
    // Handlers are tried in order, so this one has to stay ahead of the general one. Otherwise a
    // failed command could be logged as an unreadable list and the item would still count as sent.
    Part();
  } catch (const ECommandFailed&) {
    throw;
  } catch (const std::exception& e) {
    Log(std::string(What) + " of '" + Utf8(C.Name) + "' not sent: " + e.what());
  }
}

// True with Id := the trimmed answer when it is one non-empty line.
bool AnswerID(const std::string& Answer, std::string& Id) {
  // "815\r\n" gives "815"; an empty answer or "815\r\n816" gives False and leaves Id as it was.
  const std::string t = Trim(Answer);
  if (t.empty() || t.find_first_of("\r\n") != std::string::npos) return false;
  Id = t;
  return true;
}

// The item data with its info command; ID := the server's id of the item.
void SendItemData(ItemWriteContext& C, const std::string& RecurrenceID) {
  const TItemCommand command = ItemInfoCommand(C.FolderType, GroupSession(C), C.Data, C.ID, RecurrenceID);
  Send(C, command);
  std::string id;
  if (!AnswerID(C.Answer, id)) throw ECommandFailed(command.Cmd + " answered no item id");
  // Set only after a usable answer. SendGroupwareItem relies on this: a new item that fails with
  // C.ID filled is known to exist on the server already.
  C.ID = id;
}

// The senders call this last, after the lists of the item have gone out.
void CloseItem(ItemWriteContext& C) {
  std::string letter;
  FolderTypeToClass(C.FolderType, letter);
  Send(C, ItemClosingCommand(C.FolderType, GroupSession(C), C.ID, letter));
}

// Lead is the time before the start of an event or the due date of a task. The record replaces the
// item data in C.Data, which has been sent by then.
void SendReminder(ItemWriteContext& C, int64_t Lead) {
  C.Data = BuildReminderRecord(Lead);
  Send(C, ItemCommand(CmdAddEventReminder, GroupSession(C), C.ID, C.Data));
}

// The server's reminders and attendees of an item being overwritten, and its recurrence.
void DeleteEventSubLists(ItemWriteContext& C) {
  // The commands that follow add entries, so the old ones have to go first or an overwritten item
  // would carry both sets. New items skip this.
  Send(C, ItemCommand(CmdDeleteEventReminders, GroupSession(C), C.ID));
  Send(C, ItemCommand(CmdDeleteEventContacts, GroupSession(C), C.ID));
  DeleteEventRecurrence(C);
}

// With attachments disabled the deleting command in SendAttachments is skipped too, so the
// attachments the server already has stay as they are.
void SendItemAttachments(ItemWriteContext& C) {
  if (C.Setting->DisableAttachments == 0) SendAttachments(C.Item.Get("Attachments"), C);
}

// The records (lines without their CR) of a table whose header was taken off.
std::vector<std::string> TableRecords(const std::string& Body) {
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < Body.size()) {
    size_t nl = Body.find('\n', pos);
    // A last record without a line end is taken up to the end of the text; pos then lies past the
    // size and the loop stops. "1\r\n\r\n2" gives the two records "1" and "2".
    if (nl == std::string::npos) nl = Body.size();
    std::string row = Body.substr(pos, nl - pos);
    if (!row.empty() && row.back() == '\r') row.pop_back();
    if (!Trim(row).empty()) rows.push_back(row);
    pos = nl + 1;
  }
  return rows;
}

// The low 32 bits of the item's colour property; 0 when there is none or
// it cannot be read.
uint32_t ItemColor(const Variant& Item) {
  try {
    Variant utils = platform::CreateOleObject("Redemption.MAPIUtils");
    Variant value = utils.Call("HrGetOneProp", {Item.Get("MAPIOBJECT"), Variant(kItemColorTag)});
    // The property is a signed long, so a negative value has to be cut to its 32 bits: -1 becomes
    // 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<uint64_t>(value.ToInt64()) & 0xFFFFFFFFu);
  } catch (const std::exception&) {
    // A failure to create the Redemption helper ends here as well, so the item is sent without a
    // colour instead of failing.
    return 0;
  }
}

// The numbers are Outlook's OlObjectClass values. A note (44) shares the wrapper of a mail (43);
// null makes WrapSafeItem leave the item as it is.
const char* SafeProgID(int32_t ObjectClass) {
  switch (ObjectClass) {
    case 26: return "Redemption.SafeAppointmentItem";
    case 40: return "Redemption.SafeContactItem";
    case 42: return "Redemption.SafeJournalItem";
    case 43:
    case 44: return "Redemption.SafeMailItem";
    case 48: return "Redemption.SafeTaskItem";
    case 69: return "Redemption.SafeDistList";
    default: return nullptr;
  }
}

// ---- the item kinds ---------------------------------------------------------------------------------
void SendEvent(ItemWriteContext& C, const std::string& Path, const std::string& ItemClass,
               const std::string& RecurrenceID) {
  Variant safe;
  // Replaces C.Item, so it comes before the first property is read. From here on item is the
  // wrapper, or the plain Outlook item if wrapping failed.
  WrapSafeItem(C.Item, safe, 26);
  const Variant& item = C.Item;
  TEventItem e;
  e.Subject = Text(item, "Subject");
  // Set as early as possible because the log lines for later errors quote it.
  C.Name = e.Subject;
  e.ItemClass = ItemClass;
  e.FolderPath = Path;
  e.Body = Text(item, "Body");
  e.Categories = Text(item, "Categories");
  e.Location = Text(item, "Location");
  e.Organizer = Text(item, "Organizer");
  e.BusyStatus = Int(item, "BusyStatus");
  e.Color = ItemColor(item);
  e.Sensitivity = Int(item, "Sensitivity");
  e.Importance = Int(item, "Importance");
  e.Start = Date(item, "Start");
  e.Duration = Int(item, "Duration");
  e.AllDayEvent = Bool(item, "AllDayEvent");
  C.Data = BuildEventData(e, C.Setting->TimeZoneDiff);
  SendItemData(C, RecurrenceID);
  if (!C.IsNew) DeleteEventSubLists(C);
  if (Bool(item, "ReminderSet")) SendReminder(C, Int(item, "ReminderMinutesBeforeStart"));
  // 1 is olApptMaster, the series itself. A changed occurrence has another state, so when
  // SendRecurrence sends it through this method it does not start a recurrence of its own.
  if (Int(item, "RecurrenceState") == 1) SendRecurrence(item.Call("GetRecurrencePattern"), C);
  SendAttendees(item, true, C);
  SendItemAttachments(C);
  // A changed occurrence is left unclosed here; its id goes back to SendRecurrence, which ties it
  // to the series with an exception record.
  if (RecurrenceID.empty()) CloseItem(C);
}

void SendTask(ItemWriteContext& C, const std::string& Path, const std::string& ItemClass,
              const std::string& RecurrenceID) {
  Variant safe;
  WrapSafeItem(C.Item, safe, 48);
  const Variant& item = C.Item;
  TTaskItem t;
  t.Subject = Text(item, "Subject");
  C.Name = t.Subject;
  t.ItemClass = ItemClass;
  t.FolderPath = Path;
  t.Body = Text(item, "Body");
  t.Categories = Text(item, "Categories");
  t.Status = Int(item, "Status");
  t.Complete = Bool(item, "Complete");
  t.Importance = Int(item, "Importance");
  t.PercentComplete = Int(item, "PercentComplete");
  t.Sensitivity = Int(item, "Sensitivity");
  t.DueDate = Date(item, "DueDate");
  t.StartDate = Date(item, "StartDate");
  C.Data = BuildTaskData(t);
  SendItemData(C, RecurrenceID);
  if (!C.IsNew) DeleteEventSubLists(C);
  // Outlook gives a task reminder as a point in time, not as minutes before the start, so it is
  // first turned into a lead before the due date.
  if (Bool(item, "ReminderSet")) SendReminder(C, TaskReminderLead(t.DueDate, Date(item, "ReminderTime")));
  // A finished task is sent without its pattern. If it was on the server before, its old
  // recurrence has just been deleted, so it ends up as a single task.
  if (Bool(item, "IsRecurring") && !IsTaskDone(t.Status, t.Complete))
    SendRecurrence(item.Call("GetRecurrencePattern"), C);
  SendAttendees(item, false, C);
  SendItemAttachments(C);
  if (RecurrenceID.empty()) CloseItem(C);
}

void SendJournal(ItemWriteContext& C, const std::string& Path) {
  Variant safe;
  WrapSafeItem(C.Item, safe, 42);
  const Variant& item = C.Item;
  TJournalItem j;
  j.Subject = Text(item, "Subject");
  C.Name = j.Subject;
  j.Categories = Text(item, "Categories");
  j.FolderPath = Path;
  j.Body = Text(item, "Body");
  j.Type = Text(item, "Type");
  j.Companies = Text(item, "Companies");
  j.Sensitivity = Int(item, "Sensitivity");
  j.Importance = Int(item, "Importance");
  j.Start = Date(item, "Start");
  j.Duration = Int(item, "Duration");
  C.Data = BuildJournalData(j, C.Setting->TimeZoneDiff);
  SendItemData(C, "");
  // Nothing is cleared before this for an overwritten entry: a journal entry gets no reminders,
  // attendees or recurrence, and SendAttachments deletes the old attachments itself.
  SendItemAttachments(C);
  CloseItem(C);
}

void SendNote(ItemWriteContext& C, const std::string& Path) {
  Variant safe;
  WrapSafeItem(C.Item, safe, 44);
  const Variant& item = C.Item;
  TNoteItem n;
  n.Body = Text(item, "Body");
  // The text of the note stands in for a subject in the log lines.
  C.Name = n.Body;
  n.Categories = Text(item, "Categories");
  n.FolderPath = Path;
  // An unreadable colour leaves the field empty and the note is still sent.
  n.Color = TryInt(item, "Color");
  // This is the moment of sending, not a time read from the note.
  n.Stamp = platform::Now();
  C.Data = BuildNoteData(n, C.Setting->TimeZoneDiff);
  SendItemData(C, "");
  // The text has a command of its own, which needs the id that SendItemData has just stored.
  Send(C, ItemCommand(CmdSetEventNoteText, GroupSession(C), C.ID, Utf8(n.Body)));
  CloseItem(C);
}

void SendContact(ItemWriteContext& C, const std::string& Path) {
  Variant safe;
  WrapSafeItem(C.Item, safe, 40);
  const Variant& item = C.Item;
  C.Name = Text(item, "FileAs");
  // An existing contact loses its locations here and gets them anew from SendContactLocations. A
  // new one has no id yet that the command could name.
  if (!C.IsNew) Send(C, ItemCommand(CmdDeleteContactLocations, GroupSession(C), C.ID));
  TContactItem k;
  k.Sensitivity = Int(item, "Sensitivity");
  k.FolderPath = Path;
  k.Body = Text(item, "Body");
  k.Categories = Text(item, "Categories");
  k.Anniversary = Date(item, "Anniversary");
  k.AssistantName = Text(item, "AssistantName");
  k.Birthday = Date(item, "Birthday");
  k.CompanyName = Text(item, "CompanyName");
  k.Department = Text(item, "Department");
  k.FileAs = C.Name;
  k.FirstName = Text(item, "FirstName");
  k.Gender = Int(item, "Gender");
  k.InternetFreeBusyAddress = Text(item, "InternetFreeBusyAddress");
  k.JobTitle = Text(item, "JobTitle");
  k.LastName = Text(item, "LastName");
  k.ManagerName = Text(item, "ManagerName");
  k.MiddleName = Text(item, "MiddleName");
  k.NickName = Text(item, "NickName");
  k.OfficeLocation = Text(item, "OfficeLocation");
  k.Profession = Text(item, "Profession");
  k.Spouse = Text(item, "Spouse");
  k.Suffix = Text(item, "Suffix");
  k.Title = Text(item, "Title");
  C.Data = BuildContactData(k);
  SendItemData(C, "");
  // The property arrives as wide text and is brought back to 8-bit characters with the system code
  // page before the conversion. An empty result means there is no certificate to send.
  const std::string pem = CertBlobToPEM(AnsiText(item, "UserCertificate"));
  if (!pem.empty()) Send(C, ItemCommand(CmdSetContactCertificate, GroupSession(C), C.ID, pem));
  SendContactLocations(C);
  SendItemAttachments(C);
  CloseItem(C);
}

void SendDistList(ItemWriteContext& C, const std::string& Path) {
  Variant safe;
  WrapSafeItem(C.Item, safe, 69);
  const Variant& item = C.Item;
  TDistListItem l;
  l.Subject = Text(item, "Subject");
  C.Name = l.Subject;
  // Members are stored with the same location command as contact addresses, so deleting the
  // locations clears the old members.
  if (!C.IsNew) Send(C, ItemCommand(CmdDeleteContactLocations, GroupSession(C), C.ID));
  l.Sensitivity = Int(item, "Sensitivity");
  l.FolderPath = Path;
  l.Body = Text(item, "Body");
  l.Categories = Text(item, "Categories");
  C.Data = BuildDistListData(l);
  SendItemData(C, "");
  SendDistListMembers(C);
  SendItemAttachments(C);
  CloseItem(C);
}

// ---- attachments ---------------------------------------------------------------------------------------
// A file of a made-up unique name in the attachments folder, created empty
// and deleted when the object goes.
class TAttachmentFile {
 public:
  // Tries up to 100 random names and keeps the first that could be created. The folder text has to
  // end in a delimiter, because the file name is appended to it directly.
  TAttachmentFile() {
    std::string folder;
    platform::GetTempPathA(folder);
    folder += AttachmentsFolderName();
    platform::ForceFolders(platform::NativeNameA(folder));
    // Each thread seeds and keeps its own generator, so no lock is needed when several threads
    // save attachments.
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && FPath.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "att%016llX.tmp", static_cast<unsigned long long>(random()));
      const std::string path = folder + name;
      // CREATE_NEW fails when the file exists, so a name in use is never taken over; the loop just
      // draws another one.
      platform::HANDLE h = platform::CreateFileA(path, platform::GENERIC_WRITE, 0, platform::CREATE_NEW);
      if (h == platform::INVALID_HANDLE_VALUE) continue;
      // The empty file only reserves the name. The handle must be closed before Outlook writes to
      // the path, since it was opened without sharing.
      platform::CloseHandle(h);
      FPath = path;
    }
    if (FPath.empty()) throw platform::Exception("Cannot create a file in " + folder);
  }
  // Also runs when saving or reading the attachment raises, so no copy is left behind in those
  // cases.
  ~TAttachmentFile() { platform::DeleteFileA(FPath); }
  // A copy would delete the same file a second time, possibly while the other object still needs
  // it.
  TAttachmentFile(const TAttachmentFile&) = delete;
  TAttachmentFile& operator=(const TAttachmentFile&) = delete;

  // The path as Outlook takes it.
  Variant PathArgument() const { return Variant(platform::AnsiToWide(FPath)); }
  // The whole file; raises when it cannot be read.
  std::string ReadAll() const {
    platform::HANDLE h =
        platform::CreateFileA(FPath, platform::GENERIC_READ, platform::FILE_SHARE_READ, platform::OPEN_EXISTING);
    if (h == platform::INVALID_HANDLE_VALUE) throw platform::Exception("Cannot open the saved attachment");
    std::string data;
    char buffer[65536];
    bool ok = true;
    // Reads pieces of up to 64 KB until a successful read returns 0 bytes, which marks the end of
    // the file.
    for (;;) {
      platform::DWORD read = 0;
      if (!platform::ReadFile(h, buffer, sizeof buffer, read)) {
        ok = false;
        break;
      }
      if (read == 0) break;
      data.append(buffer, read);
    }
    // Closed before the error is raised; an open handle would leak and keep the destructor from
    // deleting the file.
    platform::CloseHandle(h);
    if (!ok) throw platform::Exception("Cannot read the saved attachment");
    return data;
  }

 private:
  std::string FPath;
};

// One attachment ready to send. TypeLetter tells what Content holds: "F" the bytes of a file, "U"
// the text of a link, "I" a reference to an item the server already has.
struct TAttachmentContent {
  std::string Name, Desc;  // UTF-8
  std::string TypeLetter;
  std::string Content;
};

// Reads attachment N. False (logged) when it is not to be sent; Outlook
// errors propagate.
bool ReadAttachment(ItemWriteContext& C, const Variant& Attachments, int32_t N, TAttachmentContent& Out) {
  Variant att = Indexed(Attachments, N);
  Out.Name = Out.Desc = Utf8(Text(att, "DisplayName"));
  const int32_t type = Int(att, "Type");
  // The numbers are Outlook's OlAttachmentType: 1 by value, 4 by reference, 5 an embedded item, 6
  // an OLE object.
  switch (type) {
    case 1: {
      TAttachmentFile file;
      att.Call("SaveAsFile", {file.PathArgument()});
      Out.Content = file.ReadAll();
      Out.TypeLetter = "F";
      return true;
    }
    case 4:
      // A link is named after its position, so attachment 3 becomes "3.url"; the display name
      // serves as both content and description.
      Out.Name = std::to_string(N) + ".url";
      Out.Content = Out.Desc;
      Out.TypeLetter = "U";
      return true;
    case 5:
    case 6: {
      Variant msg = att.Get("EmbeddedMsg");
      const std::string entryId = msg.Get("EntryID").ToUTF8();
      TItemObject record;
      // An embedded item that is in the index with a server id is sent as a reference to it.
      // Without an index, an entry or an id it is saved to a file and sent as a copy.
      if (C.Setting->Index && !entryId.empty() && C.Setting->Index->Find(entryId, kkEntryID, record) &&
          !record.GroupwareID.empty()) {
        std::string letter, folder;
        FolderTypeToClass(TextToNum(record.FolderType), letter);
        GetItemFolderPath(msg, *C.Setting, true, folder);
        Out.TypeLetter = "I";
        Out.Content = ItemReferenceText(letter, folder, record.GroupwareID);
        return true;
      }
      const std::string messageClass = platform::LowerCase(msg.Get("MessageClass").ToUTF8());
      // Dropped without a log line; the comparison works because the class was lowered to match
      // the constant.
      if (messageClass == kSkippedEmbeddedClass) return false;
      // The numbers are Outlook's OlSaveAsType: 0 plain text, 3 a message file, 6 a vCard. Classes
      // not named below, such as an embedded mail, go as text.
      int32_t format = 0;
      const char* extension = ".txt";
      if (messageClass == "ipm.contact") {
        format = 6;
        extension = ".vcf";
      } else if (messageClass == "ipm.activity" || messageClass == "ipm.appointment" || messageClass == "ipm.task") {
        format = 3;
        extension = ".msg";
      }
      TAttachmentFile file;
      msg.Call("SaveAs", {file.PathArgument(), Variant(format)});
      Out.Content = file.ReadAll();
      // The position replaces an empty display name before the extension is added: a nameless
      // contact at position 2 becomes "2.vcf".
      if (Out.Name.empty()) Out.Name = std::to_string(N);
      Out.Name += extension;
      Out.Desc = Out.Name;
      Out.TypeLetter = "F";
      return true;
    }
    default:
      Log("Attachment " + std::to_string(N) + " of '" + Utf8(C.Name) + "' not sent: attachment type " +
          std::to_string(type));
      return false;
  }
}

}  // namespace

// ---- the item ------------------------------------------------------------------------------------
TSendItemResult SendGroupwareItem(TUserSetting& Setting, const Variant& Item, int32_t FolderType,
                                  const std::string& GroupwareID, const std::string& ItemClass,
                                  const std::string& RecurrenceID, std::string& NewGroupwareID) {
  NewGroupwareID.clear();
  ItemWriteContext c;
  c.Setting = &Setting;
  c.Item = Item;
  c.FolderType = FolderType;
  c.ID = GroupwareID;
  // Fixed here from the id passed in, because c.ID is filled during sending and can no longer tell
  // a new item from an old one.
  c.IsNew = GroupwareID.empty();
  std::string path;
  GetItemFolderPath(Item, Setting, true, path);
  TSendItemResult result = TSendItemResult::Sent;
  // An item whose folder gives no path is not sent; the result stays Sent and its id is handed
  // back unchanged. A changed occurrence goes on without a path, since it belongs to its series.
  if (!path.empty() || !RecurrenceID.empty()) {
    std::string error;
    try {
      switch (FolderType) {
        case ftCalendar: SendEvent(c, path, ItemClass, RecurrenceID); break;
        case ftTasks: SendTask(c, path, ItemClass, RecurrenceID); break;
        case ftJournal: SendJournal(c, path); break;
        case ftNotes: SendNote(c, path); break;
        // A contacts folder holds both contacts (40) and distribution lists (69). An item of
        // another class, or one whose class cannot be read, is passed over without an error.
        case ftContacts: {
          const int32_t cls = TryInt(Item, "Class").value_or(0);
          if (cls == 40) SendContact(c, path);
          if (cls == 69) SendDistList(c, path);
          break;
        }
        default: break;
      }
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "error";
    } catch (...) {
      error = "unknown error";
    }
    if (!error.empty()) {
      Log("Synchronization error '" + Utf8(c.Name) + "': " + error);
      // If the item data of a new item was answered with "815" and an attachment then fails, the
      // result is Incomplete and the caller gets "815". If the data command itself fails there is
      // no id and the result is Failed, as it is for an item that existed before.
      result = c.IsNew && !c.ID.empty() ? TSendItemResult::Incomplete : TSendItemResult::Failed;
    }
  }
  NewGroupwareID = c.ID;
  return result;
}

void WrapSafeItem(Variant& Item, Variant& Safe, int32_t ObjectClass) {
  const char* progId = SafeProgID(ObjectClass);
  if (!progId) return;
  try {
    // Works on a local object and assigns both parameters after the item was put in. If either
    // step fails, Item and Safe keep their values and the item is read without the wrapper.
    Variant safe = platform::CreateOleObject(progId);
    safe.Put("Item", Item);
    Safe = safe;
    Item = safe;
  } catch (const std::exception& e) {
    Log(std::string("Error: ") + e.what());
  }
}

void GetItemColor(const Variant& Item, std::string& Data) {
  const uint32_t color = ItemColor(Item);
  // 0 stands for "no colour", so no field is added then.
  if (color != 0) AddField(Data, "EvnColor", HexText(color));
}

void DeleteEventRecurrence(ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  // The id of the recurrence is not kept on this side, so it is read from the server's event
  // record. The exceptions are found through that id, so their events are deleted before the
  // recurrence itself.
  Send(c, ItemCommand(CmdGetEventInfo, GroupSession(c), c.ID));
  // A copy, because the header is taken off the table and the next Send overwrites the answer.
  std::string table = c.Answer;
  THeaderIndexList index;
  std::string recurrence;
  if (ParseResponseHeader(table, index)) {
    const std::vector<std::string> records = TableRecords(table);
    if (!records.empty()) GetResponseField(records.front(), "EVNRCR_ID", index, recurrence);
  }
  if (!recurrence.empty()) {
    Send(c, ItemCommand(CmdGetEventException, GroupSession(c), recurrence));
    std::string exceptions = c.Answer;
    THeaderIndexList exceptionIndex;
    if (ParseResponseHeader(exceptions, exceptionIndex)) {
      for (const std::string& record : TableRecords(exceptions)) {
        std::string id;
        GetResponseField(record, "ExpEvnID", exceptionIndex, id);
        // A deleted occurrence has no event of its own, as SendRecurrence records it with an empty
        // id, so there is nothing to delete for it.
        if (!id.empty()) Send(c, ItemCommand(CmdDeleteEvent, GroupSession(c), id));
      }
    }
  }
  // Sent even when no recurrence id was found above.
  Send(c, ItemCommand(CmdDeleteEventRecurrence, GroupSession(c), c.ID));
}

// ---- recurrence ----------------------------------------------------------------------------------
void SendRecurrence(const Variant& Pattern, ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  TRecurrenceFields f;
  // The cases are Outlook's OlRecurrenceType: 0 daily, 1 weekly, 2 monthly, 3 monthly by weekday,
  // 5 yearly, 6 yearly by weekday. The weekday mask adds up bits from Sunday = 1, so every second
  // week on Monday and Wednesday gives DayOfWeekNumber 2 + 8 = 10 and WeekRepetition 2.
  switch (Int(Pattern, "RecurrenceType")) {
    case 0: f.DayRepetition = Int(Pattern, "Interval"); break;
    case 1:
      f.DayOfWeekNumber = Int(Pattern, "DayOfWeekMask");
      f.WeekRepetition = Int(Pattern, "Interval");
      break;
    case 2:
      // DayRepetition holds the day of the month here, not an interval as in the daily case: the
      // 15th of every third month gives DayRepetition 15 and MonthRepetition 3.
      f.DayRepetition = Int(Pattern, "DayOfMonth");
      f.MonthRepetition = Int(Pattern, "Interval");
      break;
    case 3:
      f.DayOfWeekNumber = Int(Pattern, "DayOfWeekMask");
      // Instance is the week within the month: the second Tuesday gives mask 4 and
      // WeekOfMonthNumber 2.
      f.WeekOfMonthNumber = Int(Pattern, "Instance");
      f.MonthRepetition = Int(Pattern, "Interval");
      break;
    case 5: f.YearRepetition = 1; break;
    case 6:
      f.DayOfWeekNumber = Int(Pattern, "DayOfWeekMask");
      f.WeekOfMonthNumber = Int(Pattern, "Instance");
      f.MonthOfYearNumber = Int(Pattern, "MonthOfYear");
      f.YearRepetition = 1;
      break;
    default: break;
  }
  // An endless series leaves EndDate and Count at their defaults.
  if (!Bool(Pattern, "NoEndDate")) {
    f.EndDate = DateToDay(Date(Pattern, "PatternEndDate"));
    f.Count = Int(Pattern, "Occurrences");
  }
  c.Data = BuildRecurrenceRecord(f);
  Send(c, ItemCommand(CmdAddEventRecurrence, GroupSession(c), c.ID, c.Data));
  std::string recurrence;
  // Exceptions are filed under the recurrence id, so without one the method ends here, with no
  // error for the item.
  if (!AnswerID(c.Answer, recurrence)) return;

  Variant exceptions;
  int32_t count = 0;
  try {
    exceptions = Pattern.Get("Exceptions");
    count = Int(exceptions, "Count");
  } catch (const std::exception& e) {
    Log("Exceptions of '" + Utf8(c.Name) + "' not sent: " + e.what());
    return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    int32_t day = 0;
    bool deleted = false;
    Variant occurrence;
    // Reading is kept apart from sending: an exception Outlook cannot deliver is skipped, while a
    // command that fails further down ends the item.
    try {
      Variant exception = Indexed(exceptions, i);
      day = DateToDay(Date(exception, "OriginalDate"));
      deleted = Bool(exception, "Deleted");
      // Outlook has no item for a deleted occurrence, and asking for it would raise an error.
      if (!deleted) occurrence = exception.Get("AppointmentItem");
    } catch (const std::exception& e) {
      Log("Exception " + std::to_string(i) + " of '" + Utf8(c.Name) + "' skipped: " + e.what());
      continue;
    }
    std::string eventId;
    // The occurrence is sent as a new event with a context of its own, so c keeps the id and name
    // of the series. Any result but Sent, Incomplete included, ends the sending of the series.
    if (!deleted &&
        SendGroupwareItem(*c.Setting, occurrence, c.FolderType, "", "O", recurrence, eventId) != TSendItemResult::Sent)
      throw ECommandFailed("the changed occurrence of day " + std::to_string(day) + " was not sent");
    // For a deleted occurrence eventId is still empty, which sets its record apart from that of a
    // changed one.
    c.Data = BuildExceptionRecord(day, eventId);
    Send(c, ItemCommand(CmdAddEventException, GroupSession(c), recurrence, c.Data));
  }
}

// ---- attendees and attachments -------------------------------------------------------------------
void SendAttendees(const Variant& Item, bool IsEvent, ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  SendListPart(c, "Attendees", [&] {
    // A task has no recipient list here; its owner is the one contact sent, and none is sent when
    // the record comes out empty.
    if (!IsEvent) {
      c.Data = BuildOwnerRecord(AnsiText(Item, "Owner"));
      if (!c.Data.empty()) Send(c, ItemCommand(CmdAddEventContact, GroupSession(c), c.ID, c.Data));
      return;
    }
    // 0 is olNonMeeting: a plain appointment has no attendees to send.
    if (Int(Item, "MeetingStatus") == 0) return;
    Variant recipients = Item.Get("Recipients");
    const int32_t count = Int(recipients, "Count");
    for (int32_t i = 1; i <= count; ++i) {
      std::u16string address, name;
      std::optional<int32_t> type, status;
      try {
        Variant recipient = Indexed(recipients, i);
        address = Text(recipient, "Address");
        name = Text(recipient, "Name");
        // Type and response are optional, so a recipient lacking them is still sent; an unreadable
        // address or name skips the recipient.
        type = TryInt(recipient, "Type");
        status = TryInt(recipient, "MeetingResponseStatus");
      } catch (const std::exception& e) {
        Log("Recipient " + std::to_string(i) + " of '" + Utf8(c.Name) + "' skipped: " + e.what());
        continue;
      }
      c.Data = BuildAttendeeRecord(address, name, type, status);
      Send(c, ItemCommand(CmdAddEventContact, GroupSession(c), c.ID, c.Data));
    }
  });
}

// Gives "~" and the first four characters of an MD5 over the moment, written as 17 digits down to
// the millisecond. Attempt 0 adds nothing; attempt 2 appends "2", which changes the hash for the
// same moment.
std::string AttachmentStamp(platform::TDateTime Moment, int32_t Attempt) {
  std::string text = platform::FormatDateTime("yyyymmddhhnnsszzz", Moment);
  if (Attempt > 0) text += std::to_string(Attempt);
  return "~" + MD5String(text, true).substr(0, 4);
}

std::string StampedName(const std::string& Name, const std::string& Stamp) {
  // The stamp goes before the extension: "report.pdf" with "~1a2b" becomes "report~1a2b.pdf". A
  // dot ahead of the last slash belongs to a folder, so "a.b/readme" becomes "a.b/readme~1a2b".
  const size_t dot = Name.rfind('.');
  const size_t delimiter = Name.find_last_of("/\\");
  if (dot == std::string::npos || (delimiter != std::string::npos && dot < delimiter)) return Name + Stamp;
  return Name.substr(0, dot) + Stamp + Name.substr(dot);
}

void SendAttachments(const Variant& Attachments, ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  // Sent even when the item has no attachments now, so those removed in Outlook also go from the
  // server.
  Send(c, ItemCommand(CmdDeleteAttachments, GroupSession(c), c.ID));
  SendListPart(c, "Attachments", [&] {
    const int32_t count = Int(Attachments, "Count");
    std::set<std::string> names;  // AttNames sent, lower case
    for (int32_t n = 1; n <= count; ++n) {
      TAttachmentContent a;
      try {
        if (!ReadAttachment(c, Attachments, n, a)) continue;
      } catch (const std::exception& e) {
        Log("Attachment " + std::to_string(n) + " of '" + Utf8(c.Name) + "' not sent: " + e.what());
        continue;
      }
      const platform::TDateTime now = platform::Now();
      std::string name;
      // The moment stays fixed while the attempt number changes the stamp. Two files named
      // "image.png" stamped in the same millisecond collide at attempt 0, and the second gets a
      // new stamp at attempt 1. The upper limit ends the loop in every case, with the last name
      // taken as it is.
      for (int32_t attempt = 0;; ++attempt) {
        name = StampedName(a.Name, AttachmentStamp(now, attempt));
        if (names.insert(platform::LowerCase(name)).second || attempt >= 100000) break;
      }
      c.Data = BuildAttachmentRecord(name, a.Desc, a.TypeLetter, static_cast<int64_t>(a.Content.size()),
                                     DateTimeToUnix(now));
      Send(c, ItemCommand(CmdAddAttachment, GroupSession(c), c.ID, c.Data, a.Content));
    }
  });
}

// ---- contact locations and list members ------------------------------------------------------------
void SendContactLocations(ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  const Variant& item = c.Item;
  // Builds the Outlook property names from a prefix: "Home" and "AddressCity" give
  // "HomeAddressCity". The web page has no such pattern, so its name is passed in, or null where
  // there is none.
  auto block = [&](const char* prefix, const char* webPage) {
    const std::string p = prefix;
    TContactLocation l;
    if (webPage) l.WebPage = Text(item, webPage);
    l.City = Text(item, (p + "AddressCity").c_str());
    l.Country = Text(item, (p + "AddressCountry").c_str());
    l.PostalCode = Text(item, (p + "AddressPostalCode").c_str());
    l.State = Text(item, (p + "AddressState").c_str());
    l.Street = Text(item, (p + "AddressStreet").c_str());
    return l;
  };
  const TContactLocation home = block("Home", "WebPage");
  const TContactLocation business = block("Business", "BusinessHomePage");
  const TContactLocation other = block("Other", nullptr);
  const std::u16string email1 = Text(item, "Email1Address");
  const std::u16string email2 = Text(item, "Email2Address");
  const std::u16string email3 = Text(item, "Email3Address");
  const int32_t selected = Int(item, "SelectedMailingAddress");
  std::vector<std::string> phones;
  bool anyPhone = false;
  // The numbers are stored in the order of PhoneTypes, so the same index finds the letter of a
  // number further down.
  for (const TPhoneType& p : PhoneTypes) {
    phones.push_back(AnsiText(item, p.Property));
    anyPhone = anyPhone || !phones.back().empty();
  }
  for (char type : LocationTypesToSend(business, other)) {
    const TContactLocation& l = type == 'H' ? home : type == 'B' ? business : other;
    c.Data = BuildLocationRecord(type, l, email1, email2, email3, selected);
    Send(c, ItemCommand(CmdAddContactLocation, GroupSession(c), c.ID, c.Data));
    // Phone numbers hang on the home location alone, and its id is needed only when there is a
    // number to send. A missing id is therefore an error just in that case.
    if (type != 'H' || !anyPhone) continue;
    std::string location;
    if (!AnswerID(c.Answer, location))
      throw ECommandFailed(std::string(CmdAddContactLocation) + " answered no location id");
    for (size_t i = 0; i < phones.size(); ++i) SendLocationPhone(c, location, phones[i], PhoneTypes[i].Letter);
  }
}

// Files the number under the id of the location, not under that of the contact. An empty record,
// which BuildPhoneRecord may return, sends nothing, so the caller can pass its whole list.
void SendLocationPhone(ItemWriteContext& Context, const std::string& LocationID, const std::string& Number,
                       char PhoneType) {
  Context.Data = BuildPhoneRecord(PhoneType, Number);
  if (Context.Data.empty()) return;
  Send(Context, ItemCommand(CmdAddContactLocationPhone, GroupSession(Context), LocationID, Context.Data));
}

void SendDistListMembers(ItemWriteContext& Context) {
  ItemWriteContext& c = Context;
  SendListPart(c, "Members", [&] {
    const int32_t count = Int(c.Item, "MemberCount");
    for (int32_t i = 1; i <= count; ++i) {
      std::u16string address, name;
      try {
        Variant member = c.Item.Call("GetMember", {Variant(i)});
        address = Text(member, "Address");
        name = Text(member, "Name");
      } catch (const std::exception& e) {
        Log("Member " + std::to_string(i) + " of '" + Utf8(c.Name) + "' skipped: " + e.what());
        continue;
      }
      // The record carries the member's position in Outlook, so a skipped member leaves a gap: if
      // 2 cannot be read, 1 and 3 are sent.
      c.Data = BuildMemberRecord(i, address, name);
      Send(c, ItemCommand(CmdAddContactLocation, GroupSession(c), c.ID, c.Data));
    }
  });
}

// Returns a reference to one text shared by the whole process, so a change made through it applies
// to attachment files created later. It has to keep its closing delimiter.
std::string& AttachmentsFolderName() {
  static std::string text = "calendar/attachments/";
  return text;
}

}  // namespace qz
