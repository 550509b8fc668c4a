// A catalog request message: the input is the body of a mail to a catalog
// account whose definitions offer named items, a flat folder, a recursive
// folder and a package of it (with and without passwords). Every message
// gives at most one reply, to one address; it attaches at most
// MaxCatalogFiles files, and never the file that lies beside the catalog
// folders (its Base64 never appears in a reply).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/Base64.h"
#include "server/core/CatalogUnit.h"
#include "server/core/CoreServicesUnit.h"
#include "server/core/SMTPUnit.h"
#include "support/FuzzFolder.h"
#include "testsupport/ServerFixture.h"

namespace {

qz::test::TServerLayout Layout() {
  qz::test::TServerLayout L;
  L.Domains = {{"example.com", {}}};
  return L;
}

// Counts occurrences by searching again one byte after each hit, so overlapping matches count too:
// "aa" is found twice in "aaa". Part must not be empty, or the empty match at each position would
// be counted.
size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t I = Text.find(Part); I != std::string::npos; I = Text.find(Part, I + 1)) ++N;
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Server, Dir and Secret are built once per process and must come before Ready, whose
  // initialiser writes into their folders.
  static qz::test::TServerFixture Server(Layout());
  static const std::string Dir = qz::fuzz::FuzzFolder("CatalogRequest", {"files/sub/inner"});
  static const std::string Secret = "outside the catalog: never sent";
  // Reply and Replies are static because the delivery hook is installed once and captures nothing,
  // yet has to hand its results to every later run.
  static std::string Reply;
  static int Replies = 0;
  static const bool Ready = [] {
    qz::fuzz::WriteFuzzFile(Dir + "secret.txt", Secret);
    qz::fuzz::WriteFuzzFile(Dir + "files/a.txt", "alpha");
    qz::fuzz::WriteFuzzFile(Dir + "files/sub/b.txt", "beta");
    qz::fuzz::WriteFuzzFile(Dir + "files/sub/inner/c.txt", "gamma");
    qz::fuzz::WriteFuzzFile(
        Server.ConfigDir() + "catalog.xml",
        "<CATALOG><NAME>flat</NAME><PATHENABLED>1</PATHENABLED><PATH>" + Dir +
            "files</PATH><ITEMS>a|" + Dir + "files/a.txt\nb|" + Dir + "files/sub/b.txt</ITEMS></CATALOG>"
            "<CATALOG><NAME>deep</NAME><PASS>pw</PASS><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PATH>" +
            Dir + "files/</PATH></CATALOG>"
            "<CATALOG><NAME>pack</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PACKAGE>1</PACKAGE>"
            "<PATH>" + Dir + "files/sub</PATH></CATALOG>");
    // Stands in for real delivery: it counts the reply and keeps the bytes of its file for the
    // checks after ProcessCatalogMessage.
    qz::CoreServiceHooks().DeliverMessage = [](qz::TSMTPConnection& Conn, bool, bool, const std::string&, bool) {
      ++Replies;
      std::string Bytes;
      FILE* F = std::fopen(Conn.FileName.c_str(), "rb");
      if (F != nullptr) {
        char Buffer[65536];
        size_t Got;
        while ((Got = std::fread(Buffer, 1, sizeof Buffer, F)) > 0) Bytes.append(Buffer, Got);
        std::fclose(F);
      }
      Reply = Bytes;
      // Exactly one semicolon is accepted, so a recipient list like "<a@x>;<b@x>;" counts 2 and
      // aborts.
      if (Count(Conn.Recipients, ";") != 1) std::abort();
      // The file has been read into Reply by now; removing it keeps replies from piling up on disk
      // over many runs.
      std::remove(Conn.FileName.c_str());
      return true;
    };
    return true;
  }();
  (void)Ready;
  // The account is shared by all runs; only CatalogCommandInSubject changes, and it is set again
  // before each pass.
  static qz::TAccountRecord Catalog = [] {
    qz::TAccountRecord A;
    A.Set(qz::AccountField::AccountType, qz::atCatalog);
    A.Set(qz::AccountField::Aliases, std::string("catalog"));
    A.Set(qz::AccountField::Catalog::CatalogFile, std::string("catalog.xml"));
    A.Set(qz::AccountField::Catalog::CatalogAllowGet, true);
    A.Set(qz::AccountField::Catalog::CatalogAllowDir, true);
    A.Set(qz::AccountField::Catalog::CatalogAllowSendTo, true);
    return A;
  }();

  const std::string Input(reinterpret_cast<const char*>(data), size);
  for (const bool InSubject : {false, true}) {
    Catalog.Set(qz::AccountField::Catalog::CatalogCommandInSubject, InSubject);
    // The subject is cut at the first CR or LF, so the input cannot add header lines: "get a\r\nb"
    // gives the subject "get a", while the body still holds all of it. Writing the file anew gives
    // both passes the same request.
    qz::fuzz::WriteFuzzFile(Dir + "request.eml",
                            "From: ann@example.net\r\nSubject: " + Input.substr(0, Input.find_first_of("\r\n")) +
                                "\r\n\r\n" + Input);
    qz::TSMTPConnection Conn;
    Conn.FileName = Dir + "request.eml";
    Conn.MailFrom = "<ann@example.net>";
    // Cleared for each pass, as a request without an answer would otherwise be judged by the
    // previous reply.
    Replies = 0;
    Reply.clear();
    qz::ProcessCatalogMessage(Conn, Catalog, "catalog@example.com");
    if (Replies > 1) std::abort();
    if (Count(Reply, "Content-Transfer-Encoding: base64") > static_cast<size_t>(qz::MaxCatalogFiles)) std::abort();
    std::string Encoded;
    // The encoder is given a fresh copy, so secret.txt stays in place whatever the call does to
    // its source file.
    qz::fuzz::WriteFuzzFile(Dir + "secret.copy", Secret);
    qz::FileToBase64(nullptr, Dir + "secret.copy", &Encoded, true);
    while (!Encoded.empty() && (Encoded.back() == '\n' || Encoded.back() == '\r')) Encoded.pop_back();
    if (!Reply.empty() && Reply.find(Encoded) != std::string::npos) std::abort();
  }
  return 0;
}
