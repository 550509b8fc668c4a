#include "base/GlobalLockUnit.h"

#include <memory>
#include <mutex>
#include <vector>

namespace qz {

namespace pf = qz::platform;

std::atomic<TCriticalSection*> GlobalLocks[8];
TPoolLock PoolLocks[5];

namespace {

std::mutex gInitMutex;

// Every lock and semaphore ever made; they live until the process ends.
std::vector<std::unique_ptr<pf::TObject>>& Keep() {
  static auto* keep = new std::vector<std::unique_ptr<pf::TObject>>();
  return *keep;
}

// What this thread holds of each slot: a leave without a matching enter on
// the same lock object (an enter made while the table was empty, say) is
// ignored instead of releasing a lock the thread does not own.
struct THeld {
  TCriticalSection* Lock = nullptr;
  int Depth = 0;
};
thread_local THeld tHeld[8];

template <class T>
T* Make() {
  auto obj = std::make_unique<T>();
  T* raw = obj.get();
  Keep().push_back(std::move(obj));
  return raw;
}

}  // namespace

void TPoolSemaphore::Acquire() {
  if (Handle != 0) pf::WaitForSingleObject(Handle, pf::INFINITE);
}

void TPoolSemaphore::Release() {
  if (Handle != 0) pf::ReleaseSemaphore(Handle, 1);
}

void InitGlobalLocks(bool Create) {
  std::lock_guard<std::mutex> g(gInitMutex);
  if (!Create) {
    for (auto& slot : GlobalLocks) slot.store(nullptr);
    return;
  }
  for (auto& slot : GlobalLocks) slot.store(Make<TCriticalSection>());
  for (int i = 0; i < 4; ++i) {
    PoolLocks[i] = TPoolLock();
    PoolLocks[i].Lock = Make<TCriticalSection>();
    PoolLocks[i].Semaphore = Make<TPoolSemaphore>();
  }
  PoolLocks[plDatabase] = TPoolLock();
  PoolLocks[plDatabase].Lock = GlobalLocks[lkDatabase].load();
  PoolLocks[plDatabase].Semaphore = Make<TPoolSemaphore>();
}

void EnterGlobalLock(uint8_t Index) {
  if (Index >= 8) return;
  TCriticalSection* cs = GlobalLocks[Index].load();
  if (!cs) return;
  cs->Enter();
  THeld& held = tHeld[Index];
  if (held.Lock != cs) held = THeld{cs, 0};
  ++held.Depth;
}

void LeaveGlobalLock(uint8_t Index) {
  if (Index >= 8) return;
  TCriticalSection* cs = GlobalLocks[Index].load();
  THeld& held = tHeld[Index];
  if (!cs || held.Lock != cs || held.Depth == 0) return;
  --held.Depth;
  cs->Leave();
}

bool LockPool(TPoolLock& Pool, bool Acquire) {
  if (Pool.Semaphore) {
    if (Acquire)
      Pool.Semaphore->Acquire();
    else
      Pool.Semaphore->Release();
  }
  return false;
}

void LockDBPool(bool Acquire) { LockPool(PoolLocks[plDatabase], Acquire); }

}  // namespace qz
