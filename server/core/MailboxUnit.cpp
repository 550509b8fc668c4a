#include "server/core/MailboxUnit.h"

#include <string_view>

#include "base/DomainUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"

namespace qz {
namespace {

void LogPathRefused(const std::string& What, const std::string& Text) {
  WriteLog(0, 0, "SYSTEM", "Mailbox path refused (" + What + "): " + Text, 1);
}

bool IsSafeComponent(std::string_view Name) {
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (unsigned char C : Name)
    if (C < 32 || C == 127 || C == ':' || C == '/' || C == '\\') return false;
  return true;
}

// The text before the first ";" (the whole text when it has none).
std::string FirstItem(const std::string& Text) { return Text.substr(0, Text.find(';')); }

}  // namespace

bool IsSafeSubPath(const std::string& Path) {
  std::string_view Rest(Path);
  if (!Rest.empty() && (Rest.back() == '/' || Rest.back() == '\\')) Rest.remove_suffix(1);
  if (Rest.empty()) return false;
  while (true) {
    const size_t Sep = Rest.find_first_of("/\\");
    if (!IsSafeComponent(Rest.substr(0, Sep))) return false;
    if (Sep == std::string_view::npos) return true;
    Rest.remove_prefix(Sep + 1);
  }
}

void GetMailboxPath(const std::string& MailboxFolder, bool WithInbox, const std::string& Folder, std::string& Path) {
  Path.clear();
  if (MailboxFolder.empty()) {
    LogPathRefused("no mailbox folder", Folder);
    return;
  }
  TShortString Mailbox = MailboxFolder;
  NormalizePathSeparators(Mailbox);
  std::string Result = IsAbsolutePath(Mailbox) ? std::string() : ServerConfig.MailPath;
  Result += Mailbox;
  if (Result.back() != '/') Result += '/';

  TShortString Item = FirstItem(Folder.substr(0, 63));
  if (!Item.empty() && !IsSafeSubPath(Item)) {
    LogPathRefused("folder", Item);
    Item.clear();
  }
  if (!Item.empty()) {
    NormalizePathSeparators(Item);
    Result += Item;
    if (Result.back() != '/') Result += '/';
  } else if (WithInbox) {
    Result += "inbox/";
  }
  if (Result.size() > MaxMailboxPathLength) {
    LogPathRefused("too long", Result);
    return;
  }
  Path = Result;
}

void GetDomainMailboxFolder(const std::string& Address, std::string& Folder) {
  Folder.clear();
  const size_t At = Address.find('@');
  const std::string Alias = Address.substr(0, At);
  TShortString Domain = At == std::string::npos ? std::string() : platform::LowerCase(Address.substr(At + 1));
  if (Domain.empty()) GetDomainByIndex(0, Domain);
  Domain = platform::LowerCase(Domain);
  if (!IsSafeComponent(Alias) || !IsDomainFolderName(Domain)) {
    LogPathRefused("address", Address);
    return;
  }
  Folder = Domain + "/" + Alias + "/";
}

void GetAccountMailboxPath(const TAccountRecord& Account, const std::string& Address, std::string& Path) {
  Path.clear();
  const std::string MailboxPath = Account.Get(AccountField::User::MailboxPath);
  if (Account.Get(AccountField::AccountType) == atUser && !MailboxPath.empty()) {
    GetMailboxPath(MailboxPath, false, "", Path);
    return;
  }
  const size_t At = Address.find('@');
  const std::string Domain = At == std::string::npos ? std::string() : Address.substr(At + 1);
  std::string Folder;
  GetDomainMailboxFolder(FirstItem(Account.Get(AccountField::Aliases)) + "@" + Domain, Folder);
  if (!Folder.empty()) GetMailboxPath(Folder, false, "", Path);
}

}  // namespace qz
