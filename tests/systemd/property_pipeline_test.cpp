#include "systemd/property_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/test_bus.h"
#include "systemd/bus.h"
#include "systemd/unit_path.h"

namespace unitscope::systemd {
namespace {

using nlohmann::json;

constexpr size_t kSteps = 40;
const char* const kInterface = "org.freedesktop.systemd1.Unit";

std::string UnitName(size_t i) {
  return fmt::format("u{}.service", i);
}

// Step i reads "Value" of unit i, except that every third step makes no read and every fifth
// reads a property the unit does not have.
std::optional<PropertyRequest> Step(size_t i) {
  if (i % 3 == 2) return std::nullopt;
  return PropertyRequest{std::string(kSystemdBusName), UnitObjectPath(UnitName(i)), kInterface,
                         i % 5 == 4 ? "Missing" : "Value"};
}

bool Fill(const std::optional<PropertyRequest>& step, PropertyRequest& request) {
  if (step) request = *step;
  return step.has_value();
}

std::string Expected(size_t i) {
  if (i % 3 == 2) return "none";
  if (i % 5 == 4) return "error Unknown property or interface.";
  return fmt::format("t {}", i * 10);
}

json Scenario(size_t reply_batch) {
  json units = json::array();
  for (size_t i = 0; i < kSteps; ++i) {
    units.push_back(
        {{"name", UnitName(i)}, {"properties", {{kInterface, {{"Value", {{"t", i * 10}}}}}}}});
  }
  return {{"units", units}, {"reply_batch", reply_batch}};
}

std::string Outcome(const Result<Value>* reply) {
  if (reply == nullptr) return "none";
  if (!reply->ok()) return "error " + reply->error().text;
  return fmt::format("{} {}", reply->value().signature, reply->value().Uint64().value_or(0));
}

class PropertyPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }
  test::TestBus bus_;
};

TEST_F(PropertyPipelineTest, DeliversEveryStepInOrderWhateverTheReplyOrder) {
  for (size_t reply_batch : {size_t{1}, size_t{7}}) {
    test::FakeService fake(Scenario(reply_batch), bus_.dir());
    ASSERT_TRUE(fake.ok()) << fake.error();
    for (size_t window : {size_t{1}, size_t{2}, size_t{16}, kDefaultReadWindow}) {
      SCOPED_TRACE("window " + std::to_string(window) + ", reply batch " +
                   std::to_string(reply_batch));
      auto conn = openSystemBus();
      ASSERT_TRUE(conn.ok()) << conn.error().text;
      fake.ClearCalls();
      size_t requested = 0;
      size_t most_ahead = 0;
      std::vector<size_t> order;
      std::vector<std::string> outcomes;
      ReadProperties(
          *conn, kSteps, window,
          [&](size_t i, PropertyRequest& request) {
            EXPECT_EQ(i, requested);
            ++requested;
            most_ahead = std::max(most_ahead, requested - order.size());
            return Fill(Step(i), request);
          },
          [&](size_t i, const Result<Value>* reply) {
            order.push_back(i);
            outcomes.push_back(Outcome(reply));
          });

      std::vector<size_t> expected_order;
      std::vector<std::string> expected_outcomes;
      std::vector<std::string> expected_calls;
      for (size_t i = 0; i < kSteps; ++i) {
        expected_order.push_back(i);
        expected_outcomes.push_back(Expected(i));
        if (auto step = Step(i)) {
          expected_calls.push_back("Get " + step->path + " " + kInterface + " " + step->property);
        }
      }
      EXPECT_EQ(order, expected_order);
      EXPECT_EQ(outcomes, expected_outcomes);
      EXPECT_LE(most_ahead, window);
      // Calls go out in step order, one per step that reads.
      EXPECT_EQ(fake.Calls(), expected_calls);
    }
  }
}

TEST_F(PropertyPipelineTest, ABrokenConnectionFailsTheRemainingStepsOnce) {
  // A direct connection to the fake, as to systemd's private socket, so that the transport itself
  // breaks: no bus daemon is left to answer in the fake's place.
  enum class Break { kPeerGoes, kSocketFails };
  const struct {
    Break how;
    size_t window;
    std::vector<std::string> errors;  // what a failed step may say
  } cases[] = {
      // sd-bus answers calls in flight itself ("Connection terminated") and refuses later ones.
      {Break::kPeerGoes, 1, {"Connection reset by peer", "Transport endpoint is not connected"}},
      {Break::kPeerGoes,
       8,
       {"Connection terminated", "Connection reset by peer",
        "Transport endpoint is not connected"}},
      // A failure sd-bus does not take for a disconnect: sd_bus_process itself fails, and the
      // pipeline must fail what is in flight on its own.
      {Break::kSocketFails, 8, {"Is a directory", "Bad file descriptor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} window {}",
                             c.how == Break::kPeerGoes ? "peer goes" : "socket fails", c.window));
    const std::string socket = bus_.dir() + "/private";
    json scenario = Scenario(1);
    scenario["bus"] = false;
    scenario["private_socket"] = socket;
    // Calls stay in flight until the connection breaks.
    scenario["silent"] = true;
    test::FakeService fake(scenario, bus_.dir());
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto conn = openBus("unix:path=" + socket, false);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    // sd-bus falls back to readv and writev on a file that is no socket, and takes end of file
    // for a disconnect; a directory fails both ways with errors that are no disconnect.
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);

    std::vector<size_t> order;
    std::vector<std::string> errors;
    ReadProperties(
        *conn, kSteps, c.window,
        [&](size_t i, PropertyRequest& request) {
          // With window 1 the silent fake would never answer step 0: it breaks before the first.
          if (i == (c.window == 1 ? 0 : 5)) {
            if (c.how == Break::kPeerGoes) fake.Stop();
            // The connection's fd stops being its socket; sd-bus keeps and later closes it.
            if (c.how == Break::kSocketFails)
              dup3(directory, sd_bus_get_fd(conn->get()), O_CLOEXEC);
          }
          return Fill(Step(i), request);
        },
        [&](size_t i, const Result<Value>* reply) {
          order.push_back(i);
          if (reply == nullptr) return;
          EXPECT_FALSE(reply->ok()) << i;
          if (!reply->ok()) errors.push_back(reply->error().text);
        });
    close(directory);

    std::vector<size_t> expected_order;
    size_t reads = 0;
    for (size_t i = 0; i < kSteps; ++i) {
      expected_order.push_back(i);
      reads += Step(i).has_value() ? 1 : 0;
    }
    EXPECT_EQ(order, expected_order);
    ASSERT_EQ(errors.size(), reads);
    for (const std::string& error : errors) {
      EXPECT_THAT(c.errors, ::testing::Contains(error));
    }
    // Steps 0 to 4 were in flight when it broke, and fail with the break's own error.
    if (c.window > 1) {
      EXPECT_EQ(errors.front(), c.errors.front());
    }
  }
}

}  // namespace
}  // namespace unitscope::systemd
