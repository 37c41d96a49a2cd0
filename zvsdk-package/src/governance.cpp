/*
 * Checks that a governance identity scope agrees with which of the tenant, workspace and repo
 * fields are set, and words the resulting fault. The check sees only presence flags, never the
 * values.
 */
#include "zvsdk-package/governance.hpp"

namespace zvsdk_package::governance {

std::optional<ScopeFault> identity_scope_fault(const std::optional<std::string>& scope, bool tenant,
                                               bool workspace, bool repo) {
  // An absent scope passes whatever the flags are.
  if (!scope) return std::nullopt;
  if (*scope == "shared") {
    if (tenant || workspace || repo) return ScopeFault::Shared;
  } else if (*scope == "tenant") {
    if (!tenant || workspace || repo) return ScopeFault::Tenant;
  } else if (*scope == "workspace-local") {
    if (!tenant || !workspace || repo) return ScopeFault::WorkspaceLocal;
  } else if (*scope == "repo-local") {
    // The workspace flag is deliberately not tested: tenant and repo set passes with or without a
    // workspace.
    if (!tenant || !repo) return ScopeFault::RepoLocal;
  } else {
    // Matching is exact, so "Shared" or an empty string ends here.
    return ScopeFault::InvalidScope;
  }
  return std::nullopt;
}

std::string_view scope_fault_message(ScopeFault fault) {
  // With no default label, compilers can warn when a new fault lacks a message.
  switch (fault) {
    case ScopeFault::InvalidScope:
      return "governance.identity_scope must be one of shared, tenant, workspace-local, or "
             "repo-local";
    case ScopeFault::Shared:
      return "governance.identity_scope=shared must not set tenant_id, workspace_scope, or "
             "repo_scope";
    case ScopeFault::Tenant:
      return "governance.identity_scope=tenant must set tenant_id and must not set "
             "workspace_scope or repo_scope";
    case ScopeFault::WorkspaceLocal:
      return "governance.identity_scope=workspace-local must set both tenant_id and "
             "workspace_scope, and must not set repo_scope";
    case ScopeFault::RepoLocal:
      return "governance.identity_scope=repo-local must set both tenant_id and repo_scope";
  }
  return {};
}

}  // namespace zvsdk_package::governance
