// The automatic update against the loopback groupware server, with update
// archives served by a Python https peer whose certificate comes from a test
// CA: the question answered Yes, No (again after LoadSettings) and Cancel,
// DisableUpdate, servers too old to be asked, the random pick among the
// locations, locations of other schemes, and archives that fail: nothing
// hostile is written outside the unpack folder and no installer starts
// unless the archive brought one. The settings document's update list is
// read as a table of cases.
#include "sync/UpdateUnit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "SettingsTestSupport.h"
#include "platform/win/Clock.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "support/FakeTime.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWServer.h"
#include "QZTestPaths.h"

extern char** environ;

namespace qz {
namespace {

namespace fs = std::filesystem;
using gwserver::GWServer;
using gwserver::GWServerOptions;
using gwserver::GWStore;

// Guard against a peer that hangs; no passing test comes near it.
constexpr int kGuardMs = 20000;

// The https (or plain http) file server of tests/support/https_peer.py.
const std::string kHttpsPeer = std::string(QZ_TEST_DATA_DIR) + "/support/https_peer.py";

class HttpsPeer {
 public:
  HttpsPeer(const std::string& root, const std::string& cert, const std::string& key, bool tls = true) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {test::Python3(), kHttpsPeer, root, cert, key, tls ? "tls" : "plain"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err = posix_spawn(&FPid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
    if (err != 0) {
      FPid = -1;
      ADD_FAILURE() << "python did not start";
      return;
    }
    std::string line;
    if (ReadLine(line, kGuardMs)) FPort = static_cast<uint16_t>(std::atoi(line.c_str()));
    EXPECT_NE(FPort, 0) << "the https peer gave no port";
  }
  ~HttpsPeer() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
    if (FIn >= 0) ::close(FIn);
  }
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(FPort) + path; }
  // The paths asked for since the last call. Each is printed before its
  // answer, so every request a finished download made is there.
  std::vector<std::string> Requests() {
    std::vector<std::string> paths;
    std::string line;
    while (ReadLine(line, 0))
      if (line.rfind("GET ", 0) == 0) paths.push_back(line.substr(4));
    return paths;
  }

 private:
  bool ReadLine(std::string& line, int waitMs) {
    for (;;) {
      size_t nl = FBuffer.find('\n');
      if (nl != std::string::npos) {
        line = FBuffer.substr(0, nl);
        FBuffer.erase(0, nl + 1);
        return true;
      }
      pollfd p = {FOut, POLLIN, 0};
      if (::poll(&p, 1, waitMs) <= 0) return false;
      char buf[512];
      ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) return false;
      FBuffer.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  uint16_t FPort = 0;
  std::string FBuffer;
};

// Made once for the suite: a CA, an unrelated CA, a server certificate for
// 127.0.0.1 from the first, and the update archives.
struct SuiteFiles {
  test::TempDir Dir;
  std::string File(const std::string& name) const { return Dir.File(name); }
};
SuiteFiles* gFiles = nullptr;

void RunOrFail(const std::string& command) {
  test::CommandResult r = test::RunCommand(command + " 2>&1");
  ASSERT_EQ(r.ExitCode, 0) << command << "\n" << r.Output;
}

// Writes a ZIP archive with Python's zipfile: entries name=source file (an
// empty source stores the name's own text).
void MakeZip(const std::string& target, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, source] : entries) {
    if (source.empty()) {
      script += "z.writestr(" + std::string("'") + name + "', b'" + name + "')\n";
    } else {
      script += "z.write('" + source + "', '" + name + "')\n";
    }
  }
  script += "z.close()\n";
  test::WriteFileBytes(target + ".py", script);
  RunOrFail(std::string(test::Python3()) + " " + test::ShellQuote(target + ".py") + " " + test::ShellQuote(target));
}

