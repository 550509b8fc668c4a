/*
 * Checks named pipes that live as Unix sockets below the folder named by QZ_ROOT, and the
 * duplicating of handles. Tests create a server instance through Serve, join it with
 * OpenNamedPipe, accept with ConnectNamedPipe and move bytes with ReadSome and Write. Error checks
 * read GetLastError straight after the failing call, so no other platform call may be put between
 * them. Tests with time limits install a FakeClock first, and then compare exact tick counts.
 */
#include "platform/win/Pipes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Processes.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

// Only the first argument of FakeClock. The checks below read GetTickCount64, which starts from
// the second argument.
constexpr FILETIME kNoon = 133500000000000000ULL;

// A fresh stand-in root for each test.
class PipesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("QZ_ROOT");
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // from getenv.
    if (old) FSaved = old, FHadRoot = true;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
  }
  void TearDown() override {
    // Hooks set by a test capture its local variables by reference, so none may stay installed
    // once the test body has returned.
    SetWaitNamedPipeHook(nullptr);
    // An unset variable is put back as unset, not as an empty string.
    if (FHadRoot)
      setenv("QZ_ROOT", FSaved.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

  // The pipe is in byte mode, so reads are not bound to the sizes of the writes. A maxInstances of
  // 1 lets a test reach the instance limit with its second call.
  HANDLE Serve(const std::string& name, DWORD maxInstances = 4) {
    return CreateNamedPipe(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, maxInstances,
                           4096, 4096, 0);
  }

  test::TempDir FRoot;
  std::string FSaved;
  bool FHadRoot = false;
};

// Returns what one read delivers, at most count bytes: "ping" read with 16 gives four characters,
// without waiting for twelve more. A failed read gives "<error>", a text no test sends, while
// GetLastError still holds the reason.
std::string ReadSome(HANDLE h, DWORD count) {
  std::string s(count, '\0');
  DWORD n = 0;
  if (!ReadFile(h, s.data(), count, n)) return "<error>";
  s.resize(n);
  return s;
}

// A short write counts as a failure too.
bool Write(HANDLE h, const std::string& s) {
  DWORD n = 0;
  return WriteFile(h, s.data(), static_cast<DWORD>(s.size()), n) && n == s.size();
}

TEST_F(PipesTest, ServerAndClientTalkBothWaysAndDisconnectEndsTheClient) {
  HANDLE server = Serve("\\\\.\\pipe\\Talk");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  struct stat st;
  ASSERT_EQ(stat((FRoot.Path() + "/Pipes/talk").c_str(), &st), 0) << "the socket lies below the root";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The file name is the pipe name in lower case, which is how names differing only in case meet
  // at one socket.
  EXPECT_EQ(NamedPipeSocketPath("\\\\.\\pipe\\Talk"), FRoot.Path() + "/Pipes/talk");

  // Names compare without regard to case.
  HANDLE client = OpenNamedPipe("\\\\.\\PIPE\\TALK", GENERIC_READ | GENERIC_WRITE);
  // The open succeeds before the server accepts, since the connection waits in the socket's queue.
  // This lets one thread play both sides.
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server));
  // The instance already has its client, so a second connect returns false with an error that says
  // so.
  EXPECT_FALSE(ConnectNamedPipe(server));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

  ASSERT_TRUE(Write(client, "ping"));
  EXPECT_EQ(ReadSome(server, 16), "ping");
  ASSERT_TRUE(Write(server, "pong!"));
  // A wait of 0 only polls: the client handle counts as signalled because "pong!" is there to
  // read.
  EXPECT_EQ(WaitForSingleObject(client, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ReadSome(client, 16), "pong!");

  ASSERT_TRUE(DisconnectNamedPipe(server));
  DWORD n = 0;
  char c;
  EXPECT_FALSE(ReadFile(client, &c, 1, n));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  // A write to the gone server fails instead of killing the process.
  DWORD written = 0;
  EXPECT_FALSE(WriteFileWithTimeout(client, "x", 1, written, 1000));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(client);

  // The instance serves the next client.
  HANDLE second = OpenNamedPipe("\\\\.\\pipe\\talk", GENERIC_READ | GENERIC_WRITE);
  // The same server handle is used again. DisconnectNamedPipe ended only the connection, not the
  // instance.
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server));
  ASSERT_TRUE(Write(second, "again"));
  EXPECT_EQ(ReadSome(server, 16), "again");
  CloseHandle(second);
  EXPECT_EQ(ReadSome(server, 16), "<error>") << "a client that went away reads as a broken pipe";
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

  CloseHandle(server);
  EXPECT_NE(stat((FRoot.Path() + "/Pipes/talk").c_str(), &st), 0) << "the last instance removes the socket";
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\talk", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipesTest, NamesAndInstanceLimits) {
  struct Case {
    const char* Name;
    DWORD Error;
  } bad[] = {{"Talk", ERROR_INVALID_NAME}, {"\\\\.\\pipe\\", ERROR_INVALID_NAME}, {"C:\\pipe\\x", ERROR_INVALID_NAME}};
  // Creating and opening must refuse the same names: one without the prefix, one with nothing
  // after it, and a file path.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Serve(c.Name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.Error);
    EXPECT_EQ(OpenNamedPipe(c.Name, GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.Error);
  }
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\nobody", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE one = Serve("\\\\.\\pipe\\single", 1);
  ASSERT_NE(one, INVALID_HANDLE_VALUE);
  // "Single" and "single" are one pipe, so this would be a second instance where the first call
  // allowed 1.
  EXPECT_EQ(Serve("\\\\.\\pipe\\Single", 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(one);
  one = Serve("\\\\.\\pipe\\single", 1);
  EXPECT_NE(one, INVALID_HANDLE_VALUE) << "a closed pipe can be made again";
  CloseHandle(one);

  // A name longer than a socket path allows, and "/" inside a name.
  std::string longName = "\\\\.\\pipe\\" + std::string(300, 'n') + "/x";
  // The name has over 300 characters, while sun_path on Linux holds 108 bytes. The server and the
  // client must both arrive at the same shorter path.
  HANDLE server = Serve(longName);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = OpenNamedPipe(longName, GENERIC_WRITE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectNamedPipe(server));
  ASSERT_TRUE(Write(client, "long"));
  EXPECT_EQ(ReadSome(server, 8), "long");
  // Merely cutting the name off would drop the last letter, and "/y" would reach the server of
  // "/x".
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\" + std::string(300, 'n') + "/y", GENERIC_WRITE), INVALID_HANDLE_VALUE)
      << "names differing at the end stay apart";
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipesTest, LeftOverSocketIsReplacedAndALiveOneRefused) {
  // bind creates the socket file but not the folder around it.
  ASSERT_TRUE(ForceFolders(FRoot.Path() + "/Pipes"));
  // A socket file whose process ended: bound, never listening, closed.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = FRoot.Path() + "/Pipes/stale";
  // Strictly less, so that a zero byte from the cleared addr remains after the copied path.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing the descriptor leaves the file behind, and a plain bind to that path would fail.
  close(fd);
  HANDLE server = Serve("\\\\.\\pipe\\stale");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);

  // One that another listener serves.
  fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding the same path again works only because closing the server removed its socket file.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  EXPECT_EQ(Serve("\\\\.\\pipe\\stale"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Nothing but the unlink below removes this file, as the socket was made without
  // CreateNamedPipe.
  close(fd);
  unlink(path.c_str());
}

TEST_F(PipesTest, FullQueueIsBusyAndWaitNamedPipePollsTheClock) {
  test::FakeClock clock(kNoon, 1000);
  // A missing pipe fails at once. The clock still stands at 1000 when it is checked further down.
  EXPECT_FALSE(WaitNamedPipe("\\\\.\\pipe\\busy", 2000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  HANDLE server = Serve("\\\\.\\pipe\\busy", 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(WaitNamedPipe("\\\\.\\pipe\\busy", 2000));
  EXPECT_EQ(GetTickCount64(), 1000u) << "a free pipe is no wait";
  // Nobody accepts this client yet, so it holds the only place in the queue and the next open
  // finds the pipe busy.
  HANDLE first = OpenNamedPipe("\\\\.\\pipe\\busy", GENERIC_WRITE);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenNamedPipe("\\\\.\\pipe\\busy", GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  int polls = 0;
  SetWaitNamedPipeHook([&](const std::string&) { ++polls; });
  EXPECT_FALSE(WaitNamedPipe("\\\\.\\pipe\\busy", 2000));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  // 1000 at the start plus the full limit of 2000.
  EXPECT_EQ(GetTickCount64(), 3000u);
  EXPECT_GT(polls, 1);

  // The server takes the waiting client during the wait: the pipe is free again.
  polls = 0;
  SetWaitNamedPipeHook([&](const std::string&) {
    // Accepting on the third poll empties the queue, so the wait has to succeed on that poll
    // without a fourth.
    if (++polls == 3) {
      EXPECT_TRUE(ConnectNamedPipe(server));
    }
  });
  EXPECT_TRUE(WaitNamedPipe("\\\\.\\pipe\\busy", 2000));
  EXPECT_EQ(polls, 3);
  // Running into the limit would have ended at 3000 + 2000 = 5000.
  EXPECT_LT(GetTickCount64(), 5000u);
  HANDLE second = OpenNamedPipe("\\\\.\\pipe\\busy", GENERIC_WRITE);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
  CloseHandle(first);
  CloseHandle(server);
}

TEST_F(PipesTest, CancelIoExEndsAWaitingConnect) {
  HANDLE server = Serve("\\\\.\\pipe\\cancel");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  BOOL connected = true;
  DWORD error = 0;
  std::thread waiter([&] {
    connected = ConnectNamedPipe(server);
    // Read on the waiting thread, directly after the call that set it.
    error = GetLastError();
  });
  // Nothing orders the two threads, so the cancel may come before or during the connect. The
  // expected result is the same for both.
  ASSERT_TRUE(CancelIoEx(server));
  waiter.join();
  EXPECT_FALSE(connected);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(12345)) << "no pipe instance";
  CloseHandle(server);
}

TEST_F(PipesTest, TransfersWaitAtMostTheirLimit) {
  test::FakeClock clock(kNoon, 0);
  HANDLE server = Serve("\\\\.\\pipe\\slow");
  HANDLE client = OpenNamedPipe("\\\\.\\pipe\\slow", GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  char buf[8];
  DWORD n = 99;
  // n starts at 99 to show that a timed-out read sets it to 0. The minute passes on the fake clock
  // only.
  EXPECT_FALSE(ReadFileWithTimeout(client, buf, sizeof buf, n, 60000));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetTickCount64(), 60000u);

  // Nobody reads: the socket's buffers fill and the next write times out.
  std::string block(1 << 16, 'w');
  uint64_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    DWORD w = 0;
    // A write may take just part of the block, so w is added up rather than the block size. The
    // loop ends at the first write that finds no room for 500 ticks.
    if (!WriteFileWithTimeout(client, block.data(), static_cast<DWORD>(block.size()), w, 500)) break;
    ASSERT_GT(w, 0u);
    total += w;
  }
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, 1000u * block.size());
  // 60000 from the read plus 500 from the last write: the writes that found room did not move the
  // clock.
  EXPECT_EQ(GetTickCount64(), 60500u);
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipesTest, DuplicatesHandlesOfLiveProcessesOnly) {
  HANDLE rd, wr;
  ASSERT_TRUE(CreatePipe(rd, wr));
  DWORD pid = AddProcessEntry("/srv/service.exe");
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, pid);
  ASSERT_NE(process, 0);
  HANDLE copy = 0;
  // The entry stands for another process, yet wr was opened by the test itself. The call accepts
  // that value as the source handle while the entry is alive.
  ASSERT_TRUE(DuplicateHandle(process, wr, GetCurrentProcess(), copy, 0, false, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(copy, wr);
  ASSERT_TRUE(Write(copy, "dup"));
  EXPECT_EQ(ReadSome(rd, 8), "dup");
  HANDLE bad = 0;
  EXPECT_FALSE(DuplicateHandle(process, 999999, GetCurrentProcess(), bad, 0, false, DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(TerminateProcess(process, 0));
  // The same call as before, failing now only because the source process has ended. The target
  // variable must stay 0.
  EXPECT_FALSE(DuplicateHandle(process, wr, GetCurrentProcess(), bad, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(bad, 0);
  // Closing the source with the duplicate.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), wr, GetCurrentProcess(), bad, 0, false, DUPLICATE_CLOSE_SOURCE));
  // The close fails because the duplication has already closed wr, leaving the pipe's end in bad.
  EXPECT_FALSE(CloseHandle(wr));
  CloseHandle(bad);
  CloseHandle(copy);
  CloseHandle(rd);
  CloseHandle(process);
  // The process table outlives the test, so its entry must not reach later ones.
  ClearProcessTable();
}

}  // namespace
}  // namespace qz::platform
