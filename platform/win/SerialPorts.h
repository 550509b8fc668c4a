// Serial ports (COM ports) over termios. CreateFile opens one when its name
// is "COMn" (also "\\.\COMn"), which stands for the device or link QZ_ROOT/
// dev/COMn, or names a terminal device (a serial line or a pseudo-terminal).
// ReadFile on a port waits for the first byte at most the total read timeout
// constant (all timeouts zero: without limit) and then returns what came;
// a timeout reads 0 bytes and succeeds. With the fake clock a timeout also
// moves the clock by the time waited, so tests can count the waits.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

using BYTE = uint8_t;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// The line settings the stand-in keeps (raw 8-bit transfer, no flow control).
struct DCB {
  DWORD BaudRate = 9600;
  BYTE ByteSize = 8;
  BYTE Parity = NOPARITY;
  BYTE StopBits = ONESTOPBIT;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout = 0;
  DWORD ReadTotalTimeoutMultiplier = 0;
  DWORD ReadTotalTimeoutConstant = 0;
  DWORD WriteTotalTimeoutMultiplier = 0;
  DWORD WriteTotalTimeoutConstant = 0;
};

constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// The path a port name stands for: QZ_ROOT/dev/COMn for "COMn" or
// "\\.\COMn"; any other name as it is.
std::string SerialDevicePath(const std::string& Name);
// Whether Name (a native path) is a port: "COMn", or a terminal device.
bool IsSerialPortName(const std::string& Name);
// Opens a port for CreateFile; INVALID_HANDLE_VALUE with the error code.
HANDLE OpenSerialPort(const std::string& Name, DWORD Access);

// Fills Dcb from "baud,parity,data,stop" ("115200,n,8,1"; parity n, o, e,
// m or s; stop 1, 1.5 or 2), keeping fields of parts left out; False
// (ERROR_INVALID_PARAMETER) for any other text.
BOOL BuildCommDCB(const std::string& Def, DCB& Dcb);
// The settings of a port handle; False (ERROR_INVALID_HANDLE) for another handle.
BOOL GetCommState(HANDLE h, DCB& Dcb);
// Puts the line in raw mode with these settings; False for a speed or size
// the line does not take (ERROR_INVALID_PARAMETER).
BOOL SetCommState(HANDLE h, const DCB& Dcb);
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS& Timeouts);
BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS& Timeouts);
// Discards unread input (PURGE_RXCLEAR) and unsent output (PURGE_TXCLEAR);
// the abort flags have nothing to stop, as no transfer runs in the background.
BOOL PurgeComm(HANDLE h, DWORD Flags);

}  // namespace qz::platform
