/*
 * Checks tHashTable with its keys, entries and iterators, and the string wrapper tStringHash,
 * partly against fixed numbers and partly against Python programs fed with the same input. A key's
 * hash code picks the bucket, and within the bucket's chain a stored key matches only if both its
 * class and its comparison agree. Replacing a value leaves iterators valid, whereas adding,
 * removing, clearing or rehashing makes the others throw until they are reset. Ownership is tested
 * by counting live objects: a table may own its keys, but frees values only when the caller asks
 * for it.
 */
#include "base/HashTableUnit.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "support/TestUtil.h"

namespace qz {
namespace {

using test::Numbered;
using test::RunPython;

// A value that counts how many of its kind are alive.
class TCounted : public TObject {
 public:
  // The counter is held by reference, so it has to outlive the object, whose destructor still
  // writes to it.
  explicit TCounted(int& alive, int id = 0) : Alive(alive), Id(id) { ++Alive; }
  ~TCounted() override { --Alive; }
  int& Alive;
  int Id;
};

// A key with a chosen hash code, equal to another TFixedKey with the same Id.
class TFixedKey : public tComparable {
 public:
  TFixedKey(int id, int32_t hash) : Id(id), Hash(hash) {}
  int32_t CompareTo(const TObject* Other) const override {
    const TFixedKey* o = dynamic_cast<const TFixedKey*>(Other);
    if (o == nullptr) throw ECompareException("TFixedKey cannot be compared with " + Other->ClassName());
    // The hash plays no part in the comparison, which leaves a test free to place a key in
    // whichever bucket it wants.
    return Id < o->Id ? -1 : (Id > o->Id ? 1 : 0);
  }
  int32_t HashCode() const override { return Hash; }
  int Id;
  int32_t Hash;
};

// A key class of its own whose texts compare like tString's.
class TOtherString : public tString {
 public:
  using tString::tString;
};

// Turns an expected failure into text that can be compared. If nothing is thrown, the marker
// returned matches none of the expected messages, so a missing exception fails the test too;
// exceptions of other types pass through.
std::string ExpectMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message;
  }
  return "<no exception>";
}

// ---- keys ----------------------------------------------------------------

TEST(HashTableUnit, StringHashCodes) {
  // The expected codes come from v = v * 31 + byte, starting at 0. The cs column is for tString,
  // the ci column for tStringNoCase, which folds letters to upper case before hashing.
  const struct {
    std::string text;
    int32_t cs, ci;
  } cases[] = {
      {"abc", 96354, 64578},  // 97*961 + 98*31 + 99; 'ABC' = 65*961 + 66*31 + 67
      {"A", 65, 65},
      {"\xff", 255, 255},     // bytes are unsigned
      {"", 0, 0},
      {"\xe4", 0xE4, 0xE4},   // only a..z fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tString(c.text).HashCode(), c.cs);
    EXPECT_EQ(tStringNoCase(c.text).HashCode(), c.ci);
  }
  // Long texts wrap at 32 bits: against Python's arithmetic.
  std::string input;
  std::vector<std::string> texts;
  // A fixed seed gives the same 50 texts on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 50; ++i) {
    std::string t;
    for (int k = 0, n = static_cast<int>(rng() % 40); k < n; ++k) t += static_cast<char>(rng() % 256);
    texts.push_back(t);
    // Bytes travel as decimal numbers, one text per line, because the raw texts may contain line
    // breaks and zero bytes. A text of length 0 becomes an empty line, which the script still
    // answers; it drops only the piece after the last line break.
    for (unsigned char ch : t) input += std::to_string(ch) + ",";
    input += "\n";
  }
  // Python's integers do not overflow, so the script masks to 32 bits at each step and then reads
  // the top bit as a sign: 0xFFFFFFFF becomes -1.
  const std::string script = R"PY(
import sys
def h(bs):
    v = 0
    for b in bs: v = (v * 31 + b) & 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v
