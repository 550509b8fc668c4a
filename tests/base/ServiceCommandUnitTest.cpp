/*
 * Drives the calls that name, find and talk to a service, from the kind byte down to the bytes on
 * the pipe. With IsNT true, state comes from the service manager or a service window, and requests
 * go over a named pipe; with IsNT false, windows, a mutex and pipe ends published in the registry
 * take over. The far end is a pipe made by Serve, a Python child that reports what it decoded, or
 * a real service process. The fixture gives the fixture tests their own QZ_ROOT and restores the
 * globals IsNT and PipeTimeout afterwards, because the code under test reads both.
 */
#include "base/ServiceCommandUnit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemUnit.h"
#include "platform/registry/Registry.h"
#include "platform/forms/Messages.h"
#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Mutexes.h"
#include "platform/win/Pipes.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "platform/win/Windows.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

namespace pf = qz::platform;
// Start time for the fake clock. The tests that use it check tick counts, which start from the
// second constructor argument, so no expectation depends on this value.
constexpr pf::FILETIME kNoon = 133500000000000000ULL;

// A fresh stand-in root, IsNT as the test sets it, and the pipe time-out
// given back afterwards.
class ServiceCommandTest : public ::testing::Test {
 protected:
  // Saves the old values before changing them, since the environment and IsNT outlive the test.
  // FHadRoot tells an unset QZ_ROOT from one that was set to an empty text.
  void SetUp() override {
    const char* old = std::getenv("QZ_ROOT");
    if (old) FSaved = old, FHadRoot = true;
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    FSavedNT = IsNT;
    IsNT = true;
  }
  // Undoes what a test left in process-wide state. The wait hook has to go because a test's lambda
  // refers to locals that no longer exist by now, and the window callbacks hold this fixture, so
  // the windows are freed while it still lives.
  void TearDown() override {
    for (pf::HWND w : FWindows) {
      pf::UnregisterTopLevelWindow(w);
      pf::DeallocateHWnd(w);
    }
    pf::SetWaitNamedPipeHook(nullptr);
    pf::ClearProcessTable();
    PipeTimeout = PipeTimeoutDefault;
    IsNT = FSavedNT;
    if (FHadRoot)
      setenv("QZ_ROOT", FSaved.c_str(), 1);
    else
      unsetenv("QZ_ROOT");
  }

  // A service window of this thread; its messages are kept in Received.
  pf::HWND AddWindow(const char* className, const char* caption) {
    pf::HWND w = pf::AllocateHWnd([this](pf::TMessage& m) {
      Received.push_back(m);
      // A marker: a caller that gets 77 back knows the message reached this window, while 0 means
      // that nothing took it.
      m.Result = 77;
    });
    pf::RegisterTopLevelWindow(w, className, caption);
    FWindows.push_back(w);
    return w;
  }

  // Creates the pipe but accepts nobody. A client can still connect and write while it waits in
  // the queue, which lets one thread play both sides: call the client first, then ConnectNamedPipe
  // and read. The test closes the handle.
  pf::HANDLE Serve(const std::string& name, pf::DWORD maxInstances = 4) {
    return pf::CreateNamedPipe("\\\\.\\pipe\\" + name, pf::PIPE_ACCESS_DUPLEX, 0, maxInstances, 4096, 4096, 0);
  }

  // Destroyed after TearDown, so QZ_ROOT no longer names the folder when it goes.
  test::TempDir FRoot;
  std::vector<pf::TMessage> Received;

 private:
  std::string FSaved;
  bool FHadRoot = false;
  bool FSavedNT = false;
  std::vector<pf::HWND> FWindows;
};

