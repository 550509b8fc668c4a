// The named texts of the rules editor and the console remains: every caption,
// message and placeholder word they show is a variable here with a default
// text, registered by name in the localisable-string registry
// (base/StringLocalizationUnit.h) so that the add-in's language file can
// replace it. The editor's condition and action lines are the two tables
// ConditionConst and ActionConst: each entry's Text is registered as
// "ConditionConst<n>" / "ActionConst<n>"; "<a>" and "</a>" mark the part
// of a line that becomes a link and "%s" where its value goes.
//
// InitConsoleTexts sets every variable to its default (the first call only,
// so a translation already applied stays); DoneConsoleTexts empties them
// again. RegisterConsoleTexts registers every name once: a name already in
// the registry is left as it is, so calling it again adds nothing. Not
// thread-safe: start-up and language-file code use these from one thread.
#pragma once

#include <cstddef>
#include <string>

namespace qz {

// One line of the editor's condition or action list: its text and whether
// it is offered without (Offered[0]) and with (Offered[1]) the rules mode.
struct TCFConstValue {
  std::u16string Text;
  bool Offered[2] = {false, false};
};

constexpr size_t kConditionConstCount = 36;
constexpr size_t kActionConstCount = 22;
constexpr size_t kWAStrCount = 13;

extern TCFConstValue ConditionConst[kConditionConstCount];
extern TCFConstValue ActionConst[kActionConstCount];

// Texts of the web-administration pages ("WA_Str0" to "WA_Str12"), 8-bit.
extern std::string WA_Str[kWAStrCount];
// 8-bit, no default text.
extern std::string AD_GV_Bool;

// Texts of the condition and action dialogs and the message templates of the
// send-message dialog.
extern std::u16string hlAnd;
extern std::u16string hlOr;
extern std::u16string AndConst;
extern std::u16string OrConst;
extern std::u16string CRO;
extern std::u16string EmailCaption;
extern std::u16string EmailLabel;
extern std::u16string RBLCaption;
extern std::u16string RBLLabel;
extern std::u16string SMTPCaption;
extern std::u16string SMTPLabel;
extern std::u16string ProbCaption;
extern std::u16string ProbLabel;
extern std::u16string HitsCaption;
extern std::u16string HitsLabel;
extern std::u16string MessageAction;
extern std::u16string MessageActionReject;
extern std::u16string MessageActionAccept;
extern std::u16string MessageActionDelete;
extern std::u16string MessageActionSpam;
extern std::u16string MessageActionQuarantine;
extern std::u16string ForwardToEmailAddress;
extern std::u16string ExecuteApplication;
extern std::u16string ContainsSomeWords;
extern std::u16string HasSize;
extern std::u16string HasTime;
extern std::u16string HasProb;
extern std::u16string ValueString;
extern std::u16string EmailSend;
extern std::u16string FlagsValue;
extern std::u16string MessageHeader;
extern std::u16string RBLServer;
extern std::u16string LocalRemote;
extern std::u16string HeaderFooter;
extern std::u16string SomeText;
extern std::u16string PathText;
extern std::u16string FolderText;
extern std::u16string RFC822;
extern std::u16string StrAntivirus;
extern std::u16string IPAllAvailable;
extern std::u16string IPNone;
extern std::u16string MessagePatternPlain;
extern std::u16string MessagePatternHtml;
extern std::u16string MessagePatternBoundary;
// Messages, captions and column titles of the console.
// (ServiceRunning is in a namespace of its own: the service state constant
// of base/ServiceCommandUnit.h has that name.)
namespace ConsoleTextUnit {
extern std::u16string ServiceRunning;
}  // namespace ConsoleTextUnit
extern std::u16string ServiceNotRunning;
extern std::u16string cConfigUpdateNew;
extern std::u16string cConfigUpdateNothing;
extern std::u16string cConfigUpdateError;
extern std::u16string cFileSaved;
extern std::u16string cFileLoaded;
extern std::u16string cFileLoadError;
extern std::u16string cRemoteAccountSent;
extern std::u16string cRemoteAccountNotSent;
extern std::u16string cSpamReportSent;
extern std::u16string cSpamReportNotSent;
extern std::u16string cImport;
extern std::u16string cExport;
extern std::u16string cImportCaption;
extern std::u16string cExportCaption;
extern std::u16string cExportDone;
extern std::u16string cImportDone;
extern std::u16string stsOnceAt;
extern std::u16string stsEveryMinutes;
extern std::u16string stsEveryHours;
extern std::u16string stsDaysInMonth;
extern std::u16string stsBetween;
extern std::u16string stsDisabled;
extern std::u16string DCheckingDNS;
extern std::u16string DADFail;
extern std::u16string DADConnection;
extern std::u16string DADAuthentication;
extern std::u16string DADNoResults;
extern std::u16string DPrimary;
extern std::u16string DPrimaryOk;
extern std::u16string DPrimaryError;
extern std::u16string DConnect;
extern std::u16string DConnectOk;
extern std::u16string DConnectError;
extern std::u16string DServices;
extern std::u16string DServicesOK;
extern std::u16string DServicesError;
extern std::u16string DSendTest;
extern std::u16string DSend;
extern std::u16string DSendOK;
extern std::u16string DSendError;
extern std::u16string DAdminEmpty;
extern std::u16string DServerDiagOK;
extern std::u16string ACouldnotConnet;
extern std::u16string ACouldnotdeliver;
extern std::u16string ADelivered;
extern std::u16string AExtension;
extern std::u16string cUsers;
extern std::u16string cMailingLists;
extern std::u16string cListServers;
extern std::u16string cExecutables;
extern std::u16string cRemoteAccounts;
extern std::u16string cStaticRoutes;
extern std::u16string cSMSs;
extern std::u16string cCatalogs;
extern std::u16string cGroups;
extern std::u16string cDomains;
extern std::u16string cApplyGroupSettings;
extern std::u16string cNoFind;
extern std::u16string CGoToLine;
extern std::u16string cCommandError;
extern std::u16string cConfirmPrimary;
extern std::u16string cConfirmASReset;
extern std::u16string cClear;
extern std::u16string cCatalogEmpty;
extern std::u16string cBeName;
extern std::u16string cMailboxPassword;
extern std::u16string cCatalogDuplicty;
extern std::u16string cMailboxPasswordPolicy;
extern std::u16string cUserForwardToIncorrect;
extern std::u16string cBeNameAlias;
extern std::u16string cLeave;
extern std::u16string cChooseDomain;
extern std::u16string cCheckConfirm;
extern std::u16string cPostMasterError;
extern std::u16string cInvalidChar;
extern std::u16string cCheckAliasDuplicity;
extern std::u16string cCheckDuplicityDomain;
extern std::u16string cDelete;
extern std::u16string cDeleteObject;
extern std::u16string cSaveAll;
extern std::u16string cErrHostName;
extern std::u16string cProcedureNotRemote;
extern std::u16string cSaveFile;
extern std::u16string cParamsError;
extern std::u16string cNewerVersion;
extern std::u16string cLatestVersion;
extern std::u16string CCertOK;
extern std::u16string CCertFail;
extern std::u16string cDNSTestOk;
extern std::u16string cDNSTestFailed;
extern std::u16string cQueryString;
extern std::u16string cDBConnection;
extern std::u16string cBackupFolder;
extern std::u16string cBackupOk;
extern std::u16string cBackupError;
extern std::u16string cRestoreOk;
extern std::u16string cRestoreError;
extern std::u16string cBrowseFolder;
extern std::u16string cAnyone;
extern std::u16string cLogonOk;
extern std::u16string cLogonVersionWarning;
extern std::u16string cLoadingData;
extern std::u16string cNoConnect;
extern std::u16string cErrUser;
extern std::u16string cDisconnected;
extern std::u16string cConnecting;
extern std::u16string cAuthenticating;
extern std::u16string cLocalServer;
extern std::u16string cBasicInterface;
extern std::u16string cAdvancedInterface;
extern std::u16string cCustomInterface;
extern std::u16string cMenuLangDefault;
extern std::u16string cCommandErr;
extern std::u16string cCommandTCPErr;
extern std::u16string cCommandVersionErr;
extern std::u16string cCommandSocketErr;
extern std::u16string cConfigChange;
extern std::u16string cConfigMigrateDB;
extern std::u16string cConfigMigrateDBSwitch;
extern std::u16string cMigrationIsNotReady;
extern std::u16string cMigrationFinished;
extern std::u16string cMigratioNotFinished;
extern std::u16string cMigrationError;
extern std::u16string cMigrationSent;
extern std::u16string cMigrationNew;
extern std::u16string cBackupSent;
extern std::u16string cDeleteSent;
extern std::u16string cDeleteNotSent;
extern std::u16string cDBAction;
extern std::u16string cDBError;
extern std::u16string cConversionError;
extern std::u16string cODBCTestOk;
extern std::u16string cODBCTablesOk;
extern std::u16string cODBCTablesErr;
extern std::u16string cODBCIndexOk;
extern std::u16string cODBCTablesROk;
extern std::u16string cODBCTablesRErr;
extern std::u16string cODBCIndexROk;
extern std::u16string cConvertToDBOk;
extern std::u16string cConvertToTulvoOk;
extern std::u16string cODBCAlreadyData;
extern std::u16string cODBCDoConvert;
extern std::u16string cLDAPSynchro;
extern std::u16string cLDAPSynchroFinished;
extern std::u16string cLDAPSynchroNotEnoughInfo;
extern std::u16string cMLAImportOK;
extern std::u16string cMLAIMmportFail;
extern std::u16string QueueStatusSending;
extern std::u16string QueueStatusReceiving;
extern std::u16string ChartCount5Min;
extern std::u16string ChartCount30Min;
extern std::u16string ChartCount2Hour;
extern std::u16string DefaultToolbar;
extern std::u16string ToolbarDivider;
extern std::u16string DefaultHost;
extern std::u16string WebUser;
extern std::u16string WebUserName;
extern std::u16string WebUserPass;
extern std::u16string WebErrorSourceDefault;
extern std::u16string WebErrorSourceFile;
extern std::u16string WebErrorSourceURL;
extern std::u16string WebExtension;
extern std::u16string WebApplication;
extern std::u16string WebSourceURL;
extern std::u16string WebDestinationURL;
extern std::u16string WebError;
extern std::u16string WebSource;
extern std::u16string WebValue;
extern std::u16string WebOption;
extern std::u16string WebMIME;
extern std::u16string WebHeader;
extern std::u16string WebDocument;
extern std::u16string WebAlias;
extern std::u16string WebPath;
extern std::u16string WebIP;
extern std::u16string WebIPGrant;
extern std::u16string WebIPDeny;
extern std::u16string WebIPMode;
extern std::u16string RSABits;
extern std::u16string ButtonUp;
extern std::u16string ButtonDown;
extern std::u16string SyncMLSyncType;
extern std::u16string MRead;
extern std::u16string MPost;
extern std::u16string MDigest;
extern std::u16string MDefault;
extern std::u16string PRead;
extern std::u16string PWrite;
extern std::u16string PDelete;
extern std::u16string POwner;
extern std::u16string PModify;

// Sets every variable above to its default text; only the first call after
// start (or after DoneConsoleTexts) does anything.
void InitConsoleTexts();
// Empties every variable; the next InitConsoleTexts sets the defaults again.
void DoneConsoleTexts();
// Initialises the texts when needed and adds each name that the default
// registry does not hold yet: the wide texts, the two tables by index and
// the 8-bit "WA_Str<n>" and "AD_GV_Bool".
void RegisterConsoleTexts();

}  // namespace qz
