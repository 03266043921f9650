/*
 * Reads, checks, merges and saves the settings that say which servers and models a run uses. Text
 * from the settings file and from the environment goes through the same checked_ functions, which
 * trim it and answer either a clean value or a French refusal. The layers are then merged field by
 * field: saved file or built-in values first, environment next, flags last. A bad file falls back
 * whole to the built-in settings, whereas a bad environment variable loses only itself, and both
 * leave a warning in the log.
 */
#include "core/service_settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/logging.hpp"
#include "base/platform_dirs.hpp"
#include "base/unicode.hpp"
#include "config/service_config.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxModelChars = 200;
// Far above any real service's limit; keeps the byte count in range.
constexpr double kMaxUploadMb = 1e6;

std::string_view field_words(ServiceField field) {
  switch (field) {
    case ServiceField::ChatUrl: return "L'adresse du serveur de chat";
    case ServiceField::TranscriptionUrl: return "L'adresse du serveur de transcription";
    case ServiceField::ServerUrl: return "L'adresse du serveur";
    case ServiceField::AudioModel: return "Le nom du modèle de transcription";
    case ServiceField::TextModel: return "Le nom du modèle de chat";
    case ServiceField::MaxUpload: return "La taille maximale d'envoi";
  }
  // Reached only by a value that none of the cases names.
  return "La valeur";
}

std::string refusal(ServiceField field, std::string_view what, std::string_view value = {}) {
  std::string text(field_words(field));
  text += ' ';
  text += what;
  if (!value.empty()) {
    text += " : ";
    text += text::to_utf8_lossy(value);
  }
  return text;
}

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // A variable set to nothing counts as unset, so it neither overrides the file nor causes a
  // warning.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Turns a refused value into an unset override after logging why, so the setting from the layer
// below stays in force and the other variables still apply.
template <class T>
std::optional<T> checked_env(std::string_view name, const Result<T>& checked) {
  if (checked) return *checked;
  logging::core()->warn("{} is ignored: {}", name, checked.error().message);
  return std::nullopt;
}

// A JSON field that must be a string, or null or absent.
Result<std::optional<std::string>> nullable_string_field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(std::string("Réglages du service invalides : le champ « ") + name + " » doit être un texte.");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// A JSON field that must be a string.
Result<std::string> string_field(const Json& object, const char* name) {
  auto field = nullable_string_field(object, name);
  if (!field) return std::unexpected(field.error());
  std::optional<std::string>& value = *field;
  if (!value) return fail(std::string("Réglages du service incomplets : le champ « ") + name + " » manque.");
  return std::move(*value);
}

}  // namespace

ServiceSettings ServiceSettings::built_in() {
  return ServiceSettings{
      .base_url = std::string(config::kServiceBaseUrl),
      .text_model = std::string(config::kTextModel),
      .transcription_url = std::nullopt,
      .audio_model = std::string(config::kAudioModel),
      .max_upload_mb = std::nullopt,
  };
}

std::uint64_t ServiceSettings::max_upload_bytes() const {
  if (!max_upload_mb) return config::kMaxUploadBytes;
  // A megabyte is 1,000,000 bytes here, so 25 gives 25,000,000. The cast drops fractions:
  // 0.0000004 MB would become 0 bytes, and the floor of 1 keeps the limit above zero. The cast
  // cannot overflow for checked values, as kMaxUploadMb gives at most 1e12.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(*max_upload_mb * 1e6));
}

// Uses the keys that service_settings_from_json() reads, so what is saved can be loaded again. The
// optional address and limit are written as null when unset, which the reader takes as absent.
Json ServiceSettings::to_json() const {
  Json out = Json::object();
  out["mode"] = runs_on_this_computer() ? "thisComputer" : "servers";
  out["baseUrl"] = base_url;
  out["textModel"] = text_model;
  out["transcriptionUrl"] = transcription_url ? Json(*transcription_url) : Json(nullptr);
  out["audioModel"] = audio_model;
  out["maxUploadMb"] = max_upload_mb ? Json(*max_upload_mb) : Json(nullptr);
  // Left out when no choice was made, so the loaded settings keep following
  // grouped_requests_by_default() and change with the mode.
  if (grouped_requests) out["groupedRequests"] = *grouped_requests;
  return out;
}

