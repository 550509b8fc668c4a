// List jobs and the list threads that send them to the members.
//
// A list job is one list message waiting for or in distribution. It lives in
// ListJobsDir() as files sharing a base name B:
//   B.job  the job's settings (the list record, domain, sender, ...); the
//          job exists once this file has its final name (it is published
//          through the calling thread's delivery transaction, and threads
//          are started for it once that transaction's renames are done)
//   B.msg  the message as edited for the list
//   B.mem  the copy of the member file taken when the job was made
//   B.lst  the members as loaded for the job (sorted, cut at MaxMembers)
//   B.pos  the job's state: the index of the next member line to send,
//          then the members whose copies wait (their lines in B.lst, when
//          their stores first failed, why) and when they are tried again
//   B.jnl  the journal of the batch in progress: the work files its stores
//          announced, the renames held for its commit, the job's state
//          after it, the commit
//   B.w*   work copies of the batch in progress
// The working copies the stores of a batch make (rewritten copies, the
// expanded message) are made in the queue folder's work folder
// (IncomingQueueWorkDir), which the start-up of the queue's runner empties.
// Each batch of recipients is one delivery transaction: the files its
// delivery makes are renamed, and the job's state moved past the batch,
// only once its journal says "commit". A job killed in a batch resumes
// after its last committed batch, the work files of an uncommitted batch
// removed (RecoverListJobs, then StartListJobs).
//
// A member whose copy could not be stored (a store fault: the delivery
// deferred it, or its own copy could not be written) waits; the batch's
// other members keep their copies, and the job goes on with the next
// batch. A batch that cannot be sent at all (its journal or copy cannot be
// written, the incoming queue does not take it, its delivery raised) is
// undone and all its members wait. The log names every member that waits.
// Waiting members are tried again after the job's pass, after a delay of
// kStoreRetryFirstDelay that doubles with each try up to
// kStoreRetryMaxDelay (a start-up tries them at once); a member still
// failing kStoreFaultLifetime after its first failure is given up: the log
// names it and the batches' envelope sender gets a failure notice. A
// member that is refused (unknown account, quota, ...) does not wait.
//
// At most MaxQueueThreads (at least one) list threads run at once; each
// takes the oldest job that is not waiting for its retry, and a thread
// that finds none ends, deciding that under the same lock that new jobs
// are started with.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/StringUnit.h"
#include "platform/rtl/Threads.h"
#include "server/core/AccountUnit.h"

namespace qz {

// The folder of list jobs, with a trailing "/"; '' when the server has no
// queue folder (then no job can be made).
std::string ListJobsDir();

// What a list thread works on.
struct TListJob {
  TAccountRecord List;        // copy of the list account
  TShortString Domain;        // the list's domain
  TShortString MemberFile;    // the member copy, or the database source
  TShortString Sender;        // the envelope sender of the message
  TShortString MessageFile;   // the job's message
  TShortString SessionID;     // session id of the incoming message
  int32_t Depth = 0;
  uint8_t IsSpam = 0;
  bool Personalize = false;   // placeholders filled per member
  bool DomainUsers = false;   // members are the domain's user accounts
  bool Flag4Members = false;  // only members with flag 4
  bool AllMembers = false;    // every member, whatever its flags
  std::string DeadAddressFile;  // where local members without account go ('' = off)
  int32_t DefaultFlags = 0;
  bool AntivirusCopy = false;  // the message is an antivirus copy: its batches carry the mark
};

// Makes a list job for MessageFile (copied; the caller keeps its file):
// the remove file is applied, the member file copied, the job published.
// The settings are those of the list thread's constructor; DeliveryPath is
// the loop guard the batches carry on, AntivirusCopy the mark they carry
// when the message is an antivirus copy (TSMTPConnection::AntivirusCopy).
// False (nothing left behind; errno says why) when the job could not be
// made.
bool CreateListJob(const TShortString& MessageFile, const TShortString& Sender, const TShortString& MemberFile,
                   const TShortString& Domain, uint16_t Depth, const TAccountRecord& List, uint8_t IsSpam,
                   bool Flag4Members, bool AllMembers, const TShortString& SessionID,
                   const std::string& DeliveryPath = std::string(), bool AntivirusCopy = false);

// Starts list threads for waiting jobs, up to the thread limit; under
// global lock 0. Called after a job is made and after a delivery
// transaction that made one commits. Jobs a thread could not read are
// tried again.
void StartListJobs();
// The same for the jobs whose members wait and have come due, leaving the
// jobs that could not be read alone (the runner's look at its queue folder
// calls it every few seconds).
void StartDueListJobs();
// The jobs whose members wait for a store that failed, as the list threads
// left them.
int32_t WaitingListJobs();
// Finishes or undoes the batch journals of killed jobs and removes the files
// of jobs that never became visible and of jobs that had ended. Runs at
// start-up, after the incoming queue's own recovery, before any thread.
void RecoverListJobs();
// Sends the job B (its base name) in the calling thread to the end and
// removes its files; the work a list thread does per job. Members that
// waited as it began are tried once more after the job's pass. When members
// wait after the run, the job stays and Due (when given) := when they are
// tried again (seconds of the system clock, as FILETIME / 10^7), else 0.
// False (logged) when the job could not be read or run: its files stay for
// a later pass and for recovery.
bool RunListJob(const std::string& Base, int64_t* Due = nullptr);
// Waits until no list thread runs.
void WaitForListThreads();
// The number of list threads running now.
int32_t RunningListThreads();

// A list thread: runs the jobs it is given and then the waiting ones.
class TListThread : public platform::TThread {
 public:
  explicit TListThread(const std::string& Base);

 protected:
  void Execute() override;

 private:
  std::string FBase;
};

// Test hooks: called with the number of running list threads each time a
// thread starts; called at named points of a job, where a test may end the
// process: "loaded" (members loaded), "member-edited" (a member's copy of
// a personal-To list has its header and is not yet in the job's folder),
// "batch-naming" (a store of the batch made, or is about to make, a work
// file that the journal does not name yet), "batch-work" (a store of the
// batch announced a work file), "batch-store" (a store's file is about to
// be recorded), "batch-recorded" (before the
// commit), "batch-published" (the commit's renames done, its totals not yet
// added), "batch-totals" and "batch-totalled" (a folder's share added, then
// noted), "batch-committed".
struct TListThreadHooks {
  std::function<void(int32_t Running)> ThreadStarted;
  std::function<void(const char* Point)> Checkpoint;
};
TListThreadHooks& ListThreadHooks();

}  // namespace qz
