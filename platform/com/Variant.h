// The automation Variant: the value that crosses every late-bound call. It
// holds one of empty, null, a Boolean, a 32- or 64-bit integer, a double, a
// date (a double, days since 1899-12-30), a wide text, an interface
// (dispatch or unknown, reference counted), an error code (VT_ERROR; the
// "missing optional argument" marker is DISP_E_PARAMNOTFOUND), an array of
// Variants, a byte array, or a reference to another Variant (the by-reference
// arguments of events such as Cancel).
//
// The To... conversions follow the automation rules: empty is 0, "" or
// False; a Boolean is -1 or 0 as a number and "True"/"False" as text;
// doubles become integers rounded half to even; texts are parsed in full.
// A value that cannot be converted (null to anything but a Variant, a text
// that is no number, an overflow) raises EOleException with
// DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/com/ComObject.h"

namespace qz::platform {

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_NULL = 1;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_ERROR = 10;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_UNKNOWN = 13;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_I8 = 20;
constexpr VARTYPE VT_ARRAY = 0x2000;
constexpr VARTYPE VT_BYREF = 0x4000;

class Variant {
 public:
  Variant() = default;  // VT_EMPTY
  Variant(bool v) : FType(VT_BOOL), FValue(v) {}
  Variant(int v) : FType(VT_I4), FValue(static_cast<int32_t>(v)) {}
  Variant(int64_t v) : FType(VT_I8), FValue(v) {}
  Variant(uint32_t v) : FType(VT_I8), FValue(static_cast<int64_t>(v)) {}
  Variant(double v) : FType(VT_R8), FValue(v) {}
  Variant(const char* utf8);
  Variant(const std::string& utf8);
  Variant(std::u16string wide) : FType(VT_BSTR), FValue(std::move(wide)) {}
  Variant(const char16_t* wide) : Variant(std::u16string(wide)) {}
  // Takes a reference of its own (nullptr gives a dispatch Variant holding nothing).
  Variant(IDispatch* disp);
  Variant(const ComPtr<IDispatch>& disp) : Variant(disp.Get()) {}
  template <class T, class = std::enable_if_t<std::is_base_of_v<IDispatch, T>>>
  Variant(const ComPtr<T>& obj) : Variant(static_cast<IDispatch*>(obj.Get())) {}

  static Variant Null();
  static Variant Date(double days);
  static Variant Unknown(IUnknown* unk);
  static Variant Error(HRESULT code);
  // The marker of an optional argument left out.
  static Variant Missing() { return Error(DISP_E_PARAMNOTFOUND); }
  static Variant Array(std::vector<Variant> items);
  static Variant Bytes(std::string bytes);
  // A reference to `target`, which must outlive the Variant; writes through
  // Assign go to the target.
  static Variant ByRef(Variant* target);

  VARTYPE Type() const { return FType; }
  bool IsEmpty() const { return FType == VT_EMPTY; }
  bool IsNull() const { return FType == VT_NULL; }
  bool IsMissing() const;
  bool IsEmptyOrMissing() const { return IsEmpty() || IsMissing(); }
  bool IsText() const { return FType == VT_BSTR; }
  bool IsObject() const { return FType == VT_DISPATCH || FType == VT_UNKNOWN; }
  bool IsArray() const { return (FType & VT_ARRAY) != 0; }
  bool IsByRef() const { return (FType & VT_BYREF) != 0; }

  bool ToBool() const;
  int32_t ToInt() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  double ToDate() const;
  std::u16string ToWide() const;
  std::string ToUTF8() const;
  HRESULT ToError() const;  // the code of a VT_ERROR value; type mismatch otherwise
  // The dispatch interface (a new reference); nullptr for empty, null or a
  // dispatch Variant holding nothing; type mismatch for other values.
  ComPtr<IDispatch> ToDispatch() const;
  ComPtr<IUnknown> ToUnknown() const;
  const std::vector<Variant>& Items() const;  // VT_ARRAY|VT_VARIANT
  const std::string& ToBytes() const;        // VT_ARRAY|VT_UI1
  // The referenced Variant of a by-reference value; itself otherwise.
  const Variant& Deref() const;
  // Writes through a by-reference value, or replaces this value.
  void Assign(const Variant& v);

  // Late binding on a dispatch value: property read (with optional index
  // arguments), property write and method call by member name, letter case
  // ignored. Raise EOleException as OleGet/OlePut/OleCall do.
  Variant Get(const char* name, std::vector<Variant> args = {}) const;
  void Put(const char* name, const Variant& value) const;
  Variant Call(const char* name, std::vector<Variant> args = {}) const;

  // Same type and value (texts by content, interfaces by identity, arrays item by item).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  using Storage = std::variant<std::monostate, bool, int32_t, int64_t, double, std::u16string, ComPtr<IUnknown>,
                               std::shared_ptr<std::vector<Variant>>, std::shared_ptr<std::string>, Variant*>;
  Variant(VARTYPE t, Storage s) : FType(t), FValue(std::move(s)) {}
  VARTYPE FType = VT_EMPTY;
  Storage FValue;
};

// The name of a VARTYPE as the run-time's conversion errors give it ("Null", "OleStr" ...).
std::string VarTypeName(VARTYPE vt);

// ---- late binding ------------------------------------------------------------------
// Property read (with index arguments), property write and method call by
// member name; raise EOleException as the header of ComObject.h describes.
Variant OleGet(IDispatch* obj, const std::string& name, std::vector<Variant> args = {});
void OlePut(IDispatch* obj, const std::string& name, const Variant& value);
Variant OleCall(IDispatch* obj, const std::string& name, std::vector<Variant> args = {});

}  // namespace qz::platform
