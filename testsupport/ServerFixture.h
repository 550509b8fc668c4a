// The server folder a test runs the server code in, standing in for the
// configuration loader these programs lack. It makes a fresh QZ_ROOT with
// the folder Server below it:
//
//   Server/config/           ConfigPath: configuration files of the server
//   Server/config/<domain>/  one folder per local domain (users.cfg,
//                            domain.cfg, bind.dat, ...), the name in lower case
//   Server/mail/             ServerConfig.MailPath, with a folder per domain
//   Server/temp/             ServerConfig.TempPath
//   Server/logs/             ServerConfig.LogPath: the server log files
//   Server/program/          AppFolder: the program folder (engine libraries)
//   Server/antispam/         AntiSpamSettings().AntiSpamFolder (spam.db, rules/,
//                            hash/, archive/)
//   Server/queue/outgoing/   OutgoingQueueDir: the outgoing queue files
//   Server/queue/retry/      OutgoingRetryDir: queue files of deferred delivery
//   Server/queue/incoming/   IncomingQueueDir: the incoming queue
//
// and fills it from the test's TServerLayout. Through a TServerConfigOverride
// it points the four paths there and sets DomainCount (then applies the
// layout's own settings); it sets the banners, installs the domain table and
// runs the server start-up (InitServerUnits). The destructor undoes all of it
// in reverse: shut-down, domain table and caches, banners, the database library's
// binding, ServerConfig, the antispam settings, QZ_ROOT, and removes the
// folder.
//
// One fixture at a time, made before any server thread starts and destroyed
// after they end. Header-only: it stands on the server libraries (qz_server)
// and the standard library alone, so test programs, fuzz targets and
// benchmarks can all use it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/DBLibrary.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "server/ServerStartupUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/DomainUnit.h"
#include "server/services/MailQueueUnit.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz::test {

// One local domain and the files of its folder below config/.
struct TServerDomain {
  std::string Name;                          // the domain name (its folder is the lower-case name)
  std::map<std::string, std::string> Files;  // file name in the folder => bytes ("users.cfg", "bind.dat", ...)
};

// What a test's server folder holds and how the server is set.
struct TServerLayout {
  // The local domains in table order; the first is the primary domain.
  std::vector<TServerDomain> Domains;
  // Files by path relative to config/, mail/ or temp/ => bytes; folders on
  // the way are made.
  std::map<std::string, std::string> ConfigFiles;
  std::map<std::string, std::string> MailFiles;
  std::map<std::string, std::string> TempFiles;
  // The domain table's subdomain switch: a name without a domain.cfg of its
  // own is mapped through config/subdomains.dat.
  bool SubdomainMapping = false;
  TShortString DefaultBanner;
  std::vector<TIPBanner> IPBanners;
  // Further settings, applied after the paths and DomainCount.
  std::function<void(TServerConfig&)> Config;
  // False: lay out the folder and settings only, without the start-up.
  bool StartUnits = true;
  // Not empty: the QZ_ROOT of a server folder an earlier fixture laid out
  // (a process killed while it ran, say) is opened as it is, the layout's
  // files are not written, and the folder stays when the fixture ends.
  std::string ExistingRoot;
  // Not empty: the incoming queue's folder (made when missing) instead of
  // queue/incoming/, so that two processes can share one server folder
  // with a queue each.
  std::string IncomingQueue;
  // The runner looks at its queue folder every this many ms
  // (IncomingQueue().ScanIntervalMs); 0: never, a test looks itself
  // (ScanIncomingQueueFolder), and no thread of the runner's own runs beside
  // the test's (a fork stays safe).
  int32_t QueueScanMs = 0;
};

