// List commands of the loopback groupware server: what a client reads to
// learn which items and folders the account holds, and GWOtherClient, which
// plays a second client of the same account changing items meanwhile.
// P1 of every command is a group session; an unknown one is answered with
// an "ERR" frame. Tables are a header line of "&"-joined names and one line
// of URL-encoded values per row; an empty list is the header alone.
//
//   getfolderlist GS                   table FDR_ID: the five default folders
//                                      (Events, Tasks, Journal, Notes, Contacts), then
//                                      the group's folders (each path once)
//   geteventlist GS "" Fields          table EVN_ID and the fields named in the
//                                      ","-separated list P3 (blanks around names
//                                      ignored, in the order given), one row per event
//                                      (changed occurrences included) in id order
//   getcontactlist GS "" Fields        the same with ITM_ID for contacts and lists
//
// A field's value is the item's field of that name as stored, except
// Evn_EditCounter / Itm_EditCounter (the edit counter) and EvnClass /
// ItmClass (the class of the closing info command, or the field when the
// item was never closed). A field the item lacks is empty.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/GWCommands.h"
#include "testsupport/GWServer.h"

namespace qz::gwserver {

void RegisterListCommands(GWDispatcher& dispatcher);

// A second client of the account that owns group GroupID: changes the
// server's items directly in the store (under the store lock), as that
// client's commands would have. A new item starts with edit counter 1;
// every change or move raises it by one.
class GWOtherClient {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  GWOtherClient(GWServer& Server, std::string GroupID) : FServer(Server), FGroupID(std::move(GroupID)) {}

  // A new event (task, note, journal entry: its EvnClass) or contact (list:
  // ItmClass "L") with these fields; its id. '' when the group is unknown.
  std::string AddEvent(const Pairs& Fields);
  std::string AddContact(const Pairs& Fields);
  // Sets the given fields of the item (others stay). False when there is no such item.
  bool Change(const std::string& ID, const Pairs& Fields);
  // Puts the item into the server folder Path (EvnFolder / ItmFolder).
  bool Move(const std::string& ID, const std::string& Path);
  // Deletes the item (an event with its recurrence). False when it was not there.
  bool Delete(const std::string& ID);
  // The item's edit counter; -1 when there is no such item.
  int32_t EditCounter(const std::string& ID);

 private:
  GWServer& FServer;
  std::string FGroupID;
};

}  // namespace qz::gwserver
