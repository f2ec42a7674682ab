/*
 * Checks how a download's progress is kept: its status with the times and error columns that go
 * with it, its byte ranges, and the connection cap of a server. The downloads row holds the total
 * and the segments table holds the ranges, so saving, splitting, resetting and completing must
 * keep the two in step. One table of cases makes such changes fail part-way and compares both
 * tables with their state before. Many checks read columns directly, because they concern what is
 * stored.
 */
#include <functional>

#include <gtest/gtest.h>

#include "download_rows.hpp"
#include "store/segments.hpp"
#include "store/server_limits.hpp"
#include "support/temp_store.hpp"

namespace ovik {
namespace {

using test::add;
using test::new_row;
using test::sql;
using test::where_id;

// NULL is read as -1, which keeps an unset column apart from a 0 and from a real time.
int64_t column(Db& db, const std::string& col, const std::string& id) {
  return test::scalar(db, "SELECT coalesce(" + col + ", -1) FROM downloads" + where_id(id));
}

TEST(DownloadStatus, StampsAndErrorColumns) {
  test::TempStore store;
  auto id = add(*store, new_row("a.bin"));
  // The first start sets both times, and to the same value.
  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Downloading));
  EXPECT_GT(column(*store, "started_at", id), 0);
  EXPECT_EQ(column(*store, "started_at", id), column(*store, "last_try_at", id));

  sql(*store, "UPDATE downloads SET started_at = 1, last_try_at = 1" + where_id(id));
  // A later start moves only last_try_at; started_at keeps the first start, here the 1 set by
  // hand.
  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Downloading));
  EXPECT_EQ(column(*store, "started_at", id), 1);
  EXPECT_GT(column(*store, "last_try_at", id), 1);

  // The error columns are filled from the AppError: its kind becomes the code and its text the
  // message.
  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Error, AppError::http(503)));
  auto d = get_download(*store, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DownloadStatus::Error);
  EXPECT_EQ(d->error_code, "http");
  EXPECT_EQ(d->error_message, "The server answered 503.");
  EXPECT_EQ(d->completed_at, std::nullopt);

  // A status set without an error clears the one before it, so a paused download does not go on
  // showing an old failure.
  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Paused));
  d = get_download(*store, id);
  EXPECT_EQ(d->error_code, std::nullopt);
  EXPECT_EQ(d->error_message, std::nullopt);

  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Complete));
  auto done_at = column(*store, "completed_at", id);
  EXPECT_GT(done_at, 0);
  sql(*store, "UPDATE downloads SET completed_at = 5" + where_id(id));
  // Leaving the complete status does not wipe the completion time; the 5 stays.
  ASSERT_TRUE(set_download_status(*store, id, DownloadStatus::Paused));
  EXPECT_EQ(column(*store, "completed_at", id), 5);
  EXPECT_TRUE(set_download_status(*store, "nope", DownloadStatus::Paused));
}

TEST(Segments, InsertListAndOpenEnded) {
  test::TempStore store;
  auto id = add(*store, new_row("a.bin"));
  // The ranges are passed upper half first. Ids come back in the order of the arguments while the
  // list is sorted by start byte, hence the crossed indexes below. End bytes are inclusive: 0 to
  // 499 is 500 bytes.
  auto ids = insert_segments(*store, id, {{500, 999}, {0, 499}});
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  auto list = list_segments(*store, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (SegmentRow{(*ids)[1], 0, 499, 0, SegmentStatus::Pending}));
  EXPECT_EQ((*list)[1], (SegmentRow{(*ids)[0], 500, 999, 0, SegmentStatus::Pending}));
  // No ranges is a valid request and gives no ids.
  EXPECT_TRUE(insert_segments(*store, id, {})->empty());

  auto open = add(*store, new_row("b.bin"));
  // A range without an end is stored as such and becomes null in JSON.
  auto one = insert_segments(*store, open, {{0, std::nullopt}});
  ASSERT_TRUE(one);
  auto rows = list_segments(*store, open);
  // The size check guards the call to front() below.
  ASSERT_TRUE(rows && rows->size() == 1);
  nlohmann::ordered_json j = rows->front();
  EXPECT_EQ(j.dump(),
            R"({"id":)" + std::to_string(one->front()) +
                R"(,"startByte":0,"endByte":null,"downloadedBytes":0,"status":"pending"})");
  EXPECT_TRUE(list_segments(*store, "nope")->empty());
}

