// The API's route table.
#include <filesystem>

#include "base/file.hpp"
#include "loopback/http/router.hpp"
#include "httpapi/state.hpp"

namespace parlevo::httpapi {

// Turns a State into one handler by binding each method and path to a State member function. The
// order is fixed: the template store must exist before its safety level can set the outbox's
// cooldown, and both steps come before a handler is returned that could serve a request. The
// handlers hold a reference to the State, not a copy, so they share its queue, session and cluster
// fields. DataDir, and Outbox if there is one, must therefore be set before the call.
loopback::Handler Routes(State& s) {
  // A store the caller already put in State is kept; DataDir is read here only when Templates is
  // null.
  if (!s.Templates)
    s.Templates = NewTemplateManager(PathText(U8Path(s.DataDir) / "templates.json"));
  // Load falls back to the defaults when the file cannot be read or parsed, so no error path is
  // needed. "safe" gives the factor 1.5, "standard" or an empty level 1.0.
  s.updateOutboxCooldownScale(s.Templates->Load().SafetyLevel);

  loopback::Router r;
  // The inner lambda refers to the State itself, so it stays valid after Routes returns; fn is
  // copied because it ends with the call.
  auto h = [&s](void (State::*fn)(Request&, Response&)) {
    return [&s, fn](Request& req, Response& res) { (s.*fn)(req, res); };
  };
  r.Get("/api/health", h(&State::handleHealth));
  r.Get("/api/status", h(&State::handleStatus));
  r.Get("/api/settings/templates", h(&State::handleGetTemplates));
  r.Post("/api/settings/templates", h(&State::handleSaveTemplates));
  r.Get("/api/whatsapp/qr", h(&State::handleWhatsAppQR));
  r.Post("/api/whatsapp/logout", h(&State::handleWhatsAppLogout));
  r.Post("/api/whatsapp/reconnect", h(&State::handleWhatsAppReconnect));
  r.Post("/api/whatsapp/pair-phone", h(&State::handleWhatsAppPairPhone));
  r.Post("/api/whatsapp/reset", h(&State::handleWhatsAppReset));
  r.Post("/api/service/restart", h(&State::handleServiceRestart));
  r.Post("/api/send-message", h(&State::handleSendMessage));
  r.Post("/api/send-file", h(&State::handleSendFile));
  r.Post("/api/send-file-with-message", h(&State::handleSendFileWithMessage));
  r.Get("/api/queue/stats", h(&State::handleQueueStats));
  r.Get("/api/queue/list", h(&State::handleQueueList));
  r.Get("/api/queue/item/{id}", h(&State::handleQueueItem));
  r.Post("/api/queue/item/{id}/resend", h(&State::handleQueueResend));
  r.Post("/api/queue/item/{id}/cancel", h(&State::handleCancelQueueItem));
  r.Post("/api/queue/item/{id}/delete", h(&State::handleQueueDelete));
  // Both delete paths name their parameter id, so one handler can serve them.
  r.Post("/api/queue/{id}/delete", h(&State::handleQueueDelete));
  r.Post("/api/queue/cancel", h(&State::handleCancelQueue));
  r.Get("/api/diagnostics", h(&State::handleDiagnostics));
  r.Get("/api/safety/status", h(&State::handleSafetyStatus));
  r.Post("/api/safety/resume", h(&State::handleSafetyResume));
  r.Get("/api/safety/invalid-numbers", h(&State::handleInvalidNumbers));
  r.Get("/api/safety/quiet-hours", h(&State::handleGetQuietHours));
  r.Post("/api/safety/quiet-hours", h(&State::handleSetQuietHours));
  r.Post("/api/safety/reset-variation", h(&State::handleResetVariation));
  r.Post("/api/admin/restart-service", h(&State::handleAdminRestartService));
  r.Post("/api/admin/start-service", h(&State::handleAdminStartService));
  r.Get("/api/reminders/config", h(&State::handleGetReminderConfig));
  r.Post("/api/reminders/config", h(&State::handleSaveReminderConfig));
  r.Post("/api/reminders/test-tally", h(&State::handleTestTallyConnection));
  r.Get("/api/reminders/preview", h(&State::handleReminderPreview));
  r.Post("/api/reminders/trigger", h(&State::handleReminderTrigger));
  r.Post("/api/reminders/cancel-queue", h(&State::handleCancelReminderQueue));
  r.Get("/api/reminders/history", h(&State::handleReminderHistory));
  r.Get("/api/reminders/status", h(&State::handleReminderStatus));
  r.Get("/api/reminders/collections", h(&State::handleReminderCollections));
  r.Get("/api/tally/ini-guard", h(&State::handleTallyIniGuard));
  r.Post("/api/tally/ini-guard/resume", h(&State::handleTallyIniResume));
  r.Get("/api/cluster/config", h(&State::handleClusterConfig));
  r.Post("/api/cluster/mode", h(&State::handleClusterMode));
  r.Get("/api/cluster/status", h(&State::handleClusterStatus));
  return loopback::AsHandler(std::move(r));
}

}  // namespace parlevo::httpapi
