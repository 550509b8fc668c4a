/*
 * Checks mail header, transfer encoding, address and URL text routines in two ways: tables of
 * small inputs with exact expected bytes, and comparisons with what Python's own modules make of
 * the same data. The table loops put the row's name or input into SCOPED_TRACE, so a failure shows
 * which row broke. Random input comes from fixed seeds, so a failing round can be repeated, and
 * the comparison tests need a working Python interpreter. One test marks the charset libraries as
 * missing for the process and must undo that before it ends, because later tests convert charsets
 * too.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/CharsetUnit.h"
#include "base/MimeUnit.h"
#include "platform/dynlib/DynLib.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

// Both bounds are inclusive, so the defaults 0 and 255 give 256 possible values. The engine is
// reduced by modulo rather than through a standard distribution, whose results may differ between
// library implementations; this way a seed yields the same bytes everywhere.
std::string RandomBytes(std::mt19937& rng, size_t n, int lo = 0, int hi = 255) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)));
  return s;
}

// Splits at LF (the last piece too when not empty).
std::vector<std::string> Lines(const std::string& text) {
  // Empty lines in the middle are kept, and a final LF adds no extra piece: "a\n\nb\n" gives "a",
  // "" and "b".
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    // With no LF left the piece runs to the end of the text; pos then becomes size + 1, which ends
    // the loop.
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

// ---- transfer encodings ---------------------------------------------------------

TEST(MimeUnit, TransferCodes) {
  EXPECT_EQ(EncodeTransfer(0, "abcd"), "YWJjZA==") << "padded with '=', never with blanks";
  EXPECT_EQ(EncodeTransfer(0, "ab"), "YWI=");
  // Code 3 escapes CR and LF as well, so the result stays on one line. Codes 2 and 9 below hand
  // the text back unchanged.
  EXPECT_EQ(EncodeTransfer(3, "a=b\r\n"), "a=3Db=0D=0A");
  EXPECT_EQ(EncodeTransfer(2, "a=b"), "a=b");
  EXPECT_EQ(EncodeTransfer(9, "x"), "x");
  EXPECT_EQ(DecodeTransfer(0, "YWJjZA=="), "abcd");
  // Code 1 takes uuencoded characters with no length character in front. Each character minus 32
  // gives six bits: 24, 22, 9, 35, which regroup into the bytes 97, 98, 99, or "abc".
  EXPECT_EQ(DecodeTransfer(1, "86)C"), "abc");
  // Codes 2 and 3 treat the input as one body line and append CR LF, unless a soft break at the
  // end says that the line goes on. An unknown code decodes to nothing, whereas encoding with one
  // passes the text through.
  EXPECT_EQ(DecodeTransfer(2, "line"), "line\r\n");
  EXPECT_EQ(DecodeTransfer(3, "a=3Db"), "a=b\r\n");
  EXPECT_EQ(DecodeTransfer(3, "soft="), "soft");
  EXPECT_EQ(DecodeTransfer(4, "x"), "");
}

// With q set a blank is written as an underscore, so a real underscore has to become =5F or it
// would decode as a blank. Without q both stay as they are. The byte 0x7F passes unescaped, while
// 0x80 and above are escaped.
TEST(MimeUnit, QEncode) {
  const struct {
    const char* in;
    bool q;
    const char* out;
  } cases[] = {
      {"a_b c", true, "a=5Fb_c"},
      {"a_b c", false, "a_b c"},
      {"x=y?z", false, "x=3Dy=3Fz"},
      {"\t\r\n\x7F\x80\xFF", false, "=09=0D=0A\x7F=80=FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QEncode(c.in, c.q), c.out);
  }
}

// With q false the input is one body line without its line end, and CR LF is added unless it ends
// in a soft break; blanks after that final "=" don't matter. With q true nothing is added and
// underscores become blanks. A digit that isn't hex counts as 0, so "=G1" gives 0 * 16 + 1 = 0x01,
// and a lone digit at the end of a Q text stands for itself, as in "=4" giving 0x04.
TEST(MimeUnit, QPDecode) {
  const struct {
    const char* name;
    std::string in;
    bool q;
    std::string out;
  } cases[] = {
      {"plain line", "abc", false, "abc\r\n"},
      {"hex", "caf=C3=A9", false, "caf\xC3\xA9\r\n"},
      {"lower-case hex", "=3d", false, "=\r\n"},
      {"non-hex digit counts 0", "=G1", false, std::string("\x01\r\n")},
      {"soft break", "abc=", false, "abc"},
      {"soft break with trailing blanks", "abc= \t ", false, "abc"},
      {"soft break inside", "ab=\r\ncd", false, "abcd\r\n"},
      {"soft break before LF only", "ab=\ncd", false, "abcd\r\n"},
      {"equals blank", "a= b", false, "a\r\n b\r\n"},
      {"other equals stays", "a=*b", false, "a=*b\r\n"},
      {"equals equals hex", "==41", false, std::string("\xA0\n")},
      {"q underscore", "a=5Fb_c", true, "a_b c"},
      {"q equals at end dropped", "ab=", true, "ab"},
      {"q one digit at end", "ab=4", true, "ab\x04"},
      {"q hex", "=E9t=E9", true, "\xE9t\xE9"},
      {"empty q", "", true, ""},
      {"empty body line", "", false, "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QPDecode(c.in, c.q), c.out);
  }
}

// Random bodies encoded by Python's quopri, decoded line by line.
TEST(MimeUnit, QPDecodeAgreesWithQuopri) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::string data;
    const int lines = 1 + static_cast<int>(rng() % 5);
    for (int l = 0; l < lines; ++l) {
      std::string line = RandomBytes(rng, rng() % 200);
      // A stray CR or LF would add line breaks of its own, and the expected text below counts on
      // the LF appended to each line being the only one.
      for (char& c : line)
        if (c == '\n' || c == '\r') c = 'x';
      if (rng() % 3 == 0) line += "  ";  // trailing blanks get encoded
      data += line + "\n";
    }
    const std::string encoded = test::RunPython(
        "import sys,quopri\nsys.stdout.buffer.write(quopri.encodestring(sys.stdin.buffer.read()))\n", data);
    std::string decoded;
    // Python wraps long lines with "=" before the LF. Lines removes the LF, QPDecode then sees a
    // soft break and adds no line end, so the wrapped pieces join up again.
    for (const std::string& line : Lines(encoded)) decoded += QPDecode(line, false);
    std::string expected;
    // Each LF of the source was a hard line end, for which QPDecode writes CR LF.
    for (char c : data) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(decoded, expected) << "round " << round;

    // Headers: Q encoding both ways.
    std::string word = RandomBytes(rng, rng() % 60);
    // The replacement is an underscore on purpose: it is the character that Q encoding must
    // escape, so more of the words exercise that case.
    for (char& c : word)
      if (c == '\n' || c == '\r' || c == '?') c = '_';
    const std::string pyQ = test::RunPython(
        "import sys,quopri\nsys.stdout.buffer.write(quopri.encodestring(sys.stdin.buffer.read(), header=True))\n",
        word);
    EXPECT_EQ(QPDecode(pyQ, true), word) << "round " << round;  // soft breaks "=\n" included
    // The opposite direction: Python must be able to read what QEncode wrote.
    const std::string back = test::RunPython(
        "import sys,quopri\nsys.stdout.buffer.write(quopri.decodestring(sys.stdin.buffer.read(), header=True))\n",
        QEncode(word, true));
    EXPECT_EQ(back, word) << "round " << round;
  }
}

// ---- encoded words ------------------------------------------------------------------

TEST(MimeUnit, EncodeHeaderWord) {
  // An empty charset name is written as utf-8. Code 0 selects the B form and code 3 the Q form.
  EXPECT_EQ(EncodeHeaderWord("caf\xC3\xA9", "", 0), "=?utf-8?B?Y2Fmw6k=?=");
  EXPECT_EQ(EncodeHeaderWord("a b_c?", "iso-8859-1", 3), "=?iso-8859-1?Q?a_b=5Fc=3F?=");
  EXPECT_EQ(EncodeHeaderWord("x", "utf-8", 2), "") << "unknown code refused";
  // Pure ASCII needs no encoded word and comes back unchanged; a byte above 0x7F turns the text
  // into a utf-8 B word.
  EXPECT_EQ(EncodeHeaderText("plain"), "plain");
  EXPECT_EQ(EncodeHeaderText("\xC3\xA9"), "=?utf-8?B?w6k=?=");
}

// Long texts become several words of at most 75 characters, each holding
// whole UTF-8 characters, and decode back (ours and Python's email.header).
TEST(MimeUnit, LongEncodedWordsSplitAndRoundTrip) {
  std::string text;
  // The literal is split before "e" because a hex escape takes every hex digit that follows, so
  // "\x9Fe" would be read as one oversized character. Each repeat is 12 bytes, 480 in all, far too
  // much for a single word.
  for (int i = 0; i < 40; ++i) text += "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC ";
  for (uint8_t code : {uint8_t{0}, uint8_t{3}}) {
    SCOPED_TRACE(int(code));
    const std::string words = EncodeHeaderWord(text, "utf-8", code);
    size_t pos = 0, count = 0;
    while (pos < words.size()) {
      // A blank can only be a separator here, since base64 has none and the Q form writes blanks
      // as underscores.
      size_t e = words.find(' ', pos);
      if (e == std::string::npos) e = words.size();
      const std::string w = words.substr(pos, e - pos);
      EXPECT_LE(w.size(), 75u) << w;
      EXPECT_EQ(w.substr(0, 2), "=?");
      ++count;
      pos = e + 1;
    }
    EXPECT_GT(count, 3u);
    // The separating blanks must vanish in decoding, while the blank that ends the text must
    // survive, because it is inside the last word.
    EXPECT_EQ(DecodeHeaderWords(words, 0, false), text);
    // decode_header gives bytes for encoded parts but may give str when nothing was encoded, so
    // the script accepts both before joining.
    const std::string py = test::RunPython(
        "import sys\nfrom email.header import decode_header\n"
        "parts=decode_header(sys.stdin.read())\n"
        "sys.stdout.buffer.write(b''.join(p if isinstance(p,bytes) else p.encode() for p,c in parts))\n",
        words);
    EXPECT_EQ(py, text);
  }
}

// Mode 0 converts to UTF-8, mode 1 to the Windows code page and mode 2 leaves the decoded bytes
// alone. The rest flag extends the conversion to text outside encoded words. Exactly one blank
// between two words is dropped; two are kept. The mode 1 row expects the three bytes of the euro
// sign to become the single byte 0x80, as in Windows-1252.
TEST(MimeUnit, DecodeHeaderWords) {
  const struct {
    const char* name;
    std::string in;
    uint8_t mode;
    bool rest;
    std::string out;
  } cases[] = {
      {"plain", "Hello", 0, false, "Hello"},
      {"trailing blanks go", "Hello \t\r\n", 0, false, "Hello"},
      {"empty", " \r\n", 0, false, ""},
      {"B word", "=?utf-8?B?Y2Fmw6k=?=", 0, false, "caf\xC3\xA9"},
      {"Q word latin-1 to utf-8", "=?ISO-8859-1?Q?caf=E9_au_lait?=", 0, false, "caf\xC3\xA9 au lait"},
      {"one blank between words dropped", "=?utf-8?Q?a?= =?utf-8?Q?b?=", 0, false, "ab"},
      {"two blanks kept", "=?utf-8?Q?a?=  =?utf-8?Q?b?=", 0, false, "a  b"},
      {"text around words", "Re: =?utf-8?Q?x?= end", 0, false, "Re: x end"},
      {"unknown letter keeps text, converted", "=?iso-8859-1?X?\xE9?=", 0, false, "\xC3\xA9"},
      {"fourth question mark stops", "a =?utf-8?Q?x?y?= b", 0, false, "a =?utf-8?Q?x?y?= b"},
      {"no closing", "=?utf-8?Q?abc", 0, false, "=?utf-8?Q?abc"},
      {"mode 1 to the code page", "=?utf-8?B?4oKs?=", 1, false, "\x80"},
      {"mode 2 keeps bytes", "=?iso-8859-1?Q?=E9?=", 2, false, "\xE9"},
      {"empty charset no conversion", "=??Q?=E9?=", 0, false, "\xE9"},
      {"rest converted", "=?utf-8?Q?a?= caf\xE9", 0, true, "a caf\xC3\xA9"},
      {"rest kept without flag", "caf\xE9", 0, false, "caf\xE9"},
      {"rest only text", "caf\xE9", 0, true, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeHeaderWords(c.in, c.mode, c.rest), c.out);
  }
}

// Random headers encoded by Python's email.header in several charsets and
// both encodings, unfolded, decoded to UTF-8.
TEST(MimeUnit, DecodeHeaderWordsAgreesWithEmailHeader) {
  const std::string out = test::RunPython(R"(
import random, sys
from email.header import Header
from email.charset import Charset, QP, BASE64
random.seed(5)
alphabet = 'abc xyz_=?\u00e9\u00fc\u00df\u0161\u20ac\u4e2d'
for i in range(60):
    cs = ['utf-8', 'iso-8859-1', 'iso-8859-2', 'utf-8'][i % 4]
    chars = alphabet if cs == 'utf-8' else ('abc xyz_=?\u00e9\u00fc\u00df' if cs == 'iso-8859-1' else 'abc xyz_=?\u00e9\u00fc\u00df\u0161')
    text = ''.join(random.choice(chars) for _ in range(random.randint(1, 90)))
    c = Charset(cs)
    c.header_encoding = QP if i % 2 else BASE64
    enc = Header(text, c).encode().replace('\n', '')
    sys.stdout.buffer.write(enc.encode() + b'\t' + text.encode('utf-8') + b'\n')
)");
  int checked = 0;
  for (const std::string& line : Lines(out)) {
    const size_t tab = line.find('\t');
    // This must stop the test: with npos, tab + 1 would wrap to 0 and the whole line would be
    // taken as the expected text.
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(DecodeHeaderWords(line.substr(0, tab), 0, false), line.substr(tab + 1)) << line;
    ++checked;
  }
  // Without the count, a script that printed nothing would pass, as the loop would never run.
  EXPECT_EQ(checked, 60);
}

TEST(MimeUnit, DecodeHeaderWordsWithoutCharsetLibrary) {
  // Earlier tests in the same process may already have converted charsets, so DoneIconv comes
  // before the libraries are marked missing, and again once the marks are cleared.
  DoneIconv();
  for (const char* n : {"libiconv.dll", "libiconv2.dll", "iconv.dll"}) platform::SetLibraryMissing(n, true);
  // The word is still decoded, but its bytes stay in their own charset: E9 remains E9 instead of
  // becoming C3 A9. The next check shows the same for the B form and for the text after the word.
  EXPECT_EQ(DecodeHeaderWords("=?iso-8859-1?Q?caf=E9?=", 0, true), "caf\xE9");
  EXPECT_EQ(DecodeHeaderWords("=?iso-8859-1?B?6Q==?= x\xE9", 0, true), "\xE9 x\xE9");
  // The Windows code page is no part of that library: UTF-8 words still reach it.
  EXPECT_EQ(DecodeHeaderWords("=?utf-8?Q?caf=C3=A9_=E2=82=AC?=", 1, false), "caf\xE9 \x80");
  platform::ClearMissingLibraries();
  DoneIconv();
  // Shows that conversion works again, so the tests that follow aren't affected.
  EXPECT_EQ(DecodeHeaderWords("=?iso-8859-1?Q?caf=E9?=", 0, true), "caf\xC3\xA9");
}

// Names match in any case. With wordStart the name must begin a word, so "xboundary=1" is passed
// over; without it the match inside that word wins. Quotes protect the separator and are removed,
// even in mid-value, and blanks are trimmed inside them too. A missing parameter and an empty one
// both give "".
TEST(MimeUnit, GetHeaderParam) {
  const struct {
    const char *name, *value;
    bool wordStart;
    const char* out;
  } cases[] = {
      {"charset", "text/plain; charset=\"utf-8\"", true, "utf-8"},
      {"CHARSET", "text/plain; Charset= \" utf-8 \" ; x=1", true, "utf-8"},
      {"boundary", "multipart/mixed; boundary=\"a;b\"", true, "a;b"},
      {"boundary", "xboundary=1; boundary=2", true, "2"},
      {"boundary", "xboundary=1; boundary=2", false, "1"},
      {"boundary", "multipart/mixed;\tboundary=tab", true, "tab"},
      {"boundary", "multipart/mixed;\r\n boundary=folded", true, "folded"},
      {"name", "attachment; name=a\"b\"c; size=3", true, "abc"},
      {"name", "attachment; name=\"unterminated", true, "unterminated"},
      {"name", "attachment; filename=x", true, ""},
      {"name", "name=", true, ""},
      {"size", "a; size=3", true, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.value);
    EXPECT_EQ(GetHeaderParam(c.name, c.value, ';', c.wordStart), c.out);
  }
}

// ---- addresses ----------------------------------------------------------------------

TEST(MimeUnit, ExtractAddress) {
  const struct {
    const char* in;
    bool noBrackets, comment, filter;
    const char* out;
  } cases[] = {
      {"John Doe <john@example.com>.", false, false, false, "<john@example.com>"},
      {"John Doe <john@example.com.>", true, false, false, "john@example.com"},
      {"john@example.com (John Doe)", false, true, false, "<john@example.com>"},
      {"john@example.com (John Doe)", true, false, false, "john@example.com (John Doe)"},
      {"", false, false, false, "<>"},
      {"\"Doe > John\" <john@example.com>", true, false, false, "john@example.com"},
      {"<open@example.com", true, false, false, ""},
      {"<a\"b(c)@example.com>", true, false, true, "abc@example.com"},
      {"bare@example.com.", true, false, false, "bare@example.com"},
      {" j o h n@x (c) ", true, true, false, "john@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ExtractAddress(c.in, c.noBrackets, c.comment, c.filter), c.out);
  }
  // The domain is lower-cased while the user part keeps its case. Without an "@" the domain is
  // empty and the whole address is the user.
  EXPECT_EQ(AddressDomain("Joe <Joe@Example.COM>"), "example.com");
  EXPECT_EQ(AddressDomain("joe"), "");
  EXPECT_EQ(AddressUser("Joe <Joe@Example.COM>"), "Joe");
  EXPECT_EQ(AddressUser("<joe>"), "joe");
}

// A comment ends at the first ")", with no nesting: in "(a(b)c)" the part "(a(b)" goes and "c)" is
// left. A ")" without an opening partner stays, and the blanks flag removes blanks as well.
TEST(MimeUnit, StripParenComments) {
  const struct {
    const char* in;
    bool blanks;
    const char* out;
  } cases[] = {
      {"a (b) c", false, "a  c"},
      {"a (b) c (d)", true, "ac"},
      {"a (unclosed", false, "a nclosed"},
      {"a ) b (c)", false, "a ) b (c)"},
      {"(a(b)c)", false, "c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripParenComments(c.in, c.blanks), c.out);
  }
  EXPECT_EQ(FilterAddressChars("a b<c>@d\xE9[e]"), "abc@de");
  // The cast keeps the table index from going negative where char is signed.
  EXPECT_TRUE(IsAddressChar[static_cast<unsigned char>('~')]);
  EXPECT_FALSE(IsAddressChar[static_cast<unsigned char>(':')]);
  EXPECT_FALSE(IsAddressChar[0xE9]);
}

TEST(MimeUnit, SplitAndEncodeAddressLists) {
  TStringList addresses, names;
  // Both "," and ";" separate entries, but not inside quotes. The two lists run in step, so the
  // empty piece between the two commas still takes index 2 in each. Blanks around an address are
  // left in place.
  SplitAddressList("\"Doe, John\" <j@x>; a@b,,Ann <ann@y> ", &addresses, &names);
  // Stops the test on a wrong count, since the lines below index up to 3.
  ASSERT_EQ(addresses.Count(), 4);
  EXPECT_EQ(addresses[0], "<j@x>");
  EXPECT_EQ(names[0], "\"Doe, John\"");
  EXPECT_EQ(addresses[1], " a@b");
  EXPECT_EQ(names[1], "");
  EXPECT_EQ(addresses[2], "");
  EXPECT_EQ(addresses[3], "<ann@y> ");
  EXPECT_EQ(names[3], "Ann");
  SplitAddressList("a@b", nullptr, &names);  // either list may be missing

  EXPECT_EQ(EncodeAddressList("Ann <a@b>, c@d"), "Ann <a@b>, c@d");
  // Only the display name is encoded, never the address. Once a name needed encoding the list is
  // rebuilt with "; " between entries, while the pure ASCII list above keeps its comma.
  EXPECT_EQ(EncodeAddressList("J\xC3\xBCrgen <j@x>, c@d"), "=?utf-8?B?SsO8cmdlbg==?= <j@x>; c@d");
}

// ---- URL text ---------------------------------------------------------------------------

TEST(MimeUnit, URLEncodeAgreesWithQuoteExceptTilde) {
  std::mt19937 rng(2);
  for (int round = 0; round < 5; ++round) {
    const std::string text = RandomBytes(rng, 500);
    // Python's quote leaves "~" alone while URLEncodeText escapes it, so the script replaces it
    // before the comparison.
    const std::string py = test::RunPython(
        "import sys,urllib.parse\nsys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(), safe='/').replace('~','%7E'))\n",
        text);
    EXPECT_EQ(URLEncodeText(text), py);
  }
  EXPECT_EQ(URLEncodeText("a b~c/d_e-f.g"), "a%20b%7Ec/d_e-f.g");
}

// Decoding is a single pass: "%2541" gives "%41", not "A", and the plus from "%2B" isn't turned
// into a blank. Malformed escapes stay as text, but one hex digit at the very end counts, so "%2"
// gives 0x02. The "%00x" row passes a length because the NUL would otherwise end the literal.
TEST(MimeUnit, URLDecodeText) {
  const struct {
    std::string in;
    bool keepPlus;
    std::string out;
  } cases[] = {
      {"a+b%2", false, std::string("a b\x02")},
      {"100%", false, "100%"},
      {"%25", false, "%"},
      {"%2541", false, "%41"},
      {"%00x", false, std::string("\0x", 2)},
      {"a+b", true, "a+b"},
      {"%2B+", false, "+ "},
      {"%zz%4g%", false, "%zz%4g%"},
      {"ab%4", false, "ab\x04"},
      {"%e9%C3%A9", false, "\xE9\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(URLDecodeText(c.in, c.keepPlus), c.out);
  }
}

TEST(MimeUnit, URLDecodeAgreesWithUnquotePlus) {
  std::mt19937 rng(4);
  const char* tokens[] = {"a", "Z", "+", " ", "%", "%4", "%zz", "%00", "%25", "%2B", "%ff", "%C3%A9", "~", "&", "="};
  for (int round = 0; round < 10; ++round) {
    std::string text;
    // Neighbouring tokens can form new escapes, which widens the cases: "%4" followed by "a" reads
    // as "%4a", the letter J.
    for (int i = 0; i < 300; ++i) text += tokens[rng() % (sizeof tokens / sizeof *tokens)];
    text += "x";  // never end in "%" + one hex digit (the one place where the rules differ)
    // unquote_to_bytes leaves "+" alone, so the script turns it into a blank first; doing so after
    // decoding would also change the pluses that came from "%2B".
    const std::string py = test::RunPython(
        "import sys,urllib.parse\n"
        "sys.stdout.buffer.write(urllib.parse.unquote_to_bytes(sys.stdin.buffer.read().replace(b'+',b' ')))\n",
        text);
    EXPECT_EQ(URLDecodeText(text, false), py);
  }
}

}  // namespace
}  // namespace qz
