/*
 * Reads header values and body text out of mail message files and writes changed copies of them
 * with headers added, replaced or removed. Header look-ups feed lines from a text, a file or a
 * kept list into one search, which joins continuation lines. Body extraction lets a recursive
 * walker split an open file at its MIME boundaries and gathers the decoded lines of the parts
 * whose type matches a pattern. Changes load the header block into memory, edit it, then write it
 * and the rest of the source to a temporary file that is renamed to the target.
 */
#include "base/MimeMessageUnit.h"

#include <atomic>
#include <string_view>
#include <vector>

#include "base/CharsetUnit.h"
#include "base/FileUnit.h"
#include "base/MimeUnit.h"
#include "base/XMLUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/win/Files.h"

namespace qz {

namespace pf = qz::platform;

namespace {

constexpr size_t kMaxHeaderBytes = 0xFFFF;
constexpr int32_t kMaxHeaderLines = 2048;
constexpr int32_t kMaxMultipartDepth = 64;
const char* const kCRLF = "\r\n";

// An empty prefix matches every text; a text shorter than the prefix never matches. Letter case is
// ignored on both sides.
bool StartsText(std::string_view prefix, std::string_view text) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (LowerCaseChar(prefix[i]) != LowerCaseChar(text[i])) return false;
  return true;
}

// The empty line is no continuation, so it ends a folded header like any other line that starts
// without a blank.
bool IsContinuation(std::string_view line) { return !line.empty() && (line[0] == '\t' || line[0] == ' '); }

// The transfer-encoding code of a lower-cased Content-Transfer-Encoding value.
uint8_t TransferCode(const std::string& encoding) {
  // The comparison is exact, so the caller passes a trimmed, lower-cased value. An absent
  // encoding, "7bit", "8bit" and unknown names all give 2.
  if (encoding == "base64") return 0;
  if (encoding == "x-uuencode" || encoding == "uuencode") return 1;
  if (encoding == "quoted-printable") return 3;
  return 2;
}

// The extension of the last name in a path, with its dot; '' when none.
std::string FileExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot in a folder name does not count: "a.b/c" gives '' and "a.b/c.imap" gives ".imap".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot);
}

// Closes an open text file when the scope is left by an exception.
class TTextFileGuard {
 public:
  explicit TTextFileGuard(pf::TTextRec& f) : F(f) {}
  ~TTextFileGuard() {
    // The normal path closes the file itself, where an error can still surface. An exception out
    // of this destructor during unwinding would end the process, so here it is swallowed.
    if (F.Mode == pf::fmClosed) return;
    try {
      pf::CloseFile(F);
    } catch (...) {
    }
  }
  TTextFileGuard(const TTextFileGuard&) = delete;
  TTextFileGuard& operator=(const TTextFileGuard&) = delete;

 private:
  pf::TTextRec& F;
};

class TRecordFileGuard {
 public:
  explicit TRecordFileGuard(pf::TFileRec& f) : F(f) {}
  ~TRecordFileGuard() {
    if (F.Mode == pf::fmClosed) return;
    try {
      pf::CloseFile(F);
    } catch (...) {
    }
  }
  TRecordFileGuard(const TRecordFileGuard&) = delete;
  TRecordFileGuard& operator=(const TRecordFileGuard&) = delete;

 private:
  pf::TFileRec& F;
};

// Opens a text file for reading the way the header and body readers do.
bool OpenForReading(pf::TTextRec& f, const std::string& name) {
  pf::FileMode = 0;
  pf::AssignFile(f, name);
  pf::Reset(f);
  // On true the caller owns the open file and has to close it; the functions here set a
  // TTextFileGuard right after the call for the case of an exception.
  return pf::IOResult() == 0;
}

// The lines of a header block, from a header text or an open text file,
// within the reading limits, or again from the lines an earlier reading kept.
class THeaderLines {
 public:
  explicit THeaderLines(const std::string& text) : FText(&text) {}
  explicit THeaderLines(pf::TTextRec& f) : FFile(&f) {}
  explicit THeaderLines(const std::vector<std::string>& kept) : FKept(&kept) {}

