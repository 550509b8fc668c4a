// The installer's wizard form (TMainForm) and everything the installer does:
// start-up and command line, the six wizard pages (welcome, licence, users,
// folder, installing, finished), the installation steps, and the
// uninstallation. All work starts in the form's OnShow handler (FormShow).
//
// Every end of the program goes through EndSetup: it removes the folder the
// package was unpacked into, starts the add-in's host again (hidden) when an
// automatic update ended it, and then ends the process with Halt. Exit codes:
// 0 for a finished installation or uninstallation and for the user's No or
// Cancel; 1 for a failure (no setup.dat, unpacking, the installation folder,
// a cancelled copy of a required file, an unexpected error, a registration
// or registry write that failed, something an uninstallation could not
// remove).
//
// Paths are native ("/" separator); folder texts end in "/". The texts shown
// are the 41 localisable wide texts of namespace Main, which setup.lng may
// replace (LoadSetupLanguage).
#pragma once

#include <cstdint>
#include <string>

#include "addin/FoldrDlg.h"
#include "platform/forms/StdCtrls2.h"
#include "setup/AdvancedRegistry.h"

namespace qz {

namespace Main {

// The program's version: in titles, questions, the welcome text, the
// uninstall entry and the installation key.
inline constexpr const char* SetupVersion = "9.3.2";

// The localisable texts, in the order RegisterSetupTexts registers them.
extern std::u16string cName;
extern std::u16string cDoYouExit;
extern std::u16string cDoYouExitTitle;
extern std::u16string UninstallDesc;
extern std::u16string GuideDesc;
extern std::u16string cSetup;
extern std::u16string cInstallQ;
extern std::u16string cInstallLicenseQ;
extern std::u16string cUnInstallQ;
extern std::u16string cCompleteRemove;
extern std::u16string cInternet;
extern std::u16string cSetupError;
extern std::u16string cRegistryError;
extern std::u16string cInformation;
extern std::u16string cError;
extern std::u16string cErrorDir;
extern std::u16string cErrorFile;
extern std::u16string cErrorDataFile;
extern std::u16string cServiceError;
extern std::u16string cQuestion;
extern std::u16string cExtractingFiles;
extern std::u16string cFinishing;
extern std::u16string cFinished;
extern std::u16string cTutorialFinished;
extern std::u16string cCreatingIcons;
extern std::u16string cInstallingFiles;
extern std::u16string cYes;
extern std::u16string cNo;
extern std::u16string cBack;
extern std::u16string cNext;
extern std::u16string cCancel;
extern std::u16string cInstallC;
extern std::u16string cFinish;
extern std::u16string cPSetup;
extern std::u16string cSLA;
extern std::u16string cSetupType;
extern std::u16string cCredentials;
extern std::u16string cStartCopyingFiles;
extern std::u16string cInstallFiles;
extern std::u16string cUpdateSetup;
extern std::u16string cBrowseFolder;

// The installation folder with a trailing "/" (set by RunInstallation).
extern std::string TargetFolder;
// The full name of gwo.cfg in the user's data folder (set after installing).
extern std::string SettingsFileName;

// One file of the installation: its name, whether it comes from the unpacked
// package (else from the program's folder), whether it must be there.
struct TSetupFile {
  const char* Name;
  bool FromTemp;
  bool Required;
};
// The thirteen files, in copying order.
extern const TSetupFile SetupFiles[13];

}  // namespace Main

// The message FormShow posts in an automatic update: it starts the installation.
constexpr platform::UINT WM_STARTAUTOUPDATE = 0x502;

class TMainForm : public platform::TForm {
 public:
  // Becomes MainForm. Builds the controls with their design-time texts; the
  // program file (ExeName) is the running executable.
  explicit TMainForm(platform::TComponent* owner);
  ~TMainForm() override;

  platform::TPanel* TopPanel;
  platform::TLabel* PageCaption;
  platform::TImage* TopImage;
  platform::TImage* LogoImage;
  platform::TPanel* TopDividePanel;
  platform::TPanel* BottomPanel;
  platform::TButton* BackButton;
  platform::TButton* NextButton;
  platform::TButton* CloseButton;
  platform::TPanel* NorvaneSetupPanel;
  platform::TLabel* NorvaneSetupLabel;
  platform::TPanel* WelcomePanel;
  platform::TImage* WelcomeImage;
  platform::TLabel* AboutLabel;
  platform::TLabel* TextLabel;
  platform::TLabel* TipBLabel;
  platform::TPanel* LicensePanel;
  platform::TLabel* LicenseLabel;
  platform::TMemo* LicenseMemo;
  platform::TCheckBox* LicenseAgree;
  platform::TPanel* CredentialsPanel;
  platform::TLabel* CredentialsLabel;
  platform::TGroupBox* UsersGroup;
  platform::TRadioButton* AllUsers;
  platform::TRadioButton* CurrentUser;
  platform::TPanel* InstallPanel;
  platform::TLabel* InstallLabel;
  platform::TGroupBox* DestinationGroup;
  platform::TEdit* PathEdit;
  platform::TButton* BrowseButton;
  platform::TPanel* InstallingPanel;
  platform::TLabel* InstallPanelText;
  platform::TProgressBar* ProgressBar;
  platform::TPanel* TutorialFinished;
  platform::TLabel* TutorialFL;
  TFolderDialog* FolderDialog;
  TAdvancedRegistry* AdvancedRegistry;
  TAdvancedRegistry* AdvancedRegistryInstall;
  TAdvancedRegistry* PathRegistry;

