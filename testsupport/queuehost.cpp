// queuehost: the server's incoming queue as a process of its own, for the
// kill tests and the demo. It opens an existing server folder (QZ_ROOT/Server
// as the server fixture lays it out), runs the server start-up, which
// recovers what an earlier killed run left, enters the process table, runs
// the queue threads and list threads until neither has work left (or until
// it is told to stop), runs the server's shut-down, prints one line per
// counter, the number of waiting messages and of list jobs left (members
// wait), and leaves the folder in place. Messages and list members that
// only wait (a store failed: "<name>.wai", a job's state) end the run
// unless --wait is given.
//
// usage: queuehost ROOT [--threads N] [--kill-at POINT[:N]] [--kill-after N] [--stop-at POINT[:N]]
//                       [--queue DIR] [--later SECONDS] [--wait]
//   ROOT             the QZ_ROOT that holds Server/
//   --queue DIR      the incoming queue's folder (default Server/queue/incoming/):
//                    processes with a queue each may share one server folder
//   --threads N      MaxQueueThreads (default: the settings file's, else 0)
//   --kill-at P[:N]  ends the process with SIGKILL the Nth time (default 1)
//                    a message's pass reaches point P (claimed, journal,
//                    recorded, commit, committed, published, totals,
//                    totalled, renamed, recovery, appended: a content
//                    filter's append has written its line and not yet its
//                    totals), a message being queued
//                    does (enveloped), or a list job does (loaded,
//                    member-edited, batch-work, batch-store, batch-recorded,
//                    batch-published, batch-totals, batch-totalled,
//                    batch-committed)
//   --kill-after N   ends it with SIGKILL at the Nth point of any name
//   --stop-at P[:N]  runs the server's shut-down the Nth time a pass
//                    reaches point P, while the queue threads work
//   --later SECONDS  the clock of the queue's waits runs this far ahead of
//                    the real one (IncomingQueue().ClockAheadSeconds): a
//                    waiting message comes due, or its lifetime ends, as
//                    it would that much later
//   --wait           waits for the waiting messages (and list members)
//                    too, looking at the queue folder each second, until
//                    none is left; with
//                    --later the clock of the waits moves a second on at
//                    each look instead (a test's fast forward)
//
// Settings come from ROOT/Server/queuehost.ini, "Name=Value" lines: Domains
// (";"-list, the primary first), MaxQueueThreads, AntispamEnabled,
// AntivirusEnabled, AntivirusAfterRules, ContentFiltersEnabled, TagsEnabled,
// EnableGlobalRules, QuarantineEnabled (antispam), UnknownUsersForwardTo,
// UseIncomingQueue (the server's own local deliveries, list batches among
// them, go through the queue again),
// MaxMessageSizeOn, MaxMessageSize, PostmasterName, HostName, Scanner (a
// scanner program line "program|arguments|exit codes"), AntivirusAction,
// AVExtractMode, AVNotifySender, AVNotifyRecipient, AVNotifyAdmin (the
// antivirus reports to the sender, the recipients and the primary domain's
// redirect account), AVCopyInfected, AVCopyFolders (";"-list of addresses
// and folders that get a copy of an infected message), AVCopyAttachments
// (copy the infected items instead of the message to the folders),
// DeliverOncePerAccount, ProcessReceiptHeaders (answer receipt requests for
// every user), PostmasterTitle (the display name of the server's notices and
// bounces, content-filter refusals among them), ArchiveOn (copies of
// delivered messages below ArchivePath), ArchiveMode (0 the mailbox copies,
// 1 those and the outgoing messages, 2 the outgoing messages only),
// ArchivePath (the archive's root; a relative path lies below the server
// folder), SizeFileMode (0 a mailbox size file counts while it is young, 1
// never, 2 always, the default). Exit code 0 when
// the queue emptied or waits for the next run, 2 for a usage or folder
// error, 3 when a claimed message (".tm$") was left behind, 4 when another
// process runs the queue folder (it holds the folder for its life; this
// one then touches nothing there and says so) or the name shares in temp/
// cannot be used.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/ServerConfigUnit.h"
#include "platform/win/Clock.h"
#include "platform/win/ProcessTable.h"
#include "server/antispam/AntiVirusUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/rules/ContentFilterActionUnit.h"
#include "server/services/ListThreadUnit.h"
#include "server/services/MailQueueUnit.h"
#include "testsupport/ServerFixture.h"

