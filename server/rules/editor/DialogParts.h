// The rules dialogs and the console's forms make their controls in code:
// each with its owner (which frees it), its name (the language file finds it
// by that), its parent and its first text; edits that take only some
// characters filter them here. The editors' texts are cut into lines here,
// and address lists checked as the address dialogs check them.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz {

template <class T>
T* MakePart(platform::TComponent* Owner, const char* Name, platform::TWinControl* Parent,
            const std::u16string& Text = u"") {
  auto* c = new T(Owner);
  c->SetName(Name);
  c->SetParent(Parent);
  c->SetText(Text);
  return c;
}

// Typed characters other than control characters and those of Allowed are
// swallowed (a paste is not filtered).
inline void FilterKeys(platform::TWinControl& Edit, const char* Allowed) {
  const std::string allowed = Allowed;
  Edit.OnKeyPress = [allowed](platform::TObject*, char& Key) {
    if (static_cast<unsigned char>(Key) >= 32 && allowed.find(Key) == std::string::npos) Key = 0;
  };
}

// The lines of Text cut at LF (a rest after the last LF is a line), untrimmed.
inline std::vector<std::string> CutLines(const std::string& Text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < Text.size();) {
    const size_t end = std::min(Text.find('\n', start), Text.size());
    lines.push_back(Text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// True when the ";"-list List (UTF-8 or UTF-16) holds an item that is not
// blank: what the address dialogs take.
template <class TText>
bool NamesAnAddress(const TText& List) {
  for (const auto c : List)
    if (c != ';' && c != ' ' && c != '\t') return true;
  return false;
}

}  // namespace qz
