// End to end: the automatic update from the groupware server's offer to the
// restarted Outlook. A host playing Outlook (outlook-host as OUTLOOK.EXE)
// logs the add-in in at start-up; the loopback server offers an update
// archive served over https by a peer whose certificate comes from a test
// CA; the add-in downloads and unpacks it and starts its setup.exe with the
// update switches; that installer ends the host, installs over the earlier
// installation and starts the host again, hidden. Every program of the chain
// shares one output pipe, which tells the test when each stage is reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "setup/SetupMachine.h"
#include "sync/SettingsUnit.h"
#include "sync/UpdateUnit.h"
#include "testsupport/GWServer.h"
#include "QZTestPaths.h"

extern char** environ;

namespace qz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A bound for a broken chain only; a passing run stays far below it.
constexpr auto kGuard = std::chrono::seconds(120);

// The files of the installation folder after an install (the seven of
// setup.dat, the program-folder files and the uninstaller).
const std::vector<std::string> kInstalledFiles = {
    "gw.chm",        "gwconnector.ico", "libeay32.dll",   "libssl32.dll",     "license.txt",
    "qzoutlook.dll", "qzoutlook.reg",   "redemption.dll", "releasenotes.txt", "uninstall.exe",
    "user_guide.pdf"};
// What the update archive holds: the package as it is downloaded.
const std::vector<std::string> kPackageFiles = {"setup.exe", "setup.dat", "license.txt", "releasenotes.txt",
                                                "user_guide.pdf"};

void RunOrFail(const std::string& command) {
  const CommandResult r = RunCommand(command + " 2>&1");
  ASSERT_EQ(r.ExitCode, 0) << command << "\n" << r.Output;
}

