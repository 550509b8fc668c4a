/*
 * Answers a client's reads of contacts, event sub-records and attachments from the store, and
 * fills those sub-records from text lines. A request first has its session resolved to a group by
 * OnGroup, and for event commands its event found by OnEvent; the handler then wraps records as
 * Row entries, which RowsTable lays out under one header. LoadItemRecords writes the same group
 * data the handlers read. Groups, events and contacts must therefore be in the store before it
 * runs, and a recurrence or location must be there before an exception or phone line names it.
 */
#include "testsupport/GWItemReadCommands.h"

#include <sstream>
#include <vector>

#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }

// ---- tables ----------------------------------------------------------------------------------------
// One record: values of the leading fields, then its stored fields.
struct Row {
  // Matched by position with the leading names given to RowsTable, so both lists need the same
  // length or the columns shift.
  std::vector<std::string> Leading;
  // Not owned: the fields must outlive the Row, so callers point at store records or at locals
  // that live until the table is built.
  const GWFields* Fields;
};

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (SameText(n, name)) return true;
  return false;
}

// Header: the leading names, the standard names, then every other stored
// field name in the order first met; the trailing names last.
std::string RowsTable(const std::vector<std::string>& leading, const std::vector<std::string>& standard,
                      const std::vector<Row>& rows, const std::vector<std::string>& trailing = {}) {
  std::vector<std::string> names = leading;
  for (const auto& n : standard) names.push_back(n);
  std::vector<std::string> extra;
  // All rows are scanned before any line is written, because a field found only in the last record
  // still needs a column in every line. With standard names PhnType and PhnNumber, one record
  // holding PhnType and X and another holding Y and X give the header PhnType, PhnNumber, X, Y.
  for (const Row& r : rows)
    for (const auto& [n, v] : r.Fields->Items())
      if (!Listed(names, n) && !Listed(extra, n) && !Listed(trailing, n)) extra.push_back(n);
  for (const auto& n : extra) names.push_back(n);
  for (const auto& n : trailing) names.push_back(n);
  std::vector<std::vector<std::string>> values;
  for (const Row& r : rows) {
    std::vector<std::string> line = r.Leading;
    // Starts after the leading names, whose values were copied from the row already. Each line
    // gets one value per header name, so records with different fields still line up.
    for (size_t i = leading.size(); i < names.size(); ++i) line.push_back(r.Fields->Get(names[i]));
    values.push_back(std::move(line));
  }
  return TableText(names, values);
}

std::string RecordsTable(const std::vector<std::string>& standard, const std::vector<GWFields>& records) {
  std::vector<Row> rows;
  // Binds by reference so that the stored address is that of the caller's element; a copy made per
  // turn would leave the pointer dangling.
  for (const auto& f : records) rows.push_back({{}, &f});
  return RowsTable({}, standard, rows);
}

const std::vector<std::string> kReminderFields = {"RmnDaysBefore", "RmnHoursBefore", "RmnMinutesBefore",
                                                  "RmnActionType"};
const std::vector<std::string> kRecurrenceFields = {
    "RcrDayRepetition",  "RcrDayOfWeekNumber",   "RcrWeekRepetition", "RcrWeekOfMonthNumber", "RcrMonthRepetition",
    "RcrMonthOfYearNumber", "RcrYearRepetition", "RcrEndDate",        "RcrCount"};
const std::vector<std::string> kExceptionFields = {"ExpDate", "ExpEvnID"};
const std::vector<std::string> kAttendeeFields = {"CntEmail", "CntContactName", "CntRole", "CntStatus"};
const std::vector<std::string> kLocationFields = {"LctType",    "LctWebPage", "LctEmail1", "LctEmail2",
                                                  "LctEmail3",  "LctCity",    "LctCountry", "LctZIP",
                                                  "LctState",   "LctStreet",  "LctSelected", "LctDescription"};