TEST(Segments, StatusWords) {
  const std::pair<SegmentStatus, std::string_view> words[] = {
      {SegmentStatus::Pending, "pending"},
      {SegmentStatus::Active, "active"},
      {SegmentStatus::Done, "done"},
      {SegmentStatus::Error, "error"},
  };
  for (auto [status, word] : words) {
    EXPECT_EQ(segment_status_text(status), word);
    EXPECT_EQ(parse_segment_status(word), status) << word;
  }
  // Exact words only, as other spellings and trailing spaces give no status.
  for (auto other : {"", "Done", "finished", "done "})
    EXPECT_EQ(parse_segment_status(other), std::nullopt) << other;

  // Only a damaged file holds another word (the schema refuses it); it never reads as a status.
  test::TempStore store;
  auto id = add(*store, new_row("a.bin"));
  ASSERT_TRUE(insert_segments(*store, id, {{0, 9}}));
  sql(*store, "PRAGMA ignore_check_constraints = ON; UPDATE segments SET status = 'finished'");
  auto list = list_segments(*store, id);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), "db");
}

TEST(Segments, ProgressSplitResetComplete) {
  test::TempStore store;
  auto id = add(*store, new_row("a.bin"));
  sql(*store, "UPDATE downloads SET size_bytes = 1000" + where_id(id));
  auto ids = *insert_segments(*store, id, {{0, 499}, {500, 999}});

  // The total of the download is the sum of the ranges given: 200 + 500 = 700.
  ASSERT_TRUE(save_download_progress(
      *store, id, {{ids[0], 200, SegmentStatus::Active}, {ids[1], 500, SegmentStatus::Done}}));
  EXPECT_EQ(column(*store, "downloaded_bytes", id), 700);
  EXPECT_EQ(test::dump(*store, "SELECT downloaded_bytes, status FROM segments ORDER BY start_byte"),
            "200|active|\n500|done|\n");

  // The upper half of the running range goes to a new segment.
  auto fresh = split_segment(*store, id, ids[0], 349, 350, 499);
  // 200 of the bytes 0 to 499 are there, so 300 are left and half of them is 150. The old range
  // ends at 349 and the new one runs from 350 to 499, pending and with its own id.
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(test::dump(*store,
                       "SELECT id, start_byte, end_byte, status FROM segments "
                       "ORDER BY start_byte"),
            std::to_string(ids[0]) + "|0|349|active|\n" + std::to_string(*fresh) +
                "|350|499|pending|\n" + std::to_string(ids[1]) + "|500|999|done|\n");

  // The total comes from the list passed in, not from the stored rows, so an empty list sets it to
  // 0.
  ASSERT_TRUE(save_download_progress(*store, id, {}));
  EXPECT_EQ(column(*store, "downloaded_bytes", id), 0);

  sql(*store, "UPDATE downloads SET status = 'paused', error_code = 'io'" + where_id(id));
  // Removes the ranges but leaves the status, the error and the known size alone.
  ASSERT_TRUE(reset_download_progress(*store, id));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM segments"), 0);
  EXPECT_EQ(test::dump(*store, "SELECT status, error_code, size_bytes FROM downloads"),
            "paused|io|1000|\n");

  // Start byte 0 is free again only because the reset removed the old ranges; a start may occur
  // once per download.
  ids = *insert_segments(*store, id, {{0, 999}});
  ASSERT_TRUE(save_download_progress(*store, id, {{ids[0], 10, SegmentStatus::Active}}));
  sql(*store, "UPDATE downloads SET retry_count = 4, temp_path = '/t.part', error_message = 'x'");
  // The final size may differ from the one known before. 1200 replaces 1000 and is also taken as
  // the downloaded total, although just 10 bytes had been saved.
  ASSERT_TRUE(mark_download_complete(*store, id, "final.bin", 1200));
  EXPECT_EQ(test::scalar(*store, "SELECT count(*) FROM segments"), 0);
  auto d = get_download(*store, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, DownloadStatus::Complete);
  EXPECT_EQ(d->file_name, "final.bin");
  EXPECT_EQ(d->size_bytes, 1200);
  EXPECT_EQ(d->downloaded_bytes, 1200);
  EXPECT_EQ(d->temp_path, std::nullopt);
  EXPECT_EQ(d->error_message, std::nullopt);
  EXPECT_GT(d->completed_at.value_or(0), 0);
  // The four retries counted so far are dropped on success.
  EXPECT_EQ(column(*store, "retry_count", id), 0);
}

