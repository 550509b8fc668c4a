/*
 * Writes the header lines and the sender address of mail the server makes itself.
 * WriteMessageHeaders appends finished lines to the caller's string, turning line breaks in each
 * address or subject into blanks before it is encoded, and takes an id from NewMessageId unless
 * told not to. The id counter is the one piece of state the calls share.
 */
#include "server/core/MessageHeaderUnit.h"

#include <atomic>
#include <cstdint>

#include "base/DateUnit.h"
#include "base/GlobalLockUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// Raised under global lock 0; atomic as well, so it stays sound before the
// locks exist (tools and tests that never start the server).
std::atomic<uint64_t> MessageIdCounter{0};

// One header line's value: line breaks and NUL made blanks.
std::string SingleLine(std::string Text) {
  for (char& C : Text)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return Text;
}

}  // namespace

std::string NewMessageId() {
  uint64_t Number;
  {
    // The guard covers the raise alone; the text is built from the local copy after the lock is
    // released.
    TGlobalLockGuard Guard(lkGeneral);
    Number = ++MessageIdCounter;
  }
  const int32_t FileDate = platform::DateTimeToFileDate(platform::Now());
  return "<" + std::to_string(FileDate) + "." + std::to_string(Number) + "@" + ServerConfig.HostName + ">";
}

void WriteMessageHeaders(std::string& Out, const TShortString& From, const TShortString& To,
                         const TShortString& Subject, TCustomWinSocket* Socket, bool NoSubject, bool NoMessageId,
                         bool AddContentType, std::optional<platform::TDateTime> Date) {
  // Cleaned once because the recipient goes into both the trace header and the "To: " line.
  const std::string CleanTo = SingleLine(To);
  std::string Trace;
  BuildReceivedHeader(Socket, "", CleanTo, nullptr, Trace);
  Out += Trace;
  Out += "Date: " + (Date ? DateTimeToRFC822(false, *Date) : RFC822DateNow(false, false)) + "\r\n";
  Out += "From: " + EncodeAddressList(SingleLine(From)) + "\r\n";
  Out += "To: " + EncodeAddressList(CleanTo) + "\r\n";
  if (!NoSubject) Out += "Subject: " + EncodeHeaderText(SingleLine(Subject)) + "\r\n";
  if (!NoMessageId) Out += "Message-Id: " + NewMessageId() + "\r\n";
  if (AddContentType) {
    Out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    Out += "Content-Transfer-Encoding: 8bit\r\n";
  }
}

// The cuts add up, since each one measures all the text so far. With the title "Postmaster" the
// text before the name is 12 characters, "<" included, which leaves 52 of the 64 for the name; the
// "@" comes after that cut.
std::string PostmasterAddress(TPostmasterCut Cut) {
  const bool Stored = Cut == TPostmasterCut::Stored;
  const auto Within = [Stored](const std::string& Text, size_t Max) {
    return Stored && Text.size() > Max ? Text.substr(0, Max) : Text;
  };
  TShortString Domain;
  GetDomainByIndex(0, Domain);
  std::string From = Within(ServerConfig.PostmasterTitle + " ", 32) + "<";
  From = Within(From + ServerConfig.PostmasterName, 64) + "@";
  return Within(From + Domain + ">", 255);
}

}  // namespace qz
