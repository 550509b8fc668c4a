/*
 * Gives the tests their common ground: running child programs, making scratch folders, moving
 * bytes to and from files, and parsing or recounting what the code under test leaves behind.
 * Children start in two ways. RunCommand and RunPython go through a shell with stdin taken from a
 * scratch file, while RunProgram and SpawnWithOutputPipe share Spawn, which uses posix_spawn with
 * no shell and hands back the read end of a pipe. TempRoot changes QZ_ROOT for the whole process
 * until it is destroyed, so nested ones must end in reverse order.
 */
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include "QZTestPaths.h"

namespace qz::test {

// A quote inside single quotes cannot be escaped, so each one closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. An empty string gives '', which the shell
// still passes as an argument.
std::string ShellQuote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// Input goes through a file rather than a second pipe, so a child that writes much before reading
// cannot deadlock with this process. Stderr is captured only when the command itself redirects it.
CommandResult RunCommand(const std::string& command, const std::string& input) {
  CommandResult result;
  TempDir dir;
  std::string in = dir.File("stdin");
  WriteFileBytes(in, input);
  // The parentheses make the redirection cover the whole command, so in "a; b" both parts read the
  // input, not just b.
  std::string full = "(" + command + ") < " + ShellQuote(in);
  FILE* p = popen(full.c_str(), "r");
  if (!p) return result;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.Output.append(buf, n);
  int status = pclose(p);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The script goes in a file, which leaves stdin free for input. A nonzero exit marks the test
// failed but does not end it: the caller still gets what was printed.
std::string RunPython(const std::string& script, const std::string& input) {
  TempDir dir;
  std::string file = dir.File("script.py");
  WriteFileBytes(file, script);
  CommandResult r = RunCommand(std::string(Python3()) + " " + ShellQuote(file), input);
  EXPECT_EQ(r.ExitCode, 0) << "python script failed:\n" << script;
  return r.Output;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qztest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and tmpl holds the real
  // folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  FPath = tmpl;
}

TempDir::~TempDir() {
  // With an error code passed in, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

TempRoot::TempRoot() {
  const char* old = std::getenv("QZ_ROOT");
  // Kept apart from the value, so that a variable that was unset is unset again rather than left
  // as an empty string.
  FHadRoot = old != nullptr;
  if (FHadRoot) FOldRoot = old;
  setenv("QZ_ROOT", Path().c_str(), 1);
}

TempRoot::~TempRoot() {
  if (FHadRoot)
    setenv("QZ_ROOT", FOldRoot.c_str(), 1);
  else
    unsetenv("QZ_ROOT");
}

std::vector<std::string> NonEmptyLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);)
    if (!Line.empty()) Lines.push_back(Line);
  return Lines;
}

// Empty fields are kept, so n tabs always give n + 1 fields: "a\t\tb" gives "a", "" and "b", and
// an empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& Line) {
  std::vector<std::string> Fields;
  size_t Start = 0;
  for (;;) {
    const size_t Tab = Line.find('\t', Start);
    Fields.push_back(Line.substr(Start, Tab == std::string::npos ? std::string::npos : Tab - Start));
    if (Tab == std::string::npos) return Fields;
    Start = Tab + 1;
  }
}