  bool Next(std::string& line) {
    // Kept lines met the limits when they were first read, so they are handed out without
    // counting.
    if (FKept != nullptr) {
      if (FPos >= FKept->size()) return false;
      line = (*FKept)[FPos++];
      return true;
    }
    // The limits are tested before a line is read, so the line that crosses the byte limit is
    // still delivered whole.
    if (FBytes > kMaxHeaderBytes || FLines > kMaxHeaderLines) return false;
    if (FText != nullptr) {
      if (FPos >= FText->size()) return false;
      size_t lf = FText->find('\n', FPos);
      // Text behind the last LF counts as a line too: "A: 1\r\nB" gives a first line of 6 bytes,
      // then "B" with 1 byte.
      size_t end = lf == std::string::npos ? FText->size() : lf + 1;
      line = TrimBlanksRight(FText->substr(FPos, end - FPos));
      FBytes += end - FPos;
      FPos = end;
    } else {
      if (pf::Eof(*FFile)) return false;
      pf::Readln(*FFile, line);
      FBytes += FFile->LastLineBytes;
    }
    ++FLines;
    return true;
  }

 private:
  const std::string* FText = nullptr;
  pf::TTextRec* FFile = nullptr;
  const std::vector<std::string>* FKept = nullptr;
  size_t FPos = 0;
  size_t FBytes = 0;
  int32_t FLines = 0;
};

// The header name must carry its colon, as only the start of the line is compared: "to" would also
// hit "Topic: x". A hit is complete only when a line that does not continue it, or the end of the
// block, has been seen, so its value is gathered first and taken by finishHit.
std::string SearchHeader(THeaderLines& lines, const std::string& header, bool& found, int32_t mode,
                         const std::string& prefix) {
  std::string result, line, name, value;
  bool prefixSeen = prefix.empty();
  bool inHit = false;
  int32_t hits = 0;
  // Takes the gathered value; true when reading stops.
  auto finishHit = [&]() {
    inHit = false;
    found = true;
    ++hits;
    // Mode 0 takes the first hit and ends the search. Mode 1 overwrites, so the last hit remains.
    // Mode 2 strings all hits together, each with its name as the message spells it and closed by
    // the byte 0xFF. Mode 3 only counts.
    switch (mode) {
      case 0: result = value; return true;
      case 1: result = value; break;
      case 2: result += name + value + '\xFF'; break;
      default: break;
    }
    return false;
  };
  while (lines.Next(line)) {
    if (line.empty()) break;
    if (!prefixSeen) {
      // The line that matches the prefix is itself passed over; hits are looked for from the next
      // line on.
      prefixSeen = StartsText(prefix, line);
      continue;
    }
    if (inHit) {
      if (IsContinuation(line)) {
        // Mode 2 keeps the folding as it stands. The other modes put one blank in place of the
        // line break and the first blank or tab: "a" followed by "\tb" becomes "a b".
        if (mode == 2)
          value += line + kCRLF;
        else
          value += ' ' + line.substr(1);
        continue;
      }
      // The line that ends one hit may start the next, so after a hit that does not stop the
      // search the same line goes on to the test below.
      if (finishHit()) return result;
    }
    if (StartsText(header, line)) {
      inHit = true;
      name = line.substr(0, header.size());
      std::string rest = line.substr(header.size());
      value = mode == 2 ? rest + kCRLF : TrimBlanks(rest);
    }
  }
  // A hit on the last line of the block has no following line to complete it, so it is taken here.
  if (inHit && finishHit()) return result;
  if (mode == 3) result = pf::IntToStr(hits);
  return result;
}

// ---- the part walker ----------------------------------------------------------------

class TMIMEWalker {
 public:
  TMIMEWalker(pf::TTextRec& f, int32_t maxBytes, int32_t maxLines, int32_t skipLines, const std::string& pattern,
              TMIMEPartInfo* info, bool skipNamed)
      : F(f), MaxBytes(maxBytes), MaxLines(maxLines), SkipLines(skipLines), Pattern(pattern), Info(info),
        SkipNamed(skipNamed) {}

