/*
 * Decides whether a message may get an automatic answer, and checks or cleans text for one. The
 * connection overload reads two headers and hands them with the envelope sender to the string
 * overload, which refuses at the first failing test. The other functions work on their argument
 * alone; SendAutoReply applies the message test first, then the one for the reply address.
 */
#include "server/core/AutoReplyUnit.h"

#include "base/AddressCheckUnit.h"
#include "base/StringUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// The keyword of a header value: up to a blank, "(" or ";", lower-cased.
std::string Keyword(const std::string& Value) {
  std::string Word;
  size_t I = 0;
  while (I < Value.size() && (Value[I] == ' ' || Value[I] == '\t' || Value[I] == '\r' || Value[I] == '\n')) ++I;
  for (; I < Value.size(); ++I) {
    const char C = Value[I];
    if (C == ' ' || C == '\t' || C == '(' || C == ';' || C == '\r' || C == '\n') break;
    Word += static_cast<char>(C >= 'A' && C <= 'Z' ? C + 32 : C);
  }
  return Word;
}

}  // namespace

bool IsAutoReplyAllowed(const std::string& EnvelopeSender, const std::string& AutoSubmitted,
                        const std::string& Precedence) {
  std::string Sender = Trim(EnvelopeSender);
  // "<>" has size 2 and leaves an empty string, so the next line refuses it.
  if (Sender.size() >= 2 && Sender.front() == '<' && Sender.back() == '>') Sender = Trim(Sender.substr(1, Sender.size() - 2));
  if (Sender.empty()) return false;
  const std::string Auto = Keyword(AutoSubmitted);
  // "No; x=1" yields "no" and passes, "auto-replied" is refused; a missing header yields an empty
  // word and passes.
  if (!Auto.empty() && Auto != "no") return false;
  const std::string Kind = Keyword(Precedence);
  return Kind != "bulk" && Kind != "junk" && Kind != "list";
}

bool IsAutoReplyAllowed(const TSMTPConnection& Conn) {
  std::string AutoSubmitted, Precedence;
  GetHeaderOrEnvelope(Conn, "Auto-Submitted: ", AutoSubmitted);
  GetHeaderOrEnvelope(Conn, "Precedence: ", Precedence);
  return IsAutoReplyAllowed(Conn.MailFrom, AutoSubmitted, Precedence);
}

std::string SingleLineValue(std::string Text) {
  for (char& C : Text)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return Text;
}

std::string NoVariables(std::string Text) {
  // The search resumes at the second "%", so "%%%" ends as "% % %".
  for (size_t I = Text.find("%%"); I != std::string::npos; I = Text.find("%%", I + 2)) Text.insert(I + 1, " ");
  return Text;
}

bool IsReplyAddressAcceptable(const std::string& Address) {
  if (Address.empty() || Address.size() > 255) return false;
  TShortString Reply;
  if (!CheckAddressSyntax(Address, Reply, false)) return false;
  std::string Bare = Trim(Address);
  if (Bare.size() >= 2 && Bare.front() == '<' && Bare.back() == '>') Bare = Bare.substr(1, Bare.size() - 2);
  size_t At = 0;
  for (const char C : Bare) {
    // Unsigned, so that bytes from 128 up do not turn negative and fail the test for control
    // characters.
    const auto B = static_cast<unsigned char>(C);
    if (B < 32 || B == 127 || C == ' ' || C == ';' || C == ',' || C == '"' || C == '<' || C == '>')
      return false;
    if (C == '@') ++At;
  }
  // The count comes first: it is 0 for an empty Bare, on which front() and back() must not be
  // called.
  return At == 1 && Bare.front() != '@' && Bare.back() != '@';
}

}  // namespace qz
