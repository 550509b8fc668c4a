// Message files as found on the disk: the header readers, the part walker
// (whole and in pieces of 64 bytes, which must give the same text) and the
// header changes on any bytes. A header added at the top is found there, and
// adding it and removing it again is stable from the second round on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/MimeMessageUnit.h"
#include "fuzz/support/FuzzFolder.h"

namespace {

const std::string& Dir() { return qz::fuzz::FuzzFolder("qz-fuzz-mime"); }

// Adds "X-Fuzz: 1" at the top of from, writes the result to to after
// removing it again; the text written.
std::string AddAndRemove(const std::string& from, const std::string& to) {
  const std::string added = Dir() + "added.eml";
  if (qz::AddFileHeader(from, "X-Fuzz: ", "1", added, true) != added) abort();
  if (qz::RemoveFileHeader(added, "X-Fuzz:", to, false) != to) abort();
  return qz::fuzz::ReadFuzzFile(to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string src = Dir() + "src.eml";
  qz::fuzz::WriteFuzzFile(src, text);

  for (int32_t mode = 0; mode < 4; ++mode) {
    (void)qz::GetHeaderValue(src, "Subject: ", mode, "", "");
    (void)qz::GetHeaderValue("", "content-type:", mode, "received", text);
  }
  (void)qz::GetMessageCharset(src);
  (void)qz::LoadMessageHeader(src);
  (void)qz::HTMLToText(text, "iso-8859-1");

  for (const char* pattern : {"text/*", "*"}) {
    for (bool skipNamed : {false, true}) {
      std::string whole;
      int32_t lines = 0;
      qz::TMIMEPartInfo info;
      if (qz::ExtractMessageText(src, whole, 0, lines, pattern, &info, 0, skipNamed)) abort();
      std::string pieces;
      int32_t counter = 0, calls = 0;
      while (qz::ExtractMessageText(src, pieces, 64, counter, pattern, nullptr, 0, skipNamed))
        if (++calls > 100000) abort();
      if (pieces != whole || counter != lines) abort();
      (void)qz::ExtractMessageText(src, pieces, 0, counter, pattern, nullptr, 7, skipNamed);
    }
  }

  // The header changes. Within the reading limits a header added at the top
  // is the first one found.
  const std::string top = Dir() + "top.eml";
  if (qz::AddFileHeader(src, "X-Fuzz: ", "1", top, true) != top) abort();
  if (!text.empty() && text[0] != ' ' && text[0] != '\t' && qz::GetFileHeader(top, "X-Fuzz: ") != "1") abort();
  const std::string set = Dir() + "set.eml";
  if (qz::SetFileHeader(src, "Subject: ", "s", true, set, false, false) != set) abort();
  (void)qz::RemoveFileHeader(src, "X-*", set, true);
  (void)qz::SetFileHeader(src, "*", "w", false, set, false, true);
  size_t lf = 0;
  for (char c : text) lf += c == '\n';
  if (lf < 2000 && size < 60000) {
    const std::string once = AddAndRemove(src, Dir() + "once.eml");
    const std::string twice = AddAndRemove(Dir() + "once.eml", Dir() + "twice.eml");
    if (once != twice) abort();
  }
  return 0;
}
