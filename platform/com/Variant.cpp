/*
 * Stores a type tag beside a matching std::variant alternative and converts between the two worlds
 * of numbers, dates, texts and interfaces. Each conversion first follows by-reference values to
 * the end, switches on the tag found there, and either returns a value or throws EOleException
 * through Mismatch or Overflow. The tag decides which alternative std::get asks for, so the two
 * must be set together. Texts go through UTF-8 and the strict parsers at the top, which accept a
 * text only as a whole. Get, Put and Call turn the value into a dispatch interface and pass it to
 * the late-binding functions.
 */
#include "platform/com/Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/win/CodePage.h"

namespace qz::platform {

namespace {

// Being noreturn, this and Overflow can end a switch branch in the conversions without a return
// value after them.
[[noreturn]] void Mismatch(VARTYPE from, const char* to) {
  throw EOleException("Could not convert variant of type (" + VarTypeName(from) + ") into type (" + to + ")",
                      DISP_E_TYPEMISMATCH);
}

[[noreturn]] void Overflow(VARTYPE from, const char* to) {
  throw EOleException("Overflow while converting variant of type (" + VarTypeName(from) + ") into type (" + to + ")",
                      DISP_E_OVERFLOW);
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded, so the result does not depend on the C locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A whole text read as a decimal number (sign, digits, point, exponent);
// False when anything but blanks is left over. strtod alone would also take
// hexadecimal ("0x10"), "inf" and "nan", which are no numbers here.
bool ParseNumber(const std::string& text, double& out) {
  std::string t = Trim(text);
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The end check refuses texts that pass the character filter but are no single number: "1-2"
  // stops after the 1. "1e999" fails on ERANGE.
  if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// "yyyy-mm-dd", "yyyy-mm-dd hh:nn" or "yyyy-mm-dd hh:nn:ss" (also with "T").
bool ParseDateText(const std::string& text, double& out) {
  std::string t = Trim(text);
  int y = 0, m = 0, d = 0, hh = 0, nn = 0, ss = 0;
  int used = 0;
  // %n stores the characters read so far and is not counted in the result, hence 3. For
  // "2024-03-05" used becomes 10.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &m, &d, &used) != 3) return false;
  if (static_cast<size_t>(used) < t.size()) {
    char sep = t[used];
    if (sep != ' ' && sep != 'T') return false;
    int used2 = 0;
    // used2 is set after the minutes and set again if seconds follow. "2024-03-05 12:30" gives n =
    // 2 and used2 = 5, and 10 + 1 + 5 is the full length of 16. A trailing colon, as in "12:30:",
    // leaves used2 at 5 and fails the length test.
    int n = std::sscanf(t.c_str() + used + 1, "%2d:%2d%n:%2d%n", &hh, &nn, &used2, &ss, &used2);
    if (n < 2 || static_cast<size_t>(used + 1 + used2) != t.size()) return false;
  }
  TDateTime date = 0, time = 0;
  if (!TryEncodeDate(y, m, d, date) || !TryEncodeTime(hh, nn, ss, 0, time)) return false;
  // In a date before day 0 the fraction still counts the time forward but is taken from the
  // magnitude: day -2 at 06:00 is -2.25, not -1.75.
  out = date >= 0 ? date + time : date - time;
  return true;
}

std::string NumberText(double v) {
  char buf[64];
  // Fifteen digits keep 0.1 as "0.1". If reading them back gives another double, as with 0.1 +
  // 0.2, seventeen digits are used, which identify the double exactly.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  double back = std::strtod(buf, nullptr);
  if (back != v) std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string DateText(double v) {
  int y = 0, m = 0, d = 0, hh = 0, nn = 0, ss = 0, ms = 0;
  DecodeDate(v, y, m, d);
  DecodeTime(v, hh, nn, ss, ms);
  char buf[64];
  // Milliseconds are not printed, so a time less than a second after midnight shows as the date
  // alone.
  if (hh == 0 && nn == 0 && ss == 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, nn, ss);
  return buf;
}

// A whole text of decimal digits (with an optional sign) read exactly as a
// 64-bit integer, so that values beyond a double's 53 bits keep every digit.
// False when the text has another form; an overflow for too many digits.
bool ParseInteger(const std::string& text, int64_t& out, VARTYPE from, const char* to) {
  std::string t = Trim(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // A lone sign or a blank text has no digits and is no integer.
  if (i == t.size()) return false;
  for (size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return false;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  // Too many digits end here with an overflow instead of returning false, so the caller does not
  // retry them as a double. "9223372036854775808" is one above the limit and raises.
  if (errno == ERANGE) Overflow(from, to);
  out = static_cast<int64_t>(v);
  return true;
}

int64_t RoundToInt64(double v, VARTYPE from, const char* to) {
  double r = std::nearbyint(v);  // the default rounding mode: halves to even
  // The upper bound is exclusive because 2^63 is exact as a double but does not fit in int64_t.
  // The negated test also catches NaN, for which both comparisons are false.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) Overflow(from, to);
  return static_cast<int64_t>(r);
}

}  // namespace

std::string VarTypeName(VARTYPE vt) {
  // The flags are stripped before the switch, which knows only base types: VT_ARRAY | VT_UI1
  // becomes "Array Byte", and a by-reference Variant is named just "Variant".
  if (vt & VT_BYREF) return VarTypeName(static_cast<VARTYPE>(vt & ~VT_BYREF));
  if (vt & VT_ARRAY) return "Array " + VarTypeName(static_cast<VARTYPE>(vt & ~VT_ARRAY));
  switch (vt) {
    case VT_EMPTY: return "Empty";
    case VT_NULL: return "Null";
    case VT_I2: return "Smallint";
    case VT_I4: return "Integer";
    case VT_R8: return "Double";
    case VT_DATE: return "Date";
    case VT_BSTR: return "OleStr";
    case VT_DISPATCH: return "Dispatch";
    case VT_ERROR: return "Error";
    case VT_BOOL: return "Boolean";
    case VT_VARIANT: return "Variant";
    case VT_UNKNOWN: return "Unknown";
    case VT_UI1: return "Byte";
    case VT_I8: return "Int64";
    default: return "Unknown";
  }
}

Variant::Variant(const char* utf8) : Variant(std::string(utf8)) {}
Variant::Variant(const std::string& utf8) : FType(VT_BSTR), FValue(Utf8ToWide(utf8)) {}

// Dispatch and unknown values share the IUnknown alternative; only the tag tells them apart, and
// ToDispatch queries for IDispatch again.
Variant::Variant(IDispatch* disp) : FType(VT_DISPATCH), FValue(ComPtr<IUnknown>(disp)) {}

Variant Variant::Null() { return Variant(VT_NULL, std::monostate{}); }
Variant Variant::Date(double days) { return Variant(VT_DATE, days); }
Variant Variant::Unknown(IUnknown* unk) { return Variant(VT_UNKNOWN, ComPtr<IUnknown>(unk)); }
Variant Variant::Error(HRESULT code) { return Variant(VT_ERROR, static_cast<int32_t>(code)); }
Variant Variant::Array(std::vector<Variant> items) {
  // Copies of this Variant share the one vector through the shared pointer; the items are not
  // duplicated.
  return Variant(VT_ARRAY | VT_VARIANT, std::make_shared<std::vector<Variant>>(std::move(items)));
}
Variant Variant::Bytes(std::string bytes) {
  return Variant(VT_ARRAY | VT_UI1, std::make_shared<std::string>(std::move(bytes)));
}
Variant Variant::ByRef(Variant* target) { return Variant(VT_BYREF | VT_VARIANT, target); }

bool Variant::IsMissing() const {
  // Looks at this value's own tag, so a by-reference Variant pointing at the marker does not count
  // as missing.
  return FType == VT_ERROR && std::get<int32_t>(FValue) == DISP_E_PARAMNOTFOUND;
}

const Variant& Variant::Deref() const {
  // References may be chained and are followed to the last one, so a chain has to end in a value
  // that is not by-reference.
  if (FType == (VT_BYREF | VT_VARIANT)) return std::get<Variant*>(FValue)->Deref();
  return *this;
}

void Variant::Assign(const Variant& v) {
  // The write lands in the Variant at the end of the chain, and the references on the way keep
  // their targets. v itself is copied as it is, without Deref.
  if (FType == (VT_BYREF | VT_VARIANT))
    std::get<Variant*>(FValue)->Assign(v);
  else
    *this = v;
}

bool Variant::ToBool() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case VT_EMPTY: return false;
    case VT_BOOL: return std::get<bool>(v.FValue);
    case VT_I4: return std::get<int32_t>(v.FValue) != 0;
    case VT_I8: return std::get<int64_t>(v.FValue) != 0;
    case VT_R8:
    case VT_DATE: return std::get<double>(v.FValue) != 0;
    case VT_BSTR: {
      std::string s = Trim(WideToUtf8(std::get<std::u16string>(v.FValue)));
      if (EqualsNoCase(s, "true")) return true;
      if (EqualsNoCase(s, "false")) return false;
      double d = 0;
      // Any other text counts by its numeric value: "0.0" is false, "2" is true, and "yes" raises
      // a mismatch.
      if (ParseNumber(s, d)) return d != 0;
      Mismatch(v.FType, "Boolean");
    }
    default: Mismatch(v.FType, "Boolean");
  }
}

int64_t Variant::ToInt64() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case VT_EMPTY: return 0;
    case VT_BOOL: return std::get<bool>(v.FValue) ? -1 : 0;
    case VT_I4: return std::get<int32_t>(v.FValue);
    case VT_I8: return std::get<int64_t>(v.FValue);
    case VT_R8:
    case VT_DATE: return RoundToInt64(std::get<double>(v.FValue), v.FType, "Int64");
    case VT_ERROR: return std::get<int32_t>(v.FValue);
    case VT_BSTR: {
      const std::string s = WideToUtf8(std::get<std::u16string>(v.FValue));
      int64_t n = 0;
      // The exact integer reading comes first: "9007199254740993" would lose its last digit as a
      // double. Other forms go through ParseNumber, so "2.5" gives 2 and "3.5" gives 4.
      if (ParseInteger(s, n, v.FType, "Int64")) return n;
      double d = 0;
      if (!ParseNumber(s, d)) Mismatch(v.FType, "Int64");
      return RoundToInt64(d, v.FType, "Int64");
    }
    default: Mismatch(v.FType, "Int64");
  }
}

int32_t Variant::ToInt() const {
  int64_t x = ToInt64();
  // The range is tested on the 64-bit value before narrowing, so 2147483648 raises instead of
  // wrapping to a negative number.
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max())
    Overflow(Deref().FType, "Integer");
  return static_cast<int32_t>(x);
}

double Variant::ToDouble() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case VT_EMPTY: return 0;
    case VT_BOOL: return std::get<bool>(v.FValue) ? -1 : 0;
    case VT_I4: return std::get<int32_t>(v.FValue);
    // Integers beyond 53 bits are rounded to the nearest double.
    case VT_I8: return static_cast<double>(std::get<int64_t>(v.FValue));
    case VT_R8:
    case VT_DATE: return std::get<double>(v.FValue);
    case VT_BSTR: {
      std::string s = WideToUtf8(std::get<std::u16string>(v.FValue));
      double d = 0;
      if (ParseNumber(s, d)) return d;
      Mismatch(v.FType, "Double");
    }
    default: Mismatch(v.FType, "Double");
  }
}

