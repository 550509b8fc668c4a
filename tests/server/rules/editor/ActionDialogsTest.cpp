// The action dialogs played by a scripted user: the Action radio buttons'
// precedence, the Message dialog for respond and send (the To edit, the file
// controls in rules mode, the kept message type, patterns picked from the
// pop-up menu), a table of presses in Edit Message Headers, flag sums,
// header/footer values and the console's five-line file (local and remote),
// Extract Attachments and Add Text; the rules written and read back.
#include "server/rules/editor/ActionDialogsUnit.h"

#include "DialogTestSupport.h"
#include <filesystem>

#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"

namespace qz {
namespace {

using namespace platform;
using test::DialogTest;
using TStep = TUserStep;

TEST_F(DialogTest, ActionRadioPrecedence) {
  // One form serves every case, so its state carries over from case to case. The last row depends
  // on this: with nothing set, it shows the Quarantine chosen in the row before, so the order of
  // the rows matters.
  TContentActionForm form(nullptr);
  struct Case {
    bool Reject, Accept, Delete;
    int32_t MarkSpam;
    const char* Chosen;
  };
  // Each row drops the strongest action of the one before, which gives the order Reject, Accept,
  // Delete, then MarkSpam, where 1 is Spam and 2 is Quarantine.
  const Case cases[] = {{true, true, true, 1, "Reject"},   {false, true, true, 2, "Accept"},
                        {false, false, true, 1, "Delete"}, {false, false, false, 1, "Spam"},
                        {false, false, false, 2, "Quarantine"},
                        {false, false, false, 0, "Quarantine"}};  // none: as last chosen
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Chosen);
    TContentFilterActions a;
    a.Reject = k.Reject;
    a.Accept = k.Accept;
    a.Delete = k.Delete;
    a.MarkSpam = k.MarkSpam;
    // Answers are queued under the form's name before it opens, because EditActions returns only
    // once the dialog has been answered.
    driver.QueueOk("ContentActionForm");
    ASSERT_TRUE(form.EditActions(a));
    // The focus goes to the chosen radio button, so its name tells which one the form picked.
    EXPECT_EQ(k.Chosen, LastFocus());
    const std::string chosen = k.Chosen;
    // OK writes back one choice and clears the rest: the first row goes in with three actions and
    // MarkSpam 1, and comes out with Reject alone and MarkSpam 0.
    EXPECT_EQ(chosen == "Reject", a.Reject);
    EXPECT_EQ(chosen == "Accept", a.Accept);
    EXPECT_EQ(chosen == "Delete", a.Delete);
    EXPECT_EQ(chosen == "Spam" ? 1 : chosen == "Quarantine" ? 2 : 0, a.MarkSpam);
    TContentFilterItem back;
    std::string line;
    // The actions are written as a rule and parsed again, so a choice that the rule text cannot
    // carry shows up here; the line is printed on failure.
    ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
    EXPECT_EQ(a.Reject, back.Actions.Reject) << line;
    EXPECT_EQ(a.Accept, back.Actions.Accept) << line;
    EXPECT_EQ(a.Delete, back.Actions.Delete) << line;
    EXPECT_EQ(a.MarkSpam, back.Actions.MarkSpam) << line;
  }
  TContentFilterActions a;
  a.Accept = true;
  // The click changes the dialog's radio button, but Cancel must leave the caller's actions as
  // they were.
  driver.Queue("ContentActionForm", TModalAnswer({}, TModalAction::Cancel, "", {TStep::ClickOn("Delete")}));
  EXPECT_FALSE(form.EditActions(a));
  EXPECT_TRUE(a.Accept);
  EXPECT_FALSE(a.Delete);
}

class MessageTest : public DialogTest {
 protected:
  TContentMessageForm form{nullptr};
};

