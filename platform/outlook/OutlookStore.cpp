/*
 * Keeps a personal folders store in one SQLite database: a tree of folders, the items in them, and
 * six tables of rows that belong to an item. StoreFile::Open creates or checks the database, and
 * every other method works on that connection through Stmt, which borrows prepared statements from
 * a shared cache. Folders and items draw their numbers from one counter in the meta table, and
 * those numbers form the entry IDs. SaveItem writes a record, LoadItem and ForEachItem read it
 * back through kChildRows, and StoredForm computes the same result without the database. Methods
 * that change several rows run in a transaction.
 */
#include "platform/outlook/OutlookStore.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"
#include "platform/win/KnownFolders.h"

namespace qz::platform::outlook {

// Orders names with ASCII letters folded to lower case and other bytes by unsigned value, so
// "Body" and "BODY" are equivalent keys. Folding down rather than up matters for the order: '_'
// (95) sorts before 'b' (98), though it would come after 'B' (66). When one name is a prefix of
// the other, the shorter comes first.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

namespace {

// Value kinds in the props table and in encoded maps.
enum StoredKind { kText = 0, kInt = 1, kBool = 2, kDate = 3, kDouble = 4, kBytes = 5 };

// The result is written to the file, in the props table and in encoded maps, so the numbers of
// StoredKind must stay as they are. A type not listed, an empty Variant among them, is stored as
// text.
StoredKind KindOf(const Variant& v) {
  switch (v.Type()) {
    case VT_I4:
    case VT_I8: return kInt;
    case VT_BOOL: return kBool;
    case VT_DATE: return kDate;
    case VT_R8: return kDouble;
    case VT_ARRAY | VT_UI1: return kBytes;
    default: return kText;
  }
}

// The numeric kinds take their value from num and ignore text; text and bytes do the reverse. A
// kind number not known here is returned as text rather than refused.
Variant FromStored(int kind, double num, const std::string& text) {
  switch (kind) {
    case kInt: return Variant(static_cast<int>(num));
    case kBool: return Variant(num != 0);
    case kDate: return Variant::Date(num);
    case kDouble: return Variant(num);
    case kBytes: return Variant::Bytes(text);
    default: return Variant(text);
  }
}

[[noreturn]] void Fail(HRESULT hr, const std::string& text) { throw ComError(hr, text); }

// Prepared statements kept per connection and SQL text: the store runs the
// same few statements for every item, and preparing one costs more than
// running it. A kept statement is lent to one Stmt at a time (a nested use
// of the same text prepares its own); FinalizeKept ends a connection's.
struct KeptStmt {
  // Null from the moment the map entry is made until the first prepare has succeeded.
  sqlite3_stmt* Stmt = nullptr;
  // Set while a Stmt is using the statement. A second user would otherwise reset the first one's
  // cursor and replace its bindings.
  bool Lent = false;
};
// Guards the map and the Lent flags. Preparing, stepping and resetting happen outside it, so a
// slow query on one connection does not hold up another.
std::mutex gKeptMutex;
// The connection comes first in the key, so the entries of one connection lie side by side.
// std::map does not move its nodes, so a Stmt can hold a pointer to its entry while others are
// added.
std::map<std::pair<sqlite3*, std::string>, KeptStmt> gKept;

// Starts at the connection's first entry and stops at the first key of another connection. It must
// run before the connection closes: a later one may get the same address and would then find
// statements that belong to the old one. No Stmt of this connection may be alive, since its
// destructor writes to the entry.
void FinalizeKept(sqlite3* db) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  for (auto it = gKept.lower_bound({db, std::string()}); it != gKept.end() && it->first.first == db;) {
    sqlite3_finalize(it->second.Stmt);
    it = gKept.erase(it);
  }
}

// One use of a prepared statement, from construction to the end of the scope. It either borrows a
// kept statement, prepares one and leaves it in the cache, or owns a private one, and FKept tells
// the destructor which. Parameters count from 1 and columns from 0, as in SQLite.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : FDb(db) {
    {
      std::lock_guard<std::mutex> lock(gKeptMutex);
      // operator[] makes an empty entry for a text not seen before. If the entry has a statement
      // that is already lent, neither branch applies: FKept stays null and the one prepared below
      // is private to this object.
      KeptStmt& k = gKept[{db, sql}];
      if (k.Stmt && !k.Lent) {
        k.Lent = true;
        FKept = &k;
        FStmt = k.Stmt;
        return;
      }
      if (!k.Stmt) FKept = &k;  // prepared below and kept
    }
    if (sqlite3_prepare_v2(db, sql, -1, &FStmt, nullptr) != SQLITE_OK) {
      // A constructor that throws gets no destructor call, so cleaning up is done here. The entry
      // is removed as well, which leaves nothing in the cache without a statement.
      sqlite3_finalize(FStmt);
      FStmt = nullptr;
      if (FKept) {
        std::lock_guard<std::mutex> lock(gKeptMutex);
        gKept.erase({db, sql});
      }
      Fail(MAPI_E_CORRUPT_STORE, std::string("The store cannot be read: ") + sqlite3_errmsg(db));
    }
    if (FKept) {
      std::lock_guard<std::mutex> lock(gKeptMutex);
      FKept->Stmt = FStmt;
      FKept->Lent = true;
    }
  }
  // A private statement is finalised. A borrowed one is reset and cleared before Lent goes back to
  // false, so the next borrower finds no open cursor and no old values. Clearing also drops the
  // pointers that BindKept left in it.
  ~Stmt() {
    if (!FKept) {
      sqlite3_finalize(FStmt);
      return;
    }
    // Reset ends the statement's read of the file, as finalising did.
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
    std::lock_guard<std::mutex> lock(gKeptMutex);
    FKept->Lent = false;
  }
  // A copy would give back or finalise the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(FStmt, i, v);
    return *this;
  }
  Stmt& Bind(int i, double v) {
    sqlite3_bind_double(FStmt, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the result of
    // WideToUtf8 can be passed. The explicit length keeps zero bytes inside the text.
    sqlite3_bind_text(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Stores the bytes as a blob rather than as text. std::string::data() is not null even for an
  // empty string, so empty data becomes a blob of length zero and not NULL, which the NOT NULL
  // columns would refuse.
  Stmt& BindBlob(int i, const std::string& v) {
    sqlite3_bind_blob(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Binds without a copy: `v` must stay unchanged until the statement has run.
  Stmt& BindKept(int i, const std::string& v, bool blob = false) {
    if (blob)
      sqlite3_bind_blob(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    else
      sqlite3_bind_text(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // True while there is a row.
  bool Step() {
    // Any result other than a row or the end raises an error, including a lock still held by
    // someone else when the busy timeout runs out.
    int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail(MAPI_E_CALL_FAILED, std::string("The store cannot be written: ") + sqlite3_errmsg(FDb));
    return false;
  }
  // The reset lets the same Stmt be bound and run again, as the loops in SaveItem do; SQLite
  // refuses new bindings on a statement that was stepped and not reset. Values already bound
  // survive the reset until they are replaced.
  void Run() {
    Step();
    sqlite3_reset(FStmt);
  }
  int64_t Int(int col) { return sqlite3_column_int64(FStmt, col); }
  double Real(int col) { return sqlite3_column_double(FStmt, col); }
  // Reads text and blob columns alike as raw bytes. The pointer is asked for before the length, so
  // the length belongs to that form of the value. The bytes are copied because SQLite's pointer
  // ends with the next step or reset. NULL gives an empty string.
  std::string Text(int col) {
    const void* p = sqlite3_column_blob(FStmt, col);
    int n = sqlite3_column_bytes(FStmt, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
  KeptStmt* FKept = nullptr;  // the kept entry it was lent from
};

// Every statement says IF NOT EXISTS, so Open can run the whole text on an existing store. The
// value column of props has no declared type and keeps numbers, text and blobs as they were bound.
// No table declares a foreign key, so rows that belong to an item have to be deleted or renumbered
// by hand.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(number INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " default_item_type INTEGER NOT NULL, role INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS items(number INTEGER PRIMARY KEY, folder INTEGER NOT NULL, class INTEGER NOT NULL,"
    " message_class TEXT NOT NULL, creation_time REAL NOT NULL, modification_time REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS items_folder ON items(folder, number);"
    "CREATE TABLE IF NOT EXISTS props(item INTEGER NOT NULL, name TEXT NOT NULL, kind INTEGER NOT NULL, value,"
    " PRIMARY KEY(item, name));"
    "CREATE TABLE IF NOT EXISTS recipients(item INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
    " address TEXT NOT NULL, type INTEGER NOT NULL, response INTEGER NOT NULL, resolved INTEGER NOT NULL,"
    " PRIMARY KEY(item, position));"
    "CREATE TABLE IF NOT EXISTS attachments(item INTEGER NOT NULL, position INTEGER NOT NULL, type INTEGER NOT NULL,"
    " file_name TEXT NOT NULL, display_name TEXT NOT NULL, path_name TEXT NOT NULL, data BLOB NOT NULL,"
    " rendering_position INTEGER NOT NULL, embedded_class INTEGER NOT NULL, embedded_message_class TEXT NOT NULL,"
    " embedded_entry_id TEXT NOT NULL, embedded_props BLOB NOT NULL, PRIMARY KEY(item, position));"
    "CREATE TABLE IF NOT EXISTS recurrence(item INTEGER PRIMARY KEY, type INTEGER NOT NULL, interval INTEGER NOT NULL,"
    " day_of_week_mask INTEGER NOT NULL, day_of_month INTEGER NOT NULL, month_of_year INTEGER NOT NULL,"
    " instance INTEGER NOT NULL, start_date INTEGER NOT NULL, end_kind INTEGER NOT NULL, end_date INTEGER NOT NULL,"
    " occurrences INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS exceptions(item INTEGER NOT NULL, original_date REAL NOT NULL, deleted INTEGER NOT NULL,"
    " props BLOB NOT NULL, PRIMARY KEY(item, original_date));"
    "CREATE TABLE IF NOT EXISTS members(item INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
    " address TEXT NOT NULL, address_type TEXT NOT NULL, PRIMARY KEY(item, position));";

// A new store's UID: random, except while QZ_NOW freezes the clock so that
// runs repeat to the byte; the UID then follows from QZ_NOW and the file's
// path below QZ_ROOT, so the stores of one profile still differ.
std::string NewUid(const std::string& path) {
  const char* frozen = std::getenv("QZ_NOW");
  std::string uid;
  char buf[3];
  // An in-memory store has no path to tell it from another one, so it takes the random branch even
  // when the clock is frozen.
  if (frozen && *frozen && path != ":memory:") {
    const std::string root = QZRoot() + "/";
    // A path below the root is cut to its relative part, so moving the root does not change the
    // UID. With a root of /r, the file /r/a/b.pst contributes "a/b.pst"; a path elsewhere is used
    // whole.
    std::string key = std::string(frozen) + "\n" + (path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path);
    // One pass gives 64 bits, or 16 hex digits. Two passes over the same key with different start
    // values give the 32 digits that Open requires.
    for (uint64_t seed : {0xCBF29CE484222325ull, 0x84222325CBF29CE4ull}) {
      uint64_t h = seed;  // FNV-1a
      for (unsigned char c : key) h = (h ^ c) * 0x100000001B3ull;
      for (int i = 0; i < 8; ++i) {
        // Takes the highest byte first: the shift is 56 for i = 0 and 0 for i = 7. The digits are
        // upper case because ParseEntryID and IsStoreID raise their input to upper case before
        // comparing.
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>((h >> (56 - 8 * i)) & 0xFF));
        uid += buf;
      }
    }
    return uid;
  }
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(rd() & 0xFF));
    uid += buf;
  }
  return uid;
}

// Also true for an empty string, so callers check the length as well. The cast is needed because
// isxdigit is undefined for negative char values.
bool IsHex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Writes "Body" as "4:Body". Since the length comes first, the content may itself hold colons,
// digits or zero bytes without any escaping.
void PutLength(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Reads what PutLength wrote. For "4:Body" at pos 0 the colon is at 1, n becomes 4, s becomes
// "Body" and pos moves to 6. On failure pos and s are left as they were.
bool GetLength(const std::string& in, size_t& pos, std::string& s) {
  size_t colon = in.find(':', pos);
  if (colon == std::string::npos || colon == pos) return false;
  size_t n = 0;
  for (size_t i = pos; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    n = n * 10 + static_cast<size_t>(in[i] - '0');
    // No valid length exceeds the input. Testing after every digit also keeps n small enough that
    // the next multiplication cannot overflow.
    if (n > in.size()) return false;
  }
  if (colon + 1 + n > in.size()) return false;
  s = in.substr(colon + 1, n);
  pos = colon + 1 + n;
  return true;
}

std::string NumberText(double v) {
  char buf[40];
  // Seventeen significant digits are enough for strtod to give back exactly the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

// Each property becomes a kind digit, the name and the value, the last two with their lengths.
// Subject = "Hi" gives "07:Subject2:Hi", and an int Importance of 1 gives "110:Importance1:1":
// kind 1, then a name of 10 bytes, then a value of 1 byte.
std::string EncodeProps(const PropMap& props) {
  std::string out;
  for (const auto& [name, value] : props) {
    StoredKind k = KindOf(value);
    out += static_cast<char>('0' + k);
    PutLength(out, name);
    if (k == kText)
      PutLength(out, value.ToUTF8());
    else if (k == kBytes)
      PutLength(out, value.ToBytes());
    else
      PutLength(out, NumberText(value.ToDouble()));
  }
  return out;
}

// Reverses EncodeProps. Damaged input raises no error: reading stops at the first entry that does
// not parse, and the properties before it are kept.
PropMap DecodeProps(const std::string& text) {
  PropMap props;
  size_t pos = 0;
  while (pos < text.size()) {
    int kind = text[pos++] - '0';
    std::string name, value;
    // The name has to be read before the value, because each GetLength call moves pos on to the
    // next field; || guarantees that order.
    if (kind < kText || kind > kBytes || !GetLength(text, pos, name) || !GetLength(text, pos, value)) break;
    double num = (kind == kText || kind == kBytes) ? 0 : std::strtod(value.c_str(), nullptr);
    props[name] = FromStored(kind, num, value);
  }
  return props;
}

// ---- StoreFile ---------------------------------------------------------------------------------
std::unique_ptr<StoreFile> StoreFile::Open(const std::string& path, bool create, const std::u16string& topName) {
  const bool memory = path == ":memory:";
  if (!memory) {
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    // Without create, a missing file is reported here as not found, before SQLite could turn it
    // into a general failure to open.
    if (!exists && !create) Fail(MAPI_E_NOT_FOUND, "The file " + path + " could not be found.");
    if (exists && !S_ISREG(st.st_mode)) Fail(MAPI_E_CORRUPT_STORE, path + " is not a personal folders file.");
  }
  std::unique_ptr<StoreFile> s(new StoreFile);
  s->FPath = path;
  // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so two threads must not
  // use one StoreFile at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &s->FDb, flags, nullptr) != SQLITE_OK)
    Fail(MAPI_E_NO_ACCESS, "The file " + path + " cannot be opened.");
  // Another process holding the lock is waited for up to five seconds before a statement fails.
  sqlite3_busy_timeout(s->FDb, 5000);
  try {
    // A file that is not a database fails here.
    s->Exec("PRAGMA foreign_keys=OFF");
    // Opening alone does not read the file; this query does. The Stmt ends with the try block, so
    // no cursor is open when the journal mode changes.
    Stmt check(s->FDb, "SELECT count(*) FROM sqlite_master");
    check.Step();
  } catch (const ComError&) {
    Fail(MAPI_E_CORRUPT_STORE, path + " is not a personal folders file.");
  }
  if (!memory) {
    // A write-ahead log, appended to and not flushed per item: every
    // committed item survives a killed process (the log is replayed on the
    // next open), as Outlook's own store keeps its writes; only a crash of
    // the machine may lose the last ones. A rollback journal flushed twice
    // per item cost more than the item's own statements.
    try {
      // This has to come before Begin, because SQLite does not switch to WAL inside a transaction.
      // An in-memory database has no file to log for and skips the step.
      s->Exec("PRAGMA journal_mode=WAL");
      s->Exec("PRAGMA synchronous=NORMAL");
    } catch (const ComError&) {
      Fail(MAPI_E_NO_ACCESS, "The file " + path + " cannot be opened.");
    }
  }
  // Taking the write lock before looking for the UID means that, of two processes opening a new
  // file, the second waits and then finds the store already set up.
  s->Begin();
  try {
    s->Exec(kSchema);
    s->FUid = s->Meta("uid");
    // A missing UID marks a store that has not been set up yet. If anything below fails, the
    // rollback removes the tables too, so the next open starts afresh.
    if (s->FUid.empty()) {
      s->FUid = NewUid(path);
      s->SetMeta("uid", s->FUid);
      // The counter must be there before the folders are added. The root takes number 1, the top
      // folder takes 2, and next_number ends at 3.
      s->SetMeta("next_number", "1");
      s->SetMeta("last_time", "0");
      s->FRoot = s->AddFolder(0, u"Root - Mailbox", 0, kRoleRoot);
      s->FTop = s->AddFolder(s->FRoot, topName, 0, kRoleIpmSubtree);
    }
    s->Commit();
  } catch (...) {
    s->Rollback();
    throw;
  }
  // An SQLite file of some other program can get this far, so the UID is checked for form and the
  // two basic folders are looked up. In an existing store this lookup is also what first fills
  // FRoot and FTop.
  if (s->FUid.size() != 32 || !IsHex(s->FUid)) Fail(MAPI_E_CORRUPT_STORE, path + " is not a personal folders file.");
  s->FRoot = s->FolderByRole(kRoleRoot);
  s->FTop = s->FolderByRole(kRoleIpmSubtree);
  if (!s->FRoot || !s->FTop) Fail(MAPI_E_CORRUPT_STORE, path + " is not a personal folders file.");
  return s;
}

// Kept statements go first: sqlite3_close_v2 would otherwise leave the connection half alive until
// the last of them is finalised. FDb is null if Open failed before reaching SQLite.
StoreFile::~StoreFile() {
  if (!FDb) return;
  FinalizeKept(FDb);
  sqlite3_close_v2(FDb);
}

// Takes several statements separated by semicolons and discards any rows. The message is copied
// before sqlite3_free releases it, since Fail does not return.
void StoreFile::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : "error";
    sqlite3_free(err);
    Fail(MAPI_E_CALL_FAILED, "The store cannot be written: " + text);
  }
}

// IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and not
// halfway through the work.
void StoreFile::Begin() { Exec("BEGIN IMMEDIATE"); }
void StoreFile::Commit() { Exec("COMMIT"); }
// The result is ignored on purpose of its callers: they are handling an exception that a second
// one would replace, and SQLite may already have rolled back by itself.
void StoreFile::Rollback() { sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr); }

// Autocommit is 0 while a transaction is open; the work then joins it, write has no effect, and an
// exception travels on to whoever opened it. Otherwise this call begins, commits or rolls back.
// The plain BEGIN for reading takes no write lock.
void StoreFile::InTransaction(bool write, const std::function<void()>& work) {
  if (sqlite3_get_autocommit(FDb) == 0) {
    work();
    return;
  }
  if (write)
    Begin();
  else
    Exec("BEGIN");
  try {
    work();
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

// A missing key and an empty value look the same to the caller; Open relies on that to recognise a
// new store.
std::string StoreFile::Meta(const std::string& key) {
  Stmt q(FDb, "SELECT value FROM meta WHERE key=?");
  q.Bind(1, key);
  return q.Step() ? q.Text(0) : std::string();
}

void StoreFile::SetMeta(const std::string& key, const std::string& value) {
  Stmt q(FDb, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
  q.Bind(1, key).Bind(2, value).Run();
}

// Reads and then writes the counter, so it must run inside a transaction; AddFolder, SaveItem and
// MoveItem see to that. If the transaction is rolled back, the number returns to the pool. Folders
// and items share the counter, so one number cannot mean both.
uint32_t StoreFile::NextNumber() {
  uint32_t n = static_cast<uint32_t>(std::strtoul(Meta("next_number").c_str(), nullptr, 10));
  // Zero means "no number" throughout the store, so a missing or unreadable counter starts at 1.
  if (n == 0) n = 1;
  // The highest value is not handed out, because the n + 1 stored below would wrap round to 0.
  if (n == 0xFFFFFFFFu) Fail(MAPI_E_CALL_FAILED, "The store has no entry numbers left.");
  SetMeta("next_number", std::to_string(n + 1));
  return n;
}

std::string StoreFile::StoreID() const { return "00000000" + FUid; }

// Appends eight hex digits to the 40 of the store ID. Number 26 ends in "0000001A", and the whole
// ID is 48 digits long.
std::string StoreFile::EntryIDOf(uint32_t number) const {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", number);
  return StoreID() + buf;
}

// Accepts either letter case, but only an ID of this store. A true result says that the form is
// right, not that the folder or item still exists. For number 0 the output is written and the
// result is false.
bool StoreFile::ParseEntryID(const std::string& entryId, uint32_t& number) const {
  if (entryId.size() != 48 || !IsHex(entryId)) return false;
  std::string up = UpperCase(entryId);
  if (up.compare(0, 40, StoreID()) != 0) return false;
  number = static_cast<uint32_t>(std::strtoul(up.substr(40).c_str(), nullptr, 16));
  return number != 0;
}

bool StoreFile::IsStoreID(const std::string& storeId) const { return UpperCase(storeId) == StoreID(); }

// If several folders had the role, the oldest number would be taken. No match gives 0, which Open
// treats as a damaged store.
uint32_t StoreFile::FolderByRole(int role) {
  Stmt q(FDb, "SELECT number FROM folders WHERE role=? ORDER BY number LIMIT 1");
  q.Bind(1, static_cast<int64_t>(role));
  return q.Step() ? static_cast<uint32_t>(q.Int(0)) : 0;
}

std::optional<FolderRecord> StoreFile::Folder(uint32_t number) {
  Stmt q(FDb, "SELECT number, parent, name, default_item_type, role FROM folders WHERE number=?");
  q.Bind(1, static_cast<int64_t>(number));
  if (!q.Step()) return std::nullopt;
  FolderRecord f;
  f.Number = static_cast<uint32_t>(q.Int(0));
  f.Parent = static_cast<uint32_t>(q.Int(1));
  f.Name = Utf8ToWide(q.Text(2));
  f.DefaultItemType = static_cast<int>(q.Int(3));
  f.Role = static_cast<int>(q.Int(4));
  return f;
}

// Returns the folders in number order, which is the order they were added in. The list is complete
// before the statement is given back, so a caller may delete folders while walking it.
std::vector<FolderRecord> StoreFile::Children(uint32_t parent) {
  Stmt q(FDb, "SELECT number, parent, name, default_item_type, role FROM folders WHERE parent=? ORDER BY number");
  q.Bind(1, static_cast<int64_t>(parent));
  std::vector<FolderRecord> r;
  while (q.Step()) {
    FolderRecord f;
    f.Number = static_cast<uint32_t>(q.Int(0));
    f.Parent = static_cast<uint32_t>(q.Int(1));
    f.Name = Utf8ToWide(q.Text(2));
    f.DefaultItemType = static_cast<int>(q.Int(3));
    f.Role = static_cast<int>(q.Int(4));
    r.push_back(std::move(f));
  }
  return r;
}

// outer is true when no transaction was open, and this call then begins and ends its own. During
// Open it joins the running one, so the first folders appear together with the schema or not at
// all.
uint32_t StoreFile::AddFolder(uint32_t parent, const std::u16string& name, int defaultItemType, int role) {
  const bool outer = sqlite3_get_autocommit(FDb) != 0;
  if (outer) Begin();
  try {
    uint32_t n = NextNumber();
    Stmt q(FDb, "INSERT INTO folders(number, parent, name, default_item_type, role) VALUES(?, ?, ?, ?, ?)");
    q.Bind(1, static_cast<int64_t>(n))
        .Bind(2, static_cast<int64_t>(parent))
        .Bind(3, WideToUtf8(name))
        .Bind(4, static_cast<int64_t>(defaultItemType))
        .Bind(5, static_cast<int64_t>(role))
        .Run();
    if (outer) Commit();
    return n;
  } catch (...) {
    if (outer) Rollback();
    throw;
  }
}

void StoreFile::RenameFolder(uint32_t number, const std::u16string& name) {
  Stmt q(FDb, "UPDATE folders SET name=? WHERE number=?");
  q.Bind(1, WideToUtf8(name)).Bind(2, static_cast<int64_t>(number)).Run();
}

// Only the parent link changes. The folder keeps its number, so its entry ID stays valid, and its
// subfolders and items come along because they refer to that number.
void StoreFile::MoveFolder(uint32_t number, uint32_t newParent) {
  Stmt q(FDb, "UPDATE folders SET parent=? WHERE number=?");
  q.Bind(1, static_cast<int64_t>(newParent)).Bind(2, static_cast<int64_t>(number)).Run();
}

// Climbs the parent links from number until it meets ancestor; a folder counts as inside itself.
// With 5 in 2 and 2 in 1, IsInside(5, 1) visits 5, 2 and 1 and returns true. The root's parent of
// 0 ends the climb, and the depth limit ends it if the links form a circle.
bool StoreFile::IsInside(uint32_t number, uint32_t ancestor) {
  for (int depth = 0; number != 0 && depth < 10000; ++depth) {
    if (number == ancestor) return true;
    auto f = Folder(number);
    if (!f) return false;
    number = f->Parent;
  }
  return false;
}

// Begins its own transaction, so it must not be called inside one. Begin stands before the try: if
// it fails, no rollback touches a transaction that somebody else has open.
void StoreFile::DeleteFolderTree(uint32_t number) {
  Begin();
  try {
    std::vector<uint32_t> todo{number};
    // Walks the tree with a list instead of recursion. The children are noted before their
    // parent's row goes, since the parent number is the only way to find them. DeleteItem joins
    // the open transaction.
    while (!todo.empty()) {
      uint32_t f = todo.back();
      todo.pop_back();
      for (const FolderRecord& c : Children(f)) todo.push_back(c.Number);
      for (uint32_t item : ItemsIn(f)) DeleteItem(item);
      Stmt q(FDb, "DELETE FROM folders WHERE number=?");
      q.Bind(1, static_cast<int64_t>(f)).Run();
    }
    Commit();
  } catch (...) {
    Rollback();
    throw;
  }
}

// The numbers are collected first, so callers can delete or move the items without disturbing an
// open cursor.
std::vector<uint32_t> StoreFile::ItemsIn(uint32_t folder) {
  Stmt q(FDb, "SELECT number FROM items WHERE folder=? ORDER BY number");
  q.Bind(1, static_cast<int64_t>(folder));
  std::vector<uint32_t> r;
  while (q.Step()) r.push_back(static_cast<uint32_t>(q.Int(0)));
  return r;
}

size_t StoreFile::ItemCount(uint32_t folder) {
  Stmt q(FDb, "SELECT count(*) FROM items WHERE folder=?");
  q.Bind(1, static_cast<int64_t>(folder));
  q.Step();
  return static_cast<size_t>(q.Int(0));
}

bool StoreFile::LoadItem(uint32_t number, ItemRecord& out) {
  // Seven statements: one lock of the file for all of them.
  bool found = false;
  // The shared read transaction also gives one consistent state: a save by another connection
  // cannot fall between the item's row and its properties.
  InTransaction(false, [&] { found = ReadItem(number, out); });
  return found;
}

namespace {
// An item's rows in the tables beside `items`: the columns read, their order
// within one item, and how a row (its first column at `c`) goes into the
// record. ReadItem reads them for one item, ForEachItem for a whole folder.
using RowReader = void (*)(Stmt& q, int c, ItemRecord& out);
struct ChildRows {
  const char* Table;
  const char* Columns;
  const char* Order;
  RowReader Read;
};

void ReadProp(Stmt& q, int c, ItemRecord& out) {
  // A number is read as a number only: asking for its text makes SQLite
  // format it first.
  const int kind = static_cast<int>(q.Int(c + 1));
  // A kind number outside the known ones takes the text path, in line with the default case of
  // FromStored.
  const bool number = kind == kInt || kind == kBool || kind == kDate || kind == kDouble;
  out.Props[q.Text(c)] = number ? FromStored(kind, q.Real(c + 2), std::string()) : FromStored(kind, 0, q.Text(c + 2));
}
void ReadRecipient(Stmt& q, int c, ItemRecord& out) {
  RecipientRecord r;
  r.Name = Utf8ToWide(q.Text(c));
  r.Address = Utf8ToWide(q.Text(c + 1));
  r.Type = static_cast<int>(q.Int(c + 2));
  r.MeetingResponseStatus = static_cast<int>(q.Int(c + 3));
  r.Resolved = q.Int(c + 4) != 0;
  out.Recipients.push_back(std::move(r));
}
void ReadAttachment(Stmt& q, int c, ItemRecord& out) {
  AttachmentRecord a;
  a.Type = static_cast<int>(q.Int(c));
  a.FileName = Utf8ToWide(q.Text(c + 1));
  a.DisplayName = Utf8ToWide(q.Text(c + 2));
  a.PathName = Utf8ToWide(q.Text(c + 3));
  a.Data = q.Text(c + 4);
  a.Position = static_cast<int>(q.Int(c + 5));
  a.EmbeddedClass = static_cast<int>(q.Int(c + 6));
  a.EmbeddedMessageClass = q.Text(c + 7);
  a.EmbeddedEntryID = q.Text(c + 8);
  a.EmbeddedProps = DecodeProps(q.Text(c + 9));
  out.Attachments.push_back(std::move(a));
}
void ReadRecurrence(Stmt& q, int c, ItemRecord& out) {
  // The row's existence is the flag itself; the table has no column for it. An item without a row
  // keeps the Recurring value of a fresh ItemRecord.
  out.Recurring = true;
  RecurrenceRule& r = out.Rule;
  r.RecurrenceType = static_cast<int>(q.Int(c));
  r.Interval = static_cast<int>(q.Int(c + 1));
  r.DayOfWeekMask = static_cast<int>(q.Int(c + 2));
  r.DayOfMonth = static_cast<int>(q.Int(c + 3));
  r.MonthOfYear = static_cast<int>(q.Int(c + 4));
  r.Instance = static_cast<int>(q.Int(c + 5));
  r.PatternStartDate = static_cast<int32_t>(q.Int(c + 6));
  r.End = static_cast<RecurrenceEnd>(q.Int(c + 7));
  r.PatternEndDate = static_cast<int32_t>(q.Int(c + 8));
  r.Occurrences = static_cast<int>(q.Int(c + 9));
}
void ReadException(Stmt& q, int c, ItemRecord& out) {
  ExceptionRecord e;
  e.OriginalDate = q.Real(c);
  e.Deleted = q.Int(c + 1) != 0;
  e.Props = DecodeProps(q.Text(c + 2));
  out.Exceptions.push_back(std::move(e));
}
void ReadMember(Stmt& q, int c, ItemRecord& out) {
  out.Members.push_back(MemberRecord{Utf8ToWide(q.Text(c)), Utf8ToWide(q.Text(c + 1)), Utf8ToWide(q.Text(c + 2))});
}

// The columns of each entry must stand in the order its reader expects. props has to stay first,
// because ForEachItem uses entry 0 when only some properties are asked for. A further table also
// needs its line in DeleteChildRows and MoveItem, and a part in SaveItem and StoredForm.
const ChildRows kChildRows[] = {
    {"props", "name, kind, value", "name", ReadProp},
    {"recipients", "name, address, type, response, resolved", "position", ReadRecipient},
    {"attachments",
     "type, file_name, display_name, path_name, data, rendering_position, embedded_class, embedded_message_class,"
     " embedded_entry_id, embedded_props",
     "position", ReadAttachment},
    {"recurrence",
     "type, interval, day_of_week_mask, day_of_month, month_of_year, instance, start_date, end_kind, end_date,"
     " occurrences",
     "item", ReadRecurrence},
    {"exceptions", "original_date, deleted, props", "original_date", ReadException},
    {"members", "name, address, address_type", "position", ReadMember},
};
constexpr size_t kChildTables = sizeof kChildRows / sizeof kChildRows[0];

// The statements of each child table: for one item, and for every item of
// a folder in item order (made once; kept statements are found by text).
struct ChildSql {
  std::string One[kChildTables], Folder[kChildTables];
};
const ChildSql& ChildQueries() {
  static const ChildSql* sql = [] {
    auto* q = new ChildSql;  // never destroyed
    for (size_t i = 0; i < kChildTables; ++i) {
      const ChildRows& t = kChildRows[i];
      // For props this gives "SELECT name, kind, value FROM props WHERE item=? ORDER BY name". The
      // folder form below puts the item number in front, which is why its rows are read with c = 1
      // instead of 0.
      q->One[i] = std::string("SELECT ") + t.Columns + " FROM " + t.Table + " WHERE item=? ORDER BY " + t.Order;
      q->Folder[i] = std::string("SELECT item, ") + t.Columns + " FROM " + t.Table +
                     " WHERE item IN (SELECT number FROM items WHERE folder=?) ORDER BY item, " + t.Order;
    }
    return q;
  }();
  return *sql;
}
}  // namespace

// Opens no transaction itself; LoadItem wraps it in one.
bool StoreFile::ReadItem(uint32_t number, ItemRecord& out) {
  const int64_t n = number;
  {
    Stmt q(FDb, "SELECT folder, class, message_class, creation_time, modification_time FROM items WHERE number=?");
    q.Bind(1, n);
    if (!q.Step()) return false;
    // The readers append to the lists of the record, so it has to be emptied first. This comes
    // after the test for a row, so an unknown number leaves the caller's record untouched.
    out = ItemRecord();
    out.Number = number;
    out.Folder = static_cast<uint32_t>(q.Int(0));
    out.Class = static_cast<int>(q.Int(1));
    out.MessageClass = q.Text(2);
    out.CreationTime = q.Real(3);
    out.LastModificationTime = q.Real(4);
  }
  for (size_t i = 0; i < kChildTables; ++i) {
    Stmt q(FDb, ChildQueries().One[i].c_str());
    q.Bind(1, n);
    while (q.Step()) kChildRows[i].Read(q, 0, out);
  }
  return true;
}

// Calls f once for each item of the folder, in number order, while the cursors are still open. The
// record lives for that one call, and f may move its contents out. With onlyProps, just the named
// properties are filled in and the recipients, attachments and other lists stay empty.
void StoreFile::ForEachItem(uint32_t folder, const std::function<void(ItemRecord&)>& f,
                            const std::vector<std::string>* onlyProps) {
  // One read transaction, and one statement per table for the whole folder
  // (walked side by side in item order) rather than seven per item.
  InTransaction(false, [&] {
    Stmt items(FDb,
               "SELECT number, class, message_class, creation_time, modification_time FROM items WHERE folder=?"
               " ORDER BY number");
    items.Bind(1, static_cast<int64_t>(folder));
    std::string onlySql, low, high;
    // An empty list of names has no lowest or highest one, so the range is left out. The IN list
    // is then empty and matches nothing, and f still gets every item, without properties.
    const bool bounded = onlyProps && !onlyProps->empty();
    if (onlyProps) {
      // The properties asked for, in the order the full read gives them.
      // Every letter-case form of a name lies, byte by byte, between its
      // upper-case and its lower-case form: that range of the (item, name)
      // key is all that is read of an item, rather than all its rows.
      onlySql = "SELECT item, name, kind, value FROM props WHERE item IN (SELECT number FROM items WHERE folder=?)";
      if (bounded) onlySql += " AND name BETWEEN ? AND ?";
      onlySql += " AND name COLLATE NOCASE IN (";
      for (size_t i = 0; i < onlyProps->size(); ++i) onlySql += i ? ", ?" : "?";
      onlySql += ") ORDER BY item, name";
      for (size_t i = 0; i < onlyProps->size(); ++i) {
        std::string up = (*onlyProps)[i], down = up;
        for (char& c : up)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        for (char& c : down)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // Keeps the lowest upper-case form and the highest lower-case form. For Start and End the
        // range runs from "END" to "start"; "Subject" also falls inside it and is dropped by the
        // IN test.
        if (i == 0 || up < low) low = up;
        if (i == 0 || down > high) high = down;
      }
    }
    const size_t tables = onlyProps ? 1 : kChildTables;  // the props come first
    std::vector<std::unique_ptr<Stmt>> children;
    std::vector<bool> more;
    for (size_t i = 0; i < tables; ++i) {
      children.push_back(std::make_unique<Stmt>(FDb, onlyProps ? onlySql.c_str() : ChildQueries().Folder[i].c_str()));
      children.back()->Bind(1, static_cast<int64_t>(folder));
      if (onlyProps) {
        // Parameter 1 is the folder and 2 and 3 are the range, so the names begin at 4; two names
        // take 4 and 5.
        const int first = bounded ? 4 : 2;
        if (bounded) children.back()->Bind(2, low).Bind(3, high);
        for (size_t k = 0; k < onlyProps->size(); ++k)
          children.back()->Bind(static_cast<int>(k) + first, (*onlyProps)[k]);
      }
      // Every cursor is moved to its first row in advance. more[i] says whether cursor i stands on
      // a row that has not been used yet.
      more.push_back(children.back()->Step());
    }
    while (items.Step()) {
      ItemRecord item;
      item.Number = static_cast<uint32_t>(items.Int(0));
      item.Folder = folder;
      item.Class = static_cast<int>(items.Int(1));
      item.MessageClass = items.Text(2);
      item.CreationTime = items.Real(3);
      item.LastModificationTime = items.Real(4);
      for (size_t i = 0; i < tables; ++i) {
        Stmt& q = *children[i];
        // Rows of items before this one have no item of the folder left to go to.
        while (more[i] && q.Int(0) < item.Number) more[i] = q.Step();
        // Takes the rows of this item and stops on the first row of a later one, which waits for
        // its turn. With items 3 and 7 and rows for 3, 3, 7, item 3 gets two rows and item 7 the
        // third. This works because both sides are sorted by item number.
        for (; more[i] && q.Int(0) == item.Number; more[i] = q.Step()) kChildRows[i].Read(q, 1, item);
      }
      f(item);
    }
  });
}

namespace {
// Names the same six tables as kChildRows. A table missing here would leave rows behind after a
// delete, and make the inserts of a second save collide on their keys.
void DeleteChildRows(sqlite3* db, int64_t n) {
  for (const char* sql : {"DELETE FROM props WHERE item=?", "DELETE FROM recipients WHERE item=?",
                          "DELETE FROM attachments WHERE item=?", "DELETE FROM recurrence WHERE item=?",
                          "DELETE FROM exceptions WHERE item=?", "DELETE FROM members WHERE item=?"}) {
    Stmt q(db, sql);
    q.Bind(1, n).Run();
  }
}
}  // namespace

// Writes the record as a whole: the item's row is replaced and its child rows are deleted and
// inserted again. Number 0 asks for a new item, which takes modified as its creation time too. The
// record's own number and times are set at the very end, so a failed save leaves them as they
// were.
void StoreFile::SaveItem(ItemRecord& r, double modified) {
  // Inside a caller's transaction the caller commits or rolls back.
  const bool outer = sqlite3_get_autocommit(FDb) != 0;
  if (outer) Begin();
  try {
    const bool isNew = r.Number == 0;
    uint32_t number = isNew ? NextNumber() : r.Number;
    const int64_t n = number;
    double created = isNew ? modified : r.CreationTime;
    {
      Stmt q(FDb,
             "INSERT OR REPLACE INTO items(number, folder, class, message_class, creation_time, modification_time)"
             " VALUES(?, ?, ?, ?, ?, ?)");
      q.Bind(1, n)
          .Bind(2, static_cast<int64_t>(r.Folder))
          .Bind(3, static_cast<int64_t>(r.Class))
          .Bind(4, r.MessageClass)
          .Bind(5, created)
          .Bind(6, modified)
          .Run();
    }
    // A new number was never handed out before: it has no rows to clear.
    if (!isNew) DeleteChildRows(FDb, n);
    {
      // The properties go in groups of kPropsPerInsert rows a statement (a
      // run of a statement costs about as much as a row it inserts), the
      // rest one a statement.
      constexpr int kPropsPerInsert = 16;
      // Sixteen rows of four values make 64 parameters. The text is built once and is also the key
      // under which the statement is kept.
      static const std::string groupSql = [] {
        std::string sql = "INSERT INTO props(item, name, kind, value) VALUES(?, ?, ?, ?)";
        for (int i = 1; i < kPropsPerInsert; ++i) sql += ", (?, ?, ?, ?)";
        return sql;
      }();
      // Names and texts are bound in place (the record's keys, and texts
      // kept in `texts` until the statement has run).
      std::string texts[kPropsPerInsert];
      // Binds one row, with its four parameters starting at first. The kinds must be told apart
      // just as StoredForm does it. text holds the UTF-8 form, because BindKept passes SQLite a
      // pointer and not a copy.
      auto bind = [n](Stmt& q, int first, const std::string& name, const Variant& value, std::string& text) {
        StoredKind k = KindOf(value);
        q.Bind(first, n).BindKept(first + 1, name).Bind(first + 2, static_cast<int64_t>(k));
        if (k == kText)
          q.BindKept(first + 3, text = value.ToUTF8());
        else if (k == kBytes)
          q.BindKept(first + 3, value.ToBytes(), true);
        else if (k == kBool)
          q.Bind(first + 3, static_cast<int64_t>(value.ToBool() ? 1 : 0));
        else if (k == kInt)
          q.Bind(first + 3, value.ToInt64());
        else
          q.Bind(first + 3, value.ToDouble());
      };
      auto it = r.Props.begin();
      size_t left = r.Props.size();
      if (left >= kPropsPerInsert) {
        Stmt q(FDb, groupSql.c_str());
        // With 35 properties two rounds write 32, and the remaining 3 go through the single-row
        // statement below.
        for (; left >= kPropsPerInsert; left -= kPropsPerInsert) {
          // Row i starts at parameter 1 + 4 * i, so row 2 fills 9 to 12. Each row has its own slot
          // in texts, since all sixteen pointers must hold until Run.
          for (int i = 0; i < kPropsPerInsert; ++i, ++it) bind(q, 1 + 4 * i, it->first, it->second, texts[i]);
          q.Run();
        }
      }
      if (left > 0) {
        Stmt q(FDb, "INSERT INTO props(item, name, kind, value) VALUES(?, ?, ?, ?)");
        for (; it != r.Props.end(); ++it) {
          // One slot is enough here, because every row is run before the next one is bound.
          bind(q, 1, it->first, it->second, texts[0]);
          q.Run();
        }
      }
    }
    {
      Stmt q(FDb,
             "INSERT INTO recipients(item, position, name, address, type, response, resolved) VALUES(?, ?, ?, ?, ?, ?, ?)");
      // The position records the place in the list and completes the key, so two recipients with
      // the same name and address remain two rows.
      int pos = 1;
      for (const RecipientRecord& x : r.Recipients)
        q.Bind(1, n)
            .Bind(2, static_cast<int64_t>(pos++))
            .Bind(3, WideToUtf8(x.Name))
            .Bind(4, WideToUtf8(x.Address))
            .Bind(5, static_cast<int64_t>(x.Type))
            .Bind(6, static_cast<int64_t>(x.MeetingResponseStatus))
            .Bind(7, static_cast<int64_t>(x.Resolved))
            .Run();
    }
    {
      Stmt q(FDb,
             "INSERT INTO attachments(item, position, type, file_name, display_name, path_name, data,"
             " rendering_position, embedded_class, embedded_message_class, embedded_entry_id, embedded_props)"
             " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      int pos = 1;
      for (const AttachmentRecord& a : r.Attachments)
        q.Bind(1, n)
            .Bind(2, static_cast<int64_t>(pos++))
            .Bind(3, static_cast<int64_t>(a.Type))
            .Bind(4, WideToUtf8(a.FileName))
            .Bind(5, WideToUtf8(a.DisplayName))
            .Bind(6, WideToUtf8(a.PathName))
            .BindBlob(7, a.Data)
            .Bind(8, static_cast<int64_t>(a.Position))
            .Bind(9, static_cast<int64_t>(a.EmbeddedClass))
            .Bind(10, a.EmbeddedMessageClass)
            .Bind(11, a.EmbeddedEntryID)
            .BindBlob(12, EncodeProps(a.EmbeddedProps))
            .Run();
    }
    // An item that does not recur gets no row, and its rule is not kept.
    if (r.Recurring) {
      const RecurrenceRule& x = r.Rule;
      Stmt q(FDb,
             "INSERT INTO recurrence(item, type, interval, day_of_week_mask, day_of_month, month_of_year, instance,"
             " start_date, end_kind, end_date, occurrences) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      q.Bind(1, n)
          .Bind(2, static_cast<int64_t>(x.RecurrenceType))
          .Bind(3, static_cast<int64_t>(x.Interval))
          .Bind(4, static_cast<int64_t>(x.DayOfWeekMask))
          .Bind(5, static_cast<int64_t>(x.DayOfMonth))
          .Bind(6, static_cast<int64_t>(x.MonthOfYear))
          .Bind(7, static_cast<int64_t>(x.Instance))
          .Bind(8, static_cast<int64_t>(x.PatternStartDate))
          .Bind(9, static_cast<int64_t>(x.End))
          .Bind(10, static_cast<int64_t>(x.PatternEndDate))
          .Bind(11, static_cast<int64_t>(x.Occurrences))
          .Run();
    }
    {
      // The key is the item and the original date, so of two exceptions for one date the later in
      // the list replaces the earlier instead of failing. StoredForm follows the same rule.
      Stmt q(FDb, "INSERT OR REPLACE INTO exceptions(item, original_date, deleted, props) VALUES(?, ?, ?, ?)");
      for (const ExceptionRecord& e : r.Exceptions)
        q.Bind(1, n).Bind(2, e.OriginalDate).Bind(3, static_cast<int64_t>(e.Deleted)).BindBlob(4, EncodeProps(e.Props)).Run();
    }
    {
      Stmt q(FDb, "INSERT INTO members(item, position, name, address, address_type) VALUES(?, ?, ?, ?, ?)");
      int pos = 1;
      for (const MemberRecord& m : r.Members)
        q.Bind(1, n)
            .Bind(2, static_cast<int64_t>(pos++))
            .Bind(3, WideToUtf8(m.Name))
            .Bind(4, WideToUtf8(m.Address))
            .Bind(5, WideToUtf8(m.AddressType))
            .Run();
    }
    // last_time moves forward only; saving with an older time leaves it alone.
    if (modified > LastTime()) SetMeta("last_time", NumberText(modified));
    if (outer) Commit();
    r.Number = number;
    r.CreationTime = created;
    r.LastModificationTime = modified;
  } catch (...) {
    if (outer) Rollback();
    throw;
  }
}

// Each value goes through the conversions SaveItem binds it with and
// ReadItem reads it back with (SQLite keeps a NaN as NULL, read as 0).
ItemRecord StoredForm(const ItemRecord& r) {
  auto real = [](double v) { return std::isnan(v) ? 0.0 : v; };
  // Sends text to UTF-8 and back, so anything those two conversions change is changed here as
  // well.
  auto wide = [](const std::u16string& v) { return Utf8ToWide(WideToUtf8(v)); };
  ItemRecord out;
  out.Number = r.Number;
  out.Folder = r.Folder;
  out.Class = r.Class;
  out.MessageClass = r.MessageClass;
  out.CreationTime = real(r.CreationTime);
  out.LastModificationTime = real(r.LastModificationTime);
  for (const auto& [name, value] : r.Props) {
    // The branches mirror the binding in SaveItem, and FromStored is the function the readers use.
    // A change to how a kind is stored has to be made in both places.
    const StoredKind k = KindOf(value);
    double num = 0;
    std::string text;
    if (k == kText)
      text = value.ToUTF8();
    else if (k == kBytes)
      text = value.ToBytes();
    else if (k == kBool)
      num = value.ToBool() ? 1 : 0;
    else if (k == kInt)
      num = static_cast<double>(value.ToInt64());
    else
      num = real(value.ToDouble());
    out.Props.emplace_hint(out.Props.end(), name, FromStored(k, num, text));  // in the same order
  }
  for (const RecipientRecord& x : r.Recipients) {
    RecipientRecord y = x;
    y.Name = wide(x.Name);
    y.Address = wide(x.Address);
    out.Recipients.push_back(std::move(y));
  }
  for (const AttachmentRecord& a : r.Attachments) {
    AttachmentRecord b = a;
    b.FileName = wide(a.FileName);
    b.DisplayName = wide(a.DisplayName);
    b.PathName = wide(a.PathName);
    // Embedded properties are stored as one encoded blob, so they go through the encoder and
    // decoder and not through the per-column conversions.
    b.EmbeddedProps = DecodeProps(EncodeProps(a.EmbeddedProps));
    out.Attachments.push_back(std::move(b));
  }
  out.Recurring = r.Recurring;
  // Without recurrence no row would be written, so the rule stays at its initial value, as it
  // would after a load.
  if (r.Recurring) out.Rule = r.Rule;
  // One row per original date (a later one replaces an earlier), read in date order.
  for (const ExceptionRecord& e : r.Exceptions) {
    ExceptionRecord f{e.OriginalDate, e.Deleted, DecodeProps(EncodeProps(e.Props))};
    auto same = std::find_if(out.Exceptions.begin(), out.Exceptions.end(),
                             [&](const ExceptionRecord& x) { return x.OriginalDate == f.OriginalDate; });
    // Removing the earlier entry before adding the later one imitates the replaced row. The sort
    // below then gives the date order in which the table is read.
    if (same != out.Exceptions.end()) out.Exceptions.erase(same);
    out.Exceptions.push_back(std::move(f));
  }
  std::stable_sort(out.Exceptions.begin(), out.Exceptions.end(),
                   [](const ExceptionRecord& a, const ExceptionRecord& b) { return a.OriginalDate < b.OriginalDate; });
  for (const MemberRecord& m : r.Members) out.Members.push_back(MemberRecord{wide(m.Name), wide(m.Address), wide(m.AddressType)});
  return out;
}

// Works alone or inside a caller's transaction, as in DeleteFolderTree. A number without an item
// deletes nothing and raises no error.
void StoreFile::DeleteItem(uint32_t number) {
  const bool outer = sqlite3_get_autocommit(FDb) != 0;
  if (outer) Begin();
  try {
    Stmt q(FDb, "DELETE FROM items WHERE number=?");
    q.Bind(1, static_cast<int64_t>(number)).Run();
    DeleteChildRows(FDb, number);
    if (outer) Commit();
  } catch (...) {
    if (outer) Rollback();
    throw;
  }
}

// A moved item gets a new number, so its entry ID changes and the old one no longer finds it; the
// caller has to use the number returned. The times stay the same. Like DeleteFolderTree, it begins
// its own transaction and cannot run inside another.
uint32_t StoreFile::MoveItem(uint32_t number, uint32_t folder) {
  Begin();
  try {
    uint32_t to = NextNumber();
    const int64_t from = number, n = to;
    {
      Stmt q(FDb, "UPDATE items SET number=?, folder=? WHERE number=?");
      q.Bind(1, n).Bind(2, static_cast<int64_t>(folder)).Bind(3, from).Run();
    }
    // All child tables have to follow to the new number in the same transaction, or their rows
    // would be cut off from the item.
    for (const char* sql : {"UPDATE props SET item=? WHERE item=?", "UPDATE recipients SET item=? WHERE item=?",
                            "UPDATE attachments SET item=? WHERE item=?", "UPDATE recurrence SET item=? WHERE item=?",
                            "UPDATE exceptions SET item=? WHERE item=?", "UPDATE members SET item=? WHERE item=?"}) {
      Stmt q(FDb, sql);
      q.Bind(1, n).Bind(2, from).Run();
    }
    Commit();
    return to;
  } catch (...) {
    Rollback();
    throw;
  }
}

// The latest modification time SaveItem has recorded; 0 for a store in which nothing has been
// saved.
double StoreFile::LastTime() { return std::strtod(Meta("last_time").c_str(), nullptr); }

}  // namespace qz::platform::outlook
