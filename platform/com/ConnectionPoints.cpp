/*
 * Keeps the list of event sinks for each event interface of an object and lets clients join or
 * leave it. A client reaches a point through the owner's container, and Advise returns the cookie
 * that Unadvise later needs. The container borrows the owner's reference count, while each point
 * has its own count and can outlive the owner. A point's mutex guards its sink list, and readers
 * get copies, so sinks can be called without the lock.
 */
#include "platform/com/ConnectionPoints.h"

#include <algorithm>

namespace qz::platform {

// ---- ConnectionPoint --------------------------------------------------------------------
ConnectionPoint::ConnectionPoint(const IID& eventIid) : FIid(eventIid) { ComObjectCreated(); }
// Balances the ComObjectCreated of the constructor. The destructor is private, so a point ends
// only through Release.
ConnectionPoint::~ConnectionPoint() { ComObjectDestroyed(); }

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    // The pointer handed out carries its own reference, which the caller must release.
    AddRef();
    *out = static_cast<IConnectionPoint*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t ConnectionPoint::AddRef() { return ++FRefs; }

uint32_t ConnectionPoint::Release() {
  // The count is kept in a local because the object may be gone after the delete. The decrement is
  // atomic, so only one thread sees zero.
  uint32_t n = --FRefs;
  if (n == 0) delete this;
  return n;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID& iid) {
  iid = FIid;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t& cookie) {
  // Stays 0 on every failure; real cookies start at 1.
  cookie = 0;
  if (!sink) return E_POINTER;
  // The sink is called through IDispatch; it must at least claim the event
  // interface or dispatch.
  ComPtr<IDispatch> disp = QueryAs<IDispatch>(sink, FIid);
  if (!disp) disp = QueryAs<IDispatch>(sink, IID_IDispatch);
  if (!disp) return CONNECT_E_CANNOTCONNECT;
  // Taken only after the sink has been queried, so no code of the sink runs while the mutex is
  // held.
  std::lock_guard<std::mutex> lock(FMutex);
  // Unadvise does not give numbers back: after cookies 1 and 2, dropping 1 still makes the next
  // one 3. An old cookie therefore does not hit a newer sink.
  cookie = FNextCookie++;
  FSinks.push_back(Entry{cookie, std::move(disp)});
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
  // Declared before the lock, so it is destroyed after it. Releasing the last reference can run
  // the sink's destructor, and a call from there back into this point would block on the mutex,
  // which is not recursive.
  ComPtr<IDispatch> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lock(FMutex);
  auto it = std::find_if(FSinks.begin(), FSinks.end(), [&](const Entry& e) { return e.Cookie == cookie; });
  if (it == FSinks.end()) return CONNECT_E_NOCONNECTION;
  dropped = std::move(it->Sink);
  FSinks.erase(it);
  return S_OK;
}

// A copy with its own references: a sink may unadvise itself or others during an event without
// disturbing the caller's loop or freeing a sink in it.
std::vector<ComPtr<IDispatch>> ConnectionPoint::Sinks() const {
  std::lock_guard<std::mutex> lock(FMutex);
  std::vector<ComPtr<IDispatch>> r;
  for (const Entry& e : FSinks) r.push_back(e.Sink);
  return r;
}

// With the cookie at hand, a caller can ask IsAdvised before each call and skip a sink that has
// left since the copy was made.
std::vector<std::pair<uint32_t, ComPtr<IDispatch>>> ConnectionPoint::Connections() const {
  std::lock_guard<std::mutex> lock(FMutex);
  std::vector<std::pair<uint32_t, ComPtr<IDispatch>>> r;
  for (const Entry& e : FSinks) r.emplace_back(e.Cookie, e.Sink);
  return r;
}

bool ConnectionPoint::IsAdvised(uint32_t cookie) const {
  std::lock_guard<std::mutex> lock(FMutex);
  return std::any_of(FSinks.begin(), FSinks.end(), [&](const Entry& e) { return e.Cookie == cookie; });
}

size_t ConnectionPoint::SinkCount() const {
  std::lock_guard<std::mutex> lock(FMutex);
  return FSinks.size();
}

// ---- EventSource ----------------------------------------------------------------------------
EventSource::EventSource(IUnknown* owner, std::initializer_list<IID> eventIids) : FOwner(owner), FContainer(*this) {
  // A new point starts with a count of 1, and Adopt takes over that reference without adding
  // another.
  for (const IID& iid : eventIids) FPoints.push_back(ComPtr<ConnectionPoint>::Adopt(new ConnectionPoint(iid)));
}

void* EventSource::Query(const IID& iid) {
  if (!(iid == IID_IConnectionPointContainer)) return nullptr;
  // The container has no count of its own, so the reference is added to the owner; the caller's
  // Release on the container reaches the owner too.
  FOwner->AddRef();
  return static_cast<IConnectionPointContainer*>(&FContainer);
}

// Searches in the order given to the constructor; the first match wins.
ComPtr<ConnectionPoint> EventSource::Point(const IID& eventIid) const {
  for (const auto& p : FPoints)
    if (p->EventIID() == eventIid) return p;
  return {};
}

HRESULT EventSource::Container::QueryInterface(const IID& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IConnectionPointContainer) {
    AddRef();
    *out = static_cast<IConnectionPointContainer*>(this);
    return S_OK;
  }
  // Every other interface, IUnknown included, is the owner's answer, so the container and its
  // owner show the same identity.
  return FSource.FOwner->QueryInterface(iid, out);
}

