#pragma once
// Events from the core to whoever listens: the window forwards them to the
// page, the command-line tool prints them.

#include <string_view>

#include <nlohmann/json.hpp>

namespace voxadeo {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivery failures are the sink's business: callers never wait on or
  // react to them.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace voxadeo
