// Database connections by kind, for the server side's connection pool: the
// component packs that hold a pooled connection and its query, and the two
// routines that close a connection and release a query as their kind asks.
//
// Connection kinds: 0 and 4 ODBC, 1 an object that closes itself, 2 SQLite,
// 3 Firebird; kinds above 4 are left alone. SQLite is linked; unixODBC
// ("odbc32.dll") and the Firebird client ("fbclient.dll") are bound by name
// at run time on first use, and while one is missing its pack cannot connect
// and its kind's close and release do nothing. A record whose object is not
// of its kind's pack is left alone as well.
//
// The pool owns the objects of a record; CloseDBConnection and FreeDBQuery
// end their use but free nothing. Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace qz {

constexpr int32_t kDBKindODBC = 0;
constexpr int32_t kDBKindObject = 1;
constexpr int32_t kDBKindSQLite = 2;
constexpr int32_t kDBKindFirebird = 3;
constexpr int32_t kDBKindODBC2 = 4;

// A connection of one of the packs. Close ends it; closing twice is harmless.
class TDBConnectionObject {
 public:
  virtual ~TDBConnectionObject() = default;
  virtual void Close() = 0;
};

// A query (data set) on a connection. Release frees what it holds on the
// database side; releasing twice is harmless.
class TDBQueryObject {
 public:
  virtual ~TDBQueryObject() = default;
  virtual void Release() = 0;
};

// One slot of the pool.
struct TDBConnectionRecord {
  int32_t Kind = 0;
  std::unique_ptr<TDBConnectionObject> Connection;
  std::unique_ptr<TDBQueryObject> Query;
};

// Closes the record's connection by its kind; nothing without a connection
// object, for a kind above 4, or when the kind's pack is missing.
void CloseDBConnection(TDBConnectionRecord& Connection);
// Releases the record's query by its kind; nothing without a query object or
// for a kind above 4.
void FreeDBQuery(TDBConnectionRecord& Query);

// ---- SQLite ----------------------------------------------------------------------------------
class TSQLiteConnection : public TDBConnectionObject {
 public:
  ~TSQLiteConnection() override;
  // Opens (creating) the database file; False when it cannot be opened.
  bool Open(const std::string& FileName);
  // Runs statements without results; False on any error.
  bool Execute(const std::string& SQL);
  // True while a transaction is open.
  bool InTransaction() const;
  // Rolls back an open transaction, then closes.
  void Close() override;
  sqlite3* Handle() const { return FHandle; }

 private:
  sqlite3* FHandle = nullptr;
};

class TSQLiteQuery : public TDBQueryObject {
 public:
  ~TSQLiteQuery() override;
  // Prepares one statement on an open connection; False on an error.
  bool Open(TSQLiteConnection& Connection, const std::string& SQL);
  // True while a row is available after the step.
  bool Next();
  // Finalises the statement.
  void Release() override;
  sqlite3_stmt* Handle() const { return FHandle; }

 private:
  sqlite3_stmt* FHandle = nullptr;
};

// ---- ODBC (unixODBC) ---------------------------------------------------------------------------
class TODBCConnection : public TDBConnectionObject {
 public:
  ~TODBCConnection() override;
  // Connects with an ODBC connection string ("DRIVER=...;Database=...");
  // False when the pack is missing or the driver refuses.
  bool Connect(const std::string& ConnectionString);
  bool Connected() const { return FConnected; }
  // Runs a statement without results; False on an error.
  bool Execute(const std::string& SQL);
  // Disconnects.
  void Close() override;
  void* Handle() const { return FConnection; }

 private:
  void* FEnvironment = nullptr;
  void* FConnection = nullptr;
  bool FConnected = false;
};

class TODBCQuery : public TDBQueryObject {
 public:
  ~TODBCQuery() override;
  // Runs SQL on a connected connection; False on an error.
  bool Open(TODBCConnection& Connection, const std::string& SQL);
  // True when a further row was fetched.
  bool Next();
  // Frees the statement.
  void Release() override;
  void* Handle() const { return FStatement; }

 private:
  void* FStatement = nullptr;
};

// ---- Firebird -------------------------------------------------------------------------------------
class TFirebirdConnection : public TDBConnectionObject {
 public:
  ~TFirebirdConnection() override;
  // Attaches to a database ("host:path" or a path); False when the client
  // is missing or refuses.
  bool Attach(const std::string& Database, const std::string& User, const std::string& Password);
  bool Attached() const { return FHandle != 0; }
  // Detaches.
  void Close() override;
  uint32_t* HandleRef() { return &FHandle; }

 private:
  uint32_t FHandle = 0;
};

class TFirebirdQuery : public TDBQueryObject {
 public:
  ~TFirebirdQuery() override;
  // Allocates a statement on an attached connection.
  bool Open(TFirebirdConnection& Connection);
  // Drops the statement.
  void Release() override;

 private:
  uint32_t FHandle = 0;
};

// Forgets the bindings of the run-time packs (the next use binds again).
// Only for tests: no pack object may be in use.
void DoneDBPacks();

}  // namespace qz
