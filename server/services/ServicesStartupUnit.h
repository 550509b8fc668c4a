// Start-up of the server services library: InitServicesUnit fills the slots
// of CoreServiceHooks() through which the mail core reaches sender
// rewriting, DKIM signing, S/MIME encryption, change notifications, user
// statistics, instant messages and the header field replacement of the
// message variables; DoneServicesUnit empties them and frees the
// notification sockets. Both run from the server's start-up table.
#pragma once

namespace qz {

void InitServicesUnit();
void DoneServicesUnit();

}  // namespace qz
