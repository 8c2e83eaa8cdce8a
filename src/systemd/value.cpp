/*
 * Decodes values from an sd-bus message into Value, which pairs a D-Bus signature with its data.
 * ReadValue descends into containers and leaves basic values to ReadBasic; ReadVariantReply first
 * steps into the variant that wraps a property. Reading moves the message's position forward, and
 * an error leaves it where the read stopped. The accessors check the signature before touching the
 * data, so a value of another type gives nothing instead of an exception from std::get.
 */
#include "systemd/value.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace unitscope::systemd {
namespace {

Error ReadError(int r) {
  return Error{fmt::format("read reply: {}", std::strerror(-r))};
}

// Reads one basic value in its wire type and keeps it widened to the type Value holds.
template <typename Wire, typename Stored>
int ReadWidened(sd_bus_message* m, char type, Value& value) {
  // sd-bus writes exactly as many bytes as the wire type has, so the target must have that width;
  // reading straight into the wider stored type would go wrong.
  Wire v{};
  int r = sd_bus_message_read_basic(m, type, &v);
  value.data = static_cast<Stored>(v);
  return r;
}

Result<Value> ReadBasic(sd_bus_message* m, char type) {
  Value value{std::string(1, type), false};
  int r = 0;
  switch (type) {
    case 'y':
      r = ReadWidened<uint8_t, uint64_t>(m, type, value);
      break;
    case 'b':
      // sd-bus hands out a boolean as an int, so a bool must not be its target.
      r = ReadWidened<int, bool>(m, type, value);
      break;
    case 'n':
      r = ReadWidened<int16_t, int64_t>(m, type, value);
      break;
    case 'q':
      r = ReadWidened<uint16_t, uint64_t>(m, type, value);
      break;
    case 'i':
    case 'h':
      r = ReadWidened<int32_t, int64_t>(m, type, value);
      break;
    case 'u':
      r = ReadWidened<uint32_t, uint64_t>(m, type, value);
      break;
    case 'x':
      r = ReadWidened<int64_t, int64_t>(m, type, value);
      break;
    case 't':
      r = ReadWidened<uint64_t, uint64_t>(m, type, value);
      break;
    case 'd':
      r = ReadWidened<double, double>(m, type, value);
      break;
    case 's':
    case 'o':
    case 'g': {
      const char* v = nullptr;
      r = sd_bus_message_read_basic(m, type, &v);
      // The text belongs to the message and is copied. v stays null when the read fails, and a
      // std::string must not be built from null.
      value.data = std::string(v != nullptr ? v : "");
      break;
    }
    default:
      return Error{fmt::format("read reply: unsupported type '{}'", type)};
  }
  if (r < 0) return ReadError(r);
  if (r == 0) return Error{"read reply: no value"};
  return value;
}

// Puts back the brackets that sd-bus leaves off the contents: an array of "s" becomes "as", a dict
// entry of "sv" becomes "{sv}". A variant is just "v", whatever it holds.
std::string ContainerSignature(char type, const char* contents) {
  switch (type) {
    case SD_BUS_TYPE_ARRAY:
      return std::string("a") + contents;
    case SD_BUS_TYPE_STRUCT:
      return std::string("(") + contents + ")";
    case SD_BUS_TYPE_DICT_ENTRY:
      return std::string("{") + contents + "}";
    default:
      return "v";
  }
}

}  // namespace

std::optional<uint64_t> Value::Uint64() const {
  // Only an exact "t" passes; "y", "q" and "u" are also stored as uint64_t but give nothing here.
  if (signature != "t") return std::nullopt;
  return std::get<uint64_t>(data);
}

std::optional<uint32_t> Value::Uint32() const {
  if (signature != "u") return std::nullopt;
  return static_cast<uint32_t>(std::get<uint64_t>(data));
}

std::optional<int32_t> Value::Int32() const {
  if (signature != "i") return std::nullopt;
  return static_cast<int32_t>(std::get<int64_t>(data));
}

const std::string* Value::Text() const {
  // Object paths and signatures hold a string too, but give null. The pointer leads into this
  // Value and lives no longer than it.
  if (signature != "s") return nullptr;
  return &std::get<std::string>(data);
}

const std::vector<Value>* Value::Members() const {
  // Arrays, dict entries and variants also keep a list, yet only a struct, whose signature starts
  // with "(", gives its members.
  if (signature.empty() || signature[0] != '(') return nullptr;
  return &std::get<std::vector<Value>>(data);
}

Result<Value> ReadValue(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return ReadError(r);
  if (r == 0) return Error{"read reply: no value"};
  bool container = type == SD_BUS_TYPE_ARRAY || type == SD_BUS_TYPE_STRUCT ||
                   type == SD_BUS_TYPE_DICT_ENTRY || type == SD_BUS_TYPE_VARIANT;
  if (!container) return ReadBasic(m, type);

  Value value{ContainerSignature(type, contents), std::vector<Value>{}};
  auto& members = std::get<std::vector<Value>>(value.data);
  r = sd_bus_message_enter_container(m, type, contents);
  // The peek has just seen a container here, so a 0 from entering it is reported as a malformed
  // message.
  if (r <= 0) return ReadError(r < 0 ? r : -EBADMSG);
  for (;;) {
    // Checked before each member, so an empty array ends at once with no members.
    r = sd_bus_message_at_end(m, 0);
    if (r < 0) return ReadError(r);
    if (r > 0) break;
    auto member = ReadValue(m);
    // One unreadable member fails the whole value; no partial list is returned.
    if (!member) return member;
    members.push_back(std::move(*member));
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return ReadError(r);
  return value;
}

Result<Value> ReadVariantReply(sd_bus_message* reply) {
  // The variant is entered in place rather than read as a value of its own, which would hold
  // its content in a list.
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(reply, &type, &contents);
  if (r < 0) return ReadError(r);
  if (r == 0) return Error{"read reply: no value"};
  if (type != SD_BUS_TYPE_VARIANT) return Error{"read reply: not a variant"};
  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents);
  if (r <= 0) return ReadError(r < 0 ? r : -EBADMSG);
  // A property is nearly always one basic value: read in place, without looking again.
  const bool basic =
      contents[0] != '\0' && contents[1] == '\0' && contents[0] != SD_BUS_TYPE_VARIANT;
  if (!basic) {
    r = sd_bus_message_at_end(reply, 0);
    if (r < 0) return ReadError(r);
    if (r > 0) return Error{"read reply: empty variant"};
  }
  auto value = basic ? ReadBasic(reply, contents[0]) : ReadValue(reply);
  if (!value) return value;
  // Leaving the variant fails if part of its content is still unread, so a value is returned only
  // when it was read to its end.
  r = sd_bus_message_exit_container(reply);
  if (r < 0) return ReadError(r);
  return value;
}

}  // namespace unitscope::systemd