double Variant::ToDate() const {
  const Variant& v = Deref();
  if (v.FType == VT_BSTR) {
    std::string s = WideToUtf8(std::get<std::u16string>(v.FValue));
    double d = 0;
    // A text in no date form may still be a plain day number, so "45000" is day 45000. An
    // impossible date such as "2024-02-30" fails both readings and raises.
    if (ParseDateText(s, d) || ParseNumber(s, d)) return d;
    Mismatch(v.FType, "Date");
  }
  if (v.FType == VT_BOOL) Mismatch(v.FType, "Date");
  return v.ToDouble();
}

std::u16string Variant::ToWide() const {
  const Variant& v = Deref();
  switch (v.FType) {
    case VT_EMPTY: return u"";
    case VT_BSTR: return std::get<std::u16string>(v.FValue);
    case VT_BOOL: return std::get<bool>(v.FValue) ? u"True" : u"False";
    case VT_I4: return Utf8ToWide(std::to_string(std::get<int32_t>(v.FValue)));
    case VT_I8: return Utf8ToWide(std::to_string(std::get<int64_t>(v.FValue)));
    case VT_R8: return Utf8ToWide(NumberText(std::get<double>(v.FValue)));
    case VT_DATE: return Utf8ToWide(DateText(std::get<double>(v.FValue)));
    default: Mismatch(v.FType, "OleStr");
  }
}

