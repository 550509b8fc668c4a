/*
 * Gives the rule dialogs their common frame and moves values between stored bytes and edits.
 * LoadText records both the text shown and the original bytes for each edit. StoredText and
 * StoredMemo compare the edit with that record and convert only a text that has changed. LoadText
 * therefore has to run for an edit each time a new value is shown in it.
 */
#include "server/rules/editor/RuleDialogUnit.h"

#include "platform/win/CodePage.h"

namespace qz {

using namespace platform;

std::u16string ValueToWide(const std::string& Value, TValueCoding Coding) {
  return Coding == vcUtf8 ? Utf8ToWide(Value) : AnsiToWide(Value);
}

std::string WideToValue(const std::u16string& Text, TValueCoding Coding, size_t Limit) {
  std::string value = Coding == vcUtf8 ? WideToUtf8(Text) : WideToAnsi(Text);
  if (value.size() <= Limit) return value;
  // value[cut] is the first byte dropped. If a two-byte character fills bytes 254 and 255 and the
  // limit is 255, value[255] is a continuation byte, so the cut moves back to 254 and the
  // character goes as a whole.
  size_t cut = Limit;
  // A UTF-8 text ends before the character whose bytes the limit would split.
  if (Coding == vcUtf8)
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  value.resize(cut);
  return value;
}

std::u16string FirstLine(const std::u16string& Text) {
  // The length 3 is given because the NUL would otherwise end the literal and not be searched for.
  const size_t end = Text.find_first_of(std::u16string(u"\r\n\0", 3));
  return end == std::u16string::npos ? Text : Text.substr(0, end);
}

std::u16string TrimBlanks(const std::u16string& Text) {
  const size_t first = Text.find_first_not_of(u" \t");
  if (first == std::u16string::npos) return {};
  const size_t last = Text.find_last_not_of(u" \t");
  return Text.substr(first, last - first + 1);
}

TRuleDialog::TRuleDialog(TComponent* Owner, const char* Name, const std::u16string& Caption) : TTntForm(Owner) {
  SetName(Name);
  SetCaption(Caption);
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetKeyPreview(true);
  OKButton = new TTntButton(this);
  OKButton->SetName("OKButton");
  OKButton->SetParent(this);
  OKButton->SetCaption(u"&OK");
  OKButton->SetModalResult(mrOk);
  OKButton->SetDefault(true);
  CancelButton = new TTntButton(this);
  CancelButton->SetName("CancelButton");
  CancelButton->SetParent(this);
  CancelButton->SetCaption(u"&Cancel");
  CancelButton->SetModalResult(mrCancel);
  OnKeyPress = [this](TObject* Sender, char& Key) { FormKeyPress(Sender, Key); };
}

void TRuleDialog::FormKeyPress(TObject*, char& Key) {
  if (Key == 27) {
    Key = 0;
    Close();
  }
}

void TRuleDialog::LoadText(TCustomEdit& Edit, const std::string& Value, TValueCoding Coding) {
  const std::u16string shown = ValueToWide(Value, Coding);
  Edit.SetText(shown);
  FLoaded[&Edit] = TLoaded{shown, Value};
}

std::string TRuleDialog::StoredText(TCustomEdit& Edit, TValueCoding Coding, bool RulesMode) const {
  const std::u16string text = Edit.GetText();
  auto it = FLoaded.find(&Edit);
  // Returning the original bytes spares an untouched value the conversion and the length limit,
  // either of which could alter it.
  if (it != FLoaded.end() && it->second.Shown == text) return it->second.Value;
  // The line is cut before it is trimmed, so blanks in front of a line break go too: "a \r\nb"
  // gives "a" in rules mode.
  std::u16string line = FirstLine(text);
  if (RulesMode) line = TrimBlanks(line);
  return WideToValue(line, Coding);
}

std::string TRuleDialog::StoredMemo(TCustomEdit& Edit, TValueCoding Coding) const {
  const std::u16string text = Edit.GetText();
  auto it = FLoaded.find(&Edit);
  if (it != FLoaded.end() && it->second.Shown == text) return it->second.Value;
  return Coding == vcUtf8 ? WideToUtf8(text) : WideToAnsi(text);
}

void TRuleDialog::FocusEdit(TCustomEdit& Edit) {
  if (!Edit.CanFocus()) return;
  Edit.SetFocus();
  Edit.SelectAll();
}

TRuleDialogHooks& RuleDialogHooks() {
  // Created on the first call and shared from then on; callers fill the slot through the
  // reference.
  static TRuleDialogHooks hooks;
  return hooks;
}

}  // namespace qz
