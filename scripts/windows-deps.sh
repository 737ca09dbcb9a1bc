#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build from Debian's source packages into a
# prefix: static libraries, headers, pkg-config and CMake files. The default prefix is a cache
# outside the clone (scripts/windows-deps-dir.sh), so every clone and CI run on a machine builds
# them once; the stamp inside it says what was built with what.
# Cheap when nothing changed: a stamp in the prefix keeps, per library, the source versions offered
# by the archive, the compiler and the recipe below; only libraries whose line differs are rebuilt.
# Needs `scripts/setup.sh --windows` (compilers and the deb-src list).
# Usage: windows-deps.sh [--check] [PREFIX]; --check then links a program against every library and
# runs it under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

CHECK=0
if [ "${1:-}" = "--check" ]; then CHECK=1; shift; fi
PREFIX="$(realpath -m "${1:-$(scripts/windows-deps-dir.sh)}")"
ROOT="$(dirname "$PREFIX")"
SRC="$ROOT/src"           # downloaded source packages; kept so a rebuild needs no network
WORK="$ROOT/deps-build"   # unpacked trees, build folders and logs of the last run
LOGS="$WORK/logs"
STAMP="$PREFIX/parlevo-deps.stamp"
HOST=x86_64-w64-mingw32
export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" AR="$HOST-ar" RANLIB="$HOST-ranlib"
JOBS=2
OPT="-O2"

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows-deps: $CXX not found; run scripts/setup.sh --windows" >&2
  exit 1
fi
COMPILER="$($CXX --version | head -n 1)"

# Debian source packages, in build order (later ones link earlier ones).
LIBS=(zlib openssl libpng1.6 qrencode sqlite3 pugixml re2 libharu harfbuzz cpp-httplib googletest nlohmann-json)

# Versions newest first, by Debian's ordering (tilde and epoch included).
sort_versions_desc() {
  local sorted=() v i j
  for v in "$@"; do
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    [ $i -lt ${#sorted[@]} ] && [ "${sorted[$i]}" = "$v" ] && continue
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  for j in "${sorted[@]}"; do echo "$j"; done
}

# What the archive offers for a library; the two that come from installed packages name those.
offered() {
  case "$1" in
    googletest) dpkg-query -W -f='${Version}\n' googletest 2>/dev/null || echo none ;;
    nlohmann-json) dpkg-query -W -f='${Version}\n' nlohmann-json3-dev 2>/dev/null || echo none ;;
    *) sort_versions_desc $(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}') ;;
  esac
}

recipe_fn() { echo "build_${1//[-.]/_}"; }

stamp_key() {
  local lib=$1 versions
  versions="$(offered "$lib" | tr '\n' ' ')"
  if [ -z "$versions" ]; then
    echo "windows-deps: no source package $lib; run scripts/setup.sh --windows (it adds the deb-src list)" >&2
    exit 1
  fi
  printf '%s [%s] %s recipe=%s' "$lib" "${versions% }" "$COMPILER" \
    "$(declare -f "$(recipe_fn "$lib")" build_common | sha256sum | cut -c1-16)"
}

# Fetches (once) and unpacks a fresh tree of a source package into $WORK/$lib; sets SRC_VER.
# The newest version whose files all download wins. When no version downloads whole but an upstream
# tarball did, that tarball is used without Debian's patches and the version says so.
fetch() {
  local lib=$1 v file tarball
  local versions
  mapfile -t versions < <(offered "$lib")
  mkdir -p "$SRC"
  rm -rf "${WORK:?}/$lib"
  for v in "${versions[@]}"; do
    file="${lib}_${v#*:}"
    if [ ! -f "$SRC/.$file.ok" ]; then
      (cd "$SRC" && apt-get source --download-only -q "$lib=$v") >>"$LOG" 2>&1 || continue
      touch "$SRC/.$file.ok"
    fi
    dpkg-source -x "$SRC/$file.dsc" "$WORK/$lib" >>"$LOG" 2>&1
    rm -f "$WORK/${lib}_"*.orig*.tar.*   # copies dpkg-source leaves beside the tree
    SRC_VER="$v"
    return 0
  done
  for v in "${versions[@]}"; do
    file="${v#*:}"
    tarball="$(ls "$SRC/${lib}_${file%-*}.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -n 1 || true)"
    if [ -n "$tarball" ]; then
      mkdir -p "$WORK/$lib"
      tar -xf "$tarball" -C "$WORK/$lib" --strip-components=1
      SRC_VER="$v without Debian's patches (the archive did not serve them; upstream tarball used)"
      return 0
    fi
  done
  echo "could not download any version of $lib (${versions[*]})" >>"$LOG"
  return 1
}

