// A server folder with a rules folder of its own: the tests of the message
// side write a local.cf, load it, write message files and check them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/MimeMessageUnit.h"
#include "server/antispam/SpamAssassinProcessUnit.h"
#include "server/antispam/SpamAssassinUnit.h"
#include "support/TestUtil.h"
#include "testsupport/ServerFixture.h"

namespace qz::test {

class SpamAssassinProcessFixture : public ::testing::Test {
 public:
  // Loads Rules as the folder's local.cf (plus custom/ files given), with the
  // front end's settings: score cap 1000, host name "mx.test".
  void LoadRules(const std::string& Rules) {
    WriteFileBytes(RulesDir() + "local.cf", Rules);
    LoadSpamAssassinRules(RulesDir(), false, false);
    SpamAssassinSettings().MaxScore = 1000;
    SpamAssassinSettings().HostName = "mx.test";
  }
  std::string RulesDir() const { return FServer.Root() + "/sa/"; }
  // A message file in temp/; LF line ends become CR LF.
  std::string Message(const std::string& Text, const std::string& Name = "msg.eml") {
    return FServer.TempFile(Name, CRLF(Text));
  }
  static std::string CRLF(const std::string& Text) {
    std::string Out;
    for (size_t I = 0; I < Text.size(); ++I) {
      if (Text[I] == '\n' && (I == 0 || Text[I - 1] != '\r')) Out += '\r';
      Out += Text[I];
    }
    return Out;
  }
  // The names of the scored hits of Text under Rules (read back from the
  // "X-Spam-Tests" field the check adds).
  std::string HitsOf(const std::string& Rules, const std::string& Text, const TSAProcessParams& Params = {}) {
    LoadRules(Rules + "\nadd_header all Tests _TESTS(,)_\n");
    std::string File = Message(Text);
    CheckSpamAssassin(File, Params, true);
    return GetFileHeader(File, "X-Spam-Tests:");
  }

  // The same for a helper outside the test body.
  void LoadRulesFor(const std::string& Rules) { LoadRules(Rules); }
  std::string MessageFor(const std::string& Text, const std::string& Name) { return Message(Text, Name); }

 protected:
  void SetUp() override {
    std::filesystem::create_directories(FServer.Root() + "/sa");
  }

  TServerFixture FServer;
};

}  // namespace qz::test
