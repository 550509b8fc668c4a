// The environment a child gets from CreateProcess's environment block, read
// back through `env -0`, and this process's own block.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/Files.h"
#include "platform/win/Processes.h"

namespace qz::platform {
namespace {

using namespace std::string_literals;

// What `env -0` prints when started with `environment` (nullptr: inherited),
// from the command line or from the argument vector.
std::string ChildEnvironment(const std::string* environment, bool fromArgs) {
  HANDLE rd = 0, wr = 0;
  EXPECT_TRUE(CreatePipe(rd, wr));
  STARTUPINFO si;
  si.UseStdHandles = true;
  si.hStdOutput = wr;
  PROCESS_INFORMATION pi;
  const BOOL started = fromArgs ? CreateProcess(std::vector<std::string>{"/usr/bin/env", "-0"}, true, 0, environment,
                                                si, pi)
                                : CreateProcess("/usr/bin/env -0", true, 0, environment, si, pi);
  CloseHandle(wr);
  std::string out;
  if (started) {
    char buf[512];
    DWORD n;
    while (ReadFile(rd, buf, sizeof buf, n)) out.append(buf, n);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "env did not start";
  }
  CloseHandle(rd);
  return out;
}

std::string OwnBlock() {
  char* block = GetEnvironmentStrings();
  const char* p = block;
  while (*p) p += std::strlen(p) + 1;
  std::string copy(block, static_cast<size_t>(p + 1 - block));
  EXPECT_TRUE(FreeEnvironmentStrings(block));
  return copy;
}

TEST(ProcessEnvironmentTest, ChildGetsExactlyTheBlocksEntries) {
  struct Case {
    const char* Name;
    std::string Block;
    std::string Printed;
  } cases[] = {
      {"two entries", "A=1\0B=x y\0\0"s, "A=1\0B=x y\0"s},
      {"order kept, value with '='", "Z=last=1\0A=first\0\0"s, "Z=last=1\0A=first\0"s},
      {"closing entry missing", "A=1\0B=2"s, "A=1\0B=2\0"s},
      {"nothing read past the closing entry", "A=1\0\0B=2\0\0"s, "A=1\0"s},
      {"empty block", ""s, ""s},
      {"only the closing entry", "\0"s, ""s},
  };
  for (const auto& c : cases)
    for (bool fromArgs : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (fromArgs ? " (arguments)" : " (command line)"));
      EXPECT_EQ(ChildEnvironment(&c.Block, fromArgs), c.Printed);
    }
}

TEST(ProcessEnvironmentTest, OwnBlockListsTheEnvironmentAndIsWhatChildrenInherit) {
  ASSERT_EQ(setenv("QZ_ENV_PROBE", "a=b c", 1), 0);
  const std::string block = OwnBlock();
  EXPECT_NE(block.find("\0QZ_ENV_PROBE=a=b c\0"s), std::string::npos);
  EXPECT_EQ(block.substr(block.size() - 2), "\0\0"s);
  // Without a block the child inherits: it prints this process's block
  // without the closing empty entry.
  for (bool fromArgs : {false, true}) EXPECT_EQ(ChildEnvironment(nullptr, fromArgs), block.substr(0, block.size() - 1));
  // Handed back as the block, the same environment arrives.
  EXPECT_EQ(ChildEnvironment(&block, true), block.substr(0, block.size() - 1));
  unsetenv("QZ_ENV_PROBE");
  EXPECT_EQ(OwnBlock().find("QZ_ENV_PROBE="), std::string::npos);
}

}  // namespace
}  // namespace qz::platform
