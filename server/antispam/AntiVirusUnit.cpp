// The antivirus check of a message: its items scanned by the blocked types,
// the engine plug-ins and the external scanners; copies, cleaning and virus
// reports of an infected message.
#include "server/antispam/AntiVirusUnit.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <atomic>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/FileUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"
#include "base/DateUnit.h"
#include "server/antispam/AVPluginUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/AddressListUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MessageHeaderUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

namespace fs = std::filesystem;

constexpr const char* kScanFailed = "Scan Failed";
constexpr const char* kUnknownVirus = "Unknown Virus";
constexpr const char* kReportTitle = "Warning: antivirus system report";

// Guards the two lists below; the time limit is a single value and is atomic instead.
std::mutex GSettingsLock;
std::vector<TAVScanner> GScanners;
std::vector<std::string> GBlockedExtensions;
// In milliseconds: one hour until SetScannerTimeLimit changes it.
std::atomic<uint32_t> GScannerTimeLimit{3600000};

uint32_t ThreadId() { return platform::GetCurrentThreadId(); }

std::string Lower(std::string S) {
  for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

std::string TrimText(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// The decimal integer of S (blanks around allowed); Fallback when it is not one.
int64_t ToInt(const std::string& S, int64_t Fallback) {
  const std::string T = TrimText(S);
  size_t I = 0;
  bool Negative = false;
  if (I < T.size() && (T[I] == '-' || T[I] == '+')) Negative = T[I++] == '-';
  // A lone sign or an empty text is no number. At most 12 digits are accepted, which keeps V far
  // from overflow and lets the timeout parser multiply it by 1000.
  if (I >= T.size() || T.size() - I > 12) return Fallback;
  int64_t V = 0;
  for (; I < T.size(); ++I) {
    if (!std::isdigit(static_cast<unsigned char>(T[I]))) return Fallback;
    V = V * 10 + (T[I] - '0');
  }
  return Negative ? -V : V;
}

// Whether Code is Item: the decimal code itself or a range "a-b" holding it.
bool ItemMatches(const std::string& Item, int64_t Code) {
  if (Item.empty()) return false;
  // The text comparison comes first, so "-1" matches the code -1 before its dash could be taken
  // for a range. A range includes both ends: "2-5" holds 2 and 5.
  if (Item == std::to_string(Code)) return true;
  const size_t Dash = Item.find('-');
  if (Dash == std::string::npos) return false;
  const int64_t Low = ToInt(Item.substr(0, Dash), -1);
  const int64_t High = ToInt(Item.substr(Dash + 1), -1);
  return Low <= Code && Code <= High;
}

// Header values taken into a report: no CR, LF or other controls.
std::string OneLine(const std::string& S) {
  std::string R;
  for (char C : S)
    if (static_cast<unsigned char>(C) >= 0x20 && C != 0x7F) R += C;
  return R;
}

void LogService4(TSMTPConnection* Conn, const std::string& Text, uint8_t Level) {
  // The line is filed under the client's IP, or under SYSTEM when there is no connection or its IP
  // is unknown.
  TShortString Account = "SYSTEM";
  if (Conn != nullptr) {
    TShortString IP;
    GetRemoteIP(*Conn, IP);
    if (!IP.empty()) Account = IP;
  }
  WriteLog(ThreadId(), 4, Account, Text, Level);
}

// ", session 'sender' 'first recipient' count" of the antivirus log lines.
std::string SessionPart(TSMTPConnection* Conn) {
  if (Conn == nullptr) return std::string();
  // Without a ";" the position is npos and substr takes the whole list, which is then a single
  // recipient.
  const size_t Semi = Conn->Recipients.find(';');
  const std::string First = TrimText(Conn->Recipients.substr(0, Semi));
  return ", " + Conn->SessionID + " '" + Conn->MailFrom + "' '" + First + "' " +
         std::to_string(Conn->RecipientCount);
}

std::string SizeKB(int32_t Size) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof Buffer, "%.2f", Size / 1024.0);
  return Buffer;
}

int64_t FileSizeOf(const std::string& FileName) {
  const TFileStamp Stamp = FileStampOf(FileName);
  // -1 stands for a missing or non-regular file, so that callers can tell it from an empty one.
  return Stamp.Regular ? Stamp.Size : -1;
}

bool EnginesOn() {
  // An engine counts as on at the value 1 alone; other non-zero values do not switch it on.
  return ServerConfig.AVEngineEnabled && (ServerConfig.AVAvastEnabled == 1 || ServerConfig.AVSymantecEnabled == 1 ||
                                          ServerConfig.AVAVGEnabled == 1 || ServerConfig.AVDKAVEnabled == 1);
}
bool ScannersOn() { return !ServerConfig.AVExternalOff && !AVScanners().empty(); }

// Every item of a ";"-list, trimmed, empty ones skipped.
std::vector<std::string> ListItems(const std::string& List) {
  std::vector<std::string> Items;
  size_t Start = 0;
  // The last item ends at the list's size and moves Start one beyond it, which ends the loop. An
  // empty list makes one pass and gives no items.
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Item = TrimText(List.substr(Start, End - Start));
    if (!Item.empty()) Items.push_back(Item);
    Start = End + 1;
  }
  return Items;
}

std::string Join(const std::vector<std::string>& Items) {
  std::string R;
  for (const auto& Item : Items) R += (R.empty() ? "" : ";") + Item;
  return R;
}