std::string Variant::ToUTF8() const { return WideToUtf8(ToWide()); }

HRESULT Variant::ToError() const {
  const Variant& v = Deref();
  if (v.FType != VT_ERROR) Mismatch(v.FType, "Error");
  return std::get<int32_t>(v.FValue);
}

ComPtr<IDispatch> Variant::ToDispatch() const {
  const Variant& v = Deref();
  if (v.FType == VT_EMPTY || v.FType == VT_NULL) return {};
  if (v.FType != VT_DISPATCH && v.FType != VT_UNKNOWN) Mismatch(v.FType, "Dispatch");
  const ComPtr<IUnknown>& unk = std::get<ComPtr<IUnknown>>(v.FValue);
  if (!unk) return {};
  // The stored pointer is an IUnknown, so the object is asked for its dispatch interface; one that
  // has none is a type mismatch, not a null result.
  ComPtr<IDispatch> d = QueryAs<IDispatch>(unk.Get(), IID_IDispatch);
  if (!d) Mismatch(v.FType, "Dispatch");
  return d;
}

ComPtr<IUnknown> Variant::ToUnknown() const {
  const Variant& v = Deref();
  if (v.FType == VT_EMPTY || v.FType == VT_NULL) return {};
  if (v.FType != VT_DISPATCH && v.FType != VT_UNKNOWN) Mismatch(v.FType, "Unknown");
  return std::get<ComPtr<IUnknown>>(v.FValue);
}

