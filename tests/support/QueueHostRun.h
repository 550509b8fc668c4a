// The incoming queue as a process (testsupport/queuehost) for tests: running
// it on a server folder, dropping messages into its queue folder as the
// receiving side leaves them, and counting the copies each message left by
// place, all through tests/support/queue_drop.py (Python, independent of the
// code under test).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QZTestPaths.h"
#include "support/TestUtil.h"

namespace qz::test {

inline std::string QueueDropScript() { return std::string(QZ_SOURCE_DIR) + "/tests/support/queue_drop.py"; }

// queuehost's exit status on the folder Root/Server (-signal when killed);
// Output := what it printed. With Seconds, a run still going after that long
// is killed.
inline int RunQueueHost(const std::string& Root, const std::string& Args, std::string& Output, int Seconds = 0) {
  const std::string Limit = Seconds > 0 ? "timeout -s KILL " + std::to_string(Seconds) + " " : "";
  const CommandResult R = RunCommand(Limit + ShellQuote(BuildFile("testsupport/queuehost")) + " " + ShellQuote(Root) +
                                     " " + Args + " 2>&1");
  Output = R.Output;
  return R.ExitCode;
}

// queuehost runs on the folder Root/Server at the same time, one for each
// item of Args; Statuses and Outputs as RunQueueHost gives them, in the
// order of Args.
inline void RunQueueHostsTogether(const std::string& Root, const std::vector<std::string>& Args,
                                  std::vector<int>& Statuses, std::vector<std::string>& Outputs) {
  TempDir Logs;
  std::string Script;
  for (size_t i = 0; i < Args.size(); ++i)
    Script += ShellQuote(BuildFile("testsupport/queuehost")) + " " + ShellQuote(Root) + " " + Args[i] + " >" +
              ShellQuote(Logs.File(std::to_string(i))) + " 2>&1 & p" + std::to_string(i) + "=$!\n";
  for (size_t i = 0; i < Args.size(); ++i) Script += "wait $p" + std::to_string(i) + "; echo $?\n";
  const CommandResult R = RunCommand("sh", Script);
  std::istringstream In(R.Output);
  Statuses.assign(Args.size(), -1);
  Outputs.assign(Args.size(), "");
  for (size_t i = 0; i < Args.size(); ++i) {
    In >> Statuses[i];
    Outputs[i] = ReadFileBytes(Logs.File(std::to_string(i)));
  }
}

// Count messages with Message-Id <Prefix-i@test> from Sender to the
// ";"-list Recipients, queued into QueueDir; with RestFile, each message's
// further header lines, empty line and body are that file's bytes.
inline void DropQueueMessages(const std::string& QueueDir, const std::string& Prefix, int Count,
                              const std::string& Sender, const std::string& Recipients,
                              const std::string& RestFile = "") {
  const CommandResult R = RunCommand(std::string(Python3()) + " " + QueueDropScript() + " drop " +
                                     ShellQuote(QueueDir) + " " + Prefix + " " + std::to_string(Count) + " " +
                                     ShellQuote(Sender) + " " + ShellQuote(Recipients) +
                                     (RestFile.empty() ? "" : " " + ShellQuote(RestFile)));
  ASSERT_EQ(R.ExitCode, 0) << R.Output;
}

// What a server folder holds of the dropped messages.
struct TQueueCopies {
  std::map<std::string, int> Copies;     // "message-id place" => copies
  std::vector<std::string> Mismatched;   // copies of a dropped message that hold other bytes
  std::vector<std::string> Unfinished;   // files that look unfinished, and every file in temp/
                                         // (relative to the server folder)
  int Temporary = -1;                    // their number as the script counts them
};

// Scans ServerDir; each copy of a dropped message whose bytes are not the
// ones dropped (beyond what delivery changes by design: an outgoing queue
// file's leading lines, a list's personal To:, header fields added) is a
// test failure, unless FailOnMismatch is false.
inline TQueueCopies ScanQueueCopies(const std::string& ServerDir, bool FailOnMismatch = true) {
  const CommandResult R =
      RunCommand(std::string(Python3()) + " " + QueueDropScript() + " scan " + ShellQuote(ServerDir) + " 2>&1");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  TQueueCopies Result;
  std::istringstream In(R.Output);
  std::string A, B;
  int N = 0;
  while (In >> A) {
    if (A == "unfinished") {
      In >> B;
      Result.Unfinished.push_back(B);
    } else if (A == "mismatch") {
      In >> B;
      Result.Mismatched.push_back(B);
      if (FailOnMismatch) ADD_FAILURE() << "a copy not as dropped: " << B;
    } else if (A == "temporary") {
      In >> Result.Temporary;
    } else {
      In >> B >> N;
      Result.Copies[A + " " + B] = N;
    }
  }
  return Result;
}

// Count messages as DropQueueMessages drops them, each followed by Rest
// (further header lines, the empty line and the body) in place of the
// script's own empty line and text.
inline void DropQueueMessagesWithRest(const std::string& QueueDir, const std::string& Prefix, int Count,
                                      const std::string& Sender, const std::string& Recipients,
                                      const std::string& Rest) {
  TempDir Dir;
  const std::string RestFile = Dir.File("rest");
  WriteFileBytes(RestFile, Rest);
  DropQueueMessages(QueueDir, Prefix, Count, Sender, Recipients, RestFile);
}

// Every message a server folder holds, the server's own among them, by the
// script's "places": "key place" => copies, where key is the message's
// "...@test" Message-Id or "made:" and its Subject, and place a mailbox
// folder, "outgoing:" and the envelope recipients, "queued", "bad" or
// "hold". Unfinished := the number of files that look unfinished, every
// file in temp/ among them.
inline std::map<std::string, int> ScanQueuePlaces(const std::string& ServerDir, int* Unfinished = nullptr) {
  const CommandResult R = RunCommand(std::string(Python3()) + " " + QueueDropScript() + " places " +
                                     ShellQuote(ServerDir) + " 2>/dev/null");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  std::map<std::string, int> Places;
  std::istringstream In(R.Output);
  std::string Key, Place;
  int N = 0;
  while (In >> Key) {
    if (Key == "unfinished") {
      In >> N;
      if (Unfinished != nullptr) *Unfinished = N;
      continue;
    }
    In >> Place >> N;
    Places[Key + " " + Place] = N;
  }
  return Places;
}

}  // namespace qz::test