const std::vector<std::string> kPhoneFields = {"PhnType", "PhnNumber"};
const std::vector<std::string> kAttachmentFields = {"AttName", "AttDesc", "AttType", "AttSize", "AttTime"};

// ---- lookups ---------------------------------------------------------------------------------------------
GWEvent* FindEvent(GWGroup& g, const std::string& id) {
  auto it = g.Events.find(id);
  return it == g.Events.end() ? nullptr : &it->second;
}

GWContact* FindContact(GWGroup& g, const std::string& id) {
  auto it = g.Contacts.find(id);
  return it == g.Contacts.end() ? nullptr : &it->second;
}

GWRecurrence* FindRecurrence(GWGroup& g, const std::string& id) {
  auto it = g.Recurrences.find(id);
  // An event without a recurrence passes an empty id here, which must give null and not whatever
  // might be stored under an empty key.
  return id.empty() || it == g.Recurrences.end() ? nullptr : &it->second;
}

// Searches the locations of all contacts in the group, since the phone commands name a location
// without its contact. The first match wins. The pointer leads into a vector, so it must not be
// kept across an insertion into that contact's Locations.
GWLocation* FindLocation(GWGroup& g, const std::string& id) {
  for (auto& [cid, c] : g.Contacts)
    for (auto& l : c.Locations)
      if (l.ID == id) return &l;
  return nullptr;
}

// An event's recurrence id: set by the store, or given among its fields.
std::string RecurrenceOf(const GWEvent& e) {
  return e.RecurrenceID.empty() ? e.Fields.Get("EVNRCR_ID") : e.RecurrenceID;
}

std::vector<GWAttachment>* AttachmentsOf(GWGroup& g, const std::string& id) {
  // Events are tried first, so an id present in both maps means the event.
  if (GWEvent* e = FindEvent(g, id)) return &e->Attachments;
  if (GWContact* c = FindContact(g, id)) return &c->Attachments;
  return nullptr;
}

// ---- handlers -------------------------------------------------------------------------------------------
GWAnswer Refuse(const std::string& why) { return GWAnswer{"<error code='550'>" + why + "</error>", true, nullptr}; }

// Registers a command whose handler needs the session's group (unless
// KeepExisting and the command has a handler already).
template <class F>
void OnGroup(GWDispatcher& d, const char* name, F f, bool KeepExisting = false) {
  if (KeepExisting && d.Has(name)) return;
  // The handler is copied into the stored function because it is called long after this
  // registration returns. The lambda's return type is deduced from both returns, so each handler
  // must return a GWAnswer exactly.
  d.Register(name, [f](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    return f(*g, cmd);
  });
}

// Registers a command about one event (P2) of the session's group.
template <class F>
void OnEvent(GWDispatcher& d, const char* name, F f, bool KeepExisting = false) {
  // Builds on OnGroup, so a bad session is refused before the event id is looked at.
  OnGroup(
      d, name,
      [f](GWGroup& g, const GWCommand& cmd) {
        GWEvent* e = FindEvent(g, cmd.Params[1]);
        if (!e) return Refuse("unknown event " + cmd.Params[1]);
        return f(g, *e, cmd);
      },
      KeepExisting);
}

}  // namespace

