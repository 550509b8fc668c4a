// Type libraries as a client reads them. LoadRegTypeLib finds a registered
// library's file under HKEY_CLASSES_ROOT "TypeLib\{libid}\MAJOR.MINOR\LCID\win32"
// (the locale's own key in hexadecimal, else "0") and LoadTypeLib reads the
// library resource of that file: its attributes, its help text and one type
// description per entry (a dispatch interface or a coclass, with its GUID,
// name and help text), in the order the library declares them.
//
// Files here carry no resources. A module's type library is the one its COM
// server took (TComServerObject::SetTypeLib), kept in this process under the
// module's file name; a file whose module has not given one in this process
// (never loaded, or loaded without a type library) has none to read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/ComObject.h"

namespace qz::platform {

struct TTypeLibrary;

constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = HR(0x8002802B);
constexpr HRESULT TYPE_E_LIBNOTREGISTERED = HR(0x8002801D);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = HR(0x80029C4A);

enum TYPEKIND {
  TKIND_ENUM,
  TKIND_RECORD,
  TKIND_MODULE,
  TKIND_INTERFACE,
  TKIND_DISPATCH,
  TKIND_COCLASS,
  TKIND_ALIAS,
  TKIND_UNION
};

using MEMBERID = int32_t;
constexpr MEMBERID MEMBERID_NIL = -1;

struct TLIBATTR {
  GUID guid;
  LCID lcid = 0;
  uint16_t wMajorVerNum = 0;
  uint16_t wMinorVerNum = 0;
};

struct TYPEATTR {
  GUID guid;
  TYPEKIND typekind = TKIND_COCLASS;
};

extern const IID IID_ITypeInfo;
extern const IID IID_ITypeLib;

// One type of a library.
class ITypeInfo : public IUnknown {
 public:
  virtual HRESULT GetTypeAttr(TYPEATTR& attr) = 0;
  // MEMBERID_NIL: the type's own name and help text (null outs are skipped);
  // TYPE_E_ELEMENTNOTFOUND for any member (the types here list none).
  virtual HRESULT GetDocumentation(MEMBERID id, std::u16string* name, std::u16string* docString) = 0;
};

class ITypeLib : public IUnknown {
 public:
  virtual uint32_t GetTypeInfoCount() = 0;
  // The type at index (from 0), one reference for the caller;
  // TYPE_E_ELEMENTNOTFOUND past the end, E_POINTER for a null out.
  virtual HRESULT GetTypeInfo(uint32_t index, ITypeInfo** out) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR& attr) = 0;
  // Index -1: the library's name and help text; else the type's at index
  // (TYPE_E_ELEMENTNOTFOUND past the end). Null outs are skipped.
  virtual HRESULT GetDocumentation(int32_t index, std::u16string* name, std::u16string* docString) = 0;
};

// The library resource of `file`, one reference for the caller;
// TYPE_E_CANTLOADLIBRARY when the file has none, E_POINTER for a null out.
HRESULT LoadTypeLib(const std::string& file, ITypeLib** out);
// The registered library of that identifier and version through its file;
// TYPE_E_LIBNOTREGISTERED when the registry names no file for it, else as
// LoadTypeLib.
HRESULT LoadRegTypeLib(const GUID& libId, uint16_t major, uint16_t minor, LCID lcid, ITypeLib** out);

// The module behind `file` gives (or, with null, withdraws) its library
// resource; a copy is kept, replacing the one given before.
void SetModuleTypeLibResource(const std::string& file, const TTypeLibrary* library);

}  // namespace qz::platform
