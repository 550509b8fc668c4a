// The mail queues of the services: the incoming queue, and two small
// routines of the outgoing queue that it calls through the core's slots.
//
// Incoming queue. A received message waits in IncomingQueueDir as a pair
// of files with one base name: "<name>.dat", the envelope (four CR LF
// lines: the 3731-byte record image zlib-compressed and Base64-coded, the
// peer address, the ";"-list of recipients, the per-recipient attributes as
// "notify,folder,action;" items with notify and folder percent-encoded;
// then, each only when it says something, "DeliveryPath=" with the
// percent-encoded path, "OutgoingArchived=1" and "AntivirusCopy=1", and
// the lines of a waiting message: "DeliveryRetry=1" with
// "RecipientState=" (each recipient's "flags,header edits,spam bits;"),
// "Deferrals=", "NextAttempt=", "FirstQueued=" (Unix seconds) and
// "Counted=1"), written first and claimed exclusively, then "<name>.tmp",
// the message. A
// queue thread claims a message by renaming its ".tmp" to ".tm$" under
// global lock 1 and runs it through the pipeline (size limits, antivirus,
// antispam, external filters, content filters, rules, tags, the antispam
// finalisation, sender-domain conversion) to delivery, or to a rejection
// with a bounce to the sender.
//
// The working copies a pass writes (rewritten copies, bounces, notices,
// replies, scan folders) are made in the queue folder's work folder
// (IncomingQueueWorkDir), which only the process that runs the queue folder
// writes: its start-up empties it once the journals are done with, so a
// copy a kill caught between its creation and its journal line is not left
// behind either. Processes that only drop messages never write there.
//
// Exactly once across a kill: each claimed message gets a journal
// "<name>.jnl" and a hard link "<name>.org" of its original file. Every file
// its delivery makes visible is recorded in the calling thread's delivery
// transaction (server/core/DeliveryTransactionUnit.h), each record a journal
// line, and renamed to its final name only after "C" (commit) is written;
// then the queue's files go. At start-up RecoverIncomingQueue finishes a
// committed journal and undoes any other of a claimed message, with or
// without its start line (its temporary files removed, the original back as
// "<name>.tmp"), counting the attempt in the journal; a
// message whose third attempt did not finish goes with its envelope to
// IncomingQueueDir + "bad/", logged. So does an envelope that cannot be
// read. A message the antivirus scanners could not scan goes with its
// envelope to IncomingQueueDir + "hold/", its pass undone (nothing it
// forwarded or copied stays): moving both back re-queues it.
//
// A store that fails (a full disk, a folder that cannot be written: see
// NoteStoreFault) loses nothing. A recipient whose copy could not be stored
// is rolled back by the delivery (DeliverMessage) and waits; the others
// keep their copies. The pass writes, in its own transaction (published by
// its commit: a kill neither loses nor doubles it), a waiting entry
// "<name>.wai" + "<name>.dat" holding the delivered message and an envelope
// naming only the waiting recipients, marked as a delivery retry (it goes
// straight to delivery: the pipeline's copies are not made again), with
// the wait's lines. A store fault outside the recipients (a stage's working
// copy, a copy a stage delivered, the waiting entry itself) undoes the
// pass: the whole message waits as "<name>.wai" (its envelope takes the
// wait's lines), and the attempt does not count toward "bad/". A waiting
// message is tried again after a delay (a minute, doubling, at most an
// hour): ScanIncomingQueueFolder gives it its ".tmp" back when the time
// has come. After 5 days of waiting its recipients go back to the sender
// in a failure notice naming each of them and the error, and the entry
// goes. The journal line "U n" records a recipient's rollback.
//
// Process-wide state: the thread count (global lock 1) and the runtime
// object IncomingQueue() (counters, the header-conversion switch, test
// hooks), set before the first thread starts. Nothing here raises: a stage's
// exception ends that message's attempt as a kill would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

