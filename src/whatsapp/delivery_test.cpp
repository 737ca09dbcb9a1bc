/*
 * Exercises sending through DeviceClient and Sender against a fake library, with real files in a
 * temporary folder. The fixture builds a paired, connected client; tests then set the fake's
 * errors, limits or socket state, call an operation and read back what the fake recorded in its
 * world: texts, media, presences and queries. Typing and pauses go to an injected timer, so their
 * lengths can be checked as values. Much of the checking concerns which failures are permanent and
 * which may be retried, and that nothing goes out after a refusal. The delay and path rules are
 * tested on their own, without the fixture.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "outbox/sender.hpp"
#include "whatsapp/device_client.hpp"
#include "whatsapp/fake_library_for_test.hpp"
#include "whatsapp/file_facts.hpp"
#include "whatsapp/human.hpp"
#include "whatsapp/resolve_files.hpp"
#include "whatsapp/sender.hpp"

namespace parlevo::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeLibrary;
using testing::InstantTimer;
using testing::MemoryVerdicts;
namespace fs = std::filesystem;

// The random suffix keeps concurrent runs apart. The folder and all its contents go away with the
// object.
class TempDir {
 public:
  TempDir() : path_(fs::path(::testing::TempDir()) / ("wa-del-" + *random::CryptoHex(6))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Creates missing parent folders and replaces an existing file. Binary mode keeps the byte count
  // equal to the content's length, which the size checks rely on; the temporary stream is closed
  // at the end of its statement, so the file is complete when the path is returned.
  std::string Write(const std::string& rel, const std::string& content = "x") const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

TEST(HumanSimulatorTest, DelaysStayWithinWhatAPersonNeeds) {
  const HumanSimulator h;
  struct Case {
    const char* name;
    std::string text;
    Duration lo, hi;
  };
  // The last case has equal bounds: 1000 characters must land exactly on the 7 s ceiling. Empty
  // text must still take at least 800 ms, because a file without a caption also goes through this
  // delay.
  const Case cases[] = {
      {"empty text", "", 800ms, 1199ms},
      {"short text", "Hello", 800ms, 7000ms},
      {"long text is clamped", std::string(1000, 'a'), 7000ms, 7000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single call may return any value in the range, so many draws are needed to catch one
    // outside it.
    for (int i = 0; i < 3000; ++i) {
      const Duration d = h.CalculateTypingDelay(c.text);
      ASSERT_GE(d, c.lo);
      ASSERT_LE(d, c.hi);
    }
  }
  // These bounds add to the typing delay when a file is sent, which is where the 800 ms + 1200 ms
  // minimum in the voucher test comes from.
  for (int i = 0; i < 300; ++i) {
    const Duration d = h.CalculateAttachmentDelay();
    ASSERT_GE(d, 1200ms);
    ASSERT_LE(d, 4500ms);
  }
}

TEST(ResolveFilesTest, ExpandsFoldersAndPageSiblings) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created under the case's folder
    std::string given;               // relative to the case's folder
    std::vector<std::string> want;   // relative to the case's folder
  };
  // In the first case INV-7.pdf exists but gives way to its two pages; with a single numbered
  // sibling the given file stays the answer. Case matters differently by pattern: "inv-7 pg 2.pdf"
  // counts as a page, while "INV-7_1.PDF" does not belong to "INV-7.pdf".
  const Case cases[] = {
      {"page siblings in any case, the file itself left out",
       {"INV-7.pdf", "INV-7 Pg 1.pdf", "inv-7 pg 2.pdf", "Other.pdf"},
       "INV-7.pdf",
       {"INV-7 Pg 1.pdf", "inv-7 pg 2.pdf"}},
      {"one numbered sibling is not a set", {"INV-7_1.pdf"}, "INV-7.pdf", {"INV-7.pdf"}},
      {"numbered siblings need the same extension case", {"INV-7_1.PDF", "INV-7_2.PDF"}, "INV-7.pdf", {"INV-7.pdf"}},
      {"numbered siblings", {"INV-7_2.pdf", "INV-7_1.pdf", ".INV-7_3.pdf"}, "INV-7.pdf",
       {"INV-7_1.pdf", "INV-7_2.pdf"}},
      {"a folder, dot-files skipped, sorted without case", {"INV-7/b.pdf", "INV-7/A.pdf", "INV-7/.tmp"}, "INV-7",
       {"INV-7/A.pdf", "INV-7/b.pdf"}},
      {"a file path whose stem is a folder", {"INV-8/p2.pdf", "INV-8/p1.pdf"}, "INV-8.pdf",
       {"INV-8/p1.pdf", "INV-8/p2.pdf"}},
      {"a page file stands for its document's pages only", {"X Pg 1.pdf", "x pg 2.pdf", "Y Pg 1.pdf", "cover.pdf"},
       "X Pg 1.pdf", {"X Pg 1.pdf", "x pg 2.pdf"}},
      {"a missing file is itself", {}, "later.pdf", {"later.pdf"}},
      // Other parties' documents that merely share the prefix never ride along.
      {"other documents sharing the prefix are not pages",
       {"INV.pdf", "INV_0001-Sharma.pdf", "INV_0002-Gupta.pdf"}, "INV.pdf", {"INV.pdf"}},
      {"numbered pages among other documents",
       {"INV_1.pdf", "INV_2.pdf", "INV_0002-Gupta.pdf", "INV_3a.pdf", "INV_.pdf"}, "INV.pdf",
       {"INV_1.pdf", "INV_2.pdf"}},
      {"page siblings need a page number", {"INV Pg 1.pdf", "INV Pg 2.pdf", "INV Pg Sharma.pdf"}, "INV.pdf",
       {"INV Pg 1.pdf", "INV Pg 2.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, since files left from an earlier one could count as siblings.
    TempDir dir;
    for (const auto& f : c.files) dir.Write(f);
    std::vector<std::string> want;
    // The comparison is between strings, so the slashes of the table must become the platform's
    // separator first.
    for (const auto& w : c.want) want.push_back((dir.path() / fs::path(w).make_preferred()).string());
    // The added spaces check that the path is trimmed. Vectors are compared element by element, so
    // the order of the pages is tested as well.
    EXPECT_EQ(resolveFiles("  " + (dir.path() / c.given).string() + " "), want);
  }
  // This empty list is what SendFileWithIDs turns into the permanent "no files found" error.
  EXPECT_TRUE(resolveFiles(" \t ").empty());
}

// A paired, connected device without a running session: the delivery operations need no more.
class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = std::make_shared<FakeDevice>();
    dev->Pair("919800000001");
    lib_->world->stored = dev;
    // One number is registered and one is not. Others are absent on purpose: tests use them for
    // the case where the library gives no answer.
    lib_->world->registered = {{"919811111111", true}, {"919822222222", false}};
    auto dc = NewDeviceClient((dir_.path() / "session").string(), Logger(sink_, LogLevel::kDebug), lib_,
                              {.timer = sleeper_, .sleeper = sleeper_});
    ASSERT_TRUE(dc.has_value()) << dc.error().message();
    dc_ = std::shared_ptr<DeviceClient>(std::move(*dc));
    // Both flags are needed: with the socket up but the account not logged in, each operation is
    // refused with ErrNotConnected.
    lib_->Current()->SetSocket(true, true);
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the client's
  // session path lies inside this folder.
  TempDir dir_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<FakeLibrary> lib_ = std::make_shared<FakeLibrary>();
  std::shared_ptr<InstantTimer> sleeper_ = std::make_shared<InstantTimer>();
  std::shared_ptr<DeviceClient> dc_;
};

// docs/INV-7.pdf itself is never written; the path only leads to its two pages. They differ in
// letter case, so the order found here also depends on sorting without case.
TEST_F(DeliveryTest, PagesOfOneVoucherGoOutInOrderWithTheCaptionOnTheFirst) {
  dir_.Write("docs/INV-7 Pg 1.pdf", "page one");
  dir_.Write("docs/inv-7 pg 2.pdf", "page two");
  std::vector<std::string> ids;
  auto st = dc_->SendFileWithIDs(Context(), "919811111111", (dir_.path() / "docs/INV-7.pdf").string(),
                                 "Your invoice", &ids);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ids, (std::vector<std::string>{"ID1", "ID2"}));
  const auto& media = lib_->world->media;
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].Caption, "Your invoice");
  EXPECT_EQ(media[1].Caption, "");
  EXPECT_EQ(media[0].FileName, "INV-7 Pg 1.pdf");
  EXPECT_EQ(media[0].Title, "INV-7 Pg 1.pdf");
  EXPECT_EQ(media[0].MimeType, "application/pdf");
  EXPECT_EQ(media[0].Class, MediaClass::kDocument);
  // "page one" has 8 bytes; the length comes from the check made before sending.
  EXPECT_EQ(media[0].FileLength, 8u);
  EXPECT_EQ(lib_->world->media_bytes, (std::vector<std::string>{"page one", "page two"}));
  // Typing shown once, then the short pause between files.
  // Available only while typing, so that the owner's phone keeps its notifications.
  EXPECT_EQ(lib_->world->presences,
            (std::vector<std::string>{"available", "composing 919811111111@s.whatsapp.net",
                                      "paused 919811111111@s.whatsapp.net", "unavailable"}));
  // The first wait is typing plus attachment, at least 800 + 1200 = 2000 ms. The second is the
  // fixed pause between files, so it can be compared exactly.
  const auto waits = sleeper_->Requested();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0], 800ms + 1200ms);
  EXPECT_EQ(waits[1], 800ms);
}

TEST_F(DeliveryTest, MediaKindsFollowTheExtension) {
  struct Case {
    const char* file;
    MediaClass cls;
    const char* mime;
  };
  // "a.JPG" shows that the extension is compared without case. "noext" and "a.zip" take the
  // fallback, which sends them as documents instead of refusing them.
  const Case cases[] = {
      {"a.JPG", MediaClass::kImage, "image/jpeg"},
      {"a.webp", MediaClass::kImage, "image/webp"},
      {"a.mp4", MediaClass::kVideo, "video/mp4"},
      {"a.xlsx", MediaClass::kDocument, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.csv", MediaClass::kDocument, "text/csv"},
      {"noext", MediaClass::kDocument, "application/octet-stream"},
      {"a.zip", MediaClass::kDocument, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The file has to exist, because the size and existence check comes before sending.
    const std::string path = dir_.Write(std::string("kinds/") + c.file);
    ASSERT_TRUE(dc_->SendFile(Context(), "919811111111", path, "cap").has_value());
    EXPECT_EQ(lib_->world->media.back().Class, c.cls);
    EXPECT_EQ(lib_->world->media.back().MimeType, c.mime);
    // Compares two truths: the title is empty exactly when the class is not a document.
    EXPECT_EQ(lib_->world->media.back().Title.empty(), c.cls != MediaClass::kDocument);
  }
}

TEST_F(DeliveryTest, FileFailuresAreClassified) {
  // The file exists, so it passes the file check and is refused for its type alone.
  const std::string audio = dir_.Write("voice.ogg", "opus");
  std::vector<std::string> ids;
  auto st = dc_->SendFileWithIDs(Context(), "919811111111", audio, "", &ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "outbox: permanent failure: unsupported media type");
  EXPECT_TRUE(Is(st.error(), outbox::ErrPermanentFailure));
  EXPECT_TRUE(lib_->world->media.empty()) << "nothing is uploaded for a file that can never be sent";

  // A missing file must stay retryable, since it may still be written. Only the start of the
  // message is compared, as the rest holds the temporary path.
  const std::string missing = (dir_.path() / "not-yet.pdf").string();
  st = dc_->SendFileWithIDs(Context(), "919811111111", missing, "", &ids);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("file not ready: ")) << st.error().message();
  EXPECT_FALSE(Is(st.error(), outbox::ErrPermanentFailure));

  st = dc_->SendFileWithIDs(Context(), "919811111111", "   ", "", &ids);
  ASSERT_FALSE(st.has_value());
  // The path is quoted as it was given, spaces included, although it is trimmed for the search.
  EXPECT_EQ(st.error().message(), "outbox: permanent failure: no files found for \"   \"");

  // A failure after the first page keeps the IDs of what went out.
  dir_.Write("two/B.pdf");
  dir_.Write("two/A.pdf");
  CancelSource cancel;
  lib_->world->send_error.reset();
  // The first send succeeds; the context ends before the second.
  auto ctx = cancel.context();
  // Cancels on the 800 ms pause between files. The typing wait cannot set it off, since with an
  // attachment it lasts at least 2000 ms. So file one goes out, the pause cancels, and the context
  // check after it stops file two.
  class CancelAfterFirst : public Timer {
   public:
    explicit CancelAfterFirst(CancelSource& c) : c_(c) {}
    bool Wait(const Context& ctx, Duration d) override {
      if (d == 800ms) c_.Cancel();
      return !ctx.Done();
    }
    // Only a reference: the CancelSource must outlive the client that holds this timer. It is
    // declared before dc2 and so destroyed after it.
    CancelSource& c_;
  };
  auto dc2 = NewDeviceClient((dir_.path() / "session2").string(), Logger(), lib_,
                             {.timer = sleeper_, .sleeper = std::make_shared<CancelAfterFirst>(cancel)});
  ASSERT_TRUE(dc2.has_value());
  // The second client needs a connected, logged-in socket of its own, or the send would end in
  // ErrNotConnected before any file.
  lib_->Current()->SetSocket(true, true);
  st = (*dc2)->SendFileWithIDs(ctx, "919811111111", (dir_.path() / "two").string(), "c", &ids);
  ASSERT_FALSE(st.has_value());
  // The context's error is returned as it is, without passing through the sorting of library
  // errors.
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // Of the two files in the folder one was delivered, and its ID survives the failure.
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(DeliveryTest, LibraryErrorsAreSortedIntoPermanentAndRetryable) {
  struct Case {
    const char* text;
    bool permanent;
  };
  // Mixed case in the first and third rows shows that matching ignores it. The last row matches no
  // known phrase and so must stay retryable.
  const Case cases[] = {
      {"invalid JID in request", true},
      {"server says: no such recipient", true},
      {"Number Not On WhatsApp", true},
      {"invalid jid, then timeout waiting for ack", false},  // the network test comes first
      {"websocket closed", false},
      {"context deadline exceeded", false},
      {"connection reset by peer", false},
      {"server returned 500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lib_->world->send_error = Error(c.text);
    auto id = dc_->SendTextWithID(Context(), "919811111111", "hi");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(Is(id.error(), outbox::ErrPermanentFailure), c.permanent);
    // A permanent error gains the prefix but keeps the library's spelling; a retryable one passes
    // through untouched.
    EXPECT_EQ(id.error().message(), c.permanent ? std::string("outbox: permanent failure: ") + c.text : c.text);
  }
}

TEST_F(DeliveryTest, RecipientsMustBeDigitsOrAFullAddress) {
  struct Case {
    const char* recipient;
    const char* error;  // nullptr: sent
  };
  // "12345@" contains '@', so it is parsed as an address and fails for its empty server, not for
  // its characters. The padded number is trimmed and sent.
  const Case cases[] = {
      {"  ", "outbox: permanent failure: recipient is empty"},
      {"+919811111111", "outbox: permanent failure: recipient \"+919811111111\" must be digits only"},
      {"12345@", "outbox: permanent failure: invalid JID \"12345@\": missing server in address"},
      {" 919811111111 ", nullptr},
      {"120363000000000001@g.us", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    auto id = dc_->SendTextWithID(Context(), c.recipient, "hi");
    if (c.error) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message(), c.error);
      EXPECT_TRUE(Is(id.error(), outbox::ErrPermanentFailure));
    } else {
      ASSERT_TRUE(id.has_value()) << id.error().message();
    }
  }
  // The group address is the last row, so it is the last text recorded, and it goes out without
  // the default server being added.
  EXPECT_EQ(lib_->world->texts.back(), "120363000000000001@g.us hi");
}

TEST_F(DeliveryTest, EverythingNeedsAConnectedAccount) {
  lib_->Current()->SetSocket(true, false);  // socket up, not logged in
  std::vector<std::string> ids;
  // "a.pdf" does not exist, yet the expected error is the connection one: the connection is tested
  // before files are looked up.
  const std::vector<Status> results = {
      dc_->SendText(Context(), "919811111111", "x"),
      dc_->SendFileWithIDs(Context(), "919811111111", "a.pdf", "", &ids),
      dc_->RevokeMessage(Context(), "919811111111", "ID1"),
  };
  // Kept out of the list because it returns a Result<bool>, not a Status.
  auto check = dc_->IsOnWhatsApp(Context(), "919811111111");
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(Is(check.error(), outbox::ErrNotConnected));
  for (const Status& st : results) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "outbox: whatsapp not connected");
    EXPECT_TRUE(Is(st.error(), outbox::ErrNotConnected));
  }
}

TEST_F(DeliveryTest, NumberChecksAndRevocations) {
  EXPECT_EQ(dc_->IsOnWhatsApp(Context(), "919811111111"), true);
  EXPECT_EQ(dc_->IsOnWhatsApp(Context(), "919822222222"), false);
  EXPECT_EQ(dc_->IsOnWhatsApp(Context(), "919833333333"), true) << "no answer for the number: assume yes";
  // The count is taken after three real queries, so what matters is that the group address adds
  // none to it.
  const int queries = lib_->world->number_queries;
  EXPECT_EQ(dc_->IsOnWhatsApp(Context(), "x@g.us"), true);
  EXPECT_EQ(lib_->world->number_queries, queries);
  auto blank = dc_->IsOnWhatsApp(Context(), " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "whatsapp: empty recipient");

  // A blank ID succeeds without a call to the device, which the empty revoked list confirms.
  EXPECT_TRUE(dc_->RevokeMessage(Context(), "919811111111", "  ").has_value());
  EXPECT_TRUE(lib_->world->revoked.empty());
  EXPECT_TRUE(dc_->RevokeMessage(Context(), "919811111111", "ID9").has_value());
  EXPECT_EQ(lib_->world->revoked, std::vector<std::string>{"919811111111@s.whatsapp.net ID9"});
}

// Tally reuses file names: the document at a queued item's path may by now be the next party's.
TEST_F(DeliveryTest, SenderRefusesAFileThatChangedSinceItWasQueued) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // applied after queueing
    bool refused;
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, false},
      {"rewritten with another size", [](const std::string& p) { std::ofstream(p, std::ios::binary) << "Gupta's bill, longer"; }, true},
      {"same size, newer", [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << "Guptas bill";
         fs::last_write_time(p, fs::last_write_time(p) + 1s);
       }, true},
      {"removed", [](const std::string& p) { fs::remove(p); }, false},  // not ready: retried, not refused
  };
  // One sender serves all cases, so each case must use its own folder and compare against counts
  // taken just before its send.
  Sender sender(dc_, Logger(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write(std::string("facts/") + c.name + "/INV-1.pdf", "Sharmas bill");
    outbox::Item item{.ID = "I1", .Recipient = "919811111111", .Kind = "file_with_text", .Text = "Bill",
                      .FilePath = path};
    // Must run before the change below: it stores the size and time that the send later compares
    // with the file.
    RecordFileFacts(item);
    // "Sharmas bill" has 12 bytes. The second case replaces it with 20 bytes, which is enough for
    // a refusal.
    ASSERT_EQ(item.Files.size(), 1u);
    EXPECT_EQ(item.Files[0].Size, 12);
    // The facts travel in the stored item.
    auto stored = outbox::DecodeItem(outbox::EncodeItem(item));
    ASSERT_TRUE(stored.has_value());
    // Applied after the item was encoded and decoded, so the send has only the stored facts to go
    // by.
    c.change(path);
    const size_t before = lib_->world->media.size();
    auto st = sender.Send(Context(), *stored);
    if (c.refused) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), outbox::ErrPermanentFailure));
      EXPECT_NE(st.error().message().find("changed after it was queued"), std::string::npos) << st.error().message();
      EXPECT_EQ(lib_->world->media.size(), before) << "nothing goes out";
    } else if (fs::exists(path)) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(lib_->world->media_bytes.back(), "Sharmas bill");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_FALSE(Is(st.error(), outbox::ErrPermanentFailure)) << st.error().message();
    }
  }

  // Items queued without facts (stored by an earlier release, or the file came later) go as today.
  const std::string later = (dir_.path() / "facts/later.pdf").string();
  // Nothing exists at the path when the facts are recorded, so Files stays empty. The send then
  // has nothing to compare with and takes the file as it finds it.
  outbox::Item old{.Recipient = "919811111111", .Kind = "file", .FilePath = later};
  RecordFileFacts(old);
  EXPECT_TRUE(old.Files.empty());
  dir_.Write("facts/later.pdf", "arrived");
  ASSERT_TRUE(sender.Send(Context(), old).has_value());
  EXPECT_EQ(lib_->world->media_bytes.back(), "arrived");
}

TEST_F(DeliveryTest, FilesAboveWhatsAppsLimitAreRefusedUnread) {
  // Sparse: no disk is used for the size.
  const std::string huge = dir_.Write("big/video.mp4", "");
  // One byte above the limit, the smallest size that must be refused.
  fs::resize_file(huge, static_cast<uintmax_t>(kMaxDocumentBytes) + 1);
  const std::string edge = dir_.Write("big/edge.pdf", "");
  // Larger than 2,147,483,647, so a size squeezed into a signed 32-bit integer would go wrong
  // here.
  fs::resize_file(edge, 3'000'000'000ULL);
  for (const std::string& path : {huge, edge}) {
    SCOPED_TRACE(path);
    auto st = dc_->SendFile(Context(), "919811111111", path, "");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), outbox::ErrPermanentFailure));
    EXPECT_NE(st.error().message().find("above WhatsApp's 2 GB limit"), std::string::npos) << st.error().message();
  }
  EXPECT_TRUE(lib_->world->media.empty());
  // All checks finish before typing is shown, so a refusal leaves no trace in the chat.
  EXPECT_TRUE(lib_->world->presences.empty()) << "no typing shown for a file that cannot go";
}

// Follows one item through three sends: a partial failure, the retry that completes it, and a full
// repeat. Send writes its progress into the item, so the same object has to be passed each time.
TEST_F(DeliveryTest, SenderRetrySendsOnlyThePagesNotYetDelivered) {
  dir_.Write("pages/INV-9 Pg 1.pdf", "one");
  dir_.Write("pages/INV-9 Pg 2.pdf", "two");
  dir_.Write("pages/INV-9 Pg 3.pdf", "three");
  Sender sender(dc_, Logger(sink_, LogLevel::kDebug), nullptr);
  outbox::Item item{.ID = "01ITEM", .Recipient = "919811111111", .Kind = "file_with_text", .Text = "Your bill",
                    .FilePath = (dir_.path() / "pages/INV-9.pdf").string()};
  RecordFileFacts(item);
  ASSERT_EQ(item.Files.size(), 3u);

  // The fake accepts one more file and then fails. The failure must be retryable, or the remaining
  // pages would never be tried again.
  lib_->world->media_ok_left = 1;  // page 2 fails
  auto st = sender.Send(Context(), item);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(Is(st.error(), outbox::ErrPermanentFailure));
  // Progress is kept by path, which is how the retry knows what to leave out.
  EXPECT_EQ(item.SentFiles, std::vector<std::string>{item.Files[0].Path});
  EXPECT_EQ(item.MessageIDs, std::vector<std::string>{"ID1"});
  EXPECT_FALSE(sink_->Contains("message sent"));

  // Lifts the limit, so that pages two and three can follow.
  lib_->world->media_ok_left = -1;
  ASSERT_TRUE(sender.Send(Context(), item).has_value());
  EXPECT_EQ(lib_->world->media_bytes, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(lib_->world->media[1].Caption, "") << "the caption went with page one";
  EXPECT_EQ(item.MessageIDs, (std::vector<std::string>{"ID1", "ID2", "ID3"}));
  EXPECT_TRUE(sink_->Contains(
      R"("msg":"message sent","id":"01ITEM","recipient":"+919811111111","message_ids":"ID1,ID2,ID3")"));

  // Sending the whole item again (the user asked for it) sends every page.
  ASSERT_TRUE(sender.Send(Context(), item).has_value());
  // Three pages from the first two sends plus three from the repeat make 6. Index 3 is therefore
  // page one again, with its caption, and its IDs replace the old ones instead of being added to
  // them.
  EXPECT_EQ(lib_->world->media.size(), 6u);
  EXPECT_EQ(lib_->world->media[3].Caption, "Your bill");
  EXPECT_EQ(item.MessageIDs, (std::vector<std::string>{"ID4", "ID5", "ID6"}));
}

// A client that can only send, without IDs or number checks.
class PlainClient : public Client {
 public:
  // Implements only the basic Client interface, so a dynamic_cast to one of the richer sets yields
  // null and Sender has to use SendFile and SendText.
  bool Connected() const override { return true; }
  std::string PhoneNumber() const override { return "1"; }
  Status RevokeMessage(const Context&, std::string_view, std::string_view) override { return Ok(); }
  // Records path and caption as one string and does not touch the disk, so the paths used with it
  // need not exist.
  Status SendFile(const Context&, std::string_view, std::string_view path, std::string_view caption) override {
    sent.push_back("file " + std::string(path) + " " + std::string(caption));
    return Ok();
  }
  Status SendText(const Context&, std::string_view, std::string_view text) override {
    sent.push_back("text " + std::string(text));
    return Ok();
  }
  std::vector<std::string> sent;
};

TEST_F(DeliveryTest, SenderChecksTheNumberOnceAndRecordsMessageIDs) {
  // Declared before the sender, which is given its address, so that it outlives it.
  MemoryVerdicts verdicts;
  Sender sender(dc_, Logger(sink_, LogLevel::kDebug), &verdicts);

  outbox::Item text{.Recipient = "919811111111", .Kind = "text", .Text = "Namaste"};
  ASSERT_TRUE(sender.Send(Context(), text).has_value());
  EXPECT_EQ(text.MessageIDs, std::vector<std::string>{"ID1"});
  EXPECT_TRUE(verdicts.verdicts.at("919811111111").OnWhatsApp);
  ASSERT_TRUE(sender.Send(Context(), text).has_value());
  // Two sends, one query: the first stored its verdict under the number, and the second read it.
  EXPECT_EQ(lib_->world->number_queries, 1) << "the cached verdict answers the second time";

  // "x.pdf" does not exist either. The error names the number, so the number is checked before the
  // file.
  outbox::Item unknown{.Recipient = "919822222222", .Kind = "file_with_text", .FilePath = "x.pdf"};
  auto st = sender.Send(Context(), unknown);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "outbox: permanent failure: 919822222222 is not registered on WhatsApp");
  // A negative answer is stored as well, so the next send to this number can fail without a query.
  EXPECT_FALSE(verdicts.verdicts.at("919822222222").OnWhatsApp);

  // A failed check lets the send go ahead and stores nothing.
  lib_->world->number_error = Error("usync timeout");
  // The number has to be a new one: for an already stored verdict no query would be made and
  // number_error would have no effect.
  outbox::Item fresh{.Recipient = "919844444444", .Kind = "text", .Text = "hi"};
  ASSERT_TRUE(sender.Send(Context(), fresh).has_value());
  EXPECT_EQ(verdicts.verdicts.count("919844444444"), 0u);
  EXPECT_TRUE(sink_->Contains("preflight: number check failed, sending anyway"));
}

TEST_F(DeliveryTest, SenderFailsWithoutAQueryOnACachedNegativeVerdict) {
  MemoryVerdicts verdicts;
  // The fake library lists this number as registered, so a query would let the send pass. Failing
  // with zero queries shows that the stored verdict decided. It is dated now so that its age is no
  // reason to ask again.
  verdicts.verdicts["919811111111"] = {.OnWhatsApp = false, .CheckedAt = SystemNow()};
  Sender sender(dc_, Logger(), &verdicts);
  outbox::Item item{.Recipient = "919811111111", .Kind = "text", .Text = "hi", .MessageIDs = {"old"}};
  auto st = sender.Send(Context(), item);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), outbox::ErrPermanentFailure));
  EXPECT_EQ(lib_->world->number_queries, 0);
  EXPECT_TRUE(lib_->world->texts.empty());
  // A refused send leaves the IDs of an earlier attempt in place.
  EXPECT_EQ(item.MessageIDs, std::vector<std::string>{"old"});
}

TEST_F(DeliveryTest, SenderErrorsCarryTheOutboxClasses) {
  Sender sender(dc_, Logger(), nullptr);
  // A kind the sender does not know cannot succeed on a retry, so it is refused for good.
  outbox::Item odd{.Recipient = "919811111111", .Kind = "fax"};
  auto st = sender.Send(Context(), odd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "outbox: permanent failure: unknown kind \"fax\"");

  // A failed text send leaves the IDs alone.
  outbox::Item failing{.Recipient = "919811111111", .Kind = "text", .Text = "x", .MessageIDs = {"keep"}};
  lib_->world->send_error = Error("timeout");
  ASSERT_FALSE(sender.Send(Context(), failing).has_value());
  EXPECT_EQ(failing.MessageIDs, std::vector<std::string>{"keep"});

  // send_error is still set to "timeout" from the step above. Getting the connection error instead
  // shows that the connection is tested before the library is asked to send.
  lib_->Current()->SetSocket(false, false);
  st = sender.Send(Context(), failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "outbox: whatsapp not connected");
  EXPECT_TRUE(Is(st.error(), outbox::ErrNotConnected));
}

TEST(SenderTest, PlainClientSendsTheTextAsCaptionOfTheFile) {
  auto client = std::make_shared<PlainClient>();
  MemoryVerdicts verdicts;
  Sender sender(client, Logger(), &verdicts);  // no number checks without a validator
  // The item's text must arrive as the file's caption, in one call, not as a separate message.
  outbox::Item file{.Recipient = "1", .Kind = "file_with_text", .Text = "Bill", .FilePath = "a.pdf"};
  outbox::Item text{.Recipient = "1", .Kind = "text", .Text = "Hi"};
  ASSERT_TRUE(sender.Send(Context(), file).has_value());
  ASSERT_TRUE(sender.Send(Context(), text).has_value());
  EXPECT_EQ(client->sent, (std::vector<std::string>{"file a.pdf Bill", "text Hi"}));
  // SendFile returns only a Status, so without the ID-tracking interface there is nothing to
  // record.
  EXPECT_TRUE(file.MessageIDs.empty());
  EXPECT_EQ(verdicts.stores, 0);
}

}  // namespace
}  // namespace parlevo::whatsapp
