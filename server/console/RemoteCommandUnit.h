// The console's remote command client: in remote mode every file and
// service operation of the console is one request sent over one TCP
// connection to the server's control service and one answer read back.
//
// Wire frame, both directions: a 4-byte little-endian length (payload + 4),
// then the payload. A request payload is the request bytes, zlib-compressed
// (level 2) when RemoteCompression is on, then enciphered with
// RemoteCipher's string coder, the cipher's chaining restarted after each
// string; an answer payload is deciphered, then inflated with compression.
//
// File command record (260 bytes, zero-filled): offset 0 Integer command
// (4117 get, 4118 put), 4 the coded path as a length byte and at most 253
// characters, 258 delete-if-empty (put), 259 reserved; the put content or
// the get's extra argument follows. A get answers an Integer status and the
// file's bytes; a put answers an Integer status (0 success).
//
// Coded path: one digit naming the server folder the path lies under, then
// the rest of the path in the server's form ("\" separators, or "/" when
// RemoteForwardSlash is on): 1 the configuration folder, 3 the mail folder,
// 4 a further folder (none here), 5 the calendar folder, 6 the logs folder,
// 7 the temporary folder (4 to 7 only for servers of 9.3.0 and later), 2 the
// server's installation folder, 0 none of these (the whole path follows).
// Folders are compared case-insensitively, in that order; an empty folder
// matches nothing.
//
// Each exchange runs in a TCommandClientThread under global lock 0, while the
// calling thread processes its window messages. The thread's waits for data
// are steps of 1 ms on the socket, bounded by 300 s of the tick clock
// (platform/win/Clock.h) since the last data, so tests move that bound
// through the fake clock.
//
// Remote mode is off in these programs (RemoteSocket stays null, every
// caller takes its local branch); tests switch it on against a peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/Cipher.h"
#include "base/SocketsUnit.h"
#include "base/StringUnit.h"
#include "platform/rtl/Threads.h"

namespace qz {

// ---- remote state --------------------------------------------------------------------
// The connection to the control service; null (remote mode off) unless set.
// Not owned.
extern TCustomWinSocket* RemoteSocket;
// The server's version text ("9.3.2"; "" when unknown).
extern TShortString RemoteVersion;
// Requests and answers are zlib-compressed.
extern bool RemoteCompression;
// The server expects "/" in paths.
extern bool RemoteForwardSlash;
// Set to stop an exchange that waits for its answer.
extern std::atomic<bool> RemoteAbort;
// Called with 0 after an exchange that left the socket disconnected.
extern std::function<void(int32_t)> RemoteDisconnect;
// The keyed cipher of the connection (made and keyed by whoever connects).
// Not owned.
extern TCipher* RemoteCipher;

// Command numbers.
constexpr int32_t rcGetFile = 4117;
constexpr int32_t rcPutFile = 4118;
constexpr int32_t rcServiceMessage = 4131;
constexpr int32_t rcReadAccount = 4135;

// The file command record.
constexpr size_t RemoteFileRecordSize = 260;
constexpr size_t RemoteRecordPathOffset = 4;
constexpr size_t RemoteRecordPathMax = 253;  // characters of a coded path
constexpr size_t RemoteRecordDeleteOffset = 258;

// Answer limits: bytes an answer may still lack after its first bytes (and
// bytes an answer may inflate to), and the largest single read.
constexpr uint32_t RemoteMaxMissing = 0xC800000;
constexpr uint32_t RemoteReadChunk = 0xA00000;
// Steps of 1 ms the thread waits for data, and the tick span they bound.
constexpr uint32_t RemoteWaitSteps = 300000;

// ---- paths ------------------------------------------------------------------------------
// Coded := the digit of the first folder (see above) that Path lies under and
// the rest of Path in the server's form; "0" + the whole path under none.
// RemoteVersion below "9.3.0" (or empty) tries folders 1, 3 and 2 only. Cut
// to 255 characters; a file record holds at most 253.
void EncodeRemotePath(const TShortString& Path, const TShortString& RemoteVersion, TShortString& Coded);
// Result := Path in the server's form: every "\" and "/" becomes "/" when
// RemoteForwardSlash is on, "\" when it is off.
void ToRemoteSlashes(const std::string& Path, std::string& Result);
// Result := ToRemoteSlashes of Path when remote mode is on, else Path.
void RemoteFileName(const std::string& Path, std::string& Result);

// ---- payload coding ------------------------------------------------------------------------
// Compresses Data in place (zlib, level 2), or inflates it. Raises
// platform::Exception for a corrupt or truncated stream and for one that
// inflates past RemoteMaxMissing bytes; True otherwise.
bool CompressCommandData(std::string& Data, bool Decompress);

// Assembles one answer frame from what the socket gives. While fewer than 5
// bytes are in, a read takes at most 255 bytes; once 4 are in, the announced
// length is checked: 4 or less (a frame with no payload), less than the
// bytes already in, or more than RemoteMaxMissing bytes still missing refuse
// the frame before anything is allocated; otherwise the whole frame is
// allocated once and filled in reads of at most RemoteReadChunk bytes.
class TRemoteAnswerReader {
 public:
  // Where the next read goes and how many bytes it may take (0 once the
  // frame is complete or refused).
  char* ReadPlace(size_t& Max);
  // Count bytes were read into the place; False when the frame is refused.
  bool Received(size_t Count);
  bool Complete() const { return FComplete; }
  bool Refused() const { return FRefused; }
  // The frame as read, length prefix included.
  std::string& Frame() { return FFrame; }

