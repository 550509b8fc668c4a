// Item handles: stored properties by name, what Outlook computes from them
// (an appointment's End and Duration, a task's completion, a note's subject,
// a contact's composite addresses), saving, deleting, moving, and the
// occurrences and exceptions of a recurring series.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>

#include "platform/outlook/OutlookEvents.h"
#include "platform/outlook/OutlookObjects.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {

// Dates in this code are doubles counted in days, with the time of day as the fraction, so a
// second is 1/86400 and 0.375 is 9:00.
constexpr double kSecond = 1.0 / 86400.0;
constexpr double kMinute = 1.0 / 1440.0;

const char* const kItemGone = "The item has been moved or deleted.";
const char* const kNoInstance =
    "You changed one of the recurrences of this item, and this instance no longer exists. Close any open items and "
    "try again.";

// Folds only the ASCII letters A to Z, so other bytes, such as those of a UTF-8 name, have to
// match exactly. The length test comes first, which keeps the loop inside both strings.
bool SameText(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Whether `name` is `prefix` + "Address" ("HomeAddress"), either letter case.
bool IsAddressName(const std::string& name, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  // The 7 is the length of "Address". The exact length test keeps part names out:
  // "HomeAddressCity" has 15 characters where "Home" allows 11, so it is handled as an ordinary
  // stored property.
  return name.size() == n + 7 && SameText(name.substr(0, n), prefix) && SameText(name.substr(n), "Address");
}

// Allowed ranges of enumerated properties (a value outside raises, as Outlook does).
bool EnumRange(const std::string& name, int& lo, int& hi) {
  static const struct {
    const char* Name;
    int Lo, Hi;
  } kRanges[] = {{"Sensitivity", 0, 3}, {"Importance", 0, 2},          {"BusyStatus", 0, 4},
                 {"Gender", 0, 2},      {"SelectedMailingAddress", 0, 3}, {"MeetingStatus", 0, 7},
                 {"Status", 0, 4},      {"Color", 0, 4},               {"PercentComplete", 0, 100}};
  // Both bounds are inclusive. A name without a range returns false and leaves lo and hi
  // untouched, so the caller must test the result before using them.
  for (const auto& r : kRanges)
    if (SameText(name, r.Name)) {
      lo = r.Lo;
      hi = r.Hi;
      return true;
    }
  return false;
}

// Adding fractions of a day leaves tiny binary errors. Snapping to whole seconds keeps computed
// times comparable with times that were entered directly.
double RoundToSecond(double t) { return std::floor(t * 86400.0 + 0.5) / 86400.0; }

// Cuts at the first CR or LF, whichever comes first, and then at 255 UTF-16 units. Text that
// begins with a line break gives an empty line.
std::u16string FirstLine(const std::u16string& text) {
  size_t end = text.find_first_of(u"\r\n");
  std::u16string line = end == std::u16string::npos ? text : text.substr(0, end);
  if (line.size() > 255) line.resize(255);
  return line;
}

// A separator is written only between two parts that both have text: "Bonn", "", "53111" joined
// with a space gives "Bonn 53111", with no double space.
std::u16string JoinNonEmpty(std::initializer_list<std::u16string> parts, const std::u16string& sep) {
  std::u16string r;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!r.empty()) r += sep;
    r += p;
  }
  return r;
}

}  // namespace

// ---- construction ---------------------------------------------------------------------------
OutlookItem::OutlookItem(std::string storeId, ItemRecord record, const ItemKind& kind)
    : FStoreId(std::move(storeId)), FRecord(std::move(record)), FKind(&kind) {
  // Save compares this stamp with the one in the store to notice that another writer changed the
  // item after this handle was loaded.
  FLoadedTime = FRecord.LastModificationTime;
}

ComPtr<IDispatch> OpenItem(const std::string& storeId, uint32_t number) {
  // The mutex is recursive because the overload taking an entry ID and MoveTo both call this
  // function while already holding it.
  std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
  StoreFile& s = StoreOrFail(storeId);
  ItemRecord r;
  if (!s.LoadItem(number, r)) throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
  return OpenItemRecord(s.StoreID(), std::move(r));
}

// Wraps a record that is already loaded. The handle works on its own copy of the data, so changes
// reach the store only through Save.
ComPtr<IDispatch> OpenItemRecord(const std::string& storeId, ItemRecord record) {
  const ItemKind* kind = KindByClass(record.Class);
  // A stored class without a kind of its own is opened as mail, so the item stays reachable.
  // NewItemFromRecord is stricter and raises for such a class.
  if (!kind) kind = KindByClass(olMail);
  return ComPtr<IDispatch>::Adopt(new OutlookItem(storeId, std::move(record), *kind));
}

ComPtr<IDispatch> OpenItem(const std::string& entryId) {
  std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
  uint32_t number = 0;
  StoreFile* s = Model::Instance().StoreOfEntry(entryId, number);
  if (!s) throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
  return OpenItem(s->StoreID(), number);
}

// Nothing is written to the store here. The item gets its number when Save runs, and until then
// EntryID answers with an empty string.
ComPtr<IDispatch> NewItem(const std::string& storeId, uint32_t folder, const ItemKind& kind) {
  ItemRecord r;
  r.Folder = folder;
  r.Class = kind.Class;
  r.MessageClass = kind.MessageClass;
  Model& m = Model::Instance();
  // New appointments start at the next half hour and last 30 minutes; a new
  // journal entry starts now.
  double now = RoundToSecond(m.Now());
  if (kind.Class == olAppointment) {
    // A day has 48 half hours, so the time is rounded up to a whole slot: 10:10 is slot 20.33,
    // becomes 21 and gives 10:30. Subtracting 1e-9 keeps a time already on the half hour from
    // slipping to the next slot through rounding noise.
    double start = std::ceil(now * 48.0 - 1e-9) / 48.0;
    r.Props["Start"] = Variant::Date(start);
    r.Props["End"] = Variant::Date(start + 30 * kMinute);
  } else if (kind.Class == olJournal) {
    r.Props["Start"] = Variant::Date(now);
    r.Props["End"] = Variant::Date(now);
  }
  return ComPtr<IDispatch>::Adopt(new OutlookItem(storeId, std::move(r), kind));
}

