#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/DBLibrary.h"
#include "platform/dynlib/DynLib.h"
#include "platform/win/WinTypes.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"

#ifndef QZ_DB_STANDIN
#error "the db.dll stand-in (testsupport/dbstandin) is not wired to this test program"
#endif

namespace qz {
namespace {

namespace fs = std::filesystem;
namespace pf = qz::platform;

// One call of the LogAPIError hook, together with the thread's last error at that moment.
struct TLoggedError {
  std::string FunctionName, Arguments;
  bool NoQuotes;
  int32_t ErrorCode;
  uint32_t LastError;
};

// A fresh stand-in root, an unbound library and a recording LogAPIError slot.
class DBLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    DoneDBLibrary();
    DBLibraryHooks().LogAPIError = [this](const std::string& f, const std::string& a, bool q, int32_t c) {
      // The last error is read inside the hook, since later calls on the thread could change it
      // before the test looks.
      Errors.push_back({f, a, q, c, pf::GetLastError()});
    };
  }
  void TearDown() override {
    // The hook captures this fixture, so it must be gone before the fixture is destroyed.
    DBLibraryHooks().LogAPIError = nullptr;
    DoneDBLibrary();
    unsetenv("QZ_ROOT");
  }
  // Copies the stand-in as "db.dll" into Folder (below the root).
  std::string Place(const std::string& Folder) {
    const std::string dir = FRoot.File(Folder);
    fs::create_directories(dir);
    fs::copy_file(QZ_DB_STANDIN, dir + "/db.dll", fs::copy_options::overwrite_existing);
    return dir + "/db.dll";
  }
  // The file the bound library was loaded from.
  static std::string LoadedFile() {
    Dl_info info{};
    // Any bound export will do: dladdr maps its address back to the file it was loaded from.
    // Without a loaded library the address is null and the answer is an empty string.
    void* entry = DBExportAddress(TDBExport::DBLoadConfig);
    if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
  }
  std::string Calls() const { return test::ReadFileBytes(FRoot.File("dbstandin.log")); }

  test::TempDir FRoot;
  std::vector<TLoggedError> Errors;
};

TEST_F(DBLibraryTest, SearchOrderIsBaseFolderThenItsLibThenTheSearchPath) {
  const struct {
    const char* Name;
    bool InBase, InLib, InSystem;
    const char* Expected;  // folder below the root; "" = no load
  } cases[] = {
      {"all three", true, true, true, "server"},
      {"lib and system", false, true, true, "server/lib"},
      {"system only", false, false, true, "Windows/System32"},
      {"base only", true, false, false, "server"},
      {"none", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets its own root, so a copy placed for an earlier case cannot be found by a later
    // one.
    test::TempDir root;
    setenv("QZ_ROOT", root.Path().c_str(), 1);
    auto place = [&](const std::string& folder) {
      fs::create_directories(root.File(folder));
      fs::copy_file(QZ_DB_STANDIN, root.File(folder) + "/db.dll");
    };
    if (c.InBase) place("server");
    if (c.InLib) place("server/lib");
    if (c.InSystem) place("Windows/System32");
    // Needed before each load, because a library that is already bound makes LoadDBLibrary return
    // true without searching.
    DoneDBLibrary();
    SetDBBaseFolder(root.Path() + "/server/");
    Errors.clear();
    EXPECT_EQ(LoadDBLibrary(), *c.Expected != '\0');
    if (*c.Expected != '\0') {
      // Both paths are made canonical, so doubled slashes or symbolic links in the temporary path
      // do not matter.
      EXPECT_EQ(fs::canonical(LoadedFile()), fs::canonical(root.File(c.Expected) + "/db.dll"));
      EXPECT_TRUE(Errors.empty());
    } else {
      ASSERT_EQ(Errors.size(), 1u);
      EXPECT_EQ(Errors[0].Arguments, root.Path() + "/server/db.dll") << "the first path tried";
    }
    // Unloads the library while its file still exists; root removes the folder at the end of the
    // round.
    DoneDBLibrary();
  }
}

TEST_F(DBLibraryTest, MissingLibraryLogsOnceAndIsTriedAgainLater) {
  EXPECT_EQ(DBBaseFolder(), "") << "empty before the first load";
  EXPECT_FALSE(LoadDBLibrary());
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].FunctionName, "LoadLibrary");
  // No folder precedes the name because the base folder is empty; with one set, the full first
  // path is logged, as in the search order test.
  EXPECT_EQ(Errors[0].Arguments, "db.dll");
  EXPECT_FALSE(Errors[0].NoQuotes);
  EXPECT_EQ(Errors[0].ErrorCode, 0) << "the slot takes the thread's last error";
  EXPECT_EQ(Errors[0].LastError, pf::ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(DBLibraryLoaded());
  EXPECT_EQ(DBExportAddress(TDBExport::DBLoadConfig), nullptr);

  Place("Windows/System32");
  EXPECT_TRUE(LoadDBLibrary()) << "the failure was not remembered";
  EXPECT_EQ(Errors.size(), 1u);
  // With the file gone, a second search would fail, so the next true can only come from the
  // library already bound.
  fs::remove(FRoot.File("Windows/System32/db.dll"));
  EXPECT_TRUE(LoadDBLibrary()) << "once loaded, True at once";
  EXPECT_EQ(Errors.size(), 1u);
}

