// Blowfish in the default mode (0) over 64 MiB against OpenSSL's legacy
// provider: BF-CFB64 (full-block feedback, the closest chaining) and BF-OFB.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <string>

#include "base/Cipher.h"
#include "base/DigestUnit.h"
#include "bench/BenchCompare.h"

namespace {

const size_t Size = 64u << 20;

// Out must already hold at least In.size() bytes. CFB and OFB work as stream modes without
// padding, so one update writes the whole output and no final call is needed.
void OpenSSLEncrypt(const char* Name, const std::string& Key, const std::string& In, std::string& Out) {
  EVP_CIPHER* Cipher = EVP_CIPHER_fetch(nullptr, Name, nullptr);
  if (!Cipher) {
    std::fprintf(stderr, "cannot fetch %s\n", Name);
    std::abort();
  }
  EVP_CIPHER_CTX* Ctx = EVP_CIPHER_CTX_new();
  const unsigned char IV[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The cipher is set first without a key, because the key length has to be changed before the key
  // is read; Blowfish would otherwise take its default of 16 bytes whatever the size of Key.
  EVP_EncryptInit_ex2(Ctx, Cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_key_length(Ctx, static_cast<int>(Key.size()));
  EVP_EncryptInit_ex2(Ctx, nullptr, reinterpret_cast<const unsigned char*>(Key.data()), IV, nullptr);
  int Len = 0;
  EVP_EncryptUpdate(Ctx, reinterpret_cast<unsigned char*>(Out.data()), &Len,
                    reinterpret_cast<const unsigned char*>(In.data()), static_cast<int>(In.size()));
  EVP_CIPHER_CTX_free(Ctx);
  EVP_CIPHER_free(Cipher);
}

}  // namespace

int main(int argc, char** argv) {
  // Blowfish lives in the legacy provider. Loading one provider explicitly stops OpenSSL from
  // loading the default one by itself, hence the second call.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  // Static, so that the lambdas below can use these objects without capturing them.
  static const std::string Data(Size, 'x');
  static std::string Out(Size, '\0');
  static const std::string Key = qz::SHA1String("benchmark key", false);
  static qz::TCipher_Blowfish Ours;
  // Our key is set up once here, while OpenSSLEncrypt fetches the cipher and sets its key anew in
  // each call.
  Ours.InitKey("benchmark key");
  const double Bytes = static_cast<double>(Size);
  return qz::bench::RunPairs(
      argc, argv,
      {
          {"Blowfish mode 0 64MiB", "BF-CFB",
           Bytes,
           [] {
             Ours.Done();
             Ours.EncodeBuffer(Data.data(), Out.data(), Data.size());
           },
           [] { OpenSSLEncrypt("BF-CFB", Key, Data, Out); }},
          {"Blowfish mode 0 vs OFB", "BF-OFB",
           Bytes,
           [] {
             Ours.Done();
             Ours.EncodeBuffer(Data.data(), Out.data(), Data.size());
           },
           [] { OpenSSLEncrypt("BF-OFB", Key, Data, Out); }},
      });
}