class UpdateTest : public test::SettingsFixture {
 protected:
  static void SetUpTestSuite() {
    gFiles = new SuiteFiles;
    const std::string d = gFiles->Dir.Path() + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    auto ca = [&](const std::string& name, const std::string& cn) {
      RunOrFail("openssl req -x509" + key + "-keyout " + d + name + ".key -out " + d + name + ".pem -subj '/CN=" + cn +
          "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    ca("ca", "Update Test CA");
    ca("otherca", "Other Test CA");
    RunOrFail("openssl req -x509" + key + "-CA " + d + "ca.pem -CAkey " + d + "ca.key -keyout " + d +
        "server.key -out " + d + "server.pem -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -addext basicConstraints=CA:FALSE");
    test::WriteFileBytes(d + "readme.txt", "read me\n");
    MakeZip(d + "update.zip",
            {{"setup.exe", SETUP_STANDIN_PROGRAM}, {"readme.txt", d + "readme.txt"}, {"data/more.txt", ""}});
    MakeZip(d + "nosetup.zip", {{"readme.txt", d + "readme.txt"}, {"data/setup.exe.txt", ""}});
    // The installer comes first and is written; the entry after it climbs out.
    MakeZip(d + "climbs.zip", {{"setup.exe", SETUP_STANDIN_PROGRAM}, {"../outside.txt", ""}});
    MakeZip(d + "absolute.zip", {{"setup.exe", SETUP_STANDIN_PROGRAM}, {"/tmp/absolute-outside.txt", ""}});
    test::WriteFileBytes(d + "garbage.zip", "this is no archive of any kind, only text\r\n");
  }
  static void TearDownTestSuite() {
    delete gFiles;
    gFiles = nullptr;
  }

  void SetUp() override {
    SettingsFixture::SetUp();
    BEEPReadTimeoutMs = 10000;  // a bound for a broken test only
    setenv("SSL_CERT_FILE", gFiles->File("ca.pem").c_str(), 1);
    platform::ClearShellExecuteCalls();
    LoadSettings();
    InitUpdateUnit();
    GlobalSettings.Logging = true;
    SettingsHooks().AddinLog = [this](const std::string& line) { FLog.push_back(line); };
    FWeb = std::make_unique<HttpsPeer>(FWebRoot.Path(), gFiles->File("server.pem"), gFiles->File("server.key"));
    for (const char* name : {"update.zip", "nosetup.zip", "climbs.zip", "absolute.zip", "garbage.zip"})
      fs::copy_file(gFiles->File(name), FWebRoot.File(name));
    FServer = std::make_unique<GWServer>(GWServerOptions{});
    FServer->WithStore([&](GWStore& s) {
      s.AddUser("a@x.org", "pw", "");
      s.AddGroup("G1", "a@x.org");
      s.Version = "9.3.3";
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
  }
  void TearDown() override {
    // Wait for every installer started, so none outlives its root.
    for (const auto& call : platform::ShellExecuteCalls())
      if (call.Process) platform::WaitForSingleObject(call.Process, platform::INFINITE);
    platform::ClearShellExecuteCalls();
    SetUpdateRandomSource(nullptr);
    FAccounts.clear();
    if (FServer) FServer->Stop();
    FWeb.reset();
    unsetenv("SSL_CERT_FILE");
    BEEPReadTimeoutMs = BEEPReadTimeoutDefault;
    SettingsFixture::TearDown();
  }

  void Offer(const std::string& urls) {
    const std::string doc = "<settings><update><url>" + urls + "</url></update></settings>";
    FServer->WithStore([&](GWStore& s) { return s.GlobalSettings = doc; });
  }
  TUserSetting& NewAccount() {
    FAccounts.push_back(std::make_unique<TUserSetting>());
    TUserSetting& a = *FAccounts.back();
    a.Section = a.Email = "a@x.org";
    a.Pass = "pw";
    a.PlainText = 1;
    a.Server = "127.0.0.1:" + std::to_string(FServer->Port());
    return a;
  }
  // Logs a new account in; the result of Login, the boxes asked and the
  // "getusersettings" commands sent meanwhile.
  bool LoginOnce(int* asked = nullptr, int* settingsAsked = nullptr) {
    const size_t boxesBefore = Boxes.Calls().size();
    const size_t commandsBefore = FServer->Commands().size();
    TUserSetting& a = NewAccount();
    bool ok = a.Login(true);
    a.Logout();
    if (asked) *asked = static_cast<int>(Boxes.Calls().size() - boxesBefore);
    if (settingsAsked) {
      *settingsAsked = 0;
      auto commands = FServer->Commands();
      for (size_t i = commandsBefore; i < commands.size(); ++i)
        if (commands[i].Command == "getusersettings") ++*settingsAsked;
    }
    return ok;
  }
  std::string TempFolder() const { return platform::QZRoot() + "/Temp/"; }
  // The entries of the temporary folder (names; folders end in "/").
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(TempFolder())) return names;
    for (const auto& e : fs::directory_iterator(TempFolder()))
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }
  bool Logged(const std::string& part) const {
    for (const auto& line : FLog)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  test::TempDir FWebRoot;
  std::unique_ptr<HttpsPeer> FWeb;
  std::unique_ptr<GWServer> FServer;
  std::vector<std::unique_ptr<TUserSetting>> FAccounts;
  std::vector<std::string> FLog;
};

TEST_F(UpdateTest, YesDownloadsUnpacksAndStartsTheInstaller) {
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9), 1000);
  Offer(FWeb->Url("/update.zip"));
  Boxes.Queue(platform::IDYES);
  TUserSetting& a = NewAccount();
  EXPECT_FALSE(a.Login(true)) << "a started update ends the login";
  EXPECT_FALSE(a.SessionOK);
  EXPECT_EQ(platform::GetTickCount64(), 1000u + UpdateStartWait);

  // The question: task-modal, no owner, Yes/No/Cancel.
  auto boxes = Boxes.Calls();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Owner, nullptr);
  EXPECT_EQ(Boxes.Texts()[0], "There is a new version of Vavodez Ozazudizu.\r\n\r\nDo you want to install it now?");
  EXPECT_EQ(boxes[0].Caption, u"Question");
  EXPECT_EQ(boxes[0].Style, platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION | platform::MB_TASKMODAL);

