// What the user had copied survives the toolbar's picture paste: each
// mixture of text, rich text, bitmap and metafile is saved, the button
// picture goes over it, and the same formats with the same contents (and
// nothing else) come back; an empty clipboard keeps the picture.
#include "addin/uSaveClipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace qz {
namespace {

using namespace platform;

// SetUp registers the toolbar pictures under this name, PasteFace loads from it and TearDown
// clears it, so the three must agree or the leak check in TearDown fails.
const char* const PictureModule = "SaveClipboardTest";

class SaveClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clipboard is emptied before the counts are taken, so that objects left on it by an
    // earlier test don't enter the baseline.
    ResetClipboard();
    Globals = LiveGlobalCount();
    Bitmaps = LiveBitmapCount();
    Metafiles = LiveMetaFileCount();
    Rtf = RegisterClipboardFormat("Rich Text Format");
    RegisterToolbarPictures(PictureModule);
  }
  void TearDown() override {
    // Whatever a test leaves on the clipboard and the pictures registered in SetUp are still live
    // objects; both must go before the counts can match the baseline.
    ResetClipboard();
    ClearModuleBitmaps(PictureModule);
    EXPECT_EQ(LiveGlobalCount(), Globals);
    EXPECT_EQ(LiveBitmapCount(), Bitmaps);
    EXPECT_EQ(LiveMetaFileCount(), Metafiles);
  }

  // Hands `bytes` to the clipboard under `format` as they are (no NUL added).
  static void PutBytes(UINT format, const std::string& bytes) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    ASSERT_TRUE(OpenClipboard(nullptr));
    // A successful call hands the block over to the clipboard, so it isn't freed here. Nothing
    // empties the clipboard first, so the format joins those already there.
    ASSERT_NE(SetClipboardData(format, block), 0);
    ASSERT_TRUE(CloseClipboard());
  }

  // Returns the whole block, NULs included, and an empty string when the format is absent. The
  // handle stays the clipboard's, so it is unlocked but not freed.
  std::string ReadBytes(UINT format) {
    Clipboard().Open();
    HGLOBAL block = HGLOBAL(Clipboard().GetAsHandle(format));
    std::string bytes;
    if (block) {
      const char* at = static_cast<const char*>(GlobalLock(block));
      bytes.assign(at, GlobalSize(block));
      GlobalUnlock(block);
    }
    Clipboard().Close();
    return bytes;
  }

  std::vector<COLORREF> ClipboardPixels() {
    Clipboard().Open();
    HBITMAP held = HBITMAP(Clipboard().GetAsHandle(CF_BITMAP));
    Clipboard().Close();
    return GetBitmapPixels(held);
  }

  // The clipboard side of pasting a button face: a button-face square with
  // the picture drawn transparently over it is put on the clipboard (and
  // Office reads it from there). Returns the face's pixels.
  std::vector<COLORREF> PasteFace(const char* resource) {
    TBitmap face;
    face.SetSize(16, 16);
    face.Fill(GetSysColor(COLOR_BTNFACE));
    TBitmap picture;
    picture.LoadFromResourceName(PictureModule, resource);
    // This must be set before Draw. Otherwise the picture's background would cover the button
    // face, and the corner pixel checked in the empty clipboard test would have another colour.
    picture.Transparent = true;
    face.Draw(0, 0, picture);
    Clipboard().Assign(face);
    // Proves that the paste wiped out the user's formats, so whatever the tests find after Restore
    // was put back by it.
    EXPECT_EQ(ClipboardFormats(), std::vector<UINT>{CF_BITMAP});
    return GetBitmapPixels(face.Handle());
  }

  UINT Rtf = 0;
  size_t Globals = 0, Bitmaps = 0, Metafiles = 0;
};

// An empty string or a false flag means the format isn't put on the clipboard at all, and must
// still be absent after Restore.
struct Contents {
  const char* Name;
  std::string Text;
  std::string RichText;
  bool Bitmap;
  bool Metafile;
};

