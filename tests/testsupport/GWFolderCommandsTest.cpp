// The loopback server's folder commands through its dispatcher (folders and
// the items in them added, renamed and deleted; repeated commands answered
// as done; refusals), and the per-command fault plans seen from a raw socket
// client (the connection closed before or after the command is applied, an
// "ERR" answer, an answer held back until the client gave up).
#include "testsupport/GWFolderCommands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "testsupport/GWServer.h"
#include "testsupport/GWWire.h"

namespace qz::gwserver {
namespace {

using Paths = std::vector<std::string>;

// The tests take two routes to the same commands. FolderCommands dispatches straight into its own
// store and compares the folder list and the items after each step. CommandFaults starts a real
// server for each test, plans a fault by command number, and lets Client exchange greetings, send
// commands and read frames over loopback. It then looks at the server's store through WithStore,
// since what the client was told and what was applied can differ.
class FolderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllCommands(FDispatcher);
    RegisterFolderCommands(FDispatcher);
    FStore.AddUser("a@x.org", "pw");
    FStore.AddGroup("G1", "a@x.org");
    // The group session is put in directly, so these tests need no login and no opened group.
    FStore.GroupSessions["GS"] = "G1";
  }
  // The session comes last here, unlike in the command itself, so that most calls can leave it out
  // and get "GS".
  GWAnswer Call(const std::string& name, const std::string& p2 = "", const std::string& p3 = "",
                const std::string& p1 = "GS") {
    GWContext ctx{FStore, FConn};
    return FDispatcher.Dispatch(ctx, GWCommand{name, {p1, p2, p3, ""}});
  }
  // "1" for a command that went through, "ERR" for a refusal.
  std::string Result(const std::string& name, const std::string& p2 = "", const std::string& p3 = "",
                     const std::string& p1 = "GS") {
    GWAnswer a = Call(name, p2, p3, p1);
    return a.Error ? "ERR" : a.Text();
  }
  GWGroup& Group() { return *FStore.FindGroup("G1"); }
  // Lists path and class in stored order, so a comparison also notices a folder that moved or
  // appears twice.
  Paths FolderPaths() {
    Paths p;
    for (const GWFolder& f : Group().Folders) p.push_back(f.Path + ":" + f.Class);
    return p;
  }
  void AddEvent(const std::string& id, const std::string& folder) {
    GWEvent& e = Group().Events[id];
    e.ID = id;
    // The folder is encoded because it goes into a string of pairs, where a raw separator would
    // split it.
    e.Fields = GWFields::FromPairs("EvnTitle=" + id + "&EvnClass=E&EvnFolder=" + UrlEncode(folder) + "&");
  }
  void AddContact(const std::string& id, const std::string& folder) {
    GWContact& c = Group().Contacts[id];
    c.ID = id;
    c.Fields = GWFields::FromPairs("ItmClass=C&ItmFolder=" + UrlEncode(folder) + "&");
  }

  GWDispatcher FDispatcher;
  GWStore FStore;
  GWConnectionState FConn;
};

TEST_F(FolderCommands, AddRenameAndDeleteFoldersWithTheirSubFoldersAndItems) {
  EXPECT_EQ(Result("addfolder", "Events\\Projects", "E"), "1");
  EXPECT_EQ(Result("addfolder", "Events\\Projects\\Alpha", "E"), "1");
  EXPECT_EQ(Result("addfolder", "Events\\Projects Old", "E"), "1");
  EXPECT_EQ(Result("addfolder", "Contacts\\Friends", "C"), "1");
  EXPECT_EQ(Result("addfolder", "Events\\Projects", "E"), "1");  // there already: done, not doubled
  EXPECT_EQ(FolderPaths(), (Paths{"Events\\Projects:E", "Events\\Projects\\Alpha:E", "Events\\Projects Old:E",
                                  "Contacts\\Friends:C"}));
  AddEvent("E1", "Events\\Projects");
  AddEvent("E2", "Events\\Projects\\Alpha");
  AddEvent("E3", "Events\\Projects Old");  // only its name starts alike
  AddEvent("E4", "Events");
  AddContact("C1", "Contacts\\Friends");

  // A sub-folder keeps the rest of its path: Events\Projects\Alpha becomes Events\Work\Alpha. A
  // bare prefix comparison would also catch "Events\Projects Old", so the match has to end at a
  // backslash or at the end of the path.
  EXPECT_EQ(Result("renamefolder", "Events\\Projects", "Events\\Work"), "1");
  EXPECT_EQ(FolderPaths(), (Paths{"Events\\Work:E", "Events\\Work\\Alpha:E", "Events\\Projects Old:E",
                                  "Contacts\\Friends:C"}));
  EXPECT_EQ(Group().Events.at("E1").Fields.Get("EvnFolder"), "Events\\Work");
  EXPECT_EQ(Group().Events.at("E2").Fields.Get("EvnFolder"), "Events\\Work\\Alpha");
  EXPECT_EQ(Group().Events.at("E3").Fields.Get("EvnFolder"), "Events\\Projects Old");
  EXPECT_EQ(Group().Events.at("E1").EditCounter, 2);  // other clients see the move
  EXPECT_EQ(Group().Events.at("E3").EditCounter, 1);
  // Sent again after its answer was lost: done, nothing changes.
  EXPECT_EQ(Result("renamefolder", "Events\\Projects", "Events\\Work"), "1");
  // The old path is missing and the new one exists, which counts as already done. Another step of
  // the counter would announce a change that did not happen.
  EXPECT_EQ(Group().Events.at("E1").EditCounter, 2);
  EXPECT_EQ(Result("renamefolder", "Contacts\\Friends", "Contacts\\Pals"), "1");
  EXPECT_EQ(Group().Contacts.at("C1").Fields.Get("ItmFolder"), "Contacts\\Pals");

  EXPECT_EQ(Result("deletefolder", "Events\\Work"), "1");
  EXPECT_EQ(FolderPaths(), (Paths{"Events\\Projects Old:E", "Contacts\\Pals:C"}));
  // Each count is 0 or 1, so a sum of 0 means both are gone, and the 2 below means both are still
  // there.
  EXPECT_EQ(Group().Events.count("E1") + Group().Events.count("E2"), 0u);
  EXPECT_EQ(Group().Events.count("E3") + Group().Events.count("E4"), 2u);
  EXPECT_EQ(Result("deletefolder", "Events\\Work"), "1");  // gone already: done
  EXPECT_EQ(Result("deletefolder", "Contacts\\Pals"), "1");
  EXPECT_TRUE(Group().Contacts.empty());
}