// The Python service end of one pipe (tests/base/pipe_peer.py), serving one
// connection per mode; Finish gives its report lines.
class PythonPeer {
 public:
  // Starts the child and returns once it has printed its first line. Modes are passed in order, so
  // the test must make its calls in that same order.
  PythonPeer(const std::string& serviceName, const std::vector<std::string>& modes) {
    std::string path = pf::NamedPipeSocketPath("\\\\.\\pipe\\" + serviceName);
    // The pipe name maps to a socket path, and its folder must exist before the child can open the
    // socket there.
    EXPECT_TRUE(pf::ForceFolders(path.substr(0, path.rfind('/'))));
    std::string cmd = std::string(test::Python3()) + " " + test::ShellQuote(test::DataPath("base/pipe_peer.py")) +
                      " " + test::ShellQuote(path);
    for (const std::string& m : modes) cmd += " " + test::ShellQuote(m);
    FPipe = popen(cmd.c_str(), "r");
    char line[64] = {0};
    // Without this handshake the first client could call before the child listens and fail for no
    // reason of its own.
    if (!FPipe || !fgets(line, sizeof line, FPipe) || std::string(line) != "ready\n")
      ADD_FAILURE() << "the Python peer did not start";
  }
  // Acts when a test left before Finish; pclose then waits for the child to end.
  ~PythonPeer() {
    if (FPipe) pclose(FPipe);
  }
  // Reads until the child closes its output, so it blocks until the child is done with its modes.
  // Call it after the last request. FPipe is cleared after pclose so that the destructor does not
  // close it a second time.
  std::vector<std::string> Finish() {
    std::vector<std::string> lines;
    char buf[1 << 16];
    while (FPipe && fgets(buf, sizeof buf, FPipe)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    int status = FPipe ? pclose(FPipe) : -1;
    FPipe = nullptr;
    EXPECT_EQ(status, 0) << "the Python peer failed";
    return lines;
  }

 private:
  FILE* FPipe = nullptr;
};

// Joins the hex of the fields with commas and keeps empty fields as gaps: {"Ping", "", ""} gives
// "50696e67,,". A field that moved to another position therefore shows up.
std::string FieldsHex(const std::vector<std::string>& fields) {
  std::string r;
  for (size_t i = 0; i < fields.size(); ++i) r += (i ? "," : "") + test::Hex(fields[i]);
  return r;
}

// The period of 251 does not divide the usual buffer sizes, so a lost or repeated block changes
// the text. Dropping 4096 bytes, for example, shifts the pattern by 4096 % 251 = 80.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Names are looked up by the whole byte: 0x84 gives an empty name, although the window lookup
// treats 0x82 like 2. Several kinds share one service, as 2, 7 and 10 do, and differ in the
// alternative short name.
TEST(ServiceNameTest, NamesAndWindowsPerKind) {
  struct Case {
    uint8_t Kind;
    const char* Service;
    const char* Short;
    const char* Alternative;
  } cases[] = {
      {0, "TulvoSMTP", "SMTP", "SMTP"},          {1, "TulvoPOP3", "POP3", "POP3"},
      {2, "TulvoControl", "Control", "Control"}, {3, "TulvoIM", "IM", "IM"},
      {4, "TulvoCalendar", "GroupWare", "GroupWare"}, {7, "TulvoControl", "Control", "LDAP"},
      {8, "TulvoPOP3", "POP3", "IMAP"},          {10, "TulvoControl", "Control", "FTP"},
      {12, "TulvoIM", "IM", "SIP"},              {14, "TulvoControl", "", ""},
      {19, "TulvoControl", "", ""},              {5, "", "", ""},
      {6, "", "", ""},                           {0x84, "", "", ""},
      {255, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    // Starts with old text to show that an unknown kind clears the output and does not leave it as
    // it was.
    std::string name = "stale";
    GetServiceName(c.Kind, false, false, name);
    EXPECT_EQ(name, c.Service);
    EXPECT_EQ(GetServiceName(c.Kind, false, true), c.Service) << "Alternative is for short names";
    EXPECT_EQ(GetServiceName(c.Kind, true, false), c.Short);
    EXPECT_EQ(GetServiceName(c.Kind, true, true), c.Alternative);
  }
  // The short name of kind 20 is the file name of the running program, so the parameters are set
  // for these two checks and reset at once for the tests that follow.
  pf::SetProcessParams({"/opt/tulvo/mailserver.exe", "/x"});
  EXPECT_EQ(GetServiceName(20, true), "mailserver.exe");
  EXPECT_EQ(GetServiceName(20, false), "");
  pf::ResetProcessParams();
}

// Both class name and caption have to match: the third window has the right class but another
// caption, so kind 4 finds nothing.
TEST_F(ServiceCommandTest, ServiceWindowsByKindIgnoringTheTopBit) {
  pf::HWND control = AddWindow("TControlForm", "Control");
  pf::HWND im = AddWindow("TIMForm", "Instant Messaging");
  AddWindow("TGroupWareForm", "Wrong caption");
  struct Case {
    uint8_t Kind;
    pf::HWND Window;
  } cases[] = {{2, control}, {7, control}, {10, control}, {14, control}, {19, control}, {0x82, control},
               {3, im},      {12, im},      {0x8C, im},   {4, nullptr},  {0, nullptr},  {20, nullptr},
               {5, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Kind));
    EXPECT_EQ(FindServiceWindow(c.Kind), c.Window);
  }

  // A sent message is handled inside the call, so Received already holds it and the window's
  // result comes back.
  EXPECT_EQ(SendServiceWindowMessage(3, 0x500, 1, 2), 77);
  ASSERT_EQ(Received.size(), 1u);
  EXPECT_EQ(Received[0].Msg, 0x500u);
  EXPECT_EQ(SendServiceWindowMessage(4, 0x500, 1, 2), 0) << "no window";
  // A posted message waits in the queue: true means queued, and Received grows only once
  // ProcessMessages runs.
  EXPECT_TRUE(PostServiceWindowMessage(12, 0x501, 3, 4));
  EXPECT_FALSE(PostServiceWindowMessage(1, 0x501, 3, 4));
  pf::ProcessMessages();
  ASSERT_EQ(Received.size(), 2u);
  EXPECT_EQ(Received[1].Msg, 0x501u);
  EXPECT_EQ(Received[1].LParam, 4);

  // A window of another thread cannot take a sent message; the answer is 0.
  pf::LRESULT fromOther = -1;
  std::thread([&] { fromOther = SendServiceWindowMessage(3, 0x500, 0, 0); }).join();
  EXPECT_EQ(fromOther, 0);
}

// The peer takes one connection per mode, in order, so the list of modes and the loop of calls
// must stay in step. A reply length of zero or below is a success with empty text, while a reply
// that is cut short or too long fails and clears the output.
TEST_F(ServiceCommandTest, CommandsAndRepliesAgainstThePythonPeer) {
  struct Case {
    const char* Mode;
    std::vector<std::string> Args;  // command and up to four arguments
    bool Ok;
    std::string Reply;
  } cases[] = {
      {"text:31", {"IsAddressBookEmail", "a@example.com"}, true, "1"},
      {"zero", {"Ping"}, true, ""},
      {"negative", {"Ping", "", "third"}, true, ""},
      {"truncated", {"GetList", "x"}, false, ""},
      {"huge", {"GetList", "x"}, false, ""},
      {"over", {"GetList", "x"}, false, ""},
      {"split:48656c6c6f", {"Hello", "a", "b", "c", "d"}, true, "Hello"},
      {"pattern:200000", {"Big", std::string("\x00\xff;=\r\n", 6)}, true, Pattern(200000)},
  };
  PipeTimeout = 10000;  // a fault fails in seconds, not minutes
  std::vector<std::string> modes;
  for (const Case& c : cases) modes.push_back(c.Mode);
  // One more connection for SendServiceMessage, which waits for no reply.
  modes.push_back("none");
  PythonPeer peer("TulvoCalendar", modes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Mode);
    std::vector<std::string> a = c.Args;
    // Pads short cases with empty strings so that a[0] to a[4] exist.
    a.resize(5);
    std::string reply = "stale";
    EXPECT_EQ(GroupWareCommand(reply, a[0], a[1], a[2], a[3], a[4]), c.Ok);
    EXPECT_TRUE(reply == c.Reply) << reply.size() << " bytes";
  }
  // The service's window tells that it runs; the message goes over the pipe.
  AddWindow("TGroupWareForm", "GroupWare");
  EXPECT_EQ(SendServiceMessage(4, 1234, 7, -3), 1);
  EXPECT_TRUE(Received.empty()) << "not through the window";

