#include "zvpkg-cli/cmd/lifecycle_run.hpp"

namespace zvpkg::cmd::lifecycle_run {

Result run_register(const lifecycle::RegisterArgs&, const paths::RegisterPaths&, Console&) {
  return std::unexpected(not_built("register"));
}

Result run_certify(const lifecycle::CertifyArgs&, const paths::CertifyPaths&, Console&) {
  return std::unexpected(not_built("certify"));
}

Result run_authorize(const lifecycle::AuthorizeArgs&, const paths::RegistryPaths&, Console&) {
  return std::unexpected(not_built("authorize"));
}

}  // namespace zvpkg::cmd::lifecycle_run