 private:
  std::string FFrame;
  size_t FHave = 0;
  char FSmall[255] = {};
  bool FComplete = false;
  bool FRefused = false;
};

// Builds the frame of a request: Request compressed (with Compression),
// enciphered with Cipher, chaining restarted, length prefix in front. Raises
// on a cipher error.
std::string EncodeRemoteRequest(const std::string& Request, TCipher& Cipher, bool Compression);
// Decodes a complete answer frame in place: its payload deciphered
// (chaining restarted) and inflated (with Compression) stands after the
// 4-byte length prefix, which stays. Raises on a cipher or compression
// error, as CompressCommandData.
void DecodeRemoteAnswer(std::string& Frame, TCipher& Cipher, bool Compression);

// ---- exchange thread ---------------------------------------------------------------------
// Sends Request (a whole frame) over RemoteSocket and reads the answer frame
// into Reply. ReturnValue starts at -1 and becomes 0 when a whole answer came;
// every failure (send, silence, abort, a refused frame, a lost connection, an
// exception) closes the connection. Not freed on termination.
class TCommandClientThread : public platform::TThread {
 public:
  // Creates and starts the thread.
  explicit TCommandClientThread(const std::string& ARequest);
  ~TCommandClientThread() override;
  std::string Reply;
  std::string Request;

 protected:
  void Execute() override;

 private:
  bool SendRequest(TCustomWinSocket& Socket);
  bool ReadAnswer(TCustomWinSocket& Socket);
};

// Waits for Thread to end, processing the calling thread's window messages
// and sleeping 1 ms between looks; the thread's return value.
int32_t WaitForCommand(TCommandClientThread& Thread);

// ---- calls ------------------------------------------------------------------------------------
// Writes Command into the first 4 bytes of Buffer, sends its Size bytes and
// copies the answer back into Buffer: at most MaxAnswer bytes when MaxAnswer
// is above 0, never more than Size. True when an answer came. False for a
// Size below 4, a failed exchange, and an exception (the "Command error."
// box shown).
bool RemoteCall(int32_t Command, void* Buffer, int32_t Size, int32_t MaxAnswer);

// Fetches a server file: with AsText 1 Result is its content; otherwise
// Result names a new unique ".tmp" file in the local temporary folder that
// holds it. True when the exchange succeeded, with Status the server's
// status (the answer's first Integer); False leaves Result empty, Status -1
// and no temporary file: an empty FileName, a coded path over 253
// characters (nothing sent), a temporary folder too long for a unique name
// (folder + 22 characters over 255; nothing sent), a failed exchange, an
// answer shorter than its status, a cipher or compression error (the
// "Command error." box shown), a temporary name whose file exists already.
bool RemoteGetFile(const TShortString& FileName, uint8_t AsText, const std::string& Extra, std::string& Result,
                   int32_t& Status);
// Stores a server file: Content is the data with IsContent, else the name
// of a local file whose content is sent (False for an empty name). True
// when the server answered status 0; False for a coded path over 253
// characters (nothing sent) and for a failed exchange.
bool RemotePutFile(const TShortString& FileName, const std::string& Content, bool DeleteIfEmpty, bool IsContent);

}  // namespace qz
