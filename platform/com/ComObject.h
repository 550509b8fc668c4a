// Reference-counted component objects and late binding.
//
// IUnknown and IDispatch are the two interfaces every stand-in object offers;
// QueryInterface answers by interface ID. Objects are created with one
// reference held by the creator (ComPtr adopts it) and are destroyed when the
// last Release drops the count to zero. LiveComObjects counts the objects of
// this process that are alive, so tests can show that nothing leaks.
//
// DispatchObject is the base of every automation object of the stand-ins: a
// derived class names its members in a DispatchTable (property getters and
// setters, methods; names compare without regard to letter case) and the
// base answers GetIDsOfNames and Invoke from it. A handler reports failure by
// throwing ComError(hr, text); the caller of Invoke sees DISP_E_EXCEPTION
// with the code in the exception record, as automation servers report it.
// Arguments travel in call order (the first argument first); a property
// write passes the new value as the last argument.
//
// Late binding (OleGet, OlePut, OleCall) looks a member up by name and invokes
// it; any failure raises EOleException carrying the HRESULT: an unknown
// member gives DISP_E_UNKNOWNNAME ("Method 'X' not supported by automation
// object"), a server exception its own code and text.
//
// Tests can make a named member fail: InjectMemberFault(type, member, n, hr)
// lets the n-th call (1-based, counted from the injection) of that member on
// objects of that type name ("" for any type) raise hr instead of running.
// ParseMemberFaults reads the same four arguments from a text, so that a
// program can take them from its command line or environment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/com/ComTypes.h"
#include "platform/rtl/SysUtils.h"

namespace qz::platform {

class Variant;

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

struct EXCEPINFO {
  HRESULT scode = 0;
  std::u16string Source;
  std::u16string Description;
};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  // DISP_E_UNKNOWNNAME when the object has no member of that name.
  virtual HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) = 0;
  // `args` in call order; `result` may be nullptr; `excep` is filled when the
  // result is DISP_E_EXCEPTION.
  virtual HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) = 0;
};

// An owning interface pointer: holds one reference, released on destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own.
  explicit ComPtr(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.FPtr) {}
  ComPtr(ComPtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.Get())) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  // Adopts the reference the caller holds (a new object, an out-parameter).
  static ComPtr Adopt(T* p) {
    ComPtr r;
    r.FPtr = p;
    return r;
  }
  void Reset() {
    if (FPtr) std::exchange(FPtr, nullptr)->Release();
  }
  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(FPtr, nullptr); }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.FPtr == b.FPtr; }

 private:
  T* FPtr = nullptr;
};

// QueryInterface into a typed pointer; empty when the object lacks the interface.
template <class T>
ComPtr<T> QueryAs(IUnknown* unk, const IID& iid) {
  void* out = nullptr;
  if (!unk || FAILED(unk->QueryInterface(iid, &out))) return {};
  return ComPtr<T>::Adopt(static_cast<T*>(out));
}

// Raised by late binding and by Variant conversions.
class EOleException : public Exception {
 public:
  EOleException(std::string message, HRESULT code, std::string source = "")
      : Exception(std::move(message)), ErrorCode(code), Source(std::move(source)) {}
  HRESULT ErrorCode;
  std::string Source;
};

// Thrown by member handlers; DispatchObject turns it into DISP_E_EXCEPTION.
struct ComError {
  HRESULT Code;
  std::string Message;
  ComError(HRESULT code, std::string message = "");
};

// Arguments of one call, in call order, with the checks handlers need.
class CallArgs {
 public:
  explicit CallArgs(std::vector<Variant>& args) : FArgs(args) {}
  size_t Count() const;
  // Argument i; DISP_E_PARAMNOTOPTIONAL when it is absent or missing.
  const Variant& operator[](size_t i) const;
  // True when argument i was passed and is not the missing marker.
  bool Has(size_t i) const;
  Variant& Raw(size_t i);

 private:
  std::vector<Variant>& FArgs;
};

class DispatchObject;

// Member names compare without regard to letter case: a map keyed by
// lower-case names that a narrow or an ASCII wide name in any letter case
// finds without making a copy (late binding looks a name up on every call).
struct MemberNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const;
  size_t operator()(std::u16string_view name) const;  // ASCII names only
};
struct MemberNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(std::string_view a, std::u16string_view b) const;
  bool operator()(std::u16string_view a, std::string_view b) const { return (*this)(b, a); }
};
template <class T>
using MemberNameMap = std::unordered_map<std::string, T, MemberNameHash, MemberNameEqual>;
// Whether a wide name is plain ASCII (the maps above take it as it is).
bool IsAsciiName(std::u16string_view name);