// Builds an unsaved item in the given folder from the contents of a record. The record's own
// number, folder and time stamps are not taken over, so a later Save creates a new item instead of
// overwriting the source.
ComPtr<IDispatch> NewItemFromRecord(const std::string& folderEntryId, ItemRecord record) {
  Model& model = Model::Instance();
  std::lock_guard<std::recursive_mutex> lock(model.Lock());
  uint32_t folder = 0;
  StoreFile* s = model.StoreOfEntry(folderEntryId, folder);
  if (!s) throw ComError(MAPI_E_NOT_FOUND, "The operation failed. An object could not be found.");
  const ItemKind* kind = KindByClass(record.Class);
  if (!kind) throw ComError(E_INVALIDARG);
  ComPtr<IDispatch> disp = NewItem(s->StoreID(), folder, *kind);
  // The reference stays valid because disp keeps the item alive until the function returns it.
  ItemRecord& r = QueryAs<OutlookItem>(disp.Get(), IID_QZOutlookItem)->Record();
  r.MessageClass = std::move(record.MessageClass);
  // Replaces the whole map, including the default Start and End that NewItem has just put in.
  r.Props = std::move(record.Props);
  r.Recipients = std::move(record.Recipients);
  r.Attachments = std::move(record.Attachments);
  r.Recurring = record.Recurring;
  r.Rule = record.Rule;
  r.Exceptions = std::move(record.Exceptions);
  r.Members = std::move(record.Members);
  return disp;
}

std::string OutlookItem::EntryID() const {
  // An occurrence has no entry of its own in the store and answers with the ID of its series. This
  // test comes before FGone, so it also holds for a deleted occurrence.
  if (FMaster) return FMaster->EntryID();
  // After a delete or a move the handle keeps giving the ID it had before, so callers can still
  // tell which item it was.
  if (FGone) return FGoneEntryId;
  if (!FRecord.Number) return "";
  StoreFile* s = Model::Instance().StoreByID(FStoreId);
  if (!s) return "";
  return s->EntryIDOf(FRecord.Number);
}

void OutlookItem::CheckAlive() const {
  if (FGone) throw ComError(MAPI_E_OBJECT_DELETED, kItemGone);
  // An occurrence is stored inside its series, so it becomes unusable as soon as the series handle
  // is gone.
  if (FMaster) FMaster->CheckAlive();
}

std::vector<IID> OutlookItem::Interfaces() const { return {}; }

void* OutlookItem::QueryExtra(const IID& iid) {
  if (iid == IID_QZOutlookItem) {
    // The pointer handed out counts as a reference of its own, which the receiver has to release.
    AddRef();
    return static_cast<IDispatch*>(this);
  }
  return OlObject::QueryExtra(iid);
}

Variant OutlookItem::ParentObject() {
  if (FMaster) return Variant(static_cast<IDispatch*>(FMaster.Get()));
  return Variant(NewFolder(FStoreId, FRecord.Folder));
}

// ---- properties ---------------------------------------------------------------------------------
Variant OutlookItem::GetProp(const std::string& name) {
  CheckAlive();
  const int cls = FKind->Class;
  // Looks up a value under its exact key. A property the kind knows but the item has not set gives
  // its declared default; a name unknown to the kind gives an empty Variant instead of an error.
  auto stored = [&](const char* n) -> Variant {
    auto it = FRecord.Props.find(n);
    if (it != FRecord.Props.end()) return it->second;
    const PropDef* d = FindProp(*FKind, n);
    return d ? DefaultValue(*d) : Variant();
  };
  if ((cls == olAppointment || cls == olJournal) && SameText(name, "Duration")) {
    double start = stored("Start").ToDate(), end = stored("End").ToDate();
    // Duration is never stored but worked out from Start and End: a difference of 0.0625 days
    // times 1440 gives 90 minutes. Rounding, rather than truncating, keeps a result such as
    // 29.9999 from becoming 29.
    return Variant(static_cast<int>(std::lround((end - start) * 1440.0)));
  }
  if (cls == olNote && SameText(name, "Subject")) return Variant(FirstLine(stored("Body").ToWide()));
  // DLName is another name for the stored Subject; SetProp maps it the same way, so both names
  // show one value.
  if (cls == olDistributionList && SameText(name, "DLName")) return stored("Subject");
  if (cls == olContact) {
    if (SameText(name, "FullName")) {
      std::u16string full = stored("FullName").ToWide();
      // A full name that was set explicitly wins. Only without one is it put together from its
      // parts, so later changes to FirstName or LastName don't show while FullName holds text.
      if (!full.empty()) return Variant(full);
      return Variant(JoinNonEmpty({stored("FirstName").ToWide(), stored("MiddleName").ToWide(),
                                   stored("LastName").ToWide(), stored("Suffix").ToWide()},
                                  u" "));
    }
    // Only whole addresses are composed here. Single parts such as "HomeAddressCity" fail the name
    // test and are read as stored values further down.
    for (const char* prefix : {"Home", "Business", "Other", "Mailing"}) {
      if (!IsAddressName(name, prefix)) continue;
      std::string p = prefix;
      if (p == "Mailing") {
        int sel = stored("SelectedMailingAddress").ToInt();
        if (sel == 0) return Variant("");
        // The mailing address is a view of one of the other three: 1 shows Home, 2 Business and 3
        // Other, while 0 gives empty text. SetProp limits the selector to 0 to 3.
        p = sel == 1 ? "Home" : sel == 2 ? "Business" : "Other";
      }
      // City, state and postal code share one line. It is joined first so that, when all three are
      // empty, the outer join drops it and leaves no blank line between street and country.
      std::u16string cityLine = JoinNonEmpty({stored((p + "AddressCity").c_str()).ToWide(),
                                              stored((p + "AddressState").c_str()).ToWide(),
                                              stored((p + "AddressPostalCode").c_str()).ToWide()},
                                             u" ");
      return Variant(JoinNonEmpty({stored((p + "AddressStreet").c_str()).ToWide(), cityLine,
                                   stored((p + "AddressCountry").c_str()).ToWide()},
                                  u"\r\n"));
    }
  }
  const PropDef* d = FindProp(*FKind, name);
  if (!d) throw ComError(DISP_E_UNKNOWNNAME);
  // Reads under the spelling from the property table, not the caller's. SetProp writes under the
  // same spelling, so the two agree on the key.
  return stored(d->Name);
}

