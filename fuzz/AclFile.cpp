// acl.dat and sharedimap.dat as the shared-folder routines read them: the
// input up to its first zero byte is bob's acl.dat, the rest the server's
// sharedimap.dat. Rights of a few users on a few folders, of the shared
// folders, and the shared-folder listing. Rights come back lower-case and
// without ";", a listing is ";"-terminated names, and nothing is made
// outside the server folder's config/ and mail/ (and its logs/).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/IMAPShared.h"

namespace {

void WriteFile(const std::string& Name, const std::string& Bytes) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

void CheckRights(const std::string& Rights) {
  for (const char C : Rights)
    if (C == ';' || std::isupper(static_cast<unsigned char>(C))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string Folder = [] {
    const std::string& Root = qz::fuzz::FuzzFolder("qz-fuzz-acl", {"config", "mail/example.com/bob"});
    qz::ConfigPath = Root + "config/";
    qz::ServerConfig.MailPath = Root + "mail/";
    qz::ServerConfig.LogPath = Root + "logs/";
    return Root;
  }();
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Marker = Input.find('\0');
  const std::string Acl = Input.substr(0, Marker);
  const std::string Shared = Marker == std::string::npos ? std::string() : Input.substr(Marker + 1);
  const std::string AclFile = Folder + "mail/example.com/bob/acl.dat";
  WriteFile(AclFile, Acl);
  WriteFile(Folder + "config/sharedimap.dat", Shared);

  for (const char* User : {"alice@example.com", "anyone", "ALICE@EXAMPLE.COM", ""}) {
    for (const char* Name : {"public", "Public/sub", "work\\sub\\deeper", "*", ""}) {
      qz::TShortString Rights;
      qz::GetFolderRights(AclFile, Name, User, Rights);
      CheckRights(Rights);
      qz::GetSharedFolderRights(Name, User, Rights);
      CheckRights(Rights);
    }
    std::string List;
    qz::ListSharedFolders(User, List);
    if (!List.empty() && List.back() != ';') std::abort();
  }
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    const std::string Name = Entry.path().filename().string();
    if (Name != "config" && Name != "mail" && Name != "logs") std::abort();
  }
  return 0;
}
