/*
 * Checks how a prompt node's raw config, its prompt files and its inputs become the first
 * completion request. Tests call Build on the fixture, which parses the settings against a
 * temporary node directory and hands them to BuildCompletionRequest, so parsing and rendering
 * problems arrive through the same Result. Config values are raw JSON text, hence the quotes
 * inside the raw strings. Files written into dir_ stay there for later Build calls of the same
 * test, and some tests rely on that. The error tables compare whole messages, so rewording one in
 * the parser or the builder breaks them.
 */
#include "engine/prompt_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "bundle/bundle.h"
#include "testing/temp_dir.h"

namespace norvale::engine {
namespace {

constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

Value File(std::string name, std::string data, std::string media_type) {
  return Value::File(FileValue{std::move(name), MakeBytes(std::move(data)), std::move(media_type)});
}

// A prompt node in a temporary node directory, built from inline config.
class RequestTest : public ::testing::Test {
 protected:
  // Takes the config by value because it adds a key to it, so a caller can pass the same map again
  // without seeing the change.
  Result<llm::CompletionRequest> Build(bundle::RawMap config, const Object& inputs = {},
                                       bundle::RawMap schema = {}) {
    bundle::Node node;
    node.type = "prompt";
    // emplace leaves an existing "model" alone, so a test that passed its own would keep it; the
    // others need not repeat the required field.
    config.emplace("model", R"("anthropic/claude-x")");
    node.config = std::move(config);
    node.output_schema = std::move(schema);
    // A settings problem as the prompt node reports it, without its prefix.
    Result<bundle::NodeSettings> settings =
        bundle::ParseNodeSettings(node, dir_.Path(), bundle::Bundle());
    // The parser wraps the real problem in an outer error, and taking the cause drops the outer
    // text. Tests here thus expect "prompt node needs config.user or user.prompt", which a node
    // being executed reports behind a further "prompt node: ". A settings failure has to carry a
    // cause for this dereference to hold.
    if (!settings) return std::unexpected(*settings.error().Cause());
    return BuildCompletionRequest(std::get<bundle::PromptSettings>(*settings), inputs);
  }

  // GoogleTest builds a new fixture for each test, so one test's prompt files do not reach
  // another.
  testing::TempDir dir_;
};

TEST_F(RequestTest, Defaults) {
  Result<llm::CompletionRequest> req = Build({{"user", R"("Hello {{ who }}")"}},
                                             Object::FromEntries({{"who", Value::String("Ada")}}));
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->model, "anthropic/claude-x");
  EXPECT_EQ(req->max_tokens, 16000);
  EXPECT_EQ(req->system, "");
  ASSERT_EQ(req->messages.size(), 1u);
  EXPECT_EQ(req->messages[0].role, "user");
  EXPECT_EQ(req->messages[0].content, "Hello Ada");
  // The text stays in content because no input carries a file; FileInputsAreAttached shows it
  // moving into a first text block instead.
  EXPECT_TRUE(req->messages[0].blocks.empty());
  // These test whether the optional is set, not its value: a temperature of 0.0 filled in as a
  // default would fail here.
  EXPECT_FALSE(req->temperature);
  EXPECT_FALSE(req->thinking_budget);
  EXPECT_FALSE(req->reasoning_effort);
  EXPECT_FALSE(req->output_schema);
  EXPECT_TRUE(req->tools.empty());
  EXPECT_TRUE(req->builtin_tools.empty());
}

TEST_F(RequestTest, SettingsAreCopied) {
  Result<llm::CompletionRequest> req = Build({{"user", R"("u")"},
                                              {"max_tokens", "512"},
                                              {"temperature", "0.25"},
                                              {"thinking_budget", "0"},
                                              {"reasoning_effort", R"("medium")"}});
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->max_tokens, 512);
  EXPECT_EQ(req->temperature, 0.25);
  // Zero stays set: it turns thinking off explicitly.
  ASSERT_TRUE(req->thinking_budget);
  EXPECT_EQ(*req->thinking_budget, 0);
  EXPECT_EQ(req->reasoning_effort, "medium");

