// Sender addresses as a forwarder meets them, possibly made by other
// forwarders: every routine must take them; a rewritten form never passes
// 255 characters; forwarding a plain address through three forwarders and
// reversing comes back to it; reversing never grows a plain address.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/MimeUnit.h"
#include "server/services/SPFSRSUnit.h"

namespace {

std::string Bare(const std::string& A) { return A.size() >= 2 && A.front() == '<' ? A.substr(1, A.size() - 2) : A; }

// Letters, digits and ".-_+=@" only: an address every reader takes as it is.
bool OrdinaryAddress(const std::string& A) {
  for (unsigned char C : A)
    if (!std::isalnum(C) && std::string(".-_+=@").find(static_cast<char>(C)) == std::string::npos) return false;
  return !A.empty();
}

void Check(bool Condition) {
  if (!Condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  qz::TSRSAddress Rec;
  const bool Parsed = qz::ParseSRSAddress(Input, Rec);
  if (Parsed) Check(qz::IsSRSAddress(Input));
  std::string Reversed;
  qz::SRSReverse(Input, true, Reversed);
  // Anything that is no SRS address comes back bare, in angle brackets.
  if (!Parsed) Check(Reversed == "<" + qz::ExtractLongAddress(Input, true, false, false) + ">");

  std::string F1, F2, F3;
  qz::SRSForward("secret", Input, "fwd1.test", F1);
  qz::SRSForward("secret", F1, "fwd2.test", F2);
  qz::SRSForward("secret", F2, "fwd3.test", F3);
  // Each form is at most 255 long, or the address it was made from.
  Check(Bare(F1).size() <= 255 || F1 == "<" + qz::ExtractLongAddress(Input, true, false, false) + ">");
  Check(Bare(F2).size() <= 255 || F2 == "<" + qz::ExtractLongAddress(F1, true, false, false) + ">");
  Check(Bare(F3).size() <= 255 || F3 == "<" + qz::ExtractLongAddress(F2, true, false, false) + ">");

  // A plain address that was rewritten comes back from every forwarder.
  const std::string Address = qz::ExtractLongAddress(Input, true, false, false);
  const size_t At = Address.find('@');
  if (!Parsed && !qz::IsSRSAddress(Address) && OrdinaryAddress(Address) && At != std::string::npos && At > 0 &&
      At + 1 < Address.size() && Address.find('=', At) == std::string::npos && Bare(F1) != Address &&
      Bare(F2) != Bare(F1) && Bare(F3) != Bare(F2)) {
    std::string Back;
    qz::SRSReverse(F1, false, Back);
    Check(Back == "<" + Address + ">");
    qz::SRSReverse(F3, true, Back);
    Check(Back == "<" + Address + ">");
  }
  return 0;
}
