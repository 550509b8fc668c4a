/*
 * Stores a tree of named keys with typed values in a text file per hive, and offers it as free
 * Reg* calls and as the TRegistry object. Each Reg* call takes a THiveGuard first, then builds a
 * fresh THive with Load, walks it with Find and, when it changed something, hands it to Save; no
 * tree outlives a call. TRegistry keeps a root, a path and two flags, and turns its methods into
 * Reg* calls on that path. The guard's mutex is not recursive, so code that holds a guard must
 * work on the tree directly and not call another Reg* function.
 */
#include "platform/registry/Registry.h"

#include "platform/rtl/Classes.h"
#include "platform/win/KnownFolders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qz::platform {

namespace {

// ---- hive model ------------------------------------------------------------------
struct TRegValue {
  // Kept as first written; lookups ignore ASCII case, and the empty name is an ordinary name here.
  std::string Name;
  uint32_t Type = REG_NONE;
  // Raw bytes whose meaning depends on Type; they may hold zero bytes and are written to the file
  // as hex.
  std::string Data;
};

// A node of the tree. Children are held through unique_ptr, so a TRegKey pointer from Find stays
// valid when a sibling is added and the vector grows. Pointers to values have no such protection:
// adding to Values may move them.
struct TRegKey {
  std::string Name;
  std::vector<TRegValue> Values;
  std::vector<std::unique_ptr<TRegKey>> Keys;
};


// Splits at backslashes and drops empty parts, so "\Software\\Classes\" gives "Software" and
// "Classes". An empty path gives no parts, which makes Find return the root itself.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Compares names without ASCII case, so creating "software" beside "Software" finds the existing
// key and keeps its spelling. New keys go to the end, which gives the creation order that
// enumeration reports.
TRegKey* Child(TRegKey* key, const std::string& name, bool create) {
  for (auto& k : key->Keys)
    if (SameText(k->Name, name)) return k.get();
  if (!create) return nullptr;
  key->Keys.push_back(std::make_unique<TRegKey>());
  key->Keys.back()->Name = name;
  return key->Keys.back().get();
}

// Walks one part at a time. With create on, every missing key on the way is added and the result
// is never null; with it off, the first missing part ends the walk with null and the tree is
// unchanged.
TRegKey* Find(TRegKey* root, const std::string& path, bool create) {
  TRegKey* k = root;
  for (const auto& part : SplitPath(path)) {
    k = Child(k, part, create);
    if (!k) return nullptr;
  }
  return k;
}

TRegValue* FindValue(TRegKey* key, const std::string& name) {
  for (auto& v : key->Values)
    if (SameText(v.Name, name)) return &v;
  return nullptr;
}

// ---- hive file ---------------------------------------------------------------------
// Line format: "[" escaped key path "]" opens a key; "escaped name" "=" type
// ":" hex data is one value of the key above. Escapes: %XX for "%", "=", "]",
// CR, LF and control bytes.
const char kHeader[] = "QZREGISTRY 1";

// Makes a name fit on one line of the file: "a=b" becomes "a%3Db". "[" is escaped too, so a value
// line can never begin like a key line, and "%" is escaped so that Unescape can't mistake literal
// text for an escape.
std::string Escape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  // The unsigned type matters: bytes from 128 up would be negative in a signed char, count as
  // control bytes and give a negative table index. As it is, they pass through unescaped.
  for (unsigned char c : s) {
    if (c < 32 || c == '%' || c == '=' || c == ']' || c == '[' || c == 127) {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

// Takes both letter cases because Escape writes capitals and ToHex small letters.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Escape: "%3D" gives 3 * 16 + 13 = 61, which is "=". A "%" without two hex digits after
// it is kept as it stands.
std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        r += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    r += s[i];
  }
  return r;
}

std::string ToHex(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += hex[c >> 4];
    r += hex[c & 15];
  }
  return r;
}

// Stops at the first pair that isn't hex and ignores an odd last digit, so a damaged line yields
// the bytes before the damage: "6162zz" gives "ab".
std::string FromHex(const std::string& s) {
  std::string r;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) break;
    r += static_cast<char>(h * 16 + l);
  }
  return r;
}

