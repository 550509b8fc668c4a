/*
 * Plays a text script of user moves against the application's forms and message boxes and journals
 * what happens. InstallScriptFromEnvironment reads the script into lines and registers one
 * TScriptDriver as modal driver, message box driver, idle handler and halt handler. Whichever of
 * these is asked next takes the next line from a shared position, ParseMove turns it into a TMove,
 * and Play checks and performs it on the form. A line that does not suit the asker ends the
 * process through Fail, which adds the state of the forms. FLock guards the position, the modal
 * forms and the journal, and is released before forms are read or moves are played.
 */
#include "platform/forms/ScriptFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/forms/ComCtrls.h"
#include "platform/forms/Forms.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "platform/forms/RichEdit.h"
#include "platform/forms/StdCtrls2.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/CodePage.h"

namespace qz::platform {

// Keeps a journal record on one line: a line break inside the text becomes the two characters \r
// or \n, and the backslash is doubled so that a literal \n in the text stays distinguishable.
// Other bytes, tabs and UTF-8 sequences included, pass unchanged.
std::string QuoteJournalText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

namespace {

constexpr int ScriptFailed = 98;

std::string Quote(const std::string& text) { return QuoteJournalText(text); }
std::string Quote(const std::u16string& text) { return Quote(WideToUtf8(text)); }

// Writes the whole line at once (a journal shared with nobody, but a killed
// process must leave every line it wrote).
void WriteAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal that arrives before anything was written is no error; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// ---- the script's lines --------------------------------------------------------------------------

struct TScriptLine {
  int Number = 0;    // 1-based line number in the file
  std::string Text;  // as in the file, without its line break
};

// The moves of the file: empty lines and comments left out.
std::vector<TScriptLine> SplitScript(const std::string& data) {
  std::vector<TScriptLine> lines;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first word. Data
  // shorter than three bytes compares unequal, so an empty file is fine here.
  size_t at = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  int number = 0;
  while (at < data.size()) {
    size_t end = data.find('\n', at);
    // The last line may lack its line break.
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(at, end - at);
    at = end + 1;
    // Counted before comments and empty lines are dropped, so the number in a fail line is the one
    // an editor shows.
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Blanks are skipped only to classify the line; the stored text keeps its indentation. A #
    // starts a comment only as the first character after them, so "Main set Edit1 #5" is a move
    // with the text "#5".
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') continue;
    lines.push_back(TScriptLine{number, std::move(text)});
  }
  return lines;
}

// One parsed script line. Kind decides which of the other fields mean something; the rest keep
// their defaults.
struct TMove {
  enum TKind { mkBox, mkClick, mkSet, mkType, mkKey, mkSelect, mkOk, mkCancel, mkEscape, mkClose, mkTick, mkDblClick,
               mkPress };
  TKind Kind = mkBox;
  std::string Form;
  std::string Control;  // "" for a key pressed on the form as it is
  std::u16string Text;
  // Also the character position of a press. A double click without a row has -1 here, which Play
  // takes as a double click on the control itself.
  int Number = 0;  // the virtual key or the index
  int Answer = 0;  // the button id of a box line
  // The word as written, kept for the message when the box has no such button.
  std::string AnswerWord;
  TShiftState Shift = 0;         // the keys held while the move plays
  TMouseButton Button = mbLeft;  // of a press
};

struct TAnswerWord {
  const char* Word;
  int Id;
};
// Read in both directions: ParseMove looks up the id of a word, AnswerName the word of an id. The
// words are compared exactly, so "Yes" is not an answer.
constexpr TAnswerWord AnswerWords[] = {{"ok", IDOK},         {"cancel", IDCANCEL}, {"abort", IDABORT},
                                       {"retry", IDRETRY},   {"ignore", IDIGNORE}, {"yes", IDYES},
                                       {"no", IDNO}};

std::string AnswerName(int id) {
  for (const TAnswerWord& w : AnswerWords)
    if (w.Id == id) return w.Word;
  return std::to_string(id);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next word from `at` on (blanks before it skipped); `at` ends right after it.
std::string NextWord(const std::string& line, size_t& at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  // At the end of the line start equals at and the result is "", which callers read as "nothing
  // more". For "Main click" with at 4 the result is "click" and at becomes 10.
  const size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  return line.substr(start, at - start);
}

bool RestIsBlank(const std::string& line, size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at == line.size();
}

// The whole word must be a decimal number that fits an int; a leading minus is accepted, a plus is
// not. On False the value may have changed all the same: "12x" stores 12 before the leftover x is
// noticed, so callers must not use it.
bool ParseInt(const std::string& word, int& value) {
  if (word.empty()) return false;
  const char* end = word.data() + word.size();
  auto [p, ec] = std::from_chars(word.data(), end, value);
  return ec == std::errc() && p == end;
}

// The text of a set or type line with its escapes resolved; False for an
// escape the script does not know (a lone "\" included).
bool Unescape(const std::string& text, std::u16string& out, std::string& error) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      plain += text[i];
      continue;
    }
    // A backslash at the very end yields 0 here and so falls into the default branch as an unknown
    // escape.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (next) {
      case 't': plain += '\t'; break;
      case 'n': plain += '\n'; break;
      case '\\': plain += '\\'; break;
      default:
        error = "unknown escape in text (write \\\\ for a backslash)";
        return false;
    }
    ++i;
  }
  // Escapes are resolved on the UTF-8 bytes and the whole is converted once; out is left alone
  // when an escape was refused.
  out = Utf8ToWide(plain);
  return true;
}

