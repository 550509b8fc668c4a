// A database connection string as the database dialog reads it from a
// setting: any text is split into the dialog's fields and built again. The
// text built must be stable: read back and built once more, it is the same
// (every field lands in one place and comes back from there).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/forms/Forms.h"
#include "server/console/ConfigMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qz::platform::TComponent owner(nullptr);
  auto* form = new qz::TODBCForm(&owner);
  form->SetConnectionString(text, text);
  if (form->Extra != text) std::abort();
  std::string first;
  form->GetConnectionString(first);
  form->SetConnectionString(first, "");
  std::string second;
  form->GetConnectionString(second);
  if (first != second) std::abort();
  return 0;
}
