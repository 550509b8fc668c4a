// The progress window: a run's steps, texts, caption and counter on the
// window's thread, the start and end sounds, hiding during a run, and calls
// made on a worker thread, which reach the window through its messages, each
// once and in order.
#include "sync/SyncProgressFormUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemUnit.h"
#include "platform/forms/Messages.h"
#include "platform/win/Sound.h"
#include "sync/SettingsTestSupport.h"

namespace qz {
namespace {

using platform::ProcessMessages;
using platform::TSoundCall;

class ProgressTest : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    GlobalSettings.ProgressShow = true;
    GlobalSettings.ProgressClose = true;
    StartSound = FRoot.File("start.wav");
    EndSound = FRoot.File("end.wav");
    test::WriteFileBytes(StartSound, "RIFF start");
    test::WriteFileBytes(EndSound, "RIFF end");
    platform::ClearRecordedSoundCalls();
    Form = std::make_unique<TSyncProgressForm>(nullptr);
  }
  void TearDown() override {
    Form.reset();
    ProcessMessages();
    platform::ClearRecordedSoundCalls();
    PTitle() = "%s";
    SettingsFixture::TearDown();
  }
  // The files of the Play calls that succeeded, in order.
  static std::vector<std::string> Played() {
    std::vector<std::string> played;
    for (const auto& r : platform::RecordedSoundCalls())
      if (r.Call == TSoundCall::Play && r.Ok) played.push_back(r.FileName);
    return played;
  }
  // Runs f on a worker while this thread dispatches the messages it posts.
  template <class F>
  void OnWorkerWhilePumping(F f) {
    std::atomic<bool> done{false};
    const platform::HWND wake = Form->Handle();
    std::thread worker([&] {
      f();
      done = true;
      platform::PostMessage(wake, platform::WM_NULL, 0, 0);
    });
    while (!done) {
      platform::WaitMessage();
      ProcessMessages();
    }
    worker.join();
    ProcessMessages();
  }
  std::u16string State() const { return Form->StateLabel->GetCaption(); }
  std::u16string Counter() const { return Form->ProgressLabel->GetCaption(); }

  std::string StartSound, EndSound;
  std::unique_ptr<TSyncProgressForm> Form;
};

TEST_F(ProgressTest, ARunOnTheWindowsThread) {
  EXPECT_FALSE(Form->GetVisible());
  EXPECT_EQ(u"Title", Form->GetCaption());
  EXPECT_EQ(u"", State());
  EXPECT_EQ(u"", Counter());  // the design text is cleared
  EXPECT_EQ(u"&Hide", Form->HideButton->GetCaption());

  // Two accounts, the second inactive: it makes no step calls.
  UpdateSyncProgress(0, 2, 0, 0);
  EXPECT_TRUE(Form->GetVisible());
  EXPECT_EQ(u"Tulvo Vavodez Ozazudizu", Form->GetCaption());
  EXPECT_EQ(0, Form->ProgressBar->GetMin());
  EXPECT_EQ(10, Form->ProgressBar->GetMax());
  EXPECT_EQ(0, Form->ProgressBar->GetPosition());
  const std::u16string texts[] = {u"Logging on to server...", u"Creating queue...", u"Processing queue...",
                                  u"Server synchronization...", u"Synchronization finished."};
  for (int step = 1; step <= 5; ++step) {
    UpdateSyncProgress(step, 0, 2, 0);
    EXPECT_EQ(step, Form->ProgressBar->GetPosition());
    EXPECT_EQ(texts[step - 1], State());
  }
  UpdateSyncProgress(0, 0, 1, 0);
  EXPECT_FALSE(Form->GetVisible());
  EXPECT_EQ(5, Form->ProgressBar->GetPosition());

  // The next run starts the bar again; without ProgressClose the window stays.
  GlobalSettings.ProgressClose = false;
  UpdateSyncProgress(0, 1, 0, 0);
  EXPECT_TRUE(Form->GetVisible());
  EXPECT_EQ(0, Form->ProgressBar->GetPosition());
  EXPECT_EQ(5, Form->ProgressBar->GetMax());
  UpdateSyncProgress(0, 0, 1, 0);
  EXPECT_TRUE(Form->GetVisible());
  EXPECT_TRUE(Played().empty());  // no sound files set
}

