/*
 * Keeps the growable table that ties text names to the program's string variables. Both Add
 * functions go through NewEntry, which appends the entry, and then set the one pointer that tells
 * the variable's type. SetLocalizedString finds the first entry of a name and walks on from there
 * to reach duplicates. A null registry argument is resolved to LocalizedStrings on the way.
 */
#include "base/StringLocalizationUnit.h"

#include "platform/win/CodePage.h"

namespace qz {

TLocalizationStrings LocalizedStrings;

namespace {

constexpr size_t kMaxNameLength = 127;
constexpr size_t kGrowStep = 100;

std::string EntryName(const std::string& name) {
  std::string r = name.substr(0, kMaxNameLength);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

TLocalizationEntry& NewEntry(const std::string& name, TLocalizationStrings*& strings) {
  DefaultLocalizedStrings(strings);
  // Items is longer than Count between growth steps, so only the first Count entries are real.
  // Growth moves the entries: a reference returned earlier is dead after the next call.
  if (strings->Items.size() == static_cast<size_t>(strings->Count)) strings->Items.resize(strings->Items.size() + kGrowStep);
  TLocalizationEntry& e = strings->Items[static_cast<size_t>(strings->Count)];
  e = TLocalizationEntry();
  e.Name = EntryName(name);
  ++strings->Count;
  return e;
}

}  // namespace

void DefaultLocalizedStrings(TLocalizationStrings*& Strings) {
  if (!Strings) Strings = &LocalizedStrings;
}

void AddLocalizedString(const TShortString& Name, std::string& S, TLocalizationStrings* Strings) {
  NewEntry(Name, Strings).AnsiVar = &S;
}

void AddLocalizedWideString(const TShortString& Name, std::u16string& W, TLocalizationStrings* Strings) {
  NewEntry(Name, Strings).WideVar = &W;
}

// Strings is a reference so that the resolved registry goes back to the caller, which can then
// index it with the result.
int32_t FindLocalizedString(const TShortString& Name, TLocalizationStrings*& Strings) {
  DefaultLocalizedStrings(Strings);
  // Compared at full length: a name longer than 127 characters matches no
  // entry, since entries hold it cut.
  std::string name = Name;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (int32_t i = 0; i < Strings->Count; ++i)
    if (Strings->Items[static_cast<size_t>(i)].Name == name) return i;
  return -1;
}

void SetLocalizedString(const TShortString& Name, const std::u16string& Value, TLocalizationStrings* Strings) {
  int32_t first = FindLocalizedString(Name, Strings);
  if (first < 0) return;
  const std::string& name = Strings->Items[static_cast<size_t>(first)].Name;
  std::string ansi;
  bool converted = false;
  for (int32_t i = first; i < Strings->Count; ++i) {
    TLocalizationEntry& e = Strings->Items[static_cast<size_t>(i)];
    if (e.Name != name) continue;
    if (e.WideVar) {
      *e.WideVar = Value;
    } else if (e.AnsiVar) {
      // Converted at most once, and not at all when the name has only wide variables.
      if (!converted) {
        ansi = platform::WideToAnsi(Value);
        converted = true;
      }
      *e.AnsiVar = ansi;
    }
  }
}

void DoneLocalizedStrings() {
  LocalizedStrings.Items.clear();
  LocalizedStrings.Items.shrink_to_fit();
  // Must be reset together with Items, since NewEntry and the lookup index Items by Count.
  LocalizedStrings.Count = 0;
}

}  // namespace qz
