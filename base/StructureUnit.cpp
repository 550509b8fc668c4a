#include "base/StructureUnit.h"

namespace qz {

// ---- TObjectCollection -----------------------------------------------------

TObject* TObjectCollection::Get(int32_t Index) const { return static_cast<TObject*>(platform::TList::Get(Index)); }

void TObjectCollection::Put(int32_t Index, TObject* Object) { platform::TList::Put(Index, Object); }

void TObjectCollection::FreeAll() {
  for (int32_t i = 0; i < Count(); ++i) delete Get(i);
  platform::TList::Clear();
}

int32_t TObjectCollection::IndexOf(const TObject* Object) const { return platform::TList::IndexOf(Object); }

void TObjectCollection::Delete(int32_t Index) { platform::TList::Delete(Index); }

void TObjectCollection::Remove(TObject* Object) {
  const int32_t index = IndexOf(Object);
  if (index >= 0) Delete(index);
}

// ---- THashObjectCollection -------------------------------------------------

THashObjectCollection::THashObjectCollection() : Hash(std::make_unique<tStringHash>(false, 10)) {}

THashObjectCollection::~THashObjectCollection() = default;

int32_t THashObjectCollection::Count() { return Hash->Count(); }

void THashObjectCollection::Clear() { Hash->Clear(); }

void THashObjectCollection::FreeAll() { Hash->ClearAndFree(true); }

bool THashObjectCollection::Put(const std::string& Key, TObject* Object) { return Hash->Put(Key, Object); }

TObject* THashObjectCollection::Get(const std::string& Key) { return Hash->Get(Key); }

TObject* THashObjectCollection::Remove(const std::string& Key) { return Hash->Remove(Key, false); }

TObject* THashObjectCollection::First() {
  if (Cursor)
    Cursor->Reset();
  else
    Cursor = Hash->GetIterator();
  return Cursor->Value();
}

TObject* THashObjectCollection::Next() {
  if (!Cursor) return nullptr;
  Cursor->Next();
  return Cursor->Value();
}

void THashObjectCollection::DeleteCurrent() {
  if (Cursor) Cursor->Remove();
}

std::string THashObjectCollection::CurrentKey() { return Cursor ? Cursor->KeyString() : std::string(); }

TObject* THashObjectCollection::Current() { return Cursor ? Cursor->Value() : nullptr; }

}  // namespace qz
