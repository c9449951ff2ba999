#include "core/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

using murla::Json;
namespace json = murla::json;

TEST(Json, CompactSortsKeysAtEveryLevelAndLeavesSlashes) {
  Json v = {{"b", 1}, {"a", {{"z", "x/y"}, {"c", {1, 2}}}}, {"é", true}};
  EXPECT_EQ(json::compact(v), R"({"a":{"c":[1,2],"z":"x/y"},"b":1,"é":true})");
}

TEST(Json, PrettyEscapesSlashesAndIndents) {
  Json v = {{"path", "/tmp/a"}, {"n", 2}};
  EXPECT_EQ(json::pretty(v), "{\n  \"n\": 2,\n  \"path\": \"\\/tmp\\/a\"\n}");
  auto back = json::parseObject(*json::pretty(v));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["path"], "/tmp/a");
}

TEST(Json, RefusesWhatHasNoJsonForm) {
  EXPECT_FALSE(json::compact(Json{{"x", std::nan("")}}));
  EXPECT_FALSE(json::compact(Json{{"x", {1.0, std::numeric_limits<double>::infinity()}}}));
  EXPECT_FALSE(json::compact(Json{{"x", std::string("\xC3")}}));
  EXPECT_FALSE(json::pretty(Json{{"x", std::string("\xFF")}}));
}

TEST(Json, ParseAndTypedGetters) {
  EXPECT_FALSE(json::parse("{truncated"));
  EXPECT_FALSE(json::parseObject("[1,2]"));
  auto o = json::parseObject(R"({"s":"t","i":3,"f":2.5,"b":false,"o":{},"a":[]})");
  ASSERT_TRUE(o);
  EXPECT_EQ(json::getString(*o, "s"), "t");
  EXPECT_EQ(json::getInteger(*o, "i"), 3);
  EXPECT_FALSE(json::getInteger(*o, "f"));
  EXPECT_EQ(json::getNumber(*o, "i"), 3.0);
  EXPECT_EQ(json::getBool(*o, "b"), false);
  EXPECT_FALSE(json::getBool(*o, "i"));
  EXPECT_NE(json::getObject(*o, "o"), nullptr);
  EXPECT_NE(json::getArray(*o, "a"), nullptr);
  EXPECT_EQ(json::getString(*o, "missing"), std::nullopt);
}

TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacter) {
  // JSON text in, the "s" string it reads as (nothing: the text stays unreadable).
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, escaped as \ud83d\ude00
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"high half at the end", R"({"s":"cut \ud83d"})", "cut " + fffd},
      {"lone low half", R"({"s":"\udc00x"})", fffd + "x"},
      {"upper-case hex digits", R"({"s":"\uD83D!"})", fffd + "!"},
      {"valid pair kept", R"({"s":"\ud83d\ude00"})", grin},
      {"pair after a lone high half", R"({"s":"\ud83d\ud83d\ude00"})", fffd + grin},
      {"halves in the wrong order", R"({"s":"\ude00\ud83d"})", fffd + fffd},
      {"high half before an ordinary escape", R"({"s":"\ud83d\u00e9"})", fffd + "\xC3\xA9"},
      {"escaped backslash is literal text", R"({"s":"\\ud83d"})", "\\ud83d"},
      {"escaped backslash, then a lone half", R"({"s":"\\\ud83d"})", "\\" + fffd},
      {"lone halves in keys and nested values", R"({"s":"a","\udc01":["\ud800"]})", "a"},
      {"a lone half does not excuse other faults", R"({"s":"\ud83d",})", std::nullopt},
      {"truncated escape stays a fault", R"({"s":"\ud8"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto object = json::parseObject(c.text);
    ASSERT_EQ(object.has_value(), c.reads.has_value()) << c.name;
    if (object) {
      EXPECT_EQ(json::getString(*object, "s"), c.reads) << c.name;
    }
  }
  // The nested case: every lone half became U+FFFD.
  const auto nested = json::parseObject(R"({"s":"a","\udc01":["\ud800"]})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->at(fffd).at(0), fffd);

  // Only faulty text is rewritten.
  EXPECT_EQ(json::replaceLoneSurrogates(R"({"s":"\ud83d\ude00 \\ud83d \u00e9"})"), std::nullopt);
  EXPECT_EQ(json::replaceLoneSurrogates(R"("\ud83dA")"), std::optional<std::string>(R"("\ufffdA")"));
  EXPECT_EQ(json::replaceLoneSurrogates("\\ud83d"), std::optional<std::string>("\\ufffd"));
}

