// The message in delivery: the envelope image against a struct-based reader
// and writer of the offset table (tests/support/smtp_image.py), session
// ids on the fake clock against letters and digits recomputed in Python,
// Received headers parsed by Python's email package (the peer taken from a
// loopback connection, reverse names from the fake core services), and the
// attribute, verdict, envelope, reset and list routines as tables of cases.
#include "server/core/SMTPUnit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/SocketsUnit.h"
#include "base/StringUnit.h"
#include "support/FakeTime.h"
#include "support/TestUtil.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace qz {
namespace {

using Lines = std::map<std::string, std::string>;

// ---- the image's peer ----

std::string ImageScript() { return test::DataPath("support/smtp_image.py"); }

std::string ImageBytes(const TSMTPImage& Image) {
  return std::string(reinterpret_cast<const char*>(Image.Bytes.data()), Image.Bytes.size());
}

// NAME=VALUE lines as a map.
Lines ParseLines(const std::string& Text) {
  // A line without '=' is dropped, the split is at the first '=', and a repeated name keeps its
  // last value.
  Lines Result;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    const size_t Eq = Line.find('=');
    if (Eq != std::string::npos) Result[Line.substr(0, Eq)] = Line.substr(Eq + 1);
  }
  return Result;
}

// Hands the image to the script as hex and maps the field lines it prints. The exit code is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value; after a
// failed run the caller sees its fields as missing.
Lines ReadByPeer(const TSMTPImage& Image) {
  const test::CommandResult R = test::RunCommand(
      std::string(test::Python3()) + " " + test::ShellQuote(ImageScript()) + " read", test::Hex(ImageBytes(Image)));
  EXPECT_EQ(R.ExitCode, 0);
  return ParseLines(R.Output);
}

// The opposite way: the fields go to the script as NAME=VALUE lines, and the hex it prints becomes
// the image.
TSMTPImage WrittenByPeer(const Lines& Fields) {
  std::string Input;
  for (const auto& [Name, Value] : Fields) Input += Name + "=" + Value + "\n";
  const test::CommandResult R =
      test::RunCommand(std::string(test::Python3()) + " " + test::ShellQuote(ImageScript()) + " write", Input);
  EXPECT_EQ(R.ExitCode, 0);
  const std::string Bytes = test::Unhex(Trim(R.Output));
  TSMTPImage Image;
  EXPECT_EQ(Bytes.size(), SMTPImageSize);
  // The copy is bounded by the shorter of the two sizes, so a script that prints too little or too
  // much fails the check above without reading or writing out of range.
  std::copy_n(Bytes.begin(), std::min(Bytes.size(), SMTPImageSize), Image.Bytes.begin());
  return Image;
}

std::string Repeat(char C, size_t N) { return std::string(N, C); }

// An account record with recognisable bytes everywhere, of the given type.
TAccountRecord PatternedAccount(uint8_t Type) {
  TAccountRecord A;
  // The step of 7 is odd, so the pattern repeats only after 256 bytes and a field moved by a few
  // bytes is noticed. Index 36 gives 255, and index 37 gives 262, which is stored as 6.
  for (size_t i = 0; i < A.Bytes.size(); ++i) A.Bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  // The type and the password are set after the pattern, which would otherwise overwrite them.
  A.Set(AccountField::AccountType, Type);
  A.Set(AccountField::User::Password, std::string("secret-pass"));
  return A;
}

// Every stored field with a value of its own; some Booleans off.
TSMTPConnection SampleConnection() {
  // The values are chosen to expose a wrong width, sign or byte order: negative numbers in signed
  // fields, top bits set in unsigned ones, and words whose two bytes differ. The tests that start
  // from this record change just the fields they are about.
  TSMTPConnection C;
  C.HeloName = "mx.example.org";
  C.MailFrom = "<sender@example.org>";
  C.Authenticated = true;
  C.Secure = false;
  C.HasSenderAccount = true;
  C.SenderDomainLocal = true;
  C.Trusted = false;
  C.SenderAccount = PatternedAccount(atUser);
  C.Size = 123456789;
  C.ESMTP = true;
  C.Deleted = false;
  C.UseHost = true;
  C.QueueFlags = -2;
  C.SessionID = "ABC12345";
  C.SpamBypassed = true;
  C.IsSpam = false;
  // The top bit is set, so reading the field as signed would give a negative number in place of
  // 4275878552.
  C.BayesProbability = 0xFEDCBA98u;
  C.SpamScore = -350;
  C.SpamDetails = 0x80000001u;
  C.SpamReasons = 0x8210;
  C.SpamBypass = 0x0102;
  C.SpamAction = 4;
  C.TrackDeadAddresses = true;
  C.DeadAddressFile = "/srv/lists/dev.txt";
  // This is the largest 16-bit value and does not match the two addresses in Recipients below. The
  // image is expected to hold this number, so it comes from the field and not from counting the
  // list.
  C.RecipientCount = 65535;
  C.Depth = 31;
  C.SourceSessionID = "XYZ99907";
  C.SenderAccountAddress = "sender@example.org";
  C.SpamAssassinScore = 725;
  // Fields outside the image.
  C.FileName = "/srv/temp/x.tmp";
  C.RemoteIP = "192.0.2.1";
  C.Recipients = "a@example.org;b@example.org";
  C.VirusName = "EICAR";
  return C;
}

// The peer's lines for the stored fields of C, with the account bytes given.
Lines ExpectedLines(const TSMTPConnection& C, const std::string& AccountBytes) {
  // Booleans are expected as 1 or 0 and numbers in decimal, which is how the script prints them;
  // texts and raw bytes travel as hex.
  auto B = [](bool V) { return std::string(V ? "1" : "0"); };
  auto N = [](long long V) { return std::to_string(V); };
  // The substr lengths are the most characters each text keeps in the image, so a MailFrom of 302
  // characters is expected back as its first 255. Inside the account record the type is byte 0 and
  // the password takes 128 bytes from offset 772. ReservedNonZero must be 0, which proves that the
  // gaps between the fields are cleared as well.
  return {
      {"HeloName", test::Hex(C.HeloName.substr(0, 63))},
      {"MailFrom", test::Hex(C.MailFrom.substr(0, 255))},
      {"Authenticated", B(C.Authenticated)},
      {"Secure", B(C.Secure)},
      {"HasSenderAccount", B(C.HasSenderAccount)},
      {"SenderDomainLocal", B(C.SenderDomainLocal)},
      {"Trusted", B(C.Trusted)},
      {"SenderAccount", test::Hex(AccountBytes)},
      {"SenderAccount.AccountType", N(static_cast<uint8_t>(AccountBytes[0]))},
      {"SenderAccount.Password", test::Hex(AccountBytes.substr(772, 128))},
      {"Size", N(C.Size)},
      {"ESMTP", B(C.ESMTP)},
      {"Deleted", B(C.Deleted)},
      {"UseHost", B(C.UseHost)},
      {"QueueFlags", N(C.QueueFlags)},
      {"SessionID", test::Hex(C.SessionID.substr(0, 31))},
      {"SpamBypassed", B(C.SpamBypassed)},
      {"IsSpam", B(C.IsSpam)},
      {"BayesProbability", N(C.BayesProbability)},
      {"SpamScore", N(C.SpamScore)},
      {"SpamDetails", N(C.SpamDetails)},
      {"SpamReasons", N(C.SpamReasons)},
      {"SpamBypass", N(C.SpamBypass)},
      {"SpamAction", N(C.SpamAction)},
      {"TrackDeadAddresses", B(C.TrackDeadAddresses)},
      {"DeadAddressFile", test::Hex(C.DeadAddressFile.substr(0, 127))},
      {"RecipientCount", N(C.RecipientCount)},
      {"Depth", N(C.Depth)},
      {"SourceSessionID", test::Hex(C.SourceSessionID.substr(0, 31))},
      {"SenderAccountAddress", test::Hex(C.SenderAccountAddress.substr(0, 255))},
      {"SpamAssassinScore", N(C.SpamAssassinScore)},
      {"ReservedNonZero", "0"},
  };
}

