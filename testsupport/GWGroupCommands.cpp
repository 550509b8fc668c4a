/*
 * Manages groups and the sessions through which they are used. Listing, opening, adding and
 * deleting start from a user's session and check owner or member rights there; opengroup then
 * hands out a group session, and the member, export and import commands go by that session alone.
 * Emails are compared with SameText throughout. Export and import share one line format, so
 * ExportGroup and ImportGroup must change together.
 */
#include "testsupport/GWGroupCommands.h"

#include "testsupport/GWWire.h"

namespace qz::gwserver {

namespace {

GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }

// The owner may open a group, anyone may open a public one, and otherwise the email must be among
// the group's users.
bool MayOpen(const GWGroup& g, const std::string& email) {
  if (SameText(g.Owner, email) || g.Public) return true;
  for (const auto& u : g.Users)
    if (SameText(u.Email, email)) return true;
  return false;
}

// ImportGroup compares the first line with this text in full, so a changed head makes earlier
// exports unreadable.
const char kExportHead[] = "GWGROUP 1";

// Writes the head, one line with the group's options, then one line for each user, so a group with
// two users gives four lines. The id, owner and rights are left out.
std::string ExportGroup(const GWGroup& g) {
  GWFields f;
  f.Set("GrpTitle", g.Title);
  f.Set("GrpLink", g.Link);
  f.Set("GrpShareMode", g.ShareMode);
  f.Set("GrpRemindersDisabled", g.RemindersDisabled);
  f.Set("GrpDailyEvents", g.DailyEvents);
  std::string out = std::string(kExportHead) + "\r\n";
  auto line = [](const GWFields& fields) {
    std::string s;
    // Names and values are joined by "=" and "&" and a record ends with its line, so values go
    // through UrlEncode to keep them apart from these marks.
    for (const auto& [n, v] : fields.Items()) s += n + "=" + UrlEncode(v) + "&";
    return s + "\r\n";
  };
  out += line(f);
  for (const auto& u : g.Users) {
    GWFields m;
    m.Set("UsrEmail", u.Email);
    m.Set("UsrFriend", u.Friend);
    out += line(m);
  }
  return out;
}

// Reads the lines in the order ExportGroup writes them. Text with a wrong head or no options line
// is turned down before g is touched; otherwise the users are replaced, not added to.
bool ImportGroup(GWGroup& g, const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack its line break. A "\r" before the break is dropped and blank lines
    // are skipped, so both kinds of line end are read alike.
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
    pos = nl + 1;
  }
  if (lines.size() < 2 || lines[0] != kExportHead) return false;
  GWFields f;
  f.SetPairs(lines[1]);
  g.Title = f.Get("GrpTitle");
  g.Link = f.Get("GrpLink");
  g.ShareMode = f.Get("GrpShareMode");
  g.RemindersDisabled = f.Get("GrpRemindersDisabled");
  g.DailyEvents = f.Get("GrpDailyEvents");
  g.Users.clear();
  for (size_t i = 2; i < lines.size(); ++i) {
    GWFields m;
    m.SetPairs(lines[i]);
    g.Users.push_back({m.Get("UsrEmail"), m.Get("UsrFriend")});
  }
  return true;
}

}  // namespace