  // JSON null reads as the zero value and counts as present.
  req = Build({{"user", R"("u")"}, {"temperature", "null"}, {"thinking_budget", "null"}});
  ASSERT_TRUE(req) << req.error().Message();
  // An empty optional is unequal to 0.0, so this checks both that the key counted as present and
  // that null became zero. reasoning_effort differs: its null becomes an empty string, which the
  // Errors table shows being rejected.
  EXPECT_EQ(req->temperature, 0.0);
  EXPECT_EQ(req->thinking_budget, 0);
}

TEST_F(RequestTest, PromptFiles) {
  dir_.Write("system.prompt", "You help {{ who }}.\n");
  dir_.Write("user.prompt", "Question from {{ who }}\n");
  const Object inputs = Object::FromEntries({{"who", Value::String("Ada")}});
  Result<llm::CompletionRequest> req = Build({}, inputs);
  ASSERT_TRUE(req) << req.error().Message();
  // The newline that ends the file is kept; prompt files are rendered but not trimmed.
  EXPECT_EQ(req->system, "You help Ada.\n");
  EXPECT_EQ(req->messages[0].content, "Question from Ada\n");

  // Config keys win over the files, even when empty.
  req = Build({{"system", R"("")"}, {"user", R"("inline")"}}, inputs);
  ASSERT_TRUE(req) << req.error().Message();
  // Falling back to system.prompt would give "You help Ada." here. An empty system text is
  // allowed, while an empty user text is an error, as the Errors table shows.
  EXPECT_EQ(req->system, "");
  EXPECT_EQ(req->messages[0].content, "inline");
}

TEST_F(RequestTest, SchemaInstruction) {
  const std::string instruction =
      "\n\n---\nYour final answer must be a single JSON object that CONFORMS TO the schema below "
      "\xe2\x80\x94 the concrete data values, not the schema itself. Do NOT output the schema. "
      "Do NOT wrap your answer in a \"properties\" key, and do NOT include "
      "\"type\"/\"required\"/\"properties\" meta keys. Return only the fields the schema "
      "describes.\nJSON schema:\n";
  bundle::RawMap schema = {
      {"type", R"("object")"},
      {"properties", "{\n  \"z\": {\"type\": \"string\"},\n  \"a\": { \"enum\": [1, 2.50] }\n}"},
      {"required", R"([ "z" ])"},
  };
  // The top-level keys come out in name order, so "type", listed first above, ends up last. Inside
  // a value the original order stays ("z" before "a") and 2.50 keeps its digits; just the
  // whitespace is dropped. Reading the values into doubles and writing them back would lose the
  // trailing zero.
  const std::string json =
      R"({"properties":{"z":{"type":"string"},"a":{"enum":[1,2.50]}},"required":["z"],)"
      R"("type":"object"})";

  // Without a system text the instruction starts the system prompt.
  Result<llm::CompletionRequest> req = Build({{"user", R"("u")"}}, {}, schema);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->system, instruction + json);
  EXPECT_FALSE(req->output_schema);

  req = Build({{"user", R"("u")"}, {"system", R"("Be brief.")"}}, {}, schema);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->system, "Be brief." + instruction + json);
  EXPECT_EQ(bundle::ParseOutputSchema({{"b", R"("<&>")"}, {"a", "null"}}).json,
            R"({"a":null,"b":"\u003c\u0026\u003e"})");
}

