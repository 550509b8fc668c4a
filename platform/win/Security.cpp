/*
 * Builds a SID from the machine id and a user id, and serves it through token handles. Both open
 * calls end in OpenUserToken, which registers a token object holding its own copy of the SID;
 * GetTokenInformation later copies it into the caller's buffer. Impersonation is a per-thread flag
 * and user id that only OpenThreadToken reads, so OpenProcessToken keeps reporting the effective
 * user of the process.
 */
#include "platform/win/Security.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <string>

namespace qz::platform {

namespace {

class TUserToken : public THandleObject {
 public:
  explicit TUserToken(const TSID& User) : Sid(User) {}
  TSID Sid;
};

thread_local bool Impersonating = false;
thread_local uint32_t ImpersonatedUid = 0;

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The first 24 hex digits of the machine id as three 32-bit numbers.
bool MachineNumbers(uint32_t (&Numbers)[3]) {
  // The second file is tried when the first is missing, shorter than 24 characters or has a
  // non-hex digit among those 24. Eight digits make one number, so "0000001f" gives 31.
  for (const char* Path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream F(Path);
    std::string Id;
    if (!(F >> Id) || Id.size() < 24) continue;
    bool Ok = true;
    for (size_t I = 0; I < 3; ++I) {
      uint32_t V = 0;
      for (size_t J = 0; J < 8; ++J) {
        int H = HexValue(Id[I * 8 + J]);
        if (H < 0) Ok = false;
        V = V * 16 + static_cast<uint32_t>(H < 0 ? 0 : H);
      }
      Numbers[I] = V;
    }
    if (Ok) return true;
  }
  return false;
}

BOOL OpenUserToken(uint32_t Uid, HANDLE& Token) {
  TSID Sid;
  if (!UserIdSid(Uid, Sid)) return false;
  Token = RegisterHandle(std::make_shared<TUserToken>(Sid));
  return Token != 0;
}

}  // namespace

HANDLE GetCurrentThreadPseudoHandle() { return -2; }
HANDLE GetCurrentProcessPseudoHandle() { return -1; }

bool UserIdSid(uint32_t Uid, TSID& Sid) {
  uint32_t N[3];
  if (!MachineNumbers(N)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  Sid = TSID{};
  Sid.IdentifierAuthority[5] = 5;  // NT authority
  Sid.SubAuthorityCount = 5;
  Sid.SubAuthority[0] = 21;
  Sid.SubAuthority[1] = N[0];
  Sid.SubAuthority[2] = N[1];
  Sid.SubAuthority[3] = N[2];
  Sid.SubAuthority[4] = Uid;
  return true;
}

BOOL OpenThreadToken(HANDLE /*Thread*/, DWORD /*DesiredAccess*/, BOOL /*OpenAsSelf*/, HANDLE& Token) {
  Token = 0;
  if (!Impersonating) {
    SetLastError(ERROR_NO_TOKEN);
    return false;
  }
  return OpenUserToken(ImpersonatedUid, Token);
}

BOOL OpenProcessToken(HANDLE /*Process*/, DWORD /*DesiredAccess*/, HANDLE& Token) {
  Token = 0;
  return OpenUserToken(static_cast<uint32_t>(::geteuid()), Token);
}

BOOL GetTokenInformation(HANDLE Token, TTokenInformationClass Class, void* Buffer, DWORD Length,
                         DWORD& ReturnLength) {
  std::shared_ptr<TUserToken> T = HandleAs<TUserToken>(Token);
  if (!T) return false;
  if (Class != TokenUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const DWORD Needed = sizeof(TTokenUser) + sizeof(TSID);
  // Set before the size test, so a call with a null buffer learns how much to allocate.
  ReturnLength = Needed;
  if (Buffer == nullptr || Length < Needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  auto* Block = static_cast<unsigned char*>(Buffer);
  // The SID goes right behind the header and the header points at it, so the pointer holds only
  // while the buffer stays where it is.
  TSID* Sid = new (Block + sizeof(TTokenUser)) TSID(T->Sid);
  new (Block) TTokenUser{Sid, 0};
  return true;
}

void ImpersonateUserId(uint32_t Uid) {
  Impersonating = true;
  ImpersonatedUid = Uid;
}

void RevertToSelf() { Impersonating = false; }

bool IsValidSid(const TSID* Sid) {
  return Sid != nullptr && Sid->Revision == SID_REVISION && Sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

// Counts only the sub-authorities in use: five give 8 + 4 * 5 = 28 bytes, less than sizeof(TSID).
uint32_t GetLengthSid(const TSID* Sid) { return IsValidSid(Sid) ? 8u + 4u * Sid->SubAuthorityCount : 0; }

}  // namespace qz::platform
