/*
 * Checks the XML unit in four parts: entity coding, the object tree with its writer, the parser,
 * and the tag scanner that works on plain text without a tree. Fixed examples pin down single
 * rules, and random texts from seeded generators are compared with models written in Python, with
 * ElementTree and with xmllint. Data for most of the Python scripts travels as hex, one record a
 * line, so the order of the records ties each answer to its text. The tests need Python and
 * xmllint on the machine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "base/XMLUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Hex;

// ---- entities ------------------------------------------------------------------

TEST(XMLUnit, EncodeAndDecodeModes) {
  // The mode is made of two switches. Modes 0 and 1 handle entities, modes 0 and 2 convert between
  // CP1252 and UTF-8, and mode 3 leaves the text alone. So E9 becomes C3 A9 in modes 0 and 2 only.
  const std::string raw = "a&b\"c<d>e'f \xE9";  // CP1252 e-acute
  EXPECT_EQ(XMLEncode(raw, 0), "a&amp;b&quot;c&lt;d&gt;e&apos;f \xC3\xA9");
  EXPECT_EQ(XMLEncode(raw, 1), "a&amp;b&quot;c&lt;d&gt;e&apos;f \xE9");
  EXPECT_EQ(XMLEncode(raw, 2), "a&b\"c<d>e'f \xC3\xA9");
  EXPECT_EQ(XMLEncode(raw, 3), raw);
  for (uint8_t mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE(int(mode));
    EXPECT_EQ(XMLDecode(XMLEncode(raw, mode), mode), raw);
  }
  // In mode 0 the entity first becomes UTF-8 and is then converted along with the rest, so the
  // entity and the literal euro sign both end as the CP1252 byte 80. Mode 1 stops after the first
  // step.
  EXPECT_EQ(XMLDecode("&#8364; \xE2\x82\xAC", 0), "\x80 \x80");
  EXPECT_EQ(XMLDecode("&#8364;", 1), "\xE2\x82\xAC");
  EXPECT_EQ(XMLDecode("&amp;\xC3\xA9", 2), "&amp;\xE9");
}

TEST(XMLUnit, DecodeEntities) {
  // Basic names match in either case, Latin-1 names only as written, since &Eacute; and &eacute;
  // are different letters. Code point 0 and surrogates such as 55296 (D800) stay as text. For
  // 123456, which is 1E240 in hex, the four UTF-8 bytes are F0 9E 89 80. A replacement is not
  // decoded again: "&amp;lt;" gives "&lt;" and no "<".
  const struct {
    const char *in, *out;
  } cases[] = {
      {"&#65;", "A"},
      {"x&#233;y", "x\xC3\xA9y"},
      {"&#8364;", "\xE2\x82\xAC"},
      {"&#x20AC;", "\xE2\x82\xAC"},
      {"&#128512;", "\xF0\x9F\x98\x80"},
      {"&#0;&#55296;&#;", "&#0;&#55296;&#;"},
      {"&AMP;&Lt;&gt;&quot;&apos;&NBSP;", "&<>\"' "},
      {"&unknown;", "&unknown;"},
      {"&amp;lt;", "&lt;"},
      {"&verylong;", "&verylong;"},
      {"&#123456;", "\xF0\x9E\x89\x80"},  // ";" 8 after "&": a 7-character name counts
      {"&#1234567;", "&#1234567;"},        // ";" 9 after "&": stays
      {"&eacute;&Eacute;&EACUTE;", "\xC3\xA9\xC3\x89&EACUTE;"},
      {"a & b;", "a & b;"},
      {"&;", "&;"},
      {"&", "&"},
      {"&amp", "&amp"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DecodeEntities(c.in, ""), c.out);
  }
}

TEST(XMLUnit, Latin1EntitiesAgreeWithPython) {
  // The range starts at A1 because A0, nbsp, is decoded to a plain space here and not to its own
  // code point.
  const std::string out = test::RunPython(
      "import html.entities as h\n"
      "for cp in range(0xA1, 0x100): print(h.codepoint2name[cp])\n");
  std::string expected, input;
  size_t pos = 0;
  int cp = 0xA1;
  // Takes one name per line and relies on print ending the last line with a newline too.
  while (pos < out.size()) {
    const size_t e = out.find('\n', pos);
    input += "&" + out.substr(pos, e - pos) + ";";
    // Builds the two-byte UTF-8 form: for E9 the upper bits give C0 | 3 = C3 and the lower six
    // give 80 | 29 = A9 (hex).
    expected += static_cast<char>(0xC0 | (cp >> 6));
    expected += static_cast<char>(0x80 | (cp & 0x3F));
    ++cp;
    pos = e + 1;
  }
  // Proves that Python delivered all 95 names, A1 to FF; a short list would otherwise pass
  // unnoticed.
  EXPECT_EQ(cp, 0x100);
  EXPECT_EQ(DecodeEntities(input, ""), expected);
}

// The backwards entity scan and the tag scanner against a plain model of
// their rules (written in Python, position by position, 1-based as the rules
// are given) on random texts built from the pieces that matter.
TEST(XMLUnit, EntityScanAndTagScannerMatchModel) {
  // With a fixed seed this generator yields the same numbers on every platform. The remainder is
  // used instead of a standard distribution, whose results may differ between libraries.
  std::mt19937 rng(11);
  // The pieces gather around the limits of the scan: names of 7 and 8 characters, signs, a number
  // with a letter behind it, zero, a surrogate, and entities that decode to parts of other
  // entities.
  const std::vector<std::string> entityPieces = {
      "&", ";", "a", "#", "1", "6", "5", "x", "-", " ", "amp", "AMP", "lt", "gt;", "quot", "apos", "nbsp",
      "eacute", "Eacute", "yuml", "iexcl", "#65", "#x41", "#233", "#0", "#-65", "#65a", "#55296", "#123456",
      "#x1F600", "#1234567", "&amp;", "&#123456;", "&#x1F600;", "&frac14;", "&#1234567;", "&amp;lt;", "&&gt;;"};
  // Includes tags that merely begin with "a", each kind of delimiter, and "='>'", whose ">" ends a
  // tag even inside quotes.
  const std::vector<std::string> tagPieces = {"<a", "<ab", "</a>", "</ab>", ">", "/>", "/", " ", "\t", "\n", "x",
                                              "a", "&lt;", "&amp;", "<", "<a>", "<a/>", "</a", "='>'"};
  auto randomText = [&](const std::vector<std::string>& pieces, size_t max) {
    std::string t;
    // Gives 0 to max - 1 pieces, so empty texts occur as well.
    const size_t n = rng() % max;
    for (size_t i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];
    return t;
  };
  // All entity texts are sent before all tag texts, and the answers come back in that order. The
  // two loops that read them must keep it.
  std::vector<std::string> entityTexts, tagTexts;
  std::string input;
  for (int i = 0; i < 400; ++i) {
    // Hex keeps spaces, newlines and stray bytes in the text from breaking the line format.
    entityTexts.push_back(randomText(entityPieces, 12));
    input += "E " + Hex(entityTexts.back()) + "\n";
  }
  for (int i = 0; i < 400; ++i) {
    tagTexts.push_back(randomText(tagPieces, 16));
    input += "T " + Hex(tagTexts.back()) + "\n";
  }
  // The model prints exactly one word per text, with "-" for an empty result. Without that
  // placeholder, reading by words would skip the empty line, and each later answer would be
  // compared with the wrong text. Entities are looked for from right to left, with the ";" at most
  // 8 places after the "&". The scanner takes the first closing tag as the end of an element,
  // without counting nested ones.
  const std::string out = test::RunPython(R"PY(
import sys, html.entities
LATIN1 = {html.entities.codepoint2name[c].encode(): chr(c).encode() for c in range(0xA1, 0x100)}
BASIC = {b'amp': b'&', b'quot': b'"', b'apos': b"'", b'lt': b'<', b'gt': b'>', b'nbsp': b' '}
def text_to_num(s):
    i = 0
    while i < len(s) and s[i:i+1] == b' ': i += 1
    neg = False
    if i < len(s) and s[i:i+1] in (b'-', b'+'):
        neg = s[i:i+1] == b'-'; i += 1
    base = 10
    if s[i:i+2] in (b'0x', b'0X'): base = 16; i += 2
    elif s[i:i+1] in (b'$', b'x', b'X'): base = 16; i += 1
    digits = b'0123456789abcdefABCDEF' if base == 16 else b'0123456789'
    v, j = 0, i
    while j < len(s) and s[j] in digits:
        v = v * base + int(s[j:j+1], 16); j += 1
    return -v if neg and j == len(s) and j > i else v
def replacement(name):
    if name[:1] == b'#':
        cp = text_to_num(name[1:])
        if cp <= 0 or cp > 0x10FFFF or 0xD800 <= cp <= 0xDFFF: return None
        return chr(cp).encode('utf-8', 'surrogatepass')
    if name.lower() in BASIC: return BASIC[name.lower()]
    return LATIN1.get(name)
def decode(t):
    t = bytearray(t)
    i = len(t) - 1               # 1-based: from the second-to-last character
    while i >= 1:
        if t[i-1:i] == b'&':
            semi = None
            for k in range(i + 1, min(i + 8, len(t)) + 1):
                if t[k-1:k] == b';': semi = k; break
            if semi is not None and 1 <= semi - i - 1 <= 7:
                r = replacement(bytes(t[i:semi-1]))
                if r is not None: t[i-1:semi] = r
        i -= 1
    return bytes(t)
def scan(text, tag):
    pos, out = 0, []
    delims = b'\t\n\r />'
    while True:
        start = None
        if pos == 0:
            k = text.find(b'<' + tag) + 1
            if k > 0 and text[k+len(tag):k+len(tag)+1] in [bytes([d]) for d in delims]: start = k
        if start is None:
            for i in range(pos + 1, len(text) - (len(tag) + 2) + 1):
                if text[i-1:i] == b'<' and text[i:i+len(tag)] == tag and \
                   text[i+len(tag):i+len(tag)+1] in [bytes([d]) for d in delims]:
                    start = i; break
        if start is None: return out
        gt = text.find(b'>', start) + 1
        if gt == 0: return out
        pos = gt
        if text[gt-2:gt-1] == b'/':
            out.append(b'E' + text[start-1:gt]); continue
        close = b'</' + tag + b'>'
        e = text.find(close, pos) + 1
        if e == 0: return out
        inner = text[gt:e-1]
        pos = e + len(close) - 1
        out.append(b'V' + (decode(inner) if inner else b''))
for line in sys.stdin.read().split('\n'):
    if not line: continue
    kind, h = (line.split(' ') + [''])[:2]
    t = bytes.fromhex(h)
    if kind == 'E': print(decode(t).hex() or '-')
    else: print(','.join(v.hex() for v in scan(t, b'a')) or '-')
)PY",
                                          input);
  std::istringstream lines(out);
  for (const std::string& t : entityTexts) {
    SCOPED_TRACE(t);
    std::string want;
    ASSERT_TRUE(lines >> want);
    EXPECT_EQ(Hex(DecodeEntities(t, "")), want == "-" ? "" : want);
  }
  for (const std::string& t : tagTexts) {
    SCOPED_TRACE(t);
    std::string want;
    ASSERT_TRUE(lines >> want);
    // Each find is read twice: with WithTag (raw) to tell an empty-element
    // tag from empty content, and without (decoded) for the content.
    std::string joined, v;
    TXMLType y;
    XMLTypeSetText(y, t, "a");
    bool first = true;
    for (;;) {
      std::string whole;
      // The copy has to be taken before y moves on: z reads the find raw and y reads the same find
      // decoded. Equal positions afterwards show that neither option changes how far the scanner
      // goes.
      TXMLType z = y;
      if (!XMLTypeNext(z, whole, true, 3)) break;
      // In "<a/>" the character before the last is "/", while an element with a closing tag, such
      // as "<a>1</a>", has the "a" of its tag there.
      const bool empty = whole.size() >= 2 && whole[whole.size() - 2] == '/' &&
                         whole.find('>') == whole.size() - 1;
      ASSERT_TRUE(XMLTypeNext(y, v, false, 1));
      EXPECT_EQ(z.Position, y.Position);
      if (!first) joined += ",";
      first = false;
      // The letters E and V match those of the model. They also keep a find with empty content
      // (hex 56 for V) apart from no find at all.
      joined += Hex(empty ? "E" + whole : "V" + v);
    }
    EXPECT_EQ(joined, want == "-" ? "" : want);
  }
}

// ---- tree and writer -------------------------------------------------------------

TEST(XMLUnit, TreeBuilding) {
  TXMLObject root;
  // Mode 1 encodes the text on the way in, so the tree holds it in the escaped form that the
  // writer needs. Reading with mode 1 decodes it again, and mode 3 shows what is stored.
  TXMLObject* a = root.AddChild("a", "x<y", 1);
  a->AddAttribute("k", "", 1, false);
  EXPECT_TRUE(a->Attributes.empty()) << "empty value adds nothing";
  a->AddAttribute("k", "1&2", 1, false);
  // With true as the last argument the existing k is overwritten, which is why two attributes
  // remain below and not three.
  a->AddAttribute("k", "3", 1, true);
  // Mode 3 stores the value untouched, so a caller who uses it has to escape the text himself.
  a->AddAttribute("j", "raw&", 3, false);
  ASSERT_EQ(a->Attributes.size(), 2u);
  EXPECT_EQ(a->GetAttribute("k", 1), "3");
  EXPECT_EQ(a->Attributes[1].Value, "raw&");
  EXPECT_EQ(a->Text, "x&lt;y");
  EXPECT_EQ(a->GetText(1), "x<y");
  EXPECT_EQ(a->GetText(3), "x&lt;y");
  EXPECT_EQ(root.FindChild("a"), a);
  EXPECT_EQ(root.FindChild("A"), nullptr);
  // The default is returned for a missing child and also for a null parent, so lookups can be
  // chained without a check between them.
  EXPECT_EQ(GetChildText(&root, "a", 1, "d"), "x<y");
  EXPECT_EQ(GetChildText(&root, "b", 1, "d"), "d");
  EXPECT_EQ(GetChildText(nullptr, "a", 1, "d"), "d");
  // Names are cut to 255 bytes and not refused.
  EXPECT_EQ(root.AddChild(std::string(300, 'n'), "", 1)->Name.size(), 255u);
  root.Clear();
  EXPECT_TRUE(root.Children.empty());
}

TEST(XMLUnit, Writer) {
  TXMLObject root;
  TXMLObject* pi = root.AddChild("xml-stylesheet", "", 3);
  // Kind 3 marks a processing instruction: it is written between "<?" and "?>" and gets no closing
  // tag.
  pi->Kind = 3;
  pi->AddAttribute("href", "s.css", 3, false);
  TXMLObject* doc = root.AddChild("doc", "", 3);
  doc->AddAttribute("v", "1", 3, false);
  doc->AddChild("empty", "", 3);
  doc->AddChild("t", "a&amp;b", 3)->AddChild("deep", "x", 3);

  // The two flags are independent: the first turns on indents and line breaks, the second the XML
  // declaration. The nameless root adds no tag of its own, so its children start at the left edge.
  EXPECT_EQ(root.GetXML(false, false, 0),
            "<?xml-stylesheet href=\"s.css\"?><doc v=\"1\"><empty/><t>a&amp;b<deep>x</deep></t></doc>");
  EXPECT_EQ(root.GetXML(true, true, 0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<?xml-stylesheet href=\"s.css\"?>\r\n"
            "<doc v=\"1\">\r\n"
            "   <empty/>\r\n"
            "   <t>a&amp;b\r\n"
            "      <deep>x</deep>\r\n"
            "   </t>\r\n"
            "</doc>\r\n");

  // A nameless object below the top writes its indent, then its text and
  // children; a named object at a given Depth indents by (Depth - 1) * 3.
  TXMLObject top;
  TXMLObject* group = top.AddChild("g", "", 3);
  TXMLObject* bare = group->AddChild("", "raw", 3);
  bare->AddChild("x", "1", 3);
  EXPECT_EQ(top.GetXML(true, false, 0),
            "<g>\r\n"
            "   raw      <x>1</x>\r\n"
            "</g>\r\n");
  // With Depth 3 the group indents by (3 - 1) * 3 = 6, the nameless object by 9 and x by 12. The
  // nameless object writes no line break after its text, so the 12 spaces of x follow "raw" on the
  // same line.
  EXPECT_EQ(group->GetXML(true, false, 3), "      <g>\r\n         raw            <x>1</x>\r\n      </g>\r\n");
}

// Random trees: the writer's output is well-formed (xmllint), reads back in
// ElementTree with the same names, attributes and texts, and our own parser
// gives the same tree again.
TEST(XMLUnit, WriterRoundTripsThroughElementTreeAndOurParser) {
  std::mt19937 rng(8);
  // Has markup characters, both quotes and multi-byte letters, but no tab or line break: an XML
  // reader turns those into spaces inside attribute values, and the comparison would fail.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "&", "<", ">", "\"", "'", "\xC3\xA9", "\xE2\x82\xAC", "x y"};
  auto randomText = [&](size_t max) {
    std::string s;
    const size_t n = rng() % max;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  // Starts with a letter, as digits, "." and "-" may not begin an XML name. A colon is left out,
  // since ElementTree would take the part before it as a namespace prefix.
  auto randomName = [&] {
    std::string s(1, static_cast<char>('a' + rng() % 26));
    const size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) s += "abcxyz019_.-"[rng() % 12];
    return s;
  };
  // Expected dump: depth, name, sorted attributes, leaf text; all hex.
  std::function<void(TXMLObject&, int, int, std::string&)> build = [&](TXMLObject& o, int depth, int maxDepth,
                                                                        std::string& dump) {
    const int kids = depth >= maxDepth ? 0 : static_cast<int>(rng() % 4);
    for (int i = 0; i < kids; ++i) {
      TXMLObject* c = o.AddChild(randomName(), "", 1);
      // The map keeps the names sorted, in step with the sorted() call in the script.
      std::map<std::string, std::string> attrs;
      const int na = static_cast<int>(rng() % 3);
      for (int k = 0; k < na; ++k) {
        const std::string name = "at" + std::to_string(k);
        std::string value = randomText(6);
        // An empty value would not be stored by AddAttribute, yet it would stand in the expected
        // dump.
        if (value.empty()) value = "v";
        c->AddAttribute(name, value, 1, false);
        attrs[name] = value;
      }
      std::string attrText;
      for (const auto& [k, v] : attrs) attrText += k + "=" + v + ";";
      dump += std::to_string(depth) + " " + Hex(c->Name) + " " + Hex(attrText) + " ";
      // The children are built first, because only then is it known whether this object is a leaf
      // that may get text. Their lines are collected apart and added after the line of the parent,
      // the order in which the script walks the tree.
      std::string sub;
      build(*c, depth + 1, maxDepth, sub);
      // Only leaves get text, because the parser drops text that stands beside child elements.
      // Objects with children leave the field empty, and so does the script.
      if (c->Children.empty()) {
        const std::string text = randomText(8);
        c->SetText(text, 1);
        dump += Hex(text);
      }
      dump += "\n" + sub;
    }
  };
  // The walk starts at the children of "top" with depth 1, the same point and number as the first
  // call of build. Empty fields still leave their separating space on both sides, so the dumps can
  // be compared as whole strings.
  const std::string script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.buffer.read())
def walk(e, d):
    for c in e:
        attrs = ''.join(k + '=' + v + ';' for k, v in sorted(c.attrib.items()))
        text = '' if len(c) else (c.text or '')
        print(d, c.tag.encode().hex(), attrs.encode().hex(), text.encode().hex())
        walk(c, d + 1)
walk(root, 1)
)";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    TXMLObject doc;
    TXMLObject* top = doc.AddChild("top", "", 1);
    std::string expected;
    build(*top, 1, 4, expected);
    // Together with the test for round % 3 this runs through all four pairs of indent and
    // declaration within six rounds.
    const bool indent = round % 2 == 0;
    const std::string xml = doc.GetXML(indent, round % 3 == 0, 0);
    EXPECT_EQ(test::RunCommand("xmllint --noout -", xml).ExitCode, 0) << xml;
    EXPECT_EQ(test::RunPython(script, xml), expected) << xml;

    TXMLObject back;
    EXPECT_TRUE(back.ParseXML(xml, false)) << xml;
    ASSERT_EQ(back.Children.size(), 1u);
    // The declaration is left out on both sides, as a parse without processing instructions does
    // not keep it. Line breaks and indents between elements disappear as mixed content, so an
    // indented text gives the same tree and is written the same again.
    EXPECT_EQ(back.GetXML(indent, false, 0), doc.GetXML(indent, false, 0));
  }
}

// ---- parser ------------------------------------------------------------------------

// The parser reads broken text as far as it goes and says whether it was one
// well-formed document.
TEST(XMLUnit, ParserTellsWellFormedDocuments) {
  // The result is stricter than the XML standard: a comment before the root already gives false.
  // White space and an XML declaration before the single root are accepted, as is white space
  // inside a closing tag.
  const struct {
    const char* text;
    bool pis;
    bool wellFormed;
  } cases[] = {
      {"<settings />", false, true},
      {"<settings><rules><content>a &amp; b</content></rules></settings>", false, true},
      {"  \r\n<?xml version=\"1.0\"?>\r\n<a x='1'>t</a>\r\n", false, true},
      {"<?xml version=\"1.0\"?><a/><?pi?>", true, true},
      {"<a></a >", false, true},
      {"", false, false},
      {"   ", false, false},
      {"<settings><rules>", false, false},
      {"<settings><rules></settings>", false, false},
      {"<a></b>", false, false},
      {"<a/><b/>", false, false},
      {"text<a/>", false, false},
      {"<a/>tail", false, false},
      {"</a>", false, false},
      {"<a", false, false},
      {"<a><b>", false, false},
      {"<!-- c --><a/>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TXMLObject r;
    EXPECT_EQ(c.wellFormed, r.ParseXML(c.text, c.pis));
  }
  // Nesting past the limit stops the parse and is not well-formed.
  std::string deep;
  // The loops run to MaxXMLDepth inclusive, one level more than allowed. The tags are balanced, so
  // the depth alone can be the reason for the refusal.
  for (int i = 0; i <= MaxXMLDepth; ++i) deep += "<e>";
  for (int i = 0; i <= MaxXMLDepth; ++i) deep += "</e>";
  TXMLObject r;
  EXPECT_FALSE(r.ParseXML(deep, false));
}

TEST(XMLUnit, ParserRules) {
  {
    TXMLObject r;
    // The "x" has already been collected when <b/> turns up, so it has to be thrown away later,
    // once a is known to have a child.
    r.ParseXML("<a>x<b/>y</a>", false);
    ASSERT_EQ(r.Children.size(), 1u);
    const TXMLObject& a = *r.Children[0];
    EXPECT_EQ(a.Text, "") << "mixed content is not kept";
    ASSERT_EQ(a.Children.size(), 1u);
    EXPECT_EQ(a.Children[0]->Name, "b");
  }
  {
    TXMLObject r;
    // </b> closes c although the names differ. The "tail" then belongs to a, which has a child and
    // so keeps no text.
    r.ParseXML("<a><c>1</b>tail</a>", false);
    ASSERT_EQ(r.Children.size(), 1u);
    ASSERT_EQ(r.Children[0]->Children.size(), 1u);
    EXPECT_EQ(r.Children[0]->Children[0]->Text, "1") << "any closing tag ends the element";
  }
  {
    TXMLObject r;
    r.ParseXML("<a></b>", false);
    EXPECT_TRUE(r.Children[0]->Children.empty());
  }
  {
    TXMLObject r;
    // Without the flag the declaration, the DOCTYPE and the comment are all skipped, and root is
    // the only child.
    r.ParseXML("<?xml version=\"1.0\"?><!DOCTYPE x><!-- c --><root a='1'>t&amp;</root>", false);
    ASSERT_EQ(r.Children.size(), 1u);
    EXPECT_EQ(r.Children[0]->Name, "root");
    EXPECT_EQ(r.Children[0]->GetAttribute("a", 3), "1");
    EXPECT_EQ(r.Children[0]->Text, "t&amp;") << "text is kept raw";
    EXPECT_EQ(r.Children[0]->GetText(1), "t&");
  }
  {
    TXMLObject r;
    // With the flag the processing instructions become children of Kind 3, in document order. The
    // line break between them is not kept, so the text written at the end is the input without it.
    r.ParseXML("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?pi x=\"1\"?><r/>", true);
    ASSERT_EQ(r.Children.size(), 3u);
    EXPECT_EQ(r.Children[0]->Kind, 3);
    EXPECT_EQ(r.Children[0]->Name, "xml");
    EXPECT_EQ(r.Children[0]->GetAttribute("encoding", 3), "UTF-8");
    EXPECT_EQ(r.Children[1]->GetAttribute("x", 3), "1");
    EXPECT_EQ(r.Children[2]->Kind, 0);
    EXPECT_EQ(r.GetXML(false, false, 0), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?pi x=\"1\"?><r/>");
  }
  {
    TXMLObject r;
    r.ParseXML("<a><b>unclosed", false);
    ASSERT_EQ(r.Children.size(), 1u);
    ASSERT_EQ(r.Children[0]->Children.size(), 1u);
    // Empties the tree, so the checks below see only what the second parse has built.
    r.Clear();
    r.ParseXML("<a>text<b", false);  // no ">": parsing stops
    ASSERT_EQ(r.Children.size(), 1u);
    // The text in front of "<b" is stored before the search for the ">" fails, so it survives the
    // stop.
    EXPECT_EQ(r.Children[0]->Text, "text");
  }
  {
    TXMLObject r;
    r.ParseXML("only text", false);
    EXPECT_TRUE(r.Children.empty());
  }
}

// The tree of random, mostly malformed texts against a plain model of the
// parsing rules (text, closing tags, skipped tags, processing instructions,
// empty-element tags, mixed content, stop at a "<" without ">").
TEST(XMLUnit, ParserMatchesModelOnRandomTexts) {
  std::mt19937 rng(12);
  const std::vector<std::string> pieces = {"<a>", "</a>", "<b/>", "<b x='/'>", "</b>", "<?pi x?>", "<?xml v='1'?>",
                                           "<!-- c -->", "<!DOCTYPE d>", "<", ">", "/", "x", " ", "\n", "<?", "?>",
                                           "<c\n/>", "<1>", "<-x/>", "</>", "<a:b.c_d-e>", "<?\?>", "<?a?>", "&amp;"};
  std::vector<std::pair<std::string, bool>> texts;
  std::string input;
  for (int i = 0; i < 500; ++i) {
    std::string t;
    const size_t n = rng() % 14;
    for (size_t k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    const bool pi = rng() % 2 == 0;
    texts.emplace_back(t, pi);
    // An empty text is sent as "-", which hex can never produce, so that the line still splits
    // into two fields.
    input += (pi ? "1 " : "0 ") + (t.empty() ? std::string("-") : Hex(t)) + "\n";
  }
  // The position and the stop flag belong to the parser and are shared by all levels of the
  // recursion, so a "<" without ">" ends every level at once. After a child returns, pending moves
  // behind it, so its text is not counted for the parent as well. Processing instructions are
  // accepted only at the top, since nested calls pass False. For "<a>x<b/>y</a>" the text of a
  // grows to "xy" and is cleared at the end because of b.
  const std::string out = test::RunPython(R"PY(
import sys
NAME = set(b'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:_')
class Obj:
    def __init__(self, name=b'', kind=0): self.name, self.kind, self.text, self.children = name, kind, b'', []
    def dump(self):
        return '%s:%d:%s(%s)' % (self.name.hex(), self.kind, self.text.hex(), ','.join(c.dump() for c in self.children))
class Parser:
    def __init__(self, text): self.t, self.pos, self.stop = text, 0, False
    def parse(self, obj, allow_pi):
        t = self.t
        pending = self.pos
        while not self.stop:
            lt = t.find(b'<', self.pos)
            if lt < 0: break
            obj.text += t[pending:lt]
            gt = t.find(b'>', lt + 1)
            if gt < 0:
                self.stop = True; break
            self.pos = pending = gt + 1
            if t[lt+1:lt+2] == b'/': break
            inside, pi = t[lt+1:gt], False
            if allow_pi and len(inside) > 2 and inside[:1] == b'?' and inside[-1:] == b'?':
                inside, pi = inside[1:-1], True
            n = 0
            while n < len(inside) and inside[n] in NAME: n += 1
            if n == 0: continue
            child = Obj(inside[:n][:255], 3 if pi else 0)
            obj.children.append(child)
            if not (pi or t[gt-1:gt] == b'/'):
                self.parse(child, False)
                pending = self.pos
        if obj.text and obj.children: obj.text = b''
for line in sys.stdin.read().split('\n'):
    if not line: continue
    pi, h = line.split(' ')
    root = Obj()
    Parser(b'' if h == '-' else bytes.fromhex(h)).parse(root, pi == '1')
    print(root.dump())
)PY",
                                          input);
  // Must give the same form as dump in the script: name, kind and text, then the children in
  // brackets. It contains no spaces, and even an empty tree gives ":0:()", so no placeholder is
  // needed when the answers are read by words.
  std::function<std::string(const TXMLObject&)> dump = [&](const TXMLObject& o) {
    std::string d = Hex(o.Name) + ":" + std::to_string(o.Kind) + ":" + Hex(o.Text) + "(";
    for (size_t i = 0; i < o.Children.size(); ++i) d += (i ? "," : "") + dump(*o.Children[i]);
    return d + ")";
  };
  std::istringstream lines(out);
  for (const auto& [t, pi] : texts) {
    SCOPED_TRACE(t);
    std::string want;
    ASSERT_TRUE(lines >> want);
    TXMLObject root;
    // The return value is left aside here: only the tree is compared, since most of these texts
    // are malformed.
    root.ParseXML(t, pi);
    EXPECT_EQ(dump(root), want);
  }
}

TEST(XMLUnit, ParserAttributes) {
  TXMLObject r;
  // The value of t holds something that looks like b="evil", so a plain search for the name would
  // find it before the real b. The tag also mixes tabs, line breaks, spaces around "=", an
  // unquoted value and a name without any value.
  r.ParseXML(
      "<e t='x b=\"evil\"' b=\"good\"\tc='tab'\r\nd=\"nl\" e = \"spaced\" f=unq g=\"\" h='a\"b' flag/>"
      "<f x=\"1\"/><g href=\"/p/\"></g>",
      false);
  ASSERT_EQ(r.Children.size(), 3u);
  const TXMLObject& e = *r.Children[0];
  EXPECT_EQ(e.GetAttribute("t", 3), "x b=\"evil\"");
  EXPECT_EQ(e.GetAttribute("b", 3), "good") << "never from inside another value";
  EXPECT_EQ(e.GetAttribute("c", 3), "tab");
  EXPECT_EQ(e.GetAttribute("d", 3), "nl");
  EXPECT_EQ(e.GetAttribute("e", 3), "spaced");
  EXPECT_EQ(e.GetAttribute("f", 3), "unq");
  EXPECT_EQ(e.GetAttribute("g", 3), "") << "an empty value is not stored";
  EXPECT_EQ(e.GetAttribute("h", 3), "a\"b");
  EXPECT_EQ(e.GetAttribute("flag", 3), "");
  EXPECT_EQ(r.Children[1]->GetAttribute("x", 3), "1");
  // The last slash belongs to the value: the character before ">" is the quote, so g is not an
  // empty-element tag and needs its </g>.
  EXPECT_EQ(r.Children[2]->GetAttribute("href", 3), "/p/");
  EXPECT_TRUE(r.Children[2]->Children.empty());
}

TEST(XMLUnit, ParserDepthIsCapped) {
  std::string deep;
  // Without a limit, this many open tags could exhaust the stack, as the parser goes one call
  // deeper for each level.
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  TXMLObject r;
  r.ParseXML(deep, false);
  int depth = 0;
  const TXMLObject* o = &r;
  while (!o->Children.empty()) {
    o = o->Children[0].get();
    ++depth;
  }
  // The root r is not counted. One element past the limit is still added, but nothing below it is
  // read.
  EXPECT_EQ(depth, MaxXMLDepth + 1);

  std::string ok;
  for (int i = 0; i < MaxXMLDepth; ++i) ok += "<d>";
  ok += "x";
  for (int i = 0; i < MaxXMLDepth; ++i) ok += "</d>";
  TXMLObject r2;
  // Goes exactly to the limit. The second child shows that the parser came back up through all
  // levels and read on.
  r2.ParseXML(ok + "<after/>", false);
  EXPECT_EQ(r2.Children.size(), 2u) << "documents within the cap are read whole";
}

TEST(XMLUnit, LoadFromFile) {
  test::TempDir dir;
  TXMLObject r;
  EXPECT_FALSE(r.LoadFromFile(dir.File("missing.xml"), false));
  test::WriteFileBytes(dir.File("empty.xml"), "");
  // An empty file counts as a failure here, unlike with XMLTypeLoadFile, which just gives an empty
  // text.
  EXPECT_FALSE(r.LoadFromFile(dir.File("empty.xml"), false));
  test::WriteFileBytes(dir.File("a.xml"), "<a><b>1</b></a>");
  ASSERT_TRUE(r.LoadFromFile(dir.File("a.xml"), false));
  EXPECT_EQ(GetChildText(r.FindChild("a"), "b", 1, ""), "1");
  test::WriteFileBytes(dir.File("\xC3\xA9.xml"), "<e>2</e>");
  TXMLObject e;
  ASSERT_TRUE(e.LoadFromFile(dir.File("\xC3\xA9.xml"), false)) << "names are UTF-8";
  EXPECT_EQ(GetChildText(&e, "e", 1, ""), "2");
}

// ---- tag scanner ----------------------------------------------------------------------

TEST(XMLUnit, TagScanner) {
  TXMLType x;
  std::string v;
  // Each XMLTypeNext goes on from Position, where the last find ended, so the calls below depend
  // on their order. "<ab/>" is passed over because the tag name must be followed by a slash, a ">"
  // or white space; the line break in the last tag counts as such.
  XMLTypeSetText(x, "<ab/><a>1</a><a x='2'>&lt;2&gt;</a><a/><a\n>3<a>4</a></a>", "a");
  EXPECT_TRUE(XMLTypeNext(x, v, false, 1));
  EXPECT_EQ(v, "1") << "ab is skipped";
  EXPECT_TRUE(XMLTypeNext(x, v, false, 1));
  EXPECT_EQ(v, "<2>");
  EXPECT_TRUE(XMLTypeNext(x, v, false, 1));
  EXPECT_EQ(v, "") << "empty element";
  EXPECT_TRUE(XMLTypeNext(x, v, true, 3));
  EXPECT_EQ(v, "<a\n>3<a>4</a>") << "first closing tag ends the element";
  // Only the outer "</a>" is left, since the element before it ended at the inner closing tag.
  EXPECT_FALSE(XMLTypeNext(x, v, false, 1));

  // Looks from the start of the text again, although the scan above had reached its end, and takes
  // its own tag.
  EXPECT_TRUE(XMLTypeFindFirst(x, "a", v, true, 1));
  EXPECT_EQ(v, "<a>1</a>");
  EXPECT_TRUE(XMLTypeFindFirst(x, "ab", v, true, 1));
  EXPECT_EQ(v, "<ab/>");
  EXPECT_FALSE(XMLTypeFindFirst(x, "c", v, false, 1));

  XMLTypeSetText(x, "<a>open only", "a");
  // An element that is never closed is not returned, not even with the text read so far.
  EXPECT_FALSE(XMLTypeNext(x, v, false, 1));
  XMLTypeSetText(x, "<a", "a");
  EXPECT_FALSE(XMLTypeNext(x, v, false, 1));

  XMLTypeSetTag(x, "b");
  // A new tag starts over at the beginning of the text; an old position could lie behind its first
  // match.
  EXPECT_EQ(x.Position, 0);
  XMLTypeClear(x);
  EXPECT_TRUE(x.Text.empty());
  EXPECT_TRUE(x.Tag.empty());

  test::TempDir dir;
  EXPECT_FALSE(XMLTypeLoadFile(x, ""));
  EXPECT_FALSE(XMLTypeLoadFile(x, dir.File("missing")));
  test::WriteFileBytes(dir.File("t.xml"), "<t>9</t>");
  ASSERT_TRUE(XMLTypeLoadFile(x, dir.File("t.xml")));
  EXPECT_TRUE(XMLTypeFindFirst(x, "t", v, false, 0));
  EXPECT_EQ(v, "9");
  test::WriteFileBytes(dir.File("empty \xC3\xA9.xml"), "");
  EXPECT_TRUE(XMLTypeLoadFile(x, dir.File("empty \xC3\xA9.xml"))) << "an empty file opens";
  // The text of the file loaded before must be gone, and not kept because there was nothing to
  // read.
  EXPECT_TRUE(x.Text.empty());
  EXPECT_FALSE(XMLTypeLoadFile(x, dir.Path())) << "a folder cannot be opened";
}

TEST(XMLUnit, StripHTMLTagsAndTextToBool) {
  // The three flags are independent. link puts the address of a link behind its text, cut down to
  // scheme and host, so "/p" is lost. br turns a break into a space, while "<br />" is removed
  // like other tags. ent decodes entities after the tags are gone, which is why "&lt;y&gt;"
  // survives as "<y>". A "<" with another "<" before the next ">" is plain text, so "<<b>>" leaves
  // "<>".
  const struct {
    const char* in;
    bool link, br, ent;
    const char* out;
  } cases[] = {
      {"<p>Hello <b>World</b></p>", false, false, false, "Hello World"},
      {"a<br>b<BR/>c<br />d", false, true, false, "a b cd"},  // only exactly br or br/
      {"a<br>b", false, false, false, "ab"},
      {"1 < 2 <i>x</i>", false, false, false, "1 < 2 x"},
      {"<<b>>", false, false, false, "<>"},
      {"x &amp; &lt;y&gt;", false, false, true, "x & <y>"},
      {"go <a href=\"http://h.example/p\">here</a>", true, false, false, "go here http://h.example"},
      {"unclosed <tag", false, false, false, "unclosed <tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripHTMLTags(c.in, c.link, c.br, c.ent), c.out);
  }
  // The word is matched without regard to case; an unknown word such as "yes" gives false and no
  // error.
  EXPECT_TRUE(TextToBool("TRUE"));
  EXPECT_TRUE(TextToBool("1"));
  EXPECT_FALSE(TextToBool("yes"));
  EXPECT_FALSE(TextToBool(""));
}

}  // namespace
}  // namespace qz