std::string AccountBytesOf(const TAccountRecord& A) {
  return std::string(reinterpret_cast<const char*>(A.Bytes.data()), A.Bytes.size());
}

// Stores a record and lets the Python script read the image, so the offsets are checked by code
// that shares nothing with StoreSMTPImage. A round trip through the C++ routines alone would not
// notice an offset that is wrong in both directions.
TEST(SMTPImage, WrittenFieldsReadByStructAtTheirOffsets) {
  struct TCase {
    const char* What;
    std::function<void(TSMTPConnection&)> Change;
    // Tells whether the 128 bytes at the password's place must be zero in the image. Catalog and
    // mailing-list records use a layout of their own there, so blanking those bytes would damage
    // their data.
    bool PasswordZeroed;
  };
  const TCase Cases[] = {
      {"a user sender: the password goes as zeros", [](TSMTPConnection&) {}, true},
      {"a catalog sender keeps the bytes of its own layout",
       [](TSMTPConnection& C) { C.SenderAccount = PatternedAccount(atCatalog); }, false},
      {"a mailing-list sender keeps them",
       [](TSMTPConnection& C) { C.SenderAccount = PatternedAccount(atMailingList); }, false},
      {"texts longer than their room are cut",
       [](TSMTPConnection& C) {
         // Some texts are far too long and two exceed the limit by a single character: 32 where 31
         // fit and 256 where 255 fit. An error of one in the cut would show in those two.
         C.HeloName = Repeat('h', 100);
         C.MailFrom = "<" + Repeat('m', 300) + ">";
         C.SessionID = Repeat('s', 40);
         C.DeadAddressFile = Repeat('d', 200);
         C.SourceSessionID = Repeat('o', 32);
         C.SenderAccountAddress = Repeat('a', 256);
       },
       true},
      {"every field empty", [](TSMTPConnection& C) { C = TSMTPConnection(); }, true},
      {"numbers at their limits",
       [](TSMTPConnection& C) {
         C.Size = INT32_MIN;
         C.QueueFlags = INT32_MAX;
         C.BayesProbability = UINT32_MAX;
         C.SpamScore = INT32_MIN;
         C.SpamDetails = 0;
         C.SpamReasons = 0xFFFF;
         C.SpamAssassinScore = -1;
       },
       true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TSMTPConnection C = SampleConnection();
    Case.Change(C);
    // Taken after the case's change and before the store, to build the expected account bytes and
    // to show afterwards that storing did not alter the record in memory.
    const std::string Original = AccountBytesOf(C.SenderAccount);
    TSMTPImage Image;
    Image.Bytes.fill(0xEE);  // nothing of an earlier use may stay
    StoreSMTPImage(C, Image);

    std::string Account = Original;
    if (Case.PasswordZeroed) std::fill_n(Account.begin() + 772, 128, '\0');
    const Lines Got = ReadByPeer(Image);
    // A name the script did not print is compared as "<missing>", so the failure names the field
    // and the loop goes on to the others.
    for (const auto& [Name, Value] : ExpectedLines(C, Account))
      EXPECT_EQ(Got.count(Name) ? Got.at(Name) : "<missing>", Value) << Name;
    if (Case.PasswordZeroed) {
      // The 128 zero bytes are 256 hex digits. This check does not depend on the expected map, so
      // a mistake in building that map cannot hide a password left in the image.
      EXPECT_EQ(Got.at("SenderAccount.Password"), Repeat('0', 256));
    }
    // The record in memory keeps its password.
    EXPECT_EQ(AccountBytesOf(C.SenderAccount), Original);
  }
}

// The other direction: the script writes the image, LoadSMTPImage reads it, and the result is
// stored once more to compare whole images byte by byte.
TEST(SMTPImage, FieldsWrittenByStructAreLoadedAndTheRestStays) {
  TAccountRecord Account = PatternedAccount(atUser);
  const Lines Fields = {
      {"HeloName", test::Hex("relay.example.com")},
      {"MailFrom", test::Hex("<>")},
      {"Authenticated", "0"},
      {"Secure", "2"},  // any byte but 0 is true
      {"HasSenderAccount", "1"},
      {"SenderDomainLocal", "0"},
      {"Trusted", "255"},
      {"SenderAccount", test::Hex(AccountBytesOf(Account))},
      {"Size", "-7"},
      {"ESMTP", "1"},
      {"Deleted", "1"},
      {"UseHost", "0"},
      {"QueueFlags", "1048576"},
      {"SessionID", test::Hex("QRS00042")},
      {"SpamBypassed", "0"},
      {"IsSpam", "1"},
      {"BayesProbability", "9999"},
      {"SpamScore", "512"},
      {"SpamDetails", "4294967295"},
      {"SpamReasons", "144"},
      {"SpamBypass", "2"},
      {"SpamAction", "3"},
      {"TrackDeadAddresses", "1"},
      {"DeadAddressFile", test::Hex(Repeat('f', 127))},
      {"RecipientCount", "2"},
      {"Depth", "32"},
      {"SourceSessionID", test::Hex("ABC1000005")},
      {"SenderAccountAddress", test::Hex(Repeat('s', 255))},
      {"SpamAssassinScore", "-1234"},
  };
  TSMTPConnection C;
  // These fields are not stored in the image. They get values before the load so that a load that
  // resets the whole record would be noticed.
  C.FileName = "/srv/temp/kept.tmp";
  C.Recipients = "x@example.org;y@example.org";
  C.RemoteIP = "198.51.100.4";
  C.State = csReady;
  LoadSMTPImage(WrittenByPeer(Fields), C);

  EXPECT_EQ(C.HeloName, "relay.example.com");
  EXPECT_EQ(C.MailFrom, "<>");
  EXPECT_FALSE(C.Authenticated);
  EXPECT_TRUE(C.Secure);
  EXPECT_TRUE(C.HasSenderAccount);
  EXPECT_FALSE(C.SenderDomainLocal);
  EXPECT_TRUE(C.Trusted);
  // Loading takes the account bytes as they stand, password included; it is storing that blanks
  // the password.
  EXPECT_EQ(AccountBytesOf(C.SenderAccount), AccountBytesOf(Account));
  EXPECT_EQ(C.Size, -7);
  EXPECT_TRUE(C.ESMTP);
  EXPECT_TRUE(C.Deleted);
  EXPECT_FALSE(C.UseHost);
  EXPECT_EQ(C.QueueFlags, 1048576);
  EXPECT_EQ(C.SessionID, "QRS00042");
  EXPECT_FALSE(C.SpamBypassed);
  EXPECT_TRUE(C.IsSpam);
  EXPECT_EQ(C.BayesProbability, 9999u);
  EXPECT_EQ(C.SpamScore, 512);
  EXPECT_EQ(C.SpamDetails, 4294967295u);
  EXPECT_EQ(C.SpamReasons, 144);
  EXPECT_EQ(C.SpamBypass, 2);
  EXPECT_EQ(C.SpamAction, 3);
  EXPECT_TRUE(C.TrackDeadAddresses);
  EXPECT_EQ(C.DeadAddressFile, Repeat('f', 127));
  EXPECT_EQ(C.RecipientCount, 2);
  EXPECT_EQ(C.Depth, 32);
  EXPECT_EQ(C.SourceSessionID, "ABC1000005");
  EXPECT_EQ(C.SenderAccountAddress, Repeat('s', 255));
  EXPECT_EQ(C.SpamAssassinScore, -1234);
  // Not part of the image.
  EXPECT_EQ(C.FileName, "/srv/temp/kept.tmp");
  EXPECT_EQ(C.Recipients, "x@example.org;y@example.org");
  EXPECT_EQ(C.RemoteIP, "198.51.100.4");
  EXPECT_EQ(C.State, csReady);

  // Stored again, the image is the peer's but for the user's password and
  // the Booleans, which are written as 1.
  TSMTPImage Again;
  StoreSMTPImage(C, Again);
  // Secure was written as 2 and Trusted as 255. Both load as true and are stored as 1, so the
  // expected image is made from fields with those two values replaced.
  Lines Normalised = Fields;
  Normalised["Secure"] = Normalised["Trusted"] = "1";
  std::string Expected = ImageBytes(WrittenByPeer(Normalised));
  // The account starts at 1162 - 835 = 327 in the image, so the password lies at 327 + 772 = 1099
  // and ends before 1227. The script wrote it in full, so it is blanked here to match what a
  // user's record stores.
  std::fill_n(Expected.begin() + (1162 - 835) + 772, 128, '\0');
  const std::string Got = ImageBytes(Again);
  // std::mismatch stops at the first difference, so equal images give an index equal to the image
  // size, and a failure prints the position of the wrong byte. Both strings come from images of
  // the same type, so the second range is long enough.
  EXPECT_EQ(std::mismatch(Got.begin(), Got.end(), Expected.begin()).first - Got.begin(),
            static_cast<std::ptrdiff_t>(SMTPImageSize))
      << "the first image byte that differs";
}

// ---- session ids ----

// The id Python makes for the UTC time Y M D h m s ms.
std::vector<std::string> PythonIds(const std::vector<platform::SYSTEMTIME>& Times) {
  // One line goes in for each time and one id comes back, in the same order.
  std::string Input;
  for (const platform::SYSTEMTIME& T : Times)
    Input += std::to_string(T.wYear) + " " + std::to_string(T.wMonth) + " " + std::to_string(T.wDay) + " " +
             std::to_string(T.wHour) + " " + std::to_string(T.wMinute) + " " + std::to_string(T.wSecond) + " " +
             std::to_string(T.wMilliseconds) + "\n";
  // Each letter is a sum modulo 26 counted from 'A'. For 2026-12-13 04:25:07.005, year + day is
  // 2039, which leaves 11 and gives L; month + hour is 16, giving Q; day + minute is 38, which
  // leaves 12 and gives M. The digits are 5 * 100 + 7, padded to 00507, so the id is LQM00507.
  const std::string Out = test::RunPython(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    y, mo, d, h, mi, s, ms = map(int, line.split())\n"
      "    letters = ''.join(chr(65 + v % 26) for v in (y + d, mo + h, d + mi))\n"
      "    print(letters + '%05d' % (ms * 100 + s))\n",
      Input);
  std::vector<std::string> Ids;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) Ids.push_back(Line);
  return Ids;
}

