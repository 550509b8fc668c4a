// A stand-in for the server's account database library, loaded by the
// database binding as "db.dll" (tests copy this shared library under that
// name into the folders the binding searches). It exports what the server
// runtime and the server log call, and appends one line per call to
// $QZ_ROOT/dbstandin.log: the export's name and its arguments separated by
// tabs; byte blocks in hexadecimal, tab, CR, LF and "\" in texts escaped as
// \t, \r, \n and \\. Every other export of the real library is absent.
//
//   bool DBSetConnection(const void* Settings, int32_t SettingsSize)
//   bool DBLoadConfig(char* BaseFolder, int32_t BaseFolderSize)
//        fills the folder this file lies in (its parent when that folder is
//        "lib"), with a trailing "/"; False when it does not fit
//   bool DBDoLog(const void* Settings, int32_t SettingsSize, int32_t Service,
//                int32_t Level, const char* Suffix, const char* Account,
//                const char* ThreadId, const char* Time, const char* Text)
//
// The account exports read $QZ_ROOT/Server/accounts.db (SQLite), table
// users(domain TEXT, position INTEGER, record BLOB): each record the plain
// 2848 bytes of an account, a domain's records in position order. With
// QZ_DBSTANDIN_RAISE set (read at every call) each of them raises instead.
//   bool DBGetLocalUser(const char* Address, void* Account)
//        the first record of the address's domain (after its last "@") one
//        of whose ";"-separated aliases equals the local part, ignoring case
//   int32_t DBGetUsers(const char* Domain, void* Account, int32_t Index)
//   int32_t DBGetUsersReal(...)   the domain's count; record Index when it has one
//   bool DBInitUsers(const char* Domain, void* Enum, int32_t Kind, int32_t Skip)
//        logs the filter text (short string at 2848 + 113); the cursor
//        (position of the next record) is kept at 2848 + 400
//   bool DBNextUser(void* Enum)   next record into Enum; True at the end
//   void DBDoneUsers(void* Enum)
//   bool DBGetDomain(const char* Domain, void* Config)
//        the 1177-byte record of table domains(name TEXT, record BLOB)
//
// A query runs on the SQLite file the connection text names:
//   bool DBProcessQuery(const char* Connection, const char* Statement, int32_t Mode)
//        runs every statement of the text in turn (as a database's batch
//        would); True when they all ran and one of them gave a row; raises
//        with QZ_DBSTANDIN_RAISE like the account exports
//
// The challenge store is table challenges(sender, recipient, status, folder,
// ip, code, subject, created) of the SQLite file the connection text names
// (its first ";" item, "\\" read as "/"; a relative name below
// $QZ_ROOT/Server/). The file is opened for each call and waits up to ten
// seconds for another writer (the confirmation page). Short strings are
// 256-byte buffers: a length byte and up to 255 characters. All three raise
// with QZ_DBSTANDIN_RAISE.
//   int32_t DBSenderChallenge(const char* Connection, const char* Sender,
//                             const char* Recipient, unsigned char* Status,
//                             unsigned char* Folder, const char* Recipient2)
//        the pair's row count (sender and recipient ignoring case), Status
//        and Folder of its first row; -1 when the file cannot be opened
//   bool DBAddSenderChallenge(const char* Connection, const char* Sender,
//                             const char* Recipient, const char* State,
//                             const char* Folder, const char* ClientIP,
//                             const char* Code, const char* Subject)
//        adds a row (the table made when missing)
//   bool DBGetChallengeFolder(const char* Connection, const char* Folder,
//                             unsigned char* Other, unsigned char* Recipient)
//        the sender and recipient of the first row holding Folder
//
// Database mailing lists run their query on the SQLite file the connection
// text names (as the challenge store; the file is not made when missing).
// Both raise with QZ_DBSTANDIN_RAISE.
//   bool DBEmailFile(const char* Connection, const char* Query,
//                    const char* FileName, const char* Fields)
//        writes one member line per row of Query into FileName, CR LF
//        ended: the first column as the address (CR, LF and ";" turned into
//        blanks), ";", the column named "flags" when the query gives one,
//        and with Fields (a ";"-list of names, nil or '' for none) ";" and
//        name=value pairs joined by "&" of the result columns so named
//        (ignoring case; values percent-encoded). A name holding anything but
//        letters, digits, "_" and "-" is skipped; names are only compared
//        with the result's column names, never put into SQL. False when the
//        file cannot be opened or the query fails (the file may then hold
//        the rows read so far)
//   bool DBRemoveEmailList(const char* Connection, const char* Query,
//                          const char* Address)
//        deletes the rows of the table that Query's first column comes from
//        whose value in that column equals Address ignoring case; False when
//        the query names no table column or the delete fails
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

