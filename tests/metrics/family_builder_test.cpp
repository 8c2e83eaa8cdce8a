/*
 * Checks how single samples are gathered into sorted metric families, and that the families keep
 * their label texts alive on their own. Samples go one by one into a FamilyBuilder, which accepts
 * each or answers with an error; Finish then hands over the families, which are inspected directly
 * or through the text encoder. The first accepted sample of a name fixes the help and kind that
 * later ones must match. A refused sample leaves the builder usable, so tests can count errors and
 * still look at the result.
 */
#include "metrics/family_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fake_collectors.h"
#include "metrics/encoder.h"

namespace unitscope::metrics {
namespace {

using testing::MakeSample;

using testing::OwnedSample;

// Adds every sample even after a refusal and returns the error texts in the order of the samples.
// An empty result means that all were accepted.
std::vector<std::string> AddAll(FamilyBuilder& builder, const std::vector<OwnedSample>& samples) {
  std::vector<std::string> errors;
  for (const auto& sample : samples) {
    // Use lends the sample as a view for the length of the callback, so Add has to take what it
    // needs before it returns.
    Status status = sample.Use([&](const Sample& view) { return builder.Add(view); });
    if (!status) errors.push_back(status.error().text);
  }
  return errors;
}

TEST(FamilyBuilderTest, SortsFamiliesSamplesAndLabelPairs) {
  // Deliberately not in alphabetical order. The output lists the pairs as mount_type, name,
  // service_type, type, and samples are compared in that order too: "-.mount" comes last because
  // its mount_type "tmpfs" is compared before its name, while the others have an empty mount_type
  // and are ordered by name.
  const std::vector<std::string> unit_labels = {"type", "name", "mount_type", "service_type"};
  FamilyBuilder builder;
  auto errors = AddAll(
      builder,
      {
          MakeSample("systemd_unit_state", "state", unit_labels,
                     {"service", "b.service", "", "simple"}, 1),
          MakeSample("systemd_boot_time_seconds", "boot", {"stage"}, {"userspace"}, 2.5),
          MakeSample("systemd_unit_state", "state", unit_labels, {"mount", "a.mount", "", ""}, 0),
          MakeSample("systemd_unit_state", "state", unit_labels,
                     {"service", "a.service", "", "notify"}, 1),
          MakeSample("systemd_boot_time_seconds", "boot", {"stage"}, {"kernel"}, 1.25),
          // Same name and help, fewer labels: sorts before the others.
          MakeSample("systemd_unit_state", "state", {}, {}, 7),
          MakeSample("systemd_unit_state", "state", unit_labels, {"mount", "-.mount", "tmpfs", ""},
                     1),
      });
  // The leading :: is needed: inside unitscope::metrics, plain testing means the project's own
  // helper namespace.
  EXPECT_THAT(errors, ::testing::IsEmpty());

  std::string text;
  // The builder is given up here; Finish is the last call made on it.
  EncodeText(std::move(builder).Finish(), text);
  EXPECT_EQ(
      text,
      "# HELP systemd_boot_time_seconds boot\n"
      "# TYPE systemd_boot_time_seconds gauge\n"
      "systemd_boot_time_seconds{stage=\"kernel\"} 1.25\n"
      "systemd_boot_time_seconds{stage=\"userspace\"} 2.5\n"
      "# HELP systemd_unit_state state\n"
      "# TYPE systemd_unit_state gauge\n"
      "systemd_unit_state 7\n"
      "systemd_unit_state{mount_type=\"\",name=\"a.mount\",service_type=\"\",type=\"mount\"} 0\n"
      "systemd_unit_state{mount_type=\"\",name=\"a.service\",service_type=\"notify\",type="
      "\"service\"} 1\n"
      "systemd_unit_state{mount_type=\"\",name=\"b.service\",service_type=\"simple\",type="
      "\"service\"} 1\n"
      "systemd_unit_state{mount_type=\"tmpfs\",name=\"-.mount\",service_type=\"\",type=\"mount\"} "
      "1\n");
}

// The error describes the sample that was refused, not the one it clashes with: in the duplicate
// row, x.mount is stored with value 1 and the message shows value 2. Its labels are sorted by
// name, whatever order the descriptor has. A byte that is not UTF-8 appears as \377 in the
// sample's description and as \xff in the quoted value at the end. The value plays no part in
// finding duplicates, so -0.0 and -inf without labels clash.
TEST(FamilyBuilderTest, RefusesInconsistentSamples) {
  const struct {
    const char* name;
    std::vector<OwnedSample> samples;
    // One text for each refused sample, in order; empty when the row's samples must all be
    // accepted.
    std::vector<std::string> errors;
  } cases[] = {
      {"duplicate",
       {MakeSample("a", "h", {"type", "name"}, {"mount", "x.mount"}, 1),
        MakeSample("a", "h", {"type", "name"}, {"mount", "y.mount"}, 1),
        MakeSample("a", "h", {"type", "name"}, {"mount", "x.mount"}, 2)},
       {R"(collected metric "a" { label:<name:"name" value:"x.mount" > label:<name:"type" value:"mount" > gauge:<value:2 > } was collected before with the same name and label values)"}},
      {"same values under other label names are no duplicate",
       {MakeSample("a", "h", {"x"}, {"v"}, 1), MakeSample("a", "h", {"y"}, {"v"}, 1)},
       {}},
      {"help differs",
       {MakeSample("a", "help one", {}, {}, 1), MakeSample("a", "help two", {}, {}, 0.5)},
       {R"(collected metric a { gauge:<value:0.5 > } has help "help two" but should have "help one")"}},
      {"kind differs",
       {MakeSample("a", "h", {}, {}, 1), MakeSample("a", "h", {"l"}, {"v"}, 2, Kind::kCounter)},
       {R"(collected metric a { label:<name:"l" value:"v" > counter:<value:2 > } should be a Gauge)"}},
      {"untyped family",
       {MakeSample("a", "h", {}, {}, 1, Kind::kUntyped), MakeSample("a", "h", {"l"}, {"v"}, 2)},
       {R"(collected metric a { label:<name:"l" value:"v" > gauge:<value:2 > } should be Untyped)"}},
      {"label value not utf8",
       {MakeSample("a", "h", {"name"}, {"bad\xff\n"}, 1)},
       {R"(collected metric "a" { label:<name:"name" value:"bad\377\n" > gauge:<value:1 > } has a label named "name" whose value is not utf8: "bad\xff\n")"}},
      {"label names twice",
       {MakeSample("a", "h", {"l", "l"}, {"1", "2"}, 1)},
       {R"(collected metric "a" { label:<name:"l" value:"1" > label:<name:"l" value:"2" > gauge:<value:1 > } has two or more labels with the same name: l)"}},
      {"label count differs from descriptor",
       {MakeSample("a", "h", {"l"}, {}, 1)},
       {R"(collected metric "a": inconsistent label cardinality: expected 1 label values but got 0)"}},
      {"invalid metric name",
       {MakeSample("0a", "h", {}, {}, 1)},
       {R"(collected metric "0a" is not a valid metric name)"}},
      {"special values in the metric text",
       {MakeSample("a", "h", {}, {}, -0.0),
        MakeSample("a", "h", {}, {}, -std::numeric_limits<double>::infinity())},
       {R"(collected metric "a" { gauge:<value:-inf > } was collected before with the same name and label values)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nearly all rows use the name "a", so a builder kept across rows would report clashes between
    // them.
    FamilyBuilder builder;
    // Comparing whole lists also catches an extra error or a wrong order.
    EXPECT_EQ(AddAll(builder, c.samples), c.errors);
  }
}

TEST(FamilyBuilderTest, FindsDuplicatesAmongManySamples) {
  // Starts without label values; the loops fill them in before each copy is taken.
  auto base = MakeSample("a", "h", {"name", "type"}, {}, 1);
  std::vector<OwnedSample> samples;
  for (int i = 0; i < 5000; ++i) {
    base.label_values = {"unit" + std::to_string(i), "service"};
    samples.push_back(base);
  }
  // Repeats the last, the first and a middle sample. The errors must come in this order of adding,
  // not in sorted order.
  for (int i : {4999, 0, 1234}) {
    base.label_values = {"unit" + std::to_string(i), "service"};
    samples.push_back(base);
  }
  FamilyBuilder builder;
  auto errors = AddAll(builder, samples);
  ASSERT_EQ(errors.size(), 3u);
  // The closing quote is part of the match, so a longer unit name with the same beginning does not
  // pass.
  EXPECT_THAT(errors[0], ::testing::HasSubstr("value:\"unit4999\""));
  EXPECT_THAT(errors[1], ::testing::HasSubstr("value:\"unit0\""));
  EXPECT_THAT(errors[2], ::testing::HasSubstr("value:\"unit1234\""));
  // 5003 samples went in and the three repeats were refused, so 5000 remain.
  EXPECT_EQ(std::move(builder).Finish().at(0).samples.size(), 5000u);
}

TEST(FamilyBuilderTest, RefusesSampleWithoutDescriptor) {
  FamilyBuilder builder;
  // An empty Sample has no descriptor and so no name to report. Add must answer with an error
  // rather than read through the missing descriptor.
  Status status = builder.Add(Sample{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "collected a sample without a descriptor");
}

TEST(FamilyBuilderTest, RefusedSamplesLeaveNoFamilyBehind) {
  FamilyBuilder builder;
  // "\xc3" opens a two-byte UTF-8 sequence that is never completed, so the only sample of "b" is
  // refused. The family must not exist afterwards, even though its name and help were valid.
  auto errors =
      AddAll(builder, {MakeSample("b", "h", {"l"}, {"\xc3"}, 1), MakeSample("a", "h", {}, {}, 1)});
  EXPECT_EQ(errors.size(), 1u);
  auto families = std::move(builder).Finish();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "a");
}

TEST(FamilyBuilderTest, SharedDescriptorKeepsItsFamily) {
  // Samples of one descriptor are the common case: the per-descriptor state must not leak
  // between names.
  auto a = MakeSample("a", "h", {"l"}, {"1"}, 1);
  auto b = MakeSample("b", "h", {"l"}, {"1"}, 1);
  FamilyBuilder builder;
  std::vector<OwnedSample> samples;
  for (int i = 0; i < 3; ++i) {
    a.label_values = {std::to_string(i)};
    // The values for "a" rise 0, 1, 2 while those for "b" fall 2, 1, 0. After sorting both must
    // read 0, 1, 2, which shows that each family is ordered on its own.
    b.label_values = {std::to_string(2 - i)};
    // Taking turns makes the builder change descriptor on each Add, so state remembered for the
    // previous one would be noticed.
    samples.push_back(a);
    samples.push_back(b);
  }
  EXPECT_THAT(AddAll(builder, samples), ::testing::IsEmpty());
  auto families = std::move(builder).Finish();
  ASSERT_EQ(families.size(), 2u);
  for (const auto& family : families) {
    // Stops the test before the indexing below if samples are missing.
    ASSERT_EQ(family.samples.size(), 3u) << family.name;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(family.samples[i].labels[0].value, std::to_string(i));
  }
}

TEST(FamilyTest, FamiliesOwnTheirLabelTexts) {
  // Declared outside the block, so the families outlive the builder, the samples and the vector
  // they came from. Label texts that pointed into any of these would dangle when encoded.
  std::vector<Family> kept;
  {
    FamilyBuilder builder;
    std::vector<OwnedSample> samples;
    // Enough text for several storage blocks.
    for (int i = 0; i < 3000; ++i) {
      samples.push_back(MakeSample("a", "h", {"name", "type"},
                                   {"unit-" + std::to_string(i) + std::string(40, 'x'), "service"},
                                   i));
    }
    EXPECT_THAT(AddAll(builder, std::move(samples)), ::testing::IsEmpty());
    auto families = std::move(builder).Finish();
    ASSERT_EQ(families.size(), 1u);
    // The copy has to come first, since the next line empties the original.
    kept.push_back(families.front());             // a copy
    kept.push_back(std::move(families.front()));  // the original, moved
  }
  std::string copied;
  std::string moved;
  EncodeText({kept[0]}, copied);
  EncodeText({kept[1]}, moved);
  EXPECT_EQ(copied, moved);
  // Two equal texts could still be wrong in the same way, so one line is also checked for its
  // content.
  EXPECT_NE(
      copied.find("a{name=\"unit-2999" + std::string(40, 'x') + "\",type=\"service\"} 2999\n"),
      std::string::npos);
  // Assigns over a family that already has samples and storage. The erase then shifts it to the
  // front by move assignment, so the text encoded below has passed through both kinds of
  // assignment.
  kept[1] = kept[0];
  kept.erase(kept.begin());
  std::string assigned;
  EncodeText(kept, assigned);
  EXPECT_EQ(assigned, copied);
}

// A family moved away and then filled again, and a label text larger than any block, leave every
// label text where it was written.
TEST(FamilyTest, StorageSurvivesMovesAndOversizedTexts) {
  const std::string huge(200 * 1024, 'h');
  // Built without a FamilyBuilder: samples stay in the order of the Add calls and the labels are
  // taken as given.
  Family first("a", "h", Kind::kGauge);
  for (int i = 0; i < 2000; ++i) {
    // This string dies at the end of each round, so the family must have copied its text by then.
    const std::string value = "unit-" + std::to_string(i);
    first.Add(std::vector<LabelPair>{{"name", value}}, i);
  }
  // Comes after many small texts, so storage is already in use when the oversized one arrives.
  first.Add(std::vector<LabelPair>{{"name", huge}}, -1);
  Family moved = std::move(first);
  // A moved-from vector is empty; the family goes on from there.
  for (int i = 0; i < 2000; ++i) {
    const std::string value = "other-" + std::to_string(i);
    first.Add(std::vector<LabelPair>{{"name", value}}, i);
  }
  // 2000 small samples and the oversized one. Stopping here keeps the indexing below within
  // bounds.
  ASSERT_EQ(moved.samples.size(), 2001u);
  for (int i = 0; i < 2000; ++i) {
    // Checking both families in step shows that refilling the first did not write over texts that
    // went along with the move.
    EXPECT_EQ(moved.samples[i].labels[0].value, "unit-" + std::to_string(i));
    EXPECT_EQ(first.samples[i].labels[0].value, "other-" + std::to_string(i));
  }
  EXPECT_EQ(moved.samples.back().labels[0].value, huge);
}

}  // namespace
}  // namespace unitscope::metrics