  std::vector<std::string> lines = peer.Finish();
  // One line for each case and a last one for the message.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> fields = cases[i].Args;
    // A command travels with eight fields however few were given, so the expected list is padded
    // to eight as well.
    fields.resize(8);
    EXPECT_EQ(lines[i], "cmd 4105 8 7 ok " + FieldsHex(fields)) << cases[i].Mode;
  }
  // The arguments 1234, 7 and -3 arrive as given, the negative one with its sign. The leading 4096
  // is 0x1000, the first word of the raw request checked in the service manager test below.
  EXPECT_EQ(lines.back(), "msg 4096 1234 7 -3 0 0");
}

TEST_F(ServiceCommandTest, IMAndControlCommandsUseTheirPipesAndCodes) {
  {
    // The peer's text is given in hex: 6f6b is "ok".
    PythonPeer peer("TulvoIM", {"text:6f6b"});
    std::string reply;
    EXPECT_TRUE(IMServiceCommand(reply, "IMSendMessage", "from", "to", "text", "4th"));
    EXPECT_EQ(reply, "ok");
    auto lines = peer.Finish();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cmd 4111 8 7 ok " + FieldsHex({"IMSendMessage", "from", "to", "text", "4th", "", "", ""}));
  }
  {
    PythonPeer peer("TulvoControl", {"zero"});
    std::string reply;
    // Eight different arguments with an empty one in third place, so that a swapped, dropped or
    // closed-up field would change the peer's line.
    std::vector<std::string> args = {"SMSHTTP", "1", "", "3", "4", "5", "6", "7"};
    EXPECT_TRUE(ControlServiceCommand(reply, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7]));
    auto lines = peer.Finish();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cmd 4112 8 7 ok " + FieldsHex(args));
  }
  std::string reply = "stale";
  // The peer had one mode and has ended, so this call meets no server. It must also clear the old
  // reply.
  EXPECT_FALSE(ControlServiceCommand(reply, "SMSHTTP")) << "nobody serves the pipe";
  EXPECT_EQ(reply, "");
}

