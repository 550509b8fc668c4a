// tests/base/download_server.py standing in for the CommTouch
// classification daemon, shared by the tests of its client and of the
// antispam checks that call it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/DownloadUnit.h"
#include "support/TestUtil.h"

namespace qz::test {

inline const std::string CommTouchClassifyPath = "/ctasd/ClassifyMessage_File";

// tests/base/download_server.py as the classification daemon: it answers
// the classify path as the test sets and logs each request and its body.
class CommTouchDaemon {
 public:
  CommTouchDaemon() {
    FPid = test::SpawnWithOutputPipe({test::Python3(), test::DataPath("base/download_server.py"), "127.0.0.1"}, FOut);
    EXPECT_GT(FPid, 0);
    FPort = test::ReadUntilMarker(FOut, "\n");
    FPort.pop_back();
  }
  ~CommTouchDaemon() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
  }
  CommTouchDaemon(const CommTouchDaemon&) = delete;
  CommTouchDaemon& operator=(const CommTouchDaemon&) = delete;

  std::string Server() const { return "127.0.0.1:" + FPort; }
  // The next requests to the classify path get Status, Body and a Location.
  void SetAnswer(const std::string& Body, int Status = 200, const std::string& Location = "") {
    std::string Url =
        "http://" + Server() + "/set-answer?path=" + CommTouchClassifyPath + "&status=" + std::to_string(Status);
    if (!Location.empty()) Url += "&location=" + Location;
    std::string Out;
    DownloadURL(Url, false, "POST\n" + Body, "Content-Length: " + std::to_string(Body.size()) + "\r\n", 0, "",
                nullptr, true, Out);
    ASSERT_EQ(Out, "set");
  }
  // What the peer logged since the last call: a request of our own marks the end.
  std::string Drain() {
    const std::string Marker = "/echo?drain=" + std::to_string(++FDrains);
    std::string Out;
    DownloadURL("http://" + Server() + Marker, false, "", "", 0, "", nullptr, true, Out);
    return test::ReadUntilMarker(FOut, "req GET " + Marker);
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  std::string FPort;
  int FDrains = 0;
};

}  // namespace qz::test
