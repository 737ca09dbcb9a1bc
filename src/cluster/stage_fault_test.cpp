// The hub when the disk fails under a staged file, or the hub stops while one is being flushed.
// This test binary is linked with -Wl,--wrap=fsync, so the flush of every staged file comes
// through __wrap_fsync below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "cluster/hub_server.hpp"
#include "outbox/outbox.hpp"
#include "platform/testing/child_process.hpp"

extern "C" int __real_fsync(int fd);
static std::atomic<bool> g_fail_staging{false};
static std::atomic<bool> g_hold_staging{false};
// Fails the flush of files under a staging folder while g_fail_staging is set, and never ends it
// while g_hold_staging is (the process is stopped meanwhile).
extern "C" int __wrap_fsync(int fd) {
  if (g_fail_staging || g_hold_staging) {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (!ec && path.find("/staging/") != std::string::npos) {
      while (g_hold_staging) std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

const IngestRequest kSendTen{.Recipient = "9876543210", .Kind = "file", .IdempotencyKey = "inv-10"};
constexpr std::string_view kInvoiceTen = "%PDF-1.4 invoice ten, whole";

// A hub in the folder arg ("<dir>|lose" or "<dir>|keep") takes a spoke's send and stops while the
// send's file is being flushed, its item already committed: with the file cut short first
// ("lose", as a power cut leaves a file the disk never got) or whole ("keep"). The spoke's
// pairing is left in <dir>/spoke.txt. Exit 0 when it got that far.
PARLEVO_TEST_CHILD(StopWhileStaging) {
  const fs::path dir = arg.substr(0, arg.find('|'));
  const bool lose = arg.ends_with("|lose");
  auto box = outbox::Open((dir / "outbox.db").string());
  if (!box) return 2;
  auto hub = NewHub(dir.string(), box->get(), Logger());
  if (!hub) return 2;
  auto server = NewHubServer(*hub, {.host = "127.0.0.1", .port = 0});
  if (!server->Start(Logger())) return 2;
  auto paired = Pair(Context().WithTimeout(std::chrono::seconds(10)), "127.0.0.1", (*hub)->PairingCode, server->Port());
  if (!paired) return 2;
  std::ofstream(dir / "spoke.txt") << paired->Secret << "\n" << paired->SpokeID << "\n";
  auto fwd = NewForwarder(
      {.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = paired->Secret, .SpokeID = paired->SpokeID},
      server->Port());
  if (!fwd) return 2;
  std::ofstream(dir / "INV-10.pdf", std::ios::binary) << kInvoiceTen;
  g_hold_staging = true;
  std::thread([&] { (void)(*fwd)->Forward(Context(), kSendTen, (dir / "INV-10.pdf").string()); }).detach();
  for (int i = 0; i < 400; ++i) {
    auto items = (*box)->List(0);
    if (items && items->size() == 1) {
      if (lose) fs::resize_file((*items)[0].FilePath, 4);
      std::fflush(nullptr);
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 3;
}

// The item of a send is committed while its file is flushed; should the hub stop in between, its
// next start keeps the item only if the file is whole, and otherwise lets the spoke's next try
// (which never had an answer) stage the send afresh.
TEST(StageFaultTest, AHubStoppedWhileFlushingKeepsOnlyItemsWhoseFilesAreWhole) {
  for (const bool lose : {true, false}) {
    SCOPED_TRACE(lose ? "file cut short" : "file whole");
    const fs::path dir = fs::temp_directory_path() / ("stage_stop_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    platform::testing::ChildRun run =
        platform::testing::RunChild("StopWhileStaging", dir.string() + (lose ? "|lose" : "|keep"));
    ASSERT_EQ(run.exit_code, 0) << run.output;

    auto box = outbox::Open((dir / "outbox.db").string());
    ASSERT_TRUE(box) << box.error().message();
    ASSERT_EQ((*box)->Notes()->size(), 1u);
    auto hub = NewHub(dir.string(), box->get(), Logger());
    ASSERT_TRUE(hub) << hub.error().message();
    EXPECT_TRUE((*box)->Notes()->empty());
    auto items = (*box)->List(0);
    ASSERT_TRUE(items);
    if (!lose) {
      ASSERT_EQ(items->size(), 1u);
      EXPECT_EQ((*items)[0].Status, outbox::kStatusPending);
      std::ifstream staged((*items)[0].FilePath, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), kInvoiceTen);
    } else {
      EXPECT_TRUE(items->empty());
      EXPECT_TRUE(fs::is_empty((*hub)->StagingDir));
      // The spoke tries again with the same key and pairing: staged afresh, and whole.
      std::ifstream pairing(dir / "spoke.txt");
      std::string secret, spoke;
      std::getline(pairing, secret);
      std::getline(pairing, spoke);
      auto server = NewHubServer(*hub, {.host = "127.0.0.1", .port = 0});
      ASSERT_TRUE(server->Start(Logger()));
      auto fwd = NewForwarder({.Mode = "spoke", .HubHost = "127.0.0.1", .ClusterSecret = secret, .SpokeID = spoke},
                              server->Port());
      ASSERT_TRUE(fwd);
      ForwardResult sent = (*fwd)->Forward(Context(), kSendTen, (dir / "INV-10.pdf").string());
      ASSERT_TRUE(sent.response && !sent.error) << (sent.error ? sent.error->message() : "");
      auto item = (*box)->Get(sent.response->MessageID);
      ASSERT_TRUE(item && *item);
      std::ifstream staged((*item)->FilePath, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged), {}), kInvoiceTen);
    }
    hub->reset();
    box->reset();
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace parlevo::cluster
