// TAdvancedEdit: a one-line edit that filters what is typed into it
// (decimal numbers, hexadecimal digits or a set of characters of its own)
// and can check, when the focus leaves it, that its text is an integer
// within a range: a text outside the range is reported in an error box and
// the edit takes the focus back. Its change notification fires only when
// the text really changed.
#pragma once

#include <cstdint>
#include <string>

#include "platform/forms/Forms.h"

namespace qz {

enum TCharType { ctNormal, ctNumber, ctHex, ctFilter };

class TAdvancedEdit : public platform::TEdit {
 public:
  using platform::TEdit::TEdit;

  TCharType GetEditMode() const;
  void SetEditMode(TCharType mode);
  bool GetEditRangeEnabled() const;
  void SetEditRangeEnabled(bool enabled);
  int32_t GetEditRangeStart() const;
  void SetEditRangeStart(int32_t value);
  int32_t GetEditRangeEnd() const;
  void SetEditRangeEnd(int32_t value);
  // The characters a ctFilter edit takes (bytes, compared upper-cased).
  const std::string& GetEditFilter() const;
  void SetEditFilter(const std::string& filter);

  // The character message: control characters and the blank always pass;
  // any other character passes when the mode takes it (tested upper-cased,
  // inserted as typed) and is swallowed otherwise.
  void WMChar(char16_t& key) override;
  void AssignPublished(const platform::TControl& Source) override;

  // True when the mode takes the character (upper-cased for the test).
  bool Accepts(char16_t key) const;
  // The error text for the current text when the range check fails, else "".
  std::u16string RangeError() const;

 protected:
  // OnExit; then, with the range check on, an error box and the focus back when the value is outside.
  void DoExit() override;
  // OnChange only when the text differs from the last text seen.
  void Change() override;

 private:
  TCharType FEditMode = ctNormal;
  bool FEditRangeEnabled = false;
  int32_t FEditRangeStart = 0;
  int32_t FEditRangeEnd = 0;
  std::string FEditFilter;
  std::u16string FLastText;
};

}  // namespace qz
