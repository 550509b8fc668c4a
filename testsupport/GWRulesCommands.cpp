/*
 * Answers "setusersettings" ahead of the handler that the dialog commands register. With a preset
 * answer in the store, a known session that sends a "rules" section gets it at once. Otherwise the
 * sent list entries are merged with the stored ones and the command goes on to a private
 * dispatcher holding the dialog commands.
 */
#include "testsupport/GWRulesCommands.h"

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "testsupport/GWDialogCommands.h"

namespace qz::gwserver {
namespace {

std::optional<GWXmlSpan> ChildNamed(const std::string& text, const GWXmlSpan& parent, const std::string& name) {
  for (GWXmlSpan& c : XmlChildElements(text, parent))
    if (c.Name == name) return c;
  return std::nullopt;
}

std::string Slice(const std::string& text, const GWXmlSpan& s) { return text.substr(s.Begin, s.End - s.Begin); }

}  // namespace

// Entries count as equal only when their whole text matches: stored white a, with white a and
// black b sent, gives white a, black b. A sent document without a root or "bwlist" comes back
// unchanged.
std::string MergeListEntries(const std::string& Stored, const std::string& Sent) {
  auto sentRoot = XmlRootElement(Sent);
  if (!sentRoot) return Sent;
  auto sentList = ChildNamed(Sent, *sentRoot, "bwlist");
  if (!sentList) return Sent;
  std::string entries;
  std::set<std::string> have;
  if (auto root = XmlRootElement(Stored))
    if (auto list = ChildNamed(Stored, *root, "bwlist"))
      for (const GWXmlSpan& e : XmlChildElements(Stored, *list)) {
        const std::string entry = Slice(Stored, e);
        if (have.insert(entry).second) entries += entry;
      }
  for (const GWXmlSpan& e : XmlChildElements(Sent, *sentList)) {
    if (e.Name != "white" && e.Name != "black") continue;
    const std::string entry = Slice(Sent, e);
    if (have.insert(entry).second) entries += entry;
  }
  return Sent.substr(0, sentList->Begin) + "<bwlist>" + entries + "</bwlist>" + Sent.substr(sentList->End);
}

void RegisterRulesCommands(GWDispatcher& d) {
  // The lambda shares ownership, so this dispatcher outlives the function.
  auto inner = std::make_shared<GWDispatcher>();
  RegisterDialogCommands(*inner);
  d.Register("setusersettings", [inner](GWContext& c, const GWCommand& cmd) {
    if (c.Store.RulesAnswer && c.Store.SessionUser(cmd.Params[0])) {
      const std::string& doc = cmd.Params[1];
      auto root = XmlRootElement(doc);
      if (root && ChildNamed(doc, *root, "rules")) return GWAnswer{*c.Store.RulesAnswer, false, nullptr};
    }
    // A copy, because the command arrives const and its document is replaced.
    GWCommand sent = cmd;
    if (GWUser* u = c.Store.SessionUser(cmd.Params[0]))
      sent.Params[1] = MergeListEntries(u->Settings ? *u->Settings : std::string(), cmd.Params[1]);
    return inner->Dispatch(c, sent);
  });
}

}  // namespace qz::gwserver
