// The IMAP copy of a message file against a model: the input's first byte
// places the rest across the 64 KiB block edge of the copy (after up to 255
// filler bytes ending in a line feed or not, or at offset 0); the copy must
// equal the file with every "." that follows a line feed removed, carry
// the file's date, leave no work file beside it and replace nothing.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/core/IMAPFolderNames.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/SMTPUnit.h"
#include "testsupport/ServerFixture.h"

namespace {

void Check(bool Condition) {
  if (!Condition) std::abort();
}

qz::test::TServerFixture& Server() {
  static qz::test::TServerFixture* S = new qz::test::TServerFixture(qz::test::TServerLayout());
  return *S;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The model: every "." right after a line feed goes.
std::string Unstuffed(const std::string& Data) {
  std::string Out;
  for (size_t I = 0; I < Data.size(); ++I)
    if (!(Data[I] == '.' && I > 0 && Data[I - 1] == '\n')) Out += Data[I];
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  qz::test::TServerFixture& S = Server();
  const uint8_t Place = Data[0];
  std::string Message(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  if (Place != 0) {
    // Filler up to just before the block edge; odd places end it in "\n".
    std::string Filler(65536 - Place, 'x');
    if (Place % 2 == 1) Filler.back() = '\n';
    Message = Filler + Message;
  }
  const std::string Source = S.TempFile("m.eml", Message);
  qz::TSMTPConnection Conn;
  Conn.FileName = Source;
  const std::string Target = S.MailDir() + "copy.imap";
  Check(qz::CopyToImapFile(Target, Conn));
  Check(ReadAll(Target) == Unstuffed(Message));
  struct stat A {}, B {};
  Check(stat(Source.c_str(), &A) == 0 && stat(Target.c_str(), &B) == 0);
  Check(A.st_mtim.tv_sec == B.st_mtim.tv_sec);
  Check(!std::filesystem::exists(qz::MessageWorkFileName(Target)));
  // A second copy to the same name takes a fresh one.
  Check(qz::CopyToImapFile(Target, Conn));
  Check(ReadAll(Target) == Unstuffed(Message));
  size_t Copies = 0;
  for (const auto& E : std::filesystem::directory_iterator(S.MailDir())) {
    const std::string Name = E.path().filename().string();
    if (Name.size() > 5 && Name.compare(Name.size() - 5, 5, ".imap") == 0) {
      ++Copies;
      Check(ReadAll(E.path().string()) == Unstuffed(Message));
      std::filesystem::remove(E.path());
    }
  }
  Check(Copies == 2);
  return 0;
}
