// Stores that fail under the incoming queue (testsupport/queuehost with the
// real local delivery, run under the write-fault shim testsupport/faultfs):
// a full mail folder, a mailbox that cannot be written or whose path is a
// file, a full temporary folder under a header edit, a full outgoing queue,
// the antivirus copy to a full mailbox, a responder, a success notice, a
// disk that fills while four threads deliver, posts to a list whose job,
// working copy or members' copies cannot be made, or one of whose
// members' mailboxes cannot be written. Each row runs with the server's
// own deliveries (list batches among them) made at once and queued. A
// first run with the fault loses, doubles and cuts nothing, and its log
// names what waits (a waiting message, or list members left waiting in
// their job); the fault goes; a later run (an hour on by the server's
// clock) stores every copy once, byte for byte, the mailbox totals equal a
// recount and temp/ is empty. A recipient that waits its whole lifetime goes back to the
// sender; a process killed inside a pass that made a recipient wait leaves
// each copy once after its recovery.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "support/FaultFs.h"
#include "support/QueueHostRun.h"
#include "support/ServerRecords.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

namespace fs = std::filesystem;
using TPlaces = std::map<std::string, int>;

constexpr char kRemote[] = "<sender@remote.org>";
// The later run comes an hour on by the clock of the queue's waits
// (queuehost --later), when every waiting message is due.
constexpr long long kHour = 3600;
constexpr long long kLifetime = 5 * 24 * kHour;
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr char kScanner[] = "#!/bin/sh\ngrep -q EICAR-STANDARD-ANTIVIRUS-TEST-FILE \"$1\" && exit 1\nexit 0\n";

test::TServerLayout Layout() {
  static const std::string Users = test::UsersCfg(R"({"records": [
      {"Aliases": "alice"}, {"Aliases": "bob"}, {"Aliases": "carol"},
      {"Aliases": "ann", "User.ResponderFlags": 1},
      {"AccountType": 1, "Aliases": "team", "List.MembersFile": "lists/team.txt"},
      {"AccountType": 1, "Aliases": "teamto", "List.ListPersonalTo": true, "List.MembersFile": "lists/team.txt"}]})");
  test::TServerLayout L;
  L.Domains = {{"example.com", {{"users.cfg", Users}}}};
  L.ConfigFiles = {{"lists/team.txt", "alice@example.com\r\nbob@example.com\r\ncarol@example.com\r\n"}};
  L.MailFiles = {{"example.com/ann/responder.dat", "Ann is away.\r\n"}};
  L.StartUnits = false;  // queuehost runs the server; this process only lays out and reads
  return L;
}

std::string InfectedRest() {
  return "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\nsee the file\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
         "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"eicar.com\"\r\n\r\n" +
         Base64Encode(kEicar) + "\r\n--b1--\r\n";
}

struct TFaultRow {
  std::string Name;
  std::string Fault;   // the folder below Server/ whose writes fail ('' none)
  std::string Errno;   // the shim's QZ_FAULT_ERRNO
  std::map<std::string, std::string> Files;  // below config/
  std::string Settings;                      // further queuehost.ini lines ("{program}": the program folder)
  std::string Recipients;
  int Count = 1;                     // messages <Name-i@test>
  std::string Rest;                  // their further headers and body ('' the script's own)
  std::string Notify;                // each recipient's NOTIFY
  std::string Args;                  // further queuehost arguments
  std::string AfterBytes;            // the fault comes after this many bytes
  std::string AfterCalls;            // the fault comes after this many faultable calls
  std::string Ops;                   // the shim's QZ_FAULT_OPS ('' its default)
  // Every message's places at the end ("{id}" its Message-Id), and the
  // places of the server's own messages in all.
  std::vector<std::string> Each;
  TPlaces Made;
  std::vector<std::string> Waits;    // what the first run's log says waits
  std::vector<std::string> WaitsQueued;  // in place of Waits when the server's own deliveries are
                                         // queued (empty: Waits)
  std::function<void(test::TServerFixture&)> Break, Mend;  // a fault made and mended by hand
  std::function<void(test::TServerFixture&)> Check;        // more to check at the end
  // The mailbox totals are checked against a recount at the end (not when
  // the fault fails the size.dat writes too: mending those is the size
  // files' own business).
  bool Recount = true;
};