def up(b): return b - 32 if 97 <= b <= 122 else b
for line in sys.stdin.read().split('\n')[:-1]:
    bs = [int(x) for x in line.split(',') if x]
    print(h(bs), h([up(b) for b in bs]))
)PY";
  std::istringstream out(RunPython(script, input));
  for (const std::string& t : texts) {
    // Read as 64 bits, so that a result outside the 32-bit range would show up as a mismatch and
    // not be cut to fit.
    int64_t cs = 0, ci = 0;
    ASSERT_TRUE(out >> cs >> ci);
    EXPECT_EQ(tString(t).HashCode(), cs);
    EXPECT_EQ(tStringNoCase(t).HashCode(), ci);
  }
}

TEST(HashTableUnit, CompareToResultsAndErrors) {
  tString a("abc"), b("abd"), upper("ABC");
  tStringNoCase na("abc"), nupper("ABC"), nlonger("abcd");
  EXPECT_EQ(a.CompareTo(&a), 0);
  EXPECT_LT(a.CompareTo(&b), 0);
  EXPECT_GT(b.CompareTo(&a), 0);
  EXPECT_NE(a.CompareTo(&upper), 0);
  EXPECT_EQ(na.CompareTo(&nupper), 0);
  EXPECT_EQ(na.CompareTo(&upper), 0);  // any tString will do
  EXPECT_LT(na.CompareTo(&nlonger), 0);
  EXPECT_GT(nlonger.CompareTo(&upper), 0);
  // The left operand's class decides how letters are compared; the right one only has to supply a
  // text.
  EXPECT_LT(tStringNoCase("a").CompareTo(&b), 0);
  tString upperUmlaut("\xc4");
  EXPECT_NE(tStringNoCase("\xe4").CompareTo(&upperUmlaut), 0);  // only a..z fold
  // Entries are ordered by their keys alone. Two absent keys are equal, and an absent key comes
  // before a present one.
  tHashEntry e1(&a, nullptr), e2(&b, nullptr), e0(nullptr, nullptr), e00(nullptr, nullptr), same(&a, nullptr);
  EXPECT_EQ(e1.CompareTo(&same), 0);
  EXPECT_LT(e1.CompareTo(&e2), 0);
  EXPECT_EQ(e0.CompareTo(&e00), 0);
  EXPECT_EQ(e0.CompareTo(&e1), -1);
  EXPECT_EQ(e1.HashCode(), a.HashCode());
  EXPECT_EQ(e0.HashCode(), 0);

  int alive = 0;
  TCounted plain(alive);
  EXPECT_EQ(ExpectMessage([&] { a.CompareTo(&plain); }), "tString cannot be compared with TCounted");
  // The message names tString although the left operand is a tStringNoCase, so callers cannot tell
  // the two apart by the text.
  EXPECT_EQ(ExpectMessage([&] { na.CompareTo(&e1); }), "tString cannot be compared with tHashEntry");
  EXPECT_EQ(ExpectMessage([&] { e1.CompareTo(&a); }), "tHashEntry cannot be compared with tString");
  // A present key against an absent one is left to the key's own comparison, hence an error that
  // speaks of tString and not of tHashEntry.
  EXPECT_EQ(ExpectMessage([&] { e1.CompareTo(&e0); }), "tString cannot be compared with nil");
  EXPECT_THROW(a.CompareTo(&plain), ECompareException);
}

// ---- the table ---------------------------------------------------------------

