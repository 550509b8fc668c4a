// The add-in's dialogs make their controls in code: each with its owner
// (which frees it), its name (the language file finds it by that), its
// parent window and its first text.
#pragma once

#include <string>

#include "platform/forms/Forms.h"

namespace qz {

template <class T>
T* MakeControl(platform::TComponent* Owner, const char* Name, platform::TWinControl* Parent,
               const std::u16string& Text = u"") {
  auto* c = new T(Owner);
  c->SetName(Name);
  c->SetParent(Parent);
  c->SetText(Text);
  return c;
}

}  // namespace qz
