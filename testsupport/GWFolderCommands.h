// Folder commands of the loopback groupware server: the server folders a
// client adds, renames and deletes below the default folders ("Events",
// "Contacts" ...). Paths are the server's, segments joined by backslashes
// ("Events\Projects"), compared exactly. P1 of every command is a group
// session; an unknown one is answered with an "ERR" frame.
//
// A command whose effect is there already is answered as done, so that a
// client may send it again when its answer was lost:
//
//   addfolder GS Path Class   a folder of class E, C, J, N or T; "1" (also
//                             when the path is there already)
//   renamefolder GS Old New   the folder, its sub-folders and the items in
//                             them (EvnFolder / ItmFolder, each item's edit
//                             counter raised) take the new path; "1" (also
//                             when Old is gone and New is there); "ERR" when
//                             neither or both are there
//   deletefolder GS Path      the folder with its sub-folders and the items
//                             in them; "1" (also when it is gone)
//
// The default folders themselves are always there: adding one is done,
// renaming or deleting one is refused.
//
// Items are deleted by "deleteevent" and "deletecontact" of the item
// commands (GWItemCommands.h).
#pragma once

#include "testsupport/GWCommands.h"

namespace qz::gwserver {

void RegisterFolderCommands(GWDispatcher& dispatcher);

}  // namespace qz::gwserver
