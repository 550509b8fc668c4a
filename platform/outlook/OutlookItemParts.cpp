// The parts of an item the object model hands out beside the item itself:
// its recurrence pattern and the pattern's exceptions, its recipients and its
// attachments. Each part is a handle onto the item object (never onto the
// store): reads and writes go to the item's in-memory record and reach the
// store only when the item is saved. Recipients and attachments are named by
// their 1-based position in the item's list, so a handle whose entry was
// removed fails, and the entries behind it shift down by one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/outlook/OutlookObjects.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {

// Serves the COM automation objects for an item's recurrence, exceptions, recipients and
// attachments. A call enters through PartObject::Invoke, which takes the model's lock, and is
// routed by the object's dispatch table to a private getter, setter or method. Handles that work
// on the live item check that it is still alive and then fetch the record or list entry afresh on
// each call, so several handles onto one item see each other's changes. Exception and AddressEntry
// differ: they carry copies of what they describe. The recurrence pattern has no times of its own
// and moves the master's Start and End instead. The text and date helpers on top are shared by
// these classes.
constexpr int olAddressEntry = 8;  // Class of an AddressEntry
constexpr double kNoEndDate = 949997.0;  // 4500-12-31, PatternEndDate of a series that never ends
// Bounds that WholeDay accepts, both included, as day counts from 1899-12-30, which is day 0.
constexpr int32_t kFirstDate = -693593;   // 0001-01-01
constexpr int32_t kLastDate = 2958465;    // 9999-12-31

// ---- dates and times --------------------------------------------------------------------------
// TDateTime keeps the sign on the day only: -1.25 is 1899-12-29 06:00.
double DatePart(double dt) { return std::trunc(dt); }

// The time of day, rounded to the second.
double TimePart(double dt) {
  // The fraction is negative for dates before day 0, so its absolute value is taken: -1.25 gives
  // 0.25 * 86400 = 21600 seconds, which is 06:00.
  double seconds = std::round(std::fabs(dt - std::trunc(dt)) * 86400.0);
  // A time within half a second of midnight rounds up to 86400. It wraps to 0 so that the result
  // stays below 1 and can't add a day when Combine puts it back on a date.
  if (seconds >= 86400.0) seconds = 0;
  return seconds / 86400.0;
}

// Joins what DatePart and TimePart took apart. On a negative day the time has to move away from
// zero: day -1 and time 0.25 give -1.25, while adding them would give -0.75, a time on another
// day.
double Combine(double date, double time) { return date < 0 ? date - time : date + time; }

// Drops the time of day and checks the range before the cast to int32_t. Setters call it before
// they touch the rule, so a date out of range leaves the rule unchanged.
int32_t WholeDay(const Variant& v) {
  double d = DatePart(v.ToDate());
  if (d < kFirstDate || d > kLastDate) throw ComError(E_INVALIDARG);
  return static_cast<int32_t>(d);
}

// ---- texts ------------------------------------------------------------------------------------
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Cuts blanks at both ends and leaves inner ones. Text made only of blanks gives an empty string,
// because b then reaches e and the second loop doesn't run.
std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Removes one pair of matching quotes, single or double, and the blanks just inside them. Text
// with mismatched quotes is returned as it is.
std::u16string Unquote(const std::u16string& s) {
  // The length check keeps a lone quote character, which is both front and back, from being taken
  // for a pair.
  if (s.size() >= 2 && (s.front() == u'"' || s.front() == u'\'') && s.back() == s.front())
    return Trim(s.substr(1, s.size() - 2));
  return s;
}

// Letter case folded for the scripts names are usually written in (Latin,
// Greek, Cyrillic).
char16_t FoldCase(char16_t c) {
  // Upper and lower case lie 0x20 apart in these ranges. 0xD7 is the multiplication sign and 0x3A2
  // is unassigned, so neither has a lower case form at that distance.
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return static_cast<char16_t>(c + 0x20);
  // The Cyrillic letters in front of the main alphabet lie 0x50 from their lower case: 0x401
  // becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);
  // The capital of 0xFF sits outside Latin-1, so no offset rule covers it. The range test below
  // would also pair it wrongly with 0x179.
  if (c == 0x178) return 0xFF;
  // The excluded code points have no partner right beside them, such as the dotted and dotless i,
  // so adding 1 would turn them into a different letter.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: upper case on even code points up to U+0137,
    // on odd ones from U+0139 to U+0148 and U+0179 to U+017E, even again between.
    bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // True only for the upper case half of a pair. 0x100 is even in an even-upper run and becomes
    // 0x101; 0x141 is odd in an odd-upper run and becomes 0x142; 0x101 and 0x142 stay as they are.
    if ((c % 2 == 1) == oddUpper) return static_cast<char16_t>(c + 1);
  }
  // Characters of other scripts, digits and signs come back unchanged, so they match only
  // themselves.
  return c;
}

