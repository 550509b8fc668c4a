/*
 * Looks for an update offered by the account's server and, if the user agrees, downloads it,
 * unpacks it and starts its setup program. CheckForUpdate drives the sequence: GetUpdateUrls reads
 * the location list from the server's answer, SecureLocations filters it, RandomBelow picks one
 * entry, and RunSetupUpdate starts the unpacked program. Failures are logged rather than raised.
 * The random source is the state shared between calls, guarded by gRandomLock. InitUpdateUnit
 * makes the check reachable through the session hooks.
 */
#include "sync/UpdateUnit.h"

#include <exception>
#include <mutex>
#include <random>
#include <vector>

#include "base/ArchiveUnit.h"
#include "base/DownloadUnit.h"
#include "base/FileUnit.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "base/XMLUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/Clock.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"

namespace qz {

namespace {

constexpr const char* SecureScheme = "https://";

std::mutex gRandomLock;
// While empty, DefaultRandom supplies the numbers.
TUpdateRandomSource gRandomSource;

uint32_t DefaultRandom() {
  // Seeded once, at the first draw. The engine has no lock of its own and relies on RandomBelow
  // holding gRandomLock.
  static std::mt19937 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

// A value in 0 .. Range-1, each equally likely: draws that would favour the
// low values (the top, incomplete round of the 32-bit range) are drawn again.
uint32_t RandomBelow(uint32_t Range) {
  std::lock_guard<std::mutex> guard(gRandomLock);
  const uint64_t span = uint64_t{1} << 32;
  // Range must not be 0, as it is the divisor. For Range 3, 2^32 leaves remainder 1, so limit is
  // 4294967295 and only that one value is drawn again.
  const uint64_t limit = span - span % Range;
  for (;;) {
    uint64_t r = gRandomSource ? gRandomSource() : DefaultRandom();
    if (r < limit) return static_cast<uint32_t>(r % Range);
  }
}

// Prefix is given in lower case.
bool StartsWithNoCase(const std::string& Text, const std::string& Prefix) {
  if (Text.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i)
    if (LowerCaseChar(Text[i]) != Prefix[i]) return false;
  return true;
}

// The https entries of the ";"-list (trimmed, empty ones dropped), their
// scheme written in lower case; the others are logged and left out.
std::vector<std::string> SecureLocations(const std::string& Urls) {
  std::vector<std::string> result;
  size_t start = 0;
  // The "<=" lets the piece after a final ";" be read too; it is empty and dropped. After the last
  // piece start is one past the size, which ends the loop.
  while (start <= Urls.size()) {
    size_t end = Urls.find(';', start);
    if (end == std::string::npos) end = Urls.size();
    std::string entry = Trim(Urls.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (!StartsWithNoCase(entry, SecureScheme)) {
      SettingsLog("Update location skipped (not https): " + entry);
      continue;
    }
    // Only the scheme is rewritten; the rest keeps its case, since paths may depend on it.
    result.push_back(SecureScheme + entry.substr(std::char_traits<char>::length(SecureScheme)));
  }
  return result;
}

// Fetches Url into a new temporary file; its name, or '' when the download failed.
std::string DownloadArchive(const std::string& Url) {
  std::string file;
  std::string extraHeaders;
  DownloadURL(Url, false, "", extraHeaders, 0, "", nullptr, false, file);
  return file;
}

}  // namespace

void GetUpdateUrls(const std::string& XML, std::string& Urls) {
  Urls.clear();
  TXMLObject document;
  document.ParseXML(XML, false);
  if (document.Children.empty()) return;
  // The "update" element is looked up under the document's first element. When either is absent,
  // Urls stays empty, which the caller takes as no update.
  const TXMLObject* update = document.Children.front()->FindChild("update");
  if (!update) return;
  // Entities decoded; the bytes stay as sent (a URL is no text to convert).
  Urls = GetChildText(update, "url", 1, "");
}

bool RunSetupUpdate(const std::string& Folder) {
  const std::string setup = Folder + UpdateSetupFile;
  if (!FileExistsU(setup, true)) {
    SettingsLog("Update not started: no " + std::string(UpdateSetupFile) + " in " + Folder);
    return false;
  }
  // The path of the running module is quoted, so spaces in it do not split it into several
  // arguments.
  const std::string parameters = UpdateSetupSwitches + ("\"" + platform::GetModuleFileName() + "\"");
  platform::HINSTANCE started =
      platform::ShellExecute(nullptr, "open", setup, parameters, "", platform::SW_SHOWNORMAL);
  // ShellExecute reports success by a value above 32; lower values are error codes.
  if (started <= 32) {
    SettingsLog("Update not started: " + setup + " (error " + std::to_string(started) + ")");
    return false;
  }
  SettingsLog("Update started: " + setup);
  return true;
}

bool CheckForUpdate(TUserSetting& Setting) {
  try {
    // Either option ends the check before the server is asked.
    if (GlobalSettings.DisableUpdate || GlobalSettings.DoNotAskUpdate) return true;
    std::string xml;
    Setting.SendCommand(xml, "getusersettings", "", "", "", "");
    std::string urls;
    GetUpdateUrls(xml, urls);
    if (urls.empty()) return true;

    const int answer =
        platform::MessageBoxUtf8(nullptr, MNewVersion(), cQuestion(),
                                 platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION | platform::MB_TASKMODAL);
    // No sets DoNotAskUpdate, so later checks stop at the test above. Cancel only passes over this
    // offer, and the next check asks again.
    if (answer == platform::IDNO) {
      GlobalSettings.DoNotAskUpdate = true;
      return true;
    }
    if (answer != platform::IDYES) return true;

    const std::vector<std::string> locations = SecureLocations(urls);
    if (locations.empty()) return true;
    // The list is known not to be empty here, as RandomBelow requires.
    const std::string& url = locations[RandomBelow(static_cast<uint32_t>(locations.size()))];
    const std::string file = DownloadArchive(url);
    if (file.empty()) {
      SettingsLog("Update download failed: " + url);
      return true;
    }

    // The folder's name is derived from that of the temporary download file.
    const std::string folder = file + UpdateFolderSuffix;
    const std::string setup = folder + UpdateSetupFile;
    ForceDirs(folder, true);
    // Only an installer this archive brings is started, never one left in
    // the folder before.
    if (FileExistsU(setup, true)) DeleteFileU(setup, true);
    int32_t error = 0;
    if (ExtractArchive(file, folder, error, true, "", "", "", true)) {
      RunSetupUpdate(folder);
    } else {
      SettingsLog("Update archive not unpacked: " + url + " (error " + std::to_string(error) + ")");
    }
    // The archive goes whether or not unpacking worked; the folder stays, because a started setup
    // runs from it.
    DeleteFileU(file, true);
    platform::Sleep(UpdateStartWait);
    return false;
  } catch (const std::exception& e) {
    SettingsLog(std::string("Error: ") + e.what());
    return true;
  }
}

// Passing an empty source brings DefaultRandom back.
void SetUpdateRandomSource(TUpdateRandomSource Source) {
  std::lock_guard<std::mutex> guard(gRandomLock);
  gRandomSource = std::move(Source);
}

void InitUpdateUnit() { SessionHooks().CheckForUpdate = CheckForUpdate; }

}  // namespace qz
