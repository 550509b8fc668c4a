/*
 * Keeps each module's type library description in a process-wide map keyed by file name and hands
 * it out through reference-counted COM objects. SetModuleTypeLibResource stores or removes an
 * entry, and LoadTypeLib wraps the current one in a TypeLib, which creates a TypeInfo per
 * requested entry. LoadRegTypeLib only turns an identifier and version into a file name through
 * the registry, then takes the same path. The objects share an immutable copy, so replacing or
 * removing a map entry leaves those already handed out unchanged.
 */
#include "platform/com/TypeLibraries.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/ComServer.h"
#include "platform/registry/Registry.h"
#include "platform/win/CodePage.h"

namespace qz::platform {

const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

using Library = std::shared_ptr<const TTypeLibrary>;

std::mutex& ResourceMutex() {
  // Created on first use and never deleted, so it stays usable while other statics are being
  // destroyed.
  static auto* m = new std::mutex;
  return *m;
}

std::map<std::string, Library>& Resources() {
  static auto* r = new std::map<std::string, Library>;
  return *r;
}

void Document(const std::string& name, const std::string& help, std::u16string* outName, std::u16string* outHelp) {
  if (outName) *outName = Utf8ToWide(name);
  if (outHelp) *outHelp = Utf8ToWide(help);
}

// Reference counting shared by the two objects; each counts as a live object.
template <class Interface>
class Counted : public Interface {
 public:
  // The count starts at 1, so whoever creates the object already owns a reference and must not add
  // one for it.
  Counted(const IID& iid) : FIid(iid) { ComObjectCreated(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == FIid) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++FRefs; }
  uint32_t Release() override {
    // The new count is kept in a local because the object, FRefs included, is gone after the
    // delete.
    const uint32_t n = --FRefs;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ~Counted() override { ComObjectDestroyed(); }

 private:
  // Only a reference is held, so the IID passed in must outlive the object; both derived classes
  // pass namespace-scope constants.
  const IID& FIid;
  std::atomic<uint32_t> FRefs{1};
};

class TypeInfo final : public Counted<ITypeInfo> {
 public:
  // FLib is declared before FEntry and so is initialised first. FEntry must be bound through FLib,
  // since the parameter has been moved from by then. The index is not checked here; GetTypeInfo
  // does that.
  TypeInfo(Library lib, size_t index) : Counted(IID_ITypeInfo), FLib(std::move(lib)), FEntry(FLib->Entries[index]) {}
  HRESULT GetTypeAttr(TYPEATTR& attr) override {
    attr.guid = FEntry.Id;
    attr.typekind = FEntry.Kind == TTypeLibEntry::tkDispInterface ? TKIND_DISPATCH : TKIND_COCLASS;
    return S_OK;
  }
  HRESULT GetDocumentation(MEMBERID id, std::u16string* name, std::u16string* docString) override {
    if (id != MEMBERID_NIL) return TYPE_E_ELEMENTNOTFOUND;
    Document(FEntry.Name, FEntry.HelpString, name, docString);
    return S_OK;
  }

 private:
  Library FLib;  // keeps FEntry alive
  const TTypeLibEntry& FEntry;
};

class TypeLib final : public Counted<ITypeLib> {
 public:
  explicit TypeLib(Library lib) : Counted(IID_ITypeLib), FLib(std::move(lib)) {}
  uint32_t GetTypeInfoCount() override { return static_cast<uint32_t>(FLib->Entries.size()); }
  HRESULT GetTypeInfo(uint32_t index, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index >= FLib->Entries.size()) return TYPE_E_ELEMENTNOTFOUND;
    *out = new TypeInfo(FLib, index);
    // The new object's initial reference passes to the caller, and its copy of FLib lets it
    // outlive this TypeLib.
    return S_OK;
  }
  HRESULT GetLibAttr(TLIBATTR& attr) override {
    attr.guid = FLib->LibId;
    attr.lcid = 0;
    attr.wMajorVerNum = FLib->MajorVersion;
    attr.wMinorVerNum = FLib->MinorVersion;
    return S_OK;
  }
  HRESULT GetDocumentation(int32_t index, std::u16string* name, std::u16string* docString) override {
    if (index == -1) {
      Document(FLib->Name, FLib->HelpString, name, docString);
      return S_OK;
    }
    // Negative values are refused before the cast, which would turn them into huge unsigned
    // indexes.
    if (index < 0 || static_cast<size_t>(index) >= FLib->Entries.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TTypeLibEntry& e = FLib->Entries[static_cast<size_t>(index)];
    Document(e.Name, e.HelpString, name, docString);
    return S_OK;
  }

 private:
  Library FLib;
};

}  // namespace

void SetModuleTypeLibResource(const std::string& file, const TTypeLibrary* library) {
  std::lock_guard<std::mutex> lock(ResourceMutex());
  if (library)
    Resources()[file] = std::make_shared<const TTypeLibrary>(*library);
  else
    Resources().erase(file);
}

HRESULT LoadTypeLib(const std::string& file, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The shared pointer is copied under the lock and the object built after it is released. From
  // then on a concurrent SetModuleTypeLibResource can replace the map entry without touching this
  // library.
  Library lib;
  {
    std::lock_guard<std::mutex> lock(ResourceMutex());
    const auto found = Resources().find(file);
    if (found == Resources().end()) return TYPE_E_CANTLOADLIBRARY;
    lib = found->second;
  }
  *out = new TypeLib(std::move(lib));
  return S_OK;
}

HRESULT LoadRegTypeLib(const GUID& libId, uint16_t major, uint16_t minor, LCID lcid, ITypeLib** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::string versionKey = "TypeLib\\" + GUIDToString(libId) + "\\" + std::to_string(major) + "." +
                                 std::to_string(minor) + "\\";
  char locale[16];
  std::snprintf(locale, sizeof locale, "%x", static_cast<unsigned>(lcid));
  std::string file;
  // The exact locale is tried before the neutral one: lcid 1033 gives "409\win32", then "0\win32".
  for (const std::string& key : {versionKey + locale + "\\win32", versionKey + "0\\win32"}) {
    uint32_t type = 0;
    if (RegQueryValue(HKEY_CLASSES_ROOT, key, "", type, file) && !file.empty()) break;
    // Text left by an unsuccessful read must not pass for a file name in the test after the loop.
    file.clear();
  }
  if (file.empty()) return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLib(file, out);
}

}  // namespace qz::platform
