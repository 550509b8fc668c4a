// Finished files of a delivery made visible under their final names. Every
// store (mailbox message, archive copy, outgoing queue file, list job) is
// written under a temporary name in its own folder and handed to
// PublishDeliveredFile. With no transaction open on the calling thread the
// rename happens at once; with one open, it is recorded and done at
// Commit, so a delivery interrupted before its commit leaves nothing
// visible and can be run again. Renames never replace a file: a name that
// is taken draws a fresh name of the same kind.
//
// Mailbox totals (size.dat) of a transaction's files are added at the
// commit, once per folder for all its files (TMailboxSizeDeltas). The
// commit goes:
//   1. OnCommit (the owner's commit line);
//   2. under the mailbox size gate (TMailboxSizeUpdate): the renames;
//      OnPublished; each folder's share of the files published is added
//      (OnShareAdded after each); the sources recorded for deletion go;
//   3. out of the gate, OnCommitted.
// A kill before 1 leaves no totals changed and nothing published (the
// owner undoes the attempt). A committed transaction is finished by its
// owner with FinishCommittedDelivery, after a kill anywhere past 1 or when
// the commit could not do every rename: the renames not yet done are done
// and the folders the transaction's mailbox files go to are measured anew
// (RemeasureMailboxFolders), whatever shares were added before the kill
// and whatever scans counted its files since. So the size.dat files end
// as a recount finds them, none of the files lost or counted twice.
// Nothing of the totals goes to the owner's journal: its rename lines name
// the folders. (Lines "M..." that journals of older versions hold are
// passed over.)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qz {

// What a published file is; it decides how a fresh name is drawn when the
// final name is taken.
enum class TPublishKind : uint8_t {
  MailboxMessage,  // a mailbox's message file (unique name, flags suffix, ".tmp" or ".imap")
  QueueFile,       // an outgoing queue file (the queue's no-replace naming)
  CopyFile,        // an archive copy or a copy into a folder
  ListJob,         // a list distribution job under the queue folder
  // A held list post released: TempName is the claim (a hard link of the
  // held file), FinalName the held file; both are deleted.
  HeldRelease,
  // A reply-history line (the auto-responder's): TempName holds the line,
  // which is merged into the history FinalName (MergeHistoryLine) and then
  // deleted.
  HistoryLine,
};

// A store of a delivery that could not be made: What (the file or folder)
// could not be created, written, synced or renamed, Error the errno (never
// 0). Unlike a refusal (unknown account, loop, quota, rules), a store
// fault is the server's own: the copy waits and is tried again.
struct TStoreFault {
  std::string What;
  int Error = 0;
};

// What waits for a store that failed is tried again after a delay that
// starts at kStoreRetryFirstDelay and doubles up to kStoreRetryMaxDelay;
// what still waits kStoreFaultLifetime after its first failure is given up
// and its sender told. All in seconds.
constexpr int64_t kStoreRetryFirstDelay = 60;
constexpr int64_t kStoreRetryMaxDelay = 3600;
constexpr int64_t kStoreFaultLifetime = 5 * 24 * 3600;

// A recipient of a delivery whose copy waits: its store failed (Fault).
// Index is its place in the delivered message's recipient list.
struct TDeferredRecipient {
  uint16_t Index = 0;
  std::string Address;
  TStoreFault Fault;
};

struct TPendingRename {
  std::string TempName;
  std::string FinalName;
  TPublishKind Kind = TPublishKind::CopyFile;
  // A queue file's deferral date (0 = none): a fresh queue name carries it.
  double Deferred = 0;
};