// Files arrive in three forms: a single file, a file array and a tool's image. Each file becomes a
// block after the rendered text, while the string input "who" yields none. Four files and the text
// make five blocks.
TEST_F(RequestTest, FileInputsAreAttached) {
  Object inputs = Object::FromEntries({
      {"doc", File("r.pdf", "%PDF-1.7", "application/pdf")},
      {"pages", Value::Files({FileValue{"p1.png", MakeBytes("one"), "image/png"},
                              FileValue{"p2.txt", MakeBytes("two"), "text/plain"}})},
      {"chart", Value::Image(ToolImageOutput{MakeBytes("img"), "image/gif"})},
      {"who", Value::String("Ada")},
  });
  Result<llm::CompletionRequest> req = Build({{"user", R"("Read these, {{ who }}")"}}, inputs);
  ASSERT_TRUE(req) << req.error().Message();
  ASSERT_EQ(req->messages.size(), 1u);
  const llm::Message& m = req->messages[0];
  // Once there are blocks, the text travels as the first of them and content is left empty, so the
  // text is not given twice.
  EXPECT_EQ(m.content, "");
  struct Want {
    std::string_view type, text, data, media_type;
  };
  // Inputs are visited in name order: chart, doc, pages.
  const std::vector<Want> want = {
      {"text", "Read these, Ada", "", ""},
      {"image", "", "img", "image/gif"},
      {"document", "", "%PDF-1.7", "application/pdf"},
      {"image", "", "one", "image/png"},
      {"document", "", "two", "text/plain"},
  };
  // Has to stop the test on a mismatch, since the loop below indexes m.blocks by the length of
  // want.
  ASSERT_EQ(m.blocks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.blocks[i].type, want[i].type);
    EXPECT_EQ(m.blocks[i].text, want[i].text);
    EXPECT_EQ(m.blocks[i].DataView(), want[i].data);
    EXPECT_EQ(m.blocks[i].media_type, want[i].media_type);
  }
  // The file's bytes are shared, not copied.
  EXPECT_EQ(m.blocks[2].data, inputs.Find("doc")->AsFile().data);
}

// The "messages" key takes over from "user", whose text appears nowhere in the result. Field names
// and role values match without regard to case, and the role is stored in lower case: "Role":
// "Assistant" gives "assistant".
TEST_F(RequestTest, MultiTurnMessages) {
  Object inputs = Object::FromEntries({
      {"pic", File("a.png", "png-bytes", "image/png")},
      {"who", Value::String("Ada")},
  });
  Result<llm::CompletionRequest> req = Build({{"user", R"("ignored")"}, {"messages", R"([
          {"role": "user", "content": "Hi {{ who }}"},
          {"Role": "Assistant", "Content": "Hello"},
          {"role": "USER", "content": [
            {"type": "text", "value": "Look at {{ who }}'s picture"},
            {"type": "image", "input": "pic"}]}
        ])"}},
                                             inputs);
  ASSERT_TRUE(req) << req.error().Message();
  ASSERT_EQ(req->messages.size(), 3u);
  EXPECT_EQ(req->messages[0].role, "user");
  EXPECT_EQ(req->messages[0].content, "Hi Ada");
  EXPECT_EQ(req->messages[1].role, "assistant");
  EXPECT_EQ(req->messages[1].content, "Hello");
  const llm::Message& third = req->messages[2];
  EXPECT_EQ(third.role, "user");
  // File inputs are not attached automatically in this form.
  ASSERT_EQ(third.blocks.size(), 2u);
  EXPECT_EQ(third.blocks[0].type, "text");
  EXPECT_EQ(third.blocks[0].text, "Look at Ada's picture");
  EXPECT_EQ(third.blocks[1].type, "image");
  EXPECT_EQ(third.blocks[1].DataView(), "png-bytes");

  // null counts as present and reads as an empty list. The request then has no messages, and the
  // error for a missing user prompt does not arise although neither "user" nor user.prompt exists.
  req = Build({{"messages", "null"}});
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_TRUE(req->messages.empty());
}

TEST_F(RequestTest, ImageSequenceOverFiles) {
  // While a label is rendered, "name" stands for the current file's name and hides the input of
  // that name, so the input's own text must not show up in a label.
  Object inputs = Object::FromEntries({
      {"pages", Value::Files({FileValue{"p1.png", MakeBytes("1"), "image/png"},
                              FileValue{"p2.png", MakeBytes("2"), "image/png"},
                              FileValue{"p3.pdf", MakeBytes("3"), "application/pdf"}})},
      {"name", Value::String("replaced by the file name")},
  });
  Result<llm::CompletionRequest> req = Build({{"messages", R"([{"role":"user","content":[
                {"type":"image_sequence","input":"pages","label":"Page {{ name }}:"}]}])"}},
                                             inputs);
  ASSERT_TRUE(req) << req.error().Message();
  const std::vector<llm::ContentBlock>& b = req->messages[0].blocks;
  // Each of the three files gives a label block followed by its file block, so labels sit at even
  // indexes and files at odd ones. The PDF becomes a document block even inside an image_sequence,
  // since its media type decides.
  ASSERT_EQ(b.size(), 6u);
  EXPECT_EQ(b[0].text, "Page p1.png:");
  EXPECT_EQ(b[1].type, "image");
  EXPECT_EQ(b[2].text, "Page p2.png:");
  EXPECT_EQ(b[3].DataView(), "2");
  EXPECT_EQ(b[4].text, "Page p3.pdf:");
  EXPECT_EQ(b[5].type, "document");
}

