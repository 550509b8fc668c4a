/*
 * Decides whether a message is exempt from a processing step by testing its peer address, sender
 * and recipients against the lines of a list file. The addresses are brought to lower-case form
 * once per file, then the lines are tried in order and the first match ends the search with False.
 * An include runs the same test recursively on another file, with the chain of files already open
 * passed along as text, so loops and deep nesting stop. Whatever cannot be read or resolved
 * matches nothing, so the message stays subject to the step.
 */
#include "server/core/BypassListUnit.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/AddressCheckUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServerServicesUnit.h"
#include "base/SocketsUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DomainUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

namespace {

// Include chains stop at this many files.
constexpr size_t kMaxIncludeDepth = 16;
// Recipient addresses and domains are compared at most this long.
constexpr size_t kMaxRecipientText = 127;

struct TRecipientText {
  std::string Address;  // alias@domain
  std::string Domain;
};

bool IsFile(const std::string& Name) {
  // The error_code form keeps an inaccessible path from raising; it simply counts as no file.
  std::error_code Ec;
  return !Name.empty() && std::filesystem::is_regular_file(Name, Ec);
}

// The absolute, lexically normal, lower-case form of Name, as the include
// chain records it.
std::string ChainName(const std::string& Name) {
  std::error_code Ec;
  std::filesystem::path P = std::filesystem::absolute(Name, Ec);
  if (Ec) P = Name;
  return platform::LowerCase(P.lexically_normal().string());
}

// Whether Name is a whole item of the ";"-list Visited.
bool InChain(const std::string& Visited, const std::string& Name) {
  size_t Start = 0;
  while (Start <= Visited.size()) {
    size_t End = Visited.find(';', Start);
    if (End == std::string::npos) End = Visited.size();
    if (Visited.compare(Start, End - Start, Name) == 0) return true;
    Start = End + 1;
  }
  return false;
}

size_t ChainLength(const std::string& Visited) {
  size_t Count = 0;
  // NotBypassed puts a ";" before each file name it adds, so the number of semicolons is the
  // number of files above the current one.
  for (char C : Visited)
    if (C == ';') ++Count;
  return Count;
}

// Adds the recipient Item (its bare address, lower-cased; without "@" in the
// primary domain). An empty item is no recipient: it would otherwise stand
// for the primary domain and match its lines for every message.
void AddRecipient(const std::string& Item, std::vector<TRecipientText>& Recipients) {
  const std::string Bare = platform::LowerCase(ExtractLongAddress(Item, true, false, false));
  if (Bare.empty()) return;
  TShortString Alias, Domain;
  SplitAddress(ShortStr(Bare), Alias, Domain, false);
  TRecipientText R;
  // Address and domain are cut separately, so a long alias never shortens the domain that domain
  // patterns are compared with.
  R.Address = (Alias + "@" + Domain).substr(0, kMaxRecipientText);
  R.Domain = Domain.substr(0, kMaxRecipientText);
  Recipients.push_back(R);
}

// Lines of the file, each with comments removed, trimmed; the case is kept
// (the caller lower-cases what it compares). False when it cannot be read.
bool ReadListLines(const std::string& FileName, std::vector<std::string>& Lines) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return false;
  std::string Line;
  while (std::getline(In, Line)) {
    // The stream is binary, so the CR of a CRLF line end is still there.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Line = Trim(StripComments(Line));
    if (!Line.empty()) Lines.push_back(Line);
  }
  return true;
}

}  // namespace

void GetListItem(const std::string& List, int32_t Index, std::string& Item) { Item = GetToken(List, Index, ';'); }

