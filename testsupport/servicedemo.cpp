// A service program on the service framework (base/ServiceUnit.h), playing
// the server's calendar, control, IM, SMTP and POP3 services for tests and the demo.
//
//   servicedemo /INSTALL [/SILENT]     installs "TulvoCalendar", "TulvoControl", "TulvoIM", "TulvoSMTP"
//                                      and "TulvoPOP3"
//   servicedemo /UNINSTALL [/SILENT]   removes them
//   servicedemo                        run by the service control manager
//
// While running, each service serves its command pipe "\\.\pipe\" + its
// name. A request is either a window message (code 4096, message, WParam,
// LParam, 0: no reply) or a command (code, total length - 4, then eight
// Base64 fields joined by ";"). A command with the service's own code
// (4105 for "TulvoCalendar", 4112 for "TulvoControl", 4111 for "TulvoIM";
// "TulvoSMTP" and "TulvoPOP3" take window messages only, such as the queue's wake 0x600) is answered with
// "<service> <command>" followed by "|" + each argument up to the last that
// is not empty; any other code gets an empty reply. Every request is also
// written as one line to QZ_ROOT/servicedemo/<service>.log
// ("message <msg> <wparam> <lparam>" or "command <code> <command>|<args>");
// in a logged field CR, LF and "%" are written as %0D, %0A and %25, so that
// a field with line breaks (an instant message) stays on its line.
//
// While the test list QZ_ROOT/servicedemo/addressbook.txt exists, the
// calendar service answers "IsAddressBookEmail" (recipient, "1" or "0" for
// per recipient, sender) from it instead: "1" when a line "recipient
// sender" (separated by blanks or a tab, letter case ignored) holds the
// sender for that recipient, or with "0" for any recipient; else "0".
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/ServiceCommandUnit.h"
#include "base/ServiceUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/KnownFolders.h"
#include "platform/win/Pipes.h"

namespace {

namespace pf = qz::platform;

// A field as logged: CR, LF and "%" escaped.
std::string LogField(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else if (c == '%')
      out += "%25";
    else
      out += c;
  }
  return out;
}

uint32_t GetLE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

std::string LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Reads exactly `count` bytes from the pipe; False when the client went or stalled.
bool ReadExact(qz::TPipe& pipe, std::string& out, uint32_t count) {
  out.clear();
  while (out.size() < count) {
    std::string part;
    pipe.ReadString(part, count - static_cast<uint32_t>(out.size()));
    if (part.empty()) return false;
    out += part;
  }
  return true;
}

class TPipeService : public qz::TService {
 public:
  TPipeService(qz::TComponent* owner, const std::string& name, const std::string& display, int32_t code)
      : TService(owner), FCode(code) {
    SetName(name);
    SetDisplayName(display);
    Description = display + " (test service)";
    StartType = qz::stManual;
    OnStart = [this](qz::TService*, bool& started) { started = StartPipe(); };
    SetOnStop([this](qz::TService*, bool&) { StopPipe(); });
    OnShutdown = [this](qz::TService*) { StopPipe(); };
  }
  ~TPipeService() override { StopPipe(); }

 private:
  bool StartPipe() {
    FPipe = pf::CreateNamedPipe(pf::PipeNamePrefix + GetName(), pf::PIPE_ACCESS_DUPLEX,
                                pf::PIPE_TYPE_BYTE | pf::PIPE_READMODE_BYTE | pf::PIPE_WAIT, 1, 4096, 4096, 0);
    if (FPipe == pf::INVALID_HANDLE_VALUE) {
      FPipe = 0;
      LogMessage("Cannot create the command pipe (error " + std::to_string(pf::GetLastError()) + ")");
      return false;
    }
    FStopping = false;
    FServer = std::thread([this] { Serve(); });
    return true;
  }

  void StopPipe() {
    FStopping = true;
    if (FPipe) pf::CancelIoEx(FPipe);
    if (FServer.joinable()) FServer.join();
    if (FPipe) pf::CloseHandle(FPipe);
    FPipe = 0;
  }

  void Serve() {
    while (!FStopping) {
      if (!pf::ConnectNamedPipe(FPipe)) {
        if (pf::GetLastError() == pf::ERROR_OPERATION_ABORTED || FStopping) break;
        continue;
      }
      HandleClient();
      pf::DisconnectNamedPipe(FPipe);
    }
  }

