// Switch entry points of the search suites: each component runs and reports
// its own checks; the exit status follows its failed count.
#include "search/scorer.h"
#include "search/searcher.h"
#include "search/session_index.h"
#include "search/session_meta.h"
#include "search/summarizer.h"

#include <string>

namespace murla::selftest {

int runScorerSelfTest(const std::string&) { return exitStatus(search::Scorer::runSelfTest()); }
int runIndexFileSelfTest(const std::string&) { return exitStatus(search::IndexFile::runSelfTest()); }
int runSummarizerSelfTest(const std::string&) { return exitStatus(search::Summarizer::runSelfTest()); }
int runIndexStoreSelfTest(const std::string&) { return exitStatus(search::SessionIndexStore::runSelfTest()); }
int runNewIndexSelfTest(const std::string&) { return exitStatus(search::SessionIndex::runSelfTest()); }
int runSearcherSelfTest(const std::string&) { return exitStatus(search::Searcher::runSelfTest()); }

}  // namespace murla::selftest
