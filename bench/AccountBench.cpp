// GetAccount over a domain of 10,000 accounts with every account cached
// (each lookup also checks users.cfg's time and size), against an indexed
// SQLite lookup of the same 10,000 aliases (a prepared statement on the
// alias's primary key, the record blob copied out). A batch looks up 64
// aliases spread over the domain.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/StructureUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/AccountUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

constexpr int kAccounts = 10000;

std::string Alias(int i) { return "user" + std::to_string(i); }

const std::vector<std::string>& Batch() {
  static const std::vector<std::string> batch = [] {
    std::vector<std::string> b;
    // The step 7919 shares no factor with 10,000, so the 64 indexes are all different and jump
    // about the domain: 0, 7919, then 15838 % 10000 = 5838. The largest product, 63 * 7919 =
    // 498,897, fits an int.
    for (int i = 0; i < 64; ++i) b.push_back(Alias((i * 7919) % kAccounts));
    return b;
  }();
  return batch;
}

// Builds account i for both sides, so users.cfg and the SQLite table hold the same field values.
// Record(5) has the aliases "user5;alias5"; the lookups use only the first form.
qz::TAccountRecord Record(int i) {
  qz::TAccountRecord r;
  r.Set(qz::AccountField::Aliases, Alias(i) + ";alias" + std::to_string(i));
  r.Set(qz::AccountField::Name, "User " + std::to_string(i));
  r.Set(qz::AccountField::User::Mailbox, Alias(i));
  return r;
}

std::string UsersCfg() {
  std::string bytes;
  for (int i = 0; i < kAccounts; ++i) {
    qz::TAccountRecord r = Record(i);
    // Scrambles the loop's own copy in place; the file is these fixed-size records back to back,
    // with no header or separator.
    qz::XorScramble(r.Bytes.data(), static_cast<int32_t>(qz::AccountRecordSize), 0);
    bytes.append(reinterpret_cast<const char*>(r.Bytes.data()), qz::AccountRecordSize);
  }
  return bytes;
}

// Built on the first call and then shared. The object is never deleted, so its destructor does not
// run at exit.
qz::test::TServerFixture& Server() {
  static auto* server = [] {
    qz::test::TServerLayout layout;
    layout.Domains = {{"example.com", {{"users.cfg", UsersCfg()}}}};
    auto* s = new qz::test::TServerFixture(layout);
    qz::TAccountRecord r;
    for (int i = 0; i < kAccounts; ++i)
      if (!qz::GetAccount(Alias(i) + "@example.com", r)) std::abort();  // fills the cache
    return s;
  }();
  return *server;
}

struct TSqlite {
  sqlite3* Db = nullptr;
  sqlite3_stmt* Select = nullptr;
};

TSqlite& Sqlite() {
  static TSqlite* s = [] {
    auto* t = new TSqlite();
    // Calling Server() here builds the fixture first, even when only the SQLite benchmark is run.
    const std::string path = Server().ServerDir() + "peer.db";
    if (sqlite3_open(path.c_str(), &t->Db) != SQLITE_OK) std::abort();
    // The BEGIN puts all 10,000 inserts into one transaction; otherwise each would be committed on
    // its own.
    sqlite3_exec(t->Db, "CREATE TABLE users (alias TEXT PRIMARY KEY, record BLOB); BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(t->Db, "INSERT INTO users VALUES (?1, ?2)", -1, &insert, nullptr);
    for (int i = 0; i < kAccounts; ++i) {
      const qz::TAccountRecord r = Record(i);
      const std::string key = Alias(i) + "@example.com";
      // SQLITE_TRANSIENT makes SQLite take its own copy, since key and r end with each pass.
      sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, r.Bytes.data(), static_cast<int>(qz::AccountRecordSize), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(t->Db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(t->Db, "SELECT record FROM users WHERE alias = ?1", -1, &t->Select, nullptr);
    return t;
  }();
  return *s;
}

void Ours(benchmark::State& State) {
  // Builds the fixture and fills the cache before the timed loop starts.
  Server();
  qz::TAccountRecord r;
  for (auto _ : State)
    for (const std::string& alias : Batch())
      if (!qz::GetAccount(alias + "@example.com", r)) State.SkipWithError("not found");
}

void SqlitePeer(benchmark::State& State) {
  TSqlite& s = Sqlite();
  qz::TAccountRecord r;
  for (auto _ : State)
    for (const std::string& alias : Batch()) {
      const std::string key = alias + "@example.com";
      sqlite3_bind_text(s.Select, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s.Select) != SQLITE_ROW) State.SkipWithError("not found");
      // The column pointer is valid only until the statement is reset, so the copy comes first.
      // The length matches what the insert bound.
      std::memcpy(r.Bytes.data(), sqlite3_column_blob(s.Select, 0), qz::AccountRecordSize);
      sqlite3_reset(s.Select);
    }
}

}  // namespace

// One iteration is a whole batch, so the time shown covers 64 lookups.
BENCHMARK(Ours)->Name("getaccount_10000_cached/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(SqlitePeer)->Name("getaccount_10000_cached/sqlite")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
