// Serial ports over termios, on a pseudo-terminal made by the test: the
// line definition texts, raw 8-bit settings, the read timeout (counted on
// the fake clock), purging unread input, "COMn" names and exclusive opening.
#include "platform/win/SerialPorts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

TEST(SerialPorts, BuildCommDCBReadsTheLineDefinition) {
  const struct {
    const char* Def;
    // When false, the columns after it are only fillers: the loop checks the error code and
    // BaudRate and skips the rest.
    bool Ok;
    DWORD Baud;
    BYTE Parity;
    BYTE Size;
    BYTE Stop;
  } rows[] = {
      {"115200,n,8,1", true, 115200, NOPARITY, 8, ONESTOPBIT},
      {"9600,E,7,2", true, 9600, EVENPARITY, 7, TWOSTOPBITS},
      {"2400,o,5,1.5", true, 2400, ODDPARITY, 5, ONE5STOPBITS},
      {"4800, m , 6 ,1", true, 4800, MARKPARITY, 6, ONESTOPBIT},
      {"19200", true, 19200, SPACEPARITY, 7, TWOSTOPBITS},  // the rest kept
      {"", false, 0, 0, 0, 0},
      {"fast", false, 0, 0, 0, 0},
      {"0,n,8,1", false, 0, 0, 0, 0},
      {"9600,x,8,1", false, 0, 0, 0, 0},
      {"9600,n,9,1", false, 0, 0, 0, 0},
      {"9600,n,8,3", false, 0, 0, 0, 0},
      {"9600,n,8,1,1", false, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Def);
    DCB dcb;
    // Values the loop can recognise afterwards: a field that the text leaves out must keep them,
    // so "19200" sets the rate and still yields space parity, 7 bits and two stop bits.
    dcb.BaudRate = 1;
    dcb.Parity = SPACEPARITY;
    dcb.ByteSize = 7;
    dcb.StopBits = TWOSTOPBITS;
    DCB before = dcb;
    ASSERT_EQ(BuildCommDCB(r.Def, dcb), r.Ok);
    if (!r.Ok) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
      EXPECT_EQ(dcb.BaudRate, before.BaudRate);
      continue;
    }
    EXPECT_EQ(dcb.BaudRate, r.Baud);
    EXPECT_EQ(dcb.Parity, r.Parity);
    EXPECT_EQ(dcb.ByteSize, r.Size);
    EXPECT_EQ(dcb.StopBits, r.Stop);
  }
}

// A pseudo-terminal: the test holds the master side; the port is the slave.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(FMaster, 0);
    ASSERT_EQ(grantpt(FMaster), 0);
    ASSERT_EQ(unlockpt(FMaster), 0);
    // The path is copied into a string at once because ptsname returns a static buffer that a
    // later call may overwrite. The slave can be opened only after unlockpt.
    FSlave = ptsname(FMaster);
    struct termios t;
    ASSERT_EQ(tcgetattr(FMaster, &t), 0);
    // Raw mode turns off echo and line buffering, so a text sent without a newline, such as "OK",
    // can be read right away.
    cfmakeraw(&t);
    tcsetattr(FMaster, TCSANOW, &t);
  }
  void TearDown() override { close(FMaster); }
  void Send(const std::string& Text) { ASSERT_EQ(write(FMaster, Text.data(), Text.size()), ssize_t(Text.size())); }
  // Returns once the slave side has input to read (poll waits on the
  // event, not on time).
  void AwaitInput() {
    // Opens the slave a second time and only polls it, so the bytes stay queued for the port
    // handle under test. A plain open must therefore succeed while that handle is held.
    struct pollfd p = {open(FSlave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK), POLLIN, 0};
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(poll(&p, 1, -1), 1);
    close(p.fd);
  }
  // Returns what one read delivers, at most 64 bytes. An empty string means that the read
  // succeeded with 0 bytes, as after a timeout.
  std::string ReadPort(HANDLE h) {
    char buf[64];
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, got));
    return std::string(buf, got);
  }

  test::TempRoot FRoot;
  int FMaster = -1;
  std::string FSlave;
};

