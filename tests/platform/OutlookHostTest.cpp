// outlook-host run as a program, and the JSON unit behind its --json forms:
// the parser and writer, Base64, date texts, and an item record's JSON form
// in both directions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "platform/outlook/OutlookJson.h"
#include "platform/outlook/OutlookSchema.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"

namespace qz::platform::outlook {
namespace {

using qz::test::ShellQuote;
using qz::test::TempDir;

// ---- the JSON parser and writer --------------------------------------------------------------------

struct JsonCase {
  const char* Text;
  const char* Compact;  // WriteJson(ParseJson(Text)); nullptr when the text must be refused
};

// The expected text also fixes what the writer normalises. Spaces go, the optional escape \/
// becomes a plain slash, and characters beyond ASCII are written as raw UTF-8. A double keeps a
// ".0" or an exponent, so 1.5e3 comes back as 1500.0 and is read as a double again, while -0 is an
// integer and loses its sign.
TEST(OutlookJsonTest, ParsesValidTextsAndWritesThemBack) {
  const JsonCase cases[] = {
      {" 1 ", "1"},
      {"-0", "0"},
      {"0", "0"},
      {"-12", "-12"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808.0"},  // past 64 bits: a double
      {"1.5e3", "1500.0"},
      {"1E2", "100.0"},
      {"2.50", "2.5"},
      {"0.1", "0.1"},
      {"-1e-7", "-1e-07"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\t\r\n[ ]\n", "[]"},
      {"{ }", "{}"},
      {"[1, 2.0, \"a\", [null], {}]", "[1,2.0,\"a\",[null],{}]"},
      {"{\"a\" : {\"b\": [true]}, \"c\": -1}", "{\"a\":{\"b\":[true]},\"c\":-1}"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0041\\u00e9\\u20AC\"", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},    // a surrogate pair
      {"\"\\uDBFF\\uDFFF\"", "\"\xF4\x8F\xBF\xBF\""},    // the last code point
      {"\"\\u0000x\\u001f\"", "\"\\u0000x\\u001F\""},
      {"\"\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E\"", "\"\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E\""},
      {"\"\x7F\"", "\"\x7F\""},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(WriteJson(ParseJson(c.Text)), c.Compact);
  }
}

// Columns count from 1 and point at the first thing that cannot stand there. In "[1,]" that is the
// bracket in column 4; in "01" the number ends after 0, so the 1 in column 2 is left over. Text
// that stops too early is reported one past its end, but an unclosed string at its opening quote
// and an overflowing number at its first digit.
TEST(OutlookJsonTest, RefusesInvalidTextsWithThePlace) {
  // 600 open brackets are refused at column 513, so 512 levels may be open at once. Without the
  // limit the error would be the missing end of the text, at column 601.
  const std::string deep(600, '[');
  const struct {
    std::string Text;
    const char* Where;  // expected start of the message
  } cases[] = {
      {"", "line 1, column 1"},
      {"  \n ", "line 2, column 2"},
      {"{", "line 1, column 2"},
      {"[1,]", "line 1, column 4"},
      {"{\"a\":1,}", "line 1, column 8"},
      {"{\"a\" 1}", "line 1, column 6"},
      {"{a:1}", "line 1, column 2"},
      {"{'a':1}", "line 1, column 2"},
      {"[1 2]", "line 1, column 4"},
      {"01", "line 1, column 2"},
      {"1.", "line 1, column 3"},
      {".5", "line 1, column 1"},
      {"+1", "line 1, column 1"},
      {"1e", "line 1, column 3"},
      {"-", "line 1, column 2"},
      {"1e400", "line 1, column 1"},
      {"NaN", "line 1, column 1"},
      {"tru", "line 1, column 1"},
      {"nulls", "line 1, column 5"},
      {"[1]\n 2", "line 2, column 2"},
      {"// note\n1", "line 1, column 1"},
      {"\xEF\xBB\xBF" "1", "line 1, column 1"},  // a byte order mark
      {"\"abc", "line 1, column 1"},
      {"\"a\tb\"", "line 1, column 3"},
      {"\"\\x\"", "line 1, column 2"},
      {"\"\\u12\"", "line 1, column 6"},
      {"\"\\ud800\"", "line 1, column 2"},
      {"\"\\udc00\\ud800\"", "line 1, column 2"},
      {"\"\\ud800\\u0041\"", "line 1, column 2"},
      {"\"\xC3\"", "line 1, column 2"},
      {"\"\xC0\xAF\"", "line 1, column 2"},          // overlong
      {"\"\xED\xA0\x80\"", "line 1, column 2"},      // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "line 1, column 2"},  // past U+10FFFF
      {"{\"a\":1,\"a\":2}", "line 1, column 8"},
      {deep, "line 1, column 513"},
  };
  for (const auto& c : cases) {
    // The trace is clipped because the nesting case alone is 600 characters long.
    SCOPED_TRACE(c.Text.substr(0, 40));
    try {
      ParseJson(c.Text);
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      // rfind with position 0 looks only at the start of the message, so the wording after the
      // place is free to change.
      EXPECT_EQ(std::string(e.what()).rfind(c.Where, 0), 0u) << e.what();
    }
  }
}

TEST(OutlookJsonTest, EveryCutOfADocumentIsRefused) {
  // No proper prefix of an object is a JSON text; none may crash or pass.
  const std::string doc =
      "{\"Subject\": \"Caf\\u00e9 \xE2\x82\xAC \\ud83d\\ude00\", \"n\": [-1.5e-3, 0, true, null],"
      " \"o\": {\"date\": \"2026-03-01T09:30:00\"}}";
  // The whole document must parse first; otherwise every cut would be refused for the same
  // unrelated reason and the loop would prove nothing.
  ASSERT_NO_THROW(ParseJson(doc));
  // The cuts run from the empty text to one byte short of the end, so they also fall inside
  // escapes, between the halves of the surrogate pair, inside the three bytes of the euro sign and
  // inside literals.
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THROW(ParseJson(doc.substr(0, cut)), JsonError);
  }
}

TEST(OutlookJsonTest, WrittenTextsReadBackEqual) {
  JsonValue v = JsonValue::MakeObject();
  v.Set("text", "line\r\nnext \"quoted\" \\ \x01 \xC3\xA9");
  // This is -(2^53 + 1), which a double cannot hold: passing through one would give
  // -9007199254740992 and the comparison below would fail.
  v.Set("int", int64_t{-9007199254740993});
  v.Set("double", 3.0);
  // The smallest positive double; it survives only if the writer gives enough digits and the
  // reader does not round it to zero.
  v.Set("tiny", 5e-324);
  v.Set("list", JsonValue::MakeArray({JsonValue(), true, 1, 0.5, JsonValue::MakeObject()}));
  v.Set("nested", JsonValue::MakeObject({{"date", "2026-03-01T09:30:00"}}));
  for (int indent : {0, 2, 4}) {
    SCOPED_TRACE(indent);
    const std::string text = WriteJson(v, indent);
    EXPECT_TRUE(ParseJson(text) == v);
    // The line break inside the "text" member is written as an escape, so a raw one can come only
    // from indentation.
    EXPECT_EQ(text.find('\n') != std::string::npos, indent > 0);
  }
  EXPECT_EQ(WriteJson(JsonValue::MakeObject({{"a", JsonValue::MakeArray({1, 2})}}), 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(OutlookJsonTest, WriterKeepsOutputValid) {
  // Each byte that is not valid UTF-8 becomes U+FFFD, here the stray 0xFF and the lead byte 0xC3
  // with nothing after it. The literals are split because the compiler would otherwise read the
  // letter b as another digit of the hex escape.
  EXPECT_EQ(WriteJson(JsonValue(std::string("a\xFF" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_EQ(WriteJson(JsonValue(1e300)), "1e+300");
  EXPECT_EQ(WriteJson(JsonValue(-2.0)), "-2.0");
  // JSON has no notation for infinity or NaN, so the writer throws rather than produce a text its
  // own parser refuses.
  EXPECT_THROW(WriteJson(JsonValue(std::numeric_limits<double>::infinity())), JsonError);
  EXPECT_THROW(WriteJson(JsonValue(std::nan(""))), JsonError);
}

TEST(OutlookJsonTest, ValuesCompareByTypeAndMembersInAnyOrder) {
  EXPECT_TRUE(ParseJson("{\"a\":1,\"b\":[2]}") == ParseJson("{\"b\":[2],\"a\":1}"));
  // Integer and double are different types to the comparison even when the number is equal. A
  // value that changed its kind on the way through a text therefore shows up in the tests that
  // compare whole documents.
  EXPECT_FALSE(ParseJson("1") == ParseJson("1.0"));
  EXPECT_FALSE(ParseJson("[1,2]") == ParseJson("[2,1]"));
  EXPECT_FALSE(ParseJson("{\"a\":1}") == ParseJson("{\"a\":1,\"b\":1}"));
  EXPECT_THROW(ParseJson("\"x\"").AsInt(), JsonError);
  // Reading is looser than comparing: AsDouble accepts an integer, while AsInt on a string throws
  // instead of converting.
  EXPECT_EQ(ParseJson("7").AsDouble(), 7.0);
}

// ---- Base64 and date texts ----------------------------------------------------------------------------

TEST(OutlookJsonTest, Base64) {
  // The last vector needs an explicit length because it starts with a zero byte, and its text
  // contains both + and /, the two characters of the alphabet that are neither letters nor digits.
  const std::pair<std::string, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\x01\xFE\xFF", 4), "AAH+/w=="},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Encode(bytes), text);
    std::string back;
    ASSERT_TRUE(Base64Decode(text, back));
    EXPECT_EQ(back, bytes);
  }
  // The decoder takes exactly one spelling per byte string. In "Zh==" the h leaves a 1 in the bits
  // that padding discards, where "Zg==" leaves zeros; "Zm9=" fails the same way. Missing padding,
  // padding in the middle, line ends, spaces and two texts joined together are refused too.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm=v", "====", "Zg==Zg==", "Zm9v Zg=="}) {
    SCOPED_TRACE(bad);
    std::string out;
    EXPECT_FALSE(Base64Decode(bad, out));
  }
}

// Values are days since 1899-12-30 with the time as a fraction. Below zero the fraction still
// counts forward from midnight: -1.25 is day -1, 1899-12-29, plus a quarter of a day, so 06:00.
// Milliseconds appear in the text only when they are not zero.
TEST(OutlookJsonTest, DateTexts) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {0.0, "1899-12-30T00:00:00"},
      {-1.25, "1899-12-29T06:00:00"},  // the sign is on the day only
      {46082.0 + 9.5 / 24, "2026-03-01T09:30:00"},
      {949998.0, "4501-01-01T00:00:00"},
      {-693593.0, "0001-01-01T00:00:00"},
      {2958465.0 + 86399.0 / 86400, "9999-12-31T23:59:59"},
      {0.5 / 86400, "1899-12-30T00:00:00.500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(DateTimeToJsonText(c.Value), c.Text);
    double back = 0;
    ASSERT_TRUE(JsonTextToDateTime(c.Text, back));
    // The tolerance is in days: 1e-9 is about 0.09 milliseconds, so an error of one millisecond,
    // about 1.2e-8, would still fail.
    EXPECT_NEAR(back, c.Value, 1e-9);
  }
  // A time a hair before midnight rounds into the next day.
  EXPECT_EQ(DateTimeToJsonText(46082.0 - 1e-10), "2026-03-01T00:00:00");
  double d = 0;
  // On input the seconds, or the whole time, may be left out and a space may stand for the T.
  // Output is always complete, with the separator the caller asks for.
  ASSERT_TRUE(JsonTextToDateTime("2026-03-01 09:30", d));
  EXPECT_EQ(DateTimeToJsonText(d, ' '), "2026-03-01 09:30:00");
  ASSERT_TRUE(JsonTextToDateTime("2026-03-01", d));
  EXPECT_EQ(d, 46082.0);
  // Refused are days that do not exist (2026 is no leap year), one-digit months, hour 24, minute
  // 60, an hour without minutes, a zone letter and year 0. A fraction of one digit is refused as
  // well, although ".500" in the table above is accepted.
  for (const char* bad : {"2026-02-29", "2026-3-01", "2026-03-01T24:00", "2026-03-01T10:60", "2026-03-01X10:00",
                          "2026-03-01T10:00:00.5", "2026-03-01T10", "2026-03-01T10:00Z", "0000-01-01", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(JsonTextToDateTime(bad, d));
  }
}

// ---- an item record's JSON form ------------------------------------------------------------------------

TEST(OutlookJsonTest, RecordOfEveryPartSurvivesItsJsonForm) {
  ItemRecord r;
  r.Class = olAppointment;
  r.MessageClass = "IPM.Appointment.Custom";
  r.Props["Subject"] = Variant("Caf\xC3\xA9\r\nline two");
  // Day 46084 is 2026-03-03, two days after the 46082 used for 2026-03-01 in the date tests; 10.0
  // / 24 adds ten o'clock.
  r.Props["Start"] = Variant::Date(46084.0 + 10.0 / 24);
  r.Props["End"] = Variant::Date(46084.0 + 11.0 / 24);
  r.Props["BusyStatus"] = Variant(3);
  r.Props["AllDayEvent"] = Variant(false);
  r.Props["X-Ratio"] = Variant(3.0);  // kinds the class does not name follow the value
  r.Props["X-Blob"] = Variant::Bytes(std::string("\0\x01\xFF", 3));
  r.Props["X-Old"] = Variant::Date(-1.25);
  r.Recipients.push_back(RecipientRecord{u"Ann Lee", u"ann@example.com", olOptional, 3, true});
  AttachmentRecord byValue;
  byValue.FileName = byValue.DisplayName = u"a.bin";
  byValue.Data = std::string("\0\x80\xFFz", 4);
  AttachmentRecord embedded;
  // An embedded item carries its own class and properties. Birthday must therefore be read by the
  // rules of the contact in EmbeddedClass and not by those of the appointment around it.
  embedded.Type = olEmbeddeditem;
  embedded.DisplayName = u"Contact";
  embedded.Position = 3;
  embedded.EmbeddedClass = olContact;
  embedded.EmbeddedMessageClass = "IPM.Contact";
  embedded.EmbeddedEntryID = std::string(48, 'A');
  embedded.EmbeddedProps["Birthday"] = Variant::Date(32645.0);
  r.Attachments = {byValue, embedded};
  r.Recurring = true;
  r.Rule = DefaultRuleFor(olRecursMonthNth, 46084);
  r.Rule.End = RecurrenceEnd::ByDate;
  r.Rule.PatternEndDate = 46265;
  // An exception is tied to its series by OriginalDate, the start the occurrence would have had,
  // time included. This one moves from 2026-03-31 (46112) to the next day at the same hour; the
  // second, four weeks after the first, is deleted and needs no properties.
  ExceptionRecord moved;
  moved.OriginalDate = 46112.0 + 10.0 / 24;
  moved.Props["Start"] = Variant::Date(46113.0 + 10.0 / 24);
  ExceptionRecord gone;
  gone.OriginalDate = 46140.0 + 10.0 / 24;
  gone.Deleted = true;
  r.Exceptions = {moved, gone};

  // The IDs and the folder path are passed in because the record does not hold them. The same
  // three are given again for the record read back, so the two forms can differ only in what the
  // record itself lost.
  const JsonValue json = ItemToJson(r, "E", "S", "Top/Calendar");
  const ItemRecord back = ItemFromJson(ParseJson(WriteJson(json, 2)));
  EXPECT_TRUE(ItemToJson(back, "E", "S", "Top/Calendar") == json) << WriteJson(json, 2);
  // These checks read the record directly. Comparing two JSON forms cannot reveal a field that the
  // writer leaves out both times, nor whether a value came back with its variant type.
  EXPECT_EQ(back.MessageClass, "IPM.Appointment.Custom");
  EXPECT_EQ(back.Props.at("X-Ratio").Type(), VT_R8);
  EXPECT_EQ(back.Props.at("X-Blob").ToBytes(), std::string("\0\x01\xFF", 3));
  EXPECT_EQ(back.Props.at("X-Old").Type(), VT_DATE);
  EXPECT_EQ(back.Props.at("X-Old").ToDate(), -1.25);
  EXPECT_EQ(back.Props.at("BusyStatus").Type(), VT_I4);
  EXPECT_EQ(back.Attachments[0].Data, byValue.Data);
  EXPECT_EQ(back.Attachments[1].EmbeddedProps.at("Birthday").ToDate(), 32645.0);
  EXPECT_EQ(back.Rule.RecurrenceType, olRecursMonthNth);
  EXPECT_EQ(back.Rule.End, RecurrenceEnd::ByDate);
  EXPECT_EQ(back.Rule.PatternEndDate, 46265);
  ASSERT_EQ(back.Exceptions.size(), 2u);
  EXPECT_TRUE(back.Exceptions[1].Deleted);

  // Dates and bytes are wrapped in an object with one member, because as bare strings they could
  // not be told from text. The ratio keeps its ".0" so that it is read back as a double and not as
  // an integer.
  const JsonValue* props = json.Find("Properties");
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(WriteJson(*props->Find("Start")), "{\"date\":\"2026-03-03T10:00:00\"}");
  EXPECT_EQ(WriteJson(*props->Find("X-Blob")), "{\"bytes\":\"AAH/\"}");
  EXPECT_EQ(WriteJson(*props->Find("X-Ratio")), "3.0");
}

// The field is given as a path: members joined by dots and array elements by an index from 0, as
// in Attachments[1].Data. The class decides which parts may appear: 26 is an appointment, 40 a
// contact, 44 a note and 69 a distribution list, so recipients on a contact are refused however
// well they are formed.
TEST(OutlookJsonTest, ItemFormErrorsNameTheField) {
  const struct {
    const char* Json;
    const char* Field;  // the message starts with it
  } cases[] = {
      {"[]", "item: expected an object"},
      {"{}", "Class: missing"},
      {"{\"Class\": \"26\"}", "Class: expected an integer"},
      {"{\"Class\": 99}", "Class: 99 is not"},
      {"{\"Class\": 26, \"Bogus\": 1}", "Bogus: unknown field"},
      {"{\"Class\": 26, \"EntryID\": 5}", "EntryID: expected a string"},
      {"{\"Class\": 26, \"CreationTime\": \"yesterday\"}", "CreationTime: \"yesterday\" is not a date"},
      {"{\"Class\": 26, \"Properties\": []}", "Properties: expected an object"},
      {"{\"Class\": 26, \"Properties\": {\"Start\": \"2026-03-01\"}}", "Properties.Start: expected a date"},
      {"{\"Class\": 26, \"Properties\": {\"Start\": {\"date\": \"2026-13-01\"}}}", "Properties.Start: \"2026-13-01\""},
      {"{\"Class\": 26, \"Properties\": {\"Subject\": 1}}", "Properties.Subject: expected a string"},
      {"{\"Class\": 26, \"Properties\": {\"BusyStatus\": 1.5}}", "Properties.BusyStatus: expected an integer"},
      {"{\"Class\": 26, \"Properties\": {\"BusyStatus\": 4294967296}}", "Properties.BusyStatus: integer out of range"},
      {"{\"Class\": 26, \"Properties\": {\"AllDayEvent\": 1}}", "Properties.AllDayEvent: expected true or false"},
      {"{\"Class\": 26, \"Properties\": {\"X\": [1]}}", "Properties.X: a property cannot be an array"},
      {"{\"Class\": 26, \"Properties\": {\"X\": {\"bytes\": \"!!!!\"}}}", "Properties.X: the bytes are not valid"},
      {"{\"Class\": 26, \"Properties\": {\"Subject\": \"a\", \"subject\": \"b\"}}", "Properties.subject: property given twice"},
      {"{\"Class\": 26, \"Recipients\": {}}", "Recipients: expected an array"},
      {"{\"Class\": 26, \"Recipients\": [{\"Type\": \"1\"}]}", "Recipients[0].Type: expected an integer"},
      {"{\"Class\": 26, \"Recipients\": [{\"Resolved\": 0}]}", "Recipients[0].Resolved: expected true or false"},
      {"{\"Class\": 40, \"Recipients\": [{}]}", "Recipients: ContactItem has no recipients"},
      {"{\"Class\": 26, \"Attachments\": [{}, {\"Data\": \"Zg=\"}]}", "Attachments[1].Data: not valid Base64"},
      {"{\"Class\": 26, \"Attachments\": [{\"Type\": 2}]}", "Attachments[0].Type: 2 is not"},
      {"{\"Class\": 26, \"Attachments\": [{\"EmbeddedClass\": 40, \"EmbeddedProperties\": {\"Birthday\": 1}}]}",
       "Attachments[0].EmbeddedProperties.Birthday: expected a date"},
      {"{\"Class\": 26, \"Recurrence\": {\"End\": \"later\"}}", "Recurrence.End: \"later\""},
      {"{\"Class\": 26, \"Recurrence\": {\"DayOfWeekMask\": 0}}", "Recurrence: "},
      {"{\"Class\": 26, \"Recurrence\": {\"DayOfWeekMask\": 4, \"PatternStartDate\": \"2026-03-03T10:00:00\"}}",
       "Recurrence.PatternStartDate: a whole day"},
      {"{\"Class\": 44, \"Recurrence\": {}}", "Recurrence: NoteItem has no recurrence"},
      {"{\"Class\": 26, \"Exceptions\": [{\"OriginalDate\": \"2026-03-03T10:00:00\"}]}", "Exceptions: exceptions need"},
      {"{\"Class\": 26, \"Recurrence\": {\"DayOfWeekMask\": 4, \"PatternStartDate\": \"2026-03-03\"},"
       " \"Exceptions\": [{\"Deleted\": true}]}",
       "Exceptions[0].OriginalDate: missing"},
      {"{\"Class\": 26, \"Recurrence\": {\"DayOfWeekMask\": 4, \"PatternStartDate\": \"2026-03-03\"},"
       " \"Exceptions\": [{\"OriginalDate\": \"2026-03-03T10:00:00\"}, {\"OriginalDate\": \"2026-03-03T10:00:00\"}]}",
       "Exceptions[1].OriginalDate: two exceptions"},
      {"{\"Class\": 69, \"Members\": [{\"Name\": null}]}", "Members[0].Name: expected a string"},
      {"{\"Class\": 26, \"Members\": [{}]}", "Members: AppointmentItem has no members"},
  };
  // The table holds boundaries that are easy to loosen by accident: 4294967296 is one past what 32
  // unsigned bits hold, "Subject" and "subject" count as the same property, and two exceptions may
  // not share one original date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Json);
    try {
      ItemFromJson(ParseJson(c.Json));
      ADD_FAILURE() << "accepted";
    } catch (const JsonError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.Field, 0), 0u) << e.what();
    }
  }
}

// ---- the program ----------------------------------------------------------------------------------------

struct HostResult {
  // Stays -1 until a run fills it in, so a result that was never set does not pass for success.
  int Code = -1;
  std::string Out;
  std::string Err;
};

// outlook-host under a stand-in root of its own, the clock standing still;
// Environment adds NAME=VALUE settings (quoted for the shell).
class HostRunner {
 public:
  // The settings stand before the program in the command line, so they hold for that one process
  // and leave the test's own environment alone. Arguments are quoted here, but the environment
  // text goes in as it is: a caller must quote its values, as the member fault test does.
  HostResult Run(const std::vector<std::string>& args, const std::string& input = "",
                 const std::string& environment = "") const {
    std::string command = "QZ_ROOT=" + ShellQuote(FRoot.Path()) + " QZ_NOW=2026-03-01T09:30:00 " + environment + " " +
                          ShellQuote(QZ_OUTLOOK_HOST);
    for (const std::string& a : args) command += " " + ShellQuote(a);
    // Standard error goes to a file so that it can be compared apart from the output. Each run
    // overwrites it, which is why it is read before Run returns.
    const std::string errFile = FRoot.File("stderr.txt");
    command += " 2>" + ShellQuote(errFile);
    qz::test::CommandResult r = qz::test::RunCommand(command, input);
    return HostResult{r.ExitCode, r.Output, qz::test::ReadFileBytes(errFile)};
  }
  // The output of a run that must succeed, without its last line end.
  std::string Ok(const std::vector<std::string>& args, const std::string& input = "") const {
    // A failed run is recorded but does not stop the test, since an ASSERT cannot be used in a
    // function that returns a value. The caller goes on with whatever was printed, so an
    // unexpected ID is best caught with IsEntryId.
    HostResult r = Run(args, input);
    EXPECT_EQ(r.Code, 0) << "outlook-host failed: " << r.Err;
    EXPECT_EQ(r.Err, "");
    // Only one line end is removed. A command that prints just an ID thus gives a string that can
    // be passed on as an argument.
    if (!r.Out.empty() && r.Out.back() == '\n') r.Out.pop_back();
    return r.Out;
  }
  const TempDir& Root() const { return FRoot; }

 private:
  TempDir FRoot;
};

// A final line end adds no empty line, and an empty text gives an empty vector, so the size is the
// number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty parts are kept: "a", two tabs and "b" give three parts with an empty one in the middle.
// The result has at least one part even for an empty line, so index 0 is valid.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = line.find(sep, start)) != std::string::npos; start = at + 1) parts.push_back(line.substr(start, at - start));
  parts.push_back(line.substr(start));
  return parts;
}

// An entry ID is 48 upper-case hex digits. The tests rely on its layout: the first 40 are the ID
// of the store, and the last 8 are the number under which the store's tables keep the item.
bool IsEntryId(const std::string& s) {
  return s.size() == 48 && s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The `folders` lines by path: {entry ID, default item type, item count}.
std::map<std::string, std::vector<std::string>> FolderTable(const std::string& listing) {
  std::map<std::string, std::vector<std::string>> table;
  for (const std::string& line : Lines(listing)) {
    std::vector<std::string> f = Split(line, '\t');
    EXPECT_EQ(f.size(), 4u) << line;
    // The check above only records a failure, so this guard keeps a malformed line from being
    // indexed out of range. When two stores have a folder with the same path, the later line
    // replaces the earlier one.
    if (f.size() == 4) table[f[0]] = {f[1], f[2], f[3]};
  }
  return table;
}

// The JSON form without the fields a new copy of the item gets afresh.
JsonValue WithoutIdentity(JsonValue v) {
  // The parameter is a copy, and this reference points into it, so the caller's value keeps its
  // IDs and times.
  JsonValue::Object& m = v.AsObject();
  m.erase(std::remove_if(m.begin(), m.end(),
                         [](const JsonValue::Member& x) {
                           return x.Key == "EntryID" || x.Key == "StoreID" || x.Key == "CreationTime" ||
                                  x.Key == "LastModificationTime";
                         }),
          m.end());
  return v;
}

class OutlookHostTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with an empty root and
  // must create its profile first.
  HostRunner FHost;
};

TEST_F(OutlookHostTest, ProfileCreateNamesTheDefaultFoldersInItsLanguage) {
  const struct {
    const char* Language;
    const char* Calendar;
    const char* Deleted;
    const char* DeletedInOtherCase;  // how a user may type it
  } cases[] = {
      {"en", "Personal Folders/Calendar", "Personal Folders/Deleted Items", "personal folders\\DELETED ITEMS"},
      {"de", "Pers\xC3\xB6nliche Ordner/Kalender", "Pers\xC3\xB6nliche Ordner/Gel\xC3\xB6schte Objekte",
       "/PERS\xC3\x96NLICHE ORDNER/GEL\xC3\x96SCHTE OBJEKTE"},
      {"fr", "Dossiers personnels/Calendrier", "Dossiers personnels/\xC3\x89l\xC3\xA9ments supprim\xC3\xA9s",
       "dossiers personnels/\xC3\xA9l\xC3\xA9ments SUPPRIM\xC3\x89S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Language);
    // The three languages share one root. Creating a profile again replaces the last one, which
    // the count of 11 folders shows: folders left over from the earlier language would raise it.
    FHost.Ok({"profile", "create", "--language", c.Language});
    auto table = FolderTable(FHost.Ok({"folders"}));
    EXPECT_EQ(table.size(), 11u);  // the top folder and ten default folders
    ASSERT_TRUE(table.count(c.Calendar));
    ASSERT_TRUE(table.count(c.Deleted));
    EXPECT_TRUE(IsEntryId(table[c.Calendar][0]));
    EXPECT_EQ(table[c.Calendar][1], "1");
    EXPECT_EQ(table[c.Calendar][2], "0");
    // The path is matched without regard to case beyond ASCII as well: the German and French
    // spellings swap accented letters such as \xC3\xB6 and \xC3\x96, and a plain byte comparison
    // or an ASCII fold would not find the folder.
    EXPECT_EQ(FHost.Run({"items", c.DeletedInOtherCase}).Code, 0);
    // The same listing as JSON.
    JsonValue json = ParseJson(FHost.Ok({"--json", "folders"}));
    ASSERT_EQ(json.AsArray().size(), 11u);
    bool found = false;
    for (const JsonValue& f : json.AsArray()) {
      if (f.Find("Path")->AsString() != c.Calendar) continue;
      found = true;
      EXPECT_EQ(f.Find("EntryID")->AsString(), table[c.Calendar][0]);
      EXPECT_EQ(f.Find("EntryID")->AsString().substr(0, 40), f.Find("StoreID")->AsString());
      EXPECT_EQ(f.Find("DefaultItemType")->AsInt(), olAppointmentItem);
      EXPECT_EQ(f.Find("ItemCount")->AsInt(), 0);
    }
    EXPECT_TRUE(found);
  }
  // The program ends with 2 when the command line itself is wrong and with 1 when a well-formed
  // command fails; the tests below depend on that split.
  HostResult bad = FHost.Run({"profile", "create", "--language", "xx"});
  EXPECT_EQ(bad.Code, 2);
  EXPECT_NE(bad.Err.find("xx"), std::string::npos);
}

TEST_F(OutlookHostTest, FolderAddRenameDelete) {
  FHost.Ok({"profile", "create"});
  // The number after --type is a default folder type, not an item type: 9 makes a calendar folder,
  // which the listing shows as default item type 1. The folder "Sub" is added without a type and
  // takes over that of its parent.
  const std::string projects = FHost.Ok({"folder", "add", "Personal Folders", "Projects", "--type", "9"});
  EXPECT_TRUE(IsEntryId(projects));
  // Separators of either kind, leading ones and letter case do not matter.
  const std::string sub = FHost.Ok({"folder", "add", "\\PERSONAL folders\\projects", "Sub"});
  auto table = FolderTable(FHost.Ok({"folders"}));
  EXPECT_EQ(table["Personal Folders/Projects"], (std::vector<std::string>{projects, "1", "0"}));
  EXPECT_EQ(table["Personal Folders/Projects/Sub"], (std::vector<std::string>{sub, "1", "0"}));

  // Names are unique within a parent regardless of case, so PROJECTS collides with Projects and
  // the object model's own code comes through in the message.
  HostResult clash = FHost.Run({"folder", "add", "/Personal Folders/", "PROJECTS"});
  EXPECT_EQ(clash.Code, 1);
  EXPECT_NE(clash.Err.find("0x80040604"), std::string::npos) << clash.Err;

  FHost.Ok({"folder", "rename", projects, "Plans"});  // an entry ID stands for the path
  table = FolderTable(FHost.Ok({"folders"}));
  EXPECT_EQ(table.count("Personal Folders/Projects"), 0u);
  // Subfolders keep their entry ID when the parent is renamed, and also when it is moved to
  // Deleted Items below, so an ID noted earlier stays usable.
  EXPECT_EQ(table["Personal Folders/Plans/Sub"][0], sub);

  // Deleting moves the folder into Deleted Items; deleting it there removes it.
  FHost.Ok({"folder", "delete", "Personal Folders/Plans"});
  table = FolderTable(FHost.Ok({"folders"}));
  EXPECT_EQ(table.count("Personal Folders/Plans"), 0u);
  EXPECT_EQ(table["Personal Folders/Deleted Items/Plans/Sub"][0], sub);
  FHost.Ok({"folder", "delete", "Personal Folders/Deleted Items/Plans"});
  // Back to the top folder and its ten default folders: the final delete took the subfolder with
  // it.
  EXPECT_EQ(FolderTable(FHost.Ok({"folders"})).size(), 11u);

  // Default folders cannot be deleted; the code is the one for access denied.
  HostResult fixed = FHost.Run({"folder", "delete", "Personal Folders/Calendar"});
  EXPECT_EQ(fixed.Code, 1);
  EXPECT_NE(fixed.Err.find("0x80070005"), std::string::npos) << fixed.Err;
  HostResult missing = FHost.Run({"folder", "rename", "Personal Folders/Nowhere", "X"});
  EXPECT_EQ(missing.Code, 1);
  EXPECT_EQ(missing.Err, "outlook-host: folder not found: Personal Folders/Nowhere\n");
}

TEST_F(OutlookHostTest, ItemAddWithFieldsBehavesAsTheObjectModel) {
  FHost.Ok({"profile", "create"});
  const std::string file = FHost.Root().File("notes.txt");
  qz::test::WriteFileBytes(file, "hello\n");
  // 2026-03-02 is a Monday; the series is on Tuesdays and Thursdays, so the
  // appointment moves to its first occurrence when it is saved.
  const std::string appt = FHost.Ok({"item", "add", "Personal Folders/Calendar", "Subject=Review",
                                     "Start=2026-03-02 10:00", "Duration=90", "recipient=Ann Lee <ann@example.com>",
                                     "attachment=" + file, "recurrence.RecurrenceType=1",
                                     "recurrence.DayOfWeekMask=20", "recurrence.Occurrences=10"});
  ASSERT_TRUE(IsEntryId(appt));
  // The JSON form is kept in j for the rest of the test; after the failed edits at the end it is
  // compared as a whole.
  JsonValue j = ParseJson(FHost.Ok({"--json", "item", "show", appt}));
  EXPECT_EQ(j.Find("EntryID")->AsString(), appt);
  EXPECT_EQ(j.Find("Folder")->AsString(), "Personal Folders/Calendar");
  EXPECT_EQ(j.Find("Class")->AsInt(), olAppointment);
  EXPECT_EQ(j.Find("LastModificationTime")->AsString(), "2026-03-01T09:30:00");
  // The entire property object is compared, so it also shows what is not stored. Duration=90 is
  // not kept as such but becomes an End 90 minutes after the start, 11:30, and both times have
  // moved from Monday to Tuesday.
  EXPECT_TRUE(*j.Find("Properties") == ParseJson(R"J({"Subject": "Review",
      "Start": {"date": "2026-03-03T10:00:00"}, "End": {"date": "2026-03-03T11:30:00"}})J"))
      << WriteJson(*j.Find("Properties"));
  EXPECT_TRUE(*j.Find("Recipients") == ParseJson(R"J([{"Name": "Ann Lee", "Address": "ann@example.com", "Type": 1,
      "MeetingResponseStatus": 0, "Resolved": false}])J"));
  const JsonValue& attachment = j.Find("Attachments")->AsArray().at(0);
  EXPECT_EQ(attachment.Find("FileName")->AsString(), "notes.txt");
  // The text decodes to the six bytes of "hello" and its line end, the same six that the text form
  // reports below.
  EXPECT_EQ(attachment.Find("Data")->AsString(), "aGVsbG8K");
  const JsonValue& rule = *j.Find("Recurrence");
  EXPECT_EQ(rule.Find("DayOfWeekMask")->AsInt(), 20);
  EXPECT_EQ(rule.Find("End")->AsString(), "count");
  EXPECT_EQ(rule.Find("Occurrences")->AsInt(), 10);

  const std::vector<std::string> text = Lines(FHost.Ok({"item", "show", appt}));
  // The end date is worked out from the count. Tuesdays and Thursdays from March 3 are 3, 5, 10,
  // 12, 17, 19, 24, 26 and 31, which makes nine, so the tenth is April 2.
  for (const char* line : {"Subject: Review", "Start: 2026-03-03 10:00:00", "Recipient: Ann Lee <ann@example.com>; type 1",
                           "Attachment: notes.txt; type 1; 6 bytes", "Recurrence.PatternEndDate: 2026-04-02 00:00:00"})
    EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line;

  // What the object model computes: a task's completion, a contact's names.
  const std::string task = FHost.Ok({"item", "add", "Personal Folders/Tasks", "Subject=Report", "Complete=true"});
  JsonValue t = ParseJson(FHost.Ok({"--json", "item", "show", task}));
  EXPECT_EQ(t.Find("Properties")->Find("PercentComplete")->AsInt(), 100);
  EXPECT_EQ(t.Find("Properties")->Find("Status")->AsInt(), 2);
  // The completion date is the day of the frozen clock without its time.
  EXPECT_EQ(WriteJson(*t.Find("Properties")->Find("DateCompleted")), "{\"date\":\"2026-03-01T00:00:00\"}");
  EXPECT_EQ(t.Find("LastModificationTime")->AsString(), "2026-03-01T09:30:01");  // times rise per save
  const std::string contact = FHost.Ok({"item", "add", "Personal Folders/Contacts", "FullName=Ann Lee",
                                        "FileAs=Lee, Ann", "Birthday=1990-05-17"});
  JsonValue c = ParseJson(FHost.Ok({"--json", "item", "show", contact}));
  EXPECT_EQ(c.Find("Properties")->Find("FirstName")->AsString(), "Ann");
  EXPECT_EQ(c.Find("Properties")->Find("LastName")->AsString(), "Lee");
  // This is the third save of the test, so its time is two seconds past the frozen clock. The
  // columns are entry ID, class, subject and modification time; for a contact the third shows
  // FileAs.
  EXPECT_EQ(Lines(FHost.Ok({"items", "Personal Folders/Contacts"})),
            (std::vector<std::string>{contact + "\t40\tLee, Ann\t2026-03-01 09:30:02"}));
  // A member may be given as "name <address>" or as an address alone, which then serves as the
  // name too. The list's Subject follows from DLName.
  const std::string list = FHost.Ok({"item", "add", "Personal Folders/Contacts", "--type", "7", "DLName=Team",
                                     "member=Bob <bob@example.com>", "member=carol@example.com"});
  JsonValue d = ParseJson(FHost.Ok({"--json", "item", "show", list}));
  EXPECT_EQ(d.Find("Properties")->Find("Subject")->AsString(), "Team");
  EXPECT_TRUE(*d.Find("Members") == ParseJson(R"J([{"Name": "Bob", "Address": "bob@example.com", "AddressType": "SMTP"},
      {"Name": "carol@example.com", "Address": "carol@example.com", "AddressType": "SMTP"}])J"))
      << WriteJson(*d.Find("Members"));

  // Field errors: a value of the wrong kind, one the object model refuses, an
  // unknown property, a field without "=".
  const struct {
    const char* Field;
    int Code;
    const char* Message;
  } bad[] = {
      {"Importance=high", 1, "outlook-host: Importance: \"high\" is not a whole number\n"},
      {"Start=tomorrow", 1, "outlook-host: Start: \"tomorrow\" is not a date (yyyy-mm-dd hh:nn[:ss])\n"},
      {"Importance=7", 1, "outlook-host: setting Importance: The property value is not valid. (HRESULT 0x80070057)\n"},
      {"NoSuch=1", 1,
       "outlook-host: setting NoSuch: Method 'NoSuch' not supported by automation object (HRESULT 0x80020006)\n"},
      {"Subject", 2, "outlook-host: \"Subject\" is not name=value (outlook-host --help lists the commands)\n"},
  };
  // The first two values fail while the text is converted and carry no HRESULT. Importance=7 is a
  // proper number that the object model turns down, so its code is shown, and a field without "="
  // is a usage error with exit code 2.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Field);
    HostResult r = FHost.Run({"item", "set", appt, b.Field});
    EXPECT_EQ(r.Code, b.Code);
    EXPECT_EQ(r.Err, b.Message);
    EXPECT_EQ(r.Out, "");
  }
  // Nothing of the failed edits reached the store.
  EXPECT_TRUE(ParseJson(FHost.Ok({"--json", "item", "show", appt})) == j);
}

TEST_F(OutlookHostTest, JsonFormOfEveryClassReadsBackEqual) {
  FHost.Ok({"profile", "create"});
  const std::string binary = FHost.Root().File("data.bin");
  std::string bytes;
  // Every byte value occurs once, so the attachment shows whether zero bytes, line ends or bytes
  // above 0x7F are altered between the file, the store and Base64.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  qz::test::WriteFileBytes(binary, bytes);

  // Every field is spelled out, including those at their default, because the loop below demands
  // that each one written comes back exactly, down to empty arrays and zero numbers.
  const char* const appointment = R"J({
    "Class": 26, "MessageClass": "IPM.Appointment",
    "Properties": {"Subject": "Weekly review", "Location": "Room 4", "BusyStatus": 2, "ReminderSet": true,
                   "Start": {"date": "2026-03-03T10:00:00"}, "End": {"date": "2026-03-03T11:00:00"}},
    "Recipients": [
      {"Name": "Ann Lee", "Address": "ann@example.com", "Type": 1, "MeetingResponseStatus": 3, "Resolved": true},
      {"Name": "Room 4", "Address": "", "Type": 3, "MeetingResponseStatus": 0, "Resolved": false}],
    "Attachments": [],
    "Recurrence": {"RecurrenceType": 1, "Interval": 1, "DayOfWeekMask": 20, "DayOfMonth": 0, "MonthOfYear": 0,
                   "Instance": 0, "PatternStartDate": "2026-03-03T00:00:00", "End": "count",
                   "PatternEndDate": "1899-12-30T00:00:00", "Occurrences": 10},
    "Exceptions": [
      {"OriginalDate": "2026-03-05T10:00:00", "Deleted": true, "Properties": {}},
      {"OriginalDate": "2026-03-10T10:00:00", "Deleted": false,
       "Properties": {"Subject": "Weekly review (moved)", "Start": {"date": "2026-03-10T14:00:00"},
                      "End": {"date": "2026-03-10T15:00:00"}}}],
    "Members": []})J";
  const char* const distList = R"J({"Class": 69, "Properties": {"Subject": "Team"},
    "Members": [{"Name": "Ann Lee", "Address": "ann@example.com", "AddressType": "SMTP"},
                {"Name": "Bob", "Address": "bob@example.com", "AddressType": "EX"}]})J";
  const char* const mail = R"J({"Class": 43, "Properties": {"Subject": "Files", "UnRead": true,
      "SentOn": {"date": "2026-02-28T17:45:10"}},
    "Recipients": [{"Name": "Bob", "Address": "bob@example.com", "Type": 2, "MeetingResponseStatus": 0, "Resolved": true}],
    "Attachments": [
      {"Type": 1, "FileName": "a.bin", "DisplayName": "a.bin", "PathName": "", "Position": 0, "Data": "AAH/fg==",
       "EmbeddedClass": 0, "EmbeddedMessageClass": "", "EmbeddedEntryID": "", "EmbeddedProperties": {}},
      {"Type": 4, "FileName": "", "DisplayName": "plan", "PathName": "/srv/plan.odt", "Position": 2, "Data": "",
       "EmbeddedClass": 0, "EmbeddedMessageClass": "", "EmbeddedEntryID": "", "EmbeddedProperties": {}},
      {"Type": 5, "FileName": "", "DisplayName": "Kickoff", "PathName": "", "Position": 0, "Data": "",
       "EmbeddedClass": 26, "EmbeddedMessageClass": "IPM.Appointment", "EmbeddedEntryID": "",
       "EmbeddedProperties": {"Subject": "Kickoff", "Start": {"date": "2026-03-09T09:00:00"}}}]})J";
  const char* const note = "{\"Class\": 44, \"Properties\": {\"Body\": \"Milk\\r\\nEggs \\u20ac\", \"Color\": 1}}";

  const struct {
    const char* Name;
    const char* Folder;
    const char* Json;                  // the item's JSON form, or
    std::vector<std::string> Fields;  // the fields it is made from
  } cases[] = {
      {"appointment", "Personal Folders/Calendar", appointment, {}},
      {"contact", "Personal Folders/Contacts", nullptr,
       {"FullName=Ann Lee", "Email1Address=ann@example.com", "Birthday=1990-05-17", "Journal=true", "Gender=1"}},
      {"distribution list", "Personal Folders/Contacts", distList, {}},
      {"task", "Personal Folders/Tasks", nullptr,
       {"Subject=Report", "DueDate=2026-03-06", "PercentComplete=50", "attachment=" + binary,
        "recurrence.RecurrenceType=0", "recurrence.Occurrences=3"}},
      {"journal", "Personal Folders/Journal", nullptr, {"Subject=Call with Ann", "Duration=25", "Type=Meeting"}},
      {"note", "Personal Folders/Notes", note, {}},
      {"mail", "Personal Folders/Inbox", mail, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> add{"item", "add", c.Folder};
    // A case is either given as JSON on standard input, where "-" stands for the file name, or
    // built from fields. The program does not take both in one call, as the usage cases of the
    // next test show.
    if (c.Json) {
      add.insert(add.end(), {"--json", "-"});
    } else {
      add.insert(add.end(), c.Fields.begin(), c.Fields.end());
    }
    const std::string first = FHost.Ok(add, c.Json ? c.Json : "");
    const JsonValue one = ParseJson(FHost.Ok({"--json", "item", "show", first}));
    if (c.Json) {  // every field written comes back as it was
      const JsonValue written = ParseJson(c.Json);
      // Only the members written are compared, since the program adds others such as the IDs and
      // times. Where a case leaves out a part, its default is covered by the second round below.
      for (const JsonValue::Member& m : written.AsObject()) {
        SCOPED_TRACE(m.Key);
        EXPECT_TRUE(*one.Find(m.Key) == m.Value) << WriteJson(*one.Find(m.Key), 2);
      }
    }
    // The whole form taken back makes an equal item.
    const std::string second = FHost.Ok({"item", "add", c.Folder, "--json", "-"}, WriteJson(one, 2));
    // Adding from a form that already holds an EntryID must still make a new item, not overwrite
    // the one it came from.
    EXPECT_NE(second, first);
    const JsonValue two = ParseJson(FHost.Ok({"--json", "item", "show", second}));
    // IDs and times belong to each copy and are taken out first; everything else, including the
    // folder, has to match.
    EXPECT_TRUE(WithoutIdentity(one) == WithoutIdentity(two)) << WriteJson(one, 2) << "\n" << WriteJson(two, 2);
  }

  // The object model sees what the JSON form wrote.
  std::string listing = FHost.Ok({"items", "Personal Folders/Calendar"});
  // The calendar holds two equal copies of the series, so it does not matter which of them is
  // listed first.
  const std::string series = Split(Lines(listing).at(0), '\t').at(0);
  const std::vector<std::string> text = Lines(FHost.Ok({"item", "show", series}));
  for (const char* line : {"Exception: 2026-03-05 10:00:00; deleted",
                           "Exception: 2026-03-10 10:00:00; Start 2026-03-10 14:00:00; Subject Weekly review (moved)",
                           "Recipient: Room 4 <>; type 3"})
    EXPECT_NE(std::find(text.begin(), text.end(), line), text.end()) << line;
  listing = FHost.Ok({"items", "Personal Folders/Contacts"});
  // Contacts received two contacts and then two copies of the list, so index 2 is the first
  // distribution list.
  const std::string list = Split(Lines(listing).at(2), '\t').at(0);
  const std::vector<std::string> members = Lines(FHost.Ok({"item", "show", list}));
  EXPECT_NE(std::find(members.begin(), members.end(), "Member: Bob <bob@example.com>"), members.end());
  // A note has no subject of its own here; the listing shows the first line of its body.
  EXPECT_EQ(Split(Lines(FHost.Ok({"items", "Personal Folders/Notes"})).at(0), '\t').at(2), "Milk");
}

