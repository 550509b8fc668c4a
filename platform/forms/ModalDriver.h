// The driver that plays the user of modally shown forms. TForm::ShowModal
// hands the shown form to the installed driver: Shown once, after OnShow;
// Act for every step of the user until the form ends; Ended with the result.
// Without a driver a modal form ends with mrCancel at once.
//
// TScriptedModalDriver is the test driver: tests queue answers for forms by
// their Name or class name; an answer enters texts into named controls,
// plays the user's steps (TUserStep: typing key by key, keys, clicks,
// selections, ticks, double clicks, leaving a control, presses on a rich
// edit's characters) and then presses OK,
// Cancel or Escape or clicks a named button. Each step is one move of the
// user: a step that ends the form leaves the rest of the answer unplayed
// (a script error). A nested form shown by a step is answered from its own
// queued answers. A form that is still open after its answer gets the next
// answer queued for it; with none left it ends with mrCancel, and when it
// had been answered at all that is a failure of the script (Failures tells
// the form's state then), so that nothing hangs and nothing passes
// unnoticed. Every showing is recorded with the form's class, name,
// caption, focused control and every control's text as shown. A pop-up
// menu (TPopupMenu::Popup) takes the next pick queued by caption; with
// none queued nothing is picked.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/forms/Forms.h"

namespace qz::platform {

class TPopupMenu;
class TMenuItem;

class TModalDriver {
 public:
  virtual ~TModalDriver() = default;
  // The form is shown modally (OnShow has run).
  virtual void Shown(TForm& form) = 0;
  // One step of the user; False when the user does nothing more.
  virtual bool Act(TForm& form) = 0;
  // The form ended with `result`.
  virtual void Ended(TForm& form, int result) = 0;
  // The pop-up menu is shown: the entry the user picks, or null for none
  // (none here).
  virtual TMenuItem* PopupPick(TPopupMenu& menu);
};

// Installs the driver of every ShowModal (null: none). The caller keeps
// ownership; the previous driver is returned.
TModalDriver* SetModalDriver(TModalDriver* driver);
TModalDriver* GetModalDriver();

// None: the answer ends with its steps (the form stays open unless a step closed it).
enum class TModalAction { Ok, Cancel, Escape, Click, None };

// One move of the user on a control of the form, named by its Name. The
// control must be reachable (visible and enabled, as its parents); a
// windowed control takes the focus first (which leaves the control that had
// it), except for Leave. A step that cannot be played is a script error.
// Shift is held down (GetHeldKeys) while a key, click, double click, tick,
// press or list-view check box plays.
struct TUserStep {
  enum TKind {
    usType,        // Text typed into Control one character at a time (key filters apply)
    usKey,         // Key pressed with Control focused ("" : on the form as it is)
    usClick,       // a click on Control (a button, check box, label ...)
    usDblClick,    // a double click on Control (a list view: on row Index's label;
                   // a tree view: on the node shown at row Index)
    usSelect,      // row, item or page Index of a list view, list or combo box, page
                   // control; the node shown at row Index of a tree view
    usTick,        // check box of item Index of a check list box (toggles it)
    usClickState,  // the check box (state icon) of list-view row Index
    usClickLabel,  // the label of list-view row Index
    usLeave,       // the focus moves from Control to the next control that can take it
    usPressChar,   // Button pressed over character Index of a rich edit
  };
  TKind Kind = usClick;
  std::string Control;
  std::u16string Text;
  int Index = -1;
  WORD Key = 0;
  TShiftState Shift = 0;
  TMouseButton Button = mbLeft;

