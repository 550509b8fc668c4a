// ";"-separated lists as the server keeps them (recipient, alias, owner and
// target lists): items are read by number, trimmed.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// Item := item Index (from 0) of the ";"-list List, trimmed; '' when the list
// has fewer items or Index is negative.
void GetListItem(const std::string& List, int32_t Index, std::string& Item);

}  // namespace qz
