// The shell's name space and folder browser: flag and folder numbers as
// the Windows headers give them (mingw-w64's shlobj.h), special folders
// with and without paths, the desktop folder's parsing and attributes, item
// lists that are all freed, and the browser played by a script: choices,
// cancels, refused actions and the BFFM_ messages it was sent.
#include "platform/win/ShellBrowse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/win/CodePage.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Looks each constant up by its own name among the defines read from the installed header and
// compares the two values, so a mistyped number in the port fails under the name it belongs to.
TEST(ShellBrowseHeadersTest, FlagsMessagesAndFolderNumbersAreThoseOfTheWindowsHeaders) {
  const std::string header = "/usr/share/mingw-w64/include/shlobj.h";
  struct stat st {};
  // Checked first and fatally, so a machine without the headers gets one failure with the install
  // hint instead of one failure per name.
  ASSERT_EQ(::stat(header.c_str(), &st), 0) << "mingw-w64-common is missing: run scripts/install-deps.sh";
  auto defs = test::HeaderDefines(header);
  // The string is the lookup key in the parsed header, so it has to be spelled exactly like the
  // macro beside it.
  const std::pair<const char*, long> ours[] = {
      {"BIF_RETURNONLYFSDIRS", BIF_RETURNONLYFSDIRS}, {"BIF_DONTGOBELOWDOMAIN", BIF_DONTGOBELOWDOMAIN},
      {"BIF_STATUSTEXT", BIF_STATUSTEXT}, {"BIF_RETURNFSANCESTORS", BIF_RETURNFSANCESTORS},
      {"BIF_EDITBOX", BIF_EDITBOX}, {"BIF_VALIDATE", BIF_VALIDATE}, {"BIF_NEWDIALOGSTYLE", BIF_NEWDIALOGSTYLE},
      {"BIF_USENEWUI", BIF_USENEWUI}, {"BIF_BROWSEFORCOMPUTER", BIF_BROWSEFORCOMPUTER},
      {"BIF_BROWSEFORPRINTER", BIF_BROWSEFORPRINTER}, {"BIF_BROWSEINCLUDEFILES", BIF_BROWSEINCLUDEFILES},
      {"BFFM_INITIALIZED", BFFM_INITIALIZED}, {"BFFM_SELCHANGED", BFFM_SELCHANGED},
      {"BFFM_SETSTATUSTEXTA", BFFM_SETSTATUSTEXTA}, {"BFFM_ENABLEOK", BFFM_ENABLEOK},
      {"BFFM_SETSELECTIONA", BFFM_SETSELECTIONA}, {"BFFM_SETSELECTIONW", BFFM_SETSELECTIONW},
      {"CSIDL_DESKTOP", CSIDL_DESKTOP}, {"CSIDL_PROGRAMS", CSIDL_PROGRAMS}, {"CSIDL_CONTROLS", CSIDL_CONTROLS},
      {"CSIDL_PRINTERS", CSIDL_PRINTERS}, {"CSIDL_PERSONAL", CSIDL_PERSONAL}, {"CSIDL_FAVORITES", CSIDL_FAVORITES},
      {"CSIDL_STARTUP", CSIDL_STARTUP}, {"CSIDL_RECENT", CSIDL_RECENT}, {"CSIDL_SENDTO", CSIDL_SENDTO},
      {"CSIDL_BITBUCKET", CSIDL_BITBUCKET}, {"CSIDL_STARTMENU", CSIDL_STARTMENU},
      {"CSIDL_DESKTOPDIRECTORY", CSIDL_DESKTOPDIRECTORY}, {"CSIDL_DRIVES", CSIDL_DRIVES},
      {"CSIDL_NETWORK", CSIDL_NETWORK}, {"CSIDL_NETHOOD", CSIDL_NETHOOD}, {"CSIDL_FONTS", CSIDL_FONTS},
      {"CSIDL_TEMPLATES", CSIDL_TEMPLATES}, {"CSIDL_COMMON_STARTMENU", CSIDL_COMMON_STARTMENU},
      {"CSIDL_COMMON_PROGRAMS", CSIDL_COMMON_PROGRAMS}, {"CSIDL_COMMON_STARTUP", CSIDL_COMMON_STARTUP},
      {"CSIDL_COMMON_DESKTOPDIRECTORY", CSIDL_COMMON_DESKTOPDIRECTORY}, {"CSIDL_APPDATA", CSIDL_APPDATA},
      {"CSIDL_PRINTHOOD", CSIDL_PRINTHOOD}};
  for (const auto& [name, value] : ours) {
    SCOPED_TRACE(name);
    // The lookup below would insert a zero for an unknown name, and CSIDL_DESKTOP, which is zero,
    // would then pass without being in the header at all.
    ASSERT_TRUE(defs.count(name));
    EXPECT_EQ(defs[name], value);
  }
  // The attribute bits live in shobjidl.h.
  auto attrs = test::HeaderDefines("/usr/share/mingw-w64/include/shobjidl.h");
  // These four need no count check: a name not found would read as zero, which none of the bits
  // is.
  EXPECT_EQ(attrs["SFGAO_FILESYSTEM"], static_cast<long>(SFGAO_FILESYSTEM));
  EXPECT_EQ(attrs["SFGAO_FOLDER"], static_cast<long>(SFGAO_FOLDER));
  EXPECT_EQ(attrs["SFGAO_HASSUBFOLDER"], static_cast<long>(SFGAO_HASSUBFOLDER));
  EXPECT_EQ(attrs["SFGAO_FILESYSANCESTOR"], static_cast<long>(SFGAO_FILESYSANCESTOR));
}

