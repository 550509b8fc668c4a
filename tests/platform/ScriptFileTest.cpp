// The script-file driver played against a small program run in-process: the
// main loop, a message box and a modal form take their moves from a script
// file; the journal tells what the user saw; Halt ends the run through a
// halt handler that throws. Also the shell's journal of opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/forms/Forms.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/RichEdit.h"
#include "platform/forms/ScriptFile.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Shell.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// What the test halt handler throws: not a std::exception, so that the main
// loop does not take it for an error of a handler.
struct THalted {
  // The argument of Halt. The runs here give 0 for the Quit button, 98 for a failed script and 7
  // for a direct call.
  int Code;
};

// Builds a control that belongs to owner and shows inside parent; the two may differ, as they do
// for Inner below. The returned pointer is only for wiring up the control: the owner frees it, so
// the caller must not delete it.
template <class T>
T* Make(TComponent* owner, const std::string& name, TWinControl* parent, const std::u16string& text = u"") {
  auto* c = new T(owner);
  c->SetName(name);
  c->SetParent(parent);
  c->SetText(text);
  return c;
}

// Asks for a folder: an edit, OK and Cancel.
class TAskForm : public TForm {
 public:
  // OK and Cancel carry modal results, so a click on either ends ShowModal without a handler.
  // SetCancel ties the Escape key to the Cancel button, which is why the script move "escape"
  // gives mrCancel as well.
  explicit TAskForm(TComponent* owner) : TForm(owner) {
    SetName("AskForm");
    SetCaption(u"Folder");
    Folder = Make<TEdit>(this, "Folder", this);
    Make<TButton>(this, "OKButton", this, u"OK")->SetModalResult(mrOk);
    auto* cancel = Make<TButton>(this, "CancelButton", this, u"Cancel");
    cancel->SetModalResult(mrCancel);
    cancel->SetCancel(true);
  }
  TEdit* Folder;
};

// The program's main form: Go asks a question and then for a folder, which
// goes into Info; Quit halts with 0. Hidden and Off cannot be reached; the
// panel is hidden, and so is its edit.
class TMainForm : public TForm {
 public:
  // The order in which the controls are made is the order in which the journal lists them, so a
  // control added or moved here also changes IdleLines.
  explicit TMainForm(TComponent* owner) : TForm(owner) {
    SetName("MainForm");
    SetCaption(u"Setup \"QZ\"");
    NameEdit = Make<TEdit>(this, "NameEdit", this);
    PassEdit = Make<TEdit>(this, "PassEdit", this);
    // With a password character set, the journal shows asterisks for this edit, while GetText
    // still returns the real text.
    PassEdit->SetPasswordChar(u'*');
    Choice = Make<TComboBox>(this, "Choice", this);
    Choice->AddItem(u"first");
    Choice->AddItem(u"second");
    Info = Make<TLabel>(this, "Info", this, u"Ready");
    auto* go = Make<TButton>(this, "Go", this, u"&Go");
    // Box and form both run inside this one click, so the script lines that answer them are used
    // up before the main loop is idle again. Any answer but yes returns early and leaves AskResult
    // at -1.
    go->OnClick = [this](TObject*) {
      if (MessageBoxUtf8(Handle(), "Install now?", "Setup", MB_YESNO | MB_ICONQUESTION) != IDYES) return;
      // On the stack and without an owner, so the form is also destroyed when THalted is thrown
      // out of ShowModal.
      TAskForm ask(nullptr);
      AskResult = ask.ShowModal();
      // Info changes only after OK; after Cancel it keeps its old text.
      if (AskResult == mrOk) Info->SetText(ask.Folder->GetText());
    };
    Make<TButton>(this, "Hidden", this, u"Hidden")->SetVisible(false);
    Make<TButton>(this, "Off", this, u"Off")->SetEnabled(false);
    auto* panel = Make<TGroupBox>(this, "Panel", this);
    panel->SetVisible(false);
    // Owned by the form but placed in the panel. A script line for Inner therefore finds the
    // control by name and fails because it is not visible, not because it is unknown.
    Make<TEdit>(this, "Inner", panel);
    // With the test's handler in place, Halt throws THalted from here through the click and the
    // main loop up to Play.
    Make<TButton>(this, "Quit", this, u"Quit")->OnClick = [](TObject*) { Halt(0); };
  }
  TEdit* NameEdit;
  TEdit* PassEdit;
  TComboBox* Choice;
  TLabel* Info;
  // Stays -1 until ShowModal has returned, so it also shows that the form was never reached or
  // that a halt cut it short.
  int AskResult = -1;
};

