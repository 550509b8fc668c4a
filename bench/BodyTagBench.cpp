// A text and an HTML footer on a 20 MiB multipart/mixed message (a
// multipart/alternative of a plain and an HTML part, then two base64
// attachments): AddBodyTags (a new tagged copy in the temporary folder, the
// old file kept) against altermime --disclaimer --disclaimer-html, which
// rewrites its input in place and so starts each run from a fresh copy made
// with cp (counted on its side).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/Base64.h"
#include "base/ServerConfigUnit.h"
#include "base/ServerRuntimeUnit.h"
#include "bench/BenchCompare.h"
#include "server/core/BodyTagUnit.h"

namespace {

constexpr size_t kMessageBytes = 20u << 20;

struct TFiles {
  std::string Dir, Message, Text, Html;
};

const TFiles& Files() {
  static const TFiles F = [] {
    char Template[] = "/tmp/qz-bench-tags-XXXXXX";
    if (mkdtemp(Template) == nullptr) abort();
    const std::string Dir = Template;
    TFiles R{Dir, Dir + "/in.eml", Dir + "/footer.txt", Dir + "/footer.html"};
    std::ofstream(R.Text, std::ios::binary) << "--\r\nSent through the example.com mail service.\r\n";
    std::ofstream(R.Html, std::ios::binary) << "<hr><p>Sent through the example.com mail service.</p>\r\n";
    const std::string Line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    std::string Plain, Html = "<html><body>\r\n";
    while (Plain.size() < (2u << 20)) Plain += Line;
    while (Html.size() < (2u << 20)) Html += "<p>" + Line.substr(0, Line.size() - 2) + "</p>\r\n";
    Html += "</body></html>\r\n";  // altermime puts its HTML footer before "</body>"
    std::string Attachment;
    const std::string Encoded = qz::Base64Encode(qz::bench::RandomData(6u << 20));
    for (size_t Pos = 0; Pos < Encoded.size(); Pos += 76) Attachment += Encoded.substr(Pos, 76) + "\r\n";
    std::string Text =
        "From: Sender <a@example.org>\r\nTo: b@example.com\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
        "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + Plain +
        "--alt\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n" + Html + "--alt--\r\n";
    for (int I = 0; I < 2; ++I)
      Text += "--outer\r\nContent-Type: application/octet-stream; name=\"data" + std::to_string(I) +
              ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data" +
              std::to_string(I) + ".bin\"\r\n\r\n" + Attachment;
    Text += "--outer--\r\n";
    std::ofstream(R.Message, std::ios::binary) << Text;
    qz::ServerConfig.TempPath = R.Dir + "/temp/";
    qz::ConfigPath = R.Dir + "/";
    return R;
  }();
  return F;
}

size_t MessageSize() { return std::filesystem::file_size(Files().Message); }

void Ours() {
  qz::TShortString NewFile;
  qz::AddBodyTags(Files().Message, "", "footer.txt;footer.html", nullptr, false, NewFile);
  if (NewFile == Files().Message) abort();
  std::filesystem::remove(NewFile);
}

void Altermime() {
  const TFiles& F = Files();
  const std::string Work = F.Dir + "/work.eml";
  const std::string Command = "cp " + F.Message + " " + Work + " && cd " + F.Dir + " && altermime --input=" + Work +
                              " --disclaimer=" + F.Text + " --disclaimer-html=" + F.Html + " > /dev/null";
  if (std::system(Command.c_str()) != 0) abort();
}

}  // namespace

int main(int argc, char** argv) {
  Files();
  const int Rc = qz::bench::RunPairs(
      argc, argv, {{"footers_20MiB", "altermime", static_cast<double>(MessageSize()), Ours, Altermime}});
  std::filesystem::remove_all(Files().Dir);
  return Rc;
}
