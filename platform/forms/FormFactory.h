// Forms made by the name of their class, as the class library's
// Application.CreateForm does for the classes a program registers.
//
// The unit that builds a form registers a creator under the form's class
// name; a program then creates its forms by those names, in the order it
// chooses, each owned by the owner it gives. A form whose unit is not built
// yet can be stood in for by a placeholder: a hidden form of a class of that
// name (declared with QZ_PLACEHOLDER_FORM) that carries the form's Name,
// caption and the controls that other units look up by name, and does
// nothing else. A default registration (RegisterDefaultFormClass) gives way
// to the creator that a unit registers, before or after it.
//
// Class names compare exactly. The registry may be used from any thread;
// creators run on the calling thread, outside the registry's lock.
#pragma once

#include <functional>
#include <string>

#include "platform/forms/Forms.h"

namespace qz::platform {

// EClassNotFound is declared in Forms.h.

// Makes a form owned by Owner; the form's class reports the registered name.
using TFormCreator = std::function<TForm*(TComponent* Owner)>;

// Registers Creator under ClassName, replacing a creator registered before.
void RegisterFormClass(const std::string& ClassName, TFormCreator Creator);
// Registers Creator only while ClassName has no creator (a later
// RegisterFormClass replaces it); True when it was registered.
bool RegisterDefaultFormClass(const std::string& ClassName, TFormCreator Creator);
bool IsFormClassRegistered(const std::string& ClassName);
// Forgets the creator of ClassName (nothing when there is none).
void UnregisterFormClass(const std::string& ClassName);
// A new form of the class, owned by Owner (the caller owns it when Owner is
// null). Raises EClassNotFound "Class X not found" for a name without a
// creator; what the creator raises passes through.
TForm* CreateFormByClass(const std::string& ClassName, TComponent* Owner);

// The component name the class library gives a form of a class: the class
// name without its leading "T" ("TPassForm" -> "PassForm").
std::string FormNameOfClass(const std::string& ClassName);

// Base of placeholder forms.
class TPlaceholderForm : public TForm {
 public:
  using TForm::TForm;
  // A control of class C owned by and placed on the form, named Name, with
  // Caption as its text.
  template <class C>
  C* AddControl(const std::string& Name, const std::u16string& Caption = u"") {
    C* control = new C(this);
    control->SetName(Name);
    control->SetParent(this);
    control->SetCaption(Caption);
    return control;
  }
};

// A new placeholder of class F (a QZ_PLACEHOLDER_FORM class) owned by Owner:
// hidden, named after its class (FormNameOfClass), with Caption. Raises
// EComponentError when Owner already has a component of that name (the form
// is then freed).
template <class F>
F* NewPlaceholderForm(TComponent* Owner, const std::u16string& Caption) {
  F* form = new F(Owner);
  try {
    form->SetName(FormNameOfClass(form->ClassName()));
    form->SetCaption(Caption);
  } catch (...) {
    delete form;
    throw;
  }
  return form;
}

}  // namespace qz::platform

// Declares a placeholder form class named Name in the current namespace; its
// ClassName() is Name. Declare it in a namespace of its own (inside an
// unnamed one) so that it never meets the real class of that name.
#define QZ_PLACEHOLDER_FORM(Name)                                 \
  class Name : public ::qz::platform::TPlaceholderForm {          \
   public:                                                        \
    using ::qz::platform::TPlaceholderForm::TPlaceholderForm;     \
  }