  static TUserStep TypeText(std::string control, std::u16string text) {
    return TUserStep{usType, std::move(control), std::move(text), -1, 0, 0};
  }
  static TUserStep Press(std::string control, WORD key, TShiftState shift = 0) {
    return TUserStep{usKey, std::move(control), {}, -1, key, shift};
  }
  static TUserStep ClickOn(std::string control, TShiftState shift = 0) {
    return TUserStep{usClick, std::move(control), {}, -1, 0, shift};
  }
  static TUserStep DoubleClick(std::string control, int row = -1, TShiftState shift = 0) {
    return TUserStep{usDblClick, std::move(control), {}, row, 0, shift};
  }
  static TUserStep SelectIndex(std::string control, int index) {
    return TUserStep{usSelect, std::move(control), {}, index, 0, 0};
  }
  static TUserStep TickItem(std::string control, int index, TShiftState shift = 0) {
    return TUserStep{usTick, std::move(control), {}, index, 0, shift};
  }
  static TUserStep ClickStateIcon(std::string control, int row, TShiftState shift = 0) {
    return TUserStep{usClickState, std::move(control), {}, row, 0, shift};
  }
  static TUserStep ClickRowLabel(std::string control, int row) {
    return TUserStep{usClickLabel, std::move(control), {}, row, 0, 0};
  }
  static TUserStep LeaveControl(std::string control) { return TUserStep{usLeave, std::move(control), {}, -1, 0, 0}; }
  static TUserStep PressChar(std::string control, int position, TMouseButton button = mbLeft,
                             TShiftState shift = 0) {
    return TUserStep{usPressChar, std::move(control), {}, position, 0, shift, button};
  }
};

struct TModalAnswer {
  TModalAnswer() = default;
  TModalAnswer(std::vector<std::pair<std::string, std::u16string>> edits, TModalAction action = TModalAction::Ok,
               std::string button = "", std::vector<TUserStep> steps = {})
      : Edits(std::move(edits)), Action(action), Button(std::move(button)), Steps(std::move(steps)) {}
  // Texts entered in order: control name, text (each as a paste over the
  // whole text: UserInput, no key filters).
  std::vector<std::pair<std::string, std::u16string>> Edits;
  // Ok clicks the visible, enabled button with modal result mrOk, else the
  // Default button; Cancel the one with mrCancel, else the Cancel button,
  // else closes the form; Escape presses Escape; Click clicks `Button`.
  TModalAction Action = TModalAction::Ok;
  std::string Button;
  // Played after the edits, before the action.
  std::vector<TUserStep> Steps;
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
  // The entry of the next queued pick's caption (found at any depth of the
  // menu); a caption the menu lacks picks nothing and is a script error.
  TMenuItem* PopupPick(TPopupMenu& menu) override;

  // Queues the pick of the entry captioned Caption for the next pop-up menu.
  void QueuePopupPick(const std::u16string& Caption);
  // The captions of the pop-up menus' entries as each showing listed them (top level).
  std::vector<std::vector<std::u16string>> PopupShows() const;

  // Queues an answer for the next showing of a form whose Name or class name is `form`.
  void Queue(const std::string& form, TModalAnswer answer);
  void QueueOk(const std::string& form, std::vector<std::pair<std::string, std::u16string>> edits = {});
  void QueueCancel(const std::string& form);
  void QueueEscape(const std::string& form);
  void QueueClick(const std::string& form, const std::string& button);
  // Steps, then the action (None: the steps alone).
  void QueueSteps(const std::string& form, std::vector<TUserStep> steps, TModalAction action = TModalAction::None,
                  const std::string& button = "");

  std::vector<TModalShow> Shows() const;
  // Answers that could not be played: an edit or step naming no visible,
  // enabled control that takes it, no button to press, steps left when the
  // form ended, and failures.
  int ScriptErrors() const;
  // Forms whose script ended while they were still modal, each with its
  // state: class, name, caption, focused control, modal result and every
  // control's text.
  std::vector<std::string> Failures() const;
  // Answers still queued.
  size_t Pending() const;
  void Clear();

 private:
  struct Entry {
    std::string Form;
    TModalAnswer Answer;
  };
  // One move still to play of the answer being played.
  struct TMove {
    enum { mkEdit, mkStep, mkAction } Kind;
    std::string Control;
    std::u16string Text;
    TUserStep Step;
    TModalAction Action;
    std::string Button;
  };
  struct TOpenShow {
    const TForm* Form;
    size_t Show;  // index in FShows
    bool Answered = false;
    std::vector<TMove> Moves;  // of the current answer, next first
  };
  // Plays one move; False when it could not be played.
  bool Play(TForm& form, const TMove& move);
  bool PlayStep(TForm& form, const TUserStep& step);
  mutable std::mutex FLock;
  std::vector<Entry> FAnswers;
  std::vector<TModalShow> FShows;
  std::vector<TOpenShow> FOpen;  // showings not yet ended, innermost last
  std::vector<std::string> FFailures;
  std::vector<std::u16string> FPopupPicks;
  std::vector<std::vector<std::u16string>> FPopupShows;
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
