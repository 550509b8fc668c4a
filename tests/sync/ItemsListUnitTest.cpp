// The item index and change queue: file lines and widths, keys of the two
// hash collections, walks with deletion, a second thread queuing during a
// walk, records put back, saves that fail or are refused, and the account's
// lists made, saved and freed through the settings hooks.
#include "sync/ItemsListUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SettingsTestSupport.h"
#include "base/GlobalLockUnit.h"
#include "sync/SettingsUnit.h"

namespace qz {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

TItemObject Rec(const std::string& e, const std::string& g, const std::string& c = "", const std::string& f = "") {
  TItemObject r;
  r.EntryID = e;
  r.GroupwareID = g;
  r.Counter = c;
  r.FolderType = f;
  return r;
}

std::string Show(const TItemObject& r) {
  return r.EntryID + "|" + r.GroupwareID + "|" + r.Counter + "|" + r.FolderType;
}

// Every record of a walk, as Show texts.
std::vector<std::string> Walk(TItemsList& l, int32_t kind = kkEntryID) {
  std::vector<std::string> out;
  TItemObject r;
  for (bool ok = l.First(kind, r); ok; ok = l.Next(kind, r)) out.push_back(Show(r));
  return out;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class ItemsList : public test::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    InitGlobalLocks(true);
    GlobalSettings.Logging = true;
    SettingsHooks().AddinLog = [this](const std::string& line) { Log.push_back(line); };
  }
  void TearDown() override {
    ItemsListReadLimit = -1;
    SettingsFixture::TearDown();
    InitGlobalLocks(false);
  }
  std::string File(const std::string& name) const { return FRoot.File(name); }
  size_t Errors() const {
    return static_cast<size_t>(
        std::count_if(Log.begin(), Log.end(), [](const std::string& l) { return l.rfind("Error: ", 0) == 0; }));
  }

  std::vector<std::string> Log;
};

// ---- lines and widths ----------------------------------------------------------------

TEST_F(ItemsList, FileLinesInBothModes) {
  const std::string e127(127, 'E'), g127(127, 'g'), e130 = std::string(127, 'E') + "XYZ", g200(200, 'G');
  const std::string e300 = std::string(300, 'F');
  const struct {
    const char* what;
    std::string line;
    bool stored;          // a record comes of it
    TItemObject index;    // as the index holds it (found by EntryID, or GroupwareID when that is empty)
    TItemObject queue;    // as the queue holds it
  } cases[] = {
      {"four fields", "E1;G1;5;9", true, Rec("E1", "G1", "5", "9"), Rec("E1", "G1", "5", "9")},
      {"one field", "abc", true, Rec("abc", ""), Rec("abc", "")},
      {"two fields", "E2;G2", true, Rec("E2", "G2"), Rec("E2", "G2")},
      {"blanks trimmed", "  E3 ; G3 ;\t7 ; 13 ", true, Rec("E3", "G3", "7", "13"), Rec("E3", "G3", "7", "13")},
      {"no entry id", ";G4;1;10", true, Rec("", "G4", "1", "10"), Rec("", "G4", "1", "10")},
      {"full width", e127 + ";" + g127 + ";1234567;13", true, Rec(e127, g127, "1234567", "13"),
       Rec(e127, g127, "1234567", "13")},
      {"over width", e130 + ";" + g200 + ";123456789;131", true, Rec(e127, std::string(127, 'G'), "1234567", "13"),
       Rec(e130, g200, "123456789", "131")},
      {"longer than 255", e300 + ";G5;B;9", true, Rec(e300.substr(0, 127), "G5", "B", "9"), Rec(e300, "G5", "B", "9")},
      {"extra field ignored", "E6;G6;1;9;junk", true, Rec("E6", "G6", "1", "9"), Rec("E6", "G6", "1", "9")},
      {"empty line", "", false, {}, {}},
      {"blank line", " \t ", false, {}, {}},
  };
  for (const char* eol : {"\r\n", "\n", "\r"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (eol[0] == '\n' ? " LF" : eol[1] ? " CRLF" : " CR"));
      const std::string path = File("lines.txt");
      WriteFileBytes(path, "FIRST;GF;1;9" + std::string(eol) + c.line + eol + "LAST;GL;2;12" + eol);

      TItemsList index(true);
      ASSERT_TRUE(index.LoadFromFile(path));
      EXPECT_EQ(index.Count(), c.stored ? 3 : 2);
      TItemObject got;
      EXPECT_TRUE(index.Find("LAST", kkEntryID, got));
      if (c.stored) {
        bool byEntry = !c.index.EntryID.empty();
        ASSERT_TRUE(index.Find(byEntry ? c.index.EntryID : c.index.GroupwareID, byEntry ? kkEntryID : kkGroupwareID,
                               got));
        EXPECT_EQ(Show(got), Show(c.index));
      }

      TItemsList queue(false);
      ASSERT_TRUE(queue.LoadFromFile(path));
      std::vector<std::string> expected{"FIRST|GF|1|9", "LAST|GL|2|12"};
      if (c.stored) expected.insert(expected.begin() + 1, Show(c.queue));
      EXPECT_EQ(Walk(queue), expected);
    }
  }
  EXPECT_EQ(Errors(), 0u);
}

TEST_F(ItemsList, FolderRecordKeepsItsWholeTextInTheQueueFile) {
  // A folder rename: folder entry ID, URL-encoded old and new server paths.
  const std::string id = std::string(96, 'A') + "," + std::string(100, 'o') + "%5C" + std::string(50, 'p') + "," +
                         std::string(60, 'n');
  ASSERT_GT(id.size(), 300u);
  TItemsList queue(false);
  queue.Put(id, Rec(id, "", "F", "9"), kkEntryID);
  queue.Put("X", Rec("X", "G", "C", "10"), kkEntryID);
  const std::string path = File("a.out");
  ASSERT_TRUE(queue.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(path), id + ";;F;9\r\nX;G;C;10\r\n");

  TItemsList again(false);
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(Walk(again), (std::vector<std::string>{id + "||F|9", "X|G|C|10"}));
  TItemObject got;
  EXPECT_TRUE(again.Find(id, kkEntryID, got));
}

TEST_F(ItemsList, IndexCutsFieldsAndKeysToTheirWidths) {
  const std::string longId = std::string(127, '1') + "TAIL";
  TItemsList index(true);
  index.Put(longId, Rec(longId, "G1", "12345678", "100"), kkEntryID);
  TItemObject got;
  ASSERT_TRUE(index.Find(longId, kkEntryID, got));  // the key is cut as the field is
  EXPECT_EQ(Show(got), std::string(127, '1') + "|G1|1234567|10");
  ASSERT_TRUE(index.Find(std::string(127, '1'), kkEntryID, got));
  const std::string path = File("a.idx");
  ASSERT_TRUE(index.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(path), std::string(127, '1') + ";G1;1234567;10\r\n");
}