build_common() {
  # Settings every recipe relies on; part of each recipe's hash.
  CMAKE_ARGS=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_FLAGS_RELEASE="$OPT -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$OPT -DNDEBUG"
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$PREFIX"
    -DBUILD_SHARED_LIBS=OFF)
  CONFIGURE_ARGS=(--host="$HOST" --prefix="$PREFIX" --libdir="$PREFIX/lib" --disable-shared --enable-static)
}

build_zlib() {
  CHOST="$HOST" CFLAGS="$OPT" ./configure --static --prefix="$PREFIX" --libdir="$PREFIX/lib"
  make -j"$JOBS" libz.a
  make install
}

build_openssl() {
  # Configure puts the cross prefix before CC, AR and RANLIB itself.
  CC=gcc-posix AR=ar RANLIB=ranlib CFLAGS="$OPT -Wall" ./Configure mingw64 no-shared no-tests \
    --cross-compile-prefix="$HOST-" --prefix="$PREFIX" --libdir=lib
  # Only the libraries: the command-line tool, tests and manuals are the slow part and unused.
  # The folders compiled in are where a stock Windows build of OpenSSL looks, writable only by
  # administrators, not this machine's prefix (on Windows C:\work\... could be made by any user
  # and an openssl.cnf there could load a module of theirs).
  make -j"$JOBS" build_libs "OPENSSLDIR=C:/Program Files/Common Files/SSL" \
    "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3" "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
  make install_dev
}

build_libpng1_6() {
  CC="$CC" CFLAGS="$OPT" CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    ./configure "${CONFIGURE_ARGS[@]}"
  make -j"$JOBS"
  make install
}

build_qrencode() {
  CC="$CC" CFLAGS="$OPT" ./configure "${CONFIGURE_ARGS[@]}" --without-tools --without-png
  make -j"$JOBS"
  make install
}

build_sqlite3() {
  # The amalgamation is generated with the machine's own compiler and tclsh, then cross-compiled.
  # Flags follow Debian's Linux build, less what we do not use (full-text search, column metadata).
  mkdir -p gen && (cd gen && CC=cc AR=ar RANLIB=ranlib ../configure >/dev/null && make sqlite3.c)
  "$CC" $OPT -fno-strict-aliasing -DSQLITE_THREADSAFE=1 -DSQLITE_SECURE_DELETE \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 \
    -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 \
    -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION \
    -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    -c gen/sqlite3.c -o sqlite3.o
  "$AR" rcs libsqlite3.a sqlite3.o
  install -D -m644 libsqlite3.a "$PREFIX/lib/libsqlite3.a"
  install -D -m644 -t "$PREFIX/include" gen/sqlite3.h src/sqlite3ext.h
  local version
  version="$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' gen/sqlite3.h)"
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}

build_pugixml() {
  cmake -S . -B out "${CMAKE_ARGS[@]}" -DPUGIXML_BUILD_TESTS=OFF
  ninja -j"$JOBS" -C out install
}

