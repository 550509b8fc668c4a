// A DNS query object answering from a table, for SPF checks without a
// network: each (name, type) holds its answers or a failure; names not in
// the table answer NXDOMAIN. Every question is recorded, and each may move
// the fake clock on.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/IPv6Unit.h"
#include "platform/win/Clock.h"
#include "platform/win/WinSock.h"

namespace qz::test {

struct TTableAnswer {
  std::vector<std::string> Data;  // texts, addresses, host names; MX as host names
  bool Timeout = false;           // the exchange does not complete
  bool Truncated = false;         // a reply with TC set
  uint8_t RCode = 0;
};

class TSPFTableQuery : public TDnsQuery {
 public:
  // Key: lower-case name without a final "." and the record type.
  std::map<std::pair<std::string, uint16_t>, TTableAnswer> Table;
  std::vector<std::pair<std::string, uint16_t>> Asked;
  uint64_t MsPerQuery = 0;  // fake clock advance per question

  void Add(const std::string& Name, uint16_t Type, std::vector<std::string> Data) {
    Table[{Name, Type}].Data = std::move(Data);
  }

  bool Query(const TShortString& Name, uint16_t QType) override {
    std::string Key;
    for (char C : Name) Key += static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
    if (!Key.empty() && Key.back() == '.') Key.pop_back();
    Asked.emplace_back(Key, QType);
    if (MsPerQuery > 0) platform::AdvanceFakeClock(MsPerQuery);
    ++QueryId;
    ID = QueryId;
    QuestionName = Key;
    QuestionType = QType;
    RCode = 0;
    TC = false;
    MXCount = ACount = HostnameCount = AAAACount = 0;
    AnswerNames.clear();
    AnswerTypes.clear();
    AnswerTags.clear();
    AnswerTTLs.clear();
    AnswerClasses.clear();
    MXPreferences.clear();
    MXExchanges.clear();
    Addresses.clear();
    IPv6Addresses.clear();
    Hostnames.clear();
    auto It = Table.find({Key, QType});
    if (It == Table.end()) {
      RCode = 3;
      ANCount = 0;
      return true;
    }
    const TTableAnswer& A = It->second;
    if (A.Timeout) return false;
    RCode = A.RCode;
    TC = A.Truncated;
    for (const std::string& D : A.Data) {
      int32_t Tag = -1;
      if (QType == DNS_TYPE_A) {
        Addresses.push_back(platform::inet_addr(D.c_str()));
        Tag = ACount++;
      } else if (QType == DNS_TYPE_AAAA) {
        TIPv6Bytes B{};
        IPv6TextToBytes(D, B);
        TDnsIPv6Address V;
        std::memcpy(V.data(), B.data(), 16);
        IPv6Addresses.push_back(V);
        Tag = AAAACount++;
      } else if (QType == DNS_TYPE_MX) {
        MXPreferences.push_back(10);
        MXExchanges.push_back(D);
        Tag = MXCount++;
      } else {
        Hostnames.push_back(D);
        Tag = HostnameCount++;
      }
      AnswerNames.push_back(Key);
      AnswerTypes.push_back(QType);
      AnswerTags.push_back(Tag);
      AnswerTTLs.push_back(60);
      AnswerClasses.push_back(DNS_CLASS_IN);
    }
    ANCount = static_cast<uint16_t>(AnswerTypes.size());
    // As the network client: an empty NOERROR to an A question fails.
    if (TC || (QType == DNS_TYPE_A && RCode == 0 && ANCount == 0)) return false;
    return true;
  }
};

}  // namespace qz::test
