#include "server/core/DBConnectionTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/GlobalLockUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

// What happened to one slot's objects (kind 1: objects that close and
// release themselves).
struct TProbe {
  int Closes = 0;
  int Releases = 0;
  bool CloseRaises = false;
  bool LockHeldAtClose = false;
};

struct TProbeConnection : TDBConnectionObject {
  TProbe* Probe;
  explicit TProbeConnection(TProbe* p) : Probe(p) {}
  void Close() override {
    ++Probe->Closes;
    Probe->LockHeldAtClose = !test::FreeForOthers(GlobalLocks[lkGeneral].load());
    if (Probe->CloseRaises) throw std::runtime_error("close failed");
  }
};

struct TProbeQuery : TDBQueryObject {
  TProbe* Probe;
  explicit TProbeQuery(TProbe* p) : Probe(p) {}
  void Release() override { ++Probe->Releases; }
};

class DBConnectionTableTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (TDBConnectionRecord& slot : DBConnectionTable) {
      slot.Query.reset();
      slot.Connection.reset();
      slot.Kind = 0;
    }
  }
  // What the sqlite3 shell answers for SQL on the file.
  std::string Shell(const std::string& SQL) {
    return test::RunCommand("sqlite3 " + test::ShellQuote(FFile) + " " + test::ShellQuote(SQL) + " 2>&1").Output;
  }
  // Puts a probe's objects into a slot; the test keeps raw pointers to
  // them for the objects the table gives up.
  std::pair<TProbeConnection*, TProbeQuery*> PutProbe(size_t Index, TProbe& Probe, bool WithQuery = true) {
    TDBConnectionRecord& slot = DBConnectionTable[Index];
    slot.Kind = kDBKindObject;
    auto* connection = new TProbeConnection(&Probe);
    slot.Connection.reset(connection);
    TProbeQuery* query = nullptr;
    if (WithQuery) {
      query = new TProbeQuery(&Probe);
      slot.Query.reset(query);
    }
    return {connection, query};
  }
  test::TempDir FDir;
  const std::string FFile = FDir.File("pool.db");
};

TEST_F(DBConnectionTableTest, ShutDownReleasesTheUsedSlotsUnderTheGeneralLock) {
  std::optional<test::TServerFixture> server;
  server.emplace();
  {
    auto setup = std::make_unique<TSQLiteConnection>();
    ASSERT_TRUE(setup->Open(FFile));
    ASSERT_TRUE(setup->Execute("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept'), ('kept');"));
  }

  // Slot 0: a connection whose close raises comes first.
  TProbe raising;
  raising.CloseRaises = true;
  auto [raisingConnection, raisingQuery] = PutProbe(0, raising);

  // Slot 1: a writer in a transaction with rows not committed.
  {
    TDBConnectionRecord& slot = DBConnectionTable[1];
    slot.Kind = kDBKindSQLite;
    auto* connection = new TSQLiteConnection;
    slot.Connection.reset(connection);
    ASSERT_TRUE(connection->Open(FFile));
    auto* query = new TSQLiteQuery;
    slot.Query.reset(query);
    ASSERT_TRUE(query->Open(*connection, "SELECT v FROM t"));
    ASSERT_TRUE(query->Next());
    ASSERT_TRUE(connection->Execute("BEGIN; INSERT INTO t VALUES('lost');"));
    ASSERT_TRUE(connection->InTransaction());
  }
  // Slot 5: a reader in the middle of a result.
  {
    TDBConnectionRecord& slot = DBConnectionTable[5];
    slot.Kind = kDBKindSQLite;
    auto* connection = new TSQLiteConnection;
    slot.Connection.reset(connection);
    ASSERT_TRUE(connection->Open(FFile));
    auto* query = new TSQLiteQuery;
    slot.Query.reset(query);
    ASSERT_TRUE(query->Open(*connection, "SELECT v FROM t"));
    ASSERT_TRUE(query->Next());
  }
  EXPECT_NE(Shell("INSERT INTO t VALUES('other');"), "") << "the open transaction holds the file";

  // Slot 3: a connection without a query is not a used slot.
  TProbe idle;
  TProbeConnection* idleConnection = PutProbe(3, idle, false).first;
  // The last released slot, and the first one past it.
  TProbe last, past, far;
  PutProbe(MaxDBConnections - 1, last);
  auto [pastConnection, pastQuery] = PutProbe(MaxDBConnections, past);
  auto [farConnection, farQuery] = PutProbe(kDBConnectionSlots - 1, far);

  server.reset();  // shut-down

  EXPECT_EQ(Shell("INSERT INTO t VALUES('other'); SELECT v FROM t ORDER BY v;"), "kept\nkept\nother\n")
      << "no lock is left and the uncommitted row is gone";
  EXPECT_EQ(raising.Releases, 1);
  EXPECT_EQ(raising.Closes, 1);
  EXPECT_TRUE(raising.LockHeldAtClose);
  EXPECT_EQ(last.Releases, 1);
  EXPECT_EQ(last.Closes, 1) << "a raising close does not stop the later slots";
  EXPECT_TRUE(last.LockHeldAtClose);
  for (const TProbe* p : {&idle, &past, &far}) {
    EXPECT_EQ(p->Closes, 0);
    EXPECT_EQ(p->Releases, 0);
  }
  for (size_t i = 0; i < kDBConnectionSlots; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(DBConnectionTable[i].Query, nullptr);
    EXPECT_EQ(DBConnectionTable[i].Connection, nullptr);
    EXPECT_EQ(DBConnectionTable[i].Kind, 0);
  }
  // The objects the table gave up are still ours.
  delete raisingConnection;
  delete raisingQuery;
  delete idleConnection;
  delete pastConnection;
  delete pastQuery;
  delete farConnection;
  delete farQuery;
}

TEST_F(DBConnectionTableTest, StartUpEmptiesTheTableWithoutClosing) {
  TProbe probe;
  auto [connection, query] = PutProbe(7, probe);
  DBConnectionTable[900].Kind = kDBKindSQLite;
  {
    test::TServerFixture server;
    EXPECT_EQ(DBConnectionTable[7].Query, nullptr);
    EXPECT_EQ(DBConnectionTable[7].Connection, nullptr);
    EXPECT_EQ(DBConnectionTable[7].Kind, 0);
    EXPECT_EQ(DBConnectionTable[900].Kind, 0);
  }
  EXPECT_EQ(probe.Closes, 0);
  EXPECT_EQ(probe.Releases, 0);
  delete connection;
  delete query;
}

}  // namespace
}  // namespace qz