TEST(HashTableUnit, ConstructionAndGrowth) {
  tHashTable table(10, 0.75, nullptr, true);
  EXPECT_EQ(table.Capacity, 10);
  EXPECT_EQ(table.Threshold, 8);  // 7.5 rounds to even
  EXPECT_EQ(table.Size, 0);
  EXPECT_EQ(table.ModCount, 0);
  // Growth is decided before a new entry goes in, and only if the size already exceeds the
  // threshold. With threshold 8 the 9th entry still fits, since 8 > 8 is false, while the 10th
  // finds 9 entries and grows the table to 2 * 10 + 1 = 21. The new threshold is 21 * 0.75 =
  // 15.75, rounded to 16, so the next growth comes with the 18th entry.
  const struct {
    int entries;
    int32_t capacity, threshold;
  } steps[] = {{9, 10, 8}, {10, 21, 16}, {17, 21, 16}, {18, 43, 32}, {33, 43, 32}, {34, 87, 65}};
  int added = 0;
  for (const auto& s : steps) {
    while (added < s.entries) table.Put(new tString(Numbered("k", added++)), nullptr);
    SCOPED_TRACE(s.entries);
    EXPECT_EQ(table.Count(), s.entries);
    EXPECT_EQ(table.Capacity, s.capacity);
    EXPECT_EQ(table.Threshold, s.threshold);
  }
  // Growing moves entries to other buckets, so each key is looked up again after the three
  // growths.
  for (int i = 0; i < added; ++i) {
    tString probe(Numbered("k", i));
    EXPECT_TRUE(table.ContainsKey(&probe));
  }
  // Thresholds round half to even; a capacity below 1 is taken as 1.
  EXPECT_EQ(tHashTable(10, 0.25, nullptr, true).Threshold, 2);
  // Here 3.5 goes up to 4, while 2.5 above goes down to 2: both land on the even neighbour.
  EXPECT_EQ(tHashTable(14, 0.25, nullptr, true).Threshold, 4);
  EXPECT_EQ(tHashTable(0, 0.75, nullptr, true).Capacity, 1);
}

TEST(HashTableUnit, BucketIsTheUnsignedMagnitudeOfTheHash) {
  // The sign is dropped before the remainder is taken: -23 gives 23 % 10 = 3, the same bucket as
  // 23. The magnitude of INT32_MIN is 2147483648, which does not fit a signed 32-bit integer, so
  // it has to be unsigned to give 8.
  const struct {
    int32_t hash;
    int32_t bucket;
  } cases[] = {{7, 7}, {-7, 7}, {23, 3}, {-23, 3}, {INT32_MIN, 8}, {INT32_MAX, 7}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    // The table must not own its keys here, because the key lives on the stack.
    tHashTable table(10, 0.75, nullptr, false);
    TFixedKey key(1, c.hash);
    table.Put(&key, nullptr);
    EXPECT_EQ(table.BucketOf(&key), c.bucket);
    ASSERT_NE(table.Buckets[static_cast<size_t>(c.bucket)], nullptr);
    EXPECT_EQ(table.Buckets[static_cast<size_t>(c.bucket)]->Key, &key);
  }
}

