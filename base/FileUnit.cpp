/*
 * Wraps the wide file calls of the platform layer for names held in the system code page or in
 * UTF-8, converting a name just before the call. The search routines share a TSearchRecUTF8:
 * FindFirstU sets the exclusion bits and handle, FindNextU advances it, and FindCloseU must end a
 * search that was opened; DeleteDirTree is built on this trio. Record files are opened by ResetU
 * or RewriteU, after which FileSize64, FilePos64 and Seek64 work on the handle and mode left in
 * TFileRec, reporting failures through the run-time's I/O result. The rest expands date
 * placeholders and takes stamps or lines from native paths.
 */
#include "base/FileUnit.h"

#include <fstream>
#include <sstream>

#include "platform/rtl/DateUtils.h"
#include "platform/win/CodePage.h"

namespace qz {

namespace pf = qz::platform;

namespace {

std::u16string Wide(const std::string& name, bool utf8) {
  return utf8 ? UTF8ToWideText(name) : pf::AnsiToWide(name);
}

bool HasHighByte(const std::string& s) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and the comparison
  // false; hence the cast.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Local DOS date-time of a UTC file time; `fail` when it cannot be converted.
int32_t LocalDosTime(pf::FILETIME utc, int32_t fail) {
  pf::FILETIME local;
  pf::WORD date, time;
  if (!pf::FileTimeToLocalFileTime(utc, local) || !pf::FileTimeToDosDateTime(local, date, time)) return fail;
  // The date fills the upper 16 bits and the time the lower: 1 January 2025, 12:00 gives 0x5A21
  // and 0x6000, so 0x5A216000. Years from 2044 on set the top bit, so a valid result can be
  // negative.
  return static_cast<int32_t>((static_cast<uint32_t>(date) << 16) | time);
}

int64_t SizeOf(const pf::WIN32_FIND_DATAW& d) {
  // The high half is widened before the shift; high 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
}

// Skips entries with excluded bits and fills the record from FindData.
int32_t FindMatchingFile(TSearchRecUTF8& F) {
  // FindData must already hold an entry, which is tested before the search advances. When the
  // search ends here, Time, Size, Attr and Name still describe the previously accepted entry.
  while (F.FindData.dwFileAttributes & static_cast<uint32_t>(F.ExcludeAttr)) {
    if (!pf::FindNextFileW(F.FindHandle, F.FindData)) return static_cast<int32_t>(pf::GetLastError());
  }
  F.Time = LocalDosTime(F.FindData.ftLastWriteTime, 0);
  F.Size = SizeOf(F.FindData);
  F.Attr = static_cast<int32_t>(F.FindData.dwFileAttributes);
  F.Name = WideTextToUTF8(F.FindData.cFileName);
  return 0;
}

// The first search entry of the expanded name, any attribute.
bool FirstEntry(const std::string& FileName, bool UTF8, pf::WIN32_FIND_DATAW& data) {
  std::string full = pf::GetFullPathNameA(FileName);  // the run-time's expansion, on the text as given
  pf::HANDLE h = pf::FindFirstFileW(Wide(full, UTF8), data);
  if (h == pf::INVALID_HANDLE_VALUE) return false;
  pf::FindClose(h);
  return true;
}

}  // namespace

bool CopyFileU(const std::string& Source, const std::string& Target, bool FailIfExists, bool UTF8) {
  return pf::CopyFileW(Wide(Source, UTF8), Wide(Target, UTF8), FailIfExists);
}

bool MoveFileU(const std::string& Source, const std::string& Target, bool UTF8) {
  return pf::MoveFileExW(Wide(Source, UTF8), Wide(Target, UTF8),
                         pf::MOVEFILE_REPLACE_EXISTING | pf::MOVEFILE_COPY_ALLOWED);
}

bool DeleteFileU(const std::string& FileName, bool UTF8) { return pf::DeleteFileW(Wide(FileName, UTF8)); }

bool ReadWholeFile(const std::string& FileName, std::string& Data) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::ostringstream S;
  // For an empty file this insertion sets the fail state of S, not of In, so the result is still
  // True with Data empty.
  S << In.rdbuf();
  Data = S.str();
  return !In.bad();
}

int64_t FileSizeU(const std::string& FileName, bool UTF8) {
  pf::WIN32_FIND_DATAW data;
  return FirstEntry(FileName, UTF8, data) ? SizeOf(data) : -1;
}

