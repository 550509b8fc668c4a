// Names of the server's database kinds and the SQL text helpers shared by
// the server side and the duplicate removal of the synchronisation engine.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qz {

// The database kind names, by kind index.
constexpr std::array<const char*, 8> DBTypeNames = {"default",   "msaccess", "mssql",    "mysql",
                                                    "interbase", "oracle",   "firebird", "sqlite"};

// The name of kind Index; "" outside 0..7.
std::string DBTypeName(int32_t Index);

// Result := Text with every single quote doubled (O'Brien -> O''Brien), ready
// to stand between single quotes in a statement.
void SQLEscapeQuotes(const std::string& Text, std::string& Result);

}  // namespace qz
