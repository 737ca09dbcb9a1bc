// parlevo-send against a real server: it finds the service through the registry, signs as a
// client must, and reports failures through its exit status.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "handshake/handshake.hpp"
#include "loopback/http/reply.hpp"
#include "loopback/http/router.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/server.hpp"
#include "loopback/sign.hpp"
#include "platform/child.hpp"
#include "platform/host.hpp"
#include "platform/registry.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::loopback {
namespace {

// A status of -1 means the tool could not be started; err then holds the reason.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

using Args = std::vector<std::string>;

// Makes the label for a traced case: {"call", "GET"} becomes "call GET". Nothing is quoted, so it
// is for reading only.
std::string Joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A console program's text streams end their lines with CR LF on Windows; the tests compare text.
std::string HostLinesToLf(std::string text) {
  // Drops a CR only when an LF follows, so "a\r\nb\rc" becomes "a\nb\rc". Elsewhere the text is
  // returned untouched, and a stray CR would show up in the comparison.
  if (!platform::kIsWindows) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
  return out;
}

// Runs the tool with these arguments, no shell between, and collects both of its streams.
ToolRun RunSend(const Args& args) {
  platform::ChildOptions opts;
  opts.argv.push_back(PARLEVO_SEND_BIN);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  auto child = platform::Child::Start(opts);
  if (!child) return {-1, "", child.error().message()};
  (*child)->CloseInput();
  std::string out, err;
  // The two streams are drained at the same time. Reading one to its end first could hang: a tool
  // that fills the other pipe would wait for us while we wait for it.
  std::thread errors([&] {
    char buf[4096];
    while (size_t n = (*child)->ReadErrors(buf, sizeof(buf))) err.append(buf, n);
  });
  char buf[4096];
  while (size_t n = (*child)->ReadOutput(buf, sizeof(buf))) out.append(buf, n);
  // The thread writes into err, so it must have ended before err is moved out below.
  errors.join();
  return {(*child)->Wait().exit_code, HostLinesToLf(std::move(out)), HostLinesToLf(std::move(err))};
}

class SendToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The authenticator checks against the same stored secret the tool later looks up, so no test
    // has to hand it over.
    auto secret = handshake::LoadOrCreateSecret(GenerateSecret);
    ASSERT_TRUE(secret) << secret.error().message();
    auth_ = std::make_unique<Authenticator>(*secret, SystemClock());

    loopback::Router r;
    // Runs on the server's threads while the test runs on its own, hence the lock around seen_. It
    // captures the fixture, so the server has to be shut down before the fixture goes.
    auto record = [this](Request& req, Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      loopback::writeJSON(res, 200, json::Json{{"success", true}});
    };
    r.Post("/api/send-message", record);
    r.Post("/api/send-file", record);
    r.Post("/api/send-file-with-message", record);
    r.Get("/api/queue/list", record);
    r.Post("/api/refuse", [](Request&, Response& res) { loopback::writeError(res, 400, "recipient is required"); });
    r.Post("/api/declined", [](Request&, Response& res) {
      loopback::writeJSON(res, 200, json::Json{{"success", false}, {"message", "Both text and PDF are disabled"}});
    });
    // The authenticator stands in front of the router, so a request with a wrong signature never
    // reaches record or seen_.
    server_ = std::make_unique<Server>(auth_->Middleware(loopback::AsHandler(std::move(r))));
    ASSERT_TRUE(server_->Start());
    // Comes after Start because the port is not known before.
    ASSERT_TRUE(handshake::PublishPort(static_cast<uint32_t>(server_->Port())));
  }
  void TearDown() override {
    (void)server_->Shutdown(Context().WithTimeout(std::chrono::seconds(5)));
    Unpublish();
  }

  // Removes what the service published, as if it had never run.
  void Unpublish() {
    (void)platform::DeleteRegistryKey(platform::Hive::kLocalMachine, handshake::kKeyPath, platform::View::k64);
  }

  platform::testing::TempEnv env_;
  // Declared before server_ and so destroyed after it, because the server's handler was built from
  // this authenticator.
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<Request> seen_;  // guarded by mu_
};

