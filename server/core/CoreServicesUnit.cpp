/*
 * Forwards calls for services that other units implement, so callers need no link to those units.
 * A unit puts its routine into a slot of one shared table, as the catalog unit does on Init and
 * undoes on Done, and each wrapper here tests its own slot at call time. A filled slot gets the
 * arguments and its result goes back to the caller; an empty one gives a log line and a fixed
 * fallback. The fallbacks differ: mostly false, zero or the input text unchanged, but true in a
 * few places. A slot has to be filled before the first call that needs it, and it is read twice
 * per call (test, then use), so it must not be emptied while calls are running.
 */
#include "server/core/CoreServicesUnit.h"

#include "base/ServerLogUnit.h"

namespace qz {
namespace {

// Runs on each call that meets an empty slot, not just the first, so a busy caller repeats the
// line; SendAsSMS, for example, logs "SendAsSMS: not available in this server". It only logs: the
// wrapper still has to choose its own fallback. For callers, this line is what tells an empty slot
// from a hook that gave the same answer.
void LogEmptySlot(const char* Routine) {
  WriteLog(0, 0, "SYSTEM", std::string(Routine) + ": not available in this server", 1);
}

}  // namespace

// The table is a local static, built on the first call, so a unit may fill its slot even during
// static initialisation, whatever the order of the source files. The reference must stay a
// reference: a copy would take the assignment and the wrappers would never see it. Building the
// table is thread-safe by the language, but later reads and writes of slots have no lock here.
TCoreServiceHooks& CoreServiceHooks() {
  static TCoreServiceHooks Hooks;
  return Hooks;
}

namespace CoreServicesUnit {

// Conn is a pointer here and is passed on untested, so a null one reaches the hook.
void SendQuotaWarning(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox) {
  if (CoreServiceHooks().SendQuotaWarning)
    CoreServiceHooks().SendQuotaWarning(Conn, Address, Mailbox);
  else
    LogEmptySlot("SendQuotaWarning");
}

bool GetReverseDNSName(const TShortString& IP, TShortString& Name, int32_t MaxLen) {
  if (CoreServiceHooks().GetReverseDNSName) return CoreServiceHooks().GetReverseDNSName(IP, Name, MaxLen);
  // Name is cleared only on this path; a hook receives it as the caller left it. MaxLen plays no
  // part in the fallback.
  Name.clear();
  LogEmptySlot("GetReverseDNSName");
  return false;
}

// ---- delivery and the instant and text-message gateways ----

bool DeliverMessage(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                    bool NoQueue) {
  // On an empty slot nothing is delivered and neither DeleteAfter nor ResetAfter is acted on, so
  // the message is still the caller's to deal with after false.
  if (CoreServiceHooks().DeliverMessage)
    return CoreServiceHooks().DeliverMessage(Conn, DeleteAfter, ResetAfter, Sender, NoQueue);
  LogEmptySlot("DeliverMessage");
  return false;
}

// There is no result, so the caller cannot learn that nothing was sent; the log line is the only
// trace. The same holds for SendAsSMS.
void SendAsInstantMessage(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                          bool DeleteFile) {
  if (CoreServiceHooks().SendAsInstantMessage)
    CoreServiceHooks().SendAsInstantMessage(Conn, Address, From, DeleteFile);
  else
    LogEmptySlot("SendAsInstantMessage");
}

void SendAsSMS(TSMTPConnection& Conn, const TShortString& Address) {
  if (CoreServiceHooks().SendAsSMS)
    CoreServiceHooks().SendAsSMS(Conn, Address);
  else
    LogEmptySlot("SendAsSMS");
}

// ---- message texts and header fields ----

void SpamReasonText(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text) {
  // Cleared before the slot is tested, so a hook starts from an empty Text and no reason from an
  // earlier message can remain when the slot is empty.
  Text.clear();
  if (CoreServiceHooks().SpamReasonText)
    CoreServiceHooks().SpamReasonText(Reasons, Conn, Text);
  else
    LogEmptySlot("SpamReasonText");
}

void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names) {
  // Cleared up front on both paths; Names must therefore not be a string of Conn that the hook
  // still has to read.
  Names.clear();
  if (CoreServiceHooks().GetAttachmentNames)
    CoreServiceHooks().GetAttachmentNames(Conn, Names);
  else
    LogEmptySlot("GetAttachmentNames");
}

bool GetAVEngineInfo(TAVEngineInfo& Info) {
  // Resets the whole record first, so fields that a hook does not set, or all of them on an empty
  // slot, hold their defaults and not the values of an earlier call.
  Info = TAVEngineInfo();
  if (CoreServiceHooks().GetAVEngineInfo) return CoreServiceHooks().GetAVEngineInfo(Info);
  LogEmptySlot("GetAVEngineInfo");
  return false;
}

bool ReplaceHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                        bool SplitFirst) {
  if (CoreServiceHooks().ReplaceHeaderField)
    return CoreServiceHooks().ReplaceHeaderField(Headers, Name, Value, AtTop, SplitFirst);
  // Headers keeps its old text when false comes from here; no field is added or removed.
  LogEmptySlot("ReplaceHeaderField");
  return false;
}

