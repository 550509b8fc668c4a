// The installer run end to end as a user runs it: the real setup.exe from a
// download folder in a temporary root, played by a script file, checked from
// outside by what it leaves behind (files byte for byte, the registry, the
// Start-menu links read by lnkinfo, gwo.cfg read by Python's configparser)
// and by the add-in that Outlook starts next (outlook-host).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "setup/SetupMachine.h"
#include "support/TestUtil.h"
#include "sync/SettingsUnit.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace pf = qz::platform;
namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::ShellQuote;
using test::TSetupMachine;
using test::TSetupResult;
using test::WriteFileBytes;

// RegistryDump repeats the key as it was passed, so the leading backslash is part of the expected
// dumps below.
constexpr const char* kUninstallKey = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QZWOutlook";
constexpr const char* kInstallKey = "\\Software\\Norvane\\Tulvo GroupWare Connector";
constexpr const char* kShellFolders = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* kAddinClass = "CLSID\\{A30175FA-68A4-4D8D-8D49-3ED2AB4881AE}\\InprocServer32";
// Ends in a slash because link names are appended to it directly.
constexpr const char* kLinkFolder = "Norvane Vavodez Ozazudizu/";
constexpr const char* kUninstallLink = "Uninstall Norvane Vavodez Ozazudizu.lnk";
constexpr const char* kGuideLink = "Vavodez Ozazudizu User Guide.lnk";

// The files an installation folder holds, sorted, as Tree lists them.
const std::vector<std::string> kInstalledFiles = {
    "gw.chm",          "gwconnector.ico", "libeay32.dll",   "libssl32.dll",     "license.txt",
    "qzoutlook.dll",   "qzoutlook.reg",   "redemption.dll", "releasenotes.txt", "uninstall.exe",
    "user_guide.pdf"};
// The entries of setup.dat.
const std::vector<std::string> kDataEntries = {"gw.chm",        "gwconnector.ico", "libeay32.dll",  "libssl32.dll",
                                               "qzoutlook.dll", "qzoutlook.reg",   "redemption.dll"};

// The script up to and including the click on Install.
std::vector<std::string> ToInstall(bool currentUser = false) {
  // Begins with the answer to the question shown at the start, then passes the licence page. The
  // last of the Next clicks is the one that installs.
  std::vector<std::string> s = {"box yes", "MainForm click NextButton", "MainForm click LicenseAgree",
                                "MainForm click NextButton"};
  // The choice of user comes after the licence page, so its click must stand before the last two
  // Next clicks.
  if (currentUser) s.push_back("MainForm click CurrentUser");
  s.push_back("MainForm click NextButton");
  s.push_back("MainForm click NextButton");
  return s;
}

// The account wizard filled: name, e-mail, server, a password with blanks around it.
const std::vector<std::string> kAccountSteps = {
    "AddAccount set NameEdit Joe Doe",          "AddAccount click NextButton",
    "AddAccount set EmailEdit joe@example.com", "AddAccount set ServerEdit 127.0.0.1:7001",
    "AddAccount set PassEdit   secret pw  ",    "AddAccount click NextButton",
    "AddAccount click NextButton",              "AddAccount click NextButton"};

// Takes `a` by value and extends the copy, so the shared script constants stay unchanged and calls
// can be nested.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The installed files with `more`, sorted as Tree lists them.
std::vector<std::string> InstalledWith(const std::vector<std::string>& more) {
  std::vector<std::string> all = Join(kInstalledFiles, more);
  // Plain byte order, as in Tree: "notes.txt" goes between "license.txt" and "qzoutlook.dll".
  std::sort(all.begin(), all.end());
  return all;
}

// Two files hold the same bytes (cmp: the files are large).
bool SameFile(const std::string& a, const std::string& b) {
  // cmp also exits with a nonzero code when a file is missing, so a missing file counts as
  // different.
  return test::RunCommand("cmp -s " + ShellQuote(a) + " " + ShellQuote(b)).ExitCode == 0;
}

