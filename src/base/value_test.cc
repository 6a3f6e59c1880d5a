/*
 * Checks Object's ordering and lookup rules, then Value's sharing, self-assignment, equality and
 * accessors. The object tests compare the whole key list after edits, so a wrong order fails as
 * surely as a missing key. The equality and kind tests run from tables, with a trace naming the
 * row that failed.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace norvale {
namespace {

// Lists the keys in iteration order, without sorting them, so that a comparison also checks the
// order Object keeps.
std::vector<std::string> Keys(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.push_back(k);
  return keys;
}

// The input is out of order and holds two keys twice, so it takes the sorting path and not the
// shortcut for ordered entries.
TEST(ObjectTest, FromEntriesSortsAndLaterWins) {
  Object o = Object::FromEntries({{"b", Value::Number(1)},
                                  {"a", Value::Number(2)},
                                  {"b", Value::Number(3)},
                                  {"B", Value::Bool(true)},
                                  {"a", Value::String("last")}});
  // Ascending byte order: upper case before lower case.
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"B", "a", "b"}));
  // The stable sort leaves a=2 before a="last", and the merge keeps the second, even though the
  // two values differ in kind.
  EXPECT_EQ(o.Get("a"), Value::String("last"));
  EXPECT_EQ(o.Get("b"), Value::Number(3));
  EXPECT_EQ(o.Get("B"), Value::Bool(true));
  // An empty list has no neighbours out of order and goes through the shortcut.
  EXPECT_TRUE(Object::FromEntries({}).empty());
}

// Inserts at the end, at the front and over an existing key, then looks up and erases keys both
// present and absent.
TEST(ObjectTest, SetEraseFind) {
  Object o;
  o.Set("m", Value::Number(1));
  o.Set("z", Value::Number(2));
  o.Set("a", Value::Number(3));
  o.Set("m", Value::String("replaced"));
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"a", "m", "z"}));
  ASSERT_NE(o.Find("m"), nullptr);
  EXPECT_EQ(*o.Find("m"), Value::String("replaced"));
  // The search for "q" stops at "z", the first key not less than it, so only the exact-match check
  // makes this a miss.
  EXPECT_EQ(o.Find("q"), nullptr);
  // The empty key sorts before all others: the search stops at "a", which must not be taken for a
  // match.
  EXPECT_EQ(o.Find(""), nullptr);
  EXPECT_TRUE(o.Contains("z"));
  EXPECT_TRUE(o.Get("q").IsNull());

  EXPECT_TRUE(o.Erase("m"));
  EXPECT_FALSE(o.Erase("m"));
  // "zz" sorts after every key, so the search returns the end, which must not be dereferenced.
  EXPECT_FALSE(o.Erase("zz"));
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(o.size(), 2u);

  // The empty string is an ordinary key, and a null stored under it still counts as present.
  o.Set("", Value());
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"", "a", "z"}));
  EXPECT_TRUE(o.Contains(""));
}

// Covers both halves of the handle's contract: copies point at one object, and an edit made on a
// copy of the Object does not reach the stored one.
TEST(ValueTest, CopiesShareAndStayUnchanged) {
  Object inner;
  inner.Set("k", Value::String("v"));
  const Value stored = Value::FromObject(inner);
  // The copy is what is tested: it shares the stored object.
  Value copy = stored;  // NOLINT(performance-unnecessary-copy-initialization)
  // Comparing addresses proves the sharing; comparing values would also pass for a deep copy.
  EXPECT_EQ(&copy.AsObject(), &stored.AsObject());

  // "Changing" a stored object means building a new one.
  Object next = stored.AsObject();
  // `next` owns its own entry vector, so Set replaces "v" there and leaves the stored object's
  // entry alone.
  next.Set("k", Value::String("w"));
  EXPECT_EQ(stored.AsObject().Get("k"), Value::String("v"));
  EXPECT_EQ(Value::FromObject(next).AsObject().Get("k"), Value::String("w"));
}

// The value holds the only reference to the container it takes an element
// of: the element must be copied before the container goes.
TEST(ValueTest, TakesOneOfItsOwnElements) {
  Value v = Value::FromArray(Array{Value::Number(2)});
  // The right side is a reference into the array that `v` alone keeps alive. Copy assignment first
  // makes a temporary from it, and only then drops the array.
  v = v.AsArray()[0];
  EXPECT_EQ(v, Value::Number(2));

  Object inner;
  inner.Set("k", Value::String("v"));
  Object outer;
  outer.Set("inner", Value::FromObject(std::move(inner)));
  Value o = Value::FromObject(std::move(outer));
  // The same with an object: the temporary shares the inner object, which therefore survives when
  // the outer one is released.
  o = *o.AsObject().Find("inner");
  EXPECT_EQ(o.AsObject().Get("k"), Value::String("v"));

  // Repeats the pattern through Result, with the element again taken from the value being
  // replaced.
  Result<Value> parsed = Value::FromArray(Array{Value::String("only")});
  parsed = parsed->AsArray()[0];
  EXPECT_EQ(*parsed, Value::String("only"));
}

TEST(ValueTest, Equality) {
  // Rows that reuse `png` share one buffer, while rows that call MakeBytes again hold equal bytes
  // in another, so both the pointer shortcut and the byte comparison are exercised.
  const Bytes png = MakeBytes("\x89PNG");
  struct Case {
    const char* name;
    Value a, b;
    bool equal;
  };
  // The mixed array row pairs Number(1) with Int(1) and Int(2) with Number(2), which shows that
  // numeric equality also holds inside containers.
  const Case cases[] = {
      {"nulls", Value(), Value(nullptr), true},
      {"null and false", Value(), Value::Bool(false), false},
      {"bools", Value::Bool(true), Value::Bool(true), true},
      {"different bools", Value::Bool(true), Value::Bool(false), false},
      {"number and int", Value::Number(2), Value::Int(2), true},
      {"number and other int", Value::Number(2.5), Value::Int(2), false},
      {"ints", Value::Int(-7), Value::Int(-7), true},
      {"number and string", Value::Number(1), Value::String("1"), false},
      {"strings", Value::String("x"), Value::String("x"), true},
      {"different strings", Value::String("x"), Value::String("y"), false},
      {"arrays", Value::FromArray({Value::Number(1), Value::Int(2)}),
       Value::FromArray({Value::Int(1), Value::Number(2)}), true},
      {"array lengths", Value::FromArray({Value::Number(1)}),
       Value::FromArray({Value::Number(1), Value::Number(1)}), false},
      {"objects", Value::FromObject(Object::FromEntries({{"a", Value::Number(1)}})),
       Value::FromObject(Object::FromEntries({{"a", Value::Int(1)}})), true},
      {"object keys", Value::FromObject(Object::FromEntries({{"a", Value::Number(1)}})),
       Value::FromObject(Object::FromEntries({{"b", Value::Number(1)}})), false},
      {"empty object and array", Value::FromObject(Object()), Value::FromArray(Array()), false},
      {"files with equal bytes", Value::File({"a.png", png, "image/png"}),
       Value::File({"a.png", MakeBytes("\x89PNG"), "image/png"}), true},
      {"files with other names", Value::File({"a.png", png, "image/png"}),
       Value::File({"b.png", png, "image/png"}), false},
      {"file arrays", Value::Files({{"a", png, "x"}}), Value::Files({{"a", png, "x"}}), true},
      {"file arrays of other lengths", Value::Files({{"a", png, "x"}}), Value::Files({}), false},
      {"images", Value::Image({png, "image/png"}),
       Value::Image({MakeBytes("\x89PNG"), "image/png"}), true},
      {"images of other types", Value::Image({png, "image/png"}), Value::Image({png, "image/gif"}),
       false},
      {"image and file", Value::Image({png, "image/png"}), Value::File({"", png, "image/png"}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked, since equality must not depend on which operand is the integer
    // or the shorter array.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ValueTest, KindNameAndAccessors) {
  // `name` is the expected kind name and also decides below which of the If accessors must return
  // a pointer.
  struct Case {
    Value v;
    std::string_view name;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value::Bool(false), "boolean"},
      {Value::Number(1.5), "number"},
      {Value::Int(3), "number"},
      {Value::String(""), "string"},
      {Value::FromArray(Array()), "array"},
      {Value::FromObject(Object()), "object"},
      {Value::File({}), "FileValue"},
      {Value::Files({}), "file array"},
      {Value::Image({}), "ToolImageOutput"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Number(1.5) and Int(3) must both print as "number"; the kind name does not reveal how the
    // number is stored.
    EXPECT_EQ(KindName(c.v), c.name);
    EXPECT_EQ(c.v.IfString() != nullptr, c.name == "string");
    EXPECT_EQ(c.v.IfArray() != nullptr, c.name == "array");
    EXPECT_EQ(c.v.IfObject() != nullptr, c.name == "object");
    EXPECT_EQ(c.v.IsNumber(), c.name == "number");
  }
  EXPECT_EQ(Value::Int(3).AsNumber(), 3.0);
  // A default FileValue has a null data pointer, which size() must report as 0 instead of
  // following it.
  EXPECT_EQ(Value::File({}).AsFile().size(), 0u);
  EXPECT_EQ(Value::Image({MakeBytes("abc"), "image/png"}).AsImage().size(), 3u);
}

}  // namespace
}  // namespace norvale