class TServerFixture {
 public:
  explicit TServerFixture(const TServerLayout& Layout = TServerLayout()) : FLayout(Layout) {
    namespace fs = std::filesystem;
    const char* OldRoot = getenv("QZ_ROOT");
    if (OldRoot != nullptr) FOldRoot = OldRoot;
    if (!Layout.ExistingRoot.empty()) {
      FRoot = Layout.ExistingRoot;
      FServer = FRoot + "/Server/";
      if (!fs::is_directory(FServer)) throw std::runtime_error("no server folder in " + FRoot);
      fs::create_directories(IncomingDir());
    } else {
      std::string Template = (fs::temp_directory_path() / "qz-server-XXXXXX").string();
      if (mkdtemp(Template.data()) == nullptr) throw std::runtime_error("no temporary folder for the server fixture");
      FRoot = Template;
      FServer = FRoot + "/Server/";
      try {
        LayOut(Layout);
      } catch (...) {
        std::error_code Ignored;
        fs::remove_all(FRoot, Ignored);
        throw;
      }
    }
    // Only a complete folder changes the process's state.
    setenv("QZ_ROOT", FRoot.c_str(), 1);
    FConfig.emplace([&](TServerConfig& C) {
      C.MailPath = MailDir();
      C.TempPath = TempDir();
      C.LogPath = LogDir();
      C.DomainCount = static_cast<int32_t>(Layout.Domains.size());
      if (Layout.Config) Layout.Config(C);
    });
    FOldConfigPath = ConfigPath;
    FOldAppFolder = AppFolder;
    FOldOutgoingQueueDir = OutgoingQueueDir;
    FOldOutgoingRetryDir = OutgoingRetryDir;
    FOldIncomingQueueDir = IncomingQueueDir;
    FOldDefaultBanner = DefaultBanner;
    FOldIPBanners = IPBanners;
    ConfigPath = ConfigDir();
    AppFolder = AppDir();
    OutgoingQueueDir = OutgoingDir();
    OutgoingRetryDir = RetryDir();
    IncomingQueueDir = Layout.IncomingQueue.empty() ? IncomingDir() : Layout.IncomingQueue;
    if (!Layout.IncomingQueue.empty()) {
      if (IncomingQueueDir.back() != '/') IncomingQueueDir += '/';
      fs::create_directories(std::string(IncomingQueueDir));
    }
    DefaultBanner = Layout.DefaultBanner;
    IPBanners = Layout.IPBanners;
    AntiSpamSettings().AntiSpamFolder = AntiSpamDir();
    LoadDomainTable(true);
    FOldQueueScanMs = IncomingQueue().ScanIntervalMs;
    IncomingQueue().ScanIntervalMs = Layout.QueueScanMs;
    if (Layout.StartUnits) InitServerUnits();
  }

  ~TServerFixture() {
    if (FLayout.StartUnits) DoneServerUnits();
    IncomingQueue().ScanIntervalMs = FOldQueueScanMs;
    LoadDomainTable(false);
    DoneDBLibrary();
    IPBanners = FOldIPBanners;
    DefaultBanner = FOldDefaultBanner;
    ConfigPath = FOldConfigPath;
    AppFolder = FOldAppFolder;
    OutgoingQueueDir = FOldOutgoingQueueDir;
    OutgoingRetryDir = FOldOutgoingRetryDir;
    IncomingQueueDir = FOldIncomingQueueDir;
    FConfig.reset();
    ResetAntiSpamSettings();
    if (FOldRoot)
      setenv("QZ_ROOT", FOldRoot->c_str(), 1);
    else
      unsetenv("QZ_ROOT");
    std::error_code Ignored;
    if (FLayout.ExistingRoot.empty()) std::filesystem::remove_all(FRoot, Ignored);
  }
  TServerFixture(const TServerFixture&) = delete;
  TServerFixture& operator=(const TServerFixture&) = delete;

  // QZ_ROOT while the fixture lives, without a trailing "/".
  const std::string& Root() const { return FRoot; }
  // The server folder and its parts, each with a trailing "/".
  const std::string& ServerDir() const { return FServer; }
  std::string ConfigDir() const { return FServer + "config/"; }
  std::string MailDir() const { return FServer + "mail/"; }
  std::string TempDir() const { return FServer + "temp/"; }
  std::string LogDir() const { return FServer + "logs/"; }
  std::string AppDir() const { return FServer + "program/"; }
  std::string AntiSpamDir() const { return FServer + "antispam/"; }
  std::string OutgoingDir() const { return FServer + "queue/outgoing/"; }
  std::string RetryDir() const { return FServer + "queue/retry/"; }
  std::string IncomingDir() const { return FServer + "queue/incoming/"; }
  // The folder of a domain below config/ (the lower-case name, "/" at the end).
  std::string DomainDir(const std::string& Domain) const {
    return ConfigDir() + platform::LowerCase(Domain) + "/";
  }

