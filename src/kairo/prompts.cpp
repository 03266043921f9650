/*
 * Holds the French system prompts and builds the user messages that go with them. Single and
 * grouped translation share most of their rules and differ in the scope rule and the answer rules;
 * review has a prompt of its own. The message builders pass subtitle text through the same
 * normalisation, and the grouped and review messages number their segments from 0 so that a JSON
 * answer can be matched by index. Grouped messages gather their own context, whereas the
 * single-segment builder is handed it.
 */
#include "kairo/prompts.hpp"

#include "kairo/segment_preparation.hpp"
#include "subtitles/writers.hpp"

namespace voxadeo {
namespace {

// Applies on each side, so a request carries at most four context chunks.
constexpr std::size_t kContextChunks = 2;

// The translation prompt in pieces: the grouped request keeps every rule but
// the two that speak of a single segment and of a plain-text answer.
constexpr std::string_view kTranslationPromptHead =
    "Tu es un traducteur professionnel anglais→français spécialisé en sous-titrage.\n"
    "\n"
    "RÈGLES STRICTES :\n";
// Rule 1 for a single segment; kGroupRule takes its place in the grouped prompt. Its capitalised
// label must stay the same as the heading that build_translation_request_text writes, since that
// is how the model finds the part to translate.
constexpr std::string_view kSingleSegmentRule =
    "1. Traduis uniquement le SEGMENT À TRADUIRE. Le contexte avant/après sert seulement à comprendre le sens.\n";
// Numbered 2 to 10 in the text itself: whatever comes before must end at rule 1 and whatever
// follows must start at 11. A rule added here means renumbering both kPlainAnswerRule and
// kGroupAnswerRules.
constexpr std::string_view kSharedRules =
    "2. Traduis de manière FIDÈLE mais NATURELLE en français journalistique.\n"
    "3. Utilise une grammaire française parfaite, surtout les prépositions : \"permettre à X de\", \"rendre hommage "
    "à\", etc.\n"
    "4. Évite absolument les traductions littérales et les faux amis. Si une expression anglaise est idiomatique, "
    "rends son sens.\n"
    "5. Préserve les noms propres, mais corrige les erreurs probables de transcription si le contexte les rend "
    "évidentes.\n"
    "6. Traduis les institutions connues quand l'usage français est établi : \"White House\" → \"Maison-Blanche\".\n"
    "7. Ne résume pas : conserve les faits, noms, chiffres, nuances et souhaits explicites.\n"
    "8. Ne crée pas de fragments isolés. Si le segment est une suite grammaticale, traduis-le comme une suite "
    "naturelle.\n"
    "9. Adapte au sous-titrage : phrases courtes, directes, lisibles, mais sans casser la syntaxe.\n"
    "10. Ponctuation sobre : ne mets pas de point final si le segment courant est seulement le début ou la suite d'une "
    "phrase visible dans le contexte.\n";
// Asks for bare text, which would contradict the JSON format, so the grouped prompt leaves it out.
constexpr std::string_view kPlainAnswerRule =
    "11. Réponds uniquement avec la traduction française du segment courant, sans guillemets, notes ni préfixe.\n";
// Starts with a line feed to set it apart from the numbered rules, so it can follow either ending.
// Both translation prompts include it; the review prompt has its own shorter list, and a term
// changed here may need changing there too.
constexpr std::string_view kAntiMistranslations =
    "\n"
    "ANTI-CONTRESENS À APPLIQUER :\n"
    "- \"shooting\" dans un contexte d'attaque, victimes, police, \"deadliest\", \"gunman\" → \"fusillade\" ou "
    "\"attaque armée\", jamais \"tournage\".\n"
    "- \"paid respects\" / \"pay respects\" → \"a rendu hommage\" / \"rendre hommage\", jamais \"a payé respect\".\n"
    "- \"what the president had to say\" → \"ce qu'a déclaré le président\" ou \"les déclarations du président\".\n"
    "- \"get well fast\" → \"se rétablir rapidement\" ou \"prompt rétablissement\".\n"
    "- \"White House\" → \"Maison-Blanche\".\n"
    "- \"menorah\" → \"la menorah\" ; \"lighting of the menorah\" → \"allumage de la menorah\".\n"
    "- \"deeply unserious\" → \"profondément peu sérieux\" ou \"manque profondément de sérieux\", jamais "
    "\"profondément non sérieux\".\n"
    "- \"allow businesses to join together\" → \"permettrait aux entreprises DE se regrouper\" (ne pas oublier "
    "\"de\")\n"
    "- \"On Sunday's Face the Nation\" → \"Dimanche, dans l'émission Face the Nation\"\n"
    "- Corrige les noms propres probables dans ce type de segment d'actualité : \"Odalys Brenner\" n'est pas \"Adalys "
    "Brenner\" ; \"Corbin Lee Vasko\" n'est pas \"Veskov\" ni \"Veskel\".\n";

// The plural label matches the heading in build_grouped_translation_request_text.
constexpr std::string_view kGroupRule =
    "1. Traduis uniquement les SEGMENTS À TRADUIRE, chacun séparément. Le contexte avant/après sert seulement à "
    "comprendre le sens.\n";
// Takes the place of rule 11 and adds a 12th. The demand that each index return exactly once is
// what read_group_answer later enforces, refusing the whole answer otherwise.
constexpr std::string_view kGroupAnswerRules =
    "11. Ne fusionne pas, ne supprime pas et n'ajoute pas de segments : chaque index reçu revient une seule fois, "
    "avec sa traduction.\n"
    "12. Réponds uniquement en JSON valide, sans Markdown ; dans chaque texte, la seule traduction, sans guillemets, "
    "notes ni préfixe.\n";
// The keys shown here must match those in indexed_answer_format, or prompt and schema would ask
// the model for different shapes.
constexpr std::string_view kGroupAnswerFormat =
    "\n"
    "FORMAT JSON OBLIGATOIRE :\n"
    "{\"segments\":[{\"index\":0,\"text_fr\":\"Texte traduit\"}]}\n";

// Closes the user message, after the context, so the last thing the model reads is the task and
// not the context that it must leave untranslated.
constexpr std::string_view kGroupInstruction =
    "Traduis uniquement les SEGMENTS À TRADUIRE en français naturel, un texte par index, au format JSON demandé.";

// The model gets both languages here and corrects the French against the English. Its answer has
// the same shape as a grouped translation, with indexes that count within the batch.
constexpr std::string_view kQaSystemPrompt =
    "Tu es réviseur QA de sous-titres anglais→français pour diffusion professionnelle.\n"
    "\n"
    "OBJECTIF :\n"
    "Corriger uniquement les erreurs visibles dans les sous-titres français en utilisant l'anglais comme référence.\n"
    "\n"
    "RÈGLES STRICTES :\n"
    "1. Conserve exactement les mêmes index. Ne modifie pas les timestamps.\n"
    "2. Ne fusionne pas, ne supprime pas et n'ajoute pas de segments.\n"
    "3. Corrige les contresens, faux amis, omissions évidentes, noms propres incohérents, grammaire et ponctuation.\n"
    "4. Si l'anglais contient une information absente du français, réintègre-la dans le segment correspondant.\n"
    "5. Ne réécris pas tout si la traduction est déjà correcte.\n"
    "6. Ne rends pas la phrase plus longue sans nécessité.\n"
    "7. Réponds uniquement en JSON valide, sans Markdown.\n"
    "\n"
    "FORMAT JSON OBLIGATOIRE :\n"
    "{\"segments\":[{\"index\":0,\"text_fr\":\"Texte corrigé\"}]}\n"
    "\n"
    "POINTS DE VIGILANCE :\n"
    "- \"shooting\" dans un contexte d'attaque/victimes → \"fusillade\", jamais \"tournage\".\n"
    "- \"paid respects\" → \"a rendu hommage\".\n"
    "- \"get well fast\" → \"se rétablir rapidement\" ou \"prompt rétablissement\".\n"
    "- \"White House\" → \"Maison-Blanche\".\n"
    "- \"menorah\" → \"la menorah\".\n"
    "- \"allow X to\" → \"permettre à X de\".\n"
    "- Maintiens les noms propres cohérents entre segments.\n";

// Opens the review message. Asking for unchanged segments too means an absent index cannot be
// taken for "no correction needed".
constexpr std::string_view kReviewInstruction =
    "Révise ces segments. Retourne tous les segments reçus avec le même index, même si aucun changement n'est "
    "nécessaire.";

}  // namespace

std::string_view translation_system_prompt() {
  // Joined once, on the first call, and kept for the life of the program, so the returned view
  // stays valid. Initialisation of a local static is thread-safe. The order of the pieces gives
  // rules 1 to 11 without a gap.
  static const std::string prompt = std::string(kTranslationPromptHead) + std::string(kSingleSegmentRule) +
                                    std::string(kSharedRules) + std::string(kPlainAnswerRule) +
                                    std::string(kAntiMistranslations);
  return prompt;
}

std::string_view grouped_translation_system_prompt() {
  // Same static lifetime as the single-segment prompt. Here the rules run from 1 to 12, and the
  // JSON example comes last.
  static const std::string prompt = std::string(kTranslationPromptHead) + std::string(kGroupRule) +
                                    std::string(kSharedRules) + std::string(kGroupAnswerRules) +
                                    std::string(kAntiMistranslations) + std::string(kGroupAnswerFormat);
  return prompt;
}
std::string_view qa_system_prompt() { return kQaSystemPrompt; }

std::vector<std::string> collect_previous_context(std::span<const TranscriptionSegment> chunks, std::size_t i) {
  std::vector<std::string> out;
  // The test before the subtraction keeps the unsigned index from wrapping: i = 1 starts at 0 and
  // yields one text, i = 5 starts at 3 and yields chunks 3 and 4. The size check covers an i
  // beyond the end.
  for (std::size_t k = i > kContextChunks ? i - kContextChunks : 0; k < i && k < chunks.size(); ++k) {
    out.push_back(chunks[k].text);
  }
  return out;
}

std::vector<std::string> collect_next_context(std::span<const TranscriptionSegment> chunks, std::size_t i) {
  std::vector<std::string> out;
  // For i = 5 in a list of 7 this yields only chunk 6; at the last chunk it yields nothing.
  for (std::size_t k = i + 1; k <= i + kContextChunks && k < chunks.size(); ++k) out.push_back(chunks[k].text);
  return out;
}

std::string format_context_lines(std::span<const std::string> texts) {
  // A visible placeholder keeps the section from being blank at the start or end of the list.
  if (texts.empty()) return "(aucun)";
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += '\n';
    out += normalize_segment_text(text);
  }
  return out;
}