// ---- attachment removal ----

bool CleanInfectedMessage(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern) {
  if (CoreServiceHooks().CleanInfectedMessage)
    return CoreServiceHooks().CleanInfectedMessage(Items, Rename, All, Pattern);
  // False from here means that Items was not looked at, which the result alone does not tell apart
  // from a false given by the hook.
  LogEmptySlot("CleanInfectedMessage");
  return false;
}

// ---- message variables and templates ----

void ExpandVariablesText(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                         std::string& Result) {
  if (CoreServiceHooks().ExpandVariablesText) {
    CoreServiceHooks().ExpandVariablesText(Conn, Text, NoIncludes, URLEncode, Result);
    return;
  }
  LogEmptySlot("ExpandVariablesText");
  // The text goes back unexpanded, and URLEncode has no effect on this path: a caller that puts
  // Result into a URL gets the raw text.
  Result = Text;
}

void WriteTemplateMessage(std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                          const TShortString& From, const TShortString& To, const TShortString& Subject,
                          TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender, std::string& Recipient,
                          std::string* Body) {
  if (CoreServiceHooks().WriteTemplateMessage) {
    CoreServiceHooks().WriteTemplateMessage(Out, Template, Conn, From, To, Subject, Socket, NoPrograms, Sender,
                                            Recipient, Body);
    return;
  }
  LogEmptySlot("WriteTemplateMessage");
  // Body is optional and may be null, hence the test. Out, Sender and Recipient are left as they
  // were, so values from an earlier template stay in them unless the caller resets them.
  if (Body) Body->clear();
}

void ExpandSystemVariables(TSMTPConnection& Conn, const std::string& Text, bool& KeepLine, std::ostream* OutFile,
                           bool NoIncludes, bool URLEncode, std::string& Result) {
  // Set before the hook runs, so a hook writes KeepLine only to change it, and on an empty slot
  // the line is kept.
  KeepLine = true;
  if (CoreServiceHooks().ExpandSystemVariables) {
    CoreServiceHooks().ExpandSystemVariables(Conn, Text, KeepLine, OutFile, NoIncludes, URLEncode, Result);
    return;
  }
  LogEmptySlot("ExpandSystemVariables");
  // Only Result gets the text; nothing is written to OutFile here.
  Result = Text;
}

// ---- DNS blocklist zones of the bypass lists ----

bool CheckDNSBLZone(const TShortString& IP, const TShortString& Zone) {
  if (CoreServiceHooks().CheckDNSBLZone) return CoreServiceHooks().CheckDNSBLZone(IP, Zone);
  LogEmptySlot("CheckDNSBLZone");
  // True, unlike most fallbacks here: without a hook any pair of IP and Zone gets this answer.
  // Changing it to false would turn the outcome round for each caller.
  return true;
}

// ---- rule and content-filter actions ----

bool DeliverToAccountFolder(TSMTPConnection& Conn, const TShortString& Address, const TShortString& Folder) {
  if (CoreServiceHooks().DeliverToAccountFolder) return CoreServiceHooks().DeliverToAccountFolder(Conn, Address, Folder);
  LogEmptySlot("DeliverToAccountFolder");
  return false;
}

