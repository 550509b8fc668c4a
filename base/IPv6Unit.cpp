/*
 * Converts IPv6 addresses between text and bytes, and builds subnet checks, reverse names and AAAA
 * lookups on that. Parsing is done here by hand, while formatting goes through the platform's
 * getnameinfo, which LoadIPv6API binds on first use. Text enters through IPv6TextToBytes, whose 16
 * bytes then feed the reverse name and the range check. ResolveAAAA gives nothing until
 * SetAAAAQuery has registered a query and IPv6DNSServers has been filled.
 */
#include "base/IPv6Unit.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/FGInt.h"
#include "base/StringUnit.h"

namespace qz {

std::string IPv6DNSServers;
bool IPv6Available = false;

namespace {

// Held while the entry points are looked up; once IPv6Available is set, API is not written again.
std::mutex APILock;
platform::TWship6 API;
TAAAAQuery AAAAQuery = nullptr;

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Groups of one side of "::" (or of the whole text); False on a bad group.
bool ReadGroups(const std::string& Part, std::vector<uint16_t>& Groups) {
  Groups.clear();
  // An empty side is valid and means no groups, which is what lets "::1" and "::" through.
  if (Part.empty()) return true;
  size_t Start = 0;
  for (;;) {
    size_t End = Part.find(':', Start);
    std::string G = Part.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    if (G.empty() || G.size() > 4) return false;
    uint32_t V = 0;
    for (char C : G) {
      int H = HexValue(C);
      if (H < 0) return false;
      // At most four digits get here, so V stays within FFFF and the cast below loses nothing.
      V = V * 16 + static_cast<uint32_t>(H);
    }
    Groups.push_back(static_cast<uint16_t>(V));
    if (End == std::string::npos) return true;
    Start = End + 1;
  }
}

// A dotted IPv4 address (four decimal parts 0-255, no leading zeros) as the
// hex text of two groups; False when Text is not one.
bool DottedToGroups(const std::string& Text, std::string& Groups) {
  uint32_t Value = 0;
  size_t Start = 0;
  for (int I = 0; I < 4; ++I) {
    // The fourth part takes all the remaining text, so a fifth part as in "1.2.3.4.5" leaves
    // "4.5", which fails the digit check.
    const size_t End = I < 3 ? Text.find('.', Start) : Text.size();
    if (End == std::string::npos) return false;
    const std::string Part = Text.substr(Start, End - Start);
    if (Part.empty() || Part.size() > 3 || (Part.size() > 1 && Part[0] == '0')) return false;
    uint32_t V = 0;
    for (char C : Part) {
      if (C < '0' || C > '9') return false;
      V = V * 10 + static_cast<uint32_t>(C - '0');
    }
    if (V > 255) return false;
    Value = Value << 8 | V;
    Start = End + 1;
  }
  static const char Digits[] = "0123456789abcdef";
  Groups.clear();
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    Groups += Digits[(Value >> Shift) & 15];
    if (Shift == 16) Groups += ':';
  }
  return true;
}

// The 128 bits of an address as "0"/"1" text, most significant first.
std::string BitText(const TIPv6Bytes& B) {
  std::string S;
  S.reserve(128);
  for (uint8_t X : B)
    for (int Bit = 7; Bit >= 0; --Bit) S += (X >> Bit) & 1 ? '1' : '0';
  return S;
}

}  // namespace

bool LoadIPv6API() {
  std::lock_guard<std::mutex> Guard(APILock);
  if (IPv6Available) return true;
  platform::TWship6 Entries;
  // Only getaddrinfo is required here, so users of getnameinfo have to test that pointer
  // themselves.
  if (platform::LoadWship6(Entries) && Entries.getaddrinfo != nullptr) {
    API = Entries;
    IPv6Available = true;
  }
  return IPv6Available;
}

// Loads nothing itself; call LoadIPv6API first.
const platform::TWship6& IPv6API() { return API; }

void IPv6AddressToText(const platform::TSockAddr& SockAddr, std::string& Text) {
  Text.clear();
  if (!LoadIPv6API() || API.getnameinfo == nullptr) return;
  char Buf[platform::WS_NI_MAXHOST] = {};
  // The numeric flag makes this pure formatting, without a name lookup.
  if (API.getnameinfo(&SockAddr, 28, Buf, sizeof(Buf), nullptr, 0, platform::WS_NI_NUMERICHOST) != 0) return;
  Text = Buf;
}

void IPv6BytesToText(const TIPv6Bytes& Bytes, std::string& Text) {
  platform::TSockAddr A{};
  A.In6.sin6_family = platform::WS_AF_INET6;
  for (size_t I = 0; I < 16; ++I) A.In6.sin6_addr[I] = Bytes[I];
  IPv6AddressToText(A, Text);
}

