/*
 * Finds the token of the calling thread's user and turns the SID in it into text. CurrentUserSID
 * opens the token and closes its handle, TokenUserSIDText fetches the user record, and SIDToText
 * does the formatting. Failures come back as False or an empty string, and SIDToText reports a
 * short buffer through Length.
 */
#include "base/UserIdentityUnit.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace qz {

namespace {

constexpr uint32_t SIDTextBufferSize = 261;

}  // namespace

bool SIDToText(const platform::TSID* SID, char* Buffer, uint32_t& Length) {
  if (!platform::IsValidSid(SID)) {
    platform::SetLastError(platform::ERROR_INVALID_SID);
    return false;
  }
  // An upper bound, not the exact length: a sub-authority takes at most 11 characters
  // ("-4294967295"), so five of them ask for 88. Length is left alone on success.
  uint32_t Needed = 12u * SID->SubAuthorityCount + 28u;
  if (Buffer == nullptr || Length < Needed) {
    Length = Needed;
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  const uint8_t* A = SID->IdentifierAuthority;
  std::string Text = "S-1-";
  char Part[32];
  if (A[0] != 0 || A[1] != 0) {
    std::snprintf(Part, sizeof(Part), "0x%02x%02x%02x%02x%02x%02x", A[0], A[1], A[2], A[3], A[4], A[5]);
  } else {
    uint32_t V = (uint32_t(A[2]) << 24) | (uint32_t(A[3]) << 16) | (uint32_t(A[4]) << 8) | A[5];
    std::snprintf(Part, sizeof(Part), "%u", V);
  }
  Text += Part;
  for (uint8_t I = 0; I < SID->SubAuthorityCount; ++I) {
    std::snprintf(Part, sizeof(Part), "-%u", SID->SubAuthority[I]);
    Text += Part;
  }
  std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
  return true;
}

bool TokenUserSIDText(platform::HANDLE Token, char* Buffer, uint32_t& Length) {
  platform::DWORD Size = 0;
  // Asks for the size first, so the expected outcome is a failure with ERROR_INSUFFICIENT_BUFFER.
  if (platform::GetTokenInformation(Token, platform::TokenUser, nullptr, 0, Size) ||
      platform::GetLastError() != platform::ERROR_INSUFFICIENT_BUFFER || Size == 0)
    return false;
  std::vector<uint64_t> Block((Size + 7) / 8, 0);  // zeroed, aligned
  if (!platform::GetTokenInformation(Token, platform::TokenUser, Block.data(), Size, Size)) return false;
  // Sid points into Block, which must therefore outlive the SIDToText call.
  const auto* User = reinterpret_cast<const platform::TTokenUser*>(Block.data());
  return SIDToText(User->Sid, Buffer, Length);
}

void CurrentUserSID(std::string& Text) {
  Text.clear();
  platform::HANDLE Token = 0;
  if (!platform::OpenThreadToken(platform::GetCurrentThreadPseudoHandle(), platform::TOKEN_QUERY, true, Token)) {
    // Without impersonation there is no thread token; after other errors the process user must not
    // be reported instead.
    if (platform::GetLastError() != platform::ERROR_NO_TOKEN) return;
    if (!platform::OpenProcessToken(platform::GetCurrentProcessPseudoHandle(), platform::TOKEN_QUERY, Token)) return;
  }
  char Buffer[SIDTextBufferSize] = {};
  uint32_t Length = SIDTextBufferSize;
  if (TokenUserSIDText(Token, Buffer, Length)) Text = Buffer;
  platform::CloseHandle(Token);
}

}  // namespace qz
