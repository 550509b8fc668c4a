// The MAPITable of the safe-item library: a folder's items, set through its
// Item property as an Outlook Items collection, read with a small SQL query
// that is evaluated here over the item records (no text of it reaches SQLite):
//
//   query   := Select col { ',' col } From Folder [ Where cond ]
//   cond    := and { Or and }
//   and     := primary { And primary }
//   primary := '(' cond ')'
//            | col ( '=' | '<>' ) literal
//            | col Is [ Not ] Null
//            | col Like 'pattern'
//   literal := 'text' (a quote inside is doubled) | [ '-' ] digits
//
// Keywords and column names are read in any letter case. A column is an item
// property (EntryID, MessageClass, or a property of any item class); an item
// whose class lacks it, a text that is unset or empty and the date "none"
// (4501-01-01) are Null, and Null satisfies only Is Null. Texts compare
// exactly with = and <>; Like ignores letter case, '%' matches any run of
// characters and '_' one character. A date column compares with a text
// 'YYYY-MM-DD HH:MM:SS' (or 'YYYY-MM-DD') to the second; a number column,
// and a Boolean one as 1 or 0, with an integer. The selected rows keep the
// store's item order.

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/outlook/OutlookObjects.h"
#include "platform/outlook/SafeItems.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz::platform::outlook {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

[[noreturn]] void Refuse(const std::string& text) { throw ComError(E_INVALIDARG, text); }

// ---- columns -------------------------------------------------------------------------------------
struct Column {
  std::string Name;  // as the object model spells it
  PropKind Kind;
};

// Every column a query may name, by lower-case name: the stored properties
// of every item class and what the object model computes or keeps beside them.
const std::map<std::string, Column>& Columns() {
  static const auto* columns = [] {
    auto* m = new std::map<std::string, Column>;  // built once, never destroyed
    auto add = [m](const std::string& name, PropKind kind) { m->emplace(LowerCase(name), Column{name, kind}); };
    add("EntryID", PropKind::Text);
    add("MessageClass", PropKind::Text);
    add("CreationTime", PropKind::Date);
    add("LastModificationTime", PropKind::Date);
    for (const ItemKind* k : AllKinds())
      for (const PropDef& p : k->Props) add(p.Name, p.Kind);
    add("Duration", PropKind::Int);
    for (const char* n : {"FullName", "HomeAddress", "BusinessAddress", "OtherAddress", "MailingAddress", "DLName"})
      add(n, PropKind::Text);
    return m;
  }();
  return *columns;
}

const char* KindName(PropKind k) {
  switch (k) {
    case PropKind::Text: return "a text";
    case PropKind::Int: return "a number";
    case PropKind::Bool: return "a Boolean";
    case PropKind::Date: return "a date";
    case PropKind::Double: return "a number";
  }
  return "a value";
}

// ---- values --------------------------------------------------------------------------------------
// A date and time as whole seconds (TDateTime keeps the sign on the day only).
int64_t ToSeconds(double dt) {
  const double day = std::trunc(dt);
  return static_cast<int64_t>(day) * 86400 + std::llround(std::fabs(dt - day) * 86400.0);
}

bool IsNullValue(const Variant& v) {
  switch (v.Type()) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR: return v.ToWide().empty();
    case VT_DATE: return v.ToDate() >= kNoDate;
    default: return false;
  }
}

// A column's value on an item as the recordset shows it: Null for what
// counts as Null, texts as wide texts, whole numbers as 32-bit integers.
Variant ColumnValue(OutlookItem& item, const Column& c) {
  Variant v;
  if (c.Name == "EntryID") {
    v = Variant(item.EntryID());
  } else if (c.Name == "MessageClass") {
    v = Variant(item.Record().MessageClass);
  } else if (c.Name == "CreationTime") {
    v = Variant::Date(item.Record().CreationTime);
  } else if (c.Name == "LastModificationTime") {
    v = Variant::Date(item.Record().LastModificationTime);
  } else {
    try {
      v = item.GetProp(c.Name);
    } catch (const ComError& e) {
      if (e.Code != DISP_E_UNKNOWNNAME) throw;
      return Variant::Null();  // the item's class has no such property
    }
  }
  if (IsNullValue(v)) return Variant::Null();
  if (v.Type() == VT_I8 || v.Type() == VT_I2 || v.Type() == VT_UI1) return Variant(v.ToInt());
  return v;
}

