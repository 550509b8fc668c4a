// gw.lng written from the real dialogs of the options, proxy, password,
// date, about and dial units and from a form holding the list-view manager,
// an advanced edit and a folder dialog, read back by Python's minidom: each
// form with its class and caption, each control with its name, class and
// caption (blanks kept), and the controls the file does not carry left out.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "DialogTestSupport.h"
#include "addin/AboutDialogUnit.h"
#include "addin/AdvancedEdit.h"
#include "addin/CalendarDialFormUnit.h"
#include "addin/CalendarOptionsFormUnit.h"
#include "addin/ChangePassFormUnit.h"
#include "addin/DateFormUnit.h"
#include "addin/ExtListViewManagement.h"
#include "addin/FoldrDlg.h"
#include "addin/ProxySettingsFormUnit.h"
#include "addin/TranslateUnit.h"

namespace qz {
namespace {

// A form built in code for the component kinds that need a closer look: a list manager and an
// edit, both parented to the form, and a folder dialog, which is a component with an owner but no
// parent. The form is the owner of all three, so the raw pointers need no delete here.
class ListHostForm : public platform::TTntForm {
 public:
  explicit ListHostForm(platform::TComponent* owner) : TTntForm(owner) {
    SetName("ListHostForm");
    SetCaption(u"Lists");
    auto* list = new TExtListViewManagement(this);
    list->SetName("SharedList");
    list->SetParent(this);
    // The two headings are the text expected for SharedList. They come out as one caption, read
    // back as "Account Title".
    list->AddColumn(u"Account", 180);
    list->AddColumn(u"Title", 180);
    auto* edit = new TAdvancedEdit(this);
    edit->SetName("PortEdit");
    edit->SetParent(this);
    // The edit gets a text so that there is something which could be exported by mistake; the test
    // then expects no PortEdit entry at all.
    edit->SetText(u"80");
    auto* folder = new TFolderDialog(this);
    folder->SetName("FolderDialog");
    // The notice comes last, when the three components have their names, columns and text, so
    // whatever they do on loading sees the finished form.
    platform::NotifyLoaded(*this);
  }
};

using DialogLanguage = test::DialogFixture;

// Two checks on one export: the expected lines must all be there, and six named controls must not.
// The absent names end in a bar because they are looked up as substrings:
// "TCalendarOptionsForm.SynchroInt|" must not be found inside the entry of the label SynchroIntL,
// which is expected.
TEST_F(DialogLanguage, LanguageFileCarriesTheDialogs) {
  // The forms have this component as owner and the export is given nothing but it, so a form
  // created without it would not be reached. It also frees them when the test ends.
  platform::TComponent app(nullptr);
  new TCalendarOptionsForm(&app);
  new TProxySettingsForm(&app);
  new TChangePassForm(&app);
  new TDateForm(&app);
  new TAboutDialog(&app);
  new TCalendarDialForm(&app);
  new ListHostForm(&app);
  const std::string file = FRoot.File("gw.lng");
  // An assertion, since without a written file there is nothing for the parser to read.
  ASSERT_TRUE(ExportLanguageFile(file, &app, false, "", "<?lang version=\"9.3.2\"?>\r\n"));

  // The script takes the path from its argument or, failing that, from the first line of its
  // input, where strip() removes the newline added here. A form gives "ID|CAPTION" and a control
  // "FORM.ID|CLASS|CAPTION". The output is written as UTF-8 bytes, so captions do not depend on
  // the console's encoding.
  const std::string listed = test::RunPython(
      "import sys, xml.dom.minidom as M\n"
      "d = M.parse(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip())\n"
      "out = []\n"
      "for f in d.getElementsByTagName('FORM'):\n"
      "    out.append('%s|%s' % (f.getAttribute('ID'), f.getAttribute('CAPTION')))\n"
      "    for i in f.getElementsByTagName('ITEM'):\n"
      "        out.append('%s.%s|%s|%s' % (f.getAttribute('ID'), i.getAttribute('ID'), i.getAttribute('CLASS'),\n"
      "                                    i.getAttribute('CAPTION').replace('\\r\\n', '/')))\n"
      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode('utf-8'))\n",
      file + "\n");
  // A set, because the order of forms and controls in the file is no part of this test; repeated
  // lines fold into one.
  std::set<std::string> lines;
  // Cuts the output at its newlines. For "TDateForm|Calendar" at the start, b is 0 and e is 18,
  // and the next line begins at 19. The script ends its output with a newline, so the last entry
  // is not lost; empty output leaves the set empty.
  for (size_t b = 0, e; (e = listed.find('\n', b)) != std::string::npos; b = e + 1) lines.insert(listed.substr(b, e - b));