int32_t FileAgeU(const TShortString& FileName, bool UTF8) {
  pf::WIN32_FIND_DATAW data;
  return FirstEntry(FileName, UTF8, data) ? LocalDosTime(data.ftLastWriteTime, 0) : 0;
}

int32_t FileDateU(const std::string& FileName, bool UTF8) {
  pf::WIN32_FILE_ATTRIBUTE_DATA data;
  // Asks for the attributes of the name as given, without the expansion and search that FileAgeU
  // uses, and answers -1 where that routine answers 0.
  if (!pf::GetFileAttributesExW(Wide(FileName, UTF8), data)) return -1;
  if (data.dwFileAttributes & pf::FILE_ATTRIBUTE_DIRECTORY) return -1;
  return LocalDosTime(data.ftLastWriteTime, -1);
}

bool FileExistsU(const std::string& FileName, bool UTF8) {
  pf::DWORD attr = pf::GetFileAttributesW(Wide(FileName, UTF8));
  return attr != pf::INVALID_FILE_ATTRIBUTES && !(attr & pf::FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExistsU(const std::string& Name, bool UTF8) {
  pf::DWORD attr = pf::GetFileAttributesW(Wide(Name, UTF8));
  // The invalid value has all bits set, the folder bit included, so it must be ruled out first or
  // a missing path would count as a folder.
  return attr != pf::INVALID_FILE_ATTRIBUTES && (attr & pf::FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirU(const std::string& Dir, bool UTF8) { return pf::CreateDirectoryW(Wide(Dir, UTF8)); }

bool RemoveDirU(const std::string& Folder, bool UTF8) {
  return UTF8 ? pf::RemoveDirectoryW(Wide(Folder, true)) : pf::RemoveDirectoryA(Folder);
}

bool DeleteDirTree(const std::string& Folder, const std::string& Mask, bool Recursive, bool UTF8) {
  if (Folder.empty()) return false;
  std::string mask = Mask.empty() ? "*.*" : Mask;
  std::string folder = Folder.back() == '/' ? Folder : Folder + "/";
  // The walk itself runs on UTF-8 names; an ANSI name is converted once here.
  std::string walk = UTF8 ? folder : WideTextToUTF8(pf::AnsiToWide(folder));
  std::string walkMask = UTF8 ? mask : WideTextToUTF8(pf::AnsiToWide(mask));
  TSearchRecUTF8 F;
  // faAnyFile leaves ExcludeAttr at 0, so hidden, system and folder entries are visited too. If
  // nothing matches, the removal below is still tried.
  if (FindFirstU(walk + walkMask, faAnyFile, F) == 0) {
    do {
      // Following these two would send the recursion back into the same folder or up into its
      // parent.
      if (F.Name == "." || F.Name == "..") continue;
      std::string entry = walk + F.Name;
      if ((F.Attr & faDirectory) && !(F.FindData.dwFileAttributes & pf::FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Names are UTF-8 by now, so the flag is true whatever the caller passed; false would
        // convert them a second time. The result is ignored, because a subfolder that stays makes
        // the final removal fail anyway.
        if (Recursive) DeleteDirTree(entry + "/", walkMask, true, true);
      } else {
        DeleteFileU(entry, true);  // a link goes as an entry of its own; refusals are left as they are
      }
    } while (FindNextU(F) == 0);
    FindCloseU(F);
  }
  // Uses the folder name in the caller's encoding with the caller's flag, not the converted walk.
  // With Mask "*.log" a subfolder "old" is never found, so it stays and the result is False.
  return RemoveDirU(folder, UTF8);
}

bool FileSetDateU(const TShortString& FileName, int32_t Age, bool UTF8) {
  pf::HANDLE h = pf::CreateFileW(Wide(FileName, UTF8), pf::GENERIC_READ | pf::GENERIC_WRITE, pf::FILE_SHARE_READ,
                                 pf::OPEN_EXISTING);
  if (h == pf::INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  // The conversion of Age may raise; catching it here lets control reach CloseHandle, so the
  // handle is not leaked.
  try {
    pf::FILETIME created, accessed, written, local, utc;
    pf::SYSTEMTIME st;
    if (pf::GetFileTime(h, &created, &accessed, &written)) {
      pf::DateTimeToSystemTime(pf::FileDateToDateTime(Age), st);
      // Age is local time while the file stores UTC, hence the second conversion. The creation and
      // access times just read are written back unchanged.
      ok = pf::SystemTimeToFileTime(st, local) && pf::LocalFileTimeToFileTime(local, utc) &&
           pf::SetFileTime(h, &created, &accessed, &utc);
    }
  } catch (const pf::Exception&) {
    ok = false;  // Age is not a valid date-time
  }
  pf::CloseHandle(h);
  return ok;
}

// ---- record files ------------------------------------------------------------------------

void OpenFileWide(TFileRec& F, int32_t RecSize, int32_t Mode) {
  static const pf::DWORD access[4] = {pf::GENERIC_READ, pf::GENERIC_WRITE, pf::GENERIC_READ | pf::GENERIC_WRITE,
                                      pf::GENERIC_READ | pf::GENERIC_WRITE};
  static const uint16_t modes[4] = {pf::fmInput, pf::fmOutput, pf::fmInOut, pf::fmInOut};
  // Must come before the tables are indexed by Mode.
  if (Mode < 0 || Mode > 3) {
    F.Mode = pf::fmClosed;
    pf::SetInOutRes(static_cast<int32_t>(pf::ERROR_INVALID_PARAMETER));
    return;
  }
  // Modes 2 and 3 ask for the same access and differ only here: 3 creates or truncates, the others
  // need an existing file.
  pf::HANDLE h = pf::CreateFileW(UTF8ToWideText(F.Name), access[Mode], pf::FILE_SHARE_READ,
                                 Mode == 3 ? pf::CREATE_ALWAYS : pf::OPEN_EXISTING);
  if (h == pf::INVALID_HANDLE_VALUE) {
    F.Mode = pf::fmClosed;
    F.Handle = pf::INVALID_HANDLE_VALUE;
    pf::SetInOutRes(static_cast<int32_t>(pf::GetLastError()));
    return;
  }
  F.Handle = h;
  F.Mode = modes[Mode];
  F.RecSize = RecSize;
  F.CloseFunc = [](TFileRec& r) { return pf::CloseHandle(r.Handle) ? 0 : static_cast<int32_t>(pf::GetLastError()); };
  F.InOutFunc = [](TFileRec&) { return 0; };
  pf::SetInOutRes(0);
}

void ResetU(TFileRec& F, int32_t RecSize, bool UTF8, int32_t Mode) {
  if (UTF8 && HasHighByte(F.Name)) {
    // Only the low two bits choose the access, so 66 becomes 2 and 64 becomes 0. A 3 is turned
    // into 2 because OpenFileWide would truncate the file for 3. The run-time's Reset gets Mode
    // unmasked.
    int32_t m = Mode & 3;
    OpenFileWide(F, RecSize, m == 3 ? 2 : m);
  } else {
    pf::Reset(F, RecSize, Mode);
  }
}

void RewriteU(TFileRec& F, int32_t RecSize, bool UTF8) {
  if (UTF8 && HasHighByte(F.Name))
    OpenFileWide(F, RecSize, 3);
  else
    pf::Rewrite(F, RecSize);
}

namespace {
// Keeps the divisions below from dividing by zero, and makes offsets 64-bit.
int64_t RecSizeOf(const TFileRec& F) { return F.RecSize < 1 ? 1 : F.RecSize; }
}  // namespace

int64_t FileSize64(TFileRec& F) {
  int64_t size = 0;
  // The result 0 also fits an empty file, so callers must consult IOResult to tell the two apart.
  // Success does not reset that value here.
  if (F.Mode == pf::fmClosed) {
    pf::SetInOutRes(103);
    return 0;
  }
  if (!pf::GetFileSizeEx(F.Handle, size)) {
    pf::SetInOutRes(static_cast<int32_t>(pf::GetLastError()));
    return 0;
  }
  // An incomplete last record is not counted: 1050 bytes with records of 100 give 10.
  return size / RecSizeOf(F);
}

int64_t FilePos64(TFileRec& F) {
  int64_t pos = 0;
  if (F.Mode == pf::fmClosed) {
    pf::SetInOutRes(103);
    return 0;
  }
  // Moving by 0 from the current position reports it without changing it.
  if (!pf::SetFilePointerEx(F.Handle, 0, &pos, pf::FILE_CURRENT)) {
    pf::SetInOutRes(static_cast<int32_t>(pf::GetLastError()));
    return 0;
  }
  return pos / RecSizeOf(F);
}

void Seek64(TFileRec& F, int64_t RecNo) {
  if (F.Mode == pf::fmClosed) {
    pf::SetInOutRes(103);
    return;
  }
  if (!pf::SetFilePointerEx(F.Handle, RecNo * RecSizeOf(F), nullptr, pf::FILE_BEGIN))
    pf::SetInOutRes(static_cast<int32_t>(pf::GetLastError()));
}

// ---- search ------------------------------------------------------------------------------

int32_t FindFirstU(const std::string& Path, int32_t Attr, TSearchRecUTF8& F) {
  // Only these four bits can exclude an entry; read-only and archive files are returned whatever
  // Attr says. Attr faDirectory (0x10) gives 0x0E, so folders pass while hidden, system and volume
  // entries are skipped.
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  F.FindHandle = pf::FindFirstFileW(UTF8ToWideText(Path), F.FindData);
  if (F.FindHandle == pf::INVALID_HANDLE_VALUE) return static_cast<int32_t>(pf::GetLastError());
  int32_t r = FindMatchingFile(F);
  // Reached with an open handle when every entry was excluded; r already holds the error code, so
  // closing cannot disturb it.
  if (r != 0) FindCloseU(F);
  return r;
}

int32_t FindNextU(TSearchRecUTF8& F) {
  // The end of the search does not close it; the caller still has to call FindCloseU.
  if (!pf::FindNextFileW(F.FindHandle, F.FindData)) return static_cast<int32_t>(pf::GetLastError());
  return FindMatchingFile(F);
}

void FindCloseU(TSearchRecUTF8& F) {
  if (F.FindHandle == pf::INVALID_HANDLE_VALUE) return;
  pf::FindClose(F.FindHandle);
  // Marks the search as closed, which is what makes a repeated call harmless.
  F.FindHandle = pf::INVALID_HANDLE_VALUE;
}

// ---- date placeholders ----------------------------------------------------------------------

std::string ExpandDatePlaceholders(const std::string& Text, char Delim, TDateTime DateTime) {
  std::string text = Text;
  bool haveTime = DateTime != 0;
  size_t from = 0;
  for (;;) {
    size_t p = text.find(Delim, from);
    if (p == std::string::npos) break;
    if (!haveTime) {
      // Read at the first placeholder and then kept, so several sections in one name cannot show
      // different times.
      DateTime = pf::Now();
      haveTime = true;
    }
    // The section runs to the next Delim (or the end); both delimiters and
    // everything between go, blanks around the format included.
    size_t close = text.find(Delim, p + 1);
    // For log"yyyymmdd".txt, p is 3, close 12 and end 13. With 1 January 2025 the text becomes
    // log20250101.txt and the scan resumes at 11.
    size_t end = close == std::string::npos ? text.size() : close + 1;
    std::string format = GetToken(text.substr(p), 1, Delim);
    std::string value;
    try {
      value = pf::FormatDateTime(format, DateTime);
    } catch (const std::exception&) {
      value = format;
    }
    text.replace(p, end - p, value);
    // Go on after the insertion, so that a value holding Delim is kept.
    from = p + value.size();
  }
  return text;
}

TFileStamp FileStampOf(const struct stat& St) {
  TFileStamp S;
  // Widened before multiplying; 2 seconds and 5 nanoseconds give 2000000005. Keeping the fraction
  // lets two writes within one second give different stamps.
  S.Time = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  S.Size = static_cast<int64_t>(St.st_size);
  S.Regular = S_ISREG(St.st_mode);
  return S;
}

TFileStamp FileStampOf(const std::string& Path) {
  struct stat St {};
  // The default stamp has Size -1, which no examined file has, so a vanished file compares as
  // changed.
  if (::stat(Path.c_str(), &St) != 0) return TFileStamp();
  return FileStampOf(St);
}

bool ReadTextLines(const std::string& FileName, TStringArray& Lines) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::string Line;
  while (std::getline(In, Line)) {
    // Binary mode leaves the CR of a CR LF in place, so one is dropped here. "a", CR LF, "b", CR
    // LF gives two lines; the final line end adds no empty third.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
  }
  return true;
}

}  // namespace qz
