// The delivery transaction's roll-back point and its store faults: what a
// recipient's delivery recorded after the point goes (temporary files
// deleted, the owner told how many records stay), what came before stays
// and is published by the commit, and the faults noted stay readable.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "server/core/DeliveryTransactionUnit.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileBytes;

void Touch(const std::string& Name) { WriteFileBytes(Name, "x"); }

TEST(DeliveryTransactionTest, RollbackDropsOnlyWhatCameAfterTheMark) {
  TempDir Dir;
  TDeliveryTransaction T;
  std::vector<size_t> Kept;
  T.OnRollback = [&](size_t N) { Kept.push_back(N); };
  TDeliveryTransactionScope Scope(T);

  Touch(Dir.File("a.work"));
  Touch(Dir.File("keep.del"));
  ASSERT_TRUE(T.Record({Dir.File("a.work"), Dir.File("a.final"), TPublishKind::CopyFile, 0}));
  T.RecordDelete(Dir.File("keep.del"));
  const TDeliveryTransaction::TMark Mark = T.Mark();
  EXPECT_FALSE(T.FaultedSince(Mark));

  Touch(Dir.File("b.work"));
  Touch(Dir.File("gone.del"));
  ASSERT_TRUE(T.Record({Dir.File("b.work"), Dir.File("b.final"), TPublishKind::CopyFile, 0}));
  T.RecordDelete(Dir.File("gone.del"));
  NoteStoreFault(Dir.File("c.work"), ENOSPC);
  EXPECT_EQ(StoreFaultCount(), 1u);
  EXPECT_TRUE(T.FaultedSince(Mark));

  T.RollbackTo(Mark);
  EXPECT_EQ(Kept, std::vector<size_t>{1});
  EXPECT_FALSE(fs::exists(Dir.File("b.work")));
  ASSERT_EQ(T.Pending().size(), 1u);
  ASSERT_EQ(T.Faults().size(), 1u);
  EXPECT_EQ(T.Faults()[0].Error, ENOSPC);
  EXPECT_EQ(T.Faults()[0].What, Dir.File("c.work"));

  ASSERT_TRUE(T.Commit());
  EXPECT_TRUE(fs::exists(Dir.File("a.final")));
  EXPECT_FALSE(fs::exists(Dir.File("b.final")));
  EXPECT_FALSE(fs::exists(Dir.File("keep.del")));
  // The dropped deletion is not done: its source stays for the retry.
  EXPECT_TRUE(fs::exists(Dir.File("gone.del")));
}

TEST(DeliveryTransactionTest, ARollbackToThePresentChangesNothing) {
  TempDir Dir;
  TDeliveryTransaction T;
  bool Told = false;
  T.OnRollback = [&](size_t) { Told = true; };
  Touch(Dir.File("a.work"));
  ASSERT_TRUE(T.Record({Dir.File("a.work"), Dir.File("a.final"), TPublishKind::CopyFile, 0}));
  T.RollbackTo(T.Mark());
  EXPECT_FALSE(Told);
  EXPECT_TRUE(fs::exists(Dir.File("a.work")));
  EXPECT_EQ(T.Pending().size(), 1u);
  T.Abort();
}

TEST(DeliveryTransactionTest, StoreErrorsAreTheServersAndAFaultWithoutTransactionIsOnlyLogged) {
  for (int E : {ENOSPC, EDQUOT, EACCES, EROFS, EIO, ENOTDIR})
    EXPECT_TRUE(IsStoreError(E)) << E;
  for (int E : {0, EEXIST, EINVAL, ELOOP})
    EXPECT_FALSE(IsStoreError(E)) << E;
  EXPECT_EQ(StoreFaultCount(), 0u);
  NoteStoreFault("/nowhere/x", 0);
  EXPECT_EQ(StoreFaultCount(), 0u);
  TDeliveryTransaction T;
  TDeliveryTransactionScope Scope(T);
  NoteStoreFault("/nowhere/x", 0);
  ASSERT_EQ(T.Faults().size(), 1u);
  EXPECT_EQ(T.Faults()[0].Error, EIO);
}

}  // namespace
}  // namespace qz