// ---- keys ------------------------------------------------------------------------------

TEST_F(ItemsList, HashKeysIgnoreCaseListKeysAreExact) {
  TItemsList index(true), queue(false);
  index.Put("AbC", Rec("AbC", "Gx"), kkEntryID);
  queue.Put("AbC", Rec("AbC", "Gx"), kkEntryID);
  TItemObject got;
  EXPECT_TRUE(index.Find("abc", kkEntryID, got));
  EXPECT_TRUE(index.Find("GX", kkGroupwareID, got));
  EXPECT_FALSE(queue.Find("abc", kkEntryID, got));
  EXPECT_TRUE(queue.Find("Gx", kkGroupwareID, got));
  EXPECT_FALSE(index.Find("", kkEntryID, got));
  EXPECT_FALSE(queue.Find("", kkGroupwareID, got));
}

TEST_F(ItemsList, NewRecordWhoseEntryIDIsTakenIsFoundByGroupwareIDOnly) {
  TItemsList index(true);
  index.Put("G1", Rec("E", "G1", "3", "9"), kkGroupwareID);
  index.Put("G2", Rec("E", "G2", "4", "9"), kkGroupwareID);
  EXPECT_EQ(index.Count(), 2);
  TItemObject got;
  ASSERT_TRUE(index.Find("E", kkEntryID, got));
  EXPECT_EQ(got.GroupwareID, "G1");
  ASSERT_TRUE(index.Find("G2", kkGroupwareID, got));
  EXPECT_EQ(Show(got), "E|G2|4|9");

  // Both are written and read back the same way.
  const std::string path = File("a.idx");
  ASSERT_TRUE(index.SaveToFile(path));
  TItemsList again(true);
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.Count(), 2);
  ASSERT_TRUE(again.Find("E", kkEntryID, got));
  EXPECT_EQ(got.GroupwareID, "G1");
  ASSERT_TRUE(again.Find("G2", kkGroupwareID, got));
  EXPECT_EQ(got.Counter, "4");

  // Removing the second record leaves the first one's entry ID alone.
  again.Remove("G2", kkGroupwareID);
  EXPECT_EQ(again.Count(), 1);
  ASSERT_TRUE(again.Find("E", kkEntryID, got));
  EXPECT_EQ(got.GroupwareID, "G1");
}

TEST_F(ItemsList, ChangedIdsAreReKeyedAndRemovalLeavesNoStaleKey) {
  // Under AddressSanitizer a key left behind for a freed record fails the
  // later lookup.
  const struct {
    bool usePut;
    int32_t findKind;  // the key the change is made by
    bool changeEntry;  // EntryID changes (else GroupwareID)
    int32_t removeKind;
  } cases[] = {
      {false, kkEntryID, false, kkGroupwareID}, {false, kkEntryID, false, kkEntryID},
      {false, kkGroupwareID, false, kkEntryID}, {false, kkGroupwareID, false, kkGroupwareID},
      {false, kkEntryID, true, kkGroupwareID},  {false, kkGroupwareID, true, kkEntryID},
      {true, kkGroupwareID, false, kkEntryID},  {true, kkEntryID, true, kkGroupwareID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.usePut ? "Put" : "Update") << " by " << c.findKind << " changing "
                                    << (c.changeEntry ? "EntryID" : "GroupwareID") << ", remove by " << c.removeKind);
    TItemsList index(true);
    index.Put("E1", Rec("E1", "G1", "1", "9"), kkEntryID);
    index.Put("E9", Rec("E9", "G9", "1", "9"), kkEntryID);
    TItemObject changed = c.changeEntry ? Rec("E2", "G1", "2", "9") : Rec("E1", "G2", "2", "9");
    const std::string key = c.findKind == kkEntryID ? "E1" : "G1";
    if (c.usePut)
      index.Put(key, changed, c.findKind);
    else
      index.Update(key, changed, c.findKind);
    EXPECT_EQ(index.Count(), 2);

    TItemObject got;
    EXPECT_FALSE(index.Find(c.changeEntry ? "E1" : "G1", c.changeEntry ? kkEntryID : kkGroupwareID, got));
    ASSERT_TRUE(index.Find(changed.EntryID, kkEntryID, got));
    EXPECT_EQ(Show(got), Show(changed));
    ASSERT_TRUE(index.Find(changed.GroupwareID, kkGroupwareID, got));
    EXPECT_EQ(Show(got), Show(changed));

    index.Remove(c.removeKind == kkEntryID ? changed.EntryID : changed.GroupwareID, c.removeKind);
    EXPECT_EQ(index.Count(), 1);
    for (const char* k : {"E1", "E2"}) EXPECT_FALSE(index.Find(k, kkEntryID, got)) << k;
    for (const char* k : {"G1", "G2"}) EXPECT_FALSE(index.Find(k, kkGroupwareID, got)) << k;
    EXPECT_EQ(Walk(index, kkEntryID), std::vector<std::string>{"E9|G9|1|9"});
    EXPECT_EQ(Walk(index, kkGroupwareID), std::vector<std::string>{"E9|G9|1|9"});
  }
  TItemsList index(true);
  index.Update("E1", Rec("E1", "G1"), kkEntryID);  // absent: nothing
  EXPECT_EQ(index.Count(), 0);
}

TEST_F(ItemsList, IndexRecordWithoutEntryIDIsGoneAfterSaveAndLoad) {
  TItemsList index(true);
  index.Put("G1", Rec("", "G1", "1", "9"), kkGroupwareID);
  index.Put("E2", Rec("E2", "G2", "1", "9"), kkEntryID);
  TItemObject got;
  EXPECT_TRUE(index.Find("G1", kkGroupwareID, got));
  const std::string path = File("a.idx");
  ASSERT_TRUE(index.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(path), "E2;G2;1;9\r\n");
  ASSERT_TRUE(index.LoadFromFile(path));
  EXPECT_FALSE(index.Find("G1", kkGroupwareID, got));
  EXPECT_EQ(index.Count(), 1);
}

// ---- walks ------------------------------------------------------------------------------

