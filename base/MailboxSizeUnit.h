// Mailbox size accounting: every folder under the mail root may hold a
// size.dat with the total size and the number of the message files of that
// folder and all its subfolders, so that quotas and folder sizes need no
// scan. The routines here keep those files current when message files are
// added, copied, moved or deleted, and measure a folder from its size.dat
// or by a scan.
//
// size.dat: two CR LF-ended lines, the total size in bytes and the file
// count, both decimal 64-bit. Counted files are those whose extension is
// exactly ".imap" or ".tmp" (case-sensitive). Totals are clamped at 0.
// Settings come from ServerConfig: MailPath (the mail root), SizeFileMode
// (0 use a size file younger than SizeFileMaxAge seconds, 1 never use or
// write one while scanning, 2 trust size files: a stale one is used and a
// missing one counts as empty).
//
// Every read-modify-write of one size.dat holds global lock 3 and an
// exclusive flock of the size.dat itself (the services are separate
// processes); a walk over several folders locks them one at a time. Only a
// scan holds two: its folder's lock and, shared and briefly, a subfolder's
// while it reads that one's totals (parent before child, never the other
// way). The file is updated in place:
// one pwrite of the whole text at offset 0, then, when the text got
// shorter, an ftruncate to its length (a death between the two leaves the
// new totals as the first two lines, followed by a tail that readers never
// look at). Readers take the same flock shared around their read, so a read
// never meets a half-done write: without it a read could meet a pwrite in
// the middle of its copy into the page cache. A size.dat that a mode-2
// update removes (both totals 0) is noticed by a writer waiting for its
// lock, which then opens the folder's new one.
//
// A delivery that adds several files (a message for several recipients,
// a list batch) collects their totals per folder (TMailboxSizeDeltas) and
// adds them once per folder. size.dat is a cache of what the files hold: a
// delivery that may have added its shares in part, or whose files a scan
// may have counted already (one killed and recovered), does not add them
// again but has its folders measured anew (RemeasureMailboxFolders).
// Lines below the two totals (marks that older versions left) are passed
// over and dropped at the next write. A size.dat that cannot be written
// marks its folder to be measured anew (RemeasureStaleMailboxFolders).
// Folder names end with "/". Nothing here raises.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/StringUnit.h"

namespace qz {

// True when FileName's extension is ".imap" or ".tmp".
bool IsCountedFile(const std::string& FileName);

// Size and Count := the totals of Folder's size.dat; 0 and 0 when it is
// missing or unreadable (a line that is no number counts as 0).
void ReadSizeFile(const std::string& Folder, int64_t& Size, int64_t& Count);
// Rewrites Folder's size.dat; in mode 2 two zero totals delete it instead.
// Failures are ignored.
void WriteSizeFile(const std::string& Folder, int64_t Size, int64_t Count);
// Adds the deltas to Folder's size.dat (each total clamped at 0); a folder
// without one gets one holding the clamped deltas.
void AddToSizeFile(const std::string& Folder, int64_t SizeDelta, int64_t CountDelta);
// One folder's share of a delivery's totals.
struct TFolderSizeDelta {
  std::string Folder;
  int64_t Size = 0;
  int64_t Count = 0;
};

// The totals of several files collected per folder: each counted file
// counts in its folder and every parent folder up to the mail root, as
// UpdateMailboxSize would count it.
class TMailboxSizeDeltas {
 public:
  // Adds Size and Count for FileName (nothing for a file that is not
  // counted).
  void AddFile(const std::string& FileName, int64_t Size, int64_t Count);
  bool Empty() const { return FFolders.empty(); }
  // The folders, deepest first, folders of one depth by name: the order in
  // which a delivery adds them. Any fixed order would do, as a delivery
  // holds one folder's lock at a time; this one adds to the mailboxes
  // before the shared domain and root folders, as UpdateMailboxSize walks.
  std::vector<TFolderSizeDelta> Ordered() const;

 private:
  std::map<std::string, std::pair<int64_t, int64_t>> FFolders;
};

// Keeps scans from writing size.dat while a change of message files and the
// update of its totals are under way. Whoever changes counted files and
// then accounts them holds one from before the change until every folder
// holds its share: otherwise a scan between the two could count a file and
// then receive its share again, or miss a file whose share it overwrites.
// The accounted routines below hold one themselves. Scopes nest; any
// number of threads and processes hold them at once; a scan waits until
// none is held (its last step in each folder is short: see GetFolderSize).
class TMailboxSizeUpdate {
 public:
  TMailboxSizeUpdate();
  ~TMailboxSizeUpdate();
  TMailboxSizeUpdate(const TMailboxSizeUpdate&) = delete;
  TMailboxSizeUpdate& operator=(const TMailboxSizeUpdate&) = delete;

