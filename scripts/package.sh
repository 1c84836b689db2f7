#!/usr/bin/env bash
# package.sh [--check]: makes build-release/package/zelko-call_<version>_<arch>.deb from the
# release build. With --check (CI, as root) it also installs the package with apt-get, runs the
# installed program, checks the files it owns, and removes it again, leaving the machine as it was.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-release"
check=0
export LC_ALL=C
[[ ${1:-} == --check ]] && check=1

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

((check == 0 || EUID == 0)) || fail "--check installs the package, so it runs as root"
[[ -f $dir/CPackConfig.cmake ]] || bash "$root/scripts/build.sh" release
cmake --build "$dir" --target zelko-call

version=$(sed -n 's/.*kVersion *= *"\([0-9.]*\)".*/\1/p' "$root/src/base/version.hpp")
[[ -n $version ]] || fail "no version in src/base/version.hpp"
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
chmod 755 "$work"  # apt fetches local files as an unprivileged user
installed=0
cleanup() {
  if ((installed)); then
    apt-get purge -y -q -o DPkg::Lock::Timeout=300 zelko-call "${pulled[@]}" >/dev/null || echo "package.sh: could not remove zelko-call" >&2
  fi
  rm -rf "$work"
}
pulled=()
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
installed_packages() {
  dpkg-query -W -f='${Status}\t${Package}\n' | awk -F'\t' '$1 == "install ok installed" {print $2}' | sort
}

# What `cmake --install` puts into a prefix: the program and its README, nothing else.
cmake --install "$dir" --prefix "$work/prefix" >/dev/null
expected_tree=$'bin/zelko-call\nshare/doc/zelko-call/README.md'
got_tree=$(cd "$work/prefix" && find . -type f -printf '%P\n' | sort)
[[ $got_tree == "$expected_tree" ]] || fail $'cmake --install installed:\n'"$got_tree"

rm -f "$dir"/package/zelko-call_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$dir/package/zelko-call_${version}_${arch}.deb"
[[ -f $deb ]] || fail "cpack made no $deb"
echo "package.sh: $deb"
((check)) || exit 0

[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libopus0* ]] || fail "runtime dependencies missing: '$depends'"

if installed_packages | grep -qx zelko-call; then
  fail "zelko-call is already installed here; remove it first"
fi
cp "$deb" "$work/"
before=$(installed_packages)
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends "$work/$(basename "$deb")" >/dev/null
# Anything apt pulled in for the package goes again with it.
mapfile -t pulled < <(comm -13 <(echo "$before") <(installed_packages) | grep -vx zelko-call || true)

[[ $(command -v zelko-call) == /usr/bin/zelko-call ]] || fail "zelko-call is not on PATH as /usr/bin/zelko-call"
help=$(ZELKO_NO_IPV6=1 /usr/bin/zelko-call --help) || fail "zelko-call --help exited with $?"
[[ $help == *--seconds* ]] || fail "zelko-call --help printed no help screen"
expected_files=$'/usr\n/usr/bin\n/usr/bin/zelko-call\n/usr/share\n/usr/share/doc\n/usr/share/doc/zelko-call\n/usr/share/doc/zelko-call/README.md'
got_files=$(dpkg -L zelko-call | sort)
[[ $got_files == "$expected_files" ]] || fail $'the package owns:\n'"$got_files"

apt-get purge -y -q -o DPkg::Lock::Timeout=300 zelko-call "${pulled[@]}" >/dev/null
installed=0
[[ ! -e /usr/bin/zelko-call ]] || fail "/usr/bin/zelko-call left behind after removal"
[[ $(installed_packages) == "$before" ]] || fail "removing the package left the package set changed"
echo "package.sh: installed, ran --help, removed: ok"