// Every file below Folder (recursively), read whole and joined.
std::string AllText(const std::string& Folder) {
  std::string Text;
  std::error_code Error;
  for (const auto& E : fs::recursive_directory_iterator(Folder, Error))
    if (E.is_regular_file()) Text += test::ReadFileBytes(E.path().string());
  return Text;
}

// The messages of a mailbox folder.
std::vector<std::string> Mailbox(const std::string& Folder) {
  std::vector<std::string> Texts;
  std::error_code Error;
  for (const auto& E : fs::directory_iterator(Folder, Error))
    if (E.path().extension() == ".tmp") Texts.push_back(test::ReadFileBytes(E.path().string()));
  return Texts;
}

std::string Show(const TPlaces& P) {
  std::string S;
  for (const auto& [Where, N] : P) S += "  " + Where + " " + std::to_string(N) + "\n";
  return S.empty() ? "  (nothing)\n" : S;
}

// A number queuehost printed on the line "Name N"; -1 when none.
int Printed(const std::string& Output, const std::string& Name) {
  const size_t At = Output.find("\n" + Name + " ");
  return At == std::string::npos ? -1 : std::atoi(Output.c_str() + At + Name.size() + 2);
}

int Waiting(const std::string& Output) { return Printed(Output, "waiting"); }

// The list jobs left after a run: their members wait.
int ListJobsLeft(const std::string& Output) { return Printed(Output, "list jobs left"); }

class StoreFaultTest : public ::testing::Test {
 protected:
  // Lays out Row on Server, drops its messages.
  void Prepare(test::TServerFixture& Server, const TFaultRow& Row, bool Queued) {
    auto Expand = [&](std::string Text) {
      const std::string Name = "{program}";
      for (size_t At = Text.find(Name); At != std::string::npos; At = Text.find(Name, At))
        Text.replace(At, Name.size(), Server.AppDir());
      return Text;
    };
    for (const auto& [Name, Bytes] : Row.Files) test::WriteFileBytes(Server.ConfigDir() + Name, Bytes);
    test::WriteFileBytes(Server.AppDir() + "scan.sh", kScanner);
    fs::permissions(Server.AppDir() + "scan.sh", fs::perms::owner_all);
    test::WriteFileBytes(Server.ServerDir() + "queuehost.ini", "Domains=example.com\r\nMaxQueueThreads=1\r\n"
                                                               "UseIncomingQueue=" +
                                                                   std::string(Queued ? "1" : "0") + "\r\n" +
                                                                   Expand(Row.Settings));
    if (!Row.Notify.empty()) setenv("QZ_DROP_NOTIFY", Row.Notify.c_str(), 1);
    if (Row.Rest.empty())
      test::DropQueueMessages(Server.IncomingDir(), Row.Name, Row.Count, kRemote, Row.Recipients);
    else
      test::DropQueueMessagesWithRest(Server.IncomingDir(), Row.Name, Row.Count, kRemote, Row.Recipients, Row.Rest);
    unsetenv("QZ_DROP_NOTIFY");
  }

  // queuehost on Server's folder under the shim, the row's fault applying
  // while the switch file exists, the clock of the waits Later seconds on.
  test::CommandResult Host(test::TServerFixture& Server, const TFaultRow& Row, long long Later,
                           const std::string& More = "") {
    test::TEnvList Env = {{"QZ_FAULT_SWITCH", Switch(Server)}};
    if (!Row.Fault.empty()) Env.push_back({"QZ_FAULT_DIR", Server.ServerDir() + Row.Fault});
    if (!Row.Errno.empty()) Env.push_back({"QZ_FAULT_ERRNO", Row.Errno});
    if (!Row.AfterBytes.empty()) Env.push_back({"QZ_FAULT_AFTER_BYTES", Row.AfterBytes});
    if (!Row.AfterCalls.empty()) Env.push_back({"QZ_FAULT_AFTER_CALLS", Row.AfterCalls});
    if (!Row.Ops.empty()) Env.push_back({"QZ_FAULT_OPS", Row.Ops});
    std::vector<std::string> Argv = {test::BuildFile("testsupport/queuehost"), Server.Root(), "--later",
                                     std::to_string(Later)};
    std::string Args = Row.Args + " " + More;
    for (size_t At = 0; At < Args.size();) {
      const size_t End = std::min(Args.find(' ', At), Args.size());
      if (End > At) Argv.push_back(Args.substr(At, End - At));
      At = End + 1;
    }
    return test::RunUnderFaults(Argv, Env);
  }

