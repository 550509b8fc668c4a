// Tests of the component-object stand-ins: GUID texts, Variant conversions,
// late binding on DispatchObject, fault injection, the COM run time (thread
// counts, class registration, creation by ProgID) and connection points.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/ComRuntime.h"
#include "platform/com/ComTypes.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Variant.h"
#include "platform/win/CodePage.h"

namespace qz::platform {
namespace {

using namespace std::string_literals;

// Goes through uint32_t so that a failure code, negative as a signed 32-bit number, prints as its
// eight hex digits: E_FAIL gives "0x80004005". Many checks compare these texts instead of the
// numbers so that a mismatch is readable in the log. The result takes ten characters and a
// terminator, well inside the buffer.
std::string HexCode(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(static_cast<uint32_t>(hr)));
  return buf;
}

// Success when f raises EOleException with `code` (and, when given, `message`).
template <class F>
::testing::AssertionResult RaisesOle(HRESULT code, F&& f, const char* message = nullptr) {
  // Only EOleException is caught. Another exception type passes through to GoogleTest, which
  // reports it as a failure of the test, so a wrong exception type is never taken for the expected
  // one.
  try {
    f();
  } catch (const EOleException& e) {
    if (e.ErrorCode != code)
      return ::testing::AssertionFailure() << "raised " << HexCode(e.ErrorCode) << " (\"" << e.Message
                                           << "\"), expected " << HexCode(code);
    // A null message means the text is not compared; an empty string would be compared like any
    // other.
    if (message && e.Message != message)
      return ::testing::AssertionFailure() << "message \"" << e.Message << "\", expected \"" << message << "\"";
    return ::testing::AssertionSuccess();
  }
  // Reached only when f returned normally, since both outcomes in the handler return. Without it a
  // call that silently succeeds would count as a pass.
  return ::testing::AssertionFailure() << "nothing raised, expected " << HexCode(code);
}

// Runs f on a thread of its own (which starts outside COM) and waits for it.
void OnNewThread(const std::function<void()>& f) {
  // The thread borrows f and whatever f captured by reference. The join below keeps those alive
  // until the thread ends and makes its writes visible to the caller. An exception that escaped f
  // here would end the process, so f has to catch what it provokes, as RaisesOle does.
  std::thread t(f);
  t.join();
}

// Checks at the end of each test that every object made during it is gone.
class NoLeakTest : public ::testing::Test {
 protected:
  // Derived test classes drop their own references first and call this last, because the count
  // taken here includes whatever is still held. Faults are cleared as well, so that one which
  // never fired cannot hit a later test.
  void TearDown() override {
    ClearMemberFaults();
    EXPECT_EQ(LiveComObjects(), FLiveAtStart) << "component objects leaked";
  }
  // Base members are initialised before those of a derived class and before SetUp runs. Objects a
  // derived class holds, such as W in ComObjectTest, are therefore not part of this baseline and
  // count as leaked until they are released.
  const int64_t FLiveAtStart = LiveComObjects();
};

// ---- GUIDs ------------------------------------------------------------------------------

TEST(GuidTest, TextRoundTripKeepsEveryField) {
  // The sixteen bytes all differ, so a swapped or misplaced byte changes the text. Data1 to Data3
  // print as numbers, while Data4 prints byte by byte: the first two bytes form "1032" and the
  // other six "547698BADCFE".
  const GUID g{0x01234567, 0x89AB, 0xCDEF, {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}};
  const std::string text = GUIDToString(g);
  EXPECT_EQ(text, "{01234567-89AB-CDEF-1032-547698BADCFE}");
  GUID back;
  ASSERT_TRUE(TryStringToGUID(text, back));
  EXPECT_TRUE(back == g);

  // Lower-case digits are read; the text comes back upper-case.
  GUID lower;
  ASSERT_TRUE(TryStringToGUID("{01234567-89ab-cdef-1032-547698badcfe}", lower));
  EXPECT_TRUE(lower == g);
  // The fields are also compared one by one, because an equality operator that skipped a field
  // would still have passed the comparison above.
  EXPECT_EQ(lower.Data1, 0x01234567u);
  EXPECT_EQ(lower.Data2, 0x89ABu);
  EXPECT_EQ(lower.Data3, 0xCDEFu);
  EXPECT_EQ(lower.Data4[0], 0x10u);
  EXPECT_EQ(lower.Data4[7], 0xFEu);
  EXPECT_TRUE(StringToGUID("{01234567-89AB-CDEF-1032-547698BADCFE}") == g);
}

TEST(GuidTest, MalformedTextsAreRefusedAndLeaveTheTargetAlone) {
  // Several texts keep the correct length of 38 characters, so counting characters is not enough
  // to refuse them: "{0123456-789AB-..." merely moves a dash by one place. The sign and blank
  // cases matter because the usual C number readers accept both in front of digits.
  const struct {
    const char* Why;
    const char* Text;
  } cases[] = {
      {"empty", ""},
      {"no braces", "01234567-89AB-CDEF-1032-547698BADCFE"},
      {"no closing brace", "{01234567-89AB-CDEF-1032-547698BADCFE"},
      {"no opening brace", "01234567-89AB-CDEF-1032-547698BADCFE}"},
      {"round brackets", "(01234567-89AB-CDEF-1032-547698BADCFE)"},
      {"trailing blank", "{01234567-89AB-CDEF-1032-547698BADCFE} "},
      {"bad hex in first group", "{0123456G-89AB-CDEF-1032-547698BADCFE}"},
      {"bad hex in last byte", "{01234567-89AB-CDEF-1032-547698BADCFZ}"},
      {"bad hex in fourth group", "{01234567-89AB-CDEF-10x2-547698BADCFE}"},
      {"sign instead of digit", "{+1234567-89AB-CDEF-1032-547698BADCFE}"},
      {"blank instead of digit", "{ 1234567-89AB-CDEF-1032-547698BADCFE}"},
      {"first dash one early", "{0123456-789AB-CDEF-1032-547698BADCFE}"},
      {"fourth dash one late", "{01234567-89AB-CDEF-10325-47698BADCFE}"},
      {"dash missing", "{01234567-89AB-CDEF-1032x547698BADCFE}"},
      {"one digit short", "{01234567-89AB-CDEF-1032-547698BADCF}"},
      {"one digit long", "{01234567-89AB-CDEF-1032-547698BADCFE0}"},
  };
  // Differs from GUID_NULL and from the GUID used in the texts, so a partly written target shows
  // up, and so does one reset to zero.
  const GUID sentinel{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    GUID out = sentinel;
    EXPECT_FALSE(TryStringToGUID(c.Text, out));
    EXPECT_TRUE(out == sentinel);
    // StringToGUID has no way to report failure and answers GUID_NULL. That is also its answer for
    // the valid all-zero text, so a caller who must tell the two apart needs TryStringToGUID.
    EXPECT_TRUE(StringToGUID(c.Text) == GUID_NULL);
  }
}

TEST(GuidTest, WellKnownInterfaceIdsHaveTheirStandardTexts) {
  const struct {
    const char* Name;
    const GUID& Id;
    const char* Text;
  } cases[] = {
      {"GUID_NULL", GUID_NULL, "{00000000-0000-0000-0000-000000000000}"},
      {"IUnknown", IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
      {"IDispatch", IID_IDispatch, "{00020400-0000-0000-C000-000000000046}"},
      {"IClassFactory", IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, "{B196B284-BAB4-101A-B69C-00AA00341D07}"},
      {"IConnectionPoint", IID_IConnectionPoint, "{B196B286-BAB4-101A-B69C-00AA00341D07}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The expected text is spelled out because a round trip alone would succeed with any value,
    // including a constant with a wrong digit.
    EXPECT_EQ(GUIDToString(c.Id), c.Text);
    EXPECT_TRUE(StringToGUID(c.Text) == c.Id);
  }
}

// ---- Variant conversions ----------------------------------------------------------------

// What a conversion should give: a value, the HRESULT it raises, or nothing checked.
struct Fails {
  // Wrapped in a type of its own because an HRESULT is a plain integer: a bare code in an
  // Outcome<int32_t> column would be taken as the expected value.
  HRESULT Code;
};
// Leads ExpectConversion to return before it runs the conversion, so such a cell makes no
// statement, neither that the call works nor that it raises.
struct NotChecked {};
constexpr Fails kMismatch{DISP_E_TYPEMISMATCH};
constexpr Fails kOverflow{DISP_E_OVERFLOW};

// One cell of a case table. The constructors are implicit on purpose, so that a row can hold a
// plain value, kMismatch, kOverflow or skip side by side, and the type of the cell selects the
// constructor.
template <class T>
struct Outcome {
  // Takes the cell in its own type rather than as T. A literal such as "42" would otherwise need
  // two user-defined conversions, to std::string and then to Outcome, and C++ applies only one
  // implicitly. The condition limits it to types that convert to T.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U, T>>>
  Outcome(U v) : Value(static_cast<T>(v)) {}
  Outcome(Fails f) : Error(f.Code) {}
  Outcome(NotChecked) : Checked(false) {}
  T Value{};
  // S_OK stands for "a value is expected", so a case cannot ask for S_OK as a raised code.
  HRESULT Error = S_OK;
  bool Checked = true;
};

// Checks one cell against one conversion. T comes from the column, and the conversion is passed as
// a callable so that it runs inside the handlers here and not while the arguments are being built.
template <class T, class F>
void ExpectConversion(const char* what, const Outcome<T>& want, F convert) {
  if (!want.Checked) return;
  SCOPED_TRACE(what);
  // The value is thrown away on this path; only the raised code counts. RaisesOle also fails when
  // the conversion returns normally.
  if (want.Error != S_OK) {
    EXPECT_TRUE(RaisesOle(want.Error, [&] { (void)convert(); }));
    return;
  }
  try {
    // Exact equality even for doubles: the row with 0.1 + 0.2 has to come back as the very same
    // number, not a near one.
    EXPECT_EQ(convert(), want.Value);
  } catch (const EOleException& e) {
    // Reported instead of being passed on, so that one unexpected exception does not end the loop
    // and the remaining rows are still tried.
    ADD_FAILURE() << "raised " << HexCode(e.ErrorCode) << ": " << e.Message;
  }
}

// Each row gives a source value and what five conversions make of it. An empty value becomes zero,
// false or an empty text, while Null converts to none of the five. Boolean true is -1 as a number,
// the Automation convention, so code that compares a converted flag with 1 would go wrong.
TEST(VariantTest, ConversionsFollowTheAutomationRules) {
  const int32_t kIntMin = std::numeric_limits<int32_t>::min();
  const int32_t kIntMax = std::numeric_limits<int32_t>::max();
  const int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  const int64_t kInt64Min = std::numeric_limits<int64_t>::min();
  // Used where the table deliberately leaves open what an error value gives as an integer.
  const NotChecked skip;
  const struct {
    const char* Name;
    Variant Value;
    // Numbers are tested against zero before any rounding: 0.5 is true although it becomes 0 as an
    // integer. Text may be the word True or False in any letter case with blanks around it, or a
    // number, so "0" is false; other text is a type mismatch.
    Outcome<bool> Bool;
    // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and the text "-3.5" gives -4.
    // The range is judged after rounding, so 2147483647.4 still fits, 2147483647.5 rounds to
    // 2147483648 and overflows, and -2147483648.5 rounds to -2147483648 and fits.
    Outcome<int32_t> Int;
    // Whole-number text must be read digit by digit and not by way of a double. "9007199254740993"
    // is 2^53 + 1, which a double cannot hold, yet it has to arrive unchanged here. One above the
    // largest int64 is an overflow, not a wrapped value.
    Outcome<int64_t> Int64;
    // Loses digits where a double must: "9007199254740993" gives 9007199254740992.0. Words such as
    // "True", and forms such as "0x10" and "inf" that C's strtod would accept, are refused with a
    // type mismatch.
    Outcome<double> Double;
    // Doubles are written with as many digits as reading them back needs, so 2.5 stays "2.5" while
    // 0.1 + 0.2 takes seventeen. Text comes back untouched, including its blanks. A date at
    // midnight leaves out the time of day.
    Outcome<std::string> Text;
  } cases[] = {
      {"empty", Variant(), false, 0, 0, 0.0, ""},
      {"null", Variant::Null(), kMismatch, kMismatch, kMismatch, kMismatch, kMismatch},
      {"missing marker", Variant::Missing(), kMismatch, skip, skip, kMismatch, kMismatch},
      {"error code", Variant::Error(E_FAIL), kMismatch, skip, skip, kMismatch, kMismatch},
      {"true", true, true, -1, -1, -1.0, "True"},
      {"false", false, false, 0, 0, 0.0, "False"},
      {"int 42", 42, true, 42, 42, 42.0, "42"},
      {"int 0", 0, false, 0, 0, 0.0, "0"},
      {"int min", kIntMin, true, kIntMin, kIntMin, -2147483648.0, "-2147483648"},
      {"int64 5e9", Variant(int64_t{5000000000}), true, kOverflow, 5000000000LL, 5e9, "5000000000"},
      {"int64 2^31", Variant(int64_t{2147483648}), true, kOverflow, 2147483648LL, 2147483648.0, "2147483648"},
      {"int64 -2^31", Variant(int64_t{-2147483648LL}), true, kIntMin, kIntMin, -2147483648.0, "-2147483648"},
      {"uint32 max", Variant(uint32_t{4294967295u}), true, kOverflow, 4294967295LL, 4294967295.0, "4294967295"},
      {"double 2.5 rounds down to even", 2.5, true, 2, 2, 2.5, "2.5"},
      {"double 3.5 rounds up to even", 3.5, true, 4, 4, 3.5, "3.5"},
      {"double -2.5", -2.5, true, -2, -2, -2.5, "-2.5"},
      {"double 0.5", 0.5, true, 0, 0, 0.5, "0.5"},
      {"double 1.5", 1.5, true, 2, 2, 1.5, "1.5"},
      {"double 2.6", 2.6, true, 3, 3, 2.6, "2.6"},
      {"double -2.6", -2.6, true, -3, -3, -2.6, "-2.6"},
      {"double 0.1+0.2 keeps every digit", 0.1 + 0.2, true, 0, 0, 0.1 + 0.2, "0.30000000000000004"},
      {"double just below int max", 2147483647.4, true, kIntMax, kIntMax, 2147483647.4, "2147483647.4"},
      {"double half above int max", 2147483647.5, true, kOverflow, 2147483648LL, 2147483647.5, "2147483647.5"},
      {"double half below int min", -2147483648.5, true, kIntMin, kIntMin, -2147483648.5, "-2147483648.5"},
      {"double 1e300", 1e300, true, kOverflow, kOverflow, 1e300, "1e+300"},
      {"date noon", Variant::Date(45000.5), true, 45000, 45000, 45000.5, "2023-03-15 12:00:00"},
      {"date morning", Variant::Date(45000.25), true, 45000, 45000, 45000.25, "2023-03-15 06:00:00"},
      {"date midnight", Variant::Date(45000), true, 45000, 45000, 45000.0, "2023-03-15"},
      {"date before the epoch", Variant::Date(-1.25), true, -1, -1, -1.25, "1899-12-29 06:00:00"},
      {"text True", "True", true, kMismatch, kMismatch, kMismatch, "True"},
      {"text false", "false", false, kMismatch, kMismatch, kMismatch, "false"},
      {"text TRUE with blanks", " TRUE ", true, kMismatch, kMismatch, kMismatch, " TRUE "},
      {"text ' 12 '", " 12 ", true, 12, 12, 12.0, " 12 "},
      {"text 1e3", "1e3", true, 1000, 1000, 1000.0, "1e3"},
      {"text 2.5", "2.5", true, 2, 2, 2.5, "2.5"},
      {"text -3.5", "-3.5", true, -4, -4, -3.5, "-3.5"},
      {"text 0", "0", false, 0, 0, 0.0, "0"},
      {"text abc", "abc", kMismatch, kMismatch, kMismatch, kMismatch, "abc"},
      {"text empty", "", kMismatch, kMismatch, kMismatch, kMismatch, ""},
      {"text with trailing letters", "12abc", kMismatch, kMismatch, kMismatch, kMismatch, "12abc"},
      {"text hexadecimal", "0x10", kMismatch, kMismatch, kMismatch, kMismatch, "0x10"},
      {"text inf", "inf", kMismatch, kMismatch, kMismatch, kMismatch, "inf"},
      {"text 4e9", "4e9", true, kOverflow, 4000000000LL, 4e9, "4e9"},
      {"text beyond a double's digits", "9007199254740993", true, kOverflow, 9007199254740993LL, 9007199254740992.0,
       "9007199254740993"},
      {"text int64 max", "9223372036854775807", true, kOverflow, kInt64Max, 9223372036854775807.0,
       "9223372036854775807"},
      {"text int64 min", "-9223372036854775808", true, kOverflow, kInt64Min, -9223372036854775808.0,
       "-9223372036854775808"},
      {"text above int64 max", "9223372036854775808", true, kOverflow, kOverflow, 9223372036854775808.0,
       "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectConversion("ToBool", c.Bool, [&] { return c.Value.ToBool(); });
    ExpectConversion("ToInt", c.Int, [&] { return c.Value.ToInt(); });
    ExpectConversion("ToInt64", c.Int64, [&] { return c.Value.ToInt64(); });
    ExpectConversion("ToDouble", c.Double, [&] { return c.Value.ToDouble(); });
    ExpectConversion("ToUTF8", c.Text, [&] { return c.Value.ToUTF8(); });
    // A by-reference value converts as its target does.
    Variant target = c.Value;
    // The reference needs a Variant it may write to, and the table is const, so a copy serves as
    // the target. It is declared before the reference and therefore outlives it. Errors have to
    // match as well: a target that overflows as an int does so through the reference too.
    const Variant ref = Variant::ByRef(&target);
    ExpectConversion("ToInt by reference", c.Int, [&] { return ref.ToInt(); });
    ExpectConversion("ToUTF8 by reference", c.Text, [&] { return ref.ToUTF8(); });
  }
}

TEST(VariantTest, DateConversionsReadDateTextsAndNumbers) {
  // A date is a count of days whose fraction is the time of day: "2023-03-15T06:00:00" is day
  // 45000 plus 6/24, thus 45000.25. Before day zero the fraction still runs forward from midnight:
  // -1.25 is 0.25 of a day into day -1, which is 06:00 on 1899-12-29. Impossible days and hours
  // are refused, not carried into the next month or day.
  const struct {
    const char* Name;
    Variant Value;
    Outcome<double> Date;
  } cases[] = {
      {"date only", "2023-03-15", 45000.0},
      {"hours and minutes", "2023-03-15 12:00", 45000.5},
      {"T and seconds", "2023-03-15T06:00:00", 45000.25},
      {"blanks around", " 2023-03-15 ", 45000.0},
      {"before the epoch", "1899-12-29 06:00", -1.25},
      {"number text", " 12 ", 12.0},
      {"fraction text", "12.5", 12.5},
      {"no such day", "2023-02-30", kMismatch},
      {"no such hour", "2023-03-15 25:00", kMismatch},
      {"trailing garbage", "2023-03-15 12:00x", kMismatch},
      {"not a date", "abc", kMismatch},
      {"empty text", "", kMismatch},
      {"integer", 2, 2.0},
      {"date value", Variant::Date(1.5), 1.5},
      {"empty", Variant(), 0.0},
      {"null", Variant::Null(), kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectConversion("ToDate", c.Date, [&] { return c.Value.ToDate(); });
  }
  // These fractions are exact in binary and fall on whole seconds, 0.75 being 18:00:00, so the
  // trip through text can be held to exact equality.
  for (double d : {45000.0, 45000.5, 45000.75, -1.25, 0.0}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Variant(Variant::Date(d).ToUTF8()).ToDate(), d);
  }
}

TEST(VariantTest, TextKeepsCharactersBeyondAscii) {
  // The literal is split before the "e" because a hex escape takes in as many hex digits as follow
  // it, and "e" is one. Joined up, \x9Fe would be a single value too large for a char.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
  const Variant v(utf8);
  EXPECT_TRUE(v.IsText());
  // U+1F600 lies beyond the 16-bit range, so it is a surrogate pair in the wide text and four
  // bytes in UTF-8. A conversion that treated each 16-bit unit as a character would break it.
  EXPECT_EQ(v.ToWide(), u"Grüße € \U0001F600");
  EXPECT_EQ(v.ToUTF8(), utf8);
  EXPECT_EQ(Variant(u"Grüße").ToUTF8(), "Gr\xC3\xBC\xC3\x9F" "e");
}

TEST(VariantTest, ConversionErrorsNameBothTypes) {
  try {
    (void)Variant::Null().ToWide();
    // Needed because a conversion that succeeds would otherwise leave the try block quietly and
    // the test would pass with nothing checked.
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.ErrorCode, DISP_E_TYPEMISMATCH);
    EXPECT_EQ(e.Message, "Could not convert variant of type (Null) into type (OleStr)");
  }
}

TEST(VariantTest, MissingMarkerAndErrorCodes) {
  // The marker for a left-out argument is an error Variant holding DISP_E_PARAMNOTFOUND. Any other
  // error code is an ordinary value, and so are Null and 0, which therefore do not count as left
  // out.
  EXPECT_TRUE(Variant::Missing().IsMissing());
  EXPECT_TRUE(Variant::Missing().IsEmptyOrMissing());
  EXPECT_TRUE(Variant().IsEmptyOrMissing());
  EXPECT_FALSE(Variant::Error(E_FAIL).IsMissing());
  EXPECT_FALSE(Variant::Null().IsEmptyOrMissing());
  EXPECT_FALSE(Variant(0).IsEmptyOrMissing());
  EXPECT_EQ(Variant::Missing().ToError(), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(Variant::Error(MAPI_E_NOT_FOUND).ToError(), MAPI_E_NOT_FOUND);
  // Only error Variants give up a code. The number 5 is refused rather than read as an HRESULT.
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [] { (void)Variant(5).ToError(); }));
}

TEST(VariantTest, ArraysAndBytes) {
  const Variant a = Variant::Array({1, "two", Variant::Null()});
  EXPECT_TRUE(a.IsArray());
  ASSERT_EQ(a.Items().size(), 3u);
  EXPECT_EQ(a.Items()[1].ToUTF8(), "two");
  EXPECT_TRUE(a.Items()[2].IsNull());

  // The length is given because the text contains a zero byte; without it the string would end
  // after "a".
  const std::string raw("a\0b\xFF", 4);
  const Variant b = Variant::Bytes(raw);
  EXPECT_TRUE(b.IsArray());
  EXPECT_EQ(b.ToBytes(), raw);

  Variant target = a;
  // Items looks through the reference to the target's elements, as the scalar conversions do.
  EXPECT_EQ(Variant::ByRef(&target).Items().size(), 3u);

  // IsArray is true for both kinds, but their accessors do not cross: bytes have no Items and a
  // general array has no ToBytes. Code that has seen only IsArray must still know which kind it
  // holds.
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [&] { (void)b.Items(); }));
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [&] { (void)a.ToBytes(); }));
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [] { (void)Variant(1).Items(); }));
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [&] { (void)a.ToInt(); }));
}

