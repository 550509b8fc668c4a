// Stored messages (RFC 822 files with CRLF or LF line ends): header values
// with their continuation lines, the MIME header of one part, the decoded
// text of the body parts whose content type matches a pattern, HTML turned
// into text, and copies of a message file with one header added, replaced
// or removed.
//
// The header block is the run of lines from the start of the file (or part)
// to the first empty line. A continuation line starts with TAB or a blank.
// Readers stop a block early after 0xFFFF bytes or 2048 lines, counted as
// the file holds them (an LF line end is one byte, CRLF two), so a reader
// sees at least the block the header changes below work on, and the line
// they append after it. Files are
// read in the run-time's text mode (platform/rtl/TextFiles.h: LF ends a
// line, a CR before it is dropped) or record mode; names are ANSI paths.
//
// Failure: a file that cannot be opened gives the empty or False result of
// the routine; a read or write error after a successful open raises
// EInOutError. File names are used whole, whatever their length: a name
// the file system refuses fails the call. Other parameters typed
// TShortString are cut to 255 bytes, and so are the short outputs of
// ReadPartHeader.
//
// The header changes never alter the source: they write the new file under
// a temporary name in the target's folder and rename it into place, so a
// target is either the whole new copy or untouched (also when it is the
// source itself). The body is copied byte for byte from just after the line
// that ended the old header block.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/TextFiles.h"

namespace qz {

// What ExtractMessageText tells of the last part it matched.
struct TMIMEPartInfo {
  std::string Charset;     // the part's charset parameter
  std::string PartNumber;  // dotted like IMAP sections: "1", "1.2", ...
  bool Multipart = false;  // a multipart container was met on the way
};

// The optional extras of ReadPartHeader.
struct TPartHeaderExtras {
  std::string ContentTypeLine;  // the whole unfolded Content-Type line
  std::string Disposition;      // the Content-Disposition value, trimmed
  std::string ContentID;        // the Content-ID value, trimmed
};

// ---- header values ------------------------------------------------------------
// The value of Header (for example "Subject: ", matched after Trim and
// without letter case at the start of a line) in HeaderText when that is not
// empty, else in the header block of the file FileName (opened read-only;
// sets the run-time's FileMode to 0), else ''. With LinePrefix, matching
// starts after the first line that starts with it. Found tells whether the
// header was there. Mode 0: the first value; 1: the last; 2: every hit as
// its name (in the file's case) + raw value + CRLF, each continuation line
// + CRLF, then the byte 0xFF; 3: the number of hits ("0" too). In modes 0,
// 1 and 3 a value is trimmed and its continuation lines are joined by one
// blank (their first character dropped). '' when the file cannot be opened.
std::string GetHeaderValueEx(const std::string& FileName, const TShortString& Header, bool& Found, int32_t Mode,
                             const TShortString& LinePrefix, const std::string& HeaderText);
// GetHeaderValueEx without Found.
std::string GetHeaderValue(const std::string& FileName, const TShortString& Header, int32_t Mode,
                           const TShortString& LinePrefix, const std::string& HeaderText);
// The header block of one message file read once, for several values:
// Value(Header, Mode) is GetHeaderValue(FileName, Header, Mode, '', '') but
// the file is read only once: by the first call that opens it (a read error
// raises there, as GetHeaderValue would, and the next call reads again);
// later calls answer from the lines kept, so the file is taken as it was
// then. A file that cannot be opened gives '' now and after.
class TFileHeaders {
 public:
  explicit TFileHeaders(std::string FileName) : FFileName(std::move(FileName)) {}
  std::string Value(const TShortString& Header, int32_t Mode = 0);

