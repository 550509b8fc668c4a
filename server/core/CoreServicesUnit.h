// What the mail core calls in the parts of the server built above it or
// after it: the hand-off of generated messages, delivery, the instant and
// text-message gateways, the antispam and antivirus reports, the removal of
// attachments by the antivirus front end, the expansion of message variables,
// the reverse DNS name of a peer. The units that
// provide them fill the slots of CoreServiceHooks() at their start-up;
// tests fill them with the fakes of testsupport/FakeCoreServices.h.
//
// The routines of CoreServicesUnit call a slot when it is filled. An empty
// slot gives the empty answer (nothing sent, False, an empty text) and logs
// one line to the server log ("SYSTEM", service 0) naming the routine, so a
// missing part shows in the log instead of failing silently. They do not
// lock: slots are filled before the server's threads start and emptied after
// they end.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/StringUnit.h"
#include "base/StructureUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/UserStatRecord.h"

namespace qz {

// A message in delivery (the SMTP session's record); defined by the message
// unit, passed through the slots by pointer.
struct TSMTPConnection;
class TCustomWinSocket;

// What the antivirus engines tell of themselves.
struct TAVEngineInfo {
  TShortString Date;     // (31) the virus database date, local date format
  TShortString Version;  // (63)
  int32_t Count = 0;     // number of signatures, when the engine tells
};

// One item of a message's attachment walk: a named MIME attachment, the
// whole message, a text part or a uuencoded block, with what a scan found.
class TAttachmentObject : public TObject {
 public:
  TShortString Name;        // (255) as named in the message
  TShortString Path;        // (255) the extracted file
  TShortString VirusName;   // (255)
  TShortString SourceFile;  // (255) the message file holding the item
  uint8_t Kind = 0;         // 0 named MIME attachment (removable); 1 anything else
  uint8_t Extracted = 0;    // 1 when the walk wrote Path
  uint8_t Status = 0;       // 0 clean, 1 infected, 2 infected and removable
  int32_t Size = 0;
  bool Repaired = false;
  TShortString RepairedFile;  // (255)
};

struct TCoreServiceHooks {
  // Sends the quota warning (Mailbox: the mailbox's, else the domain's) to
  // the ";"-list Address. Conn, the delivery that found the quota reached,
  // may be nil.
  std::function<void(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox)> SendQuotaWarning;
  // Name := the reverse DNS name of IP, cut to MaxLen; False when the lookup
  // failed. True with '' when the address has no name.
  std::function<bool(const TShortString& IP, TShortString& Name, int32_t MaxLen)> GetReverseDNSName;

  // ---- delivery and the instant and text-message gateways ----
  // Delivers Conn's message (State csReady) to its recipients; DeleteAfter:
  // the file goes at the end; ResetAfter: Conn is reset at the end; Sender:
  // whose statistics count the message ('' = MailFrom); NoQueue: never handed
  // to the incoming queue. False when the delivery failed.
  std::function<bool(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                     bool NoQueue)>
      DeliverMessage;
  // Sends Conn's message to Address as an instant message from From ('' =
  // the message's sender); DeleteFile: the file goes afterwards.
  std::function<void(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From, bool DeleteFile)>
      SendAsInstantMessage;
  // Sends Conn's message to Address as a text message.
  std::function<void(TSMTPConnection& Conn, const TShortString& Address)> SendAsSMS;

  // ---- message texts of the antispam and antivirus parts, header fields ----
  // Text := the reason text of the spam reason bits Reasons of Conn.
  std::function<void(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text)> SpamReasonText;
  // Names := the attachment names of Conn's message joined with ", ".
  std::function<void(TSMTPConnection* Conn, std::string& Names)> GetAttachmentNames;
  // Info := what the loaded engines tell; False when no engine loads.
  std::function<bool(TAVEngineInfo& Info)> GetAVEngineInfo;
  // Replaces (or, when absent, adds) the field Name ("Subject:") of the
  // header text Headers with Value; an empty Value only removes it.
  std::function<bool(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                     bool SplitFirst)>
      ReplaceHeaderField;

