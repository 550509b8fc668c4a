// The progress window of a synchronisation run (TSyncProgressForm: a title,
// a state line, a bar of five steps per account, an item counter and a
// picture) and the routine that turns the run's progress calls into window
// updates and sounds (UpdateSyncProgress).
//
// A progress call carries Step, Count, Action and Total:
//   Action 0  a run starts; Count = number of accounts
//   Action 1  a run ends
//   Action 2  the current account's next step, Step 1-5
//   Action 3  the window processes its pending messages
//   Action 4  item counter: Count = current item (0 clears), Total = number
//             of items (0 = not given)
// The start and end sounds (PlayStartFile, PlayFile) play whatever
// ProgressShow says; the window does anything only with ProgressShow on.
//
// The window belongs to the thread that created it (Outlook's thread) and is
// touched only there. A call made on any other thread is handed over: its
// values join the window's list of pending calls and message
// WM_SYNCPROGRESS is posted; the window performs the pending calls in the
// order they were made, each once. A counter call may replace the counter
// call waiting right before it (the latest wins). Action 3 off the window's
// thread does nothing. Sounds play through the window's media player on the
// window's thread; PlaySoundFile called elsewhere, or without a window, does
// nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/forms/Forms.h"
#include "platform/win/Sound.h"

namespace qz {

// Message of a progress call handed to the window.
inline constexpr platform::UINT WM_SYNCPROGRESS = 0x500;

// The localisable state texts of Steps 1-5 and the window's caption ("%s"
// takes PluginTitle), each holding its built-in value until changed.
std::string& PLoggingIn();
std::string& PDeleteAdd();
std::string& PQueue();
std::string& PServer();
std::string& PFinished();
std::string& PTitle();

class TSyncProgressForm : public platform::TForm {
 public:
  // Makes the window hidden, with empty labels, on the calling thread, and
  // makes it the SyncProgressForm.
  explicit TSyncProgressForm(platform::TComponent* owner);
  // Stops being the SyncProgressForm; pending calls are dropped.
  ~TSyncProgressForm() override;

  platform::TLabel* StateLabel;
  platform::TLabel* ProgressLabel;
  platform::TImage* Image;
  platform::TProgressBar* ProgressBar;
  platform::TButton* HideButton;

  // Any thread: queues the call and posts WM_SYNCPROGRESS (a counter call may
  // replace the counter call queued right before it). When the window cannot
  // take posts any more, the pending calls are dropped.
  void PostProgress(uint8_t Step, int32_t Count, uint8_t Action, int32_t Total);
  // ProgressLabel: '' for Count 0, "Count/Total" when Total is not 0, else
  // Count; then the pending messages are processed.
  void ShowCounter(int32_t Count, int32_t Total);
  // Processes the window thread's pending messages.
  void PumpMessages();
  // The thread the window belongs to.
  platform::DWORD UIThread() const { return FThread; }

  // Handlers.
  void FormCreate(platform::TObject* Sender);
  void FormKeyPress(platform::TObject* Sender, char& Key);
  void HideButtonClick(platform::TObject* Sender);
  // Performs the pending calls, oldest first; an error of one is logged.
  void WMProgress(platform::TMessage& Message);

 private:
  friend void UpdateSyncProgress(int32_t Step, int32_t Count, int32_t Action, int32_t Total);
  friend void PlaySoundFile(const std::string& FileName);

  struct TPending {
    uint8_t Step;
    int32_t Count;
    uint8_t Action;
    int32_t Total;
  };
  bool TakePending(TPending& Call);
  // One progress call, on the window's thread.
  void Perform(uint8_t Step, int32_t Count, uint8_t Action, int32_t Total);
  // Plays FileName when it exists, on the window's thread; errors are ignored.
  void PlaySound(const std::string& FileName);

  platform::DWORD FThread;
  std::mutex FPendingLock;
  std::deque<TPending> FPending;
  bool FPerforming = false;  // WMProgress is running (window thread only)
  std::unique_ptr<platform::TMediaPlayer> FPlayer;  // made by the first sound
};

// The window of the add-in (null while there is none); set and cleared by
// TSyncProgressForm's constructor and destructor.
extern TSyncProgressForm* SyncProgressForm;

// Performs a progress call on the window's thread; on any other thread hands
// it to the window (Action 3 excepted). Without a window nothing happens.
// The signature of TSessionHooks::UpdateSyncProgress; Step and Action are
// taken as bytes.
void UpdateSyncProgress(int32_t Step, int32_t Count, int32_t Action, int32_t Total);
// The run's progress calls: with the Multithread option posted to the
// window (PostProgress), else UpdateSyncProgress at once.
void PostSyncProgress(int32_t Step, int32_t Count, int32_t Action, int32_t Total);
// Closes the media player, opens FileName in it and starts playing, when the
// file exists; every error is ignored.
void PlaySoundFile(const std::string& FileName);

}  // namespace qz
