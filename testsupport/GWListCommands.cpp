/*
 * Lists the folders, events and contacts of a session's group, and lets a test change the same
 * items without sending commands. For item lists, ListAnswer splits the requested field names, has
 * Row pick the values of each item and puts the id column in front. GWOtherClient finds its group
 * by id inside WithStore on each call, and its additions and changes set the edit counter that the
 * lists report, which is how a reader can notice them.
 */
#include "testsupport/GWListCommands.h"

#include <set>

#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }
GWAnswer Refuse(const std::string& why) { return GWAnswer{"<error code='550'>" + why + "</error>", true, nullptr}; }

const char* const DefaultFolders[] = {"Events", "Tasks", "Journal", "Notes", "Contacts"};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The names of a ","-separated field list, trimmed, empty ones dropped.
std::vector<std::string> FieldNames(const std::string& list) {
  std::vector<std::string> names;
  size_t pos = 0;
  // The bound includes size() so that the text after the last comma is handled too. For "A," the
  // second turn starts at 2, equal to the size, finds an empty name and drops it; pos then becomes
  // 3 and the loop ends.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string name = Trim(list.substr(pos, comma - pos));
    if (!name.empty()) names.push_back(name);
    pos = comma + 1;
  }
  return names;
}

// One list row of an item: its id, then each asked field.
template <class Item>
std::vector<std::string> Row(const Item& item, const std::vector<std::string>& names, const char* counterName,
                             const char* className) {
  std::vector<std::string> row{item.ID};
  for (const std::string& n : names) {
    // Tested before the stored fields, so a field a client stored under the counter's name never
    // hides the real counter.
    if (SameText(n, counterName)) {
      row.push_back(std::to_string(item.EditCounter));
    } else if (SameText(n, className) && !item.Class.empty() &&
               !(item.Class == "C" && item.Fields.Get(n) == "L")) {
      // The closing command's class wins (a changed occurrence is closed
      // with "O"), except that a list is closed with "C" like a contact.
      row.push_back(item.Class);
    } else {
      // The class column also ends up here when Class is empty, or when Class is "C" over a stored
      // "L", which then shows as "L".
      row.push_back(item.Fields.Get(n));
    }
  }
  return row;
}

template <class Item>
GWAnswer ListAnswer(const std::map<std::string, Item>& items, const GWCommand& cmd, const char* idName,
                    const char* counterName, const char* className) {
  std::vector<std::string> names = FieldNames(cmd.Params[2]);
  std::vector<std::vector<std::string>> rows;
  // The map yields its keys in text order, so a key "E10" comes before "E9".
  for (const auto& [id, item] : items) rows.push_back(Row(item, names, counterName, className));
  // Added only after the rows are built: Row puts the id in front by itself, and an id name
  // already in the list would give each row one value too many.
  names.insert(names.begin(), idName);
  return Value(TableText(names, rows));
}

void SetFields(GWFields& fields, const GWOtherClient::Pairs& pairs) {
  for (const auto& [n, v] : pairs) fields.Set(n, v);
}

}  // namespace

void RegisterListCommands(GWDispatcher& d) {
  d.Register("getfolderlist", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    std::set<std::string, CaseLess> seen;
    std::vector<std::vector<std::string>> rows;
    auto add = [&](const std::string& path) {
      if (seen.insert(path).second) rows.push_back({path});
    };
    // The default folders go in first, so a group folder whose path CaseLess treats as equal to
    // one of them is left out and the default spelling stays.
    for (const char* name : DefaultFolders) add(name);
    for (const GWFolder& f : g->Folders) add(f.Path);
    return Value(TableText({"FDR_ID"}, rows));
  });
  d.Register("geteventlist", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    return ListAnswer(g->Events, cmd, "EVN_ID", "Evn_EditCounter", "EvnClass");
  });
  d.Register("getcontactlist", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    return ListAnswer(g->Contacts, cmd, "ITM_ID", "Itm_EditCounter", "ItmClass");
  });
}

// ---- the other client ---------------------------------------------------------------------------------
std::string GWOtherClient::AddEvent(const Pairs& Fields) {
  // The return type is spelled out because the empty literal and the string id would otherwise
  // deduce different types.
  return FServer.WithStore([&](GWStore& s) -> std::string {
    GWGroup* g = s.FindGroup(FGroupID);
    if (!g) return "";
    const std::string id = s.NewID("E");
    GWEvent& e = g->Events[id];
    e.ID = id;
    e.EditCounter = 1;
    SetFields(e.Fields, Fields);
    return id;
  });
}

std::string GWOtherClient::AddContact(const Pairs& Fields) {
  return FServer.WithStore([&](GWStore& s) -> std::string {
    GWGroup* g = s.FindGroup(FGroupID);
    if (!g) return "";
    const std::string id = s.NewID("C");
    GWContact& c = g->Contacts[id];
    c.ID = id;
    c.EditCounter = 1;
    SetFields(c.Fields, Fields);
    return id;
  });
}

// Looks among the events first and among the contacts only if none matches. The counter rises once
// per call, however many fields are given: three fields on an item at 4 leave it at 5, and so does
// an empty list.
bool GWOtherClient::Change(const std::string& ID, const Pairs& Fields) {
  return FServer.WithStore([&](GWStore& s) {
    GWGroup* g = s.FindGroup(FGroupID);
    if (!g) return false;
    if (auto e = g->Events.find(ID); e != g->Events.end()) {
      SetFields(e->second.Fields, Fields);
      ++e->second.EditCounter;
      return true;
    }
    if (auto c = g->Contacts.find(ID); c != g->Contacts.end()) {
      SetFields(c->second.Fields, Fields);
      ++c->second.EditCounter;
      return true;
    }
    return false;
  });
}

bool GWOtherClient::Move(const std::string& ID, const std::string& Path) {
  // Only finds out which folder field applies. Change enters the store again on its own, so an id
  // that is unknown, or gone by then, makes Move return false.
  const bool event = FServer.WithStore([&](GWStore& s) {
    GWGroup* g = s.FindGroup(FGroupID);
    return g && g->Events.count(ID) != 0;
  });
  return Change(ID, {{event ? "EvnFolder" : "ItmFolder", Path}});
}

bool GWOtherClient::Delete(const std::string& ID) {
  return FServer.WithStore([&](GWStore& s) {
    GWGroup* g = s.FindGroup(FGroupID);
    if (!g) return false;
    if (auto e = g->Events.find(ID); e != g->Events.end()) {
      // Copied, not referenced, because erasing the event destroys its string while the id is
      // still needed below.
      const std::string recurrence = e->second.RecurrenceID;
      g->Events.erase(e);
      // Without this check an empty id would equal the empty ExceptionOf of ordinary events and
      // erase them all. With an id, the changed occurrences tied to that recurrence go together
      // with the event.
      if (!recurrence.empty()) {
        std::erase_if(g->Events, [&](const auto& entry) { return entry.second.ExceptionOf == recurrence; });
        g->Recurrences.erase(recurrence);
      }
      return true;
    }
    return g->Contacts.erase(ID) != 0;
  });
}

// An unknown group also gives -1, which no counter that starts at 1 and rises can be mistaken for.
int32_t GWOtherClient::EditCounter(const std::string& ID) {
  return FServer.WithStore([&](GWStore& s) {
    GWGroup* g = s.FindGroup(FGroupID);
    if (!g) return -1;
    if (auto e = g->Events.find(ID); e != g->Events.end()) return e->second.EditCounter;
    if (auto c = g->Contacts.find(ID); c != g->Contacts.end()) return c->second.EditCounter;
    return -1;
  });
}

}  // namespace qz::gwserver