// Splits at \n only. A final newline adds no empty entry: "a\nb\n" gives two lines, and an empty
// text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ScriptFile : public ::testing::Test {
 protected:
  // Besides the framework, the tests that loop over cases call this by hand, so it must set
  // everything a run needs, even right after TearDown.
  void SetUp() override {
    setenv("QZ_ROOT", Dir.Path().c_str(), 1);
    setenv("QZ_FORMS_JOURNAL", Dir.File("journal.txt").c_str(), 1);
    unsetenv("QZ_SHELL_JOURNAL");
    // Throwing lets the test go on after Halt and look at the forms. The handler must be in place
    // before Install, because an unreadable script already halts there, and the driver passes a
    // halt on to the handler it finds.
    SetHaltHandler([](int code) { throw THalted{code}; });
  }
  void TearDown() override {
    // The driver goes first, while the halt handler and the application it works with are still
    // there. InstallsOnlyWithAScript has already uninstalled it by this point, so a second call
    // must do no harm.
    UninstallScriptDriver();
    SetHaltHandler({});
    // Takes the form out of its role as main form before the application that owns it is shut
    // down.
    Application().SetMainForm(nullptr);
    DoneApplication();
    unsetenv("QZ_FORMS_SCRIPT");
    unsetenv("QZ_FORMS_JOURNAL");
    unsetenv("QZ_SHELL_JOURNAL");
    ClearShellExecuteCalls();
  }

  // Sets the script variable before the driver is installed, since the driver finds its script
  // through the environment. It returns void because ASSERT_TRUE can only be used in a void
  // function.
  void Install(const std::string& script) {
    test::WriteFileBytes(Dir.File("script.txt"), script);
    setenv("QZ_FORMS_SCRIPT", Dir.File("script.txt").c_str(), 1);
    ASSERT_TRUE(InstallScriptFromEnvironment());
  }

  // Plays the script on a fresh main form; the code Halt was called with (-1: none).
  int Play(const std::string& script) {
    // A new form for each run, so no text or selection carries over from an earlier case. The
    // application owns it, which keeps it alive after the halt has unwound Run, and the tests can
    // still read its controls.
    Main = new TMainForm(&Application());
    Application().SetMainForm(Main);
    Install(script);
    try {
      Application().Run();
    } catch (const THalted& halted) {
      return halted.Code;
    }
    // Reached only when Run returns by itself, without a Halt.
    return -1;
  }

  // Reads the file anew on each call, so call it after the run whose lines are wanted. Installing
  // a driver starts the file afresh; a looped test therefore sees only the lines of its current
  // case.
  std::vector<std::string> Journal() const { return Lines(test::ReadFileBytes(Dir.File("journal.txt"))); }

  test::TempDir Dir;
  // Set by Play and owned by the application. Read it before TearDown, and not in tests that show
  // a form without Play.
  TMainForm* Main = nullptr;
};

// The main form as the idle loop journals it, with the texts given.
std::vector<std::string> IdleLines(const std::string& name, const std::string& info) {
  // Eight lines, with the form first. Hidden, Panel and Inner are absent because they are not
  // visible, while Off is listed with enabled=0. The six asterisks stand for "secret", so the
  // password line fits only after that text has been set.
  return {"idle MainForm caption=\"Setup \\\"QZ\\\"\"",
          "control NameEdit TEdit enabled=1 text=\"" + name + "\"",
          "control PassEdit TEdit enabled=1 text=\"******\"",
          "control Choice TComboBox enabled=1 text=\"\"",
          "control Info TLabel enabled=1 text=\"" + info + "\"",
          "control Go TButton enabled=1 text=\"&Go\"",
          "control Off TButton enabled=0 text=\"Off\"",
          "control Quit TButton enabled=1 text=\"Quit\""};
}

