/*
 * Plays the user of modal forms from queued answers. Shown records a showing and opens an entry
 * for it in FOpen; each call of Act then plays one move on the form, taking the next matching
 * answer from FAnswers when the moves of the last one are used up; Ended writes the result into
 * the record and closes the entry. FLock guards the queues and records. It is not held while a
 * move plays, because the form's handlers may show a further form and so come back into Shown, Act
 * and Ended on the same thread.
 */
#include "platform/forms/ModalDriver.h"

#include <atomic>

#include "platform/forms/Forms.h"
#include "platform/forms/RichEdit.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/forms/TreeView.h"
#include "platform/rtl/Classes.h"
#include "platform/win/CodePage.h"

namespace qz::platform {

namespace {

// The installed driver, not owned. It is atomic so that installing and reading it need no lock.
std::atomic<TModalDriver*> gDriver{nullptr};

// The name is compared only when the form has one, so an unnamed form is found through its class
// name alone.
bool Matches(const TForm& form, const std::string& key) {
  return (!form.GetName().empty() && SameText(form.GetName(), key)) || SameText(form.ClassName(), key);
}

// Every control the component owns, and theirs, in creation order.
void CollectControls(const TComponent& owner, std::vector<TShownControl>& out) {
  // Components that are not controls are left out of the list but still searched, since they may
  // own controls.
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* control = dynamic_cast<TControl*>(c))
      out.push_back(TShownControl{control->GetName(), control->ClassName(), control->GetText()});
    CollectControls(*c, out);
  }
}