  static std::string Switch(test::TServerFixture& Server) { return Server.Root() + "/fault.on"; }

  // Every place of the row's messages at the end.
  static TPlaces Want(const TFaultRow& Row) {
    TPlaces W = Row.Made;
    for (int i = 0; i < Row.Count; ++i)
      for (std::string Place : Row.Each) ++W[Place.replace(0, 4, Row.Name + "-" + std::to_string(i) + "@test")];
    return W;
  }

  // The places after the first run: nothing doubled (no place holds more
  // than it will at the end), nothing unfinished, temp/ empty.
  static void ExpectNothingDoubledOrCut(test::TServerFixture& Server, const TPlaces& Wanted) {
    int Unfinished = -1;
    const TPlaces Got = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    EXPECT_EQ(Unfinished, 0);
    for (const auto& [Where, N] : Got) {
      if (Where.size() > 8 && Where.compare(Where.size() - 8, 8, " waiting") == 0) continue;
      const auto It = Wanted.find(Where);
      EXPECT_LE(N, It == Wanted.end() ? 0 : It->second) << Where << " after the first run:\n" << Show(Got);
    }
  }

  // The end of a row: every place as wanted, byte for byte, the totals
  // equal to a recount, temp/ empty.
  static void ExpectEachCopyOnce(test::TServerFixture& Server, const TPlaces& Wanted, bool Recount = true) {
    int Unfinished = -1;
    const TPlaces Got = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    EXPECT_EQ(Got, Wanted) << "found\n" << Show(Got) << "wanted\n" << Show(Wanted);
    EXPECT_EQ(Unfinished, 0);
    const test::TQueueCopies Copies = test::ScanQueueCopies(Server.ServerDir());
    EXPECT_EQ(Copies.Unfinished, std::vector<std::string>());
    if (Recount) {
      EXPECT_EQ(test::SizeFilesAgainstRecount(Server.MailDir()), std::vector<std::string>());
    }
  }

  void RunRow(const TFaultRow& Row) {
    for (const bool Queued : {false, true}) {
      SCOPED_TRACE(Row.Name + (Queued ? ", queued" : ", at once"));
      test::TServerFixture Server(Layout());
      Prepare(Server, Row, Queued);
      const TPlaces Wanted = Want(Row);
      test::WriteFileBytes(Switch(Server), "");
      if (Row.Break) Row.Break(Server);
      const test::CommandResult First = Host(Server, Row, 0);
      ASSERT_EQ(First.ExitCode, 0) << First.Output;
      EXPECT_GE(Waiting(First.Output), 0) << First.Output;
      EXPECT_GE(ListJobsLeft(First.Output), 0) << First.Output;
      EXPECT_GT(Waiting(First.Output) + ListJobsLeft(First.Output), 0) << First.Output;
      ExpectNothingDoubledOrCut(Server, Wanted);
      const std::string Log = AllText(Server.LogDir());
      for (const std::string& What : Queued && !Row.WaitsQueued.empty() ? Row.WaitsQueued : Row.Waits)
        EXPECT_NE(Log.find(What), std::string::npos) << What << "\n" << Log;
      // No pass that left a copy waiting says OK.
      for (size_t At = Log.find(": waiting <"); At != std::string::npos; At = Log.find(": waiting <", At + 1)) {
        const size_t Id = Log.rfind("MDA ", At) + 4;
        const std::string Session = Log.substr(Id, At - Id);
        EXPECT_EQ(Log.find(" OK " + Session + "\r\n"), std::string::npos) << Session << " said OK:\n" << Log;
      }

      fs::remove(Switch(Server));
      if (Row.Mend) Row.Mend(Server);
      const test::CommandResult Later = Host(Server, Row, kHour);
      ASSERT_EQ(Later.ExitCode, 0) << Later.Output;
      EXPECT_EQ(Waiting(Later.Output), 0) << Later.Output;
      EXPECT_EQ(ListJobsLeft(Later.Output), 0) << Later.Output;
      ExpectEachCopyOnce(Server, Wanted, Row.Recount);
      if (Row.Check) Row.Check(Server);
    }
  }
};

