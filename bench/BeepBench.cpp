// BEEP client against raw sockets in one run, over loopback, plain and TLS:
//   - "noop" round trips through GWAPICall against gwserver, and a raw
//     ping-pong of the same request and answer bytes;
//   - one 64 MiB answer frame ("getusersettings" of a user whose settings
//     are 64 MiB) against a raw transfer of the same bytes.
// After the runs the rate ratios (ours / raw) are printed, from the medians
// when the runs were repeated. The machine may be shared: repeat and
// interleave, e.g.
//   bench_BeepBench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/GWAPILinks.h"
#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace {

using namespace qz;

constexpr size_t BulkSize = 64u << 20;

// One connected byte stream, plain or TLS, for the raw side.
struct RawConn {
  int Fd = -1;
  SSL* Ssl = nullptr;
  ~RawConn() {
    if (Ssl) SSL_free(Ssl);
    if (Fd >= 0) close(Fd);
  }
  bool Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = Ssl ? SSL_write(Ssl, p, int(std::min<size_t>(n, 1 << 30))) : send(Fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  ssize_t Read(char* p, size_t n) { return Ssl ? SSL_read(Ssl, p, int(n)) : recv(Fd, p, n, 0); }
  bool ReadExactly(char* buf, size_t bufSize, size_t n) {
    while (n > 0) {
      ssize_t k = Read(buf, std::min(bufSize, n));
      if (k <= 0) return false;
      n -= size_t(k);
    }
    return true;
  }
};

// A raw peer: for every request of ReqLen bytes it writes Answer back.
class RawServer {
 public:
  RawServer(size_t reqLen, std::string answer, SSL_CTX* ctx) : ReqLen(reqLen), Answer(std::move(answer)), Ctx(ctx) {
    Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(Listen, 4);
    socklen_t len = sizeof a;
    getsockname(Listen, reinterpret_cast<sockaddr*>(&a), &len);
    Port = ntohs(a.sin_port);
    Thread = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    shutdown(Listen, SHUT_RDWR);
    if (Conn.Fd >= 0) shutdown(Conn.Fd, SHUT_RDWR);
    Thread.join();
    close(Listen);
  }
  uint16_t Port = 0;