TEST_F(RequestTest, ImageSequenceOverObjects) {
  std::string png(kPNG);
  std::string first = dir_.Write("img/first.png", png + "1");
  std::string second = dir_.Write("img/second.png", png + "2");
  Array items = {
      Value::FromObject(
          Object::FromEntries({{"path", Value::String(first)}, {"caption", Value::String("cat")}})),
      Value::FromObject(Object::FromEntries(
          {{"path", Value::String(second)}, {"caption", Value::String("dog")}})),
  };
  // An element's fields are laid over the node's inputs while its label is rendered: "caption"
  // comes from the element, and "n" is still found among the inputs. The first label is thus "cat
  // of 2".
  Object inputs = Object::FromEntries({
      {"shots", Value::FromArray(items)},
      {"caption", Value::String("replaced by the element's")},
      {"n", Value::Number(2)},
  });
  Result<llm::CompletionRequest> req =
      Build({{"messages", R"([{"role":"user","content":[{"type":"image_sequence","input":"shots",
          "image_key":"path","label":"{{ caption }} of {{ n }}"}]}])"}},
            inputs);
  ASSERT_TRUE(req) << req.error().Message();
  const std::vector<llm::ContentBlock>& b = req->messages[0].blocks;
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].text, "cat of 2");
  EXPECT_EQ(b[1].type, "image");
  EXPECT_EQ(b[1].media_type, "image/png");
  EXPECT_EQ(b[1].DataView(), png + "1");
  EXPECT_EQ(b[2].text, "dog of 2");
  EXPECT_EQ(b[3].DataView(), png + "2");
}

