#!/usr/bin/env bash
# Builds the Debian packages of a build directory, checks each one's
# contents and declared dependencies, and has lintian check them all: any
# error fails (the warnings left are listed, with their reasons, in the README).
#   package_test.sh BUILD_DIR        (exit 77: no dpkg-deb here, skipped)
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
command -v lintian >/dev/null || { echo "package test: lintian is not installed (scripts/deps installs it)" >&2; exit 1; }
work=$(mktemp -d /tmp/vexo-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")/\1/p' "$build/CPackConfig.cmake")
major=${version%%.*}

# package: files it must hold (ends of paths) | packages it must depend on
expect() {
  local deb=$work/${1}_${version}_$(dpkg --print-architecture).deb files=$2 depends=$3
  [ -f "$deb" ] || fail "no package $1 (have: $(cd "$work" && ls *.deb | tr '\n' ' '))"
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  echo "== $1 (Depends: $(dpkg-deb -f "$deb" Depends))"
  echo "$listing" | grep -v '/$' | sed 's/^/   /'
  for f in $files; do
    echo "$listing" | grep -q -- "$f\$" || fail "$1 lacks $f"
  done
  for d in $depends; do
    dpkg-deb -f "$deb" Depends | grep -q -- "$d" || fail "$1 does not depend on $d"
  done
  # Nothing of the tests or the benchmarks, no internal header.
  if echo "$listing" | grep -E '_test$|_bench$|/src/|/sim/|/public/'; then fail "$1 holds files it should not"; fi
}
expect "libvexoshfemdapi$major" "/libVexoShfeMdApi.so.$major /libVexoShfeMdApi.so.$version \
  /libVexoDepthMdApi.so.$major /libVexoDepthMdApi.so.$version /doc/libvexoshfemdapi$major/copyright \
  /doc/libvexoshfemdapi$major/changelog.gz" "libenyx-hw-sim$major libc6"
expect libvexoshfemdapi-dev "/include/vexo/VexoShfeMdApi.h /include/vexo/VexoShfeMdStruct.h /libVexoShfeMdApi.so \
  /include/vexo/VexoDepthMdApi.h /libVexoDepthMdApi.so /examples/depth_api.cpp \
  /cmake/VexoShfeMdApi/VexoShfeMdApiConfig.cmake /pkgconfig/VexoShfeMdApi.pc /pkgconfig/VexoDepthMdApi.pc \
  /examples/buffer_fetch.cpp /examples/CMakeLists.txt /examples/manager.ini" "libvexoshfemdapi$major"
expect vexo-shfe-md-tools "/bin/vexo-md-dump /bin/vexo-config-check /bin/vexo-card-status /man1/vexo-md-dump.1.gz \
  /man1/vexo-config-check.1.gz /man1/vexo-card-status.1.gz" "libenyx-hw-sim$major"
expect "libenyx-hw-sim$major" "/libenyx_hw_sim.so.$major /libenyx_hw_sim.so.$version \
  /cmake/VexoShfeMdApi/VexoHwSimTargets.cmake" "libpcap"
expect vexo-hw-sim "/bin/vexo-card-sim /man1/vexo-card-sim.1.gz" "libenyx-hw-sim$major"
with_nats=0
if [ -x "$build/tools/nats/vexo-md-bridge" ]; then
  with_nats=1
  expect vexo-shfe-md-nats "/bin/vexo-md-bridge /bin/vexo-md-sub /man1/vexo-md-bridge.1.gz /man1/vexo-md-sub.1.gz" \
    "libnats libenyx-hw-sim$major"
  # No other package needs the NATS client.
  for deb in "$work"/*.deb; do
    case "$deb" in *vexo-shfe-md-nats*) continue ;; esac
    if dpkg-deb -f "$deb" Depends | grep -q libnats; then fail "$(basename "$deb") depends on the NATS client"; fi
  done
fi

# Stripped binaries, their debug information in the -dbg package beside them, found by build id.
for pkg in "libvexoshfemdapi$major" vexo-shfe-md-tools "libenyx-hw-sim$major" vexo-hw-sim $([ $with_nats = 1 ] && echo vexo-shfe-md-nats); do
  deb=$work/${pkg}_${version}_$(dpkg --print-architecture).deb dbg=$work/${pkg}-dbg_${version}_$(dpkg --print-architecture).deb
  [ -f "$dbg" ] || fail "no package $pkg-dbg"
  dpkg-deb -f "$dbg" Depends | grep -q -- "$pkg (= $version)" || fail "$pkg-dbg does not depend on $pkg"
  rm -rf "$work/x" "$work/d" && dpkg-deb -x "$deb" "$work/x" && dpkg-deb -x "$dbg" "$work/d"
  while IFS= read -r f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
    readelf -S "$f" | grep -q '\.debug_info' && fail "$pkg: $f is not stripped"
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    [ -f "$work/d/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "$pkg-dbg has no debug information for $f"
  done < <(find "$work/x" -type f)
done

# The runtime package declares its libraries (shlibs) and rebuilds the loader's cache by trigger.
dpkg-deb -e "$work/libvexoshfemdapi${major}_${version}_$(dpkg --print-architecture).deb" "$work/control"
grep -q "^libVexoShfeMdApi $major libvexoshfemdapi$major (>= $version)" "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
grep -q "^libVexoDepthMdApi $major " "$work/control/shlibs" || fail "no shlibs line for libVexoDepthMdApi"
grep -q "^activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
rm -rf "$work/control" && dpkg-deb -e "$work/libenyx-hw-sim${major}_${version}_$(dpkg --print-architecture).deb" "$work/control"
grep -q "^libenyx_hw_sim $major libenyx-hw-sim$major (>= $version)" "$work/control/shlibs" ||
  fail "stand-in shlibs: $(cat "$work/control/shlibs")"
grep -q "^activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger for the stand-in"

# lintian exits with 1 when it reports an error, with another status when it could not check.
rc=0
lintian --tag-display-limit 0 "$work"/*.deb >"$work/lintian.log" 2>&1 || rc=$?
sed 's/^/   lintian: /' "$work/lintian.log"
if [ $rc -ne 0 ] || grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors (exit status $rc)"; fi
echo "package test: passed"
