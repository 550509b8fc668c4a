/*
 * Converts text between charsets through an iconv library found at run time, and hands the text
 * back untouched when that fails. LoadIconv publishes one heap-allocated binding through an atomic
 * pointer; IconvConvert reads it and drives a descriptor of its own through a loop of converting,
 * growing the output and flushing. The lock covers only loading and unloading, so a DoneIconv
 * beside a conversion would leave that conversion with a deleted binding.
 */
#include "base/CharsetUnit.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

#include "platform/dynlib/DynLib.h"

namespace qz {

namespace {

using iconv_t = void*;
using TIconvOpen = iconv_t (*)(const char* tocode, const char* fromcode);
using TIconvClose = int (*)(iconv_t cd);
using TIconv = size_t (*)(iconv_t cd, char** inbuf, size_t* inleft, char** outbuf, size_t* outleft);

// The library handle and its entry points, published together.
struct TIconvBinding {
  platform::HMODULE Library = nullptr;
  TIconvOpen Open = nullptr;
  TIconvClose Close = nullptr;
  TIconv Convert = nullptr;
  void* Ctl = nullptr;
  void* List = nullptr;
  void* SetRelocationPrefix = nullptr;
  void* Version = nullptr;
};

std::mutex& LoadLock() {
  static std::mutex lock;
  return lock;
}
std::atomic<TIconvBinding*> Binding{nullptr};

constexpr const char* kLibraryNames[] = {"libiconv.dll", "libiconv2.dll", "iconv.dll"};

// Overwrites each entry, with null where a name is absent, so a second call with another prefix
// keeps nothing of the first. The version symbol has its underscore before the prefix: "lib" gives
// "_libiconv_version".
void Resolve(TIconvBinding& b, const std::string& prefix) {
  auto get = [&](const std::string& name) { return platform::GetProcAddress(b.Library, prefix + name); };
  b.Open = reinterpret_cast<TIconvOpen>(get("iconv_open"));
  b.Close = reinterpret_cast<TIconvClose>(get("iconv_close"));
  b.Convert = reinterpret_cast<TIconv>(get("iconv"));
  b.Ctl = get("iconvctl");
  b.List = get("iconvlist");
  b.SetRelocationPrefix = get("iconv_set_relocation_prefix");
  b.Version = platform::GetProcAddress(b.Library, "_" + prefix + "iconv_version");
}

// Folds ASCII letters by hand, so the locale has no influence. "UTF-8//IGNORE" matches, but not
// when another suffix follows it.
bool EndsWithIgnore(const std::string& charset) {
  static const char kSuffix[] = "//ignore";
  const size_t n = sizeof(kSuffix) - 1;
  if (charset.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = charset[charset.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// Closes a descriptor when the conversion leaves, whichever way.
struct TDescriptorGuard {
  TIconvBinding* B;
  iconv_t Cd;
  ~TDescriptorGuard() {
    if (B->Close != nullptr) B->Close(Cd);
  }
};

}  // namespace

bool LoadIconv() {
  if (Binding.load(std::memory_order_acquire) != nullptr) return true;
  std::lock_guard<std::mutex> guard(LoadLock());
  // Another thread may have bound the library while this one waited for the lock; without this
  // second check a new binding would replace the first and leak it.
  if (Binding.load(std::memory_order_relaxed) != nullptr) return true;
  platform::HMODULE lib = nullptr;
  for (const char* name : kLibraryNames) {
    lib = platform::LoadLibrary(name);
    if (lib != nullptr) break;
  }
  if (lib == nullptr) return false;
  auto* b = new TIconvBinding;
  b->Library = lib;
  Resolve(*b, "lib");
  if (b->Open == nullptr) Resolve(*b, "");
  // The release store pairs with the acquire loads: a thread that sees the pointer also sees the
  // filled entries.
  Binding.store(b, std::memory_order_release);
  return true;
}

void DoneIconv() {
  std::lock_guard<std::mutex> guard(LoadLock());
  TIconvBinding* b = Binding.exchange(nullptr, std::memory_order_acq_rel);
  if (b == nullptr) return;
  platform::FreeLibrary(b->Library);
  delete b;
}

std::string IconvConvert(const std::string& FromCharset, const std::string& ToCharset,
                         const std::string& Text) {
  if (!LoadIconv()) return Text;
  TIconvBinding* b = Binding.load(std::memory_order_acquire);
  if (b == nullptr || b->Open == nullptr || b->Convert == nullptr) return Text;
  const std::string from = FromCharset.empty() ? std::string("CP1252") : FromCharset;
  iconv_t cd = b->Open(ToCharset.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return Text;
  TDescriptorGuard guard{b, cd};
  if (Text.empty()) return Text;

  const bool ignore = EndsWithIgnore(ToCharset);
  // Only a first guess: 10 bytes of text get 36 bytes of output, and each E2BIG doubles that to
  // 72, 144 and so on.
  std::string out(Text.size() * 2 + 16, '\0');
  std::string in = Text;  // the library's input pointer is not const
  char* inPtr = in.data();
  size_t inLeft = in.size();
  size_t written = 0;
  bool flushing = false;
  for (;;) {
    // Recomputed on each pass because resize may move the buffer; written marks the end of the
    // output finished so far.
    char* outPtr = out.data() + written;
    size_t outLeft = out.size() - written;
    const size_t inLeftBefore = inLeft;
    errno = 0;
    const size_t r = flushing ? b->Convert(cd, nullptr, nullptr, &outPtr, &outLeft)
                              : b->Convert(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    const int err = errno;
    written = static_cast<size_t>(outPtr - out.data());
    if (r != static_cast<size_t>(-1)) {
      if (flushing) break;
      flushing = true;  // emit any shift sequence that ends the text
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (err == EILSEQ && ignore) {
      // glibc reports the dropped characters only at the end, after it has
      // converted everything else: that is success.
      if (inLeft == 0) {
        flushing = true;
        continue;
      }
      // Going on only after input was consumed keeps the loop from meeting the same bytes for
      // ever.
      if (inLeft < inLeftBefore) continue;  // dropped some, go on with the rest
    }
    // EINVAL, a sequence cut off at the end of the text, also ends here; the partial output is
    // discarded.
    return Text;
  }
  out.resize(written);
  return out;
}

}  // namespace qz
