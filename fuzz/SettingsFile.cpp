// gwo.cfg as found on the disk: the INI reader and the settings loader on
// any bytes, then a save. A file the loader read must save and read back
// with the same accounts; an INI entry written must read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/rtl/IniFiles.h"
#include "sync/SettingsUnit.h"

namespace {

std::string Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/qz-fuzz-settings-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) abort();
    setenv("QZ_ROOT", dir, 1);
    atexit([] { std::filesystem::remove_all(getenv("QZ_ROOT")); });
    return std::string(dir);
  }();
  return root;
}

void WriteAll(const std::string& path, const std::string& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root();
  std::string text(reinterpret_cast<const char*>(data), size);

  // The INI reader alone.
  std::string ini = Root() + "/fuzz.ini";
  WriteAll(ini, text);
  {
    qz::platform::TMemIniFile file(ini);
    qz::platform::TStringList sections, values;
    file.ReadSections(sections);
    for (int32_t i = 0; i < sections.Count(); ++i) file.ReadSectionValues(sections[i], values);
    file.WriteString("Fuzz Section", "Key", "value");
    if (file.ReadString("fuzz section", "KEY", "") != "value") abort();
  }

  // The settings loader.
  std::string folder;
  qz::GetDataFolder(folder);
  std::string cfg = folder + "gwo.cfg";
  std::string mk = "mkdir -p '" + folder + "'";
  static bool made = system(mk.c_str()) == 0;
  (void)made;
  WriteAll(cfg, text);
  qz::LoadSettings();
  int32_t accounts = qz::UserSettings->Count();
  if (!qz::SaveSettings(false)) abort();
  qz::LoadSettings();
  if (qz::UserSettings->Count() != accounts) abort();
  return 0;
}