// Writes a key before its children, each with its full path, so reading the lines in order
// rebuilds the tree in the same order. Keys without values still get their line, or they would
// vanish on the next load. Only a root without values is left out.
void Serialise(const TRegKey& key, const std::string& path, std::string& out) {
  if (!path.empty() || !key.Values.empty()) {
    out += "[" + Escape(path) + "]\n";
    for (const auto& v : key.Values) out += Escape(v.Name) + "=" + std::to_string(v.Type) + ":" + ToHex(v.Data) + "\n";
  }
  for (const auto& k : key.Keys) Serialise(*k, path.empty() ? k->Name : path + "\\" + k->Name, out);
}


// When open fails, nothing else runs before the return, so errno still tells Load why. A read
// error leaves n negative and gives False, even if part of the data has arrived.
bool ReadWhole(const std::string& file, std::string& data) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  data.clear();
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

// Replaces the file as a whole: the data goes to a temporary file in the same folder, is flushed
// to disk, and only then renamed over the old one. A reader sees the old or the new text, never
// half of it, and a failed write leaves the old file in place.
bool WriteWhole(const std::string& file, const std::string& data) {
  // The process id keeps two processes from sharing a temporary file; threads of one process are
  // kept apart by the hive mutex.
  std::string tmp = file + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A write may take fewer bytes than asked, so the loop goes on from `done`. Only an
    // interrupted call is retried; a result of 0 counts as failure, since retrying it could loop
    // for ever.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// One loaded hive, local to a single Reg* call. Load fills it, and File is where Save writes it
// back.
struct THive {
  // The hive that is really used: for HKEY_CLASSES_ROOT, Load puts HKEY_LOCAL_MACHINE here.
  HKEY Root = 0;
  std::string File;
  std::string Prefix;  // path prefix inside the hive (HKEY_CLASSES_ROOT)
  TRegKey Top;
};

// Fills a new, empty hive. Values are appended without looking for an existing one, which is right
// only because the tree is empty and the names differ.
void Seed(THive& hive) {
  std::string root = QZRoot();
  const char* shell = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  auto set = [&](const std::string& path, const std::string& name, const std::string& value) {
    TRegKey* k = Find(&hive.Top, path, true);
    k->Values.push_back({name, REG_SZ, value});
  };
  if (hive.Root == HKEY_CURRENT_USER) {
    set(shell, "AppData", root + "/AppData");
    set(shell, "Local AppData", root + "/LocalAppData");
    set(shell, "Programs", root + "/AppData/Microsoft/Windows/Start Menu/Programs");
  } else {
    set(shell, "Common AppData", root + "/ProgramData");
    set("Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", root + "/Program Files");
  }
}

// Fills `hive` for `root`; False when the root key has no hive or its file
// cannot be read or created.
bool Load(HKEY root, THive& hive) {
  hive.Root = root;
  // Classes live inside the machine hive. Changing Root as well as setting the prefix makes Seed
  // and the read-only check in Save treat such calls as machine hive calls.
  if (root == HKEY_CLASSES_ROOT) {
    hive.Root = HKEY_LOCAL_MACHINE;
    hive.Prefix = "Software\\Classes\\";
  }
  hive.File = RegistryHiveFile(hive.Root);
  if (hive.File.empty()) return false;
  std::string text;
  if (!ReadWhole(hive.File, text)) {
    // Only a file that isn't there is replaced by a seeded one. Any other error must fail, or an
    // existing hive that can't be read for the moment would be overwritten with defaults.
    if (errno != ENOENT) return false;
    Seed(hive);
    std::string out = std::string(kHeader) + "\n";
    Serialise(hive.Top, "", out);
    size_t slash = hive.File.find_last_of('/');
    // Calls WriteWhole and not Save, so the read-only switch doesn't stop the first creation and
    // reads of a new machine hive still succeed.
    return ForceFolders(hive.File.substr(0, slash)) && WriteWhole(hive.File, out);
  }
  // Values belong to the last key line read; until there is one, to the root.
  TRegKey* cur = &hive.Top;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Lets the last line do without a line end; pos then passes the end of the text and the loop
    // stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line == kHeader) continue;
    if (line.front() == '[' && line.back() == ']') {
      // The root's own line is "[]". Its path is empty, so Find returns Top.
      cur = Find(&hive.Top, Unescape(line.substr(1, line.size() - 2)), true);
      continue;
    }
    size_t eq = line.find('=');
    // The search starts at "=" because Escape leaves ":" alone. In "a:b=1:6869" the name is "a:b",
    // the type 1 and the data "hi".
    size_t colon = line.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) continue;
    TRegValue v;
    v.Name = Unescape(line.substr(0, eq));
    v.Type = static_cast<uint32_t>(std::strtoul(line.substr(eq + 1, colon - eq - 1).c_str(), nullptr, 10));
    v.Data = FromHex(line.substr(colon + 1));
    cur->Values.push_back(std::move(v));
  }
  return true;
}

