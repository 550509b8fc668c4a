// The antivirus front end: the attachment walk of a message (MIME parts and
// uuencoded blocks saved into a folder), the scan of every item with the
// engine plug-ins and the external scanners, the removal of infected
// attachments, copies of infected messages and the virus reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "base/StructureUnit.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

struct TSMTPConnection;

// ---- the attachment walk and the cleaning of a message ----
// Saves the attachments of the message file FileName into Folder, one
// TAttachmentObject per item in Items (Mode 0 attachments, 1 these and the
// whole message, 2 the whole message only; Overwrite: a file of the same
// name is replaced; NamesOnly: items are recorded, nothing is written).
// Every item's Size is its file's size. Items get names of the message but
// their files never leave Folder: a name loses "/", "\", control
// characters and :*?"<>|, one left empty (or "." or "..") is made up, and a
// path is cut to 255 keeping its extension. A walk stopped by its cap of 201
// items with parts left, or by multiparts nested deeper than 64, adds the
// whole message as one more item (Kind 1, not Extracted), as Mode 1 does.
// Never raises.
void CollectAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                        uint8_t Mode, bool Overwrite, bool NamesOnly);
// CollectAttachments that tells how the walk ended: False when the message
// could not be opened, an item's file could not be written or an exception
// ended the walk (what was found so far stays in Items); then the items do
// not cover the whole message.
bool WalkAttachments(const TShortString& FileName, const TShortString& Folder, TObjectCollection& Items,
                     uint8_t Mode, bool Overwrite, bool NamesOnly);
// Rewrites the message files of Items without their selected parts (Status
// 2; All: every named attachment); with Rename the parts are renamed after
// Pattern instead. A removed part becomes a warning text part, or the
// repaired file when the engine repaired it; a selected uuencoded block is
// dropped through its "end" line (renamed with a Pattern). Each file is
// written as a copy beside it (a unique name ending ".cln", never one a
// queue or mailbox reads) that then replaces it, so a failure leaves the
// original whole. False when nothing was done, a file could not be
// rewritten or (unless All) an item's name was not found in its file.
bool CleanInfectedMessage(TObjectCollection& Items, bool Rename, bool All, const TShortString& Pattern);
// Names := the attachment names of Conn's message joined with ", ".
void GetAttachmentNames(TSMTPConnection* Conn, std::string& Names);

// ---- the check ----
// An external scanner (an entry of AVScanners): a program (Kind 0) run on
// the file, or a library function (Kind 1 stdcall, Kind 2 C; one calling
// convention on this platform) called with the file's name.
//
// A library function answers 0 when it scanned the file; then bit 0 of
// Status tells infection and NameBuffer (AVScanNameSize bytes, zeroed
// before the call) the virus name up to its first NUL.
using TAVScanFunction = int32_t (*)(const char* FileName, int32_t UserData, int32_t* Status, char* NameBuffer);
constexpr size_t AVScanNameSize = 1024;
struct TAVScanner {
  TShortString Program;    // (255) Kind 0: the program, with a run-as part "|user;domain;password" after it
  TShortString Arguments;  // (255) "%s" (any case) stands for the quoted file name, else it follows
  TShortString ExitCodes;  // (255) see ParseScannerExitCodes
  bool DetectByChange = false;  // Kind 0: the scanner removes or changes an infected file
  uint8_t Kind = 0;
  TAVScanFunction Function = nullptr;
  int32_t UserData = 0;
};

// The unit's settings, filled by the server configuration: the external
// scanners in order, and the blocked file types (lower-case extensions with
// their dot, ".exe"). Copies are taken under a lock, so a check in progress
// keeps the list it started with.
void SetAVScanners(const std::vector<TAVScanner>& Scanners);
std::vector<TAVScanner> AVScanners();
void SetBlockedExtensions(const std::vector<std::string>& Extensions);
std::vector<std::string> BlockedExtensions();
// The longest wait for a scanner program in ms (3600000); a wait of "no
// limit" or a longer one waits this long. Tests lower it.
void SetScannerTimeLimit(uint32_t Ms);
uint32_t ScannerTimeLimit();

