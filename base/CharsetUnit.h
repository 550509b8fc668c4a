// Charset conversion through the iconv library, bound at run time by name
// (platform/dynlib). Every charset conversion of the system goes through
// IconvConvert. The library is optional: when it cannot be loaded every
// conversion passes its text through unchanged.
//
// The binding is made once per process by the first successful LoadIconv and
// kept; a failed load is not remembered, so the next conversion tries again.
// Each conversion opens its own descriptor, so threads share no state.
#pragma once

#include <string>

namespace qz {

// True when the library is bound (loading it now when needed). The names
// "libiconv.dll", "libiconv2.dll", "iconv.dll" are tried in that order; entry
// points are looked up with the prefix "lib" first, then without.
bool LoadIconv();

// Text converted from FromCharset to ToCharset. Charset names go to the
// library as given, except that an empty FromCharset means the Windows code
// page (CP1252). The output grows as far as the converted text needs. With
// the suffix "//IGNORE" on ToCharset characters that cannot be converted are
// dropped. Returns Text unchanged when the library is missing, refuses the
// pair, or the input holds an invalid or incomplete sequence.
std::string IconvConvert(const std::string& FromCharset, const std::string& ToCharset,
                         const std::string& Text);

// Forgets the binding (the next LoadIconv binds again). Only for process end
// and tests: no conversion may run at the same time.
void DoneIconv();

}  // namespace qz