const std::string kInfectedSettings =
    "AntivirusEnabled=1\r\nAVExtractMode=0\r\nScanner=/bin/sh|{program}scan.sh %s|1;error=2\r\n";

std::vector<TFaultRow> Rows() {
  std::vector<TFaultRow> R;
  {
    TFaultRow Row;
    Row.Name = "mailfull";
    Row.Fault = "mail/";
    Row.Errno = "ENOSPC";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Count = 12;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Waits = {"waiting <alice@example.com>: ", "waiting <bob@example.com>: ", "No space left on device"};
    R.push_back(Row);
  }
  for (const char* Errno : {"EROFS", "EACCES"}) {
    TFaultRow Row;
    Row.Name = std::string("readonly") + Errno;
    Row.Fault = "mail/example.com/bob/";
    Row.Errno = Errno;
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Count = 3;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Waits = {"stored <alice@example.com>", "waiting <bob@example.com>: "};
    R.push_back(Row);
  }
  {
    // A real fault: bob's mailbox folder is a plain file (ENOTDIR).
    TFaultRow Row;
    Row.Name = "notdir";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Waits = {"stored <alice@example.com>", "waiting <bob@example.com>: ", "Not a directory"};
    Row.Break = [](test::TServerFixture& S) {
      fs::remove_all(S.MailDir() + "example.com/bob");
      test::WriteFileBytes(S.MailDir() + "example.com/bob", "not a folder");
    };
    Row.Mend = [](test::TServerFixture& S) { fs::remove(S.MailDir() + "example.com/bob"); };
    R.push_back(Row);
  }
  {
    // The server rule's header edit is made per recipient as it is stored,
    // in the queue pass's work folder (the temporary folder of a pass): its
    // working copy cannot be written, so each recipient waits; stored
    // later, each copy carries the edit.
    TFaultRow Row;
    Row.Name = "tempfull";
    Row.Fault = "queue/incoming/work/";
    Row.Errno = "ENOSPC";
    Row.Files = {{"filter.dat", "4(H=0X-Tag%3A%20seen):*\r\n"}};
    Row.Settings = "EnableGlobalRules=1\r\n";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Waits = {"waiting <alice@example.com>: ", "waiting <bob@example.com>: "};
    Row.Check = [](test::TServerFixture& S) {
      for (const char* Who : {"alice", "bob"})
        for (const std::string& Text : Mailbox(S.MailDir() + "example.com/" + Who))
          EXPECT_NE(Text.find("X-Tag: seen\r\n"), std::string::npos) << Who << ":\n" << Text;
    };
    R.push_back(Row);
  }
  {
    TFaultRow Row;
    Row.Name = "outfull";
    Row.Fault = "queue/outgoing/";
    Row.Errno = "ENOSPC";
    Row.Recipients = "<alice@example.com>;<far@remote.org>";
    Row.Count = 3;
    Row.Each = {"{id} example.com/alice", "{id} outgoing:<far@remote.org>"};
    Row.Waits = {"stored <alice@example.com>", "waiting <far@remote.org>: "};
    R.push_back(Row);
  }
  {
    // A content filter's copy to carol is made once: the recipient that
    // waits is tried again without the pipeline.
    TFaultRow Row;
    Row.Name = "filtercopy";
    Row.Fault = "mail/example.com/bob/";
    Row.Errno = "EROFS";
    Row.Files = {{"contentfilter.xml",
                  "<?xml version=\"1.0\"?>\r\n<CONTENTFILTER><FILTER><ACTIVE>1</ACTIVE><TITLE>copy</TITLE>"
                  "<CONDITION><EXPRESSION>0</EXPRESSION><HEADERTYPE>2</HEADERTYPE><CONTAINTYPE>4</CONTAINTYPE>"
                  "<CONTAIN>message</CONTAIN></CONDITION><COPYMESSAGE><COPYMESSAGETO>carol@example.com"
                  "</COPYMESSAGETO></COPYMESSAGE></FILTER></CONTENTFILTER>\r\n"}};
    Row.Settings = "ContentFiltersEnabled=1\r\n";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob", "{id} example.com/carol"};
    Row.Waits = {"waiting <bob@example.com>: "};
    R.push_back(Row);
  }
  {
    // The antivirus copy is made by the pipeline, before the recipients:
    // the whole message waits, and is copied once in the end.
    TFaultRow Row;
    Row.Name = "avcopy";
    Row.Fault = "mail/example.com/carol/";
    Row.Errno = "ENOSPC";
    Row.Settings = kInfectedSettings + "AntivirusAction=3\r\nAVCopyInfected=1\r\nAVCopyFolders=carol@example.com\r\n";
    Row.Recipients = "<alice@example.com>";
    Row.Rest = InfectedRest();
    Row.Each = {"{id} example.com/carol"};
    Row.Waits = {"waits until", "carol"};
    R.push_back(Row);
  }
  {
    // ann's responder answers once, when her copy is stored.
    TFaultRow Row;
    Row.Name = "responder";
    Row.Fault = "mail/example.com/ann/";
    Row.Errno = "ENOSPC";
    Row.Recipients = "<ann@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/ann"};
    Row.Made = {{"made:Re:_message_0 outgoing:<sender@remote.org>", 1},
                {"made:Re:_message_1 outgoing:<sender@remote.org>", 1}};
    Row.Waits = {"waiting <ann@example.com>: "};
    R.push_back(Row);
  }
  {
    // The success notice of each recipient follows its stored copy.
    TFaultRow Row;
    Row.Name = "notify";
    Row.Fault = "mail/example.com/bob/";
    Row.Errno = "EROFS";
    Row.Notify = "SUCCESS";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Made = {{"made:Delivery_notification_(success) outgoing:<sender@remote.org>", 2}};
    Row.Waits = {"waiting <bob@example.com>: "};
    R.push_back(Row);
  }
  {
    // The mail folder fills while four threads deliver: from then on no
    // file there is created or written (a rename, which takes no space,
    // still works).
    TFaultRow Row;
    Row.Name = "fill";
    Row.Fault = "mail/";
    Row.Errno = "ENOSPC";
    Row.AfterBytes = "6000";
    Row.Ops = "create,open,write,sync";
    Row.Recount = false;
    Row.Args = "--threads 4";
    Row.Recipients = "<alice@example.com>;<bob@example.com>";
    const char* Load = getenv("QZ_QUEUE_LOAD");
    Row.Count = Load != nullptr ? std::max(40, atoi(Load) / 10) : 40;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob"};
    Row.Waits = {"waiting <"};
    R.push_back(Row);
  }
  // Posts to the list "team" (alice, bob, carol). Its job cannot be made:
  // the post waits for the list, and its members get it once later.
  {
    TFaultRow Row;
    Row.Name = "listjobs";
    Row.Fault = "queue/incoming/lists/";
    Row.Errno = "ENOSPC";
    Row.Recipients = "<team@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob", "{id} example.com/carol"};
    Row.Waits = {"waiting <team@example.com>: the list job of team@example.com: No space left on device"};
    R.push_back(Row);
  }
  {
    // The post's working copy for the list (in the queue pass's work
    // folder) cannot be written (its name is claimed, as a full disk
    // still allows): the post waits for the list.
    TFaultRow Row;
    Row.Name = "listcopy";
    Row.Fault = "queue/incoming/work/";
    Row.Errno = "ENOSPC";
    Row.Ops = "write,sync";
    Row.Recipients = "<team@example.com>;<alice@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/alice", "{id} example.com/bob",
                "{id} example.com/carol"};
    Row.Waits = {"stored <alice@example.com>", "no working copy of", "waiting <team@example.com>: "};
    R.push_back(Row);
  }
  {
    // The list "teamto" writes each member's own To: on a copy in the
    // work folder, one batch per member. The first three files made there
    // (the pass's working copies of the post, the list's among them) are
    // made, then the folder is full: no member's copy can be made, and
    // every member waits in the job, named in the log. (Were the list's
    // working copy to fail instead, the log would name no member.)
    TFaultRow Row;
    Row.Name = "listmembercopy";
    Row.Fault = "queue/incoming/work/";
    Row.Errno = "ENOSPC";
    Row.Ops = "create";
    Row.AfterCalls = "3";
    Row.Recipients = "<teamto@example.com>";
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob", "{id} example.com/carol"};
    Row.Waits = {"stored <teamto@example.com>", "its copy with its To: header: No space left on device",
                 "waits for: alice@example.com", "waits for: bob@example.com", "waits for: carol@example.com"};
    R.push_back(Row);
  }
  for (const char* Errno : {"EROFS", "EACCES"}) {
    // bob's mailbox cannot be written: alice and carol get each post once,
    // bob waits, named in the log, and gets it once later.
    TFaultRow Row;
    Row.Name = std::string("listmember") + Errno;
    Row.Fault = "mail/example.com/bob/";
    Row.Errno = Errno;
    Row.Recipients = "<team@example.com>";
    Row.Count = 2;
    Row.Each = {"{id} example.com/alice", "{id} example.com/bob", "{id} example.com/carol"};
    // Made at once, the batch keeps bob in its job; queued, the batch is a
    // message of the queue, and bob waits in it.
    Row.Waits = {"member(s) wait, tried again later", "waits for: bob@example.com"};
    Row.WaitsQueued = {"stored <alice@example.com>, <carol@example.com>", "waiting <bob@example.com>: "};
    R.push_back(Row);
  }
  return R;
}

