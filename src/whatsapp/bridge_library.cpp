/*
 * Connects the library interface to the bridge's stores and clients. The stores opened here share
 * one BridgeShared, and clients reach it through their store, so new device properties apply from
 * a client's next registration with a bridge.
 */
#include "whatsapp/bridge_library.hpp"

#include "base/json.hpp"
#include "whatsapp/bridge_client.hpp"
#include "whatsapp/bridge_store.hpp"

namespace parlevo::whatsapp {

using internal::BridgeClient;
using internal::BridgeDevice;
using internal::BridgeStore;
using json::Json;

BridgeLibrary::BridgeLibrary(BridgeOptions options) : shared_(std::make_shared<BridgeShared>()) {
  shared_->options = std::move(options);
}

BridgeLibrary::~BridgeLibrary() = default;

void BridgeLibrary::SetDeviceProps(const DeviceProps& props) {
  std::lock_guard lock(shared_->mu);
  shared_->props = props;
}

void BridgeLibrary::OnMessageStatus(MessageStatusHandler handler) {
  // Clients copy the handler under this lock and call it after unlocking, so a call already under
  // way may still finish in the old handler after this returns.
  std::lock_guard lock(shared_->mu);
  shared_->status_handler = std::move(handler);
}

Result<std::shared_ptr<SessionStore>> BridgeLibrary::OpenStore(const Context& ctx, const std::string& path,
                                                               Logger logger) {
  auto store = std::make_shared<BridgeStore>(shared_, path, std::move(logger));
  // Called only for its effect: a bridge that cannot start fails the open here, not at the first
  // request.
  RETURN_IF_ERROR(store->Process(ctx));
  return std::shared_ptr<SessionStore>(store);
}

Result<std::shared_ptr<LibraryClient>> BridgeLibrary::NewClient(const Context& ctx, SessionStore& store,
                                                                std::shared_ptr<Device> device, Logger) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  if (!bs) return Fail("whatsapp bridge: store was not opened by the bridge library");
  auto bd = std::dynamic_pointer_cast<BridgeDevice>(device);
  if (!bd) return Fail("whatsapp bridge: device does not belong to the bridge's store");
  // The client shares ownership of the store, so the store outlives the caller's own reference.
  auto client = std::make_shared<BridgeClient>(bs->shared_from_this(), std::move(bd));
  // Registering gives the client the bridge generation and client number that its requests carry
  // or look up, so a client that fails here is not handed out.
  RETURN_IF_ERROR(client->Register(ctx));
  return std::shared_ptr<LibraryClient>(client);
}

int BridgeLibrary::ProcessID(SessionStore& store) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  return bs ? bs->Pid() : 0;
}

Result<std::string> BridgeLibrary::StatusJSON(const Context& ctx, SessionStore& store) {
  auto* bs = dynamic_cast<BridgeStore*>(&store);
  if (!bs) return Fail("whatsapp bridge: store was not opened by the bridge library");
  ASSIGN_OR_RETURN(Json r, bs->Call(ctx, "status"));
  return json::Encode(r);
}

}  // namespace parlevo::whatsapp