// The service "TulvoCalendar" run in this process by the service manager
// stand-in: its launcher starts the dispatcher on a thread of its own.
TEST_F(ServiceCommandTest, ServiceManagerTellsTheStateWithoutAWindow) {
  pf::SC_HANDLE manager = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0);
  pf::SC_HANDLE service =
      pf::CreateService(manager, "TulvoCalendar", "GroupWare", pf::SERVICE_ALL_ACCESS, pf::SERVICE_WIN32_OWN_PROCESS,
                        pf::SERVICE_DEMAND_START, pf::SERVICE_ERROR_NORMAL, "/srv/calendar", "", nullptr, "", "", "");
  ASSERT_NE(service, 0);
  // Created but not started, the service counts as stopped.
  EXPECT_FALSE(IsServiceInState(4, ServiceRunning));
  EXPECT_TRUE(IsServiceInState(4, static_cast<int32_t>(pf::SERVICE_STOPPED)));

  pf::TEvent running(true, false), stop(true, false);
  std::thread dispatcherThread;
  // The launcher and the service body use this test's locals by reference, so the thread is joined
  // and the launcher removed before the test ends.
  pf::SetServiceLauncher([&](const std::string&, const std::string&) {
    dispatcherThread = std::thread([&] {
      pf::StartServiceCtrlDispatcher({{"TulvoCalendar", [&](const std::vector<std::string>&) {
                                         pf::SERVICE_STATUS_HANDLE h = 0;
                                         h = pf::RegisterServiceCtrlHandler("TulvoCalendar", [&](pf::DWORD control) {
                                           // The handler does no more than wake the service body,
                                           // which reports the stop itself.
                                           if (control == pf::SERVICE_CONTROL_STOP) stop.SetEvent();
                                         });
                                         pf::SERVICE_STATUS st;
                                         st.dwServiceType = pf::SERVICE_WIN32_OWN_PROCESS;
                                         st.dwCurrentState = pf::SERVICE_RUNNING;
                                         st.dwControlsAccepted = pf::SERVICE_ACCEPT_STOP;
                                         pf::SetServiceStatus(h, st);
                                         // Comes after the report, so that the test, once woken,
                                         // finds the running state already published.
                                         running.SetEvent();
                                         // Holds the service in the running state until the stop
                                         // control arrives; returning earlier would end it.
                                         stop.WaitFor(pf::INFINITE);
                                         st.dwCurrentState = pf::SERVICE_STOPPED;
                                         pf::SetServiceStatus(h, st);
                                       }}});
    });
    return true;
  });
  ASSERT_TRUE(pf::StartService(service, {}));
  ASSERT_EQ(running.WaitFor(pf::INFINITE), pf::TWaitResult::wrSignaled);
  EXPECT_TRUE(IsServiceInState(4, ServiceRunning));
  EXPECT_FALSE(IsServiceInState(4, static_cast<int32_t>(pf::SERVICE_STOPPED)));
  EXPECT_FALSE(IsServiceInState(2, ServiceRunning)) << "another kind's service";
  EXPECT_FALSE(IsServiceInState(20, ServiceRunning));

  // Running: the window message goes over the pipe.
  pf::HANDLE server = Serve("TulvoCalendar");
  // Succeeds before the server has accepted anyone: the client writes into the queued connection
  // and leaves, and the bytes are read afterwards.
  EXPECT_EQ(SendServiceMessage(4, 0x4C8, 9, 10), 1);
  ASSERT_TRUE(pf::ConnectNamedPipe(server));
  std::string request(64, '\0');
  pf::DWORD n = 0;
  std::string got;
  while (pf::ReadFile(server, request.data(), 64, n) && n > 0) got.append(request.data(), n);
  // Five little-endian 32-bit words: 0x1000, the message 0x4C8 (c8 04 00 00), then 9, 10 and 0, 20
  // bytes in all.
  EXPECT_EQ(test::Hex(got), "00100000" "c8040000" "09000000" "0a000000" "00000000");
  pf::CloseHandle(server);

  pf::SERVICE_STATUS status;
  EXPECT_TRUE(pf::ControlService(service, pf::SERVICE_CONTROL_STOP, status));
  // The stop control merely signals the body. After the join its stopped report has been made, so
  // the state check below cannot come too early.
  dispatcherThread.join();
  pf::SetServiceLauncher(nullptr);
  EXPECT_FALSE(IsServiceInState(4, ServiceRunning));
  EXPECT_TRUE(pf::DeleteService(service));
  pf::CloseServiceHandle(service);
  pf::CloseServiceHandle(manager);
}

