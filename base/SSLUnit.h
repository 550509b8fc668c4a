// Binding of the TLS library. OpenSSL 3 (libssl and libcrypto) is linked, so
// the TLS sessions and the S/MIME code call it directly; LoadOpenSSL still
// binds the two libraries by the names the system knows them by
// ("libssl32.dll" for TLS, "libeay32.dll" for crypto, mapped to the linked
// shared objects), checks the entry points the system uses, and initialises
// the library once (error strings, every cipher and digest). Later calls
// answer True at once. When a library or an entry point is missing (a test
// can mark a library missing), LoadOpenSSL is False and every TLS use fails
// cleanly: no context is made. The library folder is kept for the callers
// that set it; the linked libraries are not loaded from a folder.
#pragma once

#include <string>

#include <openssl/bio.h>

namespace qz {

// Folder the add-in's start-up names for the TLS libraries; cleared at unload.
extern std::string SSLLibraryFolder;
// Whether every required entry point was found by the last load attempt.
extern bool SSLEntriesOK;

// True when both libraries are bound, every required entry point was found
// and the library is initialised. A failed attempt keeps what it could bind;
// the next call tries again.
bool LoadOpenSSL();
// Releases both libraries (when bound).
void FreeOpenSSL();
// The library's reset of a BIO (BIO_ctrl with BIO_CTRL_RESET).
void BIOReset(BIO* Bio);

// Unit unload: FreeOpenSSL and clear SSLLibraryFolder.
void DoneSSLUnit();

}  // namespace qz
