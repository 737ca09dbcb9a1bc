// BridgeLibrary: the WhatsApp client library carried out by the Node bridge (wa-bridge/), a child
// process that holds the linked-device session through the npm WhatsApp library and speaks
// newline-delimited JSON on its standard input and output.
//
// One bridge process serves one session store: OpenStore starts it on the database file and
// SessionStore::Close stops it (end of input, then SIGTERM, then SIGKILL). When the process dies
// the current client reports a disconnect, pending calls fail as not connected, and the next
// Connect starts a new bridge on the same file. The child never outlives the service: it exits
// when its standard input closes, which the kernel does when the service dies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "whatsapp/library.hpp"

namespace parlevo::whatsapp {

struct BridgeOptions {
  // The Node program. Empty: FindNode().
  std::string Node;
  // The bridge's entry script. Empty: FindBridgeScript().
  std::string Script;
  // Extra "NAME=value" entries for the bridge's environment, on top of the service's own. The
  // bridge reads PARLEVO_WA_URL (WhatsApp's WebSocket address) and PARLEVO_WA_VERSION (a fixed
  // client version instead of looking it up) from there.
  std::vector<std::string> Env;
  std::chrono::milliseconds StartTimeout{30'000};  // until the bridge says it is ready
  std::chrono::milliseconds CallTimeout{120'000};  // for a call whose Context has no deadline
  std::chrono::milliseconds StopTimeout{5'000};    // per step: end of input, SIGTERM, SIGKILL
};

// <program dir>/wa-bridge/src/bridge.mjs when it exists (installed layout), else the source
// tree's copy named at build time; empty when neither exists.
std::string FindBridgeScript();
// PARLEVO_NODE when set, else the node beside the program (Windows), else the build's pinned
// node when it exists, else "node" found in PATH; empty when none is found.
std::string FindNode();

// THREAD-SAFETY: safe for concurrent use; stores and clients it makes are too.
class BridgeLibrary : public Library {
 public:
  explicit BridgeLibrary(BridgeOptions options = {});
  ~BridgeLibrary() override;

  void SetDeviceProps(const DeviceProps& props) override;
  // Starts the bridge on the file at path and waits for it to open the database.
  Result<std::shared_ptr<SessionStore>> OpenStore(const Context& ctx, const std::string& path,
                                                  Logger logger) override;
  // store must come from this library's OpenStore.
  Result<std::shared_ptr<LibraryClient>> NewClient(const Context& ctx, SessionStore& store,
                                                   std::shared_ptr<Device> device, Logger logger) override;

  // Receipts and late failures of sent messages, from any client of this library. The handler
  // runs on a bridge reader thread and must not block.
  void OnMessageStatus(MessageStatusHandler handler) override;

  // The process ID of the store's running bridge, 0 when none runs (diagnostics and tests).
  static int ProcessID(SessionStore& store);
  // The bridge's own view of the session as JSON text (socket, login, pairing, database mode).
  static Result<std::string> StatusJSON(const Context& ctx, SessionStore& store);

 private:
  std::shared_ptr<struct BridgeShared> shared_;
};

}  // namespace parlevo::whatsapp