TEST_F(SerialPortTest, SetCommStateMakesTheLineRaw) {
  HANDLE h = CreateFileA(FSlave, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb;
  ASSERT_TRUE(GetCommState(h, dcb));
  ASSERT_TRUE(BuildCommDCB("115200,n,8,1", dcb));
  ASSERT_TRUE(SetCommState(h, dcb));
  // Line settings belong to the terminal, not to one descriptor, so a second descriptor sees what
  // SetCommState did through h.
  int fd = open(FSlave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  struct termios t;
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  DCB got;
  ASSERT_TRUE(GetCommState(h, got));
  EXPECT_EQ(got.BaudRate, 115200u);

  // CR LF and Ctrl-Z pass unchanged both ways.
  DWORD written = 0;
  // With output processing on, LF could go out as CR LF and the master would read 6 bytes instead
  // of 5.
  ASSERT_TRUE(WriteFile(h, "AT\r\n\x1A", 5, written));
  char buf[8] = {};
  ASSERT_EQ(read(FMaster, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "AT\r\n\x1A");

  // Termios has no speed constant for this rate, so the call must refuse it instead of picking a
  // near one.
  dcb.BaudRate = 12345;
  EXPECT_FALSE(SetCommState(h, dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(SerialPortTest, ReadWaitsAtMostTheTotalTimeout) {
  // The tick count starts at 5000, so the empty read with its 50 ms limit must leave it at exactly
  // 5050.
  test::FakeClock clock(test::SystemTime(2024, 5, 1), 5000);
  HANDLE h = CreateFileA(FSlave, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb;
  ASSERT_TRUE(BuildCommDCB("115200,n,8,1", dcb));
  ASSERT_TRUE(SetCommState(h, dcb));
  COMMTIMEOUTS timeouts;
  timeouts.ReadTotalTimeoutConstant = 50;
  ASSERT_TRUE(SetCommTimeouts(h, timeouts));
  COMMTIMEOUTS back;
  ASSERT_TRUE(GetCommTimeouts(h, back));
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 50u);

  EXPECT_EQ(ReadPort(h), "");  // nothing came: a read of 0 bytes
  EXPECT_EQ(GetTickCount64(), 5050u);
  Send("OK");
  AwaitInput();
  // AwaitInput promises only one readable byte, so the first read may return just "O"; the loop
  // collects the rest.
  std::string got = ReadPort(h);
  while (got.size() < 2) got += ReadPort(h);
  EXPECT_EQ(got, "OK");
  EXPECT_EQ(GetTickCount64(), 5050u);  // no further wait

  // Input that came before a purge is gone.
  Send("stale");
  // "stale" must have reached the slave before the purge; arriving later, it could survive and be
  // read together with "x".
  AwaitInput();
  ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_RXABORT));
  Send("x");
  AwaitInput();
  EXPECT_EQ(ReadPort(h), "x");
  CloseHandle(h);
}

TEST_F(SerialPortTest, PortsAreNamedAndNotShared) {
  std::filesystem::create_directories(FRoot.File("dev"));
  std::filesystem::create_symlink(FSlave, FRoot.File("dev/COM2"));
  EXPECT_EQ(SerialDevicePath("COM2"), FRoot.File("dev/COM2"));
  // The device prefix is dropped and the letters are raised to upper case. No COM12 exists here,
  // so the mapping does not depend on the device being there.
  EXPECT_EQ(SerialDevicePath("\\\\.\\com12"), FRoot.File("dev/COM12"));
  EXPECT_EQ(SerialDevicePath("/dev/ttyS0"), "/dev/ttyS0");
  EXPECT_TRUE(IsSerialPortName("COM2"));
  EXPECT_TRUE(IsSerialPortName(FSlave));
  EXPECT_FALSE(IsSerialPortName("COMX"));
  EXPECT_FALSE(IsSerialPortName("/dev/null"));

  HANDLE h = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DCB dcb;
  EXPECT_TRUE(GetCommState(h, dcb));
  // The same device by its own name is busy.
  EXPECT_EQ(CreateFileA(FSlave, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  h = CreateFileA(FSlave, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  // The dev directory holds only the COM2 link, so this name leads nowhere and gives "not found",
  // not "access denied" as for a busy port.
  EXPECT_EQ(CreateFileA("COM9", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Port calls on a file handle fail.
  test::WriteFileBytes(FRoot.File("plain"), "x");
  HANDLE f = CreateFileA(FRoot.File("plain"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(GetCommState(f, dcb));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(f);
}

}  // namespace
}  // namespace qz::platform
