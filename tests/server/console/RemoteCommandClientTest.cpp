// The remote command client against the control-service peer of
// tests/support/control_service_peer.py (Blowfish keyed with the SHA-1
// digest of a key text, zlib, the records read there with struct): file get
// and put, fixed-size calls, answers in pieces, refused frames, silence,
// abort, hang-up, a garbled answer, paths too long to send, the temporary
// file's rules. Every case runs with compression off and on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/CalendarCore.h"
#include "base/ServerConfigUnit.h"
#include "base/SystemUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "platform/forms/Messages.h"
#include "platform/rtl/DateUtils.h"
#include "server/console/RemoteCommandUnit.h"
#include "support/ControlServicePeer.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

const char* const kKey = "console secret";
constexpr int32_t kStatusMissing = 2;  // the peer's status for a file it lacks

std::string Int32LE(int32_t V) {
  std::string S(4, '\0');
  for (int i = 0; i < 4; ++i) S[i] = static_cast<char>((static_cast<uint32_t>(V) >> (8 * i)) & 0xFF);
  return S;
}

// Real seconds since Start.
double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

class RemoteClientTest : public ::testing::TestWithParam<bool> {
 protected:
  RemoteClientTest()
      : FPeer(FServer.Path(), kKey, GetParam()),
        FSocketSaved(RemoteSocket),
        FCipherSaved(RemoteCipher),
        FCompressionSaved(RemoteCompression),
        FVersionSaved(RemoteVersion),
        FSlashSaved(RemoteForwardSlash),
        FDisconnectSaved(RemoteDisconnect),
        FBoxes(&FBoxDriver) {}

  void SetUp() override {
    ServerConfig.MailPath = "/srv/tulvo/mail/";
    FCipher.InitKey(kKey);
    ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
    RemoteSocket = &FSocket;
    RemoteCipher = &FCipher;
    RemoteCompression = GetParam();
    RemoteVersion = "9.3.2";
    RemoteForwardSlash = false;
    RemoteAbort = false;
    RemoteDisconnect = [this](int32_t Code) { FDisconnects.push_back(Code); };
  }
  void TearDown() override {
    ResetServerConfig();
    RemoteAbort = false;
  }

  // A file of the peer's mail folder.
  void ServerFile(const std::string& Rest, const std::string& Content) {
    const std::string Path = FServer.Path() + "/3/" + Rest;
    fs::create_directories(fs::path(Path).parent_path());
    test::WriteFileBytes(Path, Content);
  }
  std::vector<std::string> TempFiles() {
    std::vector<std::string> Names;
    const std::string Dir = GetTempDir(false, false);
    if (fs::exists(Dir))
      for (const auto& E : fs::directory_iterator(Dir)) Names.push_back(E.path().string());
    return Names;
  }
  std::vector<std::string> BoxTexts() { return FBoxDriver.Texts(); }

  test::TempRoot FRoot;
  test::TempDir FServer;
  test::ControlServicePeer FPeer;
  TCipher_Blowfish FCipher;
  TCustomWinSocket FSocket;
  std::vector<int32_t> FDisconnects;
  test::RestoreOnExit<TCustomWinSocket*> FSocketSaved;
  test::RestoreOnExit<TCipher*> FCipherSaved;
  test::RestoreOnExit<bool> FCompressionSaved;
  test::RestoreOnExit<TShortString> FVersionSaved;
  test::RestoreOnExit<bool> FSlashSaved;
  test::RestoreOnExit<std::function<void(int32_t)>> FDisconnectSaved;
  platform::TScriptedBoxDriver FBoxDriver;
  platform::TMessageBoxDriverScope FBoxes;
};

INSTANTIATE_TEST_SUITE_P(Compression, RemoteClientTest, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "On" : "Off"; });

TEST_P(RemoteClientTest, GetFileAsTextSendsTheRecordAndReturnsTheContent) {
  const std::string Content = std::string("first line\r\nsecond \x01\xff line\r\n", 27);
  ServerFile("dom/user/rules.dat", Content);
  std::string Result;
  int32_t Status = -1;
  ASSERT_TRUE(RemoteGetFile("/srv/tulvo/mail/dom/user/rules.dat", 1, "extra", Result, Status));
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(Result, Content);
  const auto Requests = FPeer.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  const std::string& R = Requests[0];
  EXPECT_EQ(test::JsonField(R, "command"), "4117");
  EXPECT_EQ(test::JsonField(R, "path"), "3dom\\user\\rules.dat");
  EXPECT_EQ(test::JsonField(R, "delete"), "0");
  EXPECT_EQ(test::JsonField(R, "reserved"), "0");
  EXPECT_EQ(test::JsonField(R, "pad_zero"), "true");
  EXPECT_EQ(test::JsonField(R, "data"), test::Hex("extra"));
  EXPECT_EQ(test::JsonField(R, "size"), "265");
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_TRUE(FDisconnects.empty());
}