build_re2() {
  # Debian's source leaves out the generated tables; they are made as Debian does, from the
  # unicode-data package. The CMake build gives the CMake package, the Makefile's template the .pc.
  make REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc
  cmake -S . -B out "${CMAKE_ARGS[@]}" -DRE2_BUILD_TESTING=OFF
  ninja -j"$JOBS" -C out install
  mkdir -p "$PREFIX/lib/pkgconfig"
  sed -e "s#@includedir@#$PREFIX/include#" -e "s#@libdir@#$PREFIX/lib#" re2.pc >"$PREFIX/lib/pkgconfig/re2.pc"
}

build_libharu() {
  # Its own install copies zlib and libpng over themselves and spreads documents over the prefix:
  # the library and headers are installed by hand, under the Linux name (-lhpdf).
  cmake -S . -B out "${CMAKE_ARGS[@]}" -DLIBHPDF_SHARED=OFF -DLIBHPDF_STATIC=ON -DLIBHPDF_EXAMPLES=OFF
  ninja -j"$JOBS" -C out
  install -D -m644 "$(find out -name '*.a' | head -n 1)" "$PREFIX/lib/libhpdf.a"
  # The source tree may carry a hpdf_config.h made by a Linux configure; the one made for this
  # build is the one to install.
  find include -maxdepth 1 -name 'hpdf*.h' ! -name hpdf_config.h -exec install -m644 -t "$PREFIX/include" {} +
  install -m644 out/include/hpdf_config.h "$PREFIX/include/hpdf_config.h"
}

build_harfbuzz() {
  # Shaping and font subsets for the statement PDF. HarfBuzz reads the font's own tables and has
  # its own Unicode data, so none of the optional libraries (GLib, FreeType, ICU, Cairo) and none of
  # Windows' shapers are built in.
  cmake -S . -B out "${CMAKE_ARGS[@]}" -DHB_BUILD_SUBSET=ON -DHB_BUILD_UTILS=OFF -DHB_HAVE_FREETYPE=OFF \
    -DHB_HAVE_GLIB=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_INTROSPECTION=OFF -DHB_HAVE_ICU=OFF \
    -DHB_HAVE_GRAPHITE2=OFF -DHB_HAVE_UNISCRIBE=OFF -DHB_HAVE_GDI=OFF -DHB_HAVE_DIRECTWRITE=OFF
  ninja -j"$JOBS" -C out install
  # Its CMake build gives the subset library copies of objects the main one has too (made for
  # shared libraries); linked statically the two would clash. The subset library keeps only the
  # sources that its amalgamation adds to the main library's.
  local own=()
  mapfile -t own < <(comm -13 <(sort src/harfbuzz.cc) <(sort src/harfbuzz-subset.cc) | sed -n 's/^#include "\(.*\)"$/\1/p')
  own=("${own[@]/#/out/CMakeFiles/harfbuzz-subset.dir/src/}")
  rm -f libharfbuzz-subset.a
  "$AR" rcs libharfbuzz-subset.a "${own[@]/%/.obj}"
  install -m644 libharfbuzz-subset.a "$PREFIX/lib/libharfbuzz-subset.a"
}

build_cpp_httplib() {
  # As Debian's Linux library: header split into declarations and a compiled part; TLS and zlib on
  # (brotli is off here, so the header must not be told otherwise).
  python3 "$PWD/split.py" --extension cc --out out
  "$CXX" -std=c++17 $OPT -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -I"$PREFIX/include" -Iout \
    -c out/httplib.cc -o httplib.o
  "$AR" rcs libcpp-httplib.a httplib.o
  install -D -m644 libcpp-httplib.a "$PREFIX/lib/libcpp-httplib.a"
  install -D -m644 out/httplib.h "$PREFIX/include/httplib.h"
  mkdir -p "$PREFIX/lib/pkgconfig"
  cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: ${SRC_VER%%+*}
Requires: openssl zlib
Libs: -L\${libdir} -lcpp-httplib -lws2_32 -lcrypt32
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF
}

build_googletest() {
  # Win32 threading as the headers assume on Windows, so library and tests agree on gtest's types.
  cmake -S /usr/src/googletest -B out "${CMAKE_ARGS[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=ON
  ninja -j"$JOBS" -C out install
}

