#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it as another project would:
# the examples built through find_package and through the README's pkg-config
# recipe (run from the prefix without LD_LIBRARY_PATH), and the library taken
# in by add_subdirectory (optimised, out of the parent's install); the
# installed files checked with readelf; both examples run against the
# simulated card.
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4
work=$(mktemp -d /tmp/vexo-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

# Only the two interface headers and the depth-quote adapter's; a versioned SONAME; no RUNPATH into the trees.
headers=$(cd "$prefix/include/vexo" && ls | tr '\n' ' ')
[ "$headers" = "VexoDepthMdApi.h VexoShfeMdApi.h VexoShfeMdStruct.h " ] || fail "installed headers: $headers"
soname=$(readelf -d "$prefix"/lib*/libVexoShfeMdApi.so | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ "$soname" =~ ^libVexoShfeMdApi\.so\.[0-9]+$ ]] || fail "SONAME is '$soname'"
[ -e "$prefix/lib/$soname" ] || fail "no $soname installed"
while IFS= read -r f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
  paths=$(readelf -d "$f" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case ":$paths:" in
    *"$build"* | *"$src"*) fail "$f carries a run path into the build or source tree: $paths" ;;
  esac
done < <(find "$prefix" -type f)
tools="vexo-md-dump vexo-config-check vexo-card-sim"
[ -x "$build/tools/nats/vexo-md-bridge" ] && tools="$tools vexo-md-bridge vexo-md-sub"
for tool in $tools; do
  [ -x "$prefix/bin/$tool" ] || fail "$tool is not installed"
  "$prefix/bin/$tool" --version | grep -q "^$tool [0-9][0-9.]* (library build stamp: .*)\$" ||
    fail "$tool --version: $("$prefix/bin/$tool" --version 2>&1 | head -1)"
done

# The examples through the CMake package.
cmake -S "$prefix/share/VexoShfeMdApi/examples" -B "$work/by-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; fail "find_package(VexoShfeMdApi) failed"; }
cmake --build "$work/by-cmake" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "examples did not build"; }

# The README's pkg-config recipe, as written there, in a directory of its own.
recipe='c++ app.cpp $(pkg-config --cflags --libs VexoShfeMdApi) -Wl,-rpath,$(pkg-config --variable=libdir VexoShfeMdApi) -o app'
grep -qF -- "$recipe" "$src/README.md" || fail "the README does not give the pkg-config recipe this test runs"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
mkdir -p "$work/by-pc"
cp "$prefix/share/VexoShfeMdApi/examples/callback.cpp" "$work/by-pc/app.cpp"
(cd "$work/by-pc" && bash -c "$recipe") || fail "the pkg-config recipe did not build"
# The depth adapter's own .pc; the program starts (it prints its usage) from the prefix.
(cd "$work/by-pc" && c++ -std=c++17 "$prefix/share/VexoShfeMdApi/examples/depth_api.cpp" \
  $(pkg-config --cflags --libs VexoDepthMdApi) -Wl,-rpath,"$(pkg-config --variable=libdir VexoDepthMdApi)" \
  -o depth) || fail "pkg-config VexoDepthMdApi build failed"
set +e
"$work/by-pc/depth" >"$work/depth.out" 2>&1
rc=$?
set -e
[ $rc -eq 2 ] && grep -q "usage" "$work/depth.out" || { cat "$work/depth.out"; fail "the depth example does not start"; }

# A parent project that adds the sources: the same target name and its include directory.
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(parent CXX)
set(CMAKE_CXX_STANDARD 17)
add_subdirectory("$src" vexo)
add_executable(app "$src/examples/buffer_fetch.cpp")
target_link_libraries(app PRIVATE VexoShfeMdApi::VexoShfeMdApi)
CMAKE
# The parent sets no build type: the library's own targets are still optimised, the parent's are not.
cmake -S "$work/parent" -B "$work/parent/build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/parent.log" 2>&1 ||
  { cat "$work/parent.log"; fail "add_subdirectory configure failed"; }
cmake --build "$work/parent/build" -j4 --target app >>"$work/parent.log" 2>&1 ||
  { tail -40 "$work/parent.log"; fail "add_subdirectory build failed"; }
grep -q "VEXO_BUILD_TESTS:BOOL=OFF" "$work/parent/build/CMakeCache.txt" || fail "a sub-project builds the tests"
grep -q "VEXO_INSTALL:BOOL=OFF" "$work/parent/build/CMakeCache.txt" || fail "a sub-project installs by default"
python3 - "$work/parent/build/compile_commands.json" <<'PY' || fail "optimisation of a sub-project's targets"
import json, sys
entries = json.load(open(sys.argv[1]))
ours = [e for e in entries if "/src/" in e["file"] or "/public/" in e["file"]]
app = [e for e in entries if e["file"].endswith("buffer_fetch.cpp")]
assert ours and app, "no compile commands"
assert all(" -O2" in e["command"] for e in ours), "a library source without -O2"
assert all(" -O" not in e["command"] for e in app), "the parent's own target got an optimisation flag"
PY
cmake --install "$work/parent/build" --prefix "$work/parent/prefix" >>"$work/parent.log" 2>&1 ||
  fail "the parent's install failed"
[ -z "$(find "$work/parent/prefix" -type f 2>/dev/null)" ] || fail "the parent's install holds the sub-project's files"

# Both run against the simulated card (each process has a card of its own), with
# the sample configuration writing its static-information file and its counters
# page into the run's directory.
for run in run1 run2; do
  mkdir -p "$work/$run"
  sed -e "/^\[config\]/a counters_path = $work/$run" -e "/^\[config\]/a contract_index_path = $work/$run" \
    "$src/examples/manager.ini" >"$work/$run/manager.ini"
done
(cd "$work/run1" && timeout 120 "$work/by-cmake/example_buffer_fetch" "$work/run1/manager.ini" --count 3 \
  >out.txt 2>&1) &
one=$!
(cd "$work/run2" && timeout 120 "$work/by-pc/app" "$work/run2/manager.ini" --count 3 >out.txt 2>&1) &
two=$!
wait $one || { tail -20 "$work/run1/out.txt"; fail "find_package example failed"; }
wait $two || { tail -20 "$work/run2/out.txt"; fail "pkg-config example failed"; }
grep -q "received 3 quotes" "$work/run1/out.txt" || fail "find_package example received no quotes"
grep -q "received 3 quotes" "$work/run2/out.txt" || { tail -5 "$work/run2/out.txt"; fail "pkg-config example received no quotes"; }
for run in run1 run2; do
  compgen -G "$work/$run/.shfe_2*" >/dev/null || fail "$run wrote no static-information file into its directory"
done
echo "install test: passed ($soname)"