  // ---- attachment removal (filled by the antivirus front end) ----
  // Rewrites the message files of Items (TAttachmentObject) without their
  // selected parts (All: every named attachment); with Rename and a Pattern
  // the parts are renamed after it instead. False when nothing was done.
  std::function<bool(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern)>
      CleanInfectedMessage;

  // ---- message variables and templates (filled by the rules' variable unit) ----
  // Result := Text with the message variables of Conn replaced; '' for a
  // line the engine removes. NoIncludes leaves includes and programs as text.
  std::function<void(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                     std::string& Result)>
      ExpandVariablesText;
  // Appends to Out the header block of a message made from Template (a
  // template file's name or the template text) for Conn with From, To and
  // Subject; Sender and Recipient take the envelope the template's "$$"
  // commands set (unchanged when it sets none); Body, when given, the
  // template's other lines. The caller writes the empty line and the body.
  std::function<void(std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                     const TShortString& From, const TShortString& To, const TShortString& Subject,
                     TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender, std::string& Recipient,
                     std::string* Body)>
      WriteTemplateMessage;
  // Result := one line expanded against Conn; KeepLine False when the line
  // is to be dropped; OutFile, when given, may receive lines of its own.
  std::function<void(TSMTPConnection& Conn, const std::string& Text, bool& KeepLine, std::ostream* OutFile,
                     bool NoIncludes, bool URLEncode, std::string& Result)>
      ExpandSystemVariables;

  // ---- DNS blocklist zones of the bypass lists ----
  // True when IP is not listed in the DNS blocklist Zone (the zone text may
  // carry the TXT switch and text part of the antispam checks).
  std::function<bool(const TShortString& IP, const TShortString& Zone)> CheckDNSBLZone;

  // ---- rule and content-filter actions (filled by delivery, the filter
  // accounts, the antispam and the antivirus front ends) ----
  // Delivers Conn's message into Folder of the account of Address (domain
  // aliases followed); False when there is no such account.
  std::function<bool(TSMTPConnection& Conn, const TShortString& Address, const TShortString& Folder)>
      DeliverToAccountFolder;
  // Calls the filter library LibraryPath (CDecl: its entry points use the C
  // calling convention) on Conn's message; Verdict := its answer (True
  // rejects). False when the library exported neither entry point.
  std::function<bool(TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict)>
      CallFilterLibrary;
  // Fetches URL (message variables expanded, values URL-encoded); True when
  // something was fetched.
  std::function<bool(TSMTPConnection& Conn, const std::string& URL, bool NoIncludes)> CallURLHook;
  // Clamps Conn's spam score and answers its class (the new SpamAction).
  std::function<uint8_t(TSMTPConnection& Conn)> ClassifySpamScore;
  // Whether the antivirus check of Conn's message found what Mask asks for.
  std::function<bool(const TSMTPConnection& Conn, uint8_t Mask)> HasAttachmentFlags;
  // Saves the attachments of the message file FileName into Folder, one
  // TAttachmentObject per item in Items (Mode: the walk's extraction mode;
  // Overwrite: a file of the same name is replaced; NamesOnly: names only).
  std::function<void(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                     uint8_t Mode, bool Overwrite, bool NamesOnly)>
      CollectAttachments;

  // ---- the antispam front end and local delivery ----
  // Whether the antispam check applies to Conn's recipients: with
  // AllRecipients the first recipient that opted in; else the pending
  // recipient (CurrentOnly) or the current one. Account, when given, is the
  // recipient's record.
  std::function<bool(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients, bool CurrentOnly)>
      IsAntiSpamEnabledFor;
  // Whether Address is in the instant-message roster of Account.
  std::function<bool(TAccountRecord& Account, const TShortString& Address)> IsRosterContact;
  // Copies Source's message to the ";"-list Targets (addresses and folders);
  // Conn, the delivery that asks, may be nil; Kind: the mailbox type of the
  // account that asks (0 for the server).
  std::function<void(TSMTPConnection* Conn, TSMTPConnection& Source, const TShortString& Targets, uint8_t Kind)>
      CopyMessageTo;

