/*
 * Implements a chained hash table from comparable key objects to object pointers, its iterators,
 * and a wrapper keyed by plain strings. Lookups choose a bucket from the key's HashCode and then
 * search its chain with KeysEqual, so keys that compare equal must also hash equal. Table and
 * iterators are tied by ModCount: adding, removing, rehashing or clearing changes it, and an
 * iterator that remembers an older value throws. The string wrapper makes a key object for each
 * call and lets its table own the stored keys, while values stay with the caller unless freeing is
 * requested.
 */
#include "base/HashTableUnit.h"

#include <typeinfo>

namespace qz {

namespace {

const char kIteratorInvalid[] = "Iterator no longer valid";

// Multiplies by 31 and adds each byte in unsigned arithmetic, which may wrap. "ab" gives 97 * 31 +
// 98 = 3105; folded, it hashes as "AB", 65 * 31 + 66 = 2081. Folding covers a to z only and must
// match tStringNoCase::CompareTo, or equal keys would land in different buckets.
int32_t TextHash(const std::string& text, bool foldCase) {
  uint32_t hash = 0;
  for (char ch : text) {
    unsigned char b = static_cast<unsigned char>(ch);
    if (foldCase && b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    hash = hash * 31u + b;
  }
  return static_cast<int32_t>(hash);
}

// Goes through unsigned so that the counter wraps at its maximum instead of overflowing a signed
// value.
inline int32_t Bump(int32_t counter) { return static_cast<int32_t>(static_cast<uint32_t>(counter) + 1u); }

std::string NameOf(const TObject* obj) { return obj ? obj->ClassName() : std::string("nil"); }

[[noreturn]] void CannotCompare(const char* expected, const TObject* other) {
  throw ECompareException(std::string(expected) + " cannot be compared with " + NameOf(other));
}

// The cast yields null both for a null object and for another type, so either one raises
// ECompareException.
const tString& AsString(const TObject* other) {
  const tString* s = dynamic_cast<const tString*>(other);
  if (s == nullptr) CannotCompare("tString", other);
  return *s;
}

// The key-equality rule of every lookup.
bool KeysEqual(const TObject* a, const TObject* b) {
  // Identity settles the matter first, so two null keys are equal and a null key never equals a
  // real one.
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  // Objects that are not comparable are equal only by identity. This matters for ContainsValue,
  // which applies the same rule to values.
  const tComparable* ca = dynamic_cast<const tComparable*>(a);
  if (ca == nullptr) return false;
  // Requires exactly the same class, so a tString never matches a tStringNoCase, and CompareTo is
  // not called on mixed types.
  if (typeid(*a) != typeid(*b)) return false;
  return ca->CompareTo(b) == 0;
}

// std::string::compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int32_t Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

tHashEntry* CreateDefaultEntry(tComparable* key, TObject* value) { return new tHashEntry(key, value); }

}  // namespace

// ---- keys ------------------------------------------------------------------

tString::tString(const std::string& AText) : Text(AText), Hash(TextHash(AText, false)) {}

int32_t tString::CompareTo(const TObject* Other) const { return Sign(Text.compare(AsString(Other).Text)); }

// Only the hash is folded; Text keeps the caller's spelling, which KeyString later returns.
tStringNoCase::tStringNoCase(const std::string& AText) : tString(AText, TextHash(AText, true)) {}

// Compares byte by byte with a to z raised to upper case. "abc" against "ABD" gives -1 at the
// third byte; "ab" against "ABC" has no difference in the common part, so the shorter text sorts
// first.
int32_t tStringNoCase::CompareTo(const TObject* Other) const {
  const std::string& other = AsString(Other).Text;
  const size_t n = Text.size() < other.size() ? Text.size() : other.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(Text[i]);
    unsigned char b = static_cast<unsigned char>(other[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    if (a != b) return a < b ? -1 : 1;
  }
  return Text.size() == other.size() ? 0 : (Text.size() < other.size() ? -1 : 1);
}

// ---- entries ---------------------------------------------------------------

int32_t tHashEntry::CompareTo(const TObject* Other) const {
  const tHashEntry* other = dynamic_cast<const tHashEntry*>(Other);
  if (other == nullptr) CannotCompare("tHashEntry", Other);
  // Entries are ordered by key alone, whatever their values, and a null key sorts before any
  // other.
  if (Key == other->Key) return 0;
  if (Key == nullptr) return -1;
  return Key->CompareTo(other->Key);
}

int32_t tHashEntry::HashCode() const { return Key ? Key->HashCode() : 0; }

tHashEntryFactory::tHashEntryFactory(tHashEntryClass AEntryClass)
    : EntryClass(AEntryClass ? AEntryClass : &CreateDefaultEntry) {}

tHashEntry* tHashEntryFactory::CreateEntry(tComparable* Key, TObject* Value) { return EntryClass(Key, Value); }

// ---- table -----------------------------------------------------------------

tHashTable::tHashTable(int32_t ACapacity, double ALoadFactor, std::unique_ptr<tHashEntryFactory> AFactory,
                       bool AOwnsKeys)
    : Factory(AFactory ? std::move(AFactory) : std::make_unique<tHashEntryFactory>()),
      Capacity(ACapacity < 1 ? 1 : ACapacity),
      LoadFactor(ALoadFactor),
      OwnsKeys(AOwnsKeys) {
  // Capacity has been raised to at least 1, so BucketOf never divides by zero.
  Buckets.assign(static_cast<size_t>(Capacity), nullptr);
  // Number of entries the table tolerates before growing: 100 buckets at a factor of 0.75 give 75.
  Threshold = static_cast<int32_t>(platform::Round(Capacity * LoadFactor));
}

tHashTable::~tHashTable() { ClearAndFree(false); }

// Takes the magnitude of the hash in unsigned arithmetic, so even INT32_MIN has one. Hash -7 with
// 5 buckets goes to bucket 2. The result depends on Capacity, so a bucket index is worthless after
// a rehash.
int32_t tHashTable::BucketOf(const tComparable* Key) const {
  const int32_t hash = Key ? Key->HashCode() : 0;
  const uint32_t magnitude = hash < 0 ? 0u - static_cast<uint32_t>(hash) : static_cast<uint32_t>(hash);
  return static_cast<int32_t>(magnitude % static_cast<uint32_t>(Capacity));
}

void tHashTable::Rehash() {
  // Grows to twice the size plus one, for example 11 to 23, computed in 64 bits so that the limit
  // can be applied before narrowing.
  const int64_t grown = int64_t{Capacity} * 2 + 1;
  const int32_t newCapacity = grown > INT32_MAX ? INT32_MAX : static_cast<int32_t>(grown);
  // Holds the new, empty array until the swap. Allocating first means that a failure here leaves
  // the table unchanged.
  std::vector<tHashEntry*> old(static_cast<size_t>(newCapacity), nullptr);
  old.swap(Buckets);
  Capacity = newCapacity;
  ModCount = Bump(ModCount);
  Threshold = static_cast<int32_t>(platform::Round(Capacity * LoadFactor));
  for (tHashEntry* head : old) {
    for (tHashEntry* e = head; e != nullptr;) {
      // Entries are moved, not copied, so the old link must be saved before Next is redirected
      // into the new chain.
      tHashEntry* next = e->Next;
      tHashEntry*& bucket = Buckets[static_cast<size_t>(BucketOf(e->Key))];
      e->Next = bucket;
      bucket = e;
      e = next;
    }
  }
}

bool tHashTable::Add(tComparable* Key, TObject* Value) { return Put(Key, Value); }

std::unique_ptr<tMapIterator> tHashTable::GetIterator() { return std::make_unique<tHashTableIterator>(this); }

bool tHashTable::ContainsKey(const tComparable* Key) const {
  for (tHashEntry* e = Buckets[static_cast<size_t>(BucketOf(Key))]; e != nullptr; e = e->Next)
    if (KeysEqual(Key, e->Key)) return true;
  return false;
}

bool tHashTable::ContainsValue(const TObject* Value) const {
  for (tHashEntry* head : Buckets)
    for (tHashEntry* e = head; e != nullptr; e = e->Next)
      if (KeysEqual(Value, e->Value)) return true;
  return false;
}

// Null means either that the key is absent or that null is stored under it; ContainsKey tells the
// two apart.
TObject* tHashTable::Get(const tComparable* Key) const {
  for (tHashEntry* e = Buckets[static_cast<size_t>(BucketOf(Key))]; e != nullptr; e = e->Next)
    if (KeysEqual(Key, e->Key)) return e->Value;
  return nullptr;
}

bool tHashTable::Put(tComparable* Key, TObject* Value) {
  for (tHashEntry* e = Buckets[static_cast<size_t>(BucketOf(Key))]; e != nullptr; e = e->Next) {
    if (!KeysEqual(Key, e->Key)) continue;
    // Replacing a value neither frees the old one nor changes ModCount, so iterators stay usable.
    e->Value = Value;
    // The stored key remains and the duplicate passed in is freed, unless both are the same
    // object.
    if (OwnsKeys && Key != e->Key) delete Key;
    return false;
  }
  tHashEntry* entry = Factory->CreateEntry(Key, Value);
  ModCount = Bump(ModCount);
  // Size does not yet count the new entry: with a threshold of 75, growth comes with the 77th. It
  // has to happen before the bucket is chosen, since it changes Capacity.
  if (Size > Threshold) Rehash();
  tHashEntry*& bucket = Buckets[static_cast<size_t>(BucketOf(Key))];
  entry->Next = bucket;
  bucket = entry;
  ++Size;
  return true;
}

TObject* tHashTable::Remove(tComparable* Key, bool FreeValue) {
  // Points at the pointer leading to the entry, so the head of a chain and a later entry are
  // unlinked in the same way.
  tHashEntry** link = &Buckets[static_cast<size_t>(BucketOf(Key))];
  tHashEntry* found = nullptr;
  for (; *link != nullptr; link = &(*link)->Next) {
    if (KeysEqual(Key, (*link)->Key)) {
      found = *link;
      break;
    }
  }
  if (found == nullptr) {
    // A table that owns its keys consumes the one passed in even when nothing matches, so the
    // caller must not use it afterwards.
    if (OwnsKeys) delete Key;
    return nullptr;
  }
  ModCount = Bump(ModCount);
  *link = found->Next;
  --Size;
  if (OwnsKeys) {
    // The argument may be the stored key itself, as in the iterator's Remove; the test prevents
    // freeing it twice.
    if (Key != found->Key) delete Key;
    delete found->Key;
  }
  TObject* value = found->Value;
  delete found;
  if (FreeValue) {
    delete value;
    // The value is gone, so null is returned rather than a dangling pointer; the caller cannot
    // tell this from a missing key.
    return nullptr;
  }
  return value;
}

void tHashTable::Clear() { ClearAndFree(false); }

// Empties every chain but keeps the bucket array at its size. With FreeValues, no value may be
// stored under two keys, since each entry deletes its own.
void tHashTable::ClearAndFree(bool FreeValues) {
  for (tHashEntry*& head : Buckets) {
    for (tHashEntry* e = head; e != nullptr;) {
      tHashEntry* next = e->Next;
      if (OwnsKeys) delete e->Key;
      if (FreeValues) delete e->Value;
      delete e;
      e = next;
    }
    head = nullptr;
  }
  Size = 0;
  // Iterators would point into freed entries: make them fail instead.
  ModCount = Bump(ModCount);
}

// ---- iterators ---------------------------------------------------------------

tHashTableIterator::tHashTableIterator(tHashTable* ATable) : Table(ATable) { Reset(); }

void tHashTableIterator::CheckValid() {
  if (!IsValid()) throw Exception(kIteratorInvalid);
}

// Reads the table through a plain pointer, so the table must outlive its iterators.
bool tHashTableIterator::IsValid() { return Table->ModCount == ExpectedModCount; }

// Goes to the first entry, if there is one, and adopts the current ModCount, which makes an
// outdated iterator usable again. Position is the zero-based number of the current entry.
void tHashTableIterator::Reset() {
  ExpectedModCount = Table->ModCount;
  Removed = false;
  Position = 0;
  Current = nullptr;
  BucketIndex = 0;
  if (Table->Count() == 0) return;
  for (int32_t i = 0; i < Table->Capacity; ++i) {
    if (Table->Buckets[static_cast<size_t>(i)] != nullptr) {
      BucketIndex = i;
      Current = Table->Buckets[static_cast<size_t>(i)];
      return;
    }
  }
}

// Finds the next entry in the chain or in a later bucket, moving BucketIndex along. Current must
// not be null and must not have been freed yet.
tHashEntry* tHashTableIterator::FollowingEntry() {
  if (Current->Next != nullptr) return Current->Next;
  for (int32_t i = BucketIndex + 1; i < Table->Capacity; ++i) {
    if (Table->Buckets[static_cast<size_t>(i)] != nullptr) {
      BucketIndex = i;
      return Table->Buckets[static_cast<size_t>(i)];
    }
  }
  return nullptr;
}

void tHashTableIterator::Next() {
  CheckValid();
  // Remove has already moved Current to the following entry, so this call only makes it visible.
  // After removing B from A, B, C, Next shows C and Position stays 1.
  if (Removed) {
    Removed = false;
    return;
  }
  if (Position >= Table->Count() || Current == nullptr) return;
  Current = FollowingEntry();
  if (Current != nullptr) ++Position;
}

void tHashTableIterator::Remove() {
  CheckValid();
  if (Removed || Current == nullptr) return;
  tHashEntry* old = Current;
  // The successor has to be found before the table frees the entry that links to it.
  Current = Position < Table->Count() ? FollowingEntry() : nullptr;
  Table->Remove(old->Key, false);
  Removed = true;
  // Accepts the change this iterator made itself; other iterators on the table become invalid.
  ExpectedModCount = Table->ModCount;
}

bool tHashTableIterator::HasNext() {
  CheckValid();
  // Normally the last entry has Position Count - 1. After Remove, Count is already smaller and
  // Position stands for the entry not yet shown: removing the second of three leaves 1 < 2, so one
  // more follows.
  return Position < Table->Count() - 1 || (Removed && Position < Table->Count());
}

tComparable* tHashTableIterator::Key() {
  CheckValid();
  return (Removed || Current == nullptr) ? nullptr : Current->Key;
}

TObject* tHashTableIterator::Value() {
  CheckValid();
  return (Removed || Current == nullptr) ? nullptr : Current->Value;
}

// False on an empty table, past the end, and between Remove and the following Next.
bool tHashTableIterator::HasCurrent() {
  CheckValid();
  return Current != nullptr && Position < Table->Count() && !Removed;
}

void tHashTableIterator::SetValue(TObject* V) {
  CheckValid();
  if (!HasCurrent()) throw Exception("The entry is not valid");
  // Overwrites the pointer without freeing the old value, and iterators stay valid.
  Current->Value = V;
}

std::string tStrHashIterator::KeyString() {
  tComparable* key = Key();
  // An empty result can also be a stored empty key; HasCurrent tells the two apart.
  if (key == nullptr) return "";
  const tString* s = dynamic_cast<const tString*>(key);
  if (s == nullptr) throw Exception("Wrong hash type. Got " + key->ClassName());
  return s->Text;
}

// ---- string-keyed table --------------------------------------------------------

tString* _StringObjectFactory::CreateKey(const std::string& Text) const {
  // One table must use a single kind of key throughout, because KeysEqual never matches the two
  // classes with each other.
  if (CaseSensitive) return new tString(Text);
  return new tStringNoCase(Text);
}

tStringHash::tStringHash(bool ACaseSensitive, int32_t ACapacity)
    : Table(std::make_unique<tHashTable>(ACapacity, 0.75, nullptr, true)),
      KeyFactory(std::make_unique<_StringObjectFactory>(ACaseSensitive)) {}

tStringHash::~tStringHash() = default;

bool tStringHash::Add(const std::string& Key, TObject* Value) { return Put(Key, Value); }

std::unique_ptr<tStrHashIterator> tStringHash::GetIterator() {
  // The iterator refers to the inner table, so it must not outlive this object.
  return std::make_unique<tStrHashIterator>(Table.get());
}

bool tStringHash::ContainsKey(const std::string& Key) {
  // This key serves only the lookup and is freed on return; ContainsKey does not take it over.
  std::unique_ptr<tString> key(KeyFactory->CreateKey(Key));
  return Table->ContainsKey(key.get());
}

bool tStringHash::ContainsValue(const TObject* Value) { return Table->ContainsValue(Value); }

TObject* tStringHash::Get(const std::string& Key) {
  std::unique_ptr<tString> key(KeyFactory->CreateKey(Key));
  try {
    return Table->Get(key.get());
  } catch (const Exception&) {
    // A comparison error is reported as a missing key.
    return nullptr;
  }
}

bool tStringHash::Put(const std::string& Key, TObject* Value) {
  std::unique_ptr<tString> key(KeyFactory->CreateKey(Key));
  const bool added = Table->Put(key.get(), Value);
  key.release();  // stored by the table, or freed by it as a duplicate
  return added;
}

TObject* tStringHash::Remove(const std::string& Key, bool FreeValue) {
  std::unique_ptr<tString> key(KeyFactory->CreateKey(Key));
  try {
    TObject* value = Table->Remove(key.get(), FreeValue);
    key.release();  // the table freed it
    return value;
  } catch (const Exception&) {
    return nullptr;  // the table raised before touching anything; key freed here
  }
}

int32_t tStringHash::Count() { return Table->Count(); }

void tStringHash::Clear() { Table->Clear(); }

// Keys are freed in either case because the inner table owns them; FreeValues decides only about
// the values.
void tStringHash::ClearAndFree(bool FreeValues) { Table->ClearAndFree(FreeValues); }

}  // namespace qz