TEST(SMTPSessionID, LettersAndDigitsFollowTheUTCTime) {
  const std::vector<platform::SYSTEMTIME> Times = {
      test::SystemTime(2026, 12, 13, 4, 25, 7, 5),   test::SystemTime(2000, 1, 1, 0, 0, 0, 0),
      test::SystemTime(2099, 12, 31, 23, 59, 59, 999), test::SystemTime(2026, 2, 28, 13, 45, 30, 123),
      test::SystemTime(1999, 7, 19, 22, 3, 9, 60),    test::SystemTime(2024, 2, 29, 12, 12, 12, 12),
  };
  const std::vector<std::string> Expected = PythonIds(Times);
  // A Python run that fails yields fewer ids, and the loop below would then index past the end;
  // hence ASSERT.
  ASSERT_EQ(Expected.size(), Times.size());
  test::FixedTimeZone Zone(-120);  // a local zone must not matter
  for (size_t i = 0; i < Times.size(); ++i) {
    SCOPED_TRACE(Expected[i]);
    // The generator remembers the last id it gave. Without the reset, a time in the same second as
    // a remembered one could get a raised millisecond part and miss the computed id.
    ResetSessionIDs();
    test::FakeClock Clock(Times[i]);
    TShortString Id;
    NewSessionID(Id);
    EXPECT_EQ(Id, Expected[i]);
  }
}

// Within one second the millisecond part is the clock's reading or the last value plus one,
// whichever is larger. Readings of 10, 10 and 4 therefore give 10, 11 and 12. A new second starts
// again from the reading.
TEST(SMTPSessionID, WithinOneSecondTheMillisecondPartRisesPastTheLastId) {
  struct TStep {
    int Second;
    int Millisecond;
    const char* Digits;
  };
  struct TCase {
    const char* What;
    std::vector<TStep> Steps;
  };
  // Raising 999 gives 1000, and 1000 * 100 + 7 is 100007. The padding to five digits is a minimum
  // and not a limit, so an id can be longer than eight characters.
  const TCase Cases[] = {
      {"three calls in one millisecond", {{7, 5, "00507"}, {7, 5, "00607"}, {7, 5, "00707"}}},
      {"999 raised to 1000 has six digits", {{7, 999, "99907"}, {7, 999, "100007"}}},
      {"a reading below a raised value", {{7, 10, "01007"}, {7, 10, "01107"}, {7, 4, "01207"}}},
      {"a later millisecond is taken as read", {{7, 5, "00507"}, {7, 40, "04007"}}},
      {"the next second starts afresh", {{7, 5, "00507"}, {8, 5, "00508"}, {8, 5, "00608"}}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // The reset is done for the case and not for the step, because what is carried from one step
    // to the next is the thing under test.
    ResetSessionIDs();
    for (const TStep& Step : Case.Steps) {
      test::FakeClock Clock(test::SystemTime(2026, 12, 13, 4, 25, Step.Second, Step.Millisecond));
      TShortString Id;
      NewSessionID(Id);
      // Everything after the letters is compared, since the number may have six digits. The
      // letters depend on the date, hour and minute, so they stay LQM while the seconds change.
      EXPECT_EQ(Id.substr(3), Step.Digits);
      EXPECT_EQ(Id.substr(0, 3), "LQM");
    }
  }
}

TEST(SMTPSessionID, EightThreadsInOneMillisecondGetDistinctIds) {
  test::TServerFixture Server;  // the global locks
  // The clock stands still, so the 8000 ids can differ only through the raised millisecond part,
  // which runs from 5 up to 8004.
  test::FakeClock Clock(test::SystemTime(2026, 12, 13, 4, 25, 7, 5));
  ResetSessionIDs();
  constexpr int Threads = 8, PerThread = 1000;
  // The outer vector has its full size before a thread starts, and each thread appends to its own
  // element, so the test itself needs no lock.
  std::vector<std::vector<std::string>> Ids(Threads);
  std::vector<std::thread> Workers;
  for (int t = 0; t < Threads; ++t)
    Workers.emplace_back([&Ids, t] {
      for (int i = 0; i < PerThread; ++i) {
        TShortString Id;
        NewSessionID(Id);
        Ids[t].push_back(Id);
      }
    });
  for (std::thread& W : Workers) W.join();
  // A set drops duplicates, so two equal ids anywhere among the threads make the count fall short
  // of 8000. The order within a thread is compared as numbers below, because as text "100007"
  // would sort before "99907".
  std::set<std::string> All;
  for (const auto& Some : Ids) All.insert(Some.begin(), Some.end());
  EXPECT_EQ(All.size(), static_cast<size_t>(Threads * PerThread));
  // The ids of one thread rise.
  for (const auto& Some : Ids)
    for (size_t i = 1; i < Some.size(); ++i)
      ASSERT_LT(std::stoll(Some[i - 1].substr(3)), std::stoll(Some[i].substr(3)));
}

// ---- Received headers ----

// An accepted loopback connection: the server side's socket has the local
// address 127.0.0.2 and the peer 127.0.0.3.
class TLoopbackConnection {
 public:
  // Both ends are made on one thread. This works because the system completes the connection in
  // the listener's queue, so connect returns before accept is called. The steps are checked with
  // EXPECT, since ASSERT cannot be used in a constructor.
  TLoopbackConnection() {
    const int Listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one into At,
    // which connect needs as its target.
    sockaddr_in At = Address("127.0.0.2", 0);
    socklen_t Len = sizeof(At);
    EXPECT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&At), sizeof(At)), 0);
    EXPECT_EQ(listen(Listener, 1), 0);
    EXPECT_EQ(getsockname(Listener, reinterpret_cast<sockaddr*>(&At), &Len), 0);
    FClient = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in From = Address("127.0.0.3", 0);
    EXPECT_EQ(bind(FClient, reinterpret_cast<sockaddr*>(&From), sizeof(From)), 0);
    EXPECT_EQ(connect(FClient, reinterpret_cast<sockaddr*>(&At), sizeof(At)), 0);
    Socket = std::make_unique<TCustomWinSocket>(accept(Listener, nullptr, nullptr));
    // The accepted socket is independent of the listener, so closing the listener leaves the
    // connection open.
    close(Listener);
  }
  ~TLoopbackConnection() {
    Socket.reset();
    close(FClient);
  }
  // The destructor closes FClient, so a copy would close the same descriptor twice.
  TLoopbackConnection(const TLoopbackConnection&) = delete;
  TLoopbackConnection& operator=(const TLoopbackConnection&) = delete;

  std::unique_ptr<TCustomWinSocket> Socket;

 private:
  static sockaddr_in Address(const char* IP, uint16_t Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    inet_pton(AF_INET, IP, &A.sin_addr);
    return A;
  }
  int FClient = -1;
};

