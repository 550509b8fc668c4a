/*
 * Runs the engine plug-ins together and one by one against test libraries installed in a temporary
 * program folder. A test writes a control file to steer a library, scans through
 * ScanFileWithEngine, then checks the verdict, the library's record of calls and the error log.
 * Switches in ServerConfig decide which engines count, and loaded engines stay loaded until
 * UnloadAVEngines, so tests that change switches between cases unload first. A hit outranks a
 * failure, and a failure outranks a clean answer.
 */
#include "server/antispam/AVPluginUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "AVPluginFixture.h"
#include "base/ServerRuntimeUnit.h"

// libclamav, under the DKAV stand-in, keeps blocks of its own start-up and
// database load that the leak checker cannot reach; only its frames are let
// pass.
extern "C" const char* __lsan_default_suppressions() { return "leak:libclamav.so\n"; }

namespace qz::test {
namespace {

// The needle may be any part of a line, so callers can leave out arguments they do not care about.
bool Has(const std::vector<std::string>& Lines, const std::string& Needle) {
  return std::any_of(Lines.begin(), Lines.end(),
                     [&](const std::string& L) { return L.find(Needle) != std::string::npos; });
}

struct TScan {
  bool Infected = false;
  std::string Name;
  int32_t Findings = 0;
};
// Loading first is not required: a scan loads the switched-on engines itself when none are loaded,
// and many tests below rely on that.
TScan Scan(const std::string& File) {
  TScan S;
  S.Infected = ScanFileWithEngine(File, S.Name, S.Findings);
  return S;
}

TEST_F(AVPluginTest, AllEnginesOnAnAvastHitGoesNoFurther) {
  // Each library is copied under its installed name, and for DKAV a DKAV.dat naming the signature
  // folder is written as well.
  for (const TEngineStandIn* E : {&AvastStandIn, &SymantecStandIn, &DKAVStandIn}) Install(*E);
  auto Daemon = StartDaemon({});
  ServerConfig.AVAvastEnabled = ServerConfig.AVSymantecEnabled = ServerConfig.AVAVGEnabled =
      ServerConfig.AVDKAVEnabled = 1;
  ASSERT_TRUE(LoadAVEngines());
  const TScan S = Scan(EicarFile);
  EXPECT_TRUE(S.Infected);
  EXPECT_EQ(S.Name, "EICAR-Test-File (not a virus)");
  EXPECT_EQ(S.Findings, avfInfected);
  const std::vector<std::string> Avast = Calls(AvastStandIn);
  // Stops here if the record is too short, because the next lines index into it.
  ASSERT_GE(Avast.size(), 3u);
  EXPECT_EQ(Avast[0], "avworkInitialize 0 -1 33021 8519680 32 set set nil");
  EXPECT_EQ(Avast[1], "avfilesScanReal " + EicarFile + " 0");
  EXPECT_EQ(Avast[2], "avscanGetVirusDetails 7");
  // The first engine's hit ends the scan. Only the scan calls must be absent, since the other
  // libraries were loaded and may have recorded start-up calls.
  EXPECT_FALSE(Has(Calls(SymantecStandIn), "ScanClientScanFile"));
  EXPECT_FALSE(Has(Calls(DKAVStandIn), "DKAV_ScanFile"));
  EXPECT_EQ(Daemon->Seen().find("got SCAN"), std::string::npos);

  // A clean file is asked of every engine in turn.
  const std::string Clean = Sample("clean.txt", "nothing here\n");
  const TScan C = Scan(Clean);
  EXPECT_FALSE(C.Infected);
  EXPECT_EQ(C.Findings, 0);
  EXPECT_TRUE(Has(Calls(SymantecStandIn), "ScanClientScanFile set " + Clean));
  EXPECT_TRUE(Has(Calls(DKAVStandIn), "DKAV_ScanFile " + Clean));
  // The daemon is a separate process, so its output is waited for, unlike the call files, which
  // are complete when the scan returns.
  Daemon->WaitFor("got SCAN \"" + Clean + "\"");
}

TEST_F(AVPluginTest, EachEngineAloneFindsTheTestFile) {
  struct Case {
    const char* Engine;
    // A pointer to the config byte lets one loop body switch on a different engine for each row.
    uint8_t TServerConfig::*Switch;
    std::string File;
    std::string Name;
  };
  Install(AvastStandIn);
  Install(SymantecStandIn);
  Install(DKAVStandIn);
  auto Daemon = StartDaemon({});
  // The hash signature fits only the whole 68-byte file. Inside a mail the body signature has to
  // match instead: a line feed followed by the first 40 bytes of the text, at any offset.
  const std::string InMail = Sample("mail.txt", "Subject: x\r\n\r\n" + EicarText() + "\r\n");
  const Case Cases[] = {
      {"avast", &TServerConfig::AVAvastEnabled, EicarFile, "EICAR-Test-File (not a virus)"},
      {"Symantec", &TServerConfig::AVSymantecEnabled, EicarFile, "EICAR Test String"},
      // Names as libclamav gives them for the test's own database.
      {"DKAV", &TServerConfig::AVDKAVEnabled, EicarFile, "eicar.com.UNOFFICIAL"},
      {"DKAV", &TServerConfig::AVDKAVEnabled, InMail, "Eicar-Body.UNOFFICIAL"},
      {"AVG", &TServerConfig::AVAVGEnabled, EicarFile, "eicar.com.UNOFFICIAL"},
      {"AVG", &TServerConfig::AVAVGEnabled, InMail, "Eicar-Body.UNOFFICIAL"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::string(C.Engine) + " " + C.File);
    // Engines of the previous case would otherwise remain loaded after their switch is turned off.
    UnloadAVEngines();
    ServerConfig.AVAvastEnabled = ServerConfig.AVSymantecEnabled = ServerConfig.AVAVGEnabled =
        ServerConfig.AVDKAVEnabled = 0;
    ServerConfig.*C.Switch = 1;
    const TScan S = Scan(C.File);
    EXPECT_TRUE(S.Infected);
    EXPECT_EQ(S.Name, C.Name);
    EXPECT_EQ(S.Findings, avfInfected);
  }
}

TEST_F(AVPluginTest, SymantecCallsAndServerAddress) {
  Install(SymantecStandIn);
  ServerConfig.AVSymantecEnabled = 1;
  ASSERT_TRUE(LoadAVEngines());
  TScan S = Scan(EicarFile);
  EXPECT_TRUE(S.Infected);
  EXPECT_EQ(Calls(SymantecStandIn), (std::vector<std::string>{
                                        "ScanClientStartUp server:127.0.0.1:1344",
                                        "ScanClientScanFile set " + EicarFile + " " + EicarFile + " 0 ScanOnly:1",
                                        "ScanResultGetNumProblems",
                                        "ScanResultGetProblem 0 1 512",
                                        "ScanResultsFree",
                                        "ScanClientShutDown",
                                    }));
  // A problem the library cannot describe.
  Control(SymantecStandIn, "problem 5\n");
  // The library follows the new control line without being reloaded.
  S = Scan(EicarFile);
  EXPECT_TRUE(S.Infected);
  EXPECT_EQ(S.Name, "Unknown Virus");
  // symcsapi.dat in the program folder names the server.
  UnloadAVEngines();
  // Emptied so that the first recorded call below belongs to the new load.
  ClearCalls(SymantecStandIn);
  // The address is picked up by the load that follows; the leading blanks and the line end must
  // not reach ScanClientStartUp.
  WriteFileBytes(App("symcsapi/symcsapi.dat"), "  server:10.1.2.3:1344\r\n");
  ASSERT_TRUE(LoadAVEngines());
  Scan(EicarFile);
  EXPECT_EQ(Calls(SymantecStandIn).at(0), "ScanClientStartUp server:10.1.2.3:1344");
}

TEST_F(AVPluginTest, AvastNameIsCutToThirtyAndKeepsTheFirstHandle) {
  Install(AvastStandIn);
  ServerConfig.AVAvastEnabled = 1;
  // One blank separates the keyword, and the other two belong to the name. The cut at 30 bytes
  // counts them, so trimming leaves 28 characters.
  Control(AvastStandIn, "name   Win32.Very-Long-Virus-Name-Beyond-Thirty-Six\n");
  TScan S = Scan(EicarFile);
  EXPECT_EQ(S.Name, "Win32.Very-Long-Virus-Name-B");  // 30 bytes, then trimmed
  // A name that is empty after trimming is replaced by the general one.
  Control(AvastStandIn, "name \n");
  S = Scan(EicarFile);
  EXPECT_EQ(S.Name, "Unknown Virus");
  // The first scan kept its handle; the second closed its own; unloading
  // closes the kept one and cleans up.
  std::vector<std::string> C = Calls(AvastStandIn);
  // Two scans have run but only one handle is closed so far, because the first is kept for later
  // use.
  EXPECT_EQ(std::count(C.begin(), C.end(), "avworkClose"), 1);
  UnloadAVEngines();
  C = Calls(AvastStandIn);
  EXPECT_EQ(std::count(C.begin(), C.end(), "avworkClose"), 2);
  // Cleanup has to be the very last call, after the kept handle is closed.
  EXPECT_EQ(C.back(), "avworkCleanup");
}

TEST_F(AVPluginTest, AvastPassesOverLargeFlaggedFiles) {
  Install(AvastStandIn);
  ServerConfig.AVAvastEnabled = 1;
  const std::string Big = Sample("big.bin", EicarText());
  // One byte above 16 MiB (16777216). The test text is still at the start, so the size alone
  // decides that the file is passed over.
  std::filesystem::resize_file(Big, 16777217);  // sparse
  EXPECT_FALSE(Scan(Big).Infected);
  // Exactly 16 MiB is still within the limit, and the same content now counts as infected.
  std::filesystem::resize_file(Big, 16777216);
  EXPECT_TRUE(Scan(Big).Infected);
}

TEST_F(AVPluginTest, PasswordProtectedArchives) {
  Install(AvastStandIn);
  Install(DKAVStandIn);
  const std::string Zip = Server->TempDir() + "locked.zip";
  // The archive is really encrypted, because DKAV has to recognise it by its content, while the
  // avast library is told through its control file.
  ASSERT_EQ(RunCommand("cd " + ShellQuote(Server->TempDir()) + " && zip -q -P secret locked.zip eicar.com").ExitCode, 0);
  struct Case {
    const char* Engine;
    uint8_t TServerConfig::*Switch;
    const char* Control;
  };
  const Case Cases[] = {
      {"avast", &TServerConfig::AVAvastEnabled, "password\n"},
      // libclamav's encrypted-archive heuristic.
      {"DKAV", &TServerConfig::AVDKAVEnabled, ""},
  };
  for (const Case& C : Cases) {
    // Each engine runs with the setting off and on, which decides whether a locked archive is only
    // noted or treated as a virus.
    for (uint8_t IsVirus : {0, 1}) {
      SCOPED_TRACE(std::string(C.Engine) + " PasswordProtectedIsVirus " + std::to_string(IsVirus));
      UnloadAVEngines();
      ServerConfig.AVAvastEnabled = ServerConfig.AVDKAVEnabled = 0;
      ServerConfig.*C.Switch = 1;
      ServerConfig.PasswordProtectedIsVirus = IsVirus;
      // Written for both rows; in the DKAV row it merely clears the line left by the avast row,
      // whose engine is off by then.
      Control(AvastStandIn, C.Control);
      const TScan S = Scan(Zip);
      EXPECT_EQ(S.Infected, IsVirus == 1);
      EXPECT_EQ(S.Name, IsVirus ? "Password Protected" : "");
      // The password flag is set either way; the setting only adds avfInfected to it.
      EXPECT_EQ(S.Findings, IsVirus ? avfInfected | avfPasswordProtected : avfPasswordProtected);
    }
  }
}

TEST_F(AVPluginTest, DKAVStatusCodes) {
  Install(DKAVStandIn);
  ServerConfig.AVDKAVEnabled = 1;
  const std::string Clean = Sample("clean.txt", "clean\n");
  struct Case {
    const char* Control;
    bool Infected;
    const char* Name;
    int32_t Findings;
  };
  // Status 3 is a hit, 2 a clean file and 4 a locked one. The last is no infection here because
  // PasswordProtectedIsVirus has not been switched on.
  const Case Cases[] = {
      {"status 3\n", true, "Forced", avfInfected},
      {"status 2\n", false, "", 0},
      {"status 4\n", false, "", avfPasswordProtected},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Control);
    Control(DKAVStandIn, C.Control);
    // The file is harmless, so the differing results come from the forced status alone.
    const TScan S = Scan(Clean);
    EXPECT_EQ(S.Infected, C.Infected);
    EXPECT_EQ(S.Name, C.Name);
    EXPECT_EQ(S.Findings, C.Findings);
  }
}

// Every way an engine can fail to scan: never clean, never infected.
TEST_F(AVPluginTest, EngineFailuresAreScanFailures) {
  Install(AvastStandIn);
  Install(SymantecStandIn);
  Install(DKAVStandIn);
  const std::string Clean = Sample("clean.txt", "clean\n");
  // Five folder names of 200 characters each stay below the usual limit of 255 for one name, while
  // the path as a whole passes 1024.
  const std::string LongPath = Server->TempDir() + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" +
                               std::string(200, 'f') + "/" + std::string(200, 'g') + "/" + std::string(200, 'h') +
                               "/x.txt";
  std::filesystem::create_directories(std::filesystem::path(LongPath).parent_path());
  WriteFileBytes(LongPath, "clean\n");
  // The length also depends on the temporary folder, so it is checked before the too-long case
  // relies on it.
  ASSERT_GT(LongPath.size(), 1024u);
  struct Case {
    const char* Why;
    uint8_t TServerConfig::*Switch;
    // Names the library whose control file gets the row's line; Switch turns on the matching
    // engine.
    const TEngineStandIn* Engine;
    const char* Control;
    std::string File;
    const char* Logged;
  };
  // Several rows scan the infected file on purpose: an error from the engine must not be reported
  // as a hit even when there is something to find.
  const Case Cases[] = {
      {"avast init", &TServerConfig::AVAvastEnabled, &AvastStandIn, "init 3\n", Clean, "avworkInitialize returned 3"},
      {"avast scan", &TServerConfig::AVAvastEnabled, &AvastStandIn, "scan -2\n", EicarFile, "avfilesScanReal returned -2"},
      {"avast throws", &TServerConfig::AVAvastEnabled, &AvastStandIn, "throw\n", Clean, "exception"},
      {"Symantec start-up", &TServerConfig::AVSymantecEnabled, &SymantecStandIn, "startup 1\n", EicarFile,
       "ScanClientStartUp returned 1"},
      {"Symantec return", &TServerConfig::AVSymantecEnabled, &SymantecStandIn, "clean 7\n", Clean,
       "ScanClientScanFile returned 7"},
      {"Symantec no result", &TServerConfig::AVSymantecEnabled, &SymantecStandIn, "noresult\n", EicarFile,
       "without a result"},
      {"DKAV False", &TServerConfig::AVDKAVEnabled, &DKAVStandIn, "fail\n", EicarFile, "DKAV_ScanFile failed"},
      {"DKAV long path", &TServerConfig::AVDKAVEnabled, &DKAVStandIn, "", LongPath, "too long"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    UnloadAVEngines();
    ServerConfig.AVAvastEnabled = ServerConfig.AVSymantecEnabled = ServerConfig.AVDKAVEnabled = 0;
    ServerConfig.*C.Switch = 1;
    // Control files outlast a case, so all three are emptied before the one under test is written.
    for (const TEngineStandIn* E : {&AvastStandIn, &SymantecStandIn, &DKAVStandIn}) Control(*E, "");
    Control(*C.Engine, C.Control);
    const TScan S = Scan(C.File);
    EXPECT_FALSE(S.Infected);
    // Compared for equality, so no other finding may be mixed in with the failure.
    EXPECT_EQ(S.Findings, avfScanFailed);
    EXPECT_TRUE(ErrorLogHas(C.Logged));
  }
  // The long path never reached the library.
  EXPECT_FALSE(Has(Calls(DKAVStandIn), "DKAV_ScanFile " + LongPath));
}

TEST_F(AVPluginTest, AVirusFoundElsewhereWinsOverAFailure) {
  Install(AvastStandIn);
  Install(DKAVStandIn);
  ServerConfig.AVAvastEnabled = ServerConfig.AVDKAVEnabled = 1;
  // The first engine fails at initialisation, and the scan has to go on to DKAV instead of giving
  // up.
  Control(AvastStandIn, "init 1\n");
  const TScan S = Scan(EicarFile);
  EXPECT_TRUE(S.Infected);
  EXPECT_EQ(S.Name, "eicar.com.UNOFFICIAL");
  // Once a virus is found, the earlier failure is dropped from the findings.
  EXPECT_EQ(S.Findings, avfInfected);
}

TEST_F(AVPluginTest, AFailedLoadIsLoggedAndTheNextEngineLoads) {
  // avast is switched on but not installed; DKAV has no database.
  Install(SymantecStandIn);
  Install(DKAVStandIn);
  // Install wrote this file with the signature folder in it; without it DKAV_Init has no database
  // to open.
  std::filesystem::remove(App("DKAV.dat"));
  ServerConfig.AVAvastEnabled = ServerConfig.AVSymantecEnabled = ServerConfig.AVDKAVEnabled = 1;
  // One engine that loads, here Symantec, is enough for true.
  ASSERT_TRUE(LoadAVEngines());
  EXPECT_TRUE(ErrorLogHas("LoadLibrary('" + App("avast/aswengin.dll") + "')"));
  EXPECT_TRUE(ErrorLogHas("DKAV_Init failed"));
  // Symantec scans; the engines that did not load make the clean answer a failure.
  const TScan Clean = Scan(Sample("clean.txt", "clean\n"));
  EXPECT_FALSE(Clean.Infected);
  // Symantec finds nothing, but the two missing engines might have, so the file may not pass as
  // clean.
  EXPECT_EQ(Clean.Findings, avfScanFailed);
  EXPECT_TRUE(ErrorLogHas("Antivirus - avast: switched on but not loaded"));
  const TScan Hit = Scan(EicarFile);
  EXPECT_TRUE(Hit.Infected);
  // A hit needs no second opinion, so the engines that are missing add no failure flag.
  EXPECT_EQ(Hit.Findings, avfInfected);
}

TEST_F(AVPluginTest, NoProgramFolderLoadsNothing) {
  Install(SymantecStandIn);
  ServerConfig.AVSymantecEnabled = 1;
  // Puts AppFolder back when the test ends, also when a check fails on the way.
  RestoreOnExit<TShortString> Keep(AppFolder);
  AppFolder.clear();
  EXPECT_FALSE(LoadAVEngines());
  EXPECT_TRUE(ErrorLogHas("LoadLibrary('symcsapi/symcsapi.dll (no program folder)')"));
  // The library does lie in its proper place, so the empty record shows that it was not loaded
  // from there by another route.
  EXPECT_TRUE(Calls(SymantecStandIn).empty());
  const TScan S = Scan(EicarFile);
  EXPECT_FALSE(S.Infected);
  // Switched on but not loaded counts as a failure, in contrast to the next test, where nothing is
  // switched on.
  EXPECT_EQ(S.Findings, avfScanFailed);
}

TEST_F(AVPluginTest, NothingSwitchedOnScansNothing) {
  Install(AvastStandIn);
  EXPECT_FALSE(LoadAVEngines());
  const TScan S = Scan(EicarFile);
  EXPECT_FALSE(S.Infected);
  // With no engine switched on there is nothing that could fail, so the findings stay 0.
  EXPECT_EQ(S.Findings, 0);
  ServerConfig.AVAvastEnabled = 1;
  // An empty file name is turned away before any engine is called.
  EXPECT_FALSE(Scan("").Infected);
  EXPECT_TRUE(Calls(AvastStandIn).empty());
}

TEST_F(AVPluginTest, AvastRepair) {
  Install(AvastStandIn);
  ServerConfig.AVAvastEnabled = 1;
  ASSERT_TRUE(LoadAVEngines());
  const std::string File = Sample("repair.txt", "head\n" + EicarText() + "\n");
  // A virus is found but the library reports no repair, and that alone makes the result false.
  EXPECT_FALSE(RepairFileWithEngine(File));  // the engine cannot repair it
  EXPECT_TRUE(Has(Calls(AvastStandIn), "avscanRepair " + File + " 7 1"));
  Control(AvastStandIn, "repair\n");
  EXPECT_TRUE(RepairFileWithEngine(File));
  // The file itself has to be changed, not just reported as repaired.
  EXPECT_EQ(ReadFileBytes(File).find("EICAR-STANDARD"), std::string::npos);
  // A file without a virus also gives false, so false does not mean that an infection remains.
  EXPECT_FALSE(RepairFileWithEngine(File));  // nothing left to repair
}

TEST_F(AVPluginTest, EngineInformation) {
  Install(AvastStandIn);
  TAVEngineInfo Info;
  // A leftover value, to show that Count is reset even when the call returns false.
  Info.Count = 9;
  EXPECT_FALSE(GetAVEngineInfo(Info));  // no engine switched on
  EXPECT_EQ(Info.Count, 0);
  UnloadAVEngines();
  ServerConfig.AVAvastEnabled = 1;
  // The version number is split into its high and low byte: 4626 is 18 * 256 + 18. The date is
  // read as day, month, year and written in the short date format.
  Control(AvastStandIn, "vps 4626 123456 01.03.2024\n");  // 0x1212
  ASSERT_TRUE(GetAVEngineInfo(Info));
  EXPECT_EQ(Info.Version, "18-18");
  EXPECT_EQ(Info.Count, 123456);
  EXPECT_EQ(Info.Date, platform::FormatDateTime("ddddd", platform::EncodeDate(2024, 3, 1)));
  // 258 is 1 * 256 + 2, which shows that the high byte comes first. Text that is no date is passed
  // on unchanged.
  Control(AvastStandIn, "vps 258 1 soon\n");
  ASSERT_TRUE(GetAVEngineInfo(Info));
  EXPECT_EQ(Info.Version, "1-2");
  EXPECT_EQ(Info.Date, "soon");

  // With the daemon on too, its greeting's fields and result win.
  UnloadAVEngines();
  ServerConfig.AVAVGEnabled = 1;
  auto Daemon = StartDaemon({});
  ASSERT_TRUE(GetAVEngineInfo(Info));
  // Version and date now come from the daemon's greeting, which replaces what avast gave before
  // it.
  EXPECT_EQ(Info.Version, "270.14/2345");
  EXPECT_EQ(Info.Date, platform::FormatDateTime("ddddd", platform::EncodeDate(2024, 3, 1)));
  EXPECT_EQ(Info.Count, 1);
  Daemon.reset();
  AVGPort = FreeLoopbackPort();
  // avast is still switched on and would answer, but the daemon is asked after it and its failure
  // decides the result.
  EXPECT_FALSE(GetAVEngineInfo(Info));
}

TEST_F(AVPluginTest, ThreadsScanSideBySide) {
  Install(AvastStandIn);
  Install(DKAVStandIn);
  ServerConfig.AVAvastEnabled = ServerConfig.AVDKAVEnabled = 1;
  const std::string Clean = Sample("clean.txt", "clean\n");
  // Threads only count mismatches, and the one check is made on the main thread after they have
  // ended.
  std::atomic<int> Wrong{0};
  std::vector<std::thread> Threads;
  // Eight threads make ten scans each. Nothing has been loaded beforehand, so the first scans also
  // meet while the engines load.
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < 10; ++I) {
        // Neighbouring threads start with different files and each alternates, so hits and clean
        // scans overlap and a result handed to the wrong thread would be counted.
        const bool Infected = (T + I) % 2 == 0;
        std::string Name;
        int32_t Findings = 0;
        if (ScanFileWithEngine(Infected ? EicarFile : Clean, Name, Findings) != Infected ||
            Findings != (Infected ? avfInfected : 0))
          ++Wrong;
      }
    });
  // All threads must end before Wrong is read, and before TearDown unloads the engines that they
  // use.
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Wrong.load(), 0);
}

}  // namespace
}  // namespace qz::test
