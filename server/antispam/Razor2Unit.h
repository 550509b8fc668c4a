// The Razor2 client: asks the catalogue servers of the Razor2 network whether
// a message is known spam. A discovery server (Razor2DiscoveryHost) lists the
// catalogue servers; one of them, picked at random, greets with its "ep4"
// parameter (seed and line separator of the ephemeral signature). The
// message's text, HTML and image content are signed with the engines
// "Ephemeral" (4: SHA-1 of two pseudo-randomly chosen sections) and
// "Whiplash" (8: one signature per link), and sent as check lines of one
// request; the reply holds one "p=..&cf=.." line per check line.
//
// Wire texts end with CR LF. A request is "-" + its lines + "." CR LF; a
// reply ends with CR LF "." CR LF and is read until then, at most 1 MiB and
// 15 s after the request was sent; a greeting is one line, at most 4 KiB and
// 15 s after connecting. Waits run on the stand-in tick count, the catalogue
// pick on the random source (SetRazor2Random).
//
// One session per process; its socket lock serialises checks, and the
// connection to the catalogue server stays open between them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/SocketsUnit.h"
#include "base/StringUnit.h"

namespace qz {

enum class TRazor2_Method { rzmEphemeral = 4, rzmWhiplash = 8 };

struct TRazor2_Catalog {
  std::string Host;
  int32_t Seed = 0;
  int32_t Separator = 0;  // character code that splits lines for the ephemeral signature
};

struct TRazor2_Session {
  std::unique_ptr<TCustomWinSocket> Socket;
  std::vector<TRazor2_Catalog> Catalogs;
  double DiscoveredAt = 0;  // TDateTime of the last discovery, 0 before the first
  double CreatedAt = 0;
  int32_t Current = 0;  // index of the catalogue server in use
};

struct TRazor2_MessagePart {
  std::string SignText;  // what the ephemeral signature is computed from
  std::string Body;      // the decoded content
  std::string Charset;
  std::string EphemeralSig;
  TStringArray WhiplashSigs;
};

// The verdict of one engine: the largest "cf" and the last non-zero "p" received.
struct TRazor2_Result {
  int32_t Confidence = 0;
  int32_t Spam = 0;
};
// Index 0 engine 4, index 1 engine 8.
using TRazor2_Results = std::array<TRazor2_Result, 2>;

// Settings: the discovery server and the port of every Razor2 server.
extern std::string Razor2DiscoveryHost;  // "discovery.razor.cloudmark.com"
extern uint16_t Razor2Port;              // 2703
// Limits of what one server may send and of what one request holds.
constexpr uint32_t Razor2ReplyTimeout = 15000;  // ms after the request was sent, or after connecting
constexpr size_t Razor2MaxReply = 1024 * 1024;
constexpr size_t Razor2MaxGreeting = 4096;
constexpr size_t Razor2MaxCatalogs = 32;
constexpr size_t Razor2MaxWhiplashLines = 32;  // per message part
constexpr double Razor2DiscoveryInterval = 10.0 / (24 * 60);  // 10 minutes as TDateTime

// The random source of the catalogue pick: a value in [0, Range) for Range > 0.
using TRazor2Random = uint32_t (*)(uint32_t Range);
// Installs Source (nullptr: the default, uniform and seeded once per process).
void SetRazor2Random(TRazor2Random Source);

// A new socket, no catalogues, DiscoveredAt 0, Current 0, CreatedAt now; True.
bool Razor2Init(TRazor2_Session& Session);
// Both results zeroed, then the check of the message file under the socket
// lock (a connection lost on the way is checked once more on a new one).
// True when a catalogue server answered; False on any failure (never raises).
bool Razor2Check(TRazor2_Session& Session, const std::string& FileName, TRazor2_Results& Result);

// ---- steps of a check ------------------------------------------------------------
// Fills Catalogs from Host unless a discovery ran less than 10 minutes ago;
// DiscoveredAt := now whatever the outcome. Hosts that are no host names and
// those past the first 32 are left out.
void Razor2Discover(TRazor2_Session& Session, const std::string& Host);
// Discovers when there are no catalogues, then keeps or makes the connection
// (three picks at most; when all fail, Catalogs is emptied). True when connected.
bool Razor2Connect(TRazor2_Session& Session);
// Connects to a catalogue picked at random (Current) and takes its seed and
// separator from the greeting. False (socket closed) without a usable "ep4".
bool Razor2ConnectCatalog(TRazor2_Session& Session);
// Sends Text (lines) framed as a request; False, and the socket closed, when
// the send fails.
bool Razor2SendRequest(TCustomWinSocket& Socket, const std::string& Text);
// Reads one greeting line (SingleLine, trimmed) or one reply (its framing
// removed) into Text; the limit of time runs from the tick count Since (taken
// before the connect or the send). A reply that ends without its framing,
// runs past its limit of size or time, is "" and the socket is closed; a
// greeting cut by the peer's close is what came.
void Razor2ReadReply(TCustomWinSocket& Socket, bool SingleLine, std::string& Text, uint64_t Since);
// One piece of a greeting (SingleLine) or reply appended to Text: 1 when
// Text is now whole (a greeting trimmed, a reply without its framing), -1
// when it ran past its limit of size (Text emptied), 0 while more is needed.
int32_t Razor2TakePiece(std::string& Text, const std::string& Piece, bool SingleLine);
// Seed and separator from a greeting's "ep4" ("seed-separator", decimal,
// separator 1-255); False, both untouched, without them.
bool Razor2ParseGreeting(const std::string& Greeting, int32_t& Seed, int32_t& Separator);
// The catalogue hosts of a list reply: lines from the second on that are
// longer than 2 characters and host names (no label starting with "-"), the
// first 32 of them at most.
TStringArray Razor2ParseList(const std::string& Reply);
// Folds a check reply into Result: line i answers check line i, whose engine
// (0 or 1) is Engines[i]; lines past Engines and lines whose "p" reads as 0
// ("", "0", "00") are ignored.
void Razor2ParseCheckReply(const std::string& Reply, const std::vector<int>& Engines, TRazor2_Results& Result);
// The message's "text/plain", "text/html" and "image/*" content, one part per
// type that has any, signed with Seed and Separator. Empty when the file
// cannot be read.
std::vector<TRazor2_MessagePart> Razor2BuildParts(const std::string& FileName, int32_t Seed, int32_t Separator);
// The engine-4 signature of Text: 28 characters of the Razor2 alphabet, as
// the network's clients compute it (seed 0 is taken as 42; empty lines and
// lines "0" are passed over when a section is picked; two sections of blanks
// only sign as nothing), except that Separator splits literally.
std::string EphemeralSignature(int32_t Seed, int32_t Separator, const std::string& Text);
// One engine-8 signature per link of Body; none without links.
TStringArray WhiplashSignatures(const std::string& Body);
// Hexadecimal digits (lower case) as Razor2 Base64 text: two characters per
// group of three digits.
std::string HexToRazorBase64(const std::string& Hex);

}  // namespace qz