// Gives each test a fresh folder as QZ_ROOT and an empty browse queue, and fails a test that ends
// with more or fewer live item lists than it began with.
class ShellBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QZ_ROOT");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // good once the variable is changed. The comma puts both assignments under the condition.
    if (old) FSaved = old, FHadRoot = true;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ClearBrowses();
    // Counted after ClearBrowses, just as TearDown counts after its own call, so the two numbers
    // are taken in the same state.
    FItems = LiveItemListCount();
  }
  void TearDown() override {
    ClearBrowses();
    // A non-fatal check, so that the environment below is put back even when a test leaked.
    EXPECT_EQ(LiveItemListCount(), FItems) << "item lists left";
    if (FHadRoot)
      setenv("QZ_ROOT", FSaved.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }
  // Makes a single level and ignores mkdir's result, so a parent has to be made first: "data"
  // before "data/sub". The native path is returned either way.
  std::string Folder(const std::string& name) {
    std::string p = FRoot.File(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  test::TempDir FRoot;
  std::string FSaved;
  // Tells a QZ_ROOT that was set but empty from one that was not set; FSaved is empty in both
  // cases.
  bool FHadRoot = false;
  size_t FItems = 0;
};

// Takes each folder number to an item list and from there to a path. Folders without a path must
// still give a list; it is the conversion to a path that returns false for them.
TEST_F(ShellBrowseTest, SpecialFoldersHavePathsBelowTheRootOrNoneAtAll) {
  struct Case {
    int Csidl;
    const char* Path;  // below the root; null for a folder without path
  } cases[] = {{CSIDL_DESKTOP, "Desktop"},
               {CSIDL_PROGRAMS, "Start Menu/Programs"},
               {CSIDL_CONTROLS, nullptr},
               {CSIDL_PRINTERS, nullptr},
               {CSIDL_PERSONAL, "Documents"},
               {CSIDL_BITBUCKET, nullptr},
               {CSIDL_DRIVES, nullptr},
               {CSIDL_NETWORK, nullptr},
               {CSIDL_FONTS, "Windows/Fonts"},
               {CSIDL_COMMON_STARTUP, "ProgramData/Start Menu/Programs/Startup"},
               {CSIDL_APPDATA, "AppData"},
               {CSIDL_PRINTHOOD, "PrintHood"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Csidl);
    LPITEMIDLIST pidl = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, c.Csidl, pidl), S_OK);
    std::string path;
    EXPECT_EQ(SHGetPathFromIDListA(pidl, path), c.Path != nullptr);
    if (c.Path) {
      EXPECT_EQ(path, FRoot.Path() + "/" + c.Path);
      struct stat st {};
      // The test makes none of these folders itself, so they must have come into being below the
      // fresh root by the time their path is known.
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
    } else {
      // A refused conversion has to leave an empty string, which callers can test instead of the
      // result.
      EXPECT_EQ(path, "");
    }
    ILFree(pidl);
  }
  // Starts as a non-null dummy, so the null check below proves that the failing call cleared it.
  LPITEMIDLIST pidl = reinterpret_cast<LPITEMIDLIST>(1);
  EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, 0x7F, pidl), E_INVALIDARG);
  EXPECT_EQ(pidl, nullptr);
}

