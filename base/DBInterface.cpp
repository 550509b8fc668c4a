/*
 * Opens, runs and ends connections and queries on SQLite, ODBC and Firebird, and closes or
 * releases a pool slot by its kind number. SQLite calls go straight to the linked library, while
 * the other two go through shared tables of function pointers, bound under one lock on first use.
 * A connection must be open before a query is opened on it, and the query should be released
 * before the connection is closed. A null or zero handle means that nothing is held, except that
 * an ODBC connection keeps its handles across Close and tracks the link in a flag.
 */
#include "base/DBInterface.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/dynlib/DynLib.h"

namespace qz {

namespace pf = qz::platform;

namespace {

// ---- unixODBC, bound by name --------------------------------------------------------------------
using SQLRETURN = int16_t;
using SQLHANDLE = void*;
// These constants must equal those of the ODBC API, since no ODBC header is included here to check
// them.
constexpr int16_t SQL_HANDLE_ENV = 1;
constexpr int16_t SQL_HANDLE_DBC = 2;
constexpr int16_t SQL_HANDLE_STMT = 3;
constexpr int32_t SQL_ATTR_ODBC_VERSION = 200;
constexpr intptr_t SQL_OV_ODBC3 = 3;
// Passed in place of a length, it says that the text ends at its zero byte.
constexpr int32_t SQL_NTS = -3;
constexpr uint16_t SQL_DRIVER_NOPROMPT = 0;

bool Succeeded(SQLRETURN rc) { return rc == 0 || rc == 1; }  // SQL_SUCCESS, SQL_SUCCESS_WITH_INFO

// The signatures must match the library's own: the cast in Resolve accepts any type, and a wrong
// one would only show as a broken call at run time.
struct TODBCPack {
  SQLRETURN (*AllocHandle)(int16_t, SQLHANDLE, SQLHANDLE*) = nullptr;
  SQLRETURN (*FreeHandle)(int16_t, SQLHANDLE) = nullptr;
  SQLRETURN (*SetEnvAttr)(SQLHANDLE, int32_t, void*, int32_t) = nullptr;
  SQLRETURN (*DriverConnect)(SQLHANDLE, void*, const unsigned char*, int16_t, unsigned char*, int16_t, int16_t*,
                             uint16_t) = nullptr;
  SQLRETURN (*Disconnect)(SQLHANDLE) = nullptr;
  SQLRETURN (*ExecDirect)(SQLHANDLE, const unsigned char*, int32_t) = nullptr;
  SQLRETURN (*Fetch)(SQLHANDLE) = nullptr;
};

// ---- Firebird client, bound by name -----------------------------------------------------------------
using ISC_STATUS = intptr_t;
// Makes isc_dsql_free_statement release the statement itself, not just close its cursor.
constexpr uint16_t DSQL_drop = 2;

struct TFirebirdPack {
  ISC_STATUS (*AttachDatabase)(ISC_STATUS*, int16_t, const char*, uint32_t*, int16_t, const char*) = nullptr;
  ISC_STATUS (*DetachDatabase)(ISC_STATUS*, uint32_t*) = nullptr;
  ISC_STATUS (*AllocateStatement)(ISC_STATUS*, uint32_t*, uint32_t*) = nullptr;
  ISC_STATUS (*FreeStatement)(ISC_STATUS*, uint32_t*, uint16_t) = nullptr;
};

// Bindings are made on first use and kept; a pack is usable when every one
// of its entries was found. The libraries are never unloaded: drivers keep
// process-wide state.
struct TPacks {
  std::mutex Lock;
  bool ODBCBound = false;
  TODBCPack ODBC;
  bool FirebirdBound = false;
  TFirebirdPack Firebird;
};

// Allocated once and never deleted, so the packs and their lock still exist when static objects
// are destroyed at process end and their destructors ask for a pack.
TPacks& Packs() {
  static TPacks* p = new TPacks;
  return *p;
}

// Stores a null result as well, so the pack's bound flag, not a single entry, tells whether the
// pack is usable.
template <typename F>
bool Resolve(pf::HMODULE lib, const char* name, F& entry) {
  entry = reinterpret_cast<F>(pf::GetProcAddress(lib, name));
  return entry != nullptr;
}

// Returns the pack, or null when the library or one of its entries is missing. The chain of &&
// stops at the first missing name and leaves the flag false, so the next call loads the library
// afresh. The pointer is used after the lock is released, which works because the pack lies inside
// the TPacks object that is never freed.
const TODBCPack* ODBC() {
  TPacks& p = Packs();
  std::lock_guard<std::mutex> guard(p.Lock);
  if (!p.ODBCBound) {
    pf::HMODULE lib = pf::LoadLibrary("odbc32.dll");
    if (lib == nullptr) return nullptr;
    TODBCPack& o = p.ODBC;
    p.ODBCBound = Resolve(lib, "SQLAllocHandle", o.AllocHandle) && Resolve(lib, "SQLFreeHandle", o.FreeHandle) &&
                  Resolve(lib, "SQLSetEnvAttr", o.SetEnvAttr) && Resolve(lib, "SQLDriverConnect", o.DriverConnect) &&
                  Resolve(lib, "SQLDisconnect", o.Disconnect) && Resolve(lib, "SQLExecDirect", o.ExecDirect) &&
                  Resolve(lib, "SQLFetch", o.Fetch);
    if (!p.ODBCBound) pf::FreeLibrary(lib);
  }
  return p.ODBCBound ? &p.ODBC : nullptr;
}

// Follows the same steps as ODBC() under the same lock; a failure to bind one pack does not touch
// the other.
const TFirebirdPack* Firebird() {
  TPacks& p = Packs();
  std::lock_guard<std::mutex> guard(p.Lock);
  if (!p.FirebirdBound) {
    pf::HMODULE lib = pf::LoadLibrary("fbclient.dll");
    if (lib == nullptr) return nullptr;
    TFirebirdPack& f = p.Firebird;
    p.FirebirdBound = Resolve(lib, "isc_attach_database", f.AttachDatabase) &&
                      Resolve(lib, "isc_detach_database", f.DetachDatabase) &&
                      Resolve(lib, "isc_dsql_allocate_statement", f.AllocateStatement) &&
                      Resolve(lib, "isc_dsql_free_statement", f.FreeStatement);
    if (!p.FirebirdBound) pf::FreeLibrary(lib);
  }
  return p.FirebirdBound ? &p.Firebird : nullptr;
}

}  // namespace

// The kind picks the class and dynamic_cast confirms it: a record of kind 2 that holds an ODBC
// object yields null and stays open. Kind 1 needs no cast because Close is virtual. The object
// itself stays in the record.
void CloseDBConnection(TDBConnectionRecord& Connection) {
  TDBConnectionObject* object = Connection.Connection.get();
  if (object == nullptr) return;
  switch (Connection.Kind) {
    case kDBKindObject:
      object->Close();
      break;
    case kDBKindSQLite:
      if (auto* c = dynamic_cast<TSQLiteConnection*>(object)) c->Close();
      break;
    case kDBKindFirebird:
      if (auto* c = dynamic_cast<TFirebirdConnection*>(object)) c->Close();
      break;
    case kDBKindODBC:
    case kDBKindODBC2:
      if (auto* c = dynamic_cast<TODBCConnection*>(object)) c->Close();
      break;
    default:
      break;
  }
}

void FreeDBQuery(TDBConnectionRecord& Query) {
  TDBQueryObject* object = Query.Query.get();
  // Kinds 0, 1 and 4 reach the virtual Release through the default branch below, so the range must
  // be checked first; otherwise a kind of 7 would be released too.
  if (object == nullptr || Query.Kind < 0 || Query.Kind > 4) return;
  switch (Query.Kind) {
    case kDBKindSQLite:
      if (auto* q = dynamic_cast<TSQLiteQuery*>(object)) q->Release();
      break;
    case kDBKindFirebird:
      if (auto* q = dynamic_cast<TFirebirdQuery*>(object)) q->Release();
      break;
    default:
      object->Release();
      break;
  }
}

// ---- SQLite ----------------------------------------------------------------------------------

TSQLiteConnection::~TSQLiteConnection() { Close(); }

bool TSQLiteConnection::Open(const std::string& FileName) {
  // Ends an earlier connection first, since its handle would otherwise be overwritten and lost.
  Close();
  if (sqlite3_open_v2(FileName.c_str(), &FHandle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
      SQLITE_OK)
    return true;
  // After a failed open SQLite usually still hands out a handle, which has to be closed; closing a
  // null one does nothing.
  sqlite3_close_v2(FHandle);
  FHandle = nullptr;
  return false;
}

bool TSQLiteConnection::Execute(const std::string& SQL) {
  return FHandle != nullptr && sqlite3_exec(FHandle, SQL.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK, so 0 means that a transaction
// is open.
bool TSQLiteConnection::InTransaction() const { return FHandle != nullptr && sqlite3_get_autocommit(FHandle) == 0; }

void TSQLiteConnection::Close() {
  if (FHandle == nullptr) return;
  // With an unfinalised statement sqlite3_close_v2 only defers the close, and an open transaction
  // would go on holding its locks; the explicit rollback ends it now.
  if (InTransaction()) sqlite3_exec(FHandle, "ROLLBACK;", nullptr, nullptr, nullptr);
  // A statement still prepared on it keeps the connection until finalised.
  sqlite3_close_v2(FHandle);
  FHandle = nullptr;
}

TSQLiteQuery::~TSQLiteQuery() { Release(); }

bool TSQLiteQuery::Open(TSQLiteConnection& Connection, const std::string& SQL) {
  Release();
  if (Connection.Handle() == nullptr) return false;
  // Only the first statement in SQL is compiled. Blank or comment-only text gives SQLITE_OK with a
  // null handle, which counts as a failure here.
  if (sqlite3_prepare_v2(Connection.Handle(), SQL.c_str(), -1, &FHandle, nullptr) == SQLITE_OK && FHandle != nullptr)
    return true;
  Release();
  return false;
}

// The first call moves to the first row. The end of the rows and an error both give False.
bool TSQLiteQuery::Next() { return FHandle != nullptr && sqlite3_step(FHandle) == SQLITE_ROW; }

void TSQLiteQuery::Release() {
  if (FHandle == nullptr) return;
  sqlite3_finalize(FHandle);
  FHandle = nullptr;
}

// ---- ODBC ----------------------------------------------------------------------------------------

TODBCConnection::~TODBCConnection() {
  // The order matters: disconnect, free the connection handle, then the environment. ODBC refuses
  // to free an environment that still has a connection handle.
  Close();
  if (const TODBCPack* odbc = FConnection || FEnvironment ? ODBC() : nullptr) {
    if (FConnection != nullptr) odbc->FreeHandle(SQL_HANDLE_DBC, FConnection);
    if (FEnvironment != nullptr) odbc->FreeHandle(SQL_HANDLE_ENV, FEnvironment);
  }
}

bool TODBCConnection::Connect(const std::string& ConnectionString) {
  Close();
  const TODBCPack* odbc = ODBC();
  if (odbc == nullptr) return false;
  // Both handles outlive Close, so a second Connect on the same object skips the two allocations.
  if (FEnvironment == nullptr) {
    if (!Succeeded(odbc->AllocHandle(SQL_HANDLE_ENV, nullptr, &FEnvironment))) {
      FEnvironment = nullptr;
      return false;
    }
    // The version must be declared before a connection handle is allocated; the driver manager
    // refuses the allocation otherwise.
    odbc->SetEnvAttr(FEnvironment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<void*>(SQL_OV_ODBC3), 0);
  }
  if (FConnection == nullptr && !Succeeded(odbc->AllocHandle(SQL_HANDLE_DBC, FEnvironment, &FConnection))) {
    FConnection = nullptr;
    return false;
  }
  int16_t length = 0;
  // No completed connection string is asked for, and SQL_DRIVER_NOPROMPT makes incomplete data
  // fail instead of opening a dialog.
  FConnected = Succeeded(odbc->DriverConnect(FConnection, nullptr,
                                             reinterpret_cast<const unsigned char*>(ConnectionString.c_str()),
                                             static_cast<int16_t>(SQL_NTS), nullptr, 0, &length,
                                             SQL_DRIVER_NOPROMPT));
  return FConnected;
}

bool TODBCConnection::Execute(const std::string& SQL) {
  // A local statement runs the text and is freed before returning, so rows it may produce are
  // dropped.
  TODBCQuery query;
  const bool ok = query.Open(*this, SQL);
  query.Release();
  return ok;
}

void TODBCConnection::Close() {
  if (!FConnected) return;
  if (const TODBCPack* odbc = ODBC()) odbc->Disconnect(FConnection);
  FConnected = false;
}

TODBCQuery::~TODBCQuery() { Release(); }

// Executes at once, without a separate prepare step. When that fails the new statement is freed
// again, so Next then gives False and Release has nothing to do.
bool TODBCQuery::Open(TODBCConnection& Connection, const std::string& SQL) {
  Release();
  const TODBCPack* odbc = ODBC();
  if (odbc == nullptr || !Connection.Connected()) return false;
  if (!Succeeded(odbc->AllocHandle(SQL_HANDLE_STMT, Connection.Handle(), &FStatement))) {
    FStatement = nullptr;
    return false;
  }
  if (Succeeded(odbc->ExecDirect(FStatement, reinterpret_cast<const unsigned char*>(SQL.c_str()), SQL_NTS)))
    return true;
  Release();
  return false;
}

bool TODBCQuery::Next() {
  const TODBCPack* odbc = FStatement != nullptr ? ODBC() : nullptr;
  // SQL_NO_DATA is neither 0 nor 1, so the end of the rows gives False, just as an error does.
  return odbc != nullptr && Succeeded(odbc->Fetch(FStatement));
}

void TODBCQuery::Release() {
  if (FStatement == nullptr) return;
  if (const TODBCPack* odbc = ODBC()) odbc->FreeHandle(SQL_HANDLE_STMT, FStatement);
  FStatement = nullptr;
}

// ---- Firebird ----------------------------------------------------------------------------------------

TFirebirdConnection::~TFirebirdConnection() { Close(); }

bool TFirebirdConnection::Attach(const std::string& Database, const std::string& User, const std::string& Password) {
  Close();
  const TFirebirdPack* fb = Firebird();
  // The limits follow from the call below: the database length travels as a signed 16-bit number,
  // at most 32767, and each parameter has a single length byte, at most 255.
  if (fb == nullptr || Database.size() > 32767 || User.size() > 255 || Password.size() > 255) return false;
  // The parameter block: version 1, then user name (28) and password (29).
  std::string dpb(1, '\x01');
  dpb += '\x1C';
  // Each entry is a tag, a length byte and the bytes without a closing zero: user "abc" becomes 1C
  // 03 and the three letters.
  dpb += static_cast<char>(User.size());
  dpb += User;
  dpb += '\x1D';
  dpb += static_cast<char>(Password.size());
  dpb += Password;
  // The client writes its error details here, and 20 entries is the size its API defines. Only the
  // return value, 0 for success, decides the outcome.
  ISC_STATUS status[20] = {};
  if (fb->AttachDatabase(status, static_cast<int16_t>(Database.size()), Database.c_str(), &FHandle,
                         static_cast<int16_t>(dpb.size()), dpb.data()) != 0)
    FHandle = 0;
  return FHandle != 0;
}

void TFirebirdConnection::Close() {
  if (FHandle == 0) return;
  ISC_STATUS status[20] = {};
  if (const TFirebirdPack* fb = Firebird()) fb->DetachDatabase(status, &FHandle);
  // Cleared even when the detach fails or the pack is missing, so Attached turns False and a
  // second Close does nothing.
  FHandle = 0;
}

TFirebirdQuery::~TFirebirdQuery() { Release(); }

bool TFirebirdQuery::Open(TFirebirdConnection& Connection) {
  Release();
  const TFirebirdPack* fb = Firebird();
  if (fb == nullptr || !Connection.Attached()) return false;
  ISC_STATUS status[20] = {};
  // The connection's handle goes in by address, as the API demands. This only allocates a
  // statement; no SQL is prepared or run.
  if (fb->AllocateStatement(status, Connection.HandleRef(), &FHandle) != 0) FHandle = 0;
  return FHandle != 0;
}

void TFirebirdQuery::Release() {
  if (FHandle == 0) return;
  ISC_STATUS status[20] = {};
  if (const TFirebirdPack* fb = Firebird()) fb->FreeStatement(status, &FHandle, DSQL_drop);
  FHandle = 0;
}

// Clears the flags and pointers but does not unload the libraries. An object that still held a
// handle would bind its pack again on its next call.
void DoneDBPacks() {
  TPacks& p = Packs();
  std::lock_guard<std::mutex> guard(p.Lock);
  p.ODBCBound = false;
  p.ODBC = {};
  p.FirebirdBound = false;
  p.Firebird = {};
}

}  // namespace qz