  // Walks the parts below one boundary ('' for the message itself).
  void Walk(const std::string& boundary, const std::string& number, int32_t depth) {
    // The nested calls read from the same file and share Line and the counters, so when an inner
    // walk returns at its closing boundary the outer loop goes on with the line behind it.
    const std::string dashed = boundary.empty() ? std::string() : "--" + boundary;
    int32_t counter = 0;
    for (;;) {
      if (Finished) return;
      // True once per walker: the message's own header is read before any line is. HeaderSeen is
      // set before OpenPart, because that may call Walk again and the inner call must start with a
      // boundary line.
      const bool own = !HeaderSeen;
      if (!own) {
        if (pf::Eof(F)) return;
        // The end of the file is tested first, so LimitHit implies that unread text is left. The
        // byte limit looks at the text gathered so far, so the last line may go beyond it.
        // LinesRead counts every line read in this loop, also skipped ones and those of other
        // parts, but no part header lines.
        if ((MaxBytes > 0 && Gathered.size() >= static_cast<size_t>(MaxBytes)) ||
            (MaxLines > 0 && LinesRead >= MaxLines)) {
          LimitHit = true;
          return;
        }
        pf::Readln(F, Line);
        ++LinesRead;
      }
      if (own || (!dashed.empty() && Line.compare(0, dashed.size(), dashed) == 0)) {
        HeaderSeen = true;
        ++counter;
        InPart = false;
        // Only "--" directly behind the boundary, with nothing after it, closes the level. With
        // boundary "x", "--x" opens a part and "--x--" returns to the enclosing walk.
        if (!own && Line.size() == dashed.size() + 2 && Line.compare(dashed.size(), 2, "--") == 0) return;
        OpenPart(own, number, counter, depth);
        continue;
      }
      // Text before the first boundary, behind a closing one, and in parts that were not chosen is
      // read and dropped.
      if (InPart) BodyLine();
    }
  }

  std::string Gathered;
  int32_t Appended = 0;
  bool LimitHit = false;
  bool Finished = false;

 private:
  void OpenPart(bool own, const std::string& number, int32_t counter, int32_t depth) {
    TShortString type, charset, boundary, name, encoding;
    std::string raw;
    ReadPartHeader(F, type, charset, boundary, name, encoding, nullptr, std::string(), raw);
    // An enclosed message starts with its own header block, so that is read next and its type,
    // boundary and name take the place of the wrapper's. The part keeps the wrapper's number.
    if (type == "message/rfc822")
      ReadPartHeader(F, type, charset, boundary, name, encoding, nullptr, std::string(), raw);
    if (type.empty()) type = "text/plain";
    const bool multipart = GetToken(type, 0, '/') == "multipart";
    if (multipart) MultipartSeen = true;
    std::string partNumber = number;
    // A multipart message adds no level of its own, so its parts are ".1", ".2" and those inside
    // the second ".2.1", ".2.2". A message that is no multipart becomes ".1". The leading dot goes
    // when the number is reported.
    if (!(own && multipart)) partNumber = number + '.' + pf::IntToStr(counter);

    if (!boundary.empty()) {
      // At the depth limit the nested part is not walked and InPart stays false, so its lines are
      // read past by the enclosing level. This bounds the recursion for a message nested without
      // end.
      if (depth < kMaxMultipartDepth) Walk(boundary, partNumber, depth + 1);
    } else if (!name.empty() && SkipNamed) {
      // a named part (an attachment) is passed over
    } else if (WildMatch(type, Pattern)) {
      InPart = true;
      Charset = charset;
      Code = TransferCode(encoding);
      // Several parts may match; their text is joined in Gathered, while Info describes the last
      // one opened.
      if (Info != nullptr) {
        Info->Charset = charset;
        Info->PartNumber = !partNumber.empty() && partNumber[0] == '.' ? partNumber.substr(1) : partNumber;
        Info->Multipart = MultipartSeen;
      }
    }
  }

  void BodyLine() {
    // A line with a single dot ends the message, as in SMTP transfer. Finished makes every
    // enclosing walk return as well.
    if (Line == ".") {
      Finished = true;
      return;
    }
    // A leading dot was doubled for the transfer, so one is taken off before decoding: "..a" gives
    // ".a".
    std::string decoded = DecodeTransfer(Code, !Line.empty() && Line[0] == '.' ? Line.substr(1) : Line);
    if (!OutputStarted) {
      // With SkipLines 2 the first two lines of matching parts are dropped and the third starts
      // the output. From then on nothing is counted here.
      if (++Counted <= SkipLines) return;
      OutputStarted = true;
    }
    // Conversion works on one decoded line at a time, and only when the part names a charset and
    // the line holds special characters.
    if (!Charset.empty() && HasSpecialChars(decoded, 0)) decoded = IconvConvert(Charset, "utf-8", decoded);
    Gathered += decoded;
    ++Appended;
  }

  pf::TTextRec& F;
  const int32_t MaxBytes;
  const int32_t MaxLines;
  const int32_t SkipLines;
  const std::string Pattern;
  TMIMEPartInfo* const Info;
  const bool SkipNamed;

  std::string Line;
  int32_t LinesRead = 0;
  int32_t Counted = 0;
  bool OutputStarted = false;
  bool InPart = false;
  bool HeaderSeen = false;
  bool MultipartSeen = false;
  std::string Charset;
  uint8_t Code = 2;
};

// ---- header changes -----------------------------------------------------------------

