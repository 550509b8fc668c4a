// The folder dialog driven through the scripted shell browser: a folder
// chosen, a cancel, a start folder that is missing, the computer node
// (OK disabled, status emptied), the status line's path and end ellipsis,
// the three placements, the copied button (its place, its click, its
// checked state going back at OK without a click), the option rules, the
// flag and folder numbers against mingw-w64's shlobj.h, and references
// that go away (a freed button, the dialog freed while the browser is open).
#include "addin/FoldrDlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "platform/forms/MessageBoxes.h"
#include "platform/forms/StdCtrls2.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

using namespace platform;

// The numbers are compared with the definitions in the real header, so a mistyped constant in the
// unit cannot hide behind the same mistake in the test.
TEST(FoldrDlgHeadersTest, OptionFlagsAndRootFoldersAreThoseOfTheWindowsHeaders) {
  const std::string header = "/usr/share/mingw-w64/include/shlobj.h";
  struct stat st {};
  // Stops here when the header is not installed; otherwise the lookups below would fail one by one
  // and hide the cause.
  ASSERT_EQ(::stat(header.c_str(), &st), 0) << "mingw-w64-common is missing: run scripts/install-deps.sh";
  auto defs = test::HeaderDefines(header);
  const std::pair<TFolderDialogOption, const char*> flags[] = {
      {bfFileSysDirsOnly, "BIF_RETURNONLYFSDIRS"},   {bfDontGoBelowDomain, "BIF_DONTGOBELOWDOMAIN"},
      {bfStatusText, "BIF_STATUSTEXT"},              {bfFileSysAncestors, "BIF_RETURNFSANCESTORS"},
      {bfBrowseForComputer, "BIF_BROWSEFORCOMPUTER"}, {bfBrowseForPrinter, "BIF_BROWSEFORPRINTER"},
      {bfCreateFolderButton, "BIF_USENEWUI"},        {bfBrowseIncludeFiles, "BIF_BROWSEINCLUDEFILES"}};
  for (const auto& [option, name] : flags) {
    SCOPED_TRACE(name);
    // The name must be known before defs[name] is used, since indexing a map with a missing key
    // would add a zero entry and compare against that.
    ASSERT_TRUE(defs.count(name));
    EXPECT_EQ(static_cast<long>(FolderOptionFlag(option)), defs[name]);
  }
  // The header composes BIF_USENEWUI from the edit box flag 0x10 and the new dialog style 0x40.
  // The plain number checks that this sum was also read correctly from the header.
  EXPECT_EQ(FolderOptionFlag(bfCreateFolderButton), 0x50u);
  // These options are carried out by the dialog itself. Their flag must be zero so that combining
  // the flags passes nothing unknown to the browser.
  for (TFolderDialogOption own : {bfShowPathInStatusArea, bfSyncCustomButton, bfAlignCustomButton, bfScreenCenter,
                                  bfParentCenter, bfResizeCustomButton})
    EXPECT_EQ(FolderOptionFlag(own), 0u);

  // Indexed by the value of TShellFolder, so the order must be that of the enumeration. The null
  // entry stands for the expanded desktop, which has no CSIDL name to look up.
  const char* roots[] = {nullptr,
                         "CSIDL_DESKTOP",
                         "CSIDL_PROGRAMS",
                         "CSIDL_CONTROLS",
                         "CSIDL_PRINTERS",
                         "CSIDL_PERSONAL",
                         "CSIDL_FAVORITES",
                         "CSIDL_STARTUP",
                         "CSIDL_RECENT",
                         "CSIDL_SENDTO",
                         "CSIDL_BITBUCKET",
                         "CSIDL_STARTMENU",
                         "CSIDL_DESKTOPDIRECTORY",
                         "CSIDL_DRIVES",
                         "CSIDL_NETWORK",
                         "CSIDL_NETHOOD",
                         "CSIDL_FONTS",
                         "CSIDL_TEMPLATES",
                         "CSIDL_COMMON_STARTMENU",
                         "CSIDL_COMMON_PROGRAMS",
                         "CSIDL_COMMON_STARTUP",
                         "CSIDL_COMMON_DESKTOPDIRECTORY",
                         "CSIDL_APPDATA",
                         "CSIDL_PRINTHOOD"};
  // Runs over the whole range up to sfoPrintHood; a folder added to the enumeration within it
  // needs its name at the same place in roots.
  for (int f = sfoDesktopExpanded; f <= sfoPrintHood; ++f) {
    SCOPED_TRACE(f);
    if (!roots[f]) {
      // The expanded desktop answers -1, which keeps it apart from CSIDL_DESKTOP, whose number is
      // 0.
      EXPECT_EQ(ShellFolderCSIDL(static_cast<TShellFolder>(f)), -1);
      continue;
    }
    ASSERT_TRUE(defs.count(roots[f])) << roots[f];
    EXPECT_EQ(ShellFolderCSIDL(static_cast<TShellFolder>(f)), defs[roots[f]]) << roots[f];
  }
}

