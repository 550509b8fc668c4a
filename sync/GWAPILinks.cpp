/*
 * Sends a command and takes the next frame read as its answer without matching the two, so calls
 * on one session must not overlap.
 */
#include "sync/GWAPILinks.h"

#include "base/Base64.h"

namespace qz {

bool GWAPICall(TBEEPSession& Session, std::string& Result, const std::string& Cmd, const std::string& P1,
               const std::string& P2, const std::string& P3, const std::string& P4, std::string* FrameType) {
  // Emptied before the parameters are encoded, so Result must not be the same string as Cmd or P1
  // to P4.
  Result.clear();
  if (FrameType) FrameType->clear();
  std::string payload = Base64Encode(Cmd);
  for (const std::string* p : {&P1, &P2, &P3, &P4}) {
    // Base64 text never contains a semicolon, and empty parameters still add theirs, so fields
    // keep their positions.
    payload += ';';
    payload += Base64Encode(*p);
  }
  if (!BEEPSendFrame(payload, "MSG", GWAPIContentType, Session)) return false;
  if (!BEEPReadFrame(Session, Result)) return false;
  std::string frameType, contentType;
  SplitBEEPFrame(Result, frameType, contentType);
  if (FrameType) *FrameType = frameType;
  return true;
}

}  // namespace qz