TEST_F(DBLibraryTest, MissingSwitchAndAnEmptySlot) {
  // The file is in place, so the missing switch alone makes the first load fail, and clearing it
  // is enough for the second to succeed.
  Place("Windows/System32");
  pf::SetLibraryMissing("db.dll", true);
  DBLibraryHooks().LogAPIError = nullptr;
  EXPECT_FALSE(LoadDBLibrary()) << "an empty slot logs nothing and does not fail";
  pf::ClearMissingLibraries();
  EXPECT_TRUE(LoadDBLibrary());
}

TEST_F(DBLibraryTest, ExportsAreBoundByNameAndMissingOnesAreNeverCalled) {
  std::set<std::string> names;
  for (int32_t i = 0; i < kDBExportCount; ++i) names.insert(DBExportName(static_cast<TDBExport>(i)));
  // A set drops duplicates, so 60 also proves that no two of these exports share a name.
  EXPECT_EQ(names.size(), 60u);
  EXPECT_STREQ(DBExportName(TDBExport::DBGetErrorString), "DBGetErrorString");
  EXPECT_STREQ(DBExportName(TDBExport::DBProcessQuery), "DBProcessQuery");
  EXPECT_STREQ(DBExportName(TDBExport::DBGLGetList), "DBGLGetList");

  EXPECT_FALSE(CallDBExport<TDBSetConnection>(TDBExport::DBSetConnection, "x", 1).has_value())
      << "nothing is called before the load";
  Place("Windows/System32");
  ASSERT_TRUE(LoadDBLibrary());
  for (int32_t i = 0; i < kDBExportCount; ++i) {
    const auto e = static_cast<TDBExport>(i);
    SCOPED_TRACE(DBExportName(e));
    const bool standIn = e == TDBExport::DBSetConnection || e == TDBExport::DBLoadConfig || e == TDBExport::DBDoLog ||
                         e == TDBExport::DBGetLocalUser || e == TDBExport::DBGetUsers ||
                         e == TDBExport::DBGetUsersReal || e == TDBExport::DBInitUsers ||
                         e == TDBExport::DBNextUser || e == TDBExport::DBDoneUsers || e == TDBExport::DBGetDomain ||
                         e == TDBExport::DBProcessQuery || e == TDBExport::DBSenderChallenge ||
                         e == TDBExport::DBAddSenderChallenge || e == TDBExport::DBGetChallengeFolder ||
                         e == TDBExport::DBEmailFile || e == TDBExport::DBRemoveEmailList;
    EXPECT_EQ(DBExportAddress(e) != nullptr, standIn);
  }
  using TCheckConnection = bool (*)(const char*, int32_t);
  EXPECT_FALSE(CallDBExport<TCheckConnection>(TDBExport::DBCheckConnection, "conn", 1).has_value());
  using TFreeList = void (*)(void*);
  // An export without a result gives a plain bool that tells whether it was called; one with a
  // result gives an optional, empty when it was not.
  EXPECT_FALSE(CallDBExport<TFreeList>(TDBExport::DBFreeList, nullptr));
  EXPECT_EQ(Calls(), "") << "the stand-in saw none of them";
}