bool IPv6TextToBytes(const std::string& Text, TIPv6Bytes& Bytes, bool DottedTail) {
  // Cleared first and filled only after the last check, so that each refusal leaves zeros.
  Bytes.fill(0);
  std::string S = Trim(Text);
  if (S.empty()) return false;
  const size_t LastColon = S.rfind(':');
  if (DottedTail && LastColon != std::string::npos && S.find('.', LastColon) != std::string::npos) {
    std::string Groups;
    if (!DottedToGroups(S.substr(LastColon + 1), Groups)) return false;
    S = S.substr(0, LastColon + 1) + Groups;
  }
  std::vector<uint16_t> Head, Tail;
  size_t Gap = S.find("::");
  if (Gap == std::string::npos) {
    if (!ReadGroups(S, Head) || Head.size() != 8) return false;
  } else {
    // Searching from Gap + 1, not Gap + 2, also catches the overlapping pair in ":::".
    if (S.find("::", Gap + 1) != std::string::npos) return false;
    if (!ReadGroups(S.substr(0, Gap), Head) || !ReadGroups(S.substr(Gap + 2), Tail)) return false;
    // Seven at most, because "::" has to stand for at least one zero group.
    if (Head.size() + Tail.size() > 7) return false;
  }
  std::vector<uint16_t> All(Head);
  // Pads with the zeros "::" stands for: "2001:db8::1" has two head groups and one tail group, so
  // the head grows to 7 and the tail fills the eighth. The count checks above ensure that this
  // never cuts the head.
  All.resize(8 - Tail.size(), 0);
  All.insert(All.end(), Tail.begin(), Tail.end());
  for (size_t I = 0; I < 8; ++I) {
    Bytes[2 * I] = static_cast<uint8_t>(All[I] >> 8);
    Bytes[2 * I + 1] = static_cast<uint8_t>(All[I] & 0xFF);
  }
  return true;
}

bool IsIPv6Text(const std::string& Text) {
  size_t First = Text.find(':');
  return First != std::string::npos && Text.rfind(':') != First;
}

void ResolveAAAA(const std::string& Name, std::string& Text) {
  Text.clear();
  std::string Server = GetToken(IPv6DNSServers, 0, ';');
  if (Server.empty() || AAAAQuery == nullptr) return;
  std::string Address;
  if (AAAAQuery(Server, Name, Address)) Text = Address;
}

void ReverseIPv6Name(const std::string& Text, std::string& Name) {
  Name.clear();
  TIPv6Bytes B;
  if (!IPv6TextToBytes(Text, B)) return;
  static const char Digits[] = "0123456789abcdef";
  for (int I = 15; I >= 0; --I) {
    Name += Digits[B[I] & 0x0F];
    Name += '.';
    Name += Digits[B[I] >> 4];
    if (I > 0) Name += '.';
  }
}

// Treats addresses as 128-bit numbers and tests whether IP lies between the first and last address
// of the range, both included. For "2001:db8::" with prefix 32 these are 2001:db8:: and the same
// 32 bits followed by 96 ones.
bool IPv6InSubnet(const std::string& IP, const std::string& Base, int32_t Prefix) {
  TIPv6Bytes A, B;
  if (!IPv6TextToBytes(IP, A) || !IPv6TextToBytes(Base, B)) return false;
  if (Prefix < 0) Prefix = 0;
  if (Prefix > 128) Prefix = 128;
  // First := the base with its host bits cleared; Last := First plus the
  // range width, the bit text "0" followed by 128 - Prefix ones.
  std::string BaseBits = BitText(B);
  // Relies on the clamping above: a prefix of 128 clears nothing, 0 clears all the bits, and
  // anything outside would step past the text.
  std::fill(BaseBits.begin() + Prefix, BaseBits.end(), '0');
  TFGInt First, Width, Last, N;
  FGIntFromBitText(BaseBits, First);
  // The leading "0" keeps the text from being empty at prefix 128, where the width is 0 and only
  // the base itself matches.
  FGIntFromBitText("0" + std::string(static_cast<size_t>(128 - Prefix), '1'), Width);
  // The host bits of First are zero, so the sum just sets them to ones and cannot carry into the
  // prefix.
  FGIntAdd(First, Width, Last);
  FGIntFromBitText(BitText(A), N);
  // FGIntCompareAbs: 0 = first larger, 1 = first smaller, 2 = equal.
  return FGIntCompareAbs(N, First) != 1 && FGIntCompareAbs(N, Last) != 0;
}

// Passing nullptr turns the lookup off, as ResolveAAAA then returns an empty text.
void SetAAAAQuery(TAAAAQuery Query) { AAAAQuery = Query; }

// The bound entry points and the registered query stay in place.
void DoneIPv6Unit() { IPv6DNSServers.clear(); }

}  // namespace qz
