/*
 * Checks number rounding and formatting, date and time coding, lists and class names of the
 * runtime library, mostly against small tables of fixed results. The date test instead takes its
 * serials from Python and counts the rows it read, so that missing output cannot pass. Each test
 * builds its own objects, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

TEST(Rtl, RoundIsHalfToEven) {
  const struct {
    double in;
    int64_t out;
  } cases[] = {{0.5, 0}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-1.5, -2}, {-2.5, -2}, {2.4999, 2}, {7.0, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Round(c.in), c.out);
  }
}

// Rounding goes by the decimal number as written, not its binary value: 2.675 is stored a little
// below itself and still gives 2.68. A result of zero loses its minus sign, so -0.001 gives 0.00.
TEST(Rtl, FormatFixedRoundsTiesAwayFromZero) {
  const struct {
    double in;
    int decimals;
    const char* out;
  } cases[] = {
      {0.125, 2, "0.13"}, {-0.125, 2, "-0.13"}, {2.675, 2, "2.68"}, {0.5, 0, "1"},  {1.5, 0, "2"},
      {2.5, 0, "3"},      {0.0, 2, "0.00"},     {-0.001, 2, "0.00"}, {9.995, 2, "10.00"}, {512.0, 2, "512.00"},
      {1234567.891, 1, "1234567.9"}, {0.0001, 3, "0.000"}, {123.0, 0, "123"}, {1e20, 1, "100000000000000000000.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatFixed(c.in, c.decimals), c.out);
  }
}

TEST(Rtl, DatesRoundTripAgainstPythonOrdinals) {
  // TDateTime 0 is 1899-12-30; Python's date ordinal of that day is 693594.
  std::string out = qz::test::RunPython(
      "import datetime\n"
      "for y,m,d in [(1,1,1),(1899,12,30),(1900,2,28),(1900,3,1),(2000,2,29),(2024,12,31),(9999,12,31)]:\n"
      "    print(y,m,d,datetime.date(y,m,d).toordinal()-693594)\n");
  std::istringstream in(out);
  int y, m, d;
  long serial;
  int n = 0;
  while (in >> y >> m >> d >> serial) {
    SCOPED_TRACE(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    EXPECT_EQ(EncodeDate(y, m, d), static_cast<double>(serial));
    int yy, mm, dd;
    // A negative date carries its time of day as a negative fraction.
    DecodeDate(static_cast<double>(serial) + (serial < 0 ? -0.75 : 0.75), yy, mm, dd);
    EXPECT_EQ(yy, y);
    EXPECT_EQ(mm, m);
    EXPECT_EQ(dd, d);
    ++n;
  }
  EXPECT_EQ(n, 7);
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_EQ(DayOfWeek(EncodeDate(2026, 12, 12)), 7);  // a Saturday
}

TEST(Rtl, TimeEncodeDecode) {
  int h, m, s, ms;
  DecodeTime(EncodeTime(23, 59, 59, 999), h, m, s, ms);
  // Packs the four parts into one number, 23, 59, 59 and 999 becoming 235959999, so one check
  // covers them.
  EXPECT_EQ(h * 10000000 + m * 100000 + s * 1000 + ms, 235959999);
  EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}

TEST(Rtl, ListIndexErrors) {
  TList list;
  int a = 1;
  list.Add(&a);
  EXPECT_EQ(list.Get(0), &a);
  try {
    list.Get(3);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, "List index out of bounds (3)");
  }
  EXPECT_EQ(list.Remove(nullptr), -1);
  EXPECT_EQ(list.Count(), 1);
}

TEST(Rtl, StringListTextAndValues) {
  TStringList sl;
  sl.SetText("a=1\r\nb=2\nlast");
  ASSERT_EQ(sl.Count(), 3);
  EXPECT_EQ(sl.GetText(), "a=1\r\nb=2\r\nlast\r\n");
  EXPECT_EQ(sl.Values("B"), "2");
  // An empty value deletes the entry, which moves last from index 2 to 1.
  sl.SetValue("b", "");
  EXPECT_EQ(sl.Count(), 2);
  EXPECT_EQ(sl.IndexOf("LAST"), 1);
  sl.CaseSensitive = true;
  EXPECT_EQ(sl.IndexOf("LAST"), -1);
}

TEST(Rtl, SortedStringListIgnoresDuplicates) {
  TStringList sl;
  sl.Sorted = true;
  // Duplicates are matched without regard to case, so Pear is dropped and the first spelling
  // stays.
  for (const char* s : {"pear", "apple", "Pear", "fig"}) sl.Add(s);
  EXPECT_EQ(sl.GetCommaText(), "apple,fig,pear");
}

TEST(Rtl, ClassNameIsBare) {
  EListError e("x");
  EXPECT_EQ(e.ClassName(), "EListError");
  TStringList sl;
  // The name comes from the object itself, not from the type of the reference.
  EXPECT_EQ(static_cast<TObject&>(sl).ClassName(), "TStringList");
}

}  // namespace
}  // namespace qz::platform