// A connection made from the message's headers: sender from "From: ",
// recipients from "To: " (each address of it).
std::unique_ptr<TSMTPConnection> MessageConnection(const TShortString& FileName) {
  auto Conn = std::make_unique<TSMTPConnection>();
  Conn->FileName = FileName;
  Conn->MailFrom = ExtractAddress(GetFileHeader(FileName, "From: "), false, true, false);
  std::vector<std::string> To;
  std::string Rest = GetFileHeader(FileName, "To: ");
  size_t Start = 0;
  while (Start <= Rest.size()) {
    size_t End = Rest.find(',', Start);
    if (End == std::string::npos) End = Rest.size();
    const std::string Address = ExtractLongAddress(Rest.substr(Start, End - Start), false, true, false);
    // Drops empty results and a bare "<>", so RecipientCount matches the addresses in Recipients.
    if (Address.size() > 2) To.push_back(Address);
    Start = End + 1;
  }
  Conn->Recipients = Join(To);
  Conn->RecipientCount = static_cast<uint16_t>(To.size());
  NewSessionID(Conn->SessionID);
  return Conn;
}

// Makes a folder of its own in the delivery's temporary folder
// (DeliveryTempFolder): a name that exists already (another check, another
// process) is drawn again. '' when none was made. The folder is a work
// folder of the calling thread's delivery (announced with its "/" once made,
// before anything is extracted into it), so the recovery of a killed
// delivery removes it with what it holds.
TShortString MakeCheckFolder() {
  TShortString Name;
  if (!ClaimUniqueFolderName(DeliveryTempFolder(), "", Name)) return TShortString();
  NoteDeliveryWorkFile(Name + "/");
  return Name + "/";
}

// The item's file and repaired copy go; the folder goes with what is left in it.
void RemoveCheckFiles(TObjectCollection& Items, const TShortString& Folder) {
  for (int32_t I = 0; I < Items.Count(); ++I) {
    auto* Item = dynamic_cast<TAttachmentObject*>(Items.Get(I));
    if (Item == nullptr) continue;
    // Extracted == 1 marks an item with a file of its own made for the check; the paths of other
    // items are left alone.
    if (Item->Extracted == 1) DeleteFileU(Item->Path, false);
    // The repaired copy was claimed as a delivery temporary file and need not lie in Folder, so
    // removing the folder would not be sure to reach it.
    if (Item->Repaired && !Item->RepairedFile.empty()) DeleteFileU(Item->RepairedFile, false);
  }
  if (!Folder.empty()) {
    // The error_code form does not throw on a file system error: a folder that cannot be removed
    // must not change the verdict already reached.
    std::error_code Ignored;
    fs::remove_all(Folder, Ignored);
  }
}

// Whether every virus the scan found can be removed (no item has Status 1).
bool AllRemovable(TObjectCollection& Items) {
  // ScanAttachments sets Status 2 on an infected item that can be taken out or replaced, and
  // Status 1 on one that cannot.
  for (int32_t I = 0; I < Items.Count(); ++I) {
    const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
    if (Item != nullptr && Item->Status == 1) return false;
  }
  return true;
}

// A template line in a message body: a leading "." is doubled.
std::string DotLine(const std::string& Line) { return !Line.empty() && Line[0] == '.' ? "." + Line : Line; }

std::vector<std::string> TextLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    // getline splits at LF, so the CR of a CRLF is still on the line. Writers add their own "\r\n"
    // and would double it.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
  }
  return Lines;
}

std::string FileText(const std::string& FileName, bool& Found) {
  std::ifstream In(FileName, std::ios::binary);
  // Found separates a missing file from an empty one, as both give an empty text.
  Found = static_cast<bool>(In);
  if (!Found) return std::string();
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

}  // namespace

// ---- settings ----

void SetAVScanners(const std::vector<TAVScanner>& Scanners) {
  std::lock_guard<std::mutex> Guard(GSettingsLock);
  GScanners = Scanners;
}
// Returns a copy, so a scan under way keeps its list when the settings are replaced meanwhile, and
// no scanner runs while the lock is held.
std::vector<TAVScanner> AVScanners() {
  std::lock_guard<std::mutex> Guard(GSettingsLock);
  return GScanners;
}
void SetBlockedExtensions(const std::vector<std::string>& Extensions) {
  std::lock_guard<std::mutex> Guard(GSettingsLock);
  GBlockedExtensions = Extensions;
}
std::vector<std::string> BlockedExtensions() {
  std::lock_guard<std::mutex> Guard(GSettingsLock);
  return GBlockedExtensions;
}
// Takes effect with the next parse of exit codes; a scanner already running keeps the timeout it
// was started with.
void SetScannerTimeLimit(uint32_t Ms) { GScannerTimeLimit.store(Ms); }
uint32_t ScannerTimeLimit() { return GScannerTimeLimit.load(); }

// ---- exit codes ----

TScannerExitCodes ParseScannerExitCodes(const std::string& ExitCodes) {
  // Splits the setting into infected codes, error codes and a timeout. "1,2-5;timeout=60;error=9"
  // gives Infected "1" and "2-5", a Timeout of 60000 ms and Failed "9".
  TScannerExitCodes Codes;
  // The added ";" closes the last item. An empty setting becomes one empty item, which leaves
  // OnlyZero set further down.
  std::string Text = TrimText(Lower(ExitCodes)) + ";";
  for (char& C : Text)
    if (C == ',') C = ';';
  const uint32_t Limit = ScannerTimeLimit();
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find(';', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Item = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Item.rfind("timeout=", 0) == 0) {
      const int64_t Seconds = ToInt(Item.substr(8), -1);
      if (Seconds >= 0) {
        const uint64_t Ms = static_cast<uint64_t>(Seconds) * 1000;
        // 0 seconds asks for no limit and so gets the longest wait allowed. With a limit of one
        // hour, "timeout=0" and "timeout=7200" both give 3600000 ms and set Capped, which the
        // caller logs.
        Codes.Capped = Seconds == 0 || Ms > Limit;
        Codes.Timeout = Codes.Capped ? Limit : static_cast<uint32_t>(Ms);
        continue;
      }
    }
    if (Item.rfind("error=", 0) == 0) {
      if (Item.size() > 6) Codes.Failed.push_back(Item.substr(6));
      continue;
    }
    Codes.Infected.push_back(Item);
  }
  // Also holds down the timeout the codes start with when the setting names none; Capped stays
  // unset then, so nothing is logged.
  if (Codes.Timeout > Limit) Codes.Timeout = Limit;
  // When no infected code is listed, 0 is the one clean code and the others mean infected.
  Codes.OnlyZero = true;
  for (const auto& Item : Codes.Infected)
    if (!Item.empty()) Codes.OnlyZero = false;
  return Codes;
}

