// The editor's and console's named texts in the registry: each name once
// however often they are registered (also when another part registered one
// of the names first), found in any letter case, the 8-bit texts as 8-bit
// entries, the quoted defaults byte for byte, and a translation reaching
// the variable the editor reads.
#include "server/rules/ConsoleTextUnit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/StringLocalizationUnit.h"

namespace qz {
namespace {

// The registry and the text variables are global, so both are reset before and after each test.
// Without that, a translation or a registration from one test would change the counts and defaults
// seen by the next.
class ConsoleTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DoneLocalizedStrings();
    DoneConsoleTexts();
  }
  void TearDown() override {
    DoneLocalizedStrings();
    DoneConsoleTexts();
  }
  static std::map<std::string, int> NameCounts() {
    std::map<std::string, int> counts;
    // Counts by the name as the registry stores it. Stored names are in lower case, so a lookup in
    // the result must use that form, as with "hland" for hlAnd.
    for (int32_t i = 0; i < LocalizedStrings.Count; ++i) ++counts[LocalizedStrings.Items[i].Name];
    return counts;
  }
  static const TLocalizationEntry* Entry(const std::string& Name) {
    TLocalizationStrings* strings = nullptr;
    const int32_t i = FindLocalizedString(Name, strings);
    // A negative index means the name is unknown, and strings is then not touched. Otherwise the
    // pointer leads into the registry's own table, so the caller does not own it.
    return i < 0 ? nullptr : &strings->Items[i];
  }
};

TEST_F(ConsoleTextTest, EveryNameOnceAfterRepeatedRegistration) {
  RegisterConsoleTexts();
  const int32_t once = LocalizedStrings.Count;
  RegisterConsoleTexts();
  RegisterConsoleTexts();
  EXPECT_EQ(LocalizedStrings.Count, once);
  // 237 wide texts, the two tables, 13 web texts and AD_GV_Bool.
  EXPECT_EQ(once, 237 + 36 + 22 + 13 + 1);
  // A steady total only shows that later calls add nothing; this also catches a name entered twice
  // by the first call.
  for (const auto& [name, count] : NameCounts()) EXPECT_EQ(count, 1) << name;
}

TEST_F(ConsoleTextTest, NameRegisteredElsewhereFirstIsNotAddedAgain) {
  // The registry keeps the address of this local, so the entry is usable only while the test body
  // runs.
  std::u16string earlier = u"earlier";
  AddLocalizedWideString("hlAnd", earlier);
  RegisterConsoleTexts();
  EXPECT_EQ(NameCounts()["hland"], 1);
  // Comparing addresses shows that the first registration wins: the entry still leads to the
  // local, not to the editor's own variable.
  EXPECT_EQ(Entry("hlAnd")->WideVar, &earlier);
}