// The checks run from general to specific and the first failure decides the message. Emptiness and
// UTF-8 come before parsing, and their refusals do not repeat the value.
Result<std::string> checked_service_url(std::string_view url, ServiceField field) {
  const std::string_view trimmed = text::trim_white_space(url);
  if (trimmed.empty()) return fail(refusal(field, "est vide."));
  if (!text::is_valid_utf8(trimmed)) return fail(refusal(field, "n'est pas un texte valide."));
  // A refused address is named without its user name and password.
  const std::string shown = kairo::url_without_user_info(trimmed);
  const auto parts = kairo::parse_service_url(trimmed);
  if (!parts) return fail(refusal(field, "n'est pas une URL absolue (http://… ou https://…)", shown));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(refusal(field, "doit commencer par http:// ou https://", shown));
  }
  if (parts->has_user_info) {
    return fail(refusal(field, "ne doit pas contenir d'identifiants (la clé se saisit dans le champ Clé API)", shown));
  }
  if (parts->has_query || parts->has_fragment) {
    return fail(refusal(field, "ne doit contenir ni paramètres (?…) ni fragment (#…)", shown));
  }
  // Trailing slashes are dropped so that equal addresses compare equal as text: a path ending in
  // "/v1//" is kept as "/v1".
  std::string out(trimmed);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Result<std::string> checked_model_name(std::string_view name, ServiceField field) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return fail(refusal(field, "est vide."));
  if (!text::is_valid_utf8(trimmed)) return fail(refusal(field, "n'est pas un texte valide."));
  // The limit counts code points, not bytes: 200 letters "é" pass although they take 400 bytes.
  // The UTF-8 check above has to come first for the count to mean anything.
  if (text::count_code_points(trimmed) > kMaxModelChars) {
    return fail(refusal(field, "dépasse " + std::to_string(kMaxModelChars) + " caractères."));
  }
  return std::string(trimmed);
}

Result<double> checked_upload_mb(double megabytes) {
  // Zero, negative numbers, infinities and NaN are refused; exactly 1,000,000 is still accepted.
  // service_overrides_from_environment() relies on the NaN refusal.
  if (!std::isfinite(megabytes) || !(megabytes > 0.0) || megabytes > kMaxUploadMb) {
    return fail(refusal(ServiceField::MaxUpload, "doit être un nombre de mégaoctets positif (par exemple 25)."));
  }
  return megabytes;
}

// Stops at the first bad field, so the caller gets either complete settings or one error. The chat
// address and both model names are required even when the mode is "thisComputer"; the other fields
// may be absent or null. Keys not looked up here are ignored.
Result<ServiceSettings> service_settings_from_json(const Json& object) {
  if (!object.is_object()) return fail("Réglages du service invalides : un objet est attendu.");
  ServiceSettings out;

  // Absent in files written before there was a choice.
  auto mode = nullable_string_field(object, "mode");
  if (!mode) return std::unexpected(mode.error());
  // An absent or null mode and "servers" all keep the mode a new ServiceSettings starts with; any
  // text but the two known words is an error.
  if (const std::optional<std::string>& given = *mode; given && *given != "servers") {
    if (*given != "thisComputer") {
      return fail("Réglages du service invalides : le champ « mode » vaut « servers » ou « thisComputer ».");
    }
    out.mode = ServiceMode::this_computer;
  }

  auto base = string_field(object, "baseUrl");
  if (!base) return std::unexpected(base.error());
  auto base_url = checked_service_url(*base, ServiceField::ChatUrl);
  if (!base_url) return std::unexpected(base_url.error());
  out.base_url = std::move(*base_url);

  auto text_model = string_field(object, "textModel");
  if (!text_model) return std::unexpected(text_model.error());
  auto text_name = checked_model_name(*text_model, ServiceField::TextModel);
  if (!text_name) return std::unexpected(text_name.error());
  out.text_model = std::move(*text_name);

  auto transcription = nullable_string_field(object, "transcriptionUrl");
  if (!transcription) return std::unexpected(transcription.error());
  // An address of nothing but white space is treated as unset and not as an error, unlike an empty
  // chat address.
  if (const std::optional<std::string>& given = *transcription; given && !text::trim_white_space(*given).empty()) {
    auto url = checked_service_url(*given, ServiceField::TranscriptionUrl);
    if (!url) return std::unexpected(url.error());
    out.transcription_url = std::move(*url);
  }

  auto audio_model = string_field(object, "audioModel");
  if (!audio_model) return std::unexpected(audio_model.error());
  auto audio_name = checked_model_name(*audio_model, ServiceField::AudioModel);
  if (!audio_name) return std::unexpected(audio_name.error());
  out.audio_model = std::move(*audio_name);

  if (auto it = object.find("maxUploadMb"); it != object.end() && !it->is_null()) {
    // Whole and fractional numbers both pass, but a number written as text, such as "25" in
    // quotes, is refused.
    if (!it->is_number()) return fail(refusal(ServiceField::MaxUpload, "doit être un nombre de mégaoctets positif."));
    auto megabytes = checked_upload_mb(it->get<double>());
    if (!megabytes) return std::unexpected(megabytes.error());
    out.max_upload_mb = *megabytes;
  }

  if (auto it = object.find("groupedRequests"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return fail("Réglages du service invalides : le champ « groupedRequests » doit être vrai ou faux.");
    }
    out.grouped_requests = it->get<bool>();
  }
  return out;
}

