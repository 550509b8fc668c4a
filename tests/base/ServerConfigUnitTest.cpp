// The server configuration record's initial values, and the scoped override
// through which tests change it.
#include "base/ServerConfigUnit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

// A string passes through unchanged, so a table row can call Text on a field of whatever type and
// let overload resolution pick the form.
std::string Text(const std::string& Value) { return Value; }
// Takes bool fields ahead of the template below, which would also accept them and give "1" or "0".
// A field that changed from bool to an integer would read "0" where the table says "false", and
// its row would fail.
std::string Text(bool Value) { return Value ? "true" : "false"; }
// Shows a character by its code, so a zero character becomes "0" and not a string holding a NUL.
std::string Text(char Value) { return std::to_string(static_cast<int>(Value)); }
// Catches the remaining integer types; bool and char go to the plain overloads because a
// non-template wins over an equally good template. The requires clause leaves enumerations out, so
// a scoped enumeration field would need an overload of its own.
template <class T>
  requires std::is_integral_v<T>
std::string Text(T Value) {
  // An unsigned 64-bit value above the int64_t range would come out negative here.
  return std::to_string(static_cast<int64_t>(Value));
}

// One row of the table. Value is a string of its own, so a row stays usable after the record it
// was read from is gone; the first test relies on this when it passes a temporary record. Field
// and Expected point at literals.
struct TInitial {
  const char* Field;
  std::string Value;     // the record's, as text
  const char* Expected;  // the initial value
};

