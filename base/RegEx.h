// Regular expressions through the outside library "regex.dll", bound at run
// time by name (platform/dynlib). The rule, content-filter and folder code
// test patterns with RegExMatch, or compile once with RegExCompile and
// execute the handle many times.
//
// Flags: 256 asks for a case-sensitive match, 257 for one that ignores
// letter case (bit 0); bit 2 (4) lets "^" and "$" match at every line, bit 3
// (8) lets "." match line ends. Lines end with CR, LF or CR LF. Texts and patterns are zero-terminated byte texts: a
// std::string is taken up to its first zero byte.
//
// The library is optional. Without it, or without one of its entries
// recomp, regexec and regfree, nothing is reported and no pattern matches.
// The binding is made by InitRegEx (the base library's start-up) or by the
// first successful LoadRegExLibrary and kept; a failed load is not
// remembered. Compiling and executing are safe from several threads.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

// True when the library is bound (loading it now when needed). An empty
// FileName means "regex.dll"; once bound, True at once whatever the name.
// "regexec_ex" is resolved too but not required.
bool LoadRegExLibrary(const std::string& FileName);

// The compiled pattern; nullptr when the library is not bound or refuses
// the pattern. The caller owns the handle and releases it with RegExFree.
void* RegExCompile(const char* Pattern, int32_t Flags);
// The library's answer for Text: above 0 is a match, 0 none (also when the
// library is not bound), below 0 a run that failed (the library's match,
// depth or heap limit, or another matching error).
int32_t RegExExecute(void* Handle, const char* Text);
// RegExExecute that also tells where the match lies: True on a match, with
// Start and Length the byte offset and length of the whole match in Text.
// False for no match, a run that failed, without the library, and when the
// library lacks "regexec_ex" (Start and Length are then left as they were).
bool RegExLocate(void* Handle, const char* Text, int32_t& Start, int32_t& Length);
// Releases a handle of RegExCompile; nothing when the library is not bound.
void RegExFree(void* Handle);

// Compiles, executes and frees: True when Pattern matches Text. False for a
// pattern the library refuses (nothing is executed), for a run that failed
// and without the library.
bool RegExMatch(const std::string& Pattern, const std::string& Text, int32_t Flags);

// Start-up: LoadRegExLibrary("").
void InitRegEx();
// Unbinds the library. Only for process end and tests: no handle may be in
// use and no other thread may match at the same time.
void DoneRegEx();

}  // namespace qz
