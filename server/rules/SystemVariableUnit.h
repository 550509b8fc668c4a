// Message variables and "$$" commands. Texts the server writes or evaluates
// for a message in delivery (rule values, filter actions, responder and
// notification templates, list footers, header edits) hold variables between
// double percent signs ("%%subject%%"), replaced by values of the message, and
// templates hold "$$" commands ("$$setsubject Re: x$$") that set the envelope
// and header fields of a generated message.
//
// Expansion is one left-to-right pass over the text: a value once inserted is
// never looked at again, so a message whose subject holds "%%exec x%%",
// "%%include f%%" or "$$set..." leaves that as text. Variable names match
// without regard to case. Programs ("%%exec", "$$exec") start from an argument
// vector, never through a shell: the command is split by the template's own
// text, and each message value stands inside the argument where it was
// written; an account to run as ("|user;domain;password") is read from the
// template's own text only. Includes and programs run only where the caller
// allows them (template files inside the configuration folder); every
// "%%include" name must lie inside the configuration folder after ".." and
// symbolic links are resolved, nests at most 8 deep and never opens a file
// that is already open.
//
// The routines raise nothing; a program runs at most ProgramTimeLimit() ms
// and its captured output stops at 1 MiB.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/StringUnit.h"
#include "server/core/AccountUnit.h"
#include "server/core/SMTPUnit.h"

namespace qz {

class TCustomWinSocket;

// Fills the message-variable and template slots of CoreServiceHooks()
// (ExpandVariablesText, WriteTemplateMessage, ExpandSystemVariables) with the
// routines below; DoneSystemVariableUnit empties them.
void InitSystemVariableUnit();
void DoneSystemVariableUnit();

// The time limit of "%%exec" and "$$exec" programs in ms (60000 at start);
// tests lower it.
uint32_t ProgramTimeLimit();
void SetProgramTimeLimit(uint32_t Ms);
// The cap of the output "%%exec" inserts.
constexpr size_t ProgramOutputCap = 1 << 20;

// Result := Text with its variables replaced. KeepLine is False when the line
// held a "$$set..." command (removed) or an "%%include_base64" whose file was
// written to OutFile (after the line); else True. NoIncludes leaves
// "%%include", "%%include_base64" and "%%exec" as text; "%%include_base64"
// also needs OutFile. With URLEncode every value is percent-encoded.
void ExpandSystemVariables(TSMTPConnection& Conn, const std::string& Text, bool& KeepLine, std::ostream* OutFile,
                           bool NoIncludes, bool URLEncode, std::string& Result);
// ExpandSystemVariables without an output file; a removed line gives ''.
void ExpandVariablesText(TSMTPConnection& Conn, const std::string& Text, bool NoIncludes, bool URLEncode,
                         std::string& Result);
// ExpandVariablesText (no includes) for an SQL statement: every value put in
// has its single quotes doubled, so a value written between quotes stays one
// string literal whatever it holds.
void ExpandVariablesSQL(TSMTPConnection& Conn, const std::string& Text, std::string& Result);
// Expands every line of Conn's message file, with no includes and no
// programs (its text is the message), into a temporary file in the
// delivery's temporary folder (DeliveryTempFolder, server/core) that
// then replaces the message file; lines whose KeepLine is False are dropped;
// line ends stay as they were. With KeepUnexpandedAs the original is moved
// there first. False, with the original kept and the temporary file deleted,
// when a file cannot be opened, written or moved; a failure while writing is
// logged ("Internal error in processing system variables").
bool ExpandVariablesInFile(TSMTPConnection& Conn, const std::string& KeepUnexpandedAs);
// ExpandVariablesText (no includes) with the account variables "%%mailboxpath%%",
// "%%mailbox%%" and "%%alias%%" of Account, in the same single pass.
void ExpandAccountVariables(TSMTPConnection& Conn, const TAccountRecord& Account, const std::string& Text,
                            std::string& Result);
// For a whole message text (header block, empty line, body): each
// "$$setactualto", "$$setactualfrom", "$$setsubject", "$$setreplyto",
// "$$setmessageid", "$$setcontenttype" and "$$setpartboundary" command of the
// body replaces or adds the To, From, Subject, Reply-To, Message-Id or
// Content-Type field of the header block (its value expanded with no includes,
// CR, LF and NUL made blanks); the commands stay in the body. A text without
// an empty line is left alone.
void ExpandDollarCommands(std::string& Text, TSMTPConnection& Conn);

// ---- templates ---------------------------------------------------------------------
// What the "$$" commands of a template set.
struct TTemplateCommands {
  std::string ActualTo, ActualFrom, Subject;  // '' when not set
  std::string Sender, Recipient;              // envelope of the generated message
  std::string MessageID;                      // set: no Message-Id is generated
  std::string ExtraHeaders;                   // header lines, each ended by CR LF
  bool OwnContentType = false;                // the template set its content type
  std::string Body;                           // the template's other lines, expanded, each + CR LF
};
// The template text of Template: the file, when Template names one inside
// the configuration folder (relative names against ConfigPath, ".." and
// symbolic links resolved; FromFile True); else Template itself (FromFile
// False). '' for an unreadable file.
std::string LoadTemplate(const std::string& Template, bool& FromFile);
// Applies the "$$" commands of every line of TemplateText to Commands (values
// expanded with the message variables; CR, LF and NUL in them made blanks);
// the other lines are expanded into Commands.Body. AllowPrograms allows
// includes, "%%exec" and "$$exec" (only for a template file of the
// configuration folder).
void ApplyTemplateCommands(TSMTPConnection& Conn, const std::string& TemplateText, bool AllowPrograms,
                           TTemplateCommands& Commands);
// Appends to Out the header block of a generated message (reply, report,
// notification) made from Template (see LoadTemplate; includes and programs
// only for a template file, and never with NoPrograms): WriteMessageHeaders
// with From, To and Subject as the "$$" commands leave them (Socket for the
// trace header; no Message-Id when the template set one; the plain-text
// content lines unless it set its own content type), then its extra header
// lines. Sender and Recipient, the envelope of the new message, take
// "$$setsender", and "$$setactualto" then "$$setrecipient". Body, when
// given, receives the template's other lines expanded. The caller writes the
// empty line and the body.
void WriteTemplateMessage(std::string& Out, const std::string& Template, TSMTPConnection& Conn,
                          const TShortString& From, const TShortString& To, const TShortString& Subject,
                          TCustomWinSocket* Socket, bool NoPrograms, std::string& Sender, std::string& Recipient,
                          std::string* Body);

}  // namespace qz
