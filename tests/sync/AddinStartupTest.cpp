// The add-in's start-up: the dialogs created by class name in their order
// (placeholders and registered classes), the debug log, the TLS library
// folder from the install folder, the Outlook logon and the settings load,
// once per process; the localisable texts with their built-in values,
// registered once per process; and the language file's application and
// export around gw.lng in the install folder.
#include "sync/SyncControlUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/SSLUnit.h"
#include "base/StringUnit.h"
#include "base/StringLocalizationUnit.h"
#include "platform/com/ComRuntime.h"
#include "platform/forms/FormFactory.h"
#include "platform/outlook/ExtendedMapi.h"
#include "platform/outlook/OutlookApplication.h"
#include "platform/outlook/OutlookModel.h"
#include "platform/win/CodePage.h"
#include "sync/FolderMapUnit.h"
#include "sync/PassFormUnit.h"
#include "sync/SettingsTestSupport.h"
#include "sync/SyncHooksUnit.h"
#include "sync/SyncProgressFormUnit.h"

namespace qz {
namespace {

using platform::Variant;
namespace ol = platform::outlook;

// The texts in their registration order with their built-in values.
struct TextCase {
  const char* Name;
  // Returns the live text by reference, so one table serves both to compare a text with its
  // built-in value and, in TearDown, to put that value back.
  std::string& (*Var)();
  const char* Value;
};
// The order is part of the check: ExpectedRegistry walks these 54 entries from the top, and the
// translation test picks results by position, index 1 for PluginTitle and index 40 for MPassOk. A
// text inserted in the middle shifts those numbers, and an added text raises the 55 that other
// tests expect, which is this table plus RulesCaption.
const TextCase kTexts[] = {
    {"ConnectorTitle", ConnectorTitle, "Vavodez Ozazudizu"},
    {"PluginTitle", PluginTitle, "Tulvo Vavodez Ozazudizu"},
    {"PluginCopyright", PluginCopyright, "Copyright (c) the authors of this connector"},
    {"RegistryInstallPath", RegistryInstallPath, "\\Software\\Norvane\\Tulvo GroupWare Connector"},
    {"RegistryInstallDir", RegistryInstallDir, "InstallDir"},
    {"RegistrySetupIniFileName", RegistrySetupIniFileName, "SetupIniFileName"},
    {"SynchronizeNow", SynchronizeNow, "&Synchronize All"},
    {"SynchronizeType", SynchronizeType, "&More"},
    {"SynchronizeToServer", SynchronizeToServer, "Items from &Outlook"},
    {"SynchronizeFromServer", SynchronizeFromServer, "Items from &GroupWare"},
    {"PropertiesTitle", PropertiesTitle, "&Options..."},
    {"AccountsTitle", AccountsTitle, "&Accounts..."},
    {"HelpTitle", HelpTitle, "&Help..."},
    {"AboutStr", AboutStr, "&About..."},
    {"AccountsSettings", AccountsSettings, "&Settings..."},
    {"AccountsOptions", AccountsOptions, "&Options..."},
    {"AccountsRules", AccountsRules, "&Rules..."},
    {"MDialVia", MDialVia, "Dial via Norvane server..."},
    {"MDialStatusIdle", MDialStatusIdle, "Status: "},
    {"MDialStatusRequesting", MDialStatusRequesting, "Status: Requesting to dial %s"},
    {"MDialStatusDialing", MDialStatusDialing, "Status: Dialing %s"},
    {"MDialStatusError", MDialStatusError, "Status: Error dialing %s"},
    {"MNewVersion", MNewVersion, "There is a new version of Vavodez Ozazudizu.\r\n\r\nDo you want to install it now?"},
    {"MLatestVersion", MLatestVersion, "You are using the latest version."},
    {"MBLItem", MBLItem, "Blacklist Sender"},
    {"MWLItem", MWLItem, "Whitelist Sender"},
    {"cError", cError, "Error"},
    {"cInformation", cInformation, "Information"},
    {"cQuestion", cQuestion, "Question"},
    {"MCouldNotConnect", MCouldNotConnect, "Could not connect to server '%s'. Please, check your connection."},
    {"MCouldNotLogin", MCouldNotLogin,
     "Could not get access to account '%s [%s]' on server '%s'. Please, recreate the account in the Accounts "
     "section."},
    {"MCouldNotLoginUser", MCouldNotLoginUser,
     "Could not login user '%s [%s]' to server '%s'. Please, try different username or password."},
    {"MObjectSynchro", MObjectSynchro,
     "Folder object synchronization IDs error for '%s'. Please, remove the personal folder with the account "
     "settings and add the account again in the Accounts section."},
    {"MQuestion", MQuestion, "Question"},
    {"MAreYouSure", MAreYouSure, "Are you sure to continue?"},
    {"MGWNotCompatible", MGWNotCompatible,
     "The groupware server '%s' version is not compatible with the client. You need to have the latest version "
     "of the groupware server."},
    {"MNewGlobalGroups", MNewGlobalGroups,
     "There are new public folders on the server. Do you want to subscribe them now?"},
    {"MOngoingSync", MOngoingSync,
     "The synchronization is currently being processed. Please, wait until it is done and then try again."},
    {"MDuplicatesFinished", MDuplicatesFinished, "The duplicate removal has finished. Removed %d duplicates."},
    {"MCurrentPassError", MCurrentPassError, "Incorrect current password"},
    {"MPassOk", MPassOk, "Password has been changed"},
    {"MBackupSuccess", MBackupSuccess, "Groupware data backup successful"},
    {"MBackupError", MBackupError, "Groupware data backup failed"},
    {"MRestoreSuccess", MRestoreSuccess, "Groupware data restore successful"},
    {"MRestoreError", MRestoreError, "Groupware data restore failed"},
    {"MStateNotSaved", MStateNotSaved,
     "The synchronization of '%s' was stopped because its state could not be saved:\r\n%s\r\nThe next "
     "synchronization will bring Outlook and the server into step again."},
    {"MChangesNotKept", MChangesNotKept,
     "The Outlook changes of '%s' listed below could not be recorded (%s). They will not reach the server: please, "
     "change these items again.\r\n%s"},
    {"PLoggingIn", PLoggingIn, "Logging on to server..."},
    {"PDeleteAdd", PDeleteAdd, "Creating queue..."},
    {"PQueue", PQueue, "Processing queue..."},
    {"PServer", PServer, "Server synchronization..."},
    {"PFinished", PFinished, "Synchronization finished."},
    {"PTitle", PTitle, "%s"},
    {"HelpFile", HelpFile, "gw.chm"},  // the one 8-bit text
};

// The dialogs in their creation order with their captions.
const struct {
  // A row's position equals the position among the application's components. Row 4 is
  // TSyncProgressForm, row 12 TBWForm and row 29 TContentMoveToFolderForm, and the first test uses
  // those numbers directly.
  const char* Class;
  const char16_t* Caption;
} kDialogs[] = {
    {"TAboutDialog", u"About"},
    {"TPropertiesForm", u"Accounts"},
    {"TCalendarAccountForm", u"Account"},
    {"TCalendarOptionsForm", u"Options"},
    {"TSyncProgressForm", u"Title"},
    {"TPassForm", u"Password"},
    {"TAddAccount", u"Account Wizard"},
    {"TCalendarDialForm", u"Dial via Norvane Communication server"},
    {"TProxySettingsForm", u"Proxy Settings"},
    {"TChangePassForm", u"Change Password"},
    {"TAccountOptionsForm", u"Account Options"},
    {"TDateForm", u"Calendar"},
    {"TBWForm", u"Rules"},
    {"TContentFilterItemForm", u"Rule"},
    {"TContentExecutableForm", u"Executable"},
    {"TContentBool", u"And/Or"},
    {"TContentSize", u"Message Size"},
    {"TContentHeader", u"String Condition"},
    {"TContentEditHeader", u"Edit Message Headers"},
    {"TContentMessageForm", u"Message"},
    {"TSenderRecipientForm", u"Sender / Recipient"},
    {"THeaderFooterForm", u"Header/Footer"},
    {"TContentActionForm", u"Action"},
    {"TAppendFile", u"Add Text"},
    {"TRFC822ViolationForm", u"RFC822 Message Violation"},
    {"TExtractAttach", u"Extract Attachments"},
    {"TContentAVForm", u"Antivirus"},
    {"TContentTimeForm", u"Time Criteria"},
    {"TInputFieldsForm", u"Input"},
    {"TContentMoveToFolderForm", u"Select Folder"},
    {"TContentPriorityForm", u"Message Priority"},
    {"TContentMessageFlags", u"Message Flags"},
};

// A dialog that a later unit builds and registers in place of the placeholder.
class TAboutDialog : public platform::TForm {
 public:
  // The base is TForm and not the placeholder class, so a dynamic_cast can tell which of the two
  // the start-up created.
  explicit TAboutDialog(platform::TComponent* owner) : TForm(owner) { SetName("AboutDialog"); }
};

// Gives each test the state of a fresh Outlook process: install folder in the registry, COM on
// this thread, a memory profile, and recorders in place of the language file's reader and writer.
// Tests therefore look at FCalls and FExported, not at the contents of a real gw.lng.
// InitializeAddin is left to the test, because the settings file and any fault must be in place
// before it runs.
class AddinStartupTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // Registration happens once per process, so texts left from an earlier test would suppress the
    // "console texts" call that the tests look for.
    DoneLocalizedStrings();
    ol::RegisterOutlookClasses();
    ol::Model::Instance().UseMemoryProfile("en");
    InstallSyncHooks();
    // Links the settings load to the real LoadLanguage; this is how LoadSettings reaches gw.lng in
    // the translation test.
    SettingsHooks().LoadLanguage = LoadLanguage;
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);  // Outlook's thread
    // COM has to be initialised on this thread before the Outlook object can be created. TearDown
    // undoes the two in reverse order.
    HostOutlook = platform::CreateOleObject("Outlook.Application");
    // The trailing slash matters: the language file's path is the stored folder with the file name
    // joined straight on, and LanguageFile() below counts on it.
    SetInstallDir(FRoot.File("install") + "/");
    ASSERT_TRUE(ForceDirsHere(FRoot.File("install")));

