// The catalogue's extension file, the user's own files and the choice of
// the two models in use, through the same calls the commands make.

#include "models/library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/platform_dirs.hpp"
#include "model_fixtures.hpp"
#include "models/catalogue.hpp"
#include "models/model_files.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(ModelCatalogue, wrong_shaped_entries_of_models_json_are_skipped) {
  // The valid entry from which the bad ones are made; its content is the single byte "x", which
  // gives it a size of 1 and a real digest.
  const models::CatalogueEntry good = test_entry("bon", models::ModelKind::translation, "bon.gguf",
                                                 "https://example.org/bon.gguf", "x");
  // Works on a copy with one field replaced, so a refused entry has one thing wrong with it.
  const auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json e = entry_json(good);
    e[key] = std::move(value);
    return e;
  };
  // Taking a field away is a case of its own, since with() can only set one.
  nlohmann::json no_licence = entry_json(good);
  no_licence.erase("licence");
  struct Case {
    std::string name;
    nlohmann::json entry;
  };
  // The file names matter because a catalogue file is written into the models folder:
  // "../evil.bin" would land outside it, "chosen.json" would overwrite the saved choice, and
  // "x.part" would look like an unfinished download.
  const std::vector<Case> bad = {
      {"not an object", 42},
      {"kind", with("kind", "video")},
      {"id with a slash", with("id", "a/b")},
      {"file leaving the folder", with("file", "../evil.bin")},
      {"file in a sub-folder", with("file", "sub/evil.bin")},
      {"file over the choice", with("file", "chosen.json")},
      {"file named like a download in progress", with("file", "x.part")},
      {"size as text", with("size", "12")},
      {"negative size", with("size", -4)},
      {"short digest", with("sha256", "abc")},
      {"ftp address", with("url", "ftp://example.org/x")},
      {"licence missing", no_licence},
      {"memory as a fraction", with("memoryMb", 1.5)},
  };
  for (const auto& c : bad) {
    // The bad entry comes first, so finding "bon" shows that parsing went on past it. Most bad
    // entries carry the id "bon" as well, which is why the count is checked before the id.
    const nlohmann::json document{{"models", {c.entry, entry_json(good)}}};
    const auto entries = models::parse_extension(document.dump(), "models.json");
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].id, "bon") << c.name;
  }
  // A document that is not JSON, or whose "models" is an object and not a list, gives an empty
  // result, not an exception.
  EXPECT_TRUE(models::parse_extension("{not json", "models.json").empty());
  EXPECT_TRUE(models::parse_extension(R"({"models": {}})", "models.json").empty());
  nlohmann::json upper = entry_json(good);
  // Replaces the six characters at offsets 10 to 15, so the digest keeps its length of 64. It must
  // come back in lower case, the form sha256_hex writes.
  upper["sha256"] = good.sha256.substr(0, 10) + "ABCDEF" + good.sha256.substr(16);
  EXPECT_EQ(models::parse_extension(nlohmann::json{{"models", {upper}}}.dump(), "m").at(0).sha256.substr(10, 6),
            "abcdef");
}

TEST(ModelCatalogue, built_in_entries_are_pinned_and_https) {
  for (const auto& e : models::builtin_catalogue()) {
    EXPECT_TRUE(e.url.starts_with("https://huggingface.co/")) << e.id;
    // "main" is a branch that can move. A file fetched through it could change under a digest that
    // stays fixed, and would then be refused.
    EXPECT_EQ(e.url.find("/resolve/main/"), std::string::npos) << e.id << " is not pinned to a revision";
    // 32 bytes of SHA-256 written as two hexadecimal digits each.
    EXPECT_EQ(e.sha256.size(), 64u) << e.id;
    EXPECT_TRUE(models::is_catalogue_file_name(e.file)) << e.id;
    EXPECT_TRUE(e.url.ends_with("/" + e.file)) << e.id;
  }
}

// A data and configuration folder of the test's own, a models.json naming
// models on the test's server.
class ModelLibrary : public ::testing::Test {
 protected:
  // The member order carries this constructor: home_ must exist before the two environment values
  // are built from it, and both must be set before the body asks for extension_file() and
  // models_dir(), so that these point into the temporary home.
  ModelLibrary()
      : config_env_("XDG_CONFIG_HOME", (home_ / "config").c_str()),
        data_env_("XDG_DATA_HOME", (home_ / "data").c_str()),
        speech_(generated_model(2 * 1024 * 1024, "lmgg")),
        translation_(generated_model(1024 * 1024, "GGUF", 2)) {
    server_.serve("/speech.bin", speech_);
    server_.serve("/translation.gguf", translation_);
    const auto speech_entry = test_entry("essai-parole", models::ModelKind::speech, "essai-parole.bin",
                                         server_.url("/speech.bin"), speech_);
    const auto translation_entry = test_entry("essai-traduction", models::ModelKind::translation,
                                              "essai-traduction.gguf", server_.url("/translation.gguf"), translation_);
    write_file(*models::extension_file(),
               nlohmann::json{{"models", {entry_json(speech_entry), entry_json(translation_entry)}}}.dump());
    // Kept so that tests can compare with the place where downloads are installed.
    dir_ = *models::models_dir();
  }