// One line of the script as a move; False with the reason for a line that is none.
bool ParseMove(const std::string& line, TMove& move, std::string& error) {
  size_t at = 0;
  const std::string first = NextWord(line, at);
  // The exact word "box" in first place marks an answer line, so a form cannot be addressed by
  // that spelling. In other lines the first word is the form.
  if (first == "box") {
    move.Kind = TMove::mkBox;
    move.AnswerWord = NextWord(line, at);
    if (!RestIsBlank(line, at)) {
      error = "unexpected text after the answer";
      return false;
    }
    for (const TAnswerWord& w : AnswerWords)
      if (move.AnswerWord == w.Word) {
        move.Answer = w.Id;
        return true;
      }
    error = "unknown box answer \"" + move.AnswerWord + "\"";
    return false;
  }
  move.Form = first;
  const std::string verb = NextWord(line, at);
  struct TVerb {
    const char* Word;
    TMove::TKind Kind;
  };
  static constexpr TVerb Verbs[] = {{"click", TMove::mkClick},   {"set", TMove::mkSet},
                                    {"type", TMove::mkType},     {"key", TMove::mkKey},
                                    {"select", TMove::mkSelect}, {"ok", TMove::mkOk},
                                    {"cancel", TMove::mkCancel}, {"escape", TMove::mkEscape},
                                    {"close", TMove::mkClose},   {"tick", TMove::mkTick},
                                    {"dblclick", TMove::mkDblClick}, {"press", TMove::mkPress}};
  const TVerb* found = nullptr;
  for (const TVerb& v : Verbs)
    if (verb == v.Word) found = &v;
  if (!found) {
    error = verb.empty() ? "no move after the form" : "unknown move \"" + verb + "\"";
    return false;
  }
  move.Kind = found->Kind;
  // These four moves act on the form as a whole, so the line must end after the verb. The moves
  // that get past this switch need a control name.
  switch (move.Kind) {
    case TMove::mkOk:
    case TMove::mkCancel:
    case TMove::mkEscape:
    case TMove::mkClose:
      if (!RestIsBlank(line, at)) {
        error = "unexpected text after \"" + verb + "\"";
        return false;
      }
      return true;
    default:
      break;
  }
  move.Control = NextWord(line, at);
  if (move.Control.empty()) {
    error = "no control named";
    return false;
  }
  // The words after a click, tick, double click or press: its number (a
  // double click's row is optional), a press's button, and the keys held.
  auto modifiers = [&](size_t from) {
    // from is a copy, so the caller's position does not move. The words may come in any order and
    // repeat; of several button words the last one counts.
    for (std::string word = NextWord(line, from); !word.empty(); word = NextWord(line, from)) {
      if (word == "ctrl") {
        move.Shift |= ssCtrl;
      } else if (word == "alt") {
        move.Shift |= ssAlt;
      } else if (word == "shift") {
        move.Shift |= ssShift;
      } else if (move.Kind == TMove::mkPress && (word == "left" || word == "right")) {
        move.Button = word == "left" ? mbLeft : mbRight;
      } else {
        error = "unexpected \"" + word + "\" (ctrl, alt, shift" +
                std::string(move.Kind == TMove::mkPress ? ", left, right" : "") + " may follow)";
        return false;
      }
    }
    return true;
  };
  switch (move.Kind) {
    case TMove::mkClick:
      // A click takes no number: "Main click Button1 3" is refused by modifiers with 'unexpected
      // "3"'.
      return modifiers(at);
    case TMove::mkTick:
    case TMove::mkPress:
    case TMove::mkDblClick: {
      move.Number = -1;
      // Reads ahead on a copy, so that a word which is no row can be read again as a modifier.
      // "Main dblclick List1 2 ctrl" gives row 2 with Ctrl held; "Main dblclick List1 ctrl" gives
      // no row, and "ctrl" is read from at.
      size_t after = at;
      const std::string number = NextWord(line, after);
      if (ParseInt(number, move.Number) && move.Number >= 0) return modifiers(after);
      if (move.Kind != TMove::mkDblClick) {
        error = move.Kind == TMove::mkTick ? "an index must be a number" : "a position must be a number";
        return false;
      }
      // ParseInt may have left a partial or negative number. Since the word is read again as a
      // modifier, "2x" or "-5" is refused there.
      move.Number = -1;
      return modifiers(at);
    }
    case TMove::mkSet:
    case TMove::mkType:
      // The rest of the line after the one blank that ends the control's name.
      if (at < line.size()) ++at;
      // Further blanks belong to the text: two blanks after the control's name give a text that
      // starts with one. With nothing after the name at equals the size, and substr yields an
      // empty text.
      return Unescape(line.substr(at), move.Text, error);
    case TMove::mkKey:
    case TMove::mkSelect: {
      const std::string number = NextWord(line, at);
      // A key must lie in 1 to 65535 because Play narrows it to a WORD. An index has no range
      // check here, and neither move accepts modifier words.
      if (!ParseInt(number, move.Number) || !RestIsBlank(line, at) ||
          (move.Kind == TMove::mkKey && (move.Number <= 0 || move.Number > 0xFFFF))) {
        error = move.Kind == TMove::mkKey ? "a key must be a virtual key number" : "an index must be a number";
        return false;
      }
      // With no control Play leaves the focus where it is and the form gets the key.
      if (move.Kind == TMove::mkKey && move.Control == "-") move.Control.clear();
      return true;
    }
    default:
      if (!RestIsBlank(line, at)) {
        error = "unexpected text after the control";
        return false;
      }
      return true;
  }
}

