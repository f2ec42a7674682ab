/*
 * Pins how a download record looks from outside: its JSON in both key orders, the texts of its
 * statuses, and what comes back when a stored row is read. The JSON tests convert an in-memory
 * record and need no store; the last two insert rows through the helpers and read them with
 * get_download or list_downloads. Damaged rows are made with raw SQL, since the schema refuses
 * them.
 */
#include <gtest/gtest.h>

#include "core/url_key.hpp"
#include "download_rows.hpp"
#include "store/download.hpp"
#include "store/downloads.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

// Leaves a number of optional fields unset, such as final_url, etag and completed_at, so that the
// expected texts below also show that an unset field is written as null and not left out.
Download sample() {
  Download d;
  d.id = "d1";
  d.url = "https://a.example/f.zip";
  d.referrer = "https://a.example/";
  d.file_name = "f.zip";
  d.save_dir = "/dl";
  d.size_bytes = 10;
  d.downloaded_bytes = 4;
  d.status = DownloadStatus::Paused;
  d.resumable = false;
  d.mime_type = "application/zip";
  d.package_id = "p1";
  d.priority = 1;
  d.host = "a.example";
  d.created_at = 1000;
  d.started_at = 1001;
  return d;
}

TEST(DownloadRecord, ReplyKeepsRecordOrder) {
  // ordered_json keeps the order in which members were added, so the dump shows the order in which
  // the conversion writes the fields.
  nlohmann::ordered_json j = sample();
  EXPECT_EQ(j.dump(),
            R"({"id":"d1","url":"https://a.example/f.zip","finalUrl":null,)"
            R"("referrer":"https://a.example/","pageUrl":null,"fileName":"f.zip","saveDir":"/dl",)"
            R"("tempPath":null,"categoryId":null,"queueId":null,"sizeBytes":10,)"
            R"("downloadedBytes":4,"status":"paused","resumable":false,"etag":null,)"
            R"("lastModified":null,"mimeType":"application/zip","userAgent":null,)"
            R"("packageId":"p1","priority":1,"host":"a.example","description":"",)"
            R"("maxConnections":null,"errorCode":null,"errorMessage":null,"createdAt":1000,)"
            R"("startedAt":1001,"completedAt":null,"retryCount":0,"nextRetryAtMs":null})");
}

TEST(DownloadRecord, EventPayloadSortsKeys) {
  // Plain json keeps its keys sorted, so the same conversion gives alphabetical order here, also
  // for a record nested in a payload.
  nlohmann::json payload = {{"refreshCandidate", sample()}};
  EXPECT_EQ(payload.dump(),
            R"({"refreshCandidate":{"categoryId":null,"completedAt":null,"createdAt":1000,)"
            R"("description":"","downloadedBytes":4,"errorCode":null,"errorMessage":null,)"
            R"("etag":null,"fileName":"f.zip","finalUrl":null,"host":"a.example","id":"d1",)"
            R"("lastModified":null,"maxConnections":null,"mimeType":"application/zip",)"
            R"("nextRetryAtMs":null,"packageId":"p1","pageUrl":null,"priority":1,"queueId":null,)"
            R"("referrer":"https://a.example/","resumable":false,"retryCount":0,"saveDir":"/dl",)"
            R"("sizeBytes":10,)"
            R"("startedAt":1001,"status":"paused","tempPath":null,"url":"https://a.example/f.zip",)"
            R"("userAgent":null}})");
}

TEST(DownloadRecord, StatusTextsRoundTrip) {
  for (auto s : {DownloadStatus::Queued, DownloadStatus::Probing, DownloadStatus::Downloading,
                 DownloadStatus::Paused, DownloadStatus::Error, DownloadStatus::NeedsRefresh,
                 DownloadStatus::Merging, DownloadStatus::Complete})
    EXPECT_EQ(parse_download_status(download_status_text(s)), s);
  // The round trip would hold for any set of distinct texts; this pins one actual spelling.
  EXPECT_EQ(download_status_text(DownloadStatus::NeedsRefresh), "needs_refresh");
  // Parsing is exact about case: "paused" is a status, "Paused" is none.
  EXPECT_EQ(parse_download_status("Paused"), std::nullopt);
}

