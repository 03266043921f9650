/*
 * Asks a server for its models and sorts the reply into an outcome the caller can show. A
 * transport failure leaves as an error, while an HTTP reply of any status becomes a listing with
 * that status. Only a 2xx reply has its body read, and names are filled in only when the whole
 * list could be understood.
 */
#include "kairo/model_list.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "kairo/http_client.hpp"
#include "kairo/service_url.hpp"

namespace voxadeo::kairo {
namespace {

// A connection test: a server that takes longer is as good as unreachable.
constexpr std::chrono::seconds kListTimeout{20};

// For each entry the first key in the given order that holds a string supplies the name. One entry
// without such a key voids the whole list, while an empty array is a valid list with no names.
std::optional<std::vector<std::string>> names_in(const nlohmann::json& list, std::initializer_list<const char*> keys) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : list) {
    if (!entry.is_object()) return std::nullopt;
    const char* found = nullptr;
    for (const char* key : keys) {
      if (auto it = entry.find(key); it != entry.end() && it->is_string()) {
        found = key;
        names.push_back(it->get<std::string>());
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
  }
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> read_model_names(std::string_view body) {
  // With exceptions turned off, broken JSON comes back as a discarded value.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // "data" decides alone when present: if it is not a usable list, "models" is not tried.
  if (auto it = doc.find("data"); it != doc.end()) return names_in(*it, {"id"});
  if (auto it = doc.find("models"); it != doc.end()) return names_in(*it, {"id", "name", "model"});
  return std::nullopt;
}

ServiceResult<ModelListing> list_models(const std::string& base_url, const std::string& api_key, std::stop_token stop) {
  auto http = HttpClient::create(kListTimeout);
  if (!http) return std::unexpected(http.error());
  auto response = (*http)->get(base_url + "/models", authorization_for(base_url, api_key), std::move(stop));
  if (!response) return std::unexpected(response.error());
  ModelListing out;
  out.status = response->status;
  if (response->status == 401 || response->status == 403) {
    out.outcome = ModelListing::Outcome::Refused;
  } else if (response->status == 404 || response->status == 405) {
    out.outcome = ModelListing::Outcome::NoList;
  } else if (response->status < 200 || response->status > 299) {
    // From here on the status is 2xx, so a body error or a body without a list means Unreadable,
    // not Failed.
    out.outcome = ModelListing::Outcome::Failed;
  } else if (auto names = response->body_error ? std::nullopt : read_model_names(response->body)) {
    out.outcome = ModelListing::Outcome::Listed;
    out.names = std::move(*names);
  } else {
    out.outcome = ModelListing::Outcome::Unreadable;
  }
  return out;
}

}  // namespace voxadeo::kairo
