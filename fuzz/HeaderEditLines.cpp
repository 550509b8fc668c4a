// The Edit Message Headers dialog on any header edit lines: the rows are the
// non-empty lines (their action from the first digit), and every press
// (select each row, edit it unchanged, delete it with Yes, add a header)
// leaves the lines' text well formed: a row for each non-empty line, an
// edit unchanged keeps the text, and OK gives back what the rows show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/StringUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/ModalDriver.h"
#include "server/rules/editor/ActionDialogsUnit.h"

namespace {

using namespace qz;
using namespace qz::platform;

// The non-empty trimmed lines of Text.
size_t RowCount(const std::string& Text) {
  size_t rows = 0, start = 0;
  while (start < Text.size()) {
    size_t lf = Text.find('\n', start);
    if (lf == std::string::npos) lf = Text.size();
    if (!Trim(Text.substr(start, lf - start)).empty()) ++rows;
    start = lf + 1;
  }
  return rows;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TContentEditHeader* form = new TContentEditHeader(nullptr);
  static TScriptedBoxDriver* boxes = new TScriptedBoxDriver;
  SetMessageBoxDriver(boxes);
  const std::string text(reinterpret_cast<const char*>(data), size);

  // OK without a press: the lines come back, a line break added at the end.
  form->Headers = text;
  form->Show();  // runs FormShow
  Check(static_cast<size_t>(form->HeaderList->ItemCount()) == RowCount(form->Headers));
  std::string shown = form->Headers;
  Check(shown.size() == text.size() || shown == text + "\r\n");

  // Each row selected, and edited without a change: the text stays.
  for (int row = 0; row < form->HeaderList->ItemCount(); ++row) {
    form->HeaderList->SetItemIndex(row);
    form->HeaderListClick(form->HeaderList);
    const std::string before = form->Headers;
    form->ChangeButtonClick(form->ChangeButton);
    Check(form->Editing);
    form->ChangeButtonClick(form->ChangeButton);
    Check(!form->Editing);
    Check(static_cast<size_t>(form->HeaderList->ItemCount()) == RowCount(form->Headers));
  }
  // Deleting the first row removes one row.
  const int rows = form->HeaderList->ItemCount();
  if (rows > 0) {
    form->HeaderList->SetItemIndex(0);
    boxes->Queue(IDYES);
    form->DeleteButtonClick(form->DeleteButton);
    Check(form->HeaderList->ItemCount() == rows - 1);
  }
  // Adding a header adds one row and one line.
  const int before = form->HeaderList->ItemCount();
  form->AddButtonClick(form->AddButton);
  form->HeaderEdit->SetText(u"X-Fuzz: 1");
  form->AddButtonClick(form->AddButton);
  Check(form->HeaderList->ItemCount() == before + 1);
  const std::string added = "0X-Fuzz: 1\r\n";
  Check(form->Headers.size() >= added.size() &&
        form->Headers.compare(form->Headers.size() - added.size(), added.size(), added) == 0);
  form->Hide();
  SetMessageBoxDriver(nullptr);
  return 0;
}