  // Asked before authentication, with all parameters empty; nothing after it but the logout.
  const auto commands = FServer->Commands();
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.Command);
  ASSERT_EQ(names, (std::vector<std::string>{"getserverversion", "getusersettings", "logoutuser"}));
  for (const auto& p : commands[1].Params) EXPECT_EQ(p, "");

  EXPECT_EQ(FWeb->Requests(), std::vector<std::string>{"/update.zip"});

  // The downloaded file is gone; its unpack folder stays with the archive's files.
  auto entries = TempEntries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string folder = TempFolder() + entries[0];
  ASSERT_GT(entries[0].size(), std::string(UpdateFolderSuffix).size());
  EXPECT_EQ(entries[0].substr(entries[0].size() - 7), ".setup/");
  EXPECT_FALSE(fs::exists(folder.substr(0, folder.size() - 7)));
  EXPECT_EQ(test::ReadFileBytes(folder + "readme.txt"), "read me\n");
  EXPECT_EQ(test::ReadFileBytes(folder + "data/more.txt"), "data/more.txt");

  // The installer, started by its full path with the update switches and the host's path.
  auto calls = platform::ShellExecuteCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Owner, nullptr);
  EXPECT_EQ(calls[0].Operation, "open");
  EXPECT_EQ(calls[0].File, folder + "setup.exe");
  const std::string host = platform::GetModuleFileName();
  EXPECT_EQ(calls[0].Parameters, "/autoupdate /silent /outlookpath=\"" + host + "\"");
  EXPECT_EQ(calls[0].Directory, "");
  EXPECT_EQ(calls[0].ShowCmd, platform::SW_SHOWNORMAL);
  ASSERT_NE(calls[0].Process, 0);
  ASSERT_EQ(platform::WaitForSingleObject(calls[0].Process, platform::INFINITE), platform::WAIT_OBJECT_0);
  platform::DWORD code = 1;
  EXPECT_TRUE(platform::GetExitCodeProcess(calls[0].Process, code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(test::ReadFileBytes(platform::QZRoot() + "/setup-args.txt"),
            folder + "setup.exe\n/autoupdate\n/silent\n/outlookpath=" + host + "\n");
  EXPECT_FALSE(GlobalSettings.DoNotAskUpdate);
}

TEST_F(UpdateTest, NoAndCancel) {
  Offer(FWeb->Url("/update.zip"));
  int asked = 0, sent = 0;

  // No: the login goes on, and the add-in does not ask again while it runs.
  Boxes.Queue(platform::IDNO);
  EXPECT_TRUE(LoginOnce(&asked, &sent));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(GlobalSettings.DoNotAskUpdate);
  EXPECT_TRUE(LoginOnce(&asked, &sent));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sent, 0) << "nothing asked of the server either";

  // A settings load forgets the answer: the question comes back.
  LoadSettings();
  EXPECT_FALSE(GlobalSettings.DoNotAskUpdate);
  Boxes.Queue(platform::IDCANCEL);
  EXPECT_TRUE(LoginOnce(&asked, &sent));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sent, 1);

  // Cancel answers for this login only.
  EXPECT_FALSE(GlobalSettings.DoNotAskUpdate);
  Boxes.Queue(platform::IDCANCEL);
  EXPECT_TRUE(LoginOnce(&asked, &sent));
  EXPECT_EQ(asked, 1);

  EXPECT_TRUE(FWeb->Requests().empty());
  EXPECT_TRUE(platform::ShellExecuteCalls().empty());
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UpdateTest, DisableUpdateAndOlderServers) {
  Offer(FWeb->Url("/update.zip"));
  int asked = 0, sent = 0;

  // Servers up to 9.3.2 are never asked.
  for (const char* version : {"9.3.2", "9.2.0"}) {
    SCOPED_TRACE(version);
    FServer->WithStore([&](GWStore& s) { return s.Version = version; });
    EXPECT_TRUE(LoginOnce(&asked, &sent));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(sent, 0);
  }

  // DisableUpdate in gwo.cfg: no question, whatever the server offers.
  FServer->WithStore([&](GWStore& s) { return s.Version = "9.4.0"; });
  WriteCfg("[Global]\r\nDisableUpdate=1\r\n");
  ASSERT_TRUE(LoadSettings());
  ASSERT_TRUE(GlobalSettings.DisableUpdate);
  EXPECT_TRUE(LoginOnce(&asked, &sent));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(sent, 0);

  // Documents without locations: asked of the server, no question.
  GlobalSettings.DisableUpdate = false;
  for (const char* doc : {"<settings />", "<settings><update><url> </url></update></settings>",
                          "<settings><update /></settings>", ""}) {
    SCOPED_TRACE(doc);
    FServer->WithStore([&](GWStore& s) { return s.GlobalSettings = doc; });
    EXPECT_TRUE(LoginOnce(&asked, &sent));
    EXPECT_EQ(sent, 1);
    // A list of blanks is no empty list: it is asked, and only Yes finds no entry in it.
    std::string urls;
    GetUpdateUrls(doc, urls);
    EXPECT_EQ(asked, urls.empty() ? 0 : 1);
  }
  EXPECT_TRUE(FWeb->Requests().empty());
  EXPECT_TRUE(platform::ShellExecuteCalls().empty());
}

