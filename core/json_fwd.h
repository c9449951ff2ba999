#pragma once
// The JSON value type for headers. Only the library's declarations come in
// here: its full header costs seconds per file, so sources that build or read
// values include core/json.h instead.

#include <nlohmann/json_fwd.hpp>

namespace murla {

using Json = nlohmann::json;

namespace json {
template <class Value>
struct BasicArrayTail;
using ArrayTail = BasicArrayTail<Json>;
}  // namespace json

}  // namespace murla
