// Change notifications: one text line per change in a mailbox, sent as a
// UDP datagram to each listener:
//   <service short name>;<target>;<add|delete|update>;<item|folder>;<data> CR LF
// The listeners are the ";"-items of ServerConfig.NotifyHosts ("host:port",
// "1.2.3.4:port", "[v6]:port"), plus the primary host name on
// ServerConfig.NotifyPort with ServerConfig.NotifyLocalServer. CR and LF in
// the target and the data are dropped, so one change is always one line.
//
// The sockets are made on the first notification (under global lock 0) and
// kept until DoneNotificationMessages; sending is serialised, so lines from
// several threads never interleave.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// Actions and kinds of a change.
inline constexpr uint8_t naAdd = 0, naDelete = 1, naUpdate = 2;
inline constexpr uint8_t nkItem = 0, nkFolder = 1;

// The line of a change (with its CR LF); unknown actions and kinds give an
// empty field.
std::string BuildChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                                    const std::string& Data);
// Sends the line of the change to every listener; nothing when neither
// NotifyHosts nor NotifyLocalServer is set. Failures are swallowed.
void SendChangeNotification(uint8_t ServiceKind, const std::string& Target, uint8_t Action, uint8_t Kind,
                            const std::string& Data);
// Makes the listener sockets when none exist yet; the number of sockets.
int32_t OpenNotificationSockets();
// Frees the sockets; the next notification makes them again from the
// settings then in force.
void DoneNotificationMessages();

}  // namespace qz
