// The shell link object: links saved through IPersistFile and read back by
// Debian's lnkinfo (liblnk) and by Load, the interface rules, argument
// checks, saves that fail without leaving files behind, and loads of cut,
// foreign and damaged files.
#include "platform/win/ShellLink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "support/TestUtil.h"

namespace qz::platform {
namespace {

using namespace std::string_literals;

// Win32 error numbers in HRESULT form, with 0x8007 in the high word and the error in the low one:
// 3, 2 and 5.
constexpr HRESULT kPathNotFound = HR(0x80070003);
constexpr HRESULT kFileNotFound = HR(0x80070002);
constexpr HRESULT kAccessDenied = HR(0x80070005);

// Uses two temporary folders, one as QZ_ROOT and one for the link files, so a listing of the
// second shows just what the saves left there. Each test must also release the COM objects it
// made.
class ShellLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_ROOT", FRoot.Path().c_str(), 1);
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // Taken after COM is started, and compared before it is shut down, so both counts see the same
    // state.
    FLiveAtStart = LiveComObjects();
  }
  void TearDown() override {
    // The ComPtrs local to a test body are gone by now; what still counts is a reference that was
    // taken and not given back.
    EXPECT_EQ(LiveComObjects(), FLiveAtStart) << "a link object was not released";
    CoUninitialize();
  }

  static ComPtr<IShellLinkA> NewLink() {
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA, &out), S_OK);
    // CoCreateInstance already hands over one reference. Adopt takes that one without adding
    // another, so the pointer's single release frees the object.
    return ComPtr<IShellLinkA>::Adopt(static_cast<IShellLinkA*>(out));
  }
  // The result holds a reference of its own, so a temporary made from it lasts through the call it
  // is used in.
  static ComPtr<IPersistFile> Persist(IShellLinkA* link) { return QueryAs<IPersistFile>(link, IID_IPersistFile); }
  static std::u16string Wide(const std::string& nativePath) { return Utf8ToWide(nativePath); }

  static std::string PathOf(IShellLinkA* link) {
    // More than the 260 bytes the longest path takes with its zero, so nothing is cut here. A link
    // without a path gives an empty string, because GetPath writes the zero even when it returns
    // S_FALSE.
    char buf[300];
    link->GetPath(buf, sizeof buf, nullptr, 0);
    return buf;
  }
  static std::string ArgumentsOf(IShellLinkA* link) {
    // Room for the longest arguments SetArguments takes, 1023 characters and a zero.
    char buf[1100];
    link->GetArguments(buf, sizeof buf);
    return buf;
  }

  // A link saved by the steps the installer takes; the saved file's name.
  std::string SaveLink(const std::string& name, const std::string& target, int iconIndex, const std::string& args) {
    ComPtr<IShellLinkA> link = NewLink();
    EXPECT_EQ(link->SetPath(target.c_str()), S_OK);
    // Index 0 leaves the icon unset, so that the tests can check the part is absent from the file
    // rather than present and empty.
    if (iconIndex != 0) {
      EXPECT_EQ(link->SetIconLocation(target.c_str(), iconIndex), S_OK);
    }
    // Left unset when empty, for the same reason.
    if (!args.empty()) {
      EXPECT_EQ(link->SetArguments(args.c_str()), S_OK);
    }
    const std::string file = FDir.File(name);
    EXPECT_EQ(Persist(link.Get())->Save(Wide(file).c_str(), true), S_OK);
    return file;
  }

  // The bytes of a link with every part, saved as `file`.
  static std::string FullLinkBytes(const std::string& file) {
    // Sets each text part to a distinct value, among them a path with the code page byte FC, so
    // that the cut and damage loops run over as many kinds of data as possible.
    ComPtr<IShellLinkA> link = NewLink();
    link->SetPath("/opt/Program Files/T\xFClvo/uninstall.exe");
    link->SetArguments("/UNINSTALL");
    link->SetIconLocation("/opt/icons.dll", 4);
    link->SetDescription("Uninstall");
    link->SetWorkingDirectory("/opt");
    link->SetRelativePath("../x", 0);
    EXPECT_EQ(Persist(link.Get())->Save(Wide(file).c_str(), false), S_OK);
    return test::ReadFileBytes(file);
  }

  test::TempDir FRoot;
  test::TempDir FDir;
  int64_t FLiveAtStart = 0;
};

