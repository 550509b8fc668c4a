// The HTML Help control library "hhctrl.ocx" as the help binding loads it:
// HtmlHelpA records each call and answers 0. Tests read the record through
// HtmlHelpStandinLog, one line per call: caller window, file, command and
// data, separated by '|'; for the index command (2) the data is the keyword
// text it points to, else the number.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex Lock;
std::string Log;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* HtmlHelpA(void* caller, const char* file, unsigned command,
                                                        uintptr_t data) {
  std::lock_guard<std::mutex> lock(Lock);
  char head[64];
  std::snprintf(head, sizeof head, "%lu|", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(caller)));
  Log += head;
  Log += file ? file : "<null>";
  Log += "|" + std::to_string(command) + "|";
  if (command == 2)
    Log += data ? reinterpret_cast<const char*>(data) : "<null>";
  else
    Log += std::to_string(data);
  Log += "\n";
  return nullptr;
}

// The calls so far (a copy into the caller's buffer of `size` bytes, cut and
// terminated); the full length is the result.
__attribute__((visibility("default"))) size_t HtmlHelpStandinLog(char* buffer, size_t size) {
  std::lock_guard<std::mutex> lock(Lock);
  if (buffer && size) {
    const size_t n = Log.size() < size - 1 ? Log.size() : size - 1;
    Log.copy(buffer, n);
    buffer[n] = 0;
  }
  return Log.size();
}

__attribute__((visibility("default"))) void HtmlHelpStandinClear() {
  std::lock_guard<std::mutex> lock(Lock);
  Log.clear();
}
}
