/*
 * Carries late-bound calls from a caller to a C++ handler and back. A DispatchTable turns a member
 * name into an id, DispatchObject::Invoke runs that member's Get or Put handler and turns the
 * exceptions it knows into HRESULTs, and LateInvoke turns failed HRESULTs into EOleException for
 * the caller. The id has to come from GetIDsOfNames before Invoke can use it. Process-wide state
 * sits beside this: a count of live objects, and a mutex-guarded table of faults that makes a
 * chosen call of a member fail.
 */
#include "platform/com/ComObject.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "platform/com/Variant.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz::platform {

namespace {

std::atomic<int64_t> gLiveObjects{0};

struct FaultKey {
  std::string Type;    // lower-case; "" = any type
  std::string Member;  // lower-case
  bool operator<(const FaultKey& o) const { return std::tie(Type, Member) < std::tie(o.Type, o.Member); }
};
// Calls counts the matching calls since the fault was set, and only the one that brings it to Nth
// fails. Later calls pass again although the entry stays in the map.
struct Fault {
  int Nth = 0;
  int Calls = 0;
  HRESULT Code = E_FAIL;
};

std::mutex gFaultMutex;
std::map<FaultKey, Fault> gFaults;
// Lets calls skip the mutex while no fault is set. A relaxed read is enough because gFaults itself
// is only touched under the lock.
std::atomic<bool> gAnyFault{false};

// True (and the code) when this call of Member on an object of Type is the
// injected failing one.
bool TakeFault(const std::string& type, const std::string& member, HRESULT& code) {
  if (!gAnyFault.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(gFaultMutex);
  const std::string lm = LowerCase(member);
  // The entry for the exact type comes before the one for any type, and a call that fires the
  // first is not counted by the second. With "App,Quit,1" and ",Quit,1" both set, the first Quit
  // on an App fires the exact entry and the second fires the general one.
  for (const std::string& t : {LowerCase(type), std::string()}) {
    auto it = gFaults.find({t, lm});
    if (it == gFaults.end()) continue;
    if (++it->second.Calls == it->second.Nth) {
      code = it->second.Code;
      return true;
    }
  }
  return false;
}

}  // namespace

int64_t LiveComObjects() { return gLiveObjects.load(); }
void ComObjectCreated() { ++gLiveObjects; }
void ComObjectDestroyed() { --gLiveObjects; }

void InjectMemberFault(const std::string& typeName, const std::string& member, int nthCall, HRESULT code) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  // Setting a fault again for the same type and member replaces the old one and restarts its count
  // at 0.
  gFaults[{LowerCase(typeName), LowerCase(member)}] = Fault{nthCall, 0, code};
  gAnyFault = true;
}

void ClearMemberFaults() {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gFaults.clear();
  gAnyFault = false;
}

