// The header editors of messages in delivery on any message file: set,
// delete by name, delete by mask and append. An edit either refuses the file
// whole (unreadable or an oversized header block: the file stays as it was)
// or writes a copy whose header shows the change and whose body is the old
// body byte for byte.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/MimeMessageUnit.h"
#include "base/ServerConfigUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/HandOffUnit.h"

namespace {

// The target's folder, which is also the temporary folder of the editors.
const std::string& Dir() {
  static const std::string& D = [] () -> const std::string& {
    const std::string& F = qz::fuzz::FuzzFolder("qz-fuzz-hedit");
    qz::ServerConfig.TempPath = F;
    return F;
  }();
  return D;
}

// The body: the bytes after the first line that is empty or "." (CR before
// the LF allowed); '' when the header runs to the end.
std::string BodyOf(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) return std::string();
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == ".") return text.substr(lf + 1);
    start = lf + 1;
  }
  return std::string();
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string src = Dir() + "src.eml";
  const std::string body = BodyOf(text);
  size_t lf = 0;
  for (char c : text) lf += c == '\n';
  // Small files: the readers see every header line of the copy.
  const bool small = lf < 2000 && size < 60000 && (text.empty() || (text[0] != ' ' && text[0] != '\t'));

  for (int op = 0; op < 4; ++op) {
    qz::fuzz::WriteFuzzFile(src, text);
    qz::TShortString name = src;
    qz::THeaderEdit result = qz::THeaderEdit::Failed;
    switch (op) {
      case 0: result = qz::SetMessageHeader(name, "X-Fuzz: ", "v1\r\nBcc: x", true); break;
      case 1: result = qz::DeleteMessageHeader(name, "X-Fuzz: ", true, false); break;
      case 2: result = qz::DeleteMessageHeader(name, "x-fuzz*", true, true); break;
      case 3: result = qz::AppendMessageHeader(name, "X-Fuzz-Added: ", " a\tb ", true); break;
    }
    if (result != qz::THeaderEdit::Done) {
      if (name != src || qz::fuzz::ReadFuzzFile(src) != text) abort();
      continue;
    }
    if (name == src || std::filesystem::exists(src)) abort();
    const std::string copy = qz::fuzz::ReadFuzzFile(name);
    if (!EndsWith(copy, body)) abort();
    if (small) {
      bool found = false;
      const std::string value = qz::GetHeaderValueEx(name, "X-Fuzz: ", found, 0, "", "");
      switch (op) {
        case 0: if (value != "v1  Bcc: x" || !qz::GetHeaderValueEx(name, "Bcc: ", found, 0, "", "").empty()) abort(); break;
        case 1:
        case 2: if (found) abort(); break;
        case 3: if (qz::GetFileHeader(name, "X-Fuzz-Added: ") != "a\tb") abort(); break;
      }
    }
    std::filesystem::remove(name);
  }
  return 0;
}