// A line that ends a header block for the change routines.
bool IsBlockEnd(std::string_view line) { return line.empty() || line == "\r" || line == "." || line == ".\r"; }

// Reads the header block of a message file for the change routines: Header
// is the text up to and including the last header line's LF (a last line
// without LF gets CRLF), BodyOffset the first byte after the line that ended
// the block (after the header itself when the limits or the end of the file
// ended it). False when the file cannot be opened.
bool LoadHeaderBlock(const std::string& FileName, std::string& Header, int64_t& BodyOffset) {
  pf::TFileRec f;
  pf::AssignFile(f, FileName);
  pf::Reset(f, 1, 0);
  if (pf::IOResult() != 0) return false;
  TRecordFileGuard guard(f);
  std::string buf;
  size_t scanned = 0;    // bytes of buf examined
  size_t lineStart = 0;  // first byte of the current line
  int32_t lines = 0;
  bool fileEnd = false;
  for (;;) {
    // The file is read in blocks of 512 bytes as the scan needs them. The byte limit stops the
    // scan at byte 65536, so the buffer never grows beyond 128 blocks.
    if (scanned == buf.size()) {
      if (fileEnd) break;
      const size_t old = buf.size();
      buf.resize(old + 512);
      int32_t got = 0;
      pf::BlockRead(f, buf.data() + old, 512, &got);
      buf.resize(old + static_cast<size_t>(got));
      // A short block marks the end of the file; the bytes it brought are still scanned before the
      // loop ends.
      if (got < 512) fileEnd = true;
      continue;
    }
    const char c = buf[scanned++];
    if (c == '\n') {
      std::string_view line(buf.data() + lineStart, scanned - 1 - lineStart);
      if (IsBlockEnd(line)) {
        Header = buf.substr(0, lineStart);
        BodyOffset = static_cast<int64_t>(scanned);
        pf::CloseFile(f);
        return true;
      }
    }
    // The cut is made before the line that breaks a limit, so Header always ends with a whole
    // line. With 2048 lines done, the end of the next one triggers it, and that line becomes the
    // first of the body. A first line beyond the byte limit leaves Header empty and the whole file
    // as body.
    if ((c == '\n' && lines == kMaxHeaderLines) || scanned > kMaxHeaderBytes) {
      Header = buf.substr(0, lineStart);
      BodyOffset = static_cast<int64_t>(lineStart);
      pf::CloseFile(f);
      return true;
    }
    if (c == '\n') {
      ++lines;
      lineStart = scanned;
    }
  }
  // The file ended inside the header block.
  pf::CloseFile(f);
  BodyOffset = static_cast<int64_t>(buf.size());
  // A last line without LF that would end a block, such as a lone dot, is left out of Header.
  if (IsBlockEnd(std::string_view(buf.data() + lineStart, buf.size() - lineStart))) {
    Header = buf.substr(0, lineStart);
  } else {
    Header = buf;
    // Callers append header lines directly to Header, so it has to end with a line end unless it
    // is empty.
    if (!Header.empty() && Header.back() != '\n') Header += kCRLF;
  }
  return true;
}

// Removes the header line at Start with its continuation lines from Block;
// the position where it stood.
size_t DeleteHeaderAt(std::string& Block, size_t Start) {
  size_t end = Start;
  for (;;) {
    size_t lf = Block.find('\n', end);
    if (lf == std::string::npos) {
      end = Block.size();
      break;
    }
    end = lf + 1;
    // A following line that starts with a blank or tab belongs to this header and goes with it;
    // leaving it would attach it to the header before.
    if (end >= Block.size() || (Block[end] != '\t' && Block[end] != ' ')) break;
  }
  Block.erase(Start, end - Start);
  return Start;
}

// Finds the first header called HeaderName (trimmed, without letter case) at
// the start of the block or of a line, deletes it with its continuation
// lines and returns where it stood; npos when there is none.
size_t ReplaceHeaderInBlock(std::string& Block, const std::string& HeaderName) {
  const std::string name = Trim(HeaderName);
  // An empty name would match at the start of every block, so it finds nothing.
  if (name.empty()) return std::string::npos;
  if (StartsText(name, Block)) return DeleteHeaderAt(Block, 0);
  for (size_t lf = Block.find('\n'); lf != std::string::npos; lf = Block.find('\n', lf + 1)) {
    // Only the start of the line is compared, so HeaderName has to include the colon, or "To"
    // would also delete "Topic: x".
    if (StartsText(name, std::string_view(Block).substr(lf + 1))) return DeleteHeaderAt(Block, lf + 1);
  }
  return std::string::npos;
}