// Returns the raw bytes and drops the type: a DWORD comes back as four bytes. "<absent>" keeps a
// missing value apart from an empty one.
std::string Value(pf::HKEY root, const std::string& key, const std::string& name) {
  uint32_t type = 0;
  std::string data;
  if (!pf::RegQueryValue(root, key, name, type, data)) return "<absent>";
  return data;
}

std::string ProgramsFolder() {
  std::string programs = Value(pf::HKEY_CURRENT_USER, kShellFolders, "Programs");
  // An empty value stays empty instead of turning into "/", so a caller can notice it.
  if (!programs.empty() && programs.back() != '/') programs += "/";
  return programs;
}

std::string DataFolder() {
  // The product's own lookup supplies the folder, so the tests do not repeat its path. File names
  // are appended to the result directly.
  std::string folder;
  GetDataFolder(folder);
  return folder;
}

std::string CommonDataFolder() {
  std::string folder;
  GetCommonDataFolder(folder);
  return folder;
}

// The value lnkinfo prints for `label`, or "<absent>".
std::string LinkInfo(const std::string& file, const std::string& label) {
  const test::CommandResult info = test::RunCommand("lnkinfo " + ShellQuote(file) + " 2>&1");
  // The tab in front ties the match to the start of a label, so the same words inside a path are
  // not taken for one.
  size_t at = info.Output.find("\t" + label);
  if (at == std::string::npos) return "<absent>";
  // The value runs from behind the first ": " after the label to the line's end. A line with
  // "Local path", padding and ": /x/uninstall.exe" gives "/x/uninstall.exe".
  at = info.Output.find(": ", at);
  const size_t end = info.Output.find('\n', at);
  return info.Output.substr(at + 2, end - at - 2);
}

// Every entry of setup.dat, unpacked by Python, holds the same bytes as the
// file of that name in `folder`.
void ExpectDataEntriesIn(const std::string& archive, const std::string& folder) {
  const test::TempDir out;
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "z.extractall(sys.argv[2])\n"
      "print(' '.join(sorted(z.namelist())))\n";
  const test::CommandResult r = test::RunCommand(std::string(test::Python3()) + " -c " + ShellQuote(script) + " " +
                                                 ShellQuote(archive) + " " + ShellQuote(out.Path()));
  // A failure here leaves only this helper; the calling test is marked as failed but continues
  // with its own checks.
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "gw.chm gwconnector.ico libeay32.dll libssl32.dll qzoutlook.dll qzoutlook.reg redemption.dll\n");
  // `folder` needs its trailing slash, because the entry name is appended as it is.
  for (const std::string& name : kDataEntries) EXPECT_TRUE(SameFile(out.File(name), folder + name)) << name;
}

// Runs outlook-host with `verb` in the machine's root; its output.
test::CommandResult RunHost(const TSetupMachine& machine, const std::string& verb) {
  // QZ_ROOT is set for this one command. Input comes from /dev/null so that the host cannot wait
  // for a key, and error output is merged so that failure messages show it.
  return test::RunCommand("QZ_ROOT=" + ShellQuote(machine.Root()) + " " + ShellQuote(QZ_OUTLOOK_HOST) + " " + verb +
                          " </dev/null 2>&1");
}

// The journal shows the finished page with Finish enabled before the last move.
bool ReachedFinishPage(const TSetupResult& r) {
  // Compares whole journal lines, so the button must have been enabled and labelled Finish at the
  // same moment.
  return std::find(r.Journal.begin(), r.Journal.end(), "control NextButton TButton enabled=1 text=\"&Finish\"") !=
         r.Journal.end();
}

bool WizardShown(const TSetupResult& r) {
  return std::any_of(r.Journal.begin(), r.Journal.end(),
                     [](const std::string& l) { return l.rfind("show TAddAccount", 0) == 0; });
}

