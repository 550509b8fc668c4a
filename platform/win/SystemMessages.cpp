/*
 * Turns a numeric system error code into its English message. The lookup has two stages: a
 * constant table in this file is searched first, and a code it does not hold goes on to the
 * run-time's SysErrorMessage. The table mixes Win32 codes with Windows Sockets codes, which start
 * at 10004 here, so one function serves both kinds of error. Nothing is changed at run time, so
 * the table needs no lock and the calls need no particular order.
 */
#include "platform/win/SystemMessages.h"

#include "platform/rtl/OSErrors.h"

namespace qz::platform {

namespace {

// One table row. Text points to a string literal, which lives as long as the program, so rows own
// nothing and need no clean-up.
struct TMessageText {
  DWORD Code;
  const char* Text;
};

// Codes beyond the run-time's own table.
const TMessageText kMessageTexts[] = {
    {1, "Incorrect function."},
    {4, "The system cannot open the file."},
    {14, "Not enough storage is available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {206, "The filename or extension is too long."},
    {267, "The directory name is invalid."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, "
     "or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or because "
     "a queue was full."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending on a "
     "datagram socket using a sendto call) no address was supplied."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of time, or "
     "established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {11001, "No such host is known."},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local server did not receive "
     "a response from an authoritative server."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

// Returns a string of its own, so the caller may keep or change it without touching the table.
// Code 32, for example, is found in the table and gives the sharing message; code 2 has no row and
// is passed on to SysErrorMessage.
std::string SystemErrorText(DWORD Code) {
  // A linear scan in which the first match wins. The rows stand in ascending order for the reader,
  // but the search does not rely on it; a second row with the same code would never be reached.
  for (const auto& m : kMessageTexts)
    if (m.Code == Code) return m.Text;
  // The code is handed over unchanged, so a text that depends on the number shows the one the
  // caller gave.
  return SysErrorMessage(Code);
}

}  // namespace qz::platform
