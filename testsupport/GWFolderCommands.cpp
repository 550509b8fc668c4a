/*
 * Keeps a group's folder list and the folder paths written in its events and contacts in step.
 * Folders form a tree only through their path strings, so renaming or deleting one means testing
 * every folder and item with Within and rewriting or erasing those that match. Each command finds
 * its group by session and makes all its checks before the first change, so a refusal leaves the
 * group as it was.
 */
#include "testsupport/GWFolderCommands.h"

#include <algorithm>

namespace qz::gwserver {

namespace {

GWAnswer Done() { return GWAnswer{"1", false, nullptr}; }
// The flag is true here, unlike in Done, and marks the answer as an error.
GWAnswer Refuse(const std::string& why) { return GWAnswer{"<error code='550'>" + why + "</error>", true, nullptr}; }

// Path is Folder or lies below it.
bool Within(const std::string& path, const std::string& folder) {
  // The backslash test keeps siblings with a common beginning apart: "Events\Projects" does not
  // lie within "Events\Pro", because a "j" follows the common part.
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '\\');
}

// Path with its leading Old replaced by New (Path lies within Old).
std::string Moved(const std::string& path, const std::string& oldPath, const std::string& newPath) {
  // "Events\A\B" with "Events\A" renamed to "Events\X" gives "Events\X\B"; the folder itself has
  // no rest and becomes just the new path.
  return newPath + path.substr(oldPath.size());
}

// The server's default folders, which are always there.
bool IsDefault(const std::string& path) {
  // Only the exact names match, so "Events\Projects" is not a default folder.
  for (const char* name : {"Events", "Tasks", "Journal", "Notes", "Contacts"})
    if (path == name) return true;
  return false;
}

bool HasFolder(const GWGroup& g, const std::string& path) {
  return std::any_of(g.Folders.begin(), g.Folders.end(), [&](const GWFolder& f) { return f.Path == path; });
}

}  // namespace

void RegisterFolderCommands(GWDispatcher& d) {
  d.Register("addfolder", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    const std::string& path = cmd.Params[1];
    const std::string& cls = cmd.Params[2];
    if (path.empty()) return Refuse("no folder path");
    // Tested before the class, so a default folder is answered as done whatever class is sent.
    if (IsDefault(path)) return Done();
    if (cls != "E" && cls != "C" && cls != "J" && cls != "N" && cls != "T") return Refuse("unknown class " + cls);
    // A folder that is there already keeps the class it has.
    if (!HasFolder(*g, path)) g->Folders.push_back(GWFolder{path, cls});
    return Done();
  });

  d.Register("renamefolder", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    const std::string& from = cmd.Params[1];
    const std::string& to = cmd.Params[2];
    if (from.empty() || to.empty()) return Refuse("no folder path");
    if (IsDefault(from) || IsDefault(to)) return Refuse("default folder");
    const bool hasFrom = HasFolder(*g, from), hasTo = HasFolder(*g, to);
    // Only the new path being there means that an earlier rename went through, so a repeated one
    // is done.
    if (!hasFrom) return hasTo ? Done() : Refuse("unknown folder " + from);
    if (hasTo) return Refuse("folder exists " + to);
    for (GWFolder& f : g->Folders)
      if (Within(f.Path, from)) f.Path = Moved(f.Path, from, to);
    // Items carry their folder as a path of their own, so they have to be moved along with the
    // folder entries.
    for (auto& [id, e] : g->Events)
      if (Within(e.Fields.Get("EvnFolder"), from)) {
        e.Fields.Set("EvnFolder", Moved(e.Fields.Get("EvnFolder"), from, to));
        ++e.EditCounter;
      }
    for (auto& [id, ct] : g->Contacts)
      if (Within(ct.Fields.Get("ItmFolder"), from)) {
        ct.Fields.Set("ItmFolder", Moved(ct.Fields.Get("ItmFolder"), from, to));
        ++ct.EditCounter;
      }
    return Done();
  });

  d.Register("deletefolder", [](GWContext& c, const GWCommand& cmd) {
    GWGroup* g = c.Store.GroupOfSession(cmd.Params[0]);
    if (!g) return Refuse("no group session");
    const std::string& path = cmd.Params[1];
    if (path.empty()) return Refuse("no folder path");
    if (IsDefault(path)) return Refuse("default folder");
    // The path is not looked up first: when nothing lies within it, nothing is erased and the
    // answer is still "1".
    std::erase_if(g->Folders, [&](const GWFolder& f) { return Within(f.Path, path); });
    for (auto it = g->Events.begin(); it != g->Events.end();) {
      if (Within(it->second.Fields.Get("EvnFolder"), path)) {
        // The recurrence is kept in a separate map and has to go before the event, whose
        // RecurrenceID names it.
        if (!it->second.RecurrenceID.empty()) g->Recurrences.erase(it->second.RecurrenceID);
        it = g->Events.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(g->Contacts, [&](const auto& entry) { return Within(entry.second.Fields.Get("ItmFolder"), path); });
    return Done();
  });
}

}  // namespace qz::gwserver