// The server folder of the header tests: host name, a banner for 127.0.0.2
// and the default banner; the clock at 2026-12-13 04:25:07.005 UTC, in UTC.
class SMTPReceivedTest : public ::testing::Test {
 protected:
  // Static because it is called in the initialiser of Server, while the fixture is still being
  // built.
  static test::TServerLayout Layout() {
    test::TServerLayout L;
    L.DefaultBanner = "Norvane 9.3.2";
    L.IPBanners = {{"127.0.0.2", "Edge MX"}};
    L.Config = [](TServerConfig& C) { C.HostName = "mail.example.net"; };
    return L;
  }
  // Forgets ids given by earlier tests, so that the first id at the fixture's fixed time is kId.
  void SetUp() override { ResetSessionIDs(); }

  // The zone and the clock come first, so the server starts under the fixed time; the loopback
  // connection comes last and is closed before the server fixture goes.
  test::FixedTimeZone Zone{0};
  test::FakeClock Clock{test::SystemTime(2026, 12, 13, 4, 25, 7, 5)};
  test::TServerFixture Server{Layout()};
  TLoopbackConnection Peer;
};

const char* const kDate = "Sun, 13 Dec 2026 04:25:07 +0000";
const char* const kId = "LQM00507";

// Each header of Header + a Subject and a body, as Python's email package
// reads it: "name\tunfolded value" lines, then "defects\tN".
std::vector<std::string> ParsedByEmail(const std::string& Header) {
  // Folded continuation lines are joined with one blank, so the expected values do not depend on
  // where a header is folded. Headers come back in the order they stand, and a separate item for
  // the defect count makes malformed input visible.
  const std::string Out = test::RunPython(
      "import email, re, sys\n"
      "msg = email.message_from_bytes(sys.stdin.buffer.read())\n"
      "for name, value in msg.items():\n"
      "    print(name + '\\t' + re.sub(r'\\r?\\n[ \\t]+', ' ', value))\n"
      "print('defects\\t%d' % len(msg.defects))\n",
      Header + "Subject: t\r\n\r\nbody\r\n");
  std::vector<std::string> Items;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) Items.push_back(Line);
  return Items;
}

// Lines end in CR LF, and no other control byte is there.
void ExpectCleanLines(const std::string& Header) {
  // With fewer than two characters the position size() - 2 below would wrap around and substr
  // would throw, so the test stops here.
  ASSERT_GE(Header.size(), 2u);
  EXPECT_EQ(Header.substr(Header.size() - 2), "\r\n");
  for (size_t i = 0; i < Header.size(); ++i) {
    const auto B = static_cast<unsigned char>(Header[i]);
    if (B == '\r') {
      // Reading one past the last character is defined for std::string and gives NUL, so a CR at
      // the very end is reported as a failure.
      EXPECT_EQ(Header[i + 1], '\n') << "at " << i;
      ++i;
    } else {
      // A LF without a CR before it ends up here and fails, and so does a tab, so folded lines
      // have to be indented with blanks. Bytes of 0x80 and above are accepted.
      EXPECT_TRUE(B >= 0x20 && B != 0x7F) << "byte " << int(B) << " at " << i;
    }
  }
}