// SetOptions looks at what changes, not just at the new set, so each case needs a state before it.
// The set holding just bfShowPathInStatusArea shows this: coming from an empty set it gains
// bfStatusText, but coming from both options it means that the status text was taken away, and the
// result is empty.
TEST(FoldrDlgOptionsTest, OptionRules) {
  // Joins the bits of the listed options into one set, as FolderOption gives the bit of a single
  // option.
  auto O = [](std::initializer_list<TFolderDialogOption> list) {
    TFolderDialogOptions set = 0;
    for (auto o : list) set |= FolderOption(o);
    return set;
  };
  // Before is the state the dialog is brought to, Set the value then assigned, Expected and Root
  // what must be read back. Browsing for computers clears the conflicting options and moves the
  // root to sfoNetwork when it is newly added; in the case where it was set already, both the
  // added option and the root stay.
  struct Case {
    const char* What;
    TFolderDialogOptions Before, Set, Expected;
    TShellFolder Root;
  } cases[] = {
      {"defaults", DefaultFolderDialogOptions, DefaultFolderDialogOptions, DefaultFolderDialogOptions,
       sfoDesktopExpanded},
      {"screen centre added to parent centre wins", O({bfParentCenter}), O({bfParentCenter, bfScreenCenter}),
       O({bfScreenCenter}), sfoDesktopExpanded},
      {"parent centre added to screen centre wins", O({bfScreenCenter}), O({bfParentCenter, bfScreenCenter}),
       O({bfParentCenter}), sfoDesktopExpanded},
      {"browse for computer", O({bfFileSysDirsOnly, bfFileSysAncestors, bfBrowseForPrinter, bfStatusText}),
       O({bfFileSysDirsOnly, bfFileSysAncestors, bfBrowseForPrinter, bfStatusText, bfBrowseForComputer}),
       O({bfStatusText, bfBrowseForComputer}), sfoNetwork},
      {"browse for computer kept, nothing cleared", O({bfBrowseForComputer}),
       O({bfBrowseForComputer, bfFileSysDirsOnly}), O({bfBrowseForComputer, bfFileSysDirsOnly}), sfoDesktopExpanded},
      {"browse for printer",
       O({bfFileSysDirsOnly, bfDontGoBelowDomain, bfFileSysAncestors, bfBrowseForComputer, bfStatusText}),
       O({bfFileSysDirsOnly, bfDontGoBelowDomain, bfFileSysAncestors, bfBrowseForComputer, bfStatusText,
          bfBrowseForPrinter}),
       O({bfStatusText, bfBrowseForPrinter}), sfoDesktopExpanded},
      {"path in status adds status text", 0, O({bfShowPathInStatusArea}), O({bfShowPathInStatusArea, bfStatusText}),
       sfoDesktopExpanded},
      {"status text removed takes the path along", O({bfStatusText, bfShowPathInStatusArea}),
       O({bfShowPathInStatusArea}), 0, sfoDesktopExpanded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TFolderDialog dialog(nullptr);
    dialog.SetOptions(c.Before);
    // Reaching the Before state may itself move the root, as browsing for a computer does. Putting
    // it back here makes a later change of the root the work of the second SetOptions alone.
    dialog.SetRootFolder(sfoDesktopExpanded);
    dialog.SetOptions(c.Set);
    EXPECT_EQ(dialog.GetOptions(), c.Expected);
    EXPECT_EQ(dialog.GetRootFolder(), c.Root);
  }
}

// A caller form with its check box, and the stand-in root.
class FoldrDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QZ_ROOT");
    // The value is copied before setenv, which may invalidate the pointer from getenv. FHadRoot
    // tells a variable that was set but empty from one that was not set, so TearDown can restore
    // either.
    if (old) FSaved = old, FHadRoot = true;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    // Drops the records of earlier runs, since OnlyRecord expects exactly one.
    ClearBrowses();
    // Counted before the form and any dialog exist, as the level to which TearDown expects the
    // count to return.
    FItems = LiveItemListCount();
    // The form has no owner, so TearDown deletes it, and with it the check box and the dialogs it
    // owns. Its bounds are part of the expected numbers in the placement test.
    FForm = new TForm(nullptr);
    FForm->SetName("Caller");
    FForm->SetBounds(100, 50, 600, 400);
    FBox = new TCheckBox(FForm);
    FBox->SetName("Remember");
    FBox->SetParent(FForm);
    FBox->SetCaption(u"Remember me");
    FBox->SetBounds(8, 300, 120, 17);
    // Counts the calls of the original's handler, so a test can tell a click passed on by the copy
    // from a checked state merely copied back.
    FBox->OnClick = [this](TObject* sender) {
      ++FClicks;
      FClickSender = sender;
    };
    FForm->Show();
  }
  void TearDown() override {
    // The form goes before the count is compared, because a dialog it owns may still keep the item
    // list of its last folder.
    delete FForm;
    ClearBrowses();
    EXPECT_EQ(LiveItemListCount(), FItems) << "item lists left";
    if (FHadRoot)
      setenv("QZ_ROOT", FSaved.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }
  // Makes one level only, so the parent must exist. The result of mkdir is not looked at; a folder
  // already there is simply used again.
  std::string Folder(const std::string& name) {
    std::string p = FRoot.File(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  // The texts sent to the status line, in order of sending, including empty ones.
  static std::vector<std::string> StatusTexts(const TBrowseRecord& r) {
    std::vector<std::string> texts;
    for (const auto& m : r.Messages)
      if (m.Msg == BFFM_SETSTATUSTEXTA) texts.push_back(m.Text);
    return texts;
  }
  // Uses EXPECT with an empty record as the way out, because ASSERT cannot be used in a function
  // that returns a value. Callers therefore check that a list is not empty before taking its first
  // element.
  static TBrowseRecord OnlyRecord() {
    auto records = BrowseRecords();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? TBrowseRecord() : records[0];
  }

  test::TempDir FRoot;
  std::string FSaved;
  bool FHadRoot = false;
  size_t FItems = 0;
  TForm* FForm = nullptr;
  // Owned by FForm. A test that deletes it itself sets this to null.
  TCheckBox* FBox = nullptr;
  int FClicks = 0;
  TObject* FClickSender = nullptr;
};

// Two runs of the same dialog: the first moves from a start folder to another while the title is
// changed in the open window, the second must begin where the first ended.
TEST_F(FoldrDlgTest, AChosenFolderBecomesTheDirectory) {
  std::string start = Folder("Start");
  std::string other = Folder("Other");
  // Owned by the form, which frees it in TearDown; the item list it keeps after a run is gone by
  // the time the lists are counted.
  auto* dialog = new TFolderDialog(FForm);
  dialog->SetTitle("Pick the folder");
  dialog->SetText("Where do the files go?");
  // The trailing "/." must not come back: the directory read while the browser is open is the
  // plain path of the start folder.
  dialog->SetDirectory(start + "/.");
  int shows = 0, changes = 0, closes = 0;
  dialog->OnShow = [&shows](TObject*) { ++shows; };
  dialog->OnChange = [&changes](TObject*) { ++changes; };
  dialog->OnClose = [&closes](TObject*) { ++closes; };
  std::string liveDirectory, liveTitle;
  HWND focus = nullptr, tree = nullptr;
  // The lambda runs while Execute is still waiting. That is the time to read the live window;
  // after the run the dialog's handle is null again.
  QueueBrowse({TBrowseAction::Inspect([&](HWND w) {
                 liveDirectory = dialog->GetDirectory();
                 dialog->SetTitle("Renamed");
                 liveTitle = GetWindowTextA(w);
                 focus = GetFocus();
                 tree = GetDlgItem(w, IDC_BROWSE_TREE);
               }),
               TBrowseAction::Select(other), TBrowseAction::Ok()});
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->GetDirectory(), other);
  EXPECT_EQ(dialog->GetDisplayName(), "Other");
  EXPECT_EQ(dialog->GetImageIndex(), 3);
  EXPECT_EQ(liveDirectory, start);
  EXPECT_EQ(liveTitle, "Renamed");
  EXPECT_EQ(focus, tree);
  EXPECT_EQ(dialog->GetTitle(), "Renamed");
  EXPECT_EQ(dialog->Handle(), nullptr);
  EXPECT_EQ(shows, 1);
  // One change for the start folder selected at opening and one for the folder selected by the
  // script, matching the two entries in Selections.
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(closes, 1);

  TBrowseRecord r = OnlyRecord();
  EXPECT_EQ(r.Owner, FForm->Handle());
  EXPECT_EQ(r.Instruction, "Where do the files go?");
  // The record holds the caption from the opening of the browser, so the later "Renamed" does not
  // show here.
  EXPECT_EQ(r.Caption, u"Pick the folder");
  // Of the default options these two reach the browser as flags; the ones the dialog carries out
  // itself add nothing.
  EXPECT_EQ(r.Flags, BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT);
  EXPECT_EQ(r.Selections, (std::vector<std::string>{start, other}));
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages[0].Msg, BFFM_SETSELECTIONA);  // the start folder, by its item list
  // For this message a WParam of 0 means that the selection is given as an item list; 1 would mean
  // a path string.
  EXPECT_EQ(r.Messages[0].WParam, 0u);
  EXPECT_EQ(StatusTexts(r), (std::vector<std::string>{start, other}));

  // The next run starts at the folder chosen, selected by the item list kept.
  ClearBrowses();
  // Pressing OK at once keeps whatever was selected at opening, so the result proves the starting
  // point.
  QueueBrowse({TBrowseAction::Ok()});
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->GetDirectory(), other);
  r = OnlyRecord();
  ASSERT_FALSE(r.Messages.empty());
  EXPECT_EQ(r.Messages[0].Msg, BFFM_SETSELECTIONA);
  EXPECT_EQ(r.Messages[0].Text, other);
}

