/*
 * Delivers a message to one local account by running the routine that fits the account's type.
 * DeliverToAccount is the entry; for a filter account it goes to ProcessFilterAccount, which tests
 * the message, builds a second connection on the same message file and sends that on, possibly
 * back into DeliverToAccount for another account. Two pieces of connection state bound this
 * recursion: Depth counts the nested dispatches, and DeliveryPath lists the accounts passed so
 * far. InitAccountDispatchUnit must run before code that calls these routines through the hooks.
 */
#include "server/core/AccountDispatchUnit.h"

#include <filesystem>

#include "base/DownloadUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/AccountTypesUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/OutgoingQueueUnit.h"

namespace qz {
namespace {

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

std::string Lower(const std::string& Text) {
  std::string Result = Text;
  for (char& C : Result) C = LowerCaseChar(C);
  return Result;
}

// Raises Conn.Depth for one dispatch and puts it back.
class TDepthScope {
 public:
  explicit TDepthScope(TSMTPConnection& Conn) : FConn(Conn), FDepth(Conn.Depth) { ++FConn.Depth; }
  // Writes the saved value back instead of counting down, so the depth is right again on whichever
  // return leaves the dispatch.
  ~TDepthScope() { FConn.Depth = FDepth; }
  TDepthScope(const TDepthScope&) = delete;
  TDepthScope& operator=(const TDepthScope&) = delete;

