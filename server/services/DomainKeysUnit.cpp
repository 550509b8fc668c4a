/*
 * Signs an outgoing message file with its sender domain's key and puts the signed file in place of
 * the original. SignWithDomainKey takes the domain from the message's headers, turns away mail
 * whose domain or envelope does not qualify, and loads the key from the domain's folder.
 * CopyWithoutSelector then writes a stripped working copy for DKIMSign to read. The original is
 * deleted only once DKIMSign has named a signed file, so an earlier failure leaves it in place.
 */
#include "server/services/DomainKeysUnit.h"

#include <fcntl.h>
#include <cerrno>
#include <cctype>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/antispam/DomainKeys.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

constexpr const char* kKeyFile = "domainkey.dat";

void LogNotSigned(const std::string& FileName, const std::string& Why) {
  WriteLog(0, 0, "SYSTEM", "DKIM: " + FileName + " not signed: " + Why, 1);
}

bool StartsWithNoCase(const std::string& Line, const std::string& Prefix) {
  if (Line.size() < Prefix.size()) return false;
  for (size_t I = 0; I < Prefix.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(Line[I])) != std::tolower(static_cast<unsigned char>(Prefix[I])))
      return false;
  return true;
}

// Whether the envelope of Conn is this server's own (see the header).
bool IsOwnEnvelope(const TSMTPConnection& Conn, std::string& Why) {
  // A socket or a recorded peer address marks the message as received over a session; with
  // neither, only the envelope sender is tested.
  const bool FromSession = Conn.Socket != nullptr || !Conn.RemoteIP.empty();
  if (FromSession && !Conn.Authenticated && !Conn.Trusted) {
    Why = "received from an unauthenticated session";
    return false;
  }
  const std::string MailFrom = ExtractLongAddress(Conn.MailFrom, true, false, false);
  // An empty envelope sender: a server notice, or an authenticated or
  // trusted session's (checked above).
  if (MailFrom.empty()) return true;
  if (!IsLocalDomain(MailFrom)) {
    Why = "the envelope sender " + MailFrom + " is not local";
    return false;
  }
  return true;
}

// Copies FileName to a new file beside it without the "DKIM-Signature:"
// headers whose selector is Selector; Copy := its name. False (no file
// left) when it cannot be made.
bool CopyWithoutSelector(const std::string& FileName, const std::string& Selector, std::string& Copy) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::stringstream Buffer;
  Buffer << In.rdbuf();
  const std::string Text = Buffer.str();
  std::string Out;
  Out.reserve(Text.size());
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    End = End == std::string::npos ? Text.size() : End + 1;
    const std::string Line = Text.substr(Pos, End - Pos);
    if (Line == "\r\n" || Line == "\n") break;
    size_t FieldEnd = End;  // the field with its continuation lines
    while (FieldEnd < Text.size() && (Text[FieldEnd] == ' ' || Text[FieldEnd] == '\t')) {
      const size_t Next = Text.find('\n', FieldEnd);
      FieldEnd = Next == std::string::npos ? Text.size() : Next + 1;
    }
    const std::string Field = Text.substr(Pos, FieldEnd - Pos);
    bool Drop = false;
    if (StartsWithNoCase(Field, "DKIM-Signature:")) {
      // Line breaks are taken out so that a folded signature reads as one tag list; 15 is the
      // length of the header name with its colon.
      std::string Tags;
      for (char C : Field.substr(15))
        if (C != '\r' && C != '\n') Tags += C;
      Drop = DKIMTagValue(Tags, "s") == Selector;
    }
    if (!Drop) Out += Field;
    Pos = FieldEnd;
  }
  // Pos is at the blank line that ends the headers, so separator and body are copied byte for
  // byte. Without a blank line Pos equals the text's size and nothing is added.
  Out.append(Text, Pos, std::string::npos);
  // O_EXCL makes open fail on an existing name, so no file is overwritten and the next number is
  // tried, from .dk0 up to .dk999. An error other than EEXIST ends the search.
  for (int N = 0; N < 1000; ++N) {
    Copy = FileName + ".dk" + std::to_string(N);
    const int Fd = ::open(Copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    size_t Done = 0;
    // write may take fewer bytes than asked, so Done marks where the next call goes on; a call
    // interrupted by a signal is repeated.
    while (Done < Out.size()) {
      const ssize_t Put = ::write(Fd, Out.data() + Done, Out.size() - Done);
      if (Put < 0 && errno == EINTR) continue;
      if (Put <= 0) break;
      Done += static_cast<size_t>(Put);
    }
    const bool Ok = Done == Out.size() && ::close(Fd) == 0;
    if (!Ok) ::unlink(Copy.c_str());
    return Ok;
  }
  return false;
}

}  // namespace

bool LoadDomainKey(const std::string& FileName, TDomainKey& Key) {
  Key = TDomainKey();
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::string Lines[5];
  for (std::string& Line : Lines) {
    if (!std::getline(In, Line)) break;
    // getline leaves the CR of a CRLF file on the line, where it would become part of the
    // selector, domain or private key.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  }
  Key.Enabled = static_cast<uint8_t>(TextToNum(Trim(Lines[0])));
  Key.Selector = Lines[1].substr(0, 255);
  Key.SigningDomain = Lines[2].substr(0, 255);
  Key.Canonicalization = static_cast<uint8_t>(TextToNum(Trim(Lines[3])));
  Key.PrivateKey = Lines[4];
  return true;
}

bool SignWithDomainKey(TShortString& FileName, const TSMTPConnection& Conn) {
  std::string Sender = GetFileHeader(FileName, "Sender: ");
  if (Sender.empty()) Sender = GetFileHeader(FileName, "From: ");
  if (Sender.empty()) return false;
  const std::string Domain = AddressDomain(ExtractLongAddress(Sender, true, false, false));
  // A domain that is not local ends here without a log line; only mail naming a local domain
  // reaches the logged envelope check.
  if (Domain.empty() || !IsLocalDomain(Domain)) return false;
  std::string Why;
  if (!IsOwnEnvelope(Conn, Why)) {
    LogNotSigned(FileName, Why);
    return false;
  }
  // Domain comes from a message header and becomes part of a path below, so it has to pass as a
  // folder name first.
  if (!IsDomainFolderName(Domain)) return false;
  TDomainKey Key;
  if (!LoadDomainKey(ConfigPath + Domain + "/" + kKeyFile, Key) || Key.Enabled == 0) return false;
  const std::string SigningDomain = Key.SigningDomain.empty() ? Domain : std::string(Key.SigningDomain);
  std::string Copy;
  if (!CopyWithoutSelector(FileName, Key.Selector, Copy)) {
    LogNotSigned(FileName, "no working copy");
    return false;
  }
  std::string Signed;
  DKIMSign(Copy, Key.Selector, SigningDomain, Key.PrivateKey, 0, Key.Canonicalization, -1, "", true, Signed);
  // The working copy goes whether or not signing worked; an empty Signed is the sign of failure.
  DeleteFileU(Copy, false);
  if (Signed.empty()) return false;
  DeleteFileU(FileName, false);
  FileName = Signed;
  return true;
}

}  // namespace qz
