/*
 * Carries a run's progress calls to the window's thread and turns them there into captions, bar
 * positions and sounds. UpdateSyncProgress performs a call at once on that thread; from elsewhere
 * the call goes through PostProgress into FPending, and WMProgress later drains the list into
 * Perform. gFormLock guards the pointer to the current window and FPendingLock its list; where
 * both are needed, gFormLock is taken first. Perform runs with neither held, because it can
 * process window messages and so re-enter this code.
 */
#include "sync/SyncProgressFormUnit.h"

#include <algorithm>
#include <limits>

#include "base/FileUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"
#include "sync/SettingsUnit.h"

namespace qz {

using namespace platform;

// This text and those below are function-local statics returned by reference: each is built at its
// first use, and a caller can replace the value in place.
std::string& PLoggingIn() {
  static std::string s = "Logging on to server...";
  return s;
}
std::string& PDeleteAdd() {
  static std::string s = "Creating queue...";
  return s;
}
std::string& PQueue() {
  static std::string s = "Processing queue...";
  return s;
}
std::string& PServer() {
  static std::string s = "Server synchronization...";
  return s;
}
std::string& PFinished() {
  static std::string s = "Synchronization finished.";
  return s;
}
std::string& PTitle() {
  static std::string s = "%s";
  return s;
}

TSyncProgressForm* SyncProgressForm = nullptr;

namespace {

// Guards SyncProgressForm against the window going while another thread
// hands a call to it.
std::mutex gFormLock;

TSyncProgressForm* CurrentForm() {
  std::lock_guard<std::mutex> guard(gFormLock);
  return SyncProgressForm;
}

// A Step outside 1-5 gives an empty text, which clears the state label.
std::string StepText(uint8_t Step) {
  switch (Step) {
    case 1: return PLoggingIn();
    case 2: return PDeleteAdd();
    case 3: return PQueue();
    case 4: return PServer();
    case 5: return PFinished();
    default: return "";
  }
}

template <class T>
T* Make(TSyncProgressForm* form, const char* name, const std::u16string& text = u"") {
  auto* c = new T(form);
  c->SetName(name);
  c->SetParent(form);
  // Set after the name, so the default empty text holds whatever naming the control did to it.
  c->SetText(text);
  return c;
}

}  // namespace

// ---- TSyncProgressForm ---------------------------------------------------------------------------
TSyncProgressForm::TSyncProgressForm(TComponent* owner) : TForm(owner), FThread(GetCurrentThreadId()) {
  SetName("SyncProgressForm");
  SetCaption(u"Title");
  StateLabel = Make<TLabel>(this, "StateLabel");
  ProgressLabel = Make<TLabel>(this, "ProgressLabel", u"x/x");
  Image = Make<TImage>(this, "Image");
  ProgressBar = Make<TProgressBar>(this, "ProgressBar");
  HideButton = Make<TButton>(this, "HideButton", u"&Hide");
  HideButton->OnClick = [this](TObject* Sender) { HideButtonClick(Sender); };
  // Escape reaches the form whichever control has the focus.
  SetKeyPreview(true);
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
  SetMessageHandler(WM_SYNCPROGRESS, [this](TMessage& Message) { WMProgress(Message); });
  FormCreate(this);
  // The window is published last, when its controls and handlers exist, so another thread cannot
  // find it half built. A window made later takes the place of an earlier one.
  std::lock_guard<std::mutex> guard(gFormLock);
  SyncProgressForm = this;
}

TSyncProgressForm::~TSyncProgressForm() {
  // Waits for a thread that is handing over a call under this lock. The comparison keeps the end
  // of an older window from clearing the pointer to a newer one.
  std::lock_guard<std::mutex> guard(gFormLock);
  if (SyncProgressForm == this) SyncProgressForm = nullptr;
}

void TSyncProgressForm::FormCreate(TObject*) {
  StateLabel->SetCaption(u"");
  ProgressLabel->SetCaption(u"");
  if (IsNT) {
    try {
      Image->LoadFromResourceName("ABOUT");
    } catch (const EResNotFound&) {
      // The window goes without its picture.
    }
  }
}

void TSyncProgressForm::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    // Zeroing the key consumes Escape, so the focused control does not handle it as well.
    Key = 0;
    Close();
  }
}

void TSyncProgressForm::HideButtonClick(TObject*) { Close(); }

void TSyncProgressForm::PostProgress(uint8_t Step, int32_t Count, uint8_t Action, int32_t Total) {
  {
    std::lock_guard<std::mutex> guard(FPendingLock);
    // Only the last entry is looked at, so a counter never moves past another action. With a step
    // and counter 3/10 waiting, counter 4/10 replaces 3/10; had another step followed 3/10, 4/10
    // would be appended.
    if (Action == 4 && !FPending.empty() && FPending.back().Action == 4) {
      // The counter waiting before it has not been shown yet: show this one instead.
      FPending.back() = TPending{Step, Count, Action, Total};
      // No new message is needed: the entry just replaced was queued by a call that posts its own,
      // or the running loop in WMProgress picks it up.
      return;
    }
    FPending.push_back(TPending{Step, Count, Action, Total});
  }
  // The message carries no values, it only wakes WMProgress, which reads them from FPending. One
  // message may drain several calls, and a later one then finds the list empty.
  if (!PostMessage(Handle(), WM_SYNCPROGRESS, 0, 0)) {
    // The window's thread takes no more messages: nothing would perform them.
    std::lock_guard<std::mutex> guard(FPendingLock);
    FPending.clear();
  }
}

