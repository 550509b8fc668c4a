// Small routines of the mail queues that the outgoing queue calls through
// the core's slots: the name of a queue file that waits for a later delivery
// time, and the count of the queue files waiting in a folder.
//
// A queue file's bare name is the unique name the runtime draws (a
// date-time stamp and a counter, then the extension); a deferred file's name
// carries "-" + the delivery time as a file-date number and "_" + an index
// before its extension. Nothing here raises.
#pragma once

#include <cstdint>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

// FileName := the queue file name of FileName for delivery at Date: in its
// own folder with SameFolder, else in OutgoingRetryDir; in the bare name the
// text from the first "-" up to the next "." is removed (so a name made
// twice carries one date), then "-" + the file date of Date in decimal (of
// now when Date has no file date) and "_" + Index go in front of its first
// "." ("a.tmp", 2 -> "a-N_2.tmp"). The folder is made with its parents. The
// result is cut to 255.
void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, platform::TDateTime Date);
// The number of files (not folders) that match Folder + "*" + ".tmp" (the
// text of Folder after its last "/" is a prefix of the name); with
// StopAtFirst at most 1. 0 for a folder that cannot be read.
int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst);

}  // namespace qz