// The value lnkinfo prints for `label` ("Local path"), or "<absent>".
std::string LnkInfoValue(const std::string& output, const std::string& label) {
  // The tabs on both sides keep a label from matching inside a longer label or in a value.
  size_t at = output.find("\t" + label + "\t");
  if (at == std::string::npos) return "<absent>";
  // The first ": " after the label ends the padding. A line with "File size", tabs and ": 12
  // bytes" gives "12 bytes".
  at = output.find(": ", at);
  const size_t end = output.find('\n', at);
  return output.substr(at + 2, end - at - 2);
}

// Saves each link once and reads it twice: through lnkinfo, which shares no code with the class,
// and through Load on a new object. An error made alike in Save and Load would be caught by the
// first.
TEST_F(ShellLinkTest, LnkinfoAndLoadReadWhatWasSaved) {
  struct Case {
    const char* Name;
    // The bytes as SetPath takes them, while TargetUtf8 holds the same text as lnkinfo prints it:
    // byte FC against U+00FC, byte 80 against U+20AC. The literal is split after \xE9 because the
    // escape would otherwise swallow the following "c".
    std::string Target;  // code page
    std::string TargetUtf8;
    int IconIndex;
    std::string Arguments;
  } cases[] = {
      {"PathOnly", "/opt/Program Files/TulvoConnector/user_guide.pdf",
       "/opt/Program Files/TulvoConnector/user_guide.pdf", 0, ""},
      {"Uninstall", "/opt/Program Files/TulvoConnector/uninstall.exe",
       "/opt/Program Files/TulvoConnector/uninstall.exe", 0, "/UNINSTALL"},
      {"IconIndex", "/opt/Program Files/TulvoConnector/uninstall.exe",
       "/opt/Program Files/TulvoConnector/uninstall.exe", 3, "/UNINSTALL"},
      {"BlanksAndNonAscii", "/opt/Program Files/T\xFClvo Conn\xE9" "ctor \x80/user guide.pdf",
       "/opt/Program Files/T\u00FClvo Conn\u00E9ctor \u20AC/user guide.pdf", 0, "-a \xE4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = SaveLink(std::string(c.Name) + ".lnk", c.Target, c.IconIndex, c.Arguments);

    const test::CommandResult info = test::RunCommand("lnkinfo " + test::ShellQuote(file));
    ASSERT_EQ(info.ExitCode, 0) << info.Output;
    EXPECT_EQ(LnkInfoValue(info.Output, "Local path"), c.TargetUtf8) << info.Output;
    EXPECT_EQ(LnkInfoValue(info.Output, "Command line arguments"),
              c.Arguments.empty() ? "<absent>" : WideToUtf8(AnsiToWide(c.Arguments)));
    // SaveLink sets an icon just for a nonzero index, so index 0 must leave no location in the
    // file, though lnkinfo still prints the index as 0.
    EXPECT_EQ(LnkInfoValue(info.Output, "Icon location"), c.IconIndex ? c.TargetUtf8 : "<absent>");
    EXPECT_EQ(LnkInfoValue(info.Output, "Icon index"), std::to_string(c.IconIndex));
    EXPECT_EQ(LnkInfoValue(info.Output, "Description"), "<absent>");
    EXPECT_EQ(LnkInfoValue(info.Output, "Working directory"), "<absent>");

    // A new object, so whatever it returns can have come from the file alone.
    ComPtr<IShellLinkA> loaded = NewLink();
    ASSERT_EQ(Persist(loaded.Get())->Load(Wide(file).c_str(), 0), S_OK);
    EXPECT_EQ(PathOf(loaded.Get()), c.Target);
    EXPECT_EQ(ArgumentsOf(loaded.Get()), c.Arguments);
    char icon[300];
    // Begins at -1 so that an index of 0 shows the call wrote it.
    int index = -1;
    ASSERT_EQ(loaded->GetIconLocation(icon, sizeof icon, &index), S_OK);
    EXPECT_EQ(std::string(icon), c.IconIndex ? c.Target : "");
    EXPECT_EQ(index, c.IconIndex);
    int show = 0;
    ASSERT_EQ(loaded->GetShowCmd(&show), S_OK);
    // SaveLink doesn't set a show command, so this is the default after a trip through the file.
    EXPECT_EQ(show, static_cast<int>(SW_SHOWNORMAL));
  }
}

// Covers what the installer's kind of link leaves out: a target that exists, whose size and
// attributes go into the link, and the remaining setters.
TEST_F(ShellLinkTest, TargetFileDetailsAndEveryFieldRoundTrip) {
  const std::string target = FDir.File("app.exe");
  // Written before the link is made, because the size of 12 that lnkinfo reports below is taken
  // from this file.
  test::WriteFileBytes(target, "twelve bytes");
  ComPtr<IShellLinkA> link = NewLink();
  ASSERT_EQ(link->SetPath(target.c_str()), S_OK);
  ASSERT_EQ(link->SetDescription("Remove the connector"), S_OK);
  ASSERT_EQ(link->SetWorkingDirectory(FDir.Path().c_str()), S_OK);
  ASSERT_EQ(link->SetRelativePath("./app.exe", 0), S_OK);
  // The longest text that is accepted; 1024 characters are refused in
  // InterfaceRulesAndArgumentChecks.
  ASSERT_EQ(link->SetArguments(std::string(1023, 'x').c_str()), S_OK);
  ASSERT_EQ(link->SetHotkey(0x0241), S_OK);
  ASSERT_EQ(link->SetShowCmd(SW_SHOWMINNOACTIVE), S_OK);
  const std::string file = FDir.File("all.lnk");
  ASSERT_EQ(Persist(link.Get())->Save(Wide(file).c_str(), true), S_OK);

  const test::CommandResult info = test::RunCommand("lnkinfo " + test::ShellQuote(file));
  ASSERT_EQ(info.ExitCode, 0) << info.Output;
  EXPECT_EQ(LnkInfoValue(info.Output, "File size"), "12 bytes");
  EXPECT_NE(info.Output.find("FILE_ATTRIBUTE_ARCHIVE"), std::string::npos) << info.Output;
  EXPECT_EQ(LnkInfoValue(info.Output, "Description"), "Remove the connector");
  EXPECT_EQ(LnkInfoValue(info.Output, "Working directory"), FDir.Path());
  EXPECT_EQ(LnkInfoValue(info.Output, "Relative path"), "./app.exe");

  ComPtr<IShellLinkA> loaded = NewLink();
  ASSERT_EQ(Persist(loaded.Get())->Load(Wide(file).c_str(), 0), S_OK);
  char buf[1100];
  ASSERT_EQ(loaded->GetDescription(buf, sizeof buf), S_OK);
  EXPECT_EQ(std::string(buf), "Remove the connector");
  ASSERT_EQ(loaded->GetWorkingDirectory(buf, sizeof buf), S_OK);
  EXPECT_EQ(std::string(buf), FDir.Path());
  EXPECT_EQ(ArgumentsOf(loaded.Get()), std::string(1023, 'x'));
  WORD hotkey = 0;
  int show = 0;
  ASSERT_EQ(loaded->GetHotkey(&hotkey), S_OK);
  ASSERT_EQ(loaded->GetShowCmd(&show), S_OK);
  EXPECT_EQ(hotkey, 0x0241);
  EXPECT_EQ(show, static_cast<int>(SW_SHOWMINNOACTIVE));
  // Saving the loaded object again gives the same bytes.
  const std::string again = FDir.File("again.lnk");
  // Equal bytes mean that Load lost nothing Save writes. The remember flag differs between the two
  // saves and must not show in the file.
  ASSERT_EQ(Persist(loaded.Get())->Save(Wide(again).c_str(), false), S_OK);
  EXPECT_EQ(test::ReadFileBytes(again), test::ReadFileBytes(file));
}

// Walks one object from its fresh state through limits and bad arguments. The order matters, since
// later checks rely on the path set before them.
TEST_F(ShellLinkTest, InterfaceRulesAndArgumentChecks) {
  ComPtr<IShellLinkA> link = NewLink();
  ComPtr<IPersistFile> persist = Persist(link.Get());
  ASSERT_TRUE(persist);
  // One identity whichever interface is asked.
  void* fromLink = nullptr;
  void* fromPersist = nullptr;
  ASSERT_EQ(link->QueryInterface(IID_IUnknown, &fromLink), S_OK);
  ASSERT_EQ(persist->QueryInterface(IID_IUnknown, &fromPersist), S_OK);
  EXPECT_EQ(fromLink, fromPersist);
  // Each successful QueryInterface added a reference to a raw pointer; without these two releases
  // TearDown would find the object alive.
  static_cast<IUnknown*>(fromLink)->Release();
  static_cast<IUnknown*>(fromPersist)->Release();
  EXPECT_EQ(QueryAs<IShellLinkA>(persist.Get(), IID_IShellLinkA).Get(), link.Get());

  // Starts as a non-null dummy to show that a refused query clears the output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(link->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(link->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  CLSID clsid;
  ASSERT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_EQ(GUIDToString(clsid), "{00021401-0000-0000-C000-000000000046}");
  EXPECT_EQ(GUIDToString(IID_IShellLinkA), "{000214EE-0000-0000-C000-000000000046}");
  EXPECT_EQ(GUIDToString(IID_IPersistFile), "{0000010B-0000-0000-C000-000000000046}");

  // A fresh object: no path, clean, no current file.
  char buf[8];
  // S_FALSE counts as success for SUCCEEDED, so an empty path can be told from a set one just by
  // comparing the exact code.
  EXPECT_EQ(link->GetPath(buf, sizeof buf, nullptr, 0), S_FALSE);
  EXPECT_EQ(std::string(buf), "");
  EXPECT_EQ(persist->IsDirty(), S_FALSE);
  std::u16string cur = u"x";
  EXPECT_EQ(persist->GetCurFile(cur), S_FALSE);
  EXPECT_EQ(cur, u"");
  // Null means the current file, and a fresh object has none to fall back on.
  // RememberFlagAndFailedSaves shows the case where it works.
  EXPECT_EQ(persist->Save(nullptr, true), E_INVALIDARG);

  // Lengths: 259 characters fit a path, 260 do not and keep the old value.
  ASSERT_EQ(link->SetPath("/a/b"), S_OK);
  EXPECT_EQ(persist->IsDirty(), S_OK);
  // The slash and 258 letters make 259 characters, which with the zero fill a 260-byte buffer; one
  // letter more is refused on the next line.
  EXPECT_EQ(link->SetPath(("/" + std::string(258, 'p')).c_str()), S_OK);
  EXPECT_EQ(link->SetPath(("/" + std::string(259, 'p')).c_str()), E_INVALIDARG);
  EXPECT_EQ(PathOf(link.Get()), "/" + std::string(258, 'p'));
  EXPECT_EQ(link->SetIconLocation(std::string(260, 'i').c_str(), 1), E_INVALIDARG);
  EXPECT_EQ(link->SetArguments(std::string(1024, 'a').c_str()), E_INVALIDARG);
  ASSERT_EQ(link->SetPath("/a/bcdefghij"), S_OK);
  // Short buffers get what fits and a terminating zero; bad buffers are refused.
  EXPECT_EQ(link->GetPath(buf, 5, nullptr, 0), S_OK);
  EXPECT_EQ(std::string(buf), "/a/b");
  EXPECT_EQ(link->GetPath(nullptr, 5, nullptr, 0), E_POINTER);
  EXPECT_EQ(link->GetPath(buf, 0, nullptr, 0), E_INVALIDARG);
  int index = 0;
  EXPECT_EQ(link->GetIconLocation(buf, sizeof buf, nullptr), E_POINTER);
  EXPECT_EQ(link->GetIconLocation(nullptr, 8, &index), E_POINTER);
  EXPECT_EQ(link->GetShowCmd(nullptr), E_POINTER);
  EXPECT_EQ(persist->GetClassID(nullptr), E_POINTER);
  void* pidl = reinterpret_cast<void*>(1);
  EXPECT_EQ(link->GetIDList(&pidl), E_NOTIMPL);
  EXPECT_EQ(pidl, nullptr);
  // Succeeds although the test never creates the target, so the result says nothing about whether
  // the file exists.
  EXPECT_EQ(link->Resolve(nullptr, 0), S_OK);
}

// Shows that a registration under the same class id is looked at before the built-in class, and
// that revoking it brings the built-in one back.
TEST_F(ShellLinkTest, ClassIsBuiltInUntilARegistrationHidesIt) {
  CoRegisterClass(CLSID_ShellLink, "", nullptr);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA, &out),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  // Has to happen before the test ends, or a registration that lasts as long as the process would
  // keep the other tests from making links.
  CoRevokeClass(CLSID_ShellLink);
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile, &out), S_OK);
  static_cast<IPersistFile*>(out)->Release();
  // The class is found but lacks the interface, hence a different error than above. An object made
  // for the attempt must be gone again, or the live count in TearDown is off.
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, &out), E_NOINTERFACE);
}

