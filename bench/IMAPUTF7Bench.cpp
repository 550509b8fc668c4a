// Modified UTF-7 folder names, both ways, over a little more than 1 MiB of
// folder names (UTF-16): ours against glibc iconv's "UTF-7-IMAP", one
// conversion per name as the mail code makes them.
#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchCompare.h"
#include "server/core/IMAPFolderNames.h"

namespace {

// Folder paths mixing plain ASCII, Latin letters with accents, Greek and
// Cyrillic, CJK and a few characters outside the BMP, as mailboxes hold them.
std::vector<std::u16string> MakeNames() {
  const std::u16string Parts[] = {u"INBOX",          u"Sent Items",     u"Archive & Old", u"Projekte",
                                  u"B\u00fcro",      u"Gr\u00fc\u00dfe", u"\u00c9t\u00e9 2026", u"\u0395\u03bb\u03bb\u03ac\u03b4\u03b1",
                                  u"\u041f\u043e\u0447\u0442\u0430", u"\u53f0\u5317", u"\u65e5\u672c\u8a9e\u306e\u30d5\u30a9\u30eb\u30c0",
                                  u"Reisen \U0001F30D", u"spam",        u"Kunden-Ablage", u"lists/linux-kernel"};
  std::mt19937 Rng(3501);
  std::vector<std::u16string> Names;
  size_t Bytes = 0;
  while (Bytes < (1u << 20)) {
    std::u16string N = u"inbox";
    const int Depth = 1 + static_cast<int>(Rng() % 4);
    for (int D = 0; D < Depth; ++D) N += u"/" + Parts[Rng() % std::size(Parts)];
    Bytes += N.size() * 2;
    Names.push_back(std::move(N));
  }
  return Names;
}

// One conversion with a shared descriptor, reset before each name.
size_t Convert(iconv_t Cd, const char* In, size_t InLen, std::string& Out) {
  Out.resize(InLen * 4 + 16);
  char* InP = const_cast<char*>(In);
  char* OutP = Out.data();
  size_t OutLeft = Out.size();
  iconv(Cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(Cd, &InP, &InLen, &OutP, &OutLeft) == static_cast<size_t>(-1) ||
      iconv(Cd, nullptr, nullptr, &OutP, &OutLeft) == static_cast<size_t>(-1)) {
    std::fprintf(stderr, "iconv failed\n");
    std::abort();
  }
  return Out.size() - OutLeft;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<std::u16string> Names = MakeNames();
  static std::vector<std::string> Coded;
  double WideBytes = 0, CodedBytes = 0;
  for (const auto& N : Names) {
    Coded.push_back(qz::WideToIMAPUTF7(N));
    WideBytes += static_cast<double>(N.size() * 2);
    CodedBytes += static_cast<double>(Coded.back().size());
  }
  static iconv_t ToUTF7 = iconv_open("UTF-7-IMAP", "UTF-16LE");
  static iconv_t FromUTF7 = iconv_open("UTF-16LE", "UTF-7-IMAP");
  if (ToUTF7 == reinterpret_cast<iconv_t>(-1) || FromUTF7 == reinterpret_cast<iconv_t>(-1)) {
    std::fprintf(stderr, "iconv has no UTF-7-IMAP\n");
    return 1;
  }
  // Both sides must agree before they are timed.
  std::string Buf;
  for (size_t I = 0; I < Names.size(); ++I) {
    const size_t N = Convert(ToUTF7, reinterpret_cast<const char*>(Names[I].data()), Names[I].size() * 2, Buf);
    if (Buf.compare(0, N, Coded[I]) != 0 || N != Coded[I].size() || qz::IMAPUTF7ToWide(Coded[I]) != Names[I]) {
      std::fprintf(stderr, "ours and iconv differ on name %zu\n", I);
      return 1;
    }
  }
  static std::string Text;
  static std::u16string Wide;
  static std::string Out;
  const std::vector<qz::bench::Pair> Pairs = {
      {"encode_1MiB", "iconv", WideBytes,
       [] {
         for (const auto& N : Names) {
           qz::WideToIMAPUTF7(N, Text);
           benchmark::DoNotOptimize(Text.data());
         }
       },
       [] {
         for (const auto& N : Names) {
           Convert(ToUTF7, reinterpret_cast<const char*>(N.data()), N.size() * 2, Out);
           benchmark::DoNotOptimize(Out.data());
         }
       }},
      {"decode_1MiB", "iconv", CodedBytes,
       [] {
         for (const auto& C : Coded) {
           qz::IMAPUTF7ToWide(C, Wide);
           benchmark::DoNotOptimize(Wide.data());
         }
       },
       [] {
         for (const auto& C : Coded) {
           Convert(FromUTF7, C.data(), C.size(), Out);
           benchmark::DoNotOptimize(Out.data());
         }
       }},
  };
  return qz::bench::RunPairs(argc, argv, Pairs);
}
