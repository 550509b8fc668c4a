// Message files of any bytes through the SpamAssassin rules: preparation,
// header values with their modifiers, the Date, a fixed rule table of every
// local kind, and the result written into the file (report, X-Spam fields,
// tagged subject) in a temporary folder. The prepared texts hold no NUL, the
// raw header values no line feed, the score stays within its cap, and the
// file is always there afterwards with no temporary copy left beside it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/RegEx.h"
#include "fuzz/support/FuzzFolder.h"
#include "server/antispam/SpamAssassinProcessUnit.h"
#include "server/antispam/SpamAssassinUnit.h"

namespace {

const char* const kRules =
    "required_hits 2\n"
    "report_safe 1\nrewrite_subject 1\nfold_headers 1\n"
    "report Spam on _HOSTNAME_ _HITS_/_REQD_\nreport _SUMMARY_\nreport _PREVIEW_\n"
    "add_header all Status _YESNO_, score=_HITS_ required=_REQD_ tests=_TESTSSCORES(,)_\n"
    "add_header spam Level _STARS(*)_\nadd_header all Report _SUMMARY_\n"
    "header H_FROM From =~ /\\@/i\nheader H_ADDR From:addr =~ /^[^@]+\\@[a-z]/\n"
    "header H_RAW Subject:raw =~ /=\\?/\nheader H_UNSET X-None =~ /^none$/ [if-unset: none]\n"
    "header H_NEG Subject !~ /(a|aa)+$/\nheader H_EXISTS exists:Message-Id\n"
    "header H_MSGID MESSAGEID =~ /\\@/\nheader H_TOCC ToCc =~ /\\r\\n/\n"
    "body B_ANY /[a-z]{4}/i\nbody B_LINE /^\\w+$/m\nrawbody R_TAG /<b>/i\nuri U_HTTP /^https?:/\n"
    "full F_ALL /\\r\\n\\r\\n./s\nmimeheader M_CT Content-Type =~ /text/\n"
    "body E_CAPS eval:subject_is_all_caps()\nbody E_HTML eval:html_tag_exists('b')\n"
    "body E_RATIO eval:check_text_alphanum_ratio('0.3')\nbody E_SHIFT eval:check_for_shifted_date('-6', '6')\n"
    "body E_ILLEGAL eval:check_illegal_chars('Subject', '0.1', '1')\n"
    "body E_TOSUBJ eval:check_for_to_in_subject()\nbody E_SIZE eval:check_message_size('0', '10')\n"
    "whitelist_from *@example.test\nheader E_WL eval:check_from_in_whitelist()\n"
    "meta M_SUM (H_FROM + B_ANY + U_HTTP) > 1 && !H_NEG\nmeta M_NE E_CAPS != R_TAG\n"
    "score H_FROM 0.3\nscore B_ANY 2.3\nscore U_HTTP 0.4\nscore E_WL -5\nscore M_SUM 1.5\n";

const std::string& Dir() {
  static const std::string& D = [] () -> const std::string& {
    if (!qz::LoadRegExLibrary("")) std::abort();
    const std::string& F = qz::fuzz::FuzzFolder("qz-fuzz-samessage", {"rules"});
    qz::fuzz::WriteFuzzFile(F + "rules/local.cf", kRules);
    qz::LoadSpamAssassinRules(F + "rules/", false, true);
    std::atexit([] { qz::ResetSpamAssassinRules(); });
    qz::SpamAssassinSettings().MaxScore = 1000;
    qz::SpamAssassinSettings().HostName = "mx.test";
    return F;
  }();
  return D;
}

void NoNUL(const std::string& Text) {
  if (Text.find('\0') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string& dir = Dir();
  const std::string file = dir + "msg.eml";
  qz::fuzz::WriteFuzzFile(file, std::string(reinterpret_cast<const char*>(data), size));

  qz::TSAMessageRecord m;
  if (!qz::PrepareSAMessage(m, file, {})) std::abort();
  if (m.Header.compare(0, 2, "\r\n") != 0) std::abort();
  for (const std::string* t : {&m.Header, &m.Text, &m.Html, &m.BodyText, &m.RawBody, &m.Uris}) NoNUL(*t);
  if (m.Hits.size() != qz::SpamAssassinRules().size()) std::abort();
  for (const char* name : {"From:raw", "Subject:raw", "To:addr:raw", "Date:raw", "Received:raw"}) {
    bool found = false;
    std::string value;
    qz::GetMessageHeader(m, name, found, value);
    // Lines end at LF; a lone CR is the field's own byte.
    if (value.find('\n') != std::string::npos) std::abort();
    if (!found && !value.empty()) std::abort();
    // A second ask answers from the cache, the same.
    bool again = false;
    std::string cached;
    qz::GetMessageHeader(m, name, again, cached);
    if (again != found || cached != value) std::abort();
  }
  if (m.DateUtc != 0 && !(m.DateUtc > -700000 && m.DateUtc < 3000000)) std::abort();
  const std::string ip = qz::ReceivedClientIP(m.Header.substr(2));
  if (ip.find_first_of("[] \r\n") != std::string::npos) std::abort();

  const double score = qz::CheckSpamAssassin(file, {}, true);
  if (!std::isfinite(score) || score > 1000) std::abort();
  if (!std::filesystem::exists(file)) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".tmp") std::abort();
  return 0;
}
