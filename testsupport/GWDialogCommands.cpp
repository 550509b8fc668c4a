/*
 * Keeps each account's settings as XML text and edits that text in place, with a small scanner
 * that reports elements as positions instead of building a tree. ParseElement checks a whole
 * element by recursion, XmlRootElement and XmlChildElements hand out the spans, and MergeSettings
 * cuts and pastes with them. A span fits only the exact string it was read from, so spans of the
 * sent and of the stored text must not be mixed. The settings command takes the password section
 * out first, then stores or merges what is left.
 */
#include "testsupport/GWDialogCommands.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qz::gwserver {

namespace {

// A "0" also goes out through here, as an ordinary answer with the error flag false.
GWAnswer Value(std::string body) { return GWAnswer{std::move(body), false, nullptr}; }

// Besides white space, "/" and ">" end a name, so "<a/>" and "<a>" both give the name "a".
bool IsNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

// Skips a comment, processing instruction, declaration or CDATA section at
// p; the position after it, npos when it does not end; p itself when there
// is none at p.
size_t SkipSpecial(const std::string& t, size_t p) {
  auto after = [&](const char* close) {
    size_t e = t.find(close, p);
    return e == std::string::npos ? e : e + std::char_traits<char>::length(close);
  };
  // The longer openings are tested first: "<![CDATA[" also begins with "<!" and would otherwise
  // end at the first ">" within its text.
  if (t.compare(p, 4, "<!--") == 0) return after("-->");
  if (t.compare(p, 9, "<![CDATA[") == 0) return after("]]>");
  if (t.compare(p, 2, "<?") == 0) return after("?>");
  if (t.compare(p, 2, "<!") == 0) return after(">");
  return p;
}

// The element whose "<" is at p; nothing when it is malformed or nests too deep.
std::optional<GWXmlSpan> ParseElement(const std::string& t, size_t p, int depth) {
  // The depth limit bounds the recursion, so very deep nesting gives nothing instead of using up
  // the stack.
  if (depth > 256 || p >= t.size() || t[p] != '<') return std::nullopt;
  GWXmlSpan e;
  e.Begin = p;
  size_t q = p + 1;
  while (q < t.size() && !IsNameEnd(t[q])) ++q;
  e.Name = t.substr(p + 1, q - p - 1);
  if (e.Name.empty()) return std::nullopt;
  char quote = 0;
  // Looks for the ">" that closes the start tag and passes over quoted attribute values, so the
  // ">" in b="x>y" does not count. Only the quote character that opened a value closes it; an
  // apostrophe may stand between double quotes.
  for (; q < t.size(); ++q) {
    if (quote) {
      if (t[q] == quote) quote = 0;
    } else if (t[q] == '"' || t[q] == '\'') {
      quote = t[q];
    } else if (t[q] == '>') {
      break;
    }
  }
  if (q >= t.size()) return std::nullopt;
  if (t[q - 1] == '/') {
    e.Empty = true;
    // With all three positions equal, XmlChildElements finds no content to walk through.
    e.ContentBegin = e.ContentEnd = e.End = q + 1;
    return e;
  }
  e.ContentBegin = q + 1;
  size_t pos = e.ContentBegin;
  // Walks the content from one "<" to the next. Comments and CDATA are jumped over, an end tag
  // must be this element's own, and anything else must be a complete child, whose End is where the
  // walk resumes. Text that runs out before the end tag makes the whole element malformed.
  for (;;) {
    size_t lt = t.find('<', pos);
    if (lt == std::string::npos) return std::nullopt;
    size_t skipped = SkipSpecial(t, lt);
    if (skipped == std::string::npos) return std::nullopt;
    if (skipped != lt) {
      pos = skipped;
      continue;
    }
    if (t.compare(lt, 2, "</") == 0) {
      size_t gt = t.find('>', lt);
      if (gt == std::string::npos) return std::nullopt;
      std::string name = t.substr(lt + 2, gt - lt - 2);
      // XML allows white space between the name and the ">" of an end tag, so it is trimmed before
      // the names are compared.
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
        name.pop_back();
      if (name != e.Name) return std::nullopt;
      e.ContentEnd = lt;
      e.End = gt + 1;
      return e;
    }
    auto child = ParseElement(t, lt, depth + 1);
    if (!child) return std::nullopt;
    pos = child->End;
  }
}

// Writes a code point as one to four bytes: the lead byte tells the length, each later byte holds
// six bits. U+20AC becomes E2 82 AC. Nothing is checked here, so the caller must rule out
// surrogates and values above 0x10FFFF.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// UTF-8 in the Windows code page (CP1252); characters it lacks become "?".
std::string Utf8ToCP1252(const std::string& text) {
  iconv_t cd = iconv_open("CP1252//TRANSLIT", "UTF-8");
  // Without a converter the text is passed on unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char buf[256];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buf, size_t(o - buf));
    // E2BIG only means that buf is full, and the next round goes on from where in now stands. Any
    // other error steps over one input byte, so that bad or cut-off input cannot hold the loop up.
    if (r == size_t(-1) && errno != E2BIG) {
      out += '?';  // a byte that is no UTF-8, or a character without a match
      ++in;
      --inLeft;
    }
  }
  iconv_close(cd);
  return out;
}

