// End to end: the installed connector updated by the add-in's silent
// command line while a host plays a running Outlook, and removed again by
// its uninstaller, each run of setup.exe played by a script file in a
// temporary machine root and read back from its journals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/ProcessTable.h"
#include "platform/win/Processes.h"
#include "setup/Main.h"
#include "setup/SetupMachine.h"
#include "sync/SettingsUnit.h"
#include "sync/UpdateUnit.h"
#include "QZTestPaths.h"


namespace qz::test {
namespace {

namespace fs = std::filesystem;
using platform::HKEY_CURRENT_USER;
using platform::HKEY_LOCAL_MACHINE;

const char* const kUninstallEntry = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QZWOutlook";
const char* const kInstallKey = "Software\\Norvane\\Tulvo GroupWare Connector";
const char* const kLinkFolder = "/AppData/Microsoft/Windows/Start Menu/Programs/Norvane Vavodez Ozazudizu/";
// The seven files setup.dat brings and the program-folder files beside setup.exe.
const std::vector<std::string> kInstalledFiles = {
    "gw.chm",         "gwconnector.ico", "libeay32.dll",     "libssl32.dll", "license.txt",
    "qzoutlook.dll",  "qzoutlook.reg",   "redemption.dll",   "releasenotes.txt", "uninstall.exe",
    "user_guide.pdf"};

std::string A(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The script of a full interactive install, the account wizard cancelled.
std::vector<std::string> InstallScript() {
  return {"box yes",
          "MainForm click NextButton",
          "MainForm click LicenseAgree",
          "MainForm click NextButton",
          "MainForm click NextButton",
          "MainForm click NextButton",
          "AddAccount cancel",
          "MainForm click NextButton"};
}

std::string GwoCfg(const TSetupMachine& m) { return m.Root() + "/AppData/norvane/calendar/gwo.cfg"; }
std::string GwPath(const TSetupMachine& m) { return m.Root() + "/ProgramData/norvane/calendar/gwpath.dat"; }

void Install(TSetupMachine& m) {
  const TSetupResult r = m.Run({}, InstallScript());
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  // The user's settings without an account: a host started later has no
  // server to reach.
  fs::create_directories(fs::path(GwoCfg(m)).parent_path());
  WriteFileBytes(GwoCfg(m), "[Global]\r\nTitle=mine\r\n");
}

// The arguments a child gets from the add-in's ShellExecute of setup.exe
// with these parameters: the shell's command line split as the C runtime does.
std::vector<std::string> ShellArguments(const std::string& parameters) {
  std::vector<std::string> args = platform::SplitCommandLine("\"setup.exe\" " + parameters);
  args.erase(args.begin());
  return args;
}

void EndListed(platform::DWORD pid) {
  const platform::HANDLE process = platform::OpenListedProcess(platform::PROCESS_ALL_ACCESS, pid);
  if (!process) return;
  platform::TerminateListedProcess(process, 0);
  platform::CloseHandle(process);
}

// Ends every listed process of `path` (hosts the installer restarted).
void EndAllListed(const std::string& path) {
  for (platform::DWORD pid : ListedAs(path)) EndListed(pid);
}

// outlook-host copied to "<root>/Program Files/Microsoft Office/Office 12/OUTLOOK.EXE"
// and started with no arguments, as the shell starts Outlook; a child of the test.
class THost {
 public:
  explicit THost(const std::string& root)
      : FPath(root + "/Program Files/Microsoft Office/Office 12/OUTLOOK.EXE") {
    fs::create_directories(fs::path(FPath).parent_path());
    fs::copy_file(QZ_OUTLOOK_HOST, FPath, fs::copy_options::overwrite_existing);
  }
  ~THost() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
    EndAllListed(FPath);
  }
  const std::string& Path() const { return FPath; }
  pid_t Pid() const { return FPid; }

  // Starts it and reads its output up to the line saying it runs.
  std::string Start() {
    FPid = SpawnWithOutputPipe({FPath}, FOut);
    EXPECT_GT(FPid, 0);
    return ReadUntilMarker(FOut, "running\n");
  }
  // After an installer run: True when our host was ended by a kill (and is
  // reaped); False when it still runs (it is then stopped here).
  bool WasKilled() {
    bool listed = false;
    for (platform::DWORD pid : ListedAs(FPath)) listed |= pid == static_cast<platform::DWORD>(FPid);
    if (listed) {
      EXPECT_EQ(waitpid(FPid, nullptr, WNOHANG), 0) << "listed but ended";
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
      return false;
    }
    int status = 0;
    EXPECT_EQ(waitpid(FPid, &status, 0), FPid);
    FPid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    return true;
  }

 private:
  std::string FPath;
  pid_t FPid = -1;
  int FOut = -1;
};

// Rewrites the downloaded setup.dat with Python's zipfile: entries dropped
// (`drop`) and entries added (name -> bytes).
void RewriteSetupDat(const TSetupMachine& m, const std::string& drop,
                     const std::vector<std::pair<std::string, std::string>>& add) {
  std::string adds;
  for (const auto& [name, data] : add) adds += "    out.writestr(" + std::string("'") + name + "', b'" + data + "')\n";
  RunPython("import zipfile, sys\n"
            "src = sys.argv[0]\n"
            "path = '" + m.Download() + "setup.dat'\n"
            "with zipfile.ZipFile(path) as z:\n"
            "    items = [(i, z.read(i)) for i in z.infolist() if i.filename != '" + drop + "']\n"
            "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as out:\n"
            "    for i, data in items:\n"
            "        out.writestr(i, data)\n" + adds);
}

// `cmp` finds the two files equal.
bool SameBytes(const std::string& a, const std::string& b) {
  return RunCommand("cmp -s " + ShellQuote(a) + " " + ShellQuote(b)).ExitCode == 0;
}

std::string LastShellLine(const TSetupResult& r) { return r.Shell.empty() ? "" : r.Shell.back(); }

// ---- silent update --------------------------------------------------------------------------

TEST(SetupSilentUpdateEndToEnd, EndsTheRunningHostReplacesFilesAndRestartsItHidden) {
  TSetupMachine m;
  ASSERT_NO_FATAL_FAILURE(Install(m));
  const std::string gwo = ReadFileBytes(GwoCfg(m));
  const std::string gwpath = ReadFileBytes(GwPath(m));
  const std::string saved = m.Root() + "/saved/";
  fs::create_directories(saved);
  for (const std::string& name : kInstalledFiles) fs::copy_file(m.InstallDir() + name, saved + name);
  // An older installation's contents, one of them read-only.
  for (const char* name : {"gw.chm", "releasenotes.txt", "libssl32.dll"})
    WriteFileBytes(m.InstallDir() + name, "9.3.1 " + std::string(name));
  fs::permissions(m.InstallDir() + "libssl32.dll", fs::perms::owner_read | fs::perms::group_read);

  THost host(m.Root());
  const std::string started = host.Start();
  ASSERT_NE(started.find("running\n"), std::string::npos) << started;
  const pid_t oldPid = host.Pid();
  ASSERT_EQ(ListedAs(host.Path()), std::vector<platform::DWORD>{static_cast<platform::DWORD>(oldPid)});

  const std::string parameters = std::string(UpdateSetupSwitches) + "\"" + host.Path() + "\"";
  const std::vector<std::string> args = ShellArguments(parameters);
  ASSERT_EQ(args.size(), 3u);
  const TSetupResult r = m.RunUntilOutput("running\n", args, {"MainForm click NextButton"});
  EXPECT_EQ(r.ExitCode, 0) << r.JournalText();
  EXPECT_TRUE(host.WasKilled());

  EXPECT_TRUE(r.Lines("box ").empty()) << r.JournalText();
  EXPECT_TRUE(r.Lines("show TAddAccount").empty()) << r.JournalText();
  EXPECT_EQ(r.Journal.back(), "halt 0");
  EXPECT_EQ(LastShellLine(r), "open op=\"open\" file=\"" + host.Path() + "\" params=\"\" dir=\"\" show=0 result=42")
      << r.JournalText();
  const std::vector<platform::DWORD> now = ListedAs(host.Path());
  ASSERT_EQ(now.size(), 1u) << r.JournalText();
  EXPECT_NE(now[0], static_cast<platform::DWORD>(oldPid));
  EndListed(now[0]);

  for (const std::string& name : kInstalledFiles) EXPECT_TRUE(SameBytes(m.InstallDir() + name, saved + name)) << name;
  EXPECT_EQ(ReadFileBytes(GwoCfg(m)), gwo);
  EXPECT_EQ(ReadFileBytes(GwPath(m)), gwpath);
  EXPECT_TRUE(TSetupMachine::Tree(m.Root() + "/Temp").empty());
}

struct TFailedUpdateCase {
  const char* Name;
  const char* Drop;       // an entry taken out of setup.dat ("*" removes setup.dat)
  const char* Evil;       // an entry added to setup.dat, "" for none
  bool EmptyPath;         // "/outlookpath=" with no program
  std::vector<std::string> Script;
  int ExitCode;
  std::string Box;        // the start of the one box shown, "" for none
  bool HostEnded;
};

TEST(SetupSilentUpdateEndToEnd, FailuresAndAnEmptyOutlookPath) {
  const TFailedUpdateCase cases[] = {
      {"setup.dat missing", "*", "", false, {"box ok"}, 1, A(Main::cSetupError), false},
      {"entry above the unpack folder", "", "../x", false, {"box ok"}, 1, A(Main::cErrorDataFile), false},
      {"absolute entry", "", "/x", false, {"box ok"}, 1, A(Main::cErrorDataFile), false},
      {"required file missing, copy cancelled", "gw.chm", "", false, {"box cancel"}, 1,
       "An error occured while copying file '", true},
      {"empty OUTLOOKPATH", "", "", true, {"MainForm click NextButton"}, 0, "", false},
  };
  const bool rootX = fs::exists("/x");
  for (const TFailedUpdateCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSetupMachine m;
    fs::create_directories(fs::path(GwoCfg(m)).parent_path());
    WriteFileBytes(GwoCfg(m), "[Global]\r\n");
    if (std::string(c.Drop) == "*")
      fs::remove(m.Download() + "setup.dat");
    else if (*c.Drop || *c.Evil)
      RewriteSetupDat(m, c.Drop, *c.Evil ? std::vector<std::pair<std::string, std::string>>{{c.Evil, "evil"}}
                                         : std::vector<std::pair<std::string, std::string>>{});
    THost host(m.Root());
    const std::string started = host.Start();
    ASSERT_NE(started.find("running\n"), std::string::npos) << started;

    const std::string parameters = std::string(UpdateSetupSwitches) + (c.EmptyPath ? "" : "\"" + host.Path() + "\"");
    const std::string marker = c.HostEnded ? "running\n" : "\x01never\x01";
    const TSetupResult r = m.RunUntilOutput(marker, ShellArguments(parameters), c.Script);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.JournalText();
    const std::vector<std::string> boxes = r.BoxTexts();
    if (c.Box.empty()) {
      EXPECT_TRUE(boxes.empty()) << r.JournalText();
    } else {
      ASSERT_EQ(boxes.size(), 1u) << r.JournalText();
      EXPECT_EQ(boxes[0].rfind(c.Box, 0), 0u) << boxes[0];
    }
    EXPECT_EQ(host.WasKilled(), c.HostEnded);
    if (c.HostEnded) {
      EXPECT_EQ(LastShellLine(r), "open op=\"open\" file=\"" + host.Path() + "\" params=\"\" dir=\"\" show=0 result=42")
          << r.JournalText();
      EXPECT_EQ(ListedAs(host.Path()).size(), 1u) << "restarted";
      EndAllListed(host.Path());
    } else {
      EXPECT_TRUE(r.Shell.empty()) << r.JournalText();
      EXPECT_TRUE(ListedAs(host.Path()).empty());
    }
    EXPECT_TRUE(r.Lines("show TAddAccount").empty()) << r.JournalText();
    EXPECT_TRUE(TSetupMachine::Tree(m.Root() + "/Temp").empty()) << "the unpack folder is gone, nothing beside it";
    EXPECT_FALSE(fs::exists(m.Root() + "/x"));
    if (!rootX) {
      EXPECT_FALSE(fs::exists("/x"));
    }
    if (c.ExitCode == 0) {
      EXPECT_TRUE(fs::exists(m.InstallDir() + "qzoutlook.dll"));
    }
  }
}

// ---- uninstall ------------------------------------------------------------------------------

// The keys of a dump that hold values, with their values: removing a key
// leaves the empty keys above it, as on Windows.
std::string KeysWithValues(const std::string& dump) {
  std::string result, key;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    if (end == std::string::npos) end = dump.size();
    const std::string line = dump.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  ", 0) != 0) {
      key = line + "\n";
      continue;
    }
    result += key + line + "\n";
    key.clear();
  }
  return result;
}

