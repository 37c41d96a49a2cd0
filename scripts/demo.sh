#!/usr/bin/env bash
# Builds zvsdk (release preset) and runs zvsdk on the bundled example in examples/:
# checks the manifests, exports the admission bundle, packs an agent, a plain module and a
# native module, then inspects and verifies each archive; then scaffolds a new project, checks
# and packs it, and exports the WIT interface files. Outputs go to build/demo/.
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

echo
echo "done: outputs in ${out}/"