void RegisterItemReadCommands(GWDispatcher& d) {
  OnGroup(d, "getcontactinfo", [](GWGroup& g, const GWCommand& cmd) {
    GWContact* c = FindContact(g, cmd.Params[1]);
    if (!c) return Refuse("unknown contact " + cmd.Params[1]);
    // Works on a copy, so the counter is added to the answer without becoming a stored field of
    // the contact. Naming it as trailing in RowsTable keeps it out of the extra names and puts it
    // in the last column.
    GWFields fields = c->Fields;
    fields.Set("Itm_EditCounter", std::to_string(c->EditCounter));
    return Value(RowsTable({"ITM_ID"}, {}, {{{c->ID}, &fields}}, {"Itm_EditCounter"}));
  });
  OnEvent(d, "geteventreminders", [](GWGroup&, GWEvent& e, const GWCommand&) {
    return Value(RecordsTable(kReminderFields, e.Reminders));
  });
  OnEvent(d, "geteventnotetext", [](GWGroup&, GWEvent& e, const GWCommand&) { return Value(e.NoteText); });
  OnEvent(d, "geteventrecurrence", [](GWGroup& g, GWEvent& e, const GWCommand&) {
    std::vector<Row> rows;
    // With no recurrence found, rows stays empty and the client gets the header alone instead of
    // an error.
    if (GWRecurrence* r = FindRecurrence(g, RecurrenceOf(e))) rows.push_back({{r->ID}, &r->Fields});
    return Value(RowsTable({"RCR_ID"}, kRecurrenceFields, rows));
  });
  OnEvent(d, "geteventcontacts", [](GWGroup&, GWEvent& e, const GWCommand&) {
    return Value(RecordsTable(kAttendeeFields, e.Attendees));
  });
  OnGroup(d, "getcontactlocations", [](GWGroup& g, const GWCommand& cmd) {
    GWContact* c = FindContact(g, cmd.Params[1]);
    if (!c) return Refuse("unknown contact " + cmd.Params[1]);
    std::vector<Row> rows;
    for (const auto& l : c->Locations) rows.push_back({{l.ID}, &l.Fields});
    return Value(RowsTable({"LCT_ID"}, kLocationFields, rows));
  });
  OnGroup(d, "getcontactlocationphones", [](GWGroup& g, const GWCommand& cmd) {
    GWLocation* l = FindLocation(g, cmd.Params[1]);
    if (!l) return Refuse("unknown location " + cmd.Params[1]);
    return Value(RecordsTable(kPhoneFields, l->Phones));
  });
  OnGroup(d, "getcontactcertificate", [](GWGroup& g, const GWCommand& cmd) {
    GWContact* c = FindContact(g, cmd.Params[1]);
    if (!c) return Refuse("unknown contact " + cmd.Params[1]);
    return Value(c->Certificate);
  });
  OnGroup(d, "getattachmentlist", [](GWGroup& g, const GWCommand& cmd) {
    auto* list = AttachmentsOf(g, cmd.Params[1]);
    if (!list) return Refuse("unknown item " + cmd.Params[1]);
    std::vector<GWFields> records;
    for (const auto& a : *list) {
      // The computed size goes into a copy, leaving the stored attachment as it was. A stored
      // AttSize wins even if it differs from the data; without one, 5 bytes of data give "5".
      GWFields f = a.Fields;
      if (!f.Has("AttSize")) f.Set("AttSize", std::to_string(a.Data.size()));
      records.push_back(std::move(f));
    }
    return Value(RecordsTable(kAttachmentFields, records));
  });
  OnGroup(d, "getattachment", [](GWGroup& g, const GWCommand& cmd) {
    auto* list = AttachmentsOf(g, cmd.Params[1]);
    if (!list) return Refuse("unknown item " + cmd.Params[1]);
    // If several attachments share the name, the first in stored order is returned.
    for (const auto& a : *list)
      if (a.Fields.Get("AttName") == cmd.Params[2]) return Value(a.Data);
    return Refuse("unknown attachment " + cmd.Params[2]);
  });
}

// ---- data-file lines ---------------------------------------------------------------------------------------
namespace {

// Cuts the next blank-separated word off the front of rest, so the order of calls decides which
// word is which. From "  a b" it returns "a" and leaves "b"; when only blanks remain it returns an
// empty string and clears rest.
std::string Word(std::string& rest) {
  size_t b = rest.find_first_not_of(' ');
  if (b == std::string::npos) {
    rest.clear();
    return "";
  }
  size_t e = rest.find(' ', b);
  std::string w = rest.substr(b, e == std::string::npos ? std::string::npos : e - b);
  rest = e == std::string::npos ? "" : rest.substr(e + 1);
  return w;
}

GWFields Pairs(const std::string& text) {
  GWFields f;
  f.SetPairs(text);
  return f;
}

}  // namespace

