// Group commands of the loopback groupware server: the user's groups and
// their sharing options, group sessions and access rights, public folders,
// linked groups, group members, and export and import of a group.
//
//   getgrouplist SessionID [SharedEmail]   table GRP_ID&GrpTitle&GrpLink&GrpShareMode&
//                                          GrpRemindersDisabled&GrpDailyEvents of the groups
//                                          owned by the user (or by SharedEmail, those the
//                                          user may open)
//   opengroup SessionID GroupID            a group session, '' when not allowed
//   getgroupaccessrights GroupSession      the group's rights number, '' for no session
//   getglobalgrouplist SessionID           table Own_Email&GrpTitle&GRP_ID of public groups
//   addgroup SessionID Pairs [GroupID]     with GroupID: sets GrpShareMode,
//                                          GrpRemindersDisabled, GrpDailyEvents of the
//                                          user's group; without: a new group from GrpLink
//                                          and GrpTitle; the answer is the group's id
//   deletegroup SessionID GroupID          "1" when the user's group was deleted, else ''
//   getgroupusers GroupSession             table UsrEmail&UsrFriend
//   deletegroupusers GroupSession          "1"
//   addgroupuser GroupSession Pairs        UsrEmail, UsrFriend; "1"
//   exportgroup GroupSession               the group as text
//   importgroup GroupSession Text          "1" when the text was a group export, else "0"
#pragma once

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

void RegisterGroupCommands(GWDispatcher& dispatcher);

}  // namespace qz::gwserver
