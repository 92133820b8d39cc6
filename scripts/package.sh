#!/usr/bin/env bash
# Builds the .deb and the .tar.gz in a build folder of their own
# (build-package/, or $LORNIT_PACKAGE_DIR) as Debian builds its packages:
# with the hardening flags of dpkg-buildflags (on Debian 12: fortified
# functions, the stack protector, format checks, relro with immediate
# binding; the compiler makes PIE by default), without the tests and the
# benchmarks, the programs stripped. Prints the path of each package on a
# line of its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${LORNIT_PACKAGE_DIR:-$root/build-package}"
bash "$root/scripts/setup.sh" --package

# hardening=+all adds immediate binding ("now") to Debian's defaults. The
# flags map the source folder to "." in what the build keeps of its paths,
# so dpkg-buildflags runs there.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLORNIT_BUILD_TESTS=OFF -DLORNIT_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$out" -j"$(nproc)" >&2
(cd "$out" && cpack) >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$out/cpack.log"