// ---- the forms -----------------------------------------------------------------------------------

bool Matches(const TForm& form, const std::string& key) {
  // Name and class name are compared without regard to case. A form without a name can be
  // addressed by its class name only.
  return (!form.GetName().empty() && SameText(form.GetName(), key)) || SameText(form.ClassName(), key);
}

// Every control the component owns, and theirs, in creation order.
void CollectControls(const TComponent& owner, std::vector<TControl*>& out) {
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* control = dynamic_cast<TControl*>(c)) out.push_back(control);
    // Components that are no controls are searched too, since they may own some. A control is
    // listed before the ones it owns.
    CollectControls(*c, out);
  }
}

// The control the user sees: it and its parents up to the form, and the form, are visible.
bool SeenOnForm(const TControl& control, const TForm& form) {
  // Walks the parents, not the owners, and unlike Reachable ignores whether the controls are
  // enabled.
  const TControl* c = &control;
  while (c && c != &form) {
    if (!c->GetVisible()) return false;
    c = c->GetParent();
  }
  // c is null when the parents end without meeting the form, as for a control the form owns but
  // which sits elsewhere; such a control counts as not seen.
  return c == &form && form.GetVisible();
}

// A control the user can reach: it and its parents up to the form are visible and enabled.
bool Reachable(TControl& control, const TForm& form) {
  // Must come first: it makes sure that the walk below ends at the form and not at a null parent.
  // The form's own visibility is not tested here; Idle checks it before playing.
  if (GetParentForm(&control) != &form) return false;
  for (TControl* c = &control; c != &form; c = c->GetParent())
    if (!c->GetVisible() || !c->GetEnabled()) return false;
  return true;
}

