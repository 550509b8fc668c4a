// Message files of any bytes through the Bayesian tokeniser: every token is
// 3 to 32 bytes long, holds no delimiter, is not a number and tokenises to
// itself again; learning the message and asking for its probability stay
// within range, and a store that knows none of its tokens answers 0.5.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/BayesianUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-bayesmessage");
  std::string Path = Dir + "message.eml";
  std::ofstream(Path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  qz::TWordList* List = nullptr;
  if (!qz::TokenizeMessageFile(Path, List)) std::abort();
  for (int32_t I = 0; I < List->Words.Count(); ++I) {
    const std::string& Token = List->Words[I];
    if (Token.size() < 3 || Token.size() > 32) std::abort();
    for (char Ch : Token)
      if (qz::IsTokenDelimiter(static_cast<uint8_t>(Ch))) std::abort();
    if (Token.find_first_not_of("0123456789.,") == std::string::npos) std::abort();
    qz::TWordList Again;
    if (Again.AddText(Token) != 1 || Again.Words[0] != Token) std::abort();
  }

  qz::TDBWordList Store;
  double P = -1;
  qz::SpamProbability(List, &Store, P);
  if (P != 0.5) std::abort();
  Store.Learn(List, 1, true, false);
  Store.LearnFile(Path, false, true);
  qz::SpamProbability(List, &Store, P);
  if (!(P >= 0 && P <= 1)) std::abort();
  delete List;
  return 0;
}
