/*
 * Keeps a process-wide log of media player calls in place of making sound. Each player holds a
 * file name and an open flag; Open, Play and Close first check the calling thread, then append an
 * entry under the lock. Open and Play record before they throw, so failed calls are in the log
 * too, whereas a call from a wrong thread throws before it is recorded.
 */
#include "platform/win/Sound.h"

#include <mutex>

#include "platform/win/Files.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

std::mutex gRecordLock;
// Allocated once and not deleted, so the log stays usable while static objects are destroyed.
// Callers hold gRecordLock.
std::vector<TSoundRecord>& Records() {
  static auto* records = new std::vector<TSoundRecord>();
  return *records;
}

void Record(TSoundCall call, const std::string& fileName, bool ok) {
  std::lock_guard<std::mutex> guard(gRecordLock);
  Records().push_back(TSoundRecord{call, fileName, ok});
}

}  // namespace

TMediaPlayer::TMediaPlayer() : FThread(GetCurrentThreadId()) {}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::CheckThread() const {
  if (GetCurrentThreadId() != FThread) throw Exception(ClassName() + " touched outside its UI thread");
}

std::string TMediaPlayer::GetFileName() const {
  CheckThread();
  return FFileName;
}

void TMediaPlayer::SetFileName(const std::string& fileName) {
  CheckThread();
  FFileName = fileName;
}

void TMediaPlayer::Open() {
  CheckThread();
  // Cleared first, so a failed reopen leaves the player closed.
  FOpen = false;
  DWORD attributes = FFileName.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(FFileName);
  bool ok = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  Record(TSoundCall::Open, FFileName, ok);
  if (!ok) throw EMCIDeviceError("The specified file cannot be found. Make sure the path and filename are correct.");
  FOpen = true;
}

void TMediaPlayer::Play() {
  CheckThread();
  Record(TSoundCall::Play, FFileName, FOpen);
  if (!FOpen) throw EMCIDeviceError("The specified device is not open or is not recognized by MCI.");
}

void TMediaPlayer::Close() {
  CheckThread();
  Record(TSoundCall::Close, FFileName, true);
  FOpen = false;
}

bool TMediaPlayer::IsOpen() const {
  CheckThread();
  return FOpen;
}

std::vector<TSoundRecord> RecordedSoundCalls() {
  std::lock_guard<std::mutex> guard(gRecordLock);
  return Records();
}

void ClearRecordedSoundCalls() {
  std::lock_guard<std::mutex> guard(gRecordLock);
  Records().clear();
}

}  // namespace qz::platform