// Folding maps one code unit to one code unit, so names of different length can't match and are
// turned away first. Blanks count: nothing is trimmed here.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// The last component of a file path.
std::u16string LastComponent(const std::u16string& path) {
  // Only the forward slash separates components. A path without one is returned whole, and a path
  // that ends in one gives an empty name.
  size_t slash = path.find_last_of(u'/');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// A 1-based position argument checked against a list's size.
size_t Position(const Variant& v, size_t count) {
  int32_t i = v.ToInt();
  // The lower bound is tested first, so the cast to the unsigned type only sees positive values.
  // With an empty list no position passes.
  if (i < 1 || static_cast<size_t>(i) > count) throw ComError(DISP_E_BADINDEX);
  return static_cast<size_t>(i);
}

// ---- files --------------------------------------------------------------------------------------
bool ReadWholeFile(const std::string& path, std::string& out) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path by returning false instead of
  // throwing. Directories are turned away here too, before a stream is opened on them.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads the bytes unchanged up to the end of the file. An empty file is a success and leaves out
  // empty.
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces whatever the file held before. False means that the path was empty or that opening,
// writing or closing failed.
bool WriteWholeFile(const std::string& path, const std::string& data) {
  if (path.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so it has to come before the state is tested. Otherwise an
  // error that only shows at the flush, such as a full disk, would pass as success.
  out.close();
  return !out.fail();
}

// ---- the common base --------------------------------------------------------------------------------
// Every part reads and writes its item's record under the model's lock, as
// the item's own members do.
class PartObject : public OlObject {
 public:
  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override {
    // Held until the member has returned, so references into the item's lists stay usable while a
    // member works with them. The mutex is recursive because a member may reach other code that
    // takes the same lock on this thread, where a plain mutex would deadlock.
    std::lock_guard<std::recursive_mutex> lock(Model::Instance().Lock());
    return OlObject::Invoke(id, flags, args, result, excep);
  }
};

// ---- RecurrencePattern --------------------------------------------------------------------------------
class RecurrencePatternObject final : public PartObject {
 public:
  // Keeps only the master item. The rule itself stays with the master, so pattern handles made
  // separately for one series all edit the same rule.
  explicit RecurrencePatternObject(ComPtr<OutlookItem> master) : FMaster(std::move(master)) {}
  std::string TypeName() const override { return "RecurrencePattern"; }
  int ObjectClass() const override { return olRecurrencePattern; }
  Variant ParentObject() override { return Variant(FMaster); }

 protected:
  const DispatchTable& Table() const override {
    using P = RecurrencePatternObject;
    // Built once, on first use, and shared by all instances of the class. It holds pointers to
    // members and no object state. The other classes here build their tables the same way.
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("RecurrenceType", &P::GetRecurrenceType, &P::SetRecurrenceType)
          .Prop<P>("Interval", &P::GetInterval, &P::SetInterval)
          .Prop<P>("DayOfWeekMask", &P::GetDayOfWeekMask, &P::SetDayOfWeekMask)
          .Prop<P>("DayOfMonth", &P::GetDayOfMonth, &P::SetDayOfMonth)
          .Prop<P>("MonthOfYear", &P::GetMonthOfYear, &P::SetMonthOfYear)
          .Prop<P>("Instance", &P::GetInstance, &P::SetInstance)
          .Prop<P>("PatternStartDate", &P::GetPatternStartDate, &P::SetPatternStartDate)
          .Prop<P>("PatternEndDate", &P::GetPatternEndDate, &P::SetPatternEndDate)
          .Prop<P>("NoEndDate", &P::GetNoEndDate, &P::SetNoEndDate)
          .Prop<P>("Occurrences", &P::GetOccurrences, &P::SetOccurrences)
          .Prop<P>("StartTime", &P::GetStartTime, &P::SetStartTime)
          .Prop<P>("EndTime", &P::GetEndTime, &P::SetEndTime)
          .Prop<P>("Duration", &P::GetDuration, &P::SetDuration)
          .Prop<P>("Exceptions", &P::GetExceptions)
          .Method<P>("GetOccurrence", &P::GetOccurrence);
      return t;
    }();
    return table;
  }

 private:
  // The single way to the rule for getters and setters. The reference points into the master's own
  // data, so an assignment through it changes the series directly.
  RecurrenceRule& Rule() {
    FMaster->CheckAlive();
    return FMaster->EnsureRule();
  }

  Variant Field(int RecurrenceRule::*field) { return Rule().*field; }
  // Converts and checks the value before it fetches the rule, so a failed conversion or a value
  // outside low to high, both included, changes nothing.
  void SetField(int RecurrenceRule::*field, const Variant& v, int low, int high) {
    int32_t n = v.ToInt();
    if (n < low || n > high) throw ComError(E_INVALIDARG);
    Rule().*field = n;
  }

  Variant GetRecurrenceType() { return Field(&RecurrenceRule::RecurrenceType); }
  void SetRecurrenceType(const Variant& v) {
    int32_t type = v.ToInt();
    if (type != olRecursDaily && type != olRecursWeekly && type != olRecursMonthly && type != olRecursMonthNth &&
        type != olRecursYearly && type != olRecursYearNth)
      throw ComError(E_INVALIDARG);
    RecurrenceRule& r = Rule();
    // Starts from a complete default rule for the new type, so that no interval, mask or day of
    // the old type lingers. Only how the series ends is carried over below. A script therefore has
    // to set RecurrenceType before Interval, DayOfWeekMask and the like, even when it assigns the
    // type the series already has.
    RecurrenceRule fresh = DefaultRuleFor(type, r.PatternStartDate);
    fresh.End = r.End;
    fresh.PatternEndDate = r.PatternEndDate;
    fresh.Occurrences = r.Occurrences;
    r = fresh;
  }
  Variant GetInterval() { return Field(&RecurrenceRule::Interval); }
  void SetInterval(const Variant& v) { SetField(&RecurrenceRule::Interval, v, 1, INT32_MAX); }
  Variant GetDayOfWeekMask() { return Field(&RecurrenceRule::DayOfWeekMask); }
  // The mask is a bit set of the seven weekdays: 1 is a single day and 127 is all seven. Zero is
  // refused, as it would name no day at all.
  void SetDayOfWeekMask(const Variant& v) { SetField(&RecurrenceRule::DayOfWeekMask, v, 1, 127); }
  Variant GetDayOfMonth() { return Field(&RecurrenceRule::DayOfMonth); }
  void SetDayOfMonth(const Variant& v) { SetField(&RecurrenceRule::DayOfMonth, v, 1, 31); }
  Variant GetMonthOfYear() { return Field(&RecurrenceRule::MonthOfYear); }
  void SetMonthOfYear(const Variant& v) { SetField(&RecurrenceRule::MonthOfYear, v, 1, 12); }
  Variant GetInstance() { return Field(&RecurrenceRule::Instance); }
  void SetInstance(const Variant& v) { SetField(&RecurrenceRule::Instance, v, 1, 5); }

  Variant GetPatternStartDate() { return Variant::Date(Rule().PatternStartDate); }
  void SetPatternStartDate(const Variant& v) {
    int32_t day = WholeDay(v);
    // Leaves the way the series ends alone. With an end by count, the end date follows the new
    // start, as GetPatternEndDate works it out from the rule.
    Rule().PatternStartDate = day;
  }

  Variant GetPatternEndDate() {
    const RecurrenceRule& r = Rule();
    // The stored PatternEndDate counts only when the series ends by date. In the other cases it
    // may hold an earlier value, so the answer is a fixed far date or is worked out from the rule.
    switch (r.End) {
      case RecurrenceEnd::None: return Variant::Date(kNoEndDate);
      case RecurrenceEnd::ByDate: return Variant::Date(r.PatternEndDate);
      case RecurrenceEnd::ByCount: return Variant::Date(LastOccurrenceDate(r));
    }
    return Variant::Date(kNoEndDate);
  }
  void SetPatternEndDate(const Variant& v) {
    int32_t day = WholeDay(v);
    RecurrenceRule& r = Rule();
    // Setting an end date switches the series to end by date. A count set earlier stays in the
    // record but is no longer used.
    r.End = RecurrenceEnd::ByDate;
    r.PatternEndDate = day;
  }

  Variant GetNoEndDate() { return Rule().End == RecurrenceEnd::None; }
  void SetNoEndDate(const Variant& v) {
    bool noEnd = v.ToBool();
    RecurrenceRule& r = Rule();
    if (noEnd) {
      r.End = RecurrenceEnd::None;
    } else if (r.End == RecurrenceEnd::None) {
      r.End = RecurrenceEnd::ByCount;
      r.Occurrences = 10;
    }
  }

  Variant GetOccurrences() {
    const RecurrenceRule& r = Rule();
    // The mirror of GetPatternEndDate: the stored count is used when the series ends by count, and
    // the count is worked out when it ends by date. An endless series reports 0, a value
    // SetOccurrences refuses.
    switch (r.End) {
      case RecurrenceEnd::None: return 0;
      case RecurrenceEnd::ByCount: return r.Occurrences;
      case RecurrenceEnd::ByDate: return CountOccurrences(r);
    }
    return 0;
  }
  void SetOccurrences(const Variant& v) {
    int32_t n = v.ToInt();
    if (n < 1) throw ComError(E_INVALIDARG);
    RecurrenceRule& r = Rule();
    // The last of Occurrences, PatternEndDate and NoEndDate set to true decides how the series
    // ends, as each of them switches End.
    r.End = RecurrenceEnd::ByCount;
    r.Occurrences = n;
  }

  // The master's Start; its date stays when the times change.
  double MasterStart() {
    FMaster->CheckAlive();
    return FMaster->GetProp("Start").ToDate();
  }
  // Writes End after Start, so the End given here is the final one whatever setting Start does to
  // it. Going through SetProp leaves the change to the item's own property handling.
  void MoveMaster(double start, double end) {
    FMaster->SetProp("Start", Variant::Date(start));
    FMaster->SetProp("End", Variant::Date(end));
  }

  Variant GetStartTime() {
    FMaster->CheckAlive();
    return Variant::Date(FMaster->SeriesStartTime());
  }
  // Moves the start within its day and keeps the length. For a start of 45000.375 (09:00) and 30
  // minutes, setting 10:30 gives a start of 45000.4375 and an end 30 / 1440 of a day later. A date
  // in the argument is ignored.
  void SetStartTime(const Variant& v) {
    double time = TimePart(v.ToDate());
    double start = Combine(DatePart(MasterStart()), time);
    // Read before the master is moved, because the length to keep is the one from before the
    // change.
    int minutes = FMaster->SeriesDuration();
    MoveMaster(start, start + minutes / 1440.0);
  }
  Variant GetEndTime() {
    FMaster->CheckAlive();
    // TimePart drops the day when the occurrence runs past midnight: 23:30 plus 60 minutes gives
    // 00:30.
    return Variant::Date(TimePart(FMaster->SeriesStartTime() + FMaster->SeriesDuration() / 1440.0));
  }
  // An end time before the start time ends the occurrence on the next day.
  void SetEndTime(const Variant& v) {
    double start = MasterStart();
    double span = TimePart(v.ToDate()) - TimePart(start);
    // For a start at 22:00 and an end at 01:00 the difference is -0.875 day, which becomes 0.125,
    // or three hours. Equal times give a span of 0, not a full day.
    if (span < 0) span += 1.0;
    MoveMaster(start, start + span);
  }
  Variant GetDuration() {
    FMaster->CheckAlive();
    return FMaster->SeriesDuration();
  }
  // Keeps the start and moves the end; 1440 is the number of minutes in a day. Zero is allowed and
  // makes start and end equal.
  void SetDuration(const Variant& v) {
    int32_t minutes = v.ToInt();
    if (minutes < 0) throw ComError(E_INVALIDARG);
    double start = MasterStart();
    MoveMaster(start, start + minutes / 1440.0);
  }

  // Makes a new collection handle on each call. It reads the master's record when used, so it also
  // shows exceptions that arise later.
  Variant GetExceptions() {
    FMaster->CheckAlive();
    return Variant(NewExceptions(FMaster));
  }
  // The argument is the start of the wanted occurrence. Finding it, and what happens if there is
  // none, is left to the master.
  Variant GetOccurrence(CallArgs& a) {
    double start = a[0].ToDate();
    FMaster->CheckAlive();
    return Variant(FMaster->GetOccurrence(start));
  }

  ComPtr<OutlookItem> FMaster;
};

// ---- Exceptions, Exception ------------------------------------------------------------------------------
// One changed or deleted occurrence, as it was when the handle was made.
class ExceptionObject final : public PartObject {
 public:
  // Takes its own copy of the record, so the handle stays on the same occurrence when the master's
  // exception list changes. OriginalDate and Deleted are answered from this copy without asking
  // the master.
  ExceptionObject(ComPtr<OutlookItem> master, ExceptionRecord record)
      : FMaster(std::move(master)), FRecord(std::move(record)) {}
  std::string TypeName() const override { return "Exception"; }
  int ObjectClass() const override { return olException; }
  Variant ParentObject() override { return Variant(FMaster); }

 protected:
  const DispatchTable& Table() const override {
    using P = ExceptionObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("OriginalDate", &P::GetOriginalDate)
          .Prop<P>("Deleted", &P::GetDeleted)
          .Prop<P>("AppointmentItem", &P::GetAppointmentItem);
      return t;
    }();
    return table;
  }

 private:
  Variant GetOriginalDate() { return Variant::Date(FRecord.OriginalDate); }
  Variant GetDeleted() { return FRecord.Deleted; }
  Variant GetAppointmentItem() {
    // A deleted occurrence has a date but no item to return, so scripts have to test Deleted
    // before they ask for AppointmentItem.
    if (FRecord.Deleted)
      throw ComError(MAPI_E_NOT_FOUND,
                     "You changed one of the recurrences of this item, and this instance no longer exists.");
    FMaster->CheckAlive();
    return Variant(FMaster->ExceptionItem(FRecord));
  }

  ComPtr<OutlookItem> FMaster;
  ExceptionRecord FRecord;
};