// Error codes are tested first and win over both other readings. With just "error=2", 2 is Failed,
// 0 Clean and 1 Infected. With "1" listed as infected, 1 is Infected and an unlisted 3 is Clean.
TScanOutcome ClassifyExitCode(const TScannerExitCodes& Codes, int64_t ExitCode) {
  for (const auto& Item : Codes.Failed)
    if (ItemMatches(Item, ExitCode)) return TScanOutcome::Failed;
  if (Codes.OnlyZero) return ExitCode == 0 ? TScanOutcome::Clean : TScanOutcome::Infected;
  for (const auto& Item : Codes.Infected)
    if (ItemMatches(Item, ExitCode)) return TScanOutcome::Infected;
  return TScanOutcome::Clean;
}

// ---- scanners ----

bool RunExternalScanner(uint8_t LogService, const TAVScanner& Scanner, const std::string& FileName,
                        std::string& VirusName, bool& Failed) {
  // Three outcomes share two values: true is clean, false with Failed set means that the file was
  // not judged, and false without it is a finding with VirusName filled.
  Failed = false;
  VirusName.clear();
  auto Fail = [&](const std::string& Cause) {
    Failed = true;
    WriteLog(ThreadId(), LogService, "SYSTEM", "Antivirus - " + std::string(kScanFailed) + " '" + FileName + "': " + Cause,
             1);
    return false;
  };
  if (Scanner.Kind == 1 || Scanner.Kind == 2) {
    if (Scanner.Function == nullptr) return Fail("no scanner function");
    char Name[AVScanNameSize];
    // Zeroed so that a function which reports a virus but writes no name leaves an empty one,
    // replaced below by the unknown name.
    std::memset(Name, 0, sizeof Name);
    int32_t Status = 0;
    int32_t Result = -1;
    // An exception from a scanner function becomes a failed scan of this file instead of ending
    // the whole check.
    try {
      Result = Scanner.Function(FileName.c_str(), Scanner.UserData, &Status, Name);
    } catch (...) {
      return Fail("the scanner function failed");
    }
    if (Result != 0) return Fail("the scanner function answered " + std::to_string(Result));
    // The lowest bit of Status alone says infected; the function's return value just tells whether
    // the call worked.
    if ((Status & 1) == 0) return true;
    // strnlen stops at the end of the buffer should the function fill it without a closing zero.
    VirusName.assign(Name, strnlen(Name, sizeof Name));
    if (VirusName.empty()) VirusName = kUnknownVirus;
    return false;
  }
  if (Scanner.Kind != 0) return Fail("unknown scanner kind " + std::to_string(Scanner.Kind));

  const TScannerExitCodes Codes = ParseScannerExitCodes(Scanner.ExitCodes);
  if (Codes.Capped)
    WriteLog(ThreadId(), LogService, "SYSTEM",
             "Antivirus - Scanner wait limited to " + std::to_string(Codes.Timeout) + " ms", 1);
  // The run-as part belongs to the scanner's own text, never to the file name.
  std::string Command = Scanner.Program + " " + Scanner.Arguments;
  std::string RunAs;
  // The first "|" splits the text: the program "scan" with the arguments "%s|user" gives the
  // command "scan %s" and the run-as part "user".
  const size_t Bar = Command.find('|');
  if (Bar != std::string::npos) {
    RunAs = Command.substr(Bar + 1);
    Command.erase(Bar);
  }
  // The name goes between double quotes into a text that is split into arguments afterwards. A
  // quote inside it would end the argument early, and the rest of the name would be taken for
  // further arguments.
  if (FileName.find('"') != std::string::npos || FileName.find('\r') != std::string::npos ||
      FileName.find('\n') != std::string::npos)
    return Fail("the file name cannot be passed");
  const std::string Quoted = "\"" + FileName + "\"";
  bool Replaced = false;
  for (size_t Pos = 0; (Pos = Command.find('%', Pos)) != std::string::npos;) {
    if (Pos + 1 < Command.size() && (Command[Pos + 1] == 's' || Command[Pos + 1] == 'S')) {
      Command.replace(Pos, 2, Quoted);
      // Goes on behind the inserted name, so that a "%s" within the file name is not replaced in
      // its turn.
      Pos += Quoted.size();
      Replaced = true;
    } else {
      ++Pos;
    }
  }
  // A command without a placeholder gets the file as its last argument.
  if (!Replaced) Command += " " + Quoted;
  WriteLog(ThreadId(), LogService, "SYSTEM", "Antivirus - Checking '" + FileName + "'", 1);
  // Taken before the run for scanners that show a finding by changing or removing the file.
  const int64_t SizeBefore = FileSizeOf(FileName);
  TProgramRun Run;
  const bool Ended = RunProgramArgs(platform::SplitCommandLine(Command), RunAs, Codes.Timeout, false, 0, Run);
  // Whether the program started is asked first, since the other fields describe a run that must
  // have taken place.
  if (!Run.Started) return Fail("the program did not start");
  if (!Ended) return Fail(Run.TimedOut ? "the program timed out" : "the program was ended");
  // A crash or a kill says nothing about the file, whatever its exit code
  // would read as.
  if (Run.Signal != 0) return Fail("the program was ended by signal " + std::to_string(Run.Signal));
  bool Clean;
  if (Scanner.DetectByChange) {
    // A file deleted by the scanner has size -1 afterwards and so counts as infected. The test of
    // SizeBefore is needed because a file that was unreadable both times would compare as
    // unchanged.
    Clean = SizeBefore >= 0 && FileSizeOf(FileName) == SizeBefore;
  } else {
    const TScanOutcome Outcome = ClassifyExitCode(Codes, Run.ExitCode);
    if (Outcome == TScanOutcome::Failed)
      return Fail("the program ended with the error code " + std::to_string(Run.ExitCode));
    Clean = Outcome == TScanOutcome::Clean;
  }
  WriteLog(ThreadId(), LogService, "SYSTEM",
           "Antivirus - Exit code: " + std::to_string(Run.ExitCode) + ", Status: " + (Clean ? "0" : "1"), 1);
  if (!Clean) VirusName = kUnknownVirus;
  return Clean;
}