TEST_F(MessageTest, RespondDisablesToAndHidesTheFileControlsInRulesMode) {
  TContentFilterActions a;
  a.Respond = true;
  a.RespondFrom = "postmaster@example.org";
  a.RespondSubject = "Abwesenheit \xC3\xBC";
  // The blanks and the line break at the end are there to be trimmed: both the memo and the stored
  // text below are "Bin weg.".
  a.RespondMsg = "Bin weg.  \r\n ";
  driver.Queue("ContentMessageForm", TModalAnswer({{"SubjectEdit", u"Away"}}, TModalAction::Ok, "",
                                                  {TStep::ClickOn("FileNameButton")}));
  // The result is not checked, as this run exists for its script error: the scripted click cannot
  // reach a hidden button.
  form.EditRespond(a, true);
  EXPECT_EQ(1, driver.ScriptErrors());  // the file button is hidden in rules mode
  driver.Clear();
  // What rules mode hides or disables is restored when the dialog closes. The form is used again
  // below outside rules mode, where the file button must work.
  EXPECT_TRUE(form.FileNameButton->GetVisible());
  EXPECT_TRUE(form.ToEdit->GetEnabled());

  // Set again because the call above may have written its own results into these fields.
  a.RespondSubject = "Abwesenheit \xC3\xBC";
  a.RespondMsg = "Bin weg.  \r\n ";
  driver.QueueOk("ContentMessageForm", {{"SubjectEdit", u"Away \u00FC"}});
  ASSERT_TRUE(form.EditRespond(a, true));
  EXPECT_EQ(u"Bin weg.", ShownText("Memo"));
  EXPECT_EQ(u"Abwesenheit \u00FC", ShownText("SubjectEdit", 0));
  EXPECT_EQ(u"", ShownText("ToEdit"));
  EXPECT_EQ("FromEdit", LastFocus());
  // The dialog works in UTF-16 and the actions hold UTF-8, so U+00FC comes back as the two bytes
  // C3 BC.
  EXPECT_EQ("Away \xC3\xBC", a.RespondSubject);
  EXPECT_EQ("Bin weg.", a.RespondMsg);
  EXPECT_FALSE(a.RespondType);
  EXPECT_TRUE(form.ToEdit->GetEnabled());
  // Outside rules mode the message may be a file.
  driver.Queue("ContentMessageForm", TModalAnswer({}, TModalAction::Ok, "",
                                                  {TStep::ClickOn("FileNameButton"),
                                                   TStep::TypeText("MessageFileEdit", u"/srv/reply.txt")}));
  ASSERT_TRUE(form.EditRespond(a, false));
  // RespondType tells how RespondMsg is read: true makes it the path of a file, false the message
  // text itself.
  EXPECT_TRUE(a.RespondType);
  EXPECT_EQ("/srv/reply.txt", a.RespondMsg);
  // With a file chosen the memo is left disabled, as its text is not used.
  EXPECT_FALSE(form.Memo->GetEnabled());
}

TEST_F(MessageTest, SendKeepsTheMessageTypeAndReadsBack) {
  TContentFilterActions a;
  a.SendMessage = true;
  a.SendFrom = "a@example.org";
  a.SendTo = "b@example.org";
  a.SendSubject = "S";
  a.SendMsg = "Hello";
  // A type the user cannot change here, since the panel is hidden in rules mode; OK must hand the
  // 2 back untouched.
  a.SendType = 2;
  a.Forward = "b@example.org";
  driver.QueueOk("ContentMessageForm", {{"ToEdit", u"c@example.org"}, {"Memo", u"Line 1\r\nLine 2"}});
  ASSERT_TRUE(form.EditSend(a, true));
  EXPECT_FALSE(form.HiddenPanel->GetVisible());
  EXPECT_EQ(2, a.SendType);
  EXPECT_EQ("c@example.org", a.SendTo);
  EXPECT_EQ("Line 1\r\nLine 2", a.SendMsg);
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
  EXPECT_EQ(a.SendFrom, back.Actions.SendFrom) << line;
  EXPECT_EQ(a.SendTo, back.Actions.SendTo) << line;
  EXPECT_EQ(a.SendSubject, back.Actions.SendSubject) << line;
  // The message has a line break in it, so this also checks that a text of several lines survives
  // in a one-line rule.
  EXPECT_EQ(a.SendMsg, back.Actions.SendMsg) << line;
  // Select buttons need the console.
  EXPECT_FALSE(form.FromSelectButton->GetEnabled());
}