TEST(VariantTest, ByReferenceAssignWritesThroughToTheTarget) {
  Variant target(false);
  const Variant ref = Variant::ByRef(&target);
  EXPECT_TRUE(ref.IsByRef());
  // Compares addresses, not values: Deref gives the target itself, so a write through it reaches
  // the caller's variable.
  EXPECT_EQ(&ref.Deref(), &target);
  EXPECT_FALSE(ref.ToBool());

  Variant copy = ref;  // a copy refers to the same target
  // Assign and plain assignment differ here. Assign follows the reference and changes the target,
  // while operator= would make copy hold the new value and cut its link to the target.
  copy.Assign(true);
  EXPECT_TRUE(target == Variant(true));
  EXPECT_TRUE(copy.IsByRef());
  EXPECT_TRUE(ref.ToBool());

  // A reference to a reference writes to the innermost value.
  Variant outer = Variant::ByRef(&copy);
  // The chain is outer to copy to target. Had the write stopped at copy, target would still hold
  // true and copy would no longer be a reference, which the next two checks rule out.
  outer.Assign("changed");
  EXPECT_EQ(target.ToUTF8(), "changed");
  EXPECT_TRUE(copy.IsByRef());

  // A plain value is replaced.
  Variant plain(1);
  plain.Assign("x");
  EXPECT_TRUE(plain.IsText());
  EXPECT_EQ(target.ToUTF8(), "changed");
}

