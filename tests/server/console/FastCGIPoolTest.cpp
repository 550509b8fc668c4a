// Stopping the FastCGI pools over real children (`sleep`, `cat`) with
// loopback sockets: nothing may be left running or unreaped, the peers see
// the connection end, busy processes delay the stop in 500 ms steps of the
// stand-in clock and a hung one is stopped at the deadline.
#include "server/console/FastCGI.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using platform::HANDLE;

// The test's end of a loopback connection whose other end a record owns.
class TPeer {
 public:
  // Connects a fresh listener to itself; Server() is the record's end.
  TPeer() {
    const int Listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Len = sizeof Addr;
    EXPECT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
    EXPECT_EQ(listen(Listener, 1), 0);
    EXPECT_EQ(getsockname(Listener, reinterpret_cast<sockaddr*>(&Addr), &Len), 0);
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(FFd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr), 0);
    FServerFd = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(FServerFd, 0);
    close(Listener);
  }
  ~TPeer() { close(FFd); }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  TCustomWinSocket* Server() const { return new TCustomWinSocket(FServerFd); }
  // True when the other end has closed: readable with nothing to read. The
  // end of the connection may take a moment to cross the loopback, so it is
  // awaited (up to 5 s) ...
  bool SeesEOF() const { return ReadsEOF(5000); }
  // ... while a connection still open is only looked at.
  bool StillOpen() const { return !ReadsEOF(0); }

 private:
  bool ReadsEOF(int TimeoutMs) const {
    pollfd P = {FFd, POLLIN, 0};
    if (poll(&P, 1, TimeoutMs) != 1) return false;
    char C;
    return recv(FFd, &C, 1, MSG_DONTWAIT) == 0;
  }

  int FFd = -1;
  int FServerFd = -1;
};

// Running and not a zombie: /proc/<pid> exists only until the child is reaped.
bool ProcessListed(platform::DWORD Pid) { return std::filesystem::exists("/proc/" + std::to_string(Pid)); }

struct TChild {
  platform::DWORD Pid = 0;
  HANDLE Process = 0;
  HANDLE Stdin = 0;  // the write end of the child's input (cat only)
};

// A pooled process: `Command` started in a group of its own, its record
// holding the process, its thread and a socket to Peer.
TFastCGIProcess* StartRecord(const std::string& Command, TPeer& Peer, bool Busy, TChild& Child) {
  platform::STARTUPINFO Startup;
  Startup.UseStdHandles = true;
  HANDLE Read = 0;
  if (Command == "cat") {
    EXPECT_TRUE(platform::CreatePipe(Read, Child.Stdin));
    Startup.hStdInput = Read;
  }
  platform::PROCESS_INFORMATION Info;
  EXPECT_TRUE(platform::CreateProcess(Command, false, platform::CREATE_NEW_PROCESS_GROUP, EnvironmentBlock(), Startup,
                                      Info));
  if (Read) platform::CloseHandle(Read);
  Child.Pid = Info.dwProcessId;
  Child.Process = Info.hProcess;
  auto* Rec = new TFastCGIProcess;
  Rec->Busy = Busy;
  Rec->Socket = Peer.Server();
  Rec->ProcessHandle = Info.hProcess;
  Rec->ThreadHandle = Info.hThread;
  return Rec;
}

void AddPool(const std::string& Name, std::vector<TFastCGIProcess*> Records) {
  auto* Pool = new TFastCGIPool;
  Pool->Name = Name;
  Pool->Processes = std::move(Records);
  PoolLock->Enter();
  FastCGIPools.push_back(Pool);
  PoolLock->Leave();
}

// The waits StopAllPools makes, each moving the fake clock; OnWait runs
// after a wait of the given number.
int gWaits = 0;
std::function<void(int)> gOnWait;
void CountingWait(uint32_t Ms) {
  platform::Sleep(Ms);
  ++gWaits;
  if (gOnWait) gOnWait(gWaits);
}

class FastCGIPoolTest : public ::testing::Test {
 protected:
  FastCGIPoolTest() : Zone(0), Clock(test::SystemTime(2026, 12, 13, 10, 0, 0), 1000) {
    gWaits = 0;
    gOnWait = nullptr;
  }
  ~FastCGIPoolTest() override {
    StopPoolsWait = platform::Sleep;
    gOnWait = nullptr;
  }
  std::vector<std::string> WebLog() const { return Server.LogLines(14, platform::EncodeDate(2026, 12, 13)); }

  test::FixedTimeZone Zone;
  test::FakeClock Clock;
  test::TServerFixture Server;
};

TEST_F(FastCGIPoolTest, StopAllPoolsLeavesNoProcessAndClosesEverySocket) {
  TPeer Peers[4];
  TChild Children[4];
  AddPool("php", {StartRecord("sleep 1000", Peers[0], false, Children[0]),
                  StartRecord("sleep 1000", Peers[1], false, Children[1])});
  // A free record and one whose process has already ended stand among them.
  AddPool("perl", {new TFastCGIProcess, StartRecord("sleep 1000", Peers[2], false, Children[2]),
                   StartRecord("true", Peers[3], false, Children[3])});
  ASSERT_EQ(platform::WaitForSingleObject(Children[3].Process, platform::INFINITE), platform::WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ProcessListed(Children[i].Pid));
  const uint64_t Before = platform::GetTickCount64();

  StopAllPools();

  EXPECT_TRUE(FastCGIPools.empty());
  EXPECT_EQ(platform::GetTickCount64(), Before) << "idle processes are stopped without waiting";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ProcessListed(Children[i].Pid)) << "left running or unreaped";
    EXPECT_TRUE(Peers[i].SeesEOF());
  }
  EXPECT_TRUE(WebLog().empty());
}

