// Member lines and the database source of a list: tables of lines, flag
// texts against defaults, and sources with commas in the query.
#include "server/core/MemberLineUnit.h"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

// Line goes in as the whole member line and comes out as the address alone. Flags takes what lies
// between the first and second semicolon, blanks included, and further fields are dropped:
// "a;;fields" leaves "a" and no flags. Bare cuts the address down to what the angle brackets hold.
TEST(MemberLine, SplitGivesTheAddressAndTheFlagsField) {
  struct Case {
    const char* Line;
    bool Bare;
    const char* Address;
    const char* Flags;
  } Cases[] = {
      {"ann@x.org", false, "ann@x.org", ""},
      {"  ann@x.org ;2", false, "ann@x.org", "2"},
      {"Ann Lee <ann@x.org>;5;city=Rome&zip=1", false, "Ann Lee <ann@x.org>", "5"},
      {"Ann Lee <ann@x.org>;5;city=Rome&zip=1", true, "ann@x.org", "5"},
      {"<ann@x.org>; 4 ;x", true, "ann@x.org", " 4 "},
      {";3", true, "", "3"},
      {"", true, "", ""},
      {"[team@x.org];1", false, "[team@x.org]", "1"},
      {"a;;fields", false, "a", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Line);
    std::string Line = C.Line, Flags = "stale";
    SplitMemberLine(Line, Flags, C.Bare);
    EXPECT_EQ(Line, C.Address);
    EXPECT_EQ(Flags, C.Flags);
  }
}

// Text that yields no number other than 0 falls back to the default, and a default of 0 itself
// stands for 3: "x" with 0 reads as 3, "0" with 1 as 1.
TEST(MemberLine, FlagsReadAndWriteAgainstTheDefault) {
  struct Case {
    const char* Flags;
    int32_t Default;
    int32_t Value;
  } Values[] = {
      {"", 0, 3}, {"0", 0, 3}, {"x", 0, 3}, {" 6 ", 0, 6}, {"", 5, 5}, {"0", 1, 1}, {"8", 0, 8}, {"4", 7, 4},
  };
  for (const Case& C : Values) {
    SCOPED_TRACE(std::string(C.Flags) + "/" + std::to_string(C.Default));
    EXPECT_EQ(MemberFlagsValue(C.Flags, C.Default), C.Value);
    // One bit of the mask is enough: the value 4 has a flag of mask 6 although bit 2 is not set.
    EXPECT_EQ(MemberHasFlag(C.Flags, 1, C.Default), (C.Value & 1) != 0);
    EXPECT_EQ(MemberHasFlag(C.Flags, 6, C.Default), (C.Value & 6) != 0);
  }
  struct TextCase {
    int32_t Flags, Default;
    const char* Text;
  } Texts[] = {{3, 0, ""}, {3, 3, ""}, {1, 0, "1"}, {5, 5, ""}, {3, 5, "3"}, {8, 0, "8"}, {0, 0, "0"}};
  // Flags equal to the effective default are written as empty text. 3 against a default of 5 has
  // to be written out, since empty text would read back as 5.
  for (const TextCase& C : Texts) {
    std::string Text = "stale";
    MemberFlagsText(C.Flags, C.Default, Text);
    EXPECT_EQ(Text, C.Text) << C.Flags << "/" << C.Default;
    // What is written reads back as the same flags (0 is no flag value).
    if (C.Flags != 0) {
      EXPECT_EQ(MemberFlagsValue(Text, C.Default), C.Flags);
    }
  }
}

// Only the first three commas split, so the query keeps its own, and the query ends at the first
// semicolon. The connection comes out with six fields even when the source has fewer: "db,u" gives
// "db;u;;;;".
TEST(MemberLine, DatabaseSourceSplitsConnectionAndQuery) {
  struct Case {
    const char* Source;
    const char* Connection;
    const char* Query;
  } Cases[] = {
      {"db,u,p,SELECT a, b FROM t WHERE c = 'x,y';db2,u2,p2", "db;u;p;db2;u2;p2", "SELECT a, b FROM t WHERE c = 'x,y'"},
      {"db,u,p,q", "db;u;p;;;", "q"},
      {"db,u", "db;u;;;;", ""},
      {"", ";;;;;", ""},
      {"db,u,p,;x,y,z", "db;u;p;x;y;z", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Source);
    std::string Connection = "stale", Query = "stale";
    SplitListSQLSource(C.Source, Connection, Query);
    EXPECT_EQ(Connection, C.Connection);
    EXPECT_EQ(Query, C.Query);
  }
}

}  // namespace
}  // namespace qz
