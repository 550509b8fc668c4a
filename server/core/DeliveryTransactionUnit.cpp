#include "server/core/DeliveryTransactionUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>

#include "base/MailboxSizeUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/StringUnit.h"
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

// A counted file whose rename a commit could not do, with its size when
// the totals were journalled.
struct TUnpublishedFile {
  TPublishKind Kind = TPublishKind::MailboxMessage;
  int64_t Size = 0;
  std::string TempName;
  std::string FinalName;
};

// The lines that note the files a commit could not publish, before any of
// its shares is added: "MU<TAB>id<TAB>kind<TAB>size<TAB>temporary<TAB>final"
// each, then "MP<TAB>id<TAB>n" (the renames are all tried, n of them
// failed), so that a block cut by a kill is known by its missing last line.
std::string UnpublishedLines(const std::string& Id, const std::vector<TUnpublishedFile>& Files) {
  std::string Lines;
  for (const TUnpublishedFile& F : Files)
    Lines += "MU\t" + Id + "\t" + std::to_string(static_cast<int>(F.Kind)) + "\t" + std::to_string(F.Size) + "\t" +
             F.TempName + "\t" + F.FinalName + "\r\n";
  return Lines + "MP\t" + Id + "\t" + std::to_string(Files.size());
}

// Takes the files a commit could not publish off its folders' shares.
void Unpublish(std::vector<TFolderSizeDelta>& Folders, const std::vector<TUnpublishedFile>& Files) {
  TMailboxSizeDeltas Deltas;
  for (const TUnpublishedFile& F : Files) Deltas.AddFile(F.FinalName, F.Size, 1);
  for (const TFolderSizeDelta& U : Deltas.Ordered())
    for (TFolderSizeDelta& F : Folders)
      if (F.Folder == U.Folder) {
        F.Size -= U.Size;
        F.Count -= U.Count;
      }
}

// One share of a commit's totals: a folder's share of the files it
// published ("0", "1", ... in the order of its "MT" lines), or, for the
// unpublished file n published after the commit, its share in folder j
// ("u<n>.<j>").
struct TShare {
  std::string Index;
  TFolderSizeDelta Delta;
};

std::vector<TShare> FolderShares(const std::vector<TFolderSizeDelta>& Folders) {
  std::vector<TShare> Shares;
  for (size_t I = 0; I < Folders.size(); ++I) Shares.push_back({std::to_string(I), Folders[I]});
  return Shares;
}

std::vector<TShare> FileShares(size_t N, const TUnpublishedFile& File) {
  TMailboxSizeDeltas Deltas;
  Deltas.AddFile(File.FinalName, File.Size, 1);
  std::vector<TShare> Shares;
  for (const TFolderSizeDelta& F : Deltas.Ordered())
    Shares.push_back({"u" + std::to_string(N) + "." + std::to_string(Shares.size()), F});
  return Shares;
}

// The mark of a share in its size.dat while it is being added.
std::string TotalsMark(const std::string& Id, const std::string& Index) { return "+" + Id + "/" + Index; }

// Adds the shares, those in Done passed over; with an Id each once, marked
// and noted through Append.
void AddTotals(const std::string& Id, const std::vector<TShare>& Shares, const std::set<std::string>& Done,
               const std::function<bool(const std::string&)>& Append) {
  for (const TShare& S : Shares) {
    const TFolderSizeDelta& F = S.Delta;
    if ((F.Size == 0 && F.Count == 0) || Done.count(S.Index) != 0) continue;
    if (Id.empty()) {
      AddToSizeFile(F.Folder, F.Size, F.Count);
      continue;
    }
    AddToSizeFileOnce(F, TotalsMark(Id, S.Index), [&] {
      if (Append) Append("MA\t" + Id + "\t" + S.Index + "\tadded");
    });
  }
}

// A share noted as added may still carry its mark (a kill between the note
// and the mark's removal).
void DropAddedMarks(const std::string& Id, const std::vector<TShare>& Shares, const std::set<std::string>& Added) {
  for (const TShare& S : Shares)
    if (Added.count(S.Index) != 0) DropSizeFileMark(S.Delta.Folder, TotalsMark(Id, S.Index));
}

bool AllDigits(const std::string& Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
}

// What a committed transaction's journal says of its totals.
struct TTotalsJournal {
  std::string Id;
  std::vector<TFolderSizeDelta> Folders;  // its "MT" lines
  std::set<std::string> Added;            // indices with an "MA" line
  bool Tried = false;                     // a whole "MU"/"MP" block: every rename was tried
  std::vector<TUnpublishedFile> Unpublished;
  std::set<std::string> Redone;  // "u<n>" whose rename was begun again ("MR")
};

