// voxadeo-cli models as a person runs it: a download with its bar on a
// terminal, the choice, the user's own file and the JSON list.

#include <gtest/gtest.h>

#include <filesystem>

#include "model_fixtures.hpp"
#include "support/cli.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(CliModels, downloads_chooses_adds_and_lists_models) {
  TempDir home;
  // Both folders are moved under the temporary home, so the commands neither read nor change the
  // models of the person running the tests.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string()};
  const std::string speech = generated_model(1024 * 1024, "lmgg");
  ModelServer server;
  server.serve("/parole.bin", speech);
  // Must be in place before the first command, since essai-parole is known from this file alone.
  // The inner braces around the entry make a list of one.
  write_file(home / "config" / "com.voxadeo.app" / "models.json",
             Json{{"models",
                   {entry_json(test_entry("essai-parole", models::ModelKind::speech, "essai-parole.bin",
                                          server.url("/parole.bin"), speech))}}}
                 .dump());

  // On a terminal the bar goes to the error stream, which leaves standard output with the final
  // line and nothing else.
  const auto download = run_cli_on_terminal({"models", "download", "essai-parole"}, env);
  ASSERT_EQ(download.exit_code, 0) << download.err;
  EXPECT_NE(download.err.find("100%"), std::string::npos) << download.err;
  EXPECT_EQ(download.out, "Installé : Modèle d'essai essai-parole.bin\n");
  EXPECT_EQ(read_file(home / "data" / "com.voxadeo.app" / "models" / "essai-parole.bin"), speech);

  // The four leading bytes are what make this file pass as a translation model; the rest is
  // generated filler.
  write_file(home / "traduction.gguf", generated_model(4096, "GGUF"));
  write_file(home / "notes.txt", "pas un modèle");
  const auto refused = run_cli({"models", "add", (home / "notes.txt").string()}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Ce fichier n'est ni un modèle whisper.cpp (ggml) ni un modèle GGUF"))
      << refused.err;
  const auto added = run_cli({"models", "add", (home / "traduction.gguf").string()}, env);
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Drops the newline after the id. Were the output empty, 0 - 1 would wrap to the largest size,
  // substr would return an empty string and the prefix check below would fail.
  const std::string id = added.out.substr(0, added.out.size() - 1);
  EXPECT_TRUE(id.starts_with("fichier-")) << added.out;

  const auto use = run_cli({"models", "use", "essai-parole", id}, env);
  ASSERT_EQ(use.exit_code, 0) << use.err;

  const auto listed = run_cli({"models", "list", "--json"}, env);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  ASSERT_EQ(listed.lines.size(), 1u) << listed.out;
  const auto invoked = run_cli({"invoke", "list_models"}, env);
  ASSERT_EQ(invoked.lines.size(), 1u);
  // The invoke form wraps its answer in "ok"; inside it, both routes must give the same JSON.
  EXPECT_EQ(listed.lines[0], invoked.lines[0]["ok"]);
  EXPECT_EQ(listed.lines[0]["chosen"], (Json{{"speech", "essai-parole"}, {"translation", id}}));

  const auto table = run_cli({"models", "list"}, env);
  // The star marks the model chosen above. whisper-small is not in the models.json written here,
  // so its row shows that built-in models are listed beside the added ones.
  EXPECT_NE(table.out.find("* essai-parole"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("whisper-small"), std::string::npos) << table.out;

  // Leaving out the model id exits with 2, apart from the 1 given for a file that was read and
  // refused.
  EXPECT_EQ(run_cli({"models", "download"}, env).exit_code, 2);
}

}  // namespace
}  // namespace voxadeo::testing