// The container is a member of the source that the owner embeds, so keeping the owner alive keeps
// the container alive.
uint32_t EventSource::Container::AddRef() { return FSource.FOwner->AddRef(); }
uint32_t EventSource::Container::Release() { return FSource.FOwner->Release(); }

HRESULT EventSource::Container::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<ConnectionPoint> p = FSource.Point(iid);
  // Tested before Detach, which passes the reference held by p on to the caller.
  if (!p) return CONNECT_E_NOCONNECTION;
  *out = p.Detach();
  return S_OK;
}

// ---- client side ------------------------------------------------------------------------------
HRESULT InvokeSink(IDispatch* sink, DISPID id, std::vector<Variant>& args) {
  // Receives the sink's exception details, which end with this call; the caller sees only the
  // HRESULT. The null before it means that no return value is asked for.
  EXCEPINFO ei;
  return sink->Invoke(id, DISPATCH_METHOD, args, nullptr, &ei);
}

namespace {
// Leaves `point` untouched on failure; on success it holds one reference.
HRESULT FindPoint(IUnknown* source, const IID& eventIid, ComPtr<IConnectionPoint>& point) {
  if (!source) return E_POINTER;
  ComPtr<IConnectionPointContainer> c = QueryAs<IConnectionPointContainer>(source, IID_IConnectionPointContainer);
  if (!c) return E_NOINTERFACE;
  IConnectionPoint* p = nullptr;
  HRESULT hr = c->FindConnectionPoint(eventIid, &p);
  if (FAILED(hr)) return hr;
  // FindConnectionPoint has already added the reference for its caller, so it is adopted, not
  // counted again.
  point = ComPtr<IConnectionPoint>::Adopt(p);
  return S_OK;
}
}  // namespace

// The reference to the point is dropped on return, so the client needs to keep only the cookie,
// the source and the IID to disconnect.
HRESULT InterfaceConnect(IUnknown* source, const IID& eventIid, IUnknown* sink, uint32_t& cookie) {
  cookie = 0;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = FindPoint(source, eventIid, point);
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

// Must get the same source and event IID as the connect: each point counts its cookies from 1, so
// the same number can stand for another sink on another point.
HRESULT InterfaceDisconnect(IUnknown* source, const IID& eventIid, uint32_t cookie) {
  ComPtr<IConnectionPoint> point;
  HRESULT hr = FindPoint(source, eventIid, point);
  if (FAILED(hr)) return hr;
  return point->Unadvise(cookie);
}

}  // namespace qz::platform