TTotalsJournal ReadTotalsJournal(const std::vector<std::string>& Lines) {
  TTotalsJournal J;
  std::vector<TUnpublishedFile> Noted;
  for (std::string Line : Lines) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.size() < 3 || Line[0] != 'M' || Line[2] != '\t') continue;
    // A field cut by the kill at its start is missing, not empty.
    TStringArray F;
    SplitToArray(Line, '\t', F, false);
    if (F[0] == "MT" && F.size() >= 5) {
      if (J.Id.empty()) J.Id = F[1];
      if (F[1] != J.Id) continue;
      // The folder is the rest of the line, tabs and all.
      const size_t FolderAt = F[0].size() + F[1].size() + F[2].size() + F[3].size() + 4;
      J.Folders.push_back(
          {Line.substr(FolderAt), std::strtoll(F[2].c_str(), nullptr, 10), std::strtoll(F[3].c_str(), nullptr, 10)});
    } else if (J.Id.empty() || F[1] != J.Id) {
      continue;
    } else if (F[0] == "MA" && F.size() == 4 && F[3] == "added") {
      // A line cut short by the kill lacks its last field.
      J.Added.insert(F[2]);
    } else if (F[0] == "MU" && F.size() == 6 && AllDigits(F[2])) {
      Noted.push_back({static_cast<TPublishKind>(std::strtol(F[2].c_str(), nullptr, 10)),
                       std::strtoll(F[3].c_str(), nullptr, 10), F[4], F[5]});
    } else if (F[0] == "MP" && F.size() == 3 && AllDigits(F[2])) {
      // The block ends here: its files are the last n noted (a block a
      // recovery wrote after one cut by a kill repeats the cut one's).
      const size_t N = std::strtoull(F[2].c_str(), nullptr, 10);
      if (N > Noted.size()) continue;
      J.Tried = true;
      J.Unpublished.assign(Noted.end() - static_cast<std::ptrdiff_t>(N), Noted.end());
    } else if (F[0] == "MR" && F.size() == 3) {
      J.Redone.insert(F[2]);
    }
  }
  return J;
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
  std::vector<TUnpublishedFile> Unpublished;
  for (size_t I = 0; I < FPending.size(); ++I) {
    TPendingRename& Rename = FPending[I];
    if (RenameDeliveredFile(Rename.TempName, Rename.FinalName, Rename.Kind, Rename.Deferred)) continue;
    Result = false;
    if (Sizes[I] >= 0) Unpublished.push_back({Rename.Kind, Sizes[I], Rename.TempName, Rename.FinalName});
  }
  FPending.clear();
  // The journal's shares count every file; the ones not published are
  // noted before any share is added, so that a recovery adds what was
  // added here.
  if (!Unpublished.empty()) {
    if (!Id.empty()) OnTotals(UnpublishedLines(Id, Unpublished));
    Unpublish(Folders, Unpublished);
  }
  if (OnPublished) OnPublished();
  AddTotals(Id, FolderShares(Folders), {}, OnShareAdded ? OnShareAdded : OnTotals);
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
  // The work file stays where it was written: the line names it.
  WriteLog(0, 0, "SYSTEM", "Delivered file could not be published: " + TempName, 1);
  return false;
}

void FinishCommittedDelivery(const std::vector<TPendingRename>& Renames, const std::vector<std::string>& Lines,
                             const std::function<bool(const std::string&)>& Append,
                             const std::function<void(const TPendingRename&)>& Published) {
  // Files published here and their shares go in one mailbox size update.
  TMailboxSizeUpdate SizeUpdate;
  TTotalsJournal J = ReadTotalsJournal(Lines);
  auto Noted = [&](const std::string& TempName) {
    return std::any_of(J.Unpublished.begin(), J.Unpublished.end(),
                       [&](const TUnpublishedFile& F) { return F.TempName == TempName; });
  };
  // The renames not yet done, but for the files the commit noted as not
  // published (their turn comes after the commit's shares).
  std::vector<TUnpublishedFile> Failed;
  for (const TPendingRename& R : Renames) {
    if (!Exists(R.TempName) || (J.Tried && Noted(R.TempName))) continue;
    TPendingRename Done = R;
    if (RenameDeliveredFile(Done.TempName, Done.FinalName, Done.Kind, Done.Deferred)) {
      if (Published) Published(Done);
      continue;
    }
    struct stat St {};
    if (!J.Tried && CountsInMailbox(R.Kind) && stat(R.TempName.c_str(), &St) == 0)
      Failed.push_back({R.Kind, St.st_size, R.TempName, R.FinalName});
  }
  if (J.Id.empty()) return;
  // Killed before the commit noted its unpublished files: those that are
  // still not published now are noted here, before any share is added (no
  // share was).
  if (!J.Tried) {
    if (!Failed.empty()) Append(UnpublishedLines(J.Id, Failed));
    J.Unpublished = Failed;
  }
  std::vector<TFolderSizeDelta> Folders = J.Folders;
  Unpublish(Folders, J.Unpublished);
  const std::vector<TShare> Shares = FolderShares(Folders);
  DropAddedMarks(J.Id, Shares, J.Added);
  AddTotals(J.Id, Shares, J.Added, Append);
  if (!J.Tried) return;
  // A file the commit could not publish counts once it is published: its
  // rename is begun again under an "MR" line, so that a later recovery
  // that finds the temporary file gone knows it was published, and its
  // shares are added once each, marked like the commit's.
  for (size_t N = 0; N < J.Unpublished.size(); ++N) {
    TUnpublishedFile& F = J.Unpublished[N];
    const std::string Key = "u" + std::to_string(N);
    bool Done = !Exists(F.TempName) && J.Redone.count(Key) != 0;
    if (Exists(F.TempName)) {
      if (J.Redone.count(Key) == 0) Append("MR\t" + J.Id + "\t" + Key);
      TPendingRename R{F.TempName, F.FinalName, F.Kind, 0};
      Done = RenameDeliveredFile(R.TempName, R.FinalName, R.Kind);
      if (Done && Published) Published(R);
    }
    if (!Done) continue;
    const std::vector<TShare> Own = FileShares(N, F);
    DropAddedMarks(J.Id, Own, J.Added);
    AddTotals(J.Id, Own, J.Added, Append);
  }
}

}  // namespace qz
