// Whole downloads against the scripted server: the job, its workers, progress and the queue.
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "engine/queue.hpp"
#include "engine/worker.hpp"
#include "net/site_login.hpp"
#include "store/downloads.hpp"
#include "store/segments.hpp"
#include "store/server_limits.hpp"
#include "support/account_fixture.hpp"
#include "support/engine_fixture.hpp"
#include "support/failing_starts.hpp"
#include "support/http_server.hpp"
#include "support/wait_until.hpp"

namespace ovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpServer;
using test::Resource;

constexpr int64_t kMiB = 1048576;

std::string hex_sha256(const std::function<void(EVP_MD_CTX*)>& feed) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  feed(md);
  unsigned char out[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string file_sha256(const fs::path& p) {
  return hex_sha256([&](EVP_MD_CTX* md) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) {
      EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(in.gcount()));
    }
  });
}

std::string pattern_sha256(int64_t size) {
  return hex_sha256([&](EVP_MD_CTX* md) {
    for (int64_t off = 0; off < size; off += kMiB) {
      auto chunk = test::pattern_bytes(off, static_cast<size_t>(std::min(kMiB, size - off)));
      EVP_DigestUpdate(md, chunk.data(), chunk.size());
    }
  });
}

// Start offsets of the ranged GETs the workers sent (the one-byte probe left out).
std::vector<int64_t> range_starts(const std::vector<test::SeenRequest>& reqs) {
  std::vector<int64_t> out;
  for (auto& r : reqs) {
    auto range = r.header("Range");
    if (!range || *range == "bytes=0-0") continue;
    out.push_back(std::stoll(range->substr(6)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A pattern body of `size` bytes, adjusted by `tweak`.
Resource resource(int64_t size, void (*tweak)(Resource&) = nullptr) {
  Resource r;
  r.size = size;
  if (tweak) tweak(r);
  return r;
}

class Downloads : public EngineFixture {
 protected:
  Download row(const std::string& id) {
    auto d = get_download(*db, id);
    EXPECT_TRUE(d);
    return d ? *d : Download{};
  }
  // Starts `id` and waits for `status` from its job.
  void run_until(const std::string& id, const std::string& status, int count = 1) {
    ASSERT_TRUE(start_download(engine, id));
    ASSERT_TRUE(sink.wait_state(id, status, count)) << "never reached " << status;
    ASSERT_TRUE(wait_not_running(id));
  }
  bool wait_not_running(const std::string& id) {
    return test::wait_until([&] { return !engine->is_download_running(id); });
  }

  // One slot; the first of the two downloads returned stalls after 1 MiB until released, so
  // once started it keeps the slot. Both are paused. One connection: with more, each range
  // would be 1 MiB at most, arrive whole before its stall, and the download complete.
  std::pair<std::string, std::string> one_slot_held_by_a_stall() {
    set_setting("max_parallel_downloads", "1");
    set_setting("connections_per_download", "1");
    server.serve("/slow", resource(4 * kMiB, [](Resource& r) {
                   r.stall_after = kMiB;
                   r.stall_for = 60s;
                 }));
    server.serve("/next", resource(1000));
    return {add_download(server.url("/slow"), "slow.bin"),
            add_download(server.url("/next"), "next.bin")};
  }

  HttpServer server;
};

TEST_F(Downloads, EightConnectionsFetchA64MiBFileIntact) {
  const int64_t size = 64 * kMiB;
  server.serve("/big.bin", resource(size));
  const std::string id = add_download(server.url("/big.bin"), "big.bin");
  run_until(id, "complete");

  const fs::path file = folder / "big.bin";
  EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(size));
  EXPECT_EQ(file_sha256(file), pattern_sha256(size));
  EXPECT_FALSE(fs::exists(folder / "big.bin.part"));
  // Eight ranges of 8 MiB (workers that finish early may split the others further).
  const auto starts = range_starts(server.requests_for("/big.bin"));
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(std::count(starts.begin(), starts.end(), i * 8 * kMiB), 1) << i;
  }

  const Download d = row(id);
  EXPECT_EQ(d.status, DownloadStatus::Complete);
  EXPECT_EQ(d.size_bytes, size);
  EXPECT_EQ(d.downloaded_bytes, size);
  EXPECT_FALSE(d.temp_path);
  EXPECT_TRUE(list_segments(*db, id)->empty());
  EXPECT_EQ(sink.states(id), (std::vector<std::string>{"downloading", "complete"}));
  // The last progress event reports the whole file at rest.
  nlohmann::json last;
  for (auto& e : sink.events()) {
    if (e.name == "download:progress") last = e.payload;
  }
  EXPECT_EQ(last["downloadedBytes"], size);
  EXPECT_EQ(last["sizeBytes"], size);
  EXPECT_EQ(last["speedBps"], 0.0);
  EXPECT_TRUE(last["etaSecs"].is_null());
}

TEST_F(Downloads, StartQueuePauseFollowTheTransitions) {
  const auto [a, b] = one_slot_held_by_a_stall();

  ASSERT_TRUE(start_download(engine, a));
  ASSERT_TRUE(start_download(engine, a));  // already running: nothing
  ASSERT_TRUE(start_download(engine, b));
  EXPECT_EQ(row(b).status, DownloadStatus::Queued);
  ASSERT_TRUE(start_download(engine, b));  // queued again: no second event
  EXPECT_EQ(sink.states(b), (std::vector<std::string>{"queued"}));

  ASSERT_TRUE(pause_download(engine, b));  // a queued download pauses at once
  EXPECT_EQ(row(b).status, DownloadStatus::Paused);
  ASSERT_TRUE(pause_download(engine, b));  // pausing a paused one changes nothing
  EXPECT_EQ(sink.states(b), (std::vector<std::string>{"queued", "paused"}));

  // Pausing the running one cancels it mid-stall; the job reports "paused" itself.
  ASSERT_TRUE(pause_download(engine, a));
  ASSERT_TRUE(sink.wait_state(a, "paused"));
  ASSERT_TRUE(wait_not_running(a));
  EXPECT_EQ(row(a).status, DownloadStatus::Paused);
  EXPECT_EQ(sink.states(a), (std::vector<std::string>{"downloading", "paused"}));

  // A complete download never starts again.
  run_until(b, "complete");
  ASSERT_TRUE(start_download(engine, b));
  EXPECT_FALSE(engine->is_download_running(b));
  EXPECT_EQ(sink.states(b).back(), "complete");

  EXPECT_EQ(start_download(engine, "no-such-id").error().code(), "not_found");
  EXPECT_EQ(pause_download(engine, "no-such-id").error().code(), "not_found");
}

TEST_F(Downloads, QueueOrderAndParallelLimit) {
  set_setting("max_parallel_downloads", "1");
  server.serve("/f", resource(2000));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i)
    ids.push_back(add_download(server.url("/f"), fmt::format("f{}", i), "queued"));
  // Download priorities: the last one is most urgent; the two middle ones tie and keep their
  // sort order.
  ASSERT_TRUE(db->with([&](Conn& c) -> Status {
    for (int i = 0; i < 4; ++i) {
      auto r = c.run("UPDATE downloads SET priority = ?1, sort_order = ?2 WHERE id = ?3",
                     i == 3 ? 2 : (i == 0 ? -1 : 0), 10 - i, ids[i]);
      if (!r) return fail(r.error());
    }
    return {};
  }));
  pump_queue(engine);
  for (auto& id : ids) ASSERT_TRUE(sink.wait_state(id, "complete"));
  std::vector<std::string> order;
  int running_max = 0;
  int running = 0;
  for (auto& e : sink.events()) {
    if (e.name != "download:state") continue;
    if (e.payload["status"] == "downloading") {
      order.push_back(e.payload["id"]);
      running_max = std::max(running_max, ++running);
    } else if (e.payload["status"] == "complete") {
      --running;
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(running_max, 1);
}

TEST_F(Downloads, ParallelLimitSettingIsHeld) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 1}, {"-4", 1}, {"1", 1}, {"50", 20}, {"\"x\"", 3}};
  for (auto [stored, want] : cases) {
    set_setting("max_parallel_downloads", stored);
    EXPECT_EQ(parallel_limit(*db), want) << stored;
  }
}