// Every text the journal showed for PathEdit, without repeats, in order.
std::vector<std::string> PathEditTexts(const TSetupResult& r) {
  std::vector<std::string> texts;
  const std::string head = "control PathEdit TEdit enabled=1 text=\"";
  for (const std::string& l : r.Journal) {
    if (l.rfind(head, 0) != 0) continue;
    // The extra 1 drops the closing quote of the journal line: for a text of 10 characters the
    // line is head plus 11.
    const std::string text = l.substr(head.size(), l.size() - head.size() - 1);
    // The journal may show an unchanged field repeatedly; keeping the first of equal texts leaves
    // just the distinct values.
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  return texts;
}

// A gwo.cfg with one account.
std::string SettingsWith(const std::string& email, const std::string& title) {
  // The account's section is named by its e-mail address, and the list in [Global] ends each
  // address with a semicolon. The password is left empty.
  return "[Global]\r\nAccountList=" + email + ";\r\n\r\n[" + email + "]\r\nEmail=" + email + "\r\nTitle=" + title +
         "\r\nServer=127.0.0.1:7001\r\nPass=\r\nInvisible=0\r\n";
}

// ---- fresh installations --------------------------------------------------------------------
struct TFreshCase {
  // One fresh installation: for whom it is made, and what the installer finds in TEMP.
  const char* Name;
  bool CurrentUser;
  enum { tempSet, tempUnset, tempLong } Temp;
};

class FreshInstall : public ::testing::TestWithParam<TFreshCase> {};

TEST_P(FreshInstall, LeavesExactlyTheInstallationAndTheAccount) {
  const TFreshCase& c = GetParam();
  TSetupMachine machine;
  const std::string lng =
      "<?lang version=\"9.3.2\"?>\r\n<language name=\"Test\">\r\n  <s n=\"a\">b</s>\r\n</language>\r\n";
  // An optional file beside setup.exe; the checks below expect it in the installation as well.
  WriteFileBytes(machine.Download() + "gw.lng", lng);

  std::vector<std::string> env;
  std::string temp = machine.Root() + "/Temp";
  // An entry with a leading minus takes the variable out of the installer's environment;
  // NAME=value sets it.
  if (c.Temp == TFreshCase::tempUnset) env.push_back("-TEMP");
  if (c.Temp == TFreshCase::tempLong) {
    // The three folder names add 283 characters with their slashes. Each name stays within the
    // usual limit for one name, while the whole path passes 255.
    temp += "/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(40, 'c');
    fs::create_directories(temp);
    // Guards the case itself: with a shorter path it would pass without testing a long one.
    ASSERT_GT(temp.size(), 255u);
    env.push_back("TEMP=" + temp);
  }
  // An unpack folder of the old fixed name, with a file in it, is not the run's own.
  fs::create_directories(machine.Root() + "/Temp/qoconnectorinstall");
  // The marker file shows whether the installer emptied or reused the folder; its bytes are
  // compared after the run.
  WriteFileBytes(machine.Root() + "/Temp/qoconnectorinstall/left.txt", "from an older run");

  // The script order follows the screens: the install pages, the account wizard that opens after
  // copying, then the click on Finish.
  const TSetupResult r = machine.Run(
      {}, Join(Join(ToInstall(c.CurrentUser), kAccountSteps), {"MainForm click NextButton"}), "", env);
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  EXPECT_EQ(r.BoxTexts().size(), 1u) << r.JournalText();  // only the install question

  // The folder: the table's files and uninstall.exe, byte for byte.
  const std::string dir = machine.InstallDir();
  EXPECT_EQ(TSetupMachine::Tree(dir), InstalledWith({"gw.lng"}));
  ExpectDataEntriesIn(machine.Download() + "setup.dat", dir);
  EXPECT_TRUE(SameFile(dir + "qzoutlook.dll", QZ_ADDIN_LIBRARY));
  EXPECT_TRUE(SameFile(dir + "redemption.dll", QZ_REDEMPTION_LIBRARY));
  for (const char* name : {"license.txt", "releasenotes.txt", "user_guide.pdf", "gw.lng"})
    EXPECT_TRUE(SameFile(dir + name, machine.Download() + name)) << name;
  // The uninstaller is the installer itself under another name, started with /UNINSTALL.
  EXPECT_TRUE(SameFile(dir + "uninstall.exe", machine.Download() + "setup.exe"));
  EXPECT_EQ(ReadFileBytes(dir + "gw.lng"), lng);  // the first account leaves it alone
  // The file holds just the folder with its trailing slash; a line break at the end would fail the
  // comparison.
  EXPECT_EQ(ReadFileBytes(CommonDataFolder() + "norvane/calendar/gwpath.dat"), dir);

  // No unpack folder stays; the older one and the download folder are untouched.
  std::vector<std::string> tempTree = {"qoconnectorinstall/", "qoconnectorinstall/left.txt"};
  if (c.Temp == TFreshCase::tempLong) {
    const std::string a = std::string(120, 'a') + "/", b = a + std::string(120, 'b') + "/";
    // The long folders were made by the test and must remain, each listed with a trailing slash.
    // They sort before "qoconnectorinstall/", hence the insertion at the front.
    tempTree.insert(tempTree.begin(), {a, b, b + std::string(40, 'c') + "/"});
  }
  EXPECT_EQ(TSetupMachine::Tree(machine.Root() + "/Temp"), tempTree);
  EXPECT_EQ(ReadFileBytes(machine.Root() + "/Temp/qoconnectorinstall/left.txt"), "from an older run");
  EXPECT_EQ(TSetupMachine::Tree(machine.Download()),
            (std::vector<std::string>{"gw.lng", "license.txt", "releasenotes.txt", "setup.dat", "setup.exe",
                                      "user_guide.pdf"}));

  // The registry: the uninstall entry, the installation key, the add-in
  // under the chosen root only, the add-in's class at the installed library.
  const std::string sz = std::to_string(pf::REG_SZ) + ":";
  // The whole key is compared as one text, so an additional value fails the test just as a missing
  // one does.
  EXPECT_EQ(TSetupMachine::RegistryDump(pf::HKEY_LOCAL_MACHINE, kUninstallKey),
            std::string(kUninstallKey) + "\n" +                                   //
                "  DisplayIcon = " + sz + dir + "gwconnector.ico\n" +               //
                "  DisplayName = " + sz + "Norvane Vavodez Ozazudizu 9.3.2\n" +     //
                "  DisplayVersion = " + sz + "9.3.2\n" +                            //
                "  InstallLocation = " + sz + dir + "\n" +                          //
                "  NoModify = " + sz + "1\n" +                                      //
                "  NoRepair = " + sz + "1\n" +                                      //
                "  Publisher = " + sz + "Norvane\n" +                               //
                "  URLInfoAbout = " + sz + "http://www.norvane.com/\n" +            //
                "  UninstallString = " + sz + "\"" + dir + "uninstall.exe\" /UNINSTALL\n");
  EXPECT_EQ(TSetupMachine::RegistryDump(pf::HKEY_LOCAL_MACHINE, kInstallKey),
            std::string(kInstallKey) + "\n  InstallDir = " + sz + dir + "\n  Version = " + sz + "9.3.2\n");
  const pf::HKEY chosen = c.CurrentUser ? pf::HKEY_CURRENT_USER : pf::HKEY_LOCAL_MACHINE;
  // The root that was not chosen must hold no add-in key at all; its dump is then the empty text.
  const pf::HKEY other = c.CurrentUser ? pf::HKEY_LOCAL_MACHINE : pf::HKEY_CURRENT_USER;
  // The DWORD is stored low byte first. The explicit length of 4 is needed, because a string built
  // from the literal alone would end at its first zero byte.
  EXPECT_EQ(Value(chosen, OutlookAddinKey, "LoadBehavior"), std::string("\x03\0\0\0", 4));
  EXPECT_EQ(Value(chosen, OutlookAddinKey, "FriendlyName"), PluginTitle());
  EXPECT_EQ(TSetupMachine::RegistryDump(other, OutlookAddinKey), "");
  EXPECT_EQ(Value(pf::HKEY_CLASSES_ROOT, kAddinClass, ""), dir + "qzoutlook.dll");

  // The Start-menu links.
  const std::string links = ProgramsFolder() + kLinkFolder;
  EXPECT_EQ(TSetupMachine::Tree(links), (std::vector<std::string>{kUninstallLink, kGuideLink}));
  EXPECT_EQ(LinkInfo(links + kUninstallLink, "Local path"), dir + "uninstall.exe");
  EXPECT_EQ(LinkInfo(links + kUninstallLink, "Command line arguments"), "/UNINSTALL");
  EXPECT_EQ(LinkInfo(links + kGuideLink, "Local path"), dir + "user_guide.pdf");
  // The guide's link passes no arguments, and lnkinfo then prints no such line.
  EXPECT_EQ(LinkInfo(links + kGuideLink, "Command line arguments"), "<absent>");

  // gwo.cfg as Python reads it: the wizard's account, the password trimmed.
  const std::string cfg = DataFolder() + "gwo.cfg";
  // Interpolation is switched off so that a percent sign in a value is read as plain text.
  const test::CommandResult py = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      ShellQuote("import configparser, sys\n"
                 "c = configparser.ConfigParser(interpolation=None)\n"
                 "c.read(sys.argv[1], encoding='utf-8')\n"
                 "s = c['joe@example.com']\n"
                 "print(c['Global']['AccountList'], s['Title'], s['Email'], s['Server'], s['Pass'], sep='|')\n") +
      " " + ShellQuote(cfg));
  ASSERT_EQ(py.ExitCode, 0) << py.Output;
  // The script typed blanks around the password. They are gone in the file, while the blank
  // between the two words remains.
  const std::string scrambled = ScramblePass("secret pw");
  EXPECT_EQ(py.Output, "joe@example.com;|Joe Doe|joe@example.com|127.0.0.1:7001|" + scrambled + "\n");
  EXPECT_EQ(UnscramblePass(scrambled), "secret pw");

  // Outlook started next loads the installed add-in with the wizard's account.
  const test::CommandResult host = RunHost(machine, "toolbar");
  ASSERT_EQ(host.ExitCode, 0) << host.Output.substr(0, 1500);
  // The account's title appears in the toolbar only if the add-in was loaded and has read the
  // settings the wizard wrote.
  EXPECT_NE(host.Output.find("popup \"Joe Doe\""), std::string::npos) << host.Output;
}

