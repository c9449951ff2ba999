#pragma once
// ICU-level access for code that works on UTF-16 buffers directly (the
// markdown cleaner), sharing the text helpers' per-thread iterator.

#include <unicode/brkiter.h>

namespace murla::text {

// The calling thread's extended-grapheme-cluster iterator (ICU break
// iterators are not thread-safe and costly to create). Null when ICU has no
// break data.
icu::BreakIterator* threadCharacterIterator();

}  // namespace murla::text
