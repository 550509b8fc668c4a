/*
 * Calls external filter libraries on a message, either one library loaded for a single call
 * (CallFilterLibrary) or the registered list in order (RunExternalFilters). A library can export a
 * simple entry point, which gets a fixed-size message block, or an extended one, which is
 * preferred and exchanges id/length/value entries in both directions. CallExternalFilter serves
 * both paths: it builds the input entries, makes the call, and turns the output entries into a
 * spam score and a reply text. The registered list is replaced as a whole under global lock 0, and
 * a run works on a snapshot, so libraries are called without that lock.
 */
#include "server/rules/FiltersUnit.h"


#include <algorithm>
#include <cstring>

#include "base/GlobalLockUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerLogUnit.h"
#include "platform/dynlib/DynLib.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

namespace {

// Cuts at 255 bytes so that the 256-byte field keeps a terminating zero: a text of 300 bytes
// leaves 255 bytes and one zero. The rest is cleared so that no stale memory is handed to a
// library.
void CopyField(char (&Field)[256], const std::string& Text) {
  const size_t N = std::min<size_t>(Text.size(), 255);
  std::memcpy(Field, Text.data(), N);
  std::memset(Field + N, 0, sizeof(Field) - N);
}

// The search for the zero is bounded by the field, so a field without one still gives at most 256
// bytes.
std::string FieldText(const char (&Field)[256]) { return std::string(Field, strnlen(Field, sizeof(Field))); }

std::string Cut255(const std::string& Text) { return Text.size() > 255 ? Text.substr(0, 255) : Text; }

uint16_t ReadU16(const char* P) {
  // Going through uint8_t keeps bytes from 0x80 up from being sign-extended where char is signed.
  // The low byte comes first: 0x34 0x12 gives 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(P[0]) | (static_cast<uint8_t>(P[1]) << 8));
}

// The raw value of entry Id within the readable part of the output.
bool FindEntry(const char* Output, size_t Size, int32_t Length, uint16_t Id, const char*& Value, size_t& ValueLen) {
  if (Length <= 0 || Output == nullptr) return false;
  // Length was set by the library, so it is capped by the real buffer size before any entry is
  // read.
  const size_t Limit = std::min({static_cast<size_t>(Length), Size, kFilterOutputSize});
  size_t Pos = 0;
  // An entry is a two-byte id, a two-byte length and the value. With a length of 3 at position 0,
  // the value takes bytes 4 to 6 and the next header starts at 7.
  while (Pos + 4 <= Limit) {
    const uint16_t EntryId = ReadU16(Output + Pos);
    const uint16_t EntryLen = ReadU16(Output + Pos + 2);
    if (EntryId == 0) return false;
    // A value reaching past the limit ends the search, even if its id is the wanted one; no
    // partial value is returned.
    if (Pos + 4 + EntryLen > Limit) return false;
    if (EntryId == Id) {
      Value = Output + Pos + 4;
      ValueLen = EntryLen;
      return true;
    }
    Pos += 4 + static_cast<size_t>(EntryLen);
  }
  return false;
}

// Global lock 0 held for the scope.
struct TListLock {
  // Tied to the scope so that the lock is also released when an allocation throws while the list
  // is being rebuilt.
  TListLock() { EnterGlobalLock(0); }
  ~TListLock() { LeaveGlobalLock(0); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;
};

// Null until a library is added and again after ClearFilterLibraries. The list behind it is const:
// a change puts a new list in place instead of editing this one.
std::shared_ptr<const TFilterLibraryList> GFilterList;  // under global lock 0

}  // namespace

TFilterMessageBlock MakeFilterMessageBlock(const std::string& Sender, const std::string& Recipients,
                                           const std::string& FileName) {
  TFilterMessageBlock Block;
  CopyField(Block.Sender, Sender);
  CopyField(Block.Recipients, Recipients);
  CopyField(Block.FileName, FileName);
  return Block;
}

void AddFilterParameter(std::string& Block, uint16_t Id, const std::string& Value) {
  // The stored length includes the closing zero byte, so the text is capped at 65534 and N + 1
  // still fits 16 bits. Id 7 with the value "1" gives the bytes 07 00 02 00 31 00.
  const size_t N = std::min<size_t>(Value.size(), 65534);
  const uint16_t Len = static_cast<uint16_t>(N + 1);
  Block.push_back(static_cast<char>(Id & 0xFF));
  Block.push_back(static_cast<char>(Id >> 8));
  Block.push_back(static_cast<char>(Len & 0xFF));
  Block.push_back(static_cast<char>(Len >> 8));
  Block.append(Value, 0, N);
  Block.push_back('\0');
}

// Without a connection the library learns just the message file, since the other entries need
// Conn.
std::string BuildFilterParameters(const TFilterMessageBlock& Block, const TSMTPConnection* Conn) {
  std::string Out;
  if (Conn != nullptr) {
    TShortString IP;
    GetRemoteIP(*Conn, IP);
    AddFilterParameter(Out, fpRemoteIP, IP);
    // Sender and recipients are taken from Conn rather than from Block, whose copies are cut at
    // 255 bytes.
    AddFilterParameter(Out, fpMailFrom, Conn->MailFrom);
    AddFilterParameter(Out, fpRecipients, Conn->Recipients);
    AddFilterParameter(Out, fpHeloName, Conn->HeloName);
    AddFilterParameter(Out, fpHeloName2, Conn->HeloName);
    AddFilterParameter(Out, fpAuthenticated, Conn->Authenticated ? "1" : "0");
    AddFilterParameter(Out, fpTrusted, Conn->Trusted ? "1" : "0");
    AddFilterParameter(Out, fpSecure, Conn->Secure ? "1" : "0");
  }
  AddFilterParameter(Out, fpMessageFile, FieldText(Block.FileName));
  // Id 0 closes the list, the same mark on which FindEntry stops in the output.
  AddFilterParameter(Out, 0, "");
  return Out;
}

bool ReadFilterOutput(const char* Output, size_t Size, int32_t Length, uint16_t Id, std::string& Value) {
  const char* Raw = nullptr;
  size_t RawLen = 0;
  if (!FindEntry(Output, Size, Length, Id, Raw, RawLen)) return false;
  // The text ends at its first zero byte or at the entry's length, whichever comes first, so a
  // value without a terminator is read correctly too. Blanks are trimmed before the cut, so they
  // do not use up the 255 bytes.
  Value = Cut255(Trim(std::string(Raw, strnlen(Raw, RawLen))));
  return true;
}

// Value stays untouched on False. An entry shorter than four bytes is refused and a longer one
// gives its first four, low byte first: FF FF FF FF reads as -1.
bool ReadFilterOutputInt(const char* Output, size_t Size, int32_t Length, uint16_t Id, int32_t& Value) {
  const char* Raw = nullptr;
  size_t RawLen = 0;
  if (!FindEntry(Output, Size, Length, Id, Raw, RawLen) || RawLen < 4) return false;
  const uint32_t U = static_cast<uint32_t>(static_cast<uint8_t>(Raw[0])) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(Raw[1])) << 8) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(Raw[2])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(Raw[3])) << 24);
  Value = static_cast<int32_t>(U);
  return true;
}

