// A list's remove file applied to its member file: the input is split at its
// first zero byte into the ".rem" file and the member file. The member file
// afterwards holds the lines it had, whole and in order, less exactly those
// whose address the remove file lists; the ".rem" file and the rewrite's
// temporary file are gone.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/services/MailingListUnit.h"

namespace {

std::vector<std::string> Lines(const std::string& Bytes) {
  std::vector<std::string> Result;
  size_t Pos = 0;
  while (Pos < Bytes.size()) {
    size_t End = Bytes.find('\n', Pos);
    std::string Line = Bytes.substr(Pos, End == std::string::npos ? std::string::npos : End - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Result.push_back(Line);
    if (End == std::string::npos) break;
    Pos = End + 1;
  }
  return Result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::ServerConfig.LogPath = "";
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Zero = Input.find('\0');
  const std::string Rem = Input.substr(0, Zero);
  const std::string Members = Zero == std::string::npos ? std::string() : Input.substr(Zero + 1);
  const std::string Base = qz::fuzz::FuzzFolder("qz-fuzz-removefile") + "members.txt";
  qz::fuzz::WriteFuzzFile(Base, Members);
  qz::fuzz::WriteFuzzFile(Base + ".rem", Rem);

  if (!qz::ApplyRemoveFile(Base, false)) std::abort();
  if (std::filesystem::exists(Base + ".rem") || std::filesystem::exists(Base + ".rm$")) std::abort();
  const std::string Text = qz::RemoveFileText(Rem);
  const std::vector<std::string> Before = Lines(Members);
  const std::vector<std::string> After = Lines(qz::fuzz::ReadFuzzFile(Base));
  size_t Next = 0;
  for (const std::string& Line : Before) {
    const bool Removed = qz::MemberLineRemoved(Line, Text);
    if (Removed) continue;
    if (Next >= After.size() || After[Next] != Line) std::abort();
    ++Next;
  }
  if (Next != After.size()) std::abort();
  return 0;
}
