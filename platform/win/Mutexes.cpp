#include "platform/win/Mutexes.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/win/Clock.h"

namespace qz::platform {

namespace {

// Marks, per thread, that the thread lives; a mutex owned by a thread whose
// mark is gone is abandoned.
thread_local std::shared_ptr<int> tAlive = std::make_shared<int>(0);

class TMutexObject : public THandleObject {
 public:
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lock(FLock);
    auto me = std::this_thread::get_id();
    if (FCount > 0 && FOwner == me) {
      ++FCount;
      return WAIT_OBJECT_0;
    }
    auto free = [this] { return FCount == 0 || FOwnerAlive.expired(); };
    if (!free()) {
      if (ms == 0) return WAIT_TIMEOUT;
      if (ms == INFINITE) {
        // An owner that ends is seen at the next release or wake-up; check it now and then.
        while (!FCond.wait_for(lock, std::chrono::milliseconds(100), free)) {
        }
      } else if (FakeClockActive()) {
        lock.unlock();
        AdvanceFakeClock(ms);
        lock.lock();
        if (!free()) return WAIT_TIMEOUT;
      } else if (!FCond.wait_for(lock, std::chrono::milliseconds(ms), free)) {
        return WAIT_TIMEOUT;
      }
    }
    bool abandoned = FCount > 0;
    Take(me);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  // Takes it for the calling thread when it is free (creation with initial owner).
  void TakeNow() {
    std::lock_guard<std::mutex> g(FLock);
    Take(std::this_thread::get_id());
  }

  bool Release() {
    std::lock_guard<std::mutex> g(FLock);
    if (FCount == 0 || FOwner != std::this_thread::get_id()) return false;
    if (--FCount == 0) FCond.notify_all();
    return true;
  }

 private:
  void Take(std::thread::id me) {
    FOwner = me;
    FOwnerAlive = tAlive;
    FCount = 1;
  }

  std::mutex FLock;
  std::condition_variable FCond;
  std::thread::id FOwner;
  std::weak_ptr<int> FOwnerAlive;
  int FCount = 0;
};

std::mutex gNamesLock;
std::map<std::string, std::weak_ptr<TMutexObject>>& Names() {
  static auto* m = new std::map<std::string, std::weak_ptr<TMutexObject>>;
  return *m;
}

// The live mutex of a name, dropping the names whose mutex has gone. Lock held.
std::shared_ptr<TMutexObject> Find(const std::string& name) {
  for (auto it = Names().begin(); it != Names().end();) it = it->second.expired() ? Names().erase(it) : std::next(it);
  auto it = Names().find(name);
  return it == Names().end() ? nullptr : it->second.lock();
}

}  // namespace

HANDLE CreateMutex(BOOL initialOwner, const std::string& name) {
  std::shared_ptr<TMutexObject> m;
  bool existed = false;
  {
    std::lock_guard<std::mutex> g(gNamesLock);
    if (!name.empty()) m = Find(name);
    existed = m != nullptr;
    if (!m) {
      m = std::make_shared<TMutexObject>();
      if (!name.empty()) Names()[name] = m;
      if (initialOwner) m->TakeNow();
    }
  }
  HANDLE h = RegisterHandle(m);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenMutex(DWORD, BOOL, const std::string& name) {
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::shared_ptr<TMutexObject> m;
  {
    std::lock_guard<std::mutex> g(gNamesLock);
    m = Find(name);
  }
  if (!m) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return RegisterHandle(m);
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = HandleAs<TMutexObject>(mutex);
  if (!m) return false;
  if (!m->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  return true;
}

}  // namespace qz::platform
