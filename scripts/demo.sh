#!/usr/bin/env bash
# Builds zvsdk (release preset) and runs zvsdk on the bundled example in examples/:
# checks the manifests, exports the admission bundle, packs an agent, a plain module and a
# native module, then inspects and verifies each archive; then scaffolds a new project, checks
# and packs it, and exports the WIT interface files. Last, runs the stand-in agent of
# examples/audit/ under a zvaudit session and shows the session. Outputs go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target zvsdk -j "$(nproc)"

zvsdk=build/release/bin/zvsdk
out=build/demo
rm -rf "${out}"
mkdir -p "${out}"

ledger=examples/ledger-module/semantic-module.toml
native=examples/native-module/semantic-module.toml
agent=examples/agent.toml

step() {
  local what=$1
  shift
  echo
  echo "== ${what}"
  echo "\$ zvsdk $*"
  "${zvsdk}" "$@"
}

step "check: the two module manifests and the agent manifest form an admissible bundle" \
  check --module "${ledger}" --module "${native}" --agent "${agent}"

step "export-admission-bundle: the same manifests lowered into the JSON admission bundle" \
  export-admission-bundle --module "${ledger}" --module "${native}" --agent "${agent}" \
  --output "${out}/admission-bundle.json"
echo "-- first lines of ${out}/admission-bundle.json:"
head -n 12 "${out}/admission-bundle.json"
echo "..."

step "pack: the agent (its package names its modules by id only)" \
  pack --agent "${agent}" --output "${out}/bookkeeper.zvpkg"

step "pack: the plain module, given by its directory" \
  pack --module examples/ledger-module --output "${out}/ledger.zvpkg"

step "pack: the native module (helper binary and skill files become content-addressed blobs)" \
  pack --module "${native}" --output "${out}/summariser.zvpkg"

for archive in bookkeeper ledger summariser; do
  step "inspect: what ${archive}.zvpkg holds" inspect "${out}/${archive}.zvpkg"
  step "verify: ${archive}.zvpkg is a valid package with readable metadata" \
    verify "${out}/${archive}.zvpkg"
done

echo
echo "== the native module archive is a plain tar:"
echo "\$ tar -tvf ${out}/summariser.zvpkg"
tar -tvf "${out}/summariser.zvpkg"

step "new: scaffold a project with one work module" \
  new --name planner --module-id my_module --output "${out}/planner"
echo "-- files of the scaffold:"
(cd "${out}/planner" && find . -type f | sort)

step "check: the fresh scaffold is an admissible bundle" \
  check --module "${out}/planner/modules/my_module/semantic-module.toml" \
  --agent "${out}/planner/agent.toml"

step "pack: the scaffold's module (its skill makes it a native module package)" \
  pack --module "${out}/planner/modules/my_module" --output "${out}/my_module.zvpkg"

step "export-wit: the WIT interface files of the agent guest" export-wit --output "${out}/wit"
ls "${out}/wit"

# ---- zvaudit: an audited session of a stand-in agent ------------------------------------------
echo
echo "== building zvaudit (release preset)"
cmake --build --preset release --target zvaudit -j "$(nproc)"
zvaudit=build/release/bin/zvaudit
# Sessions go below the demo's outputs; the stand-in `company` answers the snapshots.
export COMPANY_HOME="${PWD}/${out}/company-home"
audit_path="${PWD}/examples/audit/bin:${PATH}"

audit() {
  local what=$1
  shift
  echo
  echo "== ${what}"
  echo "\$ zvaudit $*"
  PATH="${audit_path}" "${zvaudit}" "$@"
}

audit "run: the stand-in agent under an audit session, a heartbeat every 400 ms" \
  run --agent-tool demo-agent --heartbeat-interval-ms 400 --summary-format json \
  -- examples/audit/agent --task "balance the ledger"
session=$(ls "${COMPANY_HOME}/zvaudit/sessions")
sidecars="${COMPANY_HOME}/zvaudit/sessions/${session}/sidecars"
echo "-- evidence files of the session:"
ls "${sidecars}"
echo "-- the agent's provenance at launch (agent-tool-launch.json):"
cat "${sidecars}/agent-tool-launch.json"

audit "inspect: the session's events" inspect "${session}"
audit "verify: the hash chain, the evidence files and the milestones" verify "${session}"
audit "report: the deliverable summary (also written as report.json)" report "${session}"

echo
echo "done: outputs in ${out}/"
