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

  // ---- the mail server: delivery, accounts and domains, filters, queue ----
  // In the order the stored record holds them. MailPath and LogPath (the
  // logs folder) stand with the log files above. Strings hold at most 255
  // characters unless their comment gives another width.
  // The server's host name: the "by" part of Received headers, the Reporting-MTA of delivery notices, and the
  // host of server-generated messages.
  std::string HostName = "localhost";
  // Password-protected archive counts as virus.
  uint8_t PasswordProtectedIsVirus = 0;
  // Received stamp prefixed by Return-Path line.
  bool AddReturnPath = false;
  // Domain names written as an IP address in square brackets are mapped to local domains through the server's
  // addresses or bind.dat.
  bool IPLiteralDomains = false;
  // Bit value 1: challenge-response is decided per recipient; otherwise the mode: 0 account flag and domain flag
  // combined, 2 the list ChallengeOptInList, 4 the domain flag, 8 the account flag, other values none.
  uint8_t ChallengeOptInMode = 0;
  // 1 switches the address-book release off.
  uint8_t AddressBookMode = 0;
  // Queue: antivirus after rules instead of before antispam.
  bool AntivirusAfterRules = false;
  // Bit value 1: the antispam opt-in is tested per recipient; bits 1 to 3 select the mode 0, 2, 4 or 8.
  uint8_t AntiSpamOptInMode = 0;
  // One mailbox copy per account per delivery run.
  bool DeliverOncePerAccount = false;
  // Queue: account size limit decides before the global limit.
  bool AccountSizeLimitFirst = false;
  // Local recipients delivered locally only for sessions listed in externalbypass.dat.
  bool UseExternalBypass = false;
  // Store account passwords encrypted ("~#1" form).
  bool EncryptAccountPasswords = false;
  // Antispam on.
  bool AntispamEnabled = true;
  // Mailbox usage percentage at which the quota warning is sent (0 off; values above 100 act as 100).
  uint8_t QuotaWarningPercent = 0;
  // Xmpp: deliveries dropped.
  bool IMDeliveryOff = false;
  // Copy extracted attachments instead of the message.
  bool AVCopyAttachments = false;
  // External scanners not used.
  bool AVExternalOff = true;
  // Bit value 1: the antivirus opt-in is tested per recipient; the other bits select the mode.
  uint8_t AVOptInMode = 0;
  // Action on an infected message: 2 removes the infected attachments; 3 quarantines (the queue deletes the
  // message); other values reject.
  uint8_t AntivirusAction = 0;
  // 0 attachments, 1 + whole message, 2 whole message.
  uint8_t AVExtractMode = 1;
  // Engine plug-ins used.
  bool AVEngineEnabled = true;
  // Temporary folder (forwarded rule messages are written there).
  std::string TempPath = "temp/";
  // Default time a tarpit entry lasts, in minutes.
  int32_t TarpitMinutes = 30;
  // Further recipients of a queue file must share the first one domain.
  bool GroupByDomain = true;
  // Copy infected messages.
  bool AVCopyInfected = false;
  // Body tags (tags.dat) on.
  bool TagsEnabled = false;
  // Antivirus on.
  bool AntivirusEnabled = true;
  // Check the domain disk quota on delivery.
  bool DomainDiskQuotaOn = false;
  // Virus report to the administrator.
  bool AVNotifyAdmin = false;
  // String[31]: Postmaster mailbox name.
  std::string PostmasterName = "MAILER-DAEMON";
  // String[31]: Postmaster display name.
  std::string PostmasterTitle = "Mail Delivery Subsystem";
  // Virus report to the recipients.
  bool AVNotifyRecipient = false;
  // Global message size limit on.
  bool MaxMessageSizeOn = false;
  // Global message size limit in bytes (0 none).
  int32_t MaxMessageSize = 0;
  // Search an unknown alias of a standard domain in every local domain's users.cfg.
  bool AliasInAllDomains = false;
  // Answer Return-Receipt-To: requests for every account and honour Deferred-Delivery: headers.
  bool ProcessReceiptHeaders = false;
  // Virus report to the sender.
  bool AVNotifySender = false;
  // Log detail; 2 or 3 write the session result lines.
  uint8_t LogLevel = 3;
  // Queued .tmp files that start dialing (0 off).
  int32_t DialUpThreshold = 0;
  // Server-wide target list for unknown users (first item used).
  std::string UnknownUsersForwardTo;
  // Archive root folder.
  std::string ArchivePath;
  // Direction of the automatic archive copies: 0 incoming, 1 both, 2 outgoing.
  uint8_t ArchiveMode = 0;
  // Automatic archive copies on.
  bool ArchiveOn = false;
  // Dial when a header line matches dialheader.dat.
  bool DialUpOnHeader = false;
  // Dial-up check after queueing.
  bool DialUpEnabled = false;
  // No archive copies of spam.
  bool ArchiveSkipSpam = false;
  // Per-account statistics (userstat.dat) and access times are recorded.
  bool UserStatistics = false;
  // Where accounts and domains are stored: 0 or 1 the users.cfg and domain.cfg files, 2 the account database
  // library.
  uint8_t AccountStorage = 1;
  // Antivirus log lines (service 4) are written when not 0.
  uint8_t AVLogEnabled = 2;
  // Content filters on.
  bool ContentFiltersEnabled = true;
  // Received from-part is the HELO name only.
  bool ReceivedHideIP = false;
  // String[127]: ;-list of folders/addresses for infected copies.
  std::string AVCopyFolders;
  // Dial-up check after queueing (second switch).
  bool DialUpAfterQueue = false;
  // Accounts without a size limit of their own take their domain's default limit (also for the queue's size
  // check).
  bool DomainSizeLimits = false;
  // Let the engine repair files.
  bool AVRepair = false;
  // Record an account's login address for POP-before-SMTP when its access is logged with kind 3.
  bool POPBeforeSMTPOn = true;
  // Run the server-level rule file filter.dat for every message.
  bool EnableGlobalRules = false;
  // Number of local domains.
  int32_t DomainCount = 0;
  // Messages to AVUpdateAddress trigger the antivirus update check.
  bool AVUpdateByMail = false;
  // Antivirus update trigger address.
  std::string AVUpdateAddress;
  // DSN copies the whole message when RET is not HDRS.
  bool DSNFullMessage = false;
  // Blocked file types are tested.
  bool BlockedTypesEnabled = false;
  // Hierarchy separator of mailbox folder paths (rules editor Select Folder dialog, console).
  char FolderSeparator = 0;
  // Nothing is added to the tarpit table.
  bool TarpitDisabled = false;
  // 1: load the avast engine.
  uint8_t AVAvastEnabled = 0;
  // 1: load the DKAV engine.
  uint8_t AVDKAVEnabled = 0;
  // 1: load the Symantec engine.
  uint8_t AVSymantecEnabled = 0;
  // 1: use the AVG daemon.
  uint8_t AVAVGEnabled = 0;
  // DKIM-sign queued messages (SignWithDomainKey).
  bool DKIMSignOutgoing = false;
  // Sender rewriting (SRS) of queued messages.
  bool SRSEnabled = false;
  // SRS secret passed to SRSForward.
  std::string SRSSecret;
  // 0 off, bit 0 all messages, else spam only.
  uint8_t AntiSpamLogMode = 0;
  // Default database syntax index for a connection string without one (console database dialog).
  uint8_t DatabaseSyntax = 0;
  // Separator character of sub-address tags (%%extension%%).
  char SubAddressSeparator = 0;
  // Failure notices to the envelope sender: 0 always, 1 never, 2 only for senders of local domains.
  uint8_t NotifySenderPolicy = 0;
  // SRS with the sender own domain when local.
  bool SRSUseSenderDomain = false;
  // String[127]: Address list of antivirus opt-in.
  std::string AVOptInList;
  // String[127]: Address list text of opt-in mode 2.
  std::string AntiSpamOptInList;
  // String[127]: Address list text of challenge-response opt-in mode 2 (AddressInListText).
  std::string ChallengeOptInList;
  // Scan only messages with all recipients local.
  bool AVLocalOnly = false;
  // Do not use the account and domain caches.
  bool DisableCaches = false;
  // Most recipients per queue file (0 or 1 = one).
  int32_t MaxRecipientsPerFile = 0;
  // Archive only accounts of the (never filled) archive list.
  bool ArchiveListedOnly = false;
  // Tarpit peers of high-scoring spam.
  bool TarpitSpammers = false;
  // Spam score from which the peer is tarpitted.
  int32_t TarpitScore = 10;
  // Received from-part includes the reverse DNS name.
  bool ReceivedReverseDNS = false;
  // Messages handed to delivery outside the incoming queue are queued without filtering.
  bool QueueOnly = false;
  // Incoming-queue threads: below 0 none, 0 one, N at most N.
  int32_t MaxQueueThreads = 0;
  // Antivirus size limit KB (>0).
  int32_t AVMaxSizeKB = 1024;
  // With POPBeforeSMTPOn: logins of kind 3 are entered in popsmtp.dat.
  bool POPBeforeSMTPLogin = false;
  // Debug lines of the incoming queue.
  bool QueueDebugLog = false;
  // Deliveries go through the incoming queue.
  bool UseIncomingQueue = false;
  // Gateway domain for IM sender rewriting.
  std::string InstantMessageGateway;
  // Also count sent messages per domain (limits.dat of the domain folder).
  bool DomainSendLimits = false;
  // Non-zero: mailbox stores send change notifications.
  int32_t NotifyChanges = 0;
  // Change notifications: ';'-list of host:port (UDP).
  std::string NotifyHosts;
  // Change notifications: also to the primary host name on NotifyPort.
  bool NotifyLocalServer = false;
  // Change notifications: port for NotifyLocalServer.
  uint16_t NotifyPort = 0;
  // Sms: deliveries enabled.
  bool SMSDeliveryOn = false;
  // SMS gateway log lines.
  bool SMSLog = false;

  // ---- content-filter actions (not in the stored record) ----
  // The most entries and uncompressed bytes the archives of one message may
  // unpack into a filter's extraction folder.
  int32_t FilterExtractMaxEntries = 1000;
  int64_t FilterExtractMaxBytes = int64_t{100} << 20;
};

// The one record of the process.
extern TServerConfig ServerConfig;

// Puts every field back to its stored default.
void ResetServerConfig();

}  // namespace qz
