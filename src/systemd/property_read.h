#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "systemd/bus.h"
#include "systemd/value.h"

namespace unitscope::systemd {

// One org.freedesktop.DBus.Properties.Get call.
struct PropertyRequest {
  std::string destination;
  std::string path;
  std::string interface;
  std::string property;

  // Points the request at a unit's property, writing only what differs from the request
  // before: a request reused for a run of units of one kind rewrites its path alone.
  void SetUnitProperty(std::string_view unit, std::string_view interface_name,
                       std::string_view property_name);
  // The same with the unit's name escaped already.
  void SetEscapedUnitProperty(std::string_view escaped_unit, std::string_view interface_name,
                              std::string_view property_name);
};

// The Get call as a message, ready to send.
Result<Message> NewGetCall(Bus& bus, const PropertyRequest& request);
// The value of a Get reply, or the error the reply carries; the reply is noted (NoteReply).
Result<Value> DecodeGetReply(Bus& bus, sd_bus_message* reply);

// Properties.Get, waiting for the reply at most the connection's timeout.
Result<Value> GetProperty(Bus& bus, const PropertyRequest& request);

// The request for a property of a unit's object.
PropertyRequest UnitPropertyRequest(std::string_view unit, std::string_view interface,
                                    std::string_view property);

// A unit property, with its D-Bus type.
Result<Value> readUnitProperty(Bus& bus, std::string_view unit, std::string_view interface,
                               std::string_view property);

// A manager property in text form ("\"/dev/watchdog0\"", "@t 1500000").
Result<std::string> readManagerProperty(Bus& bus, std::string_view name);

// The same, or std::nullopt when the manager answers that it has no such property (nor the
// object or interface that would hold it): a systemd older than the property, which is no
// failure of the read.
Result<std::optional<std::string>> readManagerPropertyIfKnown(Bus& bus, std::string_view name);

// A property of any object, named "interface.property"; a structure comes back as its members.
Result<Value> readObjectProperty(Bus& bus, std::string_view bus_name, std::string_view path,
                                 std::string_view name);

}  // namespace unitscope::systemd
