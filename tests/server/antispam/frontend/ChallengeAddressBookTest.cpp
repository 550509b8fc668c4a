// The address-book release of the challenge-response, asked of the
// groupware service: the test service program (testsupport/servicedemo)
// installed, started by the service manager as a process of its own, and
// answering from its test list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ChallengeFixture.h"
#include "base/ServiceCommandUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"
#include "platform/win/Services.h"
#include "server/antispam/frontend/SpamChallengeResponse.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

namespace pf = qz::platform;

// Shows that a sender in the recipient's address book passes without a challenge, with the answer
// coming from a separate service process over its command pipe. The constructor changes the global
// IsNT and PipeTimeout, then installs, starts and waits for the service; the destructor undoes
// this in reverse. The test writes the book first, asks IsAddressBookEmail directly, then goes
// through ChallengeCheck, and at the end reads the service's log to see which questions reached
// it.
class ChallengeAddressBookTest : public test::ChallengeFixture {
 protected:
  ChallengeAddressBookTest() {
    // The command pipe is the named pipe of the service (an NT system).
    FSavedNT = IsNT;
    IsNT = true;
    PipeTimeout = 10000;
    EXPECT_EQ(Run("/INSTALL /SILENT"), 0u);
    FManager = pf::OpenSCManager("", "", pf::SC_MANAGER_ALL_ACCESS);
    FService = pf::OpenService(FManager, "TulvoCalendar", pf::SERVICE_ALL_ACCESS);
    EXPECT_NE(FService, 0);
    EXPECT_TRUE(pf::StartService(FService, {}));
    EXPECT_TRUE(WaitState(ServiceRunning));
  }
  ~ChallengeAddressBookTest() override {
    pf::SERVICE_STATUS Status;
    // This only asks the service to stop, so the wait below has to see it stopped before the
    // handles are closed and the program is uninstalled.
    pf::ControlService(FService, pf::SERVICE_CONTROL_STOP, Status);
    EXPECT_TRUE(WaitState(static_cast<int32_t>(pf::SERVICE_STOPPED)));
    pf::CloseServiceHandle(FService);
    pf::CloseServiceHandle(FManager);
    Run("/UNINSTALL /SILENT");
    PipeTimeout = PipeTimeoutDefault;
    IsNT = FSavedNT;
  }
  // Runs the service program to its end and returns its exit code. A process that cannot be
  // created gives 1, and Code starts at 1 so that an exit code that cannot be read also counts as
  // failure. The quotes keep a program path with blanks in one piece.
  static pf::DWORD Run(const std::string& Arguments) {
    pf::STARTUPINFO Start;
    pf::PROCESS_INFORMATION Info;
    if (!pf::CreateProcess(std::string("\"") + SERVICEDEMO_PROGRAM + "\" " + Arguments, false, 0, Start, Info))
      return 1;
    pf::WaitForSingleObject(Info.hProcess, pf::INFINITE);
    pf::DWORD Code = 1;
    pf::GetExitCodeProcess(Info.hProcess, Code);
    pf::CloseHandle(Info.hProcess);
    pf::CloseHandle(Info.hThread);
    return Code;
  }
  // The state the service's process publishes: a bounded poll, never a sleep.
  static bool WaitState(int32_t State) {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < Until) {
      if (IsServiceInState(4, State)) return true;
      std::this_thread::yield();
    }
    return false;
  }
  std::string ServiceLog() const { return test::ReadFileBytes(Server.Root() + "/servicedemo/TulvoCalendar.log"); }

  bool FSavedNT = false;
  pf::SC_HANDLE FManager = 0;
  pf::SC_HANDLE FService = 0;
};

TEST_F(ChallengeAddressBookTest, SenderInTheRecipientsAddressBookPassesWithoutAChallenge) {
  std::filesystem::create_directories(Server.Root() + "/servicedemo");
  // One line for each entry, owner first; the first line is split by a blank and the second by a
  // tab, so both separators are covered.
  test::WriteFileBytes(Server.Root() + "/servicedemo/addressbook.txt",
                       "carol@example.com friend@sender.org\nbob@example.com\tbobsfriend@sender.org\n");
  EXPECT_TRUE(IsAddressBookEmail("carol@example.com", "Friend@Sender.org", true));
  EXPECT_FALSE(IsAddressBookEmail("carol@example.com", "bobsfriend@sender.org", true));
  EXPECT_TRUE(IsAddressBookEmail("", "bobsfriend@sender.org", false));
  EXPECT_FALSE(IsAddressBookEmail("carol@example.com", "", true)) << "no sender, no question";

  struct Case {
    const char* Name;
    const char* Sender;
    bool AddressBook;
    uint8_t Mode;          // ServerConfig.AddressBookMode
    int32_t PerRecipient;
    bool Released;
  };
  // The first row is released, and each later row changes one input of it: the sender, the
  // setting, the mode, or the message-wide decision, which is released too.
  const Case Cases[] = {
      {"in the book", "friend@sender.org", true, 0, 1, true},
      {"in another's book", "bobsfriend@sender.org", true, 0, 1, false},
      {"release off", "friend@sender.org", false, 0, 1, false},
      {"mode 1", "friend@sender.org", true, 1, 1, false},
      {"message-wide", "friend@sender.org", true, 0, 0, true},
  };
  test::TServerConfigOverride Config;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    AntiSpamSettings().ChallengeAddressBook = C.AddressBook;
    AntiSpamSettings().ChallengePerRecipient = C.PerRecipient;
    Config->AddressBookMode = C.Mode;
    TSMTPConnection Conn = Message("From: " + std::string(C.Sender) + "\r\nSubject: hi\r\n", "carol@example.com",
                                   "<" + std::string(C.Sender) + ">");
    bool Decided = false;
    ChallengeCheck(Conn, Decided, true, nullptr, true, true);
    EXPECT_EQ(Decided, C.Released);
    int32_t Action = 0;
    GetRecipientAttribute(Conn, 0, raAction, Action);
    // A release for one recipient is recorded as action 3 on that recipient. Message-wide, the
    // recipient's action stays 0 and the bypass and reason bits of the message carry the release.
    EXPECT_EQ(Action, C.Released && C.PerRecipient > 0 ? 3 : 0);
    if (C.PerRecipient == 0) {
      EXPECT_EQ(Conn.SpamBypass, C.Released ? 0x100 : 0);
      EXPECT_EQ(Conn.SpamReasons, C.Released ? 0x200 : 0);
    }
  }
  EXPECT_TRUE(HeldCopies().empty()) << "only looked";
  const std::string Log = ServiceLog();
  // The trailing line feed pins the end of the line, so a longer sender address would not match.
  EXPECT_NE(Log.find("command 4105 IsAddressBookEmail|carol@example.com|1|friend@sender.org\n"), std::string::npos)
      << Log;
  EXPECT_NE(Log.find("command 4105 IsAddressBookEmail|carol@example.com|0|friend@sender.org\n"), std::string::npos)
      << Log;
}

}  // namespace
}  // namespace qz
