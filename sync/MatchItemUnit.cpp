/*
 * Finds which server item an Outlook item stands for by comparing texts, and finds and deletes
 * Outlook items with equal contents. For matching, the item is first reduced to a text, a class
 * letter and a prefix flag, which are then held against server titles; the account's index tells
 * which server ids are already linked. For duplicates, the item's own row is read, each compared
 * field becomes a condition, and the resulting query lists the other items to delete.
 * FindLostCreate fetches its own server list and reports a list it cannot use through SessionOK.
 */
#include "sync/MatchItemUnit.h"

#include "sync/ServerPhaseUnit.h"
#include "sync/WriteItemUnit.h"

#include <cmath>
#include <cstdio>

#include "base/StringUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/rtl/Classes.h"
#include "sync/ItemsListUnit.h"
#include "sync/SendItemUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"

namespace qz {

namespace {

using platform::Variant;

// Outlook item classes.
constexpr int32_t kAppointmentClass = 26;
constexpr int32_t kContactClass = 40;
constexpr int32_t kJournalClass = 42;
constexpr int32_t kNoteClass = 44;
constexpr int32_t kTaskClass = 48;
constexpr int32_t kDistListClass = 69;

void Log(const std::string& Message) {
  if (GlobalSettings.Logging) AddinLog(Message);
}

// Text with every single quote doubled.
std::string SQLEscapeQuotes(const std::string& Text) {
  std::string r;
  r.reserve(Text.size());
  for (char ch : Text) {
    r += ch;
    if (ch == '\'') r += '\'';
  }
  return r;
}

// A value as text: '' for empty and Null, and for what does not convert.
std::string ValueText(const Variant& Value) {
  if (Value.IsEmpty() || Value.IsNull()) return "";
  try {
    return Value.ToUTF8();
  } catch (const std::exception&) {
    return "";
  }
}

// "yyyy-mm-dd hh:nn:ss", rounded to the nearest second (the day carries the
// sign of a date before 1899-12-30, the time of day does not).
std::string DateText(double Value) {
  // The fraction counts forward from midnight even for negative values, hence trunc and fabs:
  // -1.25 is day -1 with 0.25 of a day, giving 1899-12-29 06:00:00.
  double day = std::trunc(Value);
  long long seconds = std::llround(std::fabs(Value - day) * 86400.0);
  // Rounding can reach a full day, which would print as 24:00:00. With 2.999999 the seconds round
  // to 86400, so they become 0 and the day becomes 3, giving 1900-01-02 00:00:00.
  if (seconds >= 86400) {
    seconds -= 86400;
    day += 1;
  }
  int y = 0, m = 0, d = 0;
  platform::DecodeDate(day, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02lld:%02lld:%02lld", y, m, d, seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return buf;
}

// The value of a recordset's current row.
Variant FieldValue(const Variant& Rows, const char* Name) {
  return Rows.Get("Fields", {Variant(Name)}).Get("Value");
}

bool AtEnd(const Variant& Rows) { return Rows.Get("EOF").ToBool(); }

}  // namespace

// ---- matching ------------------------------------------------------------------------------------
bool GetItemMatchText(TUserSetting& Setting, int32_t FolderType, const std::string& EntryID, TItemMatchText& Text) {
  // Clears what an earlier item left in a reused Text, since some paths below set neither class
  // nor prefix.
  Text = TItemMatchText{};
  Variant item;
  if (!GetOutlookItem(Setting, EntryID, FolderType, item)) return false;
  int32_t objectClass = 0;
  const char* property = nullptr;
  switch (FolderType) {
    case ftCalendar:
      objectClass = kAppointmentClass;
      property = "Subject";
      Text.ItemClass = "E";
      break;
    case ftJournal:
      objectClass = kJournalClass;
      property = "Subject";
      Text.ItemClass = "J";
      break;
    case ftNotes:
      objectClass = kNoteClass;
      property = "Body";
      Text.ItemClass = "N";
      Text.Prefix = true;
      break;
    case ftTasks:
      objectClass = kTaskClass;
      property = "Subject";
      Text.ItemClass = "T";
      break;
    case ftContacts:
      // A contacts folder holds both contacts and distribution lists, so the folder type alone
      // does not settle the class. If Class cannot be read, 0 fits neither branch and the item
      // ends with no text to match by.
      try {
        objectClass = item.Get("Class").ToInt();
      } catch (const std::exception&) {
        objectClass = 0;
      }
      if (objectClass == kContactClass) {
        property = "FileAs";
        Text.ItemClass = "C";
      } else if (objectClass == kDistListClass) {
        property = "Subject";
        Text.ItemClass = "L";
      }
      break;
    default: break;
  }
  // Still True, because the item was opened; the empty Text is what keeps it from matching, as
  // FindUnmatchedTitle returns -1 for it.
  if (!property) return true;
  Variant safe;
  WrapSafeItem(item, safe, objectClass);
  Text.Text = Trim(ValueText(item.Get(property)));
  return true;
}

bool IsGroupwareIDIndexed(TUserSetting& Setting, const std::string& GroupwareID) {
  TItemObject record;
  // The null test comes first so that an account without an index answers False instead of calling
  // through a null pointer. FindLostCreate then treats no server item as linked.
  return Setting.Index && Setting.Index->Find(GroupwareID, kkGroupwareID, record);
}

bool EnterContentMatch(TUserSetting& Setting, const std::string& EntryID, const std::string& GroupwareID,
                       int32_t EditCounter, int32_t FolderType) {
  if (!Setting.Index || EntryID.empty()) return false;
  TItemObject record;
  record.EntryID = EntryID;
  record.GroupwareID = GroupwareID;
  record.Counter = std::to_string(EditCounter);
  record.FolderType = std::to_string(FolderType);
  Setting.Index->Put(EntryID, record, kkEntryID);
  // Reading the record back confirms that the index really holds this link before a caller marks
  // the server item as matched.
  TItemObject back;
  return Setting.Index->Find(EntryID, kkEntryID, back) && back.GroupwareID == record.GroupwareID;
}

void LogMatchError(const std::string& Message) { Log("Error: " + Message); }

// ---- duplicates ----------------------------------------------------------------------------------
void BuildFieldCondition(const std::string& Name, const Variant& Value, bool Prefix, bool Negate,
                         std::string& Condition) {
  Condition = Name;
  const Variant& v = Value.Deref();
  if (Prefix) {
    Condition += " LIKE '" + SQLEscapeQuotes(ValueText(v)) + "%'";
    return;
  }
  const char* compare = Negate ? " <> " : " = ";
  try {
    switch (v.Type()) {
      // In SQL a comparison with Null through = or <> is never true, so Null needs its own
      // operators.
      case platform::VT_NULL: Condition += Negate ? " Is Not Null" : " Is Null"; break;
      case platform::VT_I2:
      case platform::VT_I4:
      case platform::VT_UI1:
      case platform::VT_I8: Condition += compare + std::to_string(v.ToInt64()); break;
      // The parentheses make the right side a std::string first; compare is a plain char pointer
      // and cannot be added to a literal.
      case platform::VT_DATE: Condition += compare + ("'" + DateText(v.ToDate()) + "'"); break;
      case platform::VT_BSTR: Condition += compare + ("'" + SQLEscapeQuotes(v.ToUTF8()) + "'"); break;
      default: break;
    }
  } catch (const std::exception&) {
    Condition = Name;
  }
}

bool DuplicateItemsQuery(const Variant& Table, int32_t FolderType, const std::string& EntryID, std::string& Query) {
  Query.clear();
  std::string self, other;
  // The same ID serves twice: self picks the item's own row to read its contents, and other keeps
  // that item out of the result, so it is not deleted along with its duplicates.
  BuildFieldCondition("EntryID", Variant(EntryID), false, false, self);
  BuildFieldCondition("EntryID", Variant(EntryID), false, true, other);
  const char* select = nullptr;
  // This list, not the select text, decides what is compared; every name in it must also be
  // selected, because its value is read from the row below. Appointments that differ only in
  // Location therefore count as duplicates.
  std::vector<const char*> fields;
  switch (FolderType) {
    case ftCalendar:
      select = "Select MessageClass, Body, Subject, Location, Categories, Start, End From Folder Where ";
      fields = {"MessageClass", "Body", "Subject", "Categories", "Start", "End"};
      break;
    case ftContacts: {
      // The field set depends on the item's message class, so one query goes ahead of the main
      // one.
      Variant rows = Table.Call("ExecSQL", {Variant("Select MessageClass From Folder Where " + self)});
      if (AtEnd(rows)) return false;
      // The whole class name must be equal, letter case aside. A derived class such as
      // "IPM.Contact.Custom" takes the other branch and is compared by MessageClass, Body and
      // Subject.
      if (platform::LowerCase(ValueText(FieldValue(rows, "MessageClass"))) == "ipm.contact") {
        select =
            "Select MessageClass, Body, FirstName, LastName, CompanyName, FileAs, Email1Address From Folder Where ";
        fields = {"MessageClass", "Body", "FirstName", "LastName", "FileAs", "Email1Address", "CompanyName"};
      } else {
        select = "Select MessageClass, Body, Subject From Folder Where ";
        fields = {"MessageClass", "Body", "Subject"};
      }
      break;
    }
    case ftJournal:
      select = "Select MessageClass, Body, Subject, Categories, Start, End From Folder Where ";
      fields = {"MessageClass", "Body", "Subject", "Categories", "Start", "End"};
      break;
    case ftNotes:
      select = "Select MessageClass, Body From Folder Where ";
      fields = {"MessageClass", "Body"};
      break;
    case ftTasks:
      select = "Select MessageClass, Body, Subject, DueDate, Status, StartDate From Folder Where ";
      fields = {"MessageClass", "Body", "Subject", "DueDate", "StartDate", "Status"};
      break;
    default: return false;
  }
  Variant rows = Table.Call("ExecSQL", {Variant(select + self)});
  if (AtEnd(rows)) return false;
  std::string conditions;
  for (const char* field : fields) {
    std::string condition;
    // Null fields turn into "Is Null", so a field that is empty in this item must be empty in a
    // duplicate too.
    BuildFieldCondition(field, FieldValue(rows, field), false, false, condition);
    if (!conditions.empty()) conditions += " And ";
    conditions += condition;
  }
  // A note with body "Milk" and ID 00AB gives: Select EntryID From Folder Where (MessageClass =
  // 'IPM.StickyNote' And Body = 'Milk') And EntryID <> '00AB'. The brackets hold the content
  // conditions together, apart from the exclusion of the item itself.
  Query = "Select EntryID From Folder Where (" + conditions + ") And " + other;
  return true;
}

bool RemoveDuplicateItems(TUserSetting& Setting, const std::string& EntryID, TFolderItem& Folder, int32_t& Count) {
  try {
    Variant table = platform::CreateOleObject("Redemption.MAPITable");
    Variant folder = ThreadNamespace.Call("GetFolderFromID", {Variant(Folder.EntryID), Variant(Folder.StoreID)});
    table.Put("Item", folder.Get("Items"));
    std::string query;
    if (!DuplicateItemsQuery(table, Folder.FolderType, EntryID, query)) return false;
    Variant rows = table.Call("ExecSQL", {Variant(query)});
    while (!AtEnd(rows)) {
      Variant item;
      if (!GetOutlookItem(Setting, ValueText(FieldValue(rows, "EntryID")), Folder.FolderType, item)) return false;
      item.Call("Delete");
      // Counted only after Delete has returned, so an exception from it leaves Count at the items
      // really deleted.
      ++Count;
      rows.Call("MoveNext");
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool FindLostCreate(TUserSetting& Setting, const std::string& EntryID, const platform::Variant& Item,
                    int32_t FolderType, std::string& GroupwareID) {
  GroupwareID.clear();
  try {
    TItemMatchText t;
    // An item without text could not be told from others by title, so the server is not asked for
    // its list at all.
    if (!GetItemMatchText(Setting, FolderType, EntryID, t) || t.Text.empty()) return false;
    const bool contacts = FolderType == 10;
    std::string answer;
    bool refused = false;
    Setting.SendCommand(answer, refused, contacts ? "getcontactlist" : "geteventlist", Setting.GroupSession, "",
                        contacts ? ContactListFields(true) : EventListFields(true), "");
    TAnswerTable table;
    table.Parse(answer);
    bool hasId = false;
    for (const THeaderIndex& field : table.Index) hasId = hasId || field.Name == (contacts ? "itm_id" : "evn_id");
    // Clearing SessionOK lets the caller tell "the list could not be read" from "no such item":
    // ProcessNew requeues the record on the first and creates the item on the second.
    if (!table.HasHeader || refused || !hasId) {
      Setting.SessionOK = false;
      return false;
    }
    // The list parser keeps titles for fresh accounts only; here they are
    // what the item is found by.
    TGroupwareList list;
    const bool fresh = Setting.Fresh;
    Setting.Fresh = true;
    try {
      ParseGroupwareList(Setting, table, contacts, list);
    } catch (...) {
      // Setting outlives this call, so Fresh gets its old value back on the error path as well,
      // before the outer handler turns the exception into False.
      Setting.Fresh = fresh;
      throw;
    }
    Setting.Fresh = fresh;
    std::string folder;
    GetItemFolderPath(Item, Setting, false, folder);
    // A create cut off before its closing command left the server item
    // without a class: it stands for an item of any class of the folder.
    TObjectItemList candidates;
    // Taken by value: the class filled in below and the taken flag set by the title search touch
    // copies only, never the parsed list.
    for (TObjectItem e : list.Items) {
      if (e.ItemClass.empty()) e.ItemClass = t.ItemClass;
      // Title alone could hit another user item of the same name, so class and folder must agree
      // too, and ids already linked in the index are left out.
      if (!e.GroupwareID.empty() && e.ItemClass == t.ItemClass && e.Folder == folder &&
          !IsGroupwareIDIndexed(Setting, e.GroupwareID))
        candidates.push_back(e);
    }
    int32_t i = FindUnmatchedTitle(t.Text, t.Prefix, candidates, t.ItemClass);
    // A 95-byte subject that equals no title may still start with a 64-byte one, which is accepted
    // here, while a 40-byte title is too short to count. Notes skip this retry since their first
    // search already went by prefix.
    if (i < 0 && !t.Prefix && t.Text.size() >= MatchRetryTextBytes)
      i = FindUnmatchedTitle(t.Text, true, candidates, t.ItemClass, MatchRetryTitleBytes);
    if (i < 0) return false;
    GroupwareID = candidates[static_cast<size_t>(i)].GroupwareID;
    return true;
  } catch (const std::exception& e) {
    LogMatchError(e.what());
    return false;
  }
}

}  // namespace qz