// The text of the first child named Name of Element, when there is one.
std::optional<std::string> ChildText(const std::string& t, const GWXmlSpan& element, const std::string& name) {
  // The text comes back raw, with its entities still in it; decoding is left to the caller.
  for (const GWXmlSpan& c : XmlChildElements(t, element))
    if (c.Name == name) return t.substr(c.ContentBegin, c.ContentEnd - c.ContentBegin);
  return std::nullopt;
}

}  // namespace

std::optional<GWXmlSpan> XmlRootElement(const std::string& Text) {
  size_t pos = 0;
  for (;;) {
    size_t lt = Text.find('<', pos);
    if (lt == std::string::npos) return std::nullopt;
    size_t skipped = SkipSpecial(Text, lt);
    if (skipped == std::string::npos) return std::nullopt;
    // Only the first element is parsed; what follows it is not looked at.
    if (skipped == lt) return ParseElement(Text, lt, 0);
    pos = skipped;
  }
}

std::vector<GWXmlSpan> XmlChildElements(const std::string& Text, const GWXmlSpan& Element) {
  std::vector<GWXmlSpan> children;
  size_t pos = Element.ContentBegin;
  while (pos < Element.ContentEnd) {
    size_t lt = Text.find('<', pos);
    if (lt == std::string::npos || lt >= Element.ContentEnd) break;
    size_t skipped = SkipSpecial(Text, lt);
    if (skipped == std::string::npos) break;
    if (skipped != lt) {
      pos = skipped;
      continue;
    }
    // Parsing the child in full finds its End, so grandchildren are stepped over and not listed.
    auto child = ParseElement(Text, lt, 1);
    if (!child) break;
    pos = child->End;
    children.push_back(std::move(*child));
  }
  return children;
}