// Applies each line as it is read. When a line fails, the records of the lines before it stay in
// the store and the lines after it are not looked at.
bool LoadItemRecords(GWStore& store, const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the '\r' of a CRLF line ending in place, and it would otherwise become part
    // of the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string rest = line;
    const std::string key = Word(rest);
    // Returns false itself, so a failing branch can set the error and leave the loader in one
    // statement.
    auto bad = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    static const char* const kKeys[] = {"reminder",  "attendee", "notetext",    "recurrence", "exception",
                                        "location",  "phone",    "certificate", "attachment"};
    bool ours = false;
    for (const char* k : kKeys) ours = ours || key == k;
    // This test comes before the group lookup, so lines meant for another reader cannot fail here.
    // Blank and "#" lines drop out the same way, as their first word matches no key.
    if (!ours) continue;
    const std::string gid = Word(rest);
    GWGroup* g = store.FindGroup(gid);
    if (!g) return bad("unknown group " + gid);
    const std::string id = Word(rest);
    if (key == "reminder" || key == "attendee" || key == "notetext") {
      GWEvent* e = FindEvent(*g, id);
      if (!e) return bad("unknown event " + id);
      if (key == "reminder") e->Reminders.push_back(Pairs(Word(rest)));
      if (key == "attendee") e->Attendees.push_back(Pairs(Word(rest)));
      // Replaces the text, so the last notetext line for an event counts, while reminder and
      // attendee lines add up.
      if (key == "notetext") e->NoteText = UrlDecode(Word(rest));
    } else if (key == "recurrence") {
      GWEvent* e = FindEvent(*g, id);
      if (!e) return bad("unknown event " + id);
      const std::string rid = Word(rest);
      if (rid.empty()) return bad("recurrence needs an ID");
      // Creates the entry or reuses the one with this id. A repeated line replaces the fields but
      // keeps exceptions loaded earlier.
      GWRecurrence& r = g->Recurrences[rid];
      r.ID = rid;
      r.EventID = id;
      r.Fields = Pairs(Word(rest));
      // The link is held on both sides: the event's id here is what geteventrecurrence follows to
      // reach the entry.
      e->RecurrenceID = rid;
    } else if (key == "exception") {
      GWRecurrence* r = FindRecurrence(*g, id);
      if (!r) return bad("unknown recurrence " + id);
      r->Exceptions.push_back(Pairs(Word(rest)));
    } else if (key == "location") {
      GWContact* c = FindContact(*g, id);
      if (!c) return bad("unknown contact " + id);
      GWLocation l;
      l.ID = Word(rest);
      l.Fields = Pairs(Word(rest));
      // May move the contact's other locations in memory. That does no harm here, because a phone
      // line looks its location up afresh.
      c->Locations.push_back(std::move(l));
    } else if (key == "phone") {
      GWLocation* l = FindLocation(*g, id);
      if (!l) return bad("unknown location " + id);
      l->Phones.push_back(Pairs(Word(rest)));
    } else if (key == "certificate") {
      GWContact* c = FindContact(*g, id);
      if (!c) return bad("unknown contact " + id);
      c->Certificate = UrlDecode(Word(rest));
    } else {  // attachment
      auto* list = AttachmentsOf(*g, id);
      if (!list) return bad("unknown item " + id);
      GWAttachment a;
      // The pairs word must be taken before the data word, as each Word call consumes its part of
      // the line.
      a.Fields = Pairs(Word(rest));
      a.Data = UrlDecode(Word(rest));
      list->push_back(std::move(a));
    }
  }
  return true;
}

}  // namespace qz::gwserver