TEST_P(RemoteClientTest, GetFileStatusesAndEmptyContent) {
  ServerFile("dom/empty.txt", "");
  struct Case {
    const char* Path;
    int32_t Status;
  };
  const Case Cases[] = {{"/srv/tulvo/mail/dom/empty.txt", 0}, {"/srv/tulvo/mail/dom/none.txt", kStatusMissing}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Path);
    std::string Result = "stale";
    int32_t Status = -1;
    EXPECT_TRUE(RemoteGetFile(C.Path, 1, "", Result, Status));
    EXPECT_EQ(Status, C.Status);
    EXPECT_EQ(Result, "");
  }
}

TEST_P(RemoteClientTest, GetFileIntoANewTemporaryFile) {
  const std::string Content(70000, 'q');
  ServerFile("dom/big.txt", Content);
  std::string Result;
  int32_t Status = -1;
  ASSERT_TRUE(RemoteGetFile("/srv/tulvo/mail/dom/big.txt", 0, "", Result, Status));
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(fs::path(Result).parent_path(), fs::path(std::string(GetTempDir(false, false))).parent_path());
  EXPECT_EQ(fs::path(Result).extension(), ".tmp");
  EXPECT_EQ(test::ReadFileBytes(Result), Content);
}

TEST_P(RemoteClientTest, NothingIsSentForPathsThatDoNotFitOrAnEmptyName) {
  std::string Result;
  int32_t Status = 0;
  // "0" + the path: 254 characters, one more than the record holds.
  const std::string Long = "/home/" + std::string(247, 'x');
  EXPECT_FALSE(RemoteGetFile(Long, 1, "", Result, Status));
  EXPECT_EQ(Status, -1);
  EXPECT_FALSE(RemoteGetFile("/home/" + std::string(294, 'x'), 1, "", Result, Status));
  EXPECT_FALSE(RemotePutFile(Long, "data", false, true));
  EXPECT_FALSE(RemoteGetFile("", 1, "", Result, Status));
  EXPECT_FALSE(RemotePutFile("/srv/tulvo/mail/a", "", false, false));
  // The longest path that fits goes.
  ServerFile("f", "x");
  EXPECT_TRUE(RemoteGetFile("/home/" + std::string(246, 'x'), 1, "", Result, Status));
  const auto Requests = FPeer.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(test::JsonField(Requests[0], "path").size(), 253u);
}

TEST_P(RemoteClientTest, PutFileStoresAndDeletesWhenEmpty) {
  const std::string Path = "/srv/tulvo/mail/dom/put.txt";
  const std::string Stored = FServer.Path() + "/3/dom/put.txt";
  EXPECT_TRUE(RemotePutFile(Path, "new text\r\n", false, true));
  EXPECT_EQ(test::ReadFileBytes(Stored), "new text\r\n");
  // From a local file.
  test::TempDir Local;
  test::WriteFileBytes(Local.File("l.txt"), "from a file");
  EXPECT_TRUE(RemotePutFile(Path, Local.File("l.txt"), false, false));
  EXPECT_EQ(test::ReadFileBytes(Stored), "from a file");
  // Empty without the flag: an empty file; with it: deleted.
  EXPECT_TRUE(RemotePutFile(Path, "", false, true));
  EXPECT_TRUE(fs::exists(Stored));
  EXPECT_EQ(fs::file_size(Stored), 0u);
  EXPECT_TRUE(RemotePutFile(Path, "", true, true));
  EXPECT_FALSE(fs::exists(Stored));
  const auto Requests = FPeer.Requests();
  ASSERT_EQ(Requests.size(), 4u);
  EXPECT_EQ(test::JsonField(Requests[0], "command"), "4118");
  EXPECT_EQ(test::JsonField(Requests[0], "data"), test::Hex("new text\r\n"));
  EXPECT_EQ(test::JsonField(Requests[2], "delete"), "0");
  EXPECT_EQ(test::JsonField(Requests[3], "delete"), "1");
  EXPECT_EQ(test::JsonField(Requests[3], "pad_zero"), "true");
}

