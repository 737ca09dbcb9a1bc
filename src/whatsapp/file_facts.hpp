// What the files of an item are when it is queued, and whether they are still that at send time.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "outbox/item.hpp"

namespace parlevo::whatsapp {

// WhatsApp refuses documents above 2 GB.
inline constexpr int64_t kMaxDocumentBytes = int64_t{2} << 30;

// The file's size and modification time; nullopt when it does not exist. Errors: it cannot be
// examined, or it is not a regular file.
Result<std::optional<outbox::FileFact>> StatFile(const std::string& path);

// Records on a file item the files its path stands for, as they are now, so that the send can
// refuse a file replaced in between. Records nothing when a file is not there yet (it is then
// sent as found) or when the item carries no file.
void RecordFileFacts(outbox::Item& item);

}  // namespace parlevo::whatsapp
