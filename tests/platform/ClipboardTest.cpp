// The clipboard stand-in and the class library's clipboard object: who may
// open it, who owns what is on it (nothing leaks, nothing is freed twice),
// when it empties, and the pictures it carries (transparent drawing, copies
// that do not share pixels).
#include "platform/win/Clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/forms/ClipboardObject.h"
#include "platform/forms/Forms.h"
#include "platform/win/Bitmaps.h"

namespace qz::platform {
namespace {

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the counts: data left from earlier would be counted in the baseline,
    // freed later, and make TearDown's comparison fail.
    ResetClipboard();
    Globals = LiveGlobalCount();
    Bitmaps = LiveBitmapCount();
    Metafiles = LiveMetaFileCount();
  }
  void TearDown() override {
    // Data still on the clipboard counts as live, so it must go before the counts are compared.
    ResetClipboard();
    EXPECT_EQ(LiveGlobalCount(), Globals);
    EXPECT_EQ(LiveBitmapCount(), Bitmaps);
    EXPECT_EQ(LiveMetaFileCount(), Metafiles);
  }

  // Allocates size() + 1 bytes so that the closing zero goes along: "first" takes 6. The caller
  // owns the block until SetClipboardData accepts it; after a refusal the caller still has to free
  // it.
  static HGLOBAL TextBlock(const std::string& text) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, text.size() + 1);
    std::memcpy(GlobalLock(block), text.c_str(), text.size() + 1);
    GlobalUnlock(block);
    return block;
  }

  size_t Globals = 0, Bitmaps = 0, Metafiles = 0;
};

TEST_F(ClipboardTest, RegisteredFormatsAreNumberedFromC000ByNameWithoutCase) {
  UINT rtf = RegisterClipboardFormat("Rich Text Format");
  EXPECT_GE(rtf, 0xC000u);
  // The lookup ignores case and hands back the number already given, while the reported name keeps
  // the spelling first registered.
  EXPECT_EQ(RegisterClipboardFormat("RICH TEXT FORMAT"), rtf);
  UINT other = RegisterClipboardFormat("ClipboardTest private");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, rtf);
  EXPECT_EQ(GetClipboardFormatName(rtf), "Rich Text Format");
  // A predefined format has no registered name, which shows as an empty string.
  EXPECT_EQ(GetClipboardFormatName(CF_TEXT), "");
  SetLastError(0);
  EXPECT_EQ(RegisterClipboardFormat(""), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ClipboardTest, OnlyTheThreadThatOpenedItMayUseIt) {
  HGLOBAL block = TextBlock("x");
  SetLastError(0);
  // The refusal leaves the block with the caller, so the same block can be set further down once
  // the clipboard is open.
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_FALSE(CloseClipboard());

  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));  // the holder may open again
  bool opened = true, closed = true;
  DWORD error = 0;
  std::thread other([&] {
    opened = OpenClipboard(nullptr);
    // Read inside the thread because the last error belongs to the thread that made the failing
    // call.
    error = GetLastError();
    closed = CloseClipboard();
  });
  other.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(closed);
  EXPECT_EQ(SetClipboardData(CF_TEXT, block), block);
  // One close ends the hold although the clipboard was opened twice: openings by the holder are
  // not counted, and the read below already fails as not open.
  EXPECT_TRUE(CloseClipboard());

  // Formats are visible without opening; their data is not.
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
  SetLastError(0);
  EXPECT_EQ(GetClipboardData(CF_TEXT), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);
}

