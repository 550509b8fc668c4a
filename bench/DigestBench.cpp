// MD5, SHA-1 and SHA-256 over 64 MiB: our digests against OpenSSL's libcrypto.
#include <openssl/evp.h>

#include <string>

#include "base/DigestUnit.h"
#include "base/Hash.h"
#include "bench/BenchCompare.h"

namespace {

const size_t Size = 64u << 20;

// Fills the buffer from a fixed linear congruential generator, so each run hashes the same bytes.
std::string MakeData() {
  std::string S(Size, '\0');
  uint32_t X = 1;
  for (auto& C : S) {
    // The 32-bit multiply wraps by design. The top byte is taken because the low bits of such a
    // generator repeat after short cycles. The first step gives 1103527590, whose top byte is 65,
    // the letter A.
    X = X * 1103515245u + 12345u;
    C = static_cast<char>(X >> 24);
  }
  return S;
}

void OpenSSLDigest(const EVP_MD* Md, const std::string& Data) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  EVP_Digest(Data.data(), Data.size(), Out, &Len, Md, nullptr);
  benchmark::DoNotOptimize(Out);
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so that the lambdas below can use it without a capture.
  static const std::string Data = MakeData();
  const double Bytes = static_cast<double>(Size);
  return qz::bench::RunPairs(
      argc, argv,
      {
          {"MD5 64MiB", "openssl", Bytes, [] { benchmark::DoNotOptimize(qz::MD5String(Data, false)); },
           [] { OpenSSLDigest(EVP_md5(), Data); }},
          {"SHA-1 64MiB", "openssl", Bytes, [] { benchmark::DoNotOptimize(qz::SHA1String(Data, false)); },
           [] { OpenSSLDigest(EVP_sha1(), Data); }},
          {"SHA-256 64MiB", "openssl", Bytes, [] { benchmark::DoNotOptimize(qz::SHA256String(Data, false)); },
           [] { OpenSSLDigest(EVP_sha256(), Data); }},
      });
}
