// Token files of the Bayesian filter as found on disk, any bytes: the input is
// loaded as the main file and, from its middle on, as the ".usr" delta file.
// Every record's token is at most 32 bytes, the main store holds no more
// records than the file has non-empty lines after the first, a second load
// gives the same store, and learning and the probability over the loaded
// store stay within their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/BayesianUnit.h"

namespace {

size_t NonEmptyLinesAfterFirst(const std::string& Data) {
  size_t Count = 0, Start = Data.find('\n');
  while (Start != std::string::npos && Start + 1 <= Data.size()) {
    size_t End = Data.find('\n', Start + 1);
    std::string Line = Data.substr(Start + 1, End == std::string::npos ? std::string::npos : End - Start - 1);
    if (!Line.empty() && Line != "\r") ++Count;
    Start = End;
  }
  return Count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& Dir = qz::fuzz::FuzzFolder("qz-fuzz-bayestokens");
  std::string Input(reinterpret_cast<const char*>(data), size);
  std::string Main = Dir + "tokens.db";
  qz::fuzz::WriteFuzzFile(Main, Input);
  qz::fuzz::WriteFuzzFile(Main + ".usr", Input.substr(size / 2));

  qz::TDBWordList Store;
  Store.UseDelta = true;
  Store.MaxTokens = 50;
  if (!Store.LoadFromFile(Main)) std::abort();
  if (Store.Delta == nullptr) std::abort();
  if (static_cast<size_t>(Store.Tokens.Count()) > NonEmptyLinesAfterFirst(Input)) std::abort();
  for (auto* O = Store.Tokens.First(); O != nullptr; O = Store.Tokens.Next())
    if (static_cast<qz::TWordRecord*>(O)->Word.size() > 32) std::abort();

  qz::TDBWordList Again;
  Again.LoadFromFile(Main);
  if (Again.Tokens.Count() != Store.Tokens.Count() || Again.HamMessages != Store.HamMessages ||
      Again.SpamMessages != Store.SpamMessages)
    std::abort();

  qz::TWordList List;
  List.AddText(Input.substr(0, 4096));
  double P = -1;
  qz::SpamProbability(&List, &Store, P);
  if (!(P >= 0 && P <= 1)) std::abort();
  int32_t Before = Store.Tokens.Count();
  int32_t DeltaBefore = Store.Delta->Tokens.Count();
  Store.Learn(&List, 1, true, false);
  if (Store.Tokens.Count() != Before) std::abort();  // learning went to the delta store
  int32_t DeltaAfter = Store.Delta->Tokens.Count();
  if (DeltaBefore >= 50 ? DeltaAfter != DeltaBefore : DeltaAfter > 50) std::abort();
  qz::SpamProbability(&List, &Store, P);
  if (!(P >= 0 && P <= 1)) std::abort();
  return 0;
}