TEST_F(ClipboardTest, TheClipboardOwnsItsDataAndFreesItOnce) {
  UINT rtf = RegisterClipboardFormat("Rich Text Format");
  ASSERT_TRUE(OpenClipboard(nullptr));
  HGLOBAL first = TextBlock("first");
  HGLOBAL second = TextBlock("second");
  ASSERT_EQ(SetClipboardData(CF_TEXT, first), first);
  HGLOBAL rich = TextBlock("{\\rtf1 x}");
  ASSERT_EQ(SetClipboardData(rtf, rich), rich);
  EXPECT_EQ(GetClipboardData(rtf), rich);
  // The same format again replaces (and frees) the old data only.
  ASSERT_EQ(SetClipboardData(CF_TEXT, second), second);
  // A size of 0 tells that the handle no longer names a block, so the replaced text was freed at
  // once and not when the clipboard is emptied.
  EXPECT_EQ(GlobalSize(first), 0u);
  EXPECT_EQ(GetClipboardData(CF_TEXT), second);
  // The replaced text keeps its place ahead of the later format.
  EXPECT_EQ(ClipboardFormats(), (std::vector<UINT>{CF_TEXT, rtf}));

  HBITMAP bitmap = CreateFilledBitmap(4, 4, RGB(1, 2, 3));
  ASSERT_EQ(SetClipboardData(CF_BITMAP, bitmap), bitmap);
  METAFILEPICT picture;
  picture.xExt = 30;
  picture.yExt = 20;
  picture.hMF = SetMetaFileBitsEx("recorded");
  // The block holds a structure that in turn names a metafile. Once the clipboard accepts the
  // block it owns both, and emptying must free both.
  HGLOBAL pict = NewMetaFilePictBlock(picture);
  ASSERT_EQ(SetClipboardData(CF_METAFILEPICT, pict), pict);
  METAFILEPICT read;
  ASSERT_TRUE(ReadMetaFilePictBlock(pict, read));
  EXPECT_EQ(read.hMF, picture.hMF);
  EXPECT_EQ(read.xExt, 30);
  EXPECT_EQ(CountClipboardFormats(), 4);

  // Data of the wrong kind is refused and stays the caller's.
  HGLOBAL notABitmap = TextBlock("y");
  SetLastError(0);
  EXPECT_EQ(SetClipboardData(CF_BITMAP, notABitmap), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // GlobalFree returns 0 on success, which proves the refused block was still alive and the
  // caller's.
  EXPECT_EQ(GlobalFree(notABitmap), 0);
  EXPECT_EQ(SetClipboardData(CF_TEXT, first), 0);  // already freed

  DWORD before = GetClipboardSequenceNumber();
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_GT(GetClipboardSequenceNumber(), before);
  EXPECT_EQ(CountClipboardFormats(), 0);
  // Compared while the clipboard is still open, so it is EmptyClipboard that freed the bitmap, the
  // metafile and the blocks, not the close or TearDown.
  EXPECT_EQ(LiveBitmapCount(), Bitmaps);
  EXPECT_EQ(LiveMetaFileCount(), Metafiles);
  EXPECT_EQ(LiveGlobalCount(), Globals);
  EXPECT_TRUE(CloseClipboard());
}

TEST_F(ClipboardTest, GlobalMemoryLocksAndFrees) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 5);
  ASSERT_NE(block, 0);
  EXPECT_EQ(GlobalSize(block), 5u);
  char* at = static_cast<char*>(GlobalLock(block));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::string(at, 5), std::string(5, '\0'));
  // The second lock gives the same address and raises the lock count to 2. The first unlock brings
  // it to 1 and returns true, the second to 0 and returns false.
  EXPECT_EQ(GlobalLock(block), at);
  EXPECT_TRUE(GlobalUnlock(block));
  // False from GlobalUnlock may mean failure or no locks left, and the last error tells them
  // apart. Starting from an error shows that the call itself sets ERROR_SUCCESS.
  SetLastError(ERROR_GEN_FAILURE);
  EXPECT_FALSE(GlobalUnlock(block));  // the last lock gone
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(GlobalFree(block), 0);
  // A failed GlobalFree returns the handle it was given, the reverse of the 0 for success.
  EXPECT_EQ(GlobalFree(block), block);
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, size_t(1) << 40), 0);
}

// Within one opening only the first text or picture set through the object
// empties the clipboard; data handed over directly never does.
TEST_F(ClipboardTest, TheObjectEmptiesOncePerOpening) {
  TClipboard& clipboard = Clipboard();
  UINT rtf = RegisterClipboardFormat("Rich Text Format");
  TBitmap picture;
  picture.SetSize(2, 2);

  clipboard.SetAsText("old text");
  clipboard.Open();
  ASSERT_NE(SetClipboardData(rtf, TextBlock("rich")), 0);  // empties nothing
  EXPECT_EQ(ClipboardFormats(), (std::vector<UINT>{CF_TEXT, rtf}));
  // Drops the old text and also the rich text set directly within the same opening.
  clipboard.Assign(picture);  // the first set: empties
  clipboard.SetAsText("new text");
  // Assign and SetAsText inside an Open leave the count at 1, so the outer Close is the one that
  // ends the opening.
  EXPECT_EQ(clipboard.OpenCount(), 1);
  clipboard.Close();
  EXPECT_EQ(clipboard.OpenCount(), 0);
  EXPECT_EQ(ClipboardFormats(), (std::vector<UINT>{CF_BITMAP, CF_TEXT}));
  EXPECT_EQ(clipboard.AsText(), "new text");

  // Outside an Open each call is an opening of its own.
  clipboard.Assign(picture);
  EXPECT_EQ(ClipboardFormats(), (std::vector<UINT>{CF_BITMAP}));
  // The explicit length of 8 keeps the inner zero in the string. Text is read back up to the first
  // zero, so "cut" remains.
  clipboard.SetAsText(std::string("cut\0here", 8));
  EXPECT_EQ(ClipboardFormats(), (std::vector<UINT>{CF_TEXT}));
  EXPECT_EQ(clipboard.AsText(), "cut");

  clipboard.Clear();
  EXPECT_EQ(CountClipboardFormats(), 0);
  EXPECT_EQ(clipboard.AsText(), "");
  EXPECT_EQ(clipboard.GetAsHandle(CF_TEXT), 0);
}