bool CallFilterLibrary(TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict) {
  // Verdict is separate from the result and is set first, so it reads false both on an empty slot
  // and when a hook leaves it alone.
  Verdict = false;
  if (CoreServiceHooks().CallFilterLibrary)
    return CoreServiceHooks().CallFilterLibrary(Conn, LibraryPath, CDecl, Verdict);
  LogEmptySlot("CallFilterLibrary");
  return false;
}

bool CallURLHook(TSMTPConnection& Conn, const std::string& URL, bool NoIncludes) {
  if (CoreServiceHooks().CallURLHook) return CoreServiceHooks().CallURLHook(Conn, URL, NoIncludes);
  LogEmptySlot("CallURLHook");
  return false;
}

uint8_t ClassifySpamScore(TSMTPConnection& Conn) {
  if (CoreServiceHooks().ClassifySpamScore) return CoreServiceHooks().ClassifySpamScore(Conn);
  LogEmptySlot("ClassifySpamScore");
  // The same value a hook may return as a real class, so callers cannot take 0 as a sign that the
  // message was classified.
  return 0;
}

bool HasAttachmentFlags(const TSMTPConnection& Conn, uint8_t Mask) {
  if (CoreServiceHooks().HasAttachmentFlags) return CoreServiceHooks().HasAttachmentFlags(Conn, Mask);
  LogEmptySlot("HasAttachmentFlags");
  return false;
}

void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly) {
  if (CoreServiceHooks().CollectAttachments) {
    CoreServiceHooks().CollectAttachments(FileName, Folder, Items, Mode, Overwrite, NamesOnly);
    return;
  }
  // Items is neither cleared nor filled here; entries it held before the call remain, so an
  // unchanged count is what an empty slot looks like.
  LogEmptySlot("CollectAttachments");
}

// ---- the antispam front end and local delivery ----

bool IsAntiSpamEnabledFor(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients, bool CurrentOnly) {
  if (CoreServiceHooks().IsAntiSpamEnabledFor)
    return CoreServiceHooks().IsAntiSpamEnabledFor(Conn, Account, AllRecipients, CurrentOnly);
  LogEmptySlot("IsAntiSpamEnabledFor");
  return false;
}

bool IsRosterContact(TAccountRecord& Account, const TShortString& Address) {
  if (CoreServiceHooks().IsRosterContact) return CoreServiceHooks().IsRosterContact(Account, Address);
  LogEmptySlot("IsRosterContact");
  return false;
}

// Conn may be null as far as this wrapper is concerned and goes on untested, while Source is a
// reference and must exist.
void CopyMessageTo(TSMTPConnection* Conn, TSMTPConnection& Source, const TShortString& Targets, uint8_t Kind) {
  if (CoreServiceHooks().CopyMessageTo) {
    CoreServiceHooks().CopyMessageTo(Conn, Source, Targets, Kind);
    return;
  }
  LogEmptySlot("CopyMessageTo");
}

// ---- server services ----

void SRSForward(const std::string& Secret, const std::string& Address, const std::string& OurDomain,
                std::string& Result) {
  // Returning a void call is valid and ends the function, so the fallback below does not overwrite
  // the Result of the hook.
  if (CoreServiceHooks().SRSForward) return CoreServiceHooks().SRSForward(Secret, Address, OurDomain, Result);
  // Without a hook the address passes through unchanged. This agrees with the fallbacks of
  // IsSRSAddress (false) and SRSReverse (unchanged), so forward and reverse still give back the
  // original. The three slots are tested separately and should be filled and emptied together to
  // keep that true.
  Result = Address;
  LogEmptySlot("SRSForward");
}

bool IsSRSAddress(const std::string& Address) {
  if (CoreServiceHooks().IsSRSAddress) return CoreServiceHooks().IsSRSAddress(Address);
  LogEmptySlot("IsSRSAddress");
  return false;
}

void SRSReverse(const std::string& Address, bool Recursive, std::string& Result) {
  if (CoreServiceHooks().SRSReverse) return CoreServiceHooks().SRSReverse(Address, Recursive, Result);
  Result = Address;
  LogEmptySlot("SRSReverse");
}