TEST_F(ScriptFile, PlaysTheUserThroughMainLoopBoxAndModalForm) {
  // The script also covers the reading of lines: the comment and the blank line are skipped, a \r
  // before the line end is dropped, and blanks inside a text are kept. The last line names the
  // form by its class instead of its name, and both work.
  const int played = Play(
      "# a whole run\n"
      "\n"
      "MainForm set PassEdit secret\r\n"
      "MainForm set NameEdit Ann\n"
      "MainForm click Go\n"
      "box yes\n"
      "AskForm set Folder /opt/q z\n"
      "AskForm ok\n"
      "TMainForm click Quit\n");
  EXPECT_EQ(0, played);
  EXPECT_EQ(u"Ann", Main->NameEdit->GetText());
  EXPECT_EQ(u"secret", Main->PassEdit->GetText());
  EXPECT_EQ(u"/opt/q z", Main->Info->GetText());
  EXPECT_EQ(mrOk, Main->AskResult);

  std::vector<std::string> want;
  auto add = [&want](std::vector<std::string> lines) { want.insert(want.end(), lines.begin(), lines.end()); };
  // The loop journals its state before it takes a move, so the first listing still has an empty
  // password, unlike the one IdleLines gives.
  std::vector<std::string> idle = IdleLines("", "Ready");
  idle[2] = "control PassEdit TEdit enabled=1 text=\"\"";
  add(idle);
  add({"play MainForm set PassEdit secret"});
  add(IdleLines("", "Ready"));
  add({"play MainForm set NameEdit Ann"});
  add(IdleLines("Ann", "Ready"));
  // No idle listing comes between these lines, because the click on Go has not returned yet. The
  // box answer has no play line of its own; it appears as answer=yes. The style 0x24 is MB_YESNO
  // (0x4) with MB_ICONQUESTION (0x20).
  add({"play MainForm click Go",
       "box caption=\"Setup\" text=\"Install now?\" style=0x24 answer=yes",
       "show TAskForm AskForm caption=\"Folder\"",
       "play AskForm set Folder /opt/q z",
       "play AskForm ok",
       "ended AskForm result=1"});
  add(IdleLines("Ann", "/opt/q z"));
  add({"play TMainForm click Quit", "halt 0"});
  EXPECT_EQ(want, Journal());
}

