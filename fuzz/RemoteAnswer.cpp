// Feeds arbitrary bytes as an answer frame of the console's control service
// to the frame reader, whole and (small frames) split at every point, then
// deciphers a completed frame with a keyed Blowfish and, when bit 0 of the
// first byte says so, inflates it. A completed frame is the input's
// first announced bytes; a refused one announced 4 or less, less than had
// arrived, or more than the limit still missing; an inflated answer never
// passes the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Cipher.h"
#include "server/console/RemoteCommandUnit.h"

namespace {

int32_t Announced(const std::string& Input) {
  uint32_t V = 0;
  for (int i = 0; i < 4; ++i) V |= static_cast<uint32_t>(static_cast<uint8_t>(Input[i])) << (8 * i);
  return static_cast<int32_t>(V);
}

// Feeds Input in reads the reader allows, none crossing Split; the bytes taken.
size_t Feed(qz::TRemoteAnswerReader& Reader, const std::string& Input, size_t Split) {
  size_t Pos = 0;
  while (Pos < Input.size()) {
    size_t Max = 0;
    char* Place = Reader.ReadPlace(Max);
    if (Max == 0) break;
    const size_t End = Pos < Split ? Split : Input.size();
    const size_t N = std::min(Max, End - Pos);
    std::memcpy(Place, Input.data() + Pos, N);
    Pos += N;
    if (!Reader.Received(N)) break;
  }
  return Pos;
}

void Check(const std::string& Input, size_t Split, bool Compression) {
  qz::TRemoteAnswerReader Reader;
  const size_t Taken = Feed(Reader, Input, Split);
  if (Reader.Complete()) {
    const int32_t Length = Announced(Input);
    if (Length <= 4 || static_cast<size_t>(Length) != Reader.Frame().size() || Taken != Reader.Frame().size() ||
        Input.compare(0, Reader.Frame().size(), Reader.Frame()) != 0)
      __builtin_trap();
    qz::TCipher_Blowfish Cipher;
    Cipher.InitKey("fuzz key");
    std::string Answer = Reader.Frame();
    try {
      qz::DecodeRemoteAnswer(Answer, Cipher, Compression);
    } catch (const qz::platform::Exception&) {
      return;
    }
    if (Answer.size() - 4 > qz::RemoteMaxMissing || Answer.compare(0, 4, Reader.Frame(), 0, 4) != 0)
      __builtin_trap();
    if (!Compression && Answer.size() != Reader.Frame().size()) __builtin_trap();
  } else if (Reader.Refused()) {
    if (Taken < 4) __builtin_trap();
    const int32_t Length = Announced(Input);
    if (Length > 4 && static_cast<size_t>(Length) >= Taken &&
        static_cast<size_t>(Length) - Taken <= qz::RemoteMaxMissing)
      __builtin_trap();
  } else if (Taken != Input.size()) {
    __builtin_trap();  // neither complete nor refused: it took everything and waits for more
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool Compression = (data[0] & 1) != 0;
  const std::string Input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Check(Input, 0, Compression);
  // Splits of small frames only: a frame announced far past its bytes is
  // allocated whole by each feed.
  if (Input.size() <= 2048 && (Input.size() < 4 || Announced(Input) <= 4096))
    for (size_t Split = 1; Split < Input.size(); ++Split) Check(Input, Split, Compression);
  return 0;
}
