// Log lines for people reading a console: key=value text instead of JSON objects.
#pragma once

#include <memory>

#include "base/log.hpp"

namespace parlevo::updater {

// A sink that rewrites each JSON log line as `time=... level=INFO msg="..." key=value ...` and
// passes it on to `out`. Values with spaces, quotes or '=' are quoted.
std::shared_ptr<LogSink> TextSink(std::shared_ptr<LogSink> out);

}  // namespace parlevo::updater