// Follows the current file and the dirty state through saves that work and saves that fail; a
// failed save must change neither the object's file name nor anything on disk.
TEST_F(ShellLinkTest, RememberFlagAndFailedSaves) {
  ComPtr<IShellLinkA> link = NewLink();
  ComPtr<IPersistFile> persist = Persist(link.Get());
  ASSERT_EQ(link->SetPath("/opt/app/uninstall.exe"), S_OK);
  std::u16string cur;

  // Without remember the object keeps no file and stays dirty.
  const std::string copy = FDir.File("copy.lnk");
  ASSERT_EQ(persist->Save(Wide(copy).c_str(), false), S_OK);
  EXPECT_EQ(persist->GetCurFile(cur), S_FALSE);
  EXPECT_EQ(persist->IsDirty(), S_OK);

  const std::string first = FDir.File("first.lnk");
  // With remember set, the same call makes the file current and the object clean.
  ASSERT_EQ(persist->Save(Wide(first).c_str(), true), S_OK);
  EXPECT_EQ(persist->GetCurFile(cur), S_OK);
  EXPECT_EQ(cur, Wide(first));
  EXPECT_EQ(persist->IsDirty(), S_FALSE);

  // Save(null) writes the current file again.
  ASSERT_EQ(link->SetArguments("/UNINSTALL"), S_OK);
  ASSERT_EQ(persist->Save(nullptr, false), S_OK);
  ComPtr<IShellLinkA> reread = NewLink();
  ASSERT_EQ(Persist(reread.Get())->Load(Wide(first).c_str(), 0), S_OK);
  EXPECT_EQ(ArgumentsOf(reread.Get()), "/UNINSTALL");

  // A folder that does not exist: the path error, no file, the current file unchanged.
  const std::string missing = FDir.File("no such folder/x.lnk");
  // Remember is set here, which would replace the current file if the name were taken over before
  // the write succeeded.
  EXPECT_EQ(persist->Save(Wide(missing).c_str(), true), kPathNotFound);
  EXPECT_EQ(GetFileAttributesA(missing), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(persist->GetCurFile(cur), S_OK);
  EXPECT_EQ(cur, Wide(first));

  // A read-only link is not replaced and keeps its bytes; no temporary file stays.
  const std::string before = test::ReadFileBytes(copy);
  // The folder itself stays writable, so renaming a new file over this one would still work; the
  // refusal has to come from looking at the link's own mode.
  ASSERT_EQ(chmod(copy.c_str(), 0444), 0);
  EXPECT_EQ(persist->Save(Wide(copy).c_str(), true), kAccessDenied);
  EXPECT_EQ(test::ReadFileBytes(copy), before);
  // The -A option lists names starting with a dot too, so a leftover temporary file shows up
  // whatever it is called.
  const test::CommandResult listing = test::RunCommand("ls -A " + test::ShellQuote(FDir.Path()));
  EXPECT_EQ(listing.Output, "copy.lnk\nfirst.lnk\n");
}

// Feeds one object a long row of bad files. It is not made anew between loads, so a failed load
// that had changed it halfway would show in the checks afterwards.
TEST_F(ShellLinkTest, LoadRejectsForeignCutAndDamagedFilesAndKeepsItsValues) {
  const std::string good = FullLinkBytes(FDir.File("good.lnk"));
  // The header takes 0x4C bytes, and the damage below needs data behind it.
  ASSERT_GT(good.size(), 0x4Cu);
  ComPtr<IShellLinkA> link = NewLink();
  ComPtr<IPersistFile> persist = Persist(link.Get());
  ASSERT_EQ(link->SetPath("/kept"), S_OK);
  const std::string probe = FDir.File("probe.lnk");
  // Rewrites the same file each time, so the path never varies and the result depends on the bytes
  // alone.
  const auto load = [&](const std::string& bytes) {
    test::WriteFileBytes(probe, bytes);
    return persist->Load(Wide(probe).c_str(), 0);
  };

  EXPECT_EQ(persist->Load(Wide(FDir.File("absent.lnk")).c_str(), 0), kFileNotFound);
  EXPECT_EQ(persist->Load(nullptr, 0), E_POINTER);
  std::string wrongSize = good;
  // The file starts with its header size, 0x4C in the lowest byte; 0x4D is off by one.
  wrongSize[0] = 0x4D;
  std::string wrongClass = good;
  // The class id follows the four size bytes, so flipping one bit at offset 4 is enough to make it
  // another class.
  wrongClass[4] ^= 1;
  // Replaces the four zero bytes that end the list of extra blocks with a block size of 16 that
  // has nothing behind it. The s suffix keeps the zeros, where a plain literal would stop at the
  // first one.
  std::string noTerminal = good.substr(0, good.size() - 4) + "\x10\0\0\0"s;
  std::string badInfoOffset = good;
  // The info block follows the header directly, as these links carry no item list. Byte 17 is the
  // second byte of the little-endian offset at 16, so the offset becomes at least 0x7F00, or
  // 32512.
  badInfoOffset[0x4C + 17] = '\x7F';  // LocalBasePathOffset past the block
  struct {
    const char* Name;
    std::string Bytes;
  } foreign[] = {
      {"Empty", ""},
      {"Text", "[InternetShortcut]\r\nURL=http://example.com/\r\n"},
      {"WrongHeaderSize", wrongSize},
      {"WrongClass", wrongClass},
      {"ExtraBlockPastTheEnd", noTerminal},
      {"LocalPathOffsetOutside", badInfoOffset},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.Name);
    EXPECT_EQ(load(f.Bytes), E_FAIL);
  }
  // Every cut of a good file fails.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    // The last round lacks just one byte, part of the closing zeros, so Load has to insist on a
    // complete end mark and not stop at the last part it needs.
    ASSERT_EQ(load(good.substr(0, n)), E_FAIL);
  }
  // Checked once after all the failures, since a single load that let a value through would have
  // replaced "/kept".
  EXPECT_EQ(PathOf(link.Get()), "/kept");
  std::u16string cur;
  EXPECT_EQ(persist->GetCurFile(cur), S_FALSE);

  // Any single damaged byte loads or fails, never reads outside the file.
  for (size_t i = 0; i < good.size(); ++i) {
    for (char v : {'\0', '\x01', '\x7F', '\xFF'}) {
      std::string bad = good;
      bad[i] = v;
      const HRESULT hr = load(bad);
      // Either result is fine: a changed letter in a text still makes a valid file, and some of
      // the four values equal the byte already there.
      ASSERT_TRUE(hr == S_OK || hr == E_FAIL) << i;
    }
  }
  // Loads that worked in the loop may have left damaged values in the object, so an intact file
  // has to replace them and become the current one.
  ASSERT_EQ(load(good), S_OK);
  EXPECT_EQ(PathOf(link.Get()), "/opt/Program Files/T\xFClvo/uninstall.exe");
  EXPECT_EQ(persist->GetCurFile(cur), S_OK);
  EXPECT_EQ(cur, Wide(probe));
}

}  // namespace
}  // namespace qz::platform