  // A selection, not the full content: further lines in the file do no harm. Matching is exact, so
  // the blank after "Outlook starts" and the ampersands of the shortcut keys must survive the trip
  // through XML.
  const char* expected[] = {
      "TCalendarOptionsForm|Options",
      "TCalendarOptionsForm.GeneralSheet|ttnttabsheet|General",
      "TCalendarOptionsForm.AutoSynchronize|ttntcheckbox|Enable automatic synchronization",
      "TCalendarOptionsForm.SynchroIntL|ttntlabel|Start synchronization every (Minutes):",
      "TCalendarOptionsForm.SynchronizeStartExit|ttntcheckbox|Synchronize when Outlook starts ",
      "TCalendarOptionsForm.ProgressBox|ttntgroupbox|Status Window",
      "TCalendarOptionsForm.ProgressClose|ttntcheckbox|Close status window when synchronization finishes",
      "TCalendarOptionsForm.PlayStartL|ttntlabel|Play sound when synchronization starts:",
      "TCalendarOptionsForm.PSTTntButton|ttntbutton|...",
      "TCalendarOptionsForm.AdvancedSheet|ttnttabsheet|Advanced",
      "TCalendarOptionsForm.MultithreadBox|ttntcheckbox|Synchronize objects in the background (multithread)",
      "TCalendarOptionsForm.OpenLog|ttntbutton|Open log file...",
      "TCalendarOptionsForm.SilentMode|ttntcheckbox|Silent mode (Suppress error messages)",
      "TCalendarOptionsForm.OKButton|ttntbutton|&OK",
      "TProxySettingsForm|Proxy Settings",
      "TProxySettingsForm.ProxyBox|ttntgroupbox|Proxy",
      "TProxySettingsForm.UseProxy|ttntcheckbox|Use proxy server",
      "TProxySettingsForm.ProxyL|ttntlabel|Host:",
      "TProxySettingsForm.ProxyPortL|ttntlabel|Port:",
      "TProxySettingsForm.ProxyUserL|ttntlabel|Username:",
      "TProxySettingsForm.ProxyPassL|ttntlabel|Password:",
      "TProxySettingsForm.CancelButton|ttntbutton|&Cancel",
      "TChangePassForm|Change Password",
      "TChangePassForm.PassBox|ttntgroupbox|Password",
      "TChangePassForm.CurrentL|ttntlabel|Current password:",
      "TChangePassForm.NewL|ttntlabel|New password:",
      "TChangePassForm.ConfirmL|ttntlabel|Confirm password:",
      "TDateForm|Calendar",
      "TDateForm.OKButton|ttntbutton|&OK",
      "TAboutDialog.URLLabel|ttntlabel|http://www.norvane.example/",
      "TAboutDialog.OKButton|ttntbutton|&OK",
      "TCalendarDialForm|Dial via Norvane Communication server",
      "TCalendarDialForm.GeneralBox|ttntgroupbox|Dial Number",
      "TCalendarDialForm.ContactL|ttntlabel|Contact:",
      "TCalendarDialForm.NumberL|ttntlabel|Number:",
      "TCalendarDialForm.StatusPanel|ttntpanel|Status:",
      "TCalendarDialForm.DialButton|ttntbutton|&Dial",
      "TCalendarDialForm.CancelButton|ttntbutton|&Close",
      "ListHostForm|Lists",
      // Line breaks inside an attribute reach a conforming parser as blanks.
      "ListHostForm.SharedList|textlistviewmanagement|Account Title",
  };
  for (const char* line : expected) EXPECT_TRUE(lines.count(line)) << line << "\nin:\n" << listed;
  // Edits, the calendar, images and the folder dialog carry no caption of their own.
  for (const char* absent : {"TProxySettingsForm.ProxyPortEdit|", "TCalendarOptionsForm.SynchroInt|",
                             "TDateForm.MonthCalendar|", "ListHostForm.PortEdit|", "ListHostForm.FolderDialog|",
                             "TAboutDialog.Image|"})
    EXPECT_EQ(listed.find(absent), std::string::npos) << absent;
}

}  // namespace
}  // namespace qz
