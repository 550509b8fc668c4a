// The rules dialogs make their controls in code: each with its owner (which
// frees it), its name (the language file finds it by that), its parent and
// its first text; edits that take only some characters filter them here.
#pragma once

#include <cstring>
#include <string>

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

}  // namespace qz