TEST(HashTableUnit, PutGetRemoveAndOwnership) {
  int keysAlive = 0, valuesAlive = 0;
  // Keys that count themselves: a tString descendant.
  struct TCountedKey : tString {
    TCountedKey(const std::string& t, int& alive) : tString(t), Alive(alive) { ++Alive; }
    ~TCountedKey() override { --Alive; }
    int& Alive;
  };
  {
    tHashTable table(4, 0.75, nullptr, true);
    TCounted* v1 = new TCounted(valuesAlive, 1);
    TCounted* v2 = new TCounted(valuesAlive, 2);
    EXPECT_TRUE(table.Put(new TCountedKey("a", keysAlive), v1));
    const int32_t mod = table.ModCount;
    // The stored key stays and takes the new value; the key passed in is deleted, so the caller
    // must not use it after the call.
    EXPECT_FALSE(table.Put(new TCountedKey("a", keysAlive), v2));  // duplicate key freed
    EXPECT_EQ(keysAlive, 1);
    EXPECT_EQ(table.ModCount, mod);
    // The probe has to be a TCountedKey as well, since a plain tString with the same text would
    // count as a different key.
    TCountedKey probe("a", keysAlive);
    EXPECT_EQ(table.Get(&probe), v2);
    EXPECT_EQ(table.Count(), 1);
    // Put did not free the value it replaced, so that is still the caller's job.
    delete v1;

    EXPECT_TRUE(table.Add(new TCountedKey("b", keysAlive), v1 = new TCounted(valuesAlive, 3)));
    // Four keys are alive during the call: the stored "a" and "b", the probe and the key passed
    // in. Both "b" keys go, which leaves two.
    EXPECT_EQ(table.Remove(new TCountedKey("b", keysAlive), false), v1);  // passed and stored keys freed
    EXPECT_EQ(keysAlive, 2);  // "a" in the table + probe
    delete v1;
    EXPECT_EQ(table.Remove(new TCountedKey("zz", keysAlive), false), nullptr);  // absent: key still freed
    EXPECT_EQ(keysAlive, 2);
    // With true the value is deleted inside the call, so null comes back and not a dangling
    // pointer.
    EXPECT_EQ(table.Remove(new TCountedKey("a", keysAlive), true), nullptr);  // value freed
    EXPECT_EQ(valuesAlive, 0);
    EXPECT_EQ(keysAlive, 1);
    EXPECT_EQ(table.Count(), 0);

    table.Put(new TCountedKey("x", keysAlive), new TCounted(valuesAlive));
    table.Put(new TCountedKey("y", keysAlive), new TCounted(valuesAlive));
    table.ClearAndFree(true);
    EXPECT_EQ(valuesAlive, 0);
    EXPECT_EQ(table.Count(), 0);
    // The probe is declared after the table and is therefore destroyed before it. This works only
    // as long as the table's destructor leaves values untouched.
    table.Put(new TCountedKey("kept", keysAlive), &probe);  // the destructor frees keys, not values
  }
  EXPECT_EQ(keysAlive, 0);

  // A table that does not own its keys leaves them alone.
  tHashTable borrowed(4, 0.75, nullptr, false);
  tString k1("k"), k2("k");
  EXPECT_TRUE(borrowed.Put(&k1, nullptr));
  EXPECT_FALSE(borrowed.Put(&k2, nullptr));
  // The stored value is null, so the result would be the same for an absent key; the count below
  // is what proves the removal.
  EXPECT_EQ(borrowed.Remove(&k2, false), nullptr);
  EXPECT_EQ(borrowed.Count(), 0);
  // Putting the stored key object itself again frees nothing either.
  tHashTable owning(4, 0.75, nullptr, true);
  tString* own = new tString("self");
  owning.Put(own, nullptr);
  // Here the duplicate and the stored key are one object. Deleting it as a duplicate would leave
  // the table with a dangling key, to be deleted again by the destructor.
  EXPECT_FALSE(owning.Put(own, nullptr));
  EXPECT_EQ(owning.Count(), 1);
}

TEST(HashTableUnit, KeyEqualityRule) {
  tHashTable table(8, 0.75, nullptr, false);
  tString cs("key");
  tStringNoCase ci("key");
  // TOtherString inherits its hash code and comparison from tString, so nothing but the class
  // separates this key from cs.
  TOtherString other("key");
  EXPECT_TRUE(table.Put(&cs, nullptr));
  EXPECT_TRUE(table.Put(&ci, nullptr));     // same hash, other class: another key
  EXPECT_TRUE(table.Put(&other, nullptr));
  EXPECT_EQ(table.Count(), 3);
  EXPECT_TRUE(table.Put(nullptr, &cs));     // an absent key is a key too
  EXPECT_EQ(table.Get(nullptr), &cs);
  EXPECT_TRUE(table.ContainsKey(nullptr));
  // The absent key is already there, so this replaces its value and the count stays at 4.
  EXPECT_FALSE(table.Put(nullptr, &ci));
  EXPECT_EQ(table.Count(), 4);

  // Values compare by the same rule: equal texts match, plain objects only themselves.
  int alive = 0;
  // A TCounted is not comparable, so a search finds it only by its address.
  TCounted plain(alive), plain2(alive);
  tString valueText("v");
  tHashTable values(8, 0.75, nullptr, false);
  values.Put(&cs, &valueText);
  values.Put(&ci, &plain);
  tString sameText("v");
  tStringNoCase noCaseText("V");
  EXPECT_TRUE(values.ContainsValue(&sameText));
  EXPECT_FALSE(values.ContainsValue(&noCaseText));  // other class
  EXPECT_TRUE(values.ContainsValue(&plain));
  EXPECT_FALSE(values.ContainsValue(&plain2));
  // Null is not a wildcard: it is found only once some entry really holds a null value, as the
  // next put shows.
  EXPECT_FALSE(values.ContainsValue(nullptr));
  values.Put(&other, nullptr);
  EXPECT_TRUE(values.ContainsValue(nullptr));
}

