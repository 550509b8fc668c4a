// The condition dialogs played by a scripted user: the String Condition's
// functions and NOT against every comparison code, its case bits, "Parse
// XML", long and non-ASCII values, blanks in rules mode and its "..."
// button with and without the console; Message Size for sizes (text that
// is no size refused) and scores (hundredths against Python's decimal),
// Sender / Recipient bits and enabling, the violation and antivirus bits,
// Time Criteria bytes against Python's struct and base64 with the edits
// that do not read, and And/Or.
// Each edit of a rule condition is written and parsed back.
#include "server/rules/editor/ConditionDialogsUnit.h"

#include <sstream>

#include "DialogTestSupport.h"
#include "base/StringUnit.h"
#include "server/console/ConfigMain.h"
#include "server/rules/editor/RuleDialogUnit.h"

namespace qz {
namespace {

using namespace platform;
using test::DialogTest;

using TStep = TUserStep;

// The form is a member, so one dialog object serves the whole test, and each test gets a fresh
// one. Tests that call EditCondition several times therefore also check that loading a condition
// overwrites what the previous run left in the controls.
class StringConditionTest : public DialogTest {
 protected:
  TContentHeader form{nullptr};
};

// The table is indexed by comparison code. Codes do not simply pair as even and odd: "Starts with"
// is 2 and its NOT form 6, "Ends with" is 3 and 7, while the other functions use neighbours such
// as 10 and 11. Pressing OK without an edit must rebuild the same code from the list position and
// the NOT box.
TEST_F(StringConditionTest, EveryCodeOpensAsItsFunctionAndComesBack) {
  static const char16_t* const kFunctionOf[14] = {
      u"Is string", u"Is string", u"Starts with string", u"Ends with string", u"Contains string", u"Contains string",
      u"Starts with string", u"Ends with string", u"Contains list of strings (semi-colon separated)",
      u"Contains list of strings (semi-colon separated)", u"Regex", u"Regex",
      u"Contains list from file or pattern", u"Contains list from file or pattern"};
  for (uint8_t code = 0; code < 14; ++code) {
    SCOPED_TRACE(code);
    TContentFilterCondition c;
    c.HeaderType = 1;
    c.ContainType = code;
    c.Contain = "x";
    // EditCondition runs the dialog modally and returns when it closes, so the answer has to be
    // queued before the call.
    driver.QueueOk("ContentHeader");
    ASSERT_TRUE(form.EditCondition(c, true));
    EXPECT_EQ(kFunctionOf[code], ShownText("ContainListBox"));
    EXPECT_EQ(IsNegativeComparison(code), form.NotBox->GetChecked());
    EXPECT_EQ(code, c.ContainType);
    // LastFocus tells which control had the focus when the dialog opened, not where a script left
    // it.
    EXPECT_EQ("ContainEdit", LastFocus());
  }
}

TEST_F(StringConditionTest, FunctionAndNotPickedGiveTheirCode) {
  // Functions in list order: the code without and with NOT.
  const uint8_t expected[7][2] = {{8, 9}, {4, 5}, {10, 11}, {2, 6}, {3, 7}, {0, 1}, {12, 13}};
  // Every case starts from code 4, so the function and NOT both have to come from the scripted
  // picks. For example f = 3 with negated = 1 selects "Starts with string", ticks NOT and expects
  // 6.
  for (int f = 0; f < 7; ++f)
    for (int negated = 0; negated < 2; ++negated) {
      SCOPED_TRACE(testing::Message() << f << "/" << negated);
      TContentFilterCondition c;
      c.HeaderType = 1;
      c.ContainType = 4;  // contains, not negated
      c.Contain = "abc";
      std::vector<TStep> steps = {TStep::SelectIndex("ContainListBox", f)};
      if (negated) steps.push_back(TStep::ClickOn("NotBox"));
      driver.Queue("ContentHeader", TModalAnswer({}, TModalAction::Ok, "", steps));
      ASSERT_TRUE(form.EditCondition(c, true));
      EXPECT_EQ(expected[f][negated], c.ContainType);
      TContentFilterItem back;
      std::string line;
      // RuleRoundTrip writes the condition as a rule line and parses that line into back. The line
      // is attached to the failure message because a wrong code is easiest to find in the written
      // text.
      ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
      ASSERT_EQ(1u, back.Conditions.size());
      EXPECT_EQ(c.Contain, back.Conditions[0].Contain);
      // 4 and 5 read back as 8 and 9 (a one-item list).
      const uint8_t read = c.ContainType == 4 ? 8 : c.ContainType == 5 ? 9 : c.ContainType;
      EXPECT_EQ(read, back.Conditions[0].ContainType) << line;
    }
}

// The starting values differ from the defaults in several fields, and the whole condition is
// compared with a copy, so a dialog that wrote any of them before OK would be noticed.
TEST_F(StringConditionTest, CancelAndEscapeLeaveTheCondition) {
  TContentFilterCondition c;
  c.HeaderType = 1;
  c.ContainType = 11;
  c.Contain = "old";
  c.Case = 5;
  const TContentFilterCondition before = c;
  driver.Queue("ContentHeader", TModalAnswer({{"ContainEdit", u"new"}}, TModalAction::Cancel));
  EXPECT_FALSE(form.EditCondition(c, true));
  driver.Queue("ContentHeader", TModalAnswer({{"ContainEdit", u"new"}}, TModalAction::Escape));
  EXPECT_FALSE(form.EditCondition(c, true));
  EXPECT_EQ(before, c);
  // No script error means the new text did reach the edit. Without this check the condition could
  // look untouched because the script missed its control.
  EXPECT_EQ(0, driver.ScriptErrors());
}

TEST_F(StringConditionTest, CaseBitsAndParseXMLOnlyForTheXMLKinds) {
  TContentFilterCondition c;
  c.HeaderType = 6;
  c.ContainType = 8;
  c.Contain = "a";
  c.Case = 5;
  driver.Queue("ContentHeader", TModalAnswer({}, TModalAction::Ok, "",
                                             {TStep::ClickOn("IgnoreXML"), TStep::ClickOn("CaseSensitive")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  // 5 is 1 + 4. The two clicks clear the 1 and set the 2, and the 4, which neither click touches,
  // is carried through: 2 + 4 = 6.
  EXPECT_EQ(2 + 4, c.Case);
  // The click above needed the box to be reachable, so it is shown for kind 6 during the run and
  // must be hidden again once the call has returned.
  EXPECT_FALSE(form.IgnoreXML->GetVisible());
  // Kind 1 has no "Parse XML": the box cannot be reached, and a stored bit 2 goes.
  c.HeaderType = 1;
  c.Case = 7;
  driver.Queue("ContentHeader", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("IgnoreXML")}));
  // The return value is ignored on purpose: what counts is that a click on a box that is not there
  // is recorded as exactly one script error.
  form.EditCondition(c, true);
  EXPECT_EQ(1, driver.ScriptErrors());
  driver.Clear();
  driver.QueueOk("ContentHeader");
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ(1 + 2 + 4, c.Case);  // the hidden box keeps what was loaded
}

TEST_F(StringConditionTest, LongValuesAndUtf8) {
  TContentFilterCondition c;
  c.HeaderType = 1;
  c.ContainType = 4;
  // 200 typed "ü": at most 255 bytes of UTF-8, cut between characters.
  driver.QueueOk("ContentHeader", {{"ContainEdit", std::u16string(200, u'\u00FC')}});
  ASSERT_TRUE(form.EditCondition(c, true));
  std::string want;
  // Each "ü" takes two bytes in UTF-8, so the 200 typed ones need 400. 127 of them fill 254 bytes
  // and a 128th would end at 256, past the limit, so the stored value stops one byte short of 255
  // instead of holding half a character.
  for (int i = 0; i < 127; ++i) want += "\xC3\xBC";
  EXPECT_EQ(want, c.Contain);
  // A stored value past the limit is shown whole and kept through OK.
  c.Contain = std::string(300, 'a');
  driver.QueueOk("ContentHeader");
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ(std::string(300, 'a'), c.Contain);
  EXPECT_EQ(300u, ShownText("ContainEdit").size());
  // A pasted second line is not stored.
  driver.QueueOk("ContentHeader", {{"ContainEdit", u"one\r\ntwo"}});
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ("one", c.Contain);
}

TEST_F(StringConditionTest, BlanksTypedAtTheEndsAreNotStoredInRulesMode) {
  TContentFilterCondition c;
  c.HeaderType = 1;
  c.ContainType = 4;
  driver.Queue("ContentHeader",
               TModalAnswer({}, TModalAction::Ok, "", {TStep::TypeText("ContainEdit", u" spam offer \t")}));
  // The second argument is rules mode. The leading blank and the trailing blank and tab go, while
  // the blank between the words stays. The round trip below then confirms that the stored value
  // survives being written as a rule.
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ("spam offer", c.Contain);
  TContentFilterItem back;
  std::string line;
  EXPECT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  // Outside rules mode the text is stored as typed.
  driver.QueueOk("ContentHeader", {{"ContainEdit", u" x "}});
  ASSERT_TRUE(form.EditCondition(c, false));
  EXPECT_EQ(" x ", c.Contain);
}

// The button asks a different hook depending on the function: for a list of strings (8) it calls
// SelectItem, for a list from a file (12) it calls OpenFile. The hooks log into one vector, so the
// order and number of calls are checked together at the end.
TEST_F(StringConditionTest, SelectButtonNeedsTheConsole) {
  TContentFilterCondition c;
  c.HeaderType = 1;
  c.ContainType = 8;
  driver.Queue("ContentHeader", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("SelectButton")}));
  form.EditCondition(c, true);
  EXPECT_EQ(1, driver.ScriptErrors());  // disabled
  EXPECT_FALSE(form.SelectButton->GetEnabled());
  driver.Clear();

