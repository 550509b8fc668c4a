// The stand-in registry: two hives, HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE,
// each kept in one text file below the stand-in root (QZ_ROOT/Registry/HKCU.reg
// and HKLM.reg). Keys form a tree of names compared without regard to ASCII
// letter case (the spelling of the first creation is kept); each key holds
// typed values (REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ,
// REG_QWORD). Key paths use "\" as in Windows; they are data, not file paths.
//
// Every operation reads the hive file afresh and every change rewrites it
// through a temporary file and a rename, under a lock file, so two processes
// (the add-in and the installer) see each other's writes and lose none. A hive file that does not exist yet is
// created with the "Shell Folders" values that name the known folders of the
// stand-in root: HKCU "AppData" and "Local AppData", HKLM "Common AppData",
// and HKLM "ProgramFilesDir" under "Software\Microsoft\Windows\CurrentVersion".
// HKCU "Programs" names the Start-menu program folder,
// <root>/AppData/Microsoft/Windows/Start Menu/Programs (not created here).
//
// The machine hive (HKLM with HKEY_CLASSES_ROOT) can be made read-only, as
// for a user without administrator rights: QZ_REGISTRY_HKLM_READONLY=1 in the
// environment, so the switch holds for child programs too. Reads and opens
// of existing keys work; creating a key, setting or deleting a value and
// deleting a key there fail.
//
// TRegistry is the class library's registry object: a root key, one open key
// at a time, typed reads and writes that raise ERegistryException when a
// value is missing, of the wrong type, or cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace qz::platform {

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

// Value types.
constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

// Access masks the registry object is opened with.
constexpr uint32_t KEY_READ = 0x20019;
constexpr uint32_t KEY_WRITE = 0x20006;
constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

class ERegistryException : public Exception {
  using Exception::Exception;
};

// The class library's names of the value types.
enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// The path of a hive's file below the current stand-in root; empty for a root
// key that has no hive (HKEY_CLASSES_ROOT is kept in HKLM\Software\Classes).
std::string RegistryHiveFile(HKEY root);

// Turns the read-only switch of the machine hive on or off for this process
// and the programs it starts (it sets or clears QZ_REGISTRY_HKLM_READONLY).
void SetMachineHiveReadOnly(bool readOnly);
// True when QZ_REGISTRY_HKLM_READONLY is set to anything but "" or "0".
bool MachineHiveReadOnly();

// ---- raw access (the Reg* calls) ---------------------------------------------
// Key paths may start with "\"; empty path components are ignored.
// True when the key exists.
bool RegKeyExists(HKEY root, const std::string& key);
// True when the key exists or was created with its missing parents.
bool RegCreateKey(HKEY root, const std::string& key);
// True when the key existed and was removed with everything below it.
bool RegDeleteKey(HKEY root, const std::string& key);
// True and `type`/`data` filled when the value exists. The empty name is the
// key's default value. Strings are bytes without a terminator; REG_DWORD is 4
// little-endian bytes, REG_QWORD 8; REG_MULTI_SZ strings each end with a 0 byte.
bool RegQueryValue(HKEY root, const std::string& key, const std::string& name, uint32_t& type,
                   std::string& data);
// True when the value was stored (the key must exist).
bool RegSetValue(HKEY root, const std::string& key, const std::string& name, uint32_t type,
                 const std::string& data);
// True when the value existed and was removed.
bool RegDeleteValue(HKEY root, const std::string& key, const std::string& name);
// The names of the sub-keys and of the values of a key, in creation order;
// False when the key does not exist.
bool RegEnumKeys(HKEY root, const std::string& key, std::vector<std::string>& names);
bool RegEnumValues(HKEY root, const std::string& key, std::vector<std::string>& names);

// ---- the registry object -------------------------------------------------------
class TRegistry : public TObject {
 public:
  TRegistry() : TRegistry(KEY_ALL_ACCESS) {}
  explicit TRegistry(uint32_t access) : Access(access) {}
  ~TRegistry() override = default;

  HKEY RootKey() const { return FRootKey; }
  // Closes any open key first.
  void SetRootKey(HKEY root);
  // The open key's path below the root ("" when none is open).
  const std::string& CurrentPath() const { return FCurrentPath; }
  bool KeyOpen() const { return FOpen; }
  uint32_t Access;

  // A key starting with "\" is taken from the root; any other from the open
  // key (or the root when none is open). False when the key is missing and
  // CanCreate is off, or cannot be created.
  bool OpenKey(const std::string& key, bool canCreate);
  // As OpenKey without creation; writes through the key then fail.
  bool OpenKeyReadOnly(const std::string& key);
  void CloseKey();
  bool CreateKey(const std::string& key);
  bool DeleteKey(const std::string& key);
  bool KeyExists(const std::string& key) const;
  bool HasSubKeys() const;
  void GetKeyNames(TStringList& names) const;
  void GetValueNames(TStringList& names) const;

  bool ValueExists(const std::string& name) const;
  bool DeleteValue(const std::string& name);
  TRegDataType GetDataType(const std::string& name) const;
  // Bytes of the value's data (strings count a terminating zero); -1 when missing.
  int32_t GetDataSize(const std::string& name) const;

  // "" for a missing value; raises for a value that is not a string.
  std::string ReadString(const std::string& name) const;
  // Raises when the value is missing or not a REG_DWORD.
  int32_t ReadInteger(const std::string& name) const;
  bool ReadBool(const std::string& name) const { return ReadInteger(name) != 0; }
  // The value's bytes, whatever its type; raises when missing.
  std::string ReadBinaryData(const std::string& name) const;

  // Each raises ERegistryException "Failed to set data for '<name>'" when no
  // key is open, the key was opened read-only, or the hive cannot be written.
  void WriteString(const std::string& name, const std::string& value);
  void WriteExpandString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  void WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }
  void WriteBinaryData(const std::string& name, const std::string& data);

 private:
  std::string Resolve(const std::string& key) const;
  void Write(const std::string& name, uint32_t type, const std::string& data);
  bool Query(const std::string& name, uint32_t& type, std::string& data) const;

  HKEY FRootKey = HKEY_CURRENT_USER;
  std::string FCurrentPath;
  bool FOpen = false;
  bool FReadOnly = false;
};

}  // namespace qz::platform
