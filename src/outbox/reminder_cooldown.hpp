// The spacing of payment reminders, which the service may shorten for tests.
#pragma once

#include "base/time.hpp"

namespace parlevo::outbox {

// Replaces the reminder cooldown (normally drawn between 60 and 300 s for each reminder) with d for
// the whole process, still scaled by the safety level; zero or less restores the drawn one. The
// service sets it from PARLEVO_REMINDER_COOLDOWN_SECONDS. THREAD-SAFETY: safe from any thread.
void SetReminderCooldown(Duration d);

}  // namespace parlevo::outbox
