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
#pragma once

#include <string>

#include "base/AccountUnit.h"
#include "base/StringUnit.h"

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

}  // namespace qz
