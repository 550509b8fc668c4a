// The FastCGI process pool of the web service, as far as it exists at every
// start and stop: the environment block handed to spawned processes, and the
// shut-down that stops every pooled process.
//
// Each started process has a record (all zero when free): Busy while it serves
// a request, its socket (owned by the record) and its process and thread
// handles. A pool is a name and the records of its processes; the pools form
// FastCGIPools, guarded by PoolLock. Starting processes, the FastCGI protocol
// and the dispatch of requests are not part of this unit: whoever adds
// records does so under PoolLock and allocates records and pools with new
// (the stop routines delete them).
//
// The environment block is this process's environment followed by the extra
// variables of FastCGIEnvironmentSetting; an extra variable replaces an
// inherited one of the same name. An empty block means nil: spawned processes
// then inherit the environment (pass EnvironmentBlock() to CreateProcess).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/SocketsUnit.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/win/Handles.h"

namespace qz {

struct TFastCGIProcess {
  bool Busy = false;                  // the process is serving a request
  TCustomWinSocket* Socket = nullptr;  // the connection to the process (owned)
  platform::HANDLE ProcessHandle = 0;
  platform::HANDLE ThreadHandle = 0;
};

struct TFastCGIPool {
  std::string Name;
  std::vector<TFastCGIProcess*> Processes;  // owned
};

// Extra environment variables, one "name=value" a line; blanks around a line
// are dropped, blank lines skipped.
extern std::string FastCGIEnvironmentSetting;
constexpr const char* kDefaultFastCGIEnvironment = "PHP_FCGI_MAX_REQUESTS=20000";
// The block built by BuildFastCGIEnvironment ("" = nil).
extern std::string FastCGIEnvironment;
// The pools (owned); change them only under PoolLock.
extern std::vector<TFastCGIPool*> FastCGIPools;
// Made by InitFastCGI, freed by DoneFastCGI; recursive.
extern std::unique_ptr<platform::TCriticalSection> PoolLock;

// How long StopAllPools waits for busy processes before it stops them too.
constexpr uint64_t kBusyStopLimitMs = 30000;
// The wait between two passes of StopAllPools (platform::Sleep: the
// stand-in clock). A test may put its own, which should wait through
// platform::Sleep as well.
extern void (*StopPoolsWait)(uint32_t Milliseconds);

// Builds FastCGIEnvironment from this process's environment strings and
// FastCGIEnvironmentSetting: each inherited "name=value" not overridden,
// then each extra variable, every one followed by a NUL, then one more NUL.
// An empty setting gives "" (nil). Always True.
bool BuildFastCGIEnvironment();
// The block for CreateProcess: nullptr when it is nil.
const std::string* EnvironmentBlock();

// True when the record has a process handle and the process still runs.
bool IsProcessRunning(TFastCGIProcess& Rec);
// Stops one record: a busy one only once its process has ended, an idle one
// always. Closes and frees the socket; ends a process still running (exit
// code 0; one that has ended is left alone), reads its exit code and closes
// both handles; zero-fills the record. False (record untouched) when busy
// and still running.
bool StopProcess(TFastCGIProcess& Rec);
// Stops the pool's records from the last to the first, deleting each and
// shortening the array; ends at the first that cannot be stopped. True when
// all were stopped.
bool StopPool(TFastCGIPool& Pool);
// Stops every pool, last to first, deleting each; passes run under PoolLock
// and are repeated after a 500 ms wait outside it while a busy process
// still runs. After kBusyStopLimitMs of waiting the busy processes are
// stopped as well (each logged to the web service's log). An exception
// inside a pass ends that pass.
void StopAllPools();

// Unit start: makes PoolLock and builds the environment block.
void InitFastCGI();
// Unit end: stops every pool, frees PoolLock, clears the block and the pools.
void DoneFastCGI();

}  // namespace qz