TEST_F(UpdateTest, OneOfSeveralLocationsAtRandom) {
  // One login, then the update step again and again on its session; the
  // locations name files the peer does not have, so each step goes on.
  TUserSetting& a = NewAccount();
  ASSERT_TRUE(a.Login(true));
  auto fetched = [&](int times) {
    std::map<std::string, int> count;
    for (int i = 0; i < times; ++i) {
      Boxes.Queue(platform::IDYES);
      EXPECT_TRUE(CheckForUpdate(a));
      for (const auto& path : FWeb->Requests()) ++count[path];
    }
    return count;
  };

  // A single location is always the one.
  Offer(FWeb->Url("/only.zip"));
  SetUpdateRandomSource([] { return 0xFFFFFFFEu; });
  EXPECT_EQ(fetched(3), (std::map<std::string, int>{{"/only.zip", 3}}));

  // Three locations (blanks and empty entries around them): about a third each.
  Offer(" " + FWeb->Url("/a.zip") + " ;;" + FWeb->Url("/b.zip") + ";\t" + FWeb->Url("/c.zip") + "; ");
  auto engine = std::make_shared<std::mt19937>(20240506u);
  SetUpdateRandomSource([engine] { return static_cast<uint32_t>((*engine)()); });
  auto count = fetched(60);
  ASSERT_EQ(count.size(), 3u);
  for (const auto& [path, n] : count) {
    SCOPED_TRACE(path);
    EXPECT_GE(n, 10);
    EXPECT_LE(n, 30);
  }

  // Draws from the incomplete top round of the 32 bits are drawn again, so
  // no entry is favoured: 0xFFFFFFFF is dropped, then 5 picks the third.
  std::vector<uint32_t> script = {0xFFFFFFFFu, 5u};
  size_t next = 0;
  SetUpdateRandomSource([&] { return script[next++ % script.size()]; });
  EXPECT_EQ(fetched(1), (std::map<std::string, int>{{"/c.zip", 1}}));
  EXPECT_EQ(next, 2u);

  EXPECT_TRUE(platform::ShellExecuteCalls().empty());
  EXPECT_TRUE(TempEntries().empty()) << "failed downloads leave no file";
  a.Logout();
}

