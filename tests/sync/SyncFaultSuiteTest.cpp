// A small account under every fault the server can play: every kind with
// its sub-lists, changed on both sides, plus new and deleted items; then one
// run with a fault at its command N (the connection closed before or after
// the server applied it, the command refused, the answer sent only after
// the client gave up, or the client process killed once the server applied
// it), then clean runs until one changes nothing. Both sides must end as the
// same account ends without the fault, by content: nothing lost, nothing
// doubled, nothing half-written; after a kill the account's files are whole.
//
// CI runs a spread of N per plan; with QZ_FAULT_SWEEP set (make test-faults)
// every N up to the fault-free run's command count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include <unistd.h>

#include "platform/forms/Messages.h"
#include "sync/BeepUnit.h"
#include "sync/SyncSuite.h"
#include "testsupport/GWListCommands.h"

namespace qz::test {
namespace {

using gwserver::GWCommandFault;

enum class TPlan { CloseBefore, CloseAfter, Err, AnswerLate, Kill };
const char* const kPlanNames[] = {"CloseBefore", "CloseAfter", "Err", "AnswerLate", "Kill"};

// The account without a fault. With QZ_FAULT_BASELINE set it also writes
// the command count of the run after the changes and the final snapshot to
// that file: the faulty cases compare against it.
TEST_F(SyncFaultSuite, FaultFreeRunsEndInStep) {
  MakeAccount();
  MakeChanges();
  Run();
  const size_t commands = LastRunCommands().size();
  RunUntilQuiet("the fault-free runs");
  ExpectInStep("the fault-free runs");
  const std::string snapshot = Snapshot();
  if (const char* out = std::getenv("QZ_FAULT_BASELINE"); out && !HasFailure())
    WriteFileBytes(out, std::to_string(commands) + "\n" + snapshot);
}

class SyncFaultSuiteTest : public SyncFaultSuite, public ::testing::WithParamInterface<std::tuple<TPlan, int>> {};

TEST_P(SyncFaultSuiteTest, NothingLostDoubledOrHalfWritten) {
  const auto [plan, n] = GetParam();
  const TBaseline& baseline = Baseline();
  ASSERT_GT(baseline.Commands, 0) << "no fault-free baseline";
  const int count = baseline.Commands;
  const int at = n < 0 ? count : n;
  if (at > count) GTEST_SKIP() << "the fault-free run sends " << count << " commands";
  const std::string what = std::string(kPlanNames[static_cast<int>(plan)]) + " at command " + std::to_string(at) +
                           " of " + std::to_string(count);

  MakeAccount();
  MakeChanges();
  ASSERT_FALSE(HasFailure());

  if (plan == TPlan::Kill) {
    UnloadAddin();
    std::string output;
    EXPECT_FALSE(ChildRun(at, output)) << what << ": the client was not killed\n" << output;
    ExpectAccountFilesValid(what);
    LoadAddin();
  } else {
    gwserver::GWFaults faults;
    faults.FaultCommand = at;
    faults.CommandFault = plan == TPlan::CloseBefore ? GWCommandFault::CloseBefore
                          : plan == TPlan::CloseAfter ? GWCommandFault::CloseAfter
                          : plan == TPlan::Err        ? GWCommandFault::Err
                                                      : GWCommandFault::AnswerLate;
    // The late answer comes once the client gave up waiting.
    if (plan == TPlan::AnswerLate) BEEPReadTimeoutMs = 200;
    Server().SetFaults(faults);
    Run();
    Server().SetFaults(gwserver::GWFaults{});
    BEEPReadTimeoutMs = 10000;
  }
  RunUntilQuiet(what);
  ExpectInStep(what);
  const std::string diff = SnapshotDiff(baseline.Snapshot, Snapshot());
  EXPECT_EQ("", diff) << what << ": the account differs from the fault-free one (fault-free | faulty):\n" << diff;
}

// A spread of command numbers (-1: the run's last command); every number
// under QZ_FAULT_SWEEP.
std::vector<int> Commands() {
  if (!std::getenv("QZ_FAULT_SWEEP")) return {1, 2, 4, 8, 13, 20, 29, 40, 54, 71, -1};
  std::vector<int> all;
  for (int n = 1; n <= 300; ++n) all.push_back(n);
  return all;
}

std::vector<TPlan> Plans() {
  return {TPlan::CloseBefore, TPlan::CloseAfter, TPlan::Err, TPlan::AnswerLate, TPlan::Kill};
}

INSTANTIATE_TEST_SUITE_P(Sweep, SyncFaultSuiteTest, ::testing::Combine(::testing::ValuesIn(Plans()),
                                                                       ::testing::ValuesIn(Commands())),
                         [](const ::testing::TestParamInfo<std::tuple<TPlan, int>>& info) {
                           const int n = std::get<1>(info.param);
                           return std::string(kPlanNames[static_cast<int>(std::get<0>(info.param))]) + "At" +
                                  (n < 0 ? std::string("Last") : std::to_string(n));
                         });

// Two new items of one kind on one side, then a run killed once the server
// applied its command N (the items' creates among them), then clean runs:
// whatever N, each item ends once on each side with its sub-lists. An
// Outlook item whose create was cut off is found on the server by the next
// run (the lost-create mark); a server item written into Outlook before the
// kill is linked to its Outlook copy by the next run instead of being sent
// back as new (the content match of an account's first run, and of a later
// run for items written since the index was last saved). CI kills the
// creates of distribution lists at every command and those of the other
// kinds at a spread; QZ_FAULT_SWEEP kills every kind at every command.
enum class TMadeOn { Outlook, ServerBeforeFirstRun, Server };
const char* const kMadeOnNames[] = {"Outlook", "ServerBeforeFirstRun", "Server"};

class SyncCreateKillTest : public SyncSuite,
                           public ::testing::WithParamInterface<std::tuple<std::string, TMadeOn, int>> {};

TEST_P(SyncCreateKillTest, ACreateKilledAtAnyCommandIsNotDoubled) {
  const auto [kindName, madeOn, n] = GetParam();
  const TSuiteKind& kind = SuiteKind(kindName);
  const std::vector<std::string> titles = {kindName + " K", kindName + " L"};
  const std::string what = kindName + " made on " + kMadeOnNames[static_cast<int>(madeOn)] + ", killed at command " +
                           std::to_string(n);
  if (madeOn != TMadeOn::ServerBeforeFirstRun) Run();  // the fresh account's first run
  for (const std::string& title : titles)
    if (madeOn == TMadeOn::Outlook)
      kind.OutlookAdd(*this, Folder(kind.FolderType), title);
    else
      kind.ServerAdd(*this, title, "");
  platform::ProcessMessages();
  UnloadAddin();
  std::string output;
  const bool ended = ChildRun(n, output);
  if (ended && n > static_cast<int>(LastRunCommands().size()))
    GTEST_SKIP() << "the run sends " << LastRunCommands().size() << " commands";
  EXPECT_FALSE(ended) << what << ": the client was not killed\n" << output;
  ExpectAccountFilesValid(what);
  LoadAddin();
  // A fresh account's Outlook items go to the server in its second run.
  if (madeOn == TMadeOn::ServerBeforeFirstRun) Run();
  RunUntilQuiet(what);
  ExpectInStep(what);
  for (const auto& side : {OutlookTitles(kind.FolderType), ServerTitles(kind.FolderType)}) {
    for (const std::string& title : titles) EXPECT_EQ(1u, side.count(title)) << what << ": " << title;
    for (const std::string& t : side) EXPECT_EQ(1u, side.count(t)) << what << ": doubled: " << t;
  }
  if (HasFailure()) std::cerr << Log();
}

std::vector<std::tuple<std::string, TMadeOn, int>> CreateKills() {
  const bool sweep = std::getenv("QZ_FAULT_SWEEP") != nullptr;
  std::vector<std::tuple<std::string, TMadeOn, int>> all;
  for (const TSuiteKind& kind : SuiteKinds())
    for (TMadeOn madeOn : {TMadeOn::Outlook, TMadeOn::ServerBeforeFirstRun, TMadeOn::Server})
      for (int n = 1; n <= 60; ++n) {
        const bool list = std::string(kind.Name) == "list";
        if (sweep || (list && n <= 22) || n == 10 || n == 17) all.emplace_back(kind.Name, madeOn, n);
      }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncCreateKillTest, ::testing::ValuesIn(CreateKills()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, TMadeOn, int>>& info) {
                           return std::get<0>(info.param) + "On" + kMadeOnNames[static_cast<int>(std::get<1>(info.param))] +
                                  "KilledAt" + std::to_string(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace qz::test