// A rename is refused when neither path exists or when both do. Only the old path missing with the
// new one present passes as a repeat, and that case is in the test above.
TEST_F(FolderCommands, RefusesWhatCannotBeDone) {
  EXPECT_EQ(Result("addfolder", "Events\\A", "E"), "1");
  EXPECT_EQ(Result("addfolder", "Events\\B", "E"), "1");
  const struct {
    const char* Name;
    std::string Cmd, P1, P2, P3, Expected;
  } cases[] = {
      {"no group session", "addfolder", "nope", "Events\\X", "E", "ERR"},
      {"no group session", "renamefolder", "nope", "Events\\A", "Events\\X", "ERR"},
      {"no group session", "deletefolder", "nope", "Events\\A", "", "ERR"},
      {"no path", "addfolder", "GS", "", "E", "ERR"},
      {"unknown class", "addfolder", "GS", "Events\\X", "Q", "ERR"},
      {"a default folder is always there", "addfolder", "GS", "Events", "E", "1"},
      {"neither old nor new there", "renamefolder", "GS", "Events\\X", "Events\\Y", "ERR"},
      {"new one taken", "renamefolder", "GS", "Events\\A", "Events\\B", "ERR"},
      {"no new path", "renamefolder", "GS", "Events\\A", "", "ERR"},
      {"a default folder stays", "renamefolder", "GS", "Events", "Events2", "ERR"},
      {"a default folder stays", "deletefolder", "GS", "Contacts", "", "ERR"},
      {"no path", "deletefolder", "GS", "", "", "ERR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ": " + c.Cmd);
    // The row holds the parameters in the command's order, so P1, the session, moves to the end
    // for Result.
    EXPECT_EQ(Result(c.Cmd, c.P2, c.P3, c.P1), c.Expected);
  }
  // Only the two folders added at the start are listed. Adding the default folder "Events" was
  // answered "1" yet left no entry.
  EXPECT_EQ(FolderPaths(), (Paths{"Events\\A:E", "Events\\B:E"}));
}

// ---- the per-command fault plans ----------------------------------------------------------------
// A blocking client speaking raw BEEP frames.
class Client {
 public:
  // A failed connect is only remembered here, since a constructor can't return it; Greet then
  // answers False.
  explicit Client(uint16_t port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};  // a bound for a broken test only
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(FFd); }
  // A copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the server's greeting before sending its own. It has to come before the first command,
  // or Read would hand out the greeting as that command's answer.
  bool Greet() {
    Frame greeting;
    return FConnected && Read(greeting) && Send("RPY", "application/beep+xml", "<greeting />");
  }
  bool SendCommand(const std::string& cmd, const std::array<std::string, 4>& p) {
    return Send("MSG", "application/norvane-calendar", BuildCommand(cmd, p));
  }
  // The next frame; False when the connection ended first.
  bool Read(Frame& f) {
    std::string error;
    char buf[4096];
    while (true) {
      // Asks the reader before the socket, because one recv can bring several frames, and waiting
      // for more bytes would then block on data already here.
      auto st = FReader.Next(f, error);
      if (st == FrameReader::Status::Ready) return true;
      if (st == FrameReader::Status::Error) return false;
      ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      // Covers an orderly end, an error and the ten-second limit alike, so False does not by
      // itself prove that the server closed.
      if (n <= 0) return false;
      FReader.Feed(buf, size_t(n));
    }
  }
  // Whether anything (data or the end) arrives within ms.
  bool Arrives(int ms) {
    // This looks at the socket only. Bytes already fed to FReader don't count, so earlier answers
    // must be read first.
    pollfd p{FFd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Closes the sending side only: the server sees the end of the input, while an answer can still
  // be read.
  void GiveUp() { ::shutdown(FFd, SHUT_WR); }

 private:
  bool Send(const std::string& type, const std::string& ct, const std::string& body) {
    const std::string payload = MimePayload(ct, body);
    const std::string f = BuildFrame(type, 0, 0, '.', FSeq, payload);
    // The sequence number counts payload bytes without the frame's header and trailer. After a
    // first payload of 50 bytes the next frame starts at 50.
    FSeq += int64_t(payload.size());
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the whole test program. A partial send counts as failed.
    return ::send(FFd, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
  }

  int FFd = -1;
  bool FConnected = false;
  int64_t FSeq = 0;
  FrameReader FReader;
};

class CommandFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    FServer = std::make_unique<GWServer>();
    // The store is filled before Start, so the first client already finds the group and its
    // session.
    FServer->WithStore([](GWStore& s) {
      s.AddUser("a@x.org", "pw");
      s.AddGroup("G1", "a@x.org");
      s.GroupSessions["GS"] = "G1";
      return 0;
    });
    ASSERT_TRUE(FServer->Start());
  }
  void Plan(int number, GWCommandFault fault) {
    GWFaults f;
    f.FaultCommand = number;
    f.CommandFault = fault;
    FServer->SetFaults(f);
  }
  bool HasFolder(const std::string& path) {
    return FServer->WithStore([&](GWStore& s) {
      for (const GWFolder& f : s.FindGroup("G1")->Folders)
        if (f.Path == path) return true;
      return false;
    });
  }
  std::unique_ptr<GWServer> FServer;
};

TEST_F(CommandFaults, CommandNIsDroppedRefusedOrAnsweredLate) {
  const struct {
    GWCommandFault Fault;
    bool Applied;
    const char* Answer;  // the frame type of the answer; "" when none comes
    bool StaysOpen;
  } cases[] = {
      {GWCommandFault::CloseBefore, false, "", false},
      {GWCommandFault::CloseAfter, true, "", false},
      {GWCommandFault::Err, false, "ERR", true},
  };
  // Numbers the rows and gives each its own folder, F1 to F3, so that a folder added by one row
  // can't pass for the result of another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++n);
    Client client(FServer->Port());
    ASSERT_TRUE(client.Greet());
    Plan(2, c.Fault);  // the second command from now on
    const std::string path = "Events\\F" + std::to_string(n);
    Frame f;
    ASSERT_TRUE(client.SendCommand("noop", {}));
    ASSERT_TRUE(client.Read(f));
    EXPECT_EQ(f.Type, "RPY");
    ASSERT_TRUE(client.SendCommand("addfolder", {"GS", path, "E", ""}));
    // The store is looked at only after Read has returned. With CloseAfter, the end of the
    // connection is the sign that the command has been applied.
    const bool answered = client.Read(f);
    // After a failed Read, f may still hold the "RPY" of the noop, so its type counts only if an
    // answer came.
    EXPECT_EQ(answered ? f.Type : "", c.Answer);
    EXPECT_EQ(HasFolder(path), c.Applied);
    // The plan hits one command only.
    if (c.StaysOpen) {
      ASSERT_TRUE(client.SendCommand("addfolder", {"GS", path, "E", ""}));
      ASSERT_TRUE(client.Read(f));
      EXPECT_EQ(f.Type, "RPY");
      EXPECT_TRUE(HasFolder(path));
    }
  }
}

