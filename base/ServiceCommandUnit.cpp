/*
 * Turns a numeric service kind into a service name, a window or a pipe connection and delivers
 * messages and commands through them. The kind is looked up in kKinds, whose service name also
 * names the pipe and whose window index leads into kWindows. ServiceCommand writes one request
 * through a short-lived TPipeClient and takes one length-prefixed reply; with IsNT,
 * SendServiceMessage writes a fixed request and reads nothing back. TPipeClient only obtains the
 * handles, while TPipe does the transfers on whichever of them are set. IsNT chooses between named
 * and anonymous pipes and must be settled before the first call.
 */
#include "base/ServiceCommandUnit.h"

#include <cstring>
#include <exception>

#include "base/Base64.h"
#include "base/StringUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Files.h"
#include "platform/win/Mutexes.h"
#include "platform/win/Pipes.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "platform/win/Windows.h"

namespace qz {

namespace pf = qz::platform;

std::atomic<uint32_t> PipeTimeout{PipeTimeoutDefault};

namespace {

struct TKindNames {
  uint8_t Kind;
  const char* ServiceName;
  const char* ShortName;
  const char* Alternative;  // null: as ShortName
  // Index into kWindows, so it has to stay below 5; kind 8 holds 1 and thus shares the window of
  // kind 1.
  uint8_t WindowKind;       // whose window the kind uses
};

constexpr TKindNames kKinds[] = {
    {0, "TulvoSMTP", "SMTP", nullptr, 0},          {1, "TulvoPOP3", "POP3", nullptr, 1},
    {2, "TulvoControl", "Control", nullptr, 2},    {3, "TulvoIM", "IM", nullptr, 3},
    {4, "TulvoCalendar", "GroupWare", nullptr, 4}, {7, "TulvoControl", "Control", "LDAP", 2},
    {8, "TulvoPOP3", "POP3", "IMAP", 1},           {10, "TulvoControl", "Control", "FTP", 2},
    {12, "TulvoIM", "IM", "SIP", 3},               {14, "TulvoControl", "", nullptr, 2},
    {19, "TulvoControl", "", nullptr, 2},
};

struct TWindowNames {
  const char* ClassName;
  const char* Caption;
};
constexpr TWindowNames kWindows[] = {
    {"TSMTPForm", "SMTP"}, {"TPOP3Form", "POP3"},         {"TControlForm", "Control"},
    {"TIMForm", "Instant Messaging"}, {"TGroupWareForm", "GroupWare"},
};

constexpr uint8_t kSelfKind = 20;
constexpr uint32_t kBusyWaitMs = 2000;
constexpr const char* kPipesKey = "System\\CurrentControlSet\\Services\\Pipes\\";

// Searches row by row because the kinds have gaps (4 is followed by 7) and cannot serve as
// indexes; null for a kind without a row, which callers must test.
const TKindNames* FindKind(uint8_t kind) {
  for (const TKindNames& k : kKinds)
    if (k.Kind == kind) return &k;
  return nullptr;
}

bool HandleSet(pf::HANDLE h) { return h != 0 && h != pf::INVALID_HANDLE_VALUE; }

// Overwrites four bytes that must already exist from pos on, lowest byte first: 4105 (0x1009)
// becomes 09 10 00 00.
void PutLE32(std::string& s, size_t pos, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[pos + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void AppendLE32(std::string& s, uint32_t v) {
  s.append(4, '\0');
  PutLE32(s, s.size() - 4, v);
}

// A hexadecimal text as the serving side writes it; 0 for anything else.
pf::HANDLE ParseHexHandle(const std::string& text) {
  std::string t = Trim(text);
  // Eight hexadecimal digits fill 32 bits exactly; a ninth would overflow v.
  if (t.empty() || t.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : t) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return 0;
    // For "1A4" v goes 1, 26, 420.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return static_cast<pf::HANDLE>(v);
}

std::string FileNameOf(const std::string& path) {
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Needs eight non-null pointers. Base64 uses no ";", so the receiver can split the fields without
// escapes.
std::string BuildRequest(int32_t code, const std::string* fields[8]) {
  std::string r(8, '\0');
  for (int i = 0; i < 8; ++i) {
    if (i > 0) r += ';';
    r += Base64Encode(*fields[i]);
  }
  // The header is filled in last because the length is known only now. It counts itself but not
  // the code: command "IM" encodes to "SU0=", so with seven empty arguments the request is 8 + 4 +
  // 7 = 19 bytes and the length says 15.
  PutLE32(r, 0, static_cast<uint32_t>(code));
  PutLE32(r, 4, static_cast<uint32_t>(r.size() - 4));
  return r;
}

}  // namespace

// ---- names and windows -----------------------------------------------------------------------
void GetServiceName(uint8_t Kind, bool ShortName, bool Alternative, std::string& Name) {
  Name.clear();
  if (Kind == kSelfKind) {
    if (ShortName) Name = FileNameOf(pf::ParamStr(0));
    return;
  }
  const TKindNames* k = FindKind(Kind);
  if (!k) return;
  // Kind 8 gives "TulvoPOP3", with ShortName "POP3", and with Alternative as well "IMAP"; kind 0
  // has no alternative and stays "SMTP".
  if (!ShortName)
    Name = k->ServiceName;
  else
    Name = Alternative && k->Alternative ? k->Alternative : k->ShortName;
}

pf::HWND FindServiceWindow(uint8_t Kind) {
  // Drops the top bit, so 0x82 finds the window of kind 2. GetServiceName does not do this and
  // gives such a kind an empty name.
  const TKindNames* k = FindKind(Kind & 0x7F);
  if (!k) return nullptr;
  const TWindowNames& w = kWindows[k->WindowKind];
  return pf::FindWindow(w.ClassName, w.Caption);
}

bool IsServiceInState(uint8_t Kind, int32_t State) {
  if (IsNT) {
    bool inState = false;
    std::string name = GetServiceName(Kind, false);
    pf::SC_HANDLE manager = pf::OpenSCManager("", "", pf::SC_MANAGER_CONNECT);
    if (manager) {
      pf::SC_HANDLE service = name.empty() ? 0 : pf::OpenService(manager, name, pf::SERVICE_QUERY_STATUS);
      if (service) {
        pf::SERVICE_STATUS status;
        inState = pf::QueryServiceStatus(service, status) && static_cast<int32_t>(status.dwCurrentState) == State;
        pf::CloseServiceHandle(service);
      }
      pf::CloseServiceHandle(manager);
    }
    // A service that is missing, in another state or not open to queries does not settle the
    // answer: the window check below still follows.
    if (inState) return true;
  }
  return FindServiceWindow(Kind) != nullptr;
}

pf::LRESULT SendServiceWindowMessage(uint8_t Kind, pf::UINT Msg, pf::WPARAM WParam, pf::LPARAM LParam) {
  pf::HWND w = FindServiceWindow(Kind);
  if (!w) return 0;
  try {
    return pf::SendMessage(w, Msg, WParam, LParam);
  } catch (const std::exception&) {
    return 0;  // a window of another thread
  }
}

bool PostServiceWindowMessage(uint8_t Kind, pf::UINT Msg, pf::WPARAM WParam, pf::LPARAM LParam) {
  pf::HWND w = FindServiceWindow(Kind);
  return w && pf::PostMessage(w, Msg, WParam, LParam);
}

int32_t SendServiceMessage(uint8_t Kind, pf::UINT Msg, pf::WPARAM WParam, pf::LPARAM LParam) {
  if (!IsNT) {
    if (!FindServiceWindow(Kind)) return 0;
    SendServiceWindowMessage(Kind, Msg, WParam, LParam);
    return 1;
  }
  if (!IsServiceInState(Kind, ServiceRunning)) return 0;
  try {
    TPipeClient client(GetServiceName(Kind, false));
    if (!client.Connected) return 0;
    std::string request;
    AppendLE32(request, static_cast<uint32_t>(WindowMessageCode));
    AppendLE32(request, Msg);
    // The request has 32 bits for each parameter, so only the low 32 bits travel.
    AppendLE32(request, static_cast<uint32_t>(WParam));
    AppendLE32(request, static_cast<uint32_t>(LParam));
    AppendLE32(request, 0);
    // Success means the bytes went into the pipe; no reply is read.
    return client.WriteString(request) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// ---- commands --------------------------------------------------------------------------------------
bool ServiceCommand(uint8_t Kind, int32_t Code, std::string& Reply, const std::string& Command,
                    const std::string& Arg1, const std::string& Arg2, const std::string& Arg3,
                    const std::string& Arg4, const std::string& Arg5, const std::string& Arg6,
                    const std::string& Arg7) {
  Reply.clear();
  try {
    // Lives only inside the try block: its destructor closes the handles on each way out,
    // exceptions included.
    TPipeClient client(GetServiceName(Kind, false));
    if (!client.Connected) return false;
    const std::string* fields[8] = {&Command, &Arg1, &Arg2, &Arg3, &Arg4, &Arg5, &Arg6, &Arg7};
    if (!client.WriteString(BuildRequest(Code, fields))) return false;
    if (client.ReadMessage(Reply)) return true;
  } catch (...) {
  }
  Reply.clear();
  return false;
}

bool GroupWareCommand(std::string& Reply, const std::string& Command, const std::string& Arg1,
                      const std::string& Arg2, const std::string& Arg3, const std::string& Arg4) {
  return ServiceCommand(4, GroupWareCommandCode, Reply, Command, Arg1, Arg2, Arg3, Arg4);
}

bool IMServiceCommand(std::string& Reply, const std::string& Command, const std::string& Arg1,
                      const std::string& Arg2, const std::string& Arg3, const std::string& Arg4) {
  return ServiceCommand(3, IMCommandCode, Reply, Command, Arg1, Arg2, Arg3, Arg4);
}

bool ControlServiceCommand(std::string& Reply, const std::string& Command, const std::string& Arg1,
                           const std::string& Arg2, const std::string& Arg3, const std::string& Arg4,
                           const std::string& Arg5, const std::string& Arg6, const std::string& Arg7) {
  return ServiceCommand(2, ControlCommandCode, Reply, Command, Arg1, Arg2, Arg3, Arg4, Arg5, Arg6, Arg7);
}

// ---- TPipe ---------------------------------------------------------------------------------------------
TPipe::TPipe() : UseNamedPipes(IsNT) {
  if (!UseNamedPipes) {
    Registry = std::make_unique<pf::TRegistry>(pf::KEY_READ);
    Registry->SetRootKey(pf::HKEY_LOCAL_MACHINE);
  }
}

TPipe::~TPipe() {
  for (pf::HANDLE h : {PipeHandle, ReadHandle, WriteHandle, ServerReadHandle, ServerWriteHandle})
    if (HandleSet(h)) pf::CloseHandle(h);
}

pf::HANDLE TPipe::InHandle() const { return HandleSet(PipeHandle) ? PipeHandle : ReadHandle; }
pf::HANDLE TPipe::OutHandle() const { return HandleSet(PipeHandle) ? PipeHandle : WriteHandle; }

// BytesRead is both input and output, so a loop has to set it again before each call.
bool TPipe::ReadRaw(void* Buffer, uint32_t Count, uint32_t& BytesRead) {
  if (BytesRead == 0) return false;
  BytesRead = 0;
  pf::HANDLE h = InHandle();
  if (!HandleSet(h)) return false;
  pf::DWORD got = 0;
  // The limit applies to this one read; a message that arrives in several parts may take longer in
  // all.
  bool ok = pf::ReadFileWithTimeout(h, Buffer, Count, got, PipeTimeout.load());
  BytesRead = got;
  return ok;
}

bool TPipe::WriteRaw(const void* Buffer, uint32_t Count, uint32_t& Written) {
  Written = 0;
  pf::HANDLE h = OutHandle();
  if (!HandleSet(h)) return false;
  const char* p = static_cast<const char*>(Buffer);
  while (Written < Count) {
    pf::DWORD n = 0;
    // A write that succeeds with 0 bytes ends the loop too, which might otherwise never finish.
    if (!pf::WriteFileWithTimeout(h, p + Written, Count - Written, n, PipeTimeout.load()) || n == 0) break;
    Written += n;
  }
  return Written == Count;
}

void TPipe::ReadString(std::string& Text, uint32_t Count) {
  Text.assign(Count, '\0');
  uint32_t got = Count;
  if (Count == 0 || !ReadRaw(Text.data(), Count, got)) got = 0;
  Text.resize(got);
}

bool TPipe::ReadMessage(std::string& Text) {
  Text.clear();
  unsigned char head[4];
  uint32_t have = 0;
  // A pipe may deliver the length in parts: after 1 byte the next read asks for 3 and stores from
  // head + 1 on.
  while (have < 4) {
    uint32_t got = 4 - have;
    if (!ReadRaw(head + have, 4 - have, got) || got == 0) return false;
    have += got;
  }
  // Bytes 05 01 00 00 give 5 + 256 = 261. The bytes are unsigned, so values above 127 do not
  // spread a sign into the higher bits.
  int32_t length = static_cast<int32_t>(static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                                        static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24);
  // Lengths from 0x80000000 up turn negative as int32_t and also count as an empty reply.
  if (length < 1) return true;
  if (length > MaxPipeMessage) return false;
  // Grows with what arrives: a length the peer does not back with data costs nothing.
  char chunk[65536];
  while (Text.size() < static_cast<size_t>(length)) {
    // Never asks beyond this message: a length of 100000 is read as 65536 and then 34464 bytes
    // when each read is filled.
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(sizeof chunk, static_cast<size_t>(length) - Text.size()));
    uint32_t got = want;
    if (!ReadRaw(chunk, want, got) || got == 0) {
      Text.clear();
      return false;
    }
    Text.append(chunk, got);
  }
  return true;
}

bool TPipe::WriteString(const std::string& Text) {
  if (Text.empty()) return true;
  uint32_t written = 0;
  return WriteRaw(Text.data(), static_cast<uint32_t>(Text.size()), written);
}

// ---- TPipeClient ---------------------------------------------------------------------------------------
TPipeClient::TPipeClient(const std::string& PipeName) {
  if (UseNamedPipes) {
    std::string path = std::string(pf::PipeNamePrefix) + PipeName;
    PipeHandle = pf::OpenNamedPipe(path, pf::GENERIC_READ | pf::GENERIC_WRITE);
    // GetLastError has to be asked right after the failed open, before another call can replace
    // the code. The second open may fail as well when another client takes the free instance
    // first.
    if (!HandleSet(PipeHandle) && pf::GetLastError() == pf::ERROR_PIPE_BUSY &&
        pf::WaitNamedPipe(path, kBusyWaitMs))
      PipeHandle = pf::OpenNamedPipe(path, pf::GENERIC_READ | pf::GENERIC_WRITE);
    if (!HandleSet(PipeHandle)) PipeHandle = 0;
    Connected = PipeHandle != 0;
  } else {
    pf::HANDLE mutex = pf::OpenMutex(pf::MUTEX_ALL_ACCESS, false, PipeName);
    if (!mutex) return;
    pf::HANDLE pid = 0, hrp = 0, hwp = 0;
    if (Registry->OpenKeyReadOnly(std::string(kPipesKey) + PipeName)) {
      try {
        // The first value that cannot be read leaves itself and the later ones 0, and the client
        // stays unconnected.
        pid = ParseHexHandle(Registry->ReadString("PID"));
        hrp = ParseHexHandle(Registry->ReadString("HRP"));
        hwp = ParseHexHandle(Registry->ReadString("HWP"));
      } catch (const std::exception&) {
        // a value of another type: taken as missing
      }
      Registry->CloseKey();
    }
    if (pid != 0 && hrp != 0 && hwp != 0) {
      pf::HANDLE process = pf::OpenProcess(pf::PROCESS_DUP_HANDLE, false, static_cast<pf::DWORD>(pid));
      if (process) {
        // The published numbers are handles of the serving process and mean nothing here until
        // duplicated into this process. If only the first succeeds, Connected is false and
        // ReadHandle is still closed by the destructor.
        bool ok = pf::DuplicateHandle(process, hrp, pf::GetCurrentProcess(), ReadHandle, 0, false,
                                      pf::DUPLICATE_SAME_ACCESS) &&
                  pf::DuplicateHandle(process, hwp, pf::GetCurrentProcess(), WriteHandle, 0, false,
                                      pf::DUPLICATE_SAME_ACCESS);
        Connected = ok;
        pf::CloseHandle(process);
      }
    }
    pf::CloseHandle(mutex);
  }
  Name = ShortStr(PipeName);
}

}  // namespace qz