TEST_F(DBLibraryTest, CallsReachTheLibraryWithTheirArguments) {
  Place("server/lib");
  SetDBBaseFolder(FRoot.Path() + "/server/");
  ASSERT_TRUE(LoadDBLibrary());
  // The zero byte in second place would end a C string, so the logged 0100ff7a proves that the
  // length of 4 is used.
  const unsigned char settings[] = {0x01, 0x00, 0xFF, 0x7A};
  EXPECT_EQ(CallDBExport<TDBSetConnection>(TDBExport::DBSetConnection, settings, 4), std::optional<bool>(true));
  char folder[256] = {};
  EXPECT_EQ(CallDBExport<TDBLoadConfig>(TDBExport::DBLoadConfig, folder, static_cast<int32_t>(sizeof folder)),
            std::optional<bool>(true));
  // The library lies in server/lib, yet the folder it reports is the one above.
  EXPECT_EQ(fs::canonical(folder), fs::canonical(FRoot.File("server"))) << "the server's folder, not lib/";
  EXPECT_EQ(std::string(folder).back(), '/');
  EXPECT_EQ(CallDBExport<TDBDoLog>(TDBExport::DBDoLog, settings, 4, 12, 1, "", "SYSTEM", "0A1B",
                                   "2024-02-29 23:59:01", "line\twith tab"),
            std::optional<bool>(true));
  // Tabs separate the log's fields, so the tab inside the last argument appears as a backslash and
  // a t. The empty argument shows as two tabs in a row.
  EXPECT_EQ(Calls(),
            "DBSetConnection\t0100ff7a\n"
            "DBLoadConfig\t256\n"
            "DBDoLog\t0100ff7a\t12\t1\t\tSYSTEM\t0A1B\t2024-02-29 23:59:01\tline\\twith tab\n");
}

// A database list's members come from a query on the file the connection
// names: one member line per row, the flags column and the wanted fields by
// name; the removal deletes from the table the query reads.
TEST_F(DBLibraryTest, DatabaseListMembersAreWrittenAndRemoved) {
  Place("server");
  SetDBBaseFolder(FRoot.Path() + "/server/");
  ASSERT_TRUE(LoadDBLibrary());
  const std::string file = FRoot.File("lists.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE members (email TEXT, flags INTEGER, first TEXT, city TEXT);"
                         "INSERT INTO members VALUES ('Ann@Example.com', 2, 'Ann Lee', 'Ko\xC5\xA1ice');"
                         "INSERT INTO members VALUES ('bob@example.com;x' || char(13) || char(10), NULL, 'B&b', '');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The first field of the connection text is the database file.
  const std::string connection = file + ";user;pw;;;";
  const std::string out = FRoot.File("members.tmp");
  const char* query = "SELECT email, flags, first, city FROM members ORDER BY rowid";

  EXPECT_EQ(CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, connection.c_str(), query, out.c_str(), nullptr),
            std::optional<bool>(true));
  EXPECT_EQ(test::ReadFileBytes(out), "Ann@Example.com;2\r\nbob@example.com x  ;\r\n")
      << "a row cannot add a line or a field";
  // FIRST finds the column first whatever the case and is written as it was asked for. The entry
  // with a quote and the unknown name are left out.
  EXPECT_EQ(CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, connection.c_str(), query, out.c_str(),
                                       "FIRST;city;x') --;missing"),
            std::optional<bool>(true));
  // Values are percent-encoded byte by byte, so the & in B&b becomes %26 and cannot be taken for
  // the separator between fields.
  EXPECT_EQ(test::ReadFileBytes(out),
            "Ann@Example.com;2;FIRST=Ann%20Lee&city=Ko%C5%A1ice\r\nbob@example.com x  ;;FIRST=B%26b&city=\r\n")
      << "only plain names that the result has are picked";
  EXPECT_EQ(CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, connection.c_str(), "SELECT nothing FROM nowhere",
                                       out.c_str(), nullptr),
            std::optional<bool>(false));
  // SQLite creates a missing file on a plain open, so the test checks that the failed call left
  // none behind.
  const std::string missing = FRoot.File("none.db");
  EXPECT_EQ(CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, missing.c_str(), query, out.c_str(), nullptr),
            std::optional<bool>(false));
  EXPECT_FALSE(fs::exists(missing)) << "a missing database is not made";

  EXPECT_EQ(CallDBExport<TDBRemoveEmailList>(TDBExport::DBRemoveEmailList, connection.c_str(),
                                             "SELECT email, flags FROM members", "ann@EXAMPLE.com"),
            std::optional<bool>(true));
  EXPECT_EQ(CallDBExport<TDBRemoveEmailList>(TDBExport::DBRemoveEmailList, connection.c_str(), "SELECT 1",
                                             "bob@example.com"),
            std::optional<bool>(false))
      << "a query that reads no table column removes nothing";
  ASSERT_EQ(CallDBExport<TDBEmailFile>(TDBExport::DBEmailFile, connection.c_str(), query, out.c_str(), nullptr),
            std::optional<bool>(true));
  // Only Ann's row is gone: the refused removal changed nothing.
  EXPECT_EQ(test::ReadFileBytes(out), "bob@example.com x  ;\r\n");
}

}  // namespace
}  // namespace qz
