/*
 * Exercises the routines that read header values, parse part headers, extract message text and
 * rewrite header fields, using small messages written to a temporary folder. Most tests run a
 * table of cases with the expected result beside each, and outputs are often preset to a stale or
 * opposite value so that a routine which leaves them alone is noticed. The change tests compare
 * the written file byte for byte and also look at the source and at the folder's contents. The
 * last group runs a Python script that generates messages and reports how the email package reads
 * them, then compares both the readers and the edited files with that report.
 */
#include "base/MimeMessageUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/TextFiles.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;
using qz::test::ReadFileBytes;
using qz::test::TempDir;
using qz::test::WriteFileBytes;

// Every LF is replaced, so the input must have bare LF line ends; a text that already held CRLF
// would come out with two CRs per line.
std::string ToCRLF(const std::string& lf) { return ReplaceText(lf, "\n", "\r\n", rfReplaceAll); }

// Empty fields are kept, because the oracle records are read by position: "P\t\t0" gives "P", ""
// and "0". An empty text gives one empty string, and a trailing separator gives an empty last
// field.
std::vector<std::string> SplitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character so that the end of the text closes the last
  // field just as a separator would.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The names in a folder, to see that no temporary file was left behind.
std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The order of a directory iteration is unspecified, so the names are sorted before they are
  // compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- header values ------------------------------------------------------------------

const char* const kHeaderBlock =
    "Received: from a\n"
    "\tby b\n"
    "Subject: first\n"
    "X-Repeat: one\n"
    "x-repeat:two\n"
    "X-REPEAT: three\n"
    "\tcontinued\n"
    "Marker: here\n"
    "Subject:second\n"
    "\n"
    "X-Late: in the body\n";

