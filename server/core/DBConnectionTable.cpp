#include "server/core/DBConnectionTable.h"

#include "base/GlobalLockUnit.h"

namespace qz {

TDBConnectionRecord DBConnectionTable[kDBConnectionSlots];

namespace {

// Empties every slot without closing or freeing what it refers to.
void ClearTable() {
  for (TDBConnectionRecord& slot : DBConnectionTable) {
    (void)slot.Query.release();
    (void)slot.Connection.release();
    slot.Kind = 0;
  }
}

}  // namespace

void ReleaseDBConnections() {
  TGlobalLockGuard guard(lkGeneral);
  for (size_t i = 0; i < MaxDBConnections; ++i) {
    TDBConnectionRecord& slot = DBConnectionTable[i];
    if (!slot.Query) continue;
    try {
      FreeDBQuery(slot);
      CloseDBConnection(slot);
      slot.Connection.reset();
      slot.Query.reset();
      slot.Kind = 0;
    } catch (...) {
      // One failing connection does not keep the others open.
    }
  }
  ClearTable();
}

void InitDBConnectionTable() { ClearTable(); }

void DoneDBConnectionTable() { ReleaseDBConnections(); }

}  // namespace qz