// The text as the user sees it: a password edit shows its password character.
std::u16string ShownText(const TControl& control) {
  std::u16string text = control.GetText();
  // The length is kept, so a text of six characters shows as six password characters.
  if (auto* edit = dynamic_cast<const TCustomEdit*>(&control); edit && edit->GetPasswordChar() != 0)
    text.assign(text.size(), edit->GetPasswordChar());
  return text;
}

// Searches the owner's own components first and only then goes into each of them, so of two
// controls with one name a direct one wins. A component of that name that is no control is passed
// over.
TControl* FindControl(const TComponent& owner, const std::string& name) {
  if (auto* control = dynamic_cast<TControl*>(owner.FindComponent(name))) return control;
  for (int i = 0; i < owner.ComponentCount(); ++i)
    if (TControl* control = FindControl(*owner.Components(i), name)) return control;
  return nullptr;
}

// Searches depth first in creation order for the first button that satisfies wanted and that the
// user can reach. A hidden or disabled match does not end the search, so a later button can still
// be taken.
template <class Pred>
TButton* FindButton(const TComponent& owner, const TForm& form, Pred wanted) {
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* b = dynamic_cast<TButton*>(c); b && wanted(*b) && Reachable(*b, form)) return b;
    if (TButton* b = FindButton(*c, form, wanted)) return b;
  }
  return nullptr;
}

void CollectForms(const TComponent& owner, std::vector<TForm*>& out) {
  for (int i = 0; i < owner.ComponentCount(); ++i) {
    TComponent* c = owner.Components(i);
    if (auto* form = dynamic_cast<TForm*>(c)) out.push_back(form);
    CollectForms(*c, out);
  }
}

// The form of that Name or class name among the application's forms, a
// visible one first; null when none.
TForm* FindForm(const std::string& key) {
  std::vector<TForm*> forms;
  if (TForm* main = Application().GetMainForm()) {
    forms.push_back(main);
    // The main form and what it owns come before the application's other forms. A form listed
    // twice does no harm, because the first match decides.
    CollectForms(*main, forms);
  }
  CollectForms(Application(), forms);
  TForm* hidden = nullptr;
  for (TForm* form : forms)
    if (Matches(*form, key)) {
      if (form->GetVisible()) return form;
      // Remembers the first hidden match, so that Idle can report a form that is not visible apart
      // from one that does not exist.
      if (!hidden) hidden = form;
    }
  return hidden;
}

std::string BoxText(const TMessageBoxCall& call) {
  // Room for "0x", the eight hex digits of a 32-bit style and the terminating 0, eleven characters
  // in all.
  char style[16];
  std::snprintf(style, sizeof style, "0x%X", static_cast<unsigned>(call.Style));
  return "caption=" + Quote(call.Caption) + " text=" + Quote(call.Text) + " style=" + style;
}

// The form as the user sees it, on one line: class, name, caption,
// visibility, focus and every control with its state and text.
std::string FormState(TForm& form) {
  std::string state = "form " + form.ClassName() + " " + form.GetName() + " caption=" + Quote(form.GetCaption()) +
                      " visible=" + (form.GetVisible() ? "1" : "0") + " focus=";
  // The focus field stays empty when no control is active.
  if (TWinControl* active = form.GetActiveControl()) state += active->GetName();
  state += " {";
  std::vector<TControl*> controls;
  CollectControls(form, controls);
  bool first = true;
  for (TControl* c : controls) {
    state += first ? "" : "; ";
    first = false;
    // Hidden controls are listed too, with visible=0, unlike the control lines that Idle writes.
    // visible takes the parents into account, enabled only the control's own setting.
    state += c->GetName() + " " + c->ClassName() + " visible=" + (SeenOnForm(*c, form) ? "1" : "0") +
             " enabled=" + (c->GetEnabled() ? "1" : "0") + " text=" + Quote(ShownText(*c));
  }
  return state + "}";
}

