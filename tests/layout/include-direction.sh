#!/bin/sh
# Checks that the project's includes point one way.
#
#   1. Layers: platform/ < security/ < net2/ < app/ < app/depotsync/. A file
#      includes only headers of its own layer or a lower one; tools/, tests/
#      and bench/ may include any layer.
#   2. detail/ headers are private to their folder: DIR/detail/x.hpp may be
#      included only by files under DIR/ of the same layer (so not by
#      app/depotsync/ for app/detail/); a test under tests/DIR/ counts as
#      part of DIR/.
#
# Only quoted includes are checked ("folder/file.hpp", from the source root,
# or relative to the including file). Prints every offending include as
# "file:line: reason" and exits 1 when there is one.
#
# Usage: include-direction.sh [SOURCE_ROOT]
set -eu
root=${1:-$(dirname "$0")/../..}
cd "$root"
if [ ! -d platform ] || [ ! -d net2 ]; then
    echo "include-direction.sh: $root is not the source root" >&2
    exit 2
fi

find platform security net2 app tools tests bench \
     -type f \( -name '*.hpp' -o -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.ipp' \) \
     2>/dev/null | LC_ALL=C sort | while IFS= read -r file; do
    grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" \
        | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1 \2/' \
        | while read -r line target; do
              printf '%s %s %s\n' "$file" "$line" "$target"
          done
done | awk '
# The layer of a path: the deepest layer folder it lies in; -1 for folders
# that may include anything (tools, tests, bench) or that are not ours.
function layer(p) {
    if (p ~ /^app\/depotsync\//) return 4
    if (p ~ /^app\//) return 3
    if (p ~ /^net2\//) return 2
    if (p ~ /^security\//) return 1
    if (p ~ /^platform\//) return 0
    return -1
}
function ours(p) { return p ~ /^(platform|security|net2|app|tools|tests|bench)\// }
# Resolves "./" and "../" in an include relative to the including file.
function resolve(file, target,    dir, n, parts, out, i, m) {
    if (ours(target)) return target
    dir = file
    sub(/\/[^\/]*$/, "", dir)
    n = split(dir "/" target, parts, "/")
    m = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == "..") { if (m > 0) --m; continue }
        out[++m] = parts[i]
    }
    target = ""
    for (i = 1; i <= m; ++i) target = target (i > 1 ? "/" : "") out[i]
    return target
}
{
    file = $1; line = $2; target = resolve(file, $3)
    if (!ours(target)) next
    from = layer(file); to = layer(target)
    if (target ~ /^(tools|tests|bench)\// && file !~ /^(tools|tests|bench)\//) {
        printf "%s:%s: includes %s (tools, tests and bench are above every layer)\n", file, line, target
        bad = 1
    } else if (from >= 0 && to > from) {
        printf "%s:%s: includes %s (a higher layer)\n", file, line, target
        bad = 1
    }
    if (target ~ /(^|\/)detail\//) {
        owner = target
        sub(/\/detail\/.*$/, "", owner)
        sub(/^detail\/.*$/, "", owner)
        self = file
        sub(/^tests\//, "", self)
        if (index(self "/", owner "/") != 1 || layer(self) != layer(owner "/")) {
            printf "%s:%s: includes %s (private to %s/)\n", file, line, target, owner
            bad = 1
        }
    }
}
END { exit bad ? 1 : 0 }'