// ---- case folding and Like -----------------------------------------------------------------------
// Letter case folded for the scripts names are usually written in (Latin,
// Greek, Cyrillic).
char32_t Fold(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Code points of a UTF-16 text (so '_' stands for one character, also
// outside the basic plane), case folded.
std::u32string Folded(const std::u16string& s) {
  std::u32string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    r += Fold(c);
  }
  return r;
}

// '%' any run, '_' one character; both sides already folded. Each '%' is
// tried at one position at a time, the last one moving on first.
bool LikeMatch(const std::u32string& s, const std::u32string& p) {
  size_t i = 0, j = 0, star = std::u32string::npos, mark = 0;
  while (i < s.size()) {
    if (j < p.size() && p[j] == U'%') {
      star = j++;
      mark = i;
    } else if (j < p.size() && (p[j] == U'_' || p[j] == s[i])) {
      ++i;
      ++j;
    } else if (star != std::u32string::npos) {
      j = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (j < p.size() && p[j] == U'%') ++j;
  return j == p.size();
}

// ---- tokens --------------------------------------------------------------------------------------
enum class Tok { End, Word, Text, Number, LParen, RParen, Comma, Eq, Ne, Minus };

struct Token {
  Tok Type = Tok::End;
  std::u16string Text;  // a word or number as written; a string's content
  size_t Pos = 0;       // 1-based character position
};

std::string Quoted(const std::u16string& s) { return "'" + WideToUtf8(s) + "'"; }
std::string At(size_t pos) { return " at position " + std::to_string(pos); }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::vector<Token> Tokenize(const std::u16string& sql) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char16_t c = sql[i];
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      ++i;
      continue;
    }
    Token t;
    t.Pos = i + 1;
    if (IsLetter(c)) {
      size_t b = i;
      while (i < n && (IsLetter(sql[i]) || IsDigit(sql[i]))) ++i;
      t.Type = Tok::Word;
      t.Text = sql.substr(b, i - b);
    } else if (IsDigit(c)) {
      size_t b = i;
      while (i < n && IsDigit(sql[i])) ++i;
      if (i < n && (sql[i] == u'.' || IsLetter(sql[i]))) {
        while (i < n && (sql[i] == u'.' || IsLetter(sql[i]) || IsDigit(sql[i]))) ++i;
        Refuse("Only whole numbers can be compared: " + Quoted(sql.substr(b, i - b)) + At(t.Pos));
      }
      t.Type = Tok::Number;
      t.Text = sql.substr(b, i - b);
    } else if (c == u'\'') {
      ++i;
      for (;;) {
        if (i >= n) Refuse("Unterminated string" + At(t.Pos));
        if (sql[i] == u'\'') {
          if (i + 1 < n && sql[i + 1] == u'\'') {
            t.Text += u'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.Text += sql[i++];
      }
      t.Type = Tok::Text;
    } else if (c == u'<' && i + 1 < n && sql[i + 1] == u'>') {
      t.Type = Tok::Ne;
      i += 2;
    } else if (c == u'=' || c == u'(' || c == u')' || c == u',' || c == u'-') {
      t.Type = c == u'='   ? Tok::Eq
               : c == u'(' ? Tok::LParen
               : c == u')' ? Tok::RParen
               : c == u',' ? Tok::Comma
                           : Tok::Minus;
      ++i;
    } else {
      size_t b = i;
      while (i < n && !IsLetter(sql[i]) && !IsDigit(sql[i]) && sql[i] != u' ' && sql[i] != u'\'' && sql[i] != u'(' &&
             sql[i] != u')')
        ++i;
      Refuse("Unsupported symbol " + Quoted(sql.substr(b, i - b)) + At(t.Pos));
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.Pos = n + 1;
  out.push_back(end);
  return out;
}

// ---- conditions ----------------------------------------------------------------------------------
struct Node {
  enum class Op { And, Or, Eq, Ne, IsNull, NotNull, Like } Kind = Op::Eq;
  std::unique_ptr<Node> Left, Right;  // And, Or
  const Column* Col = nullptr;        // the comparisons
  std::u16string Text;                // a text literal (Eq, Ne) or the Like pattern
  std::u32string Pattern;             // Like: folded
  int64_t Number = 0;                 // a number literal, or a date literal's seconds
};

struct Query {
  std::vector<const Column*> Select;
  std::unique_ptr<Node> Where;  // nullptr: every item
};

// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" as whole seconds; False for any other text.
bool ParseDateLiteral(const std::u16string& w, int64_t& seconds) {
  const std::string s = WideToUtf8(w);
  auto digits = [&](size_t at, size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (size_t k = at; k < at + count; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (s.size() != 10 && s.size() != 19) return false;
  if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d)) return false;
  if (s.size() == 19 &&
      (s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)))
    return false;
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(y, mo, d, date) || !TryEncodeTime(h, mi, se, 0, time)) return false;
  seconds = ToSeconds(date >= 0 ? date + time : date - time);
  return true;
}

class Parser {
 public:
  explicit Parser(const std::u16string& sql) : FTokens(Tokenize(sql)) {}

  Query Parse() {
    Query q;
    Keyword("Select");
    do q.Select.push_back(ColumnName());
    while (Accept(Tok::Comma));
    Keyword("From");
    const Token& source = Next();
    if (source.Type != Tok::Word || LowerCase(WideToUtf8(source.Text)) != "folder")
      Refuse("A query reads From Folder, not " + Describe(source) + At(source.Pos));
    if (IsKeyword(Peek(), "Where")) {
      Next();
      q.Where = Condition(0);
    }
    if (Peek().Type != Tok::End) Refuse("Unexpected " + Describe(Peek()) + At(Peek().Pos));
    return q;
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxComparisons = 1000;  // keeps the condition tree shallow enough to walk

  const Token& Peek() const { return FTokens[FPos]; }
  const Token& Next() {
    const Token& t = FTokens[FPos];
    if (t.Type != Tok::End) ++FPos;
    return t;
  }
  bool Accept(Tok type) {
    if (Peek().Type != type) return false;
    Next();
    return true;
  }
  static bool IsKeyword(const Token& t, const char* word) {
    return t.Type == Tok::Word && LowerCase(WideToUtf8(t.Text)) == LowerCase(word);
  }
  static std::string Describe(const Token& t) {
    switch (t.Type) {
      case Tok::End: return "end of the query";
      case Tok::Text: return "string " + Quoted(t.Text);
      case Tok::LParen: return "'('";
      case Tok::RParen: return "')'";
      case Tok::Comma: return "','";
      case Tok::Eq: return "'='";
      case Tok::Ne: return "'<>'";
      case Tok::Minus: return "'-'";
      default: return Quoted(t.Text);
    }
  }
  void Keyword(const char* word) {
    const Token& t = Next();
    if (!IsKeyword(t, word)) Refuse(std::string("Expected ") + word + " but found " + Describe(t) + At(t.Pos));
  }
  const Column* ColumnName() {
    const Token& t = Next();
    if (t.Type != Tok::Word) Refuse("Expected a column name but found " + Describe(t) + At(t.Pos));
    for (const char* reserved : {"Select", "From", "Where", "And", "Or", "Is", "Not", "Null", "Like"})
      if (IsKeyword(t, reserved)) Refuse("Expected a column name but found " + Describe(t) + At(t.Pos));
    auto it = Columns().find(LowerCase(WideToUtf8(t.Text)));
    if (it == Columns().end()) Refuse("Unknown column " + Quoted(t.Text) + At(t.Pos));
    return &it->second;
  }

  std::unique_ptr<Node> Condition(int depth) {
    std::unique_ptr<Node> left = Conjunction(depth);
    while (IsKeyword(Peek(), "Or")) {
      Next();
      left = Join(Node::Op::Or, std::move(left), Conjunction(depth));
    }
    return left;
  }
  std::unique_ptr<Node> Conjunction(int depth) {
    std::unique_ptr<Node> left = Primary(depth);
    while (IsKeyword(Peek(), "And")) {
      Next();
      left = Join(Node::Op::And, std::move(left), Primary(depth));
    }
    return left;
  }
  static std::unique_ptr<Node> Join(Node::Op op, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = std::make_unique<Node>();
    n->Kind = op;
    n->Left = std::move(l);
    n->Right = std::move(r);
    return n;
  }

  std::unique_ptr<Node> Primary(int depth) {
    const Token& open = Peek();
    if (open.Type == Tok::LParen) {
      if (depth >= kMaxDepth) Refuse("Conditions are nested too deeply" + At(open.Pos));
      Next();
      std::unique_ptr<Node> inner = Condition(depth + 1);
      const Token& close = Next();
      if (close.Type != Tok::RParen) Refuse("Expected ')' but found " + Describe(close) + At(close.Pos));
      return inner;
    }
    if (IsKeyword(open, "Not")) Refuse("Not is not supported" + At(open.Pos));
    if (++FComparisons > kMaxComparisons) Refuse("The condition has too many comparisons" + At(open.Pos));
    auto n = std::make_unique<Node>();
    n->Col = ColumnName();
    const Token& op = Next();
    if (op.Type == Tok::Eq || op.Type == Tok::Ne) {
      n->Kind = op.Type == Tok::Eq ? Node::Op::Eq : Node::Op::Ne;
      Literal(*n);
    } else if (IsKeyword(op, "Is")) {
      n->Kind = Node::Op::IsNull;
      if (IsKeyword(Peek(), "Not")) {
        Next();
        n->Kind = Node::Op::NotNull;
      }
      const Token& null = Next();
      if (!IsKeyword(null, "Null")) Refuse("Expected Null but found " + Describe(null) + At(null.Pos));
    } else if (IsKeyword(op, "Like")) {
      n->Kind = Node::Op::Like;
      const Token& p = Next();
      if (p.Type != Tok::Text) Refuse("Like takes a string pattern, not " + Describe(p) + At(p.Pos));
      if (n->Col->Kind != PropKind::Text)
        Refuse("Like compares texts, and " + n->Col->Name + " is " + KindName(n->Col->Kind) + At(op.Pos));
      n->Text = p.Text;
      n->Pattern = Folded(p.Text);
    } else {
      Refuse("Expected =, <>, Is or Like but found " + Describe(op) + At(op.Pos));
    }
    return n;
  }

  // The literal of = or <>, checked against the column's kind.
  void Literal(Node& n) {
    const Token& t = Next();
    const Column& c = *n.Col;
    if (t.Type == Tok::Text) {
      if (c.Kind == PropKind::Text) {
        n.Text = t.Text;
      } else if (c.Kind == PropKind::Date) {
        if (!ParseDateLiteral(t.Text, n.Number))
          Refuse(c.Name + " is a date; " + Quoted(t.Text) + " is not 'YYYY-MM-DD HH:MM:SS'" + At(t.Pos));
      } else {
        Refuse(c.Name + " is " + KindName(c.Kind) + " and cannot equal the string " + Quoted(t.Text) + At(t.Pos));
      }
      return;
    }
    bool negative = false;
    const Token* num = &t;
    if (t.Type == Tok::Minus) {
      negative = true;
      num = &Next();
    }
    if (num->Type == Tok::Number) {
      if (c.Kind != PropKind::Int && c.Kind != PropKind::Bool && c.Kind != PropKind::Double)
        Refuse(c.Name + " is " + KindName(c.Kind) + " and cannot equal the number " + Quoted(num->Text) + At(num->Pos));
      if (num->Text.size() > 18) Refuse("The number " + Quoted(num->Text) + " is too large" + At(num->Pos));
      int64_t v = 0;
      for (char16_t d : num->Text) v = v * 10 + (d - u'0');
      n.Number = negative ? -v : v;
      return;
    }
    if (IsKeyword(*num, "True") || IsKeyword(*num, "False"))
      Refuse("Boolean literals are not supported: " + Quoted(num->Text) + At(num->Pos));
    Refuse("Expected a string or a whole number but found " + Describe(*num) + At(num->Pos));
  }

  std::vector<Token> FTokens;
  size_t FPos = 0;
  int FComparisons = 0;
};

// ---- evaluation ----------------------------------------------------------------------------------
// One item of the folder with the column values asked for so far.
class Row {
 public:
  explicit Row(ComPtr<OutlookItem> item) : FItem(std::move(item)) {}
  const Variant& Value(const Column& c) {
    auto it = FValues.find(&c);
    if (it == FValues.end()) it = FValues.emplace(&c, ColumnValue(*FItem, c)).first;
    return it->second;
  }

 private:
  ComPtr<OutlookItem> FItem;
  std::map<const Column*, Variant> FValues;
};

// Whether a non-Null value equals a comparison's literal.
bool Equals(const Node& n, const Variant& v) {
  switch (n.Col->Kind) {
    case PropKind::Text: return v.IsText() && v.ToWide() == n.Text;
    case PropKind::Date: return v.Type() == VT_DATE && ToSeconds(v.ToDate()) == n.Number;
    case PropKind::Bool: return v.Type() == VT_BOOL && (v.ToBool() ? 1 : 0) == n.Number;
    case PropKind::Int: return v.Type() == VT_I4 && v.ToInt() == n.Number;
    case PropKind::Double: return v.Type() == VT_R8 && v.ToDouble() == static_cast<double>(n.Number);
  }
  return false;
}

// Null satisfies Is Null alone: with no Not in the language, treating an
// unknown comparison as false selects what three-valued logic selects.
bool Matches(const Node& n, Row& row) {
  switch (n.Kind) {
    case Node::Op::And: return Matches(*n.Left, row) && Matches(*n.Right, row);
    case Node::Op::Or: return Matches(*n.Left, row) || Matches(*n.Right, row);
    default: break;
  }
  const Variant& v = row.Value(*n.Col);
  const bool null = v.IsNull();
  switch (n.Kind) {
    case Node::Op::IsNull: return null;
    case Node::Op::NotNull: return !null;
    case Node::Op::Eq: return !null && Equals(n, v);
    case Node::Op::Ne: return !null && !Equals(n, v);
    case Node::Op::Like: return !null && v.IsText() && LikeMatch(Folded(v.ToWide()), n.Pattern);
    default: return false;
  }
}

// ---- recordset -----------------------------------------------------------------------------------
struct ResultSet {
  std::vector<std::string> Names;          // the selected columns, as the model spells them
  std::vector<std::vector<Variant>> Rows;  // one value per name
};

class Recordset;

class Field final : public DispatchObject {
 public:
  Field(ComPtr<Recordset> owner, size_t column);
  std::string TypeName() const override { return "Field"; }

 protected:
  const DispatchTable& Table() const override {
    using P = Field;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("Value", &P::GetValue).Prop<P>("Name", &P::GetName);
      return t;
    }();
    return table;
  }

 private:
  Variant GetValue();
  Variant GetName();

  ComPtr<Recordset> FOwner;
  size_t FColumn;
};

// The rows a query selected, read once when it ran, with a cursor on the
// current row. A field reads the row the cursor is on when asked.
class Recordset final : public DispatchObject {
 public:
  explicit Recordset(ResultSet rows) : FSet(std::move(rows)) {}
  std::string TypeName() const override { return "Recordset"; }

  // The current row's value of a column; E_FAIL past the last row.
  Variant Value(size_t column) const {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FRow >= FSet.Rows.size()) throw ComError(E_FAIL, "There is no current record.");
    return FSet.Rows[FRow][column];
  }
  const std::string& Name(size_t column) const { return FSet.Names[column]; }

 protected:
  const DispatchTable& Table() const override {
    using P = Recordset;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("EOF", &P::GetEOF)
          .Prop<P>("RecordCount", &P::GetRecordCount)
          .IndexedProp<P>("Fields", &P::GetFields)
          .Method<P>("MoveNext", &P::MoveNext);
      return t;
    }();
    return table;
  }

 private:
  Variant GetEOF() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FRow >= FSet.Rows.size();
  }
  Variant GetRecordCount() { return static_cast<int>(FSet.Rows.size()); }
  Variant GetFields(CallArgs& a) {
    const std::string name = LowerCase(a[0].ToUTF8());
    for (size_t i = 0; i < FSet.Names.size(); ++i)
      if (LowerCase(FSet.Names[i]) == name)
        return Variant(ComPtr<IDispatch>::Adopt(new Field(ComPtr<Recordset>(this), i)));
    Refuse("The query did not select " + a[0].ToUTF8() + ".");
  }
  Variant MoveNext(CallArgs&) {
    std::lock_guard<std::mutex> lock(FMutex);
    if (FRow >= FSet.Rows.size()) throw ComError(E_FAIL, "There is no current record.");
    ++FRow;
    return Variant();
  }

  const ResultSet FSet;
  mutable std::mutex FMutex;
  size_t FRow = 0;
};