void RegisterGroupCommands(GWDispatcher& d) {
  d.Register("getgrouplist", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    if (!u) return Value("");
    std::string owner = cmd.Params[1].empty() ? u->Email : cmd.Params[1];
    std::vector<std::vector<std::string>> rows;
    // The user's own groups pass MayOpen by ownership; the test matters when another owner is
    // asked for, where groups the user may not open are left out.
    for (const auto& [id, g] : c.Store.Groups)
      if (SameText(g.Owner, owner) && MayOpen(g, u->Email))
        rows.push_back({g.ID, g.Title, g.Link, g.ShareMode, g.RemindersDisabled, g.DailyEvents});
    return Value(TableText(
        {"GRP_ID", "GrpTitle", "GrpLink", "GrpShareMode", "GrpRemindersDisabled", "GrpDailyEvents"}, rows));
  });
  d.Register("opengroup", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    GWGroup* g = c.Store.FindGroup(cmd.Params[1]);
    // An unknown session, an unknown group and a missing right all get the same empty answer.
    if (!u || !g || !MayOpen(*g, u->Email)) return Value("");
    std::string session = c.Store.NewID("GS");
    // The session holds the group's id and not a pointer, and deletegroup finds the sessions to
    // end by that id.
    c.Store.GroupSessions[session] = g->ID;
    return Value(session);
  });
  d.Register("getgroupaccessrights", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    return Value(g ? std::to_string(g->AccessRights) : "");
  });
  d.Register("getglobalgrouplist", [](GWContext& c, const GWCommand& cmd) {
    if (!c.Store.SessionUser(cmd.Params[0])) return Value("");
    std::vector<std::vector<std::string>> rows;
    for (const auto& [id, g] : c.Store.Groups)
      if (g.Public) rows.push_back({g.Owner, g.Title, g.ID});
    return Value(TableText({"Own_Email", "GrpTitle", "GRP_ID"}, rows));
  });
  d.Register("addgroup", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    if (!u) return Value("");
    GWFields f;
    f.SetPairs(cmd.Params[1]);
    if (!cmd.Params[2].empty()) {
      GWGroup* g = c.Store.FindGroup(cmd.Params[2]);
      if (!g || !SameText(g->Owner, u->Email)) return Value("");
      // Has decides, so an option that was not sent keeps its value. Title and link are not
      // changed on this path.
      if (f.Has("GrpShareMode")) g->ShareMode = f.Get("GrpShareMode");
      if (f.Has("GrpRemindersDisabled")) g->RemindersDisabled = f.Get("GrpRemindersDisabled");
      if (f.Has("GrpDailyEvents")) g->DailyEvents = f.Get("GrpDailyEvents");
      return Value(g->ID);
    }
    GWGroup& g = c.Store.AddGroup(c.Store.NewID("G"), u->Email);
    g.Link = f.Get("GrpLink");
    g.Title = f.Get("GrpTitle");
    return Value(g.ID);
  });
  d.Register("deletegroup", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    GWGroup* g = c.Store.FindGroup(cmd.Params[1]);
    if (!u || !g || !SameText(g->Owner, u->Email)) return Value("");
    // A copy, because g and its ID are gone once the group is erased.
    std::string id = g->ID;
    // Ends every session of the group, whoever opened it, so that none is left naming a deleted
    // group. erase returns the next position, which keeps the loop valid.
    for (auto it = c.Store.GroupSessions.begin(); it != c.Store.GroupSessions.end();)
      it = it->second == id ? c.Store.GroupSessions.erase(it) : std::next(it);
    c.Store.Groups.erase(id);
    return Value("1");
  });
  d.Register("getgroupusers", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Value("");
    std::vector<std::vector<std::string>> rows;
    for (const auto& u : g->Users) rows.push_back({u.Email, u.Friend});
    return Value(TableText({"UsrEmail", "UsrFriend"}, rows));
  });
  d.Register("deletegroupusers", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Value("");
    g->Users.clear();
    return Value("1");
  });
  d.Register("addgroupuser", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Value("");
    GWFields f;
    f.SetPairs(cmd.Params[1]);
    // A user without an email is turned down with "0"; the empty answer stands for a missing group
    // session.
    if (f.Get("UsrEmail").empty()) return Value("0");
    g->Users.push_back({f.Get("UsrEmail"), f.Get("UsrFriend")});
    return Value("1");
  });
  d.Register("exportgroup", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    return Value(g ? ExportGroup(*g) : "");
  });
  d.Register("importgroup", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Value("");
    // The import works on a copy of the group, so what the text does not carry, such as the id and
    // owner, is kept, and the group itself changes only after success.
    GWGroup copy = *g;
    if (!ImportGroup(copy, cmd.Params[1])) return Value("0");
    *g = std::move(copy);
    return Value("1");
  });
}

}  // namespace qz::gwserver