    // Does not open the file: FTranslate plays the part of its contents, and an empty FTranslate
    // stands for a file that changes nothing. The call is recorded first, so FCalls shows the
    // order even when the callback changes texts.
    AddinStartupHooks().ApplyLanguageFile = [this](const std::string& file, platform::TApplication* app, bool strings) {
      FCalls.push_back("apply " + file);
      EXPECT_EQ(app, nullptr);
      EXPECT_TRUE(strings);
      if (FTranslate) FTranslate();
      return true;
    };
    AddinStartupHooks().ExportLanguageFile = [this](const std::string& file, platform::TApplication* app,
                                                    bool strings, const std::string& extra,
                                                    const std::string& header) {
      FCalls.push_back("export " + file);
      EXPECT_EQ(app, nullptr);
      EXPECT_TRUE(strings);
      EXPECT_EQ(extra, "");
      EXPECT_EQ(header, "<?lang version=\"9.3.2\"?>\r\n");
      // A snapshot at the moment of writing. A text changed later, for example by the Title
      // setting, does not show in it.
      FExported = Registry();
      return true;
    };
    // Adds one 8-bit text behind the 54 of the table. Its mark in FCalls also shows when
    // registration ran, which is how the tests see that a repeated load does not register again.
    AddinStartupHooks().RegisterConsoleTexts = [this] {
      FCalls.push_back("console texts");
      AddLocalizedString("RulesCaption", FRulesCaption);
    };
  }

  // What is reset here outlives a test, so a leftover would reach the next one. The logoff comes
  // first, while the Outlook object and COM are still up; the base class cleans up last, as its
  // SetUp ran first.
  void TearDown() override {
    SaveAndLogoff();
    platform::DoneApplication();
    DoneSyncControlUnit();
    // Lets go of the Outlook object while COM is still initialised; a release after CoUninitialize
    // would come too late.
    HostOutlook = Variant();
    platform::CoUninitialize();
    AddinStartupHooks() = TAddinStartupHooks{};
    SessionControlHooks() = TSessionControlHooks{};
    FolderMapHooks() = TFolderMapHooks{};
    OutlookWindow = nullptr;
    SSLLibraryFolder.clear();
    DoneLocalizedStrings();
    // Translations, the Title setting and direct assignments change the texts themselves, so they
    // are restored one by one from the table.
    for (const TextCase& t : kTexts) t.Var() = t.Value;
    ol::ClearMAPIFaults();
    ol::Model::Instance().Reset();
    SettingsFixture::TearDown();
  }

  // The key and the value name are taken from two texts that are themselves localisable, so this
  // writes where those texts point at the time of the call. The key is created when absent. A
  // failed assertion leaves just this helper, not the test that called it.
  static void SetInstallDir(const std::string& dir) {
    platform::TRegistry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(RegistryInstallPath(), true));
    reg.WriteString(RegistryInstallDir(), dir);
  }
  // Matches the add-in's path for the folder as SetUp stores it, with a slash at the end. The test
  // with other folders spells out its own paths.
  std::string LanguageFile() const { return FRoot.File("install") + "/gw.lng"; }

  // The registry's entries as "name=value" in order (8-bit values marked).
  static std::vector<std::string> Registry() {
    std::vector<std::string> entries;
    for (int32_t i = 0; i < LocalizedStrings.Count; ++i) {
      const TLocalizationEntry& e = LocalizedStrings.Items[static_cast<size_t>(i)];
      // A set WideVar decides that an entry is wide. Otherwise the value gets the mark "8:", and
      // an entry with neither pointer reads "8:?" instead of being dereferenced.
      if (e.WideVar)
        entries.push_back(e.Name + "=" + platform::WideToUtf8(*e.WideVar));
      else
        entries.push_back(e.Name + "=8:" + (e.AnsiVar ? *e.AnsiVar : std::string("?")));
    }
    return entries;
  }
  static std::vector<std::string> ExpectedRegistry() {
    std::vector<std::string> entries;
    for (const TextCase& t : kTexts) {
      std::string name = t.Name;
      // The registry holds names in lower case, so PluginTitle is expected as "plugintitle".
      for (char& ch : name) ch = LowerCaseChar(ch);
      // HelpFile is recognised by comparing the accessor functions, not the name; its line becomes
      // "helpfile=8:gw.chm".
      entries.push_back(name + "=" + (t.Var == HelpFile ? "8:" : "") + t.Value);
    }
    entries.push_back("rulescaption=8:Rules");
    return entries;
  }

  std::vector<std::string> FCalls;
  std::vector<std::string> FExported;
  std::function<void()> FTranslate;
  // The variable behind the RulesCaption entry. Entries refer to their texts by pointer, so
  // TearDown empties the registry before this object is gone.
  std::string FRulesCaption = "Rules";
};

