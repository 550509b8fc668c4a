/*
 * Builds the table of item kinds and their stored properties in memory, and answers lookups on it.
 * The Make functions each return one finished kind; Kinds holds the results and TheKinds creates
 * it on first use. KindByClass and KindByItemType scan that set, while FindProp goes through
 * PropIndexes, a second table that points into the property lists of the first. Nothing changes a
 * list once it is built, which keeps those pointers valid. DefaultValue and CoerceValue turn a
 * definition or a kind into a Variant, and the last two functions map folder types to item types
 * and item types to container classes.
 */
#include "platform/outlook/OutlookSchema.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "platform/rtl/Classes.h"

namespace qz::platform::outlook {

namespace {

using K = PropKind;

// Properties every item class stores.
void AddCommon(std::vector<PropDef>& p, bool withSensitivity) {
  // PropDef keeps the bare pointer to a name. The names given here are string literals, which last
  // as long as the program, so nothing has to own a copy.
  p.push_back({"Subject", K::Text});
  p.push_back({"Body", K::Text});
  p.push_back({"Categories", K::Text});
  if (withSensitivity) {
    p.push_back({"Sensitivity", K::Int});
    p.push_back({"Importance", K::Int, 1});
    p.push_back({"Companies", K::Text});
    p.push_back({"Mileage", K::Text});
    p.push_back({"BillingInformation", K::Text});
    p.push_back({"NoAging", K::Bool});
    p.push_back({"UnRead", K::Bool});
  }
}

// Entries without a third value keep PropDef's 0 as their default. BusyStatus starts at 2 and the
// reminder lead at 15; ResponseRequested holds -1, which DefaultValue turns into true because it
// tests for non-zero.
ItemKind MakeAppointment() {
  ItemKind k{olAppointment, olAppointmentItem, "IPM.Appointment", "AppointmentItem", {}};
  AddCommon(k.Props, true);
  k.Props.insert(k.Props.end(), {
      {"Location", K::Text},
      {"Organizer", K::Text},
      {"BusyStatus", K::Int, 2},
      {"Start", K::Date, kNoDate},
      {"End", K::Date, kNoDate},
      {"AllDayEvent", K::Bool},
      {"ReminderSet", K::Bool},
      {"ReminderMinutesBeforeStart", K::Int, 15},
      {"ReminderOverrideDefault", K::Bool},
      {"ReminderPlaySound", K::Bool},
      {"ReminderSoundFile", K::Text},
      {"MeetingStatus", K::Int},
      {"ResponseRequested", K::Bool, -1},
      {"IsOnlineMeeting", K::Bool},
      {"OptionalAttendees", K::Text},
      {"RequiredAttendees", K::Text},
      {"Resources", K::Text},
  });
  return k;
}

ItemKind MakeTask() {
  ItemKind k{olTask, olTaskItem, "IPM.Task", "TaskItem", {}};
  AddCommon(k.Props, true);
  k.Props.insert(k.Props.end(), {
      {"Complete", K::Bool},
      {"Status", K::Int},
      {"PercentComplete", K::Int},
      {"DueDate", K::Date, kNoDate},
      {"StartDate", K::Date, kNoDate},
      {"DateCompleted", K::Date, kNoDate},
      {"ReminderSet", K::Bool},
      {"ReminderTime", K::Date, kNoDate},
      {"ReminderOverrideDefault", K::Bool},
      {"ReminderPlaySound", K::Bool},
      {"Owner", K::Text},
      {"Role", K::Text},
      {"TotalWork", K::Int},
      {"ActualWork", K::Int},
      {"TeamTask", K::Bool},
  });
  return k;
}

ItemKind MakeJournal() {
  ItemKind k{olJournal, olJournalItem, "IPM.Activity", "JournalItem", {}};
  AddCommon(k.Props, true);
  // Type is a text property, so its default sits in the fourth field. The 0 before it fills the
  // numeric default, which DefaultValue does not read for text.
  k.Props.insert(k.Props.end(), {
      {"Type", K::Text, 0, "Phone call"},
      {"Start", K::Date, kNoDate},
      {"End", K::Date, kNoDate},
      {"ContactNames", K::Text},
      {"DocPosted", K::Bool},
      {"DocPrinted", K::Bool},
      {"DocRouted", K::Bool},
      {"DocSaved", K::Bool},
  });
  return k;
}

// Lists Body and Categories itself instead of calling AddCommon, so a note has no Subject,
// Importance or UnRead, and FindProp returns nullptr for those names.
ItemKind MakeNote() {
  ItemKind k{olNote, olNoteItem, "IPM.StickyNote", "NoteItem", {}};
  k.Props.insert(k.Props.end(), {
      {"Body", K::Text},
      {"Categories", K::Text},
      {"Color", K::Int, 3},
      {"Height", K::Int, 166},
      {"Width", K::Int, 200},
      {"Left", K::Int},
      {"Top", K::Int},
  });
  return k;
}

ItemKind MakeContact() {
  ItemKind k{olContact, olContactItem, "IPM.Contact", "ContactItem", {}};
  AddCommon(k.Props, true);
  static const char* const kText[] = {
      "FullName", "FirstName", "MiddleName", "LastName", "Title", "Suffix", "NickName", "Initials", "FileAs",
      "CompanyName", "Department", "JobTitle", "OfficeLocation", "Profession", "ManagerName", "AssistantName",
      "Spouse", "Children", "Hobby", "Language", "Account", "CustomerID", "GovernmentIDNumber", "Email1Address",
      "Email1AddressType", "Email1DisplayName", "Email2Address", "Email2AddressType", "Email2DisplayName",
      "Email3Address", "Email3AddressType", "Email3DisplayName", "InternetFreeBusyAddress", "IMAddress", "WebPage",
      "BusinessHomePage", "PersonalHomePage", "FTPSite", "HomeAddressStreet", "HomeAddressCity",
      "HomeAddressState", "HomeAddressPostalCode", "HomeAddressCountry", "HomeAddressPostOfficeBox",
      "BusinessAddressStreet", "BusinessAddressCity", "BusinessAddressState", "BusinessAddressPostalCode",
      "BusinessAddressCountry", "BusinessAddressPostOfficeBox", "OtherAddressStreet", "OtherAddressCity",
      "OtherAddressState", "OtherAddressPostalCode", "OtherAddressCountry", "OtherAddressPostOfficeBox",
      "AssistantTelephoneNumber", "Business2TelephoneNumber", "BusinessFaxNumber", "BusinessTelephoneNumber",
      "CallbackTelephoneNumber", "CarTelephoneNumber", "CompanyMainTelephoneNumber", "Home2TelephoneNumber",
      "HomeFaxNumber", "HomeTelephoneNumber", "ISDNNumber", "MobileTelephoneNumber", "OtherFaxNumber",
      "OtherTelephoneNumber", "PagerNumber", "PrimaryTelephoneNumber", "RadioTelephoneNumber", "TelexNumber",
      "TTYTDDTelephoneNumber", "UserCertificate", "User1", "User2", "User3", "User4"};
  // This loop gives every name K::Text and no default of its own; a property of another kind, or
  // with a default, belongs in the list that follows.
  for (const char* n : kText) k.Props.push_back({n, K::Text});
  k.Props.insert(k.Props.end(), {
      {"Anniversary", K::Date, kNoDate},
      {"Birthday", K::Date, kNoDate},
      {"Gender", K::Int},
      {"SelectedMailingAddress", K::Int},
      {"Journal", K::Bool},
  });
  return k;
}

ItemKind MakeDistList() {
  ItemKind k{olDistributionList, olDistributionListItem, "IPM.DistList", "DistListItem", {}};
  AddCommon(k.Props, true);
  return k;
}

ItemKind MakeMail() {
  ItemKind k{olMail, olMailItem, "IPM.Note", "MailItem", {}};
  AddCommon(k.Props, true);
  k.Props.insert(k.Props.end(), {
      {"HTMLBody", K::Text},
      {"To", K::Text},
      {"CC", K::Text},
      {"BCC", K::Text},
      {"SenderName", K::Text},
      {"SenderEmailAddress", K::Text},
      {"SenderEmailType", K::Text},
      {"SentOn", K::Date, kNoDate},
      {"ReceivedTime", K::Date, kNoDate},
      {"FlagStatus", K::Int},
  });
  return k;
}

// Owns the kinds by value, while All holds the addresses of the members beside it. A copied Kinds
// would carry pointers into the old object, so TheKinds makes one on the heap and hands out a
// reference. A new kind needs both a member and an entry in All, or no lookup finds it.
struct Kinds {
  ItemKind Appointment = MakeAppointment();
  ItemKind Contact = MakeContact();
  ItemKind DistList = MakeDistList();
  ItemKind Journal = MakeJournal();
  ItemKind Note = MakeNote();
  ItemKind Task = MakeTask();
  ItemKind Mail = MakeMail();
  std::vector<const ItemKind*> All{&Appointment, &Contact, &DistList, &Journal, &Note, &Task, &Mail};
};

// The static initialiser runs once even if several threads arrive first together. Because the
// object outlives static destruction, a kind pointer is still usable while the program shuts down.
const Kinds& TheKinds() {
  static const Kinds* kinds = new Kinds;  // built on first use; never destroyed
  return *kinds;
}

// Compares with ASCII letters folded and other bytes taken as they are. Both texts must end
// together: "Body" against "BodyX" leaves the loop at i = 4 with a byte of b unread, so the result
// is false.
bool SameText(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return a[i] == 0 && i == b.size();
}

}  // namespace

// A linear scan is enough for so short a list. The pointer returned refers to the shared table, so
// callers must not free it, and PropIndexes recognises a kind by this very address.
const ItemKind* KindByClass(int objectClass) {
  for (const ItemKind* k : TheKinds().All)
    if (k->Class == objectClass) return k;
  return nullptr;
}

// An item type without a kind here, such as olPostItem (6), gives nullptr, so the result needs a
// check before use.
const ItemKind* KindByItemType(int itemType) {
  for (const ItemKind* k : TheKinds().All)
    if (k->ItemType == itemType) return k;
  return nullptr;
}

const std::vector<const ItemKind*>& AllKinds() { return TheKinds().All; }

namespace {
// The stored properties of the built-in kinds by lower-case name (the first
// of a name, as a walk of the list finds it): every property read and write
// looks its name up here.
using PropIndex = std::unordered_map<std::string, const PropDef*>;
// The outer key is the address of a kind, not its class number. TheKinds is complete before the
// first index is made, so the PropDef addresses stored here cannot move through a growing vector.
const std::unordered_map<const ItemKind*, PropIndex>& PropIndexes() {
  static const auto* indexes = [] {
    auto* r = new std::unordered_map<const ItemKind*, PropIndex>;  // never destroyed
    for (const ItemKind* k : TheKinds().All) {
      PropIndex& index = (*r)[k];
      // emplace leaves an existing entry alone, so the first definition of a name wins, which
      // matches the top-down scan in FindProp.
      for (const PropDef& p : k->Props) index.emplace(LowerCase(p.Name), &p);
    }
    return r;
  }();
  return *indexes;
}
}  // namespace

// A built-in kind is found by its address and answered from the index. Any other ItemKind, a copy
// of a built-in one included, has no index and gets a scan of its own list, with the same rule
// that the first match wins.
const PropDef* FindProp(const ItemKind& kind, const std::string& name) {
  const auto& indexes = PropIndexes();
  auto index = indexes.find(&kind);
  if (index == indexes.end()) {
    for (const PropDef& p : kind.Props)
      if (SameText(p.Name, name)) return &p;
    return nullptr;
  }
  auto it = index->second.find(LowerCase(name));
  return it == index->second.end() ? nullptr : it->second;
}

// All numeric defaults share one double, and the kind decides how it is read: 15 becomes the int
// 15, -1 becomes true for a Bool, and 949998 becomes a date Variant. The return after the switch
// serves a value outside the enumeration.
Variant DefaultValue(const PropDef& def) {
  switch (def.Kind) {
    case K::Text: return Variant(def.TextDefault);
    case K::Int: return Variant(static_cast<int>(def.Default));
    case K::Bool: return Variant(def.Default != 0);
    case K::Date: return Variant::Date(def.Default);
    case K::Double: return Variant(def.Default);
  }
  return Variant();
}

Variant CoerceValue(PropKind kind, const Variant& value) {
  // Deref comes first so that the conversions, and the unchanged return at the end, work on its
  // result and not on the Variant passed in.
  const Variant& v = value.Deref();
  switch (kind) {
    case K::Text: return Variant(v.ToWide());
    case K::Int: return Variant(v.ToInt());
    case K::Bool: return Variant(v.ToBool());
    case K::Date: return Variant::Date(v.ToDate());
    case K::Double: return Variant(v.ToDouble());
  }
  return v;
}

int ItemTypeForFolderType(int folderType) {
  switch (folderType) {
    case olFolderCalendar: return olAppointmentItem;
    case olFolderContacts: return olContactItem;
    case olFolderJournal: return olJournalItem;
    case olFolderNotes: return olNoteItem;
    case olFolderTasks: return olTaskItem;
    case olFolderInbox:
    case olFolderDrafts:
    case olFolderDeletedItems:
    case olFolderOutbox:
    case olFolderSentMail: return olMailItem;
    // The failure value is -1 because 0 is already a real answer: olMailItem, which the inbox and
    // the other mail folders give.
    default: return -1;
  }
}

const char* ContainerClassForItemType(int itemType) {
  switch (itemType) {
    case olAppointmentItem: return "IPF.Appointment";
    case olContactItem: return "IPF.Contact";
    case olJournalItem: return "IPF.Journal";
    case olNoteItem: return "IPF.StickyNote";
    case olTaskItem: return "IPF.Task";
    // Mail items land here together with post items, distribution lists and unknown numbers, so
    // the result is never null. An item type of -1 from ItemTypeForFolderType also gives
    // "IPF.Note".
    default: return "IPF.Note";
  }
}

}  // namespace qz::platform::outlook