TEST_F(ProgressTest, StepTextsAndCounters) {
  UpdateSyncProgress(0, 100, 0, 0);
  const struct {
    int32_t step;
    std::u16string text;
  } steps[] = {{1, u"Logging on to server..."}, {0, u""}, {5, u"Synchronization finished."}, {6, u""}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    UpdateSyncProgress(s.step, 0, 2, 0);
    EXPECT_EQ(s.text, State());
  }
  const struct {
    int32_t count, total;
    std::u16string shown;
  } counters[] = {{3, 10, u"3/10"}, {0, 10, u""}, {3, 0, u"3"}, {0, 0, u""}, {12345, 99999, u"12345/99999"}};
  for (const auto& c : counters) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.total));
    UpdateSyncProgress(0, c.count, 4, c.total);
    EXPECT_EQ(c.shown, Counter());
  }
}

TEST_F(ProgressTest, CaptionFromPTitle) {
  const struct {
    const char* title;
    const char* plugin;
    std::u16string caption;
  } cases[] = {
      {"%s", "Tulvo Vavodez Ozazudizu", u"Tulvo Vavodez Ozazudizu"},
      {"Synchronizing - %s", "Mein K\xc3\xa4lender", u"Synchronizing - Mein K\u00e4lender"},
      {"Synchronizing", "Tulvo Vavodez Ozazudizu", u"Synchronizing"},
      {"100%% of %s", "X", u"100% of X"},
      {"100%% done", "X", u"100%% done"},  // no "%s": taken as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PTitle() = c.title;
    PluginTitle() = c.plugin;
    UpdateSyncProgress(0, 1, 0, 0);
    EXPECT_EQ(c.caption, Form->GetCaption());
  }
}

TEST_F(ProgressTest, ProgressShowOffLeavesTheWindowAndPlaysTheSounds) {
  GlobalSettings.ProgressShow = false;
  GlobalSettings.PlayStartFile = StartSound;
  GlobalSettings.PlayFile = EndSound;
  UpdateSyncProgress(0, 1, 0, 0);
  EXPECT_FALSE(Form->GetVisible());
  EXPECT_EQ(Played(), std::vector<std::string>{StartSound});
  UpdateSyncProgress(1, 0, 2, 0);
  UpdateSyncProgress(0, 3, 4, 9);
  EXPECT_EQ(0, Form->ProgressBar->GetPosition());
  EXPECT_EQ(u"", State());
  EXPECT_EQ(u"", Counter());
  UpdateSyncProgress(0, 0, 1, 0);
  EXPECT_EQ(Played(), (std::vector<std::string>{StartSound, EndSound}));
  EXPECT_EQ(u"Title", Form->GetCaption());
}

TEST_F(ProgressTest, SoundFiles) {
  const std::string missing = FRoot.File("missing.wav");
  const struct {
    bool progressShow;
    std::string start, end;
    std::vector<std::string> played;
  } cases[] = {
      {true, StartSound, EndSound, {StartSound, EndSound}},
      {false, StartSound, EndSound, {StartSound, EndSound}},
      {true, missing, EndSound, {EndSound}},
      {false, StartSound, "", {StartSound}},
      {true, "", missing, {}},
      {true, FRoot.Path(), "", {}},  // a folder is no sound file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end + (c.progressShow ? " shown" : ""));
    platform::ClearRecordedSoundCalls();
    GlobalSettings.ProgressShow = c.progressShow;
    GlobalSettings.PlayStartFile = c.start;
    GlobalSettings.PlayFile = c.end;
    UpdateSyncProgress(0, 1, 0, 0);
    UpdateSyncProgress(5, 0, 2, 0);
    UpdateSyncProgress(0, 0, 1, 0);
    EXPECT_EQ(c.played, Played());
    for (const auto& r : platform::RecordedSoundCalls()) {
      EXPECT_TRUE(r.Ok);  // a file that is not there is never opened
      EXPECT_NE(missing, r.FileName);
    }
  }

  // The one player is closed, given the file, opened and started for each sound.
  platform::ClearRecordedSoundCalls();
  PlaySoundFile(StartSound);
  PlaySoundFile(EndSound);
  PlaySoundFile(missing);
  std::vector<std::string> calls;
  for (const auto& r : platform::RecordedSoundCalls())
    calls.push_back(std::to_string(static_cast<int>(r.Call)) + " " + r.FileName);
  const auto call = [](TSoundCall c, const std::string& f) { return std::to_string(static_cast<int>(c)) + " " + f; };
  // The player still names the last file it played above.
  EXPECT_EQ(calls, (std::vector<std::string>{call(TSoundCall::Close, StartSound), call(TSoundCall::Open, StartSound),
                                             call(TSoundCall::Play, StartSound), call(TSoundCall::Close, StartSound),
                                             call(TSoundCall::Open, EndSound), call(TSoundCall::Play, EndSound)}));
}