  // ---- server services: sender rewriting, signing and encryption,
  // notifications, statistics, instant messages (filled by server/services) ----
  // Result := the SRS form of the sender Address for forwarding through
  // OurDomain, in angle brackets (the bare address when it cannot be made).
  std::function<void(const std::string& Secret, const std::string& Address, const std::string& OurDomain,
                     std::string& Result)>
      SRSForward;
  // Whether Address is an SRS0 or SRS1 address.
  std::function<bool(const std::string& Address)> IsSRSAddress;
  // Result := the address an SRS address was made from (Address unchanged
  // when it is none).
  std::function<void(const std::string& Address, bool Recursive, std::string& Result)> SRSReverse;
  // Signs the message file of Conn's envelope with its domain's key;
  // FileName := the signed copy. False (file unchanged) when not signed.
  std::function<bool(TShortString& FileName, const TSMTPConnection& Conn)> SignWithDomainKey;
  // Writes OutFile as InFile encrypted for the certificates of CertFiles,
  // Headers in front; False (no OutFile) on any failure.
  std::function<bool(const std::string& InFile, const std::string& OutFile, const std::vector<std::string>& CertFiles,
                     const std::string& Headers)>
      SMIMEEncryptFile;
  // Sends the change notification line (service, target, action, kind, data).
  std::function<void(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                     const std::string& Data)>
      SendChangeNotification;
  // Adds Counts to today's statistics record of the account at Address.
  std::function<void(const std::string& Address, TAccountRecord& Account, const TUserStatRecord& Counts)>
      UpdateUserStatistics;
  // Sends an instant message to a local recipient through the IM service.
  std::function<void(const std::string& From, const std::string& To, const std::string& Subject,
                     const std::string& Body, const std::string& MessageType, const std::string& ExtraXML,
                     const std::string& ElementName,
                     const std::vector<std::pair<std::string, std::string>>& Attributes)>
      SendIMMessage;

  // ---- the mail queues (filled by server/services) ----
  // FileName := the name of the queue file FileName that waits for delivery
  // at Date (in its own folder with SameFolder, else in OutgoingRetryDir),
  // Index its number; the folder is made.
  std::function<void(TShortString& FileName, int32_t Index, bool SameFolder, double Date)> BuildQueueFileName;
  // The number of ".tmp" files matching Folder + "*" (at most 1 with
  // StopAtFirst).
  std::function<int32_t(const TShortString& Folder, bool StopAtFirst)> CountTmpFiles;

  // ---- account dispatch and local delivery (filled by the core's
  // delivery units) ----
  // Delivers Conn's message to the local Account reached as Address; Index:
  // the recipient's index in Recipients, -1 for forwards, copies and
  // defaults. False when the delivery failed.
  std::function<bool(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index)>
      DeliverToAccount;
  // Kind 0: the size notice; 1: the responder or the receipt of Account for
  // Conn's message, delivered to Recipient.
  std::function<void(TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind, const TShortString& Recipient)>
      SendAutoReply;
  // The mailing list, the list server and the catalog account List reached
  // as Recipient.
  std::function<bool(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient)>
      ProcessMailingListMessage;
  std::function<bool(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient)>
      ProcessListServerMessage;
  std::function<int32_t(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient)>
      ProcessCatalogMessage;

  // ---- the incoming queue and the list threads (filled by server/services) ----
  // Queues Conn's message (Recipients '': the record as it is; else a copy
  // for the ";"-list); Move: the file is moved, not copied. False when the
  // message is not in the queue.
  std::function<bool(TSMTPConnection& Conn, bool Reset, const std::string& Recipients, bool Move)>
      EnqueueIncoming;
  // Appends the bare addresses of the ";"-list Addresses ('' = Conn's
  // recipients) to Conn's DeadAddressFile + ".rem"; True when written.
  std::function<bool(TSMTPConnection& Conn, const TShortString& Addresses)> AppendToRemoveFile;
  // Edits Conn's message file (a copy made for List) for the list and
  // starts its distribution; Domain '' = the primary domain.
  std::function<void(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain)>
      DistributeListMessage;

