// A fake systemd manager (and any other service a scenario names) on a test bus.
//
//   fake_bus_service SCENARIO.json [CALL_LOG]
//
// Scenario (JSON):
//   "names":          bus names to own (default ["org.freedesktop.systemd1"])
//   "bus":            connect to $DBUS_SYSTEM_BUS_ADDRESS (default true)
//   "private_socket": also serve direct connections on this unix socket path, as systemd does on
//                     /run/systemd/private (no bus daemon, no Hello)
//   "units":          [{"name", "description", "load_state", "active_state", "sub_state",
//                       "vanished": listed but without an object,
//                       "properties": {interface: {property: VALUE}}}]
//   "objects":        {path: {interface: {property: VALUE}}}
//   "list_units_error": {"name", "message"}: ListUnits answers this error
//   "reply_batch":    hold up to this many replies and send them in reverse order (held
//                     replies go out whenever no call is waiting)
//   "silent":         never answer Get (a hung manager)
//   "hang_after":     answer this many calls, then none (a manager that stops answering
//                     mid-stream) until the control method Resume; Hang starts that at once.
//                     Unanswered calls are logged as "hung CALL".
//   "call_log":       file to append every served call to (the argument wins)
// VALUE is {"t": 5}, {"(ttt)": [1, 2, 3]}, {"signature": "a{sv}", "value": ...} or
// {"error": {"name", "message"}}.
//
// Writes "ready" on standard output once it owns its names and listens.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "systemd/unit_path.h"