bool SameBytes(const std::string& a, const std::string& b) {
  return RunCommand("cmp -s " + ShellQuote(a) + " " + ShellQuote(b)).ExitCode == 0;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The https file server of tests/support/https_peer.py.
const std::string kHttpsPeer = std::string(QZ_TEST_DATA_DIR) + "/support/https_peer.py";

// The output of a child (and of everything it starts), read with a bound.
class TChildOutput {
 public:
  ~TChildOutput() {
    if (FFd >= 0) close(FFd);
  }
  void Adopt(int fd) { FFd = fd; }
  const std::string& Text() const { return FText; }
  // Reads until `done(text)` holds; False at the end of the output or at the guard.
  template <class F>
  bool ReadUntil(F done) {
    const auto bound = Clock::now() + kGuard;
    while (!done(FText)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - Clock::now()).count();
      if (FFd < 0 || left <= 0) return false;
      pollfd p = {FFd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(FFd, buf, sizeof buf);
      if (n <= 0) {
        close(FFd);
        FFd = -1;
        return done(FText);
      }
      FText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads to the end: every program holding the output has ended.
  bool ReadToEnd() {
    ReadUntil([](const std::string&) { return false; });
    return FFd < 0;
  }

 private:
  int FFd = -1;
  std::string FText;
};

// Starts `argv` with `env`, stdout and stderr into `out` (stdin from `in`
// when given); the process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, TChildOutput& out,
            int* in = nullptr) {
  int outPipe[2], inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (in && pipe2(inPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (std::string& s : a) av.push_back(s.data());
  for (std::string& s : e) ev.push_back(s.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, a[0].c_str(), &actions, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  out.Adopt(outPipe[0]);
  if (in) {
    close(inPipe[0]);
    *in = inPipe[1];
  }
  return pid;
}

// This process's environment with `changes` ("NAME=value") put in.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& c : changes) replaced |= entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

class THttpsPeer {
 public:
  THttpsPeer(const std::string& root, const std::string& cert, const std::string& key) {
    FPid = Spawn({Python3(), kHttpsPeer, root, cert, key, "tls"}, Environment({}), FOut, &FIn);
    EXPECT_GT(FPid, 0) << "python did not start";
    FOut.ReadUntil([](const std::string& t) { return t.find('\n') != std::string::npos; });
    FPort = std::atoi(FOut.Text().c_str());
    EXPECT_NE(FPort, 0) << FOut.Text();
  }
  ~THttpsPeer() {
    if (FIn >= 0) close(FIn);
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(FPort) + path; }
  TChildOutput& Output() { return FOut; }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FPort = 0;
  TChildOutput FOut;
};

// The loopback server with one account; its server-wide settings offer the
// update archive to the first login that asks and nothing after that (the
// host the installer restarts logs in again).
class TOfferingServer {
 public:
  explicit TOfferingServer(const std::string& url) {
    FServer.WithStore([](gwserver::GWStore& s) {
      s.AddUser("a@x.org", "pw", "");
      s.AddGroup("G1", "a@x.org");
      s.Version = "9.3.3";
      return 0;
    });
    const std::string offer = "<settings><update><url>" + url + "</url></update></settings>";
    std::atomic<int>* offered = &FOffered;
    FServer.Dispatcher().Register(
        "getusersettings", [offer, offered, next = FServer.Dispatcher()](gwserver::GWContext& c,
                                                                          const gwserver::GWCommand& cmd) {
          if (cmd.Params[0].empty() && offered->exchange(1) == 0) return gwserver::GWAnswer{offer, false, nullptr};
          return next.Dispatch(c, cmd);
        });
    EXPECT_TRUE(FServer.Start());
  }
  ~TOfferingServer() { FServer.Stop(); }
  uint16_t Port() const { return FServer.Port(); }
  // The offer was made (it is made once).
  bool Offered() const { return FOffered.load() == 1; }

 private:
  gwserver::GWServer FServer;
  std::atomic<int> FOffered{0};
};

// The installed connector, the user's account on a loopback server that
// offers an update archive served over https, and Outlook (a copy of
// outlook-host as OUTLOOK.EXE) started with the chain's journals.
class UpdateChainTest : public ::testing::Test {
 protected:
  std::string GwoCfg() const { return m.Root() + "/AppData/norvane/calendar/gwo.cfg"; }
  std::string GwPath() const { return m.Root() + "/ProgramData/norvane/calendar/gwpath.dat"; }
  std::string Outlook() const { return m.Root() + "/Program Files/Microsoft Office/Office 12/OUTLOOK.EXE"; }
  std::string Run() const { return m.Root() + "/runs/chain/"; }

  // Installs as a user would (the account wizard left for later), then
  // puts the archive of `files` (package files) on the web server and the
  // account into gwo.cfg.
  void SetUpChain(const std::vector<std::string>& files) {
    const TSetupResult installed = m.Run({}, {"box yes", "MainForm click NextButton", "MainForm click LicenseAgree",
                                              "MainForm click NextButton", "MainForm click NextButton",
                                              "MainForm click NextButton", "AddAccount cancel",
                                              "MainForm click NextButton"});
    ASSERT_EQ(installed.ExitCode, 0) << installed.JournalText();

    fs::create_directories(d + "files");
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
    ASSERT_NO_FATAL_FAILURE(RunOrFail("openssl req -x509" + key + "-keyout " + d + "ca.key -out " + d +
                                      "ca.pem -subj '/CN=Update Test CA' -addext basicConstraints=critical,CA:TRUE"
                                      " -addext keyUsage=critical,keyCertSign,cRLSign"));
    ASSERT_NO_FATAL_FAILURE(RunOrFail(
        "openssl req -x509" + key + "-CA " + d + "ca.pem -CAkey " + d + "ca.key -keyout " + d + "server.key -out " +
        d + "server.pem -subj '/CN=localhost' -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
        " -addext basicConstraints=CA:FALSE"));
    std::string zip = "import zipfile\nwith zipfile.ZipFile('" + d +
                      "files/update.zip', 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n";
    for (const std::string& name : files)
      zip += "    z.write('" + TSetupMachine::PackageDir() + "/" + name + "', '" + name + "')\n";
    RunPython(zip);
    ASSERT_TRUE(fs::exists(d + "files/update.zip"));
    web = std::make_unique<THttpsPeer>(d + "files", d + "server.pem", d + "server.key");
    server = std::make_unique<TOfferingServer>(web->Url("/update.zip"));

    fs::create_directories(fs::path(GwoCfg()).parent_path());
    WriteFileBytes(GwoCfg(), "[Global]\r\nAccountList=a@x.org;\r\n[a@x.org]\r\nEmail=a@x.org\r\nPass=" +
                                 ScramblePass("pw") + "\r\nServer=127.0.0.1:" + std::to_string(server->Port()) +
                                 "\r\nPlainText=1\r\nAutoStart=1\r\n");
  }

  // Starts Outlook as the shell does; what it starts inherits its
  // environment: the installer finds its script, journals and TEMP there.
  pid_t StartOutlook() {
    fs::create_directories(fs::path(Outlook()).parent_path());
    fs::copy_file(QZ_OUTLOOK_HOST, Outlook());
    fs::create_directories(Run());
    WriteFileBytes(Run() + "script.txt", "MainForm click NextButton\n");
    FFirst = Spawn({Outlook()}, Environment({"TEMP=" + m.Root() + "/Temp", "QZ_FORMS_SCRIPT=" + Run() + "script.txt",
                                             "QZ_FORMS_JOURNAL=" + Run() + "journal.txt",
                                             "QZ_SHELL_JOURNAL=" + Run() + "shell.txt",
                                             "SSL_CERT_FILE=" + d + "ca.pem"}),
                   out);
    return FFirst;
  }
  // The first host was reaped by the test.
  void Reaped() { FFirst = -1; }

  void TearDown() override {
    if (FFirst > 0) {
      kill(FFirst, SIGKILL);
      waitpid(FFirst, nullptr, 0);
    }
    for (platform::DWORD pid : ListedAs(Outlook())) kill(static_cast<pid_t>(pid), SIGKILL);
  }

  TSetupMachine m;
  const std::string d = m.Root() + "/web/";
  std::unique_ptr<THttpsPeer> web;
  std::unique_ptr<TOfferingServer> server;
  TChildOutput out;

 private:
  pid_t FFirst = -1;
};

TEST_F(UpdateChainTest, ServerOfferDownloadsInstallsAndRestartsOutlook) {
  ASSERT_NO_FATAL_FAILURE(SetUpChain(kPackageFiles));
  const std::string gwpath = ReadFileBytes(GwPath());
  const std::string outlook = Outlook();
  const std::string run = Run();

  // The earlier installation's files: different contents, one read-only,
  // and an add-in library that still loads but is not the package's.
  const std::string saved = m.Root() + "/saved/";
  fs::create_directories(saved);
  for (const std::string& name : kInstalledFiles) fs::copy_file(m.InstallDir() + name, saved + name);
  for (const char* name : {"gw.chm", "releasenotes.txt", "libssl32.dll"})
    WriteFileBytes(m.InstallDir() + name, "9.3.1 " + std::string(name));
  fs::permissions(m.InstallDir() + "libssl32.dll", fs::perms::owner_read | fs::perms::group_read);
  WriteFileBytes(m.InstallDir() + "qzoutlook.dll",
                 ReadFileBytes(m.InstallDir() + "qzoutlook.dll") + std::string(64, '\0') + "9.3.1");
  ASSERT_FALSE(SameBytes(m.InstallDir() + "qzoutlook.dll", QZ_ADDIN_LIBRARY));

  const pid_t first = StartOutlook();
  ASSERT_GT(first, 0);

  // The first host answers the question, the installer ends it and starts
  // a second one: two "running" lines in the shared output.
  const bool restarted = out.ReadUntil([](const std::string& t) { return Count(t, "running\n") >= 2; });
  const std::string journalText = [&] {
    std::string text;
    for (const std::string& line : ReadLines(run + "journal.txt")) text += line + "\n";
    for (const std::string& line : ReadLines(run + "shell.txt")) text += "shell: " + line + "\n";
    return text + out.Text();
  }();
  ASSERT_TRUE(restarted) << journalText;

  // The first host was killed by the installer.
  const std::vector<platform::DWORD> hosts = ListedAs(outlook);
  ASSERT_TRUE(hosts.size() == 1 && hosts[0] != static_cast<platform::DWORD>(first)) << journalText;
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  Reaped();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The restarted one is ended as Outlook is closed; then every program of
  // the chain has ended and the output closes.
  const pid_t second = static_cast<pid_t>(hosts[0]);
  ASSERT_EQ(kill(second, SIGTERM), 0);
  EXPECT_TRUE(out.ReadToEnd()) << out.Text();
  EXPECT_EQ(Count(out.Text(), "ended\n"), 1u) << out.Text();
  EXPECT_TRUE(ListedAs(outlook).empty());

  // The installer: no question, no wizard, the update's one move, exit 0.
  const std::vector<std::string> journal = ReadLines(run + "journal.txt");
  ASSERT_FALSE(journal.empty()) << journalText;
  EXPECT_EQ(journal.back(), "halt 0") << journalText;
  for (const std::string& line : journal) {
    EXPECT_NE(line.rfind("box ", 0), 0u) << line;
    EXPECT_EQ(line.find("TAddAccount"), std::string::npos) << line;
  }

  // The shell: the add-in started the installer from its unpack folder with
  // the update switches; the installer started Outlook hidden.
  const std::vector<std::string> shell = ReadLines(run + "shell.txt");
  ASSERT_EQ(shell.size(), 2u) << journalText;
  const std::string prefix = "open op=\"open\" file=\"" + m.Root() + "/Temp/";
  ASSERT_EQ(shell[0].rfind(prefix, 0), 0u) << shell[0];
  const size_t folderEnd = shell[0].find(".setup/setup.exe\"", prefix.size());
  ASSERT_NE(folderEnd, std::string::npos) << shell[0];
  const std::string folder = shell[0].substr(prefix.size(), folderEnd + 7 - prefix.size());  // "<file>.setup/"
  EXPECT_EQ(shell[0].substr(folderEnd + 16),
            "\" params=\"/autoupdate /silent /outlookpath=\\\"" + outlook + "\\\"\" dir=\"\" show=1 result=42");
  EXPECT_EQ(shell[1], "open op=\"open\" file=\"" + outlook + "\" params=\"\" dir=\"\" show=0 result=42");

  // One download, one offer.
  web->Output().ReadUntil([](const std::string& t) { return t.find("GET ") != std::string::npos; });
  EXPECT_EQ(Count(web->Output().Text(), "GET "), 1u) << web->Output().Text();
  EXPECT_NE(web->Output().Text().find("GET /update.zip\n"), std::string::npos);
  EXPECT_TRUE(server->Offered());

  // The package's files replaced the earlier ones.
  EXPECT_TRUE(SameBytes(m.InstallDir() + "qzoutlook.dll", QZ_ADDIN_LIBRARY));
  for (const std::string& name : kInstalledFiles) EXPECT_TRUE(SameBytes(m.InstallDir() + name, saved + name)) << name;
  EXPECT_EQ(ReadFileBytes(GwPath()), gwpath);

  // In TEMP only the add-in's unpack folder stays, as the archive made it:
  // the downloaded file and the installer's unpack folder are gone.
  std::vector<std::string> expected = {folder};
  for (const std::string& name : kPackageFiles) expected.push_back(folder + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TSetupMachine::Tree(m.Root() + "/Temp"), expected);
  for (const std::string& name : kPackageFiles)
    EXPECT_TRUE(SameBytes(m.Root() + "/Temp/" + folder + name, TSetupMachine::PackageDir() + "/" + name)) << name;
}

TEST_F(UpdateChainTest, AnArchiveWithoutTheInstallerStartsNothing) {
  std::vector<std::string> files;
  for (const std::string& name : kPackageFiles)
    if (name != "setup.exe") files.push_back(name);
  ASSERT_NO_FATAL_FAILURE(SetUpChain(files));
  const pid_t first = StartOutlook();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(out.ReadUntil([](const std::string& t) { return t.find("running\n") != std::string::npos; }))
      << out.Text();

  // The add-in deletes the downloaded file only after it unpacked the
  // archive and looked for the installer: then TEMP holds the unpack folder
  // alone.
  const std::string temp = m.Root() + "/Temp/";
  auto unpacked = [&] {
    std::vector<std::string> top;
    for (const std::string& f : TSetupMachine::Tree(temp))
      if (f.find('/') == std::string::npos || f.find('/') == f.size() - 1) top.push_back(f);
    return top.size() == 1 && top[0].size() > 7 && top[0].substr(top[0].size() - 7) == ".setup/" ? top[0] : "";
  };
  const auto bound = Clock::now() + kGuard;
  while (unpacked().empty() && Clock::now() < bound && waitpid(first, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string folder = unpacked();
  ASSERT_FALSE(folder.empty()) << out.Text();
  std::vector<std::string> expected = {folder};
  for (const std::string& name : files) expected.push_back(folder + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(TSetupMachine::Tree(temp), expected);

  // Nothing was started; Outlook runs on, its add-in as installed.
  EXPECT_TRUE(ReadLines(Run() + "shell.txt").empty());
  EXPECT_FALSE(fs::exists(Run() + "journal.txt"));
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << out.Text();
  EXPECT_EQ(ListedAs(Outlook()), std::vector<platform::DWORD>{static_cast<platform::DWORD>(first)});
  EXPECT_TRUE(server->Offered());
  web->Output().ReadUntil([](const std::string& t) { return t.find("GET ") != std::string::npos; });
  EXPECT_EQ(Count(web->Output().Text(), "GET "), 1u) << web->Output().Text();
  EXPECT_TRUE(SameBytes(m.InstallDir() + "qzoutlook.dll", QZ_ADDIN_LIBRARY));
}

}  // namespace
}  // namespace qz::test
