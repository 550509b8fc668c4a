// A list server's ".confirm.dat" and the subject of a reply. The input is
// the file's text, a NUL byte, then the subject. Taking a confirmation only
// drops records (every line left was a line of the input, each with CR LF),
// a second look at the same moment drops nothing more, and a record made by
// ConfirmationRecord from the input's command comes back with that command.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/core/AutoReplyUnit.h"
#include "server/core/ListServerUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const size_t Nul = Input.find('\0');
  const std::string File = Input.substr(0, Nul);
  const std::string Subject = Nul == std::string::npos ? std::string() : Input.substr(Nul + 1);
  const double Now = 46000.25;

  std::string Text = File;
  qz::TConfirmation Found;
  bool Changed = false;
  const bool Matched = qz::TakeConfirmation(Text, Subject, Now, nullptr, Found, Changed);
  if (Matched && !Changed) std::abort();
  if (Changed) {
    for (size_t Start = 0; Start < Text.size();) {
      const size_t End = Text.find("\r\n", Start);
      if (End == std::string::npos || End == Start) std::abort();
      if (File.find(Text.substr(Start, End - Start)) == std::string::npos) std::abort();
      Start = End + 2;
    }
    std::string Again = Text;
    bool ChangedAgain = false;
    qz::TConfirmation Other;
    if (qz::TakeConfirmation(Again, "", Now, nullptr, Other, ChangedAgain) || ChangedAgain) std::abort();
  }

  const std::string Id = "0123456789ABCDEF";
  std::string Record = qz::ConfirmationRecord("<m@x.org>", "list@x.org", Id, Subject, Now) + "\r\n";
  qz::TConfirmation Back;
  if (!qz::TakeConfirmation(Record, "Re: [" + Id + "]", Now, nullptr, Back, Changed)) std::abort();
  if (Back.CommandLine != qz::SingleLineValue(Subject) || Back.Member != "<m@x.org>" || !Record.empty())
    std::abort();
  return 0;
}