// A control the user can reach: it and its parents up to the form are visible and enabled.
bool Reachable(TControl& control, const TForm& form) {
  // This test comes first because the walk below stops only at `form`; a control without a parent
  // chain to it would run the loop into a null parent.
  if (GetParentForm(&control) != &form) return false;
  for (TControl* c = &control; c != &form; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  return true;
}

// The form as the user sees it: class, name, caption, focus, modal result, controls and texts.
std::string FormState(TForm& form) {
  std::string state = form.ClassName() + " \"" + form.GetName() + "\" caption \"" + WideToUtf8(form.GetCaption()) +
                      "\" focus \"";
  if (TWinControl* active = form.GetActiveControl()) state += active->GetName();
  state += "\" modal result " + std::to_string(form.GetModalResult()) + ";";
  // The controls are read afresh, so the text tells the state at the time of the failure and not
  // the one recorded by Shown.
  std::vector<TShownControl> controls;
  CollectControls(form, controls);
  for (const TShownControl& c : controls) state += " " + c.Name + ":" + c.ClassName + "=\"" + WideToUtf8(c.Text) + "\"";
  return state;
}

// Searches depth first in creation order and returns the first reachable button that `wanted`
// accepts. `owner` changes with each level while `form` stays the same, as reachability is judged
// up to the form.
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

// The exchange installs the new driver and hands back the old one in a single step, so
// TModalDriverScope can restore exactly the one it replaced.
TModalDriver* SetModalDriver(TModalDriver* driver) { return gDriver.exchange(driver); }

TModalDriver* GetModalDriver() { return gDriver.load(); }

// The record is built before the lock is taken, so none of the form's methods runs under FLock.
void TScriptedModalDriver::Shown(TForm& form) {
  TModalShow show;
  show.FormClass = form.ClassName();
  show.FormName = form.GetName();
  show.Caption = form.GetCaption();
  if (TWinControl* active = form.GetActiveControl()) show.ActiveControl = active->GetName();
  CollectControls(form, show.Controls);
  std::lock_guard<std::mutex> guard(FLock);
  FShows.push_back(std::move(show));
  // The entry keeps an index and not a pointer, because FShows may move its elements when a nested
  // showing is added. Both pushes stay under one lock so that the index is that of this showing:
  // with two records already there it is 2.
  FOpen.push_back(TOpenShow{&form, FShows.size() - 1, false, {}});
}

// Plays one move and returns true while the user goes on. A move that cannot be played counts as a
// script error but does not stop the answer; the next call goes on with the move after it.
bool TScriptedModalDriver::Act(TForm& form) {
  TMove move;
  bool stuck = false;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Searched from the innermost showing outwards.
    auto open = FOpen.rbegin();
    while (open != FOpen.rend() && open->Form != &form) ++open;
    if (open == FOpen.rend()) return false;
    // A new answer is fetched only when the previous one is played out. It becomes a flat list of
    // moves: two edits, one step and Ok make four moves, played by four calls of Act.
    if (open->Moves.empty()) {
      auto it = FAnswers.begin();
      while (it != FAnswers.end() && !Matches(form, it->Form)) ++it;
      if (it == FAnswers.end()) {
        // With no answer left, a form that had been answered before is a failure of the script;
        // one that never had an answer just ends without an error.
        stuck = open->Answered;
      } else {
        // The answer is moved out before the erase, which destroys the entry and makes `it`
        // invalid.
        TModalAnswer answer = std::move(it->Answer);
        FAnswers.erase(it);
        open->Answered = true;
        // Moves are filled field by field: GCC 12 at -O3 takes the empty
        // braces of an aggregate for an uninitialised string.
        auto add = [&open](decltype(TMove::mkEdit) kind) -> TMove& {
          open->Moves.emplace_back();
          TMove& m = open->Moves.back();
          m.Kind = kind;
          m.Action = TModalAction::None;
          return m;
        };
        for (auto& [name, text] : answer.Edits) {
          TMove& m = add(TMove::mkEdit);
          m.Control = name;
          m.Text = text;
        }
        for (TUserStep& step : answer.Steps) add(TMove::mkStep).Step = step;
        if (answer.Action != TModalAction::None) {
          TMove& m = add(TMove::mkAction);
          m.Action = answer.Action;
          m.Button = answer.Button;
        }
      }
    }
    if (!stuck) {
      // An answer without edits, steps and action gives no moves, and the user does nothing more.
      if (open->Moves.empty()) return false;
      // The move is taken out of the list while the lock is held, since `open` must not be used
      // after it: a nested showing adds to FOpen and may move its elements.
      move = std::move(open->Moves.front());
      open->Moves.erase(open->Moves.begin());
    }
  }
  if (stuck) {
    // FormState calls into the form, so it runs before the lock is taken again.
    std::string state = FormState(form);
    std::lock_guard<std::mutex> guard(FLock);
    FFailures.push_back("script ended with the form still modal: " + state);
    ++FScriptErrors;
    return false;
  }
  // The form's handlers run outside the lock: they may show further forms.
  if (!Play(form, move)) {
    std::lock_guard<std::mutex> guard(FLock);
    ++FScriptErrors;
  }
  return true;
}

// Returns false when the control or button is missing, out of reach or does not take the input;
// Act counts that as a script error.
bool TScriptedModalDriver::Play(TForm& form, const TMove& move) {
  switch (move.Kind) {
    case TMove::mkEdit: {
      auto* control = dynamic_cast<TControl*>(form.FindComponent(move.Control));
      if (!control || !Reachable(*control, form)) return false;
      if (auto* windowed = dynamic_cast<TWinControl*>(control)) windowed->SetFocus();
      return control->UserInput(move.Text);
    }
    case TMove::mkStep:
      return PlayStep(form, move.Step);
    case TMove::mkAction:
      break;
  }
  TButton* button = nullptr;
  switch (move.Action) {
    case TModalAction::Ok:
      // The modal result is looked for over the whole form before the Default button gets its
      // turn, so an OK button wins over a Default button created earlier.
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrOk; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetDefault(); });
      if (!button) return false;
      button->Click();
      return true;
    case TModalAction::Cancel:
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrCancel; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetCancel(); });
      if (button)
        button->Click();
      else
        form.Close();
      return true;
    case TModalAction::Escape:
      form.PressKey(VK_ESCAPE);
      return true;
    case TModalAction::Click:
      button = dynamic_cast<TButton*>(form.FindComponent(move.Button));
      if (!button || !Reachable(*button, form)) return false;
      button->Click();
      return true;
    case TModalAction::None:
      return true;
  }
  return false;
}