TEST_F(ItemsList, DeleteCurrentDuringAWalkVisitsEveryRemainingRecordOnce) {
  const struct {
    bool hashed;
    int32_t kind;
  } cases[] = {{false, kkEntryID}, {true, kkEntryID}, {true, kkGroupwareID}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.hashed ? "index by " : "queue ") << c.kind);
    TItemsList l(c.hashed);
    for (int i = 0; i < 50; ++i) {
      std::string n = test::Numbered("", i);
      l.Put("E" + n, Rec("E" + n, "G" + n, n, "9"), kkEntryID);
    }
    std::map<std::string, int> visits;
    std::set<std::string> kept;
    TItemObject r;
    int step = 0;
    for (bool ok = l.First(c.kind, r); ok; ok = l.Next(c.kind, r)) {
      ++visits[r.EntryID];
      if (step++ % 3 != 0) {
        l.DeleteCurrent(c.kind);
        l.DeleteCurrent(c.kind);  // the second call finds no current record
      } else {
        kept.insert(r.EntryID);
      }
    }
    EXPECT_EQ(visits.size(), 50u);
    for (const auto& [id, n] : visits) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(l.Count(), static_cast<int32_t>(kept.size()));
    std::set<std::string> left;
    for (bool ok = l.First(c.kind, r); ok; ok = l.Next(c.kind, r)) left.insert(r.EntryID);
    EXPECT_EQ(left, kept);
    if (c.hashed) {  // a deleted record is gone from the other collection too
      int reachable = 0;
      for (int i = 0; i < 50; ++i) reachable += l.Find("G" + test::Numbered("", i), kkGroupwareID, r) ? 1 : 0;
      EXPECT_EQ(reachable, static_cast<int>(kept.size()));
    }
  }
}

TEST_F(ItemsList, QueuePutsFromAnotherThreadDuringAWalkLoseNothing) {
  constexpr int kBefore = 1500, kDuring = 1500;
  TItemsList queue(false);
  for (int i = 0; i < kBefore; ++i) {
    std::string id = test::Numbered("old", i);
    queue.Put(id, Rec(id, "", "C", "9"), kkEntryID);
  }

  std::vector<std::string> taken;
  std::thread events([&queue] {
    TItemObject found;
    for (int i = 0; i < kDuring; ++i) {
      std::string id = test::Numbered("new", i);
      queue.Find(test::Numbered("old", kBefore - 1 - i), kkEntryID, found);  // a lookup must not move the walk
      queue.Put(id, Rec(id, "", "C", "9"), kkEntryID);
    }
  });
  TItemObject r;
  int64_t ticket = 0;
  for (bool ok = queue.First(kkEntryID, r); ok; ok = queue.Next(kkEntryID, r)) {
    if (queue.TakeCurrent(r, ticket)) taken.push_back(r.EntryID);
  }
  events.join();
  std::vector<std::string> all = taken;
  for (bool ok = queue.First(kkEntryID, r); ok; ok = queue.Next(kkEntryID, r)) all.push_back(r.EntryID);

  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kBefore + kDuring));
  EXPECT_EQ(distinct.size(), all.size());
  // The walk took the old records in queue order.
  ASSERT_GE(taken.size(), static_cast<size_t>(kBefore));
  for (int i = 0; i < kBefore; ++i) ASSERT_EQ(taken[static_cast<size_t>(i)], test::Numbered("old", i));
}

TEST_F(ItemsList, RecordsPutBackReturnToTheirPlace) {
  TItemsList queue(false);
  for (const char* id : {"A", "B", "C", "D", "E"}) queue.Put(id, Rec(id, "", "C", "9"), kkEntryID);
  std::vector<std::string> visited;
  TItemObject r, taken;
  int64_t tA = 0, tB = 0, tC = 0, tD = 0, tE = 0;

  ASSERT_TRUE(queue.First(kkEntryID, r));
  visited.push_back(r.EntryID);
  ASSERT_TRUE(queue.TakeCurrent(taken, tA));
  EXPECT_TRUE(queue.PutBack(taken, tA));  // failed at once: back in front

  ASSERT_TRUE(queue.Next(kkEntryID, r));  // the walk goes on with B, not A again
  visited.push_back(r.EntryID);
  ASSERT_TRUE(queue.TakeCurrent(taken, tB));  // sent

  ASSERT_TRUE(queue.Next(kkEntryID, r));
  visited.push_back(r.EntryID);
  queue.Put("C", Rec("C", "", "D", "9"), kkEntryID);  // changed again before it is taken
  ASSERT_TRUE(queue.TakeCurrent(taken, tC));
  EXPECT_EQ(taken.Counter, "D");  // the record as it is when taken
  queue.Put("C", Rec("C", "", "A", "9"), kkEntryID);  // queued again meanwhile
  EXPECT_FALSE(queue.PutBack(taken, tC));            // the newer record wins

  ASSERT_TRUE(queue.Next(kkEntryID, r));
  visited.push_back(r.EntryID);
  ASSERT_TRUE(queue.TakeCurrent(taken, tD));
  TItemObject keptD = taken;  // put back only at the end of the walk

  ASSERT_TRUE(queue.Next(kkEntryID, r));
  visited.push_back(r.EntryID);
  ASSERT_TRUE(queue.TakeCurrent(taken, tE));
  EXPECT_TRUE(queue.PutBack(taken, tE));  // before C, which was queued after it

  ASSERT_TRUE(queue.Next(kkEntryID, r));
  visited.push_back(r.EntryID + r.Counter);
  EXPECT_FALSE(queue.Next(kkEntryID, r));
  EXPECT_TRUE(queue.PutBack(keptD, tD));  // between A and E: B was taken meanwhile

  EXPECT_EQ(visited, (std::vector<std::string>{"A", "B", "C", "D", "E", "CA"}));
  EXPECT_EQ(Walk(queue), (std::vector<std::string>{"A||C|9", "D||C|9", "E||C|9", "C||A|9"}));
  EXPECT_EQ(queue.Count(), 4);
  TItemsList index(true);
  EXPECT_FALSE(index.TakeCurrent(taken, tA));
  EXPECT_FALSE(index.PutBack(taken, tA));
}

// ---- files -----------------------------------------------------------------------------

TEST_F(ItemsList, MissingFileLoadsEmptyWithoutAnErrorLine) {
  TItemsList index(true);
  index.Put("E", Rec("E", "G"), kkEntryID);
  EXPECT_FALSE(index.LoadFromFile(File("none.idx")));
  EXPECT_EQ(index.Count(), 0);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(index.FileName(), File("none.idx"));
  ASSERT_TRUE(index.SaveToFile());  // the remembered name; an empty list writes an empty file
  EXPECT_EQ(ReadFileBytes(File("none.idx")), "");
}