TEST(HashTableUnit, EntryFactoryMakesEntriesOfItsClass) {
  struct TMyEntry : tHashEntry {
    using tHashEntry::tHashEntry;
  };
  // The factory is handed over to the table, which then calls it for each entry it creates.
  auto factory = std::make_unique<tHashEntryFactory>(
      [](tComparable* k, TObject* v) -> tHashEntry* { return new TMyEntry(k, v); });
  tHashTable table(4, 0.75, std::move(factory), true);
  table.Put(new tString("a"), nullptr);
  auto it = table.GetIterator();
  // The cast to the concrete iterator is needed to reach the entry itself. A new iterator already
  // stands on the first entry, so Current is set without a call to Reset.
  auto* iter = dynamic_cast<tHashTableIterator*>(it.get());
  ASSERT_NE(iter, nullptr);
  ASSERT_NE(iter->Current, nullptr);
  EXPECT_EQ(iter->Current->ClassName(), "TMyEntry");
  // CreateEntry returns a raw pointer, and outside a table the caller has to delete it.
  std::unique_ptr<tHashEntry> plain(tHashEntryFactory().CreateEntry(nullptr, nullptr));
  EXPECT_EQ(plain->ClassName(), "tHashEntry");
}

// ---- iterators ---------------------------------------------------------------

class HashIteration : public ::testing::Test {
 protected:
  // Values are owned by the vector, and the hash only borrows them. A second call reuses the names
  // from key0 on: keys still present get a new value, and the old value stays alive in the vector.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) {
      values.push_back(std::make_unique<TCounted>(alive, i));
      hash.Put(Numbered("key", i), values.back().get());
    }
  }
  // Starts with Reset, so it also accepts an iterator that stands at the end or has become
  // invalid. It leaves the iterator past the last entry.
  std::vector<int> Walk(tStrHashIterator& it) {
    std::vector<int> ids;
    for (it.Reset(); it.HasCurrent(); it.Next()) ids.push_back(static_cast<TCounted*>(it.Value())->Id);
    return ids;
  }
  // The order of these members matters, as they are destroyed from the last to the first: the hash
  // goes before the values it points to, and the values go before the counter they decrease.
  int alive = 0;
  std::vector<std::unique_ptr<TCounted>> values;
  tStringHash hash{true, 5};
};

TEST_F(HashIteration, VisitsEveryEntryOnceInBucketOrder) {
  Fill(40);
  auto it = hash.GetIterator();
  std::vector<int> ids = Walk(*it);
  EXPECT_EQ(ids.size(), 40u);
  // A set drops repeats, so 40 distinct ids among 40 visits means that no entry was skipped or
  // seen twice.
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 40u);
  // Buckets ascend and, within a bucket, the newest entry comes first.
  tHashTable& table = *hash.Table;
  int32_t lastBucket = -1;
  it->Reset();
  while (it->HasCurrent()) {
    const int32_t bucket = table.BucketOf(it->Key());
    // Equal buckets are allowed, because entries with colliding hashes share one chain.
    EXPECT_GE(bucket, lastBucket);
    lastBucket = bucket;
    it->Next();
  }
  EXPECT_FALSE(it->HasNext());
  EXPECT_EQ(it->Value(), nullptr);
  it->Next();  // past the end nothing happens
  EXPECT_FALSE(it->HasCurrent());
}

TEST_F(HashIteration, EmptyTable) {
  auto it = hash.GetIterator();
  EXPECT_FALSE(it->HasCurrent());
  EXPECT_FALSE(it->HasNext());
  // Without a current entry, reading gives null or an empty text and moving or removing does
  // nothing; only SetValue throws, as it would otherwise lose the value silently.
  EXPECT_EQ(it->Key(), nullptr);
  EXPECT_EQ(it->KeyString(), "");
  it->Next();
  it->Remove();
  EXPECT_EQ(ExpectMessage([&] { it->SetValue(nullptr); }), "The entry is not valid");
}

TEST_F(HashIteration, HasNextAndKeyString) {
  Fill(3);
  auto it = hash.GetIterator();
  int visited = 0;
  // HasNext looks beyond the current entry, so the entry is handled before the question is asked.
  // A loop that tested HasNext first would miss the last one.
  while (true) {
    ++visited;
    EXPECT_EQ(it->KeyString(), "key" + std::to_string(static_cast<TCounted*>(it->Value())->Id));
    if (!it->HasNext()) break;
    it->Next();
  }
  EXPECT_EQ(visited, 3);
}

