/*
 * Checks two parts of the shared API state without a server: the path test for the public folder,
 * and the cluster mode with its effect on sending. Neither test needs an outbox, a session or
 * files on disk.
 */
#include "httpapi/state.hpp"

#include <gtest/gtest.h>

namespace parlevo::httpapi {
namespace {

// Folder names match on whole segments: "publicity" differs from "public" at the second one. A
// ".." at the root is dropped, so "/../data/public/a.pdf" still counts as inside.
TEST(PublicFolderTest, OnlyFilesInsideTheFolderQualify) {
  struct Case {
    const char* path;
    const char* folder;
    bool windows;
    bool inside;
  } cases[] = {
      {R"(C:\Users\Public\Parlevox\Invoices\a.pdf)", R"(C:\Users\Public\Parlevox)", true, true},
      {R"(c:/users/public/PARLEVOX/a.pdf)", R"(C:\Users\Public\Parlevox)", true, true},
      {R"(C:\Users\Public\Parlevox\.\x\..\a.pdf)", R"(C:\Users\Public\Parlevox)", true, true},
      {R"(D:\Docs\a.pdf)", R"(C:\Users\Public\Parlevox)", true, false},
      {R"(C:\Users\Public\Parlevox\..\secret.txt)", R"(C:\Users\Public\Parlevox)", true, false},
      {R"(C:\Users\Public\ParlevoxOther\a.pdf)", R"(C:\Users\Public\Parlevox)", true, false},
      {R"(C:\Users\Public\Parlevox)", R"(C:\Users\Public\Parlevox)", true, false},
      {R"(Users\Public\Parlevox\a.pdf)", R"(C:\Users\Public\Parlevox)", true, false},
      {R"(\\host\share\a.pdf)", R"(C:\Users\Public\Parlevox)", true, false},
      {"/data/public/inv/a.pdf", "/data/public", false, true},
      {"/data/public/../outbox.db", "/data/public", false, false},
      {"/data/publicity/a.pdf", "/data/public", false, false},
      {"/../data/public/a.pdf", "/data/public", false, true},
      {R"(C:\Users\Public\Parlevox\a.pdf)", "/data/public", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InPublicFolder(c.path, c.folder, c.windows), c.inside);
  }
}

TEST(StateTest, ClusterModeDefaultsToStandalone) {
  State s;
  EXPECT_EQ(s.ClusterMode(), "standalone");
  EXPECT_EQ(s.ClusterForwarder(), nullptr);
  s.clusterMode = "spoke";
  // Outbox is null too, but the spoke check comes first in enqueueOrForward, so its message is the
  // one returned.
  auto r = s.enqueueOrForward(Context(), outbox::Item{.Recipient = "919876543210", .Kind = "text"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "spoke mode: hub not reachable; check hub IP and pairing in dashboard");
}

}  // namespace
}  // namespace parlevo::httpapi
