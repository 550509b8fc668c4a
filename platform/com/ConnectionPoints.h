// Connection points: how an object offers events. A client asks the object's
// IConnectionPointContainer for the connection point of one event interface
// (by its IID) and advises its sink there; the object then calls the sink's
// IDispatch::Invoke with the event's dispid and arguments.
//
// EventSource is what a stand-in object embeds to offer events: one
// connection point per event interface it names. Its container is a tear-off
// whose reference count is the owner's, so QueryInterface of the owner can
// hand it out. A connection point is an object of its own: a sink may keep it
// to unadvise after the owner is gone. Advise asks the sink for the event
// interface first and then for IDispatch, and refuses a sink with neither
// (CONNECT_E_CANNOTCONNECT); Unadvise of an unknown cookie gives
// CONNECT_E_NOCONNECTION.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/com/ComObject.h"
#include "platform/com/Variant.h"

namespace qz::platform {

class IConnectionPoint : public IUnknown {
 public:
  virtual HRESULT GetConnectionInterface(IID& iid) = 0;
  virtual HRESULT Advise(IUnknown* sink, uint32_t& cookie) = 0;
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
};

class IConnectionPointContainer : public IUnknown {
 public:
  // CONNECT_E_NOCONNECTION when the object has no such event interface.
  virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;
};

// One event interface's list of advised sinks.
class ConnectionPoint final : public IConnectionPoint {
 public:
  explicit ConnectionPoint(const IID& eventIid);
  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetConnectionInterface(IID& iid) override;
  HRESULT Advise(IUnknown* sink, uint32_t& cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  const IID& EventIID() const { return FIid; }
  // The advised sinks as they are now (new references).
  std::vector<ComPtr<IDispatch>> Sinks() const;
  // The advised sinks with their cookies, as they are now.
  std::vector<std::pair<uint32_t, ComPtr<IDispatch>>> Connections() const;
  // Whether the sink advised under `cookie` is still advised.
  bool IsAdvised(uint32_t cookie) const;
  size_t SinkCount() const;

 private:
  ~ConnectionPoint();
  struct Entry {
    uint32_t Cookie;
    ComPtr<IDispatch> Sink;
  };
  IID FIid;
  std::atomic<uint32_t> FRefs{1};
  mutable std::mutex FMutex;
  std::vector<Entry> FSinks;
  uint32_t FNextCookie = 1;
};

class EventSource {
 public:
  // `owner` is the object that embeds this source; it is not referenced.
  EventSource(IUnknown* owner, std::initializer_list<IID> eventIids);
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // For the owner's QueryInterface: the container (with a reference added to
  // the owner) when iid is IID_IConnectionPointContainer, else nullptr.
  void* Query(const IID& iid);
  // The connection point of an event interface; empty when not offered.
  ComPtr<ConnectionPoint> Point(const IID& eventIid) const;
  const std::vector<ComPtr<ConnectionPoint>>& Points() const { return FPoints; }

 private:
  class Container final : public IConnectionPointContainer {
   public:
    explicit Container(EventSource& source) : FSource(source) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;

   private:
    EventSource& FSource;
  };
  IUnknown* FOwner;
  Container FContainer;
  std::vector<ComPtr<ConnectionPoint>> FPoints;
};

// Calls Invoke(dispid, DISPATCH_METHOD, args) on one sink; the HRESULT of the call.
HRESULT InvokeSink(IDispatch* sink, DISPID id, std::vector<Variant>& args);

// A client's side of one connection: finds the connection point of
// eventIid on source and advises sink there. Connect's result is the
// HRESULT of the first step that failed (E_NOINTERFACE when the source has
// no container).
HRESULT InterfaceConnect(IUnknown* source, const IID& eventIid, IUnknown* sink, uint32_t& cookie);
HRESULT InterfaceDisconnect(IUnknown* source, const IID& eventIid, uint32_t cookie);

}  // namespace qz::platform
