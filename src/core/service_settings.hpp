#pragma once
// Which servers and models the core uses: the chat server (translation and
// review) and the transcription server, each an OpenAI-compatible base
// address, their model names and the upload limit. Kept in service.json in
// the configuration folder; the environment overrides the file and the
// command line's flags override both. The defaults are the built-in service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

namespace voxadeo {

struct ServiceSettings {
  std::string base_url;                          // chat server
  std::string text_model;                        // chat model
  std::optional<std::string> transcription_url;  // unset: the chat server
  std::string audio_model;                       // transcription model
  std::optional<double> max_upload_mb;           // unset: the built-in 25 MB
  // Translation requests in groups; unset: the default of the chosen
  // servers (grouped_requests_by_default).
  std::optional<bool> grouped_requests;

  [[nodiscard]] static ServiceSettings built_in();

  [[nodiscard]] const std::string& transcription_base_url() const {
    return transcription_url ? *transcription_url : base_url;
  }
  [[nodiscard]] std::uint64_t max_upload_bytes() const;
  // {"baseUrl","textModel","transcriptionUrl","audioModel","maxUploadMb"},
  // then "groupedRequests" when the user chose.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  bool operator==(const ServiceSettings&) const = default;
};

// Values that replace the file's, field by field (environment or flags).
struct ServiceOverrides {
  std::optional<std::string> base_url, transcription_url, audio_model, text_model;
  std::optional<double> max_upload_mb;
  std::optional<bool> grouped_requests;
};

// The checks, each failing with a French sentence naming the field.
// Addresses: absolute http(s) URLs without user name, query or fragment;
// trailing slashes are removed. Model names: trimmed, 1 to 200 characters.
// ServerUrl: either server, as the connection test names it.
enum class ServiceField { ChatUrl, TranscriptionUrl, ServerUrl, AudioModel, TextModel, MaxUpload };
[[nodiscard]] Result<std::string> checked_service_url(std::string_view url, ServiceField field);
[[nodiscard]] Result<std::string> checked_model_name(std::string_view name, ServiceField field);
[[nodiscard]] Result<double> checked_upload_mb(double megabytes);

// The settings object as sent by the window; every field checked. An empty
// transcription address means the chat server's.
[[nodiscard]] Result<ServiceSettings> service_settings_from_json(const nlohmann::ordered_json& object);

// The environment's overrides. A value that fails its check is left out,
// with a warning naming the variable.
[[nodiscard]] ServiceOverrides service_overrides_from_environment();

[[nodiscard]] ServiceSettings apply_overrides(ServiceSettings settings, const ServiceOverrides& overrides);

// Whether translation requests are grouped when the user has not said: on
// for the engines on this computer, whose processor reads every prompt, off
// for every other server, whose requests then stay one per chunk.
[[nodiscard]] bool grouped_requests_by_default(const ServiceSettings& settings);
[[nodiscard]] bool grouped_requests_enabled(const ServiceSettings& settings);
// Whether the chat server holds an answer to a JSON schema when asked
// (llama.cpp's server does): the engines on this computer.
[[nodiscard]] bool chat_server_holds_json_schema(const ServiceSettings& settings);

// $XDG_CONFIG_HOME/com.voxadeo.app/service.json
[[nodiscard]] Result<std::filesystem::path> service_settings_path();

// The file's settings; the built-in ones when there is no file, and also
// when it cannot be read or fails a check (logged, the file is left as is).
[[nodiscard]] ServiceSettings load_service_settings(const std::filesystem::path& path);
// Written atomically.
[[nodiscard]] Status save_service_settings(const std::filesystem::path& path, const ServiceSettings& settings);

// What the core uses: the file, then the environment, then `flags`.
[[nodiscard]] ServiceSettings effective_service_settings(const ServiceOverrides& flags = {});
// What the file holds, defaults filled in (no overrides).
[[nodiscard]] ServiceSettings saved_service_settings();

}  // namespace voxadeo
