/*
 * Runs the setup wizard that installs an Outlook add-in, and its uninstallation. Showing the form
 * calls InitializeSetup, which reads the switches and either uninstalls and ends, or prepares page
 * 0. From there Page drives everything: the buttons change it, ShowPage displays it, and arriving
 * at page 4 runs the installation. The steps share the target folder, the temporary folder and
 * three registry accessors held by the form. The ends of the program go through EndSetup, and
 * callers rely on it not returning.
 */
#include "setup/Main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "addin/AddAccountFormUnit.h"
#include "addin/DialogControls.h"
#include "addin/TranslateUnit.h"
#include "base/ArchiveUnit.h"
#include "base/FileUnit.h"
#include "base/StringLocalizationUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/OSErrors.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "setup/ComMngmntUnit.h"
#include "setup/ConvertRegistryUnit.h"
#include "setup/ProcessUnit.h"
#include "sync/SettingsUnit.h"

namespace qz {

namespace pf = qz::platform;
using namespace platform;

namespace Main {

// These texts are variables, not constants, because RegisterSetupTexts hands them out for
// replacement by a language file. A replacement must keep the number and order of the %s marks
// that Fmt fills: cPSetup takes the product name and then the version, cErrorFile the file name
// and then the system's error text.
std::u16string cName = u"Norvane Vavodez Ozazudizu";
std::u16string cDoYouExit = u"Do you wish to cancel this installation?";
std::u16string cDoYouExitTitle = u"Exit Setup";
std::u16string UninstallDesc = u"Uninstall Norvane Vavodez Ozazudizu";
std::u16string GuideDesc = u"Vavodez Ozazudizu User Guide";
std::u16string cSetup = u"%s Setup";
std::u16string cInstallQ = u"This will install %s. Do you wish to continue?";
std::u16string cInstallLicenseQ =
    u"By installing this software you agree with the software license agreement. Do you wish to continue?";
std::u16string cUnInstallQ = u"Are you sure to completely remove all files and components of this program?";
std::u16string cCompleteRemove =
    u"Uninstall completed. Some elements could not be removed. You should manually remove remaining items in the "
    u"directory.";
std::u16string cInternet = u"Is this computer connected to the Internet now?";
std::u16string cSetupError = u"Setup could not find the required files.";
std::u16string cRegistryError = u"Could not properly update the registry. Make sure you have the sufficient rights.";
std::u16string cInformation = u"Information";
std::u16string cError = u"Error";
std::u16string cErrorDir = u"Directory could not be created: ";
std::u16string cErrorFile =
    u"An error occured while copying file '%s'.\r\n%s\r\nDo you want to retry or cancel the installation?";
std::u16string cErrorDataFile = u"Extracting files error: data file error";
std::u16string cServiceError = u"Service error: ";
std::u16string cQuestion = u"Question";
std::u16string cExtractingFiles = u"Extracting Files...";
std::u16string cFinishing = u"Finishing Installation...";
std::u16string cFinished = u"Installation Complete";
std::u16string cTutorialFinished = u"Installation Complete";
std::u16string cCreatingIcons = u"Creating Icons...";
std::u16string cInstallingFiles = u"Installing";
std::u16string cYes = u"&Yes";
std::u16string cNo = u"&No";
std::u16string cBack = u"< &Back";
std::u16string cNext = u"&Next >";
std::u16string cCancel = u"&Cancel";
std::u16string cInstallC = u"&Install";
std::u16string cFinish = u"&Finish";
std::u16string cPSetup = u"%s %s Setup";
std::u16string cSLA = u"Software License Agreement";
std::u16string cSetupType = u"Setup Type";
std::u16string cCredentials = u"Users Mode";
std::u16string cStartCopyingFiles = u"Start The Installation Process";
std::u16string cInstallFiles = u"Installing Files...";
std::u16string cUpdateSetup = u"Upgrade Setup";
std::u16string cBrowseFolder = u"Browse for folder";

// RunInstallation sets this from the path box with a slash at its end, so file names are appended
// to it directly.
std::string TargetFolder;
std::string SettingsFileName;

// Used in both directions: InstallFiles copies each entry and UninstallProgram deletes the same
// names, so a file added here is also removed later. Entries with both flags true come out of the
// unpacked archive and must be copied; those with both flags false come from the program's own
// folder and may be missing.
const TSetupFile SetupFiles[13] = {
    {"libeay32.dll", true, true},      {"libssl32.dll", true, true},     {"gw.chm", true, true},
    {"qzoutlook.reg", true, true},     {"gwconnector.ico", true, true},  {"qzoutlook.dll", true, true},
    {"redemption.dll", true, true},    {"license.txt", false, true},     {"releasenotes.txt", false, true},
    {"user_guide.pdf", false, true},   {"setup.lng", false, false},      {"gw.lng", false, false},
    {"gwo.cfg", false, false},
};

}  // namespace Main

TMainForm* MainForm = nullptr;

// The shell link writer (MainInstall.cpp): makes the link object, sets the
// target, icon and arguments, saves LinkFile; nothing when the object cannot
// be made.
void WriteShellLink(const std::string& Target, const std::string& LinkFile, int IconIndex,
                    const std::string& Arguments);

namespace {

using namespace Main;

constexpr const char* LanguageHeader = "<?lang version=\"9.3.2\"?>\r\n";
// Must stay in lower case, because InitializeSetup compares it with the lower-cased name of the
// running program to recognise an uninstallation.
constexpr const char* UninstallFileName = "uninstall.exe";
constexpr const char* URLInfoAbout = "http://www.norvane.com/";

// The form's texts are UTF-16, while paths, registry values and switches are UTF-8. U8 and W
// convert between the two wherever they meet.
std::string U8(const std::u16string& s) { return WideTextToUTF8(s); }
std::u16string W(const std::string& s) { return UTF8ToWideText(s); }

std::string WithSlash(const std::string& path) {
  // An empty path stays empty, since adding a slash would turn it into the root folder. "/opt/app"
  // becomes "/opt/app/", and a path that already ends in a slash is returned as it is.
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

// The file-name part of a path ("/" or "\" before it).
std::string FileNamePart(const std::string& path) {
  // Accepts both separators, so "C:\Office\outlook.exe" and "/office/outlook.exe" both give
  // "outlook.exe". A path without a separator is returned whole.
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// A name that stays inside the folder it is put in.
bool IsPlainFileName(const std::string& name) {
  // The names checked here are texts that a language file can replace. One such as "../x" would
  // otherwise put shortcuts, or the deletion of links, into another folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// A parameter "/name" or "-name", any letter case.
bool HasSwitch(const std::string& name) {
  const std::string wanted = LowerCase(name);
  // Starts at 1 because parameter 0 is the program itself. A lone "/" or "-" is no switch, so
  // "/Silent" and "-SILENT" both match "SILENT", while "SILENT" alone does not.
  for (int i = 1; i <= ParamCount(); ++i) {
    std::string p = ParamStr(i);
    if (p.size() > 1 && (p[0] == '/' || p[0] == '-') && LowerCase(p.substr(1)) == wanted) return true;
  }
  return false;
}

int Box(HWND owner, const std::u16string& text, const std::u16string& caption, uint32_t style) {
  // MB_TASKMODAL keeps the user out of the program's other windows even where the caller passes no
  // owner window, as RunInstallation does.
  return MessageBoxW(owner, text, caption, style | MB_TASKMODAL);
}

std::u16string Fmt(const std::u16string& format, std::initializer_list<std::string> args) {
  return W(FormatText(U8(format), args));
}

// Clears the read-only state of an existing file, so that it can be
// replaced (the owner's write permission is what read-only means here).
void ResetAttributes(const std::string& file) {
  struct stat st {};
  // A missing file or a folder is left alone. The write bit is added to the present mode, so 0444
  // becomes 0644 and the other permissions stay.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(file.c_str(), st.st_mode | S_IWUSR);
}

// The same file, as far as its folder and name tell.
bool SamePath(const std::string& a, const std::string& b) {
  return !a.empty() && GetFullPathNameA(a) == GetFullPathNameA(b);
}

// Unpacks Archive into Folder. The unpacker takes folder names of up to 255
// bytes: a longer Folder is named relative to its parent, which is the
// current folder meanwhile, so that nothing lands in a cut-off path.
bool UnpackArchive(const std::string& Archive, const std::string& Folder, int32_t& Error) {
  if (Folder.size() <= 255) return ExtractArchive(Archive, Folder, Error, true, "", "", "", true);
  // The search starts two characters from the end to pass over the closing slash. For "/a/b/"
  // (length 5) it starts at index 3 and finds the slash at 2, which gives the parent "/a/" and the
  // relative name "b/".
  const size_t cut = Folder.find_last_of('/', Folder.size() - 2);
  char* saved = ::getcwd(nullptr, 0);
  if (!saved || cut == std::string::npos || ::chdir(Folder.substr(0, cut + 1).c_str()) != 0) {
    std::free(saved);
    return false;
  }
  const bool done = ExtractArchive(Archive, Folder.substr(cut + 1), Error, true, "", "", "", true);
  // Going back is part of success: if it fails, later relative paths would be resolved against the
  // wrong folder, so the result is False even when the archive was unpacked.
  const bool back = ::chdir(saved) == 0;
  std::free(saved);
  return done && back;
}

// Deletes every ".lnk" file of Folder; False when one stayed.
bool DeleteLinks(const std::string& folder) {
  bool all = true;
  TSearchRecUTF8 rec;
  if (FindFirstU(folder + "*.lnk", faAnyFile & ~faDirectory, rec) == 0) {
    do {
      // In a do-while loop, continue jumps to the condition, so FindNextU still moves on to the
      // next entry.
      if ((rec.Attr & faDirectory) != 0) continue;
      if (!DeleteFileU(folder + rec.Name, true)) all = false;
    } while (FindNextU(rec) == 0);
  }
  FindCloseU(rec);
  return all;
}

// Takes the language-file step out of the settings load for its lifetime.
class TNoLanguageFile {
 public:
  // The hook is set to null explicitly because a moved-from std::function is not guaranteed to be
  // empty. The destructor puts the saved hook back on every way out of the scope, including an
  // exception.
  TNoLanguageFile() : FSaved(std::move(SettingsHooks().LoadLanguage)) { SettingsHooks().LoadLanguage = nullptr; }
  ~TNoLanguageFile() { SettingsHooks().LoadLanguage = std::move(FSaved); }
  // Not copyable: a second object would hold its own saved hook and overwrite the restored one
  // when destroyed.
  TNoLanguageFile(const TNoLanguageFile&) = delete;
  TNoLanguageFile& operator=(const TNoLanguageFile&) = delete;

 private:
  std::function<void(bool)> FSaved;
};

TPanel* MakePanel(TComponent* owner, const char* name, TWinControl* parent, const std::u16string& text = u"") {
  TPanel* panel = MakeControl<TPanel>(owner, name, parent, text);
  panel->SetBevelOuter(bvNone);
  return panel;
}

}  // namespace

// ---- the form ------------------------------------------------------------------------------
TMainForm::TMainForm(TComponent* owner) : TForm(owner) {
  SetName("MainForm");
  SetCaption(u"Setup");
  SetBorderStyle(bsSingle);
  SetPosition(poScreenCenter);
  SetWidth(495);
  SetHeight(341);
  SetKeyPreview(true);
  ExeName = GetModuleFileName();
  BuildControls();
  NotifyLoaded(*this);
  MainForm = this;
}

TMainForm::~TMainForm() {
  // Clears the global only while it still points at this form, so destroying an older form leaves
  // the pointer to a newer one intact.
  if (MainForm == this) MainForm = nullptr;
}

void TMainForm::BuildControls() {
  TopPanel = MakePanel(this, "TopPanel", this);
  TopPanel->SetColor(clWhite);
  TopPanel->SetBounds(0, 0, 495, 57);
  PageCaption = MakeControl<TLabel>(this, "PageCaption", TopPanel);
  TopImage = MakeControl<TImage>(this, "TopImage", TopPanel);
  LogoImage = MakeControl<TImage>(this, "LogoImage", TopPanel);
  TopDividePanel = MakePanel(this, "TopDividePanel", this);
  TopDividePanel->SetBevelOuter(bvLowered);
  TopDividePanel->SetBounds(0, 57, 495, 2);

  BottomPanel = MakePanel(this, "BottomPanel", this);
  BottomPanel->SetBounds(0, 301, 495, 40);
  BackButton = MakeControl<TButton>(this, "BackButton", BottomPanel, u"< &Back");
  // Back and Next share the handler InstalllButtonClick, which tells them apart by this tag alone:
  // 0 goes a page back, any other value goes a page forward.
  BackButton->SetTag(0);
  NextButton = MakeControl<TButton>(this, "NextButton", BottomPanel, u"&Next >");
  NextButton->SetTag(1);
  NextButton->SetDefault(true);
  CloseButton = MakeControl<TButton>(this, "CloseButton", BottomPanel, u"&Cancel");
  NorvaneSetupPanel = MakePanel(this, "NorvaneSetupPanel", this);
  NorvaneSetupLabel = MakeControl<TLabel>(this, "NorvaneSetupLabel", NorvaneSetupPanel, u"Norvane Setup System");
  NorvaneSetupLabel->SetEnabled(false);

  WelcomePanel = MakePanel(this, "WelcomePanel", this);
  WelcomePanel->SetColor(clWhite);
  WelcomeImage = MakeControl<TImage>(this, "WelcomeImage", WelcomePanel);
  AboutLabel =
      MakeControl<TLabel>(this, "AboutLabel", WelcomePanel, u"Welcome To Norvane Vavodez Ozazudizu %s Setup Wizard");
  TextLabel = MakeControl<TLabel>(this, "TextLabel", WelcomePanel,
                                  u"Norvane Vavodez Ozazudizu is a full featured plugin for MS Outlook 2007-2000 "
                                  u"which completely integrates Norvane Tulvo Server with MS Outlook. ");
  TipBLabel = MakeControl<TLabel>(this, "TipBLabel", WelcomePanel, u"Click Next to continue with the Setup program.");

  LicensePanel = MakePanel(this, "LicensePanel", this);
  LicenseLabel =
      MakeControl<TLabel>(this, "LicenseLabel", LicensePanel, u"Do you agree with the following license agreement?");
  LicenseMemo = MakeControl<TMemo>(this, "LicenseMemo", LicensePanel);
  LicenseMemo->SetReadOnly(true);
  LicenseMemo->SetScrollBars(ssVertical);
  LicenseAgree = MakeControl<TCheckBox>(this, "LicenseAgree", LicensePanel, u"I agree with the license agreement");

  CredentialsPanel = MakePanel(this, "CredentialsPanel", this);
  CredentialsLabel =
      MakeControl<TLabel>(this, "CredentialsLabel", CredentialsPanel,
                          u"Please, select computer users you want to install Norvane Vavodez Ozazudizu for.");
  UsersGroup = MakeControl<TGroupBox>(this, "UsersGroup", CredentialsPanel, u"Users Integration");
  AllUsers = MakeControl<TRadioButton>(this, "AllUsers", UsersGroup, u"All users");
  CurrentUser = MakeControl<TRadioButton>(this, "CurrentUser", UsersGroup, u"Only current user");
  AllUsers->SetChecked(true);

  InstallPanel = MakePanel(this, "InstallPanel", this);
  InstallLabel = MakeControl<TLabel>(this, "InstallLabel", InstallPanel,
                                     u"Click the Browse button to select the destination directory. Click the "
                                     u"Install button to start copying files and to finish the setup process.");
  DestinationGroup = MakeControl<TGroupBox>(this, "DestinationGroup", InstallPanel, u"Destination Directory");
  // Only the last part of the default path. InitializeSetup puts the program files folder in front
  // of it, or replaces it all when an earlier installation left its folder in the registry.
  PathEdit = MakeControl<TEdit>(this, "PathEdit", DestinationGroup, u"TulvoConnector/");
  BrowseButton = MakeControl<TButton>(this, "BrowseButton", DestinationGroup, u"&Browse...");

  InstallingPanel = MakePanel(this, "InstallingPanel", this);
  InstallPanelText = MakeControl<TLabel>(this, "InstallPanelText", InstallingPanel);
  ProgressBar = MakeControl<TProgressBar>(this, "ProgressBar", InstallingPanel);
  ProgressBar->SetMin(0);
  ProgressBar->SetMax(12);

  TutorialFinished = MakePanel(this, "TutorialFinished", this);
  TutorialFL = MakeControl<TLabel>(this, "TutorialFL", TutorialFinished,
                                   u"Installation was successful. Thank you for installing the program.");

  // The page panels fill the middle; the one in front is the one shown.
  for (TPanel* page : {WelcomePanel, LicensePanel, CredentialsPanel, InstallPanel, InstallingPanel, TutorialFinished})
    page->SetBounds(0, 59, 495, 242);

  FolderDialog = new TFolderDialog(this);
  FolderDialog->SetName("FolderDialog");
  FolderDialog->SetTitle("Browse for Folder");
  FolderDialog->SetOptions(FolderOption(bfFileSysDirsOnly) | FolderOption(bfCreateFolderButton) |
                           FolderOption(bfStatusText) | FolderOption(bfShowPathInStatusArea) |
                           FolderOption(bfScreenCenter));

  // Three accessors with separate duties: AdvancedRegistry reads the user's shell folders,
  // AdvancedRegistryInstall writes the entry in the system's list of installed programs, and
  // PathRegistry holds the installation folder and version. The key given to PathRegistry here is
  // provisional, as InitializeSetup sets the real one.
  AdvancedRegistry = new TAdvancedRegistry(this);
  AdvancedRegistry->SetName("AdvancedRegistry");
  AdvancedRegistry->SetRegistryRootKey(TRegistryKey::hkCURRENT_USER);
  AdvancedRegistry->RegistryArea = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  AdvancedRegistry->RegistrySection = "Shell Folders";
  AdvancedRegistryInstall = new TAdvancedRegistry(this);
  AdvancedRegistryInstall->SetName("AdvancedRegistryInstall");
  AdvancedRegistryInstall->SetRegistryRootKey(TRegistryKey::hkLOCAL_MACHINE);
  AdvancedRegistryInstall->RegistryArea = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  AdvancedRegistryInstall->RegistrySection = "QZWOutlook";
  PathRegistry = new TAdvancedRegistry(this);
  PathRegistry->SetName("PathRegistry");
  PathRegistry->SetRegistryRootKey(TRegistryKey::hkLOCAL_MACHINE);
  PathRegistry->RegistryArea = "\\Software";
  PathRegistry->RegistrySection = "Help";

  NextButton->OnClick = [this](TObject* Sender) { InstalllButtonClick(Sender); };
  BackButton->OnClick = [this](TObject* Sender) { InstalllButtonClick(Sender); };
  CloseButton->OnClick = [this](TObject* Sender) { CloseButtonClick(Sender); };
  LicenseAgree->OnClick = [this](TObject* Sender) { LicenseDisagreeClick(Sender); };
  BrowseButton->OnClick = [this](TObject* Sender) { BrowseButtonClick(Sender); };
  OnShow = [this](TObject* Sender) { FormShow(Sender); };
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  OnClose = [this](TObject* Sender, TCloseAction& Action) {
    bool CanClose = true;
    FormCloseQuery(Sender, CanClose);
    if (!CanClose) Action = caNone;
  };
  SetMessageHandler(WM_STARTAUTOUPDATE, [this](TMessage& Message) { WMStartAutoUpdate(Message); });
}

std::string TMainForm::ProgramFolder() const {
  // The result keeps its closing slash, so "/tmp/kit/setup.exe" gives "/tmp/kit/". Without a slash
  // in ExeName it is empty, and names appended to it are then relative to the current folder.
  size_t p = ExeName.find_last_of('/');
  return p == std::string::npos ? std::string() : ExeName.substr(0, p + 1);
}

// ---- start-up ------------------------------------------------------------------------------
void TMainForm::FormShow(TObject*) {
  InitializeSetup();
  // Posted rather than called, so that the installation starts from the message loop after this
  // handler has returned.
  if (AutoUpdate) PostMessage(Handle(), WM_STARTAUTOUPDATE, 0, 0);
}

void TMainForm::InitializeSetup() {
  // The language comes first because the questions and error boxes below already use the
  // replaceable texts. The uninstallation branch comes before the check for setup.dat, since the
  // installed copy of this program has no such archive among the files copied with it.
  LoadSetupLanguage();
  Page = 0;
  Application().OnException = [](const Exception&) {};
  ConvertRegistry(true);

  // The installation key, split into the part above it and its own name.
  const std::string installKey = RegistryInstallPath();
  const size_t cut = installKey.rfind('\\');
  PathRegistry->RegistryArea = cut == std::string::npos ? std::string() : installKey.substr(0, cut + 1);
  PathRegistry->RegistrySection = cut == std::string::npos ? installKey : installKey.substr(cut + 1);

  const bool Silent = HasSwitch("SILENT");
  // Started without parameters, a program named "Uninstall.exe" uninstalls. With some other
  // parameter, such as "uninstall.exe /SILENT", the name no longer counts and the normal setup
  // goes on.
  const bool Uninstall =
      HasSwitch("UNINSTALL") || (ParamCount() == 0 && LowerCase(FileNamePart(ExeName)) == UninstallFileName);
  AutoUpdate = HasSwitch("AUTOUPDATE");
  FindCmdSwitch("OUTLOOKPATH", OutlookPath, false);
  // Takes off one pair of enclosing quotes. The length test keeps a single quote character from
  // being taken for both the opening and the closing one.
  if (OutlookPath.size() >= 2 && OutlookPath.front() == '"' && OutlookPath.back() == '"')
    OutlookPath = OutlookPath.substr(1, OutlookPath.size() - 2);

  if (Uninstall) {
    // The question is asked even with SILENT. Declining ends with code 0; otherwise the code is 0
    // when everything was removed and 1 when something stayed. EndSetup ends the program, so the
    // wizard below is not reached.
    if (Box(Handle(), cUnInstallQ, Fmt(cSetup, {U8(cName)}), MB_YESNO | MB_ICONQUESTION) != IDYES) EndSetup(0);
    EndSetup(UninstallProgram() ? 0 : 1);
  }

  std::u16string title = Fmt(cPSetup, {U8(cName), SetupVersion});
  if (title.size() > 255) title.resize(255);
  SetupTitle = U8(title);
  SetCaption(title);
  Application().SetTitle(title);
  if (AboutLabel->GetCaption().find(u"%s") != std::u16string::npos)
    AboutLabel->SetCaption(Fmt(AboutLabel->GetCaption(), {SetupVersion}));

  if (!FileExistsU(ProgramFolder() + "setup.dat", true)) {
    Box(Handle(), cSetupError, Main::cError, MB_OK | MB_ICONERROR);
    EndSetup(1);
  }
  // SILENT only leaves out this question, and the wizard pages still appear. AUTOUPDATE without
  // SILENT still asks it.
  if (!Silent &&
      Box(Handle(), Fmt(cInstallQ, {U8(cName) + " " + SetupVersion}), Fmt(cSetup, {U8(cName)}),
          MB_YESNO | MB_ICONQUESTION) != IDYES)
    EndSetup(0);

  // A licence text that is missing or cannot be read does not stop the setup: the box on the
  // licence page just does not receive it.
  try {
    const std::string license = ProgramFolder() + "license.txt";
    if (FileExistsU(license, true)) LicenseMemo->SetText(W(LoadFileText(license, false, true)));
  } catch (const std::exception&) {
  }

  std::string installDir;
  try {
    installDir = PathRegistry->ReadString("InstallDir");
  } catch (const std::exception&) {
    installDir.clear();
  }
  if (!installDir.empty()) {
    PathEdit->SetText(W(installDir));
  } else {
    // Borrows PathRegistry to read one value from another key. Its own area and section are saved
    // first and put back afterwards, because CreateIconsAndUninstallEntry later writes InstallDir
    // and Version through it.
    const std::string area = PathRegistry->RegistryArea;
    const std::string section = PathRegistry->RegistrySection;
    PathRegistry->RegistryArea = "\\Software\\Microsoft\\Windows";
    PathRegistry->RegistrySection = "CurrentVersion";
    std::string programFiles;
    try {
      programFiles = PathRegistry->ReadString("ProgramFilesDir");
    } catch (const std::exception&) {
      programFiles.clear();
    }
    if (programFiles.empty()) programFiles = QZRoot() + "/Program Files/";
    PathEdit->SetText(W(WithSlash(programFiles)) + PathEdit->GetText());
    PathRegistry->RegistryArea = area;
    PathRegistry->RegistrySection = section;
  }
  ShowPage();
}

void TMainForm::LoadSetupLanguage() {
  const bool Export = HasSwitch("exportlanguage");
  const std::string FileName = ShortStr(ProgramFolder() + "setup.lng");
  const bool Exists = FileExistsU(FileName, true);
  // The texts are registered only when a language file will be read or written. When both apply,
  // the existing file is applied before the export writes to the same name. An export ends the
  // program here, with code 0 on success and 1 on failure.
  if (Export || Exists) RegisterSetupTexts();
  if (Exists) ApplyLanguageFile(FileName, nullptr, true);
  if (Export) EndSetup(ExportLanguageFile(FileName, nullptr, true, "", LanguageHeader) ? 0 : 1);
  // The dialog holds its own copies of the text, set in English by BuildControls, so they are
  // assigned again once the language is settled.
  SetFolderDialogTexts();
}

void TMainForm::RegisterSetupTexts() {
  const std::pair<const char*, std::u16string*> texts[] = {
      {"cName", &cName},
      {"cDoYouExit", &cDoYouExit},
      {"cDoYouExitTitle", &cDoYouExitTitle},
      {"UninstallDesc", &UninstallDesc},
      {"GuideDesc", &GuideDesc},
      {"cSetup", &cSetup},
      {"cInstallQ", &cInstallQ},
      {"cInstallLicenseQ", &cInstallLicenseQ},
      {"cUnInstallQ", &cUnInstallQ},
      {"cCompleteRemove", &cCompleteRemove},
      {"cInternet", &cInternet},
      {"cSetupError", &cSetupError},
      {"cRegistryError", &cRegistryError},
      {"cInformation", &Main::cInformation},
      {"cError", &Main::cError},
      {"cErrorDir", &cErrorDir},
      {"cErrorFile", &cErrorFile},
      {"cErrorDataFile", &cErrorDataFile},
      {"cServiceError", &cServiceError},
      {"cQuestion", &Main::cQuestion},
      {"cExtractingFiles", &cExtractingFiles},
      {"cFinishing", &cFinishing},
      {"cFinished", &cFinished},
      {"cTutorialFinished", &cTutorialFinished},
      {"cCreatingIcons", &cCreatingIcons},
      {"cInstallingFiles", &cInstallingFiles},
      {"cYes", &cYes},
      {"cNo", &cNo},
      {"cBack", &cBack},
      {"cNext", &cNext},
      {"cCancel", &cCancel},
      {"cInstallC", &cInstallC},
      {"cFinish", &cFinish},
      {"cPSetup", &cPSetup},
      {"cSLA", &cSLA},
      {"cSetupType", &cSetupType},
      {"cCredentials", &cCredentials},
      {"cStartCopyingFiles", &cStartCopyingFiles},
      {"cInstallFiles", &cInstallFiles},
      {"cUpdateSetup", &cUpdateSetup},
      {"cBrowseFolder", &cBrowseFolder},
  };
  // Hands over each variable itself, not its value, so that the language file can replace the text
  // in place. A new text must be listed above as well, or it stays in English.
  for (const auto& [name, var] : texts) AddLocalizedWideString(name, *var);
}

void TMainForm::SetFolderDialogTexts() {
  FolderDialog->SetTitle(U8(cBrowseFolder));
  FolderDialog->SetText(U8(cBrowseFolder));
}

void TMainForm::FormKeyPress(TObject* Sender, char& Key) {
  // Key 27 is Escape. Setting Key to 0 consumes it, and it then acts like the Cancel button, which
  // means that it does nothing while that button is disabled on page 4.
  if (Key != 27) return;
  Key = 0;
  if (CloseButton->GetEnabled()) CloseButtonClick(Sender);
}

void TMainForm::FormCloseQuery(TObject* Sender, bool& CanClose) {
  // The answer is never yes: the OnClose handler turns it into caNone, so the window does not
  // close by itself. Leaving goes through the question in CloseButtonClick and then EndSetup,
  // which does the clean-up.
  CanClose = false;
  if (CloseButton->GetEnabled()) CloseButtonClick(Sender);
}

void TMainForm::CloseButtonClick(TObject*) {
  if (Box(Handle(), cDoYouExit, cDoYouExitTitle, MB_YESNO | MB_ICONQUESTION) == IDYES) EndSetup(0);
}

void TMainForm::WMStartAutoUpdate(TMessage&) {
  // Pretends that the wizard stands on page 3 and presses Next, so page 4 and the installation
  // follow at once. The folder is the one InitializeSetup put into the path box, and the users
  // choice is the preset "All users".
  Page = 3;
  InstalllButtonClick(NextButton);
}

// ---- the wizard ----------------------------------------------------------------------------
void TMainForm::ShowPage() {
  // The position in this table is the page number, from 0 for the welcome page to 5 for the
  // finished one. A new page must be added both here and in the switch below, and the fixed
  // numbers elsewhere in this class have to move with it.
  TPanel* const pages[] = {WelcomePanel,    LicensePanel,   CredentialsPanel,
                           InstallPanel,    InstallingPanel, TutorialFinished};
  // Page 6 has no panel: it only means that Finish was pressed, and InstalllButtonClick ends the
  // program on it.
  if (Page > 5) return;
  for (int i = 0; i < 6; ++i) {
    // The page's own panel is in front and enabled, its neighbours disabled.
    pages[i]->SetVisible(i == Page);
    if (i == Page) pages[i]->SetEnabled(true);
    if (i == Page - 1 || i == Page + 1) pages[i]->SetEnabled(false);
  }
  // Nothing may end the program while it installs.
  CloseButton->SetEnabled(Page != 4);
  auto header = [this](bool shown) {
    TopPanel->SetVisible(shown);
    TopDividePanel->SetVisible(shown);
    NorvaneSetupPanel->SetVisible(shown);
  };
  auto focus = [](TWinControl* control) {
    try {
      if (control->CanFocus()) control->SetFocus();
    } catch (const std::exception&) {
    }
  };
  // Each case sets only what differs from the pages next to it. Page 2, for example, does not show
  // the header or the Back button itself, but relies on page 1 having done so.
  switch (Page) {
    case 0:
      PageCaption->SetCaption(AboutLabel->GetCaption());
      BackButton->SetVisible(false);
      BackButton->SetCaption(cBack);
      NextButton->SetCaption(cNext);
      NextButton->SetEnabled(true);
      CloseButton->SetCaption(cCancel);
      header(false);
      if (GetVisible()) focus(NextButton);
      break;
    case 1:
      PageCaption->SetCaption(cSLA);
      BackButton->SetVisible(true);
      BackButton->SetCaption(cBack);
      NextButton->SetCaption(cYes);
      // Set on each arrival, so coming back to this page with the box cleared locks Next again.
      NextButton->SetEnabled(LicenseAgree->GetChecked());
      CloseButton->SetCaption(cNo);
      header(true);
      focus(LicenseMemo);
      break;
    case 2:
      PageCaption->SetCaption(cCredentials);
      BackButton->SetCaption(cBack);
      NextButton->SetCaption(cNext);
      CloseButton->SetCaption(cCancel);
      break;
    case 3:
      PageCaption->SetCaption(cStartCopyingFiles);
      BackButton->SetCaption(cBack);
      NextButton->SetCaption(cInstallC);
      CloseButton->SetCaption(cCancel);
      break;
    case 4:
      PageCaption->SetCaption(cInstallingFiles + u" " + cName);
      break;
    case 5:
      PageCaption->SetCaption(cTutorialFinished);
      BackButton->SetVisible(false);
      NextButton->SetCaption(cFinish);
      NextButton->SetEnabled(true);
      NextButton->SetVisible(true);
      CloseButton->SetCaption(cCancel);
      break;
  }
}

// Runs on each click of the agreement box, ticked or cleared. Next is locked only on page 1 with
// the box cleared; a change of the box on another page leaves it usable.
void TMainForm::LicenseDisagreeClick(TObject*) { NextButton->SetEnabled(LicenseAgree->GetChecked() || Page != 1); }

void TMainForm::InstalllButtonClick(TObject* Sender) {
  // From page 3, Next leads to page 4, which installs and then calls this method again with the
  // same sender to reach page 5. The outer call then goes on in the page 4 branch and may ask for
  // the first account. Pressing Finish on page 5 gives page 6 and the end. Back on page 0 stays
  // there.
  auto* component = dynamic_cast<TComponent*>(Sender);
  if (component && component->GetTag() != 0)
    ++Page;
  else if (Page > 0)
    --Page;
  ShowPage();
  if (Page == 4) {
    Screen().SetCursor(crHourGlass);
    // The installation processes window messages while it runs, so an enabled button could be
    // clicked and enter this method a second time.
    NextButton->SetEnabled(false);
    BackButton->SetEnabled(false);
    try {
      RunInstallation();
    } catch (const std::exception& e) {
      Screen().SetCursor(crDefault);
      Box(Handle(), W(e.what()), Main::cError, MB_OK | MB_ICONERROR);
      EndSetup(1);
    }
    NextButton->SetEnabled(true);
    BackButton->SetEnabled(true);
    Screen().SetCursor(crDefault);
    InstalllButtonClick(Sender);
    std::string dataFolder;
    GetDataFolder(dataFolder);
    Main::SettingsFileName = dataFolder + "gwo.cfg";
    // An existing settings file belongs to an earlier installation and is kept, so the account
    // form appears only on a first one. A failure in it is ignored, because the program itself is
    // already installed.
    if (!FileExistsU(Main::SettingsFileName, true)) {
      try {
        CreateFirstAccount();
      } catch (const std::exception&) {
      }
    }
  } else if (Page == 6) {
    // Tells EndSetup that the wizard was completed, so that after an automatic update it starts
    // the host program even if none had been running.
    FFinishing = true;
    EndSetup(0);
  }
}

void TMainForm::BrowseButtonClick(TObject*) {
  FolderDialog->SetDirectory(U8(PathEdit->GetText()));
  if (FolderDialog->Execute()) PathEdit->SetText(W(WithSlash(FolderDialog->GetDirectory())));
}

void TMainForm::SetStatusText(const std::u16string& Text) {
  Application().ProcessMessages();
  InstallPanelText->SetCaption(Text);
}

void TMainForm::StepProgress() { ProgressBar->SetPosition(ProgressBar->GetPosition() + 1); }

// ---- the installation ----------------------------------------------------------------------
bool TMainForm::MakeTempFolder() {
  // Uses the TEMP folder when it is set, else "temp" beside the program. With TEMP as "/tmp/", the
  // closing slash is dropped and the folder becomes "/tmp/qoconnectorinstall-" plus six characters
  // chosen by mkdtemp, which writes them into the string itself.
  const char* temp = std::getenv("TEMP");
  std::string parent = temp && *temp ? std::string(temp) : ProgramFolder() + "temp";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (!DirectoryExistsU(parent, true)) {
    if (!ForceDirs(parent, true)) return false;
    // Only a parent folder made here, beside the program, is remembered for removal. One named by
    // TEMP is not, even when it had to be created.
    if (!(temp && *temp)) FMadeTempParent = parent;
  }
  // A folder of this run's own: an older one of that name stays untouched.
  std::string name = parent + "/qoconnectorinstall-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return false;
  TempFolder = name + "/";
  return true;
}

void TMainForm::EndHost() {
  // Acts once, and only in an automatic update. The name comes from the OUTLOOKPATH switch, so
  // without that switch no process is ended. FHostEnded records a success, so that EndSetup starts
  // the program again.
  if (!AutoUpdate || FHostEndTried) return;
  FHostEndTried = true;
  const std::string host = FileNamePart(OutlookPath);
  if (!host.empty() && KillProcessesByName(host)) FHostEnded = true;
}

void TMainForm::RunInstallation() {
  // The order limits the damage of a failure: the archive is unpacked into the temporary folder
  // first, so a bad package ends the setup before the target folder is touched. Files are copied
  // before RegisterAddin, because that loads the two libraries from the target folder.
  Main::TargetFolder = WithSlash(U8(PathEdit->GetText()));
  StepProgress();
  SetStatusText(cExtractingFiles);
  int32_t error = 0;
  const bool made = MakeTempFolder();
  StepProgress();
  if (!made || !UnpackArchive(ProgramFolder() + "setup.dat", TempFolder, error)) {
    Box(nullptr, cErrorDataFile, Main::cError, MB_OK | MB_ICONERROR);
    EndSetup(1);
  }
  StepProgress();
  // The host goes only now that the package is known to be good.
  EndHost();
  CreateInstallFolder();
  InstallFiles();
  StepProgress();
  CreateIconsAndUninstallEntry();
  StepProgress();
  RegisterAddin();
  StepProgress();
  // The names are cleared together with the folders, since EndSetup removes whatever is still
  // named and would otherwise try again.
  DeleteDirTree(TempFolder, "", true, true);
  TempFolder.clear();
  if (!FMadeTempParent.empty()) {
    RemoveDirU(FMadeTempParent, true);
    FMadeTempParent.clear();
  }
  StepProgress();
  SetStatusText(cFinished);
  StepProgress();
}

void TMainForm::CreateInstallFolder() {
  if (DirectoryExistsU(Main::TargetFolder, true)) return;
  if (ForceDirs(Main::TargetFolder, true)) return;
  // Read at once, before another system call can overwrite the error code.
  const DWORD code = GetLastError();
  Box(nullptr, cErrorDir + W(SysErrorMessage(code)), Main::cError, MB_OK | MB_ICONERROR);
  EndSetup(1);
}

void TMainForm::InstallFiles() {
  SetStatusText(cInstallFiles);
  for (const TSetupFile& file : SetupFiles)
    CopySetupFile(file.Name, file.FromTemp ? TempFolder : ProgramFolder(), Main::TargetFolder, file.Required);

  std::string common;
  GetCommonDataFolder(common);
  const std::string pathFolder = common + DataFolderName;
  ForceDirs(pathFolder, true);
  // Leaves the installation folder in a file under the common data folder too, in addition to the
  // InstallDir value in the registry.
  SaveFileText(Main::TargetFolder, pathFolder + InstallPathFileName, false, false, true);

  // The installation keeps a copy of this program as its uninstaller.
  const std::string own = Main::TargetFolder + FileNamePart(ExeName);
  // Removes a copy of the setup program that lies in the target folder under the same name, but
  // not when it is the one now running: that file is the source of the uninstaller copied below.
  if (!SamePath(own, ExeName)) DeleteFileU(own, true);
  const std::string uninstaller = Main::TargetFolder + UninstallFileName;
  // When the running program already is the uninstaller in the target folder, copying would put
  // the file onto itself.
  if (!SamePath(uninstaller, ExeName)) {
    ResetAttributes(uninstaller);
    CopyFileU(ExeName, uninstaller, false, true);
  }
}

void TMainForm::CopySetupFile(const std::string& Name, const std::string& SourceFolder,
                              const std::string& TargetFolder, bool Required) {
  // Repeats until the copy succeeds, the user cancels, or the file is not required. A missing
  // optional file such as "gwo.cfg" is passed over without a message. Cancelling ends the whole
  // setup with code 1.
  for (;;) {
    const std::string target = TargetFolder + Name;
    if (FileExistsU(target, true)) ResetAttributes(target);
    if (CopyFileU(SourceFolder + Name, target, false, true) || !Required) break;
    const DWORD code = GetLastError();
    const std::u16string text = Fmt(cErrorFile, {Name, SysErrorMessage(code)});
    if (Box(Handle(), text, Main::cError, MB_RETRYCANCEL | MB_ICONERROR) != IDRETRY) EndSetup(1);
  }
  Application().ProcessMessages();
}

void TMainForm::CreateIconsAndUninstallEntry() {
  SetStatusText(cCreatingIcons);
  const std::string programs = AdvancedRegistry->ReadString("Programs");
  const std::string name = U8(cName);
  // Without a known Programs folder, or with a name unfit for a folder, the shortcuts are left out
  // and the registry entries are still written. This does not count as a failure.
  if (!programs.empty() && IsPlainFileName(name)) {
    const std::string folder = WithSlash(programs) + name + "/";
    ForceDirs(folder, true);
    // Links left by an earlier installation may carry other names, for instance in another
    // language, so all of them go before the new ones are made.
    DeleteLinks(folder);
    const std::string uninstallLink = U8(UninstallDesc);
    const std::string guideLink = U8(GuideDesc);
    if (IsPlainFileName(uninstallLink))
      CreateShortcut(Main::TargetFolder + UninstallFileName, folder + uninstallLink + ".lnk", 0, "/UNINSTALL");
    if (IsPlainFileName(guideLink))
      CreateShortcut(Main::TargetFolder + "user_guide.pdf", folder + guideLink + ".lnk", 0, "");
  }

  // The keys: the first failure ends the writing.
  bool failed = false;
  // WriteString reports trouble in two ways, through OnError and by an exception, and both end in
  // the local flag. The temporary handlers refer to that flag, so the old ones must be back before
  // this method returns. The helper below catches the exceptions of the writes, so that point is
  // reached.
  TNotifyEvent savedInstall = AdvancedRegistryInstall->OnError;
  TNotifyEvent savedPath = PathRegistry->OnError;
  AdvancedRegistryInstall->OnError = [&failed](TObject*) { failed = true; };
  PathRegistry->OnError = [&failed](TObject*) { failed = true; };
  auto write = [&failed](TAdvancedRegistry* reg, const char* value, const std::string& data) {
    if (failed) return;
    try {
      reg->WriteString(value, data);
    } catch (const std::exception&) {
      failed = true;
    }
  };
  const std::string& folder = Main::TargetFolder;
  write(AdvancedRegistryInstall, "DisplayName", name + " " + SetupVersion);
  // The path is quoted because it may contain spaces; the switch stays outside the quotes so that
  // it arrives as a parameter of its own.
  write(AdvancedRegistryInstall, "UninstallString", "\"" + folder + UninstallFileName + "\" /UNINSTALL");
  write(AdvancedRegistryInstall, "DisplayIcon", folder + "gwconnector.ico");
  write(AdvancedRegistryInstall, "DisplayVersion", SetupVersion);
  write(AdvancedRegistryInstall, "InstallLocation", folder);
  write(AdvancedRegistryInstall, "NoModify", "1");
  write(AdvancedRegistryInstall, "NoRepair", "1");
  write(AdvancedRegistryInstall, "Publisher", "Norvane");
  write(AdvancedRegistryInstall, "URLInfoAbout", URLInfoAbout);
  // InitializeSetup of a later run reads this value and offers the folder as the default.
  write(PathRegistry, "InstallDir", folder);
  write(PathRegistry, "Version", SetupVersion);
  AdvancedRegistryInstall->OnError = std::move(savedInstall);
  PathRegistry->OnError = std::move(savedPath);
  if (failed) RegistryError();
}

void TMainForm::CreateShortcut(const std::string& Target, const std::string& LinkFile, int IconIndex,
                               const std::string& Arguments) {
  WriteShellLink(Target, LinkFile, IconIndex, Arguments);
}

void TMainForm::RegisterAddin() {
  bool registered = false;
  try {
    registered = RegisterServerDll(Main::TargetFolder + "qzoutlook.dll");
    // The call stands before the && so that the second library is registered even when the first
    // one failed. The other way round, it would be skipped.
    registered = RegisterServerDll(Main::TargetFolder + "redemption.dll") && registered;
  } catch (const std::exception&) {
    registered = false;
  }
  if (!registered) RegistryError();
  // Must be set before RegisterOutlookAddin is called, which takes no root of its own. It follows
  // the choice made on the users page.
  AddinRegistrationRoot = AllUsers->GetChecked() ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  if (!RegisterOutlookAddin(true)) RegistryError();
  SetStatusText(cFinishing);
}

void TMainForm::CreateFirstAccount() {
  if (FileExistsU(Main::SettingsFileName, true) || !AddAccount) return;
  // Cancelling the form or leaving the address empty creates no account and writes no settings.
  if (AddAccount->ShowModal() != mrOk || AddAccount->EmailEdit->GetText().empty()) return;
  {
    // The add-in's language file stays as it is.
    TNoLanguageFile noLanguage;
    LoadSettings();
  }
  if (!UserSettings) return;
  auto* Setting = new TUserSetting();
  // The list receives the pointer before the fields are filled. This works because the same object
  // is completed below, before SaveSettings stores it.
  UserSettings->Add(Setting);
  Setting->Title = Trim(U8(AddAccount->NameEdit->GetText()));
  Setting->Email = Trim(U8(AddAccount->EmailEdit->GetText()));
  Setting->Pass = Trim(U8(AddAccount->PassEdit->GetText()));
  Setting->Server = Trim(U8(AddAccount->ServerEdit->GetText()));
  Setting->SharedEmail.clear();
  Setting->SharedAccounts.clear();
  Setting->SharedAccountsInfo.clear();
  Setting->PSTFile.clear();
  Setting->IntegrateDefault = AddAccount->OldFolder->GetChecked() ? 1 : 0;
  Setting->DoEvents = Setting->DoTasks = Setting->DoNotes = Setting->Contacts = true;
  Setting->SynchroToServer = Setting->SynchroFromServer = true;
  Setting->GroupReports = 1;
  Setting->GroupReminders = 1;
  Setting->AutoStart = true;
  Setting->DoJournal = false;
  SaveSettings(true);
}

// ---- the uninstallation --------------------------------------------------------------------
bool TMainForm::UninstallProgram() {
  // A step that fails only clears this flag and the later ones still run, so as much as possible
  // is removed. InitializeSetup turns the result into the exit code.
  bool complete = true;
  const std::string programs = AdvancedRegistry->ReadString("Programs");
  const std::string name = U8(cName);
  if (!programs.empty() && IsPlainFileName(name)) {
    const std::string links = WithSlash(programs) + name + "/";
    if (!DeleteLinks(links)) complete = false;
    RemoveDirU(links, true);
  }

  const std::string entryKey = AdvancedRegistryInstall->RegistryArea + "\\" + AdvancedRegistryInstall->RegistrySection;
  // DeleteKey gives no result, so success is judged by looking for the key afterwards. A key that
  // was not there at the start does not count as left behind.
  const bool hadEntry = RegKeyExists(HKEY_LOCAL_MACHINE, entryKey);
  AdvancedRegistryInstall->DeleteKey(entryKey);
  if (hadEntry && RegKeyExists(HKEY_LOCAL_MACHINE, entryKey)) complete = false;

  const std::string Folder = ProgramFolder();
  // Has to come before the files are deleted, because a library must be loaded to unregister
  // itself. The results are ignored, so a library that is already gone does not make the
  // uninstallation incomplete.
  try {
    UnregisterServerDll(Folder + "qzoutlook.dll");
    UnregisterServerDll(Folder + "redemption.dll");
  } catch (const std::exception&) {
  }

  // Only what the installation put there goes: the folder may hold the
  // user's own files, and this program may have been started elsewhere.
  if (FileExistsU(Folder + "qzoutlook.dll", true)) {
    std::vector<std::string> names;
    for (const TSetupFile& file : SetupFiles) names.push_back(file.Name);
    names.push_back(UninstallFileName);
    for (const std::string& file : names) {
      const std::string path = Folder + file;
      if (!FileExistsU(path, true)) continue;
      // The running program is not deleted and does not count as left behind. When uninstall.exe
      // is started from the installation folder, it stays there.
      if (SamePath(path, ExeName) || SamePath(path, GetModuleFileName())) continue;
      // A failed deletion counts only if the file is still there afterwards.
      if (!DeleteFileU(path, true) && FileExistsU(path, true)) complete = false;
    }
    RemoveDirU(Folder, true);
  }

  // The installation used one of these two roots, depending on the users page. That choice is not
  // known here, so both are cleared, and the loop below then checks that the key is gone from
  // each.
  AddinRegistrationRoot = HKEY_CURRENT_USER;
  if (!RegisterOutlookAddin(false)) complete = false;
  AddinRegistrationRoot = HKEY_LOCAL_MACHINE;
  if (!RegisterOutlookAddin(false)) complete = false;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    if (RegKeyExists(root, OutlookAddinKey)) complete = false;

  const std::string installKey = PathRegistry->RegistryArea + "\\" + PathRegistry->RegistrySection;
  const bool hadKey = RegKeyExists(HKEY_LOCAL_MACHINE, installKey);
  PathRegistry->DeleteKey(installKey);
  if (hadKey && RegKeyExists(HKEY_LOCAL_MACHINE, installKey)) complete = false;

  Box(Handle(), cCompleteRemove, Main::cInformation, MB_OK | MB_ICONINFORMATION);
  // Opens the program's folder after the message, so that the user can see what remains and delete
  // it by hand.
  ShellExecute(Application().GetHandle(), "open", Folder, "", "", SW_SHOWNORMAL);
  return complete;
}

// ---- ends ----------------------------------------------------------------------------------
void TMainForm::RegistryError() {
  // Several steps of one installation can arrive here, but the message appears only once. The
  // setup carries on, and the flag makes EndSetup report the failure in the exit code.
  FRegistryFailed = true;
  if (FRegistryErrorShown) return;
  FRegistryErrorShown = true;
  Box(nullptr, cRegistryError, Main::cError, MB_OK | MB_ICONERROR);
}

void TMainForm::EndSetup(int Code) {
  // May be called at any stage, since each clean-up step first checks whether there is something
  // to undo. The order matters: Halt comes last because it ends the program, so whatever must
  // still happen has to stand before it.
  if (!TempFolder.empty()) {
    DeleteDirTree(TempFolder, "", true, true);
    TempFolder.clear();
  }
  if (!FMadeTempParent.empty()) {
    RemoveDirU(FMadeTempParent, true);
    FMadeTempParent.clear();
  }
  // Starts the host program in two cases: EndHost had ended it, in which case it comes back even
  // after a failed or cancelled setup, or an automatic update was finished and its path is known.
  if (FHostEnded || (FFinishing && AutoUpdate && !OutlookPath.empty())) {
    FHostEnded = false;
    ShellExecute(Handle(), "open", OutlookPath, "", "", SW_HIDE);
  }
  // Turns a success into code 1 when the registry could not be updated; a code that is already an
  // error is kept.
  if (Code == 0 && FRegistryFailed) Code = 1;
  Halt(Code);
}

}  // namespace qz
