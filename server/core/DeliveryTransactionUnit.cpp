#include "server/core/DeliveryTransactionUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "base/MailboxSizeUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "server/core/AutoResponderUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/IMAPFolderNames.h"
#include "platform/win/Files.h"

namespace qz {
namespace {

thread_local TDeliveryTransaction* tCurrent = nullptr;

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

// A name for one commit's totals, unique among the marks of every size.dat.
std::string NewTotalsId() {
  static std::atomic<uint64_t> Serial{0};
  static const uint64_t Start = [] {
    std::random_device Device;
    return (static_cast<uint64_t>(Device()) << 32) ^ Device();
  }();
  char Text[48];
  snprintf(Text, sizeof Text, "%x-%llx-%llx", static_cast<unsigned>(getpid()),
           static_cast<unsigned long long>(Start), static_cast<unsigned long long>(++Serial));
  return Text;
}

std::string TotalsLines(const std::string& Id, const std::vector<TFolderSizeDelta>& Folders) {
  std::string Lines;
  for (const TFolderSizeDelta& F : Folders)
    Lines += (Lines.empty() ? "" : "\r\n") + std::string("MT\t") + Id + "\t" + std::to_string(F.Size) + "\t" +
             std::to_string(F.Count) + "\t" + F.Folder;
  return Lines;
}

// Takes the files a commit could not publish off its folders' shares.
void Unpublish(std::vector<TFolderSizeDelta>& Folders, const std::vector<TFolderSizeDelta>& Unpublished) {
  for (const TFolderSizeDelta& U : Unpublished)
    for (TFolderSizeDelta& F : Folders)
      if (F.Folder == U.Folder) {
        F.Size -= U.Size;
        F.Count -= U.Count;
      }
}

// The mark of share Index in its size.dat while it is being added.
std::string TotalsMark(const std::string& Id, size_t Index) { return "+" + Id + "/" + std::to_string(Index); }

// Adds the shares, those in Done passed over; with an Id each once, marked
// and noted through Append.
void AddTotals(const std::string& Id, const std::vector<TFolderSizeDelta>& Folders, const std::set<size_t>& Done,
               const std::function<bool(const std::string&)>& Append) {
  for (size_t I = 0; I < Folders.size(); ++I) {
    const TFolderSizeDelta& F = Folders[I];
    if ((F.Size == 0 && F.Count == 0) || Done.count(I) != 0) continue;
    if (Id.empty()) {
      AddToSizeFile(F.Folder, F.Size, F.Count);
      continue;
    }
    const std::string Index = std::to_string(I);
    AddToSizeFileOnce(F, TotalsMark(Id, I), [&] {
      if (Append) Append("MA\t" + Id + "\t" + Index + "\tadded");
    });
  }
}

}  // namespace

bool TDeliveryTransaction::Record(const TPendingRename& Rename) {
  if (OnRecord && !OnRecord(Rename)) return false;
  FPending.push_back(Rename);
  return true;
}

bool TDeliveryTransaction::Commit() {
  // The mailbox totals of the files to publish, per folder.
  TMailboxSizeDeltas Deltas;
  std::vector<int64_t> Sizes(FPending.size(), -1);
  for (size_t I = 0; I < FPending.size(); ++I) {
    const TPendingRename& R = FPending[I];
    struct stat St {};
    if (CountsInMailbox(R.Kind) && stat(R.TempName.c_str(), &St) == 0) {
      Sizes[I] = St.st_size;
      Deltas.AddFile(R.FinalName, St.st_size, 1);
    }
  }
  std::vector<TFolderSizeDelta> Folders = Deltas.Ordered();
  std::string Id;
  if (!Folders.empty() && OnTotals) {
    Id = NewTotalsId();
    if (!OnTotals(TotalsLines(Id, Folders))) return false;
  }
  if (OnCommit && !OnCommit()) return false;
  // No scan writes a size.dat between the renames and their shares.
  TMailboxSizeUpdate SizeUpdate;
  bool Result = true;
  TMailboxSizeDeltas Unpublished;
  for (size_t I = 0; I < FPending.size(); ++I) {
    TPendingRename& Rename = FPending[I];
    if (RenameDeliveredFile(Rename.TempName, Rename.FinalName, Rename.Kind, Rename.Deferred)) continue;
    Result = false;
    if (Sizes[I] >= 0) Unpublished.AddFile(Rename.FinalName, Sizes[I], 1);
  }
  FPending.clear();
  if (OnPublished) OnPublished();
  if (!Unpublished.Empty()) Unpublish(Folders, Unpublished.Ordered());
  AddTotals(Id, Folders, {}, OnShareAdded ? OnShareAdded : OnTotals);
  for (const std::string& FileName : FDeletes) DeleteFileAccounted(FileName);
  FDeletes.clear();
  if (OnCommitted) OnCommitted();
  return Result;
}

void TDeliveryTransaction::Abort() {
  for (const TPendingRename& Rename : FPending) std::remove(Rename.TempName.c_str());
  FPending.clear();
  FDeletes.clear();
}

TDeliveryTransaction* CurrentDeliveryTransaction() { return tCurrent; }

void NoteDeliveryWorkFile(const std::string& Work) {
  if (tCurrent != nullptr && tCurrent->OnWorkFile) tCurrent->OnWorkFile(Work);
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
  WriteLog(0, 0, "SYSTEM", "Delivered file could not be published: " + FinalName, 1);
  return false;
}

void FinishDeliveryTotals(const std::vector<std::string>& Lines,
                          const std::function<bool(const std::string&)>& Append) {
  std::string Id;
  std::vector<TFolderSizeDelta> Folders;
  std::set<size_t> Added;
  for (const std::string& Line : Lines) {
    std::vector<std::string> Fields;
    size_t Start = 0;
    // The folder is the rest of an "MT" line, tabs and all.
    while (Fields.size() < 4) {
      const size_t Tab = Line.find('\t', Start);
      if (Tab == std::string::npos) break;
      Fields.push_back(Line.substr(Start, Tab - Start));
      Start = Tab + 1;
    }
    Fields.push_back(Line.substr(Start));
    if (Fields[0] == "MT" && Fields.size() == 5) {
      if (Id.empty()) Id = Fields[1];
      if (Fields[1] != Id) continue;
      Folders.push_back(
          {Fields[4], std::strtoll(Fields[2].c_str(), nullptr, 10), std::strtoll(Fields[3].c_str(), nullptr, 10)});
    } else if (Fields[0] == "MA" && Fields.size() == 4 && Fields[1] == Id && Fields[3] == "added") {
      // A line cut short by the kill lacks its last field.
      Added.insert(static_cast<size_t>(std::strtoull(Fields[2].c_str(), nullptr, 10)));
    }
  }
  TMailboxSizeUpdate SizeUpdate;
  // A share noted as added may still carry its mark.
  for (size_t I : Added)
    if (I < Folders.size()) DropSizeFileMark(Folders[I].Folder, TotalsMark(Id, I));
  AddTotals(Id, Folders, Added, Append);
}

}  // namespace qz