TEST(MimeMessageHeaderTest, ValuesFromTextAndFiles) {
  struct Case {
    const char* header;
    // 0 gives the first occurrence, 1 the last, 2 the raw lines of every occurrence with a 0xFF
    // byte after each, and 3 the number of occurrences as text.
    int32_t mode;
    // When set, the search begins only at a line starting with this text in any case. After
    // "marker:" just the second Subject is left, so mode 0 gives "second" and mode 3 gives "1"; a
    // prefix that is not there finds nothing.
    const char* prefix;
    std::string expected;
    bool found;
  };
  // The names are given with odd blanks and case on purpose: "  SUBJECT:  " must match
  // "Subject:second". A folded value is joined with one blank, so "three\n\tcontinued" reads
  // "three continued", while mode 2 keeps the fold and ends each line with CRLF even for the LF
  // file. Mode 3 gives "0" for a header that is absent, but found is still false.
  const Case cases[] = {
      {"Subject: ", 0, "", "first", true},
      {"  SUBJECT:  ", 1, "", "second", true},
      {"X-Repeat: ", 3, "", "3", true},
      {"X-Repeat: ", 1, "", "three continued", true},
      {"X-Repeat: ", 2, "",
       "X-Repeat: one\r\n\xFF"
       "x-repeat:two\r\n\xFF"
       "X-REPEAT: three\r\n\tcontinued\r\n\xFF",
       true},
      {"Received: ", 0, "", "from a by b", true},
      {"X-Late: ", 0, "", "", false},  // only after the empty line
      {"X-Late: ", 3, "", "0", false},
      {"Subject: ", 0, "marker:", "second", true},
      {"Subject: ", 3, "MARKER", "1", true},
      {"Subject: ", 0, "Nowhere", "", false},
      {"Missing: ", 1, "", "", false},
  };
  TempDir dir;
  WriteFileBytes(dir.File("lf.eml"), kHeaderBlock);
  WriteFileBytes(dir.File("crlf.eml"), ToCRLF(kHeaderBlock));
  // One reading of each file answers every case without a line prefix.
  TFileHeaders lfHeaders(dir.File("lf.eml")), crlfHeaders(dir.File("crlf.eml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " mode " + std::to_string(c.mode) + " prefix " + c.prefix);
    // Preset to the opposite of the expected value, so a call that never sets it fails the check
    // below.
    bool found = !c.found;
    EXPECT_EQ(GetHeaderValueEx("", c.header, found, c.mode, c.prefix, kHeaderBlock), c.expected) << "text";
    EXPECT_EQ(found, c.found);
    for (const char* file : {"lf.eml", "crlf.eml"}) {
      found = !c.found;
      // With an empty header text the block comes from the file, and both line-end forms must give
      // the same answer.
      EXPECT_EQ(GetHeaderValueEx(dir.File(file), c.header, found, c.mode, c.prefix, ""), c.expected) << file;
      EXPECT_EQ(found, c.found) << file;
      // A header text given wins over the file.
      EXPECT_EQ(GetHeaderValue(dir.File("missing"), c.header, c.mode, c.prefix, ToCRLF(kHeaderBlock)), c.expected);
    }
    // Value takes a name and a mode but no line prefix, so the cases that have one cannot be put
    // to it.
    if (c.prefix[0] == '\0') {
      EXPECT_EQ(lfHeaders.Value(c.header, c.mode), c.expected) << "kept lines, LF";
      EXPECT_EQ(crlfHeaders.Value(c.header, c.mode), c.expected) << "kept lines, CRLF";
    }
  }
  EXPECT_EQ(GetFileHeader(dir.File("crlf.eml"), "Subject: "), "first");
  EXPECT_EQ(GetTextHeader(kHeaderBlock, "x-repeat:"), "one");
  // The lines were kept: the file may go.
  std::filesystem::remove(dir.File("crlf.eml"));
  EXPECT_EQ(crlfHeaders.Value("Subject: "), "first");
}

TEST(MimeMessageHeaderTest, FailuresAndReadingLimits) {
  TempDir dir;
  bool found = true;
  // Any value but 0 will do here; it lets the check below see that the reader itself set the mode.
  pf::FileMode = 2;
  // Mode 3 gives '' here and not "0": a count is given only when there was a block to search, so
  // callers can tell an unreadable file from an absent header.
  EXPECT_EQ(GetHeaderValueEx(dir.File("missing.eml"), "Subject: ", found, 3, "", ""), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(pf::FileMode.load(), 0) << "the file is opened with file mode 0";
  found = true;
  EXPECT_EQ(GetHeaderValueEx("", "Subject: ", found, 3, "", ""), "") << "neither text nor file";
  EXPECT_FALSE(found);

  // The 2049th line is still read, the 2050th no more.
  std::string filler;
  for (int i = 0; i < 2048; ++i) filler += "X-Filler: " + std::to_string(i) + "\r\n";
  WriteFileBytes(dir.File("long1.eml"), filler + "Subject: late\r\n\r\n");
  WriteFileBytes(dir.File("long2.eml"), filler + "X-One-More: x\r\nSubject: late\r\n\r\n");
  EXPECT_EQ(GetFileHeader(dir.File("long1.eml"), "Subject: "), "late");
  EXPECT_EQ(GetFileHeader(dir.File("long2.eml"), "Subject: "), "");
  // More than 0xFFFF bytes end the block too.
  WriteFileBytes(dir.File("wide.eml"), "X-Wide: " + std::string(70000, 'w') + "\r\nSubject: late\r\n\r\n");
  // The first line alone is 8 + 70000 + 2 = 70010 bytes, past 65535, so the second line is not
  // looked at.
  EXPECT_EQ(GetFileHeader(dir.File("wide.eml"), "Subject: "), "");
  // Kept lines end where the file's reading ended; a file that cannot be
  // opened gives '' in every mode, also once it is there.
  for (const char* name : {"long1.eml", "long2.eml", "wide.eml"}) {
    SCOPED_TRACE(name);
    TFileHeaders headers(dir.File(name));
    EXPECT_EQ(headers.Value("Subject: "), GetFileHeader(dir.File(name), "Subject: "));
    // The count must agree as well as the value, which shows that both ways of reading stop at the
    // same line and not merely on the same side of the Subject.
    EXPECT_EQ(headers.Value("X-Filler: ", 3), GetHeaderValue(dir.File(name), "X-Filler: ", 3, "", ""));
  }
  TFileHeaders missing(dir.File("late.eml"));
  // Set after the object was built, so the 0 seen after the first Value shows that the file is
  // opened there and not in the constructor.
  pf::FileMode = 2;
  EXPECT_EQ(missing.Value("Subject: ", 3), "");
  EXPECT_EQ(pf::FileMode.load(), 0);
  WriteFileBytes(dir.File("late.eml"), "Subject: late\r\n\r\n");
  // The file exists by now, but the failed first reading is remembered and not tried again.
  EXPECT_EQ(missing.Value("Subject: "), "");
  EXPECT_EQ(TFileHeaders("").Value("Subject: ", 3), "");
  // A header given as text obeys the same byte limit as a file.
  EXPECT_EQ(GetTextHeader("X-Wide: " + std::string(70000, 'w') + "\nSubject: late\n", "Subject: "), "");
}

TEST(MimeMessageHeaderTest, ReadersSeeTheFieldAppendedToALongBlock) {
  // A block of more than 0xFFFF bytes (1500 lines): the change routines cut
  // it at 0xFFFF bytes as the file holds them and append there; the readers
  // count the same bytes, so they find the new field with either line end.
  TempDir dir;
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CRLF" : "LF");
    std::string block;
    // Each line is 9 + 5 + 2 + 30 = 46 bytes plus its end, so the block has 72000 bytes with CRLF
    // and 70500 with LF. Both pass 65535, while 1500 lines stay below the line limit, so only the
    // byte limit is at work.
    for (int i = 0; i < 1500; ++i) block += "X-Filler-" + std::to_string(10000 + i) + ": " + std::string(30, 'f') + end;
    ASSERT_GT(block.size(), 0xFFFFu);
    WriteFileBytes(dir.File("long.eml"), block + end + "body" + end);
    ASSERT_EQ(AddFileHeader(dir.File("long.eml"), "X-New: ", "v", dir.File("out.eml"), false), dir.File("out.eml"));
    EXPECT_EQ(GetFileHeader(dir.File("out.eml"), "X-New: "), "v");
    // LoadMessageHeader ends its lines with CRLF whatever the file holds, so the same search text
    // serves both rounds.
    EXPECT_NE(LoadMessageHeader(dir.File("out.eml")).find("\r\nX-New: v\r\n"), std::string::npos);
    EXPECT_EQ(GetTextHeader(ReadFileBytes(dir.File("out.eml")), "X-New: "), "v");
    // AddIfMissing is false, so "w" can be read back below only if the change routine itself found
    // the field that was appended after the cut.
    ASSERT_EQ(SetFileHeader(dir.File("out.eml"), "X-New: ", "w", false, dir.File("out2.eml"), false, false),
              dir.File("out2.eml"));
    EXPECT_EQ(GetFileHeader(dir.File("out2.eml"), "X-New: "), "w");
  }
}

TEST(MimeMessageHeaderTest, MessageCharset) {
  struct Case {
    const char* what;
    const char* header;
    const char* charset;
  };
  // The charset parameter of the Content-Type comes first: in the first case it wins over the
  // utf-8 word of the subject. Without one, the first encoded word of the subject decides, so
  // koi8-r is taken and the utf-8 word after it is not. The name is returned in the case it was
  // written in.
  const Case cases[] = {
      {"quoted parameter", "Content-Type: text/plain; charset=\"ISO-8859-2\"\r\nSubject: =?utf-8?B?eA==?=\r\n",
       "ISO-8859-2"},
      {"folded, any case", "Content-Type: text/plain;\r\n\tCharSet=utf-8\r\n", "utf-8"},
      {"from the subject's first word", "Content-Type: text/plain\r\nSubject: Re: =?koi8-r?Q?x?= =?utf-8?Q?y?=\r\n",
       "koi8-r"},
      {"neither", "Subject: plain\r\n", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The body carries its own "charset=x" so that a search running past the empty line would show
    // up, above all in the case that expects ''.
    WriteFileBytes(dir.File("m.eml"), std::string(c.header) + "\r\nbody charset=x\r\n");
    EXPECT_EQ(GetMessageCharset(dir.File("m.eml")), c.charset);
  }
  EXPECT_EQ(GetMessageCharset(dir.File("missing.eml")), "");
}

TEST(MimeMessageHeaderTest, LoadMessageHeaderGivesTheRawBlock) {
  TempDir dir;
  WriteFileBytes(dir.File("lf.eml"), "A: 1\nB: 2\n\tcont\n\nbody\n");
  // The empty line that ends the block belongs to the result, folds stay as they are, and LF line
  // ends become CRLF.
  EXPECT_EQ(LoadMessageHeader(dir.File("lf.eml")), "A: 1\r\nB: 2\r\n\tcont\r\n\r\n");
  WriteFileBytes(dir.File("headonly.eml"), "A: 1");
  // A last line without a line end gets one, but no closing empty line is made up for a block that
  // had none.
  EXPECT_EQ(LoadMessageHeader(dir.File("headonly.eml")), "A: 1\r\n");
  EXPECT_EQ(LoadMessageHeader(dir.File("missing.eml")), "");
}

// ---- part headers ------------------------------------------------------------------

struct TPartHeader {
  TShortString ContentType, Charset, Boundary, Name, Encoding;
  TPartHeaderExtras Extras;
  // The block as it was read, with folds kept, every line ended by CRLF and the closing empty line
  // included.
  std::string Raw;
  std::string NextLine;  // the line read after the block
};

// Opens the file, lets ReadPartHeader take one header block and then reads one more line, so that
// a test can see where the file was left. A first line, if given, stands for one that the caller
// has already consumed: it is read off the file here and handed over as an argument instead.
TPartHeader ReadHeaderOf(const std::string& path, const std::string& firstLine = "") {
  pf::TTextRec f;
  pf::AssignFile(f, path);
  pf::Reset(f);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_EQ(pf::IOResult(), 0);
  TPartHeader h;
  // Stale values show that the outputs are cleared even when the block has no field to fill them.
  h.Name = "stale";
  h.Extras.ContentID = "stale";
  std::string skipped;
  // Without this the first line would be seen twice, once as the argument and once from the file,
  // and Raw would hold it doubled.
  if (!firstLine.empty()) pf::Readln(f, skipped);
  ReadPartHeader(f, h.ContentType, h.Charset, h.Boundary, h.Name, h.Encoding, &h.Extras, firstLine, h.Raw);
  pf::Readln(f, h.NextLine);
  pf::CloseFile(f);
  return h;
}

TEST(MimeMessagePartTest, ReadPartHeader) {
  TempDir dir;
  // The name of the Content-Type wins over the file name of the disposition.
  WriteFileBytes(dir.File("pdf.eml"),
                 "Content-Type: application/PDF; name=a.pdf\r\n"
                 "Content-Disposition: attachment; filename=\"b.pdf\"\r\n"
                 "Content-Transfer-Encoding:  Base64 \r\n"
                 "Content-ID: <id@x>\r\n"
                 "\r\n"
                 "JVBERi0=\r\n");
  TPartHeader h = ReadHeaderOf(dir.File("pdf.eml"));
  // The type and the encoding are lower-cased and trimmed, so "  Base64 " becomes "base64". The
  // extras below keep the case they were written in.
  EXPECT_EQ(h.ContentType, "application/pdf");
  EXPECT_EQ(h.Name, "a.pdf");
  EXPECT_EQ(h.Encoding, "base64");
  EXPECT_EQ(h.Extras.ContentTypeLine, "Content-Type: application/PDF; name=a.pdf");
  EXPECT_EQ(h.Extras.Disposition, "attachment; filename=\"b.pdf\"");
  EXPECT_EQ(h.Extras.ContentID, "<id@x>");
  EXPECT_EQ(h.NextLine, "JVBERi0=") << "the file is left at the first body line";

  // Folded parameters, a disposition name, and the first line read by the caller.
  WriteFileBytes(dir.File("folded.eml"),
                 "X-First: read before\n"
                 "content-type: Multipart/Mixed;\n"
                 "\tboundary=\"Bound-ARY\";\n"
                 " charset=UTF-8\n"
                 "Content-Disposition: inline;\n"
                 "  filename=c.txt\n"
                 "\n"
                 "preamble\n");
  h = ReadHeaderOf(dir.File("folded.eml"), "X-First: read before");
  EXPECT_EQ(h.ContentType, "multipart/mixed");
  EXPECT_EQ(h.Boundary, "Bound-ARY");
  // The boundary and the charset keep their case; a lower-cased boundary would no longer match its
  // separator lines in the body.
  EXPECT_EQ(h.Charset, "UTF-8");
  EXPECT_EQ(h.Name, "c.txt");
  EXPECT_EQ(h.Encoding, "");
  // In the extras a fold becomes one blank, so "\n\tboundary" reads " boundary", while Raw still
  // has the line break and the tab.
  EXPECT_EQ(h.Extras.ContentTypeLine, "content-type: Multipart/Mixed; boundary=\"Bound-ARY\"; charset=UTF-8");
  EXPECT_EQ(h.Extras.ContentID, "") << "cleared";
  EXPECT_EQ(h.Raw,
            "X-First: read before\r\ncontent-type: Multipart/Mixed;\r\n\tboundary=\"Bound-ARY\";\r\n charset=UTF-8\r\n"
            "Content-Disposition: inline;\r\n  filename=c.txt\r\n\r\n");
  EXPECT_EQ(h.NextLine, "preamble");

  // Short outputs are cut to 255 bytes; the extras are not.
  WriteFileBytes(dir.File("long.eml"), "Content-Type: text/plain; name=\"" + std::string(300, 'n') + "\"\r\n\r\n");
  h = ReadHeaderOf(dir.File("long.eml"));
  EXPECT_EQ(h.Name, std::string(255, 'n'));
  EXPECT_EQ(h.Extras.ContentTypeLine, "Content-Type: text/plain; name=\"" + std::string(300, 'n') + "\"");

  // A block without an end stops after 2049 lines.
  std::string lines;
  // The lines are numbered from 1, so NextLine tells exactly how many were consumed: 2049 went
  // into the block and 2050 is next.
  for (int i = 1; i <= 2100; ++i) lines += "X-Line: " + std::to_string(i) + "\n";
  WriteFileBytes(dir.File("endless.eml"), lines);
  h = ReadHeaderOf(dir.File("endless.eml"));
  EXPECT_EQ(CharCount(h.Raw, '\n'), 2049);
  EXPECT_EQ(h.NextLine, "X-Line: 2050");
}

TEST(MimeMessagePartTest, ParseUUBegin) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
  };
  // A line is accepted with "begin" in any case, one blank, three octal digits, one blank and a
  // name that runs to the next blank. So "648" fails because 8 is no octal digit, "64" and "6440"
  // fail by their length, and "Run Me.exe" gives only "Run".
  const Case cases[] = {
      {"begin 644 file.txt", true, "file.txt"},
      {"BEGIN 755 Run Me.exe", true, "Run"},
      {"begin 644 a", true, "a"},
      {"begin 64 file.txt", false, ""},
      {"begin 648 file.txt", false, ""},
      {"begin 6440 file.txt", false, ""},
      {"begin 644  file.txt", false, ""},  // two blanks: the name field is empty
      {"begin644 file.txt", false, ""},
      {"xbegin 644 file.txt", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A refused line must leave the name as it was, so the variable starts with a value that no
    // case yields.
    TShortString name = "before";
    EXPECT_EQ(ParseUUBegin(c.line, name), c.ok);
    EXPECT_EQ(name, c.ok ? c.name : "before");
  }
}

// ---- bodies ------------------------------------------------------------------------

struct TExtract {
  // The result of the call: true when a limit stopped it before the end of the text, false when
  // there is nothing more to fetch.
  bool More = false;
  std::string Text;
  // Goes in as the number of lines to skip and comes back as the number passed so far, the skipped
  // ones included. Handing it to the next call continues where the last one stopped.
  int32_t LineCounter = 0;
  TMIMEPartInfo Info;
};

// The defaults mean no pattern, no skipped lines and no limits, since 0 stands for unlimited in
// both maxBytes and maxLines.
TExtract Extract(const std::string& path, const std::string& pattern = "", int32_t skip = 0, int32_t maxBytes = 0,
                 int32_t maxLines = 0, bool skipNamed = false) {
  TExtract r;
  r.LineCounter = skip;
  // A stale part number shows whether the call resets Info when no part matches.
  r.Info.PartNumber = "stale";
  r.More = ExtractMessageText(path, r.Text, maxBytes, r.LineCounter, pattern, &r.Info, maxLines, skipNamed);
  return r;
}

// The preamble and the epilogue hold text that must not turn up in any result. The first part
// needs both decodings: =E9 is one byte of iso-8859-1 and becomes the two bytes C3 A9 in UTF-8.
const char* const kAlternative =
    "From: a@example.com\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "This is the preamble.\n"
    "--alt\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9 au=\n"
    " lait\n"
    "--alt\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>html</p>\n"
    "--alt--\n"
    "epilogue text/plain\n";

TEST(MimeMessageBodyTest, AlternativeGivesTheTextPart) {
  TempDir dir;
  for (const std::string& bytes : {std::string(kAlternative), ToCRLF(kAlternative)}) {
    WriteFileBytes(dir.File("alt.eml"), bytes);
    TExtract r = Extract(dir.File("alt.eml"), "text/plain");
    EXPECT_FALSE(r.More);
    EXPECT_EQ(r.Text, "caf\xC3\xA9 au lait\r\n") << "the soft break joins two lines";
    // Lines are counted as the file holds them and not as they come out: the soft break makes one
    // line of text from two lines of the body.
    EXPECT_EQ(r.LineCounter, 2);
    EXPECT_EQ(r.Info.PartNumber, "1");
    EXPECT_EQ(r.Info.Charset, "iso-8859-1");
    EXPECT_TRUE(r.Info.Multipart);

    // A wildcard pattern takes every matching part in order and joins their texts. Info then
    // describes the last part that was read, here number 2 with utf-8.
    r = Extract(dir.File("alt.eml"), "text/*");
    EXPECT_EQ(r.Text, "caf\xC3\xA9 au lait\r\n<p>html</p>\r\n");
    EXPECT_EQ(r.Info.PartNumber, "2");
    EXPECT_EQ(r.Info.Charset, "utf-8");

    r = Extract(dir.File("alt.eml"), "image/*");
    EXPECT_EQ(r.Text, "");
    EXPECT_EQ(r.Info.PartNumber, "") << "cleared when nothing matches";
  }
}

TEST(MimeMessageBodyTest, EdgeCases) {
  struct Case {
    const char* what;
    std::string message;
    const char* pattern;
    bool skipNamed;
    std::string text;
    // The number of the last part read, with a dot for each deeper multipart. A message without
    // parts counts as part "1", even when the file is empty.
    const char* number;
  };
  // A last line without a line end still gets CRLF, but decoded base64 gets none, so "hello " and
  // "world" join directly. With SkipNamedParts the number stays "1" because the second part was
  // never read. For the rfc822 part, the outer multipart gives the first 1 and the multipart
  // inside the held message gives the second; the message adds no level of its own, so the result
  // is "1.1".
  const Case cases[] = {
      {"no MIME header at all is text/plain", "Subject: x\n\nline 1\n\nline 3", "", false, "line 1\r\n\r\nline 3\r\n",
       "1"},
      {"a lone dot ends the text, a leading dot goes",
       "Subject: x\n\n..stuffed\n.x\n.\nafter the end\n", "", false, ".stuffed\r\nx\r\n", "1"},
      {"an empty file", "", "", false, "", "1"},
      {"base64 lines are decoded without line breaks",
       "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGVsbG8g\nd29ybGQ=\n", "", false, "hello world",
       "1"},
      {"a named part is passed over with SkipNamedParts",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b\n"
       "Content-Type: text/plain; name=a.txt\n\nattached\n--b--\n",
       "", true, "body\r\n", "1"},
      {"and read without it",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b\n"
       "Content-Disposition: attachment; filename=a.txt\n\nattached\n--b--\n",
       "", false, "body\r\nattached\r\n", "2"},
      {"a message/rfc822 part is numbered by the message it holds",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
       "Subject: inner\nContent-Type: multipart/alternative; boundary=c\n\n--c\n\ninner text\n--c--\n\n--b--\n",
       "", false, "inner text\r\n", "1.1"},
      {"a boundary that is only a prefix of the line opens a part too",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--bx\n\ntwo\n--b--\n", "", false,
       "one\r\ntwo\r\n", "2"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(dir.File("m.eml"), c.message);
    TExtract r = Extract(dir.File("m.eml"), c.pattern, 0, 0, 0, c.skipNamed);
    EXPECT_FALSE(r.More);
    EXPECT_EQ(r.Text, c.text);
    EXPECT_EQ(r.Info.PartNumber, c.number);
  }

  TExtract r;
  // For a file that cannot be opened the text is left alone while Info is still cleared, so the
  // two are preset and checked separately.
  r.Text = "kept";
  r.Info.Charset = "stale";
  pf::FileMode = 2;
  EXPECT_FALSE(ExtractMessageText(dir.File("missing.eml"), r.Text, 0, r.LineCounter, "", &r.Info, 0, false));
  EXPECT_EQ(r.Text, "kept");
  EXPECT_EQ(r.Info.Charset, "");
  EXPECT_EQ(pf::FileMode.load(), 0);
}

TEST(MimeMessageBodyTest, SkippedLinesAndLimits) {
  TempDir dir;
  std::string body;
  for (int i = 1; i <= 20; ++i) body += "line " + std::to_string(i) + "\n";
  WriteFileBytes(dir.File("m.eml"), "Subject: x\n\n" + body);

  // Skipping 17 of the 20 lines leaves 18 to 20, and the counter ends at 20 and not at 3, because
  // it counts from the start of the text.
  TExtract r = Extract(dir.File("m.eml"), "", 17);
  EXPECT_FALSE(r.More);
  EXPECT_EQ(r.Text, "line 18\r\nline 19\r\nline 20\r\n");
  EXPECT_EQ(r.LineCounter, 20);

  r = Extract(dir.File("m.eml"), "", 0, 0, 5);
  EXPECT_TRUE(r.More) << "MaxLines stopped before the end";
  EXPECT_EQ(r.Text, "line 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\n");
  // The limit equals the number of lines. More must be false here, or a caller would make one more
  // call that brings nothing.
  r = Extract(dir.File("m.eml"), "", 0, 0, 20);
  EXPECT_FALSE(r.More) << "the limit met the end of the file";
  EXPECT_EQ(r.LineCounter, 20);

  // Each of these lines is 8 bytes with its CRLF. After two there are 16 bytes, still below 20, so
  // a third is taken and the text ends at 24: the limit is tested between whole lines and may be
  // passed by the last one.
  r = Extract(dir.File("m.eml"), "", 0, 20);
  EXPECT_TRUE(r.More);
  EXPECT_EQ(r.Text, "line 1\r\nline 2\r\nline 3\r\n") << "stops once 20 bytes are gathered";
  r = Extract(dir.File("m.eml"), "", 18, 20);
  EXPECT_FALSE(r.More);
  EXPECT_EQ(r.Text, "line 19\r\nline 20\r\n");
}

TEST(MimeMessageBodyTest, NestingDeeperThan64IsNotDescended) {
  std::string msg, closing;
  for (int level = 1; level <= 70; ++level) {
    const std::string b = "b" + std::to_string(level);
    // Each level has one part with an empty header and a line of text, then opens a second part.
    // The Content-Type of the next round becomes the header of that second part, which is what
    // nests the levels.
    msg += "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n\ntext " + std::to_string(level) +
           "\n--" + b + "\n";
    // Each new closing line goes in front of the earlier ones, so the innermost multipart is
    // closed first.
    closing = "--" + b + "--\n" + closing;
  }
  msg += "\ninnermost\n" + closing;
  // The first round's Content-Type is the message's own header, so the Subject has to go in front
  // of it to be in the same block.
  msg.insert(0, "Subject: deep\n");
  TempDir dir;
  WriteFileBytes(dir.File("deep.eml"), msg);
  TExtract r = Extract(dir.File("deep.eml"));
  std::string expected;
  // Levels 65 to 70 and the innermost text are left out without an error, and More stays false.
  for (int level = 1; level <= 64; ++level) expected += "text " + std::to_string(level) + "\r\n";
  EXPECT_EQ(r.Text, expected);
  EXPECT_FALSE(r.More);
}

TEST(MimeMessageBodyTest, HTMLToText) {
  struct Case {
    std::string html, charset, text;
  };
  // Only the br tag gives a line break; other tags vanish. A CRLF in the source becomes a blank
  // while a lone LF stays. Runs of blanks, &nbsp; in any case included, shrink to one, and a run
  // at the end leaves one too. Entities are decoded without creating tags, so "&lt;not a tag&gt;"
  // survives as text. 8364 is hex 20AC, which is E2 82 AC in UTF-8, and the charset converts only
  // the raw bytes such as E9.
  const Case cases[] = {
      {"", "", ""},
      {"a<BR>b<br/>c<Br>", "", "a\r\nb\r\nc\r\n"},
      {"line1\r\nline2\nline3", "", "line1 line2\nline3"},
      {"<p>first</p>\r\n<p>second</p>\r\n", "", "first second "},
      {"<p>x&nbsp;&NBSP;y</p>", "", "x y"},
      {"<b>a</b>   <i>b</i>  ", "", "a b "},
      {"<p>caf\xE9 &amp; cr&egrave;me &#8364;</p>", "iso-8859-1", "caf\xC3\xA9 & cr\xC3\xA8me \xE2\x82\xAC"},
      {"&lt;not a tag&gt;", "", "<not a tag>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(HTMLToText(c.html, c.charset), c.text);
  }
}

// ---- header changes ------------------------------------------------------------------

TEST(MimeMessageChangeTest, AddSetAndRemove) {
  struct Case {
    const char* what;
    std::string source;
    // 0 add at the end, 1 add at the top, 2 set, 3 set or add, 4 delete, 5 wildcard delete, 6 wildcard set;
    // with the options: 7 set every occurrence, 8 delete every occurrence, 9 wildcard delete without case,
    // 10 wildcard set without case
    int op;
    const char* name;
    std::string expected;
  };
  // The Subject is folded, so replacing or deleting it must take its second line along; a leftover
  // "\tmore" would become part of the field before it.
  const std::string crlf = "A: 1\r\nSubject: old\r\n\tmore\r\nB: 2\r\n\r\nbody\r\n";
  // Copied lines keep their own line ends, but the new field and the empty line after the block
  // are written with CRLF. That is why an LF file comes out mixed, and why a '.' line turns into
  // an empty one. Names match in any case, and the line written uses the name as the caller gave
  // it. Masks respect case unless hoMaskIgnoreCase is set, so "X-Spam-*" leaves x-spam-score, and
  // a wildcard set takes each name from the file with its colon, giving "X-A:v" without a blank.
  const Case cases[] = {
      {"at the end", crlf, 0, "X-New: ", "A: 1\r\nSubject: old\r\n\tmore\r\nB: 2\r\nX-New: v\r\n\r\nbody\r\n"},
      {"at the top", crlf, 1, "X-New: ", "X-New: v\r\nA: 1\r\nSubject: old\r\n\tmore\r\nB: 2\r\n\r\nbody\r\n"},
      {"LF file loses no body byte", "A: 1\nB: 2\n\nbody\n\n", 0, "X-New: ", "A: 1\nB: 2\nX-New: v\r\n\r\nbody\n\n"},
      {"replace a folded header", crlf, 2, "Subject: ", "A: 1\r\nSubject: v\r\nB: 2\r\n\r\nbody\r\n"},
      {"replace the first line in another case", "subject: old\r\nB: 2\r\n\r\nbody", 2, "Subject: ",
       "Subject: v\r\nB: 2\r\n\r\nbody"},
      {"replace only the first of two", "S: 1\r\nS: 2\r\n\r\n", 2, "S: ", "S: v\r\nS: 2\r\n\r\n"},
      {"a missing header is not added", crlf, 2, "X-New: ", crlf},
      {"unless AddIfMissing", crlf, 3, "X-New: ",
       "A: 1\r\nSubject: old\r\n\tmore\r\nB: 2\r\nX-New: v\r\n\r\nbody\r\n"},
      {"delete", crlf, 4, "Subject: ", "A: 1\r\nB: 2\r\n\r\nbody\r\n"},
      {"delete the last header", "A: 1\nB: 2\n\tb\n\nbody", 4, "b:", "A: 1\n\r\nbody"},
      {"wildcard delete", "X-Spam-Flag: YES\r\nA: 1\r\nx-spam-score: 5\r\nX-Spam-Level: ***\r\n\t**\r\n\r\nbody", 5,
       "X-Spam-*", "A: 1\r\nx-spam-score: 5\r\n\r\nbody"},
      {"wildcard set writes name:value", "X-A: 1\r\nB: 2\r\nX-A: 3\r\n\r\n", 6, "X-?:", "X-A:v\r\nB: 2\r\nX-A:v\r\n\r\n"},
      {"a '.' line ends the block", "A: 1\r\n.\r\nbody", 0, "X: ", "A: 1\r\nX: v\r\n\r\nbody"},
      {"a header without body or final LF", "A: 1\r\nB: 2", 0, "X: ", "A: 1\r\nB: 2\r\nX: v\r\n\r\n"},
      {"an empty first line is an empty block", "\r\nbody\r\n", 0, "X: ", "X: v\r\n\r\nbody\r\n"},
      {"set every occurrence: the first place takes the line", "A: 1\r\nS: 1\r\nB: 2\r\ns: 2\r\n\tx\r\nS: 3\r\n\r\nb", 7,
       "S: ", "A: 1\r\nS: v\r\nB: 2\r\n\r\nb"},
      {"set every occurrence adds a missing one", "A: 1\r\n\r\nb", 7, "S: ", "A: 1\r\nS: v\r\n\r\nb"},
      {"delete every occurrence, adjacent and folded",
       "X-Spam-Flag: YES\r\nX-Spam-Flag: NO\r\nA: 1\r\nx-spam-flag: YES\r\n\tfold\r\n\r\nX-Spam-Flag: body", 8,
       "X-Spam-Flag:", "A: 1\r\n\r\nX-Spam-Flag: body"},
      {"wildcard delete without case", "X-Spam-Flag: YES\r\nA: 1\r\nx-spam-level: 5\r\nX-SPAM-Flag: Y\r\n\r\nbody", 9,
       "X-Spam*", "A: 1\r\n\r\nbody"},
      {"a lower-case mask", "X-Spam-Flag: YES\r\nA: 1\r\n\r\nbody", 9, "x-spam-*", "A: 1\r\n\r\nbody"},
      {"wildcard set without case keeps each name", "x-a: 1\r\nX-A: 2\r\nB: 3\r\n\r\n", 10, "X-a:",
       "x-a:v\r\nX-A:v\r\nB: 3\r\n\r\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = dir.File("src.eml"), dst = dir.File("dst.eml");
    WriteFileBytes(src, c.source);
    TShortString written;
    switch (c.op) {
      // Some values are passed with blanks or a tab around them, yet every expected line has a
      // bare "v": the routines trim the value before writing it.
      case 0: written = AddFileHeader(src, c.name, " v ", dst, false); break;
      case 1: written = AddFileHeader(src, c.name, "v", dst, true); break;
      case 2: written = SetFileHeader(src, c.name, "v\t", false, dst, false, false); break;
      case 3: written = SetFileHeader(src, c.name, "v", true, dst, false, false); break;
      case 4: written = RemoveFileHeader(src, c.name, dst, false); break;
      case 5: written = RemoveFileHeader(src, c.name, dst, true); break;
      case 6: written = SetFileHeader(src, c.name, " v", true, dst, false, true); break;
      case 7: written = SetFileHeader(src, c.name, "v", true, dst, false, false, hoEveryOccurrence); break;
      case 8: written = RemoveFileHeader(src, c.name, dst, false, hoEveryOccurrence); break;
      case 9: written = RemoveFileHeader(src, c.name, dst, true, hoMaskIgnoreCase); break;
      case 10: written = SetFileHeader(src, c.name, " v", true, dst, false, true, hoMaskIgnoreCase); break;
    }
    EXPECT_EQ(written, dst);
    EXPECT_EQ(ReadFileBytes(dst), c.expected);
    // Checked in every round because each routine gets a separate target here and so has no reason
    // to touch its source.
    EXPECT_EQ(ReadFileBytes(src), c.source) << "the source stays";
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"dst.eml", "src.eml"}));
  }
}

TEST(MimeMessageChangeTest, TargetNamesAndFailures) {
  TempDir dir;
  const std::string msg = "A: 1\r\n\r\nbody\r\n";
  WriteFileBytes(dir.File("x.tmp"), msg);
  // An empty target name means the source name followed by the source's own extension, so "x.tmp"
  // gives "x.tmp.tmp".
  EXPECT_EQ(AddFileHeader(dir.File("x.tmp"), "X: ", "v", "", false), dir.File("x.tmp.tmp"));
  EXPECT_EQ(ReadFileBytes(dir.File("x.tmp.tmp")), "A: 1\r\nX: v\r\n\r\nbody\r\n");

  // Without an extension the target is the source itself, rewritten whole.
  WriteFileBytes(dir.File("plain"), msg);
  EXPECT_EQ(SetFileHeader(dir.File("plain"), "A: ", "2", false, "", false, false), dir.File("plain"));
  EXPECT_EQ(ReadFileBytes(dir.File("plain")), "A: 2\r\n\r\nbody\r\n");
  // Naming the source as the target also works in place, which requires the whole source to be
  // read before the file is replaced.
  EXPECT_EQ(RemoveFileHeader(dir.File("plain"), "A:", dir.File("plain"), false), dir.File("plain"));
  // Removing the only field leaves an empty block: the empty line stays, so the body is not taken
  // for header lines.
  EXPECT_EQ(ReadFileBytes(dir.File("plain")), "\r\nbody\r\n");

  // An existing target is replaced only by a complete copy.
  WriteFileBytes(dir.File("old"), "previous");
  // Failure is reported by an empty name, and the caller has nothing else to test.
  EXPECT_EQ(AddFileHeader(dir.File("missing"), "X: ", "v", dir.File("old"), false), "");
  EXPECT_EQ(ReadFileBytes(dir.File("old")), "previous");
  EXPECT_EQ(AddFileHeader(dir.File("x.tmp"), "X: ", "v", dir.File("no/such/dir/t"), false), "");
  EXPECT_EQ(RemoveFileHeader(dir.File("missing"), "A:", "", false), "");
  // The failed calls must have left nothing: no temporary file, no "missing" and no "no" folder
  // made on the way to the target.
  EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"old", "plain", "x.tmp", "x.tmp.tmp"}));

}