// Properties tied to others are handled first and return early. The rest pass through type
// conversion and the range check at the end, before anything is stored.
void OutlookItem::SetProp(const std::string& name, const Variant& value) {
  CheckAlive();
  FDirty = true;
  const int cls = FKind->Class;
  auto& P = FRecord.Props;
  auto date = [&](const char* n) {
    auto it = P.find(n);
    return it != P.end() ? it->second.ToDate() : kNoDate;
  };
  if ((cls == olAppointment || cls == olJournal) && SameText(name, "Duration")) {
    int minutes = value.ToInt();
    if (minutes < 0) throw ComError(E_INVALIDARG, "The duration cannot be negative.");
    // Writing Duration keeps Start and moves End: 9:00 with 45 minutes ends at 9:45.
    P["End"] = Variant::Date(RoundToSecond(date("Start") + minutes * kMinute));
    return;
  }
  if ((cls == olAppointment || cls == olJournal) && SameText(name, "Start")) {
    double start = value.ToDate();
    // Both old dates must be read before Start is overwritten, since their difference is the
    // length to keep. Moving a 9:00 to 10:00 entry to 14:00 makes it end at 15:00. If either date
    // is missing, the length is 0 and End equals the new Start.
    double oldStart = date("Start"), oldEnd = date("End");
    double length = (oldStart != kNoDate && oldEnd != kNoDate) ? oldEnd - oldStart : 0;
    P["Start"] = Variant::Date(start);
    P["End"] = Variant::Date(RoundToSecond(start + length));
    return;
  }
  if (cls == olAppointment && SameText(name, "AllDayEvent")) {
    bool on = value.ToBool();
    P["AllDayEvent"] = Variant(on);
    if (on) {
      // Start drops back to midnight and the length is rounded up to whole days, at least one:
      // 10:00 to 10:30 becomes one day, and 10:00 to 12:00 on the next day, 1.083 days, becomes
      // two. The length has to be taken from the old Start, so both values are computed before
      // either is stored. Switching the flag off leaves the dates alone.
      double start = std::floor(date("Start") + 1e-9);
      double days = std::max(1.0, std::ceil(date("End") - date("Start") - 1e-9));
      P["Start"] = Variant::Date(start);
      P["End"] = Variant::Date(start + days);
    }
    return;
  }
  // A note's subject is the first line of its body, so it changes through Body and cannot be
  // assigned.
  if (cls == olNote && SameText(name, "Subject")) throw ComError(DISP_E_MEMBERNOTFOUND);
  if (cls == olDistributionList && SameText(name, "DLName")) {
    P["Subject"] = Variant(value.ToWide());
    return;
  }
  if (cls == olContact) {
    // "Mailing" is missing from this list because it only mirrors one of these three; the member
    // table offers it without a setter.
    for (const char* prefix : {"Home", "Business", "Other"}) {
      if (!IsAddressName(name, prefix)) continue;
      std::string p = prefix;
      std::u16string text = value.ToWide();
      // The old parts are cleared first, so that no city or country of the previous address is
      // left beside the new street. Empty text therefore erases the whole address.
      for (const char* part : {"Street", "City", "State", "PostalCode", "Country"})
        P[p + "Address" + part] = Variant(u"");
      // Outlook parses the text into its parts; the first line is the street.
      if (!text.empty()) P[p + "AddressStreet"] = Variant(FirstLine(text));
      return;
    }
    if (SameText(name, "FullName")) {
      std::u16string full = value.ToWide();
      P["FullName"] = Variant(full);
      // The name is split only while first and last name are both empty, so names entered
      // separately are kept. The split is at the last space: "Anna Maria Lopez" gives "Anna Maria"
      // and "Lopez", and a single word becomes the last name.
      if (GetProp("FirstName").ToWide().empty() && GetProp("LastName").ToWide().empty()) {
        size_t sp = full.rfind(u' ');
        if (sp == std::u16string::npos) {
          P["LastName"] = Variant(full);
        } else {
          P["FirstName"] = Variant(full.substr(0, sp));
          P["LastName"] = Variant(full.substr(sp + 1));
        }
      }
      return;
    }
  }
  const PropDef* d = FindProp(*FKind, name);
  if (!d) throw ComError(DISP_E_UNKNOWNNAME);
  // The value is converted to the declared type before the range check, and the map is written
  // only after both succeed. A refused value, such as an Importance of 3, leaves the old one in
  // place.
  Variant v = CoerceValue(d->Kind, value);
  int lo = 0, hi = 0;
  if (d->Kind == PropKind::Int && EnumRange(d->Name, lo, hi) && (v.ToInt() < lo || v.ToInt() > hi))
    throw ComError(E_INVALIDARG, "The property value is not valid.");
  P[d->Name] = v;
  // The dependent values are written straight into the map. Going through SetProp instead would
  // make Complete, Status and PercentComplete trigger one another again.
  if (cls == olTask) {
    // Completion, status and percentage follow one another.
    if (SameText(name, "Complete")) {
      if (v.ToBool()) {
        P["Status"] = Variant(2);
        P["PercentComplete"] = Variant(100);
        P["DateCompleted"] = Variant::Date(std::floor(Model::Instance().Now()));
      } else if (GetProp("Status").ToInt() == 2) {
        P["Status"] = Variant(0);
        P["PercentComplete"] = Variant(0);
        P["DateCompleted"] = Variant::Date(kNoDate);
      }
    } else if (SameText(name, "Status")) {
      // Leaving status 2 takes 100 percent back to 0, as an unfinished task cannot stand at 100. A
      // partial value such as 40 is kept.
      bool done = v.ToInt() == 2;
      P["Complete"] = Variant(done);
      if (done)
        P["PercentComplete"] = Variant(100);
      else if (GetProp("PercentComplete").ToInt() == 100)
        P["PercentComplete"] = Variant(0);
    } else if (SameText(name, "PercentComplete")) {
      // Reaching 100 finishes the task. Going below 100 changes the status only when it was 2, and
      // then to 1, so other states survive a change of percentage.
      if (v.ToInt() == 100) {
        P["Status"] = Variant(2);
        P["Complete"] = Variant(true);
      } else if (GetProp("Status").ToInt() == 2) {
        P["Status"] = Variant(1);
        P["Complete"] = Variant(false);
      }
    }
  }
}