int32_t CallExternalFilter(TExtendedFilterProc Proc, const TFilterMessageBlock& Block, TSMTPConnection* Conn,
                           TShortString& Response) {
  const std::string Input = BuildFilterParameters(Block, Conn);
  std::vector<char> Output(kFilterOutputSize, 0);
  // Works in both directions: the library receives the buffer's capacity here and leaves the
  // length of its output, which the readers below take as their limit.
  int32_t Length = static_cast<int32_t>(kFilterOutputSize);
  const int32_t Result = Proc(Input.data(), Output.data(), &Length);
  // A library may add to the spam score and still let the message pass.
  int32_t Score = 0;
  if (Conn != nullptr && ReadFilterOutputInt(Output.data(), Output.size(), Length, foSpamScore, Score)) {
    AddSpamScore(*Conn, Score);
    Conn->SpamReasons |= 0x10;
    // Must follow AddSpamScore, so that the action is chosen from the score with this library's
    // share included.
    Conn->SpamAction = CoreServicesUnit::ClassifySpamScore(*Conn);
  }
  if (Result == 0) return 0;
  std::string Code, Enhanced, Text;
  const bool HasCode = ReadFilterOutput(Output.data(), Output.size(), Length, foReplyCode, Code);
  const bool HasEnhanced = ReadFilterOutput(Output.data(), Output.size(), Length, foEnhancedCode, Enhanced);
  const bool HasText = ReadFilterOutput(Output.data(), Output.size(), Length, foReplyText, Text);
  // A reply code makes the library's reply stand as given: "550", "5.7.1" and "No" become "550
  // 5.7.1 No". Text alone gets the standard prefix, and with neither code nor text Response keeps
  // what the caller put in.
  if (HasCode) {
    Response = Code + " ";
    if (HasEnhanced) Response += Enhanced + " ";
    Response += Text;
  } else if (HasText) {
    Response = "554 5.7.1 " + Text;
  }
  return Result;
}