// Asks the scanners in turn until one finds something. A failed scanner does not stop the others,
// and a later finding clears the failure. If none finds a virus, one failure is enough to mark the
// file as not fully scanned, even when the rest called it clean.
bool ScanWithScanners(uint8_t LogService, const std::string& FileName, std::string& VirusName, int32_t& Findings) {
  bool AnyFailed = false;
  for (const TAVScanner& Scanner : AVScanners()) {
    std::string Name;
    bool Failed = false;
    if (RunExternalScanner(LogService, Scanner, FileName, Name, Failed)) continue;
    if (Failed) {
      AnyFailed = true;
      continue;
    }
    VirusName = Name;
    Findings |= avfInfected;
    Findings &= ~avfScanFailed;
    return true;
  }
  if (AnyFailed) Findings |= avfScanFailed;
  return false;
}

bool IsBlockedType(const TAttachmentObject& Item, std::string& VirusName) {
  // The last dot counts, so "a.pdf.exe" is judged as ".exe". The extension keeps its dot, hence
  // the blocked entries have to be written with one.
  const size_t Dot = Item.Name.rfind('.');
  if (Dot == std::string::npos) return false;
  const std::string Extension = Lower(Item.Name.substr(Dot));
  for (const std::string& Blocked : BlockedExtensions())
    if (Extension == Lower(Blocked)) {
      VirusName = "Blocked File Type";
      return true;
    }
  return false;
}

bool ScanAttachments(uint8_t LogService, const TShortString& Folder, TSMTPConnection* Conn, std::string& VirusName,
                     TObjectCollection& Items, bool& Failed) {
  (void)Folder;
  // The result and Failed are independent: false means that a virus was found, Failed that at
  // least one item could not be scanned, and both can hold for one message.
  Failed = false;
  const bool Engines = EnginesOn();
  const bool Scanners = ScannersOn();
  // With neither engines nor scanners on, no item is looked at, and that includes the comparison
  // with the blocked types.
  if (!Engines && !Scanners) return true;
  bool Clean = true;
  bool AnyFailed = false;
  for (int32_t I = 0; I < Items.Count(); ++I) {
    auto* Item = dynamic_cast<TAttachmentObject*>(Items.Get(I));
    if (Item == nullptr) continue;
    std::string Name;
    bool Found = false, ItemFailed = false, EngineHit = false;
    // Decided by the name alone, so the item's file is not opened; it is handled from here on like
    // a virus.
    if (ServerConfig.BlockedTypesEnabled && IsBlockedType(*Item, Name)) {
      Found = true;
      if (Conn != nullptr) Conn->AVFlags |= 4;
    }
    // An item without content is not handed to a scanner and counts as having no virus.
    if (!Found && Item->Size > 0) {
      int32_t Findings = 0;
      if (Engines) {
        std::string EngineName;
        try {
          Found = ScanFileWithEngine(Item->Path, EngineName, Findings);
        } catch (...) {
          // An engine that throws has given no verdict; the external scanners still get their
          // turn.
          Findings |= avfScanFailed;
        }
        if (Found) {
          Name = EngineName;
          EngineHit = true;
        }
        if ((Findings & avfPasswordProtected) != 0 && Conn != nullptr) Conn->AVFlags |= 4;
      }
      if (!Found && Scanners) {
        int32_t ScannerFindings = 0;
        Found = ScanWithScanners(LogService, Item->Path, Name, ScannerFindings);
        // Of the scanners' findings just the failure is taken over.
        Findings |= ScannerFindings & avfScanFailed;
      }
      // A finding outweighs a failure. Without one, an engine's failure stands even when the
      // scanners called the file clean, because the two are not taken as substitutes for each
      // other.
      ItemFailed = !Found && (Findings & avfScanFailed) != 0;
    }
    if (ItemFailed) {
      AnyFailed = true;
      WriteLog(ThreadId(), LogService, "SYSTEM", "Antivirus - " + std::string(kScanFailed) + " '" + Item->Name + "'", 1);
      continue;
    }
    if (!Found) {
      if (ServerConfig.AVLogEnabled != 0)
        LogService4(Conn, "No virus in '" + Item->Name + "' (" + SizeKB(Item->Size) + "kB)" + SessionPart(Conn), 1);
      continue;
    }
    if (Name.empty()) Name = kUnknownVirus;
    // The connection and the caller both keep the name of the first virus, while each infected
    // item gets its own below. The connection's copy is cut to 63 characters.
    if (Conn != nullptr && Conn->VirusName.empty()) Conn->VirusName = Name.substr(0, 63);
    if (VirusName.empty()) VirusName = Name;
    WriteLog(ThreadId(), LogService, "SYSTEM", "Antivirus - Virus found '" + Name + "'", 1);
    if (ServerConfig.AVLogEnabled != 0)
      LogService4(Conn,
                  "Virus '" + Name + "' in '" + Item->Name + "' (" + SizeKB(Item->Size) + "kB)" + SessionPart(Conn), 2);
    Item->VirusName = ShortStr(Name);
    Clean = false;
    // Action 2 allows an infected item of kind 0 to be removed without repair. Otherwise repair is
    // tried, and then just for an engine's finding, as external scanners offer no repair here.
    bool Removable = ServerConfig.AntivirusAction == 2 && Item->Kind == 0;
    if (!Removable && ServerConfig.AVRepair && EngineHit && RepairFileWithEngine(Item->Path)) {
      TShortString Copy;
      // The repaired content is copied to a file of its own. If no name could be claimed or the
      // copy fails, the item stays unremovable, and a half-made copy is deleted.
      ClaimDeliveryTempFile(Copy);
      if (!Copy.empty() && CopyFileU(Item->Path, Copy, false, false)) {
        Item->Repaired = true;
        Item->RepairedFile = Copy;
        Removable = true;
      } else if (!Copy.empty()) {
        DeleteFileU(Copy, false);
      }
    }
    Item->Status = Removable ? 2 : 1;
    // One virus that cannot be removed decides the whole message, so the remaining items are not
    // scanned.
    if (!Removable) break;
  }
  Failed = AnyFailed;
  return Clean;
}