// Each way a script can go wrong ends the run with 98 after a fail line that
// gives the reason and the forms' state; nothing is journaled after the halt.
TEST_F(ScriptFile, FailuresHaltWith98) {
  // Reason is compared as a prefix, because the state of the forms follows it on the same line.
  // The script line is quoted with its backslashes doubled, as the unknown escape case shows.
  const struct {
    const char* Name;
    const char* Script;
    const char* Reason;  // the fail line starts with "fail " and this
  } cases[] = {
      {"box line at idle", "box yes\n", "line 1 \"box yes\" answers a message box, but none is shown"},
      {"form line at a box", "MainForm click Go\nMainForm click Quit\n",
       "line 2 \"MainForm click Quit\" is for form MainForm, but a message box is shown: caption=\"Setup\" "
       "text=\"Install now?\" style=0x24"},
      {"other form while modal", "MainForm click Go\nbox yes\nMainForm click Quit\n",
       "line 3 \"MainForm click Quit\" is for form MainForm, but form TAskForm AskForm is shown modally"},
      {"box line while modal", "MainForm click Go\nbox yes\nbox no\n",
       "line 3 \"box no\" answers a message box, but form TAskForm AskForm is shown modally"},
      {"unknown control", "MainForm click Nothing\n",
       "line 1 \"MainForm click Nothing\": form TMainForm MainForm has no control Nothing"},
      {"disabled control", "MainForm click Off\n",
       "line 1 \"MainForm click Off\": control Off is not visible and enabled"},
      {"hidden control", "MainForm click Hidden\n",
       "line 1 \"MainForm click Hidden\": control Hidden is not visible and enabled"},
      {"control in a hidden panel", "MainForm set Inner x\n",
       "line 1 \"MainForm set Inner x\": control Inner is not visible and enabled"},
      {"unknown form", "Nowhere click Go\n", "line 1 \"Nowhere click Go\": no form Nowhere"},
      {"unknown move", "MainForm hover Go\n", "line 1 \"MainForm hover Go\": unknown move \"hover\""},
      {"press without a position", "MainForm press Go\n",
       "line 1 \"MainForm press Go\": a position must be a number"},
      {"tick without an index", "MainForm tick Choice x\n",
       "line 1 \"MainForm tick Choice x\": an index must be a number"},
      {"unknown held key", "MainForm click Go meta\n",
       "line 1 \"MainForm click Go meta\": unexpected \"meta\" (ctrl, alt, shift may follow)"},
      {"nothing to tick", "MainForm tick Go 0\n", "line 1 \"MainForm tick Go 0\": control Go has no check boxes"},
      {"press on no rich edit", "MainForm press Go 0\n",
       "line 1 \"MainForm press Go 0\": control Go is no rich edit"},
      {"nothing to select", "MainForm select Go 1\n",
       "line 1 \"MainForm select Go 1\": control Go has nothing to select"},
      {"index out of range", "MainForm select Choice 5\n",
       "line 1 \"MainForm select Choice 5\": control Choice did not take the move"},
      {"key not a number", "MainForm key - enter\n",
       "line 1 \"MainForm key - enter\": a key must be a virtual key number"},
      {"unknown answer word", "MainForm click Go\nbox maybe\n",
       "line 2 \"box maybe\": unknown box answer \"maybe\""},
      {"answer the box does not show", "MainForm click Go\nbox ok\n",
       "line 2 \"box ok\": the message box shows no ok button: caption=\"Setup\" text=\"Install now?\" "
       "style=0x24"},
      {"unknown escape", "MainForm set NameEdit C:\\Temp\n",
       "line 1 \"MainForm set NameEdit C:\\\\Temp\": unknown escape in text"},
      {"past the end at idle", "MainForm set NameEdit a\n",
       "the script ended while the program waits for the user"},
      {"past the end at a box", "MainForm click Go\n",
       "the script ended while a message box is shown: caption=\"Setup\" text=\"Install now?\" style=0x24"},
      {"past the end in a modal form", "MainForm click Go\nbox yes\nAskForm set Folder x\n",
       "the script ended while form TAskForm AskForm is shown modally"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(98, Play(c.Script));
    const std::vector<std::string> journal = Journal();
    // Needed before size() - 2 below: the size is unsigned and would wrap around for a journal of
    // fewer than two lines.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ("halt 98", journal.back());
    const std::string& fail = journal[journal.size() - 2];
    // Position 0 means that the line starts with the reason; a reason found further on fails too.
    EXPECT_EQ(0u, fail.find(std::string("fail ") + c.Reason)) << fail;
    // The state of the main form follows the reason.
    EXPECT_NE(std::string::npos, fail.find(" | form TMainForm MainForm caption=\"Setup \\\"QZ\\\"\" visible=1"))
        << fail;
    // Unlike the idle listing, the state on a fail line gives both visible and enabled for a
    // control.
    EXPECT_NE(std::string::npos, fail.find("Off TButton visible=1 enabled=0 text=\"Off\"")) << fail;
    // The framework resets the fixture only between tests, so each case does it by hand. The last
    // SetUp pairs with the framework's own TearDown, and so does the current one if an ASSERT
    // leaves the loop early.
    TearDown();
    SetUp();
  }
}

TEST_F(ScriptFile, FailureInModalFormShowsItsState) {
  // The third line succeeds and the fourth fails, so the state must show the text already set. The
  // modal form comes directly after the reason, ahead of the main form.
  EXPECT_EQ(98, Play("MainForm click Go\nbox yes\nAskForm set Folder /srv\nAskForm click Missing\n"));
  const std::vector<std::string> journal = Journal();
  ASSERT_GE(journal.size(), 2u);
  const std::string& fail = journal[journal.size() - 2];
  EXPECT_NE(std::string::npos, fail.find("has no control Missing | form TAskForm AskForm caption=\"Folder\" "
                                         "visible=1 focus=Folder {Folder TEdit visible=1 enabled=1 text=\"/srv\""))
      << fail;
  // The form's ending while the halt unwinds is not journaled: the process is over.
  EXPECT_EQ("halt 98", journal.back());
}

// The escapes of set and type lines, and how the journal quotes the text.
TEST_F(ScriptFile, TextEscapes) {
  const struct {
    // Played as a script of one line. A single blank ends the control's name and the rest is text,
    // so a second blank belongs to the text, as does one at the end. Without any text the edit is
    // emptied.
    const char* Line;
    std::u16string Text;
    const char* Journaled;  // the control line's text
  } cases[] = {
      {"MainForm set NameEdit a\\tb", u"a\tb", "a\tb"},
      {"MainForm set NameEdit two\\nlines", u"two\nlines", "two\\nlines"},
      {"MainForm set NameEdit C:\\\\Temp\\\\", u"C:\\Temp\\", "C:\\\\Temp\\\\"},
      {"MainForm set NameEdit  two  blanks ", u" two  blanks ", " two  blanks "},
      {"MainForm set NameEdit say \"hi\" \xc3\xa9", u"say \"hi\" \u00e9", "say \\\"hi\\\" \xc3\xa9"},
      {"MainForm set NameEdit", u"", ""},
      // Typed key by key: the one-line edit takes no tab character.
      {"MainForm type NameEdit x\\ty\\\\z", u"xy\\z", "xy\\\\z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // The 98 is expected here: the line itself succeeds, then the script runs out at the next
    // idle.
    EXPECT_EQ(98, Play(std::string(c.Line) + "\n"));
    EXPECT_EQ(c.Text, Main->NameEdit->GetText());
    const std::vector<std::string> journal = Journal();
    // The first listing fills entries 0 to 7, the move is entry 8, and the second listing begins
    // at 9, which puts NameEdit at 10. An index below moves whenever the main form gains or loses
    // a visible control.
    ASSERT_GE(journal.size(), 16u);
    EXPECT_EQ(std::string("play ") + c.Line, journal[8]);
    EXPECT_EQ(std::string("control NameEdit TEdit enabled=1 text=\"") + c.Journaled + "\"", journal[10]);
    TearDown();
    SetUp();
  }
}

// Typing, keys and selections reach the controls as a user's would.
TEST_F(ScriptFile, TypeKeyAndSelect) {
  // Key 8 is backspace and takes the c off "abc". Selection counts from 0, so index 1 is "second".
  EXPECT_EQ(0, Play("MainForm type NameEdit abc\n"
                    "MainForm key NameEdit 8\n"
                    "MainForm select Choice 1\n"
                    "MainForm click Quit\n"));
  EXPECT_EQ(u"ab", Main->NameEdit->GetText());
  EXPECT_EQ(1, Main->Choice->GetItemIndex());
  EXPECT_EQ(u"second", Main->Choice->GetText());
}

// The ways a user ends a modal form, and the result each gives.
// Ticks hit check boxes of check lists and list-view rows, a double click a
// row's label, a press a rich edit's character; each with the keys held.
class TPickForm : public TForm {
 public:
  // The handlers write down what they find while the event runs, since the held keys count only
  // for that one move. Ticks in Rows have no handler and leave no entry in Seen.
  explicit TPickForm(TComponent* owner) : TForm(owner) {
    SetName("PickForm");
    Checks = Make<TCheckListBox>(this, "Checks", this);
    Checks->AddItem(u"a");
    Checks->AddItem(u"b");
    Checks->OnClickCheck = [this](TObject*) { Seen.push_back("tick " + std::to_string(GetHeldKeys())); };
    Rows = Make<TListView>(this, "Rows", this);
    Rows->SetCheckboxes(true);
    Rows->AddItem();
    Rows->AddItem();
    Rows->OnDblClick = [this](TObject*) {
      Seen.push_back("dbl " + std::to_string(Rows->GetItemIndex()) + " " + std::to_string(GetHeldKeys()));
    };
    Text = Make<TRichEdit>(this, "Text", this, u"abc");
    Text->OnMouseDown = [this](TObject*, TMouseButton Button, TShiftState Shift, int, int) {
      Seen.push_back("press " + std::to_string(Text->GetSelStart()) + " " + std::to_string(Button) + " " +
                     std::to_string(Shift));
    };
    Make<TButton>(this, "OKButton", this, u"OK")->SetModalResult(mrOk);
    auto* extra = Make<TButton>(this, "Extra", this, u"Extra");
    extra->OnClick = [this](TObject*) { Seen.push_back("click " + std::to_string(GetHeldKeys())); };
  }
  TCheckListBox* Checks;
  TListView* Rows;
  TRichEdit* Text;
  // Entries in the order of the events, each ending with the held keys as a number.
  std::vector<std::string> Seen;
};

TEST_F(ScriptFile, TickDoubleClickPressAndHeldKeys) {
  // Shown without a main form: ShowModal takes its moves straight from the installed driver, and
  // the closing "ok" ends the form before the script can run out.
  Install("PickForm tick Checks 1 ctrl\nPickForm tick Rows 0\nPickForm dblclick Rows 1 shift\n"
          "PickForm press Text 2 right alt\nPickForm click Extra ctrl alt\nPickForm ok\n");
  TPickForm form(nullptr);
  EXPECT_EQ(mrOk, form.ShowModal());
  EXPECT_TRUE(form.Checks->GetChecked(1));
  EXPECT_TRUE(form.Rows->Items(0)->GetChecked());
  // Held keys add up: shift 1, alt 2, ctrl 4, so "ctrl alt" gives 6. In "press 0 1 2" the 1 is the
  // right button and the 2 is alt; the right press at character 2 leaves the selection start at 0.
  // The tick in Rows is checked through GetChecked above instead.
  EXPECT_EQ((std::vector<std::string>{"tick 4", "dbl 1 1", "press 0 1 2", "click 6"}), form.Seen);
  const std::vector<std::string> journal = Journal();
  EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(), "play PickForm press Text 2 right alt"));
}

