/*
 * Moves registry values in two phases per key: MoveKey has ReadOldValues collect them in memory,
 * closes the old key, then writes them under the new one. Nothing is created at the target until
 * the whole read has succeeded.
 */
#include "setup/ConvertRegistryUnit.h"

#include <string>
#include <vector>

#include "platform/registry/Registry.h"

namespace qz {

using platform::ERegistryException;
using platform::HKEY_LOCAL_MACHINE;
using platform::TRegDataType;
using platform::TRegistry;

namespace {

const char kNorvaneKey[] = "\\Software\\Norvane";
const char kServerKey[] = "\\Software\\Tulvo";
const char kServerTarget[] = "\\Software\\Norvane\\Tulvo Mail Server";
const char kWebMailKey[] = "\\Software\\NWEBMAIL";
const char kWebMailTarget[] = "\\Software\\Norvane\\Norvane Web Mail";

const char* const kStringNames[] = {"InstallDir", "Version", "Name", "Email", "Country", "Company"};

struct TBinaryName {
  const char* OldName;
  const char* NewName;
};
// Values are looked up by the first name and written under the second, so an entry whose name
// stays the same lists it twice.
const TBinaryName kBinaryNames[] = {
    {"DNSQuery", "DNSQuery"}, {"Settings", "Settings"}, {"SMTPTest", "SMTPTest"}, {"TULVONotify", "Notify"}};

struct TMovedValue {
  std::string Name;
  bool Binary = false;
  std::string Data;
};

// Reads the values to move from the open key into `values`; False when one
// of them cannot be read as its kind.
bool ReadOldValues(const TRegistry& reg, bool withBinaries, std::vector<TMovedValue>& values) {
  try {
    for (const char* name : kStringNames) values.push_back({name, false, reg.ReadString(name)});
    if (!withBinaries) return true;
    for (const auto& b : kBinaryNames) {
      // An absent binary is skipped, while one of another type fails the whole key, so that its
      // data is not lost when the old key is deleted.
      if (!reg.ValueExists(b.OldName)) continue;
      if (reg.GetDataType(b.OldName) != TRegDataType::rdBinary) return false;
      std::string data = reg.ReadBinaryData(b.OldName);
      if (!data.empty()) values.push_back({b.NewName, true, std::move(data)});
    }
  } catch (const ERegistryException&) {
    return false;
  }
  return true;
}

// Moves one old key to its new place; a key that cannot be read whole or
// written stays as it was.
void MoveKey(const char* oldKey, const char* newKey, bool withBinaries, bool deleteOld) {
  TRegistry oldReg;
  oldReg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!oldReg.OpenKey(oldKey, false)) return;
  std::vector<TMovedValue> values;
  bool readable = ReadOldValues(oldReg, withBinaries, values);
  oldReg.CloseKey();
  if (!readable) return;

  TRegistry newReg;
  newReg.SetRootKey(HKEY_LOCAL_MACHINE);
  if (!newReg.OpenKey(newKey, true)) return;
  try {
    for (const auto& v : values) {
      if (v.Binary)
        newReg.WriteBinaryData(v.Name, v.Data);
      else
        newReg.WriteString(v.Name, v.Data);
    }
  } catch (const ERegistryException&) {
    // Values written before the failure stay in the new key. Returning here skips the deletion, so
    // the old key still holds the full set.
    return;
  }
  newReg.CloseKey();
  // The path starts at the root, so it can be deleted through oldReg although its key was closed
  // above.
  if (deleteOld) oldReg.DeleteKey(oldKey);
}

}  // namespace

void ConvertRegistry(bool DeleteOld) {
  {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(kNorvaneKey, false)) return;
  }
  MoveKey(kServerKey, kServerTarget, true, DeleteOld);
  MoveKey(kWebMailKey, kWebMailTarget, false, DeleteOld);
}

}  // namespace qz
