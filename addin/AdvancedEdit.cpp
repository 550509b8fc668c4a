/*
 * Narrows what a one-line edit accepts and, when the focus leaves it, checks the text as a number.
 * Typed characters come through WMChar, which asks Accepts under the current mode; RangeError
 * judges the whole text later, and DoExit shows its message. The two checks are independent, so
 * text set by code or typed with the range check off is not reported.
 */
#include "addin/AdvancedEdit.h"

#include "base/NumberUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/win/CodePage.h"

namespace qz {

using namespace platform;

namespace {

// Folds a to z only; other characters, accented letters included, come back unchanged.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Upper-case hexadecimal with an even number of digits.
std::string EvenHex(int32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Unsigned, so that the shift brings in zeros and the loop ends: -1 gives FFFFFFFF.
  auto v = static_cast<uint32_t>(value);
  std::string hex;
  // The body runs at least once, so 0 yields "0" and then "00"; 300 yields "12C" and then "012C".
  do {
    hex.insert(hex.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (hex.size() % 2) hex.insert(hex.begin(), '0');
  return hex;
}

}  // namespace

TCharType TAdvancedEdit::GetEditMode() const {
  CheckThread();
  return FEditMode;
}

void TAdvancedEdit::SetEditMode(TCharType mode) {
  CheckThread();
  FEditMode = mode;
}

bool TAdvancedEdit::GetEditRangeEnabled() const {
  CheckThread();
  return FEditRangeEnabled;
}

void TAdvancedEdit::SetEditRangeEnabled(bool enabled) {
  CheckThread();
  FEditRangeEnabled = enabled;
}

int32_t TAdvancedEdit::GetEditRangeStart() const {
  CheckThread();
  return FEditRangeStart;
}

void TAdvancedEdit::SetEditRangeStart(int32_t value) {
  CheckThread();
  FEditRangeStart = value;
}

int32_t TAdvancedEdit::GetEditRangeEnd() const {
  CheckThread();
  return FEditRangeEnd;
}

void TAdvancedEdit::SetEditRangeEnd(int32_t value) {
  CheckThread();
  FEditRangeEnd = value;
}

const std::string& TAdvancedEdit::GetEditFilter() const {
  CheckThread();
  return FEditFilter;
}

void TAdvancedEdit::SetEditFilter(const std::string& filter) {
  CheckThread();
  FEditFilter = filter;
}

bool TAdvancedEdit::Accepts(char16_t key) const {
  if (key <= u' ') return true;
  const char16_t c = Upper(key);
  switch (FEditMode) {
    case ctNumber: return c == u',' || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9');
    case ctHex: return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    case ctFilter:
      // An empty filter takes nothing above the blank.
      for (char f : FEditFilter)
        if (Upper(static_cast<unsigned char>(f)) == c) return true;
      return false;
    case ctNormal: break;
  }
  return true;
}

void TAdvancedEdit::WMChar(char16_t& key) {
  CheckThread();
  if (!Accepts(key)) {
    // The key is zeroed and the base class never sees it, so nothing is inserted.
    key = 0;
    return;
  }
  TEdit::WMChar(key);
}

std::u16string TAdvancedEdit::RangeError() const {
  CheckThread();
  if (!FEditRangeEnabled || (FEditMode != ctNumber && FEditMode != ctHex)) return u"";
  const std::string text = WideToAnsi(FText);
  // Hexadecimal text gets a "$" prefix for the conversion. With a range of 0 to 300, "1F4" is 500
  // and is reported against (00..012C).
  const int32_t value = FEditMode == ctNumber ? TextToNum(text) : TextToNum("$" + text);
  if (value >= FEditRangeStart && value <= FEditRangeEnd) return u"";
  auto bound = [this](int32_t v) { return FEditMode == ctHex ? EvenHex(v) : std::to_string(v); };
  return u"'" + FText + u"' " + u"is not in the valid integer range of" + u" (" + AnsiToWide(bound(FEditRangeStart)) +
         u".." + AnsiToWide(bound(FEditRangeEnd)) + u").";
}

void TAdvancedEdit::DoExit() {
  // OnExit runs first, so a handler that corrects the text is taken into account by the check.
  TEdit::DoExit();
  const std::u16string error = RangeError();
  if (error.empty()) return;
  TForm* form = GetParentForm(this);
  MessageBoxW(form ? form->Handle() : nullptr, error, u"Error", MB_OK | MB_ICONERROR);
  if (CanFocus()) SetFocus();
}

void TAdvancedEdit::Change() {
  if (FText == FLastText) return;
  // Stored before the notification, so a handler that sets the same text again does not start
  // another round.
  FLastText = FText;
  TEdit::Change();
}

void TAdvancedEdit::AssignPublished(const TControl& Source) {
  TEdit::AssignPublished(Source);
  // A source of another class passes on only the base properties.
  if (auto* s = dynamic_cast<const TAdvancedEdit*>(&Source)) {
    FEditMode = s->FEditMode;
    FEditRangeEnabled = s->FEditRangeEnabled;
    FEditRangeStart = s->FEditRangeStart;
    FEditRangeEnd = s->FEditRangeEnd;
    FEditFilter = s->FEditFilter;
  }
}

}  // namespace qz