class TDeliveryTransaction {
 public:
  // Journal hooks, set by the owner of the transaction (the incoming
  // queue): OnRecord runs before a rename is recorded, OnCommit before the
  // recorded renames are done; a False answer fails the record or the
  // commit.
  std::function<bool(const TPendingRename&)> OnRecord;
  // Runs when a store of this delivery creates a work file that it will
  // publish (NoteDeliveryWorkFile): the owner's journal remembers it, so a
  // delivery killed before the record can still remove it.
  std::function<void(const std::string&)> OnWorkFile;
  // Runs before a store of this delivery changes a counted mailbox file in
  // place, outside the transaction (NoteDeliveryCountedWrite): the owner's
  // journal names it, so a recovery of the delivery measures its folder
  // anew, whether the change got its totals before the kill or not.
  std::function<void(const std::string&)> OnCountedWrite;
  // The folder (with its trailing "/") where the delivery's working copies
  // are made (DeliveryTempFolder): one that only the owner writes and that
  // its recovery empties, so a working copy killed before its announcement
  // is not left behind. '' for the server's temporary folder.
  std::string WorkFolder;
  std::function<bool()> OnCommit;
  // Runs after each folder's size.dat holds its share of the commit.
  std::function<void()> OnShareAdded;
  // Runs after the commit's renames, before its mailbox totals are added.
  std::function<void()> OnPublished;
  // Runs at the end of a Commit whose OnCommit agreed, once its renames,
  // totals and deletes are done (whether each succeeded or not), the
  // mailbox size gate is left and the folders whose size.dat could not be
  // written are measured anew (RemeasureStaleMailboxFolders): what may
  // start only when the delivered files have their final names starts
  // here, and may take any lock.
  std::function<void()> OnCommitted;

  // Runs when RollbackTo drops recorded renames: Kept is how many of the
  // renames recorded so far stay (the owner's journal forgets the rest),
  // before their temporary files are deleted.
  std::function<void(size_t Kept)> OnRollback;

  // A point of the transaction to come back to (RollbackTo): how much was
  // recorded, recorded for deletion and noted as store faults so far.
  struct TMark {
    size_t Pending = 0;
    size_t Deletes = 0;
    size_t Faults = 0;
  };
  TMark Mark() const { return {FPending.size(), FDeletes.size(), FFaults.size()}; }
  // Undoes what was recorded after Mark: OnRollback, then the temporary
  // files of the later renames are deleted and they are forgotten, as are
  // the later deletions. The store faults noted stay.
  void RollbackTo(const TMark& Mark);
  // Files that serve only the file a recorded rename publishes as
  // FinalName (a list job's message and members beside its job file): they
  // are removed with its temporary file if the rename is dropped
  // (RollbackTo, Abort). False when no such rename is recorded.
  bool AddCompanions(const std::string& FinalName, const std::vector<std::string>& Files);
  // The store faults noted on this transaction, oldest first.
  const std::vector<TStoreFault>& Faults() const { return FFaults; }
  // Whether a store fault was noted after Mark.
  bool FaultedSince(const TMark& Mark) const { return FFaults.size() > Mark.Faults; }
  void NoteFault(const TStoreFault& Fault) { FFaults.push_back(Fault); }
  // The recipients of the transaction's outermost delivery (DeliverMessage)
  // whose copies wait: what the delivery did for them is rolled back, and
  // the owner keeps the message for them (or undoes the whole attempt).
  void Defer(const TDeferredRecipient& Recipient) { FDeferred.push_back(Recipient); }
  const std::vector<TDeferredRecipient>& DeferredRecipients() const { return FDeferred; }
  // The store faults noted since Mark belong to a recipient that waits (the
  // outermost delivery rolled it back and deferred it): they are taken as
  // its own. A fault not taken so (noted before or after the walk of the
  // recipients: a stage of the pipeline, the sender's copies, the outgoing
  // archive copy) leaves the whole delivery to wait.
  void AbsorbFaultsSince(const TMark& Mark) {
    if (FFaults.size() > Mark.Faults) FAbsorbed += FFaults.size() - Mark.Faults;
  }
  bool FaultedOutsideDeferrals() const { return FFaults.size() > FAbsorbed; }
  // The recipients (their indexes in the delivered message's list) that the
  // outermost delivery refused for a reason of their own (unknown account,
  // loop, quota, rules): they neither wait nor have a copy.
  void Refuse(uint16_t Index) { FRefused.push_back(Index); }
  const std::vector<uint16_t>& RefusedRecipients() const { return FRefused; }
  // How many deliveries (DeliverMessage) run in this transaction on the
  // calling thread now: only the outermost one defers recipients; a nested
  // one (a forward, a copy) leaves its faults to the recipient around it.
  int DeliveryDepth = 0;

