// IMAP folder names: the modified UTF-7 of mailbox names (RFC 3501, section
// 5.1.3), in which folder names are kept on disk and shared with the
// server's IMAP service; the mapping of "INBOX" and of the spam folder; the
// names of message files and the folder change stamp.
//
// A mailbox folder holds its messages as files ending in ".imap" (stored) or
// ".tmp" (being written); the file time of its flagsext.dat records the
// folder's last change. The spam folder is the sub-folder "~spam", shown to
// clients as SpamFolderName.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

// Name := Text decoded. Every "&" ... "-" run is replaced: "&-" by "&", any
// other run by its Base64 payload ("," standing for "/", decoded by the base
// library's tolerant decoder, so characters outside the alphabet are
// skipped) read as UTF-16 high byte first; a run whose payload has an odd
// number of bytes gives nothing. An "&" without a closing "-" ends the
// decoding: it and the rest of the text are kept as they are. Characters
// outside runs are taken from the system code page.
void IMAPUTF7ToWide(const std::string& Text, std::u16string& Name);
inline std::u16string IMAPUTF7ToWide(const std::string& Text) {
  std::u16string r;
  IMAPUTF7ToWide(Text, r);
  return r;
}

// Text := Name encoded. Characters below 128 are copied (controls too), "&"
// becomes "&-"; each run of characters of 128 and above becomes "&", the
// Base64 of their UTF-16 bytes (high byte first, "," for "/", no "="
// padding) and "-". Surrogates are encoded as the 16-bit units they are.
void WideToIMAPUTF7(const std::u16string& Name, std::string& Text);
inline std::string WideToIMAPUTF7(const std::u16string& Name) {
  std::string r;
  WideToIMAPUTF7(Name, r);
  return r;
}

// The name clients see for the spam folder "~spam"; "Spam" unless the server
// sets another. Set at start-up, before any thread reads it.
extern TShortString SpamFolderName;

// Text with every "/" replaced by "\".
std::string NormalizeSlashes(const std::string& Text);

// Name mapped in place: "inbox" in any case becomes "INBOX" (UpperInbox) or
// "inbox"; a name beginning with "inbox" in any case followed by "*" or
// Separator gets that form for its first five characters. With MapSpam a
// name equal to SpamFolderName (ignoring case) becomes "~spam".
void MapIMAPFolderName(TShortString& Name, bool MapSpam, char Separator, bool UpperInbox);

// Stamps Folder's flagsext.dat with the current time; a missing one is
// created empty, an existing one keeps its contents. Nothing (logged) for an
// empty Folder.
void TouchFolderChange(const TShortString& Folder);

// The longest file name MakeMessageFileName gives (a short string's length).
inline constexpr size_t MaxMessageFileNameLength = 255;

// Name := Base itself (KeepName) or a new unique name in the folder Base
// (GetUniqueFileName: Base + 18 characters), then "-" and Number when Number
// is not 0, then ".tmp" (Temporary) or ".imap". The unique name is checked
// against the files already there with its final ending. '' (logged) when
// Base is empty or the name would be longer than MaxMessageFileNameLength:
// a longer name is never cut, so no stored message is overwritten.
void MakeMessageFileName(const TShortString& Base, bool KeepName, int32_t Number, TShortString& Name, bool Temporary);
// Name := a new unique name in the folder Base followed by Ending (a flags
// suffix and ".tmp" or ".imap"), refused as MakeMessageFileName refuses.
// When the second's names are all taken (GetUniqueFileName hands out a
// taken one after a full round), waits for the next second (platform Sleep)
// and draws again, at most 3 rounds; then '' (logged). MakeMessageFileName
// draws its new names here.
void MakeMessageFileNameEnding(const TShortString& Base, const std::string& Ending, TShortString& Name);

// The extension of a message file while it is written, before it is
// published under its name: counted by no reader and no mailbox total.
inline constexpr char MessageWorkExtension[] = ".part";
// The name the calling thread writes the message file Name under before it
// is published: Name, "." and the thread's id, then MessageWorkExtension.
// No other thread, of this process or another, writes under it.
std::string MessageWorkFileName(const std::string& Name);

}  // namespace qz