// Parses a folder, a file and the computer's class name into item lists, then checks that bad
// names give an error and no list.
TEST_F(ShellBrowseTest, TheDesktopFolderParsesExistingPathsAndTellsTheirAttributes) {
  IShellFolder* desktop = nullptr;
  ASSERT_EQ(SHGetDesktopFolder(desktop), S_OK);
  std::string dir = Folder("data");
  Folder("data/sub");
  test::WriteFileBytes(FRoot.File("data/file.txt"), "x");

  LPITEMIDLIST item = nullptr;
  // Goes in as the question and comes out as the answer: bits that do not hold for the item are
  // cleared. All three stay here because "data" is a folder on disk that contains "sub".
  uint32_t attrs = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER;
  // The trailing "/sub/.." has to be resolved while parsing, since the path read back below is
  // plain "data".
  ASSERT_EQ(desktop->ParseDisplayName(nullptr, nullptr, Utf8ToWide(dir + "/sub/.."), nullptr, item, &attrs), S_OK);
  EXPECT_EQ(attrs, SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER);
  std::string path;
  EXPECT_TRUE(SHGetPathFromIDListA(item, path));
  EXPECT_EQ(path, dir);

  LPITEMIDLIST file = nullptr;
  // Asks for the folder bit as well, to see it cleared for a plain file while the file system bit
  // stays.
  attrs = SFGAO_FILESYSTEM | SFGAO_FOLDER;
  ASSERT_EQ(desktop->ParseDisplayName(nullptr, nullptr, Utf8ToWide(dir + "/file.txt"), nullptr, file, &attrs), S_OK);
  EXPECT_EQ(attrs, SFGAO_FILESYSTEM);

  LPITEMIDLIST computer = nullptr;
  ASSERT_EQ(desktop->ParseDisplayName(nullptr, nullptr, u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", nullptr,
                                      computer, nullptr),
            S_OK);
  LPITEMIDLIST drives = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, drives), S_OK);
  // Two lists made by different calls, equal in content but not the same pointer, so both are
  // freed at the end.
  EXPECT_TRUE(ILIsEqual(computer, drives));
  EXPECT_FALSE(SHGetPathFromIDListA(computer, path));
  // The file system bit is added to the question so that its absence afterwards means it was
  // cleared, not that it was never asked for.
  uint32_t mask = 0x800F0177 | SFGAO_FILESYSTEM;
  ASSERT_EQ(desktop->GetAttributesOf(1, const_cast<const LPCITEMIDLIST*>(&computer), mask), S_OK);
  EXPECT_EQ(mask & SFGAO_FILESYSTEM, 0u);
  EXPECT_NE(mask & SFGAO_HASSUBFOLDER, 0u);

  LPITEMIDLIST none = reinterpret_cast<LPITEMIDLIST>(1);
  EXPECT_EQ(desktop->ParseDisplayName(nullptr, nullptr, Utf8ToWide(dir + "/missing"), nullptr, none, nullptr),
            HRESULT_FILE_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(desktop->ParseDisplayName(nullptr, nullptr, u"relative/path", nullptr, none, nullptr), E_INVALIDARG);
  // The count says one item but the entry is null, which must be refused rather than followed.
  LPCITEMIDLIST null = nullptr;
  EXPECT_EQ(desktop->GetAttributesOf(1, &null, mask), E_INVALIDARG);

  // Every way of freeing takes item lists; anything else is left alone.
  IMalloc* malloc = nullptr;
  ASSERT_EQ(SHGetMalloc(malloc), S_OK);
  malloc->Free(item);
  CoTaskMemFree(file);
  ILFree(computer);
  ILFree(drives);
  // The address of a local variable, which a real free would choke on; the call has to recognise
  // that it is no item list.
  int notAnItem = 0;
  CoTaskMemFree(&notAnItem);
  malloc->Release();
  desktop->Release();
}