TEST_F(SaveClipboardTest, ContentsComeBackAfterTheFaceIsPasted) {
  const Contents cases[] = {
      {"text", "copied text", "", false, false},
      {"text and rtf", "plain", "{\\rtf1\\ansi plain}", false, false},
      {"rtf and bitmap", "", "{\\rtf1 with a picture}", true, false},
      {"metafile", "", "", false, true},
      {"all four", "t\xE9xt", "{\\rtf1 all}", true, true},
  };
  // Six different colours for a 3 by 2 bitmap, row by row, so a swapped or shifted pixel shows: i
  // = 4 goes to x = 1, y = 1 and gets RGB(13, 14, 15).
  const std::vector<COLORREF> userPixels = {RGB(1, 2, 3), RGB(4, 5, 6), RGB(7, 8, 9), RGB(10, 11, 12),
                                            RGB(13, 14, 15), RGB(16, 17, 18)};
  for (const Contents& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetClipboard();
    // The user's clipboard, set in one opening as an application would.
    Clipboard().Open();
    // Used alone, these calls replace the contents, as the Assign in PasteFace does. Within one
    // opening they add up, which the case with all four formats needs.
    if (!c.Text.empty()) Clipboard().SetAsText(c.Text);
    if (c.Bitmap) {
      TBitmap copied;
      copied.SetSize(3, 2);
      for (int i = 0; i < 6; ++i) SetBitmapPixel(copied.Handle(), i % 3, i / 3, userPixels[i]);
      Clipboard().Assign(copied);
    }
    if (c.Metafile) {
      TMetafile drawing;
      drawing.SetBits("user's drawing", 120, 80);
      Clipboard().Assign(drawing);
    }
    Clipboard().Close();
    // PutBytes opens the clipboard itself, so it has to wait for the Close above. The NUL is added
    // here because PutBytes adds none and the restored block is expected to end in one.
    if (!c.RichText.empty()) PutBytes(Rtf, c.RichText + '\0');
    std::vector<UINT> before = ClipboardFormats();

    auto saver = std::make_unique<TSaveClipboard>();
    EXPECT_EQ(saver->RichTextFormat, Rtf);
    saver->Save();
    PasteFace("SYNCHRONIZE");
    saver->Restore();
    // The saver is destroyed before anything is checked, so the restored contents can't depend on
    // its copies.
    saver.reset();

    std::vector<UINT> after = ClipboardFormats();
    // Restore may put the formats back in another order than the user's application did; only the
    // set of formats matters.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(Clipboard().AsText(), c.Text);
    EXPECT_EQ(ReadBytes(Rtf), c.RichText.empty() ? "" : c.RichText + '\0');
    if (c.Bitmap) {
      EXPECT_EQ(ClipboardPixels(), userPixels);
    }
    if (c.Metafile) {
      TMetafile back;
      back.Assign(Clipboard());
      EXPECT_EQ(back.Bits(), "user's drawing");
      EXPECT_EQ(back.Width(), 120);
      EXPECT_EQ(back.Height(), 80);
    }
  }
}

TEST_F(SaveClipboardTest, AnEmptyClipboardKeepsThePastedFace) {
  TSaveClipboard saver;
  saver.Save();
  EXPECT_TRUE(saver.Text.empty());
  EXPECT_FALSE(saver.Bitmap);
  std::vector<COLORREF> face = PasteFace("DIALVIA");
  // Nothing was saved, so Restore has to leave the clipboard alone instead of emptying it.
  saver.Restore();
  EXPECT_EQ(ClipboardFormats(), std::vector<UINT>{CF_BITMAP});
  EXPECT_EQ(ClipboardPixels(), face);
  EXPECT_EQ(face[0], GetSysColor(COLOR_BTNFACE));  // the picture's corner is transparent
}

TEST_F(SaveClipboardTest, RichTextEndsAtItsFirstNulAndNeverReadsPastItsBlock) {
  struct Case {
    const char* Name;
    std::string Stored;
    std::string Saved;
  };
  // The lengths are given because a string built from a plain literal would stop at the first NUL.
  // The first one counts 9 characters of rich text, the NUL and 7 of garbage, 17 in all.
  const Case cases[] = {
      {"nul inside", std::string("{\\rtf1 a}\0garbage", 17), "{\\rtf1 a}"},
      {"no nul at all", "{\\rtf1 unterminated}", "{\\rtf1 unterminated}"},
      {"nul first", std::string("\0{\\rtf1}", 8), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetClipboard();
    PutBytes(Rtf, c.Stored);
    TSaveClipboard saver;
    saver.Save();
    EXPECT_EQ(saver.RichText, c.Saved);
  }
}

TEST_F(SaveClipboardTest, SaveReplacesTheCopyAndClearFreesIt) {
  Clipboard().SetAsText("first");
  TSaveClipboard saver;
  saver.Save();
  EXPECT_EQ(saver.Text, "first");
  TBitmap picture;
  picture.SetSize(1, 1);
  Clipboard().Assign(picture);
  saver.Save();
  // The clipboard now holds a picture only, so the second Save must drop the text of the first and
  // not merge the two.
  EXPECT_EQ(saver.Text, "");
  ASSERT_TRUE(saver.Bitmap);
  EXPECT_EQ(saver.Bitmap->Width(), 1);
  // The local picture and the clipboard's bitmap are live too, so only the difference tells: Clear
  // has to free exactly the saver's one.
  size_t held = LiveBitmapCount();
  saver.Clear();
  EXPECT_FALSE(saver.Bitmap);
  EXPECT_EQ(LiveBitmapCount(), held - 1);
}

TEST_F(SaveClipboardTest, RestoreOnAClipboardHeldElsewhereRaisesAndLeavesItClosed) {
  Clipboard().SetAsText("keep me");
  TSaveClipboard saver;
  saver.Save();
  bool opened = false;
  // The clipboard is opened from another thread so that it counts as held by someone else. The
  // thread ends without closing it, and the hold lasts until ResetClipboard.
  std::thread holder([&] { opened = OpenClipboard(nullptr); });
  holder.join();
  ASSERT_TRUE(opened);
  EXPECT_THROW(saver.Restore(), EClipboardException);
  // A failed Restore must not leave an opening counted, or later openings and closings would no
  // longer pair up.
  EXPECT_EQ(Clipboard().OpenCount(), 0);
  // This ends the hold and also empties the clipboard, so the text found below can only come from
  // the saver.
  ResetClipboard();
  // Once free again the same copy goes back.
  saver.Restore();
  EXPECT_EQ(Clipboard().AsText(), "keep me");
  EXPECT_EQ(Clipboard().OpenCount(), 0);
}

}  // namespace
}  // namespace qz
