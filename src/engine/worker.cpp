#include "engine/worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "net/probe.hpp"

namespace ovik {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kFlushBytes = 8388607;  // flush once more than this is unflushed
// Writeback of written bytes is started in steps of this much, so that the disk writes while
// the worker goes on receiving and the flush that follows finds little left to do.
constexpr int64_t kWritebackStep = 1048576;
constexpr size_t kLimitedPiece = 16384;  // write-and-charge step while a limit is set
// A download's receive buffers together: fewer, larger reads for few connections, little
// memory for many.
constexpr int64_t kReceiveBudget = 2 * 1048576;

bool retryable(const AppError& e) {
  if (e.kind() == AppError::Kind::Network) return true;
  if (e.kind() == AppError::Kind::Http) {
    return e.status() > 499 || e.status() == 429 || e.status() == 408;
  }
  return false;
}

// One attempt's result: an error, or whether it completed the range; and whether no data had
// come for the read limit when it ended (the server stopped sending).
struct Attempt {
  std::optional<AppError> error;
  bool complete = false;
  bool stalled = false;
};

class RangeFetch {
 public:
  RangeFetch(JobContext& ctx, SegmentState& seg) : ctx_(ctx), seg_(seg) {}

  // One request for the rest of the range, starting at `p` (ends with `end`, or open).
  Attempt run(int64_t p, std::optional<int64_t> end) {
    p_ = p;
    write_pos_ = p;
    writeback_pos_ = p;
    pending_.reserve(static_cast<size_t>(ctx_.receive_buffer));
    HttpRequest req;
    req.url = ctx_.url;
    apply_request_options(req, ctx_.options);
    req.receive_buffer = ctx_.receive_buffer;
    if (ctx_.split_enabled) {
      req.range = end ? fmt::format("{}-{}", p, *end) : fmt::format("{}-", p);
    }
    HttpSink sink;
    sink.on_head = [this](const HttpResponseHead& head) {
      last_data_ = ctx_.client.now();
      return on_head(head);
    };
    sink.on_body = [this](std::string_view chunk) {
      last_data_ = ctx_.client.now();
      return on_body(chunk);
    };
    last_data_ = ctx_.client.now();
    auto transfer = ctx_.client.perform(req, sink, ctx_.cancel.get_token());
    if (!transfer && !attempt_.error) {
      attempt_.error = transfer.error();
      attempt_.stalled = attempt_.error->kind() == AppError::Kind::Network &&
                         ctx_.client.now() - last_data_ >= ctx_.client.limits().read;
    }
    if (transfer && !transfer->stopped && !transfer->cancelled && !attempt_.error && opened_) {
      // The body ended: complete when the range is fully received; an open-ended range also
      // needs every byte its own head announced, or the body ended short.
      std::lock_guard lock(seg_.mu);
      attempt_.complete = seg_.end ? seg_.received > *seg_.end
                                   : !announced_last_ || seg_.received > *announced_last_;
    }
    close();
    return attempt_;
  }

