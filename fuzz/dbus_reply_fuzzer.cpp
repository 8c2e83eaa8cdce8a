// D-Bus replies of any shape, built from the input, through the code that decodes what systemd
// and systemd-resolved answer: a Properties.Get reply (the unit property readers, the manager
// properties of the boot-stage and watchdog families, the resolver statistics) and a ListUnits
// reply (the unit list, unit selection, unit types and object paths). The input picks the types
// and values: right and wrong types, too many or too few values, error replies, deep nesting,
// arrays of thousands of members, strings of any valid UTF-8.
//
// Beyond crashes and sanitizer reports, it traps when a decoder accepts a value that is not of
// the type it takes, or reads back another type than the reply carried.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <systemd/sd-bus.h>

#include "common/go_text.h"
#include "systemd/bus.h"
#include "systemd/families.h"
#include "systemd/property_read.h"
#include "systemd/resolved_collector.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_list.h"
#include "systemd/unit_path.h"
#include "systemd/unit_selection.h"
#include "systemd/value.h"
#include "systemd/value_text.h"

namespace {

using namespace unitscope::systemd;

constexpr int kMaxDepth = 8;
constexpr size_t kMaxSignature = 120;
constexpr std::string_view kBasicTypes = "ybnqiuxtdsog";
constexpr std::string_view kUnitRow = "(ssssssouso)";

// Messages need a bus that has started; this one talks to a socket nobody reads.
sd_bus* MessageBus() {
  static sd_bus* const bus = [] {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) std::abort();
    sd_bus* b = nullptr;
    if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      std::abort();
    }
    return b;
  }();
  return bus;
}

// The call every reply answers, sealed once so that replies can refer to it.
sd_bus_message* Call() {
  static sd_bus_message* const call = [] {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(MessageBus(), &m, "org.freedesktop.systemd1",
                                       "/org/freedesktop/systemd1",
                                       "org.freedesktop.DBus.Properties", "Get") < 0 ||
        sd_bus_message_seal(m, 1, 0) < 0) {
      std::abort();
    }
    return m;
  }();
  return call;
}

class Builder {
 public:
  Builder(FuzzedDataProvider& in, sd_bus_message* m) : in_(in), m_(m) {}

  // One complete type, within the nesting and length that D-Bus allows.
  std::string Signature(int depth = 0) {
    const int last = depth >= kMaxDepth ? 11 : 15;
    const int pick = in_.ConsumeIntegralInRange(0, last);
    if (pick < 12) return std::string(1, kBasicTypes[pick]);
    std::string out;
    switch (pick) {
      case 12:
        out = "a" + Signature(depth + 1);
        break;
      case 13:
        out = std::string("a{") + kBasicTypes[in_.ConsumeIntegralInRange<size_t>(0, 11)] +
              Signature(depth + 1) + "}";
        break;
      case 14: {
        out = "(";
        const int members = in_.ConsumeIntegralInRange(1, 4);
        for (int i = 0; i < members; ++i) out += Signature(depth + 1);
        out += ")";
        break;
      }
      default:
        out = "v";
    }
    return out.size() > kMaxSignature ? "t" : out;
  }

