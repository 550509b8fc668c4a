/*
 * Carries out delivery for user, executable and notification accounts, and turns messages into
 * instant or text messages. The dispatcher calls one routine per account, and that routine stores,
 * runs or announces the message and then serves the account's forward addresses. Steps that change
 * the message work on Conn.FileName under a TRewrittenCopy, which owns the changed file and puts
 * the original name back at the end, so the next recipient starts from the unchanged message. The
 * steps therefore depend on their order: each one sees the file the step before it left. Text
 * taken from headers or templates has its control characters blanked where it must stay on one
 * line.
 */
#include "server/core/AccountTypesUnit.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/MailboxSizeUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/ServiceCommandUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/win/Processes.h"
#include "server/core/AccountDispatchUnit.h"
#include "server/core/AntiSpamSettingsUnit.h"
#include "server/core/BypassListUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/LocalDeliveryUnit.h"
#include "server/core/MailboxUnit.h"
#include "server/core/MessageHeaderUnit.h"

namespace qz {
namespace {

// How long an executable account's program may run before it is ended.
constexpr uint32_t kExecutableTimeout = 300000;

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

// Tells whether a text must be written as an encoded word before it may stand in a header line.
bool HasEightBit(const std::string& Text) {
  for (unsigned char C : Text)
    if (C >= 0x80) return true;
  return false;
}

std::string DecodedHeader(const TShortString& FileName, const std::string& Header) {
  return DecodeHeaderWords(GetFileHeader(FileName, Header), 0, true);
}

std::string CurrentRecipientItem(const TSMTPConnection& Conn) {
  std::string Item;
  GetListItem(Conn.Recipients, Conn.CurrentRecipient, Item);
  return Item;
}

std::string ExpandedAccountText(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text) {
  std::string Result;
  CoreServicesUnit::ExpandAccountVariables(Conn, Account, Text, Result);
  return Result;
}

std::string ExpandedText(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes) {
  std::string Result;
  // The fourth argument is false here and true in CallURLHook, so the values are put in without
  // URL encoding.
  CoreServicesUnit::ExpandVariablesText(Conn, Text, NoIncludes, false, Result);
  return Result;
}

// One header step's answer: a header block too large to edit fails the
// delivery to this account; a copy that could not be made leaves the
// message as it was.
// The sender is told with a failure notice.
bool HeaderStepPassed(TSMTPConnection& Conn, THeaderEdit Result, const std::string& Step,
                      const TShortString& Address) {
  // Any other result passes, also one where no copy could be made. On False the notice has already
  // been sent, so the caller just returns False.
  if (Result != THeaderEdit::HeaderTooLarge) return true;
  Log("Delivery to " + Address + " refused: the header block is too large for the " + Step + " step");
  SendFailureNotification(Conn, ExtractAddress(Address, false, false, false), "5.3.4",
                          "The message header is too large to be processed.");
  return false;
}

// The account's mailbox folder with a trailing "/"; '' when none.
std::string MailboxFolder(const TAccountRecord& Account, const TShortString& Address) {
  std::string Path;
  GetAccountMailboxPath(Account, ExtractAddress(Address, true, false, false), Path);
  return Path;
}

// The S/MIME step: the message encrypted for the certificate in the
// mailbox folder, the chosen header lines in front. Without a certificate
// nothing happens; a failed encryption keeps the message as it is.
void EncryptForAccount(TSMTPConnection& Conn, TRewrittenCopy& Copy, const TAccountRecord& Account,
                       const TShortString& Address) {
  const std::string Folder = MailboxFolder(Account, Address);
  if (Folder.empty()) return;
  const std::string Cert = Folder + "cert.pem";
  std::error_code Ignored;
  // No certificate is the normal case for an account without S/MIME, so it is not logged.
  if (!std::filesystem::is_regular_file(Cert, Ignored)) return;
  // The header lines kept readable: the first of each named header and
  // every "X-" header, each with its continuation lines.
  static const char* const kNamed[] = {"subject:", "from:", "to:", "reply-to:", "disposition-notification-to:",
                                       "message-id:"};
  bool Seen[6] = {};
  std::string Headers;
  const std::string Block = LoadMessageHeader(Conn.FileName);
  // Keeping holds the decision for the last header name, so that folded continuation lines share
  // the fate of the line they belong to.
  bool Keeping = false;
  size_t Pos = 0;
  while (Pos < Block.size()) {
    size_t End = Block.find("\r\n", Pos);
    if (End == std::string::npos) End = Block.size();
    const std::string Line = Block.substr(Pos, End - Pos);
    // After a last line without CRLF, Pos lies beyond the block and the loop ends.
    Pos = End + 2;
    if (Line.empty()) break;
    if (Line[0] == ' ' || Line[0] == '\t') {
      if (Keeping) Headers += Line + "\r\n";
      continue;
    }
    std::string Lower;
    // The name is taken with its colon, in lower case: "Subject: Hi" gives "subject:". Without a
    // colon, npos + 1 is 0, the name is empty and the line is dropped.
    for (char C : Line.substr(0, Line.find(':') + 1)) Lower += LowerCaseChar(C);
    Keeping = Lower.size() > 2 && Lower.compare(0, 2, "x-") == 0;
    // Seen lets just the first of a named header through: a second "Subject:" leaves Keeping
    // false, and its continuation lines go too. "X-" headers are not limited this way.
    for (size_t I = 0; I < 6 && !Keeping; ++I)
      if (!Seen[I] && Lower == kNamed[I]) Keeping = Seen[I] = true;
    if (Keeping) Headers += Line + "\r\n";
  }
  TShortString Out;
  ClaimDeliveryTempFile(Out);
  if (Out.empty() || !CoreServicesUnit::SMIMEEncryptFile(Conn.FileName, Out, {Cert}, Headers)) {
    std::filesystem::remove(Out, Ignored);
    Log("S/MIME encryption for " + Address + " failed: the message is stored unencrypted");
    return;
  }
  // From here Copy owns the encrypted file and deletes it at the end; an earlier private copy is
  // deleted now.
  Copy.Replace(Out);
}

// The spam step of a user delivery: IsSpam and ToSpam for this recipient,
// the spam tag taken off the subject for a recipient that does not use the
// antispam. False when the subject edit met a header block too large.
bool SpamStep(TSMTPConnection& Conn, TRewrittenCopy& Copy, TAccountRecord& Account, const TShortString& Address,
              uint8_t Action, bool& IsSpam, bool& ToSpam) {
  // Both answers are set before the first return, so the caller can read them on each path.
  IsSpam = ToSpam = false;
  // Action 2 lets a message through to the spam handling even when the connection is not marked as
  // spam.
  if (!ServerConfig.AntispamEnabled || (!Conn.IsSpam && Action != 2)) return true;
  const TAntiSpamSettings& Settings = AntiSpamSettings();
  // With bit 0 of the opt-in mode set, the account must have the antispam enabled; without it the
  // antispam holds for each account.
  IsSpam = (ServerConfig.AntiSpamOptInMode & 1) != 0
               ? CoreServicesUnit::IsAntiSpamEnabledFor(Conn, &Account, false, false)
               : true;
  // Action 3 clears the spam state for this recipient, even against the settings before it.
  if (Action == 3) IsSpam = false;
  if (IsSpam && Settings.RosterTrust) IsSpam = !CoreServicesUnit::IsRosterContact(Account, Conn.MailFrom);
  const uint8_t Mode = Account.Get(AccountField::User::SpamFolderMode);
  // Mode 2 picks the spam folder outright and mode 0 follows the server default; with another mode
  // spam stays out of the spam folder.
  ToSpam = IsSpam && (Mode == 2 || (Mode == 0 && Settings.SpamFolderByDefault));
  if (IsSpam || !Settings.TagSubject) return true;
  ToSpam = false;
  std::string Tag = ExpandedText(Conn, Settings.SubjectTag, true);
  // The subject below is read as it stands in the file, not decoded, so a tag with eight-bit
  // characters must be encoded to compare equal.
  if (HasEightBit(Tag)) Tag = EncodeHeaderWord(Tag, "utf-8", 3);
  const std::string Subject = GetFileHeader(Conn.FileName, "Subject:");
  const std::string Stripped = StripSpamTag(Subject, Tag);
  // An unchanged subject needs no edit, which saves making a private copy of the message.
  if (Stripped == Subject) return true;
  return HeaderStepPassed(Conn, SetMessageHeader(Conn.FileName, "Subject: ", Stripped, Copy.HasCopy(), false),
                          "spam tag", Address);
}

// The whole path of a configuration file: False (logged) when it would be
// longer than a path may be, so nothing runs or is read under a cut name.
bool WholeConfigPath(const std::string& Path, const std::string& What, std::string& Result) {
  Result.clear();
  TShortString Normal = Path;
  NormalizePathSeparators(Normal);
  const std::string Full = !Normal.empty() && Normal[0] == '/' ? Normal : std::string(ConfigPath) + Normal;
  // Both lengths are needed: Full is built from Normal, a short string that may already be cut,
  // while Path still shows the real length.
  if (Full.size() > 255 || Path.size() > 255) {
    Log(What + " path too long, refused: " + Full.substr(0, 200) + "...");
    return false;
  }
  TShortString Resolved;
  ResolveConfigPath(Path, "", false, Resolved);
  Result = Resolved;
  return true;
}

// Runs the program of an executable account: an argument vector of the
// resolved program and the stored parameters split like a Windows command
// line, each item expanded on its own. The run-as account comes only from
// the stored text after a "|".
bool RunAccountProgram(TSMTPConnection& Conn, const TAccountRecord& Account, std::string& CommandText,
                       uint32_t& ExitCode) {
  std::string Program;
  if (!WholeConfigPath(Account.Get(AccountField::Exec::ProgramPath), "Executable", Program)) return false;
  std::string Params = Account.Get(AccountField::Exec::ProgramParams);
  std::string RunAs;
  const size_t Bar = Params.rfind('|');
  // The text after the last "|" counts as a run-as account just when it holds exactly two
  // semicolons. "a b|x;y;z" gives RunAs "x;y;z" and the parameters "a b"; in "a|b" the bar stays
  // part of the parameters.
  if (Bar != std::string::npos && CharCount(Params.substr(Bar + 1), ';') == 2) {
    RunAs = Params.substr(Bar + 1);
    Params.erase(Bar);
  }
  // The splitter reads its first field as a program name (no escapes): a
  // stand-in takes that place.
  std::vector<std::string> Items = platform::SplitCommandLine("x " + Params);
  std::vector<std::string> Args{Program};
  CommandText = Program;
  for (size_t I = 1; I < Items.size(); ++I) {
    // Expanding after the split keeps a value with blanks or quotes in it as one argument, so
    // message content cannot add further arguments.
    Args.push_back(ExpandedText(Conn, Items[I], true));
    CommandText += " " + Args.back();
  }
  // CommandText serves the log alone; blanked controls keep it on one line, and the program gets
  // Args instead.
  CommandText = Trim(BlankControls(CommandText));
  TProgramRun Run;
  const bool Ended = RunProgramArgs(Args, RunAs, kExecutableTimeout, false, 0, Run);
  // The exit code is handed out for the log; a program that ends with a non-zero code still counts
  // as having run.
  ExitCode = Run.ExitCode;
  return Ended;
}

// Reads a message's text in chunks of ChunkSize bytes.
class TTextChunks {
 public:
  TTextChunks(const std::string& FileName, int32_t ChunkSize) : FFileName(FileName), FChunkSize(ChunkSize) {}
  // Chunk := the next chunk; whether text remains after it.
  bool Next(std::string& Chunk) {
    // Size must be at least 1. SendNotification ensures this by turning the body off for smaller
    // sizes and then not calling Next.
    const size_t Size = static_cast<size_t>(FChunkSize);
    // Reads on just when the buffer holds no more than one chunk, so the answer about remaining
    // text can be given.
    if (FBuffer.size() <= Size && FReaderMore) {
      std::string Text;
      FReaderMore = ExtractMessageText(FFileName, Text, FChunkSize, FLineCounter, "", nullptr, 0, false);
      FBuffer += Text;
    }
    // With size 100 and 250 bytes buffered at the end of the text, the calls give 100, 100 and 50
    // bytes, the last with False. Exactly 100 bytes left come back at once with False, so no empty
    // chunk follows.
    if (FBuffer.size() > Size) {
      Chunk = FBuffer.substr(0, Size);
      FBuffer.erase(0, Size);
      return true;
    }
    Chunk = FBuffer;
    FBuffer.clear();
    return FReaderMore;
  }