// ---- the driver ----------------------------------------------------------------------------------

class TScriptDriver final : public TModalDriver, public TMessageBoxDriver {
 public:
  // Takes over the journal descriptor, which the destructor closes; -1 means that no journal is
  // kept.
  TScriptDriver(std::vector<TScriptLine> lines, int journal) : FLines(std::move(lines)), FJournal(journal) {}
  ~TScriptDriver() override {
    if (FJournal >= 0) ::close(FJournal);
  }
  // A copy would close the same descriptor a second time.
  TScriptDriver(const TScriptDriver&) = delete;
  TScriptDriver& operator=(const TScriptDriver&) = delete;

  void Shown(TForm& form) override;
  bool Act(TForm& form) override;
  void Ended(TForm& form, int result) override;
  int Answer(const TMessageBoxCall& call) override;
  // The main loop is idle: plays the next line; ends the process past the end.
  bool Idle();
  // Halt was called with `code`: the last journal line.
  void Halted(int code);

  // The drivers and the halt handler that were registered before this one; UninstallScriptDriver
  // puts them back.
  TModalDriver* PreviousModal = nullptr;
  TMessageBoxDriver* PreviousBox = nullptr;
  THaltHandler PreviousHalt;

 private:
  // The next line for the asker; False past the end.
  bool Take(TScriptLine& line);
  // Takes FLock itself. The mutex is not recursive, so a caller holding it would deadlock.
  void Write(const std::string& line);
  // Writes the fail line with the forms' state and halts with 98.
  [[noreturn]] void Fail(const std::string& reason, TForm* asker);
  // Checks the move against the form, journals it and plays it; False with
  // the reason when it cannot be played.
  bool Play(TForm& form, const TScriptLine& line, const TMove& move, std::string& error);

  std::mutex FLock;  // guards everything below
  std::vector<TScriptLine> FLines;
  // Index of the next line to hand out. Act, Answer and Idle all draw from it, so moves are played
  // in file order whoever asks.
  size_t FNext = 0;
  // The pointers are not owned; Shown adds one and Ended removes it, so a form must stay alive
  // between the two calls.
  std::vector<TForm*> FModal;  // the forms shown modally, innermost last
  int FJournal;
  // Set once the halt line is written; Write drops whatever comes after it.
  bool FHalted = false;
};

// The installed driver, or null. It makes a second install do nothing and tells
// UninstallScriptDriver what to remove.
TScriptDriver* gScript = nullptr;

bool TScriptDriver::Take(TScriptLine& line) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FNext >= FLines.size()) return false;
  // Copied out under the lock, so the asker can use the line while others take later ones. A line
  // counts as used even when it then turns out not to fit.
  line = FLines[FNext++];
  return true;
}

void TScriptDriver::Write(const std::string& line) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FHalted || FJournal < 0) return;
  // Text and line break go out together under the lock, so lines from two threads do not mix.
  WriteAll(FJournal, line + "\n");
}

void TScriptDriver::Fail(const std::string& reason, TForm* asker) {
  std::vector<TForm*> forms;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Copied so that the lock is free while the forms are read and when Write takes it below.
    forms = FModal;
  }
  if (TForm* main = Application().GetMainForm()) forms.insert(forms.begin(), main);
  if (asker) forms.push_back(asker);
  std::string state;
  try {
    std::vector<TForm*> done;
    // Backwards, so the form that matters most comes first: with main form M, modal forms A and B,
    // and B asking, the list is M, A, B, B and the report reads B, A, M.
    for (auto it = forms.rbegin(); it != forms.rend(); ++it) {
      if (std::find(done.begin(), done.end(), *it) != done.end()) continue;
      done.push_back(*it);
      state += " | " + FormState(**it);
    }
  } catch (const Exception&) {
    // The states gathered before the exception stay in the line, and the process still halts with
    // its reason.
    state += " | (the forms cannot be read from this thread)";
  }
  const std::string line = "fail " + reason + state;
  bool journaled;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Only the decision is made under the lock; it must be released before Write locks again.
    // Without an open journal the reason goes to standard error.
    journaled = FJournal >= 0 && !FHalted;
  }
  if (journaled)
    Write(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  Halt(ScriptFailed);
}

