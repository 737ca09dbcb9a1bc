/*
 * Event logs opened here go to standard error, labelled with source.
 */
#include "platform/event_log.hpp"

namespace parlevo::platform {

Result<std::unique_ptr<EventLog>> OpenEventLog(std::string_view source) {
  return NewStderrEventLog(std::string(source));
}

}  // namespace parlevo::platform
