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

#include <cstdint>
#include <string>

namespace qz {

struct TServerConfig {
  // The DNS client reads no setting of its own from here: its servers come
  // from the client configuration of DNSQueryUnit or the system's resolver
  // settings.

  // ---- server log files and mailbox sizes ----
  std::string LogPath = "logs/";  // folder under which every log file lies
  // Log level of each levelled service, by service index (1 or 3: levels
  // with bit 0 or 1; 2: levels with bit 1; anything else: nothing).
  uint8_t LogLevels[25] = {3, 0, 0, 0, 2};
  bool MaintenanceLog = false;  // service 11 writes its log
  bool QueueLog = false;        // service 20 writes its log
  int32_t LogBufferSize = 0;    // characters kept before a buffered log is written; 0 = no buffering
  int32_t MaxLogSize = 0;       // kB a log file may hold before the next index is used; 0 = no rollover
  bool NoLogFiles = false;      // no log files at all
  bool DBLog = false;           // log lines also go to the database library's log hook
  bool DebugLog = false;        // log lines also go to the debugger output
  bool SysLog = false;          // log lines also go to a syslog server
  std::string SysLogServer;     // host or address, optionally ":" port (514)
  uint8_t LogTimeFormat = 0;    // 0 hh:nn:ss, 1 yyyy-mm-dd hh:nn:ss, other: RFC 822 date
  std::string MailPath = "mail/";  // the mail root; its folders hold size.dat files
  uint8_t SizeFileMode = 2;        // 0 use young size files, 1 never, 2 trust them always
  int32_t SizeFileMaxAge = 0;      // seconds a size file stays young (mode 0)

  // ---- server runtime routines and address checks ----
  std::string ServerName;         // the server's own host name, used in its URLs
  uint16_t HTTPPort = 80;         // web interface port (no ":port" in URLs when 80)
  uint16_t HTTPSPort = 443;       // secure web interface port (none in URLs when 443)
  std::string HostNames;          // ";"-list of the server's host names; the first is the primary one
  uint8_t PathSeparatorMode = 0;  // 0: "\" in configured paths becomes "/"; other modes keep paths
  // The database settings block handed to the account database library
  // (connection set-up and its log hook), as raw bytes.
  std::string DBSettings;
  uint16_t PopBeforeSmtpValidity = 45;  // minutes an authenticated client IP may relay
  bool DomainShield = false;            // IP lists check the per-domain IP shields of local domains
};

// The one record of the process.
extern TServerConfig ServerConfig;

// Puts every field back to its stored default.
void ResetServerConfig();

}  // namespace qz
