// The server log's buffered WriteLog (64 KiB buffer, a worker thread's id, so
// lines wait in the buffer) against a plain fprintf loop that writes the
// same lines, with the local time taken per line, to a file opened for
// appending. 1000 lines per iteration, each file under a fresh temporary
// folder.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/GlobalLockUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "bench/BenchCompare.h"

namespace {

constexpr int kLines = 1000;
const char kAccount[] = "user@example.com";
const char kText[] = "RCPT TO:<someone@example.org> accepted, message queued for local delivery";

std::string MakeFolder() {
  char name[] = "/tmp/qz-writelog-XXXXXX";
  const char* dir = ::mkdtemp(name);
  return dir != nullptr ? std::string(dir) + "/" : std::string("/tmp/");
}

const std::string& Folder() {
  static const std::string folder = MakeFolder();
  return folder;
}

void Ours() {
  for (int i = 0; i < kLines; ++i) qz::WriteLog(0x1A2C, 0, kAccount, kText, 1);
}

FILE* PeerFile() {
  static FILE* f = std::fopen((Folder() + "peer.log").c_str(), "ab");
  return f;
}

void Fprintf() {
  FILE* f = PeerFile();
  for (int i = 0; i < kLines; ++i) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    std::fprintf(f, "%-15s [%04X] %02d:%02d:%02d %s\r\n", kAccount, 0x1A2Cu, t.tm_hour, t.tm_min, t.tm_sec, kText);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qz::InitGlobalLocks(true);
  qz::InitServerLog();
  qz::ServerConfig.LogPath = Folder() + "logs/";
  qz::ServerConfig.LogBufferSize = 64 * 1024;
  // One line: 15 + " [1A2C] " + "hh:nn:ss " + the text + CR LF.
  const double bytes = static_cast<double>(kLines) * (15 + 8 + 9 + sizeof kText - 1 + 2);
  const std::vector<qz::bench::Pair> pairs = {{"writelog_buffered_1000", "fprintf", bytes, Ours, Fprintf}};
  const int rc = qz::bench::RunPairs(argc, argv, pairs);
  qz::DoneServerLog();
  if (PeerFile() != nullptr) std::fclose(PeerFile());
  std::error_code ec;
  std::filesystem::remove_all(Folder(), ec);
  return rc;
}