 private:
  void Serve() {
    Conn.Fd = accept(Listen, nullptr, nullptr);
    if (Conn.Fd < 0) return;
    int one = 1;
    setsockopt(Conn.Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (Ctx) {
      Conn.Ssl = SSL_new(Ctx);
      SSL_set_fd(Conn.Ssl, Conn.Fd);
      if (SSL_accept(Conn.Ssl) != 1) return;
    }
    char buf[4096];
    while (Conn.ReadExactly(buf, sizeof buf, ReqLen) && Conn.Write(Answer.data(), Answer.size())) {
    }
  }
  size_t ReqLen;
  std::string Answer;
  SSL_CTX* Ctx;
  int Listen = -1;
  RawConn Conn;
  std::thread Thread;
};

// The raw client of a RawServer.
std::unique_ptr<RawConn> RawConnect(uint16_t port, SSL_CTX* clientCtx) {
  auto c = std::make_unique<RawConn>();
  c->Fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c->Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  int one = 1;
  setsockopt(c->Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (clientCtx) {
    c->Ssl = SSL_new(clientCtx);
    SSL_set_fd(c->Ssl, c->Fd);
    if (SSL_connect(c->Ssl) != 1) return nullptr;
  }
  return c;
}

// What one "noop" and one bulk exchange put on the wire.
std::string CommandFrame(const std::string& body) {
  return gwserver::BuildFrame("MSG", 0, 0, '.', 52, gwserver::MimePayload(GWAPIContentType, body));
}

struct Side {
  std::unique_ptr<gwserver::GWServer> Server;
  TBEEPSession Session;
  std::string SessionID;
  std::unique_ptr<RawServer> RawPing, RawBulk;
  std::unique_ptr<RawConn> RawPingConn, RawBulkConn;
  // Both sides keep their answer memory from one iteration and repetition to
  // the next, touched once at set-up: the first touch of fresh pages costs
  // more than the transfer itself on some virtual machines.
  std::string BulkResult;
  std::vector<char> RawAnswer;
};

std::map<bool, Side> Sides;
std::string NoopRequest, BulkRequest;
size_t NoopAnswerLen = 0, BulkAnswerLen = 0;

bool SetUp(bool tls, SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
  Side& s = Sides[tls];
  gwserver::GWServerOptions o;
  o.OfferTLS = tls;
  o.Record = false;
  s.Server = std::make_unique<gwserver::GWServer>(o);
  s.Server->WithStore([](gwserver::GWStore& st) {
    st.AddUser("bench@example.com", "pw").Settings = gwserver::MakeBlob(std::string(BulkSize, 'x'));
    return 0;
  });
  if (!s.Server->Start()) return false;
  if (!BEEPConnect("127.0.0.1:" + std::to_string(s.Server->Port()), 5229, s.Session, tls, false, "", 0, "", ""))
    return false;
  if (!GWAPICall(s.Session, s.SessionID, "loginuser", "bench@example.com", "pw", "", "") || s.SessionID.empty())
    return false;
  // The same bytes as the BEEP exchange: our request frame and the server's answer frame.
  NoopRequest = CommandFrame("bm9vcA==;;;;");
  std::string noopAnswer = gwserver::BuildFrame("RPY", 0, 0, '.', 52, gwserver::MimePayload(GWAPIContentType, "1"));
  BulkRequest = CommandFrame("Z2V0dXNlcnNldHRpbmdz;" + gwserver::Base64Encode(s.SessionID) + ";;;");
  std::string bulkAnswer = gwserver::BuildFrame("RPY", 0, 0, '.', 52,
                                                gwserver::MimePayload(GWAPIContentType, std::string(BulkSize, 'x')));
  NoopAnswerLen = noopAnswer.size();
  BulkAnswerLen = bulkAnswer.size();
  s.RawPing = std::make_unique<RawServer>(NoopRequest.size(), noopAnswer, tls ? serverCtx : nullptr);
  s.RawBulk = std::make_unique<RawServer>(BulkRequest.size(), bulkAnswer, tls ? serverCtx : nullptr);
  s.RawPingConn = RawConnect(s.RawPing->Port, tls ? clientCtx : nullptr);
  s.RawBulkConn = RawConnect(s.RawBulk->Port, tls ? clientCtx : nullptr);
  s.RawAnswer.assign(BulkAnswerLen, '\0');
  return s.RawPingConn && s.RawBulkConn &&
         GWAPICall(s.Session, s.BulkResult, "getusersettings", s.SessionID, "", "", "");
}

void BEEPNoop(benchmark::State& state, bool tls) {
  Side& s = Sides[tls];
  std::string result;
  for (auto _ : state) {
    if (!GWAPICall(s.Session, result, "noop", "", "", "", "")) state.SkipWithError("noop failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void RawNoop(benchmark::State& state, bool tls) {
  Side& s = Sides[tls];
  char buf[4096];
  for (auto _ : state) {
    if (!s.RawPingConn->Write(NoopRequest.data(), NoopRequest.size()) ||
        !s.RawPingConn->ReadExactly(buf, sizeof buf, NoopAnswerLen))
      state.SkipWithError("ping-pong failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BEEPBulk(benchmark::State& state, bool tls) {
  Side& s = Sides[tls];
  std::string& result = s.BulkResult;
  for (auto _ : state) {
    if (!GWAPICall(s.Session, result, "getusersettings", s.SessionID, "", "", "") || result.size() != BulkSize)
      state.SkipWithError("bulk answer failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * BulkSize));
}

void RawBulk(benchmark::State& state, bool tls) {
  Side& s = Sides[tls];
  // The answer is kept whole, as the BEEP client keeps it.
  std::vector<char>& answer = s.RawAnswer;
  for (auto _ : state) {
    if (!s.RawBulkConn->Write(BulkRequest.data(), BulkRequest.size())) state.SkipWithError("raw transfer failed");
    size_t got = 0;
    while (got < BulkAnswerLen) {
      ssize_t k = s.RawBulkConn->Read(answer.data() + got, std::min<size_t>(BulkAnswerLen - got, 1 << 20));
      if (k <= 0) {
        state.SkipWithError("raw transfer failed");
        break;
      }
      got += size_t(k);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * BulkSize));
}

// Keeps the real time per iteration of every run so that ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration) Times[r.benchmark_name()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        Medians[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  void Ratio(const std::string& ours, const std::string& raw, const char* aim) {
    const auto& table = Medians.count(ours) && Medians.count(raw) ? Medians : Times;
    auto a = table.find(ours), b = table.find(raw);
    if (a == table.end() || b == table.end()) return;
    std::printf("ratio %-28s / %-28s = %.2f (aim %s%s)\n", ours.c_str(), raw.c_str(), b->second / a->second, aim,
                &table == &Medians ? ", medians" : "");
  }
  std::map<std::string, double> Times;    // last run per benchmark
  std::map<std::string, double> Medians;  // median per benchmark when repeated
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string error;
  auto* serverCtx = static_cast<SSL_CTX*>(gwserver::MakeTLSServerContext(error));
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  // The raw client reads with the TLS settings of the BEEP client: read-ahead
  // into a 64 KiB buffer (default cipher choice on both).
  SSL_CTX_set_read_ahead(clientCtx, 1);
  SSL_CTX_set_default_read_buffer_len(clientCtx, 65536);
  if (!serverCtx || !SetUp(false, serverCtx, clientCtx) || !SetUp(true, serverCtx, clientCtx)) {
    std::fprintf(stderr, "set-up failed %s\n", error.c_str());
    return 1;
  }
  for (bool tls : {false, true}) {
    std::string suffix = tls ? "/tls" : "/plain";
    benchmark::RegisterBenchmark(("BEEPNoop" + suffix).c_str(), BEEPNoop, tls)->UseRealTime();
    benchmark::RegisterBenchmark(("RawNoop" + suffix).c_str(), RawNoop, tls)->UseRealTime();
    benchmark::RegisterBenchmark(("BEEPBulk64MiB" + suffix).c_str(), BEEPBulk, tls)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("RawBulk64MiB" + suffix).c_str(), RawBulk, tls)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* suffix : {"/plain", "/tls"}) {
    reporter.Ratio(std::string("BEEPNoop") + suffix + "/real_time", std::string("RawNoop") + suffix + "/real_time",
                   "0.7");
    reporter.Ratio(std::string("BEEPBulk64MiB") + suffix + "/real_time",
                   std::string("RawBulk64MiB") + suffix + "/real_time", "0.8");
  }
  Sides.clear();
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
  benchmark::Shutdown();
  return 0;
}
