// ZIP and ILDS archives. One reader and one writer serve both formats:
//   ZIP   PKWARE layout, deflate or stored entries, optional traditional
//         (PKWARE) encryption, ZIP64 end records for archives whose
//         directory lies at 4 GiB or later. Names are written with "/" and
//         the UTF-8 flag; a name without that flag is read as code page text.
//   ILDS  "ILDS", a header length and header (format 1, version 3, creation
//         time), then entries back to back: a counted name, a 17-byte entry
//         record (version 3), the data length and a zlib stream, optionally
//         enciphered with CAST-256 keyed from the password's SHA-1 digest.
//         Names keep "\" as the folder separator.
// Names read from either format have "/" turned into "\"; on disk "\" is the
// folder separator below the target folder. Entries are never held whole in
// memory: they are read, CRC'd, coded and written in pieces of 256 KiB (the
// writer patches the CRC and sizes into the head once the data are out).
//
// The reader writes nothing outside its target folder: a name with a ".."
// part, a leading "/" or "\", a drive ("C:") or a zero byte stops the
// extraction with Error 3. Every length read from an archive is checked
// against the bytes left before anything is allocated for it, and each file
// is written under a temporary name and renamed into place only once its
// entry decoded and passed its checks, so a failed entry leaves no file
// (nor a folder made for it).
//
// Neither routine raises; both report through their results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// Compression level codes of the writer: 0 none (zlib level 0), 1 fastest
// (1), 2 zlib's default, 3 best (9), 4 to 12 zlib levels 1 to 9.
constexpr uint8_t ArchiveLevelNone = 0;
constexpr uint8_t ArchiveLevelFastest = 1;
constexpr uint8_t ArchiveLevelDefault = 2;
constexpr uint8_t ArchiveLevelBest = 3;

// ExtractArchive's Error codes.
constexpr int32_t ArchiveErrNone = 0;
constexpr int32_t ArchiveErrNoPassword = 1;   // an encrypted entry and no password
constexpr int32_t ArchiveErrBadData = 2;      // wrong password or damaged data (check failed)
constexpr int32_t ArchiveErrOther = 3;        // anything else: I/O, format, unsafe name

// One entry as the reader and writer see it.
struct TArchiveEntry {
  TShortString Name;       // stored name, "\" between folders, at most 255 bytes
  int64_t DataLength = 0;  // stored bytes (ZIP: with the 12-byte encryption header)
  int32_t Time = 0;        // DOS date-time (date in the high word)
  uint32_t Size = 0;       // uncompressed size
  uint32_t Flags = 0;      // bit 0: stored without compression
  bool Encrypted = false;
  uint32_t CRC = 0;        // CRC-32 of the uncompressed bytes
};

// Called by AddToArchive after each file, also when it failed: Failed, the
// stored name, the entry, the stored data length and CallbackData.
using TArchiveCallback =
    std::function<void(bool Failed, const std::string& Name, const TArchiveEntry& Entry, int64_t DataLength,
                       int32_t CallbackData)>;

// Extracts Archive (ZIP or ILDS) into Folder, made with its parents when
// missing. Files, when not empty, is a ";"-list of stored names (either
// separator, any case) that limits the extraction. An existing file is
// replaced when Overwrite is set, or when KeepList is not empty and does
// not hold ";" + the lower-cased name + ";" (KeepList names the files to
// keep); otherwise it stays. Unless NamesUTF8, Archive, Folder, KeepList and
// Files are code page text. A name ending in a separator only makes its
// folder. Error: 0 all went well, 1 an encrypted entry met with an empty
// Password, 2 an entry failed its password or CRC check, 3 any other fault
// (no archive, no folder, neither format, truncated or lying lengths, an
// entry with a data descriptor that does not repeat its header, an unsafe
// name). The first fault stops the extraction; files extracted before it
// stay. True when Error is 0. File times are not set.
bool ExtractArchive(const TShortString& Archive, const TShortString& Folder, int32_t& Error, bool Overwrite,
                    const std::string& KeepList, const std::string& Files, const std::string& Password,
                    bool NamesUTF8);

// Adds the files of Source to Archive. Source is a folder (all its files)
// or a path ending in a pattern with "*" and "?" (case-sensitive), so a
// plain file path adds that file. Append adds to an existing archive of
// either format (an ILDS archive only of version 3); otherwise, or when the
// archive is missing, it is made anew as ILDS or ZIP. Stored names are
// Prefix + the path below the source folder + the file name. Exclude is a
// ";"-list of lower-cased patterns, matched against the relative path when
// they hold "\", else against the file name. Recursive enters subfolders;
// hidden and system files and folders only with IncludeHidden. MaxSize > 0
// skips larger files; AgeDays > 0 admits files at or after now minus that
// many days, < 0 those at or before. Password enciphers every entry; Level
// is a level code above; with a password each file is read twice for ZIP
// (the cipher header carries its CRC) and fails when it changed between the
// reads. DeleteSource deletes the added files once the archive is complete.
// Unless NamesUTF8, Archive, Source, Prefix and Exclude are code page text.
// False when the archive cannot be opened, created or finished, or is an
// ILDS archive of another version; otherwise True, whatever became of
// single files (the callback reports each).
bool AddToArchive(const TShortString& Archive, const TShortString& Source, bool Append, const TShortString& Prefix,
                  const std::string& Exclude, bool Recursive, int32_t MaxSize, int32_t AgeDays, bool DeleteSource,
                  const std::string& Password, bool ILDS, uint8_t Level, bool IncludeHidden,
                  const TArchiveCallback& Callback, int32_t CallbackData, bool NamesUTF8);

}  // namespace qz
