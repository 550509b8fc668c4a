// Fakes of the services behind CoreServiceHooks(), for the mail core's
// tests and fuzz targets: each records what it was asked and sends nothing;
// the reverse DNS lookup, the spam reason texts, the attachment names and
// the antivirus engine and the DNS blocklist zones answer from tables the
// test fills; the header field
// replacement records its calls and edits the text plainly (every line of the
// field removed, the new line added at the top or the end of the block);
// delivery records each call with a copy of the record and the message
// file's bytes; the antispam opt-in and roster tests answer from tables and
// record their calls, and CopyMessageTo records each copy with the message's
// bytes. Creating the object fills every slot but those it is asked to keep
// (as the start-up filled them); destroying it puts back every slot as it
// found them.
//
// Header-only, like FakeServerServices.h.
#pragma once

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz::test {

class FakeCoreServices {
 public:
  struct TQuotaWarning {
    TSMTPConnection* Conn;
    std::string Address;
    bool Mailbox;
  };

  // Keep: names of slots to leave as they are ("SpamReasonText",
  // "ClassifySpamScore", ...), e.g. the real antispam slots beside a
  // recorded delivery.
  explicit FakeCoreServices(const std::set<std::string>& Keep = {}) : FSaved(CoreServiceHooks()) {
    CoreServiceHooks().SendQuotaWarning = [this](TSMTPConnection* Conn, const TShortString& Address, bool Mailbox) {
      std::lock_guard<std::mutex> Guard(FLock);
      FQuotaWarnings.push_back({Conn, Address, Mailbox});
    };
    CoreServiceHooks().GetReverseDNSName = [this](const TShortString& IP, TShortString& Name, int32_t MaxLen) {
      std::lock_guard<std::mutex> Guard(FLock);
      FReverseLookups.push_back(IP);
      Name.clear();
      const auto It = FReverseNames.find(IP);
      if (It == FReverseNames.end()) return false;
      Name = It->second.substr(0, static_cast<size_t>(MaxLen < 0 ? 0 : MaxLen));
      return true;
    };
    // ---- delivery and the gateways ----
    CoreServiceHooks().DeliverMessage = [this](TSMTPConnection& Conn, bool DeleteAfter, bool ResetAfter,
                                               const std::string& Sender, bool NoQueue) {
      std::lock_guard<std::mutex> Guard(FLock);
      FDeliveries.push_back({Conn, FileBytes(Conn.FileName), DeleteAfter, ResetAfter, Sender, NoQueue});
      return FDeliverResult;
    };
    CoreServiceHooks().SendAsInstantMessage = [this](TSMTPConnection& Conn, const TShortString& Address,
                                                     const TShortString& From, bool DeleteFile) {
      std::lock_guard<std::mutex> Guard(FLock);
      FGatewayCalls.push_back({"im", Conn.FileName, Address, From, DeleteFile});
    };
    CoreServiceHooks().SendAsSMS = [this](TSMTPConnection& Conn, const TShortString& Address) {
      std::lock_guard<std::mutex> Guard(FLock);
      FGatewayCalls.push_back({"sms", Conn.FileName, Address, "", false});
    };
    FillTextSlots();
    FillVariableSlots();
    FillAttachmentSlots();
    FillActionSlots();
    // ---- DNS blocklist zones ----
    CoreServiceHooks().CheckDNSBLZone = [this](const TShortString& IP, const TShortString& Zone) {
      std::lock_guard<std::mutex> Guard(FLock);
      FZoneChecks.push_back({IP, Zone});
      return FListedInZones.count({IP, Zone}) == 0;
    };
    FillAntiSpamSlots();
    FillServiceSlots();
    FillDeliverySlots();
    for (const std::string& Name : Keep)
      if (!CopySlot(Name, FSaved, CoreServiceHooks())) {
        CoreServiceHooks() = FSaved;
        throw std::invalid_argument("no slot " + Name);
      }
  }
  ~FakeCoreServices() { CoreServiceHooks() = FSaved; }
  FakeCoreServices(const FakeCoreServices&) = delete;
  FakeCoreServices& operator=(const FakeCoreServices&) = delete;

  // The quota warnings sent so far, in order.
  std::vector<TQuotaWarning> QuotaWarnings() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FQuotaWarnings;
  }

  // The reverse lookup of IP answers Name (True); an address not in the
  // table fails (False, '').
  void SetReverseDNSName(const std::string& IP, const std::string& Name) {
    std::lock_guard<std::mutex> Guard(FLock);
    FReverseNames[IP] = Name;
  }
  // The addresses looked up so far, in order.
  std::vector<std::string> ReverseLookups() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FReverseLookups;
  }

  // ---- delivery and the gateways ----
  // One DeliverMessage call: a copy of the record as it came, and the bytes
  // of its message file then. The fake deletes no file and resets nothing.
  struct TDelivery {
    TSMTPConnection Conn;
    std::string File;
    bool DeleteAfter, ResetAfter;
    std::string Sender;
    bool NoQueue;
  };
  // One SendAsInstantMessage ("im") or SendAsSMS ("sms") call.
  struct TGatewayCall {
    std::string Kind, FileName, Address, From;
    bool DeleteFile;
  };
  std::vector<TDelivery> Deliveries() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FDeliveries;
  }
  std::vector<TGatewayCall> GatewayCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FGatewayCalls;
  }
  // What DeliverMessage answers from now on (True at first).
  void SetDeliverResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FDeliverResult = Result;
  }

 private:
  // The file's bytes; '' when it cannot be read.
  static std::string FileBytes(const std::string& FileName) {
    std::ifstream In(FileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }

 public:
  // ---- message texts and header fields ----
  struct THeaderReplace {
    std::string Name, Value;
    bool AtTop, SplitFirst;
  };
  // SpamReasonText of Reasons answers Text; other reason sets answer ''.
  void SetSpamReasonText(uint16_t Reasons, const std::string& Text) {
    std::lock_guard<std::mutex> Guard(FLock);
    FReasonTexts[Reasons] = Text;
  }
  std::vector<uint16_t> SpamReasonCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FReasonCalls;
  }
  // GetAttachmentNames answers Names for every message.
  void SetAttachmentNames(const std::string& Names) {
    std::lock_guard<std::mutex> Guard(FLock);
    FAttachmentNames = Names;
  }
  // ---- DNS blocklist zones ----
  // CheckDNSBLZone answers "listed" (False) for IP in Zone; other pairs are
  // not listed.
  void SetListedInZone(const std::string& IP, const std::string& Zone) {
    std::lock_guard<std::mutex> Guard(FLock);
    FListedInZones.insert({IP, Zone});
  }
  // The (IP, zone) pairs asked so far, in order.
  std::vector<std::pair<std::string, std::string>> ZoneChecks() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FZoneChecks;
  }

  std::vector<TSMTPConnection*> AttachmentNameCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FAttachmentCalls;
  }
  // GetAVEngineInfo answers Info and True; without a call here, False.
  void SetAVEngineInfo(const TAVEngineInfo& Info) {
    std::lock_guard<std::mutex> Guard(FLock);
    FAVInfo = Info;
    FAVLoaded = true;
  }
  int AVEngineInfoCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FAVCalls;
  }
  std::vector<THeaderReplace> HeaderReplaces() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FHeaderReplaces;
  }

 private:
  static bool StartsWithNoCase(const std::string& Line, const std::string& Prefix) {
    if (Line.size() < Prefix.size()) return false;
    for (size_t I = 0; I < Prefix.size(); ++I)
      if (std::tolower(static_cast<unsigned char>(Line[I])) != std::tolower(static_cast<unsigned char>(Prefix[I])))
        return false;
    return true;
  }

  void FillTextSlots() {
    CoreServiceHooks().SpamReasonText = [this](uint16_t Reasons, TSMTPConnection*, TShortString& Text) {
      std::lock_guard<std::mutex> Guard(FLock);
      FReasonCalls.push_back(Reasons);
      const auto It = FReasonTexts.find(Reasons);
      Text = It == FReasonTexts.end() ? std::string() : It->second;
    };
    CoreServiceHooks().GetAttachmentNames = [this](TSMTPConnection* Conn, std::string& Names) {
      std::lock_guard<std::mutex> Guard(FLock);
      FAttachmentCalls.push_back(Conn);
      Names = FAttachmentNames;
    };
    CoreServiceHooks().GetAVEngineInfo = [this](TAVEngineInfo& Info) {
      std::lock_guard<std::mutex> Guard(FLock);
      ++FAVCalls;
      Info = FAVLoaded ? FAVInfo : TAVEngineInfo();
      return FAVLoaded;
    };
    CoreServiceHooks().ReplaceHeaderField = [this](std::string& Headers, const std::string& Name,
                                                   const std::string& Value, bool AtTop, bool SplitFirst) {
      std::lock_guard<std::mutex> Guard(FLock);
      FHeaderReplaces.push_back({Name, Value, AtTop, SplitFirst});
      // Lines up to the empty line, each with its line end; continuation
      // lines go with their field.
      std::string Block, Rest;
      size_t Pos = 0;
      bool Dropping = false;
      while (Pos < Headers.size()) {
        size_t End = Headers.find('\n', Pos);
        End = End == std::string::npos ? Headers.size() : End + 1;
        std::string Line = Headers.substr(Pos, End - Pos);
        if (Line == "\r\n" || Line == "\n") {
          Rest = Headers.substr(Pos);
          break;
        }
        const bool Continuation = Line[0] == ' ' || Line[0] == '\t';
        if (!Continuation) Dropping = StartsWithNoCase(Line, Name);
        if (!Dropping) Block += Line;
        Pos = End;
      }
      if (Value.empty()) {
        Headers = Block + Rest;
        return true;
      }
      const std::string NewLine = Name + " " + Value + "\r\n";
      Headers = AtTop ? NewLine + Block + Rest : Block + NewLine + Rest;
      return true;
    };
  }


 public:
  // ---- attachment removal ----
  // One CleanInfectedMessage call: copies of its items and its arguments.
  struct TCleanCall {
    std::vector<TAttachmentObject> Items;
    bool Rename, All;
    std::string Pattern;
  };
  std::vector<TCleanCall> CleanCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FCleanCalls;
  }
  // What CleanInfectedMessage answers from now on (True at first).
  void SetCleanResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FCleanResult = Result;
  }

 private:
  void FillAttachmentSlots() {
    CoreServiceHooks().CleanInfectedMessage = [this](TObjectCollection& Items, bool Rename, bool All,
                                                     const TShortString& Pattern) {
      std::lock_guard<std::mutex> Guard(FLock);
      TCleanCall Call{{}, Rename, All, Pattern};
      for (int32_t I = 0; I < Items.Count(); ++I)
        if (const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I))) Call.Items.push_back(*Item);
      FCleanCalls.push_back(std::move(Call));
      return FCleanResult;
    };
  }

 public:
  // ---- message variables and templates ----
  // ExpandVariablesText and ExpandSystemVariables replace each name of the
  // table set here by its value, in table order, and keep every line;
  // WriteTemplateMessage appends "From: ", "To: " and "Subject: " lines with
  // the values given and answers the envelope set here (unchanged when empty).
  struct TVariableCall {
    std::string Routine;  // "text", "system" or "template"
    TSMTPConnection* Conn;
    std::string Text;     // the text or the template
    bool HadOutFile;
  };
  void SetVariableValue(const std::string& Name, const std::string& Value) {
    std::lock_guard<std::mutex> Guard(FLock);
    FVariables.push_back({Name, Value});
  }
  void SetTemplateEnvelope(const std::string& Sender, const std::string& Recipient) {
    std::lock_guard<std::mutex> Guard(FLock);
    FTemplateSender = Sender;
    FTemplateRecipient = Recipient;
  }
  std::vector<TVariableCall> VariableCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FVariableCalls;
  }

 private:
  std::string ReplaceVariables(std::string Text) const {
    for (const auto& [Name, Value] : FVariables)
      for (size_t Pos = 0; !Name.empty() && (Pos = Text.find(Name, Pos)) != std::string::npos; Pos += Value.size())
        Text.replace(Pos, Name.size(), Value);
    return Text;
  }
  void FillVariableSlots() {
    CoreServiceHooks().ExpandVariablesText = [this](TSMTPConnection& Conn, const std::string& Text, bool, bool,
                                                    std::string& Result) {
      std::lock_guard<std::mutex> Guard(FLock);
      FVariableCalls.push_back({"text", &Conn, Text, false});
      Result = ReplaceVariables(Text);
    };
    CoreServiceHooks().ExpandSystemVariables = [this](TSMTPConnection& Conn, const std::string& Text,
                                                      bool& KeepLine, std::ostream* OutFile, bool, bool,
                                                      std::string& Result) {
      std::lock_guard<std::mutex> Guard(FLock);
      FVariableCalls.push_back({"system", &Conn, Text, OutFile != nullptr});
      KeepLine = true;
      Result = ReplaceVariables(Text);
    };
    CoreServiceHooks().WriteTemplateMessage = [this](std::string& Out, const std::string& Template,
                                                     TSMTPConnection& Conn, const TShortString& From,
                                                     const TShortString& To, const TShortString& Subject,
                                                     TCustomWinSocket*, bool, std::string& Sender,
                                                     std::string& Recipient, std::string* Body) {
      std::lock_guard<std::mutex> Guard(FLock);
      FVariableCalls.push_back({"template", &Conn, Template, false});
      Out += "From: " + From + "\r\nTo: " + To + "\r\nSubject: " + Subject + "\r\n";
      if (!FTemplateSender.empty()) Sender = FTemplateSender;
      if (!FTemplateRecipient.empty()) Recipient = FTemplateRecipient;
      if (Body) Body->clear();
    };
  }

 public:
  // ---- rule and content-filter actions ----
  // DeliverToAccountFolder records each call with the message's bytes and
  // answers True for every address not refused here; CallFilterLibrary
  // answers per library path as set (not set: False, not called);
  // CallURLHook records the URL and answers as set (True at first);
  // ClassifySpamScore records the score it saw and answers as set (0 at
  // first); HasAttachmentFlags answers True for the masks set here;
  // CollectAttachments writes the files set here into the folder it is given
  // (under their names as given, nothing checked: a test decides what an
  // attachment is called) and adds one item for each.
  struct TFolderDelivery {
    std::string Address, Folder, File;
  };
  struct TLibraryCall {
    std::string Path;
    bool CDecl;
  };
  struct TCollectCall {
    std::string FileName, Folder;
    uint8_t Mode;
    bool Overwrite, NamesOnly;
  };
  void RefuseFolderDelivery(const std::string& Address) {
    std::lock_guard<std::mutex> Guard(FLock);
    FRefusedFolderAddresses.insert(Address);
  }
  std::vector<TFolderDelivery> FolderDeliveries() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FFolderDeliveries;
  }
  void SetFilterLibrary(const std::string& Path, bool Called, bool Verdict) {
    std::lock_guard<std::mutex> Guard(FLock);
    FLibraries[Path] = {Called, Verdict};
  }
  std::vector<TLibraryCall> LibraryCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FLibraryCalls;
  }
  void SetURLHookResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FURLHookResult = Result;
  }
  std::vector<std::string> URLHookCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FURLHookCalls;
  }
  void SetSpamClass(uint8_t Class) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSpamClass = Class;
  }
  std::vector<int32_t> ClassifiedScores() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FClassifiedScores;
  }
  void SetAttachmentFlagsFound(uint8_t Mask) {
    std::lock_guard<std::mutex> Guard(FLock);
    FFoundMasks.insert(Mask);
  }
  void SetCollectedFiles(std::vector<std::pair<std::string, std::string>> Files) {
    std::lock_guard<std::mutex> Guard(FLock);
    FCollectedFiles = std::move(Files);
  }
  std::vector<TCollectCall> CollectCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FCollectCalls;
  }

 private:
  void FillActionSlots() {
    CoreServiceHooks().DeliverToAccountFolder = [this](TSMTPConnection& Conn, const TShortString& Address,
                                                       const TShortString& Folder) {
      std::lock_guard<std::mutex> Guard(FLock);
      FFolderDeliveries.push_back({Address, Folder, FileBytes(Conn.FileName)});
      return FRefusedFolderAddresses.count(Address) == 0;
    };
    CoreServiceHooks().CallFilterLibrary = [this](TSMTPConnection&, const TShortString& Path, bool CDecl,
                                                  bool& Verdict) {
      std::lock_guard<std::mutex> Guard(FLock);
      FLibraryCalls.push_back({Path, CDecl});
      const auto It = FLibraries.find(Path);
      Verdict = It != FLibraries.end() && It->second.first && It->second.second;
      return It != FLibraries.end() && It->second.first;
    };
    CoreServiceHooks().CallURLHook = [this](TSMTPConnection&, const std::string& URL, bool) {
      std::lock_guard<std::mutex> Guard(FLock);
      FURLHookCalls.push_back(URL);
      return FURLHookResult;
    };
    CoreServiceHooks().ClassifySpamScore = [this](TSMTPConnection& Conn) {
      std::lock_guard<std::mutex> Guard(FLock);
      FClassifiedScores.push_back(Conn.SpamScore);
      return FSpamClass;
    };
    CoreServiceHooks().HasAttachmentFlags = [this](const TSMTPConnection&, uint8_t Mask) {
      std::lock_guard<std::mutex> Guard(FLock);
      return FFoundMasks.count(Mask) != 0;
    };
    CoreServiceHooks().CollectAttachments = [this](const TShortString& FileName, const TShortString& Folder,
                                                   TObjectCollection& Items, uint8_t Mode, bool Overwrite,
                                                   bool NamesOnly) {
      std::lock_guard<std::mutex> Guard(FLock);
      FCollectCalls.push_back({FileName, Folder, Mode, Overwrite, NamesOnly});
      for (const auto& [Name, Bytes] : FCollectedFiles) {
        auto* Item = new TAttachmentObject;
        Item->Name = Name;
        Item->Path = Folder + Name;
        Item->SourceFile = FileName;
        Item->Size = static_cast<int32_t>(Bytes.size());
        if (!NamesOnly) {
          std::ofstream(Item->Path, std::ios::binary) << Bytes;
          Item->Extracted = 1;
        }
        Items.Add(Item);
      }
    };
  }

  // Copies the slot called Name from From to To; False for an unknown name.
  static bool CopySlot(const std::string& Name, const TCoreServiceHooks& From, TCoreServiceHooks& To) {
#define QZ_FAKE_SLOT(Slot)   \
  if (Name == #Slot) {       \
    To.Slot = From.Slot;     \
    return true;             \
  }
    QZ_FAKE_SLOT(SendQuotaWarning)
    QZ_FAKE_SLOT(GetReverseDNSName)
    QZ_FAKE_SLOT(DeliverMessage)
    QZ_FAKE_SLOT(SendAsInstantMessage)
    QZ_FAKE_SLOT(SendAsSMS)
    QZ_FAKE_SLOT(SpamReasonText)
    QZ_FAKE_SLOT(GetAttachmentNames)
    QZ_FAKE_SLOT(GetAVEngineInfo)
    QZ_FAKE_SLOT(ReplaceHeaderField)
    QZ_FAKE_SLOT(CleanInfectedMessage)
    QZ_FAKE_SLOT(ExpandVariablesText)
    QZ_FAKE_SLOT(WriteTemplateMessage)
    QZ_FAKE_SLOT(ExpandSystemVariables)
    QZ_FAKE_SLOT(CheckDNSBLZone)
    QZ_FAKE_SLOT(DeliverToAccountFolder)
    QZ_FAKE_SLOT(CallFilterLibrary)
    QZ_FAKE_SLOT(CallURLHook)
    QZ_FAKE_SLOT(ClassifySpamScore)
    QZ_FAKE_SLOT(HasAttachmentFlags)
    QZ_FAKE_SLOT(CollectAttachments)
    QZ_FAKE_SLOT(IsAntiSpamEnabledFor)
    QZ_FAKE_SLOT(IsRosterContact)
    QZ_FAKE_SLOT(CopyMessageTo)
    QZ_FAKE_SLOT(SRSForward)
    QZ_FAKE_SLOT(IsSRSAddress)
    QZ_FAKE_SLOT(SRSReverse)
    QZ_FAKE_SLOT(SignWithDomainKey)
    QZ_FAKE_SLOT(SMIMEEncryptFile)
    QZ_FAKE_SLOT(SendChangeNotification)
    QZ_FAKE_SLOT(UpdateUserStatistics)
    QZ_FAKE_SLOT(SendIMMessage)
    QZ_FAKE_SLOT(BuildQueueFileName)
    QZ_FAKE_SLOT(CountTmpFiles)
    QZ_FAKE_SLOT(DeliverToAccount)
    QZ_FAKE_SLOT(SendAutoReply)
    QZ_FAKE_SLOT(ProcessMailingListMessage)
    QZ_FAKE_SLOT(ProcessListServerMessage)
    QZ_FAKE_SLOT(ProcessCatalogMessage)
    QZ_FAKE_SLOT(EnqueueIncoming)
    QZ_FAKE_SLOT(AppendToRemoveFile)
    QZ_FAKE_SLOT(DistributeListMessage)
    QZ_FAKE_SLOT(ApplyAccountRules)
    QZ_FAKE_SLOT(ModifyMessageHeaders)
    QZ_FAKE_SLOT(MatchFilterFile)
    QZ_FAKE_SLOT(MatchStoredCondition)
    QZ_FAKE_SLOT(ExecuteFilterProgram)
    QZ_FAKE_SLOT(ExpandAccountVariables)
    QZ_FAKE_SLOT(SplitRuleAction)
    QZ_FAKE_SLOT(HasConditionSigns)
#undef QZ_FAKE_SLOT
    return false;
  }

 public:
  // ---- the antispam front end and local delivery ----
  // IsAntiSpamEnabledFor answers True for a message with one of the bare
  // addresses set here among its recipients, whatever it is asked; IsRosterContact True for the addresses set here; each call
  // is recorded. CopyMessageTo records the targets and the message's bytes.
  struct TOptInCall {
    std::string Recipients;
    bool HadAccount, AllRecipients, CurrentOnly;
  };
  struct TCopyCall {
    std::string Targets, File;
    uint8_t Kind;
    bool HadConn;
  };
  void SetOptedIn(const std::string& Address) {
    std::lock_guard<std::mutex> Guard(FLock);
    FOptedIn.insert(Address);
  }
  void SetRosterContact(const std::string& Address) {
    std::lock_guard<std::mutex> Guard(FLock);
    FRosterContacts.insert(Address);
  }
  std::vector<TOptInCall> OptInCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FOptInCalls;
  }
  std::vector<std::string> RosterCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FRosterCalls;
  }
  std::vector<TCopyCall> CopyCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FCopyCalls;
  }

 private:
  void FillAntiSpamSlots() {
    CoreServiceHooks().IsAntiSpamEnabledFor = [this](TSMTPConnection& Conn, TAccountRecord* Account,
                                                     bool AllRecipients, bool CurrentOnly) {
      std::lock_guard<std::mutex> Guard(FLock);
      FOptInCalls.push_back({Conn.Recipients, Account != nullptr, AllRecipients, CurrentOnly});
      // The recipients' bare addresses.
      std::string Item;
      for (size_t Pos = 0; Pos <= Conn.Recipients.size(); ++Pos) {
        if (Pos == Conn.Recipients.size() || Conn.Recipients[Pos] == ';') {
          if (FOptedIn.count(Item) != 0) return true;
          Item.clear();
        } else if (Conn.Recipients[Pos] != '<' && Conn.Recipients[Pos] != '>') {
          Item += Conn.Recipients[Pos];
        }
      }
      return false;
    };
    CoreServiceHooks().IsRosterContact = [this](TAccountRecord&, const TShortString& Address) {
      std::lock_guard<std::mutex> Guard(FLock);
      FRosterCalls.push_back(Address);
      return FRosterContacts.count(Address) != 0;
    };
    CoreServiceHooks().CopyMessageTo = [this](TSMTPConnection* Conn, TSMTPConnection& Source,
                                              const TShortString& Targets, uint8_t Kind) {
      std::lock_guard<std::mutex> Guard(FLock);
      FCopyCalls.push_back({Targets, FileBytes(Source.FileName), Kind, Conn != nullptr});
    };
  }

  TCoreServiceHooks FSaved;
  mutable std::mutex FLock;
  std::set<std::string> FOptedIn, FRosterContacts;
  std::vector<TOptInCall> FOptInCalls;
  std::vector<std::string> FRosterCalls;
  std::vector<TCopyCall> FCopyCalls;
  std::vector<TQuotaWarning> FQuotaWarnings;
  std::map<std::string, std::string> FReverseNames;
  std::vector<std::string> FReverseLookups;
  std::vector<TDelivery> FDeliveries;
  std::vector<TGatewayCall> FGatewayCalls;
  bool FDeliverResult = true;
  // message texts and header fields
  std::map<uint16_t, std::string> FReasonTexts;
  std::vector<uint16_t> FReasonCalls;
  std::string FAttachmentNames;
  std::vector<TSMTPConnection*> FAttachmentCalls;
  TAVEngineInfo FAVInfo;
  bool FAVLoaded = false;
  int FAVCalls = 0;
  std::vector<THeaderReplace> FHeaderReplaces;
  // message variables and templates
  std::vector<std::pair<std::string, std::string>> FVariables;
  std::string FTemplateSender, FTemplateRecipient;
  std::vector<TVariableCall> FVariableCalls;
  // attachment removal
  std::vector<TCleanCall> FCleanCalls;
  bool FCleanResult = true;
  std::set<std::pair<std::string, std::string>> FListedInZones;
  std::vector<std::pair<std::string, std::string>> FZoneChecks;
  // rule and content-filter actions
  std::set<std::string> FRefusedFolderAddresses;
  std::vector<TFolderDelivery> FFolderDeliveries;
  std::map<std::string, std::pair<bool, bool>> FLibraries;
  std::vector<TLibraryCall> FLibraryCalls;
  bool FURLHookResult = true;
  std::vector<std::string> FURLHookCalls;
  uint8_t FSpamClass = 0;
  std::vector<int32_t> FClassifiedScores;
  std::set<uint8_t> FFoundMasks;
  std::vector<std::pair<std::string, std::string>> FCollectedFiles;
  std::vector<TCollectCall> FCollectCalls;
 public:
  // ---- server services ----
  // Every call is recorded as one TServiceCall: the routine's name and its
  // text arguments in order. SRSForward answers "<SRS0=" + the bare address
  // + "@" + OurDomain + ">"; IsSRSAddress whether the text holds "SRS0=" or
  // "SRS1="; SRSReverse the address unchanged; SignWithDomainKey and
  // SMIMEEncryptFile answer as set (False at first) and touch no file.
  struct TServiceCall {
    std::string Routine;
    std::vector<std::string> Args;
  };
  std::vector<TServiceCall> ServiceCalls() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FServiceCalls;
  }
  void SetSignResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSignResult = Result;
  }
  void SetSMIMEResult(bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSMIMEResult = Result;
  }

 private:
  void RecordService(std::string Routine, std::vector<std::string> Args) {
    std::lock_guard<std::mutex> Guard(FLock);
    FServiceCalls.push_back({std::move(Routine), std::move(Args)});
  }
  static std::string CountsText(const TUserStatRecord& C) {
    return std::to_string(C.Counter1) + "," + std::to_string(C.Counter2) + "," + std::to_string(C.Counter3) + "," +
           std::to_string(C.Counter4) + "," + std::to_string(C.Counter5) + "," + std::to_string(C.Counter6);
  }
  void FillServiceSlots() {
    CoreServiceHooks().SRSForward = [this](const std::string& Secret, const std::string& Address,
                                           const std::string& OurDomain, std::string& Result) {
      RecordService("SRSForward", {Secret, Address, OurDomain});
      std::string Bare = Address;
      if (!Bare.empty() && Bare.front() == '<') Bare.erase(0, 1);
      if (!Bare.empty() && Bare.back() == '>') Bare.pop_back();
      Result = "<SRS0=" + Bare + "@" + OurDomain + ">";
    };
    CoreServiceHooks().IsSRSAddress = [this](const std::string& Address) {
      RecordService("IsSRSAddress", {Address});
      return Address.find("SRS0=") != std::string::npos || Address.find("SRS1=") != std::string::npos;
    };
    CoreServiceHooks().SRSReverse = [this](const std::string& Address, bool Recursive, std::string& Result) {
      RecordService("SRSReverse", {Address, Recursive ? "1" : "0"});
      Result = Address;
    };
    CoreServiceHooks().SignWithDomainKey = [this](TShortString& FileName, const TSMTPConnection& Conn) {
      RecordService("SignWithDomainKey", {FileName, Conn.MailFrom});
      std::lock_guard<std::mutex> Guard(FLock);
      return FSignResult;
    };
    CoreServiceHooks().SMIMEEncryptFile = [this](const std::string& InFile, const std::string& OutFile,
                                                 const std::vector<std::string>& CertFiles,
                                                 const std::string& Headers) {
      std::vector<std::string> Args{InFile, OutFile, Headers};
      Args.insert(Args.end(), CertFiles.begin(), CertFiles.end());
      RecordService("SMIMEEncryptFile", std::move(Args));
      std::lock_guard<std::mutex> Guard(FLock);
      return FSMIMEResult;
    };
    CoreServiceHooks().SendChangeNotification = [this](uint8_t ServiceKind, const std::string& Target,
                                                       uint8_t Action, uint8_t Kind, const std::string& Data) {
      RecordService("SendChangeNotification", {std::to_string(ServiceKind), Target, std::to_string(Action),
                                               std::to_string(Kind), Data});
    };
    CoreServiceHooks().UpdateUserStatistics = [this](const std::string& Address, TAccountRecord&,
                                                     const TUserStatRecord& Counts) {
      RecordService("UpdateUserStatistics", {Address, CountsText(Counts)});
    };
    CoreServiceHooks().SendIMMessage = [this](const std::string& From, const std::string& To,
                                              const std::string& Subject, const std::string& Body,
                                              const std::string& MessageType, const std::string& ExtraXML,
                                              const std::string& ElementName,
                                              const std::vector<std::pair<std::string, std::string>>&) {
      RecordService("SendIMMessage", {From, To, Subject, Body, MessageType, ExtraXML, ElementName});
    };
    CoreServiceHooks().BuildQueueFileName = [this](TShortString& FileName, int32_t Index, bool SameFolder,
                                                   double Date) {
      RecordService("BuildQueueFileName",
                    {FileName, std::to_string(Index), SameFolder ? "1" : "0", std::to_string(Date)});
      std::lock_guard<std::mutex> Guard(FLock);
      if (!FQueueFileSuffix.empty()) {
        const size_t Dot = FileName.rfind('.');
        FileName.insert(Dot == std::string::npos ? FileName.size() : Dot, FQueueFileSuffix);
      }
    };
    CoreServiceHooks().CountTmpFiles = [this](const TShortString& Folder, bool StopAtFirst) {
      RecordService("CountTmpFiles", {Folder, StopAtFirst ? "1" : "0"});
      std::lock_guard<std::mutex> Guard(FLock);
      const auto It = FTmpCounts.find(Folder);
      const int32_t Count = It == FTmpCounts.end() ? 0 : It->second;
      return StopAtFirst && Count > 1 ? 1 : Count;
    };
  }
  std::vector<TServiceCall> FServiceCalls;
  bool FSignResult = false;
  bool FSMIMEResult = false;
  std::string FQueueFileSuffix;
  std::map<std::string, int32_t> FTmpCounts;
  std::map<std::string, bool> FSlotResults;

  bool SlotResult(const std::string& Name, bool Default) {
    std::lock_guard<std::mutex> Guard(FLock);
    const auto It = FSlotResults.find(Name);
    return It == FSlotResults.end() ? Default : It->second;
  }
  static std::string FirstAlias(const TAccountRecord& Account) { return Account.Get(AccountField::Aliases); }
  void FillDeliverySlots() {
    CoreServiceHooks().DeliverToAccount = [this](TSMTPConnection& Conn, TAccountRecord& Account,
                                                 const TShortString& Address, int32_t Index) {
      RecordService("DeliverToAccount", {Conn.FileName, FirstAlias(Account), Address, std::to_string(Index)});
      return SlotResult("DeliverToAccount", false);
    };
    CoreServiceHooks().SendAutoReply = [this](TSMTPConnection& Conn, TAccountRecord& Account, uint8_t Kind,
                                              const TShortString& Recipient) {
      RecordService("SendAutoReply", {Conn.FileName, FirstAlias(Account), std::to_string(Kind), Recipient});
    };
    CoreServiceHooks().ProcessMailingListMessage = [this](TSMTPConnection& Conn, TAccountRecord& List,
                                                          const TShortString& Recipient) {
      RecordService("ProcessMailingListMessage", {Conn.FileName, FirstAlias(List), Recipient});
      return SlotResult("ProcessMailingListMessage", false);
    };
    CoreServiceHooks().ProcessListServerMessage = [this](TSMTPConnection& Conn, TAccountRecord& List,
                                                         const TShortString& Recipient) {
      RecordService("ProcessListServerMessage", {Conn.FileName, FirstAlias(List), Recipient});
      return SlotResult("ProcessListServerMessage", false);
    };
    CoreServiceHooks().ProcessCatalogMessage = [this](TSMTPConnection& Conn, TAccountRecord& Catalog,
                                                      const TShortString& Recipient) {
      RecordService("ProcessCatalogMessage", {Conn.FileName, FirstAlias(Catalog), Recipient});
      return int32_t{1};
    };
    CoreServiceHooks().EnqueueIncoming = [this](TSMTPConnection& Conn, bool Reset, const std::string& Recipients,
                                                bool Move) {
      RecordService("EnqueueIncoming", {Conn.FileName, Reset ? "1" : "0", Recipients, Move ? "1" : "0"});
      return SlotResult("EnqueueIncoming", false);
    };
    CoreServiceHooks().AppendToRemoveFile = [this](TSMTPConnection& Conn, const TShortString& Addresses) {
      RecordService("AppendToRemoveFile", {Conn.FileName, Conn.DeadAddressFile, Addresses});
      return SlotResult("AppendToRemoveFile", false);
    };
    CoreServiceHooks().DistributeListMessage = [this](TSMTPConnection& Conn, TAccountRecord& List,
                                                      const TShortString& Domain) {
      RecordService("DistributeListMessage", {Conn.FileName, FirstAlias(List), Domain});
    };
    CoreServiceHooks().ApplyAccountRules = [this](TSMTPConnection& Conn, const TAccountRecord& Account,
                                                  const TShortString& Domain, const TShortString& BypassFile,
                                                  int32_t Index) {
      RecordService("ApplyAccountRules",
                    {Conn.FileName, FirstAlias(Account), Domain, BypassFile, std::to_string(Index)});
      return SlotResult("ApplyAccountRules", true);
    };
    CoreServiceHooks().ModifyMessageHeaders = [this](TSMTPConnection& Conn, const std::string& Edits,
                                                     bool DeleteOldFirst) {
      RecordService("ModifyMessageHeaders", {Conn.FileName, Edits, DeleteOldFirst ? "1" : "0"});
      return SlotResult("ModifyMessageHeaders", false);
    };
    CoreServiceHooks().MatchFilterFile = [this](TSMTPConnection& Conn, const std::string& FileName) {
      RecordService("MatchFilterFile", {Conn.FileName, FileName});
      return SlotResult("MatchFilterFile", false);
    };
    CoreServiceHooks().MatchStoredCondition = [this](TSMTPConnection& Conn, uint8_t Kind, uint8_t Flags,
                                                     const std::string& Value) {
      RecordService("MatchStoredCondition", {Conn.FileName, std::to_string(Kind), std::to_string(Flags), Value});
      return SlotResult("MatchStoredCondition", false);
    };
    CoreServiceHooks().ExecuteFilterProgram = [this](TSMTPConnection& Conn, uint8_t Kind,
                                                     const TShortString& Command) {
      RecordService("ExecuteFilterProgram", {Conn.FileName, std::to_string(Kind), Command});
      return SlotResult("ExecuteFilterProgram", false);
    };
    CoreServiceHooks().ExpandAccountVariables = [this](TSMTPConnection& Conn, const TAccountRecord& Account,
                                                       const std::string& Text, std::string& Result) {
      RecordService("ExpandAccountVariables", {Conn.FileName, FirstAlias(Account), Text});
      Result = Text;
    };
    CoreServiceHooks().SplitRuleAction = [this](const std::string& Line, std::string& Value, uint8_t& Action,
                                                uint8_t& CurrentAction, std::string& Flags) {
      RecordService("SplitRuleAction", {Line});
      Value = Line;
      Action = CurrentAction;
      Flags.clear();
      return int32_t{1};
    };
    CoreServiceHooks().HasConditionSigns = [this](const std::string& Value) {
      RecordService("HasConditionSigns", {Value});
      return !Value.empty() && std::string("~!=<>").find(Value[0]) != std::string::npos;
    };
  }

 public:
  // ---- the mail queues ----
  // BuildQueueFileName puts Suffix in front of the name's last "." (nothing
  // at first) and makes no folder; CountTmpFiles answers the count set for
  // the folder (0 at first).
  void SetQueueFileSuffix(const std::string& Suffix) {
    std::lock_guard<std::mutex> Guard(FLock);
    FQueueFileSuffix = Suffix;
  }
  void SetTmpCount(const std::string& Folder, int32_t Count) {
    std::lock_guard<std::mutex> Guard(FLock);
    FTmpCounts[Folder] = Count;
  }

  // ---- dispatch, delivery, the incoming queue, the list threads, rules ----
  // Each of these slots is recorded in ServiceCalls() under its name (the
  // message file's name first where a record is passed, then the other
  // arguments as text); the Boolean ones answer the result set for their
  // name (True for ApplyAccountRules, False for the others at first),
  // ProcessCatalogMessage answers 1. ExpandAccountVariables gives the text
  // unexpanded; SplitRuleAction reads every line as a plain entry;
  // HasConditionSigns is True for a value whose first character is one of
  // "~!=<>".
  void SetSlotResult(const std::string& Name, bool Result) {
    std::lock_guard<std::mutex> Guard(FLock);
    FSlotResults[Name] = Result;
  }
};

}  // namespace qz::test