TEST_F(OutlookHostTest, BadJsonAndUnknownFoldersFailWithAMessage) {
  FHost.Ok({"profile", "create"});
  const std::string file = FHost.Root().File("item.json");
  const struct {
    const char* Json;
    const char* Message;
  } cases[] = {
      {"{\"Class\": 26,", "outlook-host: stdin: line 1, column 14: unexpected end of text"},
      {"{\"Class\": 26}}", "outlook-host: stdin: line 1, column 14: unexpected character '}' after the value"},
      {"{\"Class\": 26, \"Properties\": {\"Start\": \"2026-03-01\"}}",
       "outlook-host: stdin: Properties.Start: expected a date as {\"date\": \"yyyy-mm-ddThh:nn:ss\"}"},
      {"{\"Class\": 26, \"Recipients\": [{\"Name\": 5}]}", "outlook-host: stdin: Recipients[0].Name: expected a string"},
  };
  // The message names the source, here stdin, before the place. In the first case the text is 13
  // characters long, so its end is reported as column 14; in the second, column 14 is the surplus
  // brace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Json);
    HostResult r = FHost.Run({"item", "add", "Personal Folders/Calendar", "--json", "-"}, c.Json);
    EXPECT_EQ(r.Code, 1);
    EXPECT_EQ(r.Err.rfind(c.Message, 0), 0u) << r.Err;
    // Exactly one line end means that the error is a single line, with no usage text or second
    // message after it.
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1);
  }
  // The file does not exist yet at this point. It is written just below, so that the next failure
  // comes from the folder and not from the file.
  HostResult noFile = FHost.Run({"item", "add", "Personal Folders/Calendar", "--json", file});
  EXPECT_EQ(noFile.Code, 1);
  EXPECT_EQ(noFile.Err, "outlook-host: cannot read " + file + "\n");
  qz::test::WriteFileBytes(file, "{\"Class\": 43}");
  HostResult noFolder = FHost.Run({"item", "add", "Personal Folders/Inbox/Nope", "--json", file});
  EXPECT_EQ(noFolder.Code, 1);
  EXPECT_EQ(noFolder.Err, "outlook-host: folder not found: Personal Folders/Inbox/Nope\n");
  HostResult noStore = FHost.Run({"items", "Elsewhere/Inbox"});
  EXPECT_EQ(noStore.Code, 1);
  EXPECT_EQ(noStore.Err, "outlook-host: folder not found: Elsewhere/Inbox\n");
  EXPECT_EQ(FolderTable(FHost.Ok({"folders"}))["Personal Folders/Calendar"][2], "0");  // nothing was added

  // 48 zeros have the form of an entry ID, so the lookup is made and fails with code 1. "123" in
  // the usage cases below does not have that form and is refused with code 2.
  HostResult noItem = FHost.Run({"item", "show", std::string(48, '0')});
  EXPECT_EQ(noItem.Code, 1);
  EXPECT_NE(noItem.Err.find("(HRESULT 0x8004010F)"), std::string::npos) << noItem.Err;

  // Some of these are near misses: --json belongs before the command when it asks for JSON output,
  // a JSON file and single fields cannot be combined, and "item set" needs at least one field.
  const std::vector<std::vector<std::string>> usage = {
      {"outlook", "now"}, {"bogus"}, {"items"}, {"item", "show", "123"}, {"item", "set", std::string(48, '0')},
      {"item", "add", "Personal Folders/Inbox", "--json", file, "Subject=x"}, {"folder", "add", "Personal Folders"},
      {"folders", "--json"}, {"store", "add"},
  };
  for (const auto& args : usage) {
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    EXPECT_EQ(FHost.Run(args).Code, 2);
  }
}