// Every header whose trimmed name + ':' matches Pattern (with IgnoreCase, both
// lower-cased) removed or, unless Delete, replaced by name + ':' + Value + CRLF.
void ReplaceMatchingHeaders(std::string& Block, const std::string& Pattern, const std::string& Value, bool Delete,
                            bool IgnoreCase) {
  const std::string pattern = IgnoreCase ? pf::LowerCase(Pattern) : Pattern;
  size_t pos = 0;
  while (pos < Block.size()) {
    size_t lf = Block.find('\n', pos);
    size_t next = lf == std::string::npos ? Block.size() : lf + 1;
    std::string line = Block.substr(pos, next - pos);
    // Continuation lines are never tested by themselves; those of a matching header go with it in
    // DeleteHeaderAt.
    if (IsContinuation(line)) {
      pos = next;
      continue;
    }
    const std::string name = GetToken(line, 0, ':') + ':';
    if (!WildMatch(IgnoreCase ? pf::LowerCase(name) : name, pattern)) {
      pos = next;
      continue;
    }
    DeleteHeaderAt(Block, pos);
    if (!Delete) {
      const std::string replacement = name + Value + kCRLF;
      Block.insert(pos, replacement);
      // Passing over the inserted line keeps it from matching again, which would never end. After
      // a plain deletion pos stays, as the next header has moved up to it.
      pos += replacement.size();
    }
  }
}

// Numbers the temporary names among the threads of this process. Another process may use the same
// number; the exclusive creation then fails and the next number is tried.
std::atomic<uint32_t> gTempCounter{0};

// Writes Header and then Source from BodyOffset to Target, through a new
// file beside Target that is renamed into place. False when Source cannot
// be opened or the new file cannot be made or renamed.
bool WriteHeaderAndBody(const std::string& Source, const std::string& Target, int64_t BodyOffset,
                        const std::string& Header) {
  pf::TFileRec src;
  pf::AssignFile(src, Source);
  pf::Reset(src, 1, 0);
  if (pf::IOResult() != 0) return false;
  TRecordFileGuard srcGuard(src);

  // Target + ".part" (a name the caller can know beforehand) or a short name
  // of our own in the target's folder, created exclusively.
  const size_t slash = Target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : Target.substr(0, slash + 1);
  std::string tempName;
  pf::HANDLE h = pf::INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == pf::INVALID_HANDLE_VALUE; ++attempt) {
    tempName = attempt == 0 ? Target + ".part" : folder + ".~msg" + pf::IntToStr(gTempCounter.fetch_add(1)) + ".part";
    h = pf::CreateFileA(tempName, pf::GENERIC_READ | pf::GENERIC_WRITE, pf::FILE_SHARE_READ, pf::CREATE_NEW);
    // Error 80 is the Win32 code for a file that exists already and is the only one worth another
    // name. Any other error, such as a missing folder, would repeat for each attempt.
    if (h == pf::INVALID_HANDLE_VALUE && pf::GetLastError() != 80) break;
  }
  if (h == pf::INVALID_HANDLE_VALUE) return false;
  pf::TFileRec dst;
  pf::AssignFile(dst, tempName);
  // The file is open already, so the record is filled in by hand instead of by Reset, which would
  // open it by name again. Record size 1 makes the block calls count bytes.
  dst.Handle = h;
  dst.Mode = pf::fmInOut;
  dst.RecSize = 1;

  bool renamed = false;
  try {
    // The guard stands inside the try block so that the new file is closed before the handler
    // below deletes it.
    TRecordFileGuard dstGuard(dst);
    pf::BlockWrite(dst, Header.data(), static_cast<int32_t>(Header.size()));
    Seek64(src, BodyOffset);
    if (int32_t code = pf::IOResult(); code != 0) pf::RaiseInOutError(code);
    std::string block(65535, '\0');
    for (;;) {
      int32_t got = 0;
      pf::BlockRead(src, block.data(), static_cast<int32_t>(block.size()), &got);
      if (got <= 0) break;
      pf::BlockWrite(dst, block.data(), got);
    }
    pf::CloseFile(dst);
    pf::CloseFile(src);
    // Source may be the same file as Target: the whole body is copied by now and both files are
    // closed, so the rename replaces the old content in one step. Until then Target is unchanged.
    renamed = pf::MoveFileExA(tempName, Target, pf::MOVEFILE_REPLACE_EXISTING);
  } catch (...) {
    pf::DeleteFileA(tempName);
    // A failed seek, read or write is passed on as an exception, so callers can meet both an
    // exception and a false result.
    throw;
  }
  if (!renamed) pf::DeleteFileA(tempName);
  return renamed;
}

