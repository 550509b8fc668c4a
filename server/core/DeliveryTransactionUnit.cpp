#include "server/core/DeliveryTransactionUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/MailboxSizeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/AutoResponderUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "server/core/LockedFile.h"
#include "platform/win/Files.h"

namespace qz {
namespace {

thread_local TDeliveryTransaction* tCurrent = nullptr;
thread_local size_t tFaultsNoted = 0;

// Tries to draw a fresh name this many times before a rename gives up.
constexpr int kMaxTries = 100;

std::string FolderOf(const std::string& FileName) {
  const size_t Slash = FileName.rfind('/');
  return Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
}

// What follows the unique part of a drawn name: for a message file
// "<folder><14-digit stamp><4-digit counter><ending>", the ending; for other
// names the extension.
std::string EndingOf(const std::string& FileName, TPublishKind Kind) {
  const std::string Name = FileName.substr(FolderOf(FileName).size());
  if (Kind == TPublishKind::MailboxMessage) {
    size_t Digits = 0;
    while (Digits < Name.size() && Name[Digits] >= '0' && Name[Digits] <= '9') ++Digits;
    if (Digits >= 18) return Name.substr(18);
    const size_t Cut = Name.find_first_of("-.");
    return Cut == std::string::npos ? std::string() : Name.substr(Cut);
  }
  const size_t Dot = Name.rfind('.');
  return Dot == std::string::npos ? std::string() : Name.substr(Dot);
}

// Renames From to To unless To exists; errno EEXIST when it does.
bool RenameNoReplace(const std::string& From, const std::string& To) {
  platform::CountFileWrite();
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on a taken name too.
  if (link(From.c_str(), To.c_str()) != 0) return false;
  unlink(From.c_str());
  return true;
}

void SyncFolder(const std::string& Folder) {
  const int Fd = open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  fsync(Fd);
  close(Fd);
}

std::string DrawFreshName(const std::string& Taken, TPublishKind Kind, double Deferred) {
  const std::string Folder = FolderOf(Taken);
  TShortString Name;
  switch (Kind) {
    case TPublishKind::MailboxMessage:
      MakeMessageFileNameEnding(Folder, EndingOf(Taken, Kind), Name);
      break;
    case TPublishKind::QueueFile:
      GetUniqueFileName(Folder, ".tmp", true, Name);
      if (Deferred != 0) CoreServicesUnit::BuildQueueFileName(Name, 1, true, Deferred);
      break;
    case TPublishKind::CopyFile:
    case TPublishKind::ListJob:
    case TPublishKind::HeldRelease:
    case TPublishKind::HistoryLine:
      GetUniqueFileName(Folder, EndingOf(Taken, Kind), true, Name);
      break;
  }
  return Name;
}

// Whether a published file of Kind is a mailbox file whose totals count.
bool CountsInMailbox(TPublishKind Kind) {
  return Kind == TPublishKind::MailboxMessage || Kind == TPublishKind::CopyFile;
}

bool Exists(const std::string& Name) {
  struct stat St {};
  return lstat(Name.c_str(), &St) == 0;
}

}  // namespace

bool TDeliveryTransaction::Record(const TPendingRename& Rename) {
  if (OnRecord && !OnRecord(Rename)) return false;
  FPending.push_back(Rename);
  return true;
}

bool TDeliveryTransaction::Commit() {
  if (OnCommit && !OnCommit()) return false;
  bool Result = true;
  {
    // No scan writes a size.dat between the renames and their shares.
    TMailboxSizeUpdate SizeUpdate;
    TMailboxSizeDeltas Deltas;
    for (TPendingRename& Rename : FPending) {
      struct stat St {};
      const bool Known = CountsInMailbox(Rename.Kind) && stat(Rename.TempName.c_str(), &St) == 0;
      if (!RenameDeliveredFile(Rename.TempName, Rename.FinalName, Rename.Kind, Rename.Deferred)) {
        Result = false;
        continue;
      }
      if (Known) Deltas.AddFile(Rename.FinalName, St.st_size, 1);
    }
    FPending.clear();
    FCompanions.clear();
    if (OnPublished) OnPublished();
    for (const TFolderSizeDelta& F : Deltas.Ordered()) {
      AddToSizeFile(F.Folder, F.Size, F.Count);
      if (OnShareAdded) OnShareAdded();
    }
    for (const std::string& FileName : FDeletes) DeleteFileAccounted(FileName);
    FDeletes.clear();
  }
  // A size.dat this commit (or any earlier write) could not write is
  // measured anew, as after a rename that could not be done.
  RemeasureStaleMailboxFolders();
  // Out of the gate: what starts here (a queue thread, list threads) takes
  // locks that are held while waiting for the gate.
  if (OnCommitted) OnCommitted();
  return Result;
}

void TDeliveryTransaction::RollbackTo(const TMark& Mark) {
  if (FPending.size() > Mark.Pending) {
    if (OnRollback) OnRollback(Mark.Pending);
    for (size_t I = Mark.Pending; I < FPending.size(); ++I) RemoveDropped(FPending[I]);
    FPending.resize(Mark.Pending);
  }
  if (FDeletes.size() > Mark.Deletes) FDeletes.resize(Mark.Deletes);
}

bool TDeliveryTransaction::AddCompanions(const std::string& FinalName, const std::vector<std::string>& Files) {
  for (const TPendingRename& Rename : FPending)
    if (Rename.FinalName == FinalName) {
      std::vector<std::string>& Kept = FCompanions[FinalName];
      Kept.insert(Kept.end(), Files.begin(), Files.end());
      return true;
    }
  return false;
}

void TDeliveryTransaction::RemoveDropped(const TPendingRename& Rename) {
  std::remove(Rename.TempName.c_str());
  const auto It = FCompanions.find(Rename.FinalName);
  if (It == FCompanions.end()) return;
  for (const std::string& File : It->second) std::remove(File.c_str());
  FCompanions.erase(It);
}

void TDeliveryTransaction::Abort() {
  for (const TPendingRename& Rename : FPending) RemoveDropped(Rename);
  FPending.clear();
  FDeletes.clear();
}

TDeliveryTransaction* CurrentDeliveryTransaction() { return tCurrent; }

bool IsStoreError(int Error) {
  switch (Error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EACCES:
    case EPERM:
    case EROFS:
    case EIO:
    case ENOTDIR:
    case EISDIR:
    case ENOENT:
    case ENAMETOOLONG:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EMLINK:
    case ETXTBSY:
    case ESTALE:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

void NoteStoreFault(const std::string& What, int Error) {
  if (Error == 0) Error = EIO;
  ++tFaultsNoted;
  WriteLog(0, 0, "SYSTEM", "Store failed: " + What + ": " + std::strerror(Error), 1);
  if (tCurrent != nullptr) tCurrent->NoteFault({What, Error});
}

size_t StoreFaultsNoted() { return tFaultsNoted; }

size_t StoreFaultCount() { return tCurrent == nullptr ? 0 : tCurrent->Faults().size(); }

void NoteDeliveryWorkFile(const std::string& Work) {
  if (tCurrent != nullptr && tCurrent->OnWorkFile) tCurrent->OnWorkFile(Work);
}

void NoteDeliveryCountedWrite(const std::string& FileName) {
  if (tCurrent != nullptr && tCurrent->OnCountedWrite && IsCountedFile(FileName))
    tCurrent->OnCountedWrite(FileName);
}

std::string DeliveryTempFolder() {
  if (tCurrent != nullptr && !tCurrent->WorkFolder.empty()) return tCurrent->WorkFolder;
  return ServerConfig.TempPath;
}

bool ClaimDeliveryTempFile(std::string& Name) {
  errno = 0;
  const std::string Folder = DeliveryTempFolder();
  if (!ClaimUniqueFileName(Folder, ".tmp", Name)) {
    NoteStoreFault("a file in " + Folder, errno);
    return false;
  }
  NoteDeliveryWorkFile(Name);
  return true;
}

bool DeliveryFileWritten(const std::string& Name, bool Written, const std::string& What) {
  if (Written) return true;
  const int Error = IsStoreError(errno) ? errno : ENOSPC;
  std::remove(Name.c_str());
  NoteStoreFault(What + " " + Name, Error);
  return false;
}

TDeliveryTransactionScope::TDeliveryTransactionScope(TDeliveryTransaction& Transaction) : FPrevious(tCurrent) {
  tCurrent = &Transaction;
}

TDeliveryTransactionScope::~TDeliveryTransactionScope() { tCurrent = FPrevious; }

bool PublishDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind Kind, double Deferred) {
  if (tCurrent != nullptr) return tCurrent->Record({TempName, FinalName, Kind, Deferred});
  TMailboxSizeUpdate SizeUpdate;
  struct stat St {};
  const bool Known = CountsInMailbox(Kind) && stat(TempName.c_str(), &St) == 0;
  if (!RenameDeliveredFile(TempName, FinalName, Kind, Deferred)) return false;
  if (Known) UpdateMailboxSize(FinalName, St.st_size, 1);
  return true;
}

std::string FreshDeliveredFileName(const std::string& Taken, TPublishKind Kind, double Deferred) {
  return DrawFreshName(Taken, Kind, Deferred);
}

bool RenameDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind Kind, double Deferred) {
  if (Kind == TPublishKind::HeldRelease) {
    // The held file goes first: a kill between the two leaves the claim,
    // which the recovery of the committed delivery finishes.
    platform::CountFileWrite();
    DeleteFileAccounted(FinalName);
    std::remove(TempName.c_str());
    return true;
  }
  if (Kind == TPublishKind::HistoryLine) {
    platform::CountFileWrite();
    if (MergeHistoryLine(TempName, FinalName)) return true;
    WriteLog(0, 0, "SYSTEM", "Reply history could not be written: " + FinalName, 1);
    return false;
  }
  std::string Target = FinalName;
  for (int Tries = 0; Tries < kMaxTries && !Target.empty(); ++Tries) {
    if (RenameNoReplace(TempName, Target)) {
      FinalName = Target;
      if (Kind == TPublishKind::QueueFile || Kind == TPublishKind::ListJob) SyncFolder(FolderOf(Target));
      return true;
    }
    if (errno != EEXIST) break;
    Target = DrawFreshName(Target, Kind, Deferred);
  }
  // The work file stays where it was written: the line names it.
  WriteLog(0, 0, "SYSTEM", "Delivered file could not be published: " + TempName, 1);
  return false;
}

void FinishCommittedDelivery(const std::vector<TPendingRename>& Renames,
                             const std::function<void(const TPendingRename&)>& Published) {
  std::vector<std::string> MailboxFiles;
  for (const TPendingRename& R : Renames) {
    TPendingRename Done = R;
    if (Exists(R.TempName) && RenameDeliveredFile(Done.TempName, Done.FinalName, Done.Kind, Done.Deferred) &&
        Published)
      Published(Done);
    if (CountsInMailbox(R.Kind)) MailboxFiles.push_back(Done.FinalName);
  }
  // Whatever of its shares the commit added, and whatever a scan counted
  // since, the folders end as they are.
  RemeasureMailboxFolders(MailboxFiles);
  RemeasureStaleMailboxFolders();
}

bool AppendFileAccounted(const std::string& FileName, const std::string& Text, bool Rewrite,
                         const std::function<void()>& Written) {
  const bool Counted = IsCountedFile(FileName);
  NoteDeliveryCountedWrite(FileName);
  std::optional<TMailboxSizeUpdate> Update;
  if (Counted) Update.emplace();
  // Created tells whether this append made the file (it then counts one
  // more file, whoever writes first); a file removed or replaced while this
  // waited for its lock is opened again.
  std::unique_ptr<TLockedFile> File;
  bool Created = false;
  for (int Tries = 0; Tries < 64; ++Tries) {
    File = std::make_unique<TLockedFile>(FileName, O_WRONLY | O_CREAT | O_EXCL);
    Created = File->IsOpen();
    if (!Created) File = std::make_unique<TLockedFile>(FileName, O_WRONLY);
    if (File->IsOpen() && File->IsFileAt(FileName)) break;
    File.reset();
  }
  if (!File) return false;
  const int64_t OldSize = std::max<int64_t>(File->Size(), 0);
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Text.data());
  const bool Done = Rewrite ? File->WriteWhole(Bytes, Text.size()) : File->WriteAt(OldSize, Bytes, Text.size());
  if (Written) Written();
  if (Counted) UpdateMailboxSize(FileName, std::max<int64_t>(File->Size(), 0) - OldSize, Created ? 1 : 0);
  return Done;
}

}  // namespace qz