// ---- who the check is for ----

bool AntivirusAppliesTo(TSMTPConnection* Conn) {
  // Bit 1 of the mode turns the selection by recipient on; without it, or without a connection,
  // the check applies to everyone. With it, one recipient who qualifies is enough, as the message
  // is scanned as a whole.
  if ((ServerConfig.AVOptInMode & 1) == 0 || Conn == nullptr) return true;
  // The other bits select the rule: the mode 5 gives 4, so the domain's flag decides.
  const uint8_t Mode = ServerConfig.AVOptInMode & ~1;
  const std::vector<std::string> Recipients = ListItems(Conn->Recipients);
  for (size_t I = 0; I < Recipients.size() && I < Conn->RecipientCount; ++I) {
    const TShortString Address = ExtractAddress(Recipients[I], true, false, false);
    if (!IsLocalDomain(Address)) {
      // Unless checks are limited to local recipients, a foreign one is enough for the scan.
      if (!ServerConfig.AVLocalOnly) return true;
      continue;
    }
    TAccountRecord Account;
    // A local address without an account has no choice to read, and the message is scanned.
    if (!GetAccount(Address, Account)) return true;
    TDomainConfig Domain;
    // A domain that cannot be loaded counts with default settings instead of what a failed load
    // may have left.
    if (!LoadDomainConfig(AddressDomain(Address), Domain)) Domain = TDomainConfig();
    const bool A = (Account.Get(AccountField::ListFlags) & 1) != 0;
    const bool D = (Domain.AntivirusOptIn() & 1) != 0;
    bool Applies = false;
    switch (Mode) {
      case 0:
        // Applies when account and domain agree, with both flags set or neither.
        Applies = A == D;
        break;
      case 2:
        Applies = AddressInListText(Address, ServerConfig.AVOptInList);
        break;
      case 4:
        Applies = D;
        break;
      case 8:
        Applies = A;
        break;
      // A combined value such as 6 matches no case, so no local account qualifies through it.
      default:
        break;
    }
    if (Applies) return true;
  }
  return false;
}

// For a file without its session: sender and recipients are taken from the headers and put to the
// bypass list as if they came from a connection.
bool IsBypassed(const TShortString& FileName, const TShortString& BypassFile) {
  auto Conn = MessageConnection(FileName);
  return !NotBypassed(*Conn, BypassFile, TShortString(), std::string());
}

// ---- copies and reports ----

void CopyInfectedMessage(TSMTPConnection* Conn, const TShortString& FileName, TObjectCollection& Items) {
  if (!FileExistsU(FileName, false)) return;
  std::vector<std::string> Addresses;
  for (const std::string& Entry : ListItems(ServerConfig.AVCopyFolders)) {
    // An entry with a slash or backslash is a folder and is served at once; one without is an
    // address and is gathered for a single sending after the loop.
    if (Entry.find('/') == std::string::npos && Entry.find('\\') == std::string::npos) {
      Addresses.push_back(Entry);
      continue;
    }
    TShortString Folder;
    ResolveConfigPath(Entry, TShortString(), false, Folder);
    // Has to come before the test of the last character, or a folder ending in a backslash would
    // get a second separator.
    for (char& C : Folder)
      if (C == '\\') C = '/';
    if (Folder.empty()) continue;
    if (Folder.back() != '/') Folder += "/";
    ForceDirs(Folder, false);
    // Stored as the delivery stores its files: written under a work name,
    // published under Name by the delivery's commit (a taken name draws a
    // fresh one), so a pass that is undone and run again copies once.
    auto CopyInto = [&](const std::string& Source, const std::string& Name) {
      TShortString Target = Folder + Name;
      if (!CopyFileToFolder(Source, Folder, Target, true, "", false))
        WriteLog(0, 0, "SYSTEM", "Antivirus copy of " + Source + " into " + Folder + " failed", 1);
    };
    if (ServerConfig.AVCopyAttachments) {
      for (int32_t I = 0; I < Items.Count(); ++I) {
        const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
        // Items that were not extracted have no file of their own to copy.
        if (Item != nullptr && Item->Extracted == 1) CopyInto(Item->Path, fs::path(Item->Path).filename().string());
      }
    } else {
      CopyInto(FileName, fs::path(FileName).filename().string());
    }
  }
  if (Addresses.empty()) return;
  // The copy is delivered at once with the message's session id, without
  // its delivery path, and is marked as an antivirus copy: whatever a copy
  // address makes of it (a forward, a route, a list's batches) may pass the
  // queue again, and the mark lets it through unscanned instead of copying
  // it once more, so the mark ends its loops. The path of a scanned forward
  // or list batch would refuse a copy address it already passed through.
  auto Copy = std::make_unique<TSMTPConnection>();
  if (Conn != nullptr)
    DeriveConnection(*Conn, *Copy, TDerivedKind::Report);
  else
    NewSessionID(Copy->SessionID);
  Copy->AntivirusCopy = true;
  Copy->FileName = FileName;
  // "<>" is the empty return path of SMTP, to which no delivery failure is sent back.
  Copy->MailFrom = Conn != nullptr && !Conn->MailFrom.empty() ? Conn->MailFrom : TShortString("<>");
  SendToRecipients(*Copy, Join(Addresses), false, true);
}

