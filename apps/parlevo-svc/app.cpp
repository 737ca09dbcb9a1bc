#include "app.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.hpp"
#include "base/time.hpp"
#include "cluster/discovery.hpp"
#include "cluster/hub_server.hpp"
#include "cluster/spool.hpp"
#include "handshake/handshake.hpp"
#include "httpapi/state.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "outbox/receipts.hpp"
#include "outbox/reminder_cooldown.hpp"
#include "platform/env.hpp"
#include "platform/data_dir.hpp"
#include "reminder/engine.hpp"
#include "tally/ini_guard.hpp"
#include "whatsapp/bridge_library.hpp"
#include "whatsapp/device_client.hpp"
#include "whatsapp/sender.hpp"
#include "whatsapp/simulated_library.hpp"

namespace parlevo {
namespace {

constexpr auto kServerShutdownLimit = std::chrono::seconds(5);
constexpr auto kWorkerInterval = std::chrono::milliseconds(500);

std::string JoinPath(const std::string& dir, std::string_view name) {
  return PathText(U8Path(dir) / U8Path(name));
}

}  // namespace

std::shared_ptr<whatsapp::Library> MakeWhatsAppLibrary(const std::string& data_dir, const Logger& logger) {
  const char* choice = std::getenv("PARLEVO_WHATSAPP");
  if (choice && std::string_view(choice) == "simulator") {
    return whatsapp::SimulatedLibrary::Create(whatsapp::SimulatorOptionsFromEnv(data_dir));
  }
  (void)logger;
  return std::make_shared<whatsapp::BridgeLibrary>();
}

App::App(Logger log, std::string ver, std::string data_dir)
    : logger(std::move(log)),
      version(std::move(ver)),
      dataDir_(std::move(data_dir)),
      queuePath_(JoinPath(dataDir_, "outbox.db")) {}

App::~App() = default;

Status App::Run(const Context& ctx) {
  // Closed after "shutdown complete": a line from a straggling thread must not follow it.
  auto log_gate = std::make_shared<ClosableSink>(logger.sink());
  logger = logger.WithSink(log_gate);

  // 1. Data directory.
  if (auto st = platform::CreateDataDir(dataDir_); !st) return Fail(Wrap(st.error(), "create data dir"));

  // 2. Outbox; closed on every way out from here on.
  auto opened = outbox::Open(queuePath_, logger.Component("outbox"), nullptr, nullptr);
  if (!opened) return Fail(Wrap(opened.error(), "open outbox"));
  std::unique_ptr<outbox::Outbox> outbox = std::move(*opened);
  // Tests shorten the spacing of payment reminders; otherwise it is drawn for each reminder.
  if (auto v = platform::Getenv("PARLEVO_REMINDER_COOLDOWN_SECONDS"); v && !v->empty()) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end != v->c_str() && *end == '\0' && n > 0) {
      outbox::SetReminderCooldown(std::chrono::seconds(n));
    } else {
      logger.Warn("ignoring PARLEVO_REMINDER_COOLDOWN_SECONDS; not a positive number of seconds", {{"value", *v}});
    }
  }
  // Receipts reach the outbox through a queue that outlives the WhatsApp session feeding it.
  outbox::ReceiptQueue receipts(*outbox, logger.Component("receipts"));

  // Tear-down in the reverse order of set-up; each step exists only once its set-up ran.
  std::unique_ptr<loopback::Server> server;
  std::shared_ptr<whatsapp::DeviceClient> session;
  std::unique_ptr<httpapi::State> state;
  std::unique_ptr<loopback::Authenticator> auth;  // outlives the server that calls it
  struct TearDown {
    App* app;
    std::unique_ptr<loopback::Server>* server;
    std::shared_ptr<whatsapp::DeviceClient>* session;
    std::unique_ptr<outbox::Outbox>* outbox;
    bool done = false;
    ~TearDown() { Run(); }
    void Run() {
      if (std::exchange(done, true)) return;
      if (*server) {
        (void)(*server)->Shutdown(Context().WithTimeout(kServerShutdownLimit));
      }
      {
        std::lock_guard lock(app->clusterMu);
        app->stopClusterRoles();
      }
      if (*session) {
        if (auto st = (*session)->Close(); !st) app->logger.Error("whatsapp.Close", {{"err", st.error()}});
      }
      app->box = nullptr;
      app->httpState = nullptr;
      if (auto st = (*outbox)->Close(); !st) app->logger.Error("outbox.Close", {{"err", st.error()}});
    }
  } teardown{this, &server, &session, &outbox};

  // 3-5. WhatsApp session: created, started (a failure is only logged), bans pause the outbox.
  Logger wa_logger = logger.Component("whatsapp");
  std::shared_ptr<whatsapp::Library> library = MakeWhatsAppLibrary(dataDir_, wa_logger);
  library->OnMessageStatus([&receipts](const whatsapp::MessageStatus& st) {
    receipts.Push({.MessageID = st.ID, .Status = st.Status, .Code = st.Code, .Permanent = st.Permanent});
  });
  // The bridge boots on a task of the session's: the API below must answer meanwhile.
  auto created = whatsapp::NewDeviceClient(JoinPath(dataDir_, "session"), wa_logger, library,
                                           {.open_in_background = true});
  if (!created) return Fail(Wrap(created.error(), "init whatsapp"));
  session = std::shared_ptr<whatsapp::DeviceClient>(std::move(*created));
  if (auto st = session->Start(ctx); !st) logger.Warn("whatsapp.Start", {{"err", st.error()}});
  outbox::Outbox* box_for_ban = outbox.get();
  session->OnTemporaryBan(
      [box_for_ban](const std::string& advice, TimePoint expiry) { box_for_ban->Pause(expiry, advice); });

  // 6-7. Shared signing secret and the authenticator.
  auto secret = handshake::LoadOrCreateSecret(loopback::GenerateSecret);
  if (!secret) return Fail(Wrap(secret.error(), "load HMAC secret"));
  auth = std::make_unique<loopback::Authenticator>(*secret, SystemClock());

  // 8-10. API state.
  state = std::make_unique<httpapi::State>();
  state->Outbox = outbox.get();
  state->Client = session;
  state->Logger = logger.Component("httpapi");
  state->Version = version;
  state->Started = SystemNow();
  state->DataDir = dataDir_;
  if (exitForRestart) state->Exit = exitForRestart;
  {
    const std::string spool_dir = (std::filesystem::path(dataDir_) / "spool").string();
    std::error_code ec;
    std::filesystem::create_directories(spool_dir, ec);
    if (ec) logger.Warn("cluster: spool folder", {{"err", ec.message()}});
    else state->ClusterSpool = std::make_shared<cluster::Spool>(spool_dir);
  }
  // The reminder engine and its daily scheduler; the scheduler stops before the outbox closes.
  // Reminders are queued as sends are, so a spoke's go to its hub.
  state->Reminders = reminder::NewEngine(dataDir_, outbox.get(), logger);
  state->WireReminders();
  state->Reminders->StartScheduler(ctx);
  struct StopReminders {
    std::shared_ptr<reminder::Engine> engine;
    ~StopReminders() { engine->StopScheduler(); }
  } stop_reminders{state->Reminders};
  box = outbox.get();
  httpState = state.get();
  state->OnClusterModeChange = [this] { return applyClusterMode(); };
  iniGuard = std::make_shared<tally::IniGuard>(JoinPath(dataDir_, "tally_ini_guard.json"));
  state->TallyIniGuardState = [guard = iniGuard] { return guard->State(); };
  state->TallyIniGuardResume = [guard = iniGuard] { guard->Resume(); };

  // 11. Cluster roles; they are stopped by the tear-down.
  if (auto st = applyClusterMode(); !st) logger.Warn("apply cluster mode", {{"err", st.error()}});

  // 12-14. Loopback server and the rendezvous.
  server = std::make_unique<loopback::Server>(auth->Middleware(httpapi::Routes(*state)));
  if (auto st = server->Start(); !st) return Fail(Wrap(st.error(), "start loopback"));
  logger.Info("loopback listening", {{"addr", server->Addr()}});
  if (auto st = handshake::PublishPort(static_cast<uint32_t>(server->Port())); !st)
    logger.Warn("handshake.PublishPort", {{"err", st.error()}});
  if (auto st = handshake::PublishVersion(version); !st)
    logger.Warn("handshake.PublishVersion", {{"err", st.error()}});

  // 15. The spoke's status sync; it idles unless this PC is a spoke, and ends before the tear-down.
  CancelSource sync_cancel(ctx);
  // A loop that throws is logged and started again after a pause: the process never ends for it.
  auto guarded = [this](const char* what, auto loop, const Context& loop_ctx) {
    for (;;) {
      try {
        (this->*loop)(loop_ctx);
        return;
      } catch (const std::exception& e) {
        logger.Error(std::string(what) + ": unexpected failure; going on", {{"err", Error(e.what())}});
      } catch (...) {
        logger.Error(std::string(what) + ": unexpected failure; going on");
      }
      if (!loop_ctx.SleepFor(std::chrono::seconds(3))) return;
    }
  };
  std::jthread sync_thread([&guarded, sync_ctx = sync_cancel.context()] {
    guarded("spoke sync", &App::spokeSyncLoop, sync_ctx);
  });
  std::jthread forward_thread([&guarded, sync_ctx = sync_cancel.context()] {
    guarded("spoke forward", &App::spokeForwardLoop, sync_ctx);
  });
  struct CancelOnExit {
    CancelSource* source;
    ~CancelOnExit() { source->Cancel(); }
  } cancel_sync{&sync_cancel};
  // Background tasks; they end with the run context.
  std::jthread self_heal([this, ctx] { selfHealLoop(ctx); });

  // 16-17. The single outbox worker with the WhatsApp sender.
  whatsapp::Sender sender(session, logger.Component("sender"), outbox.get());
  std::jthread worker([&, this] {
    // An exception must not end the process; the worker logs it and goes on after a pause.
    for (;;) {
      try {
        Status st = outbox->RunWithInterval(ctx, sender, kWorkerInterval);
        if (!st && !Is(st.error(), kCanceled)) logger.Error("outbox worker exited", {{"err", st.error()}});
        return;
      } catch (const std::exception& e) {
        logger.Error("outbox worker: unexpected failure; going on", {{"err", Error(e.what())}});
      } catch (...) {
        logger.Error("outbox worker: unexpected failure; going on");
      }
      if (!ctx.SleepFor(kWorkerInterval)) return;
    }
  });

  // 18-20.
  logger.Info("service ready",
              {{"version", version}, {"data_dir", dataDir_}, {"loopback_port", static_cast<int64_t>(server->Port())}});
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    ctx.Wait(cv, lock, [] { return false; });
  }
  logger.Info("shutdown signalled, draining...");
  worker.join();
  // The tasks that use the outbox end before it closes.
  state->Reminders->StopScheduler();
  sync_cancel.Cancel();
  sync_thread.join();
  forward_thread.join();
  self_heal.join();
  receipts.Flush();
  // "shutdown complete" is the last line: everything is closed by then.
  teardown.Run();
  logger.Info("shutdown complete");
  log_gate->Close();
  return Ok();
}

}  // namespace parlevo
