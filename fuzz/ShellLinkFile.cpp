// Shortcut files on untrusted bytes: the link object loads any file without
// crashing, and whatever it loads saves to a file that loads back to the
// same values and saves to the same bytes again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/com/ComObject.h"
#include "platform/win/ShellLink.h"

namespace {

using namespace qz::platform;

// The process id keeps parallel fuzzing processes apart: pid 42 gives "/tmp/qzfuzz-lnk-42-in.lnk"
// when TMPDIR is unset or empty.
std::string Scratch(const char* name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/qzfuzz-lnk-" + std::to_string(getpid()) + "-" + name;
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Widens each byte to one UTF-16 unit without decoding UTF-8, so paths must be ASCII.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

ComPtr<IPersistFile> NewLink() {
  ComPtr<IClassFactory> factory = ShellLinkClassFactory();
  IPersistFile* file = nullptr;
  if (FAILED(factory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&file))) || !file)
    std::abort();
  // CreateInstance returns a reference the caller owns, which the pointer takes over here.
  return ComPtr<IPersistFile>::Adopt(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = Scratch("in.lnk"), first = Scratch("first.lnk"), second = Scratch("second.lnk");
  {
    // The inner scope closes the stream, so all bytes are on disk before Load.
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ComPtr<IPersistFile> link = NewLink();
  // Refusing the input is a valid outcome; after a successful load, any later failure aborts.
  if (SUCCEEDED(link->Load(Wide(input).c_str(), 0))) {
    if (FAILED(link->Save(Wide(first).c_str(), false))) std::abort();
    // A fresh object, so values left from the first load cannot hide one missing from the saved
    // file.
    ComPtr<IPersistFile> again = NewLink();
    if (FAILED(again->Load(Wide(first).c_str(), 0))) std::abort();
    if (FAILED(again->Save(Wide(second).c_str(), false))) std::abort();
    if (ReadAll(first) != ReadAll(second)) std::abort();
  }
  // An abort skips this cleanup, leaving the files behind.
  unlink(input.c_str());
  unlink(first.c_str());
  unlink(second.c_str());
  return 0;
}
