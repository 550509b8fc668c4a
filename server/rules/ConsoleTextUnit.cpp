/*
 * Keeps the console's display texts in global variables, fills them with English defaults and
 * offers them to the localization registry by name. Constant tables pair the texts with their
 * defaults: InitConsoleTexts copies these into the variables, RegisterConsoleTexts does the same
 * and then adds the names the registry lacks, and DoneConsoleTexts empties the variables again.
 * One flag records whether the defaults are in place, so a text read before setup or after
 * teardown holds no default. The numbered arrays are registered under array name plus index, which
 * makes their row order part of the key. Nothing here takes a lock, so setup and teardown must not
 * overlap with readers on other threads.
 */
#include "server/rules/ConsoleTextUnit.h"

#include "base/StringLocalizationUnit.h"

namespace qz {

// Filled row by row from kConditionDefaults, so index i here and row i there belong together. The
// Text of entry i is registered as "ConditionConst" followed by i.
TCFConstValue ConditionConst[kConditionConstCount];
// Works like ConditionConst, with kActionDefaults as its source and "ActionConst" plus the index
// as the registry name.
TCFConstValue ActionConst[kActionConstCount];
// Narrow strings, unlike the wide texts below, so they go through AddOnceAnsi and are registered
// as "WA_Str0", "WA_Str1" and so on.
std::string WA_Str[kWAStrCount];
// Has no row in a defaults table, which is why setup, teardown and registration each handle it in
// a line of its own.
std::string AD_GV_Bool;

namespace ConsoleTextUnit {
// Sits in a nested namespace, so code in qz reaches it as ConsoleTextUnit::ServiceRunning, yet its
// registry name is the bare "ServiceRunning". Its counterpart ServiceNotRunning lies directly in
// qz.
std::u16string ServiceRunning;
}  // namespace ConsoleTextUnit
// hlAnd and hlOr default to the bare words, while AndConst and OrConst carry the same words inside
// a link tag, with four leading blanks and one trailing blank. The two pairs are therefore not
// interchangeable.
std::u16string hlAnd;
std::u16string hlOr;
std::u16string AndConst;
std::u16string OrConst;
std::u16string CRO;
// The Caption and Label texts come in pairs. An ampersand in a label, as in "&Server", is the
// usual Windows mark for the access key on the letter after it; ProbLabel and HitsLabel have none.
std::u16string EmailCaption;
std::u16string EmailLabel;
std::u16string RBLCaption;
std::u16string RBLLabel;
std::u16string SMTPCaption;
std::u16string SMTPLabel;
std::u16string ProbCaption;
std::u16string ProbLabel;
std::u16string HitsCaption;
std::u16string HitsLabel;
std::u16string MessageAction;
// The five single action names follow the order of the rule action digits (0 reject, 1 accept, 2
// delete, 3 spam, 5 quarantine), but digit 4, flags only, has no text here. An offset from the
// digit would therefore go wrong at 5. The combined MessageAction text lists accept before reject,
// so its order does not match the digits either.
std::u16string MessageActionReject;
std::u16string MessageActionAccept;
std::u16string MessageActionDelete;
std::u16string MessageActionSpam;
std::u16string MessageActionQuarantine;
// From here to FolderText the defaults are lower-case words that fit the %s place of the condition
// and action texts. With "email address" put in, "Forward to %s" reads "Forward to email address".
std::u16string ForwardToEmailAddress;
std::u16string ExecuteApplication;
std::u16string ContainsSomeWords;
std::u16string HasSize;
std::u16string HasTime;
std::u16string HasProb;
std::u16string ValueString;
std::u16string EmailSend;
std::u16string FlagsValue;
std::u16string MessageHeader;
std::u16string RBLServer;
std::u16string LocalRemote;
std::u16string HeaderFooter;
std::u16string SomeText;
std::u16string PathText;
std::u16string FolderText;
// The default text is "RFC2822", which differs from the number in the variable's name; the
// registry name keeps the variable's spelling.
std::u16string RFC822;
std::u16string StrAntivirus;
std::u16string IPAllAvailable;
std::u16string IPNone;
std::u16string MessagePatternPlain;
// The default sets the part boundary to "--XX". MIME puts two hyphens before the boundary on a
// delimiter line and two more after it on the closing one, which gives "----XX" between the parts
// and "----XX--" at the end. Changing the boundary means changing these lines with it, and the
// empty line after each Content-Type has to stay because it ends the part's headers.
std::u16string MessagePatternHtml;
// Two SetHeader commands stand back to back, so the four dollar signs in the middle are the end of
// the first and the start of the second. The declared base64 transfer encoding goes with the
// Include_Base64 command in the body; changing one without the other would make header and content
// disagree.
std::u16string MessagePatternBoundary;
std::u16string ServiceNotRunning;
std::u16string cConfigUpdateNew;
// Shares its default wording with cLatestVersion, but the two are separate variables with separate
// registry names, so changing one leaves the other as it is.
std::u16string cConfigUpdateNothing;
std::u16string cConfigUpdateError;
std::u16string cFileSaved;
std::u16string cFileLoaded;
std::u16string cFileLoadError;
std::u16string cRemoteAccountSent;
std::u16string cRemoteAccountNotSent;
std::u16string cSpamReportSent;
std::u16string cSpamReportNotSent;
std::u16string cImport;
std::u16string cExport;
std::u16string cImportCaption;
std::u16string cExportCaption;
std::u16string cExportDone;
std::u16string cImportDone;
// The schedule texts carry format placeholders: one %s for stsOnceAt and stsDaysInMonth, one %d
// for stsEveryMinutes and stsEveryHours, two %s for stsBetween and none for stsDisabled. A
// replacement text must keep the same placeholders in the same order, or the values passed for
// them no longer fit.
std::u16string stsOnceAt;
std::u16string stsEveryMinutes;
std::u16string stsEveryHours;
std::u16string stsDaysInMonth;
std::u16string stsBetween;
std::u16string stsDisabled;
std::u16string DCheckingDNS;
std::u16string DADFail;
std::u16string DADConnection;
std::u16string DADAuthentication;
std::u16string DADNoResults;
// This and the texts for connecting and services form triples: a progress line, then its Ok and
// its Error result. The test message has two progress lines, DSendTest and DSend, ahead of its
// results.
std::u16string DPrimary;
std::u16string DPrimaryOk;
std::u16string DPrimaryError;
std::u16string DConnect;
std::u16string DConnectOk;
std::u16string DConnectError;
std::u16string DServices;
std::u16string DServicesOK;
std::u16string DServicesError;
std::u16string DSendTest;
std::u16string DSend;
std::u16string DSendOK;
std::u16string DSendError;
std::u16string DAdminEmpty;
std::u16string DServerDiagOK;
std::u16string ACouldnotConnet;
std::u16string ACouldnotdeliver;
std::u16string ADelivered;
std::u16string AExtension;
std::u16string cUsers;
std::u16string cMailingLists;
std::u16string cListServers;
std::u16string cExecutables;
std::u16string cRemoteAccounts;
std::u16string cStaticRoutes;
std::u16string cSMSs;
std::u16string cCatalogs;
std::u16string cGroups;
std::u16string cDomains;
std::u16string cApplyGroupSettings;
// Holds one %s between double quotes, so the quotes belong to the text and the inserted value
// needs none of its own.
std::u16string cNoFind;
std::u16string CGoToLine;
std::u16string cCommandError;
std::u16string cConfirmPrimary;
std::u16string cConfirmASReset;
std::u16string cClear;
std::u16string cCatalogEmpty;
std::u16string cBeName;
std::u16string cMailboxPassword;
std::u16string cCatalogDuplicty;
std::u16string cMailboxPasswordPolicy;
std::u16string cUserForwardToIncorrect;
std::u16string cBeNameAlias;
std::u16string cLeave;
std::u16string cChooseDomain;
std::u16string cCheckConfirm;
std::u16string cPostMasterError;
std::u16string cInvalidChar;
std::u16string cCheckAliasDuplicity;
std::u16string cCheckDuplicityDomain;
std::u16string cDelete;
std::u16string cDeleteObject;
std::u16string cSaveAll;
std::u16string cErrHostName;
std::u16string cProcedureNotRemote;
std::u16string cSaveFile;
std::u16string cParamsError;
std::u16string cNewerVersion;
std::u16string cLatestVersion;
std::u16string CCertOK;
std::u16string CCertFail;
std::u16string cDNSTestOk;
std::u16string cDNSTestFailed;
std::u16string cQueryString;
std::u16string cDBConnection;
std::u16string cBackupFolder;
std::u16string cBackupOk;
std::u16string cBackupError;
std::u16string cRestoreOk;
std::u16string cRestoreError;
std::u16string cBrowseFolder;
std::u16string cAnyone;
std::u16string cLogonOk;
std::u16string cLogonVersionWarning;
std::u16string cLoadingData;
std::u16string cNoConnect;
std::u16string cErrUser;
std::u16string cDisconnected;
std::u16string cConnecting;
std::u16string cAuthenticating;
std::u16string cLocalServer;
std::u16string cBasicInterface;
std::u16string cAdvancedInterface;
std::u16string cCustomInterface;
std::u16string cMenuLangDefault;
std::u16string cCommandErr;
std::u16string cCommandTCPErr;
std::u16string cCommandVersionErr;
std::u16string cCommandSocketErr;
std::u16string cConfigChange;
std::u16string cConfigMigrateDB;
std::u16string cConfigMigrateDBSwitch;
std::u16string cMigrationIsNotReady;
std::u16string cMigrationFinished;
std::u16string cMigratioNotFinished;
std::u16string cMigrationError;
std::u16string cMigrationSent;
std::u16string cMigrationNew;
std::u16string cBackupSent;
std::u16string cDeleteSent;
std::u16string cDeleteNotSent;
std::u16string cDBAction;
std::u16string cDBError;
std::u16string cConversionError;
std::u16string cODBCTestOk;
std::u16string cODBCTablesOk;
std::u16string cODBCTablesErr;
std::u16string cODBCIndexOk;
// The names with an R before Ok or Err report removal, those without it creation: cODBCTablesOk
// says the tables were created, cODBCTablesROk that they were removed. The tables have an error
// text for both cases, the indexes for neither.
std::u16string cODBCTablesROk;
std::u16string cODBCTablesRErr;
std::u16string cODBCIndexROk;
std::u16string cConvertToDBOk;
std::u16string cConvertToTulvoOk;
std::u16string cODBCAlreadyData;
std::u16string cODBCDoConvert;
std::u16string cLDAPSynchro;
std::u16string cLDAPSynchroFinished;
std::u16string cLDAPSynchroNotEnoughInfo;
std::u16string cMLAImportOK;
std::u16string cMLAIMmportFail;
std::u16string QueueStatusSending;
std::u16string QueueStatusReceiving;
std::u16string ChartCount5Min;
std::u16string ChartCount30Min;
std::u16string ChartCount2Hour;
std::u16string DefaultToolbar;
std::u16string ToolbarDivider;
std::u16string DefaultHost;
std::u16string WebUser;
std::u16string WebUserName;
std::u16string WebUserPass;
std::u16string WebErrorSourceDefault;
std::u16string WebErrorSourceFile;
std::u16string WebErrorSourceURL;
std::u16string WebExtension;
std::u16string WebApplication;
std::u16string WebSourceURL;
std::u16string WebDestinationURL;
std::u16string WebError;
std::u16string WebSource;
std::u16string WebValue;
std::u16string WebOption;
std::u16string WebMIME;
std::u16string WebHeader;
std::u16string WebDocument;
std::u16string WebAlias;
std::u16string WebPath;
std::u16string WebIP;
std::u16string WebIPGrant;
std::u16string WebIPDeny;
std::u16string WebIPMode;
std::u16string RSABits;
std::u16string ButtonUp;
std::u16string ButtonDown;
std::u16string SyncMLSyncType;
// Several defaults in this group and the next are the same word, such as MRead and PRead, both
// "Read". They stay separate variables so that each can be worded on its own.
std::u16string MRead;
std::u16string MPost;
std::u16string MDigest;
std::u16string MDefault;
std::u16string PRead;
std::u16string PWrite;
std::u16string PDelete;
std::u16string POwner;
std::u16string PModify;

namespace {

// One row of the wide text table. The rows hold just pointers to literals and to global variables,
// so the table needs no code at start-up and is valid before the strings themselves are
// constructed.
struct TWideText {
  // The registry name, typed by hand and not derived from the variable. Renaming the variable
  // leaves this key as it was, and changing the key detaches the text from entries stored under
  // the old name.
  const char* Name;
  // Points at the global string itself, so setup, registration and teardown all work on the same
  // object.
  std::u16string* Var;
  // A zero-terminated UTF-16 literal. It must not be null, because InitConsoleTexts assigns from
  // it without a check.
  const char16_t* Default;
};

// Every wide text with its name and default.
const TWideText kWideTexts[] = {
    {"hlAnd", &hlAnd, u"and"},
    {"hlOr", &hlOr, u"or"},
    {"AndConst", &AndConst, u"    <a>and</a> "},
    {"OrConst", &OrConst, u"    <a>or</a> "},
    {"CRO", &CRO, u"Read Only"},
    {"EmailCaption", &EmailCaption, u"Email Address"},
    {"EmailLabel", &EmailLabel, u"&Email Address"},
    {"RBLCaption", &RBLCaption, u"DNSBL Server"},
    {"RBLLabel", &RBLLabel, u"&Server"},
    {"SMTPCaption", &SMTPCaption, u"SMTP Response"},
    {"SMTPLabel", &SMTPLabel, u"&Message"},
    {"ProbCaption", &ProbCaption, u"Bayes score"},
    {"ProbLabel", &ProbLabel, u"Score"},
    {"HitsCaption", &HitsCaption, u"Spam score"},
    {"HitsLabel", &HitsLabel, u"Score"},
    {"MessageAction", &MessageAction, u"Accept / Reject / Delete / Spam / Quarantine"},
    {"MessageActionReject", &MessageActionReject, u"Reject"},
    {"MessageActionAccept", &MessageActionAccept, u"Accept"},
    {"MessageActionDelete", &MessageActionDelete, u"Delete"},
    {"MessageActionSpam", &MessageActionSpam, u"Spam"},
    {"MessageActionQuarantine", &MessageActionQuarantine, u"Quarantine"},
    {"ForwardToEmailAddress", &ForwardToEmailAddress, u"email address"},
    {"ExecuteApplication", &ExecuteApplication, u"application"},
    {"ContainsSomeWords", &ContainsSomeWords, u"some words"},
    {"HasSize", &HasSize, u"size"},
    {"HasTime", &HasTime, u"criteria"},
    {"HasProb", &HasProb, u"percentage"},
    {"ValueString", &ValueString, u"value"},
    {"EmailSend", &EmailSend, u"message"},
    {"FlagsValue", &FlagsValue, u"flags"},
    {"MessageHeader", &MessageHeader, u"header"},
    {"RBLServer", &RBLServer, u"server"},
    {"LocalRemote", &LocalRemote, u"local/remote"},
    {"HeaderFooter", &HeaderFooter, u"header/footer"},
    {"SomeText", &SomeText, u"text"},
    {"PathText", &PathText, u"directory"},
    {"FolderText", &FolderText, u"folder"},
    {"RFC822", &RFC822, u"RFC2822"},
    {"StrAntivirus", &StrAntivirus, u"Antivirus"},
    {"IPAllAvailable", &IPAllAvailable, u"<All Available>"},
    {"IPNone", &IPNone, u"<None>"},
    {"MessagePatternPlain", &MessagePatternPlain, u"Text body of the message.\r\n"},
    {"MessagePatternHtml", &MessagePatternHtml, u"$$SetPartBoundary --XX$$\r\n----XX\r\nContent-Type: text/plain\r\n\r\nThis is the text part of the message.\r\n----XX\r\nContent-Type: text/html\r\n\r\nThis is the <b>html</b> part of the message.\r\n----XX--\r\n"},
    {"MessagePatternBoundary", &MessagePatternBoundary, u"$$SetHeader Content-Type: application/octet-stream; name=\"filename.ext\"$$$$SetHeader Content-Transfer-Encoding: base64$$\r\n%%Include_Base64 c:\\data\\filename.ext%%\r\n"},
    {"ServiceRunning", &ConsoleTextUnit::ServiceRunning, u"Running"},
    {"ServiceNotRunning", &ServiceNotRunning, u"Not running"},
    {"cConfigUpdateNew", &cConfigUpdateNew, u"A newer version is available. Do you want to download it now?"},
    {"cConfigUpdateNothing", &cConfigUpdateNothing, u"You have the latest version."},
    {"cConfigUpdateError", &cConfigUpdateError, u"Could not check for a newer version."},
    {"cFileSaved", &cFileSaved, u"File saved."},
    {"cFileLoaded", &cFileLoaded, u"File loaded."},
    {"cFileLoadError", &cFileLoadError, u"Could not load the file."},
    {"cRemoteAccountSent", &cRemoteAccountSent, u"The remote account request was sent."},
    {"cRemoteAccountNotSent", &cRemoteAccountNotSent, u"Could not send the remote account request."},
    {"cSpamReportSent", &cSpamReportSent, u"The spam report was sent."},
    {"cSpamReportNotSent", &cSpamReportNotSent, u"Could not send the spam report."},
    {"cImport", &cImport, u"Import"},
    {"cExport", &cExport, u"Export"},
    {"cImportCaption", &cImportCaption, u"Import items"},
    {"cExportCaption", &cExportCaption, u"Export items"},
    {"cExportDone", &cExportDone, u"Export finished."},
    {"cImportDone", &cImportDone, u"Import finished."},
    {"stsOnceAt", &stsOnceAt, u"Once at %s"},
    {"stsEveryMinutes", &stsEveryMinutes, u"Every %d minutes"},
    {"stsEveryHours", &stsEveryHours, u"Every %d hours"},
    {"stsDaysInMonth", &stsDaysInMonth, u"On days %s of the month"},
    {"stsBetween", &stsBetween, u"Between %s and %s"},
    {"stsDisabled", &stsDisabled, u"Disabled"},
    {"DCheckingDNS", &DCheckingDNS, u"Checking DNS..."},
    {"DADFail", &DADFail, u"Directory query failed."},
    {"DADConnection", &DADConnection, u"Could not connect to the directory server."},
    {"DADAuthentication", &DADAuthentication, u"Directory authentication failed."},
    {"DADNoResults", &DADNoResults, u"The directory query returned no results."},
    {"DPrimary", &DPrimary, u"Checking the primary domain..."},
    {"DPrimaryOk", &DPrimaryOk, u"The primary domain is set."},
    {"DPrimaryError", &DPrimaryError, u"The primary domain is not set."},
    {"DConnect", &DConnect, u"Connecting to the server..."},
    {"DConnectOk", &DConnectOk, u"Connected."},
    {"DConnectError", &DConnectError, u"Could not connect."},
    {"DServices", &DServices, u"Checking services..."},
    {"DServicesOK", &DServicesOK, u"All services are running."},
    {"DServicesError", &DServicesError, u"Some services are not running."},
    {"DSendTest", &DSendTest, u"Sending a test message..."},
    {"DSend", &DSend, u"Sending..."},
    {"DSendOK", &DSendOK, u"The test message was sent."},
    {"DSendError", &DSendError, u"Could not send the test message."},
    {"DAdminEmpty", &DAdminEmpty, u"The administrator address is empty."},
    {"DServerDiagOK", &DServerDiagOK, u"Server diagnostics finished without errors."},
    {"ACouldnotConnet", &ACouldnotConnet, u"Could not connect."},
    {"ACouldnotdeliver", &ACouldnotdeliver, u"Could not deliver."},
    {"ADelivered", &ADelivered, u"Delivered."},
    {"AExtension", &AExtension, u"Extension"},
    {"cUsers", &cUsers, u"Users"},
    {"cMailingLists", &cMailingLists, u"Mailing lists"},
    {"cListServers", &cListServers, u"List servers"},
    {"cExecutables", &cExecutables, u"Executables"},
    {"cRemoteAccounts", &cRemoteAccounts, u"Remote accounts"},
    {"cStaticRoutes", &cStaticRoutes, u"Static routes"},
    {"cSMSs", &cSMSs, u"SMS services"},
    {"cCatalogs", &cCatalogs, u"Catalogs"},
    {"cGroups", &cGroups, u"Groups"},
    {"cDomains", &cDomains, u"Domains"},
    {"cApplyGroupSettings", &cApplyGroupSettings, u"Apply the group settings to all its members?"},
    {"cNoFind", &cNoFind, u"Cannot find \"%s\""},
    {"CGoToLine", &CGoToLine, u"Go to line"},
    {"cCommandError", &cCommandError, u"The command failed."},
    {"cConfirmPrimary", &cConfirmPrimary, u"Make this domain the primary domain?"},
    {"cConfirmASReset", &cConfirmASReset, u"Reset the antispam data?"},
    {"cClear", &cClear, u"Clear all items?"},
    {"cCatalogEmpty", &cCatalogEmpty, u"The catalog is empty."},
    {"cBeName", &cBeName, u"Enter a name."},
    {"cMailboxPassword", &cMailboxPassword, u"Enter a mailbox password."},
    {"cCatalogDuplicty", &cCatalogDuplicty, u"The catalog already exists."},
    {"cMailboxPasswordPolicy", &cMailboxPasswordPolicy, u"The password does not meet the password policy."},
    {"cUserForwardToIncorrect", &cUserForwardToIncorrect, u"The forwarding address is not valid."},
    {"cBeNameAlias", &cBeNameAlias, u"Enter a name or an alias."},
    {"cLeave", &cLeave, u"Leave without saving?"},
    {"cChooseDomain", &cChooseDomain, u"Choose a domain."},
    {"cCheckConfirm", &cCheckConfirm, u"Are you sure?"},
    {"cPostMasterError", &cPostMasterError, u"The postmaster account cannot be removed."},
    {"cInvalidChar", &cInvalidChar, u"The text holds a character that is not allowed."},
    {"cCheckAliasDuplicity", &cCheckAliasDuplicity, u"The alias is already used."},
    {"cCheckDuplicityDomain", &cCheckDuplicityDomain, u"The domain already exists."},
    {"cDelete", &cDelete, u"Delete"},
    {"cDeleteObject", &cDeleteObject, u"Delete the selected items?"},
    {"cSaveAll", &cSaveAll, u"Save all changes?"},
    {"cErrHostName", &cErrHostName, u"The host name is not valid."},
    {"cProcedureNotRemote", &cProcedureNotRemote, u"This is not available over a remote connection."},
    {"cSaveFile", &cSaveFile, u"Save the changes to the file?"},
    {"cParamsError", &cParamsError, u"The parameters are not valid."},
    {"cNewerVersion", &cNewerVersion, u"A newer version is available."},
    {"cLatestVersion", &cLatestVersion, u"You have the latest version."},
    {"CCertOK", &CCertOK, u"The certificate was created."},
    {"CCertFail", &CCertFail, u"Could not create the certificate."},
    {"cDNSTestOk", &cDNSTestOk, u"The DNS test succeeded."},
    {"cDNSTestFailed", &cDNSTestFailed, u"The DNS test failed."},
    {"cQueryString", &cQueryString, u"SQL Statement"},
    {"cDBConnection", &cDBConnection, u"DB Connection"},
    {"cBackupFolder", &cBackupFolder, u"Backup folder"},
    {"cBackupOk", &cBackupOk, u"Backup finished."},
    {"cBackupError", &cBackupError, u"The backup failed."},
    {"cRestoreOk", &cRestoreOk, u"Restore finished."},
    {"cRestoreError", &cRestoreError, u"The restore failed."},
    {"cBrowseFolder", &cBrowseFolder, u"Select a folder"},
    {"cAnyone", &cAnyone, u"Anyone"},
    {"cLogonOk", &cLogonOk, u"Logged on."},
    {"cLogonVersionWarning", &cLogonVersionWarning, u"The server and the console versions differ."},
    {"cLoadingData", &cLoadingData, u"Loading data..."},
    {"cNoConnect", &cNoConnect, u"Could not connect to the server."},
    {"cErrUser", &cErrUser, u"Wrong user name or password."},
    {"cDisconnected", &cDisconnected, u"Disconnected."},
    {"cConnecting", &cConnecting, u"Connecting..."},
    {"cAuthenticating", &cAuthenticating, u"Authenticating..."},
    {"cLocalServer", &cLocalServer, u"Local server"},
    {"cBasicInterface", &cBasicInterface, u"Basic"},
    {"cAdvancedInterface", &cAdvancedInterface, u"Advanced"},
    {"cCustomInterface", &cCustomInterface, u"Custom"},
    {"cMenuLangDefault", &cMenuLangDefault, u"Default"},
    {"cCommandErr", &cCommandErr, u"Command error."},
    {"cCommandTCPErr", &cCommandTCPErr, u"Remote connection protocol error. Possibly, your action forced the remote control service to restart. Please, also make sure you have the latest version of both the server and the client."},
    {"cCommandVersionErr", &cCommandVersionErr, u"The remote server runs another version."},
    {"cCommandSocketErr", &cCommandSocketErr, u"The remote connection failed."},
    {"cConfigChange", &cConfigChange, u"The configuration was changed."},
    {"cConfigMigrateDB", &cConfigMigrateDB, u"Move the accounts to the database?"},
    {"cConfigMigrateDBSwitch", &cConfigMigrateDBSwitch, u"Switch the account storage?"},
    {"cMigrationIsNotReady", &cMigrationIsNotReady, u"The migration is not ready."},
    {"cMigrationFinished", &cMigrationFinished, u"The migration finished."},
    {"cMigratioNotFinished", &cMigratioNotFinished, u"The migration did not finish."},
    {"cMigrationError", &cMigrationError, u"The migration failed."},
    {"cMigrationSent", &cMigrationSent, u"The migration request was sent."},
    {"cMigrationNew", &cMigrationNew, u"New migration"},
    {"cBackupSent", &cBackupSent, u"The backup request was sent."},
    {"cDeleteSent", &cDeleteSent, u"The delete request was sent."},
    {"cDeleteNotSent", &cDeleteNotSent, u"Could not send the delete request."},
    {"cDBAction", &cDBAction, u"Database action"},
    {"cDBError", &cDBError, u"Database error."},
    {"cConversionError", &cConversionError, u"The conversion failed."},
    {"cODBCTestOk", &cODBCTestOk, u"The connection works."},
    {"cODBCTablesOk", &cODBCTablesOk, u"The tables were created."},
    {"cODBCTablesErr", &cODBCTablesErr, u"Could not create the tables."},
    {"cODBCIndexOk", &cODBCIndexOk, u"The indexes were created."},
    {"cODBCTablesROk", &cODBCTablesROk, u"The tables were removed."},
    {"cODBCTablesRErr", &cODBCTablesRErr, u"Could not remove the tables."},
    {"cODBCIndexROk", &cODBCIndexROk, u"The indexes were removed."},
    {"cConvertToDBOk", &cConvertToDBOk, u"The accounts were moved to the database."},
    {"cConvertToTulvoOk", &cConvertToTulvoOk, u"The accounts were moved to the server's own storage."},
    {"cODBCAlreadyData", &cODBCAlreadyData, u"The database already holds data."},
    {"cODBCDoConvert", &cODBCDoConvert, u"Convert the data now?"},
    {"cLDAPSynchro", &cLDAPSynchro, u"Directory synchronization"},
    {"cLDAPSynchroFinished", &cLDAPSynchroFinished, u"Directory synchronization finished."},
    {"cLDAPSynchroNotEnoughInfo", &cLDAPSynchroNotEnoughInfo, u"Not enough information for the directory synchronization."},
    {"cMLAImportOK", &cMLAImportOK, u"Import finished."},
    {"cMLAIMmportFail", &cMLAIMmportFail, u"The import failed."},
    {"QueueStatusSending", &QueueStatusSending, u"Sending"},
    {"QueueStatusReceiving", &QueueStatusReceiving, u"Receiving"},
    {"ChartCount5Min", &ChartCount5Min, u"5 minutes"},
    {"ChartCount30Min", &ChartCount30Min, u"30 minutes"},
    {"ChartCount2Hour", &ChartCount2Hour, u"2 hours"},
    {"DefaultToolbar", &DefaultToolbar, u"Default"},
    {"ToolbarDivider", &ToolbarDivider, u"Divider"},
    {"DefaultHost", &DefaultHost, u"Default host"},
    {"WebUser", &WebUser, u"User"},
    {"WebUserName", &WebUserName, u"User name"},
    {"WebUserPass", &WebUserPass, u"Password"},
    {"WebErrorSourceDefault", &WebErrorSourceDefault, u"Default"},
    {"WebErrorSourceFile", &WebErrorSourceFile, u"File"},
    {"WebErrorSourceURL", &WebErrorSourceURL, u"URL"},
    {"WebExtension", &WebExtension, u"Extension"},
    {"WebApplication", &WebApplication, u"Application"},
    {"WebSourceURL", &WebSourceURL, u"Source URL"},
    {"WebDestinationURL", &WebDestinationURL, u"Destination URL"},
    {"WebError", &WebError, u"Error"},
    {"WebSource", &WebSource, u"Source"},
    {"WebValue", &WebValue, u"Value"},
    {"WebOption", &WebOption, u"Option"},
    {"WebMIME", &WebMIME, u"MIME type"},
    {"WebHeader", &WebHeader, u"Header"},
    {"WebDocument", &WebDocument, u"Document"},
    {"WebAlias", &WebAlias, u"Alias"},
    {"WebPath", &WebPath, u"Path"},
    {"WebIP", &WebIP, u"IP address"},
    {"WebIPGrant", &WebIPGrant, u"Grant"},
    {"WebIPDeny", &WebIPDeny, u"Deny"},
    {"WebIPMode", &WebIPMode, u"Mode"},
    {"RSABits", &RSABits, u"Bits"},
    {"ButtonUp", &ButtonUp, u"Up"},
    {"ButtonDown", &ButtonDown, u"Down"},
    {"SyncMLSyncType", &SyncMLSyncType, u"Sync type"},
    {"MRead", &MRead, u"Read"},
    {"MPost", &MPost, u"Post"},
    {"MDigest", &MDigest, u"Digest"},
    {"MDefault", &MDefault, u"Default"},
    {"PRead", &PRead, u"Read"},
    {"PWrite", &PWrite, u"Write"},
    {"PDelete", &PDelete, u"Delete"},
    {"POwner", &POwner, u"Owner"},
    {"PModify", &PModify, u"Modify"},
};

// One row of defaults for a condition or action text. Off is copied to Offered[0] and On to
// Offered[1], so the two switches are independent: a text can be offered in both cases, in one or
// in neither.
struct TConstDefault {
  const char16_t* Text;
  bool Off;
  bool On;
};

// The position of a row is its index and part of its registry name: the first is ConditionConst0,
// "All messages" is ConditionConst35. A row inserted in the middle would move later texts to other
// names, so translations would land on the wrong text. There must be as many rows as
// kConditionConstCount says, since a missing one would leave a null Text for SetConst to assign
// from. Five rows have no %s, among them "Where Message is spam", so not every text takes a value.
const TConstDefault kConditionDefaults[kConditionConstCount] = {
    {u"Where From: message header matches <a>%s</a>", true, true},
    {u"Where To: message header matches <a>%s</a>", true, true},
    {u"Where Subject: message header matches <a>%s</a>", true, true},
    {u"Where Cc: message header matches <a>%s</a>", true, true},
    {u"Where Reply-To: message header matches <a>%s</a>", true, true},
    {u"Where Bcc: message header matches <a>%s</a>", false, false},
    {u"Where Date: message header matches <a>%s</a>", true, true},
    {u"Where Message priority is <a>%s</a>", true, true},
    {u"Where Message is spam", true, true},
    {u"Where Message is <a>%s</a>", true, true},
    {u"Where Message body matches <a>%s</a>", true, true},
    {u"Where Custom message header matches <a>%s</a>", true, true},
    {u"Where Any message header matches <a>%s</a>", true, true},
    {u"Where Attachment name matches <a>%s</a>", true, true},
    {u"Strip Attachment where name matches <a>%s</a>", true, false},
    {u"Rename Attachment where name matches <a>%s</a>", true, false},
    {u"Where Message contains attachment", true, true},
    {u"Where Message charset matches <a>%s</a>", true, false},
    {u"Where Sender matches <a>%s</a>", true, true},
    {u"Where Recipient matches <a>%s</a>", true, true},
    {u"Where Sender / Recipient is <a>%s</a>", true, true},
    {u"Where Sender's Hostname matches <a>%s</a>", true, false},
    {u"Where Message violates <a>%s</a>", true, false},
    {u"Where Condition is execution of <a>%s</a>", true, false},
    {u"Where Sender's IP address matches <a>%s</a>", true, true},
    {u"Where rDNS (PTR) matches <a>%s</a>", true, true},
    {u"Where Sender's IP address is listed on DNSBL <a>%s</a>", true, false},
    {u"Where Sender's IP address is trusted", true, true},
    {u"Where Spam score is <a>%s</a>", true, true},
    {u"Where Bayes score is <a>%s</a>", true, false},
    {u"Where SMTP AUTH", true, true},
    {u"Where Scanned by <a>%s</a>", true, false},
    {u"Where Local time meets <a>%s</a>", true, false},
    {u"Where IP / Sender matches <a>%s</a>", false, true},
    {u"Where SQL returns records <a>%s</a>", true, false},
    {u"All messages", true, true},
};

// The same rules on order and row count hold here. Rows 3 and 5 have the same wording, "Copy to"
// with a value, and differ in their switches: row 3 has On false, row 5 has it true. They must be
// told apart by index, not by text. The rows for stopping, encrypting, stripping attachments,
// fixing the message and blocking the address have no %s.
const TConstDefault kActionDefaults[kActionConstCount] = {
    {u"<a>%s</a> message", true, true},
    {u"Stop processing more rules", true, true},
    {u"Forward to <a>%s</a>", true, true},
    {u"Copy to <a>%s</a>", true, false},
    {u"Move to <a>%s</a>", true, true},
    {u"Copy to <a>%s</a>", true, true},
    {u"Encrypt message", true, true},
    {u"Respond with <a>%s</a>", true, false},
    {u"Send <a>%s</a>", true, true},
    {u"Edit message <a>%s</a>", true, true},
    {u"Set message priority to <a>%s</a>", true, true},
    {u"Set message <a>%s</a>", true, true},
    {u"Add score <a>%s</a>", true, false},
    {u"Execute <a>%s</a>", true, false},
    {u"Add <a>%s</a>", true, false},
    {u"Strip all attachments", true, false},
    {u"Extract all attachments to <a>%s</a>", true, false},
    {u"Add <a>%s</a> to a file", true, false},
    {u"Respond with SMTP message <a>%s</a>", true, false},
    {u"Fix RFC2822 message", true, false},
    {u"Block sender's IP address", true, false},
    {u"Execute SQL statement <a>%s</a>", true, false},
};

// Entry 0 packs four choices into one string, separated by "|"; a replacement should keep the
// three bars and the order of the choices. As with the other numbered arrays, the index is part of
// the registry name, so "Operation failed!" is WA_Str12.
const char* const kWADefaults[kWAStrCount] = {
    "None|Debug|Summary|Debug & Summary",
    "Login",
    "Language",
    "Layout",
    "Encrypted login",
    "User logged out.",
    "Your session is not active.",
    "Compress",
    "RegEx",
    "Reply from",
    "Server Version",
    "Operation successful.",
    "Operation failed!",
};

// True from the first InitConsoleTexts until DoneConsoleTexts. It tells whether the defaults were
// copied, not whether the names were registered.
bool TextsInitialized = false;

// Copies the literal into the string and sets both switches. Fields of Value other than these stay
// as they are.
void SetConst(TCFConstValue& Value, const TConstDefault& Default) {
  Value.Text = Default.Text;
  Value.Offered[0] = Default.Off;
  Value.Offered[1] = Default.On;
}

// Adds the name unless the registry already holds it (the registry itself
// keeps a second entry for a name added twice).
void AddOnceWide(const std::string& Name, std::u16string& Var) {
  TLocalizationStrings* strings = nullptr;
  // A negative result means the name was not found. The strings pointer is there because the call
  // takes it, and its value is not used. If the name is already taken, Var is not handed over,
  // even when the existing entry belongs to something else.
  if (FindLocalizedString(Name, strings) < 0) AddLocalizedWideString(Name, Var);
}

// The narrow counterpart of AddOnceWide. Its lookup is the same call and is not told the text
// width, so a name found there blocks the addition whichever kind of text was added under it.
void AddOnceAnsi(const std::string& Name, std::string& Var) {
  TLocalizationStrings* strings = nullptr;
  if (FindLocalizedString(Name, strings) < 0) AddLocalizedString(Name, Var);
}

}  // namespace

// Copies the defaults once; later calls return at the flag. That matters when texts were changed
// after setup, for instance by a translation: a second call, such as the one inside
// RegisterConsoleTexts, does not put the English wording back.
void InitConsoleTexts() {
  if (TextsInitialized) return;
  TextsInitialized = true;
  // Writes through the stored pointer, which also reaches ServiceRunning in its nested namespace
  // without a special case.
  for (const TWideText& t : kWideTexts) *t.Var = t.Default;
  for (size_t i = 0; i < kConditionConstCount; ++i) SetConst(ConditionConst[i], kConditionDefaults[i]);
  for (size_t i = 0; i < kActionConstCount; ++i) SetConst(ActionConst[i], kActionDefaults[i]);
  for (size_t i = 0; i < kWAStrCount; ++i) WA_Str[i] = kWADefaults[i];
  AD_GV_Bool.clear();
}

// Empties the texts and releases their memory, but leaves the registry alone: names added by
// RegisterConsoleTexts are not withdrawn here. The global strings themselves live on, so a later
// InitConsoleTexts fills the same objects again.
void DoneConsoleTexts() {
  // Without this reset the next InitConsoleTexts would return at once and the texts would stay
  // empty.
  TextsInitialized = false;
  // The swap hands the old buffer to a temporary that frees it at the end of the statement;
  // clear() would normally keep the memory allocated.
  for (const TWideText& t : kWideTexts) std::u16string().swap(*t.Var);
  // Replaces the whole entry with a default-constructed one, so the switches are reset along with
  // the text.
  for (TCFConstValue& v : ConditionConst) v = TCFConstValue();
  for (TCFConstValue& v : ActionConst) v = TCFConstValue();
  for (std::string& s : WA_Str) std::string().swap(s);
  std::string().swap(AD_GV_Bool);
}

// Can be called repeatedly: names already in the registry are skipped, so a second call adds no
// duplicates.
void RegisterConsoleTexts() {
  // Comes first so that the variables hold their defaults when they are handed to the registry,
  // even if the caller did no setup. If the texts are already set up, they are registered with
  // their present content.
  InitConsoleTexts();
  for (const TWideText& t : kWideTexts) AddOnceWide(t.Name, *t.Var);
  // Only the Text of an entry is offered for localization. The Offered switches are not registered
  // and keep what SetConst gave them.
  for (size_t i = 0; i < kConditionConstCount; ++i)
    AddOnceWide("ConditionConst" + std::to_string(i), ConditionConst[i].Text);
  for (size_t i = 0; i < kActionConstCount; ++i) AddOnceWide("ActionConst" + std::to_string(i), ActionConst[i].Text);
  // The names are built from the index at each call, "WA_Str" and 7 giving "WA_Str7", so they have
  // to match the numbering of kWADefaults.
  for (size_t i = 0; i < kWAStrCount; ++i) AddOnceAnsi("WA_Str" + std::to_string(i), WA_Str[i]);
  AddOnceAnsi("AD_GV_Bool", AD_GV_Bool);
}

}  // namespace qz
