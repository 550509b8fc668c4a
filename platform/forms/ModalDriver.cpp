#include "platform/forms/ModalDriver.h"

#include <atomic>

#include "platform/forms/Forms.h"
#include "platform/rtl/Classes.h"

namespace qz::platform {

namespace {

std::atomic<TModalDriver*> gDriver{nullptr};

bool Matches(const TForm& form, const std::string& key) {
  return (!form.GetName().empty() && SameText(form.GetName(), key)) || SameText(form.ClassName(), key);
}

// Every control the component owns, and theirs, in creation order.
void CollectControls(const TComponent& owner, std::vector<TShownControl>& out) {
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* control = dynamic_cast<TControl*>(c))
      out.push_back(TShownControl{control->GetName(), control->ClassName(), control->GetText()});
    CollectControls(*c, out);
  }
}

// A control the user can reach: it and its parents up to the form are visible and enabled.
bool Reachable(TControl& control, const TForm& form) {
  if (GetParentForm(&control) != &form) return false;
  for (TControl* c = &control; c != &form; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  return true;
}

template <class Pred>
TButton* FindButton(const TComponent& owner, const TForm& form, Pred wanted) {
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* b = dynamic_cast<TButton*>(c); b && wanted(*b) && Reachable(*b, form)) return b;
    if (TButton* b = FindButton(*c, form, wanted)) return b;
  }
  return nullptr;
}

}  // namespace

TModalDriver* SetModalDriver(TModalDriver* driver) { return gDriver.exchange(driver); }

TModalDriver* GetModalDriver() { return gDriver.load(); }

void TScriptedModalDriver::Shown(TForm& form) {
  TModalShow show;
  show.FormClass = form.ClassName();
  show.FormName = form.GetName();
  show.Caption = form.GetCaption();
  if (TWinControl* active = form.GetActiveControl()) show.ActiveControl = active->GetName();
  CollectControls(form, show.Controls);
  std::lock_guard<std::mutex> guard(FLock);
  FShows.push_back(std::move(show));
  FOpen.emplace_back(&form, FShows.size() - 1);
}

bool TScriptedModalDriver::Act(TForm& form) {
  TModalAnswer answer;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FAnswers.begin();
    while (it != FAnswers.end() && !Matches(form, it->Form)) ++it;
    if (it == FAnswers.end()) return false;
    answer = std::move(it->Answer);
    FAnswers.erase(it);
  }
  // The form's handlers run outside the lock: they may show further forms.
  int errors = 0;
  for (const auto& [name, text] : answer.Edits) {
    auto* control = dynamic_cast<TControl*>(form.FindComponent(name));
    if (!control || !Reachable(*control, form)) {
      ++errors;
      continue;
    }
    if (auto* windowed = dynamic_cast<TWinControl*>(control)) windowed->SetFocus();
    if (!control->UserInput(text)) ++errors;
  }
  TButton* button = nullptr;
  switch (answer.Action) {
    case TModalAction::Ok:
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrOk; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetDefault(); });
      if (button)
        button->Click();
      else
        ++errors;
      break;
    case TModalAction::Cancel:
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrCancel; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetCancel(); });
      if (button)
        button->Click();
      else
        form.Close();
      break;
    case TModalAction::Escape:
      form.PressKey(VK_ESCAPE);
      break;
    case TModalAction::Click:
      button = dynamic_cast<TButton*>(form.FindComponent(answer.Button));
      if (button && Reachable(*button, form))
        button->Click();
      else
        ++errors;
      break;
  }
  if (errors) {
    std::lock_guard<std::mutex> guard(FLock);
    FScriptErrors += errors;
  }
  return true;
}

void TScriptedModalDriver::Ended(TForm& form, int result) {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto it = FOpen.rbegin(); it != FOpen.rend(); ++it)
    if (it->first == &form) {
      FShows[it->second].Result = result;
      FOpen.erase(std::next(it).base());
      return;
    }
}

void TScriptedModalDriver::Queue(const std::string& form, TModalAnswer answer) {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.push_back(Entry{form, std::move(answer)});
}

void TScriptedModalDriver::QueueOk(const std::string& form,
                                   std::vector<std::pair<std::string, std::u16string>> edits) {
  Queue(form, TModalAnswer{std::move(edits), TModalAction::Ok, ""});
}

void TScriptedModalDriver::QueueCancel(const std::string& form) {
  Queue(form, TModalAnswer{{}, TModalAction::Cancel, ""});
}

void TScriptedModalDriver::QueueEscape(const std::string& form) {
  Queue(form, TModalAnswer{{}, TModalAction::Escape, ""});
}

void TScriptedModalDriver::QueueClick(const std::string& form, const std::string& button) {
  Queue(form, TModalAnswer{{}, TModalAction::Click, button});
}

std::vector<TModalShow> TScriptedModalDriver::Shows() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FShows;
}

int TScriptedModalDriver::ScriptErrors() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FScriptErrors;
}

size_t TScriptedModalDriver::Pending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAnswers.size();
}

void TScriptedModalDriver::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.clear();
  FShows.clear();
  FOpen.clear();
  FScriptErrors = 0;
}

}  // namespace qz::platform
