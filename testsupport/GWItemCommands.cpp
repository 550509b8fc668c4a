/*
 * Creates, changes, deletes and reads the events and contacts of the group whose session is in P1.
 * An item is built in steps: an info command answers with its id, later commands hang details on
 * that id, and an info command with a class can close it. OnEvent, OnContact and OnAttachments
 * share the lookup, the refusals and the edit counter; commands that need new ids or look up
 * something else do this themselves. An event and its recurrence name each other by id, and
 * changed occurrences are events that point to the recurrence through ExceptionOf.
 */
#include "testsupport/GWItemCommands.h"

#include <functional>
#include <map>
#include <type_traits>

#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }
GWAnswer Refuse(const std::string& why) { return GWAnswer{"<error code='550'>" + why + "</error>", true, nullptr}; }
GWAnswer Done() { return Value("1"); }

// An item id parameter: the id before any ";", and the letter of a
// ";CLASS=X" suffix.
void SplitItemID(const std::string& param, std::string& id, std::string& cls) {
  // "E7;CLASS=A" gives the id "E7" and the class "A". Without a ";" substr takes the whole text as
  // the id, and a suffix other than "CLASS=" leaves cls empty.
  size_t semi = param.find(';');
  id = param.substr(0, semi);
  cls.clear();
  if (semi == std::string::npos) return;
  const std::string rest = param.substr(semi + 1);
  if (rest.compare(0, 6, "CLASS=") == 0) cls = rest.substr(6);
}

GWEvent* FindEvent(GWGroup& g, const std::string& id) {
  // find is used because operator[] would add an empty event for an unknown id.
  auto it = g.Events.find(id);
  return it == g.Events.end() ? nullptr : &it->second;
}

GWContact* FindContact(GWGroup& g, const std::string& id) {
  auto it = g.Contacts.find(id);
  return it == g.Contacts.end() ? nullptr : &it->second;
}

GWRecurrence* FindRecurrence(GWGroup& g, const std::string& id) {
  auto it = g.Recurrences.find(id);
  return it == g.Recurrences.end() ? nullptr : &it->second;
}

// The location and the contact that holds it.
GWLocation* FindLocation(GWGroup& g, const std::string& id, GWContact*& owner) {
  for (auto& [cid, c] : g.Contacts)
    for (auto& l : c.Locations)
      if (l.ID == id) {
        owner = &c;
        return &l;
      }
  return nullptr;
}

// The event's recurrence goes with the changed occurrences that belong to it.
void DropRecurrence(GWGroup& g, GWEvent& e) {
  // The test for an empty id is needed: without it, every event whose ExceptionOf is empty would
  // match and be erased.
  if (!e.RecurrenceID.empty()) {
    // Erasing from a std::map leaves references to its other entries valid, so e can still be used
    // afterwards.
    std::erase_if(g.Events, [&](const auto& entry) { return entry.second.ExceptionOf == e.RecurrenceID; });
    g.Recurrences.erase(e.RecurrenceID);
  }
  e.RecurrenceID.clear();
}

// The group of P1, or nullptr (the caller refuses).
GWGroup* GroupOf(GWContext& c, const GWCommand& cmd) { return c.Store.GroupOfSession(cmd.Params[0]); }

// Handlers of the commands that change one event (P2 = its id).
using EventWrite = std::function<GWAnswer(GWGroup&, GWEvent&, const GWCommand&)>;
// Wraps write in a handler that does the lookups first, so write can rely on an existing group and
// event. The counter goes up once for each command that gets this far, even when the new value
// equals the old one.
GWHandler OnEvent(EventWrite write) {
  return [write](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWEvent* e = FindEvent(*g, cmd.Params[1]);
    if (!e) return Refuse("unknown event " + cmd.Params[1]);
    ++e->EditCounter;
    return write(*g, *e, cmd);
  };
}

using ContactWrite = std::function<GWAnswer(GWContact&, const GWCommand&)>;
// The same frame for contacts; write does not get the group, as its commands touch nothing but the
// contact.
GWHandler OnContact(ContactWrite write) {
  return [write](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWContact* ct = FindContact(*g, cmd.Params[1]);
    if (!ct) return Refuse("unknown contact " + cmd.Params[1]);
    ++ct->EditCounter;
    return write(*ct, cmd);
  };
}

// The attachments of an event or a contact (P2 = its id).
using AttachmentWrite = std::function<void(std::vector<GWAttachment>&, const GWCommand&)>;
GWHandler OnAttachments(AttachmentWrite write) {
  return [write](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    // The id does not tell the kind of item, so events are searched first and contacts after them.
    if (GWEvent* e = FindEvent(*g, cmd.Params[1])) {
      ++e->EditCounter;
      write(e->Attachments, cmd);
    } else if (GWContact* ct = FindContact(*g, cmd.Params[1])) {
      ++ct->EditCounter;
      write(ct->Attachments, cmd);
    } else {
      return Refuse("unknown item " + cmd.Params[1]);
    }
    return Done();
  };
}

