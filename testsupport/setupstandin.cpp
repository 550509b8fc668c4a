// setupstandin: plays the installer `Setup` as the automatic update starts
// it. It writes what it got to $QZ_ROOT/setup-args.txt (default root
// ~/.qz) and ends with 0: the path it was started by on the first line, then
// each argument on a line of its own (LF line ends). The file is written
// under a temporary name and renamed, so a reader never sees half of it.
// Exit code 1 when the file could not be written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string root;
  if (const char* env = std::getenv("QZ_ROOT"); env && *env) {
    root = env;
  } else if (const char* home = std::getenv("HOME")) {
    root = std::string(home) + "/.qz";
  } else {
    return 1;
  }
  const std::string target = root + "/setup-args.txt";
  const std::string temp = target + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
    out.flush();
    if (!out) {
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