TEST_F(RequestTest, Errors) {
  // Supplies the user text for the rows that leave "user" out, so they fail for their own reason
  // and not for a missing prompt. The row with an empty "user" still fails, because the config key
  // beats this file.
  dir_.Write("user.prompt", "from the file");
  // "objs" holds an object whose path is empty, "nums" an array of non-objects, and "files" an
  // array where a single file is wanted. "pic" and "gone" are absent, which the not-found rows
  // need.
  const Object inputs = Object::FromEntries({
      {"s", Value::String("text")},
      {"num", Value::Number(3)},
      {"files", Value::Files({FileValue{"a.png", MakeBytes("a"), "image/png"}})},
      {"objs",
       Value::FromArray({Value::FromObject(Object::FromEntries({{"path", Value::String("")}}))})},
      {"nums", Value::FromArray({Value::Number(1)})},
  });
  // One user message whose content is `items`.
  auto turn = [](std::string items) { return R"([{"role":"user","content":[)" + items + "]}]"; };
  struct Case {
    bundle::RawMap config;
    std::string want;
  };
  // Prefixes build up from the outside in, with indexes from zero: "messages[1]: content[2]
  // image:" is the third item of the second message. Some rows draw fine lines: 2e3 is a whole
  // number yet rejected for its form, "HIGH" is rejected although roles ignore case, and an
  // unknown role is quoted as it was written.
  const std::vector<Case> cases = {
      {{{"max_tokens", "1.5"}},
       R"(max_tokens: config field "max_tokens" must be an integer: cannot decode number 1.5 )"
       R"(as integer)"},
      {{{"max_tokens", R"("9")"}},
       R"(max_tokens: config field "max_tokens" must be an integer: cannot decode string as )"
       R"(integer)"},
      {{{"max_tokens", "0"}}, "config.max_tokens must be a positive integer, got 0"},
      {{{"max_tokens", "-5"}}, "config.max_tokens must be a positive integer, got -5"},
      {{{"system", "5"}},
       "system: config.system must be a string: cannot decode number 5 as string"},
      {{{"system", R"("{{ nope }}")"}},
       "rendering system: template placeholder {{ nope }} has no corresponding input"},
      {{{"user", R"("")"}}, "prompt node needs config.user or user.prompt"},
      {{{"user", "true"}}, "user: config.user must be a string: cannot decode boolean as string"},
      {{{"user", R"("{{ nope }}")"}},
       "rendering user: template placeholder {{ nope }} has no corresponding input"},
      {{{"temperature", R"("hot")"}},
       "config.temperature must be a number: cannot decode string as number"},
      {{{"thinking_budget", "-1"}}, "config.thinking_budget must be >= 0, got -1"},
      {{{"thinking_budget", "2e3"}},
       R"(thinking_budget: config field "thinking_budget" must be an integer: cannot decode )"
       R"(number 2e3 as integer)"},
      {{{"reasoning_effort", R"("HIGH")"}},
       R"(config.reasoning_effort must be "low", "medium", or "high", got "HIGH")"},
      {{{"reasoning_effort", "null"}},
       R"(config.reasoning_effort must be "low", "medium", or "high", got "")"},
      {{{"reasoning_effort", "1"}},
       "config.reasoning_effort must be a string: cannot decode number 1 as string"},
      {{{"messages", "{}"}},
       "config.messages must be an array of {role, content}: cannot decode object as array"},
      {{{"messages", R"([{"role":"user","content":"x"}, 7])"}},
       "config.messages must be an array of {role, content}: cannot decode number 7 as object"},
      {{{"messages", R"([{"role":1}])"}},
       R"(config.messages must be an array of {role, content}: field "role": cannot decode )"
       R"(number as string)"},
      {{{"messages", R"([{"role":"user","content":"x"},{"role":"System","content":"y"}])"}},
       R"(messages[1]: unknown role "System")"},
      {{{"messages", R"([{"role":"user","content":5}])"}},
       "messages[0]: content must be a string or an array of content items: cannot decode number "
       "5 as array"},
      {{{"messages", R"([{"role":"user","content":[3]}])"}},
       "messages[0]: content must be a string or an array of content items: cannot decode number "
       "3 as object"},
      {{{"messages", R"([{"role":"user"}])"}},
       "messages[0]: content must be a string or an array of content items: content is missing"},
      {{{"messages", R"([{"role":"user","content":"{{ nope }}"}])"}},
       "messages[0]: template placeholder {{ nope }} has no corresponding input"},
      {{{"messages", R"([{"role":"user","content":"x"},{"role":"user","content":[)"
                     R"({"type":"text","value":"a"},{"type":"text","value":"b"},)"
                     R"({"type":"image","input":"pic"}]}])"}},
       R"(messages[1]: content[2] image: input "pic" not found)"},
      {{{"messages", turn(R"({"type":"text","value":"{{ nope }}"})")}},
       "messages[0]: content[0] text: template placeholder {{ nope }} has no corresponding input"},
      {{{"messages", turn(R"({"type":"image","input":"s"})")}},
       R"(messages[0]: content[0] image: input "s" must be a FileValue (use "type": "file_path" )"
       R"(on the input binding), got string)"},
      {{{"messages", turn(R"({"type":"image","input":"files"})")}},
       R"(messages[0]: content[0] image: input "files" must be a FileValue (use "type": )"
       R"("file_path" on the input binding), got file array)"},
      {{{"messages", turn(R"({"type":"video"})")}},
       R"(messages[0]: content[0]: unknown type "video" (want "text", "image", or )"
       R"("image_sequence"))"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"gone"})")}},
       R"(messages[0]: content[0] image_sequence: input "gone" not found)"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"s"})")}},
       "messages[0]: content[0] image_sequence: input must be []FileValue or []any (array of "
       "objects), got string"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"objs"})")}},
       "messages[0]: content[0] image_sequence: image_key is required when input is an array of "
       "objects"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"nums","image_key":"path"})")}},
       "messages[0]: content[0] image_sequence: item[0] must be an object, got number"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"objs","image_key":"src"})")}},
       R"(messages[0]: content[0] image_sequence: item[0]: image_key "src" not found in object)"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"objs","image_key":"path"})")}},
       R"(messages[0]: content[0] image_sequence: item[0]: loading image: type "file_path" path )"
       R"(must not be empty)"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"objs","image_key":"path",)"
                          R"("label":"{{ nope }}"})")}},
       "messages[0]: content[0] image_sequence: item[0]: rendering label: template placeholder "
       "{{ nope }} has no corresponding input"},
      {{{"messages", turn(R"({"type":"image_sequence","input":"files","label":"{{ nope }}"})")}},
       "messages[0]: content[0] image_sequence: rendering label: template placeholder {{ nope }} "
       "has no corresponding input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<llm::CompletionRequest> req = Build(c.config, inputs);
    // Leaves the whole test when a row unexpectedly succeeds, because error() below needs a failed
    // Result.
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().Message(), c.want);
  }
}

