// The ground of the synchronisation suites: one account of the add-in,
// loaded as Outlook loads it, between a file-backed Outlook profile and the
// loopback groupware server; whole runs (in this process, or in an
// outlook-host process the server can kill at a command); the items of
// every kind made and changed on either side; and the checks that both
// sides hold the same items. The checks read each side independently: the
// profile's store file and the server's dump are normalised by
// tests/sync/sync_compare.py, not by the engine's field code.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/Variant.h"
#include "support/FakeTime.h"
#include "sync/SettingsTestSupport.h"
#include "sync/UserSettingUnit.h"
#include "testsupport/GWServer.h"

namespace qz::test {

using platform::Variant;

// The Outlook folder types of the account's five folders.
inline constexpr int kCalendar = 9, kContacts = 10, kJournal = 11, kNotes = 12, kTasks = 13;

class SyncSuite;

// One kind of item and how each side makes and changes one. Titles name
// items on both sides: the subject (contacts: the last name, lists: the
// list's name).
struct TSuiteKind {
  const char* Name;
  int FolderType;
  // A new item with every sub-list of its kind in the Outlook folder, saved.
  std::function<Variant(SyncSuite&, const Variant& folder, const std::string& title)> OutlookAdd;
  // Changes the saved item: its title to NewTitle and one of its sub-lists.
  std::function<void(SyncSuite&, Variant& item, const std::string& newTitle)> OutlookChange;
  // A new item with every sub-list of its kind on the server, as another
  // client makes it, in the server folder Folder ("" for the kind's own); its ID.
  std::function<std::string(SyncSuite&, const std::string& title, const std::string& folder)> ServerAdd;
  // Changes the server's item, as another client does: its title and one sub-list.
  std::function<void(SyncSuite&, const std::string& id, const std::string& newTitle)> ServerChange;
};

// Every kind: event, recurring event with exceptions, meeting with
// attendees, task, note, journal entry, contact with locations, phones and
// certificate, distribution list.
const std::vector<TSuiteKind>& SuiteKinds();
const TSuiteKind& SuiteKind(const std::string& name);

class SyncSuite : public SettingsFixture {
 public:
  void SetUp() override;
  void TearDown() override;

  // ---- the add-in ----
  // Outlook loads the add-in: logon, settings (the account, its store and
  // folders, its item lists) and its sinks. The account's password is given.
  void LoadAddin();
  // Outlook unloads the add-in (settings and item lists saved), and the
  // profile's store files are closed.
  void UnloadAddin();
  // One run, as the add-in's menu starts it (with Filter: "T" items from
  // Outlook, "F" items from the server): on this thread (Outlook's), or
  // with FMultithread on a worker while this thread serves its messages (and
  // the Outlook events the worker raised) until the run has ended.
  void Run(const std::string& Filter = "");
  // Runs until one changes nothing on either side; at most `Most`. Adds a
  // failure (with `What`) when the last one still changed something.
  void RunUntilQuiet(const std::string& What, int Most = 3);
  // Whether the last Run wrote to the server or to Outlook.
  bool LastRunChanged() const { return FLastRunChanged; }
  // Allowed: what a run without changes may send: the lists, keep-alives,
  // and what a bare login and logout of the account send now (made here,
  // the server's received commands cleared after them). A fatal failure
  // when that login fails.
  void QuietRunCommands(std::set<std::string>& Allowed);
  // One more run, after the changes have settled: it sends nothing but what
  // QuietRunCommands allows (no item command), changes nothing on either
  // side and leaves the queue empty. Failures name What.
  void ExpectQuietRun(const std::string& What);
  // The commands the server received during the last Run.
  std::vector<gwserver::GWReceived> LastRunCommands() const { return FLastRunCommands; }
  // One run by `outlook-host run` in a process of its own (the add-in must be
  // unloaded); with KillAt > 0 the server kills that process at its command
  // KillAt, after applying it. True when the process ran to its end (exit
  // code 0), False when it was killed or failed.
  bool ChildRun(int KillAt, std::string& Output);
  // Starts `outlook-host` with Args in a process of its own (the add-in must
  // be unloaded), its output to OutFile, with this process's environment
  // and Env over it; its process id, 0 when it did not start.
  pid_t StartHost(const std::vector<std::string>& Args, const std::string& OutFile, const TEnvList& Env = {});
  // Waits for that process to end; Output := its output. True for exit code 0.
  bool WaitHost(pid_t Pid, const std::string& OutFile, std::string& Output);

