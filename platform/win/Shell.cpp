#include "platform/win/Shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/forms/ScriptFile.h"
#include "platform/win/Processes.h"

namespace qz::platform {

namespace {

std::mutex gCallLock;
std::vector<TShellExecuteCall>& Calls() {
  static auto* calls = new std::vector<TShellExecuteCall>();
  return *calls;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool IsProgramFile(const std::string& file) {
  const std::string lower = Lower(file);
  return lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0;
}

// Adds the execute bit wherever the file may be read. False when the file
// is missing or no regular file, or its mode cannot be changed.
bool MakeRunnable(const std::string& file, HINSTANCE& failure) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    failure = SE_ERR_FNF;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    failure = SE_ERR_ACCESSDENIED;
    return false;
  }
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode | S_IXUSR;
  if (mode & S_IRGRP) wanted |= S_IXGRP;
  if (mode & S_IROTH) wanted |= S_IXOTH;
  if (wanted != mode && ::chmod(file.c_str(), wanted) != 0) {
    failure = SE_ERR_ACCESSDENIED;
    return false;
  }
  return true;
}

// Appends the call to the journal QZ_SHELL_JOURNAL names, if any: one line,
// written at once to a file opened for appending, so that several processes
// can share the journal and a killed one leaves its lines.
void JournalCall(const TShellExecuteCall& call) {
  const char* path = std::getenv("QZ_SHELL_JOURNAL");
  if (!path || !*path) return;
  const std::string line = "open op=" + QuoteJournalText(call.Operation) +
                           " file=" + QuoteJournalText(call.File) +
                           " params=" + QuoteJournalText(call.Parameters) +
                           " dir=" + QuoteJournalText(call.Directory) + " show=" + std::to_string(call.ShowCmd) +
                           " result=" + std::to_string(call.Result) + "\n";
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

HINSTANCE ShellExecute(HWND Owner, const std::string& Operation, const std::string& File,
                       const std::string& Parameters, const std::string& Directory, int ShowCmd) {
  TShellExecuteCall call;
  call.Owner = Owner;
  call.Operation = Operation;
  call.File = File;
  call.Parameters = Parameters;
  call.Directory = Directory;
  call.ShowCmd = ShowCmd;
  call.Result = ShellExecuteDone;
  if (File.empty()) {
    call.Result = SE_ERR_NOASSOC;
  } else if (Lower(Operation) == "open" && IsProgramFile(File)) {
    HINSTANCE failure = 0;
    if (!MakeRunnable(File, failure)) {
      call.Result = failure;
    } else {
      STARTUPINFO startup;
      startup.wShowWindow = static_cast<WORD>(ShowCmd);
      startup.UseShowWindow = true;
      PROCESS_INFORMATION info;
      // A bare name is the file in the current folder, as stat found it, not one on PATH.
      const std::string program = File.find('/') == std::string::npos ? "./" + File : File;
      std::string commandLine = "\"" + program + "\"";
      if (!Parameters.empty()) commandLine += " " + Parameters;
      if (CreateProcess(commandLine, false, 0, startup, info)) {
        CloseHandle(info.hThread);
        call.Process = info.hProcess;
        call.ProcessID = info.dwProcessId;
      } else {
        call.Result = SE_ERR_ACCESSDENIED;
      }
    }
  }
  JournalCall(call);
  std::lock_guard<std::mutex> guard(gCallLock);
  Calls().push_back(call);
  return call.Result;
}

std::vector<TShellExecuteCall> ShellExecuteCalls() {
  std::lock_guard<std::mutex> guard(gCallLock);
  return Calls();
}

void ClearShellExecuteCalls() {
  std::vector<TShellExecuteCall> old;
  {
    std::lock_guard<std::mutex> guard(gCallLock);
    old.swap(Calls());
  }
  for (const auto& call : old)
    if (call.Process) CloseHandle(call.Process);
}

}  // namespace qz::platform
