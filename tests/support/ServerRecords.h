// Account stores for test server folders: the bytes of a users.cfg made by
// tests/support/server_records.py from a JSON list of records (field names
// as the account record names them).
#pragma once

#include <stdexcept>
#include <string>

#include "support/TestUtil.h"
#include "QZTestPaths.h"

namespace qz::test {

// The users.cfg of Json ({"records": [...]}); throws when the writer fails.
inline std::string UsersCfg(const std::string& Json) {
  TempDir Dir;
  const CommandResult R = RunCommand(std::string(Python3()) + " " + QZ_SOURCE_DIR + "/tests/support/server_records.py " +
                                     QZ_SOURCE_DIR + " " + ShellQuote(Dir.File("users.cfg")) + " " + ShellQuote(Json));
  if (R.ExitCode != 0) throw std::runtime_error("server_records.py: " + R.Output);
  return ReadFileBytes(Dir.File("users.cfg"));
}

}  // namespace qz::test