TEST_F(MessageTest, PatternsGoInAtTheCaret) {
  struct Case {
    const char16_t* Pick;  // null: nothing picked
    const std::u16string* Pattern;
  };
  // The last row has neither pick nor pattern and stands for a menu closed without a choice, which
  // must leave "Hello" alone.
  const Case cases[] = {{u"Text message", &MessagePatternPlain},
                        {u"HTML message", &MessagePatternHtml},
                        {u"Message with attachment", &MessagePatternBoundary},
                        {nullptr, nullptr}};
  // The form's own handler is kept and called first. The caret is set after it, so that nothing
  // the handler does to the memo can move it again.
  const TNotifyEvent show = form.OnShow;
  form.OnShow = [&](TObject* S) {
    show(S);
    form.Memo->SetSelStart(2);  // the user put the caret after "He"
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Pick ? WideToUtf8(k.Pick) : "none");
    TContentFilterActions a;
    a.SendMsg = "Hello";
    // The pick has to be queued before the dialog opens, as the click on PatternBox shows the menu
    // at once.
    if (k.Pick) driver.QueuePopupPick(k.Pick);
    driver.Queue("ContentMessageForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("PatternBox")}));
    ASSERT_TRUE(form.EditSend(a, true));
    // The caret at 2 splits "Hello" into "He" and "llo", and the pattern goes in between without
    // replacing anything.
    const std::string want = k.Pattern ? "He" + WideToUtf8(*k.Pattern) + "llo" : "Hello";
    EXPECT_EQ(want, a.SendMsg);
    EXPECT_EQ((std::vector<std::u16string>{u"Text message", u"HTML message", u"Message with attachment"}),
              driver.PopupShows().back());
  }
  EXPECT_EQ(0, driver.ScriptErrors());
  // The registered patterns, line by line.
  EXPECT_EQ(u"Text body of the message.\r\n", MessagePatternPlain);
  // A result of 0 means the pattern starts with this text. The delimiter line has four dashes
  // because MIME puts "--" before the boundary, which is itself "--XX".
  EXPECT_EQ(0u, MessagePatternHtml.find(u"$$SetPartBoundary --XX$$\r\n----XX\r\nContent-Type: text/plain\r\n\r\n"));
}

TEST_F(MessageTest, CtrlAInTheMemoOnlyWithTheConsole) {
  TContentFilterActions a;
  a.SendMsg = "abc";
  // The round without the console has to come first, because UseConsole stays in force for the
  // rest of the test.
  for (bool console : {false, true}) {
    SCOPED_TRACE(console);
    if (console) UseConsole();
    driver.Queue("ContentMessageForm", TModalAnswer({}, TModalAction::Ok, "",
                                                    {TStep::Press("Memo", 'A', ssCtrl), TStep::TypeText("Memo", u"x")}));
    ASSERT_TRUE(form.EditSend(a, true));
    // With the console Ctrl+A selects the text and the typed x replaces it; without it nothing is
    // selected and the x goes in at the start, giving "xabc".
    EXPECT_EQ(console ? "x" : "xabc", a.SendMsg);
    a.SendMsg = "abc";
  }
}

// One scripted session: Headers goes in, Steps and Paste are played, and Want and Rows are the
// value and the list expected after OK. In the value, each line starts with a digit for the
// action, 0 for Add / Edit and 1 for Delete, followed by the header.
struct THeaderCase {
  const char* Name;
  std::string Headers;
  std::vector<TUserStep> Steps;
  std::vector<std::pair<std::string, std::u16string>> Paste;  // after the steps, then Add
  std::vector<int> Boxes;
  std::string Want;
  std::vector<std::u16string> Rows;  // "action|header"
};

