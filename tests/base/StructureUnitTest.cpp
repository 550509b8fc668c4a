/*
 * Exercises the object list, the keyed object collection, the XOR scrambler, the file append and
 * the first-of-list helper through their public calls. Ownership runs through the collection
 * tests: TNoted writes its id into a vector when destroyed, so a test can tell objects that were
 * dropped from a container from objects that were freed. Errors are compared by exact message
 * text, which ExpectMessage turns into a string. The scrambler tests work on in-memory buffers,
 * while the append tests use real files in a temporary folder and a global log hook that the
 * fixture resets.
 */
#include "base/StructureUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <vector>

#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Numbered;

// An object that records its destruction.
class TNoted : public TObject {
 public:
  // Keeps a reference to the vector, not a copy, so the vector must outlive the object. The tests
  // declare it before their TNoted locals because locals are destroyed in reverse order.
  TNoted(std::vector<int>& freed, int id) : Freed(freed), Id(id) {}
  ~TNoted() override { Freed.push_back(Id); }
  std::vector<int>& Freed;
  int Id;
};

// Runs f and returns the message of a platform::Exception, or a fixed marker when nothing was
// thrown, so success and failure can be compared with one EXPECT_EQ. An exception of another type
// passes through and fails the test.
std::string ExpectMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Exception& e) {
    return e.Message;
  }
  return "<no exception>";
}

// ---- TObjectCollection -----------------------------------------------------

TEST(StructureUnit, ObjectCollectionBasics) {
  std::vector<int> freed;
  TNoted a(freed, 1), b(freed, 2), c(freed, 3);
  TObjectCollection list;
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&b), 1);
  // Inserting at 0 shifts the others up: the order is now c, a, b, which is why a is found at
  // index 1 below.
  list.Insert(0, &c);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Get(0), &c);
  EXPECT_EQ(list.IndexOf(&a), 1);
  EXPECT_EQ(list.IndexOf(nullptr), -1);
  // Put overwrites the slot without growing the list. The list becomes c, a, a, and the duplicate
  // is needed for the Remove check further down.
  list.Put(2, &a);
  EXPECT_EQ(list.Get(2), &a);
  list.Delete(0);
  EXPECT_EQ(list.Count(), 2);
  list.Remove(&a);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Get(0), &a);  // the first of the two 'a' went
  list.Remove(&c);             // not in the list: nothing happens
  EXPECT_EQ(list.Count(), 1);
  EXPECT_TRUE(freed.empty());  // deleting from the list frees nothing
}

TEST(StructureUnit, ObjectCollectionIndexErrors) {
  TObjectCollection list;
  TObject x;
  list.Add(&x);
  // With one entry the sole valid index is 0, so 1 is the first index past the end. The rejected
  // index appears in the message, sign included.
  const struct {
    const char* what;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"Get", [&] { list.Get(1); }, "List index out of bounds (1)"},
      {"Get negative", [&] { list.Get(-1); }, "List index out of bounds (-1)"},
      {"Put", [&] { list.Put(5, &x); }, "List index out of bounds (5)"},
      {"Delete", [&] { list.Delete(1); }, "List index out of bounds (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExpectMessage(c.call), c.message);
    // The call runs a second time to check the exception type, since ExpectMessage catches the
    // base class. This works because a failed call leaves the list unchanged, as the final count
    // confirms.
    EXPECT_THROW(c.call(), platform::EListError);
  }
  EXPECT_EQ(list.Count(), 1);
}

TEST(StructureUnit, ObjectCollectionFreeAllInIndexOrder) {
  std::vector<int> freed;
  {
    TObjectCollection list;
    list.Add(new TNoted(freed, 2));
    list.Add(new TNoted(freed, 0));
    // The insertion lands between the two added objects, so the list order 2, 1, 0 differs from
    // both creation order and numeric order. Only freeing by ascending index gives the expected
    // vector.
    list.Insert(1, new TNoted(freed, 1));
    list.FreeAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(freed, (std::vector<int>{2, 1, 0}));
  }
  // Destroying a collection leaves its objects alive.
  freed.clear();
  // A stack object: had the list freed it on destruction, 9 would already be in the vector at the
  // check below. Its own destructor runs after that check.
  TNoted kept(freed, 9);
  { TObjectCollection list; list.Add(&kept); }
  EXPECT_TRUE(freed.empty());
}

// ---- THashObjectCollection ---------------------------------------------------

