// The shell's link object: a shortcut to a file, edited through IShellLinkA
// and stored in a ".lnk" file through IPersistFile.
//
// The object holds the target path, the arguments, the description, the
// working folder, the relative path, the icon location with its index, the
// hot key and the show command (SW_SHOWNORMAL at first). Texts given through
// IShellLinkA are in the system code page (platform/win/CodePage.h); file
// names given through IPersistFile are UTF-16. Paths are native paths.
//
// The file is the Windows shell link binary format: the 76-byte header with
// the class ID below, no item ID list, a link info block that holds the
// target as local base path (in the code page and in UTF-16), the strings
// that are set (UTF-16), and the terminal extra-data block. SetPath records
// the target's attributes, times and size in the header when the target
// exists. Save writes a temporary file next to the link and renames it over
// the link, so a failed save leaves an earlier link as it was.
//
// The COM run time serves the class for CLSID_ShellLink without anyone
// registering it, as Windows always has it; registering the CLSID with no
// factory (CoRegisterClass(CLSID_ShellLink, "", nullptr)) makes it missing
// until CoRevokeClass.
#pragma once

#include <string>

#include "platform/com/ComRuntime.h"
#include "platform/win/Processes.h"
#include "platform/win/WinTypes.h"

namespace qz::platform {

extern const CLSID CLSID_ShellLink;   // {00021401-0000-0000-C000-000000000046}
extern const IID IID_IShellLinkA;     // {000214EE-0000-0000-C000-000000000046}
extern const IID IID_IPersistFile;    // {0000010B-0000-0000-C000-000000000046}

// Show commands a link may carry.
constexpr WORD SW_SHOWMAXIMIZED = 3;
constexpr WORD SW_SHOWMINNOACTIVE = 7;

// Every getter below with a buffer and a count writes at most cch - 1
// characters and a terminating zero; E_POINTER for a null buffer or out
// pointer, E_INVALIDARG for cch < 1. Setters given null take it as "".
// Paths (target, working folder, relative path, icon) are limited to 259
// characters, arguments and description to 1023: a longer text gives
// E_INVALIDARG and leaves the value as it was.
class IShellLinkA : public IUnknown {
 public:
  // S_OK with the target path, S_FALSE with "" when none is set. findData
  // and flags are accepted and ignored (findData is not filled).
  virtual HRESULT GetPath(char* file, int cch, void* findData, DWORD flags) = 0;
  // E_NOTIMPL: the object keeps no item ID lists.
  virtual HRESULT GetIDList(void** pidl) = 0;
  virtual HRESULT SetIDList(const void* pidl) = 0;
  virtual HRESULT GetDescription(char* name, int cch) = 0;
  virtual HRESULT SetDescription(const char* name) = 0;
  virtual HRESULT GetWorkingDirectory(char* dir, int cch) = 0;
  virtual HRESULT SetWorkingDirectory(const char* dir) = 0;
  virtual HRESULT GetArguments(char* args, int cch) = 0;
  virtual HRESULT SetArguments(const char* args) = 0;
  virtual HRESULT GetHotkey(WORD* hotkey) = 0;
  virtual HRESULT SetHotkey(WORD hotkey) = 0;
  virtual HRESULT GetShowCmd(int* showCmd) = 0;
  virtual HRESULT SetShowCmd(int showCmd) = 0;
  virtual HRESULT GetIconLocation(char* iconPath, int cch, int* index) = 0;
  virtual HRESULT SetIconLocation(const char* iconPath, int index) = 0;
  virtual HRESULT SetRelativePath(const char* path, DWORD reserved) = 0;
  // S_OK; the link is not searched for.
  virtual HRESULT Resolve(void* window, DWORD flags) = 0;
  virtual HRESULT SetPath(const char* file) = 0;
};

class IPersistFile : public IUnknown {
 public:
  // CLSID_ShellLink; E_POINTER for a null pointer.
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
  // S_OK when the object changed since it was loaded or saved with
  // remember set, else S_FALSE.
  virtual HRESULT IsDirty() = 0;
  // Replaces the object's values with those of the link file; mode is
  // ignored. A missing file gives HRESULT_FROM_WIN32 of its Win32 error
  // (0x80070002), a file that is not a link or is cut short E_FAIL; on
  // failure the object keeps its values. On success the file becomes the
  // current file.
  virtual HRESULT Load(const char16_t* fileName, DWORD mode) = 0;
  // Writes the link to fileName (null: the current file, E_INVALIDARG when
  // there is none). A file that cannot be written gives HRESULT_FROM_WIN32
  // of its Win32 error (0x80070003 for a missing folder, 0x80070005 for a
  // read-only link) and leaves no file behind. With remember (or a null
  // name) the file becomes the current file and the object clean.
  virtual HRESULT Save(const char16_t* fileName, BOOL remember) = 0;
  // S_OK.
  virtual HRESULT SaveCompleted(const char16_t* fileName) = 0;
  // S_OK with the current file, S_FALSE with "" when there is none.
  virtual HRESULT GetCurFile(std::u16string& fileName) = 0;
};

// A new class factory of link objects (the COM run time's built-in entry
// for CLSID_ShellLink); the caller owns the reference.
ComPtr<IClassFactory> ShellLinkClassFactory();

}  // namespace qz::platform
