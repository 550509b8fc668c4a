/*
 * Carries short messages both ways: queued files go out through a GSM modem or a URL request, and
 * messages stored on the modem become mails handed to the SMS rules. Execute repeats RunPass,
 * which polls the modem when that is due and then tries at most one queued file. The file's
 * extension holds its state: .tmp is queued, .tm$ is claimed, .bad is set aside, and a sent file
 * is deleted. A received text stays on the modem until its mail was handled. PollModem fills
 * FListing so that ProcessReceivedSMS can join the parts of long messages.
 */
#include "server/services/SMSGateway.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "base/Base64.h"
#include "base/DownloadUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/rules/RuleEngineUnit.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t SMSLogService = 21;
// An incomplete concatenated message is mailed this long (days) after its
// oldest part's stamp.
constexpr platform::TDateTime IncompleteSetAge = 1.0;

// The 8-bit reference concatenation element at the start of a header.
struct TConcat {
  uint8_t Reference = 0, Total = 0, Sequence = 0;
};

// Byte 0 is the element's identifier, 0 for an 8-bit reference; byte 1, its length, is skipped.
// The header 00 03 2A 03 02 gives Reference 42, Total 3 and Sequence 2. C may be filled even when
// the result is False, so use it only after True.
bool ConcatOf(const TGSMSMSClass& Msg, TConcat& C) {
  if (Msg.UDH.size() < 5 || Msg.UDH[0] != 0) return false;
  C.Reference = static_cast<uint8_t>(Msg.UDH[2]);
  C.Total = static_cast<uint8_t>(Msg.UDH[3]);
  C.Sequence = static_cast<uint8_t>(Msg.UDH[4]);
  // A part outside its own total is no part of a set: it goes by itself.
  return C.Total >= 1 && C.Sequence >= 1 && C.Sequence <= C.Total;
}

// True for an empty text as well, so SendQueuedSMS tests for an empty PDU on its own.
bool IsHex(const std::string& Text) {
  return std::all_of(Text.begin(), Text.end(), [](unsigned char C) { return std::isxdigit(C) != 0; });
}

std::string UpperHex(const std::string& Bytes) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : Bytes) {
    Out += Digits[C >> 4];
    Out += Digits[C & 15];
  }
  return Out;
}