TEST(StructureUnit, HashCollectionKeysIgnoreCase) {
  std::vector<int> freed;
  TNoted x(freed, 1), y(freed, 2);
  THashObjectCollection map;
  EXPECT_TRUE(map.Put("A1", &x));
  EXPECT_EQ(map.Get("a1"), &x);
  EXPECT_FALSE(map.Put("a1", &y));  // replaces x by y; x not freed
  EXPECT_EQ(map.Get("A1"), &y);
  EXPECT_EQ(map.Count(), 1);
  EXPECT_TRUE(freed.empty());
  map.First();
  EXPECT_EQ(map.CurrentKey(), "A1");  // kept as first given
  EXPECT_EQ(map.Get("b"), nullptr);
  EXPECT_EQ(map.Remove("b"), nullptr);
  // Remove hands the object back to the caller instead of freeing it. An unknown key gives
  // nullptr, as in the line above, and is no error.
  EXPECT_EQ(map.Remove("A1"), &y);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_TRUE(freed.empty());
}

TEST(StructureUnit, HashCollectionCursorWalk) {
  std::vector<int> freed;
  std::vector<std::unique_ptr<TNoted>> objects;
  THashObjectCollection map;
  // A new map has no cursor, and using it in that state is harmless: nullptr or an empty key comes
  // back. That differs from a cursor made stale by a change, which throws.
  EXPECT_EQ(map.Next(), nullptr);  // before First
  EXPECT_EQ(map.Current(), nullptr);
  EXPECT_EQ(map.CurrentKey(), "");
  map.DeleteCurrent();             // no cursor: nothing
  EXPECT_EQ(map.First(), nullptr);  // empty
  for (int i = 0; i < 30; ++i) {
    objects.push_back(std::make_unique<TNoted>(freed, i));
    map.Put(Numbered("Key", i), objects.back().get());
  }
  // A plain walk sees every object once.
  std::set<int> seen;
  for (TObject* o = map.First(); o != nullptr; o = map.Next()) {
    EXPECT_EQ(map.Current(), o);
    EXPECT_EQ(map.CurrentKey(), Numbered("Key", static_cast<TNoted*>(o)->Id));
    // insert().second is false for an id already seen, so a repeated object fails here, and the
    // size check after the loop catches a skipped one.
    EXPECT_TRUE(seen.insert(static_cast<TNoted*>(o)->Id).second);
  }
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_EQ(map.Next(), nullptr);  // stays at the end

  // Deleting every second entry while walking.
  std::vector<int> visited;
  std::set<int> deleted;
  int n = 0;
  // Deleting the current entry must leave the cursor able to move on. The 2nd, 4th and so on up to
  // the 30th visited entries go, which makes 15 deletions and 15 survivors while all 30 are still
  // visited once.
  for (TObject* o = map.First(); o != nullptr; o = map.Next()) {
    const int id = static_cast<TNoted*>(o)->Id;
    visited.push_back(id);
    if (n++ % 2 == 1) {
      map.DeleteCurrent();
      deleted.insert(id);
      EXPECT_EQ(map.Current(), nullptr);
    }
  }
  EXPECT_EQ(visited.size(), 30u);
  EXPECT_EQ(std::set<int>(visited.begin(), visited.end()).size(), 30u);
  EXPECT_EQ(map.Count(), 15);
  // Looks up each id with an upper-case prefix, so it also checks that keys still match without
  // regard to case after the deletions. An id must be found exactly when it was not deleted.
  for (int id = 0; id < 30; ++id) EXPECT_EQ(map.Get(Numbered("KEY", id)) != nullptr, !deleted.count(id));
  EXPECT_TRUE(freed.empty());
}

