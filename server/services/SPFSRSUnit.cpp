/*
 * Rewrites the sender of forwarded mail into an address at the forwarding domain and turns such an
 * address back. Both directions go through one parser, which fills a record, and put the text
 * together again from that record. Nothing is kept between calls: the address itself carries what
 * reversal needs, and the secret enters only the hash.
 */
#include "server/services/SPFSRSUnit.h"

#include <vector>

#include "base/DigestUnit.h"
#include "base/MimeUnit.h"
#include "base/NumberUnit.h"
#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"

namespace qz {
namespace {

constexpr size_t kMaxAddress = 255;

std::string BareAddress(const std::string& Address) {
  return ExtractLongAddress(Address, true, false, false);
}

bool IsSeparator(char C) { return C == '=' || C == '+' || C == '-'; }

// Splits Text at "=" into Count fields; the last field is the rest of the
// text. False when there are fewer.
bool SplitFields(const std::string& Text, size_t Count, std::vector<std::string>& Fields) {
  Fields.clear();
  size_t Pos = 0;
  for (size_t I = 0; I + 1 < Count; ++I) {
    const size_t Eq = Text.find('=', Pos);
    if (Eq == std::string::npos) return false;
    Fields.push_back(Text.substr(Pos, Eq - Pos));
    Pos = Eq + 1;
  }
  Fields.push_back(Text.substr(Pos));
  return true;
}

void SplitAt(const std::string& Address, std::string& Local, std::string& Domain) {
  const size_t At = Address.find('@');
  Local = Address.substr(0, At);
  // Without "@" the position is npos, and npos + 1 wraps to 0, which would return the whole
  // address as the domain.
  Domain = At == std::string::npos ? std::string() : Address.substr(At + 1);
}

// The SRS0 part after "SRS0" and its separator: hash, time, domain and
// local@forwarder.
bool ParseSRS0Fields(const std::string& Fields, TSRSAddress& Rec) {
  std::vector<std::string> F;
  if (!SplitFields(Fields, 4, F)) return false;
  if (F[0].empty() || F[1].empty() || F[2].empty() || F[3].find('@') == std::string::npos) return false;
  Rec.SRS0Hash = F[0];
  Rec.TimeText = F[1];
  Rec.Time = TextToNum(F[1]);
  Rec.OrigDomain = F[2];
  SplitAt(F[3], Rec.Local, Rec.Domain);
  return !Rec.Local.empty();
}

// The SRS0 form of Rec's SRS0 part with ForwardDomain after the "@".
std::string SRS0Text(const TSRSAddress& Rec, const std::string& ForwardDomain) {
  return std::string("SRS0") + Rec.SRS0Separator + Rec.SRS0Hash + "=" + Rec.TimeText + "=" + Rec.OrigDomain + "=" +
         Rec.Local + "@" + ForwardDomain;
}

std::string Bracketed(const std::string& Bare) { return "<" + Bare + ">"; }

}  // namespace

bool IsSRSAddress(const std::string& Address) {
  const std::string A = BareAddress(Address);
  // The length test comes first because A[4] is read last.
  return A.size() > 4 && A.compare(0, 3, "SRS") == 0 && (A[3] == '0' || A[3] == '1') && IsSeparator(A[4]);
}

bool ParseSRSAddress(const std::string& Address, TSRSAddress& Rec) {
  Rec = TSRSAddress();
  const std::string A = BareAddress(Address);
  // Set before any test, so a plain or malformed address still leaves Rec usable for SRSForward.
  SplitAt(A, Rec.Local, Rec.Domain);
  if (!IsSRSAddress(A)) return false;
  // Fields go into a separate record, so a failure halfway leaves no partial SRS data in Rec.
  TSRSAddress Parsed;
  Parsed.IsSRS0 = A[3] == '0';
  std::string SRS0Part;  // the SRS0 fields after "SRS0" and its separator
  if (Parsed.IsSRS0) {
    Parsed.SRS0Separator = A[4];
    SRS0Part = A.substr(5);
  } else {
    std::vector<std::string> F;
    if (!SplitFields(A.substr(5), 3, F) || F[0].empty() || F[1].empty() || F[2].empty()) return false;
    Parsed.FirstHopHash = F[0];
    Parsed.FirstHop = F[1];
    // The first forwarder's separator comes first ("==" for "=").
    if (IsSeparator(F[2][0])) {
      Parsed.SRS0Separator = F[2][0];
      SRS0Part = F[2].substr(1);
    } else {
      SRS0Part = F[2];
    }
  }
  if (!ParseSRS0Fields(SRS0Part, Parsed)) return false;
  Rec = Parsed;
  return true;
}

int32_t SRSDay(platform::TDateTime Time) {
  const int64_t Days = DateTimeToUnix(Time) / 86400;
  // The second modulo keeps the result in 0 to 1023 for dates before 1970 too: day 20000 gives
  // 544, day -1 gives 1023.
  return static_cast<int32_t>(((Days % 1024) + 1024) % 1024);
}

void SRSHash(const std::string& Secret, int32_t Time, const std::string& Domain, const std::string& LocalAtDomain,
             std::string& Hash) {
  Hash = SHA1String(Secret + std::to_string(Time) + Domain + LocalAtDomain + Secret, true);
}

void SRSForward(const std::string& Secret, const std::string& Address, const std::string& OurDomain,
                std::string& Result) {
  const std::string Bare = BareAddress(Address);
  // This is the result of both early returns below.
  Result = Bracketed(Bare);
  if (Bare.empty()) return;
  TSRSAddress Rec;
  const bool SRS = ParseSRSAddress(Bare, Rec);
  std::string Hash, Text;
  // A malformed SRS address also comes here and is wrapped like a plain one.
  if (!SRS) {
    const int32_t Day = SRSDay(platform::Now());
    SRSHash(Secret, Day, Rec.Domain, Rec.Local + "@" + OurDomain, Hash);
    Text = "SRS0=" + Hash + "=" + std::to_string(Day) + "=" + Rec.Domain + "=" + Rec.Local + "@" + OurDomain;
  } else if (Rec.IsSRS0) {
    SRSHash(Secret, Rec.Time, Rec.Domain, Rec.Local + "@" + OurDomain, Hash);
    // substr(4) drops "SRS0" but keeps its separator, which puts the "==" or "=+" after the first
    // forwarder's domain.
    Text = "SRS1=" + Hash + "=" + Rec.Domain + "=" + SRS0Text(Rec, OurDomain).substr(4);
  } else {
    // The first hop stays and only the domain after "@" changes, so further forwarding does not
    // nest the address deeper.
    Text = "SRS1=" + Rec.FirstHopHash + "=" + Rec.FirstHop + "=" + SRS0Text(Rec, OurDomain).substr(4);
  }
  if (Text.size() > kMaxAddress) {
    WriteLog(0, 0, "SYSTEM", "SRS: sender not rewritten, its SRS form would be too long: " + Bare, 1);
    return;
  }
  Result = Bracketed(Text);
}

void SRSReverse(const std::string& Address, bool Recursive, std::string& Result) {
  TSRSAddress Rec;
  if (!ParseSRSAddress(Address, Rec)) {
    Result = Bracketed(BareAddress(Address));
    return;
  }
  const std::string Bare = Rec.IsSRS0 ? Rec.Local + "@" + Rec.OrigDomain : SRS0Text(Rec, Rec.FirstHop);
  Result = Bracketed(Bare);
  // Passing false limits this to one more step: SRS1 to SRS0, then SRS0 to the original sender.
  if (Recursive && IsSRSAddress(Bare)) SRSReverse(Bare, false, Result);
}

}  // namespace qz