  // What temp/ holds (every file and folder below it, full paths, sorted)
  // but the name share file, which the server keeps there.
  std::vector<std::string> TempLeft() const {
    std::vector<std::string> Left;
    std::error_code Missing;
    for (const auto& E : std::filesystem::recursive_directory_iterator(TempDir(), Missing))
      if (E.path() != TempDir() + kNameShareFileName) Left.push_back(E.path().string());
    std::sort(Left.begin(), Left.end());
    return Left;
  }

  // Writes Bytes to temp/ + Name (folders on the way made) and gives the path.
  std::string TempFile(const std::string& Name, const std::string& Bytes) const {
    const std::string Path = TempDir() + Name;
    WriteFile(Path, Bytes);
    return Path;
  }

  // The settings of this fixture: further changes for one test, restored
  // with the rest when the fixture goes.
  TServerConfigOverride& Config() { return *FConfig; }

  // The name of Service's log file of Day below logs/ ("s20261212.log",
  // "antivirus/20261212.log"); '' for a service that writes no file.
  static std::string LogFileName(uint8_t Service, platform::TDateTime Day) {
    TShortString Target;
    GetLogTarget(Service, Target, 0, false, true);
    if (Target.empty()) return "";
    return Target + platform::FormatDateTime("yyyymmdd", Day) + ".log";
  }
  // The lines of a log file below logs/ without their CR LF ends; none when
  // the file is missing.
  std::vector<std::string> LogLines(const std::string& File) const {
    std::vector<std::string> Lines;
    std::ifstream In(LogDir() + File, std::ios::binary);
    std::string Line;
    while (std::getline(In, Line)) {
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      Lines.push_back(Line);
    }
    return Lines;
  }
  // The lines Service logged on Day (the service's own file, without rollover).
  std::vector<std::string> LogLines(uint8_t Service, platform::TDateTime Day) const {
    const std::string File = LogFileName(Service, Day);
    return File.empty() ? std::vector<std::string>() : LogLines(File);
  }

 private:
  // Makes the four folders, each domain's folders and every file of Layout.
  void LayOut(const TServerLayout& Layout) const {
    namespace fs = std::filesystem;
    for (const char* Sub : {"config", "mail", "temp", "logs", "program", "antispam", "queue/outgoing", "queue/retry", "queue/incoming"})
      fs::create_directories(FServer + Sub);

    for (const TServerDomain& D : Layout.Domains) {
      const std::string Folder = platform::LowerCase(D.Name) + "/";
      fs::create_directories(ConfigDir() + Folder);
      fs::create_directories(MailDir() + Folder);
      for (const auto& [Name, Bytes] : D.Files) WriteFile(ConfigDir() + Folder + Name, Bytes);
    }
    for (const auto& [Name, Bytes] : Layout.ConfigFiles) WriteFile(ConfigDir() + Name, Bytes);
    for (const auto& [Name, Bytes] : Layout.MailFiles) WriteFile(MailDir() + Name, Bytes);
    for (const auto& [Name, Bytes] : Layout.TempFiles) WriteFile(TempDir() + Name, Bytes);
  }

  static void WriteFile(const std::string& Path, const std::string& Bytes) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out) throw std::runtime_error("cannot write " + Path);
  }

  // ==== The domain table ====================================================
  // The domain unit's loader installs (Install) or empties (not Install) the
  // domain table with its name index, the subdomain switch and the domain
  // cache, from FLayout.Domains and FLayout.SubdomainMapping; the account
  // cache comes and goes with it.
  void LoadDomainTable(bool Install) {
    TDomainTableSetup Setup;
    if (Install) {
      for (const TServerDomain& D : FLayout.Domains) Setup.Domains.push_back(platform::LowerCase(D.Name));
      Setup.MapSubdomains = FLayout.SubdomainMapping;
      Setup.UseCache = true;
    }
    InstallDomainTable(Setup);
    if (Install)
      CreateAccountCache(Setup.CacheExpirySeconds);
    else
      FreeAccountCache();
  }

  TServerLayout FLayout;
  std::string FRoot;
  std::string FServer;
  std::optional<std::string> FOldRoot;
  std::optional<TServerConfigOverride> FConfig;
  TShortString FOldConfigPath;
  TShortString FOldAppFolder;
  TShortString FOldOutgoingQueueDir;
  TShortString FOldOutgoingRetryDir;
  TShortString FOldIncomingQueueDir;
  int32_t FOldQueueScanMs = 0;
  TShortString FOldDefaultBanner;
  std::vector<TIPBanner> FOldIPBanners;
};

}  // namespace qz::test
