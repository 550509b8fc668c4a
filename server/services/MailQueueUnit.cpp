#include "server/services/MailQueueUnit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"

namespace qz {

void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, platform::TDateTime Date) {
  const size_t Slash = FileName.rfind('/');
  const std::string OwnFolder = Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
  std::string Bare = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  const std::string Folder = SameFolder ? OwnFolder : std::string(OutgoingRetryDir);

  const size_t Dash = Bare.find('-');
  if (Dash != std::string::npos) {
    const size_t Dot = Bare.find('.', Dash);
    Bare.erase(Dash, Dot == std::string::npos ? std::string::npos : Dot - Dash);
  }
  int32_t FileDate = platform::DateTimeToFileDate(Date);
  if (FileDate == 0) FileDate = platform::DateTimeToFileDate(platform::Now());
  const std::string Stamp = "-" + std::to_string(FileDate) + "_" + std::to_string(Index);
  const size_t Dot = Bare.find('.');
  Bare.insert(Dot == std::string::npos ? Bare.size() : Dot, Stamp);

  if (!Folder.empty()) ForceDirs(Folder, false);
  FileName = ShortStr(Folder + Bare);
}

int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst) {
  const size_t Slash = Folder.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string(".") : Folder.substr(0, Slash + 1);
  const std::string Prefix = Slash == std::string::npos ? std::string(Folder) : Folder.substr(Slash + 1);
  DIR* D = opendir(Dir.c_str());
  if (D == nullptr) return 0;
  int32_t Count = 0;
  static constexpr char kExt[] = ".tmp";
  constexpr size_t kExtLen = sizeof kExt - 1;
  while (const dirent* E = readdir(D)) {
    const std::string Name = E->d_name;
    if (Name.size() < Prefix.size() + kExtLen || Name.compare(0, Prefix.size(), Prefix) != 0 ||
        Name.compare(Name.size() - kExtLen, kExtLen, kExt) != 0)
      continue;
    bool IsFile = E->d_type == DT_REG;
    if (E->d_type == DT_UNKNOWN || E->d_type == DT_LNK) {
      struct stat St;
      IsFile = stat((Dir + Name).c_str(), &St) == 0 && S_ISREG(St.st_mode);
    }
    if (!IsFile) continue;
    ++Count;
    if (StopAtFirst) break;
  }
  closedir(D);
  return Count;
}

}  // namespace qz
