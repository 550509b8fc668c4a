/*
 * Turns the public name of a shared IMAP folder into a directory on disk, works out a user's
 * rights on it, and lists mailbox folders, shared ones included. ParseSharedFolderLine and
 * FindSharedFolderLine interpret sharedimap.dat; ResolveSharedFolder builds on them to find the
 * owner's account and the path, and GetSharedFolderRights uses that account to locate the acl.dat
 * that GetFolderRights evaluates. ListSharedFolders joins both halves and passes the folders it
 * accepts to ListMailboxFolders. Nothing is cached here, so an edit to either file counts from the
 * next lookup. An empty Path means that a name could not be resolved.
 */
#include "server/core/IMAPShared.h"

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/AddressListUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/MailboxUnit.h"

namespace qz {

namespace pf = qz::platform;

namespace {

void LogRefused(const std::string& What, const std::string& Text) {
  WriteLog(0, 0, "SYSTEM", "Shared folder refused (" + What + "): " + Text, 1);
}

// The lines of sharedimap.dat without comments, trimmed, empty ones left out.
// None when the configuration folder is unset or the file is missing.
TStringArray SharedFolderLines() {
  TStringArray Result;
  if (ConfigPath.empty()) return Result;
  TStringArray Lines;
  if (!ReadTextLines(ConfigPath + "sharedimap.dat", Lines)) return Result;
  for (const std::string& Raw : Lines) {
    std::string Line = Trim(StripComments(Raw));
    if (!Line.empty()) Result.push_back(std::move(Line));
  }
  return Result;
}

// Rights from the entry Key ("\;folder=" or ";*=") of Line; False without one.
bool FindEntry(const std::string& Line, const std::string& Key, TShortString& Rights) {
  // The ";" at the start of Key ties the match to the beginning of a field, so ";work=" is not
  // found inside ";homework=lr". When no ";" follows, the length passed to substr is too large and
  // the rights run to the end of the line.
  const size_t At = Line.find(Key);
  if (At == std::string::npos) return false;
  const size_t From = At + Key.size();
  Rights = Line.substr(From, Line.find(';', From) - From);
  return true;
}

// Entry for Folder or, failing that, its nearest parent that has one.
bool FindFolderEntry(const std::string& Line, std::string Folder, TShortString& Rights) {
  // For "public\a\b" this tries ";public\a\b=", then ";public\a=", then ";public=", and gives up
  // once no separator is left.
  while (true) {
    if (FindEntry(Line, ";" + Folder + "=", Rights)) return true;
    const size_t Sep = Folder.rfind('\\');
    if (Sep == std::string::npos) return false;
    Folder = Trim(Folder.substr(0, Sep));
  }
}

}  // namespace

void ParseSharedFolderLine(const TShortString& Line, TShortString& Owner, TShortString& PublicName, TShortString& Rest,
                           TShortString& OwnerFolder) {
  const size_t First = Line.find(';');
  const std::string Field = NormalizeSlashes(Line.substr(0, First));
  const size_t Sep = Field.find('\\');
  Owner = Field.substr(0, Sep);
  OwnerFolder = Sep == std::string::npos ? std::string() : Field.substr(Sep + 1);
  PublicName.clear();
  Rest.clear();
  if (First == std::string::npos) return;
  const size_t Second = Line.find(';', First + 1);
  PublicName = Line.substr(First + 1, Second - (First + 1));
  if (Second != std::string::npos) Rest = Line.substr(Second + 1);
}

bool FindSharedFolderLine(const TShortString& Name, TShortString& Line) {
  Line.clear();
  const std::string Wanted = pf::LowerCase(NormalizeSlashes(Name));
  for (const std::string& Candidate : SharedFolderLines()) {
    TShortString Owner, PublicName, Rest, OwnerFolder;
    ParseSharedFolderLine(Candidate, Owner, PublicName, Rest, OwnerFolder);
    const std::string Public = pf::LowerCase(PublicName);
    if (Public.empty() || Wanted.compare(0, Public.size(), Public) != 0) continue;
    // The prefix must end at a path boundary: "Public" covers "Public\sub" but not "Publicity".
    // Lines are tried in file order, so of two matching public names the earlier one wins, even if
    // the later one is longer.
    if (Wanted.size() == Public.size() || Wanted[Public.size()] == '/' || Wanted[Public.size()] == '\\') {
      Line = Candidate;
      return true;
    }
  }
  return false;
}

bool IsSharedFolder(const TShortString& Name) {
  TShortString Line;
  return FindSharedFolderLine(Name, Line);
}

void ResolveSharedFolder(const TShortString& Name, TAccountRecord& Owner, TShortString& Line, TShortString& Path) {
  Path.clear();
  if (!FindSharedFolderLine(Name, Line)) return;
  TShortString OwnerAddress, PublicName, Rest, OwnerFolder;
  ParseSharedFolderLine(Line, OwnerAddress, PublicName, Rest, OwnerFolder);
  const std::string SubPath = NormalizeSlashes(Name).substr(PublicName.size());

  // Accounts other than users, and users without a MailboxPath, keep their
  // mail in the folder of their domain and alias.
  const bool IsUser = GetAccount(OwnerAddress, Owner, true) && Owner.Get(AccountField::AccountType) == atUser;
  // A blank record makes the MailboxPath test below succeed, so an owner that is no user gets the
  // folder of its domain and alias instead of fields meant for another account type.
  if (!IsUser) Owner = TAccountRecord();
  if (Owner.Get(AccountField::User::MailboxPath).empty()) {
    std::string Folder;
    GetDomainMailboxFolder(OwnerAddress, Folder);
    Owner.Set(AccountField::User::MailboxPath, Folder);
  }
  if (OwnerFolder.empty()) OwnerFolder = Owner.Get(AccountField::User::DefaultFolder);

  std::string Result;
  GetMailboxPath(Owner.Get(AccountField::User::MailboxPath), true, OwnerFolder, Result);
  if (Result.empty()) return;
  const size_t Sep = SubPath.find('\\');
  // "Public\a\b" leaves "\a\b" in SubPath, which is checked as "a\b" and appended as "a/b/". Path
  // is assigned only at the very end, so the early returns leave it empty. The directory of a
  // sub-path is not created here; only the shared folder itself is.
  if (Sep != std::string::npos) {
    TShortString Sub = SubPath.substr(Sep + 1);
    if (!IsSafeSubPath(Sub)) {
      LogRefused("sub-folder", Name);
      return;
    }
    NormalizePathSeparators(Sub);
    Result += Sub;
    if (Result.back() != '/') Result += '/';
    if (Result.size() > MaxMailboxPathLength) {
      LogRefused("too long", Name);
      return;
    }
  } else {
    ForceDirs(Result, false);
  }
  Path = Result;
}

void GetSharedFolderPath(const TShortString& Name, TShortString& Path) {
  TAccountRecord Owner;
  TShortString Line;
  ResolveSharedFolder(Name, Owner, Line, Path);
}

bool GetFolderRights(const TShortString& AclFile, const TShortString& Folder, const TShortString& User,
                     TShortString& Rights) {
  Rights.clear();
  TGlobalLockGuard Guard(lkDataFiles);
  TStringArray Lines;
  if (AclFile.empty() || !ReadTextLines(AclFile, Lines)) return false;
  const std::string Wanted = pf::LowerCase(NormalizeSlashes(Folder));
  const std::string Who = pf::LowerCase(User);
  bool Found = false;     // some line gave Rights
  bool Specific = false;  // a line of the user (or a list) gave Rights
  bool Result = false;
  for (std::string Line : Lines) {
    for (char& C : Line) {
      if (C == ',') C = ';';
      if (C == '/') C = '\\';
    }
    Line = pf::LowerCase(Line);
    const std::string Identifier = Line.substr(0, Line.find(';'));
    const bool Anyone = Identifier == "anyone";
    if (!Anyone && Identifier != Who &&
        !(IsListReference(Identifier) && IsAddressInList(Who, Identifier, true, nullptr)))
      continue;
    TShortString Entry;
    if (FindFolderEntry(Line, Wanted, Entry)) {
      Rights = Entry;
      Found = true;
      Result = true;
      Specific = Specific || !Anyone;
    }
    if (!Specific && (!Found || !Anyone) && FindEntry(Line, ";*=", Entry)) {
      Rights = Entry;
      Found = true;
      if (!Anyone) Specific = Result = true;
    }
    if (!Anyone) break;
  }
  return Result;
}

bool GetSharedFolderRights(const TShortString& Name, const TShortString& User, TShortString& Rights) {
  Rights.clear();
  std::string Shared = NormalizeSlashes(Name);
  const size_t Sep = Shared.find('\\');
  // Rights belong to the shared folder as a whole, so "Public\sub" is asked as "Public". Resolving
  // a name without a sub-path also creates the folder if it is absent.
  if (Sep != std::string::npos) Shared = Trim(Shared.substr(0, Sep));
  TAccountRecord Owner;
  TShortString Line, Path;
  ResolveSharedFolder(Shared, Owner, Line, Path);
  if (Path.empty()) return false;
  std::string Mailbox;
  GetMailboxPath(Owner.Get(AccountField::User::MailboxPath), false, "", Mailbox);
  if (Mailbox.empty()) return false;
  // The acl entries are looked up under the public name, not under the name the folder has in the
  // owner's mailbox.
  return GetFolderRights(Mailbox + "acl.dat", Shared, User, Rights);
}

void ListMailboxFolders(const TShortString& Root, const TShortString& Prefix, bool IncludeShared, std::string& List,
                        const TShortString& User) {
  List.clear();
  const size_t LastSep = Root.rfind('/');
  const TShortString Base = LastSep == std::string::npos ? std::string() : Root.substr(0, LastSep + 1);
  // The name goes in before the checks below, so a refused Prefix is still named, just without
  // anything beneath it.
  if (!Prefix.empty() && pf::LowerCase(Prefix) != "inbox") List = Prefix + ";";

  if (Base.empty()) {
    LogRefused("no folder", Root);
  } else if (!Prefix.empty() && !IsSafeSubPath(Prefix)) {
    LogRefused("folder", Prefix);
  } else {
    TShortString Dir = Prefix;
    NormalizePathSeparators(Dir);
    Dir = Base + Dir + (Dir.empty() ? "" : "/");
    TSearchRecUTF8 F;
    constexpr int32_t Wanted = faDirectory | faHidden | faSysFile | faReadOnly | faArchive;
    if (FindFirstU(Dir + "*", Wanted, F) == 0) {
      do {
        if (!(F.Attr & faDirectory) || F.Name.empty() || F.Name[0] == '.') continue;
        if (F.Name[0] == '~') {
          if (F.Name == "~spam") List += SpamFolderName + ";";
          continue;
        }
        const std::string Sub = Prefix.empty() ? F.Name : Prefix + "/" + F.Name;
        if (F.FindData.dwFileAttributes & pf::FILE_ATTRIBUTE_REPARSE_POINT) {
          List += Sub + ";";  // a link is named, never followed
          continue;
        }
        // The nested call puts Sub first in its own result, which yields "Work;Work/Sub;" with the
        // parent ahead of its children. It passes False for IncludeShared, so the shared folders
        // are appended once, by the outermost call.
        std::string Below;
        ListMailboxFolders(Root, Sub, false, Below, User);
        List += Below;
      } while (FindNextU(F) == 0);
      FindCloseU(F);
    }
  }
  if (IncludeShared) {
    std::string Shared;
    ListSharedFolders(User, Shared);
    List += Shared;
  }
}

void ListSharedFolders(const std::string& User, std::string& List) {
  List.clear();
  for (const std::string& Line : SharedFolderLines()) {
    TShortString Owner, PublicName, Rest, OwnerFolder;
    ParseSharedFolderLine(Line, Owner, PublicName, Rest, OwnerFolder);
    TShortString Rights;
    // GetFolderRights lower-cases the acl line, so testing for a small "w" is enough. A folder
    // whose rights come only from the "*=" entry of "anyone" is left out as well, since that
    // answers False.
    if (!GetSharedFolderRights(PublicName, User, Rights) || Rights.find('w') == std::string::npos) continue;
    TShortString Path;
    GetSharedFolderPath(PublicName, Path);
    if (Path.empty()) continue;
    std::string Folders;
    ListMailboxFolders(Path, PublicName, false, Folders, User);
    List += Folders;
  }
}

}  // namespace qz
