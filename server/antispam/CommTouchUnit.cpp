/*
 * Asks a classification daemon over HTTP about one message and turns the answer into two class
 * numbers, a reference and a stamp text. CommTouchClassify drives the path: it checks the three
 * texts, builds the request, has PostClassify fetch the answer and hands it to
 * ReadCommTouchAnswer. The message file is changed last, and only on request. No state is kept
 * between calls.
 */
#include "server/antispam/CommTouchUnit.h"

#include "base/DateUnit.h"
#include "base/DownloadUnit.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/ServerLogUnit.h"
#include "platform/win/Processes.h"

namespace qz {
namespace {

constexpr uint8_t AntispamLog = 9;

// Takes an unsigned char because a signed one would make bytes from 0x80 up negative, so below
// 0x20, and count them as controls.
bool IsControl(unsigned char C) { return C < 0x20 || C == 0x7F; }

bool HasControl(const std::string& Text) {
  for (unsigned char C : Text)
    if (IsControl(C)) return true;
  return false;
}

// Replaces byte for byte, so the length stays. A line break left in could start a new header line,
// and a '"' would close the quoted value early.
std::string StampText(const std::string& Text) {
  std::string Out = Text;
  for (char& C : Out) {
    if (IsControl(static_cast<unsigned char>(C)))
      C = ' ';
    else if (C == '"')
      C = '\'';
  }
  return Out;
}

uint8_t SpamClassOf(const std::string& Value) {
  if (Value == "Confirmed") return ctSpamConfirmed;
  if (Value == "Bulk") return ctSpamBulk;
  if (Value == "Suspected") return ctSpamSuspected;
  if (Value == "Unknown") return ctSpamUnknown;
  return ctOther;
}

uint8_t VodClassOf(const std::string& Value) {
  if (Value == "Virus") return ctVodVirus;
  if (Value == "High") return ctVodHigh;
  if (Value == "Medium") return ctVodMedium;
  if (Value == "Unknown") return ctVodUnknown;
  return ctOther;
}

// The answer body, or "" when there is none or it is too long.
std::string PostClassify(const std::string& Server, const std::string& Body) {
  std::string File;
  // Depth at the redirect limit: a 301 or 302 ends the download. A longer
  // answer is refused by the download itself, before it reaches a file.
  DownloadURL("http://" + Server + "/ctasd/ClassifyMessage_File", false, "POST\n" + Body,
              "Content-Length: " + std::to_string(Body.size()) + "\r\n", DownloadMaxRedirects, "", nullptr, false,
              File, CommTouchMaxAnswer);
  if (File.empty()) return std::string();
  std::string Answer;
  try {
    Answer = LoadFileText(File, false, false);
  } catch (...) {
    // A failed read becomes an empty answer, so the downloaded file is still deleted below and the
    // caller sees an ordinary failure.
    Answer.clear();
  }
  DeleteFileU(File, false);
  return Answer;
}

}  // namespace

void ReadCommTouchAnswer(const std::string& Answer, TCommTouchResult& Result, std::string& Stamp) {
  const std::string Spam = GetLineValue(Answer, "X-CTCH-Spam: ");
  const std::string VOD = GetLineValue(Answer, "X-CTCH-VOD: ");
  Result.SpamClass = SpamClassOf(Spam);
  Result.VodClass = VodClassOf(VOD);
  Result.RefID = GetLineValue(Answer, "X-CTCH-RefID: ").substr(0, CommTouchMaxRefID);
  // The stamp takes the cut RefID but the full Spam and VOD texts, so an unlisted verdict still
  // shows there although its class is only ctOther.
  Stamp = CommTouchStamp(Result.RefID, Spam, VOD);
}

std::string CommTouchStamp(const std::string& RefID, const std::string& Spam, const std::string& VOD) {
  return "RefID=\"" + StampText(RefID) + "\"; Spam=\"" + StampText(Spam) + "\"; VOD=\"" + StampText(VOD) + "\"";
}

bool CommTouchClassify(const std::string& Server, const std::string& SenderIP, const std::string& MailFrom,
                       const std::string& FileName, TCommTouchResult& Result, bool AddHeader) {
  const char* Bad = HasControl(SenderIP) ? "SenderIP" : HasControl(MailFrom) ? "MailFrom"
                                                      : HasControl(FileName) ? "FileName"
                                                                             : nullptr;
  if (Bad != nullptr) {
    // Names the offending field but leaves out its value, which would carry the control byte into
    // the log.
    WriteLog(platform::GetCurrentThreadId(), AntispamLog, "SYSTEM",
             std::string("CommTouch request not sent: control character in ") + Bad, 1);
    return false;
  }
  const std::string Body = "X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: " + SenderIP +
                           "\r\nX-CTCH-MailFrom: " + MailFrom + "\r\nX-CTCH-FileName: " + FileName + "\r\n";
  const std::string Answer = PostClassify(Server, Body);
  if (Answer.empty()) return false;

  std::string Stamp;
  ReadCommTouchAnswer(Answer, Result, Stamp);
  if (AddHeader) {
    const std::string Written = SetFileHeader(FileName, "X-CTCH: ", Stamp, true, "", false, false);
    // The stamped copy is a separate file until this move; when the move fails the copy is
    // deleted, and the verdicts already in Result still count.
    if (!Written.empty() && !MoveFileU(Written, FileName, false)) DeleteFileU(Written, false);
  }
  return true;
}

}  // namespace qz