Field::Field(ComPtr<Recordset> owner, size_t column) : FOwner(std::move(owner)), FColumn(column) {}
Variant Field::GetValue() { return FOwner->Value(FColumn); }
Variant Field::GetName() { return Variant(FOwner->Name(FColumn)); }

// ---- MAPITable -----------------------------------------------------------------------------------
class MapiTable final : public DispatchObject {
 public:
  std::string TypeName() const override { return "MAPITable"; }

 protected:
  const DispatchTable& Table() const override {
    using P = MapiTable;
    static const DispatchTable table = [] {
      DispatchTable t;
      t.Prop<P>("Item", &P::GetItem, &P::SetItem).Method<P>("ExecSQL", &P::ExecSQL);
      return t;
    }();
    return table;
  }

 private:
  Variant GetItem() {
    std::lock_guard<std::mutex> lock(FMutex);
    return Variant(FItems);
  }
  // An Outlook Items collection; the table reads its folder (the Parent).
  void SetItem(const Variant& v) {
    ComPtr<IDispatch> items = v.IsObject() ? v.ToDispatch() : ComPtr<IDispatch>();
    if (!items || !QueryAs<IUnknown>(items.Get(), IID_Items))
      throw ComError(E_INVALIDARG, "The value is not an Outlook Items collection.");
    Variant folder = OleGet(items.Get(), "Parent");
    std::string storeId = folder.Get("StoreID").ToUTF8();
    std::string entryId = folder.Get("EntryID").ToUTF8();
    std::lock_guard<std::mutex> lock(FMutex);
    FItems = std::move(items);
    FStoreId = std::move(storeId);
    FFolderId = std::move(entryId);
  }

