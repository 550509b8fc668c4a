// gwserver --port N [--data FILE] [--tls] [--admin]: the loopback groupware
// server as a program. Serves on 127.0.0.1 until SIGINT or SIGTERM; prints
// the port it listens on (useful with --port 0). With --admin it also reads
// administration lines (GWAdmin.h) from its standard input and answers each
// with one line on its standard output; "quit" or the end of the input stops
// the server.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "testsupport/GWAdmin.h"
#include "testsupport/GWItemReadCommands.h"
#include "testsupport/GWServer.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: gwserver --port N [--data FILE] [--tls] [--admin]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qz::gwserver::GWServerOptions options;
  std::string data;
  bool havePort = false;
  bool admin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) return Usage();
      options.Port = uint16_t(port);
      havePort = true;
    } else if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--tls") {
      options.OfferTLS = true;
    } else if (a == "--admin") {
      admin = true;
    } else {
      return Usage();
    }
  }
  if (!havePort) return Usage();

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  qz::gwserver::GWServer server(options);
  if (!data.empty()) {
    std::string error;
    if (!server.WithStore([&](qz::gwserver::GWStore& s) {
          if (!s.LoadFile(data, error)) return false;
          std::ifstream in(data, std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return qz::gwserver::LoadItemRecords(s, text, error);
        })) {
      std::fprintf(stderr, "gwserver: %s\n", error.c_str());
      return 1;
    }
  }
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "gwserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("gwserver listening on %s:%u%s\n", options.Host.c_str(), unsigned(server.Port()),
              options.OfferTLS ? " (TLS offered)" : "");
  std::fflush(stdout);
  // The administration lines are read by a thread of their own; their end
  // stops the server as a signal would.
  std::atomic<bool> adminDone{false};
  std::thread adminThread;
  if (admin) {
    adminThread = std::thread([&] {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "quit") break;
        std::printf("%s\n", qz::gwserver::RunAdminLine(server, line).c_str());
        std::fflush(stdout);
      }
      adminDone.store(true);
      kill(getpid(), SIGTERM);
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  if (adminThread.joinable()) {
    if (adminDone.load())
      adminThread.join();
    else
      adminThread.detach();  // still blocked reading the input; the process ends under it
  }
  return 0;
}
