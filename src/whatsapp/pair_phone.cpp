/*
 * Asks the loaded device for a phone linking code within 30 seconds, and reports an existing link
 * as kErrAlreadyLinked whether the local state or the device's error text reveals it.
 */
#include "whatsapp/device_client.hpp"

namespace parlevo::whatsapp {

namespace {
constexpr auto kPairPhoneDeadline = std::chrono::seconds(30);
}

Result<std::string> DeviceClient::PairPhone(const Context& ctx, std::string_view phone) {
  auto dev = device.load();
  if (!dev) return Fail(Error("WhatsApp is not running; reconnect and try again"));
  if (Paired(dev)) return Fail(kErrAlreadyLinked);
  auto code = dev->PairPhone(ctx.WithTimeout(kPairPhoneDeadline), phone);
  if (!code) {
    if (code.error().message().find("already linked") != std::string::npos) return Fail(kErrAlreadyLinked);
    return Fail(code.error());
  }
  logger.Info("whatsapp: phone pairing code issued");
  return code;
}

}  // namespace parlevo::whatsapp
