/*
 * Encrypts a message file for a set of certificate holders and puts the result in place in one
 * step. SMIMEEncryptFile loads the certificates into a stack, lets OpenSSL encrypt the input,
 * writes the S/MIME form to memory, gives it CR LF line ends and hands it with the caller's
 * headers to WriteInPlace. The target changes only at the final rename, so an earlier failure
 * leaves it as it was.
 */
#include "server/services/SMIMEUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "base/SSLUnit.h"
#include "base/ServerLogUnit.h"

namespace qz {
namespace {

void LogSMIME(const std::string& Text) { WriteLog(0, 0, "SYSTEM", "S/MIME: " + Text, 1); }

// Owns the certificates pushed onto it, so every return path of the caller frees them.
struct TCertStack {
  STACK_OF(X509)* Certs = sk_X509_new_null();
  ~TCertStack() { sk_X509_pop_free(Certs, X509_free); }
};

// Text with every line ended by CR LF (a lone LF gets its CR).
std::string WithCRLF(const char* Data, size_t Size) {
  std::string Out;
  Out.reserve(Size + Size / 64 + 2);
  for (size_t I = 0; I < Size; ++I) {
    if (Data[I] == '\n' && (I == 0 || Data[I - 1] != '\r')) Out += '\r';
    Out += Data[I];
  }
  return Out;
}

// Writes Text to a new file beside Target, flushes it to disk and renames it
// over Target. No file is left behind on failure.
bool WriteInPlace(const std::string& Target, const std::string& Text) {
  std::string Temp;
  int Fd = -1;
  for (int N = 0; N < 1000 && Fd < 0; ++N) {
    Temp = Target + ".sm" + std::to_string(N);
    // O_EXCL fails with EEXIST for a name already taken; the loop then tries the next number
    // instead of overwriting that file.
    Fd = ::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd < 0 && errno != EEXIST) return false;
  }
  if (Fd < 0) return false;
  size_t Done = 0;
  while (Done < Text.size()) {
    const ssize_t Put = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) break;
    Done += static_cast<size_t>(Put);
  }
  // The data is flushed before the rename, so a crash cannot leave the target's name on a
  // half-written file.
  bool Ok = Done == Text.size() && ::fsync(Fd) == 0;
  // close comes first in the expression, so the descriptor is closed even when Ok is already
  // False.
  Ok = ::close(Fd) == 0 && Ok;
  Ok = Ok && ::rename(Temp.c_str(), Target.c_str()) == 0;
  if (!Ok) ::unlink(Temp.c_str());
  return Ok;
}

}  // namespace

bool SMIMEEncryptFile(const std::string& InFile, const std::string& OutFile, const std::vector<std::string>& CertFiles,
                      const std::string& Headers) {
  if (!LoadOpenSSL()) {
    LogSMIME("the TLS library is not available");
    return false;
  }
  TCertStack Stack;
  if (Stack.Certs == nullptr) return false;
  for (const std::string& Name : CertFiles) {
    BIO* File = BIO_new_file(Name.c_str(), "r");
    X509* Cert = File ? PEM_read_bio_X509_AUX(File, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(File);
    // A pushed certificate belongs to the stack; one that was not pushed is freed here, and
    // X509_free accepts null.
    if (Cert == nullptr || !sk_X509_push(Stack.Certs, Cert)) {
      X509_free(Cert);
      LogSMIME("cannot read the certificate " + Name);
      return false;
    }
  }
  if (sk_X509_num(Stack.Certs) == 0) return false;
  BIO* In = BIO_new_file(InFile.c_str(), "rb");
  if (In == nullptr) {
    LogSMIME("cannot open " + InFile);
    return false;
  }
  PKCS7* P7 = PKCS7_encrypt(Stack.Certs, In, EVP_des_ede3_cbc(), 0);
  BIOReset(In);
  bool Result = false;
  if (P7 != nullptr) {
    BIO* Mem = BIO_new(BIO_s_mem());
    if (Mem != nullptr && SMIME_write_PKCS7(Mem, P7, In, 0) == 1) {
      char* Data = nullptr;
      const long Size = BIO_get_mem_data(Mem, &Data);
      Result = Size >= 0 && WriteInPlace(OutFile, Headers + WithCRLF(Data, static_cast<size_t>(Size)));
      if (!Result) LogSMIME("cannot write " + OutFile);
    }
    BIO_free(Mem);
    PKCS7_free(P7);
  } else {
    LogSMIME("the encryption of " + InFile + " failed");
  }
  BIO_free(In);
  return Result;
}

}  // namespace qz
