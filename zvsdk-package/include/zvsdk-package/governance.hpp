// The identity-scope rules of governance metadata, which package validation and manifest
// validation both apply: the scope must be one of the four words, and each word fixes which of
// the tenant, workspace and repo fields are set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvsdk_package::governance {

enum class ScopeFault { InvalidScope, Shared, Tenant, WorkspaceLocal, RepoLocal };

// The rule that `scope` with the given fields set breaks; nothing when no scope is given.
std::optional<ScopeFault> identity_scope_fault(const std::optional<std::string>& scope, bool tenant,
                                               bool workspace, bool repo);
std::string_view scope_fault_message(ScopeFault fault);

}  // namespace zvsdk_package::governance
