#include "server/rules/ContentFilterUnit.h"

#include <atomic>

#include "base/ServerLogUnit.h"
#include "base/SystemUnit.h"
#include "platform/win/Processes.h"
#include "server/rules/SystemVariableUnit.h"

namespace qz {

namespace {
std::atomic<uint32_t> GFilterProgramTimeLimit{300000};
}  // namespace

uint32_t FilterProgramTimeLimit() { return GFilterProgramTimeLimit.load(); }
void SetFilterProgramTimeLimit(uint32_t Ms) { GFilterProgramTimeLimit.store(Ms); }

bool ExecuteFilterProgram(TSMTPConnection& Conn, uint8_t Kind, const TShortString& Command) {
  if (Kind != 2) return false;
  // The account part after "|" is never used; the cut is made on the text as
  // written, so a "|" inside an expanded value stays in its argument.
  const size_t Bar = Command.find('|');
  const std::string Written = Bar == std::string::npos ? Command : Command.substr(0, Bar);
  const bool HasVariables = Written.find('%') != std::string::npos;
  std::vector<std::string> Args = platform::SplitCommandLine(Written);
  if (HasVariables) {
    for (auto& Arg : Args) {
      std::string Expanded;
      ExpandVariablesText(Conn, Arg, false, false, Expanded);
      Arg = std::move(Expanded);
    }
  } else if (Bar == std::string::npos && !Args.empty()) {
    Args.push_back(Conn.FileName);
  }
  TProgramRun Run;
  const bool Ended = !Args.empty() && RunProgramArgs(Args, "", FilterProgramTimeLimit(), false, 0, Run);
  if (!Ended) {
    WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM", "Executable " + Command + " Failure", 1);
    return false;
  }
  WriteLog(platform::GetCurrentThreadId(), 0, "SYSTEM",
           "Executable " + Command + " Success [" + std::to_string(Run.ExitCode) + "]", 1);
  return Run.ExitCode != 0;
}

}  // namespace qz
