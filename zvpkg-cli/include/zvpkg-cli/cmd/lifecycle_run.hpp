// The flows of register, certify and authorize.
#pragma once

#include "zvpkg-cli/cmd/lifecycle.hpp"
#include "zvpkg-cli/flow.hpp"
#include "zvpkg-cli/paths.hpp"

namespace zvpkg::cmd::lifecycle_run {

// Gives each command one entry point that pairs its parsed arguments with a paths object and a
// console.
Result run_register(const lifecycle::RegisterArgs& args, const paths::RegisterPaths& paths,
                    Console& console);
Result run_certify(const lifecycle::CertifyArgs& args, const paths::CertifyPaths& paths,
                   Console& console);
// The RegistryPaths type is shared with run_list, so changing it affects both flows.
Result run_authorize(const lifecycle::AuthorizeArgs& args, const paths::RegistryPaths& paths,
                     Console& console);

}  // namespace zvpkg::cmd::lifecycle_run