TEST_F(UpdateTest, OnlyHttpsLocationsAreUsed) {
  // A plain server that would hand out the archive: nothing may fetch from it.
  HttpsPeer plain(FWebRoot.Path(), gFiles->File("server.pem"), gFiles->File("server.key"), false);
  const std::string http = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/update.zip";
  const struct {
    const char* what;
    std::string urls;
    bool fetched;
  } cases[] = {
      {"http only", http, false},
      {"other schemes", http + ";ftp://127.0.0.1/update.zip;file:///tmp/update.zip;127.0.0.1/update.zip", false},
      {"the https entry of a mixed list", http + ";" + FWeb->Url("/update.zip"), true},
      {"scheme in capitals", "HTTPS://127.0.0.1:" + std::to_string(FWeb->Port()) + "/update.zip", true},
  };
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9), 0);  // the wait after a start
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Boxes.Clear();
    FLog.clear();
    platform::ClearShellExecuteCalls();
    Offer(c.urls);
    SetUpdateRandomSource([] { return 1u; });  // picks the second entry of two
    Boxes.Queue(platform::IDYES);
    int asked = 0;
    EXPECT_EQ(LoginOnce(&asked), !c.fetched);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(FWeb->Requests().size(), c.fetched ? 1u : 0u);
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_TRUE(Logged("Update location skipped (not https): ") || c.urls.find("http:") == std::string::npos);
    auto calls = platform::ShellExecuteCalls();
    ASSERT_EQ(calls.size(), c.fetched ? 1u : 0u);
    if (c.fetched) platform::WaitForSingleObject(calls[0].Process, platform::INFINITE);
  }
}