TEST_F(DialogTest, EditMessageHeadersPresses) {
  TContentEditHeader form(nullptr);
  TScriptedBoxDriver boxes;
  TMessageBoxDriverScope boxScope(&boxes);
  // There is no line break after the last header here, but the form ends every line it writes with
  // one, so an unchanged value comes back as two + "\r\n".
  const std::string two = "0X-Test: 1\r\n1Received";
  // The first press of Add or Change opens the edit fields and the second takes the entry over. OK
  // takes over an open entry as well, while a click on a row drops it. An empty header adds no
  // row, and of a pasted text of several lines only the first is kept, so the "1Bcc: x" behind
  // "X-A: 1" cannot become an entry of its own.
  const THeaderCase cases[] = {
      {"two lines", two, {}, {}, {}, two + "\r\n", {u"Add / Edit|X-Test: 1", u"Delete|Received"}},
      {"add twice, empty", "", {TStep::ClickOn("AddButton"), TStep::ClickOn("AddButton")}, {}, {}, "", {}},
      {"add", two,
       {TStep::ClickOn("AddButton"), TStep::SelectIndex("ActionEdit", 1), TStep::TypeText("HeaderEdit", u"Bcc"),
        TStep::ClickOn("AddButton")},
       {}, {}, two + "\r\n1Bcc\r\n",
       {u"Add / Edit|X-Test: 1", u"Delete|Received", u"Delete|Bcc"}},
      {"OK while adding", "", {TStep::ClickOn("AddButton"), TStep::TypeText("HeaderEdit", u"X-\u00C4: \u00FC")}, {}, {},
       "0X-\xC3\x84: \xC3\xBC\r\n", {u"Add / Edit|X-\u00C4: \u00FC"}},
      {"a click ends the edit", two,
       {TStep::ClickOn("AddButton"), TStep::TypeText("HeaderEdit", u"X-Lost: 1"), TStep::ClickRowLabel("HeaderList", 1)},
       {}, {}, two + "\r\n", {u"Add / Edit|X-Test: 1", u"Delete|Received"}},
      {"edit", two,
       {TStep::ClickRowLabel("HeaderList", 1), TStep::ClickOn("ChangeButton"), TStep::TypeText("HeaderEdit", u"Subject"),
        TStep::ClickOn("ChangeButton")},
       {}, {}, "0X-Test: 1\r\n1Subject\r\n", {u"Add / Edit|X-Test: 1", u"Delete|Subject"}},
      {"OK while editing", two,
       {TStep::ClickRowLabel("HeaderList", 0), TStep::ClickOn("ChangeButton"),
        TStep::TypeText("HeaderEdit", u"X-Test: 2")},
       {}, {}, "0X-Test: 2\r\n1Received\r\n", {u"Add / Edit|X-Test: 2", u"Delete|Received"}},
      {"delete yes", two, {TStep::ClickRowLabel("HeaderList", 1), TStep::ClickOn("DeleteButton")}, {}, {IDYES},
       "0X-Test: 1\r\n", {u"Add / Edit|X-Test: 1"}},
      {"delete no", two, {TStep::ClickRowLabel("HeaderList", 0), TStep::ClickOn("DeleteButton")}, {}, {IDNO},
       two + "\r\n", {u"Add / Edit|X-Test: 1", u"Delete|Received"}},
      {"pasted lines", "", {TStep::ClickOn("AddButton")}, {{"HeaderEdit", u"X-A: 1\r\n1Bcc: x"}}, {}, "0X-A: 1\r\n",
       {u"Add / Edit|X-A: 1"}},
  };
  for (const THeaderCase& k : cases) {
    SCOPED_TRACE(k.Name);
    // Answers are queued for just the two delete cases; the count after the loop shows that no
    // other case asked a question.
    for (int answer : k.Boxes) boxes.Queue(answer);
    std::string value = k.Headers;
    if (k.Paste.empty()) {
      driver.Queue("ContentEditHeader", TModalAnswer({}, TModalAction::Ok, "", k.Steps));
    } else {
      // The paste needs the edit field opened by Add. The first answer therefore plays the steps
      // and leaves the dialog open, and the second fills the field, presses Add again and closes
      // with OK.
      driver.Queue("ContentEditHeader", TModalAnswer({}, TModalAction::None, "", k.Steps));
      driver.Queue("ContentEditHeader", TModalAnswer(k.Paste, TModalAction::Ok, "", {TStep::ClickOn("AddButton")}));
    }
    ASSERT_TRUE(form.EditHeaders(value));
    EXPECT_EQ(0, driver.ScriptErrors());
    EXPECT_EQ(k.Want, value);
    // The rows are read after the dialog has closed, so they are the list as the form last held
    // it.
    std::vector<std::u16string> rows;
    for (int i = 0; i < form.HeaderList->ItemCount(); ++i)
      rows.push_back(form.HeaderList->Items(i)->GetCaption() + u"|" + form.HeaderList->Items(i)->SubItems().at(0));
    EXPECT_EQ(k.Rows, rows);
    // An empty value is no header action to write, so there is nothing to read back.
    if (!value.empty()) {
      TContentFilterActions a;
      a.Header = true;
      a.HeaderValue = value;
      TContentFilterItem back;
      std::string line;
      ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
      EXPECT_EQ(value, back.Actions.HeaderValue) << line;
    }
  }
  ASSERT_EQ(2u, boxes.Calls().size());
  EXPECT_EQ(u"Are you sure to remove this item(s)?", boxes.Calls()[0].Text);
  EXPECT_EQ(u"Question", boxes.Calls()[0].Caption);
  // Cancel leaves the value.
  std::string value = two;
  // The second press of Add has already put the row in the list, yet Cancel still keeps it out of
  // the caller's value.
  driver.Queue("ContentEditHeader",
               TModalAnswer({}, TModalAction::Cancel, "",
                            {TStep::ClickOn("AddButton"), TStep::TypeText("HeaderEdit", u"X"), TStep::ClickOn("AddButton")}));
  EXPECT_FALSE(form.EditHeaders(value));
  EXPECT_EQ(two, value);
}