  UseConsole();
  std::vector<std::string> calls;
  ConsoleHooks().OpenFile = [&](std::string& FileName) {
    calls.push_back("open");
    FileName = "/etc/list.txt";
    return true;
  };
  ConsoleHooks().SelectItem = [&](const std::string&, const std::string& Previous, std::string& Result,
                                  uint8_t Flags, bool Append) {
    calls.push_back("select " + Previous + " " + std::to_string(Flags) + (Append ? " append" : ""));
    Result = "[Sales]";
    return true;
  };
  // The texts of an answer are set before its steps run, so the hook receives "prev" as the
  // previous value when the button is clicked.
  driver.Queue("ContentHeader", TModalAnswer({{"ContainEdit", u"prev"}}, TModalAction::Ok, "",
                                             {TStep::ClickOn("SelectButton")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  // The hook returned "[Sales]"; the square brackets are taken off before the text is stored.
  EXPECT_EQ("Sales", c.Contain);
  c.ContainType = 12;
  driver.Queue("ContentHeader", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("SelectButton")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ("/etc/list.txt", c.Contain);
  EXPECT_EQ((std::vector<std::string>{"select prev 3 append", "open"}), calls);
}

// ---- sizes and scores ------------------------------------------------------------------------------
class SizeTest : public DialogTest {
 protected:
  // The form member is built with the fixture, before SetUp, so InitConfigMain runs after the form
  // is constructed but before a test shows it.
  void SetUp() override {
    DialogTest::SetUp();
    InitConfigMain();
  }
  TContentSize form{nullptr};
};

TEST_F(SizeTest, SizesShowInUnitsAndComeBack) {
  struct Case {
    int32_t Size;
    const char16_t* Shown;
    const char16_t* Unit;
  };
  // 1536 bytes is one and a half kB and shows as 1, because the fraction is dropped. Reading that
  // text back would give 1024, so the dialog has to notice that the edit was not changed and keep
  // the loaded size. Zero shows in MB.
  const Case cases[] = {{1048576, u"1", u"MB"}, {1536, u"1", u"kB"}, {0, u"0", u"MB"}, {5 * 1024, u"5", u"kB"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Size);
    TContentFilterCondition c;
    c.Expression = 2;
    c.HeaderType = 26;
    c.MessageSize = k.Size;
    c.MessageSizeSmaller = true;
    driver.QueueOk("ContentSize");
    ASSERT_TRUE(form.EditCondition(c));
    EXPECT_EQ(k.Shown, ShownText("MessageSizeEdit"));
    EXPECT_EQ(k.Unit, ShownText("MessageSizeEditUnits"));
    EXPECT_EQ(u"Lower", ShownText("MessageSizeSmallerBox"));
    EXPECT_EQ("MessageSizeSmallerBox", LastFocus());
    // As shown: the size loaded, not the rounded one.
    EXPECT_EQ(k.Size, c.MessageSize);
    EXPECT_TRUE(c.MessageSizeSmaller);
  }
  // A typed size in the chosen unit; Greater.
  TContentFilterCondition c;
  c.Expression = 2;
  driver.Queue("ContentSize", TModalAnswer({{"MessageSizeEdit", u"3"}}, TModalAction::Ok, "",
                                           {TStep::SelectIndex("MessageSizeEditUnits", 1),
                                            TStep::SelectIndex("MessageSizeSmallerBox", 1)}));
  // Index 1 is MB in the unit box and "Greater" in the other one, which gives 3 * 1048576 =
  // 3145728 and a cleared MessageSizeSmaller.
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(3 * 1048576, c.MessageSize);
  EXPECT_FALSE(c.MessageSizeSmaller);
}

// The old size stands in both MessageSize and Contain. Reading 5120 back from the rule line proves
// that the edit replaced it wherever the writer takes the size from, and that 2048 did not
// survive.
TEST_F(SizeTest, SizeRuleReadsBack) {
  TContentFilterCondition c;
  c.HeaderType = 27;
  c.Expression = 2;
  c.ContainType = 8;
  c.MessageSize = 2048;
  c.Contain = "2048";
  driver.Queue("ContentSize", TModalAnswer({{"MessageSizeEdit", u"5"}}, TModalAction::Ok, "",
                                           {TStep::SelectIndex("MessageSizeEditUnits", 0),
                                            TStep::SelectIndex("MessageSizeSmallerBox", 0)}));
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(5120, c.MessageSize);
  EXPECT_TRUE(c.MessageSizeSmaller);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  EXPECT_EQ(5120, back.Conditions.at(0).MessageSize) << line;
  EXPECT_TRUE(back.Conditions.at(0).MessageSizeSmaller) << line;
}

TEST_F(SizeTest, TextThatIsNoSizeOrPastTheRangeKeepsTheDialogOpen) {
  struct Case {
    const char16_t* Pasted;
    int Unit;
  };
  // Sizes are whole numbers, so "1.5" is refused, and "12 MB" is refused because the box says kB.
  // 2097152 MB is 2^41 bytes, far past a 32-bit size. 17592186044416 is 2^44: multiplied by 2^20
  // or a larger power of two it becomes a multiple of 2^64, so a product taken in 64 bits wraps to
  // 0. The range must be checked before multiplying, or the last two entries would pass as small
  // sizes.
  const Case refused[] = {{u"3", 2},     {u"abc", 0},     {u"12abc", 0},          {u"", 1},
                          {u"1.5", 1},   {u"12 MB", 0},   {u"2097152", 1},        {u"17592186044416", 2},
                          {u"17592186044417", 2}};
  for (const Case& k : refused) {
    SCOPED_TRACE(WideToUtf8(k.Pasted));
    TContentFilterCondition c;
    c.Expression = 2;
    c.MessageSize = 2048;
    c.MessageSizeSmaller = true;
    // The script also picks "Greater" before OK. The refused OK must leave MessageSizeSmaller as
    // it was too, so no field is written until the size has been read successfully.
    driver.Queue("ContentSize", TModalAnswer({{"MessageSizeEdit", k.Pasted}}, TModalAction::Ok, "",
                                             {TStep::SelectIndex("MessageSizeEditUnits", k.Unit),
                                              TStep::SelectIndex("MessageSizeSmallerBox", 1)}));
    // Still open: the user sees the edit selected and gives up.
    driver.QueueSteps("ContentSize", {TStep::Press("", VK_ESCAPE)});
    EXPECT_FALSE(form.EditCondition(c));
    EXPECT_EQ(2048, c.MessageSize);
    EXPECT_TRUE(c.MessageSizeSmaller);
    // The edit is the active control after the refusal, so the user can correct the number at
    // once.
    EXPECT_EQ(form.MessageSizeEdit, form.GetActiveControl());
    EXPECT_EQ(0, driver.ScriptErrors());
  }
  // Blanks and the unit of the box typed after the number are no fault.
  TContentFilterCondition c;
  c.Expression = 2;
  driver.Queue("ContentSize", TModalAnswer({{"MessageSizeEdit", u" 12 kB "}}, TModalAction::Ok, "",
                                           {TStep::SelectIndex("MessageSizeEditUnits", 0)}));
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(12 * 1024, c.MessageSize);
}

TEST_F(SizeTest, TheEditTakesDigitsAndPointOnly) {
  TContentFilterCondition c;
  c.Expression = 9;
  // TypeText sends the characters through the edit's key filter, unlike a text set directly, which
  // can hold anything. "-", "a" and "e" are dropped, "12.5" remains, and as a score that is 1250
  // hundredths.
  driver.Queue("ContentSize", TModalAnswer({{"MessageSizeEdit", u""}}, TModalAction::Ok, "",
                                           {TStep::TypeText("MessageSizeEdit", u"-1a2.5e")}));
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(1250, c.MessageSize);
}

TEST_F(SizeTest, ScoresInHundredthsRoundHalfAwayFromZero) {
  TContentFilterCondition c;
  c.Expression = 9;
  c.MessageSize = 550;
  driver.QueueOk("ContentSize");
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(u"5.50", ShownText("MessageSizeEdit"));
  // The caption is taken from the driver's record of the showing, because the form has its
  // ordinary caption back by the time EditCondition returns.
  EXPECT_EQ(HitsCaption, driver.Shows().back().Caption);
  EXPECT_EQ(HitsLabel, ShownText("SizeLabel"));
  EXPECT_EQ(550, c.MessageSize);

  // These values break a conversion through binary floating point. 1.005 * 100 falls just under
  // 100.5 as a double and would round to 100 instead of 101, and 0.29 * 100 falls just under 29
  // and would be cut to 28. 0.125 is an exact half and must become 13. 21474836.47 is the largest
  // score that fits, 2147483647 hundredths.
  const char* const typed[] = {"7.25", "4.35", "0.29", "1.005", "21474836.47", "12", "0.125", "3.999"};
  std::ostringstream in;
  for (const char* t : typed) in << t << "\n";
  const std::string oracle = test::RunPython(
      "import sys\nfrom decimal import Decimal, ROUND_HALF_UP\n"
      "for t in sys.stdin.read().split():\n"
      "    print(int((Decimal(t) * 100).quantize(Decimal(1), rounding=ROUND_HALF_UP)))\n",
      in.str());
  std::istringstream want(oracle);
  for (const char* t : typed) {
    SCOPED_TRACE(t);
    // Python prints one number per line in the order of the typed list, so both loops must walk
    // the same array. If output were missing, expected would stay 0, and since no typed value is
    // worth 0 the comparison would fail.
    int64_t expected = 0;
    want >> expected;
    driver.QueueOk("ContentSize", {{"MessageSizeEdit", Utf8ToWide(t)}});
    ASSERT_TRUE(form.EditCondition(c));
    EXPECT_EQ(expected, c.MessageSize);
  }
  // One hundredth more than the largest does not fit: the dialog stays open.
  c.MessageSize = 2147483647;
  driver.QueueOk("ContentSize", {{"MessageSizeEdit", u"21474836.48"}});
  driver.QueueCancel("ContentSize");
  EXPECT_FALSE(form.EditCondition(c));
  EXPECT_EQ(2147483647, c.MessageSize);
  // Caption, label and unit box are back.
  EXPECT_EQ(u"Message Size", form.GetCaption());
  EXPECT_EQ(u"Message size:", form.SizeLabel->GetCaption());
  EXPECT_TRUE(form.MessageSizeEditUnits->GetVisible());
}

TEST_F(SizeTest, BayesScoreIsAWholeNumber) {
  TContentFilterCondition c;
  c.Expression = 8;
  c.MessageSize = 80;
  driver.QueueOk("ContentSize", {{"MessageSizeEdit", u"95"}});
  ASSERT_TRUE(form.EditCondition(c));
  // ShownText gives the text from the moment the dialog opened, hence 80, although the script then
  // entered 95.
  EXPECT_EQ(u"80", ShownText("MessageSizeEdit"));
  EXPECT_EQ(ProbCaption, driver.Shows().back().Caption);
  // With Expression 8 the number is stored as typed, where Expression 9 would turn 95 into 9500
  // hundredths.
  EXPECT_EQ(95, c.MessageSize);
}

TEST_F(SizeTest, SpamScoreRuleReadsBack) {
  TContentFilterCondition c;
  c.HeaderType = 31;
  c.Expression = 9;
  c.ContainType = 8;
  c.MessageSize = 500;
  c.Contain = "500";
  driver.QueueOk("ContentSize", {{"MessageSizeEdit", u"7.25"}});
  ASSERT_TRUE(form.EditCondition(c));
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  // 7.25 is stored as 725 hundredths, and the rule line has to carry that value rather than the
  // 500 the condition started with.
  EXPECT_EQ(725, back.Conditions.at(0).MessageSize) << line;
  EXPECT_EQ(c.MessageSizeSmaller, back.Conditions.at(0).MessageSizeSmaller) << line;
}

TEST(ScoreToHundredthsTest, Table) {
  struct Case {
    const char* Text;
    bool Ok;
    int32_t Value;
  };
  // Text without a number counts as 0 and is accepted; only a value outside 32 bits is refused.
  // Exponents are applied before rounding: 1e-3 is a tenth of a hundredth and becomes 0, 5e-3 is
  // half of one and becomes 1. A comma works as the decimal point, and a long run of leading zeros
  // must not be mistaken for a large number.
  const Case cases[] = {{"", true, 0},          {"abc", true, 0},      {"-1.005", true, -101},
                        {"1e10", false, 0},     {"1e-3", true, 0},     {"5e-3", true, 1},
                        {"2.5e1", true, 2500},  {"-21474836.48", true, INT32_MIN},
                        {"-21474836.49", false, 0}, {"1,5", true, 150}, {"0000000000000.07", true, 7}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Text);
    int32_t value = 0;
    EXPECT_EQ(k.Ok, ScoreToHundredths(k.Text, value));
    // When the conversion is refused, the table makes no promise about the output value, so it is
    // not compared.
    if (k.Ok) {
      EXPECT_EQ(k.Value, value);
    }
  }
  // -5 / 100 is 0 in integers, so the sign has to be written separately or it would be lost.
  // INT32_MIN is tested because its positive counterpart does not fit in 32 bits.
  EXPECT_EQ("-0.05", HundredthsToText(-5));
  EXPECT_EQ("21474836.47", HundredthsToText(INT32_MAX));
  EXPECT_EQ("-21474836.48", HundredthsToText(INT32_MIN));
}

// ---- Sender / Recipient, violations, antivirus, And/Or ------------------------------------------
TEST_F(DialogTest, SenderRecipientBitsAndEnabling) {
  TSenderRecipientForm form(nullptr);
  for (int32_t bits = 0; bits < 16; ++bits) {
    SCOPED_TRACE(bits);
    TContentFilterCondition c;
    c.Expression = 6;
    c.HeaderType = 32;
    c.MessageSize = bits;
    driver.QueueOk("SenderRecipientForm");
    ASSERT_TRUE(form.EditCondition(c, true));
    EXPECT_EQ((bits & 1) != 0, form.Recipient->GetChecked());
    EXPECT_EQ((bits & 2) != 0, form.Remote->GetChecked());
    EXPECT_EQ((bits & 4) == 0, form.None->GetChecked());
    EXPECT_EQ((bits & 12) == 12, form.Exists->GetChecked());
    const bool local = (bits & 2) == 0;
    EXPECT_EQ(local, form.Exists->GetEnabled());
    EXPECT_EQ(local && (bits & 4) != 0, form.MemberEdit->GetEnabled());
    EXPECT_FALSE(form.SelectButton->GetEnabled());  // no console
    // Without the 4 the 8 means nothing and is dropped: 9 comes back as 1, while 13 comes back as
    // 13.
    EXPECT_EQ((bits & 4) ? bits : (bits & 3), c.MessageSize);
    EXPECT_EQ("OKButton", LastFocus());
  }
  // 13 shows Recipient, Local, "Account exists"; the user picks a group.
  TContentFilterCondition c;
  c.Expression = 6;
  c.HeaderType = 32;
  c.MessageSize = 1;
  // The order of the steps matters. The loaded value 1 has no account part, so MemberEdit is
  // disabled until the click on "Account exists" adds 4 and 8.
  driver.Queue("SenderRecipientForm",
               TModalAnswer({}, TModalAction::Ok, "",
                            {TStep::ClickOn("Exists"), TStep::TypeText("MemberEdit", u"staff@example.org")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ(13, c.MessageSize);
  EXPECT_EQ("staff@example.org", c.Contain);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  EXPECT_EQ(13, back.Conditions.at(0).MessageSize) << line;
  EXPECT_EQ("staff@example.org", back.Conditions.at(0).Contain) << line;
  // Remote switches the account part off.
  driver.Queue("SenderRecipientForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("Remote")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_FALSE(form.MemberEdit->GetEnabled());
  // Remote adds 2 to 13. The account bits stay in the value although their controls are now
  // disabled.
  EXPECT_EQ(15, c.MessageSize);
}

TEST_F(DialogTest, SenderRecipientSelectButtonAsksForAccountsWithTheConsole) {
  UseConsole();
  std::string asked;
  ConsoleHooks().SelectItem = [&](const std::string&, const std::string& Previous, std::string& Result,
                                  uint8_t Flags, bool Append) {
    asked = Previous + "|" + std::to_string(Flags) + "|" + (Append ? "append" : "");
    Result = Previous + ";b@x.org";
    return true;
  };
  TSenderRecipientForm form(nullptr);
  TContentFilterCondition c;
  // The 4 is needed here, because the account part is off without it. The hook is handed the
  // present list and its result replaces the whole edit, so joining old and new entries is done by
  // the hook.
  c.MessageSize = 4;
  c.Contain = "a@x.org";
  driver.Queue("SenderRecipientForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("SelectButton")}));
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ("a@x.org|7|append", asked);
  EXPECT_EQ("a@x.org;b@x.org", c.Contain);
}

// Both dialogs keep their boxes in Case, but the same bit has a different meaning in each. The
// violation dialog writes back all four bits, while the antivirus dialog keeps 2, 4 and 8, so 15
// becomes 14 and 1 becomes 0.
TEST_F(DialogTest, ViolationAndAntivirusBits) {
  TRFC822ViolationForm violation(nullptr);
  TContentAVForm antivirus(nullptr);
  for (uint8_t bits = 0; bits < 16; ++bits) {
    SCOPED_TRACE(static_cast<int>(bits));
    TContentFilterCondition c;
    c.Case = bits;
    driver.QueueOk("RFC822ViolationForm");
    ASSERT_TRUE(violation.EditCondition(c));
    EXPECT_EQ(bits, c.Case);
    EXPECT_EQ("BareLFs", LastFocus());
    c.Case = bits;
    driver.QueueOk("ContentAVForm");
    ASSERT_TRUE(antivirus.EditCondition(c));
    EXPECT_EQ(bits & 14, c.Case);  // the 1 bit is not the dialog's
    EXPECT_EQ("HasVirus", LastFocus());
  }
  TContentFilterCondition c;
  driver.Queue("RFC822ViolationForm",
               TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("EOF"), TStep::ClickOn("C0x00")}));
  ASSERT_TRUE(violation.EditCondition(c));
  EXPECT_EQ(12, c.Case);
  // 12 is PassProt and NoVirus here; the click clears PassProt.
  driver.Queue("ContentAVForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("PassProt")}));
  // The condition still holds the 12 written by the violation dialog, so the antivirus dialog
  // opens with both boxes ticked and the click leaves 12 - 4 = 8.
  ASSERT_TRUE(antivirus.EditCondition(c));
  EXPECT_EQ(8, c.Case);
  driver.Queue("ContentAVForm", TModalAnswer({}, TModalAction::Escape, "", {TStep::ClickOn("NoVirus")}));
  EXPECT_FALSE(antivirus.EditCondition(c));
  EXPECT_EQ(8, c.Case);
}

TEST_F(DialogTest, AndOr) {
  TContentBool form(nullptr);
  TContentFilterCondition c;
  c.And = true;
  driver.Queue("ContentBool", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("OrRadio")}));
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_FALSE(c.And);
  // The script clicked OrRadio, yet the focus recorded is that of the opening, when And was still
  // set. The next run opens on OrRadio because the stored value has changed.
  EXPECT_EQ("AndRadio", LastFocus());
  driver.QueueOk("ContentBool");
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ("OrRadio", LastFocus());
  EXPECT_FALSE(c.And);
  driver.Queue("ContentBool", TModalAnswer({}, TModalAction::Cancel, "", {TStep::ClickOn("AndRadio")}));
  EXPECT_FALSE(form.EditCondition(c));
  EXPECT_FALSE(c.And);
}

// ---- Time Criteria ---------------------------------------------------------------------------------
class TimeTest : public DialogTest {
 protected:
  TContentTimeForm form{nullptr};
};

// The record is packed little-endian without padding: 1 + 7 + 1 + 8 + 8 + 1 + 8 + 8 = 42 bytes, or
// 56 characters of base64. The day bytes start with Sunday. Times are fractions of a day, so 08:30
// is 30600000 / 86400000, and dates are days since 1899-12-30, so 2024/01/05 is 45296. As the
// texts are compared exactly, the dialog's doubles must match Python's to the last bit.
TEST_F(TimeTest, BytesAgreeWithPythonBothWays) {
  // Python packs the record the user then enters.
  const std::string packed = test::RunPython(
      "import struct, base64, datetime\n"
      "def t(h, m): return (h * 3600000.0 + m * 60000.0) / 86400000.0\n"
      "def d(y, mo, dd): return float((datetime.date(y, mo, dd) - datetime.date(1899, 12, 30)).days)\n"
      "b = struct.pack('<?7s?dd?dd', True, bytes([0,1,1,0,0,1,0]), True, t(8, 30), t(17, 5), True,"
      " d(2024, 1, 5), d(2024, 12, 31))\n"
      "print(base64.b64encode(b).decode())\n");
  // Python's print adds a line end that is not part of the base64 text.
  const std::string want = Trim(packed);
  // The user ticks the switches and days, then enters the times and dates
  // (over the "00:00" an empty time shows).
  TContentFilterCondition c;
  c.Expression = 10;
  // Two answers are needed for one showing. Texts are set before steps, and the time and date
  // edits are disabled until their switches are on, so this answer ticks the boxes and leaves the
  // dialog open with None, and the next one fills the edits and presses OK.
  driver.Queue("ContentTimeForm",
               TModalAnswer({}, TModalAction::None, "",
                            {TStep::ClickOn("Weekdays"), TStep::ClickOn("Mo"), TStep::ClickOn("Tu"),
                             TStep::ClickOn("Fr"), TStep::ClickOn("Times"), TStep::ClickOn("Dates")}));
  driver.Queue("ContentTimeForm", TModalAnswer({{"FFromTime", u"08:30"},
                                                {"FToTime", u"17:05"},
                                                {"FFromDate", u"2024/01/05"},
                                                {"FToDate", u"2024/12/31"}},
                                               TModalAction::Ok));
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_EQ(want, c.Contain);
  // And back: the record Python made shows in the controls.
  TContentFilterCondition shown;
  shown.Expression = 10;
  shown.Contain = want;
  driver.QueueOk("ContentTimeForm");
  ASSERT_TRUE(form.EditCondition(shown));
  EXPECT_EQ(u"08:30", ShownText("FFromTime"));
  EXPECT_EQ(u"17:05", ShownText("FToTime"));
  EXPECT_EQ(u"2024/01/05", ShownText("FFromDate"));
  EXPECT_EQ(u"2024/12/31", ShownText("FToDate"));
  EXPECT_TRUE(form.Mo->GetChecked() && form.Tu->GetChecked() && form.Fr->GetChecked());
  EXPECT_FALSE(form.Su->GetChecked() || form.We->GetChecked() || form.Th->GetChecked() || form.Sa->GetChecked());
  EXPECT_EQ("Weekdays", LastFocus());
  // Pressing OK on a loaded record writes the same bytes again, so opening a rule just to look at
  // it does not change it.
  EXPECT_EQ(want, shown.Contain);
}

TEST_F(TimeTest, SwitchesEnableTheirControlsAndEmptyValuesAreZero) {
  TContentFilterCondition c;
  c.Expression = 10;
  // Off, the day boxes cannot be reached.
  driver.Queue("ContentTimeForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("Mo")}));
  form.EditCondition(c);
  EXPECT_EQ(1, driver.ScriptErrors());
  driver.Clear();
  driver.QueueOk("ContentTimeForm");
  ASSERT_TRUE(form.EditCondition(c));
  EXPECT_FALSE(form.FFromDate->GetEnabled());
  EXPECT_FALSE(form.FromButton->GetEnabled());
  TTimeCriteria criteria;
  // With all switches off OK still stores a complete record that decodes, not an empty text.
  ASSERT_TRUE(TimeCriteriaText(c.Contain, criteria));
  EXPECT_FALSE(criteria.Weekdays || criteria.Times || criteria.Dates);
  EXPECT_EQ(0, criteria.FromTime);
  EXPECT_EQ(0, criteria.ToDate);
}

TEST_F(TimeTest, EditsThatDoNotReadKeepTheDialogOpen) {
  struct Case {
    const char* Control;
    const char16_t* Text;
  };
  // Each text fails for its own reason: hour 25, minute 60, a 30th of February that even a leap
  // year lacks, and a time without its colon.
  const Case cases[] = {{"FFromTime", u"25:00"}, {"FToTime", u"12:60"}, {"FFromDate", u"2024/02/30"},
                        {"FToTime", u"1200"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Control);
    TContentFilterCondition c;
    c.Expression = 10;
    c.Contain = "unchanged";
    driver.Queue("ContentTimeForm", TModalAnswer({}, TModalAction::Ok, "",
                                                 {TStep::ClickOn("Times"), TStep::ClickOn("Dates"),
                                                  TStep::TypeText(k.Control, k.Text)}));
    driver.QueueCancel("ContentTimeForm");
    EXPECT_FALSE(form.EditCondition(c));
    EXPECT_EQ("unchanged", c.Contain);
    // The focus must land on the edit that could not be read. The test for a null control keeps a
    // missing focus a plain failure instead of a crash.
    EXPECT_EQ(k.Control, form.GetActiveControl() ? form.GetActiveControl()->GetName() : "");
    EXPECT_EQ(0, driver.ScriptErrors());
    driver.Clear();
  }
  // "-" is not taken by a date edit.
  TContentFilterCondition c;
  c.Expression = 10;
  driver.Queue("ContentTimeForm", TModalAnswer({}, TModalAction::Ok, "",
                                               {TStep::ClickOn("Dates"), TStep::TypeText("FFromDate", u"2024-01-05")}));
  driver.QueueCancel("ContentTimeForm");
  form.EditCondition(c);
  // The filter drops the two hyphens as they are typed, leaving digits without slashes. That is
  // why a Cancel is queued behind the OK, and the text can still be read from the form after it
  // has closed.
  EXPECT_EQ(u"20240105", form.FFromDate->GetText());
}

TEST_F(TimeTest, DateButtonsRunTheDatePicker) {
  std::vector<std::string> asked;
  // The hooks are global, and the one set below refers to asked. The guard is declared after
  // asked, so it is destroyed first and the old hooks are back before the vector goes away.
  test::RestoreOnExit<TRuleDialogHooks> guard(RuleDialogHooks());
  RuleDialogHooks().PickDate = [&](std::string& Text) {
    asked.push_back(Text);
    if (Text == "2024/01/01") return false;
    Text = "2025/03/04";
    return true;
  };
  TContentFilterCondition c;
  c.Expression = 10;
  driver.Queue("ContentTimeForm",
               TModalAnswer({}, TModalAction::Ok, "",
                            {TStep::ClickOn("Dates"), TStep::TypeText("FToDate", u"2024/01/01"),
                             TStep::ClickOn("FromButton"), TStep::ClickOn("ToButton")}));
  ASSERT_TRUE(form.EditCondition(c));
  // The picker receives the present text of its edit, which is empty for a date not yet set.
  // Returning false means the user declined, so the second edit keeps 2024/01/01 while the first
  // takes the picked date.
  EXPECT_EQ((std::vector<std::string>{"", "2024/01/01"}), asked);
  EXPECT_EQ(u"2025/03/04", form.FFromDate->GetText());
  EXPECT_EQ(u"2024/01/01", form.FToDate->GetText());
}

}  // namespace
}  // namespace qz
