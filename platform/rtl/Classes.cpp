/*
 * Implements a list of raw pointers, ASCII-only text helpers, and a list of strings that each
 * carry an object pointer. Index errors are thrown before an item is touched. The string list
 * compares through one Compare method, which sorting, binary search and name lookup share; Find
 * relies on the items already being in that order. Text and comma-text conversions turn the whole
 * list into one string and back.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>

namespace qz::platform {

// ---- TList ----------------------------------------------------------------

void TList::IndexError(int32_t index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

void* TList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return FItems[static_cast<size_t>(index)];
}

void TList::Put(int32_t index, void* item) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems[static_cast<size_t>(index)] = item;
}

int32_t TList::Add(void* item) {
  FItems.push_back(item);
  return Count() - 1;
}

// An index equal to Count is allowed and appends.
void TList::Insert(int32_t index, void* item) {
  if (index < 0 || index > Count()) IndexError(index);
  FItems.insert(FItems.begin() + index, item);
}

// Removes only the pointer from the list; what it points to is not freed here.
void TList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems.erase(FItems.begin() + index);
}

int32_t TList::IndexOf(const void* item) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == item) return static_cast<int32_t>(i);
  return -1;
}

// Removes the first match only and returns the index it had, or -1 when there was none.
int32_t TList::Remove(void* item) {
  int32_t i = IndexOf(item);
  if (i >= 0) Delete(i);
  return i;
}

void TList::Exchange(int32_t a, int32_t b) {
  if (a < 0 || a >= Count()) IndexError(a);
  if (b < 0 || b >= Count()) IndexError(b);
  std::swap(FItems[static_cast<size_t>(a)], FItems[static_cast<size_t>(b)]);
}

// `to` is the item's index after the move: in A B C D, Move(0, 2) first leaves B C D and then
// gives B C A D. Both indexes are checked before the erase, so a bad one leaves the list as it
// was.
void TList::Move(int32_t from, int32_t to) {
  if (from == to) return;
  void* item = Get(from);
  if (to < 0 || to >= Count()) IndexError(to);
  FItems.erase(FItems.begin() + from);
  FItems.insert(FItems.begin() + to, item);
}

// ---- helpers ----------------------------------------------------------------

std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Compares byte by byte with small letters raised to capitals, so "abc" against "ABD" gives 'C' -
// 'D' = -1. Folding upwards also places "_" after the letters. When one text is the start of the
// other, the shorter sorts first.
int CompareText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return static_cast<int>(x) - static_cast<int>(y);
  }
  return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool SameText(const std::string& a, const std::string& b) {
  // Texts of different length can't match, so the size test spares the loop.
  return a.size() == b.size() && CompareText(a, b) == 0;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

// ---- TStringList -------------------------------------------------------------

void TStringList::IndexError(int32_t index) {
  throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

// CaseSensitive selects plain byte order or CompareText. A list sorted under one setting may be
// out of order under the other, and Find would then miss items.
int TStringList::Compare(const std::string& a, const std::string& b) const {
  if (CaseSensitive) return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  return CompareText(a, b);
}

const std::string& TStringList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return FItems[static_cast<size_t>(index)].S;
}

void TStringList::Put(int32_t index, const std::string& s) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems[static_cast<size_t>(index)].S = s;
}

TObject* TStringList::GetObject(int32_t index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return FItems[static_cast<size_t>(index)].Obj;
}

void TStringList::PutObject(int32_t index, TObject* obj) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems[static_cast<size_t>(index)].Obj = obj;
}

int32_t TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

// An unsorted list appends and ignores Duplicates. A sorted one inserts where Find says, so the
// returned index need not be the last.
int32_t TStringList::AddObject(const std::string& s, TObject* obj) {
  if (!Sorted) {
    FItems.push_back({s, obj});
    return Count() - 1;
  }
  int32_t index;
  if (Find(s, index)) {
    // The existing item stays as it is, and the object passed in is not stored.
    if (Duplicates == dupIgnore) return index;
    if (Duplicates == dupError) throw EStringListError("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, Item{s, obj});
  return index;
}

void TStringList::Insert(int32_t index, const std::string& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int32_t index, const std::string& s, TObject* obj) {
  // A position chosen by the caller could break the order that Find depends on.
  if (Sorted) throw EStringListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count()) IndexError(index);
  FItems.insert(FItems.begin() + index, Item{s, obj});
}

void TStringList::Delete(int32_t index) {
  if (index < 0 || index >= Count()) IndexError(index);
  FItems.erase(FItems.begin() + index);
}

void TStringList::Exchange(int32_t a, int32_t b) {
  if (a < 0 || a >= Count()) IndexError(a);
  if (b < 0 || b >= Count()) IndexError(b);
  std::swap(FItems[static_cast<size_t>(a)], FItems[static_cast<size_t>(b)]);
}

// As in TList, `to` counts after the removal. The item is copied first because the erase destroys
// it.
void TStringList::Move(int32_t from, int32_t to) {
  if (from == to) return;
  if (from < 0 || from >= Count()) IndexError(from);
  if (to < 0 || to >= Count()) IndexError(to);
  Item item = FItems[static_cast<size_t>(from)];
  FItems.erase(FItems.begin() + from);
  FItems.insert(FItems.begin() + to, item);
}

// Adds through AddObject, so this list's own sorting and duplicate rules apply. Object pointers
// are copied, not the objects.
void TStringList::AddStrings(const TStringList& other) {
  for (const auto& it : other.FItems) AddObject(it.S, it.Obj);
}

void TStringList::Assign(const TStringList& other) {
  // Without this test, Clear would empty the source before it is copied.
  if (&other == this) return;
  Clear();
  AddStrings(other);
}

// Unsorted lists are searched from the front, so the first match wins; sorted ones use the binary
// search.
int32_t TStringList::IndexOf(const std::string& s) const {
  if (Sorted) {
    int32_t i;
    return Find(s, i) ? i : -1;
  }
  for (size_t i = 0; i < FItems.size(); ++i)
    if (Compare(FItems[i].S, s) == 0) return static_cast<int32_t>(i);
  return -1;
}

// Binary search that needs a sorted list. When nothing matches, index is the place where s
// belongs: "b" in a, c gives 1.
bool TStringList::Find(const std::string& s, int32_t& index) const {
  int32_t lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = Compare(FItems[static_cast<size_t>(mid)].S, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Without dupAccept one match is enough: lo = mid with hi already below it ends the loop.
        // With dupAccept the search goes on to the left and ends at the first equal item: "b" in
        // a, b, b, b matches at 1, then moves past "a" and returns 1.
        if (Duplicates != dupAccept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

void TStringList::Sort() {
  // A stable sort, so items that compare equal, such as "A" and "a" without CaseSensitive, keep
  // their order.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [this](const Item& a, const Item& b) { return Compare(a.S, b.S) < 0; });
}

std::string TStringList::Names(int32_t index) const {
  const std::string& s = Get(index);
  size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

// Splits at the first "=", so "a=b=c" has the name "a" and the value "b=c". Without "=" the result
// is empty.
std::string TStringList::ValueFromIndex(int32_t index) const {
  const std::string& s = Get(index);
  size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

// Items without "=" are skipped, so a plain "a" isn't found under the name "a".
int32_t TStringList::IndexOfName(const std::string& name) const {
  for (size_t i = 0; i < FItems.size(); ++i) {
    const std::string& s = FItems[i].S;
    size_t eq = s.find('=');
    if (eq != std::string::npos && Compare(s.substr(0, eq), name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

// Returns "" both for a missing name and for an empty value; IndexOfName tells them apart.
std::string TStringList::Values(const std::string& name) const {
  int32_t i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStringList::SetValue(const std::string& name, const std::string& value) {
  int32_t i = IndexOfName(name);
  // An empty value removes the entry, so "name=" is never stored by this method.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  if (i < 0)
    Add(name + "=" + value);
  else
    Put(i, name + "=" + value);
}

std::string TStringList::GetText() const {
  size_t total = 0;
  // Two more bytes per item for the line end, which the last item gets as well.
  for (const auto& it : FItems) total += it.S.size() + 2;
  std::string r;
  r.reserve(total);
  for (const auto& it : FItems) {
    r += it.S;
    r += "\r\n";
  }
  return r;
}

// CR, LF and CR LF each end one line: "a\r\n\nb" gives "a", "" and "b". A line end at the very end
// adds no empty item, so the output of GetText reads back with the same number of lines.
void TStringList::SetText(const std::string& text) {
  Clear();
  size_t start = 0, i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      FItems.push_back({text.substr(start, i - start), nullptr});
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < n) FItems.push_back({text.substr(start), nullptr});
  // Lines are stored directly and sorted once at the end; Duplicates is not consulted here.
  if (Sorted) Sort();
}

std::string TStringList::GetCommaText() const {
  std::string r;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i) r += ',';
    const std::string& s = FItems[i].S;
    // Among several items an empty one is written as a pair of quotes, which makes it visible
    // between the commas.
    bool quote = s.empty() && FItems.size() > 1;
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
    if (!quote) {
      r += s;
      continue;
    }
    r += '"';
    for (char c : s) {
      // A quote inside an item is doubled, so x"y is written as "x""y" and SetCommaText can tell
      // it from the closing quote.
      if (c == '"') r += '"';
      r += c;
    }
    r += '"';
  }
  return r;
}

// Blanks separate items just as commas do, so a b,c gives three items; inside quotes both are
// ordinary text. A quoted item without a closing quote runs to the end.
void TStringList::SetCommaText(const std::string& text) {
  Clear();
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && text[i] != ',' && static_cast<unsigned char>(text[i]) > ' ') item += text[i++];
    }
    // Goes through Add, so a sorted list places each item in order and applies its duplicate rule.
    Add(item);
    skipBlanks();
    if (i < n && text[i] == ',') {
      ++i;
      skipBlanks();
      // A comma at the end stands before one more, empty item: "a," gives "a" and "".
      if (i >= n) Add("");
    }
  }
}

}  // namespace qz::platform
