// A GSM modem for tests: tests/server/services/fake_modem.py on a
// pseudo-terminal, answering AT commands by a script of rules and recording
// every command line it got. The modem lives as long as the object; Link is
// a symbolic link to its terminal, to be opened as a serial port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "server/services/SMSClassUnit.h"
#include "support/TestUtil.h"

namespace qz::test {

// A reply the modem gives, or silence.
using TModemReply = std::optional<std::string>;

// Commands starting with Command get Replies in turn; the last one repeats.
struct TModemRule {
  std::string Command;
  std::vector<TModemReply> Replies;
};

struct TModemScript {
  std::vector<TModemRule> Rules;
  TModemReply Default = std::string("\r\nOK\r\n");  // for commands no rule takes
  bool Echo = false;      // echo command lines until "ATE0"
  bool Bytewise = false;  // write replies one byte at a time
  // Answer "AT+CMGL" and "AT+CMGD=" (when no rule takes them) from a message
  // store that FakeModem::Store fills.
  bool MessageStore = false;
  // From the first command line starting with this on, the modem answers
  // nothing at all (empty: it never goes silent).
  std::string SilentFrom;
};

inline std::string ModemJsonText(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);  // bytes travel as Latin-1
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string ModemJsonReply(const TModemReply& Reply) { return Reply ? ModemJsonText(*Reply) : "null"; }

class FakeModem {
 public:
  // The rule answering "AT+SYNC", which RecordAfter uses, comes first.
  FakeModem(const std::string& Link, const TModemScript& Script) : FLink(Link) {
    std::string json = "{\"rules\": [{\"command\": \"AT+SYNC\", \"replies\": [\"\\r\\nOK\\r\\n\"]}";
    for (const TModemRule& r : Script.Rules) {
      json += ", {\"command\": " + ModemJsonText(r.Command) + ", \"replies\": [";
      for (size_t i = 0; i < r.Replies.size(); ++i) json += (i ? ", " : "") + ModemJsonReply(r.Replies[i]);
      json += "]}";
    }
    json += "], \"default\": " + ModemJsonReply(Script.Default);
    json += std::string(", \"echo\": ") + (Script.Echo ? "true" : "false");
    json += std::string(", \"bytewise\": ") + (Script.Bytewise ? "true" : "false");
    json += ", \"store\": " + (Script.MessageStore ? ModemJsonText(StorePath()) : std::string("null"));
    json += ", \"silent_from\": ";
    json += (Script.SilentFrom.empty() ? std::string("null") : ModemJsonText(Script.SilentFrom)) + "}";
    WriteFileBytes(FDir.File("script.json"), json);
    FPid = SpawnWithOutputPipe({Python3(), DataPath("server/services/fake_modem.py"), FLink, FDir.File("script.json"),
                                FDir.File("record.txt")},
                               FOut);
    if (FPid < 0 || ReadUntilMarker(FOut, "ready\n").find("ready") == std::string::npos)
      ADD_FAILURE() << "the fake modem did not start";
  }
  ~FakeModem() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      int status = 0;
      waitpid(FPid, &status, 0);
    }
    if (FOut >= 0) close(FOut);
  }
  FakeModem(const FakeModem&) = delete;
  FakeModem& operator=(const FakeModem&) = delete;

  const std::string& Link() const { return FLink; }

  // Puts PDU into the message store at Index (replacing what was there).
  // Call it only while the modem is not answering a command.
  void Store(int Index, const std::string& PDU) const {
    std::string text = ReadFileBytes(StorePath());  // empty before the first
    text += std::to_string(Index) + " " + PDU + "\n";
    WriteFileBytes(StorePath() + ".new", text);
    std::rename((StorePath() + ".new").c_str(), StorePath().c_str());
  }

  // The command lines so far ("^Z" for a lone Ctrl-Z, "PDU:<hex>" for a
  // PDU after the prompt), once the modem has answered a synchronising
  // command sent through Device, which must be open on the modem.
  std::vector<std::string> RecordAfter(TGSMDevice& Device) const {
    std::string reply;
    Device.Write("AT+SYNC\r\n", true);
    Device.Read(0, reply);
    EXPECT_NE(reply.find("OK"), std::string::npos) << "the modem did not answer the sync";
    std::vector<std::string> lines = NonEmptyLines(ReadFileBytes(FDir.File("record.txt")));
    if (!lines.empty() && lines.back() == "AT+SYNC") lines.pop_back();
    return lines;
  }

 private:
  std::string StorePath() const { return FDir.File("store.txt"); }

  TempDir FDir;
  std::string FLink;
  pid_t FPid = -1;
  int FOut = -1;
};

}  // namespace qz::test
