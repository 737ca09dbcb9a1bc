/*
 * Copies just an item's sent files and message IDs onto its stored record; a failure is logged and
 * also returned.
 */
#include "outbox/outbox.hpp"

namespace parlevo::outbox {

Status Outbox::notePartialSend(const Item& item) {
  auto stored = mutateItem(item.ID, [&](Item& it) {
    it.SentFiles = item.SentFiles;
    it.MessageIDs = item.MessageIDs;
  });
  if (!stored) {
    logger_.Error("outbox: note partial send", {{"id", item.ID}, {"err", stored.error()}});
    return Fail(stored.error());
  }
  return Ok();
}

}  // namespace parlevo::outbox