// A class's members: property getters, setters and methods by name.
class DispatchTable {
 public:
  using Getter = std::function<Variant(DispatchObject&, CallArgs&)>;
  using Setter = std::function<void(DispatchObject&, CallArgs&, const Variant&)>;
  struct Member {
    std::string Name;
    Getter Get;     // property read or method call
    Setter Put;     // property write (empty: read-only)
    bool IsMethod = false;
  };
  // Adds a property (Put may be empty) or a method; a name added twice
  // replaces the earlier entry's handlers.
  template <class T>
  DispatchTable& Prop(const std::string& name, Variant (T::*get)(), void (T::*put)(const Variant&) = nullptr);
  template <class T>
  DispatchTable& IndexedProp(const std::string& name, Variant (T::*get)(CallArgs&));
  template <class T>
  DispatchTable& Method(const std::string& name, Variant (T::*call)(CallArgs&));
  DispatchTable& Add(Member m);

  DISPID Find(const std::u16string& name) const;
  DISPID Find(const std::string& name) const;
  const Member* At(DISPID id) const;
  size_t Size() const { return FMembers.size(); }
  const std::vector<Member>& Members() const { return FMembers; }

 private:
  std::vector<Member> FMembers;                  // DISPID = index + 1
  MemberNameMap<DISPID> FByName;  // lower-case name
};

class DispatchObject : public IDispatch {
 public:
  DispatchObject();
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) override;
  HRESULT Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result, EXCEPINFO* excep) override;

  // The object's type name as automation reports it ("Items", "AppointmentItem").
  virtual std::string TypeName() const = 0;

 protected:
  ~DispatchObject() override;
  virtual const DispatchTable& Table() const = 0;
  // Further interfaces (with a reference added), or nullptr.
  virtual void* QueryExtra(const IID& iid);

 private:
  std::atomic<uint32_t> FRefCount{1};
};

// Objects alive in this process (every DispatchObject and every object that
// counts itself with ComObjectCreated / ComObjectDestroyed).
int64_t LiveComObjects();
void ComObjectCreated();
void ComObjectDestroyed();

// Late binding (OleGet, OlePut, OleCall) is declared in Variant.h.

// ---- fault injection ----------------------------------------------------------------
void InjectMemberFault(const std::string& typeName, const std::string& member, int nthCall, HRESULT code);
void ClearMemberFaults();

// The arguments of one InjectMemberFault call.
struct MemberFault {
  std::string TypeName;  // "" for any type
  std::string Member;
  int NthCall = 0;
  HRESULT Code = 0;
};

// Reads "TYPE,MEMBER,N,HRESULT" entries separated by ';': TYPE a type name
// or empty (any type), MEMBER a member name (names of letters, digits and
// '_'), N a decimal call number from 1, HRESULT a failure code in hexadecimal
// ("0x80004005"). Nothing else is allowed: no blanks, no empty entry, no
// second entry for the same type and member (names compare without regard
// to letter case, as members are found). False with Error naming the first
// entry that is wrong and why; Faults is filled only on success.
bool ParseMemberFaults(const std::string& text, std::vector<MemberFault>& faults, std::string& error);

// ---- DispatchTable templates -------------------------------------------------------------
template <class T>
DispatchTable& DispatchTable::Prop(const std::string& name, Variant (T::*get)(), void (T::*put)(const Variant&)) {
  Member m;
  m.Name = name;
  m.Get = [get](DispatchObject& o, CallArgs&) { return (static_cast<T&>(o).*get)(); };
  if (put) m.Put = [put](DispatchObject& o, CallArgs&, const Variant& v) { (static_cast<T&>(o).*put)(v); };
  return Add(std::move(m));
}

template <class T>
DispatchTable& DispatchTable::IndexedProp(const std::string& name, Variant (T::*get)(CallArgs&)) {
  Member m;
  m.Name = name;
  m.Get = [get](DispatchObject& o, CallArgs& a) { return (static_cast<T&>(o).*get)(a); };
  return Add(std::move(m));
}

template <class T>
DispatchTable& DispatchTable::Method(const std::string& name, Variant (T::*call)(CallArgs&)) {
  Member m;
  m.Name = name;
  m.IsMethod = true;
  m.Get = [call](DispatchObject& o, CallArgs& a) { return (static_cast<T&>(o).*call)(a); };
  return Add(std::move(m));
}

}  // namespace qz::platform
