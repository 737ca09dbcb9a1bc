#include "whatsapp/file_facts.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "whatsapp/resolve_files.hpp"

namespace parlevo::whatsapp {

namespace fs = std::filesystem;

Result<std::optional<outbox::FileFact>> StatFile(const std::string& path) {
  std::error_code ec;
  const fs::path file = U8Path(path);
  const fs::file_status st = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(ec.message());
  if (!fs::exists(st)) return std::optional<outbox::FileFact>();
  if (!fs::is_regular_file(st)) return Fail("not a regular file");
  const uintmax_t size = fs::file_size(file, ec);
  if (ec) return Fail(ec.message());
  const fs::file_time_type mtime = fs::last_write_time(file, ec);
  if (ec) return Fail(ec.message());
  return outbox::FileFact{
      .Path = path,
      .Size = static_cast<int64_t>(size),
      .Modified = std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(mtime)),
  };
}

void RecordFileFacts(outbox::Item& item) {
  if (item.FilePath.empty() || (item.Kind != outbox::kKindFile && item.Kind != outbox::kKindFileWithText)) return;
  std::vector<outbox::FileFact> facts;
  for (const std::string& file : resolveFiles(item.FilePath)) {
    auto fact = StatFile(file);
    if (!fact || !*fact) return;
    facts.push_back(std::move(**fact));
  }
  item.Files = std::move(facts);
}

}  // namespace parlevo::whatsapp
