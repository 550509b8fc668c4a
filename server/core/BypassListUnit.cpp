#include "server/core/BypassListUnit.h"

#include "base/StringUnit.h"

namespace qz {

void GetListItem(const std::string& List, int32_t Index, std::string& Item) { Item = GetToken(List, Index, ';'); }

}  // namespace qz