TEST_F(ClipboardTest, TheObjectCannotOpenAHeldClipboard) {
  bool opened = false;
  // The thread ends without closing, and its hold outlasts it. TearDown's reset has to release it
  // for the tests that follow.
  std::thread holder([&] { opened = OpenClipboard(nullptr); });
  holder.join();
  ASSERT_TRUE(opened);  // held by a thread that has ended
  TClipboard& clipboard = Clipboard();
  EXPECT_THROW(clipboard.SetAsText("x"), EClipboardException);
  // A failed opening must not be counted, or a later Close would not match an Open.
  EXPECT_EQ(clipboard.OpenCount(), 0);
  TBitmap bitmap;
  EXPECT_THROW(bitmap.Assign(clipboard), EClipboardException);
  EXPECT_EQ(clipboard.OpenCount(), 0);
}

TEST_F(ClipboardTest, PicturesComeOffTheClipboardAsCopies) {
  TClipboard& clipboard = Clipboard();
  TBitmap bitmap;
  TMetafile metafile;
  EXPECT_THROW(bitmap.Assign(clipboard), EInvalidGraphic);
  EXPECT_THROW(metafile.Assign(clipboard), EInvalidGraphic);
  EXPECT_EQ(clipboard.OpenCount(), 0);
  EXPECT_THROW(clipboard.Assign(bitmap), EInvalidGraphic);  // empty

  TBitmap source;
  source.SetSize(3, 2);
  source.Fill(RGB(9, 8, 7));
  TMetafile drawing;
  drawing.SetBits("drawing", 40, 30);
  // The common opening lets both pictures stay; as two openings, the second Assign would empty the
  // first picture off the clipboard.
  clipboard.Open();
  clipboard.Assign(source);
  clipboard.Assign(drawing);
  clipboard.Close();

  bitmap.Assign(clipboard);
  metafile.Assign(clipboard);
  EXPECT_NE(bitmap.Handle(), source.Handle());
  EXPECT_EQ(bitmap.Width(), 3);
  EXPECT_EQ(bitmap.Height(), 2);
  EXPECT_EQ(bitmap.Pixel(2, 1), RGB(9, 8, 7));
  EXPECT_EQ(metafile.Bits(), "drawing");
  EXPECT_EQ(metafile.Width(), 40);
  EXPECT_EQ(metafile.Height(), 30);
  // The copy is the taker's: changing or freeing it leaves the clipboard's.
  bitmap.Fill(RGB(0, 0, 0));
  clipboard.Open();
  // The handle still belongs to the clipboard, so it is read here and not deleted. It stays valid
  // after the close, until the data is replaced or emptied.
  HBITMAP held = HBITMAP(GetClipboardData(CF_BITMAP));
  clipboard.Close();
  EXPECT_EQ(GetBitmapPixel(held, 2, 1), RGB(9, 8, 7));
  drawing.SetBits("", 0, 0);
  EXPECT_TRUE(drawing.Empty());
}

