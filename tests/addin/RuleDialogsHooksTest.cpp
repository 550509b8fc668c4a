// The rules editor's value dialogs in the add-in, after InstallAddinHooks
// alone (no server start-up): the 18 dialogs the start-up creates by class
// are the real ones and gw.lng carries them (read by Python's minidom); the
// Select Folder dialog stores a typed "INBOX/Sent" as "inbox/Sent" (the
// hooks bind the regular-expression library) with no account store read;
// the date buttons reach the shell's date dialog; the unload frees the
// message dialog.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DialogTestSupport.h"
#include "addin/AddinHooksUnit.h"
#include "addin/DateFormUnit.h"
#include "addin/TranslateUnit.h"
#include "addin/uAddin.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/forms/FormFactory.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/CodePage.h"
#include "server/rules/editor/RuleDialogsUnit.h"

namespace qz {
namespace {

using namespace platform;

// Class names as CreateFormByClass expects them. A dialog added to the start-up has to be added
// here by hand to be covered.
const char* const kDialogs[] = {
    "TContentExecutableForm", "TContentBool",         "TContentSize",         "TContentHeader",
    "TContentEditHeader",     "TContentMessageForm",  "TSenderRecipientForm", "THeaderFooterForm",
    "TContentActionForm",     "TAppendFile",          "TRFC822ViolationForm", "TExtractAttach",
    "TContentAVForm",         "TContentTimeForm",     "TInputFieldsForm",     "TContentMoveToFolderForm",
    "TContentPriorityForm",   "TContentMessageFlags"};

using RuleDialogsInAddin = test::DialogFixture;

TEST_F(RuleDialogsInAddin, StartUpCreatesTheRealDialogsAndTheLanguageFileCarriesThem) {
  InstallAddinHooks();
  // The owner of every form created below; it frees them at the end of the test, so the raw
  // pointers need no delete.
  TComponent app(nullptr);
  for (const char* name : kDialogs) {
    TForm* form = CreateFormByClass(name, &app);
    EXPECT_EQ(name, form->ClassName());
    // The class name alone would not prove that the form is a working dialog; the cast shows that
    // it derives from the rule dialogs' common base.
    EXPECT_NE(nullptr, dynamic_cast<TRuleDialog*>(form)) << name;
    // The form's name is derived from its class, as in "ContentMoveToFolderForm" for
    // TContentMoveToFolderForm. The test driver finds dialogs by that name, so a mismatch would
    // leave queued answers unused.
    EXPECT_EQ(FormNameOfClass(name), form->GetName());
  }
  const std::string file = FRoot.File("gw.lng");
  // The export works from the forms owned by app, so all of them must have been created by now.
  ASSERT_TRUE(ExportLanguageFile(file, &app, false, "", "<?lang version=\"9.3.2\"?>\r\n"));
  // The script gets the file's path on standard input and prints one line for each form,
  // "ID|caption", and one for each control, "form.control|class|caption". It writes UTF-8 bytes
  // itself, so the result does not depend on the locale.
  const std::string listed = test::RunPython(
      "import sys, xml.dom.minidom as M\n"
      "d = M.parse(sys.stdin.readline().strip())\n"
      "out = []\n"
      "for f in d.getElementsByTagName('FORM'):\n"
      "    out.append('%s|%s' % (f.getAttribute('ID'), f.getAttribute('CAPTION')))\n"
      "    for i in f.getElementsByTagName('ITEM'):\n"
      "        out.append('%s.%s|%s|%s' % (f.getAttribute('ID'), i.getAttribute('ID'), i.getAttribute('CLASS'),\n"
      "                                    i.getAttribute('CAPTION')))\n"
      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('utf-8'))\n",
      file + "\n");
  std::set<std::string> lines;
  // Only text ended by a line feed is taken, which is why the script adds one after the last line.
  // For "a\nb\n" the ends are found at 1 and 3, giving "a" and "b", and the search from 4 stops
  // the loop.
  for (size_t b = 0, e; (e = listed.find('\n', b)) != std::string::npos; b = e + 1) lines.insert(listed.substr(b, e - b));
  // A selection, not the full contents: each line must occur exactly as written, while further
  // controls in the file are ignored. Forms appear under their class names and control classes in
  // lower case.
  const char* expected[] = {
      "TContentExecutableForm|Executable",
      "TContentExecutableForm.ExecLabel|ttntlabel|Executable:",
      "TContentExecutableForm.ApplicationButton|ttntbutton|...",
      "TContentBool|And/Or",
      "TContentBool.AndRadio|ttntradiobutton|AND (All conditions must be true)",
      "TContentSize|Message Size",
      "TContentSize.SizeLabel|ttntlabel|Message size:",
      "TContentSize.ThanLabel|ttntlabel|than",
      "TContentHeader|String Condition",
      "TContentHeader.FuncLabel|ttntlabel|Function:",
      "TContentHeader.NotBox|ttntcheckbox|NOT",
      "TContentHeader.CaseSensitive|ttntcheckbox|Match case",
      "TContentHeader.WholeWord|ttntcheckbox|Match whole word only",
      "TContentHeader.IgnoreXML|ttntcheckbox|Parse XML",
      "TContentHeader.OKButton|ttntbutton|&OK",
      "TContentHeader.CancelButton|ttntbutton|&Cancel",
      "TContentEditHeader|Edit Message Headers",
      "TContentEditHeader.AddButton|ttntbutton|&Add",
      "TContentEditHeader.ChangeButton|ttntbutton|&Edit",
      "TContentEditHeader.DeleteButton|ttntbutton|&Delete",
      "TContentMessageForm|Message",
      "TContentMessageForm.TextButton|ttntradiobutton|Text:",
      "TContentMessageForm.FileNameButton|ttntradiobutton|Message file:",
      "TContentMessageForm.PatternBox|ttntbutton|Message patterns...",
      "TSenderRecipientForm|Sender / Recipient",
      "TSenderRecipientForm.None|ttntradiobutton|Ignore",
      "TSenderRecipientForm.NotExists|ttntradiobutton|Account does not exist",
      "THeaderFooterForm|Header/Footer",
      "THeaderFooterForm.L2R|ttntcheckbox|Local to remote",
      "THeaderFooterForm.CL|ttntlabel|Condition:",
      "TContentActionForm|Action",
      "TContentActionForm.Quarantine|ttntradiobutton|Quarantine",
      "TAppendFile|Add Text",
      "TAppendFile.AppendRewrite|ttntcheckbox|Always create a new file",
      "TRFC822ViolationForm|RFC822 Message Violation",
      "TRFC822ViolationForm.CRLFDOTCRLF|ttntcheckbox|CRLF.CRLF inside of the message",
      "TExtractAttach|Extract Attachments",
      "TExtractAttach.Package|ttntcheckbox|Extract IDP archives",
      "TContentAVForm|Antivirus",
      "TContentAVForm.PassProt|ttntcheckbox|Message contains a password protected file",
      "TContentTimeForm|Time Criteria",
      "TContentTimeForm.Dates|ttntcheckbox|Between dates (yyyy/mm/dd):",
      "TInputFieldsForm|Input",
      "TContentMoveToFolderForm|Select Folder",
      "TContentMoveToFolderForm.FolderL|ttntlabel|Folder:",
      "TContentPriorityForm|Message Priority",
      "TContentPriorityForm.PriorityLabel|ttntlabel|Priority:",
      "TContentMessageFlags|Message Flags",
      "TContentMessageFlags.Label6|ttntcheckbox|Label6",
  };
  for (const char* line : expected) EXPECT_TRUE(lines.count(line)) << line << "\nin:\n" << listed;
}

TEST_F(RuleDialogsInAddin, SelectFolderWithoutAServer) {
  InstallAddinHooks();
  // Guards the point of the test: with a configuration path set, the dialog could find accounts
  // and the list below would no longer hold just two lines.
  ASSERT_TRUE(ConfigPath.empty());
  TComponent app(nullptr);
  auto* form = dynamic_cast<TContentMoveToFolderForm*>(CreateFormByClass("TContentMoveToFolderForm", &app));
  ASSERT_NE(nullptr, form);
  // Set before the dialog is shown, since it becomes the first line of the folder list.
  form->Account = "a@x.org";
  std::string folder;
  Driver.QueueOk("ContentMoveToFolderForm", {{"FolderEdit", u"INBOX/Sent"}});
  ASSERT_TRUE(form->EditFolder(folder));
  // Only the leading INBOX is turned to lower case; the rest of the path keeps its spelling, so
  // "Sent" is unchanged.
  EXPECT_EQ("inbox/Sent", folder);
  // The account and "Inbox" only.
  ASSERT_EQ(2, form->FolderList->Items().GetCount());
  EXPECT_EQ(u"a@x.org", form->FolderList->Items().Item(0)->GetText());
  EXPECT_EQ(u"Inbox", form->FolderList->Items().Item(1)->GetText());
  // Picking Inbox stores "inbox".
  Driver.Queue("ContentMoveToFolderForm",
               TModalAnswer({}, TModalAction::Ok, "", {TUserStep::SelectIndex("FolderList", 1)}));
  // The string still holds "inbox/Sent" from the first round, so this also shows that a pick from
  // the list replaces the earlier value.
  ASSERT_TRUE(form->EditFolder(folder));
  EXPECT_EQ("inbox", folder);
}

TEST_F(RuleDialogsInAddin, DatePickerAndTheMessageDialogsRelease) {
  InstallAddinHooks();
  TComponent app(nullptr);
  // The date button shows this form, so it must exist before the button is clicked. It needs no
  // variable, as app owns it.
  new TDateForm(&app);
  auto* time = dynamic_cast<TContentTimeForm*>(CreateFormByClass("TContentTimeForm", &app));
  ASSERT_NE(nullptr, time);
  TContentFilterCondition c;
  c.Expression = 10;
  // The date dialog opens on today for the empty edit and is confirmed.
  Driver.Queue("ContentTimeForm",
               TModalAnswer({}, TModalAction::Ok, "",
                            {TUserStep::ClickOn("Dates"), TUserStep::ClickOn("FromButton")}));
  // The date dialog opens from within the time dialog, so its answer too is queued before
  // EditCondition blocks.
  Driver.QueueOk("DateForm");
  ASSERT_TRUE(time->EditCondition(c));
  // The edit is read after the dialog has closed, which works because app keeps the form alive.
  EXPECT_EQ(DateText(Date()), WideToUtf8(time->FFromDate->GetText()));

  // The returned pointer is not needed: creating the form also sets the global ContentMessageForm,
  // which the next line checks.
  CreateFormByClass("TContentMessageForm", &app);
  ASSERT_NE(nullptr, ContentMessageForm);
  // Frees the form while its owner still lives, so the form must leave app's list, or app would
  // free it a second time. The global must become null so that nobody uses the old address.
  FreeContentMessageForm();
  EXPECT_EQ(nullptr, ContentMessageForm);
}

}  // namespace
}  // namespace qz