  // Appends one value of the complete type at the front of `type`, which it consumes.
  bool Value(std::string_view& type, int depth = 0) {
    const char kind = type.front();
    if (kind == 'a') {
      type.remove_prefix(1);
      const std::string element(type.substr(0, CompleteLength(type)));
      type.remove_prefix(element.size());
      if (sd_bus_message_open_container(m_, 'a', element.c_str()) < 0) return false;
      // Now and then an array far longer than the input, of members made of what is left.
      size_t count = in_.ConsumeIntegralInRange<size_t>(0, 6);
      if (in_.ConsumeIntegralInRange(0, 63) == 1) count = in_.ConsumeIntegralInRange(0, 4096);
      for (size_t i = 0; i < count; ++i) {
        std::string_view rest = element;
        if (!Value(rest, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m_) >= 0;
    }
    if (kind == '(' || kind == '{') {
      const size_t length = CompleteLength(type);
      const std::string contents(type.substr(1, length - 2));
      type.remove_prefix(length);
      if (sd_bus_message_open_container(m_, kind == '(' ? 'r' : 'e', contents.c_str()) < 0) {
        return false;
      }
      std::string_view rest = contents;
      while (!rest.empty()) {
        if (!Value(rest, depth + 1)) return false;
      }
      return sd_bus_message_close_container(m_) >= 0;
    }
    type.remove_prefix(1);
    if (kind == 'v') {
      const std::string inner = Signature(depth + 1);
      if (sd_bus_message_open_container(m_, 'v', inner.c_str()) < 0) return false;
      std::string_view rest = inner;
      return Value(rest, depth + 1) && sd_bus_message_close_container(m_) >= 0;
    }
    return Basic(kind);
  }

  std::string Text(size_t max) {
    std::string text = in_.ConsumeRandomLengthString(max);
    // sd-bus refuses what D-Bus forbids in a string; keep what it would carry.
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    if (!unitscope::IsValidUtf8(text)) {
      for (char& c : text) c &= 0x7f;
      if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    }
    return text;
  }

 private:
  bool Basic(char kind) {
    int r = 0;
    switch (kind) {
      case 'b': {
        int v = in_.ConsumeBool();
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 'y': {
        auto v = in_.ConsumeIntegral<uint8_t>();
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 'n':
      case 'q': {
        auto v = in_.ConsumeIntegral<uint16_t>();
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 'i':
      case 'u': {
        auto v = in_.ConsumeIntegral<uint32_t>();
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 'x':
      case 't': {
        // The markers systemd uses for "no value" and "infinity" often, other values too.
        auto v = in_.ConsumeBool() ? UINT64_MAX : in_.ConsumeIntegral<uint64_t>();
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 'd': {
        uint64_t bits = in_.ConsumeIntegral<uint64_t>();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        r = sd_bus_message_append_basic(m_, kind, &v);
        break;
      }
      case 's': {
        std::string v = Text(96);
        r = sd_bus_message_append_basic(m_, kind, v.c_str());
        break;
      }
      case 'o': {
        std::string v = "/" + Text(32);
        if (!sd_bus_object_path_is_valid(v.c_str()))
          v = "/org/freedesktop/systemd1/unit/a_2eservice";
        r = sd_bus_message_append_basic(m_, kind, v.c_str());
        break;
      }
      case 'g': {
        std::string v = Signature();
        r = sd_bus_message_append_basic(m_, kind, v.c_str());
        break;
      }
      default:
        return false;
    }
    return r >= 0;
  }

  // The length of the complete type at the front of a valid signature.
  static size_t CompleteLength(std::string_view type) {
    if (type.front() == 'a') return 1 + CompleteLength(type.substr(1));
    if (type.front() != '(' && type.front() != '{') return 1;
    size_t depth = 0;
    for (size_t i = 0; i < type.size(); ++i) {
      if (type[i] == '(' || type[i] == '{') ++depth;
      if (type[i] == ')' || type[i] == '}') --depth;
      if (depth == 0) return i + 1;
    }
    std::abort();
  }

  FuzzedDataProvider& in_;
  sd_bus_message* m_;
};

struct Reply {
  unitscope::systemd::Message message;
  std::string variant_content;  // the first value's type inside its variant, when it is one
  size_t unit_rows = 0;         // rows put in a well-formed unit list
};

// A reply of the shape the input picks, or none when sd-bus refused what was built.
std::optional<Reply> BuildReply(FuzzedDataProvider& in) {
  enum Shape { kProperty, kAnything, kUnitList, kError };
  const auto shape = static_cast<Shape>(in.ConsumeIntegralInRange(0, 3));
  Reply reply;
  sd_bus_message* raw = nullptr;
  if (shape == kError) {
    Builder text(in, nullptr);
    std::string name = text.Text(40);
    if (!sd_bus_interface_name_is_valid(name.c_str())) name = "org.freedesktop.DBus.Error.Failed";
    const std::string message = text.Text(200);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, name.c_str(), in.ConsumeBool() ? message.c_str() : nullptr);
    int r = sd_bus_message_new_method_error(Call(), &raw, &error);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    reply.message.reset(raw);
  } else {
    if (sd_bus_message_new_method_return(Call(), &raw) < 0) return std::nullopt;
    reply.message.reset(raw);
    Builder build(in, raw);
    if (shape == kProperty) {
      reply.variant_content = build.Signature();
      if (sd_bus_message_open_container(raw, 'v', reply.variant_content.c_str()) < 0) {
        return std::nullopt;
      }
      std::string_view type = reply.variant_content;
      if (!build.Value(type) || sd_bus_message_close_container(raw) < 0) return std::nullopt;
    } else if (shape == kUnitList) {
      if (sd_bus_message_open_container(raw, 'a', kUnitRow.data()) < 0) return std::nullopt;
      reply.unit_rows = in.ConsumeIntegralInRange<size_t>(0, 8);
      if (in.ConsumeIntegralInRange(0, 63) == 1) {
        reply.unit_rows = in.ConsumeIntegralInRange(0, 4096);
      }
      for (size_t i = 0; i < reply.unit_rows; ++i) {
        std::string_view type = kUnitRow;
        if (!build.Value(type)) return std::nullopt;
      }
      if (sd_bus_message_close_container(raw) < 0) return std::nullopt;
    }
    // Any number of values of any type after what the shape put in, also none at all.
    const int extra = in.ConsumeIntegralInRange(0, shape == kAnything ? 3 : 1);
    for (int i = 0; i < extra; ++i) {
      const std::string type = build.Signature();
      std::string_view rest = type;
      if (!build.Value(rest)) return std::nullopt;
    }
  }
  if (sd_bus_message_seal(reply.message.get(), 2, 0) < 0) return std::nullopt;
  return reply;
}

bool IsStructOf(std::string_view signature, char member) {
  if (signature.size() < 3 || signature.front() != '(' || signature.back() != ')') return false;
  return signature.substr(1, signature.size() - 2).find_first_not_of(member) ==
         std::string_view::npos;
}

void CheckValue(const Reply& reply, const Value& value) {
  if (!reply.variant_content.empty() && value.signature != reply.variant_content) __builtin_trap();

  // The manager properties, as the boot-stage and watchdog families read them.
  const std::string text = VariantText(value);
  if (text.empty()) __builtin_trap();
  (void)ParseMicroseconds(StripQuotes(text));
  (void)ParseMicroseconds(text);

  // Every unit reader takes exactly its own type.
  constexpr std::array<std::pair<Decode, std::string_view>, 6> kReaders = {{
      {Decode::kMicrosecondsAsSeconds, "t"},
      {Decode::kUint64, "t"},
      {Decode::kUint64UnlessUnset, "t"},
      {Decode::kNanosecondsAsSecondsUnlessUnset, "t"},
      {Decode::kUint32, "u"},
      {Decode::kText, "s"},
  }};
  for (const auto& [decode, type] : kReaders) {
    std::string_view label;
    auto sample = DecodeUnitValue(decode, value, label);
    if (sample && value.signature != type) __builtin_trap();
    if (decode == Decode::kText && sample && label != *value.Text()) __builtin_trap();
  }

  auto statistics = StatisticsMembers(value, "org.freedesktop.resolve1.Manager.CacheStatistics");
  if (statistics && !IsStructOf(value.signature, 't')) __builtin_trap();
}

void CheckUnitList(const Reply& reply, const UnitList& list) {
  const char* signature = sd_bus_message_get_signature(reply.message.get(), true);
  if (signature == nullptr || !std::string_view(signature).starts_with("a(ssssssouso)")) {
    __builtin_trap();
  }
  if (reply.unit_rows != 0 && list.size() != reply.unit_rows) __builtin_trap();
  std::string path;
  for (const UnitEntry& unit : list.rows()) {
    path = UnitObjectPath(unit.name);
    if (!sd_bus_object_path_is_valid(path.c_str())) __builtin_trap();
    std::string_view type = unitType(unit.name);
    if (!unit.name.ends_with(type)) __builtin_trap();
    for (const SystemdFamily& family : SystemdFamilies()) {
      const UnitRoute* route = RouteFor(family, unit.name);
      if (route != nullptr && !unit.name.ends_with(route->suffix)) __builtin_trap();
    }
  }
  auto kept = filterUnits(list.rows(), IncludeUnitPattern(), ExcludeUnitPattern());
  if (kept.size() > list.size()) __builtin_trap();
  for (const UnitEntry& unit : kept) {
    if (unit.load_state != kRequiredLoadState) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::optional<Reply> reply = BuildReply(in);
  if (!reply) return 0;
  sd_bus_message* m = reply->message.get();

  // Shares MessageBus's connection; closed only at exit.
  static Bus bus(sd_bus_ref(MessageBus()));
  if (sd_bus_message_rewind(m, true) < 0) std::abort();
  auto value = DecodeGetReply(bus, m);
  if (value) CheckValue(*reply, *value);
  if (sd_bus_message_is_method_error(m, nullptr) && value) __builtin_trap();

  if (sd_bus_message_rewind(m, true) < 0) std::abort();
  auto list = ReadUnitList(Message(sd_bus_message_ref(m)));
  if (list) CheckUnitList(*reply, *list);
  if (reply->unit_rows != 0 && !list) __builtin_trap();
  return 0;
}