// An ExitCodes text read: lower-cased and trimmed, "," taken as ";". The
// item "timeout=N" (seconds) sets the wait (default 30 s; 0 and more than
// ScannerTimeLimit wait that limit: Capped); "error=" + a code or a range
// "a-b" marks the codes of a failed scan. Of the other items one equal to
// the exit code or a range "a-b" holding it (a bound that does not parse
// counts as -1) means infected; empty items are skipped. A list with no
// other item (";" or '') accepts only exit code 0.
struct TScannerExitCodes {
  std::vector<std::string> Infected;  // the items in order
  std::vector<std::string> Failed;    // the codes or ranges after "error="
  uint32_t Timeout = 30000;           // ms
  bool Capped = false;                // the timeout item asked for no limit or more than the limit
  bool OnlyZero = false;              // no infected item: every code but 0 is infected
};
TScannerExitCodes ParseScannerExitCodes(const std::string& ExitCodes);
// What an exit code of a scanner says.
enum class TScanOutcome : uint8_t { Clean, Infected, Failed };
TScanOutcome ClassifyExitCode(const TScannerExitCodes& Codes, int64_t ExitCode);

// One scanner on FileName: True when clean. Infected: VirusName is the name
// ("Unknown Virus" for a program). Failed is set (and the result False)
// when the scanner could not tell: a program not started, timed out or
// ended with an "error=" code, a function missing, failing or throwing.
bool RunExternalScanner(uint8_t LogService, const TAVScanner& Scanner, const std::string& FileName,
                        std::string& VirusName, bool& Failed);
// Every scanner of AVScanners in order until one finds a virus: True when
// one did (Findings |= avfInfected). A scanner that failed while none found
// anything adds avfScanFailed to Findings.
bool ScanWithScanners(uint8_t LogService, const std::string& FileName, std::string& VirusName, int32_t& Findings);
// True when the lower-case extension of Item's Name is a blocked one
// (VirusName := "Blocked File Type").
bool IsBlockedType(const TAttachmentObject& Item, std::string& VirusName);
// Scans Items (TAttachmentObject) with the blocked types, the engines and
// the scanners: True when none is infected. Infected items get VirusName
// and Status 2 (removable: a named attachment with AntivirusAction 2, or
// repaired by the engine) or 1 (the scan stops there). Failed: an item the
// scan reached could not be scanned (whatever the others held).
bool ScanAttachments(uint8_t LogService, const TShortString& Folder, TSMTPConnection* Conn, std::string& VirusName,
                     TObjectCollection& Items, bool& Failed);

// True when the message holds a virus that was not removed. ScanFailed,
// when given, is set when the message could not be scanned in full and
// every virus found (AVFlags bit 2) could have been removed: nothing
// unscanned counts clean, so nothing was sent, copied or cleaned and the
// message is neither clean nor infected. A virus that cannot be removed
// makes the message infected whatever failed. Flags is the error code the
// virus reports show. Reports are written in the delivery's temporary folder
// (DeliveryTempFolder), never beside the message.
bool CheckMessageViruses(TSMTPConnection* Conn, const TShortString& FileName, int32_t& Flags, uint8_t LogService,
                         bool* ScanFailed = nullptr);
// Whether the check's scan found what Mask asks for: False unless AVFlags
// bit 1 is set; True for Mask 0; else whether Mask shares one of the bits
// 2, 4, 8 with AVFlags.
bool HasAttachmentFlags(const TSMTPConnection& Conn, uint8_t Mask);
// Whether the antivirus check applies to Conn's recipients (opt-in modes).
bool AntivirusAppliesTo(TSMTPConnection* Conn);
// Whether the message FileName matches the bypass file BypassFile, for a
// connection made from its headers (From, To).
bool IsBypassed(const TShortString& FileName, const TShortString& BypassFile);
// Copies the infected message FileName into the folders of AVCopyFolders
// (an entry with "/" or "\"; its attachments instead with
// AVCopyAttachments), each copy published with the calling thread's
// delivery (CopyFileToFolder), and sends it to the addresses there with
// the message's session id and without its delivery path.
void CopyInfectedMessage(TSMTPConnection* Conn, const TShortString& FileName, TObjectCollection& Items);
// The virus reports of a message found infected: to the administrator, the
// recipients and the sender as the settings ask. Kind 0 admin, 1 sender,
// 2 recipient. ErrorCode is shown when no virus name is known.
void NotifyVirus(TSMTPConnection* Conn, const TShortString& FileName, const std::string& VirusName,
                 int32_t ErrorCode, bool Cleaned);
void SendVirusReport(TSMTPConnection* Conn, const TShortString& FileName, const std::string& VirusName, uint8_t Kind,
                     int32_t ErrorCode);

// The start-up table's entries.
void InitAntiVirusUnit();
void DoneAntiVirusUnit();

}  // namespace qz