// The return value says whether the library was called; what it decided is in Verdict, which stays
// false on every failure.
bool CallFilterLibrary(TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict) {
  (void)CDecl;  // one calling convention on x86-64
  Verdict = false;
  if (LibraryPath.empty()) return false;
  // Overlong paths are refused instead of cut, since a shortened path would name a different file.
  if (LibraryPath.size() > 255 || Conn.FileName.size() > 255) {
    WriteLog(0, 0, "SYSTEM", "Filter library not called, a path does not fit its field: " + LibraryPath.substr(0, 200), 1);
    return false;
  }
  platform::HMODULE Handle = platform::LoadLibrary(LibraryPath);
  if (Handle == nullptr) {
    LogAPIError("LoadLibrary", LibraryPath, false, 0);
    return false;
  }
  // These pointers are valid only until FreeLibrary below, so nothing may keep them beyond this
  // call.
  const auto Simple = reinterpret_cast<TSimpleFilterProc>(platform::GetProcAddress(Handle, "TulvoFilterProc"));
  const auto Extended = reinterpret_cast<TExtendedFilterProc>(platform::GetProcAddress(Handle, "TulvoFilterProc2"));
  bool Called = false;
  if (Simple != nullptr || Extended != nullptr) {
    try {
      TFilterLibraryBlock Block;
      std::memset(&Block, 0, sizeof(Block));
      Block.Message = MakeFilterMessageBlock(Conn.MailFrom, Conn.Recipients, Conn.FileName);
      // The path is stored with a leading length byte, which is why 255 is its limit: "C:\a.dll"
      // is stored as 8 followed by its eight characters.
      Block.LibraryPath[0] = static_cast<uint8_t>(LibraryPath.size());
      std::memcpy(Block.LibraryPath + 1, LibraryPath.data(), LibraryPath.size());
      if (Extended != nullptr) {
        // The reply is dropped here; callers of this function get the verdict only.
        TShortString Response;
        Verdict = CallExternalFilter(Extended, Block.Message, &Conn, Response) != 0;
      } else {
        Verdict = Simple(&Block) != 0;
      }
      // Reached only when the entry point returned normally. An exception skips the assignment to
      // Verdict as well, and the library is still freed below.
      Called = true;
    } catch (...) {
      Called = false;
    }
  }
  platform::FreeLibrary(Handle);
  return Called;
}

// Runs when the last list or snapshot holding the entry lets go, so a library is not unloaded
// while a run is still using it.
TLoadedFilterLibrary::~TLoadedFilterLibrary() { platform::FreeLibrary(Handle); }