// Calls InitializeAddin twice and plants values in between, which separates the work done once
// from the work repeated on every connection.
TEST_F(AddinStartupTest, TheFirstConnectionSetsEverythingUpOnce) {
  // The 7 is a marker: finding it in GlobalSettings later proves that this file was read.
  WriteCfg("[Global]\r\nLogging=1\r\nExportLanguage=0\r\nSynchronizeMinutes=7\r\n");
  // A real window, so that the application's handle can be compared with a value other than null.
  OutlookWindow = platform::AllocateHWnd([](platform::TMessage&) {});
  InitializeAddin();

  // The dialogs, owned by the application, in their order, named after their classes.
  platform::TApplication& app = platform::Application();
  // Fatal on a wrong count, because the loop and the checks after it index the components by
  // number.
  ASSERT_EQ(app.ComponentCount(), 32);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(kDialogs[i].Class);
    auto* form = dynamic_cast<platform::TForm*>(app.Components(i));
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->ClassName(), kDialogs[i].Class);
    // The component name is the class name without its leading T: "TAboutDialog" gives
    // "AboutDialog".
    EXPECT_EQ(form->GetName(), std::string(kDialogs[i].Class).substr(1));
    EXPECT_EQ(form->GetCaption(), kDialogs[i].Caption);
    EXPECT_FALSE(form->GetVisible());
  }
  // The global pointers must refer to the very objects the application owns, not to second copies
  // of these two dialogs.
  EXPECT_EQ(static_cast<platform::TComponent*>(SyncProgressForm), app.Components(4));
  EXPECT_EQ(static_cast<platform::TComponent*>(PassForm), app.Components(5));
  // What the add-in reaches on the rules editor.
  const struct {
    // Index into kDialogs: 12 is TBWForm and 29 is TContentMoveToFolderForm.
    int Form;
    const char* Control;
    const char* Class;
  } controls[] = {{12, "FilterList", "TListView"},   {12, "EditFile", "TButton"},
                  {12, "BypassButton", "TButton"},   {12, "OKButton", "TButton"},
                  {12, "CancelButton", "TButton"},   {29, "FolderList", "TTreeView"}};
  for (const auto& c : controls) {
    platform::TComponent* control = app.Components(c.Form)->FindComponent(c.Control);
    ASSERT_NE(control, nullptr) << c.Control;
    EXPECT_EQ(control->ClassName(), c.Class);
  }

  EXPECT_EQ(app.GetHandle(), OutlookWindow);
  EXPECT_EQ(SSLLibraryFolder, FRoot.File("install") + "/");
  EXPECT_TRUE(AddinLoggedOn);
  EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 7);  // the settings are loaded

  // The debug log: data folder, date-time and thread stamps.
  EXPECT_EQ(AddinDebug.FileName, DataFolder() + "debug.log");
  EXPECT_EQ(AddinDebug.Flags, 3);
  EXPECT_EQ(AddinDebug.Extra, 4);
  const std::string log = test::ReadFileBytes(DataFolder() + "debug.log");
  const size_t line = log.find("Loaded settings, created and initialized objects\r\n");
  ASSERT_NE(line, std::string::npos) << log;
  // Finds where the log line begins: one past the line feed before the message, or 0 when the
  // message is on the first line.
  const size_t start = log.rfind('\n', line) == std::string::npos ? 0 : log.rfind('\n', line) + 1;
  // The stamp takes 19 characters, ten for the date, a blank and eight for the time. The first
  // dash is therefore at offset 4, and the blank and bracket before the thread start at offset 19.
  EXPECT_EQ(log[start + 4], '-');                                 // yyyy-mm-dd hh:nn:ss [thread]
  EXPECT_EQ(log.substr(start + 19, 2), " [") << log.substr(start, line - start);

  // A second connection only sets the log up again.
  GlobalSettings.SynchronizeMinutes = 99;
  AddinDebug.Flags = 0;
  InitializeAddin();
  EXPECT_EQ(app.ComponentCount(), 32);
  EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 99);
  EXPECT_EQ(AddinDebug.Flags, 3);
  platform::DeallocateHWnd(OutlookWindow);
}

