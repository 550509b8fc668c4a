// The synchronisation when the disk of the account's data folder (gwo.cfg,
// the index and queue files and their journals) fails: writes under it fail
// in a child process of this test (tests/support/FaultFs.h) from a chosen
// moment of a run with changes on both sides (SyncFaultSuite): full from the
// run's start, from its queue phase, from the moment the queue's first
// create reached the server, from its server phase, or from the moment a
// server item is being made in Outlook (empty files can still be made, as
// on a full disk), read-only, or not accessible. The
// faulty run tells the user in an error box (the file and the system's
// error text) and does not say it finished; Outlook ends while the disk
// still fails; with the fault gone, two runs bring both sides to what the
// account holds without the fault (nothing lost, nothing doubled, every
// edit on the server), and a further run sends no item command.
// An index cut in the middle of a line by something else is the last row:
// the two runs after it neither lose nor double an item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/forms/Messages.h"
#include "platform/win/CodePage.h"
#include "support/FaultFs.h"
#include "sync/ItemsListUnit.h"
#include "sync/SettingsUnit.h"
#include "sync/SyncControlUnit.h"
#include "sync/SyncProgressFormUnit.h"
#include "sync/SyncSuite.h"
#include "sync/UserSettingUnit.h"
#include "sync/WriteItemUnit.h"

namespace qz::test {
namespace {

enum class TFrom { Start, QueuePhase, FirstCreate, ServerPhase, FirstNewOutlookItem, IndexCut };

struct TStorageCase {
  const char* Name;
  TFrom From;
  const char* Errno;  // nullptr: no fault of the disk
  bool Full;          // empty files can still be made
  const char* ErrorText;
};

const TStorageCase kCases[] = {
    {"FullFromTheStart", TFrom::Start, "ENOSPC", true, "No space left on device"},
    {"FullFromTheQueuePhase", TFrom::QueuePhase, "ENOSPC", true, "No space left on device"},
    {"FullOnceACreateReachedTheServer", TFrom::FirstCreate, "ENOSPC", true, "No space left on device"},
    {"FullFromTheServerPhase", TFrom::ServerPhase, "ENOSPC", true, "No space left on device"},
    {"FullAsAServerItemIsMadeInOutlook", TFrom::FirstNewOutlookItem, "ENOSPC", true, "No space left on device"},
    {"ReadOnly", TFrom::Start, "EROFS", false, "Read-only file system"},
    {"NotAccessible", TFrom::Start, "EACCES", false, "Permission denied"},
    {"IndexCutMidLine", TFrom::IndexCut, nullptr, false, nullptr},
};

class SyncStorageFaultTest : public SyncFaultSuite, public ::testing::WithParamInterface<TStorageCase> {
 protected:
  // Outlook's store of the account lies on another disk.
  SyncStorageFaultTest() { FStoreFile = FRoot.File("a@x.org.pst"); }
  void SetUp() override {
    if (UnderFaults()) {
      // Every file of the data folder is opened under the shim's eye; the
      // faults come on with the switch file.
      setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
      setenv("QZ_FAULT_DIR", DataFolder().c_str(), 1);
      setenv("QZ_FAULT_SWITCH", Switch().c_str(), 1);
    }
    SyncFaultSuite::SetUp();
  }
  std::string Switch() const { return FRoot.File("disk-fails"); }
  // Also notes how many commands the run had sent when they came on.
  void FaultsOn() {
    if (FCommandsAtFault < 0) FCommandsAtFault = static_cast<int>(Server().Commands().size());
    WriteFileBytes(Switch(), "");
  }
  void FaultsOff() { ::unlink(Switch().c_str()); }
  int FCommandsAtFault = -1;

