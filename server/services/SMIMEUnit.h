// S/MIME encryption of a message file for the holders of given certificates
// (PKCS #7 enveloped data, triple DES in CBC mode, through the linked
// OpenSSL after LoadOpenSSL).
//
// The output is the caller's header lines (kept readable in front), then the
// S/MIME form of the encrypted message; every line of it ends in CR LF. The
// input is taken in text form: its line ends become CR LF.
#pragma once

#include <string>
#include <vector>

namespace qz {

// Writes OutFile as InFile encrypted for every certificate (PEM) of
// CertFiles, with Headers (lines each ended by CR LF) unchanged in front.
// True only when every certificate was read, the encryption succeeded and
// OutFile was written whole, flushed and renamed into place; on False no
// OutFile is made (an existing one stays as it was).
bool SMIMEEncryptFile(const std::string& InFile, const std::string& OutFile, const std::vector<std::string>& CertFiles,
                      const std::string& Headers);

}  // namespace qz