TEST_P(RemoteClientTest, CallSendsTheBlockAndCopiesNoMoreThanTheBuffer) {
  // A service message block: the peer answers it as sent.
  std::string Block(20, '\0');
  Block[4] = 3;
  std::memcpy(&Block[8], Int32LE(1280).data(), 4);
  std::memcpy(&Block[12], Int32LE(-7).data(), 4);
  std::memcpy(&Block[16], Int32LE(0x01020304).data(), 4);
  ASSERT_TRUE(RemoteCall(rcServiceMessage, Block.data(), 20, 0));
  EXPECT_EQ(Block.substr(0, 4), Int32LE(rcServiceMessage));
  auto Requests = FPeer.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(test::JsonField(Requests[0], "kind"), "3");
  EXPECT_EQ(test::JsonField(Requests[0], "msg"), "1280");
  EXPECT_EQ(test::JsonField(Requests[0], "wparam"), "-7");
  EXPECT_EQ(test::JsonField(Requests[0], "lparam"), "16909060");
  EXPECT_EQ(test::JsonField(Requests[0], "size"), "20");

  // A read-account answer of 3112 bytes into buffers of 264 bytes (exactly
  // sized: a byte past them is a sanitizer error), limited by MaxAnswer.
  FPeer.Account("a@dom.test", 0, 1, std::string(16, 'e'));
  struct Case {
    int32_t MaxAnswer;
    size_t Copied;
  };
  const Case Cases[] = {{0, 264}, {1000, 264}, {6, 6}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.MaxAnswer);
    std::vector<char> Buffer(264, '\0');
    Buffer[5] = 10;
    std::memcpy(&Buffer[6], "a@dom.test", 10);
    ASSERT_TRUE(RemoteCall(rcReadAccount, Buffer.data(), 264, C.MaxAnswer));
    // Error code 0 over the command, found, the address length; the rest
    // past the copied bytes as sent.
    EXPECT_EQ(std::string(Buffer.data(), 6), Int32LE(0) + "\x01\x0a");
    EXPECT_EQ(std::string(&Buffer[6], 10), "a@dom.test");
    Requests = FPeer.Requests();
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(test::JsonField(Requests[0], "address"), "a@dom.test");
    EXPECT_EQ(test::JsonField(Requests[0], "pad_zero"), "true");
  }
  std::string Small(3, '\0');
  EXPECT_FALSE(RemoteCall(rcServiceMessage, Small.data(), 3, 0));
}

TEST_P(RemoteClientTest, AnswersInPiecesAreAssembled) {
  std::string Content;
  for (int i = 0; i < 300; ++i) Content += static_cast<char>(i * 7);
  ServerFile("p.txt", Content);
  for (const char* Fault : {"pieces", "prefix"}) {
    SCOPED_TRACE(Fault);
    FPeer.Fault(Fault);
    std::string Result;
    int32_t Status = -1;
    ASSERT_TRUE(RemoteGetFile("/srv/tulvo/mail/p.txt", 1, "", Result, Status));
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(Result, Content);
  }
  EXPECT_TRUE(FSocket.Connected);
}

// Frames refused as soon as their length is read, on the real clock: the
// call ends at once, not after the 300 s wait for data.
TEST_P(RemoteClientTest, BadLengthsAreRefusedAtOnce) {
  const char* const Faults[] = {"announce 4", "announce 3", "announce 0", "announce -5", "missing 209715201"};
  for (const char* Fault : Faults) {
    SCOPED_TRACE(Fault);
    if (!FSocket.Connected) ASSERT_EQ(FSocket.Connect("127.0.0.1", "127.0.0.1", FPeer.Port()), 0);
    FDisconnects.clear();
    FPeer.Fault(Fault);
    const auto Start = std::chrono::steady_clock::now();
    std::string Result = "stale";
    int32_t Status = 0;
    EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/x", 1, "", Result, Status));
    EXPECT_LT(SecondsSince(Start), 20.0);
    EXPECT_EQ(Result, "");
    EXPECT_EQ(Status, -1);
    EXPECT_FALSE(FSocket.Connected);
    EXPECT_EQ(FDisconnects, std::vector<int32_t>{0});
  }
  EXPECT_TRUE(BoxTexts().empty());
}

