// The dialogs conditions and actions share, played by a scripted user:
// Message Priority (its list index, the "^3$|^$" pattern and the comparison
// it needs), Executable (the type codes, a code the list lacks), and Input
// (flag bits to rows, buttons and password characters, the select row in
// the value row's place, the console's services, and every condition and
// action use with the coding of its field, values an action cannot use
// refused), each rule written and read back.
#include "server/rules/editor/SharedDialogsUnit.h"

#include "DialogTestSupport.h"

namespace qz {
namespace {

using namespace platform;
using test::DialogTest;
using TStep = TUserStep;

TEST_F(DialogTest, PriorityListIndexAndCondition) {
  // The position is the stored priority and the entry is its row in the list. Priorities 1 to 5
  // take rows 0 to 4, while 0 and 6, outside that range, fall back to row 2, the row of priority
  // 3.
  const int index[7] = {2, 0, 1, 2, 3, 4, 2};
  for (int p = 0; p < 7; ++p) EXPECT_EQ(index[p], TContentPriorityForm::IndexOf(p)) << p;

  TContentPriorityForm form(nullptr);
  TContentFilterCondition c;
  c.HeaderType = 30;
  c.ContainType = 10;
  c.Contain = "^3$|^$";
  driver.Queue("ContentPriorityForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("PriorityList", 1)}));
  ASSERT_TRUE(form.EditCondition(c));
  // ShownText gives the control as it stood when the dialog opened, before the scripted pick. The
  // pattern was recognised as Normal even though the user then chose row 1.
  EXPECT_EQ(u"Normal", ShownText("PriorityList"));
  EXPECT_EQ("PriorityList", LastFocus());
  // Row 1 is stored as its row plus one, "2". A plain number needs no pattern, so comparison 10 is
  // left alone below.
  EXPECT_EQ("2", c.Contain);
  EXPECT_EQ(10, c.ContainType);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  EXPECT_EQ("2", back.Conditions.at(0).Contain);

  // Normal on a comparison that is no regular expression: the pattern needs one.
  struct Case {
    // Code is the comparison before the edit, and Stored is the one expected once Normal has
    // written its pattern.
    uint8_t Code;
    uint8_t Stored;
  };
  // The even codes 4 and 0 end as 10 and the odd codes 5 and 9 end as 11, while 11 is already
  // suitable and stays. A change that sent every code to 10 would fail on the odd ones.
  for (const Case& k : {Case{4, 10}, Case{5, 11}, Case{0, 10}, Case{9, 11}, Case{11, 11}}) {
    SCOPED_TRACE(static_cast<int>(k.Code));
    c.ContainType = k.Code;
    // The same condition is used in each pass, so the text is reset first. Otherwise the pattern
    // left by the previous pass would satisfy the check even if this edit wrote nothing.
    c.Contain = "1";
    driver.Queue("ContentPriorityForm",
                 TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("PriorityList", 2)}));
    ASSERT_TRUE(form.EditCondition(c));
    EXPECT_EQ("^3$|^$", c.Contain);
    EXPECT_EQ(k.Stored, c.ContainType);
  }
  // The condition still holds the result of the last case, so the pattern goes through the rule
  // line together with comparison 11.
  ASSERT_TRUE(test::RuleRoundTrip(c, back, line)) << line;
  EXPECT_EQ("^3$|^$", back.Conditions.at(0).Contain);
  EXPECT_EQ(11, back.Conditions.at(0).ContainType) << line;
}

TEST_F(DialogTest, PriorityAction) {
  TContentPriorityForm form(nullptr);
  TContentFilterActions a;
  a.Priority = 5;
  driver.Queue("ContentPriorityForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("PriorityList", 0)}));
  ASSERT_TRUE(form.EditAction(a));
  // Priority 5 opens at row 4, "Lowest". The pick of row 0 is then stored as 0 + 1 = 1, a plain
  // number, since an action sets one priority and has no pattern to match.
  EXPECT_EQ(u"Lowest", ShownText("PriorityList"));
  EXPECT_EQ(1, a.Priority);
  // Cancel: the action keeps its value, the dialog its last choice.
  driver.Queue("ContentPriorityForm",
               TModalAnswer({}, TModalAction::Cancel, "", {TStep::SelectIndex("PriorityList", 3)}));
  EXPECT_FALSE(form.EditAction(a));
  EXPECT_EQ(1, a.Priority);
  // Row 3 was picked before Cancel, so the form's own field holds 3 + 1 = 4 while the action still
  // holds 1. Callers must go by the return value, because the form's field moves even when the
  // edit is abandoned.
  EXPECT_EQ(4, form.Priority);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
  EXPECT_EQ(1, back.Actions.Priority) << line;
}

TEST_F(DialogTest, ExecutableTypeCodes) {
  TContentExecutableForm form(nullptr);
  // Indexed by type code, not by list row. The list has an order of its own: further down, picking
  // row 1 stores code 0.
  const char16_t* const shown[4] = {u"StdCall Library", u"Cdecl Library", u"Executable", u"URL"};
  for (uint8_t code = 0; code < 4; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    TContentFilterCondition c;
    c.Expression = 4;
    // A higher bit is set on purpose, because only the low byte carries the type. For code 2 the
    // field goes in as 0x102 and has to come back as 2, so OK also drops the extra bit.
    c.MessageSize = 0x100 | code;
    c.Contain = "/usr/bin/filter";
    driver.QueueOk("ContentExecutableForm");
    ASSERT_TRUE(form.EditCondition(c, true));
    EXPECT_EQ(shown[code], ShownText("ExecType"));
    EXPECT_EQ(code, c.MessageSize);
    EXPECT_EQ("ExecutableEdit", LastFocus());
  }
  // Code 2 opens at "Executable"; URL stores 3.
  TContentFilterCondition c;
  c.Expression = 4;
  c.MessageSize = 2;
  driver.Queue("ContentExecutableForm",
               TModalAnswer({{"ExecutableEdit", u"http://filter.example/check"}}, TModalAction::Ok, "",
                            {TStep::SelectIndex("ExecType", 3)}));
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ(3, c.MessageSize);
  EXPECT_EQ("http://filter.example/check", c.Contain);
  // A code the list lacks: shown as the list was, stored as read unless a type is picked.
  TContentFilterActions a;
  a.ExternalFilterType = 7;
  a.ExecuteFilter = "prog";
  driver.QueueOk("ContentExecutableForm");
  ASSERT_TRUE(form.EditAction(a, true));
  // "URL" is left over from the previous edit of this same form: no row stands for code 7, so the
  // list does not move. The check therefore depends on the URL edit having run just before.
  EXPECT_EQ(u"URL", ShownText("ExecType"));
  EXPECT_EQ(7, a.ExternalFilterType);
  // An explicit pick does replace the unknown code: row 1 is the entry whose code is 0.
  driver.Queue("ContentExecutableForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("ExecType", 1)}));
  ASSERT_TRUE(form.EditAction(a, true));
  EXPECT_EQ(0, a.ExternalFilterType);
  // The "..." button: disabled without the console, the file-open dialog with it.
  EXPECT_FALSE(form.ApplicationButton->GetEnabled());
  UseConsole();
  // The hook's argument goes both ways: the chosen path is written back into it, and returning
  // true reports that a choice was made. The path then reaches the action through the edit field
  // when OK is pressed.
  ConsoleHooks().OpenFile = [](std::string& FileName) {
    FileName = "/opt/filter.so";
    return true;
  };
  driver.Queue("ContentExecutableForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("ApplicationButton")}));
  ASSERT_TRUE(form.EditAction(a, true));
  EXPECT_EQ("/opt/filter.so", a.ExecuteFilter);
}

class InputTest : public DialogTest {
 protected:
  // Each test gets a fresh form, but the edits inside one test share it. What one call leaves
  // behind, such as visibility, row positions or the last folder, is therefore part of what the
  // next call has to cope with.
  TInputFieldsForm form{nullptr};
};

TEST_F(InputTest, FlagBitsShapeTheDialog) {
  struct Case {
    int32_t Flags;
    bool ValueRow, SelectRow, ItemButton, ValueButton, Check;
    char16_t ItemPassword, ValuePassword;
  };
  // Bit 1 hides the value row and bit 2 shows the select row. Bits 4096 and 8192 mask the value
  // and the item, and 65536 shows the check box. The last case, 1 | 8, asks for a value button
  // without a value row: hiding the row wins and the button stays hidden too.
  const Case cases[] = {
      {0, true, false, false, false, false, 0, 0},          {1, false, false, false, false, false, 0, 0},
      {2, true, true, false, false, false, 0, 0},           {4, true, false, true, false, false, 0, 0},
      {8, true, false, false, true, false, 0, 0},           {16 | 256, true, false, true, true, false, 0, 0},
      {32 | 512, true, false, true, true, false, 0, 0},     {64 | 1024, true, false, true, true, false, 0, 0},
      {128 | 2048, true, false, true, true, false, 0, 0},   {4096, true, false, false, false, false, 0, u'*'},
      {8192, true, false, false, false, false, u'*', 0},    {32768, true, false, true, false, false, 0, 0},
      {65536, true, false, false, false, true, 0, 0},       {1 | 8, false, false, false, false, false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Flags);
    std::string item = "i", value = "v";
    int32_t select = 1;
    driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"item"}});
    ASSERT_TRUE(form.Execute(item, value, u"Cap", u"Item", u"Value", k.Flags, u"Extra", "1\r\nzwei\r\n", select));
    EXPECT_EQ(u"Cap", driver.Shows().back().Caption);
    EXPECT_EQ(u"Item:", ShownText("ItemLabel"));
    EXPECT_EQ(u"Value:", ShownText("ValueLabel"));
    EXPECT_EQ("ItemEdit", LastFocus());
    EXPECT_EQ(k.ValueRow, form.ValueEdit->GetVisible());
    EXPECT_EQ(k.ValueRow, form.ValueLabel->GetVisible());
    EXPECT_EQ(k.SelectRow, form.SelectList->GetVisible());
    EXPECT_EQ(k.ItemButton, form.ItemButton->GetVisible());
    EXPECT_EQ(k.ValueButton, form.ValueButton->GetVisible());
    EXPECT_EQ(k.Check, form.CheckBox->GetVisible());
    EXPECT_EQ(k.ItemPassword, form.ItemEdit->GetPasswordChar());
    EXPECT_EQ(k.ValuePassword, form.ValueEdit->GetPasswordChar());
    // The select list serves as the full row width. A visible item button takes 25 units from the
    // item field, and without the button the field must get them back, although an earlier case on
    // the same form had narrowed it.
    EXPECT_EQ(form.SelectList->GetWidth() - (k.ItemButton ? 25 : 0), form.ItemEdit->GetWidth());
    EXPECT_EQ("item", item);
    // Also holds for the cases with bit 1, where the value row is hidden: the caller's value
    // passes through unchanged and is not cleared.
    EXPECT_EQ("v", value);
    if (k.Check) {
      EXPECT_TRUE(form.CheckBox->GetChecked());
      // The extra text goes to whichever control the flags bring in. The check box takes it as it
      // is, while the select row's label adds a colon, so "Pick" becomes "Pick:" in the next test.
      EXPECT_EQ(u"Extra", form.CheckBox->GetCaption());
    }
    EXPECT_EQ(1, select);  // the list's index, unchanged by OK
  }
}

TEST_F(InputTest, TheSelectRowTakesTheValueRowsPlaceForOneCall) {
  const int valueTop = form.ValueEdit->GetTop();
  const int selectTop = form.SelectList->GetTop();
  int shownTop = -1;
  // The form's own handler is kept and called first, so the wrapper measures the layout the user
  // sees. The position has to be read while the dialog is open, because the row is back in its old
  // place once Execute returns.
  const TNotifyEvent show = form.OnShow;
  form.OnShow = [&](TObject* S) {
    show(S);
    shownTop = form.SelectList->GetTop();
  };
  std::string item, value;
  int32_t select = 0;
  driver.Queue("InputFieldsForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::SelectIndex("SelectList", 2)}));
  // Bit 1 removes the value row and bit 2 adds the select row, which is the combination that makes
  // the row move up. The third entry has no line break after it and still counts as row 2.
  ASSERT_TRUE(form.Execute(item, value, u"C", u"I", u"V", 1 | 2, u"Pick", "a\r\nb\r\nc", select));
  EXPECT_EQ(valueTop, shownTop);
  EXPECT_EQ(u"Pick:", ShownText("SelectLabel"));
  EXPECT_EQ(2, select);
  EXPECT_EQ(selectTop, form.SelectList->GetTop());
  // With the value row shown the select row stays where it is.
  select = 1;
  driver.QueueOk("InputFieldsForm");
  ASSERT_TRUE(form.Execute(item, value, u"C", u"I", u"V", 2, u"Pick", "a\r\nb", select));
  // The wrapper from the first call is still installed and has overwritten shownTop, so this is
  // the position during the second call.
  EXPECT_EQ(selectTop, shownTop);
  EXPECT_EQ(u"b", ShownText("SelectList"));
  // Cancel returns False and changes nothing.
  item = "keep";
  driver.Queue("InputFieldsForm", TModalAnswer({{"ItemEdit", u"other"}}, TModalAction::Escape));
  EXPECT_FALSE(form.Execute(item, value, u"C", u"I", u"V", 2, u"Pick", "a\r\nb", select));
  EXPECT_EQ("keep", item);
  EXPECT_EQ(1, select);
}

TEST_F(InputTest, ButtonsRunTheConsoleServicesTheirBitsAskFor) {
  std::string item, value;
  int32_t select = 0;
  driver.Queue("InputFieldsForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("ItemButton")}));
  form.Execute(item, value, u"C", u"I", u"V", 32768, u"", "", select);
  EXPECT_EQ(1, driver.ScriptErrors());  // disabled without the console
  driver.Clear();

  UseConsole();
  std::vector<std::string> calls;
  ConsoleHooks().OpenFile = [&](std::string& FileName) {
    calls.push_back("file");
    FileName = "/tmp/f.txt";
    return true;
  };
  ConsoleHooks().BrowseFolder = [&](TControl* Sender, std::string& Folder) {
    // The text records whether the form passed itself as the sender, along with the folder it
    // proposed.
    calls.push_back(std::string("folder ") + (Sender == &form ? "here " : "elsewhere ") + Folder);
    Folder = "/srv/mail";
    return true;
  };
  ConsoleHooks().SelectItem = [&](const std::string&, const std::string& Previous, std::string& Result,
                                  uint8_t Flags, bool Append) {
    calls.push_back("select " + Previous + " " + std::to_string(Flags) + (Append ? " append" : ""));
    Result = "list@x.org";
    return true;
  };
  ConsoleHooks().EditConnection = [&](std::string& Connection) {
    calls.push_back("db " + Connection);
    Connection = "db;user;pw;host;3;2";
    return true;
  };
  driver.Queue("InputFieldsForm", TModalAnswer({{"ItemEdit", u"old"}}, TModalAction::Ok, "",
                                               {TStep::ClickOn("ItemButton"), TStep::ClickOn("ValueButton")}));
  ASSERT_TRUE(form.Execute(item, value, u"C", u"I", u"V", 64 | 4 | 128 | 32768 | 1024 | 512, u"", "", select));
  // "old" reaches both the item selection and the database dialog although the file dialog had
  // already returned a path: they start from the field's text at the click, not from the previous
  // service's result. The last result is the one that stays, so the item ends as the connection
  // and the value as the selected address. The value field was empty, hence the two blanks before
  // the 4.
  EXPECT_EQ((std::vector<std::string>{"file", "select old 3 append", "db old", "folder here ", "select  4 append"}),
            calls);
  EXPECT_EQ("db;user;pw;host;3;2", item);
  EXPECT_EQ("list@x.org", value);
  // The folder dialog opens where it was last.
  calls.clear();
  driver.Queue("InputFieldsForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("ItemButton")}));
  ASSERT_TRUE(form.Execute(item, value, u"C", u"I", u"V", 32 | 1, u"", "", select));
  // The earlier folder was chosen through the value button, and the item button now opens there,
  // so both buttons share one remembered folder.
  EXPECT_EQ((std::vector<std::string>{"folder here /srv/mail"}), calls);
  // The hook returned the folder without a closing slash. The form adds it for the field, while
  // the remembered folder above is still without one.
  EXPECT_EQ("/srv/mail/", item);
}

TEST_F(InputTest, ConditionUsesStoreUtf8AndRulesReadBack) {
  TContentFilterCondition c;
  c.HeaderType = 29;
  c.Contain = "10.0.0.1";
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"stra\u00DFe@example.org"}});
  ASSERT_TRUE(form.EditCondition(c, true));
  EXPECT_EQ(WebValue, driver.Shows().back().Caption);
  EXPECT_FALSE(form.ValueEdit->GetVisible());
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, the "e" of "example" would be read as part of \x9F.
  EXPECT_EQ("stra\xC3\x9F" "e@example.org", c.Contain);
  TContentFilterItem item;
  item.Actions.Reject = true;
  item.Conditions = {c};
  std::string line;
  ASSERT_TRUE(WriteRuleLine(item, line)) << line;
  TContentFilterItem back;
  ParseRuleLine(line, 0, back);
  EXPECT_EQ(c.Contain, back.Conditions.at(0).Contain) << line;
  // Values a rule line cannot hold are stored as typed; the line is refused.
  for (const char16_t* typed : {u"!x@y", u""}) {
    driver.QueueOk("InputFieldsForm", {{"ItemEdit", typed}});
    ASSERT_TRUE(form.EditCondition(c, true));
    EXPECT_EQ(WideToUtf8(typed), c.Contain);
    item.Conditions = {c};
    EXPECT_FALSE(WriteRuleLine(item, line)) << line;
  }
  // DNSBL: the server in DummyString; SQL: connection and statement.
  TContentFilterCondition dnsbl;
  dnsbl.Expression = 5;
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"bl.example.org"}});
  ASSERT_TRUE(form.EditCondition(dnsbl, true));
  EXPECT_EQ(RBLCaption, driver.Shows().back().Caption);
  EXPECT_EQ(RBLLabel + u":", ShownText("ItemLabel"));
  EXPECT_EQ("bl.example.org", dnsbl.DummyString);
  TContentFilterCondition sql;
  sql.Expression = 11;
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"conn"}, {"ValueEdit", u"select 1 where n='\u00E9'"}});
  ASSERT_TRUE(form.EditCondition(sql, true));
  EXPECT_TRUE(form.ItemButton->GetVisible());
  EXPECT_EQ(cQueryString + u":", ShownText("ValueLabel"));
  EXPECT_EQ("conn", sql.Contain);
  EXPECT_EQ("select 1 where n='\xC3\xA9'", sql.DummyString);
}

