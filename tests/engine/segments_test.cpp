/*
 * Checks how a download is cut into byte ranges, how stored rows become live ranges and how
 * workers are handed work. The first two tests run on plain values; the hand-out tests store a
 * plan as rows, build live ranges from the same rows and then compare the live context with what
 * the store holds. Range ends are inclusive, and received and durable are absolute positions in
 * the file, not counts from the start of a range.
 */
#include "engine/segments.hpp"

#include <gtest/gtest.h>

#include "store/segments.hpp"
#include "support/engine_fixture.hpp"

namespace ovik {
namespace {

constexpr int64_t kMiB = 1048576;

// The expected count is the size divided by the minimum split, rounded down, at most the worker
// count and at least one: 3,000,000 / 1,048,576 gives 2, while 10,485,760 would allow 10 but has 4
// workers. A download that cannot resume stays whole; an unknown or zero size gives one range with
// no end.
TEST(PlanSegments, Table) {
  struct Case {
    std::optional<int64_t> size;
    bool resumable;
    int64_t workers, min_split;
    std::vector<PlannedRange> want;
  };
  const Case cases[] = {
      {3000000, true, 8, kMiB, {{0, 1499999}, {1500000, 2999999}}},
      {1500000, true, 8, kMiB, {{0, 1499999}}},
      {10485760,
       true,
       4,
       kMiB,
       {{0, 2621439}, {2621440, 5242879}, {5242880, 7864319}, {7864320, 10485759}}},
      {999, true, 8, 65536, {{0, 998}}},
      {5000000, false, 8, kMiB, {{0, 4999999}}},
      {std::nullopt, true, 8, kMiB, {{0, std::nullopt}}},
      {0, true, 8, kMiB, {{0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    // -1 stands for an unknown size in the failure trace.
    SCOPED_TRACE(c.size.value_or(-1));
    auto got = plan_segments(c.size, c.resumable, c.workers, c.min_split);
    // Stops on a different count, as the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start);
      EXPECT_EQ(got[i].end, c.want[i].end);
    }
  }
  // 10,000,000 over 8 workers: 8 ranges of 1,250,000 bytes.
  auto eight = plan_segments(10000000, true, 8, kMiB);
  ASSERT_EQ(eight.size(), 8u);
  for (auto& r : eight) EXPECT_EQ(*r.end - r.start + 1, 1250000);
}

// received is the start plus the stored byte count: the first row gives 0 + 100 = 100, past its
// last byte 99, so it is done although stored as Active. The second gives 100 + 50 = 150, short of
// 199.
TEST(LiveSegments, RowsPastTheirEndAreDone) {
  const std::vector<SegmentRow> rows = {
      {1, 0, 99, 100, SegmentStatus::Active},             // reached its end: done
      {2, 100, 199, 50, SegmentStatus::Pending},          // half way
      {3, 200, 299, 0, SegmentStatus::Done},              // stored as done
      {4, 300, std::nullopt, 70, SegmentStatus::Active},  // open range never counts done by bytes
  };
  auto live = live_segments_from_rows(rows);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_TRUE(live[0]->done);
  EXPECT_FALSE(live[1]->done);
  EXPECT_EQ(live[1]->received, 150);
  EXPECT_EQ(live[1]->durable, 150);
  EXPECT_TRUE(live[2]->done);
  EXPECT_FALSE(live[3]->done);
  // Being held is not taken from the stored status: the rows stored as Active come back unheld
  // too.
  for (auto& s : live) EXPECT_FALSE(s->held);
}

// Ranges with their stored rows, for the hand-out and split rules.
class SegmentHandOut : public EngineFixture {
 protected:
  // Each call stores a new download under its own file name and replaces the live ranges, so one
  // test can load several plans. Ids and ranges are paired by index.
  void load(const std::vector<PlannedRange>& plan, bool split = true) {
    id = add_download("http://127.0.0.1:1/f", "f" + std::to_string(loads++));
    auto ids = insert_segments(*db, id, plan);
    ASSERT_TRUE(ids);
    std::vector<SegmentRow> rows;
    for (size_t i = 0; i < plan.size(); ++i) {
      rows.push_back({(*ids)[i], plan[i].start, plan[i].end, 0, SegmentStatus::Pending});
    }
    ctx.download_id = id;
    ctx.db = db;
    ctx.min_split_bytes = kMiB;
    ctx.split_enabled = split;
    ctx.segments = live_segments_from_rows(rows);
  }
  // With every loaded range held, nothing is free and the hand-out has to split or give nothing.
  // Positions go by index, so there must not be more of them than ranges.
  void hold_all_at(const std::vector<int64_t>& received) {
    for (size_t i = 0; i < received.size(); ++i) {
      ctx.segments[i]->held = true;
      ctx.segments[i]->received = ctx.segments[i]->durable = received[i];
    }
  }
  std::string id;
  int loads = 0;
  SegmentContext ctx;
};

TEST_F(SegmentHandOut, FreeRangesFirstInOrderThenNothingWithoutSplits) {
  load({{0, 9 * kMiB - 1}, {9 * kMiB, 18 * kMiB - 1}}, /*split=*/false);
  auto a = next_segment_for_worker(ctx);
  auto b = next_segment_for_worker(ctx);
  // The outer value tells success, the inner pointer whether there was a range to hand out.
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->start, 0);
  EXPECT_EQ((*b)->start, 9 * kMiB);
  // Gigabytes left elsewhere make no difference when splitting is off.
  auto c = next_segment_for_worker(ctx);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST_F(SegmentHandOut, SplitsTheLaterOfTheLargestRangesAtItsMiddle) {
  // Remaining 3, 5 and 5 MiB: the third range loses its upper half.
  load({{0, 10 * kMiB - 1}, {10 * kMiB, 20 * kMiB - 1}, {20 * kMiB, 30 * kMiB - 1}});
  hold_all_at({7 * kMiB, 15 * kMiB, 25 * kMiB});
  auto got = next_segment_for_worker(ctx);
  ASSERT_TRUE(got && *got);
  // The middle of what is left, not of the whole range: 25 MiB + 2.5 MiB = 28,835,840.
  const int64_t mid = 25 * kMiB + (5 * kMiB) / 2;
  EXPECT_EQ((*got)->start, mid);
  EXPECT_EQ((*got)->end, 30 * kMiB - 1);
  EXPECT_TRUE((*got)->held);
  EXPECT_EQ(ctx.segments[2]->end, mid - 1);
  // The store holds the same split.
  auto rows = list_segments(*db, id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ(rows->at(2).end_byte, mid - 1);
  EXPECT_EQ(rows->at(3).start_byte, mid);
  // The live range carries the id of its new row, which ties the two together.
  EXPECT_EQ(rows->at(3).id, (*got)->row_id);
}

TEST_F(SegmentHandOut, SplitThresholdAndWorkedSplitPoint) {
  struct Case {
    int64_t received, end;
    std::optional<int64_t> new_start;  // none: no split
  };
  const Case cases[] = {
      {0, 2 * kMiB - 2, std::nullopt},  // 2 MiB - 1 remaining: too small
      {1000, 4194303, 2097652},         // remaining 4,193,304: halves at 2,097,652
      {0, 2 * kMiB - 1, kMiB},          // exactly twice the minimum: split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // A fresh plan for each case, since a split changes both the live ranges and the stored rows.
    load({{0, c.end}});
    hold_all_at({c.received});
    auto got = next_segment_for_worker(ctx);
    ASSERT_TRUE(got);
    if (!c.new_start) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->start, *c.new_start);
    EXPECT_EQ(ctx.segments[0]->end, *c.new_start - 1);
  }
}

TEST_F(SegmentHandOut, SnapshotsStoreDurableBytesAndCancelStopsHandOut) {
  load({{0, 999}, {1000, 1999}, {2000, 2999}});
  hold_all_at({500, 1300, 2000});
  ctx.segments[0]->done = true;
  ctx.segments[0]->durable = 1000;
  ctx.segments[0]->received = 1000;
  // Being held is not enough to be stored as Active: the third range is held too, yet its row
  // stays Pending.
  ctx.segments[1]->active = true;
  ctx.segments[1]->durable = 1200;  // 100 bytes arrived but not flushed
  EXPECT_EQ(received_total(ctx), 1000 + 300 + 0);
  ASSERT_TRUE(save_segment_progress(ctx));
  auto rows = list_segments(*db, id);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).status, SegmentStatus::Done);
  // Saved from durable, 1,200 - 1,000, while the total above counts received, 1,300 - 1,000.
  EXPECT_EQ(rows->at(1).downloaded_bytes, 200);
  EXPECT_EQ(rows->at(1).status, SegmentStatus::Active);
  EXPECT_EQ(rows->at(2).status, SegmentStatus::Pending);
  EXPECT_FALSE(all_segments_done(ctx));

  ctx.cancel.request_stop();
  auto none = next_segment_for_worker(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace ovik