TEST_F(SendToolTest, SendsEachCommandSignedWithThePublishedSecret) {
  struct Case {
    Args args;
    const char* path;
    const char* body;
  };
  // Bodies are compared as text, so key order and the escaping of < and > matter. The value of
  // --text is sent as message by one command and as caption by the other, and a key without its
  // option is left out.
  const Case cases[] = {
      {{"message", "--to", "9876543210", "--text", "Hello <you>", "--key", "k1"}, "/api/send-message",
       R"({"recipient":"9876543210","message":"Hello \u003cyou\u003e","idempotency_key":"k1"})"},
      {{"file", "--to", "919876543210", "--path", "/srv/a.pdf", "--text", "Bill"}, "/api/send-file",
       R"({"recipient":"919876543210","file_path":"/srv/a.pdf","caption":"Bill"})"},
      {{"voucher", "--to", "9876543210", "--type", "sale", "--path", "C:\\Bills\\1.pdf", "--message",
        "__TEMPLATE__[PartyName=Acme]"},
       "/api/send-file-with-message",
       R"({"recipient":"9876543210","file_path":"C:\\Bills\\1.pdf","voucher_type":"sale","message":"__TEMPLATE__[PartyName=Acme]"})"},
      {{"call", "GET", "/api/queue/list?limit=5"}, "/api/queue/list", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    ToolRun run = RunSend(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"success\":true}\n");
    // Taken only after the tool has finished: the handler needs the same mutex to record the
    // request, so holding it during the run would block the reply.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(seen_.empty());
    const Request& got = seen_.back();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body, c.body);
    // Tests the first character of the expected body: the GET case has an empty one and must carry
    // no content type.
    EXPECT_EQ(got.Header("Content-Type"), *c.body ? "application/json" : "");
    EXPECT_EQ(got.Header(kNonceHeader).size(), 16u);
  }
  // The lock of the loop is gone with its last pass. The last request recorded is the call case,
  // whose query was split off from the path.
  std::lock_guard lock(mu_);
  EXPECT_EQ(seen_.back().Query("limit"), "5");
}

TEST_F(SendToolTest, FailuresExitNonZero) {
  ToolRun refused = RunSend({"call", "POST", "/api/refuse", "{}"});
  EXPECT_EQ(refused.status, 1);
  // The server's answer goes to standard output even when it is a refusal; the error stream is for
  // the tool's own failures.
  EXPECT_EQ(refused.out, "{\"success\":false,\"error\":\"recipient is required\"}\n");

  ToolRun wrong_secret = RunSend({"call", "GET", "/api/queue/list", "--secret-hex", std::string(64, 'a')});
  EXPECT_EQ(wrong_secret.status, 2) << "options come before the arguments";
  // The same key placed before the arguments is accepted. It has the right form, 64 hex digits for
  // 32 bytes, but is not the published one, so the server is what refuses it.
  wrong_secret = RunSend({"call", "--secret-hex", std::string(64, 'a'), "GET", "/api/queue/list"});
  EXPECT_EQ(wrong_secret.status, 1);
  EXPECT_EQ(wrong_secret.out, "loopback: signature mismatch\n");

  // A 200 reply that says it did not do what was asked is a failure too.
  ToolRun declined = RunSend({"call", "POST", "/api/declined", "{}"});
  EXPECT_EQ(declined.status, 1);
  EXPECT_EQ(declined.out, "{\"message\":\"Both text and PDF are disabled\",\"success\":false}\n");

  // Read while the server still runs, so the test does not depend on what Port() gives after a
  // shutdown.
  const int port = server_->Port();
  ASSERT_TRUE(server_->Shutdown(Context().WithTimeout(std::chrono::seconds(5))));
  ToolRun down = RunSend({"call", "--port", std::to_string(port), "GET", "/api/queue/list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "parlevo-send: connection refused: is parlevo-svc running? (127.0.0.1:" + std::to_string(port) +
                          ")\n");

  Unpublish();
  ToolRun unpublished = RunSend({"message", "--to", "9876543210", "--text", "hi"});
  EXPECT_EQ(unpublished.status, 1);
  // With nothing published the tool has no server to ask, so it must fail by itself and print no
  // reply.
  EXPECT_EQ(unpublished.out, "");
  EXPECT_EQ(unpublished.err, "parlevo-send: handshake: service has not published port/secret (read from " +
                                 platform::RegistryPlace() +
                                 "; is parlevo-svc running, and does PARLEVO_REGISTRY_DIR name the folder it uses?)\n");
}

}  // namespace
}  // namespace parlevo::loopback
