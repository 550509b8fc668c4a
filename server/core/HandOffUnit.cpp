#include "server/core/HandOffUnit.h"

#include <cerrno>
#include <exception>
#include <fstream>

#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// The readers of the base library stop a header block here.
constexpr size_t kMaxBlockBytes = 0xFFFF;
constexpr size_t kMaxBlockLines = 2048;

// Whether the header block of the file (up to its empty or "." line, or the
// end of the file) fits the readers' limits; True for a file that cannot be
// read (the edit itself then fails).
bool HeaderBlockFits(const std::string& FileName) {
  std::ifstream In(FileName, std::ios::binary);
  if (!In) return true;
  std::string Line;
  size_t Bytes = 0, Lines = 0;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line == "\r" || Line == "." || Line == ".\r") return true;
    Bytes += Line.size() + 1;
    ++Lines;
    if (Bytes > kMaxBlockBytes || Lines > kMaxBlockLines) return false;
  }
  return true;
}

// Value with each CR or LF that does not start a continuation line made a
// blank; a kept fold is written as CR LF.
std::string CleanValue(const std::string& Value) {
  std::string Result;
  Result.reserve(Value.size());
  for (size_t i = 0; i < Value.size(); ++i) {
    const char C = Value[i];
    if (C != '\r' && C != '\n') {
      Result += C;
      continue;
    }
    size_t End = i;
    if (Value[End] == '\r' && End + 1 < Value.size() && Value[End + 1] == '\n') ++End;
    if (End + 1 < Value.size() && (Value[End + 1] == ' ' || Value[End + 1] == '\t')) {
      Result += "\r\n";
      i = End;
    } else {
      Result += ' ';
    }
  }
  return Result;
}

// The common steps of the editors around Write, which makes the copy from
// the old name to the new one and returns the name written ('' on failure).
template <typename TWrite>
THeaderEdit EditCopy(TShortString& FileName, bool DeleteOld, TWrite Write) {
  if (!HeaderBlockFits(FileName)) return THeaderEdit::HeaderTooLarge;
  TShortString NewName;
  // The copy and the file it is written through belong to the delivery.
  // A copy that cannot be made is a store fault of the delivery: the
  // message as the edit would leave it cannot be stored now.
  if (!ClaimDeliveryTempFile(NewName)) return THeaderEdit::Failed;
  NoteDeliveryWorkFile(NewName + ".part");
  TShortString Written;
  int Error = 0;
  try {
    errno = 0;
    Written = Write(FileName, NewName);
    Error = errno;
  } catch (const std::exception& E) {
    Error = errno;
    std::remove((NewName + ".part").c_str());
    WriteLog(0, 0, "SYSTEM", "Header edit of " + FileName + " failed: " + E.what(), 1);
  }
  if (Written.empty()) {
    std::remove(NewName.c_str());
    NoteStoreFault("the edited copy " + NewName, IsStoreError(Error) ? Error : EIO);
    return THeaderEdit::Failed;
  }
  if (DeleteOld) DeleteFileAccounted(FileName);
  FileName = Written;
  return THeaderEdit::Done;
}

bool HasLineBreakOrNul(const std::string& Text) { return Text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

bool MessageHeaderBlockFits(const std::string& FileName) { return HeaderBlockFits(FileName); }

THeaderEdit SetMessageHeader(TShortString& FileName, const std::string& Header, const std::string& Value,
                             bool DeleteOld, bool AddIfMissing) {
  const std::string Clean = CleanValue(Value);
  return EditCopy(FileName, DeleteOld, [&](const TShortString& Old, const TShortString& New) {
    return SetFileHeader(Old, Header, Clean, AddIfMissing, New, false, false, hoEveryOccurrence);
  });
}

THeaderEdit DeleteMessageHeader(TShortString& FileName, const std::string& Header, bool DeleteOld, bool ByMask) {
  return EditCopy(FileName, DeleteOld, [&](const TShortString& Old, const TShortString& New) {
    return RemoveFileHeader(Old, Header, New, ByMask, ByMask ? hoMaskIgnoreCase : hoEveryOccurrence);
  });
}

THeaderEdit AppendMessageHeader(TShortString& FileName, const std::string& Header, const std::string& Value,
                                bool DeleteOld) {
  const std::string Clean = CleanValue(TrimBlanks(Value));
  return EditCopy(FileName, DeleteOld, [&](const TShortString& Old, const TShortString& New) {
    return AddFileHeader(Old, Header, Clean, New, false);
  });
}

void SetRecipients(TSMTPConnection& Conn, const std::string& List, bool Divert) {
  Conn.EnvID.clear();
  Conn.Ret.clear();
  Conn.KeepFile = false;
  Conn.Recipients.clear();
  Conn.Attributes.clear();
  Conn.RecipientCount = 0;
  size_t Start = 0;
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    const std::string Item = List.substr(Start, End - Start);
    Start = End + 1;
    // A blank item (a list ended by "; ") names no one.
    if (Trim(Item).empty()) continue;
    if (HasLineBreakOrNul(Item)) {
      WriteLog(0, 0, "SYSTEM", "Recipient dropped: it holds a line break or NUL", 1);
      continue;
    }
    const std::string Address = ExtractLongAddress(Item, false, false, false);
    if (Divert && Address.find("xmpp:") != std::string::npos) {
      CoreServicesUnit::SendAsInstantMessage(Conn, Address, "", false);
    } else if (Divert && IsSMSAddress(Address)) {
      CoreServicesUnit::SendAsSMS(Conn, Address);
    } else if (Address != "<>") {
      Conn.Recipients += Address + ";";
      ++Conn.RecipientCount;
    }
  }
  Conn.State = csReady;
}

bool SendToRecipients(TSMTPConnection& Conn, const std::string& List, bool DeleteFile, bool NoQueue) {
  SetRecipients(Conn, List, true);
  return CoreServicesUnit::DeliverMessage(Conn, DeleteFile, true, "", NoQueue);
}

bool IsRedirectAlias(const TDomainConfig& Config, const TShortString& Alias) {
  if (Trim(Config.RedirectAccount()).empty()) return false;
  std::string List = ";" + Trim(Config.RedirectAliases());
  if (List.back() != ';') List += ';';
  return platform::UpperCase(List).find(platform::UpperCase(";" + Alias + ";")) != std::string::npos;
}

bool IsSMSAddress(const std::string& Address) { return Address.find("sms:") != std::string::npos; }

}  // namespace qz
