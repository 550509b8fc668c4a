/*
 * Implements a module that serves component classes, and the client code that loads such a module.
 * Factories add themselves to the single server object, which finds them by class ID for
 * DllGetClassObject and writes or deletes their registry entries for the register and unregister
 * entry points. Objects and locks are counted on the same server, and DllCanUnloadNow answers from
 * those counts. The type library has to be set before registration, because ProgIDs and the
 * library's own keys derive from it. On the client side, LoadInprocServer opens a module file and
 * looks up the four entry points by name.
 */
#include "platform/com/ComServer.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/com/TypeLibraries.h"
#include "platform/registry/Registry.h"

namespace qz::platform {

namespace {

// {00020424-0000-0000-C000-000000000046}: the automation marshaller.
constexpr const char* kOleAutomationProxy = "{00020424-0000-0000-C000-000000000046}";

// Creates the key under HKEY_CLASSES_ROOT if needed and writes one text value. Failure is thrown,
// so the registration code can write many values without checks; TComServerObject::UpdateRegistry
// turns the exception into a result code.
void SetString(const std::string& key, const std::string& name, const std::string& value) {
  if (!RegCreateKey(HKEY_CLASSES_ROOT, key) || !RegSetValue(HKEY_CLASSES_ROOT, key, name, REG_SZ, value))
    throw ERegistryException("Failed to set data for '" + (name.empty() ? key : name) + "'");
}

// Major 1 and minor 0 give "1.0", used both as a key name and as a value, so the two agree.
std::string Version(const TTypeLibrary& lib) {
  return std::to_string(lib.MajorVersion) + "." + std::to_string(lib.MinorVersion);
}

// Keeps the final slash: "/opt/app/server.so" gives "/opt/app/", and a name without a slash gives
// an empty string.
std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// An address inside this module, for dladdr.
void ModuleAnchor() {}

// The module's start-up, run once before the first entry point does its work.
void LoadModuleOnce() {
  static std::once_flag once;
  // Threads that arrive during the start-up wait for it to finish. If the hook throws, the flag
  // stays unset and the next entry point runs it again.
  std::call_once(once, [] {
    if (QZModuleLoad) QZModuleLoad();
  });
}

}  // namespace

std::string ThreadingModelName(TThreadingModel model) {
  switch (model) {
    case TThreadingModel::tmApartment: return "Apartment";
    case TThreadingModel::tmFree: return "Free";
    case TThreadingModel::tmBoth: return "Both";
    // An empty name tells UpdateRegistry to write no ThreadingModel value.
    default: return "";
  }
}

// The result points into Entries, so it is good only while the library's entries stay in place.
const TTypeLibEntry* TTypeLibrary::Find(const GUID& id) const {
  for (const TTypeLibEntry& e : Entries)
    if (e.Id == id) return &e;
  return nullptr;
}

// ---- factories ------------------------------------------------------------------
TComObjectFactory::TComObjectFactory(TComServerObject& server, TCreator creator, const CLSID& classId,
                                     std::string className, std::string description, TClassInstancing instancing,
                                     TThreadingModel threadingModel)
    : FServer(server),
      FCreator(std::move(creator)),
      FClassId(classId),
      FClassName(std::move(className)),
      FDescription(std::move(description)),
      FInstancing(instancing),
      FThreadingModel(threadingModel) {
  // The server's list takes ownership, so a factory must be created with new and not deleted by
  // its creator.
  server.AddFactory(this);
}

TComObjectFactory::~TComObjectFactory() = default;

HRESULT TComObjectFactory::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// The fixed counts show that references do not control the lifetime: the server's list owns the
// factory, and a client's Release cannot destroy it. That is why QueryInterface above adds no
// reference.
uint32_t TComObjectFactory::AddRef() { return 2; }
uint32_t TComObjectFactory::Release() { return 1; }

HRESULT TComObjectFactory::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  ComPtr<IUnknown> object;
  try {
    object = FCreator();
  } catch (...) {
    return E_FAIL;
  }
  if (!object) return E_OUTOFMEMORY;
  return object->QueryInterface(iid, out);
}

HRESULT TComObjectFactory::LockServer(bool lock) {
  FServer.CountLock(lock);
  return S_OK;
}

// Library "Lib" and class "Thing" give "Lib.Thing"; without a type library the class name stands
// alone. Unregistering must see the same library as registering did, or it would look for another
// key.
std::string TComObjectFactory::ProgID() const {
  const TTypeLibrary* lib = FServer.TypeLib();
  return lib ? lib->Name + "." + FClassName : FClassName;
}

