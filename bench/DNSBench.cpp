// The DNS client against libresolv in one run:
//   - reply parsing: TDnsQuery::ParseReply against ns_initparse/ns_parserr
//     over the same replies (a CNAME chain, 51 A records, five MX records, a
//     long TXT record). Both sides read the question and every answer into
//     the same kind of result (owner names, types, classes, TTLs, addresses,
//     MX preferences and exchanges, TXT texts and target names as strings,
//     containers kept from one run to the next); the peer expands the names
//     in the record data with ns_name_uncompress;
//   - an A lookup over loopback: TDnsQuery::LookupA against res_nquery
//     followed by the same parse, both asking one dnsmasq (the Debian
//     package dnsmasq-base) on a free port.
// The machine may be shared: repeat and interleave, e.g.
//   bench_DNSBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "bench/BenchCompare.h"
#include "bench/BenchDnsmasq.h"

namespace {

// ---- replies ------------------------------------------------------------------

void Put16(std::string& Out, unsigned V) {
  Out += static_cast<char>((V >> 8) & 0xFF);
  Out += static_cast<char>(V & 0xFF);
}

void Put32(std::string& Out, unsigned V) {
  Put16(Out, V >> 16);
  Put16(Out, V & 0xFFFF);
}

std::string Labels(const std::string& Name) {
  std::string W;
  size_t Start = 0;
  for (;;) {
    const size_t End = Name.find('.', Start);
    const std::string L = Name.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    W += static_cast<char>(L.size());
    W += L;
    if (End == std::string::npos) break;
    Start = End + 1;
  }
  return W;
}

// A name as a label followed by a pointer to an earlier offset.
std::string LabelThenPointer(const std::string& Label, unsigned Offset) {
  std::string W(1, static_cast<char>(Label.size()));
  W += Label;
  Put16(W, 0xC000 | Offset);
  return W;
}

std::string Pointer(unsigned Offset) {
  std::string W;
  Put16(W, 0xC000 | Offset);
  return W;
}

// Header and question; the question name starts at offset 12.
std::string Head(const std::string& QName, unsigned QType, unsigned Answers) {
  std::string M;
  Put16(M, 0x1234);
  Put16(M, 0x8180);
  Put16(M, 1);
  Put16(M, Answers);
  Put16(M, 0);
  Put16(M, 0);
  M += Labels(QName);
  M += '\0';
  Put16(M, QType);
  Put16(M, 1);
  return M;
}

void Record(std::string& M, const std::string& Owner, unsigned Type, const std::string& Data) {
  M += Owner;
  Put16(M, Type);
  Put16(M, 1);
  Put32(M, 3600);
  Put16(M, static_cast<unsigned>(Data.size()));
  M += Data;
}

std::string Address(unsigned A, unsigned B, unsigned C, unsigned D) {
  return std::string{static_cast<char>(A), static_cast<char>(B), static_cast<char>(C), static_cast<char>(D)};
}

// www.example.com -> CNAME web.example.com -> CNAME lb.example.net -> 4 A.
std::string CnameChainReply() {
  std::string M = Head("www.example.com", ns_t_a, 6);
  const unsigned Example = 16;  // "example.com" inside the question
  Record(M, Pointer(12), ns_t_cname, LabelThenPointer("web", Example));
  const unsigned Web = static_cast<unsigned>(M.size()) - 6;
  std::string Lb = Labels("lb.example.net");
  Lb += '\0';
  Record(M, Pointer(Web), ns_t_cname, Lb);
  const unsigned LbAt = static_cast<unsigned>(M.size()) - static_cast<unsigned>(Lb.size());
  for (unsigned I = 1; I <= 4; ++I) Record(M, Pointer(LbAt), ns_t_a, Address(192, 0, 2, I));
  return M;
}

std::string ManyAReply() {
  std::string M = Head("pool.example.com", ns_t_a, 51);
  for (unsigned I = 1; I <= 51; ++I) Record(M, Pointer(12), ns_t_a, Address(10, 0, I / 256, I % 256));
  return M;
}

std::string MxReply() {
  std::string M = Head("example.com", ns_t_mx, 5);
  const char* Hosts[] = {"mx1", "mx2", "backup-mx", "mail-relay", "spool"};
  for (unsigned I = 0; I < 5; ++I) {
    std::string Data;
    Put16(Data, 10 * (I + 1));
    Data += LabelThenPointer(Hosts[I], 12);
    Record(M, Pointer(12), ns_t_mx, Data);
  }
  return M;
}

std::string TxtReply() {
  std::string M = Head("example.com", ns_t_txt, 1);
  const std::string A = "v=spf1 ip4:192.0.2.0/24 ip4:198.51.100.0/24 ip6:2001:db8::/32 include:_spf.mail.example.net";
  const std::string B = " include:_spf.relay.example.org a:smtp.example.com mx ~all";
  std::string Data;
  Data += static_cast<char>(A.size());
  Data += A;
  Data += static_cast<char>(B.size());
  Data += B;
  Record(M, Pointer(12), ns_t_txt, Data);
  return M;
}

// ---- the libresolv side ----------------------------------------------------------

// What a parse gives, kept from one run to the next as TDnsQuery keeps its arrays.
struct Parsed {
  std::string QuestionName;
  unsigned QuestionType = 0;
  std::vector<std::string> Names;
  std::vector<uint16_t> Types, Classes;
  std::vector<uint32_t> TTLs;
  std::vector<uint32_t> Addresses;
  std::vector<uint16_t> MXPreferences;
  std::vector<std::string> MXExchanges;
  std::vector<std::string> Hostnames;
};

bool ResolvParse(const unsigned char* Msg, int Len, Parsed& P) {
  P.Names.clear();
  P.Types.clear();
  P.Classes.clear();
  P.TTLs.clear();
  P.Addresses.clear();
  P.MXPreferences.clear();
  P.MXExchanges.clear();
  P.Hostnames.clear();
  ns_msg Handle;
  if (ns_initparse(Msg, Len, &Handle) < 0) return false;
  ns_rr RR;
  if (ns_msg_count(Handle, ns_s_qd) > 0) {
    if (ns_parserr(&Handle, ns_s_qd, 0, &RR) < 0) return false;
    P.QuestionName = ns_rr_name(RR);
    P.QuestionType = ns_rr_type(RR);
  }
  char Name[NS_MAXDNAME];
  const int Count = ns_msg_count(Handle, ns_s_an);
  for (int I = 0; I < Count; ++I) {
    if (ns_parserr(&Handle, ns_s_an, I, &RR) < 0) break;
    const unsigned Type = ns_rr_type(RR);
    const unsigned char* Data = ns_rr_rdata(RR);
    const unsigned DataLen = ns_rr_rdlen(RR);
    P.Names.emplace_back(ns_rr_name(RR));
    P.Types.push_back(static_cast<uint16_t>(Type));
    P.Classes.push_back(static_cast<uint16_t>(ns_rr_class(RR)));
    P.TTLs.push_back(ns_rr_ttl(RR));
    if (Type == ns_t_a) {
      if (DataLen == 4) {
        uint32_t A;
        std::memcpy(&A, Data, 4);
        P.Addresses.push_back(A);
      }
    } else if (Type == ns_t_mx) {
      if (DataLen >= 3 &&
          ns_name_uncompress(ns_msg_base(Handle), ns_msg_end(Handle), Data + 2, Name, sizeof Name) >= 0) {
        P.MXPreferences.push_back(static_cast<uint16_t>(ns_get16(Data)));
        P.MXExchanges.emplace_back(Name);
      }
    } else if (Type == ns_t_txt) {
      std::string Text;
      for (unsigned Pos = 0; Pos < DataLen;) {
        const unsigned L = Data[Pos];
        if (Pos + 1 + L > DataLen) break;
        Text.append(reinterpret_cast<const char*>(Data) + Pos + 1, L);
        Pos += 1 + L;
      }
      P.Hostnames.push_back(std::move(Text));
    } else if (ns_name_uncompress(ns_msg_base(Handle), ns_msg_end(Handle), Data, Name, sizeof Name) >= 0) {
      P.Hostnames.emplace_back(Name);
    }
  }
  return true;
}

// ---- parsing pairs ---------------------------------------------------------------

void ParseOurs(benchmark::State& State, const std::string& Reply) {
  qz::TDnsQuery Q;
  Q.Reply = Reply;
  for (auto _ : State) {
    if (!Q.ParseReply()) State.SkipWithError("reply not parsed");
    benchmark::DoNotOptimize(Q.AnswerTypes.data());
  }
}

void ParseResolv(benchmark::State& State, const std::string& Reply) {
  Parsed P;
  const auto* Msg = reinterpret_cast<const unsigned char*>(Reply.data());
  for (auto _ : State) {
    if (!ResolvParse(Msg, static_cast<int>(Reply.size()), P)) State.SkipWithError("reply not parsed");
    benchmark::DoNotOptimize(P.Types.data());
  }
}

// ---- lookups against dnsmasq --------------------------------------------------------

// res_nquery set to ask 127.0.0.1:Port alone, once, without search.
struct Resolver {
  struct __res_state State {};
  bool Ready = false;
  explicit Resolver(uint16_t Port) {
    if (res_ninit(&State) != 0) return;
    State.nscount = 1;
    State.nsaddr_list[0].sin_family = AF_INET;
    State.nsaddr_list[0].sin_port = htons(Port);
    State.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    State.retry = 1;
    State.retrans = 3;
    State.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
    Ready = true;
  }
  ~Resolver() {
    if (Ready) res_nclose(&State);
  }
  // The first A address of Name, 0 when there is none.
  uint32_t LookupA(const char* Name, Parsed& P) {
    unsigned char Answer[NS_PACKETSZ * 4];
    const int Len = res_nquery(&State, Name, ns_c_in, ns_t_a, Answer, sizeof Answer);
    if (Len < 0 || !ResolvParse(Answer, Len, P) || P.Addresses.empty()) return 0;
    return P.Addresses[0];
  }
};

// One dnsmasq answering for the zone "test" on a free loopback port, for the
// whole run.
class Dnsmasq {
 public:
  Dnsmasq() : Process({"--local=/test/", "--host-record=host.test,10.1.2.3", "--cache-size=0"}), Port(Process.Port) {
    if (!Process.Started()) return;
    // Up within a few seconds: ask until it answers.
    Resolver R(Port);
    Parsed P;
    R.State.retrans = 1;
    for (int I = 0; I < 100 && !Up; ++I) {
      Up = R.LookupA("host.test", P) != 0;
      if (!Up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  qz::bench::BenchDnsmasq Process;
  const uint16_t Port;
  bool Up = false;
};

Dnsmasq& Server() {
  static Dnsmasq S;
  return S;
}

const uint32_t HostAddress = inet_addr("10.1.2.3");

void LookupOurs(benchmark::State& State) {
  if (!Server().Up) {
    State.SkipWithError("dnsmasq did not start (install dnsmasq-base)");
    return;
  }
  qz::TDnsQuery Q;
  Q.Server = "127.0.0.1:" + std::to_string(Server().Port);
  for (auto _ : State) {
    if (!Q.LookupA("host.test") || Q.GetAddress(0) != HostAddress) {
      State.SkipWithError("lookup failed");
      break;
    }
  }
}

void LookupResolv(benchmark::State& State) {
  if (!Server().Up) {
    State.SkipWithError("dnsmasq did not start (install dnsmasq-base)");
    return;
  }
  Resolver R(Server().Port);
  Parsed P;
  for (auto _ : State) {
    if (R.LookupA("host.test", P) != HostAddress) {
      State.SkipWithError("lookup failed");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  qz::InitDNSQueryUnit();
  const std::pair<const char*, std::string> Replies[] = {
      {"parse_cname_chain", CnameChainReply()},
      {"parse_51_a", ManyAReply()},
      {"parse_5_mx", MxReply()},
      {"parse_txt", TxtReply()},
  };
  for (const auto& [What, Reply] : Replies) {
    benchmark::RegisterBenchmark((std::string(What) + "/ours").c_str(), ParseOurs, Reply);
    benchmark::RegisterBenchmark((std::string(What) + "/ns_parserr").c_str(), ParseResolv, Reply);
  }
  benchmark::RegisterBenchmark("lookup_a/ours", LookupOurs)->UseRealTime();
  benchmark::RegisterBenchmark("lookup_a/res_nquery", LookupResolv)->UseRealTime();
  const int Rc = qz::bench::RunWithRatios(argc, argv);
  qz::DoneDNSQueryUnit();
  return Rc;
}
