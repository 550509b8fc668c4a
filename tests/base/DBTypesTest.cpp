/*
 * Checks quote doubling for SQL text and the table that turns a database kind's index into its
 * name.
 */
#include <gtest/gtest.h>

#include "base/DBTypes.h"

namespace qz {
namespace {

TEST(DBTypesTest, SQLEscapeQuotesDoublesEverySingleQuote) {
  const struct {
    const char* Text;
    const char* Expected;
  } cases[] = {
      {"O'Brien", "O''Brien"}, {"no quotes", "no quotes"}, {"", ""}, {"'", "''"},
      {"''", "''''"},          {"a'b'c", "a''b''c"},       {"\"double\"", "\"double\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Starts filled to show that the old content is replaced, even when the text is empty.
    std::string result = "stale";
    SQLEscapeQuotes(c.Text, result);
    EXPECT_EQ(result, c.Expected);
  }
  std::string same = "it's";
  // With input and output in one string, writing must not disturb text still to be read.
  SQLEscapeQuotes(same, same);
  EXPECT_EQ(same, "it''s") << "the result may be the text itself";
}

TEST(DBTypesTest, KindNamesByIndex) {
  const char* expected[] = {"default", "msaccess", "mssql", "mysql", "interbase", "oracle", "firebird", "sqlite"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(DBTypeName(i), expected[i]);
  EXPECT_EQ(DBTypeName(-1), "");
  EXPECT_EQ(DBTypeName(8), "");
}

}  // namespace
}  // namespace qz