 private:
  TSMTPConnection& FConn;
  uint16_t FDepth;
};

// The verdict of a filter account's test; False with Refused when the test
// could not be made.
bool FilterVerdict(TSMTPConnection& Conn, const TAccountRecord& Account, bool& Refused) {
  namespace R = AccountField::Route;
  // A false verdict has two meanings: with Refused unset the message did not match and is dropped
  // as a success, with Refused set the delivery fails.
  Refused = false;
  switch (Account.Get(R::FilterKind)) {
    case 0: {
      const std::string File = Account.Get(R::FilterFile);
      TShortString Normal = File;
      NormalizePathSeparators(Normal);
      const std::string Full = !Normal.empty() && Normal[0] == '/' ? Normal : std::string(ConfigPath) + Normal;
      // A relative name is measured with ConfigPath in front: 20 bytes of ConfigPath and a name of
      // 240 make 260, which is refused.
      if (Full.size() > 255) {
        Log("Filter account " + Account.Get(AccountField::Aliases) + ": filter file path too long, refused");
        Refused = true;
        return false;
      }
      TShortString Path;
      ResolveConfigPath(File, "", false, Path);
      std::error_code Error;
      const bool Exists = !Path.empty() && std::filesystem::is_regular_file(Path, Error);
      // A missing or empty filter file counts as a match, so the message is routed.
      if (!Exists || std::filesystem::file_size(Path, Error) == 0) return true;
      return CoreServicesUnit::MatchFilterFile(Conn, Path);
    }
    case 1:
      return CoreServicesUnit::ExecuteFilterProgram(Conn, Account.Get(R::FilterProgramKind),
                                                    Account.Get(R::FilterCommand));
    case 2: return true;
    default: return false;
  }
}

}  // namespace

bool RouteToHeaderUser(const std::string& ToHeader, const std::string& Domain, std::string& Result) {
  Result.clear();
  TStringList Addresses;
  SplitAddressList(DecodeHeaderWords(ToHeader, 0, true), &Addresses, nullptr);
  if (Addresses.Count() == 0) return false;
  const std::string First = ExtractLongAddress(Addresses[0], true, false, false);
  // Without an "@" find gives npos and the whole text is taken as the local part.
  const std::string User = First.substr(0, First.find('@'));
  if (User.empty()) return false;
  for (unsigned char C : User)
    if (C <= 32 || C == 127 || C == ';' || C == ',' || C == '<' || C == '>') return false;
  Result = User + "@" + Domain;
  return true;
}

bool CallURLHook(TSMTPConnection& Conn, const std::string& URL, bool NoIncludes) {
  std::string Expanded;
  CoreServicesUnit::ExpandVariablesText(Conn, URL, NoIncludes, true, Expanded);
  std::string File;
  DownloadURL(Expanded, false, "", "", 0, "", nullptr, false, File);
  // An empty File is the sign of failure; the content of the answer is not looked at.
  if (File.empty()) return false;
  std::error_code Ignored;
  std::filesystem::remove(File, Ignored);
  return true;
}

bool ProcessFilterAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address) {
  namespace R = AccountField::Route;
  bool Refused = false;
  // A dropped message reports True, so the sender is not told of a failure; a refused test reports
  // False.
  if (!FilterVerdict(Conn, Account, Refused)) return !Refused;

  // The copy goes out before the route mode is looked at, so it is also made in mode 3, which
  // routes nothing, and when mode 1 refuses the To header.
  const std::string CopyTo = Account.Get(R::FilterCopyTo);
  if (!CopyTo.empty()) {
    std::string Targets;
    CoreServicesUnit::ExpandAccountVariables(Conn, Account, CopyTo, Targets);
    CoreServicesUnit::CopyMessageTo(&Conn, Conn, ShortStr(Targets), 0);
  }
  // Target depends on the mode: the destination itself in 0, the domain put behind the header's
  // user in 1, the host in 2. Modes 2 and 4 keep the address the message came in for.
  const uint8_t Mode = Account.Get(R::RouteMode);
  const std::string Target = Account.Get(R::RouteTarget);
  std::string Destination;
  switch (Mode) {
    case 0: Destination = Target; break;
    case 1:
      if (!RouteToHeaderUser(GetFileHeader(Conn.FileName, "To:"), Target, Destination)) {
        Log("Filter account " + Account.Get(AccountField::Aliases) + ": the To header names no single user to route");
        return false;
      }
      break;
    case 2:
    case 4: Destination = Address; break;
    case 3: return true;
    default: break;
  }

  TSMTPConnection New;
  DeriveConnection(Conn, New, TDerivedKind::PassOn);
  // New works on the same file as Conn, not on a copy of it.
  New.FileName = Conn.FileName;
  New.MailFrom = Conn.MailFrom;
  New.IsSpam = Conn.IsSpam;
  New.SpamBypassed = Conn.SpamBypassed;
  New.SpamAction = Conn.SpamAction;
  New.SpamBypass = Conn.SpamBypass;
  SetRecipients(New, Destination, true);
  std::string Kept;
  if (Account.Get(R::RouteKeepRecipient) || Mode == 2) GetListItem(Conn.Recipients, Conn.CurrentRecipient, Kept);

  bool Result = true;
  if (Mode == 2) {
    New.UseHost = true;
    New.HeloName = Target.substr(0, 63);
    Result = QueueRemoteDelivery(New, Kept, "");
  } else if (Mode == 4) {
    TAccountRecord Found;
    // A user account whose AccountState is 2 is handled like an address without an account.
    if (GetAccount(Address, Found, true) &&
        !(Found.Get(AccountField::AccountType) == atUser && Found.Get(AccountField::User::AccountState) == 2)) {
      // An account already on the delivery path (this filter account
      // itself, or one that routed here) is a loop: nothing more is sent.
      std::string Alias;
      GetListItem(Found.Get(AccountField::Aliases), 0, Alias);
      const std::string Key = Lower(Alias + "@" + std::string(AddressDomain(ExtractAddress(Address, true, false, false))));
      if ((";" + New.DeliveryPath + ";").find(";" + Key + ";") != std::string::npos) {
        // Result stays True here, so a loop ends quietly instead of causing a failure.
        Log("Message to " + Address + " not delivered: forwarding loop");
      } else {
        New.DeliveryPath += (New.DeliveryPath.empty() ? "" : ";") + Key;
        Result = DeliverToAccount(New, Found, Address, -1);
      }
    } else {
      const std::string Bare = ExtractAddress(Address, true, false, false);
      Result = DeliverToUnknownRecipient(New, AddressUser(Bare), AddressDomain(Bare));
    }
    // The queueing stands first in the AND, so it runs even when the local delivery failed.
    if (!Kept.empty()) Result = QueueRemoteDelivery(New, Kept, "") && Result;
  } else {
    Result = CoreServicesUnit::DeliverMessage(New, false, false, "", false);
  }
  // Conn takes over the file name New ended with, and must do so before New is reset.
  Conn.FileName = New.FileName;
  ResetConnection(New, true);
  return Result;
}

