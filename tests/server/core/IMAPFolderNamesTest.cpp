#include "server/core/IMAPFolderNames.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "base/StringUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerConfigOverride.h"

namespace qz {
namespace {

using test::Hex;
using test::Unhex;

// The modified UTF-7 of RFC 3501 as Python writes it (support/imap_utf7_model.py).
std::string RunModel(const std::string& In) {
  const test::CommandResult Model = test::RunCommand(
      std::string(test::Python3()) + " " + test::ShellQuote(test::DataPath("support/imap_utf7_model.py")), In);
  EXPECT_EQ(Model.ExitCode, 0) << "the IMAP UTF-7 model did not run";
  return Model.Output;
}

std::string BigEndianHex(const std::u16string& S) { return Hex(WideTextToBytes(S, true)); }

// Random folder names: printable ASCII with "&" and "/", Latin and other BMP
// characters, characters from U+FF00 up, surrogate pairs and lone surrogate
// halves, in runs of every length (so every Base64 tail occurs).
std::u16string RandomName(std::mt19937& Rng, bool LoneSurrogates) {
  std::u16string S;
  const int Parts = static_cast<int>(Rng() % 6);
  for (int P = 0; P < Parts; ++P) {
    const int Len = 1 + static_cast<int>(Rng() % 7);
    const int Kind = static_cast<int>(Rng() % (LoneSurrogates ? 6 : 5));
    for (int K = 0; K < Len; ++K) {
      switch (Kind) {
        case 0: S += static_cast<char16_t>(0x20 + Rng() % 0x5F); break;
        case 1: S += static_cast<char16_t>(Rng() % 3 == 0 ? u'&' : Rng() % 2 ? u'/' : u'-'); break;
        case 2: S += static_cast<char16_t>(0x80 + Rng() % 0x380); break;
        case 3: S += static_cast<char16_t>(Rng() % 2 ? 0x4E00 + Rng() % 0x5000 : 0xFF00 + Rng() % 0x100); break;
        case 4: {
          const uint32_t C = 0x10000 + Rng() % 0x100000;
          S += static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
          S += static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
          break;
        }
        default: S += static_cast<char16_t>(0xD800 + Rng() % 0x800); break;
      }
    }
  }
  return S;
}

TEST(IMAPFolderNamesTest, UTF7AgreesWithRFCModelBothWays) {
  std::mt19937 Rng(34);
  std::vector<std::u16string> Names = {u"", u"&", u"&&-", u"-&-", u"\u00e4", u"\uffff\u0080"};
  for (int I = 0; I < 400; ++I) Names.push_back(RandomName(Rng, true));
  std::ostringstream In;
  for (const auto& N : Names) In << "e " << BigEndianHex(N) << "\n";
  const std::string Encoded = RunModel(In.str());
  std::istringstream Lines(Encoded);
  std::vector<std::string> Coded;
  std::ostringstream DecodeIn;
  for (const auto& N : Names) {
    SCOPED_TRACE(BigEndianHex(N));
    std::string Want;
    ASSERT_TRUE(std::getline(Lines, Want));
    const std::string Ours = WideToIMAPUTF7(N);
    EXPECT_EQ(Ours, Want);
    Coded.push_back(Want);
    DecodeIn << "d " << Hex(Want) << "\n";
  }
  std::istringstream Decoded(RunModel(DecodeIn.str()));
  for (size_t I = 0; I < Coded.size(); ++I) {
    SCOPED_TRACE(Coded[I]);
    std::string Want;
    ASSERT_TRUE(std::getline(Decoded, Want));
    EXPECT_EQ(BigEndianHex(IMAPUTF7ToWide(Coded[I])), Want);
    EXPECT_EQ(Want, BigEndianHex(Names[I]));
  }
}

TEST(IMAPFolderNamesTest, UTF7EncodeCases) {
  struct Case {
    std::u16string Name;
    std::string Text;
  };
  const Case Cases[] = {
      // RFC 3501's example.
      {u"~peter/mail/\u53f0\u5317/\u65e5\u672c\u8a9e", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {u"a&b", "a&-b"},
      {u"Gr\u00fcn", "Gr&APw-n"},
      // Controls and DEL are copied, not encoded.
      {std::u16string(u"\0a\x1f\x7f&\t", 6), std::string("\0a\x1f\x7f&-\t", 7)},
      // Run ends at 1, 2 and 3 units: every Base64 tail.
      {u"\u00e4", "&AOQ-"},
      {u"\u00e4\u00f6", "&AOQA9g-"},
      {u"\u00e4\u00f6\u00fc", "&AOQA9gD8-"},
      // "/" in the Base64 becomes ",".
      {u"\uffff", "&,,8-"},
      // Separate runs stay separate; a surrogate pair is two units.
      {u"\u0080x\U0001F600", "&AIA-x&2D3eAA-"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(WideToIMAPUTF7(C.Name), C.Text);
    EXPECT_EQ(IMAPUTF7ToWide(C.Text), C.Name);
  }
}

TEST(IMAPFolderNamesTest, UTF7DecodeOddAndOpenRuns) {
  struct Case {
    std::string Text;
    std::u16string Name;
  };
  const Case Cases[] = {
      {"&-", u"&"},
      {"&-&-", u"&&"},
      // An "&" without a closing "-" ends the decoding; the rest stays.
      {"a&", u"a&"},
      {"&AOQ-x&AOQ", u"\u00e4x&AOQ"},
      {"&-&AOQ-&AOQ&-x", u"&\u00e4\u00e4x"},
      // Runs with an odd number of bytes give nothing.
      {"a&AA-b", u"ab"},
      {"&AOQA-", u""},
      {"x&AGEAYgA-y&AGE-", u"xya"},
      // The tolerant decoder: "=" and characters outside the alphabet are
      // skipped, "/" is read like ",", a lone last digit is dropped.
      {"&A O=Q-", u"\u00e4"},
      {"&//8-", u"\uffff"},
      {"&AOQA9gD8B-", u"\u00e4\u00f6\u00fc"},
      {"&a&b-", u""},
      // Characters outside runs come from the system code page.
      {"\xe4&AOQ-\x80", u"\u00e4\u00e4\u20ac"},
      {"\x80&", u"\u20ac&"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(BigEndianHex(IMAPUTF7ToWide(C.Text)), BigEndianHex(C.Name));
  }
}

// glibc's encoder agrees on names of printable characters (valid UTF-16,
// no controls, no DEL, which it encodes).
TEST(IMAPFolderNamesTest, UTF7EncodingAgreesWithIconv) {
  iconv_t Cd = iconv_open("UTF-7-IMAP", "UTF-16BE");
  ASSERT_NE(Cd, reinterpret_cast<iconv_t>(-1));
  std::mt19937 Rng(7);
  for (int I = 0; I < 300; ++I) {
    const std::u16string Name = RandomName(Rng, false);
    std::string In = WideTextToBytes(Name, true);
    std::string Out(In.size() * 4 + 16, '\0');
    char* InP = In.data();
    size_t InLeft = In.size();
    char* OutP = Out.data();
    size_t OutLeft = Out.size();
    iconv(Cd, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(iconv(Cd, &InP, &InLeft, &OutP, &OutLeft), static_cast<size_t>(-1)) << errno;
    ASSERT_NE(iconv(Cd, nullptr, nullptr, &OutP, &OutLeft), static_cast<size_t>(-1)) << errno;
    Out.resize(Out.size() - OutLeft);
    EXPECT_EQ(WideToIMAPUTF7(Name), Out) << BigEndianHex(Name);
  }
  iconv_close(Cd);
}

// The server log lines written below Dir/logs/ (every file), CR LF dropped.
std::string LoggedText(const test::TempDir& Dir) {
  std::string Text;
  if (!std::filesystem::is_directory(Dir.File("logs"))) return Text;
  for (const auto& E : std::filesystem::directory_iterator(Dir.File("logs"))) Text += test::ReadFileBytes(E.path());
  return Text;
}

TEST(IMAPFolderNamesTest, MapsInboxAndSpamNames) {
  const struct {
    std::string Name;
    bool MapSpam;
    char Separator;
    bool UpperInbox;
    std::string Mapped;
  } Cases[] = {
      {"Inbox/Sent", false, '/', true, "INBOX/Sent"},
      {"inbox", false, '/', true, "INBOX"},
      {"INBOX", false, '/', false, "inbox"},
      {"iNbOx.Old.Sub", false, '.', false, "inbox.Old.Sub"},
      {"Inbox*", false, '/', true, "INBOX*"},
      {"Inbox.Sent", false, '/', true, "Inbox.Sent"},  // not the separator
      {"Inboxes", false, '/', true, "Inboxes"},
      {"MyInbox", false, '/', true, "MyInbox"},
      {"Inbo", false, '/', true, "Inbo"},
      {"", true, '/', true, ""},
      {"Spam", true, '/', true, "~spam"},
      {"sPAM", true, '/', false, "~spam"},
      {"Spam", false, '/', true, "Spam"},
      {"Spam/Old", true, '/', true, "Spam/Old"},
      {"Junk", true, '/', true, "Junk"},
  };
  for (const auto& C : Cases) {
    TShortString Name = C.Name;
    MapIMAPFolderName(Name, C.MapSpam, C.Separator, C.UpperInbox);
    EXPECT_EQ(Name, C.Mapped) << C.Name;
  }
  SpamFolderName = "Junk";
  TShortString Name = "JUNK";
  MapIMAPFolderName(Name, true, '/', true);
  EXPECT_EQ(Name, "~spam");
  Name = "Spam";
  MapIMAPFolderName(Name, true, '/', true);
  EXPECT_EQ(Name, "Spam");
  SpamFolderName = "Spam";

  EXPECT_EQ(NormalizeSlashes("a/b\\c//"), "a\\b\\c\\\\");
}

TEST(IMAPFolderNamesTest, TouchFolderChangeKeepsTheFile) {
  namespace fs = std::filesystem;
  test::TempDir Dir;
  const std::string Folder = Dir.Path() + "/Work/";
  fs::create_directories(Folder);
  TouchFolderChange(Folder);
  ASSERT_TRUE(fs::exists(Folder + "flagsext.dat")) << "a missing stamp file is made";
  EXPECT_EQ(fs::file_size(Folder + "flagsext.dat"), 0u);

  test::WriteFileBytes(Folder + "flagsext.dat", "flags of the folder");
  const auto Old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  fs::last_write_time(Folder + "flagsext.dat", Old);
  TouchFolderChange(Dir.Path() + "/Work");
  EXPECT_GT(fs::last_write_time(Folder + "flagsext.dat"), Old + std::chrono::hours(24 * 399));
  EXPECT_EQ(test::ReadFileBytes(Folder + "flagsext.dat"), "flags of the folder");

  TouchFolderChange(Dir.Path() + "/Missing/");
  EXPECT_FALSE(fs::exists(Dir.Path() + "/Missing"));
}

TEST(IMAPFolderNamesTest, MessageFileNames) {
  namespace fs = std::filesystem;
  test::TempDir Dir;
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.LogPath = Dir.File("logs/"); });
  const std::string Folder = Dir.Path() + "/inbox/";
  fs::create_directories(Folder);
  const struct {
    bool KeepName;
    int32_t Number;
    bool Temporary;
    std::string Pattern;  // after Folder
  } Cases[] = {
      {true, 0, false, "msg\\.imap"},
      {true, 3, true, "msg-3\\.tmp"},
      {false, 0, false, "[0-9]{18}\\.imap"},
      {false, 12, true, "[0-9]{18}-12\\.tmp"},
  };
  for (const auto& C : Cases) {
    TShortString Name;
    MakeMessageFileName(C.KeepName ? Folder + "msg" : Folder, C.KeepName, C.Number, Name, C.Temporary);
    ASSERT_EQ(Name.substr(0, Folder.size()), Folder);
    EXPECT_TRUE(std::regex_match(Name.substr(Folder.size()), std::regex(C.Pattern))) << Name;
  }

  // Unique names are new files, each different from the last.
  TShortString First, Second;
  MakeMessageFileName(Folder, false, 0, First, false);
  test::WriteFileBytes(First, "stored");
  MakeMessageFileName(Folder, false, 0, Second, false);
  EXPECT_NE(First, Second);
  EXPECT_FALSE(fs::exists(Second));

  TShortString Name = "stale";
  MakeMessageFileName("", false, 0, Name, false);
  EXPECT_EQ(Name, "") << "never a name in the working folder";
  EXPECT_NE(LoggedText(Dir).find("Message file name refused: no folder"), std::string::npos);
}

// In a folder so deep that a unique name would pass 255 characters the
// name is '' rather than a cut name that stays the same on every try.
TEST(IMAPFolderNamesTest, MessageFileNamesInADeepFolder) {
  namespace fs = std::filesystem;
  test::TempDir Dir;
  test::TServerConfigOverride Config([&](TServerConfig& C) { C.LogPath = Dir.File("logs/"); });
  std::string Deep = Dir.Path() + "/";
  while (Deep.size() < 240) Deep += std::string(std::min<size_t>(60, 240 - Deep.size()), 'd') + "/";
  fs::create_directories(Deep);
  // Exactly 255 characters fit.
  const std::string Fits = Deep.substr(0, 255 - 18 - 5 - 1) + "/";
  const std::string TooDeep = Fits.substr(0, Fits.size() - 1) + "x/";
  ASSERT_EQ(Fits.size() + 18 + 5, 255u);
  TShortString Name;
  MakeMessageFileName(Fits, false, 0, Name, false);
  EXPECT_EQ(Name.size(), 255u);
  MakeMessageFileName(TooDeep, false, 0, Name, false);
  EXPECT_EQ(Name, "");
  MakeMessageFileName(Fits, false, 1, Name, false);
  EXPECT_EQ(Name, "") << "the number makes it too long";
  MakeMessageFileName(Fits, false, 0, Name, true);
  EXPECT_EQ(Name.size(), 254u);

  // Nothing stored is ever handed out again.
  test::WriteFileBytes(Deep + "stored.imap", "a stored message");
  for (int I = 0; I < 3; ++I) {
    MakeMessageFileName(Deep, false, 0, Name, false);
    EXPECT_EQ(Name, "");
  }
  EXPECT_EQ(test::ReadFileBytes(Deep + "stored.imap"), "a stored message");
  // One log line per refusal: TooDeep, Fits with a number, three in Deep.
  const std::string Logged = LoggedText(Dir);
  size_t Lines = 0;
  for (size_t At = 0; (At = Logged.find("Message file name refused (too long): ", At)) != std::string::npos; ++At)
    ++Lines;
  EXPECT_EQ(Lines, 5u) << Logged;
}

}  // namespace
}  // namespace qz
