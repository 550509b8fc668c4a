/*
 * Gives named string values of one registry key to its owner, opening and closing the key within
 * each call, so the public path fields may change between calls. Errors go through one optional
 * event, and a failed read still returns an empty string.
 */
#include "setup/AdvancedRegistry.h"

namespace qz {

using platform::TRegistry;

TAdvancedRegistry::TAdvancedRegistry(platform::TComponent* owner)
    : platform::TComponent(owner),
      RegistryArea("\\Software\\Company"),
      RegistrySection("Help"),
      FRegistry(std::make_unique<TRegistry>()) {
  // Runs in the body because it needs FRegistry, which the initialiser list has just made.
  SetRegistryRootKey(TRegistryKey::hkCURRENT_USER);
}

TAdvancedRegistry::~TAdvancedRegistry() = default;

void TAdvancedRegistry::SetRegistryRootKey(TRegistryKey value) {
  FRegistryRootKey = value;
  int index = static_cast<int>(value);
  // Adds the enumeration's position to the first root key: hkLOCAL_MACHINE is 2, giving
  // 0x80000002. The enumerators must therefore keep their order.
  if (index >= static_cast<int>(TRegistryKey::hkCLASSES_ROOT) && index <= static_cast<int>(TRegistryKey::hkDYN_DATA))
    FRegistry->SetRootKey(platform::HKEY_CLASSES_ROOT + static_cast<platform::HKEY>(index));
}

void TAdvancedRegistry::Error() {
  if (OnError) OnError(this);
}

std::string TAdvancedRegistry::KeyPath() const { return RegistryArea + "\\" + RegistrySection; }

std::string TAdvancedRegistry::ReadString(const std::string& Name) {
  std::string result;
  std::string path = KeyPath();
  // The key is always closed between calls, so a path without a leading "\"
  // is taken from the root as well.
  FRegistry->CloseKey();
  if (!FRegistry->KeyExists(path) || !FRegistry->OpenKey(path, false)) {
    Error();
    return result;
  }
  try {
    result = FRegistry->ReadString(Name);
  } catch (const platform::Exception&) {
    Error();
  }
  FRegistry->CloseKey();
  return result;
}

void TAdvancedRegistry::WriteString(const std::string& Name, const std::string& Value) {
  FRegistry->CloseKey();
  if (!FRegistry->OpenKey(KeyPath(), true)) {
    Error();
    return;
  }
  try {
    FRegistry->WriteString(Name, Value);
  } catch (...) {
    // Closes the key before passing the exception on, since the normal close below is not reached.
    FRegistry->CloseKey();
    throw;
  }
  FRegistry->CloseKey();
}

void TAdvancedRegistry::DeleteKey(const std::string& Key) {
  FRegistry->CloseKey();
  if (!FRegistry->DeleteKey(Key)) Error();
}

}  // namespace qz