// Shows the master's exceptions in date order, whatever order the record keeps them in. Position 1
// is the earliest original date.
class ExceptionsObject final : public PartObject {
 public:
  explicit ExceptionsObject(ComPtr<OutlookItem> master) : FMaster(std::move(master)) {}
  std::string TypeName() const override { return "Exceptions"; }
  int ObjectClass() const override { return olExceptions; }
  Variant ParentObject() override { return Variant(NewRecurrencePattern(FMaster)); }

 protected:
  const DispatchTable& Table() const override {
    using P = ExceptionsObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("Count", &P::GetCount).IndexedProp<P>("Item", &P::GetItem);
      return t;
    }();
    return table;
  }

 private:
  std::vector<ExceptionRecord> Sorted() {
    FMaster->CheckAlive();
    // A copy is sorted, so reading the collection doesn't reorder the item's record. With records
    // stored for days 45010 and 45003, Item(1) is the one for 45003.
    std::vector<ExceptionRecord> list = FMaster->Record().Exceptions;
    // The stable sort keeps records with the same date in stored order, so a position means the
    // same entry from one call to the next while the record is unchanged.
    std::stable_sort(list.begin(), list.end(),
                     [](const ExceptionRecord& a, const ExceptionRecord& b) { return a.OriginalDate < b.OriginalDate; });
    return list;
  }

  Variant GetCount() {
    FMaster->CheckAlive();
    return static_cast<int>(FMaster->Record().Exceptions.size());
  }
  Variant GetItem(CallArgs& a) {
    std::vector<ExceptionRecord> list = Sorted();
    size_t i = Position(a[0], list.size());
    // The record can be moved out because the list is this call's own copy. Position has already
    // shown that i is at least 1, so i - 1 is a valid index.
    ComPtr<IDispatch> e = ComPtr<IDispatch>::Adopt(new ExceptionObject(FMaster, std::move(list[i - 1])));
    return Variant(e);
  }

  ComPtr<OutlookItem> FMaster;
};