class StoreFaultRowTest : public StoreFaultTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StoreFaultRowTest, TheFaultLosesNothingAndALaterRunStoresEachCopyOnce) { RunRow(Rows().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Rows, StoreFaultRowTest, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& Info) { return Rows().at(Info.param).Name; });

// A message that waits whole (its antivirus copy cannot be stored) is
// tried again and again without going to "bad/": a store that fails is not
// a message that kills the process.
TEST_F(StoreFaultTest, AMessageThatWaitsWholeIsNotCountedTowardBad) {
  const std::vector<TFaultRow> All = Rows();
  TFaultRow Row;
  for (const TFaultRow& R : All)
    if (R.Name == "avcopy") Row = R;
  test::TServerFixture Server(Layout());
  Prepare(Server, Row, false);
  test::WriteFileBytes(Switch(Server), "");
  for (int Run = 0; Run < 4; ++Run) {
    const test::CommandResult R = Host(Server, Row, Run * kHour);
    ASSERT_EQ(R.ExitCode, 0) << R.Output;
    EXPECT_EQ(Waiting(R.Output), 1) << "run " << Run << "\n" << R.Output;
  }
  EXPECT_FALSE(fs::exists(Server.IncomingDir() + "bad")) << AllText(Server.LogDir());
  fs::remove(Switch(Server));
  ASSERT_EQ(Host(Server, Row, 4 * kHour).ExitCode, 0);
  ExpectEachCopyOnce(Server, {{"avcopy-0@test example.com/carol", 1}});
}