void SendVirusReport(TSMTPConnection* Conn, const TShortString& FileName, const std::string& VirusName, uint8_t Kind,
                     int32_t ErrorCode) {
  // Kind is 0 for the admin, 1 for the sender and 2 for the recipients. It indexes kNames below,
  // so larger values have to be turned away here.
  if (Kind > 2 || !FileExistsU(FileName, false)) return;
  const std::string FromHeader = GetFileHeader(FileName, "From: ");
  const std::string FromAddress = ExtractLongAddress(FromHeader, true, true, false);
  std::vector<std::string> Targets;
  switch (Kind) {
    case 0: {
      TDomainConfig Primary;
      // The admin is the redirect account of the first domain; without one this kind finds no
      // address here.
      if (LoadDomainByIndex(Primary, 0) && !TrimText(Primary.RedirectAccount()).empty())
        Targets.push_back(TrimText(Primary.RedirectAccount()));
      break;
    }
    case 1:
      // Mail from "<>" is itself a notice, and answering it could start a loop.
      if (Conn != nullptr && !Conn->MailFrom.empty() && Conn->MailFrom != "<>") Targets.push_back(Conn->MailFrom);
      break;
    case 2:
      // Without recipients from a session, a local address in the From header stands in for them.
      if (Conn != nullptr && !ListItems(Conn->Recipients).empty()) {
        for (const auto& R : ListItems(Conn->Recipients)) Targets.push_back(R);
      } else if (!FromAddress.empty() && IsLocalDomain(FromAddress)) {
        Targets.push_back(FromAddress);
      }
      break;
  }
  // With no session, the From address gets the report as well. For kind 2 a local one was already
  // added above, and the test keeps it from being listed twice.
  if (Conn == nullptr && !FromAddress.empty() && (Kind != 2 || !IsLocalDomain(FromAddress)))
    Targets.push_back(FromAddress);
  if (Targets.empty()) return;

  static const char* const kNames[] = {"admin", "sender", "recipient"};
  const std::string Which = kNames[Kind];
  std::unique_ptr<TSMTPConnection> Own;
  TSMTPConnection* Source = Conn;
  if (Source == nullptr) {
    // Own keeps the built connection alive to the end of the function, while Source merely points
    // to it or to the caller's.
    Own = MessageConnection(FileName);
    Source = Own.get();
  }
  const std::string BypassFile = ConfigPath + "virusmsg" + Which + "bypass.txt";
  // Each kind has its own bypass file, such as virusmsgsenderbypass.txt for kind 1. A match
  // suppresses this report, and a missing file bypasses nobody.
  if (FileExistsU(BypassFile, false) && !NotBypassed(*Source, BypassFile, TShortString(), std::string())) return;

  // The report is written in the temporary folder: the message's own folder
  // may be a queue whose threads take every ".tmp" file in it.
  TShortString ReportFile;
  ClaimDeliveryTempFile(ReportFile);
  if (ReportFile.empty()) return;

  const TShortString From = PostmasterAddress(TPostmasterCut::None);
  // Controls are removed after decoding, because an encoded word can hold a CR and LF that would
  // begin a new header line in the report.
  const std::string To = OneLine(DecodeHeaderWords(GetFileHeader(FileName, "To: "), 0, true));
  const std::string DecodedFrom = OneLine(DecodeHeaderWords(FromHeader, 0, true));

  // The template: the kind's own, else the common one.
  std::string Template;
  bool HaveTemplate = false;
  std::string TemplateFile = ConfigPath + "virusmsg" + Which + ".txt";
  // The test is for a file that can be opened, so an empty template of this kind still keeps the
  // common one from being used.
  Template = FileText(TemplateFile, HaveTemplate);
  if (!HaveTemplate) {
    TemplateFile = ConfigPath + "virusmsg.txt";
    Template = FileText(TemplateFile, HaveTemplate);
  }
  // Starts as the empty return path, so that an undeliverable report does not produce a failure
  // notice of its own.
  std::string Sender = "<>";
  std::string Recipients = Join(Targets);
  std::string Out;
  // A template with "$$" supplies the whole message through WriteTemplateMessage. One without it
  // is plain text and becomes the first part of the standard report below.
  if (HaveTemplate && Template.find("$$") != std::string::npos) {
    std::string Body;
    CoreServicesUnit::WriteTemplateMessage(Out, TemplateFile, *Source, From, To, kReportTitle, nullptr, false, Sender,
                                           Recipients, &Body);
    Out += "\r\n";
    std::ostringstream Extra;
    for (const std::string& Line : TextLines(Body)) {
      bool Keep = true;
      std::string Expanded;
      CoreServicesUnit::ExpandSystemVariables(*Source, Line, Keep, &Extra, false, false, Expanded);
      // Text the expansion put into Extra goes ahead of the line, even when the line itself is not
      // kept. Extra is emptied afterwards, as it would otherwise be repeated with the next line.
      Out += Extra.str();
      Extra.str(std::string());
      if (Keep) Out += DotLine(Expanded) + "\r\n";
    }
  } else {
    std::string Boundary;
    MakeReportBoundary(FileName, Boundary);
    WriteMessageHeaders(Out, From, To, TShortString(), nullptr, true, false, false);
    Out += "Subject: " + std::string(kReportTitle) + "\r\n";
    Out += "MIME-Version: 1.0\r\n";
    Out += "Content-Type: multipart/report; report-type=virus-report; boundary=\"" + Boundary + "\"\r\n";
    Out += "\r\nThis is a MIME-encapsulated message\r\n\r\n";
    Out += "--" + Boundary + "\r\n";
    Out += "Content-Type: text/plain; charset=\"utf-8\"\r\n\r\n";
    if (HaveTemplate) {
      for (const std::string& Line : TextLines(Template)) {
        std::string Expanded;
        CoreServicesUnit::ExpandVariablesText(*Source, Line, false, false, Expanded);
        Out += DotLine(Expanded) + "\r\n";
      }
    } else {
      const std::string Rule(68, '=');
      Out += Rule + "\r\n" + kReportTitle + "\r\n\r\n";
      Out += "The following message has been detected by the antivirus system\r\n";
      // An empty virus name means that the report is about an error, so the code is given in place
      // of a name.
      if (VirusName.empty())
        Out += "The antivirus module has responded with the following error code: " + std::to_string(ErrorCode) +
               "\r\n";
      Out += Rule + "\r\n\r\n";
      Out += "The original message was received at " + RFC822DateNow(false, false) + "\r\n";
      Out += "The message was sent from: " + DecodedFrom + "\r\n";
      Out += "The message was sent to: " + To + "\r\n\r\n";
      if (!VirusName.empty()) Out += "The virus found was: " + OneLine(VirusName) + "\r\n";
    }
    Out += "\r\n--" + Boundary + "\r\n";
    Out += "Content-Type: message/rfc822\r\n\r\n";
    std::string Header = LoadMessageHeader(FileName);
    // Takes off blank lines at the end until one line end is left: "A: 1\r\n\r\n\r\n" becomes "A:
    // 1\r\n". The "\r\n" added next then makes exactly one blank line, which ends the header.
    while (Header.size() >= 2 && Header.compare(Header.size() - 2, 2, "\r\n") == 0 &&
           (Header.size() == 2 || Header.compare(Header.size() - 4, 4, "\r\n\r\n") == 0))
      Header.erase(Header.size() - 2);
    Out += Header + "\r\n";
    const std::string ContentType = GetTextHeader(Header + "\r\n", "Content-Type: ");
    // Just the header of the message is enclosed. If it announces a multipart body, the closing
    // boundary is written in its place, so that the enclosed message is not left open.
    const std::string Inner = GetHeaderParam("boundary", ContentType, ';', true);
    if (Lower(ContentType).find("multipart/") != std::string::npos && !Inner.empty())
      Out += "\r\n--" + Inner + "--\r\n";
    Out += "\r\n--" + Boundary + "--\r\n\r\n";
  }
  {
    // The inner block closes the stream before the file is sent; otherwise the delivery could read
    // a file whose end is still in the buffer.
    std::ofstream F(ReportFile, std::ios::binary | std::ios::trunc);
    if (!F) return;
    F << Out;
  }
  auto Notice = std::make_unique<TSMTPConnection>();
  if (Conn != nullptr)
    DeriveConnection(*Conn, *Notice, TDerivedKind::Report);
  else
    NewSessionID(Notice->SessionID);
  Notice->MailFrom = Sender.empty() ? TShortString("<>") : TShortString(Sender);
  Notice->FileName = ReportFile;
  // The file is needed until this call returns and is deleted last.
  SendToRecipients(*Notice, Recipients, true, false);
  ResetConnection(*Notice, true);
  DeleteFileU(ReportFile, false);
}

