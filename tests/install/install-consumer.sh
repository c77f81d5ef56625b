#!/bin/sh
# Installs the built tree into a temporary prefix and checks the result as
# an outside user sees it:
#
#   - the shared libraries with their versioned names and SONAMEs, the
#     program, the CMake package and the pkg-config files are in place, and
#     the installed program finds the installed libraries;
#   - no detail/ header is installed but the ones public headers include,
#     every installed header compiles on its own from the prefix, and
#     every function an installed header declares that a consumer can
#     call and a library defines in its sources is exported (read from
#     the libraries' debug information: the suite's RelWithDebInfo and
#     Debug builds have it, a Release build is not checked for this);
#   - consumer/ builds once with find_package(tvk) and once with
#     pkg-config, and both programs print the GOST 28147-89 CFB bytes that
#     `openssl enc -gost89` (GOST engine) gives for the same key and IV,
#     and the MAC text.
#
# Usage: install-consumer.sh BUILD_DIR CXX_COMPILER VERSION
set -eu
build=$1
cxx=$2
version=$3
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "install-consumer: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }

# Libraries, their links and SONAMEs.
for lib in tvkcore tvkutil tvklink tvkseal tvkwire; do
    real=$prefix/lib/lib$lib.so.$version
    [ -f "$real" ] || fail "missing $real"
    [ "$(readlink "$prefix/lib/lib$lib.so")" = "lib$lib.so.$major" ] || fail "lib$lib.so does not link to lib$lib.so.$major"
    [ "$(readlink "$prefix/lib/lib$lib.so.$major")" = "lib$lib.so.$version" ] || fail "lib$lib.so.$major does not link to lib$lib.so.$version"
    readelf -d "$real" | grep -q "Library soname: \[lib$lib.so.$major\]" || fail "lib$lib.so.$version has no SONAME lib$lib.so.$major"
done
for f in bin/tvkdepotsync lib/cmake/tvk/tvkConfig.cmake lib/cmake/tvk/tvkConfigVersion.cmake \
         lib/cmake/tvk/tvkTargets.cmake lib/pkgconfig/tvkseal.pc lib/pkgconfig/tvkwire.pc; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done

# The installed program and libraries load the installed libraries, not the
# build tree's.
for f in "$prefix/bin/tvkdepotsync" "$prefix"/lib/libtvk*.so.$version; do
    ldd "$f" > "$work/ldd" 2>&1 || { cat "$work/ldd"; fail "ldd $f failed"; }
    if grep -q "not found" "$work/ldd"; then cat "$work/ldd"; fail "$f: a library is not found"; fi
    if grep "libtvk" "$work/ldd" | grep -qv "=> $prefix/"; then
        cat "$work/ldd"
        fail "$f loads a tvk library from outside the prefix"
    fi
done

# Headers: detail/ only where a public header needs it; each compiles alone.
detail=$(cd "$prefix/include" && find . -path '*/detail/*' -type f | LC_ALL=C sort | tr '\n' ' ')
[ "$detail" = "./net2/detail/ip.hpp ./net2/detail/type-name.hpp " ] || fail "unexpected detail headers: $detail"
(cd "$prefix/include" && find . -name '*.hpp' | LC_ALL=C sort) > "$work/headers"
[ -s "$work/headers" ] || fail "no headers installed"
if ! (cd "$prefix/include" &&
      xargs -P 4 -I HDR "$cxx" -std=c++17 -fsyntax-only -I "$prefix/include" -x c++ HDR \
      < "$work/headers" > "$work/headers.log" 2>&1); then
    head -50 "$work/headers.log"
    fail "an installed header does not compile on its own"
fi

