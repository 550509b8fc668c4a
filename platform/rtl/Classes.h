// The class library's two list types the units build on.
//  TList: an ordered list of untyped pointers; a bad index raises EListError
//         "List index out of bounds (N)". It never owns what it holds.
//  TStringList: strings with an optional object each. Text joins the items
//         with CRLF after every item; assigning Text splits at CR, LF or CRLF.
//         IndexOf and the name/value routines compare without regard to ASCII
//         case unless CaseSensitive is set. Objects are not owned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qz::platform {

class TList : public TObject {
 public:
  TList() = default;
  ~TList() override = default;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  void* Get(int32_t index) const;
  void Put(int32_t index, void* item);
  int32_t Add(void* item);
  void Insert(int32_t index, void* item);
  void Delete(int32_t index);
  int32_t IndexOf(const void* item) const;  // -1 when absent
  int32_t Remove(void* item);               // index it had, -1 when absent
  void Exchange(int32_t a, int32_t b);
  void Move(int32_t from, int32_t to);
  void Clear() { FItems.clear(); }

 protected:
  [[noreturn]] static void IndexError(int32_t index);

 private:
  std::vector<void*> FItems;
};

class TStringList : public TObject {
 public:
  TStringList() = default;
  ~TStringList() override = default;

  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  const std::string& Get(int32_t index) const;
  void Put(int32_t index, const std::string& s);
  TObject* GetObject(int32_t index) const;
  void PutObject(int32_t index, TObject* obj);
  const std::string& operator[](int32_t index) const { return Get(index); }

  // With Sorted set, Add inserts at the sorted place; Duplicates decides
  // whether an equal string is added again.
  int32_t Add(const std::string& s);
  int32_t AddObject(const std::string& s, TObject* obj);
  void Insert(int32_t index, const std::string& s);
  void InsertObject(int32_t index, const std::string& s, TObject* obj);
  void Delete(int32_t index);
  void Clear() { FItems.clear(); }
  void Exchange(int32_t a, int32_t b);
  void Move(int32_t from, int32_t to);
  void AddStrings(const TStringList& other);
  void Assign(const TStringList& other);

  int32_t IndexOf(const std::string& s) const;  // -1 when absent
  // Sorted lists: binary search; True with the index of an equal item, else
  // False with the index where it would be inserted.
  bool Find(const std::string& s, int32_t& index) const;
  void Sort();

  // "Name=Value" items.
  std::string Names(int32_t index) const;
  std::string ValueFromIndex(int32_t index) const;
  int32_t IndexOfName(const std::string& name) const;
  std::string Values(const std::string& name) const;
  // An empty value deletes the item; otherwise the item is set or added.
  void SetValue(const std::string& name, const std::string& value);

  // Every item followed by CRLF.
  virtual std::string GetText() const;
  // Splits at CR, LF or CRLF; a final line without break is an item too.
  virtual void SetText(const std::string& text);

  // Comma text: items quoted with '"' when they hold blanks, commas or quotes.
  std::string GetCommaText() const;
  void SetCommaText(const std::string& text);

  bool Sorted = false;
  bool CaseSensitive = false;
  enum TDuplicates { dupIgnore, dupAccept, dupError };
  TDuplicates Duplicates = dupIgnore;

 protected:
  int Compare(const std::string& a, const std::string& b) const;
  [[noreturn]] static void IndexError(int32_t index);

  struct Item {
    std::string S;
    TObject* Obj = nullptr;
  };
  std::vector<Item> FItems;
};

// ASCII-only case helpers of the run-time library.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
int CompareText(const std::string& a, const std::string& b);  // ASCII case-insensitive
bool SameText(const std::string& a, const std::string& b);
std::string IntToStr(int64_t value);

}  // namespace qz::platform