// The mail server's fields in the record's order, with their initial values.
std::vector<TInitial> MailServerFields(const TServerConfig& c) {
  // Each value is turned into text as the list is built, so the result is a snapshot and later
  // changes to the record don't show in it. Field names are typed by hand and serve only the
  // failure messages. A new mail server field needs a row here, in record order, and a higher
  // count in the test below.
  return {
      {"HostName", Text(c.HostName), "localhost"},
      {"PasswordProtectedIsVirus", Text(c.PasswordProtectedIsVirus), "0"},
      {"AddReturnPath", Text(c.AddReturnPath), "false"},
      {"IPLiteralDomains", Text(c.IPLiteralDomains), "false"},
      {"ChallengeOptInMode", Text(c.ChallengeOptInMode), "0"},
      {"AddressBookMode", Text(c.AddressBookMode), "0"},
      {"AntivirusAfterRules", Text(c.AntivirusAfterRules), "false"},
      {"AntiSpamOptInMode", Text(c.AntiSpamOptInMode), "0"},
      {"DeliverOncePerAccount", Text(c.DeliverOncePerAccount), "false"},
      {"AccountSizeLimitFirst", Text(c.AccountSizeLimitFirst), "false"},
      {"UseExternalBypass", Text(c.UseExternalBypass), "false"},
      {"EncryptAccountPasswords", Text(c.EncryptAccountPasswords), "false"},
      {"AntispamEnabled", Text(c.AntispamEnabled), "true"},
      {"QuotaWarningPercent", Text(c.QuotaWarningPercent), "0"},
      {"IMDeliveryOff", Text(c.IMDeliveryOff), "false"},
      {"AVCopyAttachments", Text(c.AVCopyAttachments), "false"},
      {"AVExternalOff", Text(c.AVExternalOff), "true"},
      {"AVOptInMode", Text(c.AVOptInMode), "0"},
      {"AntivirusAction", Text(c.AntivirusAction), "0"},
      {"AVExtractMode", Text(c.AVExtractMode), "1"},
      {"AVEngineEnabled", Text(c.AVEngineEnabled), "true"},
      {"TempPath", Text(c.TempPath), "temp/"},
      {"MailPath", Text(c.MailPath), "mail/"},
      {"LogPath", Text(c.LogPath), "logs/"},
      {"TarpitMinutes", Text(c.TarpitMinutes), "30"},
      {"GroupByDomain", Text(c.GroupByDomain), "true"},
      {"AVCopyInfected", Text(c.AVCopyInfected), "false"},
      {"TagsEnabled", Text(c.TagsEnabled), "false"},
      {"AntivirusEnabled", Text(c.AntivirusEnabled), "true"},
      {"DomainDiskQuotaOn", Text(c.DomainDiskQuotaOn), "false"},
      {"AVNotifyAdmin", Text(c.AVNotifyAdmin), "false"},
      {"PostmasterName", Text(c.PostmasterName), "MAILER-DAEMON"},
      {"PostmasterTitle", Text(c.PostmasterTitle), "Mail Delivery Subsystem"},
      {"AVNotifyRecipient", Text(c.AVNotifyRecipient), "false"},
      {"MaxMessageSizeOn", Text(c.MaxMessageSizeOn), "false"},
      {"MaxMessageSize", Text(c.MaxMessageSize), "0"},
      {"AliasInAllDomains", Text(c.AliasInAllDomains), "false"},
      {"ProcessReceiptHeaders", Text(c.ProcessReceiptHeaders), "false"},
      {"AVNotifySender", Text(c.AVNotifySender), "false"},
      {"LogLevel", Text(c.LogLevel), "3"},
      {"DialUpThreshold", Text(c.DialUpThreshold), "0"},
      {"UnknownUsersForwardTo", Text(c.UnknownUsersForwardTo), ""},
      {"ArchivePath", Text(c.ArchivePath), ""},
      {"ArchiveMode", Text(c.ArchiveMode), "0"},
      {"ArchiveOn", Text(c.ArchiveOn), "false"},
      {"DialUpOnHeader", Text(c.DialUpOnHeader), "false"},
      {"DialUpEnabled", Text(c.DialUpEnabled), "false"},
      {"ArchiveSkipSpam", Text(c.ArchiveSkipSpam), "false"},
      {"UserStatistics", Text(c.UserStatistics), "false"},
      {"AccountStorage", Text(c.AccountStorage), "1"},
      {"AVLogEnabled", Text(c.AVLogEnabled), "2"},
      {"ContentFiltersEnabled", Text(c.ContentFiltersEnabled), "true"},
      {"ReceivedHideIP", Text(c.ReceivedHideIP), "false"},
      {"AVCopyFolders", Text(c.AVCopyFolders), ""},
      {"DialUpAfterQueue", Text(c.DialUpAfterQueue), "false"},
      {"DomainSizeLimits", Text(c.DomainSizeLimits), "false"},
      {"AVRepair", Text(c.AVRepair), "false"},
      {"POPBeforeSMTPOn", Text(c.POPBeforeSMTPOn), "true"},
      {"EnableGlobalRules", Text(c.EnableGlobalRules), "false"},
      {"DomainCount", Text(c.DomainCount), "0"},
      {"AVUpdateByMail", Text(c.AVUpdateByMail), "false"},
      {"AVUpdateAddress", Text(c.AVUpdateAddress), ""},
      {"DSNFullMessage", Text(c.DSNFullMessage), "false"},
      {"BlockedTypesEnabled", Text(c.BlockedTypesEnabled), "false"},
      {"FolderSeparator", Text(c.FolderSeparator), "0"},
      {"TarpitDisabled", Text(c.TarpitDisabled), "false"},
      {"AVAvastEnabled", Text(c.AVAvastEnabled), "0"},
      {"AVDKAVEnabled", Text(c.AVDKAVEnabled), "0"},
      {"AVSymantecEnabled", Text(c.AVSymantecEnabled), "0"},
      {"AVAVGEnabled", Text(c.AVAVGEnabled), "0"},
      {"DKIMSignOutgoing", Text(c.DKIMSignOutgoing), "false"},
      {"SRSEnabled", Text(c.SRSEnabled), "false"},
      {"SRSSecret", Text(c.SRSSecret), ""},
      {"AntiSpamLogMode", Text(c.AntiSpamLogMode), "0"},
      {"DatabaseSyntax", Text(c.DatabaseSyntax), "0"},
      {"SubAddressSeparator", Text(c.SubAddressSeparator), "0"},
      {"NotifySenderPolicy", Text(c.NotifySenderPolicy), "0"},
      {"SRSUseSenderDomain", Text(c.SRSUseSenderDomain), "false"},
      {"AVOptInList", Text(c.AVOptInList), ""},
      {"AntiSpamOptInList", Text(c.AntiSpamOptInList), ""},
      {"ChallengeOptInList", Text(c.ChallengeOptInList), ""},
      {"AVLocalOnly", Text(c.AVLocalOnly), "false"},
      {"DisableCaches", Text(c.DisableCaches), "false"},
      {"MaxRecipientsPerFile", Text(c.MaxRecipientsPerFile), "0"},
      {"ArchiveListedOnly", Text(c.ArchiveListedOnly), "false"},
      {"TarpitSpammers", Text(c.TarpitSpammers), "false"},
      {"TarpitScore", Text(c.TarpitScore), "10"},
      {"ReceivedReverseDNS", Text(c.ReceivedReverseDNS), "false"},
      {"QueueOnly", Text(c.QueueOnly), "false"},
      {"MaxQueueThreads", Text(c.MaxQueueThreads), "0"},
      {"AVMaxSizeKB", Text(c.AVMaxSizeKB), "1024"},
      {"POPBeforeSMTPLogin", Text(c.POPBeforeSMTPLogin), "false"},
      {"QueueDebugLog", Text(c.QueueDebugLog), "false"},
      {"UseIncomingQueue", Text(c.UseIncomingQueue), "false"},
      {"InstantMessageGateway", Text(c.InstantMessageGateway), ""},
      {"DomainSendLimits", Text(c.DomainSendLimits), "false"},
      {"NotifyChanges", Text(c.NotifyChanges), "0"},
      {"NotifyHosts", Text(c.NotifyHosts), ""},
      {"NotifyLocalServer", Text(c.NotifyLocalServer), "false"},
      {"NotifyPort", Text(c.NotifyPort), "0"},
      {"SMSDeliveryOn", Text(c.SMSDeliveryOn), "false"},
      {"SMSLog", Text(c.SMSLog), "false"},
  };
}

