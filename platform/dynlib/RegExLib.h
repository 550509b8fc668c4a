// The regular-expression library "regex.dll" as a built-in library of the
// dynamic binder (DynLib.h), over PCRE2 (8-bit code units, no UTF mode: texts
// are bytes). Its four exports, as the system calls them:
//   recomp(Pattern, Flags)      compiled handle, nullptr when the pattern is
//                               refused; Flags bit 0 (1) = ignore letter case,
//                               bit 2 (4) = "^" and "$" match at every line,
//                               bit 3 (8) = "." matches line ends too; other
//                               bits are accepted and ignored
//   regexec(Handle, Text)       1 on a match, 0 on none (also for a nullptr
//                               handle or text), -1 when the run failed
//                               (a limit below was reached, or another
//                               matching error)
//   regexec_ex(Handle, Text, Start, Length)
//                               as regexec; on a match Start and Length (when
//                               not nullptr) receive the byte offset and
//                               length of the whole match
//   regfree(Handle)             releases the handle; nullptr is ignored
// Texts are zero-terminated; a line ends with CR, LF or CR LF ("$" matches
// before a CR LF). Compiled patterns (with PCRE2's machine code
// where the platform offers it) are kept in a small cache of the most
// recently used kRegExCacheSize, so compiling a pattern again is cheap;
// handles share them. Every match runs under PCRE2's match limit, and the
// interpreter (used when machine code is missing or runs out of its stack)
// under the depth and heap limits too; a match that reaches one answers -1,
// so no pattern can hold a thread and the caller can tell it from a miss. A handle may be executed by several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace qz::platform {

using TRegExCompile = void* (*)(const char* Pattern, int32_t Flags);
using TRegExExecute = int32_t (*)(void* Handle, const char* Text);
using TRegExExecuteEx = int32_t (*)(void* Handle, const char* Text, int32_t* Start, int32_t* Length);
using TRegExFreeFn = void (*)(void* Handle);

// The limits every match runs under.
constexpr uint32_t kRegExMatchLimit = 5000000;
constexpr uint32_t kRegExDepthLimit = 100000;
constexpr uint32_t kRegExHeapLimitKiB = 64 * 1024;
// How many compiled patterns the cache keeps.
constexpr size_t kRegExCacheSize = 256;

// The export table registered for "regex.dll".
std::map<std::string, void*> RegExLibraryEntries();

}  // namespace qz::platform