namespace {

// `depth` levels of arrays, or of objects when `objects`, around a 1.
std::string nested(std::size_t depth, bool objects) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

}  // namespace

TEST(Json, DepthCheckCountsOnlyBracketsOutsideStrings) {
  const std::size_t limit = json::kMaxDepth;
  // Brackets in strings: an opener in every string of a deep object would
  // double the count if they were taken for levels.
  std::string inStrings;
  for (std::size_t i = 0; i < limit; ++i) inStrings += R"({"[{":)";
  inStrings += R"("]]")";
  for (std::size_t i = 0; i < limit; ++i) inStrings += "}";
  // An escaped quote does not end the string it stands in: what follows
  // stays string text.
  const std::string escapedQuote = R"(["\"[[[[[[",[1]])";
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool deeper;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", nested(limit, false), limit, false},
      {"arrays one over", nested(limit + 1, false), limit, true},
      {"objects at the limit", nested(limit, true), limit, false},
      {"objects one over", nested(limit + 1, true), limit, true},
      {"mixed kinds one over", "[" + nested(limit, true) + "]", limit, true},
      {"far over, never closed", std::string(100000, '['), limit, true},
      {"brackets in keys and values", inStrings, limit, false},
      {"escaped quote, then brackets in the string", escapedQuote, 3, false},
      {"escaped backslash ends before the quote", R"(["\\",[[[1]]]])", 3, true},
      {"two escaped backslashes, then the quote", R"(["\\\\",[[[1]]]])", 3, true},
      {"escaped backslash, then an escaped quote", R"(["\\\"[[[[",[1]])", 3, false},
      {"closers first do not lower the count below zero", "]]]]" + nested(3, false), 2, true},
      {"siblings do not add up", "[[1],[2],[3],[4],[5],[6]]", 2, false},
      {"a short text cannot be too deep", "[[[", 3, false},
      {"an unterminated string hides what follows", R"(["[[[[[[)", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::nestsDeeperThan(c.text, c.limit), c.deeper) << c.name;
}

TEST(Json, TooDeepTextIsRefusedWithItsCause) {
  struct Case {
    std::string text;
    std::optional<json::Fault> fault;  // nothing: read as an object
  };
  const std::vector<Case> cases = {
      {R"({"a":)" + nested(json::kMaxDepth - 1, false) + "}", std::nullopt},
      {R"({"a":)" + nested(json::kMaxDepth, false) + "}", json::Fault::tooDeep},
      {R"({"cmd":"x","args":)" + nested(100000, true) + "}", json::Fault::tooDeep},
      {nested(json::kMaxDepth + 1, false) + "garbage", json::Fault::tooDeep},
      {"{truncated", json::Fault::notJson},
      {"[1]", json::Fault::notObject},
  };
  for (const auto& c : cases) {
    json::Fault fault = json::Fault::notJson;
    const auto object = json::parseObject(c.text, &fault);
    EXPECT_EQ(!object, c.fault.has_value()) << c.text.substr(0, 40);
    if (c.fault) {
      EXPECT_EQ(fault, *c.fault) << c.text.substr(0, 40);
    }
  }
  // parse() alone refuses the same way.
  json::Fault fault = json::Fault::notJson;
  EXPECT_FALSE(json::parse(nested(json::kMaxDepth + 1, false), &fault));
  EXPECT_EQ(fault, json::Fault::tooDeep);
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, false)));
  EXPECT_EQ(json::describe(json::Fault::tooDeep), "nested deeper than " + std::to_string(json::kMaxDepth) + " levels");
}

// The tail of one array, the rest of it read over: the elements kept are the
// full parse's, whole (nested arrays and objects included), the count and the
// shape facts are the whole array's, and a same-named key anywhere else is
// not taken for it.
TEST(Json, AnArraysTailIsTheFullParsesTailWithTheWholeCount) {
  const std::string gemini =
      R"({"sessionId":"s","messages":[)"
      R"({"id":"a","content":[{"text":"one"}],"messages":[1,2]},)"
      R"({"id":"b","content":[{"text":"two","nested":{"deep":[[1],[2]]}}]},)"
      R"({"id":"c","text":"three"},)"
      R"({"id":"d","parts":[]}],"tail":{"messages":[9,9,9,9,9,9]}})";
  const Json full = *json::parse(gemini);
  for (std::size_t first = 0; first <= 5; ++first) {
    SCOPED_TRACE(first);
    const auto tail = json::parseArrayTail(gemini, "messages", first);
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->found);
    EXPECT_TRUE(tail->allObjects);
    EXPECT_EQ(tail->count, 4u);
    Json expected = full;
    auto& messages = expected["messages"].get_ref<Json::array_t&>();
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(first, 4)));
    EXPECT_EQ(tail->document, expected);
  }
  // The document itself as the array.
  const auto cline = json::parseArrayTail(R"([{"a":1},{"b":[{"c":2}]},{"d":3}])", "", 1);
  ASSERT_TRUE(cline);
  EXPECT_TRUE(cline->found);
  EXPECT_EQ(cline->count, 3u);
  EXPECT_EQ(cline->document, *json::parse(R"([{"b":[{"c":2}]},{"d":3}])"));
}