  Variant ExecSQL(CallArgs& a) {
    Query q = Parser(a[0].ToWide()).Parse();
    std::string storeId, folderId;
    {
      std::lock_guard<std::mutex> lock(FMutex);
      if (!FItems) throw ComError(E_FAIL, "The table has no items: set Item first.");
      storeId = FStoreId;
      folderId = FFolderId;
    }
    ResultSet set;
    for (const Column* c : q.Select) set.Names.push_back(c->Name);
    Model& m = Model::Instance();
    Lock lock(m.Lock());
    StoreFile& s = StoreOrFail(storeId);
    uint32_t folder = 0;
    if (!s.ParseEntryID(folderId, folder) || !s.Folder(folder))
      throw ComError(MAPI_E_NOT_FOUND, "The folder of the table no longer exists.");
    for (uint32_t number : s.ItemsIn(folder)) {
      ItemRecord r;
      if (!s.LoadItem(number, r)) continue;
      const ItemKind* kind = KindByClass(r.Class);
      if (!kind) kind = KindByClass(olMail);
      Row row(ComPtr<OutlookItem>::Adopt(new OutlookItem(s.StoreID(), std::move(r), *kind)));
      if (q.Where && !Matches(*q.Where, row)) continue;
      std::vector<Variant> values;
      for (const Column* c : q.Select) values.push_back(row.Value(*c));
      set.Rows.push_back(std::move(values));
    }
    return Variant(ComPtr<IDispatch>::Adopt(new Recordset(std::move(set))));
  }

  std::mutex FMutex;
  ComPtr<IDispatch> FItems;
  std::string FStoreId;
  std::string FFolderId;
};

}  // namespace

ComPtr<IDispatch> NewMAPITable() { return ComPtr<IDispatch>::Adopt(new MapiTable); }

}  // namespace qz::platform::outlook