TEST_F(InputTest, ForwardAndCopy) {
  TContentFilterActions a;
  a.Forward = ";";
  // The ticked action's ";" shows as an empty field; OK without an address keeps the dialog open.
  driver.QueueOk("InputFieldsForm");
  // A refused OK leaves the dialog open, so a second answer has to be queued to end it. EditAction
  // then returns false because of the Escape.
  driver.QueueEscape("InputFieldsForm");
  EXPECT_FALSE(form.EditAction(2, a, true));
  EXPECT_EQ(u"", ShownText("ItemEdit"));
  EXPECT_EQ(EmailCaption, driver.Shows().back().Caption);
  EXPECT_TRUE(form.ItemButton->GetVisible());
  EXPECT_EQ(form.ItemEdit, form.GetActiveControl());
  EXPECT_EQ(";", a.Forward);
  // Blanks and list separators are no address either, for forward and copy, in both modes.
  for (const int action : {2, 3})
    for (const bool rulesMode : {true, false})
      for (const char16_t* none : {u"", u"  ", u";", u" ; ;"}) {
        SCOPED_TRACE(testing::Message() << action << " " << rulesMode << " \"" << WideToUtf8(none) << "\"");
        // Only the copy field is reset here. Forward keeps its ";" through all the passes, since
        // no refused text may reach it.
        a.CopyMessageTo = "";
        driver.QueueOk("InputFieldsForm", {{"ItemEdit", none}});
        driver.QueueEscape("InputFieldsForm");
        EXPECT_FALSE(form.EditAction(action, a, rulesMode));
        EXPECT_EQ(form.ItemEdit, form.GetActiveControl());
        EXPECT_EQ(";", a.Forward);
        EXPECT_EQ("", a.CopyMessageTo);
      }
  EXPECT_EQ(0, driver.ScriptErrors());
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"b\u00FCro@example.org"}});
  ASSERT_TRUE(form.EditAction(2, a, true));
  EXPECT_EQ("b\xC3\xBCro@example.org", a.Forward);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
  // The flag carries the UTF-8 bytes, escaped.
  EXPECT_NE(std::string::npos, line.find("F=b%C3%BCro%40example.org")) << line;
  EXPECT_EQ(a.Forward, back.Actions.Forward) << line;
  // Clearing a forward address is refused too: the address stays.
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u""}});
  driver.QueueEscape("InputFieldsForm");
  EXPECT_FALSE(form.EditAction(2, a, true));
  EXPECT_EQ("b\xC3\xBCro@example.org", a.Forward);
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"copy@example.org "}});
  ASSERT_TRUE(form.EditAction(3, a, true));
  EXPECT_EQ("copy@example.org", a.CopyMessageTo);
  // Once the text holds an address, its separators are stored as typed. The trailing blank of the
  // case before was dropped.
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u";a@example.org;"}});
  ASSERT_TRUE(form.EditAction(3, a, true));
  EXPECT_EQ(";a@example.org;", a.CopyMessageTo);
  // No answer is queued, because action 1 is not one this form edits: the call just returns false.
  EXPECT_FALSE(form.EditAction(1, a, true));
}