  // ---- Outlook's side ----
  Variant Folder(int FolderType);
  // The sub-folder Name of the account's folder of that type, made when missing.
  Variant SubFolder(int FolderType, const std::string& Name);
  // A new item by Items.Add of the account's folder of that type (of
  // ItemType when >= 0, as for a list among contacts), Props set, saved.
  Variant AddItem(int FolderType, std::initializer_list<std::pair<const char*, Variant>> Props, int ItemType = -1);
  // A new item from its JSON form (platform/outlook/OutlookJson.h) in Folder, saved.
  Variant AddJson(const Variant& Folder, const std::string& Json);
  // The item titled Title in the account's folder of that type or a
  // sub-folder; an empty Variant (and a failure) when none.
  Variant FindItem(int FolderType, const std::string& Title);
  // Titles of the items in the account's folder of that type and its
  // sub-folders, each as "sub-folder/title" ("title" in the folder itself).
  std::multiset<std::string> OutlookTitles(int FolderType);

  // ---- the server's side ----
  gwserver::GWServer& Server() { return *FServer; }
  // Runs F on the account's group under the store lock.
  template <class F>
  auto Group(F f) {
    return FServer->WithStore([&](gwserver::GWStore& s) { return f(*s.FindGroup("G1")); });
  }
  // Titles of the server's items of a folder type, as OutlookTitles names them.
  std::multiset<std::string> ServerTitles(int FolderType);
  // Every item of the server's group as "class:title" (EvnClass:EvnTitle,
  // ItmClass:ItmClassifyAs), as the client sent them.
  std::multiset<std::string> ServerClassTitles();
  // The server's item (event or contact) titled Title; "" when none.
  std::string ServerItem(const std::string& Title);

  // ---- checks ----
  // Both sides hold the same items by content (sync_compare.py compare), one
  // index record per pair of items, and an empty queue. What names the case
  // in every failure.
  void ExpectInStep(const std::string& What);
  // Both sides, normalised (sync_compare.py snapshot).
  std::string Snapshot();
  // The differences between two snapshots ("" when none).
  std::string SnapshotDiff(const std::string& A, const std::string& B);
  // The account's files are whole: gwo.cfg reads with the account in it, and
  // every line of ".idx" and ".out" is a record. Adds failures naming What.
  void ExpectAccountFilesValid(const std::string& What);
  // The add-in's log of this test so far.
  std::string Log() const;

  TUserSetting* Account() const { return FAccount; }

 protected:
  std::string AccountJsonPath();
  std::string DumpServer();
  std::string StoreSignature();
  // Adds to Sent what a bare login and logout send now; fatal when the login fails.
  void BareLoginCommands(std::set<std::string>& Sent);

  // The Multithread option of the account's gwo.cfg; a derived test sets it
  // in its constructor, before SetUp loads the add-in.
  bool FMultithread = false;
  // The account's store file (its PSTFile key), set likewise; '' for the
  // default, beside gwo.cfg in the data folder.
  std::string FStoreFile;

  std::unique_ptr<FakeClock> FClock;
  std::unique_ptr<FixedTimeZone> FZone;
  std::unique_ptr<gwserver::GWServer> FServer;
  TUserSetting* FAccount = nullptr;
  bool FLoaded = false;
  bool FLastRunChanged = false;
  std::vector<gwserver::GWReceived> FLastRunCommands;
  std::set<std::string> FQuietCommands;  // what a run that changes nothing may send
  int FDumps = 0;
};

// A small account of every kind and the changes a fault suite runs into
// (SyncFaultSuiteTest: faults of the server; SyncStorageFaultTest: faults
// of the disk that holds the account's data folder).
class SyncFaultSuite : public SyncSuite {
 protected:
  // The account before the faulty run: every kind made on one side and
  // synchronised, two more items that are deleted later.
  void MakeAccount();
  // Changes on both sides: each item changed on the side that did not make
  // it, a new item on each side, an item deleted on each side.
  void MakeChanges();

  struct TBaseline {
    int Commands = 0;
    std::string Snapshot;
  };
  // The account without a fault after MakeAccount, MakeChanges and runs
  // until quiet: the command count of the run after the changes and the
  // final snapshot. Made once per process by the test
  // SyncFaultSuite.FaultFreeRunsEndInStep in a process of its own (its own
  // root, server and profile); EnvUnset names variables that process must
  // not inherit.
  const TBaseline& Baseline(const std::vector<std::string>& EnvUnset = {});
};

}  // namespace qz::test