TEST(MimeMessageChangeTest, FileNamesAreNeverCut) {
  // Each routine on a source and a target name; its result as text.
  struct TRoutine {
    const char* what;
    // Gives the text read or the bytes written. The writers return '' when the routine reports
    // failure, so all five can be checked in one loop.
    std::function<std::string(const std::string&, const std::string&)> run;
    std::string want;  // on the deep names; '' stands for the failure
    // Decides what an unusable target leads to: a writer must fail, while a reader ignores the
    // target and gives its usual result.
    bool writes;       // the routine writes the target
  };
  const std::string msg = "A: 1\r\n\r\nbody\r\n";
  const TRoutine routines[] = {
      {"ExtractMessageText",
       [](const std::string& src, const std::string&) {
         std::string text;
         int32_t lines = 0;
         ExtractMessageText(src, text, 0, lines, "", nullptr, 0, false);
         return text;
       },
       "body\r\n", false},
      {"GetFileHeader", [](const std::string& src, const std::string&) { return GetFileHeader(src, "A: "); }, "1",
       false},
      {"AddFileHeader",
       [](const std::string& src, const std::string& dst) {
         return AddFileHeader(src, "X: ", "v", dst, false).empty() ? "" : ReadFileBytes(dst);
       },
       "A: 1\r\nX: v\r\n\r\nbody\r\n", true},
      {"SetFileHeader",
       [](const std::string& src, const std::string& dst) {
         return SetFileHeader(src, "A: ", "2", false, dst, false, false).empty() ? "" : ReadFileBytes(dst);
       },
       "A: 2\r\n\r\nbody\r\n", true},
      {"RemoveFileHeader",
       [](const std::string& src, const std::string& dst) {
         return RemoveFileHeader(src, "A:", dst, false).empty() ? "" : ReadFileBytes(dst);
       },
       "\r\nbody\r\n", true},
  };
  TempDir dir;
  // A queue file in deep folders: its name is far longer than 255 bytes.
  const std::string deep = dir.Path() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  std::filesystem::create_directories(deep);
  const std::string deepSource = deep + "/msg.eml", deepTarget = deep + "/out.eml";
  ASSERT_GT(deepSource.size(), 255u);
  // A last name longer than the file system takes, whose first 255 bytes
  // name another file: the call fails and leaves that file alone.
  const std::string unusable = dir.Path() + "/" + std::string(300, 'n');
  // If a routine cut the name to 255 bytes it would find this file, and its other content would
  // show in the result or be overwritten.
  const std::string cut = unusable.substr(0, 255);
  const std::string other = "Other: 1\r\n\r\nnot this\r\n";
  for (const TRoutine& r : routines) {
    SCOPED_TRACE(r.what);
    // All files are set up anew for each routine, so one that damaged a file does not spoil the
    // rounds after it.
    WriteFileBytes(deepSource, msg);
    WriteFileBytes(cut, other);
    // Removed so that the bytes read back cannot come from the routine before; removing a file
    // that does not exist is no error.
    std::filesystem::remove(deepTarget);
    EXPECT_EQ(r.run(deepSource, deepTarget), r.want) << "deep names";
    EXPECT_EQ(r.run(unusable, deepTarget), "") << "an unusable source";
    EXPECT_EQ(r.run(deepSource, unusable), r.writes ? "" : r.want) << "an unusable target";
    EXPECT_EQ(ReadFileBytes(cut), other);
  }
  // Without a target the copy goes to the whole source name + its extension.
  WriteFileBytes(deepSource, msg);
  EXPECT_EQ(AddFileHeader(deepSource, "X: ", "v", "", false), deepSource + ".eml");
  EXPECT_EQ(ReadFileBytes(deepSource + ".eml"), "A: 1\r\nX: v\r\n\r\nbody\r\n");
}