bool TSyncProgressForm::TakePending(TPending& Call) {
  std::lock_guard<std::mutex> guard(FPendingLock);
  if (FPending.empty()) return false;
  // Copied out under the lock, so the call is performed with the lock free and other threads can
  // go on queueing.
  Call = FPending.front();
  FPending.pop_front();
  return true;
}

void TSyncProgressForm::ShowCounter(int32_t Count, int32_t Total) {
  std::string text;
  // Count 3 with Total 10 shows "3/10", Count 3 with Total 0 shows "3".
  if (Count != 0) text = Total != 0 ? std::to_string(Count) + "/" + std::to_string(Total) : std::to_string(Count);
  ProgressLabel->SetCaption(Utf8ToWide(text));
  Application().ProcessMessages();
}

void TSyncProgressForm::PumpMessages() { Application().ProcessMessages(); }

void TSyncProgressForm::PlaySound(const std::string& FileName) {
  try {
    if (GetCurrentThreadId() != FThread || !FileExistsU(FileName, false)) return;
    if (!FPlayer) FPlayer = std::make_unique<TMediaPlayer>();
    // The player is kept between sounds, so the previous file is closed before the next one is
    // set.
    FPlayer->Close();
    FPlayer->SetFileName(FileName);
    FPlayer->Open();
    FPlayer->Play();
  } catch (...) {
    // A sound that cannot be played is left out.
  }
}

void TSyncProgressForm::Perform(uint8_t Step, int32_t Count, uint8_t Action, int32_t Total) {
  if (Action == 0 && !GlobalSettings.PlayStartFile.empty()) PlaySound(GlobalSettings.PlayStartFile);
  if (Action == 1 && !GlobalSettings.PlayFile.empty()) PlaySound(GlobalSettings.PlayFile);
  if (!GlobalSettings.ProgressShow) return;
  switch (Action) {
    case 0: {
      Show();
      ProgressBar->SetPosition(0);
      // Five steps per account, computed in 64 bits: 3 accounts give a maximum of 15, while
      // 500,000,000 would give 2,500,000,000 and is cut to 2,147,483,647. A negative count gives
      // 0.
      const int64_t steps = static_cast<int64_t>(Count) * 5;
      ProgressBar->SetMax(static_cast<int>(std::clamp<int64_t>(steps, 0, std::numeric_limits<int32_t>::max())));
      ProgressBar->SetMin(0);
      std::string title = PTitle();
      // A translated title without "%s" is shown as it stands.
      if (title.find("%s") != std::string::npos) title = FormatText(title, {PluginTitle()});
      SetCaption(Utf8ToWide(title));
      break;
    }
    case 1:
      // Without ProgressClose the window stays open after the run until the user closes it.
      if (GlobalSettings.ProgressClose) Close();
      break;
    case 2:
      // The bar advances by one per call, whatever Step says: the first step of the second account
      // moves it from 5 to 6, provided the first account reported all five.
      ProgressBar->SetPosition(ProgressBar->GetPosition() + 1);
      StateLabel->SetCaption(Utf8ToWide(StepText(Step)));
      Application().ProcessMessages();
      break;
    case 3: PumpMessages(); break;
    case 4: ShowCounter(Count, Total); break;
    default: break;
  }
}

void TSyncProgressForm::WMProgress(TMessage&) {
  // A call performed below may process messages and so come back here; the
  // loop that is already running takes the next calls in their order.
  if (FPerforming) return;
  FPerforming = true;
  TPending call;
  while (TakePending(call)) {
    // Caught inside the loop, so the calls still waiting are performed after a failed one.
    try {
      Perform(call.Step, call.Count, call.Action, call.Total);
    } catch (const std::exception& e) {
      SettingsLog(std::string("Error: ") + e.what());
    }
  }
  FPerforming = false;
}

// ---- routines ------------------------------------------------------------------------------------
void UpdateSyncProgress(int32_t Step, int32_t Count, int32_t Action, int32_t Total) {
  const auto step = static_cast<uint8_t>(Step);
  const auto action = static_cast<uint8_t>(Action);
  TSyncProgressForm* form = nullptr;
  {
    std::lock_guard<std::mutex> guard(gFormLock);
    form = SyncProgressForm;
    if (!form) return;
    // gFormLock is still held during PostProgress, so the window cannot be destroyed between the
    // lookup and the post.
    if (GetCurrentThreadId() != form->UIThread()) {
      // The window is touched only on its own thread; a pump of another
      // thread's messages has nothing to do with it.
      if (action != 3) form->PostProgress(step, Count, action, Total);
      return;
    }
  }
  // The lock has been released here. Perform may process messages whose handlers call this routine
  // again, and locking a std::mutex twice on one thread is not allowed.
  form->Perform(step, Count, action, Total);
}

void PostSyncProgress(int32_t Step, int32_t Count, int32_t Action, int32_t Total) {
  if (!GlobalSettings.Multithread) {
    UpdateSyncProgress(Step, Count, Action, Total);
    return;
  }
  // There is no thread test here: with Multithread even a call from the window's own thread is
  // queued, and Action 3 is posted too.
  std::lock_guard<std::mutex> guard(gFormLock);
  if (SyncProgressForm)
    SyncProgressForm->PostProgress(static_cast<uint8_t>(Step), Count, static_cast<uint8_t>(Action), Total);
}

void PlaySoundFile(const std::string& FileName) {
  TSyncProgressForm* form = CurrentForm();
  if (form) form->PlaySound(FileName);
}

}  // namespace qz
