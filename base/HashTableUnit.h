// A chained hash table of polymorphic keys with fail-fast iterators, and a
// string-keyed front end (tStringHash) on top of it.
//
// Keys are tComparable objects (a comparison and a hash code). Two keys are
// equal when both are absent or the same object, or when they are of the very
// same class and CompareTo gives 0; a key of another class never equals. The
// bucket of a key is |HashCode| taken as an unsigned 32-bit number modulo
// Capacity. New entries go to the head of their bucket's chain; when a new
// entry arrives while Size > Threshold the table first grows to 2 x Capacity
// + 1 buckets, moving the entries bucket by bucket in ascending order, each
// chain from its head, onto the heads of their new chains. Iteration visits
// buckets in ascending order, each chain from its head; callers rely on that
// order (files are written in it).
//
// The table owns its key objects when OwnsKeys is set (Put frees a passed key
// that duplicates a stored one, Remove frees both the passed and the stored
// key); it never owns its values unless asked (Remove's FreeValue,
// ClearAndFree). Every change of the key set (a new key, a removal, a rehash,
// Clear) raises ModCount, which makes every iterator made before it raise
// "Iterator no longer valid" at its next use. Replacing the value of an
// existing key does not. All failures are exceptions; a failed operation
// leaves the table unchanged. A table and its iterators belong to one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qz {

using platform::Exception;
using platform::TObject;

// Raised by CompareTo when its argument is not of the expected class:
// "<expected class> cannot be compared with <argument's class>".
class ECompareException : public Exception {
  using Exception::Exception;
};

// Abstract key.
class tComparable : public TObject {
 public:
  // 0 when equal, negative when this is less than Other, positive when greater.
  virtual int32_t CompareTo(const TObject* Other) const = 0;
  virtual int32_t HashCode() const = 0;
};

// A text key, compared byte by byte with case. Hash = Hash x 31 + byte over
// the text's bytes (unsigned), wrapping at 32 bits.
class tString : public tComparable {
 public:
  explicit tString(const std::string& AText);
  // Raises ECompareException unless Other is a tString (or descendant).
  int32_t CompareTo(const TObject* Other) const override;
  int32_t HashCode() const override { return Hash; }

  std::string Text;
  int32_t Hash = 0;

 protected:
  tString(const std::string& AText, int32_t AHash) : Text(AText), Hash(AHash) {}
};

// A text key compared without regard to the case of ASCII letters; its hash
// is taken over the text with a..z folded to upper case. The text is kept as
// given.
class tStringNoCase : public tString {
 public:
  explicit tStringNoCase(const std::string& AText);
  // Raises ECompareException unless Other is a tString (or descendant).
  int32_t CompareTo(const TObject* Other) const override;
};

// One entry of a bucket chain. Key belongs to the table when it owns its
// keys; Value never does.
class tHashEntry : public tComparable {
 public:
  tHashEntry(tComparable* AKey, TObject* AValue) : Key(AKey), Value(AValue) {}
  // Compares the keys: both absent or the same object give 0, an absent own
  // key -1, otherwise the key's CompareTo. Raises ECompareException unless
  // Other is a tHashEntry.
  int32_t CompareTo(const TObject* Other) const override;
  // The key's hash code; 0 for an absent key.
  int32_t HashCode() const override;

  tComparable* Key = nullptr;
  TObject* Value = nullptr;
  tHashEntry* Next = nullptr;
};

// The class of entries a table makes: a routine creating one entry.
using tHashEntryClass = tHashEntry* (*)(tComparable* Key, TObject* Value);

// Makes the table's entries, of the class it holds (tHashEntry by default).
class tHashEntryFactory : public TObject {
 public:
  explicit tHashEntryFactory(tHashEntryClass AEntryClass = nullptr);
  // A new entry the table owns.
  virtual tHashEntry* CreateEntry(tComparable* Key, TObject* Value);

  tHashEntryClass EntryClass;
};

class tMapIterator;

class tHashTable : public TObject {
 public:
  // Capacity buckets (at least 1), Threshold = round-half-even(Capacity x
  // LoadFactor). The table owns Factory; none gives the default factory.
  tHashTable(int32_t ACapacity, double ALoadFactor, std::unique_ptr<tHashEntryFactory> AFactory,
             bool AOwnsKeys);
  // Clear (values are not freed), then the buckets and the factory go.
  ~tHashTable() override;
  tHashTable(const tHashTable&) = delete;
  tHashTable& operator=(const tHashTable&) = delete;

  // Grows to 2 x Capacity + 1 buckets (see the unit's comment).
  virtual void Rehash();
  // The same as Put.
  virtual bool Add(tComparable* Key, TObject* Value);
  // A new iterator over this table, positioned on the first entry; the
  // caller owns it and must not use it after the table is gone.
  virtual std::unique_ptr<tMapIterator> GetIterator();
  virtual bool ContainsKey(const tComparable* Key) const;
  // Whether some entry's value equals Value by the key-equality rule.
  virtual bool ContainsValue(const TObject* Value) const;
  // The value stored under Key; nullptr when absent.
  virtual TObject* Get(const tComparable* Key) const;
  // Stores Value under Key. True when the key was new (the table keeps Key);
  // False when it existed: its value is replaced, and the passed Key is freed
  // when the table owns its keys.
  virtual bool Put(tComparable* Key, TObject* Value);
  // Removes Key's entry. When the table owns its keys the passed Key is freed
  // in every case and the stored key with the entry. Returns the removed
  // value; nullptr when the key was absent or the value was freed (FreeValue).
  virtual TObject* Remove(tComparable* Key, bool FreeValue);
  virtual int32_t Count() const { return Size; }
  // Removes every entry (keys freed when owned, values kept).
  virtual void Clear();
  // Removes every entry, freeing the values too when FreeValues. A value
  // stored under two keys must not be freed this way.
  virtual void ClearAndFree(bool FreeValues);