// Each multi-row change is one transaction: a failure anywhere inside leaves both tables
// exactly as they were.
TEST(Segments, FailedChangeLeavesStoreAsBefore) {
  // Each case runs one store function, and op gives true when that function reports success. Where
  // a trigger is named it forces the failure; otherwise the arguments break a rule of the schema.
  struct Case {
    const char* what;
    const char* trigger;  // empty: the failure comes from the schema's own checks
    std::function<bool(Db&, const std::string&, const std::vector<int64_t>&)> op;
  } cases[] = {
      {"insert: second range repeats a start", "",
       [](Db& db, const std::string& id, auto&) {
         // The first range can be stored, so it has to be taken back when the second repeats the
         // start at 500.
         return bool(insert_segments(db, id, {{2000, 2099}, {500, 599}}));
       }},
      {"progress: total beyond the size", "",
       [](Db& db, const std::string& id, auto& s) {
         // 500 + 500 + 1 = 1001, one byte more than the size of 1000. The last id belongs to no
         // segment of this download but still counts towards the sum.
         return bool(save_download_progress(db, id,
                                            {{s[0], 500, SegmentStatus::Done},
                                             {s[1], 500, SegmentStatus::Done},
                                             {999999, 1, SegmentStatus::Done}}));
       }},
      {"progress: segment beyond its length", "",
       [](Db& db, const std::string& id, auto& s) {
         // The second range runs from 500 to 999 and holds 500 bytes, so 501 cannot fit. The 10
         // for the first range must be undone with it.
         return bool(save_download_progress(
             db, id, {{s[0], 10, SegmentStatus::Active}, {s[1], 501, SegmentStatus::Active}}));
       }},
      {"progress: download row refuses", "BEFORE UPDATE OF downloaded_bytes ON downloads",
       [](Db& db, const std::string& id, auto& s) {
         return bool(save_download_progress(db, id, {{s[0], 10, SegmentStatus::Active}}));
       }},
      {"split: shortened range below its bytes", "",
       [](Db& db, const std::string& id, auto& s) {
         // Bytes 0 to 99 hold 100, but 200 are already saved in this range.
         return bool(split_segment(db, id, s[0], 99, 100, 499));
       }},
      {"split: new start already taken", "",
       [](Db& db, const std::string& id, auto& s) {
         // The shortened range is valid here, as 450 bytes are more than the 200 saved; the new
         // one fails because 500 is already a start.
         return bool(split_segment(db, id, s[0], 449, 500, 999));
       }},
      {"reset: download row refuses", "BEFORE UPDATE OF downloaded_bytes ON downloads",
       [](Db& db, const std::string& id, auto&) { return bool(reset_download_progress(db, id)); }},
      {"complete: segments refuse to go", "BEFORE DELETE ON segments",
       [](Db& db, const std::string& id, auto&) {
         // Completing changes the download and deletes its ranges, so a refused delete must bring
         // the old download row back too.
         return bool(mark_download_complete(db, id, "a.bin", 1000));
       }},
  };
  for (const auto& c : cases) {
    test::TempStore store;
    auto id = add(*store, new_row("a.bin"));
    sql(*store, "UPDATE downloads SET size_bytes = 1000" + where_id(id));
    auto segs = *insert_segments(*store, id, {{0, 499}, {500, 999}});
    // The split cases depend on these 200 bytes in the first range.
    ASSERT_TRUE(save_download_progress(
        *store, id, {{segs[0], 200, SegmentStatus::Active}, {segs[1], 0, SegmentStatus::Pending}}));
    if (*c.trigger)
      sql(*store, std::string("CREATE TRIGGER forced ") + c.trigger +
                      " BEGIN SELECT RAISE(ABORT, 'forced'); END");
    // Taken after the setup and the trigger, so only the tested call can make a difference.
    auto before = test::dump(*store, "SELECT * FROM downloads") +
                  test::dump(*store, "SELECT * FROM segments ORDER BY id");
    EXPECT_FALSE(c.op(*store, id, segs)) << c.what;
    EXPECT_EQ(test::dump(*store, "SELECT * FROM downloads") +
                  test::dump(*store, "SELECT * FROM segments ORDER BY id"),
              before)
        << c.what;
  }
}

TEST(ServerCap, SmallestMatchingLimit) {
  test::TempStore store;
  // dl.example.com matches two entries, with 4 and 2, and the smaller one wins. The pattern with a
  // star covers the bare domain as well, and case does not matter.
  ASSERT_TRUE(replace_server_limits(
      *store, {{"*.example.com", 4}, {"dl.example.com", 2}, {"other.net", 1}}));
  struct Case {
    const char* host;
    std::optional<int64_t> cap;
  } cases[] = {
      {"dl.example.com", 2},         {"www.example.com", 4}, {"EXAMPLE.com", 4},
      {"example.org", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_connection_cap(*store, c.host), c.cap) << c.host;
  // With the table gone the lookup itself fails, and that reads as "no cap" and not as an error.
  sql(*store, "DROP TABLE server_limits");
  EXPECT_EQ(server_connection_cap(*store, "dl.example.com"), std::nullopt);
}

}  // namespace
}  // namespace ovik
