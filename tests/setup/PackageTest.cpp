// The installation package as the build leaves it: the installer's folder
// holds setup.exe and its program-folder files, and setup.dat is a ZIP
// archive of exactly the seven files the installer copies from it, with the
// add-in library and the safe-item library byte for byte, readable both by
// Python's zipfile and by the installer's own unpacking.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ArchiveUnit.h"
#include "support/TestUtil.h"
#include "sync/SettingsUnit.h"
#include "QZTestPaths.h"

namespace qz {
namespace {

const std::string kPackage = QZ_PACKAGE_DIR;

TEST(PackageTest, FolderHoldsInstallerAndProgramFolderFiles) {
  for (const char* name : {"setup.exe", "setup.dat", "license.txt", "releasenotes.txt", "user_guide.pdf"}) {
    SCOPED_TRACE(name);
    const std::string path = kPackage + "/" + name;
    // Fatal, because file_size throws for a file that does not exist.
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_GT(std::filesystem::file_size(path), 0u);
  }
  EXPECT_TRUE((std::filesystem::status(kPackage + "/setup.exe").permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  // The installer copies such files into the installation when they lie beside setup.exe, so one
  // left in the package would reach the installed folder.
  for (const char* optional : {"setup.lng", "gw.lng", "gwo.cfg"})
    EXPECT_FALSE(std::filesystem::exists(kPackage + "/" + optional)) << optional << " is not shipped";
  const std::string pdf = test::ReadFileBytes(kPackage + "/user_guide.pdf");
  EXPECT_EQ(pdf.substr(0, 5), "%PDF-");
  EXPECT_NE(pdf.find("%%EOF"), std::string::npos);
}

TEST(PackageTest, SetupDatHoldsExactlyTheSevenFilesReadByPython) {
  // testzip returns None when the entries' checksums hold. For the icon, the first 6 bytes are the
  // header and the single 16-byte directory entry ends at byte 22, with size and offset in its
  // last 8 bytes. Their sum must equal the file length, so the image ends exactly where the file
  // does.
  const std::string script =
      "import sys, zipfile, hashlib, struct\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(' '.join(sorted(z.namelist())))\n"
      "def same(member, path):\n"
      "    return hashlib.sha256(z.read(member)).digest() == hashlib.sha256(open(path, 'rb').read()).digest()\n"
      "print('qzoutlook.dll', same('qzoutlook.dll', sys.argv[2]))\n"
      "print('redemption.dll', same('redemption.dll', sys.argv[3]))\n"
      "ico = z.read('gwconnector.ico')\n"
      "reserved, kind, count = struct.unpack('<HHH', ico[:6])\n"
      "size, offset = struct.unpack('<II', ico[14:22])\n"
      "print('icon', reserved, kind, count, offset + size == len(ico))\n";
  // The script sees the archive as argv[1], the add-in library as argv[2] and the safe-item
  // library as argv[3].
  const test::CommandResult r =
      test::RunCommand(std::string(test::Python3()) + " -c " + test::ShellQuote(script) + " " +
                       test::ShellQuote(kPackage + "/setup.dat") + " " + test::ShellQuote(QZ_ADDIN_LIBRARY) + " " +
                       test::ShellQuote(QZ_REDEMPTION_LIBRARY));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output,
            "gw.chm gwconnector.ico libeay32.dll libssl32.dll qzoutlook.dll qzoutlook.reg redemption.dll\n"
            "qzoutlook.dll True\n"
            "redemption.dll True\n"
            "icon 0 1 1 True\n");
}

TEST(PackageTest, SetupDatUnpacksWithTheInstallersReader) {
  test::TempDir dir;
  // Starts at a value other than 0, so the check below proves that the call stored its result.
  int32_t error = -1;
  ASSERT_TRUE(ExtractArchive(kPackage + "/setup.dat", dir.Path() + "/", error, true, "", "", "", true));
  EXPECT_EQ(error, 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gw.chm", "gwconnector.ico", "libeay32.dll", "libssl32.dll",
                                             "qzoutlook.dll", "qzoutlook.reg", "redemption.dll"}));
  EXPECT_EQ(test::ReadFileBytes(dir.File("redemption.dll")), test::ReadFileBytes(QZ_REDEMPTION_LIBRARY));

  // The registry text names the key and values the add-in itself registers.
  const std::string reg = test::ReadFileBytes(dir.File("qzoutlook.reg"));
  EXPECT_EQ(reg.substr(0, 10), "REGEDIT4\r\n");
  // The line breaks on both sides make the search match a whole line, not a longer key that merely
  // contains this one. The values below are searched for in the same way.
  EXPECT_NE(reg.find("\r\n[HKEY_CURRENT_USER\\" + std::string(OutlookAddinKey) + "]\r\n"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\r\n\"FriendlyName\"=\"" + PluginTitle() + "\"\r\n"), std::string::npos) << reg;
  EXPECT_NE(reg.find("\r\n\"LoadBehavior\"=dword:00000003\r\n"), std::string::npos) << reg;
}

}  // namespace
}  // namespace qz