// Builds the header for each kind of session and lets Python read it back. The whole list of
// headers is compared, so a line smuggled in through a HELO name or a reverse name would appear as
// an extra item and fail the case.
TEST_F(SMTPReceivedTest, TraceHeaderForEachSessionAsEmailReadsIt) {
  struct TCase {
    const char* What;
    // Without a socket the text names the server's host and its default banner, and the HELO name
    // is ignored. With one, the banner is the one set for the local address 127.0.0.2.
    bool WithSocket, WithConn, HideIP, ReverseDNS, ReturnPath;
    // Together these choose the protocol word: Authenticated gives ASMTP even when ESMTP is set,
    // ESMTP alone gives ESMTP, and otherwise it is SMTP. Secure adds " (SSL)".
    bool Authenticated, ESMTP, Secure;
    const char* Helo;
    const char* Recipient;
    const char* ReverseName;  // the fake's answer for 127.0.0.3; nullptr: the lookup fails
    // Expected:
    const char* From;
    const char* Banner;
    const char* Protocol;
    const char* For;  // nullptr: no "for" clause
    const char* ReturnPathValue;  // nullptr: no Return-Path line
    // With the address hidden no lookup is expected even when reverse lookups are switched on,
    // since its result would not be shown.
    size_t Lookups;
  };
  const TCase Cases[] = {
      {"made by the server", false, false, false, false, false, false, false, false, "client.example", "a@example.com",
       nullptr, "mail.example.net", "Norvane 9.3.2", "SMTP", "<a@example.com>", nullptr, 0},
      {"from a peer", true, true, false, false, false, false, true, false, "client.example", "Bob <b@example.com>",
       nullptr, "client.example ([127.0.0.3])", "Edge MX", "ESMTP", "<b@example.com>", nullptr, 0},
      {"with its reverse name", true, true, false, true, false, true, true, true, "client.example", "b@example.com",
       "host3.example.net", "client.example (host3.example.net [127.0.0.3])", "Edge MX", "ASMTP (SSL)",
       "<b@example.com>", nullptr, 1},
      {"a failed reverse lookup", true, true, false, true, false, false, false, true, "client.example", "b@example.com",
       nullptr, "client.example ([127.0.0.3])", "Edge MX", "SMTP (SSL)", "<b@example.com>", nullptr, 1},
      {"a reverse answer holding CR LF is left out", true, true, false, true, false, false, true, false,
       "client.example", "b@example.com", "evil.example\r\nX-Injected: 1", "client.example ([127.0.0.3])",
       "Edge MX", "ESMTP", "<b@example.com>", nullptr, 1},
      {"a reverse answer with a blank is left out", true, true, false, true, false, false, true, false,
       "client.example", "b@example.com", "two words", "client.example ([127.0.0.3])", "Edge MX", "ESMTP",
       "<b@example.com>", nullptr, 1},
      {"the address hidden", true, true, true, true, false, false, true, false, "client.example", "b@example.com",
       "host3.example.net", "client.example", "Edge MX", "ESMTP", "<b@example.com>", nullptr, 0},
      {"a hostile HELO", true, true, false, false, false, false, true, false,
       "evil\r\nBcc: victim@example.com\x01\x7f\t", "b@example.com", nullptr,
       "evil??Bcc: victim@example.com??? ([127.0.0.3])", "Edge MX", "ESMTP", "<b@example.com>", nullptr, 0},
      {"a hostile HELO, the address hidden", true, true, true, false, false, false, true, false,
       "evil\nTo: x@example.com\r", "b@example.com", nullptr, "evil?To: x@example.com?", "Edge MX", "ESMTP",
       "<b@example.com>", nullptr, 0},
      {"no HELO", true, true, false, false, false, false, false, false, "", "b@example.com", nullptr,
       "([127.0.0.3])", "Edge MX", "SMTP", "<b@example.com>", nullptr, 0},
      {"no HELO, the address hidden", true, true, true, false, false, false, false, false, "", "b@example.com",
       nullptr, "mail.example.net", "Edge MX", "SMTP", "<b@example.com>", nullptr, 0},
      {"two recipients", true, true, false, false, false, false, true, false, "client.example",
       "a@example.com;b@example.com", nullptr, "client.example ([127.0.0.3])", "Edge MX", "ESMTP", nullptr, nullptr,
       0},
      {"no recipient", false, true, false, false, false, false, false, false, "", "", nullptr, "mail.example.net",
       "Norvane 9.3.2", "SMTP", nullptr, nullptr, 0},
      {"Return-Path first", true, true, false, false, true, false, true, false, "client.example", "b@example.com",
       nullptr, "client.example ([127.0.0.3])", "Edge MX", "ESMTP", "<b@example.com>", "<s@example.org>", 0},
      {"no Return-Path without the record", false, false, false, false, true, false, false, false, "", "b@example.com",
       nullptr, "mail.example.net", "Norvane 9.3.2", "SMTP", "<b@example.com>", nullptr, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // The clock does not move between cases, so without the reset the second case would get 00607
    // in place of the digits in kId.
    ResetSessionIDs();
    test::TServerConfigOverride Config([&](TServerConfig& C) {
      C.ReceivedHideIP = Case.HideIP;
      C.ReceivedReverseDNS = Case.ReverseDNS;
      C.AddReturnPath = Case.ReturnPath;
    });
    // A new fake for each case starts with no recorded lookups, so the count checked at the end
    // belongs to this case alone.
    test::FakeCoreServices Services;
    if (Case.ReverseName != nullptr) Services.SetReverseDNSName("127.0.0.3", Case.ReverseName);
    TSMTPConnection Conn;
    Conn.Authenticated = Case.Authenticated;
    Conn.ESMTP = Case.ESMTP;
    Conn.Secure = Case.Secure;
    Conn.MailFrom = "Sender <s@example.org>";
    std::string Header;
    BuildReceivedHeader(Case.WithSocket ? Peer.Socket.get() : nullptr, Case.Helo, Case.Recipient,
                        Case.WithConn ? &Conn : nullptr, Header);
    ExpectCleanLines(Header);

    std::vector<std::string> Want;
    if (Case.ReturnPathValue != nullptr) Want.push_back(std::string("Return-Path\t") + Case.ReturnPathValue);
    std::string Received = std::string("Received\tfrom ") + Case.From + " by mail.example.net (" + Case.Banner +
                           ") with " + Case.Protocol + " id " + kId;
    Received += Case.For != nullptr ? std::string(" for ") + Case.For + "; " + kDate : std::string("; ") + kDate;
    Want.push_back(Received);
    Want.push_back("Subject\tt");
    Want.push_back("defects\t0");
    EXPECT_EQ(ParsedByEmail(Header), Want) << Header;
    // The new id is also left in the record. When no record is passed, Conn has no part in the
    // call and its id stays empty.
    EXPECT_EQ(Conn.SessionID, Case.WithConn ? kId : "");
    EXPECT_EQ(Services.ReverseLookups().size(), Case.Lookups);
  }
}

// Both addresses carry a line break followed by a Bcc line. Only the header names are compared:
// the text may remain within a value, but it must not start a header of its own.
TEST_F(SMTPReceivedTest, HostileAddressesStayInsideTheirLines) {
  test::TServerConfigOverride Config([](TServerConfig& C) { C.AddReturnPath = true; });
  TSMTPConnection Conn;
  Conn.MailFrom = "<s@example.org>\r\nBcc: a@example.com";
  std::string Header;
  BuildReceivedHeader(Peer.Socket.get(), "client.example", "b@example.com\r\nBcc: c@example.com", &Conn, Header);
  ExpectCleanLines(Header);
  std::vector<std::string> Names;
  for (const std::string& Item : ParsedByEmail(Header)) Names.push_back(Item.substr(0, Item.find('\t')));
  EXPECT_EQ(Names, (std::vector<std::string>{"Return-Path", "Received", "Subject", "defects"}));
}

TEST_F(SMTPReceivedTest, WithoutTheReverseLookupServiceTheNameIsLeftOutAndLogged) {
  test::TServerConfigOverride Config([](TServerConfig& C) { C.ReceivedReverseDNS = true; });
  // The start-up filled the slot with the real lookup: empty it for this test.
  auto Lookup = std::exchange(CoreServiceHooks().GetReverseDNSName, nullptr);
  std::string Header;
  BuildReceivedHeader(Peer.Socket.get(), "client.example", "b@example.com", nullptr, Header);
  // The slot is put back before the checks, so that code running after this call finds the lookup
  // in place again.
  CoreServiceHooks().GetReverseDNSName = std::move(Lookup);
  // Only the first folded line is compared; it shows the address in brackets without a name before
  // it.
  EXPECT_EQ(Header.substr(0, Header.find("\r\n")), "Received: from client.example ([127.0.0.3])");
  bool Logged = false;
  // The log is read for the day of the fake clock, which is the day the server fixture sees.
  for (const std::string& Line : Server.LogLines(0, platform::EncodeDate(2026, 12, 13)))
    if (Line.find("GetReverseDNSName") != std::string::npos) Logged = true;
  EXPECT_TRUE(Logged);
}

TEST_F(SMTPReceivedTest, RemoteAddressFromTheSocketOrTheStoredOne) {
  TSMTPConnection Conn;
  Conn.RemoteIP = "192.0.2.9";
  // The old text must be replaced in every case, also where the answer is empty.
  TShortString IP = "stale";
  GetRemoteIP(Conn, IP);
  EXPECT_EQ(IP, "192.0.2.9");
  Conn.Socket = Peer.Socket.get();
  GetRemoteIP(Conn, IP);
  EXPECT_EQ(IP, "127.0.0.3");
  Peer.Socket->Close();
  // A closed socket gives an empty address although RemoteIP still holds 192.0.2.9. The stored
  // address counts only while the record has no socket.
  GetRemoteIP(Conn, IP);
  EXPECT_EQ(IP, "");
}

// ---- attributes and the shared verdict ----

TEST(SMTPAttributes, GrowOnlyForValuesAndReadEmptyBeyondTheArray) {
  // The array grows to index + 1 when a value has to be kept, and a read beyond its end reports
  // not found. An empty text, a cleared attribute or an action of 0 is the same as no entry, so
  // none of them makes the array grow; spam bits do, even when they are 0.
  struct TCase {
    const char* What;
    std::function<void(TSMTPConnection&)> Do;
    size_t Size;  // of the array afterwards
    int32_t Index;
    uint8_t Kind;
    // Found means that the index lies inside the array and the kind fits the type asked for. It is
    // also true for a slot that holds just its empty value.
    bool Found;
    std::string Text;  // text kinds
    int32_t Number;    // numeric kinds
  };
  // The returned lambda runs after this call has ended, so it captures its arguments by value.
  auto SetText = [](int32_t I, uint8_t K, std::string V) {
    return [=](TSMTPConnection& C) { SetRecipientAttribute(C, I, K, V); };
  };
  // The value is cut to the field's width before it is judged: an action of 0x102 is kept as 2,
  // while 256 becomes 0 and so does not grow the array. Spam bits keep 16 bits, so 0x12345 becomes
  // 0x2345.
  auto SetNumber = [](int32_t I, uint8_t K, int32_t V) {
    return [=](TSMTPConnection& C) { SetRecipientAttribute(C, I, K, V); };
  };
  const TCase Cases[] = {
      {"an empty text beyond the array", SetText(3, raFolder, ""), 0, 3, raFolder, false, "", 0},
      {"a text beyond the array", SetText(2, raFolder, "Junk"), 3, 2, raFolder, true, "Junk", 0},
      {"new slots are empty", SetText(2, raNotify, "SUCCESS"), 3, 0, raNotify, true, "", 0},
      {"action 0 beyond the array", SetNumber(1, raAction, 0), 0, 1, raAction, false, "", 0},
      {"an action cut to a byte", SetNumber(1, raAction, 0x102), 2, 1, raAction, true, "", 2},
      {"an action of 256 is 0", SetNumber(1, raAction, 256), 0, 1, raAction, false, "", 0},
      {"flags", SetNumber(0, raFlags, -64), 1, 0, raFlags, true, "", -64},
      {"spam bits 0 still grow it", SetNumber(4, raSpamBits, 0), 5, 4, raSpamBits, true, "", 0},
      {"spam bits cut to a word", SetNumber(0, raSpamBits, 0x12345), 1, 0, raSpamBits, true, "", 0x2345},
      {"a negative index", SetNumber(-1, raFlags, 5), 0, -1, raFlags, false, "", 0},
      {"a number for a text kind", SetNumber(0, raFolder, 5), 0, 0, raFolder, false, "", 0},
      {"a text for a number kind", SetText(0, raAction, "1"), 0, 0, raAction, false, "", 0},
      {"an unknown kind", SetNumber(0, 6, 5), 0, 0, 6, false, "", 0},
      {"a clear inside the array",
       [](TSMTPConnection& C) {
         SetRecipientAttribute(C, 1, raHeaderEdits, std::string("0X-A: b"));
         ClearRecipientAttribute(C, 1, raHeaderEdits);
       },
       2, 1, raHeaderEdits, true, "", 0},
      {"a clear beyond the array", [](TSMTPConnection& C) { ClearRecipientAttribute(C, 7, raFlags); }, 0, 7, raFlags,
       false, "", 0},
      {"a value in place",
       [](TSMTPConnection& C) {
         SetRecipientAttribute(C, 0, raFlags, 1);
         SetRecipientAttribute(C, 0, raFlags, 0);
       },
       1, 0, raFlags, true, "", 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TSMTPConnection C;
    Case.Do(C);
    EXPECT_EQ(C.Attributes.size(), Case.Size);
    // Both outputs start with values no case expects, which shows that a read that finds nothing
    // still empties its result.
    std::string Text = "stale";
    int32_t Number = 99;
    // The kind decides which overload is called; the unknown kind 6 goes to the numeric one.
    const bool IsText = Case.Kind == raNotify || Case.Kind == raFolder || Case.Kind == raHeaderEdits;
    const bool Found = IsText ? GetRecipientAttribute(C, Case.Index, Case.Kind, Text)
                              : GetRecipientAttribute(C, Case.Index, Case.Kind, Number);
    EXPECT_EQ(Found, Case.Found);
    if (IsText) {
      EXPECT_EQ(Text, Case.Text);
    } else {
      EXPECT_EQ(Number, Case.Number);
    }
  }
}

// The verdict changes only if the array has exactly RecipientCount entries and they share one
// action other than 0. The reasons added are the bits common to all recipients: 0x30 and 0x11
// share 0x10, which joins the earlier 0x1000 to give 0x1010. When all accept, IsSpam is cleared,
// and 0x0200 joins the reasons and 0x0002 the bypass bits.
TEST(SMTPAttributes, ASharedActionBecomesTheMessagesVerdict) {
  struct TCase {
    const char* What;
    std::vector<uint8_t> Actions;
    std::vector<uint16_t> Bits;
    uint16_t RecipientCount;
    bool Deleted, IsSpam, SpamBypassed;
    // Refusing sets the action to 3, spam to 1 and accepting to 0. Holding marks the message
    // deleted but leaves the earlier action, 7, as it was.
    uint16_t SpamAction, SpamReasons, SpamBypass;
  };
  // Before: IsSpam set, SpamAction 7, SpamReasons 0x1000, SpamBypass 0x0100.
  const TCase Cases[] = {
      {"all refused", {1, 1}, {0x30, 0x11}, 2, true, true, false, 3, 0x1010, 0x0100},
      {"all spam", {2, 2}, {0x80, 0x81}, 2, false, true, false, 1, 0x1080, 0x0100},
      {"all accepted", {3, 3, 3}, {0x80, 0, 0}, 3, false, false, true, 0, 0x1200, 0x0102},
      {"all held", {4, 4, 4}, {0x20, 0x20, 0x21}, 3, true, true, false, 7, 0x1020, 0x0100},
      {"one recipient", {2}, {0x10}, 1, false, true, false, 1, 0x1010, 0x0100},
      {"only some spam", {2, 0}, {0, 0}, 2, false, true, false, 7, 0x1000, 0x0100},
      {"the array shorter than the list", {2, 2}, {0, 0}, 3, false, true, false, 7, 0x1000, 0x0100},
      {"the array longer than the list", {2, 2, 2}, {0, 0, 0}, 2, false, true, false, 7, 0x1000, 0x0100},
      {"actions differ", {1, 4}, {0, 0}, 2, false, true, false, 7, 0x1000, 0x0100},
      {"no action", {0, 0}, {0, 0}, 2, false, true, false, 7, 0x1000, 0x0100},
      {"no attributes", {}, {}, 0, false, true, false, 7, 0x1000, 0x0100},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TSMTPConnection C;
    C.IsSpam = true;
    C.SpamAction = 7;
    C.SpamReasons = 0x1000;
    C.SpamBypass = 0x0100;
    // The array is measured against this count and not against the Recipients text, which stays
    // empty here.
    C.RecipientCount = Case.RecipientCount;
    for (size_t i = 0; i < Case.Actions.size(); ++i) {
      TSMTPAttribute A;
      A.Action = Case.Actions[i];
      A.SpamBits = Case.Bits[i];
      C.Attributes.push_back(A);
    }
    ApplyRecipientActions(C);
    EXPECT_EQ(C.Deleted, Case.Deleted);
    EXPECT_EQ(C.IsSpam, Case.IsSpam);
    EXPECT_EQ(C.SpamBypassed, Case.SpamBypassed);
    EXPECT_EQ(C.SpamAction, Case.SpamAction);
    EXPECT_EQ(C.SpamReasons, Case.SpamReasons);
    EXPECT_EQ(C.SpamBypass, Case.SpamBypass);
  }
}

// ---- envelope, reset, once-per-address list ----

TEST(SMTPEnvelope, HeaderOrEnvelopeValue) {
  // The file and the record disagree on purpose, so each value shows which of the two it came
  // from. The body has a From line as well, which must not be the one returned.
  test::TempDir Dir;
  const std::string File = Dir.File("m.tmp");
  test::WriteFileBytes(File,
                       "From: Real Sender <r@example.com>\r\nTo: header@example.com\r\nSubject: Hello\r\n"
                       "X-Tag: one\r\n\r\nFrom: body@example.com\r\n");
  struct TCase {
    const char* Header;
    uint16_t Current;
    const char* Value;
  };
  // "From: " and "To: " written exactly like this are answered from the envelope. "from: " or
  // "To:" without the blank is looked up in the file, where the case of the name does not matter.
  const TCase Cases[] = {
      {"From: ", 1, "<env@example.com>"},
      {"To: ", 1, "second@example.com"},
      {"To: ", 0, "first@example.com"},
      {"To: ", 5, ""},
      {"Subject: ", 1, "Hello"},
      {"X-Tag: ", 1, "one"},
      {"from: ", 1, "Real Sender <r@example.com>"},  // not the envelope: the match is exact
      {"To:", 1, "header@example.com"},
      {"X-Missing: ", 1, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Header) + "#" + std::to_string(Case.Current));
    TSMTPConnection C;
    C.FileName = File;
    C.MailFrom = "<env@example.com>";
    // CurrentRecipient counts from 0, so 1 picks the second address, with the blanks around it
    // removed. An index of 5 is past the end and gives an empty text.
    C.Recipients = "first@example.com; second@example.com ;third@example.com";
    C.CurrentRecipient = Case.Current;
    std::string Value = "stale";
    GetHeaderOrEnvelope(C, Case.Header, Value);
    EXPECT_EQ(Value, Case.Value);
  }
}

TEST(SMTPEnvelope, ResetDisposesOfAReceivedFileAsAsked) {
  struct TCase {
    const char* What;
    uint8_t State;
    bool KeepFile, RecipientsOnly;
    bool FileStays;
    const char* Record;  // the ".dat" file's bytes; nullptr: none
  };
  // A file is deleted or given its ".dat" record only when the state is csReceived and the reset
  // is a full one. RecipientsOnly leaves the file alone even though KeepFile is false.
  const TCase Cases[] = {
      {"recipients only keep the file", csReceived, false, true, true, nullptr},
      {"a received file is deleted", csReceived, false, false, false, nullptr},
      {"a kept file gets its recipient record", csReceived, true, false, true,
       "2\r\na@example.org;b@example.org\r\n"},
      {"a ready message's file stays", csReady, false, false, true, nullptr},
      {"an empty record's file stays", csEmpty, true, false, true, nullptr},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    test::TempDir Dir;
    TSMTPConnection C = SampleConnection();
    C.FileName = Dir.File("msg.tmp");
    test::WriteFileBytes(C.FileName, "Subject: x\r\n\r\nbody\r\n");
    C.State = Case.State;
    C.KeepFile = Case.KeepFile;
    // Matches the two addresses in the sample record; the count is the first line of the ".dat"
    // file and the list is the second.
    C.RecipientCount = 2;
    C.AuxList = "aux@example.org";
    SetRecipientAttribute(C, 1, raFolder, std::string("Junk"));
    // A full reset empties FileName, so the path needed for the checks is taken from this copy.
    const TSMTPConnection Before = C;
    ResetConnection(C, Case.RecipientsOnly);

    EXPECT_EQ(std::filesystem::exists(Before.FileName), Case.FileStays);
    EXPECT_EQ(std::filesystem::exists(Before.FileName + ".dat"), Case.Record != nullptr);
    if (Case.Record != nullptr) {
      EXPECT_EQ(test::ReadFileBytes(Before.FileName + ".dat"), Case.Record);
    }
    EXPECT_EQ(C.Recipients, "");
    EXPECT_EQ(C.AuxList, "");
    EXPECT_TRUE(C.Attributes.empty());
    // A reset of the recipients alone empties the list, the auxiliary list and the attributes, but
    // leaves RecipientCount at 2. Code that continues with the record must set the count again.
    if (Case.RecipientsOnly) {
      EXPECT_EQ(C.State, Before.State);
      EXPECT_EQ(C.FileName, Before.FileName);
      EXPECT_EQ(C.MailFrom, Before.MailFrom);
      EXPECT_EQ(C.RecipientCount, 2);
      EXPECT_EQ(C.SessionID, Before.SessionID);
    }
  }
}

// A received record without a file name writes no ".dat" file into the
// working folder.
TEST(SMTPEnvelope, ResetOfARecordWithoutFileTouchesNoFile) {
  // With an empty file name, appending ".dat" would give a file of just that name in the working
  // folder. The test works in an empty folder, where such a file would be the only entry.
  test::TempDir Scratch;
  const std::filesystem::path Previous = std::filesystem::current_path();
  std::filesystem::current_path(Scratch.Path());
  for (const bool KeepFile : {true, false}) {
    TSMTPConnection C = SampleConnection();
    C.FileName.clear();
    C.State = csReceived;
    C.KeepFile = KeepFile;
    ResetConnection(C, false);
    EXPECT_EQ(C.State, csEmpty);
  }
  // The result is taken first and checked after the working folder is restored. That folder
  // belongs to the whole process, and Scratch is removed when the test ends.
  const bool Empty = std::filesystem::is_empty(Scratch.Path());
  std::filesystem::current_path(Previous);
  EXPECT_TRUE(Empty);
}

TEST(SMTPEnvelope, ResetEmptiesTheMessageAndKeepsTheSession) {
  TSMTPConnection C = SampleConnection();
  TLoopbackConnection Peer;
  // The list belongs to the caller. The reset drops the pointer in the record but must not empty
  // the string, which the last check confirms.
  std::string Delivered = ";x@example.org;";
  // With this state the reset leaves files alone, so the path in the sample record is never
  // touched.
  C.State = csReady;
  // The fields left at their defaults by the sample record are set here, since a reset of a field
  // that is already empty would prove nothing.
  C.HasEnvelopeLines = 1;
  C.AVFlags = 9;
  C.CurrentRecipient = 1;
  C.PendingRecipient = "p@example.org";
  C.ListPostCheck = true;
  C.EnvID = "env-1";
  C.Ret = "HDRS";
  C.KeepFile = true;
  C.Socket = Peer.Socket.get();
  C.DeliveredList = &Delivered;
  C.Authenticated = true;
  C.Trusted = true;
  C.Secure = true;
  C.IsSpam = true;
  C.Deleted = true;
  C.DeliveryPath = "fwd@example.com";
  C.AntivirusCopy = true;
  ResetConnection(C, false);

  const TSMTPConnection Empty;
  // Emptied.
  EXPECT_EQ(C.State, Empty.State);
  EXPECT_EQ(C.FileName, "");
  EXPECT_EQ(C.MailFrom, "");
  EXPECT_EQ(C.HasEnvelopeLines, 0u);
  EXPECT_EQ(C.RecipientCount, 0);
  EXPECT_EQ(C.EnvID, "");
  EXPECT_FALSE(C.KeepFile);
  EXPECT_EQ(C.Ret, "");
  EXPECT_EQ(C.SessionID, "");
  EXPECT_EQ(C.SourceSessionID, "");
  EXPECT_EQ(C.Size, 0);
  EXPECT_EQ(C.Depth, 0);
  EXPECT_FALSE(C.SenderDomainLocal);
  EXPECT_EQ(C.SenderAccountAddress, "");
  EXPECT_FALSE(C.HasSenderAccount);
  EXPECT_FALSE(C.UseHost);
  EXPECT_EQ(C.QueueFlags, 0);
  EXPECT_FALSE(C.ESMTP);
  EXPECT_EQ(C.DeadAddressFile, "");
  EXPECT_FALSE(C.TrackDeadAddresses);
  EXPECT_FALSE(C.IsSpam);
  EXPECT_EQ(C.SpamAction, 0);
  EXPECT_FALSE(C.SpamBypassed);
  EXPECT_FALSE(C.Deleted);
  EXPECT_EQ(C.SpamReasons, 0);
  EXPECT_EQ(C.SpamScore, 0);
  EXPECT_EQ(C.SpamAssassinScore, 0);
  EXPECT_EQ(C.BayesProbability, 0u);
  EXPECT_EQ(C.SpamDetails, 0u);
  EXPECT_EQ(C.SpamBypass, 0);
  // Secure is cleared with the message, while Authenticated and Trusted stay with the session.
  EXPECT_FALSE(C.Secure);
  EXPECT_EQ(C.AVFlags, 0);
  EXPECT_EQ(C.DeliveryPath, "");
  EXPECT_FALSE(C.AntivirusCopy);
  EXPECT_EQ(C.DeliveredList, nullptr);
  // Kept.
  EXPECT_EQ(C.Socket, Peer.Socket.get());
  EXPECT_EQ(C.RemoteIP, "192.0.2.1");
  EXPECT_EQ(C.HeloName, "mx.example.org");
  EXPECT_TRUE(C.Authenticated);
  EXPECT_TRUE(C.Trusted);
  // The account bytes stay although HasSenderAccount is now false, so a reader has to go by that
  // flag before using them.
  EXPECT_EQ(AccountBytesOf(C.SenderAccount), AccountBytesOf(PatternedAccount(atUser)));
  EXPECT_EQ(C.VirusName, "EICAR");
  // The index stays at 1 although the list it points into is empty now; whoever fills the list
  // again has to set it.
  EXPECT_EQ(C.CurrentRecipient, 1);
  EXPECT_EQ(C.PendingRecipient, "p@example.org");
  EXPECT_TRUE(C.ListPostCheck);
  EXPECT_EQ(Delivered, ";x@example.org;");
}

// Every kind of derived record inherits the depth and the antivirus copy
// mark; the session id and the delivery path follow the kind; nothing else
// of the origin (nor of what the record held before) is left in it: not the
// outgoing archive mark either, which only the queued message itself
// carries (a derived record's delivery decides its own archive copy).
TEST(SMTPDerived, EachKindInheritsItsFieldsAndNothingElse) {
  // The origin carries many values that must not be inherited, such as verdicts, a file name and
  // recipients, so that a plain copy of the record would fail.
  TSMTPConnection Origin = SampleConnection();
  Origin.SessionID = "ABC12345";
  Origin.Depth = 7;
  Origin.DeliveryPath = "fwd@example.com;route@example.com";
  Origin.AntivirusCopy = true;
  Origin.OutgoingArchived = true;
  Origin.AVFlags = 3;
  Origin.IsSpam = true;
  Origin.Deleted = true;
  Origin.FileName = "/tmp/origin.tmp";
  Origin.Recipients = "<a@example.com>";
  Origin.RecipientCount = 1;
  Origin.State = csReady;
  struct TCase {
    TDerivedKind Kind;
    // PassOn and Report keep the origin's session id, while Onward and Notice get a new one. Path
    // is chosen separately: PassOn and Onward carry the delivery path on.
    bool OriginSession;
    bool Path;
  } const Cases[] = {{TDerivedKind::PassOn, true, true},
                     {TDerivedKind::Onward, false, true},
                     {TDerivedKind::Report, true, false},
                     {TDerivedKind::Notice, false, false}};
  for (const TCase& C : Cases) {
    SCOPED_TRACE(static_cast<int>(C.Kind));
    TSMTPConnection New;
    // Leftovers in the target, which must be gone after the call.
    New.MailFrom = "<left@over>";
    New.Recipients = "<left@over>";
    New.SpamScore = 500;
    DeriveConnection(Origin, New, C.Kind);
    EXPECT_EQ(New.Depth, 7);
    EXPECT_TRUE(New.AntivirusCopy);
    if (C.OriginSession)
      EXPECT_EQ(New.SessionID, "ABC12345");
    else
      EXPECT_TRUE(New.SessionID.size() >= 8 && New.SessionID != "ABC12345") << New.SessionID;
    EXPECT_EQ(New.DeliveryPath, C.Path ? Origin.DeliveryPath : "");
    EXPECT_FALSE(New.OutgoingArchived);
    // Nothing else: not the origin's message, verdicts or session facts,
    // nor what the record held before.
    TSMTPConnection Bare = New;
    // The fields allowed to differ are blanked in a copy. Its image must then equal that of a new
    // record, which covers all the stored fields at once. Those outside the image are checked one
    // by one below.
    Bare.Depth = 0;
    Bare.AntivirusCopy = false;
    Bare.SessionID.clear();
    Bare.DeliveryPath.clear();
    TSMTPImage Got, Empty;
    StoreSMTPImage(Bare, Got);
    StoreSMTPImage(TSMTPConnection(), Empty);
    EXPECT_EQ(Got.Bytes, Empty.Bytes);
    EXPECT_EQ(Bare.FileName, "");
    EXPECT_EQ(Bare.Recipients, "");
    EXPECT_EQ(Bare.State, csEmpty);
    EXPECT_EQ(Bare.AVFlags, 0);
    EXPECT_EQ(Bare.RemoteIP, "");
  }
  // Without a session id of its own the origin gives none to pass on: a new one.
  Origin.SessionID.clear();
  Origin.AntivirusCopy = false;
  TSMTPConnection New;
  DeriveConnection(Origin, New, TDerivedKind::PassOn);
  // A generated id has three letters and at least five digits, hence the minimum of 8.
  EXPECT_GE(New.SessionID.size(), 8u);
  EXPECT_FALSE(New.AntivirusCopy);
  // The origin may be the record itself.
  Origin.SessionID = "ABC12345";
  // Source and target are the same record here, so what is to be inherited has to be read before
  // the target is emptied. The empty FileName below shows that the emptying did take place.
  DeriveConnection(Origin, Origin, TDerivedKind::PassOn);
  EXPECT_EQ(Origin.SessionID, "ABC12345");
  EXPECT_EQ(Origin.DeliveryPath, "fwd@example.com;route@example.com");
  EXPECT_EQ(Origin.Depth, 7);
  EXPECT_EQ(Origin.FileName, "");
}

TEST(SMTPEnvelope, OncePerAddressList) {
  std::string List;
  struct TStep {
    const char* Address;
    bool Result;
    const char* After;
  };
  const TStep Steps[] = {
      {"a@example.org", false, ";a@example.org;"},
      {"a@example.org", true, ";a@example.org;"},
      {"A@example.org", false, ";a@example.org;;A@example.org;"},
      {"a", false, ";a@example.org;;A@example.org;;a;"},
      {"example.org", false, ";a@example.org;;A@example.org;;a;;example.org;"},
      {"a", true, ";a@example.org;;A@example.org;;a;;example.org;"},
  };
  // The steps share one list, so a result depends on the steps before it and their order matters.
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(Step.Address);
    EXPECT_EQ(ListContainsOrAdd(Step.Address, &List), Step.Result);
    EXPECT_EQ(List, Step.After);
  }
  // Without a list nothing can be remembered, so the address counts as new.
  EXPECT_FALSE(ListContainsOrAdd("a@example.org", nullptr));
}

}  // namespace
}  // namespace qz
