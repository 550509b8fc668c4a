// SPF checks over untrusted records, macros and DNS answers, every question
// answered from a table the input builds (no network). The first line is
// "IP|sender|HELO"; each further line "name TYPE data" adds an answer (TYPE
// one of TXT A AAAA MX PTR; TIMEOUT and TC make the name's A question fail)
// or, as "MACRO text", a macro text to expand. A check ends with a result
// code of 0 to 6 after a bounded number of questions, and a name expanded
// for a query keeps within 253 characters (a final "." aside) or one label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "server/antispam/SPFUnit.h"
#include "tests/server/antispam/SPFTableQuery.h"

namespace {

std::vector<std::string> Fields(const std::string& Line, char Sep, size_t Max) {
  std::vector<std::string> F;
  size_t Start = 0;
  while (F.size() + 1 < Max) {
    size_t At = Line.find(Sep, Start);
    if (At == std::string::npos) break;
    F.push_back(Line.substr(Start, At - Start));
    Start = At + 1;
  }
  F.push_back(Line.substr(Start));
  return F;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string Text(reinterpret_cast<const char*>(data), size);
  std::istringstream In(Text);
  std::string Line;
  if (!std::getline(In, Line)) return 0;
  std::vector<std::string> Head = Fields(Line, '|', 3);
  Head.resize(3);
  qz::test::TSPFTableQuery Q;
  std::vector<std::string> Macros;
  while (std::getline(In, Line)) {
    std::vector<std::string> F = Fields(Line, ' ', 3);
    if (F.size() < 2) continue;
    std::string Data = F.size() > 2 ? F[2] : std::string();
    if (F[0] == "MACRO") {
      Macros.push_back(F[1] + (F.size() > 2 ? " " + Data : std::string()));
      continue;
    }
    const std::string& T = F[1];
    uint16_t Type = T == "TXT" ? qz::DNS_TYPE_TXT
                    : T == "AAAA" ? qz::DNS_TYPE_AAAA
                    : T == "MX" ? qz::DNS_TYPE_MX
                    : T == "PTR" ? qz::DNS_TYPE_PTR
                                 : qz::DNS_TYPE_A;
    qz::test::TTableAnswer& A = Q.Table[{F[0], Type}];
    if (T == "TIMEOUT") A.Timeout = true;
    else if (T == "TC") A.Truncated = true;
    else A.Data.push_back(Data);
  }

  qz::TSPFCheck Check(Q, Head[0], Head[1], Head[2]);
  uint8_t R = Check.Run();
  if (R > qz::SPFSoftFail) std::abort();
  // The record, each DNS term at most 11 questions (mx and ptr), %{p} once.
  if (Q.Asked.size() > 2 + size_t(qz::SPFMaxDnsTerms) * (2 + qz::SPFMaxMXHosts)) std::abort();
  if (Check.DnsTerms() > qz::SPFMaxDnsTerms + 1 || Check.VoidLookups() > qz::SPFMaxVoidLookups + 1) std::abort();

  for (const std::string& M : Macros) {
    std::string Out;
    bool Ok = Check.ExpandSPFMacros(M, "example.com", true, Out);
    if (qz::TSPFCheck::ValidSPFMacroString(M) && !Ok) std::abort();
    std::string Bare = !Out.empty() && Out.back() == '.' ? Out.substr(0, Out.size() - 1) : Out;
    if (Bare.size() > 253 && Bare.find('.') != std::string::npos &&
        Bare.find('.') + 1 < Bare.size())
      std::abort();
    qz::TSPFTerm Term;
    (void)qz::TSPFCheck::ParseSPFTerm(M, Term);
  }
  return 0;
}
