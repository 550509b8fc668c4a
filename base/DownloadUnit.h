// HTTP/1.1 download client: fetches one http:// or https:// URL over
// TCustomWinSocket, directly or through an HTTP proxy (the request line then
// carries the whole URL), with Basic authentication taken from the URL's user
// part, cookies carried into redirects, length-delimited, chunked or
// close-delimited bodies, and up to 32 redirects (301 and 302). The body goes
// into a new temporary file, whose name is the result, or into a string.
//
// Safety rules of the client:
// - TLS is used exactly for URLs that start with "https://": the server's
//   chain is verified against the trust store (OpenSSL's default paths, so
//   SSL_CERT_FILE / SSL_CERT_DIR apply) and its name checked against the
//   host of the URL. A redirect from https to http is not followed, and an
//   https URL is never sent through a proxy (the proxy leg would be clear text).
// - The Authorization line made from the URL's user part and the Cookie lines
//   made from "Set-Cookie" answers go only to the scheme, host and port they
//   came from; ExtraHeaders of the caller go to every hop.
// - A body counts only when it is complete: the "Content-Length" reached, the
//   0-size chunk read, or (without either) an orderly close of the connection,
//   which under TLS means the peer's close_notify. Otherwise the temporary file
//   is deleted, Info's Success stays clear and the result is empty.
// - An answer head is at most 64 KiB; a chunk-size line is at most 1 KiB and
//   its hexadecimal size at most 15 digits.
// - Temporary files are created exclusively: a name that exists is never
//   reused; the next counter value is tried instead.
//
// Every wait for incoming data lasts at most 30000 ms of the platform tick
// count (platform/win/Clock.h), checked in short slices, so a test that moves
// the fake clock ends a stalled read at once. Nothing here raises and nothing
// is shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/SSLUseUnit.h"
#include "base/SocketsUnit.h"

namespace qz {

// The longest wait for incoming data, milliseconds.
constexpr uint32_t DownloadReadTimeout = 30000;
// The longest answer head (status line, header lines and the blank line).
constexpr size_t DownloadMaxHeadSize = 65536;
// The most redirects followed in one download.
constexpr int32_t DownloadMaxRedirects = 32;

// A caller's connection state kept across calls (and across the redirects of
// one call). The record owns the socket and the TLS context: both are released
// when it goes (or by Release). The connection is kept open after a call only
// when its last answer was read to its exact end, and it is reused only for
// the same scheme, host and port; otherwise it is closed and a new one made.
struct TDownloadURLInfo {
  TDownloadURLInfo() = default;
  ~TDownloadURLInfo();
  TDownloadURLInfo(const TDownloadURLInfo&) = delete;
  TDownloadURLInfo& operator=(const TDownloadURLInfo&) = delete;

  // Closes and frees the socket, frees the TLS context.
  void Release();

  std::unique_ptr<TCustomWinSocket> Socket;
  TSSLContext SSLContext = nullptr;  // owned
  // The "Set-Cookie" values of the last answer that had any, each followed by "; ".
  std::string Cookies;
  // Set when a 200 answer arrived with its body complete; cleared at the start of each call.
  bool Success = false;
  // "scheme://host:port" the socket is connected to ("" when not connected).
  std::string ConnectedTo;
};

// Fetches URL. Request: "" for a GET, else its first line is the method and
// the text after the first LF is sent after the header block (the caller puts
// any Content-Length into ExtraHeaders); a "HEAD" method expects no body.
// ExtraHeaders: header lines, each ended by "\r\n". Depth: 0 for a first call.
// Proxy: "" or the proxy's host[:port]. Info: nil, or the caller's record.
// Result: with ToString the body (after the answer's header block when
// IncludeHeaders), else the name of the new temporary file holding them (the
// caller's to delete). Result is "" on any failure, and no file is left.
// MaxBody (-1: no cap) caps the answer's body in bytes: a body announced
// longer fails before any output is made, and one that grows longer fails
// as soon as it does. The Host line carries ":" and the port when the URL's
// port is not its scheme's default (RFC 9110 7.2).
void DownloadURL(const std::string& URL, bool IncludeHeaders, const std::string& Request,
                 const std::string& ExtraHeaders, int32_t Depth, const std::string& Proxy, TDownloadURLInfo* Info,
                 bool ToString, std::string& Result, int64_t MaxBody = -1);
// DownloadURL, then without ToString the file's content read into Result and
// the file deleted; "" on failure.
void DownloadURLToString(const std::string& URL, bool IncludeHeaders, const std::string& Request,
                         const std::string& ExtraHeaders, int32_t Depth, const std::string& Proxy,
                         TDownloadURLInfo* Info, bool ToString, std::string& Result, int64_t MaxBody = -1);

// ---- the answer reader (used by DownloadURL; open for the fuzz target) ------

// One answer as its head describes it.
struct TDownloadAnswer {
  std::string Head;       // status line to the blank line, inclusive
  std::string Pending;    // bytes received after the head, not yet consumed
  int32_t Status = 0;     // the status code; 0 when the status line is not HTTP
  std::string Cookies;    // "Set-Cookie" values, each followed by "; "
  std::string Location;   // the "Location" value, trimmed
  bool Chunked = false;   // "Transfer-Encoding: chunked"
  int64_t ContentLength = -1;  // -1 without the header
  bool EndsClean = false;  // after ReadDownloadBody: nothing was left over past the body
};

// Receives pieces of up to 2048 bytes until the head is complete. False when
// the connection ended or a wait expired first, when the head exceeds
// DownloadMaxHeadSize, or when a "Content-Length" is not a plain decimal
// number (or two of them differ).
bool ReadDownloadHead(TCustomWinSocket& Socket, TDownloadAnswer& Answer);
// Reads the body that Answer announces and hands its bytes to Write in order.
// NoBody: the request was HEAD (the body is empty). True only when the body is
// complete; False when the connection ended early, a wait expired, a chunk is
// malformed, or Write returned False.
bool ReadDownloadBody(TCustomWinSocket& Socket, TDownloadAnswer& Answer, bool NoBody,
                      const std::function<bool(const char* Data, size_t Size)>& Write);

// The next URL of a relative Location: base := Path without its query, cut
// after its last "/"; a Location starting with "/" replaces it; ".." segments
// are applied (the path limited to 255 characters); the Location's query is
// kept. Origin is "scheme://authority" without a trailing "/".
std::string ResolveDownloadLocation(const std::string& Origin, const std::string& Path,
                                    const std::string& Location);

}  // namespace qz