bool NotBypassed(TSMTPConnection& Conn, const TShortString& FileName, const TShortString& Recipient,
                 const std::string& Visited) {
  if (!IsFile(FileName)) return true;

  std::vector<TRecipientText> Recipients;
  // A given recipient replaces the message's own list, which lets a caller ask about one recipient
  // of many.
  if (!Recipient.empty()) {
    AddRecipient(Recipient, Recipients);
  } else {
    std::string Item;
    for (int32_t I = 0; I < Conn.RecipientCount; ++I) {
      GetListItem(Conn.Recipients, I, Item);
      AddRecipient(Item, Recipients);
    }
    // PendingRecipient is tested beside the stored recipients; AddRecipient drops it when it is
    // empty.
    AddRecipient(Conn.PendingRecipient, Recipients);
  }

  const std::string Sender = platform::LowerCase(ExtractAddress(Conn.MailFrom, true, false, false));
  TShortString SenderAlias, SenderDomain;
  SplitAddress(Sender, SenderAlias, SenderDomain, true);

  // The local companion: mail within one local domain.
  if (IsFile(FileName + ".local.dat") && !SenderAlias.empty()) {
    // Only one recipient is compared here: the given one, or else the pending one. A null sender
    // has no alias and does not get this far.
    const std::string Last = platform::LowerCase(ExtractAddress(Recipient.empty() ? Conn.PendingRecipient : Recipient, true,
                                                      false, false));
    TShortString Alias, Domain;
    SplitAddress(Last, Alias, Domain, false);
    if (!Alias.empty() && Domain == SenderDomain && IsLocalDomain(Domain)) return false;
  }

  std::vector<std::string> Lines;
  if (!ReadListLines(FileName, Lines)) return true;

  TShortString IP;
  GetRemoteIP(Conn, IP);
  // Recorded in the normalised form, so that the same file reached by another spelling of its path
  // is recognised.
  const std::string ThisFile = ChainName(FileName);

  for (const std::string& Written : Lines) {
    std::string Line = platform::LowerCase(Written);
    // Include names keep the case they are written in.
    std::string Original = Written;
    bool TestSender = true, TestRecipients = true;

    if (Line.size() >= 2 && Line[1] == ':') {
      const char Prefix = Line[0];
      // Both copies lose the same characters here and at the "@" below, which keeps Original
      // usable as the include name in its written case.
      Line.erase(0, 2);
      Original.erase(0, 2);
      // A prefix switches the address tests off, and only "s:" and "r:" turn one back on. With
      // both off, what is left of the line is tested as an IP list further down.
      TestSender = TestRecipients = false;
      switch (Prefix) {
        case 's':
          TestSender = true;
          break;
        case 'r':
          TestRecipients = true;
          break;
        case 'a': {
          std::string Address;
          ServerServicesUnit::ResolveHostAddress(ShortStr(Trim(Line)), Address);
          // The host name is replaced by its address, and the common IP test below does the
          // comparison.
          Line = Address;
          break;
        }
        case 'f':
          // Rewritten into the braces form so that one block handles both ways of writing an
          // include.
          Line = "{" + Line + "}";
          Original = "{" + Original + "}";
          break;
        case 'l':
          if (IsLocalDomain(SenderDomain)) return false;
          break;
        case 't':
          if (Conn.Trusted || Conn.Authenticated) return false;
          break;
        case 'w':
          // A False from CheckDNSBLZone is what counts as listed, and so as a match.
          if (!CoreServicesUnit::CheckDNSBLZone(IP, ShortStr(Trim(Line)))) return false;
          break;
        default:
          break;
      }
    } else if (IsIPPattern(Line)) {
      TestSender = TestRecipients = false;
    }

    // "@a.test" becomes "a.test", which holds no "@" and is therefore matched against domains
    // instead of full addresses.
    if (!Line.empty() && Line[0] == '@') {
      Line.erase(0, 1);
      Original.erase(0, 1);
    }

    if (Line.size() >= 2 && Line.front() == '{' && Line.back() == '}') {
      const std::string Name = Trim(Original.substr(1, Original.size() - 2));
      if (Name.empty()) continue;
      TShortString Path;
      ResolveConfigPath(ShortStr(Name), "", false, Path);
      const std::string Chained = ChainName(Path);
      // A file that includes itself, is already in the chain, lies too deep or does not exist is
      // passed over, and the remaining lines are still tried.
      if (Chained != ThisFile && !InChain(Visited, Chained) && ChainLength(Visited) < kMaxIncludeDepth &&
          IsFile(Path)) {
        // Only a match is passed up; an include without one lets this file go on with its next
        // line.
        if (!NotBypassed(Conn, Path, Recipient, Visited + ";" + ThisFile)) return false;
      }
      continue;
    }

    if (!TestSender && !TestRecipients) {
      // The test for an empty line matters for "l:" and "t:", which leave nothing behind when
      // their condition did not hold.
      if (!IP.empty() && !Line.empty() && IPInList(IP, ShortStr(Line), "")) return false;
      continue;
    }

    const bool IsAddress = Line.find('@') != std::string::npos;
    if (TestRecipients)
      for (const TRecipientText& R : Recipients)
        if (WildMatch(IsAddress ? R.Address : R.Domain, Line)) return false;
    if (TestSender && WildMatch(IsAddress ? Sender : std::string(SenderDomain), Line)) return false;
  }
  return true;
}

bool ShouldTarpit(TSMTPConnection& Conn) {
  if (Conn.Trusted || Conn.Authenticated) return false;
  // The empty Recipient makes the list consider all recipients of the message.
  return NotBypassed(Conn, ConfigPath + "tarpitbypass.dat", "", "");
}

}  // namespace qz
