#include "server/core/DeliveryTransactionUnit.h"

#include <cstdio>
#include <filesystem>

namespace qz {
namespace {

thread_local TDeliveryTransaction* tCurrent = nullptr;

}  // namespace

bool TDeliveryTransaction::Record(const TPendingRename& Rename) {
  if (OnRecord && !OnRecord(Rename)) return false;
  FPending.push_back(Rename);
  return true;
}

bool TDeliveryTransaction::Commit() {
  if (OnCommit && !OnCommit()) return false;
  bool Result = true;
  for (TPendingRename& Rename : FPending)
    if (!RenameDeliveredFile(Rename.TempName, Rename.FinalName, Rename.Kind)) Result = false;
  FPending.clear();
  return Result;
}

void TDeliveryTransaction::Abort() {
  for (const TPendingRename& Rename : FPending) std::remove(Rename.TempName.c_str());
  FPending.clear();
}

TDeliveryTransaction* CurrentDeliveryTransaction() { return tCurrent; }

TDeliveryTransactionScope::TDeliveryTransactionScope(TDeliveryTransaction& Transaction) : FPrevious(tCurrent) {
  tCurrent = &Transaction;
}

TDeliveryTransactionScope::~TDeliveryTransactionScope() { tCurrent = FPrevious; }

bool PublishDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind Kind) {
  if (tCurrent != nullptr) return tCurrent->Record({TempName, FinalName, Kind});
  return RenameDeliveredFile(TempName, FinalName, Kind);
}

// Placeholder until the stores land: a plain no-replace rename.
bool RenameDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind) {
  std::error_code Error;
  if (std::filesystem::exists(FinalName, Error)) return false;
  std::filesystem::rename(TempName, FinalName, Error);
  return !Error;
}

}  // namespace qz