// ---- Recipients, Recipient, AddressEntry ----------------------------------------------------------------
class AddressEntryObject final : public PartObject {
 public:
  // Holds only texts and no link to the item, so it keeps answering with the values it was made
  // with after the recipient is changed or removed.
  AddressEntryObject(std::u16string name, std::u16string address, std::u16string type)
      : FName(std::move(name)), FAddress(std::move(address)), FType(std::move(type)) {}
  std::string TypeName() const override { return "AddressEntry"; }
  int ObjectClass() const override { return olAddressEntry; }

 protected:
  const DispatchTable& Table() const override {
    using P = AddressEntryObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("Name", &P::GetName).Prop<P>("Address", &P::GetAddress).Prop<P>("Type", &P::GetType);
      return t;
    }();
    return table;
  }

 private:
  Variant GetName() { return FName; }
  Variant GetAddress() { return FAddress; }
  Variant GetType() { return FType; }

  std::u16string FName, FAddress, FType;
};

// Whether a recipient can be resolved, and its address once it is.
bool ResolveRecord(RecipientRecord& r) {
  // Looks for an address in the name only when none is known, so an address already there isn't
  // overwritten.
  if (r.Address.empty() && r.Name.find(u'@') != std::u16string::npos) {
    std::u16string name;
    // The name that SplitAddress finds goes into a local and is dropped, so the recipient keeps
    // its name as entered. Only the address is taken over.
    SplitAddress(r.Name, name, r.Address);
  }
  // Resolved is only ever set here and not cleared. A plain name without an address stays
  // unresolved unless the record was already marked.
  if (!r.Address.empty()) r.Resolved = true;
  return r.Resolved;
}