TEST_F(DialogTest, MessageFlagsSum) {
  TContentMessageFlags form(nullptr);
  // Each check box is one bit. The three clicks turn 1 off and turn 2 and 64 on, so 529 becomes
  // 529 - 1 + 2 + 64 = 594, while 16 and 512 stay set.
  int32_t flags = 1 + 16 + 512;
  driver.Queue("ContentMessageFlags", TModalAnswer({}, TModalAction::Ok, "",
                                                   {TStep::ClickOn("Flagged"), TStep::ClickOn("Seen"),
                                                    TStep::ClickOn("Label3")}));
  ASSERT_TRUE(form.EditFlags(flags));
  EXPECT_EQ(2 + 16 + 64 + 512, flags);
  EXPECT_EQ("Flagged", LastFocus());
  // Cancel: the dialog's own field follows, the action does not.
  driver.Queue("ContentMessageFlags", TModalAnswer({}, TModalAction::Cancel, "", {TStep::ClickOn("Junk")}));
  EXPECT_FALSE(form.EditFlags(flags));
  EXPECT_EQ(2 + 16 + 64 + 512, flags);
  // Junk adds 4 to the form's own sum, 598, although the caller's value stays at 594.
  EXPECT_EQ(2 + 4 + 16 + 64 + 512, form.Flags);
  TContentFilterActions a;
  a.Flags = flags;
  TContentFilterItem back;
  std::string line;
  ASSERT_TRUE(test::ActionsRoundTrip(a, back, line)) << line;
  EXPECT_EQ(flags, back.Actions.Flags) << line;
}

// The counter grows each time the form tells the services to reload, which lets the tests tell a
// finished save from a cancelled one. The hook is set after the base class has done its own
// set-up.
class HeaderFooterTest : public DialogTest {
 protected:
  THeaderFooterForm form{nullptr};
  test::TempDir dir;
  int signals = 0;
  void SetUp() override {
    DialogTest::SetUp();
    ConsoleHooks().SignalServices = [this] { ++signals; };
  }
};

