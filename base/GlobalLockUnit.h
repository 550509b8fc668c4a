// The process-wide table of eight critical sections, addressed by index,
// that serialises what several threads may touch at once (counters and
// flags, shared data files, caches, log files), and five pools that pair a
// semaphore wrapper with a critical section to bound how many threads use an
// outside engine at once. The locks are recursive. Both are made by
// InitGlobalLocks(true) at start-up; InitGlobalLocks(false) empties the
// table at shut-down, after which entering and leaving do nothing.
//
// No semaphore is ever created for the pools (Handle stays 0), so acquiring
// and releasing a pool returns at once; only a pool's Lock, when its user
// enters it, serialises anything. Pool 4's Lock is the table's lock 5.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/rtl/SyncObjs.h"
#include "platform/win/Handles.h"

namespace qz {

using platform::TCriticalSection;

// Lock indexes.
constexpr uint8_t lkGeneral = 0;        // unique names, run flags, settings file, item index and queue, ...
constexpr uint8_t lkIncomingQueue = 1;  // the server's incoming message queue
constexpr uint8_t lkMailingLists = 2;   // mailing-list and list-server files
constexpr uint8_t lkDataFiles = 3;      // size.dat, popsmtp.dat, shared-folder files, pattern lists, ...
constexpr uint8_t lkCaches = 4;         // domain and account caches
constexpr uint8_t lkDatabase = 5;       // the database pool's lock; never entered by index
constexpr uint8_t lkSpare = 6;          // used by nobody
constexpr uint8_t lkLog = 7;            // server log files

// Empty before start-up and after shut-down.
extern std::atomic<TCriticalSection*> GlobalLocks[8];

class TPoolSemaphore : public platform::TObject {
 public:
  TPoolSemaphore() = default;
  // Waits on Handle without a time limit; returns at once when Handle is 0.
  void Acquire();
  // Releases Handle by one; nothing when Handle is 0.
  void Release();
  platform::HANDLE Handle = 0;
};

struct TPoolLock {
  TPoolSemaphore* Semaphore = nullptr;
  TCriticalSection* Lock = nullptr;
};

// Pool indexes.
constexpr int plAntivirus = 0;
constexpr int plAntispam = 1;
constexpr int plContentFilter = 2;
constexpr int plSpare = 3;
constexpr int plDatabase = 4;
extern TPoolLock PoolLocks[5];

// With Create: makes the eight locks, then pools 0..3 (own lock, then
// semaphore) and pool 4 (lock 5, then semaphore). Without: empties the
// table; the pools stay as they are. Objects taken out of use are kept
// until the process ends, so a pool or a late caller never holds a freed lock.
void InitGlobalLocks(bool Create);
// Enter or leave lock Index (0..7) when its slot is filled; else nothing.
void EnterGlobalLock(uint8_t Index);
void LeaveGlobalLock(uint8_t Index);
// Acquire (True) or release (False) the pool's semaphore; always False.
bool LockPool(TPoolLock& Pool, bool Acquire);
// LockPool on pool 4, around every call into the account database library.
void LockDBPool(bool Acquire);

// Enters a global lock for its lifetime.
class TGlobalLockGuard {
 public:
  explicit TGlobalLockGuard(uint8_t Index) : FIndex(Index) { EnterGlobalLock(Index); }
  ~TGlobalLockGuard() { LeaveGlobalLock(FIndex); }
  TGlobalLockGuard(const TGlobalLockGuard&) = delete;
  TGlobalLockGuard& operator=(const TGlobalLockGuard&) = delete;

 private:
  uint8_t FIndex;
};

}  // namespace qz
