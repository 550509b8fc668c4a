/*
 * Runs ConvertRegistry on small machine hives and compares text dumps taken before and after. Load
 * turns dump lines into keys and values, Dump turns the hive back into lines, and a case in kCases
 * pairs a starting dump with the expected one. Both directions share one line format, so a case is
 * loaded and dumped again to prove the round trip before the conversion runs. The registry lives
 * below QZ_ROOT, which therefore has to point at a fresh folder before Load.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "setup/ConvertRegistryUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using namespace platform;

// HKLM below "Software" (the machine's own "Microsoft" key aside) as lines:
// a key's path, then one line per value, "  Name=type:data" in creation
// order. Strings are shown as text, other data as hex; a binary that is
// Pattern(n) for n > 16 shows as "bin:@n".
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 256 term shifts the sequence by one in each further block of 256 bytes: byte 0 is 0,
  // byte 256 is 1. Blocks swapped or repeated by a chunked copy would thus show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return s;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_SZ: return "sz";
    case REG_EXPAND_SZ: return "esz";
    case REG_BINARY: return "bin";
    case REG_DWORD: return "dword";
    default: return "none";
  }
}

// Lists a key's values before descending into its subkeys, both in the order the registry
// enumerates them. The tests compare whole dumps, so that order is part of what they check.
void DumpKey(const std::string& path, std::vector<std::string>& lines) {
  lines.push_back(path);
  std::vector<std::string> names;
  RegEnumValues(HKEY_LOCAL_MACHINE, path, names);
  for (const auto& name : names) {
    uint32_t type = 0;
    std::string data;
    RegQueryValue(HKEY_LOCAL_MACHINE, path, name, type, data);
    std::string shown;
    if (type == REG_SZ || type == REG_EXPAND_SZ)
      shown = data;
    else if (data.size() > 16 && data == Pattern(data.size()))
      shown = "@" + std::to_string(data.size());
    else
      shown = test::Hex(data);
    lines.push_back("  " + name + "=" + TypeName(type) + ":" + shown);
  }
  std::vector<std::string> keys;
  RegEnumKeys(HKEY_LOCAL_MACHINE, path, keys);
  // The Microsoft key is skipped directly below Software only; a key of that name deeper down
  // would be listed.
  for (const auto& key : keys)
    if (path != "Software" || key != "Microsoft") DumpKey(path + "\\" + key, lines);
}

std::vector<std::string> Dump() {
  std::vector<std::string> lines;
  DumpKey("Software", lines);
  lines.erase(lines.begin());  // "Software" itself
  return lines;
}

// Writes the keys and values of dump lines into HKLM.
void Load(const std::vector<std::string>& lines) {
  // Value lines carry no path, so they belong to the key line read last.
  std::string key;
  for (const auto& line : lines) {
    if (line.rfind("  ", 0) != 0) {
      key = line;
      ASSERT_TRUE(RegCreateKey(HKEY_LOCAL_MACHINE, key)) << key;
      continue;
    }
    // A line without '=' leaves eq at npos, and the search for ':' from there also gives npos, so
    // the one check below catches both mistakes.
    size_t eq = line.find('='), colon = line.find(':', eq);
    ASSERT_NE(colon, std::string::npos) << line;
    std::string name = line.substr(2, eq - 2), type = line.substr(eq + 1, colon - eq - 1);
    std::string data = line.substr(colon + 1);
    uint32_t t = type == "sz" ? REG_SZ : type == "esz" ? REG_EXPAND_SZ : type == "bin" ? REG_BINARY
               : type == "dword" ? REG_DWORD : REG_NONE;
    if (t != REG_SZ && t != REG_EXPAND_SZ)
      data = data.rfind("@", 0) == 0 ? Pattern(std::stoul(data.substr(1))) : test::Unhex(data);
    ASSERT_TRUE(RegSetValue(HKEY_LOCAL_MACHINE, key, name, t, data)) << line;
  }
}

// One migration: the hive to load, how to run the conversion, and the hive expected afterwards.
struct TMigrationCase {
  const char* Name;
  bool DeleteOld;
  bool MachineReadOnly;
  std::vector<std::string> Before;
  std::vector<std::string> After;  // empty: as Before
};

const std::vector<std::string> kServerKey = {
    "Software\\Tulvo",
    "  InstallDir=esz:C:\\Tulvo\\",
    "  Version=sz:8.1",
    "  Name=sz:Admin",
    "  Other=sz:not moved",
    "  DNSQuery=bin:@5000",
    "  SMTPTest=bin:",
    "  TULVONotify=bin:0102ff",
    "Software\\Tulvo\\Sub",
    "  X=dword:01000000",
};
// The expandable InstallDir arrives as a plain string, absent texts are written empty, and
// TULVONotify becomes Notify. The empty SMTPTest, the value Other and the subkey are not carried
// over.
const std::vector<std::string> kServerKeyMoved = {
    "Software\\Norvane",
    "Software\\Norvane\\Tulvo Mail Server",
    "  InstallDir=sz:C:\\Tulvo\\",
    "  Version=sz:8.1",
    "  Name=sz:Admin",
    "  Email=sz:",
    "  Country=sz:",
    "  Company=sz:",
    "  DNSQuery=bin:@5000",
    "  Notify=bin:0102ff",
};
const std::vector<std::string> kWebMailKey = {
    "Software\\NWEBMAIL",
    "  Company=sz:Firm",
    "  InstallDir=sz:C:\\Web\\",
    "  Email=sz:a@b.example",
};
// Holds values without a key line, because Software\Norvane is dumped once even when both keys
// move; a case puts the fitting key lines in front.
const std::vector<std::string> kWebMailMoved = {
    "  InstallDir=sz:C:\\Web\\",
    "  Version=sz:",
    "  Name=sz:",
    "  Email=sz:a@b.example",
    "  Country=sz:",
    "  Company=sz:Firm",
};

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// `lines` with `line` added as the last value of their first key.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& line) {
  // Starts behind the key line, so `lines` must not be empty. In kServerKey the new line lands at
  // index 8, just before the Sub key.
  auto next = lines.begin() + 1;
  while (next != lines.end() && next->rfind("  ", 0) == 0) ++next;
  lines.insert(next, line);
  return lines;
}

// Built during static initialization from the vectors above. Within one source file these
// initialize in order of definition, so the table has to stay below them.
const std::vector<TMigrationCase> kCases = {
    {"NorvanePresentLeavesOldKeysAlone", true, false,
     Cat({{"Software\\Norvane"}, kServerKey, kWebMailKey}), {}},
    {"ServerKeyMovesWithBinariesOfAnySize", true, false, kServerKey, kServerKeyMoved},
    {"OldKeysKeptWithoutDeleteOld", false, false, kServerKey, Cat({kServerKey, kServerKeyMoved})},
    {"WebMailOnlyMovesWithoutServerKey", true, false, kWebMailKey,
     Cat({{"Software\\Norvane", "Software\\Norvane\\Norvane Web Mail"}, kWebMailMoved})},
    {"BothKeysMove", true, false, Cat({kServerKey, kWebMailKey}),
     Cat({kServerKeyMoved, {"Software\\Norvane\\Norvane Web Mail"}, kWebMailMoved})},
    // A key that cannot be read whole stays as it is and nothing is written
    // for it; the other key still moves.
    {"StringOfAnotherTypeKeepsServerKey", true, false,
     Cat({With(kServerKey, "  Email=dword:05000000"), kWebMailKey}),
     Cat({With(kServerKey, "  Email=dword:05000000"), {"Software\\Norvane", "Software\\Norvane\\Norvane Web Mail"},
          kWebMailMoved})},
    {"BinaryOfAnotherTypeKeepsServerKey", true, false,
     Cat({With(kServerKey, "  Settings=sz:text"), kWebMailKey}),
     Cat({With(kServerKey, "  Settings=sz:text"), {"Software\\Norvane", "Software\\Norvane\\Norvane Web Mail"},
          kWebMailMoved})},
    {"WrongTypesInBothKeysWriteNothing", true, false,
     Cat({With(kServerKey, "  Settings=none:00"), With(kWebMailKey, "  Version=bin:01")}), {}},
    {"ReadOnlyMachineHiveChangesNothing", true, true, Cat({kServerKey, kWebMailKey}), {}},
};

class ConvertRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QZ_ROOT", FRoot.Path().c_str(), 1); }
  void TearDown() override {
    SetMachineHiveReadOnly(false);
    unsetenv("QZ_ROOT");
  }
  test::TempDir FRoot;
};

TEST_F(ConvertRegistryTest, MovesOldServerKeysAsTheDumpsShow) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.Name);
    test::TempDir root;
    setenv("QZ_ROOT", root.Path().c_str(), 1);
    Load(c.Before);
    // An ASSERT inside Load leaves only Load, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Dump(), c.Before);
    // Read-only covers the conversion alone; Load needs a writable hive, and so does the next
    // case.
    SetMachineHiveReadOnly(c.MachineReadOnly);
    ConvertRegistry(c.DeleteOld);
    SetMachineHiveReadOnly(false);
    EXPECT_EQ(Dump(), c.After.empty() ? c.Before : c.After);
  }
}

TEST_F(ConvertRegistryTest, SecondRunChangesNothing) {
  Load(Cat({kServerKey, kWebMailKey}));
  ConvertRegistry(true);
  Load(kWebMailKey);  // an older web mail installed again afterwards
  // Taken after the old web mail key is back. The second run finds Software\Norvane present and
  // must leave that old key alone, although it is told to delete old keys.
  auto withNew = Dump();
  ConvertRegistry(true);
  EXPECT_EQ(Dump(), withNew);
}

}  // namespace
}  // namespace qz
