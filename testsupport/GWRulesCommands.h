// The list and rules sections of the account's settings document, as the
// add-in's toolbar sends them with "setusersettings":
//
//   <settings><bwlist><white>ADDR</white></bwlist></settings>
//                                adds each "white" / "black" entry to the
//                                stored "bwlist" section (an entry stored
//                                already is not added twice)
//   <settings><rules><content>TEXT</content></rules></settings>
//                                replaces the stored "rules" section;
//                                GWStore::RulesAnswer, when set, is the
//                                answer instead and nothing is stored
//
// Every other section is stored as the dialog commands store it.
#pragma once

#include <string>

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

// Wraps "setusersettings" (registered after the dialog commands).
void RegisterRulesCommands(GWDispatcher& dispatcher);

// The sent document with its "bwlist" section holding the entries stored
// in Stored's "bwlist" section first, then the sent entries not among them.
std::string MergeListEntries(const std::string& Stored, const std::string& Sent);

}  // namespace qz::gwserver
