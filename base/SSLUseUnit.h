// TLS on the system's sockets, through the OpenSSL binding: contexts (method,
// optional certificate with its key, optional peer verification against a CA
// file or folder with the peer's host name checked), the temporary RSA key
// cache, the library's lock slots, and the session calls (new session,
// handshake, read, write, pending data, shutdown). A context belongs to its
// creator (released with SSL_CTX_free); a session belongs to the socket that
// carries it (TCustomWinSocket::SSL).
//
// Method codes 0 to 3 (the SSL 2, SSL 2/3, SSL 3 and TLS 1 methods of old)
// all give the library's version-flexible TLS method (client or server) with
// its default minimum version; any other code makes no context.
// None of these routines raises.
#pragma once

#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace qz {

using TSSLContext = SSL_CTX*;
using TTLSSession = ::SSL*;

// Set after the first successful library load and initialisation.
extern bool TLSInitialized;

// Context := a new context (the caller's, released with SSL_CTX_free), or nil
// with False: library missing, unknown method code, or a CertFile (one PEM
// file with the private key and the certificate chain) that cannot be used or
// whose key does not match. With Verify and a CAFile or CAPath, the peer must
// present a certificate that verifies against them (a CA folder that does not
// exist is ignored). Server makes a context for the accepting side.
bool CreateSSLContext(uint8_t Method, TSSLContext& Context, const std::string& CertFile, bool Verify,
                      const std::string& CAFile, const std::string& CAPath, bool Server = false);
// A new session of Context, nil on failure; freed with FreeTLSSession (a
// socket holding it in its SSL field frees it when it closes).
TTLSSession NewTLSSession(TSSLContext Context);
// With peer verification on in the session's context, the peer's certificate
// must also match Host (a name, or an IP address text). True when nothing was
// to be set or it was set.
bool TLSSetVerifyHost(TTLSSession Session, const std::string& Host);
// Client handshake: above 0 on success, 0 on failure.
int32_t TLSConnect(TTLSSession Session);
// Server handshake: above 0 on success, 0 on failure.
int32_t TLSAccept(TTLSSession Session);
// Bytes moved; 0 on any failure (never negative).
int32_t TLSWrite(TTLSSession Session, const void* Buf, int32_t Len);
int32_t TLSRead(TTLSSession Session, void* Buf, int32_t Len);
// One read that never waits for the socket: bytes moved (above 0); or 0 with
// Retry True when the library needs more input from the peer first (a record
// not yet complete, or one that carried no data); or 0 with Retry False when
// the peer closed the session or it failed.
int32_t TLSReadAvailable(TTLSSession Session, void* Buf, int32_t Len, bool& Retry);
// Decrypted bytes the library holds for reading.
int32_t TLSPending(TTLSSession Session);
// True when the library holds decrypted bytes, or received bytes it has not
// yet decrypted (read-ahead), or the session's socket becomes readable within
// Milliseconds.
bool TLSWaitReadable(TTLSSession Session, uint32_t Milliseconds);
// Shuts the session down and frees it; nil is ignored.
void FreeTLSSession(TTLSSession Session);

// The temporary RSA key for a key length: one cached key each for 512, 1024
// and 2048 bits and one for every other length, generated on first demand.
// The cache owns the keys; nil when one cannot be generated. (OpenSSL 3 has no
// export ciphers and never asks for one during a handshake.)
EVP_PKEY* TmpRSACallback(TTLSSession Session, int32_t IsExport, int32_t KeyLength);

// The library lock slots: count of locks (CRYPTO_num_locks() + 1 after
// initialisation, 0 before), the locking callback (bit 0 of Mode set = enter
// lock Index, else leave it) and the thread id callback.
int32_t TLSLockCount();
void TLSLockingCallback(int32_t Mode, int32_t Index, const char* File, int32_t Line);
unsigned long TLSThreadIdCallback();

// Unit unload: frees the locks and the temporary keys; TLSInitialized := False.
void DoneSSLUseUnit();

}  // namespace qz