const std::vector<Variant>& Variant::Items() const {
  const Variant& v = Deref();
  if (v.FType != (VT_ARRAY | VT_VARIANT)) Mismatch(v.FType, "Array Variant");
  // The reference points into the shared vector and is valid only while some Variant still holds
  // that array.
  return *std::get<std::shared_ptr<std::vector<Variant>>>(v.FValue);
}

const std::string& Variant::ToBytes() const {
  const Variant& v = Deref();
  if (v.FType != (VT_ARRAY | VT_UI1)) Mismatch(v.FType, "Array Byte");
  return *std::get<std::shared_ptr<std::string>>(v.FValue);
}

namespace {
// Get, Put and Call come here only when ToDispatch gave nothing. The repeated conversion then
// gives nothing too, and the exception naming the member is raised.
IDispatch* Target(const Variant& v, const char* name) {
  ComPtr<IDispatch> d = v.ToDispatch();
  if (!d)
    throw EOleException(std::string("Variant does not reference an automation object (calling ") + name + ")",
                        E_POINTER);
  return d.Get();  // the Variant keeps its own reference alive
}
}  // namespace

Variant Variant::Get(const char* name, std::vector<Variant> args) const {
  // d holds its own reference for the whole call, so the object survives even if the called code
  // overwrites this Variant.
  ComPtr<IDispatch> d = ToDispatch();
  return OleGet(d ? d.Get() : Target(*this, name), name, std::move(args));
}

void Variant::Put(const char* name, const Variant& value) const {
  ComPtr<IDispatch> d = ToDispatch();
  OlePut(d ? d.Get() : Target(*this, name), name, value);
}

Variant Variant::Call(const char* name, std::vector<Variant> args) const {
  ComPtr<IDispatch> d = ToDispatch();
  return OleCall(d ? d.Get() : Target(*this, name), name, std::move(args));
}

bool operator==(const Variant& a, const Variant& b) {
  // No conversion takes place: an integer 1 and a double 1.0 differ, and by-reference values are
  // equal only when they point at the same Variant.
  if (a.FType != b.FType) return false;
  // Arrays are compared through their contents; comparing FValue would only tell whether both
  // share the same vector.
  if (a.FType == (VT_ARRAY | VT_VARIANT)) return a.Items() == b.Items();
  if (a.FType == (VT_ARRAY | VT_UI1)) return a.ToBytes() == b.ToBytes();
  return a.FValue == b.FValue;
}

}  // namespace qz::platform