// ---- save, delete, move ---------------------------------------------------------------------------
void OutlookItem::Save() {
  CheckAlive();
  // An occurrence is not a record in the store. It is written as an exception of its series, whose
  // own Save then does the locking and the checks.
  if (FMaster) {
    SaveOccurrence();
    return;
  }
  Model& m = Model::Instance();
  std::lock_guard<std::recursive_mutex> lock(m.Lock());
  StoreFile& s = StoreOrFail(FStoreId);
  const bool isNew = FRecord.Number == 0;
  // Declared outside the transaction because the notifications after the commit still need the
  // folder's parent.
  std::optional<FolderRecord> folder;
  // What SaveItem sets on the record, put back when the commit fails after it.
  const uint32_t number = FRecord.Number;
  const double created = FRecord.CreationTime, modified = FRecord.LastModificationTime;
  // The checks, the time stamp and the record in one write transaction: the
  // file is locked once for the whole save.
  try {
    s.InTransaction(true, [&] {
      folder = s.Folder(FRecord.Folder);
      if (!folder) throw ComError(MAPI_E_NOT_FOUND, "The folder of this item no longer exists.");
      if (!isNew) {
        ItemRecord current;
        if (!s.LoadItem(FRecord.Number, current)) throw ComError(MAPI_E_OBJECT_DELETED, kItemGone);
        // Another handle or program may have saved the item since this one read it; raising here
        // keeps its changes from being overwritten. The tolerance of 1e-9 days is about 0.09
        // milliseconds and only absorbs rounding.
        if (std::fabs(current.LastModificationTime - FLoadedTime) > 1e-9)
          throw ComError(MAPI_E_OBJECT_CHANGED, "The operation cannot be performed because the message has been changed.");
        // The folder in the store wins over the one remembered by the handle, so saving does not
        // pull an item back to an older folder.
        FRecord.Folder = current.Folder;
      }
      // Runs only while FileAs is empty, so a chosen value is never replaced. "Lopez" and "Anna"
      // give "Lopez, Anna"; one name alone stands without a comma. Without either, the full name
      // is tried before the company.
      if (FKind->Class == olContact && GetProp("FileAs").ToWide().empty()) {
        // Outlook files a contact under "Last, First", else its company.
        std::u16string last = GetProp("LastName").ToWide(), first = GetProp("FirstName").ToWide();
        std::u16string fileAs = JoinNonEmpty({last, first}, u", ");
        if (fileAs.empty()) fileAs = GetProp("FullName").ToWide();
        if (fileAs.empty()) fileAs = GetProp("CompanyName").ToWide();
        if (!fileAs.empty()) FRecord.Props["FileAs"] = Variant(fileAs);
      }
      if (FRecord.Recurring && FKind->Class == olAppointment) {
        // The series starts on its first occurrence.
        std::vector<int32_t> first = ExpandRecurrence(FRecord.Rule, 1);
        double start = GetProp("Start").ToDate();
        if (!first.empty() && start != kNoDate) {
          // The shift is a whole number of days, so the time of day stays, and End moves by the
          // same amount to keep the length. With a Start of 45000.375 and a first date of 45002,
          // the shift is 2 and Start becomes 45002.375. This also moves a series whose rule was
          // changed after Start was set.
          double shift = first.front() - std::floor(start + 1e-9);
          if (shift != 0) {
            FRecord.Props["Start"] = Variant::Date(start + shift);
            FRecord.Props["End"] = Variant::Date(GetProp("End").ToDate() + shift);
          }
        }
      }
      s.SaveItem(FRecord, m.NextStamp(s));
    });
  } catch (...) {
    FRecord.Number = number;
    FRecord.CreationTime = created;
    FRecord.LastModificationTime = modified;
    throw;
  }
  // Takes over the stamp just written; with the old one, the next Save through this handle would
  // be refused as a conflict with its own change.
  FLoadedTime = FRecord.LastModificationTime;
  FDirty = false;
  // Listeners are told only after the commit, so they never hear of an item whose save failed.
  if (isNew) {
    m.NotifyItemAdded(s, FRecord.Folder, FRecord.Number, &FRecord);
    m.NotifyFolderChanged(s, folder->Parent, folder->Number);
  } else {
    m.NotifyItemChanged(s, FRecord.Folder, FRecord.Number, &FRecord);
  }
}

