// What the value dialogs of the rules editor share: the frame of every
// dialog (a caption, "&OK" as the default button, "&Cancel", Escape closing
// the dialog through key preview), the way a dialog shows a stored value in
// an edit and stores the edit back, and the slot through which the dialogs
// reach the add-in shell's date picker.
//
// Stored values and edits. A value is bytes in the 8-bit code page or in
// UTF-8 (TValueCoding); LoadText shows it whole, however long, and notes
// what was shown. StoredText gives the value back unchanged when the edit
// still shows what LoadText put there; a text the user changed is cut at
// its first CR, LF or NUL (one-line edits: a paste keeps line breaks the
// edit does not show), in rules mode stripped of blanks and tabs at both
// ends (a rule line holds none there), converted, and cut to 255 bytes (in
// UTF-8 on a character boundary). Dialogs and their controls belong to the
// UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/forms/StdCtrls2.h"

namespace qz {

enum TValueCoding { vcAnsi, vcUtf8 };

// The longest value an edit stores, in bytes.
constexpr size_t kValueLimit = 255;

// The text of Value for an edit.
std::u16string ValueToWide(const std::string& Value, TValueCoding Coding);
// Text as stored: converted, cut to Limit bytes (UTF-8: on a character boundary).
std::string WideToValue(const std::u16string& Text, TValueCoding Coding, size_t Limit = kValueLimit);
// Text up to its first CR, LF or NUL.
std::u16string FirstLine(const std::u16string& Text);
// Text without blanks and tabs at either end.
std::u16string TrimBlanks(const std::u16string& Text);

class TRuleDialog : public platform::TTntForm {
 public:
  // Named Name, captioned Caption, with OKButton and CancelButton; Escape
  // (key preview) is swallowed and closes the dialog.
  TRuleDialog(platform::TComponent* Owner, const char* Name, const std::u16string& Caption);

  platform::TTntButton* OKButton;
  platform::TTntButton* CancelButton;

  // Shows Value in Edit and notes it.
  void LoadText(platform::TCustomEdit& Edit, const std::string& Value, TValueCoding Coding);
  // What Edit stores (see the unit's head). RulesMode strips blanks and tabs.
  std::string StoredText(platform::TCustomEdit& Edit, TValueCoding Coding, bool RulesMode) const;
  // The same for a multi-line edit: its whole text, no limit, nothing stripped.
  std::string StoredMemo(platform::TCustomEdit& Edit, TValueCoding Coding) const;

  // Escape: Key := 0 and the dialog closes.
  void FormKeyPress(platform::TObject* Sender, char& Key);

 protected:
  // Selects the edit's whole text and gives it the focus (when it can take it).
  static void FocusEdit(platform::TCustomEdit& Edit);

 private:
  struct TLoaded {
    std::u16string Shown;
    std::string Value;
  };
  std::map<const platform::TCustomEdit*, TLoaded> FLoaded;
};

// The add-in shell's date dialog (TDateForm): runs it on Text ("yyyy/mm/dd")
// and, with OK, puts the chosen date into Text; False when it was not
// confirmed or the slot is empty. Filled by the add-in's hooks.
struct TRuleDialogHooks {
  std::function<bool(std::string& Text)> PickDate;
};
TRuleDialogHooks& RuleDialogHooks();

}  // namespace qz