// Line ends of a message text as CR LF.
std::string CRLFText(const std::string& Text) {
  std::string Out;
  for (size_t i = 0; i < Text.size(); ++i) {
    const char C = Text[i];
    if (C == '\r') {
      Out += "\r\n";
      if (i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
    } else if (C == '\n') {
      Out += "\r\n";
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find_first_of("\r\n")); }

// The address part of a sender text: inside its last "<...>", else all of it.
std::string AddressOf(const std::string& Sender) {
  const size_t Open = Sender.rfind('<');
  if (Open != std::string::npos) {
    const size_t Close = Sender.find('>', Open);
    if (Close != std::string::npos) return Sender.substr(Open + 1, Close - Open - 1);
  }
  return Sender;
}

// A dot in a folder name is no extension: "q.d/msg" becomes "q.d/msg.tm$", while "q/msg.tmp"
// becomes "q/msg.tm$".
std::string WithExtension(const std::string& FileName, const std::string& Extension) {
  const size_t Dot = FileName.rfind('.');
  const size_t Slash = FileName.rfind('/');
  if (Dot == std::string::npos || (Slash != std::string::npos && Dot < Slash)) return FileName + Extension;
  return FileName.substr(0, Dot) + Extension;
}

// Only Name is lowered, so Extension must be given in lower case. A name that is nothing but the
// extension does not match.
bool HasExtension(const std::string& Name, const std::string& Extension) {
  return Name.size() > Extension.size() &&
         platform::LowerCase(Name.substr(Name.size() - Extension.size())) == Extension;
}

// The "%name%" fields of a URL template filled in one pass: a value put in
// is never read again as a field.
std::string FillTemplate(const std::string& Template, const std::map<std::string, std::string>& Fields) {
  std::string Out;
  size_t i = 0;
  while (i < Template.size()) {
    if (Template[i] == '%') {
      bool Found = false;
      for (const auto& [Name, Value] : Fields)
        if (Template.compare(i, Name.size(), Name) == 0) {
          Out += Value;
          i += Name.size();
          Found = true;
          break;
        }
      // A "%" that starts no known field is copied as it stands, so an escape such as "%20" in the
      // template survives.
      if (Found) continue;
    }
    Out += Template[i++];
  }
  return Out;
}

}  // namespace

TSMSGateway::TSMSGateway(uint8_t Type, const TShortString& Reserved, const TShortString& DeviceOrURL,
                         const TShortString& SMSC, const TShortString& PIN, const TShortString& SenderFormat,
                         const std::string& QueueFolder, std::unique_ptr<platform::TEvent> Event)
    : GatewayType(Type),
      Reserved(ShortStr(Reserved)),
      DeviceOrURL(ShortStr(DeviceOrURL)),
      SMSC(ShortStr(SMSC)),
      PIN(ShortStr(PIN)),
      SenderFormat(ShortStr(SenderFormat)),
      FQueueFolder(QueueFolder),
      FEvent(std::move(Event)) {
  // File paths are built as FQueueFolder + Name, which needs the closing slash.
  if (!FQueueFolder.empty() && FQueueFolder.back() != '/') FQueueFolder += '/';
  if (!FEvent) FEvent = std::make_unique<platform::TEvent>(false, false);
  // Device exists for the modem type alone; code that uses it must test GatewayType, or the
  // pointer, first.
  if (GatewayType == SMSGatewayModem) {
    Device = std::make_unique<TGSMDevice>();
    Device->Timeout = SMSModemTimeout;
  }
}

// The order matters: Terminate ends the loop, the event cuts short a wait in Execute, and WaitFor
// lets the running pass finish. Only then may the device be closed, since it must not be used by
// two threads.
TSMSGateway::~TSMSGateway() {
  Terminate();
  FEvent->SetEvent();
  WaitFor();
  if (Device) Device->Close();
}

void TSMSGateway::SMSLog(const std::string& Text) {
  if (!ServerConfig.SMSLog) return;
  WriteLog(0, SMSLogService, "SYSTEM", ShortStr(Trim(Text)), 2);
}

// Device->Port doubles as the mark that set-up was already tried for this device, whether or not
// it worked. PollModem clears it to force a fresh close, open and dialogue here. PIN and SMSC must
// be set before Initialize, which uses them.
bool TSMSGateway::EnsureDevice() {
  if (GatewayType != SMSGatewayModem) return true;
  if (Device->Port == DeviceOrURL) return true;
  Device->Close();
  Device->Port = DeviceOrURL;
  Device->PIN = PIN;
  Device->SMSC = SMSC;
  Device->Open();
  Device->Initialize();
  return Device->SelectService();
}

// Moves the name to the end of the list and keeps it there once, so the file that failed last is
// tried last. Names carry the .tmp extension, as TakeQueuedSMS compares them with the queue's
// listing.
void TSMSGateway::Defer(const std::string& BareName) {
  FDeferred.erase(std::remove(FDeferred.begin(), FDeferred.end(), BareName), FDeferred.end());
  FDeferred.push_back(BareName);
}

// SMS.FileName changes only when the rename worked, so it keeps naming the file where it really
// is.
bool TSMSGateway::Rename(TSMSStruct& SMS, const std::string& Extension) {
  const std::string Target = WithExtension(SMS.FileName, Extension);
  std::error_code Error;
  fs::rename(SMS.FileName, Target, Error);
  if (Error) return false;
  SMS.FileName = Target;
  return true;
}

// Files are tried in name order, deferred ones last. With a, b, c queued and a deferred, the order
// is b, c, a. With Claim the file is renamed to .tm$ before it is read, which takes it out of
// later listings; without Claim it stays queued under its name. False means that no file could be
// taken.
bool TSMSGateway::TakeQueuedSMS(TSMSStruct& SMS, bool Claim) {
  std::vector<std::string> Names;
  std::error_code Error;
  for (fs::directory_iterator It(FQueueFolder, Error), End; !Error && It != End; It.increment(Error)) {
    std::error_code TypeError;
    if (!It->is_regular_file(TypeError)) continue;
    const std::string Name = It->path().filename().string();
    if (HasExtension(Name, ".tmp")) Names.push_back(Name);
  }
  // The binary search below needs the names sorted.
  std::sort(Names.begin(), Names.end());
  // Deferred names that are gone are forgotten; those still queued go last,
  // in the order they failed.
  std::vector<std::string> Deferred;
  for (const std::string& Name : FDeferred)
    if (std::binary_search(Names.begin(), Names.end(), Name)) Deferred.push_back(Name);
  FDeferred = Deferred;
  std::vector<std::string> Order;
  for (const std::string& Name : Names)
    if (std::find(Deferred.begin(), Deferred.end(), Name) == Deferred.end()) Order.push_back(Name);
  Order.insert(Order.end(), Deferred.begin(), Deferred.end());

  for (const std::string& Name : Order) {
    SMS = TSMSStruct();
    SMS.FileName = FQueueFolder + Name;
    // A failed rename means the file is not ours to send, for instance because it has gone since
    // the listing.
    if (Claim && !Rename(SMS, ".tm$")) continue;
    std::ifstream In(SMS.FileName, std::ios::binary);
    if (!In) {
      // Unreadable for now: back in the queue, behind the others.
      if (Claim) Rename(SMS, ".tmp");
      Defer(Name);
      continue;
    }
    std::string Line;
    // The first line is the number, the second the PDU. A file without a second line gives an
    // empty PDU, which SendQueuedSMS sets aside as bad.
    if (std::getline(In, Line)) SMS.Number = Trim(Line);
    if (std::getline(In, Line)) SMS.PDU = Trim(Line);
    SMSLog("Get " + SMS.PDU + " " + SMS.FileName);
    return true;
  }
  return false;
}

// True means the file needs no retry: it was sent, or its PDU is unusable and was set aside. False
// means it is back in the queue behind the others, and RunPass then holds off the next attempt.
bool TSMSGateway::SendQueuedSMS(TSMSStruct& SMS) {
  // Taken before any rename: the claimed "x.tm$" is known to the deferred list as "x.tmp".
  const std::string BareName = fs::path(WithExtension(SMS.FileName, ".tmp")).filename().string();
  TGSMSMSClass Msg;
  if (SMS.PDU.empty() || SMS.PDU.size() % 2 != 0 || !IsHex(SMS.PDU) || !Msg.Decode(SMS.PDU)) {
    // Sending it again would fail again: set aside for a look by hand.
    Rename(SMS, ".bad");
    SMSLog("Bad PDU " + SMS.PDU + " " + fs::path(SMS.FileName).filename().string());
    return true;
  }
  // The result is not needed here: what counts is whether the send itself succeeds, and a failed
  // one puts the file back.
  EnsureDevice();
  bool Sent;
  if (GatewayType == SMSGatewayModem) {
    TGSMSMSClass Out;
    Sent = Device->SendPDU(Out, SMS.PDU);
  } else {
    Sent = SendViaHTTP(SMS);
  }
  if (Sent) {
    SMSLog("Sent " + SMS.PDU + " " + BareName);
    std::error_code Error;
    fs::remove(SMS.FileName, Error);
    FDeferred.erase(std::remove(FDeferred.begin(), FDeferred.end(), BareName), FDeferred.end());
    return true;
  }
  Rename(SMS, ".tmp");
  Defer(BareName);
  return false;
}

// SendQueuedSMS has already decoded this PDU once, so the result of Decode is not tested again.
// Success is that of the download; the text of the answer is not looked at.
bool TSMSGateway::SendViaHTTP(TSMSStruct& SMS) {
  TGSMSMSClass Msg;
  Msg.Decode(SMS.PDU);
  // Bit 2 of the DCS marks 8-bit data: DCS 4 goes out as Base64 with "%binary%" 1, while DCS 0 and
  // 8 go out as UTF-8 text with 0.
  const bool Binary = (Msg.DCS & 4) != 0;
  const std::string Data = Binary ? Base64Encode(Msg.Text) : Msg.Text;
  const std::string URL = FillTemplate(DeviceOrURL, {{"%number%", URLEncodeText(Msg.Number)},
                                                     {"%data%", URLEncodeText(Data)},
                                                     {"%udh%", URLEncodeText(Base64Encode(Msg.UDH))},
                                                     {"%binary%", Binary ? "1" : "0"},
                                                     {"%pid%", std::to_string(Msg.PID)},
                                                     {"%dcs%", std::to_string(Msg.DCS)}});
  TDownloadURLInfo Info;
  std::string Answer;
  DownloadURLToString(URL, false, "", "", 0, "", &Info, true, Answer);
  return Info.Success;
}

bool TSMSGateway::PollModem() {
  EnsureDevice();
  if (GatewayType != SMSGatewayModem) return true;
  TStringArray Items;
  if (!Device->ListMessages(Items, false)) {
    // The first empty reply in a row of failed listings raises ErrorCount to 1 and is let pass;
    // the second makes it 2 and clears Port, so the next EnsureDevice sets the modem up again. A
    // listing that fails with some reply does not count.
    if (Device->ReplyEmpty && ++ErrorCount > 1) {
      Device->Port.clear();
      ErrorCount = 0;
      SMSLog("Device will be reinitialized");
    }
    return false;
  }
  ErrorCount = 0;
  FListing.clear();
  for (const std::string& Item : Items) {
    // The index follows the last semicolon, as in "0791...;12", which gives index 12.
    const size_t Semi = Item.rfind(';');
    if (Semi == std::string::npos) continue;
    TListed L;
    L.PDU = Item.substr(0, Semi);
    L.Index = std::atoi(Item.c_str() + Semi + 1);
    L.Decoded = L.Msg.Decode(L.PDU);
    FListing.push_back(std::move(L));
  }
  // FListing must stay whole through the loop, even for messages already deleted. With parts 1 and
  // 2 at indexes 5 and 6, handling 5 mails both; when 6 comes up, part 1 is still found at 5, and
  // 6 is passed over.
  const std::vector<TListed> Listing = FListing;
  for (const TListed& L : Listing) ProcessReceivedSMS(L.PDU, L.Index);
  FListing.clear();
  return true;
}

void TSMSGateway::ProcessReceivedSMS(const std::string& PDU, int32_t Index) {
  TGSMSMSClass Msg;
  const bool Decoded = Msg.Decode(PDU);
  std::string Number, Text;
  platform::TDateTime Stamp = 0;
  std::vector<int32_t> Indexes;  // what goes from the modem once the mail is handled
  TConcat Part;
  if (Decoded && ConcatOf(Msg, Part)) {
    // The set's parts by sequence: this message, then the listing's others
    // (the first listed for each sequence).
    std::vector<const TGSMSMSClass*> Parts(Part.Total + 1, nullptr);
    std::vector<int32_t> PartIndex(Part.Total + 1, -1);
    Parts[Part.Sequence] = &Msg;
    PartIndex[Part.Sequence] = Index;
    for (const TListed& L : FListing) {
      TConcat Other;
      if (L.Index == Index || !L.Decoded || !ConcatOf(L.Msg, Other)) continue;
      // The reference is a single byte and comes round again, so sender and total must agree too.
      if (L.Msg.Number != Msg.Number || Other.Reference != Part.Reference || Other.Total != Part.Total) continue;
      if (Parts[Other.Sequence] == nullptr) {
        Parts[Other.Sequence] = &L.Msg;
        PartIndex[Other.Sequence] = L.Index;
      }
    }
    // The set is handled once, by its lowest part present.
    int32_t First = 1;
    while (Parts[First] == nullptr) ++First;
    if (PartIndex[First] != Index) return;
    bool Complete = true;
    platform::TDateTime Oldest = Msg.TimeStamp;
    for (int32_t s = 1; s <= Part.Total; ++s) {
      if (Parts[s] == nullptr) {
        Complete = false;
        continue;
      }
      Oldest = std::min(Oldest, Parts[s]->TimeStamp);
    }
    // A set whose oldest part is 0.5 days old waits for a later poll; at 1.25 days it is mailed
    // with the parts present, joined without a mark for the gap.
    if (!Complete && platform::Now() - Oldest < IncompleteSetAge) return;  // the rest may still come
    for (int32_t s = 1; s <= Part.Total; ++s) {
      if (Parts[s] == nullptr) continue;
      Text += Parts[s]->Text;
      // The message itself goes last, after its other parts.
      if (s != Part.Sequence) Indexes.push_back(PartIndex[s]);
    }
    Indexes.push_back(Index);
    Number = Msg.Number;
    Stamp = Parts[First]->TimeStamp;
  } else if (Decoded) {
    Number = Msg.Number;
    Text = Msg.Text;
    Stamp = Msg.TimeStamp;
    Indexes.push_back(Index);
  } else {
    // Nothing to read it by: the mail carries the PDU itself.
    Text = IsHex(PDU) ? platform::UpperCase(PDU) : UpperHex(PDU);
    Indexes.push_back(Index);
  }
  SMSLog("Received " + std::to_string(Index) + " " + Number + " " + Text);
  // An empty text makes no mail and goes straight on to deletion.
  if (!Text.empty() && !MailReceived(Number, Text, Stamp)) return;  // stays on the modem for a later poll
  if (GatewayType == SMSGatewayModem)
    for (int32_t I : Indexes) Device->DeleteMessage(I);
}

// A plain number, with or without a leading "+", is returned unchanged. From others only ASCII
// letters, digits, ".", "-" and "_" are kept, so line ends and angle brackets cannot reach the
// mail's sender: "My Shop" becomes "MyShop". A lone "+" or an empty number becomes "unknown".
// Changed serves the log.
std::string TSMSGateway::CleanSenderNumber(const std::string& Number, bool& Changed) {
  Changed = false;
  const bool Plain = !Number.empty() && std::all_of(Number.begin() + (Number[0] == '+' ? 1 : 0), Number.end(),
                                                     [](unsigned char C) { return std::isdigit(C) != 0; });
  if (Plain && Number != "+") return Number;
  std::string Out;
  for (unsigned char C : Number)
    if (std::isalnum(C) != 0 && C < 0x80) Out += static_cast<char>(C);
    else if (C == '.' || C == '-' || C == '_') Out += static_cast<char>(C);
  Changed = Out != Number || Out.empty();
  return Out.empty() ? "unknown" : Out;
}

// "%s" is the only field allowed. Any other "%", a doubled or trailing one included, drops the
// whole format for the default: "Phone %s" with 123 gives "Phone 123", but "100% %s" gives "123
// <123>".
std::string TSMSGateway::FormatSender(const std::string& Format, const std::string& Number) {
  const std::string Default = Number + " <" + Number + ">";
  if (Format.empty()) return Default;
  std::string Out;
  for (size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] != '%') {
      Out += Format[i];
      continue;
    }
    if (i + 1 >= Format.size() || Format[i + 1] != 's') return Default;
    Out += Number;
    ++i;
  }
  return Out;
}

