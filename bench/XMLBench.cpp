// Parsing a generated 20 MB XML document: ours (building the element tree)
// against libexpat (tokenising with element and text handlers that count);
// writing the parsed tree back out is measured on its own.
#include <expat.h>

#include <random>

#include "base/XMLUnit.h"
#include "bench/BenchCompare.h"

namespace {

// Settings-like records: nested elements, attributes, entity-bearing text.
const std::string& Document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  std::mt19937 rng(20);
  doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<settings version=\"3\">\r\n";
  int id = 0;
  while (doc.size() < 20u * 1000 * 1000) {
    doc += "  <account id=\"" + std::to_string(++id) + "\" name=\"user" + std::to_string(rng() % 100000) +
           "\" active=\"1\">\r\n";
    for (int i = 0; i < 6; ++i) {
      doc += "    <item kind=\"" + std::to_string(i) + "\" flag='y'>";
      const int words = 2 + static_cast<int>(rng() % 10);
      for (int w = 0; w < words; ++w) {
        if (w > 0) doc.push_back(' ');
        doc.append("word");
        doc.append(std::to_string(rng() % 1000));
      }
      if (i % 3 == 0) doc += " &amp; more &lt;x&gt;";
      doc += "</item>\r\n";
    }
    doc += "    <empty/>\r\n  </account>\r\n";
  }
  doc += "</settings>\r\n";
  return doc;
}

// Each side parses once before timing, so that both are measured warm
// (the first touch of fresh heap pages is slow on virtual machines).
void ParseOurs(benchmark::State& state) {
  const std::string& d = Document();
  {
    qz::TXMLObject warm;
    warm.ParseXML(d, false);
  }
  for (auto _ : state) {
    qz::TXMLObject root;
    root.ParseXML(d, false);
    benchmark::DoNotOptimize(root.Children.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

struct TCounts {
  size_t Elements = 0;
  size_t TextBytes = 0;
};

bool ExpatParse(const std::string& d, TCounts& counts) {
  XML_Parser p = XML_ParserCreate(nullptr);
  XML_SetUserData(p, &counts);
  XML_SetElementHandler(
      p, [](void* u, const XML_Char*, const XML_Char**) { ++static_cast<TCounts*>(u)->Elements; },
      [](void*, const XML_Char*) {});
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char*, int len) {
    static_cast<TCounts*>(u)->TextBytes += static_cast<size_t>(len);
  });
  const bool ok = XML_Parse(p, d.data(), static_cast<int>(d.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

void ParseExpat(benchmark::State& state) {
  const std::string& d = Document();
  TCounts warm;
  if (!ExpatParse(d, warm)) state.SkipWithError("expat failed");
  for (auto _ : state) {
    TCounts counts;
    ExpatParse(d, counts);
    benchmark::DoNotOptimize(counts.Elements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(d.size()));
}

void WriteOurs(benchmark::State& state) {
  qz::TXMLObject root;
  root.ParseXML(Document(), false);
  size_t size = 0;
  for (auto _ : state) {
    const std::string out = root.GetXML(true, true, 0);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

}  // namespace

BENCHMARK(ParseOurs)->Name("parse_20MB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseExpat)->Name("parse_20MB/expat")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteOurs)->Name("write_20MB/ours")->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qz::bench::RunWithRatios(argc, argv); }