bool SignWithDomainKey(TShortString& FileName, const TSMTPConnection& Conn) {
  if (CoreServiceHooks().SignWithDomainKey) return CoreServiceHooks().SignWithDomainKey(FileName, Conn);
  LogEmptySlot("SignWithDomainKey");
  // FileName is passed by reference so that a hook can change it; on this path it still names the
  // file the caller passed in, unsigned.
  return false;
}

bool SMIMEEncryptFile(const std::string& InFile, const std::string& OutFile, const std::vector<std::string>& CertFiles,
                      const std::string& Headers) {
  if (CoreServiceHooks().SMIMEEncryptFile) return CoreServiceHooks().SMIMEEncryptFile(InFile, OutFile, CertFiles, Headers);
  LogEmptySlot("SMIMEEncryptFile");
  // No OutFile has been written when false comes from here, so the caller must test the result
  // before using that file.
  return false;
}

void SendChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                            const std::string& Data) {
  if (CoreServiceHooks().SendChangeNotification)
    return CoreServiceHooks().SendChangeNotification(ServiceKind, Target, Action, Kind, Data);
  LogEmptySlot("SendChangeNotification");
}

void UpdateUserStatistics(const std::string& Address, TAccountRecord& Account, const TUserStatRecord& Counts) {
  if (CoreServiceHooks().UpdateUserStatistics) return CoreServiceHooks().UpdateUserStatistics(Address, Account, Counts);
  // The counts of this call are dropped, not kept for a later one.
  LogEmptySlot("UpdateUserStatistics");
}

void SendIMMessage(const std::string& From, const std::string& To, const std::string& Subject, const std::string& Body,
                   const std::string& MessageType, const std::string& ExtraXML, const std::string& ElementName,
                   const std::vector<std::pair<std::string, std::string>>& Attributes) {
  if (CoreServiceHooks().SendIMMessage)
    return CoreServiceHooks().SendIMMessage(From, To, Subject, Body, MessageType, ExtraXML, ElementName, Attributes);
  LogEmptySlot("SendIMMessage");
}

// ---- the mail queues ----
void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, double Date) {
  if (CoreServiceHooks().BuildQueueFileName) return CoreServiceHooks().BuildQueueFileName(FileName, Index, SameFolder, Date);
  // FileName is not cleared and there is no result, so a caller that must notice the empty slot
  // has to clear FileName itself before the call.
  LogEmptySlot("BuildQueueFileName");
}

int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst) {
  if (CoreServiceHooks().CountTmpFiles) return CoreServiceHooks().CountTmpFiles(Folder, StopAtFirst);
  LogEmptySlot("CountTmpFiles");
  // Looks the same as a folder without such files.
  return 0;
}

// ---- account dispatch and local delivery ----

bool DeliverToAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index) {
  if (CoreServiceHooks().DeliverToAccount) return CoreServiceHooks().DeliverToAccount(Conn, Account, Address, Index);
  LogEmptySlot("DeliverToAccount");
  return false;
}

void SendAutoReply(TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind, const TShortString& Recipient) {
  if (CoreServiceHooks().SendAutoReply) return CoreServiceHooks().SendAutoReply(Conn, Account, Kind, Recipient);
  LogEmptySlot("SendAutoReply");
}

bool ProcessMailingListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient) {
  if (CoreServiceHooks().ProcessMailingListMessage)
    return CoreServiceHooks().ProcessMailingListMessage(Conn, List, Recipient);
  LogEmptySlot("ProcessMailingListMessage");
  return false;
}

bool ProcessListServerMessage(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient) {
  if (CoreServiceHooks().ProcessListServerMessage)
    return CoreServiceHooks().ProcessListServerMessage(Conn, ListServer, Recipient);
  LogEmptySlot("ProcessListServerMessage");
  return false;
}

int32_t ProcessCatalogMessage(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient) {
  if (CoreServiceHooks().ProcessCatalogMessage) return CoreServiceHooks().ProcessCatalogMessage(Conn, Catalog, Recipient);
  LogEmptySlot("ProcessCatalogMessage");
  // The catalog unit's own routine always returns 1, so 0 tells the caller that no catalog code
  // ran. That unit fills the slot in InitCatalogUnit and empties it in DoneCatalogUnit.
  return 0;
}

