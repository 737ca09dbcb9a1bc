// The hub when the disk fails under a staged file. This test binary is linked with
// -Wl,--wrap=fsync, so the flush of every staged file comes through __wrap_fsync below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "cluster/hub_server.hpp"
#include "outbox/outbox.hpp"

extern "C" int __real_fsync(int fd);
static std::atomic<bool> g_fail_staging{false};
// Fails the flush of files under a staging folder while g_fail_staging is set.
extern "C" int __wrap_fsync(int fd) {
  if (g_fail_staging) {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (!ec && path.find("/staging/") != std::string::npos) {
      errno = EIO;
      return -1;
    }
  }
  return __real_fsync(fd);
}

namespace parlevo::cluster {
namespace {

namespace fs = std::filesystem;

// A staged file the disk would not flush takes its item with it, so that the spoke's next try is
// staged afresh instead of finding an item whose file may be lost.
TEST(StageFaultTest, AFileTheDiskDoesNotFlushLeavesNoItem) {
  const fs::path dir = fs::temp_directory_path() / ("stage_fault_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto box = outbox::Open((dir / "outbox.db").string());
  ASSERT_TRUE(box) << box.error().message();
  auto hub = NewHub(dir.string(), box->get(), Logger());
  ASSERT_TRUE(hub) << hub.error().message();
  auto server = NewHubServer(*hub, {.host = "127.0.0.1", .port = 0});
  ASSERT_TRUE(server->Start(Logger()));
  auto paired = Pair(Context().WithTimeout(std::chrono::seconds(10)), "127.0.0.1", (*hub)->PairingCode, server->Port());
  ASSERT_TRUE(paired) << paired.error().message();
  auto fwd = NewForwarder(
      {.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = paired->Secret, .SpokeID = paired->SpokeID},
      server->Port());
  ASSERT_TRUE(fwd);
  const fs::path pdf = dir / "INV-9.pdf";
  std::ofstream(pdf, std::ios::binary) << "%PDF-1.4 invoice nine";
  const IngestRequest send{.Recipient = "9876543210", .Kind = "file", .IdempotencyKey = "inv-9"};

  g_fail_staging = true;
  ForwardResult failed = (*fwd)->Forward(Context(), send, pdf.string());
  g_fail_staging = false;
  EXPECT_EQ(failed.http_status, 500);
  ASSERT_TRUE(failed.response);
  EXPECT_EQ(failed.response->Error, "could not stage file");
  EXPECT_TRUE((*box)->List(0)->empty());
  EXPECT_TRUE(fs::is_empty((*hub)->StagingDir));

  ForwardResult sent = (*fwd)->Forward(Context(), send, pdf.string());
  ASSERT_TRUE(sent.response && !sent.error) << (sent.error ? sent.error->message() : "");
  auto item = (*box)->Get(sent.response->MessageID);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->Status, outbox::kStatusPending);
  std::ifstream staged((*item)->FilePath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), "%PDF-1.4 invoice nine");

  server.reset();
  box->reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parlevo::cluster