TEST_F(ServiceCommandTest, StoppedServiceLeavesThePipeUntouched) {
  // One instance, so that a single client fills the queue. The probe below relies on this.
  pf::HANDLE server = Serve("TulvoCalendar", 1);
  ASSERT_NE(server, pf::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IsServiceInState(4, ServiceRunning));
  // The service is not running, so the answer is 0 although a pipe of its name is there to be
  // opened.
  EXPECT_EQ(SendServiceMessage(4, 0x400, 1, 2), 0);
  // The queue takes one client: had the call connected, this one would find it busy.
  pf::HANDLE probe = pf::OpenNamedPipe("\\\\.\\pipe\\TulvoCalendar", pf::GENERIC_WRITE);
  EXPECT_NE(probe, pf::INVALID_HANDLE_VALUE);
  pf::CloseHandle(probe);
  pf::CloseHandle(server);
}

TEST_F(ServiceCommandTest, BusyPipeIsWaitedForTwoSecondsThenTriedOnce) {
  // Waiting moves this clock, so the two seconds can be checked to the tick and cost no real time.
  test::FakeClock clock(kNoon, 0);
  pf::HANDLE server = Serve("TulvoCalendar", 1);
  // Fills the single place in the queue, which makes the pipe busy for the next client.
  pf::HANDLE blocker = pf::OpenNamedPipe("\\\\.\\pipe\\TulvoCalendar", pf::GENERIC_WRITE);
  ASSERT_NE(blocker, pf::INVALID_HANDLE_VALUE);
  {
    TPipeClient client("TulvoCalendar");
    EXPECT_FALSE(client.Connected);
    // The name stays even when the connection fails, unlike in the case without named pipes and
    // without a mutex.
    EXPECT_EQ(client.Name, "TulvoCalendar");
  }
  EXPECT_EQ(pf::GetTickCount64(), 2000u);
  std::string reply = "stale";
  // A command meets the same busy pipe, fails and clears the reply.
  EXPECT_FALSE(GroupWareCommand(reply, "Ping"));
  EXPECT_EQ(reply, "");

  // The service takes the waiting client within the two seconds.
  int polls = 0;
  // Runs while the client waits. On the fifth poll the server accepts the blocker, which frees the
  // queue for the client before its time is up.
  pf::SetWaitNamedPipeHook([&](const std::string&) {
    if (++polls == 5) {
      EXPECT_TRUE(pf::ConnectNamedPipe(server));
    }
  });
  // The failed attempts above have already moved the clock, so the wait is measured from here.
  uint64_t before = pf::GetTickCount64();
  {
    TPipeClient client("TulvoCalendar");
    EXPECT_TRUE(client.Connected);
  }
  EXPECT_LT(pf::GetTickCount64() - before, 2000u);
  pf::CloseHandle(blocker);
  pf::CloseHandle(server);
}

