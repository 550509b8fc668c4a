/*
 * Checks how an answer of ampersand-separated lines is read and how the calendar folder is chosen.
 * ParseResponseHeader takes the first line off the answer and turns it into an index of lower-case
 * names with positions; GetResponseField needs that index to pick one value out of a record line.
 * The folder test works on global strings, which it sets and clears itself.
 */
#include <gtest/gtest.h>

#include "base/CalendarCore.h"

namespace qz {
namespace {

std::string Field(const std::string& line, const char* name, const THeaderIndexList& index) {
  // The old text shows that a lookup without a result empties the value instead of leaving it.
  std::string v = "stale";
  GetResponseField(line, name, index, v);
  return v;
}

TEST(CalendarCore, HeaderAndFields) {
  std::string response = "EvnID&EvnTitle & EvnNote\r\n1&Team%20meeting&a+b%2Bc\r\n2&Short\r\n";
  THeaderIndexList index;
  ASSERT_TRUE(ParseResponseHeader(response, index));
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[1].Name, "evntitle");
  EXPECT_EQ(index[2].Name, "evnnote");
  EXPECT_EQ(index[2].Position, 2);
  EXPECT_EQ(response, "1&Team%20meeting&a+b%2Bc\r\n2&Short\r\n");

  const std::string first = "1&Team%20meeting&a+b%2Bc\r";
  for (const char* name : {"EvnTitle", "evntitle", "EVNTITLE"}) EXPECT_EQ(Field(first, name, index), "Team meeting");
  EXPECT_EQ(Field(first, "EvnNote", index), "a b+c") << "trailing CR dropped, plus is a blank";
  EXPECT_EQ(Field("2&Short", "EvnNote", index), "") << "fewer values than names";
  EXPECT_EQ(Field(first, "Missing", index), "");
  EXPECT_EQ(Field(" 7 &x", "EvnID", index), "7");
}

TEST(CalendarCore, HeaderEdgeCases) {
  const struct {
    const char* name;
    std::string in;
    bool ok;
    size_t fields;
    std::string rest;
  } cases[] = {
      {"header only, no line end", "A&B", true, 2, ""},
      {"empty first line", "\r\nA&B\r\n", false, 0, "A&B\r\n"},
      {"empty answer", "", false, 0, ""},
      {"records get a line end", "A\n1", true, 1, "1\r\n"},
      {"LF records kept", "A\n1\n2\n", true, 1, "1\n2\n"},
      {"double ampersand ends the list", "A&&B\n", true, 1, ""},
      {"control characters trimmed", "\tA\x01&B\r\n", true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string response = c.in;
    // The old entry must go even when parsing fails. An empty first line is a failure too, yet it
    // is still cut off the answer.
    THeaderIndexList index = {{"old", 0}};
    EXPECT_EQ(ParseResponseHeader(response, index), c.ok);
    EXPECT_EQ(index.size(), c.fields);
    EXPECT_EQ(response, c.rest);
  }
}

TEST(CalendarCore, DuplicateNamesFirstWins) {
  // Both names are stored in lower case, so NAME matches either of them and position 0 decides.
  std::string response = "Name&name\n";
  THeaderIndexList index;
  ASSERT_TRUE(ParseResponseHeader(response, index));
  EXPECT_EQ(Field("first&second", "NAME", index), "first");
}

TEST(CalendarCore, CalendarFolder) {
  ServerBaseFolder = "/srv/mail/";
  ConfiguredCalendarPath.clear();
  InitCalendarPath();
  EXPECT_EQ(CalendarFolder, "/srv/mail/calendar/");
  // A configured path wins over the base folder and gets a closing slash only when it lacks one.
  ConfiguredCalendarPath = "/data/cal";
  InitCalendarPath();
  EXPECT_EQ(CalendarFolder, "/data/cal/");
  ConfiguredCalendarPath = "/data/cal/";
  InitCalendarPath();
  EXPECT_EQ(CalendarFolder, "/data/cal/");
  ConfiguredCalendarPath.clear();
  ServerBaseFolder.clear();
  InitCalendarCore();  // seeds; nothing to observe but that it runs
}

}  // namespace
}  // namespace qz
