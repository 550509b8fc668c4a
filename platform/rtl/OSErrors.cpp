/*
 * Turns Win32 error numbers into text and into exceptions. A fixed table in this unit supplies the
 * wording, so the text does not depend on the system's language. The raising routine without an
 * argument reads the calling thread's last error and passes it to the one with a code, which
 * builds the message from the table's text. The exception carries the number beside the message,
 * so handlers can test the code without parsing text.
 */
#include "platform/rtl/OSErrors.h"

#include <string>

namespace qz::platform {

namespace {

struct TErrorText {
  DWORD Code;
  const char* Text;
};

// Searched from the top by code, so the first entry with a matching code wins and the order has no
// other effect.
const TErrorText kErrorTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {31, "A device attached to the system is not functioning."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {124, "The system call level is not correct."},
    {183, "Cannot create a file when that file already exists."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1066, "The service has returned a service-specific error code."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1326, "Logon failure: unknown user name or bad password."},
    {1400, "Invalid window handle."},
    {1444, "Invalid thread identifier."},
    {1722, "The RPC server is unavailable."},
};

}  // namespace

std::string SysErrorMessage(DWORD code) {
  for (const auto& e : kErrorTexts)
    if (e.Code == code) return e.Text;
  return "Unknown error " + std::to_string(code);
}

// The last error must still be that of the failed call: another system call made in between can
// overwrite it.
void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

// Code 0 gets its own message, because the table's text for 0 reports success. Code 5 gives
// "System Error.  Code: 5." and, on the next line, "Access is denied."
void RaiseLastOSError(DWORD code) {
  if (code == 0) throw EOSError("A call to an OS function failed", 0);
  throw EOSError("System Error.  Code: " + std::to_string(code) + ".\r\n" + SysErrorMessage(code), code);
}

}  // namespace qz::platform
