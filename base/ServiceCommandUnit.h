// The client end for talking to the server's running services: naming a
// service by its kind, finding its window, telling whether it runs,
// delivering a window message to it, and sending it a named command with
// text arguments over its command pipe and reading the reply.
//
// Service kinds and their names (the top bit of a kind is ignored for windows):
//   0 "TulvoSMTP" "SMTP", window "TSMTPForm" / "SMTP"
//   1 "TulvoPOP3" "POP3", window "TPOP3Form" / "POP3"
//   2 "TulvoControl" "Control", window "TControlForm" / "Control"
//   3 "TulvoIM" "IM", window "TIMForm" / "Instant Messaging"
//   4 "TulvoCalendar" "GroupWare", window "TGroupWareForm" / "GroupWare"
//   7, 8, 10, 12: served by 2, 1, 2, 3, alternative short names "LDAP",
//   "IMAP", "FTP", "SIP"; 14 and 19: served by 2, no short name; 20: the
//   running program itself (short name its file name, no service, no window).
// Any other kind has empty names and no window.
//
// The command channel (with IsNT, base/SystemUnit.h) is the named pipe
// "\\.\pipe\" + the Windows service name; without it, the anonymous pipe
// whose ends the service publishes under HKEY_LOCAL_MACHINE
// "System\CurrentControlSet\Services\Pipes\" + name ("PID", "HRP", "HWP",
// hexadecimal texts) while the mutex of that name exists. Wire layouts,
// 32-bit little-endian numbers:
//   window message: 4096, message, WParam, LParam, 0 (20 bytes);
//   command: code, total length - 4, then the Base64 of the command name and
//            of arguments 1 to 7 joined by ";" (always eight fields);
//   reply:   length L, then L bytes; L below 1 is an empty reply.
// Each call opens its own pipe client and closes it at the end; every pipe
// read and write waits at most PipeTimeout ms, and a reply longer than
// MaxPipeMessage is refused, so a hung or broken service cannot hang or
// exhaust its callers. Nothing here raises or shows anything: failures give
// False, 0 or an empty reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/forms/Messages.h"
#include "platform/registry/Registry.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Handles.h"

namespace qz {

// Command codes of the services' pipes.
constexpr int32_t GroupWareCommandCode = 4105;
constexpr int32_t IMCommandCode = 4111;
constexpr int32_t ControlCommandCode = 4112;
// Code of the window-message request.
constexpr int32_t WindowMessageCode = 4096;
// The service state "running" of IsServiceInState.
constexpr int32_t ServiceRunning = 4;

// Wait limit of every pipe read and write, in ms; tests lower it.
inline constexpr uint32_t PipeTimeoutDefault = 60000;
extern std::atomic<uint32_t> PipeTimeout;
// The longest reply ReadMessage takes (16 MiB).
inline constexpr int32_t MaxPipeMessage = 16 * 1024 * 1024;

// Name := the Windows service name of Kind, or with ShortName its short name
// (with Alternative the alternative short name where the kind has one).
void GetServiceName(uint8_t Kind, bool ShortName, bool Alternative, std::string& Name);
inline std::string GetServiceName(uint8_t Kind, bool ShortName, bool Alternative = false) {
  std::string n;
  GetServiceName(Kind, ShortName, Alternative, n);
  return n;
}

// The service's window (FindWindow by class and caption); null when none.
platform::HWND FindServiceWindow(uint8_t Kind);
// With IsNT: whether the service manager reports the service in State
// (4 = running), else whether its window exists. Without IsNT only the
// window decides and State is ignored.
bool IsServiceInState(uint8_t Kind, int32_t State);

// SendMessage to the service window: the window procedure's result; 0 when
// there is no window or it belongs to another thread (the forms layer sends
// only within a thread).
platform::LRESULT SendServiceWindowMessage(uint8_t Kind, platform::UINT Msg, platform::WPARAM WParam,
                                           platform::LPARAM LParam);
// PostMessage to the service window; False when there is none.
bool PostServiceWindowMessage(uint8_t Kind, platform::UINT Msg, platform::WPARAM WParam, platform::LPARAM LParam);
// With IsNT: only while the service runs (IsServiceInState(Kind, 4)), the
// window-message request over its pipe; 1 when written whole, else 0, and 0
// without touching the pipe when it does not run. Without IsNT: 1 after
// SendServiceWindowMessage when the window exists, else 0.
int32_t SendServiceMessage(uint8_t Kind, platform::UINT Msg, platform::WPARAM WParam, platform::LPARAM LParam);

// Sends the command over the pipe of Kind's Windows service and reads the
// reply. True when the request was written and a reply read; Reply is empty
// otherwise. Empty arguments travel as empty fields.
bool ServiceCommand(uint8_t Kind, int32_t Code, std::string& Reply, const std::string& Command,
                    const std::string& Arg1 = "", const std::string& Arg2 = "", const std::string& Arg3 = "",
                    const std::string& Arg4 = "", const std::string& Arg5 = "", const std::string& Arg6 = "",
                    const std::string& Arg7 = "");
// ServiceCommand(4, 4105, ...), e.g. "IsAddressBookEmail".
bool GroupWareCommand(std::string& Reply, const std::string& Command, const std::string& Arg1 = "",
                      const std::string& Arg2 = "", const std::string& Arg3 = "", const std::string& Arg4 = "");
// ServiceCommand(3, 4111, ...), e.g. "IMSendMessage".
bool IMServiceCommand(std::string& Reply, const std::string& Command, const std::string& Arg1 = "",
                      const std::string& Arg2 = "", const std::string& Arg3 = "", const std::string& Arg4 = "");
// ServiceCommand(2, 4112, ...), e.g. "SMSHTTP".
bool ControlServiceCommand(std::string& Reply, const std::string& Command, const std::string& Arg1 = "",
                           const std::string& Arg2 = "", const std::string& Arg3 = "", const std::string& Arg4 = "",
                           const std::string& Arg5 = "", const std::string& Arg6 = "", const std::string& Arg7 = "");

// One end of a service pipe. Transfers go through the named pipe handle
// when it is set, else through the read and write handles of the anonymous
// pipe. Every handle that is set (non-zero, not INVALID_HANDLE_VALUE) is
// closed by the destructor.
class TPipe : public platform::TObject {
 public:
  // UseNamedPipes := IsNT; the registry object (HKEY_LOCAL_MACHINE) only without.
  TPipe();
  ~TPipe() override;
  TPipe(const TPipe&) = delete;
  TPipe& operator=(const TPipe&) = delete;