// addeventinfo and addcontactinfo: create, replace the fields, or close.
template <class Item>
GWAnswer WriteInfo(GWStore& store, GWGroup& g, std::map<std::string, Item>& items, const GWCommand& cmd,
                   const char* prefix, bool event) {
  const std::string& data = cmd.Params[1];
  std::string id, cls;
  SplitItemID(cmd.Params[2], id, cls);
  const std::string& recurrence = cmd.Params[3];
  // Checked before an item is created, so a refusal leaves no half-made event behind.
  if (event && !recurrence.empty() && !FindRecurrence(g, recurrence)) return Refuse("unknown recurrence " + recurrence);
  Item* item = nullptr;
  if (id.empty()) {
    id = store.NewID(prefix);
    // operator[] creates the entry here; its own ID must be set to the key, as later answers are
    // built from it.
    item = &items[id];
    item->ID = id;
    item->EditCounter = 1;
  } else {
    auto it = items.find(id);
    if (it == items.end()) return Refuse("unknown item " + id);
    item = &it->second;
    ++item->EditCounter;
  }
  // Empty data with a class only closes the item and keeps its fields: "E7;CLASS=A" with an empty
  // P2 sets the class to "A". Empty data without a class does replace the fields, with an empty
  // set.
  if (!data.empty() || cls.empty()) item->Fields = GWFields::FromPairs(data);
  if (!cls.empty()) item->Class = cls;
  // if constexpr drops this branch for contacts, so their type needs no ExceptionOf member.
  if constexpr (std::is_same_v<Item, GWEvent>) {
    if (!recurrence.empty()) item->ExceptionOf = recurrence;
  }
  return Value(id);
}

}  // namespace

