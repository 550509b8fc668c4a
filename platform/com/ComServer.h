// The in-process COM server frame of a module (a shared library) and its
// client side.
//
// Server side: each module has one server object, ComServer(), compiled into
// the module itself so that every library has its own. The module's units
// create their class factories at load (their Init routines); a factory adds
// itself to the server, which answers the four entry points from its list:
// DllGetClassObject (the factory of a class), DllCanUnloadNow (S_OK while no
// object and no lock is alive), DllRegisterServer and DllUnregisterServer
// (each factory's UpdateRegistry, then the type library's keys). The server
// owns its factories until the module unloads (DoneComServer).
//
// Registration writes the keys of HKEY_CLASSES_ROOT as Windows has them: the
// ProgID with its "CLSID", "CLSID\{...}" with "ProgID", "InprocServer32"
// (the module's path, ThreadingModel) and "TypeLib", the type library under
// "TypeLib\{...}\1.0" and each dispatch interface under "Interface\{...}".
//
// Client side: LoadInprocServer binds a module's four entry points with
// dlopen. A module registers handlers (form classes, window procedures)
// with the process's platform, so it is never unmapped: UnloadInprocServer
// lets it go, and its code stays in place to the process's end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/ComRuntime.h"

namespace qz::platform {

enum class TClassInstancing { ciInternal, ciSingleInstance, ciMultiInstance };
enum class TThreadingModel { tmSingle, tmApartment, tmFree, tmBoth };
// "Apartment", "Free", "Both"; "" for tmSingle (no value is written).
std::string ThreadingModelName(TThreadingModel model);

// One entry of a type library.
struct TTypeLibEntry {
  enum TKind { tkDispInterface, tkCoClass } Kind = tkCoClass;
  std::string Name;
  GUID Id;
  std::string HelpString;
};

// A module's type library: name, identifier, version, help text, entries.
struct TTypeLibrary {
  std::string Name;
  GUID LibId;
  uint16_t MajorVersion = 1;
  uint16_t MinorVersion = 0;
  std::string HelpString;
  std::vector<TTypeLibEntry> Entries;
  // The entry of that identifier, or null.
  const TTypeLibEntry* Find(const GUID& id) const;
};

class TComServerObject;

// A class factory of the module's server. Objects it makes count as the
// module's objects while they live (TAutoObject does this).
class TComObjectFactory : public IClassFactory {
 public:
  using TCreator = std::function<ComPtr<IUnknown>()>;
  // Adds itself to `server`, which owns it from then on.
  TComObjectFactory(TComServerObject& server, TCreator creator, const CLSID& classId, std::string className,
                    std::string description, TClassInstancing instancing, TThreadingModel threadingModel);
  virtual ~TComObjectFactory();
  TComObjectFactory(const TComObjectFactory&) = delete;
  TComObjectFactory& operator=(const TComObjectFactory&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  // The server holds the factory; these count only the references of callers.
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(bool lock) override;

  // Writes (Register) or removes the class keys; raises ERegistryException
  // when a key cannot be written.
  virtual void UpdateRegistry(bool Register);

  const CLSID& ClassID() const { return FClassId; }
  const std::string& ClassName() const { return FClassName; }
  // Library name + "." + class name; the class name alone without a type library.
  std::string ProgID() const;
  const std::string& Description() const { return FDescription; }
  TClassInstancing Instancing() const { return FInstancing; }
  TThreadingModel ThreadingModel() const { return FThreadingModel; }
  TComServerObject& ComServer() const { return FServer; }

 private:
  TComServerObject& FServer;
  TCreator FCreator;
  CLSID FClassId;
  std::string FClassName, FDescription;
  TClassInstancing FInstancing;
  TThreadingModel FThreadingModel;
};

// The factory of automation objects: also writes the class's "TypeLib" and
// "Version" keys.
class TAutoObjectFactory : public TComObjectFactory {
 public:
  using TComObjectFactory::TComObjectFactory;
  void UpdateRegistry(bool Register) override;
};

// The module's server.
class TComServerObject {
 public:
  TComServerObject();
  ~TComServerObject();

  // The module's file (found from the server's own code), its type library.
  std::string ServerFileName() const;
  const TTypeLibrary* TypeLib() const { return FTypeLib; }
  // The module's type library (null: none); it is also the library resource
  // of the module's file that LoadTypeLib reads (TypeLibraries.h).
  void SetTypeLib(const TTypeLibrary* typeLib);

  // Takes ownership (TComObjectFactory's constructor calls it).
  void AddFactory(TComObjectFactory* factory);
  // The factory of the class, or null.
  TComObjectFactory* FindFactory(const CLSID& classId) const;
  size_t FactoryCount() const { return FFactories.size(); }
  // Frees every factory.
  void ClearFactories();

  // Live objects of the module's classes and server locks.
  void CountObject(bool created);
  void CountLock(bool locked);
  int64_t ObjectCount() const;

  // The entry points' work.
  HRESULT GetClassObject(const CLSID& classId, const IID& iid, void** out);
  HRESULT CanUnloadNow() const;
  // Every factory's UpdateRegistry, then the type library; SELFREG_E_CLASS
  // when a key could not be written.
  HRESULT UpdateRegistry(bool Register);

 private:
  std::vector<std::unique_ptr<TComObjectFactory>> FFactories;
  const TTypeLibrary* FTypeLib = nullptr;
  std::atomic<int64_t> FObjects{0};
  std::atomic<int64_t> FLocks{0};
};

// The calling module's server (one per module, made at first use).
TComServerObject& ComServer();
// Frees the module's factories (the module's unload).
void DoneComServer();

// The base of the module's automation objects: counts itself as an object
// of the module while it lives and calls AfterConstruction once made through
// its factory (CreateAutoObject).
class TAutoObject : public DispatchObject {
 public:
  TAutoObject();
  virtual void AfterConstruction() {}

 protected:
  ~TAutoObject() override;
};

// A new object of T (one reference, adopted) after AfterConstruction.
template <class T>
ComPtr<IUnknown> CreateAutoObject() {
  T* object = new T();
  object->AfterConstruction();
  return ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(object));
}

constexpr HRESULT SELFREG_E_CLASS = HR(0x80040201);

// ---- the module's entry points (exported by the module, nothing else is) --------
// Each entry point first runs the module's start-up, QZModuleLoad, once
// (when the module defines it): the module's units are initialised in their
// order after the run time has made the module's static objects.
extern "C" {
__attribute__((weak)) void QZModuleLoad();
HRESULT DllGetClassObject(const CLSID& classId, const IID& iid, void** out);
HRESULT DllCanUnloadNow();
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}

// ---- client side ----------------------------------------------------------------
struct TInprocServer {
  void* Handle = nullptr;
  HRESULT (*GetClassObject)(const CLSID&, const IID&, void**) = nullptr;
  HRESULT (*CanUnloadNow)() = nullptr;
  HRESULT (*RegisterServer)() = nullptr;
  HRESULT (*UnregisterServer)() = nullptr;
};
// Loads the module and binds its four entry points; False with `error`
// (dlerror's text or the missing entry's name) when it cannot.
bool LoadInprocServer(const std::string& fileName, TInprocServer& server, std::string& error);
// Drops the load's reference (the code stays mapped); the record is cleared.
void UnloadInprocServer(TInprocServer& server);

}  // namespace qz::platform
