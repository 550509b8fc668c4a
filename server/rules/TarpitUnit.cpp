/*
 * Keeps one table of keys for the whole process, each with an expiry time and a reason. The
 * functions take the same global lock before they touch the table or the walk counters;
 * PruneExpired takes none and relies on TarpitAdd holding it. Adding creates the table and drops
 * old entries, while looking up does neither.
 */
#include "server/rules/TarpitUnit.h"

#include <memory>

#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/StructureUnit.h"

namespace qz {

namespace {

constexpr platform::TDateTime kOneMinute = 1.0 / 1440.0;

// Created on first use, changed only under global lock 3.
THashObjectCollection* Table = nullptr;
platform::TDateTime LastWalk = 0;
bool Walked = false;
int64_t Walks = 0;

// Drops the entries whose expiry has passed, when the last walk is at least
// a minute old (or the clock went back). Called under global lock 3.
void PruneExpired(platform::TDateTime Now) {
  if (Walked && Now >= LastWalk && Now - LastWalk < kOneMinute) return;
  Walked = true;
  LastWalk = Now;
  ++Walks;
  TObject* Obj = Table->First();
  while (Obj) {
    if (static_cast<TTarpitObject*>(Obj)->Expiry <= Now) {
      Table->DeleteCurrent();
      delete Obj;
    }
    Obj = Table->Next();
  }
}

}  // namespace

bool TarpitAdd(const std::string& Key, char Reason, int32_t Minutes) {
  if (Key.empty() || ServerConfig.TarpitDisabled) return false;
  if (Minutes == 0) Minutes = ServerConfig.TarpitMinutes;
  bool Result = false;
  TGlobalLockGuard Lock(lkDataFiles);
  try {
    if (!Table) Table = new THashObjectCollection();
    const platform::TDateTime Now = platform::Now();
    PruneExpired(Now);
    auto* Entry = static_cast<TTarpitObject*>(Table->Get(Key));
    if (!Entry) {
      // The unique_ptr owns the new entry until Put has returned; if Put throws, the entry is
      // freed and the result is False.
      auto Fresh = std::make_unique<TTarpitObject>();
      Table->Put(Key, Fresh.get());
      Entry = Fresh.release();
    }
    // Times count in days, so 30 minutes add 30/1440, about 0.0208.
    Entry->Expiry = Now + Minutes * kOneMinute;
    Entry->Reason = Reason;
    Result = true;
  } catch (...) {
    Result = false;
  }
  return Result;
}

// Expiry is not tested here: an entry past its time is still found until an add prunes it, so the
// caller compares Expiry with the clock.
bool TarpitFind(const std::string& Key, TTarpitObject& Entry) {
  TGlobalLockGuard Lock(lkDataFiles);
  if (!Table) return false;
  auto* Found = static_cast<TTarpitObject*>(Table->Get(Key));
  if (!Found) return false;
  Entry.Expiry = Found->Expiry;
  Entry.Reason = Found->Reason;
  return true;
}

int32_t TarpitCount() {
  TGlobalLockGuard Lock(lkDataFiles);
  return Table ? Table->Count() : 0;
}

int64_t TarpitPruneWalks() {
  TGlobalLockGuard Lock(lkDataFiles);
  return Walks;
}

void ClearTarpitTable() {
  TGlobalLockGuard Lock(lkDataFiles);
  if (Table) Table->FreeAll();
  Walked = false;
  LastWalk = 0;
  Walks = 0;
}

}  // namespace qz
