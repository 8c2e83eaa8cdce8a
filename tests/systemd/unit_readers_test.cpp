/*
 * Checks how the systemd metric families turn one D-Bus property into samples, by playing a table
 * of cases against a fake service. Cases() feeds both sides: Scenario() builds the units the fake
 * serves from it, and the first test walks it again, collects one unit for one family and compares
 * labels, values and the reads the fake recorded. The state family, which needs no read, has its
 * own test without a connection.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "metrics/base_metrics.h"
#include "support/fake_service.h"
#include "support/recording_sink.h"
#include "support/test_bus.h"
#include "systemd/bus.h"
#include "systemd/families.h"
#include "systemd/unit_collection.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;
using Labels = std::vector<std::string>;

// One sample the sink must have received. Labels are compared by position, so they follow the
// order of the family's label names; a row's samples are compared in order too.
struct Expected {
  Labels labels;
  double value;
};

// One family reading one unit whose property holds `value` (null: the unit lacks it).
struct ReaderCase {
  const char* family;
  const char* unit;
  const char* active_state;
  const char* interface;  // null: no read expected
  const char* property;
  // An object with the D-Bus type code as its key: "t" is an unsigned and "x" a signed 64-bit
  // number, "u" and "i" the same in 32 bits, "s" a string. The key "error" makes the read fail
  // instead. A wrong code must give no sample even if the number fits, as for k3.service, whose 3
  // comes as "x".
  json value;
  std::vector<Expected> samples;
};

const char* const kUnit = "org.freedesktop.systemd1.Unit";
const char* const kService = "org.freedesktop.systemd1.Service";
const char* const kMount = "org.freedesktop.systemd1.Mount";
const char* const kSocket = "org.freedesktop.systemd1.Socket";
const char* const kTimer = "org.freedesktop.systemd1.Timer";
// 2^64 - 1. A double has 53 bits of precision, so it converts to 2^64, the figure the IP ingress
// row expects. Scaled to seconds it is the 18446744073709.551615 of unit t3, while the task count
// rows expect no sample for it.
constexpr uint64_t kAllBits = UINT64_MAX;

// Unit names must differ from row to row, because Scenario() puts all rows into one service. A row
// without samples can mean two things: for k6.socket no read may happen, as the interface is null,
// while for n5.service the read is expected and yields nothing.
const std::vector<ReaderCase>& Cases() {
  // Built at the first call and never destroyed, so the returned reference stays valid until the
  // process ends.
  static const auto* cases = new std::vector<ReaderCase>{
      // Start time: read only for active units, 0 without a read otherwise.
      {"systemd_unit_start_time_seconds",
       "s1.service",
       "active",
       kUnit,
       "ActiveEnterTimestamp",
       {{"t", 1500000}},
       {{{"s1.service", "service"}, 1.5}}},
      {"systemd_unit_start_time_seconds",
       "s2.service",
       "inactive",
       nullptr,
       nullptr,
       nullptr,
       {{{"s2.service", "service"}, 0}}},
      {"systemd_unit_start_time_seconds",
       "s3.socket",
       "reloading",
       nullptr,
       nullptr,
       nullptr,
       {{{"s3.socket", "socket"}, 0}}},
      {"systemd_unit_start_time_seconds",
       "s4.service",
       "active",
       kUnit,
       "ActiveEnterTimestamp",
       {{"x", 1500000}},
       {}},
      // Transition times scale microseconds to seconds; 0 and all bits are emitted.
      {"systemd_unit_active_enter_time_seconds",
       "t1.target",
       "active",
       kUnit,
       "ActiveEnterTimestamp",
       {{"t", 0}},
       {{{"t1.target", "target"}, 0}}},
      {"systemd_unit_active_exit_time_seconds",
       "t2.socket",
       "active",
       kUnit,
       "ActiveExitTimestamp",
       {{"t", 2500000}},
       {{{"t2.socket", "socket"}, 2.5}}},
      {"systemd_unit_inactive_enter_time_seconds",
       "t3",
       "inactive",
       kUnit,
       "InactiveEnterTimestamp",
       {{"t", kAllBits}},
       {{{"t3", "t3"}, 18446744073709.551615}}},
      {"systemd_unit_inactive_exit_time_seconds",
       "t4.mount",
       "active",
       kUnit,
       "InactiveExitTimestamp",
       {{"u", 5}},
       {}},
      // Task counts skip the no-value marker; the labels differ between the two families.
      {"systemd_unit_tasks_current",
       "k1.service",
       "active",
       kService,
       "TasksCurrent",
       {{"t", 3}},
       {{{"k1.service"}, 3}}},
      {"systemd_unit_tasks_current",
       "k2.service",
       "active",
       kService,
       "TasksCurrent",
       {{"t", kAllBits}},
       {}},
      {"systemd_unit_tasks_current",
       "k3.service",
       "active",
       kService,
       "TasksCurrent",
       {{"x", 3}},
       {}},
      {"systemd_unit_tasks_max",
       "k4.service",
       "active",
       kService,
       "TasksMax",
       {{"t", 4915}},
       {{{"k4.service", "service"}, 4915}}},
      {"systemd_unit_tasks_max",
       "k5.service",
       "active",
       kService,
       "TasksMax",
       {{"t", kAllBits}},
       {}},
      {"systemd_unit_tasks_max", "k6.socket", "active", nullptr, nullptr, nullptr, {}},
      // Restart count: unsigned 32-bit only.
      {"systemd_service_restart_total",
       "r1.service",
       "active",
       kService,
       "NRestarts",
       {{"u", 4}},
       {{{"r1.service"}, 4}}},
      {"systemd_service_restart_total",
       "r2.service",
       "active",
       kService,
       "NRestarts",
       {{"i", 4}},
       {}},
      {"systemd_service_restart_total",
       "r3.service",
       "active",
       kService,
       "NRestarts",
       {{"t", 4}},
       {}},
      // Timer trigger: never triggered is 0.
      {"systemd_timer_last_trigger_seconds",
       "m1.timer",
       "active",
       kTimer,
       "LastTriggerUSec",
       {{"t", 0}},
       {{{"m1.timer"}, 0}}},
      {"systemd_timer_last_trigger_seconds",
       "m2.timer",
       "active",
       kTimer,
       "LastTriggerUSec",
       {{"t", 1700000000250000}},
       {{{"m2.timer"}, 1700000000.25}}},
      {"systemd_timer_last_trigger_seconds", "m3.service", "active", nullptr, nullptr, nullptr, {}},
      // Socket counters: unsigned 32-bit, up to its maximum.
      {"systemd_socket_accepted_connections_total",
       "c1.socket",
       "active",
       kSocket,
       "NAccepted",
       {{"u", 4294967295u}},
       {{{"c1.socket"}, 4294967295.0}}},
      {"systemd_socket_current_connections",
       "c2.socket",
       "active",
       kSocket,
       "NConnections",
       {{"i", 3}},
       {}},
      {"systemd_socket_current_connections",
       "c3.socket",
       "active",
       kSocket,
       "NConnections",
       {{"u", 2}},
       {{{"c3.socket"}, 2}}},
      {"systemd_socket_refused_connections_total",
       "c4.socket",
       "active",
       kSocket,
       "NRefused",
       {{"u", 0}},
       {{{"c4.socket"}, 0}}},
      // IP accounting keeps the no-value marker: 2^64.
      {"systemd_service_ip_ingress_bytes",
       "i1.service",
       "active",
       kService,
       "IPIngressBytes",
       {{"t", kAllBits}},
       {{{"i1.service"}, 18446744073709551616.0}}},
      {"systemd_service_ip_egress_bytes",
       "i2.service",
       "active",
       kService,
       "IPEgressBytes",
       {{"t", 512}},
       {{{"i2.service"}, 512}}},
      {"systemd_service_ip_ingress_packets_total",
       "i3.service",
       "active",
       kService,
       "IPIngressPackets",
       {{"u", 7}},
       {}},
      {"systemd_service_ip_egress_packets_total",
       "i4.service",
       "inactive",
       kService,
       "IPEgressPackets",
       {{"t", 12}},
       {{{"i4.service"}, 12}}},
      // Metadata: text only; services and mounts fill different labels.
      {"systemd_unit_info",
       "n1.service",
       "active",
       kService,
       "Type",
       {{"s", "simple"}},
       {{{"n1.service", "service", "", "simple"}, 1}}},
      {"systemd_unit_info",
       "n2.mount",
       "active",
       kMount,
       "Type",
       {{"s", "ext4"}},
       {{{"n2.mount", "mount", "ext4", ""}, 1}}},
      {"systemd_unit_info", "n3.service", "active", kService, "Type", {{"u", 1}}, {}},
      {"systemd_unit_info", "n4.swap", "active", nullptr, nullptr, nullptr, {}},
      {"systemd_unit_info", "n5.service", "active", kService, "Type", nullptr, {}},
      // A failed read: an error reply, or a unit that is gone.
      {"systemd_unit_tasks_current",
       "e1.service",
       "active",
       kService,
       "TasksCurrent",
       {{"error", {{"name", "org.freedesktop.DBus.Error.AccessDenied"}}}},
       {}},
      {"systemd_unit_tasks_current",
       "gone.service",
       "active",
       kService,
       "TasksCurrent",
       nullptr,
       {}},
  };
  return *cases;
}

json Scenario() {
  json units = json::array();
  for (const ReaderCase& c : Cases()) {
    json unit = {{"name", c.unit}, {"active_state", c.active_state}};
    // This row's value is null as well, so the unit has no properties either. n5.service has the
    // null without the flag, which tells a missing property from a missing unit.
    if (std::string(c.unit) == "gone.service") unit["vanished"] = true;
    if (c.interface != nullptr && !c.value.is_null()) {
      // For s1.service this gives {"org.freedesktop.systemd1.Unit": {"ActiveEnterTimestamp": {"t":
      // 1500000}}}. The doubled braces matter: with single ones the JSON library would build an
      // array of two.
      unit["properties"] = {{c.interface, {{c.property, c.value}}}};
    }
    units.push_back(unit);
  }
  return {{"units", units}};
}

// Makes the list entry by hand instead of asking the fake for its units, so the calls recorded
// later are property reads alone.
UnitEntry Entry(const ReaderCase& c) {
  UnitEntry unit;
  unit.name = c.unit;
  unit.load_state = "loaded";
  unit.active_state = c.active_state;
  return unit;
}

// One bus, fake and connection serve all rows and are created in that order, as the fake takes the
// bus's directory and the connection needs a bus to reach.
TEST(UnitReaders, ReadConvertAndLabelEachFamilysValue) {
  test::TestBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  test::FakeService fake(Scenario(), bus.dir());
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = openSystemBus();
  ASSERT_TRUE(conn.ok()) << conn.error().text;

  for (const ReaderCase& c : Cases()) {
    SCOPED_TRACE(std::string(c.family) + " " + c.unit);
    auto family = FindSystemdFamily(c.family);
    ASSERT_TRUE(family.ok()) << family.error().text;
    auto base = metrics::baseMetrics::New(std::string((*family)->name),
                                          std::string((*family)->help), (*family)->labels);
    // The fake outlives the row, so without this the reads of earlier rows would show up in the
    // comparison below.
    fake.ClearCalls();
    metrics::testing::RecordingSink stream;
    collectUnitMetrics(*conn, stream, *base, **family, {Entry(c)}, 1);
    const auto& samples = stream.samples;

    // Fatal, because the loop would index past the expected samples if more had come.
    ASSERT_EQ(samples.size(), c.samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].desc->name, c.family);
      EXPECT_EQ(samples[i].label_values, c.samples[i].labels);
      EXPECT_DOUBLE_EQ(samples[i].value, c.samples[i].value);
    }
    // Stays empty for a null interface, so a needless read fails the test even if the samples are
    // right. Otherwise it holds one entry, so reading the property twice fails too.
    std::vector<std::string> calls;
    if (c.interface != nullptr) {
      calls.push_back("Get " + UnitObjectPath(c.unit) + " " + c.interface + " " + c.property);
    }
    EXPECT_EQ(fake.Calls(), calls);
  }
}

TEST(UnitReaders, UnitStateGivesFiveSamplesWithAtMostOneSetAndNoRead) {
  const std::vector<std::string> states = {"active", "activating", "deactivating", "inactive",
                                           "failed"};
  auto family = FindSystemdFamily("systemd_unit_state");
  ASSERT_TRUE(family.ok());
  auto base = metrics::baseMetrics::New(std::string((*family)->name), std::string((*family)->help),
                                        (*family)->labels);
  // No connection at all: a read could only fail and give fewer samples.
  Bus closed(nullptr);
  // "reloading" and the empty string match none of the five states and must give five zeros. The
  // other inputs set one sample to 1 and leave four at 0.
  for (const char* active :
       {"active", "activating", "deactivating", "inactive", "failed", "reloading", ""}) {
    UnitEntry unit;
    unit.name = "x.device.service";
    unit.load_state = "loaded";
    unit.active_state = active;
    metrics::testing::RecordingSink stream;
    collectUnitMetrics(closed, stream, *base, **family, {unit}, 1);
    const auto& samples = stream.samples;
    ASSERT_EQ(samples.size(), states.size());
    for (size_t i = 0; i < states.size(); ++i) {
      // The type is what follows the last dot, so x.device.service is a service and not a device.
      EXPECT_EQ(samples[i].label_values, (Labels{"x.device.service", "service", states[i]}));
      EXPECT_EQ(samples[i].value, states[i] == active ? 1.0 : 0.0) << active;
    }
  }
}

}  // namespace
}  // namespace unitscope::systemd