TEST_F(ProgressTest, EscapeOrHideHidesTheWindowUntilTheNextRun) {
  GlobalSettings.ProgressClose = false;
  UpdateSyncProgress(0, 1, 0, 0);
  Form->ProgressBar->SetFocus();  // Escape reaches the form whatever has the focus
  Form->PressKey(platform::VK_ESCAPE);
  EXPECT_FALSE(Form->GetVisible());
  UpdateSyncProgress(1, 0, 2, 0);  // the run goes on behind it
  EXPECT_FALSE(Form->GetVisible());
  EXPECT_EQ(1, Form->ProgressBar->GetPosition());
  UpdateSyncProgress(0, 0, 1, 0);

  UpdateSyncProgress(0, 1, 0, 0);
  EXPECT_TRUE(Form->GetVisible());
  EXPECT_EQ(0, Form->ProgressBar->GetPosition());
  Form->HideButton->Click();
  EXPECT_FALSE(Form->GetVisible());
  UpdateSyncProgress(0, 1, 0, 0);
  ASSERT_TRUE(platform::PostMessage(Form->Handle(), platform::WM_KEYDOWN, platform::VK_ESCAPE, 0));
  ProcessMessages();
  EXPECT_FALSE(Form->GetVisible());
}

TEST_F(ProgressTest, PictureOnNTOnly) {
  const bool wasNT = IsNT;
  platform::RegisterBitmapResource("ABOUT", 32, 32);
  for (bool nt : {true, false}) {
    IsNT = nt;
    TSyncProgressForm other(nullptr);
    EXPECT_EQ(nt ? "ABOUT" : "", other.Image->GetPictureName());
    EXPECT_EQ(nt ? 32 : 0, other.Image->GetPictureWidth());
  }
  IsNT = wasNT;
}

// A worker runs one account faster than the window's thread pumps: nothing
// is touched on the worker, and then every call is performed once, in order.
TEST_F(ProgressTest, WorkerCallsArePerformedOnceInOrder) {
  GlobalSettings.PlayStartFile = StartSound;
  GlobalSettings.PlayFile = EndSound;
  const struct {
    const char* what;
    bool multithread;
    void (*call)(int32_t, int32_t, int32_t, int32_t);
  } routes[] = {{"posted by the run", true, PostSyncProgress},
                {"direct calls on the worker", false, UpdateSyncProgress},
                {"run with Multithread off, on a worker", false, PostSyncProgress}};
  for (const auto& r : routes) {
    SCOPED_TRACE(r.what);
    platform::ClearRecordedSoundCalls();
    GlobalSettings.Multithread = r.multithread;
    std::thread worker([&r] {
      r.call(0, 1, 0, 0);
      for (int step = 1; step <= 5; ++step) {
        r.call(step, 0, 2, 0);
        UpdateSyncProgress(0, 1, 3, 0);     // around a server command: nothing to do here
        UpdateSyncProgress(0, step, 4, 5);  // the engine's item counter
        UpdateSyncProgress(0, 0, 3, 0);
      }
      r.call(0, 0, 1, 0);
    });
    worker.join();
    EXPECT_FALSE(Form->GetVisible());
    EXPECT_TRUE(platform::RecordedSoundCalls().empty());
    EXPECT_EQ(u"Title", Form->GetCaption());

    ProcessMessages();
    EXPECT_EQ(Played(), (std::vector<std::string>{StartSound, EndSound}));
    EXPECT_EQ(u"Tulvo Vavodez Ozazudizu", Form->GetCaption());
    EXPECT_EQ(5, Form->ProgressBar->GetMax());
    EXPECT_EQ(5, Form->ProgressBar->GetPosition());
    EXPECT_EQ(u"Synchronization finished.", State());
    EXPECT_EQ(u"5/5", Counter());
    EXPECT_FALSE(Form->GetVisible());  // closed by the end, which came last
    EXPECT_EQ(0u, ProcessMessages());
    Form->ProgressLabel->SetCaption(u"");
    Form->SetCaption(u"Title");
  }
}

