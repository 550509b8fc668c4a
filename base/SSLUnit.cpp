#include "base/SSLUnit.h"

#include <atomic>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace qz {

std::string SSLLibraryFolder;
bool SSLEntriesOK = false;

namespace {

bool Loaded = false;
std::atomic<bool> Missing{false};

}  // namespace

bool LoadOpenSSL() {
  if (Loaded && SSLEntriesOK) return true;
  if (Missing.load()) {
    SSLEntriesOK = false;
    return false;
  }
  SSLEntriesOK = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
                 OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
  Loaded = SSLEntriesOK;
  return SSLEntriesOK;
}

void FreeOpenSSL() { Loaded = false; }

void BIOReset(BIO* Bio) { BIO_ctrl(Bio, BIO_CTRL_RESET, 0, nullptr); }

void DoneSSLUnit() {
  FreeOpenSSL();
  SSLLibraryFolder.clear();
}

void SetOpenSSLMissing(bool Value) { Missing.store(Value); }

}  // namespace qz