// The limit holds for reading and for writing. Connecting succeeds in both parts because the queue
// has room, so the time spent is that of the transfer.
TEST_F(ServiceCommandTest, HungServiceCostsAtMostThePipeTimeout) {
  test::FakeClock clock(kNoon, 0);
  pf::HANDLE server = Serve("TulvoCalendar");
  std::string reply = "stale";
  EXPECT_FALSE(GroupWareCommand(reply, "Ping"));  // written, never answered
  EXPECT_EQ(reply, "");
  // The default of PipeTimeout, used up in full while waiting for a reply.
  EXPECT_EQ(pf::GetTickCount64(), 60000u);

  // Nobody reads: a request larger than the socket's buffers cannot be written.
  PipeTimeout = 1500;
  EXPECT_FALSE(GroupWareCommand(reply, "Store", std::string(4 << 20, 'x')));
  // 60000 from the first call plus the 1500 set above.
  EXPECT_EQ(pf::GetTickCount64(), 61500u);
  pf::CloseHandle(server);
}

// A message is a four-byte little-endian length followed by that many bytes. A negative length,
// such as 00 00 00 80, reads as an empty message. Lengths up to 16 MiB are accepted, and bytes
// beyond the length are left unread: length 3 before "abcdef" gives "abc".
TEST_F(ServiceCommandTest, ReadMessageRefusesHugeLengthsAndReadsSplitOnes) {
  struct Case {
    std::string Data;
    bool Ok;
    std::string Text;
  } cases[] = {
      {std::string("\x03\x00\x00\x00" "abc", 7), true, "abc"},
      {std::string("\x03\x00\x00\x00" "abcdef", 10), true, "abc"},
      {std::string("\x00\x00\x00\x00", 4), true, ""},
      {std::string("\xff\xff\xff\xff" "x", 5), true, ""},
      {std::string("\x00\x00\x00\x80", 4), true, ""},
      {std::string("\x05\x00\x00\x00" "ab", 6), false, ""},
      {std::string("\x05\x00", 2), false, ""},
      {"", false, ""},
      {std::string("\x00\x00\x00\x01" "x", 5), false, ""},  // 16 MiB is taken, but the bytes end
      {std::string("\x01\x00\x00\x01" "x", 5), false, ""},  // 16 MiB + 1 is refused
      {std::string("\xff\xff\xff\x7f" "x", 5), false, ""},
  };
  IsNT = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Hex(c.Data));
    pf::HANDLE rd, wr;
    ASSERT_TRUE(pf::CreatePipe(rd, wr));
    pf::DWORD n;
    ASSERT_TRUE(c.Data.empty() || pf::WriteFile(wr, c.Data.data(), static_cast<pf::DWORD>(c.Data.size()), n));
    // Closed before the read, so that data shorter than its length ends the read and does not
    // leave it waiting.
    pf::CloseHandle(wr);
    TPipe pipe;
    pipe.ReadHandle = rd;
    std::string text = "stale";
    EXPECT_EQ(pipe.ReadMessage(text), c.Ok);
    EXPECT_EQ(text, c.Text);
  }
}