// The answer frame's reader on its own: the first reads take at most 255
// bytes, the length is checked once 4 are in, the rest is read into the
// frame.
TEST(RemoteAnswerReaderTest, LengthChecksAndReadSizes) {
  struct Case {
    std::string FirstBytes;
    bool Refused;
  };
  const Case Cases[] = {
      {Int32LE(4), true},
      {Int32LE(3) + "x", true},
      {Int32LE(6) + "abcdef", true},  // more bytes than announced
      {Int32LE(0x7FFFFFFF), true},
      {Int32LE(static_cast<int32_t>(RemoteMaxMissing) + 5), true},
      {Int32LE(static_cast<int32_t>(RemoteMaxMissing) + 4) + "", false},
      {Int32LE(8) + "ab", false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(test::Hex(C.FirstBytes));
    TRemoteAnswerReader Reader;
    size_t Max = 0;
    char* Place = Reader.ReadPlace(Max);
    EXPECT_EQ(Max, 255u);
    std::memcpy(Place, C.FirstBytes.data(), C.FirstBytes.size());
    EXPECT_EQ(Reader.Received(C.FirstBytes.size()), !C.Refused);
    EXPECT_EQ(Reader.Refused(), C.Refused);
    if (!C.Refused) {
      Reader.ReadPlace(Max);
      EXPECT_EQ(Max, std::min<size_t>(Reader.Frame().size() - C.FirstBytes.size(), RemoteReadChunk));
    }
  }
  // The prefix alone keeps reading; a byte at a time still completes.
  TRemoteAnswerReader Reader;
  const std::string Frame = Int32LE(7) + "xyz";
  for (char c : Frame) {
    size_t Max = 0;
    char* Place = Reader.ReadPlace(Max);
    ASSERT_GE(Max, 1u);
    *Place = c;
    ASSERT_TRUE(Reader.Received(1));
  }
  EXPECT_TRUE(Reader.Complete());
  EXPECT_EQ(Reader.Frame(), Frame);
}

TEST_P(RemoteClientTest, SilenceEndsAfter300SecondsOfTheClock) {
  test::FakeClock Clock(test::SystemTime(2026, 3, 1), 1000);
  FPeer.Fault("silence");
  std::string Result;
  int32_t Status = 0;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/x", 1, "", Result, Status));
  EXPECT_GE(platform::GetTickCount64(), 1000u + RemoteWaitSteps);
  EXPECT_LT(SecondsSince(Start), 60.0);
  EXPECT_FALSE(FSocket.Connected);
  EXPECT_EQ(FDisconnects, std::vector<int32_t>{0});
  EXPECT_TRUE(BoxTexts().empty());
}

TEST_P(RemoteClientTest, AbortFromAWindowMessageWhileWaiting) {
  // The waiting thread runs its window messages: a message posted once the
  // peer has the request sets the abort flag.
  platform::SetMainThread();
  const platform::HWND Window = platform::AllocateHWnd([](platform::TMessage&) { RemoteAbort = true; });
  FPeer.Fault("silence");
  std::thread Poster([&] {
    if (!FPeer.WaitRequest().empty()) platform::PostMessage(Window, 0x0401, 0, 0);
  });
  std::string Result;
  int32_t Status = 0;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/x", 1, "", Result, Status));
  Poster.join();
  platform::DeallocateHWnd(Window);
  EXPECT_LT(SecondsSince(Start), 60.0);
  EXPECT_TRUE(RemoteAbort.load());
  EXPECT_FALSE(FSocket.Connected);
  EXPECT_EQ(FDisconnects, std::vector<int32_t>{0});
}

TEST_P(RemoteClientTest, HangUpCallsTheDisconnectCallback) {
  FPeer.Fault("hangup");
  std::string Block(20, '\0');
  EXPECT_FALSE(RemoteCall(rcServiceMessage, Block.data(), 20, 0));
  EXPECT_FALSE(FSocket.Connected);
  EXPECT_EQ(FDisconnects, std::vector<int32_t>{0});
  // Nothing more is sent over the closed connection.
  EXPECT_FALSE(RemotePutFile("/srv/tulvo/mail/a", "x", false, true));
  EXPECT_EQ(FDisconnects, (std::vector<int32_t>{0, 0}));
}

TEST_P(RemoteClientTest, GarbledAnswerShowsCommandError) {
  if (!GetParam()) GTEST_SKIP() << "without compression any bytes decipher to some answer";
  const auto Before = TempFiles();
  FPeer.Fault("garble");
  std::string Result;
  int32_t Status = 0;
  EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/x", 0, "", Result, Status));
  EXPECT_EQ(Result, "");
  EXPECT_EQ(Status, -1);
  EXPECT_EQ(TempFiles(), Before);
  ASSERT_EQ(FBoxDriver.Calls().size(), 1u);
  const auto Box = FBoxDriver.Calls()[0];
  EXPECT_EQ(Box.Text, u"Command error.");
  EXPECT_EQ(Box.Caption, u"Error");
  EXPECT_EQ(Box.Style, platform::MB_TASKMODAL | platform::MB_ICONERROR);
  // The connection itself is sound: the next call works.
  ServerFile("y", "fine");
  EXPECT_TRUE(RemoteGetFile("/srv/tulvo/mail/y", 1, "", Result, Status));
  EXPECT_EQ(Result, "fine");
}

TEST_P(RemoteClientTest, AnswerInflatingPastTheLimitFails) {
  if (!GetParam()) GTEST_SKIP() << "only a compressed answer inflates";
  // A status and 0xC800000 - 3 zero bytes: one byte past the limit.
  FPeer.Fault("bomb " + std::to_string(RemoteMaxMissing - 3));
  std::string Result;
  int32_t Status = 0;
  EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/x", 1, "", Result, Status));
  EXPECT_EQ(Result, "");
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Command error."});
}

TEST_P(RemoteClientTest, TemporaryFolderTooLongForAUniqueName) {
  ServerFile("t", "content");
  // The temporary folder is QZ_ROOT + "/Temp/": padded to 233 characters a
  // unique name just fits, to 234 it does not and nothing is sent.
  const struct {
    size_t TempLength;
    bool Fits;
  } Cases[] = {{233, true}, {234, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.TempLength);
    const std::string Deep = FRoot.Path() + "/" + std::string(C.TempLength - 6 - FRoot.Path().size() - 1, 'd');
    fs::create_directories(Deep);
    setenv("QZ_ROOT", Deep.c_str(), 1);
    ASSERT_EQ(std::string(GetTempDir(false, false)).size(), C.TempLength);
    std::string Result;
    int32_t Status = -1;
    EXPECT_EQ(RemoteGetFile("/srv/tulvo/mail/t", 0, "", Result, Status), C.Fits);
    EXPECT_EQ(FPeer.Requests().size(), C.Fits ? 1u : 0u);
    if (C.Fits) EXPECT_EQ(test::ReadFileBytes(Result), "content");
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
  }
}

TEST_P(RemoteClientTest, AnExistingTemporaryFileIsNeverWrittenOver) {
  if (GetParam()) GTEST_SKIP() << "the same with compression";
  // Every name of this second and the next five is taken: the unique name
  // comes back as the last one tried, which exists.
  constexpr int kSeconds = 6;
  const std::string Dir = GetTempDir(false, false);
  const platform::TDateTime Start = platform::Now();
  for (int Second = 0; Second < kSeconds; ++Second) {
    const std::string Stamp = platform::FormatDateTime("yyyymmddhhnnss", Start + Second / 86400.0);
    for (int i = 0; i < 10000; ++i) {
      char Digits[8];
      std::snprintf(Digits, sizeof Digits, "%04d", i);
      const std::string Name = Dir + Stamp + Digits + ".tmp";
      const int Fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(Fd, 0) << Name;
      ASSERT_EQ(::write(Fd, "mine", 4), 4);
      ::close(Fd);
    }
  }
  ASSERT_LT((platform::Now() - Start) * 86400.0, kSeconds - 2) << "making the files took too long";
  ServerFile("t", "theirs");
  std::string Result;
  int32_t Status = -1;
  EXPECT_FALSE(RemoteGetFile("/srv/tulvo/mail/t", 0, "", Result, Status));
  EXPECT_EQ(Result, "");
  // Every file still holds its 4 bytes ("theirs" has 6).
  size_t Count = 0;
  for (const auto& E : fs::directory_iterator(Dir)) {
    ++Count;
    ASSERT_EQ(E.file_size(), 4u) << E.path();
  }
  EXPECT_EQ(Count, size_t{kSeconds} * 10000);
}

// 200 MiB in one answer: behind QZ_FAULT_SWEEP (make test-faults), which CI
// leaves unset. Random bytes, compression off: the deciphered answer is as
// random as the bytes.
TEST_P(RemoteClientTest, AnswerLackingExactlyTheLimitIsRead) {
  if (GetParam() || !std::getenv("QZ_FAULT_SWEEP")) GTEST_SKIP() << "set QZ_FAULT_SWEEP to read 200 MiB";
  FPeer.Fault("exact " + std::to_string(RemoteMaxMissing));
  std::string Result;
  int32_t Status = 0;
  EXPECT_TRUE(RemoteGetFile("/srv/tulvo/mail/x", 1, "", Result, Status));
  EXPECT_EQ(Result.size(), RemoteMaxMissing - 4);
}

}  // namespace
}  // namespace qz