 private:
  bool FOuter = false;
  int FHandle = -1;
};

// "a/b/c/" -> "a/b/"; "a/b/c" -> "a/b/"; '' when no "/" is left.
std::string ParentFolder(const std::string& Folder);
// AddToSizeFile on Folder and on each parent folder while the folder starts
// with Root (case-sensitive) and is still shortening; '' is never updated.
void AddToSizeFiles(const std::string& Folder, const std::string& Root, int64_t SizeDelta, int64_t CountDelta);
// For a counted file: AddToSizeFiles(the file's folder, the mail root, ...);
// other files are ignored.
void UpdateMailboxSize(const std::string& FileName, int64_t SizeDelta, int64_t CountDelta);
// Brings the size.dat of each folder that holds one of FileNames (counted
// files under the mail root, there or not) and of each parent folder up to
// the mail root in line with what they hold, as a rescan would, in any
// mode: each such folder and every folder below it is measured, the
// deepest first, and then each parent gets the last step of a scan (its
// own files and its subfolders' size.dat, under the gate). For a delivery
// whose shares may have been added in part, not at all, or counted by a
// scan already. Not to be called inside a TMailboxSizeUpdate of the calling
// thread (its steps would not wait for the other updates). A folder that
// does not exist is passed over.
void RemeasureMailboxFolders(const std::vector<std::string>& FileNames);
// A size.dat that cannot be made, written or removed (a full disk, say)
// marks its folder, in this process. This measures each marked folder and
// its parents anew, the deepest first, as the last step of a scan does (the
// folder's own files and its subfolders' size.dat) and clears the marks; a
// size.dat that still cannot be written marks its folder again. Cheap when nothing is marked. The deliveries call it after each
// commit, so every size.dat equals a recount once the disk has room and a
// delivery ran. The same caveat as RemeasureMailboxFolders.
void RemeasureStaleMailboxFolders();
// Before a file is rewritten: OldSize := its size and CountDelta := 0 when
// it exists, else 0 and 1. The caller then reports new size - OldSize.
void GetSizeBeforeChange(const std::string& FileName, int64_t& OldSize, int64_t& CountDelta);
// Accounts an existing new file: UpdateMailboxSize(FileName, its size, 1);
// nothing when the file is missing.
void AccountNewFile(const std::string& FileName, bool WideNames);

// The file operations with their accounting (done only on success and when
// the mail root is set). A file replaced at Dest first comes off the totals.
bool CopyFileAccounted(const std::string& Source, const std::string& Dest, bool FailIfExists, bool WideNames);
bool DeleteFileAccounted(const std::string& FileName);
// Moves a file (replacing an existing Dest) or a whole folder; a moved
// folder's totals (its size.dat at Dest) leave Source's parents and join
// Dest's.
bool MoveFileAccounted(const std::string& Source, const std::string& Dest, bool WideNames);

// Adds Folder's size and file count (every file with AllFiles, else the
// counted ones; subfolders too when Recursive) to Size and Count. With
// UseSizeFile (not in mode 1) Size and Count are first set to 0 and a usable
// size.dat gives the result; otherwise the folder is scanned and its
// size.dat written with the result. Rescan never uses a size file. In mode
// 2 the scan pauses 5 ms after each subfolder.
// A scan that writes size.dat measures the subfolders first (each writes its
// own), then waits until no TMailboxSizeUpdate is held and, with the
// folder's size.dat locked, lists the folder's own files, adds the totals
// the subfolders' size.dat hold at that moment and writes the result: an
// update that lands while the scan runs is never overwritten, nor counted
// twice. Only that last step of each folder keeps updates waiting.
void GetFolderSize(const TShortString& Folder, int64_t& Size, int64_t& Count, bool AllFiles, bool Recursive,
                   bool UseSizeFile, bool Rescan);

// For tests: when set, a scan that writes size.dat calls it once per folder
// after it has measured the folder's subfolders and before it writes the
// folder's size.dat (a delivery that lands there must not be lost).
extern void (*FolderScanHook)(const std::string& Folder);
// For tests: when set, a scan that writes size.dat calls it in each
// folder's last step once it has its turn (updates that come now wait for
// it), before it waits for the updates under way to end.
extern void (*ScanTurnHook)();
// For tests: when set, a scan that finds an update of the totals under way
// at a folder's last step calls it (in the scanning thread, with the
// folder's name) before it waits for the updates to end.
extern void (*ScanGateWaitHook)(const std::string& Folder);

}  // namespace qz
