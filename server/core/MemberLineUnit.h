// Member lines of list member files: "address;flags;fields", the address
// bare or "Name <address>", flags a decimal number (empty, 0 or not a
// number: the list's default, 3 when that is 0), fields "name=value" pairs
// joined by "&" with percent-encoded values. And the database source of a
// list whose members come from a query.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// Flags := the second ";"-field of Line; Line := its first field, trimmed,
// reduced to the bare address (no brackets) with Bare.
void SplitMemberLine(std::string& Line, std::string& Flags, bool Bare);
// The trimmed Flags as a number; when that is 0, Default (3 when Default is
// 0).
int32_t MemberFlagsValue(const std::string& Flags, int32_t Default);
// Text := the decimal text of Flags, '' when Flags is the default (3 when
// Default is 0).
void MemberFlagsText(int32_t Flags, int32_t Default, std::string& Text);
// Whether Mask and the member's flags share a bit.
bool MemberHasFlag(const std::string& Flags, int32_t Mask, int32_t Default);
// Source "db,user,password,query;db2,user2,password2": Connection := the six
// values joined by ";", Query := the fourth ","-field of the first part to
// its end (it may hold commas).
void SplitListSQLSource(const std::string& Source, std::string& Connection, std::string& Query);

}  // namespace qz