// Both hives whole (keys with values), for before/after comparisons.
std::string Hives() {
  return KeysWithValues(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, "")) + "----\n" +
         KeysWithValues(TSetupMachine::RegistryDump(HKEY_CURRENT_USER, ""));
}

// What a run could change on the machine: both hives and every file outside
// the runs' own records and the process table.
std::string MachineState(const TSetupMachine& m) {
  std::string state = Hives();
  for (const std::string& f : TSetupMachine::Tree(m.Root()))
    if (f.rfind("runs/", 0) != 0 && f.rfind("Processes/", 0) != 0 && f.rfind("Registry/", 0) != 0)
      state += f + "\n";
  return state;
}

std::string OpenedFolder(const std::string& folder) {
  return "open op=\"open\" file=\"" + folder + "\" params=\"\" dir=\"\" show=1 result=42";
}

TEST(SetupUninstallEndToEnd, NoKeepsEverythingYesLeavesOnlyTheUsersFilesAndSettings) {
  TSetupMachine m;
  const std::string fresh = Hives();
  ASSERT_NO_FATAL_FAILURE(Install(m));
  WriteFileBytes(m.InstallDir() + "notes.txt", "mine");
  const std::string gwo = ReadFileBytes(GwoCfg(m));
  const std::string gwpath = ReadFileBytes(GwPath(m));
  ASSERT_NE(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, kUninstallEntry), "");
  ASSERT_NE(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, OutlookAddinKey), "");
  ASSERT_TRUE(fs::exists(m.Root() + kLinkFolder));

  // The uninstall link starts uninstall.exe with its own arguments.
  const std::string link = m.Root() + kLinkFolder + "Uninstall Norvane Vavodez Ozazudizu.lnk";
  const CommandResult info = RunCommand("lnkinfo " + ShellQuote(link));
  ASSERT_EQ(info.ExitCode, 0) << info.Output;
  EXPECT_NE(info.Output.find("/UNINSTALL"), std::string::npos) << info.Output;

  const std::string uninstaller = m.InstallDir() + "uninstall.exe";
  const std::string before = MachineState(m);
  const TSetupResult no = m.Run({}, {"box no"}, uninstaller);
  EXPECT_EQ(no.ExitCode, 0) << no.JournalText();
  EXPECT_EQ(no.BoxTexts(), std::vector<std::string>{A(Main::cUnInstallQ)});
  EXPECT_EQ(MachineState(m), before);
  EXPECT_TRUE(no.Shell.empty());

  const TSetupResult yes = m.Run({"/UNINSTALL"}, {"box yes", "box ok"}, uninstaller);
  EXPECT_EQ(yes.ExitCode, 0) << yes.JournalText();
  EXPECT_EQ(yes.BoxTexts(), (std::vector<std::string>{A(Main::cUnInstallQ), A(Main::cCompleteRemove)}));
  EXPECT_EQ(TSetupMachine::Tree(m.InstallDir()), (std::vector<std::string>{"notes.txt", "uninstall.exe"}));
  EXPECT_EQ(ReadFileBytes(m.InstallDir() + "notes.txt"), "mine");
  // No uninstall entry, installation key, add-in key or COM class is left.
  EXPECT_EQ(Hives(), fresh);
  EXPECT_FALSE(fs::exists(m.Root() + kLinkFolder));
  EXPECT_EQ(ReadFileBytes(GwoCfg(m)), gwo);
  EXPECT_EQ(ReadFileBytes(GwPath(m)), gwpath);
  EXPECT_EQ(yes.Shell, std::vector<std::string>{OpenedFolder(m.InstallDir())});
}

