// Outside filter libraries. Each message can be handed to the loaded filter
// libraries in list order; a library exports a simple entry point
// ("TulvoFilterProc", called with the 768-byte message block) and/or an
// extended one ("TulvoFilterProc2", called with a block of typed parameters,
// a 1024-byte output buffer and the used length). Either returns non-zero to
// reject the message.
//
// A parameter block is a run of entries: identifier (2 bytes, little-endian),
// value length (2 bytes, little-endian, the closing zero counted), value with
// its zero. The input block ends with identifier 0. The output is read back
// only within the returned length and the 1024-byte buffer, an entry only when
// its header and value lie wholly inside.
//
// The process-wide list is replaced as a whole under global lock 0; readers
// take a snapshot of it, and a library stays loaded while a snapshot holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/StringUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

// Three zero-terminated texts of at most 255 characters.
struct TFilterMessageBlock {
  char Sender[256];
  char Recipients[256];
  char FileName[256];
};
static_assert(sizeof(TFilterMessageBlock) == 768);

using TSimpleFilterProc = int32_t (*)(void* Block);  // Block: a TFilterMessageBlock
using TExtendedFilterProc = int32_t (*)(const char* Input, char* Output, int32_t* Length);

constexpr size_t kFilterOutputSize = 1024;
constexpr uint16_t fpRemoteIP = 1, fpMailFrom = 2, fpRecipients = 3, fpHeloName = 6, fpMessageFile = 7,
                   fpAuthenticated = 8, fpHeloName2 = 9, fpTrusted = 10, fpSecure = 11;
constexpr uint16_t foReplyCode = 500, foEnhancedCode = 501, foReplyText = 502, foSpamScore = 505;

// The message block: texts cut to 255 characters.
TFilterMessageBlock MakeFilterMessageBlock(const std::string& Sender, const std::string& Recipients,
                                           const std::string& FileName);
// Appends one entry; the value is cut to 65534 bytes before its zero.
void AddFilterParameter(std::string& Block, uint16_t Id, const std::string& Value);
// The input block for the extended entry point: ids 1, 2, 3, 6, 9, 8, 10, 11
// from Conn when given, 7 (the block's file name), then the closing 0.
std::string BuildFilterParameters(const TFilterMessageBlock& Block, const TSMTPConnection* Conn);
// Finds entry Id in the first min(Length, Size) bytes of Output (nothing for
// Length <= 0); the search ends at identifier 0. True with the value up to its
// zero (the whole value without one), trimmed and cut to 255 characters.
bool ReadFilterOutput(const char* Output, size_t Size, int32_t Length, uint16_t Id, std::string& Value);
// As ReadFilterOutput for an entry holding a 4-byte little-endian integer;
// False when the entry is missing or shorter than 4 bytes.
bool ReadFilterOutputInt(const char* Output, size_t Size, int32_t Length, uint16_t Id, int32_t& Value);

// Calls Proc with the input block and a 1024-byte buffer and returns its
// result. When it rejects, Response is built from the output (500 501 502, or
// "554 5.7.1 " + 502; empty without either). With Conn, an entry 505 adds its
// integer to Conn->SpamScore, sets bit 0x10 of SpamReasons and makes
// SpamAction the class of the new score (ClassifySpamScore slot), whether or
// not the library rejects.
int32_t CallExternalFilter(TExtendedFilterProc Proc, const TFilterMessageBlock& Block, TSMTPConnection* Conn,
                           TShortString& Response);

// The block an account's or action's filter library gets from
// CallFilterLibrary: the message block, then the library's own path as a
// length byte and its characters (no NUL).
struct TFilterLibraryBlock {
  TFilterMessageBlock Message;
  uint8_t LibraryPath[256];
};
static_assert(sizeof(TFilterLibraryBlock) == 1024);

// Loads the library LibraryPath for this one call, hands it Conn's message
// (through TulvoFilterProc2 when it exports that, else TulvoFilterProc with
// the 1024-byte block; CDecl names the convention, which is the same one on
// x86-64) and frees it again. Verdict := its non-zero answer. True when an
// entry point was called; False when the library does not load (logged as
// an API error), exports neither entry point, raised, or when the message
// file's or the library's path does not fit its 255-character field
// (logged; nothing called).
bool CallFilterLibrary(TSMTPConnection& Conn, const TShortString& LibraryPath, bool CDecl, bool& Verdict);

// One loaded library. The handle is released when the last snapshot holding
// the entry goes.
struct TLoadedFilterLibrary {
  void* Handle = nullptr;
  TSimpleFilterProc Simple = nullptr;
  TExtendedFilterProc Extended = nullptr;
  TShortString Reason;    // at most 255 characters
  TShortString Response;  // at most 255 characters
  bool Enabled = true;
  TLoadedFilterLibrary() = default;
  TLoadedFilterLibrary(const TLoadedFilterLibrary&) = delete;
  TLoadedFilterLibrary& operator=(const TLoadedFilterLibrary&) = delete;
  ~TLoadedFilterLibrary();
};
using TFilterLibraryList = std::vector<std::shared_ptr<const TLoadedFilterLibrary>>;

// Loads Path (platform library binder) and appends it to the list with its
// entry points; False (list unchanged) when it cannot be loaded. Reason and
// Response are cut to 255 characters.
bool AddFilterLibrary(const std::string& Path, const TShortString& Reason, const TShortString& Response,
                      bool Enabled);
// Empties the list (HasExternalFilters False again); snapshots keep theirs.
void ClearFilterLibraries();
// The current list, taken under global lock 0.
std::shared_ptr<const TFilterLibraryList> FilterLibrariesSnapshot();
// Whether a list was installed (an emptied list counts as none).
bool HasExternalFilters();
// Runs the list in order: a disabled library is skipped, one with neither
// entry point ends the run; the first non-zero verdict is returned with its
// Response. Without Conn the sender and recipients come from the decoded From
// and To headers of MessageFile. An exception ends the run with the verdict
// so far.
int32_t RunExternalFilters(const TShortString& MessageFile, TShortString& Response, TSMTPConnection* Conn);

}  // namespace qz
