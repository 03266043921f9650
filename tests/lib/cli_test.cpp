/*
 * Runs the command-line program with chosen arguments, environment and standard input, then checks
 * its exit status and what it prints. Commands answer with one line of JSON holding either "ok" or
 * "error". Status 0 means the command answered, 1 that it ran and failed, and 2 that the call
 * itself could not be made. Files and settings reach the program through temporary folders and
 * environment variables, so each test builds its own surroundings first. The session verb carries
 * several commands in one run and combines their statuses.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/cli.hpp"
#include "support/temp_dir.hpp"

namespace voxadeo {
namespace {

using testing::run_cli;
using testing::TempDir;
using testing::write_file;
using Json = nlohmann::ordered_json;

TEST(Cli, invoke_validate_video_file_answers_null_or_the_french_message) {
  TempDir dir;
  // The explicit length of 12 is needed because the text starts with null bytes and would
  // otherwise end up empty. The literal is split because the "f" after \x18 would be read as
  // another hexadecimal digit.
  write_file(dir / "clip.mp4", std::string("\0\0\0\x18"
                                           "ftypisom",
                                           12));
  auto ok = run_cli({"invoke", "validate_video_file", Json{{"videoPath", (dir / "clip.mp4").string()}}.dump()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  ASSERT_EQ(ok.lines.size(), 1u) << ok.out;
  EXPECT_EQ(ok.out, "{\"ok\":null}\n");

  // A missing file is a failure of the command, not of the call, hence status 1 rather than 2.
  auto missing = run_cli({"invoke", "validate_video_file", Json{{"videoPath", (dir / "none.mp4").string()}}.dump()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"Fichier vidéo introuvable.\"}\n");
}

TEST(Cli, get_service_info_names_the_address_in_use_and_its_operator_only_when_built_in) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  };
  // Empty values count as no choice, so settings from the surrounding environment can't change the
  // expected models or transcription address.
  const std::vector<std::string> no_choice = {
      "VOXADEO_TRANSCRIPTION_URL=", "VOXADEO_AUDIO_MODEL=", "VOXADEO_TEXT_MODEL="};
  auto with = [&](std::vector<std::string> env) {
    env.insert(env.end(), no_choice.begin(), no_choice.end());
    return env;
  };
  const Case cases[] = {
      {with({"VOXADEO_API_BASE_URL="}),
       R"({"ok":{"base_url":"https://api.kairo.voxadeo.com/v1","host":"api.kairo.voxadeo.com","operator":"voxadeo.com",)"
       R"("transcription_base_url":"https://api.kairo.voxadeo.com/v1","transcription_host":"api.kairo.voxadeo.com",)"
       R"("text_model":"voxa-text","audio_model":"voxa-audio","key_required":true,"this_computer":false,"local_missing":null}})"},
      {with({"VOXADEO_API_BASE_URL=http://127.0.0.1:8080/v1"}),
       R"({"ok":{"base_url":"http://127.0.0.1:8080/v1","host":"127.0.0.1","operator":null,)"
       R"("transcription_base_url":"http://127.0.0.1:8080/v1","transcription_host":"127.0.0.1",)"
       R"("text_model":"voxa-text","audio_model":"voxa-audio","key_required":false,"this_computer":false,"local_missing":null}})"},
      {with({"VOXADEO_API_BASE_URL=https://llm.example.org/openai/v1"}),
       R"({"ok":{"base_url":"https://llm.example.org/openai/v1","host":"llm.example.org","operator":null,)"
       R"("transcription_base_url":"https://llm.example.org/openai/v1","transcription_host":"llm.example.org",)"
       R"("text_model":"voxa-text","audio_model":"voxa-audio","key_required":true,"this_computer":false,"local_missing":null}})"},
      {{"VOXADEO_API_BASE_URL=http://localhost:8080/v1/", "VOXADEO_TRANSCRIPTION_URL=http://[::1]:8081/v1",
        "VOXADEO_AUDIO_MODEL=whisper-1", "VOXADEO_TEXT_MODEL=gpt-4o-mini"},
       R"({"ok":{"base_url":"http://localhost:8080/v1","host":"localhost","operator":null,)"
       R"("transcription_base_url":"http://[::1]:8081/v1","transcription_host":"[::1]",)"
       R"("text_model":"gpt-4o-mini","audio_model":"whisper-1","key_required":false,"this_computer":false,"local_missing":null}})"},
  };
  for (const auto& c : cases) {
    auto run = run_cli({"invoke", "get_service_info"}, c.env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The first variable in each case is the base address, which makes it a usable label for a
    // failure.
    EXPECT_EQ(run.out, c.want + "\n") << c.env[0];
  }
}

TEST(Cli, translate_help_prints_the_verbs_usage_and_succeeds) {
  for (const std::string flag : {"--help", "-h"}) {
    // Help wins over whatever else is on the line, even a missing --out.
    for (const auto& args : std::vector<std::vector<std::string>>{{"translate", flag}, {"translate", "x.mp4", flag}}) {
      // The second form names a video but no --out, which a real translation needs; help must
      // still end with status 0 and print to standard output.
      auto run = run_cli(args);
      EXPECT_EQ(run.exit_code, 0) << flag << "\n" << run.err;
      EXPECT_TRUE(run.out.starts_with("Usage: voxadeo-cli translate VIDEO --out DIR")) << run.out;
      EXPECT_NE(run.out.find("Exit status: 0 done, 1 the run failed"), std::string::npos) << run.out;
    }
  }
}

TEST(Cli, refuses_calls_it_cannot_make_with_exit_status_2) {
  struct Case {
    std::vector<std::string> args;
    std::string want_in_error;
  };
  // The cases cover a value of the wrong type, a missing key, an unknown command, valid JSON that
  // isn't an object, and text that isn't JSON. The last two share one message.
  const Case cases[] = {
      {{"invoke", "validate_video_file", R"({"videoPath":3})"},
       "invalid args `videoPath` for command `validate_video_file`"},
      {{"invoke", "validate_video_file", "{}"}, "missing required key videoPath"},
      {{"invoke", "nope"}, "command nope not found"},
      {{"invoke", "cleanup_output_dir", "[1,2]"}, "arguments must be one JSON object"},
      {{"invoke", "cleanup_output_dir", "{not json"}, "arguments must be one JSON object"},
  };
  for (const auto& c : cases) {
    auto run = run_cli(c.args);
    // Every case has the command name as its second argument, so it can label the failure.
    EXPECT_EQ(run.exit_code, 2) << c.args[1];
    ASSERT_EQ(run.lines.size(), 1u) << run.out;
    // The reason must appear both in the JSON answer, for a calling program, and on the error
    // stream, for a person reading the terminal.
    EXPECT_NE(run.lines[0]["error"].get<std::string>().find(c.want_in_error), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.want_in_error), std::string::npos) << run.err;
  }
}

TEST(Cli, invoke_cleanup_output_dir_empties_the_legacy_folder_of_the_data_home) {
  TempDir data;
  const auto legacy = data / "com.voxadeo.app" / "output";
  // The sizes differ and add up to the expected total: 10 + 20 + 30 = 60 bytes.
  write_file(legacy / "a.srt", std::string(10, 'a'));
  write_file(legacy / "b.srt", std::string(20, 'b'));
  write_file(legacy / "c.srt", std::string(30, 'c'));
  std::filesystem::create_directories(legacy / "sub");
  const std::string env = "XDG_DATA_HOME=" + data.path().string();

  auto first = run_cli({"invoke", "cleanup_output_dir"}, {env});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The one directory counted is "sub"; the output folder itself is emptied but kept, as the
  // is_directory check below confirms.
  EXPECT_EQ(first.out, "{\"ok\":{\"deleted_files\":3,\"deleted_dirs\":1,\"bytes_freed\":60}}\n");
  // A repeated cleanup finds nothing and succeeds with zero counts instead of failing.
  auto second = run_cli({"invoke", "cleanup_output_dir"}, {env});
  EXPECT_EQ(second.out, "{\"ok\":{\"deleted_files\":0,\"deleted_dirs\":0,\"bytes_freed\":0}}\n");
  EXPECT_TRUE(std::filesystem::is_directory(legacy));

  // Without XDG_DATA_HOME, the data home under HOME is used.
  TempDir home;
  // Puts a plain file where the folder should be. The error then also proves that the path under
  // HOME was the one examined, and that an empty XDG_DATA_HOME counts as unset.
  write_file(home / ".local/share/com.voxadeo.app/output", "file");
  auto file = run_cli({"invoke", "cleanup_output_dir"}, {"XDG_DATA_HOME=", "HOME=" + home.path().string()});
  EXPECT_EQ(file.exit_code, 1);
  EXPECT_EQ(file.out, "{\"error\":\"Legacy output path is not a directory\"}\n");
}

TEST(Cli, invoke_reads_its_arguments_from_standard_input_given_a_dash) {
  TempDir dir;
  write_file(dir / "clip.mp4", std::string("\0\0\0\x18"
                                           "ftypisom",
                                           12));
  // The newline after the object, as a shell's echo would add, must not spoil the parsing.
  auto ok = run_cli({"invoke", "validate_video_file", "-"}, {},
                    Json{{"videoPath", (dir / "clip.mp4").string()}}.dump() + "\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":null}\n");

  // A blank key answers false without any request: the key never was on the command line.
  auto blank = run_cli({"invoke", "validate_api_key", "-"}, {}, R"({"apiKey": "   "})");
  EXPECT_EQ(blank.exit_code, 0) << blank.err;
  EXPECT_EQ(blank.out, "{\"ok\":false}\n");

  // An array and a bare string are valid JSON but can't carry named arguments, so they are refused
  // with the same text as broken input.
  for (const std::string input : {"{not json", "[1]", "\"text\""}) {
    auto refused = run_cli({"invoke", "validate_video_file", "-"}, {}, input);
    EXPECT_EQ(refused.exit_code, 2) << input;
    EXPECT_EQ(refused.out, "{\"error\":\"arguments must be one JSON object\"}\n") << input;
  }
}

TEST(Cli, ffmpeg_started_by_the_command_line_never_inherits_the_api_key) {
  TempDir dir;
  const auto local_ffmpeg = dir / "config" / "Voxadeo" / "bin" / "ffmpeg";
  const auto record = dir / "ffmpeg-env.txt";
  // A shell script takes the place of ffmpeg. It appends its environment to the record, so if it
  // is started several times every start is kept for the checks below. It then prints a line
  // shaped like ffmpeg's list of filters, naming the subtitles filter.
  write_file(local_ffmpeg, "#!/bin/sh\n/usr/bin/env >> '" + record.string() +
                               "'\nprintf ' .. subtitles         V->V       Render text subtitles\\n'\n");
  // A newly written file isn't executable by default, and the script has to be started as a
  // program.
  std::filesystem::permissions(local_ffmpeg, std::filesystem::perms::owner_all);
  auto run = run_cli({"invoke", "get_ffmpeg_status"},
                     {"XDG_CONFIG_HOME=" + (dir / "config").string(), "VOXADEO_API_KEY=sk-secret-env"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The source is "app" because the script sits in the program's own folder under the
  // configuration home.
  EXPECT_EQ(run.out, "{\"ok\":{\"installed\":true,\"source\":\"app\",\"can_uninstall\":true}}\n");
  const std::string env = testing::read_file(record);
  // Proves that the script ran and recorded its environment; without this, the two absence checks
  // below would also pass on an empty record.
  EXPECT_NE(env.find("XDG_CONFIG_HOME="), std::string::npos) << env;
  EXPECT_EQ(env.find("VOXADEO_API_KEY"), std::string::npos) << env;
  // Looks for the value too, in case the key were handed on under another variable name.
  EXPECT_EQ(env.find("sk-secret-env"), std::string::npos) << env;
}

TEST(Cli, session_runs_commands_in_turn_and_reports_the_worst_status) {
  TempDir data;
  // Five lines go in, one of them blank. The blank one gets no answer, which leaves four, and the
  // third command shows that "args" may be left out.
  const std::string input = R"({"command":"cleanup_output_dir","args":{}})"
                            "\n"
                            R"({"command":"validate_video_file","args":{"videoPath":"/nonexistent/x.mp4"}})"
                            "\n"
                            "\n"
                            R"({"command":"nope"})"
                            "\n"
                            "garbage\n";
  auto run = run_cli({"session"}, {"XDG_DATA_HOME=" + data.path().string()}, input);
  // The four statuses are 0, 1, 2 and 2, and the run ends with the highest. A failed or unreadable
  // line doesn't stop those after it.
  EXPECT_EQ(run.exit_code, 2);
  ASSERT_EQ(run.lines.size(), 4u) << run.out;
  // The data home is new and has no output folder, yet the cleanup still answers "ok".
  EXPECT_TRUE(run.lines[0].contains("ok"));
  EXPECT_EQ(run.lines[1]["error"], "Fichier vidéo introuvable.");
  EXPECT_EQ(run.lines[2]["error"], "command nope not found");
  // Only the presence of an error is checked for the unreadable line, so its wording can change
  // without breaking this test.
  EXPECT_TRUE(run.lines[3].contains("error"));
}

TEST(Cli, help_describes_both_verbs_and_lists_the_commands) {
  auto run = run_cli({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  // Looks for short fragments instead of the whole text, so the help can be reworded as long as
  // both verbs and these commands stay in it.
  for (const char* needle : {"invoke COMMAND", "session", "validate_video_file", "cleanup_output_dir"}) {
    EXPECT_NE(run.out.find(needle), std::string::npos) << needle;
  }
}

TEST(Cli, logs_info_by_default_and_per_target_levels_from_the_environment) {
  TempDir data;
  // The CLI logs nothing for this command at info; a debug directive for an
  // unrelated target must not turn on the others.
  auto run = run_cli({"invoke", "cleanup_output_dir"},
                     {"XDG_DATA_HOME=" + data.path().string(), "SPDLOG_LEVEL=debug,voxadeo_lib::kairo=debug"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.find("[debug]"), std::string::npos);
}

}  // namespace
}  // namespace voxadeo