// The client looks for a mutex with the service's name, then for the process id and two handles in
// the registry, and works on copies of those handles. The steps below add one piece at a time and
// show that it stays unconnected until the last one is in place.
TEST_F(ServiceCommandTest, WithoutNamedPipesThePublishedEndsAreUsed) {
  IsNT = false;
  std::string reply = "stale";
  {
    TPipeClient client("TulvoCalendar");
    EXPECT_FALSE(client.Connected);
    EXPECT_EQ(client.Name, "") << "no mutex: the client keeps no name";
    EXPECT_TRUE(client.Registry != nullptr);
  }
  // Its existence marks the service as present, so the client now keeps the name.
  pf::HANDLE mutex = pf::CreateMutex(false, "TulvoCalendar");
  {
    TPipeClient client("TulvoCalendar");
    EXPECT_FALSE(client.Connected) << "nothing published";
    EXPECT_EQ(client.Name, "TulvoCalendar");
  }
  // The serving side: two pipes, the client's ends published with the process id.
  pf::HANDLE toServerRd, toServerWr, toClientRd, toClientWr;
  ASSERT_TRUE(pf::CreatePipe(toServerRd, toServerWr));
  ASSERT_TRUE(pf::CreatePipe(toClientRd, toClientWr));
  pf::DWORD pid = pf::AddProcessEntry("/srv/TulvoCalendar.exe");
  // Handles and the process id are published as hexadecimal text: 255 becomes "FF".
  auto hex = [](long long v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llX", v);
    return std::string(b);
  };
  {
    pf::TRegistry reg;
    reg.SetRootKey(pf::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\System\\CurrentControlSet\\Services\\Pipes\\TulvoCalendar", true));
    reg.WriteString("PID", hex(pid));
    reg.WriteString("HRP", hex(toClientRd));
    reg.WriteString("HWP", "zz");  // not hexadecimal: taken as 0
  }
  {
    TPipeClient client("TulvoCalendar");
    EXPECT_FALSE(client.Connected) << "a value of 0";
  }
  {
    pf::TRegistry reg;
    reg.SetRootKey(pf::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\System\\CurrentControlSet\\Services\\Pipes\\TulvoCalendar", true));
    // Replaces the unreadable value, and with it the set is complete.
    reg.WriteString("HWP", hex(toServerWr));
  }
  std::string answer = std::string("\x02\x00\x00\x00", 4) + "OK";
  pf::DWORD n;
  // The reply is put in the pipe before the command is sent. The test has one thread, so the
  // command would otherwise wait for an answer that nobody could write.
  ASSERT_TRUE(pf::WriteFile(toClientWr, answer.data(), static_cast<pf::DWORD>(answer.size()), n));
  EXPECT_TRUE(GroupWareCommand(reply, "IsAddressBookEmail", "b@example.com"));
  EXPECT_EQ(reply, "OK");
  std::string request(4096, '\0');
  ASSERT_TRUE(pf::ReadFile(toServerRd, request.data(), 4096, n));
  request.resize(n);
  // The request as a peer decodes it with struct and base64.
  std::string decoded = test::RunPython(
      "import base64,struct,sys\n"
      "d=bytes.fromhex(sys.stdin.read())\n"
      "code,length=struct.unpack('<ii',d[:8])\n"
      "f=d[8:].decode().split(';')\n"
      "print(code,length==len(d)-4,len(f),'|'.join(base64.b64decode(x).decode() for x in f))\n",
      test::Hex(request));
  // The length in the request equals the total less four: with an eight-byte head and N bytes of
  // fields it is N + 4. Eight base64 fields joined by semicolons follow, six of them empty here.
  EXPECT_EQ(decoded, "4105 True 8 IsAddressBookEmail|b@example.com||||||\n");
  {
    // The published ends stay the server's: the client closes only its copies.
    TPipeClient client("TulvoCalendar");
    EXPECT_TRUE(client.Connected);
    // Other handle values than the published ones: the client holds duplicates.
    EXPECT_NE(client.ReadHandle, toClientRd);
    EXPECT_NE(client.WriteHandle, toServerWr);
    EXPECT_EQ(client.PipeHandle, 0);
  }
  // Succeeds because no client has closed the original, although several have come and gone.
  EXPECT_TRUE(pf::CloseHandle(toClientRd));

  // A serving process that has ended.
  pf::HANDLE process = pf::OpenProcess(pf::PROCESS_TERMINATE, false, pid);
  // The registry values and the mutex stay behind, so the failure below comes from the process
  // having ended.
  ASSERT_TRUE(pf::TerminateProcess(process, 0));
  pf::CloseHandle(process);
  EXPECT_FALSE(GroupWareCommand(reply, "Ping"));
  pf::CloseHandle(toServerRd);
  pf::CloseHandle(toServerWr);
  pf::CloseHandle(toClientWr);
  pf::CloseHandle(mutex);
}

// A service counts as running when its window exists, and messages go to that window directly.
TEST_F(ServiceCommandTest, WithoutNamedPipesWindowsDecide) {
  IsNT = false;
  EXPECT_FALSE(IsServiceInState(4, ServiceRunning));
  EXPECT_EQ(SendServiceMessage(4, 0x401, 5, 6), 0) << "no window, nothing delivered";
  AddWindow("TGroupWareForm", "GroupWare");
  EXPECT_TRUE(IsServiceInState(4, ServiceRunning));
  EXPECT_TRUE(IsServiceInState(4, 1)) << "the state is not asked without the service manager";
  EXPECT_EQ(SendServiceMessage(4, 0x401, 5, 6), 1);
  ASSERT_EQ(Received.size(), 1u);
  EXPECT_EQ(Received[0].Msg, 0x401u);
  EXPECT_EQ(Received[0].WParam, 5u);
  EXPECT_EQ(Received[0].LParam, 6);
}

#ifdef SERVICEDEMO_PROGRAM
// The test service program (testsupport/servicedemo) as the server's
// services are met: installed with INSTALL, started by the service manager
// as a process of its own, asked through this unit, stopped, removed.
TEST_F(ServiceCommandTest, EndToEndWithTheServiceProgram) {
  // Runs the program to its end and returns its exit code. The code starts at 1 so that a failed
  // query is not taken for success.
  auto run = [](const std::string& args) {
    pf::STARTUPINFO si;
    pf::PROCESS_INFORMATION pi;
    EXPECT_TRUE(pf::CreateProcess(std::string("\"") + SERVICEDEMO_PROGRAM + "\" " + args, false, 0, si, pi));
    EXPECT_EQ(pf::WaitForSingleObject(pi.hProcess, pf::INFINITE), pf::WAIT_OBJECT_0);
    pf::DWORD code = 1;
    pf::GetExitCodeProcess(pi.hProcess, code);
    pf::CloseHandle(pi.hProcess);
    pf::CloseHandle(pi.hThread);
    return code;
  };
  // The state the service's process publishes: a bounded poll, never a sleep.
  auto waitState = [](int32_t state) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (IsServiceInState(4, state)) return true;
      std::this_thread::yield();
    }
    return false;
  };
  PipeTimeout = 10000;
  // Silent, because a message box would hold up the run.
  ASSERT_EQ(run("/INSTALL /SILENT"), 0u);
  EXPECT_FALSE(IsServiceInState(4, ServiceRunning));
  pf::SC_HANDLE manager = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
  pf::SC_HANDLE service = pf::OpenService(manager, "TulvoCalendar", pf::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, 0);
  ASSERT_TRUE(pf::StartService(service, {}));
  ASSERT_TRUE(waitState(ServiceRunning));
  EXPECT_TRUE(IsServiceInState(4, 4));

  std::string reply;
  EXPECT_TRUE(GroupWareCommand(reply, "IsAddressBookEmail", "a@example.com"));
  // The program answers with its name and the arguments it got, which shows that the request
  // reached the right process.
  EXPECT_EQ(reply, "TulvoCalendar IsAddressBookEmail|a@example.com");
  EXPECT_EQ(SendServiceMessage(4, 0x401, 7, -1), 1);
  EXPECT_TRUE(GroupWareCommand(reply, "Ping", "", "3rd"));
  EXPECT_EQ(reply, "TulvoCalendar Ping||3rd");
  EXPECT_FALSE(ControlServiceCommand(reply, "SMSHTTP")) << "the control service was not started";
  EXPECT_EQ(reply, "");

  pf::SERVICE_STATUS status;
  ASSERT_TRUE(pf::ControlService(service, pf::SERVICE_CONTROL_STOP, status));
  ASSERT_TRUE(waitState(static_cast<int32_t>(pf::SERVICE_STOPPED)));
  EXPECT_FALSE(GroupWareCommand(reply, "Ping"));
  EXPECT_EQ(SendServiceMessage(4, 0x401, 7, -1), 0);
  // The log holds the three requests in the order sent, with 0x401 written as 1025. The command
  // and the message sent after the stop left no trace.
  EXPECT_EQ(test::ReadFileBytes(FRoot.Path() + "/servicedemo/TulvoCalendar.log"),
            "command 4105 IsAddressBookEmail|a@example.com\n"
            "message 1025 7 -1\n"
            "command 4105 Ping||3rd\n");
  // Handles are closed before the uninstall, since Windows keeps a deleted service until its last
  // handle is closed.
  pf::CloseServiceHandle(service);
  pf::CloseServiceHandle(manager);
  ASSERT_EQ(run("/UNINSTALL /SILENT"), 0u);
  EXPECT_FALSE(pf::RegKeyExists(pf::HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\TulvoCalendar"));
}
#endif

}  // namespace
}  // namespace qz