// Each report depends on its own setting. ErrorCode shows just in the built-in text, and there
// when VirusName is empty.
void NotifyVirus(TSMTPConnection* Conn, const TShortString& FileName, const std::string& VirusName,
                 int32_t ErrorCode, bool Cleaned) {
  (void)Cleaned;
  if (ServerConfig.AVNotifyAdmin) SendVirusReport(Conn, FileName, VirusName, 0, ErrorCode);
  if (ServerConfig.AVNotifyRecipient) SendVirusReport(Conn, FileName, VirusName, 2, ErrorCode);
  if (ServerConfig.AVNotifySender) SendVirusReport(Conn, FileName, VirusName, 1, ErrorCode);
}

// ---- the check ----

bool CheckMessageViruses(TSMTPConnection* Conn, const TShortString& FileName, int32_t& Flags, uint8_t LogService,
                         bool* ScanFailed) {
  // True means that the message is infected and was not cleaned. False covers clean, exempt,
  // cleaned and failed alike, so a caller that must know about a failure has to pass ScanFailed.
  if (ScanFailed != nullptr) *ScanFailed = false;
  if (!AntivirusAppliesTo(Conn)) return false;
  // One recipient outside the local domains exempts the whole message.
  if (Conn != nullptr && ServerConfig.AVLocalOnly)
    for (const std::string& R : ListItems(Conn->Recipients))
      if (!IsLocalDomain(ExtractAddress(R, true, false, false))) return false;
  const int64_t Size = FileSizeOf(FileName);
  // The size is rounded down to whole KB: with a maximum of 10, 10239 bytes give 9 and are
  // scanned, while 10240 give 10 and are not. A maximum of 0 sets no limit, and an unreadable file
  // goes on to the failure below.
  if (Size >= 0 && ServerConfig.AVMaxSizeKB > 0 && Size / 1024 >= ServerConfig.AVMaxSizeKB) return false;

  // AVFlags collects 1 for checked, 2 for infected, 4 for a blocked or password-protected item and
  // 8 for clean. The first is set before the scan, so a failed check carries it too.
  if (Conn != nullptr) Conn->AVFlags |= 1;
  // Returns false because a failed scan is reported through ScanFailed and not as an infection.
  auto Failure = [&](const std::string& Cause) {
    WriteLog(ThreadId(), LogService, "SYSTEM",
             "Antivirus - " + std::string(kScanFailed) + " '" + FileName + "': " + Cause, 1);
    if (ScanFailed != nullptr) *ScanFailed = true;
    return false;
  };
  if (Size < 0 || !std::ifstream(FileName, std::ios::binary)) return Failure("the message cannot be read");
  const TShortString Folder = MakeCheckFolder();
  if (Folder.empty()) return Failure("no folder for the check");

  TObjectCollection Items;
  // Declared after Items and so destroyed before it: the objects are freed on each way out,
  // exceptions included.
  struct TItemsGuard {
    TObjectCollection& Items;
    ~TItemsGuard() { Items.FreeAll(); }
  } FreeItems{Items};
  bool Result = false;
  bool WalkFailed = false;
  {
    uint8_t Mode = ServerConfig.AVExtractMode;
    bool NamesOnly = false;
    if (Mode == 2 && ServerConfig.BlockedTypesEnabled) {
      Mode = 1;
      NamesOnly = true;
    }
    // The lock covers just the walk, not the longer scan. It is released by hand, so exceptions
    // from the walk are caught here; one that escaped would leave it held.
    LockPool(PoolLocks[plAntivirus], true);
    try {
      WalkFailed = !WalkAttachments(FileName, Folder, Items, Mode, false, NamesOnly);
    } catch (...) {
      WalkFailed = true;
    }
    LockPool(PoolLocks[plAntivirus], false);
  }
  if (Items.Count() > 0) {
    std::string VirusName;
    bool Failed = false;
    bool Clean = true;
    try {
      Clean = ScanAttachments(LogService, Folder, Conn, VirusName, Items, Failed);
    } catch (...) {
      // Clean is still true after an exception, so the message ends as a failed scan and not as an
      // infected one.
      Failed = true;
    }
    if (!Clean && Conn != nullptr) Conn->AVFlags |= 2;
    // Nothing unscanned counts clean: a message whose viruses could all be
    // removed but which holds a part that was not scanned is a failed scan,
    // left as it came for the scan that follows.
    const bool Unscanned = Failed || WalkFailed;
    // An item with Status 1 settles the matter whatever was left unscanned, so such a message is
    // treated as infected at once.
    if (!Clean && !(Unscanned && AllRemovable(Items))) {
      // Copied before the cleaning, since the copy is meant to hold what was found, and while the
      // extracted files still exist.
      if (ServerConfig.AVCopyInfected) CopyInfectedMessage(Conn, FileName, Items);
      Result = !CleanInfectedMessage(Items, false, false, TShortString());
      if (Conn == nullptr || ServerConfig.AVNotifyAdmin || ServerConfig.AVNotifySender ||
          ServerConfig.AVNotifyRecipient)
        NotifyVirus(Conn, FileName, VirusName, Flags, !Result);
    } else if (Unscanned) {
      Failure(WalkFailed ? "the attachment walk failed" : "an item could not be scanned");
    } else if (Conn != nullptr) {
      Conn->AVFlags |= 8;
    }
  } else if (WalkFailed) {
    Failure("the attachment walk failed");
  }
  // Comes last because scanning, copying and cleaning use the items' files.
  RemoveCheckFiles(Items, Folder);
  return Result;
}