// The name a change routine writes to.
std::string TargetName(const std::string& Source, const std::string& Target) {
  // Without a Target the copy stands beside the source with the extension doubled: "m/1.tmp" gives
  // "m/1.tmp.tmp".
  return Target.empty() ? Source + FileExtension(Source) : Target;
}

std::string WriteChangedCopy(const std::string& Source, const std::string& Target, int64_t BodyOffset,
                             const std::string& Header) {
  const std::string target = TargetName(Source, Target);
  // LoadHeaderBlock leaves out the empty line between header and body, so it is put back here. The
  // result is the name written, or '' on failure.
  if (!WriteHeaderAndBody(Source, target, BodyOffset, Header + kCRLF)) return std::string();
  return target;
}

}  // namespace

// ---- header values ------------------------------------------------------------------

std::string GetHeaderValueEx(const std::string& FileName, const TShortString& Header, bool& Found, int32_t Mode,
                             const TShortString& LinePrefix, const std::string& HeaderText) {
  Found = false;
  // Trimming takes off the blank that callers write behind the colon, so "Subject: " also finds
  // "Subject:x".
  const std::string header = pf::LowerCase(Trim(ShortStr(Header)));
  const std::string prefix = pf::LowerCase(Trim(ShortStr(LinePrefix)));
  // A header text that is not empty wins over FileName, and the file is not opened.
  if (!HeaderText.empty()) {
    THeaderLines lines(HeaderText);
    return SearchHeader(lines, header, Found, Mode, prefix);
  }
  if (FileName.empty()) return std::string();
  pf::TTextRec f;
  if (!OpenForReading(f, FileName)) return std::string();
  TTextFileGuard guard(f);
  THeaderLines lines(f);
  std::string result = SearchHeader(lines, header, Found, Mode, prefix);
  pf::CloseFile(f);
  return result;
}

std::string GetHeaderValue(const std::string& FileName, const TShortString& Header, int32_t Mode,
                           const TShortString& LinePrefix, const std::string& HeaderText) {
  bool found = false;
  return GetHeaderValueEx(FileName, Header, found, Mode, LinePrefix, HeaderText);
}

std::string TFileHeaders::Value(const TShortString& Header, int32_t Mode) {
  if (!FRead) {
    pf::TTextRec f;
    if (FFileName.empty() || !OpenForReading(f, FFileName)) {
      // A file that cannot be opened is remembered as read but not opened, so later calls give ''
      // without trying again.
      FRead = true;
      return std::string();
    }
    TTextFileGuard guard(f);
    THeaderLines lines(f);
    std::vector<std::string> kept;
    std::string line;
    // The search stops at the empty line: what follows it is never asked for.
    while (lines.Next(line)) {
      kept.push_back(line);
      if (line.empty()) break;
    }
    pf::CloseFile(f);
    FLines = std::move(kept);
    // Set only after the whole block has been read: an exception before this leaves both false,
    // and the next call reads the file anew.
    FRead = FOpened = true;
  }
  if (!FOpened) return std::string();
  bool found = false;
  THeaderLines lines(FLines);
  return SearchHeader(lines, pf::LowerCase(Trim(ShortStr(Header))), found, Mode, std::string());
}

std::string GetFileHeader(const std::string& FileName, const std::string& Header) {
  return GetHeaderValue(FileName, Header, 0, std::string(), std::string());
}

std::string GetTextHeader(const std::string& HeaderText, const std::string& Header) {
  return GetHeaderValue(std::string(), Header, 0, std::string(), HeaderText);
}

std::string GetMessageCharset(const std::string& FileName) {
  const std::string contentType = GetFileHeader(FileName, "Content-Type: ");
  if (pf::LowerCase(contentType).find("charset=") != std::string::npos)
    return Trim(GetHeaderParam("charset", contentType, ';', true));
  const std::string subject = GetFileHeader(FileName, "Subject: ");
  // Without a charset in the content type, the text between the first two question marks of an
  // encoded subject is used: "=?utf-8?Q?abc?=" gives "utf-8".
  if (subject.find("=?") != std::string::npos) return GetToken(subject, 1, '?');
  return std::string();
}