std::string LineRef(const TScriptLine& line) {
  return "line " + std::to_string(line.Number) + " " + Quote(line.Text);
}

std::string FormRef(const TForm& form) { return form.ClassName() + " " + form.GetName(); }

void TScriptDriver::Shown(TForm& form) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FModal.push_back(&form);
  }
  Write("show " + form.ClassName() + " " + form.GetName() + " caption=" + Quote(form.GetCaption()));
}

bool TScriptDriver::Act(TForm& form) {
  TScriptLine line;
  // Fail does not return, so each check below can rely on the ones before it.
  if (!Take(line)) Fail("the script ended while form " + FormRef(form) + " is shown modally", &form);
  TMove move;
  std::string error;
  if (!ParseMove(line.Text, move, error)) Fail(LineRef(line) + ": " + error, &form);
  if (move.Kind == TMove::mkBox)
    Fail(LineRef(line) + " answers a message box, but form " + FormRef(form) + " is shown modally", &form);
  // While a form is modal only lines for that form are accepted, even if another form of the
  // wanted name exists.
  if (!Matches(form, move.Form))
    Fail(LineRef(line) + " is for form " + move.Form + ", but form " + FormRef(form) + " is shown modally", &form);
  // The move may itself show a form or a message box. That one then takes the following lines
  // through Act or Answer before Play returns, which is why no lock is held here.
  if (!Play(form, line, move, error)) Fail(LineRef(line) + ": " + error, &form);
  return true;
}

void TScriptDriver::Ended(TForm& form, int result) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FModal.rbegin(); it != FModal.rend(); ++it)
      if (*it == &form) {
        // A reverse iterator's base lies one element further on, so next(it).base() points at the
        // very element it refers to. The search starts at the back to drop the innermost entry,
        // and erase invalidates it, hence the break.
        FModal.erase(std::next(it).base());
        break;
      }
  }
  Write("ended " + form.GetName() + " result=" + std::to_string(result));
}

int TScriptDriver::Answer(const TMessageBoxCall& call) {
  TScriptLine line;
  if (!Take(line)) Fail("the script ended while a message box is shown: " + BoxText(call), nullptr);
  TMove move;
  std::string error;
  if (!ParseMove(line.Text, move, error)) Fail(LineRef(line) + ": " + error, nullptr);
  if (move.Kind != TMove::mkBox)
    Fail(LineRef(line) + " is for form " + move.Form + ", but a message box is shown: " + BoxText(call), nullptr);
  // The script can only press a button that the box shows: "box yes" fails on a box with just OK
  // and Cancel.
  const std::vector<int> buttons = MessageBoxButtons(call.Style);
  if (std::find(buttons.begin(), buttons.end(), move.Answer) == buttons.end())
    Fail(LineRef(line) + ": the message box shows no " + move.AnswerWord + " button: " + BoxText(call), nullptr);
  Write("box " + BoxText(call) + " answer=" + AnswerName(move.Answer));
  return move.Answer;
}

bool TScriptDriver::Idle() {
  TScriptLine line;
  // The line is taken and parsed before anything is journaled because, without a main form, its
  // target is the form to describe. Errors are held back until after that, so the journal shows
  // what was on screen when the script failed.
  const bool have = Take(line);
  TMove move;
  std::string error;
  const bool parsed = have && ParseMove(line.Text, move, error);
  TForm* target = parsed && move.Kind != TMove::mkBox ? FindForm(move.Form) : nullptr;
  TForm* main = Application().GetMainForm();
  // The main form is described even when the move is for another form; with neither a main form
  // nor a target no idle line is written.
  if (TForm* seen = main ? main : target) {
    Write("idle " + seen->GetName() + " caption=" + Quote(seen->GetCaption()));
    std::vector<TControl*> controls;
    CollectControls(*seen, controls);
    for (TControl* c : controls)
      if (SeenOnForm(*c, *seen))
        Write("control " + c->GetName() + " " + c->ClassName() + " enabled=" + (c->GetEnabled() ? "1" : "0") +
              " text=" + Quote(ShownText(*c)));
  }
  if (!have) Fail("the script ended while the program waits for the user", nullptr);
  if (!parsed) Fail(LineRef(line) + ": " + error, nullptr);
  if (move.Kind == TMove::mkBox) Fail(LineRef(line) + " answers a message box, but none is shown", nullptr);
  if (!target) Fail(LineRef(line) + ": no form " + move.Form, nullptr);
  if (!target->GetVisible()) Fail(LineRef(line) + ": form " + FormRef(*target) + " is not visible", target);
  if (!Play(*target, line, move, error)) Fail(LineRef(line) + ": " + error, target);
  return true;
}