class RecipientObject final : public PartObject {
 public:
  // The index is 1-based and isn't checked here but at each access. The member flag chooses the
  // list it refers to: the members of a distribution list or the item's recipients.
  RecipientObject(ComPtr<OutlookItem> item, size_t index, bool member)
      : FItem(std::move(item)), FIndex(index), FMember(member) {}
  std::string TypeName() const override { return "Recipient"; }
  int ObjectClass() const override { return olRecipient; }
  Variant ParentObject() override { return Variant(FItem); }

 protected:
  // A distribution list's member shows the same members, none of them writable.
  const DispatchTable& Table() const override {
    // Two tables, because the only difference is whether Type has a setter. They are static, so
    // each is built once and Table merely picks one.
    static const DispatchTable recipient = MakeTable(true);
    static const DispatchTable member = MakeTable(false);
    return FMember ? member : recipient;
  }

 private:
  static DispatchTable MakeTable(bool writable) {
    using P = RecipientObject;
    DispatchTable t;
    AddCommon(t);
    t.Prop<P>("Name", &P::GetName)
        .Prop<P>("Address", &P::GetAddress)
        .Prop<P>("Type", &P::GetType, writable ? &P::SetType : nullptr)
        .Prop<P>("MeetingResponseStatus", &P::GetMeetingResponseStatus)
        .Prop<P>("Resolved", &P::GetResolved)
        .Prop<P>("Index", &P::GetIndex)
        .Prop<P>("AddressEntry", &P::GetAddressEntry)
        .Prop<P>("EntryID", &P::GetEntryID)
        .Method<P>("Resolve", &P::Resolve)
        .Method<P>("Delete", &P::Delete);
    return t;
  }

  // Looks the entry up by position each time and holds no reference between calls, since adding or
  // removing entries can move the vector's storage. A position past the end means that the list
  // has become shorter.
  RecipientRecord& Recipient() {
    FItem->CheckAlive();
    std::vector<RecipientRecord>& list = FItem->Record().Recipients;
    if (FIndex < 1 || FIndex > list.size()) throw ComError(E_FAIL, "This recipient no longer exists.");
    return list[FIndex - 1];
  }
  MemberRecord& Member() {
    FItem->CheckAlive();
    std::vector<MemberRecord>& list = FItem->Record().Members;
    if (FIndex < 1 || FIndex > list.size()) throw ComError(E_FAIL, "This member no longer exists.");
    return list[FIndex - 1];
  }

  // Fails as the entry's other members do when the position is gone.
  void CheckEntry() {
    if (FMember)
      Member();
    else
      Recipient();
  }

  Variant GetName() { return FMember ? Member().Name : Recipient().Name; }
  Variant GetAddress() { return FMember ? Member().Address : Recipient().Address; }
  Variant GetType() {
    // Needed because a member's type is a constant: without the check a handle whose position is
    // gone would still answer. The same goes for the response status, Resolved and Index.
    CheckEntry();
    return FMember ? olRequired : Recipient().Type;
  }
  void SetType(const Variant& v) {
    int32_t type = v.ToInt();
    // A range test, with olOriginator and olResource as the lowest and highest types accepted.
    if (type < olOriginator || type > olResource) throw ComError(E_INVALIDARG);
    // Goes straight to the recipient list. Members don't get here, as their table has no setter
    // for Type.
    Recipient().Type = type;
  }
  Variant GetMeetingResponseStatus() {
    CheckEntry();
    return FMember ? 0 : Recipient().MeetingResponseStatus;
  }
  Variant GetResolved() {
    CheckEntry();
    return FMember ? true : Recipient().Resolved;
  }
  Variant GetIndex() {
    CheckEntry();
    return static_cast<int>(FIndex);
  }
  Variant GetAddressEntry() {
    ComPtr<IDispatch> entry;
    if (FMember) {
      const MemberRecord& m = Member();
      // A member record can name its own address type, and an empty one counts as SMTP. A
      // recipient record is always shown as SMTP.
      entry = ComPtr<IDispatch>::Adopt(
          new AddressEntryObject(m.Name, m.Address, m.AddressType.empty() ? u"SMTP" : m.AddressType));
    } else {
      const RecipientRecord& r = Recipient();
      entry = ComPtr<IDispatch>::Adopt(new AddressEntryObject(r.Name, r.Address, u"SMTP"));
    }
    return Variant(entry);
  }
  Variant GetEntryID() {
    CheckEntry();
    return Variant(u"");
  }
  Variant Resolve(CallArgs&) {
    CheckEntry();
    // A member counts as resolved without further work. For a recipient the call may fill in the
    // address and set Resolved in the item's record.
    return FMember ? true : ResolveRecord(Recipient());
  }
  Variant Delete(CallArgs&) {
    // Comes first, so a position that is gone is reported as such for members too, and so that the
    // erase below has a valid position. With three recipients, deleting at position 2 moves the
    // third to position 2, and a handle at position 3 then fails.
    CheckEntry();
    if (FMember) {
      throw ComError(MAPI_E_NO_SUPPORT, "A member of a distribution list is removed through the list.");
    }
    std::vector<RecipientRecord>& list = FItem->Record().Recipients;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(FIndex - 1));
    return Variant();
  }

  ComPtr<OutlookItem> FItem;
  size_t FIndex;
  bool FMember;
};

