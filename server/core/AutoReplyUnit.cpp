#include "server/core/AutoReplyUnit.h"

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
  if (Sender.size() >= 2 && Sender.front() == '<' && Sender.back() == '>') Sender = Trim(Sender.substr(1, Sender.size() - 2));
  if (Sender.empty()) return false;
  const std::string Auto = Keyword(AutoSubmitted);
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

}  // namespace qz
