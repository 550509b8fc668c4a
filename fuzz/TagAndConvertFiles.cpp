// "tags.dat" and "headerconvert.dat" of any content, with any envelope
// sender and From header. Input: one selector byte, then the file's text,
// the envelope sender and the From value separated by NUL bytes.
// ConvertSenderDomain keeps the message body, leaves the envelope sender
// unchanged or makes it "<alias@domain>", and changes the From value only
// in its first address at the old domain. ApplyTagsFile either leaves the
// message where it was or replaces it with a tagged copy.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/MimeMessageUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/SMTPUnit.h"
#include "server/core/SenderConvertUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

std::string Field(const std::string& Text, size_t Index) {
  size_t Start = 0;
  for (size_t I = 0; I < Index; ++I) {
    Start = Text.find('\0', Start);
    if (Start == std::string::npos) return std::string();
    ++Start;
  }
  const size_t End = Text.find('\0', Start);
  return Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
}

qz::test::TServerFixture& Server() {
  static std::unique_ptr<qz::test::TServerFixture> Fixture = [] {
    qz::test::TServerLayout L;
    L.Domains = {{"local.test", {}}, {"second.test", {}}};
    L.ConfigFiles = {{"h.txt", "HEAD\r\n"}, {"f.htm", "<i>FOOT</i>\r\n"}};
    return std::make_unique<qz::test::TServerFixture>(L);
  }();
  return *Fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  qz::test::TServerFixture& S = Server();
  if (Size == 0) return 0;
  const std::string Rest(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const std::string File = Field(Rest, 0), Sender = Field(Rest, 1), From = Field(Rest, 2);
  if (From.find_first_of("\r\n") != std::string::npos) return 0;  // one header line
  // Tag files only of the configuration folder (no device or other file).
  if (File.find_first_of("/\\") != std::string::npos) return 0;
  const std::string Body = "\r\nbody line\r\n";
  const std::string Message = "From: " + From + "\r\nContent-Type: text/plain\r\n" + Body;
  const std::string In = S.TempDir() + "in.eml";
  qz::fuzz::WriteFuzzFile(In, Message);
  qz::TSMTPConnection Conn;
  Conn.FileName = In;
  Conn.MailFrom = Sender.substr(0, 255);
  Conn.Recipients = "<a@local.test>;<b@far.example>";
  Conn.RecipientCount = 2;

  if (Data[0] % 2 == 0) {
    qz::fuzz::WriteFuzzFile(S.ConfigDir() + "headerconvert.dat", File);
    const std::string OldFrom = Conn.MailFrom;
    qz::ConvertSenderDomain(Conn);
    if (Conn.MailFrom != OldFrom &&
        (Conn.MailFrom.size() < 3 || Conn.MailFrom.front() != '<' || Conn.MailFrom.back() != '>' ||
         Conn.MailFrom.find('@') == std::string::npos))
      abort();
    const std::string Out = qz::fuzz::ReadFuzzFile(Conn.FileName, false);
    if (Out.size() < Body.size() || Out.compare(Out.size() - Body.size(), Body.size(), Body) != 0) abort();
    std::filesystem::remove(Conn.FileName);
  } else {
    qz::fuzz::WriteFuzzFile(S.ConfigDir() + "tags.dat", File);
    qz::TShortString NewFile;
    qz::ApplyTagsFile("", Sender, In, Conn, NewFile);
    if (NewFile == In) {
      if (qz::fuzz::ReadFuzzFile(In, false) != Message) abort();
    } else if (std::filesystem::exists(In) || !std::filesystem::exists(NewFile)) {
      abort();
    }
    std::filesystem::remove(NewFile);
  }
  return 0;
}
