// One groupware server command as one request frame on the account's BEEP
// session, and the body of the next frame as its answer. The request body is
// five standard Base64 fields joined by ";": the command name and the four
// parameters P1..P4, each encoded separately ("noop" without parameters is
// "bm9vcA==;;;;"); it travels as a "MSG" frame with the content type
// "application/norvane-calendar". The answer frame's type ("RPY", "ERR" or
// any other) is handed back on request, not judged: an "ERR" answer is
// still a call that went through, and callers decide what it means.
#pragma once

#include <string>

#include "sync/BeepUnit.h"

namespace qz {

inline constexpr const char* GWAPIContentType = "application/norvane-calendar";

// True when the request was sent whole and a frame was read; Result then
// holds the answer body. False when the send or the read failed; Result is
// then empty. No retry; no time-out beyond the session's per-read limit.
// FrameType, when given, receives the answer frame's type ("RPY", "ERR" ...;
// '' when no frame was read).
bool GWAPICall(TBEEPSession& Session, std::string& Result, const std::string& Cmd, const std::string& P1,
               const std::string& P2, const std::string& P3, const std::string& P4,
               std::string* FrameType = nullptr);

}  // namespace qz
