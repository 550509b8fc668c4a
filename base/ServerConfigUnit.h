// The mail server's configuration record: one process-wide instance,
// ServerConfig, read by the server-side routines of the base library and by
// the server subsystems. Every field starts at its stored default; nothing in
// these programs loads the record from a file, and its values do not change
// while the server code runs (tests set fields and call ResetServerConfig
// afterwards).
//
// To add a setting, add a field with its stored default as the member's
// initialiser, in the group of the units that read it: ResetServerConfig and
// every new record pick it up. File paths are native: folders end in "/".
#pragma once

namespace qz {

struct TServerConfig {
  // The DNS client reads no setting of its own from here: its servers come
  // from the client configuration of DNSQueryUnit or the system's resolver
  // settings.
};

// The one record of the process.
extern TServerConfig ServerConfig;

// Puts every field back to its stored default.
void ResetServerConfig();

}  // namespace qz
