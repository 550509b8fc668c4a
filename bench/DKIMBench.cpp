// Message signature checks against dkimpy in one run: 1,000 messages of 2 to
// 20 KiB, one 2048-bit key published in dnsmasq (the Debian package
// dnsmasq-base) on a free loopback port, relaxed canonicalisation and
// rsa-sha256 on both sides. Ours: DKIMVerify on the copies DKIMSign made,
// through a caching DNS client (the record carries a TTL of an hour: dnsmasq
// gives its own records 0, which no cache keeps). Theirs: dkim.verify
// (python3-dkim) on the copies dkim.sign made, with a dnspython lookup at the
// same dnsmasq behind a dictionary cache; its loop is timed inside the Python
// process, so the interpreter's start does not count. Every message must
// verify on both sides. The floor beside them: OpenSSL's SHA-256 of each
// signed copy's bytes and one RSA-2048 verification of a signature over them
// (EVP_PKEY_verify on a context set up once, as `openssl speed rsa2048` times
// it), the least any verifier pays a message. Prints the three rates, the
// ratio to dkimpy and the distance from the floor. Run by hand:
//   build-bench/bench/bench_DKIMBench
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/DNSQueryUnit.h"
#include "base/MimeMessageUnit.h"
#include "bench/BenchDnsmasq.h"
#include "server/antispam/DomainKeys.h"

namespace {

constexpr int Count = 1000;

std::string Run(const std::string& Command) {
  std::string Out;
  FILE* P = popen(Command.c_str(), "r");
  if (!P) return Out;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  pclose(P);
  return Out;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// A message of about Size bytes: a few headers and lines of words.
std::string Message(int I, size_t Size, std::mt19937& Rng) {
  static const char* Words[] = {"alpha", "beta", "gamma", "delta", "mail", "server", "signed", "message", "text"};
  std::string M = "From: Sender " + std::to_string(I) + " <sender" + std::to_string(I) +
                  "@example.test>\r\nTo: someone@other.test\r\nSubject:  Message   number " + std::to_string(I) +
                  "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(I) +
                  "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
  while (M.size() < Size) {
    std::string Line;
    while (Line.size() < 60) Line += std::string(Words[Rng() % 9]) + (Rng() % 7 == 0 ? "  \t" : " ");
    M += Line + "\r\n";
  }
  return M;
}

}  // namespace

int main() {
  char Template[] = "/tmp/DKIMBench-XXXXXX";
  if (mkdtemp(Template) == nullptr) return 1;
  const std::string Dir = Template;
  const std::string KeyFile = Dir + "/key.pem";
  Run("openssl genrsa 2048 2>/dev/null | openssl rsa -traditional -out " + KeyFile + " 2>/dev/null");
  std::string P;
  {
    std::istringstream Pub(Run("openssl rsa -in " + KeyFile + " -pubout 2>/dev/null"));
    std::string Line;
    while (std::getline(Pub, Line))
      if (Line.rfind("-----", 0) != 0) P += Line;
  }
  const std::string Key = ReadAll(KeyFile);
  if (P.empty() || Key.empty()) {
    std::fprintf(stderr, "no key (openssl missing?)\n");
    return 1;
  }
  std::string Record = "--txt-record=bench._domainkey.example.test";
  const std::string Text = "v=DKIM1; k=rsa; p=" + P;
  for (size_t I = 0; I < Text.size(); I += 250) Record += "," + Text.substr(I, 250);

  qz::bench::BenchDnsmasq Dns({"--local=/example.test/", "--local-ttl=3600", Record});
  if (!Dns.Started()) return 1;
  const uint16_t Port = Dns.Port;

  qz::InitDNSQueryUnit();
  qz::TDnsServerConfig Config;
  Config.Servers[0] = Dns.Address();
  Config.ServerCount = 1;
  Config.UseCache = true;
  qz::SetDnsClientConfig(&Config);
  std::string Found;
  for (int I = 0; I < 100 && Found.empty(); ++I)
    if (!qz::GetDKIMKey("bench", "example.test", Found)) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The messages, our signed copies and a list for the Python side.
  std::mt19937 Rng(2026);
  std::vector<std::string> Ours;
  std::string List;
  size_t Bytes = 0;
  for (int I = 0; I < Count; ++I) {
    const std::string Path = Dir + "/m" + std::to_string(I) + ".eml";
    const std::string M = Message(I, 2048 + Rng() % (18 * 1024), Rng);
    Bytes += M.size();
    std::ofstream(Path, std::ios::binary) << M;
    std::string Out;
    qz::DKIMSign(Path, "bench", "example.test", Key, 1, 0, -1, "", false, Out);
    Ours.push_back(Out);
    List += Path + "\n";
  }
  std::ofstream(Dir + "/list.txt") << List;

  // The signature tags as the caller reads them, before the clock starts (as
  // the Python side reads its messages before its loop); that read is timed
  // on its own.
  std::vector<std::string> Tags;
  const auto TagStart = std::chrono::steady_clock::now();
  for (const std::string& F : Ours) Tags.push_back(qz::GetFileHeader(F, "DKIM-Signature:"));
  const double TagSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - TagStart).count();
  int Valid = 0;
  const auto Start = std::chrono::steady_clock::now();
  for (size_t I = 0; I < Ours.size(); ++I)
    if (qz::DKIMVerify(Ours[I], Tags[I], false, "") == qz::dkimValid) ++Valid;
  const double OurSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();

