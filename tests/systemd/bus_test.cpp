/*
 * Runs the bus layer against a fake service on a private bus and checks the values, the error
 * texts and the calls the fake recorded. A test typically hands Serve a JSON scenario, opens a
 * connection and reads through it. In a scenario a value is an object with one key, its D-Bus
 * signature, so {"t", 5} is an unsigned 64-bit 5. Serve has to come before the open, since the
 * fake is what answers.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/bus.h"
#include "systemd/property_read.h"
#include "systemd/unit_list.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so the bus, the scenario and the record of calls
// are not shared between tests.
class BusTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a running
  // bus.
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }

  // Starts the fake manager; the test fails if it does not come up.
  void Serve(json scenario) {
    fake_ = std::make_unique<test::FakeService>(scenario, bus_.dir());
    ASSERT_TRUE(fake_->ok()) << fake_->error();
  }

  // An address in the bus's own directory under a name the caller leaves unused, so that
  // connecting fails with ENOENT whatever runs on the machine.
  std::string Missing(const std::string& name) const {
    return "unix:path=" + bus_.dir() + "/" + name;
  }

  // Declared before the fake because members are destroyed in reverse order: the fake goes first,
  // while its bus still runs.
  test::TestBus bus_;
  std::unique_ptr<test::FakeService> fake_;
};

// Strings, int32, booleans and filled containers of just these are expected bare. The other
// signatures carry @ and their type, and so does the empty string array, which has no element to
// show its type. A variant puts the annotated value in angle brackets.
TEST_F(BusTest, ReadManagerPropertyGivesTheGodbusTextForm) {
  // The rows also pin edge cases: UINT64_MAX must come out exact, which a detour through a double
  // or a signed type would spoil. A printable é stays as it is, while the no-break space and
  // U+2028 are escaped. Dictionary keys come out sorted.
  const struct {
    const char* property;
    json value;
    const char* text;
  } cases[] = {
      {"WatchdogDevice", {{"s", "/dev/watchdog0"}}, R"("/dev/watchdog0")"},
      {"Empty", {{"s", ""}}, R"("")"},
      {"Escapes", {{"s", "a\"b\\c\nd\te\x01\x7f"}}, R"("a\"b\\c\nd\te\x01\x7f")"},
      {"Unicode", {{"s", "caf\xc3\xa9 \xc2\xa0\xe2\x80\xa8"}}, R"("café \u00a0\u2028")"},
      {"FinishTimestamp", {{"t", 1500000}}, "@t 1500000"},
      {"Infinity", {{"t", UINT64_MAX}}, "@t 18446744073709551615"},
      {"Unsigned32", {{"u", 7}}, "@u 7"},
      {"Signed64", {{"x", -1}}, "@x -1"},
      {"Signed32", {{"i", -3}}, "-3"},
      {"Flag", {{"b", true}}, "true"},
      {"Byte", {{"y", 10}}, "@y 0xa"},
      {"Double", {{"d", 1.5}}, "@d 1.5"},
      {"BigDouble", {{"d", 1e6}}, "@d 1e+06"},
      {"Path", {{"o", "/org/x"}}, R"(@o "/org/x")"},
      {"Strings", {{"as", json::array({"a", "b"})}}, R"(["a", "b"])"},
      {"NoStrings", {{"as", json::array()}}, "@as []"},
      {"Numbers", {{"at", json::array({1, 2})}}, "@at [1, 2]"},
      {"Struct", {{"(ttt)", json::array({1, 2, 3})}}, "@(ttt) [1, 2, 3]"},
      {"Mixed", {{"(si)", json::array({"x", 2})}}, R"(["x", 2])"},
      {"Dict", {{"a{su}", {{"b", 2}, {"a", 1}}}}, R"(@a{su} {"a": 1, "b": 2})"},
      {"Variant", {{"v", {{"t", 5}}}}, "<@t 5>"},
  };
  json properties = json::object();
  // The whole table becomes properties of one object, so one fake serves all rows; a property name
  // used twice would overwrite the earlier value.
  for (const auto& c : cases) properties[c.property] = c.value;
  Serve({{"objects",
          {{"/org/freedesktop/systemd1", {{"org.freedesktop.systemd1.Manager", properties}}}}}});

  // With nullopt there is no second address to fall back on, so a failed connect to the test bus
  // shows up here.
  auto conn = openSystemdConnection(bus_.address(), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  for (const auto& c : cases) {
    auto text = readManagerProperty(*conn, c.property);
    ASSERT_TRUE(text.ok()) << c.property << ": " << text.error().text;
    EXPECT_EQ(*text, c.text) << c.property;
  }
}

// An accessor gives a value only for its own signature: the 5 sent as t is nullopt when asked for
// as Uint32, although it would fit.
TEST_F(BusTest, ReadUnitPropertyKeepsTheDBusType) {
  Serve({{"units",
          {{{"name", "web-1.service"},
            {"properties",
             {{"org.freedesktop.systemd1.Service",
               {{"TasksCurrent", {{"t", 5}}},
                {"NRestarts", {{"u", 7}}},
                {"Type", {{"s", "simple"}}},
                {"TasksMax", {{"x", -1}}},
                {"NConnections", {{"i", 3}}}}}}}}}}});
  auto conn = openSystemdConnection(bus_.address(), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  const char* kService = "org.freedesktop.systemd1.Service";

  auto tasks = readUnitProperty(*conn, "web-1.service", kService, "TasksCurrent");
  ASSERT_TRUE(tasks.ok()) << tasks.error().text;
  EXPECT_EQ(tasks->Uint64(), 5u);
  EXPECT_EQ(tasks->Uint32(), std::nullopt);

  auto restarts = readUnitProperty(*conn, "web-1.service", kService, "NRestarts");
  ASSERT_TRUE(restarts.ok());
  EXPECT_EQ(restarts->Uint32(), 7u);
  EXPECT_EQ(restarts->Uint64(), std::nullopt);

  auto type = readUnitProperty(*conn, "web-1.service", kService, "Type");
  ASSERT_TRUE(type.ok());
  // Text() returns a pointer, so it is checked before the comparison dereferences it.
  ASSERT_NE(type->Text(), nullptr);
  EXPECT_EQ(*type->Text(), "simple");

  // Signed values of the same width are another type, not a number to convert.
  auto max = readUnitProperty(*conn, "web-1.service", kService, "TasksMax");
  ASSERT_TRUE(max.ok());
  // The signature is checked as well, to show that the value did arrive and that only the accessor
  // turns it down.
  EXPECT_EQ(max->signature, "x");
  EXPECT_EQ(max->Uint64(), std::nullopt);
  auto connections = readUnitProperty(*conn, "web-1.service", kService, "NConnections");
  ASSERT_TRUE(connections.ok());
  EXPECT_EQ(connections->Uint32(), std::nullopt);

  // Comparing the whole list shows that each read costs exactly one Get, with no lookup of the
  // unit before it. In the object path, bytes other than letters and digits become an underscore
  // and their hex code: "-" is 2d and "." is 2e, so web-1.service turns into web_2d1_2eservice.
  EXPECT_EQ(fake_->Calls(), (std::vector<std::string>{
                                "Get /org/freedesktop/systemd1/unit/web_2d1_2eservice " +
                                    std::string(kService) + " TasksCurrent",
                                "Get /org/freedesktop/systemd1/unit/web_2d1_2eservice " +
                                    std::string(kService) + " NRestarts",
                                "Get /org/freedesktop/systemd1/unit/web_2d1_2eservice " +
                                    std::string(kService) + " Type",
                                "Get /org/freedesktop/systemd1/unit/web_2d1_2eservice " +
                                    std::string(kService) + " TasksMax",
                                "Get /org/freedesktop/systemd1/unit/web_2d1_2eservice " +
                                    std::string(kService) + " NConnections",
                            }));
}

// An error reply is reported by its message, and by its D-Bus error name when it has no message.
TEST_F(BusTest, ErrorRepliesBecomeTheirMessageOrTheirName) {
  // Two failures are scripted as error values. The other two come from the fake itself, for a
  // property the scenario lacks and for a unit marked vanished, which has no object behind it.
  Serve({{"units",
          {{{"name", "a.service"},
            {"properties",
             {{"org.freedesktop.systemd1.Unit",
               {{"WithMessage",
                 {{"error",
                   {{"name", "org.freedesktop.DBus.Error.AccessDenied"},
                    {"message", "Access denied"}}}}},
                {"WithoutMessage",
                 {{"error", {{"name", "org.freedesktop.systemd1.NoSuchUnit"}}}}}}}}}},
           {{"name", "gone.service"}, {"vanished", true}}}}});
  auto conn = openSystemdConnection(bus_.address(), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  const struct {
    const char* unit;
    const char* property;
    std::string error;
  } cases[] = {
      {"a.service", "WithMessage", "Access denied"},
      {"a.service", "WithoutMessage", "org.freedesktop.systemd1.NoSuchUnit"},
      {"a.service", "Missing", "Unknown property or interface."},
      {"gone.service", "Id", "Unknown object '/org/freedesktop/systemd1/unit/gone_2eservice'."},
  };
  for (const auto& c : cases) {
    auto value = readUnitProperty(*conn, c.unit, "org.freedesktop.systemd1.Unit", c.property);
    // Stops before error() is asked of a result that holds a value.
    ASSERT_FALSE(value.ok()) << c.property;
    EXPECT_EQ(value.error().text, c.error) << c.property;
  }
}

// b.service stands before a.socket in the scenario, so sorted output would fail. The vanished unit
// still has its row, because the list does not depend on the unit's object.
TEST_F(BusTest, ListUnitsGivesEveryRowInReplyOrder) {
  Serve({{"units",
          {{{"name", "b.service"},
            {"description", "B"},
            {"load_state", "loaded"},
            {"active_state", "failed"},
            {"sub_state", "failed"}},
           {{"name", "a.socket"}, {"load_state", "not-found"}, {"active_state", "inactive"}},
           {{"name", "gone.timer"}, {"vanished", true}}}}});
  auto conn = openSystemdConnection(bus_.address(), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto units = ListUnits(*conn);
  ASSERT_TRUE(units.ok()) << units.error().text;
  ASSERT_EQ(units->size(), 3u);
  const UnitEntry& b = (*units)[0];
  EXPECT_EQ(b.name, "b.service");
  EXPECT_EQ(b.description, "B");
  EXPECT_EQ(b.load_state, "loaded");
  EXPECT_EQ(b.active_state, "failed");
  EXPECT_EQ(b.sub_state, "failed");
  EXPECT_EQ(b.path, "/org/freedesktop/systemd1/unit/b_2eservice");
  // Job id 0 with the path "/" is how systemd reports a unit that has no job queued.
  EXPECT_EQ(b.job_id, 0u);
  EXPECT_EQ(b.job_path, "/");
  EXPECT_EQ((*units)[1].name, "a.socket");
  EXPECT_EQ((*units)[1].load_state, "not-found");
  EXPECT_EQ((*units)[2].name, "gone.timer");
  // One call for three units: the rows are filled from the list reply alone, without a Get per
  // unit.
  EXPECT_EQ(fake_->Calls(), std::vector<std::string>{"ListUnits"});
}

TEST_F(BusTest, ListUnitsErrorCarriesTheReplyText) {
  // Only the list call is scripted to fail, so the open succeeds and the error has to come out of
  // ListUnits.
  Serve({{"list_units_error",
          {{"name", "org.freedesktop.DBus.Error.AccessDenied"}, {"message", "Not allowed"}}}});
  auto conn = openSystemdConnection(bus_.address(), std::nullopt);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto units = ListUnits(*conn);
  ASSERT_FALSE(units.ok());
  EXPECT_EQ(units.error().text, "Not allowed");
}

// The part after the last dot is the property and everything before it the interface, here
// org.freedesktop.resolve1.Manager and CacheStatistics.
TEST_F(BusTest, ReadObjectPropertySplitsAtTheLastDot) {
  // The fake has to own the resolver's name too, or the call below would find no one to answer it.
  Serve({{"names", {"org.freedesktop.resolve1"}},
         {"objects",
          {{"/org/freedesktop/resolve1",
            {{"org.freedesktop.resolve1.Manager",
              {{"CacheStatistics", {{"(ttt)", {3, 20, 7}}}}}}}}}}});
  // Takes no address: it follows DBUS_SYSTEM_BUS_ADDRESS, which the fixture's bus has set to
  // itself.
  auto conn = openSystemBus();
  ASSERT_TRUE(conn.ok()) << conn.error().text;

  auto stats = readObjectProperty(*conn, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                  "org.freedesktop.resolve1.Manager.CacheStatistics");
  ASSERT_TRUE(stats.ok()) << stats.error().text;
  // The struct (ttt) arrives as a list of members, each with its own type, and so each is read
  // with Uint64.
  ASSERT_NE(stats->Members(), nullptr);
  ASSERT_EQ(stats->Members()->size(), 3u);
  EXPECT_EQ((*stats->Members())[0].Uint64(), 3u);
  EXPECT_EQ((*stats->Members())[1].Uint64(), 20u);
  EXPECT_EQ((*stats->Members())[2].Uint64(), 7u);

  // No dot, nothing after the last dot, and nothing at all: each leaves no usable pair of
  // interface and property.
  for (const char* bad : {"NoDot", "org.freedesktop.resolve1.Manager.", ""}) {
    auto value =
        readObjectProperty(*conn, "org.freedesktop.resolve1", "/org/freedesktop/resolve1", bad);
    ASSERT_FALSE(value.ok()) << bad;
    EXPECT_EQ(value.error().text, std::string("dbus: invalid property ") + bad);
  }
  // Only the valid read is on record, so the three bad names were refused before anything was
  // sent.
  EXPECT_EQ(fake_->Calls(),
            std::vector<std::string>{"Get /org/freedesktop/resolve1 "
                                     "org.freedesktop.resolve1.Manager CacheStatistics"});
}

// Needs no fake, because both addresses name sockets that do not exist and every open ends at
// connect.
TEST_F(BusTest, FailedOpenSaysWhatFailedAndWhy) {
  const std::string system = Missing("no-bus");
  const std::string fallback = Missing("no-private");
  auto without_fallback = openSystemdConnection(system, std::nullopt);
  ASSERT_FALSE(without_fallback.ok());
  EXPECT_EQ(without_fallback.error().text, "connect " + system + ": No such file or directory");

  // When both fail, the private socket's error is the one reported.
  auto with_fallback = openSystemdConnection(system, fallback);
  ASSERT_FALSE(with_fallback.ok());
  EXPECT_EQ(with_fallback.error().text, "connect " + fallback + ": No such file or directory");

  // Replaces the address the fixture's bus has set, until the end of this test.
  test::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", system);
  auto system_bus = openSystemBus();
  ASSERT_FALSE(system_bus.ok());
  EXPECT_EQ(system_bus.error().text, "connect " + system + ": No such file or directory");
}

TEST_F(BusTest, FailedHelloSurfacesAtOpen) {
  // A direct server has no bus driver: connecting and authenticating work, Hello does not.
  const std::string address = "unix:path=" + bus_.dir() + "/private";
  // With "bus" false the fake stays off the bus and serves its manager directly on the private
  // socket.
  Serve({{"bus", false}, {"private_socket", bus_.dir() + "/private"}});
  // The second argument asks for the Hello call after authentication.
  auto as_client = openBus(address, true);
  ASSERT_FALSE(as_client.ok());
  // rfind from position 0 tests for a prefix; what follows the address is left open.
  EXPECT_EQ(as_client.error().text.rfind("authenticate and hello " + address + ": ", 0), 0u)
      << as_client.error().text;
  // The same address opens without Hello, so the failure above was neither the connect nor the
  // authentication.
  EXPECT_TRUE(openBus(address, false).ok());
}

// The fallback has to be opened without Hello, since the fake's direct socket fails that call.
TEST_F(BusTest, PrivateSocketServesTheManagerWhenTheSystemBusFails) {
  const std::string private_socket = bus_.dir() + "/private";
  Serve({{"bus", false}, {"private_socket", private_socket}, {"units", {{{"name", "a.service"}}}}});
  auto conn = openSystemdConnection(Missing("no-bus"), "unix:path=" + private_socket);
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto units = ListUnits(*conn);
  ASSERT_TRUE(units.ok()) << units.error().text;
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].name, "a.service");
}

// The overload without arguments must reach the fixture's bus through the environment, as
// openSystemBus does.
TEST_F(BusTest, ProcessDefaultUsesTheEnvironmentAddress) {
  Serve({{"units", {{{"name", "a.service"}}}}});
  auto conn = openSystemdConnection();
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto units = ListUnits(*conn);
  ASSERT_TRUE(units.ok()) << units.error().text;
  EXPECT_EQ(units->size(), 1u);
}

}  // namespace
}  // namespace unitscope::systemd
