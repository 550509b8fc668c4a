// Binding of the TLS library. OpenSSL 3 (libssl and libcrypto) is linked, so
// every entry point the TLS sessions and the S/MIME code use is always there;
// LoadOpenSSL initialises the library once (error strings, every cipher and
// digest) and later calls answer True at once. A failed initialisation leaves
// LoadOpenSSL False, and every TLS use then fails cleanly (no context is
// made). The library folder is kept for callers that set it; a linked library
// is not loaded from a folder.
#pragma once

#include <string>

#include <openssl/bio.h>

namespace qz {

// Folder the add-in's start-up names for the TLS libraries; cleared at unload.
extern std::string SSLLibraryFolder;
// Whether the last initialisation found everything it needs.
extern bool SSLEntriesOK;

// True when the library is initialised and usable.
bool LoadOpenSSL();
// Marks the library as released; the next LoadOpenSSL initialises it again.
void FreeOpenSSL();
// The library's reset of a BIO (BIO_ctrl with BIO_CTRL_RESET).
void BIOReset(BIO* Bio);

// Unit unload: FreeOpenSSL and clear SSLLibraryFolder.
void DoneSSLUnit();

// Test switch: while set, the library counts as missing (LoadOpenSSL False).
void SetOpenSSLMissing(bool Missing);

}  // namespace qz