namespace qz {

struct TSMTPConnection;

// ---- the outgoing queue's routines ----------------------------------------------
// FileName := the queue file name of FileName for delivery at Date: in its
// own folder with SameFolder, else in OutgoingRetryDir; in the bare name the
// text from the first "-" up to the next "." is removed (so a name made
// twice carries one date), then "-" + the file date of Date in decimal (of
// now when Date has no file date) and "_" + Index go in front of its first
// "." ("a.tmp", 2 -> "a-N_2.tmp"). The folder is made with its parents. The
// result is cut to 255.
void BuildQueueFileName(TShortString& FileName, int32_t Index, bool SameFolder, platform::TDateTime Date);
// The number of files (not folders) that match Folder + "*" + ".tmp" (the
// text of Folder after its last "/" is a prefix of the name); with
// StopAtFirst at most 1. 0 for a folder that cannot be read.
int32_t CountTmpFiles(const TShortString& Folder, bool StopAtFirst);

// ---- the incoming queue -----------------------------------------------------------
// The outcome of one pass through the pipeline; zero-filled by the caller.
// Code: 0 accepted, 1 local error (the message could not be processed),
// 2 size limit, 3 content filter, 4 virus, 5 external filter, 6 rules,
// 7 spam. Text: the SMTP reply of a rejection, or the reply text a filter
// chose.
struct TQueueResult {
  uint8_t Code = 0;
  TShortString Text;
};

// The queue's runtime object.
struct TIncomingQueueRuntime {
  // The server's counters; counted only while CountersOn.
  bool CountersOn = false;
  std::atomic<int32_t> Delivered{0};
  std::atomic<int32_t> Viruses{0};
  std::atomic<int32_t> ContentFiltered{0};
  std::atomic<int32_t> ExternalFiltered{0};
  std::atomic<int32_t> RulesHit{0};
  // The server's header-conversion settings are present and on:
  // ConvertSenderDomain runs before delivery.
  bool HeaderConversion = false;
  // Test hooks (empty in the server): Point is called at the named points
  // of a message's pass ("claimed", "journal", "naming", "recorded",
  // "commit", "committed", "renamed", "recovery"; "naming" comes when a
  // store made, or is about to make, a work file that the journal does not
  // name yet), at "enveloped" once a message being queued has its envelope
  // and not yet its message file, and, with "idle", by a thread that found
  // nothing, after it left the count and before it ends.
  std::function<void(const char* Point, const std::string& Name)> Point;
  // How long StopIncomingQueueThreads waits for the threads, in ms.
  int32_t StopWaitMs = 60000;
  // How often the runner looks at its queue folder (ScanIncomingQueueFolder)
  // while it runs, in ms (real time); 0 or less: never (a test looks itself).
  // Read by InitMailQueueUnit.
  int32_t ScanIntervalMs = 5000;
  // Test hook (0 in the server): seconds the clock of the waits of failed
  // stores (StoreWaitClock: when a waiting message or list member is due,
  // when its lifetime ends) runs ahead of the server's.
  std::atomic<int64_t> ClockAheadSeconds{0};
};
TIncomingQueueRuntime& IncomingQueue();

// Puts a message into the queue. Recipients '': Conn itself is queued;
// otherwise a copy of Conn whose recipients are the ";"-list Recipients
// (SetRecipients without diverting). Conn.Depth is raised around the
// queueing and lowered after. Move: the message file is moved, else copied.
// False when the message is not in the queue: the copy could not be made, a
// non-empty list left the copy without a recipient, or WriteQueueFiles
// failed.
bool EnqueueIncoming(TSMTPConnection& Conn, bool Reset, const std::string& Recipients, bool Move);
// The queueing itself. False (logged) for Depth 32 or more (with Move the
// file is deleted; with Reset the connection is reset), for an unset or too
// long IncomingQueueDir, when no name could be claimed, or when the envelope
// or the message file could not be written; nothing stays behind then. On
// success a queue thread is started and, with Reset, Conn is reset. Inside
// an open delivery transaction the message file's final rename is recorded
// there instead of done.
bool WriteQueueFiles(TSMTPConnection& Conn, bool Reset, bool Move);
// Writes (not Load) or reads (Load) the envelope FileName. A read starts
// from a fresh record and fills the image fields, RemoteIP, Recipients,
// Attributes (with a delivery retry's flags, header edits and spam bits),
// DeliveryPath, OutgoingArchived, AntivirusCopy and DeliveryRetry (a write
// leaves the wait's lines out). False for a
// file that cannot be written or read, and for an envelope that is not
// sound: a line 1 that is no zlib stream, does not inflate to exactly 3731
// bytes, or whose image has a string length past its field (Conn is then
// undefined).
bool QueueEnvelopeFile(TSMTPConnection& Conn, const TShortString& FileName, bool Load);

// Starts a queue thread unless MaxQueueThreads is negative, or threads run
// and their number has reached MaxQueueThreads. Errors are swallowed.
void StartIncomingQueueThread();
// The number of running queue threads.
int32_t IncomingQueueThreadCount();
// The server's stop: no queue thread starts or claims a message any more
// (queued messages wait for the next start-up); waits, at most
// IncomingQueue().StopWaitMs, until the running threads have finished their
// messages, and logs the threads still running after that. A pass that then
// finds the delivery slot empty leaves its message queued. Only the first
// call of a stop waits; a later one (the shut-down calls it again) returns
// at once. InitMailQueueUnit lets threads start again.
void StopIncomingQueueThreads();

// One look of the runner at its queue folder (nothing in a process refused
// the folder): each waiting message ("<name>.wai") whose next try has come
// by the server's clock goes back as "<name>.tmp", and a queue thread
// starts when a message waits to be taken (one another process dropped,
// too); list jobs whose waiting members have come due start again
// (StartDueListJobs). The process that runs the folder does it every
// IncomingQueue().ScanIntervalMs from InitMailQueueUnit to the stop.
void ScanIncomingQueueFolder();

// The clock of the waits of stores that failed (waiting queue entries and
// list members), in Unix seconds: the server's (a test's fake clock), moved
// on by IncomingQueue().ClockAheadSeconds.
int64_t StoreWaitClock();

// The worker: claims messages one by one until none is left, then ends.
// Frees itself.
class TIncomingQueueThread : public platform::TThread {
 public:
  // Raises the thread count (the caller holds global lock 1) and starts.
  TIncomingQueueThread();