std::string LoadMessageHeader(const std::string& FileName) {
  pf::TTextRec f;
  if (!OpenForReading(f, FileName)) return std::string();
  TTextFileGuard guard(f);
  TShortString type, charset, boundary, name, encoding;
  std::string raw;
  // Only the raw text is wanted here. It holds the lines as they were folded, each ended with CRLF
  // whatever the file used, and the closing empty line when one was read.
  ReadPartHeader(f, type, charset, boundary, name, encoding, nullptr, std::string(), raw);
  pf::CloseFile(f);
  return raw;
}

// ---- part headers ---------------------------------------------------------------------

void ReadPartHeader(pf::TTextRec& F, TShortString& ContentType, TShortString& Charset, TShortString& Boundary,
                    TShortString& Name, TShortString& Encoding, TPartHeaderExtras* Extras,
                    const TShortString& FirstLine, std::string& RawHeader) {
  // All results are cleared first, so a second call with the same variables, as for an enclosed
  // message, leaves nothing of the first.
  ContentType.clear();
  Charset.clear();
  Boundary.clear();
  Name.clear();
  Encoding.clear();
  if (Extras != nullptr) *Extras = TPartHeaderExtras();
  RawHeader.clear();

  int32_t lines = 0;
  size_t bytes = 0;  // as the file holds them (a line end of LF alone counts 1)
  bool havePending = false;
  std::string pending, line;
  const std::string first = ShortStr(FirstLine);
  // A caller that has already read the first header line hands it in here; it then counts as if it
  // had just been read from the file.
  if (!first.empty()) {
    RawHeader = first + kCRLF;
    bytes = RawHeader.size();
    pending = first;
    havePending = true;
  }
  auto canRead = [&]() { return !pf::Eof(F) && bytes <= kMaxHeaderBytes && lines <= kMaxHeaderLines; };
  for (;;) {
    if (havePending) {
      // To know that a header is complete, one line too many has to be read. That line waits in
      // pending and starts the next round.
      line.swap(pending);
      havePending = false;
    } else {
      if (!canRead()) break;
      pf::Readln(F, line);
      ++lines;
      bytes += F.LastLineBytes;
      RawHeader += line + kCRLF;
    }
    if (line.empty()) break;
    // When a limit or the end of the file stops this loop, the header gathered so far is still
    // evaluated below before the outer loop ends.
    while (canRead()) {
      pf::Readln(F, pending);
      ++lines;
      bytes += F.LastLineBytes;
      RawHeader += pending + kCRLF;
      if (!IsContinuation(pending)) {
        havePending = true;
        break;
      }
      // Only the evaluated line is unfolded, with one blank for the line break and the first blank
      // or tab; RawHeader keeps the lines as they came.
      line += ' ' + pending.substr(1);
    }

    if (StartsText("Content-Transfer-Encoding:", line)) {
      Encoding = ShortStr(pf::LowerCase(Trim(line.substr(26))));
    } else if (StartsText("Content-Type:", line)) {
      const std::string value = line.substr(13);
      ContentType = ShortStr(pf::LowerCase(GetToken(value, 0, ';')));
      Name = ShortStr(GetHeaderParam("name", value, ';', false));
      Boundary = ShortStr(GetHeaderParam("boundary", value, ';', false));
      Charset = ShortStr(GetHeaderParam("charset", value, ';', false));
      if (Extras != nullptr) Extras->ContentTypeLine = line;
    } else if (StartsText("Content-Disposition:", line)) {
      const std::string value = line.substr(20);
      if (Name.empty()) Name = ShortStr(GetHeaderParam("filename", value, ';', false));
      if (Extras != nullptr) Extras->Disposition = Trim(value);
    } else if (StartsText("Content-ID:", line)) {
      if (Extras != nullptr) Extras->ContentID = Trim(line.substr(11));
    }
  }
}

bool ParseUUBegin(const TShortString& Line, TShortString& Name) {
  const std::string line = ShortStr(Line);
  // The shortest valid line has 11 characters, such as "begin 644 a": the word, three octal digits
  // and a name of one letter. Name is set only on success.
  if (line.size() <= 10 || !StartsText("begin ", line)) return false;
  const std::string mode = GetToken(line, 1, ' ');
  if (mode.size() != 3) return false;
  for (char c : mode)
    if (c < '0' || c > '7') return false;
  const std::string name = GetToken(line, 2, ' ');
  if (name.empty()) return false;
  Name = name;
  return true;
}

// ---- bodies ---------------------------------------------------------------------------

