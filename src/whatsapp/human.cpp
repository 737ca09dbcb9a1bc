#include "whatsapp/human.hpp"

#include <algorithm>
#include <chrono>

#include "base/random.hpp"

namespace parlevo::whatsapp {
namespace {

size_t codePoints(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Duration millis(double ms) {
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

}  // namespace

Duration HumanSimulator::CalculateTypingDelay(std::string_view text) const {
  const size_t n = codePoints(text);
  if (n == 0) return millis(800.0 + static_cast<double>(random::UniformInt(0, 399)));
  const double per_char = 170.0 + 170.0 * random::Uniform01();
  double x = per_char * static_cast<double>(n);
  // A rare deep draw of the noise would make the time negative, and a long text would then go
  // out at the 0.8 s floor; a tenth of the typing time is the least the noise may leave.
  x = std::max(x + random::Normal() * 0.3 * x, 0.1 * x);
  if (random::Uniform01() < 0.1) x += 500.0 + 1000.0 * random::Uniform01();
  return millis(std::clamp(x, 800.0, 7000.0));
}

Duration HumanSimulator::CalculateAttachmentDelay() const {
  return millis(std::clamp(2200.0 + 700.0 * random::Normal(), 1200.0, 4500.0));
}

}  // namespace parlevo::whatsapp
