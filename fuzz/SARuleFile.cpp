// Rule files of any bytes: the input is written as one numbered rule file
// and loaded into a fresh table. Every record must keep its texts within
// their limits, be found under its own name, and hold a compiled pattern
// exactly when it is a pattern test; the reset after each input frees them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/RegEx.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/SpamAssassinUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool bound = qz::LoadRegExLibrary("");
  if (!bound) std::abort();
  const std::string& dir = qz::fuzz::FuzzFolder("qzfuzz-sarules");
  qz::fuzz::WriteFuzzFile(dir + "20_fuzz.cf", std::string(reinterpret_cast<const char*>(data), size));
  qz::ResetSpamAssassinRules();
  qz::LoadRuleFiles(dir + "2*.cf");
  const std::vector<qz::TSAFilter>& rules = qz::SpamAssassinRules();
  for (size_t i = 0; i < rules.size(); ++i) {
    const qz::TSAFilter& r = rules[i];
    if (r.Name.empty() || r.Name.size() > qz::saMaxNameLength) std::abort();
    if (qz::FindSpamAssassinRule(r.Name) != static_cast<int32_t>(i)) std::abort();
    if (r.Description.size() > qz::saMaxDescriptionLength || r.ListZone.size() > qz::saMaxListZoneLength) std::abort();
    if (r.Target.size() > 255 || r.Argument.size() > 255) std::abort();
    if (r.Kind > qz::saKindMimeHeader || r.ListKind > qz::saListUriRhssub || r.TestKind > qz::saTestEval) std::abort();
    if ((r.TestKind == qz::saTestPattern) != (r.Pattern != nullptr)) std::abort();
    if (r.TestKind == qz::saTestPattern && (r.Definition.size() < 2 || r.Definition[0] != '/')) std::abort();
    if (r.TestKind == qz::saTestNone && r.Kind != qz::saKindMeta) std::abort();
    if (r.ListKind != qz::saListNone && r.TestKind == qz::saTestNone) std::abort();
  }
  const qz::TSASettings& s = qz::SpamAssassinSettings();
  for (const qz::TSAAddressEntry& e : s.AddressLists)
    for (char c : e.Address)
      if (c >= 'A' && c <= 'Z') std::abort();
  for (const std::string& n : s.TrustedNetworks)
    if (n.empty()) std::abort();
  qz::ResetSpamAssassinRules();
  if (!qz::SpamAssassinRules().empty()) std::abort();
  return 0;
}
