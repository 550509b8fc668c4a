// Signature tag lists, signature headers and message files: the first byte
// picks the canonicalisation pair and dot-stuffing, the rest up to the first
// 0x00 is a tag list (also stripped as a signature header), and what follows
// is a message file whose canonical text is built under the tag list's h=
// and l=. Under relaxed and nofws the canonical text holds no bare LF, and
// it never grows past three times the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "server/antispam/DomainKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t Mode = data[0];
  const std::string Rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t Zero = Rest.find('\0');
  const std::string Tags = Rest.substr(0, Zero);
  const std::string Message = Zero == std::string::npos ? std::string() : Rest.substr(Zero + 1);

  for (const char* Name : {"a", "b", "c", "d", "h", "l", "s", "p", "t", "g"}) {
    const std::string V = qz::DKIMTagValue(Tags, Name);
    if (V.size() > Tags.size()) std::abort();
  }
  std::string Header = "DKIM-Signature: " + Tags + "\r\n";
  qz::StripSignatureValue(Header);
  if (Header.size() > Tags.size() + 16 || (!Header.empty() && (Header.back() == '\n' || Header.back() == '\r')))
    std::abort();

  for (uint8_t Canon : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    std::string Out;
    qz::CanonicalizeLine(Canon, Out, Tags + "\r\n", true);
    if (Canon != 1 && (Out.size() < 2 || Out.compare(Out.size() - 2, 2, "\r\n") != 0)) std::abort();
  }

  char Path[] = "/tmp/fuzz-dkim-XXXXXX";
  const int Fd = mkstemp(Path);
  if (Fd < 0) return 0;
  if (!Message.empty() && write(Fd, Message.data(), Message.size()) != static_cast<ssize_t>(Message.size())) {
    close(Fd);
    unlink(Path);
    return 0;
  }
  close(Fd);
  int32_t Length = -1;
  const std::string L = qz::DKIMTagValue(Tags, "l");
  if (!L.empty() && L.size() < 6 && L.find_first_not_of("0123456789") == std::string::npos) Length = std::stoi(L);
  std::string Names, Text;
  const uint8_t HeaderCanon = Mode % 3, BodyCanon = (Mode / 3) % 3;
  const bool Fits = qz::BuildDKIMText(Path, HeaderCanon, BodyCanon, Length, qz::DKIMTagValue(Tags, "h"),
                                      (Mode & 0x80) != 0, Names, Text);
  (void)Fits;
  if (Text.size() < 2 || Text.size() > Message.size() * 3 + 2) std::abort();
  if (Text.find('\n') != std::string::npos && HeaderCanon != 1 && BodyCanon != 1) {
    for (size_t P = Text.find('\n'); P != std::string::npos; P = Text.find('\n', P + 1))
      if (P == 0 || Text[P - 1] != '\r') std::abort();
  }
  unlink(Path);
  return 0;
}