TEST_F(FastCGIPoolTest, BusyProcessDelaysTheStopUntilItEnds) {
  TPeer Peers[3];
  TChild Children[3];
  // The busy process is the last of the first pool: the pass stops the
  // second pool, then ends at it, leaving the first pool's others running.
  AddPool("first", {StartRecord("sleep 1000", Peers[0], false, Children[0]),
                    StartRecord("cat", Peers[1], true, Children[1])});
  AddPool("second", {StartRecord("sleep 1000", Peers[2], false, Children[2])});
  const uint64_t Before = platform::GetTickCount64();
  StopPoolsWait = CountingWait;
  gOnWait = [&](int Wait) {
    EXPECT_EQ(platform::GetTickCount64() - Before, 500u * Wait);
    ASSERT_EQ(FastCGIPools.size(), 1u);
    EXPECT_EQ(FastCGIPools[0]->Name, "first");
    EXPECT_EQ(FastCGIPools[0]->Processes.size(), 2u);
    EXPECT_FALSE(ProcessListed(Children[2].Pid));
    EXPECT_TRUE(Peers[2].SeesEOF());
    EXPECT_TRUE(ProcessListed(Children[0].Pid));
    EXPECT_TRUE(Peers[0].StillOpen());
    EXPECT_TRUE(Peers[1].StillOpen());
    if (Wait == 3) {
      // The request ends: the process finishes its input and exits.
      platform::CloseHandle(Children[1].Stdin);
      EXPECT_EQ(platform::WaitForSingleObject(Children[1].Process, platform::INFINITE), platform::WAIT_OBJECT_0);
    }
  };

  StopAllPools();

  EXPECT_EQ(gWaits, 3);
  EXPECT_EQ(platform::GetTickCount64() - Before, 1500u);
  EXPECT_TRUE(FastCGIPools.empty());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ProcessListed(Children[i].Pid));
    EXPECT_TRUE(Peers[i].SeesEOF());
  }
  EXPECT_TRUE(WebLog().empty()) << "a process that ended in time is not reported";
}

TEST_F(FastCGIPoolTest, HungProcessIsStoppedAtTheDeadline) {
  TPeer Peers[2];
  TChild Children[2];
  AddPool("php", {StartRecord("sleep 1000", Peers[0], true, Children[0]),
                  StartRecord("sleep 1000", Peers[1], false, Children[1])});
  const uint64_t Before = platform::GetTickCount64();

  StopAllPools();

  EXPECT_EQ(platform::GetTickCount64() - Before, kBusyStopLimitMs);
  EXPECT_TRUE(FastCGIPools.empty());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(ProcessListed(Children[i].Pid));
    EXPECT_TRUE(Peers[i].SeesEOF());
  }
  const std::vector<std::string> Lines = WebLog();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_NE(Lines[0].find("FastCGI: process 1 of pool \"php\" still busy after 30 s, stopped"), std::string::npos)
      << Lines[0];
}

TEST_F(FastCGIPoolTest, StopProcessRefusesOnlyABusyRunningProcess) {
  struct Case {
    const char* Name;
    const char* Command;  // nullptr: a record without a process
    bool Busy;
    bool Ended;  // the process has exited before the stop
    bool Stopped;
  } Cases[] = {
      {"idle, running", "sleep 1000", false, false, true},
      {"idle, ended", "true", false, true, true},
      {"busy, running", "sleep 1000", true, false, false},
      {"busy, ended", "true", true, true, true},
      {"busy, no process", nullptr, true, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TPeer Peer;
    TChild Child;
    TFastCGIProcess* Rec;
    if (C.Command) {
      Rec = StartRecord(C.Command, Peer, C.Busy, Child);
    } else {
      Rec = new TFastCGIProcess;
      Rec->Busy = C.Busy;
      Rec->Socket = Peer.Server();
    }
    if (C.Ended) {
      EXPECT_EQ(platform::WaitForSingleObject(Child.Process, platform::INFINITE), platform::WAIT_OBJECT_0);
    }
    EXPECT_EQ(IsProcessRunning(*Rec), C.Command && !C.Ended);
    const TFastCGIProcess Before = *Rec;

    EXPECT_EQ(StopProcess(*Rec), C.Stopped);

    if (C.Stopped) {
      EXPECT_EQ(Rec->Socket, nullptr);
      EXPECT_EQ(Rec->ProcessHandle, 0);
      EXPECT_EQ(Rec->ThreadHandle, 0);
      EXPECT_FALSE(Rec->Busy);
      EXPECT_TRUE(Peer.SeesEOF());
      if (C.Command) {
        EXPECT_FALSE(ProcessListed(Child.Pid));
      }
    } else {
      EXPECT_EQ(Rec->Socket, Before.Socket);
      EXPECT_EQ(Rec->ProcessHandle, Before.ProcessHandle);
      EXPECT_TRUE(Rec->Busy);
      EXPECT_TRUE(Peer.StillOpen());
      EXPECT_TRUE(ProcessListed(Child.Pid));
      Rec->Busy = false;
      EXPECT_TRUE(StopProcess(*Rec));
    }
    delete Rec;
  }
}

TEST(FastCGIUnitTest, UnitEndStopsThePools) {
  TPeer Peer;
  TChild Child;
  {
    test::TServerFixture Server;
    AddPool("php", {StartRecord("sleep 1000", Peer, false, Child)});
    EXPECT_TRUE(ProcessListed(Child.Pid));
  }
  EXPECT_EQ(PoolLock, nullptr);
  EXPECT_TRUE(FastCGIPools.empty());
  EXPECT_FALSE(ProcessListed(Child.Pid));
  EXPECT_TRUE(Peer.SeesEOF());
}

}  // namespace
}  // namespace qz
