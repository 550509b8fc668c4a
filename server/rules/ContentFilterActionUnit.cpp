#include "server/rules/ContentFilterActionUnit.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/ArchiveUnit.h"
#include "base/DBLibrary.h"
#include "base/FileUnit.h"
#include "base/MimeMessageUnit.h"
#include "base/MimeUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/StructureUnit.h"
#include "base/SystemUnit.h"
#include "platform/rtl/Classes.h"
#include "server/core/AutoReplyUnit.h"
#include "server/core/BodyTagUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/MessageCheckUnit.h"
#include "server/core/TemplateMessageUnit.h"
#include "server/rules/ContentFilterMatchUnit.h"
#include "server/rules/SystemVariableUnit.h"
#include "server/rules/TarpitUnit.h"

namespace qz {
namespace {

void Log(const std::string& Text) { WriteLog(0, 0, "SYSTEM", Text, 1); }

// Rule and filter values take message variables, never includes or programs.
std::string Expand(TSMTPConnection& Conn, const std::string& Text) {
  if (Text.find('%') == std::string::npos) return Text;
  std::string Result;
  ExpandVariablesText(Conn, Text, true, false, Result);
  return Result;
}

// A value bound for a header line: every control byte becomes a blank.
std::string Blanked(std::string Text) {
  for (char& C : Text)
    if (static_cast<unsigned char>(C) < 32 || C == 127) C = ' ';
  return Text;
}

std::string WithoutQuotes(std::string Text) {
  std::erase(Text, '"');
  return Text;
}

// The bare address of the first item of an address list ("," or ";"
// outside quotes and angle brackets separate items); '' when there is none.
std::string FirstBareAddress(const std::string& List) {
  bool Quoted = false;
  int32_t Angle = 0;
  size_t End = 0;
  for (; End < List.size(); ++End) {
    const char C = List[End];
    if (C == '"') Quoted = !Quoted;
    else if (!Quoted && C == '<') ++Angle;
    else if (!Quoted && C == '>' && Angle > 0) --Angle;
    else if (!Quoted && Angle == 0 && (C == ',' || C == ';')) break;
  }
  return ExtractLongAddress(Blanked(List.substr(0, End)), true, true, true);
}

// A copy of the message for a further list of recipients: the same file,
// envelope sender, spam results, depth and session, delivered at once (never
// queued, where it would meet the filters again).
void SendCopy(const TSMTPConnection& Conn, const std::string& List) {
  if (List.empty()) return;
  auto Copy = std::make_unique<TSMTPConnection>();
  DeriveConnection(Conn, *Copy, TDerivedKind::PassOn);
  Copy->FileName = Conn.FileName;
  Copy->MailFrom = Conn.MailFrom;
  Copy->SpamBypassed = Conn.SpamBypassed;
  Copy->IsSpam = Conn.IsSpam;
  Copy->BayesProbability = Conn.BayesProbability;
  Copy->SpamScore = Conn.SpamScore;
  Copy->SpamDetails = Conn.SpamDetails;
  Copy->SpamReasons = Conn.SpamReasons;
  Copy->SpamBypass = Conn.SpamBypass;
  Copy->SpamAction = Conn.SpamAction;
  Copy->SpamAssassinScore = Conn.SpamAssassinScore;
  SendToRecipients(*Copy, List, false, true);
  ResetConnection(*Copy, true);
}

// Adds the expanded line to the file (or makes it the file's only line) as
// one change of the mailbox totals (AppendFileAccounted). The file is no
// part of the pass's transaction: its journal names a counted file, so a
// pass killed between the line and its totals has its folder measured anew
// by the recovery; the pass run again appends the line once more.
void AppendLine(TSMTPConnection& Conn, const TContentFilterActions& A) {
  const std::string Written = WithoutQuotes(A.AppendFile);
  const std::string Expanded = WithoutQuotes(Expand(Conn, Written));
  std::string Path;
  if (Expanded.empty() || !CheckExpandedPath(Written, Expanded, "Filter append file", Path)) return;
  ForceDirs(Path.substr(0, Path.rfind('/') + 1), true);
  const std::string Line = Expand(Conn, A.AppendText) + "\r\n";
  if (!AppendFileAccounted(Path, Line, A.AppendRewrite, [&] {
        if (FilterAppendHook != nullptr) FilterAppendHook(Path);
      }))
    Log("Filter append file cannot be written: " + Path);
}

void Respond(TSMTPConnection& Conn, const TContentFilterActions& A) {
  if (!IsAutoReplyAllowed(Conn)) {
    Log("Filter reply not sent: the message is automatic, from a list or from the null sender (" +
        Blanked(Conn.MailFrom) + ")");
    return;
  }
  // The null sender never gets here, so the reply goes to the envelope
  // sender; only its first address counts.
  std::string Sender;
  GetHeaderOrEnvelope(Conn, "From: ", Sender);
  const std::string To = FirstBareAddress(Sender);
  if (To.empty()) return;
  // The address is expanded once more on its way out: one holding "%%"
  // could name any address the server knows ("%%recipient%%@x").
  if (To.find("%%") != std::string::npos) {
    Log("Filter reply not sent: the sender's address holds \"%%\" (" + Blanked(To) + ")");
    return;
  }
  std::string Subject = A.RespondSubject;
  if (Subject.empty()) {
    Subject = Trim(DecodeHeaderWords(GetFileHeader(Conn.FileName, "Subject:"), 0, false));
    if (!platform::SameText(Subject.substr(0, 3), "re:")) Subject = "Re: " + Subject;
    Subject = NoVariables(Subject);
  }
  SendTemplateMessage(&Conn, A.RespondFrom, To, Blanked(Subject), A.RespondMsg, A.RespondType, tmMail, false,
                      AutoRepliedHeader);
}

// ---- extraction ----

uint32_t Le32(const unsigned char* P) {
  return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24;
}

// The most entries and bytes unpacking Path can give. ZIP: every local
// header signature in the file may start an entry, and an entry never
// unpacks more than its header's size; an ILDS archive is walked entry by
// entry (before version 3 its sizes are not checked: a zlib stream expands
// at most about 1032 times).
bool ArchiveBound(const std::string& Path, uint64_t& Entries, uint64_t& Bytes) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  const int64_t FileSize = FileSizeU(Path, true);
  char Magic[4] = {};
  In.read(Magic, 4);
  if (In.gcount() == 4 && std::memcmp(Magic, "ILDS", 4) == 0) {
    unsigned char Word[4];
    if (!In.read(reinterpret_cast<char*>(Word), 4)) return true;
    if (Le32(Word) > static_cast<uint64_t>(std::max<int64_t>(FileSize, 0))) return true;  // never read
    std::string Header(Le32(Word), '\0');
    if (!In.read(Header.data(), static_cast<std::streamsize>(Header.size())) || Header.size() < 5) return true;
    const uint32_t Version = Le32(reinterpret_cast<const unsigned char*>(Header.data()) + 1);
    for (;;) {
      unsigned char Len = 0;
      if (Version == 1) {
        char Block[256];
        if (!In.read(Block, sizeof Block)) return true;
        Len = static_cast<unsigned char>(Block[0]);
      } else {
        if (!In.read(reinterpret_cast<char*>(&Len), 1)) return true;
        In.seekg(Len, std::ios::cur);
      }
      if (Len == 0) return true;
      uint64_t Size = 0;
      if (Version >= 3) {
        unsigned char Record[17];
        if (!In.read(reinterpret_cast<char*>(Record), sizeof Record)) return true;
        Size = Le32(Record + 4);
      }
      if (!In.read(reinterpret_cast<char*>(Word), 4)) return true;
      const uint32_t DataLength = Le32(Word);
      ++Entries;
      Bytes += Version >= 3 ? Size : uint64_t{DataLength} * 1100;
      In.seekg(DataLength, std::ios::cur);
      if (!In) return true;
    }
  }
  In.clear();
  In.seekg(0);
  constexpr size_t HeaderSize = 30;
  std::string Buffer;
  std::vector<char> Chunk(1 << 16);
  bool End = false;
  while (!End) {
    In.read(Chunk.data(), static_cast<std::streamsize>(Chunk.size()));
    Buffer.append(Chunk.data(), static_cast<size_t>(In.gcount()));
    End = !In;
    size_t I = 0;
    for (; I + 4 <= Buffer.size() && (End || I + HeaderSize <= Buffer.size()); ++I) {
      const auto* P = reinterpret_cast<const unsigned char*>(Buffer.data()) + I;
      if (P[0] != 'P' || P[1] != 'K' || P[2] != 3 || P[3] != 4) continue;
      ++Entries;
      if (I + HeaderSize <= Buffer.size() && Le32(P + 22) != 0xFFFFFFFFu) Bytes += Le32(P + 22);
    }
    Buffer.erase(0, I);
  }
  return true;
}

class TOwnedItems : public TObjectCollection {
 public:
  ~TOwnedItems() override { FreeAll(); }
};

void Extract(TSMTPConnection& Conn, const TContentFilterActions& A) {
  const std::string Expanded = Expand(Conn, A.ExtractTo);
  std::string Folder;
  if (Expanded.empty() || !CheckExpandedPath(A.ExtractTo, Expanded, "Filter extraction folder", Folder)) return;
  if (Folder.back() != '/') Folder += '/';
  ForceDirs(Folder, true);
  const bool Overwrite = (A.ExtractPackage & 2) != 0;
  TOwnedItems Items;
  CoreServicesUnit::CollectAttachments(Conn.FileName, Folder, Items, 0, Overwrite, false);
  if ((A.ExtractPackage & 1) == 0) return;

  std::vector<std::string> Archives;
  uint64_t Entries = 0, Bytes = 0;
  for (int32_t I = 0; I < Items.Count(); ++I) {
    const auto* Item = dynamic_cast<const TAttachmentObject*>(Items.Get(I));
    if (Item == nullptr || Item->Extracted != 1) continue;
    const std::string Name = Item->Path.substr(Item->Path.rfind('/') + 1);
    const std::string Ext = platform::LowerCase(Name.substr(std::min(Name.rfind('.'), Name.size())));
    if (Ext != ".zip" && Ext != ".idp") continue;
    if (!ArchiveBound(Item->Path, Entries, Bytes)) continue;
    Archives.push_back(Item->Path);
  }
  // Checked before anything is unpacked, so a refused message leaves none
  // of its archives' contents behind.
  if (Entries > static_cast<uint64_t>(std::max(ServerConfig.FilterExtractMaxEntries, 0)) ||
      Bytes > static_cast<uint64_t>(std::max<int64_t>(ServerConfig.FilterExtractMaxBytes, 0))) {
    Log("Filter extraction: the archives of " + Conn.FileName + " hold up to " + std::to_string(Entries) +
        " entries and " + std::to_string(Bytes) + " bytes, over the limits; nothing unpacked");
    return;
  }
  for (const std::string& Archive : Archives) {
    int32_t Error = 0;
    if (ExtractArchive(Archive, Folder, Error, Overwrite, "", "", "", true))
      DeleteFileU(Archive, true);
    else
      Log("Filter extraction: " + Archive + " not unpacked whole (error " + std::to_string(Error) + ")");
  }
}

// ---- per-recipient results ----

void RecipientResults(TSMTPConnection& Conn, const TContentFilterActions& A) {
  int32_t Flags = 0;
  if (A.Encrypt) Flags |= 1;
  if (A.Priority > 0) Flags |= 2 | (A.Priority << 2);
  if (A.Flags > 0) Flags |= 0x20 | (A.Flags << 6);
  std::string Move, Copy;
  bool MoveOk = false, CopyOk = false;
  if (A.MoveToFolderSet) {
    Move = Expand(Conn, A.MoveToFolder);
    MoveOk = CheckExpandedFolder(A.MoveToFolder, Move, "Filter move folder");
  }
  if (A.CopyToFolderSet) {
    Copy = Expand(Conn, A.CopyToFolder);
    CopyOk = CheckExpandedFolder(A.CopyToFolder, Copy, "Filter copy folder");
  }
  // Indexed as the recipient attributes are (GetListItem): an empty item
  // keeps its place.
  TStringArray Recipients;
  SplitToArray(Conn.Recipients, ';', Recipients, false);
  for (size_t I = 0; I < Recipients.size(); ++I) {
    if (Recipients[I].empty()) continue;
    const auto Index = static_cast<int32_t>(I);
    SetRecipientAttribute(Conn, Index, raFlags, Flags);
    if (MoveOk && !Move.empty()) SetRecipientAttribute(Conn, Index, raFolder, Move);
    if (CopyOk) CoreServicesUnit::DeliverToAccountFolder(Conn, Recipients[I], Copy);
  }
}

void RunQuery(TSMTPConnection& Conn, const TContentFilterActions& A) {
  std::string SQL;
  ExpandVariablesSQL(Conn, A.DBSQL, SQL);
  using TProcessQuery = bool (*)(const char*, const char*, int32_t);
  if (!LoadDBLibrary() ||
      !CallDBExport<TProcessQuery>(TDBExport::DBProcessQuery, A.DBConn.c_str(), SQL.c_str(), 1).has_value())
    Log("Filter database query not run: no database library");
}

// The actions of one matching filter, in their fixed order.
// Refused: the message cannot be handled as the filter says; no later action
// or filter may let it pass.
void RunActions(TSMTPConnection& Conn, const TContentFilterItem& Filter, bool& Reject, TShortString& ResponseText,
                bool& UseSMTPMessage, bool& Refused) {
  const TContentFilterActions& A = Filter.Actions;
  if (A.Delete) Conn.Deleted = true;
  if (A.MarkSpam > 0) {
    Conn.IsSpam = true;
    Conn.SpamReasons |= 0x20;
    Conn.SpamAction = A.MarkSpam == 1 ? 1 : 2;
  }
  if (A.Execute) ExecuteFilterProgram(Conn, A.ExternalFilterType, A.ExecuteFilter);
  if (!Reject) Reject = A.Reject;
  if (A.SMTPResponse) {
    ResponseText = Trim(A.SMTPMessage);
    UseSMTPMessage = true;
  } else {
    ResponseText = Trim(Filter.Title);
    UseSMTPMessage = false;
  }
  if (A.Accept) {
    Reject = false;
    Conn.IsSpam = false;
    Conn.SpamBypassed = true;
    Conn.SpamAction = 0;
  }
  if (A.FixRFC822) NormalizeMessageLines(Conn.FileName);
  if (!A.Forward.empty()) SendCopy(Conn, Expand(Conn, A.Forward));
  if (A.Append) AppendLine(Conn, A);
  // The filter's new message is delivered at once, as its forward and copy
  // are: queued, it would meet this filter again and be sent again.
  if (A.SendMessage)
    SendTemplateMessage(&Conn, A.SendFrom, A.SendTo, A.SendSubject, A.SendMsg, A.SendMessageType, A.SendType, false,
                        std::string(), true);
  if (A.Respond) Respond(Conn, A);
  // A header block too large to edit would let the message go on unedited
  // (a planted flag behind thousands of lines kept): it is refused instead,
  // and nothing more is done with it.
  if (A.Header && !ModifyMessageHeaders(Conn, A.HeaderValue, true)) {
    Log("Content filter " + Filter.Title + ": the header block of " + Conn.FileName +
        " is too large to edit; message refused");
    Reject = true;
    Refused = true;
    return;
  }
  if (A.HeaderFooter && (!A.HeaderFile.empty() || !A.FooterFile.empty())) {
    TShortString NewFile;
    AddBodyTags(Conn.FileName, A.HeaderFile, A.FooterFile, &Conn, true, NewFile);
    if (!NewFile.empty()) Conn.FileName = NewFile;
  }
  if (A.Extract) Extract(Conn, A);
  if (A.StripAll) StripAttachment(Conn.FileName, "", "");
  if (A.TarpitSender) {
    TShortString IP;
    GetRemoteIP(Conn, IP);
    if (!IP.empty()) TarpitAdd(IP, 'C', 0);
  }
  RecipientResults(Conn, A);
  if (A.Score != 0) {
    AddSpamScore(Conn, A.Score);
    Conn.SpamReasons |= 0x20;
    Conn.SpamAction = CoreServicesUnit::ClassifySpamScore(Conn);
  }
  if (A.CopyMessage) SendCopy(Conn, Expand(Conn, A.CopyMessageTo));
  if (A.DB) RunQuery(Conn, A);
}

}  // namespace

