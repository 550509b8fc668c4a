// Sound through the media control interface, the way the class library's
// media player control drives it: name a file, open it, play it, close it.
// No audio is made: every call on every player is recorded, in order, with
// the player's file name and whether it succeeded, for tests to read.
//
// Open fails when the file name does not name an existing file; Play fails
// on a player that is not open. Both then raise EMCIDeviceError with the
// text the media control interface gives, as the control does. A player
// belongs to the thread that created it (its UI thread, as a control);
// touching it from another thread raises Exception "TMediaPlayer touched
// outside its UI thread".
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

class EMCIDeviceError : public Exception { using Exception::Exception; };

class TMediaPlayer : public TObject {
 public:
  TMediaPlayer();
  // Closes the device when it is open (not recorded).
  ~TMediaPlayer() override;
  TMediaPlayer(const TMediaPlayer&) = delete;
  TMediaPlayer& operator=(const TMediaPlayer&) = delete;

  // The file (a native path in the system code page).
  std::string GetFileName() const;
  void SetFileName(const std::string& fileName);
  // Opens the file; an open player is closed first.
  void Open();
  // Starts playing and returns at once.
  void Play();
  // Closes the device; nothing to do when it is not open.
  void Close();
  bool IsOpen() const;

 private:
  void CheckThread() const;
  DWORD FThread;
  std::string FFileName;
  bool FOpen = false;
};

enum class TSoundCall { Open, Play, Close };

struct TSoundRecord {
  TSoundCall Call;
  std::string FileName;
  bool Ok;
};

// Every recorded call since the last clear, in order.
std::vector<TSoundRecord> RecordedSoundCalls();
void ClearRecordedSoundCalls();

}  // namespace qz::platform