// Registration has to precede InitializeAddin, since the choice between registered class and
// placeholder falls when the dialog is created. Component 0 then has the new class, component 1 is
// still a placeholder, and the total stays 32.
TEST_F(AddinStartupTest, ARegisteredDialogReplacesItsPlaceholder) {
  platform::RegisterFormClass("TAboutDialog", [](platform::TComponent* owner) -> platform::TForm* {
    return new TAboutDialog(owner);
  });
  InitializeAddin();
  // Done before the first assertion that could leave the test, so that the registration does not
  // reach later tests. The dialog already created is not affected.
  platform::UnregisterFormClass("TAboutDialog");
  platform::TApplication& app = platform::Application();
  ASSERT_EQ(app.ComponentCount(), 32);
  EXPECT_NE(dynamic_cast<TAboutDialog*>(app.Components(0)), nullptr);
  EXPECT_NE(dynamic_cast<platform::TPlaceholderForm*>(app.Components(1)), nullptr);

  try {
    // A name that is neither a registered class nor one of the known dialogs must throw; the next
    // line is reached just when it did not.
    platform::CreateFormByClass("TNoSuchForm", &app);
    ADD_FAILURE() << "an unknown class was created";
  } catch (const platform::EClassNotFound& e) {
    EXPECT_EQ(e.Message, "Class TNoSuchForm not found");
  }
}