// A run without OK gives false and leaves the directory empty, even though one was set before. The
// last case shows that a missing start folder is no error: the browser opens all the same, with
// the desktop folder of the test root selected.
TEST_F(FoldrDlgTest, CancelledOrStartedFromAMissingFolder) {
  std::string start = Folder("Start");
  struct Case {
    const char* What;
    std::string Directory;
    std::vector<TBrowseAction> Script;
    std::string FirstSelection;
  } cases[] = {
      {"cancelled", start, {TBrowseAction::Cancel()}, start},
      {"closed", start, {TBrowseAction::Close()}, start},
      {"no answer", start, {}, start},
      {"missing start folder", start + "/missing", {TBrowseAction::Cancel()}, FRoot.File("Desktop")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ClearBrowses();
    TFolderDialog dialog(FForm);
    dialog.SetDirectory(c.Directory);
    // The empty script of "no answer" must end like a cancel instead of leaving Execute waiting.
    QueueBrowse(c.Script);
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(dialog.GetDirectory(), "");
    // The attributes belong to a selection in an open browser, so nothing of the first selection
    // may remain after the run.
    EXPECT_EQ(dialog.GetSelectionAttributes(), 0u);
    TBrowseRecord r = OnlyRecord();
    ASSERT_FALSE(r.Selections.empty());
    EXPECT_EQ(r.Selections[0], c.FirstSelection);
    EXPECT_FALSE(r.Chosen);
  }
}

// The computer is no file system folder, and the default options accept file system folders only.
// Selecting it must disable OK as well as the copied button, and clear the path shown for the
// folder before.
TEST_F(FoldrDlgTest, TheComputerNodeDisablesOkAndEmptiesTheStatusLine) {
  std::string start = Folder("Start");
  TFolderDialog dialog(FForm);
  dialog.SetDirectory(start);
  dialog.SetCustomButton(FBox);
  // The start values are the opposite of what is expected, so a script step that never ran makes
  // the test fail.
  bool okBefore = false, okAfter = true, copyAfter = true;
  uint32_t attributes = 0;
  QueueBrowse({TBrowseAction::Inspect([&](HWND w) { okBefore = IsWindowEnabled(GetDlgItem(w, IDOK)); }),
               TBrowseAction::Special(CSIDL_DRIVES),
               TBrowseAction::Inspect([&](HWND w) {
                 okAfter = IsWindowEnabled(GetDlgItem(w, IDOK));
                 // While the browser is open GetCustomButton gives the copy, so this reads the
                 // state of the copy and not that of FBox.
                 copyAfter = dialog.GetCustomButton()->GetEnabled();
                 attributes = dialog.GetSelectionAttributes();
               }),
               TBrowseAction::Ok()});
  EXPECT_FALSE(dialog.Execute());
  EXPECT_TRUE(okBefore);
  EXPECT_FALSE(okAfter);
  EXPECT_FALSE(copyAfter);
  EXPECT_NE(attributes, 0u);
  // Something is known about the selection, but the file system bit is missing, and that is what
  // rules out OK.
  EXPECT_EQ(attributes & SFGAO_FILESYSTEM, 0u);
  TBrowseRecord r = OnlyRecord();
  EXPECT_EQ(r.ScriptErrors, 1);  // OK could not be pressed
  EXPECT_EQ(StatusTexts(r), (std::vector<std::string>{start, ""}));
  std::vector<LPARAM> enables;
  for (const auto& m : r.Messages)
    if (m.Msg == BFFM_ENABLEOK) enables.push_back(m.LParam);
  // One message for each of the two selections: 1 enables OK for the start folder, 0 disables it
  // for the computer.
  EXPECT_EQ(enables, (std::vector<LPARAM>{1, 0}));
}

TEST_F(FoldrDlgTest, TheStatusLineFitsPathsAndTextsWithAnEllipsis) {
  // The status line of the classic browser is 160 dialog units = 320 pixels,
  // scaled to 321; the text measure gives 6 pixels a character: 53 fit.
  std::string relative, deep;
  // Builds the path level by level, since Folder makes one directory at a time. Each name has 23
  // characters, so six of them are far longer than the 53 that fit.
  for (int i = 0; i < 6; ++i) {
    relative += (i ? "/level" : "level") + std::to_string(i) + "-with-a-long-name";
    deep = Folder(relative);
  }
  // Makes sure that the path really has to be shortened; with a short one the checks below would
  // prove nothing.
  ASSERT_GT(deep.size(), 60u);
  // The last element with its slash, 24 characters here, which the shortened path must keep whole.
  const std::string last = deep.substr(deep.rfind('/'));
  std::string shortText, longText, pathShown;
  TFolderDialog dialog(FForm);
  dialog.SetDirectory(deep);
  QueueBrowse({TBrowseAction::Inspect([&](HWND w) {
                 pathShown = GetWindowTextA(GetDlgItem(w, IDC_BROWSE_STATUS));
                 // Done in the open browser: with the path option off and the status text still
                 // on, the line is free for the two texts that follow.
                 dialog.SetOptions(dialog.GetOptions() & ~FolderOption(bfShowPathInStatusArea));
                 dialog.SetStatusText("short");
                 shortText = GetWindowTextA(GetDlgItem(w, IDC_BROWSE_STATUS));
                 // At 6 pixels a character this needs 600 pixels where 321 are available.
                 dialog.SetStatusText(std::string(100, 'x'));
                 longText = GetWindowTextA(GetDlgItem(w, IDC_BROWSE_STATUS));
               }),
               TBrowseAction::Cancel()});
  dialog.Execute();
  // Path ellipsis: the start of the path, "...", the last element; the "W" added for the fit is gone again.
  EXPECT_EQ(pathShown.size(), 52u) << pathShown;
  // With 24 characters for the last element, 52 - 3 - 24 = 25 characters remain from the start of
  // the path, followed by the dots and "/level5-with-a-long-name".
  EXPECT_EQ(pathShown, deep.substr(0, 52 - 3 - last.size()) + "..." + last);
  EXPECT_EQ(shortText, "short");
  // End ellipsis: 50 characters and "...", whose last dot went with the "W".
  EXPECT_EQ(longText, std::string(50, 'x') + "..");
}

// Worked out, the three places are (188, 150), (300, 130) and (110, 70). The height on the screen
// is (768 - 376) / 3 = 130 in whole numbers, and Left and Top count from the corner of the form,
// not of the screen.
TEST_F(FoldrDlgTest, TheBrowserIsPlacedOnItsParentOnTheScreenOrAtLeftAndTop) {
  struct Case {
    const char* What;
    TFolderDialogOptions Options;
    int ExpectedLeft, ExpectedTop;
  } cases[] = {
      // The classic browser is 424 x 376 pixels; the form is at (100, 50), 600 x 400.
      {"parent centre", FolderOption(bfParentCenter), 100 + (600 - 424) / 2, 50 + 400 / 4},
      {"screen centre", FolderOption(bfScreenCenter), (1024 - 424) / 2, (768 - 376) / 3},
      {"left and top", 0, 100 + 10, 50 + 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ClearBrowses();
    TFolderDialog dialog(FForm);
    // Clears both centring options first, so that the next call adds at most one and the rule that
    // lets the newer one win plays no part.
    dialog.SetOptions(DefaultFolderDialogOptions & ~(FolderOption(bfParentCenter) | FolderOption(bfScreenCenter)));
    dialog.SetOptions(dialog.GetOptions() | c.Options);
    // Left and Top are set in all three cases, which also shows that a centring option goes before
    // them.
    dialog.SetLeft(10);
    dialog.SetTop(20);
    QueueBrowse({TBrowseAction::Cancel()});
    dialog.Execute();
    TBrowseRecord r = OnlyRecord();
    EXPECT_EQ(r.Rect.left, c.ExpectedLeft);
    EXPECT_EQ(r.Rect.top, c.ExpectedTop);
    // The expected places are computed from a width of 424, so the width itself is checked too.
    EXPECT_EQ(r.Rect.right - r.Rect.left, 424);
  }
}

TEST_F(FoldrDlgTest, TheCopiedCheckBoxActsForTheOriginalAndGivesItsStateBackAtOk) {
  std::string start = Folder("Start");
  // The same steps with both endings: the click handler runs either way, but the checked state
  // goes back to the original at OK only.
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok ? "OK" : "Cancel");
    ClearBrowses();
    // The OK round leaves the box checked, so it is reset for the next one. The counter is cleared
    // afterwards, in case changing the state counts as a click.
    FBox->SetChecked(false);
    FClicks = 0;
    TFolderDialog dialog(FForm);
    dialog.SetDirectory(start);
    dialog.SetCustomButton(FBox);
    TButtonControl* copy = nullptr;
    bool copyIsChild = false;
    RECT place{};
    std::u16string caption;
    bool checkedAfterClick = false;
    QueueBrowse({TBrowseAction::Inspect([&](HWND w) {
                   // Window, place and caption of the copy are read while the browser is open.
                   // After Execute this pointer is merely compared, never followed, because
                   // GetCustomButton then gives the original again.
                   copy = dialog.GetCustomButton();
                   // The copy is the child with the number 0, the same number by which the script
                   // clicks it.
                   copyIsChild = GetDlgItem(w, 0) == copy->Handle();
                   GetWindowRect(copy->Handle(), place);
                   caption = copy->GetCaption();
                 }),
                 TBrowseAction::Click(0),
                 TBrowseAction::Inspect([&](HWND) {
                   checkedAfterClick = static_cast<TCheckBox*>(dialog.GetCustomButton())->GetChecked();
                 }),
                 ok ? TBrowseAction::Ok() : TBrowseAction::Cancel()});
    EXPECT_EQ(dialog.Execute(), ok);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, FBox);
    EXPECT_TRUE(copyIsChild);
    EXPECT_EQ(caption, u"Remember me");
    // Aligned: left = status left (14 px) scaled + 1, top = Cancel top (332 px) scaled - 1; a check box keeps its size.
    RECT browser = OnlyRecord().Rect;
    // Gives 16 pixels from the left edge; the line below gives 332 from the top.
    EXPECT_EQ(place.left - browser.left, 14 + 1 + 1);
    EXPECT_EQ(place.top - browser.top, 332 + 1 - 1);
    EXPECT_EQ(place.right - place.left, 120);
    EXPECT_EQ(place.bottom - place.top, 17);
    // The click reached the original's handler through the copy.
    EXPECT_TRUE(checkedAfterClick);
    // Exactly one click, also after OK: handing the state back must not run the handler a second
    // time.
    EXPECT_EQ(FClicks, 1);
    // OK gives the checked state back without another click; Cancel does not.
    EXPECT_EQ(FBox->GetChecked(), ok);
    EXPECT_EQ(dialog.GetCustomButton(), FBox);
  }
}