build_nlohmann_json() {
  # Header-only: the very headers and CMake package the Linux build uses (the package is relocatable).
  mkdir -p "$PREFIX/include" "$PREFIX/share/cmake"
  rm -rf "$PREFIX/include/nlohmann" "$PREFIX/share/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
  cp -r /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

write_toolchain() {
  mkdir -p "$WORK"
  cat >"$WORK/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $CC)
set(CMAKE_CXX_COMPILER $CXX)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$HOST $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

# One build at a time: a second caller waits, then finds the prefix up to date.
mkdir -p "$ROOT"
exec 9>"$ROOT/.windows-deps.lock"
flock 9

# Which libraries need building: those whose stamp line is missing or different.
declare -A KEY
todo=()
for lib in "${LIBS[@]}"; do
  KEY[$lib]="$(stamp_key "$lib")"
  if [ ! -f "$STAMP" ] || ! cut -f1 "$STAMP" | grep -qxF "${KEY[$lib]}"; then todo+=("$lib"); fi
done
check() {
  local exe="$WORK/windows-deps-check.exe"
  mkdir -p "$WORK"
  "$CXX" -std=c++23 -O1 -static -I"$PREFIX/include" -I"$PREFIX/include/harfbuzz" -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT \
    scripts/windows-deps-check.cpp -o "$exe" -L"$PREFIX/lib" -lgtest_main -lgtest -lcpp-httplib -lhpdf -lharfbuzz-subset -lharfbuzz \
    -lpng16 -lqrencode -lre2 -lpugixml -lsqlite3 -lssl -lcrypto -lz \
    -lws2_32 -lcrypt32 -lgdi32 -ladvapi32 -luser32
  echo "windows-deps: running $exe under Wine"
  WINEPREFIX="${WINEPREFIX:-$ROOT/wine}" WINEDEBUG=-all wine "$exe"
}

if [ ${#todo[@]} -eq 0 ]; then
  echo "windows-deps: up to date in $PREFIX"
  if [ "$CHECK" = "1" ]; then check; fi
  exit 0
fi

mkdir -p "$PREFIX" "$LOGS"
touch "$STAMP"
write_toolchain
started=$SECONDS
for lib in "${todo[@]}"; do
  LOG="$LOGS/$lib.log"
  : >"$LOG"
  t0=$SECONDS
  case "$lib" in
    googletest | nlohmann-json) SRC_VER="$(offered "$lib") (installed)"; mkdir -p "$WORK/$lib" ;;
    *)
      if ! fetch "$lib"; then
        echo "windows-deps: $lib: download failed; last lines of $LOG:" >&2
        tail -n 20 "$LOG" >&2
        exit 1
      fi ;;
  esac
  echo "windows-deps: building $lib $SRC_VER"
  set +e
  (set -euo pipefail; cd "$WORK/$lib"; build_common; set -x; "$(recipe_fn "$lib")") >>"$LOG" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    echo "windows-deps: $lib failed; last lines of $LOG:" >&2
    tail -n 40 "$LOG" >&2
    exit 1
  fi
  rm -rf "${WORK:?}/$lib"   # hundreds of MB of objects; the log stays
  # One line per library: its key, then what was built and how long it took.
  grep -v "^$lib " "$STAMP" >"$STAMP.new" || true
  printf '%s\t%s\t%ss\n' "${KEY[$lib]}" "$SRC_VER" "$((SECONDS - t0))" >>"$STAMP.new"
  mv "$STAMP.new" "$STAMP"
done
# Manuals, libtool archives and libpng's tools are of no use to a cross-build.
rm -rf "$PREFIX/share/man" "$PREFIX"/lib/*.la "$PREFIX"/bin/*.exe
echo "windows-deps: built ${todo[*]} in $((SECONDS - started))s into $PREFIX ($(du -sh "$PREFIX" | cut -f1))"
if [ "$CHECK" = "1" ]; then check; fi