TEST(MimeMessageChangeTest, LongBlocksAndBigBodiesKeepEveryByte) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 2100; ++i) lines += "X-Line: " + std::to_string(i) + "\r\n";
  std::string body;
  // The bytes run through varied values, starting with a zero byte, so a copy that worked by lines
  // or zero-ended strings would lose something. The largest product, 199999 * 7919 = 1583792081,
  // still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) body += static_cast<char>((i * 7919) >> 3);
  WriteFileBytes(dir.File("long.eml"), lines + "\r\n" + body);
  ASSERT_EQ(AddFileHeader(dir.File("long.eml"), "X: ", "v", dir.File("out.eml"), false), dir.File("out.eml"));
  // The block ends after 2048 lines; the rest follows the new empty line.
  size_t cut = 0;
  // Moves just behind the 2048th LF, the place where the change routine ends the block.
  for (int i = 0; i < 2048; ++i) cut = lines.find('\n', cut) + 1;
  EXPECT_EQ(ReadFileBytes(dir.File("out.eml")), lines.substr(0, cut) + "X: v\r\n\r\n" + lines.substr(cut) + "\r\n" + body);

  const std::string wide = "X-Wide: " + std::string(70000, 'w') + "\r\n";
  WriteFileBytes(dir.File("wide.eml"), "A: 1\r\n" + wide + "\r\nbody");
  // The line that would pass 65535 bytes is not split: the field goes in front of it, and the
  // whole line follows the new empty line.
  ASSERT_NE(AddFileHeader(dir.File("wide.eml"), "X: ", "v", dir.File("out.eml"), false), "");
  EXPECT_EQ(ReadFileBytes(dir.File("out.eml")), "A: 1\r\nX: v\r\n\r\n" + wide + "\r\nbody");
}

