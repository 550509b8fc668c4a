// The RSA operations on big integers: a byte string read as an unsigned
// big-endian number m, raised to an exponent modulo N, and given back as
// big-endian bytes without leading zero bytes (callers that need a fixed
// width pad on the left). A modulus of 0 gives ''. Each call counts in a
// process-wide counter, which shows whether a check refused a key before
// any RSA work.
#pragma once

#include <cstdint>
#include <string>

#include "base/FGInt.h"

namespace qz {

// Result := m^D mod N.
void RSAPrivateOp(const std::string& Data, const TFGInt& D, const TFGInt& N, std::string& Result);
// Result := m^E mod N.
void RSAPublicOp(const std::string& Data, const TFGInt& E, const TFGInt& N, std::string& Result);
// The number of RSA operations made in this process so far.
uint64_t RSAOperationCount();

}  // namespace qz