TEST(SetupUninstallEndToEnd, AFileThatStaysEndsWithOne) {
  TSetupMachine m;
  ASSERT_NO_FATAL_FAILURE(Install(m));
  // Read-only: deleting it fails as on Windows.
  fs::permissions(m.InstallDir() + "gw.chm", fs::perms::owner_read | fs::perms::group_read);
  const TSetupResult r = m.Run({}, {"box yes", "box ok"}, m.InstallDir() + "uninstall.exe");
  EXPECT_EQ(r.ExitCode, 1) << r.JournalText();
  EXPECT_EQ(TSetupMachine::Tree(m.InstallDir()), (std::vector<std::string>{"gw.chm", "uninstall.exe"}));
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, kUninstallEntry), "");
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, kInstallKey), "");
  EXPECT_EQ(r.Shell, std::vector<std::string>{OpenedFolder(m.InstallDir())});
}

TEST(SetupUninstallEndToEnd, SwitchesChooseInstallOrUninstall) {
  struct TCase {
    const char* Exe;  // a copy of setup.exe in the download folder
    std::vector<std::string> Args;
    std::vector<std::string> Script;
    std::string FirstBox;
  };
  TSetupMachine m;
  fs::copy_file(m.Download() + "setup.exe", m.Download() + "Uninstall.EXE");
  const std::string installQ = "This will install Norvane Vavodez Ozazudizu 9.3.2. Do you wish to continue?";
  const TCase cases[] = {
      {"setup.exe", {"-uninstall"}, {"box no"}, A(Main::cUnInstallQ)},
      {"setup.exe", {"/UNINSTALL=1"}, {"box no"}, installQ},
      {"Uninstall.EXE", {}, {"box no"}, A(Main::cUnInstallQ)},
      {"Uninstall.EXE", {"/SILENT"}, {"MainForm click CloseButton", "box yes"}, A(Main::cDoYouExit)},
  };
  const std::string before = MachineState(m);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Exe) + (c.Args.empty() ? "" : " " + c.Args[0]));
    const TSetupResult r = m.Run(c.Args, c.Script, m.Download() + c.Exe);
    EXPECT_EQ(r.ExitCode, 0) << r.JournalText();
    const std::vector<std::string> boxes = r.BoxTexts();
    ASSERT_FALSE(boxes.empty()) << r.JournalText();
    EXPECT_EQ(boxes[0], c.FirstBox);
    EXPECT_EQ(MachineState(m), before);
  }
}

TEST(SetupUninstallEndToEnd, FromTheDownloadFolderRemovesKeysAndLinksButNoFiles) {
  TSetupMachine m;
  const std::string fresh = Hives();
  ASSERT_NO_FATAL_FAILURE(Install(m));
  const std::vector<std::string> download = TSetupMachine::Tree(m.Download());
  const std::vector<std::string> installed = TSetupMachine::Tree(m.InstallDir());
  const TSetupResult r = m.Run({"/UNINSTALL"}, {"box yes", "box ok"});
  EXPECT_EQ(r.ExitCode, 0) << r.JournalText();
  EXPECT_EQ(TSetupMachine::Tree(m.Download()), download);
  EXPECT_EQ(TSetupMachine::Tree(m.InstallDir()), installed);
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, kUninstallEntry), "");
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, kInstallKey), "");
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_LOCAL_MACHINE, OutlookAddinKey), "");
  EXPECT_EQ(TSetupMachine::RegistryDump(HKEY_CURRENT_USER, OutlookAddinKey), "");
  EXPECT_FALSE(fs::exists(m.Root() + kLinkFolder));
  EXPECT_EQ(r.Shell, std::vector<std::string>{OpenedFolder(m.Download())});
}

}  // namespace
}  // namespace qz::test