// ---- against Python's email package -----------------------------------------------------

std::string OraclePath() { return qz::test::DataPath("base/mime_oracle.py"); }

// Each output line is one record of tab-separated fields, whose first field tells its kind. Header
// values, texts and bodies come as hex, so a tab or line end inside them cannot break a record.
// The arguments go to the shell as they are, so callers must quote paths themselves.
std::vector<std::vector<std::string>> RunOracle(const std::string& args) {
  qz::test::CommandResult r =
      qz::test::RunCommand(std::string(qz::test::Python3()) + " " + qz::test::ShellQuote(OraclePath()) + " " + args);
  // A failing script is reported, but whatever it printed is still returned, so callers also check
  // that they got enough records.
  EXPECT_EQ(r.ExitCode, 0) << args;
  std::vector<std::vector<std::string>> records;
  for (const std::string& line : SplitText(r.Output, '\n'))
    if (!line.empty()) records.push_back(SplitText(line, '\t'));
  return records;
}

// The oracle's texts have LF line ends while the extracted text has CRLF, so one side is brought
// into line before comparing.
std::string Normalized(std::string text) { return ReplaceText(text, "\r\n", "\n", rfReplaceAll); }

TEST(MimeMessageOracleTest, GeneratedMessagesReadAsEmailReadsThem) {
  TempDir dir;
  auto records = RunOracle("gen " + qz::test::ShellQuote(dir.Path()));
  // Without a lower bound, a script that printed nothing would let the test pass with no message
  // checked.
  ASSERT_GT(records.size(), 100u);
  std::string file;
  // The values of each field name in file order, gathered for the current message until the next
  // one starts.
  std::map<std::string, std::vector<std::string>> headers;
  int checkedParts = 0;
  // Checks the fields gathered for the current file and then forgets them. It reads the file name
  // by reference, so it must run before that name moves on to the next message.
  auto checkHeaders = [&]() {
    for (const auto& [name, values] : headers) {
      SCOPED_TRACE(file + " header " + name);
      bool found = false;
      // The name is tried with colon and blank, with the colon alone and without either; all three
      // spellings must find the same fields.
      EXPECT_EQ(GetHeaderValueEx(file, name + ": ", found, 0, "", ""), values.front());
      EXPECT_TRUE(found);
      EXPECT_EQ(GetHeaderValue(file, name + ":", 1, "", ""), values.back());
      EXPECT_EQ(GetHeaderValue(file, name, 3, "", ""), std::to_string(values.size()));
      TFileHeaders kept(file);
      EXPECT_EQ(kept.Value(name + ": "), values.front());
      EXPECT_EQ(kept.Value(name + ":", 1), values.back());
    }
    headers.clear();
  };
  for (const auto& rec : records) {
    if (rec[0] == "M") {
      // A new message is the sign that the fields of the one before are complete. On the first
      // record the map is still empty and nothing is checked.
      checkHeaders();
      file = dir.File(rec[1]);
    } else if (rec[0] == "H") {
      headers[rec[1]].push_back(qz::test::Unhex(rec[2]));
    } else if (rec[0] == "P") {
      // The fields are the kind, the pattern, the skip flag, the text in hex, the charset, the
      // part number and the multipart flag. The ASSERT comes first because they are read by index
      // below.
      ASSERT_EQ(rec.size(), 7u);
      SCOPED_TRACE(file + " pattern " + rec[1] + " skip named " + rec[2]);
      const bool skipNamed = rec[2] == "1";
      TExtract r = Extract(file, rec[1], 0, 0, 0, skipNamed);
      EXPECT_FALSE(r.More);
      EXPECT_EQ(Normalized(r.Text), qz::test::Unhex(rec[3]));
      EXPECT_EQ(r.Info.Charset, rec[4]);
      EXPECT_EQ(r.Info.PartNumber, rec[5]);
      EXPECT_EQ(r.Info.Multipart, rec[6] == "1");
      // Read in pieces of 100 bytes, each call going on from the lines already had.
      std::string pieces;
      // The cap on calls ends the loop even if a call reported more text without moving on; the
      // comparison below would then fail instead of the test hanging.
      int32_t counter = 0, calls = 0;
      bool more = true;
      while (more && calls++ < 1000) more = ExtractMessageText(file, pieces, 100, counter, rec[1], nullptr, 0, skipNamed);
      // The text is appended on each call, so equality shows that no line was lost or doubled
      // where one piece ended and the next began.
      EXPECT_EQ(pieces, r.Text);
      EXPECT_EQ(counter, r.LineCounter);
      ++checkedParts;
    }
  }
  // No record follows the last message to trigger its check, so it is done here.
  checkHeaders();
  EXPECT_GT(checkedParts, 100);
}