  // Switches the faults on at the moment From names, by the hooks of the
  // run; the hooks are put back by the guard returned.
  std::shared_ptr<void> FaultsFrom(TFrom From) {
    struct TKept {
      TSyncPhases Phases = SyncPhases();
      TSessionHooks Session = SessionHooks();
      TWriteItemHooks Write = WriteItemHooks();
      ~TKept() {
        SyncPhases() = Phases;
        SessionHooks() = Session;
        WriteItemHooks() = Write;
      }
    };
    auto kept = std::make_shared<TKept>();
    const TKept& k = *kept;
    switch (From) {
      case TFrom::Start:
        FaultsOn();
        FCommandsAtFault = 0;  // before the run
        break;
      case TFrom::QueuePhase:
        SyncPhases().ProcessOutlookQueue = [this, &k](TUserSetting& s) {
          FaultsOn();
          k.Phases.ProcessOutlookQueue(s);
        };
        break;
      case TFrom::FirstCreate:
        // After each command: once the server holds an item the run created
        // (its data without an item id, and not an occurrence of a series).
        SessionHooks().UpdateSyncProgress = [this, &k](int32_t Step, int32_t Count, int32_t Action, int32_t Total) {
          if (k.Session.UpdateSyncProgress) k.Session.UpdateSyncProgress(Step, Count, Action, Total);
          if (Action != 3 || Count != 0) return;
          for (const auto& r : Server().Commands())
            if ((r.Command == "addeventinfo" || r.Command == "addcontactinfo") && !r.Params[1].empty() &&
                r.Params[2].empty() && r.Params[3].empty())
              FaultsOn();
        };
        break;
      case TFrom::ServerPhase:
        SyncPhases().ProcessGroupwareItems = [this, &k](TUserSetting& s) {
          FaultsOn();
          k.Phases.ProcessGroupwareItems(s);
        };
        break;
      case TFrom::FirstNewOutlookItem:
        // A new item (no entry ID yet) written into Outlook.
        WriteItemHooks().BeginOwnWrite = [this, &k](const Variant* Item) {
          if (Item && Item->Get("EntryID").ToUTF8().empty()) FaultsOn();
          return k.Write.BeginOwnWrite ? k.Write.BeginOwnWrite(Item) : std::shared_ptr<void>();
        };
        break;
      case TFrom::IndexCut: break;
    }
    return kept;
  }
};

TEST_P(SyncStorageFaultTest, TheRunSaysSoAndTheNextRunsNeitherLoseNorDouble) {
  const TStorageCase& c = GetParam();
  if (c.Errno && !UnderFaults()) {
    // The expected account is made once in this process, the faulty runs in a child.
    const TBaseline& baseline = Baseline();
    ASSERT_FALSE(baseline.Snapshot.empty()) << "no fault-free baseline";
    const std::string expected = FRoot.File("baseline-snapshot.json");
    WriteFileBytes(expected, baseline.Snapshot);
    TEnvList env{{"QZ_FAULT_ERRNO", c.Errno}, {"QZ_STORAGE_BASELINE", expected}};
    if (c.Full) env.emplace_back("QZ_FAULT_ALLOW_EMPTY_CREATE", "1");
    const CommandResult r = RunThisTestUnderFaults(env);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    return;
  }
  std::string expected;
  if (const char* file = std::getenv("QZ_STORAGE_BASELINE")) expected = ReadFileBytes(file);

  MakeAccount();
  if (c.From == TFrom::IndexCut) {
    // Without changes: a text match cannot link an item whose title changed
    // on the other side, and the cut index no longer links it.
    expected = Snapshot();
    UnloadAddin();
    const std::string index = DataFolder() + "a@x.org.idx";
    const std::string text = ReadFileBytes(index);
    const size_t middle = text.find("\r\n", text.size() / 2) + 5;  // inside a line
    ASSERT_LT(middle, text.size());
    WriteFileBytes(index, text.substr(0, middle));
    LoadAddin();
  } else {
    MakeChanges();
    ASSERT_FALSE(HasFailure());
    std::set<std::string> reads;
    ASSERT_NO_FATAL_FAILURE(QuietRunCommands(reads));
    GlobalSettings.ProgressShow = true;
    TSyncProgressForm progress(nullptr);
    Boxes.Clear();
    {
      const std::shared_ptr<void> hooks = FaultsFrom(c.From);
      Run();
    }
    ASSERT_EQ(::access(Switch().c_str(), F_OK), 0) << "the faults never came on";
    EXPECT_NE(platform::WideToUtf8(progress.StateLabel->GetCaption()), PFinished()) << "the faulty run";
    const std::vector<std::string> boxes = Boxes.Texts();
    const std::string box = boxes.empty() ? "" : boxes.front();
    EXPECT_NE(box.find(std::string(": ") + c.ErrorText), std::string::npos) << "the faulty run's box: " << box;
    EXPECT_NE(box.find("Cannot write " + DataFolder() + "a@x.org."), std::string::npos) << box;
    EXPECT_NE(box.find("next synchronization"), std::string::npos) << box;
    // Nothing more is made once the disk fails (a create or a write into
    // Outlook that was under way when it failed ends).
    if (c.From != TFrom::FirstCreate && c.From != TFrom::FirstNewOutlookItem) {
      const auto sent = LastRunCommands();
      for (size_t i = static_cast<size_t>(FCommandsAtFault); i < sent.size(); ++i)
        EXPECT_TRUE(sent[i].Command.rfind("get", 0) == 0 || reads.count(sent[i].Command))
            << "sent after the disk failed: " << sent[i].Command;
    }
    UnloadAddin();  // Outlook ends with the disk still failing
    FaultsOff();
    LoadAddin();
  }
  Run();
  Run();
  ExpectInStep(c.Name);
  const std::string diff = SnapshotDiff(expected, Snapshot());
  EXPECT_EQ("", diff) << c.Name << ": the account differs from the fault-free one (fault-free | faulty):\n" << diff;
  ExpectQuietRun(c.Name);
}

INSTANTIATE_TEST_SUITE_P(Disk, SyncStorageFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TStorageCase>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace qz::test