// The callback of the browse tests: records what it is told and plays a
// few answers given through its data.
struct CallbackLog {
  // In order of arrival: "init", or "sel " followed by the path, which is empty for a selection
  // without one.
  std::vector<std::string> Calls;
  std::string SelectOnInit;  // a path to select from BFFM_INITIALIZED
  bool DisableOk = false;    // disable OK on every selection
  // Static so that its address fits lpfn. The log comes back through data, which the tests fill
  // from bi.lParam, so it must outlive the browse call.
  static int Callback(HWND window, UINT msg, LPARAM lParam, LPARAM data) {
    auto* self = reinterpret_cast<CallbackLog*>(data);
    if (msg == BFFM_INITIALIZED) {
      self->Calls.push_back("init");
      SetWindowTextA(window, "Pick one");
      // The 1 in the message's WPARAM says that the LPARAM is a path string; zero would mean an
      // item list.
      if (!self->SelectOnInit.empty())
        SendMessage(window, BFFM_SETSELECTIONA, 1, reinterpret_cast<LPARAM>(self->SelectOnInit.c_str()));
    } else if (msg == BFFM_SELCHANGED) {
      std::string path;
      SHGetPathFromIDListA(reinterpret_cast<LPCITEMIDLIST>(lParam), path);
      self->Calls.push_back("sel " + path);
      SendMessage(window, BFFM_SETSTATUSTEXTA, 0, reinterpret_cast<LPARAM>(path.c_str()));
      // Sends zero, which disables OK, just for a selection without a path such as CSIDL_DRIVES;
      // the next one with a path enables it again.
      if (self->DisableOk) SendMessage(window, BFFM_ENABLEOK, 0, path.empty() ? 0 : 1);
    }
    return 0;
  }
};

// Queues the script first, because SHBrowseForFolderA plays it and returns once the window is
// closed; the results are then read from the return value, the structure, the log and the record.
TEST_F(ShellBrowseTest, AChosenFolderComesBackWithItsNameAndTheMessagesAreRecorded) {
  std::string dir = Folder("Projects");
  CallbackLog log;
  // Filled by the Inspect step while the window is open, as the status control can't be asked
  // after the call has returned.
  std::u16string statusSeen;
  // The trailing slash is there on purpose: the chosen path must come back without it.
  QueueBrowse({TBrowseAction::Select(dir + "/"),
               TBrowseAction::Inspect(
                   [&statusSeen](HWND w) { statusSeen = GetWindowTextW(GetDlgItem(w, IDC_BROWSE_STATUS)); }),
               TBrowseAction::Ok()});
  // Begins as "?" so that the name check below can't pass on an untouched buffer.
  char name[MAX_PATH] = "?";
  BROWSEINFOA bi;
  bi.pszDisplayName = name;
  bi.lpszTitle = "Choose";
  bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT;
  bi.lpfn = &CallbackLog::Callback;
  bi.lParam = reinterpret_cast<LPARAM>(&log);
  LPITEMIDLIST chosen = SHBrowseForFolderA(bi);
  ASSERT_NE(chosen, nullptr);
  std::string path;
  EXPECT_TRUE(SHGetPathFromIDListA(chosen, path));
  EXPECT_EQ(path, dir);
  EXPECT_STREQ(name, "Projects");
  EXPECT_EQ(bi.iImage, 3);
  ILFree(chosen);
  // With no pidlRoot the browser opens on the desktop, which explains the selection before the
  // scripted one.
  EXPECT_EQ(log.Calls, (std::vector<std::string>{"init", "sel " + FRoot.File("Desktop"), "sel " + dir}));
  EXPECT_EQ(statusSeen, Utf8ToWide(dir));

  auto records = BrowseRecords();
  ASSERT_EQ(records.size(), 1u);
  const TBrowseRecord& r = records[0];
  EXPECT_EQ(r.Instruction, "Choose");
  EXPECT_EQ(r.Caption, u"Pick one");
  EXPECT_TRUE(r.Chosen);
  EXPECT_EQ(r.ChosenPath, dir);
  EXPECT_EQ(r.ScriptErrors, 0);
  // One status text for each of the two selections. The caption was set with SetWindowTextA and is
  // not counted among the messages.
  ASSERT_EQ(r.Messages.size(), 2u);
  EXPECT_EQ(r.Messages[0].Msg, BFFM_SETSTATUSTEXTA);
  EXPECT_EQ(r.Messages[1].Text, dir);
  RECT classic = BrowserSize(0);
  EXPECT_EQ(r.Rect.right - r.Rect.left, classic.right);
  EXPECT_EQ(classic.right, 424);
  EXPECT_EQ(classic.bottom, 376);
}

