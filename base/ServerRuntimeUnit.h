// Small routines of the server runtime that the server-side units share:
// unique file names, zlib-compressed Base64 blobs, the server's URLs, host
// name and banner, configuration paths, "yyyy/mm/dd" and "hh:nn" texts, the
// content filter's condition expressions, the account database library's
// connection set-up and the trigger of the antivirus active update.
//
// Process-wide values: the unique-name counter (16 bits, wrapping, under
// global lock 0), ConfigPath (the folder of popsmtp.dat, domainshield.dat
// and of relative configuration paths), AppFolder (the program folder), the default banner and the per-IP
// banner table (filled by the server that runs on this library before its
// threads start), and the last file name the antivirus trigger examined
// (under its own lock). Settings come from ServerConfig. File paths are
// native ("/").
//
// Nothing here raises except HHNNToTime, whose out-of-range hours or
// minutes raise EConvertError to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"

namespace qz {

using platform::TDateTime;

// The configuration folder, with a trailing "/" ('' until the server sets it).
extern TShortString ConfigPath;
// The server's program folder, with a trailing "/" ('' until the server sets
// it); the antivirus engine libraries are found below it.
extern TShortString AppFolder;
// The outgoing queue's folders, each with a trailing "/" ('' until the
// server sets them; queueing refuses to run in an unset one): new queue
// files are made in OutgoingQueueDir, those with a deferred delivery time
// wait in OutgoingRetryDir.
extern TShortString OutgoingQueueDir;
extern TShortString OutgoingRetryDir;
// The incoming queue's folder, with a trailing "/" ('' until the server
// sets it; queueing fails while it is empty).
extern TShortString IncomingQueueDir;
// The banner for addresses without one of their own ("Norvane 9.3.2").
extern TShortString DefaultBanner;
struct TIPBanner {
  TShortString IP;      // the local address text, compared exactly
  TShortString Banner;  // cut to 127 characters when used
};
extern std::vector<TIPBanner> IPBanners;

// ---- names and blobs ------------------------------------------------------------
// Result := Dir + local time "yyyymmddhhnnss" + the raised counter mod 10000
// as four digits + Ext (cut to 255); a name whose file exists is passed
// over for the next counter value. Dir (when not empty) is created with its
// parents unless NoCreateDir. Result stays unchanged when no name can be
// built.
void GetUniqueFileName(const TShortString& Dir, const TShortString& Ext, bool NoCreateDir, TShortString& Result);
// The claim of a drawn name, for every writer that makes a file or a folder
// under one: names are drawn as GetUniqueFileName draws them (same form),
// and Create makes the first one exclusively (an O_CREAT|O_EXCL open, an
// exclusive mkdir, a hard link), answering 0 or the errno of its failure.
// A name that is taken (EEXIST: another writer, of this process or of
// another sharing the folder, holds it) is drawn again. With a
// configuration folder (a server folder), the four counter digits come
// from a share of them that the processes of that server folder take in
// turn from the share file kNameShareFileName in ServerConfig.TempPath (it
// holds the next share; its folder is made when missing): two of them draw
// one name in one second only after 10000 draws, so a name one has removed
// is not claimed by another while the first's journals still name it. A
// share serves one second of the clock: what is left of it when the second
// turns goes. When the share file cannot be used the failure is logged
// (once until it works again) and names come from the process's own
// counter, as without a server folder. A missing Dir
// (ENOENT) is made with its parents once; a name longer than 255
// characters is not drawn (False). True with Name := the name
// Create made; False, Name '', when Create failed otherwise or no free name
// came up. The caller owns what Create made: it writes the file (opening
// its own empty file again with truncation is harmless), renames it or
// hands it on, and removes it on every road that does not use it; a name
// it only derives from the claimed one (another extension) is its own too.
bool ClaimUniqueName(const TShortString& Dir, const TShortString& Ext,
                     const std::function<int(const std::string&)>& Create, TShortString& Name);
// The share file's name in ServerConfig.TempPath.
inline constexpr char kNameShareFileName[] = "names.seq";
// Whether the claims of this process take their counter digits from the
// server folder's shares: True without a configuration folder (no shares
// are used) or when a fresh share could be taken now; False, logged, when
// the share file cannot be used. A process that runs an incoming queue
// needs them (its names are its journals' and other processes claim beside
// it).
bool NameSharesUsable();
// A new empty file claimed as above, opened for writing (close-on-exec):
// its descriptor, -1 (Name '') when none could be claimed.
int ClaimUniqueFile(const TShortString& Dir, const TShortString& Ext, TShortString& Name);
// The same with the file closed: False (Name '') when none was claimed.
bool ClaimUniqueFileName(const TShortString& Dir, const TShortString& Ext, TShortString& Name);
// A new folder (mode 0700) claimed as above, Name without a trailing "/".
bool ClaimUniqueFolderName(const TShortString& Dir, const TShortString& Ext, TShortString& Name);
// FileName := Dir + "/remote." + the text of Name before its first ";" + "."
// + a random number below 0xFFFF in upper-case hexadecimal (even digit
// count) + ".dat".
void NewRemoteFileName(const TShortString& Dir, const TShortString& Name, TShortString& FileName);
// S := Base64 of the Count bytes of Buffer as a zlib stream (default level).
void CompressToBase64(const void* Buffer, int32_t Count, std::string& S);
// Decodes S and inflates it into Buffer, stopping after MaxCount bytes.
// Decoded bytes that do not start as a zlib stream are copied as they are
// (at most MaxCount). False when a zlib stream is corrupt or ends early
// (Buffer then holds what was inflated before the fault); True otherwise.
bool DecompressFromBase64(const std::string& S, void* Buffer, int32_t MaxCount);
// The strict reading of a CompressToBase64 blob: Out := the inflated bytes
// of the zlib stream (any level) that S decodes to. False, with Out holding
// what was inflated, when S is no zlib stream, the stream is corrupt or ends
// early, or it inflates to more than MaxCount bytes.
bool InflateFromBase64(const std::string& S, std::string& Out, size_t MaxCount);

// ---- URLs, host names, banner -------------------------------------------------------
// URL := "https://" host ":" HTTPS port (no port when 443), or "http://" host
// ":" HTTP port (none when 80), then Path.
void BuildServerURL(const std::string& Path, bool Secure, std::string& URL);
// Name := the first item of the host-name list, trimmed; "localhost" when empty.
void GetPrimaryHostName(TShortString& Name);
// Banner := the banner of the first IPBanners record whose IP equals LocalIP
// (cut to 127), else DefaultBanner.
void GetBannerForIP(const TShortString& LocalIP, TShortString& Banner);

// ---- paths --------------------------------------------------------------------------
// Path-separator mode 0: every "\" becomes "/"; other modes keep Path.
void NormalizePathSeparators(TShortString& Path);
// '' for an empty Path unless KeepEmpty; else Path with its separators
// normalised: an absolute path as it is, otherwise BaseDir + Path, or
// ConfigPath + Path when BaseDir is empty.
void ResolveConfigPath(const TShortString& Path, const TShortString& BaseDir, bool KeepEmpty, TShortString& Result);
// An absolute Path as it is; else ResolveConfigPath(BaseDir + Path, '', False).
void ExpandPathFrom(const TShortString& BaseDir, const TShortString& Path, TShortString& Result);
// The local DOS date-time and the low 32 bits of the size of the first
// entry FileName finds; 0 and 0 when there is none.
void GetFileTimeAndSize(const TShortString& FileName, int32_t& Time, int32_t& Size);

// ---- dates and times ----------------------------------------------------------------
// The date of "yyyy/mm/dd" (three "/"-separated numbers, each trimmed); 0
// when the text is not a valid date.
TDateTime StrToDateYMD(const std::string& S);
// S := "yyyy/mm/dd" of D (the year without padding); '' when D is 0 and
// EmptyIfZero, or when D is no date.
void DateToStrYMD(bool EmptyIfZero, std::string& S, TDateTime D);
// S := T as "hh:nn" (the locale's time separator); "00:00" when T is no time.
void TimeToHHNN(std::string& S, TDateTime T);
// The time of "h:m" or "h.m" (numbers read by their leading digits); 0
// without a separator. Raises EConvertError for hours or minutes out of range.
TDateTime HHNNToTime(const std::string& S);

// ---- condition expressions ------------------------------------------------------------
// Term := ("&" or "|", only WithOperator) + Open "(" + Value + Close ")", cut to 255.
void BuildConditionTerm(char Value, bool IsAnd, int32_t Open, int32_t Close, bool WithOperator, TShortString& Term);
// The value of a condition read left to right without precedence ("&"
// ANDs and "|" ORs the next operand's character code into the value, "("
// opens a group, ")" ends one, other characters are values): '0' or '1'
// for terms of "0" and "1". #0 for an empty text or nesting deeper than
// kMaxConditionNesting.
char EvalCondition(const std::string& Expr);
constexpr int32_t kMaxConditionNesting = 1000;

// ---- database library and antivirus trigger --------------------------------------------------
// True at once when the account database library is bound and not Force.
// Else binds it (False when that fails) and, inside the database pool,
// hands it ServerConfig.DBSettings (DBSetConnection) and lets it fill the
// server's base folder (DBLoadConfig; skipped when the first call faults);
// True.
bool InitDBConnection(bool Force);
// False when FileName is the file examined last. Else remembers it and,
// when its subject starts with "Antivirus Active Update" (any case), asks
// the antivirus service (2) for its update (message 1280, WParam 3) and logs
// "Active Update activated" or "... could not be activated" to service 0;
// the send's success is the result.
bool CheckAVUpdateMail(const TShortString& FileName);

// Puts the counter, ConfigPath, AppFolder, the queue folders, the banners and the trigger's last name back
// to their start values (for tests).
void ResetServerRuntime();

}  // namespace qz