TEST_F(ItemsList, FailedSaveKeepsTheOldFile) {
  const std::string path = File("a.idx");
  const std::string old = "E1;G1;1;9\r\nE2;G2;2;10\r\n";
  WriteFileBytes(path, old);
  TItemsList index(true);
  ASSERT_TRUE(index.LoadFromFile(path));
  index.Put("E3", Rec("E3", "G3", "3", "11"), kkEntryID);
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);  // the temporary file cannot be made
  EXPECT_FALSE(index.SaveToFile());
  EXPECT_EQ(ReadFileBytes(path), old);
  EXPECT_EQ(Errors(), 1u);

  ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
  ASSERT_TRUE(index.SaveToFile());
  TItemsList again(true);
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.Count(), 3);
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
}

TEST_F(ItemsList, ListReadPartWayDoesNotReplaceItsFile) {
  const std::string path = File("a.idx");
  const std::string whole = "E1;G1;1;9\r\nE2;G2;2;10\r\nE3;G3;3;11\r\n";
  WriteFileBytes(path, whole);
  ItemsListReadLimit = 15;  // fails in the middle of the second line
  TItemsList index(true);
  EXPECT_FALSE(index.LoadFromFile(path));
  ItemsListReadLimit = -1;
  EXPECT_EQ(Errors(), 1u);
  EXPECT_EQ(index.Count(), 1);  // what was read is kept; the cut line is not
  TItemObject got;
  EXPECT_TRUE(index.Find("E1", kkEntryID, got));

  EXPECT_FALSE(index.SaveToFile());
  EXPECT_FALSE(index.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(path), whole);
  EXPECT_EQ(Errors(), 3u);
  EXPECT_TRUE(index.SaveToFile(File("copy.idx")));  // another file may be written

  ASSERT_TRUE(index.LoadFromFile(path));  // a whole reading lifts the refusal
  index.Remove("E3", kkEntryID);
  ASSERT_TRUE(index.SaveToFile());
  EXPECT_EQ(index.Count(), 2);
  EXPECT_EQ(ReadFileBytes(path).size(), whole.size() - 12);
  EXPECT_EQ(ReadFileBytes(path).find("E3"), std::string::npos);
}

