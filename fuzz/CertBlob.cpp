// A contact's certificate from untrusted text: the server's PEM answer into
// a blob, Outlook's hexadecimal blob into PEM, and the raw record walk, with
// the round trips between the two forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sync/CertUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)qz::GetCertBlobRecord(text);

  // PEM in: a blob made from it carries the same certificate back out.
  const std::string blob = qz::PEMToCertBlob(text);
  if (!blob.empty() && qz::PEMToCertBlob(qz::CertBlobToPEM(blob)) != blob) std::abort();

  // Blob in: the PEM made from it turns back into a blob with the same
  // certificate, and that blob gives the same PEM again.
  const std::string pem = qz::CertBlobToPEM(text);
  if (!pem.empty()) {
    const std::string again = qz::PEMToCertBlob(pem);
    if (qz::GetCertBlobRecord(qz::HexToBytes(again)) != qz::GetCertBlobRecord(qz::HexToBytes(text))) std::abort();
    if (qz::CertBlobToPEM(again) != pem) std::abort();
  }
  return 0;
}