// A file that cannot be opened reads as "", just like an empty one; callers that must tell them
// apart check for existence themselves.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string DataPath(const std::string& relative) { return std::string(QZ_TEST_DATA_DIR) + "/" + relative; }

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not turn into negative indexes: 0xAF gives digits 10
  // and 15, "af".
  for (unsigned char c : bytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

std::string Unhex(const std::string& hex) {
  std::string r;
  // Takes whole pairs only, so a last odd digit is ignored; std::stoi throws when a pair does not
  // start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) r += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return r;
}

std::string Numbered(const char* prefix, long long n) {
  std::string s = prefix;
  s += std::to_string(n);
  return s;
}

namespace {

// This process's environment with Env put over it, as "name=value" texts.
std::vector<std::string> ChildEnvironment(const TEnvList& Env) {
  std::vector<std::string> Vars;
  for (char** E = environ; *E != nullptr; ++E) {
    const std::string Var = *E;
    const std::string Name = Var.substr(0, Var.find('='));
    bool Replaced = false;
    // An inherited variable that Env also names is left out, since the new values are appended at
    // the end and a lookup that takes the first match would find the old one.
    for (const auto& [N, V] : Env) Replaced = Replaced || N == Name;
    if (!Replaced) Vars.push_back(Var);
  }
  for (const auto& [N, V] : Env) Vars.push_back(N + "=" + V);
  return Vars;
}

// Starts Argv with Env put over this environment, stdout (and stderr with
// Stderr) to a pipe whose read end goes to Out, stdin from /dev/null when
// NullStdin.
pid_t Spawn(const std::vector<std::string>& Argv, int& Out, const TEnvList& Env, bool Stderr, bool NullStdin) {
  Out = -1;
  int fds[2];
  if (Argv.empty() || pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (NullStdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child: the pipe must be copied onto stdout and stderr
  // before its original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (Stderr) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const std::string& a : Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Declared outside the block because envp points into these strings until posix_spawn has
  // returned.
  std::vector<std::string> Vars;
  std::vector<char*> envp;
  if (!Env.empty()) {
    Vars = ChildEnvironment(Env);
    for (std::string& V : Vars) envp.push_back(V.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so Argv[0] has to be a path to the program.
  if (posix_spawn(&pid, Argv[0].c_str(), &actions, nullptr, argv.data(), Env.empty() ? environ : envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or reading the pipe would never reach end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  Out = fds[0];
  return pid;
}

}  // namespace

// The child keeps this process's stdin and stderr. On success the caller owns both results: it
// closes Out and reaps the pid.
pid_t SpawnWithOutputPipe(const std::vector<std::string>& Argv, int& Out, const TEnvList& Env) {
  return Spawn(Argv, Out, Env, false, false);
}

CommandResult RunProgram(const std::vector<std::string>& Argv, const TEnvList& Env) {
  CommandResult Result;
  int Out = -1;
  const pid_t Pid = Spawn(Argv, Out, Env, true, true);
  if (Pid < 0) return Result;
  char Buf[65536];
  // The output is drained before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t N; (N = read(Out, Buf, sizeof Buf)) != 0;) {
    if (N > 0)
      Result.Output.append(Buf, static_cast<size_t>(N));
    else if (errno != EINTR)
      break;
  }
  close(Out);
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell would: SIGKILL (9) gives 137.
  Result.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : WIFSIGNALED(Status) ? 128 + WTERMSIG(Status) : -1;
  return Result;
}

// Reads single bytes so that nothing after the marker is taken from Fd, leaving it for the next
// reader. At end of file or on an error it returns what came, without the marker.
std::string ReadUntilMarker(int Fd, const std::string& Marker) {
  std::string text;
  char c;
  while (text.find(Marker) == std::string::npos && read(Fd, &c, 1) == 1) text += c;
  return text;
}

// Evaluates each define from left to right with + and |, using names defined earlier in the same
// header and the preset WM_USER. For example "#define X (WM_USER + 5)" loses its parentheses and
// gives 1024 + 5 = 1029.
std::map<std::string, long> HeaderDefines(const std::string& path) {
  std::map<std::string, long> defs{{"WM_USER", 0x400}};
  std::istringstream in(test::ReadFileBytes(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string define, name, word;
    if (!(words >> define >> name) || define != "#define") continue;
    long total = 0;
    char op = '+';
    bool ok = false;
    while (words >> word) {
      for (const char* junk : {"(", ")", "__MSABI_LONG"})
        for (size_t at; (at = word.find(junk)) != std::string::npos;) word.erase(at, std::strlen(junk));
      if (word.empty()) continue;
      if (word == "+" || word == "|") {
        op = word[0];
        continue;
      }
      long v;
      if (std::isdigit(static_cast<unsigned char>(word[0]))) {
        v = std::strtol(word.c_str(), nullptr, 0);
      } else if (defs.count(word)) {
        v = defs[word];
      } else {
        // One unknown word drops the whole define, so that no half-evaluated value is stored.
        ok = false;
        break;
      }
      total = op == '+' ? total + v : (total | v);
      ok = true;
    }
    if (ok) defs[name] = total;
  }
  return defs;
}

std::string BuildFile(const std::string& relative) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length has to come from its result.
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  char resolved[PATH_MAX];
  const std::string path = dir + "/../" + relative;
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Each section also yields an entry "section/" holding its name, so sections without keys show up
// too. Latin-1 maps every byte to one character and back, which keeps the bytes unchanged through
// Python.
std::map<std::string, std::string> ConfigParserKeys(const std::string& IniText) {
  const std::string out = RunPython(
      "import configparser,sys\n"
      "c=configparser.ConfigParser(interpolation=None)\n"
      "c.optionxform=str\n"
      "c.read_string(sys.stdin.buffer.read().decode('latin-1'))\n"
      "for s in c.sections():\n"
      "  sys.stdout.buffer.write((s+'/='+s+'\\n').encode('latin-1'))\n"
      "  for k,v in c[s].items(): sys.stdout.buffer.write((s+'/'+k+'='+v+'\\n').encode('latin-1'))\n",
      IniText);
  std::map<std::string, std::string> keys;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    // The search starts at the slash, so an "=" within a section name does not split the line
    // there.
    const size_t eq = line.find('=', line.find('/'));
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl + 1;
  }
  return keys;
}

bool FreeForOthers(platform::TCriticalSection* Lock) {
  // The attempt needs a thread of its own: a lock that lets its owner enter again would look free
  // to a caller holding it. launch::async guarantees that thread, and the same thread leaves the
  // lock again.
  return std::async(std::launch::async, [Lock] {
           if (!Lock->TryEnter()) return false;
           Lock->Leave();
           return true;
         }).get();
}

// Returns one text per folder whose size.dat disagrees, so an empty list means all match. With a
// 100-byte .imap file in the root and a 50-byte one in sub, the root must hold "150\r\n2\r\n" and
// sub "50\r\n1\r\n".
std::vector<std::string> SizeFilesAgainstRecount(const std::string& MailRoot) {
  namespace fs = std::filesystem;
  auto Counted = [](const std::string& Name) {
    auto Ends = [&](const char* Ext) {
      const size_t N = std::strlen(Ext);
      return Name.size() >= N && Name.compare(Name.size() - N, N, Ext) == 0;
    };
    return Ends(".imap") || Ends(".tmp");
  };
  // Totals of each folder's tree: every counted file adds to its folder and
  // to each folder above it up to the root.
  fs::path Root = fs::path(MailRoot).lexically_normal();
  // parent_path() yields folders without a trailing slash, so the upward walk below would not meet
  // a Root that kept one.
  if (Root.filename().empty()) Root = Root.parent_path();  // "mail/" -> "mail"
  std::map<fs::path, std::pair<long long, long long>> Totals{{Root, {0, 0}}};
  std::error_code Error;
  for (auto It = fs::recursive_directory_iterator(Root, Error); !Error && It != fs::recursive_directory_iterator();
       It.increment(Error)) {
    // Enters folders without counted files as zero, so a stale size.dat there is still noticed;
    // emplace leaves totals already gathered alone.
    if (It->is_directory()) Totals.emplace(It->path().lexically_normal(), std::pair<long long, long long>{0, 0});
    if (!It->is_regular_file() || !Counted(It->path().filename().string())) continue;
    const auto Size = static_cast<long long>(It->file_size());
    for (fs::path Folder = It->path().parent_path().lexically_normal();; Folder = Folder.parent_path()) {
      Totals[Folder].first += Size;
      Totals[Folder].second += 1;
      if (Folder == Root || !Folder.has_parent_path() || Folder.parent_path() == Folder) break;
    }
  }
  std::vector<std::string> Wrong;
  for (const auto& [Folder, Sum] : Totals) {
    const fs::path File = Folder / "size.dat";
    const bool Exists = fs::exists(File);
    const std::string Want = std::to_string(Sum.first) + "\r\n" + std::to_string(Sum.second) + "\r\n";
    const std::string Have = Exists ? ReadFileBytes(File.string()) : std::string();
    // A size.dat that exists must match byte for byte; a missing one is accepted only where the
    // recount is zero.
    if (Exists ? Have == Want : Sum.second == 0 && Sum.first == 0) continue;
    Wrong.push_back(Folder.string() + ": size.dat " + (Exists ? "\"" + Have + "\"" : "missing") + ", recount \"" +
                    Want + "\"");
  }
  return Wrong;
}

}  // namespace qz::test