TEST_F(UpdateTest, FailedDownloadsAndArchives) {
  const struct {
    const char* what;
    const char* path;
    bool trusted;
    bool loginGoesOn;
  } cases[] = {
      {"missing file (404)", "/missing.zip", true, true},
      {"server not trusted", "/update.zip", false, true},
      {"archive without setup.exe", "/nosetup.zip", true, false},
      {"entry climbing out of the folder", "/climbs.zip", true, false},
      {"entry with an absolute path", "/absolute.zip", true, false},
      {"no archive at all", "/garbage.zip", true, false},
  };
  test::FakeClock clock(test::SystemTime(2024, 5, 6, 7, 8, 9), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FLog.clear();
    Offer(FWeb->Url(c.path));
    setenv("SSL_CERT_FILE", gFiles->File(c.trusted ? "ca.pem" : "otherca.pem").c_str(), 1);
    const uint64_t ticks = platform::GetTickCount64();
    Boxes.Queue(platform::IDYES);
    EXPECT_EQ(LoginOnce(), c.loginGoesOn);
    // The five-second wait only when the login ends.
    EXPECT_EQ(platform::GetTickCount64() - ticks, c.loginGoesOn ? 0u : UpdateStartWait);
    EXPECT_EQ(FWeb->Requests().size(), c.trusted ? 1u : 0u);
    EXPECT_TRUE(platform::ShellExecuteCalls().empty()) << "no installer starts";
    EXPECT_FALSE(GlobalSettings.DoNotAskUpdate) << "the question comes again at the next login";
    // No downloaded file is left; only unpack folders, and nothing beside them.
    for (const auto& name : TempEntries()) EXPECT_EQ(name.substr(name.size() - 7), ".setup/") << name;
    EXPECT_FALSE(fs::exists("/tmp/absolute-outside.txt"));
    EXPECT_FALSE(FLog.empty()) << "the failure is logged";
  }
  setenv("SSL_CERT_FILE", gFiles->File("ca.pem").c_str(), 1);

  // An installer left in the unpack folder from before is not taken for one
  // the archive brought. Temporary names are the (frozen) time and the
  // download counter in hex: the next download's folder is foreseeable.
  {
    unsigned counter = 0;
    for (const auto& name : TempEntries())
      if (name.size() == 14 + 4 + 11)
        counter = std::max(counter, static_cast<unsigned>(std::stoul(name.substr(14, 4), nullptr, 16)));
    ASSERT_GT(counter, 0u);
    platform::SYSTEMTIME now;
    platform::GetLocalTime(now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u%02u%02u%02u%02u%02u%04X", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond, counter + 1);
    const std::string next = TempFolder() + stamp + ".tmp.setup/";
    ASSERT_TRUE(fs::create_directories(next));
    test::WriteFileBytes(next + "setup.exe", test::ReadFileBytes(SETUP_STANDIN_PROGRAM));
    Offer(FWeb->Url("/nosetup.zip"));
    Boxes.Queue(platform::IDYES);
    EXPECT_FALSE(LoginOnce());
    EXPECT_EQ(FWeb->Requests().size(), 1u);
    EXPECT_TRUE(fs::exists(next + "readme.txt")) << "the archive went into that folder";
    EXPECT_TRUE(platform::ShellExecuteCalls().empty());
  }

  // The installer starts only when its file is there.
  auto entries = TempEntries();
  ASSERT_FALSE(entries.empty());
  const std::string stale = TempFolder() + entries.front();
  FLog.clear();
  EXPECT_FALSE(RunSetupUpdate(stale));
  EXPECT_TRUE(Logged("no setup.exe"));
  EXPECT_TRUE(platform::ShellExecuteCalls().empty());
  test::WriteFileBytes(stale + "setup.exe", test::ReadFileBytes(SETUP_STANDIN_PROGRAM));
  EXPECT_TRUE(RunSetupUpdate(stale));
  ASSERT_EQ(platform::ShellExecuteCalls().size(), 1u);
}

TEST(UpdateUrlsTest, FromTheSettingsDocument) {
  const struct {
    const char* xml;
    const char* urls;
  } cases[] = {
      {"<settings><update><url>https://h/a.zip;https://h/b.zip</url></update></settings>",
       "https://h/a.zip;https://h/b.zip"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<s>\r\n <other/>\r\n <update>\r\n  <x>1</x>\r\n"
       "  <url>https://h/a.zip?x=1&amp;y=2</url>\r\n </update>\r\n</s>",
       "https://h/a.zip?x=1&y=2"},
      {"<a><update><url>first</url><url>second</url></update><update><url>third</url></update></a>", "first"},
      {"<a><b><update><url>too deep</url></update></b></a>", ""},
      {"<a/><b><update><url>second top-level element</url></update></b>", ""},
      {"<update><url>the first element itself</url></update>", ""},
      {"<a><update><uri>https://h/a.zip</uri></update></a>", ""},
      {"<a><update><url></url></update></a>", ""},
      {"", ""},
      {"no xml at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    std::string urls = "stale";
    GetUpdateUrls(c.xml, urls);
    EXPECT_EQ(urls, c.urls);
  }
}

TEST(UpdateHookTest, InitFillsTheLoginSlot) {
  SessionHooks().CheckForUpdate = nullptr;
  InitUpdateUnit();
  EXPECT_TRUE(static_cast<bool>(SessionHooks().CheckForUpdate));
  SessionHooks().CheckForUpdate = nullptr;
}

}  // namespace
}  // namespace qz