TEST_F(AddinStartupTest, AFailedOutlookLogonStillLoadsTheSettings) {
  WriteCfg("[Global]\r\nLogging=1\r\nExportLanguage=0\r\nSynchronizeMinutes=7\r\n");
  // Has to be set before the start-up, which attempts the logon. TearDown clears it again.
  ol::SetMAPILogonFault(platform::MAPI_E_LOGON_FAILED);
  InitializeAddin();
  EXPECT_FALSE(AddinLoggedOn);
  // The logon's failure must not cut the start-up short: the settings are read and the closing log
  // line is written all the same, while a synchronization request returns false.
  EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 7);
  EXPECT_FALSE(SynchronizeAllAccounts(""));
  const std::string log = test::ReadFileBytes(DataFolder() + "debug.log");
  EXPECT_NE(log.find("Loaded settings, created and initialized objects"), std::string::npos);
}

TEST_F(AddinStartupTest, TheInstallFolderNamesTheTLSFolderAndTheLanguageFile) {
  // At 300 characters this folder name alone is longer than the 255 to which the language file's
  // path is cut.
  const std::string longDir = FRoot.File("install/") + std::string(300, 'd');
  // The two paths follow different rules. The TLS folder gets a slash when it lacks one and is not
  // shortened. The language file's path is plain joining cut to 255 characters, so "install" gives
  // "installgw.lng", and the long folder loses the file name altogether.
  const struct {
    std::string InstallDir;
    std::string TLSFolder;
    std::string LanguageFile;
  } cases[] = {
      {FRoot.File("install"), FRoot.File("install") + "/", FRoot.File("install") + "gw.lng"},  // taken as stored
      {FRoot.File("install") + "/", FRoot.File("install") + "/", FRoot.File("install") + "/gw.lng"},
      {longDir, longDir + "/", (longDir + "gw.lng").substr(0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.InstallDir);
    SetInstallDir(c.InstallDir);
    FCalls.clear();
    InitializeAddin();
    EXPECT_EQ(SSLLibraryFolder, c.TLSFolder);
    // There is no gw.lng to apply here, so the export is the last call recorded, whatever the
    // start-up itself added to FCalls.
    LoadLanguage(true);
    EXPECT_EQ(FCalls.back(), "export " + c.LanguageFile);
    // Ends the once-per-process state. Without this pair the next InitializeAddin would just set
    // up the log and keep the TLS folder of the previous case.
    platform::DoneApplication();
    DoneSyncControlUnit();
  }
}

TEST_F(AddinStartupTest, TheLanguageFileIsAppliedWhenPresentAndWrittenWithExport) {
  const struct {
    bool Present;
    bool Export;
    std::vector<std::string> Calls;
  } cases[] = {
      {false, false, {}},  // nothing registered, read or written
      {false, true, {"console texts", "export " + LanguageFile()}},
      {true, false, {"console texts", "apply " + LanguageFile()}},
      {true, true, {"console texts", "apply " + LanguageFile(), "export " + LanguageFile()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Present ? "gw.lng" : "no gw.lng") + (c.Export ? ", export" : ""));
    // Each case needs an empty registry, or "console texts" would appear in the first case that
    // registers and be missing from the others.
    DoneLocalizedStrings();
    FCalls.clear();
    // The result is ignored, as the file need not exist yet.
    unlink(LanguageFile().c_str());
    if (c.Present) test::WriteFileBytes(LanguageFile(), "<?lang version=\"9.3.2\"?>\r\n");
    LoadLanguage(c.Export);
    // The order counts as well as the content: the file is applied before it is written, so an
    // export carries the translation.
    EXPECT_EQ(FCalls, c.Calls);
    // 55 is the 54 texts of kTexts and RulesCaption. With neither a file nor an export wanted, the
    // registry must stay empty.
    EXPECT_EQ(LocalizedStrings.Count, c.Calls.empty() ? 0 : 55);
  }
}

TEST_F(AddinStartupTest, TheTextsAreRegisteredOnceWithTheirBuiltInValues) {
  // No gw.lng exists yet, so this load registers the texts and writes the file without applying
  // anything.
  LoadLanguage(true);
  EXPECT_EQ(FExported, ExpectedRegistry());
  // Every later load only applies and writes.
  test::WriteFileBytes(LanguageFile(), "");
  // The file now exists, though empty, and its presence is enough to be applied. This call applies
  // and writes, the next one just applies, which gives the five entries compared at the end.
  LoadLanguage(true);
  LoadLanguage(false);
  EXPECT_EQ(Registry(), ExpectedRegistry());
  EXPECT_EQ(FCalls, (std::vector<std::string>{"console texts", "export " + LanguageFile(), "apply " + LanguageFile(),
                                              "export " + LanguageFile(), "apply " + LanguageFile()}));
}

TEST_F(AddinStartupTest, ATranslationKeepsEveryCharacterAndTitleWinsOverIt) {
  test::WriteFileBytes(LanguageFile(), "translated");
  // Names are given in their written case although the registry holds them in lower case. The
  // three cover two wide texts, one with characters outside Latin, and the 8-bit HelpFile.
  FTranslate = [] {
    SetLocalizedString("PluginTitle", u"T\u00fclvo \u00dcbersicht");
    SetLocalizedString("MOngoingSync", u"L\u00e4uft \u2026 \u540c\u671f");
    SetLocalizedString("HelpFile", u"hilfe.chm");
  };
  MPassOk() = "changed in code";  // the export carries the texts as they stand
  LoadLanguage(true);
  // The literal is split because a hexadecimal escape takes in as many hex digits as follow, and
  // the "be" of "bersicht" would be read as part of it.
  EXPECT_EQ(PluginTitle(), "T\xc3\xbclvo \xc3\x9c" "bersicht");
  EXPECT_EQ(MOngoingSync(), "L\xc3\xa4uft \xe2\x80\xa6 \xe5\x90\x8c\xe6\x9c\x9f");
  EXPECT_EQ(HelpFile(), "hilfe.chm");
  EXPECT_EQ(cError(), "Error");
  // Fatal, since the next checks index positions 1 and 40.
  ASSERT_EQ(FExported.size(), 55u);
  EXPECT_EQ(FExported[1], "plugintitle=T\xc3\xbclvo \xc3\x9c" "bersicht");
  EXPECT_EQ(FExported[40], "mpassok=changed in code");

  // The settings load applies the file, then its Title wins.
  WriteCfg("[Global]\r\nTitle=Mine\r\n");
  // Goes through the hook set in SetUp: the translation is applied again and Title then replaces
  // the one text it names, so MOngoingSync stays translated. The exported snapshot keeps the
  // translated title, not "Mine".
  LoadSettings();
  EXPECT_EQ(PluginTitle(), "Mine");
  EXPECT_EQ(MOngoingSync(), "L\xc3\xa4uft \xe2\x80\xa6 \xe5\x90\x8c\xe6\x9c\x9f");
  EXPECT_EQ(FExported[1], "plugintitle=T\xc3\xbclvo \xc3\x9c" "bersicht");
}

}  // namespace
}  // namespace qz