TEST_F(Downloads, PauseAndResumeKeepTheFlushedBytes) {
  const int64_t size = 8 * kMiB;
  // The first two ranged answers stall half way; the pause lands during the stall.
  server.serve("/r", resource(size, [](Resource& r) {
                 r.fault_times = 3;
                 r.stall_after = 2 * kMiB;
                 r.stall_for = 60s;
               }));
  set_setting("connections_per_download", "2");
  const std::string id = add_download(server.url("/r"), "r.bin");
  ASSERT_TRUE(start_download(engine, id));
  ASSERT_TRUE(sink.wait_progress(id, 4 * kMiB));
  ASSERT_TRUE(pause_download(engine, id));
  ASSERT_TRUE(sink.wait_state(id, "paused"));
  ASSERT_TRUE(wait_not_running(id));

  auto rows = list_segments(*db, id);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::vector<int64_t> resume_at;
  for (auto& r : *rows) {
    EXPECT_EQ(r.downloaded_bytes, 2 * kMiB);
    resume_at.push_back(r.start_byte + r.downloaded_bytes);
  }
  const size_t before = server.requests_for("/r").size();
  run_until(id, "complete");
  auto all = server.requests_for("/r");
  const std::vector<test::SeenRequest> second(all.begin() + before, all.end());
  // Each range resumes at its flushed end; a split may add a request further on, but no
  // request asks again for bytes that were already flushed.
  const auto starts = range_starts(second);
  for (int64_t at : resume_at) EXPECT_EQ(std::count(starts.begin(), starts.end(), at), 1) << at;
  for (int64_t s : starts) {
    for (auto& r : *rows) {
      if (s >= r.start_byte && s <= *r.end_byte) {
        EXPECT_GE(s, r.start_byte + r.downloaded_bytes);
      }
    }
  }
  EXPECT_EQ(file_sha256(folder / "r.bin"), pattern_sha256(size));
}

TEST_F(Downloads, AFlushDuringARequestReachesTheStoreWhileTheRequestGoesOn) {
  // One connection; the body stalls after 12 MiB, past the 8 MiB flush point.
  server.serve("/f", resource(16 * kMiB, [](Resource& r) {
                 r.fault_times = 2;  // the probe (too short to stall), then the GET
                 r.stall_after = 12 * kMiB;
                 r.stall_for = 60s;
               }));
  set_setting("connections_per_download", "1");
  const std::string id = add_download(server.url("/f"), "f.bin");
  ASSERT_TRUE(start_download(engine, id));
  ASSERT_TRUE(sink.wait_progress(id, 12 * kMiB));
  // The last flush asked for before the stall (the rule leaves at most 8 MiB - 1 unflushed)
  // ends on its own thread and the progress task stores it, with the GET still stalled.
  int64_t stored = 0;
  test::wait_until([&] {
    auto rows = list_segments(*db, id);
    EXPECT_TRUE(rows && rows->size() == 1u);
    stored = rows && rows->size() == 1u ? (*rows)[0].downloaded_bytes : 0;
    return stored > 4 * kMiB || !rows || rows->size() != 1u;
  });
  EXPECT_GT(stored, 4 * kMiB);
  EXPECT_LE(stored, 12 * kMiB);
  EXPECT_TRUE(engine->is_download_running(id));
  EXPECT_EQ(range_starts(server.requests_for("/f")), (std::vector<int64_t>{0}));
  // Pausing ends the request with a flush of everything that came.
  ASSERT_TRUE(pause_download(engine, id));
  ASSERT_TRUE(sink.wait_state(id, "paused"));
  ASSERT_TRUE(wait_not_running(id));
  auto rows = list_segments(*db, id);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].downloaded_bytes, 12 * kMiB);
}