TEST(VariantTest, EqualityComparesTypeAndValue) {
  // Equality converts nothing: an int 1 differs from an int64 1, from 1.0 and from a date with the
  // same number. Text is compared by content whether it was given narrow or wide, and letter case
  // counts. Bytes are compared beyond a zero, which is why those literals carry the s suffix that
  // keeps their full length.
  const struct {
    const char* Name;
    Variant A, B;
    bool Equal;
  } cases[] = {
      {"same int", 1, 1, true},
      {"int and int64", 1, Variant(int64_t{1}), false},
      {"int and double", 1, 1.0, false},
      {"date and double", Variant::Date(2), 2.0, false},
      {"narrow and wide text", "abc", u"abc", true},
      {"texts differing in case", "abc", "ABC", false},
      {"empty and empty", Variant(), Variant(), true},
      {"empty and null", Variant(), Variant::Null(), false},
      {"null and null", Variant::Null(), Variant::Null(), true},
      {"empty and empty text", Variant(), "", false},
      {"missing and its error code", Variant::Missing(), Variant::Error(DISP_E_PARAMNOTFOUND), true},
      {"error and int of the same code", Variant::Error(E_FAIL), static_cast<int>(E_FAIL), false},
      {"equal arrays", Variant::Array({1, "x"}), Variant::Array({1, "x"}), true},
      {"arrays differing in an item", Variant::Array({1, "x"}), Variant::Array({1, "y"}), false},
      {"arrays differing in length", Variant::Array({1}), Variant::Array({1, 1}), false},
      {"equal bytes", Variant::Bytes("a\0b"s), Variant::Bytes("a\0b"s), true},
      {"bytes differing after a zero", Variant::Bytes("a\0b"s), Variant::Bytes("a\0c"s), false},
      {"empty array and no bytes", Variant::Array({}), Variant::Bytes(""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.A == c.B, c.Equal);
    // The reverse order is tried too, so that a rule written for only one side of the comparison
    // is noticed.
    EXPECT_EQ(c.B == c.A, c.Equal);
  }
}

// ---- a test automation object ---------------------------------------------------------------

// Members: Subject (read/write), Count (read-only), Item(i) (indexed, 1-based),
// Add(text [, times]) (method; returns the new count) and Run (a method whose
// body each test sets through OnRun).
class Widget final : public DispatchObject {
 public:
  // Adopt takes over the reference the new object starts with and adds none. A pointer that added
  // its own would leave one reference too many, and the leak check at the end of the test would
  // fail.
  static ComPtr<Widget> Make(std::string typeName = "Widget") {
    return ComPtr<Widget>::Adopt(new Widget(std::move(typeName)));
  }
  // The name does double duty: fault injection selects objects by it, and a failing handler
  // reports it as the source of the exception.
  std::string TypeName() const override { return FTypeName; }

  // Public so that a test can look at the state directly and confirm what a late-bound call
  // changed, without trusting the dispatch path it is testing.
  Variant Subject;
  std::vector<std::string> Items;
  // A handler stored here must not own a ComPtr to the same Widget, because the object would then
  // keep itself alive. The tests capture their own this pointer or a raw pointer instead.
  std::function<Variant(CallArgs&)> OnRun;

 protected:
  const DispatchTable& Table() const override {
    // Built on first use and then shared by all Widgets; C++ makes this initialisation
    // thread-safe. It holds member functions and not an object, so nothing specific to one Widget
    // may go into it.
    static const DispatchTable table = [] {
      DispatchTable t;
      // What is registered decides which accesses exist: Subject has a getter and a setter, while
      // Count has a getter alone, so a write to it ends in DISP_E_MEMBERNOTFOUND.
      t.Prop<Widget>("Subject", &Widget::GetSubject, &Widget::SetSubject)
          .Prop<Widget>("Count", &Widget::GetCount)
          .IndexedProp<Widget>("Item", &Widget::GetItem)
          .Method<Widget>("Add", &Widget::Add)
          .Method<Widget>("Run", &Widget::Run);
      return t;
    }();
    return table;
  }

 private:
  // Constructor and destructor are private, so outside code can neither put a Widget on the stack
  // nor delete one; its lifetime is ruled by the reference count.
  explicit Widget(std::string typeName) : FTypeName(std::move(typeName)) {}
  ~Widget() override = default;

  Variant GetSubject() { return Subject; }
  void SetSubject(const Variant& v) { Subject = v; }
  Variant GetCount() { return static_cast<int>(Items.size()); }
  Variant GetItem(CallArgs& a) {
    const int i = a[0].ToInt();
    // The test for values below 1 comes first, so that the cast to size_t never sees a negative
    // number. With three items, index 3 reads element 2, while 0 and 7 give DISP_E_BADINDEX.
    if (i < 1 || static_cast<size_t>(i) > Items.size()) throw ComError(DISP_E_BADINDEX);
    return Items[static_cast<size_t>(i - 1)];
  }
  Variant Add(CallArgs& a) {
    const std::string text = a[0].ToUTF8();
    // Has(1) is false both when the argument is absent and when it is the missing marker, so
    // either way the text is added once. Both arguments are converted before the loop starts, so
    // one of the wrong type leaves Items unchanged. A count of zero or less adds nothing.
    const int times = a.Has(1) ? a[1].ToInt() : 1;
    for (int i = 0; i < times; ++i) Items.push_back(text);
    return static_cast<int>(Items.size());
  }
  // With no handler set the method still succeeds and returns an empty Variant.
  Variant Run(CallArgs& a) { return OnRun ? OnRun(a) : Variant(); }

  std::string FTypeName;
};

class ComObjectTest : public NoLeakTest {
 protected:
  // W has to go before the base class counts live objects; in the opposite order each test would
  // report its own Widget as a leak.
  void TearDown() override {
    W.Reset();
    NoLeakTest::TearDown();
  }
  ComPtr<Widget> W = Widget::Make();
};

TEST_F(ComObjectTest, LateBindingFindsMembersInAnyLetterCase) {
  for (const char* name : {"Subject", "subject", "SUBJECT", "sUbJeCt"}) {
    SCOPED_TRACE(name);
    // The spelling itself is stored as the value, so each round must see its own write and cannot
    // pass on what the round before left behind.
    OlePut(W.Get(), name, name);
    EXPECT_EQ(OleGet(W.Get(), "Subject").ToUTF8(), name);
    EXPECT_EQ(OleGet(W.Get(), name).ToUTF8(), name);
  }
  EXPECT_EQ(OleCall(W.Get(), "ADD", {"a"}).ToInt(), 1);
  // The count includes the single "a" from before: 1 + 2 = 3, which makes items 2 and 3 both "b".
  EXPECT_EQ(OleCall(W.Get(), "add", {"b", 2}).ToInt(), 3);
  EXPECT_EQ(OleGet(W.Get(), "count").ToInt(), 3);
  EXPECT_EQ(OleGet(W.Get(), "ITEM", {1}).ToUTF8(), "a");
  EXPECT_EQ(OleGet(W.Get(), "Item", {3}).ToUTF8(), "b");
  EXPECT_EQ(W->Items, (std::vector<std::string>{"a", "b", "b"}));
}

// Names are found whole, by narrow or wide text, with only ASCII letters
// folded; a wide name outside ASCII goes the UTF-8 way.
TEST(DispatchTableTest, NamesMatchWholeWithAsciiCaseFolded) {
  // Filled by hand because the expected results are positions: the ids follow the order of Add and
  // start at 1, so "Subject" is 1 and "A" is 3.
  DispatchTable t;
  for (const char* name : {"Subject", "Gr\xC3\xB6\xC3\x9F" "e", "A"}) {
    DispatchTable::Member m;
    m.Name = name;
    t.Add(std::move(m));
  }
  // U+0175 ends in the byte 0x75, the letter "u", so a search that cut wide characters down to
  // bytes would wrongly find "Subject". U+00D6 is the capital of U+00F6 but is not ASCII, so it
  // does not match. The two-character name "A" plus a zero must not be taken for "A".
  const struct {
    std::u16string Name;
    DISPID Want;
  } cases[] = {{u"subject", 1},       {u"SUBJECT", 1},      {u"Subjec", DISPID_UNKNOWN}, {u"Subjects", DISPID_UNKNOWN},
               {u"S\u0175bject", DISPID_UNKNOWN}, {u"GR\u00F6\u00DFE", 2}, {u"GR\u00D6\u00DFE", DISPID_UNKNOWN},
               {u"a", 3},             {u"", DISPID_UNKNOWN}, {std::u16string(u"A\0", 2), DISPID_UNKNOWN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Name));
    EXPECT_EQ(t.Find(c.Name), c.Want);
    // Wide and narrow searches have to agree, since the same member can be looked up by either.
    EXPECT_EQ(t.Find(WideToUtf8(c.Name)), c.Want);
  }
}

