// An outside filter library for the filter-run tests. Built in variants that
// export TulvoFilterProc, TulvoFilterProc2, both or neither. Tests copy the
// library under a name of their own; beside that copy it reads and writes:
//   <library>.ctl    control: int32 verdict, int32 returned length, then the
//                    bytes placed in the output buffer (at most 1024); no
//                    file means verdict 0 and length 0
//   <library>.in1    the 768-byte message block of the last simple call, or
//                    the whole 1024-byte block (the library path after the
//                    message block) when <library>.wide exists
//   <library>.in2    the parameter block of the last extended call, up to and
//                    including its closing entry
//   <library>.calls  one character per call: '1' simple, '2' extended
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#if defined(QZ_FILTER_SIMPLE) || defined(QZ_FILTER_EXTENDED)
namespace {

std::string OwnPath() {
  Dl_info Info{};
  if (dladdr(reinterpret_cast<void*>(&OwnPath), &Info) == 0 || Info.dli_fname == nullptr) return "";
  return Info.dli_fname;
}

void WriteBytes(const std::string& Path, const char* Data, size_t Size, bool Append) {
  std::ofstream Out(Path, std::ios::binary | (Append ? std::ios::app : std::ios::trunc));
  Out.write(Data, static_cast<std::streamsize>(Size));
}

std::string ReadBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

int32_t ReadI32(const std::string& S, size_t At) {
  uint32_t U = 0;
  for (size_t I = 0; I < 4; ++I) U |= static_cast<uint32_t>(static_cast<uint8_t>(S[At + I])) << (8 * I);
  return static_cast<int32_t>(U);
}

int32_t Answer(char* Output, int32_t* Length, const std::string& Base) {
  const std::string Control = ReadBytes(Base + ".ctl");
  if (Control.size() < 8) {
    if (Length != nullptr) *Length = 0;
    return 0;
  }
  if (Output != nullptr) {
    const size_t N = std::min<size_t>(Control.size() - 8, 1024);
    std::memcpy(Output, Control.data() + 8, N);
  }
  if (Length != nullptr) *Length = ReadI32(Control, 4);
  return ReadI32(Control, 0);
}

}  // namespace
#endif

#if defined(QZ_FILTER_SIMPLE)
extern "C" __attribute__((visibility("default"))) int32_t TulvoFilterProc(void* Block) {
  const std::string Base = OwnPath();
  const bool Wide = std::ifstream(Base + ".wide").good();
  WriteBytes(Base + ".in1", static_cast<const char*>(Block), Wide ? 1024 : 768, false);
  WriteBytes(Base + ".calls", "1", 1, true);
  return Answer(nullptr, nullptr, Base);
}
#endif

#if defined(QZ_FILTER_EXTENDED)
extern "C" __attribute__((visibility("default"))) int32_t TulvoFilterProc2(const char* Input, char* Output,
                                                                          int32_t* Length) {
  const std::string Base = OwnPath();
  size_t Pos = 0;
  for (;;) {
    const uint16_t Id = static_cast<uint16_t>(static_cast<uint8_t>(Input[Pos]) | (static_cast<uint8_t>(Input[Pos + 1]) << 8));
    const uint16_t Len =
        static_cast<uint16_t>(static_cast<uint8_t>(Input[Pos + 2]) | (static_cast<uint8_t>(Input[Pos + 3]) << 8));
    Pos += 4 + Len;
    if (Id == 0) break;
  }
  WriteBytes(Base + ".in2", Input, Pos, false);
  WriteBytes(Base + ".calls", "2", 1, true);
  return Answer(Output, Length, Base);
}
#endif