namespace {

using nlohmann::json;
using unitscope::systemd::UnitObjectPath;
using unitscope::test::kFakeControlInterface;
using unitscope::test::kFakeControlPath;

// Flushes before closing, so replies still queued in sd-bus go out when a connection is dropped.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Takes either a positive errno or the negative code sd-bus returns, and exits with 1; main uses 2
// for bad arguments or an unreadable scenario.
[[noreturn]] void Die(const std::string& what, int r) {
  std::cerr << "fake_bus_service: " << what << ": " << std::strerror(r < 0 ? -r : r) << "\n";
  std::exit(1);
}

// The length of the complete type that starts at sig[pos].
size_t TypeLength(std::string_view sig, size_t pos) {
  if (pos >= sig.size()) return 0;
  char c = sig[pos];
  // An array is its marker plus one element type: "a{sv}" gives 1 + 4 = 5.
  if (c == 'a') return 1 + TypeLength(sig, pos + 1);
  if (c == '(' || c == '{') {
    char close = c == '(' ? ')' : '}';
    // Steps over whole members, so an inner bracket is not taken for the closing one. In
    // "(s(ut))u" from 0, i goes 1, 2, 6 and the length is 7.
    size_t i = pos + 1;
    while (i < sig.size() && sig[i] != close) i += TypeLength(sig, i);
    return i + 1 - pos;
  }
  return 1;
}

// {"t": 5} or {"signature": "t", "value": 5} -> ("t", 5)
std::pair<std::string, json> Typed(const json& v) {
  if (v.contains("signature")) return {v.at("signature").get<std::string>(), v.at("value")};
  // The short form must have a single member, as its first key is taken for the signature.
  auto it = v.begin();
  return {it.key(), it.value()};
}

int Append(sd_bus_message* m, std::string_view type, const json& v);

// sd-bus reads the value through an untyped pointer, so each case first converts the JSON to a
// variable of exactly the width that the type code calls for.
int AppendBasic(sd_bus_message* m, char type, const json& v) {
  switch (type) {
    case 'y': {
      uint8_t x = v.get<uint8_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'b': {
      // A D-Bus boolean is passed to sd-bus as an int, not as a C++ bool.
      int x = v.get<bool>() ? 1 : 0;
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'n': {
      int16_t x = v.get<int16_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'q': {
      uint16_t x = v.get<uint16_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'i': {
      int32_t x = v.get<int32_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'u': {
      uint32_t x = v.get<uint32_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'x': {
      int64_t x = v.get<int64_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 't': {
      uint64_t x = v.get<uint64_t>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 'd': {
      double x = v.get<double>();
      return sd_bus_message_append_basic(m, type, &x);
    }
    case 's':
    case 'o':
    case 'g': {
      std::string x = v.get<std::string>();
      // String types pass the characters themselves, not the address of a variable as the numeric
      // cases do.
      return sd_bus_message_append_basic(m, type, x.c_str());
    }
    default:
      return -EINVAL;
  }
}

// Encodes v as one complete type, recursing into containers until AppendBasic takes the single
// values. On a negative result the message is left half built, with containers still open, so the
// caller must drop it.
int Append(sd_bus_message* m, std::string_view type, const json& v) {
  if (type.empty()) return -EINVAL;
  int r = 0;
  if (type[0] == 'v') {
    // The signature of a variant comes from the JSON value itself, so a variant inside an array or
    // struct needs the typed form too.
    auto [sig, value] = Typed(v);
    if ((r = sd_bus_message_open_container(m, 'v', sig.c_str())) < 0) return r;
    if ((r = Append(m, sig, value)) < 0) return r;
    return sd_bus_message_close_container(m);
  }
  if (type[0] == '(') {
    // sd-bus wants the struct's contents without brackets: "(ttt)" opens an 'r' container with
    // "ttt", and its members are then matched at offsets 0, 1 and 2.
    std::string contents(type.substr(1, type.size() - 2));
    if ((r = sd_bus_message_open_container(m, 'r', contents.c_str())) < 0) return r;
    size_t i = 0;
    for (const json& member : v) {
      size_t len = TypeLength(contents, i);
      // The JSON lists more members than the signature has types.
      if (len == 0) return -EINVAL;
      if ((r = Append(m, std::string_view(contents).substr(i, len), member)) < 0) return r;
      i += len;
    }
    return sd_bus_message_close_container(m);
  }
  if (type[0] == 'a') {
    std::string element(type.substr(1));
    // Opened with the element type even when v is empty, so an empty array still carries its
    // signature.
    if ((r = sd_bus_message_open_container(m, 'a', element.c_str())) < 0) return r;
    if (element[0] == '{') {
      // A dictionary key is a basic type and so one character: "{sv}" gives the entry "sv", key
      // "s" and value "v". Entries go out in the key order of the JSON library, not in the order
      // of the scenario text.
      std::string entry = element.substr(1, element.size() - 2);
      std::string key_type = entry.substr(0, 1);
      std::string value_type = entry.substr(1);
      for (auto it = v.begin(); it != v.end(); ++it) {
        if ((r = sd_bus_message_open_container(m, 'e', entry.c_str())) < 0) return r;
        // JSON object keys are strings, so a key of another type is parsed from its text: "5"
        // becomes the number 5.
        json key = key_type == "s" || key_type == "o" || key_type == "g" ? json(it.key())
                                                                         : json::parse(it.key());
        if ((r = AppendBasic(m, key_type[0], key)) < 0) return r;
        if ((r = Append(m, value_type, it.value())) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
      }
    } else {
      for (const json& item : v) {
        if ((r = Append(m, element, item)) < 0) return r;
      }
    }
    return sd_bus_message_close_container(m);
  }
  return AppendBasic(m, type[0], v);
}

struct State;

// One connection the fake serves: the bus, or a direct client of the private socket.
struct Connection {
  // Not owned; the state holds the connections and outlives them.
  State* state = nullptr;
  BusPtr bus;
  // Replies waiting for a full batch, oldest first, used when reply_batch is above 1.
  std::vector<MessagePtr> held;
};

struct State {
  json scenario;
  // Path to interface to property to typed value, as Get looks them up; filled by BuildObjects.
  json objects = json::object();
  std::FILE* call_log = nullptr;
  // Calls passed to Log, with or without a log file; hang_after is compared with it and CallCount
  // returns it.
  uint64_t calls = 0;
  size_t reply_batch = 1;
  bool silent = false;
  int64_t hang_after = -1;  // < 0: never
  // A list, because each bus filter keeps the address of its Connection, which must not move when
  // others are added or erased.
  std::list<Connection> connections;
};

void Log(State& state, const std::string& line) {
  ++state.calls;
  if (state.call_log == nullptr) return;
  // Flushed per call: the test reads the log as soon as its call returns.
  std::fprintf(state.call_log, "%s\n", line.c_str());
  std::fflush(state.call_log);
}

// Sends the newest first, so a client has to match replies to calls by serial and not by arrival.
void FlushHeld(Connection& c) {
  for (auto it = c.held.rbegin(); it != c.held.rend(); ++it)
    sd_bus_send(c.bus.get(), it->get(), nullptr);
  c.held.clear();
}

// Takes over the caller's reference to the reply. With reply_batch 3 the first two replies are
// held, and the third sends them all as 3, 2, 1.
void Send(Connection& c, sd_bus_message* reply) {
  if (c.state->reply_batch <= 1) {
    sd_bus_send(c.bus.get(), reply, nullptr);
    sd_bus_message_unref(reply);
    return;
  }
  c.held.emplace_back(reply);
  if (c.held.size() >= c.state->reply_batch) FlushHeld(c);
}

void ReplyError(Connection& c, sd_bus_message* call, const std::string& name,
                const std::string& message) {
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // An empty message becomes null, so the error goes out without a text.
  sd_bus_error_set(&error, name.c_str(), message.empty() ? nullptr : message.c_str());
  // Goes through Send, so errors are held and reordered like other replies.
  if (sd_bus_message_new_method_error(call, &reply, &error) >= 0) Send(c, reply);
  sd_bus_error_free(&error);
}

void ReplyError(Connection& c, sd_bus_message* call, const json& error) {
  ReplyError(c, call, error.value("name", "org.freedesktop.DBus.Error.Failed"),
             error.value("message", ""));
}

// Lists the units of the scenario itself, not state.objects, which is how a vanished unit can be
// listed and still have no object.
void ListUnits(Connection& c, sd_bus_message* call) {
  State& state = *c.state;
  Log(state, "ListUnits");
  if (state.scenario.contains("list_units_error")) {
    return ReplyError(c, call, state.scenario["list_units_error"]);
  }
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call, &reply) < 0) return;
  sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
  for (const json& unit : state.scenario.value("units", json::array())) {
    std::string name = unit.at("name");
    std::string path = UnitObjectPath(name);
    // The fixed fields say that the unit follows no other and has no queued job. The temporary
    // strings live until the call ends, by which time sd-bus has copied them into the message.
    sd_bus_message_append(
        reply, "(ssssssouso)", name.c_str(), unit.value("description", name).c_str(),
        unit.value("load_state", "loaded").c_str(), unit.value("active_state", "active").c_str(),
        unit.value("sub_state", "running").c_str(), "", path.c_str(), 0u, "", "/");
  }
  sd_bus_message_close_container(reply);
  Send(c, reply);
}

void Get(Connection& c, sd_bus_message* call) {
  State& state = *c.state;
  const char* interface = nullptr;
  const char* property = nullptr;
  if (sd_bus_message_read(call, "ss", &interface, &property) < 0) {
    return ReplyError(c, call, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid arguments");
  }
  const std::string path = sd_bus_message_get_path(call);
  // Logged before the silent check, so a test can see the calls that got no answer.
  Log(state, "Get " + path + " " + interface + " " + property);
  if (state.silent) return;
  auto object = state.objects.find(path);
  if (object == state.objects.end()) {
    return ReplyError(c, call, "org.freedesktop.DBus.Error.UnknownObject",
                      "Unknown object '" + path + "'.");
  }
  const json* value = nullptr;
  // Checked with contains first, because operator[] on a missing key would add a null entry to the
  // object.
  if (object->contains(interface) && (*object)[interface].contains(property)) {
    value = &(*object)[interface][property];
  }
  if (value == nullptr) {
    return ReplyError(c, call, "org.freedesktop.DBus.Error.UnknownProperty",
                      "Unknown property or interface.");
  }
  // A scenario can make a single property fail while the others on the object still answer.
  if (value->contains("error")) return ReplyError(c, call, (*value)["error"]);
  auto [signature, content] = Typed(*value);
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call, &reply) < 0) return;
  // Properties.Get returns a variant, so the value is put in the long form that Append expects for
  // "v": {"t": 5} goes out as a variant of type "t" holding 5.
  int r = Append(reply, "v", json{{"signature", signature}, {"value", content}});
  if (r < 0) {
    sd_bus_message_unref(reply);
    // The half-built reply is dropped and an error sent instead, so a bad scenario value shows at
    // the caller at once and not as a timeout.
    return ReplyError(c, call, "org.freedesktop.DBus.Error.Failed",
                      std::string("fake: cannot encode value: ") + std::strerror(-r));
  }
  Send(c, reply);
}

// Sees the messages of a connection ahead of the objects sd-bus would look up. Returning 1 marks
// the message as handled, so sd-bus adds no answer of its own; 0 passes it on.
int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& c = *static_cast<Connection*>(userdata);
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  const std::string interface =
      sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
  const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";

  State& state = *c.state;
  // Tested before the hang check, so Resume still works on a hung fake. Control calls are not
  // logged or counted, and the successful ones are answered directly, past the reply batch.
  if (path == kFakeControlPath && interface == kFakeControlInterface) {
    if (member == "CallCount") {
      sd_bus_reply_method_return(m, "t", state.calls);
    } else if (member == "Hang" || member == "Resume") {
      // The current count becomes the limit: after 7 calls hang_after is 7, and the next call
      // already meets it.
      state.hang_after = member == "Hang" ? static_cast<int64_t>(state.calls) : -1;
      sd_bus_reply_method_return(m, "");
    } else {
      ReplyError(c, m, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown control " + member);
    }
    return 1;
  }
  // With hang_after 2, the calls arriving at counts 0 and 1 are answered and the third is not.
  // Hung calls raise the count further, so this lasts until Resume sets -1.
  if (state.hang_after >= 0 && state.calls >= static_cast<uint64_t>(state.hang_after)) {
    // Counted, never answered: the caller's own timeout must end the call.
    const char* call_interface = nullptr;
    const char* property = nullptr;
    std::string what = member;
    // The arguments are read just to name the property in the log.
    if (member == "Get" && sd_bus_message_read(m, "ss", &call_interface, &property) >= 0) {
      what = "Get " + path + " " + call_interface + " " + property;
    }
    Log(state, "hung " + what);
    return 1;
  }
  if (path == unitscope::systemd::kManagerPath &&
      interface == unitscope::systemd::kManagerInterface && member == "ListUnits") {
    ListUnits(c, m);
  } else if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
    Get(c, m);
  } else {
    Log(*c.state, member);
    ReplyError(c, m, "org.freedesktop.DBus.Error.UnknownMethod",
               "Unknown method " + member + " or interface " + interface + ".");
  }
  return 1;
}

// Takes ownership of the bus. The Connection goes into the list first, so the address given to the
// filter is its final one.
Connection& AddConnection(State& state, sd_bus* bus) {
  Connection& c = state.connections.emplace_back();
  c.state = &state;
  c.bus.reset(bus);
  int r = sd_bus_add_filter(bus, nullptr, OnMessage, &c);
  if (r < 0) Die("add filter", r);
  return c;
}

// Must run before any client is accepted: main takes the first connection in the list for the bus.
void ConnectToBus(State& state) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) Die("new bus", r);
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // There is no fallback to the default address, so the fake cannot end up on the real system bus
  // by mistake.
  if (address == nullptr) Die("DBUS_SYSTEM_BUS_ADDRESS not set", EINVAL);
  if ((r = sd_bus_set_address(bus, address)) < 0) Die("bus address", r);
  // Has to be set before the start: it makes sd-bus say Hello to the daemon, which direct
  // connections do not do.
  sd_bus_set_bus_client(bus, 1);
  if ((r = sd_bus_start(bus)) < 0) Die("connect", r);
  // The filter is in place before the names are requested, as calls may arrive as soon as a name
  // is owned.
  Connection& c = AddConnection(state, bus);
  json names = state.scenario.value("names", json::array({"org.freedesktop.systemd1"}));
  for (const json& name : names) {
    // Without flags the request neither queues nor replaces an owner, so a name already taken ends
    // the program.
    r = sd_bus_request_name(c.bus.get(), name.get<std::string>().c_str(), 0);
    if (r < 0) Die("request name " + name.get<std::string>(), r);
  }
}

int ListenOn(const std::string& path) {
  // Non-blocking, so Accept can take clients until none is left without stalling the main loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) Die("socket", errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >= and not >.
  if (path.size() >= sizeof addr.sun_path) Die("socket path too long", ENAMETOOLONG);
  std::strcpy(addr.sun_path, path.c_str());
  // A socket file left by an earlier run would make bind fail.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) Die("bind " + path, errno);
  if (listen(fd, 64) < 0) Die("listen", errno);
  return fd;
}

void Accept(State& state, int listen_fd) {
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The usual way out: no further client is waiting.
    if (fd < 0) return;
    sd_bus* bus = nullptr;
    sd_id128_t id;
    sd_id128_randomize(&id);
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, fd, fd) < 0 ||
        sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0) {
      close(fd);
      sd_bus_unref(bus);
      continue;
    }
    AddConnection(state, bus);
  }
}

// Starts from "objects" and lays the properties of the units over it, so where both give the same
// property the unit's value wins.
void BuildObjects(State& state) {
  state.objects = state.scenario.value("objects", json::object());
  for (const json& unit : state.scenario.value("units", json::array())) {
    if (unit.value("vanished", false)) continue;
    json& object = state.objects[UnitObjectPath(unit.at("name").get<std::string>())];
    // operator[] has just added a null for a new path. Made an object, it lets a unit without
    // properties answer UnknownProperty and not UnknownObject.
    if (object.is_null()) object = json::object();
    // Kept in a variable because items() refers to its container, and a temporary would be gone
    // before the loop ran.
    const json interfaces = unit.value("properties", json::object());
    for (auto& [interface, properties] : interfaces.items()) {
      for (auto& [property, value] : properties.items()) object[interface][property] = value;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fake_bus_service SCENARIO.json [CALL_LOG]\n";
    return 2;
  }
  // Writing to a client that has gone should fail with an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  State state;
  try {
    std::ifstream in(argv[1]);
    state.scenario = json::parse(in);
    BuildObjects(state);
  } catch (const std::exception& e) {
    std::cerr << "fake_bus_service: scenario " << argv[1] << ": " << e.what() << "\n";
    return 2;
  }
  const std::string call_log = argc > 2 ? argv[2] : state.scenario.value("call_log", "");
  if (!call_log.empty()) {
    state.call_log = std::fopen(call_log.c_str(), "a");
    if (state.call_log == nullptr) Die("open " + call_log, errno);
  }
  state.reply_batch = state.scenario.value("reply_batch", 1);
  state.silent = state.scenario.value("silent", false);
  state.hang_after = state.scenario.value("hang_after", int64_t{-1});

  if (state.scenario.value("bus", true)) ConnectToBus(state);
  int listen_fd = -1;
  if (state.scenario.contains("private_socket")) {
    listen_fd = ListenOn(state.scenario["private_socket"].get<std::string>());
  }
  // endl flushes, which matters when standard output is a pipe and a test waits for this line
  // before it calls.
  std::cout << "ready" << std::endl;

  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (auto it = state.connections.begin(); it != state.connections.end();) {
      Connection& c = *it;
      int r = 0;
      // Run until nothing is left: sd-bus may already have read messages into its own queue, and
      // poll would not report those.
      while ((r = sd_bus_process(c.bus.get(), nullptr)) > 0) {
      }
      // No call is waiting, so a partial batch goes out now. With reply_batch 3 and a client that
      // sent two calls and waits, the replies would otherwise stay held.
      FlushHeld(c);
      if (r < 0 || sd_bus_is_open(c.bus.get()) <= 0) {
        // A direct client went away; the bus connection going means the test bus is gone.
        if (&c == &state.connections.front() && state.scenario.value("bus", true)) return 0;
        it = state.connections.erase(it);
        continue;
      }
      // Asked anew each round, since the events include writing just while sd-bus has output
      // pending.
      fds.push_back(pollfd{sd_bus_get_fd(c.bus.get()),
                           static_cast<short>(sd_bus_get_events(c.bus.get())), 0});
      polled.push_back(&c);
      ++it;
    }
    // Added last, so that fds.back() below is the listening socket.
    if (listen_fd >= 0) fds.push_back(pollfd{listen_fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) Die("poll", errno);
    // A new client is first processed at the top of the next round, before poll can block again.
    if (listen_fd >= 0 && (fds.back().revents & POLLIN)) Accept(state, listen_fd);
  }
}