  // The wizard page shown, 0 to 5 (6: finish).
  uint8_t Page = 0;
  // The AUTOUPDATE switch was given.
  bool AutoUpdate = false;
  // The OUTLOOKPATH switch's value ('' when absent).
  std::string OutlookPath;
  // The window and application title.
  std::string SetupTitle;
  // The folder the package was unpacked into, with a trailing "/"; '' until
  // RunInstallation made it. A new folder of its own each run.
  std::string TempFolder;
  // The running program's file; its folder holds setup.dat and the files
  // copied from the program folder. Tests may point it elsewhere.
  std::string ExeName;

  // ---- start-up (the OnShow handler) ----
  // InitializeSetup; in an automatic update then posts WM_STARTAUTOUPDATE.
  void FormShow(platform::TObject* Sender);
  // Language, migration, switches, uninstall or the checks before page 0;
  // ends the process itself where the run ends (see EndSetup).
  void InitializeSetup();
  // setup.lng: registers the texts when exporting or when the file exists,
  // applies it when it exists, writes it and ends (exit 0) when exporting;
  // then SetFolderDialogTexts.
  void LoadSetupLanguage();
  // Registers the 41 texts with the localisable-string registry, in order.
  void RegisterSetupTexts();
  // The folder dialog's title and instruction text become cBrowseFolder.
  void SetFolderDialogTexts();
  // Escape (swallowed) acts as the Cancel button.
  void FormKeyPress(platform::TObject* Sender, char& Key);
  // The window never closes by itself: CanClose is False and the Cancel
  // question is asked.
  void FormCloseQuery(platform::TObject* Sender, bool& CanClose);
  // The Cancel question; Yes ends the program (exit 0).
  void CloseButtonClick(platform::TObject* Sender);
  // WM_STARTAUTOUPDATE: Page 3, then as a click on Next.
  void WMStartAutoUpdate(platform::TMessage& Message);

  // ---- the wizard ----
  // Shows page Page: the panel in front, captions, buttons.
  void ShowPage();
  // Next is enabled while LicenseAgree is checked or Page is not 1.
  void LicenseDisagreeClick(platform::TObject* Sender);
  // Next (Tag 1) and Back (Tag 0): one page on or back; page 4 installs and
  // moves on to page 5; page 6 ends the program.
  void InstalllButtonClick(platform::TObject* Sender);
  // Lets the user pick the installation folder.
  void BrowseButtonClick(platform::TObject* Sender);
  // The status line of the installing page (pending messages run first).
  void SetStatusText(const std::u16string& Text);
  // The progress bar moves one step.
  void StepProgress();

  // ---- the installation ----
  // Unpacks setup.dat, copies the files, creates the shortcuts, the
  // uninstall entry and the installation key, registers the add-in, removes
  // the unpacked files. Fatal failures end the process.
  void RunInstallation();
  // Creates TargetFolder with its parents; ends the process (exit 1) when
  // that fails.
  void CreateInstallFolder();
  // The files of the table, gwpath.dat, and uninstall.exe.
  void InstallFiles();
  // Copies SourceFolder + Name over TargetFolder + Name (a read-only target
  // too); a required file that cannot be copied asks Retry or Cancel
  // (Cancel ends the process, exit 1); an optional one is skipped silently.
  void CopySetupFile(const std::string& Name, const std::string& SourceFolder, const std::string& TargetFolder,
                     bool Required);
  // The Start-menu shortcuts (skipped when "Programs" or cName is empty or
  // cName is not a plain file name), the uninstall entry and the
  // installation key; a failed key write is reported once (RegistryError).
  void CreateIconsAndUninstallEntry();
  // Writes the shell link LinkFile pointing to Target; nothing when the
  // link object cannot be made.
  virtual void CreateShortcut(const std::string& Target, const std::string& LinkFile, int IconIndex,
                              const std::string& Arguments);
  // Registers qzoutlook.dll and redemption.dll with COM and the add-in with
  // Outlook (for all users or the current one); failures: RegistryError.
  void RegisterAddin();
  // The account wizard; with OK and an e-mail address, gwo.cfg with that
  // account. Exceptions end it silently. gw.lng is left as it is.
  void CreateFirstAccount();

  // ---- the uninstallation ----
  // Removes shortcuts, the uninstall entry, the COM registrations, the
  // installed files, the Outlook add-in keys and the installation key, then
  // tells the user and opens the folder. True when everything it found is
  // gone (the running program's own file aside).
  bool UninstallProgram();

  // ---- ends ----
  // Removes TempFolder, starts the host again hidden when this run ended
  // it (or at Finish of an automatic update), and ends the process with
  // Code (1 instead of 0 once a registry failure was reported in this run).
  [[noreturn]] void EndSetup(int Code);
  // Shows cRegistryError once per run and remembers the failure.
  void RegistryError();
  // A registry failure was reported in this run.
  bool RegistryFailed() const { return FRegistryFailed; }
  // The host was ended by this run (AUTOUPDATE).
  bool HostEnded() const { return FHostEnded; }

  // The program's folder (of ExeName), with a trailing "/".
  std::string ProgramFolder() const;

 private:
  void BuildControls();
  // Ends the add-in's host (AUTOUPDATE), once.
  void EndHost();
  // Creates a new, unique unpack folder; False when it cannot be made.
  bool MakeTempFolder();

  bool FRegistryFailed = false;
  bool FRegistryErrorShown = false;
  bool FHostEnded = false;
  bool FHostEndTried = false;
  bool FFinishing = false;
  // The "temp" folder below the program folder was made for the unpack folder.
  std::string FMadeTempParent;
};

// The program's wizard (null while there is none).
extern TMainForm* MainForm;

}  // namespace qz
