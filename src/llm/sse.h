// SseParser: splits a server-sent event stream, fed in pieces of any size,
// into events by the WHATWG event-stream rules: lines end at CRLF, LF or a
// lone CR (a CRLF split across two pieces counts once), ":" lines are
// comments, several data lines join with "\n", a blank line dispatches the
// event when it has data. An event may hold at most a set number of bytes
// (kMaxSseEventBytes unless set otherwise); a longer one stops the parser.
// One parser reads one stream; not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace norvale::llm {

// The most bytes one event (its data, event name and unfinished line) may
// hold.
inline constexpr size_t kMaxSseEventBytes = size_t{64} << 20;

struct SseEvent {
  std::string event;  // the "event" field; empty when the stream names none
  std::string data;
};

class SseParser {
 public:
  // Gets each event as it completes; returning false stops the parser (later
  // Feed calls do nothing and return false).
  using Handler = std::function<bool(const SseEvent&)>;

  explicit SseParser(Handler handler) : handler_(std::move(handler)) {}

  // Some servers write a JSON error object as bare lines, outside any data
  // field. With this set, a line that starts with "{" outside an event
  // begins such an object; it runs until its braces balance and is then
  // dispatched as an event with that text as data.
  void AcceptBareJson() { bare_json_ = true; }

  void SetMaxEventBytes(size_t n) { max_event_bytes_ = n; }

  // Returns false once the handler has stopped the parser or an event grew
  // past the limit. Text left over when the stream ends (an event without
  // its blank line) is dropped.
  bool Feed(std::string_view chunk);

  // True once an event grew past the limit.
  bool Overflowed() const { return overflowed_; }
  size_t MaxEventBytes() const { return max_event_bytes_; }

 private:
  bool Line(std::string_view line);
  bool Dispatch();
  bool BareJsonLine(std::string_view line);
  // Stops the parser when the event being read holds more than the limit.
  bool WithinLimit(size_t unfinished_line);

  Handler handler_;
  bool stopped_ = false;
  bool overflowed_ = false;
  size_t max_event_bytes_ = kMaxSseEventBytes;
  bool started_ = false;     // the byte-order mark may only come first
  bool pending_cr_ = false;  // the last piece ended with CR; skip a leading LF
  std::string partial_;      // text of the current, unfinished line
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool has_fields_ = false;
  bool bare_json_ = false;
  // A bare JSON object being gathered: its text and brace depth, and
  // whether the scan is inside a string (after a backslash).
  std::string bare_;
  size_t bare_depth_ = 0;
  bool bare_in_string_ = false;
  bool bare_escape_ = false;
};

}  // namespace norvale::llm
