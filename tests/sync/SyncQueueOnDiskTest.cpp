// A change queued for the server survives the end of the Outlook process
// that queued it, whichever way that process ends before a run sends it:
//   an edit, then a run that cannot reach the server, then a normal end;
//   an edit, then the process killed while its run waits on a server that
//     never answers (once the change is in the queue file);
//   an edit, then the process killed as soon as it logged the change queued
//     (the record is in the queue's journal, not yet in the file);
//   a run that takes only the server's items and finds an item in another
//     server folder than its Outlook folder (the item is queued to be sent
//     again), then a normal end;
//   an edit while the data folder is full (tests/support/FaultFs.h: no
//     write there succeeds, empty files can still be made), then a run that
//     cannot reach the server, then a normal end (the change is kept by the
//     name of an empty file).
// Each time the change is on disk after that process (in the queue file or
// its journal, or kept), the next two runs send it exactly once, both sides
// end in step, the queue file ends empty and its journal gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/FaultFs.h"
#include "sync/ItemsListUnit.h"
#include "sync/SyncSuite.h"

namespace qz::test {
namespace {

enum class TWay { CannotConnect, Killed, KilledOnceQueued, FolderMoved, FullThenNoConnection };

struct TCase {
  const char* Name;
  TWay Way;
};

const TCase kCases[] = {
    {"EditThenNoConnection", TWay::CannotConnect},
    {"EditThenKilled", TWay::Killed},
    {"EditThenKilledOnceQueued", TWay::KilledOnceQueued},
    {"ServerFolderMovedThenFilterF", TWay::FolderMoved},
    {"EditWhileFullThenNoConnection", TWay::FullThenNoConnection},
};

// A loopback port that takes connections and never answers (nobody accepts them).
class TSilentPort {
 public:
  TSilentPort() {
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(FFd, 8) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    FPort = ntohs(a.sin_port);
  }
  ~TSilentPort() {
    if (FFd >= 0) close(FFd);
  }
  TSilentPort(const TSilentPort&) = delete;
  TSilentPort& operator=(const TSilentPort&) = delete;
  uint16_t Port() const { return FPort; }

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

class SyncQueueOnDisk : public SyncSuite, public ::testing::WithParamInterface<TCase> {
 protected:
  // Outlook's store of the account lies outside the data folder (on
  // another disk than a full data folder).
  SyncQueueOnDisk() { FStoreFile = FRoot.File("a@x.org.pst"); }
  std::string QueueFile() const { return DataFolder() + "a@x.org.out"; }
  std::string JournalFile() const { return QueueFile() + ".jnl"; }

  // The account's server in gwo.cfg (the add-in unloaded).
  void SetServer(const std::string& Server) {
    std::string cfg = ReadFileBytes(CfgPath());
    const size_t at = cfg.find("\r\nServer=");
    ASSERT_NE(at, std::string::npos) << cfg;
    const size_t end = cfg.find("\r\n", at + 2);
    cfg.replace(at + 2, end - at - 2, "Server=" + Server);
    WriteFileBytes(CfgPath(), cfg);
  }

  // Logging on in gwo.cfg (the add-in unloaded).
  void SetLogging() {
    std::string cfg = ReadFileBytes(CfgPath());
    const size_t at = cfg.find("[Global]\r\n");
    ASSERT_NE(at, std::string::npos) << cfg;
    const size_t logging = cfg.find("\r\nLogging=");
    if (logging != std::string::npos) cfg.erase(logging + 2, cfg.find("\r\n", logging + 2) - logging);
    cfg.insert(at + 10, "Logging=1\r\n");
    WriteFileBytes(CfgPath(), cfg);
  }

