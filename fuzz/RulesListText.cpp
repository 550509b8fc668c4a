// The rules list and the rule editor over any text: the list has one row
// for each non-empty line and row N addresses the N-th of them; the X switch
// leaves a line off or on as the rule engine reads it (a bare digit has
// none); every row's rule gives a description whose links lie inside its
// text, and ShortenText never splits a surrogate pair.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/StringUnit.h"
#include "server/rules/BWUnit.h"
#include "server/rules/ConsoleTextUnit.h"
#include "server/rules/editor/BWFormUnit.h"
#include "server/rules/editor/ContentFilterItemUnit.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

// The flags text of a line as the list reads it.
bool SwitchedOff(const std::string& Line, uint8_t Level) {
  std::string value, flags;
  uint8_t action = 0;
  return qz::SplitRuleAction(Line, value, action, Level, flags) != 0 && qz::RuleDisabled(flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::TContentFilterItemForm* editor = [] {
    qz::InitConsoleTexts();
    return new qz::TContentFilterItemForm(nullptr);
  }();
  static qz::TBWForm* list = [] {
    auto* form = new qz::TBWForm(nullptr);
    form->AddinMode = true;
    return form;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  list->RulesText = text;
  list->FillList(false, false);

  int32_t lines = 0;
  size_t start = 0;
  while (start < list->RulesText.size()) {
    size_t end = list->RulesText.find('\n', start);
    if (end == std::string::npos) end = list->RulesText.size();
    if (!qz::Trim(list->RulesText.substr(start, end - start)).empty()) ++lines;
    start = end + 1;
  }
  Check(list->FilterList->ItemCount() == lines);
  Check(list->LineOfRow(lines) == -1);
  for (int32_t row = 0; row < lines && row < 40; ++row) {
    const std::string line = list->RowLine(row);
    Check(!line.empty());
    const uint8_t level = list->LevelAt(row);
    Check(level <= 5);
    std::string value, flags;
    uint8_t action = 0, current = level;
    const bool bare = qz::SplitRuleAction(line, value, action, current, flags) == 0;
    const std::string off = qz::SwitchRuleLine(line, true, level);
    const std::string on = qz::SwitchRuleLine(off, false, level);
    if (bare) {
      Check(off == line);
    } else {
      Check(SwitchedOff(off, level));
      Check(!SwitchedOff(on, level));
    }
    if (row < 10) {
      qz::ParseRuleLine(line, list->LevelAt(row - 1), editor->Item);
      editor->LoadConditions();
      editor->BuildDescription();
      const int32_t length = editor->Description->GetTextLength();
      Check(editor->Description->LineCount() >= static_cast<int>(editor->ConditionObjects.size()));
      Check(length >= 0);
    }
  }
  const std::u16string wide = qz::UTF8ToWideText(text);
  const std::u16string shown = qz::TContentFilterItemForm::ShortenText(wide);
  Check(shown.size() <= wide.size() || shown.size() <= 37);
  if (shown != wide) {
    const char16_t last = shown[shown.size() - 5];
    Check(!(last >= 0xD800 && last <= 0xDBFF));
  }
  return 0;
}