// Checks a newly made record and then the shared one. The second part also relies on earlier tests
// in the same process putting back what they changed, which is what the scoped override is for.
TEST(ServerConfigTest, EveryMailServerFieldStartsAtItsInitialValue) {
  const std::vector<TInitial> fields = MailServerFields(TServerConfig());
  // Catches a row dropped or doubled by accident. A field added to the record without a row
  // doesn't change this count.
  EXPECT_EQ(fields.size(), 102u);
  for (const TInitial& f : fields) EXPECT_EQ(f.Value, f.Expected) << f.Field;
  for (const TInitial& f : MailServerFields(ServerConfig)) EXPECT_EQ(f.Value, f.Expected) << "ServerConfig." << f.Field;
}

TEST(ServerConfigTest, AnOverrideHoldsForItsScopeAndNestedOnesUnwindInTurn) {
  {
    // The function given here has run by the time the constructor returns, so its changes are
    // already in ServerConfig for the next statement.
    test::TServerConfigOverride outer([](TServerConfig& c) {
      c.AntispamEnabled = false;
      c.TempPath = "/srv/temp/";
    });
    EXPECT_FALSE(ServerConfig.AntispamEnabled);
    {
      test::TServerConfigOverride inner;
      inner->TempPath = "/other/";
      // The outer override leaves this field alone, so its return to 1 shows that the inner one
      // also undoes a field that only it changed.
      inner->AccountStorage = 2;
      EXPECT_EQ(ServerConfig.TempPath, "/other/");
    }
    // The inner scope goes back to the outer value and not to the initial "temp/", so an override
    // must bring back what it found and not reset the record.
    EXPECT_EQ(ServerConfig.TempPath, "/srv/temp/");
    EXPECT_EQ(ServerConfig.AccountStorage, 1);
    EXPECT_FALSE(ServerConfig.AntispamEnabled);
  }
  // With both scopes closed the whole list is compared, so a field disturbed by the overrides
  // themselves would show up too.
  for (const TInitial& f : MailServerFields(ServerConfig)) EXPECT_EQ(f.Value, f.Expected) << f.Field;
}

}  // namespace
}  // namespace qz
