// The outbox's sender: turns one claimed item into WhatsApp messages through a Client.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "outbox/item.hpp"
#include "outbox/sender.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::whatsapp {

// Sender checks the number (through the verdict cache when the client can check numbers), then
// sends the item as a text or as captioned files, and records the message IDs on the item when
// the client reports them. Failures carry the outbox's error classes.
// THREAD-SAFETY: Send is called by the single outbox worker; the verdict cache, when given, must
// outlive the sender.
class Sender final : public outbox::Sender {
 public:
  Sender(std::shared_ptr<Client> client, Logger logger = {}, outbox::VerdictCache* verdicts = nullptr);

  Status Send(const Context& ctx, outbox::Item& item) override;

 private:
  Status preflight(const Context& ctx, const std::string& recipient);
  Status sendFiles(const Context& ctx, FilesClient& client, outbox::Item& item);
  void logSent(const outbox::Item& item);

  std::shared_ptr<whatsapp::Client> client_;
  Logger logger_;
  outbox::VerdictCache* verdicts_;
};

}  // namespace parlevo::whatsapp
