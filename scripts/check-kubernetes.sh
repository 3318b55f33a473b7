#!/usr/bin/env bash
# Renders deploy/kubernetes with "kubectl kustomize" and validates every
# object offline against the Kubernetes API schemas, with what lumaro's
# deployment relies on besides (deploy/kubernetes/check/validate.js, run with
# node). Then it breaks a copy of the manifests and requires the same steps
# to refuse it, so that a check that passes everything cannot pass here.
# No cluster and no network are needed once the tools are in place.
#   scripts/check-kubernetes.sh          (a step of scripts/test.sh)
# Installs what it lacks: kubectl (Debian 12's kubernetes-client, whose
# kubectl has kustomize built in), node and npm (Debian's nodejs and npm),
# and the pinned npm packages of deploy/kubernetes/check/package-lock.json
# into build/kubernetes-check/ (KUBERNETES_CHECK_DIR), where they stay
# between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=${KUBERNETES_CHECK_DIR:-$PWD/build/kubernetes-check}
check=deploy/kubernetes/check

apt_install() {
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "check-kubernetes: installing $*"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
command -v kubectl >/dev/null || apt_install kubernetes-client
missing=()
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
((${#missing[@]} == 0)) || apt_install "${missing[@]}"
for tool in kubectl node npm; do
  command -v "$tool" >/dev/null || { echo "check-kubernetes: FAIL: no $tool after installing it" >&2; exit 1; }
done

# The npm packages exactly as the lock file pins them, installed again only
# when the lock file changes.
mkdir -p "$tools"
if ! cmp -s "$check/package-lock.json" "$tools/package-lock.json" || [[ ! -d $tools/node_modules ]]; then
  cp "$check/package.json" "$check/package-lock.json" "$tools/"
  (cd "$tools" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) ||
    { rm -f "$tools/package-lock.json"; echo "check-kubernetes: FAIL: npm ci" >&2; exit 1; }
fi

version=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "check-kubernetes: FAIL: no version in CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

validate() {  # kustomization-dir log
  kubectl kustomize "$1" >"$work/rendered.yaml" 2>"$2" &&
    NODE_PATH=$tools/node_modules node "$check/validate.js" "$work/rendered.yaml" "$version" >>"$2" 2>&1
}

echo "kubectl $(kubectl version --client 2>/dev/null | head -n 1), node $(node --version)"
if ! validate deploy/kubernetes "$work/check.log"; then
  cat "$work/check.log" >&2
  echo "check-kubernetes: FAIL: deploy/kubernetes" >&2
  exit 1
fi
cat "$work/check.log"

# The whole path once more on a broken copy: a container port written as a
# string renders, and must then be refused.
cp -r deploy/kubernetes "$work/broken"
sed -i 's/containerPort: 8080/containerPort: "8080"/' "$work/broken/deployment.yaml"
grep -q 'containerPort: "8080"' "$work/broken/deployment.yaml" ||
  { echo "check-kubernetes: FAIL: could not break the copy" >&2; exit 1; }
if validate "$work/broken" "$work/broken.log"; then
  echo "check-kubernetes: FAIL: a container port given as a string passed" >&2
  exit 1
fi
echo "broken copy refused: $(grep -m 1 'check-kubernetes: ' "$work/broken.log" | cut -c 19-140)"
echo "check-kubernetes: passed"
