/*
 * Typed access to a runtime list and to a string hash, followed by a byte scrambler, a block-wise
 * file append and a cut at the first semicolon. The list stores plain pointers and casts them back
 * to TObject, so nothing else may be put into it. The map creates its cursor at the first call of
 * First and reuses it later; the other cursor methods work on that same cursor.
 */
#include "base/StructureUnit.h"

#include <vector>

#include "base/FileUnit.h"
#include "platform/rtl/RecordFiles.h"

namespace qz {

// ---- TObjectCollection -----------------------------------------------------

TObject* TObjectCollection::Get(int32_t Index) const { return static_cast<TObject*>(platform::TList::Get(Index)); }

void TObjectCollection::Put(int32_t Index, TObject* Object) { platform::TList::Put(Index, Object); }

// The list still holds the dead pointers until Clear runs, so a destructor called here must not
// look into this list. Null entries do no harm, as deleting null does nothing.
void TObjectCollection::FreeAll() {
  for (int32_t i = 0; i < Count(); ++i) delete Get(i);
  platform::TList::Clear();
}

int32_t TObjectCollection::IndexOf(const TObject* Object) const { return platform::TList::IndexOf(Object); }

void TObjectCollection::Delete(int32_t Index) { platform::TList::Delete(Index); }

// One call takes out one entry, so an object stored twice is still listed once afterwards.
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

// ---- record scrambler and file join ------------------------------------------

namespace pf = qz::platform;

TWriteLogProc StructureWriteLog = nullptr;

namespace {

// The scrambling table. Records written with it can be read back only with
// the same sixteen bytes: never change them.
constexpr uint8_t kScrambleKey[16] = {0x5A, 0xC3, 0x17, 0x9E, 0x2B, 0xF4, 0x68, 0x0D,
                                      0xB1, 0x7C, 0xE5, 0x32, 0x8F, 0x46, 0xD9, 0xA0};

constexpr int32_t kBlockSize = 65536;

}  // namespace

// Offset lets a record be handled in pieces: with Offset 14, bytes 0, 1 and 2 use entries 14, 15
// and 0. The unsigned sum keeps a negative Offset inside the table, so -1 starts at entry 15.
void XorScramble(void* Buffer, int32_t Count, int32_t Offset) {
  auto* p = static_cast<uint8_t*>(Buffer);
  for (int32_t i = 0; i < Count; ++i)
    p[i] ^= kScrambleKey[(static_cast<uint32_t>(i) + static_cast<uint32_t>(Offset)) & 15];
}

bool AppendFileTo(const TShortString& DestFile, const TShortString& SourceFile) {
  TFileRec dest, source;
  pf::AssignFile(dest, DestFile);
  // Record size 1 makes positions and counts bytes. The destination must already exist, as Reset
  // does not create a file.
  pf::Reset(dest, 1, 2);
  if (pf::IOResult() != 0) return false;
  Seek64(dest, FileSize64(dest));
  if (pf::IOResult() != 0) {
    pf::CloseFile(dest);
    return false;
  }
  pf::AssignFile(source, SourceFile);
  pf::Reset(source, 1, 0);
  if (pf::IOResult() != 0) {
    pf::CloseFile(dest);
    return false;
  }
  bool copied = true;
  std::vector<char> buffer(kBlockSize);
  try {
    for (;;) {
      int32_t got = 0;
      pf::BlockRead(source, buffer.data(), kBlockSize, &got);
      if (got == 0) break;
      pf::BlockWrite(dest, buffer.data(), got);
    }
  } catch (const pf::Exception&) {
    // Blocks written before the error stay at the end of the destination.
    copied = false;
    if (StructureWriteLog)
      StructureWriteLog(0, 12, "smtp.exe", "Error by joining message to be placed into outgoing queu", 1, false, false);
  }
  // Each close has its own try, so a failure on the source does not leave the destination open.
  for (TFileRec* f : {&source, &dest}) {
    try {
      pf::CloseFile(*f);
    } catch (const pf::Exception&) {
      copied = false;  // the data may not have reached the file
    }
  }
  return copied;
}

void FirstOfList(const TShortString& S, TShortString& Result) {
  // The copy is made before Result is written, so S and Result may be the same string.
  const std::string s = ShortStr(S);
  const size_t p = s.find(';');
  Result = p == std::string::npos ? s : s.substr(0, p);
}

}  // namespace qz