  // How often Commands send the event GroupwareID (its info command).
  static size_t Sends(const std::vector<gwserver::GWReceived>& Commands, const std::string& GroupwareID) {
    size_t n = 0;
    for (const auto& c : Commands)
      if (c.Command == "addeventinfo" && std::find(c.Params.begin(), c.Params.end(), GroupwareID) != c.Params.end())
        ++n;
    return n;
  }
};

TEST_P(SyncQueueOnDisk, TheChangeReachesTheServerOnce) {
  const TCase& c = GetParam();
  Run();  // the fresh account's first run
  const std::string id = SuiteKind("event").ServerAdd(*this, "event A", "");
  RunUntilQuiet("the server's item comes down");
  const std::string entryID = FindItem(kCalendar, "event A").Get("EntryID").ToUTF8();
  ASSERT_FALSE(entryID.empty());
  const std::string server = "127.0.0.1:" + std::to_string(Server().Port());
  const std::vector<std::string> edit = {"run", "--password", "pw", "--edit", entryID, "Subject=event A edited"};
  const std::string out = FRoot.File("host.txt");
  UnloadAddin();

  std::string output;
  switch (c.Way) {
    case TWay::FullThenNoConnection: {
      ASSERT_NO_FATAL_FAILURE(SetServer("127.0.0.1:1"));
      const pid_t pid = StartHost(edit, out,
                                  WithFaultFs({{"QZ_FAULT_DIR", DataFolder()},
                                               {"QZ_FAULT_ERRNO", "ENOSPC"},
                                               {"QZ_FAULT_ALLOW_EMPTY_CREATE", "1"}}));
      ASSERT_NE(pid, 0);
      EXPECT_TRUE(WaitHost(pid, out, output)) << output;
      EXPECT_NE(output.find("Could not connect"), std::string::npos) << output;
      break;
    }
    case TWay::CannotConnect: {
      ASSERT_NO_FATAL_FAILURE(SetServer("127.0.0.1:1"));
      const pid_t pid = StartHost(edit, out);
      ASSERT_NE(pid, 0);
      EXPECT_TRUE(WaitHost(pid, out, output)) << output;
      EXPECT_NE(output.find("Could not connect"), std::string::npos) << output;
      break;
    }
    case TWay::Killed: {
      TSilentPort silent;
      ASSERT_NE(silent.Port(), 0);
      ASSERT_NO_FATAL_FAILURE(SetServer("127.0.0.1:" + std::to_string(silent.Port())));
      const pid_t pid = StartHost(edit, out);
      ASSERT_NE(pid, 0);
      // Killed once the edit is made and its record is in the queue file:
      // the record must be there within 5 s of the edit.
      const auto polled = [](const std::function<bool()>& Done, std::chrono::seconds Bound) {
        const auto deadline = std::chrono::steady_clock::now() + Bound;
        for (;;) {
          if (Done()) return true;
          if (std::chrono::steady_clock::now() > deadline) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      };
      const bool edited = polled(
          [&] { return ReadFileBytes(out).find("edited in Outlook:") != std::string::npos; },
          std::chrono::seconds(60));  // a bound for a broken start only
      const bool queued = edited && polled(
          [&] { return ReadFileBytes(QueueFile()).find(id + ";C;") != std::string::npos; }, std::chrono::seconds(5));
      kill(pid, SIGKILL);
      EXPECT_FALSE(WaitHost(pid, out, output));
      EXPECT_TRUE(edited) << output;
      EXPECT_TRUE(queued) << "the queue file did not take the edit within 5 s:\n" << output;
      break;
    }
    case TWay::KilledOnceQueued: {
      TSilentPort silent;
      ASSERT_NE(silent.Port(), 0);
      ASSERT_NO_FATAL_FAILURE(SetServer("127.0.0.1:" + std::to_string(silent.Port())));
      ASSERT_NO_FATAL_FAILURE(SetLogging());
      const std::string log = DataFolder() + "debug.log";
      WriteFileBytes(log, "");
      const pid_t pid = StartHost(edit, out);
      ASSERT_NE(pid, 0);
      // Killed as soon as the log holds the line, however soon the saver would write.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a broken start only
      bool logged = false;
      while (!(logged = ReadFileBytes(log).find("Queue: Outlook item changed " + entryID) != std::string::npos) &&
             std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
      kill(pid, SIGKILL);
      EXPECT_FALSE(WaitHost(pid, out, output));
      EXPECT_TRUE(logged) << output;
      break;
    }
    case TWay::FolderMoved: {
      // Another client's move that left the edit counter as it was.
      Group([&](gwserver::GWGroup& g) { return g.Events.at(id).Fields.Set("EvnFolder", "Events\\Moved"), 0; });
      const pid_t pid = StartHost({"run", "--password", "pw", "--filter", "F"}, out);
      ASSERT_NE(pid, 0);
      EXPECT_TRUE(WaitHost(pid, out, output)) << output;
      break;
    }
  }
  ASSERT_NO_FATAL_FAILURE(SetServer(server));
  const std::string kept = DataFolder() + "a@x.org" + KeptChangeExt + entryID;
  if (c.Way == TWay::FullThenNoConnection) {
    EXPECT_EQ(access(kept.c_str(), F_OK), 0) << "the change is not kept:\n" << output;
  } else {
    const std::string queued = ReadFileBytes(QueueFile()) + ReadFileBytes(JournalFile());
    EXPECT_NE(queued.find(id + ";C;"), std::string::npos) << "the change is not in the queue file:\n"
                                                           << queued << output;
  }

  LoadAddin();
  Run();
  const size_t first = Sends(LastRunCommands(), id);
  Run();
  const size_t second = Sends(LastRunCommands(), id);
  EXPECT_EQ(first, 1u) << "the first run after it";
  EXPECT_EQ(second, 0u) << "the second run after it";
  ExpectInStep(c.Name);
  const std::string event = c.Way == TWay::FolderMoved ? "event A" : "event A edited";
  EXPECT_EQ(ServerTitles(kCalendar), std::multiset<std::string>{event});
  EXPECT_EQ(ReadFileBytes(QueueFile()), "");
  EXPECT_NE(access(JournalFile().c_str(), F_OK), 0) << "the queue's journal is left";
  EXPECT_NE(access(kept.c_str(), F_OK), 0) << "the kept change is left";
}

INSTANTIATE_TEST_SUITE_P(Ways, SyncQueueOnDisk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace qz::test
