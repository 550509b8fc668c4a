// A stand-in machine for running the real installer as a user would: a
// temporary QZ_ROOT (registry hives, known folders, process table), the
// installation package copied into a download folder, and runs of
// setup.exe in a process of its own, played by a script file, with the
// forms journal and the shell's journal of opens read back afterwards.
//
// QZ_ROOT is set in this process too while the machine lives, so that the
// test reads the same registry and folders as the programs it started.
#pragma once

#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/win/WinTypes.h"
#include "support/TestUtil.h"

namespace qz::test {

// One finished run of a program.
struct TSetupResult {
  int ExitCode = -1;
  std::vector<std::string> Journal;  // the forms journal, line by line
  std::vector<std::string> Shell;    // the shell's journal of opens
  std::string Output;                // stdout and stderr
  // The journal lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const;
  // The text="..." of every "box" line, unescaped, in order.
  std::vector<std::string> BoxTexts() const;
  // The journal as one text, for failure messages.
  std::string JournalText() const;
};

class TSetupMachine {
 public:
  TSetupMachine();
  ~TSetupMachine();
  TSetupMachine(const TSetupMachine&) = delete;
  TSetupMachine& operator=(const TSetupMachine&) = delete;

  const std::string& Root() const { return FRoot.Path(); }
  // <root>/Downloads/setup/ with a copy of the package (made by the constructor).
  std::string Download() const { return Root() + "/Downloads/setup/"; }
  // The default installation folder, <root>/Program Files/TulvoConnector/.
  std::string InstallDir() const { return Root() + "/Program Files/TulvoConnector/"; }
  // The folder of the package the build made.
  static std::string PackageDir();

  // Runs `exe` (default: the downloaded setup.exe) with `args`, the user
  // played by `script` (one move a line). `env` adds or, as "-NAME", removes
  // environment variables of the run (TEMP is <root>/Temp unless changed).
  TSetupResult Run(const std::vector<std::string>& args, const std::vector<std::string>& script,
                   const std::string& exe = "", const std::vector<std::string>& env = {});

  // Every key below `key` (itself included) of `root` with its values, one
  // "key" line and one "  name = TYPE:data" line per value, sorted; binary
  // data in hex. Empty when the key does not exist.
  static std::string RegistryDump(platform::HKEY root, const std::string& key);
  // Every file below `folder`, relative, sorted ("a/b.txt"); folders end in "/".
  static std::vector<std::string> Tree(const std::string& folder);

 private:
  TempDir FRoot;
  int FRuns = 0;

 public:
  // Run, but the output is read only until `marker` has come (or to its
  // end; an empty marker: to its end): a program the run starts and leaves
  // running (a restarted host) keeps the output open. The result's Output
  // ends at the marker.
  TSetupResult RunUntilOutput(const std::string& marker, const std::vector<std::string>& args,
                              const std::vector<std::string>& script, const std::string& exe = "",
                              const std::vector<std::string>& env = {});
};

// The lines of a text file (none when it is missing).
std::vector<std::string> ReadLines(const std::string& path);
// The ids of the listed processes (platform/win/ProcessTable.h) whose program is `path`.
std::vector<platform::DWORD> ListedAs(const std::string& path);

}  // namespace qz::test