// `control` stays null only for a key without a control name. The casts below then give null too,
// focus() does nothing and the key goes to the form as it is.
bool TScriptedModalDriver::PlayStep(TForm& form, const TUserStep& step) {
  TControl* control = nullptr;
  if (!step.Control.empty()) {
    control = dynamic_cast<TControl*>(form.FindComponent(step.Control));
    if (!control || !Reachable(*control, form)) return false;
  } else if (step.Kind != TUserStep::usKey) {
    return false;
  }
  auto* windowed = dynamic_cast<TWinControl*>(control);
  // The user puts the focus on the control first (a control that is left may keep it).
  auto focus = [&] {
    if (windowed && !windowed->Focused()) windowed->SetFocus();
  };
  auto* view = dynamic_cast<TListView*>(control);
  auto* tree = dynamic_cast<TTreeView*>(control);
  // Holds the shift state until the method returns, so handlers called by the step see the keys as
  // held.
  THeldKeysScope held(step.Shift);
  switch (step.Kind) {
    case TUserStep::usType:
      focus();
      form.TypeText(step.Text);
      return true;
    case TUserStep::usKey:
      focus();
      form.PressKey(step.Key, step.Shift);
      return true;
    case TUserStep::usClick:
      return control->UserClick();
    case TUserStep::usDblClick:
      // An Index of -1, the default, falls through to a double click on the control itself.
      if (view && step.Index >= 0) return view->UserDblClickLabel(step.Index);
      if (tree && step.Index >= 0) return tree->UserDblClickNode(step.Index);
      return control->UserDblClick();
    case TUserStep::usSelect:
      if (view) return view->UserSelect(step.Index);
      if (tree) return tree->UserSelectNode(step.Index);
      if (auto* list = dynamic_cast<TCustomListControl*>(control)) return list->UserSelect(step.Index);
      if (auto* pages = dynamic_cast<TPageControl*>(control)) {
        focus();
        return pages->UserSelectPage(step.Index);
      }
      return false;
    case TUserStep::usTick:
      if (auto* list = dynamic_cast<TCheckListBox*>(control)) return list->UserToggle(step.Index);
      return false;
    case TUserStep::usClickState:
      return view && view->UserClickStateIcon(step.Index);
    case TUserStep::usClickLabel:
      return view && view->UserClickLabel(step.Index);
    case TUserStep::usPressChar: {
      auto* edit = dynamic_cast<TCustomRichEdit*>(control);
      return edit && edit->UserPressChar(step.Index, step.Button, step.Shift);
    }
    case TUserStep::usLeave: {
      if (!windowed) return false;
      focus();
      // The control left before may have kept the focus. The user's move was made all the same, so
      // this is no script error.
      if (!windowed->Focused()) return true;
      // The next control in the form's order that can take the focus, else none.
      const int count = form.ComponentCount();
      int at = 0;
      while (at < count && form.Components(at) != windowed) ++at;
      // Goes once round the components, starting behind the control: with four components and the
      // control at 2 it tries 3, 0 and 1, then meets the control itself and skips it.
      for (int k = 1; k <= count; ++k) {
        auto* next = dynamic_cast<TWinControl*>(form.Components((at + k) % count));
        if (next && next != windowed && next->CanFocus()) {
          next->SetFocus();
          return true;
        }
      }
      form.SetActiveControl(nullptr);
      return true;
    }
  }
  return false;
}

