/*
 * Builds a throwaway machine under a temporary root, runs a program in it through a shell pipe,
 * and collects its exit code, output and two journals. Construction comes first: it fills the
 * download folder from which the default program starts and sets QZ_ROOT, so registry and file
 * reads in this process see the same tree. Run is RunUntilOutput with an empty marker. A run has
 * its own numbered folder, where the script is written before the start and the journals are read
 * after the pipe is closed. RegistryDump and Tree give sorted text, so two states can be compared
 * directly.
 */
#include "setup/SetupMachine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/ProcessTable.h"

#include <sys/wait.h>
#include "QZTestPaths.h"

namespace qz::test {

namespace fs = std::filesystem;

namespace {

// The text of the first `name="..."` of a journal line, unescaped.
std::string QuotedField(const std::string& line, const std::string& name) {
  // The leading blank keeps a field from matching the tail of a longer name, so text is not found
  // inside subtext.
  const std::string key = " " + name + "=\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::string text;
  for (size_t i = at + key.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') break;
    // Taking the next character here is what lets an escaped quote through without ending the
    // field; a backslash that ends the line is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else {
      text += c;
    }
  }
  return text;
}

void DumpKey(platform::HKEY root, const std::string& key, std::ostringstream& out) {
  out << key << "\n";
  std::vector<std::string> names;
  platform::RegEnumValues(root, key, names);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    uint32_t type = 0;
    std::string data;
    platform::RegQueryValue(root, key, name, type, data);
    out << "  " << name << " = ";
    // These types hold raw bytes, so hex keeps them printable and on one line.
    if (type == platform::REG_BINARY || type == platform::REG_DWORD || type == platform::REG_QWORD)
      out << type << ":" << Hex(data) << "\n";
    else
      out << type << ":" << data << "\n";
  }
  std::vector<std::string> keys;
  platform::RegEnumKeys(root, key, keys);
  std::sort(keys.begin(), keys.end());
  // A hive's root has the empty key, whose subkeys are joined without a backslash.
  for (const std::string& sub : keys) DumpKey(root, key.empty() ? sub : key + "\\" + sub, out);
}

}  // namespace

std::vector<std::string> TSetupResult::Lines(const std::string& prefix) const {
  std::vector<std::string> result;
  for (const std::string& line : Journal)
    if (line.compare(0, prefix.size(), prefix) == 0) result.push_back(line);
  return result;
}

std::vector<std::string> TSetupResult::BoxTexts() const {
  std::vector<std::string> result;
  for (const std::string& line : Lines("box ")) result.push_back(QuotedField(line, "text"));
  return result;
}

std::string TSetupResult::JournalText() const {
  std::string text = "exit " + std::to_string(ExitCode) + "\n";
  for (const std::string& line : Journal) text += line + "\n";
  for (const std::string& line : Shell) text += "shell: " + line + "\n";
  return text + Output;
}

std::string TSetupMachine::PackageDir() { return QZ_PACKAGE_DIR; }

TSetupMachine::TSetupMachine() {
  setenv("QZ_ROOT", Root().c_str(), 1);
  fs::create_directories(Root() + "/Temp");
  fs::create_directories(Download());
  for (const auto& entry : fs::directory_iterator(PackageDir()))
    fs::copy(entry.path(), Download() + entry.path().filename().string(), fs::copy_options::overwrite_existing);
}

// The variable is removed, not set back, so machines must live one after another.
TSetupMachine::~TSetupMachine() { unsetenv("QZ_ROOT"); }

TSetupResult TSetupMachine::Run(const std::vector<std::string>& args, const std::vector<std::string>& script,
                                const std::string& exe, const std::vector<std::string>& env) {
  return RunUntilOutput("", args, script, exe, env);
}

std::string TSetupMachine::RegistryDump(platform::HKEY root, const std::string& key) {
  if (!platform::RegKeyExists(root, key)) return "";
  std::ostringstream out;
  DumpKey(root, key, out);
  return out.str();
}

std::vector<std::string> TSetupMachine::Tree(const std::string& folder) {
  std::vector<std::string> result;
  std::error_code ec;
  // Paths are taken apart by text only: a program may be writing the folder
  // while it is read, and an entry that goes meanwhile must not raise.
  fs::path base = fs::path(folder).lexically_normal();
  // A folder given with a trailing slash has an empty last part, so "x/dst/" is cut to "x/dst"
  // before names are taken relative to it.
  if (!base.has_filename()) base = base.parent_path();
  // A missing folder gives an empty list, and an error on the way ends the walk with what was read
  // so far.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(base).string();
    std::error_code statError;
    if (it->is_directory(statError) && !it->is_symlink(statError)) rel += "/";
    result.push_back(rel);
  }
  std::sort(result.begin(), result.end());
  return result;
}

TSetupResult TSetupMachine::RunUntilOutput(const std::string& marker, const std::vector<std::string>& args,
                                           const std::vector<std::string>& script, const std::string& exe,
                                           const std::vector<std::string>& env) {
  const std::string run = Root() + "/runs/" + std::to_string(++FRuns);
  fs::create_directories(run);
  std::string scriptText;
  for (const std::string& line : script) scriptText += line + "\n";
  WriteFileBytes(run + "/script.txt", scriptText);

  std::string command = "env QZ_ROOT=" + ShellQuote(Root()) + " TEMP=" + ShellQuote(Root() + "/Temp") +
                        " QZ_FORMS_SCRIPT=" + ShellQuote(run + "/script.txt") +
                        " QZ_FORMS_JOURNAL=" + ShellQuote(run + "/journal.txt") +
                        " QZ_SHELL_JOURNAL=" + ShellQuote(run + "/shell.txt");
  // An entry "-NAME" starts a nested env: {"A=1", "-TEMP"} puts A=1 env -u TEMP before the
  // program.
  for (const std::string& e : env)
    command += e[0] == '-' ? " env -u " + ShellQuote(e.substr(1)) : " " + ShellQuote(e);
  command += " " + ShellQuote(exe.empty() ? Download() + "setup.exe" : exe);
  for (const std::string& a : args) command += " " + ShellQuote(a);
  command += " </dev/null 2>&1";

  TSetupResult result;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return result;
  int c;
  // The marker is looked for before the next read, because a read past it could block for as long
  // as a program left running holds the pipe.
  while ((marker.empty() || result.Output.find(marker) == std::string::npos) && (c = std::fgetc(p)) != EOF)
    result.Output += static_cast<char>(c);
  const int status = pclose(p);
  // -1 stands for a command that did not exit normally; a pipe that could not be opened returns
  // the same.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Journal = ReadLines(run + "/journal.txt");
  result.Shell = ReadLines(run + "/shell.txt");
  return result;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<platform::DWORD> ListedAs(const std::string& path) {
  std::vector<platform::DWORD> pids;
  for (const platform::TListedProcess& p : platform::ListProcesses())
    if (p.ExePath == path) pids.push_back(p.ProcessID);
  return pids;
}

}  // namespace qz::test
