// Address lists: settings that name groups of addresses refer to a list
// with a bracketed reference "[name]". The name is a list account (its
// member file is read, nested references are followed) or a domain (every
// user of the domain). A ";"-separated list text mixes addresses and
// references; a bare word in it is taken as a reference.
//
// Member file: one member per line; comments are removed, empty lines
// skipped; the member is the line's first ";"-field, bare when it holds
// "<"; the second field is the member's extra text. A member "[x@y]" is a
// nested list, a member "[name]" without "@" a domain.
//
// One search enters a list at most once (the member files entered travel
// through the nested calls), so lists that name each other end, and lists
// nest at most 64 deep: a list below that is not searched (no match, its
// members not collected; logged once per search). Missing
// files, unknown references and accounts that are not lists give "not a
// member" (or add nothing); no routine raises. Collected lines are added to
// the caller's list; this unit owns nothing it returns.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"

namespace qz {

// Options of MatchMemberList: with both bits, collected lines are cut to
// their first field.
inline constexpr int32_t mlCollectOption = 1;
inline constexpr int32_t mlFirstFieldOnly = 2;

// Name := the text between the first "[" and the first "]" (the rest after
// "[" without a "]"); Text unchanged when it has no "[".
void StripListBrackets(const TShortString& Text, TShortString& Name);
// True for a text that is not empty, begins with "[" and ends with "]".
bool IsListReference(const TShortString& Text);
// FileName := the member file of the list account Ref names (brackets
// stripped): a mailing list of AccountType 1 with MemberSource 0, or of
// AccountType 7, whose first MembersFile item is resolved against the
// configuration folder; '' when there is none. Account receives the record
// found (zero-filled when none).
void ListMemberFile(const TShortString& Ref, TAccountRecord& Account, std::string& FileName);
// With an Address: whether it is a member of the list Ref (a file name when
// RefIsFile); FoundLine (when given) receives the matching line's extra text
// (Suffix when not empty). Without an Address: adds the members to List
// (when given) and answers True unless a nested reference said otherwise.
// Recursive follows nested lists; a pattern Address ("*") matches members
// and nested list names instead of entering them.
bool MatchMemberList(const TShortString& Ref, TStringList* List, const TShortString& Address, bool RefIsFile,
                     bool Recursive, std::string* FoundLine, int32_t Options, const std::string& Suffix);
// The address made bare and lower-case, then MatchMemberList(Ref) without a
// list, options or suffix. False for an empty address.
bool IsAddressInList(const TShortString& Address, const TShortString& Ref, bool Recursive, std::string* FoundLine);
// The bare lower-case address against the lower-cased list text
// (MatchListText). False for an empty address.
bool AddressInListText(const TShortString& Address, const TShortString& ListText);
// Items of the ";"-text (trimmed, empty ones dropped; a word without "@"
// becomes "[word]"): a reference is searched recursively, a plain item
// matches by equality (without an Address: is added to List). True when any
// item matched; with an Address the first match ends the scan.
bool MatchListText(const std::string& ListText, TStringList* List, const TShortString& Address);
// Adds to List (when given) a line per visible user of Domain (Scope 0) or
// of every local domain (Scopes 1-3; 2: domain administrators only, 3:
// server administrators only): "alias@domain" or "Name <alias@domain>",
// then ";" and Suffix when it is not empty. Always True.
bool AddDomainUsersToList(const TShortString& Domain, TStringList* List, uint8_t Scope, const std::string& Suffix);

}  // namespace qz