  // Records a rename; False (nothing recorded) when OnRecord refused it.
  bool Record(const TPendingRename& Rename);
  // Does the recorded renames in order (no replace; a clash draws a fresh
  // name), adds their mailbox totals once per folder (steps above) and
  // forgets them; False when one could not be done (the others are still
  // done; a file not published does not count).
  bool Commit();
  // Deletes the temporary files of the recorded renames and forgets them;
  // files recorded for deletion stay.
  void Abort();
  // Records FileName (a delivered message's source) for deletion, with
  // mailbox accounting, after the renames of the commit, so an interrupted
  // delivery keeps its source.
  void RecordDelete(const std::string& FileName) { FDeletes.push_back(FileName); }
  const std::vector<TPendingRename>& Pending() const { return FPending; }

 private:
  // Removes a dropped rename's temporary file and its companions.
  void RemoveDropped(const TPendingRename& Rename);
  std::vector<TPendingRename> FPending;
  std::map<std::string, std::vector<std::string>> FCompanions;  // by FinalName
  std::vector<std::string> FDeletes;
  std::vector<TStoreFault> FFaults;
  std::vector<TDeferredRecipient> FDeferred;
  std::vector<uint16_t> FRefused;
  size_t FAbsorbed = 0;
};

// The transaction open on the calling thread; nullptr when none.
TDeliveryTransaction* CurrentDeliveryTransaction();
// Opens Transaction on the calling thread for the life of the scope (the
// one open before is put back at the end). The scope neither commits nor
// aborts.
class TDeliveryTransactionScope {
 public:
  explicit TDeliveryTransactionScope(TDeliveryTransaction& Transaction);
  ~TDeliveryTransactionScope();
  TDeliveryTransactionScope(const TDeliveryTransactionScope&) = delete;
  TDeliveryTransactionScope& operator=(const TDeliveryTransactionScope&) = delete;

 private:
  TDeliveryTransaction* FPrevious;
};

// Whether Error (an errno) means the storage failed the server rather than
// the message: ENOSPC, EDQUOT, EFBIG, EACCES, EPERM, EROFS, EIO, ENOTDIR,
// EISDIR, ENOENT (a folder gone), ENAMETOOLONG, EMFILE, ENFILE, ENOMEM,
// EMLINK, ETXTBSY, ESTALE, EAGAIN and EINTR.
bool IsStoreError(int Error);
// Notes on the calling thread's transaction that the store of What failed
// with Error (errno; 0 takes EIO), and logs "Store failed: <What>: <error
// text>". Without a transaction only the line is logged. Stores call it
// where they give up, whatever they return.
void NoteStoreFault(const std::string& What, int Error);
// The number of store faults noted on the calling thread's transaction (0
// without one): a caller that wants to know whether a call it made failed
// a store compares the number before and after.
size_t StoreFaultCount();
// The number of store faults noted on the calling thread so far, with a
// transaction open or not: a caller compares it before and after a call.
size_t StoreFaultsNoted();