// A message that waits whole for its lifetime goes back to the sender as
// well, naming its recipient and the error, and goes.
TEST_F(StoreFaultTest, AMessageThatWaitsWholeItsLifetimeGoesBackToTheSenderOnce) {
  const std::vector<TFaultRow> All = Rows();
  TFaultRow Row;
  for (const TFaultRow& R : All)
    if (R.Name == "avcopy") Row = R;
  test::TServerFixture Server(Layout());
  Prepare(Server, Row, false);
  test::WriteFileBytes(Switch(Server), "");
  ASSERT_EQ(Host(Server, Row, 0).ExitCode, 0);
  const test::CommandResult After = Host(Server, Row, kLifetime + kHour);
  ASSERT_EQ(After.ExitCode, 0) << After.Output;
  EXPECT_EQ(Waiting(After.Output), 0) << After.Output;
  int Unfinished = -1;
  const TPlaces Got = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
  EXPECT_EQ(Got, (TPlaces{{"made:Delivery_notification_(failure) outgoing:<sender@remote.org>", 1}})) << Show(Got);
  EXPECT_EQ(Unfinished, 0);
  std::string Notice;
  for (const auto& E : fs::directory_iterator(Server.OutgoingDir()))
    if (E.path().extension() == ".tmp") Notice = test::ReadFileBytes(E.path().string());
  EXPECT_NE(Notice.find("<alice@example.com>"), std::string::npos) << Notice;
  EXPECT_NE(Notice.find("No space left on device"), std::string::npos) << Notice;
}