// The one way a change reaches the disk, and so the one place that enforces the read-only switch.
// On False the changed tree is simply dropped with the call, and the file keeps its old content.
bool Save(const THive& hive) {
  if (hive.Root == HKEY_LOCAL_MACHINE && MachineHiveReadOnly()) return false;
  std::string out = std::string(kHeader) + "\n";
  Serialise(hive.Top, "", out);
  return WriteWhole(hive.File, out);
}

// Every load-change-save of a hive runs under a process-wide mutex and an
// exclusive lock on QZ_ROOT/Registry/.lock, so that changes made at the
// same time by two threads or two processes are not lost.
std::mutex& HiveMutex() {
  static std::mutex m;
  return m;
}

// Holds both locks for the whole scope of a Reg* call, so it must be declared before Load runs.
// The lock is on a separate file because WriteWhole replaces the hive file by rename, and a lock
// on the old file would not hold back a process that opens the new one.
class THiveGuard {
 public:
  THiveGuard() : FGuard(HiveMutex()) {
    std::string folder = QZRoot() + "/Registry";
    if (!ForceFolders(folder)) return;
    // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
    // lock after this process has closed its own.
    FFd = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (FFd >= 0) {
      while (flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~THiveGuard() {
    if (FFd >= 0) close(FFd);  // releases the lock
  }
  THiveGuard(const THiveGuard&) = delete;
  THiveGuard& operator=(const THiveGuard&) = delete;

 private:
  // Members are destroyed after the destructor's body, so the file lock goes first and the mutex
  // last.
  std::lock_guard<std::mutex> FGuard;
  int FFd = -1;
};

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "\\" + b;
}

// Rebuilds the path with single separators and none at the ends: "\A\\B\" becomes "A\B".
std::string Normalise(const std::string& path) {
  std::string r;
  for (const auto& p : SplitPath(path)) r = Join(r, p);
  return r;
}

}  // namespace

std::string RegistryHiveFile(HKEY root) {
  const char* name = nullptr;
  if (root == HKEY_CURRENT_USER) name = "HKCU.reg";
  if (root == HKEY_LOCAL_MACHINE || root == HKEY_CLASSES_ROOT) name = "HKLM.reg";
  if (!name) return "";
  return QZRoot() + "/Registry/" + name;
}

void SetMachineHiveReadOnly(bool readOnly) {
  if (readOnly)
    setenv("QZ_REGISTRY_HKLM_READONLY", "1", 1);
  else
    unsetenv("QZ_REGISTRY_HKLM_READONLY");
}

// Asks the environment on each call, so a change of the switch takes effect with the next Save.
bool MachineHiveReadOnly() {
  const char* v = getenv("QZ_REGISTRY_HKLM_READONLY");
  return v && *v && std::string(v) != "0";
}

bool RegKeyExists(HKEY root, const std::string& key) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  return Find(&hive.Top, hive.Prefix + key, false) != nullptr;
}

bool RegCreateKey(HKEY root, const std::string& key) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  // An existing key succeeds without a Save, which is why this also works on a read-only machine
  // hive.
  if (Find(&hive.Top, hive.Prefix + key, false)) return true;
  Find(&hive.Top, hive.Prefix + key, true);
  return Save(hive);
}

// Finds the parent and erases the child from its list; the owning pointers then free the whole
// subtree. With an empty path there is no parent to erase from, so the call fails.
bool RegDeleteKey(HKEY root, const std::string& key) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  auto parts = SplitPath(hive.Prefix + key);
  if (parts.empty()) return false;
  std::string last = parts.back();
  parts.pop_back();
  std::string parentPath;
  for (const auto& p : parts) parentPath = Join(parentPath, p);
  TRegKey* parent = Find(&hive.Top, parentPath, false);
  if (!parent) return false;
  for (size_t i = 0; i < parent->Keys.size(); ++i) {
    if (SameText(parent->Keys[i]->Name, last)) {
      parent->Keys.erase(parent->Keys.begin() + static_cast<std::ptrdiff_t>(i));
      return Save(hive);
    }
  }
  return false;
}