TEST_F(ConsoleTextTest, NamesAndVariables) {
  RegisterConsoleTexts();
  // One of the two pointers is set in each case and the other is null, so the test also proves
  // that a text is registered in one width only.
  struct Case {
    const char* Name;
    const std::u16string* Wide;
    const std::string* Ansi;
  };
  // The tables are checked at their first and last index. The names are lookup keys and have to
  // stay exactly as spelled here, apart from letter case.
  const Case cases[] = {
      {"ConditionConst0", &ConditionConst[0].Text, nullptr},
      {"ConditionConst35", &ConditionConst[35].Text, nullptr},
      {"ActionConst0", &ActionConst[0].Text, nullptr},
      {"ActionConst21", &ActionConst[21].Text, nullptr},
      {"WA_Str0", nullptr, &WA_Str[0]},
      {"WA_Str12", nullptr, &WA_Str[12]},
      {"AD_GV_Bool", nullptr, &AD_GV_Bool},
      {"ServiceRunning", &ConsoleTextUnit::ServiceRunning, nullptr},
      {"cMigratioNotFinished", &cMigratioNotFinished, nullptr},
      {"cCatalogDuplicty", &cCatalogDuplicty, nullptr},
      {"ACouldnotConnet", &ACouldnotConnet, nullptr},
      {"cMLAIMmportFail", &cMLAIMmportFail, nullptr},
      {"MessagePatternBoundary", &MessagePatternBoundary, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLocalizationEntry* e = Entry(c.Name);
    // Stops the test on an unknown name, since the next lines read through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->WideVar, c.Wide);
    EXPECT_EQ(e->AnsiVar, c.Ansi);
  }
  // One past the last index of each table must be unknown, which fixes the upper ends at 35, 21
  // and 12.
  EXPECT_EQ(Entry("ConditionConst36"), nullptr);
  EXPECT_EQ(Entry("ActionConst22"), nullptr);
  EXPECT_EQ(Entry("WA_Str13"), nullptr);
}

TEST_F(ConsoleTextTest, AnyLetterCaseFindsTheName) {
  RegisterConsoleTexts();
  for (const char* name : {"conditionconst10", "CONDITIONCONST10", "ConditionConst10", "cnofind", "WA_STR3"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(Entry(name), nullptr);
  }
  // Finding something is not enough: the lower-case name must lead to row 10 itself.
  EXPECT_EQ(Entry("conditionconst10")->WideVar, &ConditionConst[10].Text);
}

TEST_F(ConsoleTextTest, QuotedDefaultsByteForByte) {
  // Fills in the defaults without registering any names, so these checks do not depend on the
  // registry.
  InitConsoleTexts();
  EXPECT_EQ(AndConst, u"    <a>and</a> ");
  EXPECT_EQ(OrConst, u"    <a>or</a> ");
  EXPECT_EQ(MessagePatternPlain, u"Text body of the message.\r\n");
  // The boundary is --XX, and MIME puts two more hyphens before it on each delimiter line, giving
  // ----XX, and two after it on the closing line. Changing one of them alone would break the
  // pattern.
  EXPECT_EQ(MessagePatternHtml,
            u"$$SetPartBoundary --XX$$\r\n----XX\r\nContent-Type: text/plain\r\n\r\n"
            u"This is the text part of the message.\r\n----XX\r\nContent-Type: text/html\r\n\r\n"
            u"This is the <b>html</b> part of the message.\r\n----XX--\r\n");
  EXPECT_EQ(MessagePatternBoundary,
            u"$$SetHeader Content-Type: application/octet-stream; name=\"filename.ext\"$$"
            u"$$SetHeader Content-Transfer-Encoding: base64$$\r\n"
            u"%%Include_Base64 c:\\data\\filename.ext%%\r\n");
  EXPECT_EQ(cNoFind, u"Cannot find \"%s\"");
  EXPECT_EQ(cCommandErr, u"Command error.");
  EXPECT_EQ(cCommandTCPErr,
            u"Remote connection protocol error. Possibly, your action forced the remote control service to "
            u"restart. Please, also make sure you have the latest version of both the server and the client.");
  EXPECT_EQ(WA_Str[0], "None|Debug|Summary|Debug & Summary");
  EXPECT_EQ(WA_Str[12], "Operation failed!");
  EXPECT_EQ(AD_GV_Bool, "");
  EXPECT_EQ(IPAllAvailable, u"<All Available>");
}

TEST_F(ConsoleTextTest, TablesTextsAndOfferedSwitches) {
  InitConsoleTexts();
  struct Case {
    const TCFConstValue* Value;
    const char16_t* Text;
    bool Off, On;
  };
  // The conditions cover all four combinations of the two switches. ActionConst 3 and 5 share one
  // text and differ only in the second switch, so a text does not identify its row.
  const Case cases[] = {
      {&ConditionConst[0], u"Where From: message header matches <a>%s</a>", true, true},
      {&ConditionConst[5], u"Where Bcc: message header matches <a>%s</a>", false, false},
      {&ConditionConst[10], u"Where Message body matches <a>%s</a>", true, true},
      {&ConditionConst[14], u"Strip Attachment where name matches <a>%s</a>", true, false},
      {&ConditionConst[25], u"Where rDNS (PTR) matches <a>%s</a>", true, true},
      {&ConditionConst[33], u"Where IP / Sender matches <a>%s</a>", false, true},
      {&ConditionConst[35], u"All messages", true, true},
      {&ActionConst[0], u"<a>%s</a> message", true, true},
      {&ActionConst[3], u"Copy to <a>%s</a>", true, false},
      {&ActionConst[5], u"Copy to <a>%s</a>", true, true},
      {&ActionConst[20], u"Block sender's IP address", true, false},
      {&ActionConst[21], u"Execute SQL statement <a>%s</a>", true, false},
  };
  for (const Case& c : cases) {
    // Narrows each char16_t to a char for the trace message, which keeps the text intact because
    // the texts listed are plain ASCII.
    SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)).c_str());
    EXPECT_EQ(c.Value->Text, c.Text);
    EXPECT_EQ(c.Value->Offered[0], c.Off);
    EXPECT_EQ(c.Value->Offered[1], c.On);
  }
  // Covers the rows not listed above: a row without a default text would show up as empty.
  for (const TCFConstValue& v : ConditionConst) EXPECT_FALSE(v.Text.empty());
  for (const TCFConstValue& v : ActionConst) EXPECT_FALSE(v.Text.empty());
}

TEST_F(ConsoleTextTest, TranslationReachesTheVariablesAndSurvivesInit) {
  RegisterConsoleTexts();
  // The text goes through the registry entry into the variable, so the names must be registered
  // first.
  SetLocalizedString("conditionconst10", u"Wo der Text <a>%s</a> enth\u00E4lt");
  SetLocalizedString("WA_Str3", u"Gestaltung \u00FC\u20AC\u4E2D");
  EXPECT_EQ(ConditionConst[10].Text, u"Wo der Text <a>%s</a> enth\u00E4lt");
  // CP1252 holds the u-umlaut and the euro sign; the CJK character becomes "?".
  EXPECT_EQ(WA_Str[3], "Gestaltung \xFC\x80?");
  // Repeating both calls must not bring the defaults back, or a later start of another part would
  // undo the translation. The fixture's reset is what clears it between tests.
  InitConsoleTexts();
  RegisterConsoleTexts();
  EXPECT_EQ(ConditionConst[10].Text, u"Wo der Text <a>%s</a> enth\u00E4lt");
}

}  // namespace
}  // namespace qz
