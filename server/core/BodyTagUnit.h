// Body tags: a header text put at the top and a footer text at the bottom of
// the text parts of a message, and the per-domain "tags.dat" that decides
// when the server adds them.
//
// A tag list is a ";"-list of one or two file names; the item whose
// lower-case name holds ".htm" is the HTML file, the other the text file;
// relative names lie below the configuration folder. AddBodyTags copies the
// message through a walk of its parts: a single text or HTML message gets
// the tags around its body; in a multipart/mixed only the first text or HTML
// part without a name does, in a multipart/alternative every alternative
// does (each with its own kind of file, an HTML part without an HTML file
// gets the text file inside "<HTML><BODY><PRE>" lines); named parts and
// enclosed messages stay as they were, and nothing after an enclosed message
// is tagged. Multiparts are entered at most MaxTagNesting levels deep;
// deeper ones are copied unchanged (logged). A base64 text part is decoded,
// tagged and encoded again; in quoted-printable parts the tag lines are
// encoded line by line. Tag lines are expanded by the message variables when
// a message is given, with CR, LF and NUL of the result made blanks, then
// converted from UTF-8 to the part's charset.
//
// Nothing here raises; the message file is never changed in place.
#pragma once

#include <cstdint>
#include <string>

#include "base/StringUnit.h"

namespace qz {

struct TSMTPConnection;

// The deepest nesting of multiparts the tag walk enters.
constexpr int32_t MaxTagNesting = 64;

// FileName := the full path of the HTML (IsHtml) or text file of Spec; ''
// when Spec names none of that kind.
void SelectTagFile(bool IsHtml, const TShortString& Spec, TShortString& FileName);
// Whether SelectTagFile finds a name of that kind.
bool HasTagFile(bool IsHtml, const TShortString& Spec);
// Writes a copy of FileName with the tags of HeaderSpec and FooterSpec into
// a new ".tmp" file of the delivery's temporary folder (DeliveryTempFolder)
// and sets NewFile to it; with DeleteOld the old file then goes (mailbox
// size accounted). NewFile =
// FileName and nothing changed when both tag lists are empty, the
// message cannot be read or the copy cannot be created or written whole.
// Conn (may be nil) gives the message variables of the tag lines.
void AddBodyTags(const TShortString& FileName, const TShortString& HeaderSpec, const TShortString& FooterSpec,
                 TSMTPConnection* Conn, bool DeleteOld, TShortString& NewFile);
// Applies the "tags.dat" of Sender's domain (its folder below the
// configuration folder when the domain is a safe folder name and the file is
// there, else the configuration folder's own) to FileName: lines 1 and 2 the
// header and footer tag lists, line 5 the direction flags (0 always;
// 1 local to local, 2 local to remote, 4 remote to local, 8 remote to remote
// recipients, all of Conn's recipients local counting as local). NewFile as
// AddBodyTags leaves it (FileName when nothing was done); the old file goes
// when tagged. Recipients is not read.
void ApplyTagsFile(const TShortString& Recipients, const TShortString& Sender, const TShortString& FileName,
                   TSMTPConnection& Conn, TShortString& NewFile);

}  // namespace qz