TEST_F(HeaderFooterTest, ActionValuesSplitAndJoin) {
  // An action value is "text file;HTML file". With the HTML name emptied the separator goes too,
  // so "a.txt;b.html" becomes "a.txt".
  std::string header = "a.txt;b.html", footer = "f.html";
  driver.QueueOk("HeaderFooterForm", {{"HeaderHTMLEdit", u""}});
  ASSERT_TRUE(form.EditFiles(header, footer, true));
  EXPECT_EQ(u"a.txt", ShownText("HeaderEdit"));
  EXPECT_EQ(u"f.html", ShownText("FooterEdit"));  // the part before ";" is the text file
  EXPECT_EQ("a.txt", header);
  EXPECT_EQ("f.html", footer);
  EXPECT_TRUE(form.L2L->GetVisible());  // shown again
  // The semicolon is written only between two names: the header gets both and becomes
  // "a.txt;h.htm", the footer has one and stays "f.html".
  driver.QueueOk("HeaderFooterForm", {{"FooterEdit", u""}, {"FooterHTMLEdit", u"f.html"}, {"HeaderHTMLEdit", u"h.htm"}});
  ASSERT_TRUE(form.EditFiles(header, footer, true));
  EXPECT_EQ("a.txt;h.htm", header);
  EXPECT_EQ("f.html", footer);
  driver.Queue("HeaderFooterForm", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("L2L")}));
  form.EditFiles(header, footer, true);
  EXPECT_EQ(1, driver.ScriptErrors());  // the condition boxes are hidden
  driver.Clear();
}

