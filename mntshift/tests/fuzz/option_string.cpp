// mntshift's option string: split into elements and shown redacted. The redacted string splits
// into as many elements, each the same but that a non-empty value of a sensitive key reads
// "***".
#include <cstdint>
#include <string>
#include <vector>

#include "mntshift/option_string.hpp"
#include "support/testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fuzz = support::testing::fuzz;
  const std::string_view text = fuzz::bytes(data, size);
  const std::vector<std::string> elements = mntshift::split_option_string(text);
  const std::vector<std::string> shown =
      mntshift::split_option_string(mntshift::redact_option_string(text));
  fuzz::require(shown.size() == elements.size(), "redaction changes the number of elements");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const mntshift::OptionElement option = mntshift::parse_option_element(elements[i]);
    const bool hidden =
        option.value && !option.value->empty() && mntshift::is_sensitive_key(option.key);
    const std::string expected =
        hidden ? elements[i].substr(0, elements[i].find('=') + 1) + "***" : elements[i];
    fuzz::require(shown[i] == expected, "an element is redacted wrongly");
    if (option.value) (void)mntshift::shown_value(option.key, *option.value);
  }
  return 0;
}