class TOwnButton : public TButton {  // a class nobody registered: it cannot be copied
 public:
  using TButton::TButton;
};

// Covers the options for place and size one by one, and a button whose class cannot be made by
// name. In that last case the browser must still open, just without a copy.
TEST_F(FoldrDlgTest, TheCopiedPushButtonIsPlacedAndSizedByTheOptions) {
  auto* push = new TButton(FForm);
  push->SetName("More");
  push->SetParent(FForm);
  push->SetBounds(30, 40, 90, 23);
  auto* own = new TOwnButton(FForm);
  own->SetName("Own");
  own->SetParent(FForm);
  // The expected edges use whole-number division, multiplying first. In the larger browser the
  // left edge is 14 * 530 / 424 = 17, plus 2 = 19, and the top is 332 * 470 / 376 = 415. The width
  // is 125 + 1 and the height 35 + 1, which gives {19, 415, 145, 451}.
  struct Case {
    const char* What;
    TButtonControl* Button;
    TFolderDialogOptions Options;
    bool Copied;
    RECT Expected;  // relative to the browser
  } cases[] = {
      {"own place and width, the Cancel height scaled", push, FolderOption(bfFileSysDirsOnly), true,
       {30, 40, 30 + 90, 40 + 28 + 1}},
      {"resized to Cancel", push, FolderOption(bfResizeCustomButton), true, {30, 40, 30 + 101, 40 + 29}},
      // The new-style browser is 530 x 470: distances grow by 530/424 and 470/376.
      {"aligned in the larger browser", push,
       FolderOption(bfAlignCustomButton) | FolderOption(bfResizeCustomButton) | FolderOption(bfCreateFolderButton),
       true,
       {14 * 530 / 424 + 2, 332 * 470 / 376, 14 * 530 / 424 + 2 + 100 * 530 / 424 + 1,
        332 * 470 / 376 + 28 * 470 / 376 + 1}},
      {"a class that cannot be made", own, FolderOption(bfAlignCustomButton), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ClearBrowses();
    TFolderDialog dialog(FForm);
    dialog.SetOptions(c.Options);
    dialog.SetCustomButton(c.Button);
    HWND copyWindow = nullptr;
    RECT place{};
    QueueBrowse({TBrowseAction::Inspect([&](HWND w) {
                   // A null window here means that no copy was made, which the last case expects;
                   // the place is then left alone.
                   copyWindow = GetDlgItem(w, 0);
                   if (copyWindow) GetWindowRect(copyWindow, place);
                 }),
                 TBrowseAction::Cancel()});
    dialog.Execute();
    ASSERT_EQ(copyWindow != nullptr, c.Copied);
    if (!c.Copied) continue;
    RECT browser = OnlyRecord().Rect;
    // The place was read in screen coordinates, so the corner of the browser is taken off all four
    // edges before comparing.
    EXPECT_EQ((RECT{place.left - browser.left, place.top - browser.top, place.right - browser.left,
                    place.bottom - browser.top}),
              c.Expected);
  }
}

// The dialog must cope with two things vanishing: the button it refers to, and the dialog itself
// in the middle of its own Execute.
TEST_F(FoldrDlgTest, ReferencesThatGoAway) {
  std::string start = Folder("Start");
  // A freed custom button is dropped.
  TFolderDialog dialog(FForm);
  dialog.SetCustomButton(FBox);
  // Deleted behind the dialog's back while still set as custom button. The dialog has to learn of
  // it, or the following run would copy a dead object.
  delete FBox;
  // Keeps the fixture from holding a dangling pointer; the form no longer owns the box either.
  FBox = nullptr;
  EXPECT_EQ(dialog.GetCustomButton(), nullptr);
  QueueBrowse({TBrowseAction::Ok()});
  EXPECT_TRUE(dialog.Execute());

  // The dialog freed while its browser is open closes the browser.
  ClearBrowses();
  // No owner, so the delete inside the script is the only one. The push button belongs to the form
  // and outlives the dialog.
  auto* doomed = new TFolderDialog(nullptr);
  doomed->SetDirectory(start);
  auto* push = new TButton(FForm);
  push->SetName("More");
  push->SetParent(FForm);
  doomed->SetCustomButton(push);
  int after = 0;
  QueueBrowse({TBrowseAction::Inspect([&doomed](HWND) {
                 // Execute of this very object is still on the stack here, so after the browser
                 // closes it must return without touching its members.
                 delete doomed;
                 doomed = nullptr;
               }),
               TBrowseAction::Inspect([&after](HWND) { ++after; }), TBrowseAction::Ok()});
  // Starts as true, so false can come from Execute alone.
  bool result = true;
  {
    TFolderDialog* d = doomed;
    result = d->Execute();
  }
  EXPECT_FALSE(result);
  EXPECT_EQ(doomed, nullptr);
  // Closing the browser drops the remaining steps: neither the second inspection nor the OK behind
  // it is carried out.
  EXPECT_EQ(after, 0);
  TBrowseRecord r = OnlyRecord();
  EXPECT_FALSE(r.Chosen);
}

}  // namespace
}  // namespace qz
