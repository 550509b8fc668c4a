// Security identifiers and access tokens as the user-identity unit reads them,
// over the Linux process. The current user's SID is S-1-5-21-a-b-c-uid: the
// three domain numbers come from the machine id (/etc/machine-id), the last
// sub-authority is the user id. A thread may impersonate another user id
// (ImpersonateUserId / RevertToSelf); only then does it have a token of its
// own, as on Windows. Tokens are handles the caller closes with CloseToken.
// Failures set the thread's security error (GetLastSecurityError), which holds
// Windows error numbers.
#pragma once

#include <cstdint>

namespace qz::platform {

constexpr uint32_t ERROR_SUCCESS_CODE = 0;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;
constexpr uint32_t ERROR_NO_TOKEN_CODE = 1008;
constexpr uint32_t ERROR_INVALID_SID_CODE = 1337;
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;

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

struct TToken;
using TTokenHandle = TToken*;

// Pseudo-handles of the calling thread and process (never closed).
uintptr_t GetCurrentThreadHandle();
uintptr_t GetCurrentProcessHandle();

// True with a token of the thread; False with ERROR_NO_TOKEN when the thread
// does not impersonate.
bool OpenThreadToken(uintptr_t Thread, uint32_t DesiredAccess, bool OpenAsSelf, TTokenHandle& Token);
// True with the process user's token; False when the machine id cannot be read.
bool OpenProcessToken(uintptr_t Process, uint32_t DesiredAccess, TTokenHandle& Token);
// Writes the TokenUser information into Buffer. False with the needed size in
// ReturnLength and ERROR_INSUFFICIENT_BUFFER when Buffer is too small; False
// with ERROR_INVALID_HANDLE for a handle that is not a token.
bool GetTokenInformation(TTokenHandle Token, TTokenInformationClass Class, void* Buffer, uint32_t Length,
                         uint32_t& ReturnLength);
void CloseToken(TTokenHandle Token);

// The calling thread takes on (or drops) the identity of a user id.
void ImpersonateUserId(uint32_t Uid);
void RevertToSelf();

bool IsValidSid(const TSID* Sid);
uint32_t GetLengthSid(const TSID* Sid);
// The SID of a user id on this machine; False when the machine id cannot be read.
bool UserIdSid(uint32_t Uid, TSID& Sid);

uint32_t GetLastSecurityError();
void SetLastSecurityError(uint32_t Error);

}  // namespace qz::platform