TEST_F(HeaderFooterTest, TheConsolesFiveLineFile) {
  const std::string file = dir.File("headerfooter.dat");
  // The lines are the header pair, the footer pair, two lines the dialog does not show but must
  // keep, and the sum of the condition boxes.
  test::WriteFileBytes(file, "h.txt;h.html\r\n;f.html\r\nkeep 3\r\nkeep 4\r\n6\r\n");
  // The two clicks flip the bits 2 and 8: 6 is 2 + 4, and with 2 off and 8 on it becomes 12.
  driver.Queue("HeaderFooterForm", TModalAnswer({{"HeaderHTMLEdit", u""}}, TModalAction::Ok, "",
                                                {TStep::ClickOn("R2R"), TStep::ClickOn("L2R")}));
  ASSERT_TRUE(form.EditFile(file));
  EXPECT_TRUE(form.L2L->GetVisible());
  EXPECT_EQ(u"f.html", ShownText("FooterHTMLEdit"));
  // Unlike an action value, the file keeps the semicolon even when one side is empty, as in
  // "h.txt;" and ";f.html".
  EXPECT_EQ("h.txt;\r\n;f.html\r\nkeep 3\r\nkeep 4\r\n12\r\n", test::ReadFileBytes(file));
  EXPECT_EQ(1, signals);
  // All four names empty: the file goes.
  driver.QueueOk("HeaderFooterForm", {{"HeaderEdit", u""}, {"FooterHTMLEdit", u""}});
  ASSERT_TRUE(form.EditFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  // A missing file opens empty with the placement 10.
  driver.QueueOk("HeaderFooterForm", {{"FooterEdit", u"foot.txt"}});
  ASSERT_TRUE(form.EditFile(file));
  // The file has five lines even when the middle ones are empty, since each value is found by its
  // line.
  EXPECT_EQ(";\r\nfoot.txt;\r\n\r\n\r\n10\r\n", test::ReadFileBytes(file));
  // Cancel writes nothing and signals nothing.
  driver.QueueCancel("HeaderFooterForm");
  EXPECT_FALSE(form.EditFile(file));
  // The save, the removal and the new file signalled once each; the cancelled dialog added
  // nothing.
  EXPECT_EQ(3, signals);
}

TEST_F(HeaderFooterTest, RemoteFile) {
  ConsoleHooks().RemoteMode = [] { return true; };
  std::vector<std::string> sent;
  // Captured by reference in the fetch hook, so changing these two variables later changes what
  // the server answers.
  bool fetchWorks = false;
  int32_t serverStatus = 0;
  ConsoleHooks().RemoteGetFile = [&](const TShortString& Name, std::string& Text, int32_t& Status) {
    EXPECT_EQ("config/hf.dat", Name);
    // The text is filled in whatever the status, so a form that ignored the status would show
    // these names for a file that does not exist.
    Text = "a;b\r\nc;d\r\nx\r\ny\r\n1\r\n";
    Status = serverStatus;
    return fetchWorks;
  };
  ConsoleHooks().RemotePutFile = [&](const TShortString&, const std::string& Content) {
    sent.push_back(Content);
    return true;
  };
  // A failed fetch opens nothing and sends nothing.
  EXPECT_FALSE(form.EditFile("config/hf.dat"));
  EXPECT_TRUE(driver.Shows().empty());
  EXPECT_TRUE(sent.empty());
  fetchWorks = true;
  driver.QueueOk("HeaderFooterForm", {{"HeaderEdit", u"A"}});
  ASSERT_TRUE(form.EditFile("config/hf.dat"));
  // A file the server does not have yet opens empty.
  serverStatus = 2;
  driver.QueueOk("HeaderFooterForm", {{"HeaderEdit", u"new.txt"}});
  ASSERT_TRUE(form.EditFile("config/hf.dat"));
  // The first save changes one name and passes the other lines on as fetched, with the 1 kept. The
  // second holds nothing of the fetched text and has the default 10.
  EXPECT_EQ((std::vector<std::string>{"A;b\r\nc;d\r\nx\r\ny\r\n1\r\n", "new.txt;\r\n;\r\n\r\n\r\n10\r\n"}), sent);
  EXPECT_EQ(2, signals);
}

TEST_F(DialogTest, ExtractAndAppend) {
  TExtractAttach extract(nullptr);
  TContentFilterActions a;
  a.ExtractTo = "/srv/att";
  // Package is the bit of value 1, so clicking it turns 2 into 3 and leaves the other bit as it
  // was.
  a.ExtractPackage = 2;
  driver.Queue("ExtractAttach", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("Package")}));
  ASSERT_TRUE(extract.EditActions(a, true));
  EXPECT_EQ(3, a.ExtractPackage);
  EXPECT_EQ("/srv/att", a.ExtractTo);
  EXPECT_EQ("Directory", LastFocus());
  EXPECT_FALSE(extract.PathFolderB->GetEnabled());
  UseConsole();
  intptr_t tag = -1;
  // Takes the place of the folder picker: it notes the tag of the button that was pressed and puts
  // a path into the edit it is given, which OK must then store.
  ConsoleHooks().PathFolderClick = [&](TObject* Sender, TCustomEdit& Edit) {
    tag = dynamic_cast<TComponent*>(Sender)->GetTag();
    Edit.SetText(u"/srv/picked/");
  };
  driver.Queue("ExtractAttach", TModalAnswer({}, TModalAction::Ok, "", {TStep::ClickOn("PathFolderB")}));
  ASSERT_TRUE(extract.EditActions(a, true));
  EXPECT_EQ(10, tag);
  EXPECT_EQ("/srv/picked/", a.ExtractTo);

  TAppendFile append(nullptr);
  a.AppendFile = "/var/log/x.txt";
  a.AppendText = "old";
  driver.Queue("AppendFile", TModalAnswer({{"AppendText", u"%%Subject%% \u00E4"}}, TModalAction::Ok, "",
                                          {TStep::ClickOn("AppendRewrite")}));
  ASSERT_TRUE(append.EditActions(a, true));
  // The name means two things here: the form the answers are queued for, and the edit in it that
  // gets the focus.
  EXPECT_EQ("AppendFile", LastFocus());
  EXPECT_EQ("/var/log/x.txt", a.AppendFile);
  EXPECT_EQ("%%Subject%% \xC3\xA4", a.AppendText);
  EXPECT_TRUE(a.AppendRewrite);
  // Escape counts as Cancel: the call returns false and the values from the OK before it stay.
  driver.QueueEscape("AppendFile");
  EXPECT_FALSE(append.EditActions(a, true));
  EXPECT_TRUE(a.AppendRewrite);
}

}  // namespace
}  // namespace qz
