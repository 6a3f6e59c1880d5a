/*
 * Checks how file and image values are cut down to small descriptions before they go into a trace
 * record. Payloads of a chosen length go through one of three sanitizers, for a single value, an
 * input map or an output, and the result is compared as encoded JSON text or by its kind. The
 * input and output forms differ: a top-level file is summarized among inputs but stays a file in
 * an output. Values nested in objects or arrays pass through unchanged.
 */
#include "trace/trace_payload.h"

#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "trace/trace.h"

namespace norvale::trace {
namespace {

// An encoding failure comes back as text beginning with "error: ", so the comparison in the
// calling test fails and shows the reason.
std::string Encode(const Value& v) {
  Result<std::string> text = json::Encode(v);
  return text ? *text : "error: " + text.error().Message();
}

std::string Encode(const Object& o) { return Encode(Value::FromObject(o)); }

// The content is filler; its length is what the tests look for, so a file made with size 5 must be
// summarized with "size":5.
FileValue File(std::string name, size_t size, std::string media_type) {
  return FileValue{std::move(name), MakeBytes(std::string(size, 'x')), std::move(media_type)};
}

Value Image(size_t size, std::string media_type) {
  return Value::Image({MakeBytes(std::string(size, 'i')), std::move(media_type)});
}

TEST(SanitizeTraceValueTest, SummarizesFilesAndImages) {
  const Value pdf = Value::File(File("r.pdf", 1024, "application/pdf"));
  const Value object_with_file = Value::FromObject(Object::FromEntries({{"doc", pdf}}));
  const Value array_with_image = Value::FromArray(Array{Image(3, "image/png")});
  struct Case {
    const char* name;
    Value in;
    std::string want;
  };
  // A file whose bytes pointer is null counts as size 0, and an empty file list stays an array,
  // giving [] and not null. Strings, numbers and null come back as they went in.
  const Case cases[] = {
      {"file", pdf,
       "{\"mediaType\":\"application/pdf\",\"name\":\"r.pdf\",\"size\":1024,\"type\":\"file\"}"},
      {"empty file", Value::File(FileValue{"e.txt", nullptr, "text/plain"}),
       "{\"mediaType\":\"text/plain\",\"name\":\"e.txt\",\"size\":0,\"type\":\"file\"}"},
      {"file array",
       Value::Files({File("a.txt", 5, "text/plain"), File("b.png", 2048, "image/png")}),
       "[{\"mediaType\":\"text/plain\",\"name\":\"a.txt\",\"size\":5,\"type\":\"file\"},"
       "{\"mediaType\":\"image/png\",\"name\":\"b.png\",\"size\":2048,\"type\":\"file\"}]"},
      {"empty file array", Value::Files({}), "[]"},
      {"image", Image(2048, "image/png"),
       "{\"mediaType\":\"image/png\",\"size\":2048,\"type\":\"image\"}"},
      {"string", Value::String("plain"), "\"plain\""},
      {"number", Value::Number(2.5), "2.5"},
      {"null", Value(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(SanitizeTraceValue(c.in)), c.want);
  }

  // Values inside objects and arrays are not looked into.
  EXPECT_EQ(SanitizeTraceValue(object_with_file), object_with_file);
  // Equality is backed by a check of the kind, which would catch a summary object taking the
  // file's place.
  EXPECT_TRUE(SanitizeTraceValue(object_with_file).AsObject().Get("doc").IsFile());
  EXPECT_TRUE(SanitizeTraceValue(array_with_image).AsArray()[0].IsImage());
}

// Looks at the stored kind, so a size held as a floating-point number would fail here even if it
// printed as 1024.
TEST(SanitizeTraceValueTest, SizeIsAnInteger) {
  Value summary = SanitizeTraceValue(Value::File(File("r.pdf", 1024, "application/pdf")));
  const Value* size = summary.AsObject().Find("size");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->kind(), Value::Kind::kInt);
  EXPECT_EQ(size->AsInt(), 1024);
}

TEST(SanitizeInputMapForTraceTest, SummarizesTopLevelValues) {
  const Object inputs = Object::FromEntries({
      {"report", Value::File(File("r.pdf", 1024, "application/pdf"))},
      {"topic", Value::String("cats")},
  });
  Object traced = SanitizeInputMapForTrace(inputs);
  EXPECT_EQ(Encode(traced),
            "{\"report\":{\"mediaType\":\"application/pdf\",\"name\":\"r.pdf\",\"size\":1024,"
            "\"type\":\"file\"},\"topic\":\"cats\"}");
  // The inputs themselves are untouched.
  EXPECT_TRUE(inputs.Get("report").IsFile());
}

// The encoder leaves an empty map out of the record, so a flow without inputs has no "inputs" key
// rather than an empty object.
TEST(SanitizeInputMapForTraceTest, NoInputsMeansNoInputsKey) {
  Object traced = SanitizeInputMapForTrace(Object());
  EXPECT_TRUE(traced.empty());
  EXPECT_EQ(EncodeJsonLine({.event = kFlowStart,
                            .flow = "main@1",
                            .bundle = "demo",
                            .inputs = traced,
                            .run_id = "r"}),
            "{\"event\":\"flow_start\",\"flow\":\"main@1\",\"bundle\":\"demo\",\"run_id\":\"r\","
            "\"ts\":0}\n");
}

TEST(SanitizeOutputForTraceTest, SummarizesTopLevelImagesOnly) {
  const Value nested = Value::FromArray(Array{Image(4, "image/gif")});
  const Object output = Object::FromEntries({
      {"chart", Image(2048, "image/png")},
      {"caption", Value::String("x")},
      {"source", Value::File(File("s.txt", 2, "text/plain"))},
      {"thumbs", nested},
  });
  Object traced = SanitizeOutputForTrace(output);
  ASSERT_EQ(traced.size(), 4u);
  EXPECT_EQ(Encode(traced.Get("chart")),
            "{\"mediaType\":\"image/png\",\"size\":2048,\"type\":\"image\"}");
  EXPECT_EQ(traced.Get("caption"), Value::String("x"));
  // Unlike in an input map, a file at the top level of an output is not replaced.
  EXPECT_TRUE(traced.Get("source").IsFile());
  EXPECT_EQ(traced.Get("thumbs"), nested);
  // The output keeps its image.
  EXPECT_TRUE(output.Get("chart").IsImage());

  Object chart_only =
      Object::FromEntries({{"chart", Image(2048, "image/png")}, {"caption", Value::String("x")}});
  // Keys are encoded in sorted order, so caption comes before chart although it was entered
  // second.
  EXPECT_EQ(Encode(SanitizeOutputForTrace(chart_only)),
            "{\"caption\":\"x\",\"chart\":{\"mediaType\":\"image/png\",\"size\":2048,"
            "\"type\":\"image\"}}");
  EXPECT_TRUE(SanitizeOutputForTrace(Object()).empty());
}

}  // namespace
}  // namespace norvale::trace
