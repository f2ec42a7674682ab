#include "support/engine_fixture.hpp"

#include "core/ids.hpp"
#include "engine/queue.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"

namespace ovik {

void EngineFixture::stop_everything() {
  stop_all_downloads(engine);
}

std::string EngineFixture::add_download(const std::string& url, const std::string& name,
                                        const std::string& status) {
  NewDownloadRow row;
  row.id = new_id();
  row.url = url;
  row.file_name = name;
  row.save_dir = folder.string();
  auto st = parse_download_status(status);
  EXPECT_TRUE(st) << status;
  // Written "paused" unless asked for "queued": a queue refill left over from an earlier job
  // must never find the new row "queued" for a moment and start it.
  row.status = st == DownloadStatus::Queued ? DownloadStatus::Queued : DownloadStatus::Paused;
  auto r = insert_download(*db, row);
  EXPECT_TRUE(r) << r.error().message();
  if (st && *st != row.status) {
    EXPECT_TRUE(set_download_status(*db, row.id, *st));
  }
  return row.id;
}

void EngineFixture::set_setting(const std::string& key, const std::string& json_value) {
  auto r = db->with([&](Conn& c) {
    return c.run(
        "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, 0) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, json_value);
  });
  EXPECT_TRUE(r) << r.error().message();
}

}  // namespace ovik