TEST_F(InputTest, ScoreSmtpAndDatabaseActions) {
  TContentFilterActions a;
  a.Score = 550;
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"-1.005"}});
  ASSERT_TRUE(form.EditAction(12, a, true));
  EXPECT_EQ(u"5.50", ShownText("ItemEdit", 0));
  EXPECT_EQ(HitsCaption, driver.Shows().back().Caption);
  // Scores are whole hundredths, so 550 was shown as "5.50". The typed -1.005 is -100.5 hundredths
  // and becomes -101, the half being rounded away from zero.
  EXPECT_EQ(-101, a.Score);
  // 21474836.48 is 2147483648 hundredths, one more than a signed 32-bit number can hold, and 1e10
  // is far beyond it. Both must be refused with the old score kept, not wrapped or clipped. The
  // value one hundredth lower is accepted below.
  for (const char16_t* refused : {u"1e10", u"21474836.48"}) {
    driver.QueueOk("InputFieldsForm", {{"ItemEdit", refused}});
    driver.QueueEscape("InputFieldsForm");
    EXPECT_FALSE(form.EditAction(12, a, true));
    EXPECT_EQ(-101, a.Score);
    EXPECT_EQ(form.ItemEdit, form.GetActiveControl());
  }
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"21474836.47"}});
  ASSERT_TRUE(form.EditAction(12, a, true));
  EXPECT_EQ(2147483647, a.Score);

  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"550 Zugriff verweigert \u00E4"}});
  ASSERT_TRUE(form.EditAction(18, a, true));
  EXPECT_EQ("550 Zugriff verweigert \xC3\xA4", a.SMTPMessage);
  // The database action keeps the 8-bit code page.
  driver.QueueOk("InputFieldsForm", {{"ItemEdit", u"caf\u00E9"}, {"ValueEdit", u"delete from t"}});
  ASSERT_TRUE(form.EditAction(21, a, true));
  // Here é is the single byte E9, whereas the SQL condition stored the same letter as the two
  // bytes C3 A9. The two fields must not be given a common conversion.
  EXPECT_EQ("caf\xE9", a.DBConn);
  EXPECT_EQ("delete from t", a.DBSQL);
  EXPECT_EQ(cDBConnection, driver.Shows().back().Caption);
}

}  // namespace
}  // namespace qz