// bob's copy cannot be stored for the whole lifetime of its wait: the
// sender gets one failure notice naming bob and the error, and nothing of
// the message is left to wait.
TEST_F(StoreFaultTest, ACopyThatWaitsItsLifetimeGoesBackToTheSenderOnce) {
  TFaultRow Row;
  Row.Name = "life";
  Row.Fault = "mail/example.com/bob/";
  Row.Errno = "EROFS";
  Row.Recipients = "<alice@example.com>;<bob@example.com>";
  for (const bool Queued : {false, true}) {
    SCOPED_TRACE(Queued ? "queued" : "at once");
    test::TServerFixture Server(Layout());
    Prepare(Server, Row, Queued);
    test::WriteFileBytes(Switch(Server), "");
    const test::CommandResult First = Host(Server, Row, 0);
    ASSERT_EQ(First.ExitCode, 0) << First.Output;
    EXPECT_EQ(Waiting(First.Output), 1) << First.Output;
    // Within the lifetime it waits on.
    const test::CommandResult Within = Host(Server, Row, kLifetime - kHour);
    EXPECT_EQ(Waiting(Within.Output), 1) << Within.Output;
    const test::CommandResult After = Host(Server, Row, kLifetime + kHour);
    ASSERT_EQ(After.ExitCode, 0) << After.Output;
    EXPECT_EQ(Waiting(After.Output), 0) << After.Output;
    int Unfinished = -1;
    const TPlaces Got = test::ScanQueuePlaces(Server.ServerDir(), &Unfinished);
    const TPlaces Wanted = {{"life-0@test example.com/alice", 1},
                            {"made:Delivery_notification_(failure) outgoing:<sender@remote.org>", 1}};
    EXPECT_EQ(Got, Wanted) << Show(Got);
    EXPECT_EQ(Unfinished, 0);
    std::string Notice;
    for (const auto& E : fs::directory_iterator(Server.OutgoingDir()))
      if (E.path().extension() == ".tmp") Notice = test::ReadFileBytes(E.path().string());
    EXPECT_NE(Notice.find("<bob@example.com>"), std::string::npos) << Notice;
    EXPECT_NE(Notice.find("Read-only file system"), std::string::npos) << Notice;
    EXPECT_EQ(Notice.find("<alice@example.com>\r\n"), std::string::npos) << Notice;
  }
}

