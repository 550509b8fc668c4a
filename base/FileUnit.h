// File operations on names given either in the system code page (ANSI) or
// in UTF-8. Every routine takes a UTF8 flag: set, the name is converted with
// UTF8ToWideText and the wide file calls are used; clear, the ANSI calls (or
// the run-time's own routine) get the name as it stands. Names are native
// paths ("/").
//
// Also here: searches over the wide calls with UTF-8 names, record files
// opened through the wide calls with 64-bit positions, and the expansion of
// date placeholders in file names ("log\"yyyymmdd\".txt").
//
// No routine raises for a missing file or a refused operation: each reports
// through its result (False, -1 or 0 as stated) or, for record files, through
// the run-time's I/O result (IOResult).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Files.h"

namespace qz {

using platform::TDateTime;
using platform::TFileRec;

// The state of one wide search.
struct TSearchRecUTF8 {
  int32_t Time = 0;         // last write, local, as a DOS date-time (0 outside 1980..2107)
  int64_t Size = 0;         // the entry's full 64-bit size (0 for folders)
  int32_t Attr = 0;         // Windows attribute bits
  std::string Name;         // the entry's name in UTF-8
  int32_t ExcludeAttr = 0;  // entries with any of these bits are skipped
  platform::HANDLE FindHandle = platform::INVALID_HANDLE_VALUE;
  platform::WIN32_FIND_DATAW FindData;  // the raw entry
};

// Attribute bits as the run-time names them.
constexpr int32_t faReadOnly = 0x01;
constexpr int32_t faHidden = 0x02;
constexpr int32_t faSysFile = 0x04;
constexpr int32_t faVolumeID = 0x08;
constexpr int32_t faDirectory = 0x10;
constexpr int32_t faArchive = 0x20;
constexpr int32_t faAnyFile = 0x3F;

// ---- single files ---------------------------------------------------------------
// True when copied; with FailIfExists an existing Target makes it fail.
bool CopyFileU(const std::string& Source, const std::string& Target, bool FailIfExists, bool UTF8);
// True when moved; replaces an existing Target and copies across file systems.
bool MoveFileU(const std::string& Source, const std::string& Target, bool UTF8);
bool DeleteFileU(const std::string& FileName, bool UTF8);
// The full 64-bit size of the first entry the expanded name finds (any
// attribute, so a folder gives its entry's size, 0); -1 when none.
int64_t FileSizeU(const std::string& FileName, bool UTF8);
// Data := the bytes of the file named by its native path; False when it
// cannot be opened or reading fails.
bool ReadWholeFile(const std::string& FileName, std::string& Data);
// Local DOS date-time of the first entry the expanded name finds (any
// attribute); 0 when none or when the time lies outside 1980..2107.
int32_t FileAgeU(const TShortString& FileName, bool UTF8);
// Local DOS date-time of the file's last write; -1 when it does not exist,
// is a folder, or its time lies outside 1980..2107.
int32_t FileDateU(const std::string& FileName, bool UTF8);
// True for every existing file that is not a folder, whatever its date.
bool FileExistsU(const std::string& FileName, bool UTF8);
// What the caches compare to see that a file changed: its modification time
// at full resolution (nanoseconds since 1970) and its size; Size -1 when the
// file cannot be examined.
struct TFileStamp {
  int64_t Time = 0;
  int64_t Size = -1;
  bool Regular = false;  // a regular file
};
// The stamp of the file at Path, or of a file whose status was read.
TFileStamp FileStampOf(const std::string& Path);
TFileStamp FileStampOf(const struct stat& St);
// Lines := the file's lines without their line ends (LF or CR LF); False
// when it cannot be opened.
bool ReadTextLines(const std::string& FileName, TStringArray& Lines);
// True when the attributes can be read and carry the folder bit.
bool DirectoryExistsU(const std::string& Name, bool UTF8);
// Creates one folder (its parent must exist).
bool CreateDirU(const std::string& Dir, bool UTF8);
// Removes one empty folder; False when it is missing, not empty or refused.
bool RemoveDirU(const std::string& Folder, bool UTF8);
// Deletes every file of Folder that matches Mask ('' = "*.*"), with
// Recursive also the matching subfolders' trees by the same Mask, then
// removes Folder itself. Files that cannot be deleted (read-only, in use)
// stay. Symbolic links are deleted as entries, never followed. True when
// Folder is gone; False for an empty Folder or when anything stayed in it.
bool DeleteDirTree(const std::string& Folder, const std::string& Mask, bool Recursive, bool UTF8);
// Sets the last write time from Age (a local DOS date-time); creation and
// access times stay. False when the file cannot be opened, Age is not a
// valid date-time, or the time cannot be set.
bool FileSetDateU(const TShortString& FileName, int32_t Age, bool UTF8);

// ---- record files -----------------------------------------------------------------
// Opens the existing file named in F (AssignFile) with access Mode (0 read,
// 1 write, 2 or 3 read and write; the file is never truncated). With UTF8 and a name holding a byte of
// 0x80 or above, through OpenFileWide; otherwise the run-time's Reset. The
// outcome is in IOResult.
void ResetU(TFileRec& F, int32_t RecSize, bool UTF8, int32_t Mode = 2);
// Creates F anew, by the same rule (OpenFileWide mode 3, else Rewrite).
void RewriteU(TFileRec& F, int32_t RecSize, bool UTF8);
// Opens F's UTF-8 name with the wide calls: Mode 0 read, 1 write, 2 read and
// write an existing file, 3 read and write a file created anew (truncated).
// Others may read it. On failure the mode code is fmClosed and IOResult is
// the Win32 error code; on success IOResult is 0 and the mode code fmInput
// (0), fmOutput (1) or fmInOut (2, 3).
void OpenFileWide(TFileRec& F, int32_t RecSize, int32_t Mode);
// 64-bit size and position in records (a record size below 1 counts as 1);
// 0 with IOResult set when the file is not open.
int64_t FileSize64(TFileRec& F);
int64_t FilePos64(TFileRec& F);
// Moves to record RecNo; on failure IOResult is the Win32 error code.
void Seek64(TFileRec& F, int64_t RecNo);

// ---- search -----------------------------------------------------------------------
// Starts a wide search for the UTF-8 pattern Path. Entries with hidden,
// system, volume or folder bits are skipped unless Attr asks for them.
// 0 on success, else the Win32 error code (the search is then closed).
int32_t FindFirstU(const std::string& Path, int32_t Attr, TSearchRecUTF8& F);
// The next matching entry: 0, or the Win32 error code (18 at the end).
int32_t FindNextU(TSearchRecUTF8& F);
// Closes an open search; calling it again does nothing.
void FindCloseU(TSearchRecUTF8& F);

// ---- date placeholders --------------------------------------------------------------
// Replaces each Delim + format + Delim section of Text by DateTime formatted
// with the (trimmed) format; DateTime 0 means the current local time, taken
// once. An unpaired Delim takes the rest of the text as its format. When
// formatting fails the format text itself is inserted.
std::string ExpandDatePlaceholders(const std::string& Text, char Delim, TDateTime DateTime);

}  // namespace qz
