/*
 * Keeps a join count per thread and one mutex-guarded table of classes for the process, and
 * creates objects from them. CreateOleObject turns a ProgID into a CLSID, CoCreateInstance fetches
 * that class's factory through CoGetClassObject, and the factory makes the object and hands out
 * the interface asked for. A thread must have joined through CoInitializeEx before it can get a
 * factory; registering, revoking and ProgID lookup need no join.
 */
#include "platform/com/ComRuntime.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/rtl/Classes.h"
#include "platform/win/ShellLink.h"

namespace qz::platform {

namespace {

struct ThreadCom {
  int Count = 0;
  uint32_t Model = 0;
};
thread_local ThreadCom tCom;
std::atomic<int64_t> gInitTotal{0};

struct ClassEntry {
  std::string ProgId;
  ComPtr<IClassFactory> Factory;
};

// Mutex guards the three containers. ByProgId points back into ByClsid, so code that replaces or
// removes a class must update both. Missing is kept apart from the registrations: a name can be
// marked before its class is registered, and the mark outlasts a revoke.
struct ClassTable {
  std::mutex Mutex;
  std::map<CLSID, ClassEntry> ByClsid;
  std::map<std::string, CLSID> ByProgId;  // lower-case ProgID
  std::set<std::string> Missing;          // lower-case ProgIDs
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // never destroyed: factories may outlive static teardown
  return *table;
}

class FunctionFactory final : public IClassFactory {
 public:
  explicit FunctionFactory(ComCreator creator) : FCreator(std::move(creator)) { ComObjectCreated(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      AddRef();
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // The count is kept in a local because the member is gone after delete this.
    uint32_t n = --FRefs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // Holds the creator's reference until return. A successful QueryInterface adds the caller's
    // own; if the interface is lacking, dropping this one destroys an object nobody else holds.
    ComPtr<IUnknown> obj;
    try {
      obj = FCreator();
    } catch (const ComError& e) {
      return e.Code;
    } catch (const EOleException& e) {
      return e.ErrorCode;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    if (!obj) return E_FAIL;
    return obj->QueryInterface(iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }

 private:
  ~FunctionFactory() override { ComObjectDestroyed(); }
  ComCreator FCreator;
  std::atomic<uint32_t> FRefs{1};
};

}  // namespace

HRESULT CoInitializeEx(void*, uint32_t coInit) {
  // Only the apartment bit decides the model, so other flags cause no mismatch: 0x6 gives 0x2 and
  // counts as the same model as 0x2, while 0x4 gives 0x0, the multithreaded one.
  const uint32_t model = coInit & COINIT_APARTMENTTHREADED;
  if (tCom.Count > 0) {
    if (tCom.Model != model) return RPC_E_CHANGED_MODE;
    ++tCom.Count;
    ++gInitTotal;
    return S_FALSE;
  }
  tCom.Count = 1;
  tCom.Model = model;
  ++gInitTotal;
  return S_OK;
}

void CoUninitialize() {
  if (tCom.Count == 0) return;
  --tCom.Count;
  --gInitTotal;
}

int CoInitializeCount() { return tCom.Count; }

bool CoIsInitialized(uint32_t* model) {
  // The model is written even when the thread has not joined; it has meaning only if the result is
  // true.
  if (model) *model = tCom.Model;
  return tCom.Count > 0;
}

int64_t ComInitializedTotal() { return gInitTotal.load(); }

ComPtr<IClassFactory> MakeClassFactory(ComCreator creator) {
  return ComPtr<IClassFactory>::Adopt(new FunctionFactory(std::move(creator)));
}

namespace {
// Drops the ProgID's entry when it still names `clsid` (another class may
// have registered the same ProgID since).
void UnmapProgId(ClassTable& t, const std::string& progId, const CLSID& clsid) {
  if (progId.empty()) return;
  auto it = t.ByProgId.find(LowerCase(progId));
  // If classes A and B both registered one ProgID, the name leads to B, and revoking A must leave
  // it alone.
  if (it != t.ByProgId.end() && it->second == clsid) t.ByProgId.erase(it);
}
}  // namespace

void CoRegisterClass(const CLSID& clsid, const std::string& progId, ComPtr<IClassFactory> factory) {
  ClassTable& t = Classes();
  // Declared before the lock, so it is destroyed after the mutex is free. The last Release may run
  // a destructor that calls back into this table, and the mutex is not recursive.
  ComPtr<IClassFactory> dropped;  // a replaced factory, released outside the lock
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto old = t.ByClsid.find(clsid);
  if (old != t.ByClsid.end()) {
    // The new registration may use another ProgID; without this the old name would still lead to
    // the class.
    UnmapProgId(t, old->second.ProgId, clsid);
    dropped = std::move(old->second.Factory);
  }
  t.ByClsid[clsid] = ClassEntry{progId, std::move(factory)};
  if (!progId.empty()) t.ByProgId[LowerCase(progId)] = clsid;
}

void CoRevokeClass(const CLSID& clsid) {
  ClassTable& t = Classes();
  ComPtr<IClassFactory> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(t.Mutex);
  auto it = t.ByClsid.find(clsid);
  if (it == t.ByClsid.end()) return;
  UnmapProgId(t, it->second.ProgId, clsid);
  dropped = std::move(it->second.Factory);
  t.ByClsid.erase(it);
}

void SetComClassMissing(const std::string& progId, bool missing) {
  ClassTable& t = Classes();
  std::lock_guard<std::mutex> lock(t.Mutex);
  if (missing)
    t.Missing.insert(LowerCase(progId));
  else
    t.Missing.erase(LowerCase(progId));
}

void ClearMissingComClasses() {
  ClassTable& t = Classes();
  std::lock_guard<std::mutex> lock(t.Mutex);
  t.Missing.clear();
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID& clsid) {
  ClassTable& t = Classes();
  std::lock_guard<std::mutex> lock(t.Mutex);
  const std::string key = LowerCase(progId);
  auto it = t.ByProgId.find(key);
  // A class marked missing gives the same code as an unknown name, and clsid is left untouched.
  if (it == t.ByProgId.end() || t.Missing.count(key)) return CO_E_CLASSSTRING;
  clsid = it->second;
  return S_OK;
}

HRESULT CoGetClassObject(const CLSID& clsid, uint32_t, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!CoIsInitialized()) return CO_E_NOTINITIALIZED;
  ComPtr<IClassFactory> factory;
  {
    ClassTable& t = Classes();
    std::lock_guard<std::mutex> lock(t.Mutex);
    auto it = t.ByClsid.find(clsid);
    // The shell's link class is always there unless a registration replaces it.
    if (it == t.ByClsid.end() && clsid == CLSID_ShellLink) return ShellLinkClassFactory()->QueryInterface(iid, out);
    if (it == t.ByClsid.end() || !it->second.Factory) return REGDB_E_CLASSNOTREG;
    // The mark is by ProgID, so a class registered without one cannot be made missing.
    if (!it->second.ProgId.empty() && t.Missing.count(LowerCase(it->second.ProgId))) return REGDB_E_CLASSNOTREG;
    // Takes a reference of its own under the lock, so a revoke on another thread cannot destroy
    // the factory while it is used below with the mutex free.
    factory = it->second.Factory;
  }
  return factory->QueryInterface(iid, out);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  void* f = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, IID_IClassFactory, &f);
  if (FAILED(hr)) return hr;
  // The reference that came back through f is adopted, not added to, and is released once the
  // object has been made.
  ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(f));
  return factory->CreateInstance(outer, iid, out);
}

Variant CreateOleObject(const std::string& progId) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progId, clsid);
  void* out = nullptr;
  // Runs only if the ProgID was found; otherwise the lookup's own code is the one raised below.
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IDispatch, &out);
  if (FAILED(hr)) throw EOleException(HResultText(hr), hr);
  ComPtr<IDispatch> disp = ComPtr<IDispatch>::Adopt(static_cast<IDispatch*>(out));
  return Variant(disp);
}

}  // namespace qz::platform
