#pragma once
// The one parse behind json::parseArrayTail(), written for any nlohmann value
// type so that a test can count what building the kept elements costs.
//
// The document is built by the library's own tree builder, fed every parse
// event except those of the elements before `first`: the tree is the one a
// full parse builds (a repeated key keeps its last value), less those
// elements, and each kept element is added once at the array's end, so the
// cost grows with the text as a full parse's does. (The library's filtering
// parse looks through the whole parent for a dropped value each time an
// object ends: quadratic in the elements kept.)

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace murla::json {

template <class Value>
struct BasicArrayTail {
  Value document;           // the array in it holds its elements from `first` on
  std::size_t count = 0;    // how many elements the array has in the text
  bool allObjects = true;   // whether every one of them is an object
  // Whether the parsed document holds an array there: the document itself
  // when `key` is empty, else the value of `key` in the top object, which for
  // a repeated key is its last value (a full parse keeps that one). count and
  // allObjects describe that array; 0 and true when there is none.
  bool found = false;
};

namespace tail_detail {

template <class Value>
class TailEvents {
 public:
  using Integer = typename Value::number_integer_t;
  using Unsigned = typename Value::number_unsigned_t;
  using Float = typename Value::number_float_t;
  using String = typename Value::string_t;
  using Binary = typename Value::binary_t;

  TailEvents(BasicArrayTail<Value>& tail, std::string_view key, std::size_t first)
      : tail_(tail), tree_(tail.document, /*allow_exceptions_=*/false), key_(key), first_(first),
        arrayDepth_(key.empty() ? 0 : 1), keyMatches_(key.empty()) {}

  bool null() { return scalar() || tree_.null(); }
  bool boolean(bool v) { return scalar() || tree_.boolean(v); }
  bool number_integer(Integer v) { return scalar() || tree_.number_integer(v); }
  bool number_unsigned(Unsigned v) { return scalar() || tree_.number_unsigned(v); }
  bool number_float(Float v, const String& s) { return scalar() || tree_.number_float(v, s); }
  bool string(String& v) { return scalar() || tree_.string(v); }
  bool binary(Binary& v) { return scalar() || tree_.binary(v); }

  bool start_object(std::size_t n) { return open(false) || tree_.start_object(n); }
  bool start_array(std::size_t n) { return open(true) || tree_.start_array(n); }
  bool end_object() { return close() || tree_.end_object(); }
  bool end_array() {
    if (close()) return true;
    if (inArray_ && depth_ == arrayDepth_) inArray_ = false;
    return tree_.end_array();
  }

  bool key(String& k) {
    if (skipping_ > 0) return true;
    if (depth_ == 1 && !key_.empty()) keyMatches_ = k == key_;
    return tree_.key(k);
  }

  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return tree_.parse_error(at, token, e);
  }

 private:
  // A value begins at depth_ (containers open around it). True when it
  // is one of the elements passed over, or inside one.
  bool begins(bool isObject, bool isArray) {
    if (skipping_ > 0) return true;
    if (depth_ == arrayDepth_ && keyMatches_) {
      // The value of the wanted place; a later one (a repeated key) replaces it.
      inArray_ = tail_.found = isArray;
      tail_.count = 0;
      tail_.allObjects = true;
      return false;
    }
    if (inArray_ && depth_ == arrayDepth_ + 1) {
      const std::size_t index = tail_.count++;
      if (!isObject) tail_.allObjects = false;
      return index < first_;
    }
    return false;
  }
  bool scalar() { return begins(false, false); }
  bool open(bool isArray) {
    if (begins(!isArray, isArray)) {
      ++skipping_;
      return true;
    }
    ++depth_;
    return false;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    --depth_;
    return false;
  }

  BasicArrayTail<Value>& tail_;
  nlohmann::detail::json_sax_dom_parser<Value> tree_;
  std::string_view key_;
  std::size_t first_;
  std::size_t arrayDepth_;  // where the wanted array opens: the document (0) or a top member (1)
  std::size_t depth_ = 0;   // containers open around the next value, those passed over not counted
  std::size_t skipping_ = 0;  // containers open inside an element passed over
  bool keyMatches_;         // the top member now being read is `key`
  bool inArray_ = false;    // inside the wanted array (at its own level)
};

}  // namespace tail_detail

// One parse of `text`; the document is discarded when the text is not JSON.
// No depth check and no repair: parseArrayTail() adds those.
template <class Value>
BasicArrayTail<Value> parseTailOnce(std::string_view text, std::string_view key, std::size_t first) {
  BasicArrayTail<Value> tail;
  tail_detail::TailEvents<Value> events(tail, key, first);
  const bool parsed = Value::sax_parse(text.begin(), text.end(), &events, nlohmann::detail::input_format_t::json,
                                       /*strict=*/true);
  if (!parsed) tail = BasicArrayTail<Value>{Value(Value::value_t::discarded)};
  return tail;
}

}  // namespace murla::json
