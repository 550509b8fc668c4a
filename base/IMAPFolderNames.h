// IMAP folder names: the modified UTF-7 of mailbox names (RFC 3501, section
// 5.1.3), in which folder names are kept on disk and shared with the
// server's IMAP service.
#pragma once

#include <string>

namespace qz {

// Name := Text decoded. Every "&" ... "-" run is replaced: "&-" by "&", any
// other run by its Base64 payload ("," standing for "/", decoded by the base
// library's tolerant decoder, so characters outside the alphabet are
// skipped) read as UTF-16 high byte first; a run whose payload has an odd
// number of bytes gives nothing. An "&" without a closing "-" ends the
// decoding: it and the rest of the text are kept as they are. Characters
// outside runs are taken from the system code page.
void IMAPUTF7ToWide(const std::string& Text, std::u16string& Name);
inline std::u16string IMAPUTF7ToWide(const std::string& Text) {
  std::u16string r;
  IMAPUTF7ToWide(Text, r);
  return r;
}

// Text := Name encoded. Characters below 128 are copied (controls too), "&"
// becomes "&-"; each run of characters of 128 and above becomes "&", the
// Base64 of their UTF-16 bytes (high byte first, "," for "/", no "="
// padding) and "-". Surrogates are encoded as the 16-bit units they are.
void WideToIMAPUTF7(const std::u16string& Name, std::string& Text);
inline std::string WideToIMAPUTF7(const std::u16string& Name) {
  std::string r;
  WideToIMAPUTF7(Name, r);
  return r;
}

}  // namespace qz
