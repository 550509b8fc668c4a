#include "server/core/IMAPFolderNames.h"

#include <cstddef>
#include <cstdint>

#include <cstdio>
#include <mutex>

#include "base/Base64.h"
#include "base/FileUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Clock.h"
#include "platform/win/CodePage.h"
#include "platform/win/Processes.h"

namespace qz {

namespace pf = qz::platform;

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Appends the characters Text[From, To) taken from the system code page
// (plain ASCII needs no conversion).
void AppendPlain(const std::string& Text, size_t From, size_t To, std::u16string& Name) {
  bool ascii = true;
  for (size_t i = From; i < To; ++i) {
    if (static_cast<unsigned char>(Text[i]) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    const size_t at = Name.size();
    Name.resize(at + (To - From));
    for (size_t i = From; i < To; ++i) Name[at + (i - From)] = static_cast<unsigned char>(Text[i]);
  } else {
    Name += pf::AnsiToWide(Text.substr(From, To - From));
  }
}

}  // namespace

void IMAPUTF7ToWide(const std::string& Text, std::u16string& Name) {
  Name.clear();
  Name.reserve(Text.size());
  const size_t n = Text.size();
  std::string payload, bytes;
  size_t plain = 0;  // start of the characters not yet taken over
  size_t i = 0;
  while (i < n) {
    const size_t amp = Text.find('&', i);
    if (amp == std::string::npos) break;
    const size_t dash = Text.find('-', amp + 1);
    if (dash == std::string::npos) break;  // kept as it is, with the rest
    AppendPlain(Text, plain, amp, Name);
    if (dash == amp + 1) {
      Name += u'&';
    } else {
      payload.assign(Text, amp + 1, dash - amp - 1);
      for (char& c : payload)
        if (c == ',') c = '/';
      Base64Decode(payload, false, bytes);
      if (bytes.size() % 2 == 0) {
        const size_t at = Name.size();
        Name.resize(at + bytes.size() / 2);
        for (size_t k = 0; k < bytes.size(); k += 2)
          Name[at + k / 2] = static_cast<char16_t>((static_cast<unsigned char>(bytes[k]) << 8) |
                                                   static_cast<unsigned char>(bytes[k + 1]));
      }
    }
    i = plain = dash + 1;
  }
  AppendPlain(Text, plain, n, Name);
}

void WideToIMAPUTF7(const std::u16string& Name, std::string& Text) {
  Text.clear();
  Text.reserve(Name.size() + Name.size() / 2);
  const size_t n = Name.size();
  size_t i = 0;
  while (i < n) {
    const char16_t c = Name[i];
    if (c < 0x80) {
      Text += static_cast<char>(c);
      if (c == u'&') Text += '-';
      ++i;
      continue;
    }
    // A run of characters of 128 and above: 16 bits each, 6 bits a digit.
    Text += '&';
    uint32_t acc = 0;
    int bits = 0;
    for (; i < n && Name[i] >= 0x80; ++i) {
      acc = (acc << 16) | Name[i];
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        Text += kAlphabet[(acc >> bits) & 0x3F];
      }
      acc &= (1u << bits) - 1;
    }
    if (bits > 0) Text += kAlphabet[(acc << (6 - bits)) & 0x3F];
    Text += '-';
  }
}

TShortString SpamFolderName = "Spam";

std::string NormalizeSlashes(const std::string& Text) {
  std::string Result = Text;
  for (char& C : Result)
    if (C == '/') C = '\\';
  return Result;
}

void MapIMAPFolderName(TShortString& Name, bool MapSpam, char Separator, bool UpperInbox) {
  const char* Inbox = UpperInbox ? "INBOX" : "inbox";
  const std::string Lower = pf::LowerCase(Name);
  if (Lower == "inbox") {
    Name = Inbox;
  } else if (Lower.size() > 5 && Lower.compare(0, 5, "inbox") == 0 && (Lower[5] == '*' || Lower[5] == Separator)) {
    Name.replace(0, 5, Inbox);
  }
  if (MapSpam && Lower == pf::LowerCase(SpamFolderName)) Name = "~spam";
}

void TouchFolderChange(const TShortString& Folder) {
  if (Folder.empty()) {
    WriteLog(0, 0, "SYSTEM", "Folder change not recorded: no folder", 1);
    return;
  }
  std::string FileName = Folder;
  if (FileName.back() != '/') FileName += '/';
  FileName += "flagsext.dat";
  const int32_t Stamp = pf::DateTimeToFileDate(pf::Now());
  if (FileSetDateU(FileName, Stamp, true)) return;
  // Append mode creates a missing file and never truncates an existing one;
  // the new file takes the stamp too.
  if (FILE* F = std::fopen(FileName.c_str(), "ab")) {
    std::fclose(F);
    FileSetDateU(FileName, Stamp, true);
  }
}

void MakeMessageFileNameEnding(const TShortString& Base, const std::string& Ending, TShortString& Name) {
  Name.clear();
  if (Base.empty()) {
    WriteLog(0, 0, "SYSTEM", "Message file name refused: no folder", 1);
    return;
  }
  // A unique name is Base + a 14-digit time stamp + a 4-digit counter.
  if (Base.size() + 18 + Ending.size() > MaxMessageFileNameLength) {
    WriteLog(0, 0, "SYSTEM", "Message file name refused (too long): " + Base, 1);
    return;
  }
  for (int Round = 0; Round < 3; ++Round) {
    const uint64_t Second = pf::GetSystemTimeAsFileTime() / 10000000;
    TShortString Unique;
    GetUniqueFileName(Base, Ending, false, Unique);
    if (!Unique.empty() && !FileExistsU(Unique, false)) {
      Name = Unique;
      return;
    }
    // Every name of this second is taken: the next second brings new ones.
    // One thread waits at a time, so the clock moves by one second only.
    static std::mutex WaitLock;
    std::lock_guard<std::mutex> Guard(WaitLock);
    const uint64_t Now = pf::GetSystemTimeAsFileTime() / 10000;
    if (Now / 1000 == Second) pf::Sleep(static_cast<pf::DWORD>(1000 - Now % 1000));
  }
  WriteLog(0, 0, "SYSTEM", "Message file name refused (no free name): " + Base, 1);
}

std::string MessageWorkFileName(const std::string& Name) {
  // The thread's id (unique among the running threads of every process)
  // keeps two writers that drew the same name off each other's work file.
  return Name + "." + std::to_string(pf::GetCurrentThreadId()) + MessageWorkExtension;
}

void MakeMessageFileName(const TShortString& Base, bool KeepName, int32_t Number, TShortString& Name, bool Temporary) {
  Name.clear();
  std::string Ending = Number != 0 ? "-" + pf::IntToStr(Number) : std::string();
  Ending += Temporary ? ".tmp" : ".imap";
  if (!KeepName) {
    MakeMessageFileNameEnding(Base, Ending, Name);
    return;
  }
  if (Base.empty()) {
    WriteLog(0, 0, "SYSTEM", "Message file name refused: no folder", 1);
    return;
  }
  if (Base.size() + Ending.size() > MaxMessageFileNameLength) {
    WriteLog(0, 0, "SYSTEM", "Message file name refused (too long): " + Base, 1);
    return;
  }
  Name = Base + Ending;
}

}  // namespace qz