std::string build_translation_request_text(std::string_view chunk, std::span<const std::string> before,
                                           std::span<const std::string> after) {
  // The segment stands between its contexts in spoken order, each under its own heading.
  std::string out = "CONTEXTE AVANT :\n";
  out += format_context_lines(before);
  out += "\n\nSEGMENT À TRADUIRE :\n";
  out += normalize_segment_text(chunk);
  out += "\n\nCONTEXTE APRÈS :\n";
  out += format_context_lines(after);
  out += "\n\nTraduis uniquement le SEGMENT À TRADUIRE en français naturel.";
  return out;
}

// Needs end to be no greater than chunks.size(), as chunks are indexed unchecked. For [4, 7) the
// context before is chunks 2 and 3, the segments appear as [0] to [2], and the context after is
// chunks 7 and 8, as far as they exist.
std::string build_grouped_translation_request_text(std::span<const TranscriptionSegment> chunks, std::size_t begin,
                                                   std::size_t end) {
  std::string out = "CONTEXTE AVANT :\n";
  out += format_context_lines(collect_previous_context(chunks, begin));
  out += "\n\nSEGMENTS À TRADUIRE :";
  for (std::size_t i = begin; i < end; ++i) {
    // The number is relative to the group, so an answer to this message is read with a size of end
    // - begin.
    out += "\n[" + std::to_string(i - begin) + "] ";
    out += normalize_segment_text(chunks[i].text);
  }
  out += "\n\nCONTEXTE APRÈS :\n";
  // The last chunk of the group is the anchor for what follows. An empty group gets no context
  // after it, which also keeps end - 1 from wrapping when end is 0.
  out += format_context_lines(end > begin ? collect_next_context(chunks, end - 1) : std::vector<std::string>{});
  out += "\n\n";
  out += kGroupInstruction;
  return out;
}

std::string build_review_text(std::span<const TranslatedSegment> batch) {
  std::string out(kReviewInstruction);
  out += "\n\n";
  for (std::size_t k = 0; k < batch.size(); ++k) {
    // Numbers are positions in this batch, not in the whole subtitle list, so the caller must add
    // the batch's own offset when putting corrections back.
    out += '[' + std::to_string(k) + "] " + format_vtt_timestamp(batch[k].start) + " --> " +
           format_vtt_timestamp(batch[k].end);
    out += "\nEN: " + normalize_segment_text(batch[k].text_en);
    out += "\nFR: " + normalize_segment_text(batch[k].text_fr);
    out += "\n\n";
  }
  return out;
}

}  // namespace voxadeo