class RecipientsObject final : public PartObject {
 public:
  explicit RecipientsObject(ComPtr<OutlookItem> item) : FItem(std::move(item)) {}
  std::string TypeName() const override { return "Recipients"; }
  int ObjectClass() const override { return olRecipients; }
  Variant ParentObject() override { return Variant(FItem); }

 protected:
  const DispatchTable& Table() const override {
    using P = RecipientsObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("Count", &P::GetCount)
          .IndexedProp<P>("Item", &P::GetItem)
          .Method<P>("Add", &P::Add)
          .Method<P>("Remove", &P::Remove)
          .Method<P>("ResolveAll", &P::ResolveAll);
      return t;
    }();
    return table;
  }

 private:
  // Returns the item's own list, not a copy, so Add, Remove and ResolveAll change the record
  // directly.
  std::vector<RecipientRecord>& List() {
    FItem->CheckAlive();
    return FItem->Record().Recipients;
  }

  Variant GetCount() { return static_cast<int>(List().size()); }
  // By position, or by name (the first recipient of that name, letter case ignored).
  Variant GetItem(CallArgs& a) {
    const Variant& key = a[0];
    std::vector<RecipientRecord>& list = List();
    size_t index = 0;
    // The kind of the argument decides, not its content: the text "2" is looked up as a name,
    // while the number 2 is a position.
    if (key.IsText()) {
      const std::u16string name = key.ToWide();
      auto it = std::find_if(list.begin(), list.end(), [&](const RecipientRecord& r) { return SameName(r.Name, name); });
      if (it == list.end()) throw ComError(MAPI_E_NOT_FOUND);
      // Turns the iterator's 0-based distance into the 1-based position a recipient handle
      // expects.
      index = static_cast<size_t>(it - list.begin()) + 1;
    } else {
      index = Position(key, list.size());
    }
    return Variant(NewRecipient(FItem, index, false));
  }
  // Splits the text into name and address and appends it as a required recipient. Text made only
  // of blanks is refused. A recipient already in the list is added again, and Item by name then
  // finds the first one.
  Variant Add(CallArgs& a) {
    std::u16string text = Trim(a[0].ToWide());
    if (text.empty()) throw ComError(E_INVALIDARG);
    RecipientRecord r;
    SplitAddress(text, r.Name, r.Address);
    r.Type = olRequired;
    std::vector<RecipientRecord>& list = List();
    list.push_back(std::move(r));
    // The new entry is the last, so the size after the append is its 1-based position.
    return Variant(NewRecipient(FItem, list.size(), false));
  }
  Variant Remove(CallArgs& a) {
    std::vector<RecipientRecord>& list = List();
    size_t index = Position(a[0], list.size());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index - 1));
    return Variant();
  }
  Variant ResolveAll(CallArgs&) {
    bool all = true;
    // ResolveRecord stands on the left of the && so that it runs for each recipient. The other way
    // round, the first failure would stop the rest from being resolved. An empty list gives true.
    for (RecipientRecord& r : List()) all = ResolveRecord(r) && all;
    return all;
  }

  ComPtr<OutlookItem> FItem;
};

// ---- Attachments, Attachment ------------------------------------------------------------------------------
// The name an embedded item shows: a contact's FileAs, else the subject, else
// (notes) the first line of the body.
std::u16string EmbeddedName(OutlookItem& source) {
  const PropMap& props = source.Record().Props;
  // A property that is missing or isn't text counts as empty, so the next choice gets its turn.
  auto text = [&](const char* name) {
    auto it = props.find(name);
    return it == props.end() || !it->second.IsText() ? std::u16string() : it->second.ToWide();
  };
  std::u16string name = source.ObjectClass() == olContact ? text("FileAs") : text("Subject");
  // A contact without FileAs falls back to FullName before the body is tried.
  if (name.empty() && source.ObjectClass() == olContact) name = text("FullName");
  if (name.empty()) {
    std::u16string body = text("Body");
    // Without a line break the search gives npos, and the whole body is used. A body that starts
    // with a line break gives an empty name.
    name = Trim(body.substr(0, body.find_first_of(u"\r\n")));
  }
  return name;
}

class AttachmentObject final : public PartObject {
 public:
  AttachmentObject(ComPtr<OutlookItem> item, size_t index) : FItem(std::move(item)), FIndex(index) {}
  std::string TypeName() const override { return "Attachment"; }
  int ObjectClass() const override { return olAttachment; }
  Variant ParentObject() override { return Variant(FItem); }

