// A registry accessor that the installer's wizard form carries, one per key
// it looks at: a root key, the key path above the section (RegistryArea,
// with a leading "\") and the key's own name (RegistrySection). ReadString
// and WriteString address the key RegistryArea + "\" + RegistrySection;
// DeleteKey takes the full path from the caller. Failures are reported
// through OnError (with the component as sender) and are otherwise silent;
// only an exception of the write itself in WriteString reaches the caller.
#pragma once

#include <memory>
#include <string>

#include "platform/forms/Forms.h"
#include "platform/registry/Registry.h"

namespace qz {

// The predefined root keys HKEY_CLASSES_ROOT (0x80000000) to HKEY_DYN_DATA
// (0x80000006), in this order.
enum class TRegistryKey {
  hkCLASSES_ROOT,
  hkCURRENT_USER,
  hkLOCAL_MACHINE,
  hkUSERS,
  hkPERFORMANCE_DATA,
  hkCURRENT_CONFIG,
  hkDYN_DATA
};

class TAdvancedRegistry : public platform::TComponent {
 public:
  // Starts with hkCURRENT_USER, "\Software\Company" and "Help"; the form
  // sets all three.
  explicit TAdvancedRegistry(platform::TComponent* owner);
  ~TAdvancedRegistry() override;

  TRegistryKey GetRegistryRootKey() const { return FRegistryRootKey; }
  // Stores the value and points the registry object at the matching
  // predefined key; a value outside the enumeration is only stored.
  void SetRegistryRootKey(TRegistryKey value);

  std::string RegistryArea;
  std::string RegistrySection;
  platform::TNotifyEvent OnError;

  // The string value Name of the key; "" when it is missing. A missing key
  // or a value that cannot be read as a string calls OnError.
  std::string ReadString(const std::string& Name);
  // Writes the string value, creating the key when missing; OnError when the
  // key cannot be opened or created. ERegistryException from the write
  // itself passes to the caller (the key is closed all the same).
  void WriteString(const std::string& Name, const std::string& Value);
  // Deletes the key Key (a full path below the root) with its sub-keys;
  // OnError when that fails.
  void DeleteKey(const std::string& Key);

 private:
  void Error();
  std::string KeyPath() const;

  TRegistryKey FRegistryRootKey = TRegistryKey::hkCURRENT_USER;
  std::unique_ptr<platform::TRegistry> FRegistry;
};

}  // namespace qz
