// Client of the CommTouch classification daemon, a program beside the
// server that reads the queued message file itself. One call posts four
// lines naming the file, the sender's IP address and the envelope sender to
// "http://" + Server + "/ctasd/ClassifyMessage_File" and reads the spam and
// virus-outbreak verdicts from the "X-CTCH-Spam: ", "X-CTCH-VOD: " and
// "X-CTCH-RefID: " lines of the answer; on request it stamps the verdict
// into the message as an "X-CTCH: " header.
//
// What crosses the wire is guarded both ways: a SenderIP, MailFrom or
// FileName holding a control byte is never sent (a second "X-CTCH-FileName:"
// line would make the daemon read another file); a redirect is not followed
// and an answer over CommTouchMaxAnswer bytes is refused; no control byte of
// the answer reaches the stamp, and a '"' in a value there is written "'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz {

// Spam classes (SpamClass).
constexpr uint8_t ctSpamConfirmed = 0, ctSpamBulk = 1, ctSpamSuspected = 2, ctSpamUnknown = 3;
// Virus-outbreak classes (VodClass).
constexpr uint8_t ctVodVirus = 0, ctVodHigh = 1, ctVodMedium = 2, ctVodUnknown = 3;
// The class of a value not listed, or of a missing one.
constexpr uint8_t ctOther = 4;
// The longest RefID kept.
constexpr size_t CommTouchMaxRefID = 127;
// The longest answer body taken.
constexpr int64_t CommTouchMaxAnswer = 65536;

struct TCommTouchResult {
  uint8_t SpamClass = ctOther;  // "Confirmed", "Bulk", "Suspected", "Unknown" -> 0-3, else 4
  uint8_t VodClass = ctOther;   // "Virus", "High", "Medium", "Unknown" -> 0-3, else 4
  std::string RefID;            // at most CommTouchMaxRefID characters
};

// Asks the daemon at Server ("host:port") for the verdicts on the message
// file FileName. True with Result filled when a non-empty answer came; False
// with Result untouched when the daemon could not be reached, answered
// nothing, an error status or a redirect, or more than CommTouchMaxAnswer
// bytes, and when SenderIP, MailFrom or FileName holds a control byte (then
// nothing is sent and the antispam log gets a line). With AddHeader the
// message file gets the stamp header (replacing an earlier one); a stamp that
// cannot be written leaves the file as it was and the result True.
bool CommTouchClassify(const std::string& Server, const std::string& SenderIP, const std::string& MailFrom,
                       const std::string& FileName, TCommTouchResult& Result, bool AddHeader);

// Reads an answer body: Result's classes and RefID (cut) from the
// "X-CTCH-Spam: ", "X-CTCH-VOD: " and "X-CTCH-RefID: " lines (keywords in any
// letter case, values compared exactly), and the stamp value for them in Stamp.
void ReadCommTouchAnswer(const std::string& Answer, TCommTouchResult& Result, std::string& Stamp);

// The stamp value: RefID="<RefID>"; Spam="<Spam>"; VOD="<VOD>", each text
// with its control bytes turned into blanks and '"' written as "'".
std::string CommTouchStamp(const std::string& RefID, const std::string& Spam, const std::string& VOD);

}  // namespace qz
