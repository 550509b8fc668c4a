// S/MIME encryption checked by openssl: `smime -decrypt` and `cms -decrypt`
// with each recipient's key give the message back (in text form, pinned by
// a table), `cms -cmsout -print` shows triple DES and one recipient per
// certificate, every output line ends in CR LF with the caller's headers
// first, and a missing certificate or an output that cannot be written
// gives False and no file.
#include "server/services/SMIMEUnit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestUtil.h"

namespace qz {
namespace {

class SMIMEUnitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FKeys = new test::TempDir;
    for (const char* Name : {"one", "two"}) {
      const test::CommandResult R = test::RunCommand(
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + std::string(Name) + " -keyout " +
          test::ShellQuote(FKeys->File(std::string(Name) + ".key")) + " -out " +
          test::ShellQuote(FKeys->File(std::string(Name) + ".pem")) + " 2>&1");
      ASSERT_EQ(R.ExitCode, 0) << R.Output;
    }
  }
  static void TearDownTestSuite() {
    delete FKeys;
    FKeys = nullptr;
  }
  static std::string Cert(const char* Name) { return FKeys->File(std::string(Name) + ".pem"); }
  // What openssl's Tool ("smime" or "cms") decrypts from File with Name's key.
  static std::string Decrypt(const std::string& Tool, const std::string& File, const char* Name) {
    const std::string Out = File + ".dec";
    const test::CommandResult R = test::RunCommand(
        "openssl " + Tool + " -decrypt -in " + test::ShellQuote(File) + " -recip " + test::ShellQuote(Cert(Name)) +
        " -inkey " + test::ShellQuote(FKeys->File(std::string(Name) + ".key")) + " -out " + test::ShellQuote(Out) +
        " 2>&1");
    EXPECT_EQ(R.ExitCode, 0) << R.Output;
    return test::ReadFileBytes(Out);
  }

  static test::TempDir* FKeys;
  test::TempDir FDir;
};

test::TempDir* SMIMEUnitTest::FKeys = nullptr;

TEST_F(SMIMEUnitTest, OpensslDecryptsWhatEachRecipientGets) {
  const struct {
    const char* Name;
    std::string In, Expected;
  } Cases[] = {
      {"CR LF message", "Subject: hi\r\nFrom: a@b.test\r\n\r\nline 1\r\n\r\nline 3\r\n",
       "Subject: hi\r\nFrom: a@b.test\r\n\r\nline 1\r\n\r\nline 3\r\n"},
      {"LF lines become CR LF", "a\nb\n", "a\r\nb\r\n"},
      {"a run of CR before a line end becomes one", "a\r\r\nb\r\r\r\n", "a\r\nb\r\n"},
      {"8-bit bytes", "\xff\x80y\r\n", "\xff\x80y\r\n"},
      // text mode reads lines as C strings: a NUL ends its line, line end included
      {"a NUL cuts its line", std::string("x\0y\r\nnext\r\n", 11), "xnext\r\n"},
      {"no last line end", "tail", "tail"},
      {"empty", "", ""},
  };
  const std::string Headers = "From: a@b.test\r\nX-Kept: 1\r\n";
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string In = FDir.File("in.eml"), Out = FDir.File("out.eml");
    test::WriteFileBytes(In, C.In);
    ASSERT_TRUE(SMIMEEncryptFile(In, Out, {Cert("one"), Cert("two")}, Headers));
    const std::string Bytes = test::ReadFileBytes(Out);
    EXPECT_EQ(Bytes.substr(0, Headers.size()), Headers);
    for (size_t P = 0; P < Bytes.size(); ++P) {
      if (Bytes[P] == '\n') {
        ASSERT_TRUE(P > 0 && Bytes[P - 1] == '\r') << "bare LF at " << P;
      }
      if (Bytes[P] == '\r') {
        ASSERT_TRUE(P + 1 < Bytes.size() && Bytes[P + 1] == '\n') << "bare CR at " << P;
      }
    }
    for (const char* Tool : {"smime", "cms"})
      for (const char* Name : {"one", "two"}) {
        SCOPED_TRACE(std::string(Tool) + " " + Name);
        EXPECT_EQ(Decrypt(Tool, Out, Name), C.Expected);
      }
  }
}

TEST_F(SMIMEUnitTest, TripleDESAndOneRecipientPerCertificate) {
  const std::string In = FDir.File("in.eml");
  test::WriteFileBytes(In, "Subject: x\r\n\r\nbody\r\n");
  for (const std::vector<std::string>& Certs :
       {std::vector<std::string>{Cert("one")}, std::vector<std::string>{Cert("one"), Cert("two")}}) {
    SCOPED_TRACE(Certs.size());
    const std::string Out = FDir.File("out" + std::to_string(Certs.size()));
    ASSERT_TRUE(SMIMEEncryptFile(In, Out, Certs, ""));
    const test::CommandResult R =
        test::RunCommand("openssl cms -cmsout -print -inform SMIME -in " + test::ShellQuote(Out));
    ASSERT_EQ(R.ExitCode, 0);
    size_t Recipients = 0;
    for (size_t P = 0; (P = R.Output.find("d.ktri:", P)) != std::string::npos; ++P) ++Recipients;
    EXPECT_EQ(Recipients, Certs.size());
    EXPECT_NE(R.Output.find("algorithm: des-ede3-cbc"), std::string::npos);
    EXPECT_EQ(test::ReadFileBytes(Out).substr(0, 18), "MIME-Version: 1.0\r");
  }
}

TEST_F(SMIMEUnitTest, NoFileUnlessEverythingWorked) {
  const std::string In = FDir.File("in.eml");
  test::WriteFileBytes(In, "Subject: x\r\n\r\nbody\r\n");
  test::WriteFileBytes(FDir.File("not-a-cert.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const struct {
    const char* Name;
    std::vector<std::string> Certs;
    std::string Input, Out;
  } Cases[] = {
      {"a missing certificate among good ones", {Cert("one"), FDir.File("missing.pem")}, In, FDir.File("o1")},
      {"an unreadable certificate", {FDir.File("not-a-cert.pem"), Cert("two")}, In, FDir.File("o2")},
      {"no certificate", {}, In, FDir.File("o3")},
      {"a missing input", {Cert("one")}, FDir.File("missing.eml"), FDir.File("o4")},
      {"an output folder that does not exist", {Cert("one")}, In, FDir.File("no/such/folder/o5")},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_FALSE(SMIMEEncryptFile(C.Input, C.Out, C.Certs, "X: 1\r\n"));
    EXPECT_FALSE(std::filesystem::exists(C.Out));
  }
  // A failure leaves an existing output as it was, and no temporary file.
  const std::string Out = FDir.File("kept");
  test::WriteFileBytes(Out, "old");
  EXPECT_FALSE(SMIMEEncryptFile(In, Out, {FDir.File("missing.pem")}, ""));
  EXPECT_EQ(test::ReadFileBytes(Out), "old");
  size_t Files = 0;
  for (const auto& E : std::filesystem::directory_iterator(FDir.Path())) Files += E.is_regular_file() ? 1 : 0;
  EXPECT_EQ(Files, 3u);  // in.eml, not-a-cert.pem, kept
}

}  // namespace
}  // namespace qz