# What the installed headers declare links against the installed
# libraries: a function that an installed header declares and that a
# library defines out of line (in a source file) is exported, unless it is
# a private or protected member. The libraries' debug information tells
# where each function is declared and where it is defined.
sed 's#^\./##' "$work/headers" > "$work/header-paths"
: > "$work/unexported"
for lib in "$prefix"/lib/libtvk*.so.$version; do
    if ! readelf -S "$lib" | grep -q '\.debug_info' || ! readelf -S "$lib" | grep -q '\.symtab'; then
        echo "install-consumer: ${lib##*/} has no debug information or symbol table (a Release build):" \
             "its exports are not checked" >&2
        continue
    fi
    nm -D --defined-only "$lib" | awk '{print $NF}' > "$work/exported"
    nm --defined-only "$lib" | awk '$2 == "t" || $2 == "T" {print $3}' > "$work/defined"
    llvm-dwarfdump --debug-info "$lib" | awk -f "$here/declared-functions.awk" > "$work/functions"
    [ -s "$work/functions" ] || fail "llvm-dwarfdump found no function in ${lib##*/}"
    awk -v lib="${lib##*/}" '
        FILENAME == ARGV[1] { header[$1] = 1; next }
        FILENAME == ARGV[2] { exported[$1] = 1; next }
        FILENAME == ARGV[3] { defined[$1] = 1; next }
        $2 == "callable" && ($1 in defined) && !($1 in exported) {
            declared_in = ""
            in_source = 0
            for (i = 3; i <= NF; i++) {
                if ($i ~ /\.cpp$/)
                    in_source = 1
                n = split($i, part, "/")
                s = part[n]
                for (k = n - 1; k >= 1 && !(s in header); k--)
                    s = part[k] "/" s
                if (s in header)
                    declared_in = s
            }
            if (declared_in != "" && in_source)
                print declared_in ": " $1 " (" lib ")"
        }' "$work/header-paths" "$work/exported" "$work/defined" "$work/functions" >> "$work/unexported"
done
if [ -s "$work/unexported" ]; then
    sort -u "$work/unexported" | c++filt | head -50
    fail "installed headers declare functions that the installed libraries do not export"
fi

# The expected output, from the independent implementation.
cat > "$work/openssl.cnf" <<'CNF'
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
CRYPT_PARAMS = id-Gost28147-89-CryptoPro-A-ParamSet
CNF
export OPENSSL_CONF="$work/openssl.cnf"
key=$(printf 'secret' | openssl dgst -md_gost94 -binary | od -An -v -tx1 | tr -d ' \n')
[ ${#key} -eq 64 ] || fail "openssl gave no GOST R 34.11-94 digest"
printf '\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017' > "$work/plain"
cfb=$(openssl enc -gost89 -e -K "$key" -iv 0102030405060708 -in "$work/plain" | od -An -v -tx1 | tr -d ' \n')
[ ${#cfb} -eq 32 ] || fail "openssl gave no GOST 28147-89 CFB bytes"
unset OPENSSL_CONF
printf 'cfb %s\nmac 01:23:0a:bc:00:ff\n' "$cfb" > "$work/expected"

check_run() {
    "$1" > "$work/got" 2>&1 || { cat "$work/got"; fail "$2 consumer failed"; }
    if ! cmp -s "$work/expected" "$work/got"; then
        echo "expected:"; cat "$work/expected"; echo "got:"; cat "$work/got"
        fail "$2 consumer printed something else"
    fi
}

# With CMake: find_package(tvk) from the prefix alone.
cmake -S "$here/consumer" -B "$work/cmake" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release > "$work/cmake.log" 2>&1 &&
    cmake --build "$work/cmake" >> "$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the CMake consumer did not build"; }
check_run "$work/cmake/consumer" CMake

# With pkg-config.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs tvkseal tvkwire) || fail "pkg-config does not know tvkseal tvkwire"
# shellcheck disable=SC2086
"$cxx" -std=c++17 -o "$work/pc-consumer" "$here/consumer/consumer.cpp" $flags \
       -Wl,-rpath,"$prefix/lib" > "$work/pc.log" 2>&1 ||
    { cat "$work/pc.log"; fail "the pkg-config consumer did not build"; }
check_run "$work/pc-consumer" pkg-config
echo "install-consumer: all checks passed"
