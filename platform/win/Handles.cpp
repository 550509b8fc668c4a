/*
 * Keeps a process-wide table from handle numbers to shared objects, and adds a counting semaphore
 * as one kind of object. Waiting and releasing look the number up first and then work on their own
 * reference, so an object closed meanwhile lives until the call returns. The table and each
 * semaphore have separate locks, so a blocked wait does not hold up other handles.
 */
#include "platform/win/Handles.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/win/Clock.h"

namespace qz::platform {

namespace {

std::mutex gTableMutex;
// Callers hold gTableMutex. The map is not deleted, so it outlasts the destruction of statics at
// exit.
std::map<HANDLE, std::shared_ptr<THandleObject>>& Table() {
  static auto* table = new std::map<HANDLE, std::shared_ptr<THandleObject>>();
  return *table;
}
// Values run 4, 8, 12 and are not reused, so a closed handle fails the lookup instead of naming a
// newer object.
HANDLE gNextHandle = 4;

class TSemaphoreObject : public THandleObject {
 public:
  TSemaphoreObject(int32_t initial, int32_t maximum) : FCount(initial), FMax(maximum) {}
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(FMutex);
    if (FCount == 0) {
      if (ms == 0) return WAIT_TIMEOUT;
      if (ms == INFINITE) {
        FCond.wait(lock, [this] { return FCount > 0; });
      } else if (FakeClockActive()) {
        // The lock is dropped while the clock moves so that another thread can call Release; the
        // count is then read afresh.
        lock.unlock();
        AdvanceFakeClock(ms);
        lock.lock();
        if (FCount == 0) return WAIT_TIMEOUT;
      } else if (!FCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FCount > 0; })) {
        return WAIT_TIMEOUT;
      }
    }
    --FCount;
    return WAIT_OBJECT_0;
  }
  bool Release(int32_t n, int32_t* previous) {
    std::lock_guard<std::mutex> g(FMutex);
    // The 64-bit sum cannot overflow. With a count of 2 and a maximum of 3, releasing 2 gives 4
    // and is refused, leaving the count at 2.
    if (n <= 0 || FCount + static_cast<int64_t>(n) > FMax) return false;
    if (previous) *previous = FCount;
    FCount += n;
    FCond.notify_all();
    return true;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  int32_t FCount;
  int32_t FMax;
};

}  // namespace

THandleObject::~THandleObject() = default;

DWORD THandleObject::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

HANDLE RegisterHandle(std::shared_ptr<THandleObject> object) {
  std::lock_guard<std::mutex> g(gTableMutex);
  HANDLE h = gNextHandle;
  gNextHandle += 4;
  Table()[h] = std::move(object);
  return h;
}

std::shared_ptr<THandleObject> LookupHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(gTableMutex);
  auto it = Table().find(h);
  if (it == Table().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

BOOL CloseHandle(HANDLE h) {
  std::shared_ptr<THandleObject> obj;
  {
    std::lock_guard<std::mutex> g(gTableMutex);
    auto it = Table().find(h);
    if (it == Table().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Taking the reference out first delays the destructor past the erase; one that closed another
    // handle under the lock would deadlock.
    obj = std::move(it->second);
    Table().erase(it);
  }
  obj.reset();  // the object ends outside the table lock
  return true;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto obj = LookupHandle(h);
  if (!obj) return WAIT_FAILED;
  return obj->Wait(ms);
}

HANDLE CreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterHandle(std::make_shared<TSemaphoreObject>(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE h, int32_t releaseCount, int32_t* previousCount) {
  auto sem = HandleAs<TSemaphoreObject>(h);
  if (!sem) return false;
  if (!sem->Release(releaseCount, previousCount)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return false;
  }
  return true;
}

}  // namespace qz::platform