// Deletes in two stages: an item goes to Deleted Items first, and is removed for good when it is
// deleted from there or from one of its subfolders.
void OutlookItem::Delete() {
  CheckAlive();
  if (FMaster) {
    DeleteOccurrence();
    return;
  }
  if (!FRecord.Number) {  // never saved: nothing to remove
    FGone = true;
    return;
  }
  Model& m = Model::Instance();
  std::lock_guard<std::recursive_mutex> lock(m.Lock());
  StoreFile& s = StoreOrFail(FStoreId);
  ItemRecord current;
  // The stored record is read again because the item may have changed folders since this handle
  // was loaded; that folder decides between moving and removing.
  if (!s.LoadItem(FRecord.Number, current)) throw ComError(MAPI_E_OBJECT_DELETED, kItemGone);
  // Taken while the item still exists under this number, because EntryID goes on returning it
  // afterwards.
  const std::string oldId = s.EntryIDOf(FRecord.Number);
  const uint32_t folder = current.Folder;
  const uint32_t deleted = s.FolderByRole(olFolderDeletedItems);
  auto parentOf = [&](uint32_t f) {
    auto r = s.Folder(f);
    return r ? r->Parent : 0u;
  };
  // A store without a Deleted Items folder gives 0 here, and the item is then removed at once.
  if (!deleted || s.IsInside(folder, deleted)) {
    s.DeleteItem(FRecord.Number);
    m.NotifyItemRemoved(s, folder);
    m.NotifyFolderChanged(s, parentOf(folder), folder);
  } else {
    uint32_t moved = s.MoveItem(FRecord.Number, deleted);
    m.NotifyItemRemoved(s, folder);
    m.NotifyFolderChanged(s, parentOf(folder), folder);
    m.NotifyItemAdded(s, deleted, moved);
    m.NotifyFolderChanged(s, parentOf(deleted), deleted);
  }
  // Set only after the store calls have succeeded, so a failed delete leaves the handle usable.
  FGone = true;
  FGoneEntryId = oldId;
}

// On a real move this handle becomes unusable and the caller gets a new one for the item in its
// new place.
ComPtr<IDispatch> OutlookItem::MoveTo(const std::string& storeId, uint32_t folder) {
  CheckAlive();
  if (FMaster) throw ComError(E_FAIL, "An occurrence of a recurring series cannot be moved.");
  Model& m = Model::Instance();
  std::lock_guard<std::recursive_mutex> lock(m.Lock());
  StoreFile& target = StoreOrFail(storeId);
  if (!target.Folder(folder)) throw ComError(MAPI_E_NOT_FOUND, "The destination folder no longer exists.");
  if (Dirty()) Save();  // Outlook saves pending changes before it moves the item
  StoreFile& s = StoreOrFail(FStoreId);
  // Read after the save above, which may have given the item its number and refreshed its folder
  // from the store.
  const uint32_t from = FRecord.Folder;
  auto parentOf = [](StoreFile& st, uint32_t f) {
    auto r = st.Folder(f);
    return r ? r->Parent : 0u;
  };
  // Moving to the same folder changes nothing and returns this very handle, still alive. Adopt
  // takes over a reference without counting it, hence the AddRef before it.
  if (&target == &s && from == folder) {
    AddRef();
    return ComPtr<IDispatch>::Adopt(this);
  }
  const std::string oldId = s.EntryIDOf(FRecord.Number);
  uint32_t number = 0;
  if (&target == &s) {
    number = s.MoveItem(FRecord.Number, folder);
  } else {
    ItemRecord copy;
    s.LoadItem(FRecord.Number, copy);
    // A number of 0 marks the copy as a new item. SaveItem fills in the number it gets in the
    // target store, which is read back below.
    copy.Number = 0;
    copy.Folder = folder;
    target.SaveItem(copy, m.NextStamp(target));
    number = copy.Number;
    // The source is removed only after the copy has been saved, so an error while writing to the
    // target leaves the original in place.
    s.DeleteItem(FRecord.Number);
  }
  m.NotifyItemRemoved(s, from);
  m.NotifyFolderChanged(s, parentOf(s, from), from);
  m.NotifyItemAdded(target, folder, number);
  m.NotifyFolderChanged(target, parentOf(target, folder), folder);
  FGone = true;
  FGoneEntryId = oldId;
  return OpenItem(target.StoreID(), number);
}

// ---- recurrence -------------------------------------------------------------------------------------
int32_t OutlookItem::RuleStartDate() {
  double d = kNoDate;
  if (FKind->Class == olTask) {
    d = GetProp("StartDate").ToDate();
    if (d == kNoDate) d = GetProp("DueDate").ToDate();
  } else if (FindProp(*FKind, "Start")) {
    d = GetProp("Start").ToDate();
  }
  if (d == kNoDate) d = Model::Instance().Now();
  return static_cast<int32_t>(std::floor(d + 1e-9));
}

// Asking for the rule is enough to make an item recurring: the first call creates a weekly rule
// starting on the item's own date. Occurrences pass the call on, so a change made through the
// reference affects the whole series.
RecurrenceRule& OutlookItem::EnsureRule() {
  CheckAlive();
  if (FMaster) return FMaster->EnsureRule();
  if (FKind->Class != olAppointment && FKind->Class != olTask)
    throw ComError(DISP_E_UNKNOWNNAME);
  FDirty = true;  // the caller may change the rule through the reference
  if (!FRecord.Recurring) {
    FRecord.Rule = DefaultRuleFor(olRecursWeekly, RuleStartDate());
    FRecord.Recurring = true;
  }
  return FRecord.Rule;
}