// A waiting message is not taken again before its time, and the run ends
// with it waiting; with --wait the run waits for it (the clock of the
// waits moving on a second at each look) and delivers it once the fault is
// gone.
TEST_F(StoreFaultTest, AWaitingMessageIsTriedAgainOnlyWhenItsTimeHasCome) {
  TFaultRow Row;
  Row.Name = "due";
  Row.Fault = "mail/example.com/bob/";
  Row.Errno = "EROFS";
  Row.Recipients = "<alice@example.com>;<bob@example.com>";
  test::TServerFixture Server(Layout());
  Prepare(Server, Row, false);
  test::WriteFileBytes(Switch(Server), "");
  // alice's copy is stored: the message counts as delivered, once.
  const test::CommandResult First = Host(Server, Row, 0);
  ASSERT_EQ(First.ExitCode, 0) << First.Output;
  EXPECT_NE(First.Output.find("delivered 1"), std::string::npos) << First.Output;
  fs::remove(Switch(Server));
  // Run again at once: not yet due, nothing delivered.
  const test::CommandResult Early = Host(Server, Row, 0);
  EXPECT_EQ(Waiting(Early.Output), 1) << Early.Output;
  EXPECT_NE(Early.Output.find("delivered 0"), std::string::npos) << Early.Output;
  EXPECT_EQ(test::ScanQueuePlaces(Server.ServerDir()).count("due-0@test example.com/bob"), 0u);
  // Asked to wait, the run takes it when its minute has passed.
  const test::CommandResult Waited = Host(Server, Row, 0, "--wait");
  EXPECT_EQ(Waiting(Waited.Output), 0) << Waited.Output;
  EXPECT_NE(Waited.Output.find("delivered 0"), std::string::npos) << "counted twice:\n" << Waited.Output;
  ExpectEachCopyOnce(Server, {{"due-0@test example.com/alice", 1}, {"due-0@test example.com/bob", 1}});
}

// Killed at each point of a pass that makes bob wait, then run again with
// the fault, then without: each copy once. bob's archive copy cannot be
// written: his mailbox copy, recorded before it, is rolled back with it
// (the journal's "U" line); far's outgoing copy is recorded after that,
// then the waiting entry, then the commit.
class StoreFaultKillTest : public StoreFaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoreFaultKillTest, KilledInsideAPassThatMadeARecipientWaitEachCopyOnce) {
  TFaultRow Row;
  Row.Name = "kill";
  Row.Fault = "archive/example.com/bob/";
  Row.Errno = "ENOSPC";
  Row.Settings = "ArchiveOn=1\r\nArchiveMode=0\r\nArchivePath=archive/\r\n";
  Row.Recipients = "<alice@example.com>;<bob@example.com>;<far@remote.org>";
  Row.Count = 2;
  Row.Each = {"{id} example.com/alice", "{id} example.com/bob", "{id} outgoing:<far@remote.org>",
              "{id} archive/example.com/alice", "{id} archive/example.com/bob"};
  for (const bool Queued : {false, true}) {
    SCOPED_TRACE(std::string(GetParam()) + (Queued ? ", queued" : ", at once"));
    test::TServerFixture Server(Layout());
    Prepare(Server, Row, Queued);
    test::WriteFileBytes(Switch(Server), "");
    const test::CommandResult Killed = Host(Server, Row, 0, std::string("--kill-at ") + GetParam());
    EXPECT_TRUE(Killed.ExitCode == -9 || Killed.ExitCode == 137) << "not killed:\n" << Killed.Output;
    const test::CommandResult Recovered = Host(Server, Row, 0);
    ASSERT_EQ(Recovered.ExitCode, 0) << Recovered.Output;
    ExpectNothingDoubledOrCut(Server, Want(Row));
    fs::remove(Switch(Server));
    const test::CommandResult Later = Host(Server, Row, kHour);
    ASSERT_EQ(Later.ExitCode, 0) << Later.Output;
    ExpectEachCopyOnce(Server, Want(Row));
  }
}

INSTANTIATE_TEST_SUITE_P(Points, StoreFaultKillTest,
                         ::testing::Values("rolled-back:1", "recorded:4", "recorded:5", "commit:1", "committed:1",
                                           "published:1", "renamed:1"),
                         [](const ::testing::TestParamInfo<const char*>& Info) {
                           std::string Name = Info.param;
                           for (char& C : Name)
                             if (C == ':' || C == '-') C = '_';
                           return Name;
                         });

}  // namespace
}  // namespace qz