TEST(Json, AnArraysTailSaysWhatTheArrayIs) {
  struct Case {
    const char* what;
    const char* text;
    const char* key;
    std::size_t first;
    bool found;
    bool allObjects;
    std::size_t count;
  };
  const Case cases[] = {
      {"no such key", R"({"other":[{}]})", "messages", 0, false, true, 0},
      {"not an array there", R"({"messages":{"0":{}}})", "messages", 0, false, true, 0},
      {"a scalar skipped", R"({"messages":[1,{}]})", "messages", 1, true, false, 2},
      {"an array kept", R"({"messages":[{},[{}]]})", "messages", 0, true, false, 2},
      {"empty", R"({"messages":[]})", "messages", 0, true, true, 0},
      {"the last of a repeated key", R"({"messages":[{},{},{}],"messages":[{}]})", "messages", 0, true, true, 1},
      {"a repeated key last no array", R"({"messages":[{},{}],"messages":{"0":{}}})", "messages", 1, false, true, 0},
      {"a repeated key last an array", R"({"messages":7,"messages":[{},1]})", "messages", 0, true, false, 2},
      {"the document is no array", R"({"a":[{}]})", "", 0, false, true, 0},
      {"a member of that name below the top", R"([{"messages":[1]}])", "messages", 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto tail = json::parseArrayTail(c.text, c.key, c.first);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->found, c.found);
    EXPECT_EQ(tail->allObjects, c.allObjects);
    EXPECT_EQ(tail->count, c.count);
  }
}

TEST(Json, AnArraysTailIsRefusedAsAParseWouldBe) {
  json::Fault fault = json::Fault::notObject;
  // Broken text in an element that would not be built is still broken text.
  EXPECT_FALSE(json::parseArrayTail(R"({"messages":[{"a":},{}]})", "messages", 1, &fault));
  EXPECT_EQ(fault, json::Fault::notJson);
  EXPECT_FALSE(json::parseArrayTail(std::string(600, '[') + std::string(600, ']'), "", 0, &fault));
  EXPECT_EQ(fault, json::Fault::tooDeep);
  // A half surrogate reads as U+FFFD, as parse() reads it.
  const auto repaired = json::parseArrayTail(R"({"messages":[{"t":"x"},{"t":"\ud83d"}]})", "messages", 1);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->count, 2u);
  EXPECT_EQ(repaired->document["messages"][0]["t"], "\xEF\xBF\xBD");
}

namespace {

// Documents of the shapes a transcript document takes and of shapes it
// should not: a top object whose wanted key may be missing, repeated, or
// end on another kind of value; the document an array or a plain value;
// elements of every kind, nested, some holding a member of the same name.
class DocumentMaker {
 public:
  explicit DocumentMaker(unsigned seed) : rng_(seed) {}

  std::string document() {
    const int shape = pick(10);
    if (shape == 0) return scalar();
    if (shape == 1) return array(2);
    std::string out = "{";
    const int members = pick(6);
    for (int i = 0; i < members; ++i) {
      if (i) out += ",";
      static const char* const keys[] = {"messages", "messages", "sessionId", "other"};
      out += "\"" + std::string(keys[pick(4)]) + "\":" + (pick(3) ? array(2) : value(2));
    }
    return out + "}";
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string scalar() {
    static const char* const scalars[] = {"1", "-2.5", "true", "null", R"("t\"x")", R"("é")"};
    return scalars[pick(6)];
  }
  std::string array(int depth) {
    std::string out = "[";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth - 1);
    return out + "]";
  }
  std::string object(int depth) {
    std::string out = "{";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      static const char* const keys[] = {"messages", "id", "content", "id"};
      out += (i ? "," : "") + ("\"" + std::string(keys[pick(4)]) + "\":") + value(depth - 1);
    }
    return out + "}";
  }
  std::string value(int depth) {
    if (depth < 0) return scalar();
    const int kind = pick(5);
    if (kind <= 1) return object(depth);
    if (kind == 2) return array(depth);
    return scalar();
  }