std::string XmlDecodeText(const std::string& Text) {
  std::string out;
  for (size_t i = 0; i < Text.size(); ++i) {
    size_t semi = Text[i] == '&' ? Text.find(';', i) : std::string::npos;
    // The highest code point, written "&#x10FFFF;" or "&#1114111;", has its ";" nine places after
    // the "&" and is within the limit. With a ";" farther off, the "&" is taken as plain text.
    if (semi == std::string::npos || semi - i > 10) {
      out += Text[i];
      continue;
    }
    std::string ref = Text.substr(i + 1, semi - i - 1);
    static const std::pair<const char*, char> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool done = false;
    for (const auto& [name, ch] : named)
      if (ref == name) {
        out += ch;
        done = true;
      }
    if (!done && ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string digits = ref.substr(hex ? 2 : 1);
      char* end = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // A number with other characters behind it, zero, a surrogate or a value past 0x10FFFF is
      // not decoded; the reference then stays as written.
      if (!digits.empty() && end && *end == 0 && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
        AppendUtf8(out, cp);
        done = true;
      }
    }
    if (done) {
      // Going on behind the ";" keeps decoded text from being decoded again: "&amp;lt;" becomes
      // "&lt;", not "<".
      i = semi;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::string MergeSettings(const std::string& Stored, const std::string& Sent, const std::vector<GWXmlSpan>& Sections) {
  auto root = XmlRootElement(Stored);
  // A stored text without a root element has no sections to keep, so the sent document takes its
  // place.
  if (!root) return Sent;
  std::vector<GWXmlSpan> have = XmlChildElements(Stored, *root);
  std::string appended;
  // Replacements from the last section backwards, so earlier positions stay valid.
  std::vector<std::pair<const GWXmlSpan*, const GWXmlSpan*>> replace;
  for (const GWXmlSpan& s : Sections) {
    const GWXmlSpan* match = nullptr;
    for (const GWXmlSpan& h : have)
      if (h.Name == s.Name) {
        match = &h;
        break;
      }
    if (match) {
      replace.emplace_back(match, &s);
    } else {
      appended += Sent.substr(s.Begin, s.End - s.Begin);
    }
  }
  std::string out = Stored;
  // Appended sections go before the root's end (an empty root is opened up first).
  if (!appended.empty()) {
    if (root->Empty) {
      out.replace(root->Begin, root->End - root->Begin, "<" + root->Name + ">" + appended + "</" + root->Name + ">");
    } else {
      // ContentEnd lies behind every stored section, so inserting here leaves the positions used
      // by the replacements below valid.
      out.insert(root->ContentEnd, appended);
    }
  }
  // The sort also brings entries for the same stored section together, so the loop can skip all
  // but one of them. Replacing a section twice would cut with an End that no longer fits.
  std::sort(replace.begin(), replace.end(), [](const auto& a, const auto& b) { return a.first->Begin > b.first->Begin; });
  // A stored section named twice by the sent document takes the last one sent.
  for (size_t i = 0; i < replace.size(); ++i) {
    if (i + 1 < replace.size() && replace[i + 1].first == replace[i].first) continue;
    const GWXmlSpan& h = *replace[i].first;
    const GWXmlSpan& s = *replace[i].second;
    out.replace(h.Begin, h.End - h.Begin, Sent.substr(s.Begin, s.End - s.Begin));
  }
  return out;
}

void RegisterDialogCommands(GWDispatcher& d) {
  d.Register("DialSIPNumber", [](GWContext& c, const GWCommand& cmd) {
    // The session is checked before the preset answer, so DialAnswer has no effect for an unknown
    // session.
    if (!c.Store.SessionUser(cmd.Params[0])) return Value("0");
    if (c.Store.DialAnswer) return Value(*c.Store.DialAnswer);
    return Value(cmd.Params[1].empty() ? "0" : "1");
  });
  d.Register("setusersettings", [](GWContext& c, const GWCommand& cmd) {
    GWUser* u = c.Store.SessionUser(cmd.Params[0]);
    if (!u) return Value("0");
    const std::string& sent = cmd.Params[1];
    auto root = XmlRootElement(sent);
    if (!root) {
      u->Settings = MakeBlob(sent);
      return Value("1");
    }
    std::vector<GWXmlSpan> sections;
    std::optional<GWXmlSpan> password;
    for (GWXmlSpan& s : XmlChildElements(sent, *root)) {
      if (s.Name == "password") {
        // The first password section counts; later ones are kept out of sections as well.
        if (!password) password = s;
      } else {
        sections.push_back(std::move(s));
      }
    }
    std::string answer = "1";
    if (password) {
      std::optional<std::string> newPassword = ChildText(sent, *password, "newpassword");
      answer = !newPassword ? "0" : c.Store.PasswordAnswer ? *c.Store.PasswordAnswer : "1";
      // The login password changes only on "1", so a preset PasswordAnswer can play a refusal.
      // Other sections sent along are stored whatever the answer is.
      if (answer == "1") u->Password = Utf8ToCP1252(XmlDecodeText(*newPassword));
      // With nothing but a password sent, the stored settings stay untouched.
      if (sections.empty()) return Value(answer);
    }
    if (!u->Settings && !password) {
      u->Settings = MakeBlob(sent);
    } else {
      // A first document that carries a password cannot be stored as sent. It is merged into an
      // empty root of the same name instead, which gathers just the other sections.
      const std::string stored = u->Settings ? *u->Settings : "<" + root->Name + " />";
      u->Settings = MakeBlob(MergeSettings(stored, sent, sections));
    }
    return Value(answer);
  });
}

}  // namespace qz::gwserver
