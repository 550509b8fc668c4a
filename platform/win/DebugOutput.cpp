/*
 * Passes debug texts to one replaceable, process-wide sink. The sink runs under a non-recursive
 * lock, so it must not call either function here itself.
 */
#include "platform/win/DebugOutput.h"

#include <mutex>
#include <utility>

namespace qz::platform {

namespace {

struct TDebugChannel {
  std::mutex Lock;
  TDebugOutputSink Sink;
};

// Never deleted, so texts sent while static objects are being destroyed still find a live lock.
TDebugChannel& Channel() {
  static TDebugChannel* c = new TDebugChannel;
  return *c;
}

}  // namespace

void OutputDebugStringA(const char* Text) {
  if (Text == nullptr) return;
  TDebugChannel& c = Channel();
  std::lock_guard<std::mutex> guard(c.Lock);
  if (c.Sink) c.Sink(std::string(Text));
}

TDebugOutputSink SetDebugOutputSink(TDebugOutputSink Sink) {
  TDebugChannel& c = Channel();
  std::lock_guard<std::mutex> guard(c.Lock);
  std::swap(c.Sink, Sink);
  return Sink;
}

}  // namespace qz::platform
