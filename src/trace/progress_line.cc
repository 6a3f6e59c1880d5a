/*
 * Turns trace events into counters and renders them as one status line that is erased and redrawn
 * in place. Events, batches of trace lines and a one-second ticker task can each trigger a draw,
 * and one mutex covers both the counters and the terminal writes, so output from these paths can't
 * interleave. Whether a status line is currently on screen is remembered, so the clearing escape
 * is sent only when there is something to erase. After stopping, trace lines pass straight through
 * and events only update the counters.
 */
#include "trace/progress_line.h"

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace norvale::trace {
namespace {

// Moves to the start of the line and clears it.
constexpr std::string_view kClear = "\r\033[K";
// Events come far faster than a person reads: draw at most this often.
constexpr std::chrono::milliseconds kDrawInterval{100};
constexpr std::chrono::seconds kTick{1};

std::string Elapsed(std::chrono::steady_clock::duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // 3725 seconds gives 1h02m05s: 3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5.
  return fmt::format("{}h{:02}m{:02}s", s / 3600, s / 60 % 60, s % 60);
}

// The first `width` code points of `text`, so the line never wraps (a
// wrapped line is not cleared by the carriage return).
std::string FitWidth(std::string text, size_t width) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) don't count, so the cut lands on a lead byte and never
    // splits a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points++ == width) {
      text.resize(i);
      break;
    }
  }
  return text;
}

}  // namespace

ProgressLine::ProgressLine(Sink* terminal, size_t width, const RunContext& ctx)
    : terminal_(terminal), width_(width), ticker_(ctx.WithCancel(), 1) {
  ticker_.Go([this](const RunContext& tick_ctx) -> Result<void> {
    while (tick_ctx.SleepFor(kTick)) {
      MutexLock lock(mu_);
      // Stop may have set the flag while this task waited for the lock; drawing now would bring
      // back the cleared line.
      if (stopped_) break;
      Draw();
    }
    return {};
  });
}

ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (drawn_) terminal_->Write(kClear);
    drawn_ = false;
  }
  // Must run after the lock is released: the ticker takes mu_ on each tick, so waiting for it
  // while holding mu_ could deadlock.
  ticker_.Context().Cancel();
  (void)ticker_.Wait();
}

void ProgressLine::Write(std::string_view lines) {
  MutexLock lock(mu_);
  if (stopped_) {
    terminal_->Write(lines);
    return;
  }
  std::string out(drawn_ ? kClear : "");
  out += lines;
  terminal_->Write(out);
  // The batch has replaced the status line, so Draw must not send another clear, which would erase
  // an unfinished last line.
  drawn_ = false;
  Draw();
}

void ProgressLine::OnEvent(const TraceEvent& event) {
  MutexLock lock(mu_);
  const std::string_view name = event.event;
  if (name == kNodeDone) {
    ++nodes_done_;
  } else if (name == kMapStart) {
    map_node_ = event.node;
    map_done_ = 0;
    map_total_ = event.item_count;
  } else if ((name == kMapItemDone || name == kItemRestored) && event.node == map_node_) {
    ++map_done_;
  } else if (name == kLLMRequest) {
    ++in_flight_[event.node];
  } else if (name == kLLMResponse) {
    tokens_ += event.input_tokens + event.output_tokens;
    // A response can arrive after a retry, error or skip dropped the node's entry; the check keeps
    // the count from going below zero.
    if (auto it = in_flight_.find(event.node); it != in_flight_.end() && it->second > 0) {
      --it->second;
    }
  } else if (name == kNodeRetry || name == kNodeError || name == kNodeSkip) {
    in_flight_.erase(event.node);
  }
  // A skipped draw loses nothing, as the counters are already updated and the next draw shows
  // them.
  if (!stopped_ && std::chrono::steady_clock::now() - last_draw_ >= kDrawInterval) Draw();
}

std::string ProgressLine::Status() const {
  MutexLock lock(mu_);
  return StatusLocked();
}

std::string ProgressLine::StatusLocked() const {
  int64_t in_flight = 0;
  for (const auto& [node, n] : in_flight_) in_flight += n;
  std::string status =
      fmt::format("[RUN]   {} node{} done", nodes_done_, nodes_done_ == 1 ? "" : "s");
  if (!map_node_.empty()) {
    status += fmt::format(", map {} {}/{}", map_node_, map_done_, map_total_);
  }
  if (in_flight > 0)
    status += fmt::format(", {} model call{} in flight", in_flight, in_flight == 1 ? "" : "s");
  if (tokens_ > 0) status += fmt::format(", {} tokens", tokens_);
  status += fmt::format(", {}", Elapsed(std::chrono::steady_clock::now() - start_));
  return status;
}

void ProgressLine::Draw() {
  std::string out(drawn_ ? kClear : "");
  // Leaves the last column free; a width of 0 is passed as is, since subtracting 1 would wrap
  // around to a huge unsigned value.
  out += FitWidth(StatusLocked(), width_ > 1 ? width_ - 1 : width_);
  terminal_->Write(out);
  drawn_ = true;
  last_draw_ = std::chrono::steady_clock::now();
}

std::unique_ptr<ProgressLine> ProgressLineForTerminal(int fd, Sink* sink, const RunContext& ctx) {
  if (::isatty(fd) != 1) return nullptr;
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
    return nullptr;
  }
  winsize size{};
  // Falls back to 80 columns when the query fails or reports zero.
  const size_t width = ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  return std::make_unique<ProgressLine>(sink, width, ctx);
}

}  // namespace norvale::trace