TEST_F(HashIteration, RemovingThroughTheIteratorKeepsTheWalk) {
  Fill(25);
  auto it = hash.GetIterator();
  const std::vector<int> order = Walk(*it);
  // Remove every third entry while walking; the others are seen once, in order.
  std::vector<int> seen;
  std::set<int> removed;
  int n = 0;
  // Walk left the iterator at the end, so it has to be rewound.
  it->Reset();
  while (it->HasCurrent()) {
    const int id = static_cast<TCounted*>(it->Value())->Id;
    seen.push_back(id);
    // Removes at n = 0, 3, 6 and so on up to 24, which is 9 of the 25 entries.
    if (n++ % 3 == 0) {
      it->Remove();
      removed.insert(id);
      EXPECT_TRUE(it->IsValid());
      // After a removal the iterator stands in the gap: it is valid but has no current entry, and
      // the Next below moves on to the entry that followed. Skipping that Next after a removal
      // would end the loop early, because HasCurrent is false.
      EXPECT_FALSE(it->HasCurrent());
      EXPECT_EQ(it->Value(), nullptr);
      EXPECT_EQ(it->KeyString(), "");
      it->Remove();  // a second Remove does nothing
    }
    it->Next();
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(hash.Count(), 25 - static_cast<int32_t>(removed.size()));
  for (int id : removed) EXPECT_FALSE(hash.ContainsKey(Numbered("key", id)));
  EXPECT_EQ(alive, 25);  // values are not freed
  // The remaining entries in the same relative order.
  std::vector<int> rest;
  for (int id : order)
    if (!removed.count(id)) rest.push_back(id);
  // Removal does not move the remaining entries to other buckets, so their order is the old one
  // with the gaps closed.
  EXPECT_EQ(Walk(*it), rest);
}

TEST_F(HashIteration, RemovingEverythingThroughTheIterator) {
  Fill(12);
  auto it = hash.GetIterator();
  while (it->HasCurrent()) {
    it->Remove();
    // Needed even though the entry is gone, since Remove does not advance by itself.
    it->Next();
  }
  EXPECT_EQ(hash.Count(), 0);
  EXPECT_FALSE(it->HasNext());
}

TEST_F(HashIteration, RemovingTheLastEntry) {
  Fill(4);
  auto it = hash.GetIterator();
  while (it->HasNext()) it->Next();
  ASSERT_TRUE(it->HasCurrent());
  // With nothing behind the removed entry, Next has to go from the gap to the end and not back to
  // an entry.
  it->Remove();
  EXPECT_FALSE(it->HasNext());
  it->Next();
  EXPECT_FALSE(it->HasCurrent());
  EXPECT_EQ(hash.Count(), 3);
}

TEST_F(HashIteration, ChangesInvalidateOtherIterators) {
  Fill(5);
  // The cases share one hash and run in this order, each starting from what the previous one left.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"put of a new key", [&] { hash.Put("new", nullptr); }},
      {"remove", [&] { hash.Remove("key1", false); }},
      {"clear", [&] { hash.Clear(); }},
      {"clear and free", [&] { hash.ClearAndFree(false); }},
      {"rehash", [&] { hash.Table->Rehash(); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Both kinds of clearing leave the hash empty, so it is refilled before the iterators are
    // created; refilling later would itself invalidate them.
    if (hash.Count() < 3) Fill(3);
    auto it = hash.GetIterator();
    auto other = hash.GetIterator();
    change();
    EXPECT_FALSE(it->IsValid());
    // Even calls that only read must throw, because the entry an iterator points to may already be
    // deleted. IsValid and Reset are the two that remain usable.
    const std::vector<std::pair<const char*, std::function<void()>>> uses = {
        {"Next", [&] { it->Next(); }},           {"Remove", [&] { it->Remove(); }},
        {"HasNext", [&] { it->HasNext(); }},     {"Key", [&] { it->Key(); }},
        {"Value", [&] { it->Value(); }},         {"HasCurrent", [&] { it->HasCurrent(); }},
        {"SetValue", [&] { it->SetValue(nullptr); }}, {"KeyString", [&] { it->KeyString(); }},
    };
    for (const auto& [name, use] : uses) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ExpectMessage(use), "Iterator no longer valid");
    }
    it->Reset();  // valid again
    EXPECT_TRUE(it->IsValid());
    it->HasCurrent();
    // Reset revives just the iterator it is called on.
    EXPECT_FALSE(other->IsValid());
  }
}

