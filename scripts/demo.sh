#!/usr/bin/env bash
# Builds zvsdk and zvpkg (release preset) and runs zvsdk on the bundled example in examples/:
# checks the manifests, exports the admission bundle, packs an agent, a plain module and a
# native module, then inspects and verifies each archive; then scaffolds a new project, checks
# and packs it, and exports the WIT interface files. Then zvpkg governs the packed archives: a
# world file names them, plan shows what apply would do, and apply installs, certifies and
# authorizes them into a package directory and writes the runtime handoff file. Last, runs the
# stand-in agent of examples/audit/ under a zvaudit session and shows the session. Outputs go to
# build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== building (release preset)"
cmake --preset release >/dev/null
cmake --build --preset release --target zvsdk zvpkg -j "$(nproc)"

zvsdk=build/release/bin/zvsdk
zvpkg=build/release/bin/zvpkg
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

# ---- zvpkg: the packed archives governed by a world file --------------------------------------
# The world file is the source of truth for what the package directory holds. Each entry names
# an archive; its id and version are read from it.
packages="${PWD}/${out}/packages"
world="${out}/world.toml"
entry() {
  local archive=$1 state=$2 metadata=${3:-}
  local path="${PWD}/${out}/${archive}.zvpkg"
  local digest
  digest="sha256:$(sha256sum "${path}" | cut -d' ' -f1)"
  printf '[[package]]\nstate = "%s"\nacquire = { file = "%s", digest = "%s" }\n' \
    "${state}" "${path}" "${digest}"
  [ -z "${metadata}" ] || printf 'metadata = %s\n' "${metadata}"
  echo
}
{
  echo '# Desired state of the demo installation.'
  echo
  entry ledger authorized '{ owner = "finance", channel = "stable", purpose = "double-entry ledger" }'
  entry summariser authorized '{ owner = "finance", channel = "preview" }'
  entry bookkeeper authorized '{ owner = "finance", channel = "stable", purpose = "month-end close" }'
  entry my_module certified
} >"${world}"
echo
echo "== world: ${world} names the packed archives and the state each should reach"
cat "${world}"

zvpkg_step() {
  local what=$1
  shift
  echo
  echo "== ${what}"
  echo "\$ ZORVANE_PACKAGE_DIR=${out}/packages zvpkg $*"
  ZORVANE_PACKAGE_DIR="${packages}" "${zvpkg}" "$@"
}

zvpkg_step "plan: what apply would do to the empty package directory" plan --world "${world}"

zvpkg_step "apply: fetch, register, certify and authorize, in plan order" \
  apply --world "${world}" --yes

echo
echo "== the runtime handoff file that apply wrote beside the inventory:"
echo "\$ cat ${out}/packages/runtime-handoff.nix"
cat "${packages}/runtime-handoff.nix"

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
