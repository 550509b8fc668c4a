/*
 * Maps port names to terminal devices and drives them through termios and poll. OpenSerialPort
 * resolves the name, checks that the descriptor is a terminal, claims the device in OpenPorts and
 * registers a TSerialPort; the claim lasts until that object is destroyed. The comm calls find the
 * object again from its handle. GetCommState and the timeout calls touch just the stored settings,
 * SetCommState programs the line as well, and WaitReadable turns the stored timeouts into a poll.
 */
#include "platform/win/SerialPorts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <cctype>
#include <cstring>
#include <set>
#include <vector>

#include "platform/win/Clock.h"
#include "platform/win/Files.h"
#include "platform/win/KnownFolders.h"

namespace qz::platform {

namespace {

// Devices (by st_rdev) open through a port handle: a port is not shared.
std::mutex gPortMutex;
// The set is never deleted, so a port object destroyed late during program exit can still erase
// its entry. Hold gPortMutex around each use.
std::set<dev_t>& OpenPorts() {
  static auto* ports = new std::set<dev_t>();
  return *ports;
}

class TSerialPort : public TFdObject {
 public:
  TSerialPort(int fd, dev_t device) : TFdObject(fd, false), Device(device) {}
  ~TSerialPort() override {
    std::lock_guard<std::mutex> g(gPortMutex);
    OpenPorts().erase(Device);
  }
  bool WaitReadable() override {
    int timeout;
    // Three cases: an interval of 0xFFFFFFFF with both total values zero polls without waiting, a
    // zero constant waits without limit, and another constant is the limit in milliseconds. It is
    // cut to INT_MAX because a larger value would turn negative as an int, which poll takes as no
    // limit.
    if (Timeouts.ReadIntervalTimeout == 0xFFFFFFFF && Timeouts.ReadTotalTimeoutConstant == 0 &&
        Timeouts.ReadTotalTimeoutMultiplier == 0)
      timeout = 0;
    else if (Timeouts.ReadTotalTimeoutConstant == 0)
      timeout = -1;
    else
      timeout = static_cast<int>(std::min<DWORD>(Timeouts.ReadTotalTimeoutConstant, INT_MAX));
    struct pollfd p = {Fd(), POLLIN, 0};
    int r;
    do {
      // A signal restarts the wait with the full timeout.
      r = poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && timeout > 0 && FakeClockActive()) AdvanceFakeClock(static_cast<uint64_t>(timeout));
    return r != 0;  // an error or hang-up is left to the read to report
  }