 private:
  bool on_head(const HttpResponseHead& head) {
    const int s = head.status;
    if (s == 401 || s == 403 || s == 410) return stop(AppError::needs_refresh(s));
    if (s < 200 || s > 299) return stop(AppError::http(static_cast<uint16_t>(s)));
    if (ctx_.split_enabled) {
      if (s != 206) return stop(AppError::range_ignored());
      // A 206 for other bytes than those asked for would land at the wrong offset.
      const std::string* cr = head.headers.first("Content-Range");
      const auto bytes = cr ? content_range_bytes(*cr) : std::nullopt;
      if (!bytes || bytes->first != p_) return stop(AppError::range_ignored());
      announced_last_ = bytes->last;
      // A total other than the size the probe found is another file, validators or not.
      if (bytes->total && ctx_.size && *bytes->total != *ctx_.size) return changed_on_server();
    } else if (auto length = header_text(head.headers, "Content-Length")) {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      if (ec == std::errc() && end == length->data() + length->size() && n >= 0)
        announced_last_ = p_ + n - 1;
    }
    // Bytes of another version of the file must never join those already written.
    if (changed(head.headers, "ETag", ctx_.etag) ||
        changed(head.headers, "Last-Modified", ctx_.last_modified)) {
      return changed_on_server();
    }
    fd_ = ::open(ctx_.part_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return stop(app_error_from_io(errno));
    opened_ = true;
    // Another file under the name, or the file cut short: what is stored no longer holds.
    if (!ctx_.part_intact(fd_)) return part_changed();
    last_flush_ = ctx_.clock->now();
    std::lock_guard lock(seg_.mu);
    seg_.active = true;
    return true;
  }

  bool part_changed() {
    ctx_.part_changed.store(true);
    return stop(AppError::other(std::string(kPartFileChanged)));
  }

  bool changed_on_server() {
    ctx_.changed_on_server.store(true);
    return stop(AppError::other(std::string(kChangedOnServer)));
  }

  // A validator the answer leaves out is no change.
  static bool changed(const HttpHeaders& headers, std::string_view name,
                      const std::optional<std::string>& seen) {
    if (!seen) return false;
    const auto now = header_text(headers, name);
    return now && *now != *seen;
  }

  bool on_body(std::string_view chunk) {
    // Under a limit the chunk is written and charged in small pieces, so that no connection
    // takes a large buffer's worth ahead of the limit at once.
    const size_t piece = ctx_.limiter->rate() > 0 ? kLimitedPiece : chunk.size();
    while (!chunk.empty()) {
      const auto part = chunk.substr(0, piece);
      chunk.remove_prefix(part.size());
      if (!take(part)) return false;
      if (attempt_.complete) break;
    }
    if (unflushed_ > kFlushBytes || ctx_.clock->now() - last_flush_ >= 1s) {
      if (!write_pending()) return false;
      // One flush of this request at a time may be under way, so that what a crash can lose
      // stays near one flush window; the worker receives on while it runs.
      if (flush_ticket_ != 0) {
        if (const int err = ctx_.part_file.wait(flush_ticket_); err != 0) {
          return stop(app_error_from_io(err));
        }
      }
      auto ticket = ctx_.part_file.flush_later(fd_, [&ctx = ctx_, &seg = seg_, pos = write_pos_] {
        {
          std::lock_guard lock(seg.mu);
          seg.durable = std::max(seg.durable, pos);
        }
        ctx.flushes.fetch_add(1, std::memory_order_relaxed);
      });
      if (!ticket) return stop(ticket.error());
      flush_ticket_ = *ticket;
      unflushed_ = 0;
      last_flush_ = ctx_.clock->now();
    } else if (const int err = ctx_.part_file.failed(); err != 0) {
      return stop(app_error_from_io(err));
    }
    // A complete range stops reading: the rest of the body goes with the connection.
    return !attempt_.complete;
  }

  // Keeps what of `data` lies inside the range: writes it, charges it, waits as the limiter
  // says. False when the attempt ends here.
  bool take(std::string_view data) {
    const auto n = static_cast<int64_t>(data.size());
    int64_t keep = n;
    {
      std::lock_guard lock(seg_.mu);
      if (seg_.end) {
        keep = std::clamp<int64_t>(*seg_.end - seg_.received + 1, 0, n);
        seg_.received += keep;
        attempt_.complete = seg_.received > *seg_.end;
      } else {
        seg_.received += n;
      }
    }
    if (keep <= 0) return true;
    const auto kept = data.substr(0, static_cast<size_t>(keep));
    if (ctx_.limiter->rate() > 0) {
      // Under a limit each piece reaches the file as it is charged.
      if (!write_pending() || !write_out(kept)) return false;
    } else {
      // The transfer hands over 16 KiB at a time; the file gets one write per buffer's worth.
      if (pending_.size() + kept.size() > pending_.capacity() && !write_pending()) return false;
      if (kept.size() >= pending_.capacity()) {
        if (!write_out(kept)) return false;
      } else {
        pending_.append(kept);
      }
    }
    const auto delay = ctx_.limiter->throttle_delay(static_cast<uint64_t>(keep));
    if (delay > 0ns && !ctx_.clock->sleep_for(delay, ctx_.cancel.get_token())) {
      attempt_.complete = false;
      return false;
    }
    return true;
  }

  // Writes what take() gathered. False when the attempt ends here.
  bool write_pending() {
    if (pending_.empty()) return true;
    const bool ok = write_out(pending_);
    pending_.clear();
    return ok;
  }

  // Writes `data` at the write position. False when the attempt ends here.
  bool write_out(std::string_view data) {
    // Checked before every write: bytes written after a truncation would refill the file to
    // its size around the hole and let it pass for whole.
    if (!ctx_.part_intact(fd_)) return part_changed();
    const auto written = ctx_.part_file.write(fd_, write_pos_, data);
    write_pos_ += written.bytes;
    unflushed_ += written.bytes;
    if (written.error != 0) return stop(app_error_from_io(written.error));
    start_writeback();
    return true;
  }

  // Asks the kernel to begin writing back what was written since the last call (once a step's
  // worth has gathered), without waiting. Only a hint: nothing counts as durable before a
  // flush, which also reports any write error.
  void start_writeback() {
    const int64_t span = write_pos_ - writeback_pos_;
    if (span < kWritebackStep) return;
    (void)::sync_file_range(fd_, writeback_pos_, span, SYNC_FILE_RANGE_WRITE);
    writeback_pos_ = write_pos_;
  }

  bool stop(AppError e) {
    attempt_.error = std::move(e);
    attempt_.complete = false;
    return false;
  }

  // Closing an attempt that got as far as opening the file.
  void close() {
    if (!opened_) return;
    if (fd_ >= 0) write_pending();
    // Waits for the flushes asked for earlier as well: their callbacks hold this range.
    const int flush_err = fd_ >= 0 ? ctx_.part_file.flush(fd_) : EBADF;
    const bool flushed = flush_err == 0;
    if (fd_ >= 0 && !attempt_.error && !ctx_.part_intact(fd_)) part_changed();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes that may not be on disk must not let the range count as done.
    if (!flushed && !attempt_.error) attempt_.error = app_error_from_io(flush_err);
    {
      std::lock_guard lock(seg_.mu);
      seg_.received = write_pos_;
      if (flushed) seg_.durable = write_pos_;
      seg_.active = false;
      if (!attempt_.error && attempt_.complete) seg_.done = true;
    }
    if (flushed) ctx_.flushes.fetch_add(1, std::memory_order_relaxed);
  }

  JobContext& ctx_;
  SegmentState& seg_;
  int64_t p_ = 0;
  std::optional<int64_t> announced_last_;  // the last byte the answer's head announced
  int64_t write_pos_ = 0;
  int64_t writeback_pos_ = 0;  // writeback was started for [p_, writeback_pos_)
  int64_t unflushed_ = 0;
  uint64_t flush_ticket_ = 0;  // the last flush asked for, 0 for none
  Clock::time_point last_flush_{};
  std::chrono::steady_clock::time_point last_data_{};  // on the client's clock
  int fd_ = -1;
  bool opened_ = false;
  Attempt attempt_;
  std::string pending_;  // received, not yet written (no limit set)
};

// The pause before a repeat of the range's request, shown on the range meanwhile (the progress
// events tell the person which try comes, when and why). False when the job was cancelled.
bool wait_to_repeat(JobContext& ctx, SegmentState& seg, const Attempt& failed, int attempt,
                    std::chrono::seconds pause) {
  RepeatReason reason = RepeatReason::Dropped;  // broke off, ended short, no connection
  if (failed.error && failed.error->kind() == AppError::Kind::Http) reason = RepeatReason::Busy;
  if (failed.stalled) reason = RepeatReason::Stalled;
  const int64_t at_ms = ctx.wall_clock->now_ms() +
                        std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
  {
    std::lock_guard lock(seg.mu);
    seg.repeat = RepeatWait{attempt, at_ms, reason};
  }
  const bool waited = ctx.clock->sleep_for(pause, ctx.cancel.get_token());
  std::lock_guard lock(seg.mu);
  seg.repeat.reset();
  return waited;
}

// One range until it is done, the job is cancelled or an error ends the worker.
Status work_on_range(JobContext& ctx, SegmentState& seg) {
  int attempts = 0;
  for (;;) {
    if (ctx.cancel.stop_requested()) return {};
    int64_t p = 0;
    std::optional<int64_t> end;
    {
      std::lock_guard lock(seg.mu);
      if (seg.done) return {};
      if (ctx.split_enabled) {
        p = seg.received;
      } else {
        // Without ranges every attempt starts the range over.
        seg.received = seg.durable = seg.start;
        p = seg.start;
      }
      end = seg.end;
      if (end && p > *end) {
        seg.done = true;
        return {};
      }
    }
    Attempt a = RangeFetch(ctx, seg).run(p, end);
    if (!a.error) {
      if (a.complete || ctx.cancel.stop_requested()) return {};
    } else if (!retryable(*a.error)) {
      return fail(std::move(*a.error));
    }
    // A failure that may pass, or a body that ended short: try again after a pause.
    if (++attempts > kRangeRepeats) return fail(AppError::network("The connection kept dropping."));
    const auto pause = std::chrono::seconds(int64_t{1} << std::min(attempts, 5));
    if (!wait_to_repeat(ctx, seg, a, attempts, pause)) return {};
  }
}

}  // namespace

int64_t receive_buffer_for(int64_t workers) {
  return std::clamp<int64_t>(kReceiveBudget / std::max<int64_t>(workers, 1), 16384, 262144);
}

std::optional<ContentRange> content_range_bytes(std::string_view value) {
  auto pos = value.find_first_not_of(' ');
  if (pos == std::string_view::npos) return std::nullopt;
  value.remove_prefix(pos);
  if (value.size() < 6 || value.substr(0, 5) != "bytes") return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const char* const end = value.data() + value.size();
  int64_t first = 0, last = 0;
  auto [p1, e1] = std::from_chars(value.data(), end, first);
  if (e1 != std::errc() || p1 == end || *p1 != '-') return std::nullopt;
  auto [p2, e2] = std::from_chars(p1 + 1, end, last);
  if (e2 != std::errc() || last < first) return std::nullopt;
  ContentRange out{first, last, std::nullopt};
  // "/TOTAL", or "/*" when the server doesn't know it; anything else is no total.
  if (p2 != end && *p2 == '/') {
    int64_t total = 0;
    auto [p3, e3] = std::from_chars(p2 + 1, end, total);
    if (e3 == std::errc()) {
      const std::string_view rest(p3, static_cast<size_t>(end - p3));
      if (rest.find_first_not_of(' ') == std::string_view::npos) out.total = total;
    }
  }
  return out;
}

Status segment_worker_task(JobContext& ctx, SegmentPtr first) {
  SegmentPtr seg = std::move(first);
  while (seg) {
    if (auto r = work_on_range(ctx, *seg); !r) return r;
    if (ctx.cancel.stop_requested()) return {};
    auto next = next_segment_for_worker(ctx);
    if (!next) return fail(next.error());
    seg = std::move(*next);
  }
  return {};
}

}  // namespace ovik
