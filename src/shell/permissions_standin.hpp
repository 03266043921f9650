#pragma once
// Stand-in for config/permissions.hpp while the permission manifest lives on
// another branch: grants only what the window itself serves (events and the
// restart). Used only when that header is absent; delete once it is merged.

#include <string>
#include <string_view>

namespace voxadeo::config {

inline bool is_granted(std::string_view window_label, std::string_view service, std::string_view operation) {
  if (window_label != "main") return false;
  if (service == "event") {
    return operation == "listen" || operation == "unlisten" || operation == "emit" || operation == "emit_to";
  }
  return service == "process" && operation == "restart";
}

inline std::string refusal_text(std::string_view service, std::string_view operation) {
  return std::string(service) + "." + std::string(operation) +
         " not allowed. Permissions associated with this command: none";
}

}  // namespace voxadeo::config