void (*FilterAppendHook)(const std::string& FileName) = nullptr;

bool ApplyContentFilters(TSMTPConnection& Conn, TShortString& ResponseText, bool& UseSMTPMessage,
                         TContentFilterRecord* State) {
  std::unique_ptr<TContentFilterRecord> Own;
  if (State == nullptr) {
    Own = std::make_unique<TContentFilterRecord>();
    Own->UseGlobalList = true;
    State = Own.get();
  }
  bool Reject = false;
  ResponseText.clear();
  const auto Filters = ContentFiltersSnapshot();
  for (const TContentFilterItem& Filter : *Filters) {
    if (!Filter.Active) continue;
    bool Matched = false;
    try {
      Matched = MatchConditions(Conn, Filter.Conditions, *State);
    } catch (...) {
      Matched = false;
    }
    if (!Matched) continue;
    bool Refused = false;
    try {
      RunActions(Conn, Filter, Reject, ResponseText, UseSMTPMessage, Refused);
    } catch (...) {
      Log("Content filter " + Filter.Title + ": an action failed");
    }
    if (Refused || !Filter.Actions.ContinueProcessing) break;
  }
  State->ScanKeys.clear();
  return Reject;
}

bool ModifyMessageHeaders(TSMTPConnection& Conn, const std::string& Edits, bool DeleteOldFirst) {
  bool DeleteOld = DeleteOldFirst;
  size_t Start = 0;
  while (Start < Edits.size()) {
    size_t End = Edits.find_first_of("\r\n", Start);
    if (End == std::string::npos) End = Edits.size();
    const std::string Line = Edits.substr(Start, End - Start);
    Start = End + 1;
    if (Line.size() < 2 || (Line[0] != '0' && Line[0] != '1')) continue;
    const std::string Rest = Line.substr(1);
    THeaderEdit Result = THeaderEdit::Failed;
    if (Line[0] == '0') {
      const size_t Colon = Rest.find(':');
      const std::string Name = Trim(Rest.substr(0, Colon));
      if (Name.empty()) continue;
      std::string Value;
      if (Colon != std::string::npos) Value = Trim(Blanked(Expand(Conn, Trim(Rest.substr(Colon + 1)))));
      bool EightBit = false;
      for (unsigned char C : Value) EightBit |= C >= 0x80;
      if (EightBit) Value = EncodeHeaderWord(Value, "utf-8", 3);
      Result = SetMessageHeader(Conn.FileName, Name + ": ", Value, DeleteOld, true);
    } else {
      std::string Name = Trim(Rest);
      if (!Name.empty() && Name.back() == ':') Name = Trim(Name.substr(0, Name.size() - 1));
      if (Name.empty()) continue;
      const bool Mask = Name.find('*') != std::string::npos;
      Result = DeleteMessageHeader(Conn.FileName, Mask ? Name : Name + ": ", DeleteOld, Mask);
    }
    if (Result == THeaderEdit::HeaderTooLarge) return false;
    if (Result == THeaderEdit::Done) DeleteOld = true;
  }
  return true;
}

}  // namespace qz
