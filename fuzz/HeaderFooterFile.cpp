// The console's header/footer file on any bytes, opened and stored by the
// Header/Footer dialog with OK: the file written has five CR LF lines, the
// two file pairs with their ";", the third and fourth lines as read (trimmed),
// and the placement as the four boxes showed it; a file whose four names
// are empty goes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/NumberUnit.h"
#include "base/StringUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "platform/forms/ModalDriver.h"
#include "server/rules/editor/ActionDialogsUnit.h"

namespace {

using namespace qz;
using namespace qz::platform;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Line(const std::string& Text, int Index) {
  std::string line;
  GetLineAt(Text, line, Index);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string file = fuzz::FuzzFolder("qz-fuzz-hf") + "headerfooter.dat";
  static THeaderFooterForm* form = new THeaderFooterForm(nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFuzzFile(file, text);

  TScriptedModalDriver driver;
  TModalDriverScope scope(&driver);
  driver.QueueOk("HeaderFooterForm");
  Check(form->EditFile(file));
  const int32_t bits = (form->L2L->GetChecked() ? 1 : 0) | (form->L2R->GetChecked() ? 2 : 0) |
                       (form->R2L->GetChecked() ? 4 : 0) | (form->R2R->GetChecked() ? 8 : 0);
  const bool empty = form->HeaderEdit->GetText().empty() && form->HeaderHTMLEdit->GetText().empty() &&
                     form->FooterEdit->GetText().empty() && form->FooterHTMLEdit->GetText().empty();
  if (empty) {
    Check(!std::filesystem::exists(file));
    return 0;
  }
  const std::string out = fuzz::ReadFuzzFile(file);
  // Five lines, each ended by CR LF.
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  Check(lines == 5 && out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0);
  Check(Line(out, 0).find(';') != std::string::npos && Line(out, 1).find(';') != std::string::npos);
  Check(Line(out, 2) == Line(text, 2));
  Check(Line(out, 3) == Line(text, 3));
  Check(TextToNum(Line(out, 4)) == bits);
  Check(Trim(text).empty() ? bits == 10 : bits == (TextToNum(Line(text, 4)) & 15));
  return 0;
}
