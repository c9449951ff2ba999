/*
 * Checks the fixed voice list: its size and both ends, the onboarding picks in their order, lookup
 * by exact id, and that the first two letters of an id agree with its description.
 */
#include "speech/voice_catalog.h"

#include <gtest/gtest.h>

namespace murla::speech {
namespace {

TEST(SpeechValues, VoiceCatalog) {
  const auto& all = VoiceCatalog::all();
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front().id, "af_heart");
  EXPECT_EQ(all.back().id, "bm_fable");
  std::vector<std::string_view> names;
  for (const auto& e : VoiceCatalog::onboarding()) {
    names.push_back(e.name);
    // Stops the test before the next line would dereference a null entry. Comparing whole entries
    // shows that the onboarding list and the lookup give the same data.
    ASSERT_NE(VoiceCatalog::entry(e.id), nullptr);
    EXPECT_EQ(*VoiceCatalog::entry(e.id), e);
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"Heart", "Emma", "Adam", "Bella"}));
  ASSERT_NE(VoiceCatalog::entry("bf_emma"), nullptr);
  EXPECT_EQ(VoiceCatalog::entry("bf_emma")->name, "Emma");
  for (const char* id : {"BF_EMMA", " bf_emma", "bf_emma ", ""}) EXPECT_EQ(VoiceCatalog::entry(id), nullptr) << id;
  // The stand-in voice reads accent and gender from the id: the descriptions agree.
  for (const auto& e : all) {
    const bool british = e.id[0] == 'b';
    const bool male = e.id[1] == 'm';
    EXPECT_NE(e.descriptor.find(british ? "British" : "American"), std::string_view::npos) << e.id;
    EXPECT_NE(e.descriptor.find(male ? "male" : "female"), std::string_view::npos) << e.id;
  }
}

}  // namespace
}  // namespace murla::speech