TEST_F(ScriptFile, ModalFormEndings) {
  const struct {
    const char* Move;
    int Result;
  } cases[] = {{"ok", mrOk}, {"cancel", mrCancel}, {"escape", mrCancel}, {"close", mrCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Move);
    // A result of 0 also shows that the main loop went on after the modal form ended, since Quit
    // is clicked there.
    EXPECT_EQ(0, Play(std::string("MainForm click Go\nbox yes\nTAskForm ") + c.Move + "\nMainForm click Quit\n"));
    EXPECT_EQ(c.Result, Main->AskResult);
    const std::vector<std::string> journal = Journal();
    EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(),
                                       "ended AskForm result=" + std::to_string(c.Result)));
    TearDown();
    SetUp();
  }
}

TEST_F(ScriptFile, BoxAskedFromAnotherThreadIsAnsweredFromTheScript) {
  Install("box no\nbox retry\n");
  int first = 0;
  // The main thread waits in join and runs no loop, so the box has to be answered on the worker
  // itself. The join also makes first ready to read and fixes which thread takes which script
  // line.
  std::thread worker([&first] { first = MessageBoxUtf8(nullptr, "Continue?", "Worker", MB_YESNO); });
  worker.join();
  EXPECT_EQ(IDNO, first);
  EXPECT_EQ(IDRETRY, MessageBoxUtf8(nullptr, "Locked", "Main", MB_RETRYCANCEL | MB_ICONWARNING));
  // No idle lines, as no main loop runs. The style 0x35 is MB_RETRYCANCEL (0x5) with
  // MB_ICONWARNING (0x30).
  EXPECT_EQ((std::vector<std::string>{"box caption=\"Worker\" text=\"Continue?\" style=0x4 answer=no",
                                      "box caption=\"Main\" text=\"Locked\" style=0x35 answer=retry"}),
            Journal());
}