// The last argument names each case after its Name field. Those names must be unique and consist
// of letters, digits and underscores for the test framework to accept them.
INSTANTIATE_TEST_SUITE_P(Cases, FreshInstall,
                         ::testing::Values(TFreshCase{"AllUsersTempSet", false, TFreshCase::tempSet},
                                           TFreshCase{"CurrentUserTempUnset", true, TFreshCase::tempUnset},
                                           TFreshCase{"AllUsersTempLong", false, TFreshCase::tempLong}),
                         [](const auto& info) { return std::string(info.param.Name); });


// ---- registry failures ----------------------------------------------------------------------
// A registration or key write that fails is reported once; the installation
// goes on to its last page and the run ends with 1 at Finish.
struct TRegistryFailCase {
  const char* Name;
  bool ReadOnlyMachine;  // else redemption.dll is a library without DllRegisterServer
};

class RegistryFailure : public ::testing::TestWithParam<TRegistryFailCase> {};

TEST_P(RegistryFailure, IsReportedOnceAndFinishEndsWithOne) {
  const TRegistryFailCase& c = GetParam();
  TSetupMachine machine;
  std::vector<std::string> env;
  // The variable goes to the installer's process alone, so this test can still read the registry
  // normally.
  if (c.ReadOnlyMachine) {
    env.push_back("QZ_REGISTRY_HKLM_READONLY=1");
  } else {
    // setup.dat rebuilt from the package's entries with a redemption.dll
    // that loads but offers no registration.
    const std::string script =
        "import sys, zipfile\n"
        "src = zipfile.ZipFile(sys.argv[1])\n"
        "lib = open(sys.argv[3], 'rb').read()\n"
        "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as dst:\n"
        "    for n in src.namelist():\n"
        "        dst.writestr(n, lib if n == 'redemption.dll' else src.read(n))\n";
    // The system's libz stands in for redemption.dll: it loads as a library but has no
    // DllRegisterServer. The source is the package's own setup.dat, so the archive being read is
    // not the one being overwritten.
    const test::CommandResult r = test::RunCommand(
        std::string(test::Python3()) + " -c " + ShellQuote(script) + " " +
        ShellQuote(TSetupMachine::PackageDir() + "/setup.dat") + " " + ShellQuote(machine.Download() + "setup.dat") +
        " /usr/lib/x86_64-linux-gnu/libz.so.1");
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
  }
  // Taken before the installer starts; the read-only case expects exactly this text again.
  const std::string hklmBefore = TSetupMachine::RegistryDump(pf::HKEY_LOCAL_MACHINE, "");

  // The second box is the registry error and is answered with OK. The wizard still opens after it
  // and is cancelled, and the last click is Finish.
  const TSetupResult r =
      machine.Run({}, Join(ToInstall(), {"box ok", "AddAccount cancel", "MainForm click NextButton"}), "", env);
  EXPECT_EQ(r.ExitCode, 1) << r.JournalText();
  const std::vector<std::string> boxes = r.BoxTexts();
  // Fatal, since the next line reads the second entry. The count also proves one message per run,
  // even with a read-only hive where several writes fail.
  ASSERT_EQ(boxes.size(), 2u) << r.JournalText();
  EXPECT_EQ(boxes[1], "Could not properly update the registry. Make sure you have the sufficient rights.");
  EXPECT_TRUE(ReachedFinishPage(r)) << r.JournalText();
  EXPECT_TRUE(WizardShown(r));
  // The files are complete in both cases: a failed registration does not roll back the copying.
  EXPECT_EQ(TSetupMachine::Tree(machine.InstallDir()), kInstalledFiles);
  EXPECT_EQ(TSetupMachine::Tree(machine.Root() + "/Temp"), std::vector<std::string>{});

  const std::string dir = machine.InstallDir();
  if (c.ReadOnlyMachine) {
    EXPECT_EQ(TSetupMachine::RegistryDump(pf::HKEY_LOCAL_MACHINE, ""), hklmBefore);
  } else {
    // Everything else was written: the entry, the key, the add-in and its class.
    EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"),
              "\"" + dir + "uninstall.exe\" /UNINSTALL");
    EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kInstallKey, "Version"), "9.3.2");
    EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, OutlookAddinKey, "FriendlyName"), PluginTitle());
    EXPECT_EQ(Value(pf::HKEY_CLASSES_ROOT, kAddinClass, ""), dir + "qzoutlook.dll");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryFailure,
                         ::testing::Values(TRegistryFailCase{"RegistrationFails", false},
                                           TRegistryFailCase{"MachineHiveReadOnly", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- an empty product name ------------------------------------------------------------------
TEST(SetupInstallEndToEnd, EmptyNameInTheLanguageFileMakesNoShortcuts) {
  TSetupMachine machine;
  // This first run installs nothing; it writes setup.lng beside setup.exe, where the second run
  // picks it up.
  TSetupResult r = machine.Run({"/exportlanguage"}, {});
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  const std::string lng = machine.Download() + "setup.lng";
  // The first line of the file is carried over unchanged, because ElementTree is told to write no
  // declaration of its own. Only the item with the ID cname is emptied.
  const test::CommandResult py = test::RunCommand(
      std::string(test::Python3()) + " -c " +
      ShellQuote("import sys, xml.etree.ElementTree as ET\n"
                 "data = open(sys.argv[1], 'rb').read()\n"
                 "head = data[:data.index(b'\\n') + 1]\n"
                 "root = ET.fromstring(data)\n"
                 "items = [i for i in root.iter('ITEM') if i.get('ID') == 'cname']\n"
                 "items[0].set('VALUE', '')\n"
                 "open(sys.argv[1], 'wb').write(head + ET.tostring(root, encoding='utf-8', xml_declaration=False))\n"
                 "print(len(items))\n") +
      " " + ShellQuote(lng));
  // The script prints how many such items it found. Anything but one, or an error message from
  // Python, stops the test here.
  ASSERT_EQ(py.Output, "1\n");

  r = machine.Run({}, Join(ToInstall(), {"AddAccount cancel", "MainForm click NextButton"}));
  // Leaving out the shortcuts is no failure, so the run ends with 0.
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  const std::string dir = machine.InstallDir();
  EXPECT_EQ(TSetupMachine::Tree(dir), InstalledWith({"setup.lng"}));
  EXPECT_TRUE(SameFile(dir + "setup.lng", lng));
  const std::string programs = ProgramsFolder();
  ASSERT_FALSE(programs.empty());
  // Searches the whole tree below the programs folder, so a link placed outside the usual
  // subfolder is found too.
  for (const std::string& entry : TSetupMachine::Tree(programs))
    EXPECT_EQ(entry.find(".lnk"), std::string::npos) << entry;
  // The empty name affects the links alone; the registry entries and the path file are written as
  // usual.
  EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kUninstallKey, "UninstallString"), "\"" + dir + "uninstall.exe\" /UNINSTALL");
  EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kInstallKey, "InstallDir"), dir);
  EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, OutlookAddinKey, "FriendlyName"), PluginTitle());
  EXPECT_EQ(ReadFileBytes(CommonDataFolder() + "norvane/calendar/gwpath.dat"), dir);
}

