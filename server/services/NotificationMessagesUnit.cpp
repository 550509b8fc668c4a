/*
 * Builds one text line per mailbox change and sends it over a socket to each configured listener.
 * SendChangeNotification drives the rest: it has the sockets opened under the general global lock,
 * builds the line with BuildChangeNotification and sends it under SendLock. The socket list and
 * the Opened flag are shared between threads and change only while SendLock is held.
 * DoneNotificationMessages clears both, so the next change starts from the settings then in force.
 */
#include "server/services/NotificationMessagesUnit.h"

#include <memory>
#include <mutex>
#include <vector>

#include "base/GlobalLockUnit.h"
#include "base/IPv6Unit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/SocketsUnit.h"
#include "base/StringUnit.h"

namespace qz {
namespace {

// Indexed by naAdd, naDelete and naUpdate, so the order must follow those constants; kKinds
// follows nkItem and nkFolder.
const char* const kActions[] = {"add", "delete", "update"};
const char* const kKinds[] = {"item", "folder"};

std::mutex& SendLock() {
  static std::mutex Lock;
  return Lock;
}

// The sockets, made once; guarded by global lock 0 while made and by
// SendLock while used or freed.
std::vector<std::unique_ptr<TCustomWinSocket>>& Sockets() {
  static std::vector<std::unique_ptr<TCustomWinSocket>> List;
  return List;
}
// Set at the first attempt, even when no listener was reached, so the hosts are not parsed and
// connected again for each change.
bool Opened = false;

std::string OneLine(const std::string& Text) {
  std::string Out;
  for (char C : Text)
    if (C != '\r' && C != '\n') Out += C;
  return Out;
}

}  // namespace

std::string BuildChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                                    const std::string& Data) {
  return GetServiceName(ServiceKind, true) + ";" + OneLine(Target) + ";" + (Action <= 2 ? kActions[Action] : "") +
         ";" + (Kind <= 1 ? kKinds[Kind] : "") + ";" + OneLine(Data) + "\r\n";
}

int32_t OpenNotificationSockets() {
  std::lock_guard<std::mutex> Guard(SendLock());
  if (Opened) return static_cast<int32_t>(Sockets().size());
  Opened = true;
  std::vector<std::string> Listeners;
  const std::string& Hosts = ServerConfig.NotifyHosts;
  // Empty items are dropped: "a:1;;b:2;" gives two listeners.
  for (size_t Pos = 0; Pos <= Hosts.size();) {
    size_t End = Hosts.find(';', Pos);
    if (End == std::string::npos) End = Hosts.size();
    const std::string Item = Trim(Hosts.substr(Pos, End - Pos));
    if (!Item.empty()) Listeners.push_back(Item);
    Pos = End + 1;
  }
  if (ServerConfig.NotifyLocalServer) {
    TShortString Host;
    GetPrimaryHostName(Host);
    Listeners.push_back(Host + ":" + std::to_string(ServerConfig.NotifyPort));
  }
  for (const std::string& Listener : Listeners) {
    TShortString IP, Host;
    uint16_t Port = 0;
    ParseHostPort(Listener, ServerConfig.NotifyPort, IP, Host, Port);
    auto Socket = std::make_unique<TCustomWinSocket>();
    Socket->Mode = 1;
    Socket->IPv6 = IsIPv6Text(IP);
    if (Socket->Connect(Host, IP, Port) != 0) {
      WriteLog(0, 0, "SYSTEM", "Change notifications: cannot reach " + Listener, 1);
      continue;
    }
    Sockets().push_back(std::move(Socket));
  }
  return static_cast<int32_t>(Sockets().size());
}

void SendChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                            const std::string& Data) {
  if (ServerConfig.NotifyHosts.empty() && !ServerConfig.NotifyLocalServer) return;
  {
    // OpenNotificationSockets takes SendLock itself and releases it on return. A std::mutex is not
    // recursive, so this call must come before the guard below.
    TGlobalLockGuard Lock(lkGeneral);
    OpenNotificationSockets();
  }
  const std::string Line = BuildChangeNotification(ServiceKind, Target, Action, Kind, Data);
  std::lock_guard<std::mutex> Guard(SendLock());
  for (const auto& Socket : Sockets()) Socket->Send(Line.data(), static_cast<int32_t>(Line.size()));
}

void DoneNotificationMessages() {
  std::lock_guard<std::mutex> Guard(SendLock());
  Sockets().clear();
  Opened = false;
}

}  // namespace qz
