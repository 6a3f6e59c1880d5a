/*
 * Feed cuts incoming chunks at line ends and hands whole lines to Line, while an unfinished tail
 * waits in partial_ for a later chunk. Line gathers fields into event_ and data_ until a blank
 * line makes Dispatch call the handler, or passes text to BareJsonLine, which calls it once the
 * braces balance. A false from the handler or a failed WithinLimit sets stopped_, and from then on
 * Feed takes nothing more.
 */
#include "llm/sse.h"

#include <utility>

namespace norvale::llm {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

bool SseParser::Feed(std::string_view chunk) {
  if (stopped_) return false;
  size_t i = 0;
  if (pending_cr_) {
    pending_cr_ = false;
    if (!chunk.empty() && chunk[0] == '\n') i = 1;
  }
  while (i < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      if (!WithinLimit(partial_.size() + (chunk.size() - i))) return false;
      partial_.append(chunk.substr(i));
      break;
    }
    if (!WithinLimit(partial_.size() + (end - i))) return false;
    bool go_on;
    if (partial_.empty()) {
      go_on = Line(chunk.substr(i, end - i));
    } else {
      partial_.append(chunk.substr(i, end - i));
      go_on = Line(partial_);
      partial_.clear();
    }
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) {
        pending_cr_ = true;
      } else if (chunk[end + 1] == '\n') {
        ++end;
      }
    }
    i = end + 1;
    // The second limit check counts the line break BareJsonLine adds: at a limit of 16, 10 bytes
    // held and a 6-byte line pass above but leave 17.
    if (!go_on || !WithinLimit(0)) return false;
  }
  return true;
}

bool SseParser::WithinLimit(size_t unfinished_line) {
  if (stopped_) return false;
  size_t held = unfinished_line + event_.size() + data_.size() + bare_.size();
  if (held <= max_event_bytes_) return true;
  overflowed_ = true;
  stopped_ = true;
  return false;
}

bool SseParser::Line(std::string_view l) {
  if (!started_) {
    started_ = true;
    if (l.starts_with(kByteOrderMark)) l.remove_prefix(kByteOrderMark.size());
  }
  // An open bare object comes first, so blank lines and ":" lines inside it are kept as its text.
  if (!bare_.empty()) return BareJsonLine(l);
  if (l.empty()) return Dispatch();
  if (l[0] == ':') return true;
  if (bare_json_ && l[0] == '{' && !has_fields_) return BareJsonLine(l);
  has_fields_ = true;
  size_t colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
  return true;
}

bool SseParser::Dispatch() {
  has_fields_ = false;
  // The flag decides, not data_.empty(): a lone "data:" line must still dispatch an event with
  // empty data.
  if (!has_data_) {
    event_.clear();
    return true;
  }
  SseEvent ev{std::move(event_), std::move(data_)};
  // A moved-from string has no specified content, so both are cleared before the next event builds
  // on them.
  event_.clear();
  data_.clear();
  has_data_ = false;
  if (!handler_(ev)) stopped_ = true;
  return !stopped_;
}

bool SseParser::BareJsonLine(std::string_view l) {
  if (!bare_.empty()) bare_ += '\n';
  for (char c : l) {
    bare_ += c;
    if (bare_escape_) {
      bare_escape_ = false;
    } else if (bare_in_string_) {
      if (c == '\\') bare_escape_ = true;
      if (c == '"') bare_in_string_ = false;
    } else if (c == '"') {
      bare_in_string_ = true;
    } else if (c == '{') {
      ++bare_depth_;
    } else if (c == '}' && --bare_depth_ == 0) {
      SseEvent ev{"", std::move(bare_)};
      bare_.clear();
      bare_in_string_ = false;
      if (!handler_(ev)) stopped_ = true;
      return !stopped_;
    }
  }
  return true;
}

}  // namespace norvale::llm