std::mutex LogLock;

std::string Hex(const void* data, int32_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; bytes != nullptr && i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Escaped(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out += *p;
    }
  }
  return out;
}

void Record(const std::string& line) {
  const char* root = std::getenv("QZ_ROOT");
  std::string path = root && *root ? root : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") + "/.qz";
  std::lock_guard<std::mutex> guard(LogLock);
  std::ofstream(path + "/dbstandin.log", std::ios::app) << line << "\n";
}

// The folder of this library, with a trailing "/".
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

constexpr size_t kAccountSize = 2848;
constexpr size_t kEnumArea = 2848;

std::string Root() {
  const char* root = std::getenv("QZ_ROOT");
  return root && *root ? root : "/tmp";
}

void MaybeRaise(const char* Export) {
  const char* raise = std::getenv("QZ_DBSTANDIN_RAISE");
  if (raise != nullptr && *raise) throw std::runtime_error(std::string(Export) + ": raised as asked");
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The domain's records in position order; empty when there is no database.
std::vector<std::string> Records(const std::string& Domain) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  const std::string path = Root() + "/Server/accounts.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT record FROM users WHERE lower(domain) = ?1 ORDER BY position", -1, &st,
                         nullptr) == SQLITE_OK) {
    const std::string domain = Lower(Domain);
    sqlite3_bind_text(st, 1, domain.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string record(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      record.resize(kAccountSize, '\0');
      out.push_back(record);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string ShortString(const unsigned char* At) { return std::string(reinterpret_cast<const char*>(At + 1), At[0]); }

int32_t ReadInt(const unsigned char* At) {
  return static_cast<int32_t>(At[0] | At[1] << 8 | At[2] << 16 | static_cast<uint32_t>(At[3]) << 24);
}

void WriteInt(unsigned char* At, int32_t V) {
  for (int i = 0; i < 4; ++i) At[i] = static_cast<unsigned char>(static_cast<uint32_t>(V) >> (8 * i));
}

int32_t GetUsers(const char* Name, const char* Domain, void* Account, int32_t Index) {
  Record(std::string(Name) + "\t" + Escaped(Domain) + "\t" + std::to_string(Index));
  MaybeRaise(Name);
  const std::vector<std::string> records = Records(Domain ? Domain : "");
  if (Index >= 0 && static_cast<size_t>(Index) < records.size())
    std::memcpy(Account, records[static_cast<size_t>(Index)].data(), kAccountSize);
  return static_cast<int32_t>(records.size());
}

// The domain's record from table domains; '' when there is none.
std::string DomainRecord(const std::string& Domain) {
  std::string out;
  sqlite3* db = nullptr;
  const std::string path = Root() + "/Server/accounts.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT record FROM domains WHERE lower(name) = ?1", -1, &st, nullptr) == SQLITE_OK) {
      const std::string domain = Lower(Domain);
      sqlite3_bind_text(st, 1, domain.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        out.resize(1177, '\0');
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

constexpr const char* kChallengeTable =
    "CREATE TABLE IF NOT EXISTS challenges (sender TEXT, recipient TEXT, status TEXT, folder TEXT, ip TEXT, "
    "code TEXT, subject TEXT, created INTEGER)";

// The challenge store's file, opened read-write (made when missing) with a
// busy timeout; nullptr when it cannot be opened.
sqlite3* OpenNamedStore(const char* Connection, int Flags) {
  std::string path = Connection ? Connection : "";
  path = path.substr(0, path.find(';'));
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.empty()) return nullptr;
  if (path[0] != '/') path = Root() + "/Server/" + path;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, Flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  return db;
}

sqlite3* OpenChallengeStore(const char* Connection) {
  return OpenNamedStore(Connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

// Whether Name may name a member field: letters, digits, "_" and "-".
bool IsFieldName(const std::string& Name) {
  if (Name.empty()) return false;
  for (const char c : Name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string PercentEncoded(const std::string& Value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : Value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string ColumnText(sqlite3_stmt* St, int Column) {
  const unsigned char* text = sqlite3_column_text(St, Column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(St, Column)))
              : std::string();
}

// Text without the bytes that would break a member line.
std::string LineSafe(std::string Text) {
  for (char& c : Text)
    if (c == '\r' || c == '\n' || c == '\0' || c == ';') c = ' ';
  return Text;
}

void PutShortString(unsigned char* Buffer, const unsigned char* Text) {
  const std::string value = Text ? reinterpret_cast<const char*>(Text) : "";
  const size_t n = value.size() < 255 ? value.size() : 255;
  std::memset(Buffer, 0, 256);
  Buffer[0] = static_cast<unsigned char>(n);
  std::memcpy(Buffer + 1, value.data(), n);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DBSenderChallenge(const char* Connection, const char* Sender,
                                                                  const char* Recipient, unsigned char* Status,
                                                                  unsigned char* Folder, const char* Recipient2) {
  Record("DBSenderChallenge\t" + Escaped(Connection) + "\t" + Escaped(Sender) + "\t" + Escaped(Recipient) + "\t" +
         Escaped(Recipient2));
  MaybeRaise("DBSenderChallenge");
  PutShortString(Status, nullptr);
  PutShortString(Folder, nullptr);
  sqlite3* db = OpenChallengeStore(Connection);
  if (db == nullptr) return -1;
  int32_t count = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT status, folder FROM challenges WHERE lower(sender) = lower(?1) AND "
                         "lower(recipient) = lower(?2) ORDER BY rowid",
                         -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, Sender ? Sender : "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, Recipient ? Recipient : "", -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (count++ == 0) {
        PutShortString(Status, sqlite3_column_text(st, 0));
        PutShortString(Folder, sqlite3_column_text(st, 1));
      }
    }
    if (rc != SQLITE_DONE) count = -1;
  } else if (std::strstr(sqlite3_errmsg(db), "no such table") == nullptr) {
    count = -1;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return count;
}

__attribute__((visibility("default"))) bool DBAddSenderChallenge(const char* Connection, const char* Sender,
                                                                 const char* Recipient, const char* State,
                                                                 const char* Folder, const char* ClientIP,
                                                                 const char* Code, const char* Subject) {
  Record("DBAddSenderChallenge\t" + Escaped(Connection) + "\t" + Escaped(Sender) + "\t" + Escaped(Recipient) + "\t" +
         Escaped(State) + "\t" + Escaped(Folder) + "\t" + Escaped(ClientIP) + "\t" + Escaped(Code) + "\t" +
         Escaped(Subject));
  MaybeRaise("DBAddSenderChallenge");
  sqlite3* db = OpenChallengeStore(Connection);
  if (db == nullptr) return false;
  bool stored = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_exec(db, kChallengeTable, nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "INSERT INTO challenges (sender, recipient, status, folder, ip, code, subject, created) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, strftime('%s', 'now'))",
                         -1, &st, nullptr) == SQLITE_OK) {
    const char* values[] = {Sender, Recipient, State, Folder, ClientIP, Code, Subject};
    for (int i = 0; i < 7; ++i) sqlite3_bind_text(st, i + 1, values[i] ? values[i] : "", -1, SQLITE_TRANSIENT);
    stored = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return stored;
}

__attribute__((visibility("default"))) bool DBGetChallengeFolder(const char* Connection, const char* Folder,
                                                                 unsigned char* Other, unsigned char* Recipient) {
  Record("DBGetChallengeFolder\t" + Escaped(Connection) + "\t" + Escaped(Folder));
  MaybeRaise("DBGetChallengeFolder");
  PutShortString(Other, nullptr);
  PutShortString(Recipient, nullptr);
  sqlite3* db = OpenChallengeStore(Connection);
  if (db == nullptr) return false;
  bool found = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT sender, recipient FROM challenges WHERE folder = ?1 ORDER BY rowid LIMIT 1", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, Folder ? Folder : "", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      PutShortString(Other, sqlite3_column_text(st, 0));
      PutShortString(Recipient, sqlite3_column_text(st, 1));
      found = true;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

__attribute__((visibility("default"))) bool DBGetDomain(const char* Domain, void* Config) {
  Record("DBGetDomain\t" + Escaped(Domain));
  MaybeRaise("DBGetDomain");
  const std::string record = DomainRecord(Domain ? Domain : "");
  if (record.empty()) return false;
  std::memcpy(Config, record.data(), record.size());
  return true;
}

__attribute__((visibility("default"))) bool DBGetLocalUser(const char* Address, void* Account) {
  Record("DBGetLocalUser\t" + Escaped(Address));
  MaybeRaise("DBGetLocalUser");
  const std::string address = Address ? Address : "";
  const size_t at = address.rfind('@');
  if (at == std::string::npos) return false;
  const std::string alias = Lower(address.substr(0, at));
  for (const std::string& record : Records(address.substr(at + 1))) {
    const std::string aliases = Lower(ShortString(reinterpret_cast<const unsigned char*>(record.data()) + 260));
    size_t start = 0;
    while (start <= aliases.size()) {
      size_t end = aliases.find(';', start);
      if (end == std::string::npos) end = aliases.size();
      if (aliases.compare(start, end - start, alias) == 0) {
        std::memcpy(Account, record.data(), kAccountSize);
        return true;
      }
      start = end + 1;
    }
  }
  return false;
}

__attribute__((visibility("default"))) int32_t DBGetUsers(const char* Domain, void* Account, int32_t Index) {
  return GetUsers("DBGetUsers", Domain, Account, Index);
}

__attribute__((visibility("default"))) int32_t DBGetUsersReal(const char* Domain, void* Account, int32_t Index) {
  return GetUsers("DBGetUsersReal", Domain, Account, Index);
}

__attribute__((visibility("default"))) bool DBInitUsers(const char* Domain, void* Enum, int32_t Kind, int32_t Skip) {
  auto* area = static_cast<unsigned char*>(Enum) + kEnumArea;
  Record("DBInitUsers\t" + Escaped(Domain) + "\t" + std::to_string(Kind) + "\t" + std::to_string(Skip) + "\t" +
         Escaped(ShortString(area + 113).c_str()));
  MaybeRaise("DBInitUsers");
  WriteInt(area + 400, Skip > 0 ? Skip : 0);
  return true;
}

__attribute__((visibility("default"))) bool DBNextUser(void* Enum) {
  auto* area = static_cast<unsigned char*>(Enum) + kEnumArea;
  const std::string domain = ShortString(area + 16);
  Record("DBNextUser\t" + Escaped(domain.c_str()));
  MaybeRaise("DBNextUser");
  const std::vector<std::string> records = Records(domain);
  const int32_t next = ReadInt(area + 400);
  if (next < 0 || static_cast<size_t>(next) >= records.size()) return true;
  std::memcpy(Enum, records[static_cast<size_t>(next)].data(), kAccountSize);
  WriteInt(area + 400, next + 1);
  return false;
}

__attribute__((visibility("default"))) void DBDoneUsers(void* Enum) {
  Record("DBDoneUsers\t" + Escaped(ShortString(static_cast<unsigned char*>(Enum) + kEnumArea + 16).c_str()));
  MaybeRaise("DBDoneUsers");
}

__attribute__((visibility("default"))) bool DBSetConnection(const void* Settings, int32_t SettingsSize) {
  Record("DBSetConnection\t" + Hex(Settings, SettingsSize));
  return true;
}

__attribute__((visibility("default"))) bool DBLoadConfig(char* BaseFolder, int32_t BaseFolderSize) {
  std::string folder = OwnFolder();
  if (folder.size() >= 5 && folder.compare(folder.size() - 5, 5, "/lib/") == 0) folder.resize(folder.size() - 4);
  Record("DBLoadConfig\t" + std::to_string(BaseFolderSize));
  if (BaseFolder == nullptr || BaseFolderSize <= 0 || folder.size() >= static_cast<size_t>(BaseFolderSize))
    return false;
  std::memcpy(BaseFolder, folder.c_str(), folder.size() + 1);
  return true;
}

__attribute__((visibility("default"))) bool DBDoLog(const void* Settings, int32_t SettingsSize, int32_t Service,
                                                    int32_t Level, const char* Suffix, const char* Account,
                                                    const char* ThreadId, const char* Time, const char* Text) {
  Record("DBDoLog\t" + Hex(Settings, SettingsSize) + "\t" + std::to_string(Service) + "\t" + std::to_string(Level) +
         "\t" + Escaped(Suffix) + "\t" + Escaped(Account) + "\t" + Escaped(ThreadId) + "\t" + Escaped(Time) + "\t" +
         Escaped(Text));
  return true;
}

__attribute__((visibility("default"))) bool DBProcessQuery(const char* Connection, const char* Statement,
                                                           int32_t Mode) {
  Record("DBProcessQuery\t" + Escaped(Connection) + "\t" + Escaped(Statement) + "\t" + std::to_string(Mode));
  MaybeRaise("DBProcessQuery");
  sqlite3* db = nullptr;
  if (Connection == nullptr || sqlite3_open_v2(Connection, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  int64_t rows = 0;
  auto count = [](void* Rows, int, char**, char**) {
    ++*static_cast<int64_t*>(Rows);
    return 0;
  };
  const bool ran = sqlite3_exec(db, Statement ? Statement : "", count, &rows, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ran && rows > 0;
}

__attribute__((visibility("default"))) bool DBEmailFile(const char* Connection, const char* Query,
                                                        const char* FileName, const char* Fields) {
  Record("DBEmailFile\t" + Escaped(Connection) + "\t" + Escaped(Query) + "\t" + Escaped(FileName) + "\t" +
         (Fields ? Escaped(Fields) : std::string("(nil)")));
  MaybeRaise("DBEmailFile");
  std::vector<std::string> names;
  for (std::string rest = Fields ? Fields : ""; !rest.empty();) {
    const size_t semi = rest.find(';');
    const std::string name = rest.substr(0, semi);
    if (IsFieldName(name)) names.push_back(name);
    rest = semi == std::string::npos ? std::string() : rest.substr(semi + 1);
  }
  sqlite3* db = OpenNamedStore(Connection, SQLITE_OPEN_READONLY);
  if (db == nullptr) return false;
  std::ofstream out(FileName ? FileName : "", std::ios::binary | std::ios::trunc);
  sqlite3_stmt* st = nullptr;
  bool ok = out.is_open() && sqlite3_prepare_v2(db, Query ? Query : "", -1, &st, nullptr) == SQLITE_OK && st;
  if (ok) {
    const int columns = sqlite3_column_count(st);
    int flagsColumn = -1;
    std::vector<std::pair<std::string, int>> picked;
    for (int c = 0; c < columns; ++c) {
      const std::string column = Lower(sqlite3_column_name(st, c) ? sqlite3_column_name(st, c) : "");
      if (column == "flags") flagsColumn = c;
    }
    for (const std::string& name : names)
      for (int c = 0; c < columns; ++c)
        if (Lower(sqlite3_column_name(st, c) ? sqlite3_column_name(st, c) : "") == Lower(name)) {
          picked.emplace_back(name, c);
          break;
        }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string line = LineSafe(columns > 0 ? ColumnText(st, 0) : std::string()) + ";";
      if (flagsColumn >= 0) line += LineSafe(ColumnText(st, flagsColumn));
      if (!picked.empty()) {
        line += ";";
        for (size_t i = 0; i < picked.size(); ++i)
          line += (i ? "&" : "") + picked[i].first + "=" + PercentEncoded(ColumnText(st, picked[i].second));
      }
      out << line << "\r\n";
    }
    ok = rc == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  out.close();
  return ok && !out.fail();
}

__attribute__((visibility("default"))) bool DBRemoveEmailList(const char* Connection, const char* Query,
                                                              const char* Address) {
  Record("DBRemoveEmailList\t" + Escaped(Connection) + "\t" + Escaped(Query) + "\t" + Escaped(Address));
  MaybeRaise("DBRemoveEmailList");
  sqlite3* db = OpenNamedStore(Connection, SQLITE_OPEN_READWRITE);
  if (db == nullptr) return false;
  sqlite3_stmt* st = nullptr;
  std::string table, column;
  if (sqlite3_prepare_v2(db, Query ? Query : "", -1, &st, nullptr) == SQLITE_OK && st &&
      sqlite3_column_count(st) > 0 && sqlite3_column_table_name(st, 0) && sqlite3_column_origin_name(st, 0)) {
    table = sqlite3_column_table_name(st, 0);
    column = sqlite3_column_origin_name(st, 0);
  }
  sqlite3_finalize(st);
  bool ok = false;
  if (!table.empty() && !column.empty()) {
    auto quoted = [](const std::string& Name) {
      std::string out = "\"";
      for (const char c : Name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      return out + "\"";
    };
    const std::string sql = "DELETE FROM " + quoted(table) + " WHERE lower(" + quoted(column) + ") = lower(?1)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, Address ? Address : "", -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

}  // extern "C"
