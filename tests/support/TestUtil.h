// Helpers shared by the test suites: running a peer command (a Python oracle,
// an OpenSSL tool) with its output captured, a temporary folder removed at the
// end of the test, whole-file reads and writes, fixture paths, and small text
// makers (hex dumps written independently of the code under test, numbered
// names).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/SyncObjs.h"

namespace qz::test {

struct CommandResult {
  int ExitCode = -1;   // the command's exit status; -1 when it could not run
  std::string Output;  // everything it wrote to stdout
};

// Runs `command` through /bin/sh with `input` on its stdin.
CommandResult RunCommand(const std::string& command, const std::string& input = "");

// The Debian Python, which has the python3-* modules (not the first python3 on PATH).
inline const char* Python3() { return "/usr/bin/python3"; }

// Runs a Python script (given as text) with `input` on stdin; returns stdout.
// Fails the current test when the script exits non-zero.
std::string RunPython(const std::string& script, const std::string& input = "");

// Quotes a text for /bin/sh.
std::string ShellQuote(const std::string& s);

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// Puts a variable (a hook slot, a setting) back to the value it had when the
// guard was made, when the guard goes: a hook that a test body sets and that
// captures the body's locals must not outlive the body.
template <class T>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(T& Var) : FVar(Var), FSaved(Var) {}
  ~RestoreOnExit() { FVar = std::move(FSaved); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  T& FVar;
  T FSaved;
};

// A TempDir that is QZ_ROOT while it lives; the earlier value (or its
// absence) comes back on destruction.
class TempRoot : public TempDir {
 public:
  TempRoot();
  ~TempRoot();

 private:
  bool FHadRoot = false;
  std::string FOldRoot;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& data);

// The real path of a file of the build (relative to the build folder), found
// from this test program's place in it (build/tests/...); the path as made
// when it does not resolve.
std::string BuildFile(const std::string& relative);

// Path of a fixture below tests/ (e.g. "base/data/x.bin").
std::string DataPath(const std::string& relative);

// The lines of Text (a helper program's output) that are not empty.
std::vector<std::string> NonEmptyLines(const std::string& Text);
// Text cut at every tab; empty fields are kept.
std::vector<std::string> SplitTabs(const std::string& Line);

// Lower-case hex digits of every byte: "\x01\xAB" -> "01ab".
std::string Hex(const std::string& bytes);
// The bytes of pairs of hex digits (either case); an odd last digit is ignored.
std::string Unhex(const std::string& hex);
// "<prefix><n>" (built without operator+ on a literal, which GCC 12 at -O3
// wrongly reports under -Wrestrict).
std::string Numbered(const char* prefix, long long n);

// Variables for a child's environment, name => value, put over the ones it
// inherits from this process (an empty value sets the variable empty).
using TEnvList = std::vector<std::pair<std::string, std::string>>;

// Starts Argv[0] with Argv and this process's environment (with Env put
// over it), its stdout going to a pipe whose read end is put in Out; the
// child's id, -1 (Out -1) when it did not start. The caller reaps the child
// and closes Out.
pid_t SpawnWithOutputPipe(const std::vector<std::string>& Argv, int& Out, const TEnvList& Env = {});

// Runs Argv[0] with Argv, this process's environment with Env put over it,
// and stdin from /dev/null, and waits for it. ExitCode: its exit status,
// 128 + the signal when killed, -1 when it could not start; Output: its
// stdout and stderr together.
CommandResult RunProgram(const std::vector<std::string>& Argv, const TEnvList& Env = {});
// What Fd gives up to and including Marker, or to its end.
std::string ReadUntilMarker(int Fd, const std::string& Marker);

// Every key of an INI text as "section/key" => value, and every section as
// "section/" => section, read by Python's configparser (strict: a section or
// key that stands twice fails the test); bytes are kept as they are.
std::map<std::string, std::string> ConfigParserKeys(const std::string& IniText);

// The "#define NAME value" lines of a Windows header (mingw-w64's), with
// "(A | B)", "(WM_USER + n)" and "__MSABI_LONG(n)" worked out from numbers and
// names defined before; a name whose value is anything else is left out.
std::map<std::string, long> HeaderDefines(const std::string& path);

// Every size.dat below MailRoot (and its own) against a recount of its
// folder's tree, made here by walking it: a folder whose tree holds counted
// files (names ending in ".imap" or ".tmp") has a size.dat of exactly
// "<bytes>\r\n<files>\r\n"; a folder without any has none or "0\r\n0\r\n".
// One line per folder that disagrees; empty when all agree.
std::vector<std::string> SizeFilesAgainstRecount(const std::string& MailRoot);

// True when another thread can take the lock right now.
bool FreeForOthers(platform::TCriticalSection* Lock);

}  // namespace qz::test
