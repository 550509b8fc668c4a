// Mailbox size accounting: every folder under the mail root may hold a
// size.dat with the total size and the number of the message files of that
// folder and all its subfolders, so that quotas and folder sizes need no
// scan. The routines here keep those files current when message files are
// added, copied, moved or deleted, and measure a folder from its size.dat
// or by a scan.
//
// size.dat: two CR LF-ended lines, the total size in bytes and the file
// count, both decimal 64-bit. Counted files are those whose extension is
// exactly ".imap" or ".tmp" (case-sensitive). Totals are clamped at 0.
// Settings come from ServerConfig: MailPath (the mail root), SizeFileMode
// (0 use a size file younger than SizeFileMaxAge seconds, 1 never use or
// write one while scanning, 2 trust size files: a stale one is used and a
// missing one counts as empty).
//
// Every read-modify-write of one size.dat holds global lock 3 and an
// exclusive lock on its folder (the services are separate processes), and
// a new size.dat replaces the old one through a rename, so readers never
// see half a file. A walk over several folders locks them one at a time.
// Folder names end with "/". Nothing here raises.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// True when FileName's extension is ".imap" or ".tmp".
bool IsCountedFile(const std::string& FileName);

// Size and Count := the totals of Folder's size.dat; 0 and 0 when it is
// missing or unreadable (a line that is no number counts as 0).
void ReadSizeFile(const std::string& Folder, int64_t& Size, int64_t& Count);
// Rewrites Folder's size.dat; in mode 2 two zero totals delete it instead.
// Failures are ignored.
void WriteSizeFile(const std::string& Folder, int64_t Size, int64_t Count);
// Adds the deltas to Folder's size.dat (each total clamped at 0); a folder
// without one gets one holding the clamped deltas.
void AddToSizeFile(const std::string& Folder, int64_t SizeDelta, int64_t CountDelta);
// "a/b/c/" -> "a/b/"; "a/b/c" -> "a/b/"; '' when no "/" is left.
std::string ParentFolder(const std::string& Folder);
// AddToSizeFile on Folder and on each parent folder while the folder starts
// with Root (case-sensitive) and is still shortening; '' is never updated.
void AddToSizeFiles(const std::string& Folder, const std::string& Root, int64_t SizeDelta, int64_t CountDelta);
// For a counted file: AddToSizeFiles(the file's folder, the mail root, ...);
// other files are ignored.
void UpdateMailboxSize(const std::string& FileName, int64_t SizeDelta, int64_t CountDelta);
// Before a file is rewritten: OldSize := its size and CountDelta := 0 when
// it exists, else 0 and 1. The caller then reports new size - OldSize.
void GetSizeBeforeChange(const std::string& FileName, int64_t& OldSize, int64_t& CountDelta);
// Accounts an existing new file: UpdateMailboxSize(FileName, its size, 1);
// nothing when the file is missing.
void AccountNewFile(const std::string& FileName, bool WideNames);

// The file operations with their accounting (done only on success and when
// the mail root is set). A file replaced at Dest first comes off the totals.
bool CopyFileAccounted(const std::string& Source, const std::string& Dest, bool FailIfExists, bool WideNames);
bool DeleteFileAccounted(const std::string& FileName);
// Moves a file (replacing an existing Dest) or a whole folder; a moved
// folder's totals (its size.dat at Dest) leave Source's parents and join
// Dest's.
bool MoveFileAccounted(const std::string& Source, const std::string& Dest, bool WideNames);

// Adds Folder's size and file count (every file with AllFiles, else the
// counted ones; subfolders too when Recursive) to Size and Count. With
// UseSizeFile (not in mode 1) Size and Count are first set to 0 and a usable
// size.dat gives the result; otherwise the folder is scanned and its
// size.dat written with the result. Rescan never uses a size file. In mode
// 2 the scan pauses 5 ms after each subfolder.
void GetFolderSize(const TShortString& Folder, int64_t& Size, int64_t& Count, bool AllFiles, bool Recursive,
                   bool UseSizeFile, bool Rescan);

}  // namespace qz
