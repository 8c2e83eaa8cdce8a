/*
 * Builds the D-Bus Get calls for properties and turns their replies into values or text. A
 * blocking read goes from a PropertyRequest through NewGetCall and CallMethod to ReadVariantReply,
 * while a pipelined read uses NewGetCall to send and DecodeGetReply when the answer arrives. The
 * unit, manager and object readers differ in how they fill in the request and in what they make of
 * the value or the error.
 */
#include "systemd/property_read.h"

#include <cstdint>
#include <optional>
#include <string>

#include "systemd/unit_path.h"
#include "systemd/value_text.h"

namespace unitscope::systemd {

Result<Message> NewGetCall(Bus& bus, const PropertyRequest& request) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, request.destination.c_str(),
                                         request.path.c_str(), "org.freedesktop.DBus.Properties",
                                         "Get");
  if (r < 0) return Error{ErrorText(nullptr, r)};
  Message call(raw);
  // Get takes two strings, the interface first and the property second; both have the same type,
  // so a swap would only show as an error reply.
  r = sd_bus_message_append(call.get(), "ss", request.interface.c_str(), request.property.c_str());
  if (r < 0) return Error{ErrorText(nullptr, r)};
  return call;
}

Result<Value> DecodeGetReply(Bus& bus, sd_bus_message* reply) {
  // Noted ahead of the error check, so that error replies count as well as values.
  NoteReply(bus, reply);
  // An asynchronous call hands its callback an error reply as an ordinary message, so it must be
  // told apart before the body is read as a variant.
  if (sd_bus_message_is_method_error(reply, nullptr)) return Error{ErrorReplyText(reply)};
  return ReadVariantReply(reply);
}

Result<Value> GetProperty(Bus& bus, const PropertyRequest& request) {
  auto call = NewGetCall(bus, request);
  if (!call) return call.error();
  auto reply = CallMethod(bus, call->get());
  if (!reply) return reply.error();
  return ReadVariantReply(reply->get());
}

namespace {

void AssignIfChanged(std::string& field, std::string_view text) {
  if (field != text) field.assign(text);
}

}  // namespace

void PropertyRequest::SetEscapedUnitProperty(std::string_view escaped_unit,
                                             std::string_view interface_name,
                                             std::string_view property_name) {
  AssignIfChanged(destination, kSystemdBusName);
  AssignIfChanged(interface, interface_name);
  AssignIfChanged(property, property_name);
  // The path is rebuilt from the prefix every time, and the name goes on unchanged: a raw unit
  // name has to come through SetUnitProperty.
  path.assign(kUnitPathPrefix);
  path.append(escaped_unit);
}

void PropertyRequest::SetUnitProperty(std::string_view unit, std::string_view interface_name,
                                      std::string_view property_name) {
  // The empty name leaves the path at the bare prefix, and the escaped name is then written
  // straight onto it. The order matters, as this call overwrites the path.
  SetEscapedUnitProperty({}, interface_name, property_name);
  AppendEscapedUnitName(path, unit);
}

PropertyRequest UnitPropertyRequest(std::string_view unit, std::string_view interface,
                                    std::string_view property) {
  PropertyRequest request;
  request.SetUnitProperty(unit, interface, property);
  return request;
}

Result<Value> readUnitProperty(Bus& bus, std::string_view unit, std::string_view interface,
                               std::string_view property) {
  return GetProperty(bus, UnitPropertyRequest(unit, interface, property));
}

namespace {

PropertyRequest ManagerPropertyRequest(std::string_view name) {
  // The order is destination, path, interface, property; all four are strings, so the compiler
  // would not notice a mix-up.
  return PropertyRequest{std::string(kSystemdBusName), std::string(kManagerPath),
                         std::string(kManagerInterface), std::string(name)};
}

}  // namespace

Result<std::string> readManagerProperty(Bus& bus, std::string_view name) {
  auto value = GetProperty(bus, ManagerPropertyRequest(name));
  if (!value) return value.error();
  return VariantText(*value);
}

Result<std::optional<std::string>> readManagerPropertyIfKnown(Bus& bus, std::string_view name) {
  auto call = NewGetCall(bus, ManagerPropertyRequest(name));
  if (!call) return call.error();
  std::string error_name;
  auto reply = CallMethod(bus, call->get(), error_name);
  if (!reply) {
    // Only these three answers mean that the property does not exist; any other failure, such as a
    // timeout, stays an error.
    if (error_name == SD_BUS_ERROR_UNKNOWN_PROPERTY ||
        error_name == SD_BUS_ERROR_UNKNOWN_INTERFACE || error_name == SD_BUS_ERROR_UNKNOWN_OBJECT) {
      // A successful result that holds an empty optional, which callers must check separately from
      // the error.
      return std::optional<std::string>();
    }
    return reply.error();
  }
  auto value = ReadVariantReply(reply->get());
  if (!value) return value.error();
  return std::optional<std::string>(VariantText(*value));
}

Result<Value> readObjectProperty(Bus& bus, std::string_view bus_name, std::string_view path,
                                 std::string_view name) {
  // The last dot splits the name: "org.freedesktop.resolve1.Manager.CacheStatistics" gives the
  // interface "org.freedesktop.resolve1.Manager" and the property "CacheStatistics".
  const size_t dot = name.rfind('.');
  // A name without a dot, or with nothing after the last one, is refused before any call is made.
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return Error{"dbus: invalid property " + std::string(name)};
  }
  return GetProperty(
      bus, PropertyRequest{std::string(bus_name), std::string(path),
                           std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))});
}

}  // namespace unitscope::systemd