bool ExtractMessageText(const std::string& FileName, std::string& Text, int32_t MaxBytes, int32_t& LineCounter,
                        const TShortString& ContentPattern, TMIMEPartInfo* PartInfo, int32_t MaxLines,
                        bool SkipNamedParts) {
  // Reset before the file is opened, so a failure or a message without a matching part leaves no
  // old values in it. On failure Text and LineCounter stay as they are.
  if (PartInfo != nullptr) *PartInfo = TMIMEPartInfo();
  pf::TTextRec f;
  if (!OpenForReading(f, FileName)) return false;
  TTextFileGuard guard(f);
  const std::string pattern = ContentPattern.empty() ? std::string("text/plain") : ShortStr(ContentPattern);
  TMIMEWalker walker(f, MaxBytes, MaxLines, LineCounter, pattern, PartInfo, SkipNamedParts);
  walker.Walk(std::string(), std::string(), 0);
  // True tells the caller that a limit stopped the reading with text left, not the end of the
  // message.
  const bool more = walker.LimitHit && !walker.Finished && !pf::Eof(f);
  pf::CloseFile(f);
  Text += walker.Gathered;
  LineCounter += walker.Appended;
  return more;
}

std::string HTMLToText(const std::string& Html, const std::string& Charset) {
  if (Html.empty()) return std::string();
  // A line end in HTML separates words like a blank ("</p>\r\n<p>" must not
  // join the last word of a paragraph to the first of the next).
  std::string text = ReplaceText(Html, kCRLF, " ", rfReplaceAll);
  // This has to follow the replacement of the source's own line ends, which would otherwise turn
  // these breaks into blanks again.
  text = ReplaceText(text, "<br>", kCRLF, rfReplaceAll | rfIgnoreCase);
  text = ReplaceText(text, "<br/>", kCRLF, rfReplaceAll | rfIgnoreCase);
  text = ReplaceText(text, "&nbsp;", " ", rfReplaceAll | rfIgnoreCase);
  text = StripHTMLTags(text, false, true, false);
  if (!Charset.empty()) text = IconvConvert(Charset, "utf-8", text);
  // Entities are decoded after the tags are gone, so that "&lt;b&gt;" stays visible as "<b>"
  // instead of being stripped as a tag.
  if (text.find('&') != std::string::npos) text = DecodeEntities(text, Charset);
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (c != ' ' || result.empty() || result.back() != ' ') result += c;
  return result;
}

// ---- header changes -----------------------------------------------------------------------

std::string AddFileHeader(const std::string& Source, const std::string& Name, const std::string& Value,
                          const std::string& Target, bool AtTop) {
  std::string header;
  int64_t bodyOffset = 0;
  if (!LoadHeaderBlock(Source, header, bodyOffset)) return std::string();
  // Name brings its own colon and blank: "X-Test: " with the value "1" gives the line "X-Test: 1".
  const std::string line = Name + TrimBlanks(Value) + kCRLF;
  header = AtTop ? line + header : header + line;
  return WriteChangedCopy(Source, Target, bodyOffset, header);
}

std::string SetFileHeader(const std::string& Source, const std::string& Name, const std::string& Value,
                          bool AddIfMissing, const std::string& Target, bool Delete, bool Wildcard, uint32_t Options) {
  std::string header;
  int64_t bodyOffset = 0;
  if (!LoadHeaderBlock(Source, header, bodyOffset)) return std::string();
  if (Wildcard) {
    // With Wildcard, AddIfMissing has no effect: when nothing matches, no header is added. The
    // copy is still written.
    ReplaceMatchingHeaders(header, Trim(Name), TrimBlanks(Value), Delete, (Options & hoMaskIgnoreCase) != 0);
  } else {
    const std::string line = Name + TrimBlanks(Value) + kCRLF;
    size_t at = ReplaceHeaderInBlock(header, Name);
    // Later ones lie behind the first, so its place stays where it was.
    if (at != std::string::npos && (Options & hoEveryOccurrence) != 0)
      while (ReplaceHeaderInBlock(header, Name) != std::string::npos) {
      }
    if (at != std::string::npos) {
      // The new line goes where the first old one stood, so the order of the other headers does
      // not change.
      if (!Delete) header.insert(at, line);
    } else if (AddIfMissing) {
      header += line;
    }
  }
  return WriteChangedCopy(Source, Target, bodyOffset, header);
}

std::string RemoveFileHeader(const std::string& Source, const TShortString& Name, const std::string& Target,
                             bool Wildcard, uint32_t Options) {
  // With Delete set the empty value is never written, and AddIfMissing false keeps a missing
  // header missing.
  return SetFileHeader(Source, ShortStr(Name), std::string(), false, Target, true, Wildcard, Options);
}

}  // namespace qz
