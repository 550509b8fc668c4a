// Delivery-status reports over any returned message and any envelope: the
// input holds, separated by lines of "%%", the message file, the reported
// ";"-list, the ENVID, the RET value, the message file's name for the
// boundary and the envelope sender. Every report must keep its shape: its
// boundary is one RFC 2046 boundary of at most 70 characters, its lines of
// "--" + boundary are exactly the three part lines and the closing line, the
// status part holds only its own fields, the returned text stays within
// 4096 characters, and the session result line within 255.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/ServerConfigUnit.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/core/DeliveryStatusUnit.h"
#include "server/core/SMTPUnit.h"

namespace {

// The target's folder, which is also the temporary folder of the notices.
const std::string& Dir() {
  static const std::string& D = [] () -> const std::string& {
    const std::string& F = qz::fuzz::FuzzFolder("qz-fuzz-dsn");
    qz::ServerConfig.TempPath = F;
    qz::ServerConfig.HostName = "mail.example.com";
    return F;
  }();
  return D;
}

std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out(1);
  size_t start = 0;
  for (size_t at; (at = text.find("\n%%\n", start)) != std::string::npos; start = at + 4) {
    out.back() = text.substr(start, at - start);
    out.emplace_back();
  }
  out.back() = text.substr(start);
  out.resize(6);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    out.push_back(text.substr(start, at - start));
  if (start != text.size()) abort();  // every line ends in CR LF
  return out;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f = Fields(std::string(reinterpret_cast<const char*>(data), size));
  const std::string msg = Dir() + "msg.eml", report = Dir() + "report.tmp";
  {
    std::ofstream out(msg, std::ios::binary | std::ios::trunc);
    out << f[0];
  }
  qz::TSMTPConnection conn;
  conn.FileName = msg;
  conn.Recipients = f[1];
  conn.EnvID = f[2].substr(0, 127);
  conn.Ret = f[3].substr(0, 31);
  conn.MailFrom = f[5].substr(0, 255);
  conn.HasEnvelopeLines = !f[3].empty() && f[3][0] == 'E';

  std::string boundary;
  qz::MakeReportBoundary(f[4].substr(0, 255), boundary);
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') abort();
  for (char c : boundary)
    if (!isalnum(static_cast<unsigned char>(c)) && std::string("'()+_,-./:=?").find(c) == std::string::npos) abort();

  const std::string line = "--" + boundary;
  {
    std::ofstream out(report, std::ios::binary | std::ios::trunc);
    out << "Subject: report\r\n\r\n" << line << "\r\n\r\ntext\r\n";
    qz::WriteDeliveryStatus(conn, out, line, conn.Ret.size() % 2 == 0, report, std::string(), std::string());
  }
  const std::vector<std::string> lines = Lines(qz::fuzz::ReadFuzzFile(report, false));
  std::vector<size_t> parts;
  size_t closing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) parts.push_back(i);
    if (lines[i] == line + "--") ++closing;
  }
  if (parts.size() != 3 || closing != 1 || lines.back() != line + "--") abort();
  // The status part: its own fields and empty lines, nothing else.
  for (size_t i = parts[1] + 1; i < parts[2]; ++i) {
    const std::string& l = lines[i];
    if (!(l.empty() || StartsWith(l, "Content-Type: message/delivery-status") || StartsWith(l, "Reporting-MTA: ") ||
          StartsWith(l, "Original-Envelope-ID: ") || StartsWith(l, "Arrival-Date: ") ||
          StartsWith(l, "Final-Recipient: rfc822; ") || StartsWith(l, "Action: ") || StartsWith(l, "Status: ") ||
          StartsWith(l, "Last-Attempt-Date: ")))
      abort();
  }
  // The returned message after "Return-Path: " (ServerConfig.DSNFullMessage is off).
  size_t text = 0;
  for (size_t i = parts[2] + 4; i + 1 < lines.size(); ++i) text += lines[i].size();
  if (text > 4096) abort();

  qz::TShortString result;
  qz::FormatSessionResult(conn, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0.25, result);
  if (result.size() > 255 || !StartsWith(result, "*** ")) abort();
  return 0;
}
