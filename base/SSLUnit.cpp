/*
 * Binds the two OpenSSL libraries by name, checks that the listed symbols can be found in them,
 * and then runs the library's own initialisation. The addresses looked up are only tested and not
 * kept. The two handles and SSLEntriesOK together are the state that LoadOpenSSL tests first, so a
 * repeated call does no work and a call after a failure or a release goes through the steps again.
 */
#include "base/SSLUnit.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include "platform/dynlib/DynLib.h"

namespace qz {

std::string SSLLibraryFolder;
bool SSLEntriesOK = false;

namespace {

const char* const SSLLibraryName = "libssl32.dll";
const char* const CryptoLibraryName = "libeay32.dll";

// Null means not bound. After a failed attempt the handle that was obtained stays here, so the
// next attempt loads only the missing library.
platform::HMODULE SSLLibrary = nullptr;
platform::HMODULE CryptoLibrary = nullptr;

// The entry points the TLS sessions, the temporary keys and the server side's
// certificate and S/MIME code use.
const char* const SSLEntries[] = {
    "OPENSSL_init_ssl", "TLS_client_method", "TLS_server_method", "SSL_CTX_new", "SSL_CTX_ctrl",
    "SSL_CTX_use_certificate_file", "SSL_CTX_use_certificate_chain_file", "SSL_CTX_use_PrivateKey_file",
    "SSL_CTX_check_private_key", "SSL_new", "SSL_set_fd", "SSL_get_fd", "SSL_accept", "SSL_connect",
    "SSL_read", "SSL_peek", "SSL_write", "SSL_free", "SSL_pending", "SSL_shutdown", "SSL_CTX_free",
    "SSL_CTX_set_timeout", "SSL_CTX_get_timeout", "SSL_get_error", "SSL_get_verify_result",
    "SSL_CTX_load_verify_locations", "SSL_CTX_set_verify_depth", "SSL_CTX_set_verify", "SSL_set_verify_depth",
    "SSL_set_verify", "SSL_set1_host", "SSL_CTX_set_client_CA_list", "SSL_CTX_add_client_CA",
    "SSL_load_client_CA_file", "SSL_get1_peer_certificate"};
// Both lists must name exported functions, since macros have no symbol to look up. That is why
// BIO_ctrl stands here, the function behind the BIO_reset macro, and SSL_CTX_ctrl in the list
// above.
const char* const CryptoEntries[] = {
    "OPENSSL_init_crypto", "ERR_get_error", "ERR_error_string", "X509_free", "X509_REQ_free", "X509_digest",
    "EVP_PKEY_Q_keygen", "PEM_read_bio_X509", "X509_new", "X509_REQ_new", "X509_NAME_oneline",
    "X509_STORE_CTX_get_current_cert", "X509_STORE_CTX_get_error_depth", "X509_STORE_CTX_get_error",
    "X509_NAME_get_text_by_NID", "X509_NAME_hash_ex", "EVP_PKEY_new", "EVP_PKEY_get_bits", "X509_set_version",
    "X509_REQ_set_version", "ASN1_INTEGER_set", "X509_gmtime_adj", "X509_set_pubkey", "X509_get_pubkey",
    "EVP_PKEY_free", "X509_NAME_add_entry_by_txt", "X509_set_issuer_name", "X509_get_issuer_name",
    "X509_verify_cert_error_string", "X509_sign", "X509_REQ_sign", "EVP_md5", "PEM_write_X509",
    "PEM_write_PrivateKey", "X509_get_serialNumber", "X509_get_subject_name", "X509_REQ_to_X509",
    "X509_to_X509_REQ", "BIO_new", "BIO_s_file", "BIO_new_file", "BIO_s_mem", "PEM_write_bio_X509",
    "PEM_write_bio_X509_REQ", "PEM_write_bio_PrivateKey", "BIO_free", "BIO_read", "BIO_ctrl", "BIO_new_mem_buf",
    "BIO_puts", "EVP_des_cbc", "EVP_des_ede3_cbc", "OPENSSL_sk_new_null", "OPENSSL_sk_free", "OPENSSL_sk_push",
    "OPENSSL_sk_num", "OPENSSL_sk_value", "PKCS7_sign", "PKCS7_get_signer_info", "PKCS7_verify",
    "PKCS7_signatureVerify", "PKCS7_encrypt", "PKCS7_decrypt", "PKCS7_free", "PKCS7_ctrl", "PKCS7_dataInit",
    "PEM_read_bio_PKCS7", "PEM_read_bio_PUBKEY", "PEM_read_bio_PrivateKey", "PEM_read_bio_X509_AUX",
    "SMIME_write_PKCS7", "SMIME_read_PKCS7", "X509_set1_notBefore", "X509_set1_notAfter"};

// Last is one past the final name. A single missing name makes the answer false; an empty range
// gives true.
bool HasAll(platform::HMODULE Module, const char* const* First, const char* const* Last) {
  bool All = true;
  for (const char* const* P = First; P != Last; ++P)
    if (platform::GetProcAddress(Module, *P) == nullptr) All = false;
  return All;
}

// The system's library names stand for the linked shared objects unless
// something else was mapped to them.
void BindNames() {
  // The major version comes from the headers compiled against: 3 gives "libssl.so.3" and
  // "libcrypto.so.3".
  const std::string Major = std::to_string(OPENSSL_VERSION_MAJOR);
  // A name that comes back unchanged counts as unmapped; a mapping made earlier is kept.
  if (platform::MappedLibraryName(SSLLibraryName) == SSLLibraryName)
    platform::MapLibraryName(SSLLibraryName, "libssl.so." + Major);
  if (platform::MappedLibraryName(CryptoLibraryName) == CryptoLibraryName)
    platform::MapLibraryName(CryptoLibraryName, "libcrypto.so." + Major);
}

}  // namespace

bool LoadOpenSSL() {
  // The flag alone is not enough: FreeOpenSSL clears the handles but leaves SSLEntriesOK as it
  // was.
  if (SSLLibrary != nullptr && CryptoLibrary != nullptr && SSLEntriesOK) return true;
  BindNames();
  if (SSLLibrary == nullptr) SSLLibrary = platform::LoadLibrary(SSLLibraryName);
  if (CryptoLibrary == nullptr) CryptoLibrary = platform::LoadLibrary(CryptoLibraryName);
  if (SSLLibrary == nullptr || CryptoLibrary == nullptr) return false;
  SSLEntriesOK = HasAll(SSLLibrary, std::begin(SSLEntries), std::end(SSLEntries)) &&
                 HasAll(CryptoLibrary, std::begin(CryptoEntries), std::end(CryptoEntries));
  if (!SSLEntriesOK) return false;
  // The flag now takes the result of the initialisation as well. Both functions return 1 on
  // success, and a failure here makes the next LoadOpenSSL repeat the checks and the
  // initialisation.
  SSLEntriesOK =
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
  return SSLEntriesOK;
}

void FreeOpenSSL() {
  platform::FreeLibrary(SSLLibrary);
  platform::FreeLibrary(CryptoLibrary);
  // Null handles make the next LoadOpenSSL bind the libraries again.
  SSLLibrary = nullptr;
  CryptoLibrary = nullptr;
}

// On a writable memory BIO this discards the contents; on a read-only one it goes back to the
// start of the data.
void BIOReset(BIO* Bio) { BIO_ctrl(Bio, BIO_CTRL_RESET, 0, nullptr); }

void DoneSSLUnit() {
  FreeOpenSSL();
  SSLLibraryFolder.clear();
}

}  // namespace qz
