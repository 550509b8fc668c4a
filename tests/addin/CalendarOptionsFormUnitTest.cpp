// The options dialog: controls loaded from the global settings and written
// back at OK into gwo.cfg (read by Python's configparser) without touching
// the accounts' index and queue files, intervals that are not plain
// numbers, Cancel and Escape, sound paths cut to 255 characters, the two
// "..." buttons through the open dialog, and the debug log opened.
#include "addin/CalendarOptionsFormUnit.h"

#include <gtest/gtest.h>

#include <string>

#include "DialogTestSupport.h"
#include "platform/forms/FormFactory.h"
#include "platform/win/Bitmaps.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "sync/SyncControlUnit.h"

namespace qz {
namespace {

using platform::TModalAction;
using platform::TModalAnswer;
using platform::TUserStep;

// The form is made by its class name through the form factory, which is why registration comes
// first. Tests script the driver, run ShowModal, then compare the controls, GlobalSettings and the
// saved file.
class OptionsTest : public test::DialogFixture {
 protected:
  void SetUp() override {
    DialogFixture::SetUp();
    RegisterCalendarOptionsForm();
    // No owner is passed, so the unique_ptr alone deletes the form.
    Form.reset(static_cast<TCalendarOptionsForm*>(platform::CreateFormByClass("TCalendarOptionsForm", nullptr)));
  }
  void TearDown() override {
    // The form must go while the fixture's environment still stands; left to the member's
    // destructor, it would outlive the base class's TearDown.
    Form.reset();
    DialogFixture::TearDown();
  }
  std::string GlobalValue(const std::string& key) {
    return test::RunPython("import configparser, sys\n"
                           "c = configparser.ConfigParser(interpolation=None)\n"
                           "c.optionxform = str\n"
                           "c.read(sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline().strip())\n"
                           "print(c['Global'].get('" + key + "', '<none>'), end='')\n",
                           CfgPath() + "\n");
  }

