// The debugger output channel (OutputDebugStringA). No debugger is ever
// attached here, so a text sent to it goes nowhere unless a sink is
// installed: tests install one to read what a unit sends to the debugger.
// The sink is called on the sending thread, one call per text, under a lock
// that keeps the calls of several threads apart.
#pragma once

#include <functional>
#include <string>

namespace qz::platform {

using TDebugOutputSink = std::function<void(const std::string& Text)>;

// Hands Text (up to its first zero byte; nothing for a null pointer) to the sink.
void OutputDebugStringA(const char* Text);
// Installs Sink (an empty one drops every text) and returns the one it replaces.
TDebugOutputSink SetDebugOutputSink(TDebugOutputSink Sink);

}  // namespace qz::platform
