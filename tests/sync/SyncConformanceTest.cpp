// Every kind of item through whole runs, both ways: made, changed, deleted,
// moved between folders and carried by a renamed folder on either side, and
// a command that fails once. The runs are a worker's, and Outlook's thread
// handles the events of the engine's writes only after each run has ended.
// After each case the runs repeat until one changes nothing (three at most);
// then both sides hold the same items by content, with one index record per
// pair and an empty queue, and one more run sends no item command.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "platform/forms/Messages.h"
#include "sync/SyncSuite.h"
#include "testsupport/GWListCommands.h"

namespace qz::test {
namespace {

enum class TOp {
  CreateInOutlook,
  CreateOnServer,
  ChangeInOutlook,
  ChangeOnServer,
  DeleteInOutlook,
  DeleteOnServer,
  MoveInOutlook,
  MoveOnServer,
  RenameFolderInOutlook,
  RenameFolderOnServer,
  UploadFails,    // the server refuses the new Outlook item's first command once
  DownloadFails,  // the server refuses the first read of its new item once
};

const char* const kOpNames[] = {"CreateInOutlook",       "CreateOnServer",       "ChangeInOutlook", "ChangeOnServer",
                                "DeleteInOutlook",       "DeleteOnServer",       "MoveInOutlook",   "MoveOnServer",
                                "RenameFolderInOutlook", "RenameFolderOnServer", "UploadFails",     "DownloadFails"};

bool OnOutlooksSide(TOp op) {
  switch (op) {
    case TOp::CreateInOutlook:
    case TOp::ChangeInOutlook:
    case TOp::DeleteInOutlook:
    case TOp::MoveInOutlook:
    case TOp::RenameFolderInOutlook:
    case TOp::UploadFails: return true;
    default: return false;
  }
}

// The server folder of a kind (its sub-folder Sub when given).
std::string ServerFolder(const TSuiteKind& kind, const std::string& sub) {
  const char* root = kind.FolderType == kCalendar ? "Events"
                     : kind.FolderType == kTasks  ? "Tasks"
                     : kind.FolderType == kNotes  ? "Notes"
                     : kind.FolderType == kJournal ? "Journal"
                                                   : "Contacts";
  return sub.empty() ? root : std::string(root) + "\\" + sub;
}

using TCase = std::tuple<std::string, TOp>;

class SyncConformanceTest : public SyncSuite, public ::testing::WithParamInterface<TCase> {
 protected:
  SyncConformanceTest() { FMultithread = true; }

