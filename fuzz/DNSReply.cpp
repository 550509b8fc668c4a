// The DNS reply parser on untrusted datagrams: nothing is read past the
// bytes given, pointer loops end, and the kept answers stay within their
// limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/DNSQueryUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::TDnsQuery q;
  q.Reply.assign(reinterpret_cast<const char*>(data), size);
  // A refused reply ends the run here, so the limits below are checked only for replies the parser
  // accepted.
  if (!q.ParseReply()) return 0;
  // Names and TXT texts share the Hostnames list, so its limit is the sum of both.
  if (q.ACount > qz::DnsMaxAddresses || q.MXCount > qz::DnsMaxAddresses || q.AAAACount > qz::DnsMaxAddresses ||
      q.HostnameCount > qz::DnsMaxHostnames + qz::DnsMaxTexts)
    std::abort();
  if (q.AnswerTypes.size() > q.ANCount || q.QuestionName.size() > 255) std::abort();
  for (size_t i = 0; i < q.AnswerTypes.size(); ++i) {
    if (q.AnswerNames[i].size() > 255) std::abort();
    (void)q.GetAnswerType(static_cast<int32_t>(i));
  }
  // Runs from one below the first index to one past the last: with two hostnames, -1, 0, 1 and 2,
  // so both getters must also cope with indexes outside their lists.
  for (int32_t i = -1; i <= q.HostnameCount; ++i)
    if (q.GetHostname(i).size() > size_t(qz::DnsMaxTextLength) || q.GetMXHost(i).size() > 255) std::abort();
  // A tag is an index into the list for its record's type. TXT is left out because its text is
  // bounded by DnsMaxTextLength above, not by the 255 of a name.
  for (size_t i = 0; i < q.AnswerTags.size(); ++i)
    if (q.AnswerTypes[i] != qz::DNS_TYPE_TXT && q.AnswerTypes[i] != qz::DNS_TYPE_A &&
        q.AnswerTypes[i] != qz::DNS_TYPE_MX && q.AnswerTypes[i] != qz::DNS_TYPE_AAAA &&
        q.GetHostname(q.AnswerTags[i]).size() > 255) std::abort();
  (void)q.GetAddress(q.ACount);
  (void)q.GetIPv6Address(q.AAAACount);
  return 0;
}