 private:
  std::string FFileName;
  bool FRead = false;    // the first call was made
  bool FOpened = false;  // and it opened the file
  std::vector<std::string> FLines;
};
// The first value of Header in the file; '' when absent.
std::string GetFileHeader(const std::string& FileName, const std::string& Header);
// The first value of Header in a header text; '' when absent.
std::string GetTextHeader(const std::string& HeaderText, const std::string& Header);
// The charset parameter of the Content-Type header when it has one, else the
// charset of the first encoded word of the Subject header, else ''.
std::string GetMessageCharset(const std::string& FileName);
// The header block as ReadPartHeader gathers it (each line + CRLF, the empty
// line included); '' when the file cannot be opened.
std::string LoadMessageHeader(const std::string& FileName);

// ---- part headers ---------------------------------------------------------------
// Reads one header block from the current line of the open text file F up to
// and including its empty line (or the end of the file, or past 0xFFFF bytes
// of RawHeader or 2048 lines); F is left at the first line after it. A
// non-empty FirstLine is the block's first line, read by the caller. Outputs
// (all cleared first): ContentType and Encoding lower-cased; Name from the
// Content-Type "name" parameter, else the Content-Disposition "filename";
// Boundary and Charset parameters; RawHeader every line + CRLF; Extras when
// given. Raises EInOutError when F is not open for reading.
void ReadPartHeader(platform::TTextRec& F, TShortString& ContentType, TShortString& Charset,
                    TShortString& Boundary, TShortString& Name, TShortString& Encoding, TPartHeaderExtras* Extras,
                    const TShortString& FirstLine, std::string& RawHeader);
// True for a uuencode begin line ("begin 644 name", longer than 10
// characters, three octal digits); Name receives the file name.
bool ParseUUBegin(const TShortString& Line, TShortString& Name);

// ---- bodies ------------------------------------------------------------------------
// Appends to Text the decoded lines (UTF-8 when the part names a charset) of
// every body part whose lower-cased content type WildMatches ContentPattern
// ('' = "text/plain"); parts with a name or file name are passed over with
// SkipNamedParts. LineCounter in: decoded lines to skip first; out: grown by
// the lines appended. MaxBytes > 0 stops once that many bytes were gathered,
// MaxLines > 0 once that many body lines were read. True when a limit
// stopped the reading before the end of the file (more may follow); False
// when the file was read through (a lone "." line ends the text) or cannot
// be opened (sets FileMode to 0 first). PartInfo, when given, is cleared
// and then describes the last matching part. Multiparts nested deeper than
// 64 levels are not descended.
bool ExtractMessageText(const std::string& FileName, std::string& Text, int32_t MaxBytes, int32_t& LineCounter,
                        const TShortString& ContentPattern, TMIMEPartInfo* PartInfo, int32_t MaxLines,
                        bool SkipNamedParts);
// Html as text: CRLF as a blank, <br> and <br/> as CRLF, &nbsp; as a blank,
// tags stripped, converted from Charset (when given) to UTF-8, entities
// decoded, runs of blanks made one. '' stays ''.
std::string HTMLToText(const std::string& Html, const std::string& Charset);

// ---- header changes in message files ----------------------------------------------
// Each writes a copy of Source to Target (when empty: Source + its own
// extension, so "x.tmp" gives "x.tmp.tmp") and returns the name written, or
// '' when Source cannot be opened or the copy cannot be made. The new header
// line is Name + TrimBlanks(Value) + CRLF; the new block ends with CRLF.
// The copy is written as Target + ".part" (another name of the folder when
// that one is taken) and renamed to Target when whole.

// The new line before the first header line (AtTop) or after the last one.
std::string AddFileHeader(const std::string& Source, const std::string& Name, const std::string& Value,
                          const std::string& Target, bool AtTop);
// Options of SetFileHeader and RemoveFileHeader (0: none).
// Without Wildcard, every header called Name goes, not only the first (a set
// puts its line where the first one stood).
constexpr uint32_t hoEveryOccurrence = 1;
// With Wildcard, the pattern matches header names without letter case.
constexpr uint32_t hoMaskIgnoreCase = 2;

// Without Wildcard the first header called Name (its trimmed text, any
// letter case) is removed with its continuation lines and, unless Delete,
// the new line takes its place; a missing header is appended to the block
// when AddIfMissing. With Wildcard, Name (trimmed) is a WildMatch pattern
// for each header's trimmed name + ":", and every matching header is
// removed or, unless Delete, replaced by name + ":" + TrimBlanks(Value) +
// CRLF. Options: the ho* bits above.
std::string SetFileHeader(const std::string& Source, const std::string& Name, const std::string& Value,
                          bool AddIfMissing, const std::string& Target, bool Delete, bool Wildcard,
                          uint32_t Options = 0);
// SetFileHeader with Delete and without a value.
std::string RemoveFileHeader(const std::string& Source, const TShortString& Name, const std::string& Target,
                             bool Wildcard, uint32_t Options = 0);

}  // namespace qz
