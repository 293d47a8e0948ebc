#!/usr/bin/env bash
# Builds the Debian packages of a build directory and checks each one's
# contents and declared dependencies.
#   package_test.sh BUILD_DIR        (exit 77: no dpkg-deb here, skipped)
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "no dpkg-deb: skipped"; exit 77; }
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
  /libVexoDepthMdApi.so.$major /libVexoDepthMdApi.so.$version" "vexo-hw-sim libc6"
expect libvexoshfemdapi-dev "/include/vexo/VexoShfeMdApi.h /include/vexo/VexoShfeMdStruct.h /libVexoShfeMdApi.so \
  /include/vexo/VexoDepthMdApi.h /libVexoDepthMdApi.so /examples/depth_api.cpp \
  /cmake/VexoShfeMdApi/VexoShfeMdApiConfig.cmake /pkgconfig/VexoShfeMdApi.pc /examples/buffer_fetch.cpp \
  /examples/CMakeLists.txt /examples/manager.ini" "libvexoshfemdapi$major"
expect vexo-shfe-md-tools "/bin/vexo-md-dump /bin/vexo-config-check /bin/vexo-card-status" "vexo-hw-sim"
expect vexo-hw-sim "/libenyx_hw_sim.so /bin/vexo-card-sim" "libpcap"
echo "package test: passed"