  // Bucket index of Key: |HashCode| as an unsigned 32-bit number mod Capacity.
  int32_t BucketOf(const tComparable* Key) const;

  std::vector<tHashEntry*> Buckets;
  std::unique_ptr<tHashEntryFactory> Factory;
  int32_t ModCount = 0;
  int32_t Capacity = 0;
  int32_t Threshold = 0;
  double LoadFactor = 0;
  int32_t Size = 0;
  bool OwnsKeys = false;
};

// A map iterator. Every operation but Reset and IsValid raises Exception
// "Iterator no longer valid" once its table changed behind its back.
class tMapIterator : public TObject {
 public:
  virtual void Reset() = 0;
  virtual void Next() = 0;
  virtual void Remove() = 0;
  virtual bool HasNext() = 0;
  virtual tComparable* Key() = 0;
  virtual TObject* Value() = 0;
  virtual bool HasCurrent() = 0;
  virtual void SetValue(TObject* V) = 0;
  virtual bool IsValid() = 0;
};

class tHashTableIterator : public tMapIterator {
 public:
  // Positioned on the first entry (Reset).
  explicit tHashTableIterator(tHashTable* ATable);

  // Back to the first entry in visiting order; valid again.
  void Reset() override;
  // Moves to the following entry; after Remove it only clears the removal
  // (Remove already moved on). Nothing happens past the end.
  void Next() override;
  // Removes the current entry from the table (value not freed) and moves on
  // to the following one; the iterator stays valid. Nothing happens when
  // there is no current entry or it was already removed.
  void Remove() override;
  // Whether an entry follows the current one (or, after Remove, whether the
  // entry moved to exists).
  bool HasNext() override;
  // The current entry's key / value; nullptr after Remove or at the end.
  tComparable* Key() override;
  TObject* Value() override;
  // A current, not removed entry exists.
  bool HasCurrent() override;
  // Replaces the current entry's value; Exception "The entry is not valid"
  // when there is no current entry.
  void SetValue(TObject* V) override;
  // Whether the table is unchanged since the iterator was made or reset.
  bool IsValid() override;

  int32_t BucketIndex = 0;
  tHashEntry* Current = nullptr;
  int32_t ExpectedModCount = 0;
  bool Removed = false;
  int32_t Position = 0;
  tHashTable* Table;

 protected:
  // Raises "Iterator no longer valid" unless IsValid.
  void CheckValid();
  // The entry after Current in visiting order (BucketIndex follows it);
  // nullptr at the end.
  tHashEntry* FollowingEntry();
};

class tStrHashIterator : public tHashTableIterator {
 public:
  using tHashTableIterator::tHashTableIterator;
  // The current key's text; '' when there is no current entry. Exception
  // "Wrong hash type. Got <class>" when the key is not a tString.
  std::string KeyString();
};

// Makes the key objects of a tStringHash.
class _StringObjectFactory : public TObject {
 public:
  explicit _StringObjectFactory(bool ACaseSensitive) : CaseSensitive(ACaseSensitive) {}
  // A new key the caller owns: tString when CaseSensitive, else tStringNoCase.
  tString* CreateKey(const std::string& Text) const;

  bool CaseSensitive;
};

// A table keyed by texts (load factor 0.75, owning its keys). Values are not
// owned unless a FreeValue(s) flag says so.
class tStringHash : public TObject {
 public:
  tStringHash(bool ACaseSensitive, int32_t ACapacity);
  ~tStringHash() override;
  tStringHash(const tStringHash&) = delete;
  tStringHash& operator=(const tStringHash&) = delete;

  // The same as Put.
  virtual bool Add(const std::string& Key, TObject* Value);
  // A new iterator over the table; the caller owns it.
  virtual std::unique_ptr<tStrHashIterator> GetIterator();
  virtual bool ContainsKey(const std::string& Key);
  virtual bool ContainsValue(const TObject* Value);
  // The value stored under Key; nullptr when absent or when the table raised.
  virtual TObject* Get(const std::string& Key);
  // True when Key was new; an existing key gets Value in place of its old one.
  virtual bool Put(const std::string& Key, TObject* Value);
  // The removed value; nullptr when absent, freed (FreeValue) or when the
  // table raised.
  virtual TObject* Remove(const std::string& Key, bool FreeValue);
  virtual int32_t Count();
  virtual void Clear();
  virtual void ClearAndFree(bool FreeValues);

  std::unique_ptr<tHashTable> Table;
  std::unique_ptr<_StringObjectFactory> KeyFactory;
};

}  // namespace qz