TEST(StructureUnit, HashCollectionCursorInvalidation) {
  std::vector<int> freed;
  TNoted a(freed, 1), b(freed, 2);
  // Pairs each operation with whether it makes an open cursor unusable. Adding, removing by key
  // and clearing do; replacing the object under an existing key, deleting through the cursor and
  // reading do not.
  const struct {
    const char* what;
    std::function<void(THashObjectCollection&)> change;
    bool invalidates;
  } cases[] = {
      {"put of another key", [&](THashObjectCollection& m) { m.Put("new", &a); }, true},
      {"remove of another key", [&](THashObjectCollection& m) { m.Remove("k2"); }, true},
      {"clear", [&](THashObjectCollection& m) { m.Clear(); }, true},
      {"put replacing an object", [&](THashObjectCollection& m) { m.Put("K2", &b); }, false},
      {"delete current", [&](THashObjectCollection& m) { m.DeleteCurrent(); }, false},
      {"get", [&](THashObjectCollection& m) { m.Get("k1"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    THashObjectCollection map;
    for (int i = 0; i < 5; ++i) map.Put(Numbered("k", i), &a);
    // The cursor has to be set before the change, because without one the calls return empty
    // results and nothing would throw.
    ASSERT_NE(map.First(), nullptr);
    c.change(map);
    if (c.invalidates) {
      EXPECT_EQ(ExpectMessage([&] { map.Next(); }), "Iterator no longer valid");
      EXPECT_EQ(ExpectMessage([&] { map.Current(); }), "Iterator no longer valid");
      EXPECT_EQ(ExpectMessage([&] { map.CurrentKey(); }), "Iterator no longer valid");
      EXPECT_EQ(ExpectMessage([&] { map.DeleteCurrent(); }), "Iterator no longer valid");
      // The stale state persists through the four failed calls above and ends only when First sets
      // the cursor anew.
      map.First();  // First makes it usable again
      EXPECT_EQ(ExpectMessage([&] { map.Next(); }), "<no exception>");
    } else {
      EXPECT_EQ(ExpectMessage([&] { map.Next(); }), "<no exception>");
    }
  }
}

TEST(StructureUnit, HashCollectionClearFreeAllAndDestroy) {
  std::vector<int> freed;
  TNoted a(freed, 1), b(freed, 2);
  {
    THashObjectCollection map;
    map.Put("a", &a);
    map.Put("b", &b);
    map.Clear();
    EXPECT_EQ(map.Count(), 0);
    EXPECT_TRUE(freed.empty());
    map.Put("a", &a);
  }  // destroyed with an entry: the object stays alive
  EXPECT_TRUE(freed.empty());

  THashObjectCollection map;
  map.Put("x", new TNoted(freed, 7));
  map.Put("y", new TNoted(freed, 8));
  map.First();
  map.FreeAll();
  EXPECT_EQ(map.Count(), 0);
  // Compared as sets because the order in which a hash collection frees its objects is not part of
  // the contract. Clear leaves the objects alive, FreeAll destroys them.
  EXPECT_EQ(std::set<int>(freed.begin(), freed.end()), (std::set<int>{7, 8}));
}

// ---- record scrambler and file join ----------------------------------------

using qz::test::ReadFileBytes;
using qz::test::WriteFileBytes;

// Fixed seeds make the data the same on every run, so a failure can be repeated. The cast keeps
// the low byte of each 32-bit number.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(XorScrambleTest, TwiceWithTheSameOffsetGivesTheInputBack) {
  const std::string input = RandomBytes(2848, 7);
  // The offsets lie on both sides of the 16-byte table length and far beyond it, to check the wrap
  // of the index. Scrambling twice restores the data because (b ^ k) ^ k equals b.
  for (int32_t offset : {0, 1, 7, 15, 16, 17, 1424, 2848, 100000}) {
    for (int32_t count : {0, 1, 15, 16, 17, 1000, 2848}) {
      SCOPED_TRACE(std::to_string(offset) + "/" + std::to_string(count));
      std::string buf = input;
      XorScramble(buf.data(), count, offset);
      EXPECT_EQ(buf.substr(static_cast<size_t>(count)), input.substr(static_cast<size_t>(count)))
          << "bytes after Count stay";
      // Only from 16 bytes on is the whole table used. For shorter counts, and above all for 0, no
      // change is demanded.
      if (count >= 16) {
        EXPECT_NE(buf, input);
      }
      XorScramble(buf.data(), count, offset);
      EXPECT_EQ(buf, input);
    }
  }
}

TEST(XorScrambleTest, OffsetPicksTheKeyEntry) {
  std::string zeros(64, '\0');
  std::string at0 = zeros, at16 = zeros, at5 = zeros;
  XorScramble(at0.data(), 64, 0);
  XorScramble(at16.data(), 64, 16);
  XorScramble(at5.data(), 64, 5);
  EXPECT_EQ(at0, at16) << "the table repeats every 16 bytes";
  EXPECT_EQ(at0.substr(16, 16), at0.substr(0, 16));
  EXPECT_EQ(at5.substr(0, 59), at0.substr(5, 59)) << "byte i uses entry (i + Offset) mod 16";
  // Scrambling a record's tail on its own equals scrambling the whole record.
  std::string whole = RandomBytes(100, 3), tail = whole.substr(37);
  XorScramble(whole.data(), 100, 0);
  // The tail starts at byte 37, so it has 100 - 37 = 63 bytes and must be given offset 37, which
  // selects entry 37 mod 16 = 5. Offset 0 would pair it with the wrong entries.
  XorScramble(tail.data(), 63, 37);
  EXPECT_EQ(whole.substr(37), tail);
}

// Stored records and passwords were scrambled with this table: a change of
// the key makes every existing file unreadable.
TEST(XorScrambleTest, TheTableIsFixed) {
  // XOR with zero yields the key byte itself, so this buffer shows the table directly. The last 4
  // of the 20 bytes show the wrap to its start.
  std::string zeros(20, '\0');
  XorScramble(zeros.data(), 20, 0);
  EXPECT_EQ(zeros, std::string("\x5A\xC3\x17\x9E\x2B\xF4\x68\x0D\xB1\x7C\xE5\x32\x8F\x46\xD9\xA0"
                               "\x5A\xC3\x17\x9E",
                               20));
  std::string text = "secret";
  // With offset 3 the six bytes use entries 3 to 8.
  XorScramble(text.data(), 6, 3);
  EXPECT_EQ(text, std::string("\xED\x4E\x97\x1A\x68\xC5", 6));
}

class AppendFileTest : public ::testing::Test {
 protected:
  // The hook is a global that outlives the test, so it is reset even after a failed assertion.
  void TearDown() override { StructureWriteLog = nullptr; }
  qz::test::TempDir Dir;
};

TEST_F(AppendFileTest, AppendsInBlocks) {
  // Three blocks hold 196608 bytes, which leaves 3392 for a short last block; a loop that handled
  // only full blocks would lose them.
  std::string big = RandomBytes(200000, 11);  // more than three 64 KB blocks
  WriteFileBytes(Dir.File("dest"), "head:");
  WriteFileBytes(Dir.File("src"), big);
  EXPECT_TRUE(AppendFileTo(Dir.File("dest"), Dir.File("src")));
  EXPECT_EQ(ReadFileBytes(Dir.File("dest")), "head:" + big);
  EXPECT_EQ(ReadFileBytes(Dir.File("src")), big);
  WriteFileBytes(Dir.File("empty"), "");
  EXPECT_TRUE(AppendFileTo(Dir.File("dest"), Dir.File("empty")));
  EXPECT_EQ(ReadFileBytes(Dir.File("dest")), "head:" + big);
}

TEST_F(AppendFileTest, FailuresReportFalse) {
  WriteFileBytes(Dir.File("dest"), "d");
  WriteFileBytes(Dir.File("src"), "s");
  EXPECT_FALSE(AppendFileTo(Dir.File("missing"), Dir.File("src")));
  EXPECT_FALSE(qz::test::RunCommand("test -e " + qz::test::ShellQuote(Dir.File("missing"))).ExitCode == 0)
      << "the destination is not created";
  EXPECT_FALSE(AppendFileTo(Dir.File("dest"), Dir.File("missing")));
  EXPECT_EQ(ReadFileBytes(Dir.File("dest")), "d");

  // Static so that the lambda can write to them without a capture. They keep their values between
  // runs in one process, hence the clear below.
  static std::string logged;
  static int service = -1;
  logged.clear();
  StructureWriteLog = [](uint32_t, uint8_t svc, const std::string& account, const std::string& text, uint8_t level,
                         bool flush, bool whole) {
    service = svc;
    logged = account + "|" + text + "|" + std::to_string(level) + (flush ? "|flush" : "") + (whole ? "|whole" : "");
  };
  // A full device takes the open but not the data: the copy fails.
  EXPECT_FALSE(AppendFileTo("/dev/full", Dir.File("src")));
  EXPECT_EQ(service, 12);
  // The text ends after the level, so both the flush and the whole flag were false.
  EXPECT_EQ(logged, "smtp.exe|Error by joining message to be placed into outgoing queu|1");
}

TEST(FirstOfListTest, TextBeforeTheFirstSemicolon) {
  struct Case {
    const char *In, *Out;
  } cases[] = {{"a;b;c", "a"}, {";b", ""}, {"single", "single"}, {"", ""}, {" a ;b", " a "}, {"a;", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    // Starts with old text to show that an empty first item really clears the result.
    TShortString result = "stale";
    FirstOfList(c.In, result);
    EXPECT_EQ(result, c.Out);
  }
  TShortString result;
  FirstOfList(std::string(300, 'a') + ";b", result);
  EXPECT_EQ(result, std::string(255, 'a')) << "a short string holds 255 bytes";
}

}  // namespace
}  // namespace qz
