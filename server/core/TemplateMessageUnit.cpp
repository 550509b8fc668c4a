/*
 * Builds a message in a temporary file and sends it by mail, as an instant message or both.
 * Addresses and subject are expanded first; then a new connection takes the file name and
 * envelope, and header block, extra headers and body are written in that order. Sending starts
 * only once the file is closed and its writing confirmed.
 */
#include "server/core/TemplateMessageUnit.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/FileUnit.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerLogUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SystemUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/DeliveryTransactionUnit.h"
#include "server/core/FolderValueUnit.h"
#include "server/core/HandOffUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {
namespace {

// A final line end adds no empty line: "a\r\nb\r\n" gives "a" and "b". One CR before each LF is
// dropped, because the caller writes its own line ends.
std::vector<std::string> SplitAtLF(const std::string& Text, bool TrimEach) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    std::string Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(TrimEach ? Trim(Line) : Line);
    Start = End + 1;
  }
  return Lines;
}

}  // namespace

void SendTemplateMessage(TSMTPConnection* Conn, const TShortString& From, const TShortString& To,
                         const TShortString& Subject, const std::string& Template, bool FromFile, uint8_t Mode,
                         bool NullSender, const std::string& ExtraHeaders, bool NoQueue, uint16_t Depth) {
  std::string NewFrom = From, NewTo = To, NewSubject = Subject;
  if (Conn) {
    CoreServicesUnit::ExpandVariablesText(*Conn, From, true, false, NewFrom);
    CoreServicesUnit::ExpandVariablesText(*Conn, To, true, false, NewTo);
    CoreServicesUnit::ExpandVariablesText(*Conn, Subject, true, false, NewSubject);
  }

  TShortString File;
  ClaimDeliveryTempFile(File);
  if (File.empty()) return;
  std::ofstream Out(File, std::ios::binary | std::ios::trunc);
  // A failed open may just mean that the temporary folder is gone, so it is created and the open
  // tried once more.
  if (!Out) {
    ForceDirs(ServerConfig.TempPath, false);
    Out.open(File, std::ios::binary | std::ios::trunc);
  }
  if (!Out) {
    WriteLog(0, 0, "SYSTEM", "Template message: cannot create " + File + "; nothing sent", 1);
    DeliveryFileWritten(File, false, "the template message");
    return;
  }

  auto New = std::make_unique<TSMTPConnection>();
  if (Conn) {
    DeriveConnection(*Conn, *New, TDerivedKind::PassOn);
  } else {
    New->Depth = Depth;
    NewSessionID(New->SessionID);
  }
  New->FileName = File;
  New->MailFrom = NullSender ? std::string("<>") : NewFrom;
  // Without a caller's connection the new one supplies the variables, so its file name and sender
  // must be set before this point.
  TSMTPConnection& Vars = Conn ? *Conn : *New;

  std::string Header, Sender, Recipient = NewTo;
  CoreServicesUnit::WriteTemplateMessage(Header, ShortStr(Template), Vars, NewFrom, NewTo, NewSubject, nullptr,
                                         false, Sender, Recipient, nullptr);
  // This comes after the NullSender choice, so a sender set by the template replaces even "<>".
  if (!Sender.empty()) New->MailFrom = Sender.front() == '<' ? Sender : "<" + Sender + ">";
  // The empty line ends the header block; ExtraHeaders without a final CR LF would swallow it.
  Out << Header << ExtraHeaders << "\r\n";

  // Includes and programs run only from a template file inside the
  // configuration folder: a template given as text (a filter's message) or a
  // file elsewhere is expanded without them.
  std::vector<std::string> Lines;
  bool AllowPrograms = false;
  if (FromFile) {
    TShortString Path = ConfigFilePath(Template);
    AllowPrograms = !Path.empty();
    if (!AllowPrograms) ResolveConfigPath(Template, "", false, Path);
    std::string Text;
    try {
      Text = LoadFileText(Path, false, false);
    } catch (...) {
      // An unreadable file leaves the body empty, and the message is still sent.
      Text.clear();
    }
    Lines = SplitAtLF(Text, false);
  } else {
    Lines = SplitAtLF(Template, true);
  }
  for (const std::string& Line : Lines) {
    bool Keep = true;
    std::string Result;
    CoreServicesUnit::ExpandSystemVariables(Vars, Line, Keep, &Out, !AllowPrograms, false, Result);
    if (!Keep) continue;
    // A leading dot is doubled: ".end" is written as "..end".
    if (!Result.empty() && Result[0] == '.') Result.insert(0, ".");
    Out << Result << "\r\n";
  }
  Out << "\r\n";
  // Closing flushes the last data, so the stream state tested next also covers a failure at that
  // point.
  Out.close();
  if (!DeliveryFileWritten(File, static_cast<bool>(Out), "the template message")) return;

  if (Mode == tmInstant || Mode == tmBoth) CoreServicesUnit::SendAsInstantMessage(*New, Recipient, "", false);
  if (Mode == tmMail || Mode == tmBoth) SendToRecipients(*New, Recipient, true, NoQueue);
  if (FileExistsU(File, false)) DeleteFileU(File, false);
  ResetConnection(*New, true);
}

}  // namespace qz