  // Asks for a fresh list at each call, so the state returned is the current one. An id that is
  // not listed gives a JSON null, which is how a test sees that a user's file has been forgotten.
  Json listed(const std::string& id) {
    auto list = models::list_models();
    EXPECT_TRUE(list);
    for (const auto& m : (*list)["models"])
      if (m["id"] == id) return m;
    return nullptr;
  }

  TempDir home_;
  ScopedEnv config_env_;
  ScopedEnv data_env_;
  ModelServer server_;
  std::string speech_;
  std::string translation_;
  fs::path dir_;
  RecordingSink events_;
};

TEST_F(ModelLibrary, downloaded_models_once_chosen_are_the_ones_the_engines_get) {
  auto missing = models::chosen_local_models();
  ASSERT_FALSE(missing);
  // Both missing choices are reported in one error, joined by a space, so the user does not meet
  // them one at a time.
  EXPECT_EQ(missing.error().message,
            "Aucun modèle de reconnaissance vocale n'est choisi. Aucun modèle de traduction n'est choisi.");
  EXPECT_EQ(listed("essai-parole")["state"], "absent");

  auto speech = models::download_model("essai-parole", events_, {});
  ASSERT_TRUE(speech) << speech.error().message;
  EXPECT_EQ((*speech)["state"], "installed");
  // Looks for the progress event in which received has reached total. wait_for also looks through
  // the events already kept, so it does not matter whether that one came before this call.
  EXPECT_TRUE(events_.wait_for([](const std::string& name, const Json& p) {
    return name == "model-download-progress" && p["id"] == "essai-parole" && p["received"] == p["total"];
  }));

  // A model has to be downloaded before it can be chosen. The same id is accepted below, once its
  // download has ended.
  auto refused = models::choose_models(std::nullopt, "essai-traduction");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Le modèle de traduction « Modèle d'essai essai-traduction.gguf » n'est pas encore téléchargé.");
  ASSERT_TRUE(models::download_model("essai-traduction", events_, {}));
  // The file is installed by now, so what is refused is a translation model given for speech.
  auto wrong_kind = models::choose_models("essai-traduction", std::nullopt);
  ASSERT_FALSE(wrong_kind);
  ASSERT_TRUE(models::choose_models("essai-parole", "essai-traduction"));

  auto chosen = models::chosen_local_models();
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->speech, dir_ / "essai-parole.bin");
  EXPECT_EQ(chosen->translation, dir_ / "essai-traduction.gguf");
  EXPECT_EQ(listed("essai-parole")["inUse"], true);

  // Removing a downloaded model deletes its file and also forgets the choice. The message below
  // therefore says that no speech model is chosen, not that one is missing, and it no longer
  // mentions translation, whose choice stands.
  ASSERT_TRUE(models::remove_model("essai-parole"));
  EXPECT_FALSE(fs::exists(dir_ / "essai-parole.bin"));
  EXPECT_EQ(listed("essai-parole")["state"], "absent");
  auto after = models::chosen_local_models();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Aucun modèle de reconnaissance vocale n'est choisi.");
}

TEST_F(ModelLibrary, a_downloaded_model_damaged_later_is_no_longer_present) {
  ASSERT_TRUE(models::download_model("essai-parole", events_, {}));
  ASSERT_TRUE(models::choose_models("essai-parole", std::nullopt));
  // Two bytes take the place of the 2 MiB that were verified. The name still exists, so being
  // present has to mean more than having a file there.
  write_file(dir_ / "essai-parole.bin", "{}");
  EXPECT_EQ(listed("essai-parole")["state"], "absent");
  auto chosen = models::chosen_local_models();
  ASSERT_FALSE(chosen);
  // The choice survives the damage, unlike after a removal, so the error names the model. The
  // search is for a part of the text because no translation model is chosen either and the message
  // may say so too.
  EXPECT_NE(chosen.error().message.find("« Modèle d'essai essai-parole.bin » n'est pas téléchargé."),
            std::string::npos);
}