void OutlookItem::SetRule(const RecurrenceRule& rule) {
  EnsureRule() = rule;
}

void OutlookItem::ClearRule() {
  CheckAlive();
  if (FMaster) throw ComError(E_FAIL, "An occurrence cannot clear its series' pattern.");
  FDirty = true;
  FRecord.Recurring = false;
  // Exceptions are tied to dates of the old series and mean nothing without a rule. The stored
  // item keeps its pattern until Save is called.
  FRecord.Exceptions.clear();
}

double OutlookItem::SeriesStartTime() {
  if (FMaster) return FMaster->SeriesStartTime();
  if (FKind->Class != olAppointment) return 0;
  double start = GetProp("Start").ToDate();
  // Keeps only the time of day: 45000.375 gives 0.375, which is 9:00. OccurrenceStart adds this to
  // a day number.
  return start - std::floor(start + 1e-9);
}

int OutlookItem::SeriesDuration() {
  if (FMaster) return FMaster->SeriesDuration();
  if (FKind->Class != olAppointment) return 0;
  return GetProp("Duration").ToInt();
}

double OutlookItem::OccurrenceStart(int32_t date) { return RoundToSecond(date + SeriesStartTime()); }

ComPtr<IDispatch> OutlookItem::GetOccurrence(double start) {
  CheckAlive();
  if (FMaster) return FMaster->GetOccurrence(start);
  if (FKind->Class != olAppointment) throw ComError(DISP_E_UNKNOWNNAME);
  if (!FRecord.Recurring || !FRecord.Number)
    throw ComError(MAPI_E_NOT_FOUND, kNoInstance);
  // The occurrence holds a counted reference to its series, which keeps the series alive after the
  // caller has released it.
  ComPtr<OutlookItem> self(this);
  // An exception moved to that time.
  for (const ExceptionRecord& e : FRecord.Exceptions) {
    if (e.Deleted) continue;
    auto it = e.Props.find("Start");
    // Exceptions are matched by their current start, within half a second. If the 9:00 occurrence
    // was moved to 11:00, asking for 11:00 finds it here. SaveOccurrence always stores Start, so
    // an exception that was edited but not moved is found too.
    if (it != e.Props.end() && std::fabs(it->second.ToDate() - start) < kSecond / 2) return ExceptionItem(e);
  }
  const int32_t date = static_cast<int32_t>(std::floor(start + 1e-9));
  if (IsOccurrenceDate(FRecord.Rule, date) && std::fabs(OccurrenceStart(date) - start) < kSecond / 2) {
    // The rule still yields this time, but an exception already stands for it. It was deleted or
    // moved elsewhere, so asking for the old 9:00 fails instead of returning a second copy.
    for (const ExceptionRecord& e : FRecord.Exceptions)
      if (std::fabs(e.OriginalDate - start) < kSecond / 2) throw ComError(MAPI_E_NOT_FOUND, kNoInstance);
    auto occ = ComPtr<OutlookItem>::Adopt(new OutlookItem(FStoreId, FRecord, *FKind));
    occ->MakeOccurrence(self, OccurrenceStart(date), nullptr);
    return occ;
  }
  throw ComError(MAPI_E_NOT_FOUND, kNoInstance);
}

ComPtr<IDispatch> OutlookItem::ExceptionItem(const ExceptionRecord& e) {
  CheckAlive();
  if (FMaster) return FMaster->ExceptionItem(e);
  if (e.Deleted) throw ComError(MAPI_E_NOT_FOUND, kNoInstance);
  auto occ = ComPtr<OutlookItem>::Adopt(new OutlookItem(FStoreId, FRecord, *FKind));
  // Built from the original date, not the moved one, because that date ties the item to its place
  // in the series.
  occ->MakeOccurrence(ComPtr<OutlookItem>(this), e.OriginalDate, &e);
  return occ;
}

// Turns a full copy of the series record into a single appointment. FMaster has to be set first,
// because the duration is read through it.
void OutlookItem::MakeOccurrence(ComPtr<OutlookItem> master, double originalStart, const ExceptionRecord* e) {
  FMaster = std::move(master);
  // Stays fixed when the user changes Start later, so saving or deleting still finds the right
  // exception.
  FOriginalStart = originalStart;
  FRecord.Recurring = false;
  FRecord.Exceptions.clear();
  const int minutes = FMaster->SeriesDuration();
  FRecord.Props["Start"] = Variant::Date(originalStart);
  FRecord.Props["End"] = Variant::Date(RoundToSecond(originalStart + minutes * kMinute));
  // Applied last, so that an exception's own Start and End replace the regular times set above.
  if (e)
    for (const auto& [k, v] : e->Props) FRecord.Props[k] = v;
}

void OutlookItem::SaveOccurrence() {
  ExceptionRecord e;
  e.OriginalDate = FOriginalStart;
  const PropMap& base = FMaster->Record().Props;
  // Only what differs from the series is stored, so later changes to the series still reach
  // untouched properties. Start and End are always kept, because GetOccurrence finds exceptions by
  // their Start.
  for (const auto& [k, v] : FRecord.Props) {
    auto it = base.find(k);
    if (SameText(k, "Start") || SameText(k, "End") || it == base.end() || !(it->second == v)) e.Props[k] = v;
  }
  auto& list = FMaster->Record().Exceptions;
  // Drops an earlier exception for the same original start, so that each occurrence has at most
  // one entry and saving twice does not add a second.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ExceptionRecord& x) { return std::fabs(x.OriginalDate - FOriginalStart) < kSecond / 2; }),
             list.end());
  list.push_back(std::move(e));
  std::sort(list.begin(), list.end(),
            [](const ExceptionRecord& a, const ExceptionRecord& b) { return a.OriginalDate < b.OriginalDate; });
  FMaster->Save();
}