TEST_F(OutlookHostTest, StatePersistsAcrossRuns) {
  FHost.Ok({"profile", "create"});
  // Each call is a process of its own, so anything a later command sees must have been read back
  // from the store on disk.
  const std::string id = FHost.Ok({"item", "add", "Personal Folders/Tasks", "Subject=Draft"});
  FHost.Ok({"item", "set", id, "Subject=Final", "Importance=2"});
  EXPECT_EQ(Lines(FHost.Ok({"items", "Personal Folders/Tasks"})),
            (std::vector<std::string>{id + "\t48\tFinal\t2026-03-01 09:30:01"}));

  // Outlook's Delete: into Deleted Items under a new ID, then gone for good.
  FHost.Ok({"item", "delete", id});
  EXPECT_EQ(FHost.Ok({"items", "Personal Folders/Tasks"}), "");
  std::vector<std::string> deleted = Lines(FHost.Ok({"items", "Personal Folders/Deleted Items"}));
  ASSERT_EQ(deleted.size(), 1u);
  const std::string moved = Split(deleted[0], '\t')[0];
  // The move gives the item a new ID and the old one stops working, so a caller that wants to
  // delete for good has to look the item up again.
  EXPECT_NE(moved, id);
  EXPECT_EQ(FHost.Run({"item", "show", id}).Code, 1);
  FHost.Ok({"item", "delete", moved});
  EXPECT_EQ(FHost.Ok({"items", "Personal Folders/Deleted Items"}), "");

  // A second store: added, filled, removed (its file stays), added again.
  const std::string path = FHost.Root().File("Archive.pst");
  const std::string storeId = FHost.Ok({"store", "add", path});
  std::vector<std::string> stores = Lines(FHost.Ok({"stores"}));
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[1], path + "\t" + storeId + "\tPersonal Folders");
  // Both top folders have the same name: the new one is reached by its entry ID.
  std::string top;
  // The parsed value needs a name of its own: AsArray() refers into it, and a temporary would be
  // gone before the loop body ran.
  const JsonValue folders = ParseJson(FHost.Ok({"--json", "folders"}));
  for (const JsonValue& f : folders.AsArray())
    if (f.Find("StoreID")->AsString() == storeId && f.Find("Path")->AsString() == "Personal Folders")
      top = f.Find("EntryID")->AsString();
  ASSERT_TRUE(IsEntryId(top));
  FHost.Ok({"folder", "add", top, "Old"});
  // Removing a store only detaches it from the profile. The file must still be there, and a second
  // removal fails because the store is no longer listed.
  FHost.Ok({"store", "remove", path});
  EXPECT_EQ(Lines(FHost.Ok({"stores"})).size(), 1u);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(FHost.Run({"store", "remove", path}).Code, 1);
  // The store's ID is the same after adding it again, so entry IDs from before the removal keep
  // their prefix.
  EXPECT_EQ(FHost.Ok({"store", "add", path}), storeId);
  JsonValue json = ParseJson(FHost.Ok({"--json", "stores"}));
  ASSERT_EQ(json.AsArray().size(), 2u);
  EXPECT_TRUE(json.AsArray()[1] == JsonValue::MakeObject({{"Path", path}, {"StoreID", storeId}, {"Name", "Personal Folders"}}));
  // Only the second store has a folder "Old", so the path is unambiguous although both top folders
  // share a name. Finding it shows that the content came back with the file.
  EXPECT_EQ(FolderTable(FHost.Ok({"folders"}))["Personal Folders/Old"][0].substr(0, 40), storeId);
}