  // ---- rules, content filters and variables for delivery (filled by
  // server/rules) ----
  // The rules of Account for the recipient at Index (True without rules).
  std::function<bool(TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                     const TShortString& BypassFile, int32_t Index)>
      ApplyAccountRules;
  // Applies the header edits Edits ("0Name: value" set, "1Name" delete) to
  // Conn's message file; False when the header block is too large to edit.
  std::function<bool(TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst)> ModifyMessageHeaders;
  // Whether the conditions of the first filter of the content-filter file
  // FileName match Conn's message (a fresh filter record); False when the
  // file holds no filter.
  std::function<bool(TSMTPConnection& Conn, const std::string& FileName)> MatchFilterFile;
  // Whether one stored condition (a content-filter field kind, its
  // condition byte and value) matches Conn's message.
  std::function<bool(TSMTPConnection& Conn, uint8_t Kind, uint8_t Flags, const std::string& Value)>
      MatchStoredCondition;
  // The external filter program of Kind with Command on Conn's message; its
  // verdict.
  std::function<bool(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command)> ExecuteFilterProgram;
  // Result := Text with the message and account variables expanded (no
  // includes).
  std::function<void(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                     std::string& Result)>
      ExpandAccountVariables;
  // The rule-line reading for the list server's filter edits: 0 bare action
  // digit, 1 plain entry, 2 rule with conditions; and whether a value
  // starts with condition signs.
  std::function<int32_t(const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                        std::string& Flags)>
      SplitRuleAction;
  std::function<bool(const std::string& Value)> HasConditionSigns;
};

// The process's slots; all empty at start.
TCoreServiceHooks& CoreServiceHooks();

namespace CoreServicesUnit {
void SendQuotaWarning(TSMTPConnection* Conn, const TShortString& Address, bool Mailbox);
// An empty slot gives False and Name ''.
bool GetReverseDNSName(const TShortString& IP, TShortString& Name, int32_t MaxLen);

// ---- delivery and the instant and text-message gateways ----
// An empty slot delivers nothing and gives False.
bool DeliverMessage(TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter, const std::string& Sender,
                    bool NoQueue);
void SendAsInstantMessage(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                          bool DeleteFile);
void SendAsSMS(TSMTPConnection& Conn, const TShortString& Address);

// Empty slots give Text '', Names '', False with a cleared Info, False with
// Headers unchanged.
void SpamReasonText(uint16_t Reasons, TSMTPConnection* Conn, TShortString& Text);
void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names);
bool GetAVEngineInfo(TAVEngineInfo& Info);
bool ReplaceHeaderField(std::string& Headers, const std::string& Name, const std::string& Value, bool AtTop,
                        bool SplitFirst);

// ---- attachment removal ----
// An empty slot gives False and changes no file.
bool CleanInfectedMessage(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern);

// ---- message variables and templates ----
// Empty slots give: Result = Text unexpanded; Out, Sender and Recipient
// unchanged (Body '') and nothing written; Result = Text with KeepLine True.
void ExpandVariablesText(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                         std::string& Result);
void WriteTemplateMessage(std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                          const TShortString& From, const TShortString& To, const TShortString& Subject,
                          TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender, std::string& Recipient,
                          std::string* Body);
void ExpandSystemVariables(TSMTPConnection& Conn, const std::string& Text, bool& KeepLine, std::ostream* OutFile,
                           bool NoIncludes, bool URLEncode, std::string& Result);

// ---- DNS blocklist zones of the bypass lists ----
// An empty slot gives True (not listed).
bool CheckDNSBLZone(const TShortString& IP, const TShortString& Zone);

// ---- rule and content-filter actions ----
// Empty slots give False (nothing delivered, called or fetched; Verdict
// False), class 0, and no items.
bool DeliverToAccountFolder(TSMTPConnection& Conn, const TShortString& Address, const TShortString& Folder);
bool CallFilterLibrary(TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict);
bool CallURLHook(TSMTPConnection& Conn, const std::string& URL, bool NoIncludes);
uint8_t ClassifySpamScore(TSMTPConnection& Conn);
bool HasAttachmentFlags(const TSMTPConnection& Conn, uint8_t Mask);
void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly);

