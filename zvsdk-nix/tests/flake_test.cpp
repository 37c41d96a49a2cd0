#include "zvsdk-nix/flake.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zvsdk-nix/config.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last line must end with a newline";
  return lines;
}

// The name lands in the description and the pname unchanged (braces, quotes and blanks are not
// format directives and are not escaped); the URL only on the qel-nix input line.
TEST(Flake, ValuesLandUnchangedOnTheirLines) {
  const std::string name = "we{}ird \"name\"";
  const auto lines = lines_of(zvsdk_nix::flake::render_flake(name, "git+file:///srv/qel{0}"));
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[1], "  description = \"we{}ird \"name\" - zorvane-sdk agent\";");
  EXPECT_EQ(lines[4], "    qel-nix.url = \"git+file:///srv/qel{0}\";");
  EXPECT_EQ(lines[15], "        pname = \"we{}ird \"name\"\";");
  EXPECT_EQ(lines[14], "      packages.${system}.default = pkgs.stdenvNoCC.mkDerivation {");
}

TEST(Flake, DefaultUsesTheConfiguredUrl) {
  EXPECT_EQ(zvsdk_nix::flake::render_flake("a"),
            zvsdk_nix::flake::render_flake("a", zvsdk_nix::config::kQelNixUrl));
}

}  // namespace