// Every file written ends with a line end: one whose text ends without it
// was cut short by something else. Its last line is dropped (it may hold a
// cut entry ID), the load says False with an error line, and the next save
// writes the file whole again.
TEST_F(ItemsList, FileEndingInACutLineIsDamaged) {
  const struct {
    const char* what;
    bool hashed;
    std::string text;
    std::vector<std::string> loaded;
  } cases[] = {
      {"index cut in its last record", true, "E1;G1;1;9\r\nE2;G2;2;10\r\nE3;G", {"E1|G1|1|9", "E2|G2|2|10"}},
      {"index cut in an entry ID", true, "E1;G1;1;9\r\nE2", {"E1|G1|1|9"}},
      {"queue cut after its counter", false, "E1;G1;C;9\r\nE2;G2;C;", {"E1|G1|C|9"}},
      {"only a cut line", false, "E1;G1;C", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Log.clear();
    test::TempDir dir;
    const std::string path = dir.File("a.lst");
    WriteFileBytes(path, c.text);
    TItemsList list(c.hashed);
    EXPECT_FALSE(list.LoadFromFile(path));
    EXPECT_EQ(Errors(), 1u);
    std::vector<std::string> loaded = Walk(list);
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_TRUE(list.Changed());
    ASSERT_TRUE(list.SaveChanged());
    const std::string saved = ReadFileBytes(path);
    EXPECT_TRUE(saved.empty() || saved.substr(saved.size() - 2) == "\r\n") << saved;
    TItemsList again(c.hashed);
    EXPECT_TRUE(again.LoadFromFile(path));
    EXPECT_EQ(again.Count(), static_cast<int32_t>(c.loaded.size()));
  }
}

// A journal append or a save that fails (here: a folder stands where the
// file goes) leaves the record in memory and is noted with the file and the
// system's error text until a save succeeds; after a failed append the
// journal takes nothing more (its last line may be cut), and the saver's
// next save writes every record and clears the failure.
TEST_F(ItemsList, WriteFailureIsNotedUntilASaveSucceeds) {
  const std::string path = File("a.out"), journal = path + JournalFileExt;
  WriteFileBytes(path, "E1;G1;C;9\r\n");
  TItemsList queue(false);
  ASSERT_TRUE(queue.LoadFromFile(path));
  EXPECT_EQ(queue.WriteError(), "");
  ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
  queue.Put("E2", Rec("E2", "G2", "C", "9"), kkEntryID);
  EXPECT_EQ(queue.WriteError(), "Cannot write " + journal + ": Is a directory");
  EXPECT_EQ(Errors(), 1u);
  ASSERT_EQ(rmdir(journal.c_str()), 0);
  queue.Put("E3", Rec("E3", "G3", "C", "9"), kkEntryID);  // not appended after a failed append
  EXPECT_FALSE(Exists(journal));
  EXPECT_EQ(queue.WriteError(), "Cannot write " + journal + ": Is a directory");  // the first failure
  EXPECT_TRUE(queue.Unjournaled("E2"));
  EXPECT_TRUE(queue.Unjournaled("E3"));
  EXPECT_FALSE(queue.Unjournaled("E1"));

  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);  // the save fails too
  EXPECT_FALSE(queue.SaveChanged());
  EXPECT_EQ(queue.WriteError(), "Cannot write " + journal + ": Is a directory");
  ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
  ASSERT_TRUE(queue.SaveChanged());
  EXPECT_EQ(queue.WriteError(), "");
  EXPECT_FALSE(queue.Unjournaled("E2"));
  EXPECT_EQ(ReadFileBytes(path), "E1;G1;C;9\r\nE2;G2;C;9\r\nE3;G3;C;9\r\n");
  queue.Put("E4", Rec("E4", "G4", "C", "9"), kkEntryID);  // the journal takes records again
  EXPECT_EQ(ReadFileBytes(journal), "E4;G4;C;9\r\n");

  // A failed save alone is noted with the list's own file.
  TItemsList index(true);
  index.LoadFromFile(File("a.idx"));
  index.Put("E1", Rec("E1", "G1", "1", "9"), kkEntryID);
  ASSERT_EQ(mkdir(File("a.idx.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(index.SaveToFile());
  EXPECT_EQ(index.WriteError().rfind("Cannot write " + File("a.idx") + ": ", 0), 0u) << index.WriteError();
  EXPECT_TRUE(index.SaveToFile(File("copy.idx")));  // another file: no change
  EXPECT_NE(index.WriteError(), "");
  // Refusing to replace a file not read to its end is no write failure.
  ItemsListReadLimit = 3;
  WriteFileBytes(File("b.idx"), "E1;G1;1;9\r\n");
  TItemsList unread(true);
  EXPECT_FALSE(unread.LoadFromFile(File("b.idx")));
  ItemsListReadLimit = -1;
  EXPECT_FALSE(unread.SaveToFile());
  EXPECT_EQ(unread.WriteError(), "");
}

// ---- the queue's journal -------------------------------------------------------------------

// A record put into the queue is in its journal at once; a list that loads
// the file before any save (the process was killed) finds it after the
// file's records, each line put by its EntryID as it was put; a save folds
// the journal into the file and removes it.
TEST_F(ItemsList, JournalKeepsPutsUntilTheNextSave) {
  const std::string path = File("a.out"), journal = path + JournalFileExt;
  WriteFileBytes(path, "E1;G1;C;9\r\nE2;G2;C;9\r\n");
  {
    TItemsList queue(false);
    ASSERT_TRUE(queue.LoadFromFile(path));
    EXPECT_FALSE(queue.Changed());
    queue.Put("E3", Rec("E3", "", "A", "10"), kkEntryID);
    queue.Put("E1", Rec("E1", "G1", "D", "9"), kkEntryID);
    EXPECT_EQ(ReadFileBytes(journal), "E3;;A;10\r\nE1;G1;D;9\r\n");
    EXPECT_EQ(ReadFileBytes(path), "E1;G1;C;9\r\nE2;G2;C;9\r\n");  // no save yet
  }
  TItemsList queue(false);
  EXPECT_TRUE(queue.LoadFromFile(path));
  EXPECT_EQ(Walk(queue), (std::vector<std::string>{"E1|G1|D|9", "E2|G2|C|9", "E3||A|10"}));
  EXPECT_TRUE(queue.Changed());  // the file does not hold the journal's records yet
  ASSERT_TRUE(queue.SaveChanged());
  EXPECT_EQ(ReadFileBytes(path), "E1;G1;D;9\r\nE2;G2;C;9\r\nE3;;A;10\r\n");
  EXPECT_FALSE(Exists(journal));

  // After the save the journal starts again with the next record.
  queue.Put("E4", Rec("E4", "G4", "C", "13"), kkEntryID);
  EXPECT_EQ(ReadFileBytes(journal), "E4;G4;C;13\r\n");
  TItemsList again(false);
  again.LoadFromFile(path);
  EXPECT_EQ(again.Count(), 4);
  EXPECT_EQ(Errors(), 0u);
}

// A journal cut in a line (the process killed in its write) gives its whole
// lines; the cut text leaves the file, so the next record starts its own
// line. A queue without a file yet takes the journal's records too.
TEST_F(ItemsList, JournalCutMidLineLoadsWhatIsWhole) {
  const struct {
    const char* what;
    const char* file;  // nullptr: none
    std::string journal;
    std::vector<std::string> loaded;
    std::string journalAfter;
  } cases[] = {
      {"cut in the last line", "E1;G1;C;9\r\n", "E2;G2;C;9\r\nE3;G3;C",
       {"E1|G1|C|9", "E2|G2|C|9"}, "E2;G2;C;9\r\n"},
      {"cut after CR", "E1;G1;C;9\r\n", "E2;G2;C;9\r", {"E1|G1|C|9", "E2|G2|C|9"}, "E2;G2;C;9\r"},
      {"only a cut line", "E1;G1;C;9\r\n", "E2;G", {"E1|G1|C|9"}, ""},
      {"no queue file", nullptr, "E2;;A;10\r\n", {"E2||A|10"}, "E2;;A;10\r\n"},
      {"empty journal", "E1;G1;C;9\r\n", "", {"E1|G1|C|9"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.File("a.out"), journal = path + JournalFileExt;
    if (c.file) WriteFileBytes(path, c.file);
    WriteFileBytes(journal, c.journal);
    TItemsList queue(false);
    EXPECT_EQ(queue.LoadFromFile(path), c.file != nullptr);
    EXPECT_EQ(Walk(queue), c.loaded);
    EXPECT_EQ(ReadFileBytes(journal), c.journalAfter);
    queue.Put("E9", Rec("E9", "G9", "C", "9"), kkEntryID);
    TItemsList after(false);
    after.LoadFromFile(path);
    std::vector<std::string> expected = c.loaded;
    expected.push_back("E9|G9|C|9");
    EXPECT_EQ(Walk(after), expected);
  }
  EXPECT_EQ(Errors(), 0u);
}

// The index journals the records Put and Update store (an Update that
// finds nothing writes nothing); its lines load as file lines.
TEST_F(ItemsList, IndexJournalKeepsLinksUntilTheNextSave) {
  const std::string path = File("a.idx"), journal = path + JournalFileExt;
  WriteFileBytes(path, "E1;G1;1;9\r\n");
  {
    TItemsList index(true);
    ASSERT_TRUE(index.LoadFromFile(path));
    index.Put("E2", Rec("E2", "G2", "3", "10"), kkEntryID);
    index.Update("G1", Rec("E1", "", "2", "9"), kkGroupwareID);
    index.Update("G9", Rec("E9", "G9", "2", "9"), kkGroupwareID);
    EXPECT_EQ(ReadFileBytes(journal), "E2;G2;3;10\r\nE1;G1;2;9\r\n");
  }
  TItemsList index(true);
  ASSERT_TRUE(index.LoadFromFile(path));
  EXPECT_EQ(index.Count(), 2);
  TItemObject r;
  ASSERT_TRUE(index.Find("G1", kkGroupwareID, r));
  EXPECT_EQ(Show(r), "E1|G1|2|9");
  ASSERT_TRUE(index.Find("E2", kkEntryID, r));
  EXPECT_EQ(Show(r), "E2|G2|3|10");
  ASSERT_TRUE(index.SaveChanged());
  EXPECT_FALSE(Exists(journal));
}

// The journal writes a record as a save would (a create marked while it is
// being sent stays marked after a kill).
TEST_F(ItemsList, JournalWritesRecordsAsASaveDoes) {
  const std::string path = File("a.out");
  TItemsList queue(false);
  queue.LoadFromFile(path);
  queue.SetSaveEdit([](TItemObject& r) {
    if (r.Counter == "A") r.GroupwareID = "?";
  });
  queue.Put("E1", Rec("E1", "", "A", "10"), kkEntryID);
  queue.SetSaveEdit(nullptr);
  queue.Put("E2", Rec("E2", "", "A", "10"), kkEntryID);
  EXPECT_EQ(ReadFileBytes(path + JournalFileExt), "E1;?;A;10\r\nE2;;A;10\r\n");
  EXPECT_EQ(Walk(queue), (std::vector<std::string>{"E1||A|10", "E2||A|10"}));
}

// ---- the account's lists -------------------------------------------------------------------

TEST_F(ItemsList, AccountListsMadeFromTheFileBase) {
  const struct {
    const char* what;
    int idx;  // 0 missing, 1 readable, 2 a folder in its place, 3 beside the unsaved mark, 4 cut, 5 beside a run mark
    bool fresh;
    bool freshAfter;
  } cases[] = {
      {"missing index", 0, false, true},   {"unreadable index", 2, false, true},
      {"readable index", 1, false, false}, {"fresh, missing", 0, true, true},
      {"index of a run that could not save", 3, false, true},
      {"index cut in its last line", 4, false, true},
      {"index of a run that ended with its process", 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    TUserSetting s;
    s.Section = "a@x.org";
    s.AccountPath = dir.Path();
    s.Fresh = c.fresh;
    const std::string base = dir.Path() + "/a@x.org";
    if (c.idx == 1 || c.idx == 3 || c.idx == 5) WriteFileBytes(base + ".idx", "E1;G1;1;9\r\n");
    if (c.idx == 5) WriteFileBytes(base + RunMarkExt, "");
    if (c.idx == 3) WriteFileBytes(base + UnsavedMarkExt, "");
    if (c.idx == 4) WriteFileBytes(base + ".idx", "E1;G1;1;9\r\nE5;G");
    if (c.idx == 2) {
      ASSERT_EQ(mkdir((base + ".idx").c_str(), 0755), 0);
    }
    WriteFileBytes(base + ".out", "E2;;C;9\r\n");
    Log.clear();

    CreateItemLists(s);
    ASSERT_NE(s.Index, nullptr);
    ASSERT_NE(s.Queue, nullptr);
    EXPECT_TRUE(s.Index->Hashed());
    EXPECT_FALSE(s.Queue->Hashed());
    EXPECT_EQ(s.Index->Count(), c.idx == 1 || c.idx >= 3 ? 1 : 0);
    EXPECT_FALSE(Exists(base + RunMarkExt));
    EXPECT_EQ(Walk(*s.Queue), std::vector<std::string>{"E2||C|9"});
    EXPECT_EQ(s.Fresh, c.freshAfter);
    bool noted = std::any_of(Log.begin(), Log.end(),
                             [](const std::string& l) { return l.find("set fresh") != std::string::npos; });
    EXPECT_EQ(noted, c.freshAfter && !c.fresh);

    TItemsList* index = s.Index;
    CreateItemLists(s);  // present lists are kept as they are
    EXPECT_EQ(s.Index, index);

    s.Queue->Put("E3", Rec("E3", "", "A", "10"), kkEntryID);
    s.Index->Put("E4", Rec("E4", "G4", "0", "10"), kkEntryID);
    SaveItemLists(s);
    EXPECT_EQ(ReadFileBytes(base + ".out"), "E2;;C;9\r\nE3;;A;10\r\n");
    if (c.idx != 2) {
      EXPECT_NE(ReadFileBytes(base + ".idx").find("E4;G4;0;10\r\n"), std::string::npos);
    }

    FreeItemLists(s);
    EXPECT_EQ(s.Index, nullptr);
    EXPECT_EQ(s.Queue, nullptr);
  }
}

// The account's state on disk across write failures. BeginListChanges
// makes the run mark and EndListChanges removes it once both lists are
// saved; a write failure turns it into the unsaved mark, is named by
// ItemListsWriteError and fails both. A queue that cannot be saved as its
// account goes keeps each item change by the name of a file (what cannot be
// kept so is named in an error box); the next load sets the account fresh
// for the unsaved mark and queues the kept changes again, and the queue's
// next save removes their files.
TEST_F(ItemsList, AccountStateOnDiskAcrossWriteFailures) {
  test::TempDir dir;
  TUserSetting s;
  s.Section = s.Email = "a@x.org";
  s.AccountPath = dir.Path();
  const std::string base = dir.Path() + "/a@x.org", running = base + RunMarkExt, mark = base + UnsavedMarkExt;
  const std::string journal = base + ".out" + JournalFileExt;
  WriteFileBytes(base + ".idx", "E1;G1;1;9\r\nE2;G2;1;9\r\n");
  CreateItemLists(s);
  StopItemsSaver();  // the saves below are the test's own
  ASSERT_FALSE(s.Fresh);
  std::string error;
  ASSERT_TRUE(BeginListChanges(s, error)) << error;
  EXPECT_TRUE(Exists(running));
  EXPECT_EQ(ReadFileBytes(running), "");
  EXPECT_FALSE(Exists(mark));
  s.Index->Put("E3", Rec("E3", "G3", "0", "9"), kkEntryID);
  ASSERT_TRUE(EndListChanges(s, error)) << error;
  EXPECT_FALSE(Exists(running));
  EXPECT_FALSE(Exists(mark));
  EXPECT_NE(ReadFileBytes(base + ".idx").find("E3;G3;0;9\r\n"), std::string::npos);

  ASSERT_TRUE(BeginListChanges(s, error)) << error;
  ASSERT_EQ(mkdir(journal.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base + ".out.tmp").c_str(), 0755), 0);
  s.Queue->Put("E1", Rec("E1", "G1", "C", "9"), kkEntryID);
  s.Queue->Put("F1,Events%5CA,Events%5CB", Rec("F1,Events%5CA,Events%5CB", "", "F", "9"), kkEntryID);
  s.Queue->Put("E2", Rec("E2", "G2", "C", "9"), kkEntryID);
  s.Queue->Put("E4", Rec("E4", "", "A", "9"), kkEntryID);
  const std::string failure = "Cannot write " + journal + ": Is a directory";
  EXPECT_EQ(ItemListsWriteError(s), failure);
  EXPECT_TRUE(Exists(mark));
  EXPECT_FALSE(Exists(running));
  EXPECT_FALSE(EndListChanges(s, error));
  EXPECT_EQ(error, failure);
  EXPECT_TRUE(Exists(mark));
  EXPECT_FALSE(BeginListChanges(s, error));  // the queue still cannot be saved
  EXPECT_EQ(error, failure);

  FreeItemLists(s);
  EXPECT_TRUE(Exists(mark));
  EXPECT_TRUE(Exists(base + KeptChangeExt + "E1"));
  EXPECT_TRUE(Exists(base + KeptChangeExt + "E2"));
  EXPECT_FALSE(Exists(base + KeptChangeExt + "E4"));  // the scan finds a new item again
  ASSERT_EQ(Boxes.Texts().size(), 1u);
  const std::string box = Boxes.Texts()[0];
  EXPECT_NE(box.find("a@x.org"), std::string::npos) << box;
  EXPECT_NE(box.find(failure), std::string::npos) << box;
  EXPECT_NE(box.find("F1,Events%5CA,Events%5CB;;F;9"), std::string::npos) << box;
  EXPECT_EQ(box.find("E1;"), std::string::npos) << box;

  ASSERT_EQ(rmdir(journal.c_str()), 0);
  ASSERT_EQ(rmdir((base + ".out.tmp").c_str()), 0);
  CreateItemLists(s);
  StopItemsSaver();
  EXPECT_TRUE(s.Fresh);
  EXPECT_EQ(Walk(*s.Queue), (std::vector<std::string>{"E1|G1|C|9", "E2|G2|C|9"}));
  EXPECT_TRUE(Exists(base + KeptChangeExt + "E1"));  // until the queue is saved
  ASSERT_TRUE(s.Queue->SaveChanged());
  EXPECT_FALSE(Exists(base + KeptChangeExt + "E1"));
  EXPECT_FALSE(Exists(base + KeptChangeExt + "E2"));
  EXPECT_EQ(ReadFileBytes(base + ".out"), "E1;G1;C;9\r\nE2;G2;C;9\r\n");
  FreeItemLists(s);
  EXPECT_TRUE(Exists(mark));  // fresh: kept until a run links the items
}

TEST_F(ItemsList, SettingsLoadAndSaveThroughTheHooks) {
  SettingsHooks().CreateItemLists = CreateItemLists;
  SettingsHooks().SaveItemLists = SaveItemLists;
  SettingsHooks().FreeAccountObjects = [](TUserSetting& s) { FreeItemLists(s); };
  WriteCfg(std::string("[Global]\r\nLogging=1\r\nAccountList=a@x.org;b@x.org;\r\n") +  //
           "[a@x.org]\r\nEmail=a@x.org\r\nFresh=0\r\n" + test::kFolderIDs +          //
           "[b@x.org]\r\nEmail=b@x.org\r\nFresh=0\r\n" + test::kFolderIDs);
  WriteFileBytes(DataFolder() + "a@x.org.idx", "E1;G1;4;9\r\n");
  WriteFileBytes(DataFolder() + "a@x.org.out", "E1;G1;C;9\r\n");

  ASSERT_TRUE(LoadSettings());
  ASSERT_EQ(UserSettings->Count(), 2);
  TUserSetting& a = *Account(0);
  TUserSetting& b = *Account(1);
  ASSERT_TRUE(a.Index && a.Queue && b.Index && b.Queue);
  TItemObject got;
  ASSERT_TRUE(a.Index->Find("G1", kkGroupwareID, got));
  EXPECT_EQ(got.Counter, "4");
  EXPECT_EQ(a.Queue->Count(), 1);
  EXPECT_FALSE(a.Fresh);
  EXPECT_TRUE(b.Fresh);  // no index file

  a.Index->Update("G1", Rec("E1", "G1", "5", "9"), kkGroupwareID);
  a.Queue->Clear();
  ASSERT_TRUE(SaveSettings(true));
  EXPECT_EQ(ReadFileBytes(DataFolder() + "a@x.org.idx"), "E1;G1;5;9\r\n");
  EXPECT_EQ(ReadFileBytes(DataFolder() + "a@x.org.out"), "");
  EXPECT_EQ(ReadFileBytes(DataFolder() + "b@x.org.idx"), "");

  ASSERT_TRUE(LoadSettings());  // frees the old accounts and their lists
  EXPECT_TRUE(Account(1)->Fresh);
  EXPECT_EQ(Account(0)->Index->Count(), 1);
}

// Each change marks the list for its next save; reading the file, a change
// that finds nothing and a save to the remembered file leave it unmarked.
TEST_F(ItemsList, EveryChangeMarksTheListForTheSaver) {
  struct {
    const char* what;
    bool hashed;
    std::function<void(TItemsList&)> change;
    bool changed;
  } cases[] = {
      {"put", true, [](TItemsList& l) { l.Put("E9", Rec("E9", "G9", "1", "9"), kkEntryID); }, true},
      {"update", true, [](TItemsList& l) { l.Update("G1", Rec("E1", "G1", "2", "9"), kkGroupwareID); }, true},
      {"update of nothing", true, [](TItemsList& l) { l.Update("G8", Rec("E8", "G8", "2", "9"), kkGroupwareID); },
       false},
      {"remove", true, [](TItemsList& l) { l.Remove("E1", kkEntryID); }, true},
      {"remove of nothing", true, [](TItemsList& l) { l.Remove("E8", kkEntryID); }, false},
      {"delete while walking", true,
       [](TItemsList& l) {
         TItemObject r;
         l.First(kkGroupwareID, r);
         l.DeleteCurrent(kkGroupwareID);
       },
       true},
      {"clear", true, [](TItemsList& l) { l.Clear(); }, true},
      {"line added", true, [](TItemsList& l) { l.AddLine("E7;G7;1;9"); }, true},
      {"blank line added", true, [](TItemsList& l) { l.AddLine("  "); }, false},
      {"find and walk", true,
       [](TItemsList& l) {
         TItemObject r;
         l.Find("E1", kkEntryID, r);
         Walk(l);
       },
       false},
      {"queued", false, [](TItemsList& l) { l.Put("E9", Rec("E9", "", "C", "9"), kkEntryID); }, true},
      {"taken for sending", false,
       [](TItemsList& l) {
         TItemObject r;
         int64_t ticket = 0;
         l.First(kkEntryID, r);
         l.TakeCurrent(r, ticket);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string file = dir.File("list");
    WriteFileBytes(file, "E1;G1;1;9\r\nE2;G2;1;9\r\n");
    TItemsList list(c.hashed);
    ASSERT_TRUE(list.LoadFromFile(file));
    EXPECT_FALSE(list.Changed());
    c.change(list);
    EXPECT_EQ(list.Changed(), c.changed);
    ASSERT_TRUE(list.SaveToFile(dir.File("copy")));
    EXPECT_EQ(list.Changed(), c.changed) << "a copy elsewhere is not the list's file";
    ASSERT_TRUE(list.SaveToFile());
    EXPECT_FALSE(list.Changed());
  }
  TItemsList fresh(false);
  test::TempDir dir;
  EXPECT_FALSE(fresh.LoadFromFile(dir.File("missing")));
  EXPECT_FALSE(fresh.Changed());
}

// A queue record taken off for sending stays in the file at its place until
// it is settled or put back, and a save edit marks every save while it is set.
TEST_F(ItemsList, ARecordBeingSentIsWrittenUntilSettled) {
  test::TempDir dir;
  const std::string file = dir.File("a.out");
  WriteFileBytes(file, "A;;A;9\r\nB;GB;C;9\r\nC;GC;C;9\r\n");
  TItemsList queue(false);
  ASSERT_TRUE(queue.LoadFromFile(file));
  queue.SetSaveEdit([](TItemObject& r) {
    if (r.Counter == "A" && r.GroupwareID.empty()) r.GroupwareID = "?";
  });
  TItemObject r;
  int64_t tA = 0, tB = 0;
  ASSERT_TRUE(queue.First(kkEntryID, r));
  ASSERT_TRUE(queue.TakeCurrent(r, tA));
  ASSERT_TRUE(queue.Next(kkEntryID, r));
  ASSERT_TRUE(queue.TakeCurrent(r, tB));
  queue.Put("D", Rec("D", "", "A", "9"), kkEntryID);
  ASSERT_TRUE(queue.SaveToFile());
  EXPECT_EQ(ReadFileBytes(file), "A;?;A;9\r\nB;GB;C;9\r\nC;GC;C;9\r\nD;?;A;9\r\n");
  EXPECT_EQ(Walk(queue), (std::vector<std::string>{"C|GC|C|9", "D||A|9"}));  // the edit is the file's only

  queue.Settle(tA);  // sent
  EXPECT_TRUE(queue.Changed());
  r = Rec("B", "GB", "C", "9");
  EXPECT_TRUE(queue.PutBack(r, tB));  // failed: back at its place
  queue.SetSaveEdit(nullptr);
  ASSERT_TRUE(queue.SaveToFile());
  EXPECT_EQ(ReadFileBytes(file), "B;GB;C;9\r\nC;GC;C;9\r\nD;;A;9\r\n");

  ASSERT_TRUE(queue.First(kkEntryID, r));
  ASSERT_TRUE(queue.TakeCurrent(r, tB));
  queue.Put("B", Rec("B", "GB", "C", "9"), kkEntryID);  // changed again while being sent
  EXPECT_FALSE(queue.PutBack(r, tB));                   // the newer record stays, the taken one goes
  ASSERT_TRUE(queue.SaveToFile());
  EXPECT_EQ(ReadFileBytes(file), "C;GC;C;9\r\nD;;A;9\r\nB;GB;C;9\r\n");
}

// The account's lists are watched by the saver: one pass writes each list
// that changed once, however many changes it took, and leaves an unchanged
// list alone; the saver's own thread gets a burst to disk with a few writes.
TEST_F(ItemsList, TheSaverWritesABurstOfChangesAFewTimes) {
  constexpr int kItems = 200, kRounds = 50;  // 10,000 changes to each list
  test::TempDir dir;
  TUserSetting s;
  s.Section = "a@x.org";
  s.AccountPath = dir.Path();
  const std::string base = dir.Path() + "/a@x.org";
  WriteFileBytes(base + ".idx", "X0;Y0;1;9\r\n");
  CreateItemLists(s);
  ASSERT_TRUE(s.Index && s.Queue);
  EXPECT_TRUE(ItemsSaverRunning());
  StopItemsSaver();  // the passes below are made by hand
  const auto burst = [&s](int Mark) {
    for (int round = 0; round < kRounds; ++round)
      for (int i = 0; i < kItems; ++i) {
        const std::string e = test::Numbered("E", i), g = test::Numbered("G", i);
        s.Index->Put(e, Rec(e, g, std::to_string(Mark + round), "9"), kkEntryID);
        s.Queue->Put(e, Rec(e, g, round % 2 ? "C" : "A", "9"), kkEntryID);
      }
  };
  const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };

  int64_t before = ItemsListWrites;
  SaveChangedItemLists();
  EXPECT_EQ(ItemsListWrites - before, 0) << "lists as they were read";
  burst(0);
  before = ItemsListWrites;
  SaveChangedItemLists();
  EXPECT_EQ(ItemsListWrites - before, 2) << "the index and the queue once each";
  EXPECT_EQ(lines(ReadFileBytes(base + ".idx")), kItems + 1);
  EXPECT_EQ(lines(ReadFileBytes(base + ".out")), kItems);
  EXPECT_NE(ReadFileBytes(base + ".out").find("E7;G7;C;9\r\n"), std::string::npos);
  SaveChangedItemLists();
  EXPECT_EQ(ItemsListWrites - before, 2) << "nothing changed since";
  s.Queue->Remove("E3", kkEntryID);
  SaveChangedItemLists();
  EXPECT_EQ(ItemsListWrites - before, 3) << "only the queue changed";

  // The saver's thread: the burst is on disk within the deadline, with far
  // fewer writes than changes.
  StartItemsSaver(std::chrono::milliseconds(100));
  before = ItemsListWrites;
  burst(1000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool written = false;
  while (!written && std::chrono::steady_clock::now() < deadline) {
    // Every record's last change, in both files: the saver has written the
    // lists after the burst ended, so neither is left changed.
    const std::string index = ReadFileBytes(base + ".idx"), queue = ReadFileBytes(base + ".out");
    const std::string last = ";" + std::to_string(1000 + kRounds - 1) + ";9\r\n";
    size_t current = 0;
    for (size_t at = index.find(last); at != std::string::npos; at = index.find(last, at + 1)) ++current;
    written = current == static_cast<size_t>(kItems) && lines(queue) == kItems &&
              static_cast<size_t>(std::count(queue.begin(), queue.end(), 'C')) == static_cast<size_t>(kItems);
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StopItemsSaver();
  EXPECT_TRUE(written);
  EXPECT_LT(ItemsListWrites - before, 200) << "not one write per change";
  const int64_t stopped = ItemsListWrites;
  s.Queue->Clear();
  FreeItemLists(s);  // saves what changed before it frees
  EXPECT_EQ(ItemsListWrites - stopped, 1);
  EXPECT_EQ(ReadFileBytes(base + ".out"), "");
}

}  // namespace
}  // namespace qz
