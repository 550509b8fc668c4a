// Message variables: the input is read as a message file and, through a
// fixed set of templates (includes of a scratch configuration folder only,
// no programs), expanded line by line, as a whole file and as a message text
// with "$$" commands; then it is read as a text with variables, with no
// includes and no programs. Every expansion ends; a text without "%%" and
// "$$" comes back as it is; template header values hold no CR, LF or NUL.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "server/rules/SystemVariableUnit.h"
#include "testsupport/FakeCoreServices.h"
#include "testsupport/ServerFixture.h"

namespace {

qz::test::TServerLayout Layout() {
  qz::test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  L.ConfigFiles = {{"inc.txt", ".dot %%subject%%\r\n%%include inc.txt%%\r\n%%header X-A%%"},
                   {"reply.txt", "$$setsubject Re: %%subject%%$$\r\n$$setheader X-F: %%from%%$$\r\n"
                                 "$$setpartboundary %%message-id%%$$\r\n%%include inc.txt%%\r\n%%body 40%%"}};
  L.Config = [](qz::TServerConfig& C) { C.SubAddressSeparator = '+'; };
  return L;
}

bool HasLineBreak(const std::string& S) { return S.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qz::test::TServerFixture Server(Layout());
  static qz::test::FakeCoreServices Services;
  const std::string Input(reinterpret_cast<const char*>(data), size);
  const std::string FileName = Server.TempDir() + "fuzz.eml";
  {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out.write(Input.data(), static_cast<std::streamsize>(Input.size()));
  }
  qz::TSMTPConnection Conn;
  Conn.FileName = FileName;
  Conn.MailFrom = "<s+tag@example.org>";
  Conn.Recipients = "r+x@example.com;t@example.com";
  Conn.CurrentRecipient = 1;

  // The input as a message.
  const char* Texts[] = {
      "%%from%%|%%to_name%%|%%subject%%|%%from_domain%%|%%extension%%|%%uniqueid%%|%%header%%",
      "%%body%%%%body_html 10%%%%copy Subject 3 4%%%%delete From -1 99999%%%%header Subject%%",
      "%%include inc.txt%%", "%%include ../temp/fuzz.eml%%", "$$setsubject %%subject%%$$ %%\\"};
  for (const char* Text : Texts) {
    std::string Result;
    qz::ExpandVariablesText(Conn, Text, false, false, Result);
    qz::ExpandVariablesText(Conn, Text, true, true, Result);
  }
  bool FromFile = false;
  const std::string Template = qz::LoadTemplate("reply.txt", FromFile);
  if (!FromFile) std::abort();
  qz::TTemplateCommands Commands;
  qz::ApplyTemplateCommands(Conn, Template, FromFile, Commands);
  if (HasLineBreak(Commands.Subject) || HasLineBreak(Commands.ActualTo)) std::abort();
  std::string Whole = Input;
  qz::ExpandDollarCommands(Whole, Conn);

  // The input as a text with variables.
  std::string Result;
  bool KeepLine = false;
  qz::ExpandSystemVariables(Conn, Input, KeepLine, nullptr, true, false, Result);
  if (Input.find("%%") == std::string::npos && Input.find("$$") == std::string::npos &&
      (Result != Input || !KeepLine))
    std::abort();
  qz::TTemplateCommands TextCommands;
  qz::ApplyTemplateCommands(Conn, Input, false, TextCommands);
  if (HasLineBreak(TextCommands.Subject) || HasLineBreak(TextCommands.Sender)) std::abort();
  qz::ExpandVariablesInFile(Conn, "");
  return 0;
}
