// The process-wide table of the server's open database connections. Each
// slot pairs a query with its connection and the database kind they were
// made by (base/DBInterface.h). InitDBConnectionTable empties the table at
// start-up; DoneDBConnectionTable releases what is left in it at shut-down.
// Nothing in the server fills a slot, so at run time the release finds the
// table empty.
#pragma once

#include <cstddef>

#include "base/DBInterface.h"

namespace qz {

constexpr size_t kDBConnectionSlots = 1024;
// The slots that are used at most and released at shut-down.
constexpr size_t MaxDBConnections = 64;

// A slot is free while its Query is empty. Owned by the table; touched only
// under global lock 0 (lkGeneral).
extern TDBConnectionRecord DBConnectionTable[kDBConnectionSlots];

// Under global lock 0, for each of the first MaxDBConnections slots whose
// Query is set: releases the query, closes the connection, frees both and
// clears the slot (Kind 0). A slot whose release or close raises is skipped
// and the next one taken. Afterwards every slot is emptied; objects still in
// a slot at that point (from MaxDBConnections on, or behind a raising close)
// are given up without being closed or freed, so whoever made them still
// owns them. Never raises.
void ReleaseDBConnections();

// Start-up: empties every slot (giving up what it held, as above).
void InitDBConnectionTable();
// Shut-down: ReleaseDBConnections.
void DoneDBConnectionTable();

}  // namespace qz