TEST_F(ProgressTest, WaitingCounterCallsMergeAndTheLatestWins) {
  UpdateSyncProgress(0, 1, 0, 0);
  std::thread worker([] {
    for (int i = 1; i <= 200; ++i) UpdateSyncProgress(0, i, 4, 200);
    UpdateSyncProgress(2, 0, 2, 0);
    UpdateSyncProgress(0, 7, 4, 0);
  });
  worker.join();
  ProcessMessages();
  EXPECT_EQ(u"7", Counter());
  EXPECT_EQ(1, Form->ProgressBar->GetPosition());
  EXPECT_EQ(u"Creating queue...", State());

  std::thread pump([] { UpdateSyncProgress(0, 1, 3, 0); });
  pump.join();
  EXPECT_EQ(0u, ProcessMessages());  // a worker's pump posts nothing
}

// Many accounts while the window's thread keeps pumping: calls arriving while
// the window performs earlier ones (which process messages themselves) keep
// their order.
TEST_F(ProgressTest, PostsWhileTheWindowPerforms) {
  constexpr int kAccounts = 60;
  GlobalSettings.Multithread = true;
  GlobalSettings.PlayStartFile = StartSound;
  GlobalSettings.PlayFile = EndSound;
  GlobalSettings.ProgressClose = false;
  OnWorkerWhilePumping([] {
    PostSyncProgress(0, kAccounts, 0, 0);
    for (int a = 0; a < kAccounts; ++a)
      for (int step = 1; step <= 5; ++step) {
        PostSyncProgress(step, 0, 2, 0);
        for (int i = 1; i <= 3; ++i) UpdateSyncProgress(0, i, 4, 3);
      }
    PostSyncProgress(0, 0, 1, 0);
  });
  EXPECT_EQ(Played(), (std::vector<std::string>{StartSound, EndSound}));
  EXPECT_EQ(5 * kAccounts, Form->ProgressBar->GetMax());
  EXPECT_EQ(5 * kAccounts, Form->ProgressBar->GetPosition());
  EXPECT_EQ(u"Synchronization finished.", State());
  EXPECT_EQ(u"3/3", Counter());
  EXPECT_TRUE(Form->GetVisible());
}

TEST_F(ProgressTest, WithoutAWindowNothingHappens) {
  GlobalSettings.PlayStartFile = StartSound;
  Form.reset();
  EXPECT_EQ(nullptr, SyncProgressForm);
  UpdateSyncProgress(0, 1, 0, 0);
  PlaySoundFile(StartSound);
  GlobalSettings.Multithread = true;
  std::thread worker([] {
    PostSyncProgress(0, 1, 0, 0);
    UpdateSyncProgress(0, 1, 4, 0);
  });
  worker.join();
  EXPECT_EQ(0u, ProcessMessages());
  EXPECT_TRUE(platform::RecordedSoundCalls().empty());

  // A sound asked on another thread than the window's is left out.
  Form = std::make_unique<TSyncProgressForm>(nullptr);
  std::thread other([this] { PlaySoundFile(StartSound); });
  other.join();
  EXPECT_TRUE(platform::RecordedSoundCalls().empty());
}

}  // namespace
}  // namespace qz