void TScriptDriver::Halted(int code) {
  // Written before the flag is set, as Write would otherwise drop it. The lock is taken only
  // afterwards, since Write needs it too.
  Write("halt " + std::to_string(code));
  std::lock_guard<std::mutex> guard(FLock);
  FHalted = true;
}

// Works in two passes: the first finds the control or button and refuses what can be refused
// without side effects, the second journals and performs the move.
bool TScriptDriver::Play(TForm& form, const TScriptLine& line, const TMove& move, std::string& error) {
  TControl* control = nullptr;
  if (!move.Control.empty()) {
    control = FindControl(form, move.Control);
    if (!control) {
      error = "form " + FormRef(form) + " has no control " + move.Control;
      return false;
    }
    if (!Reachable(*control, form)) {
      error = "control " + move.Control + " is not visible and enabled";
      return false;
    }
  }
  // Null when the move names no control; the cast of a null pointer gives null, and focus below
  // then does nothing.
  auto* windowed = dynamic_cast<TWinControl*>(control);
  TButton* button = nullptr;
  switch (move.Kind) {
    case TMove::mkSet:
    case TMove::mkType:
      if (!windowed) {
        error = "control " + move.Control + " takes no text";
        return false;
      }
      break;
    case TMove::mkOk:
      // A button with the OK result wins over the default button, which serves only when no
      // reachable button has that result.
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrOk; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetDefault(); });
      if (!button) {
        error = "form " + FormRef(form) + " has no OK button to press";
        return false;
      }
      break;
    case TMove::mkCancel:
      // Finding no button is no error here: the move then closes the form.
      button = FindButton(form, form, [](TButton& b) { return b.GetModalResult() == mrCancel; });
      if (!button) button = FindButton(form, form, [](TButton& b) { return b.GetCancel(); });
      break;
    default:
      break;
  }
  // Written before the move, so everything it causes follows it in the journal. A control of the
  // wrong kind for a tick, press or select is noticed only afterwards, and its play line is then
  // followed by the fail line.
  Write("play " + line.Text);
  // The user puts the focus on the control first.
  auto focus = [&] {
    if (windowed && !windowed->Focused()) windowed->SetFocus();
  };
  bool done = true;
  // Holds the move's modifier keys until Play returns, including any forms or boxes the move shows
  // meanwhile.
  THeldKeysScope held(move.Shift);
  switch (move.Kind) {
    case TMove::mkBox:
      break;
    case TMove::mkClick:
      done = control->UserClick();
      break;
    case TMove::mkTick:
      if (auto* list = dynamic_cast<TCheckListBox*>(control)) {
        done = list->UserToggle(move.Number);
      } else if (auto* view = dynamic_cast<TListView*>(control)) {
        done = view->UserClickStateIcon(move.Number);
      } else {
        error = "control " + move.Control + " has no check boxes";
        return false;
      }
      break;
    case TMove::mkDblClick:
      // Only a list view uses the row; for other controls a given row is ignored and the control
      // as a whole is double-clicked.
      if (auto* view = dynamic_cast<TListView*>(control); view && move.Number >= 0)
        done = view->UserDblClickLabel(move.Number);
      else
        done = control->UserDblClick();
      break;
    case TMove::mkPress:
      if (auto* edit = dynamic_cast<TCustomRichEdit*>(control)) {
        done = edit->UserPressChar(move.Number, move.Button, move.Shift);
      } else {
        error = "control " + move.Control + " is no rich edit";
        return false;
      }
      break;
    case TMove::mkSet:
      focus();
      // Hands the whole text to the control at once, while a type move goes through the form and
      // so depends on the focus set before it.
      done = control->UserInput(move.Text);
      break;
    case TMove::mkType:
      focus();
      form.TypeText(move.Text);
      break;
    case TMove::mkKey:
      focus();
      // ParseMove has limited the number to 65535, so the cast loses nothing.
      form.PressKey(static_cast<WORD>(move.Number));
      break;
    case TMove::mkSelect:
      if (auto* view = dynamic_cast<TListView*>(control)) {
        done = view->UserSelect(move.Number);
      } else if (auto* list = dynamic_cast<TCustomListControl*>(control)) {
        done = list->UserSelect(move.Number);
      } else if (auto* pages = dynamic_cast<TPageControl*>(control)) {
        focus();
        done = pages->UserSelectPage(move.Number);
      } else {
        error = "control " + move.Control + " has nothing to select";
        return false;
      }
      break;
    case TMove::mkOk:
      // Not null here: the first switch has returned when it found no button.
      button->Click();
      break;
    case TMove::mkCancel:
      if (button)
        button->Click();
      else
        form.Close();
      break;
    case TMove::mkEscape:
      form.PressKey(VK_ESCAPE);
      break;
    case TMove::mkClose:
      form.Close();
      break;
  }
  // The moves that can clear done all name a control, so the message has a name to show.
  if (!done) error = "control " + move.Control + " did not take the move";
  return done;
}