// Mask 0 asks whether the message was checked at all; otherwise one shared bit among 2, 4 and 8 is
// enough. With AVFlags 3, mask 2 gives true and mask 8 false. Bit 1 in the mask is ignored.
bool HasAttachmentFlags(const TSMTPConnection& Conn, uint8_t Mask) {
  if ((Conn.AVFlags & 1) == 0) return false;
  if (Mask == 0) return true;
  return (Mask & Conn.AVFlags & (2 | 4 | 8)) != 0;
}

// Fills the core's hook table, through which the core can call these functions without depending
// on this unit; DoneAntiVirusUnit empties the same entries.
void InitAntiVirusUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.GetAttachmentNames = [](TSMTPConnection* Conn, std::string& Names) { GetAttachmentNames(Conn, Names); };
  Hooks.GetAVEngineInfo = [](TAVEngineInfo& Info) { return GetAVEngineInfo(Info); };
  Hooks.CollectAttachments = [](const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                                uint8_t Mode, bool Overwrite, bool NamesOnly) {
    CollectAttachments(FileName, Folder, Items, Mode, Overwrite, NamesOnly);
  };
  Hooks.HasAttachmentFlags = [](const TSMTPConnection& Conn, uint8_t Mask) { return HasAttachmentFlags(Conn, Mask); };
  Hooks.CleanInfectedMessage = [](TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern) {
    return CleanInfectedMessage(Items, Rename, All, Pattern);
  };
}

void DoneAntiVirusUnit() {
  TCoreServiceHooks& Hooks = CoreServiceHooks();
  Hooks.GetAttachmentNames = nullptr;
  Hooks.GetAVEngineInfo = nullptr;
  Hooks.CollectAttachments = nullptr;
  Hooks.HasAttachmentFlags = nullptr;
  Hooks.CleanInfectedMessage = nullptr;
  // The engines are unloaded after the hooks are cleared, so that no new call through a hook meets
  // an engine already gone.
  UnloadAVEngines();
}

}  // namespace qz