  // Renames a server folder as another client of the group does.
  void RenameServerFolder(const std::string& from, const std::string& to) {
    Group([&](gwserver::GWGroup& g) {
      for (auto& f : g.Folders)
        if (f.Path == from) f.Path = to;
      for (auto& [id, e] : g.Events)
        if (e.Fields.Get("EvnFolder") == from) e.Fields.Set("EvnFolder", to), ++e.EditCounter;
      for (auto& [id, c] : g.Contacts)
        if (c.Fields.Get("ItmFolder") == from) c.Fields.Set("ItmFolder", to), ++c.EditCounter;
      return 0;
    });
  }
};

TEST_P(SyncConformanceTest, BothSidesEndInStep) {
  const TSuiteKind& kind = SuiteKind(std::get<0>(GetParam()));
  const TOp op = std::get<1>(GetParam());
  const std::string what = std::string(kind.Name) + " " + kOpNames[static_cast<int>(op)];
  const bool outlookSide = OnOutlooksSide(op);
  const bool inFolder = op == TOp::RenameFolderInOutlook || op == TOp::RenameFolderOnServer;
  const std::string title = std::string(kind.Name) + " one";
  gwserver::GWOtherClient other(Server(), "G1");

  Run();  // the fresh account's first run: nothing on either side yet

  // The item the operation works on, made and synchronised first.
  const bool made = op != TOp::CreateInOutlook && op != TOp::CreateOnServer && op != TOp::UploadFails &&
                    op != TOp::DownloadFails;
  if (made) {
    if (outlookSide)
      kind.OutlookAdd(*this, inFolder ? SubFolder(kind.FolderType, "Projects") : Folder(kind.FolderType), title);
    else
      kind.ServerAdd(*this, title, inFolder ? "Projects" : "");
    platform::ProcessMessages();
    RunUntilQuiet(what + " (set-up)");
    ExpectInStep(what + " (set-up)");
    ASSERT_FALSE(HasFailure());
  }

  std::multiset<std::string> expected;
  switch (op) {
    case TOp::CreateInOutlook:
    case TOp::UploadFails:
      kind.OutlookAdd(*this, Folder(kind.FolderType), title);
      expected = {title};
      break;
    case TOp::CreateOnServer:
    case TOp::DownloadFails:
      kind.ServerAdd(*this, title, "");
      expected = {title};
      break;
    case TOp::ChangeInOutlook: {
      Variant item = FindItem(kind.FolderType, title);
      kind.OutlookChange(*this, item, title + " changed");
      expected = {title + " changed"};
      break;
    }
    case TOp::ChangeOnServer:
      kind.ServerChange(*this, ServerItem(title), title + " changed");
      expected = {title + " changed"};
      break;
    case TOp::DeleteInOutlook:
      FindItem(kind.FolderType, title).Call("Delete");
      break;
    case TOp::DeleteOnServer:
      ASSERT_TRUE(other.Delete(ServerItem(title)));
      break;
    case TOp::MoveInOutlook:
      FindItem(kind.FolderType, title).Call("Move", {SubFolder(kind.FolderType, "Projects")});
      expected = {"Projects/" + title};
      break;
    case TOp::MoveOnServer:
      Group([&](gwserver::GWGroup& g) {
        g.Folders.push_back(gwserver::GWFolder{ServerFolder(kind, "Projects"),
                                               kind.FolderType == kContacts ? "C" : ServerFolder(kind, "").substr(0, 1)});
        return 0;
      });
      ASSERT_TRUE(other.Move(ServerItem(title), ServerFolder(kind, "Projects")));
      expected = {"Projects/" + title};
      break;
    case TOp::RenameFolderInOutlook:
      SubFolder(kind.FolderType, "Projects").Put("Name", Variant("Archive"));
      expected = {"Archive/" + title};
      break;
    case TOp::RenameFolderOnServer:
      RenameServerFolder(ServerFolder(kind, "Projects"), ServerFolder(kind, "Archive"));
      expected = {"Archive/" + title};
      break;
  }
  platform::ProcessMessages();

  if (op == TOp::UploadFails || op == TOp::DownloadFails) {
    gwserver::GWFaults plan;
    plan.FaultCommand = 1;
    plan.CommandFault = gwserver::GWCommandFault::Err;
    const bool contact = kind.FolderType == kContacts;
    plan.FaultCommandName = op == TOp::UploadFails ? (contact ? "addcontactinfo" : "addeventinfo")
                                                   : (contact ? "getcontactinfo" : "geteventinfo");
    Server().SetFaults(plan);
    Run();
    Server().SetFaults(gwserver::GWFaults{});
  }
  RunUntilQuiet(what);
  ExpectInStep(what);
  EXPECT_EQ(expected, OutlookTitles(kind.FolderType)) << what << ": Outlook's items";
  EXPECT_EQ(expected, ServerTitles(kind.FolderType)) << what << ": the server's items";
  ExpectQuietRun(what);
}

// The writer saves a series several times (before its occurrences, per
// deleted and per changed occurrence, at the end), each save with its own
// stamp; on a worker every echo reaches Outlook's thread after the run.
class SyncEchoTest : public SyncSuite {
 protected:
  SyncEchoTest() { FMultithread = true; }
};

TEST_F(SyncEchoTest, EveryEchoOfASeriesWrittenWithItsOccurrencesIsTheEngines) {
  Run();
  SuiteKind("recurring").ServerAdd(*this, "weekly", "");
  Run();
  EXPECT_EQ(std::multiset<std::string>{"weekly"}, OutlookTitles(kCalendar));
  EXPECT_EQ(0, FAccount->Queue->Count());
  EXPECT_EQ(std::string::npos, Log().find("Queue: Outlook item changed")) << "an echo was taken for a user's edit";
  ExpectQuietRun("the run after the series was written");
  EXPECT_EQ(std::multiset<std::string>{"weekly"}, ServerTitles(kCalendar));
}

std::vector<TCase> Cases() {
  std::vector<TCase> cases;
  for (const TSuiteKind& kind : SuiteKinds())
    for (int op = 0; op <= static_cast<int>(TOp::DownloadFails); ++op) cases.emplace_back(kind.Name, static_cast<TOp>(op));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SyncConformanceTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                           return std::get<0>(info.param) + "_" + kOpNames[static_cast<int>(std::get<1>(info.param))];
                         });

}  // namespace
}  // namespace qz::test