 protected:
  const DispatchTable& Table() const override {
    using P = AttachmentObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("DisplayName", &P::GetDisplayName, &P::SetDisplayName)
          .Prop<P>("FileName", &P::GetFileName)
          .Prop<P>("PathName", &P::GetPathName)
          .Prop<P>("Type", &P::GetType)
          .Prop<P>("Index", &P::GetIndex)
          .Prop<P>("Position", &P::GetPosition, &P::SetPosition)
          .Prop<P>("Size", &P::GetSize)
          .Method<P>("SaveAsFile", &P::SaveAsFile)
          .Method<P>("Delete", &P::Delete);
      return t;
    }();
    return table;
  }

 private:
  // Checks the item and the position on each use, as the recipient handle does. The reference is
  // good only until the attachment list changes.
  AttachmentRecord& Attachment() {
    FItem->CheckAlive();
    std::vector<AttachmentRecord>& list = FItem->Record().Attachments;
    if (FIndex < 1 || FIndex > list.size()) throw ComError(E_FAIL, "This attachment no longer exists.");
    return list[FIndex - 1];
  }

  // What SaveAsFile writes; E_FAIL for a link.
  static std::string Content(const AttachmentRecord& a) {
    switch (a.Type) {
      case olByValue: return a.Data;
      case olEmbeddeditem:
      // An embedded item is held as properties, not as file bytes, so its message file is rendered
      // anew on each call.
      case olOLE: return RenderItem(a.EmbeddedClass, a.EmbeddedMessageClass, a.EmbeddedProps, olMSG);
      default: throw ComError(E_FAIL, "Outlook cannot do this action on this type of attachment.");
    }
  }

  Variant GetDisplayName() { return Attachment().DisplayName; }
  void SetDisplayName(const Variant& v) {
    std::u16string name = v.ToWide();
    Attachment().DisplayName = std::move(name);
  }
  Variant GetFileName() { return Attachment().FileName; }
  Variant GetPathName() { return Attachment().PathName; }
  Variant GetType() { return Attachment().Type; }
  Variant GetIndex() {
    // Called only for its check, so that a handle past the end of the list fails instead of
    // reporting its old position.
    Attachment();
    return static_cast<int>(FIndex);
  }
  Variant GetPosition() { return Attachment().Position; }
  void SetPosition(const Variant& v) {
    int32_t position = v.ToInt();
    if (position < 0) throw ComError(E_INVALIDARG);
    Attachment().Position = position;
  }
  Variant GetSize() {
    const AttachmentRecord& a = Attachment();
    // A link has to be answered before Content is called, which throws for it. For an embedded
    // item the size is that of the rendered message file, so asking for it costs a full rendering.
    if (a.Type == olByReference) return 0;
    // The result is an int, so a larger size is reported as INT32_MAX instead of overflowing.
    return static_cast<int>(std::min<size_t>(Content(a).size(), INT32_MAX));
  }
  Variant SaveAsFile(CallArgs& args) {
    const std::string path = args[0].ToUTF8();
    // Fetched before the file is opened. A link or a removed attachment thus fails before an
    // existing file at that path is emptied.
    const std::string data = Content(Attachment());
    if (!WriteWholeFile(path, data))
      throw ComError(STG_E_ACCESSDENIED, "Cannot save the attachment to " + path + ".");
    return Variant();
  }
  Variant Delete(CallArgs&) {
    // Shows that the position is valid, which the erase below relies on. Later attachments move
    // down by one.
    Attachment();
    std::vector<AttachmentRecord>& list = FItem->Record().Attachments;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(FIndex - 1));
    return Variant();
  }

  ComPtr<OutlookItem> FItem;
  size_t FIndex;
};

class AttachmentsObject final : public PartObject {
 public:
  explicit AttachmentsObject(ComPtr<OutlookItem> item) : FItem(std::move(item)) {}
  std::string TypeName() const override { return "Attachments"; }
  int ObjectClass() const override { return olAttachments; }
  Variant ParentObject() override { return Variant(FItem); }

 protected:
  const DispatchTable& Table() const override {
    using P = AttachmentsObject;
    static const DispatchTable table = [] {
      DispatchTable t;
      AddCommon(t);
      t.Prop<P>("Count", &P::GetCount)
          .IndexedProp<P>("Item", &P::GetItem)
          .Method<P>("Add", &P::Add)
          .Method<P>("Remove", &P::Remove);
      return t;
    }();
    return table;
  }

 private:
  std::vector<AttachmentRecord>& List() {
    FItem->CheckAlive();
    return FItem->Record().Attachments;
  }

  Variant GetCount() { return static_cast<int>(List().size()); }
  Variant GetItem(CallArgs& a) {
    size_t index = Position(a[0], List().size());
    return Variant(ComPtr<IDispatch>::Adopt(new AttachmentObject(FItem, index)));
  }

