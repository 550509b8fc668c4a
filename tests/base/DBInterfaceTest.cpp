/*
 * Runs connection records of different kinds through CloseDBConnection and FreeDBQuery and checks
 * which objects those calls act on. A test puts a connection and a query into a
 * TDBConnectionRecord, which owns them, and keeps raw pointers so that the handles can be examined
 * after the calls. What reached the disk is read with the sqlite3 shell, a separate process that
 * sees committed data only.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/DBInterface.h"
#include "platform/dynlib/DynLib.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace pf = qz::platform;

class DBInterfaceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The marks set by SetLibraryMissing outlive the test object, so they are taken back here for
    // the tests that follow in the same process.
    pf::ClearMissingLibraries();
    DoneDBPacks();
  }
  // What the sqlite3 shell answers for SQL on the file.
  std::string Shell(const std::string& SQL) {
    // Error output is joined to the answer, so a locked file or a failed statement shows up as a
    // text mismatch instead of an empty result.
    const auto r = test::RunCommand("sqlite3 " + test::ShellQuote(FFile) + " " + test::ShellQuote(SQL) + " 2>&1");
    return r.Output;
  }
  // FFile is initialised from FDir, so FDir has to be declared first.
  test::TempDir FDir;
  const std::string FFile = FDir.File("pool.db");
};

TEST_F(DBInterfaceTest, SQLiteClosedInsideATransactionRollsBack) {
  TDBConnectionRecord slot;
  slot.Kind = kDBKindSQLite;
  auto* connection = new TSQLiteConnection;
  slot.Connection.reset(connection);
  ASSERT_TRUE(connection->Open(FFile));
  ASSERT_TRUE(connection->Execute("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"));
  // A query still open on the connection keeps it alive past the close
  // until the query is released.
  auto* query = new TSQLiteQuery;
  slot.Query.reset(query);
  ASSERT_TRUE(query->Open(*connection, "SELECT v FROM t"));
  ASSERT_TRUE(query->Next());
  // Two rows are inserted but never committed; neither may be in the file after the close.
  ASSERT_TRUE(connection->Execute("BEGIN; INSERT INTO t VALUES('lost'); INSERT INTO t VALUES('lost');"));
  ASSERT_TRUE(connection->InTransaction());
  std::string statements;
  // Tracing starts after BEGIN and the inserts, so the log holds just what the close itself runs.
  // The callback writes to a local string, which therefore has to live as long as the connection
  // can still run statements.
  sqlite3_trace_v2(
      connection->Handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* log, void* stmt, void*) {
        *static_cast<std::string*>(log) += sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        return 0;
      },
      &statements);

  CloseDBConnection(slot);
  EXPECT_EQ(connection->Handle(), nullptr);
  EXPECT_EQ(statements, "ROLLBACK;");
  EXPECT_EQ(Shell("SELECT v FROM t;"), "kept\n");

  FreeDBQuery(slot);
  EXPECT_EQ(query->Handle(), nullptr) << "the statement is finalised";
  // The kept row and the new one make 2. A lock left behind by the query would make the insert
  // fail and put an error text here.
  EXPECT_EQ(Shell("INSERT INTO t VALUES('other'); SELECT count(*) FROM t;"), "2\n") << "nothing holds the file";
  CloseDBConnection(slot);  // a second close is harmless
  slot.Query.reset();
  slot.Connection.reset();
}

TEST_F(DBInterfaceTest, SQLiteCommittedRowsStay) {
  TDBConnectionRecord slot;
  slot.Kind = kDBKindSQLite;
  auto connection = std::make_unique<TSQLiteConnection>();
  ASSERT_TRUE(connection->Open(FFile));
  ASSERT_TRUE(connection->Execute("CREATE TABLE t(v); BEGIN; INSERT INTO t VALUES(1); COMMIT;"));
  slot.Connection = std::move(connection);
  CloseDBConnection(slot);
  EXPECT_EQ(Shell("SELECT count(*) FROM t;"), "1\n");
}

TEST_F(DBInterfaceTest, KindsAboveFourAndForeignObjectsAreLeftAlone) {
  // The objects are SQLite ones while Kind says otherwise, so the close has to go by both and
  // leave the handle open. For the query, 5 and -1 fall outside 0 to 4 and keep the handle.
  for (int32_t kind : {5, 7, 100, -1, kDBKindFirebird, kDBKindODBC, kDBKindODBC2}) {
    SCOPED_TRACE(kind);
    TDBConnectionRecord slot;
    slot.Kind = kind;
    auto* connection = new TSQLiteConnection;
    slot.Connection.reset(connection);
    ASSERT_TRUE(connection->Open(FFile));
    auto* query = new TSQLiteQuery;
    slot.Query.reset(query);
    ASSERT_TRUE(query->Open(*connection, "SELECT 1"));
    CloseDBConnection(slot);
    EXPECT_NE(connection->Handle(), nullptr);
    FreeDBQuery(slot);
    if (kind >= 0 && kind <= 4 && kind != kDBKindFirebird)
      EXPECT_EQ(query->Handle(), nullptr) << "the generic release of kinds 0, 1 and 4";
    else
      EXPECT_NE(query->Handle(), nullptr);
  }
  TDBConnectionRecord empty;
  // Nothing is expected of the result; the calls only have to return when the record holds neither
  // a connection nor a query.
  for (int32_t kind = 0; kind <= 5; ++kind) {
    empty.Kind = kind;
    CloseDBConnection(empty);
    FreeDBQuery(empty);
  }
}

// A connection and a query that close and release themselves.
struct TCounted : TDBConnectionObject {
  // The counter belongs to the test, because the object itself is owned by the record.
  int* Closes;
  explicit TCounted(int* c) : Closes(c) {}
  void Close() override { ++*Closes; }
};
struct TCountedQuery : TDBQueryObject {
  int* Releases;
  explicit TCountedQuery(int* r) : Releases(r) {}
  void Release() override { ++*Releases; }
};

TEST_F(DBInterfaceTest, KindOneUsesTheObjectsOwnCloseAndOtherKindsTheGenericRelease) {
  int closes = 0, releases = 0;
  TDBConnectionRecord slot;
  slot.Connection = std::make_unique<TCounted>(&closes);
  slot.Query = std::make_unique<TCountedQuery>(&releases);
  // The same two objects go through all six kinds, so the totals show how many kinds reached them,
  // and that the record still holds them after each call.
  for (int32_t kind = 0; kind <= 5; ++kind) {
    slot.Kind = kind;
    CloseDBConnection(slot);
    FreeDBQuery(slot);
  }
  EXPECT_EQ(closes, 1) << "only kind 1 closes an object of no pack";
  EXPECT_EQ(releases, 3) << "kinds 0, 1 and 4";
}

TEST_F(DBInterfaceTest, ODBCThroughUnixODBCAndTheSQLiteDriver) {
  for (int32_t kind : {kDBKindODBC, kDBKindODBC2}) {
    SCOPED_TRACE(kind);
    // Both rounds use the same path, and CREATE TABLE would fail on the file left by the first.
    std::remove(FFile.c_str());
    TDBConnectionRecord slot;
    slot.Kind = kind;
    auto* connection = new TODBCConnection;
    slot.Connection.reset(connection);
    ASSERT_TRUE(connection->Connect("DRIVER=SQLite3;Database=" + FFile));
    ASSERT_TRUE(connection->Execute("CREATE TABLE users(name TEXT)"));
    ASSERT_TRUE(connection->Execute("INSERT INTO users VALUES('O''Brien')"));
    // A failed statement returns false and leaves the connection usable for the query that
    // follows.
    EXPECT_FALSE(connection->Execute("INSERT INTO nosuchtable VALUES(1)"));
    auto* query = new TODBCQuery;
    slot.Query.reset(query);
    ASSERT_TRUE(query->Open(*connection, "SELECT name FROM users"));
    EXPECT_TRUE(query->Next());
    EXPECT_FALSE(query->Next());

    FreeDBQuery(slot);
    EXPECT_EQ(query->Handle(), nullptr);
    CloseDBConnection(slot);
    EXPECT_FALSE(connection->Connected());
    EXPECT_EQ(Shell("SELECT name FROM users;"), "O'Brien\n");
    EXPECT_TRUE(connection->Connect("DRIVER=SQLite3;Database=" + FFile)) << "the connection can be opened again";
  }
}

TEST_F(DBInterfaceTest, MissingPacksCannotConnectAndTheirCloseDoesNothing) {
  pf::SetLibraryMissing("odbc32.dll", true);
  pf::SetLibraryMissing("fbclient.dll", true);
  // Comes after the marks, so that the connects below have to look for the libraries again and
  // find them missing.
  DoneDBPacks();
  TDBConnectionRecord odbc;
  odbc.Kind = kDBKindODBC;
  auto* connection = new TODBCConnection;
  odbc.Connection.reset(connection);
  EXPECT_FALSE(connection->Connect("DRIVER=SQLite3;Database=" + FFile));
  odbc.Query = std::make_unique<TODBCQuery>();
  EXPECT_FALSE(static_cast<TODBCQuery*>(odbc.Query.get())->Open(*connection, "SELECT 1"));
  CloseDBConnection(odbc);
  FreeDBQuery(odbc);

  TDBConnectionRecord firebird;
  firebird.Kind = kDBKindFirebird;
  auto* fb = new TFirebirdConnection;
  firebird.Connection.reset(fb);
  EXPECT_FALSE(fb->Attach("localhost:/nonexistent.fdb", "SYSDBA", "masterkey"));
  EXPECT_FALSE(fb->Attached());
  firebird.Query = std::make_unique<TFirebirdQuery>();
  EXPECT_FALSE(static_cast<TFirebirdQuery*>(firebird.Query.get())->Open(*fb));
  CloseDBConnection(firebird);
  FreeDBQuery(firebird);
}

}  // namespace
}  // namespace qz