TEST(MimeMessageOracleTest, EditedFilesReadBackWithTheirBodies) {
  TempDir dir;
  std::vector<std::string> files;
  for (const auto& rec : RunOracle("gen " + qz::test::ShellQuote(dir.Path())))
    if (rec[0] == "M") files.push_back(rec[1]);
  ASSERT_FALSE(files.empty());

  // Every file as email reads it: its header fields and its raw body.
  using THeaders = std::vector<std::pair<std::string, std::string>>;
  struct TParsed {
    THeaders Headers;
    std::string Body;
  };
  // Parses all the named files in one run of the script and returns them by file name, which
  // spares starting Python once for each file.
  auto parseAll = [&](const std::vector<std::string>& names) {
    std::string args = "parse";
    for (const std::string& name : names) args += " " + qz::test::ShellQuote(dir.File(name));
    std::map<std::string, TParsed> parsed;
    // Points into the map. This holds while more files are added, since inserting into a std::map
    // does not move its elements.
    TParsed* current = nullptr;
    for (const auto& rec : RunOracle(args)) {
      if (rec[0] == "M") current = &parsed[rec[1]];
      // Records before the first file name belong to no file and are passed over.
      if (current == nullptr) continue;
      if (rec[0] == "H") current->Headers.emplace_back(rec[1], qz::test::Unhex(rec[2]));
      if (rec[0] == "B") current->Body = qz::test::Unhex(rec[1]);
    }
    return parsed;
  };
  // Takes the list by value, so the original stays whole for the other edits. A field goes when
  // its name starts with the prefix, case respected.
  auto without = [](THeaders h, const std::string& prefix) {
    std::erase_if(h, [&](const auto& f) { return f.first.rfind(prefix, 0) == 0; });
    return h;
  };

  std::map<std::string, TParsed> originals = parseAll(files);
  struct TEdited {
    std::string Source, What;
    THeaders Expected;
  };
  std::map<std::string, TEdited> edited;  // by the name written
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string file = dir.File(name);
    const THeaders& original = originals[name].Headers;
    ASSERT_FALSE(original.empty());
    THeaders subjectSet = original;
    // Only the first Subject changes, as SetFileHeader does without hoEveryOccurrence. The edit
    // runs with AddIfMissing, so every generated message must have a Subject; otherwise the file
    // would gain a field that is not expected here.
    for (auto& f : subjectSet)
      if (f.first == "Subject") {
        f.second = "new subject";
        break;
      }
    THeaders top = original;
    top.insert(top.begin(), {"Return-Path", "<a@example.com>"});
    THeaders added = original;
    // The routine is given " v1 " with blanks, and the expected value has them trimmed.
    added.emplace_back("X-Added", "v1");
    // The functions capture the loop's variables by reference, so the edits must be run within the
    // same round, as the loop below does.
    struct Edit {
      const char* what;
      std::function<TShortString(const std::string&)> run;
      THeaders expected;
    };
    const Edit edits[] = {
        {"add", [&](const std::string& out) { return AddFileHeader(file, "X-Added: ", " v1 ", out, false); }, added},
        {"add at the top",
         [&](const std::string& out) { return AddFileHeader(file, "Return-Path: ", "<a@example.com>", out, true); },
         top},
        {"set",
         [&](const std::string& out) { return SetFileHeader(file, "Subject: ", "new subject", true, out, false, false); },
         subjectSet},
        {"add if missing",
         [&](const std::string& out) { return SetFileHeader(file, "X-Added: ", "v1", true, out, false, false); },
         added},
        {"remove a folded header",
         [&](const std::string& out) { return RemoveFileHeader(file, "Received:", out, false); },
         without(original, "Received")},
        {"remove by wildcard", [&](const std::string& out) { return RemoveFileHeader(file, "X-Repeat*", out, true); },
         without(original, "X-Repeat")},
    };
    int n = 0;
    for (const Edit& e : edits) {
      // The six edits of a file write .out0 to .out5 beside it, each from the untouched original
      // and not from the edit before.
      const std::string outName = name + ".out" + std::to_string(n++);
      ASSERT_EQ(e.run(dir.File(outName)), dir.File(outName)) << e.what;
      edited[outName] = {name, e.what, e.expected};
    }
  }
  // The written files are read only after all edits are done, so one more run of the script covers
  // them all.
  std::vector<std::string> outNames;
  for (const auto& [outName, e] : edited) outNames.push_back(outName);
  std::map<std::string, TParsed> results = parseAll(outNames);
  // Has to come before the lookups below: indexing a map with a name the script did not report
  // would quietly create an empty entry.
  ASSERT_EQ(results.size(), edited.size());
  for (const auto& [outName, e] : edited) {
    SCOPED_TRACE(e.Source + ": " + e.What);
    // Compares the complete list in order, so a field that moved, vanished or lost its fold is
    // found as well as the edited one.
    EXPECT_EQ(results[outName].Headers, e.Expected);
    EXPECT_EQ(results[outName].Body, originals[e.Source].Body) << "the body byte for byte";
  }
}

}  // namespace
}  // namespace qz