  // One read of up to Count bytes into Buffer. BytesRead must hold a
  // non-zero value on entry (callers put the wanted count there); False when
  // it is 0, nothing can be read in PipeTimeout ms, the peer has gone or the
  // read fails. BytesRead := the bytes read.
  bool ReadRaw(void* Buffer, uint32_t Count, uint32_t& BytesRead);
  // Writes until everything is written, a write fails or writes nothing;
  // Written := the total. True when everything was written.
  bool WriteRaw(const void* Buffer, uint32_t Count, uint32_t& Written);
  // One read of up to Count bytes; Text := what arrived ("" on failure).
  void ReadString(std::string& Text, uint32_t Count);
  // A reply: the 32-bit length L, then L bytes (read until all are there).
  // L below 1 gives "" and True. False when a read fails or delivers nothing
  // before the end, and for L over MaxPipeMessage (nothing is allocated);
  // Text is then "".
  bool ReadMessage(std::string& Text);
  // True when Text was written whole (an empty text counts as written).
  bool WriteString(const std::string& Text);

  std::unique_ptr<platform::TRegistry> Registry;  // only without named pipes
  bool UseNamedPipes = false;
  std::string Name;  // at most 255 bytes
  platform::HANDLE PipeHandle = 0;
  platform::HANDLE ReadHandle = 0;   // anonymous pipe: the client reads here
  platform::HANDLE WriteHandle = 0;  // and writes here
  // The serving side's slots; no client code sets them.
  platform::HANDLE ServerReadHandle = 0;
  platform::HANDLE ServerWriteHandle = 0;
  bool HasReadAhead = false;
  char ReadAhead = 0;

 protected:
  platform::HANDLE InHandle() const;
  platform::HANDLE OutHandle() const;
};

// The client end of the pipe Name.
class TPipeClient : public TPipe {
 public:
  // With named pipes: opens "\\.\pipe\" + Name; a busy pipe is waited for up
  // to 2000 ms and tried once more. Without: when the mutex Name exists,
  // duplicates the published ends (all three values must be non-zero). Name
  // is kept (cut to 255) except when the mutex was missing. Connected tells
  // the outcome.
  explicit TPipeClient(const std::string& Name);

  bool Connected = false;
};

}  // namespace qz
