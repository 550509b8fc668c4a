/*
 * Answers whether an address belongs to a list, or collects the list's members; an empty address
 * selects collecting. Both go through one recursive walk, MatchMembers: a reference is resolved to
 * a member file, its lines are split into member and extra text, and nested references lead back
 * into the walk or to the domain rule. MatchMemberList starts each walk with a fresh
 * TEnteredLists, which the nested calls share so that loops end. Addresses are compared in lower
 * case, which IsAddressInList and AddressInListText prepare; MatchMemberList and MatchListText
 * take the address as given.
 */
#include "server/core/AddressListUnit.h"

#include <set>

#include "base/FileUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/MemberLineUnit.h"

namespace qz {

namespace {

namespace af = AccountField;

// Lists nested deeper than this are not entered, so a long chain of
// distinct lists cannot exhaust the stack.
constexpr int32_t kMaxNesting = 64;

// What one search keeps between the lists it enters: the member files
// entered (every name of a list, with or without its domain, any case,
// another alias, reads one file) and the lists open right now.
struct TEnteredLists {
  // Entries stay after their list is closed, so a list reached by two paths is collected once.
  // Matching loses nothing by this, since a hit on the first visit would already have ended the
  // search.
  std::set<std::string> Files;
  int32_t Depth = 0;
  bool TooDeepLogged = false;
};

std::string BracketStripped(const TShortString& Text) {
  TShortString Name;
  StripListBrackets(Text, Name);
  return Name;
}

// The domain rule: a bracketed name without a list stands for the users of
// that domain. With an Address, whether Name is the address's (lower-case)
// domain, in any case (an empty name is no domain); without, the domain's
// users are added to List.
bool DomainRule(const std::string& Name, TStringList* List, bool HasAddress, const std::string& AddressDomainName,
                const std::string& Suffix) {
  // Matching compares the domain alone, so a hidden or nonexistent user of it counts as a member,
  // while collecting adds just the visible accounts.
  if (HasAddress) return !Name.empty() && platform::LowerCase(Name) == AddressDomainName;
  return AddDomainUsersToList(Name, List, 0, Suffix);
}

bool MatchMembers(const TShortString& Ref, TStringList* List, const TShortString& Address, bool RefIsFile,
                  bool Recursive, std::string* FoundLine, int32_t Options, const std::string& Suffix,
                  TEnteredLists& Entered) {
  const bool HasAddress = !Address.empty();
  const bool Wild = HasAddress && Address.find('*') != std::string::npos;
  const std::string Domain = HasAddress ? AddressDomain(Address) : std::string();
  const bool Default = !HasAddress;
  const std::string RefName = BracketStripped(Ref);

  std::string FileName;
  if (RefIsFile) {
    FileName = Ref;
  } else {
    TAccountRecord Account;
    ListMemberFile(Ref, Account, FileName);
    // Has an effect only when the caller also passed mlCollectOption. Nested calls get this bit
    // cleared, and a nested list of type 7 sets it again here for itself.
    if (!FileName.empty() && Account.Get(af::AccountType) == 7) Options |= mlFirstFieldOnly;
  }
  if (FileName.empty()) {
    if (Ref.empty()) return Default;
    return DomainRule(RefName, List, HasAddress, Domain, Suffix);
  }

  // A list already entered in this search reads as an empty one, and so
  // does one nested too deep (no match past it).
  if (Entered.Depth >= kMaxNesting) {
    if (!Entered.TooDeepLogged)
      WriteLog(0, 0, "SYSTEM", "Address list " + RefName + " is nested more than " + std::to_string(kMaxNesting) +
                                   " lists deep; not searched", 1);
    Entered.TooDeepLogged = true;
    return Default;
  }
  // Comes after the depth check, so a list refused as too deep is not marked and can still be
  // entered later by a shorter path.
  if (!Entered.Files.insert(FileName).second) return Default;

  TStringArray Lines;
  if (!ReadTextLines(FileName, Lines)) return Default;
  struct TDepthGuard {
    int32_t& Depth;
    explicit TDepthGuard(int32_t& D) : Depth(D) { ++Depth; }
    ~TDepthGuard() { --Depth; }
  } Guard(Entered.Depth);

  bool Result = Default;
  for (const std::string& Raw : Lines) {
    const std::string Line = Trim(StripComments(Raw));
    if (Line.empty()) continue;
    std::string Member = Line;
    std::string Extra;
    SplitMemberLine(Member, Extra, false);
    if (Member.find('<') != std::string::npos) Member = ExtractAddress(Member, true, false, false);
    Extra = Trim(Extra);
    const std::string LineSuffix = Suffix.empty() ? Extra : Suffix;

    if (IsListReference(Member)) {
      const std::string Name = BracketStripped(Member);
      if (Name.find('@') != std::string::npos) {
        // A pattern address is compared with nested list names, so without this skip it could
        // match the list's own name.
        if (platform::LowerCase(Name) == platform::LowerCase(RefName)) continue;  // its own list
        if (Recursive && !Wild)
          Result = MatchMembers(Member, List, Address, false, true, nullptr, Options & ~mlFirstFieldOnly, LineSuffix,
                                Entered);
        else
          Result = WildMatch(Name, Address);
      } else {
        Result = DomainRule(Name, List, HasAddress, Domain, LineSuffix);
      }
    } else if (HasAddress) {
      Result = Wild ? WildMatch(Member, Address) : platform::LowerCase(Member) == Address;
    } else {
      std::string Collected = Line;
      if ((Options & (mlCollectOption | mlFirstFieldOnly)) == (mlCollectOption | mlFirstFieldOnly) ||
          !Suffix.empty()) {
        Collected = GetToken(Line, 0, ';');
        if (!Suffix.empty()) Collected += ";" + Suffix;
      }
      if (List != nullptr) List->Add(Collected);
    }

    // Nested searches get no FoundLine, so a hit inside a nested list reports the extra text of
    // the outermost line that led there. When collecting, a true Result must not end the loop.
    if (HasAddress && Result) {
      if (FoundLine != nullptr) *FoundLine = LineSuffix;
      break;
    }
  }
  return Result;
}

}  // namespace

// "Staff [team] x" gives "team" and "[team" gives "team". In "]a[b]" the first "]" stands before
// the "[", so the name is empty.
void StripListBrackets(const TShortString& Text, TShortString& Name) {
  const size_t Open = Text.find('[');
  if (Open == std::string::npos) {
    Name = Text;
    return;
  }
  const size_t Close = Text.find(']');
  if (Close == std::string::npos)
    Name = Text.substr(Open + 1);
  else if (Close < Open)
    Name.clear();
  else
    Name = Text.substr(Open + 1, Close - Open - 1);
}

bool IsListReference(const TShortString& Text) {
  return !Text.empty() && Text.front() == '[' && Text.back() == ']';
}

// Account stays filled when the account exists but has no member file, so callers must test
// FileName to know whether there is a list to read.
void ListMemberFile(const TShortString& Ref, TAccountRecord& Account, std::string& FileName) {
  FileName.clear();
  Account.Clear();
  const std::string Name = BracketStripped(Ref);
  if (Name.empty() || !GetAccount(Name, Account)) {
    Account.Clear();
    return;
  }
  const uint8_t Type = Account.Get(af::AccountType);
  const bool FileList = (Type == atMailingList && Account.Get(af::List::MemberSource) == 0) || Type == 7;
  if (!FileList) return;
  const std::string First = GetToken(Account.Get(af::List::MembersFile), 0, ';');
  if (First.empty()) return;
  TShortString Resolved;
  ResolveConfigPath(First, "", false, Resolved);
  FileName = Resolved;
}

bool MatchMemberList(const TShortString& Ref, TStringList* List, const TShortString& Address, bool RefIsFile,
                     bool Recursive, std::string* FoundLine, int32_t Options, const std::string& Suffix) {
  TEnteredLists Entered;
  return MatchMembers(Ref, List, Address, RefIsFile, Recursive, FoundLine, Options, Suffix, Entered);
}

bool IsAddressInList(const TShortString& Address, const TShortString& Ref, bool Recursive, std::string* FoundLine) {
  const TShortString Bare = platform::LowerCase(ExtractAddress(Address, true, false, false));
  // An empty address would collect instead of match, and so be "in" every list.
  if (Bare.empty()) return false;
  return MatchMemberList(Ref, nullptr, Bare, false, Recursive, FoundLine, 0, "");
}

bool AddressInListText(const TShortString& Address, const TShortString& ListText) {
  const TShortString Bare = platform::LowerCase(ExtractAddress(Address, true, false, false));
  if (Bare.empty()) return false;
  return MatchListText(platform::LowerCase(ListText), nullptr, Bare);
}

// Each reference starts its own search, so a list named by two items is collected twice. Without
// an address, plain items leave the result alone and it comes from the references.
bool MatchListText(const std::string& ListText, TStringList* List, const TShortString& Address) {
  TStringArray Items;
  SplitToArray(ListText, ';', Items, true);
  const bool HasAddress = !Address.empty();
  bool Result = false;
  for (std::string Item : Items) {
    if (!IsListReference(Item) && Item.find('@') == std::string::npos) Item = "[" + Item + "]";
    bool Matched = false;
    if (IsListReference(Item)) {
      Matched = MatchMemberList(Item, List, Address, false, true, nullptr, 0, "");
    } else if (HasAddress) {
      Matched = Item == Address;
    } else if (List != nullptr) {
      List->Add(Item);
    }
    if (Matched) {
      Result = true;
      if (HasAddress) break;
    }
  }
  return Result;
}

// Domain is used for Scope 0 alone; the other scopes walk all configured domains. One that cannot
// be opened is passed over.
bool AddDomainUsersToList(const TShortString& Domain, TStringList* List, uint8_t Scope, const std::string& Suffix) {
  std::vector<std::string> Domains;
  if (Scope == 0) {
    Domains.push_back(Domain);
  } else {
    for (int32_t i = 0; i < ServerConfig.DomainCount; ++i) {
      TShortString Name;
      GetDomainByIndex(i, Name);
      Domains.push_back(Name);
    }
  }
  for (const std::string& D : Domains) {
    TAccountEnum Enum;
    if (!OpenAccountEnum(D, Enum, "U_Type = 0", 0, 1)) continue;
    while (!NextAccount(Enum)) {
      const TAccountRecord& A = Enum.Account;
      // The type is tested again because the filter text excludes nothing while no
      // AccountEnumFilter is set in file storage.
      if (A.Get(af::AccountType) != atUser || A.Get(af::User::HideFromLists)) continue;
      if (Scope == 2 && !A.Get(af::User::DomainAdmin)) continue;
      if (Scope == 3 && !A.Get(af::User::Admin)) continue;
      std::string Line = GetToken(A.Get(af::Aliases), 0, ';') + "@" + D;
      const std::string Name = GetToken(A.Get(af::Name), 0, ';');
      if (!Name.empty()) Line = Name + " <" + Line + ">";
      if (!Suffix.empty()) Line += ";" + Suffix;
      if (List != nullptr) List->Add(Line);
    }
    CloseAccountEnum(Enum);
  }
  return true;
}

}  // namespace qz
