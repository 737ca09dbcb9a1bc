// How long a person would take to type a message or pick an attachment. WhatsApp watches for
// accounts that send faster than people can, so every send waits this long first.
#pragma once

#include <string_view>

#include "base/time.hpp"

namespace parlevo::whatsapp {

// Stateless; draws from the process-wide random source. THREAD-SAFETY: safe for concurrent use.
class HumanSimulator {
 public:
  // 800-1199 ms for an empty text; otherwise 170-340 ms per character with noise and an occasional
  // pause, kept within 0.8-7 s.
  Duration CalculateTypingDelay(std::string_view text) const;
  // 1.2-4.5 s, around 2.2 s.
  Duration CalculateAttachmentDelay() const;
};

}  // namespace parlevo::whatsapp
