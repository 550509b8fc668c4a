// The console's header/footer file edited over the remote connection,
// against the control-service peer: a fetch that fails opens and sends
// nothing; a file the server lacks opens empty; the kept lines go back with
// the new names; then the services get their five reload messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "DialogTestSupport.h"
#include "base/Cipher.h"
#include "base/ServerRuntimeUnit.h"
#include "base/SocketsUnit.h"
#include "server/console/ConfigMain.h"
#include "server/console/RemoteCommandUnit.h"
#include "platform/forms/MessageBoxes.h"
#include "server/rules/editor/ActionDialogsUnit.h"
#include "support/ControlServicePeer.h"

namespace qz {
namespace {

using namespace platform;

class HeaderFooterRemote : public test::DialogTest {
 protected:
  HeaderFooterRemote()
      : peer(server.Path(), "console secret", false),
        socketSaved(RemoteSocket),
        cipherSaved(RemoteCipher),
        configSaved(ConfigPath),
        boxScope(&boxes) {}
  void SetUp() override {
    DialogTest::SetUp();
    cipher.InitKey("console secret");
    ASSERT_EQ(socket.Connect("127.0.0.1", "127.0.0.1", peer.Port()), 0);
    RemoteSocket = &socket;
    RemoteCipher = &cipher;
    RemoteCompression = false;
    RemoteError = false;
    ConfigPath = "/srv/tulvo/config/";
    InitConfigMain();
    std::filesystem::create_directories(server.Path() + "/1");
  }
  void TearDown() override {
    DialogTest::TearDown();
    RemoteError = false;
  }
  // The commands of the requests the peer got, in order.
  std::vector<int> Commands() {
    std::vector<int> commands;
    for (const std::string& r : peer.Requests()) {
      const size_t at = r.find("\"command\": ");
      commands.push_back(at == std::string::npos ? -1 : std::stoi(r.substr(at + 11)));
    }
    return commands;
  }

  test::TempRoot root;
  test::TempDir server;
  test::ControlServicePeer peer;
  TCipher_Blowfish cipher;
  TCustomWinSocket socket;
  test::RestoreOnExit<TCustomWinSocket*> socketSaved;
  test::RestoreOnExit<TCipher*> cipherSaved;
  test::RestoreOnExit<TShortString> configSaved;
  TScriptedBoxDriver boxes;
  TMessageBoxDriverScope boxScope;
  THeaderFooterForm form{nullptr};
};

TEST_F(HeaderFooterRemote, MissingFileOpensEmptyAndKeptLinesGoBack) {
  const std::string onServer = server.Path() + "/1/headerfooter.dat";
  driver.QueueOk("HeaderFooterForm", {{"HeaderEdit", u"top.txt"}});
  ASSERT_TRUE(form.EditFile("/srv/tulvo/config/headerfooter.dat"));
  EXPECT_EQ(u"", ShownText("HeaderEdit"));
  EXPECT_EQ("top.txt;\r\n;\r\n\r\n\r\n10\r\n", test::ReadFileBytes(onServer));
  // Get, put, then message 1280 to the five services.
  EXPECT_EQ((std::vector<int>{4117, 4118, 4131, 4131, 4131, 4131, 4131}), Commands());

  test::WriteFileBytes(onServer, "h.txt;h.html\r\nf.txt\r\nthird\r\nfourth\r\n5\r\n");
  driver.QueueOk("HeaderFooterForm", {{"FooterHTMLEdit", u"f.html"}});
  ASSERT_TRUE(form.EditFile("/srv/tulvo/config/headerfooter.dat"));
  EXPECT_EQ(u"h.html", ShownText("HeaderHTMLEdit"));
  EXPECT_EQ("h.txt;h.html\r\nf.txt;f.html\r\nthird\r\nfourth\r\n5\r\n", test::ReadFileBytes(onServer));
  // No local copy is left behind.
  EXPECT_FALSE(std::filesystem::exists("/srv/tulvo/config/headerfooter.dat"));
}

TEST_F(HeaderFooterRemote, AFailedFetchOpensAndSendsNothing) {
  peer.Fault("hangup");
  EXPECT_FALSE(form.EditFile("/srv/tulvo/config/headerfooter.dat"));
  EXPECT_TRUE(driver.Shows().empty());
  EXPECT_EQ((std::vector<int>{4117}), Commands());
  EXPECT_FALSE(std::filesystem::exists(server.Path() + "/1/headerfooter.dat"));
}

}  // namespace
}  // namespace qz