bool DeliverToAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index) {
  // Checked before the depth is raised: depths 0 to 31 are dispatched, 32 is refused.
  if (Conn.Depth >= MaxDispatchDepth) {
    Log("Delivery to " + Address + " stopped: nesting depth " + std::to_string(MaxDispatchDepth) + " reached");
    return false;
  }
  TDepthScope Depth(Conn);
  int32_t Action = 0;
  // With Index -1 there is no recipient entry to read, and Action stays 0.
  if (Index >= 0) GetRecipientAttribute(Conn, Index, raAction, Action);
  const std::string Bare = ExtractAddress(Address, true, false, false);
  if (ServerConfig.AVUpdateByMail && !ServerConfig.AVUpdateAddress.empty() &&
      Lower(ExtractAddress(Address, false, false, false)) ==
          Lower(ExtractAddress(ShortStr(ServerConfig.AVUpdateAddress), false, false, false)))
    CheckAVUpdateMail(Conn.FileName);
  // Counted before the account's routine runs, so a delivery that fails afterwards is counted too.
  if (ServerConfig.UserStatistics) {
    TUserStatRecord Counts;
    Counts.Counter1 = 1;
    Counts.Counter4 = Conn.Size;
    CoreServicesUnit::UpdateUserStatistics(Bare, Account, Counts);
  }
  switch (Account.Get(AccountField::AccountType)) {
    case atUser:
      // This branch bypasses DeliverToUser, and with it the spam step, the header edits and the
      // auto-reply.
      if (Account.Get(AccountField::User::StoreWithEnvelope)) return StoreEnvelopeCopy(Conn, Account, Address);
      return DeliverToUser(Conn, Account, Address, static_cast<uint8_t>(Action));
    case atExecutable: return ProcessExecutableAccount(Conn, Account, Address);
    case atNotification: return ProcessNotificationAccount(Conn, Account, Address);
    case atFilter: return ProcessFilterAccount(Conn, Account, Address);
    case atCatalog: CoreServicesUnit::ProcessCatalogMessage(Conn, Account, Address); return true;
    case atMailingList:
    case 6:
    case 7:
      if (Account.Get(AccountField::List::IsListServer))
        return CoreServicesUnit::ProcessListServerMessage(Conn, Account, Address);
      return CoreServicesUnit::ProcessMailingListMessage(Conn, Account, Address);
    // An account type without a routine takes the message without storing it and reports success.
    default: return true;
  }
}

void InitAccountDispatchUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.DeliverToAccount = [](TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address,
                              int32_t Index) { return DeliverToAccount(Conn, Account, Address, Index); };
  Hooks.SendAsInstantMessage = [](TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                                  bool DeleteFile) { SendAsInstantMessage(Conn, Address, From, DeleteFile); };
  Hooks.SendAsSMS = [](TSMTPConnection& Conn, const TShortString& Address) { SendAsSMS(Conn, Address); };
  Hooks.CallURLHook = [](TSMTPConnection& Conn, const std::string& URL, bool NoIncludes) {
    return CallURLHook(Conn, URL, NoIncludes);
  };
}

// Empties the same four slots that InitAccountDispatchUnit fills, so no call reaches this code
// through them afterwards.
void DoneAccountDispatchUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.DeliverToAccount = nullptr;
  Hooks.SendAsInstantMessage = nullptr;
  Hooks.SendAsSMS = nullptr;
  Hooks.CallURLHook = nullptr;
}

}  // namespace qz