TEST_F(OutlookHostTest, RunsRepeatToTheByteUnderAFrozenClock) {
  const std::vector<std::vector<std::string>> script = {
      {"profile", "create", "--language", "fr"},
      {"folder", "add", "Dossiers personnels", "Projets", "--type", "13"},
      {"item", "add", "Dossiers personnels/Projets", "Subject=Plan", "DueDate=2026-03-10"},
      {"item", "add", "Dossiers personnels/Calendrier", "Subject=Standup", "Start=2026-03-02 09:00",
       "recurrence.RecurrenceType=0", "recurrence.Occurrences=5"},
      {"items", "Dossiers personnels/Calendrier"},
      {"--json", "folders"},
      {"--json", "items", "Dossiers personnels/Projets"},
  };
  // The IDs, times and listings all go into one text, so the comparison covers how IDs are
  // assigned as well as what the items contain.
  auto run = [&](const HostRunner& host) {
    std::string all;
    for (const auto& args : script) all += host.Ok(args) + "\n";
    // Show, change and delete the items made above.
    for (const std::string& line : Lines(host.Ok({"items", "Dossiers personnels/Projets"}))) {
      const std::string id = Split(line, '\t')[0];
      host.Ok({"item", "set", id, "Subject=Plan 2"});
      all += host.Ok({"--json", "item", "show", id}) + "\n";
      host.Ok({"item", "delete", id});
    }
    return all + host.Ok({"items", "Dossiers personnels/\xC3\x89l\xC3\xA9ments supprim\xC3\xA9s"});
  };
  // The second runner has its own root under another path. Equal output therefore also means that
  // nothing printed depends on where the store lies.
  HostRunner other;
  const std::string first = run(FHost);
  // Two runs that both failed early would be equal too; this makes sure that the edit was really
  // carried out and shown.
  EXPECT_NE(first.find("\"Subject\": \"Plan 2\""), std::string::npos);
  EXPECT_EQ(first, run(other));
}