bool AddFilterLibrary(const std::string& Path, const TShortString& Reason, const TShortString& Response,
                      bool Enabled) {
  auto Entry = std::make_shared<TLoadedFilterLibrary>();
  Entry->Handle = platform::LoadLibrary(Path);
  if (Entry->Handle == nullptr) return false;
  Entry->Simple = reinterpret_cast<TSimpleFilterProc>(platform::GetProcAddress(Entry->Handle, "TulvoFilterProc"));
  Entry->Extended =
      reinterpret_cast<TExtendedFilterProc>(platform::GetProcAddress(Entry->Handle, "TulvoFilterProc2"));
  Entry->Reason = Cut255(Reason);
  Entry->Response = Cut255(Response);
  Entry->Enabled = Enabled;
  // The lock is taken after the library has been loaded, so its start-up code does not run under
  // the lock. The new list is a copy of the old one plus this entry; a run in progress keeps
  // walking the old list.
  TListLock Lock;
  auto Next = std::make_shared<TFilterLibraryList>(GFilterList ? *GFilterList : TFilterLibraryList{});
  Next->push_back(std::move(Entry));
  GFilterList = std::move(Next);
  return true;
}

void ClearFilterLibraries() {
  std::shared_ptr<const TFilterLibraryList> Old;
  {
    TListLock Lock;
    Old = std::move(GFilterList);
    GFilterList.reset();
  }
  // Old (and the libraries no snapshot holds) go here, outside the lock.
}

std::shared_ptr<const TFilterLibraryList> FilterLibrariesSnapshot() {
  TListLock Lock;
  return GFilterList;
}

// Tells whether a list exists, not whether an entry in it is enabled.
bool HasExternalFilters() { return FilterLibrariesSnapshot() != nullptr; }

// Calls the enabled libraries in the order they were added; the first nonzero result ends the run
// and is returned with its reply.
int32_t RunExternalFilters(const TShortString& MessageFile, TShortString& Response, TSMTPConnection* Conn) {
  const auto List = FilterLibrariesSnapshot();
  if (!List || List->empty()) return 0;
  int32_t Verdict = 0;
  try {
    TFilterMessageBlock Block;
    if (Conn != nullptr) {
      Block = MakeFilterMessageBlock(Conn->MailFrom, Conn->Recipients, MessageFile);
    } else {
      // Without a connection there is no envelope, so the sender and recipients come from the
      // message's From: and To: headers.
      Block = MakeFilterMessageBlock(Trim(DecodeHeaderWords(GetFileHeader(MessageFile, "From:"), 0, true)),
                                     Trim(DecodeHeaderWords(GetFileHeader(MessageFile, "To:"), 0, true)), MessageFile);
    }
    for (const auto& Library : *List) {
      if (!Library->Enabled) continue;
      if (Library->Extended == nullptr && Library->Simple == nullptr) break;
      const TShortString Reason =
          Library->Reason.empty() ? TShortString("Message cannot be accepted, filter rejection") : Library->Reason;
      if (Library->Extended != nullptr) {
        TShortString Built;
        Verdict = CallExternalFilter(Library->Extended, Block, Conn, Built);
        if (Verdict != 0) {
          // The reply the library built takes precedence over the one configured for it.
          Response = Built.empty() ? Library->Response : Built;
          return Verdict;
        }
        continue;
      }
      // The simple entry point gets a writable block, so it works on a copy and cannot change what
      // the next library sees.
      TFilterMessageBlock Copy = Block;
      Verdict = Library->Simple(&Copy);
      if (Verdict != 0) {
        Response = Library->Response.empty() ? "554 5.7.1 " + Reason : Library->Response;
        return Verdict;
      }
    }
  } catch (...) {
  }
  // A library that throws ends the loop with Verdict still 0, because an earlier nonzero result
  // would have returned already.
  return Verdict;
}

}  // namespace qz
