// The one way tests change the server configuration record: a scope made
// before any server thread starts. It applies the caller's changes to
// ServerConfig (through Edit, or later through ->) and, at its end, puts the
// record back as it found it, which is ResetServerConfig's state unless
// another override encloses it.
#pragma once

#include <functional>

#include "base/ServerConfigUnit.h"

namespace qz::test {

class TServerConfigOverride {
 public:
  TServerConfigOverride() : FSaved(ServerConfig) {}
  explicit TServerConfigOverride(const std::function<void(TServerConfig&)>& Edit) : FSaved(ServerConfig) {
    Edit(ServerConfig);
  }
  ~TServerConfigOverride() { ServerConfig = FSaved; }
  TServerConfigOverride(const TServerConfigOverride&) = delete;
  TServerConfigOverride& operator=(const TServerConfigOverride&) = delete;

  TServerConfig* operator->() { return &ServerConfig; }

 private:
  TServerConfig FSaved;
};

}  // namespace qz::test
