/*
 * Reads, builds and writes XML as a tree of elements, scans flat text for a tag without a tree,
 * and strips HTML tags. TParser walks the text once and fills TXMLObject nodes, which own their
 * children; WriteXML turns a tree back into text. Attribute values and element text are held in
 * encoded form: the setters encode, the getters decode, and parser and writer copy them unchanged.
 * Mode picks the work: 0 entities and character set, 1 entities alone, 2 character set alone, 3
 * neither. For the scanner, set text and tag first, then call XMLTypeNext until it returns False.
 */
#include "base/XMLUnit.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/DateUnit.h"
#include "base/FileUnit.h"
#include "base/NumberUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/AnsiText.h"

namespace qz {

namespace {

// The cast matters: where char is signed, bytes from 0x80 up are negative and would fail the
// comparison.
bool HasHighBytes(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool SameTextView(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The lead byte carries the top bits and the further bytes six bits each: U+00E9 gives C3 A9,
// U+20AC gives E2 82 AC.
void PutUtf8(std::string& out, uint32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// HTML 4 Latin-1 entity names, U+00A1 .. U+00FF in order.
constexpr const char* kLatin1Names[95] = {
    "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",
    "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34",
    "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave",
    "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve",
    "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",
    "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",
    "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

// The code point of a "#..." reference, read with TextToNum (leading
// blanks, a sign, "$", "x" or "0x" for hexadecimal; the digits read so far
// when another character follows). -1 when the number is no code point.
int64_t NumericReference(std::string_view s) {
  const int64_t v = TextToNum(std::string(s), false);
  if (v <= 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return -1;
  return v;
}

// The replacement of an entity name; False when the name stays.
bool EntityReplacement(std::string_view name, std::string& out) {
  out.clear();
  if (name[0] == '#') {
    const int64_t cp = NumericReference(name.substr(1));
    if (cp < 0) return false;
    PutUtf8(out, static_cast<uint32_t>(cp));
    return true;
  }
  // These match in any letter case, while the Latin-1 names must match exactly because case tells
  // "Agrave" from "agrave". A no-break space becomes a plain blank.
  static constexpr struct {
    const char* Name;
    char Ch;
  } kBasic[] = {{"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"nbsp", ' '}};
  for (const auto& b : kBasic)
    if (SameTextView(name, b.Name)) {
      out.push_back(b.Ch);
      return true;
    }
  for (int k = 0; k < 95; ++k)
    if (name == kLatin1Names[k]) {
      // The table position is the offset from U+00A1: "eacute" is entry 72, and 0xA1 + 72 = 0xE9.
      PutUtf8(out, 0xA1 + static_cast<uint32_t>(k));
      return true;
    }
  return false;
}

// Whether the file can be opened for reading: LoadFileText gives '' both for
// an empty file and for one it cannot open.
bool CanOpenForReading(const std::string& name) {
  platform::TFileRec f;
  platform::AssignFile(f, name);
  ResetU(f, 1, true, 0);
  if (platform::IOResult() != 0) return false;
  platform::CloseFile(f);
  return true;
}

// The tolerant parser: one pass over the text, one level of recursion per
// element, at most MaxXMLDepth levels.
class TParser {
 public:
  // Keeps a pointer into text without a copy, so the string must live and stay unchanged until
  // Parse returns.
  explicit TParser(const std::string& text) : S(text.data()), N(text.size()) {}

  // Fills obj with the content up to its closing tag and leaves Pos just behind that tag, where
  // the caller's level goes on. At depth 0 obj is a container for the top-level elements and needs
  // no closing tag. pending marks the start of text not yet consumed.
  void Parse(TXMLObject& obj, int32_t depth, bool allowPI) {
    size_t pending = Pos;
    bool closed = false;
    while (!Stop) {
      const char* lt = static_cast<const char*>(std::memchr(S + Pos, '<', N - Pos));
      if (lt == nullptr) {
        if (depth == 0) NoteTopText(pending, N);
        break;
      }
      const size_t l = static_cast<size_t>(lt - S);
      if (depth == 0) NoteTopText(pending, l);
      // Text of an object with children is dropped at the end anyway.
      if (l > pending && obj.Children.empty()) obj.Text.append(S + pending, l - pending);
      // The first ">" ends the tag even inside quotes, so an attribute value must carry it as
      // "&gt;", as XMLEncode writes it in modes 0 and 1.
      const char* gtp = static_cast<const char*>(std::memchr(lt + 1, '>', N - l - 1));
      if (gtp == nullptr) {
        Stop = true;
        WellFormed = false;
        break;
      }
      const size_t g = static_cast<size_t>(gtp - S);
      Pos = g + 1;
      pending = Pos;
      if (g > l + 1 && S[l + 1] == '/') {  // any closing tag ends this element
        std::string_view closing(S + l + 2, g - l - 2);
        while (!closing.empty() && IsSpace(closing.back())) closing.remove_suffix(1);
        if (depth == 0 || closing != obj.Name) WellFormed = false;
        closed = true;
        break;
      }
      std::string_view inside(S + l + 1, g - l - 1);
      // Needed even when allowPI is off: such a tag then has no readable name and is skipped, but
      // it does not count against the document.
      const bool piShaped = inside.size() >= 2 && inside.front() == '?' && inside.back() == '?';
      bool isPI = false;
      if (allowPI && inside.size() > 2 && piShaped) {
        inside = inside.substr(1, inside.size() - 2);
        isPI = true;
      }
      size_t nameLen = 0;
      while (nameLen < inside.size() && IsNameChar(inside[nameLen])) ++nameLen;
      // Outside the root only processing instructions may stand.
      if (depth == 0 && !piShaped && (nameLen == 0 || ++TopElements > 1)) WellFormed = false;
      // pending is already past the tag, so the text on both sides joins: "a<!--x-->b" yields
      // "ab".
      if (nameLen == 0) continue;  // comment, declaration, stray tag: no trace
      auto child = std::make_unique<TXMLObject>();
      child->Name.assign(inside.data(), std::min<size_t>(nameLen, 255));
      const bool complete = isPI || S[g - 1] == '/';
      if (isPI) child->Kind = 3;
      std::string_view attrs = inside.substr(nameLen);
      // Drops the slash of a self-closing tag, which an unquoted last value would otherwise take
      // in: "<a b=c/>" gives b the value "c".
      if (complete && !isPI && !attrs.empty() && attrs.back() == '/') attrs.remove_suffix(1);
      ParseAttributes(*child, attrs);
      TXMLObject* c = child.get();
      // Elements with children keep no text. The swap frees the buffer at once instead of holding
      // it for the life of the tree.
      if (obj.Children.empty()) {
        std::string().swap(obj.Text);
        obj.Children.reserve(4);
      }
      obj.Children.push_back(std::move(child));
      if (!complete) {
        // The element that is too deep is already in the tree with its attributes, but without
        // content. Stop also ends the loops of the outer levels. The limit bounds later recursion
        // over a parsed tree too, as in WriteXML.
        if (depth + 1 > MaxXMLDepth) {
          Stop = true;
          WellFormed = false;
          break;
        }
        Parse(*c, depth + 1, false);
        pending = Pos;
      }
    }
    if (depth > 0 && !closed) WellFormed = false;
    if (depth == 0 && TopElements != 1) WellFormed = false;
    // Covers an object that held children before this parse, whose text the first-child branch did
    // not clear.
    if (!obj.Text.empty() && !obj.Children.empty()) obj.Text.clear();
  }

  // False when an element was left open or closed by another name, when the
  // depth limit stopped the parse, or when anything but blanks and
  // processing instructions stands outside one root element.
  bool WellFormed = true;

 private:
  // Name="value" pairs, separated by any whitespace; values in double or
  // single quotes (never read from inside another value); an unquoted value
  // runs to the next whitespace.
  void ParseAttributes(TXMLObject& obj, std::string_view a) {
    // One list serves the tags in turn, so its storage is reused. Its views point into the parsed
    // text, and the pairs are copied into obj before the next tag is read.
    Found.clear();
    size_t i = 0;
    const size_t n = a.size();
    while (i < n) {
      while (i < n && IsSpace(a[i])) ++i;
      if (i >= n) break;
      if (a[i] == '"' || a[i] == '\'') {  // a stray quoted run: skip it whole
        const size_t close = a.find(a[i], i + 1);
        i = close == std::string_view::npos ? n : close + 1;
        continue;
      }
      // The name can be empty only when a "=" stands here. The code below then steps over that
      // "=", so the loop still moves on.
      const size_t nameStart = i;
      while (i < n && !IsSpace(a[i]) && a[i] != '=' && a[i] != '"' && a[i] != '\'') ++i;
      const std::string_view name = a.substr(nameStart, i - nameStart);
      size_t j = i;
      while (j < n && IsSpace(a[j])) ++j;
      if (j >= n || a[j] != '=') continue;  // a name without value
      i = j + 1;
      while (i < n && IsSpace(a[i])) ++i;
      std::string_view value;
      if (i < n && (a[i] == '"' || a[i] == '\'')) {
        const size_t close = a.find(a[i], i + 1);
        const size_t end = close == std::string_view::npos ? n : close;
        value = a.substr(i + 1, end - i - 1);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        const size_t vs = i;
        while (i < n && !IsSpace(a[i])) ++i;
        value = a.substr(vs, i - vs);
      }
      if (!name.empty() && !value.empty()) Found.emplace_back(name, value);  // empty values are not stored
    }
    if (Found.empty()) return;
    obj.Attributes.reserve(Found.size());
    for (const auto& [name, value] : Found) obj.Attributes.push_back({std::string(name), std::string(value)});
  }

  // Text between top-level tags that is not blank breaks the document.
  void NoteTopText(size_t From, size_t To) {
    for (size_t i = From; i < To; ++i)
      if (!IsSpace(S[i])) {
        WellFormed = false;
        return;
      }
  }

  std::vector<std::pair<std::string_view, std::string_view>> Found;  // attributes of the current tag
  int32_t TopElements = 0;

  const char* S;
  size_t N;
  size_t Pos = 0;
  bool Stop = false;
};

// Indents three blanks per level: none at depth 1, three at depth 2, six at depth 3. A nameless
// object writes just its text and its children one level deeper, so a parsed document written with
// depth 0 has its top elements at the margin.
void WriteXML(const TXMLObject& o, bool indent, int32_t depth, std::string& out) {
  const int32_t n = (depth - 1) * 3;
  if (indent && n > 0) out.append(static_cast<size_t>(n), ' ');
  if (!o.Name.empty()) {
    out += '<';
    if (o.Kind == 3) out += '?';
    out += o.Name;
    for (const TXMLAttribute& a : o.Attributes) {
      out += ' ';
      out += a.Name;
      out += "=\"";
      out += a.Value;
      out += '"';
    }
    if (!o.Children.empty() || !o.Text.empty()) {
      out += '>';
      out += o.Text;
      if (indent && !o.Children.empty()) out += "\r\n";
      for (const auto& c : o.Children) WriteXML(*c, indent, depth + 1, out);
      if (indent && !o.Children.empty() && n > 0) out.append(static_cast<size_t>(n), ' ');
      out += "</";
      out += o.Name;
      out += '>';
    } else {
      out += o.Kind == 3 ? "?>" : "/>";
    }
    if (indent) out += "\r\n";
  } else {
    out += o.Text;
    for (const auto& c : o.Children) WriteXML(*c, indent, depth + 1, out);
  }
}

}  // namespace

// ---- encoding ---------------------------------------------------------------

std::string XMLEncode(const std::string& Text, uint8_t Mode) {
  std::string out;
  if (Mode == 0 || Mode == 1) {
    out.reserve(Text.size() + Text.size() / 8);
    // One pass over the source, so the "&" of an inserted escape is not escaped again. Text that
    // is already encoded is: "&lt;" becomes "&amp;lt;".
    for (char c : Text) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
      }
    }
  } else {
    out = Text;
  }
  if ((Mode == 0 || Mode == 2) && HasHighBytes(out)) out = platform::AnsiToUtf8(out);
  return out;
}

std::string DecodeEntities(const std::string& Text, const std::string& Charset) {
  (void)Charset;
  const size_t n = Text.size();
  if (n < 2 || Text.find('&') == std::string::npos) return Text;
  // Walk backwards; `rev` is the handled tail, reversed (its last byte is
  // the one right after the current position).
  std::string rev;
  rev.reserve(n);
  rev += Text[n - 1];
  std::string repl;
  char name[8];
  // Going backwards, an "&" that a replacement yields is not looked at again: "&amp;lt;" becomes
  // "&lt;" and stays so.
  for (size_t i = n - 1; i-- > 0;) {
    const char c = Text[i];
    if (c != '&') {
      rev += c;
      continue;
    }
    size_t semi = 0;
    bool found = false;
    // Reads forward from the "&" by taking rev from its end. Names hold at most 7 characters, so
    // the eighth step can only find the ";" and stores nothing; "&#128512;" just fits.
    for (size_t k = 0; k < 8 && k < rev.size(); ++k) {
      const char x = rev[rev.size() - 1 - k];
      if (x == ';') {
        semi = k;
        found = true;
        break;
      }
      if (k < 7) name[k] = x;
    }
    if (!found || semi == 0 || semi > 7 || !EntityReplacement(std::string_view(name, semi), repl)) {
      rev += '&';
      continue;
    }
    // Removes the name and its ";": for "amp;" semi is 3 and four characters go. The replacement
    // is added reversed, so the final reverse restores its byte order.
    rev.resize(rev.size() - semi - 1);
    rev.append(repl.rbegin(), repl.rend());
  }
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string XMLDecode(const std::string& Text, uint8_t Mode) {
  if (Mode == 3) return Text;
  std::string out = Text;
  // Entities go first because DecodeEntities writes UTF-8: in mode 0 "&#233;" becomes C3 A9 and is
  // then converted to ANSI with the rest. In mode 1 it stays as those two bytes.
  if ((Mode == 0 || Mode == 1) && out.find('&') != std::string::npos) out = DecodeEntities(out, "");
  if ((Mode == 0 || Mode == 2) && HasHighBytes(out)) out = platform::Utf8ToAnsi(out);
  return out;
}

// ---- element tree -------------------------------------------------------------

TXMLObject::~TXMLObject() { Clear(); }

void TXMLObject::Clear() {
  Attributes.clear();
  Children.clear();
  Text.clear();
  Name.clear();
}

// An empty value is ignored, so Replace cannot blank out an existing attribute. Without Replace a
// second attribute of the same name is added, and GetAttribute goes on returning the first.
void TXMLObject::AddAttribute(const std::string& AttrName, const std::string& Value, uint8_t Mode, bool Replace) {
  if (Value.empty()) return;
  std::string stored = Mode == 3 ? Value : XMLEncode(Value, Mode);
  if (Replace) {
    for (TXMLAttribute& a : Attributes)
      if (a.Name == AttrName) {
        a.Value = std::move(stored);
        return;
      }
  }
  Attributes.push_back({AttrName, std::move(stored)});
}

TXMLObject* TXMLObject::AddChild(const std::string& ChildName, const std::string& ChildText, uint8_t Mode) {
  auto child = std::make_unique<TXMLObject>();
  child->Name = ChildName.substr(0, 255);
  if (!ChildText.empty()) child->SetText(ChildText, Mode);
  Children.push_back(std::move(child));
  return Children.back().get();
}

// Modes 2 and 3 do no escaping, so NewText must already be valid XML text. Text on an object with
// children is written before them, but reading that output back drops it.
void TXMLObject::SetText(const std::string& NewText, uint8_t Mode) {
  Text = Mode == 3 ? NewText : XMLEncode(NewText, Mode);
}

std::string TXMLObject::GetXML(bool Indent, bool Declaration, int32_t Depth) const {
  std::string out;
  if (Declaration) out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  WriteXML(*this, Indent, Depth, out);
  return out;
}

// Adds to what the object already holds; call Clear first for a fresh tree. The root element
// becomes a child of this object, whose own Name stays as it was.
bool TXMLObject::ParseXML(const std::string& XMLText, bool ProcessingInstructions) {
  TParser parser(XMLText);
  // The top level keeps processing instructions when asked; inside elements
  // they are never read as such.
  parser.Parse(*this, 0, ProcessingInstructions);
  return parser.WellFormed;
}

// True says that the file held text, not that it was well formed; ParseXML reports that.
bool TXMLObject::LoadFromFile(const std::string& FileName, bool ProcessingInstructions) {
  const std::string text = LoadFileText(FileName, false, true);
  if (text.empty()) return false;
  ParseXML(text, ProcessingInstructions);
  return true;
}

std::string TXMLObject::GetText(uint8_t Mode) const { return Mode == 3 ? Text : XMLDecode(Text, Mode); }

std::string TXMLObject::GetAttribute(const std::string& AttrName, uint8_t Mode) const {
  for (const TXMLAttribute& a : Attributes)
    if (a.Name == AttrName) return Mode == 3 ? a.Value : XMLDecode(a.Value, Mode);
  return std::string();
}

TXMLObject* TXMLObject::FindChild(const std::string& ChildName) const {
  for (const auto& c : Children)
    if (c->Name == ChildName) return c.get();
  return nullptr;
}

// Default stands for a missing object or child. A child that exists without text gives an empty
// string.
std::string GetChildText(const TXMLObject* Obj, const std::string& ChildName, uint8_t Mode,
                         const std::string& Default) {
  if (Obj == nullptr) return Default;
  const TXMLObject* c = Obj->FindChild(ChildName);
  return c == nullptr ? Default : c->GetText(Mode);
}

// ---- tag scanner ----------------------------------------------------------------

void XMLTypeSetText(TXMLType& X, const std::string& Text, const std::string& Tag) {
  X.Text = Text;
  X.Tag = Tag;
  X.Position = 0;
}

void XMLTypeSetTag(TXMLType& X, const std::string& Tag) {
  X.Tag = Tag;
  X.Position = 0;
}

void XMLTypeClear(TXMLType& X) {
  X.Text.clear();
  X.Tag.clear();
  X.Position = 0;
}

bool XMLTypeLoadFile(TXMLType& X, const std::string& FileName) {
  XMLTypeClear(X);
  if (FileName.empty()) return false;
  X.Text = LoadFileText(FileName, false, true);
  return !X.Text.empty() || CanOpenForReading(FileName);
}

bool XMLTypeFindFirst(TXMLType& X, const std::string& Tag, std::string& Value, bool WithTag, uint8_t Mode) {
  XMLTypeSetTag(X, Tag);
  return XMLTypeNext(X, Value, WithTag, Mode);
}

// Position is the index just behind the last element handled. In "<a>1</a><a/>" with tag "a" the
// first call gives "1" and Position 8, the second an empty Value and Position 12, the third False.
bool XMLTypeNext(TXMLType& X, std::string& Value, bool WithTag, uint8_t Mode) {
  Value.clear();
  const std::string& t = X.Text;
  const std::string open = "<" + X.Tag;
  size_t from = X.Position > 0 ? static_cast<size_t>(X.Position) : 0;  // 0-based: just after Position
  size_t start = std::string::npos;
  while (from < t.size()) {
    const size_t at = t.find(open, from);
    if (at == std::string::npos || at + open.size() >= t.size()) break;
    // The character after the name must end it, so tag "a" does not stop at "<ab>".
    const char d = t[at + open.size()];
    if (d == '\t' || d == '\n' || d == '\r' || d == ' ' || d == '/' || d == '>') {
      start = at;
      break;
    }
    from = at + 1;
  }
  if (start == std::string::npos) return false;
  const size_t gt = t.find('>', start + open.size());
  if (gt == std::string::npos) return false;
  // Set before the closing tag is looked for: when that is missing the call returns False, and a
  // further call starts behind this opening tag.
  X.Position = static_cast<int32_t>(gt + 1);
  if (t[gt - 1] == '/') {
    if (WithTag) Value = t.substr(start, gt - start + 1);
    return true;
  }
  const std::string close = "</" + X.Tag + ">";
  const size_t end = t.find(close, gt + 1);
  if (end == std::string::npos) return false;
  const size_t closeGt = end + close.size() - 1;
  Value = WithTag ? t.substr(start, closeGt - start + 1) : t.substr(gt + 1, end - gt - 1);
  X.Position = static_cast<int32_t>(closeGt + 1);
  if (Mode != 3 && !Value.empty()) Value = XMLDecode(Value, Mode);
  return true;
}

// ---- other -----------------------------------------------------------------------

std::string StripHTMLTags(const std::string& Text, bool AddLink, bool BrToSpace, bool DecodeEntitiesFlag) {
  std::string src = Text;
  if (AddLink) {
    std::string lower = Text;
    for (char& c : lower) c = Lower(c);
    if (lower.find("http://") != std::string::npos) {
      // Added before the tags are stripped, so it passes through the same loop. The lowered copy
      // serves just the test above.
      src.push_back(' ');
      src.append(ExtractLinkAt(Text, "http://", 0, false));
    }
  }
  std::string out;
  out.reserve(src.size());
  size_t i = 0;
  for (;;) {
    const size_t lt = src.find('<', i);
    if (lt == std::string::npos) break;
    const size_t k = src.find_first_of("<>", lt + 1);
    if (k == std::string::npos) break;
    // This "<" opened no tag and stays as text: "a < b <i>c</i>" gives "a < b c".
    if (src[k] == '<') {  // go on from the inner "<"
      out.append(src, i, k - i);
      i = k;
      continue;
    }
    out.append(src, i, lt - i);
    if (BrToSpace) {
      std::string inside = src.substr(lt + 1, k - lt - 1);
      for (char& c : inside) c = Lower(c);
      if (inside == "br" || inside == "br/") out += ' ';
    }
    i = k + 1;
  }
  out.append(src, i, std::string::npos);
  // Decoding comes after the stripping, so an encoded "&lt;b&gt;" shows as text instead of being
  // removed as a tag.
  if (DecodeEntitiesFlag && out.find('&') != std::string::npos) out = DecodeEntities(out, "");
  return out;
}

// Everything but "1" and "true" in any letter case is False, the empty text included.
bool TextToBool(const std::string& Text) {
  return Text == "1" || SameTextView(Text, "true");
}

}  // namespace qz