ServiceOverrides service_overrides_from_environment() {
  ServiceOverrides out;
  if (auto value = env_value(config::kServiceBaseUrlEnv)) {
    out.base_url = checked_env(config::kServiceBaseUrlEnv, checked_service_url(*value, ServiceField::ChatUrl));
  }
  if (auto value = env_value(config::kTranscriptionUrlEnv)) {
    out.transcription_url =
        checked_env(config::kTranscriptionUrlEnv, checked_service_url(*value, ServiceField::TranscriptionUrl));
  }
  if (auto value = env_value(config::kAudioModelEnv)) {
    out.audio_model = checked_env(config::kAudioModelEnv, checked_model_name(*value, ServiceField::AudioModel));
  }
  if (auto value = env_value(config::kTextModelEnv)) {
    out.text_model = checked_env(config::kTextModelEnv, checked_model_name(*value, ServiceField::TextModel));
  }
  if (auto value = env_value(config::kMaxUploadEnv)) {
    double megabytes = 0.0;
    // from_chars() ignores the locale and stops at the first character it cannot use, so the whole
    // text must have been consumed: "25.5" is accepted, while "25MB" ends at the M and is refused.
    // Passing NaN on gives such text the same refusal message as a number out of range.
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), megabytes);
    Result<double> checked = (ec == std::errc() && end == value->data() + value->size())
                                 ? checked_upload_mb(megabytes)
                                 : checked_upload_mb(std::nan(""));
    out.max_upload_mb = checked_env(config::kMaxUploadEnv, checked);
  }
  return out;
}

// Unset overrides leave the field as it was. The settings are taken by value, so the caller's own
// copy is unchanged.
ServiceSettings apply_overrides(ServiceSettings settings, const ServiceOverrides& overrides) {
  if (overrides.mode) settings.mode = *overrides.mode;
  // An address given to override the file's means that server.
  if (overrides.base_url || overrides.transcription_url) {
    // A saved "thisComputer" with only an overriding address becomes "servers"; otherwise the
    // address would have no effect. A mode given in the same overrides wins, and overriding a
    // model name alone does not change the mode.
    if (!overrides.mode) settings.mode = ServiceMode::servers;
  }
  if (overrides.base_url) settings.base_url = *overrides.base_url;
  if (overrides.transcription_url) settings.transcription_url = *overrides.transcription_url;
  if (overrides.audio_model) settings.audio_model = *overrides.audio_model;
  if (overrides.text_model) settings.text_model = *overrides.text_model;
  if (overrides.max_upload_mb) settings.max_upload_mb = *overrides.max_upload_mb;
  if (overrides.grouped_requests) settings.grouped_requests = *overrides.grouped_requests;
  return settings;
}

// The one place that knows which servers are the engines on this computer.
static bool is_engines_on_this_computer(const ServiceSettings& settings) { return settings.runs_on_this_computer(); }

bool grouped_requests_by_default(const ServiceSettings& settings) { return is_engines_on_this_computer(settings); }

// An explicit choice wins in both directions: false turns grouping off for the engines, and true
// turns it on for a server.
bool grouped_requests_enabled(const ServiceSettings& settings) {
  return settings.grouped_requests.value_or(grouped_requests_by_default(settings));
}

bool chat_server_holds_json_schema(const ServiceSettings& settings) { return is_engines_on_this_computer(settings); }

Result<std::filesystem::path> service_settings_path() {
  auto folder = platform::app_config_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / std::string(config::kServiceSettingsFile);
}

ServiceSettings load_service_settings(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code, exists() does not throw. A missing file is the normal case and gives the
  // built-in settings without a warning.
  if (!std::filesystem::exists(path, ec)) return ServiceSettings::built_in();
  auto log = logging::core();
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  // Tests the file stream, which fails when the file could not be opened. An empty file gets past
  // this and is reported below as not JSON.
  if (!file) {
    log->warn("Service settings {} cannot be read: the built-in service is used", text::debug_quoted(path.string()));
    return ServiceSettings::built_in();
  }
  // The last argument turns exceptions off: malformed text gives a discarded value instead of a
  // throw.
  const Json parsed = Json::parse(content.str(), nullptr, false);
  if (parsed.is_discarded()) {
    log->warn("Service settings {} are not JSON: the built-in service is used", text::debug_quoted(path.string()));
    return ServiceSettings::built_in();
  }
  auto settings = service_settings_from_json(parsed);
  // One refused field discards the whole file, so saved values are never mixed with built-in ones.
  if (!settings) {
    log->warn("Service settings {} are refused ({}): the built-in service is used", text::debug_quoted(path.string()),
              settings.error().message);
    return ServiceSettings::built_in();
  }
  return *settings;
}

Status save_service_settings(const std::filesystem::path& path, const ServiceSettings& settings) {
  return write_file_atomically(path, settings.to_json().dump(2) + "\n");
}

ServiceSettings saved_service_settings() {
  auto path = service_settings_path();
  // Without a configuration folder there is nothing to load, and the run goes on with the built-in
  // settings.
  if (!path) return ServiceSettings::built_in();
  return load_service_settings(*path);
}

// The order of the two calls sets the priority. A mode given as a flag is applied last, so it
// holds even when an address from the environment has just switched the mode to servers.
ServiceSettings effective_service_settings(const ServiceOverrides& flags) {
  return apply_overrides(apply_overrides(saved_service_settings(), service_overrides_from_environment()), flags);
}

}  // namespace voxadeo