  void HandleClient() {
    // The transfers go through the pipe unit's pipe object; it must not
    // close the instance, which serves the next client.
    qz::TPipe pipe;
    pipe.PipeHandle = FPipe;
    pipe.UseNamedPipes = true;
    std::string head;
    if (ReadExact(pipe, head, 8)) {
      uint32_t code = GetLE32(head, 0);
      std::string rest;
      if (code == static_cast<uint32_t>(qz::WindowMessageCode)) {
        if (ReadExact(pipe, rest, 12))
          Log("message " + std::to_string(GetLE32(head, 4)) + " " + std::to_string(GetLE32(rest, 0)) + " " +
              std::to_string(static_cast<int32_t>(GetLE32(rest, 4))));
      } else {
        uint32_t length = GetLE32(head, 4);
        if (length >= 4 && length - 4 <= 1024 * 1024 && ReadExact(pipe, rest, length - 4)) Answer(pipe, code, rest);
      }
    }
    pipe.PipeHandle = 0;
  }

  void Answer(qz::TPipe& pipe, uint32_t code, const std::string& payload) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t semi = payload.find(';', start);
      fields.push_back(qz::Base64Decode(payload.substr(start, semi == std::string::npos ? std::string::npos
                                                                                         : semi - start)));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    size_t last = fields.size();
    while (last > 1 && fields[last - 1].empty()) --last;
    std::string args;
    std::string logged;
    for (size_t i = 1; i < last; ++i) {
      args += "|" + fields[i];
      logged += "|" + LogField(fields[i]);
    }
    Log("command " + std::to_string(code) + " " + LogField(fields[0]) + logged);
    std::string reply;
    if (code == static_cast<uint32_t>(FCode)) reply = GetName() + " " + fields[0] + args;
    if (code == static_cast<uint32_t>(qz::GroupWareCommandCode) && fields[0] == "IsAddressBookEmail") {
      fields.resize(4);
      AddressBookAnswer(fields[1], fields[2] == "1", fields[3], reply);
    }
    pipe.WriteString(LE32(static_cast<uint32_t>(reply.size())) + reply);
  }

  // Reply := "1" or "0" from the test list; unchanged when there is none.
  static void AddressBookAnswer(const std::string& recipient, bool perRecipient, const std::string& sender,
                                std::string& reply) {
    std::ifstream list(pf::QZRoot() + "/servicedemo/addressbook.txt", std::ios::binary);
    if (!list) return;
    reply = "0";
    std::string bookOwner, entry;
    while (list >> bookOwner >> entry)
      if (Lower(entry) == Lower(sender) && (!perRecipient || Lower(bookOwner) == Lower(recipient))) reply = "1";
  }

  static std::string Lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(FLogLock);
    std::string folder = pf::QZRoot() + "/servicedemo";
    pf::ForceFolders(folder);
    std::ofstream out(folder + "/" + GetName() + ".log", std::ios::app | std::ios::binary);
    out << line << "\n";
  }

  int32_t FCode;
  pf::HANDLE FPipe = 0;
  std::atomic<bool> FStopping{false};
  std::thread FServer;
  std::mutex FLogLock;
};

}  // namespace

int main() {
  qz::InitSystemUnit();
  qz::InitServiceUnit();
  qz::TServiceApplication* app = qz::ServiceApplication();
  app->Initialize();
  new TPipeService(app, "TulvoCalendar", "Tulvo GroupWare", qz::GroupWareCommandCode);
  new TPipeService(app, "TulvoControl", "Tulvo Control", qz::ControlCommandCode);
  new TPipeService(app, "TulvoIM", "Tulvo IM", qz::IMCommandCode);
  new TPipeService(app, "TulvoSMTP", "Tulvo SMTP", 0);
  new TPipeService(app, "TulvoPOP3", "Tulvo POP3", 0);
  int rc = 0;
  try {
    app->Run();
  } catch (const std::exception& e) {
    fprintf(stderr, "servicedemo: %s\n", e.what());
    rc = 1;
  }
  qz::DoneServiceUnit();
  return rc;
}
