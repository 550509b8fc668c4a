// libredemption.so, shipped as "redemption.dll": the safe-item library as an
// in-process COM server of its own. Its classes are those of the safe-item
// stand-in ("Redemption.SafeMailItem" ...), whose code is the process's (the
// loading program exports the platform, as Windows and Office are the
// process's); the library adds what makes it a registrable server: the
// module's class factories and the four entry points of the COM server frame,
// the only names it exports. Registration writes, per class, the ProgID with
// its "CLSID", and "CLSID\{...}" with the class name, "InprocServer32" (this
// file, ThreadingModel "Apartment") and "ProgID"; a key that cannot be
// written, or one that stays after unregistration, gives SELFREG_E_CLASS.
#include <string>

#include "platform/com/ComServer.h"
#include "platform/outlook/SafeItems.h"
#include "platform/registry/Registry.h"

namespace {

using namespace qz::platform;

constexpr const char* kLibraryPrefix = "Redemption.";

// A class of the library. Unregistering also fails when a key that exists
// cannot be removed (the base ignores that).
class TSafeItemFactory : public TComObjectFactory {
 public:
  TSafeItemFactory(const outlook::TSafeItemClass& c)
      : TComObjectFactory(qz::platform::ComServer(), c.Create, c.Clsid, c.ProgId, ClassNameOf(c.ProgId),
                          TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment) {}

  void UpdateRegistry(bool Register) override {
    if (Register) {
      TComObjectFactory::UpdateRegistry(true);
      return;
    }
    for (const std::string& key : {ProgID(), "CLSID\\" + GUIDToString(ClassID())})
      if (RegKeyExists(HKEY_CLASSES_ROOT, key) && !RegDeleteKey(HKEY_CLASSES_ROOT, key))
        throw ERegistryException("Failed to delete key '" + key + "'");
  }

 private:
  // "SafeMailItem" of "Redemption.SafeMailItem".
  static std::string ClassNameOf(const std::string& progId) {
    const std::string prefix = kLibraryPrefix;
    return progId.compare(0, prefix.size(), prefix) == 0 ? progId.substr(prefix.size()) : progId;
  }
};

}  // namespace

// Called once by the COM server frame before its first entry point's work:
// one factory per class, owned by the module's server.
extern "C" void QZModuleLoad() {
  for (const outlook::TSafeItemClass& c : outlook::SafeItemClasses()) new TSafeItemFactory(c);
}