// ---- the antispam front end and local delivery ----
// Empty slots give False (not opted in, not a contact) and copy nothing.
bool IsAntiSpamEnabledFor(TSMTPConnection& Conn, TAccountRecord* Account, bool AllRecipients, bool CurrentOnly);
bool IsRosterContact(TAccountRecord& Account, const TShortString& Address);
void CopyMessageTo(TSMTPConnection* Conn, TSMTPConnection& Source, const TShortString& Targets, uint8_t Kind);

// ---- server services ----
// Empty slots give: Result = Address as given (not rewritten); False; Result
// = Address; False with FileName unchanged; False and no OutFile; nothing
// sent or counted.
void SRSForward(const std::string& Secret, const std::string& Address, const std::string& OurDomain,
                std::string& Result);
bool IsSRSAddress(const std::string& Address);
void SRSReverse(const std::string& Address, bool Recursive, std::string& Result);
bool SignWithDomainKey(TShortString& FileName, const TSMTPConnection& Conn);
bool SMIMEEncryptFile(const std::string& InFile, const std::string& OutFile, const std::vector<std::string>& CertFiles,
                      const std::string& Headers);
void SendChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                            const std::string& Data);
void UpdateUserStatistics(const std::string& Address, TAccountRecord& Account, const TUserStatRecord& Counts);
void SendIMMessage(const std::string& From, const std::string& To, const std::string& Subject, const std::string& Body,
                   const std::string& MessageType, const std::string& ExtraXML, const std::string& ElementName,
                   const std::vector<std::pair<std::string, std::string>>& Attributes);

// ---- the mail queues ----
// Empty slots give FileName unchanged and 0.
void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, double Date);
int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst);

// ---- account dispatch and local delivery ----
// Empty slots give False (nothing delivered or processed), 0, and send
// nothing.
bool DeliverToAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, int32_t Index);
void SendAutoReply(TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind, const TShortString& Recipient);
bool ProcessMailingListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Recipient);
bool ProcessListServerMessage(TSMTPConnection& Conn, TAccountRecord& ListServer, const TShortString& Recipient);
int32_t ProcessCatalogMessage(TSMTPConnection& Conn, TAccountRecord& Catalog, const TShortString& Recipient);

// ---- the incoming queue and the list threads ----
// Empty slots give False (nothing queued or written) and distribute nothing.
bool EnqueueIncoming(TSMTPConnection& Conn, bool Reset, const std::string& Recipients, bool Move);
bool AppendToRemoveFile(TSMTPConnection& Conn, const TShortString& Addresses);
void DistributeListMessage(TSMTPConnection& Conn, TAccountRecord& List, const TShortString& Domain);

// ---- rules, content filters and variables for delivery ----
// Empty slots give: True (no rules ran); False (no edit made, no match, no
// verdict); Result = Text; 1 with Value = Line and Flags '' (a plain entry);
// True (a value that cannot be checked counts as holding signs).
bool ApplyAccountRules(TSMTPConnection& Conn, const TAccountRecord& Account, const TShortString& Domain,
                       const TShortString& BypassFile, int32_t Index);
bool ModifyMessageHeaders(TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst);
bool MatchFilterFile(TSMTPConnection& Conn, const std::string& FileName);
bool MatchStoredCondition(TSMTPConnection& Conn, uint8_t Kind, uint8_t Flags, const std::string& Value);
bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command);
void ExpandAccountVariables(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                            std::string& Result);
int32_t SplitRuleAction(const std::string& Line, std::string& Value, uint8_t& Action, uint8_t& CurrentAction,
                        std::string& Flags);
bool HasConditionSigns(const std::string& Value);
}  // namespace CoreServicesUnit

}  // namespace qz
