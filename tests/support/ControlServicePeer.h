// The control-service peer of tests/support/control_service_peer.py run on
// loopback: the server's folders under a root folder (ROOT/<digit>/...), a
// Blowfish key text, compression on or off. Tests steer its next answer
// (Fault), set what it answers for an account (Account) and read back the
// requests it got, each a JSON object of the fields it read with struct.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "support/TestUtil.h"

extern char** environ;

namespace qz::test {

class ControlServicePeer {
 public:
  // Guard against a peer that hangs; no passing test comes near it.
  static constexpr int kGuardMs = 30000;

  ControlServicePeer(const std::string& Root, const std::string& Key, bool Compress) {
    int In[2], Out[2];
    if (::pipe2(In, O_CLOEXEC) != 0 || ::pipe2(Out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, In[0], 0);
    posix_spawn_file_actions_adddup2(&Actions, Out[1], 1);
    // Built item by item: g++ 12 misreads a braced list holding a
    // concatenation here (-Warray-bounds).
    std::string Script = QZ_TEST_DATA_DIR;
    Script += "/support/control_service_peer.py";
    std::vector<std::string> Args;
    Args.push_back(Python3());
    Args.push_back(Script);
    Args.push_back(Root);
    Args.push_back(Key);
    if (Compress) Args.push_back("compress");
    std::vector<char*> Argv;
    for (auto& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    const int Err = posix_spawn(&FPid, Args[0].c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    ::close(In[0]);
    ::close(Out[1]);
    FIn = In[1];
    FOut = Out[0];
    if (Err != 0) {
      FPid = -1;
      ADD_FAILURE() << "the control-service peer did not start";
      return;
    }
    std::string Line;
    if (ReadLine(Line, kGuardMs)) FPort = static_cast<uint16_t>(std::atoi(Line.c_str()));
    EXPECT_NE(FPort, 0) << "the control-service peer gave no port";
  }
  ~ControlServicePeer() {
    if (FIn >= 0) ::close(FIn);
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
  }
  ControlServicePeer(const ControlServicePeer&) = delete;
  ControlServicePeer& operator=(const ControlServicePeer&) = delete;

  uint16_t Port() const { return FPort; }

  // The next answer is faulty ("pieces", "announce 3", "silence", ...).
  void Fault(const std::string& What) { Control("fault " + What); }
  // The answer to a read-account request for Address.
  void Account(const std::string& Address, int Error, int Found, const std::string& RecordHex) {
    Control("account " + Address + " " + std::to_string(Error) + " " + std::to_string(Found) + " " + RecordHex);
  }

  // The requests printed since the last call, as JSON texts. A request is
  // printed before its answer, so every exchange that ended is there.
  std::vector<std::string> Requests() {
    std::string Line;
    while (ReadLine(Line, 0)) Keep(Line);
    std::vector<std::string> Result;
    Result.swap(FRequests);
    return Result;
  }
  // Waits (bounded by the guard) until a request is printed; for exchanges
  // that end without an answer.
  std::string WaitRequest() {
    std::string Line;
    while (FRequests.empty() && ReadLine(Line, kGuardMs)) Keep(Line);
    if (FRequests.empty()) return "";
    std::string R = FRequests.front();
    FRequests.erase(FRequests.begin());
    return R;
  }

 private:
  void Control(const std::string& Line) {
    const std::string Text = Line + "\n";
    if (::write(FIn, Text.data(), Text.size()) != static_cast<ssize_t>(Text.size())) ADD_FAILURE() << "peer gone";
    std::string Reply;
    while (ReadLine(Reply, kGuardMs)) {
      if (Reply == "ok") return;
      Keep(Reply);
    }
    ADD_FAILURE() << "the peer did not take: " << Line;
  }
  void Keep(const std::string& Line) {
    if (Line.rfind("request ", 0) == 0) FRequests.push_back(Line.substr(8));
  }
  bool ReadLine(std::string& Line, int WaitMs) {
    for (;;) {
      const size_t Nl = FBuffer.find('\n');
      if (Nl != std::string::npos) {
        Line = FBuffer.substr(0, Nl);
        FBuffer.erase(0, Nl + 1);
        return true;
      }
      pollfd P = {FOut, POLLIN, 0};
      if (::poll(&P, 1, WaitMs) <= 0) return false;
      char Buf[4096];
      const ssize_t N = ::read(FOut, Buf, sizeof Buf);
      if (N <= 0) return false;
      FBuffer.append(Buf, static_cast<size_t>(N));
    }
  }

  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  uint16_t FPort = 0;
  std::string FBuffer;
  std::vector<std::string> FRequests;
};

// The raw text of field Name in a flat JSON object (strings unquoted, with
// json.dumps' \\ and \" escapes undone); "" when absent.
inline std::string JsonField(const std::string& Json, const std::string& Name) {
  const std::string Key = "\"" + Name + "\": ";
  size_t P = Json.find(Key);
  if (P == std::string::npos) return "";
  P += Key.size();
  if (Json[P] != '"') {
    const size_t E = Json.find_first_of(",}", P);
    return Json.substr(P, E - P);
  }
  std::string Value;
  for (++P; P < Json.size() && Json[P] != '"'; ++P) {
    if (Json[P] == '\\' && P + 1 < Json.size()) ++P;
    Value += Json[P];
  }
  return Value;
}

}  // namespace qz::test
