/*
 * Checks record-based file access and the critical section. AssignFile binds a name, Reset or
 * Rewrite opens it with a record size, and failures to open wait in IOResult, while failed
 * transfers and closes throw.
 */
#include <gtest/gtest.h>

#include "platform/rtl/RecordFiles.h"
#include "platform/rtl/SyncObjs.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

TEST(RecordFilesTest, OpenFailuresGoToIOResult) {
  qz::test::TempDir dir;
  TFileRec f;
  AssignFile(f, dir.File("missing"));
  Reset(f, 1, 0);
  EXPECT_EQ(IOResult(), 2);
  EXPECT_EQ(IOResult(), 0) << "reading the result clears it";
  EXPECT_EQ(f.Mode, fmClosed);
  // A missing folder gives 3, a missing file 2.
  AssignFile(f, dir.File("no/such/file"));
  Rewrite(f, 1);
  EXPECT_EQ(IOResult(), 3);
}

TEST(RecordFilesTest, BlockReadWriteAndErrors) {
  qz::test::TempDir dir;
  TFileRec f;
  AssignFile(f, dir.File("r.bin"));
  Rewrite(f, 4);
  ASSERT_EQ(IOResult(), 0);
  EXPECT_EQ(f.Mode, fmInOut);
  // Counts are in records: 2 records of 4 bytes write all 8 characters.
  BlockWrite(f, "abcdefgh", 2);
  CloseFile(f);
  EXPECT_EQ(qz::test::ReadFileBytes(dir.File("r.bin")), "abcdefgh");
  EXPECT_THROW(CloseFile(f), EInOutError);

  Reset(f, 4, 0);
  ASSERT_EQ(IOResult(), 0);
  char buf[12] = {};
  int32_t got = -1;
  // Three records would be 12 bytes, but the file holds 8, so got becomes 2.
  BlockRead(f, buf, 3, &got);
  EXPECT_EQ(got, 2) << "two whole records were there";
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  EXPECT_THROW(BlockRead(f, buf, 1), EInOutError) << "a short read without a count raises";
  EXPECT_THROW(BlockWrite(f, "zzzz", 1), EInOutError) << "opened for reading only";
  CloseFile(f);
  EXPECT_THROW(BlockRead(f, buf, 1), EInOutError);

  int closes = 0;
  Reset(f, 1, 2);
  ASSERT_EQ(IOResult(), 0);
  // A replaced CloseFunc has to close the handle itself. Its 0 means success.
  f.CloseFunc = [&closes](TFileRec& r) {
    ++closes;
    return CloseHandle(r.Handle) ? 0 : 6;
  };
  CloseFile(f);
  EXPECT_EQ(closes, 1);
}

TEST(SyncObjsTest, CriticalSectionIsRecursive) {
  TCriticalSection cs;
  cs.Enter();
  // The same thread enters twice, so two Leave calls are needed to balance it.
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  cs.Leave();
  EXPECT_EQ(cs.ClassName(), "TCriticalSection");
}

}  // namespace
}  // namespace qz::platform
