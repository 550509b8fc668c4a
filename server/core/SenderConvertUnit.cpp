/*
 * Gives a message sender a new domain, in the envelope and in the From header, by rules reread
 * from disk on each call. ConvertSenderDomain looks up the envelope sender's domain, rewrites the
 * envelope, then has ReplaceAddressDomain edit the header text, which it stores only when an
 * address changed.
 */
#include "server/core/SenderConvertUnit.h"

#include <string>

#include "base/AddressCheckUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// The characters a domain of an address is made of (also a literal's).
bool IsDomainChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' || C == '-' ||
         C == '_' || C == '[' || C == ']' || C == ':';
}

}  // namespace

bool ReplaceAddressDomain(std::string& Value, const std::string& OldDomain, const std::string& NewDomain) {
  if (OldDomain.empty()) return false;
  const std::string Old = platform::LowerCase(OldDomain);
  bool InQuote = false;
  int Comment = 0;
  for (size_t I = 0; I < Value.size(); ++I) {
    const char C = Value[I];
    // A backslash hides the next character, so an escaped quote or bracket does not end the string
    // or comment it stands in.
    if (C == '\\' && (InQuote || Comment > 0)) {
      ++I;
      continue;
    }
    if (InQuote) {
      if (C == '"') InQuote = false;
      continue;
    }
    if (C == '(') ++Comment;
    else if (C == ')' && Comment > 0) --Comment;
    else if (Comment == 0 && C == '"') InQuote = true;
    else if (Comment == 0 && C == '@') {
      size_t End = I + 1;
      while (End < Value.size() && IsDomainChar(Value[End])) ++End;
      if (platform::LowerCase(Value.substr(I + 1, End - I - 1)) == Old) {
        Value.replace(I + 1, End - I - 1, NewDomain);
        return true;
      }
      // Back to the last domain character, so that the loop's own step lands on End and a quote or
      // bracket there is still seen.
      I = End - 1;
    }
  }
  return false;
}

void ConvertSenderDomain(TSMTPConnection& Conn) {
  std::string Text;
  try {
    const std::string Name = ConfigPath + "headerconvert.dat";
    Text = LoadFileText(Name, false, false);
  } catch (...) {
    return;
  }
  TShortString Alias, Domain;
  SplitAddress(Conn.MailFrom, Alias, Domain, false);
  if (Domain.empty()) return;
  // The "=" belongs to the prefix, so "a.com" does not match a line for "a.com.x".
  const std::string Prefix = platform::LowerCase(Domain) + "=";
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(StripComments(Trim(Text.substr(Start, End - Start))));
    Start = End + 1;
    if (Line.find('=') == std::string::npos || platform::LowerCase(Line).rfind(Prefix, 0) != 0) continue;
    const std::string NewDomain = Trim(Line.substr(Line.find('=') + 1));
    // Without an alias the envelope stays as it is, but the From header is still converted.
    if (!Alias.empty()) Conn.MailFrom = "<" + platform::LowerCase(Alias) + "@" + NewDomain + ">";
    std::string Value = GetHeaderValue(Conn.FileName, "From: ", 0, "", "");
    if (ReplaceAddressDomain(Value, Domain, NewDomain)) SetMessageHeader(Conn.FileName, "From: ", Value, true);
    return;
  }
}

}  // namespace qz
