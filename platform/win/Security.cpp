#include "platform/win/Security.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace qz::platform {

struct TToken {
  uint32_t Magic;
  TSID User;
};

namespace {

constexpr uint32_t TokenMagic = 0x4E4B4F54;  // "TOKN"

thread_local uint32_t LastError = 0;
thread_local bool Impersonating = false;
thread_local uint32_t ImpersonatedUid = 0;

// The first 24 hex digits of the machine id as three 32-bit numbers.
bool MachineNumbers(uint32_t (&Numbers)[3]) {
  for (const char* Path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream F(Path);
    std::string Id;
    if (!(F >> Id) || Id.size() < 24) continue;
    bool Ok = true;
    for (int I = 0; I < 3 && Ok; ++I) {
      uint32_t V = 0;
      for (int J = 0; J < 8; ++J) {
        char C = Id[static_cast<size_t>(I * 8 + J)];
        int H = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
        if (H < 0) Ok = false;
        V = V * 16 + static_cast<uint32_t>(H < 0 ? 0 : H);
      }
      Numbers[I] = V;
    }
    if (Ok) return true;
  }
  return false;
}

bool IsToken(TTokenHandle Token) { return Token != nullptr && Token->Magic == TokenMagic; }

}  // namespace

uintptr_t GetCurrentThreadHandle() { return static_cast<uintptr_t>(-2); }
uintptr_t GetCurrentProcessHandle() { return static_cast<uintptr_t>(-1); }

bool UserIdSid(uint32_t Uid, TSID& Sid) {
  uint32_t N[3];
  if (!MachineNumbers(N)) {
    LastError = ERROR_FILE_NOT_FOUND_CODE;
    return false;
  }
  Sid = TSID{};
  Sid.Revision = SID_REVISION;
  Sid.IdentifierAuthority[5] = 5;  // NT authority
  Sid.SubAuthorityCount = 5;
  Sid.SubAuthority[0] = 21;
  Sid.SubAuthority[1] = N[0];
  Sid.SubAuthority[2] = N[1];
  Sid.SubAuthority[3] = N[2];
  Sid.SubAuthority[4] = Uid;
  return true;
}

bool OpenThreadToken(uintptr_t /*Thread*/, uint32_t /*DesiredAccess*/, bool /*OpenAsSelf*/, TTokenHandle& Token) {
  Token = nullptr;
  if (!Impersonating) {
    LastError = ERROR_NO_TOKEN_CODE;
    return false;
  }
  TSID Sid;
  if (!UserIdSid(ImpersonatedUid, Sid)) return false;
  Token = new TToken{TokenMagic, Sid};
  return true;
}

bool OpenProcessToken(uintptr_t /*Process*/, uint32_t /*DesiredAccess*/, TTokenHandle& Token) {
  Token = nullptr;
  TSID Sid;
  if (!UserIdSid(static_cast<uint32_t>(::geteuid()), Sid)) return false;
  Token = new TToken{TokenMagic, Sid};
  return true;
}

bool GetTokenInformation(TTokenHandle Token, TTokenInformationClass Class, void* Buffer, uint32_t Length,
                         uint32_t& ReturnLength) {
  if (!IsToken(Token) || Class != TokenUser) {
    LastError = ERROR_INVALID_HANDLE_CODE;
    return false;
  }
  const uint32_t Needed = sizeof(TTokenUser) + sizeof(TSID);
  ReturnLength = Needed;
  if (Buffer == nullptr || Length < Needed) {
    LastError = ERROR_INSUFFICIENT_BUFFER_CODE;
    return false;
  }
  auto* Block = static_cast<unsigned char*>(Buffer);
  TSID* Sid = new (Block + sizeof(TTokenUser)) TSID(Token->User);
  new (Block) TTokenUser{Sid, 0};
  return true;
}

void CloseToken(TTokenHandle Token) {
  if (!IsToken(Token)) return;
  Token->Magic = 0;
  delete Token;
}

void ImpersonateUserId(uint32_t Uid) {
  Impersonating = true;
  ImpersonatedUid = Uid;
}

void RevertToSelf() { Impersonating = false; }

bool IsValidSid(const TSID* Sid) {
  return Sid != nullptr && Sid->Revision == SID_REVISION && Sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES;
}

uint32_t GetLengthSid(const TSID* Sid) { return IsValidSid(Sid) ? 8u + 4u * Sid->SubAuthorityCount : 0; }

uint32_t GetLastSecurityError() { return LastError; }
void SetLastSecurityError(uint32_t Error) { LastError = Error; }

}  // namespace qz::platform