void TComObjectFactory::UpdateRegistry(bool Register) {
  // Internal classes get no registry entries, in line with GetClassObject, which refuses them to
  // clients.
  if (FInstancing == TClassInstancing::ciInternal) return;
  const std::string clsid = GUIDToString(FClassId);
  const std::string classKey = "CLSID\\" + clsid;
  const std::string progId = ProgID();
  if (Register) {
    SetString(classKey, "", FDescription);
    SetString(classKey + "\\InprocServer32", "", FServer.ServerFileName());
    const std::string model = ThreadingModelName(FThreadingModel);
    if (!model.empty()) SetString(classKey + "\\InprocServer32", "ThreadingModel", model);
    if (!progId.empty()) {
      SetString(classKey + "\\ProgID", "", progId);
      SetString(progId, "", FDescription);
      SetString(progId + "\\CLSID", "", clsid);
    }
  } else {
    if (!progId.empty()) RegDeleteKey(HKEY_CLASSES_ROOT, progId);
    RegDeleteKey(HKEY_CLASSES_ROOT, classKey);
  }
}

void TAutoObjectFactory::UpdateRegistry(bool Register) {
  // The base goes first: when registering it creates the class key that the values below extend,
  // and when unregistering it deletes that key, so nothing is left to do here.
  TComObjectFactory::UpdateRegistry(Register);
  const TTypeLibrary* lib = ComServer().TypeLib();
  if (!Register || !lib || Instancing() == TClassInstancing::ciInternal) return;
  const std::string classKey = "CLSID\\" + GUIDToString(ClassID());
  SetString(classKey + "\\TypeLib", "", GUIDToString(lib->LibId));
  SetString(classKey + "\\Version", "", Version(*lib));
}

// ---- the module's server -----------------------------------------------------------
TComServerObject::TComServerObject() = default;
TComServerObject::~TComServerObject() = default;

std::string TComServerObject::ServerFileName() const {
  Dl_info info{};
  // Looking up an address inside this module gives the file that contains this code, which for a
  // loaded library is not the main program. The path is made absolute where possible, since it is
  // stored in the registry and read by processes with other working directories.
  if (dladdr(reinterpret_cast<void*>(&ModuleAnchor), &info) && info.dli_fname) {
    char resolved[4096];
    if (realpath(info.dli_fname, resolved)) return resolved;
    return info.dli_fname;
  }
  return "";
}

void TComServerObject::SetTypeLib(const TTypeLibrary* typeLib) {
  // Only the pointer is kept, so the library must outlive its use by the server. Null is allowed,
  // and registration then covers the factories alone.
  FTypeLib = typeLib;
  SetModuleTypeLibResource(ServerFileName(), typeLib);
}

void TComServerObject::AddFactory(TComObjectFactory* factory) { FFactories.emplace_back(factory); }

TComObjectFactory* TComServerObject::FindFactory(const CLSID& classId) const {
  for (const auto& f : FFactories)
    if (f->ClassID() == classId) return f.get();
  return nullptr;
}

// Destroys the factories, whatever references clients hold. Pointers obtained from FindFactory or
// GetClassObject must not be used afterwards.
void TComServerObject::ClearFactories() { FFactories.clear(); }

void TComServerObject::CountObject(bool created) { FObjects += created ? 1 : -1; }
void TComServerObject::CountLock(bool locked) { FLocks += locked ? 1 : -1; }
int64_t TComServerObject::ObjectCount() const { return FObjects; }

HRESULT TComServerObject::GetClassObject(const CLSID& classId, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TComObjectFactory* factory = FindFactory(classId);
  // An internal class gives the same answer as an unknown one.
  if (!factory || factory->Instancing() == TClassInstancing::ciInternal) return CLASS_E_CLASSNOTAVAILABLE;
  return factory->QueryInterface(iid, out);
}

// One live object or one outstanding lock is enough for S_FALSE. That is a success code too, so
// callers must compare with S_OK and not use SUCCEEDED.
HRESULT TComServerObject::CanUnloadNow() const { return FObjects == 0 && FLocks <= 0 ? S_OK : S_FALSE; }