// `type` and `data` are set only on success; otherwise they keep what the caller had in them.
bool RegQueryValue(HKEY root, const std::string& key, const std::string& name, uint32_t& type,
                   std::string& data) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  TRegKey* k = Find(&hive.Top, hive.Prefix + key, false);
  if (!k) return false;
  TRegValue* v = FindValue(k, name);
  if (!v) return false;
  type = v->Type;
  data = v->Data;
  return true;
}

bool RegSetValue(HKEY root, const std::string& key, const std::string& name, uint32_t type,
                 const std::string& data) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  TRegKey* k = Find(&hive.Top, hive.Prefix + key, false);
  if (!k) return false;
  // An existing value is changed in place, so it keeps its position and the spelling of its name;
  // the type may change with the data.
  if (TRegValue* v = FindValue(k, name)) {
    v->Type = type;
    v->Data = data;
  } else {
    k->Values.push_back({name, type, data});
  }
  return Save(hive);
}

bool RegDeleteValue(HKEY root, const std::string& key, const std::string& name) {
  THiveGuard guard;
  THive hive;
  if (!Load(root, hive)) return false;
  TRegKey* k = Find(&hive.Top, hive.Prefix + key, false);
  if (!k) return false;
  for (size_t i = 0; i < k->Values.size(); ++i) {
    if (SameText(k->Values[i].Name, name)) {
      k->Values.erase(k->Values.begin() + static_cast<std::ptrdiff_t>(i));
      return Save(hive);
    }
  }
  return false;
}

bool RegEnumKeys(HKEY root, const std::string& key, std::vector<std::string>& names) {
  THiveGuard guard;
  // Cleared before anything can fail, so a False result never leaves old names behind.
  names.clear();
  THive hive;
  if (!Load(root, hive)) return false;
  TRegKey* k = Find(&hive.Top, hive.Prefix + key, false);
  if (!k) return false;
  for (const auto& c : k->Keys) names.push_back(c->Name);
  return true;
}

bool RegEnumValues(HKEY root, const std::string& key, std::vector<std::string>& names) {
  THiveGuard guard;
  names.clear();
  THive hive;
  if (!Load(root, hive)) return false;
  TRegKey* k = Find(&hive.Top, hive.Prefix + key, false);
  if (!k) return false;
  for (const auto& v : k->Values) names.push_back(v.Name);
  return true;
}

// ---- TRegistry -----------------------------------------------------------------------
void TRegistry::SetRootKey(HKEY root) {
  CloseKey();
  FRootKey = root;
}

// With "Software\A" open, "B" gives "Software\A\B", "\B" gives "B", and "" gives the open key
// itself. With no key open, paths count from the root.
std::string TRegistry::Resolve(const std::string& key) const {
  bool relative = key.empty() || key[0] != '\\';
  return Normalise(relative && FOpen ? Join(FCurrentPath, key) : key);
}

// Nothing is stored until the key is known to exist, so a failed call leaves the previously open
// key open.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  std::string path = Resolve(key);
  bool ok = canCreate ? RegCreateKey(FRootKey, path) : RegKeyExists(FRootKey, path);
  if (!ok) return false;
  FCurrentPath = path;
  FOpen = true;
  // KEY_READ and KEY_WRITE share the bit 0x20000, so that is masked out first, leaving 0x6.
  // KEY_READ alone (0x20019) has neither bit and gives a read-only key; KEY_ALL_ACCESS (0xF003F)
  // has both and allows writes.
  FReadOnly = (Access & KEY_WRITE & ~KEY_READ) == 0;
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  std::string path = Resolve(key);
  if (!RegKeyExists(FRootKey, path)) return false;
  FCurrentPath = path;
  FOpen = true;
  FReadOnly = true;
  return true;
}

void TRegistry::CloseKey() {
  FOpen = false;
  FReadOnly = false;
  FCurrentPath.clear();
}

bool TRegistry::CreateKey(const std::string& key) { return RegCreateKey(FRootKey, Resolve(key)); }

bool TRegistry::DeleteKey(const std::string& key) { return RegDeleteKey(FRootKey, Resolve(key)); }

bool TRegistry::KeyExists(const std::string& key) const { return RegKeyExists(FRootKey, Resolve(key)); }

bool TRegistry::HasSubKeys() const {
  std::vector<std::string> names;
  return FOpen && RegEnumKeys(FRootKey, FCurrentPath, names) && !names.empty();
}