 protected:
  void Execute() override;
};

// The pipeline for one message; True when it was handed to delivery.
// Queued: the message comes from the queue (a rejection sends the bounce;
// a scan that failed moves it to "hold/"); Notify: a rejection sends the
// bounce; ResetAfter: a rejection resets Conn.
bool ProcessIncomingMessage(TSMTPConnection& Conn, TQueueResult& Result, bool Queued, bool ResetAfter, bool Notify);

// Finishes or undoes every claimed message a killed process left (see
// above), empties the work folder (IncomingQueueWorkDir), removes an envelope whose message never arrived (no journal names
// it) once it has not changed for a minute by the clock (younger, another
// process may still be writing its message: a later start-up sees to it);
// rescans the sizes of the mailbox folders touched. Runs under global
// lock 1, before anything queues.
void RecoverIncomingQueue();

// The queue folder's work folder, IncomingQueueDir + "work/"; '' without a
// queue folder. The delivery transactions of queue passes and list batches
// name it as their WorkFolder (server/core/DeliveryTransactionUnit.h).
std::string IncomingQueueWorkDir();

// Whether the queue's start-up found its folder run by another process, or
// the server folder's name shares unusable (NameSharesUsable, logged).
// The process that runs a queue folder (recovers, claims and delivers its
// messages and list jobs) holds it for its life: InitMailQueueUnit takes an
// exclusive lock of the folder, the shut-down (or the end of the process,
// a kill among them) lets it go. A process refused runs nothing there: no
// recovery, no queue thread, no list job; queueing into the folder (what a
// process that only drops messages does) needs no lock and still works.
bool IncomingQueueRefused();

// The queue's start-up: checks IncomingQueueDir, takes the queue folder
// (refused, logged, when the name shares cannot be used or another process
// runs it), loads the content filters
// (ConfigPath + "contentfilter.xml") and the filter libraries
// (ConfigPath + "staticfilters.dat"), fills the EnqueueIncoming slot.
// Done stops the threads (StopIncomingQueueThreads), lets the folder go,
// then empties the slot and the lists.
void InitMailQueueUnit();
void DoneMailQueueUnit();
// Loads the filter libraries of the file: one library per line, "path",
// optionally followed by "|reason" and "|response"; a line starting with
// "-" names a disabled library, one starting with "#" or ";" is a comment.
// The number loaded.
int32_t LoadFilterLibraries(const std::string& FileName);

}  // namespace qz