// QZ_MEMBER_FAULT: the N-th call of a member in the program's run raises
// the code given; a malformed value stops the program before it does anything.
TEST_F(OutlookHostTest, MemberFaultSettingFailsTheNthCallOfTheRun) {
  FHost.Ok({"profile", "create"});
  const std::string list = FHost.Ok({"item", "add", "Personal Folders/Contacts", "--type", "7", "DLName=Team",
                                     "member=Bob <bob@example.com>", "member=carol@example.com"});
  // Quoting is needed because the setting may contain ';', which would otherwise end the shell
  // command.
  auto fault = [](const std::string& value) { return "QZ_MEMBER_FAULT=" + ShellQuote(value); };
  // Showing the list reads each member's address once: the second read fails.
  HostResult r = FHost.Run({"item", "show", list}, "", fault("Recipient,Address,2,0x80070005"));
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Err, "outlook-host: reading item " + list + ": Access is denied (HRESULT 0x80070005)\n");
  // Nothing was printed although the first member had been read without error: the item is read
  // completely before any of it is written out.
  EXPECT_EQ(r.Out, "");
  // A third read never comes; another type's member of that name is not counted.
  r = FHost.Run({"item", "show", list}, "", fault("Recipient,Address,3,0x80070005;AddressEntry,Address,1,0x80004005"));
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_NE(r.Out.find("Member: carol@example.com <carol@example.com>\n"), std::string::npos) << r.Out;

  // The ';' at the end opens a second entry that is empty. The setting is checked as a whole
  // before the command runs, so the valid first entry does not take effect and no contact is
  // added.
  r = FHost.Run({"item", "add", "Personal Folders/Contacts", "FullName=Ann Lee"}, "",
                fault("Recipient,Address,1,0x80070005;"));
  EXPECT_EQ(r.Code, 2);
  EXPECT_EQ(r.Err,
            "outlook-host: QZ_MEMBER_FAULT: entry 2 \"\": it is empty (expected TYPE,MEMBER,N,HRESULT, entries "
            "separated by ';')\n");
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(Lines(FHost.Ok({"items", "Personal Folders/Contacts"})).size(), 1u);  // nothing was added
}