void TRegistry::GetKeyNames(TStringList& names) const {
  names.Clear();
  std::vector<std::string> v;
  if (FOpen && RegEnumKeys(FRootKey, FCurrentPath, v))
    for (const auto& n : v) names.Add(n);
}

void TRegistry::GetValueNames(TStringList& names) const {
  names.Clear();
  std::vector<std::string> v;
  if (FOpen && RegEnumValues(FRootKey, FCurrentPath, v))
    for (const auto& n : v) names.Add(n);
}

// Looks the path up in the hive file again each time. An open key is only a remembered path, so
// one deleted elsewhere behaves like a key without the value.
bool TRegistry::Query(const std::string& name, uint32_t& type, std::string& data) const {
  return FOpen && RegQueryValue(FRootKey, FCurrentPath, name, type, data);
}

bool TRegistry::ValueExists(const std::string& name) const {
  uint32_t type;
  std::string data;
  return Query(name, type, data);
}

// Unlike the Write methods, reports a closed or read-only key with False and raises nothing.
bool TRegistry::DeleteValue(const std::string& name) {
  return FOpen && !FReadOnly && RegDeleteValue(FRootKey, FCurrentPath, name);
}

// REG_MULTI_SZ and REG_QWORD also give rdUnknown, as a missing value does; ValueExists tells them
// apart.
TRegDataType TRegistry::GetDataType(const std::string& name) const {
  uint32_t type;
  std::string data;
  if (!Query(name, type, data)) return TRegDataType::rdUnknown;
  switch (type) {
    case REG_SZ: return TRegDataType::rdString;
    case REG_EXPAND_SZ: return TRegDataType::rdExpandString;
    case REG_DWORD: return TRegDataType::rdInteger;
    case REG_BINARY: return TRegDataType::rdBinary;
    default: return TRegDataType::rdUnknown;
  }
}

int32_t TRegistry::GetDataSize(const std::string& name) const {
  uint32_t type;
  std::string data;
  if (!Query(name, type, data)) return -1;
  // Text is stored without its terminator but counted with it: "abc" gives 4.
  bool text = type == REG_SZ || type == REG_EXPAND_SZ;
  return static_cast<int32_t>(data.size() + (text ? 1 : 0));
}

std::string TRegistry::ReadString(const std::string& name) const {
  uint32_t type;
  std::string data;
  if (!Query(name, type, data)) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) throw ERegistryException("Invalid data type for '" + name + "'");
  // Text ends at the first zero byte, even when more data is stored behind it.
  size_t zero = data.find('\0');
  if (zero != std::string::npos) data.resize(zero);
  return data;
}

int32_t TRegistry::ReadInteger(const std::string& name) const {
  uint32_t type;
  std::string data;
  if (!Query(name, type, data)) throw ERegistryException("Failed to get data for '" + name + "'");
  if (type != REG_DWORD || data.size() != 4) throw ERegistryException("Invalid data type for '" + name + "'");
  uint32_t v = 0;
  // Goes from the highest byte down: for 01 02 00 00, v stays 0 for two steps, becomes 2, then 2 *
  // 256 + 1 = 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

std::string TRegistry::ReadBinaryData(const std::string& name) const {
  uint32_t type;
  std::string data;
  if (!Query(name, type, data)) throw ERegistryException("Failed to get data for '" + name + "'");
  return data;
}

// All typed writes end here, so a closed key, a read-only key, a key deleted meanwhile and a
// failed Save raise the same exception.
void TRegistry::Write(const std::string& name, uint32_t type, const std::string& data) {
  if (!FOpen || FReadOnly || !RegSetValue(FRootKey, FCurrentPath, name, type, data))
    throw ERegistryException("Failed to set data for '" + name + "'");
}

void TRegistry::WriteString(const std::string& name, const std::string& value) { Write(name, REG_SZ, value); }

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  Write(name, REG_EXPAND_SZ, value);
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  std::string data(4, '\0');
  // Shifting gives the same byte order on any machine: 513 is stored as 01 02 00 00. Negative
  // numbers go through uint32_t, so -1 becomes four FF bytes and ReadInteger returns -1 again.
  for (size_t i = 0; i < 4; ++i) data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  Write(name, REG_DWORD, data);
}

void TRegistry::WriteBinaryData(const std::string& name, const std::string& data) { Write(name, REG_BINARY, data); }

}  // namespace qz::platform