void OutlookItem::DeleteOccurrence() {
  ExceptionRecord e;
  e.OriginalDate = FOriginalStart;
  // The rule would go on producing this date, so the deletion is recorded as a marker in the
  // exception list. GetOccurrence skips it in its first search and then raises when it meets it at
  // the original time.
  e.Deleted = true;
  auto& list = FMaster->Record().Exceptions;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ExceptionRecord& x) { return std::fabs(x.OriginalDate - FOriginalStart) < kSecond / 2; }),
             list.end());
  list.push_back(std::move(e));
  std::sort(list.begin(), list.end(),
            [](const ExceptionRecord& a, const ExceptionRecord& b) { return a.OriginalDate < b.OriginalDate; });
  FMaster->Save();
  // Comes after the series has been saved, so the occurrence stays usable if that save raises.
  FGone = true;
  FGoneEntryId = FMaster->EntryID();
}

// ---- members -------------------------------------------------------------------------------------------
struct ItemMembers {
  // The cast is unchecked. It holds because these tables are handed out by OutlookItem::Table and
  // so are used with items.
  static OutlookItem& Self(DispatchObject& o) { return static_cast<OutlookItem&>(o); }
  static ComPtr<OutlookItem> Ref(DispatchObject& o) { return ComPtr<OutlookItem>(&Self(o)); }

  static void Prop(DispatchTable& t, const std::string& name, bool writable = true) {
    DispatchTable::Member m;
    m.Name = name;
    // The name is captured by value, since the table outlives the string passed in. Without a Put
    // the property is read-only.
    m.Get = [name](DispatchObject& o, CallArgs&) { return Self(o).GetProp(name); };
    if (writable) m.Put = [name](DispatchObject& o, CallArgs&, const Variant& v) { Self(o).SetProp(name, v); };
    t.Add(std::move(m));
  }
  static void Get(DispatchTable& t, const std::string& name, std::function<Variant(OutlookItem&, CallArgs&)> f,
                  bool method = false) {
    DispatchTable::Member m;
    m.Name = name;
    m.IsMethod = method;
    m.Get = [f](DispatchObject& o, CallArgs& a) { return f(Self(o), a); };
    t.Add(std::move(m));
  }