TEST_F(ScriptFile, InstallsOnlyWithAScript) {
  // Without the variable, installing does nothing and returns false; a variable that names an
  // unreadable file is an error and halts.
  unsetenv("QZ_FORMS_SCRIPT");
  EXPECT_FALSE(InstallScriptFromEnvironment());
  EXPECT_EQ(nullptr, GetModalDriver());

  setenv("QZ_FORMS_SCRIPT", Dir.File("missing.txt").c_str(), 1);
  try {
    InstallScriptFromEnvironment();
    ADD_FAILURE() << "no halt";
  } catch (const THalted& halted) {
    EXPECT_EQ(98, halted.Code);
  }
  // The halt came before a driver was set, so none is left behind.
  EXPECT_EQ(nullptr, GetModalDriver());
  EXPECT_EQ((std::vector<std::string>{"fail cannot read the script " + Dir.File("missing.txt"), "halt 98"}),
            Journal());

  // Installed once; the earlier halt handler still runs after the driver's.
  Install("box ok\n");
  EXPECT_TRUE(InstallScriptFromEnvironment());
  EXPECT_NE(nullptr, GetModalDriver());
  try {
    Halt(7);
  } catch (const THalted& halted) {
    EXPECT_EQ(7, halted.Code);
  }
  // The two lines of the failed attempt are gone because the successful installation started the
  // journal afresh.
  EXPECT_EQ((std::vector<std::string>{"halt 7"}), Journal());
  UninstallScriptDriver();
  EXPECT_EQ(nullptr, GetModalDriver());
}