// ---- the hand-off to the add-in Outlook starts next -----------------------------------------
struct THandOffCase {
  const char* Name;
  // Where the account comes from: a gwo.cfg beside setup.exe, an ini file named in the registry,
  // or settings already in the user's data folder.
  enum { besideSetup, setupIni, existing } Source;
  const char* Title;  // the account the add-in shows
};

class HandOff : public ::testing::TestWithParam<THandOffCase> {};

TEST_P(HandOff, TheAddinStartsWithTheAccount) {
  const THandOffCase& c = GetParam();
  TSetupMachine machine;
  const std::string cfg = DataFolder() + "gwo.cfg";
  std::string existing;
  switch (c.Source) {
    case THandOffCase::besideSetup:
      WriteFileBytes(machine.Download() + "gwo.cfg", SettingsWith("ann@example.com", c.Title));
      break;
    case THandOffCase::setupIni: {
      const std::string ini = machine.Root() + "/deploy/setup.ini";
      fs::create_directories(machine.Root() + "/deploy");
      WriteFileBytes(ini, "[Setup]\r\nTitle=" + std::string(c.Title) +
                              "\r\nEmail=bea@example.com\r\nPass=pw\r\nServer=127.0.0.1:7001\r\n");
      // The key is normally made by the installer. It is created here beforehand so that the value
      // naming the ini file is present when the add-in starts.
      ASSERT_TRUE(pf::RegCreateKey(pf::HKEY_LOCAL_MACHINE, kInstallKey));
      ASSERT_TRUE(pf::RegSetValue(pf::HKEY_LOCAL_MACHINE, kInstallKey, "SetupIniFileName", pf::REG_SZ, ini));
      break;
    }
    case THandOffCase::existing:
      // Kept in a variable so that the file can be compared byte for byte after the installation.
      existing = SettingsWith("cy@example.com", c.Title);
      fs::create_directories(DataFolder());
      WriteFileBytes(cfg, existing);
      break;
  }

  // Just the settings in the data folder keep the wizard away. The other two sources are read
  // later by the add-in, so the wizard opens and the script cancels it.
  const bool wizard = c.Source != THandOffCase::existing;
  std::vector<std::string> script = ToInstall();
  if (wizard) script.push_back("AddAccount cancel");
  script.push_back("MainForm click NextButton");
  const TSetupResult r = machine.Run({}, script);
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  EXPECT_EQ(WizardShown(r), wizard) << r.JournalText();
  if (c.Source == THandOffCase::existing) {
    EXPECT_EQ(ReadFileBytes(cfg), existing);
  } else {
    EXPECT_FALSE(fs::exists(cfg)) << "a cancelled wizard writes no settings";
  }
  if (c.Source == THandOffCase::besideSetup) {
    // The installer passes the settings on by copying them next to the installed add-in; it does
    // not put them into the data folder itself.
    EXPECT_TRUE(SameFile(machine.InstallDir() + "gwo.cfg", machine.Download() + "gwo.cfg"));
  } else {
    EXPECT_FALSE(fs::exists(machine.InstallDir() + "gwo.cfg"));
  }

  const test::CommandResult host = RunHost(machine, "toolbar");
  ASSERT_EQ(host.ExitCode, 0) << host.Output.substr(0, 1500);
  EXPECT_NE(host.Output.find("popup \"" + std::string(c.Title) + "\""), std::string::npos) << host.Output;
  // In the first two cases this file did not exist after the installation, so finding the title
  // here proves that the add-in took the account over when it started.
  EXPECT_NE(ReadFileBytes(cfg).find(c.Title), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOff,
                         ::testing::Values(THandOffCase{"SettingsBesideSetup", THandOffCase::besideSetup, "Ann Beside"},
                                           THandOffCase{"SetupIniFileName", THandOffCase::setupIni, "Bea Deploy"},
                                           THandOffCase{"ExistingSettings", THandOffCase::existing, "Cy Existing"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- an update over an older installation -------------------------------------------------
TEST(SetupInstallEndToEnd, UpdateReplacesTheProgramAndKeepsTheUsersFiles) {
  TSetupMachine machine;
  const std::string old = machine.Root() + "/Old Connector/";
  fs::create_directories(old);
  WriteFileBytes(old + "qzoutlook.dll", "the add-in of 9.3.1");
  // Without write permission the old library cannot simply be overwritten in place by its owner,
  // yet the update has to replace it.
  fs::permissions(old + "qzoutlook.dll", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // An old setup.exe must be gone afterwards: the expected file list has uninstall.exe but no
  // setup.exe.
  WriteFileBytes(old + "setup.exe", "the installer of 9.3.1");
  WriteFileBytes(old + "license.txt", "the licence of 9.3.1");
  WriteFileBytes(old + "notes.txt", "the user's own notes");
  ASSERT_TRUE(pf::RegCreateKey(pf::HKEY_LOCAL_MACHINE, kInstallKey));
  // This value leads the installer to the old folder, which is not its default one.
  ASSERT_TRUE(pf::RegSetValue(pf::HKEY_LOCAL_MACHINE, kInstallKey, "InstallDir", pf::REG_SZ, old));
  ASSERT_TRUE(pf::RegSetValue(pf::HKEY_LOCAL_MACHINE, kInstallKey, "Version", pf::REG_SZ, "9.3.1"));
  const std::string cfg = DataFolder() + "gwo.cfg";
  const std::string settings = SettingsWith("dee@example.com", "Dee Update");
  fs::create_directories(DataFolder());
  WriteFileBytes(cfg, settings);

  // No wizard step is scripted, since the settings written above already hold an account.
  const TSetupResult r = machine.Run({}, Join(ToInstall(), {"MainForm click NextButton"}));
  ASSERT_EQ(r.ExitCode, 0) << r.JournalText();
  // A single text means that the path field showed the old folder from the start and never the
  // default.
  EXPECT_EQ(PathEditTexts(r), std::vector<std::string>{old});
  EXPECT_FALSE(WizardShown(r));
  // The user's notes.txt is no installer file and stays, while the program's own files are brought
  // up to date around it.
  EXPECT_EQ(TSetupMachine::Tree(old), InstalledWith({"notes.txt"}));
  ExpectDataEntriesIn(machine.Download() + "setup.dat", old);
  EXPECT_TRUE(SameFile(old + "license.txt", machine.Download() + "license.txt"));
  EXPECT_TRUE(SameFile(old + "uninstall.exe", machine.Download() + "setup.exe"));
  EXPECT_EQ(ReadFileBytes(old + "notes.txt"), "the user's own notes");
  EXPECT_EQ(ReadFileBytes(cfg), settings);
  // The default folder must not appear, or the program would be installed twice.
  EXPECT_FALSE(fs::exists(machine.InstallDir()));
  EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kInstallKey, "InstallDir"), old);
  EXPECT_EQ(Value(pf::HKEY_LOCAL_MACHINE, kInstallKey, "Version"), "9.3.2");
  EXPECT_EQ(ReadFileBytes(CommonDataFolder() + "norvane/calendar/gwpath.dat"), old);
}

}  // namespace
}  // namespace qz