TEST_F(Downloads, ChangedValidatorOrMissingPartFileStartsOver) {
  const int64_t size = 4 * kMiB;
  enum Change { kEtag, kPartDeleted, kPartCut, kSize };
  const struct {
    const char* name;
    Change change;
  } cases[] = {{"etag changed", kEtag},
               {"part deleted", kPartDeleted},
               {"part cut short while paused", kPartCut},
               {"size changed", kSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/changed{}", static_cast<int>(c.change));
    server.serve(path, resource(size, [](Resource& r) {
                   r.fault_times = 2;
                   r.stall_after = 2 * kMiB;
                   r.stall_for = 60s;
                 }));
    set_setting("connections_per_download", "1");
    const std::string id = add_download(server.url(path), path.substr(1) + ".bin");
    ASSERT_TRUE(start_download(engine, id));
    ASSERT_TRUE(sink.wait_progress(id, 2 * kMiB));
    ASSERT_TRUE(pause_download(engine, id));
    ASSERT_TRUE(sink.wait_state(id, "paused"));
    ASSERT_TRUE(wait_not_running(id));
    ASSERT_EQ(row(id).downloaded_bytes, 2 * kMiB);

    int64_t now_size = size;
    switch (c.change) {
      case kEtag:
        server.serve(path, resource(size, [](Resource& r) { r.etag = "\"v2\""; }));
        break;
      case kPartDeleted:
        server.serve(path, resource(size));
        fs::remove(folder / (path.substr(1) + ".bin.part"));
        break;
      case kPartCut:  // the stored ranges count bytes that are gone
        server.serve(path, resource(size));
        fs::resize_file(folder / (path.substr(1) + ".bin.part"), kMiB);
        break;
      case kSize:  // same validators, another length: the stored ranges no longer fit
        now_size = size + kMiB;
        server.serve(path, resource(now_size));
        break;
    }
    const size_t before = server.requests_for(path).size();
    run_until(id, "complete");
    auto all = server.requests_for(path);
    EXPECT_EQ(range_starts({all.begin() + before, all.end()}), std::vector<int64_t>{0});
    EXPECT_EQ(file_sha256(folder / (path.substr(1) + ".bin")), pattern_sha256(now_size));
  }
}

// A server that honours the one-byte probe and then misbehaves on every ranged request.
void probe_then(HttpServer& server, const std::string& path, int64_t size,
                std::function<void(const test::SeenRequest&, test::Responder&)> rest) {
  server.handle(path, [size, rest](const test::SeenRequest& req, test::Responder& out) {
    if (req.header("Range") == "bytes=0-0") {
      out.send_head(206, {fmt::format("Content-Range: bytes 0-0/{}", size), "Content-Length: 1",
                          "ETag: \"p\""});
      out.send(test::pattern_bytes(0, 1));
      return;
    }
    rest(req, out);
  });
}

TEST_F(Downloads, AWholeFileAnswerToARangeResetsTheDownload) {
  const int64_t size = 2 * kMiB;
  probe_then(server, "/x", size, [size](const test::SeenRequest&, test::Responder& out) {
    out.send_head(200, {fmt::format("Content-Length: {}", size)});
    out.send(test::pattern_bytes(0, size));
  });
  const std::string id = add_download(server.url("/x"), "x.bin");
  run_until(id, "error");
  const Download d = row(id);
  EXPECT_EQ(d.error_code, "range_ignored");
  EXPECT_EQ(d.downloaded_bytes, 0);
  EXPECT_TRUE(list_segments(*db, id)->empty());
  // Exactly one ranged request per worker: no retry of a refused range.
  EXPECT_LE(server.requests_for("/x").size(), 1u + 2u);
}

TEST_F(Downloads, AContentRangeForOtherBytesIsNeverWritten) {
  const int64_t size = 2 * kMiB;
  server.serve("/shift", resource(size, [](Resource& r) { r.content_range_shift = 4096; }));
  const std::string id = add_download(server.url("/shift"), "shift.bin");
  run_until(id, "error");
  EXPECT_EQ(row(id).error_code, "range_ignored");
  std::ifstream in(folder / "shift.bin.part", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
}

// "bytes=A-B" or "bytes=A-" of a request: (A, B or none).
std::pair<int64_t, std::optional<int64_t>> asked_range(const test::SeenRequest& req) {
  const std::string r = req.header("Range").value_or("bytes=0-").substr(6);
  const auto dash = r.find('-');
  const int64_t a = std::stoll(r.substr(0, dash));
  if (dash + 1 == r.size()) return {a, std::nullopt};
  return {a, std::stoll(r.substr(dash + 1))};
}

TEST_F(Downloads, AnAnswerFromAnotherVersionOfTheFileStartsItOver) {
  // Version 1 answers the probe and the first range; from the second range on the server has
  // version 2 (other bytes, other validator). Nothing of version 1 may remain in the file.
  const int64_t size = 2 * kMiB;
  struct Case {
    const char* name;
    const char* header;
    const char* v1;
    const char* v2;
    bool restarts;
  } cases[] = {
      {"etag", "ETag", "\"a\"", "\"b\"", true},
      {"last-modified", "Last-Modified", "Mon, 01 Dec 2026 10:00:00 GMT",
       "Tue, 02 Dec 2026 10:00:00 GMT", true},
      {"validator left out", "ETag", "\"a\"", nullptr, false},
  };
  set_setting("connections_per_download", "2");
  set_setting("min_split_bytes", "65536");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/v{}", n++);
    auto version = std::make_shared<std::atomic<int>>(1);
    server.handle(path, [=](const test::SeenRequest& req, test::Responder& out) {
      auto [first, last_asked] = asked_range(req);
      const int64_t last = std::min(last_asked.value_or(size - 1), size - 1);
      if (first > 0) version->store(2);
      const int v = version->load();
      std::vector<std::string> lines = {
          fmt::format("Content-Range: bytes {}-{}/{}", first, last, size),
          fmt::format("Content-Length: {}", last - first + 1)};
      const char* validator = v == 1 ? c.v1 : c.v2;
      if (validator) lines.push_back(fmt::format("{}: {}", c.header, validator));
      out.send_head(206, lines);
      out.send(
          test::pattern_bytes(first + (v == 1 ? 0 : 7), static_cast<size_t>(last - first + 1)));
    });
    const std::string id = add_download(server.url(path), path.substr(1));
    run_until(id, "complete");
    std::ifstream in(folder / path.substr(1), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (c.restarts) {
      EXPECT_TRUE(bytes == test::pattern_bytes(7, size)) << "a mixed file";
      const Download d = row(id);
      EXPECT_EQ(c.header == std::string("ETag") ? d.etag : d.last_modified, c.v2);
      // Started over from byte 0 after a fresh probe.
      auto reqs = server.requests_for(path);
      EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                              [](auto& r) { return r.header("Range") == "bytes=0-0"; }),
                2);
    } else {
      auto reqs = server.requests_for(path);
      EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(),
                              [](auto& r) { return r.header("Range") == "bytes=0-0"; }),
                1);
    }
  }
}

// A server that swaps the file for one of another length without validators: the ranges it
// answers name another total, and the bytes belong to another file.
TEST_F(Downloads, AContentRangeOfAnotherTotalStartsItOver) {
  const int64_t size = 2 * kMiB;
  set_setting("connections_per_download", "2");
  auto version = std::make_shared<std::atomic<int>>(1);
  server.handle("/swap", [=](const test::SeenRequest& req, test::Responder& out) {
    auto [first, last_asked] = asked_range(req);
    if (first > 0) version->store(2);
    // Version 2 is 1 MiB longer, and its bytes are shifted.
    const int v = version->load();
    const int64_t total = v == 1 ? size : size + kMiB;
    const int64_t last = std::min(last_asked.value_or(total - 1), total - 1);
    out.send_head(206, {fmt::format("Content-Range: bytes {}-{}/{}", first, last, total),
                        fmt::format("Content-Length: {}", last - first + 1)});
    out.send(test::pattern_bytes(first + (v == 1 ? 0 : 7), static_cast<size_t>(last - first + 1)));
  });
  const std::string id = add_download(server.url("/swap"), "swap.bin");
  run_until(id, "complete");
  // Started over after a fresh probe, which found the new size: one version, whole.
  EXPECT_EQ(row(id).size_bytes, size + kMiB);
  std::ifstream in(folder / "swap.bin", std::ios::binary);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) ==
              test::pattern_bytes(7, size + kMiB))
      << "a mixed file";
}

TEST(ContentRange, FirstLastAndTotal) {
  const struct {
    const char* value;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {" bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 5-9", ContentRange{5, 9, std::nullopt}},
      {"bytes 5-9/12x", ContentRange{5, 9, std::nullopt}},
      {"bytes 9-5/100", std::nullopt},
      {"items 0-1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = content_range_bytes(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first);
    EXPECT_EQ(got->last, c.want->last);
    EXPECT_EQ(got->total, c.want->total);
  }
}

// A partial file that another program cuts, grows or swaps while the workers write into it:
// never a complete download, and the next start fetches it whole again. Of an unknown size the
// file has no length to keep, but it must reach as far as the workers wrote.
TEST_F(Downloads, APartialFileChangedWhileDownloadingIsNeverCompleted) {
  const int64_t size = 8 * kMiB;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool unknown_size = false;
  } cases[] = {
      {"truncated to 0", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"truncated to half", [size](const fs::path& p) { fs::resize_file(p, size / 2); }},
      {"grown", [size](const fs::path& p) { fs::resize_file(p, size + 1); }},
      {"replaced by another file of its size",
       [size](const fs::path& p) {
         fs::remove(p);
         std::ofstream(p, std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
       }},
      {"of an unknown size, truncated to 0", [](const fs::path& p) { fs::resize_file(p, 0); },
       true},
      {"of an unknown size, truncated to half",
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, true},
  };
  set_setting("connections_per_download", "2");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both ranged answers stall after 1 MiB; the change lands during the stall.
    const std::string path = fmt::format("/cut{}", n++);
    Resource r = resource(size, [](Resource& r) {
      r.fault_times = 3;
      r.stall_after = kMiB;
      r.stall_for = 60s;
    });
    r.unknown_size = c.unknown_size;
    server.serve(path, r);
    const std::string id = add_download(server.url(path), path.substr(1) + ".bin");
    const fs::path part = folder / (path.substr(1) + ".bin.part");
    ASSERT_TRUE(start_download(engine, id));
    // An unknown size is one range, fetched by one worker.
    ASSERT_TRUE(sink.wait_progress(id, c.unknown_size ? kMiB : 2 * kMiB));
    ASSERT_TRUE(server.wait_stalled(c.unknown_size ? 1 : 2));
    c.change(part);
    server.release_stalls();
    ASSERT_TRUE(sink.wait_state(id, "error"));
    ASSERT_TRUE(wait_not_running(id));
    const Download d = row(id);
    EXPECT_EQ(d.error_message, std::string(kPartFileChanged));
    EXPECT_EQ(d.downloaded_bytes, 0);
    EXPECT_TRUE(list_segments(*db, id)->empty());
    EXPECT_FALSE(fs::exists(folder / (path.substr(1) + ".bin")));

    run_until(id, "complete");
    EXPECT_EQ(file_sha256(folder / (path.substr(1) + ".bin")), pattern_sha256(size));
  }
}

