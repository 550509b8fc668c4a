// The AVG daemon, reached over TCP with a line protocol of SMTP-like
// replies: a greeting ("220-" continuation lines, then "220 ..."), an
// optional "PARM <parameters>" CR LF, then "SCAN \"<file>\"" CR LF, answered
// 2xx for clean and "403 ...: <virus name>" for infected. The information
// request reads only the greeting, whose third line names the version and
// the database date.
//
// Replies are read in pieces of up to 255 bytes, each after a wait of at
// most AVGReadTimeout until the socket is readable; a reply past
// AVGMaxReply bytes (continuation lines included) or an exchange past
// AVGExchangeTimeout (from connecting to the last reply) is a failure, and
// so is a path holding '"', CR or LF (never sent). Waits run on the
// stand-in tick count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/antispam/AVPluginUnit.h"
#include "server/core/CoreServicesUnit.h"

namespace qz {

// Daemon settings (one set per process).
extern std::string AVGHost;        // "localhost"
extern uint16_t AVGPort;           // 55555
extern std::string AVGParameters;  // sent with PARM when not empty
// Kept with the settings; this system does not use them.
extern std::string AVGSocketPath;    // "var/avg.sock"
extern std::string AVGUpdateScript;  // "scripts/avg-update"
// Limits in milliseconds (tests lower them).
extern std::atomic<uint32_t> AVGReadTimeout;      // 30000: one piece
extern std::atomic<uint32_t> AVGExchangeTimeout;  // 120000: a whole exchange
constexpr size_t AVGMaxReply = 64 * 1024;
constexpr size_t AVGPieceSize = 255;

// One reply as it comes in.
struct TAVGReply {
  std::string Text;         // the reply: its final line (with its line end) once complete
  std::string Transcript;   // every byte received, when KeepTranscript
  bool KeepTranscript = false;
  size_t Received = 0;      // bytes of this reply so far
  int32_t Code = 0;         // the first three characters as a number (0 when they are not one)
  bool Complete = false;
};
// Takes one received piece: leading complete lines whose fourth character
// is "-" are dropped; the first other complete line ends the reply (Text,
// Code, Complete; what follows it is not part of it). 1 complete, 0 more
// needed, -1 the reply does not end within its first AVGMaxReply bytes.
// The result does not depend on how the bytes are cut into pieces.
int32_t AVGTakePiece(TAVGReply& Reply, const std::string& Piece);
// The version and date of a greeting transcript's third line (tabs as
// blanks, blank-separated words): Version the fourth word; from there up to
// 20 more words are tried until one holds "/" (or is empty), and the word
// after it, "yyyy-mm-dd", gives Date in the local date format (the word
// itself when it is no such date).
void AVGParseGreetingInfo(const std::string& Transcript, TAVEngineInfo& Info);

// "Loading" only sets the engine's flag.
bool AVGLoad();
void AVGUnload();
bool AVGLoaded();
TAVEngineResult AVGScan(const std::string& FileName, std::string& VirusName, int32_t& Findings);
// True when the daemon greeted with 2xx.
bool AVGInfo(TAVEngineInfo& Info);

}  // namespace qz