TEST_F(ScriptFile, ShellJournalRecordsEveryOpen) {
  const std::string journal = Dir.File("shell.txt");
  setenv("QZ_SHELL_JOURNAL", journal.c_str(), 1);
  test::WriteFileBytes(journal, "open earlier line\n");  // appended to, never truncated
  test::WriteFileBytes(Dir.File("read me.txt"), "x");
  // Both calls are recorded, the one that succeeds (42) and the one that fails (31). Quotes inside
  // a parameter are escaped, so each field can still be told apart.
  EXPECT_EQ(ShellExecuteDone, ShellExecute(nullptr, "open", Dir.File("read me.txt"), "-a \"b\"", Dir.Path(), 1));
  EXPECT_EQ(SE_ERR_NOASSOC, ShellExecute(nullptr, "print", "", "", "", 0));
  EXPECT_EQ((std::vector<std::string>{"open earlier line",
                                      "open op=\"open\" file=\"" + Dir.File("read me.txt") +
                                          "\" params=\"-a \\\"b\\\"\" dir=\"" + Dir.Path() + "\" show=1 result=42",
                                      "open op=\"print\" file=\"\" params=\"\" dir=\"\" show=0 result=31"}),
            Lines(test::ReadFileBytes(journal)));

  // The variable is looked up at each call, so removing it stops the recording at once: the count
  // stays at the one earlier line plus two opens.
  unsetenv("QZ_SHELL_JOURNAL");
  ShellExecute(nullptr, "open", "https://example.invalid/", "", "", 1);
  EXPECT_EQ(3u, Lines(test::ReadFileBytes(journal)).size());
}

}  // namespace
}  // namespace qz::platform