// Tells the calling thread's transaction (OnWorkFile) that the work file
// Work is being created; nothing without a transaction or hook.
void NoteDeliveryWorkFile(const std::string& Work);
// Tells the calling thread's transaction (OnCountedWrite) that the counted
// mailbox file FileName is about to change in place; nothing without a
// transaction or hook, nor for a file that is not counted.
void NoteDeliveryCountedWrite(const std::string& FileName);
// Appends Text to FileName (made when missing; with Rewrite, Text becomes
// its whole content) as one change of the mailbox totals, outside any
// transaction: a counted file is first told to the calling thread's
// transaction (NoteDeliveryCountedWrite), the totals' gate is held from
// before the change until the totals hold it, and the file's flock from
// the measure of its old size to its new one, so two appends (threads or
// processes) each count their own text. Written, when set, runs between
// the write and the totals. False when the file could not be opened or
// written (what was written is counted).
bool AppendFileAccounted(const std::string& FileName, const std::string& Text, bool Rewrite,
                         const std::function<void()>& Written = nullptr);
// The folder where the calling thread's delivery makes its working copies
// (with its trailing "/"): the WorkFolder of its transaction when one is
// open and names one, else ServerConfig.TempPath.
std::string DeliveryTempFolder();
// A new empty ".tmp" file in the delivery's temporary folder
// (DeliveryTempFolder) for a message or a working copy the server writes
// while it delivers (a notice, a bounce, a reply, a rewritten copy):
// claimed by an exclusive create (ClaimUniqueFileName), then told to the
// calling thread's transaction (NoteDeliveryWorkFile), so that an undone
// delivery removes it; a kill between the two leaves it in its owner's
// work folder, which the owner's recovery empties. False, Name '', when no
// name could be claimed (noted as a store fault, NoteStoreFault); the
// caller owns the file.
bool ClaimDeliveryTempFile(std::string& Name);
// Whether the file Name, written by a stream, is whole: Written is the
// stream's state after its close. A stream that failed is noted as a store
// fault of What (errno when it says why, else ENOSPC) and the file is
// removed; the answer is then False.
bool DeliveryFileWritten(const std::string& Name, bool Written, const std::string& What);
// Gives the finished temporary file TempName the final name FinalName:
// recorded in the calling thread's transaction, else renamed at once
// without replacing (a clash draws a fresh name of Kind; FinalName receives
// the name used). False when it could not be done or recorded (TempName is
// then left as it is). Deferred: a queue file's deferral date. A held
// release and a history line are kept and undone like renames: an undone
// delivery deletes TempName and leaves FinalName as it was.
bool PublishDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind Kind,
                          double Deferred = 0);
// The rename itself, without a transaction and without mailbox totals
// (PublishDeliveredFile adds them to a file it publishes at once; a
// commit, and FinishCommittedDelivery, add them per folder).
// A clash draws: for a mailbox message, a new unique name with the same
// flags suffix and extension (MakeMessageFileNameEnding); for a queue file,
// a new unique ".tmp" queue name (with Deferred's date); for copies and
// list jobs, a new unique name with the same extension; a held release and
// a history line are done as their kinds say (again at a recovery: both
// may be repeated). A queue file's folder is flushed. Each try counts as a
// write for the crash switch of platform/win/Files.
bool RenameDeliveredFile(const std::string& TempName, std::string& FinalName, TPublishKind Kind,
                         double Deferred = 0);
// A new final name for a file of Kind whose name Taken is in use, drawn as
// a clash at the rename draws it (same folder; see RenameDeliveredFile);
// '' when none could be drawn.
std::string FreshDeliveredFileName(const std::string& Taken, TPublishKind Kind, double Deferred = 0);
// Finishes a committed transaction (its owner's commit line stored) whose
// Commit was killed or could not do every rename: does the renames of
// Renames (as recorded) whose temporary files are still there, then
// measures anew the folders of its mailbox files and their parents
// (RemeasureMailboxFolders). Published runs for each rename done here, with
// the final name used. Not to be called inside a TMailboxSizeUpdate.
void FinishCommittedDelivery(const std::vector<TPendingRename>& Renames,
                             const std::function<void(const TPendingRename&)>& Published = nullptr);

}  // namespace qz