// Runs each script against a callback that selects "Start" on opening and disables OK for items
// without a path, then compares the outcome and the number of refused steps.
TEST_F(ShellBrowseTest, CancelsRefusalsAndSelectionsFromTheCallback) {
  std::string dir = Folder("Start");
  Folder("Other");
  struct Case {
    const char* What;
    std::vector<TBrowseAction> Script;
    // False leaves the queue empty, which is not the same as queuing a script without steps.
    bool Queue;
    bool Chosen;
    int Errors;
  };
  // In the last case the missing folder, the relative name and control 999 are refused, making 3
  // errors, but the selection is still "Start", so OK succeeds. In the CSIDL_DRIVES case the
  // callback disables OK, the click counts as 1 error, and the script runs out and cancels. The OK
  // after Close is not counted.
  std::vector<Case> cases = {
      {"no script cancels", {}, false, false, 0},
      {"a script that ends open cancels", {TBrowseAction::Select(dir)}, true, false, 0},
      {"cancel", {TBrowseAction::Cancel()}, true, false, 0},
      {"close", {TBrowseAction::Close(), TBrowseAction::Ok()}, true, false, 0},
      {"OK refused while disabled",
       {TBrowseAction::Special(CSIDL_DRIVES), TBrowseAction::Ok()},
       true,
       false,
       1},
      {"missing and relative folders refused",
       {TBrowseAction::Select(dir + "/missing"), TBrowseAction::Select("Start"),
        TBrowseAction::Click(999), TBrowseAction::Ok()},
       true,
       true,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Drops the previous case's record, since exactly one is expected below.
    ClearBrowses();
    if (c.Queue) QueueBrowse(c.Script);
    CallbackLog log;
    log.SelectOnInit = dir;
    log.DisableOk = true;
    BROWSEINFOA bi;
    bi.ulFlags = BIF_RETURNONLYFSDIRS;
    bi.lpfn = &CallbackLog::Callback;
    bi.lParam = reinterpret_cast<LPARAM>(&log);
    LPITEMIDLIST chosen = SHBrowseForFolderA(bi);
    EXPECT_EQ(chosen != nullptr, c.Chosen);
    std::string path;
    if (chosen) {
      SHGetPathFromIDListA(chosen, path);
      EXPECT_EQ(path, dir);  // the selection made from the callback
    }
    // Also reached with null, in the cases that cancel.
    ILFree(chosen);
    // The callback's selection replaced the root's: only one notification before the script.
    ASSERT_GE(log.Calls.size(), 2u);
    EXPECT_EQ(log.Calls[1], "sel " + dir);
    auto records = BrowseRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ScriptErrors, c.Errors);
    EXPECT_EQ(records[0].Chosen, c.Chosen);
  }
}

// Opens the browser on the documents folder; a sibling folder and a folder without path must be
// refused, a subfolder accepted.
TEST_F(ShellBrowseTest, TheRootLimitsWhatCanBeSelected) {
  // The same folder that CSIDL_PERSONAL stands for below the root, so paths built from it can be
  // compared with the browser's.
  std::string inside = Folder("Documents");
  Folder("Documents/Letters");
  std::string outside = Folder("Elsewhere");
  LPITEMIDLIST root = nullptr;
  ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, root), S_OK);
  QueueBrowse({TBrowseAction::Select(outside),
               TBrowseAction::Special(CSIDL_DRIVES),
               TBrowseAction::Select(inside + "/Letters"),
               TBrowseAction::Ok()});
  BROWSEINFOA bi;
  // Still the test's own list after the call: it is freed below, separately from the chosen one.
  bi.pidlRoot = root;
  bi.ulFlags = BIF_NEWDIALOGSTYLE | BIF_EDITBOX;
  LPITEMIDLIST chosen = SHBrowseForFolderA(bi);
  ASSERT_NE(chosen, nullptr);
  std::string path;
  SHGetPathFromIDListA(chosen, path);
  EXPECT_EQ(path, inside + "/Letters");
  ILFree(chosen);
  ILFree(root);
  auto records = BrowseRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ScriptErrors, 2);
  // The two refused steps leave no entry; the first one is the root, selected on opening.
  EXPECT_EQ(records[0].Selections, (std::vector<std::string>{inside, inside + "/Letters"}));
  RECT big = BrowserSize(BIF_NEWDIALOGSTYLE);
  EXPECT_EQ(records[0].Rect.right - records[0].Rect.left, big.right);
  EXPECT_GT(big.right, BrowserSize(0).right);
}

}  // namespace
}  // namespace qz::platform