// ---- the incoming queue and the list threads ----

bool EnqueueIncoming(TSMTPConnection& Conn, bool Reset, const std::string& Recipients, bool Move) {
  if (CoreServiceHooks().EnqueueIncoming) return CoreServiceHooks().EnqueueIncoming(Conn, Reset, Recipients, Move);
  LogEmptySlot("EnqueueIncoming");
  // The message has not been queued and Conn is untouched, whatever Reset and Move ask for.
  return false;
}

bool AppendToRemoveFile(TSMTPConnection& Conn, const TShortString& Addresses) {
  if (CoreServiceHooks().AppendToRemoveFile) return CoreServiceHooks().AppendToRemoveFile(Conn, Addresses);
  LogEmptySlot("AppendToRemoveFile");
  return false;
}

void DistributeListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain) {
  if (CoreServiceHooks().DistributeListMessage) return CoreServiceHooks().DistributeListMessage(Conn, List, Domain);
  LogEmptySlot("DistributeListMessage");
}

// ---- rules, content filters and variables for delivery ----

bool ApplyAccountRules(TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                       const TShortString& BypassFile, int32_t Index) {
  if (CoreServiceHooks().ApplyAccountRules)
    return CoreServiceHooks().ApplyAccountRules(Conn, Account, Domain, BypassFile, Index);
  LogEmptySlot("ApplyAccountRules");
  // True although no rule ran, unlike the fallbacks just below; Conn is left unchanged.
  return true;
}

bool ModifyMessageHeaders(TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst) {
  if (CoreServiceHooks().ModifyMessageHeaders) return CoreServiceHooks().ModifyMessageHeaders(Conn, Edits, DeleteOldFirst);
  LogEmptySlot("ModifyMessageHeaders");
  return false;
}

bool MatchFilterFile(TSMTPConnection& Conn, const std::string& FileName) {
  if (CoreServiceHooks().MatchFilterFile) return CoreServiceHooks().MatchFilterFile(Conn, FileName);
  LogEmptySlot("MatchFilterFile");
  // Means no match, so a caller that inverts the answer gets a match for any message while the
  // slot is empty. MatchStoredCondition behaves the same way.
  return false;
}

bool MatchStoredCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Flags, const std::string& Value) {
  if (CoreServiceHooks().MatchStoredCondition) return CoreServiceHooks().MatchStoredCondition(Conn, Kind, Flags, Value);
  LogEmptySlot("MatchStoredCondition");
  return false;
}

bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command) {
  if (CoreServiceHooks().ExecuteFilterProgram) return CoreServiceHooks().ExecuteFilterProgram(Conn, Kind, Command);
  LogEmptySlot("ExecuteFilterProgram");
  return false;
}

void ExpandAccountVariables(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                            std::string& Result) {
  if (CoreServiceHooks().ExpandAccountVariables)
    return CoreServiceHooks().ExpandAccountVariables(Conn, Account, Text, Result);
  // Result always gets a value, here the text with its variables still unexpanded.
  Result = Text;
  LogEmptySlot("ExpandAccountVariables");
}

int32_t SplitRuleAction(const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                        std::string& Flags) {
  if (CoreServiceHooks().SplitRuleAction)
    return CoreServiceHooks().SplitRuleAction(Line, Value, Action, CurrentAction, Flags);
  // Treats the whole line as one value under the action already in force. With CurrentAction 3 and
  // the line "a b", Value becomes "a b", Action 3, Flags empty and the result 1; CurrentAction
  // stays 3, so the next line gets the same action.
  Value = Line;
  Action = CurrentAction;
  Flags.clear();
  LogEmptySlot("SplitRuleAction");
  return 1;
}

bool HasConditionSigns(const std::string& Value) {
  if (CoreServiceHooks().HasConditionSigns) return CoreServiceHooks().HasConditionSigns(Value);
  LogEmptySlot("HasConditionSigns");
  // True for any Value, even an empty one, so without a hook no value is reported as free of
  // condition signs.
  return true;
}

}  // namespace CoreServicesUnit
}  // namespace qz