TEST_F(CommandFaults, ALateAnswerComesOnlyAfterTheClientGaveUpAndCountingSpansConnections) {
  // The noop of the first connection is command 1, the noop of the second is 2 and addfolder is 3.
  // If counting began anew with each connection, the fault would never strike here.
  Plan(3, GWCommandFault::AnswerLate);
  Frame f;
  {
    Client first(FServer->Port());
    ASSERT_TRUE(first.Greet());
    ASSERT_TRUE(first.SendCommand("noop", {}));
    ASSERT_TRUE(first.Read(f));
  }
  Client client(FServer->Port());
  ASSERT_TRUE(client.Greet());
  ASSERT_TRUE(client.SendCommand("noop", {}));
  ASSERT_TRUE(client.Read(f));
  ASSERT_TRUE(client.SendCommand("addfolder", {"GS", "Events\\Late", "E", ""}));  // the third command
  // The two clients have sent five frames by now: two greetings and three commands. Waiting for
  // them makes sure the silence checked next is not just a command still on its way.
  ASSERT_TRUE(FServer->WaitReceived(5));
  EXPECT_FALSE(client.Arrives(50)) << "no answer while the client waits";
  client.GiveUp();
  ASSERT_TRUE(client.Read(f));
  EXPECT_EQ(f.Type, "RPY");
  EXPECT_EQ(f.Payload.substr(f.Payload.size() - 3), "1\r\n");
  EXPECT_TRUE(HasFolder("Events\\Late"));
  EXPECT_FALSE(client.Read(f)) << "then the connection ends";
}

}  // namespace
}  // namespace qz::gwserver
