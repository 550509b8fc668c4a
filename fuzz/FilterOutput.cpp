// Feeds arbitrary bytes as an outside filter's answer: the first four bytes
// are the returned length (little-endian, any sign), the rest the output
// buffer. Each id is looked up in an exactly sized copy (so a read past the
// bytes given is caught) and checked against a plain walk of the layout
// (id, length, value; id 0 ends; an entry counts only when it fits within
// min(length, bytes, 1024)); then the whole answer goes through a filter call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "server/rules/FiltersUnit.h"

namespace {

std::string GAnswer;
int32_t GLength = 0;

int32_t Answer(const char*, char* Output, int32_t* Length) {
  std::memcpy(Output, GAnswer.data(), std::min<size_t>(GAnswer.size(), qz::kFilterOutputSize));
  *Length = GLength;
  return 1;
}

bool Walk(const std::string& B, int32_t Length, uint16_t Id, std::string& Raw) {
  if (Length <= 0) return false;
  const size_t Limit = std::min<size_t>({static_cast<size_t>(Length), B.size(), 1024});
  for (size_t Pos = 0; Pos + 4 <= Limit;) {
    const auto U = [&](size_t I) { return static_cast<size_t>(static_cast<uint8_t>(B[I])); };
    const size_t EntryId = U(Pos) | U(Pos + 1) << 8, EntryLen = U(Pos + 2) | U(Pos + 3) << 8;
    if (EntryId == 0 || Pos + 4 + EntryLen > Limit) return false;
    if (EntryId == Id) {
      Raw = B.substr(Pos + 4, EntryLen);
      return true;
    }
    Pos += 4 + EntryLen;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t L = 0;
  for (int I = 0; I < 4; ++I) L |= static_cast<uint32_t>(data[I]) << (8 * I);
  GLength = static_cast<int32_t>(L);
  GAnswer.assign(reinterpret_cast<const char*>(data) + 4, size - 4);

  const size_t N = std::min<size_t>(GAnswer.size(), 4096);
  std::unique_ptr<char[]> Exact(new char[N == 0 ? 1 : N]);
  std::memcpy(Exact.get(), GAnswer.data(), N);
  for (uint16_t Id : {uint16_t(500), uint16_t(501), uint16_t(502), uint16_t(505), uint16_t(7)}) {
    std::string Value, Raw;
    const bool Found = qz::ReadFilterOutput(Exact.get(), N, GLength, Id, Value);
    const bool Want = Walk(GAnswer.substr(0, N), GLength, Id, Raw);
    if (Found != Want) std::abort();
    if (Found) {
      const std::string Text = Raw.substr(0, Raw.find('\0'));
      if (Value.size() > 255 || Text.find(Value) == std::string::npos) std::abort();
    }
    int32_t Number = 0;
    if (qz::ReadFilterOutputInt(Exact.get(), N, GLength, Id, Number) != (Want && Raw.size() >= 4)) std::abort();
  }

  qz::TSMTPConnection Conn;
  qz::TShortString Response;
  const auto Block = qz::MakeFilterMessageBlock("<a@b.c>", "d@e.f", "m.tmp");
  if (qz::CallExternalFilter(&Answer, Block, &Conn, Response) != 1) std::abort();
  if (Response.size() > 255 * 3 + 12) std::abort();
  return 0;
}