// Opens the journal afresh; -1 when it cannot be created.
int OpenJournal(const std::string& path) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps programs started
  // from this process from inheriting the journal.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

bool ReadScript(const std::string& path, std::string& data) {
  // Binary, so the bytes arrive as they are in the file; SplitScript deals with the line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

bool InstallScriptFromEnvironment(const char* ScriptVariable, const char* JournalVariable) {
  const char* script = std::getenv(ScriptVariable);
  // An unset or empty variable means that no script is wanted, and the program runs as usual.
  if (!script || !*script) return false;
  if (gScript) return true;
  int journal = -1;
  const char* journalPath = std::getenv(JournalVariable);
  // Opened before the script is read, so that a script that cannot be read is reported in the
  // journal.
  if (journalPath && *journalPath) {
    journal = OpenJournal(journalPath);
    if (journal < 0) {
      std::fprintf(stderr, "fail cannot create the journal %s: %s\n", journalPath, std::strerror(errno));
      Halt(ScriptFailed);
    }
  }
  std::string data;
  if (!ReadScript(script, data)) {
    const std::string line = std::string("fail cannot read the script ") + script;
    if (journal >= 0) {
      // The halt handler is not installed yet, so the closing halt line that Halted would add is
      // written here by hand.
      WriteAll(journal, line + "\nhalt " + std::to_string(ScriptFailed) + "\n");
      ::close(journal);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    Halt(ScriptFailed);
  }
  // From here on the driver owns the journal descriptor; the driver itself lives until
  // UninstallScriptDriver deletes it.
  auto* driver = new TScriptDriver(SplitScript(data), journal);
  gScript = driver;
  driver->PreviousModal = SetModalDriver(driver);
  driver->PreviousBox = SetMessageBoxDriver(driver);
  Application().SetIdleHandler([driver] { return driver->Idle(); });
  // The handler before this one is known only when SetHaltHandler returns, so the lambda reaches
  // it through the driver at call time. It runs after the halt line is written.
  THaltHandler previous = SetHaltHandler([driver](int code) {
    driver->Halted(code);
    if (driver->PreviousHalt) driver->PreviousHalt(code);
  });
  driver->PreviousHalt = std::move(previous);
  return true;
}

void UninstallScriptDriver() {
  TScriptDriver* driver = gScript;
  if (!driver) return;
  gScript = nullptr;
  SetModalDriver(driver->PreviousModal);
  SetMessageBoxDriver(driver->PreviousBox);
  // The idle handler is cleared, not restored, as the one before it was not kept.
  Application().SetIdleHandler({});
  SetHaltHandler(std::move(driver->PreviousHalt));
  // Last, because the idle and halt handlers hold a bare pointer to the driver and must be
  // replaced first. This also closes the journal.
  delete driver;
}

}  // namespace qz::platform