TEST_F(ClipboardTest, TransparentDrawingLeavesOutTheBackground) {
  ClearModuleBitmaps("ClipboardTest");
  RegisterToolbarPictures("ClipboardTest");
  for (const char* name : {"SYNCHRONIZE", "DIALVIA"}) {
    SCOPED_TRACE(name);
    TBitmap face;
    face.SetSize(16, 16);
    face.Fill(GetSysColor(COLOR_BTNFACE));
    TBitmap picture;
    picture.LoadFromResourceName("ClipboardTest", name);
    ASSERT_EQ(picture.Width(), 16);
    COLORREF background = picture.TransparentColor();  // tmAuto: bottom left
    EXPECT_EQ(background, picture.Pixel(0, 15));
    // The top corners must be background too, since the opaque and fixed-colour checks below look
    // at pixel (0, 0).
    EXPECT_EQ(background, picture.Pixel(0, 0));
    EXPECT_EQ(background, picture.Pixel(15, 0));

    TBitmap opaque;
    opaque.SetSize(16, 16);
    opaque.Draw(0, 0, picture);
    EXPECT_EQ(opaque.Pixel(0, 0), background);

    picture.Transparent = true;
    face.Draw(0, 0, picture);
    size_t drawn = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        COLORREF p = picture.Pixel(x, y);
        COLORREF expected = p == background ? GetSysColor(COLOR_BTNFACE) : p;
        ASSERT_EQ(face.Pixel(x, y), expected) << x << "," << y;
        // Adds 1 for each pixel that is not background. Without the count, a picture of background
        // alone would pass the comparison.
        drawn += p != background;
      }
    EXPECT_GT(drawn, 20u);

    // A fixed colour instead of the automatic one.
    TBitmap fixed;
    fixed.SetSize(16, 16);
    // Takes the colour at (7, 1) if something is drawn there, otherwise RGB(1, 1, 1), so the fixed
    // colour differs from the background and the background must now be drawn.
    picture.SetTransparentColor(picture.Pixel(7, 1) == background ? RGB(1, 1, 1) : picture.Pixel(7, 1));
    EXPECT_EQ(picture.TransparentMode, tmFixed);
    fixed.Draw(0, 0, picture);
    EXPECT_EQ(fixed.Pixel(0, 0), background);
  }
  TBitmap none;
  EXPECT_THROW(none.LoadFromResourceName("ClipboardTest", "MISSING"), EResNotFound);
  EXPECT_TRUE(none.Empty());
  ClearModuleBitmaps("ClipboardTest");
}

TEST_F(ClipboardTest, DrawingClipsAtEveryEdge) {
  HBITMAP dest = CreateFilledBitmap(3, 3, RGB(0, 0, 0));
  HBITMAP source = CreateFilledBitmap(2, 2, RGB(255, 0, 0));
  // The green lower right corner shows which part of the source reached the target.
  ASSERT_TRUE(SetBitmapPixel(source, 1, 1, RGB(0, 255, 0)));
  struct Case {
    int x, y;
    std::vector<COLORREF> expected;  // of dest after the draw, from black
  };
  const COLORREF k = 0, r = RGB(255, 0, 0), g = RGB(0, 255, 0);
  // Pixels are listed row by row from the top, at index y * 3 + x. At {-1, -1} source pixel (1, 1)
  // lands on (0, 0), so green alone shows; at {1, -1} the source's bottom row lands on the top
  // row, red at index 1 and green at 2.
  const Case cases[] = {
      {0, 0, {r, r, k, r, g, k, k, k, k}},
      {-1, -1, {g, k, k, k, k, k, k, k, k}},
      {2, 2, {k, k, k, k, k, k, k, k, r}},
      {3, 0, {k, k, k, k, k, k, k, k, k}},
      {-2, 1, {k, k, k, k, k, k, k, k, k}},
      {1, -1, {k, r, g, k, k, k, k, k, k}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    HBITMAP target = CopyBitmap(dest);
    // A draw that falls wholly outside, as at {3, 0}, still succeeds and changes nothing.
    ASSERT_TRUE(DrawBitmap(target, c.x, c.y, source));
    EXPECT_EQ(GetBitmapPixels(target), c.expected);
    DeleteObject(target);
  }
  // Transparent red: only the green corner is drawn.
  ASSERT_TRUE(DrawBitmap(dest, 0, 0, source, true, RGB(255, 0, 0)));
  EXPECT_EQ(GetBitmapPixels(dest), (std::vector<COLORREF>{k, k, k, k, g, k, k, k, k}));
  EXPECT_EQ(GetBitmapPixel(dest, 3, 0), CLR_INVALID);
  EXPECT_FALSE(SetBitmapPixel(dest, -1, 0, k));
  EXPECT_EQ(CreateFilledBitmap(0, 5, k), 0);
  DeleteObject(source);
  EXPECT_FALSE(DrawBitmap(dest, 0, 0, source));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DeleteObject(dest);

  // A picture registered with the wrong number of pixels is not registered.
  RegisterModuleBitmapPixels("ClipboardTest", "BAD", 2, 2, {k, k, k});
  // Two by two needs four pixels and three were given.
  EXPECT_FALSE(HasModuleBitmap("ClipboardTest", "BAD"));
}

}  // namespace
}  // namespace qz::platform