TEST_F(RequestTest, MissingUserPrompt) {
  Result<llm::CompletionRequest> req = Build({});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "prompt node needs config.user or user.prompt");

  // A prompt file that cannot be read is an error, unlike a missing one.
  dir_.MakeDir("system.prompt");
  // system.prompt now exists as a directory, so it is found but cannot be read as a file. The user
  // text is given so that the system prompt is the sole problem.
  req = Build({{"user", R"("u")"}});
  ASSERT_FALSE(req);
  EXPECT_TRUE(req.error().Message().starts_with("system: reading system.prompt: "))
      << req.error().Message();
}

// A prompt file is read only when it is a plain file of the node's folder:
// a link out of the folder, a device, a FIFO or a giant file fails at once
// with the file's name, and nothing outside is sent.
TEST_F(RequestTest, PromptFilesStayInTheNodeFolder) {
  testing::TempDir outside;
  const std::string secret = outside.Write("secret.txt", "outside secret");
  dir_.Write("prompts/shared.prompt", "shared {{ who }}");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string error;  // after "user: reading user.prompt: ", "" when it is read
  };
  const std::string user = dir_.Path("user.prompt");
  // Two rows would not finish if the path were simply opened and read: opening a FIFO for reading
  // blocks until a writer appears, and /dev/zero has no end.
  const Case cases[] = {
      {"link outside",
       [&](const std::string& p) { ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0); },
       "open " + user + ": path leads outside " + dir_.Path()},
      {"relative link outside",
       [&](const std::string& p) {
         // A relative link resolves from the directory that holds it, so this target is reached
         // when both temporary directories share a parent.
         ASSERT_EQ(::symlink(("../" + BaseName(outside.Path()) + "/secret.txt").c_str(), p.c_str()),
                   0);
       },
       "open " + user + ": path leads outside " + dir_.Path()},
      {"link to a device",
       [&](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "open " + user + ": path leads outside " + dir_.Path()},
      {"FIFO", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read " + user + ": not a regular file"},
      {"larger than the cap",
       [&](const std::string& p) {
         // Starts with one byte and lets truncate extend the file to 67108865 bytes, one above the
         // 64 MiB cap, without the test having to write that much data.
         dir_.Write("user.prompt", "x");
         ASSERT_EQ(::truncate(p.c_str(), (64 << 20) + 1), 0);
       },
       user + ": file is larger than the 64 MiB limit for bundle files"},
      {"link inside the folder",
       [&](const std::string& p) { ASSERT_EQ(::symlink("prompts/shared.prompt", p.c_str()), 0); },
       ""},
  };
  const Object inputs = Object::FromEntries({{"who", Value::String("Ada")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing ASSERT inside make returns from the lambda, not from the test, so the checks below
    // still run.
    c.make(user);
    Result<llm::CompletionRequest> req = Build({}, inputs);
    if (c.error.empty()) {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_EQ(req->messages[0].content, "shared Ada");
    } else {
      ASSERT_FALSE(req);
      EXPECT_EQ(req.error().Message(), "user: reading user.prompt: " + c.error);
    }
    // Clears the name for the next row, since symlink and mkfifo fail on an existing path. unlink
    // removes a link itself and leaves its target, so secret.txt and shared.prompt survive.
    ASSERT_EQ(::unlink(user.c_str()), 0);
  }
  // system.prompt is held to the same rule.
  ASSERT_EQ(::symlink(secret.c_str(), dir_.Path("system.prompt").c_str()), 0);
  Result<llm::CompletionRequest> req = Build({{"user", R"("u")"}});
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "system: reading system.prompt: open " +
                                       dir_.Path("system.prompt") + ": path leads outside " +
                                       dir_.Path());
}

}  // namespace
}  // namespace norvale::engine
