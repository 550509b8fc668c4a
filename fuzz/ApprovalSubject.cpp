// The subject of an approval reply to a moderated list. The id it names is
// either empty or a bare held-message name (digits and ".tmp"), so no
// subject reaches a file outside the list's folder.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/MailingListProcessUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Subject(reinterpret_cast<const char*>(data), size);
  const std::string Id = qz::ApprovalMessageId(Subject);
  if (Id.empty()) return 0;
  if (Id.size() < 5 || Id.compare(Id.size() - 4, 4, ".tmp") != 0) std::abort();
  for (size_t i = 0; i + 4 < Id.size(); ++i)
    if (Id[i] < '0' || Id[i] > '9') std::abort();
  if (Subject.find(Id) == std::string::npos) std::abort();
  return 0;
}