TEST_F(ModelLibrary, a_cancelled_download_is_listed_as_partial_and_a_second_one_is_refused) {
  // Stops the server after 1 MiB of 2, which keeps the first download running while the other
  // calls are tried against it.
  server_.pause_at(speech_.size() / 2);
  Result<Json> first;
  std::thread running([&] { first = models::download_model("essai-parole", events_, {}); });
  server_.wait_until_paused();
  EXPECT_EQ(listed("essai-parole")["state"], "downloading");
  auto second = models::download_model("essai-parole", events_, {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "« Modèle d'essai essai-parole.bin » est déjà en cours de téléchargement");
  // Removing is refused while the file is still being written.
  auto removing = models::remove_model("essai-parole");
  EXPECT_FALSE(removing);

  // True because there was a download to stop. The same call further down gives false, since by
  // then nothing is running.
  EXPECT_TRUE(models::cancel_model_download("essai-parole"));
  running.join();  // the cancel waited for it: this returns at once
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "Téléchargement annulé");
  const Json partial = listed("essai-parole");
  EXPECT_EQ(partial["state"], "partial");
  // The bytes received before the cancel are kept and reported, for the next download to go on
  // from.
  EXPECT_GT(partial["partialBytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(models::cancel_model_download("essai-parole"));

  // Needed before trying again, as the server is still paused at half the file.
  server_.resume();
  ASSERT_TRUE(models::download_model("essai-parole", events_, {}));
  // Comparing the whole content would show a piece lost or repeated where the two downloads meet.
  EXPECT_EQ(read_file(dir_ / "essai-parole.bin"), speech_);
}

TEST_F(ModelLibrary, the_users_own_files_are_checked_used_in_place_and_never_deleted) {
  // The space and the accent in the folder name are there to go through the path handling too.
  const fs::path mine = home_ / "mes modèles";
  fs::create_directories(mine);
  write_file(mine / "parole.bin", generated_model(4096, "lmgg"));
  write_file(mine / "traduction.gguf", generated_model(4096, "GGUF"));
  write_file(mine / "notes.txt", "not a model at all");
  // Has a four-byte start like the others, but not one of the two that are accepted.
  write_file(mine / "old-ggjt.bin", generated_model(4096, "tjgg"));

  struct Refusal {
    fs::path file;
    std::optional<models::ModelKind> kind;
    std::string_view message_start;
  };
  // The wording follows what the caller asked for: a named kind is refused as not being that kind,
  // and no kind at all as being neither. The valid GGUF file offered as speech shows that the kind
  // asked for is checked against the content, not simply believed.
  const Refusal refusals[] = {
      {mine / "notes.txt", models::ModelKind::speech, "Ce fichier n'est pas un modèle de reconnaissance vocale"},
      {mine / "notes.txt", models::ModelKind::translation, "Ce fichier n'est pas un modèle de traduction au format GGUF"},
      {mine / "notes.txt", std::nullopt, "Ce fichier n'est ni un modèle whisper.cpp (ggml) ni un modèle GGUF"},
      {mine / "old-ggjt.bin", std::nullopt, "Ce fichier n'est ni"},
      {mine / "traduction.gguf", models::ModelKind::speech, "Ce fichier n'est pas un modèle de reconnaissance vocale"},
      {mine / "absent.bin", std::nullopt, "Fichier introuvable"},
  };
  for (const auto& r : refusals) {
    auto added = models::add_model_file(r.file, r.kind);
    ASSERT_FALSE(added) << r.file;
    EXPECT_TRUE(added.error().message.starts_with(r.message_start)) << added.error().message;
  }

  // With no kind given, it is worked out from the file, and the answer says which one it was.
  auto speech = models::add_model_file(mine / "parole.bin", std::nullopt);
  ASSERT_TRUE(speech) << speech.error().message;
  EXPECT_EQ((*speech)["kind"], "speech");
  auto translation = models::add_model_file(mine / "traduction.gguf", models::ModelKind::translation);
  ASSERT_TRUE(translation) << translation.error().message;
  const std::string speech_id = (*speech)["id"];
  const std::string translation_id = (*translation)["id"];
  // The same file again keeps its id and is listed once.
  EXPECT_EQ((*models::add_model_file(mine / "parole.bin", std::nullopt))["id"], speech_id);

  ASSERT_TRUE(models::choose_models(speech_id, translation_id));
  auto chosen = models::chosen_local_models();
  ASSERT_TRUE(chosen) << chosen.error().message;
  // The paths are those of the user's own folder: the files were not copied into dir_.
  EXPECT_EQ(chosen->speech, mine / "parole.bin");
  EXPECT_EQ(chosen->translation, mine / "traduction.gguf");

  // For a user's file, removing means forgetting. The file stays on disk and the entry leaves the
  // list, whereas a removed catalogue model remains listed as absent.
  ASSERT_TRUE(models::remove_model(speech_id));
  EXPECT_TRUE(fs::exists(mine / "parole.bin"));
  EXPECT_TRUE(listed(speech_id).is_null());

  // Deleted behind the program's back, the file keeps its entry, now "missing", and stays chosen.
  // The error can therefore name the path that is gone.
  fs::remove(mine / "traduction.gguf");
  EXPECT_EQ(listed(translation_id)["state"], "missing");
  auto gone = models::chosen_local_models();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message.find("Le modèle de traduction " + (mine / "traduction.gguf").string() +
                                      " est introuvable."),
            std::string::npos)
      << gone.error().message;
}

}  // namespace
}  // namespace voxadeo::testing