TEST_F(ComObjectTest, VariantGetPutCallBindLate) {
  const Variant v(W);
  EXPECT_TRUE(v.IsObject());
  // Put works on a const Variant because it changes the object that is referred to and not the
  // Variant itself.
  v.Put("subject", 42);
  EXPECT_EQ(W->Subject.ToInt(), 42);
  EXPECT_EQ(v.Get("SUBJECT").ToInt(), 42);
  EXPECT_EQ(v.Call("Add", {"x", Variant::Missing()}).ToInt(), 1);  // an optional argument left out
  EXPECT_EQ(v.Get("Item", {1}).ToUTF8(), "x");

  // Through a by-reference Variant as well.
  Variant target = v;
  const Variant ref = Variant::ByRef(&target);
  EXPECT_EQ(ref.Get("Count").ToInt(), 1);

  // An object returned by a member can be bound in turn.
  W->OnRun = [this](CallArgs&) { return Variant(W); };
  // The object handed back by Run lives only as the temporary result of this expression, which is
  // long enough for the second call. The handler captures the test and not a ComPtr, so it adds no
  // lasting reference.
  EXPECT_EQ(v.Call("Run").Get("Count").ToInt(), 1);
}

TEST_F(ComObjectTest, LateBindingErrorsRaiseEOleException) {
  const Variant v(W);
  // The codes show how far a call came. An unknown name fails in the lookup and is the one case
  // whose message names the member. A known member that does not support the access gives
  // DISP_E_MEMBERNOTFOUND. Argument faults keep their own codes. With no object at all the answer
  // is E_POINTER, whereas a Variant holding a number is a type mismatch.
  const struct {
    const char* Name;
    std::function<void()> Call;
    HRESULT Code;
    const char* Message;  // nullptr: not checked
  } cases[] = {
      {"get of unknown member", [&] { OleGet(W.Get(), "Nope"); }, DISP_E_UNKNOWNNAME,
       "Method 'Nope' not supported by automation object"},
      {"put of unknown member", [&] { OlePut(W.Get(), "Colour", 1); }, DISP_E_UNKNOWNNAME,
       "Method 'Colour' not supported by automation object"},
      {"call of unknown member", [&] { OleCall(W.Get(), "Frobnicate"); }, DISP_E_UNKNOWNNAME,
       "Method 'Frobnicate' not supported by automation object"},
      {"Variant call of unknown member", [&] { v.Call("Nope", {1}); }, DISP_E_UNKNOWNNAME,
       "Method 'Nope' not supported by automation object"},
      {"write of a read-only property", [&] { OlePut(W.Get(), "Count", 5); }, DISP_E_MEMBERNOTFOUND, nullptr},
      {"Variant write of a read-only property", [&] { v.Put("count", 5); }, DISP_E_MEMBERNOTFOUND, nullptr},
      {"write of a method", [&] { OlePut(W.Get(), "Add", 5); }, DISP_E_MEMBERNOTFOUND, nullptr},
      {"required argument absent", [&] { OleCall(W.Get(), "Add"); }, DISP_E_PARAMNOTOPTIONAL, nullptr},
      {"required argument missing", [&] { OleCall(W.Get(), "Add", {Variant::Missing()}); },
       DISP_E_PARAMNOTOPTIONAL, nullptr},
      {"index absent", [&] { OleGet(W.Get(), "Item"); }, DISP_E_PARAMNOTOPTIONAL, nullptr},
      {"index out of range", [&] { OleGet(W.Get(), "Item", {7}); }, DISP_E_BADINDEX, nullptr},
      {"argument of the wrong type", [&] { OleGet(W.Get(), "Item", {"first"}); }, DISP_E_TYPEMISMATCH, nullptr},
      {"no object", [] { OleGet(nullptr, "Count"); }, E_POINTER, nullptr},
      {"empty Variant", [] { Variant().Get("Count"); }, E_POINTER, nullptr},
      {"null dispatch Variant", [] { Variant(static_cast<IDispatch*>(nullptr)).Call("Count"); }, E_POINTER, nullptr},
      {"Variant holding a number", [] { Variant(5).Get("Count"); }, DISP_E_TYPEMISMATCH, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_TRUE(RaisesOle(c.Code, c.Call, c.Message));
  }
  // Two of the calls above reach Add without a usable text. Nothing may have been appended before
  // the argument was refused.
  EXPECT_TRUE(W->Items.empty());
}

TEST_F(ComObjectTest, HandlerFailuresReachTheCallerWithTheirCodeAndText) {
  // A handler may throw several kinds of exception, and the caller sees each as an EOleException.
  // COM errors keep their code and, without a text of their own, take the standard wording for it,
  // or "Error" when the code has none. Library exceptions carry no HRESULT, so they arrive as
  // E_FAIL with their own text.
  const struct {
    const char* Name;
    std::function<void()> Throw;
    HRESULT Code;
    const char* Message;
  } cases[] = {
      {"ComError with text", [] { throw ComError(MAPI_E_NOT_FOUND, "x"); }, HR(0x8004010F), "x"},
      {"ComError without text", [] { throw ComError(E_ACCESSDENIED); }, E_ACCESSDENIED, "Access is denied"},
      {"ComError of an unnamed code", [] { throw ComError(HR(0x80041234)); }, HR(0x80041234), "Error"},
      {"nested late-binding failure", [] { throw EOleException("inner", MAPI_E_COLLISION); }, MAPI_E_COLLISION,
       "inner"},
      {"run-time library exception", [] { throw EConvertError("'q' is not a valid integer value"); }, E_FAIL,
       "'q' is not a valid integer value"},
      {"argument error", [] { throw ComError(DISP_E_BADINDEX); }, DISP_E_BADINDEX, "Invalid index"},
      {"DISP_E_EXCEPTION itself", [] { throw ComError(DISP_E_EXCEPTION, "wrapped"); }, DISP_E_EXCEPTION,
       "wrapped"},
      {"standard library exception", [] { throw std::out_of_range("vector::at"); }, E_FAIL, "vector::at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The handler refers to the current row, so it is good only for this pass; each pass installs
    // a new one. The return after the throwing step is there to satisfy the declared result type.
    W->OnRun = [&](CallArgs&) -> Variant {
      c.Throw();
      return Variant();
    };
    EXPECT_TRUE(RaisesOle(c.Code, [&] { OleCall(W.Get(), "Run"); }, c.Message));
  }
  // The object reports itself as the source of a server exception.
  W->OnRun = [](CallArgs&) -> Variant { throw ComError(MAPI_E_NOT_FOUND, "x"); };
  try {
    OleCall(W.Get(), "Run");
    ADD_FAILURE() << "nothing raised";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Source, "Widget");
  }
  W->OnRun = nullptr;
  // The object is still usable, and no failed call kept a reference (see TearDown).
  EXPECT_EQ(OleCall(W.Get(), "Add", {"ok"}).ToInt(), 1);
}

// Speaks to the raw IDispatch, where failures are return values: a handler's exception is turned
// into an HRESULT and an EXCEPINFO. OleGet, OlePut and OleCall give their callers an EOleException
// instead.
TEST_F(ComObjectTest, InvokeAnswersInTermsOfHResults) {
  IDispatch* d = W.Get();
  DISPID id = 0;
  EXPECT_EQ(HexCode(d->GetIDsOfNames(u"NoSuchMember", id)), HexCode(DISP_E_UNKNOWNNAME));
  // The id was 0 before the call, so this shows that a failed lookup writes DISPID_UNKNOWN and
  // does not leave the old number to be used by mistake.
  EXPECT_EQ(id, DISPID_UNKNOWN);
  ASSERT_EQ(d->GetIDsOfNames(u"subject", id), S_OK);
  DISPID again = 0;
  ASSERT_EQ(d->GetIDsOfNames(u"SUBJECT", again), S_OK);
  EXPECT_EQ(again, id);

  std::vector<Variant> none;
  Variant result;
  EXPECT_EQ(HexCode(d->Invoke(9999, DISPATCH_PROPERTYGET, none, &result, nullptr)), HexCode(DISP_E_MEMBERNOTFOUND));
  // A property write takes the new value as its argument, so an empty list is a wrong count and
  // not a write of an empty value.
  EXPECT_EQ(HexCode(d->Invoke(id, DISPATCH_PROPERTYPUT, none, nullptr, nullptr)), HexCode(DISP_E_BADPARAMCOUNT));

  std::vector<Variant> value{"set"};
  EXPECT_EQ(d->Invoke(id, DISPATCH_PROPERTYPUT, value, nullptr, nullptr), S_OK);
  EXPECT_EQ(d->Invoke(id, DISPATCH_PROPERTYGET, none, nullptr, nullptr), S_OK);  // no result wanted
  ASSERT_EQ(d->Invoke(id, DISPATCH_PROPERTYGET, none, &result, nullptr), S_OK);
  EXPECT_EQ(result.ToUTF8(), "set");

  DISPID run = 0;
  ASSERT_EQ(d->GetIDsOfNames(u"Run", run), S_OK);
  W->OnRun = [](CallArgs&) -> Variant { throw ComError(MAPI_E_NOT_FOUND, "gone"); };
  EXCEPINFO ei;
  // The returned code says only that the handler threw. The real cause, MAPI_E_NOT_FOUND, is in
  // scode, so a caller who looks at the return value alone cannot tell one failure from another.
  EXPECT_EQ(HexCode(d->Invoke(run, DISPATCH_METHOD, none, &result, &ei)), HexCode(DISP_E_EXCEPTION));
  EXPECT_EQ(ei.scode, MAPI_E_NOT_FOUND);
  EXPECT_EQ(ei.Description, u"gone");
  EXPECT_EQ(ei.Source, u"Widget");
  // Without a record the caller still learns that the call failed.
  EXPECT_EQ(HexCode(d->Invoke(run, DISPATCH_METHOD, none, &result, nullptr)), HexCode(DISP_E_EXCEPTION));
  W->OnRun = nullptr;
}

TEST_F(ComObjectTest, InvokeKeepsTheObjectAliveWhileAHandlerDropsTheLastReference) {
  Widget* raw = W.Get();
  raw->Subject = "still here";
  // The handler is itself stored in the object, so after W.Reset() both the Widget and the running
  // function depend on the reference that Invoke holds during the call. Without that reference the
  // next line would read freed memory.
  raw->OnRun = [this, raw](CallArgs&) {
    W.Reset();             // the last reference outside the call
    return raw->Subject;  // the object must still be alive here
  };
  const int64_t before = LiveComObjects();
  EXPECT_EQ(OleCall(raw, "Run").ToUTF8(), "still here");
  // The count was taken while the Widget was alive, so one less means that the call's own
  // reference was the last and was given back. The returned text is a separate value and does not
  // depend on the object.
  EXPECT_EQ(LiveComObjects(), before - 1);  // gone once the call returned
}

TEST_F(ComObjectTest, QueryInterfaceAnswersIUnknownAndIDispatchOnly) {
  const IID made_up{0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  const struct {
    const char* Name;
    const IID& Iid;
    HRESULT Result;
  } cases[] = {
      {"IUnknown", IID_IUnknown, S_OK},
      {"IDispatch", IID_IDispatch, S_OK},
      {"IClassFactory", IID_IClassFactory, E_NOINTERFACE},
      {"IConnectionPointContainer", IID_IConnectionPointContainer, E_NOINTERFACE},
      {"made-up", made_up, E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    void* out = &out;  // anything but nullptr
    EXPECT_EQ(HexCode(W->QueryInterface(c.Iid, &out)), HexCode(c.Result));
    if (c.Result == S_OK) {
      // Both interface ids must give the same address, since COM callers compare IUnknown pointers
      // to decide whether two references mean one object.
      EXPECT_EQ(out, static_cast<IDispatch*>(W.Get()));
      // Exactly one reference was added: releasing it leaves the test's own.
      EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
    } else {
      // On refusal the output is cleared, so a caller who ignores the result meets a null pointer
      // and not the leftover value.
      EXPECT_EQ(out, nullptr);
    }
  }
  // With nowhere to put an answer the call must say so and not write through the null pointer.
  EXPECT_EQ(HexCode(W->QueryInterface(IID_IDispatch, nullptr)), HexCode(E_POINTER));
  EXPECT_FALSE(QueryAs<IConnectionPointContainer>(W.Get(), IID_IConnectionPointContainer));
}

TEST_F(ComObjectTest, VariantsHoldObjectsByReferenceAndCompareByIdentity) {
  // W is already alive here, so the counts below are relative to it.
  const int64_t start = LiveComObjects();
  {
    ComPtr<Widget> other = Widget::Make();
    EXPECT_EQ(LiveComObjects(), start + 1);
    Variant v(other);
    const Variant copy = v;
    // By now the Widget is held by other, v, copy and two array elements. These are references to
    // one object, so the live count rises by one and not by five.
    const Variant array = Variant::Array({v, copy});
    EXPECT_TRUE(v == copy);
    EXPECT_FALSE(v == Variant(W));
    EXPECT_FALSE(v == Variant::Unknown(other.Get()));  // same object, other type
    EXPECT_TRUE(v.ToUnknown() == ComPtr<IUnknown>(other.Get()));
    EXPECT_TRUE(Variant::Unknown(other.Get()).ToDispatch() == ComPtr<IDispatch>(other.Get()));

    other.Reset();
    EXPECT_EQ(LiveComObjects(), start + 1);  // the Variants keep it
    EXPECT_EQ(v.Get("Count").ToInt(), 0);
    // Drops just one of the references; copy and the array hold the object until the block ends,
    // where the count returns to its start.
    v = Variant();
    EXPECT_EQ(LiveComObjects(), start + 1);
  }
  EXPECT_EQ(LiveComObjects(), start);

  // A Variant's conversions do not apply to objects.
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [this] { (void)Variant(W).ToInt(); }));
  EXPECT_TRUE(RaisesOle(DISP_E_TYPEMISMATCH, [] { (void)Variant(1).ToDispatch(); }));
  // Empty and Null give a null pointer without raising, unlike the number above. Callers have to
  // test the result before using it.
  EXPECT_FALSE(Variant().ToDispatch());
  EXPECT_FALSE(Variant::Null().ToUnknown());
}

// ---- fault injection ---------------------------------------------------------------------

using ComFaultTest = ComObjectTest;

TEST_F(ComFaultTest, OnlyTheNthCallOfTheMemberFails) {
  // Reads and writes of Subject share one count, whatever the letter case, while calls of other
  // members leave it alone. The third access fails once, and later ones succeed again.
  InjectMemberFault("Widget", "Subject", 3, MAPI_E_NOT_FOUND);
  OlePut(W.Get(), "Subject", "a");               // 1
  EXPECT_EQ(OleGet(W.Get(), "Count").ToInt(), 0);  // another member is not counted
  EXPECT_EQ(OleGet(W.Get(), "subject").ToUTF8(), "a");  // 2
  EXPECT_TRUE(RaisesOle(MAPI_E_NOT_FOUND, [this] { OlePut(W.Get(), "SUBJECT", "b"); },
                        "The operation failed. An object could not be found"));  // 3
  EXPECT_EQ(W->Subject.ToUTF8(), "a");  // the failing call did not run
  EXPECT_EQ(OleGet(W.Get(), "Subject").ToUTF8(), "a");  // 4
  OlePut(W.Get(), "Subject", "c");                      // 5
  EXPECT_EQ(W->Subject.ToUTF8(), "c");
}

TEST_F(ComFaultTest, TypeNameSelectsTheObjectsAndEmptyMeansAnyType) {
  ComPtr<Widget> other = Widget::Make("OtherWidget");
  // Type and member match in any letter case but as whole names, so "WIDGET" selects Widget and
  // leaves OtherWidget alone.
  InjectMemberFault("WIDGET", "add", 1, E_ACCESSDENIED);
  EXPECT_EQ(OleCall(other.Get(), "Add", {"x"}).ToInt(), 1);  // another type is not affected
  EXPECT_TRUE(RaisesOle(E_ACCESSDENIED, [this] { OleCall(W.Get(), "Add", {"x"}); }));
  EXPECT_TRUE(W->Items.empty());

  // With an empty type name the count runs over all objects together: W makes the first call and
  // the other object the second, which is the one that fails.
  InjectMemberFault("", "Count", 2, MAPI_E_CALL_FAILED);
  EXPECT_EQ(OleGet(W.Get(), "Count").ToInt(), 0);                                      // 1
  EXPECT_TRUE(RaisesOle(MAPI_E_CALL_FAILED, [&] { OleGet(other.Get(), "Count"); }));  // 2, any type
  EXPECT_EQ(OleGet(W.Get(), "Count").ToInt(), 0);                                      // 3
}

TEST_F(ComFaultTest, ArgumentCodesComeBackDirectly) {
  InjectMemberFault("Widget", "Item", 1, DISP_E_BADINDEX);
  // Index 1 is valid for this list, so the DISP_E_BADINDEX below can come only from the injected
  // fault; the second read, with the same index, returns the item.
  W->Items = {"a"};
  EXPECT_TRUE(RaisesOle(DISP_E_BADINDEX, [this] { OleGet(W.Get(), "Item", {1}); }));
  EXPECT_EQ(OleGet(W.Get(), "Item", {1}).ToUTF8(), "a");
}

TEST_F(ComFaultTest, ClearMemberFaultsRemovesPendingFaults) {
  InjectMemberFault("Widget", "Subject", 1, E_FAIL);
  InjectMemberFault("", "Count", 1, E_FAIL);
  ClearMemberFaults();
  EXPECT_NO_THROW(OleGet(W.Get(), "Subject"));
  EXPECT_NO_THROW(OleGet(W.Get(), "Count"));
  // A new injection after clearing counts from its own start.
  EXPECT_NO_THROW(OleGet(W.Get(), "Subject"));
  InjectMemberFault("Widget", "Subject", 1, E_FAIL);
  EXPECT_TRUE(RaisesOle(E_FAIL, [this] { OleGet(W.Get(), "Subject"); }));
}

// The four arguments as a program reads them from its environment.
TEST(MemberFaultTextTest, ReadsEntriesOfFourArguments) {
  // Entries are separated by semicolons and have four comma-separated parts: type, member, call
  // number and HRESULT. Only the type may be empty. The call number goes up to 2147483647, the
  // largest 32-bit int.
  const struct {
    const char* Text;
    std::vector<MemberFault> Faults;
  } cases[] = {
      {"Recipient,Type,1,0x80004005", {{"Recipient", "Type", 1, E_FAIL}}},
      {",Count,2,0X8002000b", {{"", "Count", 2, DISP_E_BADINDEX}}},  // any type; either case of hex digits
      {"NoteItem,Color,3,0x80070005;AddressEntry,Address,12,0x80004005;_Folders,Add,2147483647,0x80000000",
       {{"NoteItem", "Color", 3, E_ACCESSDENIED},
        {"AddressEntry", "Address", 12, E_FAIL},
        {"_Folders", "Add", 2147483647, HR(0x80000000)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::vector<MemberFault> faults;
    std::string error;
    ASSERT_TRUE(ParseMemberFaults(c.Text, faults, error)) << error;
    // Stops the test here if the sizes differ, because the loop below indexes both lists with the
    // same counter.
    ASSERT_EQ(faults.size(), c.Faults.size());
    for (size_t i = 0; i < faults.size(); ++i) {
      EXPECT_EQ(faults[i].TypeName, c.Faults[i].TypeName);
      EXPECT_EQ(faults[i].Member, c.Faults[i].Member);
      EXPECT_EQ(faults[i].NthCall, c.Faults[i].NthCall);
      EXPECT_EQ(HexCode(faults[i].Code), HexCode(c.Faults[i].Code));
    }
  }
}

TEST(MemberFaultTextTest, RefusesAnythingElseNamingTheEntry) {
  const struct {
    const char* Text;
    // Counted from 1. A semicolon at the end opens a further, empty entry, so that text fails at
    // entry 2 although its first entry is good.
    int Entry;
    const char* Bad;  // the entry
    // The rules are strict on purpose. A name with a leading blank is refused, not trimmed.
    // 2147483648 is one too many for the call number. "0x080004005" has nine digits and fails
    // although its value would fit. The HRESULT must be a failure code, so 0x00000001 is out.
    // Duplicates are found without regard to letter case.
    const char* Why;
  } cases[] = {
      {"", 1, "", "it is empty"},
      {"Recipient,Type,1,0x80004005;", 2, "", "it is empty"},
      {";Recipient,Type,1,0x80004005", 1, "", "it is empty"},
      {"Recipient,Type,1", 1, "Recipient,Type,1", "it has 3 parts, not 4"},
      {"Recipient,Type,1,0x80004005,2", 1, "Recipient,Type,1,0x80004005,2", "it has 5 parts, not 4"},
      {"Recipient Type 1 0x80004005", 1, "Recipient Type 1 0x80004005", "it has 1 parts, not 4"},
      {"Recipient,,1,0x80004005", 1, "Recipient,,1,0x80004005", "the member \"\" is not a name"},
      {"Recipient, Type,1,0x80004005", 1, "Recipient, Type,1,0x80004005", "the member \" Type\" is not a name"},
      {"Safe.Item,Type,1,0x80004005", 1, "Safe.Item,Type,1,0x80004005", "the type \"Safe.Item\" is not a name"},
      {"Recipient,Type,0,0x80004005", 1, "Recipient,Type,0,0x80004005",
       "the call number \"0\" is not a whole number from 1"},
      {"Recipient,Type,-1,0x80004005", 1, "Recipient,Type,-1,0x80004005",
       "the call number \"-1\" is not a whole number from 1"},
      {"Recipient,Type,+1,0x80004005", 1, "Recipient,Type,+1,0x80004005",
       "the call number \"+1\" is not a whole number from 1"},
      {"Recipient,Type,1st,0x80004005", 1, "Recipient,Type,1st,0x80004005",
       "the call number \"1st\" is not a whole number from 1"},
      {"Recipient,Type,2147483648,0x80004005", 1, "Recipient,Type,2147483648,0x80004005",
       "the call number \"2147483648\" is not a whole number from 1"},
      {"Recipient,Type,1,80004005", 1, "Recipient,Type,1,80004005",
       "the HRESULT \"80004005\" is not hexadecimal (0x80004005)"},
      {"Recipient,Type,1,0x", 1, "Recipient,Type,1,0x", "the HRESULT \"0x\" is not hexadecimal (0x80004005)"},
      {"Recipient,Type,1,0x8000400G", 1, "Recipient,Type,1,0x8000400G",
       "the HRESULT \"0x8000400G\" is not hexadecimal (0x80004005)"},
      {"Recipient,Type,1,0x080004005", 1, "Recipient,Type,1,0x080004005",
       "the HRESULT \"0x080004005\" is not hexadecimal (0x80004005)"},
      {"Recipient,Type,1,E_FAIL", 1, "Recipient,Type,1,E_FAIL", "the HRESULT \"E_FAIL\" is not hexadecimal (0x80004005)"},
      {"Recipient,Type,1,0x00000001", 1, "Recipient,Type,1,0x00000001",
       "the HRESULT \"0x00000001\" is not a failure code"},
      {"Recipient,Type,1,0x80004005;recipient,TYPE,3,0x80004005", 2, "recipient,TYPE,3,0x80004005",
       "an earlier entry names the same type and member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Starts with one entry to show that a refused text changes nothing, even when entries before
    // the bad one were readable. A caller can keep its earlier list on failure.
    std::vector<MemberFault> faults{{"Kept", "Member", 1, E_FAIL}};
    std::string error;
    EXPECT_FALSE(ParseMemberFaults(c.Text, faults, error));
    EXPECT_EQ(error, "entry " + std::to_string(c.Entry) + " \"" + c.Bad + "\": " + c.Why +
                         " (expected TYPE,MEMBER,N,HRESULT, entries separated by ';')");
    ASSERT_EQ(faults.size(), 1u);  // untouched
    EXPECT_EQ(faults[0].TypeName, "Kept");
  }
}

// ---- COM run time: thread counts -------------------------------------------------------------

TEST(ComRuntimeTest, InitializeCountsPerThreadAndBalances) {
  // The total spans all threads, and the test's own thread may already have joined COM, so later
  // totals are measured from this value.
  const int64_t totalAtStart = ComInitializedTotal();
  OnNewThread([&] {
    EXPECT_EQ(CoInitializeCount(), 0);
    EXPECT_FALSE(CoIsInitialized());
    EXPECT_EQ(HexCode(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)), HexCode(S_OK));
    // Repeating the call on the same thread gives S_FALSE, which is still a success and still adds
    // to the count, so it needs a CoUninitialize of its own.
    EXPECT_EQ(HexCode(CoInitialize(nullptr)), HexCode(S_FALSE));
    EXPECT_EQ(CoInitializeCount(), 2);
    // A start value that is neither of the two models checked here, so the comparison below proves
    // that the call wrote the answer.
    uint32_t model = 99;
    EXPECT_TRUE(CoIsInitialized(&model));
    EXPECT_EQ(model, COINIT_APARTMENTTHREADED);

    // The other model is refused and takes no count.
    EXPECT_EQ(HexCode(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), HexCode(RPC_E_CHANGED_MODE));
    EXPECT_EQ(CoInitializeCount(), 2);
    EXPECT_EQ(ComInitializedTotal(), totalAtStart + 2);

    // A second thread has a count of its own.
    OnNewThread([&] {
      EXPECT_EQ(CoInitializeCount(), 0);
      EXPECT_EQ(HexCode(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), HexCode(S_OK));
      uint32_t innerModel = 99;
      EXPECT_TRUE(CoIsInitialized(&innerModel));
      EXPECT_EQ(innerModel, COINIT_MULTITHREADED);
      // Two from the outer thread, which is waiting in the join, and one from this thread.
      EXPECT_EQ(ComInitializedTotal(), totalAtStart + 3);
      CoUninitialize();
      EXPECT_EQ(CoInitializeCount(), 0);
    });
    EXPECT_EQ(CoInitializeCount(), 2);
    EXPECT_EQ(ComInitializedTotal(), totalAtStart + 2);

    CoUninitialize();
    // The thread joined twice, so one leave is not enough; it stays in COM until the second.
    EXPECT_TRUE(CoIsInitialized());
    CoUninitialize();
    EXPECT_FALSE(CoIsInitialized());
    CoUninitialize();  // one too many: nothing happens
    EXPECT_EQ(CoInitializeCount(), 0);
    EXPECT_EQ(ComInitializedTotal(), totalAtStart);

    // Once left, the thread may join again with the other model.
    EXPECT_EQ(HexCode(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), HexCode(S_OK));
    CoUninitialize();
  });
  EXPECT_EQ(ComInitializedTotal(), totalAtStart);
}

// ---- COM run time: classes ----------------------------------------------------------------------

constexpr CLSID kWidgetClsid{0x6F1C2A10, 0x3B4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// Differs from kWidgetClsid in a single bit of Data1, so a comparison that ignored that field
// would confuse the two classes.
constexpr CLSID kOtherClsid{0x6F1C2A11, 0x3B4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr const char* kWidgetProgId = "QzTest.Widget";

// The calling thread joins COM and a Widget class is registered under
// kWidgetClsid / kWidgetProgId; both are undone at the end.
class ComClassTest : public NoLeakTest {
 protected:
  // Registration keeps the factory, and the factory's creator captures this test object, so
  // TearDown must revoke the class before the test object is destroyed.
  void SetUp() override {
    FInit = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE passes too: it means the thread had already joined, and it is balanced in TearDown
    // just like S_OK.
    ASSERT_TRUE(SUCCEEDED(FInit)) << HexCode(FInit);
    CoRegisterClass(kWidgetClsid, kWidgetProgId, MakeClassFactory([this] {
                      ++Created;
                      return ComPtr<IUnknown>(Widget::Make());
                    }));
  }
  // The order matters. Revoking releases the factories, which count as live objects, so the leak
  // check has to come last. Missing marks are cleared because they would otherwise hide the class
  // in the next test. Revoking kOtherClsid does nothing in the tests that never registered it.
  void TearDown() override {
    CoRevokeClass(kWidgetClsid);
    CoRevokeClass(kOtherClsid);
    ClearMissingComClasses();
    // GoogleTest runs TearDown even when SetUp failed, so the thread leaves COM only if it really
    // joined.
    if (SUCCEEDED(FInit)) CoUninitialize();
    NoLeakTest::TearDown();
  }
  // Counts runs of the creator registered in SetUp, so a test can tell a call refused before
  // creation from one that made an object and then dropped it.
  int Created = 0;

 private:
  HRESULT FInit = E_FAIL;
};

TEST_F(ComClassTest, CreateOleObjectFindsTheProgIdInAnyLetterCase) {
  for (const char* progId : {"QzTest.Widget", "qztest.widget", "QZTEST.WIDGET"}) {
    SCOPED_TRACE(progId);
    const Variant obj = CreateOleObject(progId);
    EXPECT_EQ(obj.Type(), VT_DISPATCH);
    obj.Put("Subject", progId);
    EXPECT_EQ(obj.Get("subject").ToUTF8(), progId);
  }
  EXPECT_EQ(Created, 3);
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID("qzTEST.widGET", clsid), S_OK);
  EXPECT_TRUE(clsid == kWidgetClsid);
}

TEST_F(ComClassTest, UnknownProgIdIsAnInvalidClassString) {
  EXPECT_TRUE(RaisesOle(CO_E_CLASSSTRING, [] { CreateOleObject("QzTest.NoSuchThing"); }, "Invalid class string"));
  // Preset to another id to show that a failed lookup leaves the target alone.
  CLSID clsid = kOtherClsid;
  EXPECT_EQ(HexCode(CLSIDFromProgID("QzTest.NoSuchThing", clsid)), HexCode(CO_E_CLASSSTRING));
  EXPECT_TRUE(clsid == kOtherClsid);
  EXPECT_EQ(Created, 0);
}

TEST_F(ComClassTest, AThreadOutsideComCannotCreate) {
  // The class stays registered and the main thread is in COM, but membership is per thread, so a
  // fresh thread is refused until it joins by itself.
  OnNewThread([] {
    EXPECT_TRUE(RaisesOle(CO_E_NOTINITIALIZED, [] { CreateOleObject(kWidgetProgId); }));
    void* out = &out;
    EXPECT_EQ(HexCode(CoCreateInstance(kWidgetClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out)),
              HexCode(CO_E_NOTINITIALIZED));
    EXPECT_EQ(out, nullptr);
  });
  EXPECT_EQ(Created, 0);
}

TEST_F(ComClassTest, AClassMarkedMissingIsNotFound) {
  // The mark is set by ProgID, yet it also blocks creation by CLSID. The codes differ: the ProgID
  // lookup fails as an invalid class string, the CLSID as a class not registered.
  SetComClassMissing("qztest.WIDGET", true);
  EXPECT_TRUE(RaisesOle(CO_E_CLASSSTRING, [] { CreateOleObject(kWidgetProgId); }));
  void* out = nullptr;
  EXPECT_EQ(HexCode(CoCreateInstance(kWidgetClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out)),
            HexCode(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(Created, 0);

  SetComClassMissing(kWidgetProgId, false);
  EXPECT_NO_THROW(CreateOleObject(kWidgetProgId));
  EXPECT_EQ(Created, 1);
}

TEST_F(ComClassTest, RevokedClassIsGoneAndItsFactoryReleased) {
  const int64_t withFactory = LiveComObjects();
  CoRevokeClass(kWidgetClsid);
  // The factory is a counted object whose only reference belongs to the registration, so revoking
  // destroys it at once.
  EXPECT_EQ(LiveComObjects(), withFactory - 1);
  EXPECT_TRUE(RaisesOle(CO_E_CLASSSTRING, [] { CreateOleObject(kWidgetProgId); }));
  void* out = nullptr;
  EXPECT_EQ(HexCode(CoCreateInstance(kWidgetClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out)),
            HexCode(REGDB_E_CLASSNOTREG));
  CoRevokeClass(kWidgetClsid);  // twice: nothing happens
}

TEST_F(ComClassTest, ReRegisteringReplacesTheProgId) {
  // The CLSID is the key: registering it again replaces both the factory and the name, and the
  // former ProgID stops resolving.
  CoRegisterClass(kWidgetClsid, "QzTest.Renamed", MakeClassFactory([] { return ComPtr<IUnknown>(Widget::Make()); }));
  EXPECT_TRUE(RaisesOle(CO_E_CLASSSTRING, [] { CreateOleObject(kWidgetProgId); }));
  EXPECT_NO_THROW(CreateOleObject("qztest.renamed"));
  EXPECT_EQ(Created, 0);  // the first factory is no longer used
}

TEST_F(ComClassTest, AProgIdTakenOverByAnotherClassSurvivesTheFirstOnesRevocation) {
  int otherCreated = 0;
  // Both classes now claim one ProgID, and the later registration wins. The creator refers to a
  // local counter, which is gone once the test body ends; the class is not used after that, and
  // TearDown revokes it.
  CoRegisterClass(kOtherClsid, kWidgetProgId, MakeClassFactory([&] {
                    ++otherCreated;
                    return ComPtr<IUnknown>(Widget::Make("OtherWidget"));
                  }));
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(kWidgetProgId, clsid), S_OK);
  EXPECT_TRUE(clsid == kOtherClsid);

  // Revoking must remove the name only while it still leads to this class. Removing it blindly
  // would cut off the class that took it over.
  CoRevokeClass(kWidgetClsid);
  ASSERT_EQ(CLSIDFromProgID(kWidgetProgId, clsid), S_OK);
  EXPECT_TRUE(clsid == kOtherClsid);
  EXPECT_NO_THROW(CreateOleObject(kWidgetProgId));
  EXPECT_EQ(otherCreated, 1);
  EXPECT_EQ(Created, 0);
}

TEST_F(ComClassTest, ClassFactoryRules) {
  void* f = nullptr;
  ASSERT_EQ(CoGetClassObject(kWidgetClsid, CLSCTX_INPROC_SERVER, IID_IClassFactory, &f), S_OK);
  // CoGetClassObject hands out a reference that the caller must release; adopting it makes the
  // smart pointer do so.
  const ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(f));
  EXPECT_EQ(factory->LockServer(true), S_OK);
  EXPECT_EQ(factory->LockServer(false), S_OK);

  void* out = &out;
  // A non-null outer object asks for aggregation, which is refused before the creator runs, so
  // Created stays 0.
  EXPECT_EQ(HexCode(factory->CreateInstance(factory.Get(), IID_IDispatch, &out)), HexCode(CLASS_E_NOAGGREGATION));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Created, 0);
  // Any Widget made on the way to this refusal must be released again, or the leak check at the
  // end fails.
  EXPECT_EQ(HexCode(factory->CreateInstance(nullptr, IID_IClassFactory, &out)), HexCode(E_NOINTERFACE));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &out), S_OK);
  ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(out));  // released at once

  // Passing f again loses nothing, since factory already owns the reference it held.
  EXPECT_EQ(HexCode(CoGetClassObject(kOtherClsid, CLSCTX_INPROC_SERVER, IID_IClassFactory, &f)),
            HexCode(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(HexCode(CoGetClassObject(kWidgetClsid, CLSCTX_INPROC_SERVER, IID_IDispatch, &f)),
            HexCode(E_NOINTERFACE));
}

TEST_F(ComClassTest, CreatorFailuresReachTheCaller) {
  // A creator may throw or return no object. A null result becomes E_FAIL and is not passed on as
  // a success with a null pointer, which callers would then use.
  const struct {
    const char* Name;
    ComCreator Creator;
    HRESULT Code;
  } cases[] = {
      {"ComError", [] () -> ComPtr<IUnknown> { throw ComError(E_ACCESSDENIED, "no"); }, E_ACCESSDENIED},
      {"EOleException", [] () -> ComPtr<IUnknown> { throw EOleException("no", MAPI_E_LOGON_FAILED); },
       MAPI_E_LOGON_FAILED},
      {"no object", [] { return ComPtr<IUnknown>(); }, E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each pass registers the same CLSID again and so replaces the creator of the pass before.
    CoRegisterClass(kOtherClsid, "QzTest.Failing", MakeClassFactory(c.Creator));
    EXPECT_TRUE(RaisesOle(c.Code, [] { CreateOleObject("QzTest.Failing"); }));
    void* out = &out;
    // The same failure by the lower route: CoCreateInstance returns the code that CreateOleObject
    // raises, and it clears the output.
    EXPECT_EQ(HexCode(CoCreateInstance(kOtherClsid, nullptr, CLSCTX_SERVER, IID_IDispatch, &out)), HexCode(c.Code));
    EXPECT_EQ(out, nullptr);
  }
}

// ---- connection points ---------------------------------------------------------------------

constexpr IID kTestEvents{0x6F1C2A20, 0x3B4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr IID kOtherEvents{0x6F1C2A21, 0x3B4D, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr DISPID kItemAdd = 0xF001;
constexpr DISPID kBeforeSend = 0xF002;

// An object offering the kTestEvents events.
class Mailer final : public DispatchObject {
 public:
  static ComPtr<Mailer> Make() { return ComPtr<Mailer>::Adopt(new Mailer); }
  std::string TypeName() const override { return "Mailer"; }
  // Calls every advised sink with the event; their HRESULTs in order.
  std::vector<HRESULT> Fire(DISPID id, std::vector<Variant>& args) {
    std::vector<HRESULT> results;
    // The sinks all get the same argument list, so a value one of them writes through a
    // by-reference argument is seen by the next. The loop does not stop at a failed HRESULT. A
    // sink that disconnects in its handler still counts in this firing and is left out of the
    // next.
    for (const ComPtr<IDispatch>& sink : Source.Point(kTestEvents)->Sinks())
      results.push_back(InvokeSink(sink.Get(), id, args));
    return results;
  }
  // Bound to its owner through this, so that the container it offers can share the owner's
  // identity and reference count.
  EventSource Source{this, {kTestEvents}};

 protected:
  const DispatchTable& Table() const override {
    // Empty, as the object has no members to call; it exists to offer events.
    static const DispatchTable table;
    return table;
  }
  // Lets QueryInterface find the connection point container. Widget has no such override and
  // therefore answers E_NOINTERFACE for it.
  void* QueryExtra(const IID& iid) override { return Source.Query(iid); }

 private:
  Mailer() = default;
  ~Mailer() override = default;
};

// A sink that records the events it receives and runs OnEvent for each.
class RecordingSink final : public DispatchObject {
 public:
  struct Call {
    DISPID Id;
    uint16_t Flags;
    // Copies, not references to the firer's list. A recorded object is therefore kept alive by its
    // sink until Calls is cleared, and a recorded by-reference value still points at the firer's
    // variable.
    std::vector<Variant> Args;
  };
  static ComPtr<RecordingSink> Make() { return ComPtr<RecordingSink>::Adopt(new RecordingSink); }
  std::string TypeName() const override { return "RecordingSink"; }
  // Replaces the table-driven Invoke altogether, so the sink accepts any event id without having
  // it registered.
  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO*) override {
    // Recorded before OnEvent runs, so the call is on record even if the handler then disconnects
    // the sink or throws.
    Calls.push_back(Call{id, flags, args});
    if (OnEvent) OnEvent(args);
    if (result) *result = Variant();
    return S_OK;
  }
  std::vector<Call> Calls;
  std::function<void(std::vector<Variant>&)> OnEvent;

 protected:
  const DispatchTable& Table() const override {
    static const DispatchTable table;
    return table;
  }

 private:
  RecordingSink() = default;
  ~RecordingSink() override = default;
};

// An object with IUnknown alone.
class BareUnknown final : public IUnknown {
 public:
  // Reports itself to the live count by hand, as the destructor does, so that the leak check
  // covers this class too.
  BareUnknown() { ComObjectCreated(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    // The null check has to come before the output is cleared, which would otherwise write through
    // the null pointer.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // Kept in a local because the member is gone after the delete, while the new count still has
    // to be returned.
    const uint32_t n = --FRefs;
    if (n == 0) delete this;
    return n;
  }

 private:
  ~BareUnknown() override { ComObjectDestroyed(); }
  // Starts at 1 for the creator, who must call Release once; the count is a plain integer, so the
  // object belongs to one thread.
  uint32_t FRefs = 1;
};

using ConnectionPointTest = NoLeakTest;

TEST_F(ConnectionPointTest, AdvisedSinksReceiveEventsUntilDisconnected) {
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<RecordingSink> first = RecordingSink::Make();
  ComPtr<RecordingSink> second = RecordingSink::Make();
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, first.Get(), c1), S_OK);
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, second.Get(), c2), S_OK);
  // Cookies start above 0 because 0 is what a refused connection leaves behind, and two
  // connections must not share one or a disconnect could hit the wrong sink.
  EXPECT_NE(c1, 0u);
  EXPECT_NE(c2, 0u);
  EXPECT_NE(c1, c2);
  const ComPtr<ConnectionPoint> point = mailer->Source.Point(kTestEvents);
  ASSERT_TRUE(point);
  EXPECT_EQ(point->SinkCount(), 2u);
  EXPECT_TRUE(point->IsAdvised(c1));

  std::vector<Variant> args{"Subject line", 5};
  // Two sinks give two results, both S_OK, and each sink must have recorded the event exactly
  // once.
  EXPECT_EQ(mailer->Fire(kItemAdd, args), (std::vector<HRESULT>{S_OK, S_OK}));
  for (RecordingSink* sink : {first.Get(), second.Get()}) {
    ASSERT_EQ(sink->Calls.size(), 1u);
    EXPECT_EQ(sink->Calls[0].Id, kItemAdd);
    EXPECT_EQ(sink->Calls[0].Flags, DISPATCH_METHOD);
    ASSERT_EQ(sink->Calls[0].Args.size(), 2u);
    EXPECT_EQ(sink->Calls[0].Args[0].ToUTF8(), "Subject line");
    EXPECT_EQ(sink->Calls[0].Args[1].ToInt(), 5);
  }

  EXPECT_EQ(InterfaceDisconnect(mailer.Get(), kTestEvents, c1), S_OK);
  EXPECT_FALSE(point->IsAdvised(c1));
  // After the first sink has left, one result remains: the first sink stays at one call while the
  // second goes to two.
  EXPECT_EQ(mailer->Fire(kItemAdd, args).size(), 1u);
  EXPECT_EQ(first->Calls.size(), 1u);
  EXPECT_EQ(second->Calls.size(), 2u);
  EXPECT_EQ(InterfaceDisconnect(mailer.Get(), kTestEvents, c2), S_OK);
  EXPECT_EQ(point->SinkCount(), 0u);
  // The point no longer holds the sinks: releasing ours destroys them (see TearDown).
}

TEST_F(ConnectionPointTest, RefusalsAndUnknownCookies) {
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<Widget> plain = Widget::Make();  // an object without events
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  // Held as a raw pointer so that the last Release can be checked for 0, which proves that the
  // refused connection kept no reference.
  IUnknown* bare = new BareUnknown;
  uint32_t good = 0;
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, sink.Get(), good), S_OK);

  const struct {
    const char* Name;
    // Each step performs one refused call, and some also check that the cookie, preset to 99, was
    // set to 0 on the way.
    std::function<HRESULT()> Step;
    HRESULT Result;
  } cases[] = {
      {"sink without IDispatch",
       [&] {
         uint32_t cookie = 99;
         HRESULT hr = InterfaceConnect(mailer.Get(), kTestEvents, bare, cookie);
         EXPECT_EQ(cookie, 0u);
         return hr;
       },
       CONNECT_E_CANNOTCONNECT},
      {"no sink",
       [&] {
         uint32_t cookie = 99;
         return InterfaceConnect(mailer.Get(), kTestEvents, nullptr, cookie);
       },
       E_POINTER},
      {"event interface not offered",
       [&] {
         uint32_t cookie = 99;
         HRESULT hr = InterfaceConnect(mailer.Get(), kOtherEvents, sink.Get(), cookie);
         EXPECT_EQ(cookie, 0u);
         return hr;
       },
       CONNECT_E_NOCONNECTION},
      {"source without events",
       [&] {
         uint32_t cookie = 99;
         return InterfaceConnect(plain.Get(), kTestEvents, sink.Get(), cookie);
       },
       E_NOINTERFACE},
      {"no source",
       [&] {
         uint32_t cookie = 99;
         return InterfaceConnect(nullptr, kTestEvents, sink.Get(), cookie);
       },
       E_POINTER},
      {"unknown cookie", [&] { return InterfaceDisconnect(mailer.Get(), kTestEvents, good + 100); },
       CONNECT_E_NOCONNECTION},
      {"cookie of another event interface", [&] { return InterfaceDisconnect(mailer.Get(), kOtherEvents, good); },
       CONNECT_E_NOCONNECTION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(HexCode(c.Step()), HexCode(c.Result));
  }
  // Only the connection made before the table is left.
  EXPECT_EQ(mailer->Source.Point(kTestEvents)->SinkCount(), 1u);  // the refusals changed nothing

  // A cookie is good for one disconnection.
  EXPECT_EQ(InterfaceDisconnect(mailer.Get(), kTestEvents, good), S_OK);
  EXPECT_EQ(HexCode(InterfaceDisconnect(mailer.Get(), kTestEvents, good)), HexCode(CONNECT_E_NOCONNECTION));

  // The refused sink was not kept.
  EXPECT_EQ(bare->Release(), 0u);
}

TEST_F(ConnectionPointTest, ContainerSharesTheOwnersIdentityAndCount) {
  const int64_t start = LiveComObjects();
  ComPtr<Mailer> mailer = Mailer::Make();
  const int64_t withMailer = LiveComObjects();
  // Greater, not plus one, because a Mailer brings its connection point with it and the point is
  // counted as an object of its own.
  EXPECT_GT(withMailer, start);

  ComPtr<IConnectionPointContainer> container =
      QueryAs<IConnectionPointContainer>(mailer.Get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  // Its IUnknown is the owner's.
  void* unk = nullptr;
  ASSERT_EQ(container->QueryInterface(IID_IUnknown, &unk), S_OK);
  // COM decides identity by the IUnknown pointer, so the container must give the owner's address
  // and not one of its own. The cast goes through IDispatch, the path by which the owner itself
  // answers.
  EXPECT_EQ(unk, static_cast<IUnknown*>(static_cast<IDispatch*>(mailer.Get())));
  static_cast<IUnknown*>(unk)->Release();
  EXPECT_TRUE(QueryAs<IDispatch>(container.Get(), IID_IDispatch) == ComPtr<IDispatch>(mailer.Get()));

  IID placeholder;
  IConnectionPoint* raw = reinterpret_cast<IConnectionPoint*>(&placeholder);  // anything but nullptr
  EXPECT_EQ(HexCode(container->FindConnectionPoint(kOtherEvents, &raw)), HexCode(CONNECT_E_NOCONNECTION));
  EXPECT_EQ(raw, nullptr);
  ASSERT_EQ(container->FindConnectionPoint(kTestEvents, &raw), S_OK);
  const ComPtr<IConnectionPoint> point = ComPtr<IConnectionPoint>::Adopt(raw);
  IID iid;
  ASSERT_EQ(point->GetConnectionInterface(iid), S_OK);
  EXPECT_TRUE(iid == kTestEvents);
  EXPECT_TRUE(QueryAs<IConnectionPoint>(point.Get(), IID_IConnectionPoint));
  // Unlike the container, the connection point is a separate object and does not lead back to the
  // owner's interfaces.
  EXPECT_FALSE(QueryAs<IDispatch>(point.Get(), IID_IDispatch));

  // Holding the container alone keeps the owner alive.
  mailer.Reset();
  // The container counts its references on the owner, so releasing the mailer pointer destroys
  // nothing yet.
  EXPECT_EQ(LiveComObjects(), withMailer);
  container.Reset();
  EXPECT_EQ(LiveComObjects(), start + 1);  // the point we still hold
}

TEST_F(ConnectionPointTest, AKeptConnectionPointUnadvisesAfterItsOwnerIsGone) {
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  ComPtr<IConnectionPointContainer> container =
      QueryAs<IConnectionPointContainer>(mailer.Get(), IID_IConnectionPointContainer);
  ASSERT_TRUE(container);
  IConnectionPoint* raw = nullptr;
  ASSERT_EQ(container->FindConnectionPoint(kTestEvents, &raw), S_OK);
  ComPtr<IConnectionPoint> point = ComPtr<IConnectionPoint>::Adopt(raw);
  uint32_t cookie = 0;
  ASSERT_EQ(point->Advise(sink.Get(), cookie), S_OK);

  const int64_t before = LiveComObjects();
  container.Reset();
  mailer.Reset();
  EXPECT_EQ(LiveComObjects(), before - 1);  // the owner is gone, its point is not

  // The list of sinks belongs to the point and not to the owner, so a client that kept the point
  // can still disconnect in the normal way. The cookie is used up by the first call.
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(HexCode(point->Unadvise(cookie)), HexCode(CONNECT_E_NOCONNECTION));
  // The point let go of the sink: ours is its only reference.
  EXPECT_EQ(sink->AddRef(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
}

TEST_F(ConnectionPointTest, ASinkWritesAByReferenceBooleanTheFirerSees) {
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<RecordingSink> first = RecordingSink::Make();
  ComPtr<RecordingSink> second = RecordingSink::Make();
  // Assign writes through to the firer's variable; a plain assignment would only have replaced the
  // element in the argument list.
  first->OnEvent = [](std::vector<Variant>& args) { args[1].Assign(true); };
  bool secondSaw = false;
  second->OnEvent = [&](std::vector<Variant>& args) { secondSaw = args[1].ToBool(); };
  uint32_t c1 = 0, c2 = 0;
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, first.Get(), c1), S_OK);
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, second.Get(), c2), S_OK);

  // Declared before the argument list that points to it, so it outlives the reference.
  Variant cancel(false);
  std::vector<Variant> args{Variant(mailer), Variant::ByRef(&cancel)};
  mailer->Fire(kBeforeSend, args);
  EXPECT_TRUE(cancel.ToBool());
  EXPECT_EQ(cancel.Type(), VT_BOOL);
  EXPECT_TRUE(args[1].IsByRef());  // the argument still refers to the firer's value
  EXPECT_TRUE(secondSaw);          // a later sink sees the earlier one's answer

  // While connected there is a ring: the mailer's point holds the sinks, their recorded arguments
  // hold the mailer. Clearing the records and disconnecting breaks it; otherwise none of these
  // objects would ever be freed.
  args.clear();
  first->Calls.clear();  // the recorded arguments refer to the mailer
  second->Calls.clear();
  EXPECT_EQ(InterfaceDisconnect(mailer.Get(), kTestEvents, c1), S_OK);
  EXPECT_EQ(InterfaceDisconnect(mailer.Get(), kTestEvents, c2), S_OK);
}