// The store refuses writes (its disk is full) once every byte has come: the file still takes
// its name, the job ends with the store's error, the lists say so in place of the stale row,
// and once the store takes writes again the whole file is recognised, never fetched again.
TEST_F(Downloads, AStoreThatRefusesTheFinalWritesEndsInATrueState) {
  const int64_t size = 4 * kMiB;
  set_setting("connections_per_download", "1");
  enum Then { kResume, kRestart };
  const struct {
    const char* name;
    const char* refused;  // the writes the store refuses, as trigger conditions
    bool name_taken;      // another file has the download's name
    Then then;
  } cases[] = {
      {"every write refused, resumed once there is room", nullptr, false, kResume},
      {"every write refused, the program started again", nullptr, false, kRestart},
      {"only the completion refused, under a numbered name", "NEW.status = 'complete'", true,
       kRestart},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/full{}", n++);
    const std::string name = path.substr(1) + ".bin";
    server.serve(path, resource(size, [](Resource& r) {
                   r.fault_times = 2;
                   r.stall_after = kMiB;
                   r.stall_for = 60s;
                 }));
    fs::create_directories(folder);
    if (c.name_taken) std::ofstream(folder / name) << "someone else's";
    const std::string id = add_download(server.url(path), name);
    ASSERT_TRUE(start_download(engine, id));
    ASSERT_TRUE(sink.wait_progress(id, kMiB));
    // Every write of rows from here on fails as a full disk makes it fail.
    const std::string when = c.refused ? fmt::format(" WHEN {}", c.refused) : "";
    ASSERT_TRUE(db->with([&](Conn& conn) {
      return conn.exec(
          fmt::format("CREATE TEMP TRIGGER full_u BEFORE UPDATE ON downloads{0} BEGIN "
                      "SELECT RAISE(FAIL, 'database or disk is full'); END;"
                      "CREATE TEMP TRIGGER full_s BEFORE UPDATE ON segments{1} BEGIN "
                      "SELECT RAISE(FAIL, 'database or disk is full'); END;"
                      "CREATE TEMP TRIGGER full_d BEFORE DELETE ON segments{1} BEGIN "
                      "SELECT RAISE(FAIL, 'database or disk is full'); END;",
                      when, c.refused ? " WHEN 0" : ""));
    }));
    // A release before the answer has stalled would leave it stalled for its whole minute.
    ASSERT_TRUE(server.wait_stalled(1));
    server.release_stalls();
    ASSERT_TRUE(sink.wait_state(id, "error"));
    ASSERT_TRUE(wait_not_running(id));
    const std::string final_name = c.name_taken ? path.substr(1) + " (2).bin" : name;
    EXPECT_EQ(file_sha256(folder / final_name), pattern_sha256(size));
    EXPECT_FALSE(fs::exists(folder / (name + ".part")));
    std::string message;
    for (auto& e : sink.events())
      if (e.name == "download:state" && e.payload["id"] == id && e.payload["status"] == "error")
        message = e.payload["errorMessage"];
    EXPECT_NE(message.find("database or disk is full"), std::string::npos) << message;
    if (!c.refused) {
      // The store still says "downloading"; the lists answer how the job ended.
      EXPECT_EQ(row(id).status, DownloadStatus::Downloading);
      auto listed = list_downloads_by_ids(*db, {id});
      ASSERT_TRUE(listed);
      engine->overlay_unstored_states(*listed);
      ASSERT_EQ(listed->size(), 1u);
      EXPECT_EQ((*listed)[0].status, DownloadStatus::Error);
      EXPECT_EQ((*listed)[0].error_code, "db");
      EXPECT_EQ((*listed)[0].error_message, message);
    }

    ASSERT_TRUE(db->with([](Conn& conn) {
      return conn.exec(
          "DROP TRIGGER temp.full_u; DROP TRIGGER temp.full_s; DROP TRIGGER temp.full_d;");
    }));
    const size_t requests = server.requests_for(path).size();
    if (c.then == kResume) {
      run_until(id, "complete");
    } else {
      ASSERT_TRUE(engine->wait_for_tasks(20s));
      engine = Engine::create(sink, db, EngineOptions{.clock = clock}).value();
    }
    const Download d = row(id);
    EXPECT_EQ(d.status, DownloadStatus::Complete);
    EXPECT_EQ(d.file_name, final_name);
    EXPECT_EQ(d.downloaded_bytes, size);
    EXPECT_FALSE(d.temp_path);
    EXPECT_TRUE(list_segments(*db, id)->empty());
    EXPECT_EQ(server.requests_for(path).size(), requests);  // nothing fetched again
    EXPECT_EQ(file_sha256(folder / final_name), pattern_sha256(size));
    if (c.name_taken) {
      EXPECT_EQ(fs::file_size(folder / name), 14u);
    }
  }
}

