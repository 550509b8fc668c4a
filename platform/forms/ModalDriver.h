// The driver that plays the user of modally shown forms. TForm::ShowModal
// hands the shown form to the installed driver: Shown once, after OnShow;
// Act for every step of the user until the form ends; Ended with the result.
// Without a driver a modal form ends with mrCancel at once.
//
// TScriptedModalDriver is the test driver: tests queue answers for forms by
// their Name or class name; an answer enters texts into named controls and
// then presses OK, Cancel or Escape or clicks a named button. A form that is
// still open after its answer gets the next answer queued for it; with none
// left it ends with mrCancel. Every showing is recorded with the form's
// class, name, caption, focused control and every control's text as shown.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qz::platform {

class TForm;

class TModalDriver {
 public:
  virtual ~TModalDriver() = default;
  // The form is shown modally (OnShow has run).
  virtual void Shown(TForm& form) = 0;
  // One step of the user; False when the user does nothing more.
  virtual bool Act(TForm& form) = 0;
  // The form ended with `result`.
  virtual void Ended(TForm& form, int result) = 0;
};

// Installs the driver of every ShowModal (null: none). The caller keeps
// ownership; the previous driver is returned.
TModalDriver* SetModalDriver(TModalDriver* driver);
TModalDriver* GetModalDriver();

enum class TModalAction { Ok, Cancel, Escape, Click };

struct TModalAnswer {
  // Texts entered in order: control name, text.
  std::vector<std::pair<std::string, std::u16string>> Edits;
  // Ok clicks the visible, enabled button with modal result mrOk, else the
  // Default button; Cancel the one with mrCancel, else the Cancel button,
  // else closes the form; Escape presses Escape; Click clicks `Button`.
  TModalAction Action = TModalAction::Ok;
  std::string Button;
};

struct TShownControl {
  std::string Name;
  std::string ClassName;
  std::u16string Text;
};

// One modal showing as the user saw it.
struct TModalShow {
  std::string FormClass;
  std::string FormName;
  std::u16string Caption;
  std::string ActiveControl;  // name of the focused control, "" for none
  std::vector<TShownControl> Controls;  // the controls the form owns, in creation order
  int Result = 0;
};

class TScriptedModalDriver : public TModalDriver {
 public:
  void Shown(TForm& form) override;
  bool Act(TForm& form) override;
  void Ended(TForm& form, int result) override;

  // Queues an answer for the next showing of a form whose Name or class name is `form`.
  void Queue(const std::string& form, TModalAnswer answer);
  void QueueOk(const std::string& form, std::vector<std::pair<std::string, std::u16string>> edits = {});
  void QueueCancel(const std::string& form);
  void QueueEscape(const std::string& form);
  void QueueClick(const std::string& form, const std::string& button);

  std::vector<TModalShow> Shows() const;
  // Answers that could not be played: an edit naming no visible, enabled
  // control that takes entries, or no button to press.
  int ScriptErrors() const;
  // Answers still queued.
  size_t Pending() const;
  void Clear();

 private:
  struct Entry {
    std::string Form;
    TModalAnswer Answer;
  };
  mutable std::mutex FLock;
  std::vector<Entry> FAnswers;
  std::vector<TModalShow> FShows;
  std::vector<std::pair<const TForm*, size_t>> FOpen;  // showings not yet ended, innermost last
  int FScriptErrors = 0;
};

// Installs a driver for the life of a scope and puts the previous one back.
class TModalDriverScope {
 public:
  explicit TModalDriverScope(TModalDriver* driver) : FPrevious(SetModalDriver(driver)) {}
  ~TModalDriverScope() { SetModalDriver(FPrevious); }
  TModalDriverScope(const TModalDriverScope&) = delete;
  TModalDriverScope& operator=(const TModalDriverScope&) = delete;

 private:
  TModalDriver* FPrevious;
};

}  // namespace qz::platform