void RegisterItemCommands(GWDispatcher& d) {
  d.Register("addeventinfo", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    return WriteInfo(c.Store, *g, g->Events, cmd, "E", true);
  });
  d.Register("addcontactinfo", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    return WriteInfo(c.Store, *g, g->Contacts, cmd, "C", false);
  });

  d.Register("seteventnotetext", OnEvent([](GWGroup&, GWEvent& e, const GWCommand& cmd) {
               e.NoteText = cmd.Params[2];
               return Done();
             }));
  // Reminders have no ids and cannot be changed one by one; a client clears the list and adds each
  // again. Attendees work the same way.
  d.Register("deleteeventreminders", OnEvent([](GWGroup&, GWEvent& e, const GWCommand&) {
               e.Reminders.clear();
               return Done();
             }));
  d.Register("addeventreminder", OnEvent([](GWGroup&, GWEvent& e, const GWCommand& cmd) {
               e.Reminders.push_back(GWFields::FromPairs(cmd.Params[2]));
               return Done();
             }));
  d.Register("deleteeventcontacts", OnEvent([](GWGroup&, GWEvent& e, const GWCommand&) {
               e.Attendees.clear();
               return Done();
             }));
  d.Register("addeventcontact", OnEvent([](GWGroup&, GWEvent& e, const GWCommand& cmd) {
               e.Attendees.push_back(GWFields::FromPairs(cmd.Params[2]));
               return Done();
             }));
  d.Register("addeventrecurrence", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWEvent* e = FindEvent(*g, cmd.Params[1]);
    if (!e) return Refuse("unknown event " + cmd.Params[1]);
    ++e->EditCounter;
    // An event has one recurrence at most, so the old one goes first, together with its changed
    // occurrences. The new one gets a new id, and the old id is unknown from then on.
    DropRecurrence(*g, *e);
    const std::string rid = c.Store.NewID("R");
    GWRecurrence& r = g->Recurrences[rid];
    r.ID = rid;
    r.EventID = e->ID;
    r.Fields = GWFields::FromPairs(cmd.Params[2]);
    // Sets the second half of the link: addeventexception goes from the recurrence to the event,
    // DropRecurrence the other way.
    e->RecurrenceID = r.ID;
    return Value(r.ID);
  });
  d.Register("addeventexception", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWRecurrence* r = FindRecurrence(*g, cmd.Params[1]);
    if (!r) return Refuse("unknown recurrence " + cmd.Params[1]);
    // P2 is a recurrence id here, so the event is reached through EventID. A new exception counts
    // as an edit of that event; without the event the exception is still recorded.
    if (GWEvent* master = FindEvent(*g, r->EventID)) ++master->EditCounter;
    r->Exceptions.push_back(GWFields::FromPairs(cmd.Params[2]));
    return Done();
  });
  d.Register("deleteeventrecurrence", OnEvent([](GWGroup& g, GWEvent& e, const GWCommand&) {
               DropRecurrence(g, e);
               return Done();
             }));
  d.Register("deleteevent", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    std::string id, cls;
    SplitItemID(cmd.Params[1], id, cls);
    // An unknown id is answered as done, so the command can be sent again after a lost answer. The
    // id may carry a class suffix, which has no effect.
    if (GWEvent* e = FindEvent(*g, id)) {
      // Has to come before the erase, since it reads the event's RecurrenceID.
      DropRecurrence(*g, *e);
      g->Events.erase(id);
    }
    return Done();
  });
  d.Register("deletecontact", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    std::string id, cls;
    SplitItemID(cmd.Params[1], id, cls);
    // Erasing a key that is not there does nothing, so a repeated delete is answered "1" too.
    g->Contacts.erase(id);
    return Done();
  });

  d.Register("deletecontactlocations", OnContact([](GWContact& ct, const GWCommand&) {
               ct.Locations.clear();
               return Done();
             }));
  d.Register("addcontactlocation", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWContact* ct = FindContact(*g, cmd.Params[1]);
    if (!ct) return Refuse("unknown contact " + cmd.Params[1]);
    ++ct->EditCounter;
    GWLocation l;
    l.ID = c.Store.NewID("L");
    l.Fields = GWFields::FromPairs(cmd.Params[2]);
    ct->Locations.push_back(std::move(l));
    // l has been moved from, so the id is read from the stored location. The client needs it to
    // add phones.
    return Value(ct->Locations.back().ID);
  });
  d.Register("addcontactlocationphone", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWContact* owner = nullptr;
    GWLocation* l = FindLocation(*g, cmd.Params[1], owner);
    if (!l) return Refuse("unknown location " + cmd.Params[1]);
    // The phone belongs to a location, but the edit is counted on the contact that holds it.
    ++owner->EditCounter;
    l->Phones.push_back(GWFields::FromPairs(cmd.Params[2]));
    return Done();
  });
  d.Register("setcontactcertificate", OnContact([](GWContact& ct, const GWCommand& cmd) {
               ct.Certificate = cmd.Params[2];
               return Done();
             }));

  d.Register("deleteattachments",
             OnAttachments([](std::vector<GWAttachment>& list, const GWCommand&) { list.clear(); }));
  d.Register("addattachment", OnAttachments([](std::vector<GWAttachment>& list, const GWCommand& cmd) {
               // P3 holds the attachment's fields as pairs, P4 its content.
               list.push_back(GWAttachment{GWFields::FromPairs(cmd.Params[2]), cmd.Params[3]});
             }));

  d.Register("geteventinfo", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWEvent* e = FindEvent(*g, cmd.Params[1]);
    if (!e) return Refuse("unknown event " + cmd.Params[1]);
    std::vector<std::string> names = {"EVN_ID"};
    std::vector<std::string> row = {e->ID};
    // The columns depend on the fields the event has, between a fixed id in front and the
    // recurrence id and counter at the end. Names and row are filled in the same order, which
    // keeps them matched.
    for (const auto& [n, v] : e->Fields.Items()) {
      names.push_back(n);
      row.push_back(v);
    }
    names.insert(names.end(), {"EVNRCR_ID", "Evn_EditCounter"});
    row.insert(row.end(), {e->RecurrenceID, std::to_string(e->EditCounter)});
    return Value(TableText(names, {row}));
  });
  d.Register("geteventexception", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = GroupOf(c, cmd);
    if (!g) return Refuse("no group session");
    GWRecurrence* r = FindRecurrence(*g, cmd.Params[1]);
    if (!r) return Refuse("unknown recurrence " + cmd.Params[1]);
    GWFields header;  // the union of the names, ExpDate and ExpEvnID first
    header.Set("ExpDate", "");
    header.Set("ExpEvnID", "");
    // Exceptions need not have the same fields, so the names of all of them are gathered before a
    // row is built. Without exceptions the table has its two fixed columns and no rows.
    for (const auto& x : r->Exceptions)
      for (const auto& [n, v] : x.Items()) header.Set(n, "");
    std::vector<std::string> names;
    for (const auto& [n, v] : header.Items()) names.push_back(n);
    std::vector<std::vector<std::string>> rows;
    for (const auto& x : r->Exceptions) {
      std::vector<std::string> row;
      // Reading by the header's names keeps each value in its column, even when an exception lacks
      // some of the names or has them in another order.
      for (const auto& n : names) row.push_back(x.Get(n));
      rows.push_back(std::move(row));
    }
    return Value(TableText(names, rows));
  });
}

}  // namespace qz::gwserver