// A failed load of a library from a queue thread leaves glibc's per-thread
// error text (allocated in _dlerror_run), freed only as that detached thread
// ends, which may be after the leak check at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dlerror_run\n"; }

namespace {

std::map<std::string, std::string> ReadSettings(const std::string& Path) {
  std::map<std::string, std::string> Settings;
  std::ifstream In(Path);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const size_t Eq = Line.find('=');
    if (Eq == std::string::npos || Line[0] == '#') continue;
    Settings[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Settings;
}

std::vector<std::string> SplitList(const std::string& Text, char Sep) {
  std::vector<std::string> Items;
  size_t Start = 0;
  while (Start <= Text.size()) {
    const size_t End = std::min(Text.find(Sep, Start), Text.size());
    if (End > Start) Items.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Items;
}

int Usage() {
  std::cerr << "usage: queuehost ROOT [--threads N] [--kill-at POINT[:N]] [--kill-after N] [--stop-at POINT[:N]] "
               "[--queue DIR] [--later SECONDS] [--wait]\n";
  return 2;
}

// "P[:N]": the point's name and N (1 when not given).
void ParsePoint(const std::string& Value, std::string& Point, int& Nth) {
  const size_t Colon = Value.find(':');
  Point = Value.substr(0, Colon);
  Nth = Colon == std::string::npos ? 1 : std::atoi(Value.c_str() + Colon + 1);
}

// The files of Folder whose names end in Ext (claimed messages ".tm$",
// waiting ones ".wai").
int CountFiles(const std::string& Folder, const char* Ext) {
  int Count = 0;
  std::error_code Error;
  for (const auto& E : std::filesystem::directory_iterator(Folder, Error))
    if (E.path().extension() == Ext) ++Count;
  return Count;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qz;
  if (argc < 2) return Usage();
  const std::string Root = argv[1];
  int Threads = -2;
  std::string KillPoint, StopPoint, QueueDir;
  int KillNth = 1, KillAfter = 0, StopNth = 1;
  bool WaitForWaiting = false, FastWait = false;
  long long Later = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string Arg = argv[i];
    if (Arg == "--wait") {
      WaitForWaiting = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string Value = argv[++i];
    if (Arg == "--threads") {
      Threads = std::atoi(Value.c_str());
    } else if (Arg == "--kill-at") {
      ParsePoint(Value, KillPoint, KillNth);
    } else if (Arg == "--stop-at") {
      ParsePoint(Value, StopPoint, StopNth);
    } else if (Arg == "--kill-after") {
      KillAfter = std::atoi(Value.c_str());
    } else if (Arg == "--queue") {
      QueueDir = Value;
    } else if (Arg == "--later") {
      Later = std::atoll(Value.c_str());
      FastWait = true;
    } else {
      return Usage();
    }
  }
  if (!std::filesystem::is_directory(Root + "/Server")) {
    std::cerr << "queuehost: no server folder in " << Root << "\n";
    return 2;
  }
  std::map<std::string, std::string> S = ReadSettings(Root + "/Server/queuehost.ini");
  auto Flag = [&](const char* Name, bool Default) {
    const auto It = S.find(Name);
    return It == S.end() ? Default : It->second == "1" || It->second == "true";
  };

  std::mutex Lock;
  std::condition_variable Idle;
  std::atomic<int> Points{0}, Seen{0}, StopSeen{0};
  bool StopNow = false;  // under Lock
  IncomingQueue().Point = [&](const char* Point, const std::string&) {
    const int Any = ++Points;
    if (!KillPoint.empty() && KillPoint == Point && ++Seen == KillNth) kill(getpid(), SIGKILL);
    if (KillAfter > 0 && Any == KillAfter && std::string(Point) != "idle") kill(getpid(), SIGKILL);
    const bool Stop = !StopPoint.empty() && StopPoint == Point && ++StopSeen == StopNth;
    if (Stop || std::string(Point) == "idle") {
      std::lock_guard<std::mutex> Guard(Lock);
      StopNow = StopNow || Stop;
      Idle.notify_all();
    }
  };
  // A list job's points count as points of the queue, and so does a
  // content filter's append.
  ListThreadHooks().Checkpoint = [](const char* Point) { IncomingQueue().Point(Point, ""); };
  FilterAppendHook = [](const std::string& FileName) { IncomingQueue().Point("appended", FileName); };
  IncomingQueue().CountersOn = true;

  test::TServerLayout Layout;
  Layout.ExistingRoot = Root;
  Layout.IncomingQueue = QueueDir;
  Layout.QueueScanMs = 1000;  // the runner's own look at its folder, as a server's
  for (const std::string& D : SplitList(S["Domains"], ';')) Layout.Domains.push_back({D, {}});
  Layout.Config = [&](TServerConfig& C) {
    C.MaxQueueThreads = -1;  // no thread before the start-up has recovered
    C.AntispamEnabled = Flag("AntispamEnabled", false);
    C.AntivirusEnabled = Flag("AntivirusEnabled", false);
    C.AntivirusAfterRules = Flag("AntivirusAfterRules", false);
    C.ContentFiltersEnabled = Flag("ContentFiltersEnabled", false);
    C.TagsEnabled = Flag("TagsEnabled", false);
    C.EnableGlobalRules = Flag("EnableGlobalRules", false);
    C.MaxMessageSizeOn = Flag("MaxMessageSizeOn", false);
    C.UseIncomingQueue = Flag("UseIncomingQueue", false);
    if (S.count("MaxMessageSize")) C.MaxMessageSize = std::atoi(S["MaxMessageSize"].c_str());
    if (S.count("PostmasterName")) C.PostmasterName = S["PostmasterName"];
    if (S.count("HostName")) C.HostName = S["HostName"];
    if (S.count("UnknownUsersForwardTo")) C.UnknownUsersForwardTo = S["UnknownUsersForwardTo"];
    C.AVEngineEnabled = false;
    C.AVExternalOff = false;
    C.AVMaxSizeKB = 0;
    if (S.count("AntivirusAction")) C.AntivirusAction = static_cast<uint8_t>(std::atoi(S["AntivirusAction"].c_str()));
    if (S.count("AVExtractMode")) C.AVExtractMode = static_cast<uint8_t>(std::atoi(S["AVExtractMode"].c_str()));
    C.AVNotifySender = Flag("AVNotifySender", false);
    C.AVNotifyRecipient = Flag("AVNotifyRecipient", false);
    C.AVNotifyAdmin = Flag("AVNotifyAdmin", false);
    C.AVCopyInfected = Flag("AVCopyInfected", false);
    C.AVCopyAttachments = Flag("AVCopyAttachments", false);
    if (S.count("AVCopyFolders")) C.AVCopyFolders = S["AVCopyFolders"];
    C.DeliverOncePerAccount = Flag("DeliverOncePerAccount", false);
    C.ProcessReceiptHeaders = Flag("ProcessReceiptHeaders", false);
    if (S.count("PostmasterTitle")) C.PostmasterTitle = S["PostmasterTitle"];
    C.ArchiveOn = Flag("ArchiveOn", false);
    if (S.count("ArchiveMode")) C.ArchiveMode = static_cast<uint8_t>(std::atoi(S["ArchiveMode"].c_str()));
    if (S.count("ArchivePath") && !S["ArchivePath"].empty()) {
      std::string Path = S["ArchivePath"];
      if (Path[0] != '/') Path = Root + "/Server/" + Path;
      if (Path.back() != '/') Path += '/';
      C.ArchivePath = Path;
    }
    if (S.count("SizeFileMode")) C.SizeFileMode = static_cast<uint8_t>(std::atoi(S["SizeFileMode"].c_str()));
  };
  IncomingQueue().ClockAheadSeconds = Later;
  std::optional<test::TServerFixture> Server;
  Server.emplace(Layout);
  const std::string QueueFolder = std::string(IncomingQueueDir);
  if (IncomingQueueRefused()) {
    Server.reset();
    std::cerr << "queuehost: this process does not run the queue folder " << QueueFolder
              << ": it is run by another process, or the name shares cannot be used (the server log says which)\n";
    return 4;
  }
  AntiSpamSettings().QuarantineEnabled = Flag("QuarantineEnabled", false);
  if (S.count("Scanner")) {
    const std::vector<std::string> Parts = SplitList(S["Scanner"], '|');
    TAVScanner Scanner;
    if (Parts.size() > 0) Scanner.Program = ShortStr(Parts[0]);
    if (Parts.size() > 1) Scanner.Arguments = ShortStr(Parts[1]);
    if (Parts.size() > 2) Scanner.ExitCodes = ShortStr(Parts[2]);
    SetAVScanners({Scanner});
  }
  platform::EnterProcessTable(argv[0]);

  if (Threads == -2) Threads = S.count("MaxQueueThreads") ? std::atoi(S["MaxQueueThreads"].c_str()) : 0;
  Server->Config()->MaxQueueThreads = Threads < 0 ? 0 : Threads;
  for (int i = 0; i < (Threads > 1 ? Threads : 1); ++i) StartIncomingQueueThread();
  // The queue and the list jobs feed each other: run both until neither
  // has work, or until told to stop. Waiting messages and list members
  // whose time has come are taken (ScanIncomingQueueFolder); with --wait
  // the run waits for the others, a second at a time.
  for (;;) {
    {
      std::unique_lock<std::mutex> Guard(Lock);
      Idle.wait(Guard, [&] { return StopNow || IncomingQueueThreadCount() == 0; });
      if (StopNow) break;
    }
    WaitForListThreads();
    ScanIncomingQueueFolder();
    WaitForListThreads();
    // A list thread may have queued a batch and started a thread for it,
    // which has claimed it by now.
    if (IncomingQueueThreadCount() == 0 && CountTmpFiles(ShortStr(QueueFolder), true) == 0) {
      if (!WaitForWaiting || (CountFiles(QueueFolder, ".wai") == 0 && WaitingListJobs() == 0)) break;
      if (FastWait)
        ++IncomingQueue().ClockAheadSeconds;
      else
        platform::Sleep(1000);
      continue;
    }
    StartIncomingQueueThread();
  }
  // The server's shut-down, with the queue threads still at work when told
  // to stop.
  Server.reset();
  platform::LeaveProcessTable();
  SetAVScanners({});
  const TIncomingQueueRuntime& R = IncomingQueue();
  std::cout << "delivered " << R.Delivered << "\nviruses " << R.Viruses << "\ncontent-filtered " << R.ContentFiltered
            << "\nexternal-filtered " << R.ExternalFiltered << "\nrules " << R.RulesHit << "\n";
  IncomingQueue().Point = nullptr;
  FilterAppendHook = nullptr;
  std::cout << "waiting " << CountFiles(QueueFolder, ".wai") << "\n";
  // A list job left after the run has members that wait (or could not be
  // run): a later run takes it.
  std::cout << "list jobs left " << CountFiles((std::filesystem::path(QueueFolder) / "lists").string(), ".job") << "\n";
  if (const int Claimed = CountFiles(QueueFolder, ".tm$"); Claimed > 0) {
    std::cerr << "queuehost: " << Claimed << " claimed message(s) left in " << QueueFolder << "\n";
    return 3;
  }
  return 0;
}
