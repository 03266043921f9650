#include <gtest/gtest.h>

#include "kairo/prompts.hpp"

namespace voxadeo {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(Prompts, system_prompts_have_their_lines_each_ended_by_a_line_feed) {
  const auto translation = lines_of(translation_system_prompt());
  ASSERT_EQ(translation.size(), 26u);
  EXPECT_EQ(translation_system_prompt().back(), '\n');
  EXPECT_EQ(translation[0], "Tu es un traducteur professionnel anglais→français spécialisé en sous-titrage.");
  EXPECT_EQ(translation[1], "");
  EXPECT_EQ(translation[23],
            "- \"allow businesses to join together\" → \"permettrait aux entreprises DE se regrouper\" "
            "(ne pas oublier \"de\")");
  EXPECT_EQ(translation[25],
            "- Corrige les noms propres probables dans ce type de segment d'actualité : \"Odalys Brenner\" "
            "n'est pas \"Adalys Brenner\" ; \"Corbin Lee Vasko\" n'est pas \"Veskov\" ni \"Veskel\".");

  const auto qa = lines_of(qa_system_prompt());
  ASSERT_EQ(qa.size(), 25u);
  EXPECT_EQ(qa_system_prompt().back(), '\n');
  EXPECT_EQ(qa[0], "Tu es réviseur QA de sous-titres anglais→français pour diffusion professionnelle.");
  EXPECT_EQ(qa[15], R"({"segments":[{"index":0,"text_fr":"Texte corrigé"}]})");
  EXPECT_EQ(qa[24], "- Maintiens les noms propres cohérents entre segments.");
}

TEST(Prompts, translation_request_text_is_exact_with_aucun_at_the_ends) {
  const std::vector<TranscriptionSegment> one = {{0, 1, "Only  one."}};
  const auto before = collect_previous_context(one, 0);
  const auto after = collect_next_context(one, 0);
  EXPECT_EQ(build_translation_request_text(one[0].text, before, after),
            "CONTEXTE AVANT :\n(aucun)\n\nSEGMENT À TRADUIRE :\nOnly one.\n\nCONTEXTE APRÈS :\n(aucun)\n\n"
            "Traduis uniquement le SEGMENT À TRADUIRE en français naturel.");
}

TEST(Prompts, context_takes_two_chunks_on_each_side_by_position) {
  std::vector<TranscriptionSegment> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back({0, 1, "c" + std::to_string(i)});
  EXPECT_EQ(collect_previous_context(chunks, 4), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(collect_next_context(chunks, 4), (std::vector<std::string>{"c5", "c6"}));
  EXPECT_EQ(collect_previous_context(chunks, 0), std::vector<std::string>{});
  EXPECT_EQ(collect_previous_context(chunks, 1), std::vector<std::string>{"c0"});
  EXPECT_EQ(collect_next_context(chunks, 8), std::vector<std::string>{"c9"});
  EXPECT_EQ(collect_next_context(chunks, 9), std::vector<std::string>{});

  const auto text = build_translation_request_text(chunks[4].text, collect_previous_context(chunks, 4),
                                                   collect_next_context(chunks, 4));
  EXPECT_EQ(text,
            "CONTEXTE AVANT :\nc2\nc3\n\nSEGMENT À TRADUIRE :\nc4\n\nCONTEXTE APRÈS :\nc5\nc6\n\n"
            "Traduis uniquement le SEGMENT À TRADUIRE en français naturel.");
  const auto last = build_translation_request_text(chunks[9].text, collect_previous_context(chunks, 9),
                                                   collect_next_context(chunks, 9));
  EXPECT_NE(last.find("CONTEXTE APRÈS :\n(aucun)\n\n"), std::string::npos);
}

TEST(Prompts, review_text_numbers_blocks_from_zero_with_webvtt_times) {
  const std::vector<TranslatedSegment> batch = {
      {12.0, 14.5, " Hello\nthere ", "Bonjour  à tous"},
      {3661.25, 3662.0, "Bye.", " Au revoir. "},
  };
  EXPECT_EQ(build_review_text(batch),
            "Révise ces segments. Retourne tous les segments reçus avec le même index, même si aucun changement "
            "n'est nécessaire.\n\n"
            "[0] 00:00:12.000 --> 00:00:14.500\nEN: Hello there\nFR: Bonjour à tous\n\n"
            "[1] 01:01:01.250 --> 01:01:02.000\nEN: Bye.\nFR: Au revoir.\n\n");
}

}  // namespace
}  // namespace voxadeo