  static DispatchTable Build(const ItemKind& kind) {
    DispatchTable t;
    OlObject::AddCommon(t);
    for (const PropDef& p : kind.Props) Prop(t, p.Name);
    Get(t, "EntryID", [](OutlookItem& i, CallArgs&) { return Variant(i.EntryID()); });
    {
      // The message class is a field of the record and not an entry in Props, so it needs a getter
      // and setter of its own.
      DispatchTable::Member m;
      m.Name = "MessageClass";
      m.Get = [](DispatchObject& o, CallArgs&) {
        Self(o).CheckAlive();
        return Variant(Self(o).Record().MessageClass);
      };
      m.Put = [](DispatchObject& o, CallArgs&, const Variant& v) {
        Self(o).CheckAlive();
        Self(o).Record().MessageClass = v.ToUTF8();
      };
      t.Add(std::move(m));
    }
    Get(t, "CreationTime", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      return Variant::Date(i.IsSaved() ? i.Record().CreationTime : kNoDate);
    });
    Get(t, "LastModificationTime", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      return Variant::Date(i.IsSaved() ? i.Record().LastModificationTime : kNoDate);
    });
    Get(t, "Saved", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      return Variant(i.IsSaved());
    });
    Get(t, "Size", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      // Counts the encoded properties plus the raw bytes of the attachments; recipients, members
      // and exceptions are not included.
      size_t n = EncodeProps(i.Record().Props).size();
      for (const auto& a : i.Record().Attachments) n += a.Data.size();
      return Variant(static_cast<int>(n));
    });
    Get(t, "Attachments", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      return Variant(NewAttachments(ComPtr<OutlookItem>(&i)));
    });
    Get(t, "MAPIOBJECT", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      return Variant::Unknown(static_cast<IDispatch*>(&i));
    });
    Get(t, "Save", [](OutlookItem& i, CallArgs&) {
      i.Save();
      return Variant();
    }, true);
    Get(t, "Delete", [](OutlookItem& i, CallArgs&) {
      i.Delete();
      return Variant();
    }, true);
    Get(t, "Move", [](OutlookItem& i, CallArgs& a) {
      ComPtr<IDispatch> d = a[0].ToDispatch();
      // The destination is checked by interface before its IDs are read, so another object that
      // happens to have an EntryID is refused as an invalid argument.
      ComPtr<IUnknown> f = QueryAs<IUnknown>(d.Get(), IID_QZOutlookFolder);
      if (!f) throw ComError(E_INVALIDARG, "The destination is not a folder.");
      Variant storeId = OleGet(d.Get(), "StoreID");
      Variant entryId = OleGet(d.Get(), "EntryID");
      uint32_t number = 0;
      StoreFile* s = Model::Instance().StoreOfEntry(entryId.ToUTF8(), number);
      if (!s) throw ComError(MAPI_E_NOT_FOUND, "The destination folder no longer exists.");
      return Variant(i.MoveTo(storeId.ToUTF8(), number));
    }, true);
    Get(t, "SaveAs", [](OutlookItem& i, CallArgs& a) {
      i.CheckAlive();
      std::string path = a[0].ToUTF8();
      int format = a.Has(1) ? a[1].ToInt() : olMSG;
      std::string data = RenderItem(i.Kind().Class, i.Record().MessageClass, i.Record().Props, format);
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << data;
      // Flushing before the test brings out write errors, such as a full disk, that would
      // otherwise stay hidden in the buffer until the stream closes.
      f.flush();
      if (!f) throw ComError(STG_E_ACCESSDENIED, "Cannot save the file " + path + ".");
      return Variant();
    }, true);
    Get(t, "Close", [](OutlookItem& i, CallArgs& a) {
      // 0 = save, 1 = discard, 2 = prompt (answered "save" here).
      int mode = a.Has(0) ? a[0].ToInt() : 1;
      // Without an argument the mode is 1, so a plain Close writes nothing.
      if (mode != 1) i.Save();
      return Variant();
    }, true);
    Get(t, "Display", [](OutlookItem& i, CallArgs&) {
      i.CheckAlive();
      // The inspector is opened by entry ID, which an item gets only when it is saved.
      if (!i.IsSaved()) i.Save();
      UserOpenInspector(i.EntryID());
      return Variant();
    }, true);

    const int cls = kind.Class;
    if (cls == olAppointment || cls == olJournal) Prop(t, "Duration");
    if (cls == olAppointment || cls == olTask) {
      Get(t, "IsRecurring", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        // An occurrence has its own Recurring flag switched off by MakeOccurrence, so it has to be
        // recognised separately.
        return Variant(i.IsOccurrence() || i.Record().Recurring);
      });
      Get(t, "GetRecurrencePattern", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        // Merely fetching the pattern makes a single item recurring; callers who only want to know
        // should read IsRecurring.
        i.EnsureRule();
        return Variant(NewRecurrencePattern(ComPtr<OutlookItem>(&i)));
      }, true);
      Get(t, "ClearRecurrencePattern", [](OutlookItem& i, CallArgs&) {
        i.ClearRule();
        return Variant();
      }, true);
      Get(t, "Recipients", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        return Variant(NewRecipients(ComPtr<OutlookItem>(&i)));
      });
    }
    if (cls == olAppointment)
      Get(t, "RecurrenceState", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        if (i.IsOccurrence()) {
          // An occurrence with values of its own is an exception.
          return Variant(i.Record().Props == i.FMaster->Record().Props ? olApptOccurrence : olApptException);
        }
        return Variant(i.Record().Recurring ? olApptMaster : olApptNotRecurring);
      });
    if (cls == olTask)
      Get(t, "MarkComplete", [](OutlookItem& i, CallArgs&) {
        // Goes through SetProp so that status, percentage and completion date are set along with
        // the flag.
        i.SetProp("Complete", Variant(true));
        return Variant();
      }, true);
    if (cls == olMail)
      Get(t, "Recipients", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        return Variant(NewRecipients(ComPtr<OutlookItem>(&i)));
      });
    if (cls == olNote) Prop(t, "Subject", false);
    if (cls == olContact)
      for (const char* n : {"FullName", "HomeAddress", "BusinessAddress", "OtherAddress"}) Prop(t, n);
    if (cls == olContact) Prop(t, "MailingAddress", false);
    if (cls == olDistributionList) {
      Prop(t, "DLName");
      Get(t, "MemberCount", [](OutlookItem& i, CallArgs&) {
        i.CheckAlive();
        return Variant(static_cast<int>(i.Record().Members.size()));
      });
      Get(t, "GetMember", [](OutlookItem& i, CallArgs& a) {
        i.CheckAlive();
        int n = a[0].ToInt();
        // Members are counted from 1. The test for n below 1 must come before the cast, which
        // would turn a negative number into a huge index.
        if (n < 1 || static_cast<size_t>(n) > i.Record().Members.size()) throw ComError(DISP_E_BADINDEX);
        return Variant(NewRecipient(ComPtr<OutlookItem>(&i), static_cast<size_t>(n), true));
      }, true);
      // Name and address are read by name from the object passed in, and copied, so later changes
      // to that object do not affect the list.
      auto addMember = [](OutlookItem& i, const Variant& r) {
        MemberRecord m;
        m.Name = r.Get("Name").ToWide();
        m.Address = r.Get("Address").ToWide();
        m.AddressType = u"SMTP";
        i.Record().Members.push_back(std::move(m));
      };
      Get(t, "AddMember", [addMember](OutlookItem& i, CallArgs& a) {
        i.CheckAlive();
        addMember(i, a[0]);
        return Variant();
      }, true);
      Get(t, "AddMembers", [addMember](OutlookItem& i, CallArgs& a) {
        i.CheckAlive();
        int n = a[0].Get("Count").ToInt();
        for (int k = 1; k <= n; ++k) addMember(i, a[0].Get("Item", {Variant(k)}));
        return Variant();
      }, true);
      Get(t, "RemoveMember", [](OutlookItem& i, CallArgs& a) {
        i.CheckAlive();
        std::u16string addr = a[0].Get("Address").ToWide();
        auto& ms = i.Record().Members;
        // The address must match exactly, including letter case, and only the first match is
        // removed, so a duplicate entry stays.
        auto it = std::find_if(ms.begin(), ms.end(), [&](const MemberRecord& m) { return m.Address == addr; });
        if (it == ms.end()) throw ComError(MAPI_E_NOT_FOUND, "The member is not in the list.");
        ms.erase(it);
        return Variant();
      }, true);
    }
    return t;
  }
};

const DispatchTable& OutlookItem::Table() const {
  // The tables are built once, on first use, and shared by the items of each class. They are never
  // freed, so an item released late during shutdown can still use its table.
  static const std::map<int, DispatchTable>* tables = [] {
    auto* m = new std::map<int, DispatchTable>;
    for (const ItemKind* k : AllKinds()) (*m)[k->Class] = ItemMembers::Build(*k);
    return m;
  }();
  return tables->at(FKind->Class);
}

}  // namespace qz::platform::outlook
