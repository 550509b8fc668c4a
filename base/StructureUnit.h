// Two containers of object references and the base of the server's cache
// entries.
//  TObjectCollection: an ordered list of objects (a TList with typed access);
//    it never frees its objects on its own, the owner calls FreeAll.
//  THashObjectCollection: a map from texts (compared and hashed without
//    regard to the case of ASCII letters, kept as given) to objects, with one
//    built-in cursor (First, Next, DeleteCurrent). Any insertion or removal
//    other than through the cursor invalidates the cursor: its next use
//    raises "Iterator no longer valid"; replacing the object of an existing
//    key does not. It never frees its objects except in FreeAll.
//  TExpireObject: an object carrying the DOS date-time stamp of the moment
//    it was cached or refreshed.
// None of them locks; callers do.
// Also here, three small routines shared by the add-in and the server code:
// the reversible XOR scrambler that protects stored records and passwords
// (the add-in's stored password, the server's account and domain records),
// the routine that appends one file to another, and the first element of a
// ";"-list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/HashTableUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/Classes.h"

namespace qz {

class TObjectCollection : public platform::TList {
 public:
  // Index i's object; EListError "List index out of bounds (i)" for a bad index.
  virtual TObject* Get(int32_t Index) const;
  // Index i gets Object (the old one is not freed); EListError for a bad index.
  virtual void Put(int32_t Index, TObject* Object);
  // Frees every object in index order, then empties the list.
  virtual void FreeAll();
  // Index of Object; -1 when absent.
  virtual int32_t IndexOf(const TObject* Object) const;
  // Takes index i out of the list (the object is not freed); EListError for a bad index.
  virtual void Delete(int32_t Index);
  // Takes Object out of the list (not freed); nothing when it is not there.
  virtual void Remove(TObject* Object);

  // Typed forms of the list's Add and Insert.
  int32_t Add(TObject* Object) { return platform::TList::Add(Object); }
  void Insert(int32_t Index, TObject* Object) { platform::TList::Insert(Index, Object); }
};

class THashObjectCollection : public TObject {
 public:
  THashObjectCollection();
  // Frees the cursor and the hash, not the objects.
  ~THashObjectCollection() override;
  THashObjectCollection(const THashObjectCollection&) = delete;
  THashObjectCollection& operator=(const THashObjectCollection&) = delete;

  virtual int32_t Count();
  // Removes every entry; the objects stay alive.
  virtual void Clear();
  // Removes every entry and frees the objects.
  virtual void FreeAll();
  // Stores Object under Key. True when the key was new; an existing key gets
  // Object in place of the old one, which is not freed.
  virtual bool Put(const std::string& Key, TObject* Object);
  // The object stored under Key; nullptr when absent.
  virtual TObject* Get(const std::string& Key);
  // Takes Key's entry out and returns its object (not freed); nullptr when absent.
  virtual TObject* Remove(const std::string& Key);
  // Puts the cursor on the first entry in the hash's visiting order and
  // returns its object; nullptr when the collection is empty.
  virtual TObject* First();
  // Moves the cursor on and returns its object; nullptr at the end or when
  // First was never called.
  virtual TObject* Next();
  // Takes the cursor's entry out (object not freed); the next Next returns
  // the entry that followed it. Nothing without a cursor.
  virtual void DeleteCurrent();
  // The key text and the object at the cursor; '' / nullptr without one.
  virtual std::string CurrentKey();
  virtual TObject* Current();

  std::unique_ptr<tStringHash> Hash;
  std::unique_ptr<tStrHashIterator> Cursor;
};

class TExpireObject : public TObject {
 public:
  // DOS date-time (date in the high 16 bits, time in the low 16) of the
  // moment the entry was cached or last refreshed.
  int32_t Stamp = 0;
};

// ---- record scrambler and file join -------------------------------------------

// XORs byte i of Buffer (i = 0 .. Count - 1) with entry (i + Offset) mod 16
// of the fixed 16-byte key table. Applying it twice with the same Count and
// Offset restores the data.
void XorScramble(void* Buffer, int32_t Count, int32_t Offset);

// Appends SourceFile to the end of DestFile in 64 KB blocks. False when
// either file cannot be opened or the copy fails (a failed copy is also
// written to the server log, when one is attached).
bool AppendFileTo(const TShortString& DestFile, const TShortString& SourceFile);

// The text before the first ";" of S, or S when it holds none (S is a short
// string: only its first 255 bytes count).
void FirstOfList(const TShortString& S, TShortString& Result);

// The server log's writer (ThreadId, Service, Account, Text, Level, Flush,
// WholeText), attached by the server log at start-up; AppendFileTo reports
// a failed copy through it. Empty until then.
using TWriteLogProc = void (*)(uint32_t ThreadId, uint8_t Service, const std::string& Account,
                               const std::string& Text, uint8_t Level, bool Flush, bool WholeText);
extern TWriteLogProc StructureWriteLog;

}  // namespace qz
