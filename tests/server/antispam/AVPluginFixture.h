// The server folder of the engine plug-in tests: the engine stand-ins
// installed below AppFolder under the names the plug-ins load, their control
// and call files, a signature database of the test's own (a `sigtool --md5`
// .hdb of eicar.com and an .ndb of its body after a line end) and the
// anti-virus test file written at run time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/antispam/AVPluginUnit.h"
#include "server/antispam/AV_AVG.h"
#include "support/NetPeers.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz::test {

// The anti-virus test file's 68 bytes, put together at run time.
inline std::string EicarText() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD") + "-ANTIVIRUS-TEST-FILE!$H+H*";
}

// An engine stand-in: its build file, where it is installed and its stem.
struct TEngineStandIn {
  const char* Library;  // below build/testsupport
  const char* Installed;  // below AppFolder
};
inline const TEngineStandIn AvastStandIn{"libavaststandin.so", "avast/aswengin.dll"};
inline const TEngineStandIn SymantecStandIn{"libsymcsapistandin.so", "symcsapi/symcsapi.dll"};
inline const TEngineStandIn DKAVStandIn{"libdkavstandin.so", "DKAV.dll"};

class AVPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<TServerFixture>();
    SigDir = Server->ServerDir() + "sigs";
    std::filesystem::create_directories(SigDir);
    const std::string Sample = Server->TempFile("eicar.com", EicarText());
    const CommandResult Md5 = RunCommand("cd " + ShellQuote(Server->TempDir()) + " && sigtool --md5 eicar.com");
    ASSERT_EQ(Md5.ExitCode, 0);
    WriteFileBytes(SigDir + "/eicar.hdb", Md5.Output);
    WriteFileBytes(SigDir + "/body.ndb", "Eicar-Body:0:*:0a" + Hex(EicarText().substr(0, 40)) + "\n");
    EicarFile = Sample;
  }
  void TearDown() override {
    UnloadAVEngines();
    AVGHost = "localhost";
    AVGPort = 55555;
    AVGParameters.clear();
    AVGReadTimeout = 30000;
    AVGExchangeTimeout = 120000;
    Server.reset();
  }

  std::string App(const std::string& Relative) const { return Server->AppDir() + Relative; }
  static std::string Stem(const TEngineStandIn& E) {
    const std::string P = E.Installed;
    return P.substr(0, P.rfind('.'));
  }
  void Install(const TEngineStandIn& E) {
    std::filesystem::create_directories(std::filesystem::path(App(E.Installed)).parent_path());
    std::filesystem::copy_file(BuildFile(std::string("testsupport/") + E.Library), App(E.Installed));
    if (&E == &DKAVStandIn) WriteFileBytes(App("DKAV.dat"), SigDir + "\n");
  }
  void Control(const TEngineStandIn& E, const std::string& Lines) { WriteFileBytes(App(Stem(E) + ".ctl"), Lines); }
  std::vector<std::string> Calls(const TEngineStandIn& E) const {
    return NonEmptyLines(ReadFileBytes(App(Stem(E) + ".calls")));
  }
  void ClearCalls(const TEngineStandIn& E) { std::filesystem::remove(App(Stem(E) + ".calls")); }
  // The error log's lines so far.
  std::vector<std::string> ErrorLog() const { return Server->LogLines(12, platform::Date()); }
  bool ErrorLogHas(const std::string& Needle) const {
    for (const std::string& L : ErrorLog())
      if (L.find(Needle) != std::string::npos) return true;
    return false;
  }
  // A file of Bytes below temp/.
  std::string Sample(const std::string& Name, const std::string& Bytes) { return Server->TempFile(Name, Bytes); }
  // The AVG daemon stand-in with Args; the plug-in is pointed at it.
  std::unique_ptr<PeerProcess> StartDaemon(std::vector<std::string> Args) {
    std::vector<std::string> Argv = {Python3(), DataPath("server/antispam/avg_daemon.py"), "--db", SigDir};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    auto Daemon = std::make_unique<PeerProcess>(Argv);
    bool Ok = false;
    const std::string Port = Daemon->ReadLine(&Ok);
    EXPECT_TRUE(Ok) << "the daemon did not start: " << Daemon->Seen();
    AVGHost = "127.0.0.1";
    AVGPort = static_cast<uint16_t>(std::atoi(Port.c_str()));
    return Daemon;
  }

  std::unique_ptr<TServerFixture> Server;
  std::string SigDir;
  std::string EicarFile;
};

}  // namespace qz::test