namespace {

// An empty string passes, which lets an entry leave its type blank to mean any type; the member is
// therefore tested for emptiness separately.
bool IsName(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The pieces of Text between the separators (one more than there are separators).
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  // Empty pieces are kept: "a,,b" gives three pieces and an empty text gives one empty piece.
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// Why Entry is not "TYPE,MEMBER,N,HRESULT"; "" when it is (Fault filled).
std::string ParseMemberFault(const std::string& entry, MemberFault& fault) {
  const std::vector<std::string> parts = SplitAt(entry, ',');
  if (parts.size() != 4) return "it has " + std::to_string(parts.size()) + " parts, not 4";
  const std::string& type = parts[0];
  const std::string& member = parts[1];
  const std::string& nth = parts[2];
  const std::string& code = parts[3];
  if (!IsName(type)) return "the type \"" + type + "\" is not a name";
  if (member.empty() || !IsName(member)) return "the member \"" + member + "\" is not a name";
  int64_t n = 0;
  // Ten digits at most keep n far inside int64_t, so the range check below sees the true number:
  // 9999999999 is refused as too large, not wrapped.
  bool digits = !nth.empty() && nth.size() <= 10;
  for (size_t i = 0; digits && i < nth.size(); ++i) {
    digits = nth[i] >= '0' && nth[i] <= '9';
    n = n * 10 + (nth[i] - '0');
  }
  if (!digits || n < 1 || n > INT32_MAX) return "the call number \"" + nth + "\" is not a whole number from 1";
  uint32_t value = 0;
  // The length limit allows "0x" and one to eight digits, which is what fits in 32 bits. "0x5"
  // passes here but is refused below, since its top bit is clear and it is no failure code.
  bool hex = code.size() > 2 && code.size() <= 10 && code[0] == '0' && (code[1] == 'x' || code[1] == 'X');
  for (size_t i = 2; hex && i < code.size(); ++i) {
    const char c = code[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    hex = digit >= 0;
    // The mask keeps the -1 of a bad digit out of the shift; the loop then ends because hex is
    // false.
    value = value << 4 | static_cast<uint32_t>(digit & 0xF);
  }
  if (!hex) return "the HRESULT \"" + code + "\" is not hexadecimal (0x80004005)";
  if (!FAILED(HR(value))) return "the HRESULT \"" + code + "\" is not a failure code";
  fault = MemberFault{type, member, static_cast<int>(n), HR(value)};
  return "";
}

}  // namespace

// All or nothing: faults is assigned only once every entry has passed, and error is set only on
// failure. Empty entries are refused, so a trailing ';' after one good entry fails as entry 2.
bool ParseMemberFaults(const std::string& text, std::vector<MemberFault>& faults, std::string& error) {
  std::vector<MemberFault> parsed;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& entry : SplitAt(text, ';')) {
    MemberFault fault;
    std::string why = entry.empty() ? "it is empty" : ParseMemberFault(entry, fault);
    // Repeats are compared without regard to case, as the fault table's keys are. Without this
    // check, injecting both would silently keep only the later one.
    if (why.empty() && !seen.insert({LowerCase(fault.TypeName), LowerCase(fault.Member)}).second)
      why = "an earlier entry names the same type and member";
    if (!why.empty()) {
      error = "entry " + std::to_string(parsed.size() + 1) + " \"" + entry + "\": " + why +
              " (expected TYPE,MEMBER,N,HRESULT, entries separated by ';')";
      return false;
    }
    parsed.push_back(std::move(fault));
  }
  faults = std::move(parsed);
  return true;
}

// The fallbacks run in order: the given message, the system's text for the code, then "Error", so
// the message never starts out empty.
ComError::ComError(HRESULT code, std::string message) : Code(code), Message(std::move(message)) {
  if (Message.empty()) Message = HResultText(code);
  if (Message.empty()) Message = "Error";
}

// ---- CallArgs -----------------------------------------------------------------------
const Variant& CallArgs::operator[](size_t i) const {
  // An index past the end and an argument passed as missing fail alike, so a handler must ask Has
  // before reading an optional argument.
  if (i >= FArgs.size() || FArgs[i].Deref().IsMissing()) throw ComError(DISP_E_PARAMNOTOPTIONAL);
  return FArgs[i].Deref();
}

size_t CallArgs::Count() const { return FArgs.size(); }
// Unlike operator[], this neither checks the index nor follows a reference; the caller must keep i
// below Count().
Variant& CallArgs::Raw(size_t i) { return FArgs[i]; }

bool CallArgs::Has(size_t i) const { return i < FArgs.size() && !FArgs[i].Deref().IsMissing(); }

// ---- member names -------------------------------------------------------------------
namespace {
template <class C>
size_t HashName(const C* p, size_t n) {
  // Works on single code units, so an ASCII name hashes the same as bytes or as UTF-16. The table
  // needs this to look up either form without converting it.
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the lower-cased characters
  for (size_t i = 0; i < n; ++i) {
    uint64_t c = static_cast<uint64_t>(p[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    h = (h ^ c) * 0x100000001B3ull;
  }
  return static_cast<size_t>(h);
}
template <class A, class B>
bool SameName(const A* a, size_t na, const B* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    // Made unsigned before widening, so that a byte above 0x7F is not sign-extended. Only A to Z
    // are folded.
    uint32_t x = static_cast<std::make_unsigned_t<A>>(a[i]), y = static_cast<std::make_unsigned_t<B>>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

size_t MemberNameHash::operator()(std::string_view name) const { return HashName(name.data(), name.size()); }
size_t MemberNameHash::operator()(std::u16string_view name) const { return HashName(name.data(), name.size()); }
bool MemberNameEqual::operator()(std::string_view a, std::string_view b) const {
  return SameName(a.data(), a.size(), b.data(), b.size());
}
bool MemberNameEqual::operator()(std::string_view a, std::u16string_view b) const {
  return SameName(a.data(), a.size(), b.data(), b.size());
}

bool IsAsciiName(std::u16string_view name) {
  for (char16_t c : name)
    if (c >= 0x80) return false;
  return true;
}

// ---- DispatchTable --------------------------------------------------------------------
DispatchTable& DispatchTable::Add(Member m) {
  // Ids are positions plus one. Adding "Name", "Count" and then "NAME" gives ids 1 and 2, with the
  // last replacing the member at 1, so a redefined member keeps its id.
  const std::string key = LowerCase(m.Name);
  auto it = FByName.find(key);
  if (it != FByName.end()) {
    FMembers[static_cast<size_t>(it->second - 1)] = std::move(m);
  } else {
    FMembers.push_back(std::move(m));
    FByName[key] = static_cast<DISPID>(FMembers.size());
  }
  return *this;
}

DISPID DispatchTable::Find(const std::string& name) const {
  auto it = FByName.find(std::string_view(name));
  return it == FByName.end() ? DISPID_UNKNOWN : it->second;
}

DISPID DispatchTable::Find(const std::u16string& name) const {
  // Keys are stored as bytes, so a name outside ASCII would not match unit by unit and is
  // converted first.
  if (!IsAsciiName(name)) return Find(WideToUtf8(name));
  auto it = FByName.find(std::u16string_view(name));
  return it == FByName.end() ? DISPID_UNKNOWN : it->second;
}

const DispatchTable::Member* DispatchTable::At(DISPID id) const {
  // Turns away DISPID_UNKNOWN and the other ids below 1 before they become an index. The pointer
  // returned is good only until the next Add, which may move the members.
  if (id < 1 || static_cast<size_t>(id) > FMembers.size()) return nullptr;
  return &FMembers[static_cast<size_t>(id - 1)];
}

// ---- DispatchObject -------------------------------------------------------------------
DispatchObject::DispatchObject() { ComObjectCreated(); }
DispatchObject::~DispatchObject() { ComObjectDestroyed(); }

HRESULT DispatchObject::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  // Both ids give the same pointer, as COM requires for comparing object identity.
  if (iid == IID_IUnknown || iid == IID_IDispatch) {
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  // No AddRef follows, so QueryExtra must return a pointer whose reference is already counted.
  if (void* p = QueryExtra(iid)) {
    *out = p;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

void* DispatchObject::QueryExtra(const IID&) { return nullptr; }

uint32_t DispatchObject::AddRef() { return ++FRefCount; }

uint32_t DispatchObject::Release() {
  // The count is kept in a local because the object is gone after the delete.
  uint32_t n = --FRefCount;
  if (n == 0) delete this;
  return n;
}

HRESULT DispatchObject::GetIDsOfNames(const std::u16string& name, DISPID& id) {
  id = Table().Find(name);
  return id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT DispatchObject::Invoke(DISPID id, uint16_t flags, std::vector<Variant>& args, Variant* result,
                               EXCEPINFO* excep) {
  const DispatchTable::Member* m = Table().At(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  // Anything that is not a put goes to Get, so methods and property reads share one handler.
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put ? !m->Put : !m->Get) return DISP_E_MEMBERNOTFOUND;
  if (put && args.empty()) return DISP_E_BADPARAMCOUNT;
  // A handler may drop the last outside reference; this one is released on
  // every way out, also when a handler throws something unexpected.
  ComPtr<IDispatch> keepAlive(this);
  HRESULT hr = S_OK;
  auto fail = [&](HRESULT code, const std::string& text) {
    // Codes of the form 0x8002xxxx go back as they are: DISP_E_PARAMNOTOPTIONAL (0x8002000F) is
    // returned itself, while E_FAIL (0x80004005) goes into the record and the caller gets
    // DISP_E_EXCEPTION. DISP_E_EXCEPTION is excluded because it promises a filled record.
    if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80020000u && code != DISP_E_EXCEPTION) {
      hr = code;  // argument and member errors come back directly
      return;
    }
    if (excep) {
      excep->scode = code;
      excep->Source = Utf8ToWide(TypeName());
      excep->Description = Utf8ToWide(text);
    }
    hr = DISP_E_EXCEPTION;
  };
  try {
    // The type's name is made only while a fault is injected (most calls
    // run with none).
    HRESULT injected = S_OK;
    // Thrown before the handler runs, so the member has no effect, and reported the same way as a
    // handler's own ComError.
    if (gAnyFault.load(std::memory_order_relaxed) && TakeFault(TypeName(), m->Name, injected))
      throw ComError(injected);
    if (put) {
      // The new value comes last, after the indexes: for Item(3) = v, args is {3, v}, so value is
      // v and index is {3}. The check for empty args above makes end() - 1 valid.
      Variant value = args.back().Deref();
      std::vector<Variant> index(args.begin(), args.end() - 1);
      CallArgs a(index);
      m->Put(*this, a, value);
      if (result) *result = Variant();
    } else {
      CallArgs a(args);
      Variant r = m->Get(*this, a);
      // Reached only when the handler returned, so a failed read leaves the caller's result as it
      // was.
      if (result) *result = std::move(r);
    }
  } catch (const ComError& e) {
    // The catch clauses are tried in order, so the types that carry their own code stand before
    // the general ones, which report E_FAIL. Other thrown types pass through to the caller.
    fail(e.Code, e.Message);
  } catch (const EOleException& e) {
    fail(e.ErrorCode, e.Message);
  } catch (const Exception& e) {
    fail(E_FAIL, e.Message);
  } catch (const std::bad_alloc&) {
    fail(E_OUTOFMEMORY, HResultText(E_OUTOFMEMORY));
  } catch (const std::exception& e) {
    fail(E_FAIL, e.what());
  }
  return hr;
}

// ---- late binding ---------------------------------------------------------------------
namespace {

Variant LateInvoke(IDispatch* obj, const std::string& name, uint16_t flags, std::vector<Variant>& args) {
  if (!obj) throw EOleException("Variant does not reference an automation object", E_POINTER);
  DISPID id = DISPID_UNKNOWN;
  // Member names are ASCII: widened byte by byte, without the UTF-8 decoder.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Two steps, name to id and then the call, each with its own failure. An unknown name gets a
  // message naming the member; other lookup errors get the system's text.
  HRESULT hr = obj->GetIDsOfNames(ascii ? std::u16string(name.begin(), name.end()) : Utf8ToWide(name), id);
  if (FAILED(hr)) {
    if (hr == DISP_E_UNKNOWNNAME)
      throw EOleException("Method '" + name + "' not supported by automation object", hr);
    throw EOleException(HResultText(hr), hr);
  }
  Variant result;
  EXCEPINFO ei;
  hr = obj->Invoke(id, flags, args, &result, &ei);
  // Only this result means that the server may have filled the record; other failures are reported
  // from hr alone.
  if (hr == DISP_E_EXCEPTION) {
    // A server that leaves the record empty still reports a failure.
    const HRESULT code = FAILED(ei.scode) ? ei.scode : DISP_E_EXCEPTION;
    std::string text = WideToUtf8(ei.Description);
    if (text.empty()) text = HResultText(code);
    throw EOleException(text, code, WideToUtf8(ei.Source));
  }
  if (FAILED(hr)) {
    std::string text = HResultText(hr);
    throw EOleException(text.empty() ? "OLE error" : text, hr);
  }
  return result;
}

}  // namespace

Variant OleGet(IDispatch* obj, const std::string& name, std::vector<Variant> args) {
  // Both flags are passed because the name alone does not tell a property from a method.
  return LateInvoke(obj, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
}

void OlePut(IDispatch* obj, const std::string& name, const Variant& value) {
  // The value is the sole argument, so this form sets only properties without an index.
  std::vector<Variant> args{value};
  LateInvoke(obj, name, DISPATCH_PROPERTYPUT, args);
}

Variant OleCall(IDispatch* obj, const std::string& name, std::vector<Variant> args) {
  return LateInvoke(obj, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args);
}

}  // namespace qz::platform