  // Add(Source, [Type], [Position], [DisplayName]). An item given as Source
  // without a type is embedded.
  Variant Add(CallArgs& a) {
    // An omitted argument becomes an empty Variant. Binding the temporary to a const reference
    // keeps it alive until the method ends.
    const Variant& source = a.Has(0) ? a[0] : Variant();
    int type = a.Has(1) ? a[1].ToInt() : olByValue;
    // Also applies when by-value is passed explicitly along with an object, since an object has no
    // file path to read.
    if (type == olByValue && source.IsObject()) type = olEmbeddeditem;
    AttachmentRecord r;
    r.Type = type;
    r.Position = a.Has(2) ? a[2].ToInt() : 0;
    std::u16string displayName = a.Has(3) ? a[3].ToWide() : std::u16string();
    switch (type) {
      case olByValue: {
        const std::u16string path = a[0].ToWide();
        if (!ReadWholeFile(WideToUtf8(path), r.Data))
          throw ComError(STG_E_FILENOTFOUND, "Cannot find this file. Verify the path and file name are correct.");
        // For "/tmp/a/report.txt" both the file name and, unless one was given, the display name
        // become "report.txt".
        r.FileName = LastComponent(path);
        r.DisplayName = displayName.empty() ? r.FileName : displayName;
        break;
      }
      case olByReference: {
        // Only the path is stored. The file isn't opened or looked for, and the whole path serves
        // as the display name if none was given.
        r.PathName = a[0].ToWide();
        r.DisplayName = displayName.empty() ? r.PathName : displayName;
        break;
      }
      case olEmbeddeditem:
      case olOLE: {
        ComPtr<OutlookItem> item = SourceItem(source);
        item->CheckAlive();
        ItemRecord& rec = item->Record();
        r.EmbeddedClass = item->ObjectClass();
        r.EmbeddedMessageClass = rec.MessageClass.empty() ? item->Kind().MessageClass : rec.MessageClass;
        // Copies the properties as they are now, unsaved changes included, so later edits to the
        // source item don't reach the attachment. The source's own recipients and attachments
        // aren't copied.
        r.EmbeddedProps = rec.Props;
        r.EmbeddedEntryID = item->EntryID();
        r.DisplayName = displayName.empty() ? EmbeddedName(*item) : displayName;
        break;
      }
      default: throw ComError(E_INVALIDARG);
    }
    // Fetched only once the record is complete, so a missing file, a bad type or a bad source
    // leaves the attachment list as it was.
    std::vector<AttachmentRecord>& list = List();
    list.push_back(std::move(r));
    return Variant(ComPtr<IDispatch>::Adopt(new AttachmentObject(FItem, list.size())));
  }

  // Turns the script's object into the item behind it and hands the caller a reference that it
  // owns. A value that isn't an object, a null object or an object of another kind gives
  // E_INVALIDARG.
  static ComPtr<OutlookItem> SourceItem(const Variant& source) {
    if (!source.IsObject()) throw ComError(E_INVALIDARG);
    ComPtr<IUnknown> unk = source.ToUnknown();
    void* out = nullptr;
    // Asking for this interface is how an item of this object model is told from a foreign object,
    // which makes the cast below valid. A successful QueryInterface has already added a reference,
    // so the result is adopted and not counted again.
    if (!unk || FAILED(unk->QueryInterface(IID_QZOutlookItem, &out)) || !out) throw ComError(E_INVALIDARG);
    // The item answers with its IDispatch face, which is the OutlookItem.
    return ComPtr<OutlookItem>::Adopt(static_cast<OutlookItem*>(static_cast<IDispatch*>(out)));
  }

  // Takes a position only, unlike the recipients' Item, which also takes a name.
  Variant Remove(CallArgs& a) {
    std::vector<AttachmentRecord>& list = List();
    size_t index = Position(a[0], list.size());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(index - 1));
    return Variant();
  }

  ComPtr<OutlookItem> FItem;
};

}  // namespace

// ---- factories ------------------------------------------------------------------------------------------
ComPtr<IDispatch> NewRecurrencePattern(ComPtr<OutlookItem> master) {
  return ComPtr<IDispatch>::Adopt(new RecurrencePatternObject(std::move(master)));
}

// The pattern's Exceptions and the collection's Parent each create the other through these
// factories, so neither class has to know the other's definition.
ComPtr<IDispatch> NewExceptions(ComPtr<OutlookItem> master) {
  return ComPtr<IDispatch>::Adopt(new ExceptionsObject(std::move(master)));
}

ComPtr<IDispatch> NewRecipients(ComPtr<OutlookItem> item) {
  return ComPtr<IDispatch>::Adopt(new RecipientsObject(std::move(item)));
}

// Called with member false by the Recipients collection. The index isn't checked here; a wrong one
// shows as an error when the handle is first used.
ComPtr<IDispatch> NewRecipient(ComPtr<OutlookItem> item, size_t index, bool member) {
  return ComPtr<IDispatch>::Adopt(new RecipientObject(std::move(item), index, member));
}

ComPtr<IDispatch> NewAttachments(ComPtr<OutlookItem> item) {
  return ComPtr<IDispatch>::Adopt(new AttachmentsObject(std::move(item)));
}

// Splits "Desk <a@b>" into the name "Desk" and the address "a@b". It works on a trimmed copy and
// sets both outputs on either path, so callers never see values left from before.
void SplitAddress(const std::u16string& text, std::u16string& name, std::u16string& address) {
  const std::u16string t = Trim(text);
  size_t open = t.rfind(u'<');
  // The last opening bracket counts, so a name may itself contain one. As the text ends in the
  // closing bracket, open is at most size - 2 and the length worked out below can't go under zero.
  if (open != std::u16string::npos && t.size() >= 2 && t.back() == u'>') {
    // In "Desk <a@b>" the bracket is at 5 and the size is 10, so 10 - 5 - 2 = 3 characters are
    // taken from position 6.
    address = Trim(t.substr(open + 1, t.size() - open - 2));
    name = Unquote(Trim(t.substr(0, open)));
    // A bare "<a@b>" has nothing in front of the bracket, so the address also serves as the name.
    if (name.empty()) name = address;
    return;
  }
  name = Unquote(t);
  // Without brackets, text that contains an @ is both name and address. Other text is only a name,
  // and the empty address leaves the recipient to be resolved by other means.
  address = name.find(u'@') != std::u16string::npos ? name : std::u16string();
}

}  // namespace qz::platform::outlook