TEST_F(OutlookHostTest, PythonReadsTheStoreTheProgramWrote) {
  FHost.Ok({"profile", "create"});
  const std::string id = FHost.Ok({"item", "add", "Personal Folders/Contacts", "FullName=Ann Lee",
                                   "Email1Address=ann@example.com", "Birthday=1990-05-17", "Journal=true",
                                   "Importance=2"});
  // The script opens the store with plain SQLite and none of the program's code, so it fixes the
  // tables and columns themselves. It cuts the item number out of the entry ID and prints one line
  // per fact, with the properties sorted by name to make the order predictable.
  const std::string script = R"(import sqlite3, sys, datetime
path, entry = sys.stdin.read().split()
db = sqlite3.connect(path)
number = int(entry[40:], 16)
folder, cls, message_class = db.execute("SELECT folder, class, message_class FROM items WHERE number=?", (number,)).fetchone()
print("folder", db.execute("SELECT name FROM folders WHERE number=?", (folder,)).fetchone()[0])
print("class", cls, message_class)
for name, kind, value in db.execute("SELECT name, kind, value FROM props WHERE item=? ORDER BY name", (number,)):
    print("prop", name, kind, repr(value))
print("expect Birthday", repr(float((datetime.date(1990, 5, 17) - datetime.date(1899, 12, 30)).days)))
)";
  // Path and ID arrive on standard input separated by a space, and the script splits at white
  // space, so the path must not contain any.
  const std::vector<std::string> lines =
      Lines(qz::test::RunPython(script, FHost.Root().File("Outlook/Outlook.pst") + " " + id));
  std::string birthday;
  for (const std::string& l : lines)
    if (l.rfind("expect Birthday ", 0) == 0) birthday = l.substr(16);
  // The expected birthday is computed and formatted by Python, which avoids guessing how it prints
  // a float. The test stops here if that line is missing, as the comparison below is built from
  // it.
  ASSERT_FALSE(birthday.empty());
  // The second word of a "prop" line is the stored kind: 0 for text, 1 for an integer, 2 for a
  // Boolean and 3 for a date. FileAs, FirstName and LastName were never set by the command; the
  // object model derived them from FullName and saved them.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "folder Contacts",
                       "class 40 IPM.Contact",
                       "prop Birthday 3 " + birthday,
                       "prop Email1Address 0 'ann@example.com'",
                       "prop FileAs 0 'Lee, Ann'",  // filed as Outlook files a contact
                       "prop FirstName 0 'Ann'",
                       "prop FullName 0 'Ann Lee'",
                       "prop Importance 1 2",
                       "prop Journal 2 1",
                       "prop LastName 0 'Lee'",
                       "expect Birthday " + birthday,
                   }));
}

}  // namespace
}  // namespace qz::platform::outlook