  dev_t Device;
  DCB State;
  COMMTIMEOUTS Timeouts;
};

// "COMn" with n a number, also behind "\\.\".
bool IsComName(const std::string& Name) {
  std::string n = Name.rfind("\\\\.\\", 0) == 0 ? Name.substr(4) : Name;
  // Four characters at least, so that "COM" without a digit is refused before all_of, which is
  // true for an empty range.
  if (n.size() < 4 || (n[0] != 'C' && n[0] != 'c') || (n[1] != 'O' && n[1] != 'o') || (n[2] != 'M' && n[2] != 'm'))
    return false;
  return std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SpeedOf(DWORD Baud, speed_t& Speed) {
  static const struct {
    DWORD Baud;
    speed_t Speed;
  } kSpeeds[] = {{110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
                 {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                 {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  for (const auto& s : kSpeeds)
    if (s.Baud == Baud) {
      Speed = s.Speed;
      return true;
    }
  return false;
}

}  // namespace

std::string SerialDevicePath(const std::string& Name) {
  if (!IsComName(Name)) return Name;
  std::string n = Name.rfind("\\\\.\\", 0) == 0 ? Name.substr(4) : Name;
  // Linux paths are case-sensitive; "com3" and "\\.\COM3" both become dev/COM3.
  std::transform(n.begin(), n.end(), n.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  return QZRoot() + "/dev/" + n;
}

bool IsSerialPortName(const std::string& Name) {
  if (IsComName(Name)) return true;
  // Resolving links first lets a link to a pseudo-terminal count as a port; a path that does not
  // exist does not.
  char* real = realpath(Name.c_str(), nullptr);
  if (!real) return false;
  std::string path = real;
  free(real);
  return path.rfind("/dev/pts/", 0) == 0 || path.rfind("/dev/tty", 0) == 0;
}

HANDLE OpenSerialPort(const std::string& Name, DWORD Access) {
  (void)Access;  // a port is always opened for both directions
  std::string path = SerialDevicePath(Name);
  int fd;
  do {
    // O_NOCTTY keeps the line from becoming the controlling terminal of the process.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !isatty(fd)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> g(gPortMutex);
  // Keyed by device number, not by path, so a second open through another link to the same device
  // is refused too.
  if (!OpenPorts().insert(st.st_rdev).second) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto port = std::make_shared<TSerialPort>(fd, st.st_rdev);
  SetLastError(ERROR_SUCCESS);
  return RegisterHandle(port);
}

BOOL BuildCommDCB(const std::string& Def, DCB& Dcb) {
  // Parsing works on a copy, so Dcb is unchanged when a later part fails.
  DCB d = Dcb;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = Def.find(',', start);
    parts.push_back(Def.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  size_t count = parts.size();
  auto fail = [] {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  };
  if (count > 4) return fail();
  for (std::string& p : parts) {
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
  }
  auto number = [](const std::string& s, DWORD& v) {
    // Nine digits at most keep the value below 2^32, and stoul cannot throw.
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    v = static_cast<DWORD>(std::stoul(s));
    return true;
  };
  DWORD v = 0;
  if (!number(parts[0], v) || v == 0) return fail();
  d.BaudRate = v;
  if (count > 1 && !parts[1].empty()) {
    static const char kParity[] = "noems";
    // The position in the string is the parity constant: "E" is lowered to 'e' at index 2,
    // EVENPARITY. A NUL character would match the string's end, which the test of *at refuses.
    const char* at = parts[1].size() == 1 ? std::strchr(kParity, std::tolower(parts[1][0])) : nullptr;
    if (!at || !*at) return fail();
    d.Parity = static_cast<BYTE>(at - kParity);
  }
  if (count > 2 && !parts[2].empty()) {
    if (!number(parts[2], v) || v < 5 || v > 8) return fail();
    d.ByteSize = static_cast<BYTE>(v);
  }
  if (count > 3 && !parts[3].empty()) {
    if (parts[3] == "1")
      d.StopBits = ONESTOPBIT;
    else if (parts[3] == "1.5")
      d.StopBits = ONE5STOPBITS;
    else if (parts[3] == "2")
      d.StopBits = TWOSTOPBITS;
    else
      return fail();
  }
  Dcb = d;
  return true;
}

BOOL GetCommState(HANDLE h, DCB& Dcb) {
  auto port = HandleAs<TSerialPort>(h);
  if (!port) return false;
  Dcb = port->State;
  return true;
}

BOOL SetCommState(HANDLE h, const DCB& Dcb) {
  auto port = HandleAs<TSerialPort>(h);
  if (!port) return false;
  speed_t speed;
  if (!SpeedOf(Dcb.BaudRate, speed) || Dcb.ByteSize < 5 || Dcb.ByteSize > 8 || Dcb.Parity > SPACEPARITY ||
      Dcb.StopBits > TWOSTOPBITS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  struct termios t;
  if (tcgetattr(port->Fd(), &t) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // Raw mode comes first, as it also sets the character size and parity that the lines below
  // replace.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[Dcb.ByteSize - 5] | CLOCAL | CREAD;
  switch (Dcb.Parity) {
    case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: t.c_cflag |= PARENB; break;
    case MARKPARITY: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // termios has no setting for 1.5, so that value selects two stop bits as well.
  if (Dcb.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
  // A read returns as soon as one byte is there; the time limits are applied by WaitReadable.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  if (tcsetattr(port->Fd(), TCSANOW, &t) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  // Kept only after the line took the settings, so GetCommState keeps reporting the last accepted
  // ones.
  port->State = Dcb;
  return true;
}

BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS& Timeouts) {
  auto port = HandleAs<TSerialPort>(h);
  if (!port) return false;
  Timeouts = port->Timeouts;
  return true;
}

BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS& Timeouts) {
  auto port = HandleAs<TSerialPort>(h);
  if (!port) return false;
  port->Timeouts = Timeouts;
  return true;
}

BOOL PurgeComm(HANDLE h, DWORD Flags) {
  auto port = HandleAs<TSerialPort>(h);
  if (!port) return false;
  int queue = -1;
  if ((Flags & PURGE_RXCLEAR) && (Flags & PURGE_TXCLEAR))
    queue = TCIOFLUSH;
  else if (Flags & PURGE_RXCLEAR)
    queue = TCIFLUSH;
  else if (Flags & PURGE_TXCLEAR)
    queue = TCOFLUSH;
  if (queue >= 0 && tcflush(port->Fd(), queue) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}

}  // namespace qz::platform
