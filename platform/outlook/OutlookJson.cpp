// JSON values, their strict parser and writer, Base64, date texts, and the
// JSON form of an item record.
#include "platform/outlook/OutlookJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "platform/outlook/OutlookSchema.h"
#include "platform/rtl/SysUtils.h"

namespace qz::platform::outlook {

// ---- JsonValue ----------------------------------------------------------------------------------
namespace {

// Each text carries its own article so it drops straight into "expected ..., found ...";
// JsonValue's accessors and the item reader below share these wordings. The return after the
// switch covers a value outside the enumeration.
const char* TypeText(JsonValue::Type t) {
  switch (t) {
    case JsonValue::Type::Null: return "null";
    case JsonValue::Type::Bool: return "a Boolean";
    case JsonValue::Type::Int: return "an integer";
    case JsonValue::Type::Double: return "a number with a fraction";
    case JsonValue::Type::String: return "a string";
    case JsonValue::Type::Array: return "an array";
    case JsonValue::Type::Object: return "an object";
  }
  return "a value";
}

// The accessors below call this before std::get, so a type mismatch reaches callers as a JsonError
// with readable text and not as std::bad_variant_access.
[[noreturn]] void WrongType(const char* wanted, JsonValue::Type found) {
  throw JsonError(std::string("expected ") + wanted + ", found " + TypeText(found));
}

}  // namespace

JsonValue JsonValue::MakeArray() { return MakeArray(Array()); }
JsonValue JsonValue::MakeObject() { return MakeObject(Object()); }

JsonValue JsonValue::MakeArray(Array items) {
  JsonValue v;
  v.FValue = std::move(items);
  return v;
}

// The members are taken as given, with no check for repeated keys. Find and Set stop at the first
// match, so a caller that passes a list must keep its keys unique.
JsonValue JsonValue::MakeObject(Object members) {
  JsonValue v;
  v.FValue = std::move(members);
  return v;
}

bool JsonValue::AsBool() const {
  if (GetType() != Type::Bool) WrongType("a Boolean", GetType());
  return std::get<bool>(FValue);
}

int64_t JsonValue::AsInt() const {
  if (GetType() != Type::Int) WrongType("an integer", GetType());
  return std::get<int64_t>(FValue);
}

// An Int is accepted too and widened, so a caller that wants a number need not care whether the
// text said 3 or 3.0. Above 2^53 the widening may round. The reverse does not hold: AsInt refuses
// a Double, even 3.0.
double JsonValue::AsDouble() const {
  if (GetType() == Type::Int) return static_cast<double>(std::get<int64_t>(FValue));
  if (GetType() != Type::Double) WrongType("a number", GetType());
  return std::get<double>(FValue);
}

const std::string& JsonValue::AsString() const {
  if (GetType() != Type::String) WrongType("a string", GetType());
  return std::get<std::string>(FValue);
}

const JsonValue::Array& JsonValue::AsArray() const {
  if (GetType() != Type::Array) WrongType("an array", GetType());
  return std::get<Array>(FValue);
}

JsonValue::Array& JsonValue::AsArray() {
  if (GetType() != Type::Array) WrongType("an array", GetType());
  return std::get<Array>(FValue);
}

const JsonValue::Object& JsonValue::AsObject() const {
  if (GetType() != Type::Object) WrongType("an object", GetType());
  return std::get<Object>(FValue);
}

JsonValue::Object& JsonValue::AsObject() {
  if (GetType() != Type::Object) WrongType("an object", GetType());
  return std::get<Object>(FValue);
}

// A value that is not an object gives nullptr, just as an absent key does, so lookups can be tried
// without a type check first. The pointer refers into this value and lasts no longer than the
// member list stays unchanged. The search is linear.
const JsonValue* JsonValue::Find(std::string_view key) const {
  if (GetType() != Type::Object) return nullptr;
  for (const Member& m : std::get<Object>(FValue))
    if (m.Key == key) return &m.Value;
  return nullptr;
}

// Replaces the value in place when the key exists, so the member keeps its position, and otherwise
// appends it; the writer therefore emits members in the order they were first set. Throws
// JsonError on a non-object. The returned reference points into the member list, so finish using
// it before adding another member, which may move the values.
JsonValue& JsonValue::Set(std::string key, JsonValue value) {
  Object& members = AsObject();
  for (Member& m : members)
    if (m.Key == key) {
      m.Value = std::move(value);
      return m.Value;
    }
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().Value;
}

void JsonValue::Push(JsonValue value) { AsArray().push_back(std::move(value)); }

// Type is compared first, so the Int 1 and the Double 1.0 are unequal. Arrays compare in order,
// while objects compare as sets of members: {"a":1,"b":2} equals {"b":2,"a":1}.
bool operator==(const JsonValue& a, const JsonValue& b) {
  using T = JsonValue::Type;
  if (a.GetType() != b.GetType()) return false;
  switch (a.GetType()) {
    case T::Null: return true;
    case T::Bool: return a.AsBool() == b.AsBool();
    case T::Int: return a.AsInt() == b.AsInt();
    case T::Double: return a.AsDouble() == b.AsDouble();
    case T::String: return a.AsString() == b.AsString();
    case T::Array: return a.AsArray() == b.AsArray();
    case T::Object: {
      const JsonValue::Object& x = a.AsObject();
      // With equal sizes and unique keys on both sides, finding each member of x in b is enough;
      // no second pass from b to x is needed.
      if (x.size() != b.AsObject().size()) return false;
      for (const JsonValue::Member& m : x) {
        const JsonValue* other = b.Find(m.Key);
        if (!other || !(*other == m.Value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- parser -----------------------------------------------------------------------------------------
namespace {

// Value and the two container methods call each other once per level, so this limit bounds the
// call stack that a text can demand. The outermost container counts as level 1: 512 nested
// brackets parse and the 513th fails.
constexpr int kMaxDepth = 512;

// Length of the well-formed UTF-8 sequence at `pos` (Unicode's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past
// U+10FFFF); 0 when there is none.
size_t Utf8Length(std::string_view s, size_t pos) {
  // A position past the end reads as 0x100, which lies outside every range tested below. A
  // sequence cut off by the end of the text thus yields 0 with no separate length checks.
  auto byte = [&](size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0x100u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = byte(pos);
  if (b0 < 0x80) return 1;
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
  // Continuation bytes 0x80 to 0xBF are no valid lead either; they fall through every test to the
  // final 0.
  if (in(b0, 0xC2, 0xDF)) return in(byte(pos + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    // The second byte's range is narrowed for two leads: after 0xE0 it starts at 0xA0, which shuts
    // out overlong forms, and after 0xED it ends at 0x9F, which shuts out the surrogates U+D800 to
    // U+DFFF.
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(pos + 1), lo, hi) && in(byte(pos + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    // After 0xF0 the second byte starts at 0x90, against overlong forms; after 0xF4 it ends at
    // 0x8F, so nothing above U+10FFFF passes.
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(pos + 1), lo, hi) && in(byte(pos + 2), 0x80, 0xBF) && in(byte(pos + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// Encodes one code point in one to four bytes. For example 0x20AC takes the third branch and gives
// E2 82 AC. The value is not checked here; the caller must pass no surrogate and nothing above
// 0x10FFFF, which Escape ensures.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent parser with one cursor, FPos, and no backtracking. Each method that reads a
// value expects the cursor on the value's first character and leaves it just past the last one;
// the containers skip white space between tokens. The first error throws, so no partial tree
// reaches the caller. FText is a view, so the text must outlive the parser, while the tree built
// holds its own strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : FText(text) {}

  // The text must hold exactly one value. Anything but white space after it is an error, so "1 2"
  // fails at the 2 instead of giving 1.
  JsonValue Document() {
    SkipSpace();
    JsonValue v = Value(0);
    SkipSpace();
    if (FPos < FText.size()) Fail("unexpected " + Describe() + " after the value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) { FailAt(FPos, what); }
  [[noreturn]] void FailAt(size_t at, const std::string& what) {
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < at && i < FText.size(); ++i)
      if (FText[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    throw JsonError("line " + std::to_string(line) + ", column " + std::to_string(at - lineStart + 1) + ": " + what);
  }

  // The character at the current position, for messages.
  std::string Describe() const {
    if (FPos >= FText.size()) return "end of text";
    unsigned char c = static_cast<unsigned char>(FText[FPos]);
    // Printable ASCII is shown as itself. A space, a control character or a byte of a multi-byte
    // sequence is shown in hex, since one such byte alone would be invisible or would make the
    // message invalid UTF-8.
    if (c > 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
    char buf[16];
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
    return buf;
  }

  bool AtEnd() const { return FPos >= FText.size(); }
  // Returns '\0' at the end, which matches none of the characters the grammar compares with, so
  // callers can test Peek without testing AtEnd first. A real zero byte looks the same here;
  // Describe still tells the two apart.
  char Peek() const { return AtEnd() ? '\0' : FText[FPos]; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Accepts the four JSON white space characters and no others. Comments, a byte order mark or a
  // no-break space thus end in an "unexpected" error.
  void SkipSpace() {
    while (!AtEnd() && (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\n' || FText[FPos] == '\r'))
      ++FPos;
  }

  // The first character alone decides which kind of value follows. The depth passed in is that of
  // the enclosing container, so scalars add no level and a container starts at depth + 1.
  JsonValue Value(int depth) {
    if (AtEnd()) Fail("unexpected end of text; a value was expected");
    char c = FText[FPos];
    switch (c) {
      case '{': return ObjectValue(depth + 1);
      case '[': return ArrayValue(depth + 1);
      case '"': return JsonValue(StringValue());
      case 't': Literal("true"); return JsonValue(true);
      case 'f': Literal("false"); return JsonValue(false);
      case 'n': Literal("null"); return JsonValue();
      default:
        if (c == '-' || IsDigit(c)) return Number();
        Fail("unexpected " + Describe() + "; a value was expected");
    }
  }

  void Literal(std::string_view word) {
    // The comparison is exact and case-sensitive, and substr cuts off at the end of the text, so
    // "tru" fails cleanly. Letters that follow directly, as in "truex", are refused by the caller,
    // which finds no separator there.
    if (FText.substr(FPos, word.size()) != word) Fail("unexpected " + Describe() + "; a value was expected");
    FPos += word.size();
  }

  JsonValue ObjectValue(int depth) {
    if (depth > kMaxDepth) Fail("nesting deeper than 512 levels");
    ++FPos;
    JsonValue obj = JsonValue::MakeObject();
    JsonValue::Object& members = obj.AsObject();
    // Finds repeated names without a linear search per member, which would make large objects
    // quadratic. It also lets members be appended directly instead of through Set, which would
    // silently replace the earlier value.
    std::set<std::string> keys;
    SkipSpace();
    // The empty object is handled before the loop, because inside it a member name is required.
    // After a comma the loop insists on a quote, and that is what refuses a trailing comma as in
    // {"a":1,}.
    if (Peek() == '}') {
      ++FPos;
      return obj;
    }
    for (;;) {
      SkipSpace();
      if (Peek() != '"') Fail("unexpected " + Describe() + "; a member name in double quotes was expected");
      // Kept so that a repeated name is reported where it begins; by the time the repeat is known,
      // the cursor has moved past the closing quote.
      const size_t keyAt = FPos;
      std::string key = StringValue();
      if (!keys.insert(key).second) FailAt(keyAt, "member \"" + key + "\" appears twice");
      SkipSpace();
      if (Peek() != ':') Fail("unexpected " + Describe() + "; ':' was expected");
      ++FPos;
      SkipSpace();
      JsonValue v = Value(depth);
      members.push_back(JsonValue::Member{std::move(key), std::move(v)});
      SkipSpace();
      if (Peek() == ',') {
        ++FPos;
        continue;
      }
      if (Peek() == '}') {
        ++FPos;
        return obj;
      }
      Fail("unexpected " + Describe() + "; ',' or '}' was expected");
    }
  }

  JsonValue ArrayValue(int depth) {
    if (depth > kMaxDepth) Fail("nesting deeper than 512 levels");
    ++FPos;
    JsonValue arr = JsonValue::MakeArray();
    SkipSpace();
    if (Peek() == ']') {
      ++FPos;
      return arr;
    }
    for (;;) {
      SkipSpace();
      // After a comma a value must follow, so the trailing comma in [1,] fails in Value at the
      // closing bracket.
      arr.AsArray().push_back(Value(depth));
      SkipSpace();
      if (Peek() == ',') {
        ++FPos;
        continue;
      }
      if (Peek() == ']') {
        ++FPos;
        return arr;
      }
      Fail("unexpected " + Describe() + "; ',' or ']' was expected");
    }
  }

  // Reads exactly four hex digits in either case. On a bad digit the cursor still stands on it, so
  // the error points there and not at the backslash. Running into the end of the text counts as a
  // bad digit.
  uint32_t Hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i, ++FPos) {
      char c = Peek();
      int d = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) Fail("\\u must be followed by four hex digits");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  std::string StringValue() {
    const size_t start = FPos;
    ++FPos;
    std::string out;
    for (;;) {
      // Reported at the opening quote, since the end of the text says nothing about which string
      // was left open.
      if (AtEnd()) FailAt(start, "string not closed");
      const unsigned char c = static_cast<unsigned char>(FText[FPos]);
      if (c == '"') {
        ++FPos;
        return out;
      }
      if (c < 0x20) Fail("control character in a string (it must be written as an escape)");
      if (c == '\\') {
        Escape(out);
        continue;
      }
      // Whole sequences are checked and copied together, so a string in the parsed tree is valid
      // UTF-8. ASCII passes here as well, with length 1.
      size_t n = Utf8Length(FText, FPos);
      if (n == 0) Fail("invalid UTF-8 in a string");
      out.append(FText.substr(FPos, n));
      FPos += n;
    }
  }

  void Escape(std::string& out) {
    // Surrogate errors and unknown escapes point at the backslash, even though the cursor may have
    // moved beyond it by then.
    const size_t at = FPos;
    ++FPos;
    char e = Peek();
    // If the text ends right after the backslash, Peek gave '\0' and this step moves past the end.
    // That is harmless because the default case then throws using the saved position.
    ++FPos;
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: FailAt(at, "unknown escape in a string");
    }
    uint32_t cp = Hex4();
    // A low surrogate is valid only as the second half of a pair, and the code below consumes that
    // half itself. One met here therefore stands alone, and encoding it would produce invalid
    // UTF-8.
    if (cp >= 0xDC00 && cp <= 0xDFFF) FailAt(at, "\\u escape of a low surrogate without a high one before it");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (FText.substr(FPos, 2) != "\\u") FailAt(at, "\\u escape of a high surrogate without a low one after it");
      FPos += 2;
      uint32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) FailAt(at, "\\u escape of a high surrogate without a low one after it");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(out, cp);
  }

  // Walks the JSON number grammar by hand first, then gives the exact span to from_chars. The walk
  // is needed because from_chars alone would be laxer, taking "01", "1." or "inf". It also finds
  // out whether the number was written as a whole one, which decides between Int and Double.
  JsonValue Number() {
    const size_t start = FPos;
    if (Peek() == '-') ++FPos;
    if (Peek() == '0') {
      ++FPos;
      if (IsDigit(Peek())) Fail("a number may not start with 0");
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++FPos;
    } else {
      Fail("unexpected " + Describe() + "; a digit was expected");
    }
    bool whole = true;
    if (Peek() == '.') {
      whole = false;
      ++FPos;
      if (!IsDigit(Peek())) Fail("unexpected " + Describe() + "; a digit was expected after '.'");
      while (IsDigit(Peek())) ++FPos;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      whole = false;
      ++FPos;
      if (Peek() == '+' || Peek() == '-') ++FPos;
      if (!IsDigit(Peek())) Fail("unexpected " + Describe() + "; a digit was expected in the exponent");
      while (IsDigit(Peek())) ++FPos;
    }
    const char* first = FText.data() + start;
    const char* last = FText.data() + FPos;
    if (whole) {
      int64_t i = 0;
      auto r = std::from_chars(first, last, i);
      // A whole number that does not fit 64 bits falls through to the Double branch instead of
      // failing: 9223372036854775807 stays an Int, while 9223372036854775808 becomes a Double and
      // may lose low digits.
      if (r.ec == std::errc() && r.ptr == last) return JsonValue(i);
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // A magnitude beyond the range of double, such as 1e999, is refused rather than turned into
    // infinity, which WriteDouble could not write back.
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) FailAt(start, "number out of range");
    return JsonValue(d);
  }

  std::string_view FText;
  size_t FPos = 0;
};

// ---- writer -----------------------------------------------------------------------------------------
void WriteString(const std::string& s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(s, i);
      if (n == 0) {
        // These three bytes are U+FFFD, the replacement character. One is written for each bad
        // byte and scanning resumes at the next, so valid text after the damage is kept. The
        // original byte is lost, which is why binary data goes through Base64 instead.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void WriteDouble(double d, std::string& out) {
  if (!std::isfinite(d)) throw JsonError("a number that is not finite has no JSON form");
  char buf[64];
  // This to_chars form gives the shortest text that reads back as the same double and does not
  // depend on the locale. Its output is not zero-terminated, so the string is built from the
  // returned end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, r.ptr);
  // Keeps the type across a round trip: 2.0 is formatted as "2", which would be read back as an
  // Int, so it is written "2.0". Texts with an exponent, such as 1e+30, already read as a Double.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  out += text;
}

// With an indent of zero or less nothing is added, not even the line break, so the whole value
// lands on one line. Otherwise it starts a new line; with indent 2 and level 3 that line begins
// with 6 spaces.
void Indent(std::string& out, int indent, int level) {
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// Appends v to out, recursing one level per container. Level is the depth of the line on which v
// begins: children are placed at level + 1 and the closing bracket returns to level. Empty
// containers are written as [] or {} without a line break. Unlike the parser, it sets no limit on
// depth.
void Write(const JsonValue& v, int indent, int level, std::string& out) {
  switch (v.GetType()) {
    case JsonValue::Type::Null: out += "null"; return;
    case JsonValue::Type::Bool: out += v.AsBool() ? "true" : "false"; return;
    case JsonValue::Type::Int: out += std::to_string(v.AsInt()); return;
    case JsonValue::Type::Double: WriteDouble(v.AsDouble(), out); return;
    case JsonValue::Type::String: WriteString(v.AsString(), out); return;
    case JsonValue::Type::Array: {
      const JsonValue::Array& items = v.AsArray();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        Indent(out, indent, level + 1);
        Write(items[i], indent, level + 1, out);
      }
      Indent(out, indent, level);
      out += ']';
      return;
    }
    case JsonValue::Type::Object: {
      const JsonValue::Object& members = v.AsObject();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        Indent(out, indent, level + 1);
        WriteString(members[i].Key, out);
        out += indent > 0 ? ": " : ":";
        Write(members[i].Value, indent, level + 1, out);
      }
      Indent(out, indent, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Throws JsonError with line and column when the text is not exactly one valid JSON value; empty
// text is an error too.
JsonValue ParseJson(std::string_view text) { return Parser(text).Document(); }

// A positive indent gives the number of spaces per level; zero or less gives the compact form.
// Throws JsonError if the tree contains an infinity or a NaN.
std::string WriteJson(const JsonValue& value, int indent) {
  std::string out;
  Write(value, indent, 0, out);
  return out;
}

// ---- Base64 -----------------------------------------------------------------------------------------
namespace {
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // The final length exactly: every started group of three bytes takes four characters, so 4 bytes
  // give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or more would extend
    // its sign over the other bytes of the group.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left over. They are padded with zero bits, and '=' stands for each
  // missing byte: "M" gives TQ== and "Ma" gives TWE=.
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A strict decoder: the length must be a multiple of four, padding may stand at the end of the
// last group and nowhere else, and white space is refused. Empty text decodes to no bytes and
// succeeds. When it returns false, out may already hold the bytes of earlier groups, so callers
// must not use it.
bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      // Padding counts only in the third or fourth place of the last group. Anywhere else '='
      // reaches Base64Digit, which gives -1 for it, and decoding fails.
      if (c == '=' && last && k >= 2) {
        ++pad;
        d[k] = 0;
        continue;
      }
      if (pad > 0) return false;  // a digit after padding
      d[k] = Base64Digit(c);
      if (d[k] < 0) return false;
    }
    uint32_t v = static_cast<uint32_t>(d[0]) << 18 | static_cast<uint32_t>(d[1]) << 12 |
                 static_cast<uint32_t>(d[2]) << 6 | static_cast<uint32_t>(d[3]);
    // Makes the encoding of given bytes unique. "TQ==" and "TR==" would both give "M", but R is
    // 17, which leaves 0x1000 in the low 16 bits, so the second is refused. Base64Encode leaves
    // those bits zero.
    if ((pad == 1 && (v & 0xFF)) || (pad == 2 && (v & 0xFFFF))) return false;  // unused bits set
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

// ---- date texts -----------------------------------------------------------------------------------
namespace {
// Day number (from 0001-01-01) of TDateTime 0, 1899-12-30.
int64_t DeltaDays() { return DaysFromCivil(1899, 12, 30); }
}  // namespace

// Turns a TDateTime into yyyy-mm-dd, the separator and hh:nn:ss, with .zzz added when the
// milliseconds are not zero. JsonTextToDateTime reads the result back if the separator is 'T' or a
// space.
std::string DateTimeToJsonText(double dateTime, char separator) {
  // TDateTime keeps the sign on the day only: -1.25 is 1899-12-29 06:00.
  double day = std::trunc(dateTime);
  // Rounding to whole milliseconds absorbs the binary error of the day fraction; plain truncation
  // could turn 12:00:00 into 11:59:59.999. The absolute value is right for negative dates because
  // their fraction also counts forward from midnight.
  int64_t ms = std::llround(std::fabs(dateTime - day) * 86400000.0);
  int64_t days = static_cast<int64_t>(day) + DeltaDays();
  // A fraction just below 1 can round up to a full day, which would otherwise print as hour 24. It
  // becomes midnight of the following day.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  const int64_t lastDay = DaysFromCivil(9999, 12, 31);
  // Dates outside the years 1 to 9999 are clamped to the first or last moment of that range, so
  // the year keeps four digits and the reader's fixed layout still fits.
  if (days < 0) days = 0, ms = 0;
  if (days > lastDay) days = lastDay, ms = 86399999;
  int y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", y, m, d, separator,
                        static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
                        static_cast<int>(ms / 1000 % 60));
  std::string text(buf, static_cast<size_t>(n));
  if (ms % 1000) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms % 1000));
    text += buf;
  }
  return text;
}

// Accepts yyyy-mm-dd alone or followed by 'T' or a space and hh:nn, then optional seconds, then an
// optional fraction of exactly three digits. Nothing may follow, so a zone suffix such as Z is
// refused. On failure out is left as it was.
bool JsonTextToDateTime(std::string_view text, double& out) {
  size_t pos = 0;
  // Reads exactly n digits and moves on past them. On failure the position stays put, which does
  // not matter here because each failure ends the whole parse.
  auto digits = [&](size_t n, int& v) {
    if (pos + n > text.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!digits(4, y) || !literal('-') || !digits(2, mo) || !literal('-') || !digits(2, d)) return false;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return false;
    ++pos;
    if (!digits(2, h) || !literal(':') || !digits(2, mi)) return false;
    // Each optional part is tried whenever text remains, so whatever stands there must be that
    // part. A fraction is therefore possible after seconds but not directly after minutes.
    if (pos < text.size() && (!literal(':') || !digits(2, s))) return false;
    if (pos < text.size() && (!literal('.') || !digits(3, ms))) return false;
    if (pos != text.size()) return false;
  }
  double date = 0, time = 0;
  // The digits have been checked for shape alone; month 13, 30 February or hour 25 are left for
  // these two calls to refuse.
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, s, ms, time)) return false;
  // The inverse of the sign rule in DateTimeToJsonText: for a negative day the time is subtracted,
  // so 1899-12-29 06:00 gives -1 - 0.25 = -1.25. Adding it would give -0.75, which means 18:00 on
  // the next day.
  out = date < 0 ? date - time : date + time;
  return true;
}

// ---- item form: writing -------------------------------------------------------------------------------
namespace {

using Object = JsonValue::Object;
using Member = JsonValue::Member;

// JSON has no date or byte type, so such values are wrapped in an object with one member naming
// the kind. That keeps a real date distinct from a string that happens to look like one; TagText
// recognizes the wrapper when reading.
JsonValue Tagged(const char* tag, std::string text) { return JsonValue::MakeObject({Member{tag, std::move(text)}}); }

// Chooses the JSON form by the variant's type, after following a reference to the value it stands
// for. The integer types listed share one JSON integer, so their original width is not recorded.
// Types without a case of their own are written as their text.
JsonValue PropToJson(const Variant& value) {
  const Variant& v = value.Deref();
  switch (v.Type()) {
    case VT_EMPTY:
    case VT_NULL: return JsonValue();
    case VT_BOOL: return JsonValue(v.ToBool());
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_UI1: return JsonValue(v.ToInt64());
    case VT_R8: return JsonValue(v.ToDouble());
    case VT_DATE: return Tagged("date", DateTimeToJsonText(v.ToDate()));
    case VT_ARRAY | VT_UI1: return Tagged("bytes", Base64Encode(v.ToBytes()));
    default: return JsonValue(v.ToUTF8());
  }
}

JsonValue PropsToJson(const PropMap& props) {
  JsonValue out = JsonValue::MakeObject();
  // Appends directly instead of using Set: the map's keys are already unique, so searching for an
  // existing member each time would be wasted work.
  for (const auto& [name, value] : props) out.AsObject().push_back(Member{name, PropToJson(value)});
  return out;
}

std::string Utf8(const std::u16string& s) { return Variant(s).ToUTF8(); }

// These three words are the ones ItemFromJson accepts for Recurrence.End; change both places
// together.
const char* EndText(RecurrenceEnd e) {
  switch (e) {
    case RecurrenceEnd::ByDate: return "date";
    case RecurrenceEnd::ByCount: return "count";
    default: return "none";
  }
}

}  // namespace

// Builds the complete form of a record. Every top-level field is written even when empty, so the
// set of fields is the same for all items, and the names must match the lists ItemFromJson passes
// to Reader, which refuses unknown ones. The three ids and paths come from the caller because the
// record does not supply them.
JsonValue ItemToJson(const ItemRecord& r, const std::string& entryId, const std::string& storeId,
                     const std::string& folderPath) {
  JsonValue j = JsonValue::MakeObject();
  j.Set("EntryID", entryId);
  j.Set("StoreID", storeId);
  j.Set("Folder", folderPath);
  j.Set("Class", r.Class);
  j.Set("MessageClass", r.MessageClass);
  j.Set("CreationTime", DateTimeToJsonText(r.CreationTime));
  j.Set("LastModificationTime", DateTimeToJsonText(r.LastModificationTime));
  j.Set("Properties", PropsToJson(r.Props));

  // The reference is used up before the next Set on j, which may move the member values. The other
  // lists below follow the same order for the same reason.
  JsonValue& recipients = j.Set("Recipients", JsonValue::MakeArray());
  for (const RecipientRecord& x : r.Recipients)
    recipients.Push(JsonValue::MakeObject({{"Name", Utf8(x.Name)},
                                           {"Address", Utf8(x.Address)},
                                           {"Type", x.Type},
                                           {"MeetingResponseStatus", x.MeetingResponseStatus},
                                           {"Resolved", x.Resolved}}));

  JsonValue& attachments = j.Set("Attachments", JsonValue::MakeArray());
  for (const AttachmentRecord& a : r.Attachments)
    attachments.Push(JsonValue::MakeObject({{"Type", a.Type},
                                            {"FileName", Utf8(a.FileName)},
                                            {"DisplayName", Utf8(a.DisplayName)},
                                            {"PathName", Utf8(a.PathName)},
                                            {"Position", a.Position},
                                            {"Data", Base64Encode(a.Data)},
                                            {"EmbeddedClass", a.EmbeddedClass},
                                            {"EmbeddedMessageClass", a.EmbeddedMessageClass},
                                            {"EmbeddedEntryID", a.EmbeddedEntryID},
                                            {"EmbeddedProperties", PropsToJson(a.EmbeddedProps)}}));

  if (r.Recurring) {
    const RecurrenceRule& x = r.Rule;
    j.Set("Recurrence", JsonValue::MakeObject({{"RecurrenceType", x.RecurrenceType},
                                               {"Interval", x.Interval},
                                               {"DayOfWeekMask", x.DayOfWeekMask},
                                               {"DayOfMonth", x.DayOfMonth},
                                               {"MonthOfYear", x.MonthOfYear},
                                               {"Instance", x.Instance},
                                               {"PatternStartDate", DateTimeToJsonText(x.PatternStartDate)},
                                               {"End", EndText(x.End)},
                                               {"PatternEndDate", DateTimeToJsonText(x.PatternEndDate)},
                                               {"Occurrences", x.Occurrences}}));
  } else {
    // An explicit null says that the item does not recur; ItemFromJson treats it like an absent
    // field.
    j.Set("Recurrence", JsonValue());
  }

  JsonValue& exceptions = j.Set("Exceptions", JsonValue::MakeArray());
  for (const ExceptionRecord& e : r.Exceptions)
    exceptions.Push(JsonValue::MakeObject({{"OriginalDate", DateTimeToJsonText(e.OriginalDate)},
                                           {"Deleted", e.Deleted},
                                           {"Properties", PropsToJson(e.Props)}}));

  JsonValue& members = j.Set("Members", JsonValue::MakeArray());
  for (const MemberRecord& m : r.Members)
    members.Push(JsonValue::MakeObject(
        {{"Name", Utf8(m.Name)}, {"Address", Utf8(m.Address)}, {"AddressType", Utf8(m.AddressType)}}));
  return j;
}

// ---- item form: reading ---------------------------------------------------------------------------------
namespace {

// One object of the form being read, with the path that names it in messages.
class Reader {
 public:
  // Checks at once that the value is an object and that each of its members is in the list of
  // fields. A misspelled name therefore fails with its path instead of being silently dropped. The
  // reader keeps a pointer to v, not a copy, so v must outlive it.
  Reader(const JsonValue& v, std::string path, std::initializer_list<const char*> fields) : FPath(std::move(path)) {
    if (v.GetType() != JsonValue::Type::Object) Fail(FPath, std::string("expected an object, found ") + TypeText(v.GetType()));
    FObject = &v;
    for (const Member& m : v.AsObject()) {
      bool known = false;
      for (const char* f : fields) known = known || m.Key == f;
      if (!known) Fail(Sub(m.Key), "unknown field");
    }
  }

  [[noreturn]] static void Fail(const std::string& path, const std::string& what) {
    // An empty path means the top-level object, which messages call "item".
    throw JsonError((path.empty() ? std::string("item") : path) + ": " + what);
  }

  // Builds paths such as Attachments[2].Data; at the top level the key stands alone, without a
  // leading dot.
  std::string Sub(const std::string& key) const { return FPath.empty() ? key : FPath + "." + key; }
  const JsonValue* Find(const char* key) const { return FObject->Find(key); }

  // The field checked against the type wanted; nullptr when it is absent.
  const JsonValue* Typed(const char* key, JsonValue::Type type, const char* wanted) const {
    const JsonValue* v = Find(key);
    // A field present with null is not absent: it fails here as a wrong type. Recurrence may be
    // null because its caller uses Find and tests for that itself.
    if (v && v->GetType() != type) Fail(Sub(key), std::string("expected ") + wanted + ", found " + TypeText(v->GetType()));
    return v;
  }

  // This and the methods below leave out untouched when the field is absent, so the defaults
  // already in the record stay in force. A field of the wrong type throws.
  void Text(const char* key, std::string& out) const {
    if (const JsonValue* v = Typed(key, JsonValue::Type::String, "a string")) out = v->AsString();
  }
  void Text(const char* key, std::u16string& out) const {
    if (const JsonValue* v = Typed(key, JsonValue::Type::String, "a string")) out = Variant(v->AsString()).ToWide();
  }
  void Int(const char* key, int& out) const {
    if (const JsonValue* v = Typed(key, JsonValue::Type::Int, "an integer")) {
      // JSON integers are held in 64 bits while the record fields take 32, so the range is checked
      // before the cast could cut the value.
      if (v->AsInt() < INT32_MIN || v->AsInt() > INT32_MAX) Fail(Sub(key), "integer out of range");
      out = static_cast<int>(v->AsInt());
    }
  }
  void Bool(const char* key, bool& out) const {
    if (const JsonValue* v = Typed(key, JsonValue::Type::Bool, "true or false")) out = v->AsBool();
  }
  // A date text; False when the field is absent.
  bool Date(const char* key, double& out) const {
    const JsonValue* v = Typed(key, JsonValue::Type::String, "a date text");
    if (!v) return false;
    if (!JsonTextToDateTime(v->AsString(), out)) Fail(Sub(key), "\"" + v->AsString() + "\" is not a date (yyyy-mm-ddThh:nn:ss)");
    return true;
  }
  void Day(const char* key, int32_t& out) const {
    double d = 0;
    if (!Date(key, d)) return;
    // Recurrence bounds are stored as whole day numbers. "2024-05-01" and "2024-05-01T00:00:00"
    // pass, but a time such as 12:00 is refused rather than dropped.
    if (d != std::floor(d)) Fail(Sub(key), "a whole day was expected (no time of day)");
    out = static_cast<int32_t>(d);
  }
  // The items of an array field (none when it is absent).
  const JsonValue::Array* List(const char* key) const {
    const JsonValue* v = Typed(key, JsonValue::Type::Array, "an array");
    return v ? &v->AsArray() : nullptr;
  }

 private:
  std::string FPath;
  const JsonValue* FObject = nullptr;
};

std::string Indexed(const char* field, size_t i) { return std::string(field) + "[" + std::to_string(i) + "]"; }

// The one text member `tag` of a marked value ({"date": ...}, {"bytes": ...}); nullptr for anything else.
const std::string* TagText(const JsonValue& v, const char* tag) {
  // Exactly one member is required, so {"date": "...", "x": 1} does not count as a marked value.
  // The pointer returned refers into v.
  if (v.GetType() != JsonValue::Type::Object || v.AsObject().size() != 1) return nullptr;
  const Member& m = v.AsObject().front();
  if (m.Key != tag || m.Value.GetType() != JsonValue::Type::String) return nullptr;
  return &m.Value.AsString();
}

Variant DateProp(const JsonValue& v, const std::string& path) {
  const std::string* text = TagText(v, "date");
  if (!text) Reader::Fail(path, "expected a date as {\"date\": \"yyyy-mm-ddThh:nn:ss\"}");
  double d = 0;
  if (!JsonTextToDateTime(*text, d)) Reader::Fail(path, "\"" + *text + "\" is not a date (yyyy-mm-ddThh:nn:ss)");
  return Variant::Date(d);
}

// Integer properties are limited to 32 bits, and an Int outside that range is refused with its
// path.
Variant IntProp(const JsonValue& v, const std::string& path) {
  if (v.GetType() != JsonValue::Type::Int) Reader::Fail(path, std::string("expected an integer, found ") + TypeText(v.GetType()));
  if (v.AsInt() < INT32_MIN || v.AsInt() > INT32_MAX) Reader::Fail(path, "integer out of range");
  return Variant(static_cast<int>(v.AsInt()));
}

// A property the item's class knows: the value must have the property's kind.
Variant TypedProp(const PropDef& def, const JsonValue& v, const std::string& path) {
  auto expect = [&](JsonValue::Type t, const char* wanted) {
    if (v.GetType() != t) Reader::Fail(path, std::string("expected ") + wanted + ", found " + TypeText(v.GetType()));
  };
  switch (def.Kind) {
    case PropKind::Text: expect(JsonValue::Type::String, "a string"); return Variant(v.AsString());
    case PropKind::Int: return IntProp(v, path);
    case PropKind::Bool: expect(JsonValue::Type::Bool, "true or false"); return Variant(v.AsBool());
    case PropKind::Date: return DateProp(v, path);
    case PropKind::Double:
      // A whole number is accepted for a fractional property, since people naturally write 5 for
      // 5.0; AsDouble does the widening.
      if (!v.IsNumber()) Reader::Fail(path, std::string("expected a number, found ") + TypeText(v.GetType()));
      return Variant(v.AsDouble());
  }
  return Variant();
}

// A property the class does not know: its kind follows the JSON value.
Variant UntypedProp(const JsonValue& v, const std::string& path) {
  switch (v.GetType()) {
    case JsonValue::Type::String: return Variant(v.AsString());
    case JsonValue::Type::Int: return IntProp(v, path);
    case JsonValue::Type::Bool: return Variant(v.AsBool());
    case JsonValue::Type::Double: return Variant(v.AsDouble());
    case JsonValue::Type::Object: {
      // DateProp looks up the marker again and checks its text, so a bad date inside a correct
      // marker gets the specific message and not the general one below.
      if (TagText(v, "date")) return DateProp(v, path);
      if (const std::string* text = TagText(v, "bytes")) {
        std::string bytes;
        if (!Base64Decode(*text, bytes)) Reader::Fail(path, "the bytes are not valid Base64");
        return Variant::Bytes(std::move(bytes));
      }
      Reader::Fail(path, "expected {\"date\": ...} or {\"bytes\": ...}");
    }
    default: Reader::Fail(path, std::string("a property cannot be ") + TypeText(v.GetType()));
  }
}

// An absent field gives an empty map. Kind may be null, in which case no property is known and
// each value's kind follows from its JSON type.
PropMap PropsFromJson(const JsonValue* v, const ItemKind* kind, const std::string& path) {
  PropMap props;
  if (!v) return props;
  if (v->GetType() != JsonValue::Type::Object) Reader::Fail(path, std::string("expected an object, found ") + TypeText(v->GetType()));
  for (const Member& m : v->AsObject()) {
    const std::string sub = path + "." + m.Key;
    if (m.Key.empty()) Reader::Fail(path, "a property without a name");
    const PropDef* def = kind ? FindProp(*kind, m.Key) : nullptr;
    Variant value = def ? TypedProp(*def, m.Value, sub) : UntypedProp(m.Value, sub);
    // The parser already refuses identical names. This catches names that differ in letter case
    // alone, such as "Subject" and "subject", which the map treats as one key; without the check
    // the second value would be silently lost.
    if (!props.emplace(m.Key, std::move(value)).second) Reader::Fail(sub, "property given twice (names ignore letter case)");
  }
  return props;
}

bool HasRecipients(int cls) { return cls == olAppointment || cls == olTask || cls == olMail; }
bool CanRecur(int cls) { return cls == olAppointment || cls == olTask; }

}  // namespace

// Builds a record from its JSON form and throws JsonError, naming the field, at the first thing
// that does not fit. The order of the steps matters: Class decides the property kinds and which
// sections are allowed, and Recurrence must be settled before Exceptions. ItemToJson writes the
// same form.
ItemRecord ItemFromJson(const JsonValue& json) {
  Reader top(json, "",
             {"EntryID", "StoreID", "Folder", "Class", "MessageClass", "CreationTime", "LastModificationTime",
              "Properties", "Recipients", "Attachments", "Recurrence", "Exceptions", "Members"});
  // Fields the record does not take are still checked.
  std::string ignored;
  double ignoredDate = 0;
  top.Text("EntryID", ignored);
  top.Text("StoreID", ignored);
  top.Text("Folder", ignored);
  top.Date("CreationTime", ignoredDate);
  top.Date("LastModificationTime", ignoredDate);

  ItemRecord r;
  // Class is the one top-level field that must be present, because without it no property could be
  // checked against its definition.
  if (!top.Find("Class")) Reader::Fail("Class", "missing (the item's object class, e.g. 26 for an appointment)");
  top.Int("Class", r.Class);
  const ItemKind* kind = KindByClass(r.Class);
  if (!kind) Reader::Fail("Class", std::to_string(r.Class) + " is not the class of an item");
  // The kind's own message class is the default; a MessageClass field in the JSON replaces it.
  r.MessageClass = kind->MessageClass;
  top.Text("MessageClass", r.MessageClass);
  r.Props = PropsFromJson(top.Find("Properties"), kind, "Properties");

  // Fail throws, so control does not come back from refuse, and the code after each call can rely
  // on the section being allowed.
  auto refuse = [&](const char* field, const char* what) {
    Reader::Fail(field, std::string(kind->TypeName) + " has no " + what);
  };

  if (const JsonValue::Array* list = top.List("Recipients")) {
    // An empty list is accepted for any class, because ItemToJson writes all lists for all items.
    // The same rule holds for Exceptions and Members below.
    if (!list->empty() && !HasRecipients(r.Class)) refuse("Recipients", "recipients");
    for (size_t i = 0; i < list->size(); ++i) {
      Reader x((*list)[i], Indexed("Recipients", i), {"Name", "Address", "Type", "MeetingResponseStatus", "Resolved"});
      RecipientRecord rec;
      x.Text("Name", rec.Name);
      x.Text("Address", rec.Address);
      x.Int("Type", rec.Type);
      x.Int("MeetingResponseStatus", rec.MeetingResponseStatus);
      x.Bool("Resolved", rec.Resolved);
      r.Recipients.push_back(std::move(rec));
    }
  }

  if (const JsonValue::Array* list = top.List("Attachments")) {
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string path = Indexed("Attachments", i);
      Reader x((*list)[i], path,
               {"Type", "FileName", "DisplayName", "PathName", "Position", "Data", "EmbeddedClass",
                "EmbeddedMessageClass", "EmbeddedEntryID", "EmbeddedProperties"});
      AttachmentRecord a;
      x.Int("Type", a.Type);
      // The check runs on the record's value, so it also covers the default that remains when Type
      // is absent.
      if (a.Type != olByValue && a.Type != olByReference && a.Type != olEmbeddeditem && a.Type != olOLE)
        Reader::Fail(x.Sub("Type"), std::to_string(a.Type) + " is not an attachment type (1, 4, 5 or 6)");
      x.Text("FileName", a.FileName);
      x.Text("DisplayName", a.DisplayName);
      x.Text("PathName", a.PathName);
      x.Int("Position", a.Position);
      std::string data;
      x.Text("Data", data);
      // Without a Data field the text is empty, which decodes to no bytes, so an attachment
      // without content passes.
      if (!Base64Decode(data, a.Data)) Reader::Fail(x.Sub("Data"), "not valid Base64");
      x.Int("EmbeddedClass", a.EmbeddedClass);
      x.Text("EmbeddedMessageClass", a.EmbeddedMessageClass);
      x.Text("EmbeddedEntryID", a.EmbeddedEntryID);
      // EmbeddedClass must have been read by now, since it selects the definitions for these
      // properties. If it names no known item class, the kind is null and the values are taken by
      // their JSON type.
      a.EmbeddedProps = PropsFromJson(x.Find("EmbeddedProperties"), KindByClass(a.EmbeddedClass), x.Sub("EmbeddedProperties"));
      r.Attachments.push_back(std::move(a));
    }
  }

  const JsonValue* rec = top.Find("Recurrence");
  if (rec && !rec->IsNull()) {
    if (!CanRecur(r.Class)) refuse("Recurrence", "recurrence");
    Reader x(*rec, "Recurrence",
             {"RecurrenceType", "Interval", "DayOfWeekMask", "DayOfMonth", "MonthOfYear", "Instance",
              "PatternStartDate", "End", "PatternEndDate", "Occurrences"});
    RecurrenceRule& rule = r.Rule;
    x.Int("RecurrenceType", rule.RecurrenceType);
    x.Int("Interval", rule.Interval);
    x.Int("DayOfWeekMask", rule.DayOfWeekMask);
    x.Int("DayOfMonth", rule.DayOfMonth);
    x.Int("MonthOfYear", rule.MonthOfYear);
    x.Int("Instance", rule.Instance);
    x.Day("PatternStartDate", rule.PatternStartDate);
    // A rule without an End field is read as having no end, whatever the record's default may be.
    std::string end = "none";
    x.Text("End", end);
    if (end == "none")
      rule.End = RecurrenceEnd::None;
    else if (end == "date")
      rule.End = RecurrenceEnd::ByDate;
    else if (end == "count")
      rule.End = RecurrenceEnd::ByCount;
    else
      Reader::Fail("Recurrence.End", "\"" + end + "\" is not \"none\", \"date\" or \"count\"");
    x.Day("PatternEndDate", rule.PatternEndDate);
    x.Int("Occurrences", rule.Occurrences);
    // The fields have been checked one at a time so far; whether they fit together is asked here,
    // once the whole rule is filled in. A non-empty text describes the problem and is reported
    // under Recurrence.
    std::string fault = CheckRecurrenceRule(rule);
    if (!fault.empty()) Reader::Fail("Recurrence", fault);
    // Set after the rule has passed, since the Exceptions section relies on this flag to mean that
    // a checked rule exists.
    r.Recurring = true;
  }

  if (const JsonValue::Array* list = top.List("Exceptions")) {
    if (!list->empty() && r.Class != olAppointment) refuse("Exceptions", "exceptions");
    if (!list->empty() && !r.Recurring) Reader::Fail("Exceptions", "exceptions need a recurrence");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string path = Indexed("Exceptions", i);
      Reader x((*list)[i], path, {"OriginalDate", "Deleted", "Properties"});
      ExceptionRecord e;
      // The date is what ties an exception to its occurrence, so unlike the other fields it has no
      // default.
      if (!x.Date("OriginalDate", e.OriginalDate)) Reader::Fail(x.Sub("OriginalDate"), "missing");
      // Dates are compared with a tolerance of half a second, written as a fraction of a day,
      // because equal times may differ in their last bits as doubles. 10:00:00.000 and
      // 10:00:00.400 count as the same occurrence; one second apart counts as two.
      for (const ExceptionRecord& other : r.Exceptions)
        if (std::fabs(other.OriginalDate - e.OriginalDate) < 0.5 / 86400.0)
          Reader::Fail(x.Sub("OriginalDate"), "two exceptions of the same occurrence");
      x.Bool("Deleted", e.Deleted);
      // Uses the series' own kind, so an exception's properties are checked against the same
      // definitions as the item's.
      e.Props = PropsFromJson(x.Find("Properties"), kind, x.Sub("Properties"));
      r.Exceptions.push_back(std::move(e));
    }
    // The store keeps a series' exceptions in the order of their dates.
    std::stable_sort(r.Exceptions.begin(), r.Exceptions.end(),
                     [](const ExceptionRecord& a, const ExceptionRecord& b) { return a.OriginalDate < b.OriginalDate; });
  }

  if (const JsonValue::Array* list = top.List("Members")) {
    if (!list->empty() && r.Class != olDistributionList) refuse("Members", "members");
    for (size_t i = 0; i < list->size(); ++i) {
      Reader x((*list)[i], Indexed("Members", i), {"Name", "Address", "AddressType"});
      MemberRecord m;
      x.Text("Name", m.Name);
      x.Text("Address", m.Address);
      x.Text("AddressType", m.AddressType);
      r.Members.push_back(std::move(m));
    }
  }
  return r;
}

}  // namespace qz::platform::outlook