  std::mt19937 rng_;
};

}  // namespace

// Over many generated documents, at every starting element, for the top
// member and for the document itself: the tail parse answers what a full
// parse answers, repeated keys included (the last value counts).
TEST(Json, AnArraysTailAgreesWithTheFullParseOnGeneratedDocuments) {
  DocumentMaker maker(20261216);
  int withRepeatedKey = 0;
  for (int n = 0; n < 400; ++n) {
    const std::string text = maker.document();
    SCOPED_TRACE(text);
    const Json full = *json::parse(text);
    if (text.find("\"messages\"") != text.rfind("\"messages\"")) ++withRepeatedKey;
    for (const std::string key : {"messages", ""}) {
      const Json* array = nullptr;
      if (key.empty() && full.is_array()) array = &full;
      if (!key.empty() && full.is_object() && full.contains(key) && full[key].is_array()) array = &full[key];
      const std::size_t size = array ? array->size() : 0;
      for (std::size_t first = 0; first <= size + 1; ++first) {
        SCOPED_TRACE("key \"" + key + "\" from " + std::to_string(first));
        const auto tail = json::parseArrayTail(text, key, first);
        ASSERT_TRUE(tail);
        EXPECT_EQ(tail->found, array != nullptr);
        EXPECT_EQ(tail->count, size);
        EXPECT_EQ(tail->allObjects, !array || std::all_of(array->begin(), array->end(),
                                                          [](const Json& e) { return e.is_object(); }));
        Json expected = full;
        if (array) {
          auto& elements = (key.empty() ? expected : expected[key]).get_ref<Json::array_t&>();
          elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(std::min(first, size)));
        }
        EXPECT_EQ(tail->document, expected);
      }
    }
  }
  EXPECT_GT(withRepeatedKey, 50);  // the generator did make the case that matters
}

namespace {

// An array type that counts what is done with the arrays of a tree: every
// element added and every walk over one (each begin() or end() asked).
std::uint64_t arrayOperations = 0;

template <class T, class Allocator = std::allocator<T>>
struct CountedArray : std::vector<T, Allocator> {
  using Base = std::vector<T, Allocator>;
  using Base::Base;
  auto begin() { return ++arrayOperations, Base::begin(); }
  auto begin() const { return ++arrayOperations, Base::begin(); }
  auto end() { return ++arrayOperations, Base::end(); }
  auto end() const { return ++arrayOperations, Base::end(); }
  template <class... Args>
  decltype(auto) emplace_back(Args&&... args) {
    ++arrayOperations;
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  void push_back(const T& v) { ++arrayOperations, Base::push_back(v); }
  void push_back(T&& v) { ++arrayOperations, Base::push_back(std::move(v)); }
};
using CountedJson = nlohmann::basic_json<std::map, CountedArray>;

// The array operations one parse takes, the tree it built still held.
std::uint64_t operationsOf(const std::function<void(std::function<void()> done)>& parse) {
  std::uint64_t counted = 0;
  parse([&] { counted = arrayOperations; });
  return counted;
}

}  // namespace

// Building the kept elements costs what a full parse's building costs, at
// every length: one operation per element, never a walk over the elements
// kept so far (which made the cost grow with the square of their number).
TEST(Json, AnArraysTailCostsWhatAFullParseCosts) {
  for (const std::size_t elements : {1000u, 4000u, 16000u}) {
    SCOPED_TRACE(elements);
    std::string cline = "[";
    for (std::size_t i = 0; i < elements; ++i)
      cline += (i ? "," : "") + std::string(R"({"role":"assistant","ts":)") + std::to_string(i) + R"(,"content":"x"})";
    cline += "]";
    const std::uint64_t full = operationsOf([&](auto done) {
      arrayOperations = 0;
      const CountedJson value = CountedJson::parse(cline);
      done();
      ASSERT_EQ(value.size(), elements);
    });
    for (const std::size_t first : {std::size_t{0}, elements / 2}) {
      SCOPED_TRACE(first);
      const std::uint64_t tail = operationsOf([&](auto done) {
        arrayOperations = 0;
        const auto parsed = json::parseTailOnce<CountedJson>(cline, "", first);
        done();
        ASSERT_EQ(parsed.count, elements);
        ASSERT_EQ(parsed.document.size(), elements - first);
      });
      EXPECT_GE(full, elements);  // the count sees every element added
      EXPECT_LE(tail, full);
      // Only the elements kept are ever added: those passed over are not
      // built and dropped.
      EXPECT_LE(tail, elements - first + 2);
    }
  }
}
