// Security identifiers and access tokens as the user-identity unit reads them,
// over the Linux process. The current user's SID is S-1-5-21-a-b-c-uid: the
// three domain numbers come from the machine id (/etc/machine-id), the last
// sub-authority is the user id. A thread may impersonate another user id
// (ImpersonateUserId / RevertToSelf); only then does it have a token of its
// own, as on Windows. Tokens are handles of the handle table, closed with
// CloseHandle. Failures leave a Win32 error code in the thread's last error.
#pragma once

#include <cstdint>

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_INVALID_SID = 1337;

constexpr uint8_t SID_REVISION = 1;
constexpr uint8_t SID_MAX_SUB_AUTHORITIES = 15;
constexpr uint32_t TOKEN_QUERY = 0x0008;

// The SID in its Windows layout: revision, count, 6-byte identifier authority
// (most significant byte first), then the sub-authorities.
struct TSID {
  uint8_t Revision = SID_REVISION;
  uint8_t SubAuthorityCount = 0;
  uint8_t IdentifierAuthority[6] = {};
  uint32_t SubAuthority[SID_MAX_SUB_AUTHORITIES] = {};
};

// What GetTokenInformation writes for the TokenUser class: the user's SID
// (pointing into the same block) and its attributes.
struct TTokenUser {
  TSID* Sid = nullptr;
  uint32_t Attributes = 0;
};

enum TTokenInformationClass { TokenUser = 1 };

// Pseudo-handles of the calling thread and process (never closed).
HANDLE GetCurrentThreadPseudoHandle();
HANDLE GetCurrentProcessPseudoHandle();

// True with a token of the thread; False with ERROR_NO_TOKEN when the thread
// does not impersonate.
BOOL OpenThreadToken(HANDLE Thread, DWORD DesiredAccess, BOOL OpenAsSelf, HANDLE& Token);
// True with the process user's token; False when the machine id cannot be read.
BOOL OpenProcessToken(HANDLE Process, DWORD DesiredAccess, HANDLE& Token);
// Writes the TokenUser information into Buffer. False with the needed size in
// ReturnLength and ERROR_INSUFFICIENT_BUFFER when Buffer is too small; False
// with ERROR_INVALID_HANDLE for a handle that is not a token of this unit.
BOOL GetTokenInformation(HANDLE Token, TTokenInformationClass Class, void* Buffer, DWORD Length,
                         DWORD& ReturnLength);

// The calling thread takes on (or drops) the identity of a user id.
void ImpersonateUserId(uint32_t Uid);
void RevertToSelf();

bool IsValidSid(const TSID* Sid);
uint32_t GetLengthSid(const TSID* Sid);
// The SID of a user id on this machine; False when the machine id cannot be read.
bool UserIdSid(uint32_t Uid, TSID& Sid);

}  // namespace qz::platform