  std::unique_ptr<TCalendarOptionsForm> Form;
};

TEST_F(OptionsTest, ControlsLoadFromTheSettings) {
  ASSERT_NE(Form, nullptr);
  // Index 30 is the highest one read below, hence at least 31 pictures.
  ASSERT_GE(Form->ImageList->Count(), 31);
  for (int i : {14, 27, 28, 29, 30})
    EXPECT_TRUE(platform::HasModuleBitmap("QZOutlook", Form->ImageList->GetPicture(i))) << i;
  EXPECT_EQ(Form->GeneralImage->GetPictureName(), "OPTGENERAL");

  // Starting from the defaults matters: the boxes expected to be unticked below, such as
  // AutoSynchronize and SilentMode, are never set here.
  GlobalSettings = TGlobalSettings{};
  GlobalSettings.SynchronizeMinutes = 0;
  GlobalSettings.SynchronizeStartExit = true;
  GlobalSettings.ProgressClose = true;
  GlobalSettings.PlayFile = "/snd/end.wav";
  GlobalSettings.Logging = true;
  // Leaves the second page in front, so that the check for page 0 shows that opening the dialog
  // goes back to the first page.
  Form->PageControl->SetActivePageIndex(1);
  // Error output is captured as well, so if there is no file yet, cat's message is what gets
  // compared, and a file created by Cancel would still be noticed.
  const std::string cfg = test::RunCommand("cat " + test::ShellQuote(CfgPath()) + " 2>&1").Output;
  Driver.QueueCancel("CalendarOptionsForm");
  EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
  const auto shows = Driver.Shows();
  EXPECT_EQ(shows[0].ActiveControl, "SynchronizeStartExit");
  EXPECT_EQ(Form->PageControl->GetActivePageIndex(), 0);
  EXPECT_FALSE(Form->AutoSynchronize->GetChecked());
  EXPECT_FALSE(Form->SynchroInt->GetEnabled());
  EXPECT_EQ(Form->SynchroInt->GetText(), u"0");
  EXPECT_TRUE(Form->SynchronizeStartExit->GetChecked());
  EXPECT_FALSE(Form->ProgressShow->GetChecked());
  EXPECT_TRUE(Form->ProgressClose->GetChecked());
  EXPECT_EQ(Form->PlayEdit->GetText(), u"/snd/end.wav");
  EXPECT_EQ(Form->PlayStart->GetText(), u"");
  EXPECT_TRUE(Form->Log->GetChecked());
  EXPECT_FALSE(Form->SilentMode->GetChecked());
  EXPECT_EQ(test::RunCommand("cat " + test::ShellQuote(CfgPath()) + " 2>&1").Output, cfg) << "Cancel writes nothing";
}

TEST_F(OptionsTest, OkWritesGwoCfgButNotTheItemFiles) {
  TUserSetting* account = new TUserSetting;
  account->Section = account->Email = "a@x.org";
  UserSettings->Add(account);
  int itemListSaves = 0;
  // The counter catches a save that goes through the hook, while the marker contents of the two
  // files below catch a write that goes around it.
  SettingsHooks().SaveItemLists = [&](TUserSetting&) { ++itemListSaves; };
  ASSERT_TRUE(ForceDirsHere(DataFolder()));
  test::WriteFileBytes(DataFolder() + "a@x.org.idx", "index");
  test::WriteFileBytes(DataFolder() + "a@x.org.out", "queue");
  GlobalSettings = TGlobalSettings{};

  // The order of steps counts: ticking AutoSynchronize enables the interval box before text is
  // typed into it, and the second page is selected before its boxes are clicked.
  Driver.Queue("CalendarOptionsForm",
               TModalAnswer({{"PlayStart", u"/snd/start.wav"}}, TModalAction::Ok, "",
                            {TUserStep::ClickOn("AutoSynchronize"), TUserStep::TypeText("SynchroInt", u"5"),
                             TUserStep::ClickOn("ProgressShow"), TUserStep::SelectIndex("PageControl", 1),
                             TUserStep::ClickOn("MultithreadBox"), TUserStep::ClickOn("SilentMode")}));
  EXPECT_EQ(Form->ShowModal(), platform::mrOk);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  EXPECT_TRUE(GlobalSettings.AutoSynchronize);
  // The box held "0" and the typed 5 landed in front of it, giving "50"; behind it, "05" would
  // have read as 5.
  EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 50) << "typed after the 0 loaded";
  EXPECT_TRUE(GlobalSettings.ProgressShow);
  EXPECT_TRUE(GlobalSettings.Multithread);
  EXPECT_TRUE(GlobalSettings.Silent);
  EXPECT_EQ(GlobalSettings.PlayStartFile, "/snd/start.wav");
  EXPECT_EQ(GlobalValue("AutoSynchronize"), "1");
  EXPECT_EQ(GlobalValue("SynchronizeMinutes"), "50");
  EXPECT_EQ(GlobalValue("ProgressShow"), "1");
  EXPECT_EQ(GlobalValue("Multithread"), "1");
  EXPECT_EQ(GlobalValue("Silent"), "1");
  // A switch nobody touched is written too, as 0 and not left out.
  EXPECT_EQ(GlobalValue("Logging"), "0");
  EXPECT_EQ(GlobalValue("PlayStartFile"), "/snd/start.wav");
  EXPECT_EQ(itemListSaves, 0);
  EXPECT_EQ(test::ReadFileBytes(DataFolder() + "a@x.org.idx"), "index");
  EXPECT_EQ(test::ReadFileBytes(DataFolder() + "a@x.org.out"), "queue");
}

TEST_F(OptionsTest, IntervalsAndSoundPaths) {
  GlobalSettings.AutoSynchronize = true;
  // 300 characters in total, of which the slash and 254 letters survive the cut to 255.
  const std::string longPath = "/" + std::string(299, 's');
  const struct {
    std::u16string interval;
    int32_t minutes;
  } cases[] = {{u"12a", 12}, {u"", 0}, {u"-5", -5}, {u"abc", 0}, {u"007", 7}};
  // The leading number counts and the rest is dropped: "12a" gives 12, while "abc" and an empty
  // box give 0. A minus sign is kept, and "007" is read as decimal. The last case leaves 7 in the
  // settings, which the Cancel loop below relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.interval));
    Driver.QueueOk("CalendarOptionsForm",
                   {{"SynchroInt", c.interval}, {"PlayEdit", platform::Utf8ToWide(longPath)}});
    EXPECT_EQ(Form->ShowModal(), platform::mrOk);
    EXPECT_EQ(GlobalSettings.SynchronizeMinutes, c.minutes);
    EXPECT_EQ(GlobalSettings.PlayFile, longPath.substr(0, 255));
  }
  // The path is plain ASCII, so bytes and characters agree here.
  EXPECT_EQ(GlobalValue("PlayFile").size(), 255u);