TEST_F(HashIteration, ReplacingAValueAndIteratorRemovalKeepOthersValidOnlyForReplacement) {
  Fill(5);
  auto it = hash.GetIterator();
  auto other = hash.GetIterator();
  const int32_t mod = hash.Table->ModCount;
  // The key exists, so only the value in its entry changes: no entry is added or moved, and both
  // iterators stay usable.
  EXPECT_FALSE(hash.Put("key3", values[0].get()));
  EXPECT_EQ(hash.Table->ModCount, mod);
  EXPECT_TRUE(it->IsValid());
  it->SetValue(values[4].get());
  EXPECT_EQ(it->Value(), values[4].get());
  it->Remove();  // this iterator stays valid, the other does not
  EXPECT_TRUE(it->IsValid());
  EXPECT_FALSE(other->IsValid());
}

TEST_F(HashIteration, ClearEmptiesAndKeepsValues) {
  Fill(6);
  hash.Clear();
  EXPECT_EQ(hash.Count(), 0);
  // The count would drop below 6 if Clear deleted values, although the vector still holds pointers
  // to them.
  EXPECT_EQ(alive, 6);
  EXPECT_EQ(hash.Get("key1"), nullptr);
  EXPECT_FALSE(hash.ContainsKey("key1"));
}

// ---- tStringHash ----------------------------------------------------------

TEST(HashTableUnit, StringHashCase) {
  int alive = 0;
  TCounted x(alive), y(alive);
  tStringHash ci(false, 10), cs(true, 10);
  EXPECT_TRUE(ci.Put("ABC", &x));
  EXPECT_TRUE(cs.Put("ABC", &x));
  EXPECT_EQ(ci.Get("abc"), &x);
  EXPECT_EQ(cs.Get("abc"), nullptr);
  EXPECT_TRUE(ci.ContainsKey("aBc"));
  EXPECT_FALSE(cs.ContainsKey("aBc"));
  // Add behaves like Put on an existing key: it returns false but still stores the new value, as
  // the next lines confirm.
  EXPECT_FALSE(ci.Add("abc", &y));
  EXPECT_EQ(ci.Get("ABC"), &y);
  EXPECT_TRUE(ci.ContainsValue(&y));
  EXPECT_FALSE(ci.ContainsValue(&x));
  auto it = ci.GetIterator();
  EXPECT_EQ(it->KeyString(), "ABC");  // the key is kept as first given
  EXPECT_EQ(ci.Remove("Abc", false), &y);
  EXPECT_EQ(ci.Remove("Abc", false), nullptr);
  EXPECT_EQ(ci.Count(), 0);
  EXPECT_EQ(ci.Get(""), nullptr);
  EXPECT_TRUE(ci.Put("", &x));
  EXPECT_EQ(ci.Get(""), &x);
  // The stored value lives on the stack, so it must not be freed along with the keys.
  ci.ClearAndFree(false);
  EXPECT_EQ(ci.Count(), 0);
  EXPECT_EQ(alive, 2);
}

TEST(HashTableUnit, StrHashIteratorRejectsOtherKeys) {
  tHashTable table(4, 0.75, nullptr, true);
  table.Put(new TFixedKey(1, 1), nullptr);
  // This iterator can be set on a table with keys of another class; the mistake is noticed only
  // when the text of a key is asked for.
  tStrHashIterator it(&table);
  EXPECT_EQ(ExpectMessage([&] { it.KeyString(); }), "Wrong hash type. Got TFixedKey");
}

