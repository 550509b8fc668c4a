// Counts the opens of one file through inotify, for tests that check how
// often a routine reads a file. The kernel queues an event as the open
// happens, so Take() right after the routine returns sees every one of them.
// It merges an event with the unread one before it when the two are the
// same, so the closes are watched too: an open that follows a close stands
// apart (opens that overlap, with no close between them, count as one).
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace qz::test {

class TOpenCounter {
 public:
  explicit TOpenCounter(const std::string& Path) : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (FFd < 0 || inotify_add_watch(FFd, Path.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      if (FFd >= 0) close(FFd);
      throw std::runtime_error("no inotify watch on " + Path);
    }
  }
  ~TOpenCounter() { close(FFd); }
  TOpenCounter(const TOpenCounter&) = delete;
  TOpenCounter& operator=(const TOpenCounter&) = delete;

  // The opens since the watch was set or since the last call.
  int Take() {
    int Opens = 0;
    alignas(inotify_event) char Buffer[4096];
    for (;;) {
      const ssize_t Got = read(FFd, Buffer, sizeof(Buffer));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) return Opens;
      for (ssize_t At = 0; At < Got;) {
        const auto* Event = reinterpret_cast<const inotify_event*>(Buffer + At);
        if (Event->mask & IN_OPEN) ++Opens;
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event->len);
      }
    }
  }

 private:
  int FFd;
};

}  // namespace qz::test