TEST_F(ConnectionPointTest, ASinkMayDisconnectWhileItsEventIsFired) {
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  uint32_t cookie = 0;
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, sink.Get(), cookie), S_OK);
  // A raw pointer is enough, because the mailer outlives each firing, and it gives the sink's
  // handler no reference to the object that holds the sink.
  Mailer* source = mailer.Get();
  sink->OnEvent = [&](std::vector<Variant>&) {
    EXPECT_EQ(InterfaceDisconnect(source, kTestEvents, cookie), S_OK);
  };
  std::vector<Variant> args;
  // One result although the sink is already disconnected when its handler returns: the firing
  // finishes with the sinks it began with, and the next one finds none.
  EXPECT_EQ(mailer->Fire(kItemAdd, args).size(), 1u);
  EXPECT_EQ(mailer->Source.Point(kTestEvents)->SinkCount(), 0u);
  EXPECT_EQ(mailer->Fire(kItemAdd, args).size(), 0u);
  EXPECT_EQ(sink->Calls.size(), 1u);
}

TEST_F(ConnectionPointTest, ReleasingTheOwnerReleasesSinksStillAdvised) {
  const int64_t start = LiveComObjects();
  ComPtr<Mailer> mailer = Mailer::Make();
  ComPtr<RecordingSink> sink = RecordingSink::Make();
  uint32_t cookie = 0;
  ASSERT_EQ(InterfaceConnect(mailer.Get(), kTestEvents, sink.Get(), cookie), S_OK);
  mailer.Reset();
  // Nobody else held the connection point, so it went with its owner and gave up its reference to
  // the sink.
  EXPECT_EQ(LiveComObjects(), start + 1);  // the sink alone
  // AddRef returns the new count, so 2 shows that the test's reference was the only one left; the
  // Release after it restores that state.
  EXPECT_EQ(sink->AddRef(), 2u);
  EXPECT_EQ(sink->Release(), 1u);
}

}  // namespace
}  // namespace qz::platform
