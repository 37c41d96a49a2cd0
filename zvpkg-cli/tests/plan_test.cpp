// The deployment metadata index that apply builds from the world.
#include <gtest/gtest.h>

#include "zvpkg-cli/cmd/plan.hpp"

namespace {

namespace config = zorvane_core::package::config;
using zorvane_core::package::identity::IdentityView;
using zvpkg::cmd::plan::build_deployment_metadata_index;

// Checks that the index built from a world is keyed by the exact pair of id and version, leaves
// out incomplete entries and keeps the last of two equal pairs; this helper builds the entries,
// with nullopt for a missing part.
config::PackageSpec spec(std::optional<std::string> id, std::optional<std::string> version,
                         std::optional<config::PackageMetadata> metadata) {
  return {.id = std::move(id), .version = std::move(version), .metadata = std::move(metadata)};
}

TEST(DeploymentMetadataIndex, OnlyEntriesWithMetadataIdAndVersionTheLaterWinning) {
  const config::PackageMetadata owner{.owner = "team-a"};
  const config::PackageMetadata all{.owner = "o", .channel = "c", .purpose = "p"};
  const config::PackageMetadata later{.purpose = "later"};
  const config::ZorvaneConfig world{{
      spec("a.b.c", "1", owner),
      spec("a.b.c", "2", all),
      spec("a.b.d", "1", std::nullopt),
      spec(std::nullopt, "1", all),
      spec("a.b.e", std::nullopt, all),
      spec("a.b.c", "1", later),
  }};
  const config::DeploymentMetadataIndex index = build_deployment_metadata_index(world);
  // Of six entries three lack an id, a version or metadata, and two of the remaining three share
  // a.b.c and 1, which leaves two.
  EXPECT_EQ(index.size(), 2u);
  auto find = [&](std::string_view id, std::string_view version) {
    auto found = index.find(IdentityView{id, version});
    return found == index.end() ? std::nullopt : std::optional(found->second);
  };
  // The later metadata replaces the earlier as a whole: the owner team-a is not merged in.
  EXPECT_EQ(find("a.b.c", "1"), later);
  EXPECT_EQ(find("a.b.c", "2"), all);
  EXPECT_EQ(find("a.b.d", "1"), std::nullopt);
  // Ids are compared with regard to case.
  EXPECT_EQ(find("A.b.c", "2"), std::nullopt);
}

}  // namespace
