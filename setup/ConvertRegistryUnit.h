// Moves the keys that older versions of the mail server ("\Software\Tulvo")
// and of its web mail ("\Software\NWEBMAIL") wrote in HKEY_LOCAL_MACHINE
// into the maker's common key "\Software\Norvane":
//   \Software\Tulvo    -> \Software\Norvane\Tulvo Mail Server
//   \Software\NWEBMAIL -> \Software\Norvane\Norvane Web Mail
// Both carry the strings InstallDir, Version, Name, Email, Country and
// Company (a missing one arrives as ""); the server key also the binaries
// DNSQuery, Settings, SMTPTest and TULVONotify (arriving as "Notify"), each
// only when present with at least one byte, of any size.
//
// The server key moves only while "\Software\Norvane" does not exist yet;
// the web-mail key moves whenever it is there. An old key is read whole
// before anything is written: a string value of another type, or one of the
// binaries not of binary type, leaves that key where it is and writes
// nothing for it; the other key is still moved. An old key is deleted only
// after all its values were written.
#pragma once

namespace qz {

// Runs the migration on HKEY_LOCAL_MACHINE; with DeleteOld the old keys are
// deleted once moved (a failure to delete is ignored). Never raises; a key
// that cannot be read or written stays as it was.
void ConvertRegistry(bool DeleteOld);

}  // namespace qz
