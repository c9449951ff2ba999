#pragma once
// Following a transcript that its agent rewrites whole (a Gemini session
// document, a Cline task file): the cursor counts the elements already
// delivered. What a decode found is remembered per file, keyed by the file's
// identity, size and change times, so an idle transcript costs one stat per
// read instead of a read and a decode.

#include "core/json_fwd.h"
#include "transcripts/model.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::transcripts {

// What a decode found: how many elements the document holds, and those from
// the index it was asked for on (the ones before are never built).
struct DocumentElements {
  std::int64_t count = 0;
  std::vector<Json> from;
};
// The document's elements from `first` on, or nothing when its bytes do not
// decode to the expected shape (a file caught half-written, or not this
// format at all).
using DocumentDecoder = std::function<std::optional<DocumentElements>(std::string_view bytes, std::size_t first)>;
// For a decode that wants only the count.
inline constexpr std::size_t kNoElements = static_cast<std::size_t>(-1);

// What a document that does not decode still shows when it is whole JSON of
// the wrong shape (a repeated key whose last value is no array, an array
// holding something other than objects): how many elements its array holds,
// and the mark (elementMark) of the last of them that is an object.
struct ShownDocument {
  std::int64_t count = 0;
  std::optional<std::uint64_t> lastObjectMark;
};
using DocumentShown = std::function<std::optional<ShownDocument>(std::string_view bytes)>;

// For a document of the wrong shape: the last array value of the top
// object's `key` (any value of a repeated key; the document itself when
// `key` is empty); nothing when there is none or the bytes are not JSON.
std::optional<ShownDocument> shownArray(std::string_view bytes, std::string_view key);
// A digest of the element's JSON text (keys sorted), telling it from others.
std::uint64_t elementMark(const Json& element);

// The cursor standing after every element now in the document:
// messageIndex(count); messageIndex(0) when there is no file yet.
//
// A file that exists but does not decode is taken as `shown` finds it: the
// cursor stands after the elements it shows, with the mark of the last
// object among them as its record mark, so that the first read that decodes
// the file goes on after that element (where the mending moved it) and what
// the mending save brought is new. Where `shown` finds nothing, or no object
// among what it shows (a file caught half-written, cut short, emptied, of
// another shape, or an array of stray values), the cursor is
// kDocumentEndPending. Either cursor means that an attach waits for a
// readable document (the tailer says so).
inline constexpr std::int64_t kDocumentEndPending = -1;
TailOffset documentInitialOffset(const std::string& path, const DocumentDecoder& decode,
                                 const DocumentShown& shown = {});

// The elements from the cursor's number on, each a jsonObject record, and
// messageIndex(count). No records and the cursor as given when the file is
// missing, does not decode (it is tried again on the next read), or holds no
// more elements than the cursor (a shrunk document is not re-read here).
// `extent` carries the element count whenever the document decoded, except
// after a cursor with a record mark (a document damaged at the attach): its
// elements from the one after the last element of that mark on, else from
// the cursor's number; when none of those is an answer, its newest answer,
// as from kDocumentEndPending below.
//
// From kDocumentEndPending, the first version that decodes is taken as an
// attach would take it: the cursor goes to its end, and of what it holds
// only its newest answer (the last element `parser` makes a message of) is
// delivered, since the save that mended the document may have brought it.
TailRead documentReadSince(const std::string& path, const TailOffset& offset, const DocumentDecoder& decode,
                           const HarnessParser& parser);

}  // namespace murla::transcripts
