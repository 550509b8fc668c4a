// Registry of the program's translatable texts: each entry binds a name to
// a text variable of the program (8-bit or wide). Start-up code registers its
// message and caption variables; the language file code writes every name
// with its variable's current value and, when it reads a language file,
// assigns the translated values to the variables by name. The program then
// simply uses its variables.
//
// Names are stored lower-cased (A-Z only), cut to 127 characters. A name
// registered twice gives two entries; a lookup finds the first, an
// assignment sets every entry of the name. The registry does not own the
// variables: they must outlive their use through it. Not thread-safe: start-up
// and language-file code use it from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/StringUnit.h"

namespace qz {

struct TLocalizationEntry {
  std::string Name;                  // lower case, at most 127 characters
  std::string* AnsiVar = nullptr;    // an 8-bit text variable, or none
  std::u16string* WideVar = nullptr; // a wide text variable, or none
};

struct TLocalizationStrings {
  int32_t Count = 0;                       // entries in use
  std::vector<TLocalizationEntry> Items;   // length: Count rounded up to a step of 100
};

// The unit's own registry, used when none is given.
extern TLocalizationStrings LocalizedStrings;

// Replaces a null registry reference by the unit's registry.
void DefaultLocalizedStrings(TLocalizationStrings*& Strings);
void AddLocalizedString(const TShortString& Name, std::string& S, TLocalizationStrings* Strings = nullptr);
void AddLocalizedWideString(const TShortString& Name, std::u16string& W, TLocalizationStrings* Strings = nullptr);
// Index of the first entry of the name (any letter case); -1 when absent.
int32_t FindLocalizedString(const TShortString& Name, TLocalizationStrings*& Strings);
// Assigns Value to every variable registered under the name: as it is to
// wide variables, converted to the system code page (CP1252; characters it
// lacks become "?") for 8-bit ones. Nothing for an unknown name.
void SetLocalizedString(const TShortString& Name, const std::u16string& Value, TLocalizationStrings* Strings = nullptr);
// Releases the unit's registry (its finalisation).
void DoneLocalizedStrings();

}  // namespace qz