// False keeps the message on the modem, so it is returned for an unreadable rule file, a mail file
// that could not be made or written, and an exception from the rules. The temporary mail file is
// removed on each way out once it was written to.
bool TSMSGateway::MailReceived(const std::string& Number, const std::string& Text, platform::TDateTime Stamp) {
  bool Changed = false;
  const std::string Clean = CleanSenderNumber(Number, Changed);
  if (Changed) SMSLog("Sender " + Clean + " cleaned");
  const std::string Sender = FormatSender(SenderFormat, Clean);

  // A rule file that is there but cannot be read is no empty rule file.
  const std::string RuleFile = ConfigPath + "smsrules.dat";
  std::error_code Error;
  if (fs::exists(RuleFile, Error)) {
    const int Fd = ::open(RuleFile.c_str(), O_RDONLY);
    char Byte;
    // Reading 0 bytes is fine, since an empty rule file is readable; only a failed open or read
    // counts.
    const bool Readable = Fd >= 0 && ::read(Fd, &Byte, 1) >= 0;
    if (Fd >= 0) ::close(Fd);
    if (!Readable) {
      SMSLog("Rules " + RuleFile + " cannot be read");
      return false;
    }
  }

  TShortString FileName;
  ClaimUniqueFileName(ServerConfig.TempPath, ".tmp", FileName);
  if (FileName.empty()) return false;
  std::string Mail;
  // The header gets just the first line of the text, as a line break would end it early. A zero
  // stamp, as for an undecoded PDU, is passed as no date.
  WriteMessageHeaders(Mail, Sender, "", FirstLine(Text), nullptr, false, false, true,
                      Stamp != 0 ? std::optional<platform::TDateTime>(Stamp) : std::nullopt);
  Mail += "\r\n" + CRLFText(Text);
  {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Mail;
    if (!Out.flush()) {
      Out.close();
      fs::remove(FileName, Error);
      return false;
    }
  }
  bool Handled = true;
  try {
    TSMTPConnection Conn;
    Conn.FileName = FileName;
    Conn.MailFrom = ShortStr("<" + AddressOf(Sender) + ">");
    NewSessionID(Conn.SessionID);
    ApplyRuleFile(Conn, RuleFile, "", nullptr);
  } catch (...) {
    Handled = false;
  }
  fs::remove(FileName, Error);
  return Handled;
}