  // Cancel and Escape after changes keep everything; unticking keeps the interval.
  for (TModalAction action : {TModalAction::Cancel, TModalAction::Escape}) {
    // The click unticks AutoSynchronize in both rounds only because each showing loads the box
    // again from the unchanged setting. Had the first round stored its change, the second click
    // would tick it and the disabled check below would fail.
    Driver.Queue("CalendarOptionsForm", TModalAnswer({{"PlayEdit", u"/other.wav"}, {"SynchroInt", u"9"}}, action, "",
                                                     {TUserStep::ClickOn("AutoSynchronize")}));
    EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
    EXPECT_EQ(GlobalSettings.PlayFile, longPath.substr(0, 255));
    EXPECT_EQ(GlobalSettings.SynchronizeMinutes, 7);
    EXPECT_TRUE(GlobalSettings.AutoSynchronize);
    EXPECT_FALSE(Form->SynchroInt->GetEnabled());
    // The closed form keeps the abandoned edits in its controls; only the settings are unaffected.
    EXPECT_EQ(Form->SynchroInt->GetText(), u"9");
  }
  EXPECT_EQ(Driver.ScriptErrors(), 0);
}

TEST_F(OptionsTest, SoundButtonsPickFilesAndTheLogOpens) {
  test::TempDir dir;
  test::WriteFileBytes(dir.File("start.wav"), "RIFF");
  // One path with a folder and one without: the first is split into "/old/dir/" and "begin.wav",
  // the second gives an empty starting folder.
  GlobalSettings.PlayStartFile = "/old/dir/begin.wav";
  GlobalSettings.PlayFile = "end.wav";
  // The answers are used up in click order, so PSPButton gets the file and PSTTntButton the
  // cancelled dialog.
  Files.QueueFile(dir.File("start.wav"));
  Files.QueueCancel();
  Driver.QueueSteps("CalendarOptionsForm",
                    {TUserStep::ClickOn("PSPButton"), TUserStep::ClickOn("PSTTntButton"),
                     TUserStep::SelectIndex("PageControl", 1), TUserStep::ClickOn("OpenLog")},
                    TModalAction::Cancel);
  EXPECT_EQ(Form->ShowModal(), platform::mrCancel);
  EXPECT_EQ(Driver.ScriptErrors(), 0);
  auto calls = Files.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Filter, u"Wave files|*.wav");
  EXPECT_EQ(calls[0].InitialDir, "/old/dir/");
  EXPECT_EQ(calls[0].FileName, "begin.wav");
  EXPECT_TRUE(calls[0].Options & platform::ofFileMustExist);
  EXPECT_TRUE(calls[0].Options & platform::ofHideReadOnly);
  EXPECT_EQ(calls[1].InitialDir, "");
  EXPECT_EQ(calls[1].FileName, "end.wav");
  // The picked file goes into the edit box, which can be checked here even though the options
  // dialog itself was cancelled.
  EXPECT_EQ(Form->PlayStart->GetText(), platform::Utf8ToWide(dir.File("start.wav")));
  EXPECT_EQ(Form->PlayEdit->GetText(), u"end.wav") << "a cancelled dialog changes nothing";

  auto shell = platform::ShellExecuteCalls();
  // Exactly one recorded call is required before shell[0] is read.
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].Owner, nullptr);
  EXPECT_EQ(shell[0].Operation, "open");
  EXPECT_EQ(shell[0].File, DataFolder() + "debug.log");
  EXPECT_EQ(shell[0].Parameters, "");
  EXPECT_EQ(shell[0].ShowCmd, platform::SW_SHOWNORMAL);
  EXPECT_FALSE(GlobalSettings.Logging) << "opened whether or not logging is on";
}

}  // namespace
}  // namespace qz
