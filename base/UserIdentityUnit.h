// The security identifier (SID) of the user the current thread runs as, in
// its standard text form: "S-1-" + the identifier authority (decimal when its
// first two bytes are 0, else "0x" and its six bytes in lower-case hex) + "-"
// and each sub-authority in decimal. The account login sends a digest over
// this text for the Windows-identity logon. None of these routines raises.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/Security.h"

namespace qz {

// Text of the current thread's user (the impersonated user when the thread
// impersonates one, else the process user); "" on any failure.
void CurrentUserSID(std::string& Text);
// Writes the text form with a terminating zero into Buffer of Length
// characters. False for an invalid SID; False with the needed length in
// Length (and ERROR_INSUFFICIENT_BUFFER) when Length is too small. The needed
// length is 12 * sub-authorities + 28.
bool SIDToText(const platform::TSID* SID, char* Buffer, uint32_t& Length);
// Reads the token's user and writes its SID text as SIDToText does; False when
// the token cannot be read.
bool TokenUserSIDText(platform::HANDLE Token, char* Buffer, uint32_t& Length);

}  // namespace qz