// Puts back files that an earlier run claimed but did not finish. It must run before the loop
// claims anything, or it would requeue a file being sent.
void TSMSGateway::RestoreClaimedFiles() {
  std::error_code Error;
  for (fs::directory_iterator It(FQueueFolder, Error), End; !Error && It != End; It.increment(Error)) {
    const std::string Name = It->path().filename().string();
    if (!HasExtension(Name, ".tm$")) continue;
    std::error_code RenameError;
    fs::rename(It->path(), WithExtension(It->path().string(), ".tmp"), RenameError);
  }
}

// Returns the milliseconds to wait, with 0 meaning that another pass should follow at once because
// a file was dealt with. After a failed send the queue rests for SMSRetryInterval unless a wake
// comes first.
uint32_t TSMSGateway::RunPass(bool Woken) {
  if (!FPolled || platform::GetTickCount64() - FLastPoll > SMSPollInterval) {
    PollModem();
    FPolled = true;
    // Taken after the poll, so that a slow modem does not use up the interval.
    FLastPoll = platform::GetTickCount64();
  }
  if (!Terminated() &&
      (Woken || !FRetryPending || platform::GetTickCount64() - FFailedAt >= SMSRetryInterval)) {
    TSMSStruct SMS;
    if (!TakeQueuedSMS(SMS, true)) {
      FRetryPending = false;
    } else if (SendQueuedSMS(SMS)) {
      return 0;
    } else {
      FRetryPending = true;
      FFailedAt = platform::GetTickCount64();
    }
  }
  // Until the next poll is due, so that messages keep arriving while
  // nothing is queued.
  const uint64_t Elapsed = platform::GetTickCount64() - FLastPoll;
  // The extra 1 is there because the poll test asks for more than the interval: were it 10000 with
  // 4000 elapsed, the wait would be 6001. An overdue poll gives 1, as 0 would mean another pass at
  // once.
  return static_cast<uint32_t>(Elapsed > SMSPollInterval ? 1 : SMSPollInterval - Elapsed + 1);
}

void TSMSGateway::Execute() {
  RestoreClaimedFiles();
  // A wake lasts while files go: the queue is worked off, failed files included.
  bool Woken = false;
  while (!Terminated()) {
    try {
      const uint32_t Wait = RunPass(Woken);
      // Skipping the wait leaves Woken as it is, so a wake carries over from one sent file to the
      // next.
      if (Wait == 0 || Terminated()) continue;
      Woken = FEvent->WaitFor(static_cast<platform::DWORD>(Wait)) == platform::TWaitResult::wrSignaled;
      FEvent->ResetEvent();
    } catch (...) {
      // One pass failed; the next starts afresh.
    }
  }
}

}  // namespace qz
