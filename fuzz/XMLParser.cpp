// The XML element tree parser on untrusted documents, with and without
// processing instructions, followed by the writer and the text decoders.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/XMLUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qz::TXMLObject root;
  root.ParseXML(text, size > 0 && (data[0] & 1));
  const std::string out = root.GetXML(true, true, 0);
  qz::TXMLObject again;
  again.ParseXML(out, false);
  for (const auto& c : root.Children) {
    (void)c->GetText(0);
    for (const auto& a : c->Attributes) (void)c->GetAttribute(a.Name, 1);
    (void)qz::GetChildText(c.get(), "x", 2, "");
  }
  (void)qz::DecodeEntities(text, "");
  (void)qz::XMLDecode(text, 0);
  (void)qz::StripHTMLTags(text, true, true, true);
  return 0;
}