HRESULT TComServerObject::UpdateRegistry(bool Register) {
  // The first failure ends the run with SELFREG_E_CLASS; entries written before it stay in the
  // registry.
  try {
    for (const auto& f : FFactories) f->UpdateRegistry(Register);
    if (!FTypeLib) return S_OK;
    const TTypeLibrary& lib = *FTypeLib;
    const std::string libKey = "TypeLib\\" + GUIDToString(lib.LibId);
    // Registration writes Interface keys for dispatch interfaces only, so removal collects just
    // those.
    std::vector<std::string> interfaces;
    for (const TTypeLibEntry& e : lib.Entries)
      if (e.Kind == TTypeLibEntry::tkDispInterface) interfaces.push_back("Interface\\" + GUIDToString(e.Id));
    if (Register) {
      const std::string file = ServerFileName();
      const std::string versionKey = libKey + "\\" + Version(lib);
      SetString(versionKey, "", lib.HelpString);
      // For version 1.0 the path is TypeLib, the library ID, then 1.0\0\win32, with the module's
      // own file as the value: the library is found inside the module.
      SetString(versionKey + "\\0\\win32", "", file);
      SetString(versionKey + "\\FLAGS", "", "0");
      SetString(versionKey + "\\HELPDIR", "", FolderOf(file));
      for (const TTypeLibEntry& e : lib.Entries) {
        if (e.Kind != TTypeLibEntry::tkDispInterface) continue;
        const std::string key = "Interface\\" + GUIDToString(e.Id);
        SetString(key, "", e.Name);
        // The automation marshaller works from type information, so the TypeLib values that follow
        // tell it which library and version describe the interface.
        SetString(key + "\\ProxyStubClsid32", "", kOleAutomationProxy);
        SetString(key + "\\TypeLib", "", GUIDToString(lib.LibId));
        SetString(key + "\\TypeLib", "Version", Version(lib));
      }
    } else {
      RegDeleteKey(HKEY_CLASSES_ROOT, libKey);
      for (const std::string& key : interfaces) RegDeleteKey(HKEY_CLASSES_ROOT, key);
    }
    return S_OK;
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

TComServerObject& ComServer() {
  // Never destroyed, so an automation object that dies during static teardown can still reach the
  // counter.
  static TComServerObject* server = new TComServerObject;
  return *server;
}

void DoneComServer() { ComServer().ClearFactories(); }

// ---- automation objects ---------------------------------------------------------------
TAutoObject::TAutoObject() { ComServer().CountObject(true); }
// Balances the constructor's count; while the object lives, CanUnloadNow answers S_FALSE.
TAutoObject::~TAutoObject() { ComServer().CountObject(false); }

// ---- entry points -------------------------------------------------------------------------
extern "C" {
// C linkage keeps the plain names that LoadInprocServer looks up. The start-up runs before the
// server is asked, so classes added by the hook can be found on the first call.
HRESULT DllGetClassObject(const CLSID& classId, const IID& iid, void** out) {
  LoadModuleOnce();
  return ComServer().GetClassObject(classId, iid, out);
}
HRESULT DllCanUnloadNow() {
  LoadModuleOnce();
  return ComServer().CanUnloadNow();
}
HRESULT DllRegisterServer() {
  LoadModuleOnce();
  return ComServer().UpdateRegistry(true);
}
HRESULT DllUnregisterServer() {
  LoadModuleOnce();
  return ComServer().UpdateRegistry(false);
}
}

// ---- client side ----------------------------------------------------------------------------
bool LoadInprocServer(const std::string& fileName, TInprocServer& server, std::string& error) {
  // Starts from an empty record. A handle still in it is not closed here, so unload a used record
  // before passing it again.
  server = TInprocServer();
  // RTLD_NOW reports unresolved symbols here and not at a later call. RTLD_LOCAL keeps modules
  // apart although they export the same entry point names. RTLD_NODELETE leaves code and static
  // data in place after dlclose, so a reloaded module keeps its state and does not repeat its
  // start-up.
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    // Read once into a local, because dlerror clears the message as it returns it and a second
    // call would give null.
    const char* e = dlerror();
    error = e ? e : "cannot load " + fileName;
    return false;
  }
  server.Handle = handle;
  // Pairs each exported name with the field that receives its address, so one loop can fill and
  // check them.
  struct Entry {
    const char* Name;
    void** Slot;
  } entries[] = {
      {"DllGetClassObject", reinterpret_cast<void**>(&server.GetClassObject)},
      {"DllCanUnloadNow", reinterpret_cast<void**>(&server.CanUnloadNow)},
      {"DllRegisterServer", reinterpret_cast<void**>(&server.RegisterServer)},
      {"DllUnregisterServer", reinterpret_cast<void**>(&server.UnregisterServer)},
  };
  for (const Entry& e : entries) {
    *e.Slot = dlsym(handle, e.Name);
    if (!*e.Slot) {
      error = std::string("entry point ") + e.Name + " not found in " + fileName;
      // Also clears the slots already filled, so a failed load leaves no usable pointer behind.
      UnloadInprocServer(server);
      return false;
    }
  }
  return true;
}

void UnloadInprocServer(TInprocServer& server) {
  // An empty record is accepted, so unloading twice is harmless; the reset below clears the handle
  // and the function pointers together.
  if (server.Handle) dlclose(server.Handle);
  server = TInprocServer();
}

}  // namespace qz::platform
