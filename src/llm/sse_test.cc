/*
 * Feeds literal streams to SseParser and compares the events its handler receives. Most streams
 * are run several times, cut into pieces of different sizes, because the result must not depend on
 * where a chunk ends. The other tests pin down a CRLF split between pieces, a handler that stops
 * the stream, bare JSON objects and the byte limit.
 */
#include "llm/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::llm {
namespace {

// "event|data" per dispatched event.
std::vector<std::string> ParseInPieces(std::string_view stream, size_t piece,
                                       bool bare_json = false) {
  std::vector<std::string> out;
  SseParser parser([&](const SseEvent& ev) {
    out.push_back(ev.event + "|" + ev.data);
    return true;
  });
  if (bare_json) parser.AcceptBareJson();
  // `piece` must be above 0, or the loop would not advance. Feed's result can be ignored here
  // because this handler keeps returning true and the streams stay far below the default limit.
  for (size_t i = 0; i < stream.size(); i += piece) parser.Feed(stream.substr(i, piece));
  return out;
}

TEST(SseParserTest, SplitsEventsWhateverThePieces) {
  struct Case {
    std::string_view name, stream;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"lf", "event: a\ndata: {\"x\":1}\n\nevent: b\ndata: 2\n\n", {"a|{\"x\":1}", "b|2"}},
      {"crlf", "data: one\r\n\r\ndata: two\r\n\r\n", {"|one", "|two"}},
      {"lone cr", "data: one\r\rdata: two\r\r", {"|one", "|two"}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {"|a\nb\nc"}},
      {"multi-line data", "data: first\ndata:second\ndata:  third\n\n", {"|first\nsecond\n third"}},
      {"comments and unknown fields", ": ping\nid: 7\nretry: 10\nfoo: bar\ndata: x\n\n", {"|x"}},
      {"no data: nothing dispatched, event name reset", "event: a\n\ndata: x\n\n", {"|x"}},
      {"empty data line", "data:\n\n", {"|"}},
      {"field without colon", "data\n\n", {"|"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {"|x"}},
      {"incomplete last event dropped", "data: x\n\ndata: y\n", {"|x"}},
      {"utf-8 kept whole", "data: caf\xC3\xA9 \xE2\x98\x95\n\n", {"|caf\xC3\xA9 \xE2\x98\x95"}},
  };
  for (const Case& c : cases) {
    // The whole stream is the baseline. Single bytes cut through every CRLF, byte-order mark and
    // UTF-8 sequence, and the other sizes move the cuts around.
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(ParseInPieces(c.stream, piece), c.events);
    }
  }
}

TEST(SseParserTest, CrlfSplitAcrossPiecesCountsOnce) {
  std::vector<std::string> out;
  SseParser parser([&](const SseEvent& ev) {
    out.push_back(ev.data);
    return true;
  });
  // Were the LF after the CR taken as a second line end, the blank line
  // would end the event early and "b" would be an event of its own.
  for (std::string_view piece : {"data: a\r", "\ndata: b\r", "\n\r", "\n"}) parser.Feed(piece);
  // The LF that opens the third piece belongs to the CR before it; the CR that follows ends the
  // blank line and dispatches. The last LF is skipped in turn, leaving one event.
  EXPECT_EQ(out, std::vector<std::string>{"a\nb"});
}

TEST(SseParserTest, HandlerCanStopTheStream) {
  int seen = 0;
  SseParser parser([&](const SseEvent&) { return ++seen < 2; });
  EXPECT_TRUE(parser.Feed("data: 1\n\n"));
  // The second event makes the handler return false, so the third, though in the same chunk, is
  // not parsed. The next Feed shows that the stop lasts.
  EXPECT_FALSE(parser.Feed("data: 2\n\ndata: 3\n\n"));
  EXPECT_FALSE(parser.Feed("data: 4\n\n"));
  EXPECT_EQ(seen, 2);
}

TEST(SseParserTest, GathersBareJsonObjectsWhenAsked) {
  // The message string holds a "}", a "{" and an escaped quote. Were these counted as structure,
  // the object would end at the wrong place; the real depth goes 1, 2, 1, 0. The data line after
  // it needs no blank line in between, since the object dispatches at its closing brace.
  const std::string_view stream =
      "data: {\"a\":1}\r\n\r\n"
      "{\n  \"error\": {\n    \"code\": 503,\n    \"message\": \"a } in {text\\\"\"\n  }\n}\n"
      "data: {\"b\":2}\n\n";
  for (size_t piece : {stream.size(), size_t{1}, size_t{5}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(
        ParseInPieces(stream, piece, true),
        (std::vector<std::string>{
            "|{\"a\":1}",
            "|{\n  \"error\": {\n    \"code\": 503,\n    \"message\": \"a } in {text\\\"\"\n  }\n}",
            "|{\"b\":2}"}));
  }
  // Without the option such lines are fields of no meaning.
  EXPECT_EQ(ParseInPieces(stream, stream.size()),
            (std::vector<std::string>{"|{\"a\":1}", "|{\"b\":2}"}));
}

TEST(SseParserTest, AnEventOverTheLimitStopsTheParser) {
  struct Case {
    std::string_view name;
    std::string stream;
    bool bare_json;
    std::vector<std::string> events;  // dispatched before the parser stopped
    bool overflowed;
  };
  const std::string fits(10, 'x');  // "data: " and these make a line of 16
  const std::string over(17, 'x');
  // Seventy bytes in all, well over the limit of 16, but each line is six bytes and leaves nothing
  // in the buffers.
  std::string comments;
  for (int i = 0; i < 10; ++i) comments += ": ping\n";
  // The limit covers raw line text as well as gathered data. In "many data lines" the first line
  // leaves 8 bytes in data_, and the second, 14 bytes long, would bring that to 22. A long comment
  // overflows too, because its length is checked before Line can discard it.
  const Case cases[] = {
      {"data at the limit", "data: " + fits + "\n\ndata: y\n\n", false, {"|" + fits, "|y"}, false},
      {"data over the limit", "data: a\n\ndata: " + over + "\n\ndata: y\n\n", false, {"|a"}, true},
      {"many data lines", "data: 12345678\ndata: 12345678\ndata: 1\n\n", false, {}, true},
      {"a line that never ends", "data: " + std::string(100, 'x'), false, {}, true},
      {"event name", "event: " + over + "\ndata: y\n\n", false, {}, true},
      {"comments are not held", comments + "data: y\n\n", false, {"|y"}, false},
      {"a long comment line", ": " + std::string(100, 'c') + "\ndata: y\n\n", false, {}, true},
      {"bare JSON object", "{\"error\":\"" + over + "\"}\n", true, {}, true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      std::vector<std::string> out;
      SseParser parser([&](const SseEvent& ev) {
        out.push_back(ev.event + "|" + ev.data);
        return true;
      });
      parser.SetMaxEventBytes(16);
      if (c.bare_json) parser.AcceptBareJson();
      bool fed = true;
      // Feeding ends at the first false, so `fed` holds the result of the last Feed and must be
      // the opposite of Overflowed(), as this handler does not stop the parser.
      for (size_t i = 0; i < c.stream.size() && fed; i += piece) {
        fed = parser.Feed(std::string_view(c.stream).substr(i, piece));
      }
      EXPECT_EQ(out, c.events);
      EXPECT_EQ(parser.Overflowed(), c.overflowed);
      EXPECT_EQ(fed, !c.overflowed);
    }
  }
}

}  // namespace
}  // namespace norvale::llm
