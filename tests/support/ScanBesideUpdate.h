// A scan that writes the mail root's size.dat files, run in a thread of its
// own beside an update of the totals that the test holds open, so that the
// two meet at one folder's last scan step in a known order: the update has
// changed its files and not yet added their totals when the scan reaches
// that step. The test then sees whether the scan waited for the update
// (counted once) or went past it (counted by the scan and again by the
// update).
//
// The scan's hooks (FolderScanHook, ScanGateWaitHook) belong to one object
// at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "base/MailboxSizeUnit.h"

namespace qz::test {

class TScanBesideUpdate {
 public:
  // Starts the scan of MailRoot (GetFolderSize with size files, Rescan as
  // given); before Target's last step it waits until Meet is called.
  TScanBesideUpdate(const std::string& MailRoot, const std::string& Target, bool Rescan) : FTarget(Target) {
    Current() = this;
    FolderScanHook = [](const std::string& Folder) { Current()->AtFolder(Folder); };
    ScanGateWaitHook = [](const std::string&) { Current()->Set(Current()->FMet); };
    FThread = std::thread([this, MailRoot, Rescan] {
      int64_t Size = 0, Count = 0;
      GetFolderSize(MailRoot, Size, Count, false, true, true, Rescan);
      Set(FMet);  // past every folder
    });
  }
  ~TScanBesideUpdate() { Finish(); }
  TScanBesideUpdate(const TScanBesideUpdate&) = delete;
  TScanBesideUpdate& operator=(const TScanBesideUpdate&) = delete;

  // Waits until the scan stands before Target's last step.
  void WaitAtTarget() { Wait(FAtTarget); }
  // Called with the update open and its files changed: lets the scan go on
  // and waits until it waits for the update (at Target or an earlier
  // folder) or has gone past Target's last step.
  void Meet() {
    Set(FOpen);
    Wait(FMet);
  }
  // Lets the scan end and waits for it.
  void Finish() {
    if (!FThread.joinable()) return;
    Set(FDone);
    FThread.join();
    FolderScanHook = nullptr;
    ScanGateWaitHook = nullptr;
    Current() = nullptr;
  }

 private:
  static TScanBesideUpdate*& Current() {
    static TScanBesideUpdate* Scan = nullptr;
    return Scan;
  }
  // In the scanning thread, before a folder's last step.
  void AtFolder(const std::string& Folder) {
    if (Flag(FAtTarget)) {
      Set(FMet);
      Wait(FDone);
    } else if (Folder == FTarget) {
      Set(FAtTarget);
      Wait(FOpen);
    }
  }
  bool Flag(const bool& F) {
    std::lock_guard<std::mutex> Guard(FLock);
    return F;
  }
  void Set(bool& F) {
    std::lock_guard<std::mutex> Guard(FLock);
    F = true;
    FChanged.notify_all();
  }
  void Wait(const bool& F) {
    std::unique_lock<std::mutex> Guard(FLock);
    FChanged.wait(Guard, [&] { return F; });
  }

  const std::string FTarget;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FAtTarget = false, FOpen = false, FMet = false, FDone = false;
  std::thread FThread;
};

}  // namespace qz::test