void TScriptedModalDriver::Ended(TForm& form, int result) {
  std::lock_guard<std::mutex> guard(FLock);
  for (auto it = FOpen.rbegin(); it != FOpen.rend(); ++it)
    if (it->Form == &form) {
      FShows[it->Show].Result = result;
      if (!it->Moves.empty()) ++FScriptErrors;  // the form ended before its answer was played through
      // Turns the reverse iterator into a forward one for the same element: base() points one
      // element further on, hence the step by std::next first.
      FOpen.erase(std::next(it).base());
      return;
    }
}

// Act takes the first match from the front, so answers for the same form are used in the order
// queued, while those for other forms wait without blocking it.
void TScriptedModalDriver::Queue(const std::string& form, TModalAnswer answer) {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.push_back(Entry{form, std::move(answer)});
}

void TScriptedModalDriver::QueueOk(const std::string& form,
                                   std::vector<std::pair<std::string, std::u16string>> edits) {
  Queue(form, TModalAnswer{std::move(edits), TModalAction::Ok, "", {}});
}

void TScriptedModalDriver::QueueCancel(const std::string& form) {
  Queue(form, TModalAnswer{{}, TModalAction::Cancel, "", {}});
}

void TScriptedModalDriver::QueueEscape(const std::string& form) {
  Queue(form, TModalAnswer{{}, TModalAction::Escape, "", {}});
}

void TScriptedModalDriver::QueueClick(const std::string& form, const std::string& button) {
  Queue(form, TModalAnswer{{}, TModalAction::Click, button, {}});
}

void TScriptedModalDriver::QueueSteps(const std::string& form, std::vector<TUserStep> steps, TModalAction action,
                                      const std::string& button) {
  Queue(form, TModalAnswer{{}, action, button, std::move(steps)});
}

// Returns a copy made under the lock, which later showings do not change.
std::vector<TModalShow> TScriptedModalDriver::Shows() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FShows;
}

int TScriptedModalDriver::ScriptErrors() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FScriptErrors;
}

std::vector<std::string> TScriptedModalDriver::Failures() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFailures;
}

// An answer stops counting as soon as Act takes it, even if moves of it are still to play. Queued
// pop-up picks are not counted.
size_t TScriptedModalDriver::Pending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FAnswers.size();
}

void TScriptedModalDriver::Clear() {
  std::lock_guard<std::mutex> guard(FLock);
  FAnswers.clear();
  FPopupPicks.clear();
  FPopupShows.clear();
  FShows.clear();
  // A form still open is forgotten as well: Act returns false for it and Ended records nothing.
  FOpen.clear();
  FFailures.clear();
  FScriptErrors = 0;
}

TMenuItem* TModalDriver::PopupPick(TPopupMenu&) { return nullptr; }

TMenuItem* TScriptedModalDriver::PopupPick(TPopupMenu& menu) {
  std::vector<std::u16string> shown;
  for (int i = 0; i < menu.Items().Count(); ++i) shown.push_back(menu.Items().Items(i)->GetCaption());
  std::u16string caption;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // The showing is recorded before the queue is looked at, so menus where nothing is picked are
    // listed too.
    FPopupShows.push_back(std::move(shown));
    if (FPopupPicks.empty()) return nullptr;
    caption = FPopupPicks.front();
    // The pick is used up even when the menu lacks the caption, so it cannot reach a later menu.
    FPopupPicks.erase(FPopupPicks.begin());
  }
  TMenuItem* item = menu.Items().Find(caption);
  if (!item) {
    std::lock_guard<std::mutex> guard(FLock);
    ++FScriptErrors;
  }
  return item;
}

void TScriptedModalDriver::QueuePopupPick(const std::u16string& Caption) {
  std::lock_guard<std::mutex> guard(FLock);
  FPopupPicks.push_back(Caption);
}

std::vector<std::vector<std::u16string>> TScriptedModalDriver::PopupShows() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FPopupShows;
}

}  // namespace qz::platform