// The visiting order against an independent model of the table written in
// Python: random puts and removes of texts that differ in letter case.
TEST(HashTableUnit, VisitingOrderMatchesModel) {
  std::mt19937 rng(99);
  tStringHash hash(false, 10);
  std::ostringstream script;
  std::ostringstream ops;
  std::vector<std::string> snapshots;
  // The letters come in both cases, so different spellings often meet as one key, and '\xe9'
  // checks that bytes above 127 are hashed as unsigned.
  const char letters[] = {'a', 'B', 'b', 'A', 'z', '\xe9', '1'};
  // Hex keeps such bytes intact on the way through text. The loop variable is unsigned, as a
  // negative char would print as ffffffe9 and not as e9.
  auto hex = [](const std::string& s) {
    std::string h;
    char buf[3];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      h += buf;
    }
    return h.empty() ? std::string("-") : h;
  };
  for (int step = 0; step < 600; ++step) {
    std::string key;
    // Keys of one to four letters out of seven repeat often enough for replacements and removals
    // to hit existing entries.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) key += letters[rng() % 7];
    if (rng() % 4 == 0) {
      hash.Remove(key, false);
      ops << "R " << hex(key) << "\n";
    } else {
      hash.Put(key, nullptr);
      ops << "P " << hex(key) << "\n";
    }
    // Takes a snapshot after every 50 steps, 12 in all, and tells the model to print its own at
    // the same points.
    if (step % 50 == 49) {
      std::string order;
      auto it = hash.GetIterator();
      for (; it->HasCurrent(); it->Next()) order += hex(it->KeyString()) + " ";
      // The capacity goes first, so a growth at the wrong moment is noticed even if the order
      // happens to agree. Each key is followed by a space, as in the model's output.
      snapshots.push_back(std::to_string(hash.Table->Capacity) + " " + order);
      ops << "S\n";
    }
  }
  // The model follows the table's rules step by step. New keys go to the front of their chain, and
  // growth takes the old chains from front to back, so keys that stay together end up in reverse
  // order. Python's round also takes halves to the even neighbour, so 7.5 gives 8 here too. A key
  // that is put again changes nothing, which keeps its first spelling.
  const std::string model = R"PY(
import sys
def h(bs):
    v = 0
    for b in bs:
        if 97 <= b <= 122: b -= 32
        v = (v * 31 + b) & 0xFFFFFFFF
    return v
def bucket(bs, cap):
    v = h(bs)
    if v >= 1 << 31: v = (1 << 32) - v   # magnitude of the signed value
    return v % cap
def same(a, b): return bytes(x - 32 if 97 <= x <= 122 else x for x in a) == bytes(x - 32 if 97 <= x <= 122 else x for x in b)
cap, lf = 10, 0.75
thr, size = round(cap * lf), 0
buckets = [[] for _ in range(cap)]
for line in sys.stdin.read().split('\n')[:-1]:
    op = line.split()
    if op[0] == 'S':
        print(cap, ' '.join((k.hex() or '-') for b in buckets for k in b), '')
        continue
    key = bytes.fromhex(op[1]) if op[1] != '-' else b''
    chain = buckets[bucket(key, cap)]
    idx = next((i for i, k in enumerate(chain) if same(k, key)), None)
    if op[0] == 'P' and idx is None:
        if size > thr:
            cap = cap * 2 + 1
            thr = round(cap * lf)
            old, buckets = buckets, [[] for _ in range(cap)]
            for b in old:
                for k in b: buckets[bucket(k, cap)].insert(0, k)
        buckets[bucket(key, cap)].insert(0, key)
        size += 1
    elif op[0] == 'R' and idx is not None:
        del chain[idx]
        size -= 1
)PY";
  std::istringstream out(RunPython(model, ops.str()));
  std::string line;
  size_t i = 0;
  while (std::getline(out, line)) {
    // Guards the index below if the model prints more lines than expected; the count after the
    // loop catches too few.
    ASSERT_LT(i, snapshots.size());
    SCOPED_TRACE(i);
    EXPECT_EQ(snapshots[i], line);
    ++i;
  }
  EXPECT_EQ(i, snapshots.size());
  EXPECT_GT(hash.Table->Capacity, 10);  // the walk did grow the table
}

}  // namespace
}  // namespace qz