  // The floor, over the same files' bytes read beforehand.
  int FloorValid = 0;
  double FloorSeconds = 0;
  {
    std::vector<std::string> Texts, Signatures;
    BIO* Bio = BIO_new_mem_buf(Key.data(), static_cast<int>(Key.size()));
    EVP_PKEY* PKey = PEM_read_bio_PrivateKey(Bio, nullptr, nullptr, nullptr);
    BIO_free(Bio);
    if (!PKey) {
      std::fprintf(stderr, "openssl cannot read the key\n");
      return 1;
    }
    EVP_MD_CTX* Sign = EVP_MD_CTX_new();
    for (const std::string& F : Ours) {
      Texts.push_back(ReadAll(F));
      size_t Length = 0;
      EVP_DigestSignInit(Sign, nullptr, EVP_sha256(), nullptr, PKey);
      EVP_DigestSign(Sign, nullptr, &Length, reinterpret_cast<const unsigned char*>(Texts.back().data()),
                     Texts.back().size());
      std::string S(Length, '\0');
      EVP_DigestSign(Sign, reinterpret_cast<unsigned char*>(S.data()), &Length,
                     reinterpret_cast<const unsigned char*>(Texts.back().data()), Texts.back().size());
      Signatures.push_back(S.substr(0, Length));
    }
    EVP_MD_CTX_free(Sign);
    EVP_PKEY_CTX* Verify = EVP_PKEY_CTX_new(PKey, nullptr);
    EVP_PKEY_verify_init(Verify);
    EVP_PKEY_CTX_set_signature_md(Verify, EVP_sha256());
    const auto FloorStart = std::chrono::steady_clock::now();
    for (size_t I = 0; I < Texts.size(); ++I) {
      unsigned char Hash[32];
      SHA256(reinterpret_cast<const unsigned char*>(Texts[I].data()), Texts[I].size(), Hash);
      if (EVP_PKEY_verify(Verify, reinterpret_cast<const unsigned char*>(Signatures[I].data()), Signatures[I].size(),
                          Hash, sizeof Hash) == 1)
        ++FloorValid;
    }
    FloorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - FloorStart).count();
    EVP_PKEY_CTX_free(Verify);
    EVP_PKEY_free(PKey);
  }

  const std::string Script =
      "import sys, time, dkim, dns.resolver\n"
      "r = dns.resolver.Resolver(configure=False)\n"
      "r.nameservers = ['127.0.0.1']\n"
      "r.port = " + std::to_string(Port) + "\n"
      "cache = {}\n"
      "def lookup(name, timeout=5):\n"
      "    if name not in cache:\n"
      "        cache[name] = b''.join(b''.join(a.strings) for a in r.resolve(name.decode(), 'TXT'))\n"
      "    return cache[name]\n"
      "key = open('" + KeyFile + "', 'rb').read()\n"
      "files = open('" + Dir + "/list.txt').read().split()\n"
      "signed = []\n"
      "for f in files:\n"
      "    m = open(f, 'rb').read()\n"
      "    signed.append(dkim.sign(m, b'bench', b'example.test', key, canonicalize=(b'relaxed', b'relaxed')) + m)\n"
      "lookup(b'bench._domainkey.example.test.')\n"
      "t = time.perf_counter()\n"
      "ok = sum(1 for m in signed if dkim.verify(m, dnsfunc=lookup))\n"
      "print(ok, time.perf_counter() - t)\n";
  std::ofstream(Dir + "/peer.py") << Script;
  std::istringstream Peer(Run("/usr/bin/python3 " + Dir + "/peer.py"));
  int TheirValid = 0;
  double TheirSeconds = 0;
  Peer >> TheirValid >> TheirSeconds;

  qz::SetDnsClientConfig(nullptr);
  qz::DoneDNSQueryUnit();
  std::system(("rm -rf '" + Dir + "'").c_str());

  std::printf("messages: %d, %.1f KiB on average\n", Count, static_cast<double>(Bytes) / Count / 1024);
  auto Line = [](const char* What, int Ok, double Seconds) {
    std::printf("%s: %4d valid, %.3f s, %8.1f messages/s, %7.1f us a message\n", What, Ok, Seconds,
                Seconds > 0 ? Count / Seconds : 0.0, Seconds * 1e6 / Count);
  };
  Line("ours   DKIMVerify          ", Valid, OurSeconds);
  std::printf("       (the callers' GetFileHeader of the tags before it: %.1f us a message)\n", TagSeconds * 1e6 / Count);
  Line("dkimpy dkim.verify         ", TheirValid, TheirSeconds);
  Line("floor  OpenSSL SHA-256, RSA", FloorValid, FloorSeconds);
  if (TheirSeconds > 0) std::printf("rate ours/dkimpy: %.2fx\n", TheirSeconds / OurSeconds);
  if (FloorSeconds > 0) std::printf("ours/floor (time a message): %.2fx\n", OurSeconds / FloorSeconds);
  return Valid == Count && TheirValid == Count && FloorValid == Count ? 0 : 2;
}