TEST(DownloadRecord, FreshRowReadsWithDefaults) {
  test::TempStore store;
  // The capitals and the port are there for the host check below: the stored host is
  // "files.example", in lower case and without ":8080".
  auto row = test::new_row("a.bin", "https://Files.Example:8080/a.bin");
  row.size_bytes = 5;
  row.resumable = true;
  test::add(*store, row);
  auto unknown = test::new_row("b.bin");
  unknown.resumable = false;
  test::add(*store, unknown);

  auto d = get_download(*store, row.id);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->status, DownloadStatus::Queued);
  EXPECT_EQ(d->description, "");
  EXPECT_EQ(d->priority, 0);
  EXPECT_EQ(d->downloaded_bytes, 0);
  EXPECT_EQ(d->host, "files.example");
  // dump ends each column with "|" and each row with a line break, hence the tail added to the
  // expected key.
  EXPECT_EQ(test::dump(*store, "SELECT url_key FROM downloads WHERE id = '" + row.id + "'"),
            url_key(row.url) + "|\n");
  EXPECT_EQ(d->resumable, true);
  EXPECT_EQ(d->size_bytes, 5);
  EXPECT_GT(d->created_at, 0);
  nlohmann::ordered_json j = *d;
  // Checked before the lookups below, because operator[] on a non-const JSON object adds a null
  // member for a key it lacks: a missing field would then pass as null, and the size would change.
  ASSERT_EQ(j.size(), 30u);
  EXPECT_EQ(j["retryCount"], 0);
  for (auto key : {"queueId", "maxConnections", "errorCode", "errorMessage", "finalUrl", "etag",
                   "lastModified", "mimeType", "startedAt", "completedAt", "nextRetryAtMs"})
    EXPECT_TRUE(j[key].is_null()) << key;

  // The JSON carries a boolean, never the stored 0 or 1.
  auto other = get_download(*store, unknown.id);
  ASSERT_TRUE(other);
  // A JSON 0 does not compare equal to false, so a stored integer passed through unchanged would
  // fail here.
  EXPECT_EQ(nlohmann::json(*other)["resumable"], false);
  EXPECT_EQ(nlohmann::json(*other)["sizeBytes"], nullptr);
}

// A value of the wrong storage class, or a status outside the vocabulary (only a damaged file
// holds one: the schema refuses it), fails the whole list, naming the column; the rows read
// before it are not returned.
TEST(DownloadRecord, WrongStorageClassFailsTheList) {
  // Text that is no number, such as 'soon' or 'big', is not converted by SQLite's numeric affinity
  // and stays text, which is how a wrong storage class gets into a number column.
  struct Case {
    const char* set;
    const char* column;
  } cases[] = {
      {"file_name = x'00'", "file_name"}, {"created_at = 'soon'", "created_at"},
      {"etag = x'01'", "etag"},           {"size_bytes = 'big'", "size_bytes"},
      {"status = 'stalled'", "status"},   {"status = 'Paused'", "status"},
  };
  for (const auto& c : cases) {
    test::TempStore store;
    test::add(*store, test::new_row("good.bin"));
    auto bad = test::add(*store, test::new_row("bad.bin"));
    test::sql(*store, std::string("PRAGMA ignore_check_constraints = ON; UPDATE downloads SET ") +
                          c.set + " WHERE id = '" + bad + "'");
    auto all = list_downloads(*store);
    ASSERT_FALSE(all) << c.set;
    EXPECT_EQ(all.error().code(), "db");
    EXPECT_NE(all.error().message().find(c.column), std::string::npos) << all.error().message();
  }
}

}  // namespace
}  // namespace ovik