// A file at the final name that is not the one the download renamed is never taken for the
// download's, whatever its size: neither the person's own, put there once a cleaner took the
// partial file (or once OVIK itself said the partial file was changed), nor another download's
// finished file. At Resume or at the next start the download starts over, completes under the
// next free name, and the other file stays as it was.
TEST_F(Downloads, OnlyTheFileADownloadRenamedIsTakenForItsOwn) {
  const int64_t size = 2 * kMiB;
  set_setting("connections_per_download", "1");
  enum Gone { kCleaned, kChanged, kAnothers };
  const struct {
    const char* name;
    Gone gone;             // how the partial file went, and whose file is at the name
    bool restart = false;  // the program starts again before the Resume
  } cases[] = {
      {"the person's file, after a cleaner took the partial file", kCleaned},
      {"the same, at the next start", kCleaned, true},
      {"the person's file, after the partial file was changed", kChanged},
      {"another download's finished file", kAnothers},
  };
  const std::string persons = std::string(static_cast<size_t>(size), 'p');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fmt::format("/own{}", n++);
    const std::string name = path.substr(1) + ".bin";
    server.serve(path, resource(size, [](Resource& r) {
                   r.fault_times = 2;  // the probe, then the first GET stalls
                   r.stall_after = kMiB;
                   r.stall_for = 60s;
                 }));
    std::string others;
    if (c.gone == kAnothers) {
      // A finished first, then B of the same name and size, paused half-way.
      server.serve(path + "-a", resource(size));
      const std::string a = add_download(server.url(path + "-a"), name);
      run_until(a, "complete");
      others = test::pattern_bytes(0, size);
    } else {
      others = persons;
    }
    const std::string id = add_download(server.url(path), name);
    ASSERT_TRUE(start_download(engine, id));
    ASSERT_TRUE(sink.wait_progress(id, kMiB));
    ASSERT_TRUE(server.wait_stalled(1));
    const fs::path part = folder / (name + ".part");
    if (c.gone == kChanged) {
      fs::resize_file(part, 0);
      server.release_stalls();
      ASSERT_TRUE(sink.wait_state(id, "error"));
      EXPECT_EQ(row(id).error_message, std::string(kPartFileChanged));
    } else {
      ASSERT_TRUE(pause_download(engine, id));
      server.release_stalls();
      ASSERT_TRUE(sink.wait_state(id, "paused"));
    }
    ASSERT_TRUE(wait_not_running(id));
    fs::remove(part);
    if (c.gone != kAnothers) std::ofstream(folder / name, std::ios::binary) << persons;
    const size_t fetched = server.requests_for(path).size();

    if (c.restart) {
      ASSERT_TRUE(engine->wait_for_tasks(20s));
      engine = Engine::create(sink, db, EngineOptions{.clock = clock}).value();
    }
    EXPECT_NE(row(id).status, DownloadStatus::Complete) << "another file taken for its own";
    run_until(id, "complete");
    const std::string numbered = path.substr(1) + " (2).bin";
    EXPECT_EQ(row(id).file_name, numbered);
    EXPECT_EQ(file_sha256(folder / numbered), pattern_sha256(size));
    EXPECT_GT(server.requests_for(path).size(), fetched + 1) << "nothing fetched again";
    std::ifstream in(folder / name, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == others)
        << "the other file was changed";
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(Downloads, AFileThatKeepsChangingFailsWithoutMixingVersions) {
  server.serve("/moving", resource(kMiB, [](Resource& r) { r.etag_changes = true; }));
  const std::string id = add_download(server.url("/moving"), "moving.bin");
  run_until(id, "error");
  const Download d = row(id);
  EXPECT_EQ(d.error_message, "The file changed on the server during the download.");
  EXPECT_EQ(d.downloaded_bytes, 0);
  std::ifstream in(folder / "moving.bin.part", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);  // not one byte written
}

TEST_F(Downloads, AnswersThatEndShortAreRetriedNeverCompleted) {
  // The probe finds no size, so only the answer's own head says where the body should end.
  const int64_t size = 300000;
  const std::string body = test::pattern_bytes(0, size);
  struct Case {
    const char* name;
    bool ranges;
    std::function<void(test::Responder&)> short_answer;  // the first answer to the download
  } cases[] = {
      {"head cut off", true,
       [](test::Responder& out) {
         out.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-299999/*\r\n");
       }},
      {"open range short of its Content-Range", true,
       [&body](test::Responder& out) {
         out.send_head(206, {"Content-Range: bytes 0-299999/*"});
         out.send(body.substr(0, 1000));
       }},
      {"no ranges, short of its Content-Length", false,
       [&body](test::Responder& out) {
         out.send_head(200, {"Content-Length: 300000"});
         out.send(body.substr(0, 1000));
       }},
      // The retry can only take the whole file again: it must be written from byte 0.
      {"no ranges, dropped mid-body", false,
       [&body](test::Responder& out) {
         out.send_head(200, {"Content-Length: 300000"});
         out.send(body.substr(0, 100000));
         out.close(true);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("short{}.bin", n++);
    auto answers = std::make_shared<std::atomic<int>>(0);
    server.handle("/" + name,
                  [&c, &body, answers](const test::SeenRequest& req, test::Responder& out) {
                    out.close();
                    if (req.header("Range") == "bytes=0-0") {
                      if (!c.ranges) return (void)out.send_head(200, {});
                      out.send_head(206, {"Content-Range: bytes 0-0/*", "Content-Length: 1"});
                      out.send(body.substr(0, 1));
                      return;
                    }
                    if (answers->fetch_add(1) == 0) return c.short_answer(out);
                    const int64_t first = c.ranges ? asked_range(req).first : 0;
                    if (c.ranges)
                      out.send_head(206, {fmt::format("Content-Range: bytes {}-299999/*", first)});
                    else
                      out.send_head(200, {});
                    out.send(body.substr(static_cast<size_t>(first)));
                  });
    const size_t sleeps = clock->sleeps_at_least(1s).size();
    const std::string id = add_download(server.url("/" + name), name);
    run_until(id, "complete");
    std::ifstream in(folder / name, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == body);
    EXPECT_EQ(answers->load(), 2);
    EXPECT_EQ(clock->sleeps_at_least(1s).size(), sleeps + 1);  // one retry pause
  }
}

TEST_F(Downloads, RepeatedServerErrorsBackOffThenGiveUp) {
  probe_then(server, "/busy", 5000, [](const test::SeenRequest&, test::Responder& out) {
    out.send_head(503, {"Content-Length: 0"});
  });
  set_setting("connections_per_download", "1");
  const std::string id = add_download(server.url("/busy"), "busy.bin");
  run_until(id, "error");
  std::vector<Clock::duration> want;
  for (int s : {2, 4, 8, 16, 32, 32}) want.push_back(std::chrono::seconds(s));
  EXPECT_EQ(clock->sleeps_at_least(1s), want);
  const Download d = row(id);
  EXPECT_EQ(d.error_code, "network");
  EXPECT_NE(d.error_message->find("The connection kept dropping."), std::string::npos);
  EXPECT_EQ(server.requests_for("/busy").size(), 1u + 7u);
}

TEST_F(Downloads, FinalStatusesOfWorkerErrors) {
  struct Case {
    int status;
    const char* row_status;
    const char* code;
  };
  const Case cases[] = {{404, "error", "http"},
                        {410, "needs_refresh", "needs_refresh"},
                        {403, "needs_refresh", "needs_refresh"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = fmt::format("/s{}", c.status);
    probe_then(server, path, 5000, [c](const test::SeenRequest&, test::Responder& out) {
      out.send_head(c.status, {"Content-Length: 0"});
    });
    const std::string id = add_download(server.url(path), path.substr(1));
    run_until(id, c.row_status);
    EXPECT_EQ(row(id).error_code, c.code);
    EXPECT_TRUE(clock->sleeps_at_least(1s).empty());  // never retried
  }
}

TEST_F(Downloads, SplittingKeepsEveryWorkerBusyToTheEnd) {
  const int64_t size = 16 * kMiB;
  // One of the four first ranges stalls right after its start; the others finish and share
  // out the stalled range's remainder between them.
  server.serve("/split", resource(size, [](Resource& r) {
                 r.fault_times = 2;
                 r.stall_after = 64 * 1024;
                 r.stall_for = 60s;
               }));
  set_setting("connections_per_download", "4");
  set_setting("min_split_bytes", "65536");
  const std::string id = add_download(server.url("/split"), "split.bin");
  ASSERT_TRUE(start_download(engine, id));
  // Wait until the three other workers have split the stalled range down to its minimum.
  test::wait_until([&] {
    auto rows = list_segments(*db, id);
    int64_t pending = 0;
    for (auto& r : *rows) pending += (r.status != SegmentStatus::Done);
    return rows->size() > 4 && pending <= 1 && row(id).downloaded_bytes > size - 4 * 65536;
  });
  server.release_stalls();
  ASSERT_TRUE(sink.wait_state(id, "complete"));
  ASSERT_TRUE(wait_not_running(id));
  EXPECT_EQ(file_sha256(folder / "split.bin"), pattern_sha256(size));
  // The stalled quarter was handed out again in pieces.
  const auto starts = range_starts(server.requests_for("/split"));
  EXPECT_GT(starts.size(), 4u + 3u);
}

TEST_F(Downloads, UnknownSizeEndsWithWhatCame) {
  const std::string body = test::pattern_bytes(0, 300000);
  server.handle("/stream", [body](const test::SeenRequest& req, test::Responder& out) {
    out.send_head(200, {"Connection: close"});
    if (!req.header("Range")) out.send(body);  // the probe gets no body at all
    out.close();
  });
  const std::string id = add_download(server.url("/stream"), "stream.bin");
  run_until(id, "complete");
  EXPECT_EQ(fs::file_size(folder / "stream.bin"), body.size());
  EXPECT_EQ(row(id).size_bytes, static_cast<int64_t>(body.size()));
  for (auto& r : server.requests_for("/stream")) {
    if (r.header("Range")) {
      EXPECT_EQ(*r.header("Range"), "bytes=0-0");
    }
  }
}

TEST_F(Downloads, ATakenNameCompletesAsTheNextFreeOne) {
  server.serve("/n", resource(1000));
  const std::string id = add_download(server.url("/n"), "report.pdf");
  fs::create_directories(folder);
  std::ofstream(folder / "report.pdf") << "someone else's";
  run_until(id, "complete");
  EXPECT_EQ(row(id).file_name, "report (2).pdf");
  EXPECT_EQ(fs::file_size(folder / "report (2).pdf"), 1000u);
  EXPECT_EQ(fs::file_size(folder / "report.pdf"), 14u);
}

// File systems (FAT, some network shares) without a no-replace rename, and some without hard
// links either: the finished file still takes its name, or the next free one, never replacing.
TEST_F(Downloads, AFinishedFileTakesItsNameWhereRenamesCanNotRefuseToReplace) {
  server.serve("/fs", resource(1000));
  const struct {
    const char* name;
    int link_errno;  // 0: hard links work
  } cases[] = {{"hard links only", 0}, {"neither", EPERM}, {"neither (a share)", EOPNOTSUPP}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileCalls calls;
    calls.rename_no_replace = [](const char*, const char*) { return EINVAL; };
    if (c.link_errno != 0) calls.link = [e = c.link_errno](const char*, const char*) { return e; };
    ASSERT_TRUE(engine->wait_for_tasks(20s));  // nothing of the last engine runs on
    engine = Engine::create(sink, db, EngineOptions{.clock = clock, .files = calls}).value();
    const std::string name = fmt::format("fs{}.txt", n++);
    fs::create_directories(folder);
    std::ofstream(folder / name) << "someone else's";
    const std::string id = add_download(server.url("/fs"), name);
    run_until(id, "complete");
    const std::string numbered = fmt::format("fs{} (2).txt", n - 1);
    EXPECT_EQ(row(id).file_name, numbered);
    EXPECT_EQ(fs::file_size(folder / numbered), 1000u);
    EXPECT_EQ(fs::file_size(folder / name), 14u);
    EXPECT_FALSE(fs::exists(folder / (name + ".part")));
    EXPECT_FALSE(fs::exists(folder / (numbered + ".part")));
  }
}

// A thread that cannot start (the system is out of threads) ends that one download with an
// error; the threads it started are joined, and the engine goes on with the next download.
TEST_F(Downloads, AThreadThatCanNotStartFailsOnlyItsDownload) {
  server.serve("/t", resource(4 * kMiB));
  server.serve("/t12", resource(12 * kMiB));
  // Starts go in order: the job, its progress task, then one per worker. With one connection
  // the partial file's flusher comes next, at the worker's first flush (8 MiB at the latest).
  const struct {
    const char* name;
    int failing_start;
    const char* path = "/t";
    const char* connections = nullptr;
  } cases[] = {{"the job", 1},
               {"the progress task", 2},
               {"a later worker", 4},
               {"the partial file's flusher", 4, "/t12", "1"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connections) set_setting("connections_per_download", c.connections);
    engine = Engine::create(sink, db,
                            EngineOptions{.clock = clock,
                                          .start_thread = test::failing_start(c.failing_start)})
                 .value();
    const std::string failing = add_download(server.url(c.path), fmt::format("f{}.bin", n));
    run_until(failing, "error");
    EXPECT_EQ(row(failing).status, DownloadStatus::Error);
    EXPECT_EQ(sink.states(failing), (std::vector<std::string>{"downloading", "error"}));
    std::string message;
    for (auto& e : sink.events())
      if (e.name == "download:state" && e.payload["id"] == failing &&
          e.payload["status"] == "error")
        message = e.payload["errorMessage"];
    EXPECT_TRUE(message.starts_with("Couldn't start a thread")) << message;
    const std::string next = add_download(server.url("/t"), fmt::format("n{}.bin", n++));
    run_until(next, "complete");
    EXPECT_EQ(file_sha256(folder / row(next).file_name), pattern_sha256(4 * kMiB));
    engine->shutdown();
  }
}

// What the application does before it ends: running jobs end paused and are joined, the queue
// stays as it is, and nothing starts any more.
TEST_F(Downloads, ShutdownPausesTheJobsJoinsThemAndStartsNothing) {
  const auto [a, b] = one_slot_held_by_a_stall();
  ASSERT_TRUE(start_download(engine, a));
  ASSERT_TRUE(start_download(engine, b));
  ASSERT_TRUE(sink.wait_progress(a, kMiB));

  engine->shutdown();
  EXPECT_FALSE(engine->is_download_running(a));
  EXPECT_TRUE(engine->wait_for_tasks(0ms));
  EXPECT_EQ(row(a).status, DownloadStatus::Paused);
  EXPECT_EQ(sink.states(a), (std::vector<std::string>{"downloading", "paused"}));
  ASSERT_TRUE(start_download(engine, b));
  EXPECT_FALSE(engine->is_download_running(b));
  EXPECT_EQ(row(b).status, DownloadStatus::Queued);
}

// Nothing counts as on disk, nor a range as done, unless the flush that covers it succeeded.
TEST_F(Downloads, BytesWhoseFlushFailedNeverCountAsStored) {
  const struct {
    const char* name;
    int64_t size;
  } cases[] = {{"only the closing flush", 1000}, {"flushes along the way", 12 * kMiB}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto syncs = std::make_shared<std::atomic<int>>(0);
    FileCalls calls;
    calls.sync = [syncs](int) {
      syncs->fetch_add(1);
      return EIO;
    };
    ASSERT_TRUE(engine->wait_for_tasks(20s));  // nothing of the last engine runs on
    engine = Engine::create(sink, db, EngineOptions{.clock = clock, .files = calls}).value();
    const std::string path = fmt::format("/flush{}", n++);
    server.serve(path, resource(c.size));
    set_setting("connections_per_download", "1");
    const std::string id = add_download(server.url(path), path.substr(1) + ".bin");
    run_until(id, "error");
    EXPECT_GT(syncs->load(), 0);
    const Download d = row(id);
    EXPECT_EQ(d.error_code, "io");
    EXPECT_EQ(d.downloaded_bytes, 0);
    auto segments = list_segments(*db, id);
    ASSERT_TRUE(segments);
    for (const auto& s : *segments) {
      EXPECT_EQ(s.downloaded_bytes, 0) << s.start_byte;
      EXPECT_NE(s.status, SegmentStatus::Done) << s.start_byte;
    }
    EXPECT_FALSE(fs::exists(folder / (path.substr(1) + ".bin")));
  }
}

TEST_F(Downloads, ALinkAtThePartialFileNameIsNeverWrittenThrough) {
  server.serve("/l", resource(1000));
  const fs::path outside = store.dir / "outside";
  fs::create_directories(outside);
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    const std::string name = dangling ? "d.bin" : "f.bin";
    const fs::path target = outside / name;
    if (!dangling) std::ofstream(target) << "precious";
    const std::string id = add_download(server.url("/l"), name);
    fs::create_directories(folder);
    fs::create_symlink(target, folder / (name + ".part"));
    run_until(id, "error");
    EXPECT_EQ(row(id).error_code, "io");
    if (dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      std::ifstream in(target);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
    }
  }
}

TEST_F(Downloads, CaughtCookiesGoOnlyToTheCaughtHost) {
  // 127.0.0.1 and localhost are different hosts to the browser's cookies.
  server.serve("/file", resource(3000));
  server.redirect("/moved", fmt::format("http://localhost:{}/file", server.port()));
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "redirected" : "same host");
    const size_t before = server.requests_for("/file").size();
    const std::string id =
        add_download(server.url(redirected ? "/moved" : "/file"), redirected ? "b" : "a");
    engine->set_download_cookies(id, "session=abc");
    run_until(id, "complete");
    auto reqs = server.requests_for("/file");
    int ranged = 0;
    for (size_t i = before; i < reqs.size(); ++i) {
      auto range = reqs[i].header("Range");
      if (!range || *range == "bytes=0-0") continue;
      ++ranged;
      EXPECT_EQ(reqs[i].header("Cookie").has_value(), !redirected);
    }
    EXPECT_EQ(ranged, 1);
  }
}

TEST_F(Downloads, LastStateEventAlwaysMatchesTheStore) {
  // Start and pause in quick turns; whatever the timing, the store and the last event agree.
  server.serve("/t", resource(4 * kMiB, [](Resource& r) {
                 r.stall_after = 1024;
                 r.stall_for = 60s;
               }));
  const std::string id = add_download(server.url("/t"), "t.bin");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(start_download(engine, id));
    ASSERT_TRUE(pause_download(engine, id));
    if (i % 3 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_not_running(id));
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  EXPECT_EQ(sink.states(id).back(), download_status_text(row(id).status));
}

TEST_F(Downloads, StopAndWaitReturnsOnceTheJobHasLetGoOfItsFiles) {
  server.serve("/held", resource(4 * kMiB, [](Resource& r) {
                 r.stall_after = kMiB;
                 r.stall_for = 60s;
               }));
  const std::string id = add_download(server.url("/held"), "held.bin");
  ASSERT_TRUE(start_download(engine, id));
  ASSERT_TRUE(sink.wait_progress(id, 1));  // the workers are in the body
  stop_download_and_wait(engine, id);
  EXPECT_FALSE(engine->is_download_running(id));
  // The workers are gone, so the caller may delete the partial file; the job's "paused" follows.
  std::error_code ec;
  EXPECT_TRUE(fs::remove(folder / "held.bin.part", ec)) << ec.message();
  ASSERT_TRUE(sink.wait_state(id, "paused"));
  EXPECT_EQ(row(id).status, DownloadStatus::Paused);

  // Nothing running: one check, no wait.
  ASSERT_TRUE(engine->wait_for_tasks(20s));
  const size_t waits = clock->sleeps_at_least(100ms).size();
  stop_download_and_wait(engine, id);
  stop_download_and_wait(engine, "no-such-id");
  EXPECT_EQ(clock->sleeps_at_least(100ms).size(), waits);
}

TEST_F(Downloads, ConnectionCountComesFromTheRowTheSettingAndServerLimits) {
  // Every body stalls after 1 KiB, so each worker sends exactly one GET and the count of GETs
  // is the count of workers. The link on "localhost" redirects to 127.0.0.1: the limit that
  // counts is the one for the host that answers.
  server.serve("/f", resource(64 * kMiB, [](Resource& r) {
                 r.stall_after = 1024;
                 r.stall_for = 60s;
               }));
  server.redirect("/r", server.url("/f"));
  const std::string redirecting = fmt::format("http://localhost:{}/r", server.port());
  struct Case {
    const char* name;
    std::optional<int64_t> row_value;
    const char* setting;  // nullptr: no setting stored
    std::vector<ServerLimit> limits;
    bool via_redirect;
    size_t workers;
  };
  const Case cases[] = {
      {"row wins over the setting", 4, "16", {}, false, 4},
      {"default", std::nullopt, nullptr, {}, false, 8},
      {"setting above 32", std::nullopt, "100", {}, false, 32},
      {"negative setting", std::nullopt, "-3", {}, false, 1},
      {"smallest matching limit",
       std::nullopt,
       "8",
       {{"127.0.0.1", 5}, {"*.127.0.0.1", 3}, {"example.com", 1}},
       false,
       3},
      {"limit above the count", 2, nullptr, {{"127.0.0.1", 6}}, false, 2},
      {"limit for the final host", std::nullopt, nullptr, {{"127.0.0.1", 2}}, true, 2},
      {"limit for the first host only", std::nullopt, nullptr, {{"localhost", 2}}, true, 8},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->with([](Conn& conn) { return conn.run("DELETE FROM settings"); }));
    if (c.setting) set_setting("connections_per_download", c.setting);
    ASSERT_TRUE(replace_server_limits(*db, c.limits));
    const size_t before = range_starts(server.requests_for("/f")).size();
    const std::string id =
        add_download(c.via_redirect ? redirecting : server.url("/f"), fmt::format("f{}", ++n));
    if (c.row_value) {
      ASSERT_TRUE(db->with([&](Conn& conn) {
        return conn.run("UPDATE downloads SET max_connections = ?1 WHERE id = ?2", *c.row_value,
                        id);
      }));
    }
    ASSERT_TRUE(start_download(engine, id));
    auto range_gets = [&] { return range_starts(server.requests_for("/f")).size() - before; };
    EXPECT_TRUE(test::wait_until([&] { return range_gets() >= c.workers; }));
    ASSERT_TRUE(pause_download(engine, id));
    ASSERT_TRUE(wait_not_running(id));
    // The job has ended, so every worker it started has sent its GET or was stopped first;
    // one too many took a range of its own, split from another and stored.
    EXPECT_EQ(range_gets(), c.workers);
    auto ranges = list_segments(*db, id);
    ASSERT_TRUE(ranges);
    EXPECT_EQ(ranges->size(), c.workers);
  }
}

TEST_F(Downloads, AStalledBodyEndsAtTheReadLimitAndIsRetriedWhereItStopped) {
  engine->set_http_client(default_http_client(HttpLimits{.read = 300ms}).value());
  constexpr int64_t kStallAt = 256 * 1024;
  server.serve("/stall", resource(2 * kMiB, [](Resource& r) {
                 r.fault_times = 2;  // the probe (too short to stall), then the first GET
                 r.stall_after = kStallAt;
                 r.stall_for = 60s;
               }));
  set_setting("connections_per_download", "1");
  const std::string id = add_download(server.url("/stall"), "stall.bin");
  run_until(id, "complete");
  EXPECT_EQ(file_sha256(folder / "stall.bin"), pattern_sha256(2 * kMiB));
  EXPECT_EQ(clock->sleeps_at_least(1s), std::vector<Clock::duration>{std::chrono::seconds(2)});
  EXPECT_EQ(range_starts(server.requests_for("/stall")), (std::vector<int64_t>{0, kStallAt}));
}

// A Fast clock that holds each pause of a second or more (a repeat's) until the test lets one
// more pass; progress ticks and the other short waits run on.
class HeldRepeats : public test::TestClock {
 public:
  HeldRepeats() : TestClock(Fast) {}
  bool sleep_for(duration d, std::stop_token stop) override {
    if (d < 1s) return TestClock::sleep_for(d, stop);
    std::unique_lock lock(held_mu_);
    const int ticket = held_++;
    return held_cv_.wait(lock, stop, [&] { return passed_ > ticket; });
  }
  void let_one_pass() {
    std::lock_guard lock(held_mu_);
    ++passed_;
    held_cv_.notify_all();
  }

 private:
  std::mutex held_mu_;
  std::condition_variable_any held_cv_;
  int held_ = 0, passed_ = 0;
};

class Repeats : public Downloads {
 protected:
  void SetUp() override {
    Downloads::SetUp();
    clock = held;
    engine = Engine::create(sink, db, EngineOptions{.clock = held, .wall_clock = wall}).value();
  }
  std::shared_ptr<HeldRepeats> held = std::make_shared<HeldRepeats>();
  std::shared_ptr<test::ManualWallClock> wall =
      std::make_shared<test::ManualWallClock>(1'800'000'000'000);
};

// While a worker waits to repeat a request, the progress events say which try comes, of how
// many, when it goes out and why: the server stopped sending, the connection dropped, or the
// server was busy. Once the repeat is made, they say nothing of it.
TEST_F(Repeats, ProgressTellsWhichRepeatComesWhenAndWhy) {
  engine->set_http_client(default_http_client(HttpLimits{.read = 300ms}).value());
  set_setting("connections_per_download", "1");
  constexpr int64_t kSize = 4000;
  std::atomic<int> busy_answers{0};
  probe_then(server, "/busy", kSize, [&](const test::SeenRequest&, test::Responder& out) {
    if (busy_answers++ == 0) {
      out.send_head(503, {"Content-Length: 0"});
      return;
    }
    out.send_head(206, {fmt::format("Content-Range: bytes 0-{}/{}", kSize - 1, kSize),
                        fmt::format("Content-Length: {}", kSize), "ETag: \"p\""});
    out.send(test::pattern_bytes(0, kSize));
  });
  // The probe, then the first ranged request, meet the fault; the probe is too short to.
  server.serve("/dropped", resource(kSize, [](Resource& r) {
                 r.fault_times = 2;
                 r.drop_after = 1000;
               }));
  server.serve("/short", resource(kSize, [](Resource& r) {
                 r.fault_times = 2;
                 r.short_after = 1000;
               }));
  server.serve("/stalled", resource(kSize, [](Resource& r) {
                 r.fault_times = 2;
                 r.stall_after = 1000;
                 r.stall_for = 60s;
               }));
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {
      {"/busy", "busy"}, {"/dropped", "dropped"}, {"/short", "dropped"}, {"/stalled", "stalled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string id = add_download(server.url(c.path), std::string(c.path + 1) + ".bin");
    ASSERT_TRUE(start_download(engine, id));
    nlohmann::json retry;
    ASSERT_TRUE(sink.wait_for([&](const std::string& name, const nlohmann::json& p) {
      if (name != "download:progress" || p["id"] != id || p["retry"].is_null()) return false;
      retry = p["retry"];
      return true;
    }));
    EXPECT_EQ(retry, (nlohmann::json{{"attempt", 1},
                                     {"attempts", 6},
                                     {"atMs", wall->now_ms() + 2000},
                                     {"reason", c.reason}}));
    held->let_one_pass();
    ASSERT_TRUE(sink.wait_state(id, "complete"));
    nlohmann::json last;
    for (auto& e : sink.events())
      if (e.name == "download:progress" && e.payload["id"] == id) last = e.payload;
    EXPECT_TRUE(last["retry"].is_null());
  }
  server.release_stalls();
}

// Site logins for downloads: 127.0.0.1 and localhost are two sites, each with its own account.
class SiteLogins : public Downloads {
 protected:
  void SetUp() override {
    Downloads::SetUp();
    EngineHooks hooks;
    hooks.login_refused = [this](const std::string& account_id) {
      // Hooks run without engine locks: one that starts or pauses a download must not hang.
      hook_saw_status_free =
          std::async(std::launch::async, [this] { return !engine->status_busy(); }).get();
      mark_login_refused(*db, sink, account_id);
    };
    engine->set_hooks(std::move(hooks));
    add_accounts();
  }
  // Saving again puts both back to "unchecked".
  void add_accounts() {
    test::add_account(*db, {.id = "ip", .host = "127.0.0.1", .username = "ann", .secret = "pw1"});
    test::add_account(
        *db, {.id = "lo", .host = "localhost", .kind = SiteAuthKind::Cookies, .secret = "sid=L"});
  }
  std::string on_localhost(std::string_view path) {
    return fmt::format("http://localhost:{}{}", server.port(), path);
  }
  std::string status_of(const std::string& account_id) {
    auto a = get_site_account(*db, account_id);
    return a ? std::string(kSiteAccountStatuses.text(a->status)) : "gone";
  }
  std::atomic<bool> hook_saw_status_free{false};
  std::vector<std::string> account_events() {
    std::vector<std::string> ids;
    for (auto& e : sink.events())
      if (e.name == "account:state") ids.push_back(e.payload["id"]);
    return ids;
  }
};

TEST_F(SiteLogins, EachRequestCarriesTheLoginOfTheHostItReaches) {
  server.serve("/file", resource(3000));
  server.redirect("/moved", on_localhost("/file"));
  const std::string ann = "Basic YW5uOnB3MQ==";
  for (const bool redirected : {false, true}) {
    SCOPED_TRACE(redirected ? "redirected to localhost" : "same host");
    const size_t before = server.requests().size();
    const std::string id =
        add_download(server.url(redirected ? "/moved" : "/file"), redirected ? "b.bin" : "a.bin");
    run_until(id, "complete");
    auto reqs = server.requests();
    int ranged = 0;
    for (size_t i = before; i < reqs.size(); ++i) {
      const auto& r = reqs[i];
      SCOPED_TRACE(r.target + " " + r.header("Range").value_or("-"));
      const bool to_localhost = r.header("Host").value_or("").starts_with("localhost:");
      const bool probe = r.header("Range") == "bytes=0-0";
      if (!to_localhost) {
        EXPECT_EQ(r.header("Authorization"), ann);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
      } else if (probe) {
        // The probe's redirected hop: the first host's login stays behind.
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), std::nullopt);
      } else {
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.header("Cookie"), "sid=L");
      }
      if (!probe) ++ranged;
    }
    EXPECT_EQ(ranged, 1);
  }
}

TEST_F(SiteLogins, ARefusalMarksOnlyTheAccountWhoseLoginWasRefused) {
  // The probe is let through, the range requests are refused.
  server.handle("/ranges-refused", [](const test::SeenRequest& req, test::Responder& out) {
    if (req.header("Range") == "bytes=0-0") {
      out.send_head(206, {"Content-Range: bytes 0-0/3000", "Content-Length: 1"});
      out.send("x");
    } else {
      out.send_head(403, {"Content-Length: 0"});
    }
  });
  server.handle("/deny", [](const test::SeenRequest&, test::Responder& out) {
    out.send_head(401, {"Content-Length: 0"});
  });
  server.handle("/gone", [](const test::SeenRequest&, test::Responder& out) {
    out.send_head(410, {"Content-Length: 0"});
  });
  server.redirect("/moved-refused", on_localhost("/ranges-refused"));
  server.redirect("/moved-deny", on_localhost("/deny"));
  const struct {
    const char* path;
    const char* marked;  // "" for none
  } cases[] = {
      {"/ranges-refused", "ip"},
      {"/moved-refused", "lo"},  // the range requests went to localhost with its cookies
      {"/deny", "ip"},           // the probe itself, on the host that got ann's login
      {"/moved-deny", ""},       // localhost refused a probe that carried no login of ours
      {"/gone", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    add_accounts();
    const size_t events_before = account_events().size();
    const std::string id = add_download(server.url(c.path), fmt::format("r{}.bin", n++));
    run_until(id, "needs_refresh");
    ASSERT_TRUE(engine->wait_for_tasks(20s));  // the hook runs once the job let go of its locks
    const std::string marked = c.marked;
    for (const std::string account : {"ip", "lo"})
      EXPECT_EQ(status_of(account), account == marked ? "invalid" : "unchecked") << account;
    auto events = account_events();
    events.erase(events.begin(), events.begin() + static_cast<ptrdiff_t>(events_before));
    EXPECT_EQ(events,
              marked.empty() ? std::vector<std::string>{} : std::vector<std::string>{marked});
    if (!marked.empty()) {
      EXPECT_EQ(get_site_account(*db, marked)->last_error,
                "A download from this site was refused with this login.");
      EXPECT_TRUE(hook_saw_status_free.exchange(false));
    }
  }
}

}  // namespace
}  // namespace ovik
