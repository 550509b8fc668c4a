/*
 * Gives the critical section's virtual destructor its out-of-line definition.
 */
#include "platform/rtl/SyncObjs.h"

namespace qz::platform {

TCriticalSection::~TCriticalSection() = default;

}  // namespace qz::platform
