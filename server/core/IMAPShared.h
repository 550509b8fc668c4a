// Shared IMAP folders and folder rights.
//
// sharedimap.dat (in ConfigPath) names the shared folders, one a line after
// comments are stripped and the line trimmed: "owner[\folder];public
// name;rest". The owner is an address, optionally with a folder of its
// mailbox after "\" ("/" counts as "\"); the public name is what other users
// address it by ("Public", "Public\sub" for a folder below it).
//
// acl.dat in the owner's mailbox folder gives the rights, one identifier a
// line: "identifier;folder=rights;...;*=rights" ("," counts as ";", "/" as
// "\"). The identifier is an address, "anyone", or an address list "[name]";
// rights are letters ("lrsw"). acl.dat is read under global lock 3,
// sharedimap.dat and the folder trees without a lock.
//
// Folder names that come from clients and public names are checked before
// they become part of a path (IsSafeSubPath); an unsafe one gives no path
// and makes nothing. Listings name nested folders "Work/Sub", list the
// "~spam" folder as SpamFolderName, skip names beginning with "." or "~",
// and name a symbolic link without following it.
#pragma once

#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

// Splits a sharedimap.dat line: Owner = the first ";"-field ("/" read as
// "\") up to its first "\", OwnerFolder = the rest of that field after the
// "\", PublicName = the second field, Rest = everything after the second
// ";". Missing fields are ''.
void ParseSharedFolderLine(const TShortString& Line, TShortString& Owner, TShortString& PublicName, TShortString& Rest,
                           TShortString& OwnerFolder);

// Line := the first line of sharedimap.dat whose public name Name (with "/"
// read as "\") begins with, ignoring case, followed by nothing, "/" or "\".
// False (Line '') when no line matches or the file is missing.
bool FindSharedFolderLine(const TShortString& Name, TShortString& Line);

// True when Name addresses a shared folder (FindSharedFolderLine).
bool IsSharedFolder(const TShortString& Name);

// Path := the folder Name addresses, with a trailing "/": the owner's folder
// (the line's folder, else the owner's DefaultFolder, else the inbox) plus
// the sub-path after the public name. A folder without a sub-path is
// created with its parents. Owner := the owner's account, or a zeroed record
// whose MailboxPath is the folder of the owner's domain and alias when the
// owner is no user; Line := the matching line. Path is '' (logged, nothing
// created) when no line matches, the sub-path is unsafe or the path is too
// long.
void ResolveSharedFolder(const TShortString& Name, TAccountRecord& Owner, TShortString& Line, TShortString& Path);

// ResolveSharedFolder without the owner and the line.
void GetSharedFolderPath(const TShortString& Name, TShortString& Path);

// Rights := User's rights on Folder from the acl file AclFile (lower case).
// A line applies to User, "anyone", or a list that holds User; a folder
// without an entry takes its nearest parent's, then the line's "*=" entry.
// The first applying line of an identifier other than "anyone" ends the
// scan. True when a line of User (or of a list) gave the rights, or an
// "anyone" line by a folder entry; an "anyone" "*=" entry sets Rights but
// answers False. False for a missing file.
bool GetFolderRights(const TShortString& AclFile, const TShortString& Folder, const TShortString& User,
                     TShortString& Rights);

// GetFolderRights of User on the shared folder Name (its part before the
// first "/" or "\"), read from the acl.dat of the owner's mailbox folder.
// False when Name is no shared folder.
bool GetSharedFolderRights(const TShortString& Name, const TShortString& User, TShortString& Rights);

// List := the ";"-terminated names of the folders below Root's folder part
// + Prefix, each as Prefix + "/" + name (just the name at the top), in the
// order of the folder listing (bytewise); Prefix itself comes first unless
// it is '' or "inbox". With IncludeShared, ListSharedFolders(User) follows.
void ListMailboxFolders(const TShortString& Root, const TShortString& Prefix, bool IncludeShared, std::string& List,
                        const TShortString& User);

// List := for each shared folder on which User has rights with "w", its
// folder listing under the public name (ListMailboxFolders).
void ListSharedFolders(const std::string& User, std::string& List);

}  // namespace qz
