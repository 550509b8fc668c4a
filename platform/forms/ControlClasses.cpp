// The registry of control classes made by name (CreateControlByClass).
#include <map>
#include <mutex>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/RichEdit.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/forms/TreeView.h"

namespace qz::platform {

namespace {

// Lock guards Classes once the registry has been built.
struct TControlClasses {
  std::mutex Lock;
  std::map<std::string, TControlCreator> Classes;
};

template <class C>
void Builtin(std::map<std::string, TControlCreator>& classes) {
  // A throwaway instance supplies the key, so the name is the one ClassName reports. C must
  // therefore be constructible with a null owner.
  C probe(nullptr);
  classes[probe.ClassName()] = [](TComponent* Owner) -> TControl* { return new C(Owner); };
}

// The static is built once, on the first call from any thread, so the built-in classes are in
// place before a registration is stored.
TControlClasses& Registry() {
  static auto* registry = [] {
    auto* r = new TControlClasses;  // lives as long as the process
    auto& c = r->Classes;
    Builtin<TLabel>(c);
    Builtin<TGroupBox>(c);
    Builtin<TEdit>(c);
    Builtin<TButton>(c);
    Builtin<TProgressBar>(c);
    Builtin<TImage>(c);
    Builtin<TCheckBox>(c);
    Builtin<TRadioButton>(c);
    Builtin<TPanel>(c);
    Builtin<TTabSheet>(c);
    Builtin<TPageControl>(c);
    Builtin<TListBox>(c);
    Builtin<TComboBox>(c);
    Builtin<TCheckListBox>(c);
    Builtin<TSpeedButton>(c);
    Builtin<TMemo>(c);
    Builtin<TMonthCalendar>(c);
    Builtin<TListView>(c);
    Builtin<TTntLabel>(c);
    Builtin<TTntButton>(c);
    Builtin<TTntGroupBox>(c);
    Builtin<TTntCheckBox>(c);
    Builtin<TTntRadioButton>(c);
    Builtin<TTntPanel>(c);
    Builtin<TTntTabSheet>(c);
    Builtin<TTntPageControl>(c);
    Builtin<TTntListBox>(c);
    Builtin<TTntComboBox>(c);
    Builtin<TTntCheckListBox>(c);
    Builtin<TTntEdit>(c);
    Builtin<TTntMemo>(c);
    Builtin<TTntListView>(c);
    Builtin<TdfsEnhListView>(c);
    Builtin<TRichEdit>(c);
    Builtin<TTntRichEdit>(c);
    Builtin<TTreeView>(c);
    Builtin<TTntTreeView>(c);
    return r;
  }();
  return *registry;
}

}  // namespace

void RegisterControlClass(const std::string& ClassName, TControlCreator Creator) {
  TControlClasses& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  // A name already present, built-in ones included, gets the new creator.
  r.Classes[ClassName] = std::move(Creator);
}

TControl* CreateControlByClass(const std::string& ClassName, TComponent* Owner) {
  // Copied out under the lock and called after it is released. A creator that itself creates or
  // registers controls would otherwise block on the same non-recursive mutex.
  TControlCreator creator;
  {
    TControlClasses& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    auto it = r.Classes.find(ClassName);
    if (it != r.Classes.end()) creator = it->second;
  }
  // Also reached when an empty creator was registered under the name.
  if (!creator) throw EClassNotFound("Class " + ClassName + " not found");
  return creator(Owner);
}

}  // namespace qz::platform
