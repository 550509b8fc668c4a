// An account's mailbox folder and the files the server keeps in it.
//
// The mail root is ServerConfig.MailPath. An account's mailbox folder is its
// MailboxPath below the mail root (or that path itself when absolute);
// accounts other than users, and users without a MailboxPath, have the
// folder of their domain and primary alias: "<domain in lower case>/<alias>/".
// Folders of a mailbox are named by the first ";"-item of a folder text
// ("Work", "Work/Sub"); the inbox is "inbox/".
//
// Names in these paths come from IMAP clients, rule lines and addresses, so
// every name taken into a path is checked first (IsSafeSubPath): a path that
// would leave its mailbox, or one longer than a short string holds, is ''
// and the routine logs why. An empty path is a failure of the caller's step:
// no file is ever made relative to the working folder.
//
// Files of a mailbox folder, read and written field by field (little-endian,
// dates as TDateTime doubles):
//   useraccess.dat  160 bytes: LastSent 0, LastReceived 8, LastAccess 16,
//                   LastAccessFrom 24 (short string of 63), LastLogin 88,
//                   LastLoginFrom 96 (short string of 63).
//   limits.dat      16 bytes: Day 0 (date without time), MessageCount 8,
//                   SizeKB 12 (32-bit integers); also one per local domain
//                   in the domain's mail folder (mail root + domain + "/").
//   flags.dat       the line "1" once the mailbox quota warning was sent.
// useraccess.dat and limits.dat change under global lock 3 and an exclusive
// lock on the open file, so concurrent deliveries lose no update.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"
#include "server/core/AccountUnit.h"

namespace qz {

// The longest path these routines give: a short string's 255 characters.
inline constexpr size_t MaxMailboxPathLength = 255;

// True when Path may be appended below a folder: not empty, relative (no
// leading "/" or "\", no drive ":"), every "/"- or "\"-separated component
// non-empty and neither "." nor "..", and no NUL or other control character
// (below 32, or 127). One trailing separator is allowed.
bool IsSafeSubPath(const std::string& Path);

// Path := the mail root (nothing when MailboxFolder is absolute) +
// MailboxFolder (separators normalised) + "/", then the first ";"-item of
// Folder (cut to 63 characters) + "/" when that is not empty, else "inbox/"
// when WithInbox. An unsafe Folder item counts as empty (logged), so a
// message meant for it lands in the inbox or the mailbox root, never outside
// the mailbox. '' (logged) for an empty MailboxFolder or a path longer than
// MaxMailboxPathLength.
void GetMailboxPath(const std::string& MailboxFolder, bool WithInbox, const std::string& Folder, std::string& Path);

// Folder := the domain of Address (after its first "@", lower-cased; the
// primary domain's name when that is empty) + "/" + the local part + "/".
// '' (logged) when the local part or the domain is no safe folder name.
void GetDomainMailboxFolder(const std::string& Address, std::string& Folder);

// Path := the mailbox folder of Account, with a trailing "/": a user's
// MailboxPath through GetMailboxPath; any other account, and a user without
// MailboxPath, the folder of its primary alias + "@" + the domain of
// Address. No inbox or sub-folder is added. '' when no safe path results.
void GetAccountMailboxPath(const TAccountRecord& Account, const std::string& Address, std::string& Path);

// Kinds of RecordAccountAccess.
inline constexpr uint8_t akSent = 0;      // the account sent a message
inline constexpr uint8_t akReceived = 1;  // a message was delivered to it
inline constexpr uint8_t akAccess = 2;    // a client accessed the mailbox
inline constexpr uint8_t akLogin = 3;     // a client logged in

// Notes now in the useraccess.dat of the account's MailboxPath (nothing
// when that is empty or gives no path): kind 0 LastSent, 1 LastReceived, 2
// and 3 LastAccess with LastAccessFrom := Text (cut to 63) when Text is not
// empty; kind 3 copies both to LastLogin/LastLoginFrom and, with
// ServerConfig.POPBeforeSMTPOn and POPBeforeSMTPLogin, registers a non-empty
// LastAccessFrom for POP before SMTP. A missing file is created; errors are
// ignored.
void RecordAccountAccess(const TAccountRecord& Account, uint8_t Kind, const std::string& Text);

// One day's sending counts of an account or a domain (limits.dat).
struct TSendLimits {
  platform::TDateTime Day = 0;
  int32_t MessageCount = 0;
  int32_t SizeKB = 0;
};

// Limits := Folder's limits.dat (a short file reads as far as it goes, the
// rest zero); zero and False when it is missing, unreadable or Folder is ''.
bool ReadLimits(const std::string& Folder, TSendLimits& Limits);
// Replaces Folder's limits.dat with Limits. A missing folder is created with
// its parents, but only below the mail root through safe names; for '' or an
// unsafe folder nothing is written (logged). Errors are ignored.
void WriteLimits(const std::string& Folder, const TSendLimits& Limits);
// In the three routines below an account without a MailboxPath of its own
// has the folder of its alias at the local domain Domain maps to (subdomain
// and IP-literal mapping), at the primary domain when Domain is not local.
//
// Counts Count messages of Size bytes each as sent today by Account (in its
// mailbox folder) and, with ServerConfig.DomainSendLimits, by the local Domain (after
// subdomain and IP-literal mapping, in the mapped domain's folder; another or
// an invalid Domain is skipped, logged). A record of another day starts at
// zero; kB = Count x Size / 1024 in 64 bits; both sums stop at the 32-bit
// maximum.
void CountSentMessage(const TAccountRecord& Account, const std::string& Domain, int32_t Count, int32_t Size);

// True when a message of MessageSize bytes may be delivered to Account at
// Domain: its mailbox stays within the mailbox limit (the account's, else
// with ServerConfig.DomainSizeLimits the domain's user limit) and, with
// ServerConfig.DomainDiskQuotaOn, the domain's disk quota is not reached.
// With ServerConfig.QuotaWarningPercent the usage may send the quota warning
// (QuotaWarning). A mailbox limit without a mailbox path gives False (logged).
bool CheckMailboxQuota(const TAccountRecord& Account, int32_t MessageSize, const std::string& WarnAddress,
                       const std::string& Domain);
// The mailbox quota warning, once per crossing of min(Threshold, 100) %
// (flags.dat of the account's mailbox at WarnAddress's domain): at or above
// it and not yet sent, it goes to WarnAddress and the account's
// QuotaCopyAddress, but only when flags.dat reads back as set (else logged);
// below it, a set flag is cleared.
void QuotaWarning(const TAccountRecord& Account, uint8_t Threshold, int32_t Percent, const std::string& WarnAddress);

}  // namespace qz
