// users.cfg as the account store reads it: the input is the file of the
// domain example.com. Every record by index, an enumeration from a skip
// taken from the input, and each user's stored password decrypted. The
// count is the number of whole records, an enumeration returns what the
// count promises, and no field reads past its width.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/AccountUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string Folder = [] {
    const std::string& root = qz::fuzz::FuzzFolder("qz-fuzz-users", {"example.com"});
    qz::ConfigPath = root;
    qz::ServerConfig.EncryptAccountPasswords = true;
    return root;
  }();
  {
    std::ofstream out(Folder + "example.com/users.cfg", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const int32_t whole = static_cast<int32_t>(size / qz::AccountRecordSize);
  qz::TAccountRecord record;
  const int32_t count = qz::ReadAccountRecord("example.com", record, 0);
  if (count != whole) std::abort();
  for (int32_t i = -1; i <= count; ++i) {
    qz::ReadAccountRecord("example.com", record, i);
    if (record.Get(qz::AccountField::Aliases).size() > 255 || record.Get(qz::AccountField::Name).size() > 254)
      std::abort();
    qz::TShortString password = record.Get(qz::AccountField::User::Password);
    qz::CryptAccountPassword(password, false);
    if (password.size() > 127) std::abort();
  }
  const int32_t skip = size > 0 ? data[0] % 4 : 0;
  qz::TAccountEnum e;
  if (!qz::OpenAccountEnum("example.com", e, "", skip, 0)) std::abort();
  int32_t seen = 0;
  while (!qz::NextAccount(e)) ++seen;
  qz::CloseAccountEnum(e);
  if (seen != (count > skip ? count - skip : 0)) std::abort();
  return 0;
}