 private:
  std::string FFileName;
  int32_t FChunkSize;
  std::string FBuffer;
  // Passed to the reader on each call, so it goes on where the last call stopped.
  int32_t FLineCounter = 0;
  bool FReaderMore = true;
};

bool WriteWholeFile(const std::string& FileName, const std::string& Bytes) {
  std::ofstream F(FileName, std::ios::binary | std::ios::trunc);
  if (!F) return false;
  F.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  // Closing writes out what is still buffered, so the state is tested after it; a full disk may
  // show up just here.
  F.close();
  return !F.fail();
}

// Sends the notice parts of a notification account; False when a part was
// not written or not handed on.
bool SendNotification(TSMTPConnection& Conn, TAccountRecord& Account) {
  namespace N = AccountField::Notify;
  const std::string NotifyTo = Account.Get(N::NotifyTo);
  const bool SubjectOnly = Account.Get(N::SubjectOnly);
  const int32_t ChunkSize = Account.Get(N::ChunkSize);
  bool ShowBody = Account.Get(N::ShowBody);
  if (ShowBody && ChunkSize < 1) {
    Log("Notification account " + Account.Get(AccountField::Aliases) + ": a chunk size below 1 sends no body text");
    ShowBody = false;
  }
  // A MaxParts of 0 means one part.
  const int32_t Parts = Account.Get(N::MaxParts) == 0 ? 1 : Account.Get(N::MaxParts);
  int32_t Count = 1;
  // A first pass over the text counts the parts, because the subject of the first one already
  // carries the total. A text of 250 bytes in chunks of 100 gives 3 parts, or 2 when MaxParts is
  // 2.
  if (ShowBody && Parts > 1) {
    TTextChunks Counter(Conn.FileName, ChunkSize);
    std::string Chunk;
    Count = 0;
    bool More = true;
    while (More && Count < Parts) {
      More = Counter.Next(Chunk);
      ++Count;
    }
  }
  std::string TextLines;
  const std::string TextFile = Account.Get(N::TextFile);
  if (!Trim(TextFile).empty()) {
    std::string Path;
    if (!WholeConfigPath(TextFile, "Notification text file", Path)) return false;
    std::ifstream In(Path, std::ios::binary);
    std::string Bytes(65536, '\0');
    // At most 65536 bytes of the text file are used; a file that cannot be opened gives no text
    // and no error.
    In.read(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    Bytes.resize(static_cast<size_t>(In.gcount()));
    size_t Pos = 0;
    while (Pos < Bytes.size()) {
      size_t End = Bytes.find('\n', Pos);
      if (End == std::string::npos) End = Bytes.size();
      std::string Line = Bytes.substr(Pos, End - Pos);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      // Line ends are brought to CRLF, whether the file has LF or CRLF, and a last line without
      // one gets it as well.
      TextLines += Line + "\r\n";
      Pos = End + 1;
    }
  }

  bool Result = true;
  // A new reader is needed, since the counting pass used up its own.
  TTextChunks Chunks(Conn.FileName, ChunkSize);
  // Without body text More stays false and the loop ends after one notice, whatever Parts says.
  for (int32_t K = 1; K <= Parts; ++K) {
    TSMTPConnection New;
    DeriveConnection(Conn, New, TDerivedKind::Onward);
    New.MailFrom = "<>";
    ClaimDeliveryTempFile(New.FileName);

    std::string Value;
    GetHeaderOrEnvelope(Conn, "From: ", Value);
    // Single-line items: a CR or LF decoded from a header starts no line.
    std::string From = BlankControls(DecodeHeaderWords(Value, 0, true));
    GetHeaderOrEnvelope(Conn, "To: ", Value);
    const std::string To = BlankControls(DecodeHeaderWords(Value, 0, true));
    std::string Subject = BlankControls(DecodedHeader(Conn.FileName, "Subject:"));
    std::string Text;
    if (Account.Get(N::ShowFrom)) Text += "F: " + From + " ";
    if (Account.Get(N::ShowTo)) Text += "T: " + To + " ";
    if (Account.Get(N::ShowSubject)) Text += "S: " + Subject + " ";
    // Replaced after the "S:" item was built, so the text still shows the original subject while
    // the notice's own subject follows the template.
    if (!Account.Get(N::SubjectTemplate).empty()) Subject = ExpandedText(Conn, Account.Get(N::SubjectTemplate), false);
    if (Account.Get(N::ShowDate)) {
      const platform::TDateTime Now = platform::Now();
      Text += "D: " + platform::FormatDateTime(platform::ShortDateFormat(), Now) + " " +
              platform::FormatDateTime(platform::ShortTimeFormat(), Now) + " ";
    }
    bool More = false;
    if (ShowBody) {
      std::string Chunk;
      More = Chunks.Next(Chunk);
      Text += Chunk;
    }
    // Both additions go in front, so the text reads: template, file lines, the F:, T:, S: and D:
    // items, then the chunk. They are repeated in each part.
    if (!TextLines.empty()) Text = TextLines + Text;
    if (!Account.Get(N::TextTemplate).empty())
      Text = ExpandedText(Conn, Account.Get(N::TextTemplate), false) + "\r\n" + Text;
    if (!Account.Get(N::SenderTemplate).empty()) From = ExpandedText(Conn, Account.Get(N::SenderTemplate), false);
    const std::string Number = std::to_string(K) + "/" + std::to_string(Count);
    if (Count > 1) Subject += " " + Number;

    std::string Out;
    WriteMessageHeaders(Out, ShortStr(From), ShortStr(To), ShortStr(Subject), Conn.Socket, SubjectOnly, false, true);
    if (SubjectOnly) {
      // For a subject-only notice the whole text becomes the Subject line, so its line breaks must
      // turn into blanks or they would start new header lines.
      std::string Line = Trim(BlankControls((Count > 1 ? Number : std::string()) + Text));
      if (HasEightBit(Line)) Line = EncodeHeaderWord(Line, "utf-8", 3);
      Out += "Subject: " + Line + "\r\n";
    }
    Out += "\r\n" + Text + "\r\n\r\n";
    if (!WriteWholeFile(New.FileName, Out)) {
      // The usual cause provided for is a missing temp folder: it is created and the write is
      // tried once more before the part is given up.
      std::error_code Ignored;
      std::filesystem::create_directories(std::string(ServerConfig.TempPath), Ignored);
      if (!WriteWholeFile(New.FileName, Out)) {
        Log("Notification to " + NotifyTo + " not written: " + New.FileName);
        std::filesystem::remove(std::string(New.FileName), Ignored);
        Result = false;
        // One lost part does not stop the rest: later chunks are still sent, but the result stays
        // False.
        if (!More) break;
        continue;
      }
    }
    // This sets the envelope sender, apart from the From header: the null sender, the original
    // sender, or the address from SenderTemplate.
    switch (Account.Get(N::NotifySenderMode)) {
      case 0: New.MailFrom = "<>"; break;
      case 1: New.MailFrom = Conn.MailFrom; break;
      default:
        New.MailFrom = ExtractAddress(ShortStr(ExpandedText(Conn, Account.Get(N::SenderTemplate), false)), false,
                                      false, false);
    }
    Log("Notification sent to " + NotifyTo);
    // The instant message gives no result back, so just the mail path can turn Result to False
    // here.
    if (Account.Get(N::SendAsIM)) {
      CoreServicesUnit::SendAsInstantMessage(New, NotifyTo, "", true);
    } else if (!SendToRecipients(New, NotifyTo, true, false)) {
      Result = false;
    }
    ResetConnection(New, true);
    if (!More) break;
  }
  return Result;
}

}  // namespace

// ---- the rewritten-copy rule -----------------------------------------------------

TRewrittenCopy::TRewrittenCopy(TSMTPConnection& Conn) : FConn(Conn), FOriginal(Conn.FileName) {}

TRewrittenCopy::~TRewrittenCopy() {
  // The copy is deleted before the name is put back; the other way round, HasCopy would be false
  // and the copy would be left behind.
  if (HasCopy()) DeleteFileAccounted(FConn.FileName);
  FConn.FileName = FOriginal;
}

// Ownership is told by the name alone: once Conn.FileName differs from the name seen at
// construction, the file counts as a private copy and will be deleted. So the object must be
// created before the first step that may change the name.
bool TRewrittenCopy::HasCopy() const { return FConn.FileName != FOriginal; }

void TRewrittenCopy::Replace(const TShortString& NewFile) {
  // The original is not deleted here, since HasCopy is false for it; nor is a file that is
  // replaced by itself.
  if (HasCopy() && NewFile != FConn.FileName) DeleteFileAccounted(FConn.FileName);
  FConn.FileName = NewFile;
}

// ---- texts ------------------------------------------------------------------------

std::string BlankControls(const std::string& Text) {
  std::string Result = Text;
  // The cast matters where char is signed: UTF-8 bytes would be negative there and turn into
  // blanks. CR, LF, tab and DEL each become one blank, so the length stays the same.
  for (char& C : Result)
    if (static_cast<unsigned char>(C) < 32 || C == 127) C = ' ';
  return Result;
}

std::string StripSpamTag(const std::string& Subject, const std::string& Tag) {
  // The tag must stand at the very start, in the same case. With the tag "[SPAM]", "[SPAM] Hello"
  // gives "Hello"; otherwise the subject comes back unchanged, which the spam step reads as
  // nothing to do.
  if (Tag.empty() || Subject.compare(0, Tag.size(), Tag) != 0) return Subject;
  return Trim(BlankControls(Subject.substr(Tag.size())));
}

bool StripSubjectPrefix(const std::string& Subject, const std::string& Prefix, std::string& Result) {
  Result.clear();
  // False tells the caller that the message carries no prefix and is not meant to run the program.
  // With the prefix "run:", the subject "run: backup" gives "backup".
  if (Subject.compare(0, Prefix.size(), Prefix) != 0) return false;
  std::string Rest = Trim(BlankControls(Subject.substr(Prefix.size())));
  // The subject comes in decoded, so eight-bit text is encoded again before it goes back into a
  // header.
  if (HasEightBit(Rest)) Rest = EncodeHeaderWord(Rest, "utf-8", 3);
  Result = Rest;
  return true;
}

int32_t MapMessageFlags(int32_t Flags) {
  static const int32_t kMap[10] = {0x8, 0x2, 0x400, 0x200, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000};
  int32_t Result = 0;
  for (int I = 0; I < 10; ++I)
    if ((Flags >> I) & 1) Result |= kMap[I];
  return Result;
}

// ---- user accounts ---------------------------------------------------------------

bool DeliverToUser(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address, uint8_t Action) {
  namespace U = AccountField::User;
  // Must stand before the first header step, and lives until the routine returns, so the forwards,
  // copies and replies below also see the rewritten message.
  TRewrittenCopy Copy(Conn);
  if (ServerConfig.UserStatistics) RecordAccountAccess(Account, akReceived, "");
  // Layout of the recipient flags: bit 0 asks for encryption, bit 1 says that bits 2 to 4 hold a
  // priority, bit 5 says that bits 6 to 15 hold message flags. 0x16 has bit 1 set and (0x16 >> 2)
  // & 7 = 5, so it writes "X-Priority: 5".
  int32_t Flags = 0;
  GetRecipientAttribute(Conn, Conn.CurrentRecipient, raFlags, Flags);
  int32_t MessageFlags = 0;
  if ((Flags & 2) != 0 &&
      !HeaderStepPassed(Conn, SetMessageHeader(Conn.FileName, "X-Priority: ", std::to_string((Flags >> 2) & 7),
                                         Copy.HasCopy(), true),
                        "priority", Address))
    return false;
  // Runs after the priority step, whose "X-" header is among those kept readable in front of the
  // encrypted message.
  if ((Flags & 1) != 0) EncryptForAccount(Conn, Copy, Account, Address);
  // 0x60 has bit 5 and bit 6 set: (0x60 >> 6) & 0x3FF = 1, which maps to 0x8.
  if ((Flags & 0x20) != 0) MessageFlags = MapMessageFlags((Flags >> 6) & 0x3FF);

  std::string Edits;
  GetRecipientAttribute(Conn, Conn.CurrentRecipient, raHeaderEdits, Edits);
  // A failed edit is treated as a header that is too large, so the sender gets the same notice and
  // nothing is stored.
  if (!Edits.empty() && !CoreServicesUnit::ModifyMessageHeaders(Conn, Edits, Copy.HasCopy()))
    return HeaderStepPassed(Conn, THeaderEdit::HeaderTooLarge, "header edit", Address);

  bool Result = true;
  bool IsSpam = false;
  // A redirect takes the place of the mailbox, and its result is the result of the delivery. With
  // NoMailbox set nothing is stored and the result stays True.
  if (Account.Get(U::Redirect)) {
    Result = DeliverToAddressList(Conn, ShortStr(Trim(Account.Get(U::RedirectTo))), "", false);
  } else if (!Account.Get(U::NoMailbox)) {
    if (Account.Get(U::AddEnvelopeTo) &&
        !HeaderStepPassed(
            Conn, AppendMessageHeader(Conn.FileName, "X-Envelope-To: ", CurrentRecipientItem(Conn), Copy.HasCopy()),
            "envelope", Address))
      return false;
    bool ToSpam = false;
    // Comes before storing, because it chooses the folder and may still change the subject of the
    // file to be stored.
    if (!SpamStep(Conn, Copy, Account, Address, Action, IsSpam, ToSpam)) return false;
    Result = DeliverToFolder(Conn, ExtractAddress(Address, true, false, false), Account, ToSpam, "", MessageFlags,
                             IsSpam);
  }
  const std::string ForwardTo = Trim(Account.Get(U::ForwardTo));
  // The results of the forward and the copy are not read: storing or redirecting alone decides
  // what is reported.
  if (!ForwardTo.empty()) DeliverToAddressList(Conn, ShortStr(ForwardTo), "<>", false);
  const std::string CopyTo = Account.Get(U::CopyTo);
  if (!CopyTo.empty())
    CoreServicesUnit::CopyMessageTo(&Conn, Conn, ShortStr(ExpandedAccountText(Conn, Account, CopyTo)), Account.Get(U::MailboxType));
  // No automatic reply goes out for spam. IsSpam is set by the spam step alone, so it is false for
  // redirected mail and for accounts without a mailbox.
  if (!IsSpam && ((Account.Get(U::ResponderFlags) & 3) != 0 || ServerConfig.ProcessReceiptHeaders))
    CoreServicesUnit::SendAutoReply(Conn, Account, 1, Address);
  return Result;
}

bool StoreEnvelopeCopy(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address) {
  namespace U = AccountField::User;
  std::string List = Trim(Account.Get(U::ForwardTo));
  if (!List.empty()) List += ";";
  if (Account.Get(U::Redirect)) List += Trim(Account.Get(U::RedirectTo));
  // Mail with the null sender is not forwarded, which keeps bounces from travelling on from
  // account to account.
  if (Conn.MailFrom != "<>" && !Trim(List).empty()) DeliverToAddressList(Conn, ShortStr(List), "<>", false);
  const std::string CopyTo = Account.Get(U::CopyTo);
  if (!CopyTo.empty())
    CoreServicesUnit::CopyMessageTo(&Conn, Conn, ShortStr(ExpandedAccountText(Conn, Account, CopyTo)), Account.Get(U::MailboxType));

  const std::string Folder = MailboxFolder(Account, Address);
  if (Folder.empty()) {
    Log("Envelope copy for " + Address + " not stored: no mailbox folder");
    return false;
  }
  // Written under a claimed name the mailbox does not list (nor count),
  // published when whole under the same name with ".tmp".
  TShortString Claimed;
  if (!ClaimUniqueFileName(Folder, ".tm$", Claimed)) {
    Log("Envelope copy for " + Address + " not stored: no work file in " + Folder);
    return false;
  }
  const std::string Work = Claimed;
  NoteDeliveryWorkFile(Work);
  // Cuts the four characters of ".tm$": "ab12.tm$" becomes "ab12.tmp".
  const std::string Final = Work.substr(0, Work.size() - 4) + ".tmp";
  // No blank line follows the two envelope lines, so the message appended next continues the same
  // header block.
  if (!WriteWholeFile(Work, "From: " + std::string(Conn.MailFrom) + "\r\nTo: " + CurrentRecipientItem(Conn) + "\r\n")) {
    Log("Envelope copy for " + Address + " not stored: " + Work + " cannot be written");
    return false;
  }
  std::error_code Ignored;
  if (!AppendFileTo(Work, Conn.FileName)) {
    // A half-written copy is removed, so it does not stay behind in the mailbox folder.
    std::filesystem::remove(Work, Ignored);
    Log("Envelope copy for " + Address + " not stored: the message could not be appended");
    return false;
  }
  std::string Name = Final;
  if (!PublishDeliveredFile(Work, Name, TPublishKind::MailboxMessage)) {
    std::filesystem::remove(Work, Ignored);
    Log("Envelope copy for " + Address + " not stored: " + Final + " cannot be published");
    return false;
  }
  return true;
}

// ---- executable accounts ---------------------------------------------------------

bool ProcessExecutableAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address) {
  namespace E = AccountField::Exec;
  TRewrittenCopy Copy(Conn);
  const std::string Prefix = Trim(Account.Get(E::SubjectPrefix));
  if (!Prefix.empty()) {
    std::string Subject;
    // A message without the prefix is a success: the program does not run, and the forward at the
    // end is skipped too.
    if (!StripSubjectPrefix(DecodedHeader(Conn.FileName, "Subject:"), Prefix, Subject)) return true;
    // The prefix is removed in the private copy, so the program reads the bare subject while other
    // recipients keep the full one.
    if (!HeaderStepPassed(Conn, SetMessageHeader(Conn.FileName, "Subject: ", Subject, Copy.HasCopy(), true),
                          "subject prefix", Address))
      return false;
  }
  const uint8_t Kind = Account.Get(E::ExecKind);
  std::string CommandText;
  uint32_t ExitCode = 0;
  bool Ran = false;
  switch (Kind) {
    case 0: Ran = RunAccountProgram(Conn, Account, CommandText, ExitCode); break;
    case 1:
    case 2: {
      std::string Library;
      if (WholeConfigPath(Account.Get(E::ProgramPath), "Executable library", Library)) {
        CommandText = Library;
        bool Verdict = false;
        // Ran tells whether the library could be called; the verdict it gives is not used for an
        // executable account.
        Ran = CoreServicesUnit::CallFilterLibrary(Conn, ShortStr(Library), Kind == 2, Verdict);
      }
      break;
    }
    case 3:
      Ran = CallURLHook(Conn, Account.Get(E::ProgramPath) + Account.Get(E::ProgramParams), true);
      break;
    default: Ran = false;
  }
  if (Ran)
    Log("Executable " + Trim(CommandText) + " Success [" + std::to_string(Kind == 0 ? ExitCode : 0) + "]");
  else
    Log("Executable " + Trim(CommandText) + " Failure");
  // The forward does not depend on the program: it is served after a failure as well, while the
  // result reports the run.
  const std::string ForwardTo = Trim(Account.Get(E::ExecForwardTo));
  if (Conn.MailFrom != "<>" && !ForwardTo.empty()) DeliverToAddressList(Conn, ShortStr(ForwardTo), "<>", false);
  return Ran;
}

// ---- notification accounts -------------------------------------------------------

bool ProcessNotificationAccount(TSMTPConnection& Conn, TAccountRecord& Account, const TShortString& Address) {
  namespace N = AccountField::Notify;
  bool Notify = false;
  const uint8_t Mode = Account.Get(N::ConditionMode);
  // Mode 0 notifies without a test and mode 2 tests the message. Another mode sends no notice, but
  // the forward below is still served.
  if (Mode == 0) {
    Notify = true;
  } else if (Mode == 2) {
    bool Match = false;
    const std::string ConditionFile = Account.Get(N::ConditionFile);
    std::string Path;
    // A path that is too long fails the delivery, whereas a file that does not exist falls back to
    // the stored condition.
    if (!Trim(ConditionFile).empty() && !WholeConfigPath(ConditionFile, "Notification condition file", Path))
      return false;
    std::error_code Ignored;
    if (!Path.empty() && std::filesystem::is_regular_file(Path, Ignored))
      Match = CoreServicesUnit::MatchFilterFile(Conn, Path);
    else
      Match = CoreServicesUnit::MatchStoredCondition(Conn, Account.Get(N::ConditionField),
                                                     Account.Get(N::ConditionFlags), Account.Get(N::ConditionValue));
    // With NotifyOnMatch false the test is turned round, and the notice goes out when the
    // condition does not match.
    Notify = Match == Account.Get(N::NotifyOnMatch);
  }
  bool Result = true;
  if (Notify) Result = SendNotification(Conn, Account);
  const std::string ForwardTo = Trim(Account.Get(N::NotifyForwardTo));
  if (Conn.MailFrom != "<>" && !ForwardTo.empty()) DeliverToAddressList(Conn, ShortStr(ForwardTo), "<>", false);
  (void)Address;
  return Result;
}

// ---- instant and text messages -----------------------------------------------------

void SendAsInstantMessage(TSMTPConnection& Conn, const TShortString& Address, const TShortString& From,
                          bool DeleteFile) {
  if (ServerConfig.IMDeliveryOff) return;
  std::string Recipient;
  // Just the first address of the list gets the instant message.
  GetListItem(Address, 0, Recipient);
  std::string Sender = From.empty() ? DecodedHeader(Conn.FileName, "From:") : std::string(From);
  // Sender and Subject are placed into header lines below, so a decoded line break must not
  // survive in them.
  Sender = Trim(BlankControls(Sender));
  const std::string Subject = Trim(BlankControls(DecodedHeader(Conn.FileName, "Subject:")));
  std::string Body;
  int32_t Lines = 0;
  ExtractMessageText(Conn.FileName, Body, 65536, Lines, "", nullptr, 0, false);
  if (Body.size() > 65536) Body.resize(65536);
  if (!ServerConfig.InstantMessageGateway.empty()) {
    for (char& C : Sender)
      if (C == '@') C = '%';
    const size_t Close = Sender.rfind('>');
    Sender.insert(Close == std::string::npos ? Sender.size() : Close, "@" + ServerConfig.InstantMessageGateway);
  }
  const std::string Text = "\r\nSubject: " + Subject + "\r\nFrom: " + Sender + "\r\n\r\n" + Body;
  CoreServicesUnit::SendIMMessage(Sender, Recipient, Subject, Text, "", "", "", {});
  if (DeleteFile) DeleteFileAccounted(Conn.FileName);
}

std::string BuildSMSRequest(const TShortString& Address, const std::string& Text) {
  std::string Clean = Text;
  // Line breaks and runs of blanks are squeezed before the cut to 2048, so the limit is not spent
  // on white space.
  ReplaceInPlace(Clean, "\r\n", " ", true, true);
  while (Clean.find("  ") != std::string::npos) ReplaceInPlace(Clean, "  ", " ", true, true);
  Clean = Trim(Clean);
  if (Clean.size() > 2048) Clean.resize(2048);
  // An empty request tells SendAsSMS that there is nothing to send.
  if (Clean.empty()) return "";
  std::string Bare = Address;
  if (!Bare.empty() && Bare.front() == '<') Bare.erase(0, 1);
  if (!Bare.empty() && Bare.back() == '>') Bare.pop_back();
  std::string Number = Bare.substr(0, Bare.find('@'));
  if (Number.find("sms:") != std::string::npos) Number.erase(0, 4);
  std::string Options;
  const size_t Question = Number.find('?');
  if (Question != std::string::npos) {
    Options = Number.substr(Question + 1);
    Number.erase(Question);
  }
  std::string Lower;
  for (char C : Options) Lower += LowerCaseChar(C);
  // Without a maxmsgs option the request is limited to one message. The lower-case copy serves
  // this search; the options themselves keep their case and are not encoded.
  if (Lower.find("maxmsgs") == std::string::npos) Options = "maxmsgs=1&" + Options;
  return "data=" + URLEncodeText(Clean) + "&number=" + URLEncodeText(Number) + "&" + Options;
}

void SendAsSMS(TSMTPConnection& Conn, const TShortString& Address) {
  if (!ServerConfig.SMSDeliveryOn) return;
  std::string Body;
  int32_t Lines = 0;
  ExtractMessageText(Conn.FileName, Body, 2048, Lines, "", nullptr, 0, false);
  // The subject leads, so it survives when the joined text is cut to the limit.
  const std::string Request = BuildSMSRequest(Address, DecodedHeader(Conn.FileName, "Subject:") + " " + Body);
  if (Request.empty()) return;
  std::string Reply;
  // The reply is not read, so a refused text message goes unnoticed by the caller.
  ControlServiceCommand(Reply, "SMSHTTP", Request);
}

}  // namespace qz
