// Setting the Subject of a 50 MiB message file: SetMessageHeader (a new copy
// in the temporary folder, the old file kept) against formail -f -I on the
// same file (its output redirected to a file; -f so that it adds no "From "
// line). Both read the whole message and write a whole copy.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ServerConfigUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/HandOffUnit.h"

namespace {

constexpr size_t kMessageBytes = 50u << 20;

struct TFiles {
  std::string Dir, Message;
};

const TFiles& Files() {
  static const TFiles F = [] {
    char Template[] = "/tmp/qz-bench-hedit-XXXXXX";
    if (mkdtemp(Template) == nullptr) abort();
    TFiles R{Template, std::string(Template) + "/in.eml"};
    std::string Text =
        "Received: from client.example.org by mx.example.com\r\nFrom: Sender <a@example.org>\r\n"
        "To: b@example.com\r\nSubject: quarterly figures\r\nDate: Sun, 13 Dec 2026 09:00:00 +0000\r\n"
        "Message-Id: <1@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n";
    const std::string Line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    while (Text.size() < kMessageBytes) Text += Line;
    std::ofstream(R.Message, std::ios::binary) << Text;
    qz::ServerConfig.TempPath = R.Dir + "/temp/";
    return R;
  }();
  return F;
}

void Ours() {
  qz::TShortString Name = Files().Message;
  if (qz::SetMessageHeader(Name, "Subject: ", "[SPAM] quarterly figures", false) != qz::THeaderEdit::Done) abort();
  std::filesystem::remove(Name);
}

void Formail() {
  const std::string Command = "formail -f -I 'Subject: [SPAM] quarterly figures' < " + Files().Message + " > " +
                              Files().Dir + "/formail.eml";
  if (std::system(Command.c_str()) != 0) abort();
}

}  // namespace

int main(int argc, char** argv) {
  Files();
  const int Rc = qz::bench::RunPairs(
      argc, argv, {{"set_subject_50MiB", "formail", static_cast<double>(kMessageBytes), Ours, Formail}});
  std::filesystem::remove_all(Files().Dir);
  return Rc;
}
