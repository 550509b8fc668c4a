/*
 * Checks the installer's wizard, mostly inside this process. The fixture provides a temporary
 * QZ_ROOT and TEMP, a package folder, a command line and queued answers to message boxes, and its
 * halt handler throws, so that the end of a run becomes a value a test can compare. A typical test
 * calls Params, then MakeForm, which copies the ExeName that Params set, queues answers, runs a
 * step through Ends and looks at the exit code, boxes, files and registry. Process-wide settings
 * are put back in TearDown. The last test starts the real program on a TSetupMachine instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "addin/AddAccountFormUnit.h"
#include "base/StringLocalizationUnit.h"
#include "base/StringUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "setup/Main.h"
#include "setup/SetupMachine.h"
#include "sync/SettingsUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;
namespace fs = std::filesystem;
using qz::test::ReadFileBytes;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

// Thrown by the halt handler: the run ended with Code. Not a std::exception,
// so the installer's own handlers let it pass as the process end it stands for.
struct THalted {
  int Code;
};

constexpr const char* ShellFolders = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* UninstallKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QZWOutlook";

// A wizard whose shortcuts are only recorded.
class TRecordingMainForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  struct TLink {
    std::string Target, LinkFile, Arguments;
  };
  std::vector<TLink> Links;
  // CreateIconsAndUninstallEntry reaches this override for its links, so a test sees the paths it
  // chose without a link file being written; the number in third place is not recorded.
  void CreateShortcut(const std::string& Target, const std::string& LinkFile, int,
                      const std::string& Arguments) override {
    Links.push_back({Target, LinkFile, Arguments});
  }
};

class SetupMain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether a variable was set is kept apart from its value, because one that was unset has to
    // be removed again in TearDown, not set to an empty text.
    const char* old = std::getenv("QZ_ROOT");
    FHadRoot = old != nullptr;
    FSavedRoot = old ? old : "";
    setenv("QZ_ROOT", Root.Path().c_str(), 1);
    const char* temp = std::getenv("TEMP");
    FHadTemp = temp != nullptr;
    FSavedTemp = temp ? temp : "";
    fs::create_directories(Root.File("Temp"));
    setenv("TEMP", Root.File("Temp").c_str(), 1);
    DoneLocalizedStrings();
    // Throwing unwinds a halt to Ends instead of ending the test process; the handler that was
    // there before comes back as the result and is reinstalled in TearDown.
    FSavedHalt = pf::SetHaltHandler([](int code) { throw THalted{code}; });
    pf::Application().OnException = nullptr;
    Package = Root.File("package/");
    fs::create_directories(Package);
    WriteFileBytes(Package + "setup.exe", "the installer");
    Params({});
  }
  void TearDown() override {
    // The forms go first, while the temporary environment and the hooks are still in place. A test
    // that deletes Form itself must null it, or it would be deleted twice here.
    delete Form;
    delete Wizard;
    DoneLocalizedStrings();
    pf::SetHaltHandler(FSavedHalt);
    pf::Application().OnException = nullptr;
    // These are settings of the whole process, which a later test would otherwise inherit.
    pf::ResetProcessParams();
    pf::SetMachineHiveReadOnly(false);
    pf::ClearShellExecuteCalls();
    AddinRegistrationRoot = pf::HKEY_CURRENT_USER;
    if (FHadTemp)
      setenv("TEMP", FSavedTemp.c_str(), 1);
    else
      unsetenv("TEMP");
    if (FHadRoot)
      setenv("QZ_ROOT", FSavedRoot.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

  // The command line after the program (ExeName).
  void Params(std::vector<std::string> args, const std::string& exe = "setup.exe") {
    // The program's own path is put first, as in argv: Params({"/SILENT"}) gives the path of the
    // package's setup.exe followed by /SILENT.
    ExeName = Package + exe;
    args.insert(args.begin(), ExeName);
    pf::SetProcessParams(args);
  }
  // Form keeps the new object for TearDown. It holds one at a time, so a loop deletes the old form
  // and nulls Form before it makes the next.
  template <class F = TMainForm>
  F* MakeForm() {
    auto* form = new F(&pf::Application());
    form->ExeName = ExeName;
    Form = form;
    return form;
  }
  // Runs Step; the exit code it ended the run with, -1 when it did not.
  static int Ends(const std::function<void()>& Step) {
    // Only the halt is caught here; another exception goes on to the test framework and fails the
    // test. -1 cannot be confused with the codes 0 and 1 that the tests expect from a halt.
    try {
      Step();
    } catch (const THalted& h) {
      return h.Code;
    }
    return -1;
  }
  static void SetProgramsFolder(const std::string& folder) {
    pf::TRegistry reg;
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(reg.OpenKey(ShellFolders, true));
    reg.WriteString("Programs", folder);
  }
  static std::string ReadValue(pf::HKEY root, const std::string& key, const std::string& name) {
    pf::TRegistry reg;
    reg.SetRootKey(root);
    if (!reg.OpenKeyReadOnly(key)) return "<no key>";
    return reg.ValueExists(name) ? reg.ReadString(name) : "<no value>";
  }

  TempDir Root;
  std::string Package;
  std::string ExeName;
  TMainForm* Form = nullptr;
  TAddAccount* Wizard = nullptr;
  pf::TScriptedBoxDriver Boxes;
  // Holds the address of Boxes, so it must stay declared after it: members are destroyed in
  // reverse order, and the driver has to outlive the scope.
  pf::TMessageBoxDriverScope BoxScope{&Boxes};

 private:
  bool FHadRoot = false, FHadTemp = false;
  std::string FSavedRoot, FSavedTemp;
  pf::THaltHandler FSavedHalt;
};

// ---- the command line ----------------------------------------------------------------------------
TEST_F(SetupMain, SwitchesChooseTheRun) {
  // Without setup.dat an installing run stops at the error box (exit 1);
  // an uninstalling run asks first and ends with 0 on No.
  struct Case {
    // The rows fix how switches are read: one slash or dash and letters of either case are
    // accepted for uninstall, a double dash or an added value is not. A program named
    // Uninstall.EXE uninstalls when it has no arguments, but with /SILENT it installs. The Outlook
    // path may follow an equals sign or be the next argument.
    std::vector<std::string> Args;
    const char* Exe;
    bool Uninstall;
    bool AutoUpdate;
    const char* OutlookPath;
  } cases[] = {
      {{"/UNINSTALL"}, "setup.exe", true, false, ""},
      {{"-uninstall"}, "setup.exe", true, false, ""},
      {{"/Uninstall"}, "setup.exe", true, false, ""},
      {{"/UNINSTALL=1"}, "setup.exe", false, false, ""},
      {{"--uninstall"}, "setup.exe", false, false, ""},
      {{}, "Uninstall.EXE", true, false, ""},
      {{"/SILENT"}, "Uninstall.EXE", false, false, ""},
      {{}, "setup.exe", false, false, ""},
      {{"/autoupdate", "/silent", "--outlookpath=x"}, "setup.exe", false, true, "x"},
      {{"-AUTOUPDATE", "/OUTLOOKPATH", "/hosts/my outlook/OUTLOOK.EXE"}, "setup.exe", false, true,
       "/hosts/my outlook/OUTLOOK.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Exe + (c.Args.empty() ? std::string() : " " + c.Args[0]));
    Params(c.Args, c.Exe);
    TMainForm* form = MakeForm();
    Boxes.Clear();
    // One No serves both kinds of row: it declines the uninstall question, which ends with 0,
    // while the error box of an installing run ends with 1 in spite of it.
    Boxes.Queue(pf::IDNO);
    const int code = Ends([&] { form->InitializeSetup(); });
    ASSERT_EQ(Boxes.Calls().size(), 1u);
    const pf::TMessageBoxCall box = Boxes.Calls()[0];
    if (c.Uninstall) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(box.Text, Main::cUnInstallQ);
      EXPECT_EQ(box.Caption, u"Norvane Vavodez Ozazudizu Setup");
      EXPECT_EQ(box.Style, pf::MB_YESNO | pf::MB_ICONQUESTION | pf::MB_TASKMODAL);
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(box.Text, Main::cSetupError);
      EXPECT_EQ(box.Caption, u"Error");
      EXPECT_EQ(form->AutoUpdate, c.AutoUpdate);
      EXPECT_EQ(form->OutlookPath, c.OutlookPath);
    }
    delete Form;
    Form = nullptr;
  }
}

TEST_F(SetupMain, NoDataFileIsReportedBeforeTheQuestionEvenWhenSilent) {
  // /SILENT drops the install question but not this error, so both runs must show the same box; no
  // answer is queued, as it has only an OK button.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent);
    Params(silent ? std::vector<std::string>{"/SILENT"} : std::vector<std::string>{});
    TMainForm* form = MakeForm();
    Boxes.Clear();
    EXPECT_EQ(Ends([&] { form->InitializeSetup(); }), 1);
    EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Setup could not find the required files."});
    EXPECT_EQ(Boxes.Calls()[0].Style, pf::MB_OK | pf::MB_ICONERROR | pf::MB_TASKMODAL);
    EXPECT_EQ(Boxes.Calls()[0].Owner, form->Handle());
    delete Form;
    Form = nullptr;
  }
}

TEST_F(SetupMain, StartUpWithDataFileFillsTheWizard) {
  // Start-up is content with the file being there; two bytes are enough because unpacking comes
  // later, from the install page.
  WriteFileBytes(Package + "setup.dat", "PK");
  WriteFileBytes(Package + "license.txt", "Terms\r\nof use");
  TMainForm* form = MakeForm();
  // The install question: No ends the run with 0.
  Boxes.Queue(pf::IDNO);
  EXPECT_EQ(Ends([&] { form->InitializeSetup(); }), 0);
  ASSERT_EQ(Boxes.Calls().size(), 1u);
  EXPECT_EQ(Boxes.Calls()[0].Text, u"This will install Norvane Vavodez Ozazudizu 9.3.2. Do you wish to continue?");

  // Yes: the title, welcome text, licence and the default folder.
  Boxes.Clear();
  Boxes.Queue(pf::IDYES);
  EXPECT_EQ(Ends([&] { form->InitializeSetup(); }), -1);
  EXPECT_EQ(form->SetupTitle, "Norvane Vavodez Ozazudizu 9.3.2 Setup");
  EXPECT_EQ(form->GetCaption(), u"Norvane Vavodez Ozazudizu 9.3.2 Setup");
  EXPECT_EQ(form->AboutLabel->GetCaption(), u"Welcome To Norvane Vavodez Ozazudizu 9.3.2 Setup Wizard");
  EXPECT_EQ(form->LicenseMemo->GetText(), u"Terms\r\nof use");
  EXPECT_EQ(WideTextToUTF8(form->PathEdit->GetText()), Root.Path() + "/Program Files/TulvoConnector/");
  EXPECT_EQ(form->PathRegistry->RegistryArea, "\\Software\\Norvane\\");
  EXPECT_EQ(form->PathRegistry->RegistrySection, "Tulvo GroupWare Connector");
  EXPECT_EQ(form->Page, 0);

  // A previous installation's folder is shown as it was recorded.
  form->PathRegistry->WriteString("InstallDir", "/opt/earlier");
  // Made without an owner and deleted by hand, so Form goes on pointing to the first wizard for
  // TearDown. The recorded folder is shown without a slash being added, unlike a folder from
  // ProgramFilesDir.
  TMainForm* again = new TMainForm(nullptr);
  again->ExeName = ExeName;
  Boxes.Queue(pf::IDYES);
  EXPECT_EQ(Ends([&] { again->InitializeSetup(); }), -1);
  EXPECT_EQ(again->PathEdit->GetText(), u"/opt/earlier");
  delete again;
}

// Without a previous installation the folder is the machine's program-files
// folder (a trailing "/" ensured) plus "TulvoConnector/", or the root's own
// "Program Files/" when the registry names none.
TEST_F(SetupMain, DefaultFolderComesFromProgramFilesDir) {
  WriteFileBytes(Package + "setup.dat", "PK");
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion";
  struct Case {
    const char* Name;
    bool Set;
    std::string Value;
    std::string Expected;
  } cases[] = {
      {"a folder without a trailing slash", true, "/srv/apps", "/srv/apps/TulvoConnector/"},
      {"a folder with one", true, "/srv/apps/", "/srv/apps/TulvoConnector/"},
      {"an empty value", true, "", Root.Path() + "/Program Files/TulvoConnector/"},
      {"no value", false, "", Root.Path() + "/Program Files/TulvoConnector/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The rows share one registry, so their order matters: the last one must delete the empty
    // value that the row before it stored.
    if (c.Set)
      ASSERT_TRUE(pf::RegSetValue(pf::HKEY_LOCAL_MACHINE, key, "ProgramFilesDir", pf::REG_SZ, c.Value));
    else
      pf::RegDeleteValue(pf::HKEY_LOCAL_MACHINE, key, "ProgramFilesDir");
    TMainForm* form = new TMainForm(nullptr);
    form->ExeName = ExeName;
    Boxes.Clear();
    Boxes.Queue(pf::IDYES);
    EXPECT_EQ(Ends([&] { form->InitializeSetup(); }), -1);
    EXPECT_EQ(WideTextToUTF8(form->PathEdit->GetText()), c.Expected);
    EXPECT_EQ(form->PathRegistry->RegistrySection, "Tulvo GroupWare Connector");
    delete form;
  }
}

// ---- the language file ----------------------------------------------------------------------------
TEST_F(SetupMain, ExportLanguageWritesEveryTextAndEnds) {
  Params({"/exportlanguage"});
  TMainForm* form = MakeForm();
  // The account wizard is made too, because both forms are looked for in the export below.
  Wizard = new TAddAccount(&pf::Application());
  EXPECT_EQ(Ends([&] { form->InitializeSetup(); }), 0);
  EXPECT_TRUE(Boxes.Calls().empty());
  const std::string text = ReadFileBytes(Package + "setup.lng");
  // Searching with rfind at position 0 tests only the start of the text. The exact bytes are
  // compared here, as the parsed output below would not show a wrong line break or version line.
  ASSERT_EQ(text.rfind("<?lang version=\"9.3.2\"?>\r\n<APPLICATION>", 0), 0u) << text.substr(0, 80);

  // An independent XML parser reads the file, so the export has to be well-formed and not just
  // look right. It prints one S line per text with its value and one F line per form with the IDs
  // of its items.
  const std::string out = test::RunPython(
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1] if len(sys.argv) > 1 else sys.stdin).getroot()\n"
      "for s in root.iter('STRING'):\n"
      "  for i in s.iter('ITEM'): print('S', i.get('ID'), '=', i.get('VALUE'))\n"
      "for f in root.iter('FORM'):\n"
      "  print('F', f.get('ID'), ' '.join(i.get('ID') for i in f.iter('ITEM')))\n",
      text);
  std::vector<std::string> names, forms;
  std::string values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("S ", 0) == 0) {
      // Cuts the ID out of the line: in "S cname = ..." the next blank is at 7, so 7 - 2 = 5
      // characters from position 2 give cname.
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
      values += line + "\n";
    }
    if (line.rfind("F ", 0) == 0) forms.push_back(line);
  }
  const std::vector<std::string> expected = {
      "cname", "cdoyouexit", "cdoyouexittitle", "uninstalldesc", "guidedesc", "csetup", "cinstallq",
      "cinstalllicenseq", "cuninstallq", "ccompleteremove", "cinternet", "csetuperror", "cregistryerror",
      "cinformation", "cerror", "cerrordir", "cerrorfile", "cerrordatafile", "cserviceerror", "cquestion",
      "cextractingfiles", "cfinishing", "cfinished", "ctutorialfinished", "ccreatingicons", "cinstallingfiles",
      "cyes", "cno", "cback", "cnext", "ccancel", "cinstallc", "cfinish", "cpsetup", "csla", "csetuptype",
      "ccredentials", "cstartcopyingfiles", "cinstallfiles", "cupdatesetup", "cbrowsefolder"};
  EXPECT_EQ(names, expected);
  EXPECT_NE(values.find("S cname = Norvane Vavodez Ozazudizu\n"), std::string::npos);
  // (An XML reader reads the line breaks inside the attribute as blanks.)
  EXPECT_NE(values.find("S cerrorfile = An error occured while copying file '%s'. %s Do you want"), std::string::npos)
      << values;
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].rfind("F TMainForm ", 0), 0u);
  EXPECT_NE(forms[0].find(" NextButton"), std::string::npos);
  EXPECT_NE(forms[0].find(" LicenseAgree"), std::string::npos);
  EXPECT_EQ(forms[1].rfind("F TAddAccount ", 0), 0u);
}

// ---- the pages ---------------------------------------------------------------------------------------
TEST_F(SetupMain, ShowPageWalksTheWizard) {
  TMainForm* f = MakeForm();
  // The first caption still has its %s, because InitializeSetup, which puts the version in, is not
  // run here. One form goes through the rows in order, so a row starts from the controls as the
  // row before left them, and the licence is not agreed to on the way.
  struct Row {
    int Page;
    const char16_t* Caption;
    bool BackVisible;
    const char16_t* Next;
    bool NextEnabled;
    const char16_t* Cancel;
    bool CancelEnabled;
    bool Header;
  } rows[] = {
      {0, u"Welcome To Norvane Vavodez Ozazudizu %s Setup Wizard", false, u"&Next >", true, u"&Cancel", true, false},
      {1, u"Software License Agreement", true, u"&Yes", false, u"&No", true, true},
      {2, u"Users Mode", true, u"&Next >", false, u"&Cancel", true, true},
      {3, u"Start The Installation Process", true, u"&Install", false, u"&Cancel", true, true},
      {4, u"Installing Norvane Vavodez Ozazudizu", true, u"&Install", false, u"&Cancel", false, true},
      {5, u"Installation Complete", false, u"&Finish", true, u"&Cancel", true, true},
  };
  pf::TPanel* panels[] = {f->WelcomePanel, f->LicensePanel,    f->CredentialsPanel,
                          f->InstallPanel, f->InstallingPanel, f->TutorialFinished};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Page);
    f->Page = static_cast<uint8_t>(r.Page);
    f->ShowPage();
    EXPECT_EQ(f->PageCaption->GetCaption(), r.Caption);
    EXPECT_EQ(f->BackButton->GetVisible(), r.BackVisible);
    EXPECT_EQ(f->BackButton->GetCaption(), u"< &Back");
    EXPECT_EQ(f->NextButton->GetCaption(), r.Next);
    EXPECT_EQ(f->NextButton->GetEnabled(), r.NextEnabled);
    EXPECT_EQ(f->CloseButton->GetCaption(), r.Cancel);
    EXPECT_EQ(f->CloseButton->GetEnabled(), r.CancelEnabled);
    EXPECT_EQ(f->TopPanel->GetVisible(), r.Header);
    EXPECT_EQ(f->TopDividePanel->GetVisible(), r.Header);
    EXPECT_EQ(f->NorvaneSetupPanel->GetVisible(), r.Header);
    // Only the current panel may be visible, and its neighbours must be disabled. On page 3 those
    // are panels 2 and 4; the enabled state of 0, 1 and 5 is left open.
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(panels[i]->GetVisible(), i == r.Page) << "panel " << i;
      if (i == r.Page) {
        EXPECT_TRUE(panels[i]->GetEnabled());
      }
      if (i == r.Page - 1 || i == r.Page + 1) {
        EXPECT_FALSE(panels[i]->GetEnabled()) << "panel " << i;
      }
    }
  }
}

TEST_F(SetupMain, LicencePageNeedsTheAgreement) {
  TMainForm* f = MakeForm();
  f->ShowPage();
  // Next from the welcome page: the licence page, Next off until agreed.
  f->NextButton->Click();
  EXPECT_EQ(f->Page, 1);
  EXPECT_FALSE(f->NextButton->GetEnabled());
  f->LicenseAgree->SetChecked(true);
  EXPECT_TRUE(f->NextButton->GetEnabled());
  f->LicenseAgree->SetChecked(false);
  EXPECT_FALSE(f->NextButton->GetEnabled());
  // Back to page 0 and on again keeps the rule; the box off the licence page does not matter.
  f->BackButton->Click();
  EXPECT_EQ(f->Page, 0);
  EXPECT_TRUE(f->NextButton->GetEnabled());
  // The handler is called directly while page 0 is shown: it must not switch Next off away from
  // the licence page, or the wizard would be stuck at the welcome page.
  f->LicenseDisagreeClick(nullptr);
  EXPECT_TRUE(f->NextButton->GetEnabled());
  f->NextButton->Click();
  f->LicenseAgree->SetChecked(true);
  f->NextButton->Click();
  EXPECT_EQ(f->Page, 2);
  // Reached with the agreement given, page 2 has Next on; in ShowPageWalksTheWizard the same page
  // comes without it and has Next off.
  EXPECT_TRUE(f->NextButton->GetEnabled());
}

TEST_F(SetupMain, LeavingAsksAndEndsOnlyOnYes) {
  TMainForm* f = MakeForm();
  f->ShowPage();
  // Cancel, Escape and the close box all ask; No stays, Yes ends with 0.
  Boxes.Queue(pf::IDNO);
  EXPECT_EQ(Ends([&] { f->CloseButton->Click(); }), -1);
  Boxes.Queue(pf::IDNO);
  // 27 is Escape. The handler takes the key by reference and sets it to 0, so that the key counts
  // as used up.
  char key = 27;
  EXPECT_EQ(Ends([&] { f->FormKeyPress(f, key); }), -1);
  EXPECT_EQ(key, 0);
  bool canClose = true;
  Boxes.Queue(pf::IDNO);
  f->FormCloseQuery(f, canClose);
  EXPECT_FALSE(canClose);
  ASSERT_EQ(Boxes.Calls().size(), 3u);
  for (const auto& box : Boxes.Calls()) {
    EXPECT_EQ(box.Text, u"Do you wish to cancel this installation?");
    EXPECT_EQ(box.Caption, u"Exit Setup");
  }
  Boxes.Queue(pf::IDYES);
  EXPECT_EQ(Ends([&] { f->CloseButton->Click(); }), 0);
  // While it installs nothing asks.
  Boxes.Clear();
  // On the installing page the answer is fixed without a question. No reply is queued, and a box
  // would show in Calls.
  f->Page = 4;
  f->ShowPage();
  key = 27;
  f->FormKeyPress(f, key);
  f->FormCloseQuery(f, canClose);
  EXPECT_FALSE(canClose);
  EXPECT_TRUE(Boxes.Calls().empty());
}

// ---- the installation steps ---------------------------------------------------------------------------
TEST_F(SetupMain, CopySetupFileReplacesReadOnlyAndRetriesRequired) {
  TMainForm* f = MakeForm();
  const std::string source = Root.File("src/"), target = Root.File("dst/");
  fs::create_directories(source);
  fs::create_directories(target);
  WriteFileBytes(source + "qzoutlook.dll", "new");
  WriteFileBytes(target + "qzoutlook.dll", "old");
  // Mode 0444 stops an ordinary user from opening the file for writing, so the copy has to remove
  // the old file or change its mode before it can write.
  ASSERT_EQ(chmod((target + "qzoutlook.dll").c_str(), 0444), 0);
  EXPECT_EQ(Ends([&] { f->CopySetupFile("qzoutlook.dll", source, target, true); }), -1);
  EXPECT_EQ(ReadFileBytes(target + "qzoutlook.dll"), "new");
  EXPECT_TRUE(Boxes.Calls().empty());

  // An optional file that is missing: nothing said.
  EXPECT_EQ(Ends([&] { f->CopySetupFile("gw.lng", source, target, false); }), -1);
  EXPECT_FALSE(fs::exists(target + "gw.lng"));
  EXPECT_TRUE(Boxes.Calls().empty());

  // A required one: Retry copies once it is there.
  struct TRetryOnce : pf::TMessageBoxDriver {
    std::string Source;
    std::vector<pf::TMessageBoxCall> Calls;
    // The missing file is written while the first box is open, between the failed copy and its
    // repetition. A second box would get Cancel, so a copy that kept failing would end the run
    // instead of looping for ever.
    int Answer(const pf::TMessageBoxCall& call) override {
      Calls.push_back(call);
      if (Calls.size() == 1) {
        WriteFileBytes(Source, "guide");
        return pf::IDRETRY;
      }
      return pf::IDCANCEL;
    }
  } retry;
  retry.Source = source + "user_guide.pdf";
  {
    // The inner scope takes the boxes away from the fixture's driver until the block ends; that is
    // why the count in Boxes at the end does not include this one.
    pf::TMessageBoxDriverScope scope(&retry);
    EXPECT_EQ(Ends([&] { f->CopySetupFile("user_guide.pdf", source, target, true); }), -1);
  }
  ASSERT_EQ(retry.Calls.size(), 1u);
  EXPECT_EQ(ReadFileBytes(target + "user_guide.pdf"), "guide");
  const std::string text = WideTextToUTF8(retry.Calls[0].Text);
  EXPECT_EQ(text.rfind("An error occured while copying file 'user_guide.pdf'.\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("\r\nDo you want to retry or cancel the installation?"), std::string::npos);
  EXPECT_EQ(retry.Calls[0].Style, pf::MB_RETRYCANCEL | pf::MB_ICONERROR | pf::MB_TASKMODAL);

  // Retry with the file still missing asks again; Cancel ends with 1.
  Boxes.Queue(pf::IDRETRY);
  Boxes.Queue(pf::IDCANCEL);
  EXPECT_EQ(Ends([&] { f->CopySetupFile("releasenotes.txt", source, target, true); }), 1);
  EXPECT_EQ(Boxes.Calls().size(), 2u);
}

TEST_F(SetupMain, UninstallEntryAndInstallationKey) {
  TMainForm* f = MakeForm();
  // InitializeSetup is not run here, so the test sets the registry place itself. Area and section
  // together form installKey below.
  f->PathRegistry->RegistryArea = "\\Software\\Norvane\\";
  f->PathRegistry->RegistrySection = "Tulvo GroupWare Connector";
  const std::string programs = Root.File("Start Menu/Programs");
  SetProgramsFolder(programs);
  const std::string links = programs + "/Norvane Vavodez Ozazudizu/";
  fs::create_directories(links);
  WriteFileBytes(links + "Old Name.lnk", "old link");
  WriteFileBytes(links + "notes.txt", "a user's file");
  // The blanks in this folder are the reason for the quotes around the program path in
  // UninstallString, with the switch left outside them. The slash at the end is needed, as file
  // names are appended directly.
  Main::TargetFolder = Root.Path() + "/Program Files/Tulvo Connector/";

  EXPECT_EQ(Ends([&] { f->CreateIconsAndUninstallEntry(); }), -1);
  const std::string& dir = Main::TargetFolder;
  const std::pair<const char*, std::string> values[] = {
      {"DisplayName", "Norvane Vavodez Ozazudizu 9.3.2"},
      {"UninstallString", "\"" + dir + "uninstall.exe\" /UNINSTALL"},
      {"DisplayIcon", dir + "gwconnector.ico"},
      {"DisplayVersion", "9.3.2"},
      {"InstallLocation", dir},
      {"NoModify", "1"},
      {"NoRepair", "1"},
      {"Publisher", "Norvane"},
  };
  for (const auto& [name, data] : values) EXPECT_EQ(ReadValue(pf::HKEY_LOCAL_MACHINE, UninstallKey, name), data) << name;
  EXPECT_NE(ReadValue(pf::HKEY_LOCAL_MACHINE, UninstallKey, "URLInfoAbout"), "<no value>");
  const char* installKey = "\\Software\\Norvane\\Tulvo GroupWare Connector";
  EXPECT_EQ(ReadValue(pf::HKEY_LOCAL_MACHINE, installKey, "InstallDir"), dir);
  EXPECT_EQ(ReadValue(pf::HKEY_LOCAL_MACHINE, installKey, "Version"), "9.3.2");
  EXPECT_FALSE(f->RegistryFailed());
  EXPECT_TRUE(Boxes.Calls().empty());
  // The old links went, the user's file stayed, the two links are there.
  EXPECT_FALSE(fs::exists(links + "Old Name.lnk"));
  EXPECT_TRUE(fs::exists(links + "notes.txt"));
  EXPECT_TRUE(fs::is_regular_file(links + "Uninstall Norvane Vavodez Ozazudizu.lnk"));
  EXPECT_TRUE(fs::is_regular_file(links + "Vavodez Ozazudizu User Guide.lnk"));

  // A machine hive that cannot be written: one registry error, remembered.
  pf::RegDeleteKey(pf::HKEY_LOCAL_MACHINE, UninstallKey);
  pf::SetMachineHiveReadOnly(true);
  EXPECT_EQ(Ends([&] { f->CreateIconsAndUninstallEntry(); }), -1);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{
                               "Could not properly update the registry. Make sure you have the sufficient rights."});
  EXPECT_TRUE(f->RegistryFailed());
  // A further step after the failure must not repeat the message; the count below still includes
  // only the box from the step before.
  EXPECT_EQ(Ends([&] { f->RegisterAddin(); }), -1);
  EXPECT_EQ(Boxes.Calls().size(), 1u);  // reported once per run
}

TEST_F(SetupMain, ShortcutsOnlyForPlainNames) {
  const std::u16string savedName = Main::cName;
  const std::string programs = Root.File("Start Menu/Programs");
  // Programs is only a flag: "set" is replaced by the real folder and "" is stored as an empty
  // value. Name becomes one folder below Programs, so an empty name, ".." or a name with a slash
  // or backslash must yield no shortcut at all.
  struct Case {
    const char* Programs;
    const char16_t* Name;
    bool Made;
  } cases[] = {
      {"set", u"Norvane Vavodez Ozazudizu", true},
      {"", u"Norvane Vavodez Ozazudizu", false},
      {"set", u"", false},
      {"set", u"..", false},
      {"set", u"../../Evil", false},
      {"set", u"a\\b", false},
  };
  Main::TargetFolder = Root.File("inst/");
  for (const Case& c : cases) {
    SCOPED_TRACE(WideTextToUTF8(c.Name) + " / " + c.Programs);
    SetProgramsFolder(*c.Programs ? programs : "");
    Main::cName = c.Name;
    auto* f = MakeForm<TRecordingMainForm>();
    EXPECT_EQ(Ends([&] { f->CreateIconsAndUninstallEntry(); }), -1);
    if (c.Made) {
      ASSERT_EQ(f->Links.size(), 2u);
      const std::string folder = programs + "/" + WideTextToUTF8(c.Name) + "/";
      EXPECT_EQ(f->Links[0].Target, Main::TargetFolder + "uninstall.exe");
      EXPECT_EQ(f->Links[0].LinkFile, folder + "Uninstall Norvane Vavodez Ozazudizu.lnk");
      EXPECT_EQ(f->Links[0].Arguments, "/UNINSTALL");
      EXPECT_EQ(f->Links[1].Target, Main::TargetFolder + "user_guide.pdf");
      EXPECT_EQ(f->Links[1].LinkFile, folder + "Vavodez Ozazudizu User Guide.lnk");
      EXPECT_EQ(f->Links[1].Arguments, "");
    } else {
      EXPECT_TRUE(f->Links.empty());
    }
    // Nothing was made outside the Start menu.
    EXPECT_FALSE(fs::exists(Root.File("Start Menu/Evil")));
    // From Start Menu/Programs the name ../../Evil would lead two folders up, to Evil in the root
    // itself, which is the place looked at here.
    EXPECT_FALSE(fs::exists(Root.File("Evil")));
    delete Form;
    Form = nullptr;
  }
  Main::cName = savedName;
}

// ---- a whole run in this process ------------------------------------------------------------------------
TEST_F(SetupMain, InstallRunUnpacksCopiesAndCleansUp) {
  // The package: setup.dat with the seven, the program-folder files.
  const char* seven[] = {"libeay32.dll", "libssl32.dll",  "gw.chm",        "qzoutlook.reg",
                         "gwconnector.ico", "qzoutlook.dll", "redemption.dll"};
  // The archive comes from Python's zipfile, so the unpacking is tried on a zip the installer did
  // not make. An entry's content carries its own name, which later shows that no files were mixed
  // up.
  std::string py = "import zipfile\nz = zipfile.ZipFile('" + Package + "setup.dat', 'w')\n";
  for (const char* name : seven) py += std::string("z.writestr('") + name + "', 'content of " + name + "')\n";
  py += "z.close()\n";
  test::RunPython(py);
  for (const char* name : {"license.txt", "releasenotes.txt", "user_guide.pdf", "gw.lng"})
    WriteFileBytes(Package + name, std::string("program file ") + name);
  // Someone else's older unpack folder stays as it is.
  fs::create_directories(Root.File("Temp/qoconnectorinstall"));
  // The run must neither alter this file nor take its folder along when it clears away the folder
  // it unpacked into.
  WriteFileBytes(Root.File("Temp/qoconnectorinstall/keep.txt"), "keep");
  SetProgramsFolder(Root.File("Start Menu/Programs"));

  Params({"/SILENT"});
  TMainForm* f = MakeForm();
  Wizard = new TAddAccount(&pf::Application());
  pf::TScriptedModalDriver modal;
  pf::TModalDriverScope modalScope(&modal);
  modal.QueueCancel("AddAccount");
  EXPECT_EQ(Ends([&] { f->InitializeSetup(); }), -1);
  // Jumps over the welcome and licence pages, whose rules have tests of their own.
  f->Page = 2;
  f->ShowPage();
  f->CurrentUser->SetChecked(true);
  f->NextButton->Click();  // page 3
  // The unpack folder is made while the run goes; its name is seen by the first copy.
  EXPECT_EQ(Ends([&] { f->NextButton->Click(); }), -1);
  // One click on page 3 carries out the whole installation and comes back on the last page; the -1
  // shows that the failed registration did not halt it.
  EXPECT_EQ(f->Page, 5);

  const std::string target = Root.Path() + "/Program Files/TulvoConnector/";
  for (const char* name : seven) EXPECT_EQ(ReadFileBytes(target + name), std::string("content of ") + name);
  EXPECT_EQ(ReadFileBytes(target + "gw.lng"), "program file gw.lng");
  EXPECT_FALSE(fs::exists(target + "setup.lng"));
  // The running setup.exe is installed under the name uninstall.exe; by that name, without
  // arguments, the program starts as the uninstaller, as SwitchesChooseTheRun shows.
  EXPECT_EQ(ReadFileBytes(target + "uninstall.exe"), "the installer");
  EXPECT_FALSE(fs::exists(target + "setup.exe"));
  EXPECT_EQ(ReadFileBytes(Root.File("ProgramData/norvane/calendar/gwpath.dat")), target);
  // Only the old folder is left in TEMP.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Root.File("Temp"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"qoconnectorinstall"});
  EXPECT_EQ(ReadFileBytes(Root.File("Temp/qoconnectorinstall/keep.txt")), "keep");
  // The stand-in libraries cannot be registered: one registry error; the
  // Outlook key went under the current user.
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{
                               "Could not properly update the registry. Make sure you have the sufficient rights."});
  pf::TRegistry user;
  EXPECT_TRUE(user.KeyExists(std::string("\\") + OutlookAddinKey));
  // The account wizard was offered and cancelled: no gwo.cfg.
  EXPECT_EQ(modal.Shows().size(), 1u);
  EXPECT_FALSE(fs::exists(Root.File("AppData/norvane/calendar/gwo.cfg")));
  // Finish: the failed registration makes it 1.
  EXPECT_EQ(Ends([&] { f->NextButton->Click(); }), 1);
  EXPECT_TRUE(pf::ShellExecuteCalls().empty());
}

TEST_F(SetupMain, BadDataFileEndsWithOneAndLeavesNoUnpackFolder) {
  WriteFileBytes(Package + "setup.dat", "not an archive");
  Params({"/SILENT"});
  TMainForm* f = MakeForm();
  // Start-up accepts the broken file; the error comes out only when Next on page 3 unpacks it, so
  // the two calls have different results.
  EXPECT_EQ(Ends([&] { f->InitializeSetup(); }), -1);
  f->Page = 3;
  f->ShowPage();
  EXPECT_EQ(Ends([&] { f->NextButton->Click(); }), 1);
  EXPECT_EQ(Boxes.Texts(), std::vector<std::string>{"Extracting files error: data file error"});
  // Nothing of the run is left in TEMP.
  EXPECT_TRUE(fs::is_empty(Root.File("Temp")));
}

// ---- the uninstallation ----------------------------------------------------------------------------------
TEST_F(SetupMain, UninstallRemovesOnlyWhatTheInstallationMade) {
  // An installation as the installer leaves it, with a user's file beside it.
  const std::string dir = Root.File("Program Files/TulvoConnector/");
  fs::create_directories(dir);
  // The file list comes from the program itself, so a file added to SetupFiles is covered without
  // a change here.
  for (const Main::TSetupFile& file : Main::SetupFiles) WriteFileBytes(dir + file.Name, file.Name);
  WriteFileBytes(dir + "uninstall.exe", "the installer");
  WriteFileBytes(dir + "my notes.txt", "the user's");
  const std::string programs = Root.File("Start Menu/Programs");
  SetProgramsFolder(programs);
  const std::string links = programs + "/Norvane Vavodez Ozazudizu/";
  fs::create_directories(links);
  WriteFileBytes(links + "Uninstall Norvane Vavodez Ozazudizu.lnk", "link");
  const char* installKey = "\\Software\\Norvane\\Tulvo GroupWare Connector";
  // The add-in is registered under both roots, and the loop leaves AddinRegistrationRoot at the
  // machine's. The uninstaller must clear the user's entry as well, not just the root that is set.
  for (pf::HKEY root : {pf::HKEY_CURRENT_USER, pf::HKEY_LOCAL_MACHINE}) {
    AddinRegistrationRoot = root;
    ASSERT_TRUE(RegisterOutlookAddin(true));
  }
  {
    // In a block of its own, so the registry object is gone before the uninstaller deletes these
    // keys.
    pf::TRegistry reg;
    reg.SetRootKey(pf::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(UninstallKey, true));
    reg.WriteString("DisplayName", "x");
    reg.CloseKey();
    ASSERT_TRUE(reg.OpenKey(installKey, true));
    reg.WriteString("InstallDir", dir);
  }

  // Run as the installation's uninstall.exe: its own file stays and does not count.
  Params({"/UNINSTALL"});
  TMainForm* f = MakeForm();
  // The command line still names the package's setup.exe; only the form's ExeName says that the
  // program runs from the installation.
  f->ExeName = dir + "uninstall.exe";
  Boxes.Queue(pf::IDYES);
  EXPECT_EQ(Ends([&] { f->InitializeSetup(); }), 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"my notes.txt", "uninstall.exe"}));
  // The link folder held nothing but a link, so it goes as a whole; the program folder stays
  // because two files are left in it.
  EXPECT_FALSE(fs::exists(links));
  for (pf::HKEY root : {pf::HKEY_CURRENT_USER, pf::HKEY_LOCAL_MACHINE})
    EXPECT_FALSE(pf::RegKeyExists(root, OutlookAddinKey)) << (root == pf::HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU");
  EXPECT_FALSE(pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, UninstallKey));
  EXPECT_FALSE(pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, installKey));
  // The question, then the closing information, both owned by the wizard.
  ASSERT_EQ(Boxes.Calls().size(), 2u);
  const pf::TMessageBoxCall done = Boxes.Calls()[1];
  EXPECT_EQ(done.Text, Main::cCompleteRemove);
  EXPECT_EQ(done.Caption, u"Information");
  EXPECT_EQ(done.Style, pf::MB_OK | pf::MB_ICONINFORMATION | pf::MB_TASKMODAL);
  EXPECT_EQ(done.Owner, f->Handle());
  // The folder is opened for the user to see what is left.
  const auto opened = pf::ShellExecuteCalls();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].Operation, "open");
  EXPECT_EQ(opened[0].File, dir);
  EXPECT_EQ(opened[0].ShowCmd, pf::SW_SHOWNORMAL);
  EXPECT_EQ(opened[0].Owner, pf::Application().GetHandle());

  // A file of the installation that cannot go makes the run end with 1.
  for (const Main::TSetupFile& file : Main::SetupFiles) WriteFileBytes(dir + file.Name, file.Name);
  // POSIX looks at the folder's mode when a file is removed, not at the file's own, so this
  // depends on the uninstaller's delete refusing a read-only file as Windows does.
  ASSERT_EQ(chmod((dir + "gw.chm").c_str(), 0444), 0);
  Boxes.Clear();
  Boxes.Queue(pf::IDYES);
  EXPECT_EQ(Ends([&] { f->InitializeSetup(); }), 1);
  EXPECT_TRUE(fs::exists(dir + "gw.chm"));
  EXPECT_FALSE(fs::exists(dir + "qzoutlook.dll"));
  ASSERT_EQ(chmod((dir + "gw.chm").c_str(), 0644), 0);
}

// ---- the program's process table entry ------------------------------------------------------------
// Every end of the program leaves the table it entered at start: an entry
// left behind would name the dead process until its id is reused.
TEST(SetupProgram, EveryEndLeavesTheProcessTable) {
  // Script holds the moves for the run. An empty one is enough for the export, which asks nothing;
  // in the last row a question comes up with no move left, and the run ends with 98.
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::vector<std::string> Script;
    int ExitCode;
  } cases[] = {
      {"uninstall answered No", {"/UNINSTALL"}, {"box no"}, 0},
      {"language export", {"/exportlanguage"}, {}, 0},
      {"script ran out at the install question", {}, {}, 98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh machine for each row, so an entry left by one run cannot be taken for that of
    // another.
    test::TSetupMachine machine;
    const test::TSetupResult r = machine.Run(c.Args, c.Script);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.JournalText() << r.Output;
    std::vector<std::string> entries;
    // With an error code a missing Processes folder gives no entries instead of an exception, and
    // so counts as an empty table.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(machine.Root() + "/Processes", ec))
      entries.push_back(e.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qz
